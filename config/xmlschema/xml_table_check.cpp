// Consistency check of an element table against its record.
#include <cstdarg>
#include <cstring>

#include "xml_schema.h"

namespace {

// Validates an element table before it is relied on to address a record. checkXmlTable starts a
// depth-first walk in which checkLevel tests the entries of one container, calls checkAttributes
// and checkValue, and descends into children with the container's size as their area. Failures go
// through bad, whose false result unwinds the walk at the first fault, while this structure
// carries the caller's message buffer along.
struct Check {
    char* why;
    size_t whyLen;
    bool ok = true;
};

// The result is false in every case, so callers can report and fail in one expression. Only the
// first message is written, cut to fit the buffer.
__attribute__((format(printf, 2, 3))) bool bad(Check& c, const char* fmt, ...) {
    if (c.ok && c.why && c.whyLen) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(c.why, c.whyLen, fmt, ap);
        va_end(ap);
    }
    c.ok = false;
    return false;
}

// 0 means the type has no fixed width; text is handled by checkValue before it gets here.
uint32_t widthOf(uint8_t type) {
    switch (type) {
    case XML_TYPE_U8:
    case XML_TYPE_S8: return 1;
    case XML_TYPE_U16: return 2;
    case XML_TYPE_U32:
    case XML_TYPE_S32:
    case XML_TYPE_FLOAT:
    case XML_TYPE_NAME: return 4;
    default: return 0;
    }
}

bool checkValue(Check& c, const char* name, uint8_t type, uint32_t size) {
    if (type == XML_TYPE_TEXT)
        return size >= 2 || bad(c, "%s: a text needs at least 2 bytes", name);
    uint32_t w = widthOf(type);
    if (w == 0)
        return bad(c, "%s: unknown value type %u", name, type);
    return size == w || bad(c, "%s: type %u needs %u bytes, not %u", name, type, w, size);
}

// The bytes an entry covers in its parent's area, all repeats included.
uint64_t extent(const XmlElement& e) {
    // Widening to 64 bits keeps a large offset from wrapping past the area test. Offset 100, count
    // 3, stride 20 and size 16 give 100 + 40 + 16 = 156, without the gap after the last repeat.
    if (e.count > 1)
        return uint64_t{e.offset} + uint64_t{e.count - 1u} * e.stride + e.size;
    return uint64_t{e.offset} + e.size;
}

bool checkAttributes(Check& c, const XmlElement& e) {
    for (const XmlAttribute* a = e.attributes; a && a->name; ++a) {
        if (!checkValue(c, a->name, a->type, a->size))
            return false;
        if (uint64_t{a->offset} + a->size > e.size)
            return bad(c, "%s/@%s lies outside its element", e.name, a->name);
        if ((e.flags & XML_EL_NUMBERED) && a->offset < 4)
            return bad(c, "%s/@%s overlaps the element's number", e.name, a->name);
        for (const XmlAttribute* b = e.attributes; b != a; ++b) {
            if (strcmp(a->name, b->name) == 0)
                return bad(c, "%s/@%s bound twice", e.name, a->name);
            // Both ranges already passed the 64-bit test against the element's size, so these sums
            // cannot wrap. Ranges that merely touch are accepted.
            if (a->offset < b->offset + b->size && b->offset < a->offset + a->size)
                return bad(c, "%s/@%s overlaps @%s", e.name, a->name, b->name);
        }
    }
    return true;
}

// Roots are alternatives, so only their names must differ.
bool checkLevel(Check& c, const XmlElement* t, uint64_t area, int depth, bool roots) {
    // This also stops the recursion when a table reaches itself through its children.
    if (depth > kXmlMaxDepth)
        return bad(c, "tables nest deeper than %d", kXmlMaxDepth);
    // A null name ends the table, so each level needs that closing entry.
    for (size_t i = 0; t[i].name; ++i) {
        const XmlElement& e = t[i];
        if (e.group >= XML_GROUP_COUNT)
            return bad(c, "%s: unknown group %u", e.name, e.group);
        if (e.count > 1 && e.stride < e.size)
            return bad(c, "%s: stride %u below size %u", e.name, e.stride, e.size);
        if (extent(e) > area)
            return bad(c, "%s: ends at %llu, past its area of %llu", e.name,
                       static_cast<unsigned long long>(extent(e)),
                       static_cast<unsigned long long>(area));
        if ((e.flags & XML_EL_NUMBERED) && e.size < 4)
            return bad(c, "%s: a numbered element needs 4 bytes for its number", e.name);
        for (size_t j = 0; j < i; ++j) {
            const XmlElement& o = t[j];
            if (strcmp(e.name, o.name) == 0)
                return bad(c, "%s: named twice in one container", e.name);
            // A repeated element counts as one solid block, so a sibling placed in its stride gaps
            // is rejected too.
            if (!roots && e.offset < extent(o) && o.offset < extent(e))
                return bad(c, "%s overlaps %s", e.name, o.name);
        }
        if (!checkAttributes(c, e))
            return false;
        if (e.type == XML_TYPE_CONTAINER) {
            if (!e.children && !e.attributes)
                return bad(c, "%s: a container without children or attributes", e.name);
            // Child offsets are relative to one occurrence of the container, hence its size and
            // not its extent.
            if (e.children && !checkLevel(c, e.children, e.size, depth + 1, false))
                return false;
        } else if (!checkValue(c, e.name, e.type, e.size) ||
                   (e.children && !bad(c, "%s: a value with children", e.name))) {
            return false;
        }
    }
    return true;
}

}  // namespace

int checkXmlTable(const XmlElement* table, size_t recordSize, char* why, size_t whyLen) {
    Check c{why, whyLen};
    // A table that passes leaves an empty message.
    if (why && whyLen)
        why[0] = 0;
    if (!table || !table[0].name)
        return bad(c, "empty table") ? 0 : -1;
    return checkLevel(c, table, recordSize, 1, true) ? 0 : -1;
}
