// What a CAPF server sends: every IE getter over an arbitrary body, a message
// built from an arbitrary IE list and read back, and the client machine fed
// the bytes as a received stream.
// Input: one control byte (low 2 bits the mode, the rest the chunk size of
// the stream), then the bytes.
#include "capf_clnt.h"
#include "capf_msg.h"
#include "sec_log.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Exercises the CAPF message code in three modes and reports failure by crashing, either on a trap
// or on a bad read that a sanitizer catches. Data found by the getters goes through touch or
// touchText into gSink, which is volatile so that the reads are not optimised away. The round trip
// builds a message, checks it and passes its body to the getters as well. The stream mode runs the
// client against stub callbacks and plays the part of its key and crypto workers. Callbacks are
// installed before a session starts and removed after the run.
volatile size_t gSink;

// Reads up to the last byte, so a reported length that is one too long becomes a read outside the
// buffer.
void touch(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        gSink = gSink + p[i];
}

void touchText(const char* t) {
    gSink = gSink + strlen(t);
}

// Outputs are used only after CAPF_FIND_OK, because the variables are shared and may still hold
// the result of an earlier getter.
void getters(const uint8_t* b, size_t n) {
    uint8_t u8 = 0;
    uint16_t u16 = 0, l = 0, m = 0;
    const char* t = nullptr;
    const uint8_t* p = nullptr;
    const uint8_t* q = nullptr;
    if (capfIeGetReason(b, n, &u8) == CAPF_FIND_OK)
        gSink = gSink + u8;
    if (capfIeGetReasonText(b, n, &t) == CAPF_FIND_OK)
        touchText(t);
    if (capfIeGetOption(b, n, &u8) == CAPF_FIND_OK)
        gSink = gSink + u8;
    uint8_t count = 0;
    if (capfIeGetCertCount(b, n, &count) == CAPF_FIND_OK) {
        // For a count of 2 the indexes 0, 1 and 2 are asked for. i has to be wider than count:
        // with count 255 an 8-bit i could never exceed it and the loop would not end.
        for (unsigned i = 0; i <= count; i++) {   // one past the count too
            uint8_t kind = 0;
            if (capfIeGetCert(b, n, i, &kind, &p, &l) == CAPF_FIND_OK)
                touch(p, l);
        }
    }
    if (capfIeGetStrings(b, n, &p, &l, &q, &m) == CAPF_FIND_OK) {
        touch(p, l);
        touch(q, m);
    }
    if (capfIeGetData(b, n, &p, &l) == CAPF_FIND_OK)
        touch(p, l);
    if (capfIeGetVersion(b, n, &u8) == CAPF_FIND_OK)
        gSink = gSink + u8;
    if (capfIeGetAuthType(b, n, &u8) == CAPF_FIND_OK)
        gSink = gSink + u8;
    if (capfIeGetPubKey(b, n, &p, &l) == CAPF_FIND_OK)
        touch(p, l);
    if (capfIeGetKeySize(b, n, &u16) == CAPF_FIND_OK)
        gSink = gSink + u16;
    if (capfIeGetAuthStr(b, n, &t) == CAPF_FIND_OK)
        touchText(t);
    if (capfIeGetWait(b, n, &u16) == CAPF_FIND_OK)
        gSink = gSink + u16;
    if (capfIeGetDeviceName(b, n, &t) == CAPF_FIND_OK)
        touchText(t);
    gSink = gSink + capfKeySizeOf(b, n) + capfWaitOf(b, n);
    // the three ways of returning a value, for every tag
    uint8_t buf[64];
    for (unsigned tag = 0; tag < 16; tag++) {
        const uint8_t* v = nullptr;
        uint16_t len = 0;
        if (capfIeFind(b, n, static_cast<uint8_t>(tag), CAPF_FIND_COPY, nullptr, 0, &v, &len) ==
            CAPF_FIND_OK) {
            // A copied value belongs to the caller, so it is read first and then freed.
            touch(v, len);
            capfFree(const_cast<uint8_t*>(v));
        }
        if (capfIeFind(b, n, static_cast<uint8_t>(tag), CAPF_FIND_INTO, buf, sizeof buf, &v,
                       &len) == CAPF_FIND_OK)
            touch(v, len);
    }
}

// IEs taken from the input as tag, length byte, value; built, then each one
// found again must hold what went in when it is the first of its tag.
void roundTrip(const uint8_t* d, size_t n) {
    CapfIe* head = nullptr;
    CapfIe* last = nullptr;
    bool seen[256] = {};
    struct Want {
        uint8_t tag;
        const uint8_t* v;
        size_t len;
    } wants[64];
    size_t nWants = 0;
    size_t pos = 0;
    while (pos + 2 <= n && nWants < 64) {
        uint8_t tag = d[pos];
        size_t len = d[pos + 1];
        pos += 2;
        // A length beyond the input is cut: with n = 5, pos = 2 and a length byte of 9, len
        // becomes 3.
        if (len > n - pos)
            len = n - pos;
        CapfIe* ie = tag == CAPF_IE_CERT ? capfIeAddCert(last, 1, d + pos, len)
                                         : capfIeAddBytes(last, tag, d + pos, len, 1);
        if (ie) {
            if (!head)
                head = ie;
            last = ie;
            // A tag counts as seen only once an IE was really added, so a refused one does not
            // claim its tag. Certificates go in through their own call with an extra argument and
            // are not compared.
            if (!seen[tag] && tag != CAPF_IE_CERT)
                wants[nWants++] = {tag, d + pos, len};
            seen[tag] = true;
        }
        pos += len;
    }
    uint8_t* msg = nullptr;
    size_t len = 0;
    if (capfMsgBuild(CAPF_MSG_STATUS, 0x01020304, head, &msg, &len) == CAPF_BUILD_OK) {
        CapfHdr h{};
        if (capfMsgParseHdr(msg, &h) != CAPF_HDR_OK || h.bodyLen != len - kCapfHdrLen)
            __builtin_trap();
        for (size_t i = 0; i < nWants; i++) {
            const uint8_t* v = nullptr;
            uint16_t vl = 0;
            if (capfIeFind(msg + kCapfHdrLen, h.bodyLen, wants[i].tag, CAPF_FIND_REF, nullptr, 0,
                           &v, &vl) != CAPF_FIND_OK ||
                vl != wants[i].len || memcmp(v, wants[i].v, vl) != 0)
                __builtin_trap();
        }
        getters(msg + kCapfHdrLen, h.bodyLen);
        capfFree(msg);
    }
    capfIeFree(head);
}

// ---- a session whose outside does nothing ------------------------------------------------

int oConnect(void*) { return 5; }
void oVoid(void*) {}
int oSend(void*, const uint8_t* m, size_t n) {
    touch(m, n);
    return 0;
}
void oTimer(void*, int) {}
// Reports success but produces no key; stream posts one later, when the machine is waiting for it.
int oKeys(void*, int) { return CAPF_CLNT_SUCCESS; }
int oCrypto(void*, const uint8_t*, size_t, const uint8_t*, size_t, int) {
    return CAPF_CLNT_SUCCESS;
}
int oSha1(void*, const uint8_t*, size_t, uint8_t d[20]) {
    memset(d, 0, 20);
    return CAPF_CLNT_SUCCESS;
}
CapfCertParm* oCerts(void*) {
    static const uint8_t cert[8] = {0x30, 6, 1, 2, 3, 4, 5, 6}, key[4] = {0x30, 2, 1, 1};
    return capf_clnt_new_cert_parm(CAPF_CERT_LSC, cert, sizeof cert, key, sizeof key);
}
CapfCertParm* oNone(void*) { return nullptr; }
int oCheck(void*, const uint8_t*, size_t, const CapfKeys*) { return CAPF_CLNT_SUCCESS; }
int oStore(void*, const uint8_t*, size_t, const uint8_t*, size_t) { return CAPF_CLNT_SUCCESS; }
int oDel(void*) { return CAPF_CLNT_SUCCESS; }
void oStatus(void*, const char*, int, int) {}
void oEnd(void*, int) {}

const CapfClntOps kOps = {
    .ctx = nullptr,
    .connect = oConnect,
    .close = oVoid,
    .send = oSend,
    .startTimer = oTimer,
    .restartTimer = oTimer,
    .stopTimer = oVoid,
    .generateKeys = oKeys,
    .cancelKeyGen = oVoid,
    .encrDecr = oCrypto,
    .cancelCrypto = oVoid,
    .sha1 = oSha1,
    .getLsc = oNone,
    .getMic = oNone,
    .getCerts = oCerts,
    .checkCert = oCheck,
    .storeCert = oStore,
    .delCert = oDel,
    .clearLscFlags = oVoid,
    .setEnlistcStatus = oStatus,
    .sessionEnd = oEnd,
};

// chunk must not be 0, or the loop would not advance; the caller passes 1 to 64.
void stream(const uint8_t* d, size_t n, size_t chunk) {
    capf_clnt_set_ops(&kOps);
    if (capf_clnt_start("QDN00A0C9123456", "1234", CAPF_CHOICE_NONE, CAPF_INIT_MANUAL) !=
        CAPF_CLNT_SUCCESS)
        __builtin_trap();
    capf_clnt_post_connected();
    for (size_t pos = 0; pos < n && capf_clnt_session_exists(); pos += chunk) {
        size_t take = n - pos < chunk ? n - pos : chunk;
        // Once the bytes are handed in, the chunk's first byte, d[pos], doubles as a script: bit 0
        // delivers a key, bit 1 a crypto result, and the value 0xFF a timeout too. The state is
        // read again before the crypto post, since the key post may have moved the machine.
        capf_clnt_rx_msg(d + pos, take);
        // the workers' results, as the session thread would post them
        if (capf_clnt_get_state() == CAPF_ST_WAIT_KEY && (d[pos] & 1)) {
            CapfKeys k{};
            k.status = CAPF_CLNT_SUCCESS;
            k.bits = 1024;
            k.pubKey = static_cast<uint8_t*>(capfAlloc(4));
            k.privKey = static_cast<uint8_t*>(capfAlloc(4));
            memset(k.pubKey, 1, 4);
            memset(k.privKey, 2, 4);
            k.pubKeyLen = k.privKeyLen = 4;
            // The buffers come from capfAlloc and are not freed here; they go over with the post.
            capf_clnt_post_key(&k);
        }
        if (capf_clnt_get_state() == CAPF_ST_WAIT_CRYPTO_OP && (d[pos] & 2)) {
            auto* r = static_cast<uint8_t*>(capfAlloc(8));
            memset(r, 3, 8);
            capf_clnt_post_crypto_done(CAPF_CLNT_SUCCESS, 1, r, 8);
        }
        if (d[pos] == 0xFF)
            capf_clnt_post_timeout();
    }
    // The input may run out in mid-session; the cancel is there to keep that session from reaching
    // into the next run.
    if (capf_clnt_session_exists())
        capf_clnt_post_cancel();
    capf_clnt_set_ops(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        secLog_setTestSink([](int, const char*) {});
        secSetSyslog(1);
        return true;
    }();
    (void)quiet;
    if (size == 0)
        return 0;
    uint8_t ctl = data[0];
    data++;
    size--;
    // Example: 0x0E has low bits 2, so it selects stream, with 0x0E >> 2 = 3 and so a chunk of 4
    // bytes. Modes 2 and 3 are the same.
    switch (ctl & 3) {
    case 0:
        getters(data, size);
        break;
    case 1:
        roundTrip(data, size);
        break;
    default:
        stream(data, size, (ctl >> 2) + 1u);
        break;
    }
    return 0;
}
