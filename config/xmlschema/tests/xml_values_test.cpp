// Value types on a small table of one element per type: limits, one past
// them, names, decimals, texts at and past their width, empty text.
#include <cmath>
#include <variant>

#include "../xml_table_build.h"
#include "xml_test_util.h"

namespace {

using ::testing::HasSubstr;

// The field widths set the limits under test: text keeps 7 bytes and a closing zero.
struct ValueRecord {
    char text[8];
    uint8_t u8;
    int8_t s8;
    uint16_t u16;
    uint32_t u32;
    int32_t s32;
    float f32;
    uint32_t yn;
};

#define V(f, ty) XML_VAL(ValueRecord, f, ty, XML_GROUP_NONE)
// The empty last entry has a null name, which is where the driver's walks over a table stop.
const XmlElement kValues[] = {
    V(text, XML_TYPE_TEXT), V(u8, XML_TYPE_U8),     V(s8, XML_TYPE_S8),
    V(u16, XML_TYPE_U16),   V(u32, XML_TYPE_U32),   V(s32, XML_TYPE_S32),
    V(f32, XML_TYPE_FLOAT), V(yn, XML_TYPE_NAME),   {},
};
#undef V
// The size spans the whole record, so the driver's bounds check on the root passes exactly when
// the caller gives a full ValueRecord.
const XmlElement kRoot[] = {
    {.name = "v", .size = sizeof(ValueRecord), .type = XML_TYPE_CONTAINER, .children = kValues},
    {},
};

// What one element's text gives: a number, a float, a stored text, or a
// failure whose message holds the given words.
struct Fails {
    const char* words;
};
using Expect = std::variant<int64_t, float, std::string, Fails>;

struct ValueCase {
    const char* element;
    std::string text;
    Expect expect;
};

// GoogleTest prints a parameter with this operator, so a failing case shows its element and text
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const ValueCase& c) {
    return os << c.element << "=\"" << c.text << "\"";
}

// Any name not listed falls through to yn. The text and f32 cases do not get here, since their
// expected value is a string or a float.
int64_t numberOf(const ValueRecord& r, const std::string& el) {
    if (el == "u8") return r.u8;
    if (el == "s8") return r.s8;
    if (el == "u16") return r.u16;
    if (el == "u32") return r.u32;
    if (el == "s32") return r.s32;
    return r.yn;
}

class XmlValueTest : public XmlTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(XmlValueTest, ElementTextIsConvertedOrFailsTheParse) {
    // Each type reads its whole range and refuses one past it and what is
    // not a number, naming the element and line; texts are cut at size - 1.
    const ValueCase& c = GetParam();
    const std::string doc = std::string("<v>\n<") + c.element + ">" + c.text + "</" + c.element +
                            ">\n</v>";
    ValueRecord rec;
    // The fill makes the record visibly dirty, so the all-zero check after a failure proves that
    // the driver cleared it.
    memset(&rec, 0xA5, sizeof rec);
    int rc = parseText(doc, kRoot, rec);
    const std::string out = output();
    if (const Fails* f = std::get_if<Fails>(&c.expect)) {
        EXPECT_EQ(rc, -1);
        // A failure prints two lines: the first names the file, here the "text" that parseText
        // passes, and the second gives the reason, the element and the line.
        EXPECT_THAT(out, HasSubstr(" ERROR:RxParse(File=text)\n"));
        EXPECT_THAT(out, HasSubstr(std::string(" ERROR:element ") + c.element + ": "));
        EXPECT_THAT(out, HasSubstr(f->words));
        EXPECT_THAT(out, HasSubstr("at line 2\n"));
        EXPECT_TRUE(allZero(&rec, sizeof rec));
        return;
    }
    ASSERT_EQ(rc, 0) << out;
    // The alternative held by the variant picks the field to compare: an integer goes through
    // numberOf, a float reads f32, a string reads text up to its first zero.
    if (const int64_t* n = std::get_if<int64_t>(&c.expect))
        EXPECT_EQ(numberOf(rec, c.element), *n);
    else if (const float* f = std::get_if<float>(&c.expect))
        EXPECT_FLOAT_EQ(rec.f32, *f);
    else
        EXPECT_EQ(std::string(rec.text, strnlen(rec.text, sizeof rec.text)),
                  std::get<std::string>(c.expect));
}

// These are fragments of the driver's messages, so rewording a message in storeValue breaks the
// cases that use them.
const Fails kNotNumber{"is not a number"};
const Fails kRange{"does not fit"};
const Fails kNotName{"is not one of No, Yes, Unknown"};

// Some cases pin down one step each. The 20 digits ending in 42 pass because leading zeros add
// nothing to the value. In 1&#50;3 the character reference stands for the digit 2, and the pieces
// have to be joined to 123. Six letters and a two-byte character make 8 bytes for 7 places, so the
// whole character is dropped and six letters stay. Markup inside a value is skipped with its
// content, which leaves abcd.
INSTANTIATE_TEST_SUITE_P(
    Types, XmlValueTest,
    ::testing::Values(
        ValueCase{"u8", "0", int64_t{0}}, ValueCase{"u8", "255", int64_t{255}},
        ValueCase{"u8", "256", kRange}, ValueCase{"u8", "-1", kRange},
        ValueCase{"u8", "-0", int64_t{0}}, ValueCase{"u8", "+7", int64_t{7}},
        ValueCase{"u8", "\n\t  12  \n", int64_t{12}}, ValueCase{"u8", "", int64_t{0}},
        ValueCase{"u8", "   ", int64_t{0}}, ValueCase{"u8", "0x10", kNotNumber},
        ValueCase{"u8", "1 2", kNotNumber}, ValueCase{"u8", "+", kNotNumber},
        ValueCase{"u8", "seven", kNotNumber},
        ValueCase{"s8", "-128", int64_t{-128}}, ValueCase{"s8", "127", int64_t{127}},
        ValueCase{"s8", "128", kRange}, ValueCase{"s8", "-129", kRange},
        ValueCase{"u16", "65535", int64_t{65535}}, ValueCase{"u16", "65536", kRange},
        ValueCase{"u32", "4294967295", int64_t{4294967295}},
        ValueCase{"u32", "4294967296", kRange}, ValueCase{"u32", "-1", kRange},
        ValueCase{"u32", "00000000000000000042", int64_t{42}},
        ValueCase{"s32", "-2147483648", int64_t{-2147483648}},
        ValueCase{"s32", "2147483647", int64_t{2147483647}},
        ValueCase{"s32", "2147483648", kRange}, ValueCase{"s32", "-2147483649", kRange},
        ValueCase{"s32", "99999999999999999999999999", kRange},
        ValueCase{"s32", "1&#50;3", int64_t{123}},
        ValueCase{"f32", "1.25", 1.25f}, ValueCase{"f32", "-0.5", -0.5f},
        ValueCase{"f32", " 3 ", 3.0f}, ValueCase{"f32", "1e3", 1000.0f},
        ValueCase{"f32", "", 0.0f}, ValueCase{"f32", "1,5", kNotNumber},
        ValueCase{"f32", "nan", kNotNumber}, ValueCase{"f32", "inf", kNotNumber},
        ValueCase{"f32", "0x1p3", kNotNumber}, ValueCase{"f32", "1e39", kRange},
        ValueCase{"yn", "No", int64_t{XML_NO}}, ValueCase{"yn", "Yes", int64_t{XML_YES}},
        ValueCase{"yn", "Unknown", int64_t{XML_UNKNOWN}},
        ValueCase{"yn", " Yes\n", int64_t{XML_YES}}, ValueCase{"yn", "", int64_t{XML_NO}},
        ValueCase{"yn", "yes", kNotName}, ValueCase{"yn", "Maybe", kNotName},
        ValueCase{"text", "", std::string("")}, ValueCase{"text", "1234567", std::string("1234567")},
        ValueCase{"text", "12345678", std::string("1234567")},
        ValueCase{"text", "abcdefghijklmnop", std::string("abcdefg")},
        ValueCase{"text", "  x  ", std::string("  x  ")},
        ValueCase{"text", "a&amp;b&lt;c", std::string("a&b<c")},
        ValueCase{"text", "ab<![CDATA[<c>]]>d", std::string("ab<c>d")},
        ValueCase{"text", "aaaaa\xC3\xA9", std::string("aaaaa\xC3\xA9")},
        ValueCase{"text", "aaaaaa\xC3\xA9", std::string("aaaaaa")},
        ValueCase{"text", "ab<b>skipped</b>cd", std::string("abcd")}));

class XmlDriverTest : public XmlTest {};

TEST_F(XmlDriverTest, NumberTextOfAnyLengthOfBlanksIsTrimmed) {
    // Blanks before and after a number are dropped however many there are.
    ValueRecord rec;
    // Both runs of blanks are far longer than the 64 bytes the driver keeps of a number. The
    // leading ones must not use up that space, and the trailing ones must not count as overflow.
    const std::string doc =
        "<v><u32>" + std::string(5000, ' ') + "77" + std::string(5000, '\n') + "</u32></v>";
    ASSERT_EQ(parseText(doc, kRoot, rec), 0) << output();
    EXPECT_EQ(rec.u32, 77u);
}

TEST_F(XmlDriverTest, ALaterOccurrenceReplacesTheWholeField) {
    // A single element given twice keeps the second value, with nothing of
    // a longer first one left behind.
    ValueRecord rec;
    ASSERT_EQ(parseText("<v><text>abcdefg</text><text>xy</text><u8>1</u8><u8>2</u8></v>", kRoot,
                        rec),
              0);
    // Only xy may remain: bytes 2 to 7 have to be zero, which STREQ alone would not show because
    // it stops at the first zero.
    EXPECT_TRUE(allZero(rec.text + 2, sizeof rec.text - 2));
    EXPECT_STREQ(rec.text, "xy");
    EXPECT_EQ(rec.u8, 2);
}

TEST_F(XmlDriverTest, ContextWithoutStreamPrintsToStandardOutput) {
    // A context made without a stream prints the driver's lines on
    // standard output.
    XmlParseContext* ctx = createXmlParseContext(nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    ValueRecord rec;
    ::testing::internal::CaptureStdout();
    const std::string doc = "<v><u8>3</u8></v>";
    int rc = parseXmlText("mem.xml", doc.data(), doc.size(), ctx, kRoot, &rec, sizeof rec, nullptr);
    // The text is taken before the assertions, so that the capture has ended when one of them
    // prints a failure.
    const std::string out = ::testing::internal::GetCapturedStdout();
    releaseXmlParseContext(ctx);
    EXPECT_EQ(rc, 0);
    // The driver writes this line in two prints, and the exact comparison also shows that nothing
    // else was printed.
    EXPECT_EQ(out, "Parse Result: File=mem.xml Parsed Successfully\n");
    EXPECT_EQ(rec.u8, 3);
}

}  // namespace
