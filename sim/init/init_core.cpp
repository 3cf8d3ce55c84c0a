/*
 * Turns the text and raw bytes that init deals with into checked values, and values back into
 * journal text. A start list is split into lines and words and becomes entries plus a separate
 * list of errors, so one bad line does not stop the rest. A received message is checked step by
 * step and then decoded by an action table that says what its payload holds. Boot images are built
 * and verified with the same header layout and CRC routine, so those two sides must change
 * together. Apart from the CRC table, no state is kept between calls.
 */
#include "init_core.h"

#include <signal.h>
#include <string.h>
#include <time.h>

#include <cstdio>
#include <cstring>

namespace siminit {

namespace {

// Splits one line into words: blanks separate, double quotes group, and \"
// or \\ inside quotes stand for themselves. Returns false on an open quote.
bool splitWords(const std::string& line, std::vector<std::string>& words) {
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
        while (i < n && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= n)
            break;
        std::string w;
        // A quote only toggles this flag and does not end the word, so a"b c"d is one word, ab cd,
        // and "" gives an empty word.
        bool quoted = false;
        while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            char c = line[i++];
            if (c == '"') {
                quoted = !quoted;
            } else if (quoted && c == '\\' && i < n && (line[i] == '"' || line[i] == '\\')) {
                w += line[i++];
            } else {
                w += c;
            }
        }
        if (quoted)
            return false;
        words.push_back(w);
    }
    return true;
}

bool parseSeconds(const std::string& s, int& out) {
    // Three digits at most keep v at 999 or below, so the sum cannot overflow. "060" passes as 60;
    // "0", "601" and "0060" fail, and out then stays untouched.
    if (s.empty() || s.size() > 3)
        return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 600)
        return false;
    out = v;
    return true;
}

struct ActionInfo {
    int32_t bit;
    const char* name;
    // Selects how the payload is read: Pid and Flag take a 32-bit integer at its start, IfPid
    // takes an interface name followed by a pid, None leaves it undecoded.
    enum { None, Pid, IfPid, Flag } data;
};

// init's action-name table; 0x800 has no name there, the journal needs one.
const ActionInfo kActions[] = {
    {0x0, "null event", ActionInfo::None},
    {INIT_SYSINIT, "sysinit", ActionInfo::None},
    {INIT_ASKFIRST, "askfirst", ActionInfo::None},
    {INIT_SYSSTART, "sysstart", ActionInfo::None},
    {INIT_POWERON, "poweron", ActionInfo::None},
    {INIT_NETWORKUP, "networkup", ActionInfo::IfPid},
    {INIT_SHUTDOWN, "shutdown", ActionInfo::Pid},
    {INIT_RESTART, "restart", ActionInfo::Pid},
    {INIT_NETWORKDOWN, "networkdown", ActionInfo::IfPid},
    {INIT_POWERDOWN, "powerdown", ActionInfo::None},
    {INIT_RESET, "reset", ActionInfo::Pid},
    {INIT_UPGRADING, "upgrading", ActionInfo::Pid},
    {INIT_CHARGING_UPDATE, "charging-update", ActionInfo::Flag},
};

const ActionInfo* findAction(int32_t action) {
    for (const ActionInfo& a : kActions) {
        // Needs an exact match, so a value combining two action bits is unknown, while 0 is found
        // as the null event.
        if (a.bit == action)
            return &a;
    }
    return nullptr;
}

uint32_t crc32(const uint8_t* p, size_t n) {
    // Filled on the first call and reused afterwards; it holds the reflected CRC-32 remainder of
    // each byte value.
    static uint32_t table[256];
    static bool made = false;
    if (!made) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        made = true;
    }
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i)
        c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

uint32_t readBe32(const uint8_t* p) {
    // The casts come before the shifts because a byte promotes to int, where a top byte of 0x80 or
    // more would run into the sign bit. Bytes 00 00 10 00 read as 4096.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Smallest valid image. The magic sits at offset 0, the big-endian length at 88 and the big-endian
// CRC at 92, which ends the header.
constexpr size_t kImageHeader = 96;

int32_t readI32(const uint8_t* p) {
    int32_t v;
    // Copying avoids an unaligned read; the value is taken in host byte order, unlike the image
    // fields.
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

// Appends to both vectors without clearing them. A line yields at most one entry or one error, and
// line numbers start at 1.
void initStart_parse(const std::string& text, std::vector<StartEntry>& entries,
                     std::vector<StartListError>& errors) {
    size_t pos = 0;
    int lineNo = 0;
    bool recovery = false;  // a list without sections is all main
    // With <=, empty text or text ending in a newline gives one last empty line, which is skipped
    // below. The last line sets pos to size + 1, which ends the loop.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> words;
        if (!splitWords(line, words)) {
            errors.push_back({lineNo, "unterminated quote"});
            continue;
        }
        // An empty first word is harmless here, since indexing a string at its size yields a null
        // character. A # starts a comment only at the front of the first word.
        if (words.empty() || words[0][0] == '#')
            continue;
        // A section name must stand alone on its line. An unknown one is reported and leaves the
        // current section in force.
        if (words.size() == 1 && words[0][0] == '[') {
            if (words[0] == "[recovery]" || words[0] == "[main]")
                recovery = words[0] == "[recovery]";
            else
                errors.push_back({lineNo, "unknown section: " + words[0]});
            continue;
        }
        StartEntry e;
        e.line = lineNo;
        size_t w = 0;
        bool bad = false;
        // Options run up to the first word that starts with a slash. For "wait=30 respawn /bin/x
        // -v" the loop stops at w = 2, so /bin/x is the program and -v its only argument.
        for (; w < words.size() && words[w][0] != '/'; ++w) {
            const std::string& opt = words[w];
            if (opt == "wait") {
                e.waitReady = true;
            } else if (opt.rfind("wait=", 0) == 0) {
                e.waitReady = true;
                // Skips the five characters of "wait=". Plain "wait" leaves waitSeconds as it was.
                if (!parseSeconds(opt.substr(5), e.waitSeconds)) {
                    errors.push_back({lineNo, "bad time limit: " + opt});
                    bad = true;
                    break;
                }
            } else if (opt == "respawn") {
                e.respawn = true;
            } else {
                errors.push_back({lineNo, "unknown option: " + opt});
                bad = true;
                break;
            }
        }
        if (bad)
            continue;
        if (w >= words.size()) {
            errors.push_back({lineNo, "no absolute program path"});
            continue;
        }
        e.program = words[w];
        e.recovery = recovery;
        e.args.assign(words.begin() + static_cast<std::ptrdiff_t>(w) + 1, words.end());
        entries.push_back(e);
    }
}

const char* initReq_actionName(int32_t action) {
    const ActionInfo* a = findAction(action);
    return a ? a->name : nullptr;
}

ReqCheck initReq_check(long mtype, const uint8_t* body, size_t size, InitRequest& out) {
    // Cleared first, so a rejected message carries no leftovers. Fields are filled as the checks
    // proceed: a wrong size leaves only mtype set, while later failures also report action and
    // length.
    out = InitRequest{};
    out.mtype = mtype;
    if (size != INIT_MSG_BODY)
        return ReqCheck::BadSize;
    InitMsg b{};
    // The body comes without the leading long that holds the type, so it is placed just behind it.
    // The size check above has to come first to keep this copy in bounds.
    std::memcpy(reinterpret_cast<uint8_t*>(&b) + sizeof(long), body, INIT_MSG_BODY);
    out.action = b.action;
    out.length = b.length;
    if (mtype != INIT_MTYPE_SIGNAL && mtype != INIT_MTYPE_NOSIGNAL)
        return ReqCheck::BadMtype;
    // Negative lengths must be refused while still signed; the cast to size_t below would turn
    // them into huge values.
    if (b.length < 0 || b.length > INIT_MSG_DATA_MAX)
        return ReqCheck::BadLength;
    const ActionInfo* a = findAction(b.action);
    if (!a)
        return ReqCheck::BadAction;
    std::memcpy(out.data, b.data, sizeof out.data);
    out.name = a->name;
    const size_t len = static_cast<size_t>(b.length);
    switch (a->data) {
    case ActionInfo::Pid:
        // A payload too short for its pid is still accepted; hasPid just stays false. The flag
        // case works the same way.
        if (len >= 4) {
            out.hasPid = true;
            out.pid = readI32(b.data);
        }
        break;
    case ActionInfo::IfPid: {
        size_t nameLen = 0;
        // The name ends at a zero byte, the field width or the stated length, whichever comes
        // first, so it needs no terminator.
        while (nameLen < static_cast<size_t>(INIT_IFNAME_FIELD) && nameLen < len && b.data[nameLen] != 0)
            ++nameLen;
        out.ifname.assign(reinterpret_cast<const char*>(b.data), nameLen);
        // The pid lies behind the name field, so it is read only when the length covers the whole
        // structure.
        if (len >= sizeof(InitNetworkData)) {
            out.hasPid = true;
            out.pid = readI32(b.data + offsetof(InitNetworkData, pid));
        }
        break;
    }
    case ActionInfo::Flag:
        if (len >= 4) {
            out.hasFlag = true;
            out.flag = readI32(b.data);
        }
        break;
    case ActionInfo::None:
        break;
    }
    return ReqCheck::Ok;
}

const char* initReq_checkName(ReqCheck c) {
    switch (c) {
    case ReqCheck::Ok:
        return "ok";
    case ReqCheck::BadSize:
        return "size";
    case ReqCheck::BadMtype:
        return "mtype";
    case ReqCheck::BadLength:
        return "length";
    case ReqCheck::BadAction:
        return "action";
    }
    return "?";
}

// Printable ASCII without blanks, quotes or backslashes is returned unchanged. An empty value
// becomes "" so that it still shows up as a word.
std::string initJournal_quote(const std::string& value) {
    bool plain = !value.empty();
    for (char sc : value) {
        // Where char is signed, bytes from 0x80 up would be negative and print as long ffffff..
        // escapes without this cast.
        unsigned char c = static_cast<unsigned char>(sc);
        if (c <= ' ' || c >= 0x7f || c == '"' || c == '\\' || c == '\'') {
            plain = false;
            break;
        }
    }
    if (plain)
        return value;
    std::string q = "\"";
    for (char sc : value) {
        unsigned char c = static_cast<unsigned char>(sc);
        // Doubling a backslash keeps literal text apart from an escape: a newline is written \x0a,
        // but the four typed characters become \\x0a.
        if (c == '"' || c == '\\') {
            q += '\\';
            q += static_cast<char>(c);
        } else if (c < ' ' || c >= 0x7f) {
            // shlex keeps these as written; the reader sees the escape.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            q += esc;
        } else {
            q += static_cast<char>(c);
        }
    }
    q += '"';
    return q;
}

std::string initJournal_time() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    char buf[96];
    // UTC with microseconds; the division truncates, so the fraction never exceeds 999999 and
    // keeps six digits.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000);
    return buf;
}

std::string initJournal_hex(const uint8_t* data, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kHex[data[i] >> 4];
        s += kHex[data[i] & 0xf];
    }
    return s;
}

std::string initSig_name(int sig) {
    // Null for a number without an abbreviation, so 15 gives SIGTERM but 200 falls back to SIG200.
    const char* abbrev = sigabbrev_np(sig);
    if (abbrev)
        return std::string("SIG") + abbrev;
    return "SIG" + std::to_string(sig);
}

ImageCheck initBoot_checkImage(const uint8_t* data, size_t size) {
    if (size < kImageHeader)
        return ImageCheck::BadLength;
    bool erased = true;
    // Only the header is tested for 0xFF, and before the magic, as an erased area would otherwise
    // be reported as BadMagic.
    for (size_t i = 0; i < kImageHeader && erased; ++i)
        erased = data[i] == 0xFF;
    if (erased)
        return ImageCheck::Erased;
    if (std::memcmp(data, "HSIM", 4) != 0)
        return ImageCheck::BadMagic;
    uint32_t length = readBe32(data + 88);
    // The stored length includes the header and may be smaller than size; bytes past it are
    // ignored. This bound must hold before the copy below reads that many bytes.
    if (length < kImageHeader || length > size)
        return ImageCheck::BadLength;
    std::vector<uint8_t> copy(data, data + length);
    // The CRC was computed with its own field set to zero, so the field is zeroed again, in a copy
    // because the input is const.
    std::memset(copy.data() + 92, 0, 4);
    return crc32(copy.data(), copy.size()) == readBe32(data + 92) ? ImageCheck::Whole : ImageCheck::BadCrc;
}

const char* initBoot_checkName(ImageCheck c) {
    switch (c) {
    case ImageCheck::Whole:
        return "whole";
    case ImageCheck::Erased:
        return "erased";
    case ImageCheck::BadMagic:
        return "magic";
    case ImageCheck::BadLength:
        return "length";
    case ImageCheck::BadCrc:
        return "crc";
    }
    return "?";
}

std::vector<uint8_t> initBoot_makeImage(size_t length) {
    // Shorter requests are raised to a bare header, so 0 yields 96 bytes with a stored length of
    // 00 00 00 60.
    if (length < kImageHeader)
        length = kImageHeader;
    std::vector<uint8_t> img(length);
    std::memcpy(img.data(), "HSIM", 4);
    // A fixed filler: the factory image is the same on every handset.
    uint32_t x = 0x2545F491u;
    for (size_t i = 4; i < length; ++i) {
        // The xorshift state must start nonzero, since zero would stay zero forever. The filler
        // also runs over offsets 88 to 95, which are overwritten afterwards.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        img[i] = static_cast<uint8_t>(x);
    }
    const uint32_t len = static_cast<uint32_t>(length);
    const uint8_t be[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                           static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    std::memcpy(img.data() + 88, be, 4);
    std::memset(img.data() + 92, 0, 4);
    // Has to come after the length is stored and the CRC field zeroed, because initBoot_checkImage
    // sums the bytes in exactly that state.
    uint32_t c = crc32(img.data(), img.size());
    const uint8_t cb[4] = {static_cast<uint8_t>(c >> 24), static_cast<uint8_t>(c >> 16),
                           static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
    std::memcpy(img.data() + 92, cb, 4);
    return img;
}

}  // namespace siminit
