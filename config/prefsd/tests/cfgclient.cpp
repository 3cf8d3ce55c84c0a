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
//   cfgclient set-trace <slot> <level>    sets a trace level through setSyslogSettings
//   cfgclient get|set <name> [value]      one setting of the table below
//   cfgclient reset <type>                a reset request; prints the reply code
//   cfgclient get-mfg                     the manufacturing record's fixed part
//   cfgclient mfg-elem <bit>              one manufacturing variable (getMfgInfoElem)
#include <arpa/inet.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfg_request.h"
#include "mosk_cfg.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: cfgclient get-usb | set-usb ADDR | get-trace SLOT | commit SUBID |"
                         " export PATH PHRASE | import PATH PHRASE | hold-sem N SECONDS |"
                         " stall SECONDS | poke-usb ADDR | set-trace SLOT LEVEL | get NAME |"
                         " set NAME VALUE | reset TYPE | get-mfg | mfg-elem BIT\n");
    return 2;
}

// Settings that get and set name; each is read, changed and stored through
// the block's accessors.
enum SettingKind { SK_TEXT, SK_U16, SK_U32 };
struct Setting {
    const char* name;
    int block;              // 0 misc, 1 global mode, 2 UI
    size_t offset;
    size_t width;
    SettingKind kind;
};
const Setting kSettings[] = {
    {"greeting", 0, offsetof(MiscSettings, greetingMsg), sizeof(MiscSettings::greetingMsg), SK_TEXT},
    {"language", 0, offsetof(MiscSettings, languageChoice), 4, SK_U32},
    {"leftSoftkey", 0, offsetof(MiscSettings, leftSoftkey), 4, SK_U32},
    {"speakerVolume", 1, offsetof(GlobalModeSettings, speakerVolume), 2, SK_U16},
    {"ringVolume", 1, offsetof(GlobalModeSettings, ringVolume), 2, SK_U16},
    {"lcdBrightness", 1, offsetof(GlobalModeSettings, lcdBrightness), 2, SK_U16},
    {"ring0", 1, offsetof(GlobalModeSettings, rings), 32, SK_TEXT},
    {"brightness", 2, offsetof(UISettings, brightness), 2, SK_U16},
    {"contrast", 2, offsetof(UISettings, contrast), 2, SK_U16},
    {"displayOnTime", 2, offsetof(UISettings, displayOnTime), sizeof(UISettings::displayOnTime), SK_TEXT},
};

int getSet(const char* name, const char* value) {
    const Setting* s = nullptr;
    for (const Setting& c : kSettings)
        if (!std::strcmp(c.name, name))
            s = &c;
    if (!s)
        return usage();
    MiscSettings misc;
    GlobalModeSettings gm;
    UISettings ui;
    uint8_t* base = s->block == 0 ? reinterpret_cast<uint8_t*>(&misc)
                    : s->block == 1 ? reinterpret_cast<uint8_t*>(&gm)
                                    : reinterpret_cast<uint8_t*>(&ui);
    bool ok = s->block == 0 ? getMiscSettings(&misc) : s->block == 1 ? getGlobalModeSettings(&gm)
                                                                     : getUISettings(&ui);
    if (!ok)
        return 1;
    uint8_t* at = base + s->offset;
    if (!value) {
        if (s->kind == SK_TEXT) {
            std::printf("%.*s\n", static_cast<int>(s->width), reinterpret_cast<char*>(at));
        } else {
            uint32_t v = 0;
            std::memcpy(&v, at, s->kind == SK_U16 ? 2 : 4);
            std::printf("%u\n", v);
        }
        return 0;
    }
    if (s->kind == SK_TEXT) {
        std::memset(at, 0, s->width);
        std::strncpy(reinterpret_cast<char*>(at), value, s->width - 1);
    } else {
        uint32_t v = static_cast<uint32_t>(std::strtoul(value, nullptr, 0));
        std::memcpy(at, &v, s->kind == SK_U16 ? 2 : 4);
    }
    ok = s->block == 0 ? setMiscSettings(&misc) : s->block == 1 ? setGlobalModeSettings(&gm)
                                                                : setUISettings(&ui);
    return ok ? 0 : 1;
}

// A reset request of any type, straight on prefsd's socket.
int sendReset(uint32_t type) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, kCfgSocketPath, sizeof sa.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
        return 2;
    CfgRequest req{};
    req.hdr.type = CFG_REQ_RESET;
    req.hdr.size = sizeof(CfgResetPayload);
    CfgResetPayload p{type};
    std::memcpy(req.payload, &p, sizeof p);
    size_t n = sizeof req.hdr + sizeof p;
    if (send(fd, &req, n, 0) != static_cast<ssize_t>(n))
        return 2;
    CfgReply rep{};
    size_t have = 0;
    while (have < sizeof rep) {
        ssize_t r = recv(fd, reinterpret_cast<uint8_t*>(&rep) + have, sizeof rep - have, 0);
        if (r <= 0)
            return 2;
        have += static_cast<size_t>(r);
    }
    close(fd);
    std::printf("%u %u\n", rep.status, rep.code);
    return rep.status == CFG_REPLY_SUCCESS ? 0 : 1;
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
    if (!std::strcmp(cmd, "set-trace") && argc == 4) {
        SyslogSettings s;
        int slot = std::atoi(argv[2]);
        if (!getSyslogSettings(&s) || slot < 0 || slot >= kCfgTraceSlots)
            return 1;
        s.trace_level[slot] = static_cast<uint16_t>(std::atoi(argv[3]));
        return setSyslogSettings(&s) ? 0 : 1;
    }
    if (!std::strcmp(cmd, "get") && argc == 3)
        return getSet(argv[2], nullptr);
    if (!std::strcmp(cmd, "set") && argc == 4)
        return getSet(argv[2], argv[3]);
    if (!std::strcmp(cmd, "reset") && argc == 3)
        return sendReset(static_cast<uint32_t>(std::atoi(argv[2])));
    if (!std::strcmp(cmd, "get-mfg")) {
        MfgInfo m;
        if (!getMfgInfo(&m))
            return 1;
        // The fields are byte copies of the record: print them bounded.
        std::printf("pid %.*s\nsn %.*s\nmac %.*s\ncfg_bits 0x%08x\nload %.*s\n",
                    int(sizeof m.pid), m.pid, int(sizeof m.sn), m.sn, int(sizeof m.mac), m.mac,
                    m.cfg_bits, int(sizeof m.default_load), m.default_load);
        return 0;
    }
    if (!std::strcmp(cmd, "mfg-elem") && argc == 3) {
        uint32_t bit = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
        uint8_t v[16] = {};
        if (!getMfgInfoElem(bit, v))
            return 1;
        if (bit == MFGVAR_UHADDR) {
            std::printf("%02x:%02x:%02x:%02x:%02x:%02x\n", v[0], v[1], v[2], v[3], v[4], v[5]);
        } else if (bit == MFGVAR_QORSN) {
            std::printf("%.15s\n", reinterpret_cast<char*>(v));
        } else {
            uint32_t x;
            std::memcpy(&x, v, 4);
            std::printf("%u\n", x);
        }
        return 0;
    }
    return usage();
}
