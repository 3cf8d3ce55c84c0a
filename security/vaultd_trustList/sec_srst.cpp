/*
 * Keeps a small fixed list of SRST gateways and of authority certificates that sign for them,
 * mirrors it in a cache file and rates gateways as secure or not. An entry enters through
 * addLocked, which checks its path and certificate before it fills a slot; lookups copy results or
 * take a certificate reference under the lock and work on them after releasing it. Everything
 * hangs on the installed trust list: without it the cache is deleted on loading, additions are
 * refused and lookups answer NONSECURE. The trust list must therefore be loaded before initSRST.
 * Helpers whose names end in Locked expect the caller to hold the list's lock, which is not
 * recursive.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "sec_ctl.h"
#include "sec_err.h"
#include "sec_log.h"
#include "sec_req.h"
#include "sec_res.h"
#include "sec_srvlist.h"
#include "sec_util.h"

static const char kSecLogModule[] = "vaultd_trustList/sec_srst";

namespace {

// lock: every entry, the save flag and the cache file. Changes hold it from
// start to end (two changes never interleave); lookups copy what they need
// under it, so no reader sees an entry half-filled or half-freed.
struct SrstList {
    std::mutex lock;
    SrvListEntry entries[kSrstMaxEntries] = {};
    // False while loadSRSTcache fills the list, so that adding cached entries does not write the
    // cache back each time.
    bool save = true;
};

SrstList& sl() {
    static SrstList s;
    return s;
}

void cachePath(char* out, size_t size) { secRes_path(out, size, secRes_varDir(), "srstCache"); }

bool ipLenOk(const char* ip) {
    if (!ip)
        return false;
    const size_t n = strnlen(ip, 20);
    return n >= 7 && n <= 18;
}

int saveLocked() {
    if (!sl().save)
        return 0;
    char path[256];
    cachePath(path, sizeof path);
    return srvList_saveCache("SRST", path, sl().entries, kSrstMaxEntries);
}

void clearLocked() {
    for (auto& e : sl().entries)
        srvList_free(&e);
}

// The certificate rules of an entry whose file is loaded: gateways take any
// certificate, an authority entry (no address) must be one that signs.
int checkCert(SrvListEntry* e, const char* ip, SecErrOut* err) {
    // On failure the entry may already own file bytes or a certificate, so the caller has to
    // release it with srvList_free. The ip argument is for the log; the entry's own address
    // decides whether it is an authority.
    int loadErr = 0;
    if (srvList_loadFile(e->certPath, &e->file, &loadErr) != 0) {
        SEC_LOG(SEC_EROR, "SRST %s certFile <%s> failed to load, errno %d", ip, e->certPath,
                loadErr);
        // A failed load with error number 0 means that the file was opened but had no usable
        // content, so it gets an internal "empty" error instead of a system one.
        if (loadErr == 0)
            secErrOut_set(err, SEC_ERR_INTERNAL, SEC_INTERNAL_TOO_SMALL,
                          "empty SRST or issuer cert");
        else
            secErrOut_set(err, SEC_ERR_SYS, static_cast<uint32_t>(loadErr), strerror(loadErr));
        return 1;
    }
    e->cert = secKit_certFromDer(secRes_kitLib(), e->file.data, e->file.len);
    if (!e->cert) {
        SEC_LOG(SEC_EROR, "SRST %s certFile <%s> has bad cert?!", ip, e->certPath);
        secErrOut_set(err, SEC_ERR_CERT, SEC_CERT_BAD_SRVR_CERT, "bad SRST cert");
        return 1;
    }
    // Records that the file was parsed as a certificate. lookupSRST reads it to tell a gateway
    // with its own certificate from one that relies on an authority.
    e->certValid = 1;
    // An entry without an address is an authority. It must pass four tests in turn: a key usage
    // extension, the right to sign certificates in it, basic constraints, and the CA value in
    // those. A gateway entry skips them all.
    const bool authority = e->ip[0] == '\0';
    uint32_t usage = 0;
    const int hasUsage = secKit_certKeyUsage(e->cert, &usage);
    if (hasUsage && (usage & kSecKitKuKeyCertSign))
        e->isCA = 1;
    if (authority && !hasUsage) {
        SEC_LOG(SEC_EROR, "SRST CA cert has no key usage extn");
        secErrOut_set(err, SEC_ERR_CERT, SEC_CERT_BAD_SRVR_CERT, "SRST CA has no key usage");
        return 1;
    }
    if (authority && !(usage & kSecKitKuKeyCertSign)) {
        SEC_LOG(SEC_EROR, "SRST CA cert has no 'sign cert' key extn");
        secErrOut_set(err, SEC_ERR_CERT, SEC_CERT_BAD_SRVR_CERT, "SRST CA has no 'sign' extn");
        return 1;
    }
    int ca = 0;
    const int hasConstraints = secKit_certBasicConstraints(e->cert, &ca);
    e->isCA = hasConstraints ? static_cast<uint8_t>(ca) : 0;
    if (authority && !hasConstraints) {
        SEC_LOG(SEC_EROR, "SRST CA has no basic constraints");
        secErrOut_set(err, SEC_ERR_CERT, SEC_CERT_BAD_SRVR_CERT, "SRST CA no basic constraints");
        return 1;
    }
    if (authority && !ca) {
        SEC_LOG(SEC_EROR, "SRST CA doesn't have 'CA' role set");
        secErrOut_set(err, SEC_ERR_CERT, SEC_CERT_BAD_SRVR_CERT, "SRST CA no 'CA' role");
        return 1;
    }
    return 0;
}

// Null and empty arguments mean the same. An address may come with a file, with "non_secure" or
// with no path; no address means an authority and needs a file. An address with no path is stored
// without a certificate and can still be rated secure if the list holds a CA.
int addLocked(const char* ip, const char* certPath, SecErrOut* err) {
    const char* addr = ip ? ip : "";
    if (addr[0] && !ipLenOk(addr)) {
        SEC_LOG(SEC_EROR, "NULL/bad ipAddr for SRST");
        secErrOut_set(err, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "NULL/bad ip addr");
        return 1;
    }
    const char* path = certPath ? certPath : "";
    const bool nonSecure = strcmp(path, "non_secure") == 0;
    bool haveFile = false;
    if (path[0] && !nonSecure) {
        int notFound = 0;
        if (srvList_checkCertPath("SRST", addr, path, err, &notFound) != 0)
            return 1;
        haveFile = true;
    }
    if (!addr[0] && !haveFile) {
        SEC_LOG(SEC_EROR, "certFile for SRST CA not specified or found");
        secErrOut_set(err, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "no SRST CA cert");
        return 1;
    }
    // The configured gateway is added again at every start after the cache
    // is loaded: an equal entry is kept once, so the list does not fill up.
    for (const auto& e : sl().entries) {
        // Address and path must both match, so one address may appear twice with different
        // certificate files, and findSRSTEntry then returns both. The test precedes the search for
        // a slot, so repeating an entry succeeds even when the list is full.
        if (e.inUse && strncmp(e.ip, addr, sizeof e.ip) == 0 &&
            strncmp(e.certPath, path, sizeof e.certPath) == 0) {
            SEC_LOG(SEC_GENR, "SRST %s <%s> already in list", e.ip, e.certPath);
            return 0;
        }
    }
    SrvListEntry* slot = nullptr;
    // The first unused slot is taken, so gaps are filled again: with slots 0 to 2 in use, deleting
    // 1 puts the next entry in 1, ahead of the older one in 2. List order is thus not the order of
    // adding.
    for (auto& e : sl().entries)
        if (!e.inUse && !slot)
            slot = &e;
    if (!slot) {
        SEC_LOG(SEC_EROR, "failed to add SRST %s, list is full", addr);
        secErrOut_set(err, SEC_ERR_INTERNAL, SEC_INTERNAL_NO_RESOURCE, "SRST list full");
        return 1;
    }
    // Built aside so that a failed certificate check leaves the list untouched. On success the
    // plain copy into the slot hands over the file bytes and the certificate, so this local entry
    // must not be freed after it.
    SrvListEntry e{};
    snprintf(e.ip, sizeof e.ip, "%s", addr);
    snprintf(e.certPath, sizeof e.certPath, "%s", path);
    e.nonSecure = nonSecure ? 1 : 0;
    if (haveFile && checkCert(&e, addr, err) != 0) {
        srvList_free(&e);
        return 1;
    }
    e.inUse = 1;
    *slot = e;   // the entry appears whole, under the lock
    saveLocked();
    return 0;
}

}  // namespace

int loadSRSTcache() {
    std::lock_guard<std::mutex> g(sl().lock);
    char path[256];
    cachePath(path, sizeof path);
    // No cache file is the normal case of a first start and counts as success.
    if (secFindFile(path) != 0)
        return 0;
    // Cached entries were accepted under a trust list. If none is installed now, the file is
    // removed rather than kept for a later list.
    if (ctlState() != CTL_STATE_INSTALLED) {
        SEC_LOG(SEC_WARN, "no CTL, can't trust SRST cache, deleting");
        secDelFile(path);
        return 0;
    }
    char ips[kSrstMaxEntries][20];
    char paths[kSrstMaxEntries][128];
    int n = 0;
    const int rc = srvList_readCache("SRST", path, ips, paths, kSrstMaxEntries, &n);
    // The entries are already in the local arrays, so the list can be filled without touching the
    // file. An entry that is refused now, for instance because its certificate is gone, is skipped
    // and stays in the cache file until the next save.
    sl().save = false;
    for (int i = 0; i < n; ++i)
        addLocked(ips[i], paths[i], nullptr);
    sl().save = true;
    // Reports how reading the cache went; refused entries do not change it.
    return rc;
}

int saveSRSTcache() {
    std::lock_guard<std::mutex> g(sl().lock);
    return saveLocked();
}

int delSRSTcache() {
    char path[256];
    cachePath(path, sizeof path);
    return secDelFile(path);
}

int initSRST() {
    {
        // The lock is released at the end of this block because loadSRSTcache takes it again, and
        // a second lock by the same thread would hang.
        std::lock_guard<std::mutex> g(sl().lock);
        clearLocked();
        sl().save = true;
    }
    loadSRSTcache();
    return 0;
}

int addSRST(const char* ip, const char* certPath, SecErrOut* err) {
    if (ctlState() != CTL_STATE_INSTALLED) {
        SEC_LOG(SEC_EROR, "** no CTL, can't trust Config file");
        secErrOut_set(err, SEC_ERR_CTL, SEC_CTL_NOT_FOUND, "no CTL");
        return 1;
    }
    // Held over the whole addition, including the loading of the certificate file and the save, so
    // two additions cannot pick the same slot.
    std::lock_guard<std::mutex> g(sl().lock);
    return addLocked(ip, certPath, err);
}

int delSRST(const char* ip, SecErrOut* err) {
    // The empty address of an authority entry fails this test, so authorities cannot be deleted
    // one by one; they leave with clearSRSTList or initSRST.
    if (!ipLenOk(ip)) {
        SEC_LOG(SEC_EROR, "NULL/bad ipAddr for SRST");
        secErrOut_set(err, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "NULL/bad ip addr");
        return 1;
    }
    std::lock_guard<std::mutex> g(sl().lock);
    int removed = 0;
    // Goes through the whole list, since one address can have several entries with different
    // certificate files. Finding none is logged and still returns 0.
    for (auto& e : sl().entries) {
        if (e.inUse && strncmp(e.ip, ip, sizeof e.ip) == 0) {
            srvList_free(&e);
            ++removed;
        }
    }
    if (removed == 0)
        SEC_LOG(SEC_GENR, "SRST %s not in list", ip);
    saveLocked();
    return 0;
}

int clearSRSTList() {
    std::lock_guard<std::mutex> g(sl().lock);
    clearLocked();
    // delSRSTcache takes no lock itself, which is why it can be called here. Doing it under the
    // lock keeps an addition from saving a new cache between the clearing and the deletion.
    delSRSTcache();
    return 0;
}

int countSRSTUsed() {
    std::lock_guard<std::mutex> g(sl().lock);
    int n = 0;
    for (const auto& e : sl().entries)
        n += e.inUse ? 1 : 0;
    return n;
}

int countSRSTCA() {
    std::lock_guard<std::mutex> g(sl().lock);
    int n = 0;
    // A gateway whose own certificate has the CA value counts as well as the entries without an
    // address.
    for (const auto& e : sl().entries)
        n += e.inUse && e.isCA ? 1 : 0;
    return n;
}

int findSRSTEntry(const char* ip, SrstMatch* out, int max) {
    if (!ipLenOk(ip)) {
        SEC_LOG(SEC_EROR, "%s ip address <%s>", ip ? "bad" : "NULL", ip ? ip : "");
        return 0;
    }
    std::lock_guard<std::mutex> g(sl().lock);
    int n = 0;
    for (const auto& e : sl().entries) {
        // Once max copies are made the remaining matches are passed over, so the returned count is
        // at most max and gives no sign of more.
        if (!e.inUse || strncmp(e.ip, ip, sizeof e.ip) != 0 || n >= max)
            continue;
        SrstMatch& m = out[n++];
        m = SrstMatch{};
        memcpy(m.ip, e.ip, sizeof m.ip);
        memcpy(m.certPath, e.certPath, sizeof m.certPath);
        m.fileLen = e.file.len;
        // The extra reference keeps the certificate alive for the caller even if the entry is
        // deleted after the lock is released. Each result must therefore go through srstMatchFree.
        m.cert = e.cert ? secKit_certRef(e.cert) : nullptr;
        m.certValid = e.certValid;
        m.isCA = e.isCA;
        m.nonSecure = e.nonSecure;
    }
    return n;
}

void srstMatchFree(SrstMatch* m, int n) {
    for (int i = 0; i < n; ++i) {
        secKit_certFree(m[i].cert);
        // The pointer is cleared so that the array holds no stale certificate after the call.
        m[i].cert = nullptr;
    }
}

// Rates the address by its first entry and by the number of CA entries in the list. No trust list
// gives NONSECURE with an error set, while an address that is not listed gives NOT_FOUND with
// none.
int lookupSRST(const char* ip, SecErrOut* err) {
    secErrOut_set(err, SEC_ERR_NONE, 0, "");
    if (ctlState() != CTL_STATE_INSTALLED) {
        SEC_LOG(SEC_GENR, "no CTL, treat SRST as non-secure");
        secErrOut_set(err, SEC_ERR_CTL, SEC_CTL_NOT_FOUND, "no CTL");
        return SEC_RES_NONSECURE;
    }
    if (!ipLenOk(ip)) {
        secErrOut_set(err, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "NULL/bad ip addr");
        return SEC_RES_NOT_FOUND;
    }
    bool found = false, nonSecure = false, certValid = false;
    int cas = 0;
    {
        std::lock_guard<std::mutex> g(sl().lock);
        for (const auto& e : sl().entries) {
            if (!e.inUse)
                continue;
            // Counted before the address test and without leaving the loop at a match, because a
            // CA may stand in a slot behind the gateway.
            cas += e.isCA ? 1 : 0;
            if (!found && strncmp(e.ip, ip, sizeof e.ip) == 0) {
                found = true;
                nonSecure = e.nonSecure;
                certValid = e.certValid;
            }
        }
    }
    if (!found) {
        SEC_LOG(SEC_GENR, "SRST %s not in list, NOT_FOUND", ip);
        return SEC_RES_NOT_FOUND;
    }
    if (nonSecure)
        return SEC_RES_NONSECURE;
    // A gateway without its own certificate can still be secure if some CA is in the list, since
    // verifySRSTcert can check the certificate it presents. With no CA there is nothing to check
    // against, hence NONSECURE.
    if (!certValid) {
        SEC_LOG(SEC_GENR, "SRST %s in list, no valid cert, look for some CA", ip);
        if (cas == 0)
            return SEC_RES_NONSECURE;
    }
    // As in lookupCTL, a secure answer needs a certificate on the phone and a mode other than
    // none.
    if (!secRes_micPresent() && !secRes_lscPresent()) {
        SEC_LOG(SEC_GENR, "** phone has NO cert ** try SRST %s NONSECURE", ip);
        return SEC_RES_NONSECURE;
    }
    if (getSecMode() == SEC_MODE_NONE) {
        SEC_LOG(SEC_GENR, "** sec mode non-secure, ** try SRST %s NONSECURE", ip);
        return SEC_RES_NONSECURE;
    }
    return SEC_RES_SECURE;
}

// Picks the first usable CA entry whose subject equals the certificate's issuer and leaves the
// signature to vfyCertWithIssCert. A missing match gives 2, so a caller can tell an unknown issuer
// from a bad signature (7).
int verifySRSTcert(const SecKitCert* cert, SecErrOut* err) {
    if (!cert) {
        SEC_LOG(SEC_EROR, "bad args");
        secErrOut_set(err, SEC_ERR_CERT, SEC_CERT_UNKNOWN_ERR, "bad cert arg");
        return 50;
    }
    char issuer[256];
    // The text serves the log lines below; the match itself compares the names inside the
    // certificates.
    if (secKit_certNameLine(cert, SEC_KIT_ISSUER, issuer, sizeof issuer) < 0) {
        SEC_LOG(SEC_EROR, "failed to get Iss. name in SRST cert");
        secErrOut_set(err, SEC_ERR_CERT, SEC_CERT_UNKNOWN_CERT, "no issuer for SRST cert");
        return 2;
    }
    SecKitCert* ca = nullptr;
    {
        std::lock_guard<std::mutex> g(sl().lock);
        for (const auto& e : sl().entries) {
            if (!e.inUse || !e.isCA || !e.cert)
                continue;
            char subject[8];
            if (secKit_certNameLine(e.cert, SEC_KIT_SUBJECT, subject, sizeof subject) < 0) {
                SEC_LOG(SEC_WARN, "failed to get Sub. name in SRST Issuer cert");
                continue;
            }
            if (secKit_certNamesEqual(cert, SEC_KIT_ISSUER, e.cert, SEC_KIT_SUBJECT) == 0) {
                // A reference of its own lets the signature check run after the lock is released,
                // even if the entry is deleted meanwhile. It is given back right after the check.
                ca = secKit_certRef(e.cert);
                break;
            }
        }
    }
    if (!ca) {
        SEC_LOG(SEC_EROR, "SRST cert Issuer not found, <%s>", issuer);
        secErrOut_set(err, SEC_ERR_CERT, SEC_CERT_UNKNOWN_CERT, "no issuer for SRST cert");
        return 2;
    }
    const int rc = vfyCertWithIssCert(cert, ca, err);
    secKit_certFree(ca);
    if (rc != 0)
        SEC_LOG(SEC_EROR, "SRST verify with Issuer FAILED, <%s>", issuer);
    return rc;
}

// Checks the signature and nothing else about the two certificates; matching issuer and subject
// names is the caller's part, done in verifySRSTcert.
int vfyCertWithIssCert(const SecKitCert* cert, const SecKitCert* issuer, SecErrOut* err) {
    if (!cert || !issuer) {
        SEC_LOG(SEC_EROR, "null arg(s)");
        secErrOut_set(err, SEC_ERR_CERT, SEC_CERT_UNKNOWN_ERR, "bad cert arg");
        return 50;
    }
    SecKitPkey* key = secKit_certPubkey(issuer);
    if (!key) {
        SEC_LOG(SEC_EROR, "failed to get pubkey from issuer cert");
        secErrOut_set(err, SEC_ERR_CERT, SEC_CERT_PUBKEY_FAILED, "issuer pubkey failed");
        return 6;
    }
    const int bad = secKit_certVerifiedBy(cert, key);
    // The key is not needed after the check, so it is freed before the result is tested and both
    // ways out are covered.
    secKit_pkeyFree(key);
    if (bad) {
        SEC_LOG(SEC_EROR, "cert signature verify with issuer failed");
        secErrOut_set(err, SEC_ERR_CERT, SEC_CERT_SIGNATURE_FAILED, "issuer sig verify failed");
        return 7;
    }
    return 0;
}

void dumpSRSTList() {
    std::lock_guard<std::mutex> g(sl().lock);
    int n = 0;
    for (const auto& e : sl().entries)
        n += e.inUse ? 1 : 0;
    secPrintf(" * BEGIN SRST info\n");
    secPrintf("   max allowed entries  : %d\n", kSrstMaxEntries);
    secPrintf("   num current entries  : %d\n", n);
    for (int i = 0; i < kSrstMaxEntries; ++i) {
        const SrvListEntry& e = sl().entries[i];
        if (!e.inUse)
            continue;
        secPrintf("    SRST-list [%d]\n", i);
        secPrintf("      ip addr       : %s\n", e.ip[0] ? e.ip : "n/a (is CA ?!)");
        // "potentially", because lookupSRST can still rate the entry NONSECURE when no CA, no
        // phone certificate or no security mode backs it.
        secPrintf("      secure ?      : %s\n", e.nonSecure ? "no" : "potentially");
        secPrintf("      cert file     : %s\n", e.nonSecure ? "n/a" : e.certPath);
        if (e.file.data)
            secPrintf("      cert loaded   : yes, %d bytes\n", static_cast<int>(e.file.len));
        else
            secPrintf("      cert loaded   : no\n");
        secPrintf("      cert valid    : %s\n", e.certValid ? "yes" : "no");
        secPrintf("      could be CA ? : %s\n", e.isCA ? "yes" : "no");
    }
    secPrintf(" * END   SRST info\n");
}
