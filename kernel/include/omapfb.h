// The display driver's private ioctl codes on "/dev/fb0", and the hardware
// it programs (shared with the board's models of it).
#pragma once

#include <cstdint>

// The private codes (not the kernel's standard framebuffer numbers). Only one
// runs at a time: another caller meanwhile gets -EBUSY.
enum OmapFbIoctl : unsigned int {
    OMAPFB_BACKLIGHT_OFF = 0x360,
    OMAPFB_BACKLIGHT_ON = 0x361,
    OMAPFB_STANDBY_ENTER = 0x401,  // 999
    OMAPFB_STANDBY_EXIT = 0x402,   // 999
    OMAPFB_FREQ_1 = 0x701,         // .. 0x709: pixel clock level 1-9
    OMAPFB_FREQ_9 = 0x709,
    OMAPFB_GAMMA_1 = 0x711,        // .. 0x718: gamma curve 1-8
    OMAPFB_GAMMA_8 = 0x718,
    OMAPFB_BACKLIGHT_LEVEL = 0x720,  // address of one byte, 0-255
    OMAPFB_DISPLAY_OFF = 0x730,
    OMAPFB_DISPLAY_ON = 0x731,
};
inline constexpr int OMAPFB_STANDBY_RESULT = 999;

// The panel.
inline constexpr int kLcdWidth = 176, kLcdHeight = 220;
inline constexpr uint32_t kLcdPixelBytes = kLcdWidth * kLcdHeight * 2;  // 77,440
inline constexpr uint32_t kLcdPaletteOffset = 4064, kLcdPixelOffset = 4096;
inline constexpr uint32_t kLcdFrameOrder = 5;  // 32 pages

// LCD DMA (16-bit registers).
inline constexpr unsigned long kLcdDmaBase = 0xFFFEE3C0;
inline constexpr unsigned long kLcdDmaSize = 0x40;
inline constexpr unsigned long kLcdDmaCsdp = 0xFFFEE3C0, kLcdDmaCcr = 0xFFFEE3C2, kLcdDmaCtrl = 0xFFFEE3C4;
inline constexpr unsigned long kLcdDmaTopB1Lo = 0xFFFEE3C8, kLcdDmaTopB1Hi = 0xFFFEE3CA;
inline constexpr unsigned long kLcdDmaBotB1Lo = 0xFFFEE3CC, kLcdDmaBotB1Hi = 0xFFFEE3CE;
inline constexpr unsigned long kLcdDmaSrcEnB1 = 0xFFFEE3E0, kLcdDmaSrcFnB1 = 0xFFFEE3E4;
inline constexpr unsigned long kLcdDmaLchCtrl = 0xFFFEE3EA;

// LCD controller (32-bit registers).
inline constexpr unsigned long kLcdCtrlBase = 0xFFFEC000, kLcdCtrlSize = 0x40;
inline constexpr unsigned long kLcdControl = 0xFFFEC000, kLcdTiming2 = 0xFFFEC00C, kLcdStatus = 0xFFFEC010;
inline constexpr uint32_t kLcdControlOn = 0x01, kLcdStatusDone = 0x01;

// Pin multiplexing and pull-ups (16-bit).
inline constexpr unsigned long kPinMuxBase = 0xFFFE1000, kPinMuxSize = 0x200;
inline constexpr unsigned long kPinMux1C = 0xFFFE101C, kPinMux0C = 0xFFFE100C, kPinPull110 = 0xFFFE1110;

// PWL: the backlight switch and level (16-bit).
inline constexpr unsigned long kPwlBase = 0xFFFB1C00, kPwlSize = 0x40;
inline constexpr unsigned long kBlSwitch = 0xFFFB1C24, kBlSwitch2 = 0xFFFB1C26;
inline constexpr unsigned long kPwlSetup28 = 0xFFFB1C28, kPwlSetup2A = 0xFFFB1C2A;
inline constexpr unsigned long kPwlSetup2C = 0xFFFB1C2C, kPwlSetup2E = 0xFFFB1C2E;
inline constexpr unsigned long kBlLevel = 0xFFFB1C38, kBlLevel2 = 0xFFFB1C3A;
inline constexpr uint16_t kBlOnValue = 0x186B, kBlOffValue = 0x186A;

// The OMAP SPI block (Wistron modules).
inline constexpr unsigned long kSpiBase = 0xFFFB0C00, kSpiSize = 0x40;
inline constexpr unsigned long kSpiStatus = 0xFFFB0C18, kSpiSet1 = 0xFFFB0C24, kSpiSet2 = 0xFFFB0C28;
inline constexpr unsigned long kSpiCtrl = 0xFFFB0C2C, kSpiTx = 0xFFFB0C34;
inline constexpr uint16_t kSpiStatusDone = 0x02;

// GPIO lines of the module: chip select (bank 3 bit 13, low while a frame is
// sent) and reset (bank 1 bit 3).
inline constexpr uint16_t kLcmChipSelect = 1u << 13, kLcmReset = 1u << 3;

// The board kernel's clocks.
inline constexpr int kClkLcdSource = 4, kClkLcdDma = 12, kClkLcd = 14;

// Which module is fitted (pendrel_lcm_type).
enum LcmType { LCM_JEMI = 0, LCM_WINTEK = 2, LCM_EDT = 3, LCM_WISTRON = 4 };
