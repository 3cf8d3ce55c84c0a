// A library context's generator with a filter of our own over every draw: a
// small provider whose generator type the context's generators take. Behind
// it, one CTR-DRBG per context (seeded by the kit from the system), which
// receives what secKit_libMixRandom mixes in.
#include <cstring>
#include <mutex>
#include <new>
#include <vector>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "sec_kit.h"
#include "sec_kit_priv.h"

namespace {

constexpr const char* kProvName = "seckit-filter";
constexpr const char* kRandName = "SECKIT-FILTER";
constexpr size_t kMaxRequest = 1u << 16;

// One per library context; the provider's teardown frees it.
struct FilterProv {
    std::mutex lock;               // guards inner
    EVP_RAND_CTX* inner = nullptr;
    SecKitRandFilter filter = nullptr;  // set before the provider loads, then read only
};

struct FilterRand {
    FilterProv* prov;
    int state;
};

// The context a filter call draws for (the thread's own).
thread_local FilterProv* tCurrent = nullptr;

int innerDraw(FilterProv* p, unsigned char* out, size_t len) {
    std::lock_guard<std::mutex> g(p->lock);
    for (size_t done = 0; done < len;) {
        const size_t n = len - done < kMaxRequest ? len - done : kMaxRequest;
        if (EVP_RAND_generate(p->inner, out + done, n, 0, 0, nullptr, 0) != 1)
            return -1;
        done += n;
    }
    return 0;
}

void* randNew(void* provctx, void*, const OSSL_DISPATCH*) {
    auto* r = static_cast<FilterRand*>(OPENSSL_zalloc(sizeof(FilterRand)));
    if (r) {
        r->prov = static_cast<FilterProv*>(provctx);
        r->state = EVP_RAND_STATE_UNINITIALISED;
    }
    return r;
}
void randFree(void* ctx) { OPENSSL_free(ctx); }
int randInstantiate(void* ctx, unsigned, int, const unsigned char*, size_t, const OSSL_PARAM[]) {
    static_cast<FilterRand*>(ctx)->state = EVP_RAND_STATE_READY;
    return 1;
}
int randUninstantiate(void* ctx) {
    static_cast<FilterRand*>(ctx)->state = EVP_RAND_STATE_UNINITIALISED;
    return 1;
}
int randReseed(void* ctx, int predictionResistance, const unsigned char* ent, size_t entLen,
               const unsigned char* addin, size_t addinLen) {
    FilterProv* p = static_cast<FilterRand*>(ctx)->prov;
    std::lock_guard<std::mutex> g(p->lock);
    return EVP_RAND_reseed(p->inner, predictionResistance, ent, entLen, addin, addinLen);
}
int randGenerate(void* ctx, unsigned char* out, size_t outLen, unsigned, int,
                 const unsigned char* addin, size_t addinLen) {
    FilterProv* p = static_cast<FilterRand*>(ctx)->prov;
    if (addinLen > 0 && randReseed(ctx, 0, nullptr, 0, addin, addinLen) != 1)
        return 0;
    if (!p->filter)
        return innerDraw(p, out, outLen) == 0;
    FilterProv* before = tCurrent;
    tCurrent = p;
    const int st = p->filter(out, outLen);
    tCurrent = before;
    return st == 0;
}
// Our own lock guards what the generators share; the kit's is not needed.
int randEnableLocking(void*) { return 1; }
int randLock(void*) { return 1; }
void randUnlock(void*) {}
const OSSL_PARAM* randGettable(void*, void*) {
    static const OSSL_PARAM params[] = {
        OSSL_PARAM_int(OSSL_RAND_PARAM_STATE, nullptr),
        OSSL_PARAM_uint(OSSL_RAND_PARAM_STRENGTH, nullptr),
        OSSL_PARAM_size_t(OSSL_RAND_PARAM_MAX_REQUEST, nullptr), OSSL_PARAM_END};
    return params;
}
int randGetParams(void* ctx, OSSL_PARAM params[]) {
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STATE);
    if (p && !OSSL_PARAM_set_int(p, static_cast<FilterRand*>(ctx)->state))
        return 0;
    p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STRENGTH);
    if (p && !OSSL_PARAM_set_uint(p, 256))
        return 0;
    p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_MAX_REQUEST);
    if (p && !OSSL_PARAM_set_size_t(p, kMaxRequest))
        return 0;
    return 1;
}

template <class F>
void (*fn(F f))() {
    return reinterpret_cast<void (*)()>(f);
}

const OSSL_DISPATCH kRandFunctions[] = {
    {OSSL_FUNC_RAND_NEWCTX, fn(randNew)},
    {OSSL_FUNC_RAND_FREECTX, fn(randFree)},
    {OSSL_FUNC_RAND_INSTANTIATE, fn(randInstantiate)},
    {OSSL_FUNC_RAND_UNINSTANTIATE, fn(randUninstantiate)},
    {OSSL_FUNC_RAND_GENERATE, fn(randGenerate)},
    {OSSL_FUNC_RAND_RESEED, fn(randReseed)},
    {OSSL_FUNC_RAND_ENABLE_LOCKING, fn(randEnableLocking)},
    {OSSL_FUNC_RAND_LOCK, fn(randLock)},
    {OSSL_FUNC_RAND_UNLOCK, fn(randUnlock)},
    {OSSL_FUNC_RAND_GETTABLE_CTX_PARAMS, fn(randGettable)},
    {OSSL_FUNC_RAND_GET_CTX_PARAMS, fn(randGetParams)},
    {0, nullptr}};

const OSSL_ALGORITHM kRands[] = {{kRandName, "provider=seckit-filter", kRandFunctions, nullptr},
                                 {nullptr, nullptr, nullptr, nullptr}};

const OSSL_ALGORITHM* provQuery(void*, int operation, int* noCache) {
    *noCache = 0;
    return operation == OSSL_OP_RAND ? kRands : nullptr;
}

void provTeardown(void* provctx) {
    auto* p = static_cast<FilterProv*>(provctx);
    EVP_RAND_CTX_free(p->inner);
    delete p;
}

const OSSL_DISPATCH kProvFunctions[] = {{OSSL_FUNC_PROVIDER_QUERY_OPERATION, fn(provQuery)},
                                        {OSSL_FUNC_PROVIDER_TEARDOWN, fn(provTeardown)},
                                        {0, nullptr}};

// The providers each filtered context loaded, unloaded before it goes
// (secKit_libFree): the kit keeps a loaded provider's reference otherwise.
struct Loaded {
    OSSL_LIB_CTX* lib;
    OSSL_PROVIDER* filter;
    OSSL_PROVIDER* base;
};
std::mutex gLoadedLock;
std::vector<Loaded> gLoaded;

// The provider's state for the load under way (the kit calls init inside
// OSSL_PROVIDER_load, on the loading thread).
std::mutex gLoadLock;
FilterProv* gLoading = nullptr;

int provInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
             void** provctx) {
    if (!gLoading)
        return 0;
    *provctx = gLoading;
    gLoading = nullptr;
    *out = kProvFunctions;
    return 1;
}

EVP_RAND_CTX* newInner() {
    EVP_RAND* rand = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
    if (!rand)
        return nullptr;
    EVP_RAND_CTX* ctx = EVP_RAND_CTX_new(rand, nullptr);
    EVP_RAND_free(rand);
    if (!ctx)
        return nullptr;
    char cipher[] = "AES-256-CTR";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0), OSSL_PARAM_END};
    if (EVP_RAND_instantiate(ctx, 256, 0, nullptr, 0, params) != 1) {
        EVP_RAND_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace

int secKit_libSetRandomFilter(SecKitLib* lib, SecKitRandFilter filter) {
    if (!lib)
        return -1;
    OSSL_LIB_CTX* ctx = secKitLibOf(lib);
    auto* p = new (std::nothrow) FilterProv;
    if (!p)
        return -1;
    p->filter = filter;
    p->inner = newInner();
    if (!p->inner) {
        delete p;
        ERR_clear_error();
        return -1;
    }
    std::lock_guard<std::mutex> g(gLoadLock);
    // Loading a provider by hand ends the default one's automatic load.
    gLoading = p;
    Loaded l{ctx, nullptr, nullptr};
    bool ok = OSSL_PROVIDER_add_builtin(ctx, kProvName, provInit) == 1 &&
              (l.filter = OSSL_PROVIDER_load(ctx, kProvName)) != nullptr;
    if (gLoading) {  // init never ran: the state is still ours
        gLoading = nullptr;
        provTeardown(p);
    }
    ok = ok && (l.base = OSSL_PROVIDER_load(ctx, "default")) != nullptr &&
         RAND_set_DRBG_type(ctx, kRandName, "provider=seckit-filter", nullptr, nullptr) == 1;
    if (l.filter || l.base) {
        std::lock_guard<std::mutex> lg(gLoadedLock);
        gLoaded.push_back(l);
    }
    if (!ok)
        ERR_clear_error();
    return ok ? 0 : -1;
}

void secKitRandRelease(SecKitLib* lib) {
    std::vector<Loaded> mine;
    {
        std::lock_guard<std::mutex> g(gLoadedLock);
        for (auto it = gLoaded.begin(); it != gLoaded.end();) {
            if (it->lib == secKitLibOf(lib)) {
                mine.push_back(*it);
                it = gLoaded.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const Loaded& l : mine) {
        if (l.filter)
            OSSL_PROVIDER_unload(l.filter);
        if (l.base)
            OSSL_PROVIDER_unload(l.base);
    }
}

int secKit_libLoadLegacy(SecKitLib* lib) {
    if (!lib)
        return -1;
    OSSL_LIB_CTX* ctx = secKitLibOf(lib);
    if (OSSL_PROVIDER_available(ctx, "legacy"))
        return 0;
    // DES-CBC lives in the legacy provider; loading one by hand ends the
    // default provider's automatic load, so both are loaded (and released
    // with the context, as the filter's are).
    Loaded l{ctx, nullptr, nullptr};
    l.filter = OSSL_PROVIDER_load(ctx, "legacy");
    l.base = l.filter ? OSSL_PROVIDER_load(ctx, "default") : nullptr;
    if (l.filter || l.base) {
        std::lock_guard<std::mutex> lg(gLoadedLock);
        gLoaded.push_back(l);
    }
    if (!l.filter || !l.base) {
        ERR_clear_error();
        return -1;
    }
    return 0;
}

int secKit_libRandomDraw(unsigned char* out, size_t len) {
    if (!out && len)
        return -1;
    if (tCurrent)
        return innerDraw(tCurrent, out, len);
    return secKit_randBytes(out, len) == 0 ? 0 : -1;
}
