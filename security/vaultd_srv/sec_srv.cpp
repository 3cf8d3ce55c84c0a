/*
 * Serves request datagrams from a Unix socket, giving each accepted request its own detached
 * worker thread and, if the client asks for one, a time limit. The loop thread reads a datagram
 * into a pooled entry, checks it, arms the timer and starts the worker, which calls the table's
 * handler and sends the reply. One static server object holds the entries, and its mutex guards
 * their state. The aborted and replyNeeded flags, tested under that mutex, keep a request from
 * being answered twice. initReqSrvr must run before requests arrive; cleanupReqSrvr aborts
 * unanswered ones while the socket is still open.
 */
#include "sec_srv.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "sec_apploop.h"
#include "sec_err.h"
#include "sec_log.h"
#include "sec_res.h"
#include "sec_util.h"

static const char kSecLogModule[] = "vaultd_srv/sec_srv";

namespace {

constexpr int kEntries = kSecReqMaxActive + 1;  // 0: the reject entry
constexpr int kMaxTries = 10;

// One request's whole life: its datagram, the client's address, the reply buffer, the worker and
// the timer. ctx points into req and rep of the same entry, so an entry is never copied or moved
// while in use.
struct ReqEntry {
    SecListElem link;      // first: the list casts elements to entries
    uint8_t index;
    int state;             // 0 none, 1 doing, 2 done
    sockaddr_un client;
    socklen_t clientLen;
    unsigned char req[kSecReqMaxLen];
    size_t reqLen;
    unsigned char rep[kSecRepMaxLen];
    SecReqCtx ctx;
    time_t reqTime;
    pthread_t thread;
    bool threadRunning;    // the worker frees the entry when it ends
    // Id of the pending timer, or -1 for none. Whoever takes the timer over writes -1 under the
    // server lock, which also turns a late callback into a no-op.
    int abortTimer;
    // Set once by abortReq. The worker may still be running then, but it must no longer answer.
    int aborted;
    // 1 until the handler's reply has been sent, early through secReq_replyNow or when the handler
    // returns.
    int replyNeeded;
};

struct Server {
    std::mutex lock;       // order: the loop's lock first, then this one
    ReqEntry entries[kEntries];
    SecList list;
    int sock = -1;
    bool running = false;
    char path[108] = {};
    const SecHandlerTable* table = nullptr;
    pthread_attr_t attr;
    bool attrReady = false;
};

Server& sv() {
    static Server s;
    return s;
}

// Valid only while link stays the first member, so that the element and its entry share one
// address.
ReqEntry* entryOf(SecListElem* e) { return reinterpret_cast<ReqEntry*>(e); }

// Leaves link and index alone, so it can be used on an entry that is in the list. The result
// starts as a failure with a bare header as its length: a handler that sets nothing produces a
// failed reply, not a success.
void resetEntry(ReqEntry* e) {
    e->state = 0;
    e->clientLen = 0;
    memset(&e->client, 0, sizeof e->client);
    e->reqLen = 0;
    e->reqTime = 0;
    e->threadRunning = false;
    e->abortTimer = -1;
    e->aborted = 0;
    e->replyNeeded = 1;
    e->ctx = SecReqCtx{};
    e->ctx.req = e->req;
    e->ctx.rep = e->rep;
    e->ctx.repLen = sizeof(SecRepHdr);
    e->ctx.status = SEC_RES_FAILED;
    e->ctx.errClass = SEC_ERR_UNKNOWN_ERR;
}

// A client that never bound its socket arrives with an address no longer than the family field, so
// sun_path is looked at only beyond that length. A name starting with a zero byte is also shown as
// unbound.
const char* clientName(const ReqEntry* e) {
    return e->clientLen > sizeof(sa_family_t) && e->client.sun_path[0] ? e->client.sun_path
                                                                       : "unbound";
}

// Caller holds the server lock.
void freeEntry(ReqEntry* e) {
    // The reject entry was never put in the list, so it is only reset; unlinking it would damage
    // the list.
    if (e->index == 0) {
        resetEntry(e);
        return;
    }
    resetEntry(e);
    secListDel(&sv().list, &e->link);
}

// Builds the reply in a local buffer and sends it to the entry's client: 0 when sent whole, else
// 1. Callers hold the server lock, which keeps the entry and its address stable during the send.
int sendRep(const ReqEntry* e, uint8_t status, uint32_t errClass, uint32_t subcode,
            const char* desc, const unsigned char* body, size_t repLen) {
    Server& s = sv();
    if (s.sock < 0) {
        SEC_LOG(SEC_EROR, "bad sock");
        return 1;
    }
    unsigned char out[kSecRepMaxLen] = {};
    // The length is forced between a bare header and the buffer size: a handler's 0 becomes
    // sizeof(SecRepHdr), and anything above kSecRepMaxLen is cut to it.
    if (repLen < sizeof(SecRepHdr))
        repLen = sizeof(SecRepHdr);
    if (repLen > kSecRepMaxLen)
        repLen = kSecRepMaxLen;
    // Only the part after the header is taken from the body. The header is written from the
    // arguments below, so whatever a handler put there is not sent.
    if (body && repLen > sizeof(SecRepHdr))
        memcpy(out + sizeof(SecRepHdr), body + sizeof(SecRepHdr), repLen - sizeof(SecRepHdr));
    SecRepHdr h{};
    // Type and id come from whatever bytes of them the request held.
    SecReqHdr rq{};
    memcpy(&rq, e->req, e->reqLen < sizeof rq ? e->reqLen : sizeof rq);
    h.type = rq.type;
    h.id = rq.id;
    h.status = status;
    h.errClass = errClass;
    h.subcode = subcode;
    snprintf(h.desc, sizeof h.desc, "%s", desc ? desc : "");
    memcpy(out, &h, sizeof h);
    dumpSecRep(out, repLen);
    for (int tries = 0;; ++tries) {
        const ssize_t n =
            sendto(s.sock, out, repLen, MSG_NOSIGNAL | MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&e->client), e->clientLen);
        if (n == static_cast<ssize_t>(repLen))
            return 0;
        const int err = n < 0 ? errno : EMSGSIZE;
        // Only an interrupted call or a full queue is worth repeating. With 10 tries there are at
        // most 9 pauses of 20 ms, so a stuck client costs about 180 ms before the reply is given
        // up.
        if (n < 0 && (err == EINTR || err == EAGAIN) && tries + 1 < kMaxTries) {
            SEC_LOG(SEC_WARN, "sendto() got %s, will retry, clnt<%s>", strerror(err),
                    clientName(e));
            usleep(20000);
            continue;
        }
        SEC_LOG(SEC_EROR, "sendto() err, errno %d, clnt<%s>", err, clientName(e));
        return 1;
    }
}

int sendCtxRep(const ReqEntry* e) {
    const SecReqCtx& c = e->ctx;
    return sendRep(e, c.status, c.errClass, c.subcode, c.desc, e->rep, c.repLen);
}

void reqAbortTimerCb(void* data, int id);

// Caller holds the loop's lock and the server lock.
void abortReq(ReqEntry* e, uint32_t errClass, uint32_t subcode, const char* desc) {
    e->aborted = 1;
    if (e->abortTimer >= 0) {
        delTimerIf(e->abortTimer, reqAbortTimerCb, e);
        e->abortTimer = -1;
    }
    if (e->threadRunning) {
        SEC_LOG(SEC_WARN, "aborting req thread, tid %lu, clnt<%s>",
                static_cast<unsigned long>(e->thread), clientName(e));
        SEC_LOG(SEC_WARN, "reason  code:%d(%s) subcode:%d(%s)", static_cast<int>(errClass),
                secErr_codeName(errClass), static_cast<int>(subcode),
                secErr_subcodeName(errClass, subcode));
        // The cancel is deferred: it takes effect when the worker next reaches a cancellation
        // point, so the handler can run on for a while after the client has its answer.
        pthread_cancel(e->thread);
    }
    e->state = 2;
    // On a hard exit the client gets no abort reply.
    if (secLoop_getExitMode() != LOOP_EXIT_HARD)
        sendRep(e, SEC_RES_ABORTED, errClass, subcode, desc, nullptr, sizeof(SecRepHdr));
    if (!e->threadRunning)
        freeEntry(e);
}

void reqAbortTimerCb(void* data, int id) {
    auto* e = static_cast<ReqEntry*>(data);
    std::lock_guard<std::mutex> g(sv().lock);
    // Entries are reused, so a matching entry is not enough: the id must be the one it holds now.
    // If timer 7 fires after the worker has set abortTimer to -1, 7 differs from -1 and nothing
    // happens.
    if (!e || e->abortTimer != id || e->state == 0)
        return;  // the request ended before its timer fired
    // This timer has already fired, so its id is cleared first and abortReq does not try to delete
    // it.
    e->abortTimer = -1;
    if (!e->replyNeeded || e->aborted)
        return;
    SEC_LOG(SEC_WARN, "req timeout, aborting");
    abortReq(e, SEC_ERR_INTERNAL, SEC_INTERNAL_TIMEOUT, "request timeout");
}

// Cleanup handler of the worker, run both on cancellation and on a normal end, so the entry is
// given back either way. Cancellation is turned off first so that the cleanup itself cannot be cut
// short.
void workerEnd(void* arg) {
    auto* e = static_cast<ReqEntry*>(arg);
    int old = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    int timer = -1;
    {
        // The id is taken under the server lock but the timer is deleted after releasing it,
        // because the loop's lock must come first. The entry is freed only after that, so the
        // timer cannot outlive the request it belongs to.
        std::lock_guard<std::mutex> g(sv().lock);
        timer = e->abortTimer;
        e->abortTimer = -1;
    }
    if (timer >= 0)
        delTimerIf(timer, reqAbortTimerCb, e);
    std::lock_guard<std::mutex> g(sv().lock);
    e->threadRunning = false;
    freeEntry(e);
}

void* secReqThread(void* arg) {
    auto* e = static_cast<ReqEntry*>(arg);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    // Push and pop are macros that open and close one block, so they must stay in the same scope,
    // with no return between them.
    pthread_cleanup_push(workerEnd, e);
    // handleSecReq has already checked the range of the type and that its handler exists, before
    // starting this thread.
    const unsigned type = e->req[0];
    SecHandler h = sv().table ? sv().table->handlers[type] : nullptr;
    if (h)
        h(e->ctx);
    int old = 0;
    // Sending and sleeping are cancellation points. From here a cancel can no longer interrupt the
    // reply or strike while the server lock is held.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    {
        std::lock_guard<std::mutex> g(sv().lock);
        // An abort and this reply compete for the same lock. If the abort came first, its answer
        // stands and the handler's result is dropped; if the reply comes first, replyNeeded
        // becomes 0 and a later timeout does nothing.
        if (e->aborted) {
            SEC_LOG(SEC_WARN, "req previously aborted, not responding: tid %lu, clnt<%s>",
                    static_cast<unsigned long>(pthread_self()), clientName(e));
        } else if (e->replyNeeded) {
            e->state = 2;
            sendCtxRep(e);
            e->replyNeeded = 0;
        } else {
            SEC_LOG(SEC_WARN, "rep not-reqd./already-sent, not responding: tid %lu, clnt<%s>",
                    static_cast<unsigned long>(pthread_self()), clientName(e));
        }
    }
    pthread_cleanup_pop(1);
    return nullptr;
}

}  // namespace

// Lets a handler answer before it has finished. Returns 0 once the reply was attempted, even if
// the send failed, and 1 when ctx belongs to no entry, the request was aborted or it was already
// answered. The time limit ends here too, so the handler's remaining work runs without one.
int secReq_replyNow(SecReqCtx& ctx) {
    Server& s = sv();
    ReqEntry* e = nullptr;
    int timer = -1;
    {
        std::lock_guard<std::mutex> g(s.lock);
        // The entry is found by the address of its ctx, so a handler must pass the very context it
        // was given, not a copy.
        for (ReqEntry& r : s.entries)
            if (&r.ctx == &ctx)
                e = &r;
        if (!e || e->aborted || !e->replyNeeded)
            return 1;
        e->state = 2;
        sendCtxRep(e);
        e->replyNeeded = 0;
        timer = e->abortTimer;
        e->abortTimer = -1;
    }
    // The loop's lock comes before the server's: the timer goes outside it.
    if (timer >= 0)
        delTimerIf(timer, reqAbortTimerCb, e);
    return 0;
}

namespace {

// Loop thread; the entry is a working one taken from the free list.
void handleSecReq(ReqEntry* e) {
    Server& s = sv();
    // Held until the worker has been created. A fast worker therefore waits at its first locked
    // step until the entry's thread id and flags are filled in.
    std::unique_lock<std::mutex> g(s.lock);
    e->state = 1;
    e->reqTime = time(nullptr);
    e->ctx.reqLen = e->reqLen;
    SecReqHdr rq{};
    memcpy(&rq, e->req, e->reqLen < sizeof rq ? e->reqLen : sizeof rq);
    // The length is tested as well as the type, because a short request leaves the rest of rq
    // zero. Type 0 is refused, so the table is indexed only from 1 to kSecReqTypeCount - 1.
    if (e->reqLen < sizeof(SecReqHdr) || rq.type < 1 || rq.type >= kSecReqTypeCount) {
        SEC_LOG(SEC_EROR, "bad req, clnt<%s>", clientName(e));
        sendRep(e, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_REQ, "bad request",
                nullptr, sizeof(SecRepHdr));
        freeEntry(e);
        return;
    }
    if (!s.table || !s.table->handlers[rq.type]) {
        char desc[kSecDescLen];
        snprintf(desc, sizeof desc, "req type %d not supported yet", rq.type);
        SEC_LOG(SEC_EROR, "%s, clnt<%s>", desc, clientName(e));
        sendRep(e, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_UNSUPPORTED, desc, nullptr,
                sizeof(SecRepHdr));
        freeEntry(e);
        return;
    }
    // A limit of 0 means none, and larger values are cut to an hour: 5000 becomes 3600. If the
    // timer cannot be set, the request still runs, without a limit.
    if (rq.maxSec != 0) {
        const int secs = rq.maxSec > 3600 ? 3600 : static_cast<int>(rq.maxSec);
        e->abortTimer = addTimer(secs, 0, reqAbortTimerCb, e, "req abort");
        if (e->abortTimer < 0)
            SEC_LOG(SEC_WARN, "failed to set req timeout");
    }
    // Workers take no signals: the daemon's handlers run in the loop thread.
    sigset_t all, old;
    // A new thread inherits its creator's signal mask, so everything is blocked just around the
    // creation and the loop thread's own mask is restored after it.
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    e->threadRunning = true;
    const int rc = pthread_create(&e->thread, &s.attr, secReqThread, e);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        // No worker exists to run workerEnd, so the timer and the entry are released here.
        // pthread_create returns its error code instead of setting errno, and that code goes out
        // as the subcode.
        e->threadRunning = false;
        SEC_LOG(SEC_EROR, "failed, secReqThread create, errno %d", rc);
        if (e->abortTimer >= 0) {
            delTimerIf(e->abortTimer, reqAbortTimerCb, e);
            e->abortTimer = -1;
        }
        sendRep(e, SEC_RES_FAILED, SEC_ERR_SYS, static_cast<uint32_t>(rc), "thread create",
                nullptr, sizeof(SecRepHdr));
        freeEntry(e);
    }
}

// Loop callback for a readable socket. The datagram is read even when the request will be turned
// down, since the read both removes it from the queue and gives the address the rejection goes to.
int recvSecReq(int fd, void*) {
    Server& s = sv();
    ReqEntry* e = nullptr;
    const char* reject = nullptr;
    if (secRes_poolFree() < kSecReqMinFreeBytes) {
        SEC_LOG(SEC_EROR, "not enough memory to handle request");
        reject = "not enought memory";
    } else {
        std::lock_guard<std::mutex> g(s.lock);
        SecListElem* le = secListGet(&s.list);
        if (le) {
            e = entryOf(le);
            resetEntry(e);
        }
    }
    if (!e && !reject) {
        SEC_LOG(SEC_EROR, "failed, too many active requests");
        reject = "too many active requests";
    }
    // Entry 0 lies outside the list, so a rejection can be sent even when all working entries are
    // taken. Only the loop thread uses it, for one datagram at a time.
    if (reject) {
        e = &s.entries[0];
        resetEntry(e);
    }
    ssize_t n = -1;
    int err = 0;
    msghdr mh{};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(ucred))];
    for (int tries = 0; tries < kMaxTries; ++tries) {
        // recvmsg overwrites the lengths in the header, so it is rebuilt for each try. The control
        // buffer has room for the sender's credentials, which initReqSrvr asks the kernel to
        // attach.
        iovec iov{e->req, sizeof e->req};
        mh = msghdr{};
        mh.msg_name = &e->client;
        mh.msg_namelen = sizeof e->client;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        // With MSG_TRUNC the call returns the datagram's real length even when it exceeds the
        // buffer, which is how an over-long request is recognised below.
        n = recvmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT | MSG_TRUNC);
        err = errno;
        if (n >= 0 || (err != EINTR && err != EAGAIN))
            break;
        if (tries + 1 < kMaxTries) {
            SEC_LOG(SEC_WARN, "recvfrom() got %s, will retry", strerror(err));
            usleep(20000);
        }
    }
    if (n < 0) {
        SEC_LOG(SEC_EROR, "recvfrom() err, errno %d", err);
        std::lock_guard<std::mutex> g(s.lock);
        freeEntry(e);
        return 1;
    }
    e->clientLen = mh.msg_namelen;
    e->ctx.senderPid = secPeerPid(&mh);
    // Checked before the contents are looked at. A refused sender gets no reply, only a log line
    // here.
    if (!secPeerAllowed(&mh)) {
        SEC_LOG(SEC_EROR, "request from a foreign user refused, clnt<%s>", clientName(e));
        std::lock_guard<std::mutex> g(s.lock);
        freeEntry(e);
        return 0;
    }
    // An over-long datagram is cut at the buffer: it reads as a 1025-byte one,
    // which no type accepts.
    const size_t got = static_cast<size_t>(n);
    e->reqLen = got > sizeof e->req ? sizeof e->req : got;
    const bool truncated = got > sizeof e->req || (mh.msg_flags & MSG_TRUNC);
    dumpSecReq(e->req, e->reqLen);
    if (reject) {
        std::lock_guard<std::mutex> g(s.lock);
        SEC_LOG(SEC_EROR, "sending reject response");
        e->state = 2;
        sendRep(e, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_NO_RESOURCE, reject, nullptr,
                sizeof(SecRepHdr));
        freeEntry(e);
        return 0;
    }
    if (truncated) {
        std::lock_guard<std::mutex> g(s.lock);
        SEC_LOG(SEC_EROR, "bad req, clnt<%s>", clientName(e));
        sendRep(e, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_REQ, "bad request", nullptr,
                sizeof(SecRepHdr));
        freeEntry(e);
        return 0;
    }
    handleSecReq(e);
    return 0;
}

const char* stateName(int state) {
    switch (state) {
    case 0: return "none";
    case 1: return "doing";
    case 2: return "done";
    default: return "unknown";
    }
}

}  // namespace

// Only stores the result in the context; it is sent when the handler returns or calls
// secReq_replyNow, so the last call before that counts. The text is copied and cut to fit, and a
// null becomes an empty text.
void secReq_setResult(SecReqCtx& ctx, uint8_t status, uint32_t errClass, uint32_t subcode,
                      const char* desc) {
    ctx.status = status;
    ctx.errClass = errClass;
    ctx.subcode = subcode;
    snprintf(ctx.desc, sizeof ctx.desc, "%s", desc ? desc : "");
}

// Returns 0 when listening, 1 after undoing its steps on a failure. While the server is running a
// second call changes nothing, so its path and table are ignored.
int initReqSrvr(const char* path, const SecHandlerTable* table) {
    Server& s = sv();
    if (s.running)
        return 0;
    snprintf(s.path, sizeof s.path, "%s", path ? path : kSecSrvrSockPath);
    s.table = table;
    if (!s.attrReady) {
        pthread_attr_init(&s.attr);
        pthread_attr_setdetachstate(&s.attr, PTHREAD_CREATE_DETACHED);
        s.attrReady = true;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SEC_LOG(SEC_EROR, "req srvr socket() error, errno %d", errno);
        return 1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", s.path);
    // bind fails if the path exists, as it does after a run that ended without cleanup.
    unlink(s.path);
    const int on = 1;
    // Turned on before bind, so no client can reach the socket before the kernel delivers sender
    // credentials.
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    // bind creates the socket file under the umask, so group and others are shut out from the
    // first moment: 0777 less 077 gives 0700, which the chmod below narrows to 0600. The umask
    // belongs to the whole process and is put back at once.
    const mode_t oldMask = umask(077);
    const int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int bindErr = errno;
    umask(oldMask);
    if (rc != 0) {
        SEC_LOG(SEC_EROR, "req srvr bind() error, errno %d", bindErr);
        close(fd);
        return 1;
    }
    chmod(s.path, 0600);
    {
        std::lock_guard<std::mutex> g(s.lock);
        secListInit(&s.list);
        for (int i = 0; i < kEntries; ++i) {
            ReqEntry& e = s.entries[i];
            e.index = static_cast<uint8_t>(i);
            resetEntry(&e);
        }
        // Stops at 1, which keeps the reject entry out of the list.
        for (int i = kEntries - 1; i >= 1; --i)
            secListAdd(&s.list, &s.entries[i].link);
        s.sock = fd;
    }
    if (addSock(fd, recvSecReq, nullptr, nullptr, nullptr, "reqS") != 0) {
        SEC_LOG(SEC_EROR, "addSock failed, req-srvr so");
        s.sock = -1;
        close(fd);
        unlink(s.path);
        return 1;
    }
    s.running = true;
    return 0;
}

// Takes the loop's lock before the server's, the order abortReq needs. It does not wait for the
// workers: a cancelled one still frees its own entry later.
void cleanupReqSrvr() {
    Server& s = sv();
    secLoop_lock();
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.running) {
            for (SecListElem* le = s.list.usedTail; le;) {
                ReqEntry* e = entryOf(le);
                // Moves on before the abort, because abortReq may free the entry and take it out
                // of this chain.
                le = le->prev;
                // Requests already answered or aborted are left alone, so their clients get no
                // second message and a handler still working after an early reply is not
                // cancelled.
                if (e->state != 0 && !e->aborted && e->replyNeeded)
                    abortReq(e, SEC_ERR_INTERNAL, SEC_INTERNAL_ERR_EXIT, "srvr exit");
            }
        }
    }
    const int fd = s.sock;
    if (fd >= 0) {
        delSock(fd, 1, 0);
        s.sock = -1;
    }
    if (unlink(s.path) != 0 && s.running)
        SEC_LOG(SEC_WARN, "not found, req-srvr so path <%s>", s.path);
    s.running = false;
    secLoop_unlock();
}

// Counts taken entries, including answered or aborted requests whose worker has not ended yet; the
// reject entry is not among them.
int secSrv_numActive() {
    std::lock_guard<std::mutex> g(sv().lock);
    return static_cast<int>(sv().list.usedCount);
}

// Prints the entries in use, holding the server lock throughout so that none is freed or reused
// during the walk.
void dumpReqTable() {
    Server& s = sv();
    std::lock_guard<std::mutex> g(s.lock);
    secPrintf(" * BEGIN sec req table info\n");
    secPrintf("   max allowed req: %d\n", static_cast<int>(kSecReqMaxActive));
    secPrintf("   num active req : %d\n", static_cast<int>(s.list.usedCount));
    if (s.list.usedCount > 0)
        secPrintf("   req table entries:\n");
    for (SecListElem* le = s.list.usedTail; le; le = le->prev) {
        const ReqEntry* e = entryOf(le);
        SecReqHdr rq{};
        // Copies only the bytes received, so a short request shows zeros for the header fields it
        // lacks.
        memcpy(&rq, e->req, e->reqLen < sizeof rq ? e->reqLen : sizeof rq);
        secPrintf("    req-tbl [%d]\n", e->index);
        secPrintf("      id: %d,  clnt: <%s>\n", e->index, clientName(e));
        secPrintf("      sock-fd: %d\n", s.sock);
        secPrintf("      state: <%s>\n", stateName(e->state));
        secPrintf("      req type: <%s>\n", secReqTypeName(rq.type));
        if (e->reqTime) {
            struct tm tmv {};
            char when[64];
            localtime_r(&e->reqTime, &tmv);
            asctime_r(&tmv, when);
            secPrintf("      req time: %s\n", when);
        } else {
            secPrintf("      req time: n/a\n");
        }
        secPrintf("      req thread: %d\n", e->threadRunning ? 1 : -1);
        // The id is the live timer, -1 when none is pending; the seconds are what the client asked
        // for, before the cut to 3600.
        secPrintf("      abort tmr-id: %d, tmr-val: %d sec\n", e->abortTimer,
                  static_cast<int>(rq.maxSec));
        secPrintf("      abort status: %s\n", e->aborted ? "aborted" : "running");
        secPrintf("      need reply  : %d\n", e->replyNeeded);
    }
    secPrintf(" * END   sec req table info\n");
    fflush(stdout);
}
