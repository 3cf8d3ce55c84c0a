/*
 * Turns data into AES-128-CBC files and back, with 32 bytes of key material hashed either from a
 * phrase or from product settings, the MfgInfo bytes and the file path. A write derives the key,
 * passes EncryptData and crypt to reach EncFile_aes128Cbc, then stores two lengths and the
 * ciphertext through WholeFile, which swaps the finished file in by rename. readEncFile goes the
 * other way, with a KeyFn selecting the key source. The shared gMfgSource feeds the system key, so
 * it has to give the same bytes when a file is written and when it is read.
 */
#include "encfile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "mosk_cfg.h"
#include "product_settings.h"
#include "sec_kit.h"

namespace {

constexpr unsigned kPieceLen = 20;
constexpr unsigned kLabelLen = 29;
// The path field of the system key block starts here, after piece 1 (0 to 19), the MfgInfo bytes
// (20 to 175) and piece 2 (176 to 195).
constexpr unsigned kPathOff = 196;
constexpr unsigned kPathMax = kEncSysKeyBlockLen - kPathOff;  // 72
constexpr unsigned kSha1Take = 18;
constexpr unsigned kMd5Take = 14;
static_assert(kSha1Take + kMd5Take == kEncKeyMaterialLen);

// The record is copied as raw bytes, so a change of its size would shift the rest of the key
// block; this stops the build instead.
static_assert(sizeof(MfgInfo) == kEncMfgInfoLen);

// The 156 bytes go into the key unchanged; no field is interpreted.
int mfgInfoFromRecord(unsigned char* out) {
    MfgInfo info;
    if (!getMfgInfo(&info))
        return -1;
    memcpy(out, &info, kEncMfgInfoLen);
    secKit_cleanse(&info, sizeof info);
    return 0;
}
// Atomic because encfile_setMfgInfoSource may replace it while another thread derives a key. It is
// never null: a null source is turned into mfgInfoFromRecord.
std::atomic<EncMfgInfoSource> gMfgSource{mfgInfoFromRecord};

// Clears and frees on scope exit.
struct Secret {
    unsigned char* p = nullptr;
    // Functions fill p through its address, so the owner sets len right after they succeed. With
    // len still 0 the destructor would free the buffer without clearing it.
    size_t len = 0;
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { EncFile_free(p, len); }
    // Passes ownership to the caller; the destructor then finds a null p, which EncFile_free
    // ignores.
    unsigned char* release() {
        unsigned char* r = p;
        p = nullptr;
        len = 0;
        return r;
    }
};

// Writes byte by byte so that the file header doesn't depend on the host's byte order: 300 (0x12C)
// becomes 2C 01 00 00.
void putLe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t getLe32(const unsigned char* p) {
    // Each byte is widened before its shift; as a plain int, p[3] << 24 could run into the sign
    // bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

int kitStatus() { return static_cast<int>(secKit_errReason(secKit_errPeekLast())); }

// Key material = first 18 bytes of SHA-1, then first 14 bytes of MD5 of the input.
int deriveKeyMaterial(const unsigned char* in, size_t inLen, unsigned char** key,
                      unsigned int* keyLen) {
    // The digests go to stack buffers of the kit's largest size, and a digest shorter than the
    // part taken from it is refused, so no uninitialised byte can enter the key.
    unsigned char sha[kSecKitMaxDigestLen];
    unsigned char md5[kSecKitMaxDigestLen];
    unsigned int shaLen = 0;
    unsigned int md5Len = 0;
    if (secKit_digest(SEC_KIT_SHA1, in, inLen, sha, &shaLen) != 0 || shaLen < kSha1Take)
        return -2;
    if (secKit_digest(SEC_KIT_MD5, in, inLen, md5, &md5Len) != 0 || md5Len < kMd5Take) {
        secKit_cleanse(sha, sizeof sha);
        return -3;
    }
    auto* out = static_cast<unsigned char*>(malloc(kEncKeyMaterialLen));
    if (out) {
        memcpy(out, sha, kSha1Take);
        memcpy(out + kSha1Take, md5, kMd5Take);
    }
    // Both digests are cleared before the allocation is checked, so the failure path leaves none
    // of them behind either.
    secKit_cleanse(sha, sizeof sha);
    secKit_cleanse(md5, sizeof md5);
    if (!out)
        return -3;
    *key = out;
    *keyLen = kEncKeyMaterialLen;
    return 0;
}

// A fixed piece of exactly `want` characters from the product settings.
bool fixedPiece(const char* name, unsigned want, char* out, size_t outSize) {
    if (prodSet_get(name, out, outSize) != 0)
        return false;
    // The exact length matters because GetSystemEncryptKey copies kPieceLen bytes without looking
    // for a terminator. The log names the setting but not its value.
    if (strlen(out) != want) {
        syslog(LOG_ERR, "encfile: product setting %s must hold %u characters", name, want);
        secKit_cleanse(out, outSize);
        return false;
    }
    return true;
}

// Handles n + 1 bytes, so data[n] must be readable. Encrypting 100 bytes covers 101, the last
// being the caller's zero byte; to decrypt 112 bytes of ciphertext the caller passes 111.
int crypt(bool enc, const unsigned char* data, unsigned int n, const unsigned char* keyMaterial,
          unsigned char** out, unsigned int* outLen) {
    if (!data || !keyMaterial || !out || !outLen)
        return -1;
    // Leaves room for the extra byte and a cipher block, so that later lengths still fit the int
    // the kit takes.
    if (n > static_cast<unsigned int>(INT_MAX) - 64u)
        return -3;
    // The IV leads the key material; the cipher runs over the byte after the data too.
    int status = 0;
    // Bytes 0 to 15 of the key material are the IV and bytes 16 to 31 the AES key. The key thus
    // starts with the last two SHA-1 bytes taken, followed by the 14 MD5 bytes.
    int r = EncFile_aes128Cbc(enc, keyMaterial + 16, keyMaterial, data, n + 1u, out, outLen,
                              &status);
    // Only the print is selective: a failed final step while decrypting (-7) is returned without
    // one.
    if (r == -6 || (r == -7 && enc)) {
        const char* what = r == -7 ? "B_EncryptFinal Status=%d\n"
                           : enc   ? "B_EncryptUpdate Status=%d\n"
                                   : "B_DecryptUpdate Status=%d\n";
        printf(what, status);
        fflush(stdout);
    }
    return r;
}

// The old file is replaced, not written, so its mode only has to let the
// caller replace it; it is narrowed to what the new file gets, never widened.
bool makeWritable(const char* path) {
    // A path that isn't found passes, since wholeFileOpen creates the new file anyway.
    if (access(path, F_OK) != 0 || access(path, W_OK) == 0)
        return true;
    return chmod(path, kEncFileMode) == 0;
}

// Continues after a short write or an interrupted call. A write that returns 0 counts as failure,
// otherwise the loop could spin without progress.
bool writeAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A file written whole: the bytes go to a new temporary beside the target
// and replace it by rename only once they are on disk, so a failure or a
// crash midway leaves the old file as it was.
struct WholeFile {
    // A non-empty name means that this object has a temporary to unlink. It must be emptied once
    // the file has been renamed or was never created.
    char temp[PATH_MAX] = {};
    int fd = -1;
    WholeFile() = default;
    WholeFile(const WholeFile&) = delete;
    WholeFile& operator=(const WholeFile&) = delete;
    ~WholeFile() {
        if (fd >= 0)
            close(fd);
        if (temp[0])
            unlink(temp);
    }
};

// Where the target is something other than a missing or regular file (a
// device, a folder), nothing is created beside it.
bool wholeFileOpen(WholeFile& w, const char* path) {
    struct stat st {};
    // A symbolic link is let through, and the later rename replaces the link itself, not the file
    // it points to.
    if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    // The process id separates processes and the counter separates threads and calls within one,
    // giving names such as "x.1234.0.tmp". A leftover with the same name makes O_EXCL fail with
    // EEXIST, and the next number is tried.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned n = counter.fetch_add(1);
        if (snprintf(w.temp, sizeof w.temp, "%s.%ld.%u.tmp", path, static_cast<long>(getpid()),
                     n) >= static_cast<int>(sizeof w.temp)) {
            w.temp[0] = '\0';
            errno = ENAMETOOLONG;
            return false;
        }
        w.fd = open(w.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kEncFileMode);
        if (w.fd >= 0)
            return true;
        if (errno != EEXIST)
            break;
    }
    // The name must be dropped here, or the destructor would unlink a file that this object did
    // not create.
    w.temp[0] = '\0';
    return false;
}

// fsync, rename over the target, fsync its folder: false leaves the target as it was.
bool wholeFileCommit(WholeFile& w, const char* path) {
    // The data is synced before the rename; otherwise a crash could leave the target's name on a
    // file whose contents never reached the disk.
    const bool synced = fsync(w.fd) == 0;
    const bool closed = close(w.fd) == 0;
    // Set even when close failed, so that the destructor doesn't close the same number again,
    // which may by then belong to another file.
    w.fd = -1;
    if (!synced || !closed || rename(w.temp, path) != 0)
        return false;
    // From here on the temporary's name no longer exists and the destructor has nothing to remove.
    // On the failure return above it is still set, so the temporary gets unlinked.
    w.temp[0] = '\0';
    // Finds the folder to sync: "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".".
    char folder[PATH_MAX];
    const char* slash = strrchr(path, '/');
    if (!slash)
        snprintf(folder, sizeof folder, ".");
    else if (slash == path)
        snprintf(folder, sizeof folder, "/");
    else
        snprintf(folder, sizeof folder, "%.*s", static_cast<int>(slash - path), path);
    // The target has already been replaced by now, so trouble with syncing the folder isn't
    // reported as a failed write.
    const int dfd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

using KeyFn = int (*)(const char* arg, unsigned char** key, unsigned int* keyLen);

int keyForPath(const char* path, unsigned char** key, unsigned int* keyLen) {
    return GetSystemEncryptKey(path, key, keyLen);
}
int keyForPhrase(const char* phrase, unsigned char** key, unsigned int* keyLen) {
    return getEncryptKeyUsingPhrase(phrase, key, keyLen);
}

// Writes the header and the ciphertext as the whole file; 0 or the failing
// step (-5 open, -6 plain length, -7 encrypted length, -8 data).
int writeEncFile(const char* who, const char* path, uint32_t plainLen, const unsigned char* enc,
                 uint32_t encLen) {
    WholeFile w;
    if (!wholeFileOpen(w, path)) {
        syslog(LOG_ERR, "%s : fopen failed, %s", who, path);
        return -5;
    }
    unsigned char word[4];
    // The file is laid out as the plain length in bytes 0 to 3, the encrypted length in bytes 4 to
    // 7, then the ciphertext. An early return lets w remove the temporary and leaves the target
    // alone.
    putLe32(word, plainLen);
    if (!writeAll(w.fd, word, 4)) {
        syslog(LOG_ERR, "%s: fwrite datalen  failed, %s", who, path);
        return -6;
    }
    putLe32(word, encLen);
    if (!writeAll(w.fd, word, 4)) {
        syslog(LOG_ERR, "%s: fwrite encryptedDataLen failed, %s", who, path);
        return -7;
    }
    if (!writeAll(w.fd, enc, encLen) || !wholeFileCommit(w, path)) {
        syslog(LOG_ERR, "%s: fwrite failed, %s", who, path);
        return -8;
    }
    return 0;
}

// Reads and decrypts an EncFile; 0 with the plain data (and its zero byte)
// and the stored plain length, or 1. The file is never changed.
int readEncFile(const char* who, const char* path, const char* keyArg, KeyFn keyFn,
                const char* keyFnName, unsigned char** data, unsigned int* len) {
    // The outputs are written only at the very end, so on failure the caller's data and len keep
    // their old values.
    if (!path || !data || !len)
        return 1;
    FILE* f = fopen(path, "rb");
    if (!f) {
        syslog(LOG_ERR, "%s : fopen failed, %s", who, path);
        return 1;
    }
    struct FileGuard {
        FILE* f;
        ~FileGuard() { fclose(f); }
    } fileGuard{f};
    Secret key;
    unsigned int keyLen = 0;
    if (keyFn(keyArg, &key.p, &keyLen) != 0) {
        syslog(LOG_ERR, "%s : %s failed, %s", who, keyFnName, path);
        return 1;
    }
    key.len = keyLen;

    unsigned char word[4];
    size_t got = fread(word, 1, 4, f);
    if (got != 4) {
        syslog(LOG_ERR, "%s: fread failed, %s,errno=%d,len=%d", who, path, errno,
               static_cast<int>(got));
        return 1;
    }
    const uint32_t plainLen = getLe32(word);
    got = fread(word, 1, 4, f);
    if (got != 4) {
        syslog(LOG_ERR, "%s: fread encryptedDataLen failed, %s,errno=%d,len=%d", who, path, errno,
               static_cast<int>(got));
        return 1;
    }
    const uint32_t encLen = getLe32(word);

    // Lengths are checked against the file before anything is allocated.
    struct stat st {};
    // A failed fstat gives -1, which makes the check below refuse any length. For a 120-byte file
    // rest is 112, so an encLen of 112 passes and 128 does not.
    const long long rest = fstat(fileno(f), &st) == 0 ? static_cast<long long>(st.st_size) - 8 : -1;
    // Zero has to be refused too, because encLen - 1 below would wrap. Bytes after the ciphertext
    // are tolerated.
    if (encLen == 0 || encLen % 16u != 0 || static_cast<long long>(encLen) > rest) {
        syslog(LOG_ERR, "%s: fread failed, %s,errno=%d,len=%d", who, path, errno,
               static_cast<int>(encLen));
        return 1;
    }
    // The sum is done in 64 bits, since a stored length of 0xFFFFFFFF plus one would wrap to 0 in
    // 32 bits and pass.
    if (static_cast<uint64_t>(plainLen) + 1u > encLen) {
        syslog(LOG_ERR, "%s: lengths don't fit, %s,plain=%u,encrypted=%u", who, path, plainLen,
               encLen);
        return 1;
    }
    Secret cipher;
    cipher.p = static_cast<unsigned char*>(calloc(static_cast<size_t>(encLen) + 1u, 1));
    if (!cipher.p) {
        syslog(LOG_ERR, "%s:  malloc failed", who);
        return 1;
    }
    cipher.len = static_cast<size_t>(encLen) + 1u;
    got = fread(cipher.p, 1, encLen, f);
    if (got != encLen) {
        syslog(LOG_ERR, "%s: fread failed, %s,errno=%d,len=%d", who, path, errno,
               static_cast<int>(got));
        return 1;
    }
    Secret plain;
    unsigned int plainGot = 0;
    // crypt adds one to the length it is given, so passing encLen - 1 makes it decrypt exactly
    // encLen bytes.
    if (DecryptData(cipher.p, encLen - 1u, key.p, keyLen, &plain.p, &plainGot) != 0) {
        syslog(LOG_ERR, "%s : DecryptData failed, %s", who, path);
        return 1;
    }
    // Set before the length check below, so that a refusal still clears everything that was
    // decrypted.
    plain.len = plainGot;
    // Never hand out more than decryption gave.
    if (static_cast<uint64_t>(plainLen) + 1u > plainGot) {
        syslog(LOG_ERR, "%s: plain length %u exceeds the decrypted data, %s", who, plainLen, path);
        return 1;
    }
    // The caller sees, and clears on release, the stored length and its zero
    // byte only: nothing of the data beyond them stays in the buffer.
    secKit_cleanse(plain.p + plainLen, plainGot - plainLen);
    *data = plain.release();
    *len = plainLen;
    return 0;
}

}  // namespace

// On success the caller owns *out, a malloc buffer of exactly *outLen bytes, to be released with
// EncFile_free. On failure neither is written. The negative codes tell the steps apart, and crypt
// relies on -6 and -7 for its messages.
int EncFile_aes128Cbc(bool encrypt, const unsigned char* key, const unsigned char* iv,
                      const unsigned char* in, unsigned int inLen, unsigned char** out,
                      unsigned int* outLen, int* kitStatusOut) {
    if (!key || !iv || (!in && inLen) || !out || !outLen)
        return -1;
    if (inLen > static_cast<unsigned int>(INT_MAX) - 64u)
        return -3;
    SecKitCipher* ctx = secKit_cipherNew();
    if (!ctx)
        return -1;
    struct CtxGuard {
        SecKitCipher* c;
        ~CtxGuard() { secKit_cipherFree(c); }
    } ctxGuard{ctx};
    // The key and IV arrive as bare pointers, so the kit's own lengths are checked against the 16
    // bytes each that crypt supplies.
    if (secKit_cipherSetup(ctx, SEC_KIT_AES128_CBC, encrypt ? 1 : 0) != 0 ||
        secKit_cipherIvLen(ctx) != 16)
        return -2;
    if (secKit_cipherKeyLen(ctx) != 16)
        return -4;
    if (secKit_cipherKey(ctx, key, iv) != 0)
        return -5;

    Secret work;
    // CBC output can exceed the input by up to one 16-byte block. This buffer holds plain data
    // when decrypting, so it is a Secret and is cleared on every return.
    work.len = static_cast<size_t>(inLen) + 16u;
    work.p = static_cast<unsigned char*>(malloc(work.len));
    if (!work.p) {
        work.len = 0;
        return -3;
    }
    // The kit's reason is handed out, and its queue left empty for the next caller.
    auto fail = [&](int code) {
        // The reason has to be read before the queue is cleared, or it would be lost.
        if (kitStatusOut)
            *kitStatusOut = kitStatus();
        secKit_errClear();
        return code;
    };
    int upd = 0;
    if (secKit_cipherUpdate(ctx, work.p, &upd, in, static_cast<int>(inLen)) != 0)
        return fail(-6);
    int fin = 0;
    // The final step appends after the upd bytes already written; starting at work.p would
    // overwrite them.
    if (secKit_cipherFinal(ctx, work.p + upd, &fin) != 0)
        return fail(-7);
    const size_t total = static_cast<size_t>(upd) + static_cast<size_t>(fin);
    // At least one byte is requested because malloc(0) may return null, which would look like a
    // failure.
    auto* result = static_cast<unsigned char*>(malloc(total ? total : 1));
    if (!result)
        return -3;
    memcpy(result, work.p, total);
    *out = result;
    *outLen = static_cast<unsigned int>(total);
    return 0;
}

// len should cover every byte that held data, for files loaded here the length plus one. A null p
// is accepted, so cleanup paths needn't test for it.
void EncFile_free(void* p, size_t len) {
    if (!p)
        return;
    secKit_cleanse(p, len);
    free(p);
}

void encfile_setMfgInfoSource(EncMfgInfoSource source) {
    gMfgSource = source ? source : mfgInfoFromRecord;
}

// Returns 0 for an empty file as well as for a missing one, so the result can't tell them apart.
unsigned long cryptFileSize(const char* path) {
    struct stat st {};
    if (!path || stat(path, &st) != 0 || st.st_size < 0)
        return 0;
    return static_cast<unsigned long>(st.st_size);
}

int cryptSaveToFile(const char* path, const unsigned char* buf, unsigned int len) {
    if (!path || (!buf && len))
        return -1;
    WholeFile w;
    if (!wholeFileOpen(w, path))
        return -1;
    if ((len && !writeAll(w.fd, buf, len)) || !wholeFileCommit(w, path))
        return -3;
    return 0;
}

int crptloadFile(const char* path, unsigned char** buf, unsigned int* len) {
    if (!path || !buf || !len)
        return -1;
    *buf = nullptr;
    *len = 0;
    FILE* f = fopen(path, "rb");
    if (!f)
        return -1;
    struct stat st {};
    // The limit keeps the later int lengths from overflowing, and refuses the file before any
    // memory is taken for it.
    if (fstat(fileno(f), &st) != 0 || st.st_size < 0 || st.st_size > INT_MAX - 64) {
        fclose(f);
        return -1;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // One spare zero byte: the encrypted form covers the data and that byte.
    auto* b = static_cast<unsigned char*>(calloc(size + 1u, 1));
    if (!b) {
        fclose(f);
        return -2;
    }
    // A file that shrank after the fstat ends here with -3. *buf is still null then, so the caller
    // has nothing to free.
    if (fread(b, 1, size, f) != size) {
        fclose(f);
        EncFile_free(b, size + 1u);
        return -3;
    }
    fclose(f);
    *buf = b;
    *len = static_cast<unsigned int>(size);
    return 0;
}

int EncryptData(const unsigned char* data, unsigned int n, const unsigned char* keyMaterial,
                unsigned int /*keyMaterialLen: always 32*/, unsigned char** out,
                unsigned int* outLen) {
    return crypt(true, data, n, keyMaterial, out, outLen);
}

int DecryptData(const unsigned char* data, unsigned int n, const unsigned char* keyMaterial,
                unsigned int /*keyMaterialLen: always 32*/, unsigned char** out,
                unsigned int* outLen) {
    return crypt(false, data, n, keyMaterial, out, outLen);
}

int getEncryptKeyUsingPhrase(const char* phrase, unsigned char** key, unsigned int* keyLen) {
    // An empty phrase is refused. The terminator isn't part of strlen and so isn't hashed.
    if (!phrase || !*phrase || !key || !keyLen)
        return -1;
    return deriveKeyMaterial(reinterpret_cast<const unsigned char*>(phrase), strlen(phrase), key,
                             keyLen);
}

int GetSystemEncryptKey(const char* path, unsigned char** key, unsigned int* keyLen) {
    if (!path || !key || !keyLen)
        return -1;
    // The whole block is hashed, so the gaps must have fixed contents. With a 10-byte path, bytes
    // 206 to 245 stay zero.
    unsigned char block[kEncSysKeyBlockLen] = {};
    char piece[kProductSettingMax];
    struct Cleanup {
        unsigned char* b;
        char* p;
        ~Cleanup() {
            secKit_cleanse(b, kEncSysKeyBlockLen);
            secKit_cleanse(p, kProductSettingMax);
        }
    } cleanup{block, piece};

    // One buffer serves all three pieces, so each must be copied into the block before the next is
    // fetched.
    if (!fixedPiece("encfile.syskey.piece1", kPieceLen, piece, sizeof piece))
        return -1;
    memcpy(block, piece, kPieceLen);
    if (gMfgSource.load()(block + kPieceLen) != 0)
        return -1;
    if (!fixedPiece("encfile.syskey.piece2", kPieceLen, piece, sizeof piece))
        return -1;
    memcpy(block + 176, piece, kPieceLen);
    if (!fixedPiece("encfile.syskey.piece3", kPieceLen, piece, sizeof piece))
        return -1;
    memcpy(block + 246, piece, kPieceLen);
    // The path goes in after the third piece: a long path overwrites it.
    const size_t pathLen = strnlen(path, kPathMax);
    // Copied without a terminator. A 60-byte path fills 196 to 255 and so replaces the first 10
    // bytes of piece 3; up to 50 bytes leave it whole, and bytes past the 72nd have no effect.
    // This order is part of the key: copying piece 3 last would make existing files with longer
    // paths unreadable.
    memcpy(block + kPathOff, path, pathLen);
    return deriveKeyMaterial(block, sizeof block, key, keyLen);
}

int ObtainCredProtectPassword(char** password) {
    if (!password)
        return -1;
    char label[kProductSettingMax];
    if (!fixedPiece("encfile.protect.label", kLabelLen, label, sizeof label))
        return -1;
    Secret key;
    unsigned int keyLen = 0;
    // The label takes the place of a path, so the password depends on the same settings and
    // MfgInfo bytes as the file keys.
    const int rc = GetSystemEncryptKey(label, &key.p, &keyLen);
    secKit_cleanse(label, sizeof label);
    if (rc != 0)
        return -1;
    key.len = keyLen;
    auto* out = static_cast<char*>(malloc(kEncProtectPasswordLen + 1u));
    if (!out)
        return -1;
    for (unsigned i = 0; i < kEncProtectPasswordLen; ++i) {
        // Maps each key byte to a printable character from 33 to 126: 200 gives 73 ('I'), while
        // 130 gives 3, which is raised to 36 ('$'). The loop indexes the 32-byte key material, so
        // kEncProtectPasswordLen must not exceed that.
        unsigned c = key.p[i] % 127u;
        if (c < 33u)
            c += 33u;
        out[i] = static_cast<char>(c);
    }
    out[kEncProtectPasswordLen] = '\0';
    *password = out;
    return 0;
}

int WriteDataToEncryptFile(const unsigned char* data, unsigned int len, const char* path) {
    static const char kWho[] = "WriteDataToEncryptFile";
    if (!path || (!data && len))
        return 1;
    Secret key;
    unsigned int keyLen = 0;
    // The path string itself goes into the key, so the file has to be read back under the same
    // spelling of it.
    if (GetSystemEncryptKey(path, &key.p, &keyLen) != 0) {
        syslog(LOG_ERR, "%s : GetSystemEncryptKey failed, %s", kWho, path);
        return 1;
    }
    key.len = keyLen;
    Secret plain;
    // The copy exists for its extra zero byte: crypt reads data[len], which the caller's buffer
    // need not have.
    if (len > static_cast<unsigned int>(INT_MAX) - 64u ||
        !(plain.p = static_cast<unsigned char*>(calloc(static_cast<size_t>(len) + 1u, 1)))) {
        syslog(LOG_ERR, "%s : malloc  failed %s", kWho, path);
        return 1;
    }
    plain.len = static_cast<size_t>(len) + 1u;
    if (len)
        memcpy(plain.p, data, len);
    Secret enc;
    unsigned int encLen = 0;
    if (EncryptData(plain.p, len, key.p, keyLen, &enc.p, &encLen) != 0) {
        syslog(LOG_ERR, "%s : EncryptData failed %s", kWho, path);
        return 1;
    }
    enc.len = encLen;
    // Done only once the ciphertext is ready, so an earlier failure leaves the old file's mode
    // untouched. This is the one failure reported as -1 and not 1.
    if (!makeWritable(path)) {
        syslog(LOG_ERR, "%s: setPermission failed, %s", kWho, path);
        return -1;
    }
    return writeEncFile(kWho, path, len, enc.p, encLen) == 0 ? 0 : 1;
}

int ReadDataFromEncryptFile(unsigned char** data, unsigned int* len, const char* path) {
    return readEncFile("ReadDataFromEncryptFile", path, path, keyForPath, "GetSystemEncryptKey",
                       data, len);
}

int EncryptFile(const char* path, const char* phrase) {
    static const char kWho[] = "EncryptFile";
    if (!path || !phrase)
        return 22;
    Secret plain;
    unsigned int len = 0;
    if (crptloadFile(path, &plain.p, &len) != 0) {
        syslog(LOG_ERR, "%s : crptloadFile failed, %s", kWho, path);
        return -1;
    }
    // crptloadFile allocates one byte more than it reports, and that byte is encrypted along with
    // the data.
    plain.len = static_cast<size_t>(len) + 1u;
    Secret key;
    unsigned int keyLen = 0;
    if (getEncryptKeyUsingPhrase(phrase, &key.p, &keyLen) != 0) {
        syslog(LOG_ERR, "%s : getEncryptKeyUsingPhrase failed, %s", kWho, path);
        return -2;
    }
    key.len = keyLen;
    Secret enc;
    unsigned int encLen = 0;
    if (EncryptData(plain.p, len, key.p, keyLen, &enc.p, &encLen) != 0) {
        syslog(LOG_ERR, "%s : EncryptData failed, %s", kWho, path);
        return -3;
    }
    enc.len = encLen;
    if (!makeWritable(path)) {
        syslog(LOG_ERR, "%s: setPermission failed, %s", kWho, path);
        return -4;
    }
    // Passes on the step codes -5 to -8, whereas WriteDataToEncryptFile folds them into 1.
    return writeEncFile(kWho, path, len, enc.p, encLen);
}

int DecryptFile(const char* path, const char* phrase) {
    static const char kWho[] = "DecryptFile";
    if (!path || !phrase)
        return 1;
    Secret plain;
    unsigned int len = 0;
    // readEncFile has closed the file by the time it returns, and the plain data then replaces it
    // at the same path. If saving fails before the rename, the encrypted file stays.
    if (readEncFile(kWho, path, phrase, keyForPhrase, "getEncryptKeyUsingPhrase", &plain.p,
                    &len) != 0)
        return 1;
    plain.len = static_cast<size_t>(len) + 1u;
    if (cryptSaveToFile(path, plain.p, len) != 0) {
        syslog(LOG_ERR, "%s : cryptSaveToFile failed, %s", kWho, path);
        return 1;
    }
    return 0;
}

int DecryptFileToMemory(const char* path, const char* phrase, unsigned char** data,
                        unsigned int* len) {
    if (!path || !phrase)
        return 1;
    // On success the caller owns the buffer and releases it with EncFile_free and a length of *len
    // + 1.
    return readEncFile("DecryptFileToMemory", path, phrase, keyForPhrase, "getEncryptKeyUsingPhrase",
                       data, len);
}

int zeroizeLSCFile(const char* path) {
    static const char kWho[] = "zeroizeLSCFile";
    struct stat st {};
    if (!path || stat(path, &st) != 0) {
        syslog(LOG_ERR, "%s: couldn't stat %s", kWho, path ? path : "(null)");
        return -1;
    }
    // Write-only without O_TRUNC: the zeros land on the file's own blocks.
    const int fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_ERR, "%s: couldn't open %s", kWho, path);
        return -1;
    }
    // Checked again on the open descriptor, since the path may have come to name another file
    // after the first stat. The size used below comes from this call.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        syslog(LOG_ERR, "%s: couldn't stat %s", kWho, path);
        close(fd);
        return -1;
    }
    static const unsigned char kZeros[32] = {};
    off_t left = st.st_size;
    int rc = 0;
    while (left > 0) {
        // Writes 32 bytes at a time and then the remainder, so 70 bytes go as 32, 32 and 6 and the
        // file keeps its length.
        const size_t n = left >= 32 ? 32u : static_cast<size_t>(left);
        if (!writeAll(fd, kZeros, n)) {
            syslog(LOG_ERR, "%s: couldn't write %s", kWho, path);
            rc = -1;
            break;
        }
        left -= static_cast<off_t>(n);
    }
    // Without the sync, success could be reported while the zeros were still only in the page
    // cache.
    if (rc == 0 && fsync(fd) != 0) {
        syslog(LOG_ERR, "%s: couldn't sync %s", kWho, path);
        rc = -1;
    }
    close(fd);
    return rc;
}
