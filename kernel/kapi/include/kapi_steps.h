// Stepping the virtual clock in driver tests, for drivers with kernel
// threads: a step goes to the next tick's boundary (a driver's busy waits
// move the clock inside a tick; the tick itself comes at its boundary, as
// the timer interrupt does) and returns once every thread is asleep again.
#pragma once

#include <chrono>
#include <ostream>
#include <thread>
#include <vector>

#include "input_event.h"
#include "kapi.h"

// Waits (at most 10 s of real time) until `threads` tasks are asleep with
// no reason to wake (kapi_idle_tasks). False on time-out.
inline bool kapiSettle(size_t threads) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (kapi_idle_tasks() != threads || kapi_sleeping_tasks() != threads) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// One tick, with its timers; then every thread at rest again.
inline bool kapiTick(size_t threads) {
    udelay(static_cast<unsigned long>(10000 - kapi_clock_us() % 10000));
    return kapiSettle(threads);
}

// An input event with the tick it was posted at, counted from `t0`.
struct KapiEv {
    long tick;
    int type, code, value;
    bool operator==(const KapiEv&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const KapiEv& e) {
    return o << "(" << e.type << ", " << e.code << ", " << e.value << ") at " << e.tick;
}

// Every event queued for a reader opened non-blocking.
inline std::vector<KapiEv> kapiEvents(kapi_open_file* reader, long t0) {
    std::vector<KapiEv> out;
    InputEventRecord e;
    while (kapi_read(reader, reinterpret_cast<char*>(&e), sizeof e) == sizeof e)
        out.push_back({static_cast<long>((static_cast<unsigned long long>(e.sec) * 1000000 + e.usec) / 10000) - t0,
                       e.type, e.code, e.value});
    return out;
}
