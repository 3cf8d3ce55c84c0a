// The SCEP certificate request: the protection material, the PKCSReq with
// its proof-of-possession certificate, the CertRep's checks, the WAITING
// polls and the retries. One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gc_config.h"

struct SecKitCert;
struct SecKitPkey;

// Library statuses of a request.
constexpr int kGcErrNetwork = 1930;   // the CA cannot be reached, or no answer in time
constexpr int kGcErrScepCheck = 1920; // an answer that fails the SCEP checks
constexpr int kGcErrScepOther = 2565; // retried as well
constexpr int kGcErrNoCert = 1800;    // the CA returned no certificate

// What the request needs, loaded from the tree.
struct GC_pkInfo {
    SecKitCert* recipient;
    SecKitCert* trusted;
    SecKitCert* other;
    SecKitPkey* pub;
    SecKitPkey* pvt;
    unsigned char* name;
    unsigned int nameLen;
    unsigned char* extn;
    unsigned int extnLen;
};
int GC_loadPKinfo(const GC_config* cfg, GC_app* app, GC_pkInfo* info);
void GC_freePKinfo(GC_pkInfo* info);

// The PKCSReq of one run and what its answer must match.
struct GC_pkiProtect {
    SecKitCert* self;  // the proof-of-possession certificate
    char transId[64];
    unsigned char nonce[16];
    std::vector<unsigned char> csr;      // DER
    std::vector<unsigned char> message;  // the PKCSReq's DER
};
int GC_InitializePkiProtectInfo(const GC_config* cfg, GC_app* app, const GC_pkInfo* info,
                                GC_pkiProtect* prot);
void GC_freePkiProtect(GC_pkiProtect* prot);

// One exchange's answer: the CertRep's status, and on a grant the returned
// certificate that holds the handset's key (a new reference; else the first).
struct GcScepAnswer {
    int pkiStatus;
    int failInfo;  // SCEP's number n, -1 when absent
    SecKitCert* cert;
};
struct GcScepRequest {
    const GC_config* cfg;
    GC_app* app;
    const GC_pkInfo* info;
    const GC_pkiProtect* prot;
    int timeoutSec;
};
// One PKCSReq and its CertRep: 0 with the answer, kGcErrNetwork, or
// kGcErrScepCheck. Tests put a script in place of the HTTP one (null restores it).
using GcScepExchange = int (*)(const GcScepRequest* req, GcScepAnswer* out);
void GC_setScepExchange(GcScepExchange fn);
int GC_scepHttpExchange(const GcScepRequest* req, GcScepAnswer* out);
// The CertRep's bytes against the request: 0 with the answer, else kGcErrScepCheck.
int GC_scepCheckAnswer(const GcScepRequest* req, const unsigned char* der, size_t len,
                       GcScepAnswer* out);

const char* GC_pkiStatusText(int status, char* buf, size_t size);
// SCEP's failInfo n is the bit 1 << n of the texts.
const char* GC_pkiFailText(int failInfo, char* buf, size_t size);

int GC_acquireCert(const GC_config* cfg, GC_app* app);
// Base64 of the message with its "+", "/" and "=" escaped for a query.
std::string GC_scepQueryMessage(const std::vector<unsigned char>& der);
