/*
 * Keeps a small table of CAPF servers in one mutex-guarded state object, mirrors it to a cache
 * file, and holds the status of the CAPF operation. Public functions take the mutex and hand over
 * to helpers ending in Locked, which expect it held; the mutex is not recursive, so a helper must
 * not call a public function. addCapfEntry fills the table either from the CTL or from one
 * configured server checked against the CTL, and the two sources exclude each other until the
 * table is cleared. Changes are then written to the cache, which capfTableInit reads back at
 * start-up.
 */
#include "sec_capf.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "capf_clnt.h"
#include "ctl_util.h"
#include "sec_capf_names.h"
#include "sec_err.h"
#include "sec_log.h"
#include "sec_res.h"

static const char kSecLogModule[] = "vaultd_capf/sec_capf";

namespace {

// Both are capfStatusText indexes and must stay in step with that table, because capfStatusSet
// compares and stores them as plain numbers.
constexpr int kStatusInProgress = 9;
constexpr int kStatusSuccess = 15;

// Outside a running update, count equals the number of entries with valid set, so whoever sets or
// clears an entry must adjust count under the same lock.
struct CapfTableState {
    std::mutex lock;
    uint32_t initMode = CAPF_TBL_NONE;
    int count = 0;
    CapfInfo entry[kCapfMaxEntries]{};
    char cachePath[128] = "";
    bool pathSet = false;      // by a test
    bool saving = true;        // off while the cache is read
    CapfStatus status{"", 0, -1};
};

// A function-local static is built on first use, and C++ makes that thread-safe, so callers need
// no set-up before taking the lock.
CapfTableState& st() {
    static CapfTableState s;
    return s;
}

void errSet(SecErrOut* err, uint32_t cls, uint32_t sub, const char* desc) {
    if (err)
        secErrOut_set(err, cls, sub, desc);
}

const char* orNa(const char* s) { return s && *s ? s : "n/a"; }

// Copies at most size - 1 characters, stops at a zero or after srcLen bytes, and zero-fills the
// rest. The source needs no terminator: 64 unterminated bytes into a 64-byte field give 63
// characters and a zero. The size must be at least 1.
void copyText(char* dst, size_t size, const char* src, size_t srcLen) {
    const size_t n = strnlen(src, srcLen < size - 1 ? srcLen : size - 1);
    memcpy(dst, src, n);
    memset(dst + n, 0, size - n);
}

// With asked given, "(default)" means the caller left the value out; without it, the stored value
// is compared with the default. An explicit port 3804 is therefore marked only when asked is null.
void logEntry(const CapfInfo& e, const CapfInfo* asked) {
    const bool dPort = asked ? asked->port < 1 : e.port == kCapfDefaultPort;
    const bool dPri = asked ? asked->priority < 1 : e.priority == 0;
    SEC_LOG(SEC_GENR, "       ip addr      : %s\n", orNa(e.ip));
    SEC_LOG(SEC_GENR, "       dns name     : %s\n", orNa(e.dns));
    SEC_LOG(SEC_GENR, "       port         : %d %s\n", e.port, dPort ? "(default)" : "");
    SEC_LOG(SEC_GENR, "       priority     : %d %s\n", e.priority, dPri ? "(default)" : "");
}

void clearLocked(CapfTableState& s) {
    memset(s.entry, 0, sizeof s.entry);
    s.count = 0;
    s.initMode = CAPF_TBL_NONE;
}

// The default path is rebuilt on each call; a path set by capf_setCachePath is left alone. An
// empty result means there is no usable file, which callers test before opening or deleting.
const char* pathLocked(CapfTableState& s) {
    if (!s.pathSet)
        snprintf(s.cachePath, sizeof s.cachePath, "%s/%s", secRes_varDir(), "capfCache");
    return s.cachePath;
}

// A file that is already gone counts as deleted. Other failures are only logged, so callers cannot
// tell that the file remains.
void delLocked(CapfTableState& s) {
    const char* p = pathLocked(s);
    if (*p && unlink(p) != 0 && errno != ENOENT)
        SEC_LOG(SEC_WARN, "can't delete CAPF cache <%s>, errno:%d", p, errno);
}

// One write may take only part of the data, so the loop advances by what was accepted. An
// interrupted call is repeated, and a write of 0 bytes is a failure, which keeps the loop from
// spinning.
bool writeAll(int fd, const void* data, size_t n) {
    const char* b = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = write(fd, b, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        b += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The file is the init mode and the count as two 32-bit values, followed by the used entries only.
// Two servers give 8 + 2 * 96 = 200 bytes. The structs are written raw, so a change to CapfInfo
// changes the file format.
int saveLocked(CapfTableState& s) {
    if (!s.saving)
        return 0;
    const char* p = pathLocked(s);
    if (!*p) {
        SEC_LOG(SEC_EROR, "empty CAPF cache filename, can't save");
        return 1;
    }
    // Mode NONE is represented by having no file, which is how clearCapfTable removes the cache
    // through this function.
    if (s.initMode == CAPF_TBL_NONE) {
        delLocked(s);
        return 0;
    }
    // Written beside and renamed over, so no reader meets half a file.
    char tmp[sizeof s.cachePath + 8];
    snprintf(tmp, sizeof tmp, "%s.new", p);
    // A leftover from an interrupted save would make the O_EXCL open below fail, so it is removed
    // first.
    unlink(tmp);
    const int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    const uint32_t head[2] = {s.initMode, static_cast<uint32_t>(s.count)};
    ok = ok && writeAll(fd, head, sizeof head);
    for (int i = 0; ok && i < kCapfMaxEntries; ++i)
        if (s.entry[i].valid)
            ok = writeAll(fd, &s.entry[i], sizeof s.entry[i]);
    // The mode passed to open is reduced by the umask; this sets exactly 0600.
    ok = ok && fchmod(fd, 0600) == 0;
    // Close can report a late write error, so it is checked before the rename puts the new file in
    // place.
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    ok = ok && rename(tmp, p) == 0;
    // The old cache goes too, otherwise the next start would load a list that no longer matches
    // the table.
    if (!ok) {
        SEC_LOG(SEC_EROR, "save CAPF list to disk failed, deleting (%s)", p);
        unlink(tmp);
        delLocked(s);
        return 1;
    }
    return 0;
}

// Counterpart of writeAll: end of file before n bytes is a failure, so a shortened cache is
// rejected.
bool readAll(int fd, void* data, size_t n) {
    char* b = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t r = read(fd, b, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// An entry as the cache file holds it: texts ended, a used slot.
bool sane(CapfInfo& e) {
    // The bytes come straight from disk, and later code logs and compares these fields as C
    // strings, so both need a terminator.
    e.ip[sizeof e.ip - 1] = '\0';
    e.dns[sizeof e.dns - 1] = '\0';
    return e.valid == 1 && e.port > 0 && e.port < 65536;
}

// Replaces the table with the cached one. A file that cannot be opened returns 0 and leaves the
// table as it was; a single bad record discards the whole cache and empties the table.
int loadLocked(CapfTableState& s) {
    const char* p = pathLocked(s);
    if (!*p) {
        SEC_LOG(SEC_EROR, "empty CAPF cache filename, can't load");
        return 1;
    }
    const int fd = open(p, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;   // nothing to load
    clearLocked(s);
    // Cached servers were accepted on the strength of the CTL, so without an installed CTL the
    // cache is dropped, and that is not an error.
    if (ctlState() != CTL_STATE_INSTALLED) {
        close(fd);
        SEC_LOG(SEC_GENR, "no CTL, deleting CAPF cache");
        delLocked(s);
        return 0;
    }
    s.saving = false;
    uint32_t head[2] = {0, 0};
    bool ok = readAll(fd, head, sizeof head) && head[0] <= CAPF_TBL_CFG;
    int n = ok ? static_cast<int>(head[1]) : 0;
    // A header count of 5 loads the first 3 records and ignores the rest. A count too large for
    // int turns negative in the cast and is capped here as well.
    if (ok && (n < 0 || n > kCapfMaxEntries)) {
        SEC_LOG(SEC_WARN, "CAPF cache file has %d entries, will load only %d", n,
                kCapfMaxEntries);
        n = kCapfMaxEntries;
    }
    for (int i = 0; ok && i < n; ++i) {
        ok = readAll(fd, &s.entry[i], sizeof s.entry[i]) && sane(s.entry[i]);
        if (ok)
            ++s.count;
    }
    close(fd);
    s.saving = true;
    if (!ok) {
        SEC_LOG(SEC_EROR, "load CAPF list from disk failed, deleting (%s)", p);
        clearLocked(s);
        delLocked(s);
        return 1;
    }
    // The mode is set last, so a failed load leaves CAPF_TBL_NONE and either source may be used
    // next.
    s.initMode = head[0];
    return 0;
}

// A certificate shorter than kCapfMinCertLen counts as missing: 31 bytes fail, 32 pass.
bool hasCert(const CtlRecord& r) { return r.cert.value && r.cert.len >= kCapfMinCertLen; }

// The record keeps its address in host order while inet_ntop wants network order, hence htonl.
// Address 0 gives an empty text, which fromCfgLocked takes as "no address to compare".
void recordIp(const CtlRecord& r, char out[20]) {
    memset(out, 0, 20);
    if (r.ip == 0)
        return;
    const uint32_t net = htonl(r.ip);
    inet_ntop(AF_INET, &net, out, 20);
}

void recordDns(const CtlRecord& r, char out[64]) {
    memset(out, 0, 64);
    if (r.dns.value)
        copyText(out, 64, reinterpret_cast<const char*>(r.dns.value), r.dns.len);
}

// Rebuilds the table from the CAPF records of the CTL, so repeating the request adds no
// duplicates. Only the port of asked is used. The mode stays CTL even when no record qualifies,
// and Config is then refused until the table is cleared.
int fromCtlLocked(CapfTableState& s, const CapfInfo& asked, SecErrOut* err) {
    if (s.initMode == CAPF_TBL_CFG) {
        SEC_LOG(SEC_EROR, "CAPF already init'ed with Config, can't default to CTL");
        errSet(err, SEC_ERR_CAPF, SEC_CAPF_UNKNOWN_ERR, "used CFG, can't default to CTL");
        return 1;
    }
    clearLocked(s);
    s.initMode = CAPF_TBL_CTL;
    {
        // The scope ends the trust list's read lock before the cache file is written.
        CtlReadLock rd;
        const CtlTable& t = rd.table();
        for (int i = 0; i < t.count; ++i) {
            const CtlRecord& r = t.entry[i];
            if (r.role != CTL_ROLE_CAPF)
                continue;
            if (!hasCert(r)) {
                SEC_LOG(SEC_WARN, "CAPF entry at idx %d of CTL has no cert?!", i);
                continue;
            }
            int slot = 0;
            while (slot < kCapfMaxEntries && s.entry[slot].valid)
                ++slot;
            // Entries fill from slot 0, so with three stored, a fourth CAPF record is logged and
            // skipped while the request still succeeds.
            if (slot == kCapfMaxEntries) {
                SEC_LOG(SEC_WARN, "CAPF tbl full, can't add CTL entry idx %d", i);
                continue;
            }
            CapfInfo& e = s.entry[slot];
            recordIp(r, e.ip);
            recordDns(r, e.dns);
            e.port = asked.port < 1 ? kCapfDefaultPort : asked.port;
            e.priority = 0;
            e.valid = 1;
            ++s.count;
            SEC_LOG(SEC_GENR, "adding new CAPF entry from CTL:");
            SEC_LOG(SEC_GENR, "   CTL  tbl idx : %d\n", i);
            SEC_LOG(SEC_GENR, "   CAPF tbl idx : %d\n", slot);
            logEntry(e, &asked);
        }
    }
    saveLocked(s);
    if (s.count == 0) {
        SEC_LOG(SEC_EROR, "no CAPF entry in CTL");
        errSet(err, SEC_ERR_CAPF, SEC_CAPF_NOT_IN_CTL, "no CAPF in CTL");
        return 1;
    }
    return 0;
}

// Adds or updates one configured server, provided the CTL has a CAPF record for it with a
// certificate. The mode becomes CFG before that check and is saved even when the server is
// refused, so a later request for the CTL default fails until the table is cleared.
int fromCfgLocked(CapfTableState& s, const CapfInfo& asked, SecErrOut* err) {
    if (s.initMode == CAPF_TBL_CTL) {
        SEC_LOG(SEC_EROR, "CAPF already init'ed with CTL, can't use Config now");
        errSet(err, SEC_ERR_CAPF, SEC_CAPF_UNKNOWN_ERR, "used CTL, can't use Cfg now");
        return 1;
    }
    // A cache header may carry mode NONE together with entries; these are dropped before the first
    // configured one goes in.
    if (s.initMode == CAPF_TBL_NONE)
        clearLocked(s);
    s.initMode = CAPF_TBL_CFG;
    char ip[20], dns[64];
    copyText(ip, sizeof ip, asked.ip, sizeof asked.ip);
    copyText(dns, sizeof dns, asked.dns, sizeof asked.dns);
    bool found = false, cert = false;
    {
        CtlReadLock rd;
        const CtlTable& t = rd.table();
        const CtlRecord* r = nullptr;
        in_addr a{};
        // The address is tried first; the name is used only when the address does not parse or
        // finds no record.
        if (inet_pton(AF_INET, ip, &a) == 1)
            r = CTL_FindByRoleAndIPAddress(&t, CTL_ROLE_CAPF, a.s_addr);
        if (!r && dns[0])
            r = CTL_FindByRoleAndDnsName(&t, CTL_ROLE_CAPF, dns, strlen(dns) + 1);
        found = r != nullptr;
        if (r) {
            char rIp[20], rDns[64];
            recordIp(*r, rIp);
            recordDns(*r, rDns);
            // The record found by one key must not contradict the other. A side left empty is not
            // compared, so a CTL record without a name accepts whatever name was asked.
            if (dns[0] && rDns[0] && strcmp(dns, rDns) != 0) {
                SEC_LOG(SEC_EROR, "CAPF srvr [ip<%s>, dns<%s>], CTL has wrong dns", ip, dns);
                found = false;
            } else if (ip[0] && rIp[0] && strcmp(ip, rIp) != 0) {
                SEC_LOG(SEC_EROR, "CAPF srvr [ip<%s>, dns<%s>], CTL has wrong ip", ip, dns);
                found = false;
            }
            // Taken while the read lock is held, because r points into the trust list's table.
            cert = hasCert(*r);
        }
    }
    if (!found) {
        SEC_LOG(SEC_EROR, "CAPF srvr [ip<%s>, dns<%s>] not in CTL", ip, orNa(dns));
        saveLocked(s);
        errSet(err, SEC_ERR_CAPF, SEC_CAPF_NOT_IN_CTL, "capf srvr not in ctl");
        return 1;
    }
    if (!cert) {
        SEC_LOG(SEC_EROR, "CAPF entry for <%s> has no cert in CTL", ip);
        saveLocked(s);
        errSet(err, SEC_ERR_CAPF, SEC_CAPF_NO_CAPF_CERT, "capf cert not in ctl");
        return 1;
    }
    // The same address reuses its slot, otherwise the first free slot is taken. With two other
    // addresses in slots 0 and 1, a new one goes to slot 2 and count becomes 3; the next new
    // address finds the table full.
    int slot = -1;
    for (int i = 0; i < kCapfMaxEntries && slot < 0; ++i)
        if (s.entry[i].valid && strncmp(s.entry[i].ip, ip, sizeof ip) == 0)
            slot = i;
    const bool update = slot >= 0;
    for (int i = 0; i < kCapfMaxEntries && slot < 0; ++i)
        if (!s.entry[i].valid)
            slot = i;
    if (slot < 0) {
        SEC_LOG(SEC_EROR, "CAPF tbl full, can't add CAPF entry for <%s>", ip);
        errSet(err, SEC_ERR_CAPF, SEC_CAPF_TABLE_FULL, "capf table is full");
        return 1;
    }
    CapfInfo& e = s.entry[slot];
    SEC_LOG(SEC_GENR, update ? "updating existing CAPF entry from Cfg:"
                             : "adding new CAPF entry from Cfg:");
    SEC_LOG(SEC_GENR, "   CAPF tbl idx : %d\n", slot);
    if (update) {
        SEC_LOG(SEC_GENR, "   old entry from Cfg :\n");
        logEntry(e, nullptr);
    } else {
        ++s.count;
    }
    memcpy(e.ip, ip, sizeof e.ip);
    memcpy(e.dns, dns, sizeof e.dns);
    e.port = asked.port < 1 ? kCapfDefaultPort : asked.port;
    e.priority = asked.priority < 1 ? 0 : asked.priority;
    e.valid = 1;
    SEC_LOG(SEC_GENR, "   %s entry from Cfg :\n", update ? "updated" : "new");
    logEntry(e, &asked);
    saveLocked(s);
    return 0;
}

}  // namespace

const char* capfInitModeName(uint32_t mode) {
    switch (mode) {
    case CAPF_TBL_NONE: return "not init'ed";
    case CAPF_TBL_CTL: return "init'ed based on CTL";
    case CAPF_TBL_CFG: return "init'ed from Config";
    default: return "unknown?!";
    }
}

// The table is cleared here because loadLocked leaves it untouched when there is no cache file.
void capfTableInit() {
    CapfTableState& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    clearLocked(s);
    s.status = CapfStatus{"", 0, -1};
    s.saving = true;
    loadLocked(s);
}

// Null returns to the default path at its next use. An empty string stays set and makes saving and
// loading fail. The table itself is not reloaded.
void capf_setCachePath(const char* path) {
    CapfTableState& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    s.pathSet = path != nullptr;
    if (path)
        snprintf(s.cachePath, sizeof s.cachePath, "%s", path);
}

const char* capf_cachePath() {
    CapfTableState& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    return pathLocked(s);
}

// An empty address selects the CTL, any other text the configuration. The error is reset first, so
// a successful call leaves SEC_ERR_NONE in err.
int addCapfEntry(const CapfInfo* entry, SecErrOut* err) {
    if (err)
        secErrOut_set(err, SEC_ERR_NONE, 0, "");
    if (!entry) {
        errSet(err, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "NULL info");
        return 1;
    }
    if (ctlState() != CTL_STATE_INSTALLED) {
        SEC_LOG(SEC_EROR, "phone has no CTL, can't use CAPF");
        errSet(err, SEC_ERR_CAPF, SEC_CAPF_NO_CTL, "no CTL, can't use CAPF");
        return 1;
    }
    CapfTableState& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    return entry->ip[0] == '\0' ? fromCtlLocked(s, *entry, err) : fromCfgLocked(s, *entry, err);
}

// An unused slot also returns 0 with an all-zero entry, so callers must look at valid.
int getCapfEntry(int index, CapfInfo* out, SecErrOut* err) {
    if (err)
        secErrOut_set(err, SEC_ERR_NONE, 0, "");
    if (!out) {
        errSet(err, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "NULL info");
        return 1;
    }
    CapfTableState& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    *out = index >= 0 && index < kCapfMaxEntries ? s.entry[index] : CapfInfo{};
    return 0;
}

int capfEntryCount() {
    CapfTableState& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    return s.count;
}

uint32_t capfInitMode() {
    CapfTableState& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    return s.initMode;
}

void clearCapfTable() {
    CapfTableState& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    // Clearing has to come first: it sets mode NONE, which makes saveLocked delete the file
    // instead of writing it.
    clearLocked(s);
    saveLocked(s);
}

int saveCapfCache() {
    CapfTableState& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    return saveLocked(s);
}

int loadCapfCache() {
    CapfTableState& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    return loadLocked(s);
}

// Only the file goes; the table in memory stays and the next save writes it again.
int delCapfCache() {
    CapfTableState& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    delLocked(s);
    return 0;
}

void capfStatusSet(const char* ip, int status, int endReason) {
    CapfTableState& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    if (ip)
        copyText(s.status.ip, sizeof s.status.ip, ip, 20);
    if (status >= 0)
        s.status.status = status;
    s.status.endReason = endReason;
    // Tested after the new index is stored, so status 9 with end reason 0 becomes 15 in one call,
    // as does status -1 when 9 was already stored. An index such as 3 stays.
    if (endReason == 0 && s.status.status == kStatusInProgress)
        s.status.status = kStatusSuccess;
}

// Returns a copy made under the lock, so address, index and end reason belong to the same moment.
CapfStatus capfStatusGet() {
    CapfTableState& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    return s.status;
}

// Prints with the lock held to show one consistent state, so nothing called here may take that
// lock again.
void dumpCapfTable(int sock) {
    CapfTableState& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    secPrintf("   operation status\n");
    secPrintf("         CAPF ip      : %s\n", orNa(s.status.ip));
    secPrintf("         clnt sock    : %d\n", sock);
    secPrintf("         status       : %d (%s)\n", s.status.status,
              capfStatusText(s.status.status));
    secPrintf("         end-reason   : %d (%s)\n", s.status.endReason,
              capfEndReasonText(s.status.endReason));
    secPrintf("   CAPF table\n");
    secPrintf("         max entries  : %d\n", kCapfMaxEntries);
    secPrintf("         num entries  : %d\n", s.count);
    secPrintf("         init mode    : %d (%s)\n", static_cast<int>(s.initMode),
              capfInitModeName(s.initMode));
    if (s.count == 0) {
        secPrintf("         CAPF table has no entries\n");
        return;
    }
    secPrintf("         CAPF table entries:\n");
    for (int i = 0; i < kCapfMaxEntries; ++i) {
        const CapfInfo& e = s.entry[i];
        if (!e.valid)
            continue;
        secPrintf("         CAPF-tbl [%d]\n", i);
        secPrintf("           ip addr    : %s\n", orNa(e.ip));
        secPrintf("           dns name   : %s\n", orNa(e.dns));
        secPrintf("           port       : %d %s\n", e.port,
                  e.port == kCapfDefaultPort ? "(default)" : "");
        secPrintf("           priority   : %d %s\n", e.priority, e.priority == 0 ? "(default)" : "");
    }
}
