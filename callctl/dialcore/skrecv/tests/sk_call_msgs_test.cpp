// The call messages against the call model: call states and their focus, GUI posts and
// publication, the call information with its restrictions and exemptions, the caller-id lists,
// the end-of-call timers, the tones and DTMF as the media server would read them.
#include "dialcore_test_util.h"
#include "sk_test_msgs.h"

#include "sk_recv.h"
#include "sk_station_handlers.h"

#include "mosk_audio.h"
#include "mosk_cid.h"
#include "mosk_clock.h"
#include "mosk_gui.h"
#include "mosk_sig3.h"
#include "mosk_status.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The clock of the handlers: sleeps move it on at once.
uint64_t gNowMs = 1000000;
const SkTimeOps kClock = {[] { return gNowMs; }, [](uint32_t ms) { gNowMs += ms; }, nullptr, nullptr,
                          [] { return 0; }, nullptr, nullptr};

struct Audio {
    uint32_t code;
    uint32_t w[4];
};

class CallMsgs : public DialcoreTest {
protected:
    void SetUp() override {
        DialcoreTest::SetUp();
        sk_setTimeOps(&kClock);
        gui = guiQueueCreate(GUI_QUEUE_XMLMSG);
        ASSERT_GE(gui, 0);
        // The media server's queue, where voxhub would make it.
        ASSERT_TRUE(moskTest_createFile(AUD_EVENT_QUEUE));
        media = msgget(ftok(AUD_EVENT_QUEUE, 0), IPC_CREAT | 0600);
        ASSERT_GE(media, 0);
        for (int l = 0; l < 4; ++l) SIG3GUI_clearCidList(static_cast<uint32_t>(l));
        SK_RegState().protocolVersion = 17;
        SK_RegState().unicode = 0;
        ASSERT_EQ(handle(st, buttonTemplate({{1, 9}, {2, 9}, {3, 23}})), 1);
        ASSERT_EQ(handle(st, Msg(SCCP_LINE_STAT).u32(1).text("1000", 24).text("Desk", 40).text("L1", 40).u32(0xF)), 1);
        ASSERT_EQ(handle(st, Msg(SCCP_LINE_STAT).u32(2).text("2000", 24).text("Lab", 40).text("L2", 40).u32(0xF)), 1);
        ASSERT_EQ(handle(st, Msg(SCCP_LINE_STAT).u32(3).text("3000", 24).text("Icom", 40).text("L3", 40).u32(0xF)), 1);
        SK_SelectLineInstance(st->calls, 1);
        setCurrentCallState(0);
        drain();
        posted();
        audio();
    }
    void TearDown() override {
        msgctl(media, IPC_RMID, nullptr);
        guiQueueDestroy(gui);
        sk_setTimeOps(nullptr);
        DialcoreTest::TearDown();
    }
    int state(uint32_t s, uint32_t ref, uint32_t line = 1, uint32_t privacy = 0) {
        return handle(st, Msg(SCCP_CALL_STATE).u32(s).u32(line).u32(ref).u32(privacy).u32(0).u32(0));
    }
    // The kinds that say what happened to calls, with their texts.
    std::vector<std::string> callPosts() {
        std::vector<std::string> out;
        for (auto& [k, t] : posted())
            if (k == 55 || k == 80 || k == 81 || k == 84 || k == 85 || k == 86)
                out.push_back(std::to_string(k) + (t.empty() ? "" : ":" + t));
        return out;
    }
    std::vector<std::pair<uint32_t, std::string>> posted() {
        std::vector<std::pair<uint32_t, std::string>> out;
        auto m = std::make_unique<GuiQueueMessage>();
        while (guiQueueRead(gui, m.get(), 0) == GUI_OK) out.emplace_back(m->kind, std::string(m->text, m->length));
        return out;
    }
    std::vector<Audio> audio(std::initializer_list<uint32_t> codes = {}) {
        std::vector<Audio> out;
        struct {
            long type;
            AudioEvent ev;
        } w{};
        while (msgrcv(media, &w, sizeof w.ev, 0, IPC_NOWAIT) > 0) {
            bool want = codes.size() == 0;
            for (uint32_t c : codes) want = want || c == w.ev.code;
            if (want) out.push_back({w.ev.code, {w.ev.arg.w[0], w.ev.arg.w[1], w.ev.arg.w[2], w.ev.arg.w[3]}});
        }
        return out;
    }
    int slotOf(uint32_t ref) { return SK_FindCallByRef(st->calls, ref); }
    int focused() { return SK_FocusedCall(st->calls); }
    std::vector<CidRecord> list(uint32_t l) {
        std::vector<CidRecord> out;
        CidRecord r{};
        for (uint32_t i = 0; SIG3GUI_getCidFromCidList(l, &r, i) == 0; ++i) out.push_back(r);
        return out;
    }
    Msg callInfoV1(uint32_t ref, uint32_t type, const std::string& callingName, const std::string& callingNumber,
                   const std::string& calledName, const std::string& calledNumber, uint32_t bits = 0) {
        Msg m(SCCP_CALL_INFO);
        m.text(callingName, 40).text(callingNumber, 24).text(calledName, 40).text(calledNumber, 24);
        m.u32(1).u32(ref).u32(type).text("", 40).text("", 24).text("", 40).text("", 24);
        m.u32(0).u32(0).text("", 24).text("", 24).text("", 24).text("", 24).u32(0).u32(0).u32(bits);
        return m;
    }
    int gui = -1, media = -1;
};

// A sequence of call states keeps or drops each call, moves the focus, posts the GUI kinds of
// a call's life and publishes the state of the calls.
TEST_F(CallMsgs, CallStateSequences) {
    struct Step {
        uint32_t state, ref, line, privacy;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> posts;
        std::vector<uint32_t> kept;
        uint32_t focusRef;   // 0: none
        uint32_t published;
    } cases[] = {
        {"rung in, not answered", {{4, 11, 1, 0}, {2, 11, 1, 0}}, {"55", "84:0", "81:0", "80"}, {}, 0, 2},
        {"rung in, answered, ended", {{4, 11, 1, 0}, {5, 11, 1, 0}, {2, 11, 1, 0}},
         {"55", "84:0", "55", "81:0", "80"}, {}, 0, 2},
        {"ringing", {{4, 11, 1, 0}}, {"55", "84:0"}, {11}, 11, 4},
        {"off hook", {{1, 12, 1, 0}}, {"55", "86"}, {12}, 12, 1},
        {"first seen ring out is dropped", {{3, 13, 1, 0}}, {"81:0"}, {}, 0, 0},
        {"first seen hold is dropped", {{8, 13, 1, 0}}, {"81:0"}, {}, 0, 0},
        {"first seen congestion is kept", {{7, 14, 1, 0}}, {}, {14}, 14, 7},
        {"whisper", {{16, 15, 1, 0}}, {"55", "85:0"}, {15}, 15, 16},
        {"a private remote-in-use call is kept hidden", {{13, 16, 1, 1}}, {"80"}, {16}, 0, 2},
        {"a second call ringing on the selected line takes focus", {{5, 17, 1, 0}, {4, 18, 1, 0}},
         {"55", "84:1"}, {17, 18}, 18, 5},
        {"a ring on another line only becomes that line's call", {{5, 17, 1, 0}, {4, 19, 2, 0}},
         {"55", "84:1"}, {17, 19}, 17, 5},
        {"the connected call goes, the other takes focus", {{5, 17, 1, 0}, {8, 17, 1, 0}, {4, 18, 1, 0}, {2, 17, 1, 0}},
         {"55", "84:1", "81:0"}, {18}, 18, 4},
        {"on hook of an unknown call leaves nothing", {{2, 20, 1, 0}}, {}, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SK_ResetCallModel(st);
        setCurrentCallState(0);
        drain();
        posted();
        for (const Step& s : c.steps) ASSERT_EQ(state(s.state, s.ref, s.line, s.privacy), 1);
        EXPECT_EQ(callPosts(), c.posts);
        uint32_t inUse = 0;
        for (const CallSlot& s : st->calls.slot) inUse += s.callRef ? 1 : 0;
        EXPECT_EQ(inUse, c.kept.size());
        for (uint32_t ref : c.kept) EXPECT_GE(slotOf(ref), 0) << ref;
        EXPECT_EQ(c.focusRef ? focused() : -1, c.focusRef ? slotOf(c.focusRef) : -1);
        EXPECT_EQ(getCurrentCallState(), c.published);
        if (c.kept.size() == 1 && c.kept[0] == 16) {
            EXPECT_EQ(st->calls.slot[slotOf(16)].hidden, 1u);
        }
    }
}

// A ring while another call talks is marked as rung in a call.
TEST_F(CallMsgs, ARingDuringATalkIsMarked) {
    state(5, 30);
    state(4, 31, 2);
    EXPECT_TRUE(st->calls.slot[slotOf(31)].userFlags & SK_UF_RANG_IN_CALL);
    EXPECT_FALSE(st->calls.slot[slotOf(30)].userFlags & SK_UF_RANG_IN_CALL);
}

// A call state for a new call while all 24 slots are in use changes nothing and posts nothing.
TEST_F(CallMsgs, AFullCallTableTakesNoNewCall) {
    for (int i = 0; i < SK_CALL_SLOTS; ++i) putCall(i, 1000 + static_cast<uint32_t>(i), 1, 8);
    const SkCallModel before = st->calls;
    ASSERT_EQ(state(4, 77), 1);
    EXPECT_EQ(memcmp(static_cast<const void*>(&before), static_cast<const void*>(&st->calls), sizeof before), 0);
    EXPECT_TRUE(posted().empty());
    EXPECT_TRUE(sentLog().empty());
    EXPECT_EQ(drain(), 0);
}

// A cancellation with no call being set up waits; the next off-hook call from the server gets
// EndCall at once and is not kept. A call being set up is cancelled at once.
TEST_F(CallMsgs, APendingCancellationEndsTheNextOffHookCall) {
    SK_CancelCall(st);
    EXPECT_EQ(st->calls.pendingCancel, 1u);
    ASSERT_EQ(state(1, 40, 2), 1);
    EXPECT_EQ(st->calls.pendingCancel, 0u);
    EXPECT_EQ(slotOf(40), -1);
    ASSERT_EQ(countSent(SCCP_SOFTKEY_EVENT), 1u);
    const SentMsg& sk = sentLog().back();
    uint32_t w[3];
    memcpy(w, sk.body.data(), 12);
    EXPECT_EQ(w[0], SK_KEY_ENDCALL);
    EXPECT_EQ(w[1], 2u);
    EXPECT_EQ(w[2], 40u);
    EXPECT_EQ(st->calls.endCall.armed, 1u);

    sentLog().clear();
    ASSERT_EQ(state(1, 41), 1);
    SK_CancelCall(st);
    EXPECT_EQ(st->calls.pendingCancel, 0u);
    EXPECT_EQ(countSent(SCCP_SOFTKEY_EVENT), 1u);
    EXPECT_EQ(slotOf(41), -1) << "ended here";
    EXPECT_EQ(st->calls.lastLocalEndRef, 41u);
    EXPECT_EQ(getCurrentCallState(), 2u);
}

// Call option B lets a ring on another line take the focus; option A keeps the focus on a call
// reverting from hold on the selected line.
TEST_F(CallMsgs, FocusByCallOptions) {
    struct Case {
        uint32_t a, b;
        uint32_t firstState, firstLine;
        uint32_t ringLine;
        bool ringTakesFocus;
    } cases[] = {
        {0, 0, 5, 1, 2, false}, {0, 1, 5, 1, 2, true},
        {1, 0, 15, 1, 1, false}, {0, 0, 15, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "A=" << c.a << " B=" << c.b << " first " << c.firstState);
        SK_ResetCallModel(st);
        SK_SelectLineInstance(st->calls, 1);
        st->callOptionA = c.a;
        st->callOptionB = c.b;
        putCall(0, 50, c.firstLine, c.firstState, 1);
        SK_SetLineCurrentCall(st->calls, 0, 0);
        ASSERT_EQ(state(4, 51, c.ringLine), 1);
        EXPECT_EQ(focused(), c.ringTakesFocus ? slotOf(51) : 0);
    }
    st->callOptionA = st->callOptionB = 0;
}

// Both versions of one call information give one record at protocol 16; below 16 the version-2
// message has no alternate number, and the strings after it are read in their places.
TEST_F(CallMsgs, CallInformationOfBothVersions) {
    const Msg v1 = callInfoV1(60, 1, "Alice", "1001", "Desk", "1000");
    auto v2 = [](bool alt) {
        Msg m(SCCP_CALL_INFO_V2);
        m.u32(1).u32(60).u32(1).u32(0).u32(0).u32(0).u32(0).u32(0).str("1001");
        if (alt) m.str("");
        m.str("1000").str("").str("").str("").str("").str("").str("").str("Alice").str("Desk").str("").str("");
        return m;
    };
    SccpRxMsg a{}, b{}, c{};
    ASSERT_EQ(sccpDecode({16, 0}, v1.b.data(), static_cast<uint32_t>(v1.b.size()), a), SCCP_OK);
    const Msg m2 = v2(true), m15 = v2(false);
    ASSERT_EQ(sccpDecode({16, 0}, m2.b.data(), static_cast<uint32_t>(m2.b.size()), b), SCCP_OK);
    ASSERT_EQ(sccpDecode({15, 0}, m15.b.data(), static_cast<uint32_t>(m15.b.size()), c), SCCP_OK);
    a.u.callInfo.messageId = b.u.callInfo.messageId = c.u.callInfo.messageId = 0;
    EXPECT_EQ(memcmp(&a.u.callInfo, &b.u.callInfo, sizeof a.u.callInfo), 0);
    EXPECT_EQ(memcmp(&a.u.callInfo, &c.u.callInfo, sizeof a.u.callInfo), 0);

    // The alternate number, when there is one, is the number the call shows.
    SK_RegState().protocolVersion = 16;
    state(4, 60);
    Msg alt(SCCP_CALL_INFO_V2);
    alt.u32(1).u32(60).u32(1).u32(0).u32(0).u32(0).u32(0).u32(0).str("1001").str("+15551001").str("1000");
    for (int i = 0; i < 6; ++i) alt.str("");
    alt.str("Alice").str("").str("").str("");
    ASSERT_EQ(handle(st, alt), 1);
    EXPECT_STREQ(st->calls.slot[slotOf(60)].callingNumber, "+15551001");
    SK_RegState().protocolVersion = 15;
    ASSERT_EQ(handle(st, alt), 1);
    EXPECT_STREQ(st->calls.slot[slotOf(60)].callingNumber, "1001") << "no alternate below 16";
}

// The party restriction bits put "Private" and "Unknown Number" in place of what the server
// holds back, except where the other party is a conference.
TEST_F(CallMsgs, RestrictionBitsAndConferenceExemptions) {
    struct Case {
        uint32_t type, bits;
        const char *callingName, *callingNumber, *calledName, *calledNumber;
        const char *wantCallingName, *wantCallingNumber, *wantCalledName, *wantCalledNumber;
    } cases[] = {
        {1, 1, "Alice", "1001", "", "1000", "Private", "1001", "", "1000"},
        {1, 2, "Alice", "1001", "", "1000", "Alice", "Unknown Number", "", "1000"},
        {1, 0, "Alice", "", "", "1000", "Alice", "Unknown Number", "", "1000"},
        {1, 2, "Alice", "1001", "Conference", "1000", "Alice", "1001", "", "1000"},
        {1, 0, "", "", "Conference", "", "", "", "", ""},
        {2, 4, "", "", "Bob", "1002", "", "", "Private", "1002"},
        {2, 8, "", "", "Bob", "1002", "", "", "Bob", "Unknown Number"},
        {2, 8, "", "", "Conference", "1002", "", "", "Conference", "1002"},
        {2, 0, "", "", "", "", "", "", "", "Unknown Number"},
    };
    uint32_t ref = 70;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " bits " << c.bits << " " << c.calledName);
        state(c.type == 1 ? 4 : 1, ++ref);
        ASSERT_EQ(handle(st, callInfoV1(ref, c.type, c.callingName, c.callingNumber, c.calledName, c.calledNumber,
                                        c.bits)), 1);
        const CallSlot& s = st->calls.slot[slotOf(ref)];
        EXPECT_STREQ(s.callingName, c.wantCallingName);
        EXPECT_STREQ(s.callingNumber, c.wantCallingNumber);
        EXPECT_STREQ(s.calledName, c.wantCalledName);
        EXPECT_STREQ(s.calledNumber, c.wantCalledNumber);
        state(2, ref);
    }
}

// A ring ended unanswered leaves a missed entry and counts it; an answered one moves it to the
// received list; an outbound call leaves a placed entry with the dialled number.
TEST_F(CallMsgs, CallerIdListsFollowTheCalls) {
    lib_setCurrentTime(1767225600 + 86400 * 40 + 3600 * 9 + 60 * 7);   // 10 Feb 2026 09:07
    state(4, 80);
    ASSERT_EQ(handle(st, callInfoV1(80, 1, "Alice", "1001", "Desk", "1000")), 1);
    state(2, 80);
    auto missed = list(CID_LIST_MISSED);
    ASSERT_EQ(missed.size(), 1u);
    EXPECT_STREQ(missed[0].name, "Alice");
    EXPECT_STREQ(missed[0].number, "1001");
    EXPECT_STREQ(missed[0].calledNumber, "1000");
    EXPECT_EQ(missed[0].dateTime[0], 2);
    EXPECT_EQ(missed[0].dateTime[1], 10);
    EXPECT_EQ(missed[0].dateTime[2], 9);
    EXPECT_EQ(missed[0].dateTime[3], 7);
    EXPECT_EQ(st->calls.missedCalls, 1u);

    state(4, 81);
    ASSERT_EQ(handle(st, callInfoV1(81, 1, "Bob", "1003", "Desk", "1000")), 1);
    state(5, 81);
    EXPECT_EQ(list(CID_LIST_MISSED).size(), 1u) << "only Alice's";
    auto received = list(CID_LIST_RECEIVED);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_STREQ(received[0].name, "Bob");
    state(2, 81);
    EXPECT_EQ(st->calls.missedCalls, 1u);

    state(1, 82);
    ASSERT_EQ(handle(st, Msg(SCCP_DIALED_NUMBER).text("1002", 24).u32(1).u32(82)), 1);
    ASSERT_EQ(handle(st, callInfoV1(82, 2, "Desk", "1000", "Carol", "1002")), 1);
    auto placed = list(CID_LIST_PLACED);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_STREQ(placed[0].number, "1002");
    EXPECT_STREQ(placed[0].name, "Carol");
    state(2, 82);
    EXPECT_EQ(getCurrentCallState(), 2u);
}

// An intercom call keeps one entry in the intercom list, keyed by its call reference: placed 1,
// placed and connected 2, received 3, received and connected 4.
TEST_F(CallMsgs, IntercomEntriesFollowTheirCall) {
    ASSERT_EQ(SK_SelectLineInstance(st->calls, 3), 1);
    state(1, 140, 3);
    ASSERT_EQ(handle(st, callInfoV1(140, 2, "Icom", "3000", "Dana", "3001")), 1);
    auto icom = list(CID_LIST_INTERCOM);
    ASSERT_EQ(icom.size(), 1u);
    EXPECT_EQ(icom[0].id, 140u);
    EXPECT_EQ(icom[0].status, 1u);
    EXPECT_STREQ(icom[0].name, "Dana");
    state(5, 140, 3);
    EXPECT_EQ(list(CID_LIST_INTERCOM)[0].status, 2u) << "placed and connected";
    state(2, 140, 3);

    ASSERT_EQ(SK_SelectLineInstance(st->calls, 3), 1);
    state(4, 141, 3);
    ASSERT_EQ(handle(st, callInfoV1(141, 1, "Eve", "3002", "Icom", "3000")), 1);
    icom = list(CID_LIST_INTERCOM);
    ASSERT_EQ(icom.size(), 2u);
    EXPECT_EQ(icom[0].status, 3u);
    state(5, 141, 3);
    EXPECT_EQ(list(CID_LIST_INTERCOM)[0].status, 4u);
    EXPECT_TRUE(list(CID_LIST_MISSED).empty()) << "intercom calls stay out of the other lists";
}

// A second EndCall arm for the same call keeps the first expiry; at the expiry the made-up
// messages come in order: stop tone, the call's media (unicast or multicast), on hook, ringer
// off.
TEST_F(CallMsgs, EndCallTimerMakesUpTheServersMessages) {
    static std::vector<std::vector<uint32_t>> seen;
    const SkDispatchFn record = [](StationContext*, int channel, const uint8_t* m, uint32_t len) {
        std::vector<uint32_t> w(len / 4);
        memcpy(w.data(), m, w.size() * 4);
        w.push_back(static_cast<uint32_t>(channel));
        seen.push_back(w);
        return 1;
    };
    struct Case {
        uint32_t flag;
        std::vector<uint32_t> ids;
    } cases[] = {
        {SK_UF_UNICAST, {0x83, 0x106, 0x8B, 0x111, 0x85}},
        {SK_UF_MULTICAST, {0x83, 0x103, 0x104, 0x111, 0x85}},
        {0, {0x83, 0x111, 0x85}},
    };
    for (const Case& c : cases) {
        seen.clear();
        putCall(0, 90, 1, 5, 1);
        st->calls.slot[0].userFlags = c.flag;
        st->calls.slot[0].conferenceId = 7;
        st->calls.slot[0].passThruId = 8;
        SK_ArmEndCall(st, 1, 90);
        const uint32_t first = st->calls.endCall.expiry;
        gNowMs += 1500;
        SK_ArmEndCall(st, 1, 90);
        EXPECT_EQ(st->calls.endCall.expiry, first);
        SK_CheckEndCallTimers(st, record);
        EXPECT_TRUE(seen.empty()) << "not yet";
        gNowMs += 600;
        SK_CheckEndCallTimers(st, record);
        std::vector<uint32_t> ids;
        for (auto& m : seen) ids.push_back(m[0]);
        EXPECT_EQ(ids, c.ids);
        for (auto& m : seen) EXPECT_EQ(m.back(), 0u) << "channel 0";
        if (c.flag) {
            EXPECT_EQ(seen[1][1], 7u);
            EXPECT_EQ(seen[1][2], 8u);
        }
        const auto& cs = seen[seen.size() - 2];
        EXPECT_EQ(cs[1], 2u);
        EXPECT_EQ(cs[2], 1u);
        EXPECT_EQ(cs[3], 90u);
        EXPECT_EQ(st->calls.endCall.armed, 0u);
        seen.clear();
        SK_CheckEndCallTimers(st, record);
        EXPECT_TRUE(seen.empty()) << "once";
    }
    // FlashOnce alone: the ringer off once.
    seen.clear();
    SK_ArmFlashOnce(st, 1, 90);
    gNowMs += 1000;
    SK_CheckEndCallTimers(st, record);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0][0], 0x85u);
    EXPECT_EQ(seen[0][1], 1u);
}

// Through the dispatcher, a hang-up the server never confirms ends the call 2 s later.
TEST_F(CallMsgs, AnUnconfirmedHangUpEndsTheCall) {
    state(5, 95);
    SK_ArmEndCall(st, 1, 95);
    gNowMs += 2000;
    SccpCheckEndCallTimer(st);
    EXPECT_EQ(slotOf(95), -1);
    EXPECT_EQ(getCurrentCallState(), 2u);
}

// Elapsed call time rounds to the nearest second; a start of 0 or in the future reads 0.
TEST_F(CallMsgs, ElapsedTime) {
    struct Case {
        uint32_t s, us, ns, nus, want;
    } cases[] = {{100, 0, 102, 500000, 2}, {100, 0, 102, 600000, 3}, {100, 400000, 101, 0, 1},
                 {0, 0, 50, 0, 0}, {100, 0, 99, 0, 0}, {100, 0, 100, 0, 0}};
    for (const Case& c : cases) EXPECT_EQ(SK_ElapsedSeconds(c.s, c.us, c.ns, c.nus), c.want) << c.ns << "." << c.nus;
}

// Each tone of the start-tone table reaches the media server as its tone and count; tones that
// need a call play only with one; the dial tone after the user's EndCall plays nothing.
TEST_F(CallMsgs, ToneTableReachesTheMediaServer) {
    state(1, 100);
    st->calls.slot[slotOf(100)].userFlags = 0;
    struct Case {
        uint32_t tone, direction, ref;
        int mediaTone;   // -1 none
        uint32_t count;
    } cases[] = {
        {0x21, 0, 100, 4, 1}, {0x22, 0, 100, 3, 1}, {0x21, 0, 0, -1, 0}, {0x23, 0, 100, 2, 1},
        {0x23, 0, 0, -1, 0},  {0x24, 0, 100, 5, 1}, {0x25, 0, 100, 1, 1}, {0x26, 2, 0, 28, 3},
        {0x27, 1, 0, 2, 2},   {0x2D, 0, 0, 6, 1},   {0x2E, 0, 0, 7, 1},   {0x32, 0, 0, 7, 1},
        {0x31, 0, 0, 11, 1},  {0x33, 0, 0, 8, 1},   {0x35, 0, 0, 9, 1},   {0x38, 3, 0, 29, 4},
        {0x41, 0, 0, 14, 1},  {0x47, 0, 100, 12, 1}, {0x47, 0, 0, -1, 0}, {0x48, 0, 0, 13, 1},
        {0x99, 0, 100, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.tone);
        ASSERT_EQ(handle(st, Msg(SCCP_START_TONE).u32(c.tone).u32(c.direction).u32(1).u32(c.ref)), 1);
        auto got = audio({AUD_EV_TONE});
        if (c.mediaTone < 0) {
            EXPECT_TRUE(got.empty());
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].w[0], static_cast<uint32_t>(c.mediaTone));
            EXPECT_EQ(got[0].w[1], c.count);
        }
    }
    EXPECT_STREQ(st->calls.slot[slotOf(100)].prompt, "Call Failed. Please Try Again.");
    drain();
    SK_NoteUserKey(st, SK_KEY_ENDCALL, 100);
    ASSERT_EQ(handle(st, Msg(SCCP_START_TONE).u32(0x21).u32(0).u32(1).u32(100)), 1);
    EXPECT_TRUE(audio({AUD_EV_TONE}).empty());
    EXPECT_EQ(drain(), 0) << "no refresh either";
}

// DTMF tones of the server go out as RFC 2833 events: 14 as 10, 10 as 0, 15 as 11.
TEST_F(CallMsgs, DtmfToneMapping) {
    const uint32_t cases[][2] = {{14, 10}, {10, 0}, {15, 11}, {5, 5}, {0, 0}, {11, 11}};
    for (auto [tone, event] : cases) {
        ASSERT_EQ(handle(st, Msg(SCCP_SEND_DTMF_TONE).u32(tone).u32(7).u32(9)), 1);
        auto got = audio({AUD_EV_DTMF_EVENT});
        ASSERT_EQ(got.size(), 1u) << tone;
        EXPECT_EQ(got[0].w[0], 7u);
        EXPECT_EQ(got[0].w[1], 9u);
        EXPECT_EQ(got[0].w[2], event << 24 | 20u) << tone;
    }
}

// The last call going on hook closes every channel left, last first, and sets the media idle.
TEST_F(CallMsgs, TheLastCallClosesEveryChannel) {
    state(5, 110);
    {
        SkCallLock g(SK_CallTableLock());
        st->calls.rx[0] = {16384, 1, 11};
        st->calls.rx[1] = {16386, 2, 12};
        st->calls.rxCount = 2;
        st->calls.tx[0] = 21;
        st->calls.tx[1] = 22;
        st->calls.txCount = 2;
    }
    audio();
    state(2, 110);
    auto got = audio({AUD_EV_CLOSE_EGRESS, AUD_EV_CLOSE_INGRESS, AUD_EV_SET_STATE});
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].code, AUD_EV_CLOSE_EGRESS);
    EXPECT_EQ(got[0].w[0], 2u);
    EXPECT_EQ(got[0].w[1], 12u);
    EXPECT_EQ(got[1].w[0], 1u);
    EXPECT_EQ(got[2].code, AUD_EV_CLOSE_INGRESS);
    EXPECT_EQ(got[2].w[0], 2u);
    EXPECT_EQ(got[2].w[1], 22u);
    EXPECT_EQ(got[3].w[0], 1u);
    EXPECT_EQ(got[3].w[1], 21u);
    EXPECT_EQ(got[4].code, AUD_EV_SET_STATE);
    EXPECT_EQ(got[4].w[0], 0u);
    EXPECT_EQ(st->calls.rxCount + st->calls.txCount, 0u);
}

// Set ringer runs the ringer command for a known call and for reference 0; an unknown call's
// ring is ignored, its ringer off is not.
TEST_F(CallMsgs, SetRingerReachesTheRingerCommand) {
    static std::vector<std::vector<uint32_t>> rung;
    rung.clear();
    gSkHooks.ringerCommand = [](StationContext*, uint32_t ref, uint32_t line, uint32_t mode, uint32_t d) {
        rung.push_back({ref, line, mode, d});
    };
    state(4, 120);
    handle(st, Msg(SCCP_SET_RINGER).u32(2).u32(1).u32(1).u32(120));
    handle(st, Msg(SCCP_SET_RINGER).u32(2).u32(1).u32(1).u32(999));
    handle(st, Msg(SCCP_SET_RINGER).u32(1).u32(1).u32(1).u32(999));
    handle(st, Msg(SCCP_SET_RINGER).u32(1).u32(1).u32(0).u32(0));
    const std::vector<std::vector<uint32_t>> want = {{120, 1, 2, 1}, {999, 1, 1, 1}, {0, 0, 1, 1}};
    EXPECT_EQ(rung, want);
    EXPECT_EQ(st->calls.slot[slotOf(120)].ringMode, 2u);
}

// A 64-byte UTF-8 copy never splits a sequence; without the unicode flag bytes are bytes.
TEST_F(CallMsgs, Utf8CopyNeverSplitsASequence) {
    const std::string src = std::string(63, 'a') + "\xc3\xa9" + "z";
    std::string both = src + '\0' + "next";
    char out[65];
    const char* after = SK_Utf8Copy(both.c_str(), out, 64, 1);
    EXPECT_EQ(strlen(out), 63u);
    EXPECT_STREQ(after, "next");
    SK_Utf8Copy(both.c_str(), out, 64, 0);
    EXPECT_EQ(strlen(out), 64u);
    SK_Utf8Copy("", out, 64, 1);
    EXPECT_STREQ(out, "");
    SK_Utf8Copy("abc", out, 0, 1);
    EXPECT_STREQ(out, "");
}

// The callback text is dialled through dialcore's own queue as a dial-editor GUI event with
// the number as its text, once no call talks.
TEST_F(CallMsgs, TheCallbackNumberIsDialledWhenNoCallTalks) {
    static std::string dialled;
    dialled.clear();
    gSkHooks.guiEvent = [](StationContext*, uint32_t sub, const uint32_t* args, uint32_t n) {
        char text[SK_GUI_TEXT_MAX + 1];
        SK_EventText(args, n, 1, text, sizeof text);
        if ((sub & 0xFF) == SK_GUI_DIAL_NUMBER) dialled = text;
    };
    TM_Create_Timer(&st->callbackDialTmr, "CallbackDialTmr", SK_OnCallbackDialTimer, st, 10000, 10000, 0);
    state(5, 130);
    snprintf(st->calls.dialled, sizeof st->calls.dialled, "5551234");
    SK_ArmCallbackDial(st);
    EXPECT_STREQ(st->calls.callbackText, "5551234");
    state(2, 130);
    EXPECT_STREQ(st->calls.callbackText, "");
    drain();
    EXPECT_EQ(dialled, "5551234");
    TM_Delete_Timer(&st->callbackDialTmr);
}

// The owning module hears the mapped state of its call.
TEST_F(CallMsgs, ModuleStates) {
    const uint32_t map[][2] = {{1, 1}, {2, 8}, {11, 8}, {3, 2}, {10, 2}, {4, 3}, {9, 3}, {16, 3},
                               {5, 5}, {6, 4}, {7, 4}, {14, 4}, {8, 7}, {12, 0}, {13, 0}, {15, 0}, {17, 0}};
    for (auto [state, told] : map) EXPECT_EQ(SK_ModuleStateOf(state, 0), told) << state;
    EXPECT_EQ(SK_ModuleStateOf(1, SK_UF_ANSWERED), 0u);
    EXPECT_EQ(SK_ModuleStateOf(1, SK_UF_RING_WAITS_ADMIT), 0u);
}

}  // namespace
