// The subscriber table: non-blocking sends, with what a full socket cannot
// take kept in order, so that one client that stops reading never holds up
// the broadcast to the others.
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mosk_osmode.h"
#include "relayd.h"

namespace {

// A negative wakeFd means no broker loop is attached, and the call does nothing; stepSubscribers
// sets it and relayd_release takes it back to -1.
void wakeBroker(RelaydClients& c) {
    if (c.wakeFd < 0)
        return;
    char one = 1;
    ssize_t n = write(c.wakeFd, &one, 1);  // a full pipe is already a wake-up
    (void)n;
}

// Leaves the descriptor open: the queue reader may call this while the broker polls the socket, so
// closing is left to relaydClients_reapLocked on the broker's side. Testing the flag first keeps
// it to one wake-up per client.
void markDead(RelaydClients& c, RelaydClient& cl) {
    if (!cl.dead) {
        cl.dead = true;
        wakeBroker(c);
    }
}

// Bytes before outOff are already sent but not yet erased, so outOff must never pass out.size() or
// this difference wraps.
size_t waiting(const RelaydClient& cl) { return cl.out.size() - cl.outOff; }

// Sends as much as the socket takes now: the count sent, or -1 when the
// client is gone (logged after what).
ssize_t sendSome(const RelaydClient& cl, const uint8_t* p, size_t len,
                 const char* what = "send err") {
    for (;;) {
        ssize_t n = send(cl.fd, p, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        // A full socket counts as zero bytes sent, not as a failure, so the caller keeps the data
        // for later.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        syslog(LOG_ERR, "%s: %s\n", what, strerror(errno));
        return -1;
    }
}

}  // namespace

uint64_t relayd_monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Returns the slot index, or -1 when the table is full; the descriptor then still belongs to the
// caller, who must close it. It takes no lock itself.
int relaydClients_add(RelaydClients& c, int fd) {
    for (size_t i = 0; i < RELAYD_MAX_CLIENTS; ++i) {
        RelaydClient& cl = c.slot[i];
        if (cl.fd < 0) {
            cl.fd = fd;
            cl.dead = false;
            cl.out.clear();
            cl.outOff = 0;
            cl.stallSinceMs = 0;
            return static_cast<int>(i);
        }
    }
    return -1;
}

void relaydClients_sendLocked(RelaydClients& c, size_t i, const void* bytes, size_t len,
                              const char* what) {
    RelaydClient& cl = c.slot[i];
    if (cl.fd < 0 || cl.dead || len == 0)
        return;
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t sent = 0;
    // A direct send is allowed only while nothing waits; otherwise new bytes would overtake older
    // ones in the stream.
    if (waiting(cl) == 0) {
        ssize_t n = sendSome(cl, p, len, what);
        if (n < 0) {
            markDead(c, cl);
            return;
        }
        sent = static_cast<size_t>(n);
        if (sent == len)
            return;
        cl.out.clear();
        cl.outOff = 0;
        cl.stallSinceMs = c.clock();
        wakeBroker(c);  // it now watches this socket for room
    }
    // With maxPending 1000, 900 bytes waiting and 200 unsent make 1100, so the client is dropped.
    // Skipping just this record is no option, since part of it may already be on the wire.
    if (waiting(cl) + (len - sent) > c.maxPending) {
        syslog(LOG_ERR, "subscriber %d does not read: %zu bytes waiting, dropped\n", cl.fd,
               waiting(cl));
        markDead(c, cl);
        return;
    }
    // Only the unsent tail is kept: for 100 bytes with 30 sent, bytes 30 to 99 are added.
    cl.out.insert(cl.out.end(), p + sent, p + len);
}

void relaydClients_broadcast(RelaydClients& c, const void* bytes, size_t len) {
    std::lock_guard<std::mutex> l(c.lock);
    for (size_t i = 0; i < RELAYD_MAX_CLIENTS; ++i)
        relaydClients_sendLocked(c, i, bytes, len);
}

void relaydClients_flushLocked(RelaydClients& c, size_t i) {
    RelaydClient& cl = c.slot[i];
    if (cl.fd < 0 || cl.dead || waiting(cl) == 0)
        return;
    ssize_t n = sendSome(cl, cl.out.data() + cl.outOff, waiting(cl));
    if (n < 0) {
        markDead(c, cl);
        return;
    }
    if (n == 0)
        return;
    cl.outOff += static_cast<size_t>(n);
    // Any progress restarts the stall time, so a slow reader stays as long as it takes something
    // within stallMs.
    cl.stallSinceMs = c.clock();
    if (waiting(cl) == 0) {
        cl.out.clear();
        cl.out.shrink_to_fit();
        cl.outOff = 0;
    } else if (cl.outOff >= 64 * 1024) {
        // The sent front is cut off only from 64 KiB on, so the remaining bytes are not moved
        // after each small send.
        cl.out.erase(cl.out.begin(), cl.out.begin() + static_cast<std::ptrdiff_t>(cl.outOff));
        cl.outOff = 0;
    }
}

void relaydClients_reapLocked(RelaydClients& c) {
    uint64_t now = c.clock();
    for (size_t i = 0; i < RELAYD_MAX_CLIENTS; ++i) {
        RelaydClient& cl = c.slot[i];
        if (cl.fd < 0)
            continue;
        if (!cl.dead && waiting(cl) > 0 && now - cl.stallSinceMs >= c.stallMs) {
            syslog(LOG_ERR, "subscriber %d has read nothing for %llu ms: %zu bytes waiting, dropped\n",
                   cl.fd, static_cast<unsigned long long>(now - cl.stallSinceMs), waiting(cl));
            // Set directly rather than through markDead: the slot is closed just below, so no
            // wake-up is needed.
            cl.dead = true;
        }
        if (cl.dead)
            relaydClients_closeLocked(c, i);
    }
}

// Does nothing on an empty slot, so callers may run it over the whole table. Setting fd to -1 is
// what frees the slot for relaydClients_add.
void relaydClients_closeLocked(RelaydClients& c, size_t i) {
    RelaydClient& cl = c.slot[i];
    if (cl.fd < 0)
        return;
    nprintf("close:%d\n", cl.fd);
    close(cl.fd);
    cl.fd = -1;
    cl.dead = false;
    cl.out.clear();
    cl.out.shrink_to_fit();
    cl.outOff = 0;
}

size_t relaydClients_countLocked(const RelaydClients& c, bool* anyPending) {
    size_t n = 0;
    bool pending = false;
    for (const RelaydClient& cl : c.slot) {
        if (cl.fd < 0 || cl.dead)
            continue;
        ++n;
        pending = pending || waiting(cl) > 0;
    }
    if (anyPending)
        *anyPending = pending;
    return n;
}
