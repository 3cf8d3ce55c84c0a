// The library's TFTP client on the RFC 1350 reader the local TFTP daemon uses.
#include "mosk_tftp.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "tftp_read.h"

namespace {

std::mutex gSourceLock;  // guards gSource and the times
// The family stays 0 until tftpSetSource runs, which is how tftpGet recognises that no server is
// set.
sockaddr_in gSource{};
int gPacketMs = 1000, gRetries = 3;

// copied never exceeds room, so their difference is the space left. full records that data was
// dropped.
struct Sink {
    uint8_t* at;
    size_t room;
    size_t copied;
    bool full;
};

// Copies what fits; past the buffer the read stops (the server is told).
int sinkWrite(void* ctx, const void* p, size_t n) {
    auto* s = static_cast<Sink*>(ctx);
    // With room for 1000 bytes and blocks of 512, the second block has 488 bytes copied, sets full
    // and ends the read.
    const size_t take = std::min(n, s->room - s->copied);
    memcpy(s->at + s->copied, p, take);
    s->copied += take;
    if (take < n) {
        s->full = true;
        return -1;
    }
    return 0;
}

// A full buffer counts as success, so a result equal to the buffer size may be the beginning of a
// longer file.
int resultOf(const TftpReadResult& r, const Sink& sink) {
    if (r.status == TFTP_READ_DONE || (r.status == TFTP_READ_WRITE && sink.full))
        return static_cast<int>(sink.copied);
    // The reader reports a TFTP error code plus 1 in status, hence the added 1.
    if (r.status == 1 + TFTP_ERR_NOT_FOUND)
        return TFTP_GET_NOT_FOUND;
    // Only a server that stayed silent counts as nothing. Running out of retries after an answer
    // is a refusal.
    if (!r.answered && (r.status == TFTP_READ_RETRIES || r.status == TFTP_READ_LIMIT))
        return TFTP_GET_NOTHING;
    return TFTP_GET_REFUSED;
}

}  // namespace

// address is expected in network order, port in host order.
void tftpSetSource(uint32_t address, uint16_t port) {
    std::lock_guard<std::mutex> g(gSourceLock);
    gSource = sockaddr_in{};
    gSource.sin_family = AF_INET;
    gSource.sin_addr.s_addr = address;
    gSource.sin_port = htons(port);
}

// A time of 0 or less restores both defaults, whatever retries says. Otherwise negative retries
// become 0.
void tftpGet_setTimes(int packetTimeoutMs, int retries) {
    std::lock_guard<std::mutex> g(gSourceLock);
    gPacketMs = packetTimeoutMs > 0 ? packetTimeoutMs : 1000;
    gRetries = packetTimeoutMs > 0 ? std::max(retries, 0) : 3;
}

int tftpGet(const char* name, void* buffer, size_t size) {
    // The byte count is returned as an int whose negative values are errors, so larger buffers are
    // refused.
    if (!name || !name[0] || (!buffer && size) || size > static_cast<size_t>(INT32_MAX))
        return TFTP_GET_REFUSED;
    sockaddr_in server;
    TftpReadParams params{};
    {
        // Works on copies, so the lock is not held during the transfer and a new source applies
        // from the next call.
        std::lock_guard<std::mutex> g(gSourceLock);
        server = gSource;
        params.packetTimeoutMs = gPacketMs;
        params.retries = gRetries;
    }
    if (server.sin_family != AF_INET || server.sin_addr.s_addr == 0)
        return TFTP_GET_REFUSED;
    params.limitMs = 20000;
    Sink sink{static_cast<uint8_t*>(buffer), size, 0, false};
    TftpUdpIo udp{};
    udp.write = sinkWrite;
    udp.writeCtx = &sink;
    // The error number is the return value, so the log uses it instead of errno.
    const int e = tftpUdp_open(&udp, -1);
    if (e != 0) {
        syslog(LOG_WARNING, "tftpGet %s: no socket: %s", name, strerror(e));
        return TFTP_GET_REFUSED;
    }
    TftpReadResult r{};
    tftpRead_run(tftpUdp_io(&udp), params, server, name, &r);
    tftpUdp_close(&udp);
    const int result = resultOf(r, sink);
    if (result < 0) {
        char where[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &server.sin_addr, where, sizeof where);
        syslog(LOG_INFO, "tftpGet %s from %s:%u: %d (status %d%s%s)", name, where, ntohs(server.sin_port), result,
               r.status, r.errText[0] ? ", " : "", r.errText);
    }
    return result;
}

int ErrFileNotFound(const char* name) {
    if (!name)
        return -1;
    char shown[256];
    size_t i = 0;
    // Control characters become question marks, so a name cannot break the log line. At most 255
    // characters are shown.
    for (; name[i] && i < sizeof shown - 1; ++i)
        shown[i] = static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7F ? '?' : name[i];
    shown[i] = 0;
    syslog(LOG_ERR, "File not found: %s", shown);
    return 0;
}
