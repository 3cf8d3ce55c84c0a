/*
 * Carries a download through two files: a private temporary that collects the bytes, and a copy in
 * the target's own folder that is renamed into place. The temporary goes through create, write,
 * finish and remove, with TftpdTemp holding descriptor, path and byte count between the calls. The
 * install opens a file by its path, reaches the target folder without following links, and then
 * works relative to that folder's descriptor. Create, finish and install report 0 or an errno
 * value, while the write gives 0 or -1.
 */
#include "tftpd_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Atomic because several workers name files at once; two names from one process differ here even
// if their random parts are equal.
std::atomic<unsigned> gSeq{0};

// A name no other worker or run picks: pid, a counter and random bits.
void tempName(char* out, size_t size, const char* prefix) {
    uint32_t rnd = 0;
    // GRND_NONBLOCK makes the call fail instead of waiting when the random pool is not ready; the
    // clock then fills that part.
    if (getrandom(&rnd, sizeof rnd, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof rnd))
        rnd = static_cast<uint32_t>(time(nullptr));
    snprintf(out, size, "%s%d-%u-%08x", prefix, static_cast<int>(getpid()), ++gSeq, rnd);
}

int writeAll(int fd, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    while (n) {
        // A write may take fewer bytes than asked, so the loop moves on by what was taken.
        const ssize_t w = write(fd, b, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        b += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// The folder of an absolute path, opened one component at a time without
// following a link: -1 with errno (ENOTDIR for a link).
int openFolderNoLinks(const std::string& dir) {
    // O_PATH is enough for the *at calls and needs no read permission on the folder. For
    // "/var/tmp" the loop opens "var" from the root, then "tmp" from there; for "/" it does not
    // run and the root is returned.
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t at = 1;
    while (fd >= 0 && at < dir.size()) {
        size_t end = dir.find('/', at);
        if (end == std::string::npos)
            end = dir.size();
        const std::string part = dir.substr(at, end - at);
        at = end + 1;
        if (part.empty())
            continue;
        const int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // close may change errno, so the reason of a failed openat is kept across it.
        const int e = errno;
        close(fd);
        fd = next;
        errno = e;
    }
    return fd;
}

}  // namespace

int tftpdTemp_create(const char* dir, TftpdTemp* t) {
    char name[64];
    for (int attempt = 0; attempt < 8; ++attempt) {
        tempName(name, sizeof name, "tftpd-");
        const int n = snprintf(t->path, sizeof t->path, "%s/%s", dir, name);
        if (n < 0 || n >= static_cast<int>(sizeof t->path))
            return ENAMETOOLONG;
        t->fd = open(t->path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (t->fd >= 0) {
            t->bytes = 0;
            return 0;
        }
        // O_EXCL reports a taken name as EEXIST, the one error another name can cure.
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

int tftpdTemp_write(TftpdTemp* t, const void* p, size_t n) {
    if (t->fd < 0 || writeAll(t->fd, p, n) != 0)
        return -1;
    t->bytes += n;
    return 0;
}

int tftpdTemp_finish(TftpdTemp* t) {
    int r = 0;
    if (t->fd >= 0 && close(t->fd) != 0)
        r = errno;
    // With -1 here a second finish, as in the remove, closes nothing, and a later write is
    // refused.
    t->fd = -1;
    return r;
}

void tftpdTemp_remove(TftpdTemp* t) {
    tftpdTemp_finish(t);
    if (t->path[0])
        unlink(t->path);
    t->path[0] = '\0';
}

int tftpdFile_install(const char* from, const char* to) {
    const std::string dst(to);
    const size_t slash = dst.rfind('/');
    if (dst.empty() || dst[0] != '/' || slash == std::string::npos || slash + 1 == dst.size())
        return EINVAL;
    const std::string folder = slash == 0 ? "/" : dst.substr(0, slash);
    const std::string base = dst.substr(slash + 1);

    const int src = open(from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (src < 0)
        return errno;
    struct stat sb {};
    if (fstat(src, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        close(src);
        return EINVAL;
    }
    const int dirFd = openFolderNoLinks(folder);
    if (dirFd < 0) {
        const int e = errno;
        close(src);
        return e;
    }
    char tmp[64];
    int out = -1;
    for (int attempt = 0; attempt < 8 && out < 0; ++attempt) {
        tempName(tmp, sizeof tmp, ".tftpd-");
        // The copy sits beside the target because a rename cannot cross file systems.
        out = openat(dirFd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (out < 0 && errno != EEXIST)
            break;
    }
    int err = out < 0 ? errno : 0;
    if (out >= 0) {
        uint8_t buf[16384];
        for (;;) {
            const ssize_t n = read(src, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                err = errno;
                break;
            }
            if (n == 0)
                break;
            if (writeAll(out, buf, static_cast<size_t>(n)) != 0) {
                err = errno;
                break;
            }
        }
        // The umask does not decide who reads a downloaded file.
        if (!err && fchmod(out, 0644) != 0)
            err = errno;
        // The contents go to disk before the name points at them, so a power cut after the rename
        // does not leave the target with unwritten data.
        if (!err && fsync(out) != 0)
            err = errno;
        if (close(out) != 0 && !err)
            err = errno;
        if (!err && renameat(dirFd, tmp, dirFd, base.c_str()) != 0)
            err = errno;
        if (err)
            unlinkat(dirFd, tmp, 0);
    }
    close(dirFd);
    close(src);
    return err;
}
