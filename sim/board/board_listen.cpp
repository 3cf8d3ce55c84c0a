/*
 * Binds a UNIX stream socket at a path and listens on it, removing what stood there only once a
 * socket exists.
 */
#include "board_listen.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int boardListen(const char* path, int backlog) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // An equal length is refused too, since the terminator needs a byte.
    if (std::strlen(path) >= sizeof sa.sun_path)
        return -ENAMETOOLONG;
    std::strncpy(sa.sun_path, path, sizeof sa.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    unlink(path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || listen(fd, backlog) < 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    return fd;
}
