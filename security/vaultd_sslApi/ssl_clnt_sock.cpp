/*
 * Opens client TLS connections by way of vaultd's local proxy socket. connectImpl connects a Unix
 * stream socket, sends one fixed-size ClntProxyConnReq and, if asked to wait, polls through
 * isConnectedImpl until one ClntProxyStatus has arrived. With wait 0 the caller gets the
 * descriptor right after the request is sent and must poll it until the result is no longer 2.
 * Return codes tell success from failure; the reason is left in the secErr last-error record,
 * which has to be set before the failure exit runs.
 */
#include "ssl_clnt_sock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "sec_err.h"
#include "sec_log.h"
#include "sec_req_api.h"

static const char kSecLogModule[] = "vaultd_sslApi/ssl_clnt_sock";

namespace {

// This proves only that the path exists, not that anyone listens on it; a path left by a dead
// proxy shows up later as ECONNREFUSED from connect().
bool proxyExists() {
    struct stat sb {};
    return stat(kSslClntProxySockPath, &sb) == 0;
}

// The constant -1 lets callers return this call directly. Pass dump as false after a status check,
// because isConnectedImpl has already dumped the record. A negative sock means there is nothing to
// close.
int failSock(int sock, bool dump) {
    if (dump)
        secErr_dumpLast("secSock_connect");
    if (sock >= 0)
        close(sock);
    return -1;
}

int isConnectedImpl(const char* fn, int sock, ClntProxyConnInfo* info);

// Returns a connected descriptor that the caller must close, or -1 with the socket already closed.
// info is written only when a complete status has been read, so it stays untouched after a timeout
// or with wait 0.
int connectImpl(const char* fn, uint32_t appType, const char* target, int wait,
                int setupTimeout, int ipTos, ClntProxyConnInfo* info, bool ex) {
    if (!target) {
        SEC_LOG(SEC_EROR, "%s: NULL srvr addr", fn);
        secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "bad srvr addr arg");
        return failSock(-1, true);
    }
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        // errno is saved first, since the logging call may change it.
        const int e = errno;
        SEC_LOG(SEC_EROR, "%s: socket() error %d", fn, e);
        secErr_set(SEC_ERR_SYS, static_cast<uint32_t>(e), "socket creation");
        return failSock(-1, true);
    }
    SEC_LOG(SEC_GENR, "%s: trying conn to <%s>", fn, target);
    if (ex) {
        // Lets SET_SOCK_OPT and GET_SOCK_OPT name this connection.
        sockaddr_un own{};
        own.sun_family = AF_UNIX;
        snprintf(own.sun_path, sizeof own.sun_path, "/tmp/clntSock_%d", sock);
        // A name left by an earlier socket with the same descriptor number would make bind() fail
        // with EADDRINUSE.
        unlink(own.sun_path);
        (void)bind(sock, reinterpret_cast<sockaddr*>(&own), sizeof own);
    }
    if (!proxyExists()) {
        SEC_LOG(SEC_EROR, "** no vaultd?! no SSL/TLS proxy srvr sock <%s>", kSslClntProxySockPath);
        secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_NO_SERVICE, "vaultd not running");
        return failSock(sock, true);
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", kSslClntProxySockPath);
    if (connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        const int e = errno;
        SEC_LOG(SEC_EROR, "** failed to connect() to vaultd, errno %d", e);
        // ENOENT means that the path vanished after proxyExists() had seen it. ECONNREFUSED means
        // that the path is there but has no listener.
        if (e == ENOENT)
            secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_ERR_EXIT, "vaultd exited abnormally?!");
        else if (e == ECONNREFUSED)
            secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_NO_SERVICE, "vaultd nor running?!");
        else
            secErr_set(SEC_ERR_SYS, static_cast<uint32_t>(e), "connect to vaultd failed");
        return failSock(sock, true);
    }
    // The name has done its part: vaultd saw it at accept.
    if (ex) {
        char own[32];
        snprintf(own, sizeof own, "/tmp/clntSock_%d", sock);
        unlink(own);
    }
    // Zero-filling keeps stack contents out of the unused bytes that are sent to vaultd.
    ClntProxyConnReq rq{};
    rq.appType = appType;
    snprintf(rq.target, sizeof rq.target, "%s", target);
    rq.connId = secSock_connId(sock);
    rq.setupTimeout = setupTimeout;
    rq.ipTos = ipTos;
    ssize_t sent = -1;
    int e = 0;
    // Only EINTR and EAGAIN are retried. Ten attempts have nine pauses of 20 ms between them, so
    // this loop sleeps for 180 ms at most.
    for (int tries = 1; tries <= 10; ++tries) {
        // With MSG_NOSIGNAL a closed peer gives EPIPE, handled below, where SIGPIPE would by
        // default end the process.
        sent = send(sock, &rq, sizeof rq, MSG_NOSIGNAL);
        e = errno;
        if (sent >= 0 || (e != EINTR && e != EAGAIN))
            break;
        if (tries == 10) {
            SEC_LOG(SEC_EROR, "all vaultd() retries failed, give up");
            break;
        }
        SEC_LOG(SEC_WARN, "send() conn req got %s, will retry", strerror(e));
        secClnt_sleepMs(20);
    }
    if (sent < 0 && (e == EPIPE || e == ECONNRESET)) {
        // A proxy that refuses at accept (too many connections, no memory) writes its status
        // and closes before it reads the request: that status is the answer.
        if (isConnectedImpl(fn, sock, info) == 1)
            return failSock(sock, false);
    }
    // An early refusal without a readable status also ends here, with e still holding the send()
    // error. A short send has no errno of its own, so EIO takes its place.
    if (sent != static_cast<ssize_t>(sizeof rq)) {
        if (sent >= 0)
            e = EIO;
        SEC_LOG(SEC_EROR, "** failed to send() conn req to vaultd, errno %d", e);
        secErr_set(SEC_ERR_SYS, static_cast<uint32_t>(e), "send to vaultd failed");
        return failSock(sock, true);
    }
    if (!wait) {
        SEC_LOG(SEC_GENR, "SSL/TLS waiting, <%s>, fd %d", target, sock);
        return sock;
    }
    // Seconds: -1 selects 75 and 0 selects 15; other values are used as given.
    const int setup = setupTimeout == -1 ? 75 : setupTimeout == 0 ? 15 : setupTimeout;
    // Two seconds of grace let vaultd's own timeout answer first. At 50 ms a poll there are 20
    // polls a second: setupTimeout 0 gives (15 + 2) * 20 = 340 polls, or 17 seconds.
    const long polls = (static_cast<long>(setup) + 2) * 20;
    for (long i = 0; i < polls; ++i) {
        const int r = ex ? secSock_isConnectedEx(sock, info) : secSock_isConnected(sock);
        if (r == 0) {
            SEC_LOG(SEC_GENR, "SSL/TLS active to <%s>, fd %d", target, sock);
            return sock;
        }
        if (r == 1) {
            SEC_LOG(SEC_EROR, "** SSL/TLS failed to <%s>", target);
            // No new error is set, so the reason taken from the status remains the last error.
            return failSock(sock, false);
        }
        secClnt_sleepMs(50);
    }
    SEC_LOG(SEC_EROR, "** SSL/TLS timed out to <%s>", target);
    secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_TIMEOUT, "ssl setup timeout");
    return failSock(sock, false);
}

// Returns 0 when connected, 1 on failure and 2 while no status has arrived. Reading the status
// consumes it, so do not call again after 0: the next bytes on the socket belong to the
// connection's data.
int isConnectedImpl(const char* fn, int sock, ClntProxyConnInfo* info) {
    if (sock < 0) {
        SEC_LOG(SEC_EROR, "%s: bad clnt sock fd %d", fn, sock);
        secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "bad client socket");
        secErr_dumpLast(fn);
        return 1;
    }
    const int flags = fcntl(sock, F_GETFL);
    // The descriptor is switched to non-blocking just for this check, so that a poll cannot hang.
    // One that was non-blocking already is left as it is.
    const bool wasBlocking = flags >= 0 && !(flags & O_NONBLOCK);
    if (wasBlocking && fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        const int e = errno;
        SEC_LOG(SEC_EROR, "failed to set tmp non-blocking on clnt sock fd %d", sock);
        secErr_set(SEC_ERR_SYS, static_cast<uint32_t>(e), "failed sock non-blocking");
        secErr_dumpLast(fn);
        return 1;
    }
    ClntProxyStatus status{};
    const ssize_t n = recv(sock, &status, sizeof status, 0);
    const int e = errno;
    int result = 1;
    if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)) {
        // Pending is not an error: clearing the record also keeps the check at the end from
        // dumping an old one.
        secErr_clear();
        result = 2;
    } else if (n < 0) {
        SEC_LOG(SEC_EROR, "** failure in recv() SSL/TLS status from vaultd, errno %d", e);
        secErr_set(SEC_ERR_SYS, static_cast<uint32_t>(e), "recv() from vaultd failed");
    } else if (n == 0) {
        SEC_LOG(SEC_EROR, "** vaultd proxy closed conn ?!");
        // A close without a status has two readings: if the socket path is gone, vaultd has
        // exited; if it is still there, the connection was dropped for want of resources and a
        // retry may work.
        if (!proxyExists()) {
            SEC_LOG(SEC_EROR, "** no vaultd ?! no SSL/TLS proxy srvr sock <%s>",
                    kSslClntProxySockPath);
            secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_ERR_EXIT, "vaultd exited?!");
        } else {
            SEC_LOG(SEC_EROR, "** vaultd out of resources?! retry later");
            secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_RESOURCE_BUSY, "vaultd out of resources?!");
        }
    } else if (n == static_cast<ssize_t>(sizeof status)) {
        // Copied before errcode is looked at, so a refused connection still hands its summary to
        // the caller.
        if (info)
            memcpy(info, &status.info, sizeof *info);
        if (status.errcode == 0) {
            secErr_clear();
            SEC_LOG(SEC_GENR, "connected to target via vaultd");
            result = 0;
        } else {
            SEC_LOG(SEC_EROR, "** failed to connect to target");
            // The text came over the socket, so it is terminated here before being used as a
            // string.
            status.description[sizeof status.description - 1] = '\0';
            secErr_set(status.errcode, status.subcode, status.description);
        }
    } else {
        // A status cut short is a failure; the remaining bytes are not waited for.
        SEC_LOG(SEC_EROR, "** bad SSL/TLS status response from vaultd ?!");
        secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_REP, "bad internal status response");
    }
    // A caller that relies on blocking reads could not use the socket in the wrong mode, so a
    // failed restore turns even a success into 1.
    if (wasBlocking && fcntl(sock, F_SETFL, flags) < 0) {
        const int e2 = errno;
        SEC_LOG(SEC_EROR, "failed to restore blocking on clnt sock fd %d", sock);
        secErr_set(SEC_ERR_SYS, static_cast<uint32_t>(e2), "failed sock blocking");
        result = 1;
    }
    if (secErr_getLast().errClass != SEC_ERR_NONE)
        secErr_dumpLast(fn);
    return result;
}

}  // namespace

// Packs 01 into the top two bits, the low 16 bits of the pid into bits 14 to 29 and the low 12
// bits of the descriptor into the bottom. Pid 0x1234 with descriptor 5 gives 0x448D0005. Valid
// input therefore never yields a negative id, but descriptors 4096 apart share one.
int secSock_connId(int sock) {
    const pid_t pid = getpid();
    if (sock < 0 || pid <= 0)
        return -1;
    return static_cast<int>(0x40000000u + ((static_cast<uint32_t>(pid) & 0xFFFFu) << 14) +
                            (static_cast<uint32_t>(sock) & 0xFFFu));
}

int secSock_connect(uint32_t appType, const char* target, int wait, int setupTimeout, int ipTos) {
    return connectImpl("secSock_connect", appType, target, wait, setupTimeout, ipTos, nullptr,
                       false);
}

int secSock_isConnected(int sock) { return isConnectedImpl("secSock_isConnected", sock, nullptr); }

int secSock_connectEx(uint32_t appType, const char* target, int wait, int setupTimeout,
                      int ipTos, ClntProxyConnInfo* info) {
    return connectImpl("secSock_connectEx secSock_connect", appType, target, wait, setupTimeout,
                       ipTos, info, true);
}

int secSock_isConnectedEx(int sock, ClntProxyConnInfo* info) {
    return isConnectedImpl("secSock_isConnectedEx secSock_isConnected", sock, info);
}
