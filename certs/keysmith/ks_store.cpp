// The certificate store's paths, the library's log, whole-file reads and
// writes, and the certificate and key loaders.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "encfile.h"
#include "gc_common.h"
#include "keysmith.h"
#include "ks_priv.h"
#include "mosk_status.h"

namespace {

// One thread (the caller's) at a time: set by tests before any call.
std::string gRoot;
// While this is null, ks_log writes to syslog; a null gGenStatus likewise sends values to
// setCertGenerationStatus. Passing null to either setter restores that route.
KsLogSink gSink = nullptr;
KsGenStatusFn gGenStatus = nullptr;
}  // namespace

void keysmith_setRandomSource(KsRandSource source) { GC_setRandomSource(source); }

// The text is copied, so the caller may release its string. Null and "/" both become an empty
// prefix, because keysmith_path joins root and path without a separator: "/" would turn
// /flash0/sec into //flash0/sec.
void keysmith_setStoreRoot(const char* root) { gRoot = root && strcmp(root, "/") ? root : ""; }
void keysmith_setLogSink(KsLogSink sink) { gSink = sink; }
void keysmith_setGenStatusFn(KsGenStatusFn fn) { gGenStatus = fn; }

const char* keysmith_path(const char* abs, char* out, size_t size) {
    snprintf(out, size, "%s%s", gRoot.c_str(), abs);
    return out;
}

int ks_setGenStatus(uint32_t value) {
    return gGenStatus ? gGenStatus(value) : setCertGenerationStatus(value);
}

// The message is formatted once into a fixed buffer, which cuts it at 1023 characters. syslog gets
// the finished text as an argument of "%s", since a path inside it may hold a percent sign.
void ks_log(int priority, const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (gSink)
        gSink(priority, text);
    else
        syslog(LOG_USER | priority, "%s", text);
}

void ks_freeData(unsigned char* data, unsigned int len) {
    if (data)
        secKit_clearFree(data, len);
}

namespace {

// The whole regular file at path (a folder or device is refused as
// unreadable); extra zero bytes follow the data. Messages begin with who.
int readWhole(const char* who, const char* path, unsigned char** data, unsigned int* len,
              unsigned extra) {
    // Refused before the outputs are touched. After this point both are cleared, so a later
    // failure leaves a null pointer and a zero length.
    if (!data || !len || !path) {
        ks_log(LOG_ERR, "%s: null arg", who);
        return kGcErrBadArg;
    }
    *data = nullptr;
    *len = 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // The check is made on the open descriptor, so the file examined is the file read even if the
    // name is replaced meanwhile.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        ks_log(LOG_ERR, "%s: fopen failed <%s>", who, path);
        return kGcErrFile;
    }
    // The margin of 16 keeps n + extra + 1 below INT_MAX for the extra values used here, 0 and 1,
    // and lets the length fit the unsigned int handed back.
    if (st.st_size > static_cast<off_t>(INT_MAX) - 16) {
        close(fd);
        ks_log(LOG_ERR, "%s: ftell failed <%s>", who, path);
        return kGcErrFile;
    }
    const size_t n = static_cast<size_t>(st.st_size);
    unsigned char* buf = static_cast<unsigned char*>(secKit_malloc(n + extra + 1));
    if (!buf) {
        close(fd);
        ks_log(LOG_ERR, "%s: T_malloc failed <%s>", who, path);
        return kGcErrMemory;
    }
    size_t got = 0;
    // read may deliver fewer bytes than asked for or be interrupted by a signal. A return of 0
    // before n bytes means the file shrank after fstat, and the short count is then reported as a
    // failure.
    while (got < n) {
        const ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    if (got != n) {
        secKit_clearFree(buf, n + extra + 1);
        ks_log(LOG_ERR, "%s: fread failed <%s>", who, path);
        return kGcErrFile;
    }
    // For a 5-byte file with extra 1, bytes 5 and 6 become zero while len stays 5.
    memset(buf + n, 0, extra + 1);
    *data = buf;
    *len = static_cast<unsigned int>(n);
    return kGcOk;
}

}  // namespace

int getBERdataFromFile(unsigned char** data, unsigned int* len, const char* path) {
    return readWhole("getBERdataFromFile", path, data, len, 0);
}

int getBERdataBufferFromFile(const char* path, unsigned char** data, unsigned int* len) {
    return readWhole("getBERdataFromFile", path, data, len, 0);
}

// The length is not handed back, so the caller relies on the zero bytes after the text. A null
// text is passed on as a null data pointer, which makes readWhole log and refuse it; on other
// failures *text becomes null.
int getdataFromFile(const char* path, char** text) {
    unsigned int len = 0;
    unsigned char* data = nullptr;
    if (!text)
        return readWhole("getdataFromFile", path, nullptr, &len, 1);
    const int st = readWhole("getdataFromFile", path, &data, &len, 1);
    *text = reinterpret_cast<char*>(data);
    return st;
}

int getBERdataFromEncryptFile(unsigned char** data, unsigned int* len, const char* path) {
    if (!data || !len || !path) {
        ks_log(LOG_ERR, "getBERdataFromFile: null arg");
        return kGcErrBadArg;
    }
    *data = nullptr;
    *len = 0;
    unsigned char* plain = nullptr;
    unsigned int n = 0;
    if (ReadDataFromEncryptFile(&plain, &n, path) != 0 || !plain) {
        ks_log(LOG_ERR, "getBERdataFromFile: ReadDataFromEncryptFile  failed <%s>", path);
        return kGcErrFile;
    }
    // Into the kit's allocator, so every buffer here is released one way.
    unsigned char* buf = static_cast<unsigned char*>(secKit_malloc(n + 1));
    if (buf) {
        memcpy(buf, plain, n);
        buf[n] = 0;
    }
    // Released before the allocation result is tested, so the decrypted bytes are given back on
    // both paths. The length is n + 1, one more than the content.
    EncFile_free(plain, n + 1);
    if (!buf) {
        ks_log(LOG_ERR, "getBERdataFromFile: T_malloc failed <%s>", path);
        return kGcErrMemory;
    }
    *data = buf;
    *len = n;
    return kGcOk;
}

// Joins header, data and trailer in memory so that the file is replaced by a single write. Header
// and trailer may be null, and data may be null when len is 0. Failure is reported as 1, not as a
// kGc code.
int saveToFile(const unsigned char* data, unsigned int len, const char* header,
               const char* trailer, const char* path) {
    if (!path || (!data && len)) {
        ks_log(LOG_ERR, "saveToFile: fopen failed, %s", path ? path : "(null)");
        return 1;
    }
    const size_t h = header ? strlen(header) : 0;
    const size_t t = trailer ? strlen(trailer) : 0;
    std::string all;
    all.reserve(h + len + t);
    all.append(header ? header : "", h);
    all.append(reinterpret_cast<const char*>(data ? data : reinterpret_cast<const unsigned char*>("")), len);
    all.append(trailer ? trailer : "", t);
    // Whole or not at all: a temporary beside the target, renamed over it.
    if (GC_saveToFile(reinterpret_cast<const unsigned char*>(all.data()),
                      static_cast<unsigned int>(all.size()), path) != 0) {
        ks_log(LOG_ERR, "saveToFile: fwrite failed, %s", path);
        return 1;
    }
    return 0;
}

// A failed read returns the reader's own code; a null or unwritable target returns 1.
int CopyFile(const char* from, const char* to) {
    unsigned char* data = nullptr;
    unsigned int len = 0;
    int ret = getBERdataFromFile(&data, &len, from);
    if (ret == kGcOk) {
        // Never through a link at the target: GC_saveToFile replaces it.
        ret = to && GC_saveToFile(data, len, to) == 0 ? 0 : 1;
        ks_freeData(data, len);
    }
    printf("ret=%d\n", ret);
    return ret;
}

int csr_app_init(KsApp* app) {
    if (!app)
        return kGcErrBadArg;
    app->lib = secKit_libNew();
    if (!app->lib)
        return kGcErrMemory;
    // A context without its random source is not kept: lib is freed and set to null, so a
    // cleanup_csr_app after this failure does nothing.
    if (GC_setupLibRandom(app->lib) != 0) {
        secKit_libFree(app->lib);
        app->lib = nullptr;
        return kGcErrFailed;
    }
    return kGcOk;
}

int cleanup_csr_app(KsApp* app) {
    if (app && app->lib) {
        secKit_libFree(app->lib);
        app->lib = nullptr;
    }
    return 0;
}

int csr_loadCert(SecKitCert** cert, const char* path, KsApp* app) {
    if (!cert || !path) {
        ks_log(LOG_ERR, "loadCert: null args");
        return kGcErrBadArg;
    }
    // On entry *cert must be null or a certificate the caller owns, because an old one is freed
    // here. An uninitialised pointer would be freed too.
    if (*cert) {
        secKit_certFree(*cert);
        *cert = nullptr;
    }
    unsigned char* der = nullptr;
    unsigned int len = 0;
    const int st = getBERdataFromFile(&der, &len, path);
    if (st != kGcOk) {
        ks_log(LOG_ERR, "loadCert:getBERdataFromFile failed <%s>", path);
        return st;
    }
    *cert = secKit_certFromDer(app ? app->lib : nullptr, der, len);
    ks_freeData(der, len);
    if (!*cert) {
        // The code is read before the queue is cleared, and the queue is cleared so that this
        // failure does not appear as the cause of a later one.
        const uint32_t err = secKit_errPeekLast();
        secKit_errClear();
        ks_log(LOG_ERR,
               "loadCert: C_SetCertBER failed <%s>,(err=%x) Invalid or Unsupported File format. "
               "Expecting DER format certificate file",
               path, err);
        return kGcErrFailed;
    }
    return kGcOk;
}

// Unlike csr_loadCert, this does not free a key already in *key, and it leaves *key untouched when
// the arguments or the read fail. It is set to null only when the content does not parse.
int csr_loadKey(int keyType, SecKitPkey** key, const char* path, KsApp* app) {
    if (!key || !path) {
        ks_log(LOG_ERR, "csr_loadKey: null args");
        return kGcErrBadArg;
    }
    if (keyType != kKsKeyPublic && keyType != kKsKeyPrivate) {
        ks_log(LOG_ERR, "loadKey: invalid key type");
        return kGcErrBadArg;
    }
    unsigned char* der = nullptr;
    unsigned int len = 0;
    const int st = getBERdataFromEncryptFile(&der, &len, path);
    if (st != kGcOk)
        return st;
    SecKitLib* lib = app ? app->lib : nullptr;
    // Private keys come as PKCS#8 from our own generation and as PKCS#1 from
    // the security service's store.
    *key = keyType == kKsKeyPublic ? secKit_pkeyFromSpkiDer(lib, der, len)
                                   : secKit_pkeyFromPkcs8Der(lib, der, len);
    // PKCS#1 is tried second and for private keys alone; a public key has the one accepted form,
    // SubjectPublicKeyInfo.
    if (!*key && keyType == kKsKeyPrivate)
        *key = secKit_pkeyFromRsaDer(lib, der, len);
    ks_freeData(der, len);
    if (!*key) {
        ks_log(LOG_ERR, "loadKey: B_SetKeyInfo failed st=%x", kGcErrBadKey);
        return kGcErrBadKey;
    }
    return kGcOk;
}

int getKeyBER(int keyType, const SecKitPkey* key, unsigned char** data, unsigned int* len) {
    if (!data || !len || !key || (keyType != kKsKeyPublic && keyType != kKsKeyPrivate)) {
        ks_log(LOG_ERR, "getKeyBER: invalid key type");
        return kGcErrBadArg;
    }
    *data = nullptr;
    *len = 0;
    unsigned char* der = nullptr;
    size_t n = 0;
    // The size arrives as size_t but is handed back as unsigned int, so a larger encoding counts
    // as a failure instead of being cut. On success the caller releases the buffer with
    // ks_freeData.
    if (secKit_pkeyToDer(key, keyType == kKsKeyPublic ? SEC_KIT_SPKI : SEC_KIT_PKCS8, &der, &n) !=
            0 ||
        n > UINT_MAX) {
        if (der)
            secKit_clearFree(der, n);
        ks_log(LOG_ERR, "getKeyBER: B_GetKeyInfo failed");
        return kGcErrFailed;
    }
    *data = der;
    *len = static_cast<unsigned int>(n);
    return kGcOk;
}

int RSA_GetKeyBer(int keyType, const SecKitPkey* key, unsigned char** data, unsigned int* len) {
    return getKeyBER(keyType, key, data, len) == kGcOk ? 0 : -1;
}

int SaveEncryptKeyToFile(const unsigned char* data, unsigned int len, const char* path) {
    ks_log(LOG_DEBUG, "SaveEncryptKeyToFile %s", path ? path : "(null)");
    if (!data || !path)
        return 1;
    return WriteDataToEncryptFile(data, len, path) == 0 ? 0 : 1;
}

// An encoding failure returns the kGc code from getKeyBER, while null arguments and a failed write
// return 1. The plain DER is released whether or not the write succeeded.
int saveKeyToFile(int keyType, const SecKitPkey* key, const char* path) {
    if (!key || !path)
        return 1;
    unsigned char* der = nullptr;
    unsigned int len = 0;
    const int st = getKeyBER(keyType, key, &der, &len);
    if (st != kGcOk)
        return st;
    const int ret = SaveEncryptKeyToFile(der, len, path);
    ks_freeData(der, len);
    return ret;
}
