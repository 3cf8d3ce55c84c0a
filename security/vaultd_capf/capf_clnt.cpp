/*
 * Runs one client session with a CAPF server as a state machine driven by a table. Timer, socket,
 * key, crypto and message inputs become events; capf_clnt_fsm looks up a handler by current state
 * and event, and the handler works through the caller's ops table and sets the session's status,
 * state and flags. Received bytes are first joined into whole messages by capf_clnt_rx_msg.
 * Handlers do not free the session: they set CAPF_SF_END, and the state machine cleans up once
 * they have returned. The ops table must be set before a session is created, and a session must
 * exist before events are posted.
 */
#include "capf_clnt.h"

#include "sec_capf_names.h"
#include "sec_log.h"

#include <atomic>
#include <cstring>

static const char kSecLogModule[] = "vaultd_capf/capf_clnt";

namespace {

// Owned by the session thread: only it creates, changes and ends the session.
CapfSession* gSession = nullptr;
// Held but not owned, so the table must outlive its use here. Session creation and the state
// machine both refuse to work while it is null, which is why the handlers use ops() without a
// check.
const CapfClntOps* gOps = nullptr;
// Mirrors for other threads (an operation waiting for the last to end).
std::atomic<int> gState{CAPF_ST_MAX};
std::atomic<int> gDebug{0};

// Indexed by state, so the order must follow the state values. The last entry stands for no
// session. capfStateName uses kCapfStateCount + 1 as its bound, not this array's own size, so a
// new state and its name must be added together.
const char* const kStateNames[] = {
    "IDLE", "WAIT_CONNECTING", "WAIT_AUTH", "RETRY_CAPF", "WAIT_SIGN_AUTH", "ACTIVE",
    "WAIT_KEY", "WAIT_KEY_CONN_LOST", "WAIT_CRYPTO_OP", "MAX",
};
const char* const kEventNames[kCapfEventCount] = {
    "NONE", "START", "CONNECTED", "TIMEOUT", "CANCEL", "KEY", "CONN_LOST", "AUTH_REQ",
    "KEYGEN_REQ", "ENCRYPT_REQ", "DECRYPT_REQ", "STORE_CERT_REQ", "FETCH_CERT_REQ",
    "DELETE_CERT_REQ", "END_SESSION_REQ", "ABORT_REQ", "STATUS_INQ", "CAPF_RETRY", "CRYPTO_DONE",
};
const char* const kStatusNames[kCapfClientStatusCount] = {
    "NO_STAT", "SUCCESS", "TIMEOUT", "CONN_LOST", "CAPF_ABORT", "KEY_GEN_FAILED",
    "CONNECT_FAILED", "FENCE_ERROR", "BUSY", "AUTH_REJECTED", "FAILED", "INVALID_PARMS",
    "CANCELLED", "IGNORED",
};
// The status index by state and client status; -1: record the end reason alone.
const int8_t kStatusMap[kCapfStateCount + 1][kCapfClientStatusCount] = {
    /* IDLE */               {0, 15, 13, 3, 12, 8, 3, 14, 9, 6, 14, 14, 11, -1},
    /* WAIT_CONNECTING */    {2, 2, 13, 3, 12, 8, 3, 14, 2, 6, 3, 14, 11, -1},
    /* WAIT_AUTH */          {5, 5, 13, 3, 12, 8, 3, 14, 5, 6, 14, 14, 11, -1},
    /* RETRY_CAPF */         {10, 10, 13, 3, 12, 8, 3, 14, 10, 6, 14, 14, 11, -1},
    /* WAIT_SIGN_AUTH */     {9, 9, 13, 3, 12, 8, 3, 14, 9, 6, 14, 14, 11, -1},
    /* ACTIVE */             {9, 9, 13, 3, 12, 8, 3, 14, 9, 6, 14, 14, 11, -1},
    /* WAIT_KEY */           {7, 7, 13, 3, 12, 8, 3, 14, 7, 6, 14, 14, 11, -1},
    /* WAIT_KEY_CONN_LOST */ {7, 7, 13, 3, 12, 8, 3, 14, 7, 6, 14, 14, 11, -1},
    /* WAIT_CRYPTO_OP */     {9, 15, 13, 3, 12, 8, 3, 14, 9, 6, 14, 14, 11, -1},
    /* no session */         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1},
};

// Any index outside the table gives "?", so log lines can pass an unchecked number, such as an
// event id that was just refused.
const char* nameIn(const char* const* names, int count, int i) {
    return i >= 0 && i < count ? names[i] : "?";
}

// Precondition: gOps is set. The functions that can run without it test gOps before they come
// here.
const CapfClntOps& ops() {
    return *gOps;
}

// The lines marked debug only: the CAPF debug flag alone decides.
bool debugOn() {
    return gDebug.load() != 0;
}

// ---- session helpers -----------------------------------------------------------

void setState(CapfSession& s, int state) {
    // Both copies must change together: handlers read s.state, while other threads see only
    // gState. Writing s.state directly would leave those threads with an old state.
    s.state = state;
    gState.store(state);
}

// Logs only a change, and capf_clnt_fsm resets the status to SUCCESS before each handler. A
// timeout that leads to a retry therefore logs twice, once for TIMEOUT and once for the return to
// SUCCESS.
void setStatus(CapfSession& s, int status) {
    if (s.status != status)
        SEC_LOG(SEC_EROR, "CAPF Clnt: Internal error status %d (%s)\n", status,
                capfClientStatusName(status));
    s.status = status;
}

// Only marks the end. The session stays valid until the handler returns to capf_clnt_fsm, so a
// caller may still use s after this.
void endWith(CapfSession& s, int status) {
    setStatus(s, status);
    s.flags |= CAPF_SF_END;
}

// Resets the whole structure, not just the buffers. With the pointers empty, doGenerateKeys can't
// answer from old keys, and doStoreCert and doCryptoRequest refuse for want of a private key.
void releaseKeys(CapfKeys& k) {
    capfFreeSecret(k.pubKey, k.pubKeyLen);
    capfFreeSecret(k.privKey, k.privKeyLen);
    k = CapfKeys{};
}

// Leaves crypto.encrypt as it is: doCryptoTimeout reads the direction after this call to choose
// the type of its answer.
void releaseCryptoCopy(CapfSession& s) {
    capfFreeSecret(s.crypto.data, s.crypto.len);
    s.crypto.data = nullptr;
    s.crypto.len = 0;
}

void releaseSignature(CapfSession& s) {
    capfFreeSecret(s.signature, s.signatureLen);
    s.signature = nullptr;
    s.signatureLen = 0;
}

// Clears the header count along with the body, so the next byte received is taken as the first of
// a new header.
void releaseRx(CapfSession& s) {
    capfFree(s.rx.body);
    s.rx = CapfRxState{};
}

// A connId of -1 means no connection. Setting it here makes a second call do nothing, so cleanUp
// may follow a retry that has already closed.
void closeConn(CapfSession& s) {
    if (s.connId >= 0)
        ops().close(ops().ctx);
    s.connId = -1;
}

// A handler of a server message acts only on the session's id.
bool sameSession(CapfSession& s, const CapfEvent& ev) {
    // Without a match the message only sets the status to IGNORED; state, flags and running work
    // stay as they were. Callers must therefore test this before they cancel or release anything.
    if (ev.msg.sessionId == s.sessionId)
        return true;
    if (debugOn())
        SEC_LOG(SEC_GENR, "CAPF Clnt: session id %u, not %u: ignored\n", ev.msg.sessionId,
                s.sessionId);
    setStatus(s, CAPF_CLNT_IGNORED);
    return false;
}

// ---- sending -------------------------------------------------------------------

void sendList(CapfSession& s, uint8_t type, CapfIe* list) {
    // Takes ownership of the list and frees it whether or not the build succeeds, so callers must
    // not touch it afterwards. A null list builds a message without elements. A failed build is
    // only logged; the caller is not told.
    uint8_t* msg = nullptr;
    size_t len = 0;
    int r = capfMsgBuild(type, s.sessionId, list, &msg, &len);
    capfIeFree(list);
    if (r != CAPF_BUILD_OK) {
        SEC_LOG(SEC_EROR, "CAPF Clnt: can't build %s (%d)\n", capfMsgTypeName(type), r);
        return;
    }
    ops().send(ops().ctx, msg, len);
    // The buffer goes as soon as send returns, so send must be finished with it by then.
    capfFree(msg);
}

// X(reason) or X(reason, text); nothing when memory runs out.
void sendReason(CapfSession& s, uint8_t type, uint8_t reason, const char* text = nullptr) {
    CapfIe* list = capfIeAddReason(nullptr, reason);
    // The text is added behind the reason. If that fails the reason is dropped too, so a reason
    // goes out with its text or not at all.
    if (list && text && !capfIeAddReasonText(list, text)) {
        capfIeFree(list);
        list = nullptr;
    }
    if (!list) {
        SEC_LOG(SEC_EROR, "CAPF Clnt: no memory for %s\n", capfMsgTypeName(type));
        return;
    }
    sendList(s, type, list);
}

void sendEmpty(CapfSession& s, uint8_t type) {
    sendList(s, type, nullptr);
}

// Sends a single element holding the bytes, such as the public key or the result of a crypto
// operation. When memory runs out it logs and sends nothing, and the caller carries on.
void sendBytes(CapfSession& s, uint8_t type, uint8_t tag, const uint8_t* v, size_t len) {
    CapfIe* ie = capfIeAddBytes(nullptr, tag, v, len, 1);
    if (!ie) {
        SEC_LOG(SEC_EROR, "CAPF Clnt: no memory for %s\n", capfMsgTypeName(type));
        return;
    }
    sendList(s, type, ie);
}

// ---- shared steps --------------------------------------------------------------

// Connects; the session ends with FAILED when the connection cannot start.
void connectOrEnd(CapfSession& s) {
    // Callers set WAIT_CONNECTING first, so that the outcome, whether connected, lost or timed
    // out, meets the right row of the table. On failure connId keeps its -1 and cleanUp has
    // nothing to close.
    int sock = ops().connect(ops().ctx);
    if (sock < 0) {
        endWith(s, CAPF_CLNT_FAILED);
        return;
    }
    s.connId = sock;
    ops().startTimer(ops().ctx, kCapfConnTimerSec);
}

// Three retries per session; false when they are spent (the caller ends).
bool retry(CapfSession& s) {
    // When the retries are spent nothing is changed, so the status the caller set before the call
    // stays as the final one.
    if (s.retryCount >= kCapfMaxRetries)
        return false;
    s.retryCount++;
    closeConn(s);
    // This timer is the pause before the next attempt: its expiry in RETRY_CAPF runs doReconnect.
    ops().restartTimer(ops().ctx, kCapfRetryTimerSec);
    setState(s, CAPF_ST_RETRY_CAPF);
    // The session goes on, so the TIMEOUT or CONN_LOST set by the caller is taken back; otherwise
    // capf_clnt_fsm would report a failure for an event that was recovered.
    setStatus(s, CAPF_CLNT_SUCCESS);
    return true;
}

const char* certName(const CapfCertParm* c) {
    if (!c)
        return "no cert";
    return c->kind == CAPF_CERT_MIC ? "MIC" : "LSC";
}

// SHA-1 over the device name, its zero and the certificate, then the private-
// key encryption of the digest on the crypto worker: its start's result.
int prepareSignedAuth(CapfSession& s) {
    // Only the first certificate of the list is used, here and in authResList, so the signature
    // and the certificate sent with it belong together.
    const CapfCertParm* c = s.certs;
    SEC_LOG(SEC_INFO, "CAPF Clnt: auth using %s and dev-ID (%s)\n", certName(c), s.devName);
    if (!c || !c->cert || !c->privKey)
        return CAPF_CLNT_FAILED;
    // The terminating zero is part of what is hashed. For a device name "PHONE1" and an 800 byte
    // certificate, nameLen is 7 and the digest covers 807 bytes.
    size_t nameLen = strlen(s.devName) + 1;
    size_t len = nameLen + c->certLen;
    auto* data = static_cast<uint8_t*>(capfAlloc(len));
    if (!data)
        return CAPF_CLNT_FAILED;
    memcpy(data, s.devName, nameLen);
    memcpy(data + nameLen, c->cert, c->certLen);
    uint8_t digest[20];
    int r = ops().sha1(ops().ctx, data, len, digest);
    capfFree(data);
    if (r != CAPF_CLNT_SUCCESS)
        return CAPF_CLNT_FAILED;
    // SUCCESS here means only that the work has started; the signature arrives later with
    // CAPF_EV_CRYPTO_DONE. The digest lives in this stack frame, so encrDecr must have read it
    // before it returns.
    return ops().encrDecr(ops().ctx, c->privKey, c->privKeyLen, digest, sizeof digest, 1);
}

// Used for a repeated attempt in WAIT_SIGN_AUTH. A busy worker only starts the timer again, whose
// expiry comes back here through doSignAgain; such waits don't count in retryCount. Any other
// failure ends the session.
void signOrWait(CapfSession& s) {
    int r = prepareSignedAuth(s);
    if (r == CAPF_CLNT_SUCCESS)
        return;
    if (r == CAPF_CLNT_BUSY) {
        ops().startTimer(ops().ctx, kCapfBusyTimerSec);
        return;
    }
    endWith(s, r);
}

// Reasons without a case of their own, including values not known here, become FAILED.
int endStatusOfReason(uint8_t reason) {
    switch (reason) {
    case CAPF_REASON_SUCCESS: return CAPF_CLNT_SUCCESS;
    case CAPF_REASON_KEY_GEN_FAILED: return CAPF_CLNT_KEY_GEN_FAILED;
    case CAPF_REASON_AUTH_REJECTED: return CAPF_CLNT_AUTH_REJECTED;
    case CAPF_REASON_USER_END: return CAPF_CLNT_CANCELLED;
    case CAPF_REASON_TIMEOUT: return CAPF_CLNT_TIMEOUT;
    case CAPF_REASON_CONNECT_FAILED: return CAPF_CLNT_CONNECT_FAILED;
    default: return CAPF_CLNT_FAILED;
    }
}

// A missing or unreadable reason counts as SUCCESS, so a server that ends the session without
// giving one has ended it normally.
uint8_t reasonOf(const CapfEvent& ev) {
    uint8_t r = CAPF_REASON_SUCCESS;
    if (capfIeGetReason(ev.msg.body, ev.msg.bodyLen, &r) != CAPF_FIND_OK)
        r = CAPF_REASON_SUCCESS;
    return r;
}

bool isEncrypt(const CapfSession& s) {
    return s.crypto.encrypt != 0;
}

// The answer must have the type that belongs to the request, so the refusals and the results of
// crypto requests all take their type from here.
uint8_t cryptoResType(int encrypt) {
    return encrypt ? CAPF_MSG_ENCRYPT_RES : CAPF_MSG_DECRYPT_RES;
}

const char* cryptoText(int encrypt) {
    return encrypt ? kCapfTextEncrypt : kCapfTextDecrypt;
}

// ---- actions -------------------------------------------------------------------

using Handler = void (*)(CapfSession& s, CapfEvent& ev);

// The answer to START in every state but IDLE: the running session goes on untouched and the
// caller learns that it is busy.
void doBusy(CapfSession& s, CapfEvent&) {
    setStatus(s, CAPF_CLNT_BUSY);
}

// Chooses the certificate, then either has it sign or connects at once. Each choice falls back to
// the other kind when the first is not there. With CAPF_CHOICE_NONE, or when neither is found, the
// session connects without a signature. The chosen list belongs to the session from here on.
void doStart(CapfSession& s, CapfEvent&) {
    void* c = ops().ctx;
    if (s.certChoice == CAPF_CHOICE_MIC_FIRST) {
        s.certs = ops().getMic(c);
        if (!s.certs)
            s.certs = ops().getLsc(c);
    } else if (s.certChoice == CAPF_CHOICE_LSC_FIRST) {
        s.certs = ops().getLsc(c);
        if (!s.certs)
            s.certs = ops().getMic(c);
    }
    // Right for the path without a certificate, which connects now. The signing path replaces it
    // with WAIT_SIGN_AUTH, and its connection is opened only when doSigned runs.
    setState(s, CAPF_ST_WAIT_CONNECTING);
    if (!s.certs) {
        SEC_LOG(SEC_INFO, "CAPF Clnt: auth using %s and dev-ID (%s)\n", certName(nullptr),
                s.devName);
        connectOrEnd(s);
        return;
    }
    int r = prepareSignedAuth(s);
    if (r == CAPF_CLNT_SUCCESS) {
        setState(s, CAPF_ST_WAIT_SIGN_AUTH);
    } else if (r == CAPF_CLNT_BUSY) {
        // Busy is treated like a started signature, except that the timer brings doSignAgain to
        // try once more.
        ops().startTimer(c, kCapfBusyTimerSec);
        setState(s, CAPF_ST_WAIT_SIGN_AUTH);
    } else {
        endWith(s, r);
    }
}

void doSignAgain(CapfSession& s, CapfEvent&) {
    signOrWait(s);
}

// Runs when the worker has finished signing. A failed signature does not end the session: it
// connects all the same, and authResList then leaves out both certificate and signature.
void doSigned(CapfSession& s, CapfEvent& ev) {
    if (ev.crypto.status == CAPF_CLNT_SUCCESS && ev.crypto.result && ev.crypto.resultLen) {
        releaseSignature(s);
        s.signature = ev.crypto.result;
        s.signatureLen = ev.crypto.resultLen;
        // The buffer now belongs to the session. Clearing the event's pointer keeps
        // capf_clnt_post_crypto_done from freeing it a second time.
        ev.crypto.result = nullptr;
        ev.crypto.resultLen = 0;
    }
    setState(s, CAPF_ST_WAIT_CONNECTING);
    connectOrEnd(s);
    if (s.flags & CAPF_SF_END)
        releaseSignature(s);
}

// Sends nothing to the server, which suits the states before authentication. The cancel handlers
// of later states do their own work first and then finish here.
void doCancel(CapfSession& s, CapfEvent&) {
    endWith(s, CAPF_CLNT_CANCELLED);
}

void doSignCancel(CapfSession& s, CapfEvent& ev) {
    // The worker is stopped before the session goes, since its result would find no session to
    // take it.
    ops().cancelCrypto(ops().ctx);
    doCancel(s, ev);
}

// Tells the server before the end. The message must go out inside the handler, because cleanUp
// closes the connection right after it.
void doActiveCancel(CapfSession& s, CapfEvent& ev) {
    if (debugOn())
        SEC_LOG(SEC_GENR, "CAPF Clnt: active cancel, send CAPF_MSG_END_SESSION\n");
    sendReason(s, CAPF_MSG_END_SESSION, CAPF_REASON_USER_END);
    doCancel(s, ev);
}

void doKeyCancel(CapfSession& s, CapfEvent& ev) {
    ops().cancelKeyGen(ops().ctx);
    doActiveCancel(s, ev);
}

void doCryptoCancel(CapfSession& s, CapfEvent& ev) {
    ops().cancelCrypto(ops().ctx);
    doActiveCancel(s, ev);
}

void doConnected(CapfSession& s, CapfEvent&) {
    // Gives the server a fresh period to send AUTH_REQ. If it runs out in WAIT_AUTH, doIdleTimeout
    // takes over.
    ops().restartTimer(ops().ctx, kCapfConnTimerSec);
    setState(s, CAPF_ST_WAIT_AUTH);
}

void doConnectTimeout(CapfSession& s, CapfEvent&) {
    // Set before retry, which puts it back to SUCCESS when another attempt is made. With no retry
    // left, TIMEOUT remains as the status the session ends with.
    setStatus(s, CAPF_CLNT_TIMEOUT);
    if (!retry(s))
        s.flags |= CAPF_SF_END;
}

// Keys that are already finished stay in the session across the reconnection, so doGenerateKeys
// can answer a repeated request for the same size without making new ones.
void doConnLost(CapfSession& s, CapfEvent&) {
    setStatus(s, CAPF_CLNT_CONN_LOST);
    ops().cancelKeyGen(ops().ctx);
    if (!retry(s))
        s.flags |= CAPF_SF_END;
}

void doIdleTimeout(CapfSession& s, CapfEvent&) {
    if (debugOn())
        SEC_LOG(SEC_GENR, "CAPF Clnt: timeout-after-conn, send CAPF_MSG_END_SESSION\n");
    // Must come before retry, which closes the connection.
    sendReason(s, CAPF_MSG_END_SESSION, CAPF_REASON_TIMEOUT);
    if (!retry(s))
        endWith(s, CAPF_CLNT_TIMEOUT);
}

// RETRY_LATER counts whatever its session id: the server may send it before
// it has chosen one.
void doRetryLater(CapfSession& s, CapfEvent& ev) {
    // The server sets the length of the pause. This path leaves retryCount alone, so being told to
    // come back later uses up none of the session's retries.
    ops().restartTimer(ops().ctx, capfWaitOf(ev.msg.body, ev.msg.bodyLen));
    setState(s, CAPF_ST_RETRY_CAPF);
    closeConn(s);
}

// The pause is over. The connection was closed on the way into RETRY_CAPF, so connectOrEnd can set
// a new connId without losing an open one.
void doReconnect(CapfSession& s, CapfEvent&) {
    ops().stopTimer(ops().ctx);
    setState(s, CAPF_ST_WAIT_CONNECTING);
    connectOrEnd(s);
}

// Builds version, device name, certificate with signature, authentication string and reason, in
// that order. Each step adds behind last and gives the new last element; a null from one step
// skips all later ones. head still owns what was built, so freeing it covers a failure at any
// point.
CapfIe* authResList(const CapfSession& s) {
    CapfIe* head = capfIeAddVersion(nullptr, s.versionSent);
    CapfIe* last = head ? capfIeAddDeviceName(head, s.devName) : nullptr;
    // Certificate and signature go in together or not at all. Without a signature the server gets
    // only the device name and, if there is one, the authentication string.
    if (last && s.signature && s.certs) {
        last = capfIeAddCert(last, static_cast<uint8_t>(s.certs->kind), s.certs->cert,
                             s.certs->certLen);
        if (last)
            last = capfIeAddData(last, s.signature, s.signatureLen);
    }
    if (last && s.authStr && s.authStr[0])
        last = capfIeAddAuthStr(last, s.authStr);
    // Tells the server why the session was started. Only the two key problems have a reason of
    // their own; every other start reports SUCCESS.
    uint8_t reason = s.initReason == CAPF_INIT_PKEY_MISMATCH ? CAPF_REASON_PKEY_MISMATCH
                     : s.initReason == CAPF_INIT_DECR_FAILURE ? CAPF_REASON_DECR_FAILURE
                                                              : CAPF_REASON_SUCCESS;
    if (last)
        last = capfIeAddReason(last, reason);
    if (!last) {
        capfIeFree(head);
        return nullptr;
    }
    return head;
}

// AUTH_REQ sets the session id the server chose.
void doAuthenticate(CapfSession& s, CapfEvent& ev) {
    // Also reached from WAIT_CONNECTING, so an AUTH_REQ handled before the CONNECTED event is
    // answered just the same.
    ops().stopTimer(ops().ctx);
    // From here on sameSession compares against this id. After a reconnection the next AUTH_REQ
    // replaces it.
    s.sessionId = ev.msg.sessionId;
    uint8_t v = kCapfServerVersionDefault;
    if (capfIeGetVersion(ev.msg.body, ev.msg.bodyLen, &v) != CAPF_FIND_OK)
        v = kCapfServerVersionDefault;
    s.versionRcvd = v;
    uint8_t authType = 0;
    (void)capfIeGetAuthType(ev.msg.body, ev.msg.bodyLen, &authType);
    setState(s, CAPF_ST_ACTIVE);
    CapfIe* list = authResList(s);
    if (!list) {
        sendReason(s, CAPF_MSG_AUTH_RES, CAPF_REASON_FAILURE, kCapfTextAddIe);
    } else {
        uint8_t* msg = nullptr;
        size_t len = 0;
        // Built here and not through sendList, because sendList only logs a failed build, while
        // here the server must still get an AUTH_RES that reports the failure.
        int r = capfMsgBuild(CAPF_MSG_AUTH_RES, s.sessionId, list, &msg, &len);
        capfIeFree(list);
        if (r != CAPF_BUILD_OK) {
            sendReason(s, CAPF_MSG_AUTH_RES, CAPF_REASON_FAILURE, kCapfTextBuildMsg);
        } else {
            ops().send(ops().ctx, msg, len);
            capfFree(msg);
        }
    }
    // While retries remain, signature and certificate are kept: doReconnect goes straight to
    // connecting without signing again, and the next AUTH_RES needs both.
    if (s.retryCount >= kCapfMaxRetries) {
        // no further connection will need them
        releaseSignature(s);
        capf_clnt_free_cert_parm(s.certs);
        s.certs = nullptr;
    }
}

// Ends the session at the server's word. A reason other than SUCCESS sets the matching status, but
// the server-end flag is set either way, and that flag is what endReasonOf looks at.
void doServerEnds(CapfSession& s, CapfEvent& ev) {
    if (!sameSession(s, ev))
        return;
    s.flags |= CAPF_SF_SERVER_END;
    uint8_t reason = reasonOf(ev);
    if (reason != CAPF_REASON_SUCCESS) {
        SEC_LOG(SEC_EROR, "CAPF Clnt: in end-session handler reason=%d\n", reason);
        setStatus(s, endStatusOfReason(reason));
    }
    s.flags |= CAPF_SF_END;
}

// Unlike doServerEnds, any reason but SUCCESS becomes plain FAILED. The caller must have checked
// the session id already.
void serverEndsShort(CapfSession& s, CapfEvent& ev) {
    s.flags |= CAPF_SF_SERVER_END;
    if (reasonOf(ev) != CAPF_REASON_SUCCESS)
        setStatus(s, CAPF_CLNT_FAILED);
    s.flags |= CAPF_SF_END;
}

void doKeyServerEnds(CapfSession& s, CapfEvent& ev) {
    if (!sameSession(s, ev))
        return;
    // Comes after the id check, so a message for another session can't stop a key generation that
    // is under way.
    ops().cancelKeyGen(ops().ctx);
    serverEndsShort(s, ev);
}

void doCryptoServerEnds(CapfSession& s, CapfEvent& ev) {
    if (!sameSession(s, ev))
        return;
    ops().cancelCrypto(ops().ctx);
    serverEndsShort(s, ev);
}

// For the states in which no operation is running: it drops the keys made so far and leaves the
// state alone. A later key request then has to generate new ones.
void doAbort(CapfSession& s, CapfEvent& ev) {
    if (!sameSession(s, ev))
        return;
    releaseKeys(s.keys);
    sendEmpty(s, CAPF_MSG_ABORT_RES);
}

// For WAIT_KEY and WAIT_CRYPTO_OP. Only the running operation is given up: the session returns to
// ACTIVE, and an abort during a crypto operation leaves the session's keys in place.
void doAbortOperation(CapfSession& s, CapfEvent& ev) {
    if (!sameSession(s, ev))
        return;
    // A busy wait may have a timer pending, and in ACTIVE an expiry means doIdleTimeout, not
    // another attempt.
    ops().stopTimer(ops().ctx);
    if (s.state == CAPF_ST_WAIT_KEY) {
        ops().cancelKeyGen(ops().ctx);
    } else {
        ops().cancelCrypto(ops().ctx);
        releaseCryptoCopy(s);
    }
    setState(s, CAPF_ST_ACTIVE);
    sendEmpty(s, CAPF_MSG_ABORT_RES);
}

void doGenerateKeys(CapfSession& s, CapfEvent& ev) {
    if (!sameSession(s, ev))
        return;
    int bits = capfKeySizeOf(ev.msg.body, ev.msg.bodyLen);
    // Finished keys of the size asked for are sent again at once. With 2048 bit keys held, a
    // request for 2048 gets the same public key and the state stays ACTIVE, while a request for
    // 1024 discards them and starts a new generation. This is how keys finished during a lost
    // connection reach the server.
    if (s.keys.status == CAPF_CLNT_SUCCESS && s.keys.pubKey && s.keys.bits == bits) {
        sendBytes(s, CAPF_MSG_KEY_GEN_RES, CAPF_IE_PUBKEY, s.keys.pubKey, s.keys.pubKeyLen);
        return;
    }
    releaseKeys(s.keys);
    // Kept in the session because the repeated attempts after a busy answer no longer have the
    // request message.
    s.keyBits = bits;
    int r = ops().generateKeys(ops().ctx, bits);
    // Busy counts as accepted: the server hears that the request is in progress, and the timer
    // tries again from WAIT_KEY.
    if (r == CAPF_CLNT_SUCCESS || r == CAPF_CLNT_BUSY) {
        setState(s, CAPF_ST_WAIT_KEY);
        sendEmpty(s, CAPF_MSG_REQ_IN_PROGRESS);
        // after the send, whose 60 s would replace it
        if (r == CAPF_CLNT_BUSY)
            ops().startTimer(ops().ctx, kCapfBusyTimerSec);
        return;
    }
    // The session stays ACTIVE without keys, so the server may ask again or end it.
    setStatus(s, r);
    sendReason(s, CAPF_MSG_KEY_GEN_RES, CAPF_REASON_FAILURE);
}

void doStartKeysAgain(CapfSession& s, CapfEvent&) {
    int r = ops().generateKeys(ops().ctx, s.keyBits);
    if (r == CAPF_CLNT_SUCCESS)
        return;
    if (r == CAPF_CLNT_BUSY) {
        ops().startTimer(ops().ctx, kCapfBusyTimerSec);
        return;
    }
    setStatus(s, r);
    sendReason(s, CAPF_MSG_KEY_GEN_RES, CAPF_REASON_FAILURE);
}

// A good status alone is not enough. Both keys must be there with a length, since later steps take
// a stored private key as proof that the pair is complete.
bool keysGood(const CapfEvent& ev) {
    return ev.key.status == CAPF_CLNT_SUCCESS && ev.key.pubKey && ev.key.pubKeyLen &&
           ev.key.privKey && ev.key.privKeyLen;
}

// Moves the buffers into the session. The event must be emptied, because capf_clnt_post_key frees
// whatever is left in it after the handlers have run.
void takeKeys(CapfSession& s, CapfEvent& ev) {
    releaseKeys(s.keys);
    s.keys = ev.key;
    ev.key = CapfKeys{};
}

// Bad keys do not end the session: the server gets the reason and the state returns to ACTIVE.
// Anything left in the event is freed by capf_clnt_post_key.
void doKeysReady(CapfSession& s, CapfEvent& ev) {
    if (!keysGood(ev)) {
        setStatus(s, CAPF_CLNT_KEY_GEN_FAILED);
        sendReason(s, CAPF_MSG_KEY_GEN_RES, CAPF_REASON_KEY_GEN_FAILED);
    } else {
        takeKeys(s, ev);
        sendBytes(s, CAPF_MSG_KEY_GEN_RES, CAPF_IE_PUBKEY, s.keys.pubKey, s.keys.pubKeyLen);
    }
    setState(s, CAPF_ST_ACTIVE);
}

// With a retry still available the generation runs on without a connection, and doKeysReadyLost
// reconnects once it is done. With none left the keys could not be delivered, so the work is
// cancelled and the session ends.
void doLostWhileGenerating(CapfSession& s, CapfEvent& ev) {
    if (s.retryCount < kCapfMaxRetries) {
        setState(s, CAPF_ST_WAIT_KEY_CONN_LOST);
        return;
    }
    ops().cancelKeyGen(ops().ctx);
    doConnLost(s, ev);
}

void doStartKeysLost(CapfSession& s, CapfEvent&) {
    int r = ops().generateKeys(ops().ctx, s.keyBits);
    if (r == CAPF_CLNT_SUCCESS)
        return;
    if (r == CAPF_CLNT_BUSY) {
        ops().startTimer(ops().ctx, kCapfBusyTimerSec);
        return;
    }
    // No connection is left to report the failure on, so this ends the session, with CONN_LOST as
    // the cause.
    releaseKeys(s.keys);
    endWith(s, CAPF_CLNT_CONN_LOST);
}

void doKeysReadyLost(CapfSession& s, CapfEvent& ev) {
    if (keysGood(ev))
        takeKeys(s, ev);
    // doGenerateKeys released the old keys before starting, so a public key here comes from this
    // generation. Reconnecting is worthwhile only with keys to deliver; after it, the server's
    // repeated request is answered from s.keys.
    if (s.keys.pubKey && retry(s))
        return;
    endWith(s, CAPF_CLNT_CONN_LOST);
}

void doCryptoRequest(CapfSession& s, CapfEvent& ev) {
    if (!sameSession(s, ev))
        return;
    int encrypt = ev.id == CAPF_EV_ENCRYPT_REQ;
    uint8_t res = cryptoResType(encrypt);
    // Crypto requests work with the key pair made in this session, so the server must have had
    // keys generated first.
    if (!s.keys.privKey) {
        sendReason(s, res, CAPF_REASON_FAILURE, kCapfTextNoPrivKey);
        return;
    }
    const uint8_t* data = nullptr;
    uint16_t len = 0;
    if (capfIeGetData(ev.msg.body, ev.msg.bodyLen, &data, &len) != CAPF_FIND_OK || len == 0) {
        sendReason(s, res, CAPF_REASON_MISSING_INFO, kCapfTextMissingInfo);
        return;
    }
    // A copy left here would make doCryptoTimeout take a started operation for one that is still
    // waiting for the worker.
    releaseCryptoCopy(s);
    s.crypto.encrypt = encrypt;
    int r = ops().encrDecr(ops().ctx, s.keys.privKey, s.keys.privKeyLen, data, len, encrypt);
    // No copy is kept once the operation has started. The missing copy is how doCryptoTimeout
    // knows that there is nothing to start again.
    if (r == CAPF_CLNT_SUCCESS) {
        setState(s, CAPF_ST_WAIT_CRYPTO_OP);
        sendEmpty(s, CAPF_MSG_REQ_IN_PROGRESS);
        return;
    }
    if (r == CAPF_CLNT_BUSY) {
        // data points into the message body, which capf_clnt_rx_msg frees after this event.
        // Another attempt needs the bytes later, so they are copied.
        s.crypto.data = static_cast<uint8_t*>(capfAlloc(len));
        if (!s.crypto.data) {
            sendReason(s, res, CAPF_REASON_NO_MEMORY, cryptoText(encrypt));
            return;
        }
        memcpy(s.crypto.data, data, len);
        s.crypto.len = len;
        setState(s, CAPF_ST_WAIT_CRYPTO_OP);
        sendEmpty(s, CAPF_MSG_REQ_IN_PROGRESS);
        // Set after the send for the same reason as in doGenerateKeys.
        ops().startTimer(ops().ctx, kCapfBusyTimerSec);
        return;
    }
    sendReason(s, res, CAPF_REASON_FAILURE, cryptoText(encrypt));
}

// Serves two cases. With a copy present the worker was busy, and the operation is tried again.
// Without one the operation had already started and did not finish in time, so the server gets a
// failure and the session returns to ACTIVE.
void doCryptoTimeout(CapfSession& s, CapfEvent&) {
    if (s.crypto.data && s.keys.privKey) {
        int r = ops().encrDecr(ops().ctx, s.keys.privKey, s.keys.privKeyLen, s.crypto.data,
                               s.crypto.len, s.crypto.encrypt);
        if (r == CAPF_CLNT_BUSY) {
            ops().startTimer(ops().ctx, kCapfBusyTimerSec);
            return;
        }
        if (r == CAPF_CLNT_SUCCESS) {
            // Started at last. Dropping the copy makes the next timeout count as an operation that
            // took too long.
            releaseCryptoCopy(s);
            return;
        }
    }
    releaseCryptoCopy(s);
    sendReason(s, cryptoResType(isEncrypt(s)), CAPF_REASON_FAILURE, cryptoText(isEncrypt(s)));
    setState(s, CAPF_ST_ACTIVE);
}

// The direction comes from the event. The result stays the event's property, and
// capf_clnt_post_crypto_done frees it after the handler returns.
void doCryptoDone(CapfSession& s, CapfEvent& ev) {
    uint8_t res = cryptoResType(ev.crypto.encrypt);
    if (ev.crypto.status != CAPF_CLNT_SUCCESS || !ev.crypto.result || !ev.crypto.resultLen)
        sendReason(s, res, CAPF_REASON_FAILURE);
    else
        sendBytes(s, res, CAPF_IE_DATA, ev.crypto.result, ev.crypto.resultLen);
    releaseCryptoCopy(s);
    setState(s, CAPF_ST_ACTIVE);
}

// Unlike a key generation, a crypto operation is not carried over to the next connection: it is
// cancelled and its input freed before the retry.
void doCryptoConnLost(CapfSession& s, CapfEvent& ev) {
    ops().stopTimer(ops().ctx);
    ops().cancelCrypto(ops().ctx);
    releaseCryptoCopy(s);
    doConnLost(s, ev);
}

// Every test must pass before anything is stored: a private key from this session, a readable
// certificate, the LSC kind, and checkCert against the session's keys. Each refusal is answered
// with a reason and leaves the session ACTIVE.
void doStoreCert(CapfSession& s, CapfEvent& ev) {
    if (!sameSession(s, ev))
        return;
    const uint8_t res = CAPF_MSG_STORE_CERT_RES;
    if (!s.keys.privKey) {
        sendReason(s, res, CAPF_REASON_FAILURE, kCapfTextNoPrivKey);
        return;
    }
    uint8_t kind = 0;
    const uint8_t* der = nullptr;
    uint16_t len = 0;
    if (capfIeGetCert(ev.msg.body, ev.msg.bodyLen, 0, &kind, &der, &len) != CAPF_FIND_OK) {
        sendReason(s, res, CAPF_REASON_FAILURE, kCapfTextMissingInfo);
        return;
    }
    if (kind != CAPF_CERT_LSC) {
        sendReason(s, res, CAPF_REASON_CERT_KIND, kCapfTextCertKind);
        return;
    }
    if (ops().checkCert(ops().ctx, der, len, &s.keys) != CAPF_CLNT_SUCCESS) {
        sendReason(s, res, CAPF_REASON_FAILURE, kCapfTextCertCheck);
        return;
    }
    if (ops().storeCert(ops().ctx, der, len, s.keys.privKey, s.keys.privKeyLen) !=
        CAPF_CLNT_SUCCESS) {
        sendReason(s, res, CAPF_REASON_FAILURE);
        return;
    }
    // Set only after a successful store, because endReasonOf turns this flag into a certificate
    // update at the end of the session.
    s.flags |= CAPF_SF_STORED;
    sendReason(s, res, CAPF_REASON_SUCCESS);
}

void doFetchCerts(CapfSession& s, CapfEvent& ev) {
    if (!sameSession(s, ev))
        return;
    const uint8_t res = CAPF_MSG_FETCH_CERT_RES;
    CapfCertParm* list = ops().getCerts(ops().ctx);
    if (!list) {
        sendReason(s, res, CAPF_REASON_NO_CERT);
        return;
    }
    // Room kept for IE 1 and IE 2, so an answer always fits its body.
    const size_t room = kCapfMaxBody - (kCapfIeHdrLen + 1) -
                        (kCapfIeHdrLen + strlen(kCapfTextCertIncomplete) + 1) - kCapfIeHdrLen;
    CapfIe* certs = nullptr;
    bool complete = true;
    // A certificate that is empty or too large is skipped, not a reason to stop, so a smaller one
    // behind it can still go in. The answer is then marked incomplete.
    for (CapfCertParm* c = list; c; c = c->next) {
        // Length the element would have before this entry. Adding a 700 byte certificate to a
        // length of 900 needs 1600 plus kCapfCertEntryHdrLen, and that sum must not exceed room.
        size_t now = certs ? certs->length : 1;
        if (!c->cert || !c->certLen || now + kCapfCertEntryHdrLen + c->certLen > room) {
            complete = false;
            continue;
        }
        uint8_t kind = static_cast<uint8_t>(c->kind);
        if (!certs) {
            certs = capfIeAddCert(nullptr, kind, c->cert, c->certLen);
            if (!certs)
                complete = false;
        } else if (capfIeAddMoreCert(certs, kind, c->cert, c->certLen) != 0) {
            complete = false;
        }
    }
    capf_clnt_free_cert_parm(list);
    s.flags |= CAPF_SF_FETCHED;
    // behind the certificates, or alone when none went in
    CapfIe* reason = capfIeAddReason(certs, complete ? CAPF_REASON_SUCCESS : CAPF_REASON_FAILURE);
    CapfIe* head = certs ? certs : reason;
    // When the text can't be added, reason is cleared only to mark the failure. head still leads
    // to everything built, so the next step can free it.
    if (reason && !complete && !capfIeAddReasonText(reason, kCapfTextCertIncomplete))
        reason = nullptr;
    // The full answer could not be built, so a short one with only the failure is tried in its
    // place.
    if (!reason) {
        capfIeFree(head);
        sendReason(s, res, CAPF_REASON_FAILURE, kCapfTextCertIncomplete);
        return;
    }
    sendList(s, res, head);
}

void doDeleteCert(CapfSession& s, CapfEvent& ev) {
    if (!sameSession(s, ev))
        return;
    ops().delCert(ops().ctx);
    sendReason(s, CAPF_MSG_DEL_CERT_RES, CAPF_REASON_SUCCESS);
    // Like a stored certificate, a deletion makes the session end as a certificate update.
    s.flags |= CAPF_SF_DELETED;
}

// Changes nothing in the session, so the server may ask while an operation runs. The state alone
// decides which reason is sent.
void doStatus(CapfSession& s, CapfEvent& ev) {
    if (!sameSession(s, ev))
        return;
    if (s.state == CAPF_ST_WAIT_KEY)
        sendReason(s, CAPF_MSG_STATUS, CAPF_REASON_KEY_GEN_BUSY, kCapfTextKeyGenBusy);
    else if (s.state == CAPF_ST_WAIT_CRYPTO_OP)
        sendReason(s, CAPF_MSG_STATUS, CAPF_REASON_CRYPTO_BUSY, kCapfTextCryptoBusy);
    else
        sendReason(s, CAPF_MSG_STATUS, CAPF_REASON_SUCCESS);
}

// ---- the table -----------------------------------------------------------------

struct Table {
    // An empty cell means that the event has no effect in that state; capf_clnt_fsm reports it as
    // IGNORED.
    Handler cell[kCapfStateCount][kCapfEventCount] = {};

    constexpr Table() {
        // Must come before the rows below: it fills START for every state, and the IDLE row then
        // replaces its own entry with doStart.
        for (int st = 0; st < kCapfStateCount; st++)
            cell[st][CAPF_EV_START] = doBusy;
        auto& idle = cell[CAPF_ST_IDLE];
        idle[CAPF_EV_START] = doStart;
        idle[CAPF_EV_CANCEL] = doCancel;

        auto& conn = cell[CAPF_ST_WAIT_CONNECTING];
        conn[CAPF_EV_CANCEL] = doCancel;
        conn[CAPF_EV_CONNECTED] = doConnected;
        conn[CAPF_EV_TIMEOUT] = doConnectTimeout;
        conn[CAPF_EV_CONN_LOST] = doConnLost;
        // Server messages are accepted before CONNECTED has been handled, so the order in which
        // the two events arrive does not matter.
        conn[CAPF_EV_AUTH_REQ] = doAuthenticate;
        conn[CAPF_EV_END_SESSION_REQ] = doServerEnds;
        conn[CAPF_EV_ABORT_REQ] = doAbort;

        auto& auth = cell[CAPF_ST_WAIT_AUTH];
        auth[CAPF_EV_CONN_LOST] = doConnLost;
        auth[CAPF_EV_AUTH_REQ] = doAuthenticate;
        auth[CAPF_EV_END_SESSION_REQ] = doServerEnds;
        auth[CAPF_EV_ABORT_REQ] = doAbort;
        auth[CAPF_EV_TIMEOUT] = doIdleTimeout;
        auth[CAPF_EV_CANCEL] = doActiveCancel;
        // The only state that accepts this message. Once AUTH_REQ has been handled it is ignored.
        auth[CAPF_EV_CAPF_RETRY] = doRetryLater;

        // The connection is closed during the pause, so no server message has an entry; one that
        // still arrives is ignored.
        auto& retryCapf = cell[CAPF_ST_RETRY_CAPF];
        retryCapf[CAPF_EV_CANCEL] = doCancel;
        retryCapf[CAPF_EV_TIMEOUT] = doReconnect;

        auto& sign = cell[CAPF_ST_WAIT_SIGN_AUTH];
        sign[CAPF_EV_TIMEOUT] = doSignAgain;
        sign[CAPF_EV_CANCEL] = doSignCancel;
        sign[CAPF_EV_CRYPTO_DONE] = doSigned;

        auto& active = cell[CAPF_ST_ACTIVE];
        active[CAPF_EV_CONN_LOST] = doConnLost;
        active[CAPF_EV_END_SESSION_REQ] = doServerEnds;
        active[CAPF_EV_ABORT_REQ] = doAbort;
        active[CAPF_EV_TIMEOUT] = doIdleTimeout;
        active[CAPF_EV_CANCEL] = doActiveCancel;
        active[CAPF_EV_KEYGEN_REQ] = doGenerateKeys;
        active[CAPF_EV_ENCRYPT_REQ] = doCryptoRequest;
        active[CAPF_EV_DECRYPT_REQ] = doCryptoRequest;
        active[CAPF_EV_STORE_CERT_REQ] = doStoreCert;
        active[CAPF_EV_FETCH_CERT_REQ] = doFetchCerts;
        active[CAPF_EV_DELETE_CERT_REQ] = doDeleteCert;
        active[CAPF_EV_STATUS_INQ] = doStatus;

        auto& key = cell[CAPF_ST_WAIT_KEY];
        key[CAPF_EV_STATUS_INQ] = doStatus;
        key[CAPF_EV_TIMEOUT] = doStartKeysAgain;
        key[CAPF_EV_CANCEL] = doKeyCancel;
        key[CAPF_EV_KEY] = doKeysReady;
        key[CAPF_EV_CONN_LOST] = doLostWhileGenerating;
        key[CAPF_EV_END_SESSION_REQ] = doKeyServerEnds;
        key[CAPF_EV_ABORT_REQ] = doAbortOperation;

        // No server messages here either: only the key generation, its busy timer or a cancel can
        // move the session on.
        auto& keyLost = cell[CAPF_ST_WAIT_KEY_CONN_LOST];
        keyLost[CAPF_EV_CANCEL] = doKeyCancel;
        keyLost[CAPF_EV_TIMEOUT] = doStartKeysLost;
        keyLost[CAPF_EV_KEY] = doKeysReadyLost;

        auto& crypto = cell[CAPF_ST_WAIT_CRYPTO_OP];
        crypto[CAPF_EV_STATUS_INQ] = doStatus;
        crypto[CAPF_EV_TIMEOUT] = doCryptoTimeout;
        crypto[CAPF_EV_CANCEL] = doCryptoCancel;
        crypto[CAPF_EV_CONN_LOST] = doCryptoConnLost;
        crypto[CAPF_EV_END_SESSION_REQ] = doCryptoServerEnds;
        crypto[CAPF_EV_ABORT_REQ] = doAbortOperation;
        crypto[CAPF_EV_CRYPTO_DONE] = doCryptoDone;
    }
};
constexpr Table kTable;

// ---- the end of a session -----------------------------------------------------

int endReasonOf(uint32_t flags) {
    // The order of the tests matters. A session that stored a certificate and was then ended by
    // the server has both flags and must report the update. With only the server's end or a fetch
    // there is no action to take; a cancel or timeout with no flag set is unexpected.
    if (flags & (CAPF_SF_STORED | CAPF_SF_DELETED))
        return CAPF_END_CERT_UPDATE;
    if (flags & (CAPF_SF_SERVER_END | CAPF_SF_FETCHED))
        return CAPF_END_NO_ACTION;
    return CAPF_END_UNEXPECTED;
}

void cleanUp(CapfSession* s) {
    // Stopped first, so that no expiry is left for a session that is about to go.
    ops().stopTimer(ops().ctx);
    closeConn(*s);
    releaseKeys(s->keys);
    releaseRx(*s);
    if (s->authStr)
        capfFreeSecret(s->authStr, strlen(s->authStr) + 1);
    releaseSignature(*s);
    capf_clnt_free_cert_parm(s->certs);
    releaseCryptoCopy(*s);
    // Read before the wipe below, which clears the flags.
    int reason = endReasonOf(s->flags);
    // The session holds data that should not stay in freed memory. A plain memset just before the
    // free could be dropped by the compiler; explicit_bzero is not.
    explicit_bzero(s, sizeof *s);
    capfFree(s);
    gSession = nullptr;
    gState.store(CAPF_ST_MAX);
    // Comes last, after gSession is cleared, so the callback finds no session and may start a new
    // one.
    ops().sessionEnd(ops().ctx, reason);
}

// For events that can't be dispatched. Works with or without a session, and does not end one that
// is running.
void reportFailed() {
    if (gSession)
        gSession->status = CAPF_CLNT_FAILED;
    if (gOps)
        ops().setEnlistcStatus(ops().ctx, nullptr, CAPF_CLNT_FAILED, CAPF_END_NA);
}

int post(CapfEvent& ev) {
    return capf_clnt_fsm(&ev);
}

CapfEvent eventOf(int id) {
    CapfEvent ev{};
    ev.id = id;
    return ev;
}

}  // namespace

// ---- certificates --------------------------------------------------------------

CapfCertParm* capf_clnt_new_cert_parm(int kind, const void* cert, size_t certLen,
                                      const void* privKey, size_t privKeyLen) {
    // Copies both buffers, so the caller keeps its own. The result is a list of one, to be freed
    // with capf_clnt_free_cert_parm; null means a missing input or no memory, with nothing left
    // allocated.
    if (!cert || !certLen || !privKey || !privKeyLen)
        return nullptr;
    auto* p = static_cast<CapfCertParm*>(capfAlloc(sizeof(CapfCertParm)));
    if (!p)
        return nullptr;
    *p = CapfCertParm{};
    p->cert = static_cast<uint8_t*>(capfAlloc(certLen));
    p->privKey = static_cast<uint8_t*>(capfAlloc(privKeyLen));
    if (!p->cert || !p->privKey) {
        capf_clnt_free_cert_parm(p);
        return nullptr;
    }
    memcpy(p->cert, cert, certLen);
    p->certLen = certLen;
    memcpy(p->privKey, privKey, privKeyLen);
    p->privKeyLen = privKeyLen;
    p->kind = kind;
    return p;
}

// Frees the whole chain, not only the first entry, and accepts an empty list. next is read before
// its entry is freed.
void capf_clnt_free_cert_parm(CapfCertParm* list) {
    while (list) {
        CapfCertParm* next = list->next;
        capfFree(list->cert);
        capfFreeSecret(list->privKey, list->privKeyLen);
        capfFree(list);
        list = next;
    }
}

// ---- control -------------------------------------------------------------------

void capf_clnt_set_ops(const CapfClntOps* o) {
    gOps = o;
}

void capf_clnt_set_debug(int on) {
    gDebug.store(on);
}

int capf_clnt_new_session(const char* devName, const char* authStr, int certChoice,
                          int initReason) {
    // One session at a time: the next can be created only after cleanUp has cleared gSession.
    if (gSession)
        return CAPF_CLNT_BUSY;
    if (!gOps)
        return CAPF_CLNT_FAILED;
    // Only a start that will run may clear what the last session changed.
    ops().clearLscFlags(ops().ctx);
    // Counting stops one past the limit, enough to tell that a string is too long without reading
    // further. With a limit of 15, a name of 40 characters counts as 16 and is refused.
    size_t nameLen = devName ? strnlen(devName, kCapfDevNameMax + 1) : 0;
    size_t authLen = authStr ? strnlen(authStr, kCapfAuthStrMax + 1) : 0;
    if (nameLen == 0 || nameLen > kCapfDevNameMax)
        return CAPF_CLNT_INVALID_PARMS;
    if (certChoice != CAPF_CHOICE_NONE && certChoice != CAPF_CHOICE_LSC_FIRST &&
        certChoice != CAPF_CHOICE_MIC_FIRST)
        return CAPF_CLNT_INVALID_PARMS;
    // A null or empty string means no authentication string and is allowed; any other must keep to
    // both limits.
    if (authLen != 0 && (authLen < kCapfAuthStrMin || authLen > kCapfAuthStrMax))
        return CAPF_CLNT_INVALID_PARMS;
    if (initReason < CAPF_INIT_MANUAL || initReason > CAPF_INIT_DECR_FAILURE)
        return CAPF_CLNT_INVALID_PARMS;
    auto* s = static_cast<CapfSession*>(capfAlloc(sizeof(CapfSession)));
    if (!s)
        return CAPF_CLNT_FAILED;
    *s = CapfSession{};
    if (authLen) {
        s->authStr = static_cast<char*>(capfAlloc(authLen + 1));
        if (!s->authStr) {
            capfFree(s);
            return CAPF_CLNT_FAILED;
        }
        // The length passed the limit test, so the count stopped at the terminating zero and
        // copying one byte more takes that zero along.
        memcpy(s->authStr, authStr, authLen + 1);
    }
    s->state = CAPF_ST_IDLE;
    s->status = CAPF_CLNT_SUCCESS;
    s->connId = -1;
    s->versionSent = kCapfPhoneVersion;
    s->versionRcvd = kCapfServerVersionDefault;
    memcpy(s->devName, devName, nameLen);
    s->devName[nameLen] = '\0';
    s->certChoice = certChoice;
    s->initReason = initReason;
    // Published only when every field is filled in. After the next line other threads also see
    // that a session exists.
    gSession = s;
    gState.store(CAPF_ST_IDLE);
    return CAPF_CLNT_SUCCESS;
}

// If the start itself fails, the state machine has already cleaned up by the time this returns, so
// the caller has no session to end.
int capf_clnt_start(const char* devName, const char* authStr, int certChoice, int initReason) {
    int r = capf_clnt_new_session(devName, authStr, certChoice, initReason);
    if (r != CAPF_CLNT_SUCCESS)
        return r;
    return capf_clnt_post_start();
}

int capf_clnt_fsm(CapfEvent* ev) {
    if (!ev) {
        SEC_LOG(SEC_EROR, "CAPF Clnt: NULL event\n");
        reportFailed();
        return CAPF_CLNT_FAILED;
    }
    if (ev->id < 0 || ev->id >= kCapfEventCount) {
        SEC_LOG(SEC_EROR, "CAPF Clnt: Invalid event ID %d\n", ev->id);
        reportFailed();
        return CAPF_CLNT_FAILED;
    }
    CapfSession* s = gSession;
    if (!s || !gOps) {
        // Cancelling when nothing runs is normal and is not logged.
        if (ev->id != CAPF_EV_CANCEL)
            SEC_LOG(SEC_WARN, "CAPF Clnt: No session control block\n");
        return CAPF_CLNT_FAILED;
    }
    // Each event is judged on its own: without this reset a handler that sets no status would
    // return the result of the event before it.
    s->status = CAPF_CLNT_SUCCESS;
    s->event = ev->id;
    int from = s->state;
    SEC_LOG(SEC_INFO, "CAPF Clnt: FSM event %d(%s), state %d(%s)\n", ev->id,
            capfEventName(ev->id), from, capfStateName(from));
    Handler h = kTable.cell[from][ev->id];
    if (h)
        h(*s, *ev);
    else
        setStatus(*s, CAPF_CLNT_IGNORED);
    SEC_LOG(SEC_INFO, "CAPF Clnt: FSM state %d(%s) --> %d(%s)\n", from, capfStateName(from),
            s->state, capfStateName(s->state));
    // Copied now, because cleanUp frees the session before the value is returned.
    int status = s->status;
    ops().setEnlistcStatus(ops().ctx, nullptr, status, CAPF_END_NA);
    // The only place that ends a session. After this s is gone, so neither this function nor its
    // callers may use it.
    if (s->flags & CAPF_SF_END) {
        cleanUp(s);
        SEC_LOG(SEC_INFO, "CAPF Clnt: Session ended\n");
    }
    return status;
}

// ---- posting -------------------------------------------------------------------

int capf_clnt_post_start() {
    CapfEvent ev = eventOf(CAPF_EV_START);
    return post(ev);
}

int capf_clnt_post_cancel() {
    CapfEvent ev = eventOf(CAPF_EV_CANCEL);
    return post(ev);
}

int capf_clnt_post_connected() {
    CapfEvent ev = eventOf(CAPF_EV_CONNECTED);
    return post(ev);
}

int capf_clnt_post_conn_lost() {
    CapfEvent ev = eventOf(CAPF_EV_CONN_LOST);
    return post(ev);
}

int capf_clnt_post_timeout() {
    CapfEvent ev = eventOf(CAPF_EV_TIMEOUT);
    return post(ev);
}

// Takes over the buffers and empties the caller's structure. Whatever the handlers did not take is
// freed below, also when there is no session or the event is ignored. A null argument is treated
// as a failed generation.
int capf_clnt_post_key(CapfKeys* keys) {
    CapfEvent ev = eventOf(CAPF_EV_KEY);
    if (keys) {
        ev.key = *keys;
        *keys = CapfKeys{};
    } else {
        ev.key.status = CAPF_CLNT_KEY_GEN_FAILED;
    }
    int r = post(ev);
    releaseKeys(ev.key);
    return r;
}

int capf_clnt_post_crypto_done(int status, int encrypt, uint8_t* result, size_t resultLen) {
    CapfEvent ev = eventOf(CAPF_EV_CRYPTO_DONE);
    ev.crypto.status = status;
    ev.crypto.encrypt = encrypt;
    ev.crypto.result = result;
    ev.crypto.resultLen = resultLen;
    int r = post(ev);
    // Frees the result unless doSigned has taken it, in which case the pointer is already null.
    // The caller gives up the buffer in every case.
    capfFreeSecret(ev.crypto.result, ev.crypto.resultLen);
    return r;
}

int capf_clnt_msg_event(int msgType) {
    switch (msgType) {
    case CAPF_MSG_AUTH_REQ: return CAPF_EV_AUTH_REQ;
    case CAPF_MSG_KEY_GEN_REQ: return CAPF_EV_KEYGEN_REQ;
    case CAPF_MSG_ENCRYPT_REQ: return CAPF_EV_ENCRYPT_REQ;
    case CAPF_MSG_DECRYPT_REQ: return CAPF_EV_DECRYPT_REQ;
    case CAPF_MSG_STORE_CERT_REQ: return CAPF_EV_STORE_CERT_REQ;
    case CAPF_MSG_FETCH_CERT_REQ: return CAPF_EV_FETCH_CERT_REQ;
    case CAPF_MSG_DEL_CERT_REQ: return CAPF_EV_DELETE_CERT_REQ;
    case CAPF_MSG_END_SESSION: return CAPF_EV_END_SESSION_REQ;
    case CAPF_MSG_RETRY_LATER: return CAPF_EV_CAPF_RETRY;
    case CAPF_MSG_STATUS_ENQUIRY: return CAPF_EV_STATUS_INQ;
    case CAPF_MSG_ABORT_REQ: return CAPF_EV_ABORT_REQ;
    // NONE has no entry in any row of the table, so an unknown message type ends up as IGNORED and
    // does not disturb the session.
    default: return CAPF_EV_NONE;
    }
}

// The body is only borrowed for the length of the call; a handler that needs it later must copy
// it. Without a body the length is forced to 0.
int capf_clnt_post_msg(uint8_t type, uint32_t sessionId, const uint8_t* body, size_t bodyLen) {
    CapfEvent ev = eventOf(capf_clnt_msg_event(type));
    ev.msg.sessionId = sessionId;
    ev.msg.body = body;
    ev.msg.bodyLen = body ? bodyLen : 0;
    return post(ev);
}

// Accepts the stream in pieces of any size and keeps partial data in the session between calls. A
// 10 byte body arriving as 4 and then 6 bytes leaves bodyCount at 4 after the first call and is
// posted during the second. One call may also post several messages; the status returned is that
// of the last, or SUCCESS when none was completed.
int capf_clnt_rx_msg(const uint8_t* bytes, size_t length) {
    int status = CAPF_CLNT_SUCCESS;
    if (!gSession)
        return CAPF_CLNT_FAILED;
    // The session is tested in every round, because a posted message may have ended it. The bytes
    // left over are then dropped.
    while (length > 0 && gSession) {
        CapfRxState& rx = gSession->rx;
        if (rx.hdrCount < kCapfHdrLen) {
            size_t take = kCapfHdrLen - rx.hdrCount;
            if (take > length)
                take = length;
            memcpy(rx.hdr + rx.hdrCount, bytes, take);
            rx.hdrCount += take;
            bytes += take;
            length -= take;
            if (rx.hdrCount < kCapfHdrLen)
                break;
            CapfHdr h{};
            int r = capfMsgParseHdr(rx.hdr, &h);
            // After a bad header the start of the next message can't be found in the stream, so
            // the connection is treated as lost.
            if (r != CAPF_HDR_OK) {
                if (r == CAPF_HDR_BAD_PROTO)
                    SEC_LOG(SEC_EROR, "CAPF Clnt: bad Msg. proto %d (need %d)\n", h.protoId,
                            kCapfProtocolId);
                else
                    SEC_LOG(SEC_EROR, "CAPF Clnt: Msg. %d bytes is too big\n",
                            static_cast<int>(kCapfHdrLen + h.bodyLen));
                releaseRx(*gSession);
                return capf_clnt_post_conn_lost();
            }
            if (h.bodyLen == 0) {
                // Reset before posting, since the session may be gone when the post returns.
                releaseRx(*gSession);
                status = capf_clnt_post_msg(h.msgType, h.sessionId, nullptr, 0);
                continue;
            }
            rx.body = static_cast<uint8_t*>(capfAlloc(h.bodyLen));
            if (!rx.body) {
                SEC_LOG(SEC_EROR, "CAPF Clnt: No memory for %d bytes msg.\n",
                        static_cast<int>(kCapfHdrLen + h.bodyLen));
                releaseRx(*gSession);
                return capf_clnt_post_conn_lost();
            }
            rx.bodyLen = h.bodyLen;
            rx.bodyCount = 0;
            // The next round reads the body from the bytes that are left. If there are none, the
            // loop ends and a later call goes on from here.
            continue;
        }
        size_t take = rx.bodyLen - rx.bodyCount;
        if (take > length)
            take = length;
        memcpy(rx.body + rx.bodyCount, bytes, take);
        rx.bodyCount += take;
        bytes += take;
        length -= take;
        if (rx.bodyCount < rx.bodyLen)
            break;
        // The fields parsed in the earlier round, perhaps in an earlier call, are gone, so they
        // are read again from the stored header, which has already passed the test.
        CapfHdr h{};
        (void)capfMsgParseHdr(rx.hdr, &h);
        // The body leaves the session first: the event may end it.
        uint8_t* body = rx.body;
        size_t bodyLen = rx.bodyLen;
        // Keeps releaseRx from freeing the body, which the handlers still have to read.
        rx.body = nullptr;
        releaseRx(*gSession);
        status = capf_clnt_post_msg(h.msgType, h.sessionId, body, bodyLen);
        capfFree(body);
    }
    return status;
}

// ---- queries -------------------------------------------------------------------

int capf_clnt_get_state() {
    return gState.load();
}

// Reads only the atomic mirror, so threads other than the session's may ask.
int capf_clnt_session_exists() {
    return gState.load() != CAPF_ST_MAX;
}

// For the session thread only. The pointer is good until the next event, which may end the session
// and free it.
const CapfSession* capf_clnt_session() {
    return gSession;
}

// state may equal kCapfStateCount, which selects the row for no session. Anything else out of
// range gives -1, as does IGNORED in every row.
int capf_clnt_status_index(int state, int status, int endReason) {
    if (status < 0 || status >= kCapfClientStatusCount || state < 0 || state > kCapfStateCount)
        return -1;
    int idx = kStatusMap[state][status];
    // An index of 15 holds only once an end reason is known. WAIT_CRYPTO_OP with SUCCESS maps to
    // 15, but becomes 9 while the end reason is CAPF_END_NA; WAIT_KEY with BUSY gives 7 in both
    // cases.
    if (idx == 15 && endReason == CAPF_END_NA)
        idx = 9;
    return idx;
}

const char* capfStateName(int state) {
    return nameIn(kStateNames, kCapfStateCount + 1, state);
}

const char* capfEventName(int event) {
    return nameIn(kEventNames, kCapfEventCount, event);
}

const char* capfClientStatusName(int status) {
    return nameIn(kStatusNames, kCapfClientStatusCount, status);
}

const char* capfStatusText(int index) { return capfStatusName(index); }

const char* capfEndReasonText(int reason) { return capfEndReasonName(reason); }
