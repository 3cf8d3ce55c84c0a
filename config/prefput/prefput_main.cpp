// prefput: edits sections of the settings on the console.
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "airlink.h"
#include "prefput.h"

namespace {

// The requests behind the resets may leave children: reap them as they end.
void reapChildren(int) {
    int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t actions = 0;
    if (prefput_parseArgs(argc, argv, &actions) != 0) {
        std::printf("%s\n", kPrefputUsage);
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = reapChildren;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    int failed = 0;
    if (sigaction(SIGCHLD, &sa, nullptr) != 0) {
        std::printf("Unable to set the signal handler for SIGCHLD\n");
        failed = 1;
    }
    wlanAPI_init("prefput");
    PpConsole con{stdin, stdout};
    failed |= prefput_run(con, actions);
    std::fflush(stdout);
    wlanAPI_deinit();
    return failed;
}
