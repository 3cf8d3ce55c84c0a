/*
 * Wraps OpenSSL's memory, error, random, digest, cipher and HMAC calls behind opaque types.
 * SecKitMd and SecKitCipher pointers are OpenSSL's own contexts, converted by casts alone. Status
 * results are 0 for success and 1 for failure, where OpenSSL gives 1 for success; the creating
 * calls return null when they fail. A digest goes through new, update and final, a cipher through
 * new, setup, key, update and final, and both end at their own free call.
 */
#include "sec_kit.h"
#include "sec_kit_priv.h"

#include <climits>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace {

// Puts the library number in the top byte and the reason in the low 12 bits: library 6 with reason
// 0x64 becomes 0x06000064. Zero is kept for an empty queue.
uint32_t pack(unsigned long e) {
    if (e == 0)
        return 0;
    const auto lib = static_cast<uint32_t>(ERR_GET_LIB(e)) & 0xFFu;
    const auto reason = static_cast<uint32_t>(ERR_GET_REASON(e)) & 0xFFFu;
    // A kit error always names its library; an unnamed one still counts as one.
    return (lib ? lib : 0xFFu) << 24 | reason;
}

const EVP_MD* digestOf(SecKitDigest alg) {
    switch (alg) {
    case SEC_KIT_MD5: return EVP_md5();
    case SEC_KIT_SHA1: return EVP_sha1();
    case SEC_KIT_SHA256: return EVP_sha256();
    }
    return nullptr;
}

}  // namespace

const EVP_MD* secKitMdOf(SecKitDigest alg) { return digestOf(alg); }

namespace {

const EVP_CIPHER* cipherOf(SecKitCipherAlg alg) {
    switch (alg) {
    case SEC_KIT_AES128_CBC: return EVP_aes_128_cbc();
    case SEC_KIT_AES128_ECB: return EVP_aes_128_ecb();
    case SEC_KIT_DES_EDE3_CBC: return EVP_des_ede3_cbc();
    }
    return nullptr;
}

EVP_CIPHER_CTX* ctxOf(SecKitCipher* c) { return reinterpret_cast<EVP_CIPHER_CTX*>(c); }
const EVP_CIPHER_CTX* ctxOf(const SecKitCipher* c) {
    return reinterpret_cast<const EVP_CIPHER_CTX*>(c);
}

}  // namespace

// OpenSSL refuses new allocators once it has allocated anything, so this has to run before the
// other kit calls.
int secKit_setMemFunctions(SecKitMallocFn m, SecKitReallocFn r, SecKitFreeFn f) {
    return CRYPTO_set_mem_functions(m, r, f) == 1 ? 0 : 1;
}

void* secKit_malloc(size_t num) { return OPENSSL_malloc(num); }
void secKit_free(void* ptr) { OPENSSL_free(ptr); }
void secKit_clearFree(void* ptr, size_t num) { OPENSSL_clear_free(ptr, num); }
void secKit_cleanse(void* ptr, size_t num) {
    if (ptr && num)
        OPENSSL_cleanse(ptr, num);
}

const char* secKit_version() { return OpenSSL_version(OPENSSL_VERSION); }

// Takes the oldest error off the thread's queue, so repeated calls drain it to 0; the peek below
// reads the newest and leaves it there.
uint32_t secKit_errGet() { return pack(ERR_get_error()); }
uint32_t secKit_errPeekLast() { return pack(ERR_peek_last_error()); }
void secKit_errClear() { ERR_clear_error(); }

int secKit_randBytes(unsigned char* out, size_t num) {
    if (!out || num > static_cast<size_t>(INT_MAX))
        return 1;
    return RAND_bytes(out, static_cast<int>(num)) == 1 ? 0 : 1;
}

// No size is taken for out: it must hold the whole digest, 16 bytes for MD5, 20 for SHA-1, 32 for
// SHA-256. Null data with length 0 gives the digest of the empty message.
int secKit_digest(SecKitDigest alg, const void* data, size_t len, unsigned char* out,
                  unsigned* outLen) {
    const EVP_MD* md = digestOf(alg);
    if (!md || (!data && len) || !out || !outLen)
        return 1;
    static const unsigned char kEmpty[1] = {0};
    return EVP_Digest(data ? data : kEmpty, len, out, outLen, md, nullptr) == 1 ? 0 : 1;
}

SecKitMd* secKit_mdNew(SecKitDigest alg) {
    const EVP_MD* md = digestOf(alg);
    EVP_MD_CTX* ctx = md ? EVP_MD_CTX_new() : nullptr;
    if (ctx && EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        ctx = nullptr;
    }
    return reinterpret_cast<SecKitMd*>(ctx);
}

void secKit_mdFree(SecKitMd* md) { EVP_MD_CTX_free(reinterpret_cast<EVP_MD_CTX*>(md)); }

int secKit_mdUpdate(SecKitMd* md, const void* data, size_t len) {
    if (!md || (!data && len))
        return 1;
    if (len == 0)
        return 0;
    return EVP_DigestUpdate(reinterpret_cast<EVP_MD_CTX*>(md), data, len) == 1 ? 0 : 1;
}

int secKit_mdFinal(SecKitMd* md, unsigned char* out, unsigned* outLen) {
    if (!md || !out || !outLen)
        return 1;
    return EVP_DigestFinal_ex(reinterpret_cast<EVP_MD_CTX*>(md), out, outLen) == 1 ? 0 : 1;
}

SecKitCipher* secKit_cipherNew() { return reinterpret_cast<SecKitCipher*>(EVP_CIPHER_CTX_new()); }
void secKit_cipherFree(SecKitCipher* c) { EVP_CIPHER_CTX_free(ctxOf(c)); }

// Fixes only the algorithm and direction. The length queries then tell the sizes that
// secKit_cipherKey will read from key and iv.
int secKit_cipherSetup(SecKitCipher* c, SecKitCipherAlg alg, int encrypt) {
    const EVP_CIPHER* cipher = cipherOf(alg);
    if (!c || !cipher)
        return 1;
    return EVP_CipherInit_ex(ctxOf(c), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1
               ? 0
               : 1;
}

int secKit_cipherIvLen(const SecKitCipher* c) { return c ? EVP_CIPHER_CTX_get_iv_length(ctxOf(c)) : 0; }
int secKit_cipherKeyLen(const SecKitCipher* c) {
    return c ? EVP_CIPHER_CTX_get_key_length(ctxOf(c)) : 0;
}

int secKit_cipherKey(SecKitCipher* c, const unsigned char* key, const unsigned char* iv) {
    if (!c || !key || !iv)
        return 1;
    // The null cipher and the -1 keep the algorithm and direction from secKit_cipherSetup. ECB
    // uses no IV, yet iv must be non-null to get past the test above.
    return EVP_CipherInit_ex(ctxOf(c), nullptr, nullptr, key, iv, -1) == 1 ? 0 : 1;
}

// When encrypting with AES-CBC, 20 bytes in give 16 out and 4 held for the next call, so outLen
// can differ from inLen and out needs up to a block of extra room.
int secKit_cipherUpdate(SecKitCipher* c, unsigned char* out, int* outLen, const unsigned char* in,
                        int inLen) {
    if (!c || !out || !outLen || (!in && inLen) || inLen < 0)
        return 1;
    return EVP_CipherUpdate(ctxOf(c), out, outLen, in, inLen) == 1 ? 0 : 1;
}

int secKit_cipherFinal(SecKitCipher* c, unsigned char* out, int* outLen) {
    if (!c || !out || !outLen)
        return 1;
    return EVP_CipherFinal_ex(ctxOf(c), out, outLen) == 1 ? 0 : 1;
}

// With padding off, the total input must be a multiple of the block size (16 bytes for AES, 8 for
// triple DES), or secKit_cipherFinal fails.
int secKit_cipherSetPadding(SecKitCipher* c, int on) {
    if (!c)
        return 1;
    return EVP_CIPHER_CTX_set_padding(ctxOf(c), on ? 1 : 0) == 1 ? 0 : 1;
}

int secKit_hmac(SecKitDigest alg, const void* key, size_t keyLen, const void* data, size_t len,
                unsigned char* out, unsigned* outLen) {
    const EVP_MD* md = digestOf(alg);
    static const unsigned char kEmpty[1] = {0};
    if (!md || !out || !outLen || (!key && keyLen) || (!data && len) ||
        keyLen > static_cast<size_t>(INT_MAX))
        return 1;
    return HMAC(md, key ? key : kEmpty, static_cast<int>(keyLen),
                static_cast<const unsigned char*>(data ? data : kEmpty), len, out, outLen)
               ? 0
               : 1;
}
