// Task layer: mailboxes, the I/O workers, the tick and the assignment of
// workers to connections.
#include <pthread.h>
#include <semaphore.h>
#include <syslog.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "pagehost.h"

namespace {

// A ring of words with a counting semaphore. Since wr and rd would be equal both when full and
// when empty, -1 in one of them tells the two apart. capacity may not exceed the 64 slots.
struct Mailbox {
    int number = 0;
    int capacity = 0;
    std::mutex m;              // guards slots, wr, rd
    uint32_t slots[64] = {};
    int16_t wr = 0;            // -1 while full
    int16_t rd = -1;           // -1 while empty
    sem_t sem;
    // Stays set for the life of the process, so a second InitTasks reuses the semaphore instead of
    // initialising it again.
    bool semReady = false;
    std::atomic<uint32_t> drops{0};
};

// 2500, 2498, 2501..2508.
Mailbox gBoxes[2 + kPhWorkers];

Mailbox* box(int number) {
    if (number == kPhMailboxEngine)
        return &gBoxes[0];
    if (number == kPhMailboxCloser)
        return &gBoxes[1];
    if (number >= kPhMailboxWorker0 && number < kPhMailboxWorker0 + kPhWorkers)
        return &gBoxes[2 + number - kPhMailboxWorker0];
    return nullptr;
}

// Assignment table: written by the main thread (dispatch) and by the
// workers (release); atomics, since the two meet on one entry.
std::atomic<int> gAssigned[kRpConnections];     // worker mailbox, 0 none
std::atomic<bool> gPending[kRpConnections];     // waiting for a free worker
std::atomic<bool> gBusy[kPhWorkers];
// Pending marks of words in 2500 (the coalescing of wake-ups).
std::atomic<bool> gConnPosted[kRpConnections];
std::atomic<bool> gTickPosted{false};
std::atomic<bool> gStop{false};

// The listener, the closer and the tick, plus the workers.
enum { kThreads = 3 + kPhWorkers };
pthread_t gThreads[kThreads];
int gThreadCount = 0;

uint64_t realNow(void*) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void realSleep(void*, uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time still left back into ts, so a sleep broken by a signal goes on
    // with the remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

const PhClock kRealClock = {realNow, realSleep, nullptr};
std::atomic<const PhClock*> gClock{&kRealClock};

void* workerTask(void* arg) {
    const int mailbox = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    Mailbox* b = box(mailbox);
    for (;;) {
        while (sem_wait(&b->sem) != 0 && errno == EINTR) {
        }
        const uint32_t word = ReadFromMailbox(mailbox);
        // The stop word ends the worker only while gStop is set; otherwise it is skipped below.
        if (word == kPhStopWord && gStop.load())
            return nullptr;
        // The semaphore can count more than there are words, after a drop or a bare
        // phPostSemaphore, so waking to an empty mailbox is normal.
        if (word == 0 || word == kPhEmptyWord || word == kPhStopWord)
            continue;
        // The upper 16 bits hold the operation and the lower 16 the connection, as
        // DispatchToWorker packs them: 0x00020005 is operation 2 on connection 5.
        const int op = static_cast<int>(word >> 16);
        const int c = static_cast<int>(word & 0xFFFF);
        if (c >= kRpConnections)
            continue;
        switch (op) {
        case kPhOpReceive:
            StcpReceiveSy(c);
            break;
        case kPhOpSend:
            StcpSendSy(c);
            break;
        case kPhOpFileOpen:
        case kPhOpFileCreate:
        case kPhOpFileRead:
        case kPhOpFileWrite:
        case kPhOpFileClose:
            phFileOperation(op, c);
            break;
        default:
            continue;
        }
        // Comes after the operation has returned, so that no second operation for this connection
        // starts while the first still runs.
        ReleaseWorker(c);
    }
}

void* tickTask(void*) {
    while (!gStop.load()) {
        const PhClock* clock = gClock.load();
        clock->sleepMs(clock->ctx, 500);
        // Looked at again because the stop may have come during the sleep; no tick is posted then.
        if (gStop.load())
            break;
        phPostTick();
    }
    return nullptr;
}

bool startThread(void* (*fn)(void*), void* arg) {
    // Handles are stored without gaps, so the first gThreadCount entries are exactly the threads
    // to join.
    if (gThreadCount >= kThreads || pthread_create(&gThreads[gThreadCount], nullptr, fn, arg) != 0)
        return false;
    gThreadCount++;
    return true;
}

}  // namespace

// Only the pointer is kept, so the clock must outlive its use; null brings back the real one.
void phSetClock(const PhClock* clock) { gClock.store(clock ? clock : &kRealClock); }

uint64_t phNowMs() {
    const PhClock* clock = gClock.load();
    return clock->nowMs(clock->ctx);
}

bool phStopping() { return gStop.load(); }

// Resets the mailboxes and tables before the first thread starts, because the threads use them at
// once. Gives 0, or 1 on failure. Any threads of an earlier run must have been joined by
// StopIoTasks first.
int InitTasks() {
    static const int kCapacity[2 + kPhWorkers] = {64, 8, 4, 4, 4, 4, 4, 4, 4, 4};
    static const int kNumber[2 + kPhWorkers] = {2500, 2498, 2501, 2502, 2503, 2504,
                                               2505, 2506, 2507, 2508};
    gStop.store(false);
    gThreadCount = 0;
    for (int i = 0; i < 2 + kPhWorkers; i++) {
        Mailbox& b = gBoxes[i];
        b.number = kNumber[i];
        b.capacity = kCapacity[i];
        b.wr = 0;
        b.rd = -1;
        b.drops.store(0);
        if (!b.semReady) {
            if (sem_init(&b.sem, 0, 0) != 0) {
                perror("Init task sem_init failure:");
                return 1;
            }
            b.semReady = true;
        }
    }
    for (int i = 0; i < kPhWorkers; i++)
        gBusy[i].store(false);
    for (int c = 0; c < kRpConnections; c++) {
        gAssigned[c].store(0);
        gPending[c].store(false);
        gConnPosted[c].store(false);
    }
    gTickPosted.store(false);
    bool ok = startThread(TcpListenerTask, nullptr) && startThread(TcpCloserTask, nullptr);
    for (int i = 0; ok && i < kPhWorkers; i++)
        ok = startThread(workerTask, reinterpret_cast<void*>(intptr_t{kPhMailboxWorker0 + i}));
    ok = ok && startThread(tickTask, nullptr);
    // The chain of && stops at the first thread that fails, and StopIoTasks then joins those
    // already running.
    if (!ok) {
        StopIoTasks();
        return 1;
    }
    return 0;
}

void PostToMailbox(int mailbox, uint32_t word) {
    Mailbox* b = box(mailbox);
    if (!b || !b->semReady)
        return;
    {
        std::lock_guard<std::mutex> lock(b->m);
        if (b->wr < 0) {
            b->drops.fetch_add(1);
        } else {
            b->slots[b->wr] = word;
            // The first word into an empty mailbox is also the next to be read.
            if (b->rd < 0)
                b->rd = b->wr;
            // With a capacity of 4, a write to slot 3 moves wr to 0; if rd is 0 as well, the
            // mailbox is full and wr becomes -1.
            b->wr = static_cast<int16_t>((b->wr + 1) % b->capacity);
            if (b->wr == b->rd)
                b->wr = -1;
        }
    }
    // Posted after the lock is released, so the woken reader does not run into it. This happens
    // for a dropped word too, so a reader must expect kPhEmptyWord.
    sem_post(&b->sem);
}

// Does not wait: the caller takes the semaphore first, and an empty mailbox gives kPhEmptyWord.
uint32_t ReadFromMailbox(int mailbox) {
    Mailbox* b = box(mailbox);
    if (!b)
        return kPhEmptyWord;
    std::lock_guard<std::mutex> lock(b->m);
    if (b->rd < 0)
        return kPhEmptyWord;
    const uint32_t word = b->slots[b->rd];
    // Reading from a full mailbox frees the slot at rd, which becomes the next to write. This must
    // come before rd moves on.
    if (b->wr < 0)
        b->wr = b->rd;
    b->rd = static_cast<int16_t>((b->rd + 1) % b->capacity);
    if (b->rd == b->wr)
        b->rd = -1;
    return word;
}

int PendingInMailbox(int mailbox) {
    Mailbox* b = box(mailbox);
    if (!b)
        return 0;
    std::lock_guard<std::mutex> lock(b->m);
    if (b->rd < 0)
        return 0;
    if (b->wr < 0)
        return b->capacity;
    // The capacity is added so that a wrapped ring does not give a negative count: with 8 slots,
    // rd 6 and wr 1 it is (1 - 6 + 8) % 8 = 3.
    return (b->wr - b->rd + b->capacity) % b->capacity;
}

uint32_t phMailboxDrops(int mailbox) {
    Mailbox* b = box(mailbox);
    return b ? b->drops.load() : 0;
}

void phWakeConnection(stcpConnection c) {
    if (c < 0 || c >= kRpConnections)
        return;
    // exchange lets one caller post the word; further wake-ups are merged into it until phTakeWord
    // clears the mark.
    if (!gConnPosted[c].exchange(true))
        PostToMailbox(kPhMailboxEngine, static_cast<uint32_t>(c));
}

void phPostTick() {
    if (!gTickPosted.exchange(true))
        PostToMailbox(kPhMailboxEngine, kPhTickWord);
}

void RpPortWakeEngine(stcpConnection c) { phWakeConnection(c); }

// Clears the mark of a word read from the engine's mailbox. Called before the work for that word,
// it lets a wake-up arriving meanwhile queue a new one instead of being lost.
void phTakeWord(uint32_t word) {
    if (word == kPhTickWord)
        gTickPosted.store(false);
    else if (word < kRpConnections)
        gConnPosted[word].store(false);
}

int phWaitMailbox(int mailbox) {
    Mailbox* b = box(mailbox);
    // Waits once and does not retry, so a signal also gives 0.
    return (b && b->semReady && sem_wait(&b->sem) == 0) ? 1 : 0;
}

void phPostSemaphore(int mailbox) {
    Mailbox* b = box(mailbox);
    if (b && b->semReady)
        sem_post(&b->sem);
}

int phWorkerOf(stcpConnection c) {
    return (c >= 0 && c < kRpConnections) ? gAssigned[c].load() : 0;
}

// Main thread. The pending mark is set before the free workers are looked at,
// so a worker that frees meanwhile sees it and wakes the connection.
void DispatchToWorker(int op, stcpConnection c) {
    if (c < 0 || c >= kRpConnections)
        return;
    gPending[c].store(true);
    // An operation still on its worker (one from before an abort): its
    // release wakes the connection, and the next poll queues this one.
    if (gAssigned[c].load() != 0)
        return;
    for (int i = 0; i < kPhWorkers; i++) {
        if (gBusy[i].load())
            continue;
        // Only the dispatching thread sets this flag and workers only clear it, so the load and
        // the store need not be one step. The assignment is stored before the word is posted,
        // because the worker's release reads it.
        gBusy[i].store(true);
        gAssigned[c].store(kPhMailboxWorker0 + i);
        gPending[c].store(false);
        PostToMailbox(kPhMailboxWorker0 + i, (static_cast<uint32_t>(op) << 16) |
                                                 static_cast<uint32_t>(c));
        return;
    }
    // All eight busy: the next release wakes every pending connection.
}

// Gives 1 while an operation is on a worker. After dispatching a pending one it still gives 0; the
// next call sees the assignment.
int RetryIfIdle(int op, stcpConnection c) {
    if (c < 0 || c >= kRpConnections)
        return 0;
    if (gAssigned[c].load() != 0)
        return 1;
    if (gPending[c].load())
        DispatchToWorker(op, c);
    return 0;
}

void ReleaseWorker(stcpConnection c) {
    if (c < 0 || c >= kRpConnections)
        return;
    const int w = gAssigned[c].load();
    if (w >= kPhMailboxWorker0 && w < kPhMailboxWorker0 + kPhWorkers) {
        // The assignment goes before the busy mark; the other way round, the worker could be given
        // to a second connection while this one still named it.
        gAssigned[c].store(0);
        gBusy[w - kPhMailboxWorker0].store(false);
    }
    phWakeConnection(c);
    for (int p = 0; p < kRpConnections; p++)
        if (p != c && gPending[p].load())
            phWakeConnection(p);
}

void StopIoTasks() {
    // Must precede the stop words, which workers ignore while gStop is false. The tick thread has
    // no mailbox and ends after its current sleep, so the join may wait for up to half a second of
    // the clock.
    gStop.store(true);
    const PhClock* clock = gClock.load();
    clock->sleepMs(clock->ctx, 10);
    for (int i = 0; i < kPhWorkers; i++)
        PostToMailbox(kPhMailboxWorker0 + i, kPhStopWord);
    PostToMailbox(kPhMailboxCloser, kPhStopWord);
    phStcpWakeListener();
    for (int i = 0; i < gThreadCount; i++)
        pthread_join(gThreads[i], nullptr);
    // A second call then finds nothing to join.
    gThreadCount = 0;
}
