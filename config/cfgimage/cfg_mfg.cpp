// The manufacturing record reader.
#include "cfg_mfg.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfg_crc32.h"
#include "devio.h"

namespace {

// A value as text: at most `cap` - 1 bytes up to its first NUL.
void valueText(const uint8_t* v, size_t len, char* out, size_t cap) {
    // The value need not end in a NUL, so strnlen stops at len. cap must be at least 1, since cap
    // - 1 would wrap at 0.
    size_t n = strnlen(reinterpret_cast<const char*>(v), len);
    if (n > cap - 1)
        n = cap - 1;
    std::memcpy(out, v, n);
    out[n] = 0;
}

bool decodeUhaddr(MfgVar& var, const uint8_t* v, size_t len) {
    char t[64];
    valueText(v, len, t, sizeof t);
    unsigned b[6];
    char extra;
    // The %c only catches a character after the sixth pair. "00:11:22:33:44:55" gives 6 and the
    // same text with a tail gives 7; both pass, and fewer pairs fail.
    if (std::sscanf(t, "%02x:%02x:%02x:%02x:%02x:%02x%c", &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5], &extra) < 6)
        return false;
    // Copying starts only once all six pairs are read, so a failed decode leaves var.uhaddr as it
    // was.
    for (int i = 0; i < 6; ++i)
        var.uhaddr[i] = static_cast<uint8_t>(b[i]);
    return true;
}

// A number with automatic base; a text without a digit does not decode.
bool decodeNumberText(uint32_t& field, const uint8_t* v, size_t len) {
    char t[64];
    valueText(v, len, t, sizeof t);
    char* end = nullptr;
    // Base 0 lets the prefix choose: "0x1F" is 31, "010" is 8 and "10" is 10. Text after the
    // number is ignored, so "12ab" gives 12.
    unsigned long x = std::strtoul(t, &end, 0);
    if (end == t)
        return false;
    field = static_cast<uint32_t>(x);
    return true;
}

// Cannot fail: a long value is cut to fit the array, and an empty one gives an empty string that
// still counts as valid.
bool decodeQorsn(MfgVar& var, const uint8_t* v, size_t len) {
    valueText(v, len, var.qorsn, sizeof var.qorsn);
    return true;
}

enum VarKind : uint8_t { VK_UHADDR, VK_NUMBER_TEXT, VK_BE32, VK_QORSN };

struct MfgVarDesc {
    const char* name;
    uint32_t bit;
    VarKind kind;
    size_t offset;  // of the u32 field for VK_NUMBER_TEXT and VK_BE32
};

// Adding a number takes just a row here. The VK_UHADDR and VK_QORSN rows leave the offset at 0
// because their decoders write to var directly.
const MfgVarDesc kMfgVars[] = {
    {"uhaddr", MFGVAR_UHADDR, VK_UHADDR, 0},
    {"uvid", MFGVAR_UVID, VK_NUMBER_TEXT, offsetof(MfgVar, uvid)},
    {"upid", MFGVAR_UPID, VK_NUMBER_TEXT, offsetof(MfgVar, upid)},
    {"wreg", MFGVAR_WREG, VK_BE32, offsetof(MfgVar, wreg)},
    {"lcdadj", MFGVAR_LCDADJ, VK_BE32, offsetof(MfgVar, lcdadj)},
    {"hwmaj", MFGVAR_HWMAJ, VK_BE32, offsetof(MfgVar, hwmaj)},
    {"hwmin", MFGVAR_HWMIN, VK_BE32, offsetof(MfgVar, hwmin)},
    {"qorsn", MFGVAR_QORSN, VK_QORSN, 0},
    {"lcmtype", MFGVAR_LCMTYPE, VK_BE32, offsetof(MfgVar, lcmtype)},
};

void decodeItem(MfgVar& var, const char* name, const uint8_t* v, size_t len) {
    for (const MfgVarDesc& d : kMfgVars) {
        if (std::strcmp(d.name, name) != 0)
            continue;
        // Computed for every kind but dereferenced only for the two number kinds, so those rows
        // must give the offset of a uint32_t.
        uint32_t* word = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(&var) + d.offset);
        bool ok = false;
        switch (d.kind) {
        case VK_UHADDR: ok = decodeUhaddr(var, v, len); break;
        case VK_NUMBER_TEXT: ok = decodeNumberText(*word, v, len); break;
        case VK_BE32: *word = cfgMfgNumber(v, len); ok = true; break;
        case VK_QORSN: ok = decodeQorsn(var, v, len); break;
        }
        // Bits are set here and never cleared. If a name repeats, the later value wins, but a
        // repeat that fails to decode keeps the earlier value and its bit.
        if (ok)
            var.valid |= d.bit;
        return;
    }
    // Other names (nvs, pl, ...) are not read.
}

}  // namespace

// Big-endian, using only the last four bytes: 01 02 gives 258, five bytes lose the first, and an
// empty value gives 0.
uint32_t cfgMfgNumber(const uint8_t* value, size_t length) {
    uint32_t x = 0;
    for (size_t i = length > 4 ? length - 4 : 0; i < length; ++i)
        x = x << 8 | value[i];
    return x;
}

// The order matters: each check makes the next one's reads or arithmetic valid. length is written
// only on MFG_OK, and it counts the bytes after the head.
MfgStatus cfgCheckMfgRecord(const uint8_t* data, size_t size, uint32_t& length) {
    if (size < kMfgHeadSize || std::memcmp(data, kMfgMagic, 4) != 0)
        return MFG_BAD_MAGIC;
    uint32_t len = cfgMfgNumber(data + 4, 4);
    if (len > kMfgMaxLength)
        return MFG_TOO_LONG;
    if (len < kMfgFixedSize)
        return MFG_TOO_SHORT;
    // The subtraction cannot wrap because size was checked against the head first. This must come
    // before the CRC, which reads len bytes.
    if (len > size - kMfgHeadSize)
        return MFG_PAST_END;
    if (computeCrc32(data + kMfgHeadSize, len) != cfgMfgNumber(data + 8, 4))
        return MFG_BAD_CRC;
    length = len;
    return MFG_OK;
}

// An item is a name, its NUL, a two-byte big-endian length and the value. "uvid" with a 3-byte
// value takes 4 + 3 + 3 = 10 bytes. The result points into the buffer, so it lives only as long as
// that does.
bool cfgMfgItemAt(const uint8_t* p, size_t room, MfgItem& item) {
    size_t nameLen = strnlen(reinterpret_cast<const char*>(p), room);
    // The 3 covers the NUL and the length bytes. A name without a NUL gives nameLen == room and
    // fails here too.
    if (nameLen + 3 > room)
        return false;
    size_t valueLen = size_t{p[nameLen + 1]} << 8 | p[nameLen + 2];
    if (valueLen > room - nameLen - 3)
        return false;
    item.name = reinterpret_cast<const char*>(p);
    item.value = p + nameLen + 3;
    item.length = valueLen;
    item.size = nameLen + 3 + valueLen;
    return true;
}

MfgStatus cfgParseMfgRecord(const uint8_t* data, size_t size, MfgInfo& info, MfgVar& var) {
    uint32_t length = 0;
    MfgStatus st = cfgCheckMfgRecord(data, size, length);
    switch (st) {
    case MFG_OK: break;
    case MFG_BAD_MAGIC: syslog(LOG_ERR, "MFG Magic mismatch\n"); return st;
    case MFG_TOO_LONG:
        // length is still 0 on failure, so the number is read again from the head.
        syslog(LOG_ERR, "MFG Length %lu is high\n", static_cast<unsigned long>(cfgMfgNumber(data + 4, 4)));
        return st;
    case MFG_TOO_SHORT:
        syslog(LOG_ERR, "MFG Length %lu is below the fixed part\n",
               static_cast<unsigned long>(cfgMfgNumber(data + 4, 4)));
        return st;
    case MFG_PAST_END:
        syslog(LOG_ERR, "MFG record of length %lu runs past the partition\n",
               static_cast<unsigned long>(cfgMfgNumber(data + 4, 4)));
        return st;
    case MFG_BAD_CRC: syslog(LOG_ERR, "MFG CRC32 mismatch\n"); return st;
    }
    // The fixed part stays a byte copy (other programs take all 156 bytes as
    // they are); only cfg_bits turns to host order.
    std::memcpy(&info, data + kMfgHeadSize, sizeof info);
    info.cfg_bits = cfgMfgNumber(data + kMfgHeadSize + offsetof(MfgInfo, cfg_bits), 4);

    const uint8_t* end = data + kMfgHeadSize + length;
    const uint8_t* p = data + kMfgItemsOffset;
    // Each accepted item takes at least 3 bytes, so the walk always moves forward.
    while (p < end) {
        MfgItem item;
        size_t room = static_cast<size_t>(end - p);
        if (!cfgMfgItemAt(p, room, item)) {
            // The name is printed only if its NUL lies within the record; otherwise %s would read
            // on past it.
            if (strnlen(reinterpret_cast<const char*>(p), room) < room)
                syslog(LOG_ERR, "MFG item %s runs past the record\n",
                       reinterpret_cast<const char*>(p));
            else
                syslog(LOG_ERR, "MFG item runs past the record\n");
            // Without a usable size the next item cannot be found. Items decoded so far are kept
            // and the result is still MFG_OK.
            break;
        }
        decodeItem(var, item.name, item.value, item.length);
        p += item.size;
    }
    return MFG_OK;
}

void readMfgRecord(MfgInfo* info, MfgVar* var) {
    if (!info || !var)
        return;
    int mtd = devio_open(kMfgMtdPath, O_RDONLY);
    if (mtd < 0) {
        syslog(LOG_ERR, "Unable to open MFG MTD: %m\n");
        return;
    }
    mtd_info_user mi{};
    int rc = devio_ioctl(mtd, MEMGETINFO, &mi);
    // Logged before devio_close, which could change the errno that %m prints.
    if (rc < 0)
        syslog(LOG_ERR, "ioctl fail MFGMTD: %m");
    devio_close(mtd);
    if (rc < 0)
        return;
    int fd = open(kMfgBlockPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_ERR, "Unable to open MFG MTDBLOCK: %m\n");
        return;
    }
    // Never map past the end of what backs the device: touching it would fault.
    size_t size = mi.size;
    struct stat sb;
    // Example: with 131072 reported and a regular file of 4096 bytes behind the path, only 4096
    // are mapped.
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && static_cast<size_t>(sb.st_size) < size)
        size = static_cast<size_t>(sb.st_size);
    void* map = size ? mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (map == MAP_FAILED) {
        syslog(LOG_ERR, "MFG MTDBLOCK mmap failed: %m\n");
        close(fd);
        return;
    }
    // Parsing works on copies that start from the caller's values: a rejected record changes
    // nothing, and variables absent from a good one keep what the caller had.
    MfgInfo i = *info;
    MfgVar v = *var;
    if (cfgParseMfgRecord(static_cast<const uint8_t*>(map), size, i, v) == MFG_OK) {
        *info = i;
        *var = v;
    }
    if (munmap(map, size) < 0)
        syslog(LOG_ERR, "munmap failed %m");
    close(fd);
}
