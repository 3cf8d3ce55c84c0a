// The board's TPS65013 power chip as hardware: registers 1 to 16 at I2C
// address 0x48, the chip's GPIO1 switching the DSP's supply, and the
// vibrator driver's switch (VDCDC2 bit 1) with the times it changed.
//
// The DSP supply is on while GPIO1 is an input (its pull-down holds the
// enable line low) or an output driven low; driven high it is off: the DSP
// goes into reset and its internal memory is lost (dspCore_setPower).
//
// State is the hardware's, guarded by the kernel's interrupt mask.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

int tpsChip_attach();  // on the bus with its reset values; 0 or -errno
void tpsChip_detach();

uint8_t tpsChip_reg(uint8_t reg);           // what a read would give (0 outside 1..16)
void tpsChip_setReg(uint8_t reg, uint8_t v);  // as the chip itself would change it
uint32_t tpsChip_writes(uint8_t reg);       // bus writes of the register since attach
// The chip's GPIO pins' own levels (bits 3-0), seen on pins that are inputs.
void tpsChip_setGpioPins(uint8_t mask, bool high);
bool tpsChip_dspSupply();

// What is plugged: AC and the docking station set CHGSTATUS bit 6, USB bit
// 7; the docking station also drives GPIO4's pin high; with none of them
// REGSTATUS reads no charger. A change the masks let through raises
// interrupt 167.
enum TpsSupply { TPS_SUPPLY_AC, TPS_SUPPLY_USB, TPS_SUPPLY_DOCK };
void tpsChip_plug(TpsSupply what, bool on);
// The charger's own conditions: CHGSTATUS bits 5, 3, 2-1 and 0 as given,
// and no charger whatever is plugged when `noCharger`.
void tpsChip_charger(uint8_t conditions, bool noCharger);

// The next `count` reads of `reg` give its value with every bit inverted, as
// a disturbed bus would: a driver's read-back sees a mismatch.
void tpsChip_failReads(uint8_t reg, unsigned count);

struct TpsVibToggle {
    unsigned long tick;  // jiffies when it changed
    bool on;
};
std::vector<TpsVibToggle> tpsChip_vibToggles();  // the newest 256, oldest first

// Bus accesses wait while held (a test holds a driver inside one).
void tpsChip_hold(bool hold);
int tpsChip_heldAccesses();

// boardctl tps ARGS: regs, vib, supply, fail-reads REG N (sim/board/README.md).
std::string tpsChip_command(const std::string& args);
// boardctl power ac|usb|dock on|off; boardctl charger taper|timeout|suspend|nocharger|clear.
std::string tpsChip_powerCommand(const std::string& args);
std::string tpsChip_chargerCommand(const std::string& args);
