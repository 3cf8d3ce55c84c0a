/*
 * Puts the service's calls on top of the trust-list library. Loading, updating, deleting and
 * summarising run one at a time under the service lock, and the library's result numbers are
 * turned into service results, CTL subcodes and texts. initCTL and updateCTL set the trust-list
 * state, the has-list flag and the security mode, and lookupCTL reads that state before it
 * searches the table. Lookups and item reads take the shared table lock and not the service lock,
 * so a running download does not hold them up at the service lock. Each call reports its error
 * twice: in the shared record and, when given one, in the caller's own CtlErr.
 */
#include "sec_ctl.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

#include "ctl_util.h"
#include "sec_err.h"
#include "sec_kit.h"
#include "sec_log.h"
#include "sec_req.h"
#include "sec_res.h"
#include "sec_util.h"

static const char kSecLogModule[] = "vaultd_trustList/sec_ctl";

namespace {

struct CtlService {
    std::mutex svc;              // the service lock (see sec_ctl.h)
    // Atomic so that ctlHasCtl can read it without the service lock. initCTL and updateCTL set it,
    // deleteCTL clears it, and updateCTL uses it to tell a first installation from a replacement.
    std::atomic<int> hasCtl{0};
    // Null until ctlSetCapfClearHook is called. The setter takes no lock, so the pointer is atomic
    // and deleteCTL loads it once, then tests and calls that same value.
    std::atomic<void (*)()> capfClear{nullptr};
    std::mutex errLock;          // the three fields below
    uint32_t errCode = 0;
    uint32_t tftpErr = 0;
    char errText[64] = {};
};

// The instance is built at its first use, so the order in which global objects start does not
// matter, and C++ makes that first construction thread-safe.
CtlService& cs() {
    static CtlService s;
    return s;
}

// Code, TFTP status and text change together under errLock. Leaving out tftpErr resets it to 0, so
// the status of an earlier failed download does not linger beside a newer error.
void ctlSetErr(uint32_t code, const char* text, uint32_t tftpErr = 0) {
    std::lock_guard<std::mutex> g(cs().errLock);
    cs().errCode = code;
    cs().tftpErr = tftpErr;
    snprintf(cs().errText, sizeof cs().errText, "%s", text ? text : "");
}

// A call's own copy of the error it set (the service is quiet meanwhile only
// for the calls under the service lock, so each call builds its copy itself).
void errOut(CtlErr* err, uint32_t code, const char* text, uint32_t tftpErr = 0) {
    ctlSetErr(code, text, tftpErr);
    if (!err)
        return;
    err->code = code;
    err->tftpErr = tftpErr;
    snprintf(err->desc, sizeof err->desc, "%s", text ? text : "");
}

}  // namespace

// A null record is accepted, which lets loadSRSTcache add entries with nobody to report to. The
// text is cut to 63 characters and a final NUL.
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
uint32_t ctlTftpErr() {
    std::lock_guard<std::mutex> g(cs().errLock);
    return cs().tftpErr;
}
const char* ctlErrText() { return cs().errText; }
void ctlSetCapfClearHook(void (*fn)()) { cs().capfClear.store(fn); }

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

constexpr uint32_t kCtlInvalidErr = SEC_CTL_INVALID_ERR;   // a failed download or an unknown result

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

// A download that failed (any result the table does not name) keeps the
// library's result above 22 as its TFTP status.
void ctlSetLibErr(int lib, CtlErr* err) {
    // The first row with the library's number wins. 12 gives SEC_CTL_NOT_FOUND with "ctl not
    // found". 25 has no row, so it becomes "tftp error" with status 25 - 23 = 2. 18 has no row
    // either, but it is not above 22 and its status is 0.
    for (const CtlMapRow& r : kCtlMap) {
        if (r.lib == lib) {
            errOut(err, r.sub, r.desc);
            return;
        }
    }
    errOut(err, kCtlInvalidErr, "tftp error", lib > 22 ? static_cast<uint32_t>(lib - 23) : 0);
}

std::atomic<int> gDirSet{0};

// Under the service lock.
int ensureDirectory(CtlErr* err) {
    // The directory is handed to the library once per process. The flag is set after success, so a
    // failed attempt is tried again by the next call.
    if (gDirSet.load())
        return 0;
    char dir[256];
    snprintf(dir, sizeof dir, "%s/ctl/", secRes_flashDir());
    if (ctlSetDirectory(dir) != CTL_LIB_OK) {
        SEC_LOG(SEC_EROR, "failed, ctlSetDirectory <%s>", dir);
        errOut(err, SEC_CTL_PATH_TOO_LONG, "file path too long");
        return -1;
    }
    gDirSet.store(1);
    return 0;
}

// Sessions in the client cache were set up while the previous list was in force. Emptying the
// cache makes later connections negotiate afresh instead of resuming one of them.
void flushAfterChange() {
    SEC_LOG(SEC_GENR, "CTL changed, flushing clnt SSL session cache");
    secRes_flushSessionCache();
}

// A field's text, cut within its value and to the output's size.
void fieldText(char* out, size_t size, const CtlField& f) {
    // The output is made an empty string first, so an absent field still leaves printable text.
    // size must be at least 1.
    out[0] = '\0';
    if (f.len == 0 || !f.value)
        return;
    // The value lies in the file's bytes and need not end with a NUL, so the search for one stops
    // at the field's length. A 7-byte value "abc", NUL, "xyz" gives "abc"; a 10-letter value with
    // size 4 gives its first 3 letters.
    size_t n = strnlen(reinterpret_cast<const char*>(f.value), f.len);
    if (n > size - 1)
        n = size - 1;
    memcpy(out, f.value, n);
    out[n] = '\0';
}

// inet_pton takes just the full four-part decimal form. A short form such as "10.1", which
// inet_addr would accept, therefore counts as a host name and is searched by DNS name.
bool isDottedIPv4(const char* name) {
    in_addr a{};
    return inet_pton(AF_INET, name, &a) == 1;
}

}  // namespace

int initCTL() {
    std::lock_guard<std::mutex> svc(cs().svc);
    ctlSetErr(SEC_CTL_NONE, "");
    // Both settings loads come before ctlInit, so the installed list is loaded and checked with
    // the product's settings already in place.
    ctlLoadSettings();
    fileAuth_loadSettings();
    int result = SEC_RES_CTL_OK;
    if (ensureDirectory(nullptr) != 0)
        result = SEC_RES_CTL_FAILED;
    if (result == SEC_RES_CTL_OK) {
        const int rc = ctlInit();
        // A result of 1 means there is no installed list. It is kept apart from a failure: the
        // caller gets SEC_RES_FAILED_NO_CTL and the log line is not an error.
        if (rc == 1) {
            SEC_LOG(SEC_GENR, "** phone has NO CTL **");
            ctlSetErr(SEC_CTL_NOT_FOUND, "ctl not found");
            result = SEC_RES_FAILED_NO_CTL;
        } else if (rc == CTL_LIB_OK || rc == CTL_LIB_INSTALLED) {
            ctlStateSet(CTL_STATE_INSTALLED);
            cs().hasCtl.store(1);
            // The mode is set to authenticated just when none is known yet. One chosen earlier,
            // including non-secure, survives a restart of the service.
            if (getSecMode() == SEC_MODE_UNKNOWN)
                setSecMode(SEC_MODE_AUTH);
            SEC_LOG(SEC_GENR, "** phone has CTL ** mode %s", secModeName(getSecMode()));
        } else {
            // The library's detail (16 after a failed verification) is the last result.
            const int last = ctlLastResult() ? ctlLastResult() : rc;
            ctlSetLibErr(last, nullptr);
            SEC_LOG(SEC_EROR, "** CTL init FAILED ** err %d (%s)", last, ctlErrText());
            result = SEC_RES_CTL_FAILED;
        }
    }
    // Without a usable list, whether absent or failed, the state becomes NONE and the mode is
    // reset. lookupCTL then answers NONSECURE for the known server types without searching the
    // table.
    if (result != SEC_RES_CTL_OK) {
        ctlStateSet(CTL_STATE_NONE);
        resetSecMode();
    }
    return result;
}

// The outcome depends on whether a list was there before. A failure with an old list gives
// SEC_RES_CTL_FAILED and the old list stays in use; a failure with none gives
// SEC_RES_FAILED_NO_CTL. The detail is in err.
int updateCTL(CtlErr* err) {
    std::lock_guard<std::mutex> svc(cs().svc);
    errOut(err, SEC_CTL_NONE, "");
    // Read before anything changes, since hasCtl is set further down and would then hide that this
    // was a first installation.
    const bool had = cs().hasCtl.load() != 0;
    if (ensureDirectory(err) != 0)
        return had ? SEC_RES_CTL_FAILED : SEC_RES_FAILED_NO_CTL;
    const int rc = ctlUpdateFromDownload();
    if (rc == CTL_LIB_OK || rc == CTL_LIB_INSTALLED) {
        ctlStateSet(CTL_STATE_INSTALLED);
        // With an earlier list, CTL_LIB_OK counts as unchanged and gives SEC_RES_CTL_OK, while
        // CTL_LIB_INSTALLED gives SEC_RES_UPDATED. Without one, both give SEC_RES_OK_INITIAL.
        int result = had ? (rc == CTL_LIB_OK ? SEC_RES_CTL_OK : SEC_RES_UPDATED)
                         : SEC_RES_OK_INITIAL;
        // A first list turns the mode to authenticated. A later update leaves the mode alone, so a
        // replacement does not override the mode in force.
        if (!had) {
            cs().hasCtl.store(1);
            setSecMode(SEC_MODE_AUTH);
        }
        // The session cache is flushed for a newly installed list alone; an unchanged list leaves
        // the sessions usable.
        if (rc == CTL_LIB_INSTALLED)
            flushAfterChange();
        SEC_LOG(SEC_GENR, "CTL update result %d (%s)", result, secResultName(static_cast<uint32_t>(result)));
        return result;
    }
    const int last = ctlLastResult();
    ctlSetLibErr(last, err);
    char desc[64];
    snprintf(desc, sizeof desc, "%s", err ? err->desc : "");
    // Library results end at 22 for everything but the download; from 23 on the number is 23 plus
    // the TFTP status, so 24 is logged as tftp-err 1.
    const bool tftp = last > 22;
    if (had) {
        // The failed download did not replace the old list, so the state goes on saying that one
        // is installed and lookups keep using it.
        ctlStateSet(CTL_STATE_INSTALLED);
        if (tftp)
            SEC_LOG(SEC_EROR, "** CTL tftp FAILED (have old CTL) ** tftp-err %d", last - 23);
        else
            SEC_LOG(SEC_EROR, "** CTL processing FAILED (have old CTL) ** ctl-err %d (%s)", last,
                    ctlErrText());
        return SEC_RES_CTL_FAILED;
    }
    ctlStateSet(CTL_STATE_NONE);
    if (tftp)
        SEC_LOG(SEC_EROR, "** had NO CTL and CTL tftp FAILED** tftp-err %d", last - 23);
    else
        SEC_LOG(SEC_EROR, "** had NO CTL and CTL processing FAILED** ctl-err %d (%s)", last,
                ctlErrText());
    return SEC_RES_FAILED_NO_CTL;
}

// Returns 0 in every case; a caller learns of a problem with the directory from err. A missing
// list is merely logged, and the reset still runs, so the mode, the session cache and the SRST
// list are cleared then too.
int deleteCTL(CtlErr* err) {
    std::lock_guard<std::mutex> svc(cs().svc);
    errOut(err, SEC_CTL_NONE, "");
    if (ctlState() == CTL_STATE_NONE)
        SEC_LOG(SEC_GENR, "no ctl exists ?!");
    if (ensureDirectory(err) != 0)
        return 0;
    // The library drops the list first, and the state, flag, sessions and mode follow. The
    // dependent server lists go last, because their entries are trusted on the strength of this
    // list.
    ctlFactoryReset();
    SEC_LOG(SEC_GENR, "** CTL deleted ** ");
    ctlStateSet(CTL_STATE_NONE);
    cs().hasCtl.store(0);
    secRes_flushSessionCache();
    resetSecMode();
    // The hook runs with the service lock held. That mutex is not recursive, so a hook must not
    // call initCTL, updateCTL, deleteCTL or getCTLInfo, or it would block for good.
    if (void (*fn)() = cs().capfClear.load())
        fn();
    clearSRSTList();
    return 0;
}

// Fills the summary step by step and returns 0 even if a later step fails. The fields filled so
// far stay, the others keep the zeros of the memset, and err names failures to open, allocate or
// read for the hash. No file at all is not an error: hasCtl just stays 0.
int getCTLInfo(CtlInfo* info, CtlErr* err) {
    errOut(err, SEC_CTL_NONE, "");
    if (!info) {
        errOut(err, SEC_CTL_INVALID_ARG, "null arg");
        return 1;
    }
    memset(info, 0, sizeof *info);
    std::lock_guard<std::mutex> svc(cs().svc);
    if (ensureDirectory(err) != 0)
        return 0;
    const char* path = ctlFilePath();
    struct stat st {};
    if (stat(path, &st) != 0) {
        SEC_LOG(SEC_GENR, "** phone has no CTL");
        return 0;
    }
    // hasCtl says that the file exists, while valid follows the service state. A file left on disk
    // after a failed load therefore shows hasCtl 1 and valid 0.
    info->hasCtl = 1;
    if (ctlState() == CTL_STATE_INSTALLED)
        info->valid = 1;
    else
        SEC_LOG(SEC_GENR, "** phone's CTL doesn't seem valid ?!");
    {
        // The table lock is held for the count alone, so the file reads below do not delay a
        // change of the table. The service lock keeps the file itself from being replaced
        // meanwhile.
        CtlReadLock rd;
        info->entries = rd.table().count;
    }
    FILE* f = fopen(path, "rb");
    if (!f) {
        SEC_LOG(SEC_EROR, "fopen failed on CTL <%s>", path);
        errOut(err, SEC_CTL_FILE_IO_ERR, "failed to open");
        return 0;
    }
    uint8_t* buf = static_cast<uint8_t*>(malloc(1024));
    SecKitMd* md = buf ? secKit_mdNew(SEC_KIT_MD5) : nullptr;
    if (!buf || !md) {
        SEC_LOG(SEC_EROR, "Malloc failed for CTL <%s>", path);
        errOut(err, SEC_CTL_NO_MEMORY, "failed to malloc");
        secKit_mdFree(md);
        free(buf);
        fclose(f);
        return 0;
    }
    bool readOk = true;
    for (;;) {
        // The file is hashed in blocks of 1024 bytes, and a short block ends the loop: 2500 bytes
        // are read as 1024, 1024 and 452. Since fread is also short on an error, ferror tells the
        // two apart.
        const size_t n = fread(buf, 1, 1024, f);
        if (n > 0)
            secKit_mdUpdate(md, buf, n);
        if (n < 1024) {
            if (ferror(f)) {
                SEC_LOG(SEC_EROR, "fread failed for CTL <%s>, errno %d", path, errno);
                errOut(err, SEC_CTL_FILE_IO_ERR, "failed to read");
                readOk = false;
            }
            break;
        }
    }
    unsigned char dg[kSecKitMaxDigestLen];
    unsigned dgLen = 0;
    // After a read error the digest covers part of the file, so it is not handed out and
    // hashLength stays 0, which dumpCtlInfo shows as a failed hash.
    if (secKit_mdFinal(md, dg, &dgLen) == 0 && readOk && dgLen == kSecKitMd5Len) {
        memcpy(info->hash, dg, kSecKitMd5Len);
        info->hashLength = kSecKitMd5Len;
    }
    secKit_mdFree(md);
    size_t got = 0;
    // Back to the start for the header, since the hash loop used up the file and reused the
    // buffer. One block of at most 1024 bytes is given to the header parser.
    if (fseek(f, 0, SEEK_SET) != 0) {
        SEC_LOG(SEC_EROR, "fseek failed for CTL hdr <%s>, errno %d", path, errno);
    } else {
        got = fread(buf, 1, 1024, f);
        if (ferror(f))
            SEC_LOG(SEC_EROR, "fread failed for CTL hdr <%s>, errno %d", path, errno);
    }
    fclose(f);
    // The table argument below is null because the summary needs the signer's names and serial,
    // not its key. The signer's fields point into buf, so buf must live until the last of them is
    // copied.
    FileSigner signer{};
    uint32_t ts = 0;
    if (got == 0 ||
        CTL_GetFileSigner(buf, static_cast<int>(got), nullptr, &signer, &ts) < 0) {
        SEC_LOG(SEC_EROR, "failed to get signer/timestamp from CTL <%s>", path);
        free(buf);
        return 0;
    }
    info->timestamp = ts;
    // Name and issuer keep a final NUL; the serial is bytes.
    auto putText = [](char* out, size_t size, uint32_t* outLen, const FaBytes& b,
                      const char* what) {
        if (!b.p || b.len == 0) {
            SEC_LOG(SEC_EROR, "CTL %s invalid", what);
            return;
        }
        size_t n = b.len;
        if (n > size) {
            SEC_LOG(SEC_EROR, "CTL %s too big, may truncate", what);
            n = size;
        }
        // The copy is bounded by the output size, and the last byte of the output is then forced
        // to NUL, so the text ends even if the source has no terminator or was cut.
        memcpy(out, b.p, n);
        out[size - 1] = '\0';
        *outLen = static_cast<uint32_t>(n);
    };
    putText(info->signerName, sizeof info->signerName, &info->signerNameLength, signer.name,
            "signer name");
    putText(info->signerIssuer, sizeof info->signerIssuer, &info->signerIssuerLength,
            signer.issuer, "signer's issuer name");
    if (!signer.serial.p || signer.serial.len == 0) {
        SEC_LOG(SEC_EROR, "CTL signer's serial number invalid");
    } else {
        size_t n = signer.serial.len;
        if (n > sizeof info->signerSerial) {
            SEC_LOG(SEC_EROR, "CTL signer's serial number too big, truncating");
            n = sizeof info->signerSerial;
        }
        memcpy(info->signerSerial, signer.serial.p, n);
        info->signerSerialLength = static_cast<uint32_t>(n);
    }
    free(buf);
    return 0;
}

int getCTLItem(CtlItem* item, CtlErr* err) {
    errOut(err, SEC_CTL_NONE, "");
    if (!item) {
        errOut(err, SEC_CTL_INVALID_ARG, "null arg");
        return 1;
    }
    // The item is both question and answer: the index is saved before the memset wipes it and then
    // put back.
    const int32_t index = item->index;
    memset(item, 0, sizeof *item);
    item->index = index;
    // -1 stands for no role, since 0 is a real one (CTL_ROLE_SAST).
    item->role = -1;
    CtlReadLock rd;
    const CtlTable& t = rd.table();
    if (t.count == 0) {
        SEC_LOG(SEC_GENR, "** phone has no CTL");
        if (index < 0)
            errOut(err, SEC_CTL_INVALID_ARG, "bad index");
        return 0;
    }
    if (index < 0) {
        SEC_LOG(SEC_EROR, "invalid CTL index requested, index %d", index);
        errOut(err, SEC_CTL_INVALID_ARG, "bad index");
        return 0;
    }
    // An index past the end is a normal answer with found 0 and no error, so a caller can count up
    // from 0 until found stays 0. A negative index is an error, with an empty table as well.
    if (index >= t.count) {
        SEC_LOG(SEC_GENR, "CTL has no item at index %d (current max index %d)", index,
                t.count - 1);
        return 0;
    }
    const CtlRecord& r = t.entry[index];
    item->found = 1;
    item->role = static_cast<int32_t>(r.role);
    if (r.ip != 0) {
        in_addr a{};
        a.s_addr = htonl(r.ip);
        inet_ntop(AF_INET, &a, item->ip, sizeof item->ip);
    }
    fieldText(item->dnsName, sizeof item->dnsName, r.dns);
    // A certificate field of 1 to 32 bytes is a hash, not a certificate, so it does not count
    // here; dumpCtlInfo splits the two at the same length.
    item->hasCert = r.cert.len > 32 ? 1 : 0;
    fieldText(item->subject, sizeof item->subject, r.subject);
    return 0;
}

// Finds the record by role and by address or name, rates it by type, and then lowers a secure
// rating that the phone itself cannot support. An unknown server type gives SEC_RES_NOT_FOUND.
int lookupCTL(const char* name, uint32_t type, CtlErr* err) {
    errOut(err, SEC_CTL_NONE, "");
    const char* n = name ? name : "";
    if (type < SEC_SRVR_TFTP || type > SEC_SRVR_HTTPS) {
        SEC_LOG(SEC_EROR, "unknown srvr type %d <%s>", static_cast<int>(type), n);
        return SEC_RES_NOT_FOUND;
    }
    const char* tn = secSrvrTypeName(type);
    if (ctlState() == CTL_STATE_NONE) {
        SEC_LOG(SEC_GENR, "** no CTL, assume %s %s NONSECURE", tn, n);
        return SEC_RES_NONSECURE;
    }
    // SRST has no role of its own in the list, so it keeps this default and is searched among the
    // HVM records.
    uint32_t role = CTL_ROLE_HVM;
    switch (type) {
    case SEC_SRVR_TFTP: role = CTL_ROLE_TFTP; break;
    case SEC_SRVR_CAPF: role = CTL_ROLE_CAPF; break;
    case SEC_SRVR_HTTPS: role = CTL_ROLE_HTTPS; break;
    default: break;
    }
    int result = SEC_RES_NOT_FOUND;
    {
        CtlReadLock rd;
        const CtlTable& t = rd.table();
        const CtlRecord* rec = nullptr;
        // inet_addr yields network byte order, which the address search expects. The name search
        // gets a length that includes the final NUL, so "abc" is passed as 4 bytes.
        if (isDottedIPv4(n))
            rec = CTL_FindByRoleAndIPAddress(&t, role, inet_addr(n));
        else
            rec = CTL_FindByRoleAndDnsName(&t, role, n, strlen(n) + 1);
        if (!rec) {
            SEC_LOG(SEC_GENR, "%s %s not in CTL, NOT_FOUND", tn, n);
            return SEC_RES_NOT_FOUND;
        }
        // Any length counts, so a record with just a certificate hash is rated secure too, unlike
        // hasCert in getCTLItem.
        const bool cert = rec->cert.len > 0;
        switch (type) {
        case SEC_SRVR_HVM:
        case SEC_SRVR_CAPF:
            result = cert ? SEC_RES_SECURE : SEC_RES_NONSECURE;
            break;
        case SEC_SRVR_SRST:
            if (cert) {
                result = SEC_RES_SECURE;
            } else {
                SEC_LOG(SEC_GENR, "** SRST_ROOT role not currently defined **");
                result = SEC_RES_NONSECURE;
            }
            break;
        case SEC_SRVR_TFTP:
            // A TFTP server is rated by the list's TFTP-key flag and not by its own record. The
            // flag belongs to the table, so it is read while the table lock is still held.
            result = ctlTftpKeyFlag() ? SEC_RES_SECURE : SEC_RES_NONSECURE;
            break;
        default:
            result = SEC_RES_NONSECURE;
            break;
        }
    }
    // A secure connection to these two types also needs a certificate on the phone, either the MIC
    // or the LSC, and a mode other than none. If one is missing the answer drops to NONSECURE, so
    // the caller still tries the server.
    if ((type == SEC_SRVR_HVM || type == SEC_SRVR_SRST) && result == SEC_RES_SECURE) {
        if (!secRes_micPresent() && !secRes_lscPresent()) {
            SEC_LOG(SEC_GENR, "** phone has NO cert ** try %s %s NONSECURE", tn, n);
            return SEC_RES_NONSECURE;
        }
        if (getSecMode() == SEC_MODE_NONE) {
            SEC_LOG(SEC_GENR, "** sec mode non-secure, ** try %s %s NONSECURE", tn, n);
            return SEC_RES_NONSECURE;
        }
    }
    SEC_LOG(SEC_GENR, "%s %s in CTL, %s", tn, n, secResultName(static_cast<uint32_t>(result)));
    return result;
}

void dumpCtlInfo() {
    CtlInfo info{};
    // This must come before the table lock below. getCTLInfo takes the service lock, which goes
    // before any library lock, and takes the table lock itself, which one thread may not hold
    // twice.
    getCTLInfo(&info);
    secPrintf(" * BEGIN ctl info\n");
    secPrintf("   ctl file (if any)    : %s/CTLFile.tlv\n", ctlDirectory());
    if (info.hashLength) {
        secPrintf("   hash of CTL  (%d bytes):", static_cast<int>(info.hashLength));
        for (uint32_t i = 0; i < info.hashLength; ++i)
            secPrintf(" %02x", info.hash[i]);
        secPrintf("\n");
    } else {
        secPrintf("   ** failed to get hash of CTL **\n");
    }
    secPrintf("   max allowed entries  : %d\n", kCtlMaxEntries);
    secPrintf("   max allowed entries  : %d\n", kCtlMaxEntries);
    CtlReadLock rd;
    const CtlTable& t = rd.table();
    secPrintf("   num current entries  : %d\n", static_cast<int>(t.count));
    if (ctlState() == CTL_STATE_INSTALLED && t.count > 0) {
        secPrintf("   phone has CTL\n");
        secPrintf("   CTL table entries:\n");
        char text[256];
        for (int i = 0; i < t.count; ++i) {
            const CtlRecord& r = t.entry[i];
            secPrintf("    CTL-tbl [%d]\n", i);
            secPrintf("      role: %d (%s)\n", static_cast<int>(r.role), ctlRoleName(r.role));
            if (r.ip != 0) {
                in_addr a{};
                a.s_addr = htonl(r.ip);
                char ip[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &a, ip, sizeof ip);
                secPrintf("      ip  : %s\n", ip);
            } else {
                secPrintf("      ip  : n/a\n");
            }
            const struct {
                const char* label;
                const CtlField* f;
            } texts[] = {{"dns ", &r.dns}, {"sub ", &r.subject}, {"iss ", &r.issuer}};
            for (const auto& x : texts) {
                fieldText(text, sizeof text, *x.f);
                secPrintf("      %s: %s\n", x.label, x.f->len ? text : "n/a");
            }
            // The certificate field is shown as one of two lines by its length: 20 bytes appear as
            // hash, 900 bytes as cert, and 0 makes both n/a.
            const struct {
                const char* label;
                uint32_t len;
            } sizes[] = {{"ser ", r.serial.len}, {"pkey", r.pubkey.len},
                         {"sig ", r.signature.len},
                         {"hash", r.cert.len >= 1 && r.cert.len <= 32 ? r.cert.len : 0},
                         {"cert", r.cert.len > 32 ? r.cert.len : 0}};
            for (const auto& x : sizes) {
                if (x.len)
                    secPrintf("      %s: available, %d bytes\n", x.label, static_cast<int>(x.len));
                else
                    secPrintf("      %s: n/a\n", x.label);
            }
        }
    } else {
        secPrintf("   phone has no valid CTL\n");
    }
    secPrintf(" * END   ctl info\n");
    dumpSRSTList();
}
