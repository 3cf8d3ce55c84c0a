/*
 * Builds and parses TFTP packets and reads one file in lock step, one acknowledged block at a
 * time. tftpRead_run clears the result and hands a Reader to readLoop, which sends the request,
 * then receives, parses, writes and acknowledges until a block shorter than 512 bytes ends the
 * file. The loop reaches the network, the clock and the output only through the callbacks of
 * TftpReadIo. The tftpUdp functions supply these on a real socket, which has to be opened before
 * the read and closed after it.
 */
#include "tftp_read.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

}  // namespace

// Judges size by `n`, the true datagram length, but reads no header or error text beyond `have`.
// For DATA the buffer must hold at least 516 bytes, since dataLen is taken from `n`. The returned
// data points into `p` and lives only as long as that buffer's content.
TftpPacket tftpPacket_parse(const uint8_t* p, size_t n, size_t cap) {
    TftpPacket t{};
    t.kind = TFTP_PKT_OTHER;
    const size_t have = n < cap ? n : cap;
    if (n < 4 || have < 4) {
        t.kind = TFTP_PKT_SHORT;
        t.opcode = have >= 2 ? get16(p) : 0;
        return t;
    }
    t.opcode = get16(p);
    if (t.opcode == TFTP_DATA) {
        if (n > kTftpMaxPacket) {
            t.kind = TFTP_PKT_LONG;
            return t;
        }
        t.kind = TFTP_PKT_DATA;
        t.block = get16(p + 2);
        t.data = p + 4;
        t.dataLen = n - 4;
        return t;
    }
    if (t.opcode == TFTP_ERROR) {
        t.kind = TFTP_PKT_ERROR;
        t.errCode = get16(p + 2);
        // The text ends at its NUL, or where the packet ends without one.
        size_t j = 0;
        // Copies at most 127 characters, which leaves room for the NUL.
        for (size_t i = 4; i < have && p[i] != 0 && j + 1 < sizeof t.errText; ++i, ++j)
            t.errText[j] = p[i] < 0x20 || p[i] == 0x7f ? '?' : static_cast<char>(p[i]);
        t.errText[j] = '\0';
    }
    return t;
}

size_t tftpPacket_rrq(uint8_t* out, size_t cap, const char* name) {
    static const char kMode[] = "octet";
    const size_t nameLen = name ? strlen(name) : 0;
    // sizeof kMode counts the NUL of "octet", so "x.cnf" gives 2 + 5 + 1 + 6 = 14 bytes.
    const size_t len = 2 + nameLen + 1 + sizeof kMode;
    if (!name || nameLen == 0 || len > cap || len > kTftpMaxPacket)
        return 0;
    put16(out, TFTP_RRQ);
    memcpy(out + 2, name, nameLen + 1);
    memcpy(out + 2 + nameLen + 1, kMode, sizeof kMode);
    return len;
}

size_t tftpPacket_ack(uint8_t* out, size_t cap, uint16_t block) {
    if (cap < 4)
        return 0;
    put16(out, TFTP_ACK);
    put16(out + 2, block);
    return 4;
}

size_t tftpPacket_error(uint8_t* out, size_t cap, uint16_t code, const char* text) {
    const size_t textLen = text ? strlen(text) : 0;
    const size_t len = 4 + textLen + 1;
    if (len > cap)
        return 0;
    put16(out, TFTP_ERROR);
    put16(out + 2, code);
    if (textLen)
        memcpy(out + 4, text, textLen);
    out[4 + textLen] = 0;
    return len;
}

namespace {

// State of one read. `peer` starts at the request port and moves to the server's transfer port
// with the first answer; `last` holds the request until the first block is acknowledged, and the
// latest ACK from then on.
struct Reader {
    const TftpReadIo& io;
    const TftpReadParams& params;
    TftpReadResult& r;
    sockaddr_in peer;
    uint8_t last[kTftpMaxPacket];   // the packet sent again on a time-out
    size_t lastLen = 0;

    void sendError(const sockaddr_in& to, uint16_t code, const char* text) {
        uint8_t b[64];
        const size_t n = tftpPacket_error(b, sizeof b, code, text);
        if (n)
            io.send(io.ctx, b, n, to);
    }
    // Tells the server why the read ends, then passes the status through, so that callers can
    // return it in one step. A failed send changes nothing.
    int fail(int status, uint16_t code, const char* text) {
        sendError(peer, code, text);
        return status;
    }
};

bool samePeer(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

int readLoop(Reader& rd, const char* name) {
    const TftpReadIo& io = rd.io;
    const TftpReadParams& pr = rd.params;
    TftpReadResult& r = rd.r;
    rd.lastLen = tftpPacket_rrq(rd.last, sizeof rd.last, name);
    if (rd.lastLen == 0)
        return TFTP_READ_BAD_ARGS;
    const int64_t start = io.now(io.ctx);
    const int64_t end = start + pr.limitMs;
    if (io.send(io.ctx, rd.last, rd.lastLen, rd.peer) != 0)
        return TFTP_READ_SOCKET;
    int64_t packetDeadline = start + pr.packetTimeoutMs;
    int tries = 0;
    bool locked = false;
    uint16_t expect = 1;
    uint8_t buf[2048];
    for (;;) {
        // Waits for whichever comes first. With a packet time-out of 4000 ms, a limit of 10000 ms
        // and no answer, the waits end at 4000, 8000 and 10000.
        const int64_t deadline = packetDeadline < end ? packetDeadline : end;
        sockaddr_in from{};
        const ssize_t n = io.recv(io.ctx, buf, sizeof buf, deadline, &from);
        if (n == TFTP_IO_CANCELLED)
            return TFTP_READ_CANCELLED;
        if (n < 0 && n != TFTP_IO_TIMEOUT)
            return TFTP_READ_SOCKET;
        const int64_t now = io.now(io.ctx);
        if (n == TFTP_IO_TIMEOUT) {
            // Before the first answer there is no transfer on the server's side to abort, so no
            // ERROR is sent.
            if (now >= end)
                return locked ? rd.fail(TFTP_READ_LIMIT, TFTP_ERR_UNDEFINED, "Transfer timed out")
                              : TFTP_READ_LIMIT;
            if (now < packetDeadline)
                continue;
            // `tries` counts resends since the last new block, so 4 retries mean 5 sends of the
            // same packet before giving up.
            if (tries >= pr.retries)
                return TFTP_READ_RETRIES;
            ++tries;
            ++r.resends;
            if (io.send(io.ctx, rd.last, rd.lastLen, rd.peer) != 0)
                return TFTP_READ_SOCKET;
            packetDeadline = now + pr.packetTimeoutMs;
            continue;
        }
        // A packet of another transfer: told so, and the read goes on.
        if (from.sin_addr.s_addr != rd.peer.sin_addr.s_addr || (locked && !samePeer(from, rd.peer))) {
            ++r.strays;
            rd.sendError(from, TFTP_ERR_UNKNOWN_TID, "Unknown transfer ID");
            continue;
        }
        // Done before parsing: an ERROR or a malformed packet also counts as an answer.
        if (!locked) {
            locked = true;
            rd.peer.sin_port = from.sin_port;
            r.answered = 1;
        }
        const TftpPacket t = tftpPacket_parse(buf, static_cast<size_t>(n), sizeof buf);
        switch (t.kind) {
        case TFTP_PKT_ERROR:
            memcpy(r.errText, t.errText, sizeof r.errText);
            // Code 1 becomes status 2, for instance; codes above 7 share status 1 with code 0.
            return t.errCode <= TFTP_ERR_NO_USER ? t.errCode + 1 : 1;
        case TFTP_PKT_SHORT:
            return rd.fail(TFTP_READ_SHORT, TFTP_ERR_ILLEGAL_OP, "Short packet");
        case TFTP_PKT_LONG:
            return rd.fail(TFTP_READ_LONG, TFTP_ERR_ILLEGAL_OP, "Block too long");
        case TFTP_PKT_OTHER:
            return rd.fail(TFTP_READ_ILLEGAL, TFTP_ERR_ILLEGAL_OP, "Illegal TFTP operation");
        case TFTP_PKT_DATA:
            break;
        }
        if (t.block != expect) {
            // Our acknowledgement was lost: say it again, write nothing.
            if (r.blocks > 0 && t.block == static_cast<uint16_t>(expect - 1)) {
                ++r.duplicates;
                if (io.send(io.ctx, rd.last, rd.lastLen, rd.peer) != 0)
                    return TFTP_READ_SOCKET;
            }
            continue;
        }
        // Checked before the write, so the output never exceeds the bound; a file of exactly
        // maxBytes passes.
        if (pr.maxBytes && r.bytes + t.dataLen > pr.maxBytes)
            return rd.fail(TFTP_READ_WRITE, TFTP_ERR_DISK_FULL, "File too large");
        // A file whose size is a multiple of 512 ends with an empty block, which is acknowledged
        // and counted but not written.
        if (t.dataLen && io.write(io.ctx, t.data, t.dataLen) != 0)
            return rd.fail(TFTP_READ_WRITE, TFTP_ERR_DISK_FULL, "Write failed");
        r.bytes += t.dataLen;
        ++r.blocks;
        // Written first, acknowledged second: the server may drop a block once it has the ACK.
        // From here a time-out resends this ACK, not the request.
        rd.lastLen = tftpPacket_ack(rd.last, sizeof rd.last, t.block);
        if (io.send(io.ctx, rd.last, rd.lastLen, rd.peer) != 0)
            return TFTP_READ_SOCKET;
        if (t.dataLen < kTftpBlockSize)
            return TFTP_READ_DONE;
        expect = static_cast<uint16_t>(expect + 1);  // 65535 rolls over to 0
        tries = 0;
        packetDeadline = now + pr.packetTimeoutMs;
    }
}

}  // namespace

int tftpRead_run(const TftpReadIo& io, const TftpReadParams& params, const sockaddr_in& server,
                 const char* name, TftpReadResult* result) {
    TftpReadResult dummy{};
    TftpReadResult& r = result ? *result : dummy;
    r = {};
    Reader rd{io, params, r, server, {}, 0};
    r.status = readLoop(rd, name);
    return r.status;
}

// ---- the UDP socket of one read ----------------------------------------------

int64_t tftpUdp_nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int tftpUdp_open(TftpUdpIo* u, int cancelFd) {
    u->sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    u->cancelFd = cancelFd;
    if (u->sock < 0)
        return errno;
    // Port 0 lets the system pick a free port, which serves as this side's transfer id.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (bind(u->sock, reinterpret_cast<sockaddr*>(&any), sizeof any) < 0) {
        // Saved first, as close may overwrite errno.
        const int e = errno;
        close(u->sock);
        u->sock = -1;
        return e;
    }
    return 0;
}

void tftpUdp_close(TftpUdpIo* u) {
    if (u->sock >= 0)
        close(u->sock);
    u->sock = -1;
}

namespace {

int udpSend(void* ctx, const void* p, size_t n, const sockaddr_in& to) {
    auto* u = static_cast<TftpUdpIo*>(ctx);
    for (;;) {
        if (sendto(u->sock, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(n))
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

ssize_t udpRecv(void* ctx, void* p, size_t cap, int64_t deadlineMs, sockaddr_in* from) {
    auto* u = static_cast<TftpUdpIo*>(ctx);
    for (;;) {
        // Worked out anew on each pass, so interrupted or useless wake-ups do not lengthen the
        // wait.
        const int64_t left = deadlineMs - tftpUdp_nowMs();
        if (left <= 0)
            return TFTP_IO_TIMEOUT;
        pollfd fds[2] = {{u->sock, POLLIN, 0}, {u->cancelFd, POLLIN, 0}};
        const int r = poll(fds, u->cancelFd >= 0 ? 2 : 1, static_cast<int>(left));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return TFTP_IO_ERROR;
        }
        // Looked at before the socket, so a cancel wins over a datagram that is already waiting.
        if (u->cancelFd >= 0 && (fds[1].revents & POLLIN))
            return TFTP_IO_CANCELLED;
        if (!(fds[0].revents & (POLLIN | POLLERR)))
            continue;
        socklen_t len = sizeof *from;
        // MSG_TRUNC: the whole length, so an over-long block is seen as one.
        const ssize_t n = recvfrom(u->sock, p, cap, MSG_TRUNC | MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(from), &len);
        // An empty datagram is a valid receive of 0 bytes; the parser reports it as short.
        if (n >= 0)
            return n;
        // MSG_DONTWAIT gives EAGAIN when a datagram poll announced is gone by now. A refused port
        // is not an error here either; the time-out and the resends deal with it.
        if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED)
            continue;
        return TFTP_IO_ERROR;
    }
}

int64_t udpNow(void*) { return tftpUdp_nowMs(); }

int udpWrite(void* ctx, const void* p, size_t n) {
    auto* u = static_cast<TftpUdpIo*>(ctx);
    return u->write ? u->write(u->writeCtx, p, n) : -1;
}

}  // namespace

TftpReadIo tftpUdp_io(TftpUdpIo* u) {
    return TftpReadIo{.ctx = u, .send = udpSend, .recv = udpRecv, .now = udpNow, .write = udpWrite};
}
