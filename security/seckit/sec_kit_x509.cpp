// Library context, certificates and keys of the kit adapter.
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <openssl/asn1.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/rsa.h>

#include "sec_kit.h"
#include "sec_kit_priv.h"

// Wraps OpenSSL library contexts, certificates and RSA keys as opaque kit handles, turning DER
// input into objects and reading fields out of them. A library context comes first, because
// certificates and keys are decoded inside one; the handles then go to the digest, name, validity,
// extension, signing and decryption calls. Certificates and keys are reference counted, so each
// successful decode or ref needs its own free. Result conventions differ by function: some return
// 0 for success, while the yes/no queries return 1 for yes, so check each one before testing its
// result.
SecKitLib* secKit_libNew() { return reinterpret_cast<SecKitLib*>(OSSL_LIB_CTX_new()); }
void secKit_libFree(SecKitLib* lib) {
    if (!lib)
        return;
    // Has to come before the context is freed, since it is handed the same lib.
    secKitRandRelease(lib);
    OSSL_LIB_CTX_free(secKitLibOf(lib));
}

// Returns 0 on success and -1 on failure. Null data is accepted only with len 0, which reseeds
// with no additional input.
int secKit_libMixRandom(SecKitLib* lib, const void* data, size_t len) {
    if (!data && len > 0)
        return -1;
    // A get0 call: the generator belongs to the library context and must not be freed here.
    EVP_RAND_CTX* primary = RAND_get0_primary(secKitLibOf(lib));
    if (!primary)
        return -1;
    // A reseed without fresh entropy from us: the generator pulls its own and
    // takes our bytes as additional input.
    return EVP_RAND_reseed(primary, 0, nullptr, 0, static_cast<const unsigned char*>(data), len)
               == 1 ? 0 : -1;
}

// The caller owns the returned reference and gives it back with secKit_certFree. The length is
// capped at LONG_MAX because d2i_X509 takes a long, and a larger size_t would turn negative in the
// cast.
SecKitCert* secKit_certFromDer(SecKitLib* lib, const unsigned char* der, size_t len) {
    if (!der || len == 0 || len > static_cast<size_t>(LONG_MAX))
        return nullptr;
    // Creating the object first ties it to lib; d2i_X509 then fills this object instead of
    // allocating one in the default context.
    X509* x = X509_new_ex(secKitLibOf(lib), nullptr);
    if (!x)
        return nullptr;
    // d2i_X509 advances the pointer it is given, so it works on a copy.
    const unsigned char* p = der;
    if (!d2i_X509(&x, &p, static_cast<long>(len))) {
        X509_free(x);  // null: a failed decode frees the object and clears x
        return nullptr;
    }
    return secKitCertOf(x);
}

// Returns the same pointer with one more reference, not a copy. Null comes back as null, so a null
// result for a non-null cert means the count could not be raised.
SecKitCert* secKit_certRef(SecKitCert* cert) {
    if (cert && X509_up_ref(secKitX509Of(cert)) != 1)
        return nullptr;
    return cert;
}

void secKit_certFree(SecKitCert* cert) { X509_free(secKitX509Of(cert)); }

// Hashes the certificate's whole DER encoding. out carries no size, so the caller must provide
// room for the chosen digest: 16 bytes for MD5, 20 for SHA-1, 32 for SHA-256. Other alg values
// leave md null and return 1.
int secKit_certDigest(const SecKitCert* cert, SecKitDigest alg, unsigned char* out,
                      unsigned* outLen) {
    const EVP_MD* md = alg == SEC_KIT_MD5    ? EVP_md5()
                       : alg == SEC_KIT_SHA1 ? EVP_sha1()
                       : alg == SEC_KIT_SHA256 ? EVP_sha256()
                                               : nullptr;
    if (!cert || !md || !out || !outLen)
        return 1;
    return X509_digest(secKitX509Of(cert), md, out, outLen) == 1 ? 0 : 1;
}

// The bytes are borrowed from the certificate and last only as long as it does. They are the
// big-endian magnitude without DER's sign padding: an INTEGER with content 00 80 yields the single
// byte 80.
int secKit_certSerial(const SecKitCert* cert, const unsigned char** bytes, size_t* len) {
    if (!cert || !bytes || !len)
        return 1;
    const ASN1_INTEGER* serial = X509_get0_serialNumber(secKitX509Of(cert));
    if (!serial)
        return 1;
    *bytes = ASN1_STRING_get0_data(serial);
    *len = static_cast<size_t>(ASN1_STRING_length(serial));
    return 0;
}

// Works like snprintf: the result is the full length of the name, so a value of size or more means
// the text was cut. A 40-character name with size 16 stores 15 characters plus the terminator and
// returns 40.
int secKit_certNameLine(const SecKitCert* cert, SecKitName which, char* buf, size_t size) {
    if (!cert || !buf || size == 0)
        return -1;
    buf[0] = '\0';
    const X509* x = secKitX509Of(cert);
    const X509_NAME* name =
        which == SEC_KIT_SUBJECT ? X509_get_subject_name(x)
        : which == SEC_KIT_ISSUER ? X509_get_issuer_name(x)
                                  : nullptr;
    if (!name)
        return -1;
    // With a null buffer OpenSSL allocates the whole line, which is why it must be released with
    // OPENSSL_free.
    char* line = X509_NAME_oneline(name, nullptr, 0);
    if (!line)
        return -1;
    const size_t len = strlen(line);
    const size_t n = len < size - 1 ? len : size - 1;
    memcpy(buf, line, n);
    buf[n] = '\0';
    OPENSSL_free(line);
    return static_cast<int>(len);
}

namespace {

// Through the calendar, not timegm: the target's time_t is 32 bits and ends
// in 2038, and certificates run past it.
int toEpoch(const ASN1_TIME* t, int64_t* out) {
    struct tm tmv {};
    // The null check matters because ASN1_TIME_to_tm reads a null time as the current time, which
    // would pass off a missing date as today.
    if (!t || ASN1_TIME_to_tm(t, &tmv) != 1)
        return 1;
    using namespace std::chrono;
    // tm counts years from 1900 and months from 0, hence the two offsets. Days are counted from
    // 1970-01-01: 2050-01-01 00:00:00 arrives as tm_year 150, tm_mon 0, gives day 29220 and so
    // 2524608000, beyond a signed 32-bit value.
    const sys_days date{year{tmv.tm_year + 1900} / month{static_cast<unsigned>(tmv.tm_mon + 1)} /
                        day{static_cast<unsigned>(tmv.tm_mday)}};
    *out = static_cast<int64_t>(date.time_since_epoch().count()) * 86400 +
           tmv.tm_hour * 3600 + tmv.tm_min * 60 + tmv.tm_sec;
    return 0;
}

}  // namespace

// Use the outputs only when 0 is returned: notBefore is written first and may already be set when
// notAfter fails to convert.
int secKit_certValidity(const SecKitCert* cert, int64_t* notBefore, int64_t* notAfter) {
    if (!cert || !notBefore || !notAfter)
        return 1;
    const X509* x = secKitX509Of(cert);
    if (toEpoch(X509_get0_notBefore(x), notBefore) != 0 ||
        toEpoch(X509_get0_notAfter(x), notAfter) != 0)
        return 1;
    return 0;
}

namespace {

// PKCS#1's RSAPrivateKey opens with two INTEGERs (version, modulus); a PKCS#8
// PrivateKeyInfo, which the kit's decoder would unwrap, has its algorithm's
// SEQUENCE second.
bool looksLikePkcs1(const unsigned char* der, size_t len) {
    // p walks over the headers while der stays put, so p - der is the amount consumed. The caller
    // has already limited len to LONG_MAX, which keeps the cast below in range.
    const unsigned char* p = der;
    long n = 0;
    int tag = 0, cls = 0;
    const long max = static_cast<long>(len);
    // ASN1_get_object flags an error with bit 0x80 in its result and otherwise moves p past the
    // header, leaving the content length in n. The SEQUENCE's content is not skipped, so the loop
    // reads its first two elements.
    if ((ASN1_get_object(&p, &n, &tag, &cls, max) & 0x80) || tag != V_ASN1_SEQUENCE)
        return false;
    for (int i = 0; i < 2; ++i) {
        const long left = max - static_cast<long>(p - der);
        const unsigned char* start = p;
        // left counts from the element's header, so the header's own size is taken off before n is
        // compared. This keeps p within the buffer after the skip. For a version encoded as 02 01
        // 00, the header takes 2 bytes, n is 1, and p moves 3 in total.
        if ((ASN1_get_object(&p, &n, &tag, &cls, left) & 0x80) || tag != V_ASN1_INTEGER ||
            cls != V_ASN1_UNIVERSAL || n > left - static_cast<long>(p - start))
            return false;
        p += n;
    }
    return true;
}

}  // namespace

// Accepts only an unwrapped PKCS#1 private key; the shape is checked before the decoder sees the
// data. The caller releases the result with secKit_pkeyFree.
SecKitPkey* secKit_pkeyFromRsaDer(SecKitLib* lib, const unsigned char* der, size_t len) {
    if (!der || len == 0 || len > static_cast<size_t>(LONG_MAX) || !looksLikePkcs1(der, len)) {
        // A failed header parse leaves entries in OpenSSL's error queue, which later calls could
        // mistake for their own.
        ERR_clear_error();
        return nullptr;
    }
    EVP_PKEY* pkey = nullptr;
    // "type-specific" is PKCS#1's RSAPrivateKey, nothing else.
    OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(
        &pkey, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, secKitLibOf(lib), nullptr);
    if (!dctx)
        return nullptr;
    const unsigned char* p = der;
    size_t left = len;
    const int ok = OSSL_DECODER_from_data(dctx, &p, &left);
    // The decoded key does not depend on the decoder context, so the context can go before the
    // result is examined.
    OSSL_DECODER_CTX_free(dctx);
    if (ok != 1 || !pkey) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return secKitPkeyOf(pkey);
}

SecKitPkey* secKit_pkeyRef(SecKitPkey* key) {
    if (key && EVP_PKEY_up_ref(secKitEvpOf(key)) != 1)
        return nullptr;
    return key;
}

void secKit_pkeyFree(SecKitPkey* key) { EVP_PKEY_free(secKitEvpOf(key)); }

// Compares the certificate's public key with the key given. Returns 1 for a match and 0 otherwise,
// null arguments included.
int secKit_certMatchesKey(const SecKitCert* cert, const SecKitPkey* key) {
    if (!cert || !key)
        return 0;
    const int ok = X509_check_private_key(secKitX509Of(cert), secKitEvpOf(key));
    if (ok != 1)
        ERR_clear_error();  // a mismatch is an answer, not a kit failure
    return ok == 1 ? 1 : 0;
}

namespace {

// A PKCS#1 v1.5 signing context of key for alg's DigestInfo.
EVP_PKEY_CTX* rsaSignCtx(SecKitPkey* key, SecKitDigest alg) {
    const EVP_MD* md = secKitMdOf(alg);
    // Refusing sizes of zero or below here lets secKit_rsaSignDigest cast the size to size_t
    // without a check of its own.
    if (!key || !md || secKit_pkeySize(key) <= 0 || secKit_pkeyIsRsa(key) != 1)
        return nullptr;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, secKitEvpOf(key), nullptr);
    // The sign operation must be initialised before padding and digest can be set on it. With the
    // digest set, EVP_PKEY_sign adds the DigestInfo prefix itself and rejects input of the wrong
    // length.
    if (c && EVP_PKEY_sign_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_CTX_set_signature_md(c, md) == 1)
        return c;
    EVP_PKEY_CTX_free(c);
    return nullptr;
}

}  // namespace

// dgst is an already computed hash, not the message. sig must have room for secKit_pkeySize(key)
// bytes; sigLen is output only and is written only on success.
int secKit_rsaSignDigest(SecKitPkey* key, SecKitDigest alg, const unsigned char* dgst,
                         unsigned dgstLen, unsigned char* sig, size_t* sigLen) {
    if (!dgst || !sig || !sigLen)
        return 1;
    EVP_PKEY_CTX* c = rsaSignCtx(key, alg);
    if (!c)
        return 1;
    size_t len = static_cast<size_t>(secKit_pkeySize(key));
    const int ok = EVP_PKEY_sign(c, sig, &len, dgst, dgstLen);
    EVP_PKEY_CTX_free(c);
    if (ok != 1)
        return 1;
    *sigLen = len;
    return 0;
}

// outLen holds the room in out on entry and the plaintext length on success. A full key size is
// required even though the padding makes the plaintext at least 11 bytes shorter: a 2048-bit key
// needs 256 bytes for at most 245 of data.
int secKit_rsaPrivateDecrypt(SecKitPkey* key, const unsigned char* in, size_t inLen,
                             unsigned char* out, size_t* outLen) {
    if (!key || !in || !out || !outLen || secKit_pkeyIsRsa(key) != 1 ||
        *outLen < static_cast<size_t>(secKit_pkeySize(key)))
        return 1;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, secKitEvpOf(key), nullptr);
    int ok = c && EVP_PKEY_decrypt_init(c) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1;
    if (ok) {
        // A wrong key must fail, not yield random bytes (kits that reject
        // implicitly); older kits lack the switch and always fail.
        if (EVP_PKEY_CTX_ctrl_str(c, "rsa_pkcs1_implicit_rejection", "0") <= 0)
            ERR_clear_error();
        // Decrypting against a local length leaves the caller's outLen untouched on failure.
        size_t len = *outLen;
        ok = EVP_PKEY_decrypt(c, out, &len, in, inLen) == 1;
        if (ok)
            *outLen = len;
    }
    EVP_PKEY_CTX_free(c);
    if (!ok)
        ERR_clear_error();
    return ok ? 0 : 1;
}

// Returns 1 only when the extension is present. The flag is tested first because
// X509_get_key_usage reports all bits set for a certificate without one, while callers here get 0
// in bits.
int secKit_certKeyUsage(const SecKitCert* cert, uint32_t* bits) {
    if (!cert || !bits)
        return 0;
    // OpenSSL parses and caches extensions inside the X509 on first use, so its getters take a
    // non-const pointer.
    X509* x = const_cast<X509*>(secKitX509Of(cert));
    *bits = 0;
    if (!(X509_get_extension_flags(x) & EXFLAG_KUSAGE))
        return 0;
    *bits = X509_get_key_usage(x);
    return 1;
}

// The result says whether the extension is present and isCA what it declares, so 1 with isCA 0 is
// a certificate that has the extension but is not a CA.
int secKit_certBasicConstraints(const SecKitCert* cert, int* isCA) {
    if (!cert || !isCA)
        return 0;
    X509* x = const_cast<X509*>(secKitX509Of(cert));
    const uint32_t flags = X509_get_extension_flags(x);
    *isCA = (flags & EXFLAG_CA) ? 1 : 0;
    return (flags & EXFLAG_BCONS) ? 1 : 0;
}

// The name is borrowed from the certificate and must not be freed or outlive it.
const X509_NAME* secKitNameOf(const SecKitCert* cert, SecKitName which) {
    if (!cert)
        return nullptr;
    const X509* x = secKitX509Of(cert);
    return which == SEC_KIT_SUBJECT ? X509_get_subject_name(x)
           : which == SEC_KIT_ISSUER ? X509_get_issuer_name(x)
                                     : nullptr;
}

// Returns 0 for equal, as strcmp does, and 1 for different or unavailable names. X509_NAME_cmp
// compares canonical forms, so differences in letter case or repeated spaces do not count.
int secKit_certNamesEqual(const SecKitCert* a, SecKitName whichA, const SecKitCert* b,
                          SecKitName whichB) {
    const X509_NAME* na = secKitNameOf(a, whichA);
    const X509_NAME* nb = secKitNameOf(b, whichB);
    if (!na || !nb)
        return 1;
    return X509_NAME_cmp(na, nb) == 0 ? 0 : 1;
}

int secKit_certNamePart(const SecKitCert* cert, SecKitName which, const char* part, char* buf,
                        size_t size) {
    if (buf && size > 0)
        buf[0] = '\0';
    const X509_NAME* name = secKitNameOf(cert, which);
    if (!name || !part || !buf || size == 0)
        return -1;
    const int nid = strcmp(part, "CN") == 0   ? NID_commonName
                    : strcmp(part, "O") == 0  ? NID_organizationName
                    : strcmp(part, "OU") == 0 ? NID_organizationalUnitName
                                              : NID_undef;
    if (nid == NID_undef)
        return -1;
    // Starting from -1 finds the first matching entry; later ones with the same type are ignored.
    const int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0)
        return -1;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    // Converts whatever ASN.1 string type the entry uses into a newly allocated UTF-8 buffer,
    // freed below.
    const int len = ASN1_STRING_to_UTF8(&utf8, value);
    if (len < 0) {
        ERR_clear_error();
        return -1;
    }
    // Lengths are in bytes, not characters. An 11-byte value with size 8 stores 7 bytes and the
    // terminator, and 11 is returned.
    const size_t n = static_cast<size_t>(len) < size - 1 ? static_cast<size_t>(len) : size - 1;
    memcpy(buf, utf8, n);
    buf[n] = '\0';
    OPENSSL_free(utf8);
    return len;
}

int secKit_certSameDer(const SecKitCert* a, const SecKitCert* b) {
    if (!a || !b)
        return 0;
    unsigned char* da = nullptr;
    unsigned char* db = nullptr;
    const int la = i2d_X509(secKitX509Of(a), &da);
    const int lb = i2d_X509(secKitX509Of(b), &db);
    // Encoding failures give a length of zero or less; without la > 0, two failures would match on
    // length and reach memcmp with no data.
    const int same = la > 0 && la == lb && memcmp(da, db, static_cast<size_t>(la)) == 0;
    OPENSSL_free(da);
    OPENSSL_free(db);
    ERR_clear_error();
    return same ? 1 : 0;
}

// The encoded version counts from zero, so a v3 certificate stores 2 and yields 3. Null or an
// unknown version yields 0.
int secKit_certVersion(const SecKitCert* cert) {
    if (!cert)
        return 0;
    const long v = X509_get_version(secKitX509Of(cert));
    return v >= 0 && v <= 2 ? static_cast<int>(v) + 1 : 0;
}

// Splits the signature algorithm into digest and key short names: sha256WithRSAEncryption gives
// SHA256 and rsaEncryption. The strings belong to OpenSSL and are not to be freed.
int secKit_certSigAlgs(const SecKitCert* cert, const char** digest, const char** key) {
    if (!cert || !digest || !key)
        return 1;
    *digest = "";
    *key = "";
    int mdNid = NID_undef, pkNid = NID_undef;
    if (OBJ_find_sigid_algs(X509_get_signature_nid(secKitX509Of(cert)), &mdNid, &pkNid) != 1)
        return 1;
    // Some algorithms, such as Ed25519, have no separate digest; digest then keeps the value set
    // above and the call still succeeds.
    if (mdNid != NID_undef)
        *digest = OBJ_nid2sn(mdNid);
    if (pkNid != NID_undef)
        *key = OBJ_nid2sn(pkNid);
    return 0;
}
