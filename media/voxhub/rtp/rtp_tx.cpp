// RTP send: the encoder frames of the ingress pump packed into packets, the
// first packet's FIPS bypass self-test, the send itself.
#include <string.h>
#include <time.h>

#include "rtp_internal.h"
#include "vx_frame.h"
#include "vxlog.h"

namespace {
uint32_t be32At(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline bool validChannel(int c) { return c >= 0 && c < kRtpChannels; }
// Holds -1 until asked, then 1 when rtpEnvGetFipsMode() answers 1 and 0 for any other answer.
// Access is by relaxed atomics, as nothing else is published through it.
int gFips = -1;  // the platform's FIPS mode, asked at the first send

// Writes the fixed 12-byte RTP header in network byte order and cuts the buffer back to just that
// header, so payload must be appended after this call, never before it.
void putHeader(StreamRecord& s, RtpPacketBuffer* b, uint16_t pt, bool marker, uint16_t seq, uint32_t ts) {
    uint8_t* h = b->data;
    // RTP version 2 in the top two bits; no padding, no extension, no contributing sources.
    h[0] = 0x80;
    // The marker shares a byte with the 7-bit payload type: type 8 with the marker gives 0x88.
    h[1] = static_cast<uint8_t>((pt & 0x7F) | (marker ? 0x80 : 0));
    h[2] = static_cast<uint8_t>(seq >> 8);
    h[3] = static_cast<uint8_t>(seq);
    h[4] = static_cast<uint8_t>(ts >> 24);
    h[5] = static_cast<uint8_t>(ts >> 16);
    h[6] = static_cast<uint8_t>(ts >> 8);
    h[7] = static_cast<uint8_t>(ts);
    h[8] = static_cast<uint8_t>(s.ssrc >> 24);
    h[9] = static_cast<uint8_t>(s.ssrc >> 16);
    h[10] = static_cast<uint8_t>(s.ssrc >> 8);
    h[11] = static_cast<uint8_t>(s.ssrc);
    b->length = 12;
}

// Discards the gathered frames but keeps the buffer for reuse. The first frame of a packet already
// took a sequence number, so it is handed back here; otherwise the receiver would see a gap and
// count a loss. With no frames gathered no number was taken, and the sequence stays.
void emptyPacket(StreamRecord& s) {
    if (s.framesInPacket > 0)
        s.sequence = static_cast<int16_t>(s.sequence - 1);
    s.framesInPacket = 0;
    if (s.sendBuffer != nullptr)
        s.sendBuffer->length = 12;
}

// Makes sure the stream owns a buffer, allocating one only when it has none. A new buffer starts
// at length 12, so the room for the header is reserved before any payload position is handed out.
bool haveBuffer(StreamRecord& s) {
    if (s.sendBuffer == nullptr) {
        s.sendBuffer = rtpPacketAlloc();
        if (s.sendBuffer == nullptr) {
            vxLog(LOG_ERR, "pRtpMessage malloc failed - no buffer for TX RTP packet\n");
            return false;
        }
        s.sendBuffer->length = 12;
    }
    return true;
}

// A fresh SSRC from the system's random source, unequal to every other channel's.
uint32_t freshSsrc(int c) {
    for (int tries = 0; tries < 16; ++tries) {
        uint32_t w = 0;
        if (rtpEnvRandomWord(&w) != 0) {
            struct timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            // Clock fallback when the random source fails; mixing in the channel number keeps two
            // channels that read the same clock value apart.
            w = static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(ts.tv_sec << 20) ^ static_cast<uint32_t>(c);
        }
        // Zero counts as taken, so it is never returned.
        bool taken = w == 0;
        // Only channels with sending enabled are compared, so the old SSRC of a stopped channel
        // may be drawn again.
        for (int k = 0; k < kRtpChannels && !taken; ++k)
            taken = k != c && (rtpStream(k)->sendFlags & kSendEnabled) && rtpStream(k)->ssrc == w;
        if (!taken)
            return w;
    }
    // Reached after 16 rejected draws; adding the channel number makes this last resort differ
    // between channels.
    return 0x5A5A0000u + static_cast<uint32_t>(c);
}
}  // namespace

RtpPacketBuffer* rtpPacketAlloc() {
    auto* p = static_cast<RtpPacketBuffer*>(mtMalloc(sizeof(RtpPacketBuffer)));
    if (p == nullptr)
        return nullptr;
    // Clears only the descriptor at the front, not the whole packet area. The data pointer is set
    // afterwards because this would wipe it.
    memset(p, 0, kRtpDescriptorSize);
    p->data = p->packet;
    return p;
}

void rtpPacketFree(RtpPacketBuffer* p) {
    if (p != nullptr)
        mtFree(p);
}

// Sets up the send side before rtpInitSend, which keys the session with the SSRC chosen here. An
// unknown codec returns -1 before the stream record is touched. The sequence number is not reset,
// so it runs on from its earlier value.
int rtpConfigSend(int c, uint32_t codec, uint32_t period, uint32_t vad) {
    if (!validChannel(c))
        return -1;
    StreamRecord& s = *rtpStream(c);
    uint16_t pt = 0, inc = 80;
    uint32_t per = 10;
    switch (codec) {
    case 2: case 3: pt = 8; break;
    case 4: case 5: pt = 0; break;
    case 6: case 7: case 8: pt = 9; break;
    case 11: case 12: case 15: case 16: case 206: pt = 18; break;
    case 18: pt = 3, inc = 160, per = 20; break;
    case 20: pt = 20, inc = 160, per = 20; break;
    case 25: pt = 25, inc = 160; break;
    case 39: pt = 116, inc = 160, per = 20; break;
    case 40: pt = 116, inc = 240, per = 30; break;
    default: return -1;
    }
    s.ssrc = freshSsrc(c);
    srtpIfFreeSession(&s.txCrypto);  // the next send initialisation keys the new SSRC
    s.payloadType = pt;
    s.increment = inc;
    // Whole codec frames that fit the packet period, at least one: period 20 with 10 per frame
    // gives 2, while period 20 with 30 per frame divides to 0 and becomes 1.
    s.framesPerPacket = static_cast<uint16_t>(period / per > 0 ? period / per : 1);
    rtpStore(s.vad, vad);  // the RTCP thread's summaries read it
    s.packetsSent = s.octetsSent = s.sendErrors = s.framesIn = s.packetsIn = 0;
    // Makes the next packet count as the first again, which re-arms the FIPS self-test and the
    // first-send record in RTPTransmit.
    s.firstSent = false;
    s.sendFlags |= kSendEnabled;
    vxLog(LOG_INFO, "RTP TX CH %d SSRC x%08x pt %d, %d frames a packet\n", c, s.ssrc, pt, s.framesPerPacket);
    return 0;
}

// Gives the stream a fresh buffer and returns the payload position just past the header, or null
// when there is no buffer. A leftover buffer is freed, so write positions handed out earlier
// become invalid.
uint8_t* rtpInitSend(int c) {
    if (!validChannel(c))
        return nullptr;
    StreamRecord& s = *rtpStream(c);
    if (s.sendFlags & kSendEnabled) {
        if (s.sendBuffer != nullptr) {
            vxLog(LOG_WARNING, "rtpInitSend- *** Potential buffer leak\n");
            rtpPacketFree(s.sendBuffer);
            s.sendBuffer = nullptr;
        }
        haveBuffer(s);
    }
    s.framesInPacket = 0;
    srtpIfInitTxSession(&s.txCrypto, s.ssrc);
    return s.sendBuffer != nullptr ? s.sendBuffer->data + 12 : nullptr;
}

// Gathers frames until framesPerPacket is reached, then sends. With 2 frames of 80 bytes the
// length goes 12, 92, 172 and the second call sends. The result is the next write position; a send
// swaps the buffer, so the caller must use the returned pointer and not an older one. Null means
// the channel is closed or no buffer could be had.
uint8_t* rtpAddFrame(int c, uint32_t ts, int kind, const uint8_t* frame, uint16_t length, uint16_t pt) {
    if (!validChannel(c))
        return nullptr;
    StreamRecord& s = *rtpStream(c);
    rtpCount(s.framesIn);
    if (rtpRead(s.txSocket) <= 0 || !(s.sendFlags & kSendEnabled)) {
        vxLog(LOG_DEBUG, "RTP TX CH %d from dspChannel %d is at close state !!!!! \n", c, rtpRx(c)->dspChannel);
        return nullptr;
    }
    if (!haveBuffer(s))
        return nullptr;
    RtpPacketBuffer* b = s.sendBuffer;
    switch (kind) {
    case RTP_FRAME_DROP:
    case RTP_FRAME_DROP2:
        emptyPacket(s);
        return b->data + b->length;
    // Sends a partly filled packet early; with nothing gathered, no packet goes out.
    case RTP_FRAME_FLUSH:
        if (s.framesInPacket > 0)
            rtpSendPacket(c);
        return s.sendBuffer != nullptr ? s.sendBuffer->data + s.sendBuffer->length : nullptr;
    case RTP_FRAME:
    case RTP_FRAME_MARKER:
    case RTP_FRAME_LAST:
        break;
    default:
        return b->data + b->length;
    }
    if (s.framesInPacket == 0) {
        // Timestamp and payload type come from the first frame; those passed with later frames of
        // the same packet are ignored.
        putHeader(s, b, pt, kind == RTP_FRAME_MARKER, static_cast<uint16_t>(s.sequence), ts);
        s.sequence = static_cast<int16_t>(s.sequence + 1);
    } else if (kind == RTP_FRAME_MARKER) {
        // The header is already written, so a marker arriving with a later frame is added to it in
        // place.
        b->data[1] |= 0x80;
    }
    if (b->length + length <= kRtpMaxDatagram) {
        // A frame the pump wrote at the write position is already in place.
        if (frame != nullptr && frame != b->data + b->length)
            memmove(b->data + b->length, frame, length);
        b->length = static_cast<uint16_t>(b->length + length);
    }
    s.framesInPacket++;
    if (kind == RTP_FRAME_LAST || s.framesInPacket >= s.framesPerPacket)
        rtpSendPacket(c);
    return s.sendBuffer != nullptr ? s.sendBuffer->data + s.sendBuffer->length : nullptr;
}

// Sends one complete payload as its own packet at once, bypassing the frame count.
uint8_t* rtpAddPacket(int c, int marker, int newSequence, uint32_t ts, const uint8_t* payload, uint16_t length,
                      int kind, uint16_t pt) {
    if (!validChannel(c))
        return nullptr;
    StreamRecord& s = *rtpStream(c);
    rtpCount(s.packetsIn);
    if (rtpRead(s.txSocket) <= 0 || !(s.sendFlags & kSendEnabled) || !haveBuffer(s))
        return nullptr;
    if (kind == RTP_FRAME_DROP) {
        emptyPacket(s);
        return s.sendBuffer->data + s.sendBuffer->length;
    }
    RtpPacketBuffer* b = s.sendBuffer;
    // s.sequence holds the next number to use. If it is 101, a new packet carries 101 and moves it
    // to 102, while a repeat carries 100 again and leaves it alone.
    const uint16_t seq = newSequence ? static_cast<uint16_t>(s.sequence) : static_cast<uint16_t>(s.sequence - 1);
    putHeader(s, b, pt, marker != 0, seq, ts);
    if (newSequence)
        s.sequence = static_cast<int16_t>(s.sequence + 1);
    if (length <= kRtpMaxDatagram - 12) {
        if (payload != nullptr && payload != b->data + 12)
            memmove(b->data + 12, payload, length);
        b->length = static_cast<uint16_t>(12 + length);
    }
    s.framesInPacket = 1;
    rtpSendPacket(c);
    return s.sendBuffer != nullptr ? s.sendBuffer->data + s.sendBuffer->length : nullptr;
}

// The fork gets the packet first, because RTPTransmit detaches the buffer from the stream and may
// encrypt it in place.
void rtpSendPacket(int c) {
    if (validChannel(c)) {
        StreamRecord& s = *rtpStream(c);
        if ((rtpRead(s.sendForkWord) & 0x80000000u) && s.sendBuffer != nullptr)
            rtpForkSent(c, s.sendBuffer);
    }
    RTPTransmit(c, 1);
}

uint8_t* rtpSendPosition(int c) {
    if (!validChannel(c))
        return nullptr;
    StreamRecord& s = *rtpStream(c);
    if ((s.sendFlags & kSendEnabled) == 0 || !haveBuffer(s))
        return nullptr;
    // An empty packet has no header yet, so the position skips the 12 bytes putHeader will fill
    // later.
    return s.sendBuffer->data + (s.framesInPacket == 0 ? 12 : s.sendBuffer->length);
}

// Protects and sends the gathered packet, then readies a new buffer. Returns -1 when there is
// nothing to send or protection fails; a failed socket send is only counted and still returns 0.
int RTPTransmit(int c, int protect) {
    if (!validChannel(c))
        return -1;
    StreamRecord& s = *rtpStream(c);
    RtpPacketBuffer* b = s.sendBuffer;
    if (b == nullptr)
        return -1;
    // Ownership leaves the stream here: the buffer is freed below if protection fails, otherwise
    // it goes to rtpSendto and is not touched again.
    s.sendBuffer = nullptr;
    int fips = __atomic_load_n(&gFips, __ATOMIC_RELAXED);
    if (fips < 0) {
        fips = rtpEnvGetFipsMode() == 1 ? 1 : 0;
        __atomic_store_n(&gFips, fips, __ATOMIC_RELAXED);
    }
    // The stream's algorithm covers both directions; a plain send side of a stream that receives
    // SRTP sends plain (protect would leave the bytes as they are and fail the self-test).
    const bool srtp = s.srtpAlgorithm != 0 && rtpEnvSendsSrtp(c);
    // Runs on the first packet after configuration only. A plain packet must come through
    // unchanged, an SRTP packet must come out different.
    const bool selfTest = fips == 1 && !s.firstSent && (!srtp || rtpEnvHasSrtp());
    uint8_t before[32];
    if (selfTest)
        memcpy(before, b->data, sizeof before);
    int length = b->length;
    bool failed = false;
    if (srtp && protect)
        failed = rtpEnvProtect(c, b->data, &length) != 0;
    if (selfTest) {
        // Compares the first 32 bytes, the header plus 20 more, and the length, which also catches
        // an appended authentication tag.
        const bool changed = memcmp(before, b->data, sizeof before) != 0 || length != b->length;
        const char* log = nullptr;
        const char* line = nullptr;
        if (!srtp && failed)
            log = "RTP TX: RTP protect bypass test failed!\n", line = "RTP TX: RTP protect bypass test failed!";
        else if (!srtp && changed)
            log = "RTP TX: RTP memcmp bypass test failed!\n", line = "RTP TX: RTP memcmp bypass test failed!";
        else if (srtp && failed)
            log = "RTP TX: sRTP protect bypass test failed!\n", line = "sRTP TX: sRTP protect bypass test failed!";
        else if (srtp && !changed)
            log = "RTP TX: sRTP memcmp bypass test failed!\n", line = "sRTP TX: sRTP memcmp bypass test failed!";
        if (log != nullptr) {
            vxLog(LOG_CRIT, "%s", log);
            rtpEnvFipsFailure(line);
        }
    }
    if (failed) {
        rtpCount(s.sendErrors);
        rtpPacketFree(b);
    } else {
        b->length = static_cast<uint16_t>(length);
        // Read before the send, while the buffer is still ours. SRTP leaves the RTP header
        // unencrypted, so these fields are readable after protection too.
        const uint16_t seq = static_cast<uint16_t>((b->data[2] << 8) | b->data[3]);
        const uint32_t ts = be32At(b->data + 4);
        if (rtpSendto(rtpRead(s.txSocket), b, &s.remote) < 0) {
            rtpCount(s.sendErrors);
        } else {
            const uint32_t n = rtpCount(s.packetsSent);
            rtpStore(s.lastTimestamp, ts);
            rtpStore(s.lastSendMs, static_cast<uint32_t>(rtcpNowMs()));
            if (!s.firstSent) {
                struct timeval tv;
                gettimeofday(&tv, nullptr);
                s.firstSend = tv;
                s.firstSequence = seq;
            }
            if (n % 500 == 0)
                vxLog(LOG_DEBUG, "RTP TX: Send %ld RTP packets to channel %d\n", static_cast<long>(n), c);
        }
        rtpCount(s.octetsSent, static_cast<uint32_t>(length));
    }
    // Set only now, since the self-test and the first-send record above both depend on the old
    // value.
    s.firstSent = true;
    s.framesInPacket = 0;
    // A failed allocation is tolerated: the next add call or rtpSendPosition tries again.
    haveBuffer(s);
    return failed ? -1 : 0;
}

void rtpDropPacket(int c) {
    if (validChannel(c))
        emptyPacket(*rtpStream(c));
}

// Frees the pending packet unsent. The flag guards the work, so a second call does nothing; the
// SRTP session stays until rtpConfigSend frees it.
void RTPStopSend(int c) {
    if (!validChannel(c))
        return;
    StreamRecord& s = *rtpStream(c);
    if (s.sendFlags & kSendEnabled) {
        s.sendFlags &= static_cast<uint16_t>(~kSendEnabled);
        rtpPacketFree(s.sendBuffer);
        s.sendBuffer = nullptr;
        s.framesInPacket = 0;
    }
}

// Makes the next RTPTransmit ask the platform again. Streams that have already sent are not tested
// again until they are reconfigured.
void rtpFipsModeForget() { __atomic_store_n(&gFips, -1, __ATOMIC_RELAXED); }
