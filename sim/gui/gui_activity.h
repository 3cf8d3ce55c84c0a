// The UI's activity mark in the status record: 1 on each key the user
// presses, 0 once no key came for the idle time. Time is passed in, so tests
// run it on a virtual clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

inline constexpr uint64_t kGuiIdleMs = 10000;

struct GuiActivity {
    uint64_t idleMs = kGuiIdleMs;
    int (*setUi)(uint32_t active) = nullptr;  // setUIActiveStatus
    std::mutex lock;
    std::condition_variable wake;  // a new deadline or the stop, for the waiting thread
    // Guarded by lock.
    bool active = false;
    uint64_t lastMs = 0;
    bool stop = false;
};

// A key delivered by the GUI: 1 in the record (on every key), the idle time starts again.
void guiActivity_key(GuiActivity* a, uint64_t nowMs);
// A key another program marked (sub-id 22 with 1): the idle time starts again.
void guiActivity_seen(GuiActivity* a, uint64_t nowMs);
// Clears the mark when the idle time has passed: true when it did. *nextMs is
// the time of the next check (0 while nothing is marked).
bool guiActivity_idle(GuiActivity* a, uint64_t nowMs, uint64_t* nextMs);
// Runs the idle checks on the steady clock until guiActivity_stop.
void guiActivity_run(GuiActivity* a);
void guiActivity_stop(GuiActivity* a);
// The steady clock the daemon's marks use, in ms.
uint64_t guiActivity_nowMs();
