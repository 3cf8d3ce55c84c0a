// The parse driver: expat events walked against the element tables.
#include "xml_schema.h"

#include <expat.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

// Outlives single parses, so its buffers are reused. It carries the state of the parse under way,
// so one context serves one parse at a time. The error text stays until the next parse begins.
struct XmlParseContext {
    XmlSeenHooks hooks{};
    FILE* out = nullptr;
    std::string text;                // character data of the open value element, joined
    std::vector<uint16_t> counts;    // per open container: occurrences of each child entry
    char error[256] = "";
};

namespace {

// Bytes kept of a number's text (after its leading blanks): more is not a number.
constexpr size_t kNumberTextCap = 64;

// One known element that is still open. Offsets are absolute in the record, so a child only adds
// its own offset to the base of its parent.
struct Frame {
    const XmlElement* entry;
    size_t base;                     // the element's area (or value) in the record
    size_t countsAt;                 // containers: their first occurrence counter
};

// State of one parse, kept on the stack of parseXmlText and passed to each expat handler as user
// data. Between events of a parse that has not failed, open equals depth plus skip: an element is
// either known and on the stack, or part of a skipped one.
struct Run {
    XmlParseContext* ctx;
    XML_Parser parser;
    const XmlElement* roots;
    uint8_t* record;
    size_t recordSize;
    Frame stack[kXmlMaxDepth];
    int depth = 0;                   // known elements open
    int open = 0;                    // all elements open
    int skip = 0;                    // elements open inside a skipped one, itself included
    bool rootSeen = false;
    bool rootClosed = false;
    bool failed = false;
    // Set when a value element opens: the most bytes of its text that onText keeps.
    size_t textCap = 0;
    bool textOverflow = false;       // a number's text went on past the cap
    uint32_t encoding = XML_ENC_UTF8;
    bool declared = false;
    // Fails the parse only if the caller asked for the declaration.
    bool encodingUnnamed = false;    // a declared encoding without a code
    bool latin1 = false;
};

FILE* outOf(const XmlParseContext* ctx) {
    return ctx->out ? ctx->out : stdout;
}

// Outside text shown in a message: printable ASCII only, cut short.
std::string shown(const char* s, size_t n) {
    // At most 40 bytes are shown, and each byte outside printable ASCII becomes a question mark,
    // so a two-byte character shows as two. Control characters from the file thus do not reach the
    // log.
    std::string v;
    for (size_t i = 0; i < n && v.size() < 40; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        v.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    if (n > 40)
        v += "...";
    return v;
}

std::string shown(const char* s) {
    return shown(s, strlen(s));
}

// Records the first failure and stops the parser for good; later calls change nothing, so the
// message names the root cause. Expat may still deliver some events after XML_StopParser, which is
// why the handlers test r.failed before they touch the stack.
__attribute__((format(printf, 2, 3))) void fail(Run& r, const char* fmt, ...) {
    if (r.failed)
        return;
    r.failed = true;
    char reason[200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reason, sizeof reason, fmt, ap);
    va_end(ap);
    snprintf(r.ctx->error, sizeof r.ctx->error, "%s at line %lu", reason,
             static_cast<unsigned long>(XML_GetCurrentLineNumber(r.parser)));
    XML_StopParser(r.parser, XML_FALSE);
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Narrows the view in place without copying; text of blanks alone ends with n at 0.
void trim(const char*& s, size_t& n) {
    while (n > 0 && isBlank(*s)) {
        ++s;
        --n;
    }
    while (n > 0 && isBlank(s[n - 1]))
        --n;
}

// Names count as numbers here: they too are trimmed and capped, whereas text keeps its blanks.
bool isNumber(uint8_t type) {
    return type != XML_TYPE_TEXT && type != XML_TYPE_CONTAINER;
}

enum NumStatus { NUM_OK, NUM_NOT_NUMBER, NUM_RANGE };

// Expects trimmed text. Empty text is a valid 0, while a sign without digits is not a number.
NumStatus parseInteger(const char* s, size_t n, int64_t lo, int64_t hi, int64_t* out) {
    *out = 0;
    if (n == 0)
        return NUM_OK;
    bool neg = false;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    if (i == n)
        return NUM_NOT_NUMBER;
    uint64_t v = 0;
    bool big = false;
    for (; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return NUM_NOT_NUMBER;
        // Past 2^40 the value is frozen but the scan goes on, so a later letter still gives "not a
        // number" rather than a range error. The largest v is about 1.1e13, so neither the
        // multiplication nor the negation below can overflow, and it lies far outside the 32-bit
        // ranges the callers pass.
        if (v > (uint64_t{1} << 40))
            big = true;
        else
            v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    if (big)
        return NUM_RANGE;
    // The sign is applied in 64 bits before the range check, so -2147483648 is accepted for a
    // signed field and -0 is 0 for an unsigned one.
    int64_t value = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    if (value < lo || value > hi)
        return NUM_RANGE;
    *out = value;
    return NUM_OK;
}

NumStatus parseFloat(const char* s, size_t n, float* out) {
    *out = 0;
    if (n == 0)
        return NUM_OK;
    char buf[kNumberTextCap + 1];
    // Element text is already capped by onText, but an attribute arrives at full length, so the
    // copy into buf needs its own bound.
    if (n > kNumberTextCap)
        return NUM_NOT_NUMBER;
    // strtof would also take nan, inf and hexadecimal floats; limiting the characters first keeps
    // them out.
    for (size_t i = 0; i < n; ++i)
        if (!strchr("0123456789+-.eE", s[i]))
            return NUM_NOT_NUMBER;
    memcpy(buf, s, n);
    buf[n] = 0;
    char* end = nullptr;
    errno = 0;
    float v = strtof(buf, &end);
    // strtof stops at the first character it cannot use. For "1e" it reads 1 and leaves the e, so
    // end falls short of the text and the value is refused.
    if (end != buf + n)
        return NUM_NOT_NUMBER;
    // 1e39 is well formed but above the largest float, so it is a range error and not a malformed
    // number.
    if (errno == ERANGE || !std::isfinite(v))
        return NUM_RANGE;
    *out = v;
    return NUM_OK;
}

struct IntRange {
    int64_t lo, hi;
    const char* text;
};

// The default covers the signed 32-bit type. The text of each range goes into the message when a
// value does not fit.
IntRange rangeOf(uint8_t type) {
    switch (type) {
    case XML_TYPE_U8: return {0, UINT8_MAX, "0..255"};
    case XML_TYPE_U16: return {0, UINT16_MAX, "0..65535"};
    case XML_TYPE_U32: return {0, UINT32_MAX, "0..4294967295"};
    case XML_TYPE_S8: return {INT8_MIN, INT8_MAX, "-128..127"};
    default: return {INT32_MIN, INT32_MAX, "-2147483648..2147483647"};
    }
}

// What a value belongs to, for messages: an element, or an attribute of one.
struct Label {
    const char* name;
    const char* owner;               // the element of an attribute, else null

    std::string text() const {
        return owner ? std::string("attribute ") + name + " of " + owner
                     : std::string("element ") + name;
    }
};

// UTF-8 as expat hands it over, kept as ISO-8859-1 (the file's own bytes).
void toLatin1(Run& r, const Label& what, const std::string& v, uint8_t* dst, size_t room) {
    size_t o = 0;
    // Stops once the room is full, so a character past the cut is not examined and cannot fail the
    // parse.
    for (size_t i = 0; i < v.size() && o < room;) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        unsigned cp = c;
        size_t len = 1;
        if (c >= 0x80) {
            // The preset value is above 0xFF and so is refused, unless a two-byte sequence
            // replaces it. For C3 A9 the code point is 3 << 6 | 0x29 = 0xE9, stored as one byte;
            // C4 80 gives 0x100 and fails.
            cp = 0x100;  // three- and four-byte sequences lie beyond U+00FF
            if ((c & 0xE0) == 0xC0 && i + 1 < v.size()) {
                cp = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(v[i + 1]) & 0x3Fu);
                len = 2;
            }
        }
        if (cp > 0xFF) {
            fail(r, "%s: a character does not fit ISO-8859-1", what.text().c_str());
            return;
        }
        dst[o++] = static_cast<uint8_t>(cp);
        i += len;
    }
}

void storeText(Run& r, const Label& what, uint32_t size, uint8_t* dst, const std::string& v) {
    // The whole field is cleared first, so a shorter second value leaves nothing of the first, and
    // the last byte, never written below, ends the text. The size must be at least 1, which
    // storeValue checks.
    memset(dst, 0, size);
    size_t room = size - 1;
    if (r.latin1) {
        toLatin1(r, what, v, dst, room);
        return;
    }
    // v[n] is the first byte left out. If it continues a character, n moves back to that
    // character's first byte: with room for 7 and a two-byte character at bytes 6 and 7, n goes
    // from 7 to 6.
    size_t n = v.size() < room ? v.size() : room;
    if (n < v.size())  // never keep part of a character
        while (n > 0 && (static_cast<unsigned char>(v[n]) & 0xC0) == 0x80)
            --n;
    memcpy(dst, v.data(), n);
}

// Stores one value (element text or attribute) of a non-container type.
bool storeValue(Run& r, const Label& what, uint8_t type, uint32_t size, size_t at,
                const std::string& v, bool overflow) {
    // Last check before memory is written, for elements and attributes alike; a zero size is
    // refused here because storeText subtracts 1 from it.
    if (at + size > r.recordSize || size == 0) {
        fail(r, "%s lies outside the record", what.text().c_str());
        return false;
    }
    uint8_t* dst = r.record + at;
    if (type == XML_TYPE_TEXT) {
        storeText(r, what, size, dst, v);
        return !r.failed;
    }
    const char* s = v.data();
    size_t n = v.size();
    trim(s, n);
    // Text that ran past the cap is refused whatever its kept part looks like; the kept part still
    // appears in the message.
    NumStatus st = overflow ? NUM_NOT_NUMBER : NUM_OK;
    const char* range = "";
    if (st == NUM_OK && type == XML_TYPE_NAME) {
        // The position in this list is the stored value, so the order must not change. The match
        // is exact, so "yes" fails, and empty text stores 0 like No.
        static const char* const kNames[] = {"No", "Yes", "Unknown"};
        uint32_t value = 0;
        bool known = n == 0;
        for (uint32_t i = 0; i < 3 && !known; ++i)
            if (strlen(kNames[i]) == n && memcmp(kNames[i], s, n) == 0) {
                value = i;
                known = true;
            }
        if (!known) {
            fail(r, "%s: \"%s\" is not one of No, Yes, Unknown", what.text().c_str(),
                 shown(s, n).c_str());
            return false;
        }
        memcpy(dst, &value, sizeof value);
        return true;
    }
    if (st == NUM_OK && type == XML_TYPE_FLOAT) {
        float f = 0;
        st = parseFloat(s, n, &f);
        range = "a single-precision number";
        if (st == NUM_OK)
            memcpy(dst, &f, sizeof f);
    } else if (st == NUM_OK) {
        IntRange ir = rangeOf(type);
        range = ir.text;
        int64_t value = 0;
        st = parseInteger(s, n, ir.lo, ir.hi, &value);
        if (st == NUM_OK) {
            // The range check came first, so narrowing keeps the value: -1 for a signed byte
            // becomes 0xFF, which reads back as -1. The field's size, not its type, picks the
            // width that is written.
            uint8_t u8 = static_cast<uint8_t>(value);
            uint16_t u16 = static_cast<uint16_t>(value);
            uint32_t u32 = static_cast<uint32_t>(value);
            if (size == 1)
                memcpy(dst, &u8, 1);
            else if (size == 2)
                memcpy(dst, &u16, 2);
            else
                memcpy(dst, &u32, 4);
        }
    }
    if (st == NUM_NOT_NUMBER)
        fail(r, "%s: \"%s\" is not a number", what.text().c_str(), shown(s, n).c_str());
    else if (st == NUM_RANGE)
        fail(r, "%s: %s does not fit %s", what.text().c_str(), shown(s, n).c_str(), range);
    return st == NUM_OK;
}

// Gives 0 for a null table, so a container without children gets no counters.
size_t childCount(const XmlElement* t) {
    size_t n = 0;
    while (t && t[n].name)
        ++n;
    return n;
}

// The child entry a tag names: exactly, or as a numbered prefix followed by 1
// to 9 digits without a leading zero.
const XmlElement* findChild(const XmlElement* t, const char* tag, size_t* index, uint32_t* number) {
    // Entries are tried in table order and the first match wins. The index is the entry's place in
    // the table, which onStart uses to find its counter.
    for (size_t i = 0; t && t[i].name; ++i) {
        const XmlElement& e = t[i];
        if (!(e.flags & XML_EL_NUMBERED)) {
            if (strcmp(e.name, tag) == 0) {
                *index = i;
                return &e;
            }
            continue;
        }
        size_t p = strlen(e.name);
        if (strncmp(e.name, tag, p) != 0)
            continue;
        const char* d = tag + p;
        size_t nd = strlen(d);
        // With a prefix Item, the tag Item12 gives 12, while Item, Item0, Item01 and Item2x do not
        // match. Nine digits reach at most 999999999, which fits 32 bits.
        if (nd == 0 || nd > 9 || d[0] == '0' || strspn(d, "0123456789") != nd)
            continue;
        *number = static_cast<uint32_t>(strtoul(d, nullptr, 10));
        *index = i;
        return &e;
    }
    return nullptr;
}

// Runs as an element closes, after its value is stored, so a callback can read the value from the
// record at base. The group is checked before it indexes the hook array.
void seen(Run& r, const XmlElement& e, size_t base) {
    const XmlSeenHooks& h = r.ctx->hooks;
    if (e.group == XML_GROUP_NONE || e.group >= XML_GROUP_COUNT || !h.seen[e.group])
        return;
    XmlSeenEvent ev{e.name, e.group, base, outOf(r.ctx)};
    h.seen[e.group](h.user, r.record, ev);
}

// Opens an element in one of three ways: it fails the parse, starts or deepens a skipped subtree,
// or pushes a frame with the element's place in the record. Attributes are stored at once, element
// text only in onEnd.
void XMLCALL onStart(void* ud, const XML_Char* tag, const XML_Char** atts) {
    Run& r = *static_cast<Run*>(ud);
    if (r.failed)
        return;
    // Skipped elements count too. As depth never exceeds open, this bound also keeps the push onto
    // r.stack inside the array.
    if (++r.open > kXmlMaxDepth) {
        fail(r, "elements nest deeper than %d", kXmlMaxDepth);
        return;
    }
    if (r.skip) {
        ++r.skip;
        return;
    }
    XmlParseContext& ctx = *r.ctx;
    const XmlElement* e = nullptr;
    size_t base = 0;
    uint32_t number = 0;
    if (r.depth == 0) {
        for (const XmlElement* root = r.roots; root->name && !e; ++root)
            if (strcmp(root->name, tag) == 0)
                e = root;
        if (!e) {
            fail(r, "root element \"%s\" is not \"%s\"", shown(tag).c_str(), r.roots[0].name);
            return;
        }
        base = e->offset;
        r.rootSeen = true;
    } else {
        const Frame& parent = r.stack[r.depth - 1];
        size_t index = 0;
        // A value element has no children to search, so a tag inside it is skipped with its
        // content, while the text around that tag is still collected.
        if (parent.entry->type == XML_TYPE_CONTAINER)
            e = findChild(parent.entry->children, tag, &index, &number);
        if (!e) {  // unknown here, or markup inside a value: skipped whole
            r.skip = 1;
            return;
        }
        base = parent.base + e->offset;
        if (e->count > 1) {
            // k counts the occurrences so far in this one parent and is also the index of the next
            // place. With a count of 32, the 32nd element sees k = 31 and takes the last place;
            // the 33rd sees 32 and is skipped without an error. k refers into ctx.counts and must
            // not be used after the resize below.
            uint16_t& k = ctx.counts[parent.countsAt + index];
            if (k >= e->count) {
                r.skip = 1;
                return;
            }
            base += size_t{k} * e->stride;
            ++k;
        }
    }
    // Covers the element's whole area, so the number and the attributes written below stay inside
    // the record.
    if (base + e->size > r.recordSize) {
        fail(r, "element %s lies outside the record", e->name);
        return;
    }
    Frame f{e, base, 0};
    if (e->type == XML_TYPE_CONTAINER) {
        // Counters of nested containers lie behind one another in one vector. Each opening adds
        // zeroed ones at the end, so repeats are counted afresh in every occurrence of the parent.
        f.countsAt = ctx.counts.size();
        ctx.counts.resize(f.countsAt + childCount(e->children), 0);
    } else {
        ctx.text.clear();
        r.textOverflow = false;
        // ISO-8859-1 text can need two UTF-8 bytes for each byte stored, hence twice the size. A
        // field of 8 gets a cap of 20 where 7 characters need at most 14, so storeText still sees
        // when text has to be cut.
        r.textCap = isNumber(e->type) ? kNumberTextCap : 2 * size_t{e->size} + 4;
    }
    r.stack[r.depth++] = f;
    // The digits of a numbered tag go into the first four bytes of the element's area, so its
    // record type has to begin with a 32-bit number.
    if ((e->flags & XML_EL_NUMBERED) && e->size >= sizeof number)
        memcpy(r.record + base, &number, sizeof number);
    // Expat passes names and values in turn, ended by a null. Attributes the table does not list
    // are ignored.
    for (size_t i = 0; e->attributes && atts[i]; i += 2) {
        for (const XmlAttribute* a = e->attributes; a->name; ++a) {
            if (strcmp(a->name, atts[i]) != 0)
                continue;
            const Label what{a->name, e->name};
            // The record check alone would let a wrong table entry write into a neighbouring
            // element.
            if (a->offset + a->size > e->size) {
                fail(r, "%s lies outside its element", what.text().c_str());
                return;
            }
            if (!storeValue(r, what, a->type, a->size, base + a->offset, atts[i + 1], false))
                return;
            break;
        }
    }
}

void XMLCALL onEnd(void* ud, const XML_Char*) {
    Run& r = *static_cast<Run*>(ud);
    if (r.failed)
        return;
    // Undoes the counts in the order onStart made them, so a skipped element never pops a frame.
    --r.open;
    if (r.skip) {
        --r.skip;
        return;
    }
    const Frame f = r.stack[--r.depth];
    const XmlElement& e = *f.entry;
    // Closing a container cuts its counters off the end of the vector, which works because
    // everything nested in it has closed before. A value is converted only here, when all its text
    // is known.
    if (e.type == XML_TYPE_CONTAINER)
        r.ctx->counts.resize(f.countsAt);
    else if (!storeValue(r, Label{e.name, nullptr}, e.type, e.size, f.base, r.ctx->text,
                         r.textOverflow))
        return;
    seen(r, e, f.base);
    if (r.depth == 0)
        r.rootClosed = true;
}

// Expat may hand over the text of one element in many pieces, at line breaks and references for
// example, so the pieces are appended and not converted here.
void XMLCALL onText(void* ud, const XML_Char* s, int len) {
    Run& r = *static_cast<Run*>(ud);
    if (r.failed || r.skip || r.depth == 0)
        return;
    const XmlElement& e = *r.stack[r.depth - 1].entry;
    if (e.type == XML_TYPE_CONTAINER)
        return;
    std::string& text = r.ctx->text;
    size_t n = static_cast<size_t>(len);
    // Only blanks ahead of the first kept byte are dropped, so any number of them leaves the cap
    // untouched.
    if (isNumber(e.type) && text.empty())
        while (n > 0 && isBlank(*s)) {
            ++s;
            --n;
        }
    // Cannot wrap below zero, since no append takes the text past textCap.
    size_t take = r.textCap - text.size();
    if (take > n)
        take = n;
    text.append(s, take);
    // Blanks past the cap are harmless, but anything else marks the number as overflowing. A 1, a
    // hundred blanks and a 2 would otherwise be kept as 1 with blanks and pass as a number.
    for (size_t i = take; i < n && !r.textOverflow; ++i)
        if (!isBlank(s[i]))
            r.textOverflow = true;
}

void XMLCALL onDecl(void* ud, const XML_Char*, const XML_Char* encoding, int) {
    Run& r = *static_cast<Run*>(ud);
    r.declared = true;
    if (!encoding)
        return;
    // Names match in any letter case, and the UTF-16 test looks at the first six characters, so
    // UTF-16LE and UTF-16BE count as well. Without an encoding in the declaration the UTF-8
    // default stays.
    if (strcasecmp(encoding, "UTF-8") == 0)
        r.encoding = XML_ENC_UTF8;
    else if (strncasecmp(encoding, "UTF-16", 6) == 0)
        r.encoding = XML_ENC_UTF16;
    else if (strcasecmp(encoding, "ISO-8859-1") == 0)
        r.encoding = XML_ENC_ISO8859_1;
    else if (strcasecmp(encoding, "US-ASCII") == 0)
        r.encoding = XML_ENC_US_ASCII;
    else
        r.encodingUnnamed = true;
    // US-ASCII is included because a character reference can still bring in a character above
    // 0x7F, which is then stored as one byte.
    r.latin1 = r.encoding == XML_ENC_ISO8859_1 || r.encoding == XML_ENC_US_ASCII;
}

int XMLCALL onUnknownEncoding(void* ud, const XML_Char* name, XML_Encoding*) {
    Run& r = *static_cast<Run*>(ud);
    if (!r.failed) {
        // The returned error ends the parse, so XML_StopParser is not called here. Setting failed
        // keeps parseXmlText from replacing this message with expat's own.
        r.failed = true;
        snprintf(r.ctx->error, sizeof r.ctx->error,
                 "encoding \"%s\" is not supported (UTF-8, UTF-16, ISO-8859-1, US-ASCII) at line %lu",
                 shown(name).c_str(), static_cast<unsigned long>(XML_GetCurrentLineNumber(r.parser)));
    }
    return XML_STATUS_ERROR;
}

void XMLCALL onEntityDecl(void* ud, const XML_Char* name, int, const XML_Char*, int,
                          const XML_Char*, const XML_Char* systemId, const XML_Char*,
                          const XML_Char*) {
    // A system identifier marks an external entity, which fails at its declaration even if nothing
    // refers to it. Internal entities pass.
    Run& r = *static_cast<Run*>(ud);
    if (systemId)
        fail(r, "external entity \"%s\" refused", shown(name).c_str());
}

void XMLCALL onSkippedEntity(void* ud, const XML_Char* name, int) {
    // Expat reports an undeclared entity here, and not as an error, when it has not read all of
    // the document's declarations. Without this the reference would silently vanish from the
    // value.
    fail(*static_cast<Run*>(ud), "entity \"%s\" is not defined", shown(name).c_str());
}

int XMLCALL onExternalEntity(XML_Parser p, const XML_Char*, const XML_Char*, const XML_Char*,
                             const XML_Char*) {
    // This handler receives the parser in place of the user data, so the run is fetched from it.
    fail(*static_cast<Run*>(XML_GetUserData(p)), "external entity refused");
    return XML_STATUS_ERROR;
}

void print(const XmlParseContext* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void print(const XmlParseContext* ctx, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(outOf(ctx), fmt, ap);
    va_end(ap);
}

// Every failure leaves the record zero and the callbacks' state fresh.
int giveUp(XmlParseContext* ctx, void* record, size_t recordSize) {
    // refuse() also comes here for a missing record, so both the clearing and the begin callback
    // depend on having one.
    if (record)
        memset(record, 0, recordSize);
    if (ctx->hooks.begin && record)
        ctx->hooks.begin(ctx->hooks.user, static_cast<uint8_t*>(record));
    fflush(outOf(ctx));
    return -1;
}

// For failures outside the XML itself: stores the reason for xmlParseError and returns -1 through
// giveUp. The caller prints its own line beforehand.
__attribute__((format(printf, 4, 5))) int refuse(XmlParseContext* ctx, void* record,
                                                 size_t recordSize, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(ctx->error, sizeof ctx->error, fmt, ap);
    va_end(ap);
    return giveUp(ctx, record, recordSize);
}

// Closes the file on every way out of parseXmlFile.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0)
            close(fd);
    }
};

}  // namespace

// The hooks are copied, so the caller's struct may go away, but what its user pointer refers to
// must last as long as the parses. The stream stays the caller's and is not closed on release.
XmlParseContext* createXmlParseContext(const XmlSeenHooks* hooks, FILE* out) {
    XmlParseContext* ctx = new (std::nothrow) XmlParseContext;
    if (!ctx) {
        fprintf(out ? out : stdout, "@ AllegroTaskInitMemory returned null, exiting\n");
        return nullptr;
    }
    if (hooks)
        ctx->hooks = *hooks;
    ctx->out = out;
    return ctx;
}

void releaseXmlParseContext(XmlParseContext* ctx) {
    delete ctx;
}

// The text lies inside the context: it is empty after a successful parse and valid until the next
// parse or the release.
const char* xmlParseError(const XmlParseContext* ctx) {
    return ctx ? ctx->error : "no parse context";
}

int parseXmlText(const char* name, const char* text, size_t length, XmlParseContext* ctx,
                 const XmlElement* table, void* record, size_t recordSize, XmlDeclaration* decl) {
    if (!ctx)
        return -1;
    ctx->error[0] = 0;
    if (!table || !table[0].name || !record)
        return refuse(ctx, record, recordSize, "no table or record");
    // Elements missing from the document stay zero, and nothing of an earlier parse into the same
    // record survives.
    memset(record, 0, recordSize);
    // XML_Parse takes its length as an int, so this bound has to stay below INT_MAX for the cast
    // further down.
    if (length > kXmlMaxFileSize) {
        print(ctx, " ERROR:File=%s of %zu bytes is above the bound of %zu\n", name, length,
              kXmlMaxFileSize);
        return refuse(ctx, record, recordSize, "%zu bytes, above the bound of %zu", length,
                      kXmlMaxFileSize);
    }
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) {
        print(ctx, "Error No Context Control block available\n");
        return refuse(ctx, record, recordSize, "no parser memory");
    }
    Run r;
    r.ctx = ctx;
    r.parser = parser;
    r.roots = table;
    r.record = static_cast<uint8_t*>(record);
    r.recordSize = recordSize;
    // A parse that failed midway leaves counters and text behind; stale ones must not reach this
    // run.
    ctx->counts.clear();
    ctx->text.clear();

    XML_SetUserData(parser, &r);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onText);
    XML_SetXmlDeclHandler(parser, onDecl);
    XML_SetUnknownEncodingHandler(parser, onUnknownEncoding, &r);
    XML_SetEntityDeclHandler(parser, onEntityDecl);
    XML_SetSkippedEntityHandler(parser, onSkippedEntity);
    XML_SetExternalEntityRefHandler(parser, onExternalEntity);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // Must come before the first event, so that the callbacks start from fresh state and every
    // mark belongs to this parse.
    if (ctx->hooks.begin)
        ctx->hooks.begin(ctx->hooks.user, r.record);

    // Not final first: a document cut short is then told apart from a broken one.
    XML_Status st = XML_Parse(parser, text, static_cast<int>(length), XML_FALSE);
    // The closing call finds what is left unfinished after the root, such as an open comment. It
    // is left out while the root is still open, so that a truncated document gets its own message
    // below.
    if (st == XML_STATUS_OK && r.rootClosed)
        st = XML_Parse(parser, nullptr, 0, XML_TRUE);
    int result = 0;
    if (st != XML_STATUS_OK || r.failed) {
        // A reason recorded by a handler wins; expat itself would only report that the parse was
        // aborted.
        if (!r.failed)
            snprintf(ctx->error, sizeof ctx->error, "%s at line %lu column %lu",
                     XML_ErrorString(XML_GetErrorCode(parser)),
                     static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)),
                     static_cast<unsigned long>(XML_GetCurrentColumnNumber(parser)));
        print(ctx, " ERROR:RxParse(File=%s)\n", name);
        print(ctx, " ERROR:%s\n", ctx->error);
        result = -1;
    } else if (!r.rootClosed) {
        print(ctx, "Parse Result:");
        print(ctx, "Lines Parsed=%d\n", static_cast<int>(XML_GetCurrentLineNumber(parser)));
        // An empty document is no error to the first, non-final call, so it ends up here with
        // rootSeen still false.
        snprintf(ctx->error, sizeof ctx->error, "%s",
                 r.rootSeen ? "ends before its root element closes" : "holds no root element");
        print(ctx, " ERROR:File=%s %s\n", name, ctx->error);
        result = -1;
    } else if (decl && r.encodingUnnamed) {
        // The document itself parsed, but a caller who asked for the declaration cannot be given a
        // code for its encoding, so the whole parse fails.
        snprintf(ctx->error, sizeof ctx->error, "declaration values unknown");
        print(ctx, " ERROR:Unable to get declaration values(File=%s)\n", name);
        result = -1;
    }
    // All messages that read line numbers from the parser are built above this point.
    XML_ParserFree(parser);
    if (result != 0)
        return giveUp(ctx, record, recordSize);
    // Written on success only. Without an XML declaration the caller gets UTF-8 and declared = 0.
    if (decl) {
        decl->encoding = r.encoding;
        decl->declared = r.declared ? 1 : 0;
    }
    print(ctx, "Parse Result:");
    print(ctx, " File=%s Parsed Successfully\n", name);
    fflush(outOf(ctx));
    return 0;
}

// Reads the whole file into memory and leaves the rest to parseXmlText. Failures before that point
// also clear the record and reset the callbacks through refuse().
int parseXmlFile(const char* path, XmlParseContext* ctx, const XmlElement* table, void* record,
                 size_t recordSize, XmlDeclaration* decl) {
    if (!ctx)
        return -1;
    ctx->error[0] = 0;
    // Non-blocking open: a FIFO at the path must not hold the caller.
    Descriptor fd{open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (fd.fd < 0) {
        print(ctx, "ERROR**: Failed to open the file=%s\n", path);
        return refuse(ctx, record, recordSize, "cannot open: %s", strerror(errno));
    }
    struct stat st {};
    if (fstat(fd.fd, &st) != 0) {
        // Saved first, because the output in print may change errno.
        int err = errno;
        print(ctx, "Error: fstat(%s)=>%d\n", path, -err);
        return refuse(ctx, record, recordSize, "fstat: %s", strerror(err));
    }
    // The check is made on the open descriptor, so it holds for the very file that is read. It
    // also turns away directories, devices and the FIFO that the non-blocking open let through.
    if (!S_ISREG(st.st_mode)) {
        print(ctx, " ERROR:File=%s is not a regular file\n", path);
        return refuse(ctx, record, recordSize, "not a regular file");
    }
    const size_t size = static_cast<size_t>(st.st_size);
    if (size > kXmlMaxFileSize) {
        print(ctx, " ERROR:File=%s of %zu bytes is above the bound of %zu\n", path, size,
              kXmlMaxFileSize);
        return refuse(ctx, record, recordSize, "%zu bytes, above the bound of %zu", size,
                      kXmlMaxFileSize);
    }
    // The extra byte keeps the request above zero: calloc may return null for zero bytes, and an
    // empty file would then look like a lack of memory.
    std::unique_ptr<char, decltype(&free)> buf(static_cast<char*>(calloc(size + 1, 1)), free);
    if (!buf) {
        print(ctx, "Calloc failed\n");
        return refuse(ctx, record, recordSize, "no memory for %zu bytes", size);
    }
    // The non-blocking mode was needed for the open alone; the reads below expect ordinary
    // blocking behaviour.
    fcntl(fd.fd, F_SETFL, fcntl(fd.fd, F_GETFL) & ~O_NONBLOCK);
    size_t got = 0;
    // read may return less than asked or be interrupted by a signal, so it is repeated until size
    // bytes are in, the file ends or an error occurs.
    while (got < size) {
        ssize_t n = read(fd.fd, buf.get() + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    // Reached on a read error or when the file shrank after fstat; a partial document is not
    // parsed.
    if (got != size) {
        print(ctx, "Error while reading the file=%s : items read=%d\n", path, static_cast<int>(got));
        return refuse(ctx, record, recordSize, "read %zu of %zu bytes", got, size);
    }
    return parseXmlText(path, buf.get(), size, ctx, table, record, recordSize, decl);
}
