// RSA public keys of the kit adapter: building them, the raw public-key
// operation of signed files, and signature checks.
#include <climits>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "sec_kit.h"
#include "sec_kit_priv.h"

namespace {

// Makes RSA public key handles out of raw numbers, DER bytes or a certificate, and checks
// signatures with them through OpenSSL's EVP calls. The builders return null on failure and
// otherwise a key reference that the caller releases; functions that take a key only borrow it.
// Recovery and verification answer 0 for success and 1 for a failure of whatever kind, so a bad
// argument looks the same as a wrong signature. When such a check fails in the kit, the thread's
// error queue is cleared so that a later call does not meet a stale error.
const EVP_MD* mdOf(SecKitDigest alg) {
    switch (alg) {
    case SEC_KIT_MD5: return EVP_md5();
    case SEC_KIT_SHA1: return EVP_sha1();
    case SEC_KIT_SHA256: return EVP_sha256();
    }
    return nullptr;
}

// PKCS#1's RSAPublicKey is a SEQUENCE of exactly two INTEGERs (modulus,
// exponent); the kit's decoder would also take a SubjectPublicKeyInfo.
bool isRsaPublicKeyShape(const unsigned char* der, size_t len) {
    const unsigned char* p = der;
    long n = 0;
    int tag = 0, cls = 0;
    const long max = static_cast<long>(len);
    // ASN1_get_object moves p behind the header, puts the content length in n and sets bit 0x80 on
    // an error. The content must fill the input exactly: for the eight bytes 30 06 02 01 05 02 01
    // 03, n is 6 and so is 8 - 2, while one byte appended fails here.
    if ((ASN1_get_object(&p, &n, &tag, &cls, max) & 0x80) || tag != V_ASN1_SEQUENCE ||
        n != max - static_cast<long>(p - der))
        return false;
    // A SubjectPublicKeyInfo has a SEQUENCE as its first element and drops out on the first pass.
    // In the eight-byte example the passes leave p at offsets 5 and 8.
    for (int i = 0; i < 2; ++i) {
        const long left = max - static_cast<long>(p - der);
        const unsigned char* start = p;
        if ((ASN1_get_object(&p, &n, &tag, &cls, left) & 0x80) || tag != V_ASN1_INTEGER ||
            cls != V_ASN1_UNIVERSAL || n > left - static_cast<long>(p - start))
            return false;
        p += n;
    }
    // Further elements behind the two integers, as in a private key, leave p short of the end.
    return p == der + len;
}

}  // namespace

SecKitPkey* secKit_rsaPubFromModExp(SecKitLib* lib, const unsigned char* n, size_t nLen,
                                    const unsigned char* e, size_t eLen) {
    if (!n || !e || nLen == 0 || eLen == 0 || nLen > INT_MAX || eLen > INT_MAX)
        return nullptr;
    BIGNUM* bn = BN_bin2bn(n, static_cast<int>(nLen), nullptr);
    BIGNUM* be = BN_bin2bn(e, static_cast<int>(eLen), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    EVP_PKEY* pkey = nullptr;
    // The builder holds only pointers to bn and be until OSSL_PARAM_BLD_to_param copies them, so
    // both are freed after this chain and not inside it.
    const bool ok = bn && be && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
                    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1 &&
                    (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
                    (ctx = EVP_PKEY_CTX_new_from_name(secKitLibOf(lib), "RSA", nullptr)) != nullptr &&
                    EVP_PKEY_fromdata_init(ctx) == 1 &&
                    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
    if (!ok) {
        EVP_PKEY_free(pkey);
        pkey = nullptr;
        ERR_clear_error();
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return secKitPkeyOf(pkey);
}

SecKitPkey* secKit_rsaPubFromDer(SecKitLib* lib, const unsigned char* der, size_t len) {
    if (!der || len == 0 || len > static_cast<size_t>(LONG_MAX) || !isRsaPublicKeyShape(der, len)) {
        ERR_clear_error();
        return nullptr;
    }
    // Bytes behind the key mean the value is not one key.
    return secKitPkeyOf(secKitDecodeKey(lib, der, len, "type-specific", EVP_PKEY_PUBLIC_KEY));
}

SecKitPkey* secKit_certPubkey(const SecKitCert* cert) {
    if (!cert)
        return nullptr;
    EVP_PKEY* k = X509_get0_pubkey(secKitX509Of(cert));
    // X509_get0_pubkey lends the certificate's own key; the extra reference lets the result
    // outlive the certificate.
    if (!k || EVP_PKEY_is_a(k, "RSA") != 1 || EVP_PKEY_up_ref(k) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return secKitPkeyOf(k);
}

int secKit_pkeyIsRsa(const SecKitPkey* key) {
    return key && EVP_PKEY_is_a(secKitEvpOf(key), "RSA") == 1 ? 1 : 0;
}

// For RSA this is the modulus length in bytes, 256 for a 2048-bit key, and so the length of a
// signature; a null key or a kit error gives 0.
int secKit_pkeySize(const SecKitPkey* key) {
    const int n = key ? EVP_PKEY_get_size(secKitEvpOf(key)) : 0;
    return n > 0 ? n : 0;
}

// *outLen goes in as the room in out and comes back as the payload length.
int secKit_rsaPublicRecover(const SecKitPkey* key, const unsigned char* sig, size_t sigLen,
                            unsigned char* out, size_t* outLen) {
    if (!key || !sig || sigLen == 0 || !out || !outLen || !secKit_pkeyIsRsa(key))
        return 1;
    EVP_PKEY_CTX* ctx =
        EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(secKitEvpOf(key)), nullptr);
    // No digest set: the payload comes back as it was signed, without a DigestInfo.
    const int ok = ctx && EVP_PKEY_verify_recover_init(ctx) == 1 &&
                   EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                   EVP_PKEY_verify_recover(ctx, out, outLen, sig, sigLen) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        ERR_clear_error();  // a wrong signature is an answer, not a kit fault
    return ok ? 0 : 1;
}

int secKit_rsaVerify(const SecKitPkey* key, SecKitDigest alg, const void* data, size_t len,
                     const unsigned char* sig, size_t sigLen) {
    const EVP_MD* md = mdOf(alg);
    if (!key || !md || (!data && len) || !sig)
        return 1;
    // Gives the kit a valid address for an empty message, which may arrive as null data with len
    // 0.
    static const unsigned char kEmpty[1] = {0};
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    const int ok =
        mctx &&
        EVP_DigestVerifyInit(mctx, nullptr, md, nullptr,
                             const_cast<EVP_PKEY*>(secKitEvpOf(key))) == 1 &&
        EVP_DigestVerify(mctx, sig, sigLen, data ? static_cast<const unsigned char*>(data) : kEmpty,
                         len) == 1;
    EVP_MD_CTX_free(mctx);
    if (!ok)
        ERR_clear_error();  // a signature that fails is an answer
    return ok ? 0 : 1;
}

int secKit_certVerifiedBy(const SecKitCert* cert, const SecKitPkey* key) {
    if (!cert || !key)
        return 1;
    // X509_verify checks the signature alone, not dates, names or extensions, and can return a
    // negative error, hence the test for exactly 1.
    const int ok = X509_verify(const_cast<X509*>(secKitX509Of(cert)),
                               const_cast<EVP_PKEY*>(secKitEvpOf(key)));
    if (ok != 1)
        ERR_clear_error();
    return ok == 1 ? 0 : 1;
}
