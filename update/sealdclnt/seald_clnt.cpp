/*
 * Sends requests about signed files to a server over a System V message queue and waits for the
 * matching reply. The public calls go through request(), which checks the path, attaches if
 * needed, sends, polls for the reply and compares its xid; the wrappers then read the value out of
 * the shared reply buffer. Buffers, queue id and xid counter sit in one process-wide object
 * without a lock, so calls must not overlap between threads. recv_seald_rep does not attach by
 * itself, so init_seald_clnt or a send has to come first.
 */
#include "seald_clnt.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Process-wide client state; one request at a time per process.
struct Client {
    // Negative means not attached; the next init_seald_clnt then looks the queue up again.
    int qid = -1;
    int32_t myId = 0;
    int32_t nextXid = 1;
    SealdMsg req{};
    SealdMsg rep{};
    long limitMs = 120'000;
    SealdNowFn now = nullptr;
    SealdSleepFn sleep = nullptr;
    SealdAbortFn abort = nullptr;
    std::string path = SEALD_MSGQ_PATH;
};
Client gC;

long realNowMs() {
    // The monotonic clock keeps the reply deadline unaffected by changes to the wall clock.
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

void realSleepMs(long ms) {
    // nanosleep wants nanoseconds below one second, so 1500 ms becomes 1 s and 500000000 ns. An
    // interrupted sleep writes the remaining time back into t, and the loop sleeps just that.
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) < 0 && errno == EINTR) {
    }
}

long nowMs() { return gC.now ? gC.now() : realNowMs(); }
void sleepMs(long ms) { gC.sleep ? gC.sleep(ms) : realSleepMs(ms); }

int errOr(int e, int fallback) { return e > 0 && e < 100 ? e : (e ? e : fallback); }

constexpr size_t kBody = kSealdBodyBytes;

int request(const char* fn, int32_t type, const char* path, int32_t arg, bool hasArg,
            int32_t repType) {
    std::memset(&gC.rep, 0, sizeof gC.rep);  // no value is handed out before a reply
    // Checked before attaching, so a bad path gives 101 even when there is no queue.
    if (!path || !*path || std::strlen(path) >= kSealdPathBytes) {
        seald_printErr(fn, SEALD_ERR_BAD_PARAMS);
        return SEALD_ERR_BAD_PARAMS;
    }
    if (int rc = init_seald_clnt()) {
        seald_printErr(fn, rc);
        return rc;
    }
    std::memset(&gC.req, 0, sizeof gC.req);
    std::snprintf(gC.req.u.req.path, sizeof gC.req.u.req.path, "%s", path);
    if (hasArg)
        gC.req.u.req.arg = arg;
    if (int rc = send_seald_req(&gC.req, type)) {
        seald_printErr(fn, rc);
        return rc;
    }
    std::printf("%s: sent %s <%s>\n\r", fn, sealdMsgName(type), path);
    if (int rc = recv_seald_rep(&gC.rep, repType)) {
        seald_printErr(fn, rc);
        return rc;
    }
    // A different xid marks the answer to another request, such as one that arrived after its own
    // wait had timed out. Zeroing the type keeps the wrappers from handing out its value.
    if (gC.rep.xid != gC.req.xid) {
        std::printf("%s: reply xid %d for request %d, dropped\n\r", fn, gC.rep.xid, gC.req.xid);
        gC.rep.type = 0;
        seald_printErr(fn, SEALD_ERR_BAD_XID);
        return SEALD_ERR_BAD_XID;
    }
    if (gC.rep.u.rep.status)
        seald_printErr(fn, gC.rep.u.rep.status);
    return gC.rep.u.rep.status;
}

}  // namespace

int init_seald_clnt() {
    if (gC.qid >= 0)
        return 0;
    errno = 0;
    // ftok needs an existing file: a missing one gives ENOENT here, while a file without a queue
    // gives 100 from the msgget below. An errno of 100 or more could be taken for a seald code, so
    // it is replaced.
    key_t key = ftok(gC.path.c_str(), 0);
    if (key == -1)
        return errno && errno < 100 ? errno : SEALD_ERR_NOT_ACTIVE;
    // No IPC_CREAT: the client attaches only to a queue that already exists.
    int q = msgget(key, 0);
    if (q < 0)
        return SEALD_ERR_NOT_ACTIVE;
    gC.qid = q;
    // The id doubles as the mtype that recv_seald_rep selects on, which lets several clients share
    // one queue.
    gC.myId = static_cast<int32_t>(getpid()) + SEALD_CLIENT_ID_BASE;
    gC.nextXid = 1;
    std::printf("init_seald_clnt: myId<%d> msqkey<0x%08x> msqid<%d>\n\r", gC.myId,
                static_cast<unsigned>(key), q);
    return 0;
}

int send_seald_req(SealdMsg* m, int32_t type) {
    if (!m)
        return SEALD_ERR_BAD_PARAMS;
    if (int rc = init_seald_clnt())
        return rc;
    m->mtype = SEALD_SERVER_ID;
    m->src = gC.myId;
    m->xid = gC.nextXid;
    m->type = type;
    m->dst = SEALD_SERVER_ID;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (msgsnd(gC.qid, m, kBody, IPC_NOWAIT) == 0) {
            // Advances only after a successful send, so a number that never went out is used by
            // the next request.
            ++gC.nextXid;
            return 0;
        }
        if (errno == EIDRM || errno == EINVAL) {
            // The queue went away (seald stopped): attach afresh, or 100.
            gC.qid = -1;
            if (int rc = init_seald_clnt())
                return rc;
            m->src = gC.myId;
            continue;
        }
        if (errno != EAGAIN)
            return errOr(errno, SEALD_ERR_LIB);
        std::printf("send_seald_req: msgsnd failed, will retry\n\r");
        // Runs after the third failure too, so giving up on a full queue takes 30 ms.
        sleepMs(10);
    }
    return SEALD_ERR_TIMEOUT;
}

int recv_seald_rep(SealdMsg* m, int32_t type) {
    if (!m)
        return SEALD_ERR_BAD_PARAMS;
    if (gC.qid < 0)
        return SEALD_ERR_NOT_ACTIVE;
    // Clears the body but not the leading mtype, so a wait that fails leaves no type or value from
    // an earlier reply.
    std::memset(reinterpret_cast<char*>(m) + sizeof(long), 0, kBody);
    const long deadline = nowMs() + gC.limitMs;
    for (;;) {
        ssize_t n = msgrcv(gC.qid, m, kBody, gC.myId, IPC_NOWAIT);
        if (n >= 0)
            break;
        int e = errno;
        // Without MSG_NOERROR, msgrcv leaves an overlong message on the queue, where it would fail
        // the following receives as well; hence the second, truncating call.
        if (e == E2BIG) {
            // Too large for a reply: taken off the queue, cut.
            msgrcv(gC.qid, m, kBody, gC.myId, IPC_NOWAIT | MSG_NOERROR);
            std::printf("recv_seald_rep: oversized message dropped\n\r");
            return SEALD_ERR_BAD_REP;
        }
        if (e == EIDRM || e == EINVAL) {
            // The queue went away while we waited (seald stopped or killed).
            std::printf("recv_seald_rep: queue removed\n\r");
            gC.qid = -1;
            return EIDRM;
        }
        if (e != ENOMSG && e != EINTR)
            return errOr(e, SEALD_ERR_LIB);
        // Limit and abort check come after the receive, so a reply that is already queued is taken
        // even if either would end the wait.
        if (nowMs() >= deadline) {
            std::printf("recv_seald_rep: no reply within %ld ms\n\r", gC.limitMs);
            return SEALD_ERR_TIMEOUT;
        }
        if (gC.abort && gC.abort()) {
            std::printf("recv_seald_rep: wait ended by a stop\n\r");
            return EINTR;
        }
        sleepMs(10);
    }
    if (m->type == SEALD_BADREQ_NOTIFY)
        return SEALD_ERR_BAD_REQ;
    if (m->type != type)
        return SEALD_ERR_BAD_REP;
    return 0;
}

int seald_verify(const char* path, int* hdrLen) {
    if (!hdrLen)
        return SEALD_ERR_BAD_PARAMS;
    *hdrLen = -1;
    int rc = request("seald_verify", SEALD_VERIFY_REQ, path, SEALD_KEY_PLATFORM, true,
                     SEALD_VERIFY_REP);
    // Goes by the reply's type, not by rc: a reply with a non-zero status still passes its value
    // on, while a failed exchange leaves -1.
    if (gC.rep.type == SEALD_VERIFY_REP)
        *hdrLen = gC.rep.u.rep.value;
    return rc;
}

int seald_commonKeyVfy(const char* path, int* hdrLen) {
    if (!hdrLen)
        return SEALD_ERR_BAD_PARAMS;
    *hdrLen = -1;
    int rc = request("seald_commonKeyVfy", SEALD_VERIFY_REQ, path, SEALD_KEY_COMMON, true,
                     SEALD_VERIFY_REP);
    if (gC.rep.type == SEALD_VERIFY_REP)
        *hdrLen = gC.rep.u.rep.value;
    return rc;
}

int seald_checkHdr(const char* path, int* hdrLen) {
    if (!hdrLen)
        return SEALD_ERR_BAD_PARAMS;
    *hdrLen = -1;
    int rc = request("seald_checkHdr", SEALD_CHKHDR_REQ, path, 0, false, SEALD_CHKHDR_REP);
    if (gC.rep.type == SEALD_CHKHDR_REP)
        *hdrLen = gC.rep.u.rep.value;
    return rc;
}

int seald_getHash(const char* path, int32_t sel, uint8_t* buf, int* len) {
    // Room for 20 bytes is required whichever digest is selected, so a 16-byte buffer is refused
    // even for MD5.
    if (!buf || !len || *len < 20) {
        seald_printErr("seald_getHash", SEALD_ERR_BAD_PARAMS);
        return SEALD_ERR_BAD_PARAMS;
    }
    *len = -1;
    int rc = request("seald_getHash", SEALD_GETHASH_REQ, path, sel, true, SEALD_GETHASH_REP);
    if (gC.rep.type == SEALD_GETHASH_REP) {
        int n = gC.rep.u.rep.value;
        *len = n;
        // Only these two lengths are copied, and both fit the 20 bytes checked above. With another
        // value buf stays untouched although *len reports it.
        if (n == 20 || n == 16)
            std::memcpy(buf, gC.rep.u.rep.hash, static_cast<size_t>(n));
    }
    return rc;
}

void seald_printErr(const char* fn, int code) {
    if (code == 0)
        return;
    std::printf("%s: ERROR: code %d: %s\n\r", fn ? fn : "unknown", code, sealdErrText(code));
}

void seald_setReplyLimitMs(long ms) { gC.limitMs = ms > 0 ? ms : 120'000; }

// Replace both together: a stepped clock with the real sleep would not move towards the deadline.
void seald_setClock(SealdNowFn now, SealdSleepFn sleep) {
    gC.now = now;
    gC.sleep = sleep;
}

void seald_setAbortCheck(SealdAbortFn fn) { gC.abort = fn; }

// Only forgets the queue id; the queue itself stays. Id and xid are set again at the next attach.
void seald_setQueuePath(const char* path) {
    gC.path = path ? path : SEALD_MSGQ_PATH;
    gC.qid = -1;
}

const char* sealdMsgName(int32_t type) {
    switch (type) {
    case SEALD_VERIFY_REQ:
        return "SealdVerifyReqMsg";
    case SEALD_VERIFY_REP:
        return "SealdVerifyRepMsg";
    case SEALD_CHKHDR_REQ:
        return "SealdChkHdrReqMsg";
    case SEALD_CHKHDR_REP:
        return "SealdChkHdrRepMsg";
    case SEALD_GETHASH_REQ:
        return "SealdGetHashReqMsg";
    case SEALD_GETHASH_REP:
        return "SealdGetHashRepMsg";
    case SEALD_BADREQ_NOTIFY:
        return "BadReqNotifyMsg";
    default:
        return "unknown";
    }
}

// Codes 109 to 120 have no text. Each range check must match its table's length, since the code
// minus the range's start is the index: 123 - 121 = 2, "file not found".
const char* sealdErrText(int32_t s) {
    static const char* const kQueue[] = {
        "seald service not active", "bad params specified", "timed out",
        "bad/unknown request",      "bad/unknown reply",    "bad source id",
        "bad destination id",       "bad transaction id",   "generic library error"};
    static const char* const kAuth[] = {
        "invalid params passed to fileAuth lib",
        "buffer passed to fileAuth lib is too small",
        "file not found",
        "file i/o error",
        "file too small to be a signed file",
        "bad envelope format",
        "bad envelope data",
        "signer bad (name/serial/key etc.) or not found",
        "bad/unsupported digest algorithm",
        "bad/unsupported signature algorithm",
        "bad/unsupported modulus size",
        "signature decryption/verification failed",
        "signature timestamp failed (future timestamp?!)",
        "filename doesn't match filename in envelope",
        "miscellaneou fileAuth lib error"};
    if (s >= 1 && s <= 99)
        return "system error";
    if (s >= 100 && s <= 108)
        return kQueue[s - 100];
    if (s >= 121 && s <= 135)
        return kAuth[s - 121];
    return "unknown error";
}
