// airlinkd: the radio model of the handset. Started first, before every
// program that registers with the WLAN library.
//
//   airlinkd [-r]     serve until SIGTERM or SIGINT; -r: report readiness
//                     to init (SIGCONT) once the sockets listen
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "airlinkd_core.h"
#include "mosk_init.h"

namespace {
int g_stopPipe[2] = {-1, -1};

void reportReady() {
    if (sendSignalToInit(SIGCONT) != 0)
        syslog(LOG_ERR, "Unable to send SIGCONT to init: %m");
}

void onStop(int) {
    char c = 1;
    ssize_t r = write(g_stopPipe[1], &c, 1);
    (void)r;
}
}  // namespace

int main(int argc, char** argv) {
    bool ready = false;
    if (argc == 2 && std::strcmp(argv[1], "-r") == 0) {
        ready = true;
    } else if (argc > 1) {
        std::fprintf(stderr, "usage: %s [-r]\n", argv[0]);
        return 2;
    }
    openlog("airlinkd", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_DAEMON);
    if (pipe2(g_stopPipe, O_CLOEXEC) < 0) {
        syslog(LOG_ERR, "pipe: %m");
        return 1;
    }
    struct sigaction sa{};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return alSrv_run(g_stopPipe[0], ready ? reportReady : nullptr) == 0 ? 0 : 1;
}
