// The DSP frame pumps: VCD opens and closes, routes, the egress and ingress
// pumps, the RTP timestamp generator, the DSP's unsolicited events and the
// ring-frame requests.
#include <errno.h>
#include <string.h>
#include <syslog.h>

#include <atomic>
#include <mutex>

#include "dspdev.h"
#include "mosk_status.h"
#include "voxhub.h"
#include "vx_dsp.h"
#include "vx_dsppump.h"
#include "vx_mt.h"
#include "vxlog.h"

namespace {

// ---- codec parameters ------------------------------------------------------------
struct Codec {
    // `bytes` and `ms` describe one codec frame, and `increment` is the RTP timestamp step that
    // goes with it: 80 bytes, 10 ms and 80 units for media 4, but 38 bytes, 20 ms and 160 units
    // for media 39.
    uint16_t decCode, encCode, bytes, ms, increment;
    int pt;  // -1: the stream's dynamic type
};
// Leaves *c untouched for a codec it does not know. Both opens turn that false into -1 before they
// change the channel.
bool codecOf(uint32_t media, Codec* c) {
    switch (media) {
    case 2: case 3: *c = {0x11, 0x11, 80, 10, 80, 8}; return true;
    case 4: case 5: *c = {0x10, 0x10, 80, 10, 80, 0}; return true;
    case 6: *c = {0x20, 0x20, 80, 10, 80, 9}; return true;
    // Media 6, 7 and 8 share one encoder code and differ only in the decoder code.
    case 7: *c = {0x21, 0x20, 80, 10, 80, 9}; return true;
    case 8: *c = {0x22, 0x20, 80, 10, 80, 9}; return true;
    case 11: case 12: *c = {0x92, 0x92, 10, 10, 80, 18}; return true;
    case 15: case 16: *c = {0x93, 0x93, 10, 10, 80, 18}; return true;
    case 25: *c = {0xB0, 0xB0, 320, 10, 160, 25}; return true;
    case 39: *c = {0x40, 0x40, 38, 20, 160, -1}; return true;
    case 40: *c = {0x40, 0x40, 50, 30, 240, -1}; return true;
    default: return false;
    }
}
// For these media the opens return 0 at once: no DSP message goes out and the channel record stays
// as it was.
bool noVcd(uint32_t media) {
    for (uint32_t m : {1u, 10u, 13u, 14u, 32u, 33u, 80u, 81u})
        if (m == media)
            return true;
    return false;
}
bool ilbc(uint32_t media) { return media == 39 || media == 40; }

// The egress frame of an RTP payload type: DSP type and bytes (10 ms).
bool egressTypeOf(int pt, uint16_t* type, uint16_t* bytes) {
    switch (pt) {
    case 0: *type = 0x10, *bytes = 80; return true;
    case 8: *type = 0x11, *bytes = 80; return true;
    case 9: *type = 0x20, *bytes = 80; return true;
    case 13: *type = 0xD0, *bytes = 4; return true;
    case 18: *type = 0x90, *bytes = 10; return true;
    case 25: *type = 0xB0, *bytes = 320; return true;
    default: return false;
    }
}

// ---- records: gPumpLock guards all of them ---------------------------------------------
struct Egress {
    uint16_t state = DSP_PUMP_IDLE, handle = 0;
    // The route is the one field that clearEgress carries over, so a reopened channel keeps its
    // RTP channel.
    uint32_t rtpCh = 0;
    uint32_t codec = 0;
    int pt = 0;
    Codec par{};
    bool counted = false;  // holds one count of the egress handler
    uint32_t dropped = 0, resyncIgnored = 0;
    // lastLate holds the driver's raw 16-bit late count from the last good read. The pump works
    // with the difference from it.
    uint16_t lateReported = 0, lateAtReset = 0, lastLate = 0;
    uint32_t invalidType = 0, noType = 0, mismatched = 0;
    uint32_t streaming = 0, flushes = 0, empty = 0, starts = 0, discardedAtStart = 0, idle = 0, rounds = 0;
    uint32_t logCounter = 0;
    uint32_t openTime = 0;
    bool lastCn = false;  // the last frame played was comfort noise
    // the pump record
    uint32_t buffer = 0;
    uint16_t lastRequests = 0;
    // How many frames wcFrameEgress tries to keep queued in the DSP. dspOpenDecoder lowers it to 2
    // for iLBC, whose frames last 20 or 30 ms instead of 10.
    int target = 4;
    uint32_t sendErrors = 0, framesSent = 0;
};
struct Ingress {
    uint16_t handle = 0;
    uint32_t rtpCh = 0;
    uint16_t code = 0;
    int streamPt = 0;
    // Set at open and after a silence frame. The next voice frame is then added as
    // DSP_RTP_TALKSPURT, which clears the flag.
    bool talkSpurt = false;
    // Null means there is no packet buffer. positionLocked asks for one again on the next frame,
    // and clockLocked does nothing until it is there.
    uint8_t* pos = nullptr;  // the send write position
    bool wide = false;       // the timestamp generator's 16-kHz form
    bool started = false;
    uint32_t lastDsp = 0, lastRtp = 0;
    // badType counts frames refused for their length as well as those with an unknown type.
    uint32_t received = 0, handed = 0, vadFrames = 0, tossed = 0, badType = 0;
    bool vadSuppressed = false;
    uint16_t rfcDurationMs = 10;
    int perPoll = 3;
    bool counted = false;
    // the pump record
    uint32_t buffer = 0, frames = 0, emptyAttempts = 0;
};

std::mutex gPumpLock;
Egress gEg[kDspPumpChannels];
Ingress gIn[kDspPumpChannels];
// gStarvation is a running total. gStarvationReported is the total at the last report, so that an
// unchanged total is not logged twice.
uint32_t gStarvation = 0, gStarvationReported = 0, gLastMissed = 0;
uint32_t gWild1026 = 0, gWildOther = 0;
std::atomic<long> gLastRingRequest{-1};  // the DSP thread's; -1 after a reset

// ---- peers ---------------------------------------------------------------------------
uint8_t gScratch[kDspFrameChannels][1600];  // the default send path's packet buffers (DSP thread)

// Halves the DSP sample counter, so 320 gives 160. A negative counter reads as time 0.
uint32_t defMediaTime() {
    const long s = dspSampleCounter();
    return s < 0 ? 0 : static_cast<uint32_t>(s) / 2;
}
// An always-empty FIFO: with resync 0 the pump answers each read with a null frame and one
// concealment or silence estimate.
const uint8_t* defFifo(uint32_t, uint16_t* type, uint16_t* length, uint16_t* advance, int* resync, int) {
    *type = 254;
    *length = 0;
    *advance = 80;
    *resync = 0;
    return nullptr;
}
int defStreamPt(uint32_t) { return 116; }
void defEstimate(uint32_t, int) {}
// Stands in for both sendOpen and receiveOpen, so until a real sendOpen is set each ingress frame
// is tossed.
bool defClosed(uint32_t) { return false; }
// Indexed by RTP channel, not DSP channel. The default addFrame and addPacket return this same
// start address, so each frame overwrites the one before.
uint8_t* defInitSend(uint32_t ch) { return ch < kDspFrameChannels ? gScratch[ch] : nullptr; }
uint8_t* defAddFrame(uint32_t ch, uint32_t, int, uint32_t, int) { return defInitSend(ch); }
uint8_t* defAddPacket(uint32_t ch, bool, bool, uint32_t, uint32_t, int, int) { return defInitSend(ch); }
// A negative step tells clockLocked that no event is pending.
int defRfc(uint32_t, uint32_t, DspRfcPacket*) { return -1; }
int defPostInternal(const void* body, size_t size) { return mtQueuePost(VX_MTQ_INTERNAL, body, size); }
void defRingPump() {}

const DspPumpPeers kDefaults = {defMediaTime, defFifo,   defStreamPt,  defEstimate, defClosed,     defClosed,
                                defInitSend,  defAddFrame, defAddPacket, defRfc,      setVADStatus, defPostInternal,
                                defRingPump};
// Apart from postInternal and ringPump, these are called with gPumpLock held. The mutex is not
// recursive, so such a peer must not call back into a function here that takes the lock.
DspPumpPeers gPeers = kDefaults;

bool debugOn() { return vxDebug(VX_DBG_GENERAL); }
// Needs all bits of the VX_DBG_GENERAL mask to be set in debugFlags.
bool debug7() { return (debugFlags & VX_DBG_GENERAL) == VX_DBG_GENERAL; }

// ---- helpers under gPumpLock ---------------------------------------------------------------
int sendFrameLocked(uint32_t ch, uint16_t type, uint16_t duration, uint32_t time, const void* data,
                    uint16_t length) {
    Egress& e = gEg[ch];
    if (reinterpret_cast<uintptr_t>(data) % 4 != 0 && debugOn())
        vxLog(LOG_DEBUG, "*** Making 32-bit Alignment Adjustment.. \n");
    // The driver moves whole words: an aligned copy with its padding.
    alignas(4) uint8_t frame[kDspFramePayloadMax + 4] = {};
    // The clamp has to come before the copy, which would otherwise run past the local frame. The
    // header then carries the clamped length too.
    if (length > kDspFramePayloadMax)
        length = kDspFramePayloadMax;
    if (length)
        memcpy(frame, data, length);
    DspFrameHeader h{};
    h.time = time;
    h.type = type;
    h.length = length;
    h.duration = duration;
    h.unused = 0;
    // Logs the first five frames in each run of 6000.
    const bool logIt = debug7() && e.framesSent % 6000 < 5;
    if (logIt)
        vxLog(LOG_DEBUG, "DSP EGRESS DATAPUMP- send egress frames %u\n", e.framesSent);
    // A refused frame counts in sendErrors and not in framesSent. The log is thinned to errors 1
    // to 5, 201 to 205 and so on, because a stuck channel would fail on each poll.
    if (_framePutEgressFrame(ch, &h, frame) < 0) {
        const uint32_t n = ++e.sendErrors;
        if (n % 200 >= 1 && n % 200 <= 5)
            vxLog(LOG_ERR, "*** Error:  dspSendFrame:_framePutEgressFrame, errno %d, total errors %u\n", errno, n);
        return -1;
    }
    ++e.framesSent;
    if (logIt)
        vxLog(LOG_DEBUG, "dspSendFrame:_framePutEgressFrame,  channel %u, control %x, total errors %u\n", ch, e.buffer,
              e.sendErrors);
    return 0;
}

// Fills the time of one codec frame with a null frame, so playout keeps its pace when there is
// nothing fit to play. The duration is that of the open codec, for example 30 ms for media 40.
void sendNullLocked(uint32_t ch, uint32_t now) {
    static const uint8_t zeros[4] = {};
    sendFrameLocked(ch, kDspNullFrame, gEg[ch].par.ms, now, zeros, 4);
}

// One FIFO read; the pump's comfort-noise memory follows the frame types.
const uint8_t* fifoLocked(Egress& e, uint16_t* type, uint16_t* len, uint16_t* adv, int* resync, int late) {
    *type = 254;
    *len = 0;
    *adv = 0;
    *resync = 0;
    const uint8_t* f = gPeers.fifoRead(e.rtpCh, type, len, adv, resync, late);
    // An empty read leaves the memory alone, so a gap that follows comfort noise is still
    // estimated as silence and not as concealed speech.
    if (f)
        e.lastCn = *type == 13;
    return f;
}

// Runs one egress step. A return of 1 means a frame was sent and the caller may ask for another; 0
// means stop for this poll. A frame the driver refuses still returns 1 and shows up in sendErrors.
int pumpLocked(uint32_t ch, int newRequests, int held) {
    Egress& e = gEg[ch];
    // A zero buffer address marks a channel that is not open, or whose open has not finished.
    if (e.buffer == 0)
        return 0;
    const uint32_t now = gPeers.mediaTime();
    (void)newRequests;
    if (debugOn() && e.logCounter++ % 6000 < 3)
        vxLog(LOG_DEBUG, "DSP EGRESS DATAPUMP- port# %u- flush %u, streaming %u, empty %u\n", e.rtpCh, e.flushes,
              e.streaming, e.empty);
    uint16_t type = 0, len = 0, adv = 0;
    int resync = 0;
    // The first call after an open drains the FIFO, primes the DSP with one null frame and returns
    // 0, so real frames start with the next poll.
    if (e.state == DSP_PUMP_STARTING) {
        ++e.starts;
        // Whatever came before the decoder is stale: empty the FIFO (bounded by its descriptors).
        for (int i = 0; i < 1024 && fifoLocked(e, &type, &len, &adv, &resync, 0); ++i)
            ++e.discardedAtStart;
        sendNullLocked(ch, now);
        e.state = DSP_PUMP_STREAMING;
        return 0;
    }
    if (e.state != DSP_PUMP_STREAMING) {
        ++e.idle;
        return 0;
    }
    const uint16_t driverLate = _frameGetEgressLateCount(ch);
    int late = 0;
    // On a failed read lastLate stays put, so the next good read also covers the frames missed in
    // between.
    if (driverLate != kDspCtrlWordFailed) {
        // The cast keeps the difference right when the 16-bit counter wraps: from 65534 to 2 gives
        // 4.
        late = static_cast<uint16_t>(driverLate - e.lastLate);
        e.lastLate = driverLate;
        e.lateReported = driverLate;
    }
    // Up to three late frames are not counted as starvation. Five late frames add 4 to the total
    // and set gLastMissed to 5.
    if (late > 3) {
        gStarvation += static_cast<uint32_t>(late - 1);
        gLastMissed = static_cast<uint32_t>(late);
    }
    ++e.rounds;
    const uint8_t* f = nullptr;
    bool lateMode = false;
    // Catching up is for a DSP that has run dry. While it still holds frames, the late count is
    // merely passed on to the FIFO read.
    if (late == 0 || held > 0) {
        f = fifoLocked(e, &type, &len, &adv, &resync, late);
    } else {
        lateMode = true;
        if (debugOn())
            vxLog(LOG_DEBUG, "dsp got a late frame-> fifo DeQue %d %d\n", late, held);
        // The DSP missed `late` frames: catch up, playing only the newest real one.
        const uint8_t* kept = nullptr;
        uint16_t kType = 0, kLen = 0, kAdv = 0;
        // One read for each missed frame plus one to play. With late = 2 there are three reads:
        // the first two each get an estimate, and the newest frame found is played even if the
        // third read was empty. That frame is used after further reads, so fifoRead has to leave
        // its bytes in place until then.
        for (int i = 0; i <= late; ++i) {
            uint16_t t = 0, l = 0, a = 0;
            // The late count goes to the first read alone, so the FIFO is not told of the same
            // loss more than once.
            const uint8_t* r = fifoLocked(e, &t, &l, &a, &resync, i == 0 ? late : 0);
            if (r) {
                kept = r, kType = t, kLen = l, kAdv = a;
            }
            if (i < late)
                gPeers.estimate(e.rtpCh, e.lastCn ? DSP_EST_SILENCE : DSP_EST_CONCEALED);
            // With nothing found, the type of the last empty read is kept because the silence test
            // for an empty FIFO looks at it.
            if (!r && i == late && !kept)
                type = t, len = l, adv = a;
        }
        if (kept)
            f = kept, type = kType, len = kLen, adv = kAdv;
    }
    if (resync > 0) {
        const uint16_t activity = _frameGetEgressAudioActivity(ch);
        // Resync 2 flushes at once. Any other positive value waits until the DSP reports no audio
        // activity, so that speech is not cut; until then the frame already read is played.
        if (resync == 2 || activity == 0) {
            ++e.flushes;
            ++e.dropped;
            int again = 0;
            // Drops the frame just read and takes the next one. The new resync value goes to a
            // separate variable and is ignored, so one call flushes at most once.
            f = fifoLocked(e, &type, &len, &adv, &again, 0);
        } else {
            ++e.resyncIgnored;
        }
    }
    if (!f) {
        ++e.empty;
        // A negative resync means send nothing at all: no null frame, no estimate, and the poll
        // ends for this channel.
        if (resync < 0)
            return 0;
        sendNullLocked(ch, now);
        gPeers.estimate(e.rtpCh, e.lastCn || type == 13 ? DSP_EST_SILENCE : DSP_EST_CONCEALED);
        return 1;
    }
    ++e.streaming;
    // Up to here type is the RTP payload type from the FIFO. The DSP's own frame type is worked
    // out below as dType.
    const int pt = type;
    uint16_t dType = 0, dBytes = 0, dMs = 10;
    int est = DSP_EST_GOOD;
    // The payload type of iLBC is dynamic, so it cannot be looked up in egressTypeOf. The frame
    // type depends on the length instead: 0x40 for 20 ms and 0x41 for 30 ms, although the decoder
    // is opened with 0x40 for both.
    if (ilbc(e.codec) && pt == e.pt) {
        est = lateMode ? -1 : DSP_EST_GOOD;  // the late reads were told already
        dType = e.codec == 39 ? 0x40 : 0x41;
        dMs = e.par.ms;
        dBytes = e.par.bytes;
    } else if (pt == e.pt || pt == 13) {
        if (!egressTypeOf(pt, &dType, &dBytes)) {
            ++e.invalidType;
            sendNullLocked(ch, now);
            gPeers.estimate(e.rtpCh, DSP_EST_CONCEALED);
            return 1;
        }
        if (pt == 13) {
            est = DSP_EST_SILENCE;
            // Comfort noise lasts 10 ms unless the FIFO advanced by a whole codec frame. For media
            // 40 an advance of 240 gives 30 ms, and an advance of 80 stays at 10 ms.
            if (adv == e.par.increment)
                dMs = e.par.ms;
        } else if (pt == 18 && len == 2) {
            dBytes = 2;  // a SID
            est = DSP_EST_SILENCE;
        }
    } else {
        // The frame has already left the FIFO. A null frame takes its slot, so the decoder never
        // gets data of another codec and the timing holds.
        ++e.mismatched;
        vxLog(LOG_WARNING, "mismatched RTP codec: assigend: %d, actual %d\n", e.pt, pt);
        sendNullLocked(ch, now);
        gPeers.estimate(e.rtpCh, DSP_EST_CONCEALED);
        return 1;
    }
    if (len < dBytes)
        dBytes = len;  // a short last frame goes as it is
    if (est >= 0)
        gPeers.estimate(e.rtpCh, est);
    sendFrameLocked(ch, dType, dMs, now, f, dBytes);
    return 1;
}

// The ingress timestamp generator: DSP time runs at 16 kHz.
uint32_t rtpTimeOf(Ingress& in, uint32_t dspTime) {
    // The first frame sets the RTP clock to the DSP's own time; later frames add differences to
    // it.
    if (!in.started) {
        in.started = true;
        in.lastDsp = in.lastRtp = dspTime;
        return in.lastRtp;
    }
    // Unsigned subtraction survives the wrap of the DSP clock: from 0xFFFFFF60 to 0 is 160, which
    // adds 80, or 160 in the wide form. Frames dropped before this call leave lastDsp alone, so
    // the next one stamped covers the whole gap.
    const uint32_t d = dspTime - in.lastDsp;
    in.lastDsp = dspTime;
    in.lastRtp += in.wide ? d : d / 2;
    return in.lastRtp;
}

// Asks for a buffer when there is none. A null answer is not final, since the next call asks
// again.
uint8_t* positionLocked(Ingress& in) {
    if (!in.pos)
        in.pos = gPeers.initSend(in.rtpCh);
    return in.pos;
}

// Lets a pending telephone event take over the packet. It runs after each ingress frame that gets
// through ingressLocked, and from dspClockIngressChannel, which relies on the range check here.
void clockLocked(uint32_t ch) {
    if (ch >= kDspPumpChannels) {
        vxLog(LOG_ERR, "Error*** dspClockIngressChannel");
        return;
    }
    Ingress& in = gIn[ch];
    if (!in.pos)
        return;
    DspRfcPacket p{};
    const int r = gPeers.rfc2833Step(in.rtpCh, in.lastRtp, &p);
    if (r <= 0)
        return;  // nothing pending, or back to voice
    // An event packet replaces the voice packet being filled.
    in.pos = gPeers.addFrame(in.rtpCh, in.lastRtp, DSP_RTP_DROP, 0, in.streamPt);
    // A step of 3 sends the same packet three times, as RFC 2833 asks for the end of an event.
    // Only the first copy can carry the marker, and all share one timestamp.
    for (int i = 0; i < (r == 3 ? 3 : 1); ++i) {
        if (!in.pos)
            return;
        memcpy(in.pos, p.payload, sizeof p.payload);
        in.pos = gPeers.addPacket(in.rtpCh, p.marker && i == 0, true, p.timestamp, sizeof p.payload, DSP_RTP_NORMAL,
                                  p.payloadType);
    }
}

// Takes one DSP frame into the current RTP packet. The data may already lie at the write position,
// or in a buffer of the caller's that is copied there.
void ingressLocked(uint32_t ch, const DspFrameHeader* h, uint8_t* data) {
    Ingress& in = gIn[ch];
    // Tested before anything else, so a closed stream changes neither the timestamp, the talk
    // spurt nor the VAD state.
    if (!gPeers.sendOpen(in.rtpCh)) {
        ++in.tossed;
        if (debugOn())
            vxLog(LOG_DEBUG, "TX Stopped, toss an Ingress frame from DSP Ch %u to RTP Ch %u \n", ch, in.rtpCh);
        return;
    }
    if (h->length > kDspIngressReadData) {
        // The length word is the DSP's: no more than the read brought may reach the packet.
        const uint32_t n = ++in.badType;
        if (n % 1000 >= 1 && n % 1000 <= 5)
            vxLog(LOG_WARNING, "*** DSP INGRESS DATAPUMP- Bad frame length %u\n", h->length);
        return;
    }
    // A zero length means the DSP's voice detection is holding back silence. setVad is called on
    // the change alone, not for each empty frame.
    if (h->length == 0) {
        if (!in.vadSuppressed) {
            in.vadSuppressed = true;
            gPeers.setVad(1);
            vxLog(LOG_DEBUG, ">>> VAD on, NULL Ingress Frame \n");
        }
        const uint32_t n = ++in.vadFrames;
        if (n % 1000 >= 1 && n % 1000 <= 3)
            vxLog(LOG_DEBUG, "Ingress Frame Pump- zero length frame, count %u\n", n);
        return;
    }
    if (in.vadSuppressed) {
        in.vadSuppressed = false;
        gPeers.setVad(0);
        vxLog(LOG_DEBUG, ">> Valid Ingress Frame \n");
    }
    const uint32_t ts = rtpTimeOf(in, h->time);
    if (debug7() && (in.received <= 10 || in.received % 6000 == 0))
        vxLog(LOG_DEBUG, "DSP INGRESS DATAPUMP- RX %u ingress frames from DSP chan %u\n", in.received, ch);
    uint8_t* pos = positionLocked(in);
    if (!pos)
        return;
    // memmove, because the caller's data may overlap the packet buffer.
    if (data != pos)
        memmove(pos, data, h->length);
    // Taken before the cases below change talkSpurt, so it describes the frame now being added.
    const int kind = in.talkSpurt ? DSP_RTP_TALKSPURT : DSP_RTP_NORMAL;
    int pt = -1;
    switch (h->type) {
    case 0x90: case 0x91: case 0x92: case 0x93:
        // Any length other than 10 in this family is treated as a silence descriptor and added as
        // 2 bytes.
        if (h->length == 10) {
            in.pos = gPeers.addFrame(in.rtpCh, ts, kind, 10, 18);
            in.talkSpurt = false;
        } else {
            // A SID ends the packet; the next voice frame starts a talk spurt.
            in.pos = gPeers.addFrame(in.rtpCh, ts, DSP_RTP_LAST, 2, 18);
            in.talkSpurt = true;
        }
        ++in.handed;
        break;
    case 0xD0: {
        // The level has to be saved first: the drop call gives up the packet being filled and may
        // return another position. The byte is then written there and sent as a one-byte packet of
        // type 13.
        const uint8_t level = pos[0];
        uint8_t* fresh = gPeers.addFrame(in.rtpCh, ts, DSP_RTP_DROP, 0, 13);
        in.pos = fresh;
        if (fresh) {
            fresh[0] = level;
            in.pos = gPeers.addFrame(in.rtpCh, ts, DSP_RTP_LAST, 1, 13);
        }
        in.talkSpurt = true;
        ++in.handed;
        break;
    }
    case 0xB0: pt = 25; break;
    case 0x10: pt = 0; break;
    case 0x11: pt = 8; break;
    case 0x20: pt = 9; break;
    case 0x40: case 0x41: pt = in.streamPt; break;
    // pt stays -1, so nothing is added. The write position does not move and the next frame
    // overwrites these bytes.
    default: {
        const uint32_t n = ++in.badType;
        if (n % 1000 >= 1 && n % 1000 <= 5)
            vxLog(LOG_WARNING, "*** DSP INGRESS DATAPUMP- Bad frame type %x\n", h->type);
        break;
    }
    }
    if (pt >= 0) {
        in.pos = gPeers.addFrame(in.rtpCh, ts, kind, h->length, pt);
        in.talkSpurt = false;
        ++in.handed;
    }
    // Comes after the voice frame so that lastRtp is current and an event can still replace the
    // packet just filled.
    clockLocked(ch);
}

// Also wipes `counted`, so an open must read that flag first or the handler count would never be
// given back.
void clearEgress(uint32_t ch) {
    const uint32_t rtp = gEg[ch].rtpCh;
    gEg[ch] = Egress{};
    gEg[ch].rtpCh = rtp;
}
void clearIngress(uint32_t ch) {
    const uint32_t rtp = gIn[ch].rtpCh;
    gIn[ch] = Ingress{};
    gIn[ch].rtpCh = rtp;
}

bool frameChannel(uint32_t ch, const char* what) {
    // There are fewer frame channels than pump channels, so a channel can pass the routing checks
    // and still be refused here.
    if (ch < kDspFrameChannels)
        return true;
    // The driver has frame buffers for channels 0..2 only: a VCD elsewhere carries nothing.
    vxLog(LOG_ERR, "DSP STREAM-%s refused on DSP channel %u: no frame buffer\n", what, ch);
    return false;
}

// High word first: payload words 0x0012 and 0x3400 give 0x00123400.
uint32_t addressOf(const DspMsg& r) { return static_cast<uint32_t>(r.payload[2]) << 16 | r.payload[3]; }

}  // namespace

void dspPumpSetPeers(const DspPumpPeers* p) {
    // Starts from the defaults, so a member left null falls back to its default and not to the
    // peer set before. The table is written without gPumpLock; call this while no pump is running.
    gPeers = kDefaults;
    if (!p)
        return;
    if (p->mediaTime) gPeers.mediaTime = p->mediaTime;
    if (p->fifoRead) gPeers.fifoRead = p->fifoRead;
    if (p->streamPayloadType) gPeers.streamPayloadType = p->streamPayloadType;
    if (p->estimate) gPeers.estimate = p->estimate;
    if (p->sendOpen) gPeers.sendOpen = p->sendOpen;
    if (p->receiveOpen) gPeers.receiveOpen = p->receiveOpen;
    if (p->initSend) gPeers.initSend = p->initSend;
    if (p->addFrame) gPeers.addFrame = p->addFrame;
    if (p->addPacket) gPeers.addPacket = p->addPacket;
    if (p->rfc2833Step) gPeers.rfc2833Step = p->rfc2833Step;
    if (p->setVad) gPeers.setVad = p->setVad;
    if (p->postInternal) gPeers.postInternal = p->postInternal;
    if (p->ringPump) gPeers.ringPump = p->ringPump;
}

int dspSetRtpChannel(uint32_t dspCh, uint32_t rtpCh) {
    if (dspCh >= kDspPumpChannels)
        return -1;
    std::lock_guard<std::mutex> lk(gPumpLock);
    // Both directions get the same RTP channel, which is why dspRtpChannel needs to read just one.
    gEg[dspCh].rtpCh = gIn[dspCh].rtpCh = rtpCh;
    return 0;
}
int dspRtpChannel(uint32_t dspCh) {
    if (dspCh >= kDspPumpChannels)
        return -1;
    std::lock_guard<std::mutex> lk(gPumpLock);
    return static_cast<int>(gEg[dspCh].rtpCh);
}

void dspPumpReset() {
    std::lock_guard<std::mutex> lk(gPumpLock);
    for (uint32_t ch = 0; ch < kDspPumpChannels; ++ch) {
        gEg[ch] = Egress{};
        gIn[ch] = Ingress{};
        // Routes return to the identity: DSP channel n serves RTP channel n.
        gEg[ch].rtpCh = gIn[ch].rtpCh = ch;
    }
    for (uint32_t ch = 0; ch < kDspFrameChannels; ++ch) {
        frameBufferClear(DSP_FRAME_EGRESS, ch);
        frameBufferClear(DSP_FRAME_INGRESS, ch);
    }
    // The records have just lost their `counted` flags, so the handler counts must be cleared as
    // well to stay in step.
    dspHandlerEnable(DSP_H_EGRESS, DSP_EN_CLEAR);
    dspHandlerEnable(DSP_H_INGRESS, DSP_EN_CLEAR);
    gStarvation = gStarvationReported = gLastMissed = 0;
    gWild1026 = gWildOther = 0;
    gLastRingRequest = -1;
}

// ---- VCDs ------------------------------------------------------------------------------

int dspConnect(uint16_t cmd, uint16_t src, uint16_t dst) {
    // The unset words go out as zeros; the message is always 16 bytes. Command 0x8108 connects and
    // 0x8119 disconnects.
    uint16_t p[8] = {src, 1, dst};
    const char* dis = cmd == 0x8119 ? "Dis" : "";
    const int rv = wcTransData(cmd, kDspObjectDsp, p, sizeof p, true, true, nullptr);
    if (rv != 0) {
        vxLog(LOG_ERR, "DSP STREAM- %sCon (src=x%x dst=x%x) rv=%d\n", dis, src, dst, rv);
        return -1;
    }
    vxLog(LOG_INFO, "DSP STREAM- %sCon (src=x%x dst=x%x)\n", dis, src, dst);
    return 0;
}

int dspCloseVcd(uint16_t handle) {
    const int rv = wcTransData(0x8109, kDspObjectDsp, &handle, sizeof handle, true, true, nullptr);
    if (rv != 0)
        vxLog(LOG_ERR, "Close VCD fails: %4x, rv=%d\n", handle, rv);
    // Hands back the raw transaction code, while dspConnect reduces any failure to -1.
    return rv;
}

int ChannelMixOnOff(int on, uint16_t src, uint16_t dst) {
    // Only 1 connects; any other value disconnects. The overload below connects on any non-zero
    // value.
    const uint16_t cmd = on == 1 ? 0x8108 : 0x8119;
    const int rv = dspConnect(cmd, src, dst);
    vxLog(LOG_INFO, "ChannelMixOnOff- action %d, cmd %x, handle %x --> handle %x, rv = %d", on, cmd, src, dst, rv);
    return rv;
}

int ChannelMixOnOff(uint32_t dspCh, uint32_t mixType, uint32_t mask, int on) {
    (void)mixType;
    if (dspCh >= kDspPumpChannels)
        return -1;
    uint16_t dec = 0;
    uint16_t enc[kDspPumpChannels] = {};
    {
        // The handles are copied under the lock so that the DSP transactions below run without it
        // and do not hold up the pumps.
        std::lock_guard<std::mutex> lk(gPumpLock);
        dec = gEg[dspCh].handle;
        for (uint32_t c = 0; c < kDspPumpChannels; ++c)
            enc[c] = gIn[c].handle;
    }
    if (dec == 0)
        return 0;
    static constexpr uint32_t kWeight[kDspPumpChannels] = {1, 2, 4, 8, 16, 2};
    const uint16_t cmd = on ? 0x8108 : 0x8119;
    for (int c = static_cast<int>(kDspPumpChannels) - 1; c >= 0; --c) {
        if (mask < kWeight[c] || enc[c] == 0)
            continue;
        vxLog(LOG_INFO, "ChannelMixOnOff- cmd=%d dspCmd=%x src=%x dst=%x\n", on, cmd, dec, enc[c]);
        // Stops at the first failure. Connections already changed in this call stay as they are.
        if (dspConnect(cmd, dec, enc[c]) != 0)
            return -1;
        mask -= kWeight[c];
    }
    return 0;
}

int dspOpenDecoder(uint32_t ch, uint32_t media) {
    if (noVcd(media))
        return 0;
    Codec c{};
    if (!codecOf(media, &c)) {
        vxLog(LOG_ERR, "DSP STREAM-Open Decoder- codec %u has no decoder\n", media);
        return -1;
    }
    if (!frameChannel(ch, "Open Decoder"))
        return -1;
    // The handle encodes direction and channel: decoder 1 is 0x201 and encoder 1 is 0x301.
    const uint16_t handle = static_cast<uint16_t>(0x200 | ch);
    bool wasCounted = false;
    {
        std::lock_guard<std::mutex> lk(gPumpLock);
        wasCounted = gEg[ch].counted;
        // Clearing the record sets its buffer to 0, so the pump skips this channel while the DSP
        // transaction runs without the lock.
        clearEgress(ch);
        Egress& e = gEg[ch];
        e.codec = media;
        e.par = c;
        e.pt = c.pt >= 0 ? c.pt : gPeers.streamPayloadType(e.rtpCh);
    }
    frameBufferClear(DSP_FRAME_EGRESS, ch);
    // A reopen without a close gives back the old count here, so the increment at the end leaves
    // one count per open decoder.
    if (wasCounted)
        dspHandlerEnable(DSP_H_EGRESS, DSP_EN_DEC);
    vxLog(LOG_INFO, "DSP STREAM-Open Decoder- VCD Handle=x%x frmSize=%d codec=x%x\n", handle, c.bytes, c.decCode);
    uint16_t p[3] = {handle, c.bytes, c.decCode};
    DspMsg r{};
    const int rv = wcTransData(0x8107, kDspObjectDsp, p, sizeof p, true, false, &r);
    if (rv != 0) {
        vxLog(LOG_ERR, "***DSP STREAM-Open Decoder failed, rv=%d\n", rv);
        return -1;
    }
    const uint32_t addr = addressOf(r);
    vxLog(LOG_INFO, "DSP STREAM-Open Decoder OK, address=@%lx frmBufCntl=%lx\n", static_cast<unsigned long>(addr),
          static_cast<unsigned long>(r.payload[0]));
    if (addr >= kDspBadFrameAddress) {
        vxLog(LOG_ERR, "Open Decoder, bad dsp frame addr %lx\n", static_cast<unsigned long>(addr));
        return -1;
    }
    // The reply must carry 2 in its first word; otherwise there is no frame buffer and the channel
    // stays closed to the pump.
    if (r.payload[0] != 2) {
        vxLog(LOG_ERR, "***DSP STREAM-Error, No frame control structure: %d\n", r.payload[0]);
        return -1;
    }
    {
        // Handle, address and state change under one lock, so the pump sees either a closed
        // channel or a complete one in its starting state.
        std::lock_guard<std::mutex> lk(gPumpLock);
        Egress& e = gEg[ch];
        e.handle = handle;
        e.buffer = addr;
        e.target = ilbc(media) ? 2 : 4;
        e.state = DSP_PUMP_STARTING;
        e.counted = true;
        e.openTime = gPeers.mediaTime();
        frameBufferSet(DSP_FRAME_EGRESS, ch, addr);
        e.lastRequests = 0;
    }
    dspHandlerEnable(DSP_H_EGRESS, DSP_EN_INC);
    dspConnect(0x8108, handle, 0x80FF);
    return 0;
}

int dspCloseDecoder(uint32_t ch) {
    if (ch >= kDspPumpChannels)
        return 0;
    uint16_t handle = 0;
    bool counted = false;
    {
        // The record is idled before the DSP hears of the close, so the pump can no longer write
        // to a VCD that is going away. With the handle zeroed, a second close sends no messages.
        std::lock_guard<std::mutex> lk(gPumpLock);
        Egress& e = gEg[ch];
        handle = e.handle;
        counted = e.counted;
        e.counted = false;
        e.state = DSP_PUMP_IDLE;
        e.handle = 0;
        e.buffer = 0;
        if (ch < kDspFrameChannels)
            frameBufferClear(DSP_FRAME_EGRESS, ch);
    }
    // Only this channel's own count: a second close takes none of another's.
    if (counted)
        dspHandlerEnable(DSP_H_EGRESS, DSP_EN_DEC);
    if (handle != 0) {
        dspConnect(0x8119, handle, 0x80FF);
        dspCloseVcd(handle);
    }
    // Must run after the lock is released, because the report takes gPumpLock itself.
    dspStarvationReport();
    return 0;
}

// Returns the VCD handle on success, for example 0x302 for channel 2, 0 for media that need no
// VCD, and -1 on failure. The decoder's open returns 0 on success.
int dspOpenEncoder(uint32_t ch, uint32_t media, uint32_t vad) {
    if (noVcd(media))
        return 0;
    Codec c{};
    if (!codecOf(media, &c)) {
        vxLog(LOG_ERR, "DSP STREAM-Open Encoder- codec %u has no encoder\n", media);
        return -1;
    }
    if (!frameChannel(ch, "Open Encoder"))
        return -1;
    const uint16_t handle = static_cast<uint16_t>(0x300 | ch);
    bool wasCounted = false;
    {
        std::lock_guard<std::mutex> lk(gPumpLock);
        wasCounted = gIn[ch].counted;
        clearIngress(ch);
        Ingress& in = gIn[ch];
        in.pos = gPeers.initSend(in.rtpCh);
        in.talkSpurt = true;
        // Media 25 steps its timestamp by 160 per 10 ms, which is the DSP's own rate, so the
        // generator must not halve it.
        in.wide = media == 25;
        in.code = c.encCode;
        in.streamPt = c.pt >= 0 ? c.pt : gPeers.streamPayloadType(in.rtpCh);
        in.perPoll = media == 25 ? 4 : 3;
    }
    frameBufferClear(DSP_FRAME_INGRESS, ch);
    if (wasCounted)
        dspHandlerEnable(DSP_H_INGRESS, DSP_EN_DEC);
    vxLog(LOG_INFO, "DSP STREAM-Open Encoder- VCD Handle x%x,framSize %d,codecType %d,vad %x,dur %x\n", handle, c.bytes,
          c.encCode, vad, c.ms);
    // Unlike the decoder's open, this one also sends the VAD setting and the frame duration.
    uint16_t p[5] = {handle, c.bytes, c.encCode, static_cast<uint16_t>(vad), c.ms};
    DspMsg r{};
    if (wcTransData(0x8107, kDspObjectDsp, p, sizeof p, true, false, &r) != 0) {
        vxLog(LOG_ERR, "***Open encoder error\n");
        return -1;
    }
    vxLog(LOG_INFO, "DSP STREAM-Open Encoder VCD Handle- x%x\n", handle);
    const uint32_t addr = addressOf(r);
    if (addr >= kDspBadFrameAddress) {
        vxLog(LOG_ERR, "Open Encoder, bad dsp frame addr %lx\n", static_cast<unsigned long>(addr));
        return -1;
    }
    if (r.payload[0] != 2) {
        vxLog(LOG_ERR, "***Open encoder error, no buffer available\n");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lk(gPumpLock);
        Ingress& in = gIn[ch];
        in.handle = handle;
        in.buffer = addr;
        in.counted = true;
        frameBufferSet(DSP_FRAME_INGRESS, ch, addr);
    }
    dspHandlerEnable(DSP_H_INGRESS, DSP_EN_INC);
    // The encoder is the destination here, whereas the decoder is the source of its connection.
    dspConnect(0x8108, 0x81FF, handle);
    return handle;
}

int dspCloseEncoder(uint32_t ch) {
    if (ch >= kDspPumpChannels)
        return 0;
    uint16_t handle = 0;
    bool counted = false;
    {
        std::lock_guard<std::mutex> lk(gPumpLock);
        Ingress& in = gIn[ch];
        handle = in.handle;
        counted = in.counted;
        in.counted = false;
        // Without a position clockLocked returns early, so a closed channel sends no more event
        // packets.
        in.pos = nullptr;
        in.handle = 0;
        in.buffer = 0;
        if (ch < kDspFrameChannels)
            frameBufferClear(DSP_FRAME_INGRESS, ch);
    }
    if (counted)
        dspHandlerEnable(DSP_H_INGRESS, DSP_EN_DEC);
    if (handle != 0) {
        dspConnect(0x8119, 0x81FF, handle);
        dspCloseVcd(handle);
    }
    return 0;
}

// ---- the pumps -------------------------------------------------------------------------

void wcFrameEgress() {
    for (uint32_t ch = 0; ch < kDspFrameChannels; ++ch) {
        int target = 0;
        uint16_t last = 0;
        {
            // The lock is not held across the driver reads below. The channel may close in
            // between, which is harmless because pumpLocked tests the buffer again.
            std::lock_guard<std::mutex> lk(gPumpLock);
            if (gEg[ch].buffer == 0)
                continue;
            target = gEg[ch].target;
            last = gEg[ch].lastRequests;
        }
        uint8_t block[16];
        const int requests = _frameGetAudioRequest(ch, block);
        const int held = _frameGetEgressFrameBuffer(ch);
        // A failed read repeats the last count, which makes `fresh` 0. The casts keep the
        // difference right across the 16-bit wrap: from 65535 to 1 gives 2.
        const uint16_t now = static_cast<uint16_t>(requests < 0 ? last : requests);
        const int fresh = static_cast<uint16_t>(now - last);
        {
            std::lock_guard<std::mutex> lk(gPumpLock);
            gEg[ch].lastRequests = now;
        }
        // The number of frames missing in the DSP. With target 4 and 1 held, the pump is called up
        // to three times with held at 1, 2 and 3, and stops early when it returns 0.
        const int n = target - held;
        if (n < 0)
            vxLog(LOG_DEBUG, "dspdvrEgressBuffer %d \n", held);
        else if (n > 4)
            vxLog(LOG_DEBUG, "dspdvrEgressBuffer to LARGE %d \n", held);
        for (int i = 0; i < n; ++i)
            if (dspEgressDataPump(ch, i == 0 ? fresh : 0, held + i) == 0)
                break;
    }
}

int dspEgressDataPump(uint32_t ch, int newRequests, int held) {
    if (ch >= kDspFrameChannels)
        return 0;
    std::lock_guard<std::mutex> lk(gPumpLock);
    return pumpLocked(ch, newRequests, held);
}

int dspSendFrame(uint32_t ch, uint16_t type, uint16_t duration, uint32_t time, const void* data, uint16_t length) {
    if (ch >= kDspFrameChannels)
        return -1;
    std::lock_guard<std::mutex> lk(gPumpLock);
    return sendFrameLocked(ch, type, duration, time, data, length);
}

void wcFrameIngress() {
    for (uint32_t ch = 0; ch < kDspFrameChannels; ++ch) {
        for (;;) {
            // Taken anew for each frame, so an open or close on another thread can get in between
            // two frames.
            std::lock_guard<std::mutex> lk(gPumpLock);
            Ingress& in = gIn[ch];
            if (in.buffer == 0)
                break;
            uint8_t* pos = positionLocked(in);
            if (!pos) {
                vxLog(LOG_WARNING, "ch[%u]wcFrameIngress -> ppayload=NULL (%d,%d)\n", ch, gPeers.sendOpen(in.rtpCh),
                      gPeers.receiveOpen(in.rtpCh));
                break;
            }
            alignas(4) uint8_t local[kDspIngressReadData];
            // With an aligned position the driver reads straight into the packet, so the buffer
            // needs room for a full kDspIngressReadData there. Otherwise the frame goes through
            // `local` and ingressLocked copies it.
            const bool aligned = reinterpret_cast<uintptr_t>(pos) % 4 == 0;
            DspFrameHeader h{};
            const int rc = _frameGetIngressFrame(ch, &h, aligned ? pos : local);
            // Negative means no frame was read, 0 that this was the last one, and a positive value
            // that the loop should read again.
            if (rc < 0) {
                ++in.emptyAttempts;
                break;
            }
            if (!aligned && debugOn())
                vxLog(LOG_DEBUG, "Ingress framecount %x\n", in.frames);
            ++in.frames;
            ++in.received;
            ingressLocked(ch, &h, aligned ? pos : local);
            if (rc == 0)
                break;
        }
    }
}

// Takes a frame the caller already holds. It does not add to `received`, which wcFrameIngress
// counts.
void ingressFramePump(uint32_t ch, const DspFrameHeader* header, uint8_t* data) {
    if (ch >= kDspFrameChannels)
        return;
    std::lock_guard<std::mutex> lk(gPumpLock);
    ingressLocked(ch, header, data);
}

void dspClockIngressChannel(uint32_t ch) {
    std::lock_guard<std::mutex> lk(gPumpLock);
    clockLocked(ch);
}

void dspRingRequest() {
    if (frameBufferAddress(DSP_FRAME_RING, 0) == 0)
        return;
    const long n = _frameGetRingRequest();
    // A count that has not changed was served already. Any change runs the ring pump once, however
    // far the count has moved.
    if (n < 0 || n == gLastRingRequest.load())
        return;
    gLastRingRequest = n;
    gPeers.ringPump();
}

void dspWildcardEvent(const DspMsg* m) {
    VxInternalEvent ev{};
    if (m->w0 == 1026) {
        uint32_t value = 0;
        {
            std::lock_guard<std::mutex> lk(gPumpLock);
            ++gWild1026;
        }
        // The value is split over two words, high part first: w2 = 1 and payload[0] = 2 give
        // 0x00010002. The post then covers 8 bytes plus these 4.
        value = static_cast<uint32_t>(m->w2) << 16 | m->payload[0];
        ev.event = 0;
        ev.length = sizeof value;
        memcpy(ev.text, &value, sizeof value);
        gPeers.postInternal(&ev, 8 + sizeof value);
        return;
    }
    if (m->w0 >= 1536 && m->w0 <= 1541) {
        // The message travels inline: the queue carries no pointers.
        ev.event = 2;
        ev.length = sizeof *m;
        memcpy(ev.text, m, sizeof *m);
        gPeers.postInternal(&ev, 8 + sizeof *m);
        return;
    }
    if (m->w0 == 355 && m->w3 > 0) {
        vxLog(LOG_INFO, "Debug Info\n\r");
        dspMsgDump(true, m);
        return;
    }
    uint32_t n = 0;
    {
        std::lock_guard<std::mutex> lk(gPumpLock);
        n = ++gWildOther;
    }
    // Logs the first three of each hundred unknown events: 1 to 3, 101 to 103 and so on.
    if (n % 100 >= 1 && n % 100 <= 3)
        vxLog(LOG_WARNING, "Unknown Wildcard Event %d\n\r", m->w0);
}

// ---- queries -----------------------------------------------------------------------------

DspEgressCounters dspEgressCounters(uint32_t ch) {
    if (ch >= kDspPumpChannels)
        return {};
    std::lock_guard<std::mutex> lk(gPumpLock);
    const Egress& e = gEg[ch];
    // Filled by position, so the order must follow the fields of DspEgressCounters.
    return {e.state,       e.handle,       e.flushes,    e.streaming, e.empty,      e.starts,     e.discardedAtStart,
            e.idle,        e.resyncIgnored, e.invalidType, e.mismatched, e.framesSent, e.sendErrors};
}

DspIngressCounters dspIngressCounters(uint32_t ch) {
    if (ch >= kDspPumpChannels)
        return {};
    std::lock_guard<std::mutex> lk(gPumpLock);
    const Ingress& in = gIn[ch];
    return {in.handle, in.received, in.handed, in.vadFrames, in.tossed, in.badType, in.talkSpurt, in.vadSuppressed};
}

uint32_t dspFramesWritten(uint32_t ch) {
    if (ch >= kDspPumpChannels)
        return 0;
    std::lock_guard<std::mutex> lk(gPumpLock);
    return gEg[ch].framesSent;
}

uint32_t dspStarvationCount() {
    std::lock_guard<std::mutex> lk(gPumpLock);
    return gStarvation;
}

void dspStarvationReport() {
    uint32_t n = 0, missed = 0;
    {
        std::lock_guard<std::mutex> lk(gPumpLock);
        // Compared and updated under one lock, so two channels closing together do not both report
        // the same total. The log gives the total since the last reset, not the increase.
        if (gStarvation == gStarvationReported)
            return;
        gStarvationReported = n = gStarvation;
        missed = gLastMissed;
    }
    vxLog(LOG_WARNING, "DSP CPU Time Starvation %u times. Last missed frames=x%x\n", n, missed);
}

void dspChannelDump(uint32_t ch) {
    if (ch >= kDspPumpChannels)
        return;
    Egress e;
    Ingress in;
    {
        // The records are copied so that the logging below runs without holding up the pumps.
        std::lock_guard<std::mutex> lk(gPumpLock);
        e = gEg[ch];
        in = gIn[ch];
    }
    vxLog(LOG_INFO, "Channel %u ----\n", ch);
    vxLog(LOG_INFO, "Egress frame- buffer x%x, audio requests: %d\n", e.buffer, e.lastRequests);
    vxLog(LOG_INFO, "Ingress RTP packets sent- packet count %u\n", in.handed);
    vxLog(LOG_INFO, "Ingress frame- buffer x%x, frame count %u, empty attempt %u\n", in.buffer, in.frames,
          in.emptyAttempts);
    vxLog(LOG_INFO, "Ingress frame dump - host interface...\n");
    vxLog(LOG_INFO, "handle x%x rtp %u codec x%x talkspurt %d received %u handed %u vad %u\n", in.handle, in.rtpCh,
          in.code, in.talkSpurt, in.received, in.handed, in.vadFrames);
    // The driver is asked only for an open channel that has a frame buffer. All others take the
    // failure value and get the message for it.
    const uint16_t late = ch < kDspFrameChannels && in.buffer ? _frameGetIngressLateCount(ch) : kDspCtrlWordFailed;
    if (late == kDspCtrlWordFailed)
        vxLog(LOG_INFO,
              "*** Unable to GetIngressLateCount, DSP Invalid channel, or invalid frame control, possibly 0\n");
    else
        vxLog(LOG_INFO, "DSP Ingress frame: Late count = %d\n", late);
}
