// Every message the handset sends, built and checked byte for byte.
#include "sccp.h"
#include "sccp_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using sccptest::Bytes;

// Checks the message builders against a table that pairs each builder call with the exact bytes it
// must give. cases() makes that table from the fixed station, statistics and id values defined
// first, and one test runs through it and compares lengths and bytes. Further tests cover fixed
// message sizes, length limits, the cutting of alarm texts and, through SccpSendRegisterAvailLines
// with a capturing send function, a rule applied by the sender. allBuiltMessages runs the same
// table again to give other test code the finished messages, so a case added to cases() reaches
// both.
const SccpStationId kStation = {"00AABB112233", {192, 168, 7, 42}};

// Most counters hold their own offset, or 1000 plus it, so a builder that reads the wrong offset
// puts a recognisable wrong number in the message.
SccpJitterPegs pegs() {
    SccpJitterPegs p{};
    // The record is a plain byte array, so each word is copied to its offset.
    auto put = [&](size_t off, uint32_t v) { memcpy(p.bytes + off, &v, 4); };
    put(4, 1004);      // packets received
    put(8, 1008);      // packets sent
    put(12, 12);       // jitter
    put(24, 24);       // lost
    put(60, 60);       // latency
    put(132, 1132);    // octets sent
    put(136, 1136);    // octets received
    put(188, 3);       // CS
    put(192, 4);       // SCS
    // The four MLQK values are fixed-point with 4096 as one: 4096 * 4 + 2048 = 18432, and 18432 /
    // 4096 gives 4.5000 in the text.
    put(196, 4096 * 4 + 2048);   // 4.5
    put(200, 4096 * 3);          // 3.0
    put(204, 4096 * 2 + 1024);   // 2.25
    put(208, 4096 * 4 + 3072);   // 4.75
    // The three ratios use 65536 as one instead: 16384 / 65536 gives 0.2500.
    put(212, 65536 / 4);         // 0.25
    put(216, 65536 / 8);         // 0.125
    put(220, 65536 / 2);         // 0.5
    return p;
}

// The text expected from pegs(). MLQKvr=0.95 corresponds to none of the values set there; the
// other fields do.
constexpr const char* kStatsText =
    "MLQK=4.5000;MLQKav=3.0000;MLQKmn=2.2500;MLQKmx=4.7500;MLQKvr=0.95;CCR=0.2500;ICR=0.1250;"
    "ICRmx=0.5000;CS=3;SCS=4";

// The first four values follow the message id in each user-data message. The last five are all
// different, so a swap among them would show in the version 1 response.
const SccpUserDataIds kIds = {7, 2, 0x1234, 99, 1, 2, 3, 4, 5};

// The numbers 7 and 99 in the URL are the first and fourth values of kIds. The text ends in a
// carriage return without a line feed, and the comparison covers that too.
std::string responseDoc() {
    return "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\r\n"
           "<VarloIPPhoneResponse>\r\n"
           "\t<ResponseItem Status=\"0\" Data=\"\" URL=\"PushFile:SCCP_XML_7_99\"/>\r\n"
           "\t<ResponseItem Status=\"0\" Data=\"\" URL=\"\"/>\r\n"
           "\t<ResponseItem Status=\"0\" Data=\"\" URL=\"\"/>\r\n"
           "</VarloIPPhoneResponse>\r";
}

// One entry is 16 bytes: two words, one byte and seven zeros. The capabilities cases pad their
// list with zeros to 18 entries, for example 3 used and 15 empty.
Bytes capEntry(uint32_t cap, uint32_t frames, uint8_t extra0 = 0) {
    return Bytes().u32(cap).u32(frames).u8(extra0).zeros(7);
}

// build returns the builder's status and fills the message; expected starts at the message id,
// without the frame header that SccpSendMessage adds.
struct BuildCase {
    const char* name;
    std::function<int(SccpOutMsg&)> build;
    Bytes expected;
};

std::vector<BuildCase> cases() {
    // Zeroed first, so the bytes behind the copied directory number are defined.
    SccpConnStatsReqRec req{};
    strcpy(req.directoryNumber, "5551234");
    req.callId = 0x1234;
    req.processingType = 0;
    const uint8_t ip[4] = {192, 168, 7, 42};
    char alarmText[80];
    // The expected alarm text shows Load=VHS.2-1-0: the last dot and what follows it are dropped,
    // while the rest of the load name stays.
    sccpAlarmStationText(alarmText, "QDN00AABB112233", "VHS.2-1-0.bin", "TFTP Timeout");
    const std::string stats = kStatsText;
    const std::string doc = responseDoc();
    const std::string xml = "<Text>hi</Text>";
    const uint8_t server[4] = {10, 0, 0, 5};
    char waiting[80];
    sccpAlarmWaitingText(waiting, server);

    // The lambdas run after this function has returned, so they capture its locals by value; a
    // reference would dangle. The three register cases differ in a single byte: 0x85 without
    // security, 0x8D (0x08 more) when authenticated and 0xAD (0x28 more) when encrypted.
    return {
        {"keepalive", [](SccpOutMsg& m) { return sccpBuild_idOnly(m, SCCP_KEEPALIVE); },
         Bytes().u32(0x00)},
        {"register", [](SccpOutMsg& m) { return sccpBuild_register(m, kStation, 0); },
         Bytes().u32(0x01).text("QDN00AABB112233", 16).u32(0).u32(1).raw(ip, 4).u32(365).u32(0)
             .u32(0).u8(16).u8(0).u8(0x60).u8(0x85).zeros(8).raw("00AABB112233", 12)},
        {"register authenticated",
         [](SccpOutMsg& m) { return sccpBuild_register(m, kStation, SCCP_SEC_AUTHENTICATED); },
         Bytes().u32(0x01).text("QDN00AABB112233", 16).u32(0).u32(1).raw(ip, 4).u32(365).u32(0)
             .u32(0).u8(16).u8(0).u8(0x60).u8(0x8D).zeros(8).raw("00AABB112233", 12)},
        {"register encrypted",
         [](SccpOutMsg& m) { return sccpBuild_register(m, kStation, SCCP_SEC_ENCRYPTED); },
         Bytes().u32(0x01).text("QDN00AABB112233", 16).u32(0).u32(1).raw(ip, 4).u32(365).u32(0)
             .u32(0).u8(16).u8(0).u8(0x60).u8(0xAD).zeros(8).raw("00AABB112233", 12)},
        {"keypad button", [](SccpOutMsg& m) { return sccpBuild_keypadButton(m, 15, 1, 0x1234); },
         Bytes().u32(0x03).u32(15).u32(1).u32(0x1234)},
        {"stimulus", [](SccpOutMsg& m) { return sccpBuild_stimulus(m, 21, 3, 0x1234, 2); },
         Bytes().u32(0x05).u32(21).u32(3).u32(0x1234).u32(2)},
        {"off hook", [](SccpOutMsg& m) { return sccpBuild_offHook(m, 1, 0x1234); },
         Bytes().u32(0x06).u32(1).u32(0x1234)},
        {"off hook short", [](SccpOutMsg& m) { return sccpBuild_idOnly(m, SCCP_OFFHOOK); },
         Bytes().u32(0x06)},
        {"on hook", [](SccpOutMsg& m) { return sccpBuild_idOnly(m, SCCP_ONHOOK); },
         Bytes().u32(0x07)},
        {"speed-dial status request",
         [](SccpOutMsg& m) { return sccpBuild_word(m, SCCP_SPEEDDIAL_STAT_REQ, 4); },
         Bytes().u32(0x0A).u32(4)},
        {"line status request",
         [](SccpOutMsg& m) { return sccpBuild_word(m, SCCP_LINE_STAT_REQ, 2); },
         Bytes().u32(0x0B).u32(2)},
        {"date-and-time request",
         [](SccpOutMsg& m) { return sccpBuild_idOnly(m, SCCP_TIMEDATE_REQ); },
         Bytes().u32(0x0D)},
        {"button template request",
         [](SccpOutMsg& m) { return sccpBuild_idOnly(m, SCCP_BUTTON_TEMPLATE_REQ); },
         Bytes().u32(0x0E)},
        {"capabilities without low-bit-rate codecs",
         [](SccpOutMsg& m) { return sccpBuild_capabilities(m, {false, true}); },
         Bytes().u32(0x10).u32(3).add(capEntry(4, 40)).add(capEntry(2, 40))
             .add(capEntry(257, 40)).zeros(15 * 16)},
        {"capabilities with low-bit-rate codecs",
         [](SccpOutMsg& m) { return sccpBuild_capabilities(m, {true, false}); },
         Bytes().u32(0x10).u32(8).add(capEntry(4, 40)).add(capEntry(2, 40))
             .add(capEntry(257, 40)).add(capEntry(11, 60)).add(capEntry(12, 60))
             .add(capEntry(15, 60)).add(capEntry(16, 60)).add(capEntry(25, 40)).zeros(10 * 16)},
        {"capabilities with low-bit-rate and wide-band codecs",
         [](SccpOutMsg& m) { return sccpBuild_capabilities(m, {true, true}); },
         Bytes().u32(0x10).u32(11).add(capEntry(4, 40)).add(capEntry(2, 40))
             .add(capEntry(257, 40)).add(capEntry(11, 60)).add(capEntry(12, 60))
             .add(capEntry(15, 60)).add(capEntry(16, 60)).add(capEntry(25, 40))
             .add(capEntry(6, 40)).add(capEntry(7, 40)).add(capEntry(8, 40)).zeros(7 * 16)},
        {"alarm",
         [alarmText](SccpOutMsg& m) {
             // The last word is the station's address with its first byte lowest: 0xC0 is 192 and
             // 0x2A is 42. The waiting alarm below packs the server's address the same way.
             return sccpBuild_alarm(m, 2, alarmText, 0x10800, 0x2A07A8C0);
         },
         Bytes().u32(0x20).u32(2).text("Name=QDN00AABB112233 Load=VHS.2-1-0 Last=TFTP Timeout", 80)
             .u32(0x10800).u32(0x2A07A8C0)},
        {"alarm waiting",
         [waiting](SccpOutMsg& m) { return sccpBuild_alarm(m, 7, waiting, 5, 0x0500000A); },
         Bytes().u32(0x20).u32(7).text("27: Waiting for Registering From 10.0.0.5", 80).u32(5)
             .u32(0x0500000A)},
        {"multicast media reception acknowledge",
         [](SccpOutMsg& m) { return sccpBuild_mcastRxAck(m, 1, 77); },
         Bytes().u32(0x21).u32(1).u32(77)},
        {"open receive channel acknowledge",
         [ip](SccpOutMsg& m) { return sccpBuild_openRxChannelAck(m, 0, ip, 16384, 555, 0x1234); },
         Bytes().u32(0x22).u32(0).raw(ip, 4).u32(16384).u32(555).u32(0x1234)},
        {"connection statistics response",
         [req](SccpOutMsg& m) { return sccpBuild_connStats(m, req, pegs()); },
         Bytes().u32(0x23).text("5551234", 24).u32(0x1234).u32(0).u32(1008).u32(1132).u32(1004)
             .u32(1136).u32(24).u32(12).u32(60).u32(static_cast<uint32_t>(stats.size()))
             .raw(stats.data(), stats.size())},
        {"soft-key set request",
         [](SccpOutMsg& m) { return sccpBuild_idOnly(m, SCCP_SOFTKEY_SET_REQ); },
         Bytes().u32(0x25)},
        {"soft-key event", [](SccpOutMsg& m) { return sccpBuild_softKeyEvent(m, 9, 1, 0x1234); },
         Bytes().u32(0x26).u32(9).u32(1).u32(0x1234)},
        {"unregister", [](SccpOutMsg& m) { return sccpBuild_idOnly(m, SCCP_UNREGISTER); },
         Bytes().u32(0x27)},
        {"soft-key template request",
         [](SccpOutMsg& m) { return sccpBuild_idOnly(m, SCCP_SOFTKEY_TEMPLATE_REQ); },
         Bytes().u32(0x28)},
        {"register token request",
         [](SccpOutMsg& m) { return sccpBuild_registerTokenReq(m, kStation); },
         Bytes().u32(0x29).text("QDN00AABB112233", 16).u32(0).u32(1).raw(ip, 4).u32(365)},
        {"headset status", [](SccpOutMsg& m) { return sccpBuild_word(m, SCCP_HEADSET_STATUS, 2); },
         Bytes().u32(0x2B).u32(2)},
        {"register available lines",
         [](SccpOutMsg& m) { return sccpBuild_word(m, SCCP_REGISTER_AVAIL_LINES, 3); },
         Bytes().u32(0x2D).u32(3)},
        {"device-to-user data",
         [xml](SccpOutMsg& m) {
             // The length word is the text's size without a terminator, 15 here. The response
             // messages do count the terminating zero: "<caps/>" has 7 characters and is sent as
             // 8.
             return sccpBuild_deviceToUserData(m, kIds, xml.data(),
                                               static_cast<uint32_t>(xml.size()));
         },
         Bytes().u32(0x2E).u32(7).u32(2).u32(0x1234).u32(99)
             .u32(static_cast<uint32_t>(xml.size())).raw(xml.data(), xml.size())},
        {"device-to-user data response, given text",
         [](SccpOutMsg& m) { return sccpBuild_deviceToUserDataRes(m, kIds, "<caps/>"); },
         Bytes().u32(0x2F).u32(7).u32(2).u32(0x1234).u32(99).u32(8).raw("<caps/>", 8)},
        {"device-to-user data response, response document",
         [](SccpOutMsg& m) { return sccpBuild_deviceToUserDataRes(m, kIds, nullptr); },
         Bytes().u32(0x2F).u32(7).u32(2).u32(0x1234).u32(99)
             .u32(static_cast<uint32_t>(doc.size() + 1)).raw(doc.c_str(), doc.size() + 1)},
        {"service URL status request",
         [](SccpOutMsg& m) { return sccpBuild_word(m, SCCP_SERVICE_URL_STAT_REQ, 5); },
         Bytes().u32(0x33).u32(5)},
        {"feature status request",
         [](SccpOutMsg& m) { return sccpBuild_featureStatReq(m, 6, 1); },
         Bytes().u32(0x34).u32(6).u32(1)},
        {"device-to-user data, version 1",
         [xml](SccpOutMsg& m) {
             // Five zero words are expected between the length and the text, although kIds holds 1
             // to 5. The version 1 response is the one that carries those values.
             return sccpBuild_deviceToUserDataV1(m, kIds, xml.data(),
                                                 static_cast<uint32_t>(xml.size()));
         },
         Bytes().u32(0x41).u32(7).u32(2).u32(0x1234).u32(99)
             .u32(static_cast<uint32_t>(xml.size())).zeros(20).raw(xml.data(), xml.size())},
        {"device-to-user data response, version 1",
         [](SccpOutMsg& m) { return sccpBuild_deviceToUserDataResV1(m, kIds, "<caps/>"); },
         Bytes().u32(0x42).u32(7).u32(2).u32(0x1234).u32(99).u32(8).u32(1).u32(2).u32(3).u32(4)
             .u32(5).raw("<caps/>", 8)},
        {"presence subscription",
         [](SccpOutMsg& m) { return sccpBuild_presenceSubscribe(m, 0x21, 3000, "5550100"); },
         Bytes().u32(0x48).u32(0x21).u32(1).u32(3000).text("5550100", 256)},
    };
}

class SccpBuild : public ::testing::TestWithParam<size_t> {};

TEST(SccpBuildTable, everyMessageIsBuiltWithItsExactBytes) {
    // All cases share one test, so an ASSERT that fails ends the loop and later cases are not run;
    // the trace names the case at fault.
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        SccpOutMsg m;
        // Filled with a non-zero pattern, so a byte the builder forgets to write appears as EE
        // instead of passing for a zero.
        memset(&m, 0xEE, sizeof m);
        ASSERT_EQ(c.build(m), SCCP_OK);
        // Must hold before the next line, which reads m.length bytes from expected.
        ASSERT_EQ(m.length, c.expected.size());
        // Compared as hex text, so a failure prints both messages in readable form.
        EXPECT_EQ(sccptest::hex(m.bytes, m.length), sccptest::hex(c.expected.data(), m.length));
    }
}

TEST(SccpBuildTable, lengthsAreThoseOfTheWire) {
    // id and body lengths the peers rely on
    SccpOutMsg m;
    sccpBuild_register(m, kStation, 0);
    EXPECT_EQ(m.length, 68u);
    sccpBuild_capabilities(m, {false, false});
    // 4 bytes of id, 4 of count and 18 entries of 16 make 296, whichever codecs are offered.
    EXPECT_EQ(m.length, 296u);
    sccpBuild_alarm(m, 2, "x", 0, 0);
    // A one-character text still takes its whole 80-byte field: 4 + 4 + 80 + 4 + 4 = 96.
    EXPECT_EQ(m.length, 96u);
    sccpBuild_registerTokenReq(m, kStation);
    EXPECT_EQ(m.length, 36u);
    sccpBuild_presenceSubscribe(m, 1, 2800, "1");
    // The number's field is 256 bytes wide whatever its text: four words and the field make 272.
    EXPECT_EQ(m.length, 272u);
}

// Tests both sides of the limit: 2001 bytes are refused in both versions, and exactly 2000 are
// accepted.
TEST(SccpBuildTable, userDataAbove2000BytesIsRefused) {
    SccpOutMsg m;
    std::string big(2001, 'x');
    EXPECT_EQ(sccpBuild_deviceToUserData(m, kIds, big.data(), 2001), SCCP_ERR_TOO_LONG);
    EXPECT_EQ(sccpBuild_deviceToUserDataV1(m, kIds, big.data(), 2001), SCCP_ERR_TOO_LONG);
    EXPECT_EQ(sccpBuild_deviceToUserData(m, kIds, big.data(), 2000), SCCP_OK);
    // The 24 bytes are six words: the message id, four values from kIds and the text length.
    EXPECT_EQ(m.length, 24u + 2000u);
}

TEST(SccpBuildTable, responseTextLongerThanAFrameIsRefused) {
    SccpOutMsg m;
    std::string big(kSccpMaxLength, 'x');
    EXPECT_EQ(sccpBuild_deviceToUserDataRes(m, kIds, big.c_str()), SCCP_ERR_TOO_LONG);
    // 24 bytes of words before the text and 1 for its terminating zero leave kSccpMaxLength - 25
    // characters, which fills the message exactly.
    std::string fits(kSccpMaxLength - 25, 'x');
    EXPECT_EQ(sccpBuild_deviceToUserDataRes(m, kIds, fits.c_str()), SCCP_OK);
    EXPECT_EQ(m.length, kSccpMaxLength);
}

TEST(SccpBuildTable, alarmTextsAreCutToTheirField) {
    char out[80];
    // Only the part after the last dot goes, so a.b.c becomes a.b. An empty error text leaves
    // Last= with nothing behind it.
    sccpAlarmStationText(out, "QDN00AABB112233", "a.b.c", "");
    EXPECT_STREQ(out, "Name=QDN00AABB112233 Load=a.b Last=");
    std::string longErr(200, 'e');
    sccpAlarmStationText(out, "QDN00AABB112233", "load", longErr.c_str());
    // 79 characters and the terminating zero fill the 80-byte field.
    EXPECT_EQ(strlen(out), 79u);
}

TEST(SccpBuildTable, connectionStatisticsTextFitsItsLimit) {
    SccpJitterPegs p;
    // With all bits set each unsigned counter has its largest value, which makes for long numbers
    // in the text.
    memset(p.bytes, 0xFF, sizeof p.bytes);
    char text[kSccpConnStatsTextMax + 1];
    sccpConnStatsText(text, sizeof text, p);
    EXPECT_LT(strlen(text), kSccpConnStatsTextMax);
    // CS and SCS are printed as signed numbers, so all bits set reads as -1.
    EXPECT_NE(strstr(text, "CS=-1;SCS=-1"), nullptr);
}

// Takes the place of the socket send. It reports the whole length as written, so sendWithin
// finishes on its first pass, and it keeps the first 64 bytes for the test to read. The members
// are static because the link holds a plain function pointer.
struct Capture {
    static long send(int, const void* b, uint32_t n, int) {
        memcpy(last, b, n < sizeof last ? n : sizeof last);
        return static_cast<long>(n);
    }
    static inline uint8_t last[64];
};

TEST(SccpBuildTable, availableLinesOutsideOneToSixSendOne) {
    // checked through the sender, which applies the rule
    sccptest::TestLink l;
    // The send path takes a non-negative number for an open socket, and Capture::send ignores it,
    // so nothing is written to descriptor 3.
    l.sockets[0] = 3;
    l.send = Capture::send;
    // 0 and 7 lie just outside the range and become 1; 1 and 6 are its ends and 4 lies within, and
    // these pass unchanged.
    for (auto [given, sent] : {std::pair{0u, 1u}, {7u, 1u}, {6u, 6u}, {1u, 1u}, {4u, 4u}}) {
        // A result of 1 means the whole frame reached Capture, so the bytes read next belong to
        // this pass and not to the one before.
        ASSERT_EQ(SccpSendRegisterAvailLines(l, given), 1);
        uint32_t v;
        // The count follows the 8-byte frame header and the 4-byte message id, hence offset 12.
        memcpy(&v, Capture::last + 12, 4);
        EXPECT_EQ(v, sent) << given;
    }
}

}  // namespace

// Defined outside the unnamed namespace so that other test sources can link to it. Build results
// are not looked at here; the table test above asserts them.
std::vector<sccptest::NamedMsg> sccptest::allBuiltMessages() {
    std::vector<NamedMsg> out;
    for (const auto& c : cases()) {
        SccpOutMsg m;
        c.build(m);
        // Copies only the m.length bytes that were built, since m lives for a single pass of the
        // loop.
        out.push_back({c.name, std::vector<uint8_t>(m.bytes, m.bytes + m.length)});
    }
    return out;
}
