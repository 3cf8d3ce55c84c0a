/*
 * Connects the CAPF state machine to vaultd's services: kOps lists small op functions that forward
 * the machine's calls to the capf_clnt functions here and in the workers. A connection is
 * triggered by capf_clnt_connect, polled by capf_clnt_poll_connect until the proxy answers, then
 * used by capf_clnt_send and capf_clnt_recv, which hands received bytes to the machine. The timer
 * record is shared with the loop thread under the loop's lock. The connection record has its own
 * mutex, held for short copies and released before socket calls and posts to the machine. Proxy
 * and socket calls pass through a replaceable table.
 */
#include "capf_glue.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

#include "capf_crypto.h"
#include "capf_keygen.h"
#include "capf_msg.h"
#include "sec_apploop.h"
#include "sec_capf.h"
#include "sec_kit.h"
#include "sec_log.h"
#include "sec_res.h"
#include "ssl_clnt_sock.h"

static const char kSecLogModule[] = "vaultd_capf/capf_glue";

namespace {

std::atomic<int> gDebugFlag{0};
std::atomic<int> gVerboseFlag{0};

// Owned by the loop's lock: the loop thread's callback and the session
// thread's calls both take it.
struct TimerRec {
    // -1 while no timer is pending. The callback compares it with the id that fired to recognise a
    // stale firing.
    int id = -1;
    int seconds = 0;
    // Outlives the id: after a firing the id is back at -1 while EXPIRED stays here until
    // capf_clnt_take_expiry, a stop or a new start replaces it.
    int state = CAPF_TMR_NONE;
};
TimerRec gTimer;

// The mutex owns the record; only the session thread changes it.
struct ConnRec {
    std::mutex lock;
    // Stays set when polling finds that the connection failed, so that capf_clnt_close still has a
    // descriptor to close.
    int sock = -1;
    int state = CAPF_CONN_NONE;
    int port = 0;
    char server[64] = "";
};

ConnRec& conn() {
    static ConnRec c;
    return c;
}

ssize_t realWrite(int fd, const void* data, size_t length) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process. MSG_DONTWAIT makes a full socket buffer return EAGAIN, which
    // capf_clnt_send retries.
    return send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
}

ssize_t realRead(int fd, void* data, size_t length) {
    // Does not block even on a socket that was left in blocking mode, such as one taken through
    // capf_glue_adopt.
    return recv(fd, data, length, MSG_DONTWAIT);
}

void realSleep(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000);
}

const CapfGlueIo kRealIo = {secSock_connect, secSock_isConnected, realWrite, realRead, realSleep};
// Holds just the pointer, so a table given to capf_glue_set_io has to stay alive for as long as it
// is installed.
std::atomic<const CapfGlueIo*> gIo{&kRealIo};

const CapfGlueIo& io() {
    return *gIo.load();
}

void setConn(int sock, int state) {
    // Socket and state change under one lock, so the two always match for a reader that copies
    // both in one go. Server and port are left alone, which lets later log lines still name the
    // peer.
    std::lock_guard<std::mutex> g(conn().lock);
    conn().sock = sock;
    conn().state = state;
}

void capfTimerCb(void*, int id) {
    // The loop holds its lock while a callback runs.
    if (gTimer.id != id)
        return;   // a timer that was replaced
    if (gTimer.state != CAPF_TMR_RUNNING) {
        SEC_LOG(SEC_WARN, "timer fired, but already cancelled?!");
        gTimer.state = CAPF_TMR_NONE;
    } else {
        SEC_LOG(SEC_SYSL, "timer expired!");
        gTimer.state = CAPF_TMR_EXPIRED;
    }
    // The timer is one-shot and its id is now spent. Keeping it would make the next start or stop
    // try to delete a timer that has already fired.
    gTimer.id = -1;
}

void stopLocked() {
    // The caller must hold the loop's lock. The state is reset even without a pending timer, so a
    // stop also drops an expiry that nobody has taken yet.
    if (gTimer.id >= 0)
        delTimerIf(gTimer.id, capfTimerCb, nullptr);
    gTimer.id = -1;
    gTimer.state = CAPF_TMR_NONE;
}

// IEs whose values stay out of a dump: the authentication string and the
// data of key operations (signatures, decrypted data).
bool secretIe(uint8_t tag) {
    return tag == CAPF_IE_AUTH_STR || tag == CAPF_IE_DATA;
}

void dumpSent(const uint8_t* msg, size_t length) {
    // The header is dumped without a length check; capf_clnt_send has already refused anything
    // shorter than kCapfHdrLen.
    secHexDump(msg, kCapfHdrLen);
    size_t off = kCapfHdrLen;
    while (off + kCapfIeHdrLen <= length) {
        const uint8_t tag = msg[off];
        const size_t len = static_cast<size_t>(msg[off + 1]) << 8 | msg[off + 2];
        // Limits the dump to the bytes really there. With 40 bytes left, an IE that claims 300
        // (length bytes 0x01 0x2C) is dumped as 40, and the offset then lands on the end of the
        // message.
        const size_t have = length - off - kCapfIeHdrLen < len ? length - off - kCapfIeHdrLen : len;
        if (secretIe(tag)) {
            SEC_LOG(SEC_GENR, "  IE %d: %d byte (withheld)", tag, static_cast<int>(len));
        } else {
            SEC_LOG(SEC_GENR, "  IE %d: %d byte", tag, static_cast<int>(len));
            secHexDump(msg + off + kCapfIeHdrLen, have);
        }
        off += kCapfIeHdrLen + have;
    }
}

const char* typeText(const uint8_t* msg) {
    CapfHdr h{};
    // Tests the protocol id alone, so a header whose body length is too big still gets its type's
    // name.
    if (capfMsgParseHdr(msg, &h) == CAPF_HDR_BAD_PROTO)
        return "(unknown proto)";
    const char* n = capfMsgTypeName(h.msgType);
    return n ? n : "(unknown type)";
}

CapfCertParm* identityParm(int which, int kind, const char* name) {
    SecKitCert* cert = nullptr;
    SecKitPkey* key = nullptr;
    if (secRes_identity(which, &cert, &key) != 0) {
        SEC_LOG(SEC_GENR, "no %s", name);
        return nullptr;
    }
    unsigned char* certDer = nullptr;
    size_t certLen = 0;
    unsigned char* keyDer = nullptr;
    size_t keyLen = 0;
    CapfCertParm* p = nullptr;
    // Certificate first, then key: the first step that fails or yields no bytes is logged and
    // leaves p null. The 1 passed to secKit_rsaToPkcs1Der selects the private key, as in the key
    // generation.
    if (secKit_certToDer(cert, &certDer, &certLen) != 0 || certLen == 0)
        SEC_LOG(SEC_EROR, "no/bad %s cert ?!", name);
    else if (secKit_rsaToPkcs1Der(key, 1, &keyDer, &keyLen) != 0 || keyLen == 0)
        SEC_LOG(SEC_EROR, "no/bad %s pvt-key ?!", name);
    else
        p = capf_clnt_new_cert_parm(kind, certDer, certLen, keyDer, keyLen);
    if (certDer)
        secKit_free(certDer);
    // The encoded private key is released with the clearing call, using the length it was encoded
    // with. The temporaries are released here whether or not a list was made.
    if (keyDer)
        secKit_clearFree(keyDer, keyLen);
    secKit_certFree(cert);
    secKit_pkeyFree(key);
    return p;
}

// ---- the machine's table ------------------------------------------------------------

int opConnect(void*) { return capf_clnt_connect(); }
void opClose(void*) { capf_clnt_close(); }
int opSend(void*, const uint8_t* msg, size_t length) {
    const int r = capf_clnt_send(msg, length);
    capf_clnt_restart_timer(kCapfConnTimerSec);   // sent or not
    return r;
}
void opStartTimer(void*, int s) { capf_clnt_start_timer(s); }
void opRestartTimer(void*, int s) { capf_clnt_restart_timer(s); }
void opStopTimer(void*) { capf_clnt_stop_timer(); }
int opGenerateKeys(void*, int bits) { return capf_clnt_generate_keys(bits); }
void opCancelKeyGen(void*) { capf_clnt_cancel_keygen(); }
int opEncrDecr(void*, const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len,
               int encrypt) {
    return capf_clnt_encr_decr(key, keyLen, data, len, encrypt);
}
void opCancelCrypto(void*) { capf_clnt_cancel_crypto(); }
int opSha1(void*, const uint8_t* data, size_t len, uint8_t digest[20]) {
    const int r = capf_clnt_sha1_hash(data, len, digest);
    // Dumps after success alone, since a failed hash gives no digest worth showing.
    if (r == CAPF_CLNT_SUCCESS && capf_verbose()) {
        SEC_LOG(SEC_GENR, "SHA-1 digest:");
        secHexDump(digest, 20);
    }
    return r;
}
CapfCertParm* opGetLsc(void*) { return capf_clnt_get_LSC(); }
CapfCertParm* opGetMic(void*) { return capf_clnt_get_MIC(); }
CapfCertParm* opGetCerts(void*) { return capf_clnt_get_cert(); }
int opCheckCert(void*, const uint8_t* cert, size_t len, const CapfKeys* keys) {
    return capf_clnt_check_cert(cert, len, keys);
}
int opStoreCert(void*, const uint8_t* cert, size_t len, const uint8_t* key, size_t keyLen) {
    return capf_clnt_store_cert(cert, len, key, keyLen);
}
int opDelCert(void*) { return capf_clnt_del_cert(); }
void opClearLscFlags(void*) { capf_clnt_clear_lsc_flags(); }
void opSetStatus(void*, const char* server, int status, int endReason) {
    if (capf_debug())
        SEC_LOG(SEC_GENR, "status %d reason %d", status, endReason);
    setEnlistcStatus(server, status, endReason);
}
void opSessionEnd(void*, int endReason) { capf_clnt_session_end(endReason); }

// The entries are positional and must follow the field order of CapfClntOps. Swapping two with the
// same signature, such as opStartTimer and opRestartTimer, would still compile. Every op here
// ignores its void* argument.
const CapfClntOps kOps = {
    nullptr,        opConnect,     opClose,         opSend,         opStartTimer,
    opRestartTimer, opStopTimer,   opGenerateKeys,  opCancelKeyGen, opEncrDecr,
    opCancelCrypto, opSha1,        opGetLsc,        opGetMic,       opGetCerts,
    opCheckCert,    opStoreCert,   opDelCert,       opClearLscFlags, opSetStatus,
    opSessionEnd,
};

}  // namespace

// ---- connection -----------------------------------------------------------------------

int capf_clnt_connect() {
    // An earlier socket is closed first; overwriting the record would lose the descriptor.
    if (capf_clnt_sock() >= 0) {
        SEC_LOG(SEC_GENR, "closing existing CAPF socket %d", capf_clnt_sock());
        capf_clnt_close();
    }
    CapfInfo e{};
    SecErrOut err{};
    getCapfEntry(0, &e, &err);
    if (!e.valid) {
        SEC_LOG(SEC_EROR, "** no valid CAPF configured **");
        return -1;
    }
    SEC_LOG(SEC_GENR, "using CAPF entry from %s", capfInitMode() == CAPF_TBL_CFG ? "Config" : "CTL");
    char server[64] = "";
    // The IP address wins, and the DNS name is used just when the address is empty. With neither,
    // nothing is connected.
    if (e.ip[0]) {
        snprintf(server, sizeof server, "%.20s", e.ip);
        SEC_LOG(SEC_GENR, "using CAPF IP addr: <%s>", server);
        // The current end reason is read back and passed in again, so recording the address does
        // not replace it.
        capfStatusSet(server, -1, capfStatusGet().endReason);
    } else if (e.dns[0]) {
        snprintf(server, sizeof server, "%.63s", e.dns);
        SEC_LOG(SEC_GENR, "using CAPF DNS name: <%s>", server);
    } else {
        SEC_LOG(SEC_EROR, "** no CAPF IP addr or DNS name **");
        return -1;
    }
    int port = e.port;
    if (port < 1) {
        port = kCapfDefaultPort;
        SEC_LOG(SEC_GENR, "no port set, using default %d", port);
    }
    {
        // Stored before the connect call, so the record already names the server when the attempt
        // fails or is closed.
        std::lock_guard<std::mutex> g(conn().lock);
        memcpy(conn().server, server, sizeof server);
        conn().port = port;
    }
    char target[kClntProxyTargetLen];
    snprintf(target, sizeof target, "%.60s:%d", server, port);
    // The wait argument is 0: the call merely triggers the connection, and the returned socket
    // carries no data until capf_clnt_poll_connect has seen the proxy's answer.
    const int sock = io().connect(CLNT_PROXY_APP_CAPF, target, 0, -1, 0);
    if (sock < 0) {
        SEC_LOG(SEC_EROR, "** CAPF connect failed to %s:%d", server, port);
        setConn(-1, CAPF_CONN_FAILED);
        return -1;
    }
    SEC_LOG(SEC_GENR, "CAPF conn triggered to %s:%d", server, port);
    setConn(sock, CAPF_CONN_CONNECTING);
    return sock;
}

void capf_clnt_close() {
    int sock;
    char server[64] = "";
    {
        std::lock_guard<std::mutex> g(conn().lock);
        sock = conn().sock;
        memcpy(server, conn().server, sizeof server);
    }
    if (sock >= 0) {
        SEC_LOG(SEC_GENR, "closing CAPF conn to <%s>, sock %d", server, sock);
        // The pause runs on copies taken under the lock, so a reader on another thread is not held
        // up by it.
        io().sleepMs(100);
        close(sock);
    } else {
        SEC_LOG(SEC_GENR, "no conn to <%s>, or conn already closed", server);
    }
    // Also runs without a socket, which clears a leftover FAILED state. Closing twice is therefore
    // harmless to the record.
    setConn(-1, CAPF_CONN_NONE);
}

int capf_clnt_poll_connect() {
    int sock, port;
    char server[64] = "";
    {
        std::lock_guard<std::mutex> g(conn().lock);
        // Once the attempt is decided, further polls return the stored state. The proxy is not
        // asked again and no event is posted twice.
        if (conn().state != CAPF_CONN_CONNECTING)
            return conn().state;
        sock = conn().sock;
        port = conn().port;
        memcpy(server, conn().server, sizeof server);
    }
    // The proxy answers 2 while still connecting and 0 when connected; any other value counts as a
    // failure.
    const int r = io().isConnected(sock);
    if (r == 2)
        return CAPF_CONN_CONNECTING;
    if (r == 0) {
        // The state is set before the post, because capf_clnt_send refuses any state but CONNECTED
        // and the machine may send in response.
        setConn(sock, CAPF_CONN_CONNECTED);
        setSockNonBlocking(sock);
        SEC_LOG(SEC_GENR, "CAPF conn active to %s:%d", server, port);
        capf_clnt_post_connected();
    } else {
        setConn(sock, CAPF_CONN_FAILED);
        SEC_LOG(SEC_EROR, "** CAPF conn failed to %s:%d", server, port);
        capf_clnt_post_conn_lost();
    }
    // Read afresh, so a change made while the event was posted is what the caller gets.
    return capf_clnt_conn_state();
}

int capf_clnt_conn_state() {
    std::lock_guard<std::mutex> g(conn().lock);
    return conn().state;
}

int capf_clnt_sock() {
    std::lock_guard<std::mutex> g(conn().lock);
    return conn().sock;
}

void capf_clnt_recv() {
    const int sock = capf_clnt_sock();
    // Without a session there is nobody to receive the bytes, so the connection is closed unread.
    if (!capf_clnt_session_exists()) {
        capf_clnt_close();
        return;
    }
    if (sock < 0)
        return;
    uint8_t buf[kCapfHdrLen + kCapfMaxBody];
    // At most ten reads with 20 ms between them, about 200 ms. If nothing arrives, the function
    // returns with the connection open and the timer still running, so the timer goes on limiting
    // the wait.
    for (int tries = 0; tries < kCapfReadTries; ++tries) {
        const ssize_t n = io().read(sock, buf, sizeof buf);
        if (n > 0) {
            // Stopped before the message is handed on, so that a timer started while it is handled
            // survives.
            capf_clnt_stop_timer();
            if (capf_debug())
                SEC_LOG(SEC_GENR, "rx %d byte", static_cast<int>(n));
            capf_clnt_rx_msg(buf, static_cast<size_t>(n));
            return;
        }
        // Saved at once, since logging and sleeping may change errno. It has meaning just for n
        // below 0; 0 is the end of the stream.
        const int e = errno;
        if (n < 0 && (e == EINTR || e == EAGAIN || e == EWOULDBLOCK)) {
            if (capf_debug())
                SEC_LOG(SEC_GENR, "CAPF read() got %s, retry", strerror(e));
            io().sleepMs(20);
            continue;
        }
        if (n < 0)
            SEC_LOG(SEC_EROR, "CAPF read() errno %d, give up", e);
        else
            SEC_LOG(SEC_GENR, "CAPF srvr closed conn");
        capf_clnt_post_conn_lost();
        capf_clnt_close();
        return;
    }
}

int capf_clnt_send(const uint8_t* msg, size_t length) {
    const int sock = capf_clnt_sock();
    if (capf_clnt_conn_state() != CAPF_CONN_CONNECTED || sock < 0) {
        SEC_LOG(SEC_EROR, "invalid conn state or bad socket");
        return CAPF_CLNT_FAILED;
    }
    // The parser below reads a full header without knowing the length, so shorter messages must be
    // turned away here.
    if (!msg || length < kCapfHdrLen) {
        SEC_LOG(SEC_EROR, "NULL msg or bad msg len");
        return CAPF_CLNT_FAILED;
    }
    CapfHdr h{};
    // Affects the log text alone: a message with an unknown type is still sent.
    const bool known = capfMsgParseHdr(msg, &h) == CAPF_HDR_OK && capfMsgTypeName(h.msgType);
    SEC_LOG(SEC_GENR, "tx %s, %d byte", known ? typeText(msg) : "bad msg?!",
            static_cast<int>(length));
    if (capf_verbose())
        dumpSent(msg, length);
    size_t done = 0;
    int tries = 0;
    // Each write counts as a try, whether it made progress or would have blocked. A 3000-byte
    // message accepted as 1400, 1400 and 200 bytes takes three tries and two 50 ms pauses.
    for (; tries < kCapfSendTries && done < length; ++tries) {
        const ssize_t n = io().write(sock, msg + done, length - done);
        if (n < 0) {
            const int e = errno;
            if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) {
                SEC_LOG(SEC_WARN, "CAPF write() got %s, retry", strerror(e));
                io().sleepMs(20);
                continue;
            }
            SEC_LOG(SEC_EROR, "CAPF write() error, errno %d", e);
            break;
        }
        done += static_cast<size_t>(n);
        if (done < length)
            io().sleepMs(50);
    }
    // Success needs every byte written. A partly written message is a failure, although the bytes
    // already accepted cannot be taken back.
    if (done == length)
        return CAPF_CLNT_SUCCESS;
    // A hard error breaks out before the counter moves, so it stays below the limit and this line
    // appears only after the tries ran out.
    if (tries >= kCapfSendTries)
        SEC_LOG(SEC_EROR, "** all send retries failed **");
    SEC_LOG(SEC_EROR, "** send failed (tried to send %d byte)", static_cast<int>(length));
    return CAPF_CLNT_FAILED;
}

// ---- timer ---------------------------------------------------------------------------

void capf_clnt_start_timer(int seconds) {
    // The lock spans addTimer and the storing of its id. Otherwise the callback could run in
    // between, find an id that does not match and lose the expiry.
    SecLoopGuard g;
    if (gTimer.id >= 0) {
        if (capf_debug())
            SEC_LOG(SEC_GENR, "cancelling current timer, id:%d", gTimer.id);
        stopLocked();
    }
    gTimer.seconds = seconds;
    gTimer.id = addTimer(seconds, 0, capfTimerCb, nullptr, "capf_tmr");
    // The caller gets no result; a failed start shows only as CAPF_TMR_NONE in
    // capf_clnt_timer_state.
    if (gTimer.id < 0) {
        SEC_LOG(SEC_EROR, "** timer start failed (%d sec.)", seconds);
        gTimer.state = CAPF_TMR_NONE;
        return;
    }
    gTimer.state = CAPF_TMR_RUNNING;
}

void capf_clnt_restart_timer(int seconds) {
    // Starting already replaces a pending timer, so the full interval begins anew.
    capf_clnt_start_timer(seconds);
}

void capf_clnt_stop_timer() {
    SecLoopGuard g;
    stopLocked();
}

int capf_clnt_timer_state() {
    SecLoopGuard g;
    return gTimer.state;
}

int capf_clnt_take_expiry() {
    SecLoopGuard g;
    if (gTimer.state != CAPF_TMR_EXPIRED)
        return 0;
    gTimer.state = CAPF_TMR_NONE;
    return 1;
}

// ---- certificates -----------------------------------------------------------------------

CapfCertParm* capf_clnt_get_LSC() {
    return identityParm(SEC_ID_LSC, CAPF_CERT_LSC, "LSC");
}

CapfCertParm* capf_clnt_get_MIC() {
    return identityParm(SEC_ID_MIC, CAPF_CERT_MIC, "MIC");
}

CapfCertParm* capf_clnt_get_cert() {
    CapfCertParm* lsc = capf_clnt_get_LSC();
    CapfCertParm* mic = capf_clnt_get_MIC();
    if (!lsc)
        return mic;
    // Joins two lists into one for the caller to own. Without a MIC the link is null and the LSC
    // stands alone; with neither certificate the function returns null.
    lsc->next = mic;
    return lsc;
}

// ---- flags and table ----------------------------------------------------------------------

void capf_set_debug(int on) {
    gDebugFlag.store(on ? 1 : 0);
    // The debug flag is passed on to the client as well, whereas the verbose flag stays local.
    capf_clnt_set_debug(on);
}

void capf_set_verbose(int on) {
    gVerboseFlag.store(on ? 1 : 0);
}

int capf_debug() {
    return gDebugFlag.load();
}

int capf_verbose() {
    return gVerboseFlag.load();
}

const CapfClntOps* capf_clnt_vaultd_ops() {
    return &kOps;
}

void capf_glue_set_io(const CapfGlueIo* io) {
    gIo.store(io ? io : &kRealIo);
}

void capf_glue_adopt(int sock) {
    // Skips connecting and polling. A socket already in the record is overwritten without being
    // closed, so the caller must close it beforehand.
    setConn(sock, sock >= 0 ? CAPF_CONN_CONNECTED : CAPF_CONN_NONE);
}
