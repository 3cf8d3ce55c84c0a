#include "sec_ctl.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ctl_util.h"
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

namespace {

constexpr uint32_t kCtlInvalidErr = 21;   // a failed download or an unknown result

struct CtlMapRow {
    int lib;
    uint32_t sub;
    const char* desc;
};
// The library's results as CTL subcodes and descriptions.
const CtlMapRow kCtlMap[] = {
    {CTL_LIB_MISSING_RECORD_LENGTH, SEC_CTL_NOT_FOUND, "ctl not found"},
    {CTL_LIB_FILE_NOT_FOUND, SEC_CTL_NOT_FOUND, "ctl not found"},
    {CTL_LIB_BAD_RECORD_TLVS, SEC_CTL_TIMESTAMP_MISMATCH, "timestamp mismatch"},
    {CTL_LIB_NO_SIGNER, SEC_CTL_CORRUPT, "ctl corrupt/ signer not in trust-list?!"},
    {CTL_LIB_UNKNOWN_ROLE, SEC_CTL_NO_MEMORY, "out of memory"},
    {6, SEC_CTL_HASH_FAILED, "hash failed"},
    {CTL_LIB_INVALID_ARG, SEC_CTL_INVALID_ARG, "invalid arg"},
    {CTL_LIB_BAD_SIGNER, SEC_CTL_BAD_SIGNER, "signer is bad/not-found"},
    {CTL_LIB_BAD_TIMESTAMP, SEC_CTL_BAD_TIMESTAMP, "bad timestamp"},
    {CTL_LIB_VALIDATION_FAILED, SEC_CTL_VALIDATION_FAILED, "validation failed"},
    {CTL_LIB_UPDATE_FAILED, SEC_CTL_UPDATE_FAILED, "update failed"},
    {CTL_LIB_FILE_TOO_SMALL, SEC_CTL_FILE_TOO_SMALL, "file is too small"},
    {14, SEC_CTL_SOCK_ERR, "socket error"},
    {CTL_LIB_COPY_FAILED, SEC_CTL_FILE_UPDATE_ERR, "file update failed"},
    {CTL_LIB_VERIFY_FAILED, SEC_CTL_VERIFY_ERR, "verifcation failed"},
    {CTL_LIB_FILE_IO, SEC_CTL_FILE_IO_ERR, "file i/o error"},
    {CTL_LIB_PATH_TOO_LONG, SEC_CTL_PATH_TOO_LONG, "file path too long"},
    {CTL_LIB_PARSE_FAILED, SEC_CTL_PARSE_ERR, "parse error"},
    {CTL_LIB_NAME_TOO_LONG, SEC_CTL_NAME_TOO_LONG, "file name too long"},
};

void ctlSetLibErr(int lib) {
    for (const CtlMapRow& r : kCtlMap) {
        if (r.lib == lib) {
            ctlSetErr(r.sub, r.desc);
            return;
        }
    }
    ctlSetErr(kCtlInvalidErr, "tftp error");
}

std::atomic<int> gDirSet{0};   // set once at start, before requests run

}  // namespace

int initCTL() {
    ctlSetErr(SEC_CTL_NONE, "");
    ctlLoadSettings();
    fileAuth_loadSettings();
    int result = SEC_RES_CTL_OK;
    if (!gDirSet.load()) {
        char dir[256];
        snprintf(dir, sizeof dir, "%s/ctl/", secRes_flashDir());
        if (ctlSetDirectory(dir) != CTL_LIB_OK) {
            SEC_LOG(SEC_EROR, "failed, ctlSetDirectory <%s>", dir);
            ctlSetErr(SEC_CTL_PATH_TOO_LONG, "file path too long");
            result = SEC_RES_CTL_FAILED;
        } else {
            gDirSet.store(1);
        }
    }
    if (result == SEC_RES_CTL_OK) {
        const int rc = ctlInit();
        if (rc == 1) {
            SEC_LOG(SEC_GENR, "** phone has NO CTL **");
            ctlSetErr(SEC_CTL_NOT_FOUND, "ctl not found");
            result = SEC_RES_FAILED_NO_CTL;
        } else if (rc == CTL_LIB_OK || rc == CTL_LIB_INSTALLED) {
            ctlStateSet(CTL_STATE_INSTALLED);
            cs().hasCtl.store(1);
            if (getSecMode() == SEC_MODE_UNKNOWN)
                setSecMode(SEC_MODE_AUTH);
            SEC_LOG(SEC_GENR, "** phone has CTL ** mode %s", secModeName(getSecMode()));
        } else {
            // The library's detail (16 after a failed verification) is the last result.
            const int last = ctlLastResult() ? ctlLastResult() : rc;
            ctlSetLibErr(last);
            SEC_LOG(SEC_EROR, "** CTL init FAILED ** err %d (%s)", last, ctlErrText());
            result = SEC_RES_CTL_FAILED;
        }
    }
    if (result != SEC_RES_CTL_OK) {
        ctlStateSet(CTL_STATE_NONE);
        resetSecMode();
    }
    return result;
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
