/*
 * Keeps a mark that goes on with user input and off after a quiet time, shared between the threads
 * that report input and one that waits. A report stores its time under the lock and then wakes the
 * waiter, which works out the deadline, sleeps until it and checks again until the stop flag is
 * set.
 */
#include "gui_activity.h"

#include <chrono>

uint64_t guiActivity_nowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The record is written under the lock, so a key and the idle clear land in the order they were decided.
void guiActivity_key(GuiActivity* a, uint64_t nowMs) {
    {
        std::lock_guard<std::mutex> l(a->lock);
        a->active = true;
        a->lastMs = nowMs;
        a->setUi(1);
    }
    a->wake.notify_all();
}

void guiActivity_seen(GuiActivity* a, uint64_t nowMs) {
    {
        std::lock_guard<std::mutex> l(a->lock);
        a->active = true;
        a->lastMs = nowMs;
    }
    a->wake.notify_all();
}

bool guiActivity_idle(GuiActivity* a, uint64_t nowMs, uint64_t* nextMs) {
    std::lock_guard<std::mutex> l(a->lock);
    *nextMs = 0;
    if (!a->active)
        return false;
    // With lastMs 5000 and idleMs 10000, a check at 14999 returns false with 15000 in *nextMs, and
    // one at 15000 clears the mark.
    if (nowMs < a->lastMs + a->idleMs) {
        *nextMs = a->lastMs + a->idleMs;
        return false;
    }
    a->active = false;
    a->setUi(0);
    return true;
}

void guiActivity_run(GuiActivity* a) {
    for (;;) {
        uint64_t next = 0;
        guiActivity_idle(a, guiActivity_nowMs(), &next);
        std::unique_lock<std::mutex> l(a->lock);
        if (a->stop)
            return;
        // Sleep until the deadline; a key moves it, so wake and look again.
        uint64_t last = a->lastMs;
        bool active = a->active;
        // A key can land between the idle check and this lock. Then next is 0 while active is
        // true, neither wait applies, and the loop checks again at once.
        if (next == 0 && !active)
            a->wake.wait(l, [&] { return a->stop || a->active; });
        else if (next)
            a->wake.wait_for(l, std::chrono::milliseconds(next > guiActivity_nowMs() ? next - guiActivity_nowMs() : 0),
                             [&] { return a->stop || a->lastMs != last; });
        if (a->stop)
            return;
    }
}

void guiActivity_stop(GuiActivity* a) {
    {
        std::lock_guard<std::mutex> l(a->lock);
        a->stop = true;
    }
    a->wake.notify_all();
}
