// The events the line drivers post on their input devices, as the drivers,
// the board, the GUI and relayd share them: the record a reader of
// "/dev/input/eventN" gets, the event codes, and the keypad's key mask.
// The event types are this system's own numbers, not the kernel's standard
// key or switch types.
#pragma once

#include <cstddef>
#include <cstdint>

// One event as read from the node: 16 bytes, little-endian.
struct InputEventRecord {
    uint32_t sec;   // time of posting
    uint32_t usec;
    uint16_t type;
    uint16_t code;
    int32_t value;
};
static_assert(sizeof(InputEventRecord) == 16);
static_assert(offsetof(InputEventRecord, usec) == 4);
static_assert(offsetof(InputEventRecord, type) == 8);
static_assert(offsetof(InputEventRecord, code) == 10);
static_assert(offsetof(InputEventRecord, value) == 12);

// The two devices, in the order the modules register them at boot.
inline constexpr char kInputGpio3Node[] = "/dev/input/event0";
inline constexpr char kInputGpio3Name[] = "QOR GPIO3";
inline constexpr char kInputKeypadNode[] = "/dev/input/event1";
inline constexpr char kInputKeypadName[] = "TIWIPP/OMAP1510 Keypad";

// Event types.
enum : uint16_t {
    kEvTypeAcAdapter = 5,      // gpio3's device
    kEvTypeHeadsetLine = 7,    // gpio3's device
    kEvTypePower = 9,          // gpio3's device
    kEvTypeHeadsetButton = 10, // the keypad's device
    kEvTypeKeys = 24,          // the keypad's device: code = repeat count
    kEvTypeDeviceGone = 31,    // the keypad's device, at its unload
};

// `InputEventCode`: every (type, code) the modules post, with its values.
struct InputEventCode {
    uint16_t type;
    uint16_t code;
};
inline constexpr InputEventCode kEvHeadsetLine{kEvTypeHeadsetLine, 45};   // 0 inserted, 0x1000 removed
inline constexpr InputEventCode kEvAcAdapter{kEvTypeAcAdapter, 7};        // 1 connected, 0 removed
inline constexpr InputEventCode kEvDocking{kEvTypePower, 1};              // 1 / 0
inline constexpr InputEventCode kEvUsbPower{kEvTypePower, 6};             // 1 / 0
inline constexpr InputEventCode kEvCharging{kEvTypePower, 7};             // 1
inline constexpr InputEventCode kEvFullCharge{kEvTypePower, 2};           // 1
inline constexpr InputEventCode kEvChargeSuspended{kEvTypePower, 8};      // 1
inline constexpr InputEventCode kEvNoCharger{kEvTypePower, 9};            // 1
inline constexpr InputEventCode kEvChargeError{kEvTypePower, 10};         // 1
inline constexpr InputEventCode kEvHeadsetButton{kEvTypeHeadsetButton, 13};  // 0x1000 pressed, 0 released
inline constexpr InputEventCode kEvKeypadGone{kEvTypeDeviceGone, 0};      // value 0

inline constexpr int32_t kEvHeadsetOut = 0x1000;
inline constexpr int32_t kEvHeadsetIn = 0;
inline constexpr int32_t kEvButtonDown = 0x1000;

// The key mask of type 24 (27 bits): bit 4 * column + row for columns 0-5
// and rows 0-3; bits 24, 25 and 26 are row 4 of columns 3, 4 and 5.
inline constexpr int kKeypadColumns = 6;
inline constexpr int kKeypadRows = 5;
inline constexpr uint32_t kKeypadAllKeys = 0x07FFFFFFu;
// 0 for a position the matrix does not have.
inline constexpr uint32_t keypadKeyBit(int column, int row) {
    if (column < 0 || column >= kKeypadColumns || row < 0 || row >= kKeypadRows)
        return 0;
    if (row < 4)
        return 1u << (4 * column + row);
    return column >= 3 ? 1u << (21 + column) : 0;
}
static_assert(keypadKeyBit(3, 4) == 1u << 24 && keypadKeyBit(5, 4) == 1u << 26 && keypadKeyBit(2, 4) == 0);
