/*
 * Turns a tone payload into a schedule of oscillators and segments, then mixes it into blocks of
 * samples. Starting converts the words once to phase steps, amplitudes and sample counts, so
 * rendering just walks the schedule. All state lives in the caller's DspFwTone, which must be
 * started before it sounds, and rendering adds to what the output block already holds.
 */
#include "dspfw_tone.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "dspfw_codec.h"

namespace {

constexpr uint16_t kForEver = 0xFFFF;
constexpr uint32_t kSamplesPerMs = kDspFwRate / 1000;

}  // namespace

// Word 16384 gives a cosine of 0.5, an angle of pi / 3, and so 8000 / 6 = 1333.3 Hz.
double dspFwTone_hz(uint16_t word) {
    double c = std::clamp(static_cast<double>(word) / 32768.0, -1.0, 1.0);
    return std::acos(c) * 8000.0 / (2 * M_PI);
}

void dspFwTone_start(DspFwTone& t, const uint16_t* w) {
    t = DspFwTone{};
    t.seq = w[0];
    for (int i = 0; i < 4; ++i) {
        uint16_t word = w[1 + 3 * i];
        auto gain = static_cast<int16_t>(w[3 + 3 * i]);
        double hz = dspFwTone_hz(word);
        double s = std::sin(2 * M_PI * hz / 8000.0);
        t.osc[i].inc = 2 * M_PI * hz / kDspFwRate;
        // The gain's sign is dropped, and a sine near zero silences the pair instead of dividing
        // by it. Gain -8000 at 2000 Hz has sine 1 and gives amplitude 8000.
        t.osc[i].amp = (s > 1e-3 && gain != 0) ? std::min(std::fabs(static_cast<double>(gain)) / s, 32767.0) : 0;
    }
    // The pattern's digits, first segment first.
    int digits[4] = {}, nd = 0;
    uint16_t pattern = w[22];
    for (int shift = 12; shift >= 0; shift -= 4) {
        int d = (pattern >> shift) & 0xF;
        // Leading zeros are skipped but later ones count as silent segments: 0x0120 gives the
        // digits 1, 2, 0.
        if (nd == 0 && d == 0)
            continue;
        digits[nd++] = std::min(d, 4);
    }
    if (nd == 0)
        digits[nd++] = 0;
    int used = 0;
    for (int i = 0; i < 4; ++i) {
        uint16_t on = w[13 + 2 * i], off = w[14 + 2 * i];
        if (on == 0 && off == 0)
            continue;
        int s = t.segments++;
        t.onSamples[s] = on == kForEver ? UINT32_MAX : on * kSamplesPerMs;
        t.offSamples[s] = off * kSamplesPerMs;
        if (nd == 1) {
            t.firstOsc[s] = 0;
            t.oscCount[s] = digits[0];
        } else {
            int d = digits[std::min(s, nd - 1)];
            if (s >= nd) {  // past the pattern: the last segment's oscillators
                t.firstOsc[s] = t.firstOsc[s - 1];
            } else {
                // Pattern 0x22 gives segment 0 oscillators 0 and 1, segment 1 oscillators 2 and 3;
                // a group that would run past the fourth starts again at the first.
                t.firstOsc[s] = used + d <= 4 ? used : 0;
                used = t.firstOsc[s] + d;
            }
            t.oscCount[s] = d;
        }
    }
    if (t.segments == 0) {
        t.segments = 1;
        t.onSamples[0] = UINT32_MAX;
        t.oscCount[0] = digits[0];
    }
    t.repeat = w[21];
    t.active = true;
}

void dspFwTone_stop(DspFwTone& t) { t.active = false; }

bool dspFwTone_render(DspFwTone& t, int32_t* out, size_t n) {
    for (size_t i = 0; i < n && t.active; ++i) {
        int s = t.seg;
        if (t.pos < t.onSamples[s]) {
            double v = 0;
            for (int k = t.firstOsc[s]; k < t.firstOsc[s] + t.oscCount[s] && k < 4; ++k)
                v += t.osc[k].amp * std::sin(t.osc[k].phase);
            out[i] += static_cast<int32_t>(std::lround(v));
        }
        for (DspFwTone::Osc& o : t.osc)
            o.phase = std::fmod(o.phase + o.inc, 2 * M_PI);
        // A for-ever segment leaves pos alone, so it neither ends nor wraps the counter.
        if (t.onSamples[s] != UINT32_MAX && ++t.pos >= t.onSamples[s] + t.offSamples[s]) {
            t.pos = 0;
            if (++t.seg >= t.segments) {
                t.seg = 0;
                ++t.cycles;
                if (t.repeat != kForEver && t.cycles >= std::max<uint32_t>(t.repeat, 1)) {
                    t.active = false;
                    return true;
                }
            }
        }
    }
    return false;
}
