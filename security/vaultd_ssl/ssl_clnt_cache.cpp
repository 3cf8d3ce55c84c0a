/*
 * Keeps TLS client sessions so that a later connection with the same host, port and application
 * type can resume one. clpCachePut takes the session out of a connection and passes it to
 * clpCacheStore; clpCacheGet goes through clpCacheLookup and installs what it finds. The table is
 * shared under one mutex, which saveLocked and loadLocked expect their caller to hold. SCCP
 * sessions are also written to a file, which clpCacheInit reads back. Store and lookup refuse
 * until clpCacheInit has run, and both refuse 802.1x.
 */
#include "ssl_clnt_cache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "sec_log.h"
#include "sec_res.h"
#include "sec_util.h"

static const char kSecLogModule[] = "vaultd_ssl/ssl_clnt_cache";

namespace {

// Index of a spare slot behind the table, holding a copy of the SCCP session stored last.
// Searches, replacement and saving stop before it, so it is never a victim and never reaches the
// file.
constexpr int kLastSccp = kClpCacheEntries;  // the 33rd entry

time_t systemNow() { return time(nullptr); }

// All of it under mutex (see the header).
struct Cache {
    std::mutex mutex;
    ClpCacheEntry entries[kClpCacheEntries + 1];
    char path[80];
    int initialised;
    ClpCacheClock clock = systemNow;
};
Cache gCache;

uint32_t nowSecs() { return static_cast<uint32_t>(gCache.clock()); }

// Wipes the session secrets, then marks the slot empty. The port of -1 is the mark that the
// searches and the save test.
void clearEntry(ClpCacheEntry* e) {
    secKit_cleanse(e, sizeof *e);
    e->port = -1;
    e->lastUsed = nowSecs() - kClpCacheEmptyAge;
    e->version = 0xFFFFFFFFu;
}

// Covers the whole array, so the spare SCCP slot is emptied too.
void clearAll() {
    for (ClpCacheEntry& e : gCache.entries)
        clearEntry(&e);
}

ClpCacheEntry* findEntry(const char* host, int port, int appType) {
    for (int i = 0; i < kClpCacheEntries; ++i) {
        ClpCacheEntry& e = gCache.entries[i];
        if (e.port != -1 && e.appType == appType && e.port == port &&
            strncmp(e.host, host, sizeof e.host) == 0)
            return &e;
    }
    return nullptr;
}

// Each length is compared before its bytes, so memcmp runs only over what both sides hold. The
// suite is kept high byte first: 0x1234 is compared as 0x12, then 0x34.
bool sameSession(const ClpCacheEntry& e, const SecKitTlsSession& s) {
    return e.version == s.version && e.sessionIdLength == s.idLen &&
           memcmp(e.sessionId, s.id, s.idLen) == 0 && e.masterKeyLength == s.masterKeyLen &&
           memcmp(e.masterKey, s.masterKey, s.masterKeyLen) == 0 &&
           e.suite[0] == static_cast<uint8_t>(s.suite >> 8) &&
           e.suite[1] == static_cast<uint8_t>(s.suite) &&
           e.extendedMasterSecret == s.extendedMasterSecret;
}

// The entry a new session takes: the first empty one, else the least recently
// used one it may replace (an SCCP entry only by an SCCP session).
ClpCacheEntry* victim(int appType) {
    // Example with a full table: SCCP last used at 500, two HTTPS entries at 700 and 600. An HTTPS
    // session takes the 600 entry, an SCCP session the 500 one. Null comes back when SCCP fills
    // the table and the newcomer is of another type.
    ClpCacheEntry* best = nullptr;
    for (int i = 0; i < kClpCacheEntries; ++i) {
        ClpCacheEntry& e = gCache.entries[i];
        if (e.port == -1)
            return &e;
        if (e.appType == CLNT_PROXY_APP_SCCP && appType != CLNT_PROXY_APP_SCCP)
            continue;
        if (!best || e.lastUsed < best->lastUsed)
            best = &e;
    }
    return best;
}

// A write may take only part of the data, so this loops until all is out; an interrupted call is
// retried.
bool writeAll(int fd, const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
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

// End of file before n bytes counts as failure, which is how a truncated cache file is noticed.
bool readAll(int fd, void* p, size_t n) {
    auto* b = static_cast<unsigned char*>(p);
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

int saveLocked() {
    // The count precedes the entries in the file, so it is taken first; its filter must stay the
    // same as that of the writing loop below.
    uint32_t count = 0;
    for (int i = 0; i < kClpCacheEntries; ++i)
        if (gCache.entries[i].port != -1 && gCache.entries[i].appType == CLNT_PROXY_APP_SCCP)
            ++count;
    // With no SCCP entry to save, a file already on disk is left as it is.
    if (count == 0)
        return 0;
    // Written beside the file at 0600 from the start, then renamed over it, so
    // neither a reader nor a crash ever meets a half-written file.
    char tmp[96];
    // The path holds at most 79 characters, so with ".new" and the terminator it needs 84 of the
    // 96 bytes.
    snprintf(tmp, sizeof tmp, "%s.new", gCache.path);
    // A leftover from an interrupted save would make the O_EXCL open fail.
    unlink(tmp);
    const int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (!ok)
        SEC_LOG(SEC_EROR, "fopen failed, errno %d", errno);
    if (ok && !writeAll(fd, &kClpCacheFileVersion, sizeof kClpCacheFileVersion)) {
        SEC_LOG(SEC_EROR, "version, fwrite failed (errno %d)", errno);
        ok = false;
    }
    if (ok && !writeAll(fd, &count, sizeof count)) {
        SEC_LOG(SEC_EROR, "num entries, fwrite failed (errno %d)", errno);
        ok = false;
    }
    for (int i = 0; ok && i < kClpCacheEntries; ++i) {
        const ClpCacheEntry& e = gCache.entries[i];
        if (e.port == -1 || e.appType != CLNT_PROXY_APP_SCCP)
            continue;
        // The struct is written as raw memory, so a change to its layout needs a new
        // kClpCacheFileVersion; otherwise a load would misread older files.
        if (!writeAll(fd, &e, sizeof e)) {
            SEC_LOG(SEC_EROR, "cache entry idx %d, fwrite failed (errno %d)", i, errno);
            ok = false;
        }
    }
    if (fd >= 0 && (fchmod(fd, 0600) != 0 || close(fd) != 0))
        ok = false;
    if (ok && rename(tmp, gCache.path) != 0)
        ok = false;
    // On failure the previous file goes as well as the new one, so a later load does not bring
    // back outdated sessions.
    if (!ok) {
        SEC_LOG(SEC_EROR, "save cache to disk failed, deleting (%s)", gCache.path);
        unlink(tmp);
        secDelFile(gCache.path);
        return 1;
    }
    return 0;
}

// Returns 0 when the file is absent, as there is simply nothing to load; 1 means that a file was
// there but could not be used, and its deletion was requested.
int loadLocked() {
    struct stat sb {};
    if (lstat(gCache.path, &sb) != 0)
        return 0;
    const int fd = open(gCache.path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // lstat describes a link itself and O_NOFOLLOW refuses to open one, so a link ends in the
    // failure branch below.
    bool ok = fd >= 0 && S_ISREG(sb.st_mode);
    uint32_t version = 0;
    int32_t count = 0;
    if (ok && !readAll(fd, &version, sizeof version))
        ok = false;
    if (ok && version != kClpCacheFileVersion) {
        SEC_LOG(SEC_EROR, "wrong clnt cache file version, got %d, need %d",
                static_cast<int>(version), static_cast<int>(kClpCacheFileVersion));
        ok = false;
    }
    if (ok && !readAll(fd, &count, sizeof count))
        ok = false;
    // Read as signed, so a damaged count of 0x80000000 or more is negative and is refused here
    // with zero.
    if (ok && count <= 0) {
        SEC_LOG(SEC_EROR, "no entries in clnt cache file ?!");
        ok = false;
    }
    if (ok && count > kClpCacheEntries)
        SEC_LOG(SEC_WARN, "clnt cache file has %d entries, will load only %d", count,
                kClpCacheEntries);
    // Counts accepted entries, not records read. With 40 records and 5 of the first 37 rejected,
    // the table is full after the 37th and the loop stops.
    int stored = 0;
    for (int i = 0; ok && i < count; ++i) {
        if (stored == kClpCacheEntries) {
            SEC_LOG(SEC_WARN, "clnt cache full, some entries may not be loaded");
            break;
        }
        ClpCacheEntry e{};
        if (!readAll(fd, &e, sizeof e)) {
            SEC_LOG(SEC_EROR, "cache file entry idx %d, fread failed (errno %d)", i, errno);
            ok = false;
            break;
        }
        // Only what a session could hold: a damaged entry is not offered.
        if (e.appType != CLNT_PROXY_APP_SCCP || e.port < 1 || e.port > 65535 ||
            e.sessionIdLength > sizeof e.sessionId || e.masterKeyLength > sizeof e.masterKey) {
            secKit_cleanse(&e, sizeof e);
            continue;
        }
        // findEntry and the dump treat the host as a string, so it is ended whatever the file
        // held.
        e.host[sizeof e.host - 1] = '\0';
        gCache.entries[stored++] = e;
        // The local copy contains the master key and is wiped on each turn.
        secKit_cleanse(&e, sizeof e);
    }
    if (fd >= 0)
        close(fd);
    if (!ok) {
        SEC_LOG(SEC_EROR, "load cache from disk failed, deleting (%s)", gCache.path);
        secDelFile(gCache.path);
        return 1;
    }
    return 0;
}

}  // namespace

const char* clpCacheTypeName(int appType) {
    switch (appType) {
    case CLNT_PROXY_APP_SCCP: return "SCCP";
    case CLNT_PROXY_APP_HTTPS_SSL3: return "HTTPS_SSL3";
    case CLNT_PROXY_APP_HTTPS_TLS1: return "HTTPS_TLS1";
    case CLNT_PROXY_APP_802_1X: return "802_1x";
    case CLNT_PROXY_APP_CAPF: return "CAPF";
    default: return "unknown";
    }
}

int clpCacheInit() {
    std::lock_guard<std::mutex> g(gCache.mutex);
    if (gCache.initialised)
        return 0;
    snprintf(gCache.path, sizeof gCache.path, "%s/%s", secRes_varDir(), "clntSessCache");
    // Slots that the load does not fill need the empty mark, so the clearing comes first.
    clearAll();
    // A load can fail after some entries have gone into the table; these are dropped.
    if (loadLocked() != 0)
        clearAll();
    gCache.initialised = 1;
    return 0;
}

// Only memory is cleared; the file stays, and the next clpCacheInit loads it again.
void clpCacheExit() {
    std::lock_guard<std::mutex> g(gCache.mutex);
    clearAll();
    gCache.initialised = 0;
}

void clpCacheFlush() {
    std::lock_guard<std::mutex> g(gCache.mutex);
    clearAll();
}

int clpCacheDelFile() {
    std::lock_guard<std::mutex> g(gCache.mutex);
    // The path is otherwise built by clpCacheInit, which may not have run yet.
    if (!gCache.path[0])
        snprintf(gCache.path, sizeof gCache.path, "%s/%s", secRes_varDir(), "clntSessCache");
    secDelFile(gCache.path);
    return 0;
}

// Each call takes the mutex for itself; holding it here would deadlock, as std::mutex is not
// recursive.
void clpCacheFlushAndDelete() {
    clpCacheFlush();
    clpCacheDelFile();
}

int clpCacheSave() {
    std::lock_guard<std::mutex> g(gCache.mutex);
    return saveLocked();
}

// Loaded entries overwrite the table from index 0; slots beyond them keep their contents.
int clpCacheLoad() {
    std::lock_guard<std::mutex> g(gCache.mutex);
    return loadLocked();
}

int deleteCacheEntry(ClpCacheEntry* entry) {
    if (!entry) {
        SEC_LOG(SEC_EROR, "NULL cbdata");
        return 1;
    }
    std::lock_guard<std::mutex> g(gCache.mutex);
    // Only the memory pointed to is cleared. A copy obtained from clpCache_entry is not the
    // table's slot, so passing one leaves the table unchanged.
    clearEntry(entry);
    return 0;
}

int clpCacheStore(const char* host, int port, int appType, const SecKitTlsSession& s,
                  const ClntProxyConnInfo* info, const char* target) {
    const char* t = target ? target : "";
    std::lock_guard<std::mutex> g(gCache.mutex);
    if (!gCache.initialised) {
        SEC_LOG(SEC_EROR, "cache not initialized");
        return 1;
    }
    if (appType == CLNT_PROXY_APP_802_1X) {
        SEC_LOG(SEC_INFO, "won't save sessions for 802.1x");
        return 1;
    }
    // These limits come before the comparison and the copies below, which trust the lengths given.
    if (s.idLen > 32) {
        SEC_LOG(SEC_EROR, "session id too long <%s>", t);
        return 1;
    }
    if (s.masterKeyLen > 48) {
        SEC_LOG(SEC_EROR, "master key too long <%s>", t);
        return 1;
    }
    const char* h = host ? host : "";
    ClpCacheEntry* e = findEntry(h, port, appType);
    // An identical session returns early: lastUsed is not refreshed and the file is not rewritten.
    if (e && sameSession(*e, s))
        return 0;
    if (!e)
        e = victim(appType);
    if (!e) {
        SEC_LOG(SEC_WARN, "no cache entry to replace, not saving <%s>", t);
        return 1;
    }
    // Wiped before filling, so a shorter id or key leaves no bytes of the previous session behind
    // it.
    clearEntry(e);
    if (info)
        e->info = *info;
    e->port = port;
    e->appType = static_cast<uint8_t>(appType);
    snprintf(e->host, sizeof e->host, "%s", h);
    e->version = s.version;
    memcpy(e->sessionId, s.id, s.idLen);
    e->sessionIdLength = s.idLen;
    memcpy(e->masterKey, s.masterKey, s.masterKeyLen);
    e->masterKeyLength = s.masterKeyLen;
    e->suite[0] = static_cast<uint8_t>(s.suite >> 8);
    e->suite[1] = static_cast<uint8_t>(s.suite);
    e->extendedMasterSecret = s.extendedMasterSecret;
    e->lastUsed = nowSecs();
    if (appType == CLNT_PROXY_APP_SCCP) {
        // Copied once every field is set, as lookups may hand out the spare slot by itself. The
        // result of the save does not matter to the caller: the session is usable from memory.
        gCache.entries[kLastSccp] = *e;
        saveLocked();
    }
    return 0;
}

int clpCacheLookup(const char* host, int port, int appType, SecKitTlsSession* s,
                   ClntProxyConnInfo* info) {
    std::lock_guard<std::mutex> g(gCache.mutex);
    if (!gCache.initialised || appType == CLNT_PROXY_APP_802_1X || !s)
        return 1;
    ClpCacheEntry* e = findEntry(host ? host : "", port, appType);
    // An SCCP lookup without a match falls back to the last stored SCCP session, whatever its host
    // and port. After a store for host A, a lookup for an unknown host B gets A's session and A's
    // connection info.
    if (!e && appType == CLNT_PROXY_APP_SCCP && gCache.entries[kLastSccp].port != -1)
        e = &gCache.entries[kLastSccp];
    if (!e)
        return 1;
    *s = SecKitTlsSession{};
    s->version = e->version;
    s->idLen = e->sessionIdLength;
    memcpy(s->id, e->sessionId, e->sessionIdLength);
    s->masterKeyLen = e->masterKeyLength;
    memcpy(s->masterKey, e->masterKey, e->masterKeyLength);
    s->suite = static_cast<uint16_t>(e->suite[0] << 8 | e->suite[1]);
    s->extendedMasterSecret = e->extendedMasterSecret;
    if (info)
        *info = e->info;
    // Keeps an entry in use from being the next one replaced. On the spare slot it has no such
    // effect.
    e->lastUsed = nowSecs();
    return 0;
}

int clpCachePut(SecKitTls* tls, const char* host, int port, int appType,
                const ClntProxyConnInfo* info, const char* target) {
    const char* t = target ? target : "";
    if (!tls) {
        SEC_LOG(SEC_EROR, "NULL ssl <%s>", t);
        return 1;
    }
    SecKitTlsSession s{};
    if (secKit_tlsSessionGet(tls, &s) != 0) {
        SEC_LOG(SEC_EROR, "NULL ssl session <%s>", t);
        return 1;
    }
    const int rc = clpCacheStore(host, port, appType, s, info, t);
    // The local session holds the master key, so it is wiped whether or not the store succeeded.
    secKit_cleanse(&s, sizeof s);
    return rc;
}

int clpCacheGet(SecKitTls* tls, const char* host, int port, int appType,
                ClntProxyConnInfo* info, const char* target) {
    if (!tls)
        return 1;
    SecKitTlsSession s{};
    ClntProxyConnInfo saved{};
    if (clpCacheLookup(host, port, appType, &s, &saved) != 0)
        return 1;
    const int rc = secKit_tlsSessionSet(tls, &s);
    secKit_cleanse(&s, sizeof s);
    if (rc != 0) {
        SEC_LOG(SEC_EROR, "SSL_set_session failed <%s>", target ? target : "");
        return 1;
    }
    // Handed over only once the session is installed; on failure the caller's info stays
    // untouched.
    if (info)
        *info = saved;
    return 0;
}

void clpCacheDump() {
    std::lock_guard<std::mutex> g(gCache.mutex);
    secPrintf(" * BEGIN ssl clnt cache info\n");
    secPrintf("   max allowed cache entries : %d\n", kClpCacheEntries);
    secPrintf("   cache saving to disk enabled (%s)\n", gCache.path);
    secPrintf("   clnt cache entries (keeping only session-id and master-key):\n");
    for (int i = 0; i < kClpCacheEntries; ++i) {
        const ClpCacheEntry& e = gCache.entries[i];
        if (e.appType == 0)
            continue;
        secPrintf("    clnt cache [%d]\n", i);
        // Prints host, port and type only, never the session id or the master key.
        secPrintf("      srvr: %s,  port: %d,  type: <%s>\n", e.host, e.port,
                  clpCacheTypeName(e.appType));
    }
    secPrintf(" * END   ssl clnt cache info\n");
}

// Accepts the spare slot's index as well. The copy includes the master key, so the caller then
// holds a secret.
int clpCache_entry(int i, ClpCacheEntry* out) {
    if (i < 0 || i > kLastSccp || !out)
        return 1;
    std::lock_guard<std::mutex> g(gCache.mutex);
    *out = gCache.entries[i];
    return 0;
}

// Points into the shared state, not at a copy; empty until clpCacheInit or clpCacheDelFile has
// built the path.
const char* clpCache_path() { return gCache.path; }

void clpCache_setClock(ClpCacheClock clock) {
    std::lock_guard<std::mutex> g(gCache.mutex);
    // Null restores the system clock. The clock is called with the mutex held, so it must not call
    // back into the cache.
    gCache.clock = clock ? clock : systemNow;
}

int clpCache_initialised() {
    std::lock_guard<std::mutex> g(gCache.mutex);
    return gCache.initialised;
}
