/*
 * Generates one RSA key pair at a time on a worker thread and hands it over through a single
 * record under a mutex. capf_clnt_generate_keys moves the record from IDLE to START and launches
 * run, which generates, tests and encodes the key outside the lock and then publishes DONE. The
 * result must be taken or cancelled before another start is accepted. A cancel during the work
 * sets CANCEL, which both the progress callback and the end of run look at.
 */
#include "capf_keygen.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "capf_msg.h"
#include "sec_kit.h"
#include "sec_log.h"

static const char kSecLogModule[] = "vaultd_capf/capf_keygen";

namespace {

struct KeyGen {
    std::mutex lock;
    int state = CAPF_KG_IDLE;
    int bits = 0;
    int pauseMs = 200;
    int pauseEvery = 1000;   // the kit's callback comes far more often than the BSAFE one
    // Kept apart from the state because a cancelled worker goes on for a while. Both together let
    // a new request tell BUSY from a refusal.
    bool running = false;    // the worker has not ended yet
    std::thread worker;
    CapfKeys result{};
};

KeyGen& kg() {
    static KeyGen k;
    return k;
}

struct Progress {
    unsigned calls = 0;
};

int progress(void* arg) {
    auto* p = static_cast<Progress*>(arg);
    int ms, every;
    {
        // The lock covers the reading of three fields and is released before the sleep, so a
        // cancel or a state poll need not wait out the pause.
        std::lock_guard<std::mutex> g(kg().lock);
        if (kg().state == CAPF_KG_CANCEL)
            return 0;
        ms = kg().pauseMs;
        every = kg().pauseEvery;
    }
    if (++p->calls % 5000 == 0)
        SEC_LOG(SEC_DBUG, "keygen in progress ...");
    // With the defaults, calls 1000, 2000 and so on each sleep 200 ms, so 5000 calls spend one
    // second asleep. Testing every first also keeps the modulo from dividing by zero.
    if (ms > 0 && every > 0 && p->calls % static_cast<unsigned>(every) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return 1;
}

uint8_t* copyOut(const unsigned char* der, size_t len) {
    auto* b = static_cast<uint8_t*>(capfAlloc(len));
    if (b)
        memcpy(b, der, len);
    return b;
}

// The pairwise test: a fixed pattern through the public key and back.
bool pairwise(SecKitPkey* key) {
    unsigned char pattern[32];
    for (unsigned i = 0; i < sizeof pattern; ++i)
        pattern[i] = static_cast<unsigned char>(0xA5 ^ (i * 7));
    // A 2048-bit key, the largest accepted, gives 256-byte blocks, so both buffers have room to
    // spare.
    unsigned char enc[512], dec[512];
    size_t encLen = sizeof enc, decLen = sizeof dec;
    const bool ok = secKit_rsaPublicEncrypt(key, pattern, sizeof pattern, enc, &encLen) == 0 &&
                    secKit_rsaPrivateDecrypt(key, enc, encLen, dec, &decLen) == 0 &&
                    decLen == sizeof pattern && memcmp(dec, pattern, sizeof pattern) == 0;
    SEC_LOG(SEC_EROR, ok ? "Pairwise Test Passed" : "Pairwise Test Failed");
    return ok;
}

void run(int bits) {
    const auto t0 = std::chrono::steady_clock::now();
    SEC_LOG(SEC_GENR, "doing RSA keygen (%d bit), please wait....", bits);
    Progress p;
    SecKitPkey* key = secKit_rsaGenerateEx(nullptr, bits, kCapfKeyPrimes, progress, &p);
    CapfKeys r{CAPF_CLNT_KEY_GEN_FAILED, 0, nullptr, 0, nullptr, 0};
    unsigned char* pub = nullptr;
    unsigned char* priv = nullptr;
    size_t pubLen = 0, privLen = 0;
    if (key && pairwise(key) && secKit_rsaToPkcs1Der(key, 0, &pub, &pubLen) == 0 &&
        secKit_rsaToPkcs1Der(key, 1, &priv, &privLen) == 0) {
        r.pubKey = copyOut(pub, pubLen);
        r.privKey = copyOut(priv, privLen);
        if (r.pubKey && r.privKey) {
            r.status = CAPF_CLNT_SUCCESS;
            r.bits = bits;
            r.pubKeyLen = pubLen;
            r.privKeyLen = privLen;
        }
    }
    // The kit's buffers go back to the kit. The result carries its own capfAlloc copies, matching
    // the allocator capf_keys_free uses.
    secKit_clearFree(pub, pubLen);
    secKit_clearFree(priv, privLen);
    secKit_pkeyFree(key);
    const long secs = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - t0).count());
    std::lock_guard<std::mutex> g(kg().lock);
    // Looked at again under the lock, because a cancel may come after the last progress call. The
    // finished pair is then freed instead of published.
    const bool cancelled = kg().state == CAPF_KG_CANCEL;
    if (r.status == CAPF_CLNT_SUCCESS && !cancelled) {
        SEC_LOG(SEC_GENR, "RSA keygen done! %d bit, in %ld second", bits, secs);
    } else {
        SEC_LOG(SEC_EROR, "RSA keygen %s", cancelled ? "cancelled" : "** FAILED **");
        capf_keys_free(&r);
        r = CapfKeys{CAPF_CLNT_KEY_GEN_FAILED, 0, nullptr, 0, nullptr, 0};
    }
    // A cancelled generation leaves nothing to take: the record goes idle.
    kg().result = r;
    kg().state = cancelled ? CAPF_KG_IDLE : CAPF_KG_DONE;
    kg().running = false;
}

void joinLocked(std::unique_lock<std::mutex>& g) {
    if (!kg().worker.joinable())
        return;
    // The handle is moved out and the lock dropped before joining: the worker takes the same mutex
    // in progress and at its end, so joining with it held would deadlock.
    std::thread t = std::move(kg().worker);
    g.unlock();
    t.join();
    g.lock();
}

}  // namespace

int capf_clnt_generate_keys(int bits) {
    if (bits < kCapfKeyMinBits || bits > kCapfKeyMaxBits) {
        SEC_LOG(SEC_EROR, "Unsupported key size: %d\n", bits);
        return CAPF_CLNT_KEY_GEN_FAILED;
    }
    std::unique_lock<std::mutex> g(kg().lock);
    if (kg().running && kg().state == CAPF_KG_CANCEL) {
        SEC_LOG(SEC_EROR, "waiting for keygen to cancel, retry later");
        return CAPF_CLNT_BUSY;
    }
    // A finished result that was not taken also refuses the request, so it is not overwritten.
    if (kg().running || kg().state != CAPF_KG_IDLE) {
        SEC_LOG(SEC_EROR, "keygen in prgress, can't take new req.");
        return CAPF_CLNT_KEY_GEN_FAILED;
    }
    joinLocked(g);   // an ended worker of an earlier run
    capf_keys_free(&kg().result);
    kg().state = CAPF_KG_START;
    kg().bits = bits;
    kg().running = true;
    // Assigning to a std::thread that is still joinable ends the process through std::terminate,
    // hence the join above.
    kg().worker = std::thread(run, bits);
    return CAPF_CLNT_SUCCESS;
}

void capf_clnt_cancel_keygen() {
    std::lock_guard<std::mutex> g(kg().lock);
    if (kg().running)
        kg().state = CAPF_KG_CANCEL;
    else if (kg().state == CAPF_KG_DONE) {
        capf_keys_free(&kg().result);
        kg().state = CAPF_KG_IDLE;
    }
}

int capf_keygen_state() {
    std::lock_guard<std::mutex> g(kg().lock);
    return kg().state;
}

int capf_keygen_take(CapfKeys* out) {
    std::lock_guard<std::mutex> g(kg().lock);
    if (!out || kg().state != CAPF_KG_DONE)
        return 0;
    *out = kg().result;
    // Ownership has passed to the caller; emptying the record keeps a later start or cancel from
    // freeing the same buffers.
    kg().result = CapfKeys{};
    kg().state = CAPF_KG_IDLE;
    return 1;
}

void capf_keys_free(CapfKeys* keys) {
    if (!keys)
        return;
    if (keys->pubKey)
        capfFreeSecret(keys->pubKey, keys->pubKeyLen);
    if (keys->privKey)
        capfFreeSecret(keys->privKey, keys->privKeyLen);
    *keys = CapfKeys{};
}

void capf_keygen_set_pause(int ms, int every) {
    std::lock_guard<std::mutex> g(kg().lock);
    kg().pauseMs = ms;
    kg().pauseEvery = every;
}

void capf_keygen_join() {
    std::unique_lock<std::mutex> g(kg().lock);
    joinLocked(g);
}
