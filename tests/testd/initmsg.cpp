// initmsg: posts one init request as the system tests need it, including
// malformed ones, and signals init unless told not to.
//   initmsg [--no-signal] [--mtype N] [--length N] [--size N] ACTION [PID]
// ACTION is a number (0x20) or a name (shutdown, restart, reset, powerdown,
// upgrading, poweron, ...). PID (default: our own) is the data's pid.
#include <errno.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "init_msg.h"
#include "sandbox_guard.h"

using namespace siminit;

namespace {

const struct {
    const char* name;
    int32_t bit;
} kNames[] = {
    {"sysinit", kActSysinit},     {"askfirst", kActAskfirst},   {"sysstart", kActSysstart},
    {"poweron", kActPoweron},     {"networkup", kActNetworkup}, {"shutdown", kActShutdown},
    {"restart", kActRestart},     {"networkdown", kActNetworkdown}, {"powerdown", kActPowerdown},
    {"reset", kActReset},         {"upgrading", kActUpgrading}, {"charging", kActChargingUpdate},
};

}  // namespace

int main(int argc, char** argv) {
    bool signal = true;
    long mtype = -1;
    long length = -1;
    long size = sizeof(InitMsgBody);
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        if (!std::strcmp(argv[i], "--no-signal"))
            signal = false;
        else if (!std::strcmp(argv[i], "--mtype") && i + 1 < argc)
            mtype = std::strtol(argv[++i], nullptr, 0);
        else if (!std::strcmp(argv[i], "--length") && i + 1 < argc)
            length = std::strtol(argv[++i], nullptr, 0);
        else if (!std::strcmp(argv[i], "--size") && i + 1 < argc)
            size = std::strtol(argv[++i], nullptr, 0);
        else
            break;
    }
    if (i >= argc || size < 0 || size > 4096) {
        std::fprintf(stderr, "usage: initmsg [--no-signal] [--mtype N] [--length N] [--size N] ACTION [PID]\n");
        return 2;
    }
    int32_t action = static_cast<int32_t>(std::strtol(argv[i], nullptr, 0));
    for (const auto& n : kNames) {
        if (!std::strcmp(argv[i], n.name))
            action = n.bit;
    }
    int32_t pid = i + 1 < argc ? static_cast<int32_t>(std::atoi(argv[i + 1])) : getpid();
    if (!sandbox_isInside()) {
        std::fprintf(stderr, "initmsg: not signalling process 1 outside a device sandbox\n");
        return 1;
    }
    static struct {
        long mtype;
        uint8_t body[4096];
    } m;
    m.mtype = mtype >= 0 ? mtype : (signal ? kMtypeSignalled : kMtypeQuiet);
    InitMsgBody b{};
    b.action = action;
    b.length = static_cast<int32_t>(length >= 0 ? length : 4);
    std::memcpy(b.data, &pid, sizeof pid);
    std::memcpy(m.body, &b, sizeof b);
    int qid = msgget(ftok(kInitQueuePath, 0), 0);
    if (qid < 0 || msgsnd(qid, &m, static_cast<size_t>(size), 0) < 0) {
        std::fprintf(stderr, "initmsg: %s\n", std::strerror(errno));
        return 1;
    }
    if (signal)
        kill(1, SIGUSR1);
    std::printf("%d\n", getpid());
    return 0;
}
