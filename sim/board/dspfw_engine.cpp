/*
 * Acts as the DSP's firmware: it answers host commands, keeps a table of open sources and
 * destinations with the routes between them, and moves one 160-sample block along those routes per
 * tick. A start resets the DSP part of the state, commands then open and connect handles, and an
 * egress frame waits in its decoder until the next tick plays it. The tick renders the sources,
 * mixes them for the output captures and the encoders, and hands encoded frames back through the
 * io hooks. Messages, frames and ticks change the same state and nothing here locks, so the caller
 * must keep them from overlapping.
 */
#include "dspfw_engine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <sstream>

#include "dsp_core.h"
#include "dspfw.h"
#include "dspfw_codec.h"
#include "dspfw_tone.h"

namespace {

// A handle has its kind in the high byte and its index in the low byte. These two match no Kind
// value, stand for the fixed ends of the audio path and cannot be closed.
constexpr uint16_t kOutput = 0x80FF, kInput = 0x81FF;
constexpr uint16_t kToneGen = 0x400, kDtmfGen = 0x401, kRinger = 0x500, kAec1 = 0x601, kAec2 = 0x602;
// The path bits a command may set; together they are 0x5E, and other bits from the host are masked
// away.
constexpr uint16_t kPathBits = 2 | 4 | 8 | 16 | 64;
constexpr uint16_t kHandsetBit = 2, kHeadsetBit = 4;
constexpr uint32_t kVoiceWindow = 1600;  // samples: the activity word's 100 ms
constexpr double kVoiceRms = 58.0;
constexpr uint16_t kDefaultFrameLen = kDspFramePayloadMax;
constexpr size_t kMaxRoutes = 64;

// The values are the high bytes of the handles, so the switches can test h >> 8 directly.
enum Kind : uint8_t { KIND_DECODER = 2, KIND_ENCODER = 3, KIND_TONE = 4, KIND_RINGER = 5, KIND_AEC = 6 };

// An open decoder has a non-null `dec`, which the tick uses without a test. There is room for one
// frame, so a second one arriving before the tick replaces the first.
struct Decoder {
    bool open = false;
    uint8_t codec = 0;
    uint16_t frameSize = 0;
    DspFwDecoderPtr dec;
    bool haveFrame = false;  // this period's egress frame
    uint16_t type = 0, length = 0;
    uint8_t data[kDspFramePayloadMax] = {};
    // `frames` counts the periods that had a frame, foreign ones included; `concealed` counts
    // those without.
    uint32_t frames = 0, concealed = 0, foreign = 0;
    // Tells "voice at sample 0" from "no voice yet"; without it a new channel would look active in
    // the first 100 ms after a start.
    bool voiced = false;
    uint32_t lastVoice = 0;
};

// As with the decoder, `open` implies a coder. The frame size and VAD word are kept for the state
// report only.
struct Encoder {
    bool open = false;
    uint8_t codec = 0;
    uint16_t frameSize = 0, vad = 0;
    DspFwEncoderPtr enc;
    uint32_t frames = 0;
};

// A signal fed into a microphone. The phase and the position carry over between ticks, so the
// sound runs on without a break at block edges.
struct Tap {
    enum { OFF, TONE, SAMPLES } kind = OFF;
    double inc = 0, amp = 0, phase = 0;
    std::vector<int16_t> samples;
    size_t pos = 0;
    bool loop = false;
};

// Collects output samples over as many ticks as it takes to reach `want`.
struct Capture {
    bool on = false;
    size_t want = 0;
    std::vector<int16_t> got;
};

}  // namespace

// What a start of the DSP resets.
struct DspFwCore {
    // The DSP's clock in 16 kHz samples, up by 160 a tick. It wraps after about 74 hours, and ages
    // are taken as unsigned differences.
    uint32_t samples = 0;
    Decoder dec[kDspChannels];
    Encoder enc[kDspChannels];
    bool toneOpen[2] = {}, ringerOpen = false, aecOpen[2] = {};
    DspFwTone tone[2];
    std::vector<DspFwRoute> routes;
    uint16_t mic = kHandsetBit, speaker = kHandsetBit;
    // Separates "never set", which plays at unity, from a gain of 0, which is silence.
    bool gainSet = false;
    uint16_t gain = 0;
    bool muted = false;
    int16_t sideTone = 0;
    // Ringer.
    uint16_t ringFrameSize = 80, ringFormat = kDspRingCodecMulaw;
    // The headset ring volume starts at 0, so the ringer is silent there until the host sets it. A
    // ring output of 0 makes the ringer follow the speaker path.
    uint16_t ringVolume = static_cast<uint16_t>(kDspFwRingUnity), headsetRingVolume = 0, ringOutput = 0;
    bool ringing = false;
    uint32_t ringFrames = 0;
    DspFwResampler ringUp{};
    // Acoustics, recorded.
    uint32_t aecSets[2] = {};
    uint16_t aecLast[2][kDspFwAecWords] = {};
    uint32_t eqSend = 0, eqReceive = 0;
    // -1 until the host first switches the equaliser, then 0 or 1.
    int eqOn = -1;
    uint32_t refused = 0, badMessages = 0, lostIngress = 0;
};

// The DSP's firmware, and what the board keeps across starts.
struct DspEngine : DspFwCore {
    // The members from here on are outside DspFwCore, which is why a DSP start leaves them as they
    // are.
    DspFwIo io{};
    DspFwKnobs knobs;
    Tap in[kDspFwTaps];
    Capture out[kDspFwTaps];
};

// Looks for one exact bit; a mask of several bits gives -1, which must not be used as a tap index.
int dspFw_tapIndex(uint16_t bit) {
    for (size_t i = 0; i < kDspFwTaps; ++i)
        if (kDspFwTapBits[i] == bit)
            return static_cast<int>(i);
    return -1;
}

namespace {

// ---- replies --------------------------------------------------------------------
void send(DspEngine& e, const DspMsg& m) {
    if (e.io.send)
        e.io.send(e.io.ctx, m);
}

DspMsg message(uint16_t w0, uint16_t w1, uint16_t w2, std::initializer_list<uint16_t> words) {
    DspMsg m{};
    m.magic = kDspMsgMagic;
    m.w0 = w0;
    m.w1 = w1;
    m.w2 = w2;
    size_t i = 0;
    for (uint16_t w : words)
        m.payload[i++] = w;
    // w3 is the payload size in bytes and `length` adds 16 to it: two words give 4 and 20. The
    // word count is not checked, so callers must keep it within the payload.
    m.w3 = static_cast<uint16_t>(2 * i);
    m.length = static_cast<uint16_t>(16 + m.w3);
    return m;
}

// A request with w1 of 0 wants no answer. Otherwise w1 and w2 go back unchanged, so the host can
// match the reply to its request.
void reply(DspEngine& e, const DspMsg& req, std::initializer_list<uint16_t> words, uint16_t w0 = 0) {
    if (req.w1 == 0 || !e.knobs.replies)
        return;
    send(e, message(w0, req.w1, req.w2, words));
}

void ack(DspEngine& e, const DspMsg& req) { reply(e, req, {0, 0}); }

// The error takes the second word, where ack puts 0. The refusal is counted even when no reply
// goes out.
void refuse(DspEngine& e, const DspMsg& req, uint16_t error) {
    ++e.refused;
    reply(e, req, {0, error});
}

// ---- DSP memory ------------------------------------------------------------------
uint8_t* mem(DspEngine& e, uint32_t addr, uint32_t len) { return e.io.mem ? e.io.mem(e.io.ctx, addr, len) : nullptr; }

void setEgressWord(DspEngine& e, uint32_t ch, size_t off, uint16_t v) {
    // Without a mapping for the control block the write is skipped.
    if (uint8_t* c = mem(e, dspCore_egressCtrl(ch), sizeof(DspEgressCtrl)))
        dspRecSet16(c, off, v);
}

// ---- VCDs -----------------------------------------------------------------------
bool sourceOpen(const DspEngine& e, uint16_t h) {
    // The index is checked against the array before use. Since connect admits only sources that
    // pass here, the tick can index its buffers straight from a route.
    auto idx = static_cast<uint8_t>(h & 0xFF);
    switch (h >> 8) {
    case KIND_DECODER: return idx < kDspChannels && e.dec[idx].open;
    case KIND_TONE: return idx < 2 && e.toneOpen[idx];
    case KIND_RINGER: return idx == 0 && e.ringerOpen;
    default: return h == kInput;
    }
}

bool destinationOpen(const DspEngine& e, uint16_t h) {
    if (h == kOutput)
        return true;
    auto idx = static_cast<uint8_t>(h & 0xFF);
    return (h >> 8) == KIND_ENCODER && idx < kDspChannels && e.enc[idx].open;
}

bool aecOpen(const DspEngine& e, uint16_t h) { return (h == kAec1 && e.aecOpen[0]) || (h == kAec2 && e.aecOpen[1]); }

// Removes the handle at either end of a route, so no route outlives what it joins.
void dropRoutes(DspEngine& e, uint16_t h) {
    std::erase_if(e.routes, [h](const DspFwRoute& r) { return r.src == h || r.dst == h; });
}

void addressReply(DspEngine& e, const DspMsg& m, uint32_t addr) {
    // The high half goes first: 0x12020 is sent as 0x0001, 0x2020.
    reply(e, m, {2, 0, static_cast<uint16_t>(addr >> 16), static_cast<uint16_t>(addr)});
}

// The checks and the new coder come before the slot is touched, so a refused open leaves an
// already open VCD as it was. Opening an open handle again starts it afresh but keeps its routes.
void openVcd(DspEngine& e, const DspMsg& m) {
    const uint16_t* p = m.payload;
    uint16_t h = p[0];
    auto idx = static_cast<uint8_t>(h & 0xFF);
    switch (h >> 8) {
    case KIND_DECODER: {
        // Six bytes cover words 0 to 2, the ones read here. A frame size of 0 is refused, and the
        // upper limit matches the decoder's buffer.
        if (idx >= kDspChannels || m.w3 < 6 || p[1] == 0 || p[1] > kDspFramePayloadMax)
            return refuse(e, m, DSPFW_ERR_BAD_PAYLOAD);
        auto codec = static_cast<uint8_t>(p[2]);
        DspFwDecoderPtr dec = dspFwDec_open(codec);
        if (!dec)
            return refuse(e, m, DSPFW_ERR_UNSUPPORTED);
        Decoder& d = e.dec[idx];
        d = Decoder{};
        d.open = true;
        d.codec = codec;
        d.frameSize = p[1];
        d.dec = std::move(dec);
        // The host reads these words from DSP memory; clearing the activity word removes what an
        // earlier use of the channel left.
        setEgressWord(e, idx, kEgFrameLen, d.frameSize);
        setEgressWord(e, idx, kEgActivity, 0);
        return addressReply(e, m, dspCore_egressCtrl(idx));
    }
    case KIND_ENCODER: {
        // Ten bytes cover words 0 to 4. Unlike the decoder's, a frame size of 0 is accepted.
        if (idx >= kDspChannels || m.w3 < 10 || p[1] > kDspFramePayloadMax)
            return refuse(e, m, DSPFW_ERR_BAD_PAYLOAD);
        auto codec = static_cast<uint8_t>(p[2]);
        auto ms = static_cast<uint8_t>(p[4]);
        if (ms != 0 && ms != 10)  // our coders make 10 ms frames only
            return refuse(e, m, DSPFW_ERR_UNSUPPORTED);
        DspFwEncoderPtr enc = dspFwEnc_open(codec, p[3] != 0);
        if (!enc)
            return refuse(e, m, DSPFW_ERR_UNSUPPORTED);
        Encoder& c = e.enc[idx];
        c = Encoder{};
        c.open = true;
        c.codec = codec;
        c.frameSize = p[1];
        c.vad = p[3];
        c.enc = std::move(enc);
        return addressReply(e, m, dspCore_ingressCtrl(idx));
    }
    case KIND_TONE:
        if (idx >= 2)
            return refuse(e, m, DSPFW_ERR_BAD_PAYLOAD);
        e.toneOpen[idx] = true;
        e.tone[idx] = DspFwTone{};
        return reply(e, m, {1, 0});
    case KIND_RINGER: {
        if (idx != 0 || m.w3 < 6)
            return refuse(e, m, DSPFW_ERR_BAD_PAYLOAD);
        if (p[2] != kDspRingCodecMulaw && p[2] != kDspRingCodecLinear16)
            return refuse(e, m, DSPFW_ERR_UNSUPPORTED);
        e.ringerOpen = true;
        // The size is only reported; decodeRing works out its byte count from the format.
        e.ringFrameSize = p[1];
        e.ringFormat = p[2];
        e.ringing = false;
        e.ringFrames = 0;
        // The frame count in this block starts again together with ringFrames.
        if (uint8_t* c = mem(e, kDspFwRingCtrl, kDspFwRingCtrlSize))
            std::memset(c, 0, kDspFwRingCtrlSize);
        return addressReply(e, m, kDspFwRingCtrl);
    }
    case KIND_AEC:
        // The echo cancellers are numbered from 1, hence the idx - 1 into the arrays.
        if (idx != 1 && idx != 2)
            return refuse(e, m, DSPFW_ERR_BAD_PAYLOAD);
        e.aecOpen[idx - 1] = true;
        return reply(e, m, {1, 0});
    default: return refuse(e, m, DSPFW_ERR_BAD_PAYLOAD);
    }
}

void closeVcd(DspEngine& e, const DspMsg& m) {
    uint16_t h = m.payload[0];
    auto idx = static_cast<uint8_t>(h & 0xFF);
    // The output passes destinationOpen at any time, so it is excluded here, as the input is
    // below: neither is a VCD that was opened.
    bool open = sourceOpen(e, h) || (destinationOpen(e, h) && h != kOutput) || aecOpen(e, h);
    if (h == kInput || !open)
        return refuse(e, m, DSPFW_ERR_NO_VCD);
    switch (h >> 8) {
    case KIND_DECODER:
        e.dec[idx] = Decoder{};
        setEgressWord(e, idx, kEgFrameLen, kDefaultFrameLen);
        setEgressWord(e, idx, kEgActivity, 0);
        break;
    case KIND_ENCODER: e.enc[idx] = Encoder{}; break;
    case KIND_TONE:
        e.toneOpen[idx] = false;
        e.tone[idx] = DspFwTone{};
        break;
    case KIND_RINGER:
        e.ringerOpen = false;
        e.ringing = false;
        break;
    default: e.aecOpen[idx - 1] = false; break;
    }
    // The routes must go with the VCD, or a later open of the same handle would inherit them.
    dropRoutes(e, h);
    ack(e, m);
}

// Connect and disconnect: {u16 source, u8 count, u8 0, count u16
// destinations (0: none)}; the ringer's also carries its ring output in
// word 7. A disconnect with count 0 takes every route of the source.
void connect(DspEngine& e, const DspMsg& m, bool on) {
    const uint16_t* p = m.payload;
    uint16_t src = p[0];
    size_t count = std::min<size_t>(p[1] & 0xFF, 6);
    // The two leading words and each destination take 2 bytes, so three destinations need 10. This
    // keeps the loops below within what the host sent.
    if (m.w3 < 2 * (2 + count))
        return refuse(e, m, DSPFW_ERR_BAD_PAYLOAD);
    if (!sourceOpen(e, src))
        return refuse(e, m, DSPFW_ERR_NO_VCD);
    if (!on) {
        if (count == 0) {
            std::erase_if(e.routes, [src](const DspFwRoute& r) { return r.src == src; });
        } else {
            for (size_t i = 0; i < count; ++i) {
                uint16_t dst = p[2 + i];
                std::erase_if(e.routes, [src, dst](const DspFwRoute& r) { return r.src == src && r.dst == dst; });
            }
        }
        // Once its last route is gone the ringer stops, so ring blocks are no longer read with
        // nowhere to play.
        if (src == kRinger && std::none_of(e.routes.begin(), e.routes.end(), [](const DspFwRoute& r) {
                return r.src == kRinger;
            }))
            e.ringing = false;
        return ack(e, m);
    }
    if (count == 0)
        return refuse(e, m, DSPFW_ERR_BAD_PAYLOAD);
    // All destinations are checked before the first route is added, so a refused connect changes
    // nothing. A destination of 0 is passed over.
    for (size_t i = 0; i < count; ++i)
        if (p[2 + i] != 0 && !destinationOpen(e, p[2 + i]))
            return refuse(e, m, DSPFW_ERR_NO_VCD);
    for (size_t i = 0; i < count; ++i) {
        uint16_t dst = p[2 + i];
        // The mix adds up one contribution per route, so a duplicate would play the source twice
        // as loud.
        bool known = std::any_of(e.routes.begin(), e.routes.end(),
                                 [src, dst](const DspFwRoute& r) { return r.src == src && r.dst == dst; });
        if (dst != 0 && !known && e.routes.size() < kMaxRoutes)
            e.routes.push_back({src, dst});
    }
    // Sixteen bytes are needed for word 7 to have been sent.
    if (src == kRinger && m.w3 >= 16)
        e.ringOutput = p[7] & kPathBits;
    ack(e, m);
}

// ---- the rest of the commands -------------------------------------------------------
void playRing(DspEngine& e, const DspMsg& m) {
    const uint16_t* p = m.payload;
    // Fourteen bytes reach word 6, the low half of the block address.
    if (m.w3 < 14)
        return refuse(e, m, DSPFW_ERR_BAD_PAYLOAD);
    if (p[0] != kDspRingCodecMulaw && p[0] != kDspRingCodecLinear16)
        return refuse(e, m, DSPFW_ERR_UNSUPPORTED);
    e.ringFormat = p[0];
    e.ringFrameSize = p[2];
    uint32_t block = static_cast<uint32_t>(p[5]) << 16 | p[6];
    // A replay names no block (the driver gave no new playback): play on.
    if ((block == kDspRingBlockFirst || block == kDspRingBlockSecond) && e.io.ringRestart)
        e.io.ringRestart(e.io.ctx, block);
    e.ringing = true;
    ack(e, m);
}

void acoustics(DspEngine& e, const DspMsg& m) {
    // The canceller is named by w2 here, not by the first payload word as in the open and close
    // commands.
    if (!aecOpen(e, m.w2))
        return refuse(e, m, DSPFW_ERR_NO_VCD);
    const uint16_t* p = m.payload;
    switch (m.w0) {
    case 0x8600:
        if (m.w3 < 2)
            return refuse(e, m, DSPFW_ERR_BAD_PAYLOAD);
        e.gainSet = true;
        e.gain = p[0];
        break;
    case 0x8601:
        if (m.w3 < 2)
            return refuse(e, m, DSPFW_ERR_BAD_PAYLOAD);
        e.muted = p[0] != 0;
        break;
    case 0x8609:
    case 0x860D: {
        if (m.w3 < 2 * kDspFwAecWords)
            return refuse(e, m, DSPFW_ERR_BAD_PAYLOAD);
        int set = m.w0 == 0x8609 ? 0 : 1;
        // The parameter sets are counted and the last one kept for the state report; the tick's
        // audio does not use them.
        ++e.aecSets[set];
        std::copy(p, p + kDspFwAecWords, e.aecLast[set]);
        break;
    }
    case 0x8610:
        if (m.w3 < 40)
            return refuse(e, m, DSPFW_ERR_BAD_PAYLOAD);
        ++e.eqSend;
        break;
    case 0x8611:
        if (m.w3 < 80)
            return refuse(e, m, DSPFW_ERR_BAD_PAYLOAD);
        ++e.eqReceive;
        break;
    case 0x8612:
        if (m.w3 < 2)
            return refuse(e, m, DSPFW_ERR_BAD_PAYLOAD);
        e.eqOn = p[0] != 0;
        break;
    default: break;  // the rest of the acoustic commands: taken as they come
    }
    ack(e, m);
}

void toneCommand(DspEngine& e, const DspMsg& m) {
    // Other commands in this range are acknowledged without effect, provided the generator is
    // open.
    int idx = m.w2 == kToneGen ? 0 : m.w2 == kDtmfGen ? 1 : -1;
    if (idx < 0 || !e.toneOpen[idx])
        return refuse(e, m, DSPFW_ERR_NO_VCD);
    if (m.w0 == 0x8401) {
        if (m.w3 < 2 * kDspFwToneWords)
            return refuse(e, m, DSPFW_ERR_BAD_PAYLOAD);
        dspFwTone_start(e.tone[idx], m.payload);
    } else if (m.w0 == 0x8402) {
        dspFwTone_stop(e.tone[idx]);
    }
    ack(e, m);
}

// No command here stops the ringer: playing ends with a disconnect of its last route, a close, a
// new open or a DSP start.
void ringerCommand(DspEngine& e, const DspMsg& m) {
    if (m.w2 != kRinger || !e.ringerOpen)
        return refuse(e, m, DSPFW_ERR_NO_VCD);
    if (m.w0 == 0x8505)
        return playRing(e, m);
    if (m.w0 == 0x8503) {
        if (m.w3 < 4)
            return refuse(e, m, DSPFW_ERR_BAD_PAYLOAD);
        e.ringVolume = m.payload[0];
        e.headsetRingVolume = m.payload[1];
    }
    ack(e, m);
}

void systemCommand(DspEngine& e, const DspMsg& m) {
    const uint16_t* p = m.payload;
    switch (m.w0) {
    case 0x8103: return reply(e, m, {0, 0});  // running, nothing wrong
    case 0x8107: return openVcd(e, m);
    case 0x8108: return connect(e, m, true);
    case 0x8119: return connect(e, m, false);
    case 0x8109:
        if (m.w3 < 2)
            return refuse(e, m, DSPFW_ERR_BAD_PAYLOAD);
        return closeVcd(e, m);
    case 0x810A:
        if (m.w3 < 4)
            return refuse(e, m, DSPFW_ERR_BAD_PAYLOAD);
        e.mic = p[0] & kPathBits;
        e.speaker = p[1] & kPathBits;
        return ack(e, m);
    case 0x810B:
        if (m.w3 < 2)
            return refuse(e, m, DSPFW_ERR_BAD_PAYLOAD);
        e.sideTone = static_cast<int16_t>(p[0]);
        return ack(e, m);
    // The battery reading is the one reply here that carries its own w0.
    case 0x811D: return reply(e, m, {e.knobs.battery, 0}, kDspFwBatteryAnswer);
    default: return ack(e, m);  // the rest of the 0x81xx range
    }
}

// ---- audio ------------------------------------------------------------------------
using Block = std::array<int32_t, kDspFwBlock>;

// Adds to the block rather than replacing it. The 32-bit samples let several 16-bit signals be
// summed without clipping until the final saturation.
void renderTap(Tap& t, Block& out) {
    for (size_t i = 0; i < kDspFwBlock; ++i) {
        if (t.kind == Tap::TONE) {
            out[i] += static_cast<int32_t>(std::lround(t.amp * std::sin(t.phase)));
            // Wrapping the phase keeps the argument of the sine small, however long the tone runs.
            t.phase = std::fmod(t.phase + t.inc, 2 * M_PI);
        } else if (t.kind == Tap::SAMPLES) {
            if (t.pos >= t.samples.size()) {
                // A finished one-shot leaves the rest of the block silent. The test for an empty
                // list stops a looping tap from reading sample 0 of nothing.
                if (!t.loop || t.samples.empty())
                    return;
                t.pos = 0;
            }
            out[i] += t.samples[t.pos++];
        }
    }
}

int16_t sat(double v) { return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))); }

double blockRms(const int16_t* b) {
    double s = 0;
    for (size_t i = 0; i < kDspFwBlock; ++i)
        s += static_cast<double>(b[i]) * b[i];
    return std::sqrt(s / kDspFwBlock);
}

void decodeRing(DspEngine& e, int16_t* out) {
    uint8_t bytes[kDspFramePayloadMax] = {};
    bool linear = e.ringFormat == kDspRingCodecLinear16;
    // Ten milliseconds are 160 samples of 2 bytes = 320 for linear, or 80 one-byte samples at 8
    // kHz for mu-law.
    size_t want = linear ? 2 * kDspFwBlock : kDspFwBlock / 2;
    size_t got = e.io.ringRead ? e.io.ringRead(e.io.ctx, bytes, want) : 0;
    if (linear) {
        // After the driver's swap, host-order samples.
        for (size_t i = 0; i < kDspFwBlock; ++i)
            out[i] = 2 * i + 1 < got ? static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8) : 0;
    } else {
        int16_t narrow[kDspFwBlock / 2];
        for (size_t i = 0; i < kDspFwBlock / 2; ++i)
            narrow[i] = i < got ? g711_ulawToLinear(bytes[i]) : 0;
        dspFw_upsample(e.ringUp, narrow, kDspFwBlock / 2, out);
    }
    // Counted even when the ring had no data and the block is silence; the count is then written
    // at offset 4 of the control block.
    ++e.ringFrames;
    if (uint8_t* c = mem(e, kDspFwRingCtrl, kDspFwRingCtrlSize))
        dspRecSet32(c, 4, e.ringFrames);
}

void encodeFrame(DspEngine& e, uint32_t ch, const Block& in) {
    int16_t pcm[kDspFwBlock];
    for (size_t i = 0; i < kDspFwBlock; ++i)
        pcm[i] = sat(in[i]);
    DspFwFrame f{};
    dspFwEnc_frame(*e.enc[ch].enc, pcm, f);
    ++e.enc[ch].frames;
    DspFrameHeader h{};
    // The clock moves on only at the end of the tick, so this is the time of the block's first
    // sample.
    h.time = e.samples;
    h.type = f.type;
    h.length = f.length;
    h.duration = 10;
    // Silence goes out as well, as a header with length 0. A frame the host has no room for is
    // counted and dropped, not tried again.
    if (!e.io.ingress || e.io.ingress(e.io.ctx, ch, h, f.data, f.length) < 0)
        ++e.lostIngress;
}

void toneDone(DspEngine& e, int idx) {
    // An event rather than a reply, so w1 is 0; the sequence number tells the host which tone
    // ended.
    send(e, message(kDspFwEventToneDone, 0, idx == 0 ? kToneGen : kDtmfGen, {e.tone[idx].seq}));
}

}  // namespace

// The caller owns the engine and must hand it to dspEng_destroy. The hooks are copied, but their
// context has to outlive it.
DspEngine* dspEng_create(const DspFwIo& io) {
    auto* e = new DspEngine;
    e->io = io;
    return e;
}

void dspEng_destroy(DspEngine* e) { delete e; }

DspFwKnobs& dspEng_knobs(DspEngine& e) { return e.knobs; }

// Assigning through the base class resets just the DspFwCore part, which also frees the open
// coders. A new field belongs there if a start should clear it, and in DspEngine if it should
// survive.
void dspEng_started(DspEngine& e) {
    // A fresh DSP: nothing open, the handset path, unity gain, unmuted. The
    // taps are the board's and stay as they are.
    static_cast<DspFwCore&>(e) = DspFwCore{};
    // Done before the start acknowledge, so the host does not find old counts after it.
    if (uint8_t* c = mem(e, kDspFwRingCtrl, kDspFwRingCtrlSize))
        std::memset(c, 0, kDspFwRingCtrlSize);
    if (e.knobs.startAck)
        send(e, message(kDspStartAck, 0, kDspObjectDsp, {1, 0, kDspFwVersionWord}));
}

void dspEng_hostMessage(DspEngine& e, const DspMsg& m) {
    // With a wrong magic the other fields mean nothing, so there is no reply.
    if (m.magic != kDspMsgMagic) {
        ++e.badMessages;
        return;
    }
    // The handlers compare w3 with the bytes they need; this bound makes sure such a check also
    // means the words lie inside the payload.
    if (m.w3 > sizeof m.payload) {
        ++e.badMessages;
        return refuse(e, m, DSPFW_ERR_BAD_PAYLOAD);
    }
    // Handled before the error knob, so a forced error does not affect it.
    if (m.w0 == 0x811F) {  // idle: no answer
        if (e.io.idle)
            e.io.idle(e.io.ctx);
        return;
    }
    // The knob fails a command without running it. An errorCommand of 0 matches any command, and
    // those that want no answer are carried out as usual.
    if (m.w1 != 0 && e.knobs.errorWord && (e.knobs.errorCommand == 0 || e.knobs.errorCommand == m.w0)) {
        ++e.refused;
        return reply(e, m, {0, e.knobs.errorWord});
    }
    switch (m.w0 >> 8) {
    case 0x81:
        if (m.w0 <= 0x8123)
            return systemCommand(e, m);
        break;
    case 0x84: return toneCommand(e, m);
    case 0x85: return ringerCommand(e, m);
    case 0x86:
        if (m.w0 <= 0x8619)
            return acoustics(e, m);
        break;
    default: break;
    }
    refuse(e, m, DSPFW_ERR_UNKNOWN_COMMAND);
}

void dspEng_egressFrame(DspEngine& e, uint32_t ch, const uint8_t* frame, size_t len) {
    // The length test also keeps the subtraction below from wrapping around.
    if (ch >= kDspChannels || !e.dec[ch].open || len < kDspFrameHeaderSize)
        return;
    Decoder& d = e.dec[ch];
    // The smallest of the four limits wins: a header that says 160 with only 80 payload bytes
    // behind it stores 80.
    size_t n = std::min<size_t>({dspRecGet16(frame, kFrameHdrLength), len - kDspFrameHeaderSize, d.frameSize,
                                 sizeof d.data});
    d.haveFrame = true;
    d.type = dspRecGet16(frame, kFrameHdrType);
    d.length = static_cast<uint16_t>(n);
    std::memcpy(d.data, frame + kDspFrameHeaderSize, n);
}

// Each source is rendered once into its own buffer before any route is followed, so a source with
// several destinations does not advance twice in one tick.
void dspEng_tick(DspEngine& e) {
    // Microphones: the taps of the path's microphone bits.
    Block micIn{};
    for (size_t t = 0; t < kDspFwTaps; ++t) {
        Block b{};
        // Rendered even when the path leaves this microphone out, so its tone or samples keep time
        // while unused.
        renderTap(e.in[t], b);
        if (e.mic & kDspFwTapBits[t])
            for (size_t i = 0; i < kDspFwBlock; ++i)
                micIn[i] += b[i];
    }
    // Muting here silences the encoders and the side tone alike, as both take the microphone from
    // this block.
    if (e.muted)
        micIn.fill(0);

    // Sources.
    int16_t decoded[kDspChannels][kDspFwBlock] = {};
    for (uint32_t ch = 0; ch < kDspChannels; ++ch) {
        Decoder& d = e.dec[ch];
        if (!d.open)
            continue;
        // With no frame this period the null data makes the decoder conceal.
        DspFwDecoded r = d.haveFrame ? dspFwDec_frame(*d.dec, d.type, d.data, d.length, decoded[ch])
                                     : dspFwDec_frame(*d.dec, 0, nullptr, 0, decoded[ch]);
        // Cleared after use, so a frame is played once and a missing successor shows up as
        // concealment.
        d.haveFrame = false;
        ++(r == DSPFW_DEC_CONCEALED ? d.concealed : d.frames);
        if (r == DSPFW_DEC_FOREIGN)
            ++d.foreign;
        if (r == DSPFW_DEC_VOICE && blockRms(decoded[ch]) > kVoiceRms) {
            d.voiced = true;
            d.lastVoice = e.samples;
        }
        // With 160 samples a tick the word stays 1 for the tick with voice and nine more: an age
        // of 1440 passes and 1600 does not.
        bool active = d.voiced && e.samples - d.lastVoice < kVoiceWindow;
        setEgressWord(e, ch, kEgActivity, active ? 1 : 0);
    }
    Block tones[2]{};
    for (int g = 0; g < 2; ++g)
        if (e.toneOpen[g] && e.tone[g].active && dspFwTone_render(e.tone[g], tones[g].data(), kDspFwBlock))
            toneDone(e, g);
    int16_t ring[kDspFwBlock] = {};
    // Ring blocks are consumed only while ringing, so a stopped ringer keeps its place.
    if (e.ringerOpen && e.ringing)
        decodeRing(e, ring);

    auto source = [&](uint16_t h, size_t i) -> int32_t {
        auto idx = static_cast<uint8_t>(h & 0xFF);
        switch (h >> 8) {
        case KIND_DECODER: return decoded[idx][i];
        case KIND_TONE: return tones[idx][i];
        // This scaling is for routes to an encoder. The output loop leaves the ringer out and
        // applies a volume per speaker instead.
        case KIND_RINGER: return static_cast<int32_t>(ring[i] * (e.ringVolume / kDspFwRingUnity));
        default: return h == kInput ? micIn[i] : 0;
        }
    };

    // The output: the path's speakers at the gain, the ringer on its own
    // speakers at the ring volumes, and the side tone.
    double gain = e.gainSet ? e.gain / kDspFwGainUnity : 1.0;
    // The word is a signed fraction of 32768, so 16384 adds half the microphone level.
    double side = e.sideTone / 32768.0;
    Block outMix{};
    bool ringToOutput = false;
    for (const DspFwRoute& r : e.routes) {
        if (r.dst != kOutput)
            continue;
        if (r.src == kRinger) {
            ringToOutput = true;
            continue;
        }
        for (size_t i = 0; i < kDspFwBlock; ++i)
            outMix[i] += source(r.src, i);
    }
    uint16_t ringSpeakers = e.ringOutput ? e.ringOutput : e.speaker;
    for (size_t t = 0; t < kDspFwTaps; ++t) {
        uint16_t bit = kDspFwTapBits[t];
        Capture& c = e.out[t];
        // Output samples exist only for a capture; without one the mix for this tap is not worked
        // out.
        if (!c.on || c.got.size() >= c.want)
            continue;
        double ringVol = (bit == kHeadsetBit ? e.headsetRingVolume : e.ringVolume) / kDspFwRingUnity;
        // The second condition ends the capture inside a block when `want` is not a multiple of
        // 160.
        for (size_t i = 0; i < kDspFwBlock && c.got.size() < c.want; ++i) {
            double v = 0;
            if (e.speaker & bit)
                v += outMix[i] * gain + micIn[i] * side;
            if (ringToOutput && (ringSpeakers & bit))
                v += ring[i] * ringVol;
            c.got.push_back(sat(v));
        }
    }

    // Encoders.
    for (uint32_t ch = 0; ch < kDspChannels; ++ch) {
        if (!e.enc[ch].open)
            continue;
        // An open encoder without routes encodes this silence, so the host still gets a frame each
        // tick.
        Block in{};
        uint16_t h = static_cast<uint16_t>(KIND_ENCODER << 8 | ch);
        for (const DspFwRoute& r : e.routes)
            if (r.dst == h)
                for (size_t i = 0; i < kDspFwBlock; ++i)
                    in[i] += source(r.src, i);
        encodeFrame(e, ch, in);
    }

    // Advanced last, since the activity ages and frame times above use the start of the block.
    e.samples += kDspFwBlock;
    if (uint8_t* v = mem(e, kDspFwVregs + 4, 4))
        dspRecSet32(v, 0, e.samples);
}

// ---- taps -------------------------------------------------------------------------
void dspEng_tapTone(DspEngine& e, int tap, double hz, double amplitude) {
    Tap& t = e.in[tap];
    // Starting from an empty Tap drops the earlier signal and its phase. `tap` is not checked here
    // and must be a valid index.
    t = Tap{};
    t.kind = Tap::TONE;
    // The step in radians a sample: 1000 Hz gives 2 pi / 16, so a period takes 16 samples.
    t.inc = 2 * M_PI * hz / kDspFwRate;
    t.amp = amplitude;
}

void dspEng_tapSamples(DspEngine& e, int tap, std::vector<int16_t> samples, bool loop) {
    Tap& t = e.in[tap];
    t = Tap{};
    t.kind = Tap::SAMPLES;
    t.samples = std::move(samples);
    t.loop = loop;
}

void dspEng_tapOff(DspEngine& e, int tap) { e.in[tap] = Tap{}; }

void dspEng_captureStart(DspEngine& e, int tap, size_t samples) {
    Capture& c = e.out[tap];
    c.on = true;
    c.want = samples;
    c.got.clear();
    // Reserving up front spares the tick from growing the buffer while it captures.
    c.got.reserve(samples);
}

bool dspEng_captureDone(DspEngine& e, int tap) {
    const Capture& c = e.out[tap];
    // False again once the samples are taken, and true at once for a capture of 0 samples.
    return c.on && c.got.size() >= c.want;
}

std::vector<int16_t> dspEng_captureTake(DspEngine& e, int tap) {
    Capture& c = e.out[tap];
    // Taking ends the capture even if it is not complete, and returns what has been collected so
    // far.
    c.on = false;
    return std::move(c.got);
}

// ---- state ------------------------------------------------------------------------
DspFwState dspEng_state(const DspEngine& e) {
    DspFwState s{};
    s.samples = e.samples;
    for (uint32_t ch = 0; ch < kDspChannels; ++ch) {
        const Decoder& d = e.dec[ch];
        if (d.open)
            s.vcds.push_back({static_cast<uint16_t>(0x200 | ch), d.codec, d.frameSize, 0, d.frames, d.concealed,
                              d.foreign, false, 0});
    }
    for (uint32_t ch = 0; ch < kDspChannels; ++ch) {
        const Encoder& c = e.enc[ch];
        if (c.open)
            s.vcds.push_back({static_cast<uint16_t>(0x300 | ch), c.codec, c.frameSize, c.vad, c.frames, 0, 0, false, 0});
    }
    for (int g = 0; g < 2; ++g)
        if (e.toneOpen[g])
            s.vcds.push_back({static_cast<uint16_t>(kToneGen + g), 0, 0, 0, 0, 0, 0, e.tone[g].active, e.tone[g].seq});
    if (e.ringerOpen)
        s.vcds.push_back({kRinger, 0, e.ringFrameSize, 0, e.ringFrames, 0, 0, e.ringing, 0});
    for (int a = 0; a < 2; ++a)
        if (e.aecOpen[a])
            s.vcds.push_back({static_cast<uint16_t>(kAec1 + a), 0, 0, 0, 0, 0, 0, false, 0});
    s.routes = e.routes;
    s.mic = e.mic;
    s.speaker = e.speaker;
    s.gainSet = e.gainSet;
    s.gain = e.gain;
    s.muted = e.muted;
    s.sideTone = e.sideTone;
    s.ringVolume = e.ringVolume;
    s.headsetRingVolume = e.headsetRingVolume;
    s.ringOutput = e.ringOutput;
    s.ringFormat = e.ringFormat;
    for (int a = 0; a < 2; ++a) {
        s.aecSets[a] = e.aecSets[a];
        std::copy(e.aecLast[a], e.aecLast[a] + kDspFwAecWords, s.aecLast[a]);
    }
    s.eqSend = e.eqSend;
    s.eqReceive = e.eqReceive;
    s.eqOn = e.eqOn;
    s.refused = e.refused;
    s.badMessages = e.badMessages;
    s.lostIngress = e.lostIngress;
    return s;
}

std::string dspEng_stateText(const DspEngine& e) {
    DspFwState s = dspEng_state(e);
    std::ostringstream o;
    // The number base sticks to the stream, so each part below sets the one it needs and the VCD
    // loop returns to hex for the next handle.
    o << std::hex;
    o << "samples " << std::dec << s.samples << std::hex << "\n";
    for (const DspFwVcdInfo& v : s.vcds) {
        o << "vcd 0x" << v.handle;
        switch (v.handle >> 8) {
        case KIND_DECODER:
            // The plus turns the 8-bit codec into an int; without it the stream would print a
            // character.
            o << " decoder codec 0x" << +v.codec << std::dec << " frame " << v.frameSize << " frames " << v.frames
              << " concealed " << v.concealed << " foreign " << v.foreign;
            break;
        case KIND_ENCODER:
            o << " encoder codec 0x" << +v.codec << std::dec << " frame " << v.frameSize << " vad " << v.vad
              << " frames " << v.frames;
            break;
        case KIND_TONE: o << " tone " << (v.active ? "on" : "off") << std::dec << " seq " << v.seq; break;
        case KIND_RINGER:
            o << " ringer " << (v.active ? "playing" : "stopped") << std::dec << " format " << s.ringFormat << " frames "
              << v.frames;
            break;
        default: o << " echo-canceller"; break;
        }
        o << std::hex << "\n";
    }
    for (const DspFwRoute& r : s.routes)
        o << "route 0x" << r.src << " 0x" << r.dst << "\n";
    o << "path-mic 0x" << s.mic << "\npath-speaker 0x" << s.speaker << std::dec << "\ngain ";
    if (s.gainSet)
        o << s.gain;
    else
        o << "unity";
    o << "\nmute " << s.muted << "\nside-tone " << s.sideTone << "\nring-volume " << s.ringVolume
      << "\nheadset-ring-volume " << s.headsetRingVolume << std::hex << "\nring-output 0x" << s.ringOutput << std::dec
      << std::dec;
    for (int a = 0; a < 2; ++a) {
        o << "\naec-set" << a + 1 << " " << s.aecSets[a] << std::hex;
        for (uint16_t w : s.aecLast[a])
            o << " 0x" << w;
        o << std::dec;
    }
    o << "\neq-send " << s.eqSend << "\neq-receive " << s.eqReceive << "\neq "
      << (s.eqOn < 0 ? "unset" : s.eqOn ? "on" : "off") << "\nbattery " << e.knobs.battery << "\nstart-ack "
      << (e.knobs.startAck ? "on" : "off") << "\nreplies " << (e.knobs.replies ? "on" : "off") << "\nerror-word "
      << e.knobs.errorWord << std::hex << " 0x" << e.knobs.errorCommand << std::dec << "\nrefused " << s.refused
      << "\nbad-messages " << s.badMessages << "\nlost-ingress " << s.lostIngress << "\n";
    return o.str();
}
