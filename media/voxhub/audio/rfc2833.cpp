// RFC 2833 telephone events: one machine per send channel, armed by start and
// stop requests, stepped by the send path's DSP clock once per encoder frame.
#include <sys/time.h>

#include <cstring>

#include "voxhub.h"
#include "vx_audio.h"
#include "vx_frame.h"
#include "vx_mt.h"
#include "vxlog.h"

namespace {

// Builds telephone-event packets with one state machine per channel, from start through continue
// and ending to stop and idle. rfc2833Event arms or stops every channel that has a payload type;
// rfc2833Step then advances one channel by a tick per call and copies out a packet when one is
// due. The machine returns -1 for nothing, 1 for a start, 2 for an update, 3 for a stop packet and
// 0 when the event is over. On 0 the active count drops and an internal event is posted.
constexpr int32_t kMinDuration = 5;
constexpr uint32_t kMinMs = 5, kEndingAfter = 49, kStopHold = 40;
// Two kinds of stop request: the continue state acts on kDelayedStop alone, the ending state on
// either.
constexpr uint16_t kDelayedStop = 132, kStopAsked = 4;

uint32_t clockMs() {
    static uint64_t first = 0;  // the first reading, under mtLock like every caller
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const uint64_t now = static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
    if (first == 0)
        first = now;
    // The 32-bit count wraps after about 49 days; unsigned differences such as now - s.startTime
    // stay right across it.
    return static_cast<uint32_t>(now - first);
}
int postMq(const void* body, size_t size) { return mtQueuePost(VX_MTQ_INTERNAL, body, size); }
RfcEnv gEnv{clockMs, postMq};

// Every field below is guarded by the process lock (mtLock).
Rfc2833State gCh[kRfcChannels];
uint32_t gRxType[kRfcChannels];
uint8_t gVolume = 9;
// Channels started and not yet idle again. mtDtmfAdd reads it to decide between running and
// queueing a request.
int gActive = 0;
bool gInUse = false;

struct Lock {
    Lock() { mtLock(); }
    ~Lock() { mtUnlock(); }
};

// The duration is milliseconds shifted to timestamp units: 50 ms with shift 3 is 400, sent as 0x01
// 0x90. All packets of an event carry the timestamp of its start, and bit 7 of byte 1 marks the
// end.
void build(const Rfc2833State& s, RfcPacket* out, bool end, bool marker) {
    const uint16_t elapsed = end ? s.finalElapsed : s.elapsed;
    const uint16_t units = static_cast<uint16_t>(elapsed << s.durationShift);
    out->payload[0] = s.event;
    out->payload[1] = static_cast<uint8_t>((end ? 0x80 : 0) | (gVolume & 0x3F));
    out->payload[2] = static_cast<uint8_t>(units >> 8);
    out->payload[3] = static_cast<uint8_t>(units);
    out->timestamp = s.eventTimestamp;
    out->marker = marker;
}

// fromEnding selects the log text and nothing else.
int enterStop(Rfc2833State& s, RfcPacket* out, bool fromEnding) {
    if (fromEnding)
        vxLog(LOG_DEBUG, " rfc2833StateMachine- Enter 'STOP'- timeElapse (total, %dms, this state %dms, target %dms)\n\r",
              s.elapsed, static_cast<int>(s.timeInState), static_cast<int>(s.targetDuration));
    else
        vxLog(LOG_DEBUG, " rfc2833StateMachine- Enter 'STOP'- packet Elapse %dms, term_total %dms\n\r",
              static_cast<int>(s.timeInState), s.elapsed);
    s.state = RFC_STOP;
    // Frozen here because elapsed goes on counting during the stop state.
    s.finalElapsed = s.elapsed;
    s.timeInState = 0;
    build(s, out, true, false);
    return 3;
}

// A target of 0 is never reached; such an event ends by a stop request.
bool targetReached(const Rfc2833State& s) {
    return s.targetDuration > 0 && static_cast<int32_t>(s.elapsed) >= s.targetDuration;
}

}  // namespace

// Both hooks go back to their defaults first, so null, or a null member, restores the default.
void rfc2833SetEnv(const RfcEnv* env) {
    gEnv = {clockMs, postMq};
    if (env && env->nowMs)
        gEnv.nowMs = env->nowMs;
    if (env && env->postInternal)
        gEnv.postInternal = env->postInternal;
}

// Example with a tick of 10 and a target of 100: start packet at 0 ms, ending state from 50, stop
// packet at 100, idle at 140.
int rfc2833StateMachine(Rfc2833State& s, uint32_t timestamp, RfcPacket* out) {
    s.elapsed = static_cast<uint16_t>(s.elapsed + s.tick);
    s.timeInState += s.tick;
    switch (s.state) {
        case RFC_START:
            // True on the first step alone, since rfc2833Event presets elapsed to minus one tick.
            // The next step falls through to the continue state without losing a frame.
            if (s.elapsed == 0) {
                vxLog(LOG_DEBUG, " rfc2833StateMachine- Enter 'START' - timeElapse %dms, term_total %dms\n\r",
                      static_cast<int>(s.timeInState), s.elapsed);
                s.eventTimestamp = timestamp;
                s.timeInState = 0;
                build(s, out, false, true);
                return 1;
            }
            s.state = RFC_CONTINUE;
            [[fallthrough]];
        case RFC_CONTINUE: {
            int r = -1;
            if (s.timeInState >= s.updateInterval) {
                s.timeInState = 0;
                build(s, out, false, false);
                r = 2;
            }
            // If the end is already due, the stop packet replaces the update just built in the
            // same out.
            if (s.elapsed > kEndingAfter) {
                s.state = RFC_ENDING;
                if (targetReached(s) || (s.targetDuration <= 0 && s.delayedStop == kDelayedStop))
                    return enterStop(s, out, false);
            }
            return r;
        }
        case RFC_ENDING:
            // With a target set, a stop request is not looked at: the event runs its full
            // duration.
            if (s.targetDuration <= 0 ? s.delayedStop != 0 : targetReached(s))
                return enterStop(s, out, true);
            if (s.timeInState >= s.updateInterval) {
                s.timeInState = 0;
                build(s, out, false, false);
                return 2;
            }
            return -1;
        case RFC_STOP:
            // Holds the channel for 40 ms after the stop packet, so a new event can't start on it
            // straight away.
            if (s.timeInState < kStopHold)
                return -1;
            vxLog(LOG_DEBUG, " rfc2833StateMachine- Enter 'IDLE'- stateElapse %dms, term_total %dms\n\r",
                  static_cast<int>(s.timeInState), s.finalElapsed);
            s.state = RFC_IDLE;
            return 0;
        default: return -1;
    }
}

// Kinds 1 and 2 start, any other kind stops. Channels without a payload type are skipped, and the
// result is 0 even if no channel took the request.
int rfc2833Event(uint32_t kind, uint32_t digit, int32_t duration) {
    Lock lk;
    const uint32_t now = gEnv.nowMs();
    for (uint32_t c = 0; c < kRfcChannels; ++c) {
        Rfc2833State& s = gCh[c];
        if (s.payloadType == 0)
            continue;
        if (kind == 1 || kind == 2) {
            // A busy channel keeps its running event and the new digit is dropped for it.
            if (s.state != RFC_IDLE) {
                vxLog(LOG_ERR,
                      "*** ERROR. Bad Program Logic-  Current state %d, Delayed Next State %d, timeElapse %d \n\r",
                      static_cast<int>(s.state), s.delayedStop, s.elapsed);
                continue;
            }
            const uint32_t sinceStop = now - s.stopTime;
            s.startTime = now;
            // A duration of 3 is raised to 5; 0 or a negative one becomes 0, meaning no target.
            s.targetDuration = duration > 0 ? (duration < kMinDuration ? kMinDuration : duration) : 0;
            // With a tick of 10 this is 65526, and the first step's addition wraps it to exactly
            // 0.
            s.elapsed = static_cast<uint16_t>(-s.tick);
            s.timeInState = static_cast<uint32_t>(-static_cast<int32_t>(s.tick));
            s.delayedStop = 0;
            s.finalElapsed = 0;
            s.event = static_cast<uint8_t>(digit);
            s.state = RFC_START;
            vxLog(LOG_INFO,
                  "DTMF rfc2833MT- Start- digit %d, channel %d, New state %d, timeElapse from Last Stop  %d \n\r",
                  static_cast<int>(digit), static_cast<int>(c), static_cast<int>(s.state), static_cast<int>(sinceStop));
            // Counted per channel: one digit on two channels adds 2.
            ++gActive;
        } else if (s.state != RFC_IDLE) {
            s.stopTime = now;
            if (now - s.startTime < kMinMs) {
                s.delayedStop = kDelayedStop;
                vxLog(LOG_INFO, "*** DTMF RFC2833 Delay a Stop Event for a minimum duration, channel %d\n\r",
                      static_cast<int>(c));
            } else {
                s.delayedStop = kStopAsked;
            }
        }
    }
    return 0;
}

// Writes to out only when the result is positive; an idle or unconfigured channel gives -1.
int rfc2833Step(uint32_t channel, uint32_t rtpTime, DspRfcPacket* out) {
    if (channel >= kRfcChannels)
        return -1;
    int r;
    uint32_t pt;
    {
        Lock lk;
        Rfc2833State& s = gCh[channel];
        if (s.payloadType == 0 || s.state == RFC_IDLE)
            return -1;
        RfcPacket p{};
        r = rfc2833StateMachine(s, rtpTime, &p);
        pt = s.payloadType;
        if (r > 0) {
            memcpy(out->payload, p.payload, sizeof p.payload);
            out->timestamp = p.timestamp;
            out->marker = p.marker;
            out->payloadType = static_cast<int>(pt);
        }
        // The count may already be 0, because rfc2833ClearActive zeroes it without touching the
        // channels.
        if (r == 0 && gActive > 0)
            --gActive;
    }
    if (r == 0) {
        // The telephone event is done: kind 6 to the media server's own queue.
        VxInternalEvent ev{};
        ev.event = 6;
        ev.length = sizeof channel;
        memcpy(ev.text, &channel, sizeof channel);
        // Posted after the locked block has ended, so the queue's code does not run under mtLock.
        gEnv.postInternal(&ev, 8 + sizeof channel);
    }
    return r;
}

// Payload type 0 means not configured and is refused, as is anything beyond 7 bits. The channel's
// state starts afresh, and a zero period or tick becomes 20 or 10 ms.
int rfc2833SetPayloadType(uint32_t channel, uint32_t payloadType, uint32_t periodMs, uint32_t tickMs, bool wide) {
    if (channel >= kRfcChannels || payloadType == 0 || payloadType >= 128)
        return -1;
    Lock lk;
    Rfc2833State& s = gCh[channel];
    s = Rfc2833State{};
    s.channel = channel;
    s.payloadType = payloadType;
    s.updateInterval = static_cast<uint16_t>(periodMs ? periodMs : 20);
    s.tick = static_cast<uint16_t>(tickMs ? tickMs : 10);
    // Shift 3 is 8 units per millisecond, for an 8 kHz clock; shift 4 is 16 units.
    s.durationShift = wide ? 4 : 3;
    gInUse = true;
    vxLog(LOG_INFO, "RFC2833 payload type %u on channel %u, every %u ms\n", payloadType, channel, s.updateInterval);
    return 0;
}

int rfc2833Reset(uint32_t channel) {
    if (channel >= kRfcChannels)
        return -1;
    {
        Lock lk;
        // Checked before the state is cleared, since the state tells whether this channel was
        // counted.
        if (gCh[channel].state != RFC_IDLE && gActive > 0)
            --gActive;
        gCh[channel] = Rfc2833State{};
    }
    // Empties the whole digit queue, which is shared by all channels.
    dtmfQueueReset();
    return 0;
}

// Unlike the send side, 0 is accepted and clears the setting.
int rfc2833SetReceivePayloadType(uint32_t channel, uint32_t payloadType) {
    if (channel >= kRfcChannels || payloadType >= 128)
        return -1;
    Lock lk;
    gRxType[channel] = payloadType;
    return 0;
}

uint32_t rfc2833ReceivePayloadType(uint32_t channel) {
    if (channel >= kRfcChannels)
        return 0;
    Lock lk;
    return gRxType[channel];
}

int rfc2833SetEventVolume(uint32_t volume) {
    Lock lk;
    // Six bits are kept, so 70 becomes 6.
    gVolume = static_cast<uint8_t>(volume & 0x3F);
    return 0;
}

// Returns a copy taken under the lock, so its fields belong to the same moment.
Rfc2833State rfc2833Snapshot(uint32_t channel) {
    Lock lk;
    return channel < kRfcChannels ? gCh[channel] : Rfc2833State{};
}

int rfc2833ActiveCount() {
    Lock lk;
    return gActive;
}

void rfc2833ClearActive() {
    Lock lk;
    gActive = 0;
}

// The hooks set by rfc2833SetEnv are left in place.
void rfc2833ResetAll() {
    Lock lk;
    for (uint32_t c = 0; c < kRfcChannels; ++c) {
        gCh[c] = Rfc2833State{};
        gRxType[c] = 0;
    }
    gActive = 0;
    gVolume = 9;
    gInUse = false;
}
