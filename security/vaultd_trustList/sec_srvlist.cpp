/*
 * Checks and loads the certificate files of a server list and keeps the list on disk as a small
 * cache of addresses and certificate paths. A path goes through srvList_checkCertPath first and
 * srvList_loadFile next; the loaded bytes then belong to the entry until srvList_free. The cache
 * holds no certificate bytes, so what srvList_readCache returns has to be checked and loaded
 * again. No state is kept here: the caller owns the entries and the locking.
 */
#include "sec_srvlist.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sec_err.h"
#include "sec_log.h"
#include "sec_res.h"

static const char kSecLogModule[] = "vaultd_trustList/sec_srvlist";

// Zeroing the whole entry clears inUse and the pointers, so the slot counts as free and no pointer
// to released memory stays behind.
void srvList_free(SrvListEntry* e) {
    if (!e)
        return;
    secFreeFile(&e->file);
    secKit_certFree(e->cert);
    *e = SrvListEntry{};
}

int srvList_checkCertPath(const char* what, const char* ip, const char* path, SecErrOut* err,
                          int* notFound) {
    *notFound = 0;
    char dir[256];
    secRes_path(dir, sizeof dir, secRes_flashDir(), "misc");
    const size_t n = strlen(dir);
    // With dir "<flash>/misc", the path "<flash>/misc/a.der" gives the name "a.der". The test for
    // '/' right after the prefix keeps out a sibling such as "<flash>/misc2/a.der", and a further
    // '/' in the name is refused, so no subdirectory gets through.
    const char* name = strncmp(path, dir, n) == 0 && path[n] == '/' ? path + n + 1 : nullptr;
    const bool plain = name && name[0] && strchr(name, '/') == nullptr &&
                       strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link fails the S_ISREG test below. A path that
    // is not plain is not looked up at all and goes to the refusal with *notFound still 0.
    if (plain && lstat(path, &st) != 0) {
        const int e = errno;
        SEC_LOG(SEC_EROR, "%s %s certFile <%s> not found, errno %d", what, ip, path, e);
        secErrOut_set(err, SEC_ERR_SYS, static_cast<uint32_t>(e), strerror(e));
        *notFound = 1;
        return 1;
    }
    if (!plain || !S_ISREG(st.st_mode)) {
        // Anything else could make the daemon read a file it was not given.
        SEC_LOG(SEC_EROR, "%s %s certFile <%s> is not a file in %s, refused", what, ip, path,
                dir);
        secErrOut_set(err, SEC_ERR_INTERNAL, SEC_INTERNAL_NOT_ALLOWED,
                      "certFile not a file in /flash0/sec/misc");
        return 1;
    }
    return 0;
}

int srvList_loadFile(const char* path, SecFile* file, int* errnoOut) {
    *errnoOut = 0;
    file->data = nullptr;
    file->len = 0;
    // O_NOFOLLOW applies the link rule again at open time, since the path may have changed after
    // srvList_checkCertPath. Type and size then come from the open descriptor, not from the name.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *errnoOut = errno;
        return 1;
    }
    struct stat st {};
    // An empty file passes all branches below without setting *errnoOut, which is how addLocked
    // tells it from a system error. 65536 bytes still load, 65537 give EFBIG.
    int rc = 1;
    if (fstat(fd, &st) != 0) {
        *errnoOut = errno;
    } else if (!S_ISREG(st.st_mode)) {
        *errnoOut = EINVAL;
    } else if (st.st_size > 0 && st.st_size <= 65536) {
        const size_t size = static_cast<size_t>(st.st_size);
        auto* buf = static_cast<unsigned char*>(secKit_malloc(size));
        if (!buf) {
            *errnoOut = ENOMEM;
        } else if (read(fd, buf, size) != static_cast<ssize_t>(size)) {
            *errnoOut = errno ? errno : EIO;
            secKit_clearFree(buf, size);
        } else {
            file->data = buf;
            file->len = static_cast<uint32_t>(size);
            rc = 0;
        }
    } else if (st.st_size > 65536) {
        *errnoOut = EFBIG;
    }
    close(fd);
    return rc;
}

int srvList_saveCache(const char* what, const char* path, const SrvListEntry* entries, int n) {
    uint32_t count = 0;
    for (int i = 0; i < n; ++i)
        count += entries[i].inUse ? 1 : 0;
    if (count == 0) {
        secDelFile(path);
        return 0;
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    bool ok = f != nullptr;
    if (!f) {
        SEC_LOG(SEC_EROR, "fopen failed for %s, errno %d", path, errno);
        if (fd >= 0)
            close(fd);
    } else if (fwrite(&count, sizeof count, 1, f) != 1) {
        SEC_LOG(SEC_EROR, "fwrite failed (num entries), errno %d", errno);
        ok = false;
    }
    // The count written first must equal the number of entries written here, so both use the inUse
    // test. Three entries in use give 4 + 3 * 148 = 448 bytes.
    for (int i = 0; ok && i < n; ++i) {
        if (!entries[i].inUse)
            continue;
        if (fwrite(entries[i].ip, sizeof entries[i].ip, 1, f) != 1) {
            SEC_LOG(SEC_EROR, "entry %d, fwrite failed (ipAdr), errno %d", i, errno);
            ok = false;
        } else if (fwrite(entries[i].certPath, sizeof entries[i].certPath, 1, f) != 1) {
            SEC_LOG(SEC_EROR, "entry %d, fwrite failed (certFilePath), errno %d", i, errno);
            ok = false;
        }
    }
    if (f) {
        // Buffered data may reach the disk only now, so a full disk can show up as a failing
        // fclose. The mode given to open applies only to a new file; chmod sets it on one that
        // already existed.
        if (fclose(f) != 0)
            ok = false;
        chmod(path, 0600);
    }
    if (ok)
        return 0;
    SEC_LOG(SEC_EROR, "save %s list to disk failed, deleting (%s)", what, path);
    secDelFile(path);
    return 1;
}

int srvList_readCache(const char* what, const char* path, char (*ips)[20], char (*paths)[128],
                      int max, int* count) {
    *count = 0;
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        return 0;
    }
    bool ok = true;
    uint32_t n = 0;
    if (fread(&n, sizeof n, 1, f) != 1) {
        SEC_LOG(SEC_EROR, "fread failed (num entries), errno %d", errno);
        ok = false;
    } else if (n < 1 || n > 0x7FFFFFFFu) {
        SEC_LOG(SEC_EROR, "no entries in %s cache file ?!", what);
        ok = false;
    } else if (n > static_cast<uint32_t>(max)) {
        SEC_LOG(SEC_WARN, "%s cache file has %d entries, will load only %d", what,
                static_cast<int>(n), max);
        n = static_cast<uint32_t>(max);
    }
    for (int i = 0; ok && i < static_cast<int>(n); ++i) {
        if (fread(ips[i], 20, 1, f) != 1) {
            SEC_LOG(SEC_EROR, "entry %d, fread failed (ipAdr), errno %d", i, errno);
            ok = false;
        } else if (fread(paths[i], 128, 1, f) != 1) {
            SEC_LOG(SEC_EROR, "entry %d, fread failed (certFilePath), errno %d", i, errno);
            ok = false;
        } else {
            // The bytes in the file need not contain a NUL, and addLocked treats both fields as C
            // strings.
            ips[i][19] = '\0';
            paths[i][127] = '\0';
            *count = i + 1;
        }
    }
    fclose(f);
    if (ok)
        return 0;
    *count = 0;
    SEC_LOG(SEC_EROR, "load %s list from disk failed, deleting (%s)", what, path);
    secDelFile(path);
    return 1;
}
