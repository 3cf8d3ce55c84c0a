// The enrolment tool's certificate and key loaders, the certificate printer
// and the fingerprint. Keys are read from EncFiles and never logged.
#include <cstdio>
#include <cstring>

#include "certs_status.h"
#include "gc_common.h"
#include "mosk_gui.h"
#include "sec_kit.h"

// Moves certificates and keys between DER files and the crypto library's objects, and gives a
// certificate's details as log text or as an MD5 fingerprint. The loaders share one path: read the
// bytes through a GC_getBERdata function, decode them, release the buffer, then report a kGc code.
// The savers go the other way, from object to DER. Objects and key buffers handed out belong to
// the caller. The GUI text function at the end stands apart and sends through a replaceable
// poster.
#define GC_SRCFILE "gc_common.c"

namespace {

// Logs with a null text; each caller here prepares its message with GC_fmtMsg just before.
void logFmt(int level, int status) { GC_log(GC_SRCFILE, __LINE__, level, status, nullptr); }

}  // namespace

// *cert must be null or a certificate the caller owns, because an old one is freed before the file
// is read. After a failed read or decode *cert is null, so the old certificate is not kept.
int GC_loadCert(SecKitCert** cert, const char* path, SecKitLib* lib) {
    if (!cert || !path) {
        GC_LOG(GC_EROR, kGcErrBadArg, "GC_loadCert: null arg");
        return kGcErrBadArg;
    }
    if (*cert) {
        secKit_certFree(*cert);
        *cert = nullptr;
    }
    unsigned char* der = nullptr;
    unsigned int len = 0;
    const int st = GC_getBERdataFromFile(&der, &len, path);
    if (st != kGcOk) {
        GC_fmtMsg("GC_loadCert: GC_getBERdataFromFile failed <%s>", path);
        logFmt(GC_EROR, st);
        return st;
    }
    *cert = secKit_certFromDer(lib, der, len);
    // Released before the result is checked, so success and failure both free the buffer.
    GC_freeData(der, len);
    if (!*cert) {
        secKit_errClear();
        GC_fmtMsg("GC_loadCert: GC_SetCertBER failed <%s>", path);
        logFmt(GC_EROR, kGcErrFailed);
        return kGcErrFailed;
    }
    return kGcOk;
}

// Unlike GC_loadCert this overwrites *key without freeing it, so the caller has to release an
// earlier key first. A bad argument or key type returns before *key is touched.
int GC_loadKey(int keyType, SecKitPkey** key, const char* path, SecKitLib* lib) {
    if (!key || !path) {
        GC_LOG(GC_EROR, kGcErrBadArg, "GC_loadKey: null arg");
        return kGcErrBadArg;
    }
    if (keyType != GC_KEY_PUBLIC && keyType != GC_KEY_PRIVATE) {
        GC_LOG(GC_EROR, kGcErrBadArg, "GC_loadKey: invalid key type");
        return kGcErrBadArg;
    }
    *key = nullptr;
    unsigned char* der = nullptr;
    unsigned int len = 0;
    const int st = GC_getBERdataFromEncFile(&der, &len, path);
    if (st != kGcOk)
        return st;
    // Private keys: PKCS#8 as the enrolment writes them, PKCS#1 as the
    // security service's store holds them.
    *key = keyType == GC_KEY_PUBLIC ? secKit_pkeyFromSpkiDer(lib, der, len)
                                    : secKit_pkeyFromPkcs8Der(lib, der, len);
    if (!*key && keyType == GC_KEY_PRIVATE)
        *key = secKit_pkeyFromRsaDer(lib, der, len);
    // Has to follow both decoding attempts, as the PKCS#1 try reads the same bytes again.
    GC_freeData(der, len);
    if (!*key) {
        secKit_errClear();
        GC_LOG(GC_EROR, kGcErrBadKey, "GC_loadKey: B_SetKeyInfo failed");
        return kGcErrBadKey;
    }
    return kGcOk;
}

// Gives SPKI for a public key and PKCS#8 for a private one, the forms GC_loadKey tries first. If
// the conversion fails, *data is null and *len is 0; after a bad argument they keep their old
// values.
int GC_getKeyBER(int keyType, const SecKitPkey* key, unsigned char** data, unsigned int* len) {
    if (keyType != GC_KEY_PUBLIC && keyType != GC_KEY_PRIVATE) {
        GC_LOG(GC_EROR, kGcErrBadArg, "GC_getKeyBER: invalid key type");
        return kGcErrBadArg;
    }
    if (!key || !data || !len) {
        GC_LOG(GC_EROR, kGcErrBadArg, "GC_getKeyBER: B_GetKeyInfo failed");
        return kGcErrBadArg;
    }
    *data = nullptr;
    *len = 0;
    unsigned char* der = nullptr;
    size_t n = 0;
    if (secKit_pkeyToDer(key, keyType == GC_KEY_PUBLIC ? SEC_KIT_SPKI : SEC_KIT_PKCS8, &der,
                         &n) != 0) {
        GC_LOG(GC_EROR, kGcErrFailed, "GC_getKeyBER: B_GetKeyInfo failed");
        return kGcErrFailed;
    }
    *data = der;  // released with GC_freeKeyBER
    *len = static_cast<unsigned int>(n);
    return kGcOk;
}

// len must be the length GC_getKeyBER returned, since the buffer is cleared as well as freed. Null
// is accepted and does nothing.
void GC_freeKeyBER(unsigned char* data, unsigned int len) {
    if (data)
        secKit_clearFree(data, len);
}

int GC_saveCertToFile(const SecKitCert* cert, const char* path) {
    unsigned char* der = nullptr;
    size_t len = 0;
    // The null tests come first, so the conversion never sees a null certificate; all three
    // failures are reported as a bad argument.
    if (!cert || !path || secKit_certToDer(cert, &der, &len) != 0) {
        GC_fmtMsg("GC_saveCertToFile: GC_saveToFile failed, %s", path ? path : "(null)");
        logFmt(GC_EROR, kGcErrBadArg);
        return kGcErrBadArg;
    }
    const int st = GC_saveToFile(der, static_cast<unsigned int>(len), path);
    // Freed before st is looked at, so a failed save does not leak the DER copy.
    secKit_clearFree(der, len);
    if (st != 0) {
        GC_fmtMsg("GC_saveCertToFile: GC_saveToFile failed, %s", path);
        logFmt(GC_EROR, st);
        return st;
    }
    GC_fmtMsg("GC_saveCertToFile: saved cert to <%s>", path);
    logFmt(GC_DBUG, 0);
    return kGcOk;
}

int GC_certFingerprint(const SecKitCert* cert, char* buf, size_t size) {
    unsigned char md[kSecKitMaxDigestLen];
    unsigned mdLen = 0;
    // GC_binToAscii is not told the buffer's size, so it is checked here. Three characters per
    // byte make 48 for MD5's 16 bytes: 32 hex digits, 15 separators and the terminator.
    if (!cert || !buf || size < 3 * kSecKitMd5Len ||
        secKit_certDigest(cert, SEC_KIT_MD5, md, &mdLen) != 0 || mdLen != kSecKitMd5Len)
        return 1;
    return GC_binToAscii(md, mdLen, buf, "-");
}

void GC_printCertInfo(const SecKitCert* cert, const char* label) {
    if (!cert) {
        GC_LOG(GC_WARN, 0, "GC_printCertInfo: null cert");
        return;
    }
    char quoted[80];
    if (!label)
        snprintf(quoted, sizeof quoted, "\"????\"");
    const char* shown = label ? label : quoted;
    char name[512];
    GC_logPrintf("\n\r");
    GC_logPrintf("---------- cert BEGIN <%s> ----------\n\r", shown);
    secKit_certNameText(cert, SEC_KIT_SUBJECT, name, sizeof name);
    GC_logPrintf("Subject: %s\n\r", name);
    secKit_certNameText(cert, SEC_KIT_ISSUER, name, sizeof name);
    GC_logPrintf("Issuer : %s\n\r", name);
    const unsigned char* serial = nullptr;
    size_t serialLen = 0;
    // If the serial cannot be read, its line is left out and the rest is still printed.
    if (secKit_certSerial(cert, &serial, &serialLen) == 0)
        GC_hexDump("Serial Number", serial, static_cast<unsigned int>(serialLen));
    // Empty defaults keep strcmp on valid strings if the lookup sets nothing; the result is then
    // "unsupported combination".
    const char* digest = "";
    const char* keyAlg = "";
    secKit_certSigAlgs(cert, &digest, &keyAlg);
    // Only these three pairs have a name. Any other, such as RSA with SHA256, is printed as
    // unsupported, which affects the text alone.
    const char* alg = !strcmp(keyAlg, "RSA") && !strcmp(digest, "MD5")    ? "SA_MD5_WITH_RSA_ENCRYPTION"
                      : !strcmp(keyAlg, "RSA") && !strcmp(digest, "SHA1") ? "SA_SHA1_WITH_RSA_ENCRYPTION"
                      : !strcmp(keyAlg, "DSA") && !strcmp(digest, "SHA1") ? "SA_DSA_WITH_SHA1"
                                                                         : "unsupported combination";
    GC_logPrintf("sigAlg : %s\n\r", alg);
    GC_logPrintf("---------- cert END   <%s> ----------\n\r", shown);
    GC_logPrintf("\n\r");
}

namespace {
GcGuiPoster gPoster = nullptr;
}  // namespace

// Passing null brings back the default route through the GUI queue.
void GC_setGuiPoster(GcGuiPoster poster) { gPoster = poster; }

// A poster's result is returned unchanged, while the queue's is reduced to 0 for sent and 1 for
// failed.
int GC_postGuiText(const char* text) {
    if (gPoster)
        return gPoster(text);
    return SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_CERT_STATUS, text) == 0 ? 0 : 1;
}
