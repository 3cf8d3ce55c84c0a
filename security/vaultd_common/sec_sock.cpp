/*
 * Gathers socket helpers: reading and changing a descriptor's blocking mode, telling paths and
 * IPv4 texts apart, looking up names and addresses, and reading the sender's credentials from a
 * received message. The blocking calls share readFlags, which logs failures under the public
 * caller's name. The lookups return per-thread buffers, with an empty string for failure.
 */
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sec_log.h"
#include "sec_util.h"

static const char kSecLogModule[] = "vaultd_common/sec_sock";

// The descriptor's status flags, or -1 (logged under the caller's name).
static int readFlags(int fd, const char* func) {
    if (fd < 0) {
        secLogHdr(SEC_EROR, kSecLogModule, __LINE__, func);
        secLogMsg("invalid sock %d", fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        secLogHdr(SEC_EROR, kSecLogModule, __LINE__, func);
        secLogMsg("fcntl() F_GETFL failed on sock %d", fd);
    }
    return flags;
}

// A bad descriptor also gives 0, so 0 alone does not prove that the socket is non-blocking.
int isBlocking(int fd) {
    const int flags = readFlags(fd, __func__);
    if (flags < 0)
        return 0;
    return (flags & O_NONBLOCK) ? 0 : 1;
}

static int changeBlocking(int fd, bool nonBlocking, const char* func) {
    const int flags = readFlags(fd, func);
    if (flags < 0)
        return 1;
    // F_SETFL replaces the whole set of status flags, so the new value is built from the current
    // one to keep others such as O_APPEND.
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, wanted) < 0) {
        secLogHdr(SEC_EROR, kSecLogModule, __LINE__, func);
        secLogMsg(nonBlocking ? "failed to set non-blocking on sock %d" : "failed to set blocking on sock %d",
                  fd);
        return 1;
    }
    return 0;
}

int setBlocking(int fd) { return changeBlocking(fd, false, __func__); }
int setNonBlocking(int fd) { return changeBlocking(fd, true, __func__); }

int secIsPath(const char* text) { return text && strchr(text, '/') ? 1 : 0; }

int secIsIpAddr(const char* text) {
    if (!text)
        return 0;
    constexpr size_t kMaxLook = 16;
    const size_t len = strnlen(text, kMaxLook + 1);
    // Only the first 16 characters are looked at; a longer text is no address.
    if (len == 0 || len > kMaxLook)
        return 0;
    int dots = 0;
    int digits = 0;
    int value = 0;
    for (size_t i = 0; i < len; ++i) {
        const char c = text[i];
        if (c == '.') {
            if (digits == 0)
                return 0;
            ++dots;
            digits = 0;
            value = 0;
        } else if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            ++digits;
            // Checked after each digit, so value cannot exceed 2559 (255 * 10 + 9) and cannot
            // overflow however long the run of digits. "256" fails at its last digit.
            if (value > 255)
                return 0;
        } else {
            return 0;
        }
    }
    return dots == 3 && digits > 0 ? 1 : 0;
}

// Returns the first IPv4 address as dotted text. The buffer belongs to the thread and is
// overwritten by its next call, so copy the result to keep it.
const char* secResolveName(const char* host) {
    thread_local char buf[32];
    buf[0] = '\0';
    if (!host)
        return buf;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return buf;
    for (addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family != AF_INET)
            continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
        break;
    }
    freeaddrinfo(res);
    return buf;
}

const char* secResolveAddr(const char* dotted) {
    thread_local char buf[64];
    buf[0] = '\0';
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    if (!dotted || inet_pton(AF_INET, dotted, &sin.sin_addr) != 1)
        return buf;
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name fail; otherwise the numeric text would come back
    // as if it were a name.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return buf;
    const char* p = host;
    // Drops everything before the first letter: "7-lab.example" becomes "lab.example". A name
    // without letters ends up empty.
    while (*p && !isalpha(static_cast<unsigned char>(*p)))
        ++p;
    const size_t n = strnlen(p, sizeof buf - 1);
    memcpy(buf, p, n);
    buf[n] = '\0';
    return buf;
}

// Expects a header filled by recvmsg; Linux attaches credentials when SO_PASSCRED is set on the
// receiving socket. The first complete credentials item decides: uid 0 or this process's effective
// uid passes. With no such item the answer is false.
bool secPeerAllowed(msghdr* mh) {
    for (cmsghdr* c = CMSG_FIRSTHDR(mh); c; c = CMSG_NXTHDR(mh, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cr{};
            // Copied out because CMSG_DATA is not guaranteed to be aligned for a ucred.
            std::memcpy(&cr, CMSG_DATA(c), sizeof cr);
            return cr.uid == 0 || cr.uid == geteuid();
        }
    }
    return false;
}

// Same search as secPeerAllowed, but gives the sender's pid, or 0 when no credentials came with
// the message.
pid_t secPeerPid(msghdr* mh) {
    for (cmsghdr* c = CMSG_FIRSTHDR(mh); c; c = CMSG_NXTHDR(mh, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cr{};
            std::memcpy(&cr, CMSG_DATA(c), sizeof cr);
            return cr.pid;
        }
    }
    return 0;
}
