// fabstamp: shows, creates and edits the manufacturing record (cfg_mfg.h) in
// a regular file or on an MTD block device. Its modules, for the program, its
// tests and its fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cfg_mfg.h"
#include "product_settings.h"

inline constexpr int kFabRows = 18;
inline constexpr int kFabFail = 255;              // exit status of every error
inline constexpr size_t kFabBufferSize = 131072;  // head + the longest valid length + 1
static_assert(kFabBufferSize > kMfgRecordMax);
inline constexpr const char* kFabBlockPrefix = "/dev/mtdblock/";
inline constexpr const char* kFabUvidSetting = "fabstamp.default.uvid";

// The N of "Error[N]: ": one fixed number per reporting site, so that a
// factory script tells the failures apart across versions of the tool.
enum FabSite : int {
    FAB_E_MAC = 1,            // create without a MAC address
    FAB_E_NVS_STAT = 2,
    FAB_E_NVS_OPEN = 3,
    FAB_E_NVS_READ = 4,
    FAB_E_NVS_SIZE = 5,       // an nvs file above 65,535 bytes
    FAB_E_VALUE_SIZE = 6,     // a value above 65,535 bytes
    FAB_E_RECORD_FULL = 7,    // items past the longest valid record
    FAB_E_NUMBER = 8,         // a number text that does not parse
    FAB_E_STAT = 9,
    FAB_E_MTD_OPEN = 10,
    FAB_E_MTD_IOCTL = 11,
    FAB_E_OPEN = 12,
    FAB_E_MMAP = 13,
    FAB_E_MAGIC = 14,
    FAB_E_LENGTH = 15,
    FAB_E_CRC = 16,
    FAB_E_SHORT = 17,         // length below the fixed part
    FAB_E_PAST_END = 18,      // length past the end of the file or partition
    FAB_E_ITEM = 19,          // an item running past the record
    FAB_E_BLOCK_NAME = 20,    // "/dev/mtdblock/" without a partition number
    FAB_E_SHOW_OPEN = 21,
    FAB_E_SHOW_WRITE = 22,
    FAB_E_REPLACE_UNKNOWN = 23,
    FAB_E_NOT_FOUND = 24,
    FAB_E_ADD_UNKNOWN = 25,
    FAB_E_DEFINED = 26,
    FAB_E_WRITE_OPEN = 27,
    FAB_E_WRITE = 28,
    FAB_E_FSYNC = 29,
    FAB_E_VERIFY_OPEN = 30,
    FAB_E_VERIFY_LSEEK = 31,
    FAB_E_VERIFY_READ = 32,
    FAB_E_VERIFY_MEMCMP = 33,
    FAB_E_RENAME = 34,
    FAB_E_PARTITION = 35,     // a record larger than its partition
};

// The record being built: head and fixed part, then the items.
struct FabBuffer {
    uint8_t data[kFabBufferSize];
    size_t size;  // bytes in use, kMfgItemsOffset and more
};

struct FabRow;

struct FabCtx {
    FILE* err = stderr;
    const char* values[kFabRows] = {};    // given on the command line
    const char* defaults[kFabRows] = {};  // the table's, or its product setting's
    char settingText[kFabRows][kProductSettingMax] = {};
};

using FabSetter = int (*)(FabCtx&, FabBuffer&, const FabRow&, const char* value);
// bytes/length: a fixed row's field, or an item's value.
using FabShow = void (*)(FILE* out, const char* label, const uint8_t* bytes, size_t length,
                         const char* format);

enum FabKind : uint8_t { FAB_FIXED, FAB_ITEM };

struct FabRow {
    const char* name;        // also the long option
    FabKind kind;
    FabSetter set;
    FabShow show;
    const char* label;
    const char* def;         // null: no default (unless `setting` gives one)
    const char* setting;     // product setting that holds the default
    uint16_t offset;         // fixed rows: in the record
    uint16_t width;
};

extern const FabRow kFabTable[kFabRows];

// Prints "Error[site]: " and the message to ctx.err; returns kFabFail.
int fabFail(FabCtx& ctx, FabSite site, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The row of `name`, or -1.
int fabRowIndex(const char* name);
// Takes the table's defaults and the product settings' (a missing setting
// leaves its row without a default).
void fabLoadDefaults(FabCtx& ctx);

// Empty record: head zeroed, fixed part zeroed, no items.
void fabBufferReset(FabBuffer& buf);
// Appends an item (name, u16 length, the bytes, a NUL when `nul`); refuses a
// value above 65,535 bytes or a record past kMfgRecordMax, appending nothing.
int fabAppendItem(FabCtx& ctx, FabBuffer& buf, const char* name, const void* bytes, size_t length,
                  bool nul);
// Stores magic, length and CRC in the head.
void fabSeal(FabBuffer& buf);

// The first of b, x, d in `format`; 0 for no format (the label line), '?'
// for none of them (nothing is shown).
char fabFormatLetter(const char* format);
void fabHexDump(FILE* out, const uint8_t* bytes, size_t length);
void fabShowBytes(FILE* out, const char* label, const uint8_t* bytes, size_t length,
                  const char* format);
void fabUsage(FILE* out, const char* base, const FabCtx& ctx);

// Checks a record in memory (the file's or partition's bytes); prints the
// failure. On 0, `length` is the record's length field.
int fabCheckRecord(FabCtx& ctx, const uint8_t* data, size_t size, uint32_t& length);
// Shows one variable, or every one for null or "all", of a checked record.
int fabShowRecord(FabCtx& ctx, FILE* out, const uint8_t* rec, uint32_t length, const char* var,
                  const char* format);
// Build the new record from ctx.values (and defaults for create); the output
// is sealed. On failure `out` is partly built and must not be written.
int fabCreate(FabCtx& ctx, FabBuffer& out);
int fabReplace(FabCtx& ctx, const uint8_t* rec, uint32_t length, FabBuffer& out);
int fabAdd(FabCtx& ctx, const uint8_t* rec, uint32_t length, FabBuffer& out);

// A record opened read-only and mapped.
struct FabMap {
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint32_t length = 0;  // checked record length
    int fd = -1;
};
// `number`: N of a "/dev/mtdblock/N" path, -1 for another path. Fails
// (printed) for the prefix without a partition number.
int fabBlockNumber(FabCtx& ctx, const char* path, int& number);
int fabOpenRecord(FabCtx& ctx, const char* path, FabMap& map);
void fabCloseRecord(FabMap& map);
// Writes the sealed record and reads it back. A block device is written in
// place from offset 0; a regular file (or a new one) through a temporary
// beside it renamed over it once the read-back matches.
int fabWriteRecord(FabCtx& ctx, const char* path, const FabBuffer& buf);

enum FabMode : uint8_t { FAB_SHOW, FAB_CREATE, FAB_REPLACE, FAB_ADD, FAB_NOT_IMPLEMENTED,
                         FAB_USAGE, FAB_VERSION };

struct FabCmd {
    FabMode mode = FAB_USAGE;
    const char* var = nullptr;     // -d
    const char* format = nullptr;  // -f
    const char* out = nullptr;     // -o
    const char* file = nullptr;    // the record's file
    const char* values[kFabRows] = {};
};

// Parses the command line (getopt_long: argv may be permuted).
FabMode fabParseArgs(int argc, char** argv, FabCmd& cmd);
// The whole tool: 0 or kFabFail.
int fabMain(int argc, char** argv);
