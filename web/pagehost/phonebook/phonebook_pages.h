// The phone book pages: the contact list with its search and pager, the entry editor, import and
// export, and the speed-dial pop-up, over libMosk's phone-book calls. Engine thread only.
#pragma once

#include <cstddef>

#include "ph_site.h"

// The pages and forms of this module, for the site map; also installs its served hook.
const SitePage* phonebookPages(size_t* count);
