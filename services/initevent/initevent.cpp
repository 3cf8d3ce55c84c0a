// initevent: sends one init request from a shell.
#include <signal.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "mosk_init.h"

namespace {

volatile sig_atomic_t gGotCont = 0;

void onCont(int) {
    gGotCont = 1;
    static const char kText[] = "Received sigcont.....\n";
    ssize_t n = write(STDOUT_FILENO, kText, sizeof kText - 1);
    (void)n;
}

int chargingStart() { return SendBatteryChargingUpdateEventToInit(1); }
int chargingStop() { return SendBatteryChargingUpdateEventToInit(0); }
int networkUp() {
    (void)SendNetworkEventToInit("tiwlan0", 1);
    return 0;
}
int networkDown() { return SendNetworkEventToInit("tiwlan0", 0); }

// Waits for init's SIGCONT, which it sends once the handset is ready for the
// upgrade. SIGCONT stays blocked outside the wait, so an answer that comes
// early is not lost.
int upgrading() {
    sigset_t cont, old;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    sigprocmask(SIG_BLOCK, &cont, &old);
    gGotCont = 0;
    int ret = SendUpgradeEventToInit();
    if (ret != 0) {
        // Init never got the request, so no answer will come.
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return ret;
    }
    sigset_t waitMask = old;
    sigdelset(&waitMask, SIGCONT);
    while (!gGotCont) {
        timespec step{60, 0};
        ppoll(nullptr, 0, &step, &waitMask);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    std::printf("Ready for upgrade........\n");
    return 0;
}

struct InitCommand {
    const char* name;
    int (*run)();
};

const InitCommand kCommands[] = {
    {"chargingstart", chargingStart},
    {"chargingstop", chargingStop},
    {"poweron", SendPowerOnKeyEventToInit},
    {"powerdown", SendPowerDownKeyEventToInit},
    {"networkup", networkUp},
    {"networkdown", networkDown},
    {"restart", SendRestartEventToInit},
    {"reset", SendResetEventToInit},
    {"shutdown", SendShutdownEventToInit},
    {"upgrading", upgrading},
};

}  // namespace

int main(int argc, char** argv) {
    struct sigaction sa {};
    sa.sa_handler = onCont;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCONT, &sa, nullptr);

    if (argc != 2) {
        std::printf("usage:%s -[chargingstart| chargingstop | poweron | powerdown | networkup | "
                    "networkdown | restart | reset | shutdown | upgrading]\n",
                    argc > 0 ? argv[0] : "initevent");
        return -1;
    }
    for (const InitCommand& c : kCommands) {
        if (strcasecmp(argv[1], c.name) == 0) {
            int ret = c.run();
            std::fflush(stdout);
            return ret;
        }
    }
    std::printf(" invalid init cmd %s\n", argv[1]);
    return -2;
}
