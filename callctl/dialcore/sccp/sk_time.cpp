// The host's time for dialcore's threads, and the switch to a test's.
#include "sk_time.h"

#include "mosk_socket.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>

namespace {

uint64_t hostNow() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// NU_Sleep and NU_Select count 10 ms ticks: a wait is never cut short by the rounding.
uint32_t ticksOf(uint32_t ms) { return (ms + NU_TICK_MS - 1) / NU_TICK_MS; }

void hostSleep(uint32_t ms) { NU_Sleep(ticksOf(ms)); }

int hostSelect(int nfds, fd_set* r, fd_set* w, fd_set* e, uint32_t ms) {
    return NU_Select(nfds, r, w, e, ticksOf(ms));
}

int hostReadQueue(FifoHandle q, FifoRecord** record) { return fifoRead(q, record, 1); }

// rand() is not safe between threads; each thread draws from its own generator.
int hostRandom() {
    thread_local std::minstd_rand gen(static_cast<unsigned>(hostNow()) ^
                                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(&gen)));
    return static_cast<int>(gen() % (static_cast<unsigned>(RAND_MAX) + 1u));
}

const SkTimeOps kHost = {hostNow, hostSleep, hostSelect, hostReadQueue, hostRandom, nullptr,
                         nullptr};
std::atomic<const SkTimeOps*> gOps{&kHost};

}  // namespace

void sk_setTimeOps(const SkTimeOps* ops) { gOps.store(ops ? ops : &kHost); }

uint64_t sk_nowMs() { return gOps.load()->nowMs(); }
uint32_t sk_nowSec() { return static_cast<uint32_t>(sk_nowMs() / 1000u); }
void sk_sleepMs(uint32_t ms) { gOps.load()->sleepMs(ms); }
int sk_select(int nfds, fd_set* r, fd_set* w, fd_set* e, uint32_t ms) {
    return gOps.load()->select(nfds, r, w, e, ms);
}
int sk_readQueue(FifoHandle q, FifoRecord** record) { return gOps.load()->readQueue(q, record); }
int sk_random() { return gOps.load()->random(); }

SkTimeThread::SkTimeThread() {
    if (auto f = gOps.load()->threadEnter)
        f();
}
SkTimeThread::~SkTimeThread() {
    if (auto f = gOps.load()->threadLeave)
        f();
}
