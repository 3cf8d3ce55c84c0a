// The headset-line driver gpio3 as its users and the other line drivers
// share it: the device "/dev/GPIO3", its ioctl, and the module's exports.
#pragma once

#include <cstdint>

inline constexpr char kGpio3Device[] = "/dev/GPIO3";
inline constexpr char kGpio3DeviceName[] = "GPIO3";
inline constexpr unsigned int kGpio3Major = 251;

// ioctl 1: pointer to an int whose low byte is 1 (enable the headset-line
// interrupt and the headset-button reports) or 0 (disable them). 0, -EFAULT
// for an unreadable argument, -EBUSY while another call runs; other codes
// -ENOTTY.
inline constexpr unsigned int kGpio3IoctlInterruptEnable = 1;

// The headset-detect line: OMAP GPIO 44 (bank 3, bit 12), interrupt 204.
// The headset button: MPUIO pin 12.
inline constexpr uint16_t kGpio3LineMask = 0x1000;
inline constexpr uint16_t kGpio3ButtonMask = 0x1000;
inline constexpr unsigned int kIrqGpio3Line = 204;

// Exports of the module.
// Posts an event on the module's input device "QOR GPIO3" (the power chip's
// events go out here).
void gpio_input_event(unsigned int type, unsigned int code, int value);
extern uint16_t gpio3_preval;           // the last reported line level: 0x1000 no headset, 0 headset in
extern uint8_t gpio3_enable_interrupt;  // 1 while the media server wants headset reports
// Debug flags of the line drivers, set through "/proc/tps65010".
extern uint8_t gpio3_dmsg;
extern uint8_t keypad_dmsg;
extern uint8_t mpuio_dmsg;
extern uint8_t lcm_dmsg;
extern uint8_t rndis_dmsg;
