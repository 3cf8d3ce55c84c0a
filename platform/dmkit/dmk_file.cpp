// The kit's file access: plain names inside the kit's folder, never through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "dmkit.h"

namespace {

std::mutex gHomeLock;  // guards gHome
char gHome[PATH_MAX] = DMK_HOME;

// Refusing a leading dot covers "." and ".." as well as hidden files; with no slash either, the
// name can't leave the folder it is joined to.
bool plainName(const char* name) {
    return name && name[0] && name[0] != '.' && !strchr(name, '/') && strlen(name) < NAME_MAX;
}

}  // namespace

// A null or relative folder puts DMK_HOME back instead of failing.
void dmk_fileSetHome(const char* folder) {
    std::lock_guard<std::mutex> g(gHomeLock);
    snprintf(gHome, sizeof gHome, "%s", folder && folder[0] == '/' ? folder : DMK_HOME);
}

int dmk_fileReadLine(const char* name, char* out, size_t size) {
    if (!out || size == 0)
        return DMK_ERR_INVALID;
    out[0] = 0;
    if (!plainName(name))
        return DMK_ERR_REFUSED;
    char path[PATH_MAX];
    {
        std::lock_guard<std::mutex> g(gHomeLock);
        // snprintf returns the length it wanted, so a result at or above the buffer size means a
        // cut path, which could name another file.
        if (snprintf(path, sizeof path, "%s/%s", gHome, name) >= static_cast<int>(sizeof path))
            return DMK_ERR_INVALID;
    }
    // O_NONBLOCK keeps open from hanging on a FIFO without a writer; the fstat below then turns it
    // away. O_NOFOLLOW checks just the last path part.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ELOOP ? DMK_ERR_REFUSED : DMK_ERR_IO;
    struct stat st {};
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return DMK_ERR_REFUSED;
    }
    size_t used = 0;
    // One byte stays free for the NUL. A longer line comes back cut, still with DMK_OK.
    while (used + 1 < size) {
        const ssize_t n = read(fd, out + used, size - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            out[0] = 0;
            return DMK_ERR_IO;
        }
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
        if (memchr(out + used - static_cast<size_t>(n), '\n', static_cast<size_t>(n)))
            break;
    }
    close(fd);
    out[used] = 0;
    if (char* nl = strchr(out, '\n'))
        *nl = 0;
    return DMK_OK;
}
