/*
 * Answers the client library's datagrams from a thread of its own, on the path the client sends
 * to. The constructor binds the socket before the thread starts, run() records a request and sends
 * back what the responder returns, and the destructor stops the thread through a pipe. The lock
 * covers the responder and the recorded requests, which test and thread share.
 */
#include "fake_vaultd.h"

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

FakeVaultd::FakeVaultd(Responder r) : responder_(std::move(r)) {
    unlink(kSecSrvrSockPath);
    sock_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, kSecSrvrSockPath);
    if (bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        abort();
    if (pipe(stopPipe_) != 0)
        abort();
    thread_ = std::thread([this] { run(); });
}

// The byte wakes poll(). The join has to come before the closes, or run() could still be using the
// descriptors.
FakeVaultd::~FakeVaultd() {
    (void)!write(stopPipe_[1], "x", 1);
    thread_.join();
    close(sock_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
    unlink(kSecSrvrSockPath);
}

std::vector<Bytes> FakeVaultd::requests() {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

void FakeVaultd::setResponder(Responder r) {
    std::lock_guard<std::mutex> g(lock_);
    responder_ = std::move(r);
}

// Copies type and id from the request, which is how the client matches a reply; req must hold at
// least a full header.
Bytes FakeVaultd::reply(const Bytes& req, uint8_t status, uint32_t errClass, uint32_t subcode,
                        const char* desc, const Bytes& body) {
    SecRepHdr h{};
    SecReqHdr q{};
    memcpy(&q, req.data(), sizeof q);
    h.type = q.type;
    h.id = q.id;
    h.status = status;
    h.errClass = errClass;
    h.subcode = subcode;
    snprintf(h.desc, sizeof h.desc, "%s", desc);
    Bytes out(sizeof h + body.size());
    memcpy(out.data(), &h, sizeof h);
    if (!body.empty())
        memcpy(out.data() + sizeof h, body.data(), body.size());
    return out;
}

void FakeVaultd::run() {
    for (;;) {
        pollfd p[2] = {{sock_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            continue;
        if (p[1].revents)
            return;
        unsigned char buf[2048];
        sockaddr_un from{};
        socklen_t flen = sizeof from;
        const ssize_t n =
            recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 0)
            continue;
        Bytes req(buf, buf + n);
        // Copied under the lock but called outside it, so a slow responder does not block
        // requests() or setResponder().
        Responder r;
        {
            std::lock_guard<std::mutex> g(lock_);
            requests_.push_back(req);
            r = responder_;
        }
        if (!r)
            continue;
        for (const Bytes& rep : r(req))
            sendto(sock_, rep.data(), rep.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
}
