// The RTCP schedule, the received compounds and the jitter estimate.
#include "vx_rtcp.h"

#include <string.h>
#include <sys/random.h>
#include <time.h>

#include <mutex>

#include "vxlog.h"

namespace {

// One remote source. A zeroed entry is a free slot, which is why clearing one is just assigning
// Source{}.
struct Source {
    uint32_t ssrc;
    bool used;
    uint32_t lastLsr, lastDlsr;  // what it last reported back to us
};

std::mutex gLock;  // everything below (a leaf lock)
RtcpHooks gHooks;  // set before threads start, read only afterwards
// Members and senders start at 1, not 0, and a BYE does not take senders below 1.
RtcpValues gValues{1, 1, 128, false, false};
Source gSources[kRtcpSources];
RtcpPeerView gPeers[kRtcpSessions];

// The monotonic clock keeps stored arrival times comparable when the wall clock is set.
uint64_t nowMs() {
    if (gHooks.nowMs != nullptr)
        return gHooks.nowMs();
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// Returns 0 to 255. GRND_NONBLOCK keeps a caller that holds gLock from waiting for entropy;
// without it, the low byte of the clock stands in.
uint32_t randomByte() {
    if (gHooks.randomByte != nullptr)
        return gHooks.randomByte() & 0xFFu;
    uint8_t b = 128;
    if (getrandom(&b, 1, GRND_NONBLOCK) != 1)
        b = static_cast<uint8_t>(nowMs());
    return b;
}

void ntpNow(uint32_t* s, uint32_t* f) {
    if (gHooks.ntpNow != nullptr) {
        gHooks.ntpNow(s, f);
        return;
    }
    struct timespec t;
    // NTP is wall time, hence CLOCK_REALTIME. 2208988800 is the seconds from 1900 to 1970, and
    // nanoseconds are scaled to 1/2^32 s, so 500000000 ns becomes 0x80000000.
    clock_gettime(CLOCK_REALTIME, &t);
    *s = static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) + 2208988800u);
    *f = static_cast<uint32_t>((static_cast<uint64_t>(t.tv_nsec) << 32) / 1000000000u);
}

// The NTP middle 32 bits of now.
uint32_t ntpMiddle() {
    uint32_t s = 0, f = 0;
    ntpNow(&s, &f);
    // Low half of the seconds over the high half of the fraction: units of 1/65536 s that wrap
    // about every 18 hours, so differences have to be taken modulo 2^32.
    return s << 16 | f >> 16;
}

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
size_t be16(const uint8_t* p) { return static_cast<size_t>(p[0]) << 8 | p[1]; }

int memberSlot(uint32_t ssrc) {
    for (int i = 0; i < kRtcpMemberSlots; ++i)
        if (gSources[i].used && gSources[i].ssrc == ssrc)
            return i;
    return -1;
}

// The slot of ssrc, made when there is none; -1 when the table is full.
int sourceSlot(uint32_t ssrc) {
    for (int i = 0; i < kRtcpSources; ++i)
        if (gSources[i].used && gSources[i].ssrc == ssrc)
            return i;
    // Free slots are tried only after the whole table was searched. Cleared slots leave holes, so
    // taking the first hole at once could enter an SSRC twice.
    for (int i = 0; i < kRtcpSources; ++i)
        if (!gSources[i].used) {
            gSources[i] = Source{ssrc, true, 0, 0};
            return i;
        }
    vxLog(LOG_WARNING, "RTCP: SSRC table overflow.\n");
    return -1;
}

// A report block about us: keeps LSR and DLSR and smooths the round trip.
void reportBlock(int channel, int slot, const uint8_t* b) {
    const uint32_t lsr = be32(b + 16), dlsr = be32(b + 20);
    gSources[slot].lastLsr = lsr;
    gSources[slot].lastDlsr = dlsr;
    // A zero LSR means the far end has had no sender report from us yet, so there is nothing to
    // time.
    if (lsr == 0)
        return;
    // RFC 3550: arrival - LSR - DLSR, all in 1/65536 s.
    int32_t units = static_cast<int32_t>(ntpMiddle() - lsr - dlsr);
    // Clock steps and rounding can bring the difference slightly below zero; its size is used
    // then.
    if (units < 0)
        units = -units;
    // 6554 units give 6554 * 1000 >> 16 = 100 ms. The product is 64-bit because 32 bits would
    // overflow from about 65 s on.
    const uint32_t sample = static_cast<uint32_t>((static_cast<uint64_t>(units) * 1000u) >> 16);
    // Zero doubles as "no sample yet". After that each sample weighs one eighth: 100 followed by
    // 180 gives (700 + 180) / 8 = 110.
    uint32_t& rtt = gPeers[channel].roundTripMs;
    // The first sample is taken whole, so the report is not an eighth of the truth for minutes.
    rtt = rtt == 0 ? sample : (7u * rtt + sample) / 8u;
}

// One packet of a checked compound; false ends the processing of the datagram.
bool processPacket(int channel, const uint8_t* p, size_t len, const RtcpChannelView& v) {
    const int count = p[0] & 0x1F;
    const int pt = p[1];
    if (pt == 200 || pt == 201) {
        // The bytes before the first report block: header and SSRC, plus 20 bytes of sender
        // information in an SR. The compound check only proves that a packet has its 4 header
        // bytes, so the length is tested again here.
        const size_t head = pt == 200 ? 28 : 8;
        if (len < head)
            return false;
        const uint32_t ssrc = be32(p + 4);
        // This has to come before sourceSlot, which enters the SSRC and would make every source
        // look known.
        if (memberSlot(ssrc) < 0) {
            ++gValues.members;
            if (pt == 200)
                ++gValues.senders;
        }
        const int slot = sourceSlot(ssrc);
        if (slot < 0)
            return false;
        if (pt == 200) {
            ++gPeers[channel].senderReports;
            // Only the source this channel listens to sets the LSR. Seconds 0xEB000010 and
            // fraction 0x80000000 give 0x00108000; the arrival time is kept beside it so that the
            // delay since that report can be worked out.
            if (ssrc == v.sourceSsrc && v.sourceSsrc != 0) {
                gPeers[channel].lsr = be32(p + 8) << 16 | be32(p + 12) >> 16;
                gPeers[channel].lsrArrivalMs = nowMs();
            }
        }
        // The count comes from the network, so the packet length bounds the loop too: a block that
        // is not wholly inside the packet is not read.
        for (int i = 0; i < count && head + 24u * static_cast<size_t>(i + 1) <= len; ++i) {
            const uint8_t* b = p + head + 24u * static_cast<size_t>(i);
            if (v.ourSsrc != 0 && be32(b) == v.ourSsrc)
                reportBlock(channel, slot, b);
        }
        return true;
    }
    if (pt == 202) {
        size_t at = 4;
        for (int i = 0; i < count && at + 4 <= len; ++i) {
            if (sourceSlot(be32(p + at)) < 0)
                return false;
            at += 4;
            // An item is a type, a length and the text, so the step is 2 plus the length. A lone
            // last byte has no length to read and is stepped over by itself.
            while (at < len && p[at] != 0)  // the items, up to END
                at += at + 1 < len ? 2u + p[at + 1] : 1u;
            // An END at offset 33 moves on to 36, while one at 36 moves to 40, as END always takes
            // at least one byte.
            at = (at + 4) & ~size_t{3};  // END and the padding to the next word
        }
        return true;
    }
    if (pt == 203) {
        for (int i = 0; i < count && 8u + 4u * static_cast<size_t>(i) <= len; ++i) {
            const uint32_t ssrc = be32(p + 4 + 4 * i);
            // The sender count drops only for the source this channel listens to.
            if (ssrc == v.sourceSsrc && gValues.senders > 1)
                --gValues.senders;
            const int m = memberSlot(ssrc);
            // Freeing the slot together with the count means that the same SSRC is counted afresh
            // if it reports again.
            if (m >= 0) {
                gSources[m] = Source{};
                if (gValues.members > 0)
                    --gValues.members;
            }
        }
        return true;
    }
    return false;  // APP ends it
}

}  // namespace

// Takes no lock, so it must run before other threads use the clocks. The hooks are copied; nullptr
// brings the system clocks and random source back.
void rtcpSetHooks(const RtcpHooks* hooks) { gHooks = hooks != nullptr ? *hooks : RtcpHooks{}; }

void rtcpValuesReset() {
    std::lock_guard<std::mutex> g(gLock);
    gValues = RtcpValues{1, 1, 128, false, false};
    memset(gSources, 0, sizeof gSources);
    memset(gPeers, 0, sizeof gPeers);
}

void rtcpSetChanged() {
    std::lock_guard<std::mutex> g(gLock);
    gValues.changed = true;
}

void rtcpNoteWeSent() {
    std::lock_guard<std::mutex> g(gLock);
    gValues.weSent = true;
}

// Reads the changed flag but leaves it set. rtcpInterval is what clears it, so a restart has to be
// asked for before the next interval is computed.
void rtcpValuesRestartIfChanged() {
    std::lock_guard<std::mutex> g(gLock);
    if (gValues.changed) {
        gValues.members = gValues.senders = 1;
        gValues.averageSize = 128;
        gValues.weSent = false;
    }
}

uint64_t rtcpNowMs() { return nowMs(); }
void rtcpNtpNow(uint32_t* seconds, uint32_t* fraction) { ntpNow(seconds, fraction); }

RtcpValues rtcpValues() {
    std::lock_guard<std::mutex> g(gLock);
    return gValues;
}

// Milliseconds to the next report: the competing members times the average size, over their share
// of the bandwidth, raised to the minimum, capped and then randomised. It also updates the average
// and uses up the changed flag, so each call counts as one scheduling step.
int rtcpInterval(int size) {
    std::lock_guard<std::mutex> g(gLock);
    int minimum = 5000;
    // The first interval after a change starts from the initial average size and half the minimum.
    if (gValues.changed) {
        gValues.changed = false;
        gValues.averageSize = 128;
        minimum = 2500;
    }
    int64_t share = kRtcpBandwidth;  // 64-bit: members and sizes come from the network
    int n;
    // Senders share a quarter of the bandwidth and the others three quarters. With members equal
    // to senders and nothing sent by us, n is 0 and the minimum decides.
    if (gValues.senders > 0 && gValues.senders < 64 * gValues.members) {
        if (gValues.weSent) {
            n = gValues.senders;
            share = kRtcpBandwidth / 4;
        } else {
            n = gValues.members - gValues.senders;
            share = kRtcpBandwidth * 3 / 4;
        }
    } else {
        vxLog(LOG_INFO, "Check senders=%d, sendersBW=%ld\n", gValues.senders, static_cast<long>(share));
        n = gValues.members;
    }
    // Integer division: an average of 128 moves to 138 for size 288, but stays at 128 for size
    // 140.
    gValues.averageSize += (size - gValues.averageSize) / 16;
    int64_t ms = static_cast<int64_t>(n) * gValues.averageSize * 1000 / share;
    if (ms < minimum)
        ms = minimum;
    if (ms > 3600000)
        ms = 3600000;  // an hour at most, whatever the far ends claim
    // Spreads the result over 0.5 to just under 1.5 times, so that the ends do not report in step:
    // 5000 ms becomes 2500 to 7480. The hour's cap applies before this spread.
    return static_cast<int>(ms * (128 + static_cast<int64_t>(randomByte())) / 256);
}

// Walks the whole datagram without touching any state, so rtcpProcess can refuse a malformed one
// before anything is counted. An empty datagram is refused too.
int rtcpCheckCompound(const uint8_t* p, size_t size) {
    size_t at = 0;
    while (at < size) {
        if (size - at < 4) {
            vxLog(LOG_WARNING, "bad RTCP packet length %d rxed\n", static_cast<int>(size - at));
            return -1;
        }
        const int version = p[at] >> 6;
        if (version != 2) {
            vxLog(LOG_WARNING, "bad RTCP version %d rxed\n", version);
            return -1;
        }
        const int pt = p[at + 1];
        if (pt < 200 || pt > 204) {
            vxLog(LOG_WARNING, "bad RTCP packet type %d rxed\n", pt);
            return -1;
        }
        // The length field counts 32-bit words less one: 1 means 8 bytes. The result is never
        // below 4, so the walk always advances.
        const size_t len = (be16(p + at + 2) + 1) * 4;
        if (len > size - at) {
            vxLog(LOG_WARNING, "bad RTCP packet length %d rxed\n", static_cast<int>(len));
            return -1;
        }
        at += len;
    }
    return size > 0 ? 0 : -1;
}

// Returns 0 once the compound is well formed, even if a packet ends the processing early; what
// earlier packets changed stays.
int rtcpProcess(int channel, const uint8_t* p, size_t size, const RtcpChannelView& v) {
    if (channel < 0 || channel >= kRtcpSessions || rtcpCheckCompound(p, size) != 0)
        return -1;
    std::lock_guard<std::mutex> g(gLock);
    gValues.averageSize = static_cast<int>((size + 15u * static_cast<size_t>(gValues.averageSize)) / 16u);
    for (size_t at = 0; at < size;) {
        const size_t len = (be16(p + at + 2) + 1) * 4;
        if (!processPacket(channel, p + at, len, v))
            break;
        at += len;
    }
    return 0;
}

// Returns a copy taken under the lock, or a zeroed view for a channel out of range.
RtcpPeerView rtcpPeer(int channel) {
    std::lock_guard<std::mutex> g(gLock);
    return channel >= 0 && channel < kRtcpSessions ? gPeers[channel] : RtcpPeerView{};
}

// With the round trip back at zero, the next sample is again taken whole.
void rtcpPeerClear(int channel) {
    std::lock_guard<std::mutex> g(gLock);
    if (channel >= 0 && channel < kRtcpSessions)
        gPeers[channel] = RtcpPeerView{};
}

void rtcpMembersReset() {
    std::lock_guard<std::mutex> g(gLock);
    for (int i = 0; i < kRtcpMemberSlots; ++i)
        gSources[i] = Source{};
}

// Frees the slot only; unlike a BYE, it leaves the member and sender counts alone.
void rtcpForgetSource(uint32_t ssrc) {
    std::lock_guard<std::mutex> g(gLock);
    for (Source& s : gSources)
        if (s.used && s.ssrc == ssrc)
            s = Source{};
}

// Both times must be in the same clock units. The first call only records the transit time, since
// a difference needs two. No lock is taken: the caller owns j.
void rtcpJitterSample(RtcpJitter* j, uint32_t ts, uint32_t arrival) {
    const int64_t transit = static_cast<int32_t>(arrival - ts);
    if (!j->primed) {
        j->primed = true;
        j->lastTransit = transit;
        return;
    }
    // Transits of 100 and then 260 give d = 160 and jitter16 = 160, read out as 10. Another 260
    // decays it to 160 - (168 >> 4) = 150.
    int64_t d = transit - j->lastTransit;
    j->lastTransit = transit;
    if (d < 0)
        d = -d;
    // J += (|D| - J) / 16, kept scaled by 16 (RFC 3550, A.8).
    j->jitter16 = static_cast<uint32_t>(static_cast<int64_t>(j->jitter16) + d -
                                        ((static_cast<int64_t>(j->jitter16) + 8) >> 4));
}

uint32_t rtcpJitterValue(const RtcpJitter* j) { return j->jitter16 >> 4; }

namespace {

void put32(uint8_t* p, uint32_t w) {
    p[0] = static_cast<uint8_t>(w >> 24), p[1] = static_cast<uint8_t>(w >> 16);
    p[2] = static_cast<uint8_t>(w >> 8), p[3] = static_cast<uint8_t>(w);
}

// bytes must be a non-zero multiple of 4; 36 bytes are written as length 8.
void header(uint8_t* p, bool padding, int count, int pt, size_t bytes) {
    const size_t words = bytes / 4 - 1;
    p[0] = static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | (count & 0x1F));
    p[1] = static_cast<uint8_t>(pt);
    p[2] = static_cast<uint8_t>(words >> 8), p[3] = static_cast<uint8_t>(words);
}

// One SDES item; false when it does not fit.
bool item(uint8_t* out, size_t size, size_t* at, int type, const char* text) {
    // A null text still produces an item, with length 0.
    size_t n = text != nullptr ? strlen(text) : 0;
    if (n > 254)
        n = 254;  // the item stays below 255 bytes
    // On failure neither the buffer nor the offset has changed.
    if (*at + 2 + n > size)
        return false;
    out[*at] = static_cast<uint8_t>(type);
    out[*at + 1] = static_cast<uint8_t>(n);
    if (n > 0)
        memcpy(out + *at + 2, text, n);
    *at += 2 + n;
    return true;
}

}  // namespace

// Writes an SR or RR followed by one SDES chunk and returns the total length. On 0 the buffer may
// already be partly written and must not be sent.
size_t rtcpBuildReport(const RtcpReport& r, uint8_t* out, size_t size) {
    const int blocks = r.blocks < 0 ? 0 : r.blocks > kRtcpMaxBlocks ? kRtcpMaxBlocks : r.blocks;
    const size_t head = r.sender ? 28 : 8;
    const size_t first = head + 24u * static_cast<size_t>(blocks);
    // The 8 bytes are the SDES header and its SSRC; the items check their own room.
    if (size < first + 8)
        return 0;
    memset(out, 0, first);
    put32(out + 4, r.ssrc);
    if (r.sender) {
        put32(out + 8, r.ntpSeconds);
        put32(out + 12, r.ntpFraction);
        put32(out + 16, r.rtpTimestamp);
        put32(out + 20, r.packets);
        put32(out + 24, r.octets);
    }
    for (int i = 0; i < blocks; ++i) {
        const RtcpBlock& b = r.block[i];
        uint8_t* p = out + head + 24u * static_cast<size_t>(i);
        put32(p, b.ssrc);
        // The loss count is a signed 24-bit field below the fraction: fraction 12 and loss -3 give
        // 0x0CFFFFFD.
        put32(p + 4, static_cast<uint32_t>(b.fractionLost) << 24 | (static_cast<uint32_t>(b.cumulativeLost) & 0xFFFFFFu));
        put32(p + 8, b.highestSequence);
        put32(p + 12, b.jitter);
        put32(p + 16, b.lsr);
        put32(p + 20, b.dlsr);
    }
    header(out, false, blocks, r.sender ? 200 : 201, first);

    uint8_t* s = out + first;
    const size_t room = size - first;
    // Items start after the header, which is written last because it needs the final length and
    // the padding bit.
    size_t at = 8;
    put32(s + 4, r.ssrc);
    if (!item(s, room, &at, 1, r.cname) || !item(s, room, &at, 2, r.name) || !item(s, room, &at, 6, r.tool) ||
        at + 1 > room)
        return 0;
    s[at++] = 0;  // END
    // The chunk ends in null octets at a word boundary (RFC 3550); when it needed any, the
    // padding bit is set over a padding word of its own, so a receiver that strips the padding
    // still finds the chunk whole.
    const size_t fill = (4 - at % 4) % 4;
    // With at = 37 the fill is 3 and the padding 4, ending at 44; with at = 36 neither is needed.
    const size_t pad = fill > 0 ? 4 : 0;
    if (at + fill + pad > room)
        return 0;
    memset(s + at, 0, fill + pad);
    at += fill + pad;
    // The last padding octet carries the number of padding bytes, itself included.
    if (pad > 0)
        s[at - 1] = static_cast<uint8_t>(pad);
    header(s, pad > 0, 1, 202, at);
    return first + at;
}

// Can be appended straight after a report in the same buffer; returns 0 when fewer than 8 bytes
// are left.
size_t rtcpBuildBye(uint32_t ssrc, uint8_t* out, size_t size) {
    if (size < 8)
        return 0;
    header(out, false, 1, 203, 8);
    put32(out + 4, ssrc);
    return 8;
}
