/*
 * Checks the CRC-32 against fixed values, in pieces against one call, and for a single changed
 * bit.
 */
#include "cfg_crc32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct CrcCase {
    std::string input;
    uint32_t crc;
};

// Reference values of CRC-32/BZIP2.
const CrcCase kCases[] = {
    {"", 0x00000000u},
    {"123456789", 0xFC891918u},
    {"a", 0x19939B6Bu},
    {"The quick brown fox jumps over the lazy dog", 0x459DEE61u},
    {std::string(1, '\0'), 0xB1F7404Bu},
    {std::string(4, '\xFF'), 0xFFFFFFFFu},
};

TEST(Crc32, KnownVectorsMatch) {
    for (const auto& c : kCases)
        EXPECT_EQ(computeCrc32(c.input.data(), c.input.size()), c.crc) << "input \"" << c.input << "\"";
}

TEST(Crc32, PiecewiseUpdateEqualsOneShot) {
    std::vector<uint8_t> buf(1000);
    // 31 is odd, so the pattern repeats only after 256 bytes and a piece taken from the wrong
    // place shows.
    for (size_t i = 0; i < buf.size(); ++i)
        buf[i] = static_cast<uint8_t>(i * 31 + 7);
    uint32_t reg = crc32Begin();
    reg = crc32Update(reg, buf.data(), 333);
    reg = crc32Update(reg, buf.data() + 333, buf.size() - 333);
    EXPECT_EQ(crc32End(reg), computeCrc32(buf.data(), buf.size()));
}

TEST(Crc32, SingleBitFlipChangesResult) {
    std::vector<uint8_t> buf(131072, 0x5A);
    const uint32_t before = computeCrc32(buf.data(), buf.size());
    // The position lies above 65535, and the length cut to 16 bits would be 0, so a loop with a
    // 16-bit count would miss the change.
    buf[70000] ^= 0x10;
    EXPECT_NE(computeCrc32(buf.data(), buf.size()), before);
}

}  // namespace
