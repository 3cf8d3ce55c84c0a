/*
 * Accepts TLS connections on up to kSslSrvSlots TCP ports and relays their decrypted bytes to a
 * local server on a Unix socket, and its answers back. Opening a listener fills a slot and
 * registers its socket with the application loop, whose callbacks then drive accept, handshake and
 * both directions of each connection. Every direction has a single buffer, and its source is not
 * read again until that buffer is empty, so a slow side holds back the fast one. A timer drops
 * clients that do not finish the handshake. Listeners can be saved to a cache file, which
 * InitSSLServerSystem reads to open them again.
 */
#include "sec_ssl_srv.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "sec_apploop.h"
#include "sec_kit.h"
#include "sec_log.h"
#include "sec_res.h"

static const char kSecLogModule[] = "vaultd_ssl/sec_ssl_srv";

namespace {

struct Listener;

enum ConnState : uint32_t { CON_CREATED = 0, CON_ACCEPTED = 1, CON_DATA = 2, CON_RELEASED = 3 };

// One client and its link to the local server. It is made with calloc and ended with free, so it
// may hold no member that needs a constructor. A descriptor of -1 means not open, and localAddrLen
// above 0 means that a socket file was bound and has to be unlinked.
struct Conn {
    uint32_t id;
    uint32_t state;
    int tlsSd;
    int localSd;
    sockaddr_in peer;
    sockaddr_in local;
    Listener* listener;
    sockaddr_un localAddr;
    socklen_t localAddrLen;
    SecKitTls* tls;
    int handshakeDone;
    int64_t acceptedMs;
    int tlsLen;                    // bytes read from TLS
    // Always between 0 and tlsLen; the bytes from tlsSent up to tlsLen are still owed to the local
    // server. Both go back to 0 together when the record has been passed on.
    int tlsSent;                   // of those, bytes the local server took already
    unsigned char tlsBuf[kSslSrvBufLen];
    int srvLen;                    // bytes from the local server not yet written to TLS
    unsigned char srvBuf[kSslSrvBufLen];
    Conn* next;
};

// A slot for one listening port. addr is in network byte order and port in host order.
// Value-initialising a slot sets sd to 0, which is a valid descriptor, so it has to be set to -1
// straight afterwards.
struct Listener {
    uint32_t port;
    uint32_t addr;
    int sd;
    int backlog;
    uint32_t active;
    sockaddr_in bound;
    SecKitTlsCtx* ctx;
    char localPath[kSslSrvPathLen];
};

// All of it under the loop's lock (see the header).
struct SrvState {
    Listener slots[kSslSrvSlots];
    int activeCount;
    Conn* conns;
    uint32_t nextId;
    int sweepTimer = -1;
    int injectErrno;
};
SrvState gSrv;

char gVarDir[96] = "/var";
// Uses the monotonic clock, so setting the system time neither expires handshakes nor extends
// them. 5 s and 250000000 ns give 5250.
int64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
SslSrvClock gClock = monotonicMs;

// Holds the loop's lock for a scope, so the early returns in the public functions release it as
// well. Copying is disabled because a copy would unlock a second time.
class LoopLock {
public:
    LoopLock() { secLoop_lock(); }
    ~LoopLock() { secLoop_unlock(); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;
};

// gVarDir holds at most 95 characters and the name adds 18, so the result of 113 fits the callers'
// 160-byte buffers.
void cachePath(char* out, size_t n) { snprintf(out, n, "%s/.sslsrvlisencache", gVarDir); }

// Takes the address in network byte order and writes into the caller's buffer, which it also
// returns so that the call can stand inside a log statement. A failed conversion gives "?".
const char* ipText(uint32_t netAddr, char* buf, size_t n) {
    in_addr a{};
    a.s_addr = netAddr;
    if (!inet_ntop(AF_INET, &a, buf, static_cast<socklen_t>(n)))
        snprintf(buf, n, "?");
    return buf;
}

// The kit's error line, then the queue cleared.
void kitErrLine() {
    fprintf(stderr, "%lu:%lu:NA:0:\n", static_cast<unsigned long>(pthread_self()),
            static_cast<unsigned long>(secKit_errPeekLast()));
    // Entries left in the queue would otherwise be reported later as the error of another
    // connection.
    secKit_errClear();
}

// Plain ranges do not depend on the locale and accept any char, whereas isxdigit is undefined for
// negative values.
bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Declared ahead because the callback and armSweep refer to each other.
void onSweepTimer(void*, int);

// The loop's timers fire once: the sweep arms the next while a listener runs.
void armSweep() { gSrv.sweepTimer = addTimer(1, 0, onSweepTimer, nullptr, "sslsrv handshakes"); }

// The stored id is spent once the timer has fired. Setting it to -1 lets the next listener arm a
// new timer when none is active now.
void onSweepTimer(void*, int) {
    secSslSrv_sweep();
    gSrv.sweepTimer = -1;
    if (gSrv.activeCount > 0)
        armSweep();
}

int SSLServerReadHandler(int fd, void* data);
int SSLServerWriteHandler(int fd, void* data);
// Both this and LocalServerWriteHandler are registered by ConnectToLocalServer, ahead of their
// definitions.
int RecvFromServer(int fd, void* data);
int LocalServerWriteHandler(int fd, void* data);
int AcceptSSLServerConnection(int fd, void* data);

// Ends a connection in whatever stage it has reached and frees it. The caller must not touch the
// pointer afterwards, which is why serveTls reports a release with -1.
void ReleaseConnection(Conn* c) {
    c->state = CON_RELEASED;
    // Walks the links rather than the nodes, so removing the head needs no special case.
    for (Conn** p = &gSrv.conns; *p; p = &(*p)->next) {
        if (*p == c) {
            *p = c->next;
            break;
        }
    }
    if (c->tlsSd >= 0) {
        // Taken out of the loop before the descriptor is closed. The number can be reused at once,
        // and a stale entry would then call back with a freed connection.
        delSock(c->tlsSd, 0, 0);
        shutdown(c->tlsSd, SHUT_WR);
        close(c->tlsSd);
    }
    if (c->localSd >= 0) {
        delSock(c->localSd, 0, 0);
        close(c->localSd);
    }
    if (c->localAddrLen > 0)
        unlink(c->localAddr.sun_path);
    secKit_tlsFree(c->tls);
    // Both buffers may hold decrypted traffic, so they are wiped before the memory goes back to
    // the heap.
    secKit_cleanse(c->tlsBuf, sizeof c->tlsBuf);
    secKit_cleanse(c->srvBuf, sizeof c->srvBuf);
    free(c);
    secKit_errClear();
}

// The order matters: first no new connections, then the existing ones end, then the context they
// use is freed, and last the socket is closed.
void DestroyServerContext(Listener* l) {
    if (l->sd >= 0)
        delSock(l->sd, 0, 0);
    // Connections use the context: they end with it.
    for (Conn* c = gSrv.conns; c;) {
        // Read before the release, because ReleaseConnection frees the node.
        Conn* next = c->next;
        if (c->listener == l)
            ReleaseConnection(c);
        c = next;
    }
    secKit_tlsCtxFree(l->ctx);
    l->ctx = nullptr;
    if (l->sd >= 0) {
        shutdown(l->sd, SHUT_RDWR);
        close(l->sd);
        l->sd = -1;
    }
}

// Empties a slot completely or partly opened, so the failure path of opening uses it too. Returns
// -1 only for a null pointer.
int sec_server_socket_release(Listener* l) {
    if (!l)
        return -1;
    // Remembered before the slot is wiped, so that releasing an inactive slot does not lower the
    // count.
    const bool wasActive = l->active != 0;
    l->active = 0;
    DestroyServerContext(l);
    *l = Listener{};
    l->sd = -1;
    if (wasActive && gSrv.activeCount > 0)
        --gSrv.activeCount;
    // With the last listener gone there is no handshake left to watch, so the sweep stops. The
    // next listener starts it again.
    if (gSrv.activeCount == 0 && gSrv.sweepTimer >= 0) {
        delTimerIf(gSrv.sweepTimer, onSweepTimer, nullptr);
        gSrv.sweepTimer = -1;
    }
    return 0;
}

// The LSC, else the MIC; references taken under the global mutex.
int CreateSSlServerContext(Listener* l) {
    SecKitCert* cert = nullptr;
    SecKitPkey* key = nullptr;
    // The MIC is asked for only when the LSC cannot be had, and the start fails when neither is
    // there.
    if (secRes_identity(SEC_ID_LSC, &cert, &key) != 0 &&
        secRes_identity(SEC_ID_MIC, &cert, &key) != 0) {
        SEC_LOG(SEC_EROR, "Unable to load server certificate");
        return -3;
    }
    l->ctx = secKit_tlsServerCtxNew(secRes_kitLib(), cert, key, nullptr);
    // Our references are dropped whether or not the context was made, so both outcomes leave
    // nothing to free in the caller.
    secKit_certFree(cert);
    secKit_pkeyFree(key);
    if (!l->ctx) {
        SEC_LOG(SEC_EROR, "Unable to use server certificate");
        return -4;
    }
    return 0;
}

int InitServerSocket(Listener* l) {
    const int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sd < 0) {
        SEC_LOG(SEC_EROR, "InitServerSocket:socket creation failed(%m)");
        return -1;
    }
    const int one = 1;
    // Lingering off: close() returns at once and the kernel sends what is queued, so the loop is
    // not held up.
    const linger off{};
    setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Lets a restarted listener bind while connections of the earlier one are still in TIME_WAIT.
    setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // No SO_REUSEPORT: another program could then bind the same port beside us.
    setsockopt(sd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    l->bound = sockaddr_in{};
    l->bound.sin_family = AF_INET;
    // The port is converted, while addr below is used as it is because it already has network byte
    // order.
    l->bound.sin_port = htons(static_cast<uint16_t>(l->port));
    l->bound.sin_addr.s_addr = l->addr;
    if (bind(sd, reinterpret_cast<sockaddr*>(&l->bound), sizeof l->bound) != 0) {
        SEC_LOG(SEC_EROR, "InitServerSocket:Error while binding port %d (%m)",
                static_cast<int>(l->port));
        close(sd);
        return -2;
    }
    if (listen(sd, l->backlog) != 0) {
        SEC_LOG(SEC_EROR, "InitServerSocket: Error while listen (%m)");
        close(sd);
        return -3;
    }
    // Stored only on success. The failure paths above close sd themselves, and the slot's -1 then
    // keeps the release from closing it again.
    l->sd = sd;
    return 0;
}

void closeByPath(const char* path) {
    for (Listener& l : gSrv.slots) {
        if (l.active && strncasecmp(l.localPath, path, kSslSrvPathLen) == 0) {
            sec_server_socket_release(&l);
            // Leaves at once: the release has wiped the slot, and path may point into that very
            // slot, as it does when opening a listener fails.
            return;
        }
    }
}

// Called for the first decrypted record, so a client that fails its handshake never reaches the
// local server. The socket is bound to a name built from both TCP addresses, from which the local
// server can tell who is connected.
int ConnectToLocalServer(Conn* c) {
    const int sd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sd < 0) {
        SEC_LOG(SEC_EROR, "CreateServerLocalSocket:socket() failed(%m)\n");
        return -1;
    }
    c->localAddr = sockaddr_un{};
    c->localAddr.sun_family = AF_UNIX;
    char prefix[sizeof c->localAddr.sun_path];
    if (secSslSrv_prxyPath(c->peer, c->local, prefix, sizeof prefix) != 0) {
        close(sd);
        return -1;
    }
    snprintf(c->localAddr.sun_path, sizeof c->localAddr.sun_path, "%s", prefix);
    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    unlink(c->localAddr.sun_path);
    if (bind(sd, reinterpret_cast<sockaddr*>(&c->localAddr), sizeof c->localAddr) != 0) {
        SEC_LOG(SEC_EROR, "client bind loacl address failed(%m)");
        close(sd);
        return -1;
    }
    // Set only after bind has succeeded, so ReleaseConnection removes just a file that this
    // connection made. It also covers the failures below, which close sd but leave the file.
    c->localAddrLen = sizeof c->localAddr;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    // The path was checked to fit when the listener was made.
    const size_t n = strnlen(c->listener->localPath, sizeof to.sun_path - 1);
    memcpy(to.sun_path, c->listener->localPath, n);
    if (connect(sd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        SEC_LOG(SEC_EROR, "srvr connect failed , errno %d", errno);
        close(sd);
        return -1;
    }
    // Switched after connect, so connect either succeeds or fails here and no pending state has to
    // be handled.
    setSockNonBlocking(sd);
    if (addSock(sd, RecvFromServer, c, LocalServerWriteHandler, c, "localserver") != 0) {
        SEC_LOG(SEC_EROR, "AcceptSSLServerConnection addSock failed, local server sock");
        close(sd);
        return -1;
    }
    // Stored once the loop knows the socket. Before that the failure paths close sd, and
    // ReleaseConnection sees -1.
    c->localSd = sd;
    return 0;
}

// 0 all sent, 1 kept until the local server takes more (the TLS side is not
// read meanwhile), -1 failed.
int SendToServer(Conn* c) {
    if (c->localSd < 0 && ConnectToLocalServer(c) != 0)
        return -1;
    // Never waits: a local server that is slower than its client (an upload)
    // holds the client back until it has taken these bytes.
    while (c->tlsSent < c->tlsLen) {
        const ssize_t n = send(c->localSd, c->tlsBuf + c->tlsSent,
                               static_cast<size_t>(c->tlsLen - c->tlsSent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            // A partial send moves the start forward: if 1500 of 4000 bytes are taken, the next
            // round offers the remaining 2500 from offset 1500.
            c->tlsSent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // With reading switched off, the client's data piles up in TCP until its sender has to
            // wait. LocalServerWriteHandler turns it on again after the rest has been taken.
            setSockOpMode(c->tlsSd, 0, 0, "local server full");
            reqSockWr(c->localSd);
            return 1;
        }
        SEC_LOG(SEC_EROR, "send failed..pCon=%x,errno=%d",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(c)), errno);
        return -1;
    }
    c->tlsLen = 0;
    c->tlsSent = 0;
    return 0;
}

// 0 written or kept for later, -1 released.
int WriteToSSLConnection(Conn* c) {
    // Sends what RecvFromServer left in srvBuf. While srvLen stays above 0 the buffer is not
    // refilled, so a repeated attempt offers the same bytes at the same place.
    const int n = secKit_tlsSend(c->tls, c->srvBuf, c->srvLen);
    if (n == kSecKitTlsAgain) {
        // Kept until the TLS socket can take it; the local server waits meanwhile.
        setSockOpMode(c->localSd, 0, 0, "tls write pending");
        // Brings the control back through SSLServerWriteHandler, which repeats the write when the
        // socket has room.
        reqSockWr(c->tlsSd);
        return 0;
    }
    if (n <= 0)
        SEC_LOG(SEC_EROR, "WriteToSSLConnection ERROR: Write error");
    c->srvLen = 0;
    if (c->localSd >= 0)
        setSockOpMode(c->localSd, 0, 1, "tls write done");
    return 0;
}

// The handshake, then every record the connection holds: 0, or -1 released.
int serveTls(Conn* c) {
    // The handshake can take several calls. A negative result means that it needs more traffic, 0
    // that it failed and a positive one that it is done, after which the same call goes on to read
    // data.
    if (!c->handshakeDone) {
        const int r = secKit_tlsAccept(c->tls);
        if (r < 0) {
            if (secKit_tlsWantsWrite(c->tls))
                reqSockWr(c->tlsSd);
            return 0;
        }
        if (r == 0) {
            SEC_LOG(SEC_EROR, "SSLServerReadHandler Handshake failure");
            kitErrLine();
            ReleaseConnection(c);
            return -1;
        }
        c->handshakeDone = 1;
        SEC_LOG(SEC_INFO, "SSLServerReadHandler handshake done(ssl sd=%d) %s %s", c->tlsSd,
                secKit_tlsVersionName(c->tls), secKit_tlsCipherName(c->tls));
    }
    // One wake-up may have brought several records, and the TLS layer may hold decrypted bytes for
    // which the socket will not signal again. So it reads until told to wait.
    for (;;) {
        if (c->tlsLen > 0)
            return 0;   // the local server has not taken the last record yet
        const int n = secKit_tlsRecv(c->tls, c->tlsBuf, kSslSrvBufLen - 1);
        if (n > 0) {
            c->state = CON_DATA;
            c->tlsLen = n;
            c->tlsSent = 0;
            const int sent = SendToServer(c);
            if (sent < 0) {
                ReleaseConnection(c);
                return -1;
            }
            if (sent > 0)
                return 0;
            continue;
        }
        if (n == kSecKitTlsAgain) {
            // The TLS layer may need to send before it can read on. Waiting for input alone could
            // then stall the connection.
            if (secKit_tlsWantsWrite(c->tls))
                reqSockWr(c->tlsSd);
            return 0;
        }
        if (n == 0)
            SEC_LOG(SEC_INFO, "SSLServerReadHandler Connection closed by peer");
        else {
            SEC_LOG(SEC_EROR, "SSLServerReadHandler System call error (ssl_err=%d,ret=%d,errno=%d)",
                    n, n, errno);
            kitErrLine();
        }
        ReleaseConnection(c);
        return -1;
    }
}

int SSLServerReadHandler(int, void* data) {
    // The result can be ignored: when the connection was released there is nothing left to do with
    // it.
    serveTls(static_cast<Conn*>(data));
    return 0;
}

int SSLServerWriteHandler(int, void* data) {
    Conn* c = static_cast<Conn*>(data);
    // A kept answer goes first. If it is still not out, the socket is full and serveTls waits for
    // the next call.
    if (c->srvLen > 0) {
        WriteToSSLConnection(c);
        if (c->srvLen > 0)
            return 0;
    }
    // The write event may have been asked for by the handshake or by a read that had to send
    // first, so both are resumed here.
    serveTls(c);
    return 0;
}

// The local server can take more: the kept bytes first, then the records
// the TLS side holds (they may be buffered already, so they are read now).
int LocalServerWriteHandler(int, void* data) {
    Conn* c = static_cast<Conn*>(data);
    const int sent = SendToServer(c);
    if (sent < 0) {
        ReleaseConnection(c);
        return 0;
    }
    if (sent == 0) {
        // Reading is switched on before serveTls, not after. serveTls may switch it off again for
        // a new record the local server does not take, or may free the connection.
        setSockOpMode(c->tlsSd, 0, 1, "local server drained");
        serveTls(c);
    }
    return 0;
}

int RecvFromServer(int fd, void* data) {
    Conn* c = static_cast<Conn*>(data);
    // The previous answer is still waiting for the TLS side, and reading now would overwrite it.
    if (c->srvLen > 0)
        return 0;
    const ssize_t n = read(fd, c->srvBuf, sizeof c->srvBuf);
    // Nothing to read at the moment; the connection stays and the loop calls again.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    if (n <= 0) {
        SEC_LOG(SEC_INFO, "Error while read...errno=%d", n == 0 ? 0 : errno);
        // The local server ended its answer: a close-notify tells the client that it is
        // whole, not cut. Never written to a client that has hung up (the write could
        // raise SIGPIPE).
        pollfd p{c->tlsSd, POLLRDHUP, 0};
        // A zero timeout makes this a plain look at the socket. poll returns 0 only if no event is
        // there, and it reports errors and hang-ups even though just POLLRDHUP was asked for.
        if (n == 0 && c->handshakeDone && poll(&p, 1, 0) == 0)
            secKit_tlsShutdown(c->tls);
        ReleaseConnection(c);
        return 0;
    }
    c->srvLen = static_cast<int>(n);
    WriteToSSLConnection(c);
    return 0;
}

// These concern one client or a passing shortage: ECONNABORTED is a client that left before it was
// accepted, EMFILE a lack of descriptors. Something like EBADF is not listed and ends the
// listener.
bool transientAcceptErrno(int e) {
    return e == ECONNABORTED || e == EMFILE || e == ENFILE || e == ENOBUFS || e == EINTR ||
           e == EAGAIN || e == EWOULDBLOCK || e == EPROTO;
}

// Takes one connection and registers it. The handshake does not start here but in serveTls, when
// the client's first bytes arrive.
int AcceptSSLServerConnection(int fd, void* data) {
    Listener* l = static_cast<Listener*>(data);
    if (!l->active) {
        SEC_LOG(SEC_WARN, "Accepting connection which is being closed(sd=%d)", fd);
        return 0;
    }
    auto* c = static_cast<Conn*>(calloc(1, sizeof(Conn)));
    if (!c) {
        SEC_LOG(SEC_EROR, "Error in CreateConnectionObj : malloc failed....");
        return 0;
    }
    c->id = gSrv.nextId++;
    // calloc left 0 in both descriptors, which would be taken for an open one on release.
    c->tlsSd = -1;
    c->localSd = -1;
    c->listener = l;
    socklen_t len = sizeof c->peer;
    int sd = -1;
    // A planted error is used up by one call and accept4 is skipped, so the real client stays in
    // the queue for the next event.
    if (gSrv.injectErrno) {
        errno = gSrv.injectErrno;
        gSrv.injectErrno = 0;
    } else {
        sd = accept4(fd, reinterpret_cast<sockaddr*>(&c->peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    }
    if (sd < 0) {
        const int e = errno;
        SEC_LOG(SEC_EROR, "AcceptSSLServerConnection accept failed errno=%d", e);
        // Freed directly, because the connection is not in the list yet and owns nothing.
        free(c);
        // Only a fault of the listening socket itself ends the listener.
        if (!transientAcceptErrno(e))
            sec_server_socket_release(l);
        return 0;
    }
    c->tlsSd = sd;
    len = sizeof c->local;
    // Gives the address the client actually reached, which differs from the bound one if the
    // listener uses the wildcard address. It becomes part of the local socket's name.
    if (getsockname(sd, reinterpret_cast<sockaddr*>(&c->local), &len) != 0) {
        SEC_LOG(SEC_EROR, "AcceptSSLServerConnection getsockname failed errno=%d", errno);
        close(sd);
        free(c);
        sec_server_socket_release(l);
        return 0;
    }
    char ip[INET_ADDRSTRLEN];
    SEC_LOG(SEC_INFO, "AcceptSSLServerConnection Connection[ssl sd=%d]  %s:%d", sd,
            ipText(c->peer.sin_addr.s_addr, ip, sizeof ip), ntohs(c->peer.sin_port));
    // From here on the connection is in the list, so the failures below go through
    // ReleaseConnection.
    c->next = gSrv.conns;
    gSrv.conns = c;
    c->tls = secKit_tlsNew(l->ctx);
    if (!c->tls || secKit_tlsSetFd(c->tls, sd) != 0) {
        SEC_LOG(SEC_EROR, "AcceptSSLServerConnection Unable to create SSL structure");
        ReleaseConnection(c);
        return 0;
    }
    if (addSock(sd, SSLServerReadHandler, c, SSLServerWriteHandler, c, "sslcon") != 0) {
        SEC_LOG(SEC_EROR, "AcceptSSLServerConnection addSock failed, ssl connection sock");
        c->tlsSd = -1;  // not in the table: closed here
        shutdown(sd, SHUT_WR);
        close(sd);
        ReleaseConnection(c);
        return 0;
    }
    c->acceptedMs = gClock();
    c->state = CON_ACCEPTED;
    return 0;
}

}  // namespace

// Returns 1 only for an existing socket named <var dir>/secServer.sd.<hex>.<hex>, with 1 to 8
// digits in each part. With /var, "/var/secServer.sd.1a2b.3c" gives a = 4 and b = 2 and passes the
// name check; "123456789.1" fails with a = 9.
int secSslSrv_validLocalPath(const char* path) {
    if (!path)
        return 0;
    char prefix[128];
    snprintf(prefix, sizeof prefix, "%s/secServer.sd.", gVarDir);
    const size_t pre = strlen(prefix);
    // Bounded, so a path without a terminator is not read past the field size; it comes out as too
    // long and is refused.
    const size_t len = strnlen(path, kSslSrvPathLen);
    if (len >= kSslSrvPathLen || len >= sizeof(sockaddr_un{}.sun_path) ||
        strncmp(path, prefix, pre) != 0)
        return 0;
    // <hex>.<hex>: nothing that could leave the folder.
    const char* p = path + pre;
    size_t a = 0, b = 0;
    while (isHex(p[a]))
        ++a;
    if (a == 0 || a > 8 || p[a] != '.')
        return 0;
    while (isHex(p[a + 1 + b]))
        ++b;
    if (b == 0 || b > 8 || p[a + 1 + b] != '\0')
        return 0;
    struct stat sb {};
    // lstat does not follow links, so a symbolic link is refused even if it points to a socket.
    // The local server must already have made its socket at this time.
    return lstat(path, &sb) == 0 && S_ISSOCK(sb.st_mode) ? 1 : 0;
}

int secSslSrv_prxyPath(const sockaddr_in& peer, const sockaddr_in& local, char* out, size_t n) {
    const int w = snprintf(out, n, "%s/secServerPrxy%.8X:%.4X:%.8X:%.4X", gVarDir,
                           static_cast<unsigned>(peer.sin_addr.s_addr),
                           static_cast<unsigned>(peer.sin_port),
                           static_cast<unsigned>(local.sin_addr.s_addr),
                           static_cast<unsigned>(local.sin_port));
    return w > 0 && static_cast<size_t>(w) < n ? 0 : 1;
}

// Takes whole records only: two and a half records of data give 2, and the tail is ignored. The
// values are not judged here; opening the listener checks them.
int secSslSrv_parseCache(const unsigned char* data, size_t len, SslSrvCacheRec* out, int max) {
    int count = 0;
    for (size_t at = 0; count < max && at + kSslSrvCacheRecLen <= len; at += kSslSrvCacheRecLen) {
        memcpy(&out[count], data + at, kSslSrvCacheRecLen);
        // File content need not end with a terminator, and the path is used as a string from here
        // on.
        out[count].localPath[kSslSrvPathLen - 1] = '\0';
        ++count;
    }
    return count;
}

// Returns 0 when the listener runs, -1 when no slot is left and kSslSrvOpenFailed for bad
// arguments or a failed step.
int sec_server_socket_listen(uint32_t addr, uint32_t port, int backlog, const char* localPath) {
    LoopLock lock;
    char ip[INET_ADDRSTRLEN];
    ipText(addr, ip, sizeof ip);
    SEC_LOG(SEC_INFO, "sec_server_socket_listen(ip=%s,%d,%d,%s)", ip, static_cast<int>(port),
            backlog, localPath ? localPath : "");
    // A listener that runs already is no new one, even with both slots in use.
    for (const Listener& l : gSrv.slots) {
        // Compares address and port alone, so a repeated request succeeds without applying a
        // different path or backlog.
        if (l.active && l.port == port && l.addr == addr) {
            SEC_LOG(SEC_INFO, "Server already lisening on %s:%d", ip, static_cast<int>(port));
            return 0;
        }
    }
    if (gSrv.activeCount >= kSslSrvSlots) {
        SEC_LOG(SEC_EROR, "Max number of server listening request for port %d rejected",
                static_cast<int>(port));
        return -1;
    }
    // The upper limit matters because the port is later cut to 16 bits: 65536 would become 0, and
    // the system would then pick a port by itself.
    if (port == 0 || port > 0xFFFF || backlog <= 0 || !secSslSrv_validLocalPath(localPath)) {
        SEC_LOG(SEC_EROR, "sec_server_socket_listen: invalid arguments");
        return kSslSrvOpenFailed;
    }
    Listener* l = nullptr;
    for (Listener& s : gSrv.slots) {
        if (!s.active) {
            l = &s;
            break;
        }
    }
    if (!l)
        return -1;
    *l = Listener{};
    l->sd = -1;
    // Marked active and counted before the steps that can fail, because the release finds and
    // uncounts active slots only.
    l->active = 1;
    ++gSrv.activeCount;
    snprintf(l->localPath, sizeof l->localPath, "%s", localPath);
    l->port = port;
    l->addr = addr;
    l->backlog = backlog;
    // The steps depend on each other and stop at the first failure: certificate context, then
    // bound socket, then registration with the loop.
    const char* failed = nullptr;
    if (CreateSSlServerContext(l) != 0)
        failed = "Unable to create SSL Server context";
    else if (InitServerSocket(l) != 0)
        failed = "SSLServerThreadFunction:Unable to InitServerSocket";
    else if (addSock(l->sd, AcceptSSLServerConnection, l, nullptr, nullptr, "sslserver") != 0)
        failed = "addSock failed, ssl server sock";
    if (failed) {
        SEC_LOG(SEC_EROR, "%s", failed);
        kitErrLine();
        closeByPath(l->localPath);
        return kSslSrvOpenFailed;
    }
    // One timer serves all the listeners, so a second listener does not arm another.
    if (gSrv.sweepTimer < 0)
        armSweep();
    SEC_LOG(SEC_INFO, "sec_server_socket_listen(%d,%d,%s) SSL Server listening",
            static_cast<int>(port), backlog, l->localPath);
    return 0;
}

int sec_server_socket_close(const char* localPath) {
    LoopLock lock;
    if (!localPath)
        return -1;
    for (Listener& l : gSrv.slots) {
        if (l.active && strncasecmp(l.localPath, localPath, kSslSrvPathLen) == 0) {
            sec_server_socket_release(&l);
            return 0;
        }
    }
    return -1;
}

int WriteToSSLServerListenCache() {
    LoopLock lock;
    char path[160];
    cachePath(path, sizeof path);
    // Made anew, never through a link left at the path.
    unlink(path);
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // After fdopen the stream owns the descriptor and fclose closes both. Only if fdopen fails
    // must fd be closed separately.
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        SEC_LOG(SEC_EROR, "Error while creating cache %s file (%m) ", path);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    int rc = 0;
    for (const Listener& l : gSrv.slots) {
        if (!l.active)
            continue;
        // Zeroed first so that no stray memory gets into the file. Records follow the order of the
        // slots, and a failed write does not stop the ones after it.
        SslSrvCacheRec r{};
        r.addr = l.addr;
        r.port = l.port;
        r.backlog = static_cast<uint32_t>(l.backlog);
        memcpy(r.localPath, l.localPath, kSslSrvPathLen);
        if (fwrite(&r, sizeof r, 1, f) != 1)
            rc = -1;
    }
    // fwrite may only have filled the buffer, so a full disk can show up first at the flush.
    if (fflush(f) != 0)
        rc = -1;
    fclose(f);
    return rc;
}

int LoadSSLServerListenCache() {
    char path[160];
    cachePath(path, sizeof path);
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    SEC_LOG(SEC_INFO, "Reading cache entries");
    // Only as many records as there are slots are of use.
    unsigned char buf[kSslSrvCacheRecLen * kSslSrvSlots];
    size_t got = 0;
    // read may return less than asked for, so it continues until the buffer is full or the file
    // ends. After an error, the bytes already read are still used.
    while (got < sizeof buf) {
        const ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    SslSrvCacheRec recs[kSslSrvSlots];
    const int count = secSslSrv_parseCache(buf, got, recs, kSslSrvSlots);
    for (int i = 0; i < count; ++i) {
        char ip[INET_ADDRSTRLEN];
        SEC_LOG(SEC_INFO, "secServer listen info[%s ,%d,%d,%s]", ipText(recs[i].addr, ip, sizeof ip),
                static_cast<int>(recs[i].port), static_cast<int>(recs[i].backlog),
                recs[i].localPath);
        // The result is not checked, so a record that cannot be opened, for example because its
        // local server is not running yet, does not keep the others from opening.
        sec_server_socket_listen(recs[i].addr, recs[i].port, static_cast<int>(recs[i].backlog),
                                 recs[i].localPath);
    }
    return 0;
}

// Resets the slots and then reopens the cached listeners. The slots are overwritten without being
// released, so this belongs before any listener is opened.
int InitSSLServerSystem() {
    {
        // The inner block gives the lock back before the cache is read, since each listener opened
        // from it takes the lock itself.
        LoopLock lock;
        for (Listener& l : gSrv.slots) {
            l = Listener{};
            l.sd = -1;
        }
        gSrv.activeCount = 0;
    }
    char path[160];
    cachePath(path, sizeof path);
    if (access(path, F_OK) == 0) {
        SEC_LOG(SEC_INFO, "Loading SSL Server Listen info cache");
        LoadSSLServerListenCache();
    }
    SEC_LOG(SEC_INFO, "InitSSLServerSystem done");
    return 0;
}

void secSslSrv_shutdown() {
    LoopLock lock;
    for (Listener& l : gSrv.slots)
        if (l.active || l.sd >= 0 || l.ctx)
            sec_server_socket_release(&l);
    // Releasing a listener already ends its connections; this takes any that remain. Each release
    // removes the head of the list, so the loop comes to an end.
    while (gSrv.conns)
        ReleaseConnection(gSrv.conns);
}

// Releases connections whose handshake has not finished within the limit and returns how many. One
// that reached the limit exactly counts as late, while connections past the handshake are left
// alone however long they are idle.
int secSslSrv_sweep() {
    LoopLock lock;
    const int64_t now = gClock();
    int released = 0;
    for (Conn* c = gSrv.conns; c;) {
        Conn* next = c->next;
        if (!c->handshakeDone && now - c->acceptedMs >= kSslSrvHandshakeLimitMs) {
            SEC_LOG(SEC_WARN, "SSLServerReadHandler handshake not done within %d s (ssl sd=%d)",
                    kSslSrvHandshakeLimitMs / 1000, c->tlsSd);
            ReleaseConnection(c);
            ++released;
        }
        c = next;
    }
    return released;
}

int secSslSrv_numListeners() {
    LoopLock lock;
    return gSrv.activeCount;
}

int secSslSrv_numConnections() {
    LoopLock lock;
    int n = 0;
    for (const Conn* c = gSrv.conns; c; c = c->next)
        ++n;
    return n;
}

// Null restores /var, and longer names are cut to 95 characters. The directory goes into the cache
// path, the check of local paths and the proxy names, so it has to be set before listeners are
// opened.
void secSslSrv_setVarDir(const char* dir) {
    snprintf(gVarDir, sizeof gVarDir, "%s", dir ? dir : "/var");
}

// Null restores the monotonic clock. Accept times and the sweep use the same source, so changing
// it while handshakes are open mixes two time scales.
void secSslSrv_setClock(SslSrvClock clock) { gClock = clock ? clock : monotonicMs; }

// Makes the next accept fail with this errno, once. A value of 0 withdraws an error that has not
// been used yet.
void secSslSrv_injectAcceptErrno(int err) {
    LoopLock lock;
    gSrv.injectErrno = err;
}
