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
//   cfgclient get-decrypt | set-decrypt <n>  the configuration-decryption status
//   cfgclient get-certgen                 the certificate-generation status
//   cfgclient reset <type>                a reset request; prints the reply code
//   cfgclient get-mfg                     the manufacturing record's fixed part
//   cfgclient mfg-elem <bit>              one manufacturing variable (getMfgInfoElem)
//   cfgclient xml-export <path>           XML export; prints the reply's status and code
//   cfgclient xml-import <path>           XML import; prints the reply's status and code
//   cfgclient dump <block> [index]        a block's bytes as its accessor reads them, in hex
//   cfgclient load <block> [index] <hex>  writes those bytes back through the block's setter
//
// Blocks: misc, usb, globalmode, syslog, sccp, ui, url, security, wavelink,
// services, mfginfo, mfgvar (no load), and with an index 0..3 wlan,
// wlan-name, network.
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
#include <vector>

#include "cfg_request.h"
#include "mosk_cfg.h"
#include "mosk_status.h"

namespace {

// Gives exit code 2 for a wrong command line; a failed accessor gives 1.
int usage() {
    std::fprintf(stderr, "usage: cfgclient get-usb | set-usb ADDR | get-trace SLOT | commit SUBID |"
                         " export PATH PHRASE | import PATH PHRASE | hold-sem N SECONDS |"
                         " stall SECONDS | poke-usb ADDR | set-trace SLOT LEVEL | get NAME |"
                         " set NAME VALUE | get-decrypt | set-decrypt N | get-certgen | reset TYPE |"
                         " get-mfg | mfg-elem BIT | xml-export PATH |"
                         " xml-import PATH | dump BLOCK [INDEX] | load BLOCK [INDEX] HEX\n");
    return 2;
}

// Settings that get and set name; each is read, changed and stored through
// the block's accessors.
enum SettingKind { SK_TEXT, SK_U16, SK_U32 };
// One field as a byte range of its block. The block number indexes bases in getSet and picks the
// accessors there, so the numbering must agree in these places.
struct Setting {
    const char* name;
    int block;              // 0 misc, 1 global mode, 2 UI, 3 security
    size_t offset;
    size_t width;
    SettingKind kind;
};
const Setting kSettings[] = {
    {"greeting", 0, offsetof(MiscSettings, greetingMsg), sizeof(MiscSettings::greetingMsg), SK_TEXT},
    {"language", 0, offsetof(MiscSettings, languageChoice), 4, SK_U32},
    {"leftSoftkey", 0, offsetof(MiscSettings, leftSoftkey), 4, SK_U32},
    {"xnpEnabled", 0, offsetof(MiscSettings, xnp_enabled), 4, SK_U32},
    {"speakerVolume", 1, offsetof(GlobalModeSettings, speakerVolume), 2, SK_U16},
    {"ringVolume", 1, offsetof(GlobalModeSettings, ringVolume), 2, SK_U16},
    {"lcdBrightness", 1, offsetof(GlobalModeSettings, lcdBrightness), 2, SK_U16},
    {"ring0", 1, offsetof(GlobalModeSettings, rings), 32, SK_TEXT},
    {"brightness", 2, offsetof(UISettings, brightness), 2, SK_U16},
    {"contrast", 2, offsetof(UISettings, contrast), 2, SK_U16},
    {"displayOnTime", 2, offsetof(UISettings, displayOnTime), sizeof(UISettings::displayOnTime), SK_TEXT},
    {"capfAuthMode", 3, offsetof(SecuritySettings, capfAuthMode), 4, SK_U32},
    {"capfPort", 3, offsetof(SecuritySettings, capfPort), 4, SK_U32},
    {"processNodeName", 3, offsetof(SecuritySettings, processNodeName),
     sizeof(SecuritySettings::processNodeName), SK_TEXT},
    {"encrConfig", 3, offsetof(SecuritySettings, encrConfig), 4, SK_U32},
};

// A null value means get. For a set, the whole block is read, one field changed and the whole
// block stored, so the other fields go back as they were read. An unknown name ends in usage.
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
    SecuritySettings sec;
    uint8_t* const bases[] = {reinterpret_cast<uint8_t*>(&misc), reinterpret_cast<uint8_t*>(&gm),
                              reinterpret_cast<uint8_t*>(&ui), reinterpret_cast<uint8_t*>(&sec)};
    // Just the block chosen here is filled below; the other three stay uninitialised and are not
    // read.
    uint8_t* base = bases[s->block];
    bool ok = s->block == 0   ? getMiscSettings(&misc)
              : s->block == 1 ? getGlobalModeSettings(&gm)
              : s->block == 2 ? getUISettings(&ui)
                              : getSecuritySettings(&sec);
    if (!ok)
        return 1;
    uint8_t* at = base + s->offset;
    if (!value) {
        if (s->kind == SK_TEXT) {
            // Bounded by the width, as the text may fill its field without a terminator.
            std::printf("%.*s\n", static_cast<int>(s->width), reinterpret_cast<char*>(at));
        } else {
            uint32_t v = 0;
            // For a 16-bit field the two bytes land in the low half of v, which needs a
            // little-endian machine. The zeroed v supplies the high half.
            std::memcpy(&v, at, s->kind == SK_U16 ? 2 : 4);
            std::printf("%u\n", v);
        }
        return 0;
    }
    if (s->kind == SK_TEXT) {
        // Clearing first leaves no old tail, and the copy of at most width - 1 characters keeps a
        // terminator.
        std::memset(at, 0, s->width);
        std::strncpy(reinterpret_cast<char*>(at), value, s->width - 1);
    } else {
        // Base 0 takes decimal, 0x and leading-zero octal. A 16-bit setting keeps the low half:
        // 65537 is stored as 1.
        uint32_t v = static_cast<uint32_t>(std::strtoul(value, nullptr, 0));
        std::memcpy(at, &v, s->kind == SK_U16 ? 2 : 4);
    }
    ok = s->block == 0   ? setMiscSettings(&misc)
         : s->block == 1 ? setGlobalModeSettings(&gm)
         : s->block == 2 ? setUISettings(&ui)
                         : setSecuritySettings(&sec);
    return ok ? 0 : 1;
}

// A request that prefsd answers, straight on its socket: prints the reply's
// status and code.
int answered(uint32_t type, const void* payload, uint32_t size) {
    // Exit codes: 0 for a success reply, 1 for another status, 2 when the connection, the send or
    // the reply breaks off. Callers pass payload structures, which must fit req.payload.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, kCfgSocketPath, sizeof sa.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
        return 2;
    CfgRequest req{};
    req.hdr.type = type;
    req.hdr.size = size;
    std::memcpy(req.payload, payload, size);
    // Just the used part of req is sent, header and payload in one piece.
    size_t n = sizeof req.hdr + size;
    if (send(fd, &req, n, 0) != static_cast<ssize_t>(n))
        return 2;
    CfgReply rep{};
    size_t have = 0;
    // A stream may deliver the reply in pieces, so bytes are gathered up to the full size; 0 means
    // prefsd closed first.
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

// The type is passed on as given, so a test can send one that prefsd_resetPhoneConfig refuses,
// such as 2.
int sendReset(uint32_t type) {
    CfgResetPayload p{type};
    return answered(CFG_REQ_RESET, &p, sizeof p);
}

int sendXml(uint32_t type, const char* path) {
    // The zeroed payload leaves the pass phrase empty.
    CfgFilePayload p{};
    // Room for the terminator is part of the check, so the strcpy below fits.
    if (std::strlen(path) >= sizeof p.path)
        return usage();
    std::strcpy(p.path, path);
    return answered(type, &p, sizeof p);
}

// --- dump and load ---------------------------------------------------------------

struct Block {
    const char* name;
    // Exact byte count that get fills and set reads; dump and load size their buffers by it.
    size_t size;
    bool indexed;
    // The index is ignored by blocks that are not indexed.
    int (*get)(void* out, int index);
    int (*set)(const void* in, int index);  // null: read-only
};

// The accessors are template arguments, so the lambdas capture nothing and convert to the plain
// function pointers of Block.
template <typename T, int (*Get)(T*), int (*Set)(const T*)>
constexpr Block plainBlock(const char* name) {
    return Block{name, sizeof(T), false,
                 [](void* out, int) { return Get(static_cast<T*>(out)); },
                 [](const void* in, int) { return Set(static_cast<const T*>(in)); }};
}

// The profile comes with the name in one call and is dropped. The caller's buffer needs the 64
// bytes that kBlocks gives for wlan-name.
int getWlanName(void* out, int i) {
    WlanProfile p;
    return getWlanProfileNew(&p, static_cast<char*>(out), i);
}
int setWlanName(const void* in, int i) {
    WlanProfile p;
    // The current profile is read and handed back, because the setter takes profile and name
    // together. If the read fails, nothing is written.
    return getWlanProfileNew(&p, nullptr, i) && setWlanProfileNew(&p, static_cast<const char*>(in), i);
}
int setWlan(const void* in, int i) {
    return setWlanProfileNew(static_cast<const WlanProfile*>(in), nullptr, i);
}

// The words dump and load accept. A row with a null setter can be dumped but not loaded.
const Block kBlocks[] = {
    plainBlock<MiscSettings, getMiscSettings, setMiscSettings>("misc"),
    plainBlock<USBSettings, getUSBSettings, setUSBSettings>("usb"),
    plainBlock<GlobalModeSettings, getGlobalModeSettings, setGlobalModeSettings>("globalmode"),
    plainBlock<SyslogSettings, getSyslogSettings, setSyslogSettings>("syslog"),
    plainBlock<SCCPSettings, getSCCPSettings, setSCCPSettings>("sccp"),
    plainBlock<UISettings, getUISettings, setUISettings>("ui"),
    plainBlock<URLSettings, getURLSettings, setURLSettings>("url"),
    plainBlock<SecuritySettings, getSecuritySettings, setSecuritySettings>("security"),
    plainBlock<WavelinkSettings, getWavelinkSettings, setWavelinkSettings>("wavelink"),
    plainBlock<ServicesSettings, getServicesSettings, setServicesSettings>("services"),
    {"mfginfo", sizeof(MfgInfo), false,
     [](void* out, int) { return getMfgInfo(static_cast<MfgInfo*>(out)); }, nullptr},
    {"mfgvar", sizeof(MfgVar), false,
     [](void* out, int) { return getMfgVar(static_cast<MfgVar*>(out)); }, nullptr},
    {"wlan", sizeof(WlanProfile), true,
     [](void* out, int i) { return getWlanProfileNew(static_cast<WlanProfile*>(out), nullptr, i); },
     setWlan},
    {"wlan-name", 64, true, getWlanName, setWlanName},
    {"network", sizeof(NetworkProfile), true,
     [](void* out, int i) { return getNetworkProfile(static_cast<NetworkProfile*>(out), i); },
     [](const void* in, int i) {
         return setNetworkProfile(static_cast<const NetworkProfile*>(in), i);
     }},
};

// The block and its index from argv (index for indexed blocks only); null
// when the words do not name one.
const Block* blockOf(int argc, char** argv, int& index, int& next) {
    if (argc < 3)
        return nullptr;
    for (const Block& b : kBlocks) {
        if (std::strcmp(b.name, argv[2]) != 0)
            continue;
        // next is the first word not used here: 3, or 4 after an index. "dump wlan 2" gives index
        // 2 and next 4, equal to argc.
        next = 3;
        index = 0;
        if (b.indexed) {
            if (argc < 4)
                return nullptr;
            char* end = nullptr;
            long v = std::strtol(argv[3], &end, 10);
            // A rest after the digits, as in "2x", is refused like an index outside the profiles.
            if (*end || v < 0 || v >= kCfgProfileCount)
                return nullptr;
            index = static_cast<int>(v);
            next = 4;
        }
        return &b;
    }
    return nullptr;
}

// Bytes go out in memory order, two digits each, so the line can be given back to load for the
// same block.
int dump(int argc, char** argv) {
    int index = 0, next = 0;
    const Block* b = blockOf(argc, argv, index, next);
    // Words left over after the block are an error.
    if (!b || next != argc)
        return usage();
    std::vector<uint8_t> buf(b->size);
    if (!b->get(buf.data(), index))
        return 1;
    for (uint8_t c : buf)
        std::printf("%02x", c);
    std::printf("\n");
    return 0;
}

// All digits are parsed before the setter is called, so a bad one leaves the record unchanged.
int load(int argc, char** argv) {
    int index = 0, next = 0;
    const Block* b = blockOf(argc, argv, index, next);
    // Exactly one word, the hex text, must remain: "load usb HEX" has next 3 and argc 4.
    if (!b || !b->set || next + 1 != argc)
        return usage();
    const char* hex = argv[next];
    // Two digits per byte: a block of 4 bytes takes 8 digits.
    if (std::strlen(hex) != 2 * b->size) {
        std::fprintf(stderr, "cfgclient: %s takes %zu bytes\n", b->name, b->size);
        return 2;
    }
    std::vector<uint8_t> buf(b->size);
    for (size_t i = 0; i < b->size; ++i) {
        char two[3] = {hex[2 * i], hex[2 * i + 1], 0};
        char* end = nullptr;
        buf[i] = static_cast<uint8_t>(std::strtoul(two, &end, 16));
        // strtoul stops at a character that is no hex digit, and end then points at it.
        if (*end)
            return usage();
    }
    return b->set(buf.data(), index) ? 0 : 1;
}

}  // namespace

// Commands are tried in order. Where the test includes argc, a wrong number of words falls through
// to usage; dump and load count their words themselves.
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
        // The block is read first, so the setter stores its other fields as they were.
        if (!getUSBSettings(&u) || inet_pton(AF_INET, argv[2], &a) != 1)
            return 1;
        u.ipAddr = a.s_addr;
        return setUSBSettings(&u) ? 0 : 1;
    }
    if (!std::strcmp(cmd, "get-trace") && argc == 3) {
        SyslogSettings s;
        int slot = std::atoi(argv[2]);
        // The range is checked before the slot indexes trace_level. Text that is no number reads
        // as slot 0.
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
        // Flags of 0 find a set that exists and do not create one.
        int semid = semget(ftok(kCfgIpcPath, kCfgSemId), kCfgSemCount, 0);
        // -1 takes the semaphore. SEM_UNDO has the kernel give it back when this process ends, by
        // exit or by a kill.
        sembuf b{static_cast<unsigned short>(std::atoi(argv[2])), -1, SEM_UNDO};
        if (semid < 0 || semop(semid, &b, 1) < 0)
            return 1;
        std::printf("holding\n");
        // On a pipe stdout is buffered, so without the flush the reader would get the line after
        // the sleep.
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
        // Sends the 4-byte type of an 8-byte header and leaves the size out, so prefsd holds a
        // partial request while this process sleeps.
        uint32_t type = CFG_REQ_COMMIT;
        if (send(fd, &type, sizeof type, 0) != sizeof type)
            return 1;
        std::printf("stalled\n");
        std::fflush(stdout);
        sleep(static_cast<unsigned>(std::atoi(argv[2])));
        return 0;
    }
    if (!std::strcmp(cmd, "poke-usb") && argc == 3) {
        // Finds the segment without creating it; a segment smaller than this program's PhoneConfig
        // is refused.
        int shmid = shmget(ftok(kCfgIpcPath, kCfgShmId), sizeof(PhoneConfig), 0);
        in_addr a{};
        if (shmid < 0 || inet_pton(AF_INET, argv[2], &a) != 1)
            return 1;
        void* p = shmat(shmid, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1))
            return 1;
        // Written without the semaphores and without a commit, so the shared record changes while
        // the partitions keep the old address.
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
        // Stored in 16 bits, so higher bits of the number are dropped.
        s.trace_level[slot] = static_cast<uint16_t>(std::atoi(argv[3]));
        return setSyslogSettings(&s) ? 0 : 1;
    }
    if ((!std::strcmp(cmd, "get-decrypt") || !std::strcmp(cmd, "get-certgen")) && argc == 2) {
        StatusInfo si{};
        if (!getStatusInfo(&si))
            return 1;
        // Position 4 tells the two commands apart: d in get-decrypt, c in get-certgen.
        std::printf("%u\n", cmd[4] == 'd' ? si.config_decryptionStatus : si.certGenerationStatus);
        return 0;
    }
    if (!std::strcmp(cmd, "set-decrypt") && argc == 3)
        return setCfgDecryptStatus(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0))) ? 0 : 1;
    if (!std::strcmp(cmd, "get") && argc == 3)
        return getSet(argv[2], nullptr);
    if (!std::strcmp(cmd, "set") && argc == 4)
        return getSet(argv[2], argv[3]);
    if (!std::strcmp(cmd, "xml-export") && argc == 3)
        return sendXml(CFG_REQ_XML_EXPORT, argv[2]);
    if (!std::strcmp(cmd, "xml-import") && argc == 3)
        return sendXml(CFG_REQ_XML_IMPORT, argv[2]);
    if (!std::strcmp(cmd, "dump"))
        return dump(argc, argv);
    if (!std::strcmp(cmd, "load"))
        return load(argc, argv);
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
        // Base 0 lets the bit be given in hex, such as 0x10.
        uint32_t bit = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
        uint8_t v[16] = {};
        if (!getMfgInfoElem(bit, v))
            return 1;
        // The bit decides the form of v: six address bytes, a text of at most 15 characters, or a
        // 32-bit number in host order.
        if (bit == MFGVAR_UHADDR) {
            std::printf("%02x:%02x:%02x:%02x:%02x:%02x\n", v[0], v[1], v[2], v[3], v[4], v[5]);
        } else if (bit == MFGVAR_QORSN) {
            std::printf("%.15s\n", reinterpret_cast<char*>(v));
        } else {
            uint32_t x;
            // Copied, because v is a byte array without the alignment of a uint32_t.
            std::memcpy(&x, v, 4);
            std::printf("%u\n", x);
        }
        return 0;
    }
    return usage();
}
