// The OMAP GPIO banks 1 to 4 and the MPUIO block as hardware: the registers
// the drivers program, with the pins' levels a test or another model sets.
// DATAIN reads the data-out latch on output pins and the pin's level on
// input pins; IRQSTATUS bits clear when a 1 is written; the SET_ and CLEAR_
// registers change their register; MPUIO's GPIO_INT clears when read.
// An input pin's edge that its edge control selects latches its status bit;
// a latched bit whose interrupt is enabled raises the pin's own line (GPIO:
// omapGpioIrq, MPUIO: omapMpuioIrq; the board kernel's demultiplexer takes
// an MPUIO edge as it delivers it). The keyboard's rows read the keys held
// on the driven columns; a key joining a row to a driven column while the
// keyboard interrupt is unmasked raises interrupt 33. Every bank write goes
// into the board's register record (reg_log.h).
// The headset line is GPIO bank 3 bit 12 (low: headset in; high at reset),
// the headset button MPUIO pin 12 (high while pressed).
//
// State is the hardware's, guarded by the kernel's interrupt mask.
#pragma once

#include <cstdint>
#include <string>

inline constexpr int kGpioBanks = 4;

int gpioBanks_attach();  // maps the registers, all at their reset values; 0 or -errno
void gpioBanks_detach();

struct OmapGpioBank {
    uint16_t irqStatus1, irqEnable1, irqStatus2, irqEnable2, wakeupEnable;
    uint16_t dataOut, direction, edgeCtrl1, edgeCtrl2;
    uint16_t pins;  // levels of the input pins
};
OmapGpioBank gpioBanks_bank(int bank);  // 1 to 4; all zero for another
void gpioBanks_setPins(int bank, uint16_t mask, bool high);
// The bank latched an edge on the pins of `mask`: their IRQSTATUS1 and 2 bits.
void gpioBanks_latchIrq(int bank, uint16_t mask);

struct OmapMpuio {
    uint16_t output, ioCntl, gpioIntEdge, gpioInt, gpioMaskit, debouncing;
    uint16_t pins;
    uint32_t gpioIntReads;  // reads of GPIO_INT (each clears it)
    uint16_t kbc, kbdMaskit;
    uint32_t keys;          // the keys held, as input_event.h's key mask
    uint32_t latchReads;    // reads of KBR_LATCH
    uint32_t dummyReads;    // reads of kOmapKeypadDummyRead
};
OmapMpuio gpioBanks_mpuio();
void gpioBanks_setMpuioPins(uint16_t mask, bool high);

// The inputs a person works, each with an optional bounce: the contact
// takes the new state at once, then stays in it, the other state, it, ...
// for the listed milliseconds in turn, and ends in the new state. A new
// change of the same input drops what is left of its bounce. -EINVAL for a
// key the matrix does not have.
int gpioBanks_key(int column, int row, bool down, const int* bounceMs = nullptr, int bounces = 0);
void gpioBanks_headset(bool in, const int* bounceMs = nullptr, int bounces = 0);
void gpioBanks_hsButton(bool down, const int* bounceMs = nullptr, int bounces = 0);

// The board's control commands "key C R down|up [MS...]", "headset in|out
// [MS...]" and "hsbutton down|up [MS...]" (sim/board/README.md).
std::string gpioBanks_input(const std::string& line);

// Register accesses wait while held (a test holds a driver inside one).
void gpioBanks_hold(bool hold);
int gpioBanks_heldAccesses();

// boardctl gpio ARGS: "bank N" and "mpuio" (sim/board/README.md).
std::string gpioBanks_command(const std::string& args);

// Called under the interrupt mask when a bank's data-out latch changes (the
// LCD module's reset line).
void gpioBanks_setOutputHook(void (*hook)(int bank, uint16_t before, uint16_t after));
