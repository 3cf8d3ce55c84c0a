// The TLS client proxy's session cache: per server, what resuming a session
// by id needs, plus the server-certificate summary of the connection. SCCP
// sessions are also kept in a file (0600: it holds master secrets), so a
// re-registration after a restart of vaultd resumes.
//
// Lock: the table, the last-SCCP entry and the file belong to the cache's own
// mutex, a leaf lock (nothing else is taken under it), so it may be called
// with the global mutex or the loop lock held, from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "sec_kit.h"
#include "ssl_clnt_sock.h"

constexpr int kClpCacheEntries = 32;
constexpr uint32_t kClpCacheFileVersion = 1;
constexpr uint32_t kClpCacheEmptyAge = 604800;  // an emptied entry looks 7 days old

// One entry, host byte order; the same bytes go to the file. Bytes 69 to 71
// keep the suite id and the extended-master-secret flag, without which the
// kit refuses to resume a session rebuilt from version, id and master key.
struct ClpCacheEntry {
    char host[64];
    int32_t port;                 // -1: empty
    uint8_t appType;              // ClntProxyAppType, 0 when empty
    uint8_t suite[2];             // the suite's id, high byte first
    uint8_t extendedMasterSecret;
    uint32_t lastUsed;            // seconds since the epoch
    uint32_t version;             // 0x0301 ..; 0xFFFFFFFF when empty
    ClntProxyConnInfo info;
    uint8_t sessionId[32];
    uint32_t sessionIdLength;
    uint8_t masterKey[48];
    uint32_t masterKeyLength;
};
static_assert(sizeof(ClpCacheEntry) == 1076);
static_assert(offsetof(ClpCacheEntry, port) == 64);
static_assert(offsetof(ClpCacheEntry, appType) == 68);
static_assert(offsetof(ClpCacheEntry, suite) == 69);
static_assert(offsetof(ClpCacheEntry, extendedMasterSecret) == 71);
static_assert(offsetof(ClpCacheEntry, lastUsed) == 72);
static_assert(offsetof(ClpCacheEntry, version) == 76);
static_assert(offsetof(ClpCacheEntry, info) == 80);
static_assert(offsetof(ClpCacheEntry, sessionId) == 988);
static_assert(offsetof(ClpCacheEntry, sessionIdLength) == 1020);
static_assert(offsetof(ClpCacheEntry, masterKey) == 1024);
static_assert(offsetof(ClpCacheEntry, masterKeyLength) == 1072);

int clpCacheInit();      // 0
void clpCacheExit();
void clpCacheFlush();    // every entry cleared; callers delete the file after it
int clpCacheDelFile();   // 0
int clpCacheSave();      // 0, or 1 (the file is then deleted)
int clpCacheLoad();      // 0, or 1 (the file is then deleted)
int deleteCacheEntry(ClpCacheEntry* entry);  // 0, or 1 for null
void clpCacheDump();
// The flush hook of the resources: flush, then delete the file.
void clpCacheFlushAndDelete();
const char* clpCacheTypeName(int appType);

// A connection's session after a full handshake: 0 stored or unchanged, 1 not.
// target names the connection in the log.
int clpCacheStore(const char* host, int port, int appType, const SecKitTlsSession& s,
                  const ClntProxyConnInfo* info, const char* target);
// The session for host, port and type (for SCCP the last SCCP session when
// that server has none): 0 with *s and *info filled and lastUsed now, else 1.
int clpCacheLookup(const char* host, int port, int appType, SecKitTlsSession* s,
                   ClntProxyConnInfo* info);
// The same through a connection: its session taken, or offered to it.
int clpCachePut(SecKitTls* tls, const char* host, int port, int appType,
                const ClntProxyConnInfo* info, const char* target);
int clpCacheGet(SecKitTls* tls, const char* host, int port, int appType,
                ClntProxyConnInfo* info, const char* target);

// Tests: a copy of entry i (0..31, 32 the last SCCP one), the file's path,
// the clock (seconds since the epoch), whether the cache is initialised.
int clpCache_entry(int i, ClpCacheEntry* out);
const char* clpCache_path();
using ClpCacheClock = time_t (*)();
void clpCache_setClock(ClpCacheClock clock);
int clpCache_initialised();
