// Socket layer: host sockets, waits in 10 ms ticks, results as negative errno.
#include "mosk_socket.h"

#include "nu_sys.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace {

// Atomic because nuSys_setOps may swap the functions while other threads use them. The wait loops
// load the pointer again on each round.
std::atomic<int (*)(int, fd_set*, fd_set*, fd_set*, struct timeval*)> gSelect{::select};
std::atomic<int (*)(const struct timespec*, struct timespec*)> gNanosleep{::nanosleep};

// Gives callers the error both ways: EINVAL is left in errno and returned as -EINVAL.
int fail(int err) {
    errno = err;
    return -err;
}

// Falls back to EIO if errno is 0, since a failure would otherwise be returned as 0, which means
// success.
int failErrno() { return fail(errno ? errno : EIO); }

// The monotonic clock does not jump when the time of day is set, so deadlines built on it hold.
int64_t monoNs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// F_SETFL replaces the whole set of flags, so the present ones are read first and only one bit is
// changed.
int setNonblocking(int sock, bool on) {
    const int fl = fcntl(sock, F_GETFL);
    if (fl < 0)
        return failErrno();
    const int want = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    if (want != fl && fcntl(sock, F_SETFL, want) < 0)
        return failErrno();
    return 0;
}

}  // namespace

// The returned pair can be passed back in to restore the earlier state.
NuSysOps nuSys_setOps(NuSysOps ops) {
    NuSysOps old{gSelect.load(), gNanosleep.load()};
    gSelect = ops.select ? ops.select : ::select;
    gNanosleep = ops.nanosleep ? ops.nanosleep : ::nanosleep;
    return old;
}

struct timespec nuTicksToTimespec(uint32_t ticks) {
    // Widened to 64 bits before multiplying, because a large tick count would overflow 32 bits.
    // 150 ticks are 1500 ms, which gives 1 s and 500000000 ns.
    const uint64_t ms = static_cast<uint64_t>(ticks) * NU_TICK_MS;
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    return ts;
}

extern "C" {

int NU_Socket(int family, int type, int protocol) {
    int af = 0;
    switch (family) {
    case NU_FAMILY_IP: af = AF_INET; break;
    case NU_FAMILY_UNIX: af = AF_UNIX; break;
    default: return fail(EAFNOSUPPORT);
    }
    int st = 0;
    switch (type) {
    case NU_TYPE_STREAM: st = SOCK_STREAM; break;
    case NU_TYPE_DGRAM: st = SOCK_DGRAM; break;
    case NU_TYPE_RAW: st = SOCK_RAW; break;
    default: return fail(EINVAL);
    }
    // SOCK_CLOEXEC is set as the socket is created, so no fork and exec in another thread can
    // inherit it in between.
    const int fd = socket(af, st | SOCK_CLOEXEC, protocol);
    return fd < 0 ? failErrno() : fd;
}

int NU_SetFlag_Nonblocking(int sock) { return setNonblocking(sock, true); }

int NU_SetFlag_Blocking(int sock) { return setNonblocking(sock, false); }

int NU_Connect(int sock, const struct sockaddr* addr, socklen_t addrLen) {
    if (!addr)
        return fail(EINVAL);
    if (connect(sock, addr, addrLen) == 0)
        return 0;
    // A blocking connect cut by a signal goes on in the background, as a
    // non-blocking one does: the caller sees it as in progress.
    if (errno == EINTR)
        return fail(EINPROGRESS);
    return failErrno();
}

int NU_Select(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, uint32_t ticks) {
    // An fd_set has room for FD_SETSIZE descriptors, so a higher nfds would reach past its end.
    if (nfds < 0 || nfds > FD_SETSIZE)
        return fail(EINVAL);
    const bool forever = ticks == NU_SUSPEND;
    const struct timespec span = nuTicksToTimespec(forever ? 0 : ticks);
    // The end time is fixed once, so repeated signals cannot lengthen the wait: each new round
    // waits only for what is left.
    const int64_t deadline =
        monoNs() + static_cast<int64_t>(span.tv_sec) * 1000000000 + span.tv_nsec;
    // select changes the sets in place, so the originals are kept and put back before a retry.
    fd_set r0, w0, e0;
    if (readSet) r0 = *readSet;
    if (writeSet) w0 = *writeSet;
    if (exceptSet) e0 = *exceptSet;
    for (;;) {
        struct timeval tv {};
        if (!forever) {
            int64_t left = deadline - monoNs();
            // The deadline may already have passed after a signal. A zero timeout then polls once
            // more instead of passing an invalid negative time.
            if (left < 0)
                left = 0;
            tv.tv_sec = static_cast<time_t>(left / 1000000000);
            tv.tv_usec = static_cast<suseconds_t>((left % 1000000000) / 1000);
        }
        const int n = gSelect.load()(nfds, readSet, writeSet, exceptSet, forever ? nullptr : &tv);
        // The number of ready descriptors is dropped. Callers learn which ones are ready from the
        // sets.
        if (n > 0)
            return 0;
        if (n == 0)
            return NU_SELECT_TIMEOUT;
        if (errno != EINTR) {
            const int r = failErrno();
            return r == NU_SELECT_TIMEOUT ? fail(EIO) : r;  // -47 means a time-out only
        }
        if (readSet) *readSet = r0;
        if (writeSet) *writeSet = w0;
        if (exceptSet) *exceptSet = e0;
    }
}

int NU_Send(int sock, const void* buf, uint32_t len, int flags) {
    // The count is returned as an int, so a length above INT_MAX could not be reported.
    if (len > INT_MAX || (!buf && len > 0))
        return fail(EINVAL);
    const auto* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < len) {
        // Without MSG_NOSIGNAL, writing to a stream the peer has closed would raise SIGPIPE, which
        // ends the process by default. This way the call fails with EPIPE.
        const ssize_t n = send(sock, p + done, len - done, flags | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (done > 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;  // a non-blocking socket took part of it
            return failErrno();
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int NU_Recv(int sock, void* buf, uint32_t len, int flags) {
    if (len > INT_MAX || (!buf && len > 0))
        return fail(EINVAL);
    for (;;) {
        const ssize_t n = recv(sock, buf, len, flags);
        // 0 is passed on as it is. On a stream with a nonzero length it means the peer has closed
        // its side.
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EINTR)
            return failErrno();
    }
}

int NU_Push(int sock) {
    int type = 0;
    socklen_t tl = sizeof type;
    if (getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &tl) < 0)
        return failErrno();
    // Only streams hold back data to merge it, so there is nothing to push on other types.
    if (type != SOCK_STREAM)
        return 0;
    int old = 0;
    socklen_t ol = sizeof old;
    if (getsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &old, &ol) < 0)
        return errno == EOPNOTSUPP ? 0 : failErrno();  // a UNIX stream has no delay
    // Turning TCP_NODELAY on sends whatever waits; then keep the old setting.
    const int on = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0)
        return failErrno();
    // Needed only if the option was off before. If it was on, the call above has changed nothing
    // that must be undone.
    if (!old && setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &old, sizeof old) < 0)
        return failErrno();
    return 0;
}

int NU_Is_Connected(int sock) {
    if (sock < 0)
        return 0;
    struct sockaddr_storage peer {};
    socklen_t pl = sizeof peer;
    if (getpeername(sock, reinterpret_cast<struct sockaddr*>(&peer), &pl) < 0)
        return 0;
    int type = 0;
    socklen_t tl = sizeof type;
    if (getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &tl) < 0)
        return 0;
    if (type == SOCK_STREAM && peer.ss_family != AF_UNIX) {
        struct tcp_info info {};
        socklen_t il = sizeof info;
        if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &il) < 0)
            return 0;
        // Only the established state counts. Once the peer has closed its side the state is
        // CLOSE_WAIT and the result is 0, even if unread data remains.
        return info.tcpi_state == TCP_ESTABLISHED ? 1 : 0;
    }
    // Other sockets: down once the peer hung up or the socket has an error.
    struct pollfd p {sock, POLLRDHUP, 0};
    // A timeout of 0 asks for the present state without waiting. poll reports POLLHUP and POLLERR
    // without being asked, so only POLLRDHUP is requested.
    if (poll(&p, 1, 0) < 0)
        return 0;
    return (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) ? 0 : 1;
}

void NU_Sleep(uint32_t ticks) {
    // nanosleep writes the unslept time back into left when a signal interrupts it, so the loop
    // sleeps only the remainder and not the full span again.
    struct timespec left = nuTicksToTimespec(ticks);
    while (gNanosleep.load()(&left, &left) < 0 && errno == EINTR) {
    }
}

void NU_Relinquish(void) { sched_yield(); }

}  // extern "C"

