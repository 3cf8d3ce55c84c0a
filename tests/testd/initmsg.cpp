// initmsg: posts one init request as the system tests need it, including
// malformed ones, and signals init unless told not to.
//   initmsg [--no-signal] [--mtype N] [--length N] [--size N] ACTION [PID]
// The length is 4 unless given.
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

#include "mosk_init.h"

namespace {

const struct {
    const char* name;
    int32_t bit;
} kNames[] = {
    {"sysinit", INIT_SYSINIT},     {"askfirst", INIT_ASKFIRST},   {"sysstart", INIT_SYSSTART},
    {"poweron", INIT_POWERON},     {"networkup", INIT_NETWORKUP}, {"shutdown", INIT_SHUTDOWN},
    {"restart", INIT_RESTART},     {"networkdown", INIT_NETWORKDOWN}, {"powerdown", INIT_POWERDOWN},
    {"reset", INIT_RESET},         {"upgrading", INIT_UPGRADING}, {"charging", INIT_CHARGING_UPDATE},
};

}  // namespace

int main(int argc, char** argv) {
    bool signal = true;
    long mtype = -1;
    long length = 4;
    long size = INIT_MSG_BODY;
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
    if (!initInDeviceSandbox()) {
        std::fprintf(stderr, "initmsg: not signalling process 1 outside a device sandbox\n");
        return 1;
    }
    static struct {
        long mtype;
        uint8_t body[4096];
    } m;
    InitMsg b{};
    b.mtype = mtype >= 0 ? mtype : (signal ? INIT_MTYPE_SIGNAL : INIT_MTYPE_NOSIGNAL);
    b.action = action;
    b.length = static_cast<int32_t>(length);
    std::memcpy(b.data, &pid, sizeof pid);
    m.mtype = b.mtype;
    std::memcpy(m.body, reinterpret_cast<const uint8_t*>(&b) + sizeof(long), INIT_MSG_BODY);
    // Our pid first: a restart may end us right after the request.
    std::printf("%d\n", getpid());
    std::fflush(stdout);
    int qid = msgget(ftok(INIT_MSGQ_PATH, 0), 0);
    if (qid < 0 || msgsnd(qid, &m, static_cast<size_t>(size), 0) < 0) {
        std::fprintf(stderr, "initmsg: %s\n", std::strerror(errno));
        return 1;
    }
    if (signal && sendSignalToInit(SIGUSR1) != 0)
        return 1;
    return 0;
}
