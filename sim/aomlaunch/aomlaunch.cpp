// "/sbin/aomlaunch": the add-on module launcher, stood in for. imageflip
// tells it with SIGHUP that the add-on modules are verified; it logs each
// one to syslog and to standard output, and ends on SIGTERM or SIGINT.
#include <signal.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

int main() {
    openlog("aomlaunch", LOG_PID, LOG_DAEMON);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) < 0)
        return 1;
    int fd = signalfd(-1, &set, SFD_CLOEXEC);
    if (fd < 0)
        return 1;
    syslog(LOG_NOTICE, "started");
    std::printf("aomlaunch: started\n");
    std::fflush(stdout);
    unsigned count = 0;
    for (;;) {
        signalfd_siginfo si{};
        if (read(fd, &si, sizeof si) != static_cast<ssize_t>(sizeof si))
            continue;
        if (si.ssi_signo != SIGHUP)
            break;
        ++count;
        syslog(LOG_NOTICE, "SIGHUP %u from %u: add-on modules verified", count, si.ssi_pid);
        std::printf("aomlaunch: SIGHUP %u from %u\n", count, si.ssi_pid);
        std::fflush(stdout);
    }
    close(fd);
    return 0;
}
