// The sender, the WLAN-active hold, reassembly of received frames and the codec's logger.
#include "sccp.h"

#include "sk_time.h"
#include "mosk_socket.h"
#include "mosk_status.h"

#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Carries length-prefixed messages over numbered channels, each with one socket word in SccpLink.
// SccpSendMessage puts a header before the message and writes both under the channel's send lock,
// while sccpCloseSocket needs only the socket lock, so it can end a send that is stuck. putLocked
// raises the channel's generation whenever it changes the socket word, which ties a recorded send
// failure to one connection. For input, SccpRecvTcp and sccpFeed fill the channel's buffer in
// SccpRx and assemble hands whole messages to the handler. A channel's framing has to be set by
// sccpRxInit or SK_ResetFraming before its first bytes arrive.
void defaultLog(int priority, const char* fmt, va_list ap) { vsyslog(priority, fmt, ap); }

// Set at any time (tests) while the threads log.
std::atomic<SccpLogFn> gLog{defaultLog};

// The per-channel arrays are indexed without further checks, so functions that are given a channel
// test it here first.
bool validChannel(int channel) { return channel >= 0 && channel < kSccpChannelCount; }

// Copies the bytes because p need not be aligned. The value is taken in the host's byte order, the
// same way SccpSendMessage writes its header.
uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

}  // namespace

// Null brings syslog back, so sccp_log can call the stored pointer without testing it.
void sccp_setLogger(SccpLogFn fn) { gLog.store(fn ? fn : defaultLog); }

void sccp_log(int priority, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    gLog.load()(priority, fmt, ap);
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
        // A new hold is granted when it is longer than the last one or when that one has run out.
        // A 2000 ms hold granted at second 100 lasts to 102: another 2000 at 101 is skipped, but
        // 5000 at 101 is granted and moves the deadline to 106.
        if (hold > link.holdMs || now >= link.holdDeadline) {
            // The clock counts whole seconds while the hold is in milliseconds, hence the
            // division.
            link.holdDeadline = now + hold / 1000;
            link.holdMs = hold;
            grant = true;
        }
    }
    // Called after holdLock is released, so a slow callback does not keep other senders waiting on
    // that lock.
    if (grant)
        (link.wlanHold ? link.wlanHold : sccpDefaultWlanHold)(hold);
}

namespace {

// Under the channel's socket lock.
void putLocked(SccpLink& link, int channel, int socket) {
    // Both a new socket and -1 count as a change, so a close followed by a new connection raises
    // the generation twice.
    link.sockets[channel] = socket;
    ++link.generation[channel];
}

// Writes the whole frame without blocking, waiting for room up to the deadline: the bytes
// written, or the negative errno of the failure (-ETIMEDOUT when the deadline passed).
// A TCP socket shut down by a close wakes its waiting sender at once; others (a local stream)
// are looked at again after each slice of the wait.
constexpr uint32_t kSendWaitSliceMs = 100;

long sendWithin(SccpLink& link, int channel, int sock, const uint8_t* frame, uint32_t total) {
    const SccpSendFn send = link.send ? link.send : sccpDefaultSend;
    // One deadline covers the whole frame; partial progress does not extend it.
    const uint64_t deadline = sk_nowMs() + link.sendDeadlineMs;
    uint32_t done = 0;
    while (done < total) {
        const long n = send(sock, frame + done, total - done, MSG_DONTWAIT);
        if (n > 0) {
            // The count is capped at what was left, since a larger one would push done past total
            // and make total - done wrap.
            done += n > static_cast<long>(total - done) ? total - done : static_cast<uint32_t>(n);
            continue;
        }
        // A result of 0 is handled like a full buffer: the loop goes on to wait and tries again.
        if (n < 0 && n != -EAGAIN && n != -EWOULDBLOCK)
            return n;
        // A close during the send leaves the descriptor open until SccpSendMessage is done with
        // it. Its number therefore cannot be reused by a new connection, and a plain comparison is
        // enough to notice the change.
        if (link.sockets[channel] != sock)
            return -EPIPE;   // closed meanwhile
        const uint64_t now = sk_nowMs();
        if (now >= deadline)
            return -ETIMEDOUT;
        const uint64_t left = deadline - now;
        fd_set w;
        FD_ZERO(&w);
        FD_SET(sock, &w);
        // The result is not needed: ready, timed out or failed, the next pass tries the send again
        // and that decides.
        sk_select(sock + 1, nullptr, &w, nullptr,
                  static_cast<uint32_t>(left < kSendWaitSliceMs ? left : kSendWaitSliceMs));
    }
    return static_cast<long>(done);
}

}  // namespace

int SccpSendMessage(SccpLink& link, const void* message, uint32_t length, int channel) {
    // The upper limit also keeps the copy below inside the stack frame buffer.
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

    // Lock order: send lock, socket lock, then the hold lock (and the status record under it).
    std::lock_guard<std::mutex> sending(link.sendLock[ch]);
    int sock;
    uint32_t generation;
    {
        std::lock_guard<std::mutex> g(link.socketLock[ch]);
        sock = link.sockets[ch];
        generation = link.generation[ch];
        // The failure mark is stored as generation + 1, so a mark of 0 does not match generation
        // 0. Once a frame has failed, further sends are refused until the socket word changes.
        if (sock < 0 || link.failedGeneration[ch] == generation + 1)
            return 0;
        // Tells sccpCloseSocket that this descriptor is in use, so it shuts it down and leaves the
        // close to this function.
        link.sending[ch] = sock;
    }
    // Keep-alives and statistics responses do not ask for a WLAN hold, nor does traffic on other
    // channels.
    if (channel == 0 && id != SCCP_KEEPALIVE && id != SCCP_CONN_STATS_RES)
        SK_WlanActiveHold(link, id);
    const long n = sendWithin(link, channel, sock, frame, total);
    {
        std::lock_guard<std::mutex> g(link.socketLock[ch]);
        link.sending[ch] = -1;
        // sock is not negative here, so the idle value -1 cannot match.
        if (link.closeAfterSend[ch] == sock) {
            (link.close ? link.close : ::close)(sock);
            link.closeAfterSend[ch] = -1;
        }
    }
    link.lastSendResult = n;
    if (n == static_cast<long>(total))
        return 1;
    // The peer is left mid-frame, or takes nothing: this connection is lost.
    link.failedErrno[ch] = static_cast<int>(-n);
    // Uses the generation read before the send. If that was 5 the mark is 6; should a close have
    // raised the generation to 6 meanwhile, a match would need 7, so the old failure does not
    // block the next connection.
    link.failedGeneration[ch] = generation + 1;
    if (n == -ETIMEDOUT)
        sccp_log(LOG_ERR, "SCCP send timed out[%d]: the peer took nothing for %u ms\n", channel,
                 link.sendDeadlineMs);
    else
        sccp_log(LOG_ERR, "SCCP send err[%d]: errno=%d, errstr='%s'\n", channel,
                 static_cast<int>(-n), strerror(static_cast<int>(-n)));
    return 0;
}

// Returns the errno of the failed send, or 0 once the socket word has changed since that failure.
int sccpSendFailure(const SccpLink& link, int channel) {
    if (!validChannel(channel) || link.failedGeneration[channel] != link.generation[channel] + 1)
        return 0;
    return link.failedErrno[channel];
}

// Replaces whatever the word held and does not close the former socket.
void sccpSetSocket(SccpLink& link, int channel, int socket) {
    if (!validChannel(channel))
        return;
    std::lock_guard<std::mutex> g(link.socketLock[channel]);
    putLocked(link, channel, socket);
}

// Fills only an empty channel. On 0 the socket is neither stored nor closed, so it still belongs
// to the caller.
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
    // Waits for a send in progress, so the caller receives a descriptor that no sender is still
    // writing to. It is handed over open, and closing it becomes the caller's task.
    std::lock_guard<std::mutex> sending(link.sendLock[channel]);
    std::lock_guard<std::mutex> g(link.socketLock[channel]);
    const int sock = link.sockets[channel];
    if (sock >= 0)
        putLocked(link, channel, -1);
    return sock;
}

int sccpCloseSocket(SccpLink& link, int channel) {
    if (!validChannel(channel))
        return 0;
    std::lock_guard<std::mutex> g(link.socketLock[channel]);
    const int sock = link.sockets[channel];
    if (sock < 0)
        return 0;
    // The word is -1 before the descriptor goes, so no sender picks up a closed number.
    putLocked(link, channel, -1);
    if (link.sending[channel] == sock) {
        shutdown(sock, SHUT_RDWR);   // the sender wakes and closes it
        link.closeAfterSend[channel] = sock;
    } else {
        (link.close ? link.close : ::close)(sock);
    }
    return 1;
}

int sccpMoveSocket(SccpLink& link, int from, int to) {
    if (!validChannel(from) || !validChannel(to) || from == to)
        return 0;
    // Lock order: the send locks, then the socket locks, lower channel first.
    const int lo = from < to ? from : to, hi = from < to ? to : from;
    std::lock_guard<std::mutex> s1(link.sendLock[lo]), s2(link.sendLock[hi]);
    std::lock_guard<std::mutex> g1(link.socketLock[lo]), g2(link.socketLock[hi]);
    const int sock = link.sockets[from];
    if (sock < 0 || link.sockets[to] >= 0)
        return 0;
    // Both channels get a new generation, so a failure recorded on either one no longer applies.
    putLocked(link, from, -1);
    putLocked(link, to, sock);
    return 1;
}

uint32_t sccpGeneration(const SccpLink& link, int channel) {
    return validChannel(channel) ? link.generation[channel].load() : 0;
}

int SK_CloseTcp(SccpLink& link) { return sccpCloseSocket(link, 0); }

// ---- Reassembly ------------------------------------------------------------------------------

void SK_ResetFraming(SccpRx& rx, int channel) {
    if (!validChannel(channel))
        return;
    // Phase 0 collects the header and phase 1 the message. needed counts the bytes still missing
    // and read is the write position in buf.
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
        // The message is written over the header from the start of buf; the header's second word
        // is not looked at.
        c.needed = length;
        c.read = 0;
        c.phase = 1;
        return 0;
    }
    const uint32_t length = c.read;
    // Framing is reset before the handler runs, but buf keeps its bytes, so the handler can still
    // read the message there.
    SK_ResetFraming(rx, channel);
    rx.currentMsgId = rd32(c.buf);
    // A handler result of 0 is only logged; the frame still counts as received.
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
    // Data may hold part of a frame or several. For 16 bytes with a length of 8, the first pass
    // takes the 8-byte header, the second the 8-byte message, and the result is 8, the next
    // header. A refused length drops the rest of the data.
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
    return static_cast<long>(c.needed);
}

long SccpRecvTcp(SccpLink& link, SccpRx& rx, int channel, SccpMsgHandler handler, void* ctx) {
    if (!validChannel(channel))
        return -1;
    SccpChannelRx& c = rx.ch[channel];
    const int sock = link.sockets[channel];
    // Asks for no more than the current header or message still lacks, so bytes of the next frame
    // stay in the socket. A frame therefore takes at least two calls.
    const long n = (link.recv ? link.recv : sccpDefaultRecv)(sock, c.buf + c.read, c.needed, 0);
    if (n < 0) {
        // Saved first, because logging may change errno.
        const int e = errno;
        sccp_log(LOG_ERR, "TCP recv err[%d:%ld]: errno=%d, errstr='%s'\n", channel, n, e,
                 strerror(e));
        return -1;
    }
    if (n == 0) {
        sccp_log(LOG_ERR, "no data[%d]<%u:%u:%u>\n", channel, c.read, c.needed, c.phase);
        // An empty read is reported as -1 only when the count reaches ten; before that the caller
        // gets the bytes still needed, as after a normal read.
        if (++c.emptyReads >= 10) {
            c.emptyReads = 0;
            return -1;
        }
        return static_cast<long>(c.needed);
    }
    const uint32_t got = n > static_cast<long>(c.needed) ? c.needed : static_cast<uint32_t>(n);
    c.read += got;
    c.needed -= got;
    if (assemble(rx, channel, handler, ctx) < 0)
        return -1;
    return static_cast<long>(c.needed);
}

void SK_KeepMediaRecord(SccpMediaRecord& rec, const uint8_t* msg, uint32_t len) {
    // Clearing first leaves zeros behind a message shorter than the record; a longer one is cut to
    // the record's size.
    memset(rec.bytes, 0, sizeof rec.bytes);
    memcpy(rec.bytes, msg, len < sizeof rec.bytes ? len : sizeof rec.bytes);
    rec.present = 1;
}
