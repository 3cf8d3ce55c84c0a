// The installation's verification: CA files and the handset certificate
// under the CA's root certificate, its name and key, and the private key
// proven by an encryption and a signature.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "certs_status.h"
#include "gc_common.h"
#include "gc_key.h"
#include "gc_verify.h"
#include "sec_kit.h"

// Decides whether the files of an installation belong together and still work. GC_verifyInstall
// loads the CA certificates, the phone certificate and both keys into one Objects, checks
// signatures against the root's public key along with expiry, then hands the loaded objects to the
// GC_check functions for name, key and RSA trial runs. The first failure ends the run with its
// status. On the way it fills gInfo with fingerprints, serial and validity texts for GC_info's
// readers; this happens before the checks, so the texts alone do not mean that the installation
// passed.
#define GC_SRCFILE "gc_verify.c"

namespace {

GC_installInfo gInfo;  // one thread: the enrolment's

constexpr int kGcNameMax = 63;

// Owns what GC_verifyInstall loads, so its many early returns need no clean-up of their own.
// Pointers not loaded yet stay null and reach the free functions that way. A copy would free
// everything twice.
struct Objects {
    SecKitCert* recipient = nullptr;
    SecKitCert* trusted = nullptr;
    SecKitCert* other = nullptr;
    SecKitCert* phone = nullptr;
    SecKitPkey* pub = nullptr;
    SecKitPkey* pvt = nullptr;
    SecKitPkey* caKey = nullptr;
    ~Objects() {
        for (SecKitCert* c : {recipient, trusted, other, phone}) secKit_certFree(c);
        for (SecKitPkey* k : {pub, pvt, caKey}) secKit_pkeyFree(k);
    }
};

// A certificate past its end of validity.
bool expired(const SecKitCert* c) {
    // A validity that cannot be read counts as expired. Only the end is compared, and a
    // certificate ending in this very second still passes.
    int64_t from = 0, to = 0;
    return secKit_certValidity(c, &from, &to) != 0 || to < static_cast<int64_t>(time(nullptr));
}

// Returns its argument, so a failing step can log the overall verdict and leave in one statement.
int failed(int st) {
    GC_LOG(GC_EROR, st, "GC_verifyInstall: installation verification FAILED");
    return st;
}

// The text follows the clock, so runs in different seconds try different data: 1000 gives
// 1000_hello_world_500. Even two 19-digit numbers and the 13 characters between them stay within
// the callers' 64 bytes.
void testText(char* buf, size_t size) {
    const long now = static_cast<long>(time(nullptr));
    snprintf(buf, size, "%ld_hello_world_%ld", now, now / 2);
}

}  // namespace

// Hands out the one shared record; a later GC_clearInfo or GC_verifyInstall changes it under the
// holder of the pointer.
GC_installInfo* GC_info() { return &gInfo; }
// memset is fitting only while GC_installInfo stays plain data.
void GC_clearInfo() { memset(&gInfo, 0, sizeof gInfo); }

// Only the Microsoft type uses separate recipient and trusted files. For other types both names
// are the root certificate's, so GC_verifyInstall loads that one file three times and checks it
// against its own key.
const char* GC_recipientCertName(const GC_config* cfg) {
    return cfg->caType == GC_CA_MICROSOFT ? cfg->caRecipientCertFile : cfg->caRootCertFile;
}
const char* GC_trustedCertName(const GC_config* cfg) {
    return cfg->caType == GC_CA_MICROSOFT ? cfg->caTrustedCertFile : cfg->caRootCertFile;
}
// Returns out, so the call can stand inside an expression. size must cover the directory, a slash,
// the name and the terminator, as snprintf cuts what goes beyond it.
const char* GC_certPath(const GC_config* cfg, const char* name, char* out, unsigned size) {
    char dir[3 * kGcTextLen + 3];
    GC_dirPath(cfg, GC_DIR_CERT, dir, sizeof dir);
    snprintf(out, size, "%s/%s", dir, name);
    return out;
}

// The buffer ends up with a fingerprint or an empty string, because a failed attempt may have left
// part of one. A failure is only a warning, and GC_verifyInstall goes on without the text.
int GC_GetFingerprint(const SecKitCert* cert, char* buf, size_t size) {
    if (!buf || size == 0)
        return 1;
    buf[0] = '\0';
    if (GC_certFingerprint(cert, buf, size) != 0) {
        buf[0] = '\0';
        GC_LOG(GC_WARN, 1, "GC_GetFingerprint: fingerprint not determined");
        return 1;
    }
    return 0;
}

int GC_GetSerial(const SecKitCert* cert, char* buf, size_t size) {
    if (!buf || size == 0)
        return 1;
    buf[0] = '\0';
    const unsigned char* b = nullptr;
    size_t n = 0;
    // Three characters of the buffer are required for each serial byte: 20 bytes need 60, the
    // maximum of 32 needs 96. A missing, empty or oversized serial leaves an empty string and
    // returns 1.
    if (!cert || secKit_certSerial(cert, &b, &n) != 0 || n == 0 || n > 32 || 3 * n > size)
        return 1;
    return GC_binToAscii(b, static_cast<unsigned int>(n), buf, "-");
}

void GC_formatTime(int64_t t, char* buf, size_t size) {
    // Only a missing time (0) is not shown: a floor of 10^9 s would hide a
    // start in 1999 or 2000, which CAs do issue.
    if (t <= 0) {
        snprintf(buf, size, "<not determined>");
        return;
    }
    // asctime's form from 64-bit days, not through a time_t that ends in 2038
    // on the 32-bit target.
    namespace c = std::chrono;
    static const char* const kDay[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonth[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // t is positive here, so division and remainder need no care for negative values. 90061 splits
    // into day 1 and 3661 seconds, which prints as Friday, 2 January 1970, 01:01:01.
    const c::sys_days day{c::days{t / 86400}};
    const c::year_month_day ymd{day};
    const int64_t sec = t % 86400;
    snprintf(buf, size < 64 ? size : 64, "[UTC] %s %s %2u %02d:%02d:%02d %d",
             kDay[c::weekday{day}.c_encoding()], kMonth[static_cast<unsigned>(ymd.month()) - 1],
             static_cast<unsigned>(ymd.day()), static_cast<int>(sec / 3600),
             static_cast<int>(sec / 60 % 60), static_cast<int>(sec % 60), static_cast<int>(ymd.year()));
}

int GC_GetValidityTimes(const SecKitCert* cert, char* from, char* to, size_t size) {
    int64_t a = 0, b = 0;
    const int st = cert ? secKit_certValidity(cert, &a, &b) : 1;
    // Whatever a failed read left behind is dropped, so both texts say that the time is not
    // determined instead of showing a stray date.
    if (st != 0)
        a = b = 0;
    GC_formatTime(a, from, size);
    GC_formatTime(b, to, size);
    return st;
}

// A null certificate, an empty subject or a missing common name gives kGcErrBadKey; an unreadable
// subject or a different name gives kGcErrFailed.
int GC_checkNameInCert(const SecKitCert* cert, const char* commonName) {
    if (!cert) {
        GC_LOG(GC_EROR, kGcErrBadKey, "GC_checkNameInCert:  null cert");
        return kGcErrBadKey;
    }
    char line[1024];
    const int n = secKit_certNameText(cert, SEC_KIT_SUBJECT, line, sizeof line);
    if (n < 0) {
        GC_LOG(GC_EROR, kGcErrFailed, "GC_checkNameInCert: C_GetCertFields failed");
        return kGcErrFailed;
    }
    if (n == 0) {
        GC_LOG(GC_EROR, kGcErrBadKey, "GC_checkNameInCert: empty subject name in cert");
        return kGcErrBadKey;
    }
    const char* cn = strstr(line, "cn=");
    if (!cn) {
        GC_LOG(GC_EROR, kGcErrBadKey, "GC_checkNameInCert: CN not found in cert subject name ");
        return kGcErrBadKey;
    }
    cn += 3;
    // The value runs to the next comma: cn=PHONE1,o=x gives PHONE1 with length 6. Lengths are
    // compared before the bytes, so a name that only starts like the other does not match, and a
    // null commonName counts as length 0.
    const size_t len = strcspn(cn, ",");
    const size_t want = commonName ? strlen(commonName) : 0;
    if (len > kGcNameMax || len != want || memcmp(cn, commonName, len) != 0) {
        GC_LOG(GC_EROR, kGcErrFailed, "GC_checkNameInCert: cert common-name and phone name DO NOT match");
        return kGcErrFailed;
    }
    GC_LOG(GC_DBUG, 0, "GC_checkNameInCert: common-name in cert and phone name match");
    return 0;
}

int GC_checkPubKeyInCert(const GC_config* cfg, const SecKitCert* cert, const SecKitPkey* pub) {
    // Key type 2 returns 0 before any key is looked at, so 0 means a match only for other types.
    if (cfg->keyType == 2) {
        GC_LOG(GC_INFO, 0, "GC_checkPubKeyInCert: DSA keys, not supported");
        return 0;
    }
    SecKitPkey* inCert = cert ? secKit_certPubkey(cert) : nullptr;
    unsigned char *a = nullptr, *b = nullptr;
    size_t an = 0, bn = 0;
    int st = 0;
    // Comparing the DER encodings needs no knowledge of the key's parts. The length test comes
    // before memcmp, which could otherwise read past the shorter buffer. A key missing on either
    // side counts as a mismatch.
    if (!inCert || !pub || secKit_pkeyToDer(inCert, SEC_KIT_SPKI, &a, &an) != 0 ||
        secKit_pkeyToDer(pub, SEC_KIT_SPKI, &b, &bn) != 0 || an != bn || memcmp(a, b, an) != 0) {
        GC_LOG(GC_EROR, kGcErrFailed, "GC_checkRsaPubKeyInCert: pubkey in cert and saved pubkey don't match");
        st = kGcErrFailed;
    } else {
        GC_LOG(GC_DBUG, 0, "GC_checkRsaPubKeyInCert: pubkey in cert and saved pubkey match");
        // The size in bytes becomes bits: 256 gives 2048. Matching keys still fail when the
        // configuration asks for another size.
        const int bits = secKit_pkeySize(inCert) * 8;
        if (bits != cfg->keySize) {
            GC_LOGF(GC_EROR, kGcErrFailed, "GC_checkRsaPubKeyInCert: key <%d> bit, specified <%d> bit, don't match",
                    bits, cfg->keySize);
            st = kGcErrFailed;
        } else {
            GC_LOGF(GC_DBUG, 0, "GC_checkRsaPubKeyInCert: both key len and specified len <%d> bit, match", bits);
        }
    }
    if (a) secKit_clearFree(a, an);
    if (b) secKit_clearFree(b, bn);
    secKit_pkeyFree(inCert);
    if (st != 0)
        GC_LOG(GC_EROR, st, "GC_checkRsaPubKeyInCert: pubkey mismatch");
    return st;
}

int GC_checkRsaEncrDecr(const GC_config* cfg, const SecKitPkey* pub, SecKitPkey* pvt) {
    char text[64];
    testText(text, sizeof text);
    // The buffers are sized from the configured key, rounded up to bytes: 2048 bits give 256, 1025
    // give 129. A public key larger than that is refused below, as its ciphertext would not fit.
    const size_t room = static_cast<size_t>((cfg->keySize + 7) / 8);
    const size_t need = pub ? static_cast<size_t>(secKit_pkeySize(pub)) : 0;
    if (!pub || !pvt || need == 0 || need > room) {
        GC_LOG(GC_EROR, kGcErrFailed, "GC_checkRsaEncrDecr: B_EncryptInit failed");
        return kGcErrFailed;
    }
    std::string enc(room, '\0'), dec(room, '\0');
    size_t encLen = room, decLen = room;
    if (secKit_rsaPublicEncrypt(pub, reinterpret_cast<const unsigned char*>(text), strlen(text),
                                reinterpret_cast<unsigned char*>(enc.data()), &encLen) != 0) {
        secKit_errClear();
        GC_LOG(GC_EROR, kGcErrFailed, "GC_checkRsaEncrDecr: B_EncryptUpdate failed");
        return kGcErrFailed;
    }
    if (secKit_rsaPrivateDecrypt(pvt, reinterpret_cast<const unsigned char*>(enc.data()), encLen,
                                 reinterpret_cast<unsigned char*>(dec.data()), &decLen) != 0) {
        secKit_errClear();
        GC_LOG(GC_EROR, kGcErrFailed, "GC_checkRsaEncrDecr: B_DecryptFinal failed");
        return kGcErrFailed;
    }
    // decLen goes in as the buffer's room and comes back as the length of the text, so a shorter
    // or longer result fails before the bytes are compared.
    if (decLen != strlen(text) || memcmp(dec.data(), text, decLen) != 0) {
        GC_LOG(GC_EROR, kGcErrFailed, "GC_checkRsaEncrDecr: decr o/p and orig i/p don't match");
        return kGcErrFailed;
    }
    GC_LOG(GC_DBUG, 0, "GC_checkRsaEncrDecr: decr o/p and orig i/p match");
    return 0;
}

int GC_checkRsaSignVerify(const SecKitPkey* pub, SecKitPkey* pvt) {
    char text[64];
    testText(text, sizeof text);
    unsigned char md[kSecKitMaxDigestLen];
    unsigned mdLen = 0;
    // The signer is given this digest, whereas secKit_rsaVerify below takes the text itself, so
    // both must name the same digest type.
    if (!pub || !pvt || secKit_digest(SEC_KIT_SHA1, text, strlen(text), md, &mdLen) != 0) {
        GC_LOG(GC_EROR, kGcErrFailed, "GC_checkRsaSignVerify:  B_SignInit failed");
        return kGcErrFailed;
    }
    std::string sig(static_cast<size_t>(secKit_pkeySize(pvt)) + 1, '\0');
    size_t sigLen = sig.size();
    if (secKit_rsaSignDigest(pvt, SEC_KIT_SHA1, md, mdLen, reinterpret_cast<unsigned char*>(sig.data()),
                             &sigLen) != 0) {
        secKit_errClear();
        GC_LOG(GC_EROR, kGcErrFailed, "GC_checkRsaSignVerify:  B_SignFinal failed");
        return kGcErrFailed;
    }
    if (secKit_rsaVerify(pub, SEC_KIT_SHA1, text, strlen(text),
                         reinterpret_cast<const unsigned char*>(sig.data()), sigLen) != 0) {
        secKit_errClear();
        GC_LOG(GC_EROR, kGcErrFailed, "GC_checkRsaSignVerify: sign/verify failed");
        return kGcErrFailed;
    }
    GC_LOG(GC_DBUG, 0, "GC_checkRsaSignVerify: sign/verify success");
    return 0;
}

int GC_verifyInstall(const GC_config* cfg, GC_app* app) {
    if (!cfg)
        return kGcErrBadArg;
    SecKitLib* lib = app ? app->lib : nullptr;
    GC_LOG(GC_SYSL, 0, "GC_verifyInstall: using SSLC-ME for cert verify");
    Objects o;
    char path[4 * kGcTextLen + 16];
    struct CaLoad {
        SecKitCert** cert;
        const char* name;
        const char* loaded;
        const char* fail;
    };
    // Each row's loaded text serves as the format of the log call, with the path as its one
    // argument, so a new row needs exactly one string placeholder there.
    const CaLoad cas[] = {
        {&o.recipient, GC_recipientCertName(cfg), "GC_verifyInstall: loaded CA recipient cert <%s>",
         "GC_verifyInstall: GC_loadCert failed for CA 'recipient cert'"},
        {&o.trusted, GC_trustedCertName(cfg), "GC_verifyInstall: loaded CA trusted cert <%s>",
         "GC_verifyInstall: GC_loadCert failed for CA 'trusted cert'"},
        {&o.other, cfg->caRootCertFile, "GC_verifyInstall: loaded CA other cert <%s>",
         "GC_verifyInstall: GC_loadCert failed for CA 'other cert'"},
    };
    for (const CaLoad& c : cas) {
        GC_certPath(cfg, c.name, path, sizeof path);
        const int st = GC_loadCert(c.cert, path, lib);
        if (st != 0) {
            GC_LOG(GC_EROR, st, c.fail);
            return failed(st);
        }
        GC_LOGF(GC_DBUG, 0, c.loaded, path);
    }
    // The issuer recorded is the root certificate, whatever the CA type.
    GC_GetFingerprint(o.other, gInfo.issuerFingerprint, sizeof gInfo.issuerFingerprint);

    GC_certPath(cfg, cfg->phoneCertFile, path, sizeof path);
    int st = GC_loadCert(&o.phone, path, lib);
    if (st != 0) {
        GC_LOG(GC_EROR, st, "GC_verifyInstall: GC_loadCert failed for phone cert");
        return failed(st);
    }
    GC_LOGF(GC_DBUG, 0, "GC_verifyInstall: loaded phone cert <%s>", path);
    GC_GetFingerprint(o.phone, gInfo.phoneFingerprint, sizeof gInfo.phoneFingerprint);
    GC_GetSerial(o.phone, gInfo.phoneSerial, sizeof gInfo.phoneSerial);
    // One size is passed for both texts, so validTo must be no smaller than validFrom.
    GC_GetValidityTimes(o.phone, gInfo.validFrom, gInfo.validTo, sizeof gInfo.validFrom);

    GC_keyPath(cfg, GC_KF_PUB, path, sizeof path);
    if ((st = GC_loadKey(GC_KEY_PUBLIC, &o.pub, path, lib)) != 0) {
        GC_LOG(GC_EROR, st, "GC_verifyInstall: GC_loadKey failed for public key");
        return failed(st);
    }
    GC_LOGF(GC_DBUG, 0, "GC_verifyInstall: loaded phone pub key <%s>", path);
    GC_keyPath(cfg, GC_KF_PKCS8, path, sizeof path);
    if ((st = GC_loadKey(GC_KEY_PRIVATE, &o.pvt, path, lib)) != 0) {
        GC_LOG(GC_EROR, st, "GC_verifyInstall: GC_loadKey failed for private key");
        return failed(st);
    }
    GC_LOGF(GC_DBUG, 0, "GC_verifyInstall: loaded phone pvt key <%s>", path);

    GC_LOG(GC_INFO, 0, "GC_verifyInstall: CA's issuing cert was previously verified");
    // The root's key is the measure for the signature checks below; o.other itself is only tested
    // for expiry, after the loop.
    o.caKey = secKit_certPubkey(o.other);
    if (!o.caKey) {
        GC_LOG(GC_EROR, kGcErrFailed, "GC_verifyCert (SSLCME): SSLCERT_get_pubkey failed for caCert");
        return failed(kGcErrFailed);
    }
    struct Check {
        const SecKitCert* cert;
        const char* name;
        const char* ok;
        const char* fail;
    };
    const Check checks[] = {
        {o.recipient, "CA-recipientCert", "GC_verifyInstall: CA-recipientCert is verified",
         "GC_verifyInstall: GC_verifyCert error, CA-recipientCert"},
        {o.trusted, "CA-trustedCert", "GC_verifyInstall: CA-trustedCert is verified",
         "GC_verifyInstall: GC_verifyCert error, CA-trustedCert"},
        {o.phone, "phoneCert", "GC_verifyInstall: phoneCert is verified",
         "GC_verifyInstall: GC_verifyCert error, phoneCert"},
    };
    for (const Check& c : checks) {
        if (secKit_certVerifiedBy(c.cert, o.caKey) != 0) {
            secKit_errClear();
            GC_LOG(GC_EROR, kGcErrFailed, c.fail);
            return failed(kGcErrFailed);
        }
        // A signature that verifies does not make a certificate past its end usable.
        if (expired(c.cert)) {
            GC_LOGF(GC_EROR, kGcErrFailed, "GC_verifyInstall: %s expired", c.name);
            return failed(kGcErrFailed);
        }
        GC_LOG(GC_DBUG, 0, c.ok);
    }
    if (expired(o.other)) {
        GC_LOG(GC_EROR, kGcErrFailed, "GC_verifyInstall: CA-otherCert expired");
        return failed(kGcErrFailed);
    }
    if ((st = GC_checkNameInCert(o.phone, cfg->subjectText[GC_SUBJ_CN])) != 0) {
        GC_LOG(GC_EROR, st, "GC_verifyInstall: phoneCert common-name doesn't match phone's name");
        return failed(st);
    }
    GC_LOG(GC_DBUG, 0, "GC_verifyInstall: phone-cert common-name and phone's name match");
    if ((st = GC_checkPubKeyInCert(cfg, o.phone, o.pub)) != 0) {
        GC_LOG(GC_EROR, st, "GC_verifyInstall: saved pubKey and pubKey in cert DO NOT match");
        return failed(st);
    }
    GC_LOG(GC_DBUG, 0, "GC_verifyInstall: saved pubKey and pubKey in cert match");
    // The trial runs use the RSA calls, so they are done for key type 1 only. The first shows that
    // the private key undoes what the public key encrypted, the second that the public key accepts
    // what the private key signed.
    if (cfg->keyType == 1) {
        if ((st = GC_checkRsaEncrDecr(cfg, o.pub, o.pvt)) != 0) {
            GC_LOG(GC_EROR, st, "GC_verifyInstall: PK encr/decr FAILED");
            return failed(st);
        }
        GC_LOG(GC_DBUG, 0, "GC_verifyInstall: PK encr/decr passed");
        if ((st = GC_checkRsaSignVerify(o.pub, o.pvt)) != 0) {
            GC_LOG(GC_EROR, st, "GC_verifyInstall: PK sign/verify FAILED");
            return failed(st);
        }
        GC_LOG(GC_DBUG, 0, "GC_verifyInstall: PK sign/verify passed");
    }
    GC_LOG(GC_INFO, 0, "GC_verifyInstall: installation verified");
    return 0;
}
