// A WLAN library call is one round trip to the radio model. Reference: a bare
// SOCK_SEQPACKET round trip between two threads of the same size.
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "airlink.h"
#include "airlinkd_core.h"

namespace {

// Times a wlanAPI call that a radio model answers from another thread of this process, then a
// plain socket echo as the yardstick. Model gives the server a temporary directory, named in
// AIRLINK_DIR before the thread starts, and stops it through a pipe. The client is initialised
// only once Model exists, and closed before it is destroyed.
struct Model {
    int stop[2] = {-1, -1};
    std::thread server;
    std::string dir;

    Model() {
        char tmpl[] = "/tmp/airlinkbenchXXXXXX";
        if (!mkdtemp(tmpl))
            std::abort();
        dir = tmpl;
        setenv("AIRLINK_DIR", dir.c_str(), 1);
        if (pipe(stop) != 0)
            std::abort();
        server = std::thread([this] { alSrv_run(stop[0]); });
        std::string reply;
        // The server thread comes up in its own time, so the status command is retried every
        // millisecond until one is answered.
        while (alCtl_command("status", reply) != 0)
            usleep(1000);
    }
    ~Model() {
        char c = 1;
        if (write(stop[1], &c, 1) != 1)
            std::abort();
        server.join();
        close(stop[0]);
        close(stop[1]);
        rmdir(dir.c_str());
    }
};

void BM_CallStatusRoundTrip(benchmark::State& state) {
    setlogmask(LOG_UPTO(LOG_WARNING));
    Model m;
    if (wlanAPI_init("bench") != 0) {
        state.SkipWithError("no model");
        return;
    }
    int open = 0;
    // The argument runs 1, 0, 1, 0, so each call reports a state different from the one before.
    for (auto _ : state)
        benchmark::DoNotOptimize(wlanAPI_update_call_status_rtpIn(open ^= 1));
    wlanAPI_deinit();
}
BENCHMARK(BM_CallStatusRoundTrip)->UseRealTime();

void BM_BareSeqpacketRoundTrip(benchmark::State& state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread echo([fd = sv[1]] {
        char buf[64];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            if (send(fd, buf, 12, 0) < 0)
                break;
    });
    char req[16] = {}, rep[64];
    for (auto _ : state) {
        if (send(sv[0], req, sizeof req, 0) < 0 || recv(sv[0], rep, sizeof rep, 0) < 0)
            state.SkipWithError("io");
    }
    // The shutdown makes the echo thread's recv return 0 and leave its loop; without it the join
    // would wait forever.
    shutdown(sv[0], SHUT_RDWR);
    echo.join();
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_BareSeqpacketRoundTrip)->UseRealTime();

}  // namespace
