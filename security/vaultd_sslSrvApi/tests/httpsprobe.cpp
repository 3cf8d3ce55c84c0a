// Sandbox helper of the system tests: a plaintext server behind vaultd's TLS
// listener. It prints each client's endpoints as the proxy names them and
// echoes what it reads.
//
//   httpsprobe serve PORT [ADDR [BACKLOG]]
//       sec_server_listen, then "accept peer=A:P local=A:P" per client and an
//       echo of its bytes; a client's request ends at an empty line ("\n\n" or
//       "\r\n\r\n", as an HTTP request's head), after which its echo is closed
//       ("eof peer=A:P"). A line "close" (or end of input) on stdin ends the
//       listener through sec_server_close.
//   httpsprobe close PATH          request 19 for PATH as given
//   httpsprobe listenpath PORT PATH request 18 delivering to a socket at PATH
//
// Each request prints "rc=R err=CLASS/SUBCODE <desc>" (the subcode signed).
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "sec_err.h"
#include "sec_log.h"
#include "sec_req_api.h"

namespace {

void report(const char* what, int rc) {
    const SecErrRecord e = secErr_getLast();
    printf("%s rc=%d err=%u/%d <%s>\n", what, rc, e.errClass, static_cast<int32_t>(e.subcode),
           e.desc);
    fflush(stdout);
}

const char* endpoint(const sockaddr_in& a, char* out, size_t n) {
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    snprintf(out, n, "%s:%u", ip, ntohs(a.sin_port));
    return out;
}

struct Client {
    int fd;
    char peer[40];
    char tail[4];  // the last bytes read, to find the empty line across reads
};

bool endsRequest(Client& c, const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        memmove(c.tail, c.tail + 1, sizeof c.tail - 1);
        c.tail[sizeof c.tail - 1] = p[i];
        if (!memcmp(c.tail + 2, "\n\n", 2) || !memcmp(c.tail, "\r\n\r\n", 4))
            return true;
    }
    return false;
}

// Echoes until stdin asks to close; the clients' order does not matter.
int serve(int sd) {
    std::vector<Client> clients;
    char buf[16384];
    for (;;) {
        std::vector<pollfd> fds{{0, POLLIN, 0}, {sd, POLLIN, 0}};
        for (const Client& c : clients)
            fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("httpsprobe: poll");
            return 1;
        }
        if (fds[0].revents) {
            char line[64] = "";
            if (!fgets(line, sizeof line, stdin) || !strncmp(line, "close", 5))
                break;
        }
        if (fds[1].revents & POLLIN) {
            sockaddr_in peer{}, local{};
            const int c = sec_server_accept(sd, &peer, &local);
            if (c >= 0) {
                Client n{c, "", ""};
                char l[40];
                endpoint(peer, n.peer, sizeof n.peer);
                printf("accept peer=%s local=%s\n", n.peer, endpoint(local, l, sizeof l));
                fflush(stdout);
                clients.push_back(n);
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            Client& c = clients[i - 2];
            const ssize_t r = read(c.fd, buf, sizeof buf);
            bool gone = r <= 0;
            const bool last = !gone && endsRequest(c, buf, static_cast<size_t>(r));
            for (ssize_t off = 0; !gone && off < r;) {
                const ssize_t w = write(c.fd, buf + off, static_cast<size_t>(r - off));
                gone = w <= 0;
                off += w > 0 ? w : 0;
            }
            gone = gone || last;
            if (gone) {
                printf("eof peer=%s\n", c.peer);
                fflush(stdout);
                close(c.fd);
                c.fd = -1;
            }
        }
        std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
    }
    for (const Client& c : clients)
        close(c.fd);
    secErr_clear();
    sec_server_close(sd);
    report("close", 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: httpsprobe serve PORT [ADDR [BACKLOG]] | close PATH | "
                        "listenpath PORT PATH\n");
        return 2;
    }
    // The request client's socket is named after the program: one name per probe.
    char name[32];
    snprintf(name, sizeof name, "httpsprobe%d", static_cast<int>(getpid()));
    secLog_setProgName(name);
    const char* cmd = argv[1];
    int rc = 2;
    if (!strcmp(cmd, "serve") && argc <= 5) {
        const int port = atoi(argv[2]);
        const unsigned long addr = argc > 3 ? inet_addr(argv[3]) : INADDR_ANY;
        const int backlog = argc > 4 ? atoi(argv[4]) : 5;
        const int sd = sec_server_listen(port, addr, backlog);
        report("listen", sd < 0 ? -1 : 0);
        rc = sd < 0 ? 1 : serve(sd);
    } else if (!strcmp(cmd, "close") && argc == 3) {
        report("close", sendSecServerSocketCloseReq2Vaultd(argv[2]));
        rc = 0;
    } else if (!strcmp(cmd, "listenpath") && argc == 4) {
        const int sd = CreateServerLocalSocket(argv[3], 5);
        if (sd < 0) {
            fprintf(stderr, "httpsprobe: no socket at %s\n", argv[3]);
            return 1;
        }
        report("listen", sendSecServerSocketListenReq2Vaultd(INADDR_ANY, atoi(argv[2]), 5,
                                                             argv[3]));
        close(sd);
        unlink(argv[3]);
        rc = 0;
    } else {
        fprintf(stderr, "httpsprobe: bad command\n");
    }
    secReq_closeClient();
    return rc;
}
