/*
 * Runs a local TLS relay: a root client connects over a Unix socket, sends one fixed-size request
 * naming a server, gets one status back, and from then on its plain bytes are exchanged with the
 * server inside TLS. Loop callbacks accept clients, collect the request and relay data; a detached
 * thread per connection resolves, connects and handshakes, then hands the record to the loop.
 * Records live in a fixed table under the loop lock, which the thread takes for short steps.
 * clpDelClnt tears a record down, but while the thread runs it just sets a cancel flag the thread
 * acts on.
 */
#include "ssl_clnt_proxy.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "mosk_sig3.h"
#include "sec_apploop.h"
#include "sec_err.h"
#include "sec_req.h"
#include "sec_log.h"
#include "sec_res.h"
#include "sec_util.h"
#include "ctl_util.h"
#include "sec_ctl.h"
#include "ssl_clnt_cache.h"
#include "vfy_srvr.h"

static const char kSecLogModule[] = "vaultd_ssl/ssl_clnt_proxy";

namespace {

// Each direction has one buffer holding one chunk: LenWrote is the offset already sent, LenToWrite
// what is left, so 1000 bytes with 300 sent read as 300 and 700. The next read into a buffer waits
// until its LenToWrite is 0. A field added here must also be reset in resetConn, which sets them
// one by one.
struct ClpConn {
    SecListElem link;  // first: the pool's lists
    uint8_t index;
    int32_t connId;
    uint8_t appType;
    uint8_t state;
    int clntSd;
    int srvrSd;
    SecKitTls* tls;
    const char* cipherList;
    int certPref;   // 0 MIC first, 1 LSC first
    int certUsed;   // 0 MIC, 1 LSC, -1 none
    const char* appTypeName;
    const char* displayName;
    const char* protoName;
    uint32_t clientAuth;
    uint32_t newSession;
    char target[kClntProxyTargetLen];
    char targetName[64];
    char targetIp[20];
    int targetPort;
    unsigned char c2s[kClpBufLen];
    int sLenToWrite;
    int sLenWrote;
    unsigned char s2c[kClpBufLen];
    int cLenToWrite;
    int cLenWrote;
    // sslReadPending, cWrUnfinished and cWrPending each own one count of the stop on server
    // reading, sWrBlockedOnRd one on client reading. Whoever sets a flag takes the count and
    // whoever clears it gives it back, so the two must change together. sWrUnfinished stops
    // nothing; it limits the log to one line per buffer.
    uint8_t sslReadPending, sWrBlockedOnRd, sWrUnfinished, cWrUnfinished, cWrPending;
    uint8_t sWrPending;  // client data waits for the server write: client reading stopped
    uint8_t renegStatus;
    int renegTimer;
    pthread_t setupTh;
    // While this is set the set-up thread owns the TLS object and the server socket, so nobody
    // else may free them.
    uint32_t threadRunning;
    // Atomic because the set-up thread polls it between steps without the loop lock.
    std::atomic<uint32_t> cancel;
    std::atomic<uint32_t> statusSent;
    int setupTimer;
    int setupTimeout;
    int ipTos;
    uint8_t blk[5];  // block counters by ClpDir
    time_t setupDone;
    // finishWrites permits the final flush and the TLS shutdown at close; a server-side failure
    // clears it, because writing to a broken session is pointless. The closed flags rule out the
    // side that is already gone.
    uint32_t finishWrites, clientClosed, serverClosed;
    uint32_t errCode, errSub;
    char errDesc[kSecErrDescLen];
    ClntProxyConnInfo info;
    SecVfyView vfy;  // the server-certificate check's view, written by the set-up thread
    char clientPath[20];
    pid_t peerPid;
    unsigned char req[sizeof(ClntProxyConnReq)];
    int reqLen;
    int reqTimer;
};

// All of it under the loop lock (see the header).
struct Proxy {
    ClpConn tbl[kClpTblSize];
    SecList list;
    int initialised;
    int sd = -1;
    // Refusals for low memory in a row; a client that passes the memory check sets it back to 0.
    int memFailures;
    char path[108] = "/tmp/sslClntProxySock";
    void (*restartHook)();
};
Proxy gP;

using LoopLock = SecLoopGuard;

// Correct as long as link stays the first member of ClpConn, so that both share one address.
ClpConn* connOf(SecListElem* e) { return reinterpret_cast<ClpConn*>(e); }

// Splits the time as timespec demands, nanoseconds below one second: 1500 ms becomes 1 s and
// 500000000 ns. A signal may end the sleep early, which the callers tolerate.
void sleepMs(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Puts a record back to its idle values without closing or freeing anything, so sockets and the
// TLS object must be released first. Descriptors become -1 because 0 is a valid one. index and
// link survive, since the record may be sitting in one of the pool's lists.
void resetConn(ClpConn* c) {
    const uint8_t index = c->index;
    const SecListElem link = c->link;
    // The buffers held the connection's plain text, so they are wiped before the record can serve
    // another client.
    secKit_cleanse(c->c2s, sizeof c->c2s);
    secKit_cleanse(c->s2c, sizeof c->s2c);
    c->connId = -1;
    c->appType = 0;
    c->state = CLP_FREE;
    c->clntSd = -1;
    c->srvrSd = -1;
    c->tls = nullptr;
    c->cipherList = "";
    c->certPref = 0;
    c->certUsed = -1;
    c->appTypeName = "(unknown type)";
    c->displayName = "(unknown)";
    c->protoName = "TLSv1";
    c->clientAuth = c->newSession = 0;
    c->target[0] = c->targetName[0] = c->targetIp[0] = '\0';
    c->targetPort = -1;
    c->sLenToWrite = c->sLenWrote = c->cLenToWrite = c->cLenWrote = 0;
    c->sslReadPending = c->sWrBlockedOnRd = c->sWrUnfinished = c->cWrUnfinished = 0;
    c->cWrPending = c->sWrPending = 0;
    c->renegStatus = CLP_NO_RENEG;
    c->renegTimer = -1;
    c->threadRunning = 0;
    c->cancel = 0;
    c->statusSent = 0;
    c->setupTimer = -1;
    c->setupTimeout = 0;
    c->ipTos = 0;
    memset(c->blk, 0, sizeof c->blk);
    c->setupDone = 0;
    c->finishWrites = 1;
    c->clientClosed = c->serverClosed = 0;
    c->errCode = c->errSub = 0;
    c->errDesc[0] = '\0';
    memset(&c->info, 0, sizeof c->info);
    memset(&c->vfy, 0, sizeof c->vfy);
    c->clientPath[0] = '\0';
    c->peerPid = 0;
    memset(c->req, 0, sizeof c->req);
    c->reqLen = 0;
    c->reqTimer = -1;
    c->index = index;
    c->link = link;
}

// ---- errors --------------------------------------------------------------------------

void setErrLocked(ClpConn* c, uint32_t code, uint32_t sub, const char* text) {
    // Callers record the precise cause first and may follow with a general one, which this test
    // then drops. Code 0 means that nothing has been recorded.
    if (c->errCode != 0)
        return;  // the first error wins
    c->errCode = code;
    c->errSub = sub;
    // Without a text, a system error is described by its errno: on Linux, sub 111 gives
    // "Connection refused". A sub of 0, as after a failed name lookup, has no such text.
    const char* t = text;
    if (!t)
        t = code == SEC_ERR_SYS ? (sub ? strerror(static_cast<int>(sub)) : "N/A") : "n/a";
    snprintf(c->errDesc, sizeof c->errDesc, "%s", t);
}

// The variant for code that does not hold the loop lock, mainly the set-up thread. Holding it
// already does no harm, since the lock nests.
void clpSetClntErr(ClpConn* c, uint32_t code, uint32_t sub, const char* text) {
    LoopLock g;
    setErrLocked(c, code, sub, text);
}

void clpClearClntErr(ClpConn* c) {
    LoopLock g;
    c->errCode = c->errSub = 0;
    c->errDesc[0] = '\0';
}

// ---- flow control --------------------------------------------------------------------

int dirFd(const ClpConn* c, int dir) { return dir <= CLP_CLNT_WR ? c->clntSd : c->srvrSd; }
// Like dirFd, this relies on the client directions being numbered before the server ones.
const char* dirSide(int dir) { return dir <= CLP_CLNT_WR ? "clnt" : "srvr"; }
const char* dirOp(int dir) { return dir == CLP_CLNT_RD || dir == CLP_SRVR_RD ? "rd" : "wr"; }

// Stops are counted per direction, because several reasons can hold at once. A client chunk
// waiting for the server makes the client-read count 1; a TLS write that must first read makes it
// 2; progress brings it to 1, still stopped; the finished write brings it to 0 and reading
// resumes. The loop is told just at the change from 0 to 1.
void clpDsblSock(ClpConn* c, int dir, const char* why) {
    LoopLock g;
    const char* outcome = "already dsbld";
    if (c->blk[dir]++ == 0) {
        outcome = "dsbld";
        if (dirFd(c, dir) >= 0)
            setSockOpMode(dirFd(c, dir), dir == CLP_CLNT_WR || dir == CLP_SRVR_WR, 0, why);
    }
    SEC_LOG(SEC_DBUG, "disable %s %s, (%s): %s LC %d, <%s> c:%d s:%d", dirSide(dir), dirOp(dir),
            why ? why : "why?!", outcome, c->blk[dir], c->target, c->clntSd, c->srvrSd);
}

// Takes back one stop; the loop watches the socket again when the last one goes. A call at count 0
// changes nothing, so the counter cannot wrap below zero.
void clpEnblSock(ClpConn* c, int dir, const char* why) {
    LoopLock g;
    const char* outcome = "already enbld";
    if (c->blk[dir] > 0) {
        outcome = "still dsbld";
        if (--c->blk[dir] == 0) {
            outcome = "enbld";
            if (dirFd(c, dir) >= 0)
                setSockOpMode(dirFd(c, dir), dir == CLP_CLNT_WR || dir == CLP_SRVR_WR, 1, why);
        }
    }
    SEC_LOG(SEC_DBUG, "enable %s %s, (%s): %s LC %d, <%s> c:%d s:%d", dirSide(dir), dirOp(dir),
            why ? why : "<why?!>", outcome, c->blk[dir], c->target, c->clntSd, c->srvrSd);
}

// ---- application types ----------------------------------------------------------------

struct AppType {
    const char* name;
    const char* ciphers;
    int certPref;     // 0 MIC first, 1 LSC first
    // With needCert set, set-up fails when neither certificate is available; otherwise the
    // handshake is tried without one.
    int needCert;
    int port;
};

// Null suites and TLS 1.0 need security level 0: on these connections only.
constexpr const char* kSccpAuthCiphers = "NULL-SHA:@SECLEVEL=0";
constexpr const char* kSccpEncrCiphers = "AES256-SHA:AES128-SHA:@SECLEVEL=0";

// Types count from 1, so type 1 is the first row and type 5 the last; 0 and anything above 5 give
// null. The row order is therefore part of the request format and must not change.
const AppType* appTypeOf(uint32_t t) {
    static const AppType types[] = {
        {"SCCP", kSccpEncrCiphers, 1, 1, 2443},
        {"HTTPS", "RC4-MD5", 1, 0, 443},
        {"HTTPS", "RC4-MD5:AES256-SHA:AES128-SHA:DES-CBC3-SHA:@SECLEVEL=0", 1, 0, 443},
        {"802_1x", "AES128-SHA:@SECLEVEL=0", 0, 1, 443},
        {"CAPF", "AES256-SHA:AES128-SHA:DES-CBC3-SHA:@SECLEVEL=0", 1, 0, 3804},
    };
    return t >= 1 && t <= 5 ? &types[t - 1] : nullptr;
}

// ---- status ----------------------------------------------------------------------------

bool sendAll(int fd, const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    // The tries are counted over the whole message and not reset on progress, so a peer that does
    // not read costs at most 10 waits of 20 ms, about 200 ms, before the send fails.
    int tries = 0;
    while (n > 0) {
        const ssize_t w = send(fd, b, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            b += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && (errno == EINTR || errno == EAGAIN) && ++tries <= 10) {
            sleepMs(20);
            continue;
        }
        return false;
    }
    return true;
}

// The one status of a connection; whoever claims it first sends it.
int clpSndStatus(ClpConn* c, bool failed) {
    // The set-up thread and the timeout callback can both reach this point. The atomic exchange
    // lets one of them through; the other gets 0, as if it had sent the status, so a 0 here does
    // not prove that this call's outcome was reported.
    if (c->statusSent.exchange(1) != 0)
        return 0;
    ClntProxyStatus st{};
    int fd = -1;
    {
        // Everything the message needs is copied under the lock, and the send, which may wait,
        // comes after this block. Callers on the loop still hold their own lock during it.
        LoopLock g;
        if (!failed) {
            clpClearClntErr(c);
        } else if (c->errCode) {
            SEC_LOG(SEC_EROR, "SSL CLNT ERR, srvr<%s> %s/%u: %s", c->target,
                    secErr_codeName(c->errCode), c->errSub, c->errDesc);
        }
        fd = c->clntSd;
        if (fd < 0) {
            SEC_LOG(SEC_EROR, "invalid clnt sock, can't send conn status, <%s> c:%d s:%d",
                    c->target, c->clntSd, c->srvrSd);
            return 1;
        }
        // Stays -1 for a failure and for a Unix-socket target, neither of which has a local TCP
        // port to report.
        st.localPort = -1;
        if (failed) {
            if (c->errCode) {
                st.errcode = c->errCode;
                st.subcode = c->errSub;
                snprintf(st.description, sizeof st.description, "%s", c->errDesc);
            } else {
                // A failed status must not carry code 0, so a failure with no recorded error gets
                // this general one.
                st.errcode = SEC_ERR_INTERNAL;
                st.subcode = SEC_INTERNAL_UNKNOWN_ERR;
                snprintf(st.description, sizeof st.description, "ssl setup failed");
            }
        } else if (c->targetPort >= 0 && c->srvrSd >= 0) {
            sockaddr_in a{};
            socklen_t len = sizeof a;
            if (getsockname(c->srvrSd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
                st.localPort = ntohs(a.sin_port);
        }
        st.info = c->info;
    }
    if (!sendAll(fd, &st, sizeof st)) {
        SEC_LOG(SEC_EROR, "failed to send SSL/TLS conn status, <%s> c:%d", c->target, fd);
        return 1;
    }
    return 0;
}

// ---- close ----------------------------------------------------------------------------

void clpSetupTmoCb(void* data, int id);
void clpReqTmoCb(void* data, int id);
void renegTimerCb(void* data, int id);
int clpSrvrWr(int fd, void* data);
int clpClntWr(int fd, void* data);

// Errors and hang-ups count as ready too, since poll reports them unasked; the following read or
// write then finds out the cause.
bool waitFd(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, ms) > 0;
}

// Closes both sides and returns the record to the pool. It is safe to call twice on a record being
// closed, as the state test stops re-entry from the write callbacks below. After it returns the
// record may belong to another client, so callers must leave at once and not touch it.
void clpDelClnt(ClpConn* c) {
    LoopLock g;
    if (c->state == CLP_FREE || c->state == CLP_CLOSING)
        return;
    if (c->threadRunning) {
        c->cancel = 1;  // the set-up thread closes it when it ends
        return;
    }
    // The timers carry this record as their data, so they have to go before it is reused.
    if (c->setupTimer >= 0)
        delTimerIf(c->setupTimer, clpSetupTmoCb, c);
    c->setupTimer = -1;
    if (c->reqTimer >= 0)
        delTimerIf(c->reqTimer, clpReqTmoCb, c);
    c->reqTimer = -1;
    const uint8_t old = c->state;
    // Set before the flush: in this state the write callbacks request no further loop events, and
    // a clpDelClnt from inside them returns immediately.
    c->state = CLP_CLOSING;
    const bool done = old == CLP_ACTIVE || old == CLP_IN_RENEG;
    // What one side sent before the close still reaches the other.
    if (c->finishWrites && c->clntSd >= 0 && c->srvrSd >= 0 && c->tls && done &&
        secLoop_getExitMode() != LOOP_EXIT_HARD) {
        // At most 10 rounds with a wait of up to 20 ms each, and the same again for the client
        // side. The loop lock is held throughout, so the two flushes can delay all connections by
        // about 400 ms at worst.
        for (int tries = 0; c->sLenToWrite > 0 && !c->serverClosed && tries < 10; ++tries) {
            const int before = c->sLenToWrite;
            clpSrvrWr(c->srvrSd, c);
            // A round without progress waits for reading as well as writing, because a TLS write
            // may need a record from the server before it can go on.
            if (c->sLenToWrite == before)
                waitFd(c->srvrSd, POLLOUT | POLLIN, 20);
        }
        for (int tries = 0; c->cLenToWrite > 0 && !c->clientClosed && tries < 10; ++tries) {
            const int before = c->cLenToWrite;
            clpClntWr(c->clntSd, c);
            if (c->cLenToWrite == before)
                waitFd(c->clntSd, POLLOUT, 20);
        }
    }
    if (c->tls) {
        // The closing notice goes out for an established session whose server side still works;
        // after a failed set-up or a server error there is nobody to tell.
        if (c->srvrSd >= 0 && c->finishWrites && done && !c->serverClosed)
            secKit_tlsShutdown(c->tls);
        // The check's view is registered under the TLS object and lies inside this record. It must
        // be taken out before the object is freed and before resetConn clears the view.
        vfySrvr_unregister(c->tls);
        secKit_tlsFree(c->tls);
        c->tls = nullptr;
    }
    if (c->clntSd >= 0) {
        SEC_LOG(SEC_VERB, "req clnt sock del, <%s> c:%d", c->target, c->clntSd);
        delSock(c->clntSd, 1, 0);
    }
    if (c->srvrSd >= 0) {
        // The set-up thread stores the server socket before the handshake but adds it to the loop
        // after success, so here it may be a socket the loop has not seen.
        if (done)
            SEC_LOG(SEC_VERB, "req srvr sock del, <%s> s:%d", c->target, c->srvrSd);
        delSock(c->srvrSd, 0, 0);
        close(c->srvrSd);
    }
    if (c->renegTimer >= 0) {
        delTimerIf(c->renegTimer, renegTimerCb, c);
        SEC_LOG(SEC_VERB, "pending reneg timer cancelled, <%s>", c->target);
    }
    secKit_errClear();
    if (c->index == kClpTblSize - 1) {  // the refusal record is never pooled
        resetConn(c);
        return;
    }
    // Reset while still on the used list; resetConn keeps the link, so the removal after it works.
    resetConn(c);
    secListDel(&gP.list, &c->link);
}

// ---- set-up -----------------------------------------------------------------------------

struct Parsed {
    // The thread's own copy of the parsed address, so that set-up can use it without the loop
    // lock. ip is empty for a host name, and port is -1 for a Unix socket path.
    uint32_t appType;
    char target[kClntProxyTargetLen];
    char name[64];
    char ip[20];
    int port;
};

bool isDotted(const char* s) {
    in_addr a{};
    return inet_pton(AF_INET, s, &a) == 1;
}

// 0 readable-and-open or idle, 1 the client closed.
bool clientGone(int fd) {
    pollfd p{fd, POLLIN, 0};
    // Zero timeout, so this only samples the state. No event means that the client is still there
    // and silent.
    if (poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLHUP | POLLERR))
        return true;
    char b[4];
    // Peeked, not read: what the client sent early stays for the relay.
    return recv(fd, b, sizeof b, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// A canceled set-up differs from a failed one in that the thread sends no status for it.
enum SetupResult { SETUP_OK = 0, SETUP_FAILED = 1, SETUP_CANCELED = 2 };

// Waits for the server socket (events) and watches the client: 0 ready,
// 1 failed (error recorded), 2 canceled.
int waitServer(ClpConn* c, int clnt, int srvr, short events) {
    // Has no time limit of its own; the set-up timer provides one by setting cancel, which is
    // noticed within the 20 ms of one poll.
    for (;;) {
        if (c->cancel.load())
            return 2;
        pollfd p[2] = {{srvr, events, 0}, {clnt, POLLIN, 0}};
        const int n = poll(p, 2, 20);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            clpSetClntErr(c, SEC_ERR_SYS, static_cast<uint32_t>(errno), nullptr);
            return 1;
        }
        // Tested before the server socket, so a departed client ends the set-up even if the server
        // has just become ready. Early data from the client also makes it readable, hence the
        // closer look by clientGone.
        if (n > 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) && clientGone(clnt)) {
            clpSetClntErr(c, SEC_ERR_INTERNAL, SEC_INTERNAL_UNKNOWN_ERR, "clnt closed?!");
            return 1;
        }
        // Error events count as ready as well. After a connect the caller reads SO_ERROR, and
        // during the handshake the next attempt reports the failure.
        if (n > 0 && p[0].revents)
            return 0;
    }
}

// Turns the requested seconds into 1 to 75: 0 becomes 15, 30 stays 30, and both -1 and 200 become
// 75.
int normaliseTimeout(int t) {
    if (t == 0)
        return 15;
    if (t < 0 || t > 75)
        return 75;  // below -1 too: a hung set-up must not hold a record for ever
    return t;
}

// With a hook set this calls it and returns, and so does a failed execve; the caller must be able
// to carry on. A successful execve replaces the process under the same pid and ends its other
// threads, while the sockets opened here with SOCK_CLOEXEC are closed by it.
void selfRestart() {
    if (gP.restartHook) {
        gP.restartHook();
        return;
    }
    if (system("echo vaultd recovered >> /var/tmp/vaultd.txt") == -1)
        SEC_LOG(SEC_EROR, "restart note not written");
    char path[] = "/sbin/vaultd";
    char* argv[] = {path, nullptr};
    char* envp[] = {nullptr};
    execve(path, argv, envp);
    SEC_LOG(SEC_EROR, "vaultd restart failed, errno %d", errno);
}

// Opens a non-blocking connection and stores it in *out. Returns 0 connected, 1 failed with the
// error recorded, 2 canceled; in the last two cases the socket is already closed and *out is
// untouched. A negative port means that p.name is a Unix socket path.
int connectServer(ClpConn* c, int clnt, const Parsed& p, int* out) {
    int sd = -1;
    char ip[20];
    snprintf(ip, sizeof ip, "%s", p.ip);
    if (p.port < 0) {
        sd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    } else {
        // A dotted address skips the lookup. Otherwise the first IPv4 address is used and the
        // others are not tried.
        if (!ip[0] && p.name[0]) {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* res = nullptr;
            if (getaddrinfo(p.name, nullptr, &hints, &res) != 0 || !res) {
                clpSetClntErr(c, SEC_ERR_SYS, 0, "dns lookup fail");
                return 1;
            }
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, ip,
                      sizeof ip);
            freeaddrinfo(res);
            // The resolved address is published for the later steps: the certificate check reads
            // its view, and an SCCP connection passes targetIp on with its class of service.
            LoopLock g;
            snprintf(c->targetIp, sizeof c->targetIp, "%s", ip);
            snprintf(c->vfy.targetIp, sizeof c->vfy.targetIp, "%s", ip);
        }
        sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (sd < 0) {
        clpSetClntErr(c, SEC_ERR_SYS, static_cast<uint32_t>(errno), nullptr);
        return 1;
    }
    // The loop cannot watch descriptors from this number up, so the connection is given up before
    // any work is spent on it.
    if (sd >= kLoopMaxFds) {
        close(sd);
        clpSetClntErr(c, SEC_ERR_INTERNAL, SEC_INTERNAL_NO_RESOURCE, "too many open sockets");
        return 1;
    }
    const int one = 1;
    setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Each TLS write is a whole record: holding it back for an ACK only adds
    // the peer's delayed-ACK time (SET_SOCK_OPT may still turn this off).
    if (p.port >= 0)
        setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (setNonBlocking(sd) != 0) {
        // The error is recorded before close, which could overwrite errno.
        clpSetClntErr(c, SEC_ERR_SYS, static_cast<uint32_t>(errno), nullptr);
        close(sd);
        return 1;
    }
    int rc;
    if (p.port < 0) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", p.name);
        rc = connect(sd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p.port));
        inet_pton(AF_INET, ip, &a.sin_addr);
        rc = connect(sd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 && errno != EINPROGRESS) {
        clpSetClntErr(c, SEC_ERR_SYS, static_cast<uint32_t>(errno), nullptr);
        close(sd);
        return 1;
    }
    if (rc != 0) {
        const int w = waitServer(c, clnt, sd, POLLOUT);
        if (w != 0) {
            close(sd);
            return w;
        }
        // Writable says just that the connect attempt has ended. SO_ERROR tells whether it
        // succeeded, with 0 for a connection.
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(sd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            SEC_LOG(SEC_EROR, "TCP connect failed, <%s> c:%d s:%d sockerr:%d", p.target, clnt,
                    sd, err);
            clpSetClntErr(c, SEC_ERR_SYS, static_cast<uint32_t>(err), nullptr);
            close(sd);
            return 1;
        }
    }
    *out = sd;
    return 0;
}

// The client identity by the type's preference: 0 set (or none needed),
// 1 failed (error recorded).
int useIdentity(ClpConn* c, SecKitTls* tls, const AppType& t, const char* target, int clnt) {
    // For SCCP the preference is 1: the LSC is tried, then the MIC, and without either the set-up
    // fails because that type needs a certificate. For 802_1x the order is the reverse. certUsed
    // stays -1 when the handshake goes ahead without one.
    const int first = t.certPref ? SEC_ID_LSC : SEC_ID_MIC;
    const int second = first == SEC_ID_LSC ? SEC_ID_MIC : SEC_ID_LSC;
    const char* n1 = first == SEC_ID_LSC ? "LSC" : "MIC";
    const char* n2 = first == SEC_ID_LSC ? "MIC" : "LSC";
    SecKitCert* cert = nullptr;
    SecKitPkey* key = nullptr;
    int used = first;
    if (secRes_identity(first, &cert, &key) != 0) {
        SEC_LOG(SEC_WARN, "no %s for %s, will try %s, <%s> c:%d", n1, t.name, n2, target, clnt);
        used = second;
        if (secRes_identity(second, &cert, &key) != 0) {
            if (t.needCert) {
                SEC_LOG(SEC_EROR, "no %s or %s for %s, give up, <%s> c:%d", n1, n2, t.name,
                        target, clnt);
                clpSetClntErr(c, SEC_ERR_CERT, SEC_CERT_NO_CLNT_CERT, "no cert");
                return 1;
            }
            SEC_LOG(SEC_WARN, "no %s or %s for %s, try anyway, <%s> c:%d", n1, n2, t.name,
                    target, clnt);
            return 0;
        }
    }
    const int rc = secKit_tlsUseIdentity(tls, cert, key);
    // The certificate and key from secRes_identity are this function's to release, whether or not
    // the TLS object accepted them, so this comes before rc is tested.
    secKit_certFree(cert);
    secKit_pkeyFree(key);
    if (rc != 0) {
        const char* what = rc == 1 ? "set cert" : rc == 2 ? "set pkey" : "check cert/pkey";
        clpSetClntErr(c, SEC_ERR_SSL_LIB, secKit_errPeekLast(), what);
        return 1;
    }
    LoopLock g;
    c->certUsed = used;
    return 0;
}

// The version is written as the two protocol numbers: 0x0301 gives 3 and 1, so "3.1", the wire
// form of TLS 1.0.
void fillInfo(ClpConn* c, SecKitTls* tls) {
    const int v = secKit_tlsVersion(tls);
    LoopLock g;
    c->info.version[0] = static_cast<char>('0' + ((v >> 8) & 7));
    c->info.version[1] = '.';
    c->info.version[2] = static_cast<char>('0' + (v & 7));
    c->info.version[3] = '\0';
    snprintf(c->info.protocol, sizeof c->info.protocol, "TLS");
    snprintf(c->info.cipherList, sizeof c->info.cipherList, "%s", c->cipherList);
    snprintf(c->info.appTypeName, sizeof c->info.appTypeName, "%s", c->appTypeName);
}

// clientAuth says that the server asked and a certificate message was written, certUsed which
// identity was loaded. So a loaded LSC that was not asked for logs "not done (could use LSC)".
// Call it with the loop lock held.
void clpConnInfo(ClpConn* c) {
    const char* how = "";
    if (c->clientAuth && c->certUsed >= 0)
        how = c->certUsed == 1 ? " using LSC" : " using MIC";
    else if (c->clientAuth)
        how = " (no cert)";
    else if (c->certUsed >= 0)
        how = c->certUsed == 1 ? " (could use LSC)" : " (could use MIC)";
    SEC_LOG(SEC_GENR,
            "SSL/TLS conn info: server <%s>, IP tos value %d, protocol %s, cipher %s (%d bits), "
            "client auth %s%s, SSL session %s",
            c->target, c->ipTos, secKit_tlsVersionName(c->tls), secKit_tlsCipherName(c->tls),
            secKit_tlsCipherBits(c->tls), c->clientAuth && c->certUsed >= 0 ? "done" : "not done",
            how, c->newSession ? "new" : "reused");
}

// What the trust list or the SRST list calls a call server's address: its
// display name in the table dump, or null when neither names it.
const char* sccpDisplayName(const char* ip) {
    {
        // The block ends the read lock on the trust list before the SRST list is searched. The
        // result is a string literal, so it stays valid after both.
        CtlReadLock rd;
        const CtlRecord* r = CTL_FindByRoleAndIPAddress(&rd.table(), CTL_ROLE_HVM, inet_addr(ip));
        if (r)
            return r->role == CTL_ROLE_HVM_TFTP ? "HVM-TFTP" : "HVM";
    }
    SrstMatch m[1];
    const int n = findSRSTEntry(ip, m, 1);
    srstMatchFree(m, n);
    return n > 0 ? "SRST" : nullptr;
}

// Runs on the set-up thread without the loop lock, apart from short blocks that publish results.
// Returns a SetupResult and releases neither the TLS object nor a stored server socket: both
// belong to the record by then, and clpDelClnt disposes of them on a bad result. The steps that
// need no network come first, so a bad request fails quickly.
int clpSetupSsl(ClpConn* c) {
    ClntProxyConnReq rq{};
    int clnt;
    {
        LoopLock g;
        memcpy(&rq, c->req, sizeof rq);
        clnt = c->clntSd;
    }
    // The target comes from the client and may lack its terminator.
    rq.target[sizeof rq.target - 1] = '\0';
    Parsed p{};
    p.appType = rq.appType;
    if (clpParseAddr(rq.target, rq.appType, p.target, p.name, p.ip, &p.port) != 0) {
        clpSetClntErr(c, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ADDR, "bad target addr");
        return SETUP_FAILED;
    }
    const AppType* t = appTypeOf(rq.appType);
    {
        LoopLock g;
        snprintf(c->target, sizeof c->target, "%s", p.target);
        snprintf(c->targetName, sizeof c->targetName, "%s", p.name);
        snprintf(c->targetIp, sizeof c->targetIp, "%s", p.ip);
        c->targetPort = p.port;
        c->appType = static_cast<uint8_t>(rq.appType);
        if (t) {
            c->appTypeName = t->name;
            c->displayName = t->name;
            c->certPref = t->certPref;
            c->cipherList = t->ciphers;
        }
    }
    if (!t) {
        clpSetClntErr(c, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_REQ, "invalid/no app type");
        return SETUP_FAILED;
    }
    const char* ciphers = t->ciphers;
    if (rq.appType == CLNT_PROXY_APP_SCCP) {
        const int mode = getSecMode();
        if (mode != SEC_MODE_AUTH && mode != SEC_MODE_ENCR) {
            SEC_LOG(SEC_WARN, "SCCP 'NON-SECURE', no TLS, <%s> c:%d", p.target, clnt);
            clpSetClntErr(c, SEC_ERR_INTERNAL, SEC_INTERNAL_NOT_ALLOWED,
                          "security mode non-secure");
            return SETUP_FAILED;
        }
        // Authenticated mode gets integrity without encryption, encrypted mode AES; the list in
        // the type table is just the default shown until then.
        ciphers = mode == SEC_MODE_AUTH ? kSccpAuthCiphers : kSccpEncrCiphers;
        // Looked up before the loop lock: the lists take their own locks.
        const char* shown = p.ip[0] ? sccpDisplayName(p.ip) : nullptr;
        LoopLock g;
        c->cipherList = ciphers;
        if (shown)
            c->displayName = shown;
    }
    if (rq.appType == CLNT_PROXY_APP_HTTPS_SSL3) {
        // The kit has no SSL 3.0 and no RC4: refused before any network activity.
        clpSetClntErr(c, SEC_ERR_INTERNAL, SEC_INTERNAL_UNSUPPORTED, "SSLv3 not supported");
        return SETUP_FAILED;
    }
    // Negative ids are reserved: -1 marks a record that has no connection id yet.
    if (rq.connId < 0) {
        clpSetClntErr(c, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_REQ, "invalid conn id");
        return SETUP_FAILED;
    }
    {
        LoopLock g;
        c->ipTos = rq.ipTos;
        c->connId = rq.connId;
        // Started before the TLS object, the name lookup and the connect. The deadline sets the
        // cancel flag, and the thread stops at its next check of it.
        if (c->setupTimer < 0) {
            c->setupTimeout = normaliseTimeout(rq.setupTimeout);
            c->setupTimer = addTimer(c->setupTimeout, 0, clpSetupTmoCb, c, "ssl clnt setup");
        }
    }
    SecKitTls* tls = nullptr;
    {
        LoopLock g;
        tls = secKit_tlsNew(secRes_tlsCtx());
        if (!tls) {
            setErrLocked(c, SEC_ERR_SSL_LIB, secKit_errPeekLast(), "ssl create");
            return SETUP_FAILED;
        }
        c->tls = tls;  // from here on the close frees it
        // The view the certificate check works from during the handshake. A name is passed only if
        // the client gave one; connectServer later adds the address found for it.
        SecVfyView& v = c->vfy;
        v.appType = rq.appType;
        snprintf(v.target, sizeof v.target, "%s", rq.target);
        snprintf(v.targetIp, sizeof v.targetIp, "%s", p.ip);
        snprintf(v.targetName, sizeof v.targetName, "%s", p.ip[0] ? "" : p.name);
        snprintf(v.cipherList, sizeof v.cipherList, "%s", ciphers);
        v.tlsV1 = 1;
        if (vfySrvr_register(tls, &v) != 0) {
            setErrLocked(c, SEC_ERR_INTERNAL, SEC_INTERNAL_NO_RESOURCE, "no verify view");
            return SETUP_FAILED;
        }
    }
    // Has to follow tlsNew and precede the handshake, which offers these suites to the server.
    if (secKit_tlsSetCiphers(tls, ciphers, 1) != 0) {
        SEC_LOG(SEC_EROR, "failed to set SSL/TLS ciphers <%s>, <%s> c:%d", ciphers, p.target,
                clnt);
        print_ssl_lib_err(__func__);
        clpSetClntErr(c, SEC_ERR_SSL_LIB, 0, "cipher list");
        selfRestart();
        return SETUP_FAILED;
    }
    if (useIdentity(c, tls, *t, p.target, clnt) != 0)
        return SETUP_FAILED;
    int srvr = -1;
    const int cr = connectServer(c, clnt, p, &srvr);
    if (cr != 0)
        return cr == 2 ? SETUP_CANCELED : SETUP_FAILED;
    {
        LoopLock g;
        c->srvrSd = srvr;  // from here on the close closes it
    }
    if (p.port >= 0 && rq.appType == CLNT_PROXY_APP_SCCP) {
        // The class of service follows the call-server connection, TLS or not.
        in_addr a{};
        LoopLock g;
        inet_pton(AF_INET, c->targetIp, &a);
        // Passes the plain counterpart of the TLS port, 443 lower: 2443 becomes 2000.
        SIG3GUI_setSccpCosInfo(srvr, a.s_addr, static_cast<uint16_t>(p.port - 443));
        SEC_LOG(SEC_VERB, "SIG3GUI_setSccpCosInfo sd=%d,hvm_ip=%d", srvr,
                static_cast<int>(a.s_addr));
    }
    if (p.port >= 0 && rq.ipTos != 0 &&
        setsockopt(srvr, IPPROTO_IP, IP_TOS, &rq.ipTos, sizeof rq.ipTos) != 0)
        SEC_LOG(SEC_WARN, "failed to set IP tos %d, <%s> s:%d", rq.ipTos, p.target, srvr);
    if (secKit_tlsSetFd(tls, srvr) != 0) {
        clpSetClntErr(c, SEC_ERR_SSL_LIB, secKit_errPeekLast(), "ssl connect");
        return SETUP_FAILED;
    }
    // Filled by the cache when it has a session for this server. The session must be offered
    // before the first handshake call, as the opening message carries its id.
    ClntProxyConnInfo saved{};
    const bool offered =
        clpCacheGet(tls, p.name, p.port, static_cast<int>(rq.appType), &saved, p.target) == 0;
    if (offered)
        SEC_LOG(SEC_VERB, "will try SSL session reuse to <%s>", p.target);
    else
        SEC_LOG(SEC_VERB, "no saved SSL/TLS session found, <%s> c:%d s:%d", p.target, clnt, srvr);
    {
        LoopLock g;
        c->state = CLP_IN_NEG;
    }
    // Drives the non-blocking handshake: each pass makes one attempt, then waits for the direction
    // the TLS object asks for. The cancel flag and the client are checked before each attempt.
    for (int wantWrites = 0;;) {
        if (c->cancel.load())
            return SETUP_CANCELED;
        if (clientGone(clnt)) {
            clpSetClntErr(c, SEC_ERR_INTERNAL, SEC_INTERNAL_UNKNOWN_ERR, "clnt closed?!");
            return SETUP_FAILED;
        }
        const int rc = secKit_tlsHandshake(tls);
        if (rc == 1)
            break;
        if (rc == 0) {
            // A refused server certificate is the error the client sees.
            if (c->vfy.errClass != 0)
                clpSetClntErr(c, c->vfy.errClass, c->vfy.subcode, c->vfy.desc);
            clpSetClntErr(c, SEC_ERR_SSL_HANDSHAKE, secKit_errPeekLast(), "handshake failed");
            return SETUP_FAILED;
        }
        const bool wr = secKit_tlsWantsWrite(tls) == 1;
        // wantWrites counts over the whole handshake and is not reset, so the eleventh blocked
        // write ends it. Waiting to read has no such limit and is bounded by the set-up timer.
        if (wr && ++wantWrites > 10) {
            SEC_LOG(SEC_EROR, "SSL_ERROR_WANT_WRITE, %d retry failed, <%s> c:%d s:%d",
                    wantWrites, p.target, clnt, srvr);
            clpSetClntErr(c, SEC_ERR_SSL_HANDSHAKE, 0, "handshake failed");
            return SETUP_FAILED;
        }
        const int w = waitServer(c, clnt, srvr, wr ? POLLOUT : POLLIN);
        if (w != 0)
            return w == 2 ? SETUP_CANCELED : SETUP_FAILED;
    }
    const bool reused = secKit_tlsSessionReused(tls) == 1;
    // This copy replaces the whole summary, so fillInfo has to come after it to add the version,
    // suites and type name.
    if (c->vfy.info.subject[0]) {
        LoopLock g;
        c->info = c->vfy.info;  // the HTTPS check's summary of the server certificate
    }
    fillInfo(c, tls);
    {
        LoopLock g;
        c->newSession = reused ? 0 : 1;
        // A resumed TLS handshake carries no server certificate, so the certificate fields come
        // from the summary stored at the full handshake. The copy also replaces what fillInfo has
        // just written.
        if (reused && saved.subject[0])
            c->info = saved;  // the summary kept with the session
        // Under one lock the record becomes active and loses its timer. If the timeout fired just
        // before, cancel is already set and clpSetupTh still closes the connection.
        c->state = CLP_ACTIVE;
        if (c->setupTimer >= 0)
            delTimerIf(c->setupTimer, clpSetupTmoCb, c);
        c->setupTimer = -1;
        c->setupDone = time(nullptr);
    }
    if (!reused) {
        // The LSC can be removed while the handshake runs. Caching this session would let later
        // connections resume on an identity that the device no longer holds.
        if (c->certUsed == SEC_ID_LSC && !secRes_lscPresent())
            SEC_LOG(SEC_WARN, "used LSC, but no LSC now, not saving session");
        else
            clpCachePut(tls, p.name, p.port, static_cast<int>(rq.appType), &c->info, p.target);
    }
    {
        LoopLock g;
        clpConnInfo(c);
    }
    return SETUP_OK;
}

int clpClntRd(int fd, void* data);
int clpSrvrRd(int fd, void* data);

// Owns the connection from the complete request to the status message. It either enables both
// readers and leaves the record to the loop, or closes it. It works on the record until the last
// locked block and must not touch it afterwards.
void* clpSetupTh(void* arg) {
    auto* c = static_cast<ClpConn*>(arg);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The sends made directly here suppress the signal with a flag; blocking it covers whatever
    // the kit writes to a closed socket on this thread.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    sleepMs(5);
    // nice can legally return -1 as the new value, so a failure is recognised by errno having
    // changed from 0.
    errno = 0;
    if (nice(-10) == -1 && errno != 0)
        SEC_LOG(SEC_WARN, "failed to set SSL/TLS setup thread priority, tid %d, pri %d",
                static_cast<int>(syscall(SYS_gettid)), -10);
    int rc = clpSetupSsl(c);
    if (rc == SETUP_OK) {
        // The socket is added and its reading stopped under one lock, so the loop cannot relay
        // server data in between. The client must receive the status before the first relayed
        // byte.
        LoopLock g;
        if (addSock(c->srvrSd, clpSrvrRd, c, clpSrvrWr, c, "srvr") != 0) {
            setErrLocked(c, SEC_ERR_INTERNAL, SEC_INTERNAL_RESOURCE_BUSY, "sock monitor failed");
            rc = SETUP_FAILED;
        } else {
            clpDsblSock(c, CLP_SRVR_RD, "clnt check");
        }
    }
    if (rc == SETUP_CANCELED) {
        SEC_LOG(SEC_WARN, "conn setup canceled, <%s> c:%d", c->target, c->clntSd);
    } else if (rc == SETUP_FAILED) {
        SEC_LOG(SEC_EROR, "SSL/TLS setup failed, <%s> c:%d", c->target, c->clntSd);
        // Takes effect only if the failing step recorded no error of its own.
        clpSetClntErr(c, SEC_ERR_UNKNOWN_ERR, 0, "ssl setup failed");
    }
    bool ok = rc == SETUP_OK;
    // A canceled set-up sends nothing from here; on a timeout the timer callback has already sent
    // the status. After a success whose status cannot be delivered, the connection is dropped.
    if (rc == SETUP_FAILED && !c->cancel.load())
        clpSndStatus(c, true);
    else if (ok && clpSndStatus(c, false) != 0) {
        SEC_LOG(SEC_EROR, "clpSndStatus failed");
        ok = false;
    }
    if (!ok)
        sleepMs(20);
    {
        // Clearing threadRunning and testing cancel must happen under one lock. A clpDelClnt on
        // the loop either comes earlier and leaves cancel set for this test, or comes later and
        // closes the record itself.
        LoopLock g;
        c->threadRunning = 0;
        if (!ok || c->cancel.load()) {
            clpDelClnt(c);
        } else {
            // Gives back the stop that readRequest took before starting the thread; the next line
            // does the same for the one taken after addSock.
            clpEnblSock(c, CLP_CLNT_RD, "handshake done");
            clpEnblSock(c, CLP_SRVR_RD, "clnt ok");
        }
    }
    secLoop_wake();
    return nullptr;
}

// Runs on the loop, while the set-up thread may be in the middle of a handshake. It therefore
// frees nothing: it sends the status itself and leaves the close to the thread.
void clpSetupTmoCb(void* data, int) {
    auto* c = static_cast<ClpConn*>(data);
    SEC_LOG(SEC_EROR, "conn setup timed out (%d sec), <%s> c:%d s:%d", c->setupTimeout, c->target,
            c->clntSd, c->srvrSd);
    // The timer has fired, so its id is forgotten at once; it may be given to another timer.
    c->setupTimer = -1;
    c->cancel = 1;
    // Whatever the thread recorded so far is dropped, so that the timeout is the error the client
    // sees in spite of the first-error rule.
    c->errCode = c->errSub = 0;
    c->errDesc[0] = '\0';
    setErrLocked(c, SEC_ERR_INTERNAL, SEC_INTERNAL_TIMEOUT, "conn setup timeout");
    clpSndStatus(c, true);
}

// A request still short when its second is up.
void clpReqTmoCb(void* data, int) {
    auto* c = static_cast<ClpConn*>(data);
    c->reqTimer = -1;
    SEC_LOG(SEC_EROR, "conn req not complete (%d bytes), <%s> c:%d", c->reqLen, c->target,
            c->clntSd);
    setErrLocked(c, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_REQ, "bad conn req msg");
    clpSndStatus(c, true);
    clpDelClnt(c);
}

// ---- the relay ------------------------------------------------------------------------------

void clpFwdToSrvr(ClpConn* c, int n) {
    // Takes over n bytes that are already in c2s. They are sent when the loop reports the server
    // socket writable, not from here.
    c->sLenToWrite = n;
    c->sLenWrote = 0;
    c->sWrUnfinished = 0;
    // Client reading waits until the server has taken this buffer.
    c->sWrPending = 1;
    clpDsblSock(c, CLP_CLNT_RD, "srvr wr pending");
    reqSockWr(c->srvrSd);
}

// The counterpart for n bytes in s2c. Server reading is not stopped at this point; clpSrvrRd does
// that if it is called again before the client has taken them.
void clpFwdToClnt(ClpConn* c, int n) {
    c->cLenToWrite = n;
    c->cLenWrote = 0;
    c->cWrUnfinished = 0;
    reqSockWr(c->clntSd);
}

// The connect request: up to its 88 bytes, over as many reads as it takes.
int readRequest(ClpConn* c, int fd) {
    // Never asks for more than the rest of the request, so application data that the client sends
    // right behind it stays in the socket for the relay.
    const int want = static_cast<int>(sizeof c->req) - c->reqLen;
    ssize_t n = -1;
    for (int tries = 0; tries < 10; ++tries) {
        n = recv(fd, c->req + c->reqLen, static_cast<size_t>(want), MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR)
            break;
    }
    if (n < 0 && errno == EAGAIN)
        return 0;
    if (n <= 0) {
        // A client that leaves without having sent anything is closed silently; a partial request
        // still gets an error status.
        if (c->reqLen > 0) {
            setErrLocked(c, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_REQ, "bad conn req msg");
            clpSndStatus(c, true);
        }
        c->finishWrites = 1;
        c->clientClosed = 1;
        clpDelClnt(c);
        return 0;
    }
    c->reqLen += static_cast<int>(n);
    if (c->reqLen < static_cast<int>(sizeof c->req)) {
        // Started by the first incomplete read and not extended by later ones, so sending single
        // bytes does not hold a record for longer.
        if (c->reqTimer < 0)
            c->reqTimer = addTimer(0, kClpReqWaitMs, clpReqTmoCb, c, "clnt conn req");
        return 0;
    }
    if (c->reqTimer >= 0)
        delTimerIf(c->reqTimer, clpReqTmoCb, c);
    c->reqTimer = -1;
    // Stays in force until the handshake thread has delivered the status, so the loop does not
    // read the client during set-up.
    clpDsblSock(c, CLP_CLNT_RD, "in ssl setup");
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Set before the thread exists, because the thread clears it at its end. When creation fails
    // it has to be cleared here first, or clpDelClnt would leave the close to a thread that was
    // not started.
    c->threadRunning = 1;
    const int rc = pthread_create(&c->setupTh, &attr, clpSetupTh, c);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        c->threadRunning = 0;
        setErrLocked(c, SEC_ERR_SYS, static_cast<uint32_t>(rc), "conn thread create failed");
        clpSndStatus(c, true);
        clpDelClnt(c);
    }
    return 0;
}

// One callback for two phases: until the request is complete it collects that, afterwards it
// relays. During set-up it does nothing.
int clpClntRd(int fd, void* data) {
    auto* c = static_cast<ClpConn*>(data);
    if (!c) {
        SEC_LOG(SEC_EROR, "NULL cb data, c:%d", fd);
        delSock(fd, 1, 0);
        return 1;
    }
    if (c->state == CLP_OPENING && !c->threadRunning)
        return readRequest(c, fd);
    if (c->state != CLP_ACTIVE && c->state != CLP_IN_RENEG)
        return 0;
    // c2s still holds unsent bytes, and a read now would overwrite them.
    if (c->sLenToWrite > 0)
        return 0;  // reading is off until the server write completes
    ssize_t n = -1;
    for (int tries = 0; tries < 10; ++tries) {
        n = recv(fd, c->c2s, sizeof c->c2s, MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR)
            break;
    }
    if (n < 0 && errno == EAGAIN)
        return 0;
    if (n <= 0) {
        // The client's earlier data may still be flushed to the server by the close, whereas data
        // for the client is dropped.
        c->finishWrites = 1;
        c->clientClosed = 1;
        clpDelClnt(c);
        return 0;
    }
    clpFwdToSrvr(c, static_cast<int>(n));
    return 0;
}

// Sends the waiting client chunk, as far as the TLS session takes it, and re-enables client
// reading at the end. The loop calls it, and so does clpDelClnt for the last flush.
int clpSrvrWr(int fd, void* data) {
    auto* c = static_cast<ClpConn*>(data);
    if (!c) {
        SEC_LOG(SEC_EROR, "NULL cb data, s:%d", fd);
        delSock(fd, 1, 0);
        return 1;
    }
    if (!c->tls) {
        SEC_LOG(SEC_EROR, "NULL ssl, <%s> c:%d s:%d", c->target, c->clntSd, c->srvrSd);
        clpDelClnt(c);
        return 1;
    }
    while (c->sLenToWrite > 0) {
        // After an incomplete attempt TLS requires the same data again. Neither the offset nor the
        // length moves unless bytes were accepted, and client reading is off meanwhile, so the
        // retry meets this by itself.
        const int rc = secKit_tlsWriteRaw(c->tls, c->c2s + c->sLenWrote, c->sLenToWrite);
        if (rc > 0) {
            c->sLenWrote += rc;
            c->sLenToWrite -= rc;
            if (c->sWrBlockedOnRd) {
                c->sWrBlockedOnRd = 0;
                clpEnblSock(c, CLP_CLNT_RD, "ssl wr unblocked");
            }
            continue;
        }
        const int e = secKit_tlsError(c->tls, rc);
        if (e == kSecKitErrWantRead) {
            // The flag makes sure that repeated attempts add one stop and not one per attempt.
            if (!c->sWrBlockedOnRd) {
                c->sWrBlockedOnRd = 1;
                clpDsblSock(c, CLP_CLNT_RD, "ssl wr blocked");
            }
            return 0;  // the next server read asks for this write again
        }
        if (e == kSecKitErrWantWrite || (e == kSecKitErrSyscall && errno == EAGAIN)) {
            // A full socket: written when it drains, with the same bytes.
            if (!c->sWrUnfinished) {
                c->sWrUnfinished = 1;
                SEC_LOG(SEC_DBUG, "SSL_ERROR_WANT_WRITE, <%s> c:%d s:%d", c->target, c->clntSd,
                        c->srvrSd);
            }
            // During the close the caller repeats the write itself, so no loop event is requested.
            if (c->state != CLP_CLOSING)
                reqSockWr(c->srvrSd);
            return 0;
        }
        if (e == kSecKitErrSsl)
            SEC_LOG(SEC_EROR, "SSL/TLS failed, <%s> c:%d s:%d", c->target, c->clntSd, c->srvrSd);
        else
            SEC_LOG(SEC_EROR, "SSL_write() err, srvr down?!, <%s> c:%d s:%d", c->target,
                    c->clntSd, c->srvrSd);
        // With the session broken, the close must neither flush nor send a shutdown. Zeroing the
        // length also ends the flush loop when this is reached from inside clpDelClnt.
        c->serverClosed = 1;
        c->finishWrites = 0;
        c->sLenToWrite = 0;
        clpDelClnt(c);
        return 0;
    }
    c->sWrUnfinished = 0;
    // The chunk is gone, so the stop taken by clpFwdToSrvr is returned and the next client read
    // may fill the buffer.
    if (c->sWrPending) {
        c->sWrPending = 0;
        clpEnblSock(c, CLP_CLNT_RD, "srvr write finished");
    }
    return 0;
}

// Takes one chunk from the TLS session for the client. The same read also drives a renegotiation
// forward, so the state is compared with the TLS object after each read and before the data is
// handled.
int clpSrvrRd(int fd, void* data) {
    auto* c = static_cast<ClpConn*>(data);
    if (!c) {
        SEC_LOG(SEC_EROR, "NULL cb data, s:%d", fd);
        delSock(fd, 1, 0);
        return 1;
    }
    if (!c->tls || (c->state != CLP_ACTIVE && c->state != CLP_IN_RENEG))
        return 0;
    // s2c has not been delivered yet. Reading stops once, marked by the flag, until clpClntWr has
    // emptied the buffer; no server data is lost, as it waits in the socket.
    if (c->cLenToWrite > 0) {
        if (!c->cWrPending) {
            c->cWrPending = 1;
            clpDsblSock(c, CLP_SRVR_RD, "clnt wr pending");
        }
        reqSockWr(c->clntSd);
        return 0;
    }
    const int n = secKit_tlsReadRaw(c->tls, c->s2c, sizeof c->s2c);
    // Asked directly after the read, because the result of a TLS call is to be looked up before
    // another call on the same object.
    const int e = n > 0 ? kSecKitErrNone : secKit_tlsError(c->tls, n);
    const bool inInit = secKit_tlsInHandshake(c->tls) == 1;
    // The renegotiation has finished, whichever side began it. Both stops are returned, and a
    // chunk held back meanwhile is sent.
    if (!inInit && c->state == CLP_IN_RENEG) {
        clpEnblSock(c, CLP_SRVR_WR, "ssl reneg done");
        clpEnblSock(c, CLP_CLNT_RD, "ssl reneg done");
        if (c->sLenToWrite > 0)
            reqSockWr(c->srvrSd);
        c->renegStatus = CLP_NO_RENEG;
        c->state = CLP_ACTIVE;
        // A full renegotiation creates a new session, which is what later connections should
        // resume.
        if (secKit_tlsSessionReused(c->tls) != 1)
            clpCachePut(c->tls, c->targetName, c->targetPort, c->appType, &c->info, c->target);
        clpConnInfo(c);
    } else if (inInit && c->state == CLP_ACTIVE) {
        c->state = CLP_IN_RENEG;
        clpDsblSock(c, CLP_SRVR_WR, "in ssl reneg");
        if (c->renegStatus == CLP_NO_RENEG)
            clpDsblSock(c, CLP_CLNT_RD, "in ssl reneg");
        else
            clpEnblSock(c, CLP_CLNT_RD, "in ssl reneg");  // the client reneg's own stop
    }
    // A write that was waiting for server data can be tried again, now that some has been read.
    if (c->sWrBlockedOnRd && c->sLenToWrite > 0)
        reqSockWr(c->srvrSd);
    if (n > 0) {
        // The record was larger than the buffer and the rest is already decrypted inside the TLS
        // object. The socket will not become readable for it, so clpClntWr calls this function
        // again once this chunk is delivered.
        if (secKit_tlsPending(c->tls) > 0) {
            if (!c->sslReadPending) {
                c->sslReadPending = 1;
                clpDsblSock(c, CLP_SRVR_RD, "ssl rd pending");
            }
        } else if (c->sslReadPending) {
            c->sslReadPending = 0;
            clpEnblSock(c, CLP_SRVR_RD, "ssl rd pending cleared");
        }
        clpFwdToClnt(c, n);
        return 0;
    }
    // The read yielded no application data, perhaps just part of a record or a handshake message,
    // and the connection goes on.
    if (e == kSecKitErrWantRead || e == kSecKitErrWantWrite ||
        (e == kSecKitErrSyscall && (errno == EAGAIN || errno == EINTR)))
        return 0;
    // An orderly end from the server keeps finishWrites, so data already received can still be
    // flushed to the client; an error clears it.
    if (e == kSecKitErrZeroReturn) {
        SEC_LOG(SEC_GENR, "srvr closed, <%s> c:%d s:%d", c->target, c->clntSd, c->srvrSd);
    } else {
        SEC_LOG(SEC_EROR, "SSL_read() err, <%s> c:%d s:%d errno %d", c->target, c->clntSd,
                c->srvrSd, errno);
        c->finishWrites = 0;
    }
    c->serverClosed = 1;
    clpDelClnt(c);
    return 0;
}

// Sends the waiting server chunk to the client and then lifts the stops on server reading. It is
// called by the loop and by clpDelClnt for the last flush.
int clpClntWr(int fd, void* data) {
    auto* c = static_cast<ClpConn*>(data);
    if (!c) {
        SEC_LOG(SEC_EROR, "NULL cb data, c:%d", fd);
        delSock(fd, 1, 0);
        return 1;
    }
    while (c->cLenToWrite > 0) {
        const ssize_t w = send(fd, c->s2c + c->cLenWrote, static_cast<size_t>(c->cLenToWrite),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            c->cLenWrote += static_cast<int>(w);
            c->cLenToWrite -= static_cast<int>(w);
            continue;
        }
        // The client reads more slowly than the server sends. Server reading pauses until the rest
        // has gone, so one buffer per direction is enough.
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!c->cWrUnfinished) {
                c->cWrUnfinished = 1;
                clpDsblSock(c, CLP_SRVR_RD, "clnt write unfinished");
            }
            if (c->state != CLP_CLOSING)
                reqSockWr(fd);
            return 0;
        }
        SEC_LOG(SEC_EROR, "write() err, clnt closed ?!, errno %d, <%s> c:%d s:%d", errno,
                c->target, c->clntSd, c->srvrSd);
        c->finishWrites = 1;
        c->clientClosed = 1;
        // Zeroed so that the flush loop in clpDelClnt ends when the failure happens there.
        c->cLenToWrite = 0;
        clpDelClnt(c);
        return 0;
    }
    // cWrPending and cWrUnfinished can both be set for the same chunk, each with its own stop, so
    // each is returned separately.
    if (c->cWrPending) {
        c->cWrPending = 0;
        clpEnblSock(c, CLP_SRVR_RD, "cleared pending clnt wr");
    }
    if (c->cWrUnfinished) {
        c->cWrUnfinished = 0;
        clpEnblSock(c, CLP_SRVR_RD, "clnt write finished");
    }
    // Fetches the decrypted rest that no socket event would announce. This does not recurse,
    // because clpSrvrRd merely requests the next client write. It may close the connection, so the
    // record is not used afterwards.
    if (c->sslReadPending && c->state != CLP_CLOSING)
        clpSrvrRd(c->srvrSd, c);
    return 0;
}

// ---- renegotiation ------------------------------------------------------------------------

int clpDoReneg(ClpConn* c) {
    // Works in two calls. The first stops client reading and sets a 500 ms timer, which gives a
    // chunk already read time to reach the server; the second, from that timer, starts the
    // handshake. A nonzero result obliges the caller to close the connection.
    if (c->renegStatus == CLP_NO_RENEG) {
        c->renegStatus = CLP_WANT_RENEG;
        clpDsblSock(c, CLP_CLNT_RD, "preparing to reneg");
        c->renegTimer = addTimer(0, 500, renegTimerCb, c, "clnt reneg");
        return c->renegTimer >= 0 ? 0 : 1;
    }
    c->renegTimer = -1;
    // Within the half second the server may have begun its own renegotiation. Then this one is
    // withdrawn, which is not an error.
    if (c->state != CLP_ACTIVE || c->renegStatus != CLP_WANT_RENEG) {
        clpEnblSock(c, CLP_CLNT_RD, "canceling reneg");
        c->renegStatus = CLP_NO_RENEG;
        return 0;
    }
    c->renegStatus = CLP_IN_RENEG_CLNT;
    c->state = CLP_IN_RENEG;
    clpDsblSock(c, CLP_SRVR_WR, "doing clnt reneg");
    if (secKit_tlsRenegotiate(c->tls) != 0) {
        SEC_LOG(SEC_EROR, "clnt reneg handshake failed");
        return 1;
    }
    // The answer needs a round trip, so -1 is the usual result here. The connection then stays in
    // the renegotiation state and clpSrvrRd completes it and returns the stops.
    const int rc = secKit_tlsHandshake(c->tls);
    if (rc == 1) {
        clpEnblSock(c, CLP_CLNT_RD, "clnt reneg done");
        clpEnblSock(c, CLP_SRVR_WR, "clnt reneg done");
        c->renegStatus = CLP_NO_RENEG;
        c->state = CLP_ACTIVE;
        clpConnInfo(c);
        return 0;
    }
    if (rc == -1)
        return 0;  // the server reads finish it
    SEC_LOG(SEC_EROR, "clnt reneg handshake failed");
    return 1;
}

void renegTimerCb(void* data, int) {
    auto* c = static_cast<ClpConn*>(data);
    if (clpDoReneg(c) != 0) {
        SEC_LOG(SEC_EROR, "reneg failed, <%s> c:%d s:%d err:%d", c->target, c->clntSd, c->srvrSd,
                static_cast<int>(secKit_errPeekLast()));
        clpDelClnt(c);
    }
}

// ---- accept -------------------------------------------------------------------------------

void refuse(int sd, uint32_t sub, const char* text) {
    // Borrows the table's last record, which is in no list, so a client can be told the reason
    // even when the pool is full. The loop lock serialises its use. The socket was not added to
    // the loop and is closed directly.
    ClpConn* r = &gP.tbl[kClpTblSize - 1];
    resetConn(r);
    r->state = CLP_OPENING;
    r->clntSd = sd;
    setErrLocked(r, SEC_ERR_INTERNAL, sub, text);
    clpSndStatus(r, true);
    close(sd);
    resetConn(r);
}

// Checks the peer, the memory and the free records in that order, then adds the socket to the
// loop, where clpClntRd waits for the request. A refused client is no failure of the listener, so
// those paths return 0.
int clpAcceptClnt(int fd, void*) {
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    const int sd = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (sd < 0) {
        SEC_LOG(SEC_EROR, "clnt-proxy accept() failed, errno %d", errno);
        return 0;
    }
    if (sd == 0) {
        SEC_LOG(SEC_EROR, "** accept() returned ZERO ** -- bad !!!");
        return 1;
    }
    // The client's bound path stays: it is the client's to remove.
    ucred cred{};
    socklen_t cl = sizeof cred;
    // cred starts zeroed, which would read as uid 0, so a failed getsockopt has to be tested as
    // well. The kernel supplies these values; the client does not.
    if (getsockopt(sd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cred.uid != 0) {
        SEC_LOG(SEC_EROR, "clnt-proxy peer uid %d not allowed, fd %d",
                static_cast<int>(cred.uid), sd);
        refuse(sd, SEC_INTERNAL_NOT_ALLOWED, "peer not allowed");
        return 0;
    }
    if (secRes_poolFree() < kClpMinPoolFree) {
        SEC_LOG(SEC_EROR, "not enough memory to setup SSL, fd %d", sd);
        // The fourth refusal in a row makes the daemon send itself SIGTERM, while this client
        // still gets its answer.
        if (++gP.memFailures >= 4) {
            SEC_LOG(SEC_EROR, "out-of-memory failures in SSL setup");
            SEC_LOG(SEC_EROR, "cleanup and restart...");
            kill(getpid(), SIGTERM);
        }
        refuse(sd, SEC_INTERNAL_NO_RESOURCE, "not enough memory");
        return 0;
    }
    gP.memFailures = 0;
    if (gP.list.usedCount >= kClpPoolSize || sd >= kLoopMaxFds) {
        SEC_LOG(SEC_EROR, "too many open SSL/TLS connections, fd %d", sd);
        refuse(sd, SEC_INTERNAL_NO_RESOURCE, "too many SSL/TLS conns.");
        return 0;
    }
    setNonBlocking(sd);
    SecListElem* le = secListGet(&gP.list);
    if (!le) {
        SEC_LOG(SEC_EROR, "clnt add failed, tbl is full");
        close(sd);
        return 0;
    }
    ClpConn* c = connOf(le);
    resetConn(c);
    c->state = CLP_OPENING;
    c->clntSd = sd;
    c->peerPid = cred.pid;
    // The length from accept tells how much of sun_path was filled in; an unbound client has none
    // and keeps an empty path, which findByPath cannot match.
    if (len > offsetof(sockaddr_un, sun_path))
        snprintf(c->clientPath, sizeof c->clientPath, "%.*s",
                 static_cast<int>(len - offsetof(sockaddr_un, sun_path)), peer.sun_path);
    if (addSock(sd, clpClntRd, c, clpClntWr, c, "clnt") != 0) {
        SEC_LOG(SEC_EROR, "failed to add clnt sock %d", sd);
        close(sd);
        // Already closed, so it must not be closed again by clpDelClnt, which here just returns
        // the record to the pool.
        c->clntSd = -1;
        c->state = CLP_OPENING;
        clpDelClnt(c);
    }
    return 0;
}

// Identifies a connection by the path its client bound, so n = 7 looks for "/tmp/clntSock_7". A
// pid of 0 accepts any process; otherwise the pid recorded at accept must match too. Connections
// that are not active, even those renegotiating, are passed over. Needs the loop lock.
ClpConn* findByPath(int n, pid_t pid) {
    char path[20];
    snprintf(path, sizeof path, "/tmp/clntSock_%d", n);
    for (SecListElem* e = gP.list.usedTail; e; e = e->prev) {
        ClpConn* c = connOf(e);
        if (c->state == CLP_ACTIVE && strcmp(c->clientPath, path) == 0 &&
            (pid == 0 || c->peerPid == pid))
            return c;
    }
    return nullptr;
}

}  // namespace

// ---- public ---------------------------------------------------------------------------------

int clpDefaultPort(uint32_t appType) {
    const AppType* t = appTypeOf(appType);
    return t ? t->port : 443;
}

const char* clpAppTypeName(uint32_t appType) {
    const AppType* t = appTypeOf(appType);
    return t ? t->name : "(unknown type)";
}

// Indexed by the CLP_ state values, so a new state needs its name at the same position.
const char* clpStateName(int state) {
    static const char* const names[] = {"free", "opening", "in-neg", "in-reneg", "active",
                                        "closing"};
    return state >= 0 && state <= 5 ? names[state] : "unknown";
}

int clpParseAddr(const char* in, uint32_t appType, char target[kClntProxyTargetLen],
                 char name[64], char ip[20], int* port) {
    char t[kClntProxyTargetLen];
    snprintf(t, sizeof t, "%.71s", in ? in : "");
    ip[0] = '\0';
    if (strchr(t, '/')) {
        snprintf(name, 64, "%.63s", t);
        snprintf(target, kClntProxyTargetLen, "%s", t);
        *port = -1;
        return 0;
    }
    char* colon = strchr(t, ':');
    long p = 0;
    if (colon) {
        *colon = '\0';
        const char* digits = colon + 1;
        if (*digits) {
            char* end = nullptr;
            // strtol reports an overflow through errno alone, so it is cleared first. An overflow
            // or trailing characters, as in "443x", become -1 and are refused below.
            errno = 0;
            p = strtol(digits, &end, 10);
            if (*end != '\0' || errno != 0)
                p = -1;
        }
    }
    // Reached without a colon, with nothing after it, and also for "host:0", which the
    // leading-zero test then refuses.
    if (p == 0) {
        p = clpDefaultPort(appType);
        SEC_LOG(SEC_VERB, "no port specified, using default port %d for %s", static_cast<int>(p),
                clpAppTypeName(appType));
    }
    // The colon was overwritten but the digit after it is still there, so "host:0443" is refused
    // although its value would be valid.
    if (p < 1 || p > 65535 || (colon && colon[1] == '0')) {
        SEC_LOG(SEC_EROR, "invalid port: %ld", p);
        return 1;
    }
    snprintf(name, 64, "%.63s", t);
    // At most 63 characters, a colon and five digits, 69 in all.
    snprintf(target, kClntProxyTargetLen, "%.63s:%ld", t, p);
    if (isDotted(t))
        snprintf(ip, 20, "%.19s", t);
    *port = static_cast<int>(p);
    return 0;
}

// Replaces a listener that is already open. gP.sd is set at the very end, so after a failure it
// stays -1 and clpDelSrvrSock has nothing to undo.
int clpCreateSrvrSock() {
    LoopLock g;
    clpDelSrvrSock();
    const int sd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sd < 0) {
        SEC_LOG(SEC_EROR, "clnt-proxy sock, socket() failed, errno %d", errno);
        return 1;
    }
    const int one = 1;
    setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", gP.path);
    // bind fails with EADDRINUSE on an existing path, even one left behind by a process that has
    // ended.
    unlink(gP.path);
    // Only root may have vaultd authenticate with the phone's keys.
    const mode_t old = umask(0177);
    // Mask 0177 leaves 0600 of the usual 0777, so the socket has its final rights from the moment
    // it exists. The mask belongs to the whole process and is restored directly afterwards.
    const int b = bind(sd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    umask(old);
    if (b != 0 || chmod(gP.path, 0600) != 0) {
        SEC_LOG(SEC_EROR, "clnt-proxy bind() failed, errno %d", errno);
        close(sd);
        return 1;
    }
    if (listen(sd, 5) != 0) {
        SEC_LOG(SEC_EROR, "clnt-proxy listen() failed, errno %d", errno);
        close(sd);
        unlink(gP.path);
        return 1;
    }
    if (addSock(sd, clpAcceptClnt, nullptr, nullptr, nullptr, "prxy") != 0) {
        SEC_LOG(SEC_EROR, "addSock failed, clnt-proxy sock");
        close(sd);
        unlink(gP.path);
        return 1;
    }
    gP.sd = sd;
    return 0;
}

// Without a listener this does nothing, so it is also used before creating one.
void clpDelSrvrSock() {
    LoopLock g;
    if (gP.sd >= 0) {
        delSock(gP.sd, 1, 0);
        unlink(gP.path);
    }
    gP.sd = -1;
}

// A second call after success changes nothing. If the cache or the listener fails, initialised
// stays 0 and a later call builds the pool anew.
int initClntProxy() {
    LoopLock g;
    if (gP.initialised) {
        SEC_LOG(SEC_WARN, "clnt-proxy already initialized");
        return 0;
    }
    secListInit(&gP.list);
    for (int i = 0; i < kClpTblSize; ++i) {
        ClpConn* c = &gP.tbl[i];
        // Set before resetConn, which preserves the index it finds. Records from kClpPoolSize up
        // stay out of the list, among them the one refuse uses.
        c->index = static_cast<uint8_t>(i);
        resetConn(c);
        if (i < kClpPoolSize)
            secListAdd(&gP.list, &c->link);
    }
    gP.memFailures = 0;
    SecResHooks hooks{};
    hooks.tlsState = clpState;
    hooks.flushSessionCache = clpCacheFlushAndDelete;
    secRes_setHooks(hooks);
    if (clpCacheInit() != 0 || clpCreateSrvrSock() != 0)
        return 1;
    gP.initialised = 1;
    return 0;
}

// Closes the listener first, so that no clients are added, then the set-up threads, the
// connections and the cache. Call it without the loop lock: a set-up thread needs that lock to
// finish, and a caller holding it would wait out all ten rounds.
void cleanupClntProxy() {
    clpDelSrvrSock();
    for (int round = 0; round < 10; ++round) {
        bool running = false;
        {
            LoopLock g;
            for (SecListElem* e = gP.list.usedTail; e; e = e->prev) {
                ClpConn* c = connOf(e);
                if (c->threadRunning) {
                    c->cancel = 1;
                    running = true;
                }
            }
        }
        if (!running)
            break;
        // The lock is free during the wait, so canceled threads can finish. Ten rounds of 200 ms
        // give them 2 s.
        sleepMs(200);
    }
    {
        LoopLock g;
        for (SecListElem* e = gP.list.usedTail; e;) {
            // Read before the close, which takes the record off this list.
            SecListElem* prev = e->prev;
            ClpConn* c = connOf(e);
            if (!c->threadRunning)
                clpDelClnt(c);
            e = prev;
        }
        gP.initialised = 0;
    }
    clpCacheExit();
}

// Begins a renegotiation on an active connection. A return of 0 means it is scheduled, not done; a
// later failure closes the connection from the timer. An unknown id, another state or one already
// under way gives 1 and leaves the connection alone.
int clpRenegSsl(int connId) {
    LoopLock g;
    ClpConn* c = nullptr;
    for (SecListElem* e = gP.list.usedTail; e && !c; e = e->prev)
        if (connOf(e)->connId == connId && connOf(e)->state != CLP_FREE)
            c = connOf(e);
    if (!c) {
        SEC_LOG(SEC_EROR, "NULL conn");
        return 1;
    }
    if (c->state != CLP_ACTIVE) {
        SEC_LOG(SEC_EROR, "ssl not 'active', <%s> c:%d s:%d", c->target, c->clntSd, c->srvrSd);
        return 1;
    }
    if (c->renegStatus != CLP_NO_RENEG) {
        SEC_LOG(SEC_EROR, "already marked/in reneng, <%s> c:%d s:%d", c->target, c->clntSd,
                c->srvrSd);
        return 1;
    }
    if (clpDoReneg(c) != 0) {
        SEC_LOG(SEC_EROR, "reneg failed, <%s> c:%d s:%d err:%d", c->target, c->clntSd, c->srvrSd,
                static_cast<int>(secKit_errPeekLast()));
        clpDelClnt(c);
        return 1;
    }
    return 0;
}

namespace {

// The options of SET_SOCK_OPT and GET_SOCK_OPT by number.
struct SockOpt {
    int level;
    int name;
};
// The option number in the request is the index here, so the order is fixed. The range tests below
// use 4 as the last index and must grow with the table.
constexpr SockOpt kSockOpts[] = {{IPPROTO_TCP, TCP_NODELAY}, {SOL_SOCKET, SO_LINGER},
                                 {SOL_SOCKET, SO_KEEPALIVE}, {SOL_SOCKET, SO_RCVBUF},
                                 {SOL_SOCKET, SO_SNDBUF}};
constexpr int kSockOptLinger = 1;

}  // namespace

// Acts on the server side of the connection, not on the client's socket. A missing connection, an
// unknown option and a failed call all give -5.
int clpSetSockOpt(int n, int option, int value, pid_t pid) {
    LoopLock g;
    ClpConn* c = findByPath(n, pid);
    if (!c || option < 0 || option > 4)
        return -5;
    const SockOpt& o = kSockOpts[option];
    int rc;
    if (option == kSockOptLinger) {
        // One number serves for both fields: 0 switches lingering off, 5 switches it on with 5
        // seconds.
        linger l{value != 0 ? 1 : 0, value};
        rc = setsockopt(c->srvrSd, o.level, o.name, &l, sizeof l);
    } else {
        rc = setsockopt(c->srvrSd, o.level, o.name, &value, sizeof value);
    }
    return rc == 0 ? 0 : -5;
}

// Returns the value itself, so errors are negative: -2 for no such connection or a failed call, -5
// for an unknown option.
int clpGetSockOpt(int n, int option, pid_t pid) {
    LoopLock g;
    ClpConn* c = findByPath(n, pid);
    if (!c)
        return -2;
    if (option < 0 || option > 4)
        return -5;
    const SockOpt& o = kSockOpts[option];
    if (option == kSockOptLinger) {
        linger l{};
        socklen_t len = sizeof l;
        if (getsockopt(c->srvrSd, o.level, o.name, &l, &len) != 0)
            return -2;
        return l.l_onoff ? l.l_linger : 0;
    }
    // For the buffer sizes Linux reports twice the value that was set, as it adds room for its own
    // bookkeeping.
    int v = 0;
    socklen_t len = sizeof v;
    return getsockopt(c->srvrSd, o.level, o.name, &v, &len) == 0 ? v : -2;
}

// Progress callback of the TLS objects, installed through the resource hooks. It can run on a
// set-up thread in mid-handshake, so it takes the loop lock and finds the connection by its TLS
// object; if none matches, it still logs.
void clpState(const SecKitTls* tls, int where, int ret) {
    if (!tls) {
        SEC_LOG(SEC_EROR, "NULL ssl?!");
        return;
    }
    LoopLock g;
    ClpConn* c = nullptr;
    for (SecListElem* e = gP.list.usedTail; e && !c; e = e->prev)
        if (connOf(e)->tls == tls)
            c = connOf(e);
    const char* target = c ? c->target : "";
    const char* role = (where & kSecKitTlsConnect)  ? "SSL_connect"
                       : (where & kSecKitTlsAccept) ? "SSL_accept"
                                                    : "undefined";
    const char* st = secKit_tlsStateName(tls);
    // A client writes its certificate message when the server has asked for one, so passing this
    // state records the request. clpConnInfo later combines it with the identity used.
    if (c && strstr(st, "client certificate") && strstr(st, "write"))
        c->clientAuth = 1;
    if (where & kSecKitTlsLoop) {
        SEC_LOG(SEC_DBUG, "%s:%s:<%s>", role, st, target);
    } else if (where & kSecKitTlsAlert) {
        // An alert arrives as level and description in two bytes: 0x0230 is level 2, fatal, with
        // description 48, unknown CA. Warnings are logged but not recorded as an error.
        const int level = (ret >> 8) & 0xFF;
        const int desc = ret & 0xFF;
        const char* text = secErr_alertName(static_cast<uint32_t>(desc));
        SEC_LOG(SEC_WARN, "SSL3 alert %s:%s:%s:<%s>", (where & kSecKitTlsRead) ? "read" : "write",
                level == 2 ? "fatal" : "warning", text, target);
        if (c && level == 2) {
            // The certificate check's refusal comes before the alert it causes.
            if (c->vfy.errClass != 0)
                setErrLocked(c, c->vfy.errClass, c->vfy.subcode, c->vfy.desc);
            setErrLocked(c, SEC_ERR_SSL_ALERT, static_cast<uint32_t>(desc), text);
        }
    } else if (where & kSecKitTlsExit) {
        if (ret == 0)
            SEC_LOG(SEC_WARN, "%s:failed in %s:<%s>", role, st, target);
        else if (ret < 0)
            SEC_LOG(SEC_DBUG, "%s:error in %s:<%s>", role, st, target);
    }
}

// Lets code that knows just the TLS object record an error for its connection. The first-error
// rule applies, and an object without a connection is ignored.
void clpSetClntErrBySsl(const SecKitTls* tls, uint32_t code, uint32_t subcode, const char* text) {
    LoopLock g;
    for (SecListElem* e = gP.list.usedTail; e; e = e->prev)
        if (connOf(e)->tls == tls) {
            setErrLocked(connOf(e), code, subcode, text);
            return;
        }
}

// Prints the connections in use, from the tail of the used list, holding the loop lock until the
// end so that the records stay consistent.
void clpDumpTbl() {
    LoopLock g;
    secPrintf(" * BEGIN ssl proxy clnt table info\n");
    secPrintf("   max allowed clnt conn: %d\n", kClpTblSize);
    secPrintf("   num active clnt conn : %d\n", static_cast<int>(gP.list.usedCount));
    for (SecListElem* e = gP.list.usedTail; e; e = e->prev) {
        const ClpConn* c = connOf(e);
        secPrintf("    proxy-clnt-tbl [%d]\n", c->index);
        // The id is shown in its two parts: 0x1348007 has 0x4d2 above bit 13, which is pid 1234,
        // and 7 in the low 12 bits as the descriptor.
        secPrintf("      connId        : 0x%x (pid part 0x%x, fd part %d)\n",
                  static_cast<unsigned>(c->connId),
                  (static_cast<unsigned>(c->connId) >> 14) & 0xFFFFu,
                  static_cast<int>(static_cast<unsigned>(c->connId) & 0xFFFu));
        secPrintf("      appType       : %s\n", c->appTypeName);
        secPrintf("      target        : %s (%s)\n", c->target, c->displayName);
        secPrintf("      target name   : %s\n", c->targetName);
        secPrintf("      target ip     : %s\n", c->targetIp);
        secPrintf("      target port   : %d\n", c->targetPort);
        secPrintf("      IP tos        : %d\n", c->ipTos);
        secPrintf("      conn status   : %s\n", clpStateName(c->state));
        secPrintf("      cipher proposed: %s\n", c->cipherList);
        secPrintf("      cipher used   : %s (%d bits)\n", secKit_tlsCipherName(c->tls),
                  secKit_tlsCipherBits(c->tls));
        secPrintf("      cert needed   : %s\n", c->certPref ? "LSC first" : "MIC first");
        secPrintf("      cert used     : %s\n",
                  c->certUsed == 1 ? "LSC" : c->certUsed == 0 ? "MIC" : "none");
        secPrintf("      SSL session   : %s\n", c->newSession ? "new" : "reused");
        secPrintf("      SSL setup time: %ld\n", static_cast<long>(c->setupDone));
        secPrintf("      error         : %s/%u %s\n", secErr_codeName(c->errCode), c->errSub,
                  c->errDesc);
        secPrintf("      clnt sock     : %d (rd blk %d, wr blk %d)\n", c->clntSd,
                  c->blk[CLP_CLNT_RD], c->blk[CLP_CLNT_WR]);
        secPrintf("      srvr sock     : %d (rd blk %d, wr blk %d)\n", c->srvrSd,
                  c->blk[CLP_SRVR_RD], c->blk[CLP_SRVR_WR]);
        secPrintf("      setup timer   : %d, thread %s\n", c->setupTimer,
                  c->threadRunning ? (c->cancel.load() ? "running (canceled)" : "running")
                                   : "none");
        secPrintf("      s_len_to_write %d, s_len_wrote %d, c_len_to_write %d, c_len_wrote %d\n",
                  c->sLenToWrite, c->sLenWrote, c->cLenToWrite, c->cLenWrote);
        secPrintf("      reneg status  : %d, timer %d\n", c->renegStatus, c->renegTimer);
        secPrintf("      flags rd_pend %d, s_wr_blk_rd %d, s_wr_unf %d, c_wr_unf %d, c_wr_pend %d\n",
                  c->sslReadPending, c->sWrBlockedOnRd, c->sWrUnfinished, c->cWrUnfinished,
                  c->cWrPending);
    }
    secPrintf(" * END   ssl proxy clnt table info\n");
}

// Takes effect at the next clpCreateSrvrSock. Set it while no listener is open, because closing
// one removes whatever path is stored at that time. Null restores the default.
void clp_setSockPath(const char* path) {
    LoopLock g;
    snprintf(gP.path, sizeof gP.path, "%s", path ? path : kSslClntProxySockPath);
}

const char* clp_sockPath() { return gP.path; }

int clp_numActive() {
    LoopLock g;
    return static_cast<int>(gP.list.usedCount);
}

// Gives the CLP_ state, or -1 when no connection in use has this id. An id becomes known when
// set-up has accepted the request, so a very new connection is not found yet.
int clp_stateOf(int connId) {
    LoopLock g;
    for (SecListElem* e = gP.list.usedTail; e; e = e->prev)
        if (connOf(e)->connId == connId)
            return connOf(e)->state;
    return -1;
}

// With a hook the failed cipher set-up calls it instead of replacing the process, and the
// connection then fails in the normal way.
void clp_setRestartHook(void (*hook)()) { gP.restartHook = hook; }
