// /sbin/imageflip: keeps the installed load intact and installs a new one.
#include <cstdio>

#include "egui.h"
#include "imageflip.h"
#include "mosk_init.h"
#include "seald_clnt.h"

int main(int argc, char** argv) {
#ifndef HANDSET_TARGET
    // The host build writes the handset's root, flash and init: only inside
    // a device sandbox.
    if (!initInDeviceSandbox()) {
        std::fprintf(stderr, "imageflip: not in a device sandbox, refusing to run\n");
        return -1;
    }
#endif
    upd_setGc(priv_gc);
    ifl_setProgress(prog_main);
    prog_setScreen(egui_screenOps());
    // A recorded SIGTERM, SIGINT or SIGHUP ends a wait for seald's reply.
    seald_setAbortCheck(ifl_pendingSignal);
    return ifl_main(argc, argv);
}
