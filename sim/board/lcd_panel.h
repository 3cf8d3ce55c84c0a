// The display as hardware: the OMAP LCD DMA and controller, clocks 4, 12 and
// 14, the pin multiplexing (32-bit registers, each write recorded in
// reg_log.h), the PWL backlight, the SPI block and the fitted
// LCD module on its serial link (tispi_write's 3-byte frames, or the SPI
// block's 2-byte frames for a Wistron module).
//
// Each module model records every frame with the jiffies it came at and
// checks it against its protocol: its own start bytes (Jemi 0x70/0x72, EDT
// and Wintek 0x74/0x76, Wistron 0x70/0x72 on the SPI block), an index before
// data, the chip select (GPIO bank 3 bit 13) low. A frame that breaks it is
// counted and changes nothing. A module is reset by a low pulse on GPIO bank
// 1 bit 3 while the power chip's LDO1 feeds it; it shows a picture once its
// power-up has switched its display on (Jemi, EDT, Wintek: register 7 with
// bits 0x33 set, register 0x10 bit 0 clear; Wistron: register 0x26 = 0xBC),
// and the boot loader leaves it so.
//
// State is the hardware's, guarded by the kernel's interrupt mask.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

int lcdPanel_attach(int lcmType);  // 0 or -errno
void lcdPanel_detach();

struct LcmFrame {
    unsigned long tick;  // jiffies
    uint8_t bytes[3];
    uint8_t len;       // 3 (serial link) or 2 (SPI block)
    bool selected;     // the chip select was low
    bool good;         // it kept to the fitted module's protocol
};
std::vector<LcmFrame> lcdPanel_frames();  // the newest 4096, oldest first
void lcdPanel_clearFrames();

struct LcdPanelState {
    int lcmType;
    bool controllerOn;  // LCD_CONTROL bit 0
    bool powered;       // LDO1
    bool setUp;         // the module shows a picture
    uint32_t timing2;
    unsigned badFrames;
    uint16_t dma[0x20];  // the LCD DMA registers, by offset / 2
    uint16_t moduleReg(uint8_t r) const { return regs[r]; }
    uint16_t regs[256];  // the module's registers as written
};
LcdPanelState lcdPanel_state();

// A register of the PWL block (0xFFFB1C00-0xFFFB1C3F) keeps its value
// whatever is written while stuck.
void lcdPanel_stick(unsigned long addr, bool stuck);
uint16_t lcdPanel_pwl(unsigned long addr);

// What the panel shows, RGB565 row after row: what the DMA fetches from
// TOP_B1 to BOT_B1 (past the 32-byte palette) while the controller is on and
// the module powered and set up; black otherwise.
std::vector<uint16_t> lcdPanel_shown();
// The same as an RGB PNG file; 0 or -errno.
int lcdPanel_png(const char* path);

// boardctl lcd ARGS: "state", "frames" (sim/board/README.md).
std::string lcdPanel_command(const std::string& args);
