/*
 * Lets a server receive TLS clients through vaultd: it creates a local Unix socket, asks vaultd to
 * listen on an address and port, and accepts the connections vaultd delivers to that socket. The
 * local socket must be listening before the request goes out, so that vaultd has somewhere to
 * deliver; closing sends the opposite request and removes the path. Each accepted connection is
 * checked for a root peer, and the TLS client's endpoints are then read from the name of the
 * peer's socket. Requests use a slot that is allocated, filled, sent and freed within one call.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "sec_err.h"
#include "sec_log.h"
#include "sec_req_api.h"

static const char kSecLogModule[] = "vaultd_sslSrvApi/ssl_srv_sock";

namespace {

// The path field starts at byte 28 and takes 128 bytes: 28 + 128 = 156.
constexpr int kListenLen = 156;
constexpr int kCloseLen = 156;

// Fixed-width upper-case hex field at `pos`, `width` digits.
bool hexField(const char* p, size_t width, uint32_t* v) {
    uint32_t out = 0;
    for (size_t i = 0; i < width; ++i) {
        // Lower-case digits are accepted too. A terminator is not a digit, so a field cut short is
        // rejected before the loop can pass the end of the string.
        const char c = p[i];
        uint32_t d = 0;
        if (c >= '0' && c <= '9')
            d = static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            d = static_cast<uint32_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            d = static_cast<uint32_t>(c - 'a' + 10);
        else
            return false;
        // Each digit moves the value up four bits, so eight digits fill it exactly. The caller's
        // variable is written only once the whole field has been read.
        out = out << 4 | d;
    }
    *v = out;
    return true;
}

}  // namespace

// Returns a listening descriptor owned by the caller, or -1. The path must fit sun_path with its
// terminator; a longer one is refused, since a cut name would be a different socket.
int CreateServerLocalSocket(const char* path, int backlog) {
    if (!path || strlen(path) >= sizeof(sockaddr_un{}.sun_path))
        return -1;
    // bind() fails on a path that exists, so a socket file from an earlier run has to go first.
    unlink(path);
    const int sd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sd < 0) {
        SEC_LOG(SEC_EROR, "CreateServerLocalSocket socket() failed,errno=%d\n", errno);
        return -1;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    if (bind(sd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        SEC_LOG(SEC_EROR, "srvr bind() error, errno %d", errno);
        // The socket has no name yet, so sec_server_close only closes the descriptor. After a
        // successful bind the same call also sends a close request and removes the path.
        sec_server_close(sd);
        return -1;
    }
    // Only vaultd (root) may deliver connections: a local process that could
    // connect would claim any client address, the USB one included.
    if (chmod(path, 0600) != 0) {
        SEC_LOG(SEC_EROR, "srvr chmod() error, errno %d", errno);
        sec_server_close(sd);
        return -1;
    }
    // Listening starts only after chmod(): until then connections are refused, so nobody can get
    // in under the wider permissions bind() may have left.
    if (listen(sd, backlog) < 0) {
        SEC_LOG(SEC_EROR, "srvr listen() error, errno %d", errno);
        sec_server_close(sd);
        return -1;
    }
    return sd;
}

// Returns 0 on success; bad arguments, a busy slot or a failed send give 1, and otherwise the
// result comes from recvSecRep.
int sendSecServerSocketListenReq2Vaultd(unsigned long addr, int port, int backlog,
                                        const char* path) {
    secErr_clear();
    SEC_LOG(SEC_INFO, "%s (%lx,%x,%x,%s)\n", "sendSecServerSocketListenReq2Vaultd", addr,
            static_cast<unsigned>(port), static_cast<unsigned>(backlog), path ? path : "");
    if (backlog <= 0 || port <= 0 || !path) {
        secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "bad arguments");
        SEC_LOG(SEC_EROR, "bad arguments\n");
        SEC_LOG(SEC_INFO, "sendSecServerSocketListenReq2Vaultd (bad args)-->\n");
        return 1;
    }
    // From here on the slot is held, and the single exit below must be reached so that it is
    // freed.
    SecReqSlot* s = allocSecReq();
    if (!s) {
        SEC_LOG(SEC_EROR, "** resource busy, last request pending");
        secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_RESOURCE_BUSY, "resource busy");
        SEC_LOG(SEC_INFO, "sendSecServerSocketListenReq2Vaultd (resource busy)-->\n");
        return 1;
    }
    // The fields are 32 bits wide, so addr is narrowed here. They are copied in host byte order to
    // offsets 16, 20 and 24.
    const uint32_t a32 = static_cast<uint32_t>(addr);
    const int32_t p32 = port, b32 = backlog;
    memcpy(s->req + 16, &a32, 4);
    memcpy(s->req + 20, &p32, 4);
    memcpy(s->req + 24, &b32, 4);
    strncpy(reinterpret_cast<char*>(s->req + 28), path, 127);
    s->reqLen = kListenLen;
    SEC_LOG(SEC_INFO, "sendSecServerSocketListenReq2Vaultd  sebdSecReq->\n");
    int r = 1;
    // The reply byte is looked at only after a successful send. A nonzero value there counts as a
    // refusal, and r keeps its initial 1.
    if (sendSecReq(s, SEC_REQ_SERVER_SOCKET_LISTEN, 20) != 0 || s->rep[8] != 0) {
        SEC_LOG(SEC_INFO, "sendSecServerSocketListenReq2Vaultd  sebdSecReq failed<-\n");
    } else {
        SEC_LOG(SEC_INFO, "sendSecServerSocketListenReq2Vaultd  recvSecRep->\n");
        r = recvSecRep(s);
        // ownFailure overrides whatever recvSecRep returned, even 0.
        if (s->ownFailure) {
            SEC_LOG(SEC_INFO, "Request failed(ret=%d)\n", 1);
            r = 1;
        } else if (r == 0) {
            SEC_LOG(SEC_INFO, "Request successful\n");
        }
    }
    freeSecReq(s);
    return r;
}

int sendSecServerSocketCloseReq2Vaultd(const char* path) {
    secErr_clear();
    if (!path) {
        secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "bad arguments");
        return 1;
    }
    SecReqSlot* s = allocSecReq();
    if (!s) {
        SEC_LOG(SEC_EROR, "** resource busy, last request pending");
        secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_RESOURCE_BUSY, "resource busy");
        return 1;
    }
    // With no address, port or backlog to carry, the path starts at offset 16 here, not at 28.
    strncpy(reinterpret_cast<char*>(s->req + 16), path, 127);
    s->reqLen = kCloseLen;
    int r = 1;
    if (sendSecReq(s, SEC_REQ_SERVER_SOCKET_CLOSE, 20) == 0 && s->rep[8] == 0)
        r = recvSecRep(s);
    freeSecReq(s);
    return r;
}

// The path is built from address and port in hex, which gives each pair its own socket: address 0
// and port 443 end in ".0.1bb". Returns the local listening descriptor for sec_server_accept, or
// -1.
int sec_server_listen(int port, unsigned long addr, int backlog) {
    SEC_LOG(SEC_DBUG, "sec_server_listen port=%d, addr=%lx\n", port, addr);
    char path[128];
    const int n = snprintf(path, sizeof path, "%s.%lx.%x", kSecServerSockBase, addr,
                           static_cast<unsigned>(port));
    int sd = -1;
    // A result of 128 or more means that the path was cut; sd then stays -1 and no request is
    // sent.
    if (n > 0 && n < static_cast<int>(sizeof path))
        sd = CreateServerLocalSocket(path, backlog);
    if (sd >= 0) {
        const int r = sendSecServerSocketListenReq2Vaultd(addr, port, backlog, path);
        if (r != 0) {
            // Without vaultd listening the local socket is of no use, so it is closed and its path
            // removed.
            sec_server_close(sd);
            SEC_LOG(SEC_DBUG, "sendSecServerSocketListenReq2Vaultd failed(ret=%d) sd=%d\n", r, sd);
            sd = -1;
        }
    }
    SEC_LOG(SEC_DBUG, "sec_server_listen retrun sd=%d\n", sd);
    return sd;
}

// Returns the number of the descriptor it has closed, not 0; -1 is handed straight back.
int sec_server_close(int sd) {
    if (sd == -1)
        return -1;
    SEC_LOG(SEC_DBUG, "sec_server_close(%d)<---\n", sd);
    sockaddr_un a{};
    socklen_t len = sizeof a;
    // The path is recovered from the socket itself, so callers need not keep it. An unnamed socket
    // reports a length that ends before sun_path, and an abstract name starts with a zero byte;
    // both skip the request and the unlink.
    if (getsockname(sd, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
        len > offsetof(sockaddr_un, sun_path) && a.sun_path[0]) {
        a.sun_path[sizeof a.sun_path - 1] = '\0';
        // A failed request is only logged: the path and the descriptor are released either way.
        if (sendSecServerSocketCloseReq2Vaultd(a.sun_path) != 0)
            SEC_LOG(SEC_DBUG, "sendSecServerSocketListenReq2Vaultd failed\n");
        unlink(a.sun_path);
    }
    close(sd);
    SEC_LOG(SEC_DBUG, "sec_server_close(%d)-->\n", sd);
    return sd;
}

// Returns 0 with both addresses filled in, or -1 with them untouched, because they are written
// only after every field has parsed.
int sec_server_parsePrxyPath(const char* path, sockaddr_in* peer, sockaddr_in* local) {
    const size_t pre = strlen(kSecServerPrxyPrefix);
    // prefix, 8 hex, ':', 4 hex, ':', 8 hex, ':', 4 hex
    if (!path || !peer || !local || strlen(path) < pre + 27 ||
        strncmp(path, kSecServerPrxyPrefix, pre) != 0)
        return -1;
    const char* p = path + pre;
    uint32_t pa = 0, pp = 0, la = 0, lp = 0;
    // The minimum length of 27 (8 + 1 + 4 + 1 + 8 + 1 + 4) keeps these indexes inside the string.
    // Fields start at 0, 9, 14 and 23; text after the last one is ignored.
    if (p[8] != ':' || p[13] != ':' || p[22] != ':' || !hexField(p, 8, &pa) ||
        !hexField(p + 9, 4, &pp) || !hexField(p + 14, 8, &la) || !hexField(p + 23, 4, &lp))
        return -1;
    *peer = sockaddr_in{};
    *local = sockaddr_in{};
    peer->sin_family = AF_INET;
    local->sin_family = AF_INET;
    // The fields were printed from the raw network-order words, so they go
    // back in as they are.
    peer->sin_addr.s_addr = pa;
    peer->sin_port = static_cast<in_port_t>(pp);
    local->sin_addr.s_addr = la;
    local->sin_port = static_cast<in_port_t>(lp);
    return 0;
}

// Returns a descriptor the caller must close, or -1. Either address pointer may be null if the
// caller does not need that endpoint.
int sec_server_accept(int sd, sockaddr_in* peer, sockaddr_in* local) {
    sockaddr_un from{};
    socklen_t len = sizeof from;
    const int c = accept4(sd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (c < 0)
        return -1;
    from.sun_path[sizeof from.sun_path - 1] = '\0';
    ucred cred{};
    socklen_t credLen = sizeof cred;
    // The kernel supplies these credentials, so the peer cannot choose them. The call's result
    // must be tested as well: cred starts out zeroed, and a failed call would otherwise look like
    // uid 0.
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0 || cred.uid != 0) {
        SEC_LOG(SEC_WARN, "refused conn from uid %d, not vaultd", static_cast<int>(cred.uid));
        close(c);
        // Set after close(), which could overwrite errno.
        errno = EACCES;
        return -1;
    }
    sockaddr_in dummyPeer{}, dummyLocal{};
    // Only vaultd's proxy connects from a name that carries both endpoints.
    if (sec_server_parsePrxyPath(from.sun_path, peer ? peer : &dummyPeer,
                                 local ? local : &dummyLocal) != 0) {
        SEC_LOG(SEC_WARN, "refused conn from <%s>, not a proxy name", from.sun_path);
        close(c);
        return -1;
    }
    return c;
}
