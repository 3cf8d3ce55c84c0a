/*
 * Checks a tar archive while it arrives in pieces of whatever length, and hands each piece to the
 * sink once the header governing it has been accepted. phTarFeed is a state machine: it gathers a
 * 512-byte header, then checkHeader refuses it or decides whether member data, an extended record
 * or another header follows. Extended records are collected whole and checked before they go on,
 * and a pax size found there changes how much data the next member has. All progress sits in
 * PhTarCheck, so pieces must be fed in order between phTarInit and phTarFinish. A refusal is
 * final, because nothing but phTarInit leaves kBad.
 */
#include "ph_tarcheck.h"

#include <cstring>

namespace {

constexpr size_t kBlock = 512;
constexpr uint64_t kMaxSize = 1ull << 40;      // no firmware member comes near
constexpr uint64_t kMaxLongName = 4096;
constexpr uint64_t kMaxPax = 64 * 1024;

int refuse(PhTarCheck* t, const char* why) {
    t->state = PhTarCheck::kBad;
    t->reason = why;
    return -1;
}

// Rounds up to whole blocks: 0 stays 0, 1 gives 512 and 513 gives 1024. Callers pass sizes already
// bounded, so the addition cannot wrap.
uint64_t padded(uint64_t n) {
    return (n + kBlock - 1) / kBlock * kBlock;
}

// An octal field (leading blanks, digits, then NUL or blank) or a positive
// base-256 one; false when it is neither.
bool numberField(const uint8_t* f, size_t n, uint64_t* out) {
    // Only a first byte of exactly 0x80 selects base-256. A negative number, which starts with
    // 0xFF, falls through to the octal path and fails there as a non-digit.
    if (f[0] == 0x80) {
        uint64_t v = 0;
        for (size_t i = 1; i < n; i++) {
            // Tested before the shift: a value below 2^55 stays below 2^63 after taking in eight
            // more bits, so nothing is shifted out.
            if (v >> 55)
                return false;
            v = (v << 8) | f[i];
        }
        *out = v;
        return true;
    }
    size_t i = 0;
    while (i < n && f[i] == ' ')
        i++;
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < n && f[i] >= '0' && f[i] <= '7'; i++, digits++) {
        // The same guard for three bits at a time; below 2^60 the next digit still fits.
        if (v >> 60)
            return false;
        v = v * 8 + (f[i] - '0');
    }
    // After the digits only NULs and blanks may follow, so "12 3" and "128" are both refused
    // rather than read as 12.
    for (; i < n; i++)
        if (f[i] != 0 && f[i] != ' ')
            return false;
    // A field of nothing but blanks or NULs is not taken as zero.
    if (digits == 0)
        return false;
    *out = v;
    return true;
}

bool checksumOk(const uint8_t* h) {
    uint64_t want = 0;
    if (!numberField(h + 148, 8, &want))
        return false;
    uint64_t sumU = 0;
    // Some old tar programs summed the bytes as signed, so either sum is accepted. They differ
    // only for bytes from 0x80 up: 0xE9 adds 233 to one and takes 23 from the other.
    int64_t sumS = 0;
    for (size_t i = 0; i < kBlock; i++) {
        // The checksum field itself counts as eight blanks, because the writer computed the sum
        // before filling it in.
        const uint8_t b = i >= 148 && i < 156 ? ' ' : h[i];
        sumU += b;
        sumS += static_cast<int8_t>(b);
    }
    return want == sumU || static_cast<int64_t>(want) == sumS;
}

// A name that fills its field has no NUL, so the search is bounded by n and the text then takes
// the whole field.
std::string fieldText(const uint8_t* f, size_t n) {
    const void* z = memchr(f, 0, n);
    return std::string(reinterpret_cast<const char*>(f),
                       z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - f) : n);
}

// An empty run or a null sink counts as success, which allows an archive to be checked without
// being passed on. A sink failure goes through refuse, so later feeds fail too.
int emit(PhTarCheck* t, const uint8_t* d, size_t n, PhTarSink sink, void* ctx) {
    if (n == 0 || !sink)
        return 0;
    if (sink(ctx, d, n) != 0)
        return refuse(t, "the unpacking program stopped taking the archive");
    return 0;
}

// A pax record list: "<length> <key>=<value>\n" each; only keys that name the
// member, its size or its times and owners are taken.
int checkPax(PhTarCheck* t) {
    static const char* const kKeys[] = {"path",  "size",  "mtime", "atime",   "ctime",     "uid",
                                        "gid",   "uname", "gname", "comment", "charset", "hdrcharset"};
    const std::string& s = t->ext;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t p = pos, len = 0, digits = 0;
        // Seven digits at most keep len far from overflow; an eighth digit then fails the test for
        // the blank.
        while (p < s.size() && s[p] >= '0' && s[p] <= '9' && digits < 7) {
            len = len * 10 + static_cast<size_t>(s[p] - '0');
            p++;
            digits++;
        }
        // The length covers the whole record with its own digits, the blank and the newline: "12
        // path=a/b\n" is 12 bytes, so p is 2 and the text taken below is 12 - 1 - 3 = 8 bytes.
        // Requiring len to exceed p - pos + 1 keeps that subtraction from going below zero.
        if (digits == 0 || p >= s.size() || s[p] != ' ' || len <= p - pos + 1 || pos + len > s.size() ||
            s[pos + len - 1] != '\n')
            return refuse(t, "malformed pax record");
        const std::string rec = s.substr(p + 1, pos + len - 1 - (p + 1));
        // The first '=' divides key from value, so a value may contain more of them.
        const size_t eq = rec.find('=');
        if (eq == std::string::npos || eq == 0)
            return refuse(t, "malformed pax record");
        const std::string key = rec.substr(0, eq), value = rec.substr(eq + 1);
        bool known = false;
        for (const char* k : kKeys)
            known = known || key == k;
        if (!known)
            return refuse(t, "pax record of a kind that is not unpacked");
        if (key == "path") {
            if (!phTarNameSafe(value.data(), value.size()))
                return refuse(t, "pax path is not a plain relative name");
            t->paxPath = value;
        } else if (key == "size") {
            uint64_t v = 0;
            // kMaxSize has 13 digits, so longer values are out of range anyway and v cannot
            // overflow in the loop.
            if (value.empty() || value.size() > 13)
                return refuse(t, "bad pax size");
            for (char ch : value) {
                if (ch < '0' || ch > '9')
                    return refuse(t, "bad pax size");
                v = v * 10 + static_cast<uint64_t>(ch - '0');
            }
            if (v > kMaxSize)
                return refuse(t, "bad pax size");
            // Zero is a valid size, hence the separate flag.
            t->paxSize = true;
            t->paxSizeValue = v;
        }
        pos += len;
    }
    return 0;
}

int checkExtended(PhTarCheck* t) {
    if (t->extType == 'L') {
        // The name ends at its first NUL, or at the end of the record if it has none.
        const size_t n = strnlen(t->ext.data(), t->ext.size());
        if (!phTarNameSafe(t->ext.data(), n))
            return refuse(t, "long name is not a plain relative name");
        t->longName.assign(t->ext.data(), n);
        return 0;
    }
    return checkPax(t);
}

int checkHeader(PhTarCheck* t, PhTarSink sink, void* ctx) {
    const uint8_t* h = t->header;
    bool zero = true;
    for (size_t i = 0; i < kBlock && zero; i++)
        zero = h[i] == 0;
    if (zero) {
        // One zero block is taken as the end, and both blocks of the standard end mark are sent at
        // once. kEnd is set first so that a failing sink can still turn it into kBad.
        static const uint8_t kEndBlocks[2 * kBlock] = {};
        t->state = PhTarCheck::kEnd;
        return emit(t, kEndBlocks, sizeof kEndBlocks, sink, ctx);
    }
    if (!checksumOk(h))
        return refuse(t, "header checksum does not match");
    uint64_t size = 0;
    if (!numberField(h + 124, 12, &size) || size > kMaxSize)
        return refuse(t, "bad member size");
    // The six-byte comparison includes the NUL, which GNU headers lack there; they have two blanks
    // and then a NUL. Eight zero bytes mean the old format without a magic.
    const bool posix = memcmp(h + 257, "ustar\0", 6) == 0;
    const bool gnu = memcmp(h + 257, "ustar  \0", 8) == 0;
    bool v7 = true;
    for (size_t i = 257; i < 265; i++)
        v7 = v7 && h[i] == 0;
    if (!posix && !gnu && !v7)
        return refuse(t, "unknown header format");
    std::string name = fieldText(h, 100);
    // Only POSIX headers hold a name prefix at 345. It is joined before the name check, so "a/b"
    // and "c" are judged as "a/b/c".
    if (posix) {
        const std::string prefix = fieldText(h + 345, 155);
        if (!prefix.empty())
            name = prefix + "/" + name;
    }
    const char type = static_cast<char>(h[156]);
    if (type == 'L' || type == 'x') {
        const uint64_t max = type == 'L' ? kMaxLongName : kMaxPax;
        // Bounded before anything is collected, since ext holds the whole record in memory.
        if (size == 0 || size > max)
            return refuse(t, "extended header of a bad size");
        if (emit(t, h, kBlock, sink, ctx) != 0)
            return -1;
        t->extType = type;
        t->extSize = size;
        t->ext.clear();
        t->have = 0;
        t->state = PhTarCheck::kExtended;
        return 0;
    }
    switch (type) {
    // '0', NUL and '7' are regular files ('7' being a contiguous one) and '5' is a directory.
    case '0':
    case '\0':
    case '7':
    case '5':
        break;
    case 'g':
        return refuse(t, "global pax header");
    case '1':
        return refuse(t, "hard link member");
    case '2':
        return refuse(t, "symbolic link member");
    case '3':
    case '4':
        return refuse(t, "device member");
    case '6':
        return refuse(t, "FIFO member");
    default:
        return refuse(t, "member of a kind that is not unpacked");
    }
    if (!phTarNameSafe(name.data(), name.size()))
        return refuse(t, "member name is not a plain relative name");
    // A pax size takes the place of the header's, as it does for tar; counting by the other value
    // would put the next header in a different place.
    if (t->paxSize)
        size = t->paxSizeValue;
    if (type == '5' && size != 0)
        return refuse(t, "directory member with data");
    if (emit(t, h, kBlock, sink, ctx) != 0)
        return -1;
    // Extended values apply to one member, so they are dropped once it has been accepted.
    t->longName.clear();
    t->paxPath.clear();
    t->paxSize = false;
    t->members++;
    // Padding is counted with the data: 1000 bytes give 1024 to pass on. An empty member goes
    // straight to the next header, so kData is entered only with left above zero.
    t->left = padded(size);
    t->state = t->left ? PhTarCheck::kData : PhTarCheck::kHeader;
    t->have = 0;
    return 0;
}

}  // namespace

bool phTarNameSafe(const char* name, size_t length) {
    if (length == 0 || name[0] == '/' || memchr(name, 0, length))
        return false;
    size_t start = 0;
    // Runs one past the last character so that the final component is tested as well: "a/.." is
    // refused, while "a/..b" passes because its component is three long.
    for (size_t i = 0; i <= length; i++) {
        if (i == length || name[i] == '/') {
            if (i - start == 2 && name[start] == '.' && name[start + 1] == '.')
                return false;
            start = i + 1;
        }
    }
    return true;
}

void phTarInit(PhTarCheck* t) {
    *t = PhTarCheck();
}

int phTarFeed(PhTarCheck* t, const uint8_t* data, size_t length, PhTarSink sink, void* ctx) {
    size_t pos = 0;
    while (pos < length) {
        const size_t avail = length - pos;
        switch (t->state) {
        case PhTarCheck::kBad:
            return -1;
        case PhTarCheck::kEnd:
            return 0;
        case PhTarCheck::kHeader: {
            // A header may be spread over several calls; have remembers how much of it is there.
            const size_t take = avail < kBlock - t->have ? avail : kBlock - t->have;
            memcpy(t->header + t->have, data + pos, take);
            t->have += take;
            pos += take;
            if (t->have == kBlock && checkHeader(t, sink, ctx) != 0)
                return -1;
            break;
        }
        case PhTarCheck::kData: {
            const size_t take = avail < t->left ? avail : static_cast<size_t>(t->left);
            if (emit(t, data + pos, take, sink, ctx) != 0)
                return -1;
            t->left -= take;
            pos += take;
            if (t->left == 0) {
                t->state = PhTarCheck::kHeader;
                t->have = 0;
            }
            break;
        }
        case PhTarCheck::kExtended: {
            const uint64_t want = t->extSize - t->ext.size();
            const size_t take = avail < want ? avail : static_cast<size_t>(want);
            t->ext.append(reinterpret_cast<const char*>(data + pos), take);
            pos += take;
            if (t->ext.size() == t->extSize) {
                if (checkExtended(t) != 0)
                    return -1;
                if (emit(t, reinterpret_cast<const uint8_t*>(t->ext.data()), t->ext.size(), sink,
                         ctx) != 0)
                    return -1;
                // The record's padding is passed on as data: an extSize of 100 leaves 412 bytes.
                t->left = padded(t->extSize) - t->extSize;
                t->state = t->left ? PhTarCheck::kData : PhTarCheck::kHeader;
                t->have = 0;
            }
            break;
        }
        }
    }
    return t->state == PhTarCheck::kBad ? -1 : 0;
}

int phTarFinish(PhTarCheck* t) {
    if (t->state == PhTarCheck::kEnd)
        return 0;
    // An earlier refusal keeps its own reason. Ending between two members also counts as cut
    // short, since only a zero block leads to kEnd.
    if (t->state != PhTarCheck::kBad)
        refuse(t, "archive cut short");
    return -1;
}
