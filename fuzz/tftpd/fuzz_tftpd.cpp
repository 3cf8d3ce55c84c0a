// The TFTP daemon's outside input: request datagrams on its socket, and the
// packets a server sends to a read. The first byte picks one; a read takes
// the rest as datagrams {u16 length, u8 source (0 the server's first port,
// 1 another port, 2 another host, 3 a time-out), bytes}.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tftp_read.h"
#include "tftpd_request.h"

namespace {

struct Feed {
    const uint8_t* p;
    size_t left;
    int64_t now = 0;
    uint64_t written = 0;
};

int fsend(void*, const void*, size_t n, const sockaddr_in&) { return n <= kTftpMaxPacket ? 0 : -1; }

ssize_t frecv(void* ctx, void* out, size_t cap, int64_t deadline, sockaddr_in* from) {
    Feed* f = static_cast<Feed*>(ctx);
    if (f->left < 3) {
        f->now = deadline;
        return TFTP_IO_TIMEOUT;
    }
    size_t n = static_cast<size_t>(f->p[0] << 8 | f->p[1]);
    const uint8_t src = f->p[2] & 3;
    f->p += 3;
    f->left -= 3;
    if (src == 3) {
        f->now = deadline;
        return TFTP_IO_TIMEOUT;
    }
    const size_t have = n < f->left ? n : f->left;
    memcpy(out, f->p, have < cap ? have : cap);
    f->p += have;
    f->left -= have;
    f->now += 1;
    from->sin_family = AF_INET;
    from->sin_addr.s_addr = src == 2 ? htonl(0x0A000009) : htonl(0x0A000001);
    from->sin_port = htons(src == 1 ? 5001 : 5000);
    return static_cast<ssize_t>(have);
}

int64_t fnow(void* ctx) { return static_cast<Feed*>(ctx)->now; }

int feedWrite(void* ctx, const void*, size_t n) {
    static_cast<Feed*>(ctx)->written += n;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    if ((data[0] & 1) == 0) {
        static const std::vector<std::string> allowed = {"/etc", "/tmp", "/usr/tmp", "/var"};
        TftpdJobRequest job{};
        const char* why = nullptr;
        if (tftpdReq_check(data + 1, size - 1, allowed, &job, &why) == 0) {
            // What passes holds terminated, checked names.
            if (!tftpdReq_remoteNameOk(job.remoteName) || !tftpdReq_localPathOk(job.localPath, allowed))
                __builtin_trap();
        }
        (void)tftpdReq_wantsReply(data + 1, size - 1);
        (void)tftpPacket_parse(data + 1, size - 1, size - 1);
        return 0;
    }
    Feed f{data + 1, size - 1};
    const TftpReadIo io{.ctx = &f, .send = fsend, .recv = frecv, .now = fnow, .write = feedWrite};
    const TftpReadParams params{.packetTimeoutMs = 1000, .retries = 2, .limitMs = 60000,
                                .maxBytes = 1 << 20};
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(0x0A000001);
    server.sin_port = htons(69);
    TftpReadResult r{};
    tftpRead_run(io, params, server, "SEP0011.cnf.xml", &r);
    if (r.bytes != f.written || r.errText[kTftpErrTextMax - 1] != '\0')
        __builtin_trap();
    return 0;
}
