// The user key pair, its three key files and the PKCS#10 request.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include "gc_common.h"
#include "keysmith.h"
#include "ks_priv.h"

namespace {

// 0 never generated, 1 running, 2 finished. The web server's CSR thread
// writes it while its pages read it: atomic, no lock.
std::atomic<int> csrGenStatus{0};
// Makes the atexit registration in generateRSAkeyPair happen once per process, however many key
// pairs are generated.
bool gExitHandlerSet = false;

// Both markers bring their own CR LF, the same line ending that base64Lines gives each line of the
// body.
constexpr const char* kCsrHeader = "-----BEGIN CERTIFICATE REQUEST-----\r\n";
constexpr const char* kCsrTrailer = "-----END CERTIFICATE REQUEST-----\r\n";

// Base64 in lines of 64 characters, each ended by CR LF.
std::string base64Lines(const unsigned char* d, size_t n) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out, line;
    // Three bytes form a 24-bit group and give four characters. Missing bytes count as zero and
    // their characters become '=': the single byte 0x4D gives v = 0x4D0000, indexes 19 and 16, and
    // so "TQ==".
    for (size_t i = 0; i < n; i += 3) {
        const unsigned v = static_cast<unsigned>(d[i] << 16 | (i + 1 < n ? d[i + 1] << 8 : 0) |
                                                 (i + 2 < n ? d[i + 2] : 0));
        line += a[(v >> 18) & 63];
        line += a[(v >> 12) & 63];
        line += i + 1 < n ? a[(v >> 6) & 63] : '=';
        line += i + 2 < n ? a[v & 63] : '=';
        // The line grows by four characters a round, so it meets 64 exactly, after 48 input bytes.
        if (line.size() == 64) {
            out += line + "\r\n";
            line.clear();
        }
    }
    // Holds the shorter last line. When n is a multiple of 48, zero included, nothing is left over
    // and no blank line is added.
    if (!line.empty())
        out += line + "\r\n";
    return out;
}

// DER: a length, an INTEGER of a magnitude (positive), a SEQUENCE around.
void derLen(std::string& o, size_t n) {
    // Lengths below 128 are their own single byte. Longer ones get a byte of 0x80 plus the count
    // of length bytes, then the length, highest byte first: 270 is 0x010E and becomes 82 01 0E.
    if (n < 0x80) {
        o += static_cast<char>(n);
        return;
    }
    unsigned char b[sizeof(size_t)];
    int k = 0;
    // Collects the bytes lowest first; the loop below reads b backwards to write them highest
    // first.
    for (size_t v = n; v; v >>= 8)
        b[k++] = static_cast<unsigned char>(v & 0xFF);
    o += static_cast<char>(0x80 | k);
    while (k)
        o += static_cast<char>(b[--k]);
}

// n >= 1. A magnitude whose top bit is set gets one 0x00 before it, so the
// INTEGER stays positive.
void derInteger(std::string& o, const unsigned char* m, size_t n) {
    // Stopping at one byte keeps the value zero encodable: the version comes out as 02 01 00.
    while (n > 1 && m[0] == 0) {  // minimal: no redundant leading zeros
        ++m;
        --n;
    }
    // Tested after the stripping, on the first byte that is really written. The magnitude 0x80
    // becomes 02 02 00 80, with the pad counted in the length.
    const bool pad = (m[0] & 0x80) != 0;
    o += '\x02';
    derLen(o, n + (pad ? 1 : 0));
    if (pad)
        o += '\0';
    o.append(reinterpret_cast<const char*>(m), n);
}

}  // namespace

// The value stays 2 after a run, whether it succeeded or failed, until the next generateCSR sets
// it to 1.
int getCSRGenStatus() { return csrGenStatus.load(); }

// Runs through atexit. If the process calls exit while generateCSR is still between its two
// ks_setGenStatus calls, this sets the status back to 0. An end by _exit or by a killing signal
// does not run it.
void exit_Handler() { ks_setGenStatus(0); }

// Writes version 0 and then the parts as INTEGERs in array order, so the array must already follow
// the field order of a PKCS#1 private key. On success the caller owns *der and releases it with
// secKit_clearFree; if a part is missing or memory runs out, *der is null and *len is 0.
int ks_encodePkcs1(const SecKitBytes parts[kSecKitRsaParts], unsigned char** der, size_t* len) {
    if (!parts || !der || !len)
        return -1;
    *der = nullptr;
    *len = 0;
    std::string body;
    const unsigned char zero = 0;
    derInteger(body, &zero, 1);  // version 0
    for (int i = 0; i < kSecKitRsaParts; ++i) {
        if (!parts[i].data || parts[i].len == 0) {
            secKit_cleanse(body.data(), body.size());
            return -1;
        }
        derInteger(body, parts[i].data, parts[i].len);
    }
    // 0x30 is the SEQUENCE tag. The length stands before the content, so the body has to be
    // complete before this header can be written.
    std::string seq("\x30", 1);
    derLen(seq, body.size());
    seq += body;
    secKit_cleanse(body.data(), body.size());
    unsigned char* out = static_cast<unsigned char*>(secKit_malloc(seq.size()));
    if (out)
        memcpy(out, seq.data(), seq.size());
    // Done before out is checked, so a failed allocation also passes through the wipe.
    secKit_cleanse(seq.data(), seq.size());
    if (!out)
        return -1;
    *der = out;
    *len = seq.size();
    return 0;
}

// Turns the kit's status into the kGc codes; every kit failure is reported as kGcErrMemory. After
// success the caller releases the parts with secKit_bytesClear.
int GetPvtKeyParams(const SecKitPkey* key, SecKitBytes parts[kSecKitRsaParts]) {
    if (!key || !parts)
        return kGcErrBadArg;
    return secKit_rsaComponents(key, parts) == 0 ? kGcOk : kGcErrMemory;
}

// Takes the key apart, encodes it as PKCS#1 DER and hands that to SaveEncryptKeyToFile. Returns 1
// if either of the first two steps fails, otherwise the status of the save.
int savePKCS1KeyToFile(KsApp* /*app*/, const SecKitPkey* key, const char* path) {
    SecKitBytes parts[kSecKitRsaParts] = {};
    if (GetPvtKeyParams(key, parts) != kGcOk) {
        ks_log(LOG_ERR, "savePKCS1KeyToFile: GetPvtKeyParams failed");
        return 1;
    }
    unsigned char* der = nullptr;
    size_t len = 0;
    const int enc = ks_encodePkcs1(parts, &der, &len);
    // Comes before the check of enc, so the key components are cleared whether or not the encoding
    // worked.
    secKit_bytesClear(parts, kSecKitRsaParts);
    if (enc != 0) {
        ks_log(LOG_ERR, "savePKCS1KeyToFile: ASN encode pkcs1 key failed");
        return 1;
    }
    const int st = SaveEncryptKeyToFile(der, static_cast<unsigned int>(len), path);
    // The DER holds the private key; it is cleared and freed whatever the save returned.
    secKit_clearFree(der, len);
    if (st != 0)
        ks_log(LOG_ERR, "savePKCS1KeyToFile: SaveEncryptKeyToFile failed");
    return st;
}

// On success the caller holds two references to one key object and must free both, as csr_genKey
// and genPKCS10CSR do. When generation fails, both outputs are null.
int generateRSAkeyPair(int bits, KsApp* app, SecKitPkey** pub, SecKitPkey** pvt) {
    if (!app || !pub || !pvt)
        return 1;
    *pub = *pvt = nullptr;
    if (!gExitHandlerSet) {
        gExitHandlerSet = true;
        atexit(exit_Handler);
    }
    ks_log(LOG_INFO, "generateRSAkeyPair: generating RSA keypair for %d bits", bits);
    SecKitPkey* pair = secKit_rsaGenerate(app->lib, bits);
    if (!pair) {
        secKit_errClear();
        ks_log(LOG_ERR, "generateRSAkeyPair: B_GenerateKeyPair failed");
        return 1;
    }
    ks_log(LOG_DEBUG, "generateRSAkeyPair: B_GenerateKeyPair ok");
    // One kit object holds both halves; each caller's reference is its own.
    *pvt = pair;
    *pub = secKit_pkeyRef(pair);
    return 0;
}

// Generates the pair and stores it in three files named after basePath. The early returns leave
// *pub and *pvt untouched, so the caller has to set them to null beforehand, as genPKCS10CSR does.
int csr_genKey(KsApp* app, int bits, const char* basePath, SecKitPkey** pub, SecKitPkey** pvt) {
    ks_log(LOG_DEBUG, "csr_genKey: will try %d times with timeout <%d> sec", 1, 0);
    if (bits != 512 && bits != 1024 && bits != 2048) {
        ks_log(LOG_ERR, "csr_genkey: unsupported key size <%d>, should be 512/1024/2048", bits);
        return 1;
    }
    if (!basePath || !pub || !pvt) {
        ks_log(LOG_ERR, "genKey: null key file names");
        return 1;
    }
    ks_log(LOG_DEBUG, "genKey: last try, so let run to completion");
    ks_log(LOG_DEBUG, "genKey: generating <%d> bit RSA keypair\n\r", bits);
    if (generateRSAkeyPair(bits, app, pub, pvt) != 0) {
        ks_log(LOG_ERR, "genKey: generateRSAkeyPair failed");
        return 1;
    }
    ks_log(LOG_DEBUG, "genKey: generateRSAkeyPair ok");
    std::string base(basePath);
    const std::string pubPath = base + ".pub", p8 = base + ".pvtPKCS8", p1 = base + ".pvtPKCS1";
    int st = 0;
    // Each else-if uses the comma operator to log the previous save's success and then try the
    // next save. The order is public, PKCS#8, PKCS#1, and the first failure skips the rest.
    if (saveKeyToFile(kKsKeyPublic, *pub, pubPath.c_str()) != 0) {
        ks_log(LOG_ERR, "genKey: SaveEncryptKeyToFile failed for pub key");
        st = 1;
    } else if (ks_log(LOG_DEBUG, "genKey: saved public key to <%s>", pubPath.c_str()),
               saveKeyToFile(kKsKeyPrivate, *pvt, p8.c_str()) != 0) {
        ks_log(LOG_ERR, "genKey: SaveEncryptKeyToFile failed for pkcs8 pvt key");
        st = 1;
    } else if (ks_log(LOG_DEBUG, "genKey: saved pkcs8 private key to <%s>", p8.c_str()),
               savePKCS1KeyToFile(app, *pvt, p1.c_str()) != 0) {
        ks_log(LOG_ERR, "genKey: savePKCS1KeyToFile failed for pkcs1 pvt key");
        st = 1;
    } else {
        ks_log(LOG_DEBUG, "genKey: saved pkcs1 private key to <%s>", p1.c_str());
    }
    if (st != 0) {
        // Each pointer carries its own reference, so both are freed. They are then set to null, so
        // that the frees at the end of genPKCS10CSR do not release them again.
        secKit_pkeyFree(*pub);
        secKit_pkeyFree(*pvt);
        *pub = *pvt = nullptr;
    }
    return st;
}

// Fills the slots in the order in which createNameObject later adds them to the subject. The
// values are copied, while oid points at string literals, so the slots outlive the table below.
void initNameObj(KsNameSlot slots[kKsNameSlots], const CsrRequest* req) {
    struct Field {
        const char* oid;
        SecKitStrTag tag;
        const char* text;
    };
    // The email is tagged IA5 because '@' is not in the PrintableString character set.
    const Field fields[kKsNameSlots] = {
        {"2.5.4.6", SEC_KIT_PRINTABLE, req->country},
        {"2.5.4.8", SEC_KIT_PRINTABLE, req->state},
        {"2.5.4.7", SEC_KIT_PRINTABLE, req->locality},
        {"2.5.4.10", SEC_KIT_PRINTABLE, req->organization},
        {"2.5.4.11", SEC_KIT_PRINTABLE, req->organizationalUnit},
        {"1.2.840.113549.1.9.1", SEC_KIT_IA5, req->email},
        {"2.5.4.3", SEC_KIT_PRINTABLE, req->commonName},
    };
    for (int i = 0; i < kKsNameSlots; ++i) {
        slots[i].oid = fields[i].oid;
        slots[i].tag = fields[i].tag;
        // The caller's field may lack its NUL: at most 32 bytes are taken.
        memcpy(slots[i].value, fields[i].text, kCsrFieldLen);
        slots[i].value[kCsrFieldLen] = '\0';
        // A value of exactly one space means "leave this attribute out".
        slots[i].present = strcmp(slots[i].value, " ") != 0;
        ks_log(LOG_DEBUG, "name attribute=%d\n", i);
        ks_log(LOG_DEBUG, "val=%s\n", slots[i].value);
    }
}

// Adds the present slots and stops at the first one refused. The caller keeps ownership of csr and
// must drop it after a failure, since earlier attributes may already be in it.
int createNameObject(SecKitCsr* csr, const KsNameSlot slots[kKsNameSlots]) {
    for (int i = 0; i < kKsNameSlots; ++i) {
        if (!slots[i].present)
            continue;
        const int st = secKit_csrAddName(csr, slots[i].oid, slots[i].tag, slots[i].value,
                                         kCsrFieldLen);
        if (st != 0) {
            ks_log(LOG_ERR, "createName: C_AddNameAVA failed");
            ks_log(LOG_ERR, "value tag is incompatible with attr type for <%s>\n\r",
                   slots[i].value);
            // A positive kit status becomes a bad argument, a negative one a general failure. The
            // results of secKit_csrSetKey are mapped the same way.
            return st > 0 ? kGcErrBadArg : kGcErrFailed;
        }
    }
    return kGcOk;
}

// Accepts null and attributes that were never filled. The reset makes a second call harmless.
void ks_attributesFree(KsAttributes* attrs) {
    if (attrs && attrs->der)
        ks_freeData(attrs->der, attrs->len);
    if (attrs) {
        attrs->der = nullptr;
        attrs->len = 0;
    }
}

// Loads ready-made BER data from the extension file. Every failure becomes kGcErrFile, which ends
// the generation in genPKCS10CSR. The result is released with ks_attributesFree.
int GetAttributesObject(KsAttributes* attrs, KsApp* /*app*/) {
    if (!attrs)
        return kGcErrBadArg;
    attrs->der = nullptr;
    attrs->len = 0;
    const int st = getBERdataFromFile(&attrs->der, &attrs->len, KsPath(KS_EXTN_FILE));
    return st == kGcOk ? kGcOk : kGcErrFile;
}

// Builds a request with subject, key and attributes but leaves the signing to the caller. attrs
// may be null. On failure the request is freed and *csr is null.
int CreatePkcs10Object(SecKitCsr** csr, KsApp* app, const KsNameSlot slots[kKsNameSlots],
                       const SecKitPkey* pub, const KsAttributes* attrs) {
    if (!csr || !app || !slots || !pub)
        return kGcErrBadArg;
    *csr = secKit_csrNew(app->lib);
    if (!*csr)
        return kGcErrMemory;
    int st = createNameObject(*csr, slots);
    if (st != kGcOk) {
        ks_log(LOG_ERR, "createName failed");
    } else {
        const int k = secKit_csrSetKey(*csr, pub, attrs ? attrs->der : nullptr,
                                       attrs ? attrs->len : 0);
        st = k == 0 ? kGcOk : k > 0 ? kGcErrBadArg : kGcErrFailed;
    }
    if (st != kGcOk) {
        secKit_csrFree(*csr);
        *csr = nullptr;
    }
    return st;
}

// Call it only once the subject, key and attributes are in place, because the signature covers
// them. The kit's status is returned unchanged.
int RSA_SignPkcs10Obj(SecKitCsr* csr, SecKitPkey* pvt) {
    const int st = secKit_csrSign(csr, pvt);
    if (st != 0)
        ks_log(LOG_ERR, "RSA_SignPkcs10Obj status=%d\n", st);
    return st;
}

int genPKCS10CSR(CsrRequest req) {
    KsApp app{};
    // Comes before the deletions, so if initialisation fails an earlier request file is left
    // alone.
    if (csr_app_init(&app) != kGcOk) {
        ks_log(LOG_ERR, "csr_app_init failed");
        return -1;
    }
    const KsPath csrPath(KS_USR_CSR);
    // The old request goes first, so that a run that fails later does not leave it to be taken for
    // the new one.
    GC_deleteFile(csrPath);
    GC_deleteFile(KsPath(KS_USR_PENDING));
    KsNameSlot slots[kKsNameSlots];
    initNameObj(slots, &req);
    SecKitPkey* pub = nullptr;
    SecKitPkey* pvt = nullptr;
    SecKitCsr* csr = nullptr;
    // Everything the common ending releases starts out null or empty, so that ending works
    // whichever step stopped the run.
    KsAttributes attrs{};
    unsigned char* der = nullptr;
    // Hides the derLen function above within this function.
    size_t derLen = 0;
    int st = kGcOk;
    // The subject first: a refused value ends the generation before a key
    // is made.
    csr = secKit_csrNew(app.lib);
    st = csr ? createNameObject(csr, slots) : kGcErrMemory;
    if (st != kGcOk) {
        ks_log(LOG_ERR, "createName failed");
    } else if (csr_genKey(&app, req.keySize, KsPath(KS_USR_KEY_BASE), &pub, &pvt) != 0) {
        ks_log(LOG_ERR, "csr_genKey failed");
        st = -1;
    } else {
        if ((st = GetAttributesObject(&attrs, &app)) == kGcOk) {
            const int k = secKit_csrSetKey(csr, pub, attrs.der, attrs.len);
            st = k == 0 ? kGcOk : k > 0 ? kGcErrBadArg : kGcErrFailed;
        }
        // An unsigned request is never saved: the signing status ends it.
        if (st == kGcOk)
            st = RSA_SignPkcs10Obj(csr, pvt);
        // From here each step runs only while st is kGcOk. st may hold the raw kit status from the
        // signing, so this relies on kGcOk being 0.
        if (st == kGcOk && secKit_csrToDer(csr, &der, &derLen) != 0)
            st = kGcErrFailed;
        if (st == kGcOk) {
            const std::string text = base64Lines(der, derLen);
            st = saveToFile(reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<unsigned int>(text.size()), kCsrHeader, kCsrTrailer,
                            csrPath);
        }
        if (st != kGcOk)
            ks_log(LOG_ERR, "RSA_GetInputToPkcs10Object(status = %d", st);
    }
    if (der)
        secKit_clearFree(der, derLen);
    ks_attributesFree(&attrs);
    secKit_csrFree(csr);
    secKit_pkeyFree(pub);
    secKit_pkeyFree(pvt);
    ks_log(LOG_DEBUG, "genPKCS10CSR status=%d", st);
    // The application state goes last, since the request and the keys were made with app.lib.
    cleanup_csr_app(&app);
    return st;
}

// Runs one whole generation in the calling thread and keeps two states around it: the atomic for
// getCSRGenStatus and the value given to ks_setGenStatus. Both are updated on failure too; only
// the return value tells the outcome.
int generateCSR(CsrRequest req) {
    // Raises the calling thread (Linux keeps a nice value per thread); not
    // restored, and refused quietly without the right to raise it.
    errno = 0;
    // -1 is also a valid nice value, so it counts as a refusal only when errno was set as well.
    if (nice(-20) == -1 && errno != 0)
        ks_log(LOG_DEBUG, "generateCSR: nice -20 refused, errno %d", errno);
    ks_setGenStatus(1);
    csrGenStatus = 1;
    const int ret = genPKCS10CSR(req);
    // Printed in hexadecimal: a return of -1 appears as ffffffff.
    ks_log(LOG_INFO, "generateCSR ret=%x", ret);
    csrGenStatus = 2;
    ks_setGenStatus(0);
    return ret;
}

int getUserCSRData(char** text) {
    if (!text)
        return kGcErrBadArg;
    return getdataFromFile(KsPath(KS_USR_CSR), text);
}

// Judges only by the request file: while it is found the installation counts as open. The answer
// is therefore also 1 when no request was ever made, or after DeleteUserCertificate.
int IsCertificateInstallationComplete() {
    if (GC_findFile(KsPath(KS_USR_CSR)) != 0)
        return 1;
    ks_log(LOG_INFO, "User Certificate Installation not complete.");
    return 0;
}

int DeleteUserCertificate() {
    const char* const files[] = {KS_USR_CERT, KS_USR_PFX, KS_USR_ROOT, KS_USR_PVT8,
                                 KS_USR_PVT1, KS_USR_CSR, KS_USR_PENDING};
    // Results of the single deletions are ignored, so a failure on one file does not keep the
    // others from being tried. Each KsPath temporary lives until its call returns.
    for (const char* f : files)
        GC_deleteFile(KsPath(f));
    return 0;
}
