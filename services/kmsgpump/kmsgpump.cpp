// kmsgpump: moves the kernel's log into syslog (started by logwarden).
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devio.h"
#include "kmsg_core.h"
#include "lk_core.h"

namespace {

constexpr const char* kBanner = "kmsgpump started: BusyBox v1.00 (2005.04.27-18:24+0000)";
volatile sig_atomic_t gStop = 0;

// Sets a flag and nothing else, because syslog and exit must not be called from a signal handler;
// the main loop does the shutdown.
void onStop(int) { gStop = 1; }

// The fixed "%s" keeps percent signs in kernel text from being read as format directives.
void logLine(int pri, const char* line, void*) { syslog(pri, "%s", line); }

[[noreturn]] void finish() {
    devio_klogctl(7, nullptr, 0);
    devio_klogctl(0, nullptr, 0);
    syslog(LOG_NOTICE, "Kernel log daemon exiting.");
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    KmOptions opt;
    std::string err;
    if (km_parseOptions(argc, argv, opt, err) != 0) {
        std::fprintf(stderr, "kmsgpump: %s\nusage: kmsgpump [-s LEVEL] [-c 1-8] [-n]\n", err.c_str());
        return 2;
    }
    if (!opt.foreground && daemon(0, 1) < 0) {
        syslogErr_write("daemon");
        return 1;
    }
    openlog("kernel", 0, 0);

    // sa_flags stays 0, without SA_RESTART, so that a signal can interrupt a blocking read with
    // EINTR instead of having it resumed.
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGHUP, SIG_IGN);

    devio_klogctl(1, nullptr, 0);
    syslog(LOG_DEBUG, "kmsgpump console log level is set to %d", opt.consoleLevel);
    if (opt.consoleLevel >= 1)
        devio_klogctl(8, nullptr, opt.consoleLevel);
    syslog(LOG_DEBUG, "setting kmsgpump log level to %d", opt.level);
    syslog(LOG_NOTICE, "%s", kBanner);
    // Set after the startup messages, so those are logged at any level. With the default of 3,
    // later messages of priority 4 to 7 are dropped, kernel lines included.
    setlogmask(LOG_UPTO(opt.level));

    // Started from the start list the parent is init, where SIGUSR1 is a request.
    pid_t parent = getppid();
    // After daemon() the original parent is gone and the process normally belongs to process 1, so
    // this applies chiefly to runs with -n.
    if (parent > 1) {
        kill(parent, SIGUSR1);
        syslog(LOG_NOTICE, "kmsgpump[%d] sending SIGUSR1 to pendrel-sysloger[%d] ",
               static_cast<int>(getpid()), static_cast<int>(parent));
    }

    KmSplitter split;
    static char buf[4096];
    for (;;) {
        if (gStop)
            finish();
        std::memset(buf, 0, sizeof buf);
        int n = devio_klogctl(2, buf, sizeof buf);
        if (n < 0) {
            // Goes back to the gStop test, which is how SIGINT or SIGTERM ends a waiting read.
            if (errno == EINTR)
                continue;
            // Saved first because the logging calls below may change errno.
            int e = errno;
            syslog(LOG_ERR, "kmsgpump: Error return from sys_sycall: %d - %m.\n", e);
            syslogErr_write("kmsgpump: Error return from sys_sycall: %d", e);
            return 1;
        }
        km_feed(split, buf, static_cast<size_t>(n), logLine, nullptr);
    }
}
