/*
 * Checks the configuration image as a whole: its header, its framing, the order of its tuples,
 * what the reader refuses or skips, and the defaults a record starts from. Images come either from
 * a record through build, or by hand from putTuple, category and wrap, which can also produce
 * broken framing under a valid checksum. They are then read into a fresh default record, and the
 * tests compare fields or whole records to see what was decoded and what was left alone. Written
 * images are also walked directly, by topLevelTypes for the outer sequence and by nestedTypes for
 * the streams inside it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cfg_crc32.h"
#include "cfg_image.h"
#include "cfg_logmask.h"
#include "cfg_test_itemkeys.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The record is value-initialised and then filled the same way each time, which is what lets
// sameRecord compare two of them byte by byte.
std::unique_ptr<PhoneConfig> defaults() {
    auto r = std::make_unique<PhoneConfig>();
    cfgInitDefaults(*r);
    return r;
}

// lengthOverride puts a false length in the header while the value and its padding keep their real
// size; that is how the overrun cases are made. The default of -1 writes the true length.
void putTuple(Bytes& b, uint16_t type, const Bytes& value, int lengthOverride = -1) {
    uint16_t len = lengthOverride >= 0 ? static_cast<uint16_t>(lengthOverride)
                                       : static_cast<uint16_t>(value.size());
    b.push_back(static_cast<uint8_t>(type));
    b.push_back(static_cast<uint8_t>(type >> 8));
    b.push_back(static_cast<uint8_t>(len));
    b.push_back(static_cast<uint8_t>(len >> 8));
    b.insert(b.end(), value.begin(), value.end());
    while (b.size() % 4)
        b.push_back(0);
}

Bytes u32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes u16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

Bytes category(std::initializer_list<std::pair<uint16_t, Bytes>> subs) {
    Bytes b;
    for (const auto& [t, v] : subs)
        putTuple(b, t, v);
    putTuple(b, 0, {});
    return b;
}

// Adds neither a version tuple nor an end tuple, so each test decides whether they are there. The
// checksum is computed over whatever is given, so malformed tuples get past the CRC check and
// reach the decoder.
Bytes wrap(const Bytes& data, uint32_t magic = kCfgImageMagic) {
    Bytes img = u32(magic);
    Bytes crc = u32(computeCrc32(data.data(), data.size()));
    img.insert(img.end(), crc.begin(), crc.end());
    Bytes len = u32(static_cast<uint32_t>(data.size()));
    img.insert(img.end(), len.begin(), len.end());
    img.insert(img.end(), data.begin(), data.end());
    return img;
}

Bytes build(const PhoneConfig& rec, CfgImageForm form) {
    Bytes img(kCfgImageMaxSize);
    size_t n = cfgBuildImage(rec, form, img.data(), img.size());
    // cfgBuildImage returns 0 when it writes nothing, which makes this an empty vector.
    img.resize(n);
    return img;
}

std::vector<uint16_t> topLevelTypes(const Bytes& img) {
    std::vector<uint16_t> types;
    size_t pos = 12;
    while (pos + 4 <= img.size()) {
        uint16_t t = static_cast<uint16_t>(img[pos] | img[pos + 1] << 8);
        uint16_t l = static_cast<uint16_t>(img[pos + 2] | img[pos + 3] << 8);
        // The type is recorded before the test for the end, so the closing 0 is part of the list
        // and the expected sequences check that it was written.
        types.push_back(t);
        if (t == 0)
            break;
        pos += 4 + ((l + 3u) & ~3u);
    }
    return types;
}

bool sameRecord(const PhoneConfig& a, const PhoneConfig& b) {
    // Padding bytes count as well, so both records must come from defaults() and not from separate
    // field-by-field setup.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(CfgImage, SyslogUsbAndAuxSurviveARoundTrip) {
    auto rec = defaults();
    rec->auxWord = 0xA5A55A5A;
    rec->syslog.firstWord = 9;
    // The named slot and the last one, 63, are set so that a trace table stored too short would
    // show in the comparison.
    rec->syslog.trace_level[TRACE_SLOT_PREFSD] = 7;
    rec->syslog.trace_level[63] = 1;
    rec->syslog.remote_addr = 0x0100000A;
    rec->syslog.debug_timer = 12;
    rec->syslog.reset_on_reboot = 0;
    std::strcpy(rec->syslog.file_path, "/var/log/other");
    rec->usb.ipAddr = 0x0A0A0A0A;
    rec->usb.gateways[4] = 5;
    rec->usb.dnsServers[7] = 8;
    // Syslog, USB and the aux word are carried by both forms, so one set of expectations serves
    // for both.
    for (CfgImageForm form : {CFG_FORM_FLASH, CFG_FORM_EXPORT}) {
        Bytes img = build(*rec, form);
        ASSERT_GT(img.size(), 12u);
        auto back = defaults();
        ASSERT_EQ(cfgReadImage(*back, img.data(), img.size(), "test"), CFG_IMAGE_OK);
        EXPECT_EQ(std::memcmp(&back->syslog, &rec->syslog, sizeof rec->syslog), 0);
        EXPECT_EQ(std::memcmp(&back->usb, &rec->usb, sizeof rec->usb), 0);
        EXPECT_EQ(back->auxWord, rec->auxWord);
    }
}

TEST(CfgImage, FlashAndExportFormsCarryTheirTuplesInOrder) {
    auto rec = defaults();
    // Four 1100 and four 200 tuples are written even for a default record, one per slot, used or
    // not. The export differs by leaving out 700, 800, 900, 1000 and 1500.
    const std::vector<uint16_t> flash = {19, 100, 20, 1100, 1100, 1100, 1100, 200, 200, 200, 200,
                                         600, 700, 800, 900, 1000, 300, 400, 1300, 1500, 0};
    const std::vector<uint16_t> exportForm = {19, 100, 20, 1100, 1100, 1100, 1100, 200, 200,
                                              200, 200, 600, 300, 400, 1300, 0};
    EXPECT_EQ(topLevelTypes(build(*rec, CFG_FORM_FLASH)), flash);
    EXPECT_EQ(topLevelTypes(build(*rec, CFG_FORM_EXPORT)), exportForm);
}

// The types of the tuples from pos to end, and below them those of every
// nested stream (the categories, and in a profile its WEP keys).
void nestedTypes(const Bytes& img, size_t pos, size_t end, int depth, std::vector<uint16_t>& out) {
    while (pos + 4 <= end) {
        uint16_t t = static_cast<uint16_t>(img[pos] | img[pos + 1] << 8);
        size_t len = static_cast<size_t>(img[pos + 2]) | static_cast<size_t>(img[pos + 3]) << 8;
        // Stops at the end tuple or at a value that would run past its parent, so the recursion
        // stays within the bytes it was given.
        if (t == 0 || pos + 4 + len > end)
            return;
        // Only nested types are collected; 1100 or 100 at the top level never enter the list.
        if (depth > 0)
            out.push_back(t);
        // The version and aux tuples hold a plain word, and walking into them would read that
        // number as a tuple header. Below the top level only 1116 is a stream of its own, so an
        // ordinary value is not mistaken for one.
        bool stream = depth == 0 ? t != CFG_TUPLE_VERSION && t != CFG_TUPLE_AUX : t == 1116;
        if (stream)
            nestedTypes(img, pos + 4, pos + 4 + len, depth + 1, out);
        pos += 4 + (len + 3) / 4 * 4;
    }
}

bool holds(const std::vector<uint16_t>& types, uint16_t t) {
    return std::find(types.begin(), types.end(), t) != types.end();
}

TEST(CfgImage, NoBlockIsStoredAsARawCopyAndNoSecretInPlain) {
    CfgTestItemKeys keys;  // without them the secrets would simply be left out
    ASSERT_TRUE(keys.ok());
    auto rec = defaults();
    // Planted both in fields that are stored encrypted and in fields that are not stored, so a
    // block copied whole into the image would bring it along.
    const char marker[] = "raw-copy-marker-9f3e";
    std::strcpy(rec->misc.adminPassword, marker);
    std::strcpy(rec->wlanProfiles[0].password, marker);
    std::strcpy(rec->wlanProfiles[1].preSharedKey, marker);
    std::strcpy(rec->wlanProfiles[2].wepKeys[3].keyValue, marker);
    std::strcpy(rec->wlanProfiles[0].keyFile, marker);           // never stored
    std::memcpy(rec->globalMode.rest, marker, sizeof marker);     // never stored
    std::memcpy(rec->mfgInfo.sn, marker, 11);                     // rebuilt at every start
    std::strcpy(rec->services.services[1].url, marker);           // beyond numOfServices
    // With a count of 1 only services[0] is stored, which puts the marked services[1] out of
    // range.
    rec->services.numOfServices = 1;
    Bytes img = build(*rec, CFG_FORM_FLASH);
    std::string s(img.begin(), img.end());
    // Searches for the first 11 characters only, since that is all the serial number field was
    // given; the prefix finds the longer copies too. The string is built from a byte range, so
    // NULs in the image do not end the search.
    EXPECT_EQ(s.find(std::string(marker, 11)), std::string::npos);
    std::vector<uint16_t> types;
    nestedTypes(img, 12, img.size(), 0, types);
    // Not finding the marker would also be the result if the secrets had been dropped, so each
    // encrypted sub-tuple must be shown to be present.
    for (uint16_t secret : {uint16_t{108}, uint16_t{1123}, uint16_t{1124}, uint16_t{1125}})
        EXPECT_TRUE(holds(types, secret)) << "sub-tuple " << secret << " was left out";
}

TEST(CfgImage, HeaderHoldsMagicCrcAndLength) {
    auto rec = defaults();
    Bytes img = build(*rec, CFG_FORM_FLASH);
    ConfigImageHeader h;
    // Copied out because the byte vector is not a ConfigImageHeader object; reading it through a
    // cast pointer would break the aliasing rules.
    std::memcpy(&h, img.data(), sizeof h);
    EXPECT_EQ(std::memcmp(img.data(), "2GF-", 4), 0);
    // The length leaves out the 12 header bytes, and the checksum below covers exactly that many
    // bytes after them.
    EXPECT_EQ(h.length, img.size() - 12);
    EXPECT_EQ(h.crc, computeCrc32(img.data() + 12, h.length));
    EXPECT_EQ(img.size() % 4, 0u);
}

TEST(CfgImage, DamagedImagesAreRefusedBeforeAnyDecoding) {
    auto src = defaults();
    src->syslog.filesize = 77;
    const Bytes good = build(*src, CFG_FORM_FLASH);
    struct Case {
        const char* name;
        Bytes image;
        CfgImageStatus want;
    };
    Bytes badMagic = good;
    badMagic[0] ^= 1;
    Bytes badCrc = good;
    // The last four bytes are the end tuple, so this flips a bit in the four before it. Magic and
    // length stay correct and only the checksum can notice.
    badCrc[good.size() - 8] ^= 0x40;
    Bytes tooLong = good;
    // The length is the third header word, at offset 8. 131073 is 128 KiB plus one, and the buffer
    // is far smaller than that, so TOO_LONG instead of SHORT shows that the limit is checked
    // before the bytes available.
    std::memcpy(tooLong.data() + 8, u32(131073).data(), 4);
    // The header still announces the full length, so four bytes are lacking.
    Bytes truncated(good.begin(), good.end() - 4);
    Bytes headerOnly(good.begin(), good.begin() + 12);
    // In erased flash the length word would be excessive as well; the expected status shows that
    // the magic is judged first.
    Bytes erased(64, 0xFF);
    const Case cases[] = {
        {"bad magic", badMagic, CFG_IMAGE_BAD_MAGIC},
        {"bad crc", badCrc, CFG_IMAGE_BAD_CRC},
        {"length 131073", tooLong, CFG_IMAGE_TOO_LONG},
        {"data cut short", truncated, CFG_IMAGE_SHORT},
        {"header only", headerOnly, CFG_IMAGE_SHORT},
        {"three bytes", Bytes(good.begin(), good.begin() + 3), CFG_IMAGE_SHORT},
        {"crc cut", Bytes(good.begin(), good.begin() + 6), CFG_IMAGE_SHORT},
        {"erased flash", erased, CFG_IMAGE_BAD_MAGIC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = defaults();
        auto ref = defaults();
        EXPECT_EQ(cfgReadImage(*rec, c.image.data(), c.image.size(), "test"), c.want);
        // The source had filesize 77, so even a partial decode before the refusal would make the
        // records differ.
        EXPECT_TRUE(sameRecord(*rec, *ref));
    }
}

TEST(CfgImage, ImagePassingItsCrcIsReadButDecodedOnlyWithAKnownVersionFirst) {
    const Bytes syslog = category({{601, u16(99)}});
    struct Case {
        const char* name;
        Bytes data;
        bool decoded;
    };
    Bytes noVersion;
    putTuple(noVersion, 600, syslog);
    Bytes version2;
    putTuple(version2, 19, u32(2));
    putTuple(version2, 600, syslog);
    Bytes version0;
    putTuple(version0, 19, u32(0));
    putTuple(version0, 600, syslog);
    // The one byte present becomes the low byte of the version, which gives 1, a known version.
    Bytes shortVersion;  // a 1-byte value is read as far as it goes
    putTuple(shortVersion, 19, {1});
    putTuple(shortVersion, 600, syslog);
    const Case cases[] = {
        {"no version tuple", noVersion, false},
        {"version 2", version2, false},
        {"version 0", version0, true},
        {"1-byte version", shortVersion, true},
        {"empty data", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = defaults();
        Bytes img = wrap(c.data);
        // The status speaks for the header and checksum only. A version that is absent or unknown
        // still gives OK, and the sole sign that nothing was decoded is filesize staying at its
        // default of 50 instead of 99.
        EXPECT_EQ(cfgReadImage(*rec, img.data(), img.size(), "test"), CFG_IMAGE_OK);
        EXPECT_EQ(rec->syslog.filesize, c.decoded ? 99 : 50);
    }
}

TEST(CfgImage, DecodingSkipsWhatItDoesNotKnowAndStopsAtBrokenFraming) {
    struct Case {
        const char* name;
        Bytes data;
        uint16_t filesize;
        uint32_t usbIp;
    };
    const Bytes syslog = category({{601, u16(11)}, {699, u32(1)}});  // unknown sub-tuple skipped
    const Bytes usb = category({{302, u32(0x01020304)}});
    Bytes unknownTop;
    putTuple(unknownTop, 19, u32(1));
    putTuple(unknownTop, 4242, u32(7));
    putTuple(unknownTop, 600, syslog);
    putTuple(unknownTop, 300, usb);
    // One more profile and one more network tuple than there are slots. The syslog tuple behind
    // them must still be read, so the surplus is skipped and does not end the decoding.
    Bytes fiveProfiles;
    putTuple(fiveProfiles, 19, u32(1));
    for (int i = 0; i < 5; ++i)
        putTuple(fiveProfiles, 1100, category({}));
    for (int i = 0; i < 5; ++i)
        putTuple(fiveProfiles, 200, category({}));
    putTuple(fiveProfiles, 600, syslog);
    Bytes overrun;
    putTuple(overrun, 19, u32(1));
    putTuple(overrun, 600, syslog);
    putTuple(overrun, 300, usb, 2000);  // runs past the data: decoding ends here
    Bytes endFirst;
    putTuple(endFirst, 19, u32(1));
    putTuple(endFirst, 0, {});
    putTuple(endFirst, 600, syslog);
    Bytes subOverrun;  // a sub-tuple running past its category's value
    putTuple(subOverrun, 19, u32(1));
    Bytes sub = category({{601, u16(11)}});
    // Byte 2 is the low byte of the first sub-tuple's length. The category is only 12 bytes long,
    // so 200 overruns it and filesize stays 50, while the outer length is right and the USB tuple
    // after it is still read.
    sub[2] = 200;
    putTuple(subOverrun, 600, sub);
    putTuple(subOverrun, 300, usb);
    const Case cases[] = {
        {"unknown top-level type", unknownTop, 11, 0x01020304},
        {"five profile tuples", fiveProfiles, 11, 0},
        {"tuple past the end", overrun, 11, 0},
        {"end tuple", endFirst, 50, 0},
        {"sub-tuple past its category", subOverrun, 50, 0x01020304},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = defaults();
        // The USB address has a non-zero default, so it is cleared here to make 0 mean that tuple
        // 300 was not decoded.
        rec->usb.ipAddr = 0;
        Bytes img = wrap(c.data);
        EXPECT_EQ(cfgReadImage(*rec, img.data(), img.size(), "test"), CFG_IMAGE_OK);
        EXPECT_EQ(rec->syslog.filesize, c.filesize);
        EXPECT_EQ(rec->usb.ipAddr, c.usbIp);
    }
}

TEST(CfgImage, SubTupleCopiesTheShorterOfItsLengthAndTheFieldWidth) {
    Bytes longPath(100, 'p');
    Bytes data;
    putTuple(data, 19, u32(1));
    // Three lengths that do not match their fields: 100 bytes for a 64-byte path, one byte for a
    // 16-bit size, and four bytes for the whole trace table.
    putTuple(data, 600, category({{610, longPath}, {601, {0x34}}, {609, {5, 0, 6, 0}}}));
    auto rec = defaults();
    // Only the low byte is stored, as 0x34, so the 0x12 already in the high byte must survive and
    // give 0x1234.
    rec->syslog.filesize = 0x1200;
    Bytes img = wrap(data);
    ASSERT_EQ(cfgReadImage(*rec, img.data(), img.size(), "test"), CFG_IMAGE_OK);
    // A full-width text keeps its terminator.
    EXPECT_EQ(std::memcmp(rec->syslog.file_path, longPath.data(), 63), 0);
    EXPECT_EQ(rec->syslog.file_path[63], 0);
    EXPECT_EQ(rec->syslog.reset_on_reboot, 1);  // the field after file_path is untouched
    EXPECT_EQ(rec->syslog.filesize, 0x1234);
    EXPECT_EQ(rec->syslog.trace_level[0], 5);
    EXPECT_EQ(rec->syslog.trace_level[1], 6);
    // The four bytes covered two 16-bit levels; from the third on the default of 3 remains.
    EXPECT_EQ(rec->syslog.trace_level[2], 3);
}

TEST(CfgImage, ReadsFromAFixedSizePartitionFile) {
    char path[] = "/tmp/cfgimgXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The name is removed while the descriptor stays open, so the file goes away on close whatever
    // the checks below decide.
    unlink(path);
    Bytes erased(256 * 1024, 0xFF);
    ASSERT_EQ(write(fd, erased.data(), erased.size()), static_cast<ssize_t>(erased.size()));
    auto rec = defaults();
    // The write has left the file offset at the end, so getting BAD_MAGIC and not SHORT shows that
    // the reader goes to the start of the file on its own.
    EXPECT_EQ(cfgReadImageFd(*rec, fd, "part"), CFG_IMAGE_BAD_MAGIC);
    auto src = defaults();
    src->usb.ipAddr = 0x11223344;
    Bytes img = build(*src, CFG_FORM_FLASH);
    // Only the start is overwritten and the rest stays 0xFF, as on a partition, so the reader must
    // take the image's size from the header and not from the file.
    ASSERT_EQ(pwrite(fd, img.data(), img.size(), 0), static_cast<ssize_t>(img.size()));
    EXPECT_EQ(cfgReadImageFd(*rec, fd, "part"), CFG_IMAGE_OK);
    EXPECT_EQ(rec->usb.ipAddr, 0x11223344u);
    close(fd);
}

TEST(CfgImage, AnImageThatDoesNotFitIsNotWritten) {
    auto rec = defaults();
    // Room for the 12-byte header and a few tuples, but not for the whole image: the result has to
    // be 0, not the size of a partial image.
    Bytes small(64);
    EXPECT_EQ(cfgBuildImage(*rec, CFG_FORM_FLASH, small.data(), small.size()), 0u);
}

TEST(CfgDefaults, SyslogDefaultsAndLogMasks) {
    SyslogSettings s{};
    // Set before the call because setLogDefaults leaves this field alone; the 8 must still be
    // there afterwards.
    s.debug_timer = 8;
    setLogDefaults(s);
    EXPECT_EQ(s.filesize, 50);
    EXPECT_EQ(s.num_files, 1);
    EXPECT_EQ(s.destination, 1);
    EXPECT_EQ(s.remot_port, 514);
    EXPECT_EQ(s.kernel_level, 3);
    EXPECT_EQ(s.kernel_console_level, 4);
    EXPECT_EQ(s.reset_on_reboot, 1);
    EXPECT_EQ(s.debug_timer, 8);
    EXPECT_STREQ(s.file_path, "/var/log/messages");
    for (uint16_t level : s.trace_level)
        EXPECT_EQ(level, 3);
    // The mask has bits 0 up to the level set, so level 3 gives 1 + 2 + 4 + 8 = 0x0F. From 31
    // upward all 32 bits are set, which reads as -1 in a signed int.
    EXPECT_EQ(cfgLogMaskForLevel(cfgTraceLevel(s, TRACE_SLOT_SECURITY)), 0x0F);
    EXPECT_EQ(cfgLogMaskForLevel(0), 0x01);
    EXPECT_EQ(cfgLogMaskForLevel(7), 0xFF);
    EXPECT_EQ(cfgLogMaskForLevel(30), 0x7FFFFFFF);
    EXPECT_EQ(cfgLogMaskForLevel(31), -1);
    EXPECT_EQ(cfgLogMaskForLevel(65535), -1);
    // All slots hold 3 at this point, so a 0 for slot 64 shows that an index past the table is
    // answered without reading it.
    EXPECT_EQ(cfgTraceLevel(s, 64), 0u);
}

TEST(CfgDefaults, StartRecordIsZeroPlusVersionAndTheBlockDefaults) {
    auto rec = defaults();
    EXPECT_EQ(rec->configVersion, 1u);
    EXPECT_EQ(rec->selectedProfile, -1);
    EXPECT_EQ(rec->usb.useStaticDhcp, 1u);
    EXPECT_EQ(rec->usb.ipAddr, 0x6401A8C0u);  // 192.168.1.100 in network order
    // Same byte order as the address: the bytes in memory are FF FF FF 00, that is 255.255.255.0.
    EXPECT_EQ(rec->usb.subnetMask, 0x00FFFFFFu);
    EXPECT_EQ(rec->sccp.HalvaneRemotePort[0], 0u);
    EXPECT_EQ(rec->ui.settingsAccess, 1u);
    EXPECT_EQ(rec->ui.localeDownloadStatus, 15u);
    EXPECT_STREQ(rec->ui.daysDisplayNotActive, "1,7");
    EXPECT_STREQ(rec->ui.displayIdleTimeout, "01:00");
    EXPECT_EQ(rec->globalMode.speakerVolume, 3);
    EXPECT_EQ(rec->globalMode.docRingVolume, 5);
    EXPECT_EQ(rec->globalMode.lcdBrightness, 6);
    EXPECT_EQ(rec->globalMode.screenSaverTimeout, 30);
    EXPECT_EQ(rec->globalMode.headsetRingVolume, 2);
    EXPECT_STREQ(rec->globalMode.rings[0], "ring.raw");
    EXPECT_STREQ(rec->globalMode.rings[1], "");
    EXPECT_EQ(rec->wavelink.enable, 1u);
    EXPECT_EQ(rec->wavelink.port, 1777u);
}

}  // namespace
