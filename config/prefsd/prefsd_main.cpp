// prefsd: creates and fills the shared configuration record, serves commits,
// exports, imports and resets on "/var/prefsd.sd", and removes everything it
// created on SIGTERM.
//
//   prefsd [-t seconds]    first expiry of the validity timer (default 90)
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "airlink.h"
#include "mosk_init.h"
#include "prefsd.h"

namespace {

void onSigterm(int) {
    prefsd_stop = 1;
    struct sigaction sa{};
    sa.sa_handler = onSigterm;
    sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned firstExpiry = 90;
    int opt;
    while ((opt = getopt(argc, argv, "t:")) != -1) {
        if (opt == 't') {
            firstExpiry = static_cast<unsigned>(std::strtoul(optarg, nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: prefsd [-t first-validity-expiry-seconds]\n");
            return 2;
        }
    }

    struct sigaction sa{};
    sa.sa_handler = onSigterm;
    if (sigaction(SIGTERM, &sa, nullptr) < 0)
        syslog(LOG_ERR, "Unable to set the handler for SIGTERM: %m");
    sa.sa_handler = SIG_IGN;
    if (sigaction(SIGPIPE, &sa, nullptr) < 0)
        syslog(LOG_ERR, "Unable to ignore SIGPIPE: %m");
    // SIGTERM is taken only while the loop waits, so no stop is missed.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);

    // Readiness is announced only with a filled record and a listening
    // socket; otherwise init's start list shows prefsd failing.
    PrefsdState st;
    if (prefsd_allocState(st) != PREFSD_OK || prefsd_startUp(st) != PREFSD_OK) {
        syslog(LOG_CRIT, "prefsd cannot hold the configuration record or serve it; stopping");
        deleteSemaphores(st);
        deleteShmCfg(st);
        prefsd_freeState(st);
        return 1;
    }
    if (sendSignalToInit(SIGCONT) != 0)
        syslog(LOG_ERR, "Unable to send SIGCONT to init: %m");
    wlanAPI_init("prefsd");
    prefsd_startValidityTimer(st, firstExpiry);

    cfgServerLoop(st);

    RTC_timer_callback_run(st.validityFile);
    prefsd_stopValidityTimer();
    closeCfgSocket(st);
    deleteShmCfg(st);
    deleteSemaphores(st);
    wlanAPI_deinit();
    prefsd_freeState(st);
    return 0;
}
