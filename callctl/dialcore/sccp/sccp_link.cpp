// The sender, the WLAN-active hold, reassembly of received frames and the codec's logger.
#include "sccp.h"

#include "sk_time.h"
#include "mosk_socket.h"
#include "mosk_status.h"

#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

void defaultLog(int priority, const char* fmt, va_list ap) { vsyslog(priority, fmt, ap); }

SccpLogFn gLog = defaultLog;

bool validChannel(int channel) { return channel >= 0 && channel < kSccpChannelCount; }

uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

}  // namespace

void sccp_setLogger(SccpLogFn fn) { gLog = fn ? fn : defaultLog; }

void sccp_log(int priority, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    gLog(priority, fmt, ap);
    va_end(ap);
}

const char* sccpStatusText(int status) {
    switch (status) {
    case SCCP_OK: return "ok";
    case SCCP_ERR_SHORT: return "message too short";
    case SCCP_ERR_UNKNOWN: return "unknown message id";
    case SCCP_ERR_OVERRUN: return "length overruns the frame";
    case SCCP_ERR_TOO_LONG: return "message too long";
    default: return "unknown status";
    }
}

long sccpDefaultSend(int socket, const void* buffer, uint32_t length, int flags) {
    return NU_Send(socket, buffer, length, flags);
}

long sccpDefaultRecv(int socket, void* buffer, uint32_t length, int flags) {
    return NU_Recv(socket, buffer, length, flags);
}

uint32_t sccpDefaultClock() { return sk_nowSec(); }

void sccpDefaultWlanHold(uint32_t holdMs) { incrWlanActiveTimeStatus(holdMs); }

// ---- Sending ---------------------------------------------------------------------------------

void SK_WlanActiveHold(SccpLink& link, uint32_t messageId) {
    const uint32_t hold = messageId == SCCP_PRESENCE_SUBSCRIBE ? 5000 : 2000;
    const uint32_t now = (link.clock ? link.clock : sccpDefaultClock)();
    bool grant = false;
    {
        std::lock_guard<std::mutex> g(link.holdLock);
        if (hold > link.holdMs || now >= link.holdDeadline) {
            link.holdDeadline = now + hold / 1000;
            link.holdMs = hold;
            grant = true;
        }
    }
    if (grant)
        (link.wlanHold ? link.wlanHold : sccpDefaultWlanHold)(hold);
}

int SccpSendMessage(SccpLink& link, const void* message, uint32_t length, int channel) {
    if (!validChannel(channel) || !message || length < kSccpMinLength || length > kSccpMaxLength)
        return 0;
    uint32_t id;
    memcpy(&id, message, 4);

    const auto ch = static_cast<size_t>(channel);
    uint8_t frame[kSccpHeaderSize + kSccpMaxLength];
    const uint32_t header[2] = {length, 0};
    memcpy(frame, header, sizeof header);
    memcpy(frame + kSccpHeaderSize, message, length);
    const uint32_t total = length + kSccpHeaderSize;

    // Lock order: socket lock, then the hold lock (and the status record under it).
    std::lock_guard<std::mutex> g(link.socketLock[ch]);
    const int sock = link.sockets[ch];
    if (sock < 0)
        return 0;
    if (channel == 0 && id != SCCP_KEEPALIVE && id != SCCP_CONN_STATS_RES)
        SK_WlanActiveHold(link, id);
    const long n = (link.send ? link.send : sccpDefaultSend)(sock, frame, total, 0);
    link.lastSendResult = n;
    if (n == static_cast<long>(total))
        return 1;
    // A short send leaves the peer mid-frame: it is a failure, never "sent".
    if (n >= 0)
        sccp_log(LOG_ERR, "SCCP short send[%d]: %ld of %u bytes\n", channel, n, total);
    else
        sccp_log(LOG_ERR, "SCCP send err[%d]: errno=%d, errstr='%s'\n", channel, errno,
                 strerror(errno));
    return 0;
}

namespace {
// Under the channel's lock.
void putLocked(SccpLink& link, int channel, int socket) {
    link.sockets[channel] = socket;
    ++link.generation[channel];
}
}  // namespace

void sccpSetSocket(SccpLink& link, int channel, int socket) {
    if (!validChannel(channel))
        return;
    std::lock_guard<std::mutex> g(link.socketLock[channel]);
    putLocked(link, channel, socket);
}

int sccpPlaceSocket(SccpLink& link, int channel, int socket) {
    if (!validChannel(channel) || socket < 0)
        return 0;
    std::lock_guard<std::mutex> g(link.socketLock[channel]);
    if (link.sockets[channel] >= 0)
        return 0;
    putLocked(link, channel, socket);
    return 1;
}

int sccpTakeSocket(SccpLink& link, int channel) {
    if (!validChannel(channel))
        return -1;
    std::lock_guard<std::mutex> g(link.socketLock[channel]);
    const int sock = link.sockets[channel];
    if (sock >= 0)
        putLocked(link, channel, -1);
    return sock;
}

int sccpMoveSocket(SccpLink& link, int from, int to) {
    if (!validChannel(from) || !validChannel(to) || from == to)
        return 0;
    // Lock order: the lower channel first.
    std::scoped_lock g(link.socketLock[from < to ? from : to], link.socketLock[from < to ? to : from]);
    const int sock = link.sockets[from];
    if (sock < 0 || link.sockets[to] >= 0)
        return 0;
    putLocked(link, from, -1);
    putLocked(link, to, sock);
    return 1;
}

uint32_t sccpGeneration(const SccpLink& link, int channel) {
    return validChannel(channel) ? link.generation[channel].load() : 0;
}

int SK_CloseTcp(SccpLink& link) {
    std::lock_guard<std::mutex> g(link.socketLock[0]);
    const int sock = link.sockets[0];
    if (sock < 0)
        return 0;
    putLocked(link, 0, -1);
    (link.close ? link.close : ::close)(sock);
    return 1;
}

// ---- Reassembly ------------------------------------------------------------------------------

void SK_ResetFraming(SccpRx& rx, int channel) {
    if (!validChannel(channel))
        return;
    SccpChannelRx& c = rx.ch[channel];
    c.phase = 0;
    c.needed = kSccpHeaderSize;
    c.read = 0;
}

void sccpRxInit(SccpRx& rx) {
    for (int i = 0; i < kSccpChannelCount; ++i) {
        SK_ResetFraming(rx, i);
        rx.ch[i].emptyReads = 0;
    }
    rx.currentMsgId = 0;
}

namespace {

// Runs after bytes were added to the channel's buffer: 0, or -1 when the frame is refused.
int assemble(SccpRx& rx, int channel, SccpMsgHandler handler, void* ctx) {
    SccpChannelRx& c = rx.ch[channel];
    if (c.needed != 0)
        return 0;
    if (c.phase == 0) {
        const uint32_t length = rd32(c.buf);
        if (length < kSccpMinLength || length > kSccpMaxLength) {
            sccp_log(LOG_ERR, "SCCP frame length %u refused[%d]\n", length, channel);
            SK_ResetFraming(rx, channel);
            return -1;
        }
        c.needed = length;
        c.read = 0;
        c.phase = 1;
        return 0;
    }
    const uint32_t length = c.read;
    SK_ResetFraming(rx, channel);
    rx.currentMsgId = rd32(c.buf);
    if (handler && handler(ctx, channel, c.buf, length) == 0)
        sccp_log(LOG_INFO, "Wrong SktEvent\n");
    return 0;
}

}  // namespace

long sccpFeed(SccpRx& rx, int channel, const uint8_t* data, size_t len, SccpMsgHandler handler,
              void* ctx) {
    if (!validChannel(channel))
        return -1;
    SccpChannelRx& c = rx.ch[channel];
    while (len > 0) {
        const uint32_t n = c.needed < len ? c.needed : static_cast<uint32_t>(len);
        memcpy(c.buf + c.read, data, n);
        c.read += n;
        c.needed -= n;
        data += n;
        len -= n;
        if (assemble(rx, channel, handler, ctx) < 0)
            return -1;
    }
    return c.needed;
}

long SccpRecvTcp(SccpLink& link, SccpRx& rx, int channel, SccpMsgHandler handler, void* ctx) {
    if (!validChannel(channel))
        return -1;
    SccpChannelRx& c = rx.ch[channel];
    const int sock = link.sockets[channel];
    const long n = (link.recv ? link.recv : sccpDefaultRecv)(sock, c.buf + c.read, c.needed, 0);
    if (n < 0) {
        const int e = errno;
        sccp_log(LOG_ERR, "TCP recv err[%d:%ld]: errno=%d, errstr='%s'\n", channel, n, e,
                 strerror(e));
        return -1;
    }
    if (n == 0) {
        sccp_log(LOG_ERR, "no data[%d]<%u:%u:%u>\n", channel, c.read, c.needed, c.phase);
        if (++c.emptyReads >= 10) {
            c.emptyReads = 0;
            return -1;
        }
        return c.needed;
    }
    const uint32_t got = n > static_cast<long>(c.needed) ? c.needed : static_cast<uint32_t>(n);
    c.read += got;
    c.needed -= got;
    if (assemble(rx, channel, handler, ctx) < 0)
        return -1;
    return c.needed;
}

void SK_KeepMediaRecord(SccpMediaRecord& rec, const uint8_t* msg, uint32_t len) {
    memset(rec.bytes, 0, sizeof rec.bytes);
    memcpy(rec.bytes, msg, len < sizeof rec.bytes ? len : sizeof rec.bytes);
    rec.present = 1;
}
