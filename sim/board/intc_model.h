// The MPU interrupt controller's level registers (0xFFFECB1C + 4 x line,
// interrupt 3's at 0xFFFECB28) as plain registers: bit 0 routes the line to
// the processor's FIQ input, bits 6-2 are its priority.
#pragma once

#include <cstdint>

inline constexpr unsigned long kIntcBase = 0xFFFECB00ul;
inline constexpr unsigned long kIntcLevel0 = 0x1C;
inline constexpr int kIntcLines = 32;

int intcModel_attach();  // 0 or -errno
void intcModel_detach();
uint32_t intcModel_level(int line);  // 0 for a line out of range
