// The enrolment's records set up and completed: configuration, application
// record, name slots and extension settings. One thread.
#pragma once

#include "gc_config.h"
#include "gc_extn.h"

// The empty application record: 0, else 1.
int GC_initApp(GC_app* app);
// Defaults of all four: 0, else 1 with the failing step logged.
int GC_initialize(GC_config* cfg, GC_app* app, GC_name* name, GC_crtExtn* extn);
// The check, the name slots and the extension defaults, once the
// configuration is read: 0, else 1 with the failing step logged.
int GC_configure(GC_config* cfg, GC_app* app, GC_name* name, GC_crtExtn* extn);
