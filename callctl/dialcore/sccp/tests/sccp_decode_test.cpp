// Decoding of received messages into checked records, version 2 into version 1.
#include "sccp.h"
#include "sccp_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using sccptest::Bytes;

// The default context for these tests. Its first value, 16, is the lowest at which a version 2
// call information body carries the alternate calling number; a test below passes 15 to get the
// other layout.
const SccpDecodeCtx kCtx = {16, 0};

// Builds one message, decodes it in the constructor and keeps status, record and bytes together,
// so a test can write its body as one builder expression and read the result through the arrow.
// The bytes must live as long as the record, because a user data record points into them.
struct Decoded {
    std::unique_ptr<SccpRxMsg> m = std::make_unique<SccpRxMsg>();
    int status;
    Decoded(uint32_t id, const Bytes& body, const SccpDecodeCtx& ctx = kCtx) {
        // The decoder takes the message from its id on, without the length and reserved words of
        // the frame. Offsets in the bodies below are therefore 4 less than offsets in the message
        // it reads.
        keep = Bytes().u32(id).add(body);
        status = sccpDecode(ctx, keep.data(), static_cast<uint32_t>(keep.size()), *m);
    }
    Bytes keep;   // user data points into it
    SccpRxMsg* operator->() { return m.get(); }
};

TEST(SccpDecode, registerAcknowledgeGivesIntervalsTemplateAndProtocol) {
    Decoded d(SCCP_REGISTER_ACK,
              Bytes().u32(20).text("M/D/YA", 8).u32(40).u8(17).u8(0).u8(0).u8(0x01));
    ASSERT_EQ(d.status, SCCP_OK);
    const auto& r = d->u.registerAck;
    EXPECT_EQ(r.keepAlive, 20u);
    EXPECT_STREQ(r.dateTemplate, "M/D/YA");
    EXPECT_EQ(r.secondaryKeepAlive, 40u);
    EXPECT_EQ(r.protocolVersion, 17);
    // The last four body bytes are read both singly and as one word. Low byte first, 0x11, 0, 0,
    // 0x01 make 0x01000011, and the lowest byte alone is version 17.
    EXPECT_EQ(r.protocolWord, 0x01000011u);
    EXPECT_EQ(r.features & 1, 1);
}

// The template has 8 bytes of its own and other fields follow it. Without a NUL the read runs on
// into those bytes, here through IJKLMNOP, and stops after 16. The copy must still end in NUL for
// the string comparison to work.
TEST(SccpDecode, aDateTemplateWithoutNulIsReadAsAtMost16Bytes) {
    Decoded d(SCCP_REGISTER_ACK, Bytes().u32(0).raw("ABCDEFGH", 8).raw("IJKLMNOP", 8).u32(0));
    EXPECT_STREQ(d->u.registerAck.dateTemplate, "ABCDEFGHIJKLMNOP");
}

// A body that ends early is no error for these fixed layouts. The call state has two words here,
// so its third, the call reference, reads as 0. An open receive channel that stops before its key
// fields gives key length 0, the same as a message that states no key.
TEST(SccpDecode, fieldsPastAShortBodyReadAsZero) {
    Decoded d(SCCP_CALL_STATE, Bytes().u32(4).u32(1));
    ASSERT_EQ(d.status, SCCP_OK);
    EXPECT_EQ(d->u.callState.state, 4u);
    EXPECT_EQ(d->u.callState.line, 1u);
    EXPECT_EQ(d->u.callState.callRef, 0u);
    Decoded e(SCCP_OPEN_RX_CHANNEL, Bytes().u32(1).u32(2).u32(20).u32(4));
    ASSERT_EQ(e.status, SCCP_OK);
    EXPECT_EQ(e->u.openRxChannel.payloadCapability, 4u);
    EXPECT_EQ(e->u.openRxChannel.keyLength, 0u);
}

TEST(SccpDecode, unknownIdsAndShortMessagesAreRefused) {
    EXPECT_EQ(Decoded(0x999, Bytes()).status, SCCP_ERR_UNKNOWN);
    EXPECT_EQ(Decoded(0x84, Bytes()).status, SCCP_ERR_UNKNOWN);
    EXPECT_EQ(Decoded(0xFFFFFFFF, Bytes()).status, SCCP_ERR_UNKNOWN);
    SccpRxMsg m;
    // Three bytes cannot hold the 4-byte id, so the length has to be tested before the id is read.
    const uint8_t three[3] = {0x81, 0, 0};
    EXPECT_EQ(sccpDecode(kCtx, three, 3, m), SCCP_ERR_SHORT);
}

// These ids are known but carry nothing to keep. They must return SCCP_OK, or a caller could not
// tell them from the unknown ids refused above.
TEST(SccpDecode, ignoredIdsDecodeWithoutARecord) {
    for (uint32_t id : {0x88u, 0x93u, 0x9Au, 0x116u, 0x117u, 0x119u, 0x99u, 0x9Bu, 0x100u})
        EXPECT_EQ(Decoded(id, Bytes().u32(1)).status, SCCP_OK) << id;
}

TEST(SccpDecode, startMediaTransmissionGivesEveryField) {
    uint8_t key[16], salt[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<uint8_t>(i);
        salt[i] = static_cast<uint8_t>(0xF0 + i);
    }
    // Twelve words take 48 bytes, the two 16-bit lengths end at 52, the key at 68 and the salt at
    // 84. The 16 zero bytes after that go to no checked field, and the last four words start at
    // 100, which makes 116 in all.
    Bytes body = Bytes().u32(11).u32(22).u32(0x0A00000A).u32(20000).u32(20).u32(4).u32(0xB8)
                     .u32(1).u32(2).u32(0).u32(0x1234).u32(1).u16(16).u16(14).raw(key, 16)
                     .raw(salt, 16).zeros(16).u32(101).u32(5).u32(6).u32(7);
    // Guards the test itself: with one word too many or too few, the later fields would be
    // compared at the wrong offsets.
    ASSERT_EQ(body.size(), 116u);
    // Both ids use the same body and fill the same record member.
    for (uint32_t id : {0x8Au, 0x102u}) {
        Decoded d(id, body);
        ASSERT_EQ(d.status, SCCP_OK);
        const auto& r = d->u.startMediaTx;
        EXPECT_EQ(r.conferenceId, 11u);
        EXPECT_EQ(r.passThruId, 22u);
        EXPECT_EQ(r.remoteAddr, 0x0A00000Au);
        EXPECT_EQ(r.remotePort, 20000u);
        EXPECT_EQ(r.precedence, 0xB8u);
        EXPECT_EQ(r.callRef, 0x1234u);
        EXPECT_EQ(r.keyLength, 16);
        EXPECT_EQ(r.saltLength, 14);
        // The last key byte and the first salt byte lie next to each other in the message, so this
        // pair shows that the border between them is at the right offset. The salt takes 16 bytes
        // even though its stated length is 14.
        EXPECT_EQ(r.key[15], 15);
        EXPECT_EQ(r.salt[0], 0xF0);
        EXPECT_EQ(r.rfc2833PayloadType, 101u);
        EXPECT_EQ(r.furtherWord, 5u);
        EXPECT_EQ(r.extra2, 7u);
    }
}

TEST(SccpDecode, keyOrSaltLengthsAbove16AreCutTo16) {
    // A length above the 16 bytes kept is cut; nothing past the message's 16 bytes is read.
    Bytes tx = Bytes().zeros(48).u16(17).u16(0).zeros(64);
    Decoded t(SCCP_START_MEDIA_TX, tx);
    ASSERT_EQ(t.status, SCCP_OK);
    EXPECT_EQ(t->u.startMediaTx.keyLength, 16);
    EXPECT_EQ(t->u.startMediaTx.saltLength, 0);
    // In this message eight words come before the lengths, so they sit at 32 and 34 and not at 48
    // and 50. The 200 is the salt length.
    Bytes rx = Bytes().zeros(32).u16(0).u16(200).zeros(64);
    Decoded r(SCCP_OPEN_RX_CHANNEL, rx);
    ASSERT_EQ(r.status, SCCP_OK);
    EXPECT_EQ(r->u.openRxChannel.keyLength, 0);
    EXPECT_EQ(r->u.openRxChannel.saltLength, 16);
}

TEST(SccpDecode, openReceiveChannelGivesEveryField) {
    // Eight words and the two lengths take 36 bytes, key and salt 32 more, and 16 zero bytes reach
    // 84. The last four words bring the body to 100.
    Bytes body = Bytes().u32(1).u32(2).u32(20).u32(4).u32(0).u32(0).u32(0x55).u32(1).u16(16)
                     .u16(14).zeros(32).zeros(16).u32(101).u32(8).u32(9).u32(10);
    ASSERT_EQ(body.size(), 100u);
    Decoded d(SCCP_OPEN_RX_CHANNEL, body);
    ASSERT_EQ(d.status, SCCP_OK);
    const auto& r = d->u.openRxChannel;
    EXPECT_EQ(r.packetMs, 20u);
    EXPECT_EQ(r.callRef, 0x55u);
    EXPECT_EQ(r.rfc2833PayloadType, 101u);
    EXPECT_EQ(r.furtherWord, 8u);
    EXPECT_EQ(r.extra1, 9u);
    EXPECT_EQ(r.extra2, 10u);
}

// The version 1 layout has fixed-width text fields with words in between: 128 bytes of names and
// numbers, three words, 128 bytes, two words, four 24-byte mailboxes and three words, 384 bytes in
// all.
Bytes callInfoV1() {
    return Bytes().text("Alice", 40).text("5550001", 24).text("Bob", 40).text("5550002", 24)
        .u32(1).u32(0x77).u32(1).text("Carol", 40).text("5550003", 24).text("Dave", 40)
        .text("5550004", 24).u32(2).u32(3).text("vm1", 24).text("vm2", 24).text("vm3", 24)
        .text("vm4", 24).u32(9).u32(1).u32(0x5);
}

// The version 2 layout puts its eight words first and then strings of varying length, numbers
// before mailboxes before names. A null argument leaves the alternate number out altogether, not
// as an empty string, so a decoder that expected it would read each later string one place off.
Bytes callInfoV2(const char* alt) {
    Bytes b = Bytes().u32(1).u32(0x77).u32(1).u32(2).u32(3).u32(9).u32(1).u32(0x5).str("5550001");
    if (alt)
        b.str(alt);
    return b.str("5550002").str("5550003").str("5550004").str("vm1").str("vm2").str("vm3")
        .str("vm4").str("Alice").str("Bob").str("Carol").str("Dave");
}

// Checks the values that both builders share. The alternate calling number is left to the callers,
// since the version 1 body has none.
void expectCallInfo(const SccpCallInfoRecord& r) {
    EXPECT_EQ(r.line, 1u);
    EXPECT_EQ(r.callRef, 0x77u);
    EXPECT_EQ(r.callType, 1u);
    EXPECT_EQ(r.origRedirectReason, 2u);
    EXPECT_EQ(r.lastRedirectReason, 3u);
    EXPECT_EQ(r.callInstance, 9u);
    EXPECT_EQ(r.securityStatus, 1u);
    EXPECT_EQ(r.restrictBits, 5u);
    EXPECT_STREQ(r.callingNumber, "5550001");
    EXPECT_STREQ(r.calledNumber, "5550002");
    EXPECT_STREQ(r.origCalledNumber, "5550003");
    EXPECT_STREQ(r.lastRedirectNumber, "5550004");
    EXPECT_STREQ(r.callingVoiceMailbox, "vm1");
    EXPECT_STREQ(r.lastRedirectVoiceMailbox, "vm4");
    EXPECT_STREQ(r.callingName, "Alice");
    EXPECT_STREQ(r.calledName, "Bob");
    EXPECT_STREQ(r.origCalledName, "Carol");
    EXPECT_STREQ(r.lastRedirectName, "Dave");
}

TEST(SccpDecode, callInformationOfBothVersionsGivesOneRecord) {
    Decoded v1(SCCP_CALL_INFO, callInfoV1());
    ASSERT_EQ(v1.status, SCCP_OK);
    // The version 1 id is the same for both forms, so code can switch on it alone; messageId in
    // the record still tells which form was received.
    EXPECT_EQ(v1->v1Id, SCCP_CALL_INFO);
    EXPECT_EQ(v1->u.callInfo.messageId, SCCP_CALL_INFO);
    expectCallInfo(v1->u.callInfo);
    EXPECT_STREQ(v1->u.callInfo.altCallingNumber, "");

    Decoded v2(SCCP_CALL_INFO_V2, callInfoV2("5559999"));
    ASSERT_EQ(v2.status, SCCP_OK);
    EXPECT_EQ(v2->v1Id, SCCP_CALL_INFO);
    EXPECT_EQ(v2->u.callInfo.messageId, SCCP_CALL_INFO_V2);
    expectCallInfo(v2->u.callInfo);
    EXPECT_STREQ(v2->u.callInfo.altCallingNumber, "5559999");
}

TEST(SccpDecode, callInformationV2BelowProtocol16HasNoAlternateNumber) {
    Decoded v2(SCCP_CALL_INFO_V2, callInfoV2(nullptr), {15, 0});
    ASSERT_EQ(v2.status, SCCP_OK);
    expectCallInfo(v2->u.callInfo);
    EXPECT_STREQ(v2->u.callInfo.altCallingNumber, "");
}

TEST(SccpDecode, longNamesAreCutToTheirFieldsAndEndInNul) {
    std::string name(200, 'n');
    Bytes b = Bytes().zeros(32);
    // Nine numbers and mailboxes, the alternate number included, come before the first name. Each
    // has 30 characters and is cut to 24, and the decoder must still skip the whole string, or the
    // next field would start in the middle of this one.
    for (int i = 0; i < 9; ++i)
        b.str("123456789012345678901234567890");
    b.str(name.c_str());
    Decoded v2(SCCP_CALL_INFO_V2, b);
    ASSERT_EQ(v2.status, SCCP_OK);
    EXPECT_EQ(strlen(v2->u.callInfo.callingNumber), 24u);
    EXPECT_EQ(strlen(v2->u.callInfo.callingName), 120u);
    EXPECT_STREQ(v2->u.callInfo.calledName, "");   // the strings ran out

    Bytes v1 = Bytes();
    // 384 bytes fill the whole version 1 body without a single NUL, so just the width of each
    // field, 40 or 24, can end its string.
    for (int i = 0; i < 384; ++i)
        v1.u8('x');
    Decoded d(SCCP_CALL_INFO, v1);
    EXPECT_EQ(strlen(d->u.callInfo.callingName), 40u);
    EXPECT_EQ(strlen(d->u.callInfo.callingNumber), 24u);
}

// Version-2 bodies and their version-1 twins give equal records.
struct TwinCase {
    const char* name;
    uint32_t v1, v2;
    Bytes v1Body, v2Body;
};

TEST(SccpDecode, versionTwoMessagesBecomeTheirVersionOneRecords) {
    // In version 2 the words move ahead of the text. The prompt, for example, is 5, a 32-byte
    // text, 1, 0x77 in version 1, and 5, 1, 0x77, string in version 2.
    const TwinCase cases[] = {
        {"notify", 0x114, 0x143, Bytes().u32(10).text("Hello", 32),
         Bytes().u32(10).str("Hello")},
        {"priority notify", 0x120, 0x144, Bytes().u32(10).u32(2).text("Urgent", 32),
         Bytes().u32(10).u32(2).str("Urgent")},
        {"prompt", 0x112, 0x145, Bytes().u32(5).text("Enter number", 32).u32(1).u32(0x77),
         Bytes().u32(5).u32(1).u32(0x77).str("Enter number")},
        {"feature status", 0x11F, 0x146, Bytes().u32(3).u32(21).text("BLF 100", 40).u32(1),
         Bytes().u32(3).u32(21).u32(1).str("BLF 100")},
        {"line status", 0x92, 0x147,
         Bytes().u32(1).text("5550001", 24).text("Alice Doe", 40).text("Alice", 40).u32(0xF),
         Bytes().u32(1).u32(0xF).str("5550001").str("Alice Doe").str("Alice")},
        {"service URL", 0x12F, 0x148,
         Bytes().u32(4).text("http://10.0.0.1/dir", 256).text("Directory", 40),
         Bytes().u32(4).str("http://10.0.0.1/dir").str("Directory")},
        {"speed dial", 0x91, 0x149, Bytes().u32(2).text("5550100", 24).text("Help desk", 40),
         Bytes().u32(2).str("5550100").str("Help desk")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded a(c.v1, c.v1Body), b(c.v2, c.v2Body);
        ASSERT_EQ(a.status, SCCP_OK);
        ASSERT_EQ(b.status, SCCP_OK);
        EXPECT_EQ(b->v1Id, c.v1);
        // Compares the whole union, including the bytes after each NUL and those the message does
        // not use, so leftovers in either record would fail it. Call information has its own test
        // because its record keeps the received id, which differs between the versions.
        EXPECT_EQ(memcmp(&a->u, &b->u, sizeof a->u), 0);
    }
}

TEST(SccpDecode, versionTwoStringsWithoutTerminatorEndAtTheFrame) {
    // Twelve characters and no NUL: the end of the message ends the string, and the record adds
    // the terminator.
    Bytes b = Bytes().u32(10).raw("Unterminated", 12);
    Decoded d(SCCP_DISPLAY_NOTIFY_V2, b);
    ASSERT_EQ(d.status, SCCP_OK);
    EXPECT_STREQ(d->u.notify.text, "Unterminated");
    Decoded e(SCCP_LINE_STAT_V2, Bytes().u32(1));   // nothing after the fixed words
    ASSERT_EQ(e.status, SCCP_OK);
    EXPECT_STREQ(e->u.lineStat.dirNumber, "");
}

// The fifth word is the data length, which counts the NUL sent after the four characters here. The
// version 1 form has five more words between that length and the data, so its data starts at body
// offset 40 and not 20.
TEST(SccpDecode, userDataPointsAtItsCheckedBytes) {
    Decoded d(SCCP_USER_TO_DEVICE_DATA,
              Bytes().u32(1).u32(2).u32(3).u32(4).u32(5).raw("<x/>", 5));
    ASSERT_EQ(d.status, SCCP_OK);
    EXPECT_EQ(d->u.userData.dataLength, 5u);
    EXPECT_EQ(memcmp(d->u.userData.data, "<x/>", 5), 0);
    Decoded v1(SCCP_USER_TO_DEVICE_DATA_V1,
               Bytes().u32(1).u32(2).u32(3).u32(4).u32(3).u32(2).u32(6).u32(7).u32(8).u32(9)
                   .raw("end", 3));
    ASSERT_EQ(v1.status, SCCP_OK);
    EXPECT_EQ(v1->u.userData.sequenceFlag, 2u);
    EXPECT_EQ(v1->u.userData.routingId, 9u);
    EXPECT_EQ(memcmp(v1->u.userData.data, "end", 3), 0);
}

TEST(SccpDecode, lengthsAndCountsThatOverrunTheFrameAreRefused) {
    // States 6 bytes where 5 follow, the smallest possible overrun.
    EXPECT_EQ(Decoded(SCCP_USER_TO_DEVICE_DATA, Bytes().u32(1).u32(2).u32(3).u32(4).u32(6)
                                                    .raw("<x/>", 5)).status,
              SCCP_ERR_OVERRUN);
    // A check that added this length to an offset in 32 bits would wrap: 24 + 0xFFFFFFFF gives 23,
    // which looks as if it fits.
    EXPECT_EQ(Decoded(SCCP_USER_TO_DEVICE_DATA, Bytes().u32(1).u32(2).u32(3).u32(4)
                                                    .u32(0xFFFFFFFF)).status,
              SCCP_ERR_OVERRUN);
    EXPECT_EQ(Decoded(SCCP_USER_TO_DEVICE_DATA_V1, Bytes().u32(1).u32(2).u32(3).u32(4).u32(0))
                  .status,
              SCCP_ERR_OVERRUN);   // no room for the version-1 words
    // Two entries of 20 bytes each, a 16-byte label and a word, need 40 bytes, and 20 are there.
    EXPECT_EQ(Decoded(SCCP_SOFTKEY_TEMPLATE, Bytes().u32(0).u32(2).u32(2).zeros(20)).status,
              SCCP_ERR_OVERRUN);
    // All 17 sets of 48 bytes are present, so it is the count that is refused here, not a lack of
    // bytes.
    EXPECT_EQ(Decoded(SCCP_SOFTKEY_SETS, Bytes().u32(0).u32(17).u32(17).zeros(17 * 48)).status,
              SCCP_ERR_OVERRUN);
    EXPECT_EQ(Decoded(SCCP_SOFTKEY_SETS, Bytes().u32(0).u32(2).u32(2).zeros(48)).status,
              SCCP_ERR_OVERRUN);
}

TEST(SccpDecode, softKeyTemplateAndSetsGiveTheirEntries) {
    Bytes t = Bytes().u32(0).u32(2).u32(2).text("Redial", 16).u32(1).text("CfwdAll", 16).u32(4);
    Decoded d(SCCP_SOFTKEY_TEMPLATE, t);
    ASSERT_EQ(d.status, SCCP_OK);
    EXPECT_EQ(d->u.softKeyTemplate.entries, 2u);
    EXPECT_STREQ(d->u.softKeyTemplate.entry[1].label, "CfwdAll");
    EXPECT_EQ(d->u.softKeyTemplate.entry[1].eventCode, 4u);

    // One set is 48 bytes: 16 one-byte template indexes, then 16 two-byte info values from 300 to
    // 315. The second set is not in the message and must read as zero.
    Bytes s = Bytes().u32(0).u32(1).u32(1);
    for (uint8_t i = 1; i <= 16; ++i)
        s.u8(i);
    for (uint16_t i = 0; i < 16; ++i)
        s.u16(static_cast<uint16_t>(300 + i));
    Decoded e(SCCP_SOFTKEY_SETS, s);
    ASSERT_EQ(e.status, SCCP_OK);
    EXPECT_EQ(e->u.softKeySets.sets[0].templateIndex[15], 16);
    EXPECT_EQ(e->u.softKeySets.sets[0].info[15], 315);
    EXPECT_EQ(e->u.softKeySets.sets[1].templateIndex[0], 0);
}

TEST(SccpDecode, buttonTemplateGivesItsDefinitions) {
    // Each definition is two bytes, the instance before the type, so 1, 9 is instance 1 of type 9.
    // Definitions past the three sent stay zero.
    Bytes b = Bytes().u32(0).u32(3).u32(3).u8(1).u8(9).u8(0).u8(0).u8(2).u8(2);
    Decoded d(SCCP_BUTTON_TEMPLATE, b);
    ASSERT_EQ(d.status, SCCP_OK);
    EXPECT_EQ(d->u.buttonTemplate.defs[0].type, 9);
    EXPECT_EQ(d->u.buttonTemplate.defs[2].instance, 2);
    EXPECT_EQ(d->u.buttonTemplate.defs[41].instance, 0);
}

TEST(SccpDecode, smallRecordsGiveTheirWordsAtTheirOffsets) {
    EXPECT_EQ(Decoded(SCCP_BLF_SUBSCRIBE_RES, Bytes().u32(0x21).u32(7).u32(8).u32(3))
                  ->u.blfSubscribeRes.status,
              3u);
    EXPECT_EQ(Decoded(SCCP_BLF_STATUS, Bytes().u32(0x21).u32(7).u32(2))->u.blfStatus.blfStatus,
              2u);
    // The mask keeps its low 16 bits: 0x1FFFF becomes 0xFFFF.
    EXPECT_EQ(Decoded(SCCP_SELECT_SOFTKEYS, Bytes().u32(1).u32(2).u32(3).u32(0x1FFFF))
                  ->u.selectSoftKeys.validMask,
              0xFFFFu);
    // Higher bits are dropped here too: 0x10B becomes 0x0B, and in the next check 0x302 becomes 2.
    EXPECT_EQ(Decoded(SCCP_KEYPAD_BUTTON, Bytes().u32(0x10B))->u.word.value, 0x0Bu);
    EXPECT_EQ(Decoded(SCCP_SPEEDDIAL_STAT, Bytes().u32(0x302))->u.speedDialStat.number, 2u);
    Decoded dn(SCCP_DIALED_NUMBER, Bytes().text("5550100", 24).u32(1).u32(0x77));
    EXPECT_STREQ(dn->u.dialedNumber.number, "5550100");
    EXPECT_EQ(dn->u.dialedNumber.callRef, 0x77u);
    Decoded cs(SCCP_CONN_STATS_REQ, Bytes().text("5550100", 24).u32(0x77).u32(1));
    EXPECT_STREQ(cs->u.connStatsReq.directoryNumber, "5550100");
    EXPECT_EQ(cs->u.connStatsReq.processingType, 1u);
    Decoded rj(SCCP_REGISTER_REJECT, Bytes().text("No such device", 33));
    EXPECT_STREQ(rj->u.registerReject.text, "No such device");
}

TEST(SccpCopyString, aUtf8SequenceIsNeverSplit) {
    // "ab" then e-acute (2 bytes) then euro sign (3 bytes)
    const uint8_t s[] = {'a', 'b', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0, 'z', 0};
    char out[16];
    // The limit of 6 does not count the NUL, so the buffer needs 7 bytes. "ab" and the e-acute
    // take 4, and the euro sign would make 7. The returned pointer is past the NUL at index 7 even
    // though the copy stopped sooner, so the next string is found.
    const uint8_t* next = sccpCopyString(s, s + sizeof s, out, 6, 1);
    EXPECT_STREQ(out, "ab\xC3\xA9");   // the euro sign would not fit
    EXPECT_EQ(next, s + 8);
    // With the flag at 0 the copy fills all 6 bytes and cuts the euro sign after two of its three.
    next = sccpCopyString(s, s + sizeof s, out, 6, 0);   // bytes without the unicode flag
    EXPECT_EQ(strlen(out), 6u);
    next = sccpCopyString(next, s + sizeof s, out, 6, 1);
    EXPECT_STREQ(out, "z");
    EXPECT_EQ(next, s + sizeof s);
    // A limit of 0 still writes the NUL and still skips the source string.
    next = sccpCopyString(s, s + sizeof s, out, 0, 1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(next, s + 8);
}

// The lead byte 0xE2 announces three bytes and two are left. The copy must neither read past the
// end nor keep the fragment; it returns the end pointer.
TEST(SccpCopyString, aTruncatedSequenceAtTheFrameEndIsDropped) {
    const uint8_t s[] = {'a', 0xE2, 0x82};
    char out[8];
    EXPECT_EQ(sccpCopyString(s, s + sizeof s, out, 7, 1), s + sizeof s);
    EXPECT_STREQ(out, "a");
}

}  // namespace
