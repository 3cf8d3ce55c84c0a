// The CAPF operation: one at a time, checked and then run on the request's
// thread, which serves the session until it ends; the user's cancel; the
// client state of the "CE" dump; requests 14 and 15.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <unistd.h>

#include "capf_crypto.h"
#include "capf_glue.h"
#include "capf_keygen.h"
#include "mosk_cfg.h"
#include "mosk_syslog.h"
#include "sec_apploop.h"
#include "sec_capf.h"
#include "sec_capf_names.h"
#include "sec_err.h"
#include "sec_log.h"
#include "sec_req.h"
#include "sec_srv.h"

// Runs an enrolment session as a polling loop on the calling thread and keeps the state that stops
// a second one from starting beside it. An operation passes through claim, the checks in enlist,
// capf_clnt_start, serve, waitWorkers and release, in that order. Other threads reach it only
// through the record behind op(): cancelCapfOp sets a flag there that the next serveOnce pass
// turns into a cancel event. Results of the key and crypto workers are also collected by that loop
// and handed to the client as events. The start request calls enlist twice, first to check and
// reply, then to run.
static const char kSecLogModule[] = "vaultd_capf/capf_op";

namespace {

constexpr int kServeMs = 25;
constexpr int kBusyWaitMs = 500;
// Counts pauses, not checks: claim looks 12 times with 11 pauses of 500 ms between them, so it
// gives up after about 5.5 s.
constexpr int kBusyWaits = 11;
constexpr int kCancelWaits = 5;
constexpr int kWorkerWaits = 4;
constexpr size_t kAuthStrKept = 17;

// The mutex owns the record. It is never held while the table's lock, the
// session or a worker is called.
struct OpState {
    std::mutex lock;
    uint32_t authMode = AUTH_LSC_PRECED;
    uint32_t initReason = 0;
    // Within this file the kept copy only tells the dump whether a string was given; the session
    // gets its own copy from enlist.
    char authStr[kAuthStrKept + 1] = "";
    char devName[kCapfDevNameMax] = "";
    bool userCancel = false;
    bool running = false;       // an operation holds the client
};

OpState& op() {
    static OpState s;
    return s;
}

void realSleep(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000);
}
// Atomic because capf_op_setSleep may replace it while another thread is pausing. The waits count
// passes rather than clock time, so a shorter sleep shortens all of them.
std::atomic<void (*)(int)> gSleep{realSleep};

void pause(int ms) {
    gSleep.load()(ms);
}

void errSet(SecErrOut* err, uint32_t sub, const char* desc) {
    if (err)
        secErrOut_set(err, SEC_ERR_CAPF, sub, desc);
}

// Both tests are needed: the flag also covers the time before the session exists and the wait for
// workers after it has ended. The session is asked before the lock is taken, to keep the rule
// stated at OpState.
bool sessionOrOpRunning() {
    if (capf_clnt_session_exists())
        return true;
    std::lock_guard<std::mutex> g(op().lock);
    return op().running;
}

// Takes the client for this operation, waiting for the last one to end.
bool claim() {
    bool waited = false;
    for (int i = 0;; ++i) {
        if (!capf_clnt_session_exists()) {
            std::lock_guard<std::mutex> g(op().lock);
            if (!op().running) {
                // Test and set happen under one lock, so of two waiting callers only one gets the
                // client.
                op().running = true;
                break;
            }
        }
        if (i >= kBusyWaits)
            return false;
        SEC_LOG(SEC_GENR, "last CAPF session running, will wait");
        waited = true;
        pause(kBusyWaitMs);
    }
    if (waited) {
        SEC_LOG(SEC_GENR, "last session finished, start new session");
        // The flag is already set during this extra second, so no other caller can slip in. With
        // the full wait before it, claim can take about 6.5 s.
        pause(1000);
    }
    return true;
}

void release() {
    std::lock_guard<std::mutex> g(op().lock);
    op().running = false;
}

// Reads and clears in one locked step, so a cancel is consumed once and one set just afterwards is
// kept for the next pass.
bool takeUserCancel() {
    std::lock_guard<std::mutex> g(op().lock);
    const bool c = op().userCancel;
    op().userCancel = false;
    return c;
}

// Takes whatever finished results the workers left and frees them, so that they cannot reach a
// later session as its own events.
void dropWorkerResults() {
    CapfKeys k{};
    if (capf_keygen_take(&k))
        capf_keys_free(&k);
    CapfCryptoResult r{};
    if (capf_crypto_take(&r))
        capf_crypto_free(&r);
}

bool readable(int sock) {
    pollfd p{sock, POLLIN, 0};
    // A timeout of 0 keeps the session loop from blocking here. Hang-up and error count as
    // readable so that capf_clnt_recv gets to see the end of the connection; a failed poll counts
    // as not readable.
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// One pass of the session thread.
void serveOnce(bool& exitPosted) {
    // The exit request can stay set over many passes; exitPosted, kept by serve, limits it to one
    // cancel event per session.
    if (secLoop_exitRequested() && !exitPosted) {
        exitPosted = true;
        SEC_LOG(SEC_WARN, "** process exit, canceling CAPF clnt");
        capf_clnt_post_cancel();
    }
    if (takeUserCancel()) {
        SEC_LOG(SEC_WARN, "'User Cancel', canceling CAPF session !");
        capf_clnt_post_cancel();
    }
    // Asked again because a cancel posted above may already have ended the session; the same holds
    // for the expiry test after the receive.
    if (!capf_clnt_session_exists())
        return;
    const int cs = capf_clnt_conn_state();
    if (cs == CAPF_CONN_CONNECTING) {
        capf_clnt_poll_connect();
    } else if (cs == CAPF_CONN_CONNECTED) {
        const int sock = capf_clnt_sock();
        if (sock >= 0 && readable(sock))
            capf_clnt_recv();
    }
    if (capf_clnt_session_exists() && capf_clnt_take_expiry())
        capf_clnt_post_timeout();
    CapfCryptoResult r{};
    if (capf_crypto_take(&r)) {
        capf_clnt_post_crypto_done(r.status, r.encrypt, r.out, r.outLen);
        // Ownership of the output moved with the event, so this copy must not be freed or used
        // again.
        r.out = nullptr;   // the event took it
        r.outLen = 0;
    }
    CapfKeys k{};
    if (capf_keygen_take(&k))
        capf_clnt_post_key(&k);
}

// Gives busy workers up to 4 pauses of 500 ms, about 2 s, to finish by themselves, then cancels
// those still working. One already in its cancel state counts as busy but is not cancelled a
// second time.
void waitWorkers() {
    for (int i = 0; i < kWorkerWaits; ++i) {
        const bool kg = capf_keygen_state() == CAPF_KG_START || capf_keygen_state() == CAPF_KG_CANCEL;
        const bool cr = capf_crypto_state() == CAPF_CR_ENCRYPT ||
                        capf_crypto_state() == CAPF_CR_DECRYPT ||
                        capf_crypto_state() == CAPF_CR_CANCEL;
        if (!kg && !cr)
            break;
        SEC_LOG(SEC_GENR, "waiting for thread(s) to end:%s%s", kg ? " keygen" : "",
                cr ? " crypto-op" : "");
        pause(kBusyWaitMs);
    }
    if (capf_keygen_state() == CAPF_KG_START) {
        SEC_LOG(SEC_WARN, "cancel keygen thread, waited too long");
        capf_clnt_cancel_keygen();
    }
    if (capf_crypto_state() == CAPF_CR_ENCRYPT || capf_crypto_state() == CAPF_CR_DECRYPT) {
        SEC_LOG(SEC_WARN, "cancel crypto-op thread, waited too long");
        capf_clnt_cancel_crypto();
    }
    // A cancelled worker still ends on its own: its result is dropped.
    capf_keygen_join();
    capf_crypto_join();
    // Must follow both joins: a worker could otherwise still deliver a result after the drop.
    dropWorkerResults();
}

// Has no time limit of its own; it returns when the client reports that the session is gone. Timer
// and socket are then cleaned up here, also when no session ever came into being.
void serve() {
    bool exitPosted = false;
    while (capf_clnt_session_exists()) {
        serveOnce(exitPosted);
        if (capf_clnt_session_exists())
            pause(kServeMs);
    }
    capf_clnt_stop_timer();
    if (capf_clnt_sock() >= 0)
        capf_clnt_close();
}

}  // namespace

void capf_op_setSleep(void (*sleepMs)(int)) {
    gSleep.store(sleepMs ? sleepMs : realSleep);
}

int initEnlistc() {
    {
        std::lock_guard<std::mutex> g(op().lock);
        op().authMode = AUTH_LSC_PRECED;
        op().initReason = 0;
        // The old string is wiped in full rather than just cut at its first byte, so no part of it
        // stays in memory.
        explicit_bzero(op().authStr, sizeof op().authStr);
        op().devName[0] = '\0';
    }
    capfTableInit();
    capf_clnt_set_ops(capf_clnt_vaultd_ops());
    MfgInfo mfg{};
    if (getMfgInfo(&mfg) != 0) {
        SEC_LOG(SEC_EROR, "Reading Manufactering info failed");
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(op().lock);
        op().userCancel = false;
        op().running = false;
    }
    dropWorkerResults();
    return 0;
}

namespace {

// claimed: the caller holds the client from a check (the request's two calls),
// so a cancel between its reply and the session is not lost. keep: a passed
// check keeps the client for that next call.
int enlist(uint32_t authMode, uint32_t initReason, const char* authStr, int start,
           SecErrOut* err, bool claimed, bool keep) {
    if (err)
        secErrOut_set(err, SEC_ERR_NONE, 0, "");
    SEC_LOG(SEC_GENR, "Capf Operation started");
    char mac[16] = "";
    if (getWLANMacAddress(mac) != 0)
        SEC_LOG(SEC_EROR, "Error while getting WLAN  Mac address");
    char devName[kCapfDevNameMax];
    // Without a MAC address the name is just "QDN" and the operation still goes on.
    snprintf(devName, sizeof devName, "QDN%s", mac);
    if (!claimed) {
        if (!claim()) {
            SEC_LOG(SEC_EROR, "last CAPF session still running, retry later!");
            errSet(err, SEC_CAPF_RESOURCE_BUSY, "last CAPF session running");
            // Returns without release, since the flag belongs to the operation that is still
            // running.
            return 1;
        }
        // A cancel arriving while waitWorkers runs finds the operation running but no serveOnce
        // pass left to take it. Left in place, it would cancel this new session in its first pass.
        takeUserCancel();   // one left from before this operation
    }
    capfStatusSet(nullptr, 0, CAPF_END_NA);
    CapfInfo e{};
    getCapfEntry(0, &e, nullptr);
    // The scan stops at 64 characters, the size of the request's field. Length 0 means no string
    // was given and passes the check below.
    const size_t authLen = authStr ? strnlen(authStr, 64) : 0;
    if (!e.valid) {
        SEC_LOG(SEC_EROR, "no CAPF srvr info available");
        errSet(err, SEC_CAPF_NO_CAPF, "no CAPF srvr info");
        capfStatusSet(nullptr, 14, CAPF_END_NO_ACTION);
    } else if (authMode < AUTH_DEFAULT || authMode > AUTH_MIC_PRECED) {
        SEC_LOG(SEC_EROR, "bad CAPF auth mode (%d) specified", static_cast<int>(authMode));
        errSet(err, SEC_CAPF_BAD_AUTH_MODE, "bad CAPF auth mode");
        capfStatusSet(nullptr, 14, CAPF_END_NO_ACTION);
    } else if (initReason < CAPF_REQ_MANUAL || initReason > CAPF_REQ_DECR_FAILURE) {
        SEC_LOG(SEC_EROR, "bad CAPF init reason (%d) specified", static_cast<int>(initReason));
        errSet(err, SEC_CAPF_BAD_INIT_REASON, "bad CAPF init reason");
        capfStatusSet(nullptr, 14, CAPF_END_NO_ACTION);
    } else if (authLen != 0 && (authLen < kCapfAuthStrMin || authLen > kCapfAuthStrMax)) {
        SEC_LOG(SEC_EROR, "bad sized (%d byte) auth string", static_cast<int>(authLen));
        errSet(err, SEC_CAPF_BAD_AUTH_STR, "bad CAPF auth string");
        capfStatusSet(nullptr, -1, CAPF_END_UNEXPECTED);
    } else if (start != 1) {
        if (!keep)
            release();
        return 0;
    } else {
        {
            std::lock_guard<std::mutex> g(op().lock);
            op().authMode = authMode;
            op().initReason = initReason;
            snprintf(op().authStr, sizeof op().authStr, "%.*s", static_cast<int>(authLen),
                     authLen ? authStr : "");
            memcpy(op().devName, devName, sizeof devName);
        }
        // Done before the start, so that the first pass of serveOnce finds only results of this
        // session.
        dropWorkerResults();
        // Only AUTH_MIC_PRECED puts the MIC first; every other accepted mode selects LSC first.
        const int choice = authMode == AUTH_MIC_PRECED ? CAPF_CHOICE_MIC_FIRST
                                                        : CAPF_CHOICE_LSC_FIRST;
        char str[kCapfAuthStrMax + 1] = "";
        memcpy(str, authStr, authLen);
        const int r = capf_clnt_start(devName, str, choice,
                                      static_cast<int>(initReason - CAPF_REQ_MANUAL));
        explicit_bzero(str, sizeof str);
        if (r != CAPF_CLNT_SUCCESS)
            SEC_LOG(SEC_EROR, "** failed to start CAPF clnt ** (%d)", r);
        serve();   // also ends a session the start left behind
        waitWorkers();
        SEC_LOG(SEC_GENR, "CAPF session finished");
        // Comes after waitWorkers, so the next claim succeeds only once the workers have been
        // joined too.
        release();
        // Means that the operation was run, not that enrolment succeeded: a failed start is logged
        // and also ends here.
        return 0;
    }
    // Reached by every rejected check, whatever keep says, so a failed check never leaves the
    // client claimed.
    release();
    return 1;
}

}  // namespace

int runEnlistc(uint32_t authMode, uint32_t initReason, const char* authStr, int start,
               SecErrOut* err) {
    return enlist(authMode, initReason, authStr, start, err, false, false);
}

int cancelCapfOp() {
    if (!sessionOrOpRunning()) {
        SEC_LOG(SEC_GENR, "no CAPF operation running, nothing to cancel");
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(op().lock);
        // A repeated cancel returns at once; only the call that set the flag waits for the end.
        if (op().userCancel) {
            SEC_LOG(SEC_GENR, "CAPF user cancel already set");
            return 0;
        }
        op().userCancel = true;
    }
    // Waits at most 5 pauses of 500 ms, 2.5 s, and returns 0 even if the operation is still
    // winding down.
    for (int i = 0; i < kCancelWaits && sessionOrOpRunning(); ++i)
        pause(kBusyWaitMs);
    return 0;
}

int capfOpRunning() {
    return sessionOrOpRunning() ? 1 : 0;
}

void dumpCapfInfo(int sock) {
    char devName[kCapfDevNameMax];
    uint32_t mode;
    bool haveStr;
    {
        // Copied out first so that printing and the table dump run without the lock.
        std::lock_guard<std::mutex> g(op().lock);
        memcpy(devName, op().devName, sizeof devName);
        mode = op().authMode;
        haveStr = op().authStr[0] != '\0';
    }
    if (sock < 0)
        sock = capf_clnt_sock();
    secPrintf(" * BEGIN CAPF info\n");
    secPrintf("   device ID          : %s\n", devName[0] ? devName : "n/a");
    secPrintf("   cache file (if any): %s\n", capf_cachePath());
    secPrintf("   CAPF authentication\n");
    secPrintf("         auth mode    : %d (%s)\n", static_cast<int>(mode), capfAuthModeName(mode));
    // The string itself never leaves vaultd.
    secPrintf("         auth string  : <%s>\n", haveStr ? "********" : "n/a");
    dumpCapfTable(sock);
    secPrintf(" * END   CAPF info\n");
    fflush(stdout);
}

// ---- requests 14 and 15 ------------------------------------------------------------------

void handleCapfStartReq(SecReqCtx& ctx) {
    ctx.repLen = sizeof(SecRepHdr);
    // After the header come mode at offset 0, reason at 4 and 64 bytes of string at 8, 72 bytes in
    // all; any other size is refused.
    constexpr size_t kLen = sizeof(SecReqHdr) + 4 + 4 + 64;
    if (ctx.reqLen != kLen) {
        SEC_LOG(SEC_EROR, "bad CAPF start req (wrong size)");
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_REQ,
                         "bad req size");
        return;
    }
    uint32_t mode = 0, reason = 0;
    memcpy(&mode, ctx.req + sizeof(SecReqHdr), 4);
    memcpy(&reason, ctx.req + sizeof(SecReqHdr) + 4, 4);
    char str[65];
    memcpy(str, ctx.req + sizeof(SecReqHdr) + 8, 64);
    // The 64 bytes from the request need not contain a zero, so the 65th byte ends the string.
    str[64] = '\0';
    SecErrOut err{};
    const int rc = enlist(mode, reason, str, 0, &err, false, true);
    secReq_setResult(ctx, rc == 0 ? SEC_RES_OK : SEC_RES_FAILED, err.errClass, err.subcode,
                     err.desc);
    // The reply goes out before the session, which holds this thread until it ends. The client
    // therefore learns only whether the checks passed.
    secReq_replyNow(ctx);
    if (rc == 0)
        enlist(mode, reason, str, 1, &err, true, false);
    explicit_bzero(str, sizeof str);
}

void handleCapfCancelReq(SecReqCtx& ctx) {
    ctx.repLen = sizeof(SecRepHdr);
    if (cancelCapfOp() != 0) {
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_CAPF, SEC_CAPF_UNKNOWN_ERR,
                         "CAPF user cancel failed");
        return;
    }
    secReq_setResult(ctx, SEC_RES_OK, SEC_ERR_NONE, 0, "");
}
