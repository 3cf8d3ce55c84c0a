// Named queues and timers of the platform library, each beside a bare UNIX
// socket round trip measured in the same run:
// - a fifoSend/fifoRead round trip between two processes (a request queue and
//   an answer queue, the child echoes) beside a datagram socketpair ping-pong
//   between two processes;
// - a timer's firing latency (from the expiry time to the callback, on the
//   library's timer thread) beside a datagram socketpair ping-pong between
//   two threads.
// This runs outside the namespace wrapper: it moves into an IPC namespace of
// its own when it may, and keeps the queues' names in a fresh temporary
// folder and removes them either way.
#include "mosk_fifo.h"
#include "mosk_timer.h"

#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr uint32_t kStop = 0xffffffffu;

std::string gDir;

void setUpOnce() {
    static bool done = false;
    if (done)
        return;
    done = true;
    if (unshare(CLONE_NEWIPC) != 0)
        std::fprintf(stderr, "bench_platform: no private IPC namespace, using the host's\n");
    char tmpl[] = "/tmp/bench_platform.XXXXXX";
    if (mkdtemp(tmpl))
        gDir = tmpl;
    std::atexit([] {
        if (!gDir.empty())
            rmdir(gDir.c_str());
    });
}

uint64_t nowNs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void BM_fifoRoundTripTwoProcesses(benchmark::State& st) {
    setUpOnce();
    const auto words = static_cast<uint32_t>(st.range(0));
    const std::string req = gDir + "/req", ans = gDir + "/ans";
    FifoHandle qReq = fifoCreate(req.c_str(), 0);
    FifoHandle qAns = fifoCreate(ans.c_str(), 0);
    if (!qReq || !qAns) {
        st.SkipWithError("cannot create the queues");
        return;
    }
    const pid_t echo = fork();
    if (echo == 0) {
        for (;;) {
            FifoRecord* r = nullptr;
            if (fifoRead(qReq, &r, 1) != FIFO_OK)
                _exit(1);
            const bool stop = r->kind == kStop;
            fifoSend(qAns, r->kind, r->count, r->data, 1);
            evqMsgFree(r);
            if (stop)
                _exit(0);
        }
    }
    uint32_t data[FIFO_MAX_WORDS] = {};
    for (uint32_t i = 0; i < words; ++i)
        data[i] = i;
    for (auto _ : st) {
        fifoSend(qReq, 1, words, data, 1);
        FifoRecord* r = nullptr;
        fifoRead(qAns, &r, 1);
        benchmark::DoNotOptimize(r->data[0]);
        evqMsgFree(r);
    }
    fifoSend(qReq, kStop, 0, nullptr, 1);
    FifoRecord* r = nullptr;
    fifoRead(qAns, &r, 1);
    evqMsgFree(r);
    waitpid(echo, nullptr, 0);
    fifoDestroy(qReq);
    fifoDestroy(qAns);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * (8 + 4 * words) * 2);
}

void BM_unixSocketRoundTripTwoProcesses(benchmark::State& st) {
    const auto bytes = static_cast<size_t>(8 + 4 * st.range(0));
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) {
        st.SkipWithError("socketpair");
        return;
    }
    const pid_t echo = fork();
    if (echo == 0) {
        close(sv[0]);
        char buf[512];
        for (;;) {
            const ssize_t n = recv(sv[1], buf, sizeof buf, 0);
            if (n <= 0)
                _exit(0);
            send(sv[1], buf, static_cast<size_t>(n), 0);
        }
    }
    close(sv[1]);
    char buf[512] = {};
    for (auto _ : st) {
        send(sv[0], buf, bytes, 0);
        benchmark::DoNotOptimize(recv(sv[0], buf, sizeof buf, 0));
    }
    close(sv[0]);  // the echo sees end of stream... or is killed below
    kill(echo, SIGTERM);
    waitpid(echo, nullptr, 0);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(bytes) * 2);
}

struct Firing {
    std::atomic<uint64_t> firedNs{0};
};

void onFire(void* p) {
    auto* f = static_cast<Firing*>(p);
    f->firedNs.store(nowNs());
    f->firedNs.notify_one();
}

// Time from the timer's due moment (armed + first) to its callback.
void BM_timerFiringLatency(benchmark::State& st) {
    const auto firstMs = static_cast<uint32_t>(st.range(0));
    TM_Initialize();
    TM_Timer t;
    Firing f;
    TM_Create_Timer(&t, "bench", onFire, &f, firstMs, 0, 0);
    for (auto _ : st) {
        f.firedNs.store(0);
        const uint64_t armed = nowNs();
        TM_Reset_Timer(&t, nullptr, firstMs, 0, 1);
        f.firedNs.wait(0);
        const uint64_t due = armed + uint64_t{firstMs} * 1000000u;
        const uint64_t fired = f.firedNs.load();
        st.SetIterationTime(static_cast<double>(fired > due ? fired - due : 0) / 1e9);
    }
    TM_Delete_Timer(&t);
}

void BM_unixSocketRoundTripTwoThreads(benchmark::State& st) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) {
        st.SkipWithError("socketpair");
        return;
    }
    std::thread echo([&] {
        char b[16];
        for (;;) {
            const ssize_t n = recv(sv[1], b, sizeof b, 0);
            if (n <= 0 || b[0] == 'q')
                return;
            send(sv[1], b, static_cast<size_t>(n), 0);
        }
    });
    char b[8] = {'p'};
    for (auto _ : st) {
        const uint64_t t0 = nowNs();
        send(sv[0], b, sizeof b, 0);
        recv(sv[0], b, sizeof b, 0);
        st.SetIterationTime(static_cast<double>(nowNs() - t0) / 1e9);
    }
    b[0] = 'q';
    send(sv[0], b, sizeof b, 0);
    echo.join();
    close(sv[0]);
    close(sv[1]);
}

}  // namespace

BENCHMARK(BM_fifoRoundTripTwoProcesses)->Arg(2)->Arg(21)->Arg(64);
BENCHMARK(BM_unixSocketRoundTripTwoProcesses)->Arg(2)->Arg(21)->Arg(64);
BENCHMARK(BM_timerFiringLatency)->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(BM_unixSocketRoundTripTwoThreads)->UseManualTime();
