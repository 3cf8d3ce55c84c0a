/*
 * Builds an isolated place in which TFTP transfers can be timed and supplies the bare read they
 * are measured against. enterSite has to come first: it gives the process its own mounts and
 * network, fills the served folder and forks in.tftpd, which inherits all of that. startDaemon
 * then brings up the TFTP daemon inside this process and repeats bareRead until the forked server
 * answers. Set-up failures end the process through die, while bareRead only returns false.
 */
#include "tftp_bench_site.h"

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

#include "mosk_status.h"
#include "sec_req.h"
#include "tftp_client.h"
#include "tftpd_srv.h"

namespace tftpbench {

namespace {

const char* const kSock = "/tmp/bench-tftpClientSock";
const char* gProgram = "bench";
pid_t gServer = -1;

void loopbackUp() {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) < 0)
        die("lo");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0)
        die("lo up");
    close(s);
}

void stopServer() {
    // The guard matters: kill with pid -1, the initial value, would signal every process this one
    // may reach.
    if (gServer > 0) {
        kill(gServer, SIGTERM);
        waitpid(gServer, nullptr, 0);
    }
}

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
    explicit Daemon(const char* probeName) {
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
            die("daemon");
        // in.tftpd started with the program: wait until it serves.
        size_t n = 0;
        // A try without an answer costs the 2-second receive timeout plus 50 ms. The probe file
        // must not be empty, since n == 0 below counts as no service.
        for (int i = 0; i < 100 && !bareRead(probeName, kOut, &n); ++i)
            usleep(50000);
        if (n == 0)
            die("in.tftpd does not serve");
    }
    ~Daemon() { tftpdSrv_stop(srv); }
};

}  // namespace

void die(const char* what) {
    std::fprintf(stderr, "%s: ", gProgram);
    std::perror(what);
    std::exit(1);
}

void writeFile(const std::string& path, const std::string& data) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        die("file");
    close(fd);
}

void enterSite(const char* program, void (*writeFiles)()) {
    gProgram = program;
    // The recursive MS_PRIVATE has to precede the two tmpfs mounts, else they could propagate to
    // the host's /tmp and /var.
    if (unshare(CLONE_NEWIPC | CLONE_NEWNS | CLONE_NEWNET) < 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        mount("bench-tmp", "/tmp", "tmpfs", 0, "mode=1777") < 0 ||
        mount("bench-var", "/var", "tmpfs", 0, "mode=0755") < 0)
        die("private namespaces (run as root)");
    // Each download logs its steps; the figure is not the host log's.
    setlogmask(LOG_UPTO(LOG_CRIT));
    loopbackUp();
    mkdir("/var/tmp", 01777);
    mkdir(kRoot, 0755);
    writeFiles();
    gServer = fork();
    if (gServer == 0) {
        // Without -a: a fixed address needs a non-loopback one beside it.
        execl("/usr/sbin/in.tftpd", "in.tftpd", "-L", "-s", kRoot,
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (gServer < 0)
        die("fork");
    std::atexit(stopServer);
}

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
    // The length is 2 opcode bytes, the name with its NUL and "octet" with its NUL: for f4096 that
    // is 2 + 6 + 6 = 14, or 9 + nl.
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
        // A repeated block is acknowledged again below but not written twice.
        if (block == expect) {
            if (write(out, pkt + 4, static_cast<size_t>(n - 4)) != n - 4)
                break;
            *bytes += static_cast<size_t>(n - 4);
            ++expect;
        }
        unsigned char ack[4] = {0, 4, pkt[2], pkt[3]};
        // The reply goes to the sender's address, since a TFTP server answers from a new port, not
        // 69.
        sendto(s, ack, 4, 0, reinterpret_cast<sockaddr*>(&from), fl);
        // A packet under 4 + 512 bytes ends the file. 4096 bytes are eight full blocks and an
        // empty ninth (n = 4); 108,000 bytes are 210 full blocks and one of 480.
        if (n < 516 && block == static_cast<uint16_t>(expect - 1)) {
            ok = true;
            break;
        }
    }
    close(out);
    close(s);
    return ok;
}

void startDaemon(const char* probeName) {
    // Built on the first call only. Its destructor runs before stopServer, which enterSite
    // registered earlier, as exit handlers run in reverse order.
    static Daemon d(probeName);
}

}  // namespace tftpbench
