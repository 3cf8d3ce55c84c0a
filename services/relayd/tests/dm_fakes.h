// Fake devices and a virtual clock for relayd's device-management server and
// power-input watcher, shared by their unit tests and the fuzz target.
#pragma once

#include <errno.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "input_event.h"
#include "relayd_dm.h"

// The clock: nothing moves until the test runs it. `lock` guards all.
struct DmVirtualClock {
    std::mutex lock;
    // Signalled when the test moves `now` and when `interrupts` grows.
    std::condition_variable cv;
    uint64_t now = 1000000000;  // never 0: a stamp of 0 means none
    // One wake time for each sleeper, a multiset because two threads may sleep until the same
    // moment. The tests step the clock from one deadline to the next.
    std::multiset<uint64_t> deadlines;
    // A count and not a flag: a sleeper compares it with the value at its own start, so nothing
    // has to be reset and an earlier interrupt does not cut a later sleep short.
    uint64_t interrupts = 0;
};

// What the fake devices did, in order, and what they answer. `lock` guards all.
struct DmFakeDevices {
    std::mutex lock;
    std::condition_variable cv;
    DmVirtualClock* clock = nullptr;
    std::vector<std::string> calls;  // "gpio I V", "event C d..", "init F", "tps C V", "fb ...", "gadget NODE CODE", "led ..."
    // Entry i is the clock time of calls[i], so the two are filled and cleared together.
    std::vector<uint64_t> callTimes;
    std::deque<std::vector<uint8_t>> events;  // records the event node gives
    // Readers waiting inside dmFakeEventRead. With an empty queue, this tells a test that the
    // watcher thread has handled its events.
    int blockedReaders = 0;
    bool eventsClosed = false;  // reads fail while set
    int openFailures = 0;       // opens of the event node that fail first
    int inputStatus = 0;        // power-chip code 18
    int bigSleepEnable = 1;     // code 17
    int bigSleepResult = 0;     // code 16
    int chargerConnected = 0;
    bool fbMissing = false;
    int fbResult = 0;
};

// Global because the DmHw functions take no context pointer, unlike those of DmClock.
inline DmFakeDevices gDmFake;

inline uint64_t dmVNow(void* ctx) {
    auto& c = *static_cast<DmVirtualClock*>(ctx);
    std::lock_guard<std::mutex> l(c.lock);
    return c.now;
}
inline void dmVSleep(void* ctx, uint64_t us) {
    auto& c = *static_cast<DmVirtualClock*>(ctx);
    std::unique_lock<std::mutex> l(c.lock);
    uint64_t at = c.now + us, irq = c.interrupts;
    auto it = c.deadlines.insert(at);
    c.cv.wait(l, [&] { return c.now >= at || c.interrupts != irq; });
    // Erased by iterator, since erasing by value would also remove the deadline of another sleeper
    // due at the same time.
    c.deadlines.erase(it);
}
inline void dmVInterrupt(void* ctx) {
    auto& c = *static_cast<DmVirtualClock*>(ctx);
    {
        std::lock_guard<std::mutex> l(c.lock);
        ++c.interrupts;
    }
    c.cv.notify_all();
}

inline void dmFakeCall(const std::string& what) {
    // The clock is read before the lock is taken, so the two locks are not held together. Callers
    // must have released gDmFake.lock, which is not recursive.
    uint64_t t = gDmFake.clock ? dmVNow(gDmFake.clock) : 0;
    std::lock_guard<std::mutex> l(gDmFake.lock);
    gDmFake.calls.push_back(what);
    gDmFake.callTimes.push_back(t);
}

inline int dmFakeTps(int code, void* arg) {
    int v = 0;
    {
        std::lock_guard<std::mutex> l(gDmFake.lock);
        // Codes 17 and 18 answer through arg and return unrecorded, so status reads do not appear
        // among the calls a test compares. Code 16 is recorded below and then returns its result.
        switch (code) {
        case 16: v = gDmFake.bigSleepResult; break;
        case 17: *static_cast<int*>(arg) = gDmFake.bigSleepEnable; return 0;
        case 18: *static_cast<int*>(arg) = gDmFake.inputStatus; return 0;
        default: break;
        }
    }
    uint32_t a[3] = {};
    // Code 21 carries three words, as in "tps 21 1 700 300". The other recorded codes are read as
    // one word, so that nothing past a caller's single int is touched.
    std::memcpy(a, arg, code == 21 ? 12 : 4);
    dmFakeCall("tps " + std::to_string(code) + " " + std::to_string(a[0]) +
               (code == 21 ? " " + std::to_string(a[1]) + " " + std::to_string(a[2]) : ""));
    return v;
}
inline int dmFakeFbOpen() {
    std::lock_guard<std::mutex> l(gDmFake.lock);
    return gDmFake.fbMissing ? -1 : 9;
}
inline int dmFakeFbIoctl(int, unsigned int request, void* arg) {
    char t[64];
    // Request 0x720 is given a pointer to one byte, the others a pointer to a 32-bit word.
    std::snprintf(t, sizeof t, "fb %#x %u", request,
                  request == 0x720 ? unsigned{*static_cast<uint8_t*>(arg)} : *static_cast<uint32_t*>(arg));
    dmFakeCall(t);
    std::lock_guard<std::mutex> l(gDmFake.lock);
    return gDmFake.fbResult;
}
inline void dmFakeFbClose(int) {}
inline int dmFakeFbPrivate(unsigned int request, void* arg) {
    char t[64];
    std::snprintf(t, sizeof t, "fbpriv %#x%s", request,
                  arg ? (" " + std::to_string(*static_cast<uint8_t*>(arg))).c_str() : "");
    dmFakeCall(t);
    return 0;
}
inline void dmFakeGadget(const char* node, unsigned int code) {
    dmFakeCall(std::string("gadget ") + node + " " + std::to_string(code));
}
inline int dmFakeEventOpen() {
    std::lock_guard<std::mutex> l(gDmFake.lock);
    if (gDmFake.openFailures > 0) {
        --gDmFake.openFailures;
        // Set because dmWatch_run logs the failed open with %m.
        errno = ENOENT;
        return -1;
    }
    return 7;
}
inline ssize_t dmFakeEventRead(int, void* buf, size_t len) {
    std::unique_lock<std::mutex> l(gDmFake.lock);
    ++gDmFake.blockedReaders;
    gDmFake.cv.wait(l, [] { return !gDmFake.events.empty() || gDmFake.eventsClosed; });
    --gDmFake.blockedReaders;
    // Queued records go first: the failure comes only once the queue is empty.
    if (gDmFake.events.empty()) {
        gDmFake.eventsClosed = false;  // one failed read
        errno = EIO;
        return -1;
    }
    std::vector<uint8_t> r = gDmFake.events.front();
    gDmFake.events.pop_front();
    // A short record is passed on as it is: 3 bytes give a return of 3, which dmWatch_event logs
    // and skips.
    size_t n = std::min(len, r.size());
    std::memcpy(buf, r.data(), n);
    return static_cast<ssize_t>(n);
}
inline void dmFakeEventClose(int) {}
inline int dmFakeGpio(int i, int v) {
    dmFakeCall("gpio " + std::to_string(i) + " " + std::to_string(v));
    return 0;
}
inline int dmFakePost(uint32_t cls, uint32_t n, const uint32_t* d, uint32_t prio) {
    std::string s = "event " + std::to_string(cls);
    for (uint32_t i = 0; i < n; ++i)
        s += " " + std::to_string(d[i]);
    // Only a priority other than 1 shows in the text, so an unexpected one makes a comparison
    // fail.
    if (prio != 1)
        s += " prio " + std::to_string(prio);
    dmFakeCall(s);
    return 0;
}
inline int dmFakeInit(int flag) {
    dmFakeCall("init " + std::to_string(flag));
    return 0;
}
inline int dmFakeCharger() {
    std::lock_guard<std::mutex> l(gDmFake.lock);
    return gDmFake.chargerConnected;
}
inline int dmFakeLed(uint32_t id, uint32_t led, uint32_t on, uint32_t off) {
    char t[64];
    std::snprintf(t, sizeof t, "led %#x %u %u %u", id, led, on, off);
    dmFakeCall(t);
    return 0;
}

inline DmHw dmFakeHw() {
    // Filled by position, so the order must follow the fields of DmHw. fbOpen, eventOpen and
    // chargerConnected share one type, and the compiler would accept them swapped.
    return DmHw{dmFakeTps,       dmFakeFbOpen,     dmFakeFbIoctl, dmFakeFbClose, dmFakeFbPrivate,
                dmFakeGadget,    dmFakeEventOpen,  dmFakeEventRead, dmFakeEventClose, dmFakeGpio,
                dmFakePost,      dmFakeInit,       dmFakeCharger, dmFakeLed};
}

inline std::vector<uint8_t> dmEventRecord(uint16_t type, uint16_t code, int32_t value) {
    InputEventRecord r{0, 0, type, code, value};
    std::vector<uint8_t> b(sizeof r);
    std::memcpy(b.data(), &r, sizeof r);
    return b;
}

inline void dmFakeReset(DmVirtualClock* clock) {
    std::lock_guard<std::mutex> l(gDmFake.lock);
    // Null once a test has ended, because the clock belongs to the fixture while gDmFake lives on;
    // calls are then stamped 0. A field added to DmFakeDevices must be reset here too, or its
    // value carries over into the next test.
    gDmFake.clock = clock;
    gDmFake.calls.clear();
    gDmFake.callTimes.clear();
    gDmFake.events.clear();
    gDmFake.blockedReaders = 0;
    gDmFake.eventsClosed = false;
    gDmFake.openFailures = 0;
    gDmFake.inputStatus = 0;
    gDmFake.bigSleepEnable = 1;
    gDmFake.bigSleepResult = 0;
    gDmFake.chargerConnected = 0;
    gDmFake.fbMissing = false;
    gDmFake.fbResult = 0;
}
