// obtaincred: enrols the handset's factory certificate by SCEP, installs and
// verifies it, and packs the certificate area onto its flash partition.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "airlink.h"
#include "gc_common.h"
#include "gc_config.h"
#include "gc_main.h"
#include "mosk_status.h"

// Runs one enrolment from the command line: it hooks the signals, parses the arguments, hands them
// to GC_runLoop and turns the result into a GUI text and an exit status. A refused command line
// exits with GC_getArgs's own code before the loop starts. Each way out of main posts its text,
// deinitialises wlanAPI and leaves through exit, so GC_exitHandler, registered with atexit, runs
// on all of them.
#define GC_SRCFILE "gc_main.c"

namespace {

void onSignal(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a noted stop ends the waits at once
    sigaction(sig, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    wlanAPI_init("obtaincred");
    atexit(GC_exitHandler);
    setCertGenerationStatus(1);
    onSignal(SIGINT, GC_sigHandler);
    onSignal(SIGQUIT, GC_sigHandler);
    onSignal(SIGTERM, GC_sigHandler);
    onSignal(SIGALRM, GC_tmoHandler);
    GC_postGuiText("MIC generation started");

    GC_setLogOptions(0, 0, 0);
    GC_args args{};
    const int pst = GC_getArgs(argc, argv, &args);
    if (pst != 0) {
        GC_postGuiText("failed");
        wlanAPI_deinit();
        exit(pst);
    }
    GC_setLogOptions(args.quiet, args.info, args.debug);

    GC_LOG(GC_INFO, 0, "  ----- cert acquiring app ----- ");
    GC_LOGF(GC_INFO, 0, "  config file : <%s>", args.configFile ? args.configFile : "none");
    // A keySize of 0 means none was given: with a config file and no size the line reads "<2048>
    // -- config file could override".
    GC_LOGF(GC_INFO, 0, "  key len     : <%d>%s", args.keySize ? args.keySize : 2048,
            !args.keySize && args.configFile ? " -- config file could override" : "");
    GC_LOGF(GC_INFO, 0, "  num certs   : <%d>", args.numCerts);
    GC_LOGF(GC_INFO, 0, "  proxy URL   : <%s>", args.proxyUrl ? args.proxyUrl : "");

    GC_runStats stats{};
    const int status = GC_runLoop(&args, nullptr, &stats);
    // Tested before status is used: a noted signal ends in "failed" and 1 even when the loop
    // returned 0.
    if (GC_signalNoted()) {
        GC_LOGF(GC_SYSL, 0, "GC_sigHandler: got signal %d", GC_signalNoted());
        GC_postGuiText("failed");
        wlanAPI_deinit();
        exit(1);
    }
    GC_LOG(GC_SYSL, 0, "main: done");
    GC_postGuiText(status == 0 ? "Success" : "failed");
    wlanAPI_deinit();
    exit(status);
}
