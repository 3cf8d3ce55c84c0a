// The virtual clock of dialcore's thread tests.
#include "sk_vclock.h"

#include "sk_time.h"
#include "tm_engine.h"

#include "mosk_socket.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kStartMs = 1000000;   // far from 0, as a clock that ran a while
constexpr uint64_t kForever = UINT64_MAX;
// Every waiter must have found nothing ready for this long before time moves: the kernel has
// that long to deliver what a thread wrote on loopback just before it waited.
constexpr auto kSettle = 4ms;

struct Waiter {
    uint64_t deadline;
    uint64_t polledAt;   // the sequence number its last fruitless look started at
};

struct Clock {
    std::mutex lock;                        // everything below
    std::condition_variable moved;
    uint64_t now = kStartMs;
    int threads = 0;                        // taking part
    int expected = 0;                       // of those, started but not yet entered
    std::list<Waiter*> waiting;
    // Counts each thread starting to wait and each move of time: a look that started before
    // the last of these may have missed what it waits for.
    uint64_t seq = 0;
    bool released = false;
    bool stop = false;
    TmEngine timers;
    std::thread mover;
    std::mt19937 random{12345};
};

Clock* gClock = nullptr;

bool settledLocked(Clock& c) {
    if (c.threads <= 0 || static_cast<int>(c.waiting.size()) != c.threads)
        return false;
    for (const Waiter* w : c.waiting)
        if (w->polledAt != c.seq)
            return false;
    return true;
}

void moverLoop(Clock& c) {
    std::unique_lock<std::mutex> g(c.lock);
    while (!c.stop) {
        if (!settledLocked(c)) {
            c.moved.wait_for(g, 1ms);
            continue;
        }
        const uint64_t seq = c.seq;
        c.moved.wait_for(g, kSettle);
        if (c.stop || c.seq != seq || !settledLocked(c))
            continue;
        uint64_t to = kForever;
        for (const Waiter* w : c.waiting)
            to = std::min(to, w->deadline);
        g.unlock();
        const uint64_t due = tmEngine_nextDue(c.timers);
        g.lock();
        if (due != UINT64_MAX)
            to = std::min(to, (due + 999) / 1000);
        if (to == kForever || to <= c.now) {
            // Nothing to move to: every thread waits without a deadline.
            c.moved.wait_for(g, 1ms);
            continue;
        }
        g.unlock();
        // The timers due on the way post their events before the waiters see the time.
        tmEngine_advanceTo(c.timers, to * 1000);
        g.lock();
        c.now = to;
        ++c.seq;
        c.moved.notify_all();
    }
}

// Waits until `ready` or the deadline; true when ready.
bool waitUntil(uint64_t deadline, const std::function<bool()>& ready) {
    Clock& c = *gClock;
    Waiter w{deadline, ~0ull};
    std::unique_lock<std::mutex> g(c.lock);
    c.waiting.push_back(&w);
    ++c.seq;
    bool result = false;
    for (;;) {
        const uint64_t seq = c.seq;
        const uint64_t now = c.now;
        const bool released = c.released;
        g.unlock();
        const bool got = ready && ready();
        g.lock();
        if (got) {
            result = true;
            break;
        }
        if (released || now >= deadline)
            break;
        w.polledAt = seq;
        c.moved.wait_for(g, 1ms);
    }
    c.waiting.remove(&w);
    return result;
}

uint64_t deadlineIn(uint32_t ms) { return SkVirtualClock::nowMs() + ms; }

// The test's ops for dialcore's threads.
uint64_t vNow() { return SkVirtualClock::nowMs(); }
void vSleep(uint32_t ms) { waitUntil(deadlineIn(ms), nullptr); }

int vSelect(int nfds, fd_set* r, fd_set* w, fd_set* e, uint32_t ms) {
    fd_set r0, w0, e0;
    if (r) r0 = *r;
    if (w) w0 = *w;
    if (e) e0 = *e;
    int rc = NU_SELECT_TIMEOUT;
    const bool ready = waitUntil(deadlineIn(ms), [&] {
        if (r) *r = r0;
        if (w) *w = w0;
        if (e) *e = e0;
        // A short real wait: the kernel may still be delivering what a peer just wrote.
        rc = NU_Select(nfds, r, w, e, 0);
        if (rc == NU_SELECT_TIMEOUT) {
            struct timespec t {0, 200000};
            nanosleep(&t, nullptr);
        }
        return rc != NU_SELECT_TIMEOUT;
    });
    if (ready)
        return rc;
    if (r) FD_ZERO(r);
    if (w) FD_ZERO(w);
    if (e) FD_ZERO(e);
    return NU_SELECT_TIMEOUT;
}

int vReadQueue(FifoHandle q, FifoRecord** record) {
    int rc = FIFO_ERR_EMPTY;
    waitUntil(kForever, [&] {
        rc = fifoRead(q, record, 0);
        return rc != FIFO_ERR_EMPTY;
    });
    return rc;
}

int vRandom() {
    std::lock_guard<std::mutex> g(gClock->lock);
    return static_cast<int>(gClock->random() % (static_cast<unsigned>(RAND_MAX) + 1u));
}

void vEnter() {
    std::lock_guard<std::mutex> g(gClock->lock);
    if (gClock->expected > 0)
        --gClock->expected;   // counted when the test started it
    else
        ++gClock->threads;
}
void vLeave() {
    std::lock_guard<std::mutex> g(gClock->lock);
    --gClock->threads;
    ++gClock->seq;
}

const SkTimeOps kVirtual = {vNow, vSleep, vSelect, vReadQueue, vRandom, vEnter, vLeave};

}  // namespace

void SkVirtualClock::install() {
    gClock = new Clock;
    tmEngine_initManual(gClock->timers);
    gClock->timers.manualNowUs = kStartMs * 1000;
    tmEngine_useForProcess(&gClock->timers);
    gClock->threads = 1;   // the test's
    sk_setTimeOps(&kVirtual);
    gClock->mover = std::thread(moverLoop, std::ref(*gClock));
}

void SkVirtualClock::uninstall() {
    if (!gClock)
        return;
    {
        std::lock_guard<std::mutex> g(gClock->lock);
        gClock->stop = true;
    }
    gClock->mover.join();
    sk_setTimeOps(nullptr);
    tmEngine_useForProcess(nullptr);
    delete gClock;
    gClock = nullptr;
}

uint64_t SkVirtualClock::nowMs() {
    std::lock_guard<std::mutex> g(gClock->lock);
    return gClock->now;
}

double SkVirtualClock::seconds() { return static_cast<double>(nowMs()) / 1000.0; }

void SkVirtualClock::sleepMs(uint32_t ms) { vSleep(ms); }

bool SkVirtualClock::waitFor(uint32_t ms, const std::function<bool()>& ready) {
    return waitUntil(deadlineIn(ms), ready);
}

bool SkVirtualClock::waitReadable(int fd, uint32_t ms) {
    return waitFor(ms, [fd] {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    });
}

void SkVirtualClock::expectThread() {
    std::lock_guard<std::mutex> g(gClock->lock);
    ++gClock->threads;
    ++gClock->expected;
}

void SkVirtualClock::release() {
    std::lock_guard<std::mutex> g(gClock->lock);
    gClock->released = true;
    ++gClock->seq;
    gClock->moved.notify_all();
}
