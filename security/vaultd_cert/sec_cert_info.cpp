/*
 * Fills a CertInfo record from the phone's stored MIC or LSC and prints it. obtainCredInfo()
 * resets the record, borrows the certificate, lets secCert_summary() extract the fields and
 * releases it again; the dump functions go through the same path. The parts are read
 * independently, so one that can't be read stays zero while the others are filled. Callers learn
 * from hasCert, not from the return value, whether a certificate was found.
 */
#include "sec_cert_info.h"

#include <cstdio>
#include <cstring>

#include "sec_kit.h"
#include "sec_log.h"
#include "sec_res.h"

static const char kSecLogModule[] = "vaultd_cert/sec_cert_info";

namespace {

constexpr size_t kNameWork = 256;

// One-line name into an 80-byte field, cut to 79 characters.
uint32_t putName(const SecKitCert* cert, SecKitName which, char* field, size_t size,
                 const char* tooBig) {
    char work[kNameWork];
    const int full = secKit_certNameLine(cert, which, work, sizeof work);
    if (full < 0)
        return 0;
    // A name of 79 characters fits an 80-byte field with its terminator; one of 80 is logged and
    // loses its last character.
    if (static_cast<size_t>(full) >= size)
        SEC_LOG(SEC_WARN, "%s", tooBig);
    const size_t n = strnlen(work, size - 1);
    memcpy(field, work, n);
    field[n] = '\0';
    // The length includes the terminator, so even an empty name gives 1, and 0 means the name
    // could not be read.
    return static_cast<uint32_t>(n + 1);
}

// Seconds since the epoch into the record's u32: before 1970 is 0, after
// 2106 the last second the field can hold.
uint32_t clampTime(int64_t t) {
    if (t < 0)
        return 0;
    return t > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(t);
}

}  // namespace

int obtainCredInfo(CertInfo* info) {
    if (!info) {
        SEC_LOG(SEC_EROR, "null arg");
        return 1;
    }
    // The type is the caller's input inside the output record, so it is saved across the memset.
    const uint32_t type = info->certType;
    memset(info, 0, sizeof *info);
    info->certType = type;
    if (type > SEC_ID_LSC) {
        SEC_LOG(SEC_EROR, "unknown cert type specified (%d), not MIC or LSC",
                static_cast<int>(type));
        return 0;
    }
    const char* name = type == SEC_ID_LSC ? "LSC" : "MIC";
    int present = 0;
    SecKitCert* cert = secRes_certRef(static_cast<int>(type), &present);
    if (!cert) {
        SEC_LOG(SEC_WARN, "** phone has no %s", name);
        return 0;
    }
    secCert_summary(cert, present, info);
    secKit_certFree(cert);
    return 0;
}

// Doesn't clear the record, so the caller has to zero it and set certType first; that type is used
// just for the log texts.
void secCert_summary(const SecKitCert* cert, int present, CertInfo* info) {
    if (!cert || !info)
        return;
    const char* name = info->certType == SEC_ID_LSC ? "LSC" : "MIC";
    info->hasCert = 1;
    info->isValid = present ? 1 : 0;
    if (!present)
        SEC_LOG(SEC_WARN, "** phone's %s doesn't seem valid? bad cert/pkey?!", name);
    unsigned char md[kSecKitMaxDigestLen];
    unsigned mdLen = 0;
    if (secKit_certDigest(cert, SEC_KIT_MD5, md, &mdLen) == 0 && mdLen >= kSecKitMd5Len) {
        memcpy(info->fingerprint, md, kSecKitMd5Len);
        info->fingerprintLength = kSecKitMd5Len;
    } else {
        SEC_LOG(SEC_WARN, "cert fingerprint failed for %s", name);
    }
    info->subjectLength = putName(cert, SEC_KIT_SUBJECT, info->subject, sizeof info->subject,
                                  "subject name too big, may be truncated");
    info->issuerLength = putName(cert, SEC_KIT_ISSUER, info->issuer, sizeof info->issuer,
                                 "issuer name too big, may be truncated");
    const unsigned char* serial = nullptr;
    size_t serialLen = 0;
    // A serial that doesn't fit is left out entirely, with length 0, because a shortened one would
    // look like a different valid serial.
    if (secKit_certSerial(cert, &serial, &serialLen) == 0 && serialLen >= 1 &&
        serialLen <= sizeof info->serial) {
        memcpy(info->serial, serial, serialLen);
        info->serialLength = static_cast<uint32_t>(serialLen);
    }
    int64_t from = 0, to = 0;
    if (secKit_certValidity(cert, &from, &to) == 0) {
        info->notBefore = clampTime(from);
        info->notAfter = clampTime(to);
    }
}

void dumpCertInfo(uint32_t certType) {
    CertInfo info{};
    info.certType = certType;
    // The result can be ignored: it is nonzero just for a null record, and after an unknown type
    // or a missing certificate the zeroed fields print as empty.
    obtainCredInfo(&info);
    secPrintf("    cert type   : %s\n", certType == SEC_ID_LSC   ? "LSC"
                                         : certType == SEC_ID_MIC ? "MIC"
                                                                  : "unknown");
    secPrintf("      has cert  : %s\n", info.hasCert ? "YES" : "** NO **");
    secPrintf("      is valid  : %s\n",
              info.isValid ? "YES" : info.hasCert ? "** NO ** (no pkey?!)" : "NO");
    secPrintf("      fingerprt : %u bytes\n", info.fingerprintLength);
    secHexDump(info.fingerprint, info.fingerprintLength);
    secPrintf("      subject   : %u bytes\n", info.subjectLength);
    secHexDump(info.subject, info.subjectLength);
    secPrintf("      issuer    : %u bytes\n", info.issuerLength);
    secHexDump(info.issuer, info.issuerLength);
    secPrintf("      serial    : %u bytes\n", info.serialLength);
    secHexDump(info.serial, info.serialLength);
    secPrintf("      not befor : %u (seconds, gmtime)\n", info.notBefore);
    secPrintf("      not after : %u (seconds, gmtime)\n", info.notAfter);
}

void dumpAllCertInfo() {
    secPrintf(" * BEGIN cert info\n");
    dumpCertInfo(SEC_ID_MIC);
    dumpCertInfo(SEC_ID_LSC);
    secPrintf(" * END   cert info\n");
}
