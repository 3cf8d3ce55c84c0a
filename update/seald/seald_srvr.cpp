/*
 * Answers file-authentication requests over one System V message queue, in a single thread.
 * sealdSrv_run sets up signals and the queue, announces readiness, then repeats a pause, a
 * read_msgq batch and a handle_seald_req call per kept message. Handlers build their answers in gS
 * and send them through reply; the code they return tells the loop to go on, to clear a full queue
 * or to shut down. Requests and replies share the queue and a batch takes messages of any mtype,
 * so a reply not collected before the next batch is lost.
 */
#include "seald_srvr.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "file_auth_util.h"
#include "mosk_init.h"
#include "seald_keys.h"

namespace {

const char kLabel[] = "SEALD";
// read_msgq writes to batch[kept] with kept at most 30, so this has to stay no larger than
// kBufMsgs.
constexpr int kBatchMax = 31;
constexpr int kBufMsgs = 32;
constexpr size_t kBody = kSealdBodyBytes;

// The server's state; one thread owns it all. The signal handler only sets
// gStopSig, which the loop reads between its steps.
struct Server {
    int qid = -1;
    SealdSrvCfg cfg{};
    SealdMsg batch[kBufMsgs];
    SealdMsg rep;
    SealdMsg badRep;
    SealdMsg drain[kBufMsgs];
    ssize_t drainLen[kBufMsgs];
};
Server gS;
volatile sig_atomic_t gStopSig = 0;

void onStop(int sig) { gStopSig = sig; }

// 1,500,000 us becomes 1 s and 500,000,000 ns. When interrupted, nanosleep leaves the unslept rest
// in t, so the loop sleeps only that; a stop signal ends the wait early.
void realSleepUs(long us) {
    timespec t{static_cast<time_t>(us / 1000000), (us % 1000000) * 1000L};
    while (nanosleep(&t, &t) < 0 && errno == EINTR && !gStopSig) {
    }
}

void sleepUs(long us) {
    if (us <= 0)
        return;
    gS.cfg.sleep ? gS.cfg.sleep(us) : realSleepUs(us);
}

// Cuts the text at 511 characters. syslog gets it through "%s", since a path in the text may hold
// percent signs.
__attribute__((format(printf, 2, 3))) void logAt(int prio, const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (gS.cfg.log)
        gS.cfg.log(prio, text);
    else
        syslog(prio, "%s", text);
}

int errOr(int e, int fallback) { return e ? e : fallback; }

void keyText(key_t key, char* out, size_t n) {
    snprintf(out, n, "0x%08x", static_cast<unsigned>(key));
}

const char* inventory(int family) {
    const SealdKey* cur = sealdKey(family, SEALD_KEY_CURRENT);
    const SealdKey* prev = sealdKey(family, SEALD_KEY_PREVIOUS);
    if (!cur->present)
        return "*none*";
    return prev->present ? "curr & prev" : "curr only";
}

// The order matters: ignoring 1 to 12 also covers the fault signals and SIGINT, so the defaults
// and then the stop handler have to be set afterwards. SIGTERM is 15, outside that range.
void setSignals() {
    for (int s = 1; s <= 12; ++s)
        signal(s, SIG_IGN);   // SIGKILL refuses; nothing else to do about it
    // A hardware fault ignored is undefined: SIGFPE keeps its default too.
    const int defaults[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGSEGV, SIGFPE,
                            SIGCONT, SIGURG, SIGPROF, SIGIO};
    for (int s : defaults)
        signal(s, SIG_DFL);
    struct sigaction sa{};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;   // no restart: a waiting receive returns to the loop
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Creates the key file if needed, because ftok derives the key from an existing file's inode and
// device. A server restarted on the same file gets the same key, and so finds a queue left by a
// killed one. Returns 0 with gS.qid set, or a nonzero error.
int init_seald_srvr(const char* path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int e = errno;
        logAt(LOG_ERR, "Error creating %s:%s\n", path, strerror(e));
        return errOr(e, SEALD_ERR_NOT_ACTIVE);
    }
    close(fd);
    errno = 0;
    const key_t key = ftok(path, 0);
    if (key == -1) {
        const int e = errno;
        printf("init_seald_srvr: ftok(%s) failed, errno %d\n\r", path, e);
        return errOr(e, SEALD_ERR_NOT_ACTIVE);
    }
    char kt[16];
    keyText(key, kt, sizeof kt);
    // Only root (every client) may post: a reply from anyone else could
    // pass a file as verified.
    int q = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
    // IPC_EXCL tells a new queue from one already there. The existing one is attached with the
    // messages still in it.
    if (q < 0 && errno == EEXIST) {
        q = msgget(key, 0);
        msqid_ds ds{};
        if (q >= 0 && msgctl(q, IPC_STAT, &ds) == 0 &&
            (ds.msg_perm.uid != geteuid() || (ds.msg_perm.mode & 0777) != 0600)) {
            // A queue left by someone else, or open to all: made ours.
            ds.msg_perm.uid = geteuid();
            // IPC_SET also writes msg_qbytes, so the structure filled by IPC_STAT goes back with
            // just owner and mode changed.
            ds.msg_perm.gid = getegid();
            ds.msg_perm.mode = 0600;
            if (msgctl(q, IPC_SET, &ds) != 0)
                q = -1;
        }
    }
    if (q < 0) {
        const int e = errno;
        printf("init_seald_srvr: msgget failed, msqkey<%s>, errno %d\n\r", kt, e);
        return errOr(e, SEALD_ERR_NOT_ACTIVE);
    }
    gS.qid = q;
    printf("init_seald_srvr: myId<%d> msqkey<%s> msqid<%d>\n\r", SEALD_SERVER_ID, kt, q);
    return 0;
}

// Removing the queue drops its messages and wakes clients blocked on it with EIDRM. With qid at -1
// a further call does nothing.
void end_seald_srvr() {
    if (gS.qid < 0)
        return;
    if (msgctl(gS.qid, IPC_RMID, nullptr) == 0)
        printf("end_seald_srvr: msgrls ok\n\r");
    else
        printf("end_seald_srvr: msgctl IPC_RMID failed, errno %d\n\r", errno);
    gS.qid = -1;
}

// Reads one batch into gS.batch: the count kept, or -errno.
int read_msgq() {
    int kept = 0, total = 0, discarded = 0;
    // While nothing is kept the receive blocks; after the first request IPC_NOWAIT takes just what
    // is already there. A discarded message does not advance kept, so its slot is used again: a
    // stale reply and then a request give total 2, kept 1, discarded 1.
    while (kept < kBatchMax) {
        SealdMsg& m = gS.batch[kept];
        memset(&m, 0, sizeof m);   // a short message leaves no earlier bytes behind
        // Oversized messages are cut, and then fail validation.
        const ssize_t n =
            msgrcv(gS.qid, &m, kBody, 0, MSG_NOERROR | (kept ? IPC_NOWAIT : 0));
        if (n < 0) {
            const int e = errno;
            if (e == EAGAIN || e == ENOMSG) {
                printf("read_msgq: queue empty\n\r");
                break;
            }
            if (e == EINTR) {
                if (gStopSig)
                    break;
                continue;
            }
            return -errOr(e, SEALD_ERR_LIB);
        }
        ++total;
        if (m.dst == SEALD_SERVER_ID)
            ++kept;
        else
            ++discarded;
    }
    if (discarded)
        printf("read_msgq: total %d msgs in queue, kept %d, discarded %d\n\r", total, kept,
               discarded);
    return kept;
}

// Addresses the reply by mtype, so the client can pick out its own messages, and copies xid so it
// can match answer and request. IPC_NOWAIT keeps a full queue from blocking the one thread that
// also empties it. Three tries with 10 ms between them end in SEALD_ERR_TIMEOUT.
int send_seald_rep(const SealdMsg* req, SealdMsg* rep, int32_t type) {
    if (req->src < SEALD_CLIENT_ID_BASE) {
        printf("send_seald_rep: bad dst id, discarding\n\r");
        return SEALD_ERR_BAD_DST;
    }
    rep->mtype = req->src;
    rep->dst = req->src;
    rep->src = SEALD_SERVER_ID;
    rep->xid = req->xid;
    rep->type = type;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt)
            sleepUs(10'000);
        if (msgsnd(gS.qid, rep, kBody, IPC_NOWAIT) == 0) {
            printf("send_seald_rep: sent reply type %d : S -> C\n\r", type);
            return 0;
        }
        const int e = errno;
        // Only a full queue is worth another try; other errors, such as a removed queue, go
        // straight back.
        if (e != EAGAIN) {
            printf("send_seald_rep: msgsnd failed, errno %d\n\r", e);
            return errOr(e, SEALD_ERR_LIB);
        }
        printf("send_seald_rep: msgsnd failed, will retry\n\r");
    }
    return SEALD_ERR_TIMEOUT;
}

int sendBadReq(const SealdMsg* req) {
    memset(&gS.badRep, 0, sizeof gS.badRep);
    return send_seald_rep(req, &gS.badRep, SEALD_BADREQ_NOTIFY);
}

// A reply that could not go is followed by a type 7, whose result counts.
int reply(const SealdMsg* req, int32_t type, const char* what) {
    const int rc = send_seald_rep(req, &gS.rep, type);
    if (rc == 0)
        return 0;
    printf("%s: %s, send_seald_rep failed, error %d\n\r", kLabel, what, rc);
    const int bad = sendBadReq(req);
    // Even when the notice gets through, the first error is returned: a reply that timed out still
    // makes the run loop call cleanup_msgq.
    return bad ? bad : rc;
}

// Tries the current key, then the previous one after any failure; either may accept the file. Past
// the family check the return value tells only how sending went, so a rejected file can return 0
// while its verdict travels in rep.status.
int handleVerify(const SealdMsg* req) {
    const char* path = req->u.req.path;
    const int family = req->u.req.arg;
    if (family != SEALD_KEY_PLATFORM && family != SEALD_KEY_COMMON) {
        printf("%s: invalied signer type (not 'platform' or 'common')\n\r", kLabel);
        const int rc = sendBadReq(req);
        return rc ? rc : SEALD_ERR_BAD_PARAMS;
    }
    printf("%s: verify file <%s>, from <%d>\n\r", kLabel, path, req->src);
    printf("%s: verifying, %s\n\r", kLabel, path);
    const SealdKey* cur = sealdKey(family, SEALD_KEY_CURRENT);
    const SealdKey* prev = sealdKey(family, SEALD_KEY_PREVIOUS);
    int status = 0, hdrLen = -1;
    struct stat st {};
    // Any stat failure counts as not found, and then no key is tried.
    if (stat(path, &st) != 0) {
        logAt(LOG_INFO, "%s: *** file not found *** %s\n\r", kLabel, path);
        status = SEALD_ERR_AUTH_BASE + int{FA_FILE_NOT_FOUND};
    } else {
        // Stands when there is no current key: being nonzero it still gives the previous key its
        // turn, and the client gets it if that key is absent too.
        int code = FA_BAD_SIGNER;
        if (!cur->present) {
            logAt(LOG_INFO, "%s: *** current %s %s key not found ***\n\r", kLabel,
                  cur->displayType, cur->displayName);
        } else {
            logAt(LOG_INFO, "%s: verify with current(new) key %s %s key\n\r", kLabel,
                  cur->displayType, cur->displayName);
            code = diskFileAuth(path, &cur->signer, &hdrLen);
            if (code == 0)
                logAt(LOG_INFO, "%s: verififed with current(new) %s %s key\n\r", kLabel,
                      cur->displayType, cur->displayName);
            else
                logAt(LOG_INFO, "%s: *** verify with current(new) %s %s key failed ***\n\r",
                      kLabel, cur->displayType, cur->displayName);
        }
        if (code != 0 && prev->present) {
            logAt(LOG_INFO, "%s: verify with *previous* %s %s key\n\r", kLabel,
                  prev->displayType, prev->displayName);
            const int pc = diskFileAuth(path, &prev->signer, &hdrLen);
            if (pc == 0)
                logAt(LOG_INFO, "%s: verifed with *previous* %s %s key\n\r", kLabel,
                      prev->displayType, prev->displayName);
            else
                logAt(LOG_INFO, "%s: *** verify with previous %s %s key failed ***\n\r", kLabel,
                      prev->displayType, prev->displayName);
            // The previous key's code replaces the current key's: 12 and then 8 give the client
            // 120 + 8 = 128.
            status = pc ? SEALD_ERR_AUTH_BASE + pc : 0;
        } else if (code != 0) {
            logAt(LOG_INFO, "%s: *** no previous %s %s key ***\n\r", kLabel, prev->displayType,
                  prev->displayName);
            status = SEALD_ERR_AUTH_BASE + code;
        }
    }
    if (status == 0)
        logAt(LOG_INFO, "%s: verify SUCCESS ! %s\n\r", kLabel, path);
    else
        logAt(LOG_INFO, "%s: *** verify FAILED *** %s\n\r", kLabel, path);
    // The buffer is shared by the three handlers; without clearing, an earlier digest would go out
    // with this reply.
    memset(&gS.rep, 0, sizeof gS.rep);
    gS.rep.u.rep.status = status;
    gS.rep.u.rep.value = status == 0 ? hdrLen : -1;
    return reply(req, SEALD_VERIFY_REP, "verify");
}

int handleCheckHdr(const SealdMsg* req) {
    printf("%s: check header, file <%s>, from <%d>\n\r", kLabel, req->u.req.path, req->src);
    int hdrLen = -1;
    const int code = diskFileGetHdrLen(req->u.req.path, &hdrLen);
    memset(&gS.rep, 0, sizeof gS.rep);
    gS.rep.u.rep.status = code ? SEALD_ERR_AUTH_BASE + code : 0;
    gS.rep.u.rep.value = code ? -1 : hdrLen;
    return reply(req, SEALD_CHKHDR_REP, "check header");
}

int handleGetHash(const SealdMsg* req) {
    printf("%s: get hash, file <%s>, from <%d>\n\r", kLabel, req->u.req.path, req->src);
    memset(&gS.rep, 0, sizeof gS.rep);
    int len = sizeof gS.rep.u.rep.hash;
    const int code = diskFileGetHash(req->u.req.path, req->u.req.arg, gS.rep.u.rep.hash, &len);
    gS.rep.u.rep.status = code ? SEALD_ERR_AUTH_BASE + code : 0;
    // Passes on only a SHA-1 (20) or MD5 (16) length. Anything else becomes 0, and then the hash
    // field is wiped too.
    gS.rep.u.rep.value = code == 0 && (len == 20 || len == 16) ? len : 0;
    if (gS.rep.u.rep.value == 0)
        memset(gS.rep.u.rep.hash, 0, sizeof gS.rep.u.rep.hash);
    return reply(req, SEALD_GETHASH_REP, "get hash");
}

// Leaves arg unchecked, as its meaning depends on the type: handleVerify takes it as a key family,
// handleGetHash hands it on to diskFileGetHash.
bool valid(const SealdMsg* m) {
    if (m->dst != SEALD_SERVER_ID || m->src < SEALD_CLIENT_ID_BASE || m->xid <= 0)
        return false;
    if (m->type != SEALD_VERIFY_REQ && m->type != SEALD_CHKHDR_REQ &&
        m->type != SEALD_GETHASH_REQ)
        return false;
    // The path must end inside its field.
    return memchr(m->u.req.path, 0, sizeof m->u.req.path) != nullptr;
}

int handle_seald_req(const SealdMsg* req) {
    if (!valid(req)) {
        printf("handle_seald_req: BadSealdMsg, type %d\n\r", req->type);
        const int rc = sendBadReq(req);
        return rc ? rc : SEALD_ERR_BAD_REQ;
    }
    printf("handle_seald_req: %s\n\r", sealdMsgName(req->type));
    switch (req->type) {
    case SEALD_VERIFY_REQ:
        return handleVerify(req);
    case SEALD_CHKHDR_REQ:
        return handleCheckHdr(req);
    default:
        return handleGetHash(req);
    }
}

// Makes room after a reply met a full queue. It takes out up to 32 messages before putting any
// back, since a request posted again during the drain would be read a second time. Requests go
// back in the order they were read.
void cleanup_msgq() {
    int n = 0;
    while (n < kBufMsgs) {
        memset(&gS.drain[n], 0, sizeof gS.drain[n]);
        const ssize_t got =
            msgrcv(gS.qid, &gS.drain[n], kBody, 0, IPC_NOWAIT | MSG_NOERROR);
        if (got < 0) {
            if (errno != EAGAIN && errno != ENOMSG)
                printf("cleanup_msgq: msgrcv failed, error %d\n\r", errno);
            break;
        }
        gS.drainLen[n++] = got;
    }
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        if (gS.drain[i].mtype != SEALD_SERVER_ID)
            continue;   // a reply whose client is gone
        if (msgsnd(gS.qid, &gS.drain[i], static_cast<size_t>(gS.drainLen[i]), IPC_NOWAIT) != 0)
            printf("cleanup_msgq: msgsnd failed, error %d\n\r", errno);
        else
            ++kept;
    }
    if (n)
        printf("cleanup_msgq: total %d msgs in queue, kept %d, discarded %d\n\r", n, kept, n - kept);
}

const char* stopName(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// Removing the queue ends the clients' waits with an error instead of leaving them to time out.
int stopOnSignal() {
    const int sig = gStopSig;
    printf("%s: exiting on signal %d (%s)\n\r", kLabel, sig, stopName(sig));
    end_seald_srvr();
    return 1;
}

void sendReady() {
    if (sendSignalToInit(SIGCONT) != 0)
        logAt(LOG_ERR, "%s: cannot signal init that the queue is ready: %s\n", kLabel,
              strerror(errno));
}

}  // namespace

SealdSrvCfg sealdSrv_defaults() {
    return SealdSrvCfg{SEALD_MSGQ_PATH, 500'000, 500, nullptr, nullptr, nullptr};
}

int sealdSrv_run(const SealdSrvCfg* cfg) {
    // Set before anything else, because logAt and sleepUs read it.
    gS.cfg = cfg ? *cfg : sealdSrv_defaults();
    if (!gS.cfg.queuePath)
        gS.cfg.queuePath = SEALD_MSGQ_PATH;
    // Cleared before setSignals installs the handler, so an early stop is not wiped out.
    gStopSig = 0;
    setvbuf(stdout, nullptr, _IONBF, 0);
    fileAuth_setProfile(FA_PROFILE_V11);
    setSignals();
    printf("%s: Version: %s\n\r", kLabel, "");
    printf("%s: %s, builtin keys: %s (%s), Common (%s)\n\r", kLabel, "", "",
           inventory(SEALD_KEY_PLATFORM), inventory(SEALD_KEY_COMMON));
    if (int rc = init_seald_srvr(gS.cfg.queuePath)) {
        printf("%s: init_seald_srvr failed\n\r", kLabel);
        return rc;
    }
    // Start lists wait for this before starting the clients.
    gS.cfg.ready ? gS.cfg.ready() : sendReady();
    printf("%s: server started...\n\r", kLabel);
    for (;;) {
        if (gStopSig)
            return stopOnSignal();
        // Gives clients time to collect their replies before the next batch would discard them.
        sleepUs(gS.cfg.batchPauseUs);
        // Catches a stop that came during the pause, ahead of a receive that may block.
        if (gStopSig)
            return stopOnSignal();
        const int kept = read_msgq();
        if (kept < 0) {
            printf("%s: read_msgq failed, error %d\n\r", kLabel, -kept);
            end_seald_srvr();
            return -kept;
        }
        for (int i = 0; i < kept; ++i) {
            if (gStopSig)
                return stopOnSignal();
            if (i)
                sleepUs(gS.cfg.gapUs);
            const int rc = handle_seald_req(&gS.batch[i]);
            // These results concern one request, so the server carries on.
            if (rc == 0 || rc == SEALD_ERR_BAD_PARAMS || rc == SEALD_ERR_BAD_REQ ||
                rc == SEALD_ERR_BAD_DST)
                continue;
            if (rc == SEALD_ERR_TIMEOUT) {
                cleanup_msgq();
                continue;
            }
            // Any other error is taken as a failure of the queue itself and becomes the exit
            // status.
            end_seald_srvr();
            return rc;
        }
    }
}
