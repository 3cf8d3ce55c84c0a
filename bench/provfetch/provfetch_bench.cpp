// One whole provisioning sequence (no trust list, every file present: the
// WLAN and device files, both ring lists, dictionary, kate, font and tones)
// through the TFTP daemon (in this process, on a socket of its own) from
// Debian's in.tftpd on loopback, beside this program's own bare RFC 1350 read
// of the same eight files, in the same run. The settings, the status record
// and the security service are held in memory here; the WLAN import is not
// timed (it is prefsd's).
// The program runs in mount, IPC and network namespaces of its own (private
// /tmp and /var, a loopback of its own), so it meets no real socket or server.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "mosk_status.h"
#include "sec_req.h"
#include "provfetch.h"
#include "xml_schema.h"
#include "tftp_client.h"
#include "tftpd_srv.h"

namespace {

const char* const kRoot = "/tmp/bench-root";
const char* const kSock = "/tmp/bench-tftpClientSock";
const char* const kOut = "/tmp/bench-out";
const char* const kPfRoot = "/tmp/pf";
pid_t gServer = -1;

void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

void loopbackUp() {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) < 0)
        die("bench_provfetch: lo");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0)
        die("bench_provfetch: lo up");
    close(s);
}

void writeFile(const std::string& path, const std::string& data) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        die("bench_provfetch: file");
    close(fd);
}

// Every file of a plain site, as large as the fixed files allow.
const char* const kNames[] = {
    "WLAN001A2B3C4D5E.xml", "QDN001A2B3C4D5E.cnf.xml", "Ringlist.xml", "DistinctiveRingList.xml",
    "en_US/Mosk-dictionary.xml", "en_US/Mosk-kate.utf-8.xml", "en_US/Mosk-font.dat",
    "US/Tarn-tones.xml"};

void writeSite() {
    mkdir((std::string(kRoot) + "/en_US").c_str(), 0755);
    mkdir((std::string(kRoot) + "/US").c_str(), 0755);
    std::string rings = "<VarloIPPhoneRingList>";
    for (int i = 0; i < 50; ++i)
        rings += "<Ring><DisplayName>Ring number " + std::to_string(i) +
                 "</DisplayName><FileName>ring" + std::to_string(i) + ".raw</FileName></Ring>";
    rings += "</VarloIPPhoneRingList>";
    std::string phrases = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><phrases>";
    for (int i = 0; i < 1500; ++i)
        phrases += "<phrase><i>" + std::to_string(1000 + i) + "</i><t>Phrase " +
                   std::to_string(i) + " with a text of some length for the screen</t><a>1</a>"
                   "<r>2</r></phrase>";
    phrases += "</phrases>";
    std::string kate = "<selectLists>";
    for (int s = 0; s < 5; ++s) {
        kate += "<selectList><t>List " + std::to_string(s) + "</t>";
        for (int k = 0; k < 12; ++k)
            kate += "<list><i>" + std::to_string(k) + "</i><l>Item " + std::to_string(k) +
                    " of the list</l></list>";
        kate += "</selectList>";
    }
    kate += "</selectLists>";
    std::string tones = "<tones>";
    for (const char* t : {"reorder", "busy", "odial", "idial", "ringing"}) {
        tones += std::string("<tone><t>") + t + "</t><d>34</d><i2>3000</i2><c2>480</c2>"
                 "<i1>3000</i1><c1>620</c1>";
        for (int k = 0; k < 8; ++k)
            tones += std::string("<part><m>") + (k % 2 ? "off" : "on") + "</m><t>500</t></part>";
        tones += "<repeat><c>65535</c></repeat></tone>";
    }
    tones += "</tones>";
    const std::string files[] = {
        "<PhoneConfigXml/>",
        "<device><deviceProtocol>SCCP</deviceProtocol><deviceSecurityMode>1"
        "</deviceSecurityMode></device>",
        rings, rings, phrases, kate, std::string(40000, 'F'), tones};
    for (size_t i = 0; i < std::size(kNames); ++i)
        writeFile(std::string(kRoot) + "/" + kNames[i], files[i]);
}

void stopServer() {
    if (gServer > 0) {
        kill(gServer, SIGTERM);
        waitpid(gServer, nullptr, 0);
    }
}

__attribute__((constructor)) void privateNamespaces() {
    if (unshare(CLONE_NEWIPC | CLONE_NEWNS | CLONE_NEWNET) < 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        mount("bench-tmp", "/tmp", "tmpfs", 0, "mode=1777") < 0 ||
        mount("bench-var", "/var", "tmpfs", 0, "mode=0755") < 0)
        die("bench_provfetch: private namespaces (run as root)");
    // Each download logs its steps; the figure is not the host log's.
    setlogmask(LOG_UPTO(LOG_CRIT));
    loopbackUp();
    mkdir("/var/tmp", 01777);
    mkdir(kRoot, 0755);
    writeSite();
    gServer = fork();
    if (gServer == 0) {
        // Without -a: a fixed address needs a non-loopback one beside it.
        execl("/usr/sbin/in.tftpd", "in.tftpd", "-L", "-s", kRoot,
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (gServer < 0)
        die("bench_provfetch: fork");
    std::atexit(stopServer);
}

// ---- the bare read: one socket, lock step, into a file ---------------------

bool bareRead(const char* name, const char* path, size_t* bytes) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in srv{};
    srv.sin_family = AF_INET;
    srv.sin_port = htons(69);
    srv.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned char pkt[600];
    pkt[0] = 0;
    pkt[1] = 1;
    const size_t nl = strlen(name);
    memcpy(pkt + 2, name, nl + 1);
    memcpy(pkt + 3 + nl, "octet", 6);
    sendto(s, pkt, 9 + nl, 0, reinterpret_cast<sockaddr*>(&srv), sizeof srv);
    const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    uint16_t expect = 1;
    *bytes = 0;
    bool ok = false;
    for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = recvfrom(s, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 4 || pkt[1] != 3)
            break;
        const uint16_t block = static_cast<uint16_t>(pkt[2] << 8 | pkt[3]);
        if (block == expect) {
            if (write(out, pkt + 4, static_cast<size_t>(n - 4)) != n - 4)
                break;
            *bytes += static_cast<size_t>(n - 4);
            ++expect;
        }
        unsigned char ack[4] = {0, 4, pkt[2], pkt[3]};
        sendto(s, ack, 4, 0, reinterpret_cast<sockaddr*>(&from), fl);
        if (n < 516 && block == static_cast<uint16_t>(expect - 1)) {
            ok = true;
            break;
        }
    }
    close(out);
    close(s);
    return ok;
}

// ---- the daemon, in this process ---------------------------------------------

int up() { return 1; }

int loopbackServer(NetworkSettings* net, StatusInfo* st) {
    *net = {};
    *st = {};
    st->load_server = htonl(INADDR_LOOPBACK);
    return 0;
}

int none(const char*) { return SEC_RES_NOT_FOUND; }
int noVerify(const char*, const char*, int) { return -1; }

struct Daemon {
    TftpdServer* srv = nullptr;
    Daemon() {
        TftpdConfig cfg;
        cfg.sockPath = kSock;
        cfg.allowed = {"/tmp"};
        cfg.tempDir = "/var/tmp";
        const TftpdEnv env{.networkUp = up,
                           .records = loopbackServer,
                           .resolve = tftpd_resolve,
                           .resolveCtx = nullptr,
                           .lookupServer = none,
                           .verifyFile = noVerify,
                           .fetch = tftpd_udpFetch};
        srv = tftpdSrv_start(cfg, env);
        mkdir("/tmp/bench-client", 0700);
        if (!srv || tftpClient_setPaths("/tmp/bench-client", kSock) != 0)
            die("bench_provfetch: daemon");
        // in.tftpd started with the program: wait until it serves.
        size_t n = 0;
        for (int i = 0; i < 100 && !bareRead("Ringlist.xml", kOut, &n); ++i)
            usleep(50000);
        if (n == 0)
            die("bench_provfetch: in.tftpd does not serve");
    }
    ~Daemon() { tftpdSrv_stop(srv); }
};

Daemon& theDaemon() {
    static Daemon d;
    return d;
}

// ---- the sequence on the daemon, its settings in memory --------------------------

struct Site {
    UISettings ui{};
    StatusInfo status{};
};

Site gSite;

int getFile(void*, const char* remote, const char* local, int kind, int* status) {
    std::string path = std::string(kPfRoot) + local;
    return GetFileUsingTFTP(remote, path.c_str(), 1, kind, 0, status);
}

const PfOps kOps = {
    getFile,
    [](void*, int* st) { *st = 2; return 4; },
    [](void*, int) { return 0; },
    [](void*, const char*) { return 1; },
    [](void*, uint8_t m[6]) {
        const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
        std::memcpy(m, mac, 6);
        return 0;
    },
    [](void*, UISettings* o) { *o = gSite.ui; return 1; },
    [](void*, const UISettings* i) { gSite.ui = *i; return 1; },
    [](void*, SecuritySettings* o) { *o = {}; return 1; },
    [](void*, ServicesSettings* o) { std::memset(o, 0, sizeof *o); return 1; },
    [](void*, StatusInfo* o) { *o = gSite.status; return 1; },
    [](void*, const StatusInfo* i) { gSite.status = *i; return 1; },
    [](void*, uint32_t) { return 1; },
    [](void*, uint32_t) { return 1; },
    [](void*, uint32_t, const char*) { return 1; },
    [](void*, uint32_t) { return 1; },
    [](void*, int, const char*) {},
    nullptr,
};

void BM_Sequence(benchmark::State& state) {
    theDaemon();
    for (const char* d : {"", "/etc", "/var", "/var/tmp", "/var/etc"})
        mkdir((std::string(kPfRoot) + d).c_str(), 0755);
    // The parse driver's messages are not the figure.
    static FILE* quiet = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        gSite = {};
        std::strcpy(gSite.ui.userLocaleName, "en_US");
        std::strcpy(gSite.ui.networkLocaleName, "US");
        PfRun run;
        run.ops = &kOps;
        run.root = kPfRoot;
        run.parse = createXmlParseContext(nullptr, quiet);
        if (pfRunSequence(&run) != 0 || gSite.status.tones_download != PF_DL_DONE ||
            gSite.status.qdnmac_download != PF_DL_DONE) {
            state.SkipWithError("the sequence did not fetch every file");
            break;
        }
    }
}
BENCHMARK(BM_Sequence)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareReads(benchmark::State& state) {
    theDaemon();
    for (auto _ : state) {
        for (const char* name : kNames) {
            size_t n = 0;
            if (!bareRead(name, kOut, &n)) {
                state.SkipWithError("bare read failed");
                return;
            }
        }
    }
}
BENCHMARK(BM_BareReads)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
