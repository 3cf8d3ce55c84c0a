// The XML parse driver of the configuration service: element tables bind tag
// names to places in a fixed parse record, and one call reads a whole file
// into that record. prefsd's XML import and provfetch's provisioning files
// read XML only through here (config/xmlschema, on expat).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// --- Value types ---------------------------------------------------------------
// An element absent from the file leaves its bytes of the cleared record zero.
// Numbers are decimal, blanks around them trimmed, empty text reads 0; text
// that is not a number or does not fit the type fails the parse.
enum XmlValueType : uint8_t {
    XML_TYPE_TEXT = 0,        // up to size - 1 bytes, NUL-terminated
    XML_TYPE_U8 = 6,          // 0 .. 255
    XML_TYPE_U16 = 7,         // 0 .. 65535
    XML_TYPE_U32 = 8,         // 0 .. 4294967295
    XML_TYPE_S8 = 9,          // -128 .. 127
    XML_TYPE_S32 = 11,        // -2147483648 .. 2147483647
    XML_TYPE_FLOAT = 21,      // a decimal number stored as single precision
    XML_TYPE_NAME = 25,       // a name of the value list below, stored as u32
    XML_TYPE_CONTAINER = 33,  // child elements laid out by the child table
};

// The one value list of type 25: "No" = 0, "Yes" = 1, "Unknown" = 2.
enum XmlYesNo : uint32_t { XML_NO = 0, XML_YES = 1, XML_UNKNOWN = 2 };

// Which presence callback records an element (0: none).
enum XmlGroup : uint8_t {
    XML_GROUP_NONE = 0,
    XML_GROUP_PROFILE,        // ProfileNumber, ProfileName, ProfileEnabled
    XML_GROUP_WLAN,
    XML_GROUP_NETWORK,
    XML_GROUP_USB,
    XML_GROUP_MISC,
    XML_GROUP_TRACE,
    XML_GROUP_GLOBAL_MODE,
    XML_GROUP_PERIOD,
    XML_GROUP_WAVELINK,
    XML_GROUP_SERVICES,       // phoneService/url
    XML_GROUP_UI_WORDS,       // the display settings of three places, adminPassword
    XML_GROUP_COUNT,
};

// --- Element tables --------------------------------------------------------------
// A table is an array of entries ended by one whose name is null. The entries
// of a parse call's table are the root elements it accepts.
//
// Beyond name, offset, size, type, group and children:
// - count/stride: count > 1 makes the element repeated: its k-th occurrence
//   (document order, per parent) has its area at offset + k * stride; those
//   past count are skipped with their content. count 0 or 1: one place, a
//   later occurrence overwrites it.
// - XML_EL_NUMBERED: name is a prefix and the tag is that prefix followed by
//   1 to 9 decimal digits ("GChannel" matches "GChannel11"); the number is
//   stored as u32 in the first four bytes of the element's area.
// - attributes: attribute bindings, offsets relative to the element's area;
//   attributes without a binding are ignored.
enum XmlElementFlag : uint8_t { XML_EL_NUMBERED = 0x1 };

struct XmlAttribute {
    const char* name;        // null ends the list
    uint32_t offset;
    uint32_t size;
    uint8_t type;            // a value type, not a container
};

struct XmlElement {
    const char* name;        // matched exactly (case-sensitive); null ends the table
    uint32_t offset;         // relative to the parent's area (roots: to the record)
    uint32_t size;           // text: buffer with its NUL; number: its width;
                             // container: its area (one occurrence)
    uint8_t type;            // XmlValueType
    uint8_t group;           // XmlGroup
    uint8_t flags;           // XmlElementFlag
    uint16_t count;
    uint32_t stride;
    const XmlElement* children;      // containers
    const XmlAttribute* attributes;
};

// Checks a table against its record size: every area inside its parent and the
// record, number sizes matching their types, repeats fitting, sibling areas
// apart, names unique per container. 0, or -1 with the reason in why.
int checkXmlTable(const XmlElement* table, size_t recordSize, char* why, size_t whyLen);

// --- Presence callbacks ------------------------------------------------------------
struct XmlSeenEvent {
    const char* name;        // the table's name of the element
    uint8_t group;
    size_t offset;           // where its area or value lies in the record
    FILE* out;               // the driver's message stream
};
using XmlSeenFn = void (*)(void* user, uint8_t* record, const XmlSeenEvent& ev);

// Called for every element of a group once it has been read whole and stored;
// begin is called after the record is cleared, before the first element.
struct XmlSeenHooks {
    void (*begin)(void* user, uint8_t* record);
    XmlSeenFn seen[XML_GROUP_COUNT];
    void* user;
};

// --- The parse call ------------------------------------------------------------------
// Encoding codes of the XML declaration. Expat's own encodings are the only
// ones accepted; others fail the parse. Text in the record is UTF-8 for codes
// 0 and 1, and ISO-8859-1 (one byte a character, as in the file) for 2 and 3.
enum XmlEncoding : uint32_t {
    XML_ENC_UTF8 = 0,        // also: no declaration, or one without an encoding
    XML_ENC_UTF16 = 1,
    XML_ENC_ISO8859_1 = 2,
    XML_ENC_US_ASCII = 3,
};

struct XmlDeclaration {
    uint32_t encoding;       // XmlEncoding
    uint32_t declared;       // 1 when the file starts with an XML declaration
};

// Files above this are refused before they are read: the largest provisioning
// file, a dictionary of 1,500 phrases of 65 four-byte characters with its
// markup, is about 600 KB.
inline constexpr size_t kXmlMaxFileSize = 2 * 1024 * 1024;
// Elements open at once, known or not; the deepest table has 8 levels.
inline constexpr int kXmlMaxDepth = 32;

struct XmlParseContext;

// A context carries the presence callbacks (copied; null for none) and the
// message stream (null: standard output). One thread uses it at a time.
// Creation failure prints "@ AllegroTaskInitMemory returned null, exiting".
XmlParseContext* createXmlParseContext(const XmlSeenHooks* hooks, FILE* out);
void releaseXmlParseContext(XmlParseContext* ctx);

// Reads the file at path whole and parses it by table into record (cleared
// first). Returns 0, or -1 with the record all zero. A file above
// kXmlMaxFileSize, a document that ends before its root closes, a root not in
// the table, a bad number or value name, an encoding other than expat's own,
// an external entity, an undefined entity and nesting deeper than kXmlMaxDepth
// all fail. The driver's messages go to the context's stream. decl, when
// given, receives the XML declaration's values.
int parseXmlFile(const char* path, XmlParseContext* ctx, const XmlElement* table, void* record,
                 size_t recordSize, XmlDeclaration* decl);

// The same on text already in memory (name stands for the file in messages).
int parseXmlText(const char* name, const char* text, size_t length, XmlParseContext* ctx,
                 const XmlElement* table, void* record, size_t recordSize, XmlDeclaration* decl);

// Why the last parse failed ("" after a success), for callers that log it.
const char* xmlParseError(const XmlParseContext* ctx);
