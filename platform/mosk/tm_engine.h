// The timer engine behind TM_*: a table of timers keyed by the caller's
// record, run in order of expiry. The library runs one engine on a thread of
// its own with the monotonic clock; tests run engines on a manual clock.
#pragma once

#include "mosk_timer.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

struct TmEntry {
    TM_Callback callback;
    void* arg;
    uint32_t firstMs;
    uint32_t periodMs;
    bool running;
    uint64_t dueUs;
    uint64_t order;  // creation order breaks ties between equal expiries
};

struct TmEngine {
    std::mutex mutex;
    std::map<const TM_Timer*, TmEntry> timers;
    uint64_t nextOrder = 0;
    std::atomic<uint32_t> removeEpoch{0};  // TM_Remove only bumps this (signal-safe)
    uint32_t seenEpoch = 0;
    uint64_t (*now)(TmEngine*) = nullptr;  // microseconds on a monotonic clock
    void (*wake)(TmEngine*) = nullptr;     // the earliest expiry may have moved
    uint64_t manualNowUs = 0;              // clock of a manual engine
    int wakeFd = -1;
};

// An engine whose clock is manualNowUs, moved by tmEngine_advanceTo.
void tmEngine_initManual(TmEngine& e);

int tmEngine_create(TmEngine& e, TM_Timer* t, const char* name, TM_Callback cb, void* arg,
                    uint32_t firstMs, uint32_t periodMs, int enable);
int tmEngine_reset(TmEngine& e, TM_Timer* t, TM_Callback cb, uint32_t firstMs, uint32_t periodMs,
                   int enable);
int tmEngine_control(TmEngine& e, TM_Timer* t, int enable);
int tmEngine_delete(TmEngine& e, TM_Timer* t);
void tmEngine_removeAll(TmEngine& e);  // async-signal-safe
bool tmEngine_isRunning(TmEngine& e, const TM_Timer* t);

// Runs, on the calling thread, every timer due at the engine's clock,
// earliest first. Returns how many callbacks ran.
int tmEngine_runDue(TmEngine& e);

// Earliest expiry of a running timer, UINT64_MAX when none runs.
uint64_t tmEngine_nextDue(TmEngine& e);

// Manual engines: moves the clock to toUs, running each timer at its own
// expiry time on the way.
int tmEngine_advanceTo(TmEngine& e, uint64_t toUs);

// Tests: the process's TM_* calls go to this engine from now on (a manual one,
// which the test advances); no timer thread runs for it. nullptr goes back to
// the library's own engine (started anew on first use).
void tmEngine_useForProcess(TmEngine* e);
// The engine the process's TM_* calls use now, or nullptr before the first.
TmEngine* tmEngine_current();
