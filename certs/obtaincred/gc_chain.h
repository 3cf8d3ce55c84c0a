// The CA chain the enrolment CA sends (GetCACert): its table, the roles of
// its certificates, the check against the trust anchors and the files the
// request needs. One thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gc_config.h"

struct SecKitCert;
struct SecKitLib;

constexpr int kGcChainMax = 8;
constexpr int kGcAnchorMax = 8;

enum CaCertRole : int32_t {
    GC_ROLE_NONE = 0,
    GC_ROLE_AUTH = 1,  // the registration authority's signing certificate
    GC_ROLE_ENCR = 2,  // its encryption certificate
    GC_ROLE_SIGN = 3,  // the CA that issued the signing certificate
    GC_ROLE_CA = 4,    // another CA certificate
};

struct CaChainEntry {
    int32_t present;
    int32_t index;
    int32_t issuerIndex;  // -1: not in the chain
    int32_t role;
    int32_t verified;
    SecKitCert* cert;
};
struct CaChain {
    CaChainEntry entry[kGcChainMax];
    int32_t count;
};

struct TrustAnchor {
    int32_t used;
    int32_t id;
    char label[32];
    int32_t warn;  // 1: a warning whenever it is used
    SecKitCert* cert;
};
struct TrustTable {
    TrustAnchor slot[kGcAnchorMax];
};

// The anchors' folder ("/etc/obtaincred": anchor<id>.der); tests point it
// at their own (null restores it).
constexpr const char* kGcAnchorDir = "/etc/obtaincred";
void GC_setAnchorDir(const char* dir);

void GC_emptyTrust(TrustTable* t);
int GC_AddTrustCert(TrustTable* t, SecKitLib* lib, int id, const char* label,
                    const unsigned char* der, size_t len, int warn);
int GC_LoadTrustCerts(TrustTable* t, SecKitLib* lib);

void GC_emptyChain(CaChain* c);
// The received certificates (DER, in the CA's order).
struct GcDer {
    const unsigned char* data;
    size_t len;
};
int GC_FillCAcertsTbl(CaChain* c, SecKitLib* lib, const GcDer* certs, int count);
int GC_AnalyzeCAchain(CaChain* c, GC_config* cfg);
void GC_PrintCAchain(const CaChain* c);
int GC_VerifyCAchain(CaChain* c, const TrustTable* t);
int GC_VerifyCertChain(CaChain* c, const TrustTable* t, int n);
int GC_saveCAchain(const CaChain* c, const GC_config* cfg);
const char* GC_roleName(int32_t role);
// GetCACert from the configured CA (through its proxy), 1 + fetchRetries
// attempts retrySeconds apart, each bounded by the product setting
// obtaincred.ca.timeoutSec (60 s); then fill, analyse, verify and save.
int GC_fetchCAcerts(GC_config* cfg, GC_app* app, CaChain* chain, const TrustTable* trust);
