// Key pairs, key codecs, PKCS#10 requests and PKCS#12 files of the kit adapter.
#include <cctype>
#include <climits>
#include <cstring>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "sec_kit.h"
#include "sec_kit_priv.h"

// A certificate request being built: secKit_csrNew makes it, the name, key and challenge calls
// fill it, a sign call closes it and secKit_csrToDer encodes it. The signature covers the filled
// fields, so they must be set before signing. req is owned; lib is borrowed, kept for
// secKit_csrSelfSigned, and must outlive the request.
struct SecKitCsr {
    X509_REQ* req;
    OSSL_LIB_CTX* lib;
};

namespace {

// Hands an encoder's result to the caller as a secKit_malloc block and consumes kitBuf whether or
// not that allocation works. The encoder's copy is wiped because it may hold a private key. der
// and len are written only on success, so callers blank them first.
int takeDer(unsigned char* kitBuf, int n, unsigned char** der, size_t* len) {
    if (n <= 0 || !kitBuf)
        return -1;
    unsigned char* out = static_cast<unsigned char*>(secKit_malloc(static_cast<size_t>(n)));
    if (!out) {
        OPENSSL_clear_free(kitBuf, static_cast<size_t>(n));
        return -1;
    }
    memcpy(out, kitBuf, static_cast<size_t>(n));
    OPENSSL_clear_free(kitBuf, static_cast<size_t>(n));
    *der = out;
    *len = static_cast<size_t>(n);
    return 0;
}

}  // namespace

EVP_PKEY* secKitDecodeKey(SecKitLib* lib, const unsigned char* der, size_t len,
                          const char* structure, int selection) {
    if (!der || len == 0 || len > static_cast<size_t>(LONG_MAX))
        return nullptr;
    EVP_PKEY* pkey = nullptr;
    OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, "RSA",
                                                           selection, secKitLibOf(lib), nullptr);
    if (!dctx)
        return nullptr;
    const unsigned char* p = der;
    size_t left = len;
    const int ok = OSSL_DECODER_from_data(dctx, &p, &left);
    OSSL_DECODER_CTX_free(dctx);
    // Bytes after the key make the input invalid: a 294-byte key in a 300-byte buffer leaves left
    // at 6 and is refused. A key that was decoded before such a refusal is freed here.
    if (ok != 1 || !pkey || left != 0) {
        EVP_PKEY_free(pkey);
        ERR_clear_error();
        return nullptr;
    }
    return pkey;
}

SecKitPkey* secKit_rsaGenerate(SecKitLib* lib, int bits) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(secKitLibOf(lib), "RSA", nullptr);
    if (!ctx)
        return nullptr;
    EVP_PKEY* pkey = nullptr;
    BIGNUM* e = BN_new();
    // The chain stops at the first failing step, leaving pkey null for the shared cleanup. The
    // public exponent is 65537, and set1 copies it, so e is freed below on success as well.
    const bool ok = e && BN_set_word(e, RSA_F4) == 1 && EVP_PKEY_keygen_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
                    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 &&
                    EVP_PKEY_generate(ctx, &pkey) == 1;
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return secKitPkeyOf(pkey);
}

int secKit_pkeyToDer(const SecKitPkey* key, SecKitKeyForm form, unsigned char** der,
                     size_t* len) {
    if (!key || !der || !len)
        return -1;
    *der = nullptr;
    *len = 0;
    EVP_PKEY* k = const_cast<EVP_PKEY*>(secKitEvpOf(key));
    unsigned char* buf = nullptr;
    int n = -1;
    if (form == SEC_KIT_SPKI) {
        n = i2d_PUBKEY(k, &buf);
    } else if (form == SEC_KIT_PKCS8) {
        // PKCS#8 holds the private key unencrypted, while the SPKI branch above encodes the public
        // half alone. The intermediate p8 carries the private key too and is released as soon as
        // it is encoded.
        PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
        if (!p8)
            return -1;
        n = i2d_PKCS8_PRIV_KEY_INFO(p8, &buf);
        PKCS8_PRIV_KEY_INFO_free(p8);
    } else {
        return -1;
    }
    return takeDer(buf, n, der, len);
}

int secKit_certToDer(const SecKitCert* cert, unsigned char** der, size_t* len) {
    if (!cert || !der || !len)
        return -1;
    *der = nullptr;
    *len = 0;
    unsigned char* buf = nullptr;
    // The encoder sets buf, and C++ leaves the order of argument evaluation open: called inside
    // takeDer's argument list, it could run after buf had been read as null.
    const int n = i2d_X509(const_cast<X509*>(secKitX509Of(cert)), &buf);  // before takeDer reads buf
    return takeDer(buf, n, der, len);
}

// The keypair selection asks for the private key, where the SPKI variant below asks for the public
// part alone. A failed decode passes through the cast as null.
SecKitPkey* secKit_pkeyFromPkcs8Der(SecKitLib* lib, const unsigned char* der, size_t len) {
    return secKitPkeyOf(secKitDecodeKey(lib, der, len, "PrivateKeyInfo", EVP_PKEY_KEYPAIR));
}

SecKitPkey* secKit_pkeyFromSpkiDer(SecKitLib* lib, const unsigned char* der, size_t len) {
    return secKitPkeyOf(
        secKitDecodeKey(lib, der, len, "SubjectPublicKeyInfo", EVP_PKEY_PUBLIC_KEY));
}

// Wipes and frees each buffer by its recorded length, so len must still be the allocated size.
// Entries are reset to null and 0, which makes a second call harmless.
void secKit_bytesClear(SecKitBytes* parts, int count) {
    for (int i = 0; parts && i < count; ++i) {
        if (parts[i].data)
            secKit_clearFree(parts[i].data, parts[i].len);
        parts[i].data = nullptr;
        parts[i].len = 0;
    }
}

// Gives the eight RSA numbers as big-endian bytes in the order n, e, d, p, q, dP, dQ, qInv. It is
// all or nothing: a public key alone has no d, so the call fails and the parts already copied are
// wiped. On success the caller releases them with secKit_bytesClear.
int secKit_rsaComponents(const SecKitPkey* key, SecKitBytes parts[kSecKitRsaParts]) {
    if (!key || !parts)
        return -1;
    static const char* const names[kSecKitRsaParts] = {
        OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
        OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    // Every entry is blanked before the first can fail, because the cleanup walks all of them and
    // would otherwise free stray pointers.
    for (int i = 0; i < kSecKitRsaParts; ++i)
        parts[i] = SecKitBytes{nullptr, 0};
    for (int i = 0; i < kSecKitRsaParts; ++i) {
        BIGNUM* bn = nullptr;
        if (EVP_PKEY_get_bn_param(secKitEvpOf(key), names[i], &bn) != 1 || !bn) {
            ERR_clear_error();
            secKit_bytesClear(parts, kSecKitRsaParts);
            return -1;
        }
        const int n = BN_num_bytes(bn);
        // Zero has no significant bytes, so it is given one byte, 0x00, set below. The exponent
        // 65537 takes three: 01 00 01.
        parts[i].len = n > 0 ? static_cast<size_t>(n) : 1;
        parts[i].data = static_cast<unsigned char*>(secKit_malloc(parts[i].len));
        if (!parts[i].data) {
            BN_clear_free(bn);
            secKit_bytesClear(parts, kSecKitRsaParts);
            return -1;
        }
        parts[i].data[0] = 0;
        if (n > 0)
            BN_bn2bin(bn, parts[i].data);
        BN_clear_free(bn);
    }
    return 0;
}

// Writes the name as "c=US, cn=phone" and, like snprintf, returns the full length even when the
// text was cut. With size 5, "cn=phone" leaves "cn=p" in buf and returns 8, so a result of size or
// more means truncation.
int secKit_certNameText(const SecKitCert* cert, SecKitName which, char* buf, size_t size) {
    if (!cert || !buf || size == 0)
        return -1;
    buf[0] = '\0';
    const X509_NAME* name = secKitNameOf(cert, which);
    if (!name)
        return -1;
    size_t total = 0;
    auto put = [&](const char* s, size_t n) {
        // total advances for characters that no longer fit too; that gives the full length, while
        // the test keeps the last byte of buf free for the terminator.
        for (size_t i = 0; i < n; ++i, ++total)
            if (total + 1 < size)
                buf[total] = s[i];
    };
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
        char label[80];
        const int nid = OBJ_obj2nid(obj);
        const char* sn = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
        // Attributes without a known short name are labelled with their dotted object identifier,
        // or "?" if even that fails. Known names are lowered below, so CN shows as cn.
        if (sn)
            snprintf(label, sizeof label, "%s", sn);
        else if (OBJ_obj2txt(label, sizeof label, obj, 1) <= 0)
            snprintf(label, sizeof label, "?");
        for (char* c = label; *c; ++c)
            *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
        if (i > 0)
            put(", ", 2);
        put(label, strlen(label));
        put("=", 1);
        unsigned char* utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
        if (n < 0) {
            ERR_clear_error();
            put("?", 1);
            continue;
        }
        for (int j = 0; j < n; ++j) {
            const unsigned char c = utf8[j];
            // Control characters become '?', so a value can neither end the text early with a zero
            // byte nor break a line. Bytes from 0x80 up pass unchanged as parts of UTF-8
            // characters.
            const char shown = c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
            put(&shown, 1);
        }
        OPENSSL_free(utf8);
    }
    buf[total < size ? total : size - 1] = '\0';
    return total > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(total);
}

SecKitCsr* secKit_csrNew(SecKitLib* lib) {
    X509_REQ* req = X509_REQ_new_ex(secKitLibOf(lib), nullptr);
    if (!req)
        return nullptr;
    SecKitCsr* csr = static_cast<SecKitCsr*>(OPENSSL_zalloc(sizeof(SecKitCsr)));
    // Either allocation may have failed here; both free calls accept null, so one exit serves
    // every case.
    if (!csr || X509_REQ_set_version(req, X509_REQ_VERSION_1) != 1) {
        X509_REQ_free(req);
        OPENSSL_free(csr);
        return nullptr;
    }
    csr->req = req;
    csr->lib = secKitLibOf(lib);
    return csr;
}

void secKit_csrFree(SecKitCsr* csr) {
    if (!csr)
        return;
    X509_REQ_free(csr->req);
    OPENSSL_free(csr);
}

// Returns 1 when the value itself is refused, as too long or holding a character outside the
// string type, and -1 for bad arguments or an internal failure. For example, '@' is refused as
// PrintableString but accepted as IA5String. maxLen counts bytes.
int secKit_csrAddName(SecKitCsr* csr, const char* oid, SecKitStrTag tag, const char* value,
                      size_t maxLen) {
    if (!csr || !oid || !value)
        return -1;
    const unsigned long mask = tag == SEC_KIT_PRINTABLE ? B_ASN1_PRINTABLESTRING
                               : tag == SEC_KIT_IA5     ? B_ASN1_IA5STRING
                                                        : 0;
    if (!mask)
        return -1;
    const size_t len = strlen(value);
    if (len > maxLen || len > static_cast<size_t>(INT_MAX))
        return 1;
    // The kit takes the value only in the one string type asked for: a
    // character outside it is refused, not re-typed.
    ASN1_STRING* str = nullptr;
    if (ASN1_mbstring_ncopy(&str, reinterpret_cast<const unsigned char*>(value),
                            static_cast<int>(len), MBSTRING_ASC, mask, 0, 0) < 0) {
        ERR_clear_error();
        return 1;
    }
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    X509_NAME_ENTRY* entry =
        obj ? X509_NAME_ENTRY_create_by_OBJ(nullptr, obj, str->type, str->data, str->length)
            : nullptr;
    ASN1_OBJECT_free(obj);
    ASN1_STRING_free(str);
    X509_NAME* subject = X509_REQ_get_subject_name(csr->req);
    // Position -1 with set 0 appends the entry as a new name component, so the order of calls is
    // the order in the subject. The name takes a copy, and entry is freed either way.
    const int ok = entry && X509_NAME_add_entry(subject, entry, -1, 0) == 1;
    X509_NAME_ENTRY_free(entry);
    return ok ? 0 : -1;
}

int secKit_csrSetKey(SecKitCsr* csr, const SecKitPkey* key, const unsigned char* extDer,
                     size_t extLen) {
    if (!csr || !key)
        return -1;
    if (X509_REQ_set_pubkey(csr->req, const_cast<EVP_PKEY*>(secKitEvpOf(key))) != 1)
        return -1;
    // Extensions are optional: a null extDer leaves a request with the key alone.
    if (!extDer)
        return 0;
    if (extLen == 0 || extLen > static_cast<size_t>(LONG_MAX))
        return 1;
    const unsigned char* p = extDer;
    STACK_OF(X509_EXTENSION)* exts = d2i_X509_EXTENSIONS(nullptr, &p, static_cast<long>(extLen));
    // The extension list must fill extLen exactly. Malformed or trailing bytes give 1, the
    // caller's data being at fault, while a failure inside the kit gives -1.
    if (!exts || p != extDer + extLen) {
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
        ERR_clear_error();
        return 1;
    }
    const int ok = X509_REQ_add_extensions(csr->req, exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    return ok == 1 ? 0 : -1;
}

// Signs with SHA-1; secKit_csrSignWith lets the caller choose the digest. A failure returns the
// kit's error packed as library and reason, or -1 when the queue names none.
int secKit_csrSign(SecKitCsr* csr, SecKitPkey* key) {
    if (!csr || !key)
        return -1;
    if (X509_REQ_sign(csr->req, secKitEvpOf(key), EVP_sha1()) > 0)
        return 0;
    // Read before the clear, which would erase it. Library 4 with reason 0x78 packs to 0x04000078.
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    const int packed = static_cast<int>((ERR_GET_LIB(e) << 24) | (ERR_GET_REASON(e) & 0xFFF));
    return packed ? packed : -1;
}

int secKit_csrToDer(const SecKitCsr* csr, unsigned char** der, size_t* len) {
    if (!csr || !der || !len)
        return -1;
    *der = nullptr;
    *len = 0;
    unsigned char* buf = nullptr;
    const int n = i2d_X509_REQ(csr->req, &buf);  // before takeDer reads buf
    return takeDer(buf, n, der, len);
}

int secKit_csrSubjectToDer(const SecKitCsr* csr, unsigned char** der, size_t* len) {
    if (!csr || !der || !len)
        return -1;
    *der = nullptr;
    *len = 0;
    unsigned char* buf = nullptr;
    // The subject pointer belongs to the request and is not freed here. The bytes have the form
    // that secKit_csrSetSubjectDer takes.
    const int n = i2d_X509_NAME(X509_REQ_get_subject_name(csr->req), &buf);  // before takeDer reads buf
    return takeDer(buf, n, der, len);
}

int secKit_pkcs12Export(SecKitLib* lib, const char* pass, const SecKitCert* cert,
                        const SecKitPkey* key, const SecKitCert* const* extra, int extraCount,
                        unsigned char** der, size_t* len) {
    if (!pass || !cert || !key || !der || !len || extraCount < 0 || (extraCount && !extra))
        return -1;
    *der = nullptr;
    *len = 0;
    // The stack only borrows the extra certificates: no reference is taken when they are pushed,
    // so it is released with sk_X509_free, which leaves its elements alone.
    STACK_OF(X509)* cas = sk_X509_new_null();
    if (!cas)
        return -1;
    for (int i = 0; i < extraCount; ++i)
        if (!extra[i] || !sk_X509_push(cas, const_cast<X509*>(secKitX509Of(extra[i])))) {
            sk_X509_free(cas);
            return -1;
        }
    // nid 0 and iteration 0: the kit's defaults (AES-256-CBC with PBKDF2, a
    // SHA-256 MAC, 2048 rounds).
    PKCS12* p12 = PKCS12_create_ex(pass, nullptr, const_cast<EVP_PKEY*>(secKitEvpOf(key)),
                                   const_cast<X509*>(secKitX509Of(cert)), cas, 0, 0, 0, 0, 0,
                                   secKitLibOf(lib), nullptr);
    sk_X509_free(cas);  // the certificates stay the caller's
    if (!p12) {
        ERR_clear_error();
        return -1;
    }
    unsigned char* buf = nullptr;
    const int n = i2d_PKCS12(p12, &buf);
    PKCS12_free(p12);
    return takeDer(buf, n, der, len);
}

// Copies out the certificates carried in a signed PKCS#7 message, in the message's order, and
// returns their number, which may be 0. The message's signature is not checked here. Each entry in
// out is a reference the caller must release.
int secKit_pkcs7Certs(SecKitLib* lib, const unsigned char* der, size_t len, SecKitCert** out,
                      int max) {
    if (!der || len == 0 || len > static_cast<size_t>(LONG_MAX) || !out || max < 0)
        return -1;
    PKCS7* p7 = PKCS7_new_ex(secKitLibOf(lib), nullptr);
    const unsigned char* p = der;
    if (!p7 || !d2i_PKCS7(&p7, &p, static_cast<long>(len)) || p != der + len ||
        !PKCS7_type_is_signed(p7) || !p7->d.sign) {
        PKCS7_free(p7);
        ERR_clear_error();
        return -1;
    }
    STACK_OF(X509)* certs = p7->d.sign->cert;
    const int n = certs ? sk_X509_num(certs) : 0;
    // Checked before anything is written: 4 certificates with max 3 give -1 and leave out
    // untouched, not a partial list.
    if (n > max) {
        PKCS7_free(p7);
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        X509* x = sk_X509_value(certs, i);
        // The certificates belong to p7, which is freed below; the added reference keeps them
        // alive for the caller.
        X509_up_ref(x);
        out[i] = secKitCertOf(x);
    }
    PKCS7_free(p7);
    return n;
}

// Replaces the whole subject, including entries added by secKit_csrAddName. The DER must be
// exactly one name with nothing after it. The request keeps its own copy, so name is freed on both
// paths.
int secKit_csrSetSubjectDer(SecKitCsr* csr, const unsigned char* der, size_t len) {
    if (!csr || !der || len == 0 || len > static_cast<size_t>(LONG_MAX))
        return 1;
    const unsigned char* p = der;
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(len));
    const bool ok = name && p == der + len && X509_REQ_set_subject_name(csr->req, name) == 1;
    X509_NAME_free(name);
    ERR_clear_error();
    return ok ? 0 : 1;
}

// Adds the password as a PKCS#9 challengePassword attribute. Attributes are part of the signed
// data, so this comes before the sign call.
int secKit_csrAddChallenge(SecKitCsr* csr, const char* password) {
    if (!csr || !password)
        return -1;
    const int n = static_cast<int>(strlen(password));
    if (X509_REQ_add1_attr_by_NID(csr->req, NID_pkcs9_challengePassword, MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(password), n) != 1) {
        ERR_clear_error();
        return -1;
    }
    return 0;
}

int secKit_csrSignWith(SecKitCsr* csr, SecKitPkey* key, SecKitDigest alg) {
    const EVP_MD* md = secKitMdOf(alg);
    if (!csr || !key || !md)
        return -1;
    if (X509_REQ_sign(csr->req, secKitEvpOf(key), md) > 0)
        return 0;
    ERR_clear_error();
    return -1;
}

// Builds a version 3 certificate (encoded as 2) whose issuer is its own subject. Only the subject
// comes from the request; the public key is taken from key, and requested extensions are not
// carried over. Validity starts an hour before now, so a clock slightly behind still accepts it,
// and ends days after now: 1 day gives a span of 25 hours. Signing comes last because it covers
// the other fields.
SecKitCert* secKit_csrSelfSigned(const SecKitCsr* csr, SecKitPkey* key, SecKitDigest alg,
                                 int days) {
    const EVP_MD* md = secKitMdOf(alg);
    if (!csr || !key || !md || days <= 0)
        return nullptr;
    X509* x = X509_new_ex(csr->lib, nullptr);
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    const X509_NAME* subject = X509_REQ_get_subject_name(csr->req);
    // Serial 0: one content byte 0x00.
    bool ok = x && serial && ASN1_INTEGER_set(serial, 0) == 1 && X509_set_version(x, 2) == 1 &&
              X509_set_serialNumber(x, serial) == 1 && X509_set_subject_name(x, subject) == 1 &&
              X509_set_issuer_name(x, subject) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(x), -3600) &&
              X509_time_adj_ex(X509_getm_notAfter(x), days, 0, nullptr) &&
              X509_set_pubkey(x, secKitEvpOf(key)) == 1 && X509_sign(x, secKitEvpOf(key), md) > 0;
    // The certificate holds its own copy of the serial, so this one is freed on success and
    // failure alike.
    ASN1_INTEGER_free(serial);
    if (!ok) {
        X509_free(x);
        ERR_clear_error();
        return nullptr;
    }
    return secKitCertOf(x);
}
