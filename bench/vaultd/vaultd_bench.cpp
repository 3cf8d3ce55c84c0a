// A RAND_BYTES request round trip to vaultd's request server, from a client
// process, beside a bare UNIX datagram echo round trip between two processes,
// both measured in the same run. The server runs in a child process of this
// benchmark with its sockets in a fresh temporary folder; nothing of the
// handset's own paths is touched and no signal leaves this process group.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sec_apploop.h"
#include "sec_log.h"
#include "sec_req_handlers.h"
#include "sec_res.h"
#include "sec_srv.h"

namespace {

// Forks a peer process, waits for its socket to appear in the folder named by gDir, then times
// send and receive pairs against it. Both benchmarks take the same path: setUpOnce, removal of the
// old socket, fork, waitForPath, roundTrips, and last the Child destructor, which ends the peer.
// setUpOnce has to run before the fork, so that parent and child build their paths from the same
// gDir.
std::string gDir;

sockaddr_un addrOf(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

void setUpOnce() {
    if (!gDir.empty())
        return;
    char tmpl[] = "/tmp/bench_vaultd.XXXXXX";
    if (!mkdtemp(tmpl))
        std::abort();
    gDir = tmpl;
    // The forked children inherit this handler, but _exit and SIGKILL both skip it; a child that
    // ran it would delete the folder while the benchmark still uses it.
    std::atexit([] {
        std::string cmd = "rm -rf " + gDir;
        if (system(cmd.c_str()) != 0)
            std::fprintf(stderr, "bench_vaultd: could not remove %s\n", gDir.c_str());
    });
}

bool waitForPath(const std::string& path) {
    // 500 tries 10 ms apart give the peer about 5 seconds. A datagram socket takes messages as
    // soon as it is bound, so the path's existence is enough to start sending.
    for (int i = 0; i < 500; ++i) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        usleep(10000);
    }
    return false;
}

// The child: vaultd's loop and request server with the daemon's handlers.
[[noreturn]] void runServer() {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);  // every request and reply is dumped to the log
    secRes_installPool();
    secRes_setRoots((gDir + "/flash0sec").c_str(), (gDir + "/varsec").c_str());
    setEmemSize(1024);
    if (initResources() != 0)
        _exit(2);
    secLoop_setCmdPath((gDir + "/cmd").c_str());
    if (secLoop_init() != 0 || initReqSrvr((gDir + "/srv").c_str(), secReq_defaultHandlers()) != 0)
        _exit(3);
    appLoop();
    _exit(0);
}

[[noreturn]] void runEcho() {
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    const sockaddr_un a = addrOf(gDir + "/echo");
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        _exit(2);
    unsigned char buf[2048];
    for (;;) {
        sockaddr_un from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0)
            sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

struct Child {
    pid_t pid = -1;
    ~Child() {
        // A failed fork leaves -1 here, and kill with -1 would signal every process the caller may
        // signal, so only a positive pid is used. waitpid then reaps the child before the next run
        // starts.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

int clientSocket(const std::string& name) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    const std::string path = gDir + "/" + name;
    // bind fails on an existing path, and roundTrips closes its socket without removing the file.
    // The client needs a bound address of its own, or the peer would have nowhere to send the
    // reply.
    unlink(path.c_str());
    const sockaddr_un a = addrOf(path);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return -1;
    // A peer that dies makes recv fail after 5 seconds, which roundTrips reports as a bad reply
    // instead of hanging.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void roundTrips(benchmark::State& st, const std::string& target, const void* msg, size_t len,
                size_t expect) {
    const int fd = clientSocket("clnt");
    const sockaddr_un to = addrOf(target);
    unsigned char buf[2048];
    for (auto _ : st) {
        if (sendto(fd, msg, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
            static_cast<ssize_t>(len)) {
            st.SkipWithError("sendto failed");
            break;
        }
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n != static_cast<ssize_t>(expect)) {
            st.SkipWithError("bad reply");
            break;
        }
        benchmark::DoNotOptimize(buf[0]);
    }
    close(fd);
}

void BM_randBytesRequestRoundTrip(benchmark::State& st) {
    setUpOnce();
    unlink((gDir + "/srv").c_str());  // a stale socket of an earlier run
    Child server;
    server.pid = fork();
    if (server.pid == 0)
        runServer();
    if (!waitForPath(gDir + "/srv")) {
        st.SkipWithError("server did not start");
        return;
    }
    SecRandReq rq{};
    rq.hdr.type = SEC_REQ_RAND_BYTES;
    // The low 16 bits of the pid sit above a 14-bit field holding 1, so pid 1234 gives 1234 *
    // 16384 + 1 = 20217857.
    rq.hdr.id = (static_cast<uint32_t>(getpid() & 0xFFFF) << 14) | 1;
    rq.hdr.pid = static_cast<uint32_t>(getpid());
    rq.count = static_cast<int32_t>(st.range(0));
    roundTrips(st, gDir + "/srv", &rq, sizeof rq, sizeof(SecRandRep));
}
// Wall-clock time, because the peer's work happens in another process and would not show in this
// one's CPU time.
BENCHMARK(BM_randBytesRequestRoundTrip)->Arg(32)->Arg(256)->UseRealTime();

void BM_bareDatagramEchoRoundTrip(benchmark::State& st) {
    setUpOnce();
    // A socket file left by a killed echo child would satisfy waitForPath at once and make the new
    // child's bind fail.
    unlink((gDir + "/echo").c_str());
    Child echo;
    echo.pid = fork();
    if (echo.pid == 0)
        runEcho();
    if (!waitForPath(gDir + "/echo")) {
        st.SkipWithError("echo did not start");
        return;
    }
    unsigned char msg[sizeof(SecRandReq)] = {};
    roundTrips(st, gDir + "/echo", msg, sizeof msg, sizeof msg);
    unlink((gDir + "/echo").c_str());
}
BENCHMARK(BM_bareDatagramEchoRoundTrip)->UseRealTime();

}  // namespace
