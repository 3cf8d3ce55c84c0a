// Buffers that may hold credentials, and whole-file writes and reads.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xml_cfg_internal.h"

// Manages byte buffers that may hold secrets and moves whole files in and out of memory. Freeing
// wipes the full capacity, not just the used length, and then resets the buffer so that it can be
// filled again. Reading goes chunk by chunk through xmlCfgAppend, which grows the buffer as
// needed. Writing goes through a temporary file whose steps must keep their order: remove the old
// one, create, write, sync, close, rename.
void xmlCfgBufferFree(XmlCfgBuffer& b) {
    if (b.data) {
        explicit_bzero(b.data, b.cap);
        std::free(b.data);
    }
    b = XmlCfgBuffer{};
}

bool xmlCfgAppend(XmlCfgBuffer& b, const void* p, size_t n) {
    // Returning early keeps memcpy away from a null pointer when both the buffer and the input are
    // empty.
    if (n == 0)
        return true;
    if (b.len + n > b.cap) {
        // Doubles until the data fits: with 4000 bytes held and 5000 to add, 4096 grows past 8192
        // to 16384.
        size_t cap = b.cap ? b.cap : 4096;
        while (cap < b.len + n)
            cap *= 2;
        // A fresh block, the old one cleared: realloc could leave a copy behind.
        auto* d = static_cast<uint8_t*>(std::malloc(cap));
        if (!d)
            return false;
        if (b.len)
            std::memcpy(d, b.data, b.len);
        if (b.data) {
            explicit_bzero(b.data, b.cap);
            std::free(b.data);
        }
        b.data = d;
        b.cap = cap;
    }
    std::memcpy(b.data + b.len, p, n);
    b.len += n;
    return true;
}

bool xmlCfgWriteWhole(const char* path, const uint8_t* data, size_t len,
                      const XmlCfgWriteMessages& msg) {
    std::string tmp = std::string(path) + ".tmp";
    // A temporary file left by an interrupted write would make O_EXCL fail below. ENOENT just
    // means there was none.
    if (unlink(tmp.c_str()) < 0 && errno != ENOENT) {
        syslog(LOG_ERR, msg.open, tmp.c_str());
        return false;
    }
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        syslog(LOG_ERR, msg.open, tmp.c_str());
        return false;
    }
    size_t done = 0;
    bool ok = true;
    while (ok && done < len) {
        // write may take fewer bytes than asked, so done moves on by what was accepted and the
        // loop sends the rest.
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    if (!ok)
        syslog(LOG_ERR, "Unable to write %s: %m", tmp.c_str());
    // Renamed only once its bytes are on disk, so the path never holds a cut file.
    if (ok && fsync(fd) < 0) {
        syslog(LOG_ERR, "Unable to sync %s: %m", tmp.c_str());
        ok = false;
    }
    if (close(fd) < 0)
        ok = false;
    if (ok && rename(tmp.c_str(), path) < 0) {
        syslog(LOG_ERR, "%s: %m", msg.rename);
        ok = false;
    }
    if (!ok && unlink(tmp.c_str()) < 0 && errno != ENOENT)
        syslog(LOG_ERR, "%s: %m", msg.unlink);
    return ok;
}

int xmlCfgReadFile(const char* path, size_t max, XmlCfgBuffer& out) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat sb;
    if (fstat(fd, &sb) < 0 || !S_ISREG(sb.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    // A longer file is cut to max without an error. The loop compares out.len with this limit, so
    // out has to be empty on entry.
    size_t want = static_cast<size_t>(sb.st_size) < max ? static_cast<size_t>(sb.st_size) : max;
    uint8_t chunk[16384];
    int r = 0;
    while (out.len < want) {
        size_t ask = want - out.len < sizeof chunk ? want - out.len : sizeof chunk;
        ssize_t n = read(fd, chunk, ask);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            r = -1;
            break;
        }
        if (n == 0)
            break;  // shrank while read: what is there counts
        if (!xmlCfgAppend(out, chunk, static_cast<size_t>(n))) {
            errno = ENOMEM;
            r = -1;
            break;
        }
    }
    // The stack copy is wiped too, and errno is kept across close, which could overwrite the
    // reason for a failure.
    explicit_bzero(chunk, sizeof chunk);
    int e = errno;
    close(fd);
    errno = e;
    return r;
}
