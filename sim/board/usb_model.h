// The OMAP16xx OTG controller as hardware (0xFFFB0400-0xFFFB04FF): plain
// 32-bit registers reached at any width, every write recorded in the
// board's register record (reg_log.h).
//
// State is the hardware's, guarded by the kernel's interrupt mask.
#pragma once

#include <cstdint>

int usbModel_attach();  // all registers 0; 0 or -errno
void usbModel_detach();
uint32_t usbModel_reg(unsigned long addr);  // a register's value; 0 outside the block
