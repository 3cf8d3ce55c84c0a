// Certificate checks and import, the authentication-server CA certificates,
// summaries, and the PKCS#12 exports.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>

#include "encfile.h"
#include "gc_common.h"
#include "keysmith.h"
#include "ks_priv.h"

namespace {

// The file as a certificate, without the loader's messages: 0, -1 missing,
// -2 unreadable, -3 not a certificate.
int parseCertFile(const char* path, SecKitLib* lib, SecKitCert** cert) {
    *cert = nullptr;
    struct stat st {};
    // The stat comes first so that a file that is not there (-1) can be told from one that is
    // there but cannot be read (-2); obtainCredDataByFileName and CheckForCertFileFormat log the
    // two differently.
    if (stat(path, &st) != 0)
        return -1;
    unsigned char* der = nullptr;
    unsigned int len = 0;
    if (getBERdataFromFile(&der, &len, path) != kGcOk)
        return -2;
    *cert = secKit_certFromDer(lib, der, len);
    // The DER is released before the result is tested, so success and failure both give the buffer
    // back.
    ks_freeData(der, len);
    if (!*cert) {
        // A failed parse is an expected answer here, so its errors are dropped and cannot show up
        // in a later operation.
        secKit_errClear();
        return -3;
    }
    return 0;
}

// True for whatever stat can reach, a directory included; every stat failure, not just a missing
// file, counts as absent.
bool fileExists(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0;
}

// CertData keeps times as unsigned 32-bit seconds, so values outside that range stick to the
// nearer end instead of wrapping: -1 gives 0, and 4294967296 gives 4294967295.
uint32_t clampTime(int64_t t) {
    return t < 0 ? 0u : t > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(t);
}

}  // namespace

// 0 when the public key taken from caCert verifies cert, 1 otherwise, null arguments included.
// Nothing else of caCert is looked at and no dates are compared; VerifySignedCert adds the check
// of the end date.
int verifyCert(const SecKitCert* cert, const SecKitCert* caCert) {
    if (!cert) {
        ks_log(LOG_ERR, "verifyCert (SSLCME): SSLCERT_from_binary failed for cert");
        return 1;
    }
    // A null caCert and a CA whose key cannot be extracted end in the same branch, so the key is
    // non-null from here on.
    SecKitPkey* caKey = caCert ? secKit_certPubkey(caCert) : nullptr;
    if (!caKey) {
        ks_log(LOG_ERR, "verifyCert: SSLCERT_get_pubkey failed for caCert");
        return 1;
    }
    const int bad = secKit_certVerifiedBy(cert, caKey);
    // The extracted key belongs to this function and is released before the result is reported.
    secKit_pkeyFree(caKey);
    secKit_errClear();
    ks_log(bad ? LOG_ERR : LOG_DEBUG, bad ? "Cert verification failed" : "Cert verification success");
    return bad ? 1 : 0;
}

// Returns 1 for a certificate and 0 otherwise, the reverse of the status functions around it. A
// null path is handled as a missing file.
int IsBERCert(const char* path) {
    SecKitCert* cert = nullptr;
    const int st = path ? parseCertFile(path, nullptr, &cert) : -1;
    // After a failed parse cert is still null, so this relies on secKit_certFree accepting null,
    // as the other callers of parseCertFile do.
    secKit_certFree(cert);
    if (st != 0) {
        ks_log(LOG_ERR, "Loading cert: %s failed(err=%x), Certificate is not in DER format",
               path ? path : "(null)", st == -3 ? kGcErrFailed : kGcErrFile);
        return 0;
    }
    return 1;
}

// Passes on the codes of parseCertFile unchanged: 0, -1 missing, -2 unreadable, -3 not a
// certificate. The import functions fold all the failures into -2 of their own.
int CheckForCertFileFormat(const char* path) {
    SecKitCert* cert = nullptr;
    const int st = path ? parseCertFile(path, nullptr, &cert) : -1;
    secKit_certFree(cert);
    if (st == -1)
        ks_log(LOG_DEBUG, "Certificate file %s does not exists", path ? path : "(null)");
    else if (st == -2)
        ks_log(LOG_ERR, "Error reading certificate file or not exist=%s", path);
    else if (st == -3)
        ks_log(LOG_ERR, "failed to create  cert struct");
    return st;
}

// Puts a CA certificate in the waiting place, from which ImportSignedCertificate removes it after
// a successful import. -1 means no library context or no readable certificate, -2 that the second
// check failed; otherwise the result is that of CopyFile.
int ImportCARootCertificate(const char* path) {
    ks_log(LOG_DEBUG, "ImportCARootCertificate<------%s", path ? path : "(null)");
    KsApp app{};
    if (csr_app_init(&app) != kGcOk) {
        ks_log(LOG_ERR, "csr_app_init failed");
        ks_log(LOG_ERR, "Certificate %s is not in DER format. CA Certificate import failed",
               path ? path : "(null)");
        return -1;
    }
    SecKitCert* cert = nullptr;
    const int st = path ? parseCertFile(path, app.lib, &cert) : -1;
    secKit_certFree(cert);
    // The certificate was made in this context, so it is freed first and the context after it.
    cleanup_csr_app(&app);
    if (st != 0) {
        ks_log(LOG_ERR, "Loading cert: %s failed(err=%x), Certificate is not in DER format",
               path ? path : "(null)", st == -3 ? kGcErrFailed : kGcErrFile);
        ks_log(LOG_ERR, "Certificate %s is not in DER format. CA Certificate import failed",
               path ? path : "(null)");
        return -1;
    }
    // This parse runs on its own, without the context released above, and logs its own reason when
    // it fails.
    if (CheckForCertFileFormat(path) != 0)
        return -2;
    ks_log(LOG_DEBUG, "ImportCARootCertificat------>");
    return CopyFile(path, KsPath(KS_USR_CA_WAITING));
}

// Each branch of the chain runs only when the steps before it succeeded, and ret carries the first
// failure down to the common release. Returns 0 when the CA's key verifies the certificate and it
// has not ended, -1 without a context, 1 for a certificate that is refused, or the load status of
// a file that could not be read.
int VerifySignedCert(const char* certPath, const char* caPath) {
    KsApp app{};
    if (csr_app_init(&app) != kGcOk)
        return -1;
    SecKitCert* cert = nullptr;
    SecKitCert* ca = nullptr;
    int ret = 0;
    unsigned char* der = nullptr;
    unsigned int len = 0;
    if ((ret = getBERdataFromFile(&der, &len, certPath)) != kGcOk) {
        ks_log(LOG_ERR, "Loading cert: %s failed(err=%x)", certPath ? certPath : "(null)", ret);
    } else if (!(cert = secKit_certFromDer(app.lib, der, len))) {
        secKit_errClear();
        ks_log(LOG_ERR, "Phone Certificate import failed, Phone certificate is not in DER format\n");
        ret = 1;
    } else if ((ret = csr_loadCert(&ca, caPath, &app)) != kGcOk) {
        ks_log(LOG_ERR, "Loading cert: %s failed(err=%x)", caPath ? caPath : "(null)", ret);
        if (ret == kGcErrFailed)
            ret = 1;  // a CA file that is no certificate verifies nothing
    } else if ((ret = verifyCert(cert, ca)) == 0) {
        // An identity no peer accepts is refused: its validity has ended. A
        // start in the future is let through (the clock may lag).
        int64_t notBefore = 0, notAfter = 0;
        // Unreadable dates count as expired. The end second itself still passes: with notAfter
        // 1000 a clock at 1000 is accepted and one at 1001 is refused.
        if (secKit_certValidity(cert, &notBefore, &notAfter) != 0 ||
            notAfter < static_cast<int64_t>(time(nullptr))) {
            ks_log(LOG_ERR, "Phone Certificate import failed, certificate has expired");
            ret = 1;
        }
    }
    // Every path after the context was set up comes through here, with null for whatever was not
    // reached. The context goes last because both certificates may have been made in it.
    ks_freeData(der, len);
    secKit_certFree(cert);
    secKit_certFree(ca);
    cleanup_csr_app(&app);
    return ret;
}

// Tells whether the certificate and the private key belong together. Each failure has its own
// code: -1 certificate file, -2 key file, -3 certificate parse, -4 key parse, -5 no match. The key
// is read through the reader for encrypted files, so a plain key file is not the expected input.
int verifyCertWithPvtKey(const char* certPath, const char* keyPath) {
    unsigned char* der = nullptr;
    unsigned int len = 0;
    if (getBERdataFromFile(&der, &len, certPath) != kGcOk) {
        ks_log(LOG_ERR, "Error reading certificate file=%s", certPath ? certPath : "(null)");
        return -1;
    }
    unsigned char* keyDer = nullptr;
    unsigned int keyLen = 0;
    if (getBERdataFromEncryptFile(&keyDer, &keyLen, keyPath) != kGcOk) {
        // This return skips the common release below, so the certificate's DER has to go here.
        ks_freeData(der, len);
        ks_log(LOG_ERR, "Error reading private key file=%s", keyPath ? keyPath : "(null)");
        return -2;
    }
    SecKitCert* cert = secKit_certFromDer(nullptr, der, len);
    ks_freeData(der, len);
    // The key bytes are tried as PKCS#1 first, and as PKCS#8 only when that gives null. The store
    // holds keys in both forms, and no file name is consulted to choose.
    SecKitPkey* key = nullptr;
    int ret = 0;
    if (!cert) {
        ks_log(LOG_ERR, "failed to create  cert struct");
        ret = -3;
    } else if (!(key = secKit_pkeyFromRsaDer(nullptr, keyDer, keyLen)) &&
               !(key = secKit_pkeyFromPkcs8Der(nullptr, keyDer, keyLen))) {
        ks_log(LOG_ERR, "failed to create  pvt key struct");
        ret = -4;
    } else if (!secKit_certMatchesKey(cert, key)) {
        ks_log(LOG_ERR, "** cert and pkey don't match**");
        ret = -5;
    } else {
        ks_log(LOG_INFO, "Private key and certificate verification success");
    }
    // Needed on success too: a PKCS#8 key gets here after a failed PKCS#1 attempt, which may have
    // left errors behind.
    secKit_errClear();
    ks_freeData(keyDer, keyLen);
    secKit_pkeyFree(key);
    secKit_certFree(cert);
    return ret;
}

// Builds the PKCS#12 file from the certificate, the stored PKCS#8 key and the CA, and only then
// puts the certificates in the store. It does not call VerifySignedCert or verifyCertWithPvtKey
// itself, so a caller that wants their answers asks for them beforehand.
int ImportSignedCertificate(const char* certPath, const char* caPath) {
    KsApp app{};
    if (csr_app_init(&app) != kGcOk)
        return -1;
    char* password = nullptr;
    // Both a zero status and a non-null text are required; anything else becomes kGcErrFailed and
    // the export is skipped.
    int ret = ObtainCredProtectPassword(&password) == 0 && password ? 0 : kGcErrFailed;
    if (ret == 0)
        ret = ExportKeyAndCertsToPKCS12(&app, password, certPath, KsPath(KS_USR_PVT8), caPath,
                                        KsPath(KS_USR_PFX));
    // Tests the pointer and not ret, so the password is also wiped when the export failed. The
    // wipe comes before free, which does not clear memory, and strlen needs the text still intact.
    if (password) {
        secKit_cleanse(password, strlen(password));
        free(password);
    }
    cleanup_csr_app(&app);
    if (ret != 0)
        return ret;
    // Only after the export: a failed one leaves the store as it was.
    CopyFile(certPath, KsPath(KS_USR_CERT));
    CopyFile(caPath, KsPath(KS_USR_ROOT));
    GC_deleteFile(KsPath(KS_USR_PENDING));
    GC_deleteFile(KsPath(KS_USR_CSR));
    // The waiting CA file may be the very file caPath names, so it must not be deleted before the
    // copy to KS_USR_ROOT.
    GC_deleteFile(KsPath(KS_USR_CA_WAITING));
    return 0;
}

// ---- authentication-server CA certificates ----

long getIDFromFileName(const char* name) {
    // Turns a file name without folder into its number, or -1 when it is not of this family:
    // "authsrvroot.cer" gives 0, "authsrvroot12.cer" gives 12, "authsrvrootx.cer" gives -1.
    if (!name)
        return -1;
    if (strcmp(name, KS_AUTH_PREFIX ".cer") == 0) {
        ks_log(LOG_DEBUG, "%s match with defaul file", name);
        return 0;
    }
    const size_t prefix = strlen(KS_AUTH_PREFIX);
    if (strncmp(name, KS_AUTH_PREFIX, prefix) != 0)
        return -1;
    const char* num = name + prefix;
    const char* end = strstr(num, ".cer");
    if (!end)
        return -1;
    // Digits only and at most 11 of them: another text is no number, not 0.
    const size_t n = static_cast<size_t>(end - num);
    // The limit on digits keeps the sum below from overflowing: 99999999999 is far inside the
    // range of long long.
    if (n > 11)
        return -1;
    long long id = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!isdigit(static_cast<unsigned char>(num[i])))
            return -1;
        id = id * 10 + (num[i] - '0');
    }
    // ImportAuthSrvRootCertificate adds 1 to the highest number. With a 32-bit long, 2147483646 is
    // still accepted and 2147483647 is not.
    if (id > LONG_MAX - 1)  // 32-bit long on the handset; the next number must fit too
        return -1;
    ks_log(LOG_DEBUG, "%s id=%lld", name, id);
    return static_cast<long>(id);
}

namespace {

// fn(name, id) for each numbered authentication-server file, in directory
// order, while it returns true: 0, or -1 when the folder cannot be opened.
template <class Fn>
int forEachAuthFile(const char* dir, Fn fn) {
    DIR* d = opendir(dir);
    if (!d)
        return -1;
    while (const dirent* e = readdir(d)) {
        if (strncmp(e->d_name, KS_AUTH_PREFIX, strlen(KS_AUTH_PREFIX)) != 0)
            continue;
        const long id = getIDFromFileName(e->d_name);
        // A name without a valid number is passed over and the walk goes on; only fn returning
        // false ends it. Leaving by break still reaches closedir.
        if (id >= 0 && !fn(e->d_name, id))
            break;
    }
    closedir(d);
    return 0;
}

}  // namespace

// Returns the highest number and, if count is given, how many files there are. With
// authsrvroot.cer and authsrvroot4.cer the results are 4 and 2. An empty folder and one that
// cannot be opened both give -1 and 0.
long getMaxAuthCACertId(int* count) {
    long max = -1;
    int n = 0;
    forEachAuthFile(KsPath(KS_AUTH_DIR), [&](const char*, long id) {
        ++n;
        max = id > max ? id : max;
        return true;
    });
    if (count)
        *count = n;
    return max;
}

int ImportAuthSrvRootCertificate(const char* path) {
    int count = 0;
    const long max = getMaxAuthCACertId(&count);
    // With 9 files the import goes on and makes the tenth; with 10 it stops before the new file is
    // looked at.
    if (count > kKsMaxAuthCerts - 1) {
        ks_log(LOG_ERR,
               "Error: Importing Authentication Server CA certificate (Maximum limit (%d) reached",
               kKsMaxAuthCerts);
        return -100;
    }
    if (CheckForCertFileFormat(path) != 0)
        return -2;
    std::string target = std::string(KsPath(KS_AUTH_DIR)) + "/" + KS_AUTH_PREFIX;
    // The first certificate gets the name without a number, which reads back as 0. Later ones take
    // the highest number plus one and not the count, because deletions leave gaps: with 1 and 2
    // left, the count would name the existing authsrvroot2.cer, while max + 1 gives 3.
    if (count == 0) {
        target += ".cer";
    } else {
        ks_log(LOG_DEBUG, "%s next Id to be used =%ld", __func__, max + 1);
        target += std::to_string(max + 1) + ".cer";
    }
    ks_log(LOG_DEBUG, "%s file name used =%s", __func__, target.c_str());
    return CopyFile(path, target.c_str());
}

// The reverse of getIDFromFileName: 0 stands for the file without a number. The result of the
// deletion is not passed on, so 0 does not tell whether the file existed.
int DeleteAuthCACertById(long n) {
    const std::string target =
        n == 0 ? std::string(KsPath(KS_AUTH_FIRST))
               : std::string(KsPath(KS_AUTH_DIR)) + "/" + KS_AUTH_PREFIX + std::to_string(n) + ".cer";
    ks_log(LOG_DEBUG, "Deleting certificate file %s", target.c_str());
    GC_deleteFile(target.c_str());
    return 0;
}

// Removes the file that DeleteAuthCACertById(0) would remove; the numbered ones stay.
int DeleteAuthSrvRootCertificate() {
    GC_deleteFile(KsPath(KS_AUTH_FIRST));
    return 0;
}

// Fills everything in data but id, which stays the caller's. On failure data is left untouched,
// present included, so callers clear present before the call.
int obtainCredDataByFileName(const char* path, CertData* data) {
    if (!data || !path)
        return -1;
    SecKitCert* cert = nullptr;
    const int st = parseCertFile(path, nullptr, &cert);
    if (st == -1) {
        ks_log(LOG_DEBUG, "Certificate file %s does not exists", path);
        return -2;
    }
    if (st == -2) {
        ks_log(LOG_ERR, "Error reading certificate file or not exist=%s", path);
        return -2;
    }
    if (st == -3) {
        ks_log(LOG_ERR, "failed to create  cert struct");
        return -3;
    }
    // Clearing the whole fields keeps the end of an earlier, longer name from staying behind a
    // shorter one in a reused record.
    memset(data->subject, 0, sizeof data->subject);
    memset(data->issuer, 0, sizeof data->issuer);
    secKit_certNameText(cert, SEC_KIT_SUBJECT, data->subject, sizeof data->subject);
    secKit_certNameText(cert, SEC_KIT_ISSUER, data->issuer, sizeof data->issuer);
    int64_t nb = 0, na = 0;
    secKit_certValidity(cert, &nb, &na);
    data->notBefore = clampTime(nb);
    data->notAfter = clampTime(na);
    data->present = 1;
    secKit_certFree(cert);
    ks_log(LOG_DEBUG, "obtainCredData cert =%s subject= %s", path, data->subject);
    ks_log(LOG_DEBUG, "obtainCredData cert =%s Issuer= %s", path, data->issuer);
    return 0;
}

int obtainCredData(int type, CertData* data) {
    // The position in this table is the type number callers pass, so the order is part of the
    // interface: type 3 reads authsrvroot.cer. The range check uses kKsCertTypes, which also sizes
    // the table, so a new entry needs both changed.
    static const char* const files[kKsCertTypes] = {KS_MIC_CERT, KS_LSC_CERT,  KS_USR_CERT,
                                                    KS_AUTH_FIRST, KS_MIC_ROOT, KS_MIC_CA};
    if (!data || type < 0 || type >= kKsCertTypes) {
        ks_log(LOG_ERR, "Invalid cert Type=%d", type);
        return -1;
    }
    data->present = 0;
    return obtainCredDataByFileName(KsPath(files[type]), data);
}

// Fills list from the front in directory order, which need not be the order of the numbers;
// callers go by id. Without a list or count, or without the folder, the result is -1.
int loadAuthCACertList(CertData list[kKsMaxAuthCerts], int* count) {
    ks_log(LOG_DEBUG, "loadAuthCACertList");
    if (count)
        *count = 0;
    const KsPath dir(KS_AUTH_DIR);
    int n = 0;
    const int st = !list || !count ? -1 : forEachAuthFile(dir, [&](const char* entry, long id) {
        const std::string name = std::string(dir) + "/" + entry;
        const char* file = name.c_str();
        ks_log(LOG_DEBUG, "file  =%s", file);
        ks_log(LOG_DEBUG, "obtainCredDataByFileName %s\n", file);
        list[n].present = 0;
        // A file that fails does not advance n, so the next one reuses its slot. With a good, a
        // bad and a good file, slots 0 and 1 are filled and the count is 2.
        if (obtainCredDataByFileName(file, &list[n]) != 0) {
            ks_log(LOG_ERR, "obtainCredDataByFileName for %s failed\n", file);
            return true;
        }
        ks_log(LOG_DEBUG, "obtainCredDataByFileName '%s' done\n", file);
        list[n].id = static_cast<int32_t>(id);
        // n is raised before the comparison: after the tenth entry it is 10 and the walk stops, so
        // list[10] is never written.
        if (++n < kKsMaxAuthCerts)
            return true;
        ks_log(LOG_DEBUG, "loadCACertList max num of cert loaded");
        return false;
    });
    if (st != 0) {
        ks_log(LOG_ERR, "Certificate directory %s  no exist ", static_cast<const char*>(dir));
        return -1;
    }
    *count = n;
    return 0;
}

namespace {

// Gives the caller a path, not the certificate: file is looked for in the store, web is the text
// written to buf. The buffer must hold web and its ending zero, 16 bytes for "/FS/varloCA.cer".
// When the file is absent buf becomes the empty text.
int exportMfg(char* buf, const char* file, const char* web, const char* found,
              const char* missing) {
    if (!buf)
        return -1;
    if (fileExists(KsPath(file))) {
        strcpy(buf, web);
        // found is used as the format itself, so it must contain exactly one %s.
        ks_log(LOG_DEBUG, found, web);
        return 0;
    }
    buf[0] = '\0';
    ks_log(LOG_ERR, "%s", missing);
    return -1;
}

}  // namespace

int ExportManufacturingCACert(char* buf) {
    return exportMfg(buf, KS_MFG_CA, "/FS/varloCA.cer", "MIC CA path for export %s",
                     "MIC CA does not exist");
}

int ExportManufacturingRootCert(char* buf) {
    return exportMfg(buf, KS_MFG_ROOT, "/FS/varloRoot.cer", "MIC Root  path for export %s",
                     "MIC Root does not exist");
}

// ---- PKCS#12 ----

void ks_certListFree(KsCertList* list) {
    if (!list)
        return;
    for (int i = 0; i < list->count; ++i)
        secKit_certFree(list->certs[i]);
    // The list owns its certificates. With the count back at 0, a second call frees nothing twice
    // and the list can be filled again.
    list->count = 0;
}

// Widens each byte of the password to two bytes, high byte first, and ends with a two-byte zero,
// the form PKCS#12 uses for passwords. "ab" becomes 00 61 00 62 00 00 with a length of 6, and an
// empty password gives 00 00 with a length of 2. The caller owns the buffer, which comes from
// secKit_malloc and holds the password.
int RSA_FormatPkcs12Password(const char* password, unsigned char** out, unsigned int* len) {
    if (!out || !len || !password) {
        if (len)
            *len = 0;
        return kGcErrBadArg;
    }
    const size_t n = strlen(password);
    const size_t total = 2 * n + 2;
    unsigned char* buf = static_cast<unsigned char*>(secKit_malloc(total));
    if (!buf) {
        *len = 0;
        ks_log(LOG_ERR, "RSA_FormatPkcs12Password");
        return kGcErrMemory;
    }
    for (size_t i = 0; i < n; ++i) {
        buf[2 * i] = 0;
        buf[2 * i + 1] = static_cast<unsigned char>(password[i]);
    }
    buf[2 * n] = buf[2 * n + 1] = 0;
    *out = buf;
    *len = static_cast<unsigned int>(total);
    return kGcOk;
}

// When the key fails to load after the certificate did, *cert stays set. The caller therefore
// releases both on failure as well, and starts them as null.
int ObtainCredAndPvtKey(KsApp* app, const char* certPath, const char* keyPath, SecKitCert** cert,
                        SecKitPkey** key) {
    const int st = csr_loadCert(cert, certPath, app);
    if (st != kGcOk)
        return st;
    return csr_loadKey(kKsKeyPrivate, key, keyPath, app);
}

int AddCertsToListPrompt(KsApp* app, const char* certPath, KsCertList* list) {
    // A full list is refused before the file is opened, so there is no loaded certificate to
    // release on this path.
    if (!list || list->count >= static_cast<int>(sizeof list->certs / sizeof list->certs[0])) {
        ks_log(LOG_ERR, "AddCertsToListPrompt st=%x", kGcErrBadArg);
        return kGcErrBadArg;
    }
    SecKitCert* cert = nullptr;
    const int st = csr_loadCert(&cert, certPath, app);
    if (st != kGcOk) {
        ks_log(LOG_ERR, "AddCertsToListPrompt st=%x", st);
        return st;
    }
    // From here the certificate belongs to the list and ks_certListFree releases it.
    list->certs[list->count++] = cert;
    return kGcOk;
}

// Each step runs only while st is still kGcOk, so the first failure decides the result and the
// release at the end is shared. A null caPath is allowed and leaves the CA out of the file.
int ExportKeyAndCertsToPKCS12(KsApp* app, const char* password, const char* certPath,
                              const char* keyPath, const char* caPath, const char* outPath) {
    if (!app || !password || !outPath)
        return kGcErrBadArg;
    SecKitCert* cert = nullptr;
    SecKitPkey* key = nullptr;
    KsCertList extra{};
    unsigned char* der = nullptr;
    size_t len = 0;
    int st = ObtainCredAndPvtKey(app, certPath, keyPath, &cert, &key);
    if (st == kGcOk && caPath)
        st = AddCertsToListPrompt(app, caPath, &extra);
    // The kit forms the BMPString of the password itself: it takes the plain text.
    if (st == kGcOk &&
        secKit_pkcs12Export(app->lib, password, cert, key, extra.certs, extra.count, &der, &len) !=
            0)
        st = kGcErrFailed;
    if (st == kGcOk && saveToFile(der, static_cast<unsigned int>(len), nullptr, nullptr, outPath))
        st = kGcErrFile;
    if (st != kGcOk)
        ks_log(LOG_ERR, "PKCS12 ExportKeyAndCertsToPKCS12 st=%x", st);
    // The export contains the private key, so its buffer is cleared before it is freed, whether or
    // not the file was written.
    if (der)
        secKit_clearFree(der, len);
    ks_certListFree(&extra);
    secKit_pkeyFree(key);
    secKit_certFree(cert);
    secKit_errClear();
    return st;
}

namespace {

// Runs one export with a context and password of its own. -1 is kept for a context that could not
// be set up, while failures of the password or the export give the positive status numbers.
int exportWithProtectPassword(const char* cert, const char* key, const char* ca,
                              const char* out) {
    KsApp app{};
    if (csr_app_init(&app) != kGcOk) {
        ks_log(LOG_ERR, "csr_app_init failed");
        return -1;
    }
    char* password = nullptr;
    int st = ObtainCredProtectPassword(&password) == 0 && password ? 0 : kGcErrFailed;
    if (st == 0)
        st = ExportKeyAndCertsToPKCS12(&app, password, cert, key, ca, out);
    if (password) {
        secKit_cleanse(password, strlen(password));
        free(password);
    }
    cleanup_csr_app(&app);
    return st;
}

}  // namespace

// An existing PKCS#12 file is kept without comparing it with the certificate or key, so it has to
// be removed before a new one can be made.
int Convert_MIC_To_PKCS12() {
    if (fileExists(KsPath(KS_MIC_PFX))) {
        ks_log(LOG_INFO, "PFX file exist for MIC");
        return 0;
    }
    ks_log(LOG_INFO, "Starting exporting MIC key to PFX formart");
    const int st = exportWithProtectPassword(KsPath(KS_MIC_CERT), KsPath(KS_MIC_KEY),
                                             KsPath(KS_MIC_CA), KsPath(KS_MIC_PFX));
    if (st == 0)
        ks_log(LOG_INFO, "PFX file for MIC created");
    // The export's own status: a failure is not reported as success.
    return st;
}

int Convert_LSC_To_PKCS12(int force) {
    // force overrides only the check for an existing export; without an LSC there is still nothing
    // to do, which counts as 0.
    if (!force && fileExists(KsPath(KS_LSC_PFX))) {
        ks_log(LOG_INFO, "PFX file exist for LSC");
        return 0;
    }
    if (!fileExists(KsPath(KS_LSC_CERT))) {
        ks_log(LOG_INFO, "Phone LSC issued by CAPF not exist");
        return 0;
    }
    // The security service keeps the LSC's key as PKCS#1 and its CA only
    // when the CAPF gave one.
    const KsPath root(KS_LSC_ROOT);
    // The cast gives both arms of the choice the type const char*. A null CA path makes
    // ExportKeyAndCertsToPKCS12 leave the CA out, where the path of an absent file would fail the
    // export.
    const int st = exportWithProtectPassword(KsPath(KS_LSC_CERT), KsPath(KS_LSC_KEY),
                                             fileExists(root) ? static_cast<const char*>(root)
                                                              : nullptr,
                                             KsPath(KS_LSC_PFX));
    if (st == 0)
        ks_log(LOG_INFO, "PFX file for  LSC(CAPF Issued) cert is created");
    return st == -1 ? -1 : 0;
}
