// The CA chain: trust anchors, the table, analysis, verification and the
// saved files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "certs_status.h"
#include "gc_chain.h"
#include "gc_common.h"
#include "gc_http.h"
#include "gc_key.h"
#include "product_settings.h"
#include "sec_kit.h"

// Turns the certificates the CA sends into the files a certificate request reads. GC_fetchCAcerts
// drives the path: download, then fill, analyse, verify and save, and a failing step ends the run
// before the next. The steps share one CaChain. Filling sets the certificates and the count,
// analysis sets role and issuerIndex, verification reads issuerIndex and sets verified, and saving
// picks file names by role, so the order cannot change. The TrustTable is separate:
// GC_LoadTrustCerts must have filled it before verification, since signatures are traced back to
// its anchors.
#define GC_SRCFILE "gc_acquire.c"

namespace {

// Read when GC_LoadTrustCerts builds its paths, so a later change leaves anchors already loaded as
// they are.
std::string gAnchorDir = kGcAnchorDir;

// These masks fit the first byte of the X.509 key usage bit string, where bit 0 is the top bit:
// digitalSignature is bit 0 (0x80), keyEncipherment bit 2 (0x20) and keyCertSign bit 5 (0x04).
constexpr uint32_t kKuDigitalSignature = 0x80;
constexpr uint32_t kKuKeyEncipherment = 0x20;
constexpr uint32_t kKuKeyCertSign = 0x04;

const char* lowerRole(int32_t role) {
    switch (role) {
    case GC_ROLE_AUTH: return "auth";
    case GC_ROLE_ENCR: return "encr";
    case GC_ROLE_SIGN: return "sign";
    case GC_ROLE_CA: return "CA";
    // The backslash keeps the text at two question marks and two exclamation marks. Without it, a
    // compiler that honours trigraphs reads the first three characters as a vertical bar.
    default: return "?\?!!";
    }
}

// The library answers 0 for equal names. Comparing one certificate's subject with another's issuer
// finds a possible issuer by name only; the signature is tested later, in GC_VerifyCertChain.
bool sameName(const SecKitCert* a, SecKitName wa, const SecKitCert* b, SecKitName wb) {
    return secKit_certNamesEqual(a, wa, b, wb) == 0;
}

// A name the library cannot render becomes an empty string, which GC_AnalyzeCAchain replaces with
// a placeholder.
std::string nameText(const SecKitCert* c, SecKitName which) {
    char buf[512];
    if (secKit_certNameText(c, which, buf, sizeof buf) < 0)
        return "";
    return buf;
}

}  // namespace

void GC_setAnchorDir(const char* dir) { gAnchorDir = dir ? dir : kGcAnchorDir; }

const char* GC_roleName(int32_t role) {
    switch (role) {
    case GC_ROLE_AUTH: return "AUTH";
    case GC_ROLE_ENCR: return "ENCR";
    case GC_ROLE_SIGN: return "SIGN";
    case GC_ROLE_CA: return "CA";
    default: return "?\?!!";
    }
}

// Frees whatever pointer each slot holds, so a new table must be zeroed before its first use here
// or in GC_LoadTrustCerts.
void GC_emptyTrust(TrustTable* t) {
    if (!t)
        return;
    for (TrustAnchor& a : t->slot)
        secKit_certFree(a.cert);
    memset(t, 0, sizeof *t);
}

// Puts one DER certificate into the first unused slot, and the table owns the decoded certificate
// until GC_emptyTrust. Each failure returns 1 before the slot is touched, so the table stays as it
// was. Ids are not compared with those already present.
int GC_AddTrustCert(TrustTable* t, SecKitLib* lib, int id, const char* label,
                    const unsigned char* der, size_t len, int warn) {
    if (!t || !der || len == 0) {
        GC_LOG(GC_EROR, 1, "GC_AddTrustCert: bad arg");
        return 1;
    }
    TrustAnchor* free = nullptr;
    for (TrustAnchor& a : t->slot)
        if (!a.used) {
            free = &a;
            break;
        }
    if (!free) {
        GC_LOG(GC_EROR, 1, "GC_AddTrustCert: trust cert tbl full, can't add'");
        return 1;
    }
    SecKitCert* cert = secKit_certFromDer(lib, der, len);
    if (!cert) {
        secKit_errClear();
        GC_LOG(GC_EROR, 1, "GC_AddTrustCert: C_SetCertBER failed");
        return 1;
    }
    // Marked used only now that decoding has succeeded, because the searches of the table use a
    // slot's certificate once this flag is set.
    free->used = 1;
    free->id = id;
    free->warn = warn;
    free->cert = cert;
    if (label)
        snprintf(free->label, sizeof free->label, "%s", label);
    else
        snprintf(free->label, sizeof free->label, "id-%d", id);
    char fp[64];
    if (GC_certFingerprint(cert, fp, sizeof fp) != 0)
        snprintf(fp, sizeof fp, "<not determined");
    GC_LOGF(GC_INFO, 0, "GC_AddTrustCert: %sadded %s", warn ? "**WARN** " : "", free->label);
    GC_logPrintf("  subject name : %s\n\r", nameText(cert, SEC_KIT_SUBJECT).c_str());
    GC_logPrintf("  fingerprint  : %s\n\r", fp);
    return 0;
}

// Replaces the table's contents with the listed anchors. One that cannot be read or decoded is
// logged and left out, and the result is still 0, so its absence shows only when a certificate
// needs it. Slots fill in list order, which is also the order GC_VerifyCertChain searches them.
int GC_LoadTrustCerts(TrustTable* t, SecKitLib* lib) {
    struct Anchor {
        int id;
        const char* label;
        const char* shortName;
        int warn;
    };
    // Deployment data: each anchor is a DER file of the anchors' folder.
    static const Anchor kAnchors[] = {
        {1, "Varlo Root CA", "Varlo Root CA", 0},
        {7, "Varlo New  Root CA", "Varlo New Root CA", 1},
        {6, "Varlo Manufactering CA", "VMCA CA", 1},
        {2, "Varlo Enterprise CA 1", "Varlo Enterprise CA 1", 1},
        {3, "Varlo Enterprise CA 2", "Varlo Enterprise CA 2", 1},
        {5, "Varlo Development CA", "Varlo Development CA", 1},
    };
    GC_emptyTrust(t);
    for (size_t i = 0; i < sizeof kAnchors / sizeof kAnchors[0]; ++i) {
        if (i == 1)
            GC_LOG(GC_SYSL, 0, "GC_LoadTrustCerts: Varlo DEV Root CA not supported");
        const Anchor& a = kAnchors[i];
        // With the default folder, id 7 gives "/etc/obtaincred/anchor7.der".
        const std::string path = gAnchorDir + "/anchor" + std::to_string(a.id) + ".der";
        unsigned char* der = nullptr;
        unsigned int len = 0;
        // A read failure stays in st, which skips the add and is the status logged below.
        int st = GC_getBERdataFromFile(&der, &len, path.c_str());
        if (st == 0)
            st = GC_AddTrustCert(t, lib, a.id, a.label, der, len, a.warn);
        GC_freeData(der, len);
        if (st != 0)
            GC_LOGF(GC_EROR, st, "GC_LoadTrustCerts: add failed, %s", a.shortName);
    }
    return 0;
}

// Frees and zeroes the table, then restores the two fields whose empty value is not plain zero. An
// issuerIndex of 0 would claim that entry 0 is the issuer. As with the trust table, the memory
// must be zeroed before the first call.
void GC_emptyChain(CaChain* c) {
    if (!c)
        return;
    for (CaChainEntry& e : c->entry)
        secKit_certFree(e.cert);
    memset(c, 0, sizeof *c);
    for (int i = 0; i < kGcChainMax; ++i) {
        c->entry[i].index = i;
        c->entry[i].issuerIndex = -1;
    }
}

// Decodes the received certificates in their order, so entry i is the CA's certificate i. A bad
// argument or more than eight certificates leaves the old table alone. A certificate that fails to
// decode empties the table, so no partly filled chain reaches the analysis.
int GC_FillCAcertsTbl(CaChain* c, SecKitLib* lib, const GcDer* certs, int count) {
    if (!c || count < 1 || !certs) {
        GC_LOG(GC_EROR, 1, "GC_FillCAcertsTbl: no CA certs in chain");
        return 1;
    }
    if (count > kGcChainMax) {
        GC_LOGF(GC_EROR, 1, "GC_FillCAcertsTbl: chain has %d certs, can only handle max %d", count,
                kGcChainMax);
        return 1;
    }
    GC_emptyChain(c);
    for (int i = 0; i < count; ++i) {
        GC_LOGF(GC_DBUG, 0, "GC_FillCAcertsTbl: processing cert-%d in CA chain", i);
        SecKitCert* cert = secKit_certFromDer(lib, certs[i].data, certs[i].len);
        if (!cert) {
            secKit_errClear();
            GC_LOGF(GC_EROR, 1, "GC_FillCAcertsTbl: C_SetCertBER failed, cert-%d", i);
            GC_emptyChain(c);
            return 1;
        }
        c->entry[i].cert = cert;
        c->entry[i].present = 1;
    }
    // Set last: until here the count is the 0 left by GC_emptyChain.
    c->count = count;
    GC_LOGF(GC_DBUG, 0, "GC_FillCAcertsTbl: rcvd %d certs in CA chain", count);
    return 0;
}

// Gives each entry a role and links it to its issuer by name. Chains of one certificate or of
// three to eight are handled; two are refused, as they are when verifying and saving. For three or
// more, an AUTH, an ENCR and a CA certificate must be present, and the CA that issued an AUTH
// certificate becomes SIGN. It also writes caIssuerName, which is why cfg is not const.
int GC_AnalyzeCAchain(CaChain* c, GC_config* cfg) {
    if (!c || !cfg)
        return 1;
    if (c->count == 1) {
        GC_LOG(GC_WARN, 0, "GC_AnalyzeCAchain: CA chain w/ 1 cert, not fully supported");
        CaChainEntry& e = c->entry[0];
        if (!e.cert) {
            GC_LOG(GC_EROR, 1, "GC_AnalayzeCAchain: NULL cert");
            return 1;
        }
        // A lone certificate is taken as the signer without a look at its key usage. If it is not
        // self-issued, issuerIndex stays -1 and verification turns to the root anchor.
        e.role = GC_ROLE_SIGN;
        if (sameName(e.cert, SEC_KIT_SUBJECT, e.cert, SEC_KIT_ISSUER))
            e.issuerIndex = 0;
        GC_PrintCAchain(c);
        return 0;
    }
    if (c->count == 2) {
        GC_LOG(GC_EROR, 1, "GC_AnalyzeCAchain: don't know how to process CA chain w/ 2 certs");
        return 1;
    }
    if (c->count < 1 || c->count > kGcChainMax)
        return 1;
    // Indexed by role, GC_ROLE_NONE (0) to GC_ROLE_CA (4), so a new role needs a larger array here
    // and in GC_saveCAchain.
    bool have[5] = {};
    for (int i = 0; i < c->count; ++i) {
        CaChainEntry& e = c->entry[i];
        uint32_t ku = 0;
        if (!secKit_certKeyUsage(e.cert, &ku)) {
            GC_LOGF(GC_EROR, 1, "GC_AnalyzeCAchain: C_FindExtensionByType failed, cert-%d", i);
            return 1;
        }
        // The order decides when several bits are set. For 0xA0, signature plus encipherment, the
        // 0x04 test fails and the 0x20 test succeeds, giving ENCR. For 0x86 the 0x04 test succeeds
        // at once, giving CA.
        e.role = ku & kKuKeyCertSign        ? GC_ROLE_CA
                 : ku & kKuKeyEncipherment  ? GC_ROLE_ENCR
                 : ku & kKuDigitalSignature ? GC_ROLE_AUTH
                                            : GC_ROLE_NONE;
        if (e.role == GC_ROLE_NONE) {
            GC_LOGF(GC_EROR, 1, "GC_AnalyzeCAchain: failed to find cert type, cert-%d", i);
            return 1;
        }
        have[e.role] = true;
    }
    const char* missing = !have[GC_ROLE_AUTH]   ? "GC_AnalyzeCAchain: no 'auth' cert in chain"
                          : !have[GC_ROLE_ENCR] ? "GC_AnalyzeCAchain: no 'encr' cert in chain"
                          : !have[GC_ROLE_CA]   ? "GC_AnalyzeCAchain: no 'ca' cert in chain"
                                                : nullptr;
    if (missing) {
        GC_LOG(GC_EROR, 1, missing);
        return 1;
    }
    // Takes the first AUTH certificate whose issuer is among the CA entries. With entry 0 AUTH and
    // entry 1 ENCR, both issued by the CA in entry 2, the signer is 2.
    int signer = -1;
    for (int a = 0; a < c->count && signer < 0; ++a) {
        if (c->entry[a].role != GC_ROLE_AUTH)
            continue;
        for (int k = 0; k < c->count; ++k)
            if (c->entry[k].role == GC_ROLE_CA &&
                sameName(c->entry[k].cert, SEC_KIT_SUBJECT, c->entry[a].cert, SEC_KIT_ISSUER)) {
                signer = k;
                break;
            }
    }
    if (signer < 0) {
        GC_LOG(GC_EROR, 1, "GC_AnalyzeCAchain: no 'signer' cert in chain");
        return 1;
    }
    // Moves this entry from CA to SIGN, so that saving can tell it from other CA certificates,
    // which get no file. From here on an issuer may carry either role.
    c->entry[signer].role = GC_ROLE_SIGN;
    const std::string issuer = nameText(c->entry[signer].cert, SEC_KIT_SUBJECT).substr(0, 126);
    snprintf(cfg->caIssuerName, sizeof cfg->caIssuerName, "%s",
             issuer.empty() ? "< not determined >" : issuer.c_str());
    // Runs after the promotion and accepts both CA roles. The first matching subject wins, and a
    // self-issued CA normally finds itself: in the example above, entries 0, 1 and 2 all get
    // issuerIndex 2. No match is only a warning, since the issuer may be a trust anchor.
    for (int i = 0; i < c->count; ++i) {
        CaChainEntry& e = c->entry[i];
        e.issuerIndex = -1;
        for (int k = 0; k < c->count; ++k) {
            const int32_t r = c->entry[k].role;
            if ((r == GC_ROLE_SIGN || r == GC_ROLE_CA) &&
                sameName(c->entry[k].cert, SEC_KIT_SUBJECT, e.cert, SEC_KIT_ISSUER)) {
                e.issuerIndex = k;
                break;
            }
        }
        if (e.issuerIndex < 0)
            GC_LOGF(GC_WARN, 0, "GC_AnalyzeCAchain: no issuer in chain for cert-%d", i);
    }
    GC_PrintCAchain(c);
    return 0;
}

void GC_PrintCAchain(const CaChain* c) {
    if (!c)
        return;
    GC_logPrintf("\n\rGC_PrintCAchain: CA chain has %d certs\n\r", c->count);
    for (int i = 0; i < c->count; ++i) {
        const CaChainEntry& e = c->entry[i];
        GC_logPrintf("\n\r-- cert-%d in CA chain ---------------------------------- :\n\r", i);
        if (!e.present || !e.cert) {
            GC_logPrintf("  ** WARN ** no cert at idx %d\n\r", i);
            continue;
        }
        GC_logPrintf("  subject    : %s\n\r", nameText(e.cert, SEC_KIT_SUBJECT).c_str());
        GC_logPrintf("  issuer     : %s\n\r", nameText(e.cert, SEC_KIT_ISSUER).c_str());
        char by[32];
        // The wording rests on the issuer index alone, so "self signed" here means matching names,
        // not a checked signature.
        if (e.issuerIndex == i)
            snprintf(by, sizeof by, "self signed");
        else if (e.issuerIndex < 0)
            snprintf(by, sizeof by, "signer not known yet");
        else
            snprintf(by, sizeof by, "signed by cert-%d", e.issuerIndex);
        GC_logPrintf("  type       : %s (%s)\n\r", GC_roleName(e.role), by);
    }
}

namespace {

// Returns a pointer into the table, valid until the table is emptied, or null if no used slot has
// the id.
const TrustAnchor* anchorById(const TrustTable* t, int id) {
    for (const TrustAnchor& a : t->slot)
        if (a.used && a.id == id)
            return &a;
    return nullptr;
}

}  // namespace

// Verifies entry n against the key of its issuer, found in one of three ways: the root anchor when
// the issuer is not in the chain, an anchor of the same subject when the entry is its own issuer,
// or else the issuer's entry, which is verified first by recursion. It needs the issuerIndex
// values set by GC_AnalyzeCAchain. A failure returns 1 and leaves verified at 0.
int GC_VerifyCertChain(CaChain* c, const TrustTable* t, int n) {
    if (!c || !t || n < 0 || n >= kGcChainMax) {
        GC_LOG(GC_EROR, 1, "GC_VerifyCertChain: bad idx");
        return 1;
    }
    CaChainEntry& e = c->entry[n];
    if (e.verified) {
        GC_LOGF(GC_DBUG, 0, "GC_VerifyCertChain: cert-%d already verified", n);
        return 0;
    }
    if (!e.present || !e.cert) {
        GC_LOGF(GC_EROR, 1, "GC_VerifyCertChain: NULL cert-%d", n);
        return 1;
    }
    GC_LOGF(GC_DBUG, 0, "GC_VerifyCertChain: verifying cert-%d", n);
    const SecKitCert* signer = nullptr;
    if (e.issuerIndex < 0) {
        GC_LOGF(GC_DBUG, 0, "GC_VerifyCertChain: issuer not in chain for cert-%d", n);
        GC_LOGF(GC_DBUG, 0, "GC_VerifyCertChain: verify cert-%d w/ Varlo Root cert", n);
        // Only anchor 1 is tried for an issuer outside the chain. A certificate issued by another
        // anchor passes only if that anchor's certificate is in the chain as well.
        const TrustAnchor* root = anchorById(t, 1);
        if (!root) {
            GC_LOG(GC_EROR, 1, "GC_VerifyCertChain: failed to get Varlo Root cert");
            return 1;
        }
        signer = root->cert;
    } else if (e.issuerIndex == n) {
        GC_LOGF(GC_DBUG, 0, "GC_VerifyCertChain: cert-%d is self-signed", n);
        // A self-issued certificate proves nothing by its own signature, so an anchor with the
        // same subject must supply the key. The search stops at the first such name; a certificate
        // that copies the name but is signed with another key then fails the signature test below.
        for (const TrustAnchor& a : t->slot) {
            if (!a.used || !sameName(a.cert, SEC_KIT_SUBJECT, e.cert, SEC_KIT_SUBJECT))
                continue;
            GC_LOGF(GC_INFO, 0, "GC_VerifyCertChain: cert-%d matches trusted %s", n, a.label);
            if (a.warn)
                GC_LOGF(GC_WARN, 0, "GC_VerifyCertChain: ** WARN ** using %s", a.label);
            GC_LOGF(GC_DBUG, 0, "GC_VerifyCertChain: verify cert-%d w/ matched trusted cert", n);
            signer = a.cert;
            break;
        }
        if (!signer) {
            GC_LOGF(GC_EROR, 1, "GC_VerifyCertChain: cert-%d doesn't match any trusted cert", n);
            return 1;
        }
    } else {
        const int m = e.issuerIndex;
        GC_LOGF(GC_DBUG, 0, "GC_VerifyCertChain: cert-%d is issued by cert-%d", n, m);
        // The issuer must pass before its key is used, otherwise a signature would be traced to an
        // unproven certificate. The verified flag spares shared issuers a second check.
        if (!c->entry[m].verified) {
            if (GC_VerifyCertChain(c, t, m) != 0) {
                GC_LOGF(GC_EROR, 1, "GC_VerifyCertChain: failed to verify issuer cert-%d", m);
                return 1;
            }
        } else {
            GC_LOGF(GC_DBUG, 0, "GC_VerifyCertChain: issuer cert-%d already verified", m);
        }
        GC_LOGF(GC_DBUG, 0, "GC_VerifyCertChain: verifying cert-%d w/ issuer cert-%d", n, m);
        signer = c->entry[m].cert;
    }
    // The key is obtained here and freed whatever the outcome, while signer is only borrowed from
    // the chain or the trust table. Clearing the error queue keeps a failed check from showing up
    // in a later library call.
    SecKitPkey* key = secKit_certPubkey(signer);
    const bool ok = key && secKit_certVerifiedBy(e.cert, key) == 0;
    secKit_pkeyFree(key);
    secKit_errClear();
    if (!ok) {
        GC_LOGF(GC_EROR, 1, "GC_VerifyCertChain: cert-%d ** VERIFY FAILED **", n);
        return 1;
    }
    // A chain certificate whose validity has ended makes an identity no peer accepts.
    int64_t notBefore = 0, notAfter = 0;
    // Times are compared in seconds with the system clock; a certificate ending in this very
    // second still passes.
    if (secKit_certValidity(e.cert, &notBefore, &notAfter) != 0 ||
        notAfter < static_cast<int64_t>(time(nullptr))) {
        GC_LOGF(GC_EROR, 1, "GC_VerifyCertChain: cert-%d expired", n);
        return 1;
    }
    // Set only after both the signature and the validity test, because later calls return 0 on
    // this flag alone.
    e.verified = 1;
    GC_LOGF(GC_DBUG, 0, "GC_VerifyCertChain: cert-%d VERIFIED", n);
    return 0;
}

// Every entry must pass, not just those that will be saved; the first failure ends the check with
// 1. An issuer reached by recursion is already marked when the loop comes to it.
int GC_VerifyCAchain(CaChain* c, const TrustTable* t) {
    if (!c || !t)
        return 1;
    GC_LOG(GC_DBUG, 0, "GC_verifyCAchain: verifying CA chain (w/ SSLC-ME)");
    if (c->count < 1) {
        GC_LOG(GC_EROR, 1, "GC_VerifyCAchain: no certs in CA chain");
        return 1;
    }
    if (c->count == 2) {
        GC_LOG(GC_EROR, 1, "GC_VerifyCAchain: don't know how to verify CA chain w/ only 2 certs");
        return 1;
    }
    // A single certificate is checked as every entry is: saved unchecked, any
    // peer on the path could become the CA.
    if (c->count == 1)
        GC_LOG(GC_WARN, 0, "GC_VerifyCAchain: CA chain w/ only 1 cert, verified against the trust anchors");
    for (int i = 0; i < c->count; ++i) {
        if (GC_VerifyCertChain(c, t, i) != 0) {
            GC_LOGF(GC_EROR, 1, "GC_VerifyCAchain: failed to verify cert-%d", i);
            return 1;
        }
    }
    GC_LOG(GC_DBUG, 0, "GC_VerifyCAchain: CA cert chain verified");
    return 0;
}

// Writes the AUTH, ENCR and SIGN certificates to the configured names in the certificate
// directory. It relies on the roles and does not look at the verified flags, so GC_VerifyCAchain
// must have succeeded before. All checks on count and roles come before the first write, but a
// write that fails midway leaves the earlier files in place.
int GC_saveCAchain(const CaChain* c, const GC_config* cfg) {
    if (!c || !cfg || c->count < 1) {
        GC_LOG(GC_EROR, 1, "GC_saveCAchain: no cert in CA chain?!");
        return 1;
    }
    // The minimum follows the CA type: Microsoft needs three certificates, the other two types
    // one. Together with the refusal of two below, Keon and Verisign chains hold one or at least
    // three.
    int need = 0;
    if (cfg->caType == GC_CA_MICROSOFT)
        need = 3;
    else if (cfg->caType == GC_CA_KEON || cfg->caType == GC_CA_VERISIGN)
        need = 1;
    else {
        GC_LOG(GC_EROR, 1, "GC_saveCAchain: unsupported CA type");
        return 1;
    }
    if (c->count < need) {
        GC_LOGF(GC_EROR, 1, "GC_saveCAchain: got %d certs, need >= %d", c->count, need);
        return 1;
    }
    if (c->count == 2) {
        GC_LOG(GC_EROR, 1, "GC_saveCAchain: don't know how to process 2 cert chain");
        return 1;
    }
    bool have[5] = {};
    for (int i = 0; i < c->count; ++i)
        if (c->entry[i].role >= 0 && c->entry[i].role <= 4)
            have[c->entry[i].role] = true;
    if (c->count == 1 && !have[GC_ROLE_SIGN]) {
        GC_LOG(GC_EROR, 1, "GC_saveCAchain: no 'sign' cert");
        return 1;
    }
    // With three or more, all three files are required whatever the CA type.
    if (c->count >= 3)
        for (int32_t r : {GC_ROLE_AUTH, GC_ROLE_ENCR, GC_ROLE_SIGN})
            if (!have[r]) {
                GC_LOGF(GC_EROR, 1, "GC_saveCAchain: no '%s' cert", lowerRole(r));
                return 1;
            }
    char dir[4 * kGcTextLen];
    GC_dirPath(cfg, GC_DIR_CERT, dir, sizeof dir);
    for (int i = 0; i < c->count; ++i) {
        const CaChainEntry& e = c->entry[i];
        // Another CA certificate has no file of its own and is skipped. Two entries of the same
        // role go to the same path.
        const char* file = e.role == GC_ROLE_AUTH   ? cfg->caTrustedCertFile
                           : e.role == GC_ROLE_ENCR ? cfg->caRecipientCertFile
                           : e.role == GC_ROLE_SIGN ? cfg->caRootCertFile
                                                    : nullptr;
        if (!file)
            continue;
        const std::string path = std::string(dir) + "/" + file;
        GC_logPrintf("GC_saveCAchain: saving cert-%d ('%s') to <%s>\n\r", i, lowerRole(e.role),
                     path.c_str());
        if (GC_saveCertToFile(e.cert, path.c_str()) != 0) {
            GC_LOG(GC_EROR, 1, "GC_saveCAchain: GC_saveCertToFile failed");
            return 1;
        }
    }
    return 0;
}

// Returns 0 only when the chain was received, verified and saved. The chain must be zeroed or
// filled before the call, because filling it frees its old contents. On a failure after the
// download, chain may hold the new certificates, so its contents mean nothing without the result.
int GC_fetchCAcerts(GC_config* cfg, GC_app* app, CaChain* chain, const TrustTable* trust) {
    if (!cfg || !app || !app->configured || !chain || !trust) {
        GC_LOG(GC_EROR, 1, "GC_fetchCAcerts: app not initialized");
        return 1;
    }
    // The CA identifier of GetCACert is "keon" whatever the CA type.
    const std::string url = std::string(cfg->caUrl) + "?operation=GetCACert&message=keon";
    // Bounded, where a silent CA would otherwise hold the handset for ever.
    char limit[kProductSettingMax] = "";
    // Stays at 60 unless the setting gives a positive number; atoi turns a text without leading
    // digits into 0, which is ignored.
    int timeoutSec = 60;
    if (prodSet_get("obtaincred.ca.timeoutSec", limit, sizeof limit) == 0 && atoi(limit) > 0)
        timeoutSec = atoi(limit);
    // With the default of 2 retries there are three attempts and two pauses of 5 seconds, so a
    // silent CA takes about 3 * 60 + 2 * 5 = 190 seconds.
    const int attempts = 1 + cfg->fetchRetries;
    std::vector<std::vector<unsigned char>> ders;
    int st = 1;
    for (int i = 0; i < attempts && st != 0; ++i) {
        GC_LOGF(GC_INFO, 0, "GC_fetchCAcerts: contacting CA: %s", cfg->caUrl);
        GC_postGuiText("contacting CA...");
        GC_LOG(GC_INFO, 0, "GC_fetchCAcerts: will wait indefinitely for CA cert chain");
        GC_postGuiText("Waiting for CA to respond");
        GcHttpAnswer answer{};
        // An answer that yields no usable certificates counts as a failed attempt, just like a
        // failed download, and is retried.
        st = GC_httpGet(url, cfg->httpProxyUrl, timeoutSec, &answer) == 0 &&
                     GC_caCertsFromAnswer(answer, app->lib, &ders) == 0
                 ? 0
                 : 1;
        if (st == 0)
            break;
        GC_LOG(GC_EROR, st, "GC_fetchCAcerts: C_SelectCertByAttributes failed");
        // A stop request is seen only between attempts; it skips the pause and the remaining
        // retries and ends as a failure.
        if (i + 1 < attempts && !GC_stopRequested()) {
            GC_LOGF(GC_WARN, 0, "GC_fetchCAcerts: failed, retry %d more times", attempts - i - 1);
            GC_LOGF(GC_INFO, 0, "GC_fetchCAcerts: sleep %d sec before retrying", cfg->retrySeconds);
            GC_clock().sleepMs(static_cast<int64_t>(cfg->retrySeconds) * 1000);
        } else {
            GC_LOGF(GC_EROR, st, "GC_fetchCAcerts: failed %d retries, give up", cfg->fetchRetries);
            GC_postGuiText("Fetching CA Certificate failed");
            return st;
        }
    }
    GC_LOG(GC_INFO, 0, "GC_fetchCAcerts: received CA certs");
    std::vector<GcDer> list;
    // These entries only point into ders, which must stay unchanged until GC_FillCAcertsTbl has
    // decoded them.
    for (const auto& d : ders) list.push_back(GcDer{d.data(), d.size()});
    if (GC_FillCAcertsTbl(chain, app->lib, list.data(), static_cast<int>(list.size())) != 0) {
        GC_LOG(GC_EROR, 1, "GC_fetchCAcerts: GC_FillCAcertsTbl failed");
        return 1;
    }
    if (GC_AnalyzeCAchain(chain, cfg) != 0) {
        GC_LOG(GC_EROR, 1, "GC_fetchCAcerts: GC_AnalyzeCAchain failed");
        return 1;
    }
    if (GC_VerifyCAchain(chain, trust) != 0) {
        GC_LOG(GC_EROR, 1, "GC_fetchCAcerts: GC_VerifyCAchain failed");
        return 1;
    }
    GC_LOG(GC_INFO, 0, "GC_fetchCAcerts: saving CA certs to files...");
    if (GC_saveCAchain(chain, cfg) != 0) {
        GC_LOG(GC_EROR, 1, "GC_fetchCAcerts: GC_saveCAchain failed");
        return 1;
    }
    GC_LOG(GC_INFO, 0, "GC_fetchCAcerts: saved CA certs");
    return 0;
}
