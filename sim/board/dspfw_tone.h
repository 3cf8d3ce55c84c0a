// The DSP firmware model's tone and DTMF generators: a tone payload (the
// 23 words of the tone-on message) rendered at 16 kHz.
//
// Payload words: 0 the sequence word; 1-3, 4-6, 7-9, 10-12 oscillator pairs
// 1 to 4 as {frequency word, 0, gain}; 13-20 the cadence on0, off0 .. on3,
// off3 in ms (on 0xFFFF: on for ever); 21 the repeat count (0xFFFF for
// ever); 22 the pattern, one hexadecimal digit a segment giving its number
// of oscillators.
//
// A frequency word is cos(2 pi f / 8000) x 32768, so f = acos(word / 32768)
// x 8000 / 2 pi. A gain word is the resonator's starting state, -A sin(2 pi
// f / 8000), so the pair's amplitude is A = -gain / sin(2 pi f / 8000).
// The segments are the cadence pairs that are not 0/0 (none: one segment on
// for ever). A one-digit pattern gives every segment the same oscillators;
// with more digits each segment takes the next ones, from pair 1. A cycle
// is every segment in turn; a repeat count of 0 plays one cycle.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kDspFwToneWords = 23;

struct DspFwTone {
    bool active = false;
    uint16_t seq = 0;
    struct Osc {
        double inc = 0, amp = 0, phase = 0;
    } osc[4];
    int segments = 0;
    uint32_t onSamples[4] = {}, offSamples[4] = {};  // UINT32_MAX: for ever
    int firstOsc[4] = {}, oscCount[4] = {};
    uint16_t repeat = 0;
    int seg = 0;
    uint32_t pos = 0;     // samples into the segment
    uint32_t cycles = 0;  // cycles played
};

void dspFwTone_start(DspFwTone& t, const uint16_t* words);
void dspFwTone_stop(DspFwTone& t);
// Adds one block of the tone to `out` (n samples at 16 kHz). True when a
// finite tone ended in it.
bool dspFwTone_render(DspFwTone& t, int32_t* out, size_t n);
// A frequency word's frequency in Hz.
double dspFwTone_hz(uint16_t word);
