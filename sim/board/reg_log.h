// One ordered record of the register writes the board's models choose to
// record (pin multiplexing, ULPD, OTG, the GPIO banks), so a test can compare
// a driver's set-up sequence across models. It keeps the newest 4096.
//
// Guarded by the kernel's interrupt mask.
#pragma once

#include <cstdint>
#include <vector>

struct RegWrite {
    unsigned long addr;  // physical
    int width;           // 1, 2 or 4
    uint32_t value;
    bool operator==(const RegWrite&) const = default;
};

void regLog_write(unsigned long addr, int width, uint32_t value);
// The writes to [lo, hi), oldest first.
std::vector<RegWrite> regLog_writes(unsigned long lo = 0, unsigned long hi = ~0ul);
void regLog_clear();
