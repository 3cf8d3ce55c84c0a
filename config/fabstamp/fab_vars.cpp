// The variable table: what each row stores from its text and how it shows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cfg_crc32.h"
#include "fabstamp.h"

namespace {

// Stores the high byte first whatever the host's order, so 0x1050 becomes 00 00 10 50. Writing
// single bytes also lets p be unaligned, as it is after an item name of odd length.
void putBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// A number with automatic base, the whole text. Signed and unsigned 32-bit
// texts both fit: -1 and 0xFFFFFFFF store the same four bytes.
int parseNumber(FabCtx& ctx, const FabRow& row, const char* text, uint32_t& out) {
    // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left from
    // earlier would reject a good number.
    errno = 0;
    char* end = nullptr;
    // Base 0 reads 0x as hex and a leading 0 as octal: "017" stores 15.
    long long v = std::strtoll(text, &end, 0);
    // Refuses text without digits, trailing characters as in "12abc", and values outside
    // -2147483648 to 4294967295.
    if (end == text || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > UINT32_MAX)
        return fabFail(ctx, FAB_E_NUMBER, "%s value \"%s\" is not a 32-bit number\n", row.name, text);
    // The conversion wraps modulo 2^32, which turns -1 into 0xFFFFFFFF.
    out = static_cast<uint32_t>(v);
    return 0;
}

// Cuts the text to width - 1 characters and zero-fills the rest: 26 letters given to the 20-byte
// pid field keep the first 19 and a NUL.
int setFixedText(FabCtx& ctx, FabBuffer& buf, const FabRow& row, const char* value) {
    if (!value) {
        // A missing mac is an error, returned before the field is touched; the other fixed texts
        // store an empty string instead.
        if (std::strcmp(row.name, "mac") == 0)
            return fabFail(ctx, FAB_E_MAC, "MAC address not specified\n");
        value = "";
    }
    char* field = reinterpret_cast<char*>(buf.data + row.offset);
    // strncpy is limited to width - 1 bytes, so the closing NUL comes from this clear.
    std::memset(field, 0, row.width);
    std::strncpy(field, value, row.width - 1u);
    return 0;
}

// No value stores 0. A text that does not parse leaves the field as it was.
int setCfg(FabCtx& ctx, FabBuffer& buf, const FabRow& row, const char* value) {
    uint32_t v = 0;
    if (value && parseNumber(ctx, row, value, v) != 0)
        return kFabFail;
    putBe32(buf.data + row.offset, v);
    return 0;
}

// No value means no item, whereas an empty text still appends an item holding one NUL byte.
int setTextItem(FabCtx& ctx, FabBuffer& buf, const FabRow& row, const char* value) {
    if (!value)
        return 0;
    return fabAppendItem(ctx, buf, row.name, value, std::strlen(value), true);
}

// Appends four big-endian bytes without a NUL; a text that does not parse appends nothing.
int setIntItem(FabCtx& ctx, FabBuffer& buf, const FabRow& row, const char* value) {
    if (!value)
        return 0;
    uint32_t v = 0;
    if (parseNumber(ctx, row, value, v) != 0)
        return kFabFail;
    uint8_t be[4];
    putBe32(be, v);
    return fabAppendItem(ctx, buf, row.name, be, sizeof be, false);
}

// The value names a file whose bytes become the item.
int setNvs(FabCtx& ctx, FabBuffer& buf, const FabRow& row, const char* path) {
    if (!path)
        return 0;
    struct stat st {};
    if (stat(path, &st) != 0)
        return fabFail(ctx, FAB_E_NVS_STAT, "%s %s\n", path, std::strerror(errno));
    // Checked before reading, so a large file is never read into memory.
    if (st.st_size > static_cast<off_t>(kMfgMaxValue))
        return fabFail(ctx, FAB_E_NVS_SIZE, "%s holds %lld bytes, an item at most %zu\n", path,
                       static_cast<long long>(st.st_size), kMfgMaxValue);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fabFail(ctx, FAB_E_NVS_OPEN, "%s %s\n", path, std::strerror(errno));
    // The read has to return exactly this many bytes; fewer are reported as a short read. An empty
    // file gives an item with an empty value.
    size_t want = static_cast<size_t>(st.st_size);
    std::vector<uint8_t> bytes(want);
    ssize_t got = read(fd, bytes.data(), want);
    // close may change errno, so the read's error is kept first for the message.
    int readErr = errno;
    close(fd);
    if (got != static_cast<ssize_t>(want))
        return fabFail(ctx, FAB_E_NVS_READ, "%s %s\n", path,
                       got < 0 ? std::strerror(readErr) : "short read");
    return fabAppendItem(ctx, buf, row.name, bytes.data(), want, false);
}

// Stops at the first NUL or at length, so a field filled to its last byte is not read past its
// end.
size_t textLength(const uint8_t* bytes, size_t length) {
    return strnlen(reinterpret_cast<const char*>(bytes), length);
}

// Fixed texts are the factory's and may fill their field without a NUL.
void showFixedText(FILE* out, const char* label, const uint8_t* field, size_t width,
                   const char* format) {
    size_t n = textLength(field, width);
    switch (fabFormatLetter(format)) {
    case 0: std::fprintf(out, "%-14s: %.*s\n", label, static_cast<int>(n), field); break;
    // Writes the text and a single NUL, not the padded field.
    case 'b':
        std::fwrite(field, 1, n, out);
        std::fputc(0, out);
        break;
    case 'x': {
        // Room for the widest text field, default_load with 64 bytes, plus a NUL. A wider field in
        // the table needs a larger array here.
        uint8_t text[64 + 1] = {};
        std::memcpy(text, field, n);
        // The dump takes in the terminator, so "ZR-MoskG" shows nine bytes.
        fabHexDump(out, text, n + 1);
        break;
    }
    default: break;
    }
}

// Works on four bytes whatever width is passed, so it suits only a four-byte field.
void showCfg(FILE* out, const char* label, const uint8_t* field, size_t, const char* format) {
    switch (fabFormatLetter(format)) {
    case 0: std::fprintf(out, "%-14s: 0x%08X\n", label, cfgMfgNumber(field, 4)); break;
    case 'b': std::fwrite(field, 1, 4, out); break;
    case 'x': fabHexDump(out, field, 4); break;
    default: break;
    }
}

// The label line ends at the first NUL, while b and x give the whole stored value with its NUL.
void showTextItem(FILE* out, const char* label, const uint8_t* value, size_t length,
                  const char* format) {
    switch (fabFormatLetter(format)) {
    case 0:
        std::fprintf(out, "%-14s: %.*s\n", label, static_cast<int>(textLength(value, length)),
                     value);
        break;
    case 'b': std::fwrite(value, 1, length, out); break;
    case 'x': fabHexDump(out, value, length); break;
    default: break;
    }
}

void showIntItem(FILE* out, const char* label, const uint8_t* value, size_t length,
                 const char* format) {
    // The label line gives the number signed and in hex, as in 4176(0x1050) or -1(0xffffffff); x
    // and d print it bare, without a line feed.
    uint32_t v = cfgMfgNumber(value, length);
    switch (fabFormatLetter(format)) {
    case 0: std::fprintf(out, "%-14s: %d(0x%x)\n", label, static_cast<int32_t>(v), v); break;
    case 'b': std::fwrite(value, 1, length, out); break;
    case 'x': std::fprintf(out, "0x%x", v); break;
    case 'd': std::fprintf(out, "%d", static_cast<int32_t>(v)); break;
    default: break;
    }
}

// Turns an offset within MfgInfo into one within the record: cfg_bits at 88 lies at 100 after the
// 12-byte head.
constexpr uint16_t fixedOffset(size_t inInfo) { return static_cast<uint16_t>(kMfgHeadSize + inInfo); }

// Expands to the last two initialisers of a row, so offset and width come from the same member.
#define FAB_FIELD(member) fixedOffset(offsetof(MfgInfo, member)), sizeof(MfgInfo::member)

}  // namespace

// A row's index also selects its entry in the values, defaults and settingText arrays. kFabRows
// must match the row count: a missing row would leave a null name for fabRowIndex to compare. A
// null default leaves an item out, while "" still gives one.
const FabRow kFabTable[kFabRows] = {
    {"pid", FAB_FIXED, setFixedText, showFixedText, "Product ID", "ZR-MoskG", nullptr, FAB_FIELD(pid)},
    {"vid", FAB_FIXED, setFixedText, showFixedText, "Version ID", "V00", nullptr, FAB_FIELD(vid)},
    {"sn", FAB_FIXED, setFixedText, showFixedText, "Serial Number", "LLLYYWWSSS", nullptr, FAB_FIELD(sn)},
    {"mac", FAB_FIXED, setFixedText, showFixedText, "MAC Address", nullptr, nullptr, FAB_FIELD(mac)},
    {"model", FAB_FIXED, setFixedText, showFixedText, "Model Name", "", nullptr, FAB_FIELD(model)},
    {"cfg", FAB_FIXED, setCfg, showCfg, "Config Bits", "0", nullptr, FAB_FIELD(cfg_bits)},
    {"load", FAB_FIXED, setFixedText, showFixedText, "Default Load", "TERMA1-DEFAULT.LOADS", nullptr,
     FAB_FIELD(default_load)},
    {"nvs", FAB_ITEM, setNvs, fabShowBytes, "WLAN NVS data", nullptr, nullptr, 0, 0},
    {"uhaddr", FAB_ITEM, setTextItem, showTextItem, "USB Host Addr", "", nullptr, 0, 0},
    {"uvid", FAB_ITEM, setTextItem, showTextItem, "USB Vendor ID", nullptr, kFabUvidSetting, 0, 0},
    {"upid", FAB_ITEM, setTextItem, showTextItem, "USB Product ID", "0x0007", nullptr, 0, 0},
    {"wreg", FAB_ITEM, setIntItem, showIntItem, "WLAN RegDomain", "0x1050", nullptr, 0, 0},
    {"lcdadj", FAB_ITEM, setIntItem, showIntItem, "LCD Adjustment", "0", nullptr, 0, 0},
    {"hwmaj", FAB_ITEM, setIntItem, showIntItem, "Major HW Revision", "0", nullptr, 0, 0},
    {"hwmin", FAB_ITEM, setIntItem, showIntItem, "Minor HW Revision", "0", nullptr, 0, 0},
    {"qorsn", FAB_ITEM, setTextItem, showTextItem, "QOR Mfg Serial No", "", nullptr, 0, 0},
    {"lcmtype", FAB_ITEM, setIntItem, showIntItem, "LCM Type", "0", nullptr, 0, 0},
    {"pl", FAB_ITEM, setTextItem, showTextItem, "Part List", nullptr, nullptr, 0, 0},
};

// Returning kFabFail lets a caller report and leave in one statement. The format brings its own
// line feed.
int fabFail(FabCtx& ctx, FabSite site, const char* format, ...) {
    std::fprintf(ctx.err, "Error[%d]: ", static_cast<int>(site));
    va_list ap;
    va_start(ap, format);
    std::vfprintf(ctx.err, format, ap);
    va_end(ap);
    return kFabFail;
}

int fabRowIndex(const char* name) {
    for (int i = 0; i < kFabRows; ++i)
        if (std::strcmp(kFabTable[i].name, name) == 0)
            return i;
    return -1;
}

void fabLoadDefaults(FabCtx& ctx) {
    for (int i = 0; i < kFabRows; ++i) {
        const FabRow& row = kFabTable[i];
        ctx.defaults[i] = row.def;
        // A setting that can be read replaces the table's default. The pointer then refers to this
        // context's own settingText, so it is valid only as long as ctx.
        if (row.setting &&
            prodSet_get(row.setting, ctx.settingText[i], sizeof ctx.settingText[i]) == 0)
            ctx.defaults[i] = ctx.settingText[i];
    }
}

// Must run before the first append, which relies on size. Bytes beyond the fixed part keep their
// old content, but lie outside size.
void fabBufferReset(FabBuffer& buf) {
    std::memset(buf.data, 0, kMfgItemsOffset);
    buf.size = kMfgItemsOffset;
}

int fabAppendItem(FabCtx& ctx, FabBuffer& buf, const char* name, const void* bytes, size_t length,
                  bool nul) {
    // The NUL counts towards the limit, so a text may have 65,534 characters at most.
    size_t valueLen = length + (nul ? 1 : 0);
    if (valueLen > kMfgMaxValue)
        return fabFail(ctx, FAB_E_VALUE_SIZE, "%s value of %zu bytes, an item at most %zu\n", name,
                       valueLen, kMfgMaxValue);
    size_t nameLen = std::strlen(name);
    // The 3 is the name's NUL and two length bytes: a one-byte uhaddr value takes 6 + 3 + 1 = 10
    // bytes.
    size_t itemSize = nameLen + 3 + valueLen;
    // The first test keeps the subtraction from wrapping round; comparing with the room left
    // avoids a sum that could overflow.
    if (buf.size > kMfgRecordMax || itemSize > kMfgRecordMax - buf.size)
        return fabFail(ctx, FAB_E_RECORD_FULL, "%s does not fit: a record holds at most %zu bytes\n",
                       name, kMfgRecordMax);
    uint8_t* p = buf.data + buf.size;
    std::memcpy(p, name, nameLen + 1);
    p[nameLen + 1] = static_cast<uint8_t>(valueLen >> 8);
    p[nameLen + 2] = static_cast<uint8_t>(valueLen);
    // An empty vector may hand over a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (length)
        std::memcpy(p + nameLen + 3, bytes, length);
    if (nul)
        p[nameLen + 3 + length] = 0;
    // Moved last, after both refusals, so a failed append leaves the record as it was.
    buf.size += itemSize;
    return 0;
}

// Call this after the last change: the length and CRC cover everything behind the 12-byte head,
// and a later edit would make them stale.
void fabSeal(FabBuffer& buf) {
    uint32_t length = static_cast<uint32_t>(buf.size - kMfgHeadSize);
    std::memcpy(buf.data, kMfgMagic, 4);
    putBe32(buf.data + 4, length);
    putBe32(buf.data + 8, computeCrc32(buf.data + kMfgHeadSize, length));
}

char fabFormatLetter(const char* format) {
    if (!format || !*format)
        return 0;
    // The order of this list decides, not the order in the format: "dx" yields x.
    for (char c : {'b', 'x', 'd'})
        if (std::strchr(format, c))
            return c;
    return '?';
}

void fabHexDump(FILE* out, const uint8_t* bytes, size_t length) {
    for (size_t line = 0; line < length; line += 16) {
        size_t n = length - line < 16 ? length - line : 16;
        // The line feed precedes each line but the first and the last one follows the loop, so
        // empty input prints just a line feed.
        std::fprintf(out, "%s%04X:", line ? "\n" : "", static_cast<unsigned>(line));
        for (size_t i = 0; i < n; ++i)
            std::fprintf(out, " %02X", bytes[line + i]);
        // Three blanks stand for each missing byte, which keeps the character column aligned on a
        // short last line.
        for (size_t i = n; i < 16; ++i)
            std::fputs("   ", out);
        std::fputs("    ", out);
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = bytes[line + i];
            std::fputc(c >= 0x20 && c < 0x7F ? c : '.', out);
        }
    }
    std::fputc('\n', out);
}

void fabShowBytes(FILE* out, const char* label, const uint8_t* bytes, size_t length,
                  const char* format) {
    switch (fabFormatLetter(format)) {
    case 0: std::fprintf(out, "%-14s: %zu bytes\n", label, length); break;
    case 'b': std::fwrite(bytes, 1, length, out); break;
    case 'x': fabHexDump(out, bytes, length); break;
    default: break;
    }
}

void fabUsage(FILE* out, const char* base, const FabCtx& ctx) {
    std::fprintf(out, "Usage: %s [ -d <var> ] [ -f b|x ] [ -o <outfile> ] <filename>\n", base);
    std::fprintf(out, "       %s -o <outfile> --<var>=<val> ...\n", base);
    std::fprintf(out, "       %s -a --<var>=<val> <filename>\n", base);
    std::fprintf(out, "       %s -r --<var>=<val> <filename>\n", base);
    std::fprintf(out, "       Available Variables:\n");
    for (int i = 0; i < kFabRows; ++i) {
        std::fprintf(out, "           %-15s%s", kFabTable[i].name, kFabTable[i].label);
        // An empty default prints as [""], which tells it from a row that has none.
        if (ctx.defaults[i])
            std::fprintf(out, " [\"%s\"]\n", ctx.defaults[i]);
        else
            std::fprintf(out, " [no default]\n");
    }
}
