// The VQ timer service: six entries on a list sorted by expiry (10-ms ticks of
// the monotonic clock), one platform timer "VqTimer" armed for the head, and a
// thread that runs the entries due each time the timer fires.
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "mosk_ktm.h"
#include "vx_vq.h"
#include "vxlog.h"

namespace {

struct Entry {
    uint32_t expiry = 0, period = 0;
    VqCallback callback = nullptr;
    void* arg = nullptr;
    int next = -1;
    bool active = false;
};

// gLock guards the entries, both lists and the ops: the VQ timer thread and the
// opens and closes use them. Callbacks run under it, so a cancelled entry's
// callback never runs after vqTimerCancel returns.
std::mutex gLock;
Entry gEntries[VQ_TIMERS];
int gActive = -1, gFree = -1;
bool gReady = false;

// The thread's wake-ups (the semaphore) and its stop flag, under gSemLock.
std::mutex gSemLock;
std::condition_variable gSemCv;
unsigned gPosts = 0;
bool gStop = false;
pthread_t gThread{};
bool gRunning = false;
int gKtm = -1;  // the platform timer "VqTimer", added by the thread's start (under gLock)

uint32_t monotonicTicks() {
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) * 100u + static_cast<uint64_t>(t.tv_nsec) / 10000000u);
}
// Until the thread starts there is no "VqTimer": nothing would run the entries.
void ktmArm(uint32_t ms) {
    if (gKtm > 0)
        KTM_RestartTimer(gKtm, ms ? ms : 1);
}
void ktmStop() {
    if (gKtm > 0)
        KTM_StopTimer(gKtm);
}
const VqTimerOps kDefaults{monotonicTicks, ktmArm, ktmStop};
VqTimerOps gOps = kDefaults;

bool due(uint32_t expiry, uint32_t now) { return static_cast<int32_t>(expiry - now) <= 0; }

// Caller holds gLock.
void ready() {
    if (gReady)
        return;
    for (int i = 0; i < VQ_TIMERS; ++i) {
        gEntries[i] = Entry{};
        gEntries[i].next = i + 1 < VQ_TIMERS ? i + 1 : -1;
    }
    gFree = 0;
    gActive = -1;
    gReady = true;
}

// Before the first entry whose expiry is not earlier. Caller holds gLock.
void insert(int e) {
    int* at = &gActive;
    while (*at >= 0 && static_cast<int32_t>(gEntries[*at].expiry - gEntries[e].expiry) < 0)
        at = &gEntries[*at].next;
    gEntries[e].next = *at;
    gEntries[e].active = true;
    *at = e;
}

bool unlink(int e) {
    for (int* at = &gActive; *at >= 0; at = &gEntries[*at].next)
        if (*at == e) {
            *at = gEntries[e].next;
            gEntries[e].active = false;
            return true;
        }
    return false;
}

void release(int e) {
    gEntries[e] = Entry{};
    gEntries[e].next = gFree;
    gFree = e;
}

// Arms the platform timer for the head, or wakes the thread when it is due. Caller holds gLock.
void armHead(uint32_t now) {
    if (gActive < 0)
        return;
    const uint32_t head = gEntries[gActive].expiry;
    if (due(head, now))
        vqTimerPost();
    else
        gOps.arm((head - now) * 10u);
}

void run() {
    vxLog(LOG_INFO, "VQ Timer Thread here!!\n");
    for (;;) {
        {
            std::unique_lock<std::mutex> g(gSemLock);
            gSemCv.wait(g, [] { return gPosts > 0 || gStop; });
            if (gStop)
                return;
            --gPosts;
        }
        vqTimerExpire();
    }
}

}  // namespace

void vqTimerSetOps(const VqTimerOps* ops) {
    std::lock_guard<std::mutex> g(gLock);
    gOps = kDefaults;
    if (ops != nullptr) {
        if (ops->ticks) gOps.ticks = ops->ticks;
        if (ops->arm) gOps.arm = ops->arm;
        if (ops->stop) gOps.stop = ops->stop;
    }
}

void vqTimerReset() {
    std::lock_guard<std::mutex> g(gLock);
    gReady = false;
    ready();
}

void vqTimerPost() {
    {
        std::lock_guard<std::mutex> g(gSemLock);
        ++gPosts;
    }
    gSemCv.notify_one();
}

int vqTimerThreadStart() {
    {
        std::lock_guard<std::mutex> g(gLock);
        ready();
        if (gKtm <= 0 && gOps.arm == ktmArm)
            gKtm = KTM_AddTimer("VqTimer", 1000, 0, [](void*) { vqTimerPost(); }, nullptr, 0);
    }
    {
        std::lock_guard<std::mutex> g(gSemLock);
        gPosts = 0;
        gStop = false;
    }
    vxLog(LOG_INFO, "Creating VQ Timer Thread\n");
    if (gRunning)
        return 0;
    const int rc = pthread_create(
        &gThread, nullptr,
        [](void*) -> void* {
            run();
            return nullptr;
        },
        nullptr);
    if (rc != 0) {
        vxLog(LOG_ERR, "Failed to create VQ timer thread, errno %d\n\r", rc);
        errno = rc;
        return -1;
    }
    pthread_setname_np(gThread, "VQ Timer Thread");
    gRunning = true;
    return 0;
}

void vqTimerThreadStop() {
    {
        std::lock_guard<std::mutex> g(gSemLock);
        gStop = true;
    }
    gSemCv.notify_all();
    if (gRunning)
        pthread_join(gThread, nullptr);
    gRunning = false;
    std::lock_guard<std::mutex> g(gLock);
    gOps.stop();
}

int vqTimerStart(uint32_t seconds, uint32_t micros, int oneShot, VqCallback callback, void* arg) {
    if (callback == nullptr)
        return -1;
    std::lock_guard<std::mutex> g(gLock);
    ready();
    if (gFree < 0)
        return -1;
    const int e = gFree;
    gFree = gEntries[e].next;
    const uint32_t period = micros / 10000u + seconds * 100u;
    const uint32_t now = gOps.ticks();
    gEntries[e].expiry = now + period;
    gEntries[e].period = oneShot ? 0 : period;
    gEntries[e].callback = callback;
    gEntries[e].arg = arg;
    insert(e);
    armHead(now);
    return e;
}

int vqTimerCancel(int e) {
    if (e < 0 || e >= VQ_TIMERS)
        return 0;
    std::lock_guard<std::mutex> g(gLock);
    ready();
    gOps.stop();
    const bool was = unlink(e);
    if (was)
        release(e);
    // The others keep their once-a-second runs.
    armHead(gOps.ticks());
    return was ? 1 : 0;
}

void vqTimerExpire() {
    std::lock_guard<std::mutex> g(gLock);
    ready();
    uint32_t now = gOps.ticks();
    while (gActive >= 0 && due(gEntries[gActive].expiry, now)) {
        const int e = gActive;
        gEntries[e].callback(gEntries[e].arg);
        unlink(e);
        if (gEntries[e].period == 0) {
            release(e);
        } else {
            gEntries[e].expiry += gEntries[e].period;
            insert(e);
        }
        now = gOps.ticks();
    }
    gOps.stop();
    armHead(now);
}

int vqTimerActive(uint32_t* expiries, int max) {
    std::lock_guard<std::mutex> g(gLock);
    ready();
    int n = 0;
    for (int e = gActive; e >= 0 && n < max; e = gEntries[e].next)
        expiries[n++] = gEntries[e].expiry;
    return n;
}
