/*
 * Answers the machine's outside calls through a table of callbacks whose ctx is the CapfFake, so a
 * callback notes the request there and returns what the test scripted. The constructor installs
 * the table and the destructor takes it out, so the fake has to live as long as the test posts
 * events. Timer callbacks only set a deadline on the virtual clock; advance and expire move that
 * clock and post the timeout. Work that ends later, such as a key pair or a crypto result, is only
 * accepted here, and the test posts its outcome itself.
 */
#include "capf_fake.h"

#include <cstring>

namespace {

CapfFake& fake(void* ctx) {
    return *static_cast<CapfFake*>(ctx);
}

// The deadline is absolute: 5 s started at nowMs 60000 falls due at 65000. There is one timer, so
// a start while it runs replaces the deadline.
void startTimer(CapfFake& f, int seconds) {
    f.timerRunning = true;
    f.timerSeconds = seconds;
    f.timerDeadline = f.nowMs + int64_t{seconds} * 1000;
}

int fConnect(void* c) {
    fake(c).calls.push_back("connect");
    return fake(c).connectResult;
}

void fClose(void* c) {
    fake(c).calls.push_back("close");
}

// Type and session id come from the header and the body keeps what follows it, ready for the IE
// lookups. The timer start at the end adds no line to calls, so a call list can end in "send
// STATUS" while timer() gives 60.
int fSend(void* c, const uint8_t* msg, size_t len) {
    CapfFake& f = fake(c);
    CapfSentMsg m{};
    CapfHdr h{};
    if (len >= kCapfHdrLen)
        capfMsgParseHdr(msg, &h);
    m.type = h.msgType;
    m.sessionId = h.sessionId;
    m.body.assign(msg + kCapfHdrLen, msg + len);
    const char* name = capfMsgTypeName(h.msgType);
    f.calls.push_back(std::string("send ") + (name ? name : "?"));
    f.sent.push_back(m);
    // the glue's send restarts the session timer
    startTimer(f, kCapfConnTimerSec);
    return 0;
}

void fStartTimer(void* c, int s) {
    fake(c).calls.push_back("timer start " + std::to_string(s));
    startTimer(fake(c), s);
}

void fRestartTimer(void* c, int s) {
    fake(c).calls.push_back("timer restart " + std::to_string(s));
    startTimer(fake(c), s);
}

void fStopTimer(void* c) {
    fake(c).calls.push_back("timer stop");
    fake(c).timerRunning = false;
}

int fGenerateKeys(void* c, int bits) {
    CapfFake& f = fake(c);
    f.calls.push_back("keygen " + std::to_string(bits));
    // A scripted answer goes first. Without one, a second request during a running generation is
    // refused, which is how a timeout in the middle of a generation gets its failure.
    if (!f.keyGenResults.empty()) {
        int r = f.keyGenResults.front();
        f.keyGenResults.pop_front();
        if (r == CAPF_CLNT_SUCCESS)
            f.keyGenRunning = true;
        return r;
    }
    if (f.keyGenRunning)
        return CAPF_CLNT_KEY_GEN_FAILED;
    f.keyGenRunning = true;
    return CAPF_CLNT_SUCCESS;
}

void fCancelKeyGen(void* c) {
    fake(c).calls.push_back("keygen cancel");
    fake(c).keyGenRunning = false;
}

// Success means only that the operation was accepted; no output is made here. Key and data are
// kept even when the scripted answer refuses.
int fEncrDecr(void* c, const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len,
              int encrypt) {
    CapfFake& f = fake(c);
    f.calls.push_back(std::string(encrypt ? "encrypt " : "decrypt ") + std::to_string(len));
    f.cryptoInput.assign(data, data + len);
    f.cryptoKey.assign(key, key + keyLen);
    if (!f.cryptoResults.empty()) {
        int r = f.cryptoResults.front();
        f.cryptoResults.pop_front();
        return r;
    }
    return CAPF_CLNT_SUCCESS;
}

void fCancelCrypto(void* c) {
    fake(c).calls.push_back("crypto cancel");
}

int fSha1(void* c, const uint8_t* data, size_t len, uint8_t digest[20]) {
    CapfFake& f = fake(c);
    f.calls.push_back("sha1");
    f.sha1Input.assign(data, data + len);
    // The digest is the fixed run 0xD0 to 0xE3, whatever the data, and is written even when
    // sha1Result is a failure.
    for (int i = 0; i < 20; i++)
        digest[i] = static_cast<uint8_t>(0xD0 + i);
    return f.sha1Result;
}

CapfCertParm* entryOf(int kind, const Bytes& cert, const Bytes& key) {
    if (cert.empty())
        return nullptr;
    return capf_clnt_new_cert_parm(kind, cert.data(), cert.size(), key.data(), key.size());
}

CapfCertParm* fGetLsc(void* c) {
    fake(c).calls.push_back("get lsc");
    return entryOf(CAPF_CERT_LSC, fake(c).lscCert, fake(c).lscKey);
}

CapfCertParm* fGetMic(void* c) {
    fake(c).calls.push_back("get mic");
    return entryOf(CAPF_CERT_MIC, fake(c).micCert, fake(c).micKey);
}

CapfCertParm* fGetCerts(void* c) {
    CapfFake& f = fake(c);
    f.calls.push_back("get certs");
    CapfCertParm* lsc = entryOf(CAPF_CERT_LSC, f.lscCert, f.lscKey);
    CapfCertParm* mic = entryOf(CAPF_CERT_MIC, f.micCert, f.micKey);
    if (!lsc)
        return mic;
    lsc->next = mic;
    return lsc;
}

int fCheckCert(void* c, const uint8_t*, size_t, const CapfKeys*) {
    fake(c).calls.push_back("check cert");
    return fake(c).checkResult;
}

int fStoreCert(void* c, const uint8_t* cert, size_t len, const uint8_t*, size_t) {
    fake(c).calls.push_back("store cert");
    fake(c).storedCert.assign(cert, cert + len);
    return fake(c).storeResult;
}

int fDelCert(void* c) {
    fake(c).calls.push_back("del cert");
    return CAPF_CLNT_SUCCESS;
}

void fClearLscFlags(void* c) {
    fake(c).calls.push_back("clear flags");
}

void fSetStatus(void* c, const char*, int status, int endReason) {
    // Reports go to statuses and not to calls. The state is read now because the machine may move
    // on after the report.
    int state = capf_clnt_get_state();
    fake(c).statuses.push_back({state, status, capf_clnt_status_index(state, status, endReason)});
}

void fSessionEnd(void* c, int reason) {
    fake(c).calls.push_back("end " + std::to_string(reason));
    fake(c).ends.push_back(reason);
}

}  // namespace

int CapfSentMsg::reason() const {
    uint8_t r = 0;
    return capfIeGetReason(body.data(), body.size(), &r) == CAPF_FIND_OK ? r : -1;
}

std::string CapfSentMsg::text() const {
    const char* t = nullptr;
    return capfIeGetReasonText(body.data(), body.size(), &t) == CAPF_FIND_OK ? t : "";
}

bool CapfSentMsg::has(uint8_t tag) const {
    return capfIeFind(body.data(), body.size(), tag, CAPF_FIND_REF, nullptr, 0, nullptr,
                      nullptr) == CAPF_FIND_OK;
}

std::vector<uint8_t> CapfSentMsg::tags() const {
    std::vector<uint8_t> out;
    // Steps over header and value, the 16-bit length being at offset 1. A length past the end
    // still lists its tag and then stops the loop.
    for (size_t pos = 0; pos + kCapfIeHdrLen <= body.size();) {
        out.push_back(body[pos]);
        pos += kCapfIeHdrLen + capfGetU16(body.data() + pos + 1);
    }
    return out;
}

CapfFake::CapfFake() {
    ops = CapfClntOps{
        .ctx = this,
        .connect = fConnect,
        .close = fClose,
        .send = fSend,
        .startTimer = fStartTimer,
        .restartTimer = fRestartTimer,
        .stopTimer = fStopTimer,
        .generateKeys = fGenerateKeys,
        .cancelKeyGen = fCancelKeyGen,
        .encrDecr = fEncrDecr,
        .cancelCrypto = fCancelCrypto,
        .sha1 = fSha1,
        .getLsc = fGetLsc,
        .getMic = fGetMic,
        .getCerts = fGetCerts,
        .checkCert = fCheckCert,
        .storeCert = fStoreCert,
        .delCert = fDelCert,
        .clearLscFlags = fClearLscFlags,
        .setEnlistcStatus = fSetStatus,
        .sessionEnd = fSessionEnd,
    };
    capf_clnt_set_ops(&ops);
}

CapfFake::~CapfFake() {
    capf_clnt_set_ops(nullptr);
}

int CapfFake::advance(int seconds) {
    nowMs += int64_t{seconds} * 1000;
    if (!timerRunning || nowMs < timerDeadline)
        return 0;
    // Cleared before the post, since handling the timeout may start the timer again and that start
    // must survive.
    timerRunning = false;
    capf_clnt_post_timeout();
    return 1;
}

int CapfFake::expire() {
    if (!timerRunning)
        return 0;
    nowMs = timerDeadline;
    timerRunning = false;
    capf_clnt_post_timeout();
    return 1;
}

// Scripted answers, clock, timer and last inputs stay, so a test can clear after its setup and see
// one event alone.
void CapfFake::clearRecords() {
    calls.clear();
    sent.clear();
    statuses.clear();
    ends.clear();
}

std::string CapfFake::callText() const {
    std::string out;
    for (const std::string& c : calls)
        out += (out.empty() ? "" : ", ") + c;
    return out;
}

Bytes capfFakePubKey(int bits) {
    // 1024 bits give 142 bytes and 2048 give 270; both start at 0x00, so it is the length that
    // tells them apart.
    Bytes b(static_cast<size_t>(bits / 8 + 14));
    for (size_t i = 0; i < b.size(); i++)
        b[i] = static_cast<uint8_t>(bits + static_cast<int>(i));
    return b;
}

// Both buffers are filled for a failed status too and pass to the caller; 1024 bits give a
// 256-byte private key.
CapfKeys capfFakeKeys(int bits, int status) {
    CapfKeys k{};
    k.status = status;
    k.bits = bits;
    Bytes pub = capfFakePubKey(bits);
    k.pubKey = static_cast<uint8_t*>(capfAlloc(pub.size()));
    memcpy(k.pubKey, pub.data(), pub.size());
    k.pubKeyLen = pub.size();
    k.privKeyLen = static_cast<size_t>(bits / 4);
    k.privKey = static_cast<uint8_t*>(capfAlloc(k.privKeyLen));
    memset(k.privKey, 0x77, k.privKeyLen);
    return k;
}
