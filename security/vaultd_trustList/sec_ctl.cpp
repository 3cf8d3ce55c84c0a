#include "sec_ctl.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "sec_err.h"
#include "sec_log.h"
#include "sec_req.h"
#include "sec_res.h"
#include "sec_util.h"

static const char kSecLogModule[] = "vaultd_trustList/sec_ctl";

namespace {

struct CtlService {
    std::atomic<int> hasCtl{0};
    std::mutex errLock;
    uint32_t errCode = 0;
    char errText[64] = {};
};

CtlService& cs() {
    static CtlService s;
    return s;
}

void ctlSetErr(uint32_t code, const char* text) {
    std::lock_guard<std::mutex> g(cs().errLock);
    cs().errCode = code;
    snprintf(cs().errText, sizeof cs().errText, "%s", text ? text : "");
}

void ctlPath(char* out, size_t size) {
    snprintf(out, size, "%s/ctl//CTLFile.tlv", secRes_flashDir());
}

}  // namespace

void secErrOut_set(SecErrOut* err, uint32_t errClass, uint32_t subcode, const char* desc) {
    if (!err)
        return;
    err->errClass = errClass;
    err->subcode = subcode;
    snprintf(err->desc, sizeof err->desc, "%s", desc ? desc : "");
}

int ctlHasCtl() { return cs().hasCtl.load(); }
uint32_t ctlErrCode() {
    std::lock_guard<std::mutex> g(cs().errLock);
    return cs().errCode;
}
const char* ctlErrText() { return cs().errText; }

const char* secSrvrTypeName(uint32_t type) {
    switch (type) {
    case SEC_SRVR_TFTP: return "TFTP";
    case SEC_SRVR_HVM: return "HVM";
    case SEC_SRVR_SRST: return "SRST";
    case SEC_SRVR_CAPF: return "CAPF";
    case SEC_SRVR_HTTPS: return "HTTPS";
    default: return "unknown";
    }
}

int initCTL() {
    ctlSetErr(SEC_CTL_NONE, "");
    char path[256];
    ctlPath(path, sizeof path);
    // Reading and verifying the trust-list file is not built in yet: a file
    // that is there is left untouched and the phone runs as one without it.
    if (secFindFile(path) == 0)
        SEC_LOG(SEC_WARN, "trust-list file support not built in, <%s> not loaded", path);
    SEC_LOG(SEC_GENR, "** phone has NO CTL **");
    ctlSetErr(SEC_CTL_NOT_FOUND, "ctl not found");
    ctlStateSet(CTL_STATE_NONE);
    resetSecMode();
    return SEC_RES_FAILED_NO_CTL;
}

int lookupCTL(const char* name, uint32_t type) {
    ctlSetErr(SEC_CTL_NONE, "");
    const char* n = name ? name : "";
    if (type < SEC_SRVR_TFTP || type > SEC_SRVR_HTTPS) {
        SEC_LOG(SEC_EROR, "unknown srvr type %d <%s>", static_cast<int>(type), n);
        return SEC_RES_NOT_FOUND;
    }
    if (ctlState() == CTL_STATE_NONE) {
        SEC_LOG(SEC_GENR, "** no CTL, assume %s %s NONSECURE", secSrvrTypeName(type), n);
        return SEC_RES_NONSECURE;
    }
    // An installed trust list's table comes with the trust-list file.
    SEC_LOG(SEC_GENR, "%s %s not in CTL, NOT_FOUND", secSrvrTypeName(type), n);
    return SEC_RES_NOT_FOUND;
}

void dumpCtlInfo() {
    char path[256];
    snprintf(path, sizeof path, "%s/ctl/", secRes_flashDir());
    secPrintf(" * BEGIN ctl info\n");
    secPrintf("   ctl file (if any)    : %s/CTLFile.tlv\n", path);
    secPrintf("   ** failed to get hash of CTL **\n");
    secPrintf("   max allowed entries  : %d\n", kCtlMaxEntries);
    secPrintf("   max allowed entries  : %d\n", kCtlMaxEntries);
    secPrintf("   num current entries  : %d\n", 0);
    secPrintf("   phone has no valid CTL\n");
    secPrintf(" * END   ctl info\n");
    dumpSRSTList();
}
