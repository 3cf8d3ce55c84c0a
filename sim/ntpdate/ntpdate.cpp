// ntpdate stand-in: logs its arguments, one per line in <>, to
// /var/log/ntpdate.log, asks the last one once by SNTP (UDP 123, 2 s) and
// exits 0 when it answered, else 1. The clock is never set: the sandbox
// shares the machine's.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kLog = "/var/log/ntpdate.log";
constexpr int kWaitMs = 2000;

bool askOnce(const char* server) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(server, "123", &hints, &res) != 0)
        return false;
    bool answered = false;
    const int fd = socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    unsigned char pkt[48] = {0x23};  // LI 0, version 4, client
    if (fd >= 0 && sendto(fd, pkt, sizeof pkt, 0, res->ai_addr, res->ai_addrlen) == sizeof pkt) {
        pollfd p{fd, POLLIN, 0};
        unsigned char in[512];
        int r;
        while ((r = poll(&p, 1, kWaitMs)) < 0 && errno == EINTR) {
        }
        if (r > 0) {
            const ssize_t n = recv(fd, in, sizeof in, 0);
            answered = n >= 48 && (in[0] & 7) == 4;  // a server's answer
        }
    }
    if (fd >= 0)
        close(fd);
    freeaddrinfo(res);
    return answered;
}

}  // namespace

int main(int argc, char** argv) {
    FILE* log = fopen(kLog, "ae");
    if (log) {
        fprintf(log, "ntpdate: %d argument(s)\n", argc - 1);
        for (int i = 1; i < argc; ++i) fprintf(log, "ntpdate: argument <%s>\n", argv[i]);
    }
    const bool ok = argc > 1 && askOnce(argv[argc - 1]);
    if (log) {
        fprintf(log, "ntpdate: %s\n", ok ? "server answered" : "no answer");
        fclose(log);
    }
    return ok ? 0 : 1;
}
