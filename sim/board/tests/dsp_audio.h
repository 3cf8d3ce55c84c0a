// Measures of recorded audio for the DSP tests: a tone's power by Goertzel,
// RMS, and levels in dB.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dspaudio {

// Power of `hz` in samples [from, from + n) (a mean square, like rms^2).
inline double goertzel(const std::vector<int16_t>& s, double hz, size_t from = 0, size_t n = SIZE_MAX,
                       double rate = 16000) {
    if (from > s.size())
        return 0;
    n = std::min(n, s.size() - from);
    double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        double s0 = s[from + i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double p = s1 * s1 + s2 * s2 - c * s1 * s2;
    return n ? 2 * p / (static_cast<double>(n) * static_cast<double>(n)) : 0;
}

inline double rms(const std::vector<int16_t>& s, size_t from = 0, size_t n = SIZE_MAX) {
    if (from > s.size())
        return 0;
    n = std::min(n, s.size() - from);
    double acc = 0;
    for (size_t i = 0; i < n; ++i)
        acc += static_cast<double>(s[from + i]) * s[from + i];
    return n ? std::sqrt(acc / static_cast<double>(n)) : 0;
}

inline double db(double power) { return 10 * std::log10(power + 1e-9); }

// dB by which `hz` stands above each of `others` (the smallest margin).
inline double margin(const std::vector<int16_t>& s, double hz, std::initializer_list<double> others, size_t from = 0,
                     size_t n = SIZE_MAX, double rate = 16000) {
    double p = db(goertzel(s, hz, from, n, rate)), worst = 1e9;
    for (double o : others)
        worst = std::min(worst, p - db(goertzel(s, o, from, n, rate)));
    return worst;
}

inline std::vector<int16_t> tone(double hz, double amp, size_t n, double rate = 16000, size_t start = 0) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * hz * static_cast<double>(start + i) / rate)));
    return s;
}

}  // namespace dspaudio
