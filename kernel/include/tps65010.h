// The power chip's driver tps65010 as its users, the driver and the board's
// chip model share it: the device "/dev/TPS" and its ioctl codes and argument
// records, the node "/proc/tps65010", and the TPS65013's registers on the
// board's I2C bus.
#pragma once

#include <cstdint>

inline constexpr char kTpsDevice[] = "/dev/TPS";
inline constexpr char kTpsDeviceName[] = "TPS";
inline constexpr unsigned int kTpsMajor = 253;
inline constexpr char kTpsProcNode[] = "/proc/tps65010";
inline constexpr unsigned int kIrqTps65010 = 167;

// ---- the chip -------------------------------------------------------------
inline constexpr uint8_t kTpsI2cAddress = 0x48;

enum TpsReg : uint8_t {
    TPS_CHGSTATUS = 1,
    TPS_REGSTATUS = 2,
    TPS_MASK1 = 3,
    TPS_MASK2 = 4,
    TPS_ACKINT1 = 5,
    TPS_ACKINT2 = 6,
    TPS_CHGCONFIG = 7,
    TPS_LED1_ON = 8,
    TPS_LED1_PER = 9,
    TPS_LED2_ON = 10,
    TPS_LED2_PER = 11,
    TPS_VDCDC1 = 12,
    TPS_VDCDC2 = 13,
    TPS_VREGS1 = 14,
    TPS_MASK3 = 15,
    TPS_DEFGPIO = 16,
};
inline constexpr uint8_t kTpsFirstReg = TPS_CHGSTATUS;
inline constexpr uint8_t kTpsLastReg = TPS_DEFGPIO;

// CHGCONFIG
inline constexpr uint8_t kTpsChgReset = 0x40;
inline constexpr uint8_t kTpsChgFastTimer = 0x20;
inline constexpr uint8_t kTpsChgAcCurrentMask = 0x18;  // bits 4-3
inline constexpr int kTpsChgAcCurrentShift = 3;
inline constexpr uint8_t kTpsChgUsb500mA = 0x04;
inline constexpr uint8_t kTpsChgEnable = 0x01;
// CHGSTATUS
inline constexpr uint8_t kTpsUsbPower = 0x80;
inline constexpr uint8_t kTpsAcPower = 0x40;
inline constexpr uint8_t kTpsChgSuspend = 0x21;   // thermal, temperature
inline constexpr uint8_t kTpsTaperTimeout = 0x08;
inline constexpr uint8_t kTpsChgTimeout = 0x06;   // charge, precharge
// REGSTATUS
inline constexpr uint8_t kTpsNoCharger = 0x10;
// MASK2
inline constexpr uint8_t kTpsMask2VmainVcore = 0x03;
// DEFGPIO: bits 7-4 the directions of GPIO4..GPIO1 (1 output), 3-0 levels.
inline constexpr uint8_t kTpsGpio1Out = 0x10;
inline constexpr uint8_t kTpsGpio1Level = 0x01;  // driven low: the DSP supply is on
inline constexpr uint8_t kTpsGpio2Out = 0x20;    // taper current
inline constexpr uint8_t kTpsGpio2Level = 0x02;
inline constexpr uint8_t kTpsGpio3Out = 0x40;    // input source
inline constexpr uint8_t kTpsGpio3Level = 0x04;  // read set: USB charging at 500 mA
inline constexpr uint8_t kTpsGpio4Level = 0x08;  // input: a docking station, not an AC adapter
// VDCDC1
inline constexpr uint8_t kTpsLowPower = 0x08;
// VDCDC2
inline constexpr uint8_t kTpsVibOn = 0x02;

// ---- exports of the module ------------------------------------------------
// 1 while USB power is present.
extern int usb_status;
// Registers the function told USB power changes (1 present, 0 gone): called
// at once with 1 when USB power is present; the old one is told 0 first when
// none is registered while it is present.
void tps65010_set_vbus_handler(void (*handler)(int));
// The LCD module's supply (LDO1) on or off at level 0; 0 or -EIO.
int tps65010_driver_ldo1_control(int on);

// ---- ioctls on "/dev/TPS" -------------------------------------------------
// The argument is a pointer to the record named. One call runs at a time:
// another gets -EBUSY at once. A code the driver does not serve answers
// -ENOIOCTLCMD (515).
enum TpsIoctlCode : unsigned int {
    TPS_IOCTL_BIG_SLEEP = 16,       // int
    TPS_IOCTL_BIG_SLEEP_STATE = 17,  // int out
    TPS_IOCTL_INPUT_STATUS = 18,     // int out
    TPS_IOCTL_READ_REG = 19,         // int in: register; int out
    TPS_IOCTL_WRITE_REG = 20,        // TpsRegWrite
    TPS_IOCTL_VIB = 21,              // TpsVibCmd
    TPS_IOCTL_LED = 22,              // TpsLedCmd: 0, or -EIO when a register write fails
    TPS_IOCTL_LCD_SUPPLY = 23,
    TPS_IOCTL_KEYPAD_BACKLIGHT = 24,
    TPS_IOCTL_DSP_SUPPLY = 25,  // int: 0 off, other on; 0 or -EIO
    TPS_IOCTL_AIC = 26,         // int: 0 or 1; 0, -EIO, -EINVAL
    TPS_IOCTL_BUS = 27,
    TPS_IOCTL_SDRAM = 28,
    TPS_IOCTL_WLAN_RAIL = 29,
    TPS_IOCTL_DSP_SUPPLY2 = 30,  // as 25
    TPS_IOCTL_AC_CURRENT = 31,
    TPS_IOCTL_CHARGE_ENABLE = 32,
    TPS_IOCTL_VCORE = 33,  // int: 1 1.1 V, 2 1.2 V, other 1.3 V; 0 or -EIO
    TPS_IOCTL_LOW_POWER = 34,
    TPS_IOCTL_POWER_OFF = 35,
    TPS_IOCTL_MASK_VMAIN_VCORE = 37,
    TPS_IOCTL_CHARGE_MODE = 38,
    TPS_IOCTL_INPUT_SOURCE = 39,
    TPS_IOCTL_CHARGER_STATE = 40,
    TPS_IOCTL_WLAN_SUPPLY_MODE = 41,
};
// An int argument carries its value in the low byte.

struct TpsRegWrite {
    uint32_t reg;
    uint32_t value;
};
static_assert(sizeof(TpsRegWrite) == 8);

// Times are held between 500 and 10,000 ms; only on == 1 vibrates.
struct TpsVibCmd {
    uint32_t on;
    uint32_t onMs;
    uint32_t offMs;
};
static_assert(sizeof(TpsVibCmd) == 12);
inline constexpr int kTpsVibMinMs = 500;
inline constexpr int kTpsVibMaxMs = 10000;

// LED 0 or 1 (any other: the second LED); mode 0..3 puts bit 7 on the period
// byte (1), the on byte (2) or both (3); the on time counts 10 ms units and
// is a 16-bit value, the period 100 ms units; -1 keeps what the chip holds.
struct TpsLedCmd {
    uint32_t led;
    uint32_t mode;
    uint32_t onTime;
    uint32_t period;
};
static_assert(sizeof(TpsLedCmd) == 16);
