// The stored sub-tuples of every block: fixtures written here byte by byte,
// then round trips through the codec.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "airlink.h"
#include "cfg_crc32.h"
#include "cfg_image.h"
#include "cfg_test_itemkeys.h"
#include "product_settings.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Type and length go out low byte first, and the length counts the value alone. A 3-byte value
// gives 4 + 3 = 7 bytes, then one zero of padding that the length field does not mention.
void putTuple(Bytes& b, uint16_t type, const Bytes& value) {
    uint16_t len = static_cast<uint16_t>(value.size());
    b.push_back(static_cast<uint8_t>(type));
    b.push_back(static_cast<uint8_t>(type >> 8));
    b.push_back(static_cast<uint8_t>(len));
    b.push_back(static_cast<uint8_t>(len >> 8));
    b.insert(b.end(), value.begin(), value.end());
    // Padding is measured from the start of the buffer, not of the tuple. That works because each
    // tuple starts on a multiple of four, so a buffer must be filled through this helper from
    // empty.
    while (b.size() % 4)
        b.push_back(0);
}

Bytes u32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes u16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
// Zero-fills a short string up to the width, and cuts a longer one, which then carries no NUL.
Bytes text(const std::string& s, size_t width) {
    Bytes b(s.begin(), s.end());
    b.resize(width, 0);
    return b;
}
Bytes fill(size_t n, char c) { return Bytes(n, static_cast<uint8_t>(c)); }

using Subs = std::vector<std::pair<uint16_t, Bytes>>;

// Packs the sub-tuples in the order given, repeats included, and closes them with a type 0 tuple
// of length 0. The result is itself a tuple value, so it can be nested, as the WEP keys inside a
// profile are.
Bytes category(const Subs& subs) {
    Bytes b;
    for (const auto& [t, v] : subs)
        putTuple(b, t, v);
    putTuple(b, 0, {});
    return b;
}

// An image of the version tuple and the given top-level tuples.
Bytes image(const std::vector<std::pair<uint16_t, Bytes>>& tuples) {
    Bytes data;
    // The version tuple has to come first with a version the reader knows, otherwise the image is
    // accepted but nothing in it is decoded.
    putTuple(data, 19, u32(1));
    for (const auto& [t, v] : tuples)
        putTuple(data, t, v);
    putTuple(data, 0, {});
    Bytes img = u32(kCfgImageMagic);
    // Checksum and length are taken only after the end tuple has been added. Both cover the data
    // alone, not the 12 header bytes of magic, CRC and length.
    Bytes crc = u32(computeCrc32(data.data(), data.size()));
    Bytes len = u32(static_cast<uint32_t>(data.size()));
    img.insert(img.end(), crc.begin(), crc.end());
    img.insert(img.end(), len.begin(), len.end());
    img.insert(img.end(), data.begin(), data.end());
    return img;
}

std::unique_ptr<PhoneConfig> defaults() {
    auto r = std::make_unique<PhoneConfig>();
    cfgInitDefaults(*r);
    // The profiles get the WLAN library's defaults on top, because decoding a profile starts from
    // those. Without this step the whole-struct comparisons below would not start from equal
    // bytes.
    for (int i = 0; i < kCfgProfileCount; ++i)
        wlanAPI_default_profile(&r->wlanProfiles[i], i);
    return r;
}

// The status check is a non-fatal EXPECT, so a refused image still returns a record, holding
// whatever the reader left in it.
std::unique_ptr<PhoneConfig> read(const Bytes& img) {
    auto rec = defaults();
    EXPECT_EQ(cfgReadImage(*rec, img.data(), img.size(), "test"), CFG_IMAGE_OK);
    return rec;
}

Bytes build(const PhoneConfig& rec, CfgImageForm form) {
    Bytes img(kCfgImageMaxSize);
    // The buffer starts at the largest size allowed and shrinks to the size returned. An image
    // that does not fit returns 0 and so gives an empty vector.
    img.resize(cfgBuildImage(rec, form, img.data(), img.size()));
    return img;
}

// Sub-tuples of the first top-level tuple of `type` in an image: {type, value}.
Subs subTuplesOf(const Bytes& img, uint16_t type, int nth = 0) {
    Subs out;
    // The tuples start right after the 12-byte header.
    size_t pos = 12;
    while (pos + 4 <= img.size()) {
        uint16_t t = static_cast<uint16_t>(img[pos] | img[pos + 1] << 8);
        uint16_t l = static_cast<uint16_t>(img[pos + 2] | img[pos + 3] << 8);
        if (t == 0)
            break;
        // The counter drops only when the type matches, since && stops at the first false operand.
        // With nth = 2 and type 1100, the first two profiles take it from 2 to 0 and the third is
        // the one unpacked.
        if (t == type && nth-- == 0) {
            size_t sub = pos + 4;
            while (sub + 4 <= pos + 4 + l) {
                uint16_t st = static_cast<uint16_t>(img[sub] | img[sub + 1] << 8);
                uint16_t sl = static_cast<uint16_t>(img[sub + 2] | img[sub + 3] << 8);
                if (st == 0)
                    break;
                // The sub-tuple's length is not checked against its parent here, so this walker is
                // for images that came from build, not for the deliberately broken ones.
                out.push_back({st, Bytes(img.begin() + long(sub) + 4,
                                         img.begin() + long(sub) + 4 + sl)});
                // The stored length excludes padding, so it is rounded up to find the next header:
                // a length of 65 becomes 68, and the step is 72 with the header.
                sub += 4 + ((sl + 3u) & ~3u);
            }
            return out;
        }
        pos += 4 + ((l + 3u) & ~3u);
    }
    // A tuple that is not found gives an empty list, so a caller that only loops over the result
    // checks nothing in that case.
    return out;
}

// Keeps stream order and repeats, so comparing the result with a list checks the order of writing
// as well as the content.
std::vector<uint16_t> typesOf(const Subs& subs) {
    std::vector<uint16_t> t;
    for (const auto& s : subs)
        t.push_back(s.first);
    return t;
}

// Labels of the item keys for the tests' own product-settings file.
class CfgBlocks : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body. Without working item keys the
    // secrets would be left out of the images, and the tests would fail far from the cause.
    void SetUp() override { ASSERT_TRUE(keys_.ok()); }
    // GoogleTest makes a new fixture object for each test, so the keys are set up afresh even
    // after a test has pointed the product settings elsewhere.
    CfgTestItemKeys keys_;
};

TEST_F(CfgBlocks, MiscFixtureKeepsTheLowByteOfTheSoftkeyAndTerminatesFullWidthTexts) {
    Bytes img = image({{100, category({{101, fill(20, 'G')},        // longer than its field
                                       {102, {'h', 'i', 0}},        // shorter: fills what it holds
                                       {103, u32(4)},
                                       {121, {44, 1, 0, 0}},        // only the first byte counts
                                       {105, text("plainpw", 64)},
                                       {199, u32(5)},               // unknown: skipped
                                       {122, u32(2)}})}});
    auto rec = defaults();
    // Longer than the "hi" that will be read, so the leftover "DEFGHI" shows that only the three
    // stored bytes are copied.
    std::strcpy(rec->misc.welcomeMsg, "ABCDEFGHI");
    // All bits are set beforehand so that the result 44 proves the upper three bytes are cleared,
    // not just left alone.
    rec->misc.leftSoftkey = 0xFFFFFFFF;
    ASSERT_EQ(cfgReadImage(*rec, img.data(), img.size(), "t"), CFG_IMAGE_OK);
    EXPECT_EQ(std::string(rec->misc.greetingMsg), std::string(14, 'G'));
    EXPECT_STREQ(rec->misc.welcomeMsg, "hi");
    EXPECT_EQ(rec->misc.welcomeMsg[3], 'D');   // the rest of the field is as it was
    EXPECT_EQ(rec->misc.languageChoice, 4u);
    EXPECT_EQ(rec->misc.leftSoftkey, 44u);
    EXPECT_STREQ(rec->misc.adminPassword, "plainpw");
    EXPECT_EQ(rec->misc.promptMode, 2u);

    // 300 is 0x12C, and only its low byte 0x2C, which is 44, is stored. The fixture's bytes {44,
    // 1, 0, 0} spell the same number for the reading side.
    rec->misc.leftSoftkey = 300;
    auto back = read(build(*rec, CFG_FORM_FLASH));
    EXPECT_EQ(back->misc.leftSoftkey, 44u);
    EXPECT_STREQ(back->misc.adminPassword, "plainpw");  // through 108, encrypted
    Subs misc = subTuplesOf(build(*rec, CFG_FORM_FLASH), 100);
    // 105, the plain password the fixture used, is accepted when reading but does not appear among
    // the written types; 108 takes its place. The order is that of the stream, not numeric: 120
    // and 121 come before 106.
    EXPECT_EQ(typesOf(misc), (std::vector<uint16_t>{101, 102, 103, 104, 108, 120, 121, 106, 107, 122}));
    EXPECT_EQ(misc[6].second, (Bytes{44}));
    EXPECT_EQ(misc[4].second.size(), 16u);  // "plainpw" and its NUL under one block
}

TEST_F(CfgBlocks, WavelinkFixtureKeepsItsOverlapsInStreamOrder) {
    // 1302 is 65 bytes for a 64-byte server field, so the 'X' spills into useAltServer. The 1303
    // that follows rewrites all four bytes, which is why 0x0700 is expected with no trace of the
    // 'X'.
    Bytes server = fill(64, 'S');
    server.push_back('X');                      // the first byte of useAltServer
    Bytes custom8 = fill(100, 'v');
    custom8.push_back(0x5A);                    // the block's final byte
    Bytes img = image({{1300, category({{1301, u32(0)},
                                        {1302, server},
                                        {1303, u32(0x0700)},
                                        {1304, fill(65, 'A')},  // its 65th byte lands in port...
                                        {1305, u32(1778)},      // ...which is then rewritten
                                        {1306, fill(256, 'e')},
                                        {1307, fill(101, 'n')},
                                        {1314, custom8}})}});
    auto rec = read(img);
    const WavelinkSettings& w = rec->wavelink;
    EXPECT_EQ(w.enable, 0u);
    EXPECT_EQ(std::memcmp(w.server, server.data(), 64), 0);  // no terminator of its own
    EXPECT_EQ(w.useAltServer, 0x0700u);
    EXPECT_EQ(w.port, 1778u);
    EXPECT_EQ(std::memcmp(w.enablerVersion, fill(255, 'e').data(), 255), 0);
    EXPECT_EQ(w.custom[0][99], 'n');
    // 1307 carries 101 bytes for a 100-byte field, so its last 'n' lands in the next entry. No
    // 1308 follows in this fixture to overwrite it, so it stays visible.
    EXPECT_EQ(w.custom[1][0], 'n');             // the overlap of 1307
    EXPECT_EQ(w.custom[7][99], 'v');
    EXPECT_EQ(w.finalByte, 0x5A);

    // Written the same way: every text one byte wider than its field.
    Subs subs = subTuplesOf(build(*rec, CFG_FORM_EXPORT), 1300);
    ASSERT_EQ(subs.size(), 14u);
    // The 65, 256 and 101 are texts of 64, 255 and 100 bytes plus the one byte that overlaps the
    // next field. Changing a width or the order of writing would change which value wins in the
    // overlapped bytes.
    const size_t widths[] = {4, 65, 4, 65, 4, 256, 101, 101, 101, 101, 101, 101, 101, 101};
    for (size_t i = 0; i < subs.size(); ++i) {
        EXPECT_EQ(subs[i].first, 1301 + i);
        EXPECT_EQ(subs[i].second.size(), widths[i]);
    }
    EXPECT_EQ(subs[13].second.back(), 0x5A);
}

TEST_F(CfgBlocks, GlobalModeRingsCallControlAndUiFixture) {
    // Several values are wider than their fields on purpose. 411 is 7 rings of 32 bytes and 701 is
    // 5 names of 128, each without a NUL, so the expected 31 and 127 characters show that the
    // reader ends every element itself.
    Bytes img = image({
        {400, category({{401, u16(7)}, {411, fill(224, 'r')}, {418, {2}}, {423, u32(3)},
                        {499, u32(1)}, {422, u16(4)}})},
        {700, category({{701, fill(640, 'c')}, {750, u32(0x1234)}, {744, u16(3)},
                        {754, fill(3000, 'k')}, {755, u32(9)}})},
        {800, category({{802, u16(9)}, {818, text("2,3", 24)}, {819, fill(6, '9')}})},
        {1000, category({{1001, u32(3)}, {1005, fill(200, 'p')}, {1007, {1}}})},
        {900, category({{904, text("http://m", 257)}, {908, u32(60)}})},
    });
    auto rec = read(img);
    EXPECT_EQ(rec->globalMode.speakerVolume, 7);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(std::string(rec->globalMode.rings[i]), std::string(31, 'r'));
    EXPECT_EQ(rec->globalMode.ringOutput, 2);
    EXPECT_EQ(rec->globalMode.FontSize, 3u);
    EXPECT_EQ(rec->globalMode.headsetRingVolume, 4);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(std::string(rec->sccp.HalvaneName[i]), std::string(127, 'c'));
    // Only the low byte of 0x1234 is kept, as with the softkey in the misc block.
    EXPECT_EQ(rec->sccp.AutoSelectLineEnable, 0x34u);
    EXPECT_EQ(rec->sccp.callLogBlfEnabled, 3);
    EXPECT_EQ(std::strlen(rec->sccp.scannerCommands), 2047u);
    EXPECT_EQ(rec->sccp.minimumRingVolume, 9u);
    EXPECT_EQ(rec->ui.brightness, 9);
    EXPECT_STREQ(rec->ui.daysDisplayNotActive, "2,3");
    // Six nines were sent; the last byte of the field is given up to the terminator, leaving five.
    EXPECT_STREQ(rec->ui.displayOnTime, "99999");
    EXPECT_EQ(rec->security.deviceSecurityMode, 3u);
    EXPECT_EQ(std::strlen(rec->security.processNodeName), 128u);
    EXPECT_EQ(rec->security.fipsMode, 1);
    EXPECT_STREQ(rec->url.msgUrl, "http://m");
    EXPECT_EQ(rec->url.idleTimeout, 60u);

    // The display schedule is not written, so a restart brings its defaults back.
    Bytes again = build(*rec, CFG_FORM_FLASH);
    // 818 and 819 were read above but are not among the written types, and 817 sits between 813
    // and 814.
    EXPECT_EQ(typesOf(subTuplesOf(again, 800)),
              (std::vector<uint16_t>{801, 802, 803, 804, 805, 806, 807, 808, 809, 810, 811, 812,
                                     813, 817, 814, 815, 816}));
    // Reading into a new default record stands for the restart: the schedule shows "1,7" and
    // "07:00" again, not the "2,3" and "99999" that were in the record when it was written.
    auto back = read(again);
    EXPECT_STREQ(back->ui.daysDisplayNotActive, "1,7");
    EXPECT_STREQ(back->ui.displayOnTime, "07:00");
    EXPECT_EQ(typesOf(subTuplesOf(again, 700)).size(), 37u);
    EXPECT_EQ(typesOf(subTuplesOf(again, 400)),
              (std::vector<uint16_t>{401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412,
                                     413, 414, 415, 416, 417, 423, 418, 419, 420, 421, 422}));
}

TEST_F(CfgBlocks, WlanProfileFixtureFillsFromTheLibraryDefaults) {
    Bytes wep = category({{1117, u32(0x11)}, {1118, u32(0x22)}, {1119, u32(128)},
                          {1120, text("0123456789abcdef0123456789", 32)}});
    Bytes ssid = fill(32, 'Z');
    // 1105, the SSID length, comes before 1104, the SSID bytes. The 40 given here is more than the
    // 32 bytes sent, so 32 characters are expected; the second profile's length of 3 cuts its 32
    // bytes to "QQQ".
    Bytes profile = category({
        {1101, text("Office", 64)}, {1102, u32(1)}, {1103, u32(4)}, {1105, u32(40)},
        {1104, ssid}, {1110, u32(5)}, {1113, text("deadbeef", 66)}, {1114, u32(3)},
        {1116, wep}, {1116, category({{1119, u32(40)}, {1198, u32(1)}})},
        {1116, wep}, {1116, wep}, {1116, wep},  // a fifth key is refused
        {1121, fill(14, 1)}, {1127, fill(80, 'c')}, {1132, u32(0x77)}, {1177, u32(0)},
    });
    Bytes shortSsid = category({{1105, u32(3)}, {1104, fill(32, 'Q')}, {1112, text("pw", 64)}});
    auto rec = defaults();
    // These two values must disappear: a profile tuple resets its slot to the library defaults
    // before its sub-tuples are applied, so what the stream does not carry is not inherited from
    // the old record.
    std::strcpy(rec->wlanProfiles[0].keyFile, "/somewhere/else");
    rec->wlanProfiles[0].ccaThresholds[0] = -50;
    Bytes img = image({{1100, profile}, {1100, shortSsid}});
    ASSERT_EQ(cfgReadImage(*rec, img.data(), img.size(), "t"), CFG_IMAGE_OK);
    const WlanProfile& p = rec->wlanProfiles[0];
    EXPECT_STREQ(rec->profileNames[0], "Office");
    EXPECT_EQ(p.index, 0u);
    EXPECT_EQ(p.enabled, 1);
    EXPECT_EQ(std::string(p.ssid), std::string(32, 'Z'));
    EXPECT_EQ(p.ccaThresholds[0], -70);
    EXPECT_EQ(p.ccaThresholds[1], -70);
    EXPECT_STREQ(p.keyFile, WLAN_DEFAULT_KEY_FILE);
    EXPECT_STREQ(p.preSharedKey, "deadbeef");
    EXPECT_EQ(p.keyFormat, CFG_KEYFMT_PSK_HEX);   // mode 5: only the pre-shared key's bit
    EXPECT_EQ(p.wepKeys[0].word0, 0x11u);
    EXPECT_EQ(p.wepKeys[0].keyLength, 128u);
    EXPECT_STREQ(p.wepKeys[0].keyValue, "0123456789abcdef0123456789");
    EXPECT_EQ(p.wepKeys[1].keyLength, 40u);
    // Each 1116 fills the next key slot. The second one holds only a key length and an unknown
    // type, so its first word stays 0 and is not copied from the key before it.
    EXPECT_EQ(p.wepKeys[1].word0, 0u);
    EXPECT_EQ(p.wepKeys[3].word1, 0x22u);
    // 1121 comes after the refused fifth key, so this also shows that the refusal does not end the
    // profile's stream.
    EXPECT_EQ(p.channelPower[0], 1);
    EXPECT_EQ(p.channelPower[14], 0);             // not carried: zero as in the working copy
    EXPECT_EQ(std::string(p.certFile), std::string(80, 'c'));  // read up to its width
    EXPECT_EQ(p.carriedByte, 0x77);
    EXPECT_STREQ(rec->wlanProfiles[1].ssid, "QQQ");
    EXPECT_STREQ(rec->wlanProfiles[1].password, "pw");
    // The slot follows from the position of the 1100 tuple in the image; the fixture sends no
    // index.
    EXPECT_EQ(rec->wlanProfiles[1].index, 1u);
}

TEST_F(CfgBlocks, KeyFormatStoresTheBitOfTheProfilesAuthMode) {
    struct Case {
        uint32_t authMode, keyFormat, stored;
    };
    // Mode 5 keeps only the hex bit (2) and mode 1 only the ASCII bit (1). With both bits set, 3,
    // and mode 1, the stored value is 1; a bit belonging to the other mode is stored as 0.
    const Case cases[] = {
        {5, CFG_KEYFMT_PSK_HEX, 2}, {5, 0, 0}, {5, CFG_KEYFMT_WEP_ASCII, 0},
        {1, CFG_KEYFMT_WEP_ASCII, 1}, {1, CFG_KEYFMT_PSK_HEX, 0},
        {1, CFG_KEYFMT_WEP_ASCII | CFG_KEYFMT_PSK_HEX, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.authMode << "/" << c.keyFormat);
        auto rec = defaults();
        rec->wlanProfiles[2].authMode = c.authMode;
        rec->wlanProfiles[2].keyFormat = c.keyFormat;
        Bytes img = build(*rec, CFG_FORM_FLASH);
        // Profiles are written in index order, so the third 1100 tuple, nth = 2, is that of
        // wlanProfiles[2].
        for (const auto& [t, v] : subTuplesOf(img, 1100, 2)) {
            if (t == 1114) {
                EXPECT_EQ(v, u32(c.stored));
            }
        }
        EXPECT_EQ(read(img)->wlanProfiles[2].keyFormat, c.stored);
    }
}

TEST_F(CfgBlocks, EveryStoredFieldSurvivesARoundTripAndExportsLeaveTheirPartsOut) {
    auto rec = defaults();
    std::strcpy(rec->misc.greetingMsg, "Hello there");
    std::strcpy(rec->misc.adminPassword, "s3cret");
    WlanProfile& p = rec->wlanProfiles[3];
    std::strcpy(p.ssid, "corp");
    std::strcpy(p.username, "alice");
    std::strcpy(p.password, "pa55");
    std::strcpy(p.preSharedKey, std::string(64, 'f').c_str());
    std::strcpy(p.wepKeys[2].keyValue, "abcde");
    p.exportCredentials = 1;
    p.surplusBandwidth = 2.25f;
    std::strcpy(rec->profileNames[3], "Four");
    rec->networkProfiles[1].useStaticDhcp = 1;
    rec->networkProfiles[1].tftpServers[1] = 0x0A000001;
    std::strcpy(rec->networkProfiles[1].domainName, "example.test");
    std::strcpy(rec->sccp.SRSTReferenceName, "srst");
    rec->sccp.connMonDuration = -3;
    rec->ui.lockWlanProfile[3] = 1;
    std::strcpy(rec->url.pushToTalkURL, "http://ptt");
    rec->security.capfPort = 3804;
    rec->globalMode.lineview = 1;
    std::strcpy(rec->wavelink.server, "ava");
    rec->services.provisioning = 1;
    // The count has to cover services[1], because entries at or beyond it are not stored and the
    // comparison of the services block would fail.
    rec->services.numOfServices = 2;
    std::strcpy(rec->services.services[1].version, "1.2");
    rec->services.services[1].category = 3;

    auto back = read(build(*rec, CFG_FORM_FLASH));
    // Comparing raw bytes takes in padding and unused tails too. It holds because both records
    // come from defaults() and the strings are copied over fields that start out alike.
    EXPECT_EQ(std::memcmp(&back->misc, &rec->misc, sizeof rec->misc), 0);
    EXPECT_EQ(std::memcmp(&back->wlanProfiles, &rec->wlanProfiles, sizeof rec->wlanProfiles), 0);
    EXPECT_EQ(std::memcmp(back->profileNames, rec->profileNames, sizeof rec->profileNames), 0);
    EXPECT_EQ(std::memcmp(back->networkProfiles, rec->networkProfiles,
                          sizeof rec->networkProfiles), 0);
    EXPECT_EQ(std::memcmp(&back->sccp, &rec->sccp, sizeof rec->sccp), 0);
    EXPECT_EQ(std::memcmp(&back->ui, &rec->ui, sizeof rec->ui), 0);
    EXPECT_EQ(std::memcmp(&back->url, &rec->url, sizeof rec->url), 0);
    EXPECT_EQ(std::memcmp(&back->security, &rec->security, sizeof rec->security), 0);
    EXPECT_EQ(std::memcmp(&back->globalMode, &rec->globalMode, sizeof rec->globalMode), 0);
    EXPECT_EQ(std::memcmp(&back->wavelink, &rec->wavelink, sizeof rec->wavelink), 0);
    EXPECT_EQ(std::memcmp(&back->services, &rec->services, sizeof rec->services), 0);

    // An export carries none of the four call-control blocks, no services and
    // no 1126; importing it leaves them as they are.
    Bytes exp = build(*rec, CFG_FORM_EXPORT);
    for (const auto& [t, v] : subTuplesOf(exp, 1100, 3)) {
        EXPECT_NE(t, 1126);
    }
    auto target = defaults();
    // The presets tell two kinds of absence apart. The call-control block has no tuple in an
    // export, so 77 stays; the profile does have one and is reset to library defaults first, so
    // the 9 becomes 0.
    target->sccp.connMonDuration = 77;
    target->wlanProfiles[3].exportCredentials = 9;
    ASSERT_EQ(cfgReadImage(*target, exp.data(), exp.size(), "t"), CFG_IMAGE_OK);
    EXPECT_EQ(target->sccp.connMonDuration, 77);
    EXPECT_EQ(target->wlanProfiles[3].exportCredentials, 0u);  // the library's default
    EXPECT_STREQ(target->wlanProfiles[3].password, "pa55");
}

TEST_F(CfgBlocks, SecretsWithoutTheirItemKeyAreLeftOutAndNotDecoded) {
    auto rec = defaults();
    std::strcpy(rec->misc.adminPassword, "keep-me");
    // This image has to be built before the settings path changes, so that it does hold an
    // encrypted password for the second half of the test.
    Bytes withKey = build(*rec, CFG_FORM_FLASH);
    prodSet_setPath("/nonexistent/product.conf");
    Bytes withoutKey = build(*rec, CFG_FORM_FLASH);
    for (const auto& [t, v] : subTuplesOf(withoutKey, 100)) {
        EXPECT_NE(t, 108);
    }
    auto target = defaults();
    std::strcpy(target->misc.adminPassword, "before");
    // A secret that cannot be decoded does not fail the read: the status is OK and the field keeps
    // its earlier value.
    ASSERT_EQ(cfgReadImage(*target, withKey.data(), withKey.size(), "t"), CFG_IMAGE_OK);
    EXPECT_STREQ(target->misc.adminPassword, "before");
}

TEST_F(CfgBlocks, ServicesHeaderAndEntries) {
    Bytes entry = category({{1601, u32(1)}, {1605, text("http://svc", 255)}, {1699, u32(0)}});
    struct Case {
        const char* name;
        uint32_t announced;
        int entries;
        uint32_t wantCount;
        int wantFilled;
    };
    // An announced count above the limit is read as 0, and the entries that follow are dropped
    // with it. Entries past a valid count are dropped too: of three sent for two announced, the
    // third is ignored.
    const Case cases[] = {
        {"forty announced", 40, 2, 0, 0},
        {"two announced, three sent", 2, 3, 2, 2},
        {"none", 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<uint16_t, Bytes>> tuples = {
            {1500, category({{1501, u32(1)}, {1503, u32(c.announced)}})}};
        for (int i = 0; i < c.entries; ++i)
            tuples.push_back({1600, entry});
        auto rec = read(image(tuples));
        EXPECT_EQ(rec->services.provisioning, 1u);
        EXPECT_EQ(rec->services.numOfServices, c.wantCount);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(std::string(rec->services.services[i].url),
                      i < c.wantFilled ? "http://svc" : "");
    }
    auto rec = defaults();
    rec->services.numOfServices = 99;  // cut to 32 in what is stored
    // Writing treats an excessive count differently from reading: 99 is cut to 32, not turned into
    // 0. Index 2 picks the third sub-tuple of 1500, which holds the count.
    EXPECT_EQ(subTuplesOf(build(*rec, CFG_FORM_FLASH), 1500)[2].second, u32(32));
}

TEST_F(CfgBlocks, ASubTupleOverrunningItsParentEndsThatStreamOnly) {
    Bytes misc = category({{103, u32(6)}, {104, u32(0)}});
    // 103 takes 4 header and 4 value bytes, so 104's header starts at offset 8 and the low byte of
    // its length is at 10. Only 8 bytes remain after that header, far fewer than 200.
    misc[4 + 4 + 2] = 200;  // 104 announces more than its category holds
    Bytes img = image({{100, misc}, {300, category({{302, u32(0x04030201)}})}});
    auto rec = read(img);
    EXPECT_EQ(rec->misc.languageChoice, 6u);   // read before the overrun: stays
    EXPECT_EQ(rec->misc.xnp_enabled, 0u);      // untouched (0 in the zeroed defaults)
    // The length of tuple 100 itself is intact, so the outer walk still finds tuple 300 behind it.
    EXPECT_EQ(rec->usb.ipAddr, 0x04030201u);
}

}  // namespace

TEST_F(CfgBlocks, ARebuiltProfileIsWhatAStoreAndALoadWouldGive) {
    auto rec = defaults();
    WlanProfile& p = rec->wlanProfiles[1];
    p.enabled = 1;
    std::memset(p.ssid, 'S', sizeof p.ssid);  // 33 characters, no NUL
    p.authMode = 1;
    p.keyFormat = CFG_KEYFMT_WEP_ASCII | CFG_KEYFMT_PSK_HEX;
    std::strcpy(p.username, "bob");
    std::strcpy(p.password, "pw");
    std::strcpy(p.wepKeys[0].keyValue, "abcde");
    p.ccaThresholds[1] = -84;
    std::strcpy(p.keyFile, "/flash0/other.key");
    std::memset(p.certFile, 'c', 200);
    p.exportCredentials = 1;
    // The last channel entry a profile tuple carries: 1121 holds 14 bytes, indexes 0 to 13.
    p.channelPower[13] = 0xCA;
    std::strcpy(rec->profileNames[1], "Second");

    // The stored copy must be made before the rebuild, which changes the record in place;
    // afterwards both sides would start from cleaned-up values and the comparison would prove
    // little.
    auto stored = read(build(*rec, CFG_FORM_FLASH));
    cfgRebuildWlanProfile(*rec, 1);
    EXPECT_EQ(std::memcmp(&rec->wlanProfiles[1], &stored->wlanProfiles[1], sizeof(WlanProfile)), 0);
    EXPECT_STREQ(rec->profileNames[1], "Second");
    EXPECT_EQ(std::string(rec->wlanProfiles[1].ssid), std::string(32, 'S'));
    EXPECT_EQ(rec->wlanProfiles[1].keyFormat, CFG_KEYFMT_WEP_ASCII);
    EXPECT_STREQ(rec->wlanProfiles[1].keyFile, WLAN_DEFAULT_KEY_FILE);
    EXPECT_EQ(rec->wlanProfiles[1].ccaThresholds[1], -70);
    // Valid indexes are 0 to 3, so 4 is the first one past the end.
    cfgRebuildWlanProfile(*rec, 4);  // no such profile: nothing happens
}
