/*
 * Holds the process-wide state the service runs on: the crypto kit's memory pool, its library and
 * TLS contexts, the security mode and the trust-list state. initResources sets the pool limit
 * before anything is built, then makes the directories, reads the mode from its flag files,
 * creates the contexts and lastly loads the identities, which need the library context. Pool
 * accounting is atomic and takes no lock. TLS callbacks pass through hooks that can be set later.
 * The mode lives in an atomic and in a flag file, both changed under one lock.
 */
#include "sec_res.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>

#include "sec_fips.h"
#include "sec_kit.h"
#include "sec_log.h"
#include "sec_req.h"
#include "sec_res_priv.h"
#include "sec_util.h"

static const char kSecLogModule[] = "vaultd_srv/sec_res";

namespace {

constexpr size_t kPathLen = 128;

struct ResState {
    char flashSec[kPathLen] = "/flash0/sec";
    char varSec[kPathLen] = "/var/tmp/sec";
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    // Just a request: the pool's limit follows it when initResources next runs.
    std::atomic<int> memKb{0};        // 0: never set
    std::atomic<int> mode{SEC_MODE_UNKNOWN};
    // Readers take the atomic mode without a lock. Writers hold this one so that two changes
    // cannot leave the flag file of one beside the mode of the other.
    std::mutex modeLock;
    std::atomic<int> ctlState{CTL_STATE_NONE};  // set by the trust-list service
    char ciphers[128] = {};           // set by main before initResources
    // The kit's objects: made by initResources and freed by freeResources,
    // both before and after every other thread.
    SecKitLib* lib = nullptr;
    SecKitTlsCtx* tls = nullptr;
};

// Hooks of later modules, read by the TLS context's calls in set-up threads.
std::atomic<SecKitVerifyFn> gVerifyHook{nullptr};
std::atomic<SecKitStateFn> gStateHook{nullptr};
std::atomic<void (*)()> gFlushHook{nullptr};

// Refuses the server with 0 and an alert while no hook is set, so a connection cannot pass
// unchecked because a module was not registered.
int verifyThroughHook(SecKitTls* tls, SecKitCert* const* chain, int count, int* alert) {
    if (const SecKitVerifyFn fn = gVerifyHook.load())
        return fn(tls, chain, count, alert);
    SEC_LOG(SEC_WARN, "no server certificate check built in: refusing the server");
    if (alert)
        *alert = 42;  // bad_certificate
    return 0;
}

void stateThroughHook(const SecKitTls* tls, int where, int ret) {
    if (const SecKitStateFn fn = gStateHook.load())
        fn(tls, where, ret);
}

ResState& rs() {
    static ResState s;
    return s;
}

// The pool's bookkeeping: every block carries its size in front of it.
constexpr size_t kHdr = 16;
std::atomic<int> gPoolInstalled{0};
std::atomic<size_t> gPoolBytes{0};   // 0: no limit yet
std::atomic<size_t> gInUse{0};
std::atomic<size_t> gMaxUsed{0};
std::atomic<uint64_t> gMallocs{0};
std::atomic<uint64_t> gFrees{0};

// Claims n bytes before the real allocation. The test is arranged so nothing can wrap: with cap
// 1000, cur 900 and n 200, cap - n is 800, and 900 > 800 refuses. n > cap comes first, because cap
// - n would wrap otherwise.
bool reserve(size_t n) {
    size_t cur = gInUse.load();
    for (;;) {
        const size_t cap = gPoolBytes.load();
        if (cap != 0 && (n > cap || cur > cap - n))
            return false;
        // A failed exchange loads the current total into cur, so the limit is tested again with
        // the fresh value.
        if (gInUse.compare_exchange_weak(cur, cur + n))
            break;
    }
    size_t max = gMaxUsed.load();
    // Raises the peak and stops as soon as another thread has stored a higher one.
    while (cur + n > max && !gMaxUsed.compare_exchange_weak(max, cur + n)) {
    }
    return true;
}

void* poolMalloc(size_t num, const char*, int) {
    // The second test keeps num + kHdr from wrapping. A size of 0 gives null. The limit counts the
    // requested bytes, not the header.
    if (num == 0 || num > SIZE_MAX - kHdr || !reserve(num))
        return nullptr;
    auto* p = static_cast<unsigned char*>(malloc(num + kHdr));
    if (!p) {
        // Gives back what reserve claimed; otherwise each failed malloc would shrink the pool for
        // good.
        gInUse -= num;
        return nullptr;
    }
    // poolFree and poolRealloc read the size back from here. They step back kHdr bytes from the
    // pointer, so they may only be given pointers from poolMalloc.
    memcpy(p, &num, sizeof num);
    ++gMallocs;
    return p + kHdr;
}

void poolFree(void* ptr, const char*, int) {
    if (!ptr)
        return;
    unsigned char* p = static_cast<unsigned char*>(ptr) - kHdr;
    size_t num = 0;
    memcpy(&num, p, sizeof num);
    gInUse -= num;
    ++gFrees;
    free(p);
}

// Always moves to a new block, so old and new count together for a moment: growing 600 to 700
// bytes under a limit of 1200 is refused, since 600 > 1200 - 700. On failure the old block stays
// valid.
void* poolRealloc(void* ptr, size_t num, const char* file, int line) {
    if (!ptr)
        return poolMalloc(num, file, line);
    if (num == 0) {
        poolFree(ptr, file, line);
        return nullptr;
    }
    unsigned char* old = static_cast<unsigned char*>(ptr) - kHdr;
    size_t oldNum = 0;
    memcpy(&oldNum, old, sizeof oldNum);
    void* fresh = poolMalloc(num, file, line);
    if (!fresh)
        return nullptr;
    memcpy(fresh, ptr, oldNum < num ? oldNum : num);
    poolFree(ptr, file, line);
    return fresh;
}

// The position is the mode's value: readModeFiles returns the index and setSecMode uses the mode
// as one, so the order must match the constants.
const char* const kModeFiles[3] = {"secModeNone", "secModeAuth", "secModeEncr"};

void delModeFiles() {
    char path[512];
    for (const char* f : kModeFiles) {
        secRes_path(path, sizeof path, rs().varSec, f);
        secDelFile(path);
    }
}

int readModeFiles() {
    char path[512];
    // If several flag files exist, the first in the order None, Auth, Encr wins.
    for (int m = 0; m < 3; ++m) {
        secRes_path(path, sizeof path, rs().varSec, kModeFiles[m]);
        if (secFindFile(path) == 0)
            return m;
    }
    return SEC_MODE_UNKNOWN;
}

}  // namespace

void secRes_setRoots(const char* flashSec, const char* varSec) {
    snprintf(rs().flashSec, kPathLen, "%s", flashSec ? flashSec : "/flash0/sec");
    snprintf(rs().varSec, kPathLen, "%s", varSec ? varSec : "/var/tmp/sec");
}
const char* secRes_flashDir() { return rs().flashSec; }
const char* secRes_varDir() { return rs().varSec; }

void secRes_path(char* out, size_t size, const char* dir, const char* name) {
    snprintf(out, size, "%s/%s", dir, name);
}

int initResMutex() {
    if (pthread_mutex_init(&rs().mutex, nullptr) != 0) {
        syslog(LOG_ERR, "pthread_mutex_init  failed(%m)");
        return 1;
    }
    return 0;
}
void lockRes() { pthread_mutex_lock(&rs().mutex); }
void unlockRes() { pthread_mutex_unlock(&rs().mutex); }

int secRes_installPool() {
    // Makes repeated calls harmless; a refused installation leaves the flag clear, so a later call
    // tries again.
    if (gPoolInstalled.load())
        return 0;
    if (secKit_setMemFunctions(poolMalloc, poolRealloc, poolFree) != 0)
        return 1;
    gPoolInstalled = 1;
    return 0;
}
int secRes_poolInstalled() { return gPoolInstalled.load(); }

// Values outside the range are moved to the nearer bound and logged, not rejected.
void setEmemSize(int kb) {
    syslog(LOG_INFO, "%s size=%d", "setEmemSize", kb);
    if (kb < kSecPoolMinKb) {
        SEC_LOG(SEC_WARN, "specified buf too small (%d kb), setting to %d kb", kb, kSecPoolMinKb);
        kb = kSecPoolMinKb;
    } else if (kb > kSecPoolMaxKb) {
        SEC_LOG(SEC_WARN, "specified buf too big (%d kb), setting to %d kb", kb, kSecPoolMaxKb);
        kb = kSecPoolMaxKb;
    }
    rs().memKb = kb;
}

int getEmemSize() {
    const int kb = rs().memKb.load();
    return kb ? kb : kSecPoolUnsetKb;
}

size_t secRes_poolBytes() { return gPoolBytes.load(); }
size_t secRes_poolInUse() { return gInUse.load(); }
size_t secRes_poolFree() {
    const size_t cap = gPoolBytes.load();
    const size_t used = gInUse.load();
    if (cap == 0)
        return SIZE_MAX;
    // used can exceed cap when a lower limit was set with blocks still out; the test avoids a
    // wrapped result.
    return used >= cap ? 0 : cap - used;
}

void memReport() {
    if (!gPoolInstalled.load())
        return;
    secPrintf("  num malloc   : %d\n", static_cast<int>(gMallocs.load()));
    secPrintf("  num free     : %d\n", static_cast<int>(gFrees.load()));
    secPrintf("  num bad free : %d\n", 0);
    secPrintf("  now in use   : %d byte\n", static_cast<int>(gInUse.load()));
    secPrintf("  max used     : %d byte\n", static_cast<int>(gMaxUsed.load()));
    secPrintf("  total        : %d byte\n", static_cast<int>(gPoolBytes.load()));
}

int secRes_createDirTree() {
    char ctl[512], lsc[512], misc[512];
    snprintf(ctl, sizeof ctl, "%s/ctl/", rs().flashSec);
    secRes_path(lsc, sizeof lsc, rs().flashSec, "lsc0");
    secRes_path(misc, sizeof misc, rs().flashSec, "misc");
    // The roots stand before the directories inside them, so each parent exists by the time its
    // child is made.
    const char* dirs[] = {rs().flashSec, rs().varSec, ctl, lsc, misc};
    for (const char* d : dirs) {
        struct stat sb {};
        // Noted before the creation, so the chmod touches new directories and leaves the mode of
        // existing ones alone.
        const bool existed = stat(d, &sb) == 0;
        if (secCreateDir(d, 0755) != 0)
            return 1;
        if (!existed)
            chmod(d, 0755);  // not narrowed by the umask
    }
    return 0;
}

// Null members are skipped, so modules can register their hooks separately; clearing them takes
// secRes_resetHooks.
void secRes_setHooks(const SecResHooks& hooks) {
    if (hooks.verifyServer)
        gVerifyHook = hooks.verifyServer;
    if (hooks.tlsState)
        gStateHook = hooks.tlsState;
    if (hooks.flushSessionCache)
        gFlushHook = hooks.flushSessionCache;
}

void secRes_resetHooks() {
    gVerifyHook = nullptr;
    gStateHook = nullptr;
    gFlushHook = nullptr;
}

// A registered hook takes over the whole job, the cache file included; the file is deleted here
// only without one.
void secRes_flushSessionCache() {
    if (void (*fn)() = gFlushHook.load()) {
        fn();
        return;
    }
    char path[512];
    secRes_path(path, sizeof path, rs().varSec, "clntSessCache");
    secDelFile(path);
}

// Used when the TLS context is built, so a later change needs another initResources. Null or an
// empty list leaves the kit's own choice.
void secRes_setCipherList(const char* list) {
    snprintf(rs().ciphers, sizeof rs().ciphers, "%s", list ? list : "");
}

SecKitLib* secRes_kitLib() { return rs().lib; }
SecKitTlsCtx* secRes_sslCtx() { return nullptr; }
SecKitTlsCtx* secRes_tlsCtx() { return rs().tls; }

// Logs one error code and then clears the rest, so old errors are not blamed on a later call. Does
// nothing if no error is waiting.
void print_ssl_lib_err(const char* funcName) {
    const uint32_t e = secKit_errGet();
    if (e == 0)
        return;
    secLogHdr(SEC_EROR, kSecLogModule, __LINE__, funcName ? funcName : __func__);
    secLogMsg("** ssl lib err ** : lib:%d/func:%d/reason:%d", static_cast<int>(secKit_errLib(e)),
              static_cast<int>(secKit_errFunc(e)), static_cast<int>(secKit_errReason(e)));
    secKit_errClear();
}

namespace {

// Steps 4 to 8 of the start: the library context and the TLS context.
int makeContexts() {
    rs().lib = secKit_libNew();
    if (!rs().lib) {
        SEC_LOG(SEC_EROR, "failed to create ssl lib ctx, err %d", 10001);
        return 10001;
    }
    // The kit has no SSL 3.0: the SSL context stays absent.
    SEC_LOG(SEC_INFO, "no SSLv3 in this crypto kit, no SSL ctx");
    // The context gets the two forwarding functions and not the hooks themselves, so hooks can be
    // set or changed without rebuilding it.
    rs().tls = secKit_tlsClientCtxNew(rs().lib, verifyThroughHook, stateThroughHook);
    if (!rs().tls) {
        SEC_LOG(SEC_EROR, "failed to create TLS ctx, err %d",
                static_cast<int>(secKit_errPeekLast()));
        print_ssl_lib_err(__func__);
        return 10001;
    }
    // A failure here returns with both contexts still in place; initResources frees them.
    if (rs().ciphers[0] && secKit_tlsCtxSetCiphers(rs().tls, rs().ciphers) != 0) {
        SEC_LOG(SEC_EROR, "failed to apply supplied ciphers for TLS <%s>, err %d", rs().ciphers,
                static_cast<int>(secKit_errPeekLast()));
        print_ssl_lib_err(__func__);
        return 10001;
    }
    return 0;
}

void freeContexts() {
    // The TLS context was made from the library context, so it goes first. The pointers are nulled
    // because initResources calls this at every start, also before anything exists.
    secKit_tlsCtxFree(rs().tls);
    rs().tls = nullptr;
    secKit_libFree(rs().lib);
    rs().lib = nullptr;
}

}  // namespace

// Returns 0, or 10001 when the pool, the directories or the contexts fail. Missing identities do
// not stop the start.
int initResources() {
    // On a repeated start the old certificates and keys must go before the library context they
    // were parsed with.
    secRes_releaseIdentities();
    freeContexts();
    const int kb = getEmemSize();
    // Set ahead of the contexts, so their allocations already count against the limit.
    gPoolBytes = static_cast<size_t>(kb) * 1024;
    if (!gPoolInstalled.load() && secRes_installPool() != 0) {
        SEC_LOG(SEC_EROR, "SSLC-ME mem buff allocation failed");
        return 10001;
    }
    syslog(LOG_INFO, "Allocated  %d bytes of memory for SSLC", kb * 1024);
    if (secRes_createDirTree() != 0) {
        SEC_LOG(SEC_EROR, "directory tree creation failed");
        return 10001;
    }
    rs().mode = readModeFiles();
    if (const int rc = makeContexts(); rc != 0) {
        freeContexts();
        return rc;
    }
    loadCert(SEC_ID_MIC);
    // The repair runs before the LSC is loaded and ends with it unloaded, so the load after it is
    // required even when nothing was changed.
    fixLSC();
    loadCert(SEC_ID_LSC);
    if (!secRes_micPresent() && !secRes_lscPresent())
        SEC_LOG(SEC_EROR, "** don't have MIC or LSC cert+pkey");
    // Reported to the platform and logged; the start goes on either way.
    secFips_powerUp(rs().lib);
    return 0;
}

void freeResources() {
    // Same order as at the start of initResources: identities first, then the contexts.
    secRes_releaseIdentities();
    freeContexts();
    // The pool's limit goes with the process.
}

const char* secModeName(int mode) {
    switch (mode) {
    case SEC_MODE_NONE: return "NONE";
    case SEC_MODE_AUTH: return "AUTH";
    case SEC_MODE_ENCR: return "ENCR";
    default: return "unknown";
    }
}

int ctlState() { return rs().ctlState.load(); }
void ctlStateSet(int state) {
    // A state outside the range is ignored without a message, and the old one stays.
    if (state >= CTL_STATE_NONE && state <= CTL_STATE_INSTALLED)
        rs().ctlState = state;
}

int setSecMode(int mode) {
    // Also guards the index into kModeFiles further down.
    if (mode < SEC_MODE_NONE || mode > SEC_MODE_ENCR) {
        SEC_LOG(SEC_EROR, "unknown sec mode specified, can't set");
        return 1;
    }
    // AUTH and ENCR need an installed trust list; NONE is accepted without one.
    if (mode != SEC_MODE_NONE && ctlState() != CTL_STATE_INSTALLED) {
        SEC_LOG(SEC_EROR, " ** phone has no CTL **  can't set sec mode to %s", secModeName(mode));
        return 1;
    }
    std::lock_guard<std::mutex> g(rs().modeLock);
    const int before = rs().mode.exchange(mode);
    // All flag files go before the new one is made, so a stale one cannot win in readModeFiles.
    delModeFiles();
    char path[512];
    secRes_path(path, sizeof path, rs().varSec, kModeFiles[mode]);
    secCreateFile(path, 0644);
    // Setting the same mode again rewrites the flag file but keeps the session cache.
    if (before != mode)
        secRes_flushSessionCache();
    return 0;
}

int getSecMode() { return rs().mode.load(); }

// Leaves no flag file, so a later start reads SEC_MODE_UNKNOWN, whereas setSecMode(SEC_MODE_NONE)
// writes one and is read back as NONE. The session cache is not flushed here.
void resetSecMode() {
    std::lock_guard<std::mutex> g(rs().modeLock);
    rs().mode = SEC_MODE_NONE;
    SEC_LOG(SEC_WARN, "** WARN ** resetting sec mode to NONE (non-secure)");
    SEC_LOG(SEC_WARN, "** WARN ** removing any 'mode' flag file");
    delModeFiles();
}
