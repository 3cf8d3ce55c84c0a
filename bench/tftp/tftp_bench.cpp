// GetFileUsingTFTP of a 4 KB, a 108,000-byte and a 1 MB file through the TFTP
// daemon (its server and workers in this process, on a socket of their own)
// from Debian's in.tftpd on loopback, beside this program's own bare RFC 1350
// read of the same files into a file of the same folder, in the same run.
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
#include <string>
#include <vector>

#include "mosk_status.h"
#include "sec_req.h"
#include "tftp_client.h"
#include "tftpd_srv.h"

namespace {

const char* const kRoot = "/tmp/bench-root";
const char* const kSock = "/tmp/bench-tftpClientSock";
const char* const kOut = "/tmp/bench-out";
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
        die("bench_tftp: lo");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0)
        die("bench_tftp: lo up");
    close(s);
}

void writeFile(const std::string& path, size_t n) {
    std::vector<char> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<char>(i * 131 + i / 512);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, b.data(), n) != static_cast<ssize_t>(n))
        die("bench_tftp: file");
    close(fd);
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
        die("bench_tftp: private namespaces (run as root)");
    // Each download logs its steps; the figure is not the host log's.
    setlogmask(LOG_UPTO(LOG_CRIT));
    loopbackUp();
    mkdir("/var/tmp", 01777);
    mkdir(kRoot, 0755);
    for (size_t n : {4096ul, 108000ul, 1048576ul})
        writeFile(std::string(kRoot) + "/f" + std::to_string(n), n);
    gServer = fork();
    if (gServer == 0) {
        // Without -a: a fixed address needs a non-loopback one beside it.
        execl("/usr/sbin/in.tftpd", "in.tftpd", "-L", "-s", kRoot,
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (gServer < 0)
        die("bench_tftp: fork");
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
            die("bench_tftp: daemon");
        // in.tftpd started with the program: wait until it serves.
        size_t n = 0;
        for (int i = 0; i < 100 && !bareRead("f4096", kOut, &n); ++i)
            usleep(50000);
        if (n != 4096)
            die("bench_tftp: in.tftpd does not serve");
    }
    ~Daemon() { tftpdSrv_stop(srv); }
};

Daemon& theDaemon() {
    static Daemon d;
    return d;
}

std::string fileName(const benchmark::State& state) { return "f" + std::to_string(state.range(0)); }

void BM_Channel(benchmark::State& state) {
    theDaemon();
    const std::string name = fileName(state);
    for (auto _ : state) {
        int status = -1;
        if (GetFileUsingTFTP(name.c_str(), kOut, 1, 0, 0, &status) != 0 || status != 0) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Channel)->Arg(4096)->Arg(108000)->Arg(1048576)->UseRealTime();

void BM_BareRead(benchmark::State& state) {
    theDaemon();
    const std::string name = fileName(state);
    for (auto _ : state) {
        size_t n = 0;
        if (!bareRead(name.c_str(), kOut, &n) || n != static_cast<size_t>(state.range(0))) {
            state.SkipWithError("bare read failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareRead)->Arg(4096)->Arg(108000)->Arg(1048576)->UseRealTime();

}  // namespace
