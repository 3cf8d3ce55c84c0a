// The power chip's device ("/dev/TPS", the tps65010 driver) as the platform
// library offers it: its ioctls, and the device power switches built on them.
#pragma once

#include "tps65010.h"

// Performs ioctl `code` on "/dev/TPS" with `arg` (the code's record, or the
// address of an int) and returns the driver's result: what it gave when 0 or
// more, else its negative error: -EBUSY (another call runs), -ENOIOCTLCMD
// (-515, a code the driver does not serve), -EIO (the chip did not take a
// write), -EINVAL, -EFAULT. A device that cannot be opened gives the open's
// -errno (logged).
int tps_ioctl(int code, void* arg);

// Switches a device's power through the power chip; 0, or tps_ioctl's result.
//   21        the vibrator: TpsVibCmd {1, 10,000 ms, 500 ms} for on (the
//             vibrator runs up to 10 s; the caller's own timer switches it
//             off), {0, 10,000 ms, 500 ms} for off
//   23 to 30  the power switches, with the int 1 for on and 0 for off: 23 LCD
//             supply, 24 keypad backlight, 25 and 30 DSP supply, 26 audio
//             codec, 27 bus, 28 SDRAM, 29 WLAN rail
// Any other code: -EINVAL, nothing is sent.
int devicePowerCtrl(int code, int on);

// The WLAN supply's power mode through the power chip (ioctl 41: 1 continuous,
// 0 burst, the radio's power save). tps_ioctl's result.
int setWlanPowerMode(int mode);

// The charger's state as the power chip's monitor last chose it (ioctl 40):
// 2 full charge, 7 charging, 8 suspended, 9 no charger, 10 charge error;
// -1 before its first choice or without the device.
int getChargingStatus();
