/*
 * Loads whole files into memory and does the small file chores around that: probing, creating,
 * deleting, sizing and copying over. Both loaders go through startLoad, which empties the caller's
 * SecFile, and fill it only on success, so a load that fails after the argument check leaves null
 * and 0. A loaded buffer belongs to the caller until secFreeFile releases it. Result conventions
 * differ: secGetFileSize reports failures as negative values, secReplaceFile as positive ones.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "encfile.h"
#include "sec_kit.h"
#include "sec_log.h"
#include "sec_util.h"

static const char kSecLogModule[] = "vaultd_common/sec_file";

int secFindFile(const char* path) {
    if (!path) {
        SEC_LOG(SEC_EROR, "NULL filepath");
        return 1;
    }
    if (access(path, F_OK) == 0)
        return 0;
    // A missing file is an ordinary answer and stays silent; other causes, such as a directory
    // without search permission, are logged but also return 1.
    if (errno != ENOENT)
        SEC_LOG(SEC_WARN, "file access problem ?! <%s>, errno %d", path, errno);
    return 1;
}

// The checks both loaders start with; their lines carry the loader's name.
static bool startLoad(const char* path, SecFile* file, const char* func) {
    if (!path || !file) {
        secLogHdr(SEC_EROR, kSecLogModule, __LINE__, func);
        secLogMsg("NULL arg(s)");
        return false;
    }
    // The old pointer is dropped without being freed, so a SecFile that still owns a buffer must
    // go through secFreeFile before it is loaded again.
    file->data = nullptr;
    file->len = 0;
    if (secFindFile(path) != 0) {
        secLogHdr(SEC_EROR, kSecLogModule, __LINE__, func);
        secLogMsg("file not found <%s>", path);
        return false;
    }
    return true;
}

int secLoadFile(const char* path, SecFile* file) {
    if (!startLoad(path, file, __func__))
        return 1;
    FILE* f = fopen(path, "rb");
    if (!f) {
        SEC_LOG(SEC_EROR, "fopen() failed <%s>, errno %d", path, errno);
        return 1;
    }
    int rc = 1;
    long size = 0;
    unsigned char* buf = nullptr;
    // The chain stops at the first step that fails and leaves rc at 1, so one fclose serves every
    // outcome. An empty file counts as a failure here, unlike in secLoadEncFile.
    if (fseek(f, 0, SEEK_END) != 0) {
        SEC_LOG(SEC_EROR, "fseek() SEEK_END failed <%s>, errno %d", path, errno);
    } else if ((size = ftell(f)) < 0) {
        SEC_LOG(SEC_EROR, "ftell() failed <%s>, errno %d", path, errno);
    } else if (size == 0) {
        SEC_LOG(SEC_WARN, "empty file <%s>", path);
    } else if (size > 0x7FFFFFFFL) {
        // Sizes above 2147483647 are refused before the length is narrowed to 32 bits.
        SEC_LOG(SEC_EROR, "R_malloc failed <%s>", path);
    } else if (fseek(f, 0, SEEK_SET) != 0) {
        SEC_LOG(SEC_EROR, "fseek() SEEK_SET failed <%s>, errno %d", path, errno);
    } else if (!(buf = static_cast<unsigned char*>(secKit_malloc(static_cast<size_t>(size))))) {
        SEC_LOG(SEC_EROR, "R_malloc failed <%s>", path);
    } else if (fread(buf, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size)) {
        SEC_LOG(SEC_EROR, "fread() failed <%s>, errno %d", path, errno);
        secKit_clearFree(buf, static_cast<size_t>(size));
        buf = nullptr;
    } else {
        file->data = buf;
        file->len = static_cast<uint32_t>(size);
        rc = 0;
    }
    fclose(f);
    return rc;
}

int secLoadEncFile(const char* path, SecFile* file) {
    if (!startLoad(path, file, __func__))
        return 1;
    unsigned char* plain = nullptr;
    unsigned int plainLen = 0;
    if (ReadDataFromEncryptFile(&plain, &plainLen, path) != 0) {
        SEC_LOG(SEC_EROR, "ReadDataFromEncryptFile(%s) failed\n", path);
        return 1;
    }
    // Empty plaintext still gets a one-byte buffer, so success comes with non-null data while len
    // stays 0.
    const size_t n = plainLen == 0 ? 1 : plainLen;
    auto* buf = static_cast<unsigned char*>(secKit_malloc(n));
    if (!buf) {
        SEC_LOG(SEC_EROR, "R_malloc failed <%s>", path);
        EncFile_free(plain, plainLen + 1u);
        return 1;
    }
    // The plaintext moves into secKit memory because secFreeFile releases data with
    // secKit_clearFree, whereas the buffer from ReadDataFromEncryptFile goes back through
    // EncFile_free.
    memcpy(buf, plain, plainLen);
    EncFile_free(plain, plainLen + 1u);
    file->data = buf;
    file->len = plainLen;
    return 0;
}

void secFreeFile(SecFile* file) {
    if (!file)
        return;
    if (file->data)
        secKit_clearFree(file->data, file->len);
    // The reset makes a second call on the same SecFile do nothing.
    file->data = nullptr;
    file->len = 0;
}

int secCreateDir(const char* path, mode_t mode) {
    if (!path) {
        SEC_LOG(SEC_EROR, "NULL dir");
        return 1;
    }
    struct stat st {};
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        return 0;
    // Creates only the last path component, so the parent must exist. A non-directory already at
    // this path ends up here too and makes mkdir fail.
    if (mkdir(path, mode) == 0)
        return 0;
    SEC_LOG(SEC_EROR, "dir creation failed <%s> errno %d", path, errno);
    return 1;
}

int secCreateFile(const char* path, mode_t mode) {
    if (!path) {
        SEC_LOG(SEC_EROR, "NULL file");
        return 1;
    }
    if (access(path, F_OK) == 0)
        return 0;
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, mode);
    // The umask trims the mode given to open, so fchmod sets it in full: 0666 under umask 022
    // would otherwise become 0644. A file that already existed returned above with its mode
    // unchanged.
    if (fd < 0 || fchmod(fd, mode) != 0) {
        SEC_LOG(SEC_EROR, "file creation failed <%s> errno %d", path, errno);
        if (fd >= 0)
            close(fd);
        return 1;
    }
    close(fd);
    return 0;
}

int secDelFile(const char* path) {
    if (!path)
        return 1;
    // A file that is already absent counts as deleted.
    if (unlink(path) == 0 || errno == ENOENT)
        return 0;
    SEC_LOG(SEC_EROR, "unlink failed (%s), errno %d", path, errno);
    return 1;
}

long secGetFileSize(const char* path) {
    if (!path || !*path) {
        SEC_LOG(SEC_EROR, "null/empty file path");
        return -22;
    }
    struct stat st {};
    if (stat(path, &st) != 0) {
        // Saved first, since logging may change errno. On Linux a missing file gives -2.
        const int e = errno;
        SEC_LOG(SEC_EROR, "stat() failed for file <%s>, errno %d", path, e);
        return e ? -static_cast<long>(e) : -10000;
    }
    if (st.st_size < 0) {
        SEC_LOG(SEC_EROR, "stat() returned invalid size for file <%s>, %d byte", path,
                static_cast<int>(st.st_size));
        return -10000;
    }
    return static_cast<long>(st.st_size);
}

int secReplaceFile(const char* src, const char* dst) {
    if (!src || !*src) {
        SEC_LOG(SEC_EROR, "null/empty src filepath");
        return 22;
    }
    if (!dst || !*dst) {
        SEC_LOG(SEC_EROR, "null/empty dst filepath");
        return 22;
    }
    // Falls back to 10000 when errno is 0, so a failure cannot be returned as success.
    auto errOr = [](int e) { return e ? e : 10000; };
    constexpr size_t kBlock = 512;
    auto* buf = static_cast<unsigned char*>(malloc(kBlock));
    if (!buf) {
        SEC_LOG(SEC_EROR, "malloc failed for rd buf, errno %d", errno);
        return errOr(errno);
    }
    int rc = 0;
    // src is opened before dst because "wb" empties dst at once; an unreadable src thus leaves dst
    // untouched. dst must already exist and is rewritten in place, which keeps its inode and mode.
    FILE* in = fopen(src, "rb");
    FILE* out = nullptr;
    if (!in) {
        rc = errOr(errno);
        SEC_LOG(SEC_EROR, "fopen src failed for rd <%s>, errno %d", src, errno);
    } else if (access(dst, F_OK) != 0) {
        rc = errOr(errno);
        SEC_LOG(SEC_EROR, "dst file not found <%s>, errno %d", dst, errno);
    } else if (!(out = fopen(dst, "wb"))) {
        rc = errOr(errno);
        SEC_LOG(SEC_EROR, "fopen dst failed for wr <%s>, errno %d", dst, errno);
    } else {
        for (;;) {
            const size_t n = fread(buf, 1, kBlock, in);
            if (n > 0 && fwrite(buf, 1, n, out) != n) {
                rc = errOr(errno);
                SEC_LOG(SEC_EROR, "fwrite failed to dst file <%s>, errno %d", dst, errno);
                break;
            }
            // A short read means end of file or an error, and ferror tells which. 1000 bytes take
            // reads of 512 and 488; 1024 bytes need a third read that returns 0.
            if (n < kBlock) {
                if (ferror(in)) {
                    rc = errOr(errno);
                    SEC_LOG(SEC_EROR, "fread failed from src file <%s>, errno %d", src, errno);
                }
                break;
            }
        }
        // Buffered bytes may reach the file only at fclose, so its result counts as a write
        // result; the rc test keeps an earlier error.
        if (fclose(out) != 0 && rc == 0) {
            rc = errOr(errno);
            SEC_LOG(SEC_EROR, "fwrite failed to dst file <%s>, errno %d", dst, errno);
        }
    }
    if (in)
        fclose(in);
    free(buf);
    return rc;
}
