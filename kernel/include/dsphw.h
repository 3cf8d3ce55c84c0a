// The board's DSP as the MPU sees it: its memory windows, the registers the
// DSP driver programs, its interrupt lines and its clock. Shared by the
// driver (kernel/dspchan) and the board's model of the DSP (sim/board).
#pragma once

#include <cstdint>

// DSP internal memory: DSP addresses 0 to 0x27FFF at host address
// 0xE0000000 + DSP address.
inline constexpr unsigned long kDspInternalHost = 0xE0000000ul;
inline constexpr uint32_t kDspInternalSize = 0x28000;
// The 128 KB external buffer the driver allocates, mapped by the DSP's MMU
// at DSP addresses 0x400000 to 0x41FFFF in two locked 64 KB pages.
inline constexpr uint32_t kDspExternalBase = 0x400000;
inline constexpr uint32_t kDspExternalSize = 0x20000;
inline constexpr uint32_t kDspMmuPage = 0x10000;

// MPU interface.
inline constexpr unsigned long kMpuiBase = 0xFFFEC900ul;
inline constexpr unsigned long kMpuiCtrl = 0xFFFEC900ul;  // bits 21-22 (0x600000) give the MPU the DSP memory
inline constexpr uint32_t kMpuiCtrlDspAccess = 0x600000;
inline constexpr uint32_t kMpuiCtrlBoot = 0x30000;
inline constexpr unsigned long kMpuiDspBootConfig = 0xFFFEC918ul;  // 5: boot from internal memory
inline constexpr unsigned long kMpuiDspApiConfig = 0xFFFEC91Cul;
inline constexpr unsigned long kTipbDspConfig = 0xFFFECC34ul;
inline constexpr unsigned long kTipbBase = 0xFFFECC00ul;

// ARM clock and reset control (16-bit registers).
inline constexpr unsigned long kArmClkBase = 0xFFFECE00ul;
inline constexpr unsigned long kArmCkctl = 0xFFFECE00ul;    // bit 13: DSP clock
inline constexpr unsigned long kArmIdlect1 = 0xFFFECE04ul;
inline constexpr unsigned long kArmIdlect2 = 0xFFFECE08ul;  // bit 6: DSP peripheral clock
inline constexpr unsigned long kArmRstct1 = 0xFFFECE10ul;   // bit 1: DSP out of reset, bit 2: DSP enabled
inline constexpr unsigned long kArmSysst = 0xFFFECE18ul;    // bit 6: DSP idle
inline constexpr uint16_t kCkctlDspClock = 0x2000;
inline constexpr uint16_t kIdlect2DspPer = 0x40;
inline constexpr uint16_t kRstct1DspRun = 0x2;
inline constexpr uint16_t kRstct1DspEnable = 0x4;
inline constexpr uint16_t kSysstDspIdle = 0x40;

// Ultra-low-power device: bit 12 of 0xFFFE0850 holds the DSP's power request off.
inline constexpr unsigned long kUlpdBase = 0xFFFE0800ul;
inline constexpr unsigned long kUlpdDspReq = 0xFFFE0850ul;
inline constexpr uint32_t kUlpdDspReqBit = 0x1000;

// The DSP's MMU.
inline constexpr unsigned long kDspMmuBase = 0xFFFED200ul;
inline constexpr unsigned long kDspMmuCntl = 0xFFFED208ul;  // bit 0 reset done, bit 1 MMU on
inline constexpr unsigned long kDspMmuFaultAdH = 0xFFFED20Cul;
inline constexpr unsigned long kDspMmuFaultAdL = 0xFFFED210ul;
inline constexpr unsigned long kDspMmuFaultSt = 0xFFFED214ul;
inline constexpr unsigned long kDspMmuLock = 0xFFFED224ul;   // bits 4-9: the victim entry
inline constexpr unsigned long kDspMmuLdTlb = 0xFFFED228ul;  // 1 loads CAM and RAM into the victim
inline constexpr unsigned long kDspMmuCamH = 0xFFFED22Cul;
inline constexpr unsigned long kDspMmuCamL = 0xFFFED230ul;
inline constexpr unsigned long kDspMmuRamH = 0xFFFED234ul;
inline constexpr unsigned long kDspMmuRamL = 0xFFFED238ul;
inline constexpr uint32_t kDspMmuEntries = 32;
// A TLB entry: CAM_H = DSP address >> 22; CAM_L = bits 21-10 of the DSP
// address (<< ... as (address >> 6) & 0xFFF0) | 8 preserved | 4 valid |
// size (0 1 MB, 1 64 KB, 2 4 KB, 3 1 KB); RAM_H = physical >> 16; RAM_L =
// (physical & 0xFC00) | access (0x300 full).
inline constexpr uint32_t kDspMmuCamValid = 0x4;
inline constexpr uint32_t kDspMmuCamPreserved = 0x8;
inline constexpr uint32_t kDspMmuSize64K = 0x1;
inline constexpr uint32_t kDspMmuRamFullAccess = 0x300;
inline constexpr uint32_t dspMmuCamH(uint32_t dspAddr) { return dspAddr >> 22; }
inline constexpr uint32_t dspMmuCamL(uint32_t dspAddr, uint32_t size) {
    return (dspAddr >> 6) | kDspMmuCamPreserved | kDspMmuCamValid | size;
}
inline constexpr uint32_t dspMmuCamAddr(uint32_t camH, uint32_t camL) {
    return (camH & 0x3FF) << 22 | (camL & 0xFFF0) << 6;
}
static_assert(dspMmuCamL(0x400000, kDspMmuSize64K) == 0x1000D && dspMmuCamL(0x410000, kDspMmuSize64K) == 0x1040D);
static_assert(dspMmuCamAddr(1, 0x1040D) == 0x410000 && dspMmuCamAddr(1, 0x1000D) == 0x400000);

// Traffic controller abort status.
inline constexpr unsigned long kTcBase = 0xFFFED500ul;
inline constexpr unsigned long kTcAbortStatus = 0xFFFED548ul;
inline constexpr unsigned long kTcAbortAddr = 0xFFFED54Cul;

// MPU-to-DSP mailbox register: a write interrupts (wakes) the DSP.
inline constexpr unsigned long kMailboxBase = 0xFFFCF000ul;
inline constexpr unsigned long kMailboxMpuToDsp = 0xFFFCF004ul;

// The DSP's own idle control, seen by the MPU.
inline constexpr unsigned long kDspIdleBase = 0xE1008000ul;
inline constexpr unsigned long kDspIdlect1 = 0xE1008004ul;
inline constexpr unsigned long kDspIdlect2 = 0xE1008008ul;

// Interrupt lines and the DSP's clock.
inline constexpr unsigned int kIrqDspMmuAbort = 7;
inline constexpr unsigned int kIrqDsp = 8;
inline constexpr unsigned int kIrqTcAbort = 9;
inline constexpr int kCkDsp = 10;
