/*
 * Feeds hand-built station messages to SccpHandleSocketEvent and checks what they leave in the
 * station context, the shared registration and receive state, and the log of sent messages. Each
 * message starts with its four-byte id, and the channel number says which connection it came in
 * on, 0 being the primary. Registration completes either with the register acknowledge or, while
 * the clock is not set, with the time and date after it, so tests set gSk.clockNotSet before they
 * send the acknowledge. The last test swaps in a logger and must put the default back.
 */
#include "dialcore_test_util.h"

#include "sk_recv.h"

#include "mosk_clock.h"
#include "mosk_lasterror.h"
#include "mosk_status.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

bool DialcoreTest::gFolders = false;

namespace {

// Offsets count from the id: keep-alive at 4, date template at 8, secondary interval at 16,
// protocol version at 20. strncpy pads a short template with zeros, but one of eight characters
// fills the field and has no NUL.
std::vector<uint8_t> registerAck(uint32_t keepAlive, const char* dateTemplate, uint32_t secondary) {
    auto m = message(0x81, {keepAlive}, 20);
    strncpy(reinterpret_cast<char*>(m.data() + 8), dateTemplate, 8);
    memcpy(m.data() + 16, &secondary, 4);
    m[20] = 17;   // protocol version
    return m;
}

int handle(StationContext* st, const std::vector<uint8_t>& m, int channel = 0) {
    return SccpHandleSocketEvent(st, channel, m.data(), static_cast<uint32_t>(m.size()));
}

using StationMsgs = DialcoreTest;

// The zeros become 30 and 60 seconds. The trailing A of "M/D/YA" is not part of the date: it
// selects the twelve-hour "h:ia", and the rest is stored in lower case.
TEST_F(StationMsgs, RegisterAckWithZeroIntervalsTakesTheDefaultsAndRegisters) {
    gSk.clockNotSet = 0;
    auto ack = registerAck(0, "M/D/YA", 0);
    ASSERT_EQ(handle(st, ack), 1);
    EXPECT_EQ(st->keepAliveInterval, 30u);
    EXPECT_EQ(st->secondKeepAliveInterval, 60u);
    EXPECT_EQ(SK_RecvState().keepAlivePeriod.load(), 30u);
    EXPECT_STREQ(SK_RegState().dateTemplate, "m/d/y");
    EXPECT_STREQ(SK_RegState().timeTemplate, "h:ia");
    EXPECT_EQ(SIG3_LastError(1, 0), 481u);
    EXPECT_EQ(SIG3_getRegisterOk(), 1u);
    EXPECT_EQ(countSent(SCCP_HEADSET_STATUS, 100), 1u);
    EXPECT_EQ(SK_RegState().protocolVersion, 17u);
}

TEST_F(StationMsgs, IntervalsOfTheAckAreKeptAndTemplateWithoutAKeepsTwentyFourHours) {
    gSk.clockNotSet = 0;
    ASSERT_EQ(handle(st, registerAck(2, "D.M.Y", 5)), 1);
    EXPECT_EQ(st->keepAliveInterval, 2u);
    EXPECT_EQ(st->secondKeepAliveInterval, 5u);
    EXPECT_STREQ(SK_RegState().dateTemplate, "d.m.y");
    EXPECT_STREQ(SK_RegState().timeTemplate, "H:i");
}

// The acknowledge alone leaves the station unregistered and sends no headset status. Both follow
// once message 0x94 has set the clock.
TEST_F(StationMsgs, WithoutAClockTheTimeAndDateCompletesTheRegistration) {
    gSk.clockNotSet = 1;
    ASSERT_EQ(handle(st, registerAck(10, "M/D/Y", 10)), 1);
    EXPECT_EQ(SIG3_getRegisterOk(), 0u);
    EXPECT_EQ(countSent(SCCP_HEADSET_STATUS), 0u);
    // The day of the month is the fourth word (21) and the hour the fifth (22); the third word, 1,
    // is not the day.
    auto td = message(0x94, {2026, 12, 1, 21, 22, 5, 7, 0, 0});
    ASSERT_EQ(handle(st, td), 1);
    EXPECT_EQ(SIG3_getRegisterOk(), 1u);
    EXPECT_EQ(countSent(SCCP_HEADSET_STATUS), 1u);
    EXPECT_EQ(gSk.clockNotSet.load(), 0u);
    struct timeval tv {};
    time_t now = lib_getCurrTimeAndDate(&tv);
    struct tm t {};
    // gmtime_r keeps the time zone of the test machine out of the comparison.
    gmtime_r(&now, &t);
    EXPECT_EQ(t.tm_year + 1900, 2026);
    EXPECT_EQ(t.tm_mon + 1, 12);
    EXPECT_EQ(t.tm_mday, 21);
    EXPECT_EQ(t.tm_hour, 22);
}

TEST_F(StationMsgs, RegisterRejectClosesThePrimaryAndMarksTheReject) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // A real descriptor replaces the fixture's 100, so the close can be seen from the other end.
    // The handler closes sv[0]; the test closes only sv[1].
    st->link.sockets[0] = sv[0];
    auto rej = message(0x9D, {}, 33);
    memcpy(rej.data() + 4, "No room", 7);
    ASSERT_EQ(handle(st, rej), 1);
    EXPECT_EQ(st->registerRejected, 1u);
    EXPECT_EQ(st->link.sockets[0], -1);
    char c;
    // A result of 0 means end of stream: the peer end is closed and sent nothing first.
    EXPECT_EQ(recv(sv[1], &c, 1, 0), 0);
    close(sv[1]);
}

// The unicode flag of the register acknowledge (bit 0 of body byte 19) is published for the
// handset's other programs, and a register reject clears it.
TEST_F(StationMsgs, TheAcknowledgesUnicodeFlagIsPublishedAndARejectClearsIt) {
    gSk.clockNotSet = 0;
    auto ack = registerAck(10, "M/D/Y", 10);
    // The 4 skips the id, so body byte 19 is index 23. The value 0x03 also sets bit 1, and the
    // expected 1 shows that only bit 0 is taken.
    ack[4 + 19] = 0x03;
    ASSERT_EQ(handle(st, ack), 1);
    EXPECT_EQ(SK_RegState().unicode, 1u);
    EXPECT_EQ(getUnicodeCM(), 1u);
    auto rej = message(0x9D, {}, 33);
    ASSERT_EQ(handle(st, rej), 1);
    EXPECT_EQ(SK_RegState().unicode, 0u);
    EXPECT_EQ(getUnicodeCM(), 0u);
}

// An unregister acknowledge with status 0 closes the primary and puts the shown time, date and
// version back to their first texts.
TEST_F(StationMsgs, UnregisterAckResetsTheShownTimeDateAndVersion) {
    snprintf(st->timeText, sizeof st->timeText, "12:34");
    snprintf(st->dateText, sizeof st->dateText, "12/31/26");
    memcpy(SK_RegState().versionText, "v1.2", 5);
    // With -1 in place of the fixture's 100, closing the primary has no descriptor to act on.
    st->link.sockets[0] = -1;
    ASSERT_EQ(handle(st, message(0x118, {0})), 1);
    EXPECT_STREQ(st->timeText, "00:00");
    EXPECT_STREQ(st->dateText, "00/00/00");
    EXPECT_STREQ(SK_RegState().versionText, "0000");
}

TEST_F(StationMsgs, CapabilitiesRequestAnswersAndAsksForTheButtonsFirstTimeOnly) {
    ASSERT_EQ(handle(st, message(0x9B, {})), 1);
    EXPECT_EQ(countSent(SCCP_CAPABILITIES_RES), 1u);
    EXPECT_EQ(countSent(SCCP_BUTTON_TEMPLATE_REQ), 1u);
    // Offset 0, count 10, total 10, then 84 bytes that hold 42 definitions of two bytes, instance
    // first and type second.
    auto bt = message(0x97, {0, 10, 10}, 12 + 84);
    // The instances are 1, 2, 3, 0, 5 and so on up to 11. With the 0 skipped, 5 moves up to entry
    // 3 and 10 lands in entry 8, the last of nine. Instance 11 lies beyond the count of ten as
    // well as the table.
    for (size_t i = 0; i < 11; ++i) {
        bt[16 + 2 * i] = static_cast<uint8_t>(i == 3 ? 0 : i + 1);   // instance 0 at 3
        bt[16 + 2 * i + 1] = 9;
    }
    ASSERT_EQ(handle(st, bt), 1);
    EXPECT_EQ(st->calls.button[3].instance, 5u);   // instance 0 leaves no entry
    EXPECT_EQ(st->calls.button[8].instance, 10u);  // the tenth non-empty definition is dropped
    EXPECT_EQ(SK_FindButton(st, 11, SK_BTN_LINE), -1);
    EXPECT_EQ(drain(), 1);   // registration data, once
    ASSERT_EQ(handle(st, message(0x9B, {})), 1);
    EXPECT_EQ(countSent(SCCP_BUTTON_TEMPLATE_REQ), 1u);
    ASSERT_EQ(handle(st, bt), 1);
    EXPECT_EQ(drain(), 0);
}

TEST_F(StationMsgs, KeepAliveAckWhileUnregisteredSetsThirtySeconds) {
    SIG3_setRegisterOk(0);
    SK_RecvState().keepAlivePeriod = 10;
    // The counter belongs to the process and not to the test, so only its growth is compared.
    uint32_t before = SK_RegState().keepAliveAcks;
    ASSERT_EQ(handle(st, message(0x100, {})), 1);
    EXPECT_EQ(SK_RegState().keepAliveAcks, before + 1);
    EXPECT_EQ(SK_RecvState().keepAlivePeriod.load(), 30u);
    SIG3_setRegisterOk(1);
    SK_RecvState().keepAlivePeriod = 5;
    ASSERT_EQ(handle(st, message(0x100, {})), 1);
    EXPECT_EQ(SK_RecvState().keepAlivePeriod.load(), 5u);   // registered: only counted
}

// The acknowledge gives 1 and 2 seconds, and the early keep-alive answer raises the running period
// to 30. Completing the registration must bring back 1 from st->keepAliveInterval, or the handset
// would go on at 30.
TEST_F(StationMsgs, AKeepAliveAnsweredBeforeTheTimeAndDateLeavesTheServersIntervalOnceRegistered) {
    gSk.clockNotSet = 1;
    ASSERT_EQ(handle(st, registerAck(1, "M/D/Y", 2)), 1);
    ASSERT_EQ(handle(st, message(0x100, {})), 1);   // answered while still unregistered
    EXPECT_EQ(SK_RecvState().keepAlivePeriod.load(), 30u);
    ASSERT_EQ(handle(st, message(0x94, {2026, 12, 1, 21, 22, 5, 7, 0, 0})), 1);
    EXPECT_EQ(SIG3_getRegisterOk(), 1u);
    EXPECT_EQ(SK_RecvState().keepAlivePeriod.load(), 1u);
    EXPECT_EQ(st->keepAliveInterval, 1u);
    EXPECT_EQ(SK_RecvState().standbyKeepAlivePeriod.load(), 2u);
}

// A result of 0 means the id is not known. Ids that are known but ignored, or too short to decode,
// still give 1.
TEST_F(StationMsgs, UnknownIgnoredAndDisplayTextIds) {
    EXPECT_EQ(handle(st, message(0x77, {})), 0);
    EXPECT_EQ(handle(st, message(0x9A, {})), 1);
    EXPECT_EQ(handle(st, message(0x99, {})), 1);
    EXPECT_EQ(handle(st, message(0x81, {})), 1);   // too short to decode: dropped, not a crash
}

// Status 1 is a refusal, so the primary keeps the fixture's descriptor 100.
TEST_F(StationMsgs, UnregisterAckRefusedKeepsTheConnection) {
    ASSERT_EQ(handle(st, message(0x118, {1})), 1);
    EXPECT_EQ(st->link.sockets[0], 100);
}

}  // namespace

namespace {

// The logger is a lambda without captures and cannot reach a test's locals, so the lines are
// collected in this function's static vector.
std::vector<std::string>& logLines() {
    static std::vector<std::string> v;
    return v;
}

// The text in what labels failures and also picks out the keep-alive case in the loop, so renaming
// that case drops its counter check.
struct ChannelCase {
    const char* what;
    std::vector<uint8_t> msg;
    bool dropped;
};

// A standby or temporary connection is a server the handset is not registered with: of what it
// sends only the keep-alive acknowledge and the token answers are taken; a reset, the clock, a
// register reject or unregister acknowledge (which would close the primary) and call messages
// are logged and dropped.
TEST_F(StationMsgs, TheStandbyAndTemporaryConnectionsOnlyAnswerKeepAlivesAndTokens) {
    sccp_setLogger([](int, const char* fmt, va_list ap) {
        char line[256];
        vsnprintf(line, sizeof line, fmt, ap);
        logLines().push_back(line);
    });
    auto rej = message(0x9D, {}, 33);
    // In the button template the word 0x0901 travels low byte first, giving instance 1 and type 9.
    // Had it been taken, button[0] would no longer be 0.
    const ChannelCase cases[] = {
        {"reset", message(0x9F, {1}), true},
        {"restart", message(0x9F, {2}), true},
        {"time and date", message(0x94, {2030, 1, 1, 1, 1, 1, 1, 0, 0}), true},
        {"register reject", rej, true},
        {"unregister acknowledge", message(0x118, {0}), true},
        {"call state", message(0x111, {4, 1, 0x77, 0, 4, 0}), true},
        {"button template", message(0x97, {0, 1, 1, 0x0901}, 12 + 84), true},
        {"keep-alive acknowledge", message(0x100, {}), false},
        {"token acknowledge", message(0x11A, {}), false},
        {"token reject", message(0x11B, {30}), false},
    };
    for (int channel : {1, 2}) {
        for (const auto& c : cases) {
            logLines().clear();
            const uint32_t acks = SK_RegState().keepAliveAcks;
            // A dropped message also returns 1, so only the log line tells the two outcomes apart.
            ASSERT_EQ(handle(st, c.msg, channel), 1) << c.what;
            bool dropped = false;
            for (auto& l : logLines()) dropped |= l.find("dropped: not registered there") != std::string::npos;
            EXPECT_EQ(dropped, c.dropped) << c.what << " on channel " << channel;
            if (std::string(c.what) == "keep-alive acknowledge") {
                EXPECT_EQ(SK_RegState().keepAliveAcks, acks + 1);
            }
        }
        // Checked after all the cases of a channel, so a single message that got through shows
        // here.
        EXPECT_EQ(st->resetRequested, 0u);
        EXPECT_EQ(st->restartRequested, 0u);
        EXPECT_EQ(st->registerRejected, 0u);
        EXPECT_EQ(st->link.sockets[0], 100) << "the primary was closed";
        EXPECT_FALSE(SK_CallInProgress(st->calls));
        EXPECT_EQ(st->calls.button[0].instance, 0u);
    }
    // The same reset on the primary is taken.
    ASSERT_EQ(handle(st, message(0x9F, {2}), 0), 1);
    EXPECT_EQ(st->restartRequested, 0u) << "idle: acted on at once";
    EXPECT_EQ(countSent(SCCP_UNREGISTER), 0u);   // not registered in this fixture
    // The logger is process-wide and would otherwise go on collecting lines in later tests.
    sccp_setLogger(nullptr);
}

}  // namespace
