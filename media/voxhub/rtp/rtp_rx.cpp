// RTP receive: talker selection, the header checks, the payload split and the
// jitter FIFO the egress pump reads.
#include <arpa/inet.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <mutex>

#include "rtp_internal.h"
#include "vx_jitrec.h"
#include "vx_frame.h"
#include "vx_mt.h"
#include "vxlog.h"

namespace {

// The four arrays are parallel: index c is the same channel in gRx, gSeq, gFifo and gStream.
// Packets fill them in RTPReceive and RTPFifo drains them; the read point, write point and filters
// are shared between the two and change under the process lock.
RxChannelState gRx[kRtpChannels];
RxSequenceState gSeq[kRtpChannels];
RtpFifoStore gFifo[kRtpChannels];
StreamRecord gStream[kRtpChannels];

// Pointer subtraction gives the channel, so rx must be an element of gRx. A copy on the stack
// would yield a meaningless number.
uint16_t chanOf(const RxChannelState& rx) { return static_cast<uint16_t>(&rx - gRx); }

uint32_t gLocalAddress;      // network order; written by the MT side, read by the RTP thread
// In timestamp units. rtpInitReceive copies it into initJitter for multicast channels, so a change
// reaches a channel at its next open.
uint32_t gMulticastJitter = 320;
uint32_t gNoTalker;          // packets of a multicast group that found no talker slot
uint32_t gLastSsrc;          // the last SSRC the process saw (RTP thread)

// Clock state: the last sample-counter readings and the two clocks.
std::mutex gClockLock;
// Turns the environment's running sample counter into a clock that starts at zero. advanceClock is
// its one writer apart from rtpClockReset, and both hold gClockLock.
struct MediaClock {
    uint32_t value;
    // Counter reading up to which value has been accounted; it can trail the real counter by a
    // remainder smaller than the divisor.
    uint32_t last;
    // False until the first reading, which just records where the counter stands.
    bool started;
};
MediaClock gClk16, gClk8;

// Indexed by the RTP_ discard kind, so the order here must follow that enumeration.
const char* const kDiscardText[RTP_DISCARD_KINDS] = {
    "Bad packet data", "Bad packet size", "Bad payload size", "Bad payload type", "Jitter too large",
    "Jitter too late",
};

inline bool validChannel(int c) { return c >= 0 && c < kRtpChannels; }

// Rounds the timestamp down to a multiple of the stream's increment and wraps it into the ring,
// then divides by 8. With an increment of 80, timestamps 240 to 319 all give 240 and so slot 30,
// before any wrap. Writer and reader both come through here, which is what makes them meet at the
// same slot.
uint32_t slotOf(const RxChannelState& rx, uint32_t ts) {
    const uint32_t inc = rx.increment > 0 ? static_cast<uint32_t>(rx.increment) : 80;
    return ((ts / inc) * inc % kFifoRing) / 8;
}

// Empties the slots of [from, to) in steps of the stream's increment (process lock held).
void emptySlots(RxChannelState& rx, RtpFifoStore& f, uint32_t from, uint32_t to) {
    const uint32_t inc = rx.increment > 0 ? static_cast<uint32_t>(rx.increment) : 80;
    // The signed difference keeps the test right across a timestamp wrap. An empty or backward
    // range, as a reordered packet produces, leaves the slots alone.
    if (static_cast<int32_t>(to - from) <= 0)
        return;
    // A range of a full ring or more touches all slots anyway, so they are filled at once. The
    // 0xFF fill relies on kSlotEmpty having all its bits set.
    if (to - from >= static_cast<uint32_t>(kFifoRing)) {
        memset(f.slots, 0xFF, sizeof f.slots);
        return;
    }
    for (uint32_t t = from; static_cast<int32_t>(to - t) > 0; t += inc)
        f.slots[slotOf(rx, t)] = kSlotEmpty;
    jitterEvent(JT_FLUSH_FRAME, chanOf(rx), from, to, rx.writeTs);
}

// Flags the current packet as discarded and counts it by kind. It does not free the packet or
// raise rx.discards: RTPReceive does that once, when it sees the flag, so a packet discarded on
// its way through is not counted twice.
void discard(RxChannelState& rx, int kind) {
    rtpOr(rx.flags, static_cast<uint16_t>(RX_DISCARD));
    const uint16_t n = rtpCount(rx.discardKinds[kind]);
    jitterEvent(JT_TOSS_PACKET, chanOf(rx), static_cast<uint32_t>(kind), n);
    if (n % 20 == 0) {
        vxLog(LOG_INFO, "RTP Receive- packets discarded- type %s count %d\n", kDiscardText[kind], n);
        if (kind == RTP_JITTER_TOO_LARGE || kind == RTP_JITTER_TOO_LATE) {
            // The read point and the filters are shared with the DSP thread: copied under the
            // lock, logged outside it (never called with the lock held).
            mtLock();
            // Timestamp units per millisecond: payload type 25 runs on the 16 kHz clock, the
            // others on the 8 kHz one. J holds sixteen times the mean, so J = 5120 gives 320 units
            // and, at scale 8, 40 ms. The logged delay and packet jitter stay in timestamp units.
            const uint32_t scale = rx.payloadType == 25 ? 16 : 8;
            const uint32_t in = rx.writeTs, out = rx.readTs, delay = rx.delayTarget, avg = rx.J / 16 / scale,
                           max = rx.maxDelaySpurt / scale;
            const int32_t sample = rx.sample;
            mtUnlock();
            vxLog(LOG_INFO, "RTP: iTS=%u oTS=%u delay=%d pktJit=%d avgJit=%d maxJit=%d\n", in, out,
                  static_cast<int>(delay), sample, static_cast<int>(avg), static_cast<int>(max));
        }
    }
}

// The environment may supply the time by returning 0; otherwise the monotonic clock is used. That
// clock has no calendar meaning, so the results suit differences and deadlines.
void nowTv(struct timeval* tv) {
    if (rtpEnvNow(tv) == 0)
        return;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
}

uint32_t nowSeconds() {
    struct timeval tv;
    nowTv(&tv);
    return static_cast<uint32_t>(tv.tv_sec);
}

// ---- talker selection ------------------------------------------------------

void takeTalkerSlot(int c, uint32_t source, uint32_t ssrc) {
    RxChannelState& rx = gRx[c];
    RxSequenceState& seq = gSeq[c];
    seq.source = source;
    seq.ssrc = ssrc;
    srtpIfFreeSession(&gStream[c].rxCrypto);
    rtpOr(rx.flags, static_cast<uint16_t>(RX_RESYNC | RX_REBASE));
    // RTPFifo lowers this by one on each read that finds the FIFO empty, and each packet of the
    // talker sets it back to 4. At zero the slot may be given away.
    rtpStore(rx.talkerAge, uint16_t{4});
    rx.talkerStart = nowSeconds();
    // Makes parseHeader hold back the stream until two consecutive sequence numbers have arrived,
    // so a stray packet does not start playout.
    rx.probation = 2;
    rx.expectedBadSeq = kRxNoBadSeq;
}

// Decides which channel a packet belongs to, or kRtpNoChannel to drop it. Unicast stays on the
// packet's own channel, while a channel marked as talker slot searches all such slots, so the
// result can differ from p->channel and the caller must go on with the returned number.
int selectTalker(RtpPacketBuffer* p, uint32_t ssrc) {
    const int c = p->channel;
    if (!validChannel(c))
        return kRtpNoChannel;
    RxChannelState& rx = gRx[c];
    RxSequenceState& seq = gSeq[c];
    if (p->multicast == 0) {
        // A unicast stream takes packets from its remote once the send side names it, before
        // that from the first source after the open.
        const uint32_t remote = gStream[c].remoteAddr;
        const uint32_t allowed = remote != 0 ? remote : rx.lockedSource;
        if (allowed == 0) {
            // The first source is remembered until the channel is stopped or opened again, or
            // until remoteAddr takes precedence.
            rx.lockedSource = p->source;
        } else if (p->source != allowed) {
            const uint32_t n = rtpCount(rx.foreign);
            if (n % 500 == 1)
                vxLog(LOG_WARNING, "RTP RX: chan %d refuses packets from x%x (stream source x%x), total %u\n", c,
                      ntohl(p->source), ntohl(allowed), n);
            return kRtpNoChannel;
        }
        if (ssrc != seq.ssrc) {
            rtpStore(rx.talkerAge, uint16_t{0});
            // gLastSsrc is shared by all channels, so the old SSRC in this log line may belong to
            // another channel; the decision itself rests on seq.ssrc.
            if (ssrc != gLastSsrc)
                vxLog(LOG_INFO, "NEW RTP Stream: SSRC %08x->%08x\n", gLastSsrc, ssrc);
            gLastSsrc = ssrc;
            // Leaves before seq.ssrc is updated, so once receiving is enabled the next packet
            // still counts as a new SSRC and gets the full reset below.
            if (!(rtpRead(rx.flags) & RX_ENABLED))
                return kRtpNoChannel;
            seq.source = p->source;
            seq.ssrc = ssrc;
            srtpIfFreeSession(&gStream[c].rxCrypto);  // the next packet keys the new SSRC
            rtpOr(rx.flags, static_cast<uint16_t>(RX_RESYNC | RX_REBASE));
            rtpStore(rx.talkerAge, uint16_t{3});
            rx.probation = 2;
            rx.expectedBadSeq = kRxNoBadSeq;
            vxLog(LOG_INFO, "NEW SSRC ID:%08x -> reset FIFO %x\n", ssrc, rtpRead(rx.flags));
        } else {
            rtpStore(rx.talkerAge, uint16_t{3});
        }
        return c;
    }
    if (seq.talkerSlot) {
        // A known talker is matched on source and SSRC together. This comes before the search for
        // a free slot, or one talker could occupy several channels.
        for (int k = kRtpChannels - 1; k >= 0; --k)
            if (gSeq[k].talkerSlot && gSeq[k].source == p->source && gSeq[k].ssrc == ssrc) {
                rtpStore(gRx[k].talkerAge, uint16_t{4});
                return k;
            }
        // Slots are tried in order of least harm: an unused one, then one whose talker has gone
        // quiet, then the longest-running talker. The searches run from the highest channel down
        // and stop as soon as take is set.
        int take = -1;
        for (int k = kRtpChannels - 1; k >= 0 && take < 0; --k)
            if (gSeq[k].talkerSlot && gSeq[k].source == 0) {
                take = k;
                vxLog(LOG_INFO, "MULTICAST - a new talker takes an empty slot %d\n\r", k);
            }
        for (int k = kRtpChannels - 1; k >= 0 && take < 0; --k)
            if (gSeq[k].talkerSlot && rtpRead(gRx[k].talkerAge) == 0) {
                take = k;
                vxLog(LOG_INFO, "MULTICAST - a new talker replaces an aged out talker %d\n\r", k);
            }
        if (take < 0) {
            const uint32_t now = nowSeconds();
            int oldest = -1;
            // Slots without a DSP channel are passed over here. Start times are compared by signed
            // difference, so the order survives a wrap of the seconds counter.
            for (int k = kRtpChannels - 1; k >= 0; --k)
                if (gSeq[k].talkerSlot && gRx[k].dspChannel >= 0 &&
                    (oldest < 0 || static_cast<int32_t>(gRx[k].talkerStart - gRx[oldest].talkerStart) < 0))
                    oldest = k;
            // A talker keeps its slot for more than ten seconds before it can be pushed out, which
            // stops competing talkers from replacing each other at every packet. With a start at
            // second 100, second 110 still refuses and second 111 replaces.
            if (oldest >= 0 && now - gRx[oldest].talkerStart > 10) {
                take = oldest;
                vxLog(LOG_INFO, "MULTICAST - a new talker replaces an oldest non-aged talker, %d\n\r", oldest);
            }
        }
        if (take < 0) {
            const uint32_t n = rtpCount(gNoTalker);
            // Logs in short groups: counts 2000 to 2002, then 4000 to 4002, and so on.
            if (n % 2000 <= 2 && n >= 2000)
                vxLog(LOG_INFO, "packet discarded due to no talker buffer, total %u", n);
            return kRtpNoChannel;
        }
        takeTalkerSlot(take, p->source, ssrc);
        return take;
    }
    // A multicast channel outside the talker slots follows whichever source sent last. The SRTP
    // session is dropped because it belonged to the previous stream; the FIFO and the sequence
    // state carry on.
    if (seq.source != p->source || seq.ssrc != ssrc) {
        vxLog(LOG_INFO, "RTP RX: multicast-nonHoot chan-no %u, SSRC x%x  from IP x%x", c, ssrc, ntohl(p->source));
        seq.source = p->source;
        seq.ssrc = ssrc;
        srtpIfFreeSession(&gStream[c].rxCrypto);
    }
    return c;
}

// ---- header ----------------------------------------------------------------

struct RtpHeader {
    uint32_t ts, ssrc;
    uint16_t seq, pt;
    bool marker;
    const uint8_t* payload;
    int payloadLength;
};

// Works byte by byte because header fields need not be aligned. The widening before the shift
// keeps the top byte out of a sign bit.
uint32_t be32(const uint8_t* b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
uint16_t be16(const uint8_t* b) { return static_cast<uint16_t>((b[0] << 8) | b[1]); }

// Restarts the statistics at sequence number s. Zeroing received matters beyond the count:
// parseHeader compares this same packet with lastSeq, gets a difference of 0, and would drop it as
// a repeat if received were not zero.
void resetSequence(RxChannelState& rx, RxSequenceState& seq, uint16_t s) {
    rtpStore(seq.received, 0u);
    rtpStore(seq.octets, 0u);
    seq.cycles = 0;
    seq.first = seq.highest = s;
    seq.wrapGuard = 0;
    rx.rtcpJitter = RtcpJitter{};
    rtpStore(rx.rfcJitter, 0u);
    rtpStore(rx.packets, 0u);
    rtpStore(rx.discards, 0u);
    rx.lastSeq = s;
    rx.firstPacket = 0;
    rtpOr(rx.flags, static_cast<uint16_t>(RX_TALKSPURT));
}

// Checks sequence and timestamp, then the header's length. Marks the packet
// discarded (silently where the sender is only restarting) in rx.flags.
void parseHeader(RxChannelState& rx, RxSequenceState& seq, const uint8_t* b, int length, RtpHeader* h) {
    h->marker = (b[1] & 0x80) != 0;
    h->pt = b[1] & 0x7F;
    h->seq = be16(b + 2);
    h->ts = be32(b + 4);
    h->ssrc = be32(b + 8);
    h->payload = nullptr;
    h->payloadLength = 0;
    if ((b[0] >> 6) != 2) {
        discard(rx, RTP_BAD_DATA);
        return;
    }
    if (rx.firstPacket)
        resetSequence(rx, seq, h->seq);
    // Sixteen-bit arithmetic makes 65535 followed by 0 a step of 1. Large values mean a packet
    // from behind: 990 after 1000 gives 65526.
    const uint16_t delta = static_cast<uint16_t>(h->seq - rx.lastSeq);
    if (delta == 0 && seq.received > 0) {
        vxLog(LOG_DEBUG, "Repeated packets seqNumber %x \n", h->seq);
        rtpOr(rx.flags, static_cast<uint16_t>(RX_DISCARD));
        return;
    }
    const int32_t step = static_cast<int32_t>(h->ts - rx.lastTs);
    // The next packet in sequence with a timestamp far from the last one is taken as a new
    // talkspurt, not as an error. fifoWriteLocked then clears the spurt maximum and the resync
    // countdown.
    if (delta == 1 && (step >= 8000 || step <= -8000) && seq.received > 0) {
        vxLog(LOG_INFO, "large time stamp jump -- %ld\n", static_cast<long>(step));
        rtpOr(rx.flags, static_cast<uint16_t>(RX_TALKSPURT));
    }
    if (rx.probation == 0) {
        // A jump this large is either a stray packet or a restarted sender. The packet is tossed
        // and its successor remembered: after 100, packet 9000 is dropped and 9001 expected; if
        // 9001 comes next, the new numbering is accepted.
        if (delta >= 3000 && delta <= 65436) {
            if (h->seq == rx.expectedBadSeq) {
                vxLog(LOG_INFO, "Assume sender reset RTP seq number \n");
                rx.expectedBadSeq = kRxNoBadSeq;
                rtpOr(rx.flags, static_cast<uint16_t>(RX_REBASE));
                seq.highest = rx.lastSeq = h->seq;
                // The statistics restart with the packet after this one, since resetSequence runs
                // at the top of the next call.
                rx.firstPacket = 1;
                rx.badSeqCount++;
            } else {
                rx.expectedBadSeq = static_cast<uint16_t>(h->seq + 1);
                vxLog(LOG_DEBUG, "toss a RTP packet dues large jump on seq number\n");
                rtpOr(rx.flags, static_cast<uint16_t>(RX_DISCARD | RX_SILENT));
                return;
            }
        } else if (delta > 65436) {
            vxLog(LOG_DEBUG, "a packet comes in 2sec later, reset RTP fifo \n");
        } else {
            if (delta > 1)
                vxLog(LOG_DEBUG, "out of seq packets %d at time %ld \n", delta, static_cast<long>(h->ts));
            // Counts a wrap when the number falls from the upper half to the lower half. The guard
            // is then set to 16384 and drops by one per packet taken here, so a second crossing
            // soon afterwards is not counted again.
            if (h->seq < 32768 && rx.lastSeq >= 32768 && seq.wrapGuard < 0) {
                seq.cycles += 65536;
                seq.wrapGuard = 16384;
            }
            seq.wrapGuard--;
            seq.highest = rx.lastSeq = h->seq;
        }
    } else {
        rx.lastSeq = h->seq;
        // Two numbers in a row end the probation. At the start of a stream, packet 100 is dropped
        // and leaves probation at 1; 101 follows it and is accepted.
        if (delta == 1) {
            if (--rx.probation == 0) {
                // Counts the packet held back by probation as part of the stream, to match
                // seq.received, which includes it too. Otherwise the loss figure would be one too
                // low.
                seq.first = static_cast<uint16_t>(h->seq - 1);
                seq.highest = h->seq;
                rtpOr(rx.flags, static_cast<uint16_t>(RX_TALKSPURT));
            } else {
                rtpOr(rx.flags, static_cast<uint16_t>(RX_DISCARD | RX_SILENT));
                return;
            }
        } else {
            rx.probation = 1;
            rtpOr(rx.flags, static_cast<uint16_t>(RX_DISCARD | RX_SILENT));
            return;
        }
    }
    // Packets tossed above do not reach this line, so the next timestamp step is measured from one
    // that passed the sequence checks.
    rx.lastTs = h->ts;
    // The low four bits of the first byte count the contributing sources, four bytes each: two of
    // them make a 20-byte header.
    int header = 12 + 4 * (b[0] & 0x0F);
    if (length < header) {
        discard(rx, RTP_BAD_DATA);
        return;
    }
    if (b[0] & 0x10) {
        // The extension's own four bytes must be present before its length field can be read.
        if (length < header + 4) {
            discard(rx, RTP_BAD_DATA);
            return;
        }
        // The field counts 32-bit words after the four-byte extension header, so a value of 3 adds
        // 16 bytes in all. The length is tested again because the field comes from the packet.
        header += 4 + 4 * be16(b + header + 2);
        if (length < header) {
            discard(rx, RTP_BAD_DATA);
            return;
        }
    }
    int payload = length - header;
    if (b[0] & 0x20) {
        // Padding: its count is the last byte and covers at least itself.
        const int pad = b[length - 1];
        if (pad == 0 || pad > payload) {
            discard(rx, RTP_BAD_DATA);
            return;
        }
        payload -= pad;
    }
    h->payload = b + header;
    h->payloadLength = payload;
}

// ---- delay sample ----------------------------------------------------------

void delaySample(RxChannelState& rx, uint32_t ts) {
    const uint32_t transit = rx.clock() - ts;
    int32_t sample = static_cast<int32_t>(transit - rx.transitBase);
    // A packet quicker than the base becomes the new base with sample 0: against a base of 1000, a
    // transit of 980 moves it to 980. RX_REBASE forces the same after a stream change.
    if (sample < 0 || (rtpRead(rx.flags) & RX_REBASE)) {
        sample = 0;
        rtpCount(rx.rebases);
        rx.transitBase = rx.transitMin = transit;
        rx.windowCount = 0;
        rx.tooLargeCount = 0;
        rtpAnd(rx.flags, static_cast<uint16_t>(~RX_REBASE));
    } else {
        const uint32_t s = static_cast<uint32_t>(sample);
        jitterEvent(JT_IN_JITTER, chanOf(rx), s, ts, transit, rx.delayTarget);
        if (s > rx.maxDelay)
            rx.maxDelay = s;
        if (s > rx.maxDelaySpurt)
            rx.maxDelaySpurt = s;
        if (s >= rx.tooLargeThreshold) {
            // Stored before the discard because its log line prints rx.sample.
            rx.sample = sample;
            discard(rx, RTP_JITTER_TOO_LARGE);
            // The count goes back to zero at a rebase and not at a good packet, so the large
            // samples need not be consecutive. The 51st sets the flag and the next sample starts
            // from a new base.
            if (++rx.tooLargeCount > 50)
                rtpOr(rx.flags, static_cast<uint16_t>(RX_REBASE));
        }
        // Finds the lowest transit since the window began. When 100 packets pass without a lower
        // one, that minimum becomes the base, which lets the base rise if the sender's clock runs
        // slower than ours. A falling transit needs no window, as a negative sample rebases at
        // once.
        if (static_cast<int32_t>(transit - rx.transitMin) < 0) {
            rx.transitMin = transit;
            rx.windowCount = 0;
        } else if (++rx.windowCount >= 100) {
            rx.transitBase = rx.transitMin;
            rx.transitMin = transit;
            rx.windowCount = 0;
        }
    }
    rx.sample = sample;
}

// ---- payload split ---------------------------------------------------------

struct Frame {
    const uint8_t* data;
    uint16_t length;  // bytes copied
    uint8_t type;
    // Kept apart from length because 320-byte frames do not fit in a byte. They are stored as 160
    // and RTPFifo doubles the value again.
    uint8_t stored;   // the descriptor's length byte
    // Timestamp units the frame covers; storeFrames adds it to find the next frame's slot.
    uint16_t span;
};

// Splits the payload into at most six frames: their count (0: not stored), or
// -1 with the packet discarded. *span is the packet's timestamp span.
int splitPayload(RxChannelState& rx, const RtpHeader& h, Frame* out, uint32_t* span) {
    const uint8_t* d = h.payload;
    const int n = h.payloadLength;
    *span = 0;
    // Accepted but not stored: with a count of 0 RTPReceive skips the FIFO and does not count a
    // discard.
    if (h.pt == 4)
        return 0;
    if (h.pt > 25) {
        int size = 0, inc = 0, most = 0;
        if (rx.codec == 39) {
            size = 38, inc = 160, most = 3;
        } else if (rx.codec == 40) {
            size = 50, inc = 240, most = 2;
        } else {
            vxLog(LOG_INFO, "Dynamic payload type (%d) not supported\n", h.pt);
            discard(rx, RTP_BAD_PACKET_SIZE);
            return -1;
        }
        // The payload must be a whole number of frames within the codec's limit. For codec 39, 76
        // bytes are two frames of 38 with a span of 320; 77 bytes, or 152, are refused.
        if (n == 0 || n % size != 0 || n / size > most) {
            discard(rx, RTP_BAD_PACKET_SIZE);
            return -1;
        }
        const int count = n / size;
        for (int k = 0; k < count; ++k)
            out[k] = {d + k * size, static_cast<uint16_t>(size), static_cast<uint8_t>(h.pt),
                      static_cast<uint8_t>(size), static_cast<uint16_t>(inc)};
        *span = static_cast<uint32_t>(count * inc);
        return count;
    }
    switch (h.pt) {
    case 0:
    case 8:
    case 9: {
        // Up to four full frames plus a tail of at most 7 bytes, hence the limit of 327. The tail
        // becomes a short frame of its own: 164 bytes give 80, 80 and 4 with a span of 164.
        const int r = n % 80;
        if (n < 80 || n > 327 || r > 7) {
            discard(rx, RTP_BAD_PAYLOAD_SIZE);
            return -1;
        }
        int count = 0;
        for (int at = 0; at < n; at += 80) {
            const int len = n - at >= 80 ? 80 : n - at;
            out[count++] = {d + at, static_cast<uint16_t>(len), static_cast<uint8_t>(h.pt),
                            static_cast<uint8_t>(len), static_cast<uint16_t>(len)};
        }
        *span = static_cast<uint32_t>(n);
        return count;
    }
    case 12:
    case 25: {
        // Two bytes per timestamp unit: 640 bytes are two frames of 320 with a span of 320. A tail
        // of up to 31 bytes is tolerated but not stored.
        const int r = n % 320;
        if (n < 320 || n > 1311 || r > 31) {
            discard(rx, RTP_BAD_PAYLOAD_SIZE);
            return -1;
        }
        int count = 0;
        for (int at = 0; at + 320 <= n; at += 320)
            out[count++] = {d + at, 320, static_cast<uint8_t>(h.pt), 160, 160};
        *span = static_cast<uint32_t>(n / 2);
        return count;
    }
    case 13:
        // The length is capped to fit the descriptor's byte. An empty payload is allowed and still
        // occupies one frame period.
        out[0] = {d, static_cast<uint16_t>(n > 255 ? 255 : n), 13, static_cast<uint8_t>(n > 255 ? 255 : n),
                  static_cast<uint16_t>(rx.framePeriod)};
        *span = static_cast<uint32_t>(rx.framePeriod);
        return 1;
    case 18: {
        int count = 0, at = 0;
        while (at < n && count < 6) {
            // Full frames are 10 bytes, and a 2-byte frame is accepted only as the last piece. 22
            // bytes split into 10, 10 and 2 with a span of 240; 25 bytes leave 5 over and are
            // refused below.
            const int len = n - at >= 10 ? 10 : (n - at == 2 ? 2 : 0);
            if (len == 0)
                break;
            // The short frame is marked 134 so that it can be told apart in the FIFO; RTPFifo
            // reports it as type 18 again, with its length of 2.
            out[count++] = {d + at, static_cast<uint16_t>(len), static_cast<uint8_t>(len == 10 ? 18 : 134),
                            static_cast<uint8_t>(len), 80};
            at += len;
        }
        // Also catches a payload with more than six frames, because the loop stops at the size of
        // the caller's array.
        if (at != n || count == 0) {
            discard(rx, RTP_BAD_PACKET_SIZE);
            return -1;
        }
        *span = static_cast<uint32_t>(80 * count);
        return count;
    }
    default:
        discard(rx, RTP_BAD_PAYLOAD_TYPE);
        return -1;
    }
}

// ---- FIFO write ------------------------------------------------------------

void storeFrames(RxChannelState& rx, RtpFifoStore& f, uint32_t ts, const Frame* frames, int count) {
    uint32_t at = ts;
    for (int k = 0; k < count; ++k) {
        const uint16_t di = f.nextDesc;
        f.nextDesc = static_cast<uint16_t>((f.nextDesc + 1) % kFifoDescriptors);
        // The wrap is tested before the copy and a frame is not split. One that starts just below
        // kFifoRing runs past it, so the data array needs room for the longest frame beyond that
        // point.
        if (f.nextOffset >= kFifoRing)
            f.nextOffset = 0;
        FifoDescriptor& d = f.desc[di];
        d.type = frames[k].type;
        d.length = frames[k].stored;
        d.offset = f.nextOffset;
        memcpy(f.data + f.nextOffset, frames[k].data, frames[k].length);
        // Rounds up to a multiple of four: 38 bytes take 40, 10 bytes take 12.
        f.nextOffset = static_cast<uint16_t>(f.nextOffset + ((frames[k].length + 3u) & ~3u));
        f.slots[slotOf(rx, at)] = di;
        at += frames[k].span;
    }
}

uint32_t ceilDiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// Stores one packet's frames and moves the read point (process lock held: the read point,
// the filters and the resync countdown are RTPFifo's too). False when the packet came too late.
bool fifoWriteLocked(int c, uint32_t ts, const Frame* stored, int count, uint32_t span, int egress) {
    RxChannelState& rx = gRx[c];
    RtpFifoStore& f = gFifo[c];
    // Holds 64 times a running mean of the time from the last FIFO read to a packet's arrival.
    rx.interArrival += (rx.clock() - rx.lastReadTime) - rx.interArrival / 64;
    if (rtpRead(rx.flags) & RX_TALKSPURT) {
        rx.maxDelaySpurt = 0;
        rx.resyncCountdown = kRxCountdownOff;
    }
    const bool resynced = (rtpRead(rx.flags) & RX_RESYNC) != 0;
    // The new stream shares no timestamps with the old one, so the write point is set outright and
    // the filters restart from the configured jitter. With running at 0 and resynced true, the
    // code below picks a new read point.
    if (resynced) {
        rtpAnd(rx.flags, static_cast<uint16_t>(~RX_RESYNC));
        rx.writeTs = ts + span;
        rx.running = 0;
        rx.J = 16 * rx.initJitter;
        rx.A = rx.D = rx.S = 0;
        vxLog(LOG_DEBUG, "RTP fifo Resync %ld--%ld \n", static_cast<long>(ts), static_cast<long>(span));
    }
    rx.phase = static_cast<int16_t>(span);
    const uint32_t period = rx.framePeriod > 0 ? static_cast<uint32_t>(rx.framePeriod) : 80;
    const uint32_t s = rx.sample > 0 ? static_cast<uint32_t>(rx.sample) : 0;
    // The wait this packet still needs: the target less the delay it has already suffered, and not
    // below zero.
    const uint32_t lead = rx.delayTarget - (s < rx.delayTarget ? s : rx.delayTarget);
    uint32_t frames;  // of the frame period between the new read point and the packet
    // Keeps the read point roughly between one and two minLead behind the packet. With minLead 240
    // and period 80, a stream not yet running gets 6 frames, a lead of 100 gets 3, 300 gets 4 and
    // 600 gets 6. At 6 frames, timestamp 8000 would start reading at 7520.
    if (!rx.running)
        frames = ceilDiv(2 * rx.minLead, period);
    else if (lead < rx.minLead)
        frames = ceilDiv(rx.minLead, period);
    else if (lead > 2 * rx.minLead)
        frames = 2 * rx.minLead / period;
    else
        frames = ceilDiv(lead, period);
    const uint32_t point = ts - frames * period;
    // A pending read point has been chosen but not yet taken up by RTPFifo, so it counts as the
    // real one when judging lateness.
    const uint32_t ref = rx.pendingRead != 0 ? rx.pendingRead : rx.readTs;
    const bool late = static_cast<int32_t>(ts - ref) < 0;
    if (!rx.running && !resynced && rx.pendingRead != 0) {
        // Before the first read the read point of the stream's first packet stays: a later or
        // reordered packet must not empty the frames stored before it.
        if (static_cast<int32_t>(ts - rx.writeTs) > 0)
            emptySlots(rx, f, rx.writeTs, ts);
    } else if (!rx.running || (static_cast<int32_t>(rx.writeTs - rx.readTs) <= 0 && egress <= 0)) {
        if (rx.running && late) {
            // The FIFO has run dry and the packet lies behind the read point. Up to 16000 units
            // back it is merely late and refused; further back the sender is taken to have
            // restarted its timestamps.
            if (ref - ts <= 16000)
                return false;
            vxLog(LOG_INFO, "Rx Timestamp has been reset from %d to %d.\n", static_cast<int>(ref),
                  static_cast<int>(point));
        }
        // RTPFifo moves to this point at its next call. The slots before the packet are emptied so
        // that the reader finds gaps there, not frames left from an earlier lap of the ring.
        rx.pendingRead = point;
        emptySlots(rx, f, point, ts);
        vxLog(LOG_DEBUG, "rtpPadSilentFrame\n");
    } else {
        if (late || rx.sample > 8191)
            return false;
        // Too far ahead to bridge with empty slots, so playout restarts near the packet.
        if (static_cast<int32_t>(ts - ref) > 8191) {
            rx.pendingRead = point;
            emptySlots(rx, f, point, ts);
        } else if (ts + span != rx.writeTs) {
            // Clears the gap left by missing packets. For a packet that follows directly, or one
            // that fills an earlier hole, the range is empty or negative and emptySlots returns at
            // once.
            emptySlots(rx, f, rx.writeTs, ts);
        }
    }
    storeFrames(rx, f, ts, stored, count);
    // A reordered packet lies before the write point and must not pull it back, or frames already
    // stored would be cut off.
    if (static_cast<int32_t>(ts + span - rx.writeTs) > 0)
        rx.writeTs = ts + span;
    return true;
}

// Process lock held: RTPFifo reads the delay target and a resync resets the filters.
void updateFilters(RxChannelState& rx) {
    const uint32_t s = rx.sample > 0 ? static_cast<uint32_t>(rx.sample) : 0;
    // Sixteen times a running mean. The subtraction may wrap below zero, but unsigned arithmetic
    // brings the sum back to the right value.
    rx.J += s - rx.J / 16;
    // A is the mean times 512. It jumps up at once when jitter grows and sinks by small steps when
    // it shrinks, so the delay is raised quickly and lowered with care. S treats the deviation D
    // the same way.
    if (rx.A < rx.J * 32)
        rx.A = rx.J * 32;
    else
        rx.A += rx.J / 16 - rx.A / 512;
    const int32_t dev = static_cast<int32_t>(s) - static_cast<int32_t>(rx.A / 512);
    rx.D += static_cast<uint32_t>(dev < 0 ? -dev : dev) - rx.D / 16;
    if (rx.S < rx.D * 32)
        rx.S = rx.D * 32;
    else
        rx.S += rx.D / 16 - rx.S / 512;
    rx.delayTarget = (rx.A + 2 * rx.S) / 512;
}

}  // namespace

// This and the next three accessors return the live record without taking a lock, or null for a
// channel out of range.
RxChannelState* rtpRx(int c) { return validChannel(c) ? &gRx[c] : nullptr; }
RxSequenceState* rtpSeq(int c) { return validChannel(c) ? &gSeq[c] : nullptr; }
RtpFifoStore* rtpFifoStore(int c) { return validChannel(c) ? &gFifo[c] : nullptr; }
StreamRecord* rtpStream(int c) { return validChannel(c) ? &gStream[c] : nullptr; }
const char* rtpDiscardText(int kind) {
    return kind >= 0 && kind < RTP_DISCARD_KINDS ? kDiscardText[kind] : "unknown";
}

void rtpSetLocalAddress(uint32_t address) { __atomic_store_n(&gLocalAddress, address, __ATOMIC_RELAXED); }
uint32_t rtpLocalAddress() { return __atomic_load_n(&gLocalAddress, __ATOMIC_RELAXED); }
void rtpSetMulticastJitter(uint32_t units) { __atomic_store_n(&gMulticastJitter, units, __ATOMIC_RELAXED); }
uint32_t rtpNoTalkerDiscards() { return rtpRead(gNoTalker); }
// Lets code outside RTPReceive refuse a packet. It raises the total itself because discard counts
// only by kind. Call it without the process lock, which discard may take.
void rtpRefuse(int c, int kind) {
    if (validChannel(c) && kind >= 0 && kind < RTP_DISCARD_KINDS) {
        discard(gRx[c], kind);
        rtpCount(gRx[c].discards);
    }
}

// ---- clocks ------------------------------------------------------------------

namespace {
uint32_t advanceClock(MediaClock& k, uint32_t divisor) {
    const uint32_t counter = static_cast<uint32_t>(rtpEnvSampleCounter());
    std::lock_guard<std::mutex> g(gClockLock);
    // The first reading after a reset starts the clock and returns the value unchanged, so the
    // counter's earlier history does not appear as a jump.
    if (!k.started) {
        k.started = true;
        k.last = counter;
        return k.value;
    }
    // The odd sample of the 8 kHz clock stays for the next reading, so it never drifts.
    const uint32_t units = (counter - k.last) / divisor;
    k.last += units * divisor;
    k.value += units;
    return k.value;
}
}  // namespace

uint32_t rtpClock16() { return advanceClock(gClk16, 1); }
uint32_t rtpClock8() { return advanceClock(gClk8, 2); }

void rtpClockReset() {
    jitterEvent(JT_RESET_CLOCK, 0, 0);
    std::lock_guard<std::mutex> g(gClockLock);
    gClk16 = {};
    gClk8 = {};
}

// ---- receive configuration ---------------------------------------------------

int rtpInitReceive(int c, uint32_t codec, uint32_t period) {
    (void)period;
    if (!validChannel(c))
        return -1;
    RxChannelState& rx = gRx[c];
    jitterEvent(JT_OPEN_PORT, static_cast<uint16_t>(c), codec, period);
    uint16_t pt;
    int16_t inc = 80, framePeriod = 80;
    uint32_t threshold = 8192;
    RtpClockFn clock = rtpClock8;
    // Maps the codec to payload type, frame period, clock and delay limit. An unknown codec
    // returns -1 before any channel state has been touched.
    switch (codec) {
    case 4: case 5: pt = 0; break;
    case 2: case 3: pt = 8; break;
    case 6: case 7: case 8: pt = 9; break;
    case 11: case 12: case 15: case 16: case 206: pt = 18; threshold = 81920; break;
    case 25: clock = rtpClock16; pt = 25; inc = framePeriod = 160; threshold = 4096; break;
    case 39: pt = 116; inc = framePeriod = 160; break;
    case 40: pt = 116; inc = framePeriod = 240; break;
    default: return -1;
    }
    const bool multicast = gStream[c].multicastRecv != 0;
    mtLock();
    // Both values are set by separate calls that may come before the open, so they are carried
    // over the memset. Everything else starts from zero, including the locked source and the
    // counters.
    const uint32_t talkerSlot = gSeq[c].talkerSlot;
    const int32_t dsp = rx.dspChannel;
    memset(&rx, 0, sizeof rx);
    memset(&gSeq[c], 0, sizeof gSeq[c]);
    gSeq[c].talkerSlot = talkerSlot;
    rx.dspChannel = dsp;
    rx.channel = static_cast<int16_t>(c);
    rx.clock = clock;
    rx.codec = codec;
    rx.payloadType = pt;
    rx.increment = inc;
    rx.framePeriod = framePeriod;
    rx.tooLargeThreshold = threshold;
    rx.minLead = 240;
    rx.initJitter = multicast ? rtpRead(gMulticastJitter) : 320;
    memset(gFifo[c].slots, 0xFF, sizeof gFifo[c].slots);
    gFifo[c].nextDesc = 0;
    gFifo[c].nextOffset = 0;
    rx.lastFrameType = kFrameNone;
    rx.resyncCountdown = kRxCountdownOff;
    rx.J = 16 * rx.initJitter;
    // With these flags the first accepted packet sets both the FIFO position and the delay base.
    // They are stored after the memset and last until the step that handles each of them.
    rtpStore(rx.flags, static_cast<uint16_t>(RX_RESYNC | RX_ENABLED | RX_REBASE));
    rx.firstPacket = 1;
    rx.probation = 2;
    rx.expectedBadSeq = kRxNoBadSeq;
    rx.open = true;
    // The clock takes gClockLock while the process lock is held, as RTPFifo also does. Code
    // holding gClockLock must therefore not ask for the process lock.
    rx.lastReadTime = clock();
    mtUnlock();
    return 0;
}

// The mark survives rtpInitReceive but is cleared by RTPStopReceive, so it must be set again
// before a channel is reopened as a talker slot.
void rtpSetTalkerSlot(int c, bool on) {
    if (validChannel(c))
        gSeq[c].talkerSlot = on ? 1 : 0;
}

void rtpSetRxDspChannel(int c, int32_t dsp) {
    if (!validChannel(c))
        return;
    mtLock();
    // Setting the same DSP channel twice makes the previous one equal to the current one.
    gRx[c].previousDspChannel = gRx[c].dspChannel;
    gRx[c].dspChannel = dsp;
    mtUnlock();
}

// ---- receive -------------------------------------------------------------------

namespace {
RtpForkFn gForkReceived = nullptr, gForkSent = nullptr;  // set before the threads start
// The packet-capture copy of each channel: the last packet's first bytes (RTP thread's).
uint8_t gCapture[kRtpChannels][kRtpCaptureBytes];
uint16_t gCaptureLength[kRtpChannels];
void keepCapture(int c, const RtpPacketBuffer* p) {
    const uint16_t n = p->length < kRtpCaptureBytes ? p->length : static_cast<uint16_t>(kRtpCaptureBytes);
    memcpy(gCapture[c], p->data, n);
    rtpStore(gCaptureLength[c], n);
}
}  // namespace

void rtpSetForkHooks(RtpForkFn received, RtpForkFn sent) {
    gForkReceived = received;
    gForkSent = sent;
}
void rtpForkReceived(int c, const RtpPacketBuffer* p) {
    if (gForkReceived)
        gForkReceived(c, p);
}
void rtpForkSent(int c, const RtpPacketBuffer* p) {
    if (gForkSent)
        gForkSent(c, p);
}
// Copies at most size bytes and returns how many. The result is 0 for a bad channel or one with
// nothing captured, which is normal unless the general debug flag was on when packets came.
size_t rtpCapture(int c, uint8_t* out, size_t size) {
    if (!validChannel(c))
        return 0;
    const size_t n = std::min<size_t>(rtpRead(gCaptureLength[c]), size);
    memcpy(out, gCapture[c], n);
    return n;
}

// Takes ownership of p, and every path below frees it. The order matters: the talker is chosen
// first, the header sets the flags, decryption comes before the payload is used, and the delay
// sample before the FIFO write that depends on it.
void RTPReceive(RtpPacketBuffer* p) {
    if (p == nullptr)
        return;
    const uint32_t self = rtpLocalAddress();
    // Drops our own packets when they come back, as multicast can do. An address of 0 means none
    // is set and turns the test off.
    if (self != 0 && p->source == self) {
        rtpPacketFree(p);
        return;
    }
    // Twelve bytes are the fixed header, which selectTalker's SSRC argument and parseHeader read
    // without further checks.
    if (p->length < 12 || p->length > kRtpMaxDatagram) {
        if (validChannel(p->channel))
            discard(gRx[p->channel], RTP_BAD_DATA);
        rtpPacketFree(p);
        return;
    }
    const uint8_t* b = p->data;
    const int c = selectTalker(p, be32(b + 8));
    if (c == kRtpNoChannel) {
        vxLog(LOG_DEBUG, "no talk\n");
        rtpPacketFree(p);
        return;
    }
    RxChannelState& rx = gRx[c];
    RxSequenceState& seq = gSeq[c];
    // RTPStopReceive clears open under the same lock.
    mtLock();
    const bool open = rx.open;
    mtUnlock();
    if (!open) {
        vxLog(LOG_DEBUG, "Toss a packet, EGRESS stopped \n");
        rtpPacketFree(p);
        return;
    }
    // Clears the flags that describe a single packet, such as discard, silent and talkspurt. The
    // three kept ones outlive it, and selectTalker may just have set two of them.
    rtpAnd(rx.flags, static_cast<uint16_t>(RX_RESYNC | RX_ENABLED | RX_REBASE));
    RtpHeader h;
    parseHeader(rx, seq, b, p->length, &h);
    if (gStream[c].srtpAlgorithm != 0 && !(rtpRead(rx.flags) & RX_DISCARD)) {
        int length = p->length;
        if (rtpEnvUnprotect(c, p->data, &length) != 0) {
            rtpPacketFree(p);
            return;
        }
        // Unprotecting shortens the packet, so the payload shrinks by the same amount: from 182 to
        // 172 bytes, a payload of 170 becomes 160. h.payload still points into p->data, where the
        // result is expected.
        h.payloadLength -= p->length - length;
        if (h.payloadLength < 0)
            rtpOr(rx.flags, static_cast<uint16_t>(RX_DISCARD));
    }
    if (h.payload == nullptr && !(rtpRead(rx.flags) & RX_DISCARD))
        vxLog(LOG_INFO, "RTP data NULL ptr\n");
    if (rtpRead(debugFlags) & VX_DBG_GENERAL)
        keepCapture(c, p);
    if (rtpRead(rx.forkWord) & 0x80000000u)
        rtpForkReceived(c, p);
    // Leaves before seq.received is raised, so these packets appear in nonVoice alone.
    if (h.pt >= 26 && rx.codec != 39 && rx.codec != 40) {
        const uint32_t n = rtpCount(rx.nonVoice);
        if (n % 500 < 3)
            vxLog(LOG_INFO, "RTP Receive- packets discarded due to non-voce payloadtype %d,  count %d\n", h.pt, n);
        rtpPacketFree(p);
        return;
    }
    // Counts the packets about to be discarded as well, repeats included. The loss figure in
    // rtpCountersLog is built on this.
    const uint32_t received = rtpCount(seq.received);
    rtpCount(seq.octets, static_cast<uint32_t>(p->length));
    if (received % 500 == 0)
        vxLog(LOG_DEBUG, "RTP RX: receive %d RTP packets from talker %d\n", received, c);
    if (received == 1)
        nowTv(&rx.firstReceive);
    if (!(rtpRead(rx.flags) & RX_ENABLED) || (rtpRead(rx.flags) & RX_DISCARD)) {
        if ((rtpRead(rx.flags) & RX_DISCARD) && !(rtpRead(rx.flags) & RX_SILENT))
            rtpCount(rx.discards);
        rtpPacketFree(p);
        return;
    }
    // May itself set RX_DISCARD for excessive delay, which is why the flag is tested again before
    // and after the split.
    delaySample(rx, h.ts);
    rtcpJitterSample(&rx.rtcpJitter, h.ts, rx.clock());
    rtpStore(rx.rfcJitter, rtcpJitterValue(&rx.rtcpJitter));
    rtpCount(rx.packets);
    if (h.marker) {
        // Must come before the FIFO write, where the flag is read.
        rtpOr(rx.flags, static_cast<uint16_t>(RX_TALKSPURT));
        jitterEvent(JT_M_BIT, static_cast<uint16_t>(c), h.seq, h.ts, rtpRead(rx.packets));
    }
    Frame frames[6];
    uint32_t span = 0;
    int count = 0;
    if (!(rtpRead(rx.flags) & RX_DISCARD))
        count = splitPayload(rx, h, frames, &span);
    if (rtpRead(rx.flags) & RX_DISCARD) {
        vxLog(LOG_DEBUG, " toss received voice frame \n");
        rtpCount(rx.discards);
        rtpPacketFree(p);
        return;
    }
    if (count > 0) {
        const int dsp = rx.dspChannel;
        // Asked before the process lock is taken. Without a DSP channel the answer is 0, so a dry
        // FIFO may restart at once.
        const int egress = dsp >= 0 ? rtpEnvEgressFrames(dsp) : 0;
        mtLock();
        const bool stored = fifoWriteLocked(c, h.ts, frames, count, span, egress);
        // Runs after the write, so this packet was placed by the target of its predecessors. A
        // refused packet does not affect the filters.
        if (stored)
            updateFilters(rx);
        jitterEvent(stored ? JT_QUE_NORMAL : JT_QUE_UNDERRUN, static_cast<uint16_t>(c), rx.writeTs - rx.readTs, h.seq,
                    h.ts, rx.readTs, rx.writeTs, stored ? static_cast<uint32_t>(count) : rtpRead(rx.late));
        mtUnlock();
        if (!stored) {
            // Done after the unlock because discard takes the lock for this kind.
            discard(rx, RTP_JITTER_TOO_LATE);
            rtpCount(rx.late);
            rtpCount(rx.discards);
        }
    }
    rtpPacketFree(p);
}

// Delivers the frame for the current read point and moves it on by *advance. A null result means
// nothing to play, with *type telling silence from comfort noise. The data is not copied: the
// pointer leads into the FIFO store and must be used before the ring comes round. *resync is a
// hint that the queue stays too deep, with 2 stronger than 1.
const uint8_t* RTPFifo(int c, uint16_t* type, uint16_t* length, uint16_t* advance, int* resync, int lateFrames) {
    *resync = 0;
    if (!validChannel(c)) {
        *type = kFrameCn, *length = 80, *advance = 80;
        return nullptr;
    }
    RxChannelState& rx = gRx[c];
    RtpFifoStore& f = gFifo[c];
    rtpCount(rx.requests);
    mtLock();
    if (!rx.open || !(rtpRead(rx.flags) & RX_ENABLED) || rx.clock == nullptr) {
        mtUnlock();
        *type = kFrameCn, *length = 80, *advance = 80;
        return nullptr;
    }
    const uint32_t late = lateFrames > 0 ? static_cast<uint32_t>(lateFrames) : 0;
    const uint32_t now = rx.clock();
    // The writer only proposes a read point; it takes effect here, so the position does not change
    // between two reads without the reader noticing.
    if (rx.pendingRead != 0) {
        rx.readTs = rx.pendingRead;
        rx.pendingRead = 0;
        rx.running = 1;
        rtpCount(rx.resets);
        rx.over = rx.under = 0;
        jitterEvent(JT_RESET_FIFO, static_cast<uint16_t>(c), rx.readTs, rx.writeTs, rx.writeTs - rx.readTs,
                    rx.delayTarget, rtpRead(rx.resets));
    }
    // Timestamp units waiting to be read. Before the first packet has set a read point the depth
    // is -1, which is handled as empty.
    const int32_t depth = rx.running ? static_cast<int32_t>(rx.writeTs - rx.readTs) : -1;
    rx.lastReadTime = now;
    const bool dyn39 = rx.codec == 39 && rx.payloadType > 25, dyn40 = rx.codec == 40 && rx.payloadType > 25;
    const uint32_t frameMs = dyn39 ? 20 : dyn40 ? 30 : 10;
    // Frames the caller is behind count as extra depth: two late 20 ms frames add 320 units.
    const uint32_t lateUnits = late * frameMs * 8;
    const uint32_t d0 = depth > 0 ? static_cast<uint32_t>(depth) : 0;
    // Moving sum over 64 reads: the oldest entry leaves before its place is overwritten. The
    // entries start at zero after an open, so the average climbs during the first 64 reads.
    rx.depthSum -= rx.depthHistory[rx.depthIndex];
    rx.depthHistory[rx.depthIndex] = d0 + lateUnits;
    rx.depthSum += d0 + lateUnits;
    rx.depthIndex = (rx.depthIndex + 1) % 64;
    rx.depthAverage = rx.depthSum / 64;
    if (depth < 1) {
        rx.over = rx.under = 0;
    } else if (rx.delayTarget + rx.initJitter < d0 + lateUnits && rx.delayTarget + rx.initJitter < rx.depthAverage) {
        rx.over++;
        rx.under = 0;
    } else if (rx.delayTarget <= rx.depthAverage) {
        rx.under = 0;
    } else {
        rx.over = 0;
        if (d0 + lateUnits < rx.delayTarget)
            rx.under++;
    }
    const uint32_t req = rtpRead(rx.requests);
    if (req % 512 == 0)
        jitterEvent(JT_COUNTERS, static_cast<uint16_t>(c), req, rtpRead(rx.packets), rtpRead(rx.discards),
                    rtpRead(rx.late), rtpRead(rx.nullReads), rtpRead(rx.skips), rtpRead(rx.resets));
    if (req % 512 == 0)
        vxLog(LOG_DEBUG, "RTPFifo: depth=%ld+%ld, avgdepth=%ld, fifodelay=%ld\n", static_cast<long>(depth),
              static_cast<long>(lateUnits), static_cast<long>(rx.depthAverage), static_cast<long>(rx.delayTarget));
    const uint16_t silence = rx.lastFrameType == kFrameCn ? kFrameCn : kFrameNone;
    if (depth < 1) {
        rtpCount(rx.fifoEmpty);
        vxLog(LOG_DEBUG, "fifo empty %d %ld %ld\n", c, static_cast<long>(rx.readTs), static_cast<long>(rx.writeTs));
        // The read point stays where it is during an empty read, while the talker ages by one step
        // towards losing its slot.
        rtpDecrementToZero(rx.talkerAge);
        rx.resyncCountdown = kRxCountdownOff;
        uint16_t adv = 80;
        if (rx.payloadType == 25)
            adv = 160;
        else if (rx.payloadType == 131 || rx.payloadType == 132)
            adv = 240;
        if (dyn39)
            adv = 160;
        else if (dyn40)
            adv = 240;
        jitterEvent(JT_OUT_EMPTY_FIFO, static_cast<uint16_t>(c), static_cast<uint32_t>(depth), rx.readTs, rx.writeTs,
                    adv, rtpRead(rx.nullReads));
        mtUnlock();
        *type = silence, *length = 0, *advance = adv;
        rtpCount(rx.nullReads);
        return nullptr;
    }
    uint32_t slot = slotOf(rx, rx.readTs);
    // Shortens a queue that has been too deep by dropping one frame period. An empty slot costs no
    // speech and may go after 5 such reads, a real frame after 10. The counter then restarts,
    // which spreads the drops out.
    if (rx.over > 9 || (rx.over > 4 && f.slots[slot] == kSlotEmpty)) {
        // Remembers the dropped frame's type, so a following gap is still filled with the matching
        // kind of silence.
        if (f.slots[slot] != kSlotEmpty)
            rx.lastFrameType = f.desc[f.slots[slot]].type;
        rx.readTs += static_cast<uint32_t>(rx.increment);
        rtpCount(rx.skips);
        jitterEvent(JT_REMOVE_FRAME, static_cast<uint16_t>(c), d0, rx.readTs, rx.writeTs, rx.over, rtpRead(rx.skips));
        f.slots[slot] = kSlotEmpty;
        rx.over = 0;
        slot = slotOf(rx, rx.readTs);
    }
    const uint8_t* data = nullptr;
    uint16_t outType = kFrameNone, outLength = 0, adv = 80;
    // Moves the read point back until the distance to the write point is a multiple of m. A
    // distance of 250 with m = 80 leaves 10, so readTs drops by 70 and the distance becomes 320.
    // It is used on empty slots, where the extra time is silence.
    auto realign = [&](uint32_t m) {
        const uint32_t r = (rx.writeTs - rx.readTs) % m;
        if (r != 0) {
            rx.readTs += r - m;
            jitterEvent(JT_INSERT_FRAME, static_cast<uint16_t>(c), m - r, rx.readTs, rx.writeTs, rx.writeTs - rx.readTs);
        }
    };
    if (f.slots[slot] == kSlotEmpty) {
        vxLog(LOG_DEBUG, "empty time slot: %d fifo %ld %d\n", static_cast<int>(slot), static_cast<long>(depth), c);
        if (dyn39)
            adv = 160;
        else if (dyn40)
            adv = 240;
        else
            switch (rx.payloadType) {
            case 20: case 3: adv = 160; break;
            case 18: adv = 80; break;
            case 25: realign(160); adv = 160; break;
            case 131: case 132: adv = 240; break;
            default: realign(80); adv = 80; break;
            }
        outType = rx.lastFrameType == kFrameCn ? kFrameCn : kFrameNone;
        rtpCount(rx.nullReads);
    } else {
        if (rx.firstToDsp.tv_sec == 0 && rx.firstToDsp.tv_usec == 0)
            nowTv(&rx.firstToDsp);
        const FifoDescriptor d = f.desc[f.slots[slot]];
        // Without this the same frame would be played again when the ring comes back to the slot.
        f.slots[slot] = kSlotEmpty;
        rx.lastFrameType = d.type;
        data = f.data + d.offset;
        outLength = d.length;
        if (d.type > 25 && (dyn39 || dyn40)) {
            outType = d.type, adv = dyn39 ? 160 : 240;
        } else {
            switch (d.type) {
            case 13: outType = 13, adv = static_cast<uint16_t>(rx.increment); break;
            case 0: case 8: case 9: outType = d.type, adv = 80; break;
            // The length byte holds half the size, so 160 becomes 320 again.
            case 12: case 25: outType = d.type, outLength = static_cast<uint16_t>(d.length * 2), adv = 160; break;
            case 18: case 134: outType = 18, adv = 80; break;
            case 131: case 132: case 133: outType = 4, adv = 240; break;
            // An unexpected type is reported as a gap of 80 units and its data is not handed out.
            default: outType = kFrameNone, outLength = 80, adv = 80, data = nullptr; break;
            }
        }
    }
    jitterEvent(data ? JT_OUT_NORMAL : JT_OUT_EMPTY_SLOT, static_cast<uint16_t>(c), d0, rx.readTs, rx.writeTs, outType,
                data ? outLength : adv, data ? adv : rtpRead(rx.nullReads));
    rx.readTs += adv;
    const uint32_t inc = rx.increment > 0 ? static_cast<uint32_t>(rx.increment) : 80;
    // The depth to be expected: the target plus the span of the latest packet, since a whole
    // packet arrives at once.
    const uint32_t computed = rx.delayTarget + static_cast<uint32_t>(rx.phase > 0 ? rx.phase : 0);
    if (rx.resyncCountdown != kRxCountdownOff) {
        if (d0 < inc)
            rx.resyncCountdown = kRxCountdownOff;
        else if (rx.resyncCountdown > 0)
            rx.resyncCountdown--;
    }
    // Compares in whole frames. With increment 80, target 337 and a packet span of 160, 497 units
    // make 6 frames, so a depth of 560 is already too much.
    if (d0 / inc > computed / inc) {
        // A hundred frames or more ask for a resync at once. A smaller excess starts a countdown
        // from 1100 reads: after 400 of them *resync becomes 1, and at zero it is 2 and the
        // countdown ends. One read with a normal depth cancels it.
        if (d0 >= 100 * inc) {
            *resync = 1;
        } else if (rx.resyncCountdown == kRxCountdownOff) {
            rx.resyncCountdown = 1100;
        } else if (rx.resyncCountdown <= 700) {
            *resync = 1;
        }
        if (*resync == 1 && rx.resyncCountdown == 0) {
            rx.resyncCountdown = kRxCountdownOff;
            *resync = 2;
        }
    } else {
        rx.resyncCountdown = kRxCountdownOff;
    }
    mtUnlock();
    if (data == nullptr) {
        const uint32_t n = rtpRead(rx.nullReads);
        if (n % 256 == 0)
            vxLog(LOG_DEBUG, "Null Frame cnt=%d #req=%d #rst=%d #skip=%d\n", n, rtpRead(rx.requests),
                  rtpRead(rx.resets), rtpRead(rx.skips));
    }
    *type = outType, *length = outLength, *advance = adv;
    return data;
}

// Closes the channel but keeps its counters, so the logs still work until the next open clears
// them.
void RTPStopReceive(int c) {
    if (!validChannel(c))
        return;
    RxChannelState& rx = gRx[c];
    if (rx.badSeqCount != 0)
        vxLog(LOG_INFO, "RTPStopReceive- Sequence Number Big, SSRC %lx, Bad Sequence Count %d, Seq # %ld\n",
              static_cast<unsigned long>(gSeq[c].ssrc), rx.badSeqCount, static_cast<long>(rx.lastSeq));
    mtLock();
    rtpStore(rx.flags, static_cast<uint16_t>(0));
    // Makes the FIFO empty without touching the slots; rtpInitReceive clears those.
    rx.readTs = rx.writeTs;
    rtpStore(rx.talkerAge, uint16_t{3});
    rx.open = false;
    rx.lockedSource = 0;
    gSeq[c].talkerSlot = 0;
    mtUnlock();
    jitterEvent(JT_CLOSE_PORT, static_cast<uint16_t>(c), rtpRead(rx.packets), rtpRead(rx.discards), rtpRead(rx.late));
}

// ---- read errors -----------------------------------------------------------------

int rtpReadError(int c) {
    if (!validChannel(c))
        return -1;
    RxChannelState& rx = gRx[c];
    const uint32_t n = rtpCount(rx.readErrors);
    if (n < 10)
        return static_cast<int>(n);
    struct timeval now;
    nowTv(&now);
    const bool armed = rx.readErrorDeadline.tv_sec != 0 || rx.readErrorDeadline.tv_usec != 0;
    // From the tenth error on, the first call without a deadline sets one 15 seconds ahead.
    if (!armed) {
        rx.readErrorDeadline = now;
        rx.readErrorDeadline.tv_sec += 15;
        return static_cast<int>(n);
    }
    // Checked at every twentieth error, such as 21, 41 and 61, so giving up needs both elapsed
    // time and continuing errors. Clearing the deadline makes the next error start a new 15
    // seconds.
    if (n % 20 == 1 && timercmp(&now, &rx.readErrorDeadline, >)) {
        rtpNoteLastError(c, &now);
        vxLog(LOG_ERR, "RTPTHREAD- Timeout/Exessive UDP errors read from channel %d\n", c);
        rx.readErrorDeadline = {};
        return -1;
    }
    return static_cast<int>(n);
}

void rtpEmptyRead(int c) {
    if (validChannel(c))
        rtpCount(gRx[c].emptyReads);
}
void rtpBadDescriptor(int c) {
    if (validChannel(c))
        rtpCount(gRx[c].badDescriptors);
}

// ---- diagnostic logs ---------------------------------------------------------------

void rtpCountersLog(int c) {
    if (!validChannel(c))
        return;
    const RxChannelState& rx = gRx[c];
    const StreamRecord& s = gStream[c];
    // The sequence numbers the stream has covered, wraps included: first 65530, one wrap and
    // highest 5 give 65536 + 5 - 65530 + 1 = 12.
    const uint32_t expected = gSeq[c].cycles + gSeq[c].highest - gSeq[c].first + 1;
    // Signed because repeated packets count as received and can push the figure below zero.
    const int32_t lost = static_cast<int32_t>(expected - rtpRead(gSeq[c].received));
    vxLog(LOG_DEBUG, "RTP RX-- Chan=%d count=%d discard=%d lost=%d Late=%d \nRTP TX-- count=%d err=%ld VAD=%d\n", c,
          rtpRead(rx.packets), rtpRead(rx.discards), lost, rtpRead(rx.late), rtpRead(s.packetsSent),
          static_cast<long>(rtpRead(s.sendErrors)), rtpRead(s.vad));
}

void rtpJitterLog(int c) {
    if (!validChannel(c))
        return;
    const RxChannelState& rx = gRx[c];
    // J and D are kept at 16 times their value, A and S at 512 times, so the divisions here and
    // below bring them back to timestamp units.
    vxLog(LOG_DEBUG, "AVG JITTER = %d, MAX JITTER = %d, FLUSHED = %d, DSP_LATE = %d\n", rx.J / 16, rx.maxDelay,
          rtpRead(rx.skips), rtpRead(rx.late));
    vxLog(LOG_DEBUG, "NF/kISRFlsh = %d, A = %d, INV_PAYLOAD = %d, INV_NoFrameType = %d\n", rtpRead(rx.nullReads),
          rx.A / 512, rtpRead(rx.discardKinds[RTP_BAD_PAYLOAD_TYPE]), rtpRead(rx.discardKinds[RTP_BAD_DATA]));
    vxLog(LOG_DEBUG, "DEPTH1,2 = %d, %d, DELAY = %d, AVG1,2 = %d, %d, STD1,2 = %d, %d\n",
          static_cast<int>(rx.writeTs - rx.readTs), 0, rx.delayTarget, rx.depthAverage, 0, rx.D / 16, rx.S / 512);
    vxLog(LOG_DEBUG, "CUR fifo = %d, CMPuted fifo  = %d, clcokOFF = %x, nextclockOFF = %x, PWM_LATE/kISRFlshNow= %d\n",
          static_cast<int>(rx.writeTs - rx.readTs), static_cast<int>(rx.delayTarget + static_cast<uint32_t>(rx.phase)), rx.readTs,
          rx.pendingRead, rtpRead(rx.lateUnits));
}

// Dumps channel 0, 1 or 2 alone. Any other number, negative ones included, dumps all three and
// adds the count of packets that found no talker slot.
void rtpStatsDump(int c) {
    auto one = [](int k) {
        const RxSequenceState& q = gSeq[k];
        rtpSelectDump(1);
        vxLog(LOG_DEBUG, "IP %lx, stm SSRC x%lx:%lu, age %u, stTime %u, MCst %ld\n",
              static_cast<unsigned long>(ntohl(q.source)), static_cast<unsigned long>(q.ssrc),
              static_cast<unsigned long>(q.ssrc), rtpRead(gRx[k].talkerAge), gRx[k].talkerStart,
              static_cast<long>(q.talkerSlot));
        rtpCountersLog(k);
        uint8_t head[12];
        // Skipped unless a full 12-byte header has been captured.
        if (rtpCapture(k, head, sizeof head) == sizeof head)
            vxLog(LOG_DEBUG, "last packet %02x%02x %02x%02x %02x%02x%02x%02x %02x%02x%02x%02x\n", head[0], head[1],
                  head[2], head[3], head[4], head[5], head[6], head[7], head[8], head[9], head[10], head[11]);
    };
    if (c >= 0 && c < 3) {
        one(c);
        return;
    }
    for (int k = 0; k < 3; ++k)
        one(k);
    vxLog(LOG_DEBUG, "packets discarded due to no talker buffer %u\n", rtpRead(gNoTalker));
}

// Puts all channels into the closed state, with open at zero, so RTPReceive and RTPFifo turn calls
// away until rtpInitReceive. Talker slot marks are lost as well.
void rtpRxResetAll() {
    for (int c = 0; c < kRtpChannels; ++c) {
        mtLock();
        memset(&gRx[c], 0, sizeof gRx[c]);
        gRx[c].clock = rtpClock8;
        // Zero is a valid DSP channel, so "none" has to be written explicitly after the memset.
        gRx[c].dspChannel = -1;
        gRx[c].previousDspChannel = -1;
        memset(&gSeq[c], 0, sizeof gSeq[c]);
        memset(gFifo[c].data, 0xFB, sizeof gFifo[c].data);
        memset(gFifo[c].slots, 0xFF, sizeof gFifo[c].slots);
        mtUnlock();
        // Called after the process lock is released.
        rtpStreamClear(c);
    }
    gNoTalker = 0;
    gLastSsrc = 0;
}
