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

enum CfgImageForm {
    CFG_FORM_FLASH,          // every stored block
    CFG_FORM_EXPORT,         // the binary export file: no call-control, UI, URL,
                             // security or services blocks
};

enum CfgImageStatus {
    CFG_IMAGE_OK = 0,
    CFG_IMAGE_SHORT,         // header or data shorter than announced
    CFG_IMAGE_BAD_MAGIC,
    CFG_IMAGE_TOO_LONG,      // length above 131,072
    CFG_IMAGE_BAD_CRC,
};

// Writes the tuple stream of `rec` (version tuple first, end tuple last) into
// out. Returns the number of bytes, or 0 when it does not fit in cap.
size_t cfgWriteTuples(const PhoneConfig& rec, CfgImageForm form, uint8_t* out, size_t cap);

// Writes the whole image: header (magic, CRC, length) and tuple stream.
// cap of kCfgImageMaxSize always suffices. Returns the size, or 0.
size_t cfgBuildImage(const PhoneConfig& rec, CfgImageForm form, uint8_t* out, size_t cap);

// Clears the credentials (user name, password, pre-shared key, key format,
// WEP send index and the four WEP keys) of every WLAN profile whose
// exportCredentials is 0. Run on the private copy before any export is built.
void cfgClearUnexportedCredentials(PhoneConfig& rec);

// Puts WLAN profile `index` (0..3) through its stored form and back, as a
// store and a load would: the WLAN library's defaults plus every stored
// field (unstored fields take their defaults, the SSID is cut at 32
// characters, the key format keeps the bit of its authMode).
void cfgRebuildWlanProfile(PhoneConfig& rec, int index);

// Checks an image in memory (magic, length, CRC; each failure logged with
// `source`) and on success decodes its tuples into rec. An image that passes
// the CRC counts as read however far its tuples decode.
CfgImageStatus cfgReadImage(PhoneConfig& rec, const uint8_t* buf, size_t len, const char* source);

// The same from a file or partition, reading from offset 0.
CfgImageStatus cfgReadImageFd(PhoneConfig& rec, int fd, const char* source);

// Decodes a tuple stream into rec. Blocks and fields that the stream does not
// carry keep their values. False when the version tuple is missing or names
// an unknown version (nothing decoded).
bool cfgParseTuples(PhoneConfig& rec, const uint8_t* data, size_t len);

// Factory defaults of single blocks.
void setLogDefaults(SyslogSettings& s);
void setUSBDefaults(USBSettings& u);
void setUIDefaults(UISettings& ui);            // only the fields that have defaults
void setGlobalModeDefaults(GlobalModeSettings& g);
void setWavelinkDefaults(WavelinkSettings& w);  // server names and version kept
// The record as prefsd starts from: zeroed, version 1, no profile selected,
// the block defaults above.
void cfgInitDefaults(PhoneConfig& rec);
