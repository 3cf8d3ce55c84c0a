// The certificate pages: the overview of the handset's certificates, the
// user certificate's request, signing and import, the authentication-server
// CA certificates and the factory CA downloads. Pages and forms run on the
// engine's thread; the key generation runs on a thread of its own and
// answers its held reply through the engine's delayed-reply calls.
#pragma once

#include <cstddef>
#include <ctime>

#include "ph_site.h"

// The pages and forms of this module, for the site map.
const SitePage* certPages(size_t* count);

// Waits for a running generation and joins its thread (program stop, tests).
void certPagesStop();

// Tests: the clock the overview compares validity dates with (null: the
// platform's time of day).
void certSetClock(time_t (*now)());
