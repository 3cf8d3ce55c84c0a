// testd: the smallest daemon of the system tests. It logs, tells init it is
// ready (SIGCONT to process 1, inside a device sandbox only), and waits.
//   testd [--no-ready] [--daemon] [--exit CODE] [--reboot restart|poweroff] [--once FILE]
//         [--delay-ms N]
// --daemon: go into the background first (fork, the parent exits 0).
// --once: exit or reboot only when FILE is missing, and create it (so a
// start-list entry acts on the first boot only).
#include <fcntl.h>
#include <signal.h>
#include <sys/reboot.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "mosk_init.h"

int main(int argc, char** argv) {
    bool ready = true;
    int exitCode = -1;
    const char* reboot = nullptr;
    int delayMs = 0;
    const char* once = nullptr;
    bool background = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--no-ready"))
            ready = false;
        else if (!std::strcmp(argv[i], "--exit") && i + 1 < argc)
            exitCode = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--reboot") && i + 1 < argc)
            reboot = argv[++i];
        else if (!std::strcmp(argv[i], "--daemon"))
            background = true;
        else if (!std::strcmp(argv[i], "--once") && i + 1 < argc)
            once = argv[++i];
        else if (!std::strcmp(argv[i], "--delay-ms") && i + 1 < argc)
            delayMs = std::atoi(argv[++i]);
    }
    if (background) {
        pid_t child = fork();
        if (child < 0)
            return 1;
        if (child > 0)
            return 0;
        setsid();
    }
    openlog("testd", LOG_PID, LOG_DAEMON);
    syslog(LOG_INFO, "testd started");
    if (delayMs > 0)
        usleep(static_cast<useconds_t>(delayMs) * 1000);
    if (ready) {
        if (sendSignalToInit(SIGCONT) != 0)
            return 1;
        syslog(LOG_INFO, "testd ready");
    }
    if (once) {
        int fd = open(once, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            reboot = nullptr;
            exitCode = -1;
        } else {
            close(fd);
        }
    }
    if (reboot) {
        syslog(LOG_INFO, "testd calling reboot(2) %s", reboot);
        int rc = ::reboot(std::strcmp(reboot, "poweroff") == 0 ? RB_POWER_OFF : RB_AUTOBOOT);
        syslog(LOG_ERR, "reboot(2) returned %d", rc);
        return 1;
    }
    if (exitCode >= 0)
        return exitCode;
    for (;;)
        pause();
}
