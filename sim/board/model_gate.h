// A gate a hardware model's accesses pass through: a test closes it to hold a
// driver inside an access (the driver may hold the interrupt mask there),
// sees the driver arrive, and opens it again. The gate's own lock is never
// held while the mask is taken, so opening it needs nothing the driver holds.
#pragma once

#include <condition_variable>
#include <mutex>

struct ModelGate {
    std::mutex lock;
    std::condition_variable cv;
    bool closed = false;  // guarded by lock
    int waiting = 0;      // guarded by lock

    void pass() {
        std::unique_lock<std::mutex> lk(lock);
        if (!closed)
            return;
        ++waiting;
        cv.notify_all();
        cv.wait(lk, [this] { return !closed; });
        --waiting;
    }
    void set(bool close) {
        std::lock_guard<std::mutex> lk(lock);
        closed = close;
        cv.notify_all();
    }
    int held() {
        std::lock_guard<std::mutex> lk(lock);
        return waiting;
    }
};
