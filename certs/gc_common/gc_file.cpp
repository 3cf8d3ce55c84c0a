// The enrolment tool's file and directory helpers. A file is written whole
// (a temporary beside it, fsync, rename), so a reader never sees half of it
// and a link at its path is replaced, never written through.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "certs_status.h"
#include "encfile.h"
#include "gc_common.h"
#include "sec_kit.h"

// Wraps the POSIX calls for saving, loading, creating and deleting by path, and reports outcomes
// through the shared logger. Messages that carry a path take two steps: GC_fmtMsg stores the text,
// then logFmt sends it. Saving goes through writeAll, dirOf and syncDir, while tree deletion
// recurses in deleteEntries on open descriptors. The two loaders hand out malloc buffers that the
// caller gives back to GC_freeData with the returned length. Failure values differ by function: 1,
// an errno or a kGcErr status, so callers should test for nonzero.
#define GC_SRCFILE "gc_common.c"

namespace {

// The null text makes GC_log print what GC_fmtMsg stored last, so a call here must directly follow
// its GC_fmtMsg.
void logFmt(int level, int status) { GC_log(GC_SRCFILE, __LINE__, level, status, nullptr); }

// write may take only part of the data, so the loop advances by what was accepted: 10 bytes with 4
// taken leaves 6 for the next round. A signal before any byte went out is retried; a return of 0
// counts as failure, which keeps the loop from spinning. With len 0 it succeeds without touching
// data.
bool writeAll(int fd, const unsigned char* data, unsigned int len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= (unsigned)n;
    }
    return true;
}

// Gives the folder whose entry a rename changes: "phone.cer" gives ".", "/x" gives "/" and "/a/b"
// gives "/a". The root case is separate because cutting at slash 0 would leave an empty name.
std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Flushes the folder entry itself, since fsync on a file does not cover the rename that named it.
// It is best effort: by then the new file is in place, so a failure here is not reported.
void syncDir(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Deletes the entries of the open directory dfd, then nothing else: the
// caller removes the directory. Links are unlinked, never entered.
int deleteEntries(int dfd, const std::string& shown) {
    // Removing entries needs write and search permission on the folder, so a read-only one (0500,
    // say) is opened up first. Going through the descriptor changes exactly the folder that was
    // opened.
    if (fchmod(dfd, 0700) != 0) {
        int err = errno;
        GC_fmtMsg("GC_deleteDirTree: failed to reset permissions <%s>", shown.c_str());
        logFmt(GC_EROR, err);
        return err;
    }
    // closedir also closes the descriptor given to fdopendir. The duplicate takes that role, so
    // dfd stays valid for the calls below and remains the caller's to close. Each level of
    // recursion therefore holds two descriptors open.
    int walkFd = dup(dfd);
    DIR* dir = walkFd >= 0 ? fdopendir(walkFd) : nullptr;
    if (!dir) {
        int err = errno;
        if (walkFd >= 0) close(walkFd);
        GC_fmtMsg("GC_deleteDirTree: opendir failed <%s> errno <%d>", shown.c_str(), err);
        logFmt(GC_EROR, err);
        return err;
    }
    int result = 0;
    for (;;) {
        // readdir returns null both at the end and on error, and only errno tells them apart. It
        // must be cleared on every round because the calls in the loop body may set it.
        errno = 0;
        struct dirent* e = readdir(dir);
        if (!e) {
            if (errno != 0) {
                result = errno;
                GC_fmtMsg("GC_deleteDirTree: readdir failed <%s> errno <%d>", shown.c_str(),
                          result);
                logFmt(GC_EROR, result);
            }
            break;
        }
        // Following "." or ".." would recurse into this folder again or climb out of the tree.
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string child = shown + "/" + e->d_name;
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            result = errno;
            GC_fmtMsg("GC_deleteDirTree: stat failed <%s> errno <%d>", child.c_str(), result);
            logFmt(GC_EROR, result);
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            // If the entry became a link after fstatat looked at it, O_NOFOLLOW makes this open
            // fail instead of leading out of the tree.
            int cfd = openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (cfd < 0) {
                result = errno;
                GC_fmtMsg("GC_deleteDirTree: opendir failed <%s> errno <%d>", child.c_str(),
                          result);
                logFmt(GC_EROR, result);
                break;
            }
            // The child must be empty before AT_REMOVEDIR can succeed, hence recursion first. The
            // first error ends the walk at every level and is passed up, so a failed call can
            // leave the tree partly deleted.
            result = deleteEntries(cfd, child);
            close(cfd);
            if (result == 0 && unlinkat(dfd, e->d_name, AT_REMOVEDIR) != 0) result = errno;
            if (result != 0) break;
            GC_fmtMsg("GC_deleteDirTree: deleted dir <%s>", child.c_str());
            logFmt(GC_DBUG, 0);
        } else if (unlinkat(dfd, e->d_name, 0) != 0) {
            result = errno;
            GC_fmtMsg("GC_deleteFile: unlink failed, errno <%d>, <%s>", result, child.c_str());
            logFmt(GC_EROR, result);
            break;
        }
    }
    closedir(dir);
    return result;
}

}  // namespace

// Returns 0, or 1 for any failure; the errno goes only to the log. Null data is accepted with len
// 0 and gives an empty file.
int GC_saveToFile(const unsigned char* data, unsigned int len, const char* path) {
    if (!path || !*path || (!data && len > 0)) {
        GC_LOG(GC_EROR, kGcErrBadArg, "GC_saveToFile: null arg");
        return 1;
    }
    // The new file keeps an existing file's mode; one that was not writable
    // becomes 0644. A link at the path is replaced like a stale file.
    mode_t mode;
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        // 07777 keeps the permission and special bits and drops the file type. A 0600 file stays
        // 0600, while 0400 lacks the owner's write bit and becomes 0644.
        mode = st.st_mode & 07777;
        if (!(mode & S_IWUSR)) mode = 0644;
    } else {
        // umask can only be read by setting it, so it is set to 0 and put back at once. A mask of
        // 022 turns 0666 into 0644.
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    // The temporary sits in the target's own folder because rename cannot cross file systems.
    // mkostemp overwrites the six X's in place, so tmp then holds the real name that rename and
    // unlink need.
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        GC_fmtMsg("GC_saveToFile: fopen failed, %s", path);
        logFmt(GC_EROR, errno);
        return 1;
    }
    // mkostemp creates the file as 0600, so the mode is set explicitly. The data must reach the
    // disk before the rename, or a crash could leave the final name on an incomplete file.
    bool ok = writeAll(fd, data, len) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    // close can report a delayed write error, so it counts as a failed save and the old file stays
    // in place.
    if (close(fd) != 0) ok = false;
    if (!ok || rename(tmp.c_str(), path) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        GC_fmtMsg("GC_saveToFile: fwrite failed, %s", path);
        logFmt(GC_EROR, err);
        return 1;
    }
    syncDir(dirOf(path));
    GC_fmtMsg("GC_saveToFile: saved %u bytes to <%s>", len, path);
    logFmt(GC_DBUG, 0);
    return 0;
}

// Writes two upper-case digits per byte and only the first character of sep between bytes: AB 01
// F0 with "-:" gives "AB-01-F0". The caller must provide room, as no size is passed: 3 * len bytes
// with a separator, 2 * len + 1 without, the final NUL included. Null or empty sep means none.
int GC_binToAscii(const unsigned char* data, unsigned int len, char* buf, const char* sep) {
    if (!data || !buf || len == 0) {
        GC_LOG(GC_EROR, kGcErrBadArg, "GC_binToAscii: bad arg");
        return 1;
    }
    static const char kHex[] = "0123456789ABCDEF";
    char* p = buf;
    for (unsigned i = 0; i < len; ++i) {
        if (i > 0 && sep && *sep) *p++ = *sep;
        *p++ = kHex[data[i] >> 4];
        *p++ = kHex[data[i] & 15];
    }
    *p = '\0';
    return 0;
}

// Bad arguments give 1, but a failed open gives its errno, such as ENOENT for a missing folder or
// ELOOP for a link. An existing file is emptied and keeps its mode; 0644 applies to new files and
// is reduced by the umask.
int GC_createFile(const char* path) {
    if (!path) {
        GC_LOG(GC_EROR, 1, "GC_createFile: null arg");
        return 1;
    }
    if (!*path) {
        GC_LOG(GC_EROR, 1, "GC_createFile: empty filename");
        return 1;
    }
    // Creating or truncating never goes through a link.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        GC_fmtMsg("GC_createFile: file creation failed, <%s>", path);
        logFmt(GC_EROR, err);
        return err;
    }
    close(fd);
    GC_fmtMsg("GC_createFile: created file, <%s>", path);
    logFmt(GC_DBUG, 0);
    return 0;
}

// A null or missing path counts as success, so callers may set modes on files that may not exist.
// chmod follows links, so a link's target is what changes.
int GC_setPermission(const char* path, unsigned int mode) {
    if (!path) {
        GC_LOG(GC_WARN, 0, "GC_setPermission: null arg");
        return 0;
    }
    if (chmod(path, mode) != 0) {
        int err = errno;
        if (err == ENOENT) {
            GC_fmtMsg("GC_setPermission: path not found <%s>", path);
            logFmt(GC_DBUG, 0);
            return 0;
        }
        GC_fmtMsg("GC_setPermission: chmod failed, errno <%d>, <%s>", err, path);
        logFmt(GC_EROR, err);
        return err;
    }
    GC_fmtMsg("GC_setPermission: mode for <%s> set to <0%o>", path, mode);
    logFmt(GC_DBUG, 0);
    return 0;
}

// Returns 0 in every case, even when unlink fails; the log is the only place a failure shows.
int GC_deleteFile(const char* path) {
    if (!path) return 0;
    if (unlink(path) == 0) {
        GC_fmtMsg("GC_deleteFile: file deleted, <%s>", path);
        logFmt(GC_DBUG, 0);
    } else if (errno == ENOENT) {
        GC_fmtMsg("GC_deleteFile: file not found, <%s>", path);
        logFmt(GC_DBUG, 0);
    } else {
        int err = errno;
        GC_fmtMsg("GC_deleteFile: unlink failed, errno <%d>, <%s>", err, path);
        logFmt(GC_EROR, err);
    }
    return 0;
}

int GC_createDir(const char* path) {
    if (!path || !*path) {
        GC_LOG(GC_EROR, 1, "GC_createDir: empty dir name");
        return 1;
    }
    if (mkdir(path, 0700) == 0) {
        GC_fmtMsg("GC_createDir: dir created <%s>", path);
        logFmt(GC_DBUG, 0);
        return 0;
    }
    int err = errno;
    struct stat st;
    // err was saved because lstat may overwrite errno. An existing folder is success, but a plain
    // file or a link at the path, even a link to a folder, gives EEXIST.
    if (err == EEXIST && lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        GC_fmtMsg("GC_createDir: dir exists <%s>", path);
        logFmt(GC_DBUG, 0);
        return 0;
    }
    GC_fmtMsg("GC_createDir: dir creation failed <%s>", path);
    logFmt(GC_EROR, err);
    return err;
}

// Like GC_deleteFile it returns 0 whatever happens, so a caller that must know whether the folder
// is gone has to check for itself.
int GC_deleteDir(const char* path) {
    if (!path) return 0;
    if (rmdir(path) == 0) {
        GC_fmtMsg("GC_deleteDir: dir deleted, <%s>", path);
        logFmt(GC_DBUG, 0);
        return 0;
    }
    int err = errno;
    if (err == ENOENT) {
        GC_fmtMsg("GC_deleteDir: dir not found, <%s>", path);
        logFmt(GC_DBUG, 0);
    } else if (err == ENOTEMPTY || err == EEXIST) {
        GC_fmtMsg("GC_deleteDir: dir not empty, <%s>", path);
        logFmt(GC_EROR, err);
    } else if (err == EBUSY || err == EINVAL) {
        GC_fmtMsg("GC_deleteDir: can't delete current dir, <%s>", path);
        logFmt(GC_EROR, err);
    } else {
        GC_fmtMsg("GC_deleteDir: rmdir failed, errno <%d>, <%s>", err, path);
        logFmt(GC_EROR, err);
    }
    return 0;
}

int GC_deleteDirTree(const char* path) {
    if (!path || !*path) return 0;
    struct stat st;
    if (lstat(path, &st) != 0 && errno == ENOENT) {
        GC_fmtMsg("GC_deleteDirTree: dir not found <%s>", path);
        logFmt(GC_DBUG, 0);
        return 0;
    }
    if (S_ISLNK(st.st_mode)) {
        // A link in place of the tree is removed, never entered.
        if (unlink(path) != 0) {
            int err = errno;
            GC_fmtMsg("GC_deleteFile: unlink failed, errno <%d>, <%s>", err, path);
            logFmt(GC_EROR, err);
            return err;
        }
        GC_fmtMsg("GC_deleteDirTree: removed link <%s>", path);
        logFmt(GC_DBUG, 0);
        return 0;
    }
    // The descriptor, not the path, is what deleteEntries works on, so renaming the path during
    // the walk cannot redirect it. A plain file at the path fails here because of O_DIRECTORY.
    int dfd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        int err = errno;
        GC_fmtMsg("GC_deleteDirTree: opendir failed <%s> errno <%d>", path, err);
        logFmt(GC_EROR, err);
        return err;
    }
    int result = deleteEntries(dfd, path);
    close(dfd);
    if (result != 0) return result;
    if (rmdir(path) != 0) {
        int err = errno;
        GC_fmtMsg("GC_deleteDir: rmdir failed, errno <%d>, <%s>", err, path);
        logFmt(GC_EROR, err);
        return err;
    }
    GC_fmtMsg("GC_deleteDirTree: deleted dir <%s>", path);
    logFmt(GC_DBUG, 0);
    return 0;
}

// Returns 0 when found and 1 when not. stat follows links, so a link whose target is gone counts
// as not found, and a folder counts as found.
int GC_findFile(const char* path) {
    struct stat st;
    if (path && stat(path, &st) == 0) {
        GC_fmtMsg("GC_findFile: file found, <%s>", path);
        logFmt(GC_DBUG, 0);
        return 0;
    }
    GC_fmtMsg("GC_findFile: file not found, <%s>", path ? path : "");
    logFmt(GC_DBUG, 0);
    return 1;
}

// On success the caller owns *data and must release it with GC_freeData. Once the arguments pass,
// the outputs are cleared first, so a failure leaves null and 0.
int GC_getBERdataFromFile(unsigned char** data, unsigned int* len, const char* path) {
    if (!data || !len || !path) {
        GC_LOG(GC_EROR, kGcErrBadArg, "GC_getBERdataFromFile: null arg");
        return kGcErrBadArg;
    }
    *data = nullptr;
    *len = 0;
    FILE* f = fopen(path, "rb");
    struct stat st;
    if (f && (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))) {
        // A folder or a device has no whole content to read.
        fclose(f);
        f = nullptr;
    }
    if (!f) {
        GC_fmtMsg("GC_getBERdataFromFile: fopen failed <%s>", path);
        logFmt(GC_EROR, kGcErrFile);
        return kGcErrFile;
    }
    // Each step runs only if the earlier ones succeeded, and the first to fail picks the message.
    // Closing, freeing and logging then happen once below for all of them.
    const char* failed = nullptr;
    int status = kGcErrFile;
    long size = -1;
    unsigned char* buf = nullptr;
    if (fseek(f, 0, SEEK_END) != 0) {
        failed = "GC_getBERdataFromFile: fseek SEEK_END failed <%s>";
    } else if ((size = ftell(f)) < 0) {
        failed = "GC_getBERdataFromFile: ftell failed <%s>";
    } else if (fseek(f, 0, SEEK_SET) != 0) {
        failed = "GC_getBERdataFromFile: fseek SEEK_SET failed <%s>";
    } else if (!(buf = (unsigned char*)malloc(size > 0 ? (size_t)size : 1))) {
        failed = "GC_getBERdataFromFile: T_malloc failed <%s>";
        status = kGcErrMemory;
    } else if (size > 0 && fread(buf, 1, (size_t)size, f) != (size_t)size) {
        failed = "GC_getBERdataFromFile: fread failed <%s>";
    }
    fclose(f);
    if (failed) {
        // A short read may already have put file content in buf, so it is wiped over its full size
        // before being freed.
        if (buf) GC_freeData(buf, (unsigned)size);
        GC_fmtMsg(failed, path);
        logFmt(GC_EROR, status);
        return status;
    }
    *data = buf;
    *len = (unsigned)size;
    return 0;
}

int GC_getBERdataFromEncFile(unsigned char** data, unsigned int* len, const char* path) {
    if (!data || !len || !path) {
        GC_LOG(GC_EROR, kGcErrBadArg, "GC_getBERdataFromFile: null arg");
        return kGcErrBadArg;
    }
    *data = nullptr;
    *len = 0;
    unsigned char* plain = nullptr;
    unsigned int n = 0;
    if (ReadDataFromEncryptFile(&plain, &n, path) != 0) {
        GC_fmtMsg("GC_getBERdataFromFile: ReadDataFromEncryptFile  failed <%s>", path);
        logFmt(GC_EROR, kGcErrFile);
        return kGcErrFile;
    }
    // The plaintext is copied to a malloc buffer so that both loaders' results are released the
    // same way, through GC_freeData. The module's own buffer goes back through EncFile_free on
    // both paths, with n + 1 as its length.
    unsigned char* buf = (unsigned char*)malloc(n > 0 ? n : 1);
    if (!buf) {
        EncFile_free(plain, n + 1);
        GC_fmtMsg("GC_getBERdataFromFile: T_malloc failed <%s>", path);
        logFmt(GC_EROR, kGcErrMemory);
        return kGcErrMemory;
    }
    memcpy(buf, plain, n);
    EncFile_free(plain, n + 1);
    *data = buf;
    *len = n;
    return 0;
}

// Wipes before freeing because the buffer may hold a decrypted key. Pass the length the loader
// returned: a smaller one leaves bytes unwiped, a larger one writes past the end. Null is ignored.
void GC_freeData(unsigned char* data, unsigned int len) {
    if (!data) return;
    secKit_cleanse(data, len);
    free(data);
}
