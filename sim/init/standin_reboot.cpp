// reboot, halt, poweroff and shutdown inside a device sandbox: each asks the
// sandbox's init for a restart of the handset (a restart request with the
// caller's pid, then SIGUSR1), the way the handset's own programs do.
#include <errno.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "init_msg.h"
#include "sandbox_guard.h"

using namespace siminit;

int main(int argc, char** argv) {
    const char* slash = std::strrchr(argv[0], '/');
    const char* name = slash ? slash + 1 : argv[0];
    if (!sandbox_isInside()) {
        std::fprintf(stderr, "%s: not signalling process 1 outside a device sandbox\n", name);
        return 1;
    }
    key_t key = ftok(kInitQueuePath, 0);
    int qid = key == -1 ? -1 : msgget(key, 0);
    if (qid < 0) {
        std::fprintf(stderr, "%s: init's queue: %s\n", name, std::strerror(errno));
        return 1;
    }
    std::string args;
    for (int i = 1; i < argc; ++i)
        args += std::string(i > 1 ? " " : "") + argv[i];
    openlog(name, LOG_PID, LOG_DAEMON);
    syslog(LOG_NOTICE, "asking init for a restart (arguments: %s)", args.empty() ? "none" : args.c_str());

    InitMsg m{};
    m.mtype = kMtypeSignalled;
    m.body.action = kActRestart;
    int32_t pid = getpid();
    m.body.length = sizeof pid;
    std::memcpy(m.body.data, &pid, sizeof pid);
    if (msgsnd(qid, &m, sizeof m.body, 0) < 0) {
        std::fprintf(stderr, "%s: msgsnd: %s\n", name, std::strerror(errno));
        return 1;
    }
    kill(1, SIGUSR1);
    // The restart ends every process of the handset, this one too.
    for (int i = 0; i < 60; ++i)
        sleep(1);
    std::fprintf(stderr, "%s: init did not restart the handset\n", name);
    return 1;
}
