// The OMAP GPIO banks 1 to 3 and the MPUIO block as hardware: the registers
// the drivers program, with the pins' levels a test or another model sets.
// DATAIN reads the data-out latch on output pins and the pin's level on
// input pins; IRQSTATUS bits clear when a 1 is written; the SET_ and CLEAR_
// registers change their register; MPUIO's GPIO_INT clears when read.
// Pin edges do not raise interrupts yet: nothing here drives a line.
//
// State is the hardware's, guarded by the kernel's interrupt mask.
#pragma once

#include <cstdint>
#include <string>

int gpioBanks_attach();  // maps the registers, all at their reset values; 0 or -errno
void gpioBanks_detach();

struct OmapGpioBank {
    uint16_t irqStatus1, irqEnable1, irqStatus2, irqEnable2, wakeupEnable;
    uint16_t dataOut, direction, edgeCtrl1, edgeCtrl2;
    uint16_t pins;  // levels of the input pins
};
OmapGpioBank gpioBanks_bank(int bank);  // 1 to 3; all zero for another
void gpioBanks_setPins(int bank, uint16_t mask, bool high);
// The bank latched an edge on the pins of `mask`: their IRQSTATUS1 and 2 bits.
void gpioBanks_latchIrq(int bank, uint16_t mask);

struct OmapMpuio {
    uint16_t output, ioCntl, gpioIntEdge, gpioInt, gpioMaskit, debouncing;
    uint16_t pins;
    uint32_t gpioIntReads;  // reads of GPIO_INT (each clears it)
};
OmapMpuio gpioBanks_mpuio();

// Register accesses wait while held (a test holds a driver inside one).
void gpioBanks_hold(bool hold);
int gpioBanks_heldAccesses();

// boardctl gpio ARGS: "bank N" and "mpuio" (sim/board/README.md).
std::string gpioBanks_command(const std::string& args);
