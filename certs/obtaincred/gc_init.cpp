// The enrolment's records: set up with their defaults, completed after the
// configuration file and the command line.
#include <cstring>

#include "gc_common.h"
#include "gc_init.h"

// Prepares the four enrolment records in two stages, stopping at the first step that fails.
// GC_initialize gives them their defaults and comes first; GC_configure completes them from cfg,
// so file and command-line values must be there by then.
#define GC_SRCFILE "gc_init.c"

int GC_initApp(GC_app* app) {
    if (!app)
        return 1;
    // Overwrites without freeing anything, so the record must not hold a live library. GC_genKey
    // refuses the cleared record until it is set up.
    memset(app, 0, sizeof *app);
    return 0;
}

int GC_initialize(GC_config* cfg, GC_app* app, GC_name* name, GC_crtExtn* extn) {
    if (!cfg || GC_initConfig(cfg) != 0) {
        GC_LOG(GC_EROR, 1, "GC_initialize: GC_initConfig failed");
        return 1;
    }
    if (GC_initApp(app) != 0) {
        GC_LOG(GC_EROR, 1, "GC_initialize: GC_initApp failed");
        return 1;
    }
    if (!name) {
        GC_LOG(GC_EROR, 1, "GC_initialize: GC_initName failed");
        return 1;
    }
    // No status is tested here, which is why null was refused above.
    GC_initName(name);
    if (GC_initCrtExtn(extn) != 0) {
        GC_LOG(GC_EROR, 1, "GC_initialize: GC_initCertExtn failed");
        return 1;
    }
    return 0;
}

int GC_configure(GC_config* cfg, GC_app* app, GC_name* name, GC_crtExtn* extn) {
    if (!cfg || !app || GC_configApp(cfg, app) != 0) {
        GC_LOG(GC_EROR, 1, "GC_configure: GC_configApp failed");
        return 1;
    }
    if (GC_setName(cfg, name) != 0) {
        GC_LOG(GC_EROR, 1, "GC_configure: GC_configName failed");
        return 1;
    }
    if (GC_setCrtExtnDefaults(cfg, extn) != 0) {
        GC_LOG(GC_EROR, 1, "GC_configure: GC_configCrtExtn failed");
        return 1;
    }
    return 0;
}
