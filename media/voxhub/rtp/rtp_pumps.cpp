// The frame pumps' peers on the RTP side: the jitter FIFO they read, the send
// path they fill in place, the media clock and the open flags.
#include "rtp_internal.h"
#include "vx_dsppump.h"
#include "vx_frame.h"
#include "vx_rtp_pumps.h"

namespace {
// One unsigned comparison covers both ends: a negative number converted to uint32_t becomes huge
// and is refused too.
bool validChannel(uint32_t c) { return c < static_cast<uint32_t>(kRtpChannels); }
int ch(uint32_t c) { return static_cast<int>(c); }
}  // namespace

// Fills the caller's struct in place; members not assigned here keep their values. The three state
// queries check the channel themselves, while the other callbacks pass its number on as it is.
void rtpPumpPeers(DspPumpPeers* out) {
    DspPumpPeers& p = *out;
    p.mediaTime = rtpClock8;
    p.fifoRead = [](uint32_t c, uint16_t* type, uint16_t* length, uint16_t* advance, int* resync, int late) {
        return RTPFifo(ch(c), type, length, advance, resync, late);
    };
    // -1 lies outside the payload type range, so it can't be mistaken for a real type.
    p.streamPayloadType = [](uint32_t c) { return validChannel(c) ? static_cast<int>(rtpRx(ch(c))->payloadType) : -1; };
    p.sendOpen = [](uint32_t c) {
        if (!validChannel(c))
            return false;
        // Socket and flags are read under one hold of the process lock, so they belong to the same
        // moment; the answer can be outdated once the lock is released.
        mtLock();
        const StreamRecord& s = *rtpStream(ch(c));
        const bool open = rtpRead(s.txSocket) > 0 && (s.sendFlags & kSendEnabled) != 0;
        mtUnlock();
        return open;
    };
    p.receiveOpen = [](uint32_t c) {
        if (!validChannel(c))
            return false;
        mtLock();
        const bool open = rtpRx(ch(c))->open;
        mtUnlock();
        return open;
    };
    p.initSend = [](uint32_t c) { return rtpInitSend(ch(c)); };
    // No payload pointer is passed: the pump must already have written the bytes at
    // rtpSendPosition. Sizes are narrowed to 16 bits, so they must stay below 65536.
    p.addFrame = [](uint32_t c, uint32_t ts, int kind, uint32_t bytes, int pt) {
        return rtpAddFrame(ch(c), ts, kind, rtpSendPosition(ch(c)), static_cast<uint16_t>(bytes),
                           static_cast<uint16_t>(pt));
    };
    p.addPacket = [](uint32_t c, bool marker, bool newSequence, uint32_t ts, uint32_t bytes, int kind, int pt) {
        uint8_t* at = rtpSendPosition(ch(c));
        return rtpAddPacket(ch(c), marker ? 1 : 0, newSequence ? 1 : 0, ts, at, static_cast<uint16_t>(bytes), kind,
                            static_cast<uint16_t>(pt));
    };
}
