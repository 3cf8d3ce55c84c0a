/*
 * Turns 10 ms coded frames into 160-sample blocks at 16 kHz and back. An open call builds a
 * decoder or encoder for one codec, and that object carries the coder state, the resampler history
 * and the silence state from frame to frame, so its blocks must be passed in time order. The 8 kHz
 * codecs go through the shared low-pass on their way in or out, while G.722 and 16 kHz linear skip
 * it. Decoding looks at the frame type before the codec; encoding decides between voice, one
 * comfort-noise frame and empty frames.
 */
#include "dspfw_codec.h"

#include <spandsp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

namespace {

// An odd count gives the filter a centre tap, index 15. The filter also needs the 30 inputs before
// the current one, which must fit in DspFwResampler::hist.
constexpr size_t kTaps = 31;
constexpr double kVadThreshold = 58.0;  // block RMS, about -55 dBov
constexpr int kVadHangover = 5;         // voiced frames kept after the voice ends

// Clamping comes before rounding, so the cast to 16 bits cannot overflow.
int16_t clamp16(double v) { return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))); }

// A low-pass at 16 kHz with its edge at 3.6 kHz (Blackman-windowed sinc),
// gain 1 at DC.
const std::array<double, kTaps>& lowPass() {
    static const std::array<double, kTaps> taps = [] {
        std::array<double, kTaps> h{};
        // The edge is 3600 / 16000 = 0.225 cycles a sample, and the centre is at 15.
        const double fc = 3600.0 / kDspFwRate, mid = (kTaps - 1) / 2.0;
        double sum = 0;
        for (size_t i = 0; i < kTaps; ++i) {
            double x = static_cast<double>(i) - mid;
            // At the centre the sinc is 0/0, so its limit 2 * fc = 0.45 is put in directly.
            double sinc = x == 0 ? 2 * fc : std::sin(2 * M_PI * fc * x) / (M_PI * x);
            double w = 0.42 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / (kTaps - 1)) +
                       0.08 * std::cos(4 * M_PI * static_cast<double>(i) / (kTaps - 1));
            h[i] = sinc * w;
            sum += h[i];
        }
        // Dividing by the sum makes the taps add up to 1, which keeps a constant input at its
        // level.
        for (double& v : h)
            v /= sum;
        return h;
    }();
    return taps;
}

// One output of the filter for the next input; the history (hist[0] the
// newest) moves on by one.
double filterStep(DspFwResampler& r, int16_t x) {
    const auto& h = lowPass();
    double acc = h[0] * x;
    for (size_t i = 1; i < kTaps; ++i)
        acc += h[i] * r.hist[i - 1];
    // Tap i pairs with hist[i - 1], so entries 0 to 29 are in use. Moving 29 of them up drops the
    // oldest and frees hist[0]; the sum above must be taken before this shift.
    std::memmove(r.hist + 1, r.hist, (kTaps - 2) * sizeof r.hist[0]);
    r.hist[0] = x;
    return acc;
}

double rms(const int16_t* in, size_t n) {
    double s = 0;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<double>(in[i]) * in[i];
    return n ? std::sqrt(s / static_cast<double>(n)) : 0;
}

// White noise at an RFC 3389 level.
void comfortNoise(uint32_t& rng, uint8_t level, int16_t* out, size_t n) {
    // Uniform noise between -amp and amp has an RMS of amp / sqrt(3), so the peak is raised by
    // sqrt(3) to meet the level. Level 30 gives an RMS of about 1036 and a peak of about 1795.
    double amp = 32768.0 * std::pow(10.0, -static_cast<double>(level) / 20.0) * std::sqrt(3.0);
    for (size_t i = 0; i < n; ++i) {
        rng = rng * 1664525u + 1013904223u;
        // The upper 24 bits of the generator are scaled to -1 up to just under 1; the low bits of
        // such a generator repeat after short periods.
        double u = static_cast<double>(rng >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0;
        out[i] = clamp16(u * amp);
    }
}

int g722Rate(uint8_t codec) { return codec == DSPFW_G722_56 ? 56000 : codec == DSPFW_G722_48 ? 48000 : 64000; }
// How many low bits of the 8-bit wire code the rate leaves out. The decoder shifts right by this
// and the encoder left, so the two must stay in step.
int g722Shift(uint8_t codec) { return codec == DSPFW_G722_56 ? 1 : codec == DSPFW_G722_48 ? 2 : 0; }
bool isG722(uint8_t c) { return c == DSPFW_G722_64 || c == DSPFW_G722_56 || c == DSPFW_G722_48; }
bool isG729(uint8_t c) { return c == DSPFW_G729 || c == DSPFW_G729B; }

}  // namespace

// ---- G.711 --------------------------------------------------------------------
uint8_t g711_linearToUlaw(int16_t s) {
    // The clip leaves room for the bias: 32635 + 132 = 32767, so the sum stays within 15 bits and
    // the segment search can start at 0x4000. For 1000 the sum is 1132, the top bit gives segment
    // 3, the mantissa is 1 and the inverted byte is 0xCE.
    constexpr int kBias = 0x84, kClip = 32635;
    int v = s;
    int sign = v < 0 ? 0x80 : 0;
    if (v < 0)
        v = -v;
    v = std::min(v, kClip) + kBias;
    int exp = 7;
    for (int mask = 0x4000; exp > 0 && !(v & mask); mask >>= 1)
        --exp;
    int mant = (v >> (exp + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | exp << 4 | mant));
}

// Undoes the inversion, rebuilds the biased magnitude and takes the bias off again. 0xCE becomes
// 0x31, then 140 << 3 = 1120, and 1120 - 132 = 988 for an original 1000.
int16_t g711_ulawToLinear(uint8_t u) {
    u = static_cast<uint8_t>(~u);
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

uint8_t g711_linearToAlaw(int16_t s) {
    // Negative samples map to -s - 1, so -1 becomes 0 and -32768 becomes 32767, with no overflow
    // at the end of the range.
    int v = s >= 0 ? s : -s - 1;
    int sign = s >= 0 ? 0x80 : 0;
    v >>= 3;  // 13-bit magnitude
    int seg = 0;
    for (int lim = 0x1F; seg < 8 && v > lim; lim = lim << 1 | 1)
        ++seg;
    int code;
    if (seg >= 8)
        code = 0x7F;
    else
        code = seg << 4 | ((seg < 2 ? v >> 1 : v >> seg) & 0x0F);
    return static_cast<uint8_t>((code | sign) ^ 0x55);
}

int16_t g711_alawToLinear(uint8_t a) {
    a ^= 0x55;
    // The added constants put the result in the middle of its step. 0xFA decodes to (240 + 264) <<
    // 1 = 1008, and the code for 0, 0xD5, comes back as 8, so A-law silence is not exactly zero.
    int t = (a & 0x0F) << 4;
    int seg = (a & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else if (seg == 1)
        t += 0x108;
    else
        t = (t + 0x108) << (seg - 1);
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

// ---- the codec table --------------------------------------------------------------
bool dspFw_codecSupported(uint8_t c) {
    return c == DSPFW_MULAW || c == DSPFW_ALAW || isG722(c) || isG729(c) || c == DSPFW_L16;
}

uint16_t dspFw_frameType(uint8_t c) {
    if (isG722(c))
        return DSPFT_G722;
    if (isG729(c))
        return DSPFT_G729;
    return c;  // G.711 and 16 kHz linear: the code is the type
}

// G.722 has 80 bytes at each of its rates because the wire keeps 8-bit codes even when low bits
// are unused.
uint16_t dspFw_frameBytes(uint8_t c) {
    if (isG729(c))
        return 10;
    if (c == DSPFW_L16)
        return 320;
    return 80;
}

uint8_t dspFw_noiseLevel(const int16_t* in, size_t n) {
    double r = rms(in, n);
    // Keeps zero out of the logarithm; an empty block also lands here, as its RMS is 0. An RMS of
    // 328 gives level 40.
    if (r < 1.0)
        return 127;
    double db = -20.0 * std::log10(r / 32768.0);
    return static_cast<uint8_t>(std::clamp(std::lround(db), 0l, 127l));
}

// ---- resampling -------------------------------------------------------------------
void dspFw_upsample(DspFwResampler& r, const int16_t* in, size_t n, int16_t* out) {
    for (size_t i = 0; i < n; ++i) {
        // Each input is followed by a zero, which halves the level after filtering; the factor 2
        // restores it.
        out[2 * i] = clamp16(2.0 * filterStep(r, in[i]));
        out[2 * i + 1] = clamp16(2.0 * filterStep(r, 0));
    }
}

void dspFw_downsample(DspFwResampler& r, const int16_t* in, size_t n, int16_t* out) {
    for (size_t i = 0; i + 1 < n; i += 2) {
        out[i / 2] = clamp16(filterStep(r, in[i]));
        // This output is dropped, but the step must still run, since the sample has to enter the
        // history for later outputs.
        filterStep(r, in[i + 1]);
    }
}

// ---- decoders ---------------------------------------------------------------------
struct DspFwDecoder {
    uint8_t codec = 0;
    DspFwResampler up{};
    g722_decode_state_t* g722 = nullptr;
    bcg729DecoderChannelContextStruct* g729 = nullptr;
    bool noise = false;  // comfort noise plays until voice comes
    uint8_t noiseLevel = 127;
    bool g729Cng = false;  // G.729 Annex B comfort noise since a SID
    // The fixed seed makes a new decoder's noise repeatable from run to run.
    uint32_t rng = 0x2545F491u;
};

// Frees only the coder that was set up, so a decoder whose open failed half way can be released
// too.
void DspFwDecoderDel::operator()(DspFwDecoder* d) const {
    if (!d)
        return;
    if (d->g722)
        g722_decode_free(d->g722);
    if (d->g729)
        closeBcg729DecoderChannel(d->g729);
    delete d;
}

DspFwDecoderPtr dspFwDec_open(uint8_t codec) {
    if (!dspFw_codecSupported(codec))
        return nullptr;
    DspFwDecoderPtr d(new DspFwDecoder);
    d->codec = codec;
    if (isG722(codec) && !(d->g722 = g722_decode_init(nullptr, g722Rate(codec), 0)))
        return nullptr;
    if (isG729(codec) && !(d->g729 = initBcg729DecoderChannel()))
        return nullptr;
    return d;
}

namespace {

void g729Block(DspFwDecoder& d, const uint8_t* bits, uint8_t len, bool erased, bool sid, int16_t* out) {
    int16_t narrow[80];
    bcg729Decoder(d.g729, bits, len, erased ? 1 : 0, sid ? 1 : 0, 0, narrow);
    dspFw_upsample(d.up, narrow, 80, out);
}

// A period with nothing to play: the comfort noise goes on, G.729 conceals.
void quiet(DspFwDecoder& d, int16_t* out) {
    // The G.729 library makes its own filler: a SID call without bits continues comfort noise, and
    // an erased frame conceals from earlier speech.
    if (d.g729) {
        if (d.g729Cng)
            g729Block(d, nullptr, 0, false, true, out);
        else
            g729Block(d, nullptr, 0, true, false, out);
        return;
    }
    if (d.noise)
        comfortNoise(d.rng, d.noiseLevel, out, kDspFwBlock);
    else
        std::memset(out, 0, kDspFwBlock * sizeof out[0]);
}

void g711Block(DspFwDecoder& d, const uint8_t* data, size_t len, bool alaw, int16_t* out) {
    int16_t narrow[80] = {};
    // A short payload leaves zeros at the end and a long one is cut, so the resampler gets exactly
    // 80 samples either way.
    for (size_t i = 0; i < std::min<size_t>(len, 80); ++i)
        narrow[i] = alaw ? g711_alawToLinear(data[i]) : g711_ulawToLinear(data[i]);
    dspFw_upsample(d.up, narrow, 80, out);
}

}  // namespace

// The order of the tests matters: without data the type is not looked at, and null and
// comfort-noise frames are accepted before the codec check, whatever the codec. A frame of another
// codec gives silence and leaves the coder state alone.
DspFwDecoded dspFwDec_frame(DspFwDecoder& d, uint16_t type, const uint8_t* data, size_t len, int16_t* out) {
    if (!data) {
        quiet(d, out);
        return DSPFW_DEC_CONCEALED;
    }
    if (type == DSPFT_NULL) {
        quiet(d, out);
        return DSPFW_DEC_SILENCE;
    }
    if (type == DSPFT_CN) {
        d.noise = true;
        // An empty comfort-noise frame counts as level 127, whose peak of about 0.03 rounds to
        // silence.
        d.noiseLevel = len ? std::min<uint8_t>(data[0], 127) : 127;
        comfortNoise(d.rng, d.noiseLevel, out, kDspFwBlock);
        return DSPFW_DEC_SILENCE;
    }
    if (type != dspFw_frameType(d.codec)) {
        std::memset(out, 0, kDspFwBlock * sizeof out[0]);
        return DSPFW_DEC_FOREIGN;
    }
    d.noise = false;
    switch (d.codec) {
    case DSPFW_MULAW:
    case DSPFW_ALAW: g711Block(d, data, len, d.codec == DSPFW_ALAW, out); break;
    case DSPFW_G722_64:
    case DSPFW_G722_56:
    case DSPFW_G722_48: {
        // The wire carries 8-bit codes; the lower rates drop the low bits.
        uint8_t codes[80] = {};
        size_t n = std::min<size_t>(len, 80);
        for (size_t i = 0; i < n; ++i)
            codes[i] = static_cast<uint8_t>(data[i] >> g722Shift(d.codec));
        // Each code yields two samples, so 80 fill the block; clearing first covers a shorter
        // payload.
        std::memset(out, 0, kDspFwBlock * sizeof out[0]);
        g722_decode(d.g722, out, codes, static_cast<int>(n));
        break;
    }
    case DSPFW_G729:
    case DSPFW_G729B:
        // Only the length tells the G.729 frames apart: ten bytes or more are speech, two to nine
        // a SID, and less than two mean nothing was sent.
        if (len >= 10) {
            d.g729Cng = false;
            g729Block(d, data, 10, false, false, out);
        } else if (len >= 2) {
            d.g729Cng = true;
            g729Block(d, data, 2, false, true, out);
            return DSPFW_DEC_SILENCE;
        } else {
            quiet(d, out);
            return DSPFW_DEC_SILENCE;
        }
        break;
    case DSPFW_L16:
        for (size_t i = 0; i < kDspFwBlock; ++i)
            out[i] = 2 * i + 1 < len ? static_cast<int16_t>(data[2 * i] << 8 | data[2 * i + 1]) : 0;
        break;
    default: std::memset(out, 0, kDspFwBlock * sizeof out[0]); return DSPFW_DEC_FOREIGN;
    }
    return DSPFW_DEC_VOICE;
}

// ---- encoders ---------------------------------------------------------------------
struct DspFwEncoder {
    uint8_t codec = 0;
    bool vad = false;
    DspFwResampler down{};
    g722_encode_state_t* g722 = nullptr;
    bcg729EncoderChannelContextStruct* g729 = nullptr;
    bool silent = true;   // our VAD: no voice since the comfort-noise frame
    bool cnSent = false;
    int hangover = 0;
};

void DspFwEncoderDel::operator()(DspFwEncoder* e) const {
    if (!e)
        return;
    if (e->g722)
        g722_encode_free(e->g722);
    if (e->g729)
        closeBcg729EncoderChannel(e->g729);
    delete e;
}

DspFwEncoderPtr dspFwEnc_open(uint8_t codec, bool vad) {
    if (!dspFw_codecSupported(codec))
        return nullptr;
    DspFwEncoderPtr e(new DspFwEncoder);
    e->codec = codec;
    e->vad = vad;
    if (isG722(codec) && !(e->g722 = g722_encode_init(nullptr, g722Rate(codec), 0)))
        return nullptr;
    // Annex B needs both the codec and the flag; plain G.729 with VAD uses the level test in
    // dspFwEnc_frame.
    bool annexB = codec == DSPFW_G729B && vad;
    if (isG729(codec) && !(e->g729 = initBcg729EncoderChannel(annexB ? 1 : 0)))
        return nullptr;
    return e;
}

namespace {

void encodeVoice(DspFwEncoder& e, const int16_t* in, DspFwFrame& out) {
    out.type = dspFw_frameType(e.codec);
    int16_t narrow[80];
    switch (e.codec) {
    case DSPFW_MULAW:
    case DSPFW_ALAW:
        dspFw_downsample(e.down, in, kDspFwBlock, narrow);
        for (size_t i = 0; i < 80; ++i)
            out.data[i] = e.codec == DSPFW_ALAW ? g711_linearToAlaw(narrow[i]) : g711_linearToUlaw(narrow[i]);
        out.length = 80;
        break;
    case DSPFW_G722_64:
    case DSPFW_G722_56:
    case DSPFW_G722_48: {
        int n = g722_encode(e.g722, out.data, in, static_cast<int>(kDspFwBlock));
        for (int i = 0; i < n; ++i)
            out.data[i] = static_cast<uint8_t>(out.data[i] << g722Shift(e.codec));
        out.length = static_cast<uint16_t>(n);
        break;
    }
    case DSPFW_G729:
    case DSPFW_G729B: {
        dspFw_downsample(e.down, in, kDspFwBlock, narrow);
        uint8_t len = 0;
        // With Annex B on, the library sets the length to 10 for speech, 2 for a SID and 0 when
        // nothing is to be sent; the frame type stays the same.
        bcg729Encoder(e.g729, narrow, out.data, &len);
        out.length = len;
        break;
    }
    default:  // 16 kHz linear, network byte order as RTP carries it
        for (size_t i = 0; i < kDspFwBlock; ++i) {
            out.data[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(in[i]) >> 8);
            out.data[2 * i + 1] = static_cast<uint8_t>(in[i]);
        }
        out.length = 320;
        break;
    }
}

}  // namespace

void dspFwEnc_frame(DspFwEncoder& e, const int16_t* in, DspFwFrame& out) {
    bool ownVad = e.vad && !(e.codec == DSPFW_G729B);
    if (!ownVad) {
        encodeVoice(e, in, out);
        return;
    }
    // Voice rearms the hangover and the comfort-noise frame. After the last loud block five quiet
    // ones still go out as voice, the sixth sends the noise level and the seventh is empty. In
    // silence the coder and resampler are not fed, so they resume from the last voiced block.
    if (rms(in, kDspFwBlock) > kVadThreshold) {
        e.silent = false;
        e.cnSent = false;
        e.hangover = kVadHangover;
    } else if (!e.silent && e.hangover > 0) {
        --e.hangover;
    } else {
        e.silent = true;
    }
    if (!e.silent) {
        encodeVoice(e, in, out);
        return;
    }
    if (!e.cnSent) {
        e.cnSent = true;
        out.type = DSPFT_CN;
        out.length = 4;
        std::memset(out.data, 0, 4);
        out.data[0] = dspFw_noiseLevel(in, kDspFwBlock);
        return;
    }
    out.type = dspFw_frameType(e.codec);
    out.length = 0;
}
