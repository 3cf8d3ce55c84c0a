// cfgclient: calls the settings accessors from its own process, for tests.
//
//   cfgclient get-usb                     prints the USB address (dotted)
//   cfgclient set-usb <address>           sets it through setUSBSettings
//   cfgclient get-trace <slot>            prints a trace level
//   cfgclient commit <sub-id>             sends a commit
//   cfgclient export <path> <phrase>      binary export
//   cfgclient import <path> <phrase>      binary import
//   cfgclient hold-sem <index> <seconds>  holds one record semaphore
//   cfgclient stall <seconds>             sends half a request header and waits
//   cfgclient poke-usb <address>          writes the USB address into the record, no commit
#include <arpa/inet.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfg_request.h"
#include "mosk_cfg.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: cfgclient get-usb | set-usb ADDR | get-trace SLOT | commit SUBID |"
                         " export PATH PHRASE | import PATH PHRASE | hold-sem N SECONDS |"
                         " stall SECONDS | poke-usb ADDR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    const char* cmd = argv[1];
    if (!std::strcmp(cmd, "get-usb")) {
        USBSettings u;
        if (!getUSBSettings(&u))
            return 1;
        in_addr a{u.ipAddr};
        std::printf("%s\n", inet_ntoa(a));
        return 0;
    }
    if (!std::strcmp(cmd, "set-usb") && argc == 3) {
        USBSettings u;
        in_addr a{};
        if (!getUSBSettings(&u) || inet_pton(AF_INET, argv[2], &a) != 1)
            return 1;
        u.ipAddr = a.s_addr;
        return setUSBSettings(&u) ? 0 : 1;
    }
    if (!std::strcmp(cmd, "get-trace") && argc == 3) {
        SyslogSettings s;
        int slot = std::atoi(argv[2]);
        if (!getSyslogSettings(&s) || slot < 0 || slot >= kCfgTraceSlots)
            return 1;
        std::printf("%u\n", s.trace_level[slot]);
        return 0;
    }
    if (!std::strcmp(cmd, "commit") && argc == 3)
        return sendCfgCommit(static_cast<uint32_t>(std::atoi(argv[2])), 0, 0, 0) ? 0 : 1;
    if (!std::strcmp(cmd, "export") && argc == 4)
        return exportPhoneConfig(argv[2], argv[3]) ? 0 : 1;
    if (!std::strcmp(cmd, "import") && argc == 4)
        return importPhoneConfig(argv[2], argv[3]) ? 0 : 1;
    if (!std::strcmp(cmd, "hold-sem") && argc == 4) {
        int semid = semget(ftok(kCfgIpcPath, kCfgSemId), kCfgSemCount, 0);
        sembuf b{static_cast<unsigned short>(std::atoi(argv[2])), -1, SEM_UNDO};
        if (semid < 0 || semop(semid, &b, 1) < 0)
            return 1;
        std::printf("holding\n");
        std::fflush(stdout);
        sleep(static_cast<unsigned>(std::atoi(argv[3])));
        return 0;
    }
    if (!std::strcmp(cmd, "stall") && argc == 3) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, kCfgSocketPath, sizeof sa.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
            return 1;
        uint32_t type = CFG_REQ_COMMIT;
        if (send(fd, &type, sizeof type, 0) != sizeof type)
            return 1;
        std::printf("stalled\n");
        std::fflush(stdout);
        sleep(static_cast<unsigned>(std::atoi(argv[2])));
        return 0;
    }
    if (!std::strcmp(cmd, "poke-usb") && argc == 3) {
        int shmid = shmget(ftok(kCfgIpcPath, kCfgShmId), sizeof(PhoneConfig), 0);
        in_addr a{};
        if (shmid < 0 || inet_pton(AF_INET, argv[2], &a) != 1)
            return 1;
        void* p = shmat(shmid, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1))
            return 1;
        static_cast<PhoneConfig*>(p)->usb.ipAddr = a.s_addr;
        std::printf("%d\n", shmid);
        shmdt(p);
        return 0;
    }
    return usage();
}
