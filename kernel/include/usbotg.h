// The OMAP16xx USB block as the transceiver driver programs it, shared by the
// driver and the board's model: the OTG controller, the ULPD registers it
// touches, the lines of the ISP1105 transceiver, and the driver's export.
#pragma once

struct otg_transceiver;

inline constexpr unsigned long kOtgBase = 0xFFFB0400ul, kOtgSize = 0x100;
inline constexpr unsigned long kOtgSyscon1 = 0xFFFB0404ul;
inline constexpr unsigned long kOtgSyscon2 = 0xFFFB0408ul;
inline constexpr unsigned long kOtgCtrl = 0xFFFB040Cul;
inline constexpr unsigned long kOtgIrqEn = 0xFFFB0410ul;  // 16-bit

inline constexpr unsigned long kUlpdClockCtrl = 0xFFFE0830ul;
inline constexpr unsigned long kUlpdSoftReq = 0xFFFE0834ul;
inline constexpr unsigned long kUlpdSoftDisableReq = 0xFFFE0868ul;

// OTG_SYSCON_2: bits 5-0 the host/device mode; with mode 21 bits 7-6 stand
// for the pull-up, which the driver then leaves alone.
inline constexpr unsigned kOtgHmcMask = 0x3F, kOtgHmcNoPullup = 21, kOtgSyscon2Pullup = 0xC0;

inline constexpr int kUsbGpioPower = 35;  // the transceiver's power, also the power chip's USB rail
inline constexpr int kUsbGpioConnect1 = 17, kUsbGpioConnect2 = 40;  // high while connected

// The transceiver "isp1105" while the module is loaded, else null.
otg_transceiver* otg_get_transceiver();
