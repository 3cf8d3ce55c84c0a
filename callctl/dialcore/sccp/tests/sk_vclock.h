// A virtual clock for tests of dialcore's threads. Time stands still while any thread that waits
// on it is busy; once every one of them waits (and nothing they wait for is ready), it moves to
// the earliest deadline, running the process's timers on the way. So a test of minutes runs in
// milliseconds and its times do not depend on the machine's speed.
#pragma once

#include <cstdint>
#include <functional>

struct SkVirtualClock {
    // Becomes the time of dialcore's threads (sk_setTimeOps) and the process's timer engine;
    // the calling thread (the test's) takes part. uninstall after the threads were joined.
    static void install();
    static void uninstall();

    static uint64_t nowMs();
    static double seconds();              // nowMs in seconds
    static void sleepMs(uint32_t ms);
    // Waits until `ready` gives true (polled) or ms virtual milliseconds passed; its result.
    static bool waitFor(uint32_t ms, const std::function<bool()>& ready);
    // Waits until the descriptor is readable (or at its end) within ms.
    static bool waitReadable(int fd, uint32_t ms);
    // Counts a thread the test is about to start as taking part (and busy) before it runs, so
    // time cannot move while it is on its way to its first wait. Call it once before starting
    // each thread that takes part on its own (dialcore's threads do).
    static void expectThread();
    // From now on every wait returns at once, so threads come to the place where they look
    // whether they must stop.
    static void release();
};
