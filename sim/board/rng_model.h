// The OMAP random-number generator as hardware: output word at 0xFFFE5000,
// status at 0x04 (bit 0 busy), two set-up registers at 0x08 and 0x28.
// The status reads busy for a few reads after each word; the words come
// from the host's getrandom, or from a seeded sequence for unit tests.
//
// State is the hardware's, guarded by the kernel's interrupt mask.
#pragma once

#include <cstdint>

inline constexpr unsigned long kRngBase = 0xFFFE5000ul;
inline constexpr unsigned long kRngOut = 0x00;
inline constexpr unsigned long kRngStatus = 0x04;
inline constexpr unsigned long kRngConfig = 0x08;
inline constexpr unsigned long kRngPower = 0x28;

int rngModel_attach();  // getrandom words; 0 or -errno
// A reproducible sequence from `seed`; `repeat` words at the start read the
// same (the generator warming up).
int rngModel_attachSeeded(uint32_t seed, int repeat);
void rngModel_detach();

struct RngModelState {
    uint32_t config, power;   // last writes of 0x08 and 0x28
    uint64_t words;           // output words drawn
    uint64_t busyReads;       // status reads that found it busy
};
RngModelState rngModel_state();
