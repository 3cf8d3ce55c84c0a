// MfgRecord: what the factory writes once per handset at the start of flash
// partition 1, read into the MfgInfo and MfgVar blocks of PhoneConfig at
// every start and factory reset. All integers on flash are big-endian:
//   0 "MFG1", 4 length (bytes from 12 on: 156 + items), 8 CRC-32/BZIP2 over
//   those bytes, 12 the 156-byte fixed part (MfgInfo), 168 the items: a
//   NUL-terminated name, a u16 value length, the value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cfg_record.h"

inline constexpr const char* kMfgMtdPath = "/dev/mtd/1";
inline constexpr const char* kMfgBlockPath = "/dev/mtdblock/1";
inline constexpr char kMfgMagic[4] = {'M', 'F', 'G', '1'};
inline constexpr size_t kMfgHeadSize = 12;
inline constexpr uint32_t kMfgFixedSize = 156;   // sizeof(MfgInfo)
inline constexpr uint32_t kMfgMaxLength = 131059;
inline constexpr size_t kMfgItemsOffset = kMfgHeadSize + kMfgFixedSize;  // 168
inline constexpr size_t kMfgRecordMax = kMfgHeadSize + kMfgMaxLength;    // whole record
inline constexpr size_t kMfgMaxValue = 65535;                            // u16 length
static_assert(kMfgFixedSize == sizeof(MfgInfo));

enum MfgStatus {
    MFG_OK = 0,
    MFG_BAD_MAGIC,     // also a partition too small for the head
    MFG_TOO_LONG,      // length above 131,059
    MFG_TOO_SHORT,     // length below the fixed part
    MFG_PAST_END,      // the record runs past the partition
    MFG_BAD_CRC,
};

// Checks the head and CRC of a record in memory (`size`: the bytes available)
// without logging; on MFG_OK `length` is the record's length field.
MfgStatus cfgCheckMfgRecord(const uint8_t* data, size_t size, uint32_t& length);

// One variable item as it lies in the record.
struct MfgItem {
    const char* name;      // NUL-terminated inside the record
    const uint8_t* value;
    size_t length;         // of the value
    size_t size;           // of the whole item: name, NUL, u16 length, value
};

// Takes the item at p with `room` bytes left in the record; false when its
// name or value runs past them.
bool cfgMfgItemAt(const uint8_t* p, size_t room, MfgItem& item);

// Value bytes as one big-endian number; of more than four, the last four count.
uint32_t cfgMfgNumber(const uint8_t* value, size_t length);

// Checks and decodes a record in memory (`size`: the bytes available, the
// partition's size). Nothing is read past min(size, 12 + length). On success
// info gets the fixed part (cfg_bits in host order) and var the decoded
// variables (bits ORed into `valid`); on a refusal (logged) both keep what
// they held. An item whose name or value runs past the record ends the walk;
// the items before it stay decoded.
MfgStatus cfgParseMfgRecord(const uint8_t* data, size_t size, MfgInfo& info, MfgVar& var);

// Reads partition 1: its size from the MTD device (MEMGETINFO through device
// access), the record from the block device. Failures are logged and leave
// both blocks as they were.
void readMfgRecord(MfgInfo* info, MfgVar* var);
