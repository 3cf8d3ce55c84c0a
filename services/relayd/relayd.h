// relayd: the event broker. Producers post records into one named queue; the
// queue reader broadcasts each batch, high priority first and without the
// priority word, to every client of the stream socket; the broker loop
// accepts clients, answers registrations and drops the dead and the stalled.
#pragma once

#include <signal.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "handset_abi.h"
#include "mosk_event.h"
#include "mosk_fifo.h"

#define RELAYD_PID_PATH "/var/run/relayd.pid"

static_assert(HS_ATOMIC_INT_LOCK_FREE);  // set from a signal handler

inline constexpr size_t RELAYD_BATCH_MAX = 50;
inline constexpr size_t RELAYD_MAX_CLIENTS = 1024;
inline constexpr size_t RELAYD_RECV_MAX = 8192;
inline constexpr int RELAYD_LISTEN_BACKLOG = 32;
// A client whose socket is full keeps at most this much waiting here...
inline constexpr size_t RELAYD_MAX_PENDING = 256 * 1024;
// ...and is dropped when it has taken none of it for this long.
inline constexpr uint64_t RELAYD_STALL_MS = 2000;

// Puts the positions of a batch (1 to RELAYD_BATCH_MAX records, in arrival
// order) into broadcast order: priority-1 records first, then the others,
// each group in arrival order. Strips every record's priority word (its last
// word). A record without one (count 0) is logged and left out. Returns how
// many positions went into order.
size_t relayd_orderBatch(FifoRecord* const* batch, size_t n, uint8_t* order);

using RelaydClock = uint64_t (*)();
uint64_t relayd_monotonicMs();

struct RelaydClient {
    int fd = -1;                // -1: free slot
    bool dead = false;          // gone or stalled: the broker closes it
    std::vector<uint8_t> out;   // bytes its socket had no room for, in order
    size_t outOff = 0;          // first byte of out not yet sent
    uint64_t stallSinceMs = 0;  // last progress while output waits
};

// The subscriber table. Only the broker adds and closes descriptors; the
// queue reader sends and may mark a client dead. `lock` guards everything.
struct RelaydClients {
    std::mutex lock;
    RelaydClient slot[RELAYD_MAX_CLIENTS];
    int wakeFd = -1;  // written when the broker has new work
    RelaydClock clock = relayd_monotonicMs;
    size_t maxPending = RELAYD_MAX_PENDING;
    uint64_t stallMs = RELAYD_STALL_MS;
};

// Takes a connected, non-blocking descriptor. The slot, or -1 when the table
// is full (the caller closes the descriptor).
int relaydClients_add(RelaydClients& c, int fd);
// Sends to one client, keeping in order what its socket takes later; a
// client that is gone (logged after what), or has too much waiting, is
// marked dead. Under lock.
void relaydClients_sendLocked(RelaydClients& c, size_t i, const void* bytes, size_t len,
                              const char* what = "send err");
// One record to every live client.
void relaydClients_broadcast(RelaydClients& c, const void* bytes, size_t len);
// Sends what waits for client i once its socket has room. Under lock.
void relaydClients_flushLocked(RelaydClients& c, size_t i);
// Marks dead every client that took nothing of its waiting output for
// stallMs, then closes the dead. Under lock; the broker's only.
void relaydClients_reapLocked(RelaydClients& c);
// Closes client i and frees its slot. Under lock; the broker's only.
void relaydClients_closeLocked(RelaydClients& c, size_t i);
// Live clients, and whether any has output waiting. Under lock.
size_t relaydClients_countLocked(const RelaydClients& c, bool* anyPending = nullptr);

struct RelaydDaemon {
    FifoHandle queue = nullptr;
    int listenFd = -1;
    int wake[2] = {-1, -1};
    RelaydClients clients;
    pthread_t reader{};
    bool readerStarted = false;
    bool subscribed = false;
    std::atomic<bool> stop{false};
    std::atomic<int> reloadMask{0};  // set by the signal handler and the own subscription
};

// Start-up in order; core only (for in-process use): the queue, the socket
// and the own subscription, without log, pid file, signals, hardware
// services and readiness. 0, or 1 when the process must end.
int relayd_startUp(RelaydDaemon& d, bool coreOnly);
// Serves the socket until relayd_stop (for ever in the daemon).
void relayd_brokerLoop(RelaydDaemon& d);
// Tells the broker loop to end (from another thread) and ends the queue
// reader; then, once the loop has returned, relayd_release gives back what
// relayd_startUp took. The queue file and the queue stay.
void relayd_stop(RelaydDaemon& d);
void relayd_release(RelaydDaemon& d);

// Broker pieces, exposed for tests.
void relayd_acceptLocked(RelaydDaemon& d);
void relayd_readClientLocked(RelaydDaemon& d, size_t i);
