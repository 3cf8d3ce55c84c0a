#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "sec_ctl.h"
#include "sec_err.h"
#include "sec_log.h"
#include "sec_req.h"
#include "sec_res.h"
#include "sec_util.h"

static const char kSecLogModule[] = "vaultd_trustList/sec_srst";

namespace {

struct SrstEntry {
    uint8_t inUse;
    char ip[20];
    char certPath[128];
    uint8_t certValid;
    uint8_t isCA;
    uint8_t nonSecure;
};

struct SrstList {
    std::mutex lock;
    SrstEntry entries[kSrstMaxEntries] = {};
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

}  // namespace

int initSRST() {
    {
        std::lock_guard<std::mutex> g(sl().lock);
        for (auto& e : sl().entries)
            e = SrstEntry{};
    }
    char path[256];
    cachePath(path, sizeof path);
    if (secFindFile(path) != 0)
        return 0;
    if (ctlState() != CTL_STATE_INSTALLED) {
        SEC_LOG(SEC_WARN, "no CTL, can't trust SRST cache, deleting");
        secDelFile(path);
    }
    return 0;
}

int addSRST(const char* ip, const char* certPath, SecErrOut* err) {
    if (ctlState() != CTL_STATE_INSTALLED) {
        SEC_LOG(SEC_EROR, "** no CTL, can't trust Config file");
        secErrOut_set(err, SEC_ERR_CTL, SEC_CTL_NOT_FOUND, "no CTL");
        return 1;
    }
    if (ip && ip[0] && !ipLenOk(ip)) {
        SEC_LOG(SEC_EROR, "NULL/bad ipAddr for SRST");
        secErrOut_set(err, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "NULL/bad ip addr");
        return 1;
    }
    const bool nonSecure = certPath && strcmp(certPath, "non_secure") == 0;
    if (!nonSecure) {
        // Certificate entries need the certificate checks of the TLS work.
        SEC_LOG(SEC_EROR, "SRST certificate entries not built in yet");
        secErrOut_set(err, SEC_ERR_INTERNAL, SEC_INTERNAL_UNSUPPORTED,
                      "SRST cert entries not supported yet");
        return 1;
    }
    std::lock_guard<std::mutex> g(sl().lock);
    // The configured gateway is added again at every start after the cache
    // is loaded: an equal entry is kept once, so the list does not fill up.
    for (const auto& e : sl().entries) {
        if (e.inUse && strncmp(e.ip, ip ? ip : "", sizeof e.ip) == 0 &&
            strncmp(e.certPath, certPath, sizeof e.certPath) == 0) {
            SEC_LOG(SEC_GENR, "SRST %s <%s> already in list", e.ip, e.certPath);
            return 0;
        }
    }
    for (auto& e : sl().entries) {
        if (e.inUse)
            continue;
        e = SrstEntry{};
        e.inUse = 1;
        snprintf(e.ip, sizeof e.ip, "%s", ip ? ip : "");
        snprintf(e.certPath, sizeof e.certPath, "%s", certPath);
        e.nonSecure = 1;
        return 0;
    }
    SEC_LOG(SEC_EROR, "failed to add SRST %s, list is full", ip ? ip : "");
    secErrOut_set(err, SEC_ERR_INTERNAL, SEC_INTERNAL_NO_RESOURCE, "SRST list full");
    return 1;
}

int clearSRSTList() {
    {
        std::lock_guard<std::mutex> g(sl().lock);
        for (auto& e : sl().entries)
            e = SrstEntry{};
    }
    char path[256];
    cachePath(path, sizeof path);
    secDelFile(path);
    return 0;
}

int countSRSTUsed() {
    std::lock_guard<std::mutex> g(sl().lock);
    int n = 0;
    for (const auto& e : sl().entries)
        n += e.inUse ? 1 : 0;
    return n;
}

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
    std::lock_guard<std::mutex> g(sl().lock);
    const SrstEntry* first = nullptr;
    int cas = 0;
    for (const auto& e : sl().entries) {
        if (!e.inUse)
            continue;
        cas += e.isCA ? 1 : 0;
        if (!first && strncmp(e.ip, ip, sizeof e.ip) == 0)
            first = &e;
    }
    if (!first) {
        SEC_LOG(SEC_GENR, "SRST %s not in list, NOT_FOUND", ip);
        return SEC_RES_NOT_FOUND;
    }
    if (first->nonSecure)
        return SEC_RES_NONSECURE;
    if (!first->certValid) {
        SEC_LOG(SEC_GENR, "SRST %s in list, no valid cert, look for some CA", ip);
        if (cas == 0)
            return SEC_RES_NONSECURE;
    }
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

void dumpSRSTList() {
    std::lock_guard<std::mutex> g(sl().lock);
    int n = 0;
    for (const auto& e : sl().entries)
        n += e.inUse ? 1 : 0;
    secPrintf(" * BEGIN SRST info\n");
    secPrintf("   max allowed entries  : %d\n", kSrstMaxEntries);
    secPrintf("   num current entries  : %d\n", n);
    for (int i = 0; i < kSrstMaxEntries; ++i) {
        const SrstEntry& e = sl().entries[i];
        if (!e.inUse)
            continue;
        secPrintf("    SRST-list [%d]\n", i);
        secPrintf("      ip addr       : %s\n", e.ip[0] ? e.ip : "n/a (is CA ?!)");
        secPrintf("      secure ?      : %s\n", e.nonSecure ? "no" : "potentially");
        secPrintf("      cert file     : %s\n", e.nonSecure ? "n/a" : e.certPath);
        secPrintf("      cert loaded   : no\n");
        secPrintf("      cert valid    : %s\n", e.certValid ? "yes" : "no");
        secPrintf("      could be CA ? : %s\n", e.isCA ? "yes" : "no");
    }
    secPrintf(" * END   SRST info\n");
}
