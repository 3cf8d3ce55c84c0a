/*
 * Checks C_DecodeBase64 with a table of inputs and results, then its length-only, null-input and
 * small-buffer cases.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sec_req_api.h"

namespace {

// len goes in as the buffer's size and comes back as the decoded length; out is left alone on
// failure.
int decode(const std::string& in, std::string* out) {
    unsigned char buf[256];
    unsigned int len = sizeof buf;
    const int r = C_DecodeBase64(buf, &len, reinterpret_cast<const unsigned char*>(in.data()),
                                 static_cast<unsigned int>(in.size()));
    if (r == 0 && out)
        out->assign(reinterpret_cast<char*>(buf), len);
    return r;
}

// "+/+/" covers the last two letters of the alphabet: 62, 63, 62, 63 in six bits each make the
// bytes fb ff bf.
TEST(Base64, DecodesPaddedGroupsAndSkipsLineBreaks) {
    struct Case {
        const char* in;
        int result;
        const char* out;
    } cases[] = {
        {"", 0, ""},
        {"aGVsbG8=", 0, "hello"},
        {"aGVs\r\nbG8=", 0, "hello"},
        {"aGVsbA==", 0, "hell"},
        {"aGVs", 0, "hel"},
        {"aGVsbA=", -2, nullptr},   // two characters need "=="
        {"aGVsb", -2, nullptr},     // a final group of one
        {"aGVsbA", -2, nullptr},    // unpadded
        {"aGV*", -2, nullptr},
        {"a===", -2, nullptr},
        {"aGVsbG8=trailing", 0, "hello"},  // the first "=" ends the data
        {"+/+/", 0, "\xfb\xff\xbf"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(decode(c.in, &out), c.result) << c.in;
        // A null out marks a failing case, where only the result counts.
        if (c.out) {
            EXPECT_EQ(out, std::string(c.out)) << c.in;
        }
    }
}

TEST(Base64, NullOutputGivesTheLengthAndNullInputFails) {
    unsigned int len = 0;
    // Eight characters with one "=" stand for 6 - 1 = 5 bytes.
    EXPECT_EQ(C_DecodeBase64(nullptr, &len, reinterpret_cast<const unsigned char*>("aGVsbG8="), 8), 0);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(C_DecodeBase64(nullptr, &len, nullptr, 4), -1);
    unsigned char small[2];
    len = sizeof small;
    // Five bytes do not fit into two: -2, as for malformed text, while null input gives -1.
    EXPECT_EQ(C_DecodeBase64(small, &len, reinterpret_cast<const unsigned char*>("aGVsbG8="), 8), -2);
}

}  // namespace
