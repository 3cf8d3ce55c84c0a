// The phone's identities (MIC and LSC) and the LSC store on flash.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "encfile.h"
#include "mosk_gui.h"
#include "sec_kit.h"
#include "sec_log.h"
#include "sec_res.h"
#include "sec_res_priv.h"
#include "sec_util.h"

static const char kSecLogModule[] = "vaultd_srv/sec_lsc";

namespace {

constexpr uint32_t kBadMicPhrase = 5853;  // "Bad MIC on phone"
// The hash file holds this tag at byte 0, the certificate's SHA-1 in bytes 1 to 20, the key tag at
// byte 21 and the key's SHA-1 in bytes 22 to 41. writeLsc builds this layout and
// secRes_checkIdentity reads it.
constexpr uint8_t kHashCertTag = 1;
constexpr uint8_t kHashKeyTag = 2;
constexpr mode_t kCertMode = 0644;
constexpr mode_t kKeyMode = 0600;
constexpr mode_t kHashMode = 0600;

// Holds the file bytes together with the objects parsed from them. There is no destructor and a
// copy shares the pointers, so exactly one holder must pass the identity to release.
struct Identity {
    SecFile cert{};
    SecFile key{};       // plain
    SecKitCert* x509 = nullptr;
    SecKitPkey* pkey = nullptr;
};

// Also runs on empty identities: install hands it one at the first load, and the guard in
// loadCertLocked does so after a successful load.
void release(Identity& id) {
    secFreeFile(&id.cert);
    secFreeFile(&id.key);
    secKit_certFree(id.x509);
    secKit_pkeyFree(id.pkey);
    id.x509 = nullptr;
    id.pkey = nullptr;
}

struct Store {
    // Indexed by SEC_ID_MIC and SEC_ID_LSC, so public functions check which before they index.
    Identity ids[2];     // guarded by the global mutex (lockRes)
    std::mutex files;    // the LSC files; taken before the global mutex
    char micDir[128] = "/flash1/dovrCert";  // set by tests before anything runs
};

Store& st() {
    static Store s;
    return s;
}

const char* idName(int which) { return which == SEC_ID_LSC ? "LSC" : "MIC"; }

// Puts fresh in place of the identity and releases what was there, outside the lock.
void install(int which, Identity fresh) {
    lockRes();
    // After the swap fresh holds the previous identity. Releasing it gives up the store's own
    // hold; readers that took references under the lock keep theirs.
    std::swap(st().ids[which], fresh);
    unlockRes();
    release(fresh);
}

bool exists(const char* path) {
    struct stat sb {};
    // lstat looks at the entry itself, so a dangling link also counts as present and gets moved or
    // deleted like a file.
    return lstat(path, &sb) == 0;
}

void sha1(const SecFile& f, unsigned char out[kSecKitMaxDigestLen]) {
    unsigned len = 0;
    if (secKit_digest(SEC_KIT_SHA1, f.data, f.len, out, &len) != 0 || len != kSecKitSha1Len)
        memset(out, 0, kSecKitMaxDigestLen);
}

}  // namespace

// Checks in order: the digests if a hash is given, then that both parts parse, then that the key
// belongs to the certificate. On 0 the caller owns *cert and *key; on failure both are null,
// provided the pointers themselves were given. The key bytes must already be decrypted.
int secRes_checkIdentity(int which, const SecFile& certFile, const SecFile& keyFile,
                         const SecFile* hash, SecKitCert** cert, SecKitPkey** key) {
    if (!cert || !key)
        return 1;
    *cert = nullptr;
    *key = nullptr;
    const char* name = idName(which);
    if (hash) {
        unsigned char digest[kSecKitMaxDigestLen];
        // This is a minimum: a longer hash file passes and its extra bytes are not looked at.
        if (hash->len < kSecLscHashLen) {
            SEC_LOG(SEC_EROR, "phone has bad %s hash, cert/pkey may be bad", name);
            return 1;
        }
        if (hash->data[0] != kHashCertTag) {
            SEC_LOG(SEC_EROR, "bad cert tag in %s hash, cert/pkey may be bad", name);
            return 1;
        }
        sha1(certFile, digest);
        if (memcmp(hash->data + 1, digest, kSecKitSha1Len) != 0) {
            SEC_LOG(SEC_EROR, "%s cert hash mismatch, cert may be bad", name);
            return 1;
        }
        // Byte 21 is the first after the certificate's tag and its 20 digest bytes (1 + 20); the
        // key digest starts right behind it.
        if (hash->data[21] != kHashKeyTag) {
            SEC_LOG(SEC_EROR, "bad pkey tag in %s hash, cert/pkey may be bad", name);
            return 1;
        }
        sha1(keyFile, digest);
        if (memcmp(hash->data + 22, digest, kSecKitSha1Len) != 0) {
            SEC_LOG(SEC_EROR, "%s pkey hash mismatch, pkey may be bad", name);
            return 1;
        }
    }
    SecKitLib* lib = secRes_kitLib();
    SecKitCert* x509 = secKit_certFromDer(lib, certFile.data, certFile.len);
    if (!x509) {
        SEC_LOG(SEC_EROR, "failed to create %s cert struct", name);
        print_ssl_lib_err(__func__);
        return 1;
    }
    SecKitPkey* pkey = secKit_pkeyFromRsaDer(lib, keyFile.data, keyFile.len);
    if (!pkey) {
        SEC_LOG(SEC_EROR, "failed to create %s pkey struct", name);
        print_ssl_lib_err(__func__);
        secKit_certFree(x509);
        return 1;
    }
    // Compared with 1 and not tested for nonzero, so any other result, an error value included,
    // refuses the pair.
    if (secKit_certMatchesKey(x509, pkey) != 1) {
        SEC_LOG(SEC_EROR, "** %s cert and pkey don't match**", name);
        secKit_certFree(x509);
        secKit_pkeyFree(pkey);
        return 1;
    }
    *cert = x509;
    *key = pkey;
    return 0;
}

namespace {

// The caller must hold the files mutex. The identity is built in a local and installed as the last
// step, so other threads see either none or one that passed every check.
int loadCertLocked(int which) {
    // Clears the slot first: if loading fails, the identity is absent and the earlier one is not
    // left in use.
    install(which, Identity{});
    const SecIdentityPaths p = secRes_identityPaths(which);
    const char* name = idName(which);
    if (secFindFile(p.cert) != 0) {
        SEC_LOG(SEC_WARN, "phone has no %s cert", name);
        return 1;
    }
    Identity id;
    // Frees the local identity and the hash bytes on every return below, so the early exits need
    // no cleanup of their own.
    struct Guard {
        Identity& id;
        SecFile hash{};
        ~Guard() {
            release(id);
            secFreeFile(&hash);
        }
    } g{id};
    if (secLoadFile(p.cert, &id.cert) != 0) {
        SEC_LOG(SEC_WARN, "failed to load %s cert <%s>", name, p.cert);
        return 1;
    }
    // The key file is encrypted on flash and is decrypted into memory here. The stored digest
    // covers these plain bytes, so the check has to come after this step.
    if (secLoadEncFile(p.key, &id.key) != 0) {
        SEC_LOG(SEC_WARN, "failed to load %s pkey <%s>", name, p.key);
        return 1;
    }
    // Files that load but are empty are the one case here that also puts a message on the phone's
    // status list; the other failures are just logged.
    if (id.cert.len == 0 || id.key.len == 0) {
        SEC_LOG(SEC_EROR, id.cert.len == 0 ? "phone has bad %s cert" : "phone has bad %s pkey",
                name);
        GUI_AddStatusMessage(kBadMicPhrase, nullptr);
        return 1;
    }
    // The hash file belongs to the LSC alone; for the MIC the path is empty and the digest check
    // is skipped.
    if (which == SEC_ID_LSC) {
        if (secFindFile(p.hash) != 0) {
            SEC_LOG(SEC_EROR, "phone's %s hash <%s> not found, cert/pkey may be bad", name, p.hash);
            return 1;
        }
        if (secLoadFile(p.hash, &g.hash) != 0) {
            SEC_LOG(SEC_WARN, "failed to load %s hash <%s>, cert/pkey may be bad", name, p.hash);
            return 1;
        }
    }
    if (secRes_checkIdentity(which, id.cert, id.key, which == SEC_ID_LSC ? &g.hash : nullptr,
                             &id.x509, &id.pkey) != 0)
        return 1;
    // The exchange leaves id empty before the guard runs. Without it the guard would free the
    // objects the store has just taken over.
    install(which, std::exchange(id, Identity{}));
    return 0;
}

// chmod that never follows a link in place of the file.
int chmodNoFollow(const char* path, mode_t mode) {
    // O_NOFOLLOW makes the open fail on a link, and fchmod then acts on the very file that was
    // opened, even if the path changes in between.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int rc = fchmod(fd, mode);
    // close may overwrite errno, and the callers log the value left by fchmod.
    const int e = errno;
    close(fd);
    errno = e;
    return rc;
}

// write may take less than asked: of 1000 bytes it may accept 600, and the loop goes on with the
// remaining 400. An interrupted call is repeated; a result of 0 counts as failure, so the loop
// cannot spin.
bool writeAllFd(int fd, const unsigned char* p, size_t n) {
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

// A new file with its final mode from the start: whatever was at the path
// (a stale file, a link) is removed, never written through.
bool writeNewFile(const char* path, const unsigned char* data, size_t len, mode_t mode,
                  const char* what) {
    // A missing file is the normal case and no error. unlink removes a link itself and not its
    // target.
    if (unlink(path) != 0 && errno != ENOENT) {
        SEC_LOG(SEC_EROR, "fopen() failed, %s, errno %d", what, errno);
        return false;
    }
    // O_EXCL fails if something has appeared at the path since the unlink, so an existing file is
    // never opened here.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        SEC_LOG(SEC_EROR, "fopen() failed, %s, errno %d", what, errno);
        return false;
    }
    if (!writeAllFd(fd, data, len) || fsync(fd) != 0) {
        SEC_LOG(SEC_EROR, "fwrite() failed, %s, errno %d", what, errno);
        close(fd);
        return false;
    }
    // The mode given to open is narrowed by the umask; this sets it exactly. On failure the file
    // stays behind, and the cleanup in storeLSC deals with it.
    if (fchmod(fd, mode) != 0) {
        SEC_LOG(SEC_EROR, "chmod() failed, %s, errno %d", what, errno);
        close(fd);
        return false;
    }
    close(fd);
    return true;
}

// Index 0 is the certificate, 1 the key and 2 the hash. kPart and kMode use the same order, so all
// of them must be changed together.
struct LscFiles {
    SecIdentityPaths cur;
    char old[3][264];
    const char* path(int i) const { return i == 0 ? cur.cert : i == 1 ? cur.key : cur.hash; }
};
const char* const kPart[3] = {"cert", "pkey", "hash"};
const mode_t kMode[3] = {kCertMode, kKeyMode, kHashMode};

LscFiles lscFiles() {
    LscFiles f{};
    f.cur = secRes_identityPaths(SEC_ID_LSC);
    for (int i = 0; i < 3; ++i)
        snprintf(f.old[i], sizeof f.old[i], "%s.old", f.path(i));
    return f;
}

// Leaves on flash either a complete LSC that loads or, as far as the deletions succeed, none, and
// clears away the backup set. Returns the number of files deleted or renamed. The caller must hold
// the files mutex and load the LSC again afterwards.
int fixLscLocked() {
    const LscFiles f = lscFiles();
    int changes = 0;
    bool cur[3], old[3];
    int nCur = 0, nOld = 0;
    for (int i = 0; i < 3; ++i) {
        nCur += (cur[i] = exists(f.path(i))) ? 1 : 0;
        nOld += (old[i] = exists(f.old[i])) ? 1 : 0;
    }
    bool backup = nOld == 3;
    // An incomplete backup cannot be restored as a set, so it is removed before the current files
    // are judged.
    if (nOld == 1 || nOld == 2) {
        SEC_LOG(SEC_WARN, "found partial old LSC, will delete");
        for (int i = 0; i < 3; ++i)
            if (old[i] && secDelFile(f.old[i]) == 0)
                ++changes;
        backup = false;
    }
    bool rollBack = false;
    // Example: an update stopped after writing certificate and key but before the hash. nCur is 2
    // and nOld is 3, so the two new files are deleted and the three backups are renamed into
    // place.
    if (nCur == 1 || nCur == 2) {
        SEC_LOG(SEC_WARN, "found partial latest LSC, will delete");
        for (int i = 0; i < 3; ++i)
            if (cur[i] && secDelFile(f.path(i)) == 0)
                ++changes;
        if (backup)
            rollBack = true;
        else
            SEC_LOG(SEC_WARN, "no previous LSC to roll back");
    } else if (nCur == 3) {
        // A complete set still has to prove itself by a real load, with digests, parsing and the
        // key match.
        if (loadCertLocked(SEC_ID_LSC) != 0) {
            SEC_LOG(SEC_WARN, "latest LSC not good, deleting");
            for (int i = 0; i < 3; ++i)
                if (secDelFile(f.path(i)) == 0)
                    ++changes;
            if (backup)
                rollBack = true;
            else
                SEC_LOG(SEC_WARN, "has no previous LSC to roll back");
        }
    } else if (backup) {
        // No current files but a full backup: the update stopped between moving the old set away
        // and writing the first new file.
        rollBack = true;
    }
    if (rollBack) {
        SEC_LOG(SEC_WARN, "has previous LSC, trying to roll back");
        bool good = true;
        for (int i = 0; i < 3 && good; ++i) {
            if (rename(f.old[i], f.path(i)) != 0) {
                SEC_LOG(SEC_EROR, "rename() failed, LSC %s: backup->orig, errno %d", kPart[i], errno);
                good = false;
            } else {
                ++changes;
                // The rename keeps whatever mode the backup had, so the proper mode for the part
                // is set again.
                if (chmodNoFollow(f.path(i), kMode[i]) != 0) {
                    SEC_LOG(SEC_EROR, "chmod() failed, LSC %s: backup->orig, errno %d", kPart[i],
                            errno);
                    good = false;
                }
            }
        }
        if (good && loadCertLocked(SEC_ID_LSC) != 0) {
            SEC_LOG(SEC_EROR, "rolled back LSC is not good, deleting");
            good = false;
        }
        // One failed step spoils the whole set, so the parts already restored are deleted as well.
        if (!good) {
            for (int i = 0; i < 3; ++i) {
                if (exists(f.path(i))) {
                    SEC_LOG(SEC_WARN, "deleting rolled back LSC %s (bad)", kPart[i]);
                    if (secDelFile(f.path(i)) == 0)
                        ++changes;
                }
            }
        }
    }
    // Reached on all paths: it removes backups made needless by a good current set and those left
    // when a rename failed halfway.
    for (int i = 0; i < 3; ++i) {
        if (exists(f.old[i])) {
            SEC_LOG(SEC_WARN, "deleting previous LSC %s", kPart[i]);
            if (secDelFile(f.old[i]) == 0)
                ++changes;
        }
    }
    if (changes) {
        SEC_LOG(SEC_WARN, "repair was attempted/done on LSC");
        secRes_flushSessionCache();
        sync();
    }
    // The load above was a test as much as anything. The slot is emptied here, and initResources
    // and storeLSC each load the LSC again after the repair.
    install(SEC_ID_LSC, Identity{});
    return changes;
}

// Writes the hash last. On paths cleared beforehand, an interruption leaves fewer than three
// files, which fixLscLocked recognises as partial.
bool writeLsc(const LscFiles& f, const unsigned char* cert, uint32_t certLen,
              const unsigned char* key, uint32_t keyLen) {
    if (!writeNewFile(f.cur.cert, cert, certLen, kCertMode, "LSC-cert"))
        return false;
    if (WriteDataToEncryptFile(key, keyLen, f.cur.key) != 0) {
        SEC_LOG(SEC_EROR, "WriteDataToEncryptFile(%s) failed", f.cur.key);
        return false;
    }
    // The encrypting writer takes no mode argument, so the key's mode is set once the file exists.
    if (chmodNoFollow(f.cur.key, kKeyMode) != 0) {
        SEC_LOG(SEC_EROR, "chmod() failed, LSC-pkey, errno %d", errno);
        return false;
    }
    unsigned char hash[kSecLscHashLen] = {};
    // These two only borrow the caller's bytes for sha1 and must not be passed to secFreeFile.
    const SecFile c{const_cast<unsigned char*>(cert), certLen};
    const SecFile k{const_cast<unsigned char*>(key), keyLen};
    unsigned char digest[kSecKitMaxDigestLen];
    hash[0] = kHashCertTag;
    sha1(c, digest);
    memcpy(hash + 1, digest, kSecKitSha1Len);
    hash[21] = kHashKeyTag;
    // Taken over the plain key and not the encrypted file, because loadCertLocked compares it
    // after decryption.
    sha1(k, digest);
    memcpy(hash + 22, digest, kSecKitSha1Len);
    return writeNewFile(f.cur.hash, hash, sizeof hash, kHashMode, "LSC-hash");
}

}  // namespace

void secRes_setMicDir(const char* dir) {
    snprintf(st().micDir, sizeof st().micDir, "%s", dir ? dir : "/flash1/dovrCert");
}
const char* secRes_micDir() { return st().micDir; }

// Any value other than SEC_ID_LSC gives the MIC paths, with hash left empty. Paths are rebuilt on
// each call, so they follow changes of the directories.
SecIdentityPaths secRes_identityPaths(int which) {
    SecIdentityPaths p{};
    if (which == SEC_ID_LSC) {
        snprintf(p.cert, sizeof p.cert, "%s/lsc0/phone.crt", secRes_flashDir());
        snprintf(p.key, sizeof p.key, "%s/lsc0/phoneKey.pvt", secRes_flashDir());
        snprintf(p.hash, sizeof p.hash, "%s/lsc0/hash", secRes_flashDir());
    } else {
        snprintf(p.cert, sizeof p.cert, "%s/certs/phone.crt", st().micDir);
        snprintf(p.key, sizeof p.key, "%s/keys/phoneKey.pvtPKCS1", st().micDir);
    }
    return p;
}

int loadCert(int which) {
    if (which != SEC_ID_MIC && which != SEC_ID_LSC)
        return 1;
    // std::mutex cannot be taken twice by one thread, which is why the work sits in functions
    // ending in Locked: storeLSC calls them while it already holds this mutex.
    std::lock_guard<std::mutex> g(st().files);
    return loadCertLocked(which);
}

int fixLSC() {
    std::lock_guard<std::mutex> g(st().files);
    return fixLscLocked();
}

// Moves the old set aside, writes the new one, loads it back from flash and only then drops the
// backup. Returns 0 when the new LSC is installed; on failure it returns 1 after trying to bring
// back the old one or removing the partial install.
int storeLSC(const unsigned char* cert, uint32_t certLen, const unsigned char* key,
             uint32_t keyLen) {
    std::lock_guard<std::mutex> g(st().files);
    // Decided by the LSC loaded in memory, not by the files on flash.
    const bool update = secRes_lscPresent() != 0;
    const LscFiles f = lscFiles();
    bool ok = true;
    if (!cert || !key || certLen == 0 || keyLen == 0) {
        SEC_LOG(SEC_EROR, "NULL/empty LSC cert and/or pkey");
        ok = false;
    } else if (certLen > kSecLscCertMax || keyLen > kSecLscKeyMax) {
        SEC_LOG(SEC_EROR, "LSC cert and/or pkey too big, cert:%d byte, pkey:%d byte",
                static_cast<int>(certLen), static_cast<int>(keyLen));
        ok = false;
    }
    // Stops at the first failed rename; the failure path below then sorts out the half-moved set.
    for (int i = 0; ok && update && i < 3; ++i) {
        if (exists(f.path(i)) && rename(f.path(i), f.old[i]) != 0) {
            SEC_LOG(SEC_EROR, "rename() failed, LSC %s: orig->backup, errno %d", kPart[i], errno);
            ok = false;
        }
    }
    ok = ok && writeLsc(f, cert, certLen, key, keyLen);
    // Reading the files back runs the same checks as at start-up, and success also puts the new
    // identity into use.
    if (ok && loadCertLocked(SEC_ID_LSC) != 0) {
        SEC_LOG(SEC_EROR, "failed to load newly saved LSC cert+pkey");
        ok = false;
    }
    if (ok) {
        if (update)
            for (int i = 0; i < 3; ++i)
                secDelFile(f.old[i]);
        secRes_flushSessionCache();
        sync();
        return 0;
    }
    SEC_LOG(SEC_EROR, "** LSC %s failed **", update ? "update" : "install");
    if (update) {
        SEC_LOG(SEC_WARN, "had previous LSC, will try to roll back");
        // Picks the set to keep and leaves the LSC unloaded, so the load on the next line is
        // needed to have an identity again.
        fixLscLocked();
        loadCertLocked(SEC_ID_LSC);
    } else {
        SEC_LOG(SEC_WARN, "removing any partial/bad new install");
        bool deleted = false;
        for (int i = 0; i < 3; ++i)
            if (exists(f.path(i)) && secDelFile(f.path(i)) == 0)
                deleted = true;
        SEC_LOG(SEC_WARN, "had no previous LSC to roll back");
        secRes_flushSessionCache();
        if (deleted)
            sync();
    }
    return 1;
}

// Goes by the files and not by the loaded state, so leftovers of an LSC that never loaded are
// removed too. Just the opening log line and the cache flush depend on one having been loaded.
void deleteLSC() {
    std::lock_guard<std::mutex> g(st().files);
    const bool had = secRes_lscPresent() != 0;
    if (had)
        SEC_LOG(SEC_WARN, "** delete existing LSC cert+pkey **");
    const LscFiles f = lscFiles();
    bool deleted = false;
    for (int i = 0; i < 3; ++i) {
        if (!exists(f.path(i)))
            continue;
        // Must run before secDelFile, which takes away the path it works on.
        zeroizeLSCFile(f.path(i));
        SEC_LOG(SEC_WARN, "delete existing LSC %s: %s", kPart[i], f.path(i));
        if (secDelFile(f.path(i)) == 0)
            deleted = true;
    }
    if (deleted)
        sync();
    // Done even if a deletion failed, so the identity is out of use in memory in any case.
    install(SEC_ID_LSC, Identity{});
    if (had)
        secRes_flushSessionCache();
}

int secRes_present(int which) {
    if (which != SEC_ID_MIC && which != SEC_ID_LSC)
        return 0;
    lockRes();
    const Identity& id = st().ids[which];
    const int present = id.x509 && id.pkey ? 1 : 0;
    unlockRes();
    return present;
}
int secRes_micPresent() { return secRes_present(SEC_ID_MIC); }
int secRes_lscPresent() { return secRes_present(SEC_ID_LSC); }

// On 0 the caller holds its own references and must free both; they outlive a later storeLSC or
// deleteLSC.
int secRes_identity(int which, SecKitCert** cert, SecKitPkey** key) {
    if (!cert || !key)
        return 1;
    *cert = nullptr;
    *key = nullptr;
    if (which != SEC_ID_MIC && which != SEC_ID_LSC)
        return 1;
    lockRes();
    const Identity& id = st().ids[which];
    // The references are taken under the lock, so install cannot release the objects between the
    // test and the taking.
    if (id.x509 && id.pkey) {
        *cert = secKit_certRef(id.x509);
        *key = secKit_pkeyRef(id.pkey);
    }
    unlockRes();
    if (*cert && *key)
        return 0;
    // Also reached when just one reference was obtained; dropping it keeps the result at both or
    // none.
    secKit_certFree(*cert);
    secKit_pkeyFree(*key);
    *cert = nullptr;
    *key = nullptr;
    return 1;
}

// The caller frees the returned certificate. *present is read under the same lock, so it describes
// the same identity as the certificate.
SecKitCert* secRes_certRef(int which, int* present) {
    if (present)
        *present = 0;
    if (which != SEC_ID_MIC && which != SEC_ID_LSC)
        return nullptr;
    lockRes();
    const Identity& id = st().ids[which];
    SecKitCert* c = id.x509 ? secKit_certRef(id.x509) : nullptr;
    if (present)
        *present = id.x509 && id.pkey ? 1 : 0;
    unlockRes();
    return c;
}

// Gives the caller its own copies, the key in plain form, to be freed with secFreeFile. On failure
// both are freed here.
int secRes_identityBytes(int which, SecFile* cert, SecFile* key) {
    if (!cert || !key || (which != SEC_ID_MIC && which != SEC_ID_LSC))
        return 1;
    *cert = SecFile{};
    *key = SecFile{};
    auto copy = [](const SecFile& from, SecFile* to) {
        // Asks for at least one byte, so a null result means a failed allocation and never an
        // empty source.
        to->data = static_cast<unsigned char*>(secKit_malloc(from.len ? from.len : 1));
        if (!to->data)
            return false;
        memcpy(to->data, from.data, from.len);
        to->len = from.len;
        return true;
    };
    lockRes();
    const Identity& id = st().ids[which];
    const bool ok = id.x509 && id.pkey && copy(id.cert, cert) && copy(id.key, key);
    unlockRes();
    if (ok)
        return 0;
    secFreeFile(cert);
    secFreeFile(key);
    return 1;
}

void secRes_releaseIdentities() {
    install(SEC_ID_MIC, Identity{});
    install(SEC_ID_LSC, Identity{});
}
