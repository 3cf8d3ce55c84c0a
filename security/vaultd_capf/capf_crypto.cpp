/*
 * Runs one RSA private-key operation at a time on a worker thread, hashes with SHA-1, and
 * validates, stores and deletes the LSC while recording what changed. A request copies its input,
 * starts the worker and returns; the outcome waits in a shared record until it is taken or
 * cancelled, and a new request is refused before that. A second shared record, under its own lock,
 * holds the LSC flags: cleared at the start of a session, set by the certificate calls, and turned
 * into a status index when the session ends.
 */
#include "capf_crypto.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "capf_msg.h"
#include "sec_capf.h"
#include "sec_kit.h"
#include "sec_log.h"
#include "sec_res.h"

static const char kSecLogModule[] = "vaultd_capf/capf_crypto";

// The state is read at the moment of the call, so the index is right only while the session is
// still in the state the status belongs to. A negative index records the end reason alone, without
// the server.
void setEnlistcStatus(const char* server, int status, int endReason) {
    const int idx = capf_clnt_status_index(capf_clnt_get_state(), status, endReason);
    if (idx < 0)
        capfStatusSet(nullptr, -1, endReason);
    else
        capfStatusSet(server, idx, endReason);
}

namespace {

// The single operation slot, guarded by lock. While running is true the state is ENCRYPT, DECRYPT
// or CANCEL; once it is false the state is IDLE or DONE. The key and input belong to the slot
// until the worker releases them.
struct Crypto {
    std::mutex lock;
    int state = CAPF_CR_IDLE;
    bool running = false;
    SecKitPkey* key = nullptr;
    uint8_t* in = nullptr;
    size_t inLen = 0;
    std::thread worker;
    CapfCryptoResult result{};
};

// The slot is destroyed at program exit, and destroying a std::thread that is still joinable
// terminates the process, so capf_crypto_join has to come before that.
Crypto& cr() {
    static Crypto c;
    return c;
}

void releaseInputLocked(Crypto& c) {
    if (c.in)
        capfFreeSecret(c.in, c.inLen);
    c.in = nullptr;
    c.inLen = 0;
    secKit_pkeyFree(c.key);
    c.key = nullptr;
}

// Worker body: takes the pointers under the lock, computes without it so that state queries and
// cancels are not held up, then publishes the outcome under the lock again.
void run(bool encrypt) {
    const char* what = encrypt ? "encryption" : "decryption";
    SecKitPkey* key;
    const uint8_t* in;
    size_t inLen;
    {
        std::lock_guard<std::mutex> g(cr().lock);
        key = cr().key;
        in = cr().in;
        inLen = cr().inLen;
    }
    const auto t0 = std::chrono::steady_clock::now();
    SEC_LOG(SEC_GENR, "doing RSA %s (on %d byte), please wait....", what, static_cast<int>(inLen));
    const int size = secKit_pkeySize(key);
    auto* out = static_cast<uint8_t*>(capfAlloc(size > 0 ? static_cast<size_t>(size) : 1));
    // Goes in as the buffer's capacity and comes back as the number of bytes produced, which for a
    // decryption can be smaller than the key size.
    size_t outLen = size > 0 ? static_cast<size_t>(size) : 0;
    // The worker alone uses the key and the input until it sets the state done.
    const bool ok = out && size > 0 &&
                    (encrypt ? secKit_rsaPrivateEncrypt(key, in, inLen, out, &outLen)
                             : secKit_rsaPrivateDecrypt(key, in, inLen, out, &outLen)) == 0;
    // Whole seconds, cut off rather than rounded: 1.9 s is logged as 1.
    const long secs = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - t0).count());
    std::lock_guard<std::mutex> g(cr().lock);
    Crypto& c = cr();
    // A cancel does not interrupt the RSA call; it is noticed only here, and a finished result is
    // then discarded.
    const bool cancelled = c.state == CAPF_CR_CANCEL;
    CapfCryptoResult r{CAPF_CLNT_FAILED, encrypt ? 1 : 0, nullptr, 0};
    if (ok && !cancelled) {
        SEC_LOG(SEC_GENR, "RSA pvt-key %s done (on %d byte), in %ld seconds", what,
                static_cast<int>(inLen), secs);
        r.status = CAPF_CLNT_SUCCESS;
        r.out = out;
        r.outLen = outLen;
    } else {
        SEC_LOG(SEC_EROR, "RSA pvt-key %s %s", what, cancelled ? "cancelled" : "** FAILED **");
        if (out)
            capfFreeSecret(out, size > 0 ? static_cast<size_t>(size) : 1);
    }
    // Done before running is cleared and under the same lock, so the next request cannot find the
    // old key or input in the slot.
    releaseInputLocked(c);
    c.result = r;
    // A cancelled operation leaves nothing to take.
    c.state = cancelled ? CAPF_CR_IDLE : CAPF_CR_DONE;
    c.running = false;
}

// Waits for the worker with the lock released, because the worker needs that lock to publish its
// result and joining while holding it would deadlock. The handle is moved out first, so the slot
// no longer holds a joinable thread.
void joinLocked(std::unique_lock<std::mutex>& g) {
    if (!cr().worker.joinable())
        return;
    std::thread t = std::move(cr().worker);
    g.unlock();
    t.join();
    g.lock();
}

}  // namespace

int capf_clnt_encr_decr(const uint8_t* privKey, size_t privKeyLen, const uint8_t* data,
                        size_t length, int encrypt) {
    std::unique_lock<std::mutex> g(cr().lock);
    Crypto& c = cr();
    // Tested before the general refusal below, since a pending cancel clears by itself: the caller
    // gets BUSY (8) and may retry, where other occupied states give FAILED (10).
    if (c.running && c.state == CAPF_CR_CANCEL) {
        SEC_LOG(SEC_EROR, "waiting for enc/dec to cancel, retry later");
        return CAPF_CLNT_BUSY;
    }
    // A finished result that nobody has taken also blocks a new request, so it cannot be
    // overwritten.
    if (c.running || c.state != CAPF_CR_IDLE) {
        SEC_LOG(SEC_EROR, "enc/dec op in prgress, can't take new req.");
        return CAPF_CLNT_FAILED;
    }
    if (!data || length == 0 || !privKey || privKeyLen == 0) {
        SEC_LOG(SEC_EROR, "invalid parms. for enc/dec");
        return CAPF_CLNT_INVALID_PARMS;
    }
    // The last worker has published but its thread may not have been joined; assigning a new
    // std::thread over a joinable one would terminate the process.
    joinLocked(g);
    SecKitPkey* key = secKit_pkeyFromRsaDer(nullptr, privKey, privKeyLen);
    if (!key) {
        SEC_LOG(SEC_EROR, "failed to convert ASN1 encoded pvt key");
        return CAPF_CLNT_FAILED;
    }
    auto* in = static_cast<uint8_t*>(capfAlloc(length));
    if (!in) {
        SEC_LOG(SEC_EROR, "malloc failed for in data");
        secKit_pkeyFree(key);
        return CAPF_CLNT_FAILED;
    }
    // The worker outlives this call, so it gets its own copy of the data and a parsed key instead
    // of the caller's buffers.
    memcpy(in, data, length);
    capf_crypto_free(&c.result);
    c.key = key;
    c.in = in;
    c.inLen = length;
    c.state = encrypt ? CAPF_CR_ENCRYPT : CAPF_CR_DECRYPT;
    c.running = true;
    c.worker = std::thread(run, encrypt != 0);
    return CAPF_CLNT_SUCCESS;
}

// With a worker running this only marks the slot, which stays occupied until the worker sees the
// mark. With a result waiting, the result is freed and the slot is idle at once.
void capf_clnt_cancel_crypto() {
    std::lock_guard<std::mutex> g(cr().lock);
    if (cr().running)
        cr().state = CAPF_CR_CANCEL;
    else if (cr().state == CAPF_CR_DONE) {
        capf_crypto_free(&cr().result);
        cr().state = CAPF_CR_IDLE;
    }
}

int capf_crypto_state() {
    std::lock_guard<std::mutex> g(cr().lock);
    return cr().state;
}

// Hands the output buffer to the caller, who releases it with capf_crypto_free. Returns 0 and
// leaves the slot alone unless an operation is done.
int capf_crypto_take(CapfCryptoResult* out) {
    std::lock_guard<std::mutex> g(cr().lock);
    if (!out || cr().state != CAPF_CR_DONE)
        return 0;
    *out = cr().result;
    // Emptied so that the slot keeps no second pointer to the buffer now owned by the caller.
    cr().result = CapfCryptoResult{};
    cr().state = CAPF_CR_IDLE;
    return 1;
}

void capf_crypto_free(CapfCryptoResult* r) {
    if (!r)
        return;
    if (r->out)
        capfFreeSecret(r->out, r->outLen);
    *r = CapfCryptoResult{};
}

void capf_crypto_join() {
    std::unique_lock<std::mutex> g(cr().lock);
    joinLocked(g);
}

// Hashes into a local buffer of the library's maximum size, so digest is written only after the
// length has been checked and stays untouched on failure.
int capf_clnt_sha1_hash(const uint8_t* data, size_t length, uint8_t digest[20]) {
    unsigned char out[kSecKitMaxDigestLen];
    unsigned n = 0;
    if (!data || !digest || secKit_digest(SEC_KIT_SHA1, data, length, out, &n) != 0 ||
        n != kSecKitSha1Len) {
        SEC_LOG(SEC_EROR, "SHA1 digest failed");
        return CAPF_CLNT_FAILED;
    }
    memcpy(digest, out, kSecKitSha1Len);
    return CAPF_CLNT_SUCCESS;
}

// Compares the certificate's public key with pubKey by encoding both the same way and comparing
// the bytes. Returns 1 or 0, not a CapfClientStatus; capf_clnt_check_cert does the translation.
int capf_clnt_rsa_vfy_cert(const uint8_t* cert, size_t certLen, const uint8_t* privKey,
                           size_t privKeyLen, const uint8_t* pubKey, size_t pubKeyLen) {
    if (!cert || !certLen || !privKey || !privKeyLen || !pubKey || !pubKeyLen) {
        SEC_LOG(SEC_EROR, "NULL or empty cert/pri-key/pub-key");
        return 0;
    }
    SecKitCert* c = secKit_certFromDer(nullptr, cert, certLen);
    if (!c) {
        SEC_LOG(SEC_EROR, "failed to convert bin cert to SSLCERT");
        return 0;
    }
    SecKitPkey* theirs = secKit_certPubkey(c);
    secKit_certFree(c);
    if (!theirs) {
        SEC_LOG(SEC_EROR, "wrong EVP pub type in SSLCERT");
        return 0;
    }
    SecKitPkey* ours = secKit_rsaPubFromDer(nullptr, pubKey, pubKeyLen);
    // Both stay nullptr with length 0 if an earlier step fails, and the one cleanup at the end
    // serves every outcome from here on.
    unsigned char* a = nullptr;
    unsigned char* b = nullptr;
    size_t aLen = 0, bLen = 0;
    int same = 0;
    if (!ours) {
        SEC_LOG(SEC_EROR, "failed to convert bin pub key");
    } else if (secKit_rsaToPkcs1Der(theirs, 0, &a, &aLen) != 0 ||
               secKit_rsaToPkcs1Der(ours, 0, &b, &bLen) != 0) {
        SEC_LOG(SEC_EROR, "failed to encode pub keys");
    } else if (aLen != bLen || memcmp(a, b, aLen) != 0) {
        // One RSAPublicKey each: modulus and exponent compared together.
        SEC_LOG(SEC_EROR, "mismatch in 'N' or 'E' of pub keys");
    } else {
        same = 1;
    }
    secKit_clearFree(a, aLen);
    secKit_clearFree(b, bLen);
    secKit_pkeyFree(ours);
    secKit_pkeyFree(theirs);
    return same;
}

namespace {

std::mutex gLscLock;          // owns gLsc: the session thread writes, the end reads
CapfLscFlags gLsc{0, 0, 0, 0};

}  // namespace

CapfLscFlags capf_lsc_flags() {
    std::lock_guard<std::mutex> g(gLscLock);
    return gLsc;
}

void capf_test_set_lsc_flags(CapfLscFlags f) {
    std::lock_guard<std::mutex> g(gLscLock);
    gLsc = f;
}

void capf_clnt_clear_lsc_flags() {
    std::lock_guard<std::mutex> g(gLscLock);
    gLsc = CapfLscFlags{0, 0, 0, 0};
}

// A failed check also withdraws an installed or updated mark set earlier in the session, so the
// end cannot report that change.
int capf_clnt_check_cert(const uint8_t* cert, size_t certLen, const CapfKeys* keys) {
    const bool ok = keys && capf_clnt_rsa_vfy_cert(cert, certLen, keys->privKey, keys->privKeyLen,
                                                   keys->pubKey, keys->pubKeyLen) == 1;
    if (ok) {
        SEC_LOG(SEC_GENR, "new LSC validated");
        return CAPF_CLNT_SUCCESS;
    }
    SEC_LOG(SEC_EROR, "** new LSC failed validation **");
    std::lock_guard<std::mutex> g(gLscLock);
    gLsc.failed = 1;
    gLsc.installed = gLsc.updated = 0;
    return CAPF_CLNT_FAILED;
}

int capf_clnt_store_cert(const uint8_t* cert, size_t certLen, const uint8_t* privKey,
                         size_t privKeyLen) {
    // Read before storing, because afterwards an LSC is present either way and a new install could
    // not be told from an update.
    const bool had = secRes_lscPresent() != 0;
    // The lengths are checked before the casts: a size of 2^32 + 10 would otherwise be passed on
    // as 10.
    const bool ok = cert && privKey && certLen <= UINT32_MAX && privKeyLen <= UINT32_MAX &&
                    storeLSC(cert, static_cast<uint32_t>(certLen), privKey,
                             static_cast<uint32_t>(privKeyLen)) == 0;
    std::lock_guard<std::mutex> g(gLscLock);
    if (!ok) {
        SEC_LOG(SEC_EROR, "failed to store new LSC");
        gLsc.failed = 1;
        return CAPF_CLNT_FAILED;
    }
    gLsc.failed = 0;
    (had ? gLsc.updated : gLsc.installed) = 1;
    return CAPF_CLNT_SUCCESS;
}

// Succeeds even when there was no LSC, but marks a deletion only if one was present beforehand.
int capf_clnt_del_cert() {
    const bool had = secRes_lscPresent() != 0;
    deleteLSC();
    std::lock_guard<std::mutex> g(gLscLock);
    if (had)
        gLsc.deleted = 1;
    return CAPF_CLNT_SUCCESS;
}

void capf_clnt_session_end(int endReason) {
    const CapfLscFlags f = capf_lsc_flags();
    if (endReason == CAPF_END_NO_ACTION) {
        SEC_LOG(SEC_GENR, "END_NO_ACTION, clear CAPF AuthMode");
        if (f.failed)
            SEC_LOG(SEC_EROR, "there was failure in LSC install/update");
        // Index 14 reports a failed install or update; -1 records just the end reason.
        capfStatusSet(nullptr, f.failed ? 14 : -1, CAPF_END_NO_ACTION);
        return;
    }
    if (endReason == CAPF_END_CERT_UPDATE) {
        SEC_LOG(SEC_GENR, "END_CERT_UPDATE, clear CAPF AuthMode");
        // The first set flag wins, so deleting an LSC and then storing a new one in the same
        // session sets both deleted and installed and reports 16, not 18.
        const int status = f.installed ? 16 : f.updated ? 17 : f.deleted ? 18 : 15;
        SEC_LOG(SEC_GENR, "LSC change: %s",
                f.installed ? "!! INSTALLED NEW !!" : f.updated ? "!! UPDATED EXISTING!!"
                : f.deleted ? "** DELETED EXISTING **" : "** no change **");
        // With no flag set the status is 15, and the end reason is lowered to NO_ACTION because no
        // certificate changed.
        capfStatusSet(nullptr, status, status == 15 ? CAPF_END_NO_ACTION : CAPF_END_CERT_UPDATE);
        return;
    }
    // Reached for every other reason, CAPF_END_NA included; all are recorded as 2,
    // CAPF_END_UNEXPECTED.
    SEC_LOG(SEC_EROR, "** END_UNEXPECTED **, don't clear CAPF AuthMode");
    capfStatusSet(nullptr, -1, 2);
}
