// The streams' SRTP sessions on libsrtp2.
#include "vx_srtp.h"

#include <string.h>
#include <stdlib.h>

#include <mutex>

#include "product_settings.h"
#include "srtp_fips.h"
#include "vxlog.h"

#ifdef VX_HAVE_SRTP
#include <srtp2/crypto_types.h>
#include <srtp2/srtp.h>
#endif

namespace {

// Keeps the keys and the libsrtp session of each stream direction and protects or unprotects
// packets in place. Keys are set first, an init call then makes the session for one SSRC, and the
// packet calls all go through apply, which picks the library function by index. Freeing a session
// keeps its keys for the next SSRC, while closing wipes both. The mutex is not recursive, so the
// helpers in the unnamed namespace other than apply expect the caller to hold it. A direction with
// algorithm 0 is plain RTP.
std::mutex gLock;  // every SrtpDirection and the policy template (a leaf lock)

#ifdef VX_HAVE_SRTP
srtp_policy_t gPolicy;  // the one template, filled per session under gLock

srtp_t sessionOf(const SrtpDirection* d) { return static_cast<srtp_t>(d->session); }

void freeSession(SrtpDirection* d) {
    if (d->session != nullptr)
        srtp_dealloc(sessionOf(d));
    d->session = nullptr;
}

// Key then salt, the rest zero; the cipher reads the first 30 bytes.
void keyBufferOf(const SrtpDirection* d, uint8_t* out) {
    // The salt follows the key directly, so a 16-byte key and a 14-byte salt fill exactly the 30
    // bytes the cipher reads.
    memset(out, 0, kSrtpKeyBuffer);
    memcpy(out, d->key, d->keyLength);
    memcpy(out + d->keyLength, d->salt, d->saltLength);
}

void fillCrypto(srtp_crypto_policy_t* p, int tagBytes) {
    p->cipher_type = SRTP_AES_ICM_128;
    p->cipher_key_len = SRTP_AES_ICM_128_KEY_LEN_WSALT;  // 30
    p->auth_type = SRTP_HMAC_SHA1;
    p->auth_key_len = 20;
    p->auth_tag_len = tagBytes;
    p->sec_serv = sec_serv_conf_and_auth;
}

const srtp_policy_t* policyLocked(uint32_t algorithm, uint8_t* keyBuffer, uint32_t ssrc) {
    vxLog(LOG_INFO, "srtpIfGetCryptoPolicy algorithmID=%ld,ssrc=0x%x\n", static_cast<long>(algorithm), ssrc);
    // Id 1 is the one algorithm with a policy; null tells createLocked to report the id as
    // unknown.
    if (algorithm != 1)
        return nullptr;
    memset(&gPolicy, 0, sizeof gPolicy);  // the fields not named here keep the library's defaults
    // The session takes this SSRC alone; a packet from another one fails in the library until the
    // session is freed and made again.
    gPolicy.ssrc.type = ssrc_specific;
    gPolicy.ssrc.value = ssrc;
    fillCrypto(&gPolicy.rtp, 4);
    // Read while gLock is held, so srtpIfRtcpTagBytes must not take that lock itself.
    fillCrypto(&gPolicy.rtcp, srtpIfRtcpTagBytes());
    // Stores the pointer, not the key bytes: the buffer must stay valid until srtp_create has used
    // the policy.
    gPolicy.key = keyBuffer;
    gPolicy.next = nullptr;
    return &gPolicy;
}

// Makes d's session; side is "TX" or "RX" for the texts. 0, or -1.
int createLocked(SrtpDirection* d, uint32_t ssrc, const char* side) {
    uint8_t keys[kSrtpKeyBuffer];
    keyBufferOf(d, keys);
    const srtp_policy_t* policy = policyLocked(d->algorithm, keys, ssrc);
    int rc = 0;
    if (policy == nullptr) {
        vxLog(LOG_ERR, "RTP %s: Unknown crypto policy %ld\n", side, static_cast<long>(d->algorithm));
        rc = -1;
    } else {
        srtp_t s = nullptr;
        const srtp_err_status_t e = srtp_create(&s, policy);
        if (e != srtp_err_status_ok) {
            vxLog(LOG_ERR, "RTP %s: srtp_create() failed with error code %d\n", side, static_cast<int>(e));
            rc = -1;
        } else {
            // Set on success only. After a failure the session stays null and the direction's
            // packets are refused, not passed in the clear.
            d->session = s;
        }
    }
    // The template outlives this call but the stack buffer does not, so the pointer is dropped on
    // every path.
    gPolicy.key = nullptr;
    // A plain memset of a dying local may be optimised away; explicit_bzero is not.
    explicit_bzero(keys, sizeof keys);
    return rc;
}

using Apply = srtp_err_status_t (*)(srtp_t, void*, int*);

// The library rewrites packet and length in place: protecting 172 bytes of RTP gives 176 with the
// 4-byte tag. Returns 0, or 1 for a missing session or a library error.
int applyLocked(SrtpDirection* d, uint8_t* packet, int* length, Apply fn, const char* notFound,
                const char* failed) {
    if (d->algorithm == 0)
        return 0;
    if (d->session == nullptr) {
        vxLog(LOG_ERR, "%s", notFound);
        return 1;
    }
    const srtp_err_status_t e = fn(sessionOf(d), packet, length);
    if (e != srtp_err_status_ok) {
        vxLog(LOG_ERR, failed, static_cast<int>(e));
        return 1;
    }
    return 0;
}

srtp_err_status_t protectRtcp(srtp_t s, void* p, int* n) { return srtp_protect_rtcp(s, p, n); }
srtp_err_status_t unprotectRtcp(srtp_t s, void* p, int* n) { return srtp_unprotect_rtcp(s, p, n); }
srtp_err_status_t protectRtp(srtp_t s, void* p, int* n) { return srtp_protect(s, p, n); }
srtp_err_status_t unprotectRtp(srtp_t s, void* p, int* n) { return srtp_unprotect(s, p, n); }
#else
void freeSession(SrtpDirection* d) { d->session = nullptr; }
#endif

// Leaves the direction plain, with algorithm 0, so later packets pass unchanged unless the caller
// uses the keyed variant.
void forgetLocked(SrtpDirection* d) {
    freeSession(d);
    d->algorithm = 0;
    d->keyLength = d->saltLength = 0;
    explicit_bzero(d->key, sizeof d->key);
    explicit_bzero(d->salt, sizeof d->salt);
}

// which is 0 for RTP out, 1 for RTP in, 2 for RTCP out and 3 for RTCP in; it indexes the texts and
// the function table, so their orders must agree.
int apply(SrtpDirection* d, uint8_t* packet, int* length, size_t capacity, int which, bool keyed = false) {
    static const char* const kNotFound[] = {"RTP TX: srtp session not found\n", "RTP RX: srtp session not found\n",
                                            "RTCP TX: srtp session not found\n",
                                            "RTCP RX: srtp session not found\n"};
    static const char* const kFailed[] = {"RTP TX: srtp_protect() failed with error code %d\n",
                                          "RTP RX: srtp_unprotect() failed with error code %d\n",
                                          "RTCP TX: srtp_protect_rtcp() failed with error code %d\n",
                                          "RTCP RX: srtp_unprotect_rtcp() failed with error code %d\n"};
    std::lock_guard<std::mutex> g(gLock);
    // A keyed caller demands protection: without an algorithm its packet is refused, where the
    // other calls return 0 and leave it plain.
    if (d->algorithm == 0 && keyed) {
        vxLog(LOG_WARNING, "%s", kNotFound[which]);
        return 1;
    }
    if (d->algorithm == 0)
        return 0;
    const bool protect = which == 0 || which == 2;
    // The sign is tested first, since a negative length would turn into a huge size_t. Only
    // protection adds bytes and needs spare room: 172 bytes in a 182-byte buffer are refused with
    // the length unchanged.
    if (*length < 0 || (protect && static_cast<size_t>(*length) + kSrtpTrailerRoom > capacity)) {
        vxLog(LOG_ERR, "SRTP: packet of %d bytes refused (room %zu)\n", *length, capacity);
        return 1;
    }
#ifdef VX_HAVE_SRTP
    static const Apply kFn[] = {protectRtp, unprotectRtp, protectRtcp, unprotectRtcp};
    return applyLocked(d, packet, length, kFn[which], kNotFound[which], kFailed[which]);
#else
    (void)packet;
    (void)kFailed;
    vxLog(LOG_ERR, "%s", kNotFound[which]);
    return 1;
#endif
}

}  // namespace

void srtpIfSetKeys(SrtpDirection* d, uint32_t algorithm, uint16_t keyLength, uint16_t saltLength,
                   const uint8_t* key, const uint8_t* salt) {
    std::lock_guard<std::mutex> g(gLock);
    // Drops the old session too, so it cannot go on with the previous keys; an init call must
    // follow.
    forgetLocked(d);
    d->algorithm = algorithm;
    // Returns before key and salt are read, so they are not needed for algorithm 0.
    if (algorithm == 0)
        return;
    d->keyLength = keyLength > kSrtpKeyMax ? kSrtpKeyMax : keyLength;
    d->saltLength = saltLength > kSrtpKeyMax ? kSrtpKeyMax : saltLength;
    memcpy(d->key, key, d->keyLength);
    memcpy(d->salt, salt, d->saltLength);
}

const srtp_policy_t* srtpIfGetCryptoPolicy(uint32_t algorithm, uint8_t* keyBuffer, uint32_t ssrc) {
#ifdef VX_HAVE_SRTP
    std::lock_guard<std::mutex> g(gLock);
    return policyLocked(algorithm, keyBuffer, ssrc);
#else
    (void)algorithm, (void)keyBuffer, (void)ssrc;
    return nullptr;
#endif
}

int srtpIfInitTxSession(SrtpDirection* d, uint32_t ssrc) {
    std::lock_guard<std::mutex> g(gLock);
    if (d->algorithm == 0)
        return 0;
    // A repeated call keeps the running session and ignores its ssrc argument.
    if (d->session != nullptr)
        return 0;
    vxLog(LOG_INFO, "srtpIfInitTxSession  ssrc=%lx done\n", static_cast<unsigned long>(ssrc));
#ifdef VX_HAVE_SRTP
    const int rc = createLocked(d, ssrc, "TX");
#else
    vxLog(LOG_ERR, "RTP TX: Unknown crypto policy %ld\n", static_cast<long>(d->algorithm));
    const int rc = -1;
#endif
    vxLog(LOG_INFO, "srtpIfInitTxSession session=%lx\n", reinterpret_cast<unsigned long>(d->session));
    return rc;
}

int srtpIfInitRxSession(SrtpDirection* d, uint32_t ssrc) {
    std::lock_guard<std::mutex> g(gLock);
    // Once a session exists this returns at once, so it can be called ahead of each packet; after
    // a failure the next call tries again.
    if (d->session != nullptr || d->algorithm == 0)
        return 0;
    vxLog(LOG_INFO, "srtpIfInitRxSession  ssrc =%x done\n", ssrc);
#ifdef VX_HAVE_SRTP
    return createLocked(d, ssrc, "RX");
#else
    vxLog(LOG_ERR, "RTP RX: Unknown crypto policy %ld\n", static_cast<long>(d->algorithm));
    return -1;
#endif
}

void srtpIfCloseTxSession(SrtpDirection* d) {
    std::lock_guard<std::mutex> g(gLock);
    forgetLocked(d);
}

void srtpIfCloseRxSession(SrtpDirection* d) {
    std::lock_guard<std::mutex> g(gLock);
    forgetLocked(d);
}

// For a change of SSRC: algorithm and keys stay, and packets are refused until the next init makes
// a session.
void srtpIfFreeSession(SrtpDirection* d) {
    std::lock_guard<std::mutex> g(gLock);
    freeSession(d);
}

bool srtpIfHasSession(const SrtpDirection* d) {
    std::lock_guard<std::mutex> g(gLock);
    return d->session != nullptr;
}

uint32_t srtpIfAlgorithm(const SrtpDirection* d) {
    std::lock_guard<std::mutex> g(gLock);
    return d->algorithm;
}

int srtpIfProtect(SrtpDirection* d, uint8_t* p, int* n, size_t capacity) { return apply(d, p, n, capacity, 0); }
// Capacity 0 is never looked at here, because unprotecting does not lengthen the packet.
int srtpIfUnprotect(SrtpDirection* d, uint8_t* p, int* n) { return apply(d, p, n, 0, 1); }
int srtpIfProtectRtcp(SrtpDirection* d, uint8_t* p, int* n, size_t capacity) { return apply(d, p, n, capacity, 2); }
int srtpIfUnprotectRtcp(SrtpDirection* d, uint8_t* p, int* n) { return apply(d, p, n, 0, 3); }
int srtpIfProtectRtcpKeyed(SrtpDirection* d, uint8_t* p, int* n, size_t capacity) {
    return apply(d, p, n, capacity, 2, true);
}

int srtpIfRtcpTagBytes() {
    char v[kProductSettingMax];
    // A missing setting or any value other than 10 gives 4. It is read when a policy is filled, so
    // a change reaches new sessions only. With 10, an 8-byte report grows to 22: 4 bytes of index,
    // then the tag.
    if (prodSet_get("voxhub.srtcp.tagBytes", v, sizeof v) == 0 && strtol(v, nullptr, 10) == 10)
        return 10;
    return 4;
}

int srtpIfFipsTest(FILE* out, int id, int kind, const char* key, const char* data) {
    return srtpFipsTest(out, id, kind, key, data);
}

// When false, keys can still be set, but init calls for a keyed direction return -1 and its
// packets are refused.
bool srtpIfBuilt() {
#ifdef VX_HAVE_SRTP
    return true;
#else
    return false;
#endif
}
