// The kit stand-in's protocol reader and writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dmk_proto.h"

namespace {

// One row of the parser table: the line as it is fed in, the code the parser must return, and the
// kind and text that must then stand in the output record. A refused row expects kind 0 and an
// empty text.
struct ParseCase {
    const char* line;
    int error;
    int kind;
    const char* text;
};

// Every server line is either one command of the protocol or one clear refusal.
TEST(DmkProto, ServerLinesParseOrAreRefusedWithTheirReason) {
    const ParseCase cases[] = {
        {"RUN", DMK_PE_OK, DMK_SRV_RUN, ""},
        {"RUN OVERRIDE", DMK_PE_OK, DMK_SRV_RUN_OVERRIDE, ""},
        {"MSG hello%20world", DMK_PE_OK, DMK_SRV_MSG, "hello world"},
        {"BEEP a%0Ab%25c", DMK_PE_OK, DMK_SRV_BEEP, "a\nb%c"},
        {"STAT x", DMK_PE_OK, DMK_SRV_STAT, "x"},
        {"CFG %7e", DMK_PE_OK, DMK_SRV_CFG, "~"},
        {"BYE", DMK_PE_OK, DMK_SRV_BYE, ""},
        {"RUN NOW", DMK_PE_EXTRA, 0, ""},
        {"BYE now", DMK_PE_EXTRA, 0, ""},
        {"MSG a b", DMK_PE_EXTRA, 0, ""},
        {"MSG", DMK_PE_MISSING, 0, ""},
        {"MSG ", DMK_PE_MISSING, 0, ""},
        {"MSG a%2", DMK_PE_ENCODING, 0, ""},
        {"MSG a%zz", DMK_PE_ENCODING, 0, ""},
        {"MSG a%00b", DMK_PE_ENCODING, 0, ""},
        {"MSG a\tb", DMK_PE_ENCODING, 0, ""},
        {"MSG \xc3\xa9", DMK_PE_ENCODING, 0, ""},
        {"PACKAGE http://x/y.pkg", DMK_PE_REFUSED, 0, ""},
        {"SCRIPT rm%20-rf%20/", DMK_PE_REFUSED, 0, ""},
        {"EXEC /bin/sh", DMK_PE_REFUSED, 0, ""},
        {"INSTALL", DMK_PE_REFUSED, 0, ""},
        {"msg hello", DMK_PE_UNKNOWN, 0, ""},
        {"", DMK_PE_UNKNOWN, 0, ""},
        {" RUN", DMK_PE_UNKNOWN, 0, ""},
        {"RUNX", DMK_PE_UNKNOWN, 0, ""},
    };
    for (const ParseCase& c : cases) {
        DmkServerLine m{};
        // The length is passed apart from the text, and the record is zeroed anew for each row, so
        // no row can pass on what the one before it left there.
        EXPECT_EQ(dmkProto_parse(c.line, strlen(c.line), &m), c.error) << c.line;
        EXPECT_EQ(m.kind, c.kind) << c.line;
        EXPECT_STREQ(m.text, c.text) << c.line;
    }
    DmkServerLine m{};
    // The command word and its space add four bytes to DMK_LINE_MAX, so this line is over the
    // limit although its form is that of a good MSG.
    const std::string huge = "MSG " + std::string(DMK_LINE_MAX, 'a');
    EXPECT_EQ(dmkProto_parse(huge.data(), huge.size(), &m), DMK_PE_TOO_LONG);
    // The loop runs up to and including DMK_PE_COUNT, so the first number past the codes must give
    // a text too, not just the codes themselves.
    for (int e = 0; e <= DMK_PE_COUNT; ++e)
        EXPECT_TRUE(dmkProto_errorText(e)[0]) << e;
}

// What the kit encodes comes back the same from the reader, and only printable bytes travel.
TEST(DmkProto, EncodingRoundTripsAndFailsWhenItDoesNotFit) {
    // The texts cover plain letters, a space, a line break and a percent sign, bytes outside the
    // printable range, and the empty text, which must encode to length 0.
    for (const char* text : {"ZRMoskG", "a b\nc%d", "\x01\x7f\xff", ""}) {
        char enc[64], dec[64];
        const int n = dmkProto_encode(text, enc, sizeof enc);
        ASSERT_GE(n, 0) << text;
        for (int i = 0; i < n; ++i)
            EXPECT_TRUE(enc[i] > 0x20 && enc[i] < 0x7f) << text;
        ASSERT_EQ(dmkProto_decode(enc, static_cast<size_t>(n), dec, sizeof dec), static_cast<int>(strlen(text)));
        EXPECT_STREQ(dec, text);
    }
    char small[4];
    // The space becomes %20, so the result "a%20b" needs five bytes and the NUL, six in all, where
    // four are there.
    EXPECT_EQ(dmkProto_encode("a b", small, sizeof small), -1) << "3 bytes of escape and the NUL";
    // Three letters and the NUL fill the four bytes exactly, which is the largest result that
    // fits.
    EXPECT_EQ(dmkProto_encode("abc", small, sizeof small), 3);
    EXPECT_EQ(dmkProto_decode("abcd", 4, small, sizeof small), -1);
}

struct Seen {
    std::vector<std::string> lines;
    int tooLong = 0;
};

// The reader's callback. The context is a Seen; an overlong line is only counted, and its bytes
// are not looked at.
void collect(const char* line, size_t len, bool tooLong, void* ctx) {
    Seen* s = static_cast<Seen*>(ctx);
    if (tooLong)
        ++s->tooLong;
    else
        s->lines.emplace_back(line, len);
}

// Lines are whole whatever the reads cut, "\r\n" ends a line too, and a line too long is
// reported once and skipped up to its end, the next one read as usual.
TEST(DmkProto, TheLineReaderCutsTheStreamAndSkipsOverlongLines) {
    DmkLineBuf b{};
    Seen s;
    const std::string stream = "RUN\r\nMSG a" + std::string(2000, 'x') + "\nBYE\n\nMSG b";
    // Pieces of seven bytes cut the stream inside words: the first piece is "RUN\r\nMS", so one
    // read ends a line and begins the next.
    for (size_t i = 0; i < stream.size(); i += 7)
        dmkProto_feed(&b, stream.data() + i, std::min<size_t>(7, stream.size() - i), collect, &s);
    // The empty entry is the empty line after BYE. "MSG b" is not there yet, since its line break
    // has not been fed.
    EXPECT_EQ(s.lines, (std::vector<std::string>{"RUN", "BYE", ""}));
    EXPECT_EQ(s.tooLong, 1);
    dmkProto_feed(&b, "\n", 1, collect, &s);
    EXPECT_EQ(s.lines.back(), "MSG b") << "the partial line waited for its end";

    DmkLineBuf edge{};
    Seen e;
    const std::string longest(DMK_LINE_MAX - 1, 'y');
    // The line of DMK_LINE_MAX - 1 bytes and its line break make up exactly DMK_LINE_MAX; the next
    // call feeds one byte more into the same buffer.
    dmkProto_feed(&edge, (longest + "\n").data(), DMK_LINE_MAX, collect, &e);
    dmkProto_feed(&edge, (longest + "y\n").data(), DMK_LINE_MAX + 1, collect, &e);
    EXPECT_EQ(e.lines.size(), 1u) << "a line of the limit with its end is taken";
    EXPECT_EQ(e.tooLong, 1) << "one byte more is not";
}

}  // namespace
