// Timers: one engine per process, run by the library's timer thread on the
// monotonic clock.
#include "tm_engine.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

uint64_t manualClock(TmEngine* e) { return e->manualNowUs; }

uint64_t monotonicClock(TmEngine*) {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void wakeThread(TmEngine* e) {
    const uint64_t one = 1;
    // Only fails when the counter is saturated, and then the thread is awake anyway.
    [[maybe_unused]] const ssize_t n = write(e->wakeFd, &one, sizeof one);
}

// Called with the mutex held: a TM_Remove since the last look clears the table.
void applyRemove(TmEngine& e) {
    const uint32_t epoch = e.removeEpoch.load();
    if (epoch != e.seenEpoch) {
        e.timers.clear();
        e.seenEpoch = epoch;
    }
}

void arm(TmEngine& e, TmEntry& t) {
    t.running = true;
    t.dueUs = e.now(&e) + static_cast<uint64_t>(t.firstMs) * 1000u;
}

void poke(TmEngine& e) {
    if (e.wake)
        e.wake(&e);
}

}  // namespace

void tmEngine_initManual(TmEngine& e) {
    e.now = manualClock;
    e.wake = nullptr;
}

int tmEngine_create(TmEngine& e, TM_Timer* t, const char* name, TM_Callback cb, void* arg,
                    uint32_t firstMs, uint32_t periodMs, int enable) {
    if (!t || !cb)
        return TM_ERR_INVALID;
    std::memset(t->name, 0, sizeof t->name);
    if (name)
        std::strncpy(t->name, name, sizeof t->name - 1);
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        applyRemove(e);
        auto [it, fresh] = e.timers.try_emplace(t);
        TmEntry& x = it->second;
        const uint64_t order = fresh ? e.nextOrder++ : x.order;
        x = TmEntry{cb, arg, firstMs, periodMs, false, 0, order};
        if (enable)
            arm(e, x);
    }
    poke(e);
    return TM_OK;
}

namespace {

// Changes one created timer under the lock, then lets the thread see it.
template <typename Change>
int changeTimer(TmEngine& e, const TM_Timer* t, Change change) {
    if (!t)
        return TM_ERR_INVALID;
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        applyRemove(e);
        auto it = e.timers.find(t);
        if (it == e.timers.end())
            return TM_ERR_NOT_CREATED;
        change(it->second);
    }
    poke(e);
    return TM_OK;
}

}  // namespace

int tmEngine_reset(TmEngine& e, TM_Timer* t, TM_Callback cb, uint32_t firstMs, uint32_t periodMs,
                   int enable) {
    return changeTimer(e, t, [&](TmEntry& x) {
        if (cb)
            x.callback = cb;
        x.firstMs = firstMs;
        x.periodMs = periodMs;
        x.running = false;
        if (enable)
            arm(e, x);
    });
}

int tmEngine_control(TmEngine& e, TM_Timer* t, int enable) {
    return changeTimer(e, t, [&](TmEntry& x) {
        if (enable)
            arm(e, x);
        else
            x.running = false;
    });
}

int tmEngine_delete(TmEngine& e, TM_Timer* t) {
    if (!t)
        return TM_ERR_INVALID;
    std::lock_guard<std::mutex> lock(e.mutex);
    applyRemove(e);
    return e.timers.erase(t) ? TM_OK : TM_ERR_NOT_CREATED;
}

void tmEngine_removeAll(TmEngine& e) {
    e.removeEpoch.fetch_add(1);
    poke(e);
}

bool tmEngine_isRunning(TmEngine& e, const TM_Timer* t) {
    std::lock_guard<std::mutex> lock(e.mutex);
    applyRemove(e);
    auto it = e.timers.find(t);
    return it != e.timers.end() && it->second.running;
}

int tmEngine_runDue(TmEngine& e) {
    int ran = 0;
    for (;;) {
        TM_Callback cb = nullptr;
        void* arg = nullptr;
        {
            std::lock_guard<std::mutex> lock(e.mutex);
            applyRemove(e);
            const uint64_t now = e.now(&e);
            TmEntry* next = nullptr;
            for (auto& [rec, x] : e.timers) {
                if (!x.running || x.dueUs > now)
                    continue;
                if (!next || x.dueUs < next->dueUs ||
                    (x.dueUs == next->dueUs && x.order < next->order))
                    next = &x;
            }
            if (!next)
                return ran;
            // Settle the next expiry before the callback runs, so that a stop
            // or reset from inside the callback has the last word.
            if (next->periodMs == 0) {
                next->running = false;
            } else {
                const uint64_t period = static_cast<uint64_t>(next->periodMs) * 1000u;
                next->dueUs += period;
                if (next->dueUs <= now)
                    next->dueUs = now + period;  // fell behind: no burst of late expiries
            }
            cb = next->callback;
            arg = next->arg;
        }
        cb(arg);
        ++ran;
    }
}

uint64_t tmEngine_nextDue(TmEngine& e) {
    std::lock_guard<std::mutex> lock(e.mutex);
    applyRemove(e);
    uint64_t due = UINT64_MAX;
    for (const auto& [rec, x] : e.timers)
        if (x.running && x.dueUs < due)
            due = x.dueUs;
    return due;
}

namespace {
// The manual clock is read under the mutex (arming a timer from any thread).
void moveManualClock(TmEngine& e, uint64_t toUs) {
    std::lock_guard<std::mutex> lock(e.mutex);
    if (toUs > e.manualNowUs)
        e.manualNowUs = toUs;
}
}  // namespace

int tmEngine_advanceTo(TmEngine& e, uint64_t toUs) {
    int ran = 0;
    for (;;) {
        const uint64_t due = tmEngine_nextDue(e);
        if (due > toUs)
            break;
        moveManualClock(e, due);
        ran += tmEngine_runDue(e);
    }
    moveManualClock(e, toUs);
    return ran;
}

namespace {

std::atomic<TmEngine*> gEngine{nullptr};
std::atomic<int> gStarting{0};  // 0 not started, 1 starting, 2 running

void* timerThread(void* p) {
    auto& e = *static_cast<TmEngine*>(p);
    // The default 50 us slack of a timed wait would make every expiry late by it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    for (;;) {
        const uint64_t due = tmEngine_nextDue(e);
        struct timespec wait {};
        struct timespec* waitp = nullptr;
        if (due != UINT64_MAX) {
            const uint64_t now = e.now(&e);
            const uint64_t left = due > now ? due - now : 0;
            wait.tv_sec = static_cast<time_t>(left / 1000000u);
            wait.tv_nsec = static_cast<long>((left % 1000000u) * 1000u);
            waitp = &wait;
        }
        struct pollfd pfd {e.wakeFd, POLLIN, 0};
        if (ppoll(&pfd, 1, waitp, nullptr) > 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = read(e.wakeFd, &count, sizeof count);
        }
        tmEngine_runDue(e);
    }
    return nullptr;
}

// A forked child has no timer thread: it starts one of its own on first use
// and never touches the parent's engine, whose mutex may have been held.
void afterFork() {
    gEngine.store(nullptr);
    gStarting.store(0);
}

TmEngine* startEngine() {
    static std::once_flag atforkOnce;
    std::call_once(atforkOnce, [] { pthread_atfork(nullptr, nullptr, afterFork); });
    // Never freed: the thread serves the process until it ends.
    auto* e = new TmEngine;
    e->now = monotonicClock;
    e->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (e->wakeFd < 0) {
        syslog(LOG_ERR, "timer: eventfd: %m");
        delete e;
        return nullptr;
    }
    e->wake = wakeThread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t{};
    const int rc = pthread_create(&t, &attr, timerThread, e);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        syslog(LOG_ERR, "timer: cannot start the timer thread: %s", std::strerror(rc));
        close(e->wakeFd);
        delete e;
        return nullptr;
    }
    pthread_setname_np(t, "TimerTask");
    return e;
}

TmEngine* engine() {
    if (TmEngine* e = gEngine.load())
        return e;
    int expected = 0;
    if (gStarting.compare_exchange_strong(expected, 1)) {
        TmEngine* e = startEngine();
        gEngine.store(e);
        gStarting.store(e ? 2 : 0);  // a failed start may be tried again
        return e;
    }
    while (gStarting.load() == 1)
        sched_yield();
    return gEngine.load();
}

}  // namespace

void tmEngine_useForProcess(TmEngine* e) {
    gEngine.store(e);
    gStarting.store(e ? 2 : 0);
}

TmEngine* tmEngine_current() { return gEngine.load(); }

extern "C" {

int TM_Initialize(void) { return engine() ? TM_OK : TM_ERR_SYSTEM; }

int TM_Create_Timer(TM_Timer* timer, const char* name, TM_Callback callback, void* arg,
                    uint32_t firstMs, uint32_t periodMs, int enable) {
    TmEngine* e = engine();
    return e ? tmEngine_create(*e, timer, name, callback, arg, firstMs, periodMs, enable)
             : TM_ERR_SYSTEM;
}

int TM_Reset_Timer(TM_Timer* timer, TM_Callback callback, uint32_t firstMs, uint32_t periodMs,
                   int enable) {
    TmEngine* e = gEngine.load();
    return e ? tmEngine_reset(*e, timer, callback, firstMs, periodMs, enable) : TM_ERR_NOT_CREATED;
}

int TM_Control_Timer(TM_Timer* timer, int enable) {
    TmEngine* e = gEngine.load();
    return e ? tmEngine_control(*e, timer, enable) : TM_ERR_NOT_CREATED;
}

int TM_Delete_Timer(TM_Timer* timer) {
    TmEngine* e = gEngine.load();
    return e ? tmEngine_delete(*e, timer) : TM_ERR_NOT_CREATED;
}

void TM_Remove(void) {
    // Signal-safe: an atomic bump and a write to the wake counter.
    TmEngine* e = gEngine.load();
    if (e)
        tmEngine_removeAll(*e);
}

}  // extern "C"
