// The finished installation: its verification, the info file, the modes of
// the tree and its removal. One thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gc_config.h"

struct SecKitCert;
struct SecKitPkey;

constexpr int kGcInfoTextLen = 100;
// What the last verification computed, for the info file; empty until then.
struct GC_installInfo {
    char issuerFingerprint[kGcInfoTextLen];
    char phoneFingerprint[kGcInfoTextLen];
    char phoneSerial[kGcInfoTextLen];
    char validFrom[kGcInfoTextLen];
    char validTo[kGcInfoTextLen];
};
GC_installInfo* GC_info();
void GC_clearInfo();

constexpr const char* kGcInstallerVersion = "1.0, built with <CertC-2.0.1/CryptoC-5.2.2>";

// The three CA files the request and the verification use.
const char* GC_recipientCertName(const GC_config* cfg);
const char* GC_trustedCertName(const GC_config* cfg);
// certDir/name
const char* GC_certPath(const GC_config* cfg, const char* name, char* out, unsigned size);

int GC_verifyInstall(const GC_config* cfg, GC_app* app);
// "AA-BB-..." of the MD5 digest of the DER: 0, else 1 (buf left empty).
int GC_GetFingerprint(const SecKitCert* cert, char* buf, size_t size);
// The serial number as "01-02-..."; empty when longer than 32 bytes.
int GC_GetSerial(const SecKitCert* cert, char* buf, size_t size);
// "[UTC] <asctime>" of the start and end, "<not determined>" when absent (<= 0).
int GC_GetValidityTimes(const SecKitCert* cert, char* from, char* to, size_t size);
void GC_formatTime(int64_t t, char* buf, size_t size);
int GC_checkNameInCert(const SecKitCert* cert, const char* commonName);
int GC_checkPubKeyInCert(const GC_config* cfg, const SecKitCert* cert, const SecKitPkey* pub);
int GC_checkRsaEncrDecr(const GC_config* cfg, const SecKitPkey* pub, SecKitPkey* pvt);
int GC_checkRsaSignVerify(const SecKitPkey* pub, SecKitPkey* pvt);

int GC_createInfoFile(const GC_config* cfg);
void GC_printSummary(const GC_config* cfg);
int GC_setAccessRights(const GC_config* cfg);
int GC_deleteInstall(const GC_config* cfg);
