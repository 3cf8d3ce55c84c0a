// The manufacturing record parser on small records built here byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cfg_crc32.h"
#include "cfg_mfg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stores v most significant byte first, so 0x01020304 at offset 100 becomes 01 02 03 04. The four
// bytes must already exist, since b is not grown here.
void be32(Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

struct Item {
    std::string name;
    Bytes value;
};

// The closing NUL is part of the value and counts in the item's length: "4660" gives five bytes.
Bytes textValue(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// A record: head, fixed part, items, then `pad` bytes of erased flash.
Bytes record(const std::vector<Item>& items, size_t pad = 64) {
    // The zero fill ends the text fields: the copies below bring no NUL of their own, and each
    // text is followed by bytes left at zero.
    Bytes r(12 + 156, 0);
    std::memcpy(r.data(), "MFG1", 4);
    std::memcpy(r.data() + 12, "ZR-MoskG", 8);           // pid
    std::memcpy(r.data() + 32, "V01", 3);                // vid
    std::memcpy(r.data() + 36, "FCH1234ABCD", 11);       // sn
    std::memcpy(r.data() + 48, "00:1b:2c:3d:4e:5f", 17); // mac
    be32(r, 100, 0x01020304);                            // cfg_bits
    std::memcpy(r.data() + 104, "TERMA1-DEFAULT.LOADS", 20);
    for (const Item& it : items) {
        r.insert(r.end(), it.name.begin(), it.name.end());
        r.push_back(0);
        // The value length is two bytes, high byte first: 5000 is 0x1388 and is stored as 13 88.
        r.push_back(uint8_t(it.value.size() >> 8));
        r.push_back(uint8_t(it.value.size()));
        r.insert(r.end(), it.value.begin(), it.value.end());
    }
    // The length counts what follows the 12-byte head, so a record without items has 156. It is
    // taken before the pad goes on, which keeps the erased bytes out of both the length and the
    // CRC.
    uint32_t length = static_cast<uint32_t>(r.size() - 12);
    be32(r, 4, length);
    be32(r, 8, computeCrc32(r.data() + 12, length));
    r.insert(r.end(), pad, 0xFF);
    return r;
}

// Makes the CRC fit the length now in the head, so a test must patch the length first. That length
// has to stay inside the buffer, because the CRC reads that many bytes after the head.
void reseal(Bytes& r) {
    uint32_t length = uint32_t{r[4]} << 24 | uint32_t{r[5]} << 16 | uint32_t{r[6]} << 8 | r[7];
    be32(r, 8, computeCrc32(r.data() + 12, length));
}

TEST(MfgRecord, ARecordWithoutItemsFillsTheFixedPart) {
    Bytes r = record({});
    MfgInfo info{};
    MfgVar var{};
    ASSERT_EQ(cfgParseMfgRecord(r.data(), r.size(), info, var), MFG_OK);
    EXPECT_STREQ(info.pid, "ZR-MoskG");
    EXPECT_STREQ(info.sn, "FCH1234ABCD");
    EXPECT_STREQ(info.mac, "00:1b:2c:3d:4e:5f");
    EXPECT_STREQ(info.default_load, "TERMA1-DEFAULT.LOADS");
    EXPECT_EQ(info.cfg_bits, 0x01020304u);
    EXPECT_EQ(var.valid, 0u);
}

TEST(MfgRecord, VariablesDecodeByName) {
    // A size above 255 needs both length bytes, so a parser that misread either one would miss the
    // items that follow.
    Bytes nvs(5000, 0xAB);
    Bytes r = record({
        {"nvs", nvs},                                   // stepped over by its length
        {"uhaddr", textValue("02:11:22:33:44:ff")},
        {"uvid", textValue("0x1f3a")},
        {"upid", textValue("4660")},
        {"wreg", {0x10, 0x50}},
        {"hwmaj", {0, 0, 0, 0, 0, 3}},                  // the last four bytes count
        {"hwmin", {}},
        {"qorsn", textValue("ABCDEFGHIJKLMNOPQRST")},
        {"pl", textValue("ignored")},
        {"LCMTYPE", {0, 0, 0, 9}},                      // names are case-sensitive
        {"lcmtype", {0, 0, 0, 2}},
    });
    MfgInfo info{};
    MfgVar var{};
    ASSERT_EQ(cfgParseMfgRecord(r.data(), r.size(), info, var), MFG_OK);
    // Eight of the nine low bits are expected. The empty hwmin still sets its bit and decodes to
    // 0, while nvs, pl and LCMTYPE add none.
    EXPECT_EQ(var.valid, 0x1FFu & ~uint32_t{MFGVAR_LCDADJ});
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0xFF};
    EXPECT_EQ(std::memcmp(var.uhaddr, mac, 6), 0);
    EXPECT_EQ(var.uvid, 0x1F3Au);
    EXPECT_EQ(var.upid, 4660u);
    // Two bytes, high first: 0x10 * 256 + 0x50 = 4096 + 80 = 4176.
    EXPECT_EQ(var.wreg, 4176u);
    EXPECT_EQ(var.hwmaj, 3u);
    EXPECT_EQ(var.hwmin, 0u);
    // Of the 20 letters the first 15 are kept, followed by a NUL.
    EXPECT_STREQ(var.qorsn, "ABCDEFGHIJKLMNO");
    EXPECT_EQ(var.lcmtype, 2u);
}

TEST(MfgRecord, AValueThatDoesNotDecodeLeavesItsBitClear) {
    Bytes r = record({{"uhaddr", textValue("")}, {"uvid", textValue("none")},
                      {"upid", textValue("012")}});
    MfgInfo info{};
    MfgVar var{};
    ASSERT_EQ(cfgParseMfgRecord(r.data(), r.size(), info, var), MFG_OK);
    EXPECT_EQ(var.valid, uint32_t{MFGVAR_UPID});
    // The leading zero selects base 8: 1 * 8 + 2 = 10.
    EXPECT_EQ(var.upid, 10u);  // octal
}

TEST(MfgRecord, DamagedRecordsAreRefusedAndChangeNothing) {
    // One item of 12 bytes (name with NUL 6, length 2, value 4) makes the length 168 and the
    // record 180 bytes, before 64 bytes of pad.
    const Bytes good = record({{"hwmaj", {0, 0, 0, 1}}});
    struct Case {
        const char* name;
        Bytes rec;
        size_t size;  // 0: the whole buffer
        MfgStatus want;
    };
    Bytes badMagic = good;
    badMagic[3] = '2';
    Bytes badCrc = good;
    // Offset 40 lies in the serial number, inside the range the CRC covers.
    badCrc[40] ^= 1;
    Bytes itemChanged = good;
    // Eight bytes into the item, past "hwmaj", its NUL and the two length bytes, is the first byte
    // of the value.
    itemChanged[12 + 156 + 8] ^= 1;
    Bytes tooLong = good;
    // This length also runs past the small buffer, so expecting MFG_TOO_LONG fixes the order: the
    // upper limit is checked before the end of the partition.
    be32(tooLong, 4, 131060);
    Bytes shortLen = good;
    // 100 is less than the 156 bytes of the fixed part. The CRC is made to match again, so the
    // length is the one thing wrong.
    be32(shortLen, 4, 100);
    reseal(shortLen);
    Bytes erased(4096, 0xFF);
    const Case cases[] = {
        {"bad magic", badMagic, 0, MFG_BAD_MAGIC},
        {"fixed part changed", badCrc, 0, MFG_BAD_CRC},
        {"item changed", itemChanged, 0, MFG_BAD_CRC},
        {"length 131060", tooLong, 0, MFG_TOO_LONG},
        {"length below the fixed part", shortLen, 0, MFG_TOO_SHORT},
        {"past the partition", good, good.size() - 64 - 1, MFG_PAST_END},
        {"head cut", good, 8, MFG_BAD_MAGIC},
        {"erased flash", erased, 0, MFG_BAD_MAGIC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MfgInfo info{};
        // Values set beforehand reveal a parser that clears or fills its outputs before the checks
        // are done. hwmaj starts at 0 although the record holds 1, so a partial decode would show
        // as well.
        std::strcpy(info.sn, "kept");
        MfgVar var{};
        var.valid = MFGVAR_WREG;
        EXPECT_EQ(cfgParseMfgRecord(c.rec.data(), c.size ? c.size : c.rec.size(), info, var),
                  c.want);
        EXPECT_STREQ(info.sn, "kept");
        EXPECT_EQ(var.valid, uint32_t{MFGVAR_WREG});
        EXPECT_EQ(var.hwmaj, 0u);
    }
}

TEST(MfgRecord, AnItemRunningPastTheRecordEndsTheWalk) {
    struct Case {
        const char* name;
        size_t cut;  // bytes taken off the end of the items (length shortened, CRC resealed)
    };
    // The hwmin item ends in 2 length and 4 value bytes. Cutting 1 leaves three value bytes,
    // cutting 5 leaves one length byte, and cutting 8 also takes the NUL and the last letter,
    // leaving "hwmi".
    const Case cases[] = {{"value cut", 1}, {"length cut", 4 + 1}, {"name cut", 4 + 2 + 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes r = record({{"wreg", {0, 1}}, {"hwmin", {0, 0, 0, 7}}}, 0);
        uint32_t length = static_cast<uint32_t>(r.size() - 12 - c.cut);
        be32(r, 4, length);
        reseal(r);
        MfgInfo info{};
        MfgVar var{};
        // The size passed ends with the shortened record, so the cut bytes are out of bounds for
        // the parser. The status is still MFG_OK: wreg, decoded before the broken item, stays, and
        // hwmin sets no bit.
        ASSERT_EQ(cfgParseMfgRecord(r.data(), 12 + length, info, var), MFG_OK);
        EXPECT_EQ(var.valid, uint32_t{MFGVAR_WREG});
        EXPECT_EQ(var.wreg, 1u);
        EXPECT_STREQ(info.sn, "FCH1234ABCD");
    }
}

}  // namespace
