// What the console tools (prefput, prefdump) share: the fields of the blocks
// they walk in order, with the name each tool shows, the names of levels,
// destinations, trace slots and security modes, and small text helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cfg_record.h"

enum CfgFieldKind : uint8_t {
    CFG_F_U32,
    CFG_F_S32,
    CFG_F_U16,
    CFG_F_U8,
    CFG_F_S8,
    CFG_F_F32,
    CFG_F_TEXT,         // NUL-terminated inside `width`
    CFG_F_ADDR,         // 4 bytes, network order
    CFG_F_SECRET,       // text; shown as "<hidden>", printed as "******"
    CFG_F_SECRET_TEXT,  // the same, shown as "<hidden text>"
};

enum CfgFieldFlags : uint8_t {
    CFG_FF_ASK_TWICE = 0x1,  // prefput asks it twice in a row; the second answer counts
};

// One field of a block, or `count` elements of an array. The names hold
// "%d" for the element number (`first` + i) when count > 1.
struct CfgField {
    const char* prompt;  // prefput
    const char* print;   // prefdump
    CfgFieldKind kind;
    uint8_t flags;
    uint16_t offset;
    uint16_t width;      // bytes of one element
    uint8_t count;
    uint8_t first;
};

struct CfgFieldList {
    const CfgField* fields;
    size_t count;
};

// The blocks that both tools walk field by field, in their order.
extern const CfgFieldList kCfgNetworkProfileFields;
extern const CfgFieldList kCfgSccpFields;
extern const CfgFieldList kCfgMiscFields;
extern const CfgFieldList kCfgUiFields;
extern const CfgFieldList kCfgUrlFields;
extern const CfgFieldList kCfgNetworkSettingsFields;
extern const CfgFieldList kCfgUsbFields;
extern const CfgFieldList kCfgGlobalModeFields;
// Walked by prefput (prefdump prints these three in formats of their own).
extern const CfgFieldList kCfgSyslogFields;    // the plain fields; levels and slots apart
extern const CfgFieldList kCfgSecurityFields;
extern const CfgFieldList kCfgWavelinkFields;  // altServer asked only when useAltServer

// Every table above with a short name of its block and the block's size.
struct CfgBlockTable {
    const char* name;
    const CfgFieldList* fields;
    size_t blockSize;
};
inline constexpr size_t kCfgBlockTableCount = 11;
extern const CfgBlockTable kCfgBlockTables[kCfgBlockTableCount];

// The address of element i of a field inside its block.
inline void* cfgFieldAt(void* block, const CfgField& f, int i) {
    return static_cast<uint8_t*>(block) + f.offset + static_cast<size_t>(i) * f.width;
}
inline const void* cfgFieldAt(const void* block, const CfgField& f, int i) {
    return static_cast<const uint8_t*>(block) + f.offset + static_cast<size_t>(i) * f.width;
}

// The name of element i ("%d" filled in) into out.
void cfgFieldName(const char* format, const CfgField& f, int i, char* out, size_t size);

// Prints "  NAME: VALUE\n" for every element of every field; secrets as "******".
void cfgPrintFields(FILE* out, const CfgFieldList& list, const void* block);
// One value as prefdump shows it (no secret is ever written here: "******").
void cfgFormatValue(const CfgField& f, const void* element, char* out, size_t size);

// Texts of the shared record may fill their field without a NUL.
size_t cfgTextLength(const char* text, size_t width);

// "a.b.c.d" of an address in network order (its bytes as they lie).
void cfgDotted(const void* addr4, char* out, size_t size);
constexpr size_t kCfgDottedMax = 16;

// Console level names 0 "emerg" .. 7 "debug"; "Invalid" beyond.
const char* cfgLevelName(uint32_t level);
// Log destinations 0 "NONE" .. 3 "local and remote"; "Invalid" beyond.
const char* cfgDestinationName(uint32_t destination);
// The process names of the first 20 trace slots.
inline constexpr int kCfgNamedTraceSlots = 20;
extern const char* const kCfgTraceSlotNames[kCfgNamedTraceSlots];
// Security modes 0..7 as the WLAN editor lists them ("0 = Open-no-WEP").
inline constexpr int kCfgSecurityModes = 8;
extern const char* const kCfgSecurityModeLines[kCfgSecurityModes];

// A file name for prefsd's export and import requests: absolute as given,
// else under the current folder. 0, or -1 when it does not fit `size`
// (prefsd's folder table then decides what it may name).
int cfgAbsolutePath(const char* name, char* out, size_t size);
