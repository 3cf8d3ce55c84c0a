// SCEP messages of the kit adapter: the PKCSReq (a signed envelope of the
// request) and the CertRep (its signature, attributes and the certificates in
// its envelope).
#include <climits>
#include <cstring>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "sec_kit.h"
#include "sec_kit_priv.h"

namespace {

// Builds a signed SCEP request and reads a signed reply with OpenSSL's CMS calls. On the way out
// the request is encrypted to the recipient, the DER of that envelope becomes the signed content,
// and attributes named by these identifiers are added before the signature is made. On the way in
// the signature is checked first, then the attributes are read, and the envelope is opened only
// for a status of 0. After their argument checks both functions leave through one cleanup label,
// which is why their pointers start out null or freshly allocated.
const char* const kOidMessageType = "2.16.840.1.113733.1.9.2";
const char* const kOidPkiStatus = "2.16.840.1.113733.1.9.3";
const char* const kOidFailInfo = "2.16.840.1.113733.1.9.4";
const char* const kOidSenderNonce = "2.16.840.1.113733.1.9.5";
const char* const kOidRecipientNonce = "2.16.840.1.113733.1.9.6";
const char* const kOidTransId = "2.16.840.1.113733.1.9.7";

int takeBio(BIO* b, unsigned char** der, size_t* len) {
    // The bytes belong to the BIO and go when it is freed, so they are copied into a buffer from
    // secKit_malloc. An empty BIO is a failure and leaves both outputs alone.
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    if (n <= 0)
        return -1;
    *der = static_cast<unsigned char*>(secKit_malloc(static_cast<size_t>(n)));
    if (!*der)
        return -1;
    memcpy(*der, data, static_cast<size_t>(n));
    *len = static_cast<size_t>(n);
    return 0;
}

bool addAttr(CMS_SignerInfo* si, const char* oid, int type, const void* data, int len) {
    // The 1 accepts dotted numbers only, not names. The add1 call keeps its own copy of the
    // object, so ours is freed either way.
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    const bool ok = obj && CMS_signed_add1_attr_by_OBJ(si, obj, type, data, len) == 1;
    ASN1_OBJECT_free(obj);
    return ok;
}

// The first value of a signed attribute, or null.
const ASN1_TYPE* attrValue(const CMS_SignerInfo* si, const char* oid) {
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    if (!obj)
        return nullptr;
    const int at = CMS_signed_get_attr_by_OBJ(si, obj, -1);
    ASN1_OBJECT_free(obj);
    if (at < 0)
        return nullptr;
    X509_ATTRIBUTE* a = CMS_signed_get_attr(si, at);
    // An attribute with no value or with several counts as absent. The result points into si and
    // lives no longer than the message.
    return a && X509_ATTRIBUTE_count(a) == 1 ? X509_ATTRIBUTE_get0_type(a, 0) : nullptr;
}

// A PrintableString value as text (at most size - 1 bytes): true when present.
bool attrText(const CMS_SignerInfo* si, const char* oid, char* out, size_t size) {
    const ASN1_TYPE* t = attrValue(si, oid);
    if (!t || t->type != V_ASN1_PRINTABLESTRING || !t->value.printablestring)
        return false;
    const ASN1_STRING* s = t->value.printablestring;
    const size_t n = static_cast<size_t>(ASN1_STRING_length(s));
    // Longer text is refused, not cut. The terminator needs a byte too, so a size of 8 admits at
    // most 7 characters.
    if (n >= size)
        return false;
    memcpy(out, ASN1_STRING_get0_data(s), n);
    out[n] = '\0';
    return true;
}

bool attrNonce(const CMS_SignerInfo* si, const char* oid, unsigned char out[kSecKitScepNonceLen]) {
    const ASN1_TYPE* t = attrValue(si, oid);
    if (!t || t->type != V_ASN1_OCTET_STRING ||
        ASN1_STRING_length(t->value.octet_string) != static_cast<int>(kSecKitScepNonceLen))
        return false;
    memcpy(out, ASN1_STRING_get0_data(t->value.octet_string), kSecKitScepNonceLen);
    return true;
}

// A small number in a PrintableString ("0".."99999"), or -1.
int attrNumber(const CMS_SignerInfo* si, const char* oid) {
    char text[8];
    // Empty text must fail here, since the loop would turn it into 0, the status that opens the
    // envelope.
    if (!attrText(si, oid, text, sizeof text) || !text[0])
        return -1;
    int v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        // For "19" v becomes 1, then 1 * 10 + 9 = 19. The buffer holds at most seven digits, so v
        // stays at or below 9999999 and cannot overflow an int.
        v = v * 10 + (*p - '0');
    }
    return v;
}

}  // namespace

int secKit_scepPkcsReq(SecKitLib* lib, const unsigned char* csrDer, size_t csrLen,
                       const SecKitCert* recipient, const SecKitCert* signer, SecKitPkey* key,
                       SecKitDigest alg, const char* transId,
                       const unsigned char nonce[kSecKitScepNonceLen], unsigned char** der,
                       size_t* len) {
    const EVP_MD* md = secKitMdOf(alg);
    if (!csrDer || csrLen == 0 || csrLen > INT_MAX || !recipient || !signer || !key || !md ||
        !transId || !nonce || !der || !len)
        return -1;
    *der = nullptr;
    *len = 0;
    OSSL_LIB_CTX* ctx = secKitLibOf(lib);
    int rc = -1;
    // The stack only borrows the certificate, which is why the cleanup frees the stack and not its
    // elements.
    STACK_OF(X509)* to = sk_X509_new_null();
    BIO* in = BIO_new_mem_buf(csrDer, static_cast<int>(csrLen));
    BIO* env = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    CMS_ContentInfo* enveloped = nullptr;
    CMS_ContentInfo* signedData = nullptr;
    CMS_SignerInfo* si = nullptr;
    BIO* envIn = nullptr;
    if (!to || !in || !env || !out ||
        !sk_X509_push(to, const_cast<X509*>(secKitX509Of(recipient))))
        goto done;
    // Both the Microsoft-style CAs and scepserver open 3DES.
    enveloped = CMS_encrypt_ex(to, in, EVP_des_ede3_cbc(), CMS_BINARY, ctx, nullptr);
    if (!enveloped || i2d_CMS_bio(env, enveloped) != 1)
        goto done;
    // CMS_PARTIAL leaves the structure open: the signer and its attributes have to be in place
    // before CMS_final computes the signature over them.
    signedData = CMS_sign_ex(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_BINARY, ctx,
                             nullptr);
    if (!signedData)
        goto done;
    si = CMS_add1_signer(signedData, const_cast<X509*>(secKitX509Of(signer)), secKitEvpOf(key), md,
                         CMS_PARTIAL | CMS_BINARY | CMS_NOSMIMECAP);
    if (!si || !addAttr(si, kOidMessageType, V_ASN1_PRINTABLESTRING, "19", 2) ||
        !addAttr(si, kOidTransId, V_ASN1_PRINTABLESTRING, transId, static_cast<int>(strlen(transId))) ||
        !addAttr(si, kOidSenderNonce, V_ASN1_OCTET_STRING, nonce, kSecKitScepNonceLen))
        goto done;
    {
        char* envData = nullptr;
        const long envLen = BIO_get_mem_data(env, &envData);
        // envIn reads straight from env's memory without a copy, so env must stay alive and
        // unwritten until CMS_final has read the content.
        envIn = BIO_new_mem_buf(envData, static_cast<int>(envLen));
    }
    if (!envIn || CMS_final(signedData, envIn, nullptr, CMS_BINARY) != 1 ||
        i2d_CMS_bio(out, signedData) != 1)
        goto done;
    rc = takeBio(out, der, len);
done:
    CMS_ContentInfo_free(enveloped);
    CMS_ContentInfo_free(signedData);
    BIO_free(in);
    BIO_free(env);
    BIO_free(envIn);
    BIO_free(out);
    sk_X509_free(to);
    ERR_clear_error();
    return rc;
}

int secKit_scepCertRep(SecKitLib* lib, const unsigned char* der, size_t len,
                       const SecKitCert* trusted, const SecKitCert* ours, SecKitPkey* key,
                       SecKitScepRep* rep, SecKitCert** certs, int max) {
    if (!der || len == 0 || len > INT_MAX || !trusted || !rep || (max > 0 && !certs))
        return kSecKitScepMalformed;
    memset(rep, 0, sizeof *rep);
    // -1 marks a status or failure code that was absent or not a number, since 0 is a real status.
    rep->pkiStatus = -1;
    rep->failInfo = -1;
    OSSL_LIB_CTX* ctx = secKitLibOf(lib);
    int rc = kSecKitScepMalformed;
    const unsigned char* p = der;
    // Allocated up front so that the decoder fills an object already tied to this library context.
    CMS_ContentInfo* cms = CMS_ContentInfo_new_ex(ctx, nullptr);
    STACK_OF(X509)* signers = sk_X509_new_null();
    BIO* content = BIO_new(BIO_s_mem());
    BIO* empty = nullptr;
    CMS_ContentInfo* env = nullptr;
    BIO* plain = BIO_new(BIO_s_mem());
    STACK_OF(CMS_SignerInfo)* sis = nullptr;
    CMS_SignerInfo* si = nullptr;
    ASN1_OCTET_STRING** econtent = nullptr;
    if (!cms || !signers || !content || !plain)
        goto done;
    // Bytes left behind the message make it malformed, as does a CMS type other than signed data.
    if (!d2i_CMS_ContentInfo(&cms, &p, static_cast<long>(len)) || p != der + len ||
        OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed)
        goto done;
    sis = CMS_get0_SignerInfos(cms);
    // With exactly one signer, the attributes read below belong to the signer whose signature
    // CMS_verify checked.
    if (!sis || sk_CMS_SignerInfo_num(sis) != 1)
        goto done;
    si = sk_CMS_SignerInfo_value(sis, 0);
    // Only the trusted certificate may have signed it.
    rc = kSecKitScepBadSigner;
    if (CMS_SignerInfo_cert_cmp(si, const_cast<X509*>(secKitX509Of(trusted))) != 0 ||
        !sk_X509_push(signers, const_cast<X509*>(secKitX509Of(trusted))))
        goto done;
    econtent = CMS_get0_content(cms);
    if (!econtent || !*econtent)
        empty = BIO_new_mem_buf("", 0);  // pending and failure answers carry no content
    // CMS_NOINTERN ignores certificates sent in the message, so the signer can match only the
    // trusted one in signers. CMS_NO_SIGNER_CERT_VERIFY skips the chain check of that certificate.
    if (CMS_verify(cms, signers, nullptr, empty, content,
                   CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1)
        goto done;
    rc = kSecKitScepMalformed;
    if (!attrText(si, kOidMessageType, rep->messageType, sizeof rep->messageType))
        goto done;
    // Only the message type is required. The other attributes may be missing, which shows as an
    // empty text, a false flag or -1.
    attrText(si, kOidTransId, rep->transactionId, sizeof rep->transactionId);
    rep->hasSenderNonce = attrNonce(si, kOidSenderNonce, rep->senderNonce);
    rep->hasRecipientNonce = attrNonce(si, kOidRecipientNonce, rep->recipientNonce);
    rep->pkiStatus = attrNumber(si, kOidPkiStatus);
    rep->failInfo = attrNumber(si, kOidFailInfo);
    rc = 0;
    // Another status, or a caller that wants no certificates, ends here as a success with
    // certCount still 0.
    if (rep->pkiStatus != 0 || max <= 0)
        goto done;
    {
        // The certificates: a degenerate SignedData inside an envelope to our key.
        rc = kSecKitScepEnvelope;
        char* data = nullptr;
        const long n = BIO_get_mem_data(content, &data);
        const unsigned char* q = reinterpret_cast<const unsigned char*>(data);
        env = n > 0 ? CMS_ContentInfo_new_ex(ctx, nullptr) : nullptr;
        // d2i moves q to the end of what it read, so q short of data + n means trailing bytes,
        // which are refused as in the outer message.
        if (!env || !d2i_CMS_ContentInfo(&env, &q, n) ||
            q != reinterpret_cast<const unsigned char*>(data) + n ||
            CMS_decrypt(env, secKitEvpOf(key), ours ? const_cast<X509*>(secKitX509Of(ours)) : nullptr,
                        nullptr, plain, CMS_BINARY) != 1)
            goto done;
        char* certData = nullptr;
        const long cn = BIO_get_mem_data(plain, &certData);
        const int count = cn > 0 ? secKit_pkcs7Certs(lib, reinterpret_cast<unsigned char*>(certData),
                                                     static_cast<size_t>(cn), certs, max)
                                 : -1;
        if (count < 0)
            goto done;
        rep->certCount = count;
        rc = 0;
    }
done:
    CMS_ContentInfo_free(cms);
    CMS_ContentInfo_free(env);
    sk_X509_free(signers);
    BIO_free(content);
    BIO_free(empty);
    BIO_free(plain);
    ERR_clear_error();
    return rc;
}
