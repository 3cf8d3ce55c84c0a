// RSA key pairs with a progress callback, their PKCS#1 forms, public encryption.
#include "sec_kit_priv.h"

#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>

namespace {

// Generates RSA keys, writes them out as DER and runs PKCS#1 v1.5 padded operations with them. The
// generator hands this pair to the kit as application data, and the kit's callback unpacks it to
// reach the caller's function, which can stop the search. The other functions borrow their key and
// return 0 or -1.
struct Progress {
    SecKitProgressFn fn;
    void* arg;
};

// The kit goes on while this returns 1. A hook that returns 0 makes EVP_PKEY_keygen fail, and the
// caller of the generator gets null; without a hook the search runs through.
int onProgress(EVP_PKEY_CTX* ctx) {
    const auto* p = static_cast<const Progress*>(EVP_PKEY_CTX_get_app_data(ctx));
    return !p || !p->fn || p->fn(p->arg) ? 1 : 0;
}

}  // namespace

SecKitPkey* secKit_rsaGenerateEx(SecKitLib* lib, int bits, int primes, SecKitProgressFn progress,
                                 void* arg) {
    if (bits < 512 || (primes != 2 && primes != 3))
        return nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(secKitLibOf(lib), "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    Progress p{progress, arg};
    bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_primes(ctx, primes) == 1;
    if (ok) {
        // The set1 call copies the exponent, so e is freed here on either outcome.
        BIGNUM* e = BN_new();
        ok = e && BN_set_word(e, 65537) == 1 && EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1;
        BN_free(e);
    }
    if (ok) {
        // p lives on this stack frame, which is enough because ctx, the holder of its address, is
        // freed before the return.
        EVP_PKEY_CTX_set_app_data(ctx, &p);
        EVP_PKEY_CTX_set_cb(ctx, onProgress);
        ok = EVP_PKEY_keygen(ctx, &key) == 1;
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        EVP_PKEY_free(key);
        ERR_clear_error();
        return nullptr;
    }
    return secKitPkeyOf(key);
}

int secKit_rsaToPkcs1Der(const SecKitPkey* key, int priv, unsigned char** der, size_t* len) {
    // A refusal here leaves *der and *len untouched, while later failures leave them null and 0.
    if (!key || !der || !len || EVP_PKEY_get_base_id(secKitEvpOf(key)) != EVP_PKEY_RSA)
        return -1;
    *der = nullptr;
    *len = 0;
    OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(
        secKitEvpOf(key), priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, "DER", "type-specific",
        nullptr);
    // Null makes the encoder allocate the buffer. It may hold a private key, so it is wiped as it
    // is freed.
    unsigned char* out = nullptr;
    size_t n = 0;
    const bool ok = ectx && OSSL_ENCODER_to_data(ectx, &out, &n) == 1 && out && n > 0;
    OSSL_ENCODER_CTX_free(ectx);
    if (!ok) {
        OPENSSL_clear_free(out, n);
        ERR_clear_error();
        return -1;
    }
    // Handed out in the kit allocator's buffer the callers release.
    *der = static_cast<unsigned char*>(secKit_malloc(n));
    if (*der)
        memcpy(*der, out, n);
    OPENSSL_clear_free(out, n);
    if (!*der)
        return -1;
    *len = n;
    return 0;
}

int secKit_rsaPublicEncrypt(const SecKitPkey* key, const unsigned char* in, size_t inLen,
                            unsigned char* out, size_t* outLen) {
    if (!key || !in || !out || !outLen)
        return -1;
    EVP_PKEY_CTX* ctx =
        EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(secKitEvpOf(key)), nullptr);
    // n takes the room in and the written length out, so *outLen changes only on success. The
    // padding needs at least 11 bytes: a 2048-bit key works on 256 bytes and accepts at most 245
    // of input.
    size_t n = *outLen;
    const bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_encrypt(ctx, out, &n, in, inLen) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        ERR_clear_error();
        return -1;
    }
    *outLen = n;
    return 0;
}

int secKit_rsaPrivateEncrypt(SecKitPkey* key, const unsigned char* in, size_t inLen,
                             unsigned char* out, size_t* outLen) {
    if (!key || !in || !out || !outLen)
        return -1;
    // secKit_rsaPublicRecover gets the input back from this output with the public half.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, secKitEvpOf(key), nullptr);
    size_t n = *outLen;
    // No digest set: the input is padded as it is (type 1) and raised to d.
    const bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_sign(ctx, out, &n, in, inLen) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        ERR_clear_error();
        return -1;
    }
    *outLen = n;
    return 0;
}
