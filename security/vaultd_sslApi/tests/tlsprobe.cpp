// Sandbox helper of the system tests: one TLS connection through vaultd's
// client proxy. Prints the status and the connection summary, then relays
// standard input to the connection and the connection to standard output
// until the server ends or the input has ended and the server is quiet.
//   tlsprobe TYPE TARGET [SETUP_TIMEOUT]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "sec_err.h"
#include "ssl_clnt_sock.h"

namespace {

bool writeAll(int fd, const char* p, size_t n) {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: tlsprobe TYPE TARGET [SETUP_TIMEOUT]\n");
        return 2;
    }
    const uint32_t type = static_cast<uint32_t>(strtoul(argv[1], nullptr, 0));
    const int timeout = argc > 3 ? atoi(argv[3]) : 0;
    ClntProxyConnInfo info{};
    const int sd = secSock_connectEx(type, argv[2], 1, timeout, 0, &info);
    const SecErrRecord e = secErr_getLast();
    printf("status %u %u %s\n", sd >= 0 ? 0u : e.errClass, sd >= 0 ? 0u : e.subcode,
           sd >= 0 ? "" : e.desc);
    printf("version %s\nprotocol %s\ncipherList %s\nappType %s\nsubject %s\nissuer %s\n",
           info.version, info.protocol, info.cipherList, info.appTypeName, info.subject,
           info.issuer);
    fflush(stdout);
    if (sd < 0)
        return 1;
    pollfd p[2] = {{0, POLLIN, 0}, {sd, POLLIN, 0}};
    bool inOpen = true;
    for (;;) {
        p[0].fd = inOpen ? 0 : -1;
        // After the end of input, two quiet seconds end the probe: closing
        // the socket would end the connection before the server answers.
        const int ready = poll(p, 2, inOpen ? -1 : 2000);
        if ((ready < 0 && errno != EINTR) || (ready == 0 && !inOpen))
            break;
        char buf[16384];
        if (inOpen && (p[0].revents & (POLLIN | POLLHUP))) {
            const ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) {
                inOpen = false;
            } else if (!writeAll(sd, buf, static_cast<size_t>(n))) {
                break;
            }
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = read(sd, buf, sizeof buf);
            if (n <= 0 || !writeAll(1, buf, static_cast<size_t>(n)))
                break;
        }
    }
    close(sd);
    return 0;
}
