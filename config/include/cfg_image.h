// ConfigImage: the stored form of PhoneConfig on the two flash partitions and
// in the binary export file: a 12-byte header, then a stream of
// type-length-value tuples (ConfigTuple), the version tuple first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cfg_record.h"

inline constexpr uint32_t kCfgImageMagic = 0x2D464732u;  // "2GF-" as stored
inline constexpr uint32_t kCfgImageMaxData = 131072;
inline constexpr size_t kCfgImageMaxSize = 12 + kCfgImageMaxData;  // 131,084

inline constexpr const char* kCfgPrimaryPartition = "/dev/mtdblock/3";
inline constexpr const char* kCfgBackupPartition = "/dev/mtdblock/7";

struct ConfigImageHeader {
    uint32_t magic;
    uint32_t crc;            // CRC-32/BZIP2 over the `length` bytes after the header
    uint32_t length;         // at most 131,072
};
static_assert(sizeof(ConfigImageHeader) == 12);

struct ConfigTupleHeader {   // then `length` value bytes, padded with zeros to 4
    uint16_t type;           // 0 ends a stream
    uint16_t length;
};
static_assert(sizeof(ConfigTupleHeader) == 4);

// Top-level tuple types.
enum CfgTupleType : uint16_t {
    CFG_TUPLE_END = 0,
    CFG_TUPLE_VERSION = 19,
    CFG_TUPLE_AUX = 20,
    CFG_TUPLE_MISC = 100,
    CFG_TUPLE_NETWORK_PROFILE = 200,
    CFG_TUPLE_USB = 300,
    CFG_TUPLE_GLOBAL_MODE = 400,
    CFG_TUPLE_SYSLOG = 600,
    CFG_TUPLE_SCCP = 700,
    CFG_TUPLE_UI = 800,
    CFG_TUPLE_URL = 900,
    CFG_TUPLE_SECURITY = 1000,
    CFG_TUPLE_WLAN_PROFILE = 1100,
    CFG_TUPLE_WAVELINK = 1300,
    CFG_TUPLE_SERVICES_HEADER = 1500,
    CFG_TUPLE_SERVICE_ENTRY = 1600,
};
