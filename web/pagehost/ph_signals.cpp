// Signals: the handler sets flags and posts the engine's semaphore; the main
// loop does the rest (a mailbox mutex or syslog in a handler can deadlock).
#include <signal.h>
#include <syslog.h>

#include <atomic>

#include "cfg_record.h"
#include "mosk_cfg.h"
#include "pagehost.h"

namespace {
volatile sig_atomic_t gSeen[NSIG];
volatile sig_atomic_t gStopAsked = 0;
volatile sig_atomic_t gHupAsked = 0;
bool gStopPosted = false;   // main thread
}  // namespace

void HandleSignals(int sig) {
    if (sig <= 0 || sig >= NSIG)
        return;
    gSeen[sig] = 1;
    if (sig == SIGTERM || sig == SIGINT)
        gStopAsked = 1;
    else if (sig == SIGHUP)
        gHupAsked = 1;
    phPostSemaphore(kPhMailboxEngine);
}

int phInstallSignals() {
    struct sigaction sa {};
    sa.sa_handler = HandleSignals;
    sigemptyset(&sa.sa_mask);
    int rc = 0;
    for (int sig : {SIGINT, SIGPIPE, SIGHUP, SIGTERM})
        rc |= sigaction(sig, &sa, nullptr);
    return rc;
}

void phServiceSignals(RpHandle h) {
    for (int sig = 1; sig < NSIG; sig++) {
        if (!gSeen[sig])
            continue;
        gSeen[sig] = 0;
        phLog(LOG_DEBUG, "HandleSignals sig: %d\n", sig);
    }
    if (gStopAsked && !gStopPosted) {
        gStopPosted = true;
        PostToMailbox(kPhMailboxEngine, kPhStopWord);
    }
    if (gHupAsked) {
        gHupAsked = 0;
        applyTraceSlotLogMask(TRACE_SLOT_PAGEHOST);
        registerAdminAccount(h);
    }
}
