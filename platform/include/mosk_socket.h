// Socket layer of the platform library: host sockets with BSD meaning. Waits
// count ticks of 10 ms. Every call returns a negative errno value on failure
// and leaves errno set to the same error.
#pragma once

#include <stdint.h>
#include <sys/select.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    NU_TICK_MS = 10,

    // NU_Socket families and types.
    NU_FAMILY_UNIX = 1,
    NU_FAMILY_IP = 2,
    NU_TYPE_STREAM = 0,
    NU_TYPE_DGRAM = 1,
    NU_TYPE_RAW = 2,

    // NU_Select: nothing became ready within the time-out.
    NU_SELECT_TIMEOUT = -47,
};

// Time-outs: wait without a limit, or not at all.
#define NU_SUSPEND 0xFFFFFFFFu
#define NU_NO_SUSPEND 0u

// NU_Connect results of a non-blocking socket whose connection goes on.
#define NU_CONNECT_IN_PROGRESS (-115) /* -EINPROGRESS */
#define NU_CONNECT_ALREADY (-114)     /* -EALREADY */

// New socket: family NU_FAMILY_IP or NU_FAMILY_UNIX, type NU_TYPE_*,
// protocol 0 for the type's own. Returns the descriptor.
int NU_Socket(int family, int type, int protocol);

int NU_SetFlag_Nonblocking(int sock);
int NU_SetFlag_Blocking(int sock);

// 0 when connected. A non-blocking socket returns NU_CONNECT_IN_PROGRESS (or
// NU_CONNECT_ALREADY while an earlier attempt goes on) with errno EINPROGRESS
// (EALREADY); select it for writing and read SO_ERROR for the outcome.
int NU_Connect(int sock, const struct sockaddr* addr, socklen_t addrLen);

// BSD select over the sets (any may be NULL) for at most `ticks` ticks
// (NU_SUSPEND: no limit). 0: something is ready, the sets say what;
// NU_SELECT_TIMEOUT: nothing within the time-out (the sets are cleared);
// another negative value on error. A signal does not end the wait early.
int NU_Select(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, uint32_t ticks);

// Sends all `len` bytes (a blocking socket is written until done; a
// non-blocking one may send fewer). Returns the bytes sent. A peer that went
// away gives -EPIPE, never SIGPIPE.
int NU_Send(int sock, const void* buf, uint32_t len, int flags);

// Receives up to `len` bytes: their number, 0 when the peer closed.
int NU_Recv(int sock, void* buf, uint32_t len, int flags);

// Sends what the socket still holds at once (TCP: no coalescing delay).
int NU_Push(int sock);

// 1 while the socket is connected to its peer, else 0.
int NU_Is_Connected(int sock);

// Sleeps `ticks` ticks; a signal does not shorten it.
void NU_Sleep(uint32_t ticks);

// Lets other threads run.
void NU_Relinquish(void);

#ifdef __cplusplus
}
#endif
