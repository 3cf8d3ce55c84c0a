// The time dialcore's threads wait on: its clock, sleeps, selects, blocking reads of the
// internal queues and the random draws of their back-offs. The host's by default; tests put a
// virtual clock in its place, so the threads run independent of the machine's speed.
#pragma once

#include "mosk_fifo.h"

#include <sys/select.h>

#include <cstdint>

struct SkTimeOps {
    uint64_t (*nowMs)();                      // a monotonic clock
    void (*sleepMs)(uint32_t ms);
    // NU_Select's meaning (0 ready, NU_SELECT_TIMEOUT, another negative value an error), the
    // time-out in milliseconds.
    int (*select)(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, uint32_t ms);
    // A blocking fifoRead; a non-zero result is retried by the caller (after it looked whether
    // it must stop).
    int (*readQueue)(FifoHandle queue, FifoRecord** record);
    int (*random)();                          // 0..RAND_MAX
    // A thread that waits on this clock starts and ends (either may be null).
    void (*threadEnter)();
    void (*threadLeave)();
};

// nullptr restores the host's.
void sk_setTimeOps(const SkTimeOps* ops);

uint64_t sk_nowMs();
uint32_t sk_nowSec();                         // whole seconds of sk_nowMs
void sk_sleepMs(uint32_t ms);
int sk_select(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, uint32_t ms);
int sk_readQueue(FifoHandle queue, FifoRecord** record);
int sk_random();

// Marks the life of a thread that waits on the clock.
struct SkTimeThread {
    SkTimeThread();
    ~SkTimeThread();
    SkTimeThread(const SkTimeThread&) = delete;
    SkTimeThread& operator=(const SkTimeThread&) = delete;
};
