// The internal event dispatcher: its table, the posts, and the handlers of
// the keep-alive tick, the register retry and the standby keep-alive.
#include "dialcore_test_util.h"

#include "tm_engine.h"

#include "mosk_lasterror.h"
#include "mosk_misc.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

// Each test puts records on the station's queue, lets drain() dispatch them, and then looks at the
// hook calls or the SCCP messages that came out. The table tests swap hooks for recorders that
// append to gCalls, which is why a case clears it before posting. The keep-alive, retry and BLF
// tests read the outgoing messages through countSent() and sentLog(), where 100 is the primary
// socket and 101 the standby one. Posting only queues, so station fields may still be changed
// until drain() runs. The fixture's static flag also gets its definition here.
bool DialcoreTest::gFolders = false;

namespace {

// args stays empty for recorders that pass no word pointer (keypad, tspec, bandwidth), even when
// nargs is not 0, so for those only the count can be checked.
struct HookCall {
    std::string hook;
    uint32_t sub;
    uint32_t nargs;
    std::vector<uint32_t> args;   // elements 1..nargs (element 0 is the kind word)
};
// The recorders capture nothing, so they can reach their log only through a variable at namespace
// scope.
std::vector<HookCall> gCalls;

// a points at the kind word, so the copy starts at a + 1 and the array must hold n + 1 words: with
// n = 5 it takes a[1] to a[5]. A null a records the count alone.
void rec(const char* h, uint32_t sub = 0, uint32_t n = 0, const uint32_t* a = nullptr) {
    gCalls.push_back({h, sub, n, a ? std::vector<uint32_t>(a + 1, a + 1 + n) : std::vector<uint32_t>{}});
}

// Empties the log and then replaces the hooks, so a test calls it before its first post. Hooks
// without a sub argument are logged with sub 0 and no arguments.
void installRecorders() {
    gCalls.clear();
    gSkHooks.offHook = [](StationContext*) { rec("offHook"); };
    gSkHooks.onHook = [](StationContext*) { rec("onHook"); };
    gSkHooks.callEvent = [](StationContext*, uint32_t s, const uint32_t* a, uint32_t n) { rec("call", s, n, a); };
    gSkHooks.keypad = [](StationContext*, uint32_t s, const uint32_t*, uint32_t n) { rec("keypad", s, n); };
    gSkHooks.guiEvent = [](StationContext*, uint32_t s, const uint32_t* a, uint32_t n) { rec("gui", s, n, a); };
    gSkHooks.fallbackCheck = [](StationContext*) { rec("fallback"); };
    gSkHooks.tokenRequest = [](StationContext*) { rec("token"); };
    gSkHooks.registrationData = [](StationContext*) { rec("regdata"); };
    gSkHooks.refreshGui = [](uint32_t reason) { rec("refresh", reason); };
    gSkHooks.tspecAnswer = [](StationContext*, uint32_t s, const uint32_t*, uint32_t n) { rec("tspec", s, n); };
    gSkHooks.bandwidthReply = [](StationContext*, uint32_t s, const uint32_t*, uint32_t n) { rec("bandwidth", s, n); };
    // One hook serves both BLF kinds. Its fresh argument picks the logged name, so kind 23 shows
    // up as blfFresh and kind 24 as blfNext.
    gSkHooks.blfSend = [](StationContext*, uint32_t list, uint32_t fresh) { rec(fresh ? "blfFresh" : "blfNext", list); };
}

using DispatchTable = DialcoreTest;

TEST_F(DispatchTable, KindsWithoutAHandlerShareTheWrongHandler) {
    // Kind 3 has no handler of its own, so what it returns is the reference for the comparisons
    // below.
    SkHandler wrong = SK_HandlerOf(3);
    for (uint32_t k : {0u, 11u, 18u, 25u, 100u, 0xFFFFu})
        EXPECT_EQ(SK_HandlerOf(k), wrong) << "kind " << k;
    // The comparison works both ways: 3, 11 and 18 must give the shared handler, and the other
    // kinds below SK_EV_KINDS must not. A table entry lost by mistake fails here as surely as one
    // added.
    for (uint32_t k = 1; k < SK_EV_KINDS; ++k) {
        bool none = k == 3 || k == 11 || k == 18;
        EXPECT_EQ(SK_HandlerOf(k) == wrong, none) << "kind " << k;
    }
}

TEST_F(DispatchTable, EachKindReachesItsHook) {
    installRecorders();
    // The low 16 bits of a kind word choose the handler and the high 16 bits arrive as the hook's
    // sub. So 0x50017 is kind 0x17 = 23 with sub 5, and ('5' << 16) | 6 is kind 6 with the
    // character code as sub.
    struct {
        uint32_t kindWord;
        const char* hook;
        uint32_t sub;
    } cases[] = {
        {1, "offHook", 0},           {2, "onHook", 0},          {(7u << 16) | 4, "call", 7},
        {('5' << 16) | 6, "keypad", '5'},
        {(0x0312u << 16) | 9, "gui", 0x0312}, {10, "fallback", 0}, {12, "token", 0},
        {15, "regdata", 0},          {21, "tspec", 0},          {22, "bandwidth", 0},
        {(2u << 16) | 23, "blfFresh", 2}, {0x50017, "blfFresh", 5}, {(3u << 16) | 24, "blfNext", 3},
    };
    for (auto& c : cases) {
        gCalls.clear();
        ASSERT_EQ(SK_PostEvent(0, c.kindWord), 0);
        ASSERT_EQ(drain(), 1);
        // Exactly one call: a second hook reached by the same record would fail here, not only a
        // missing one.
        ASSERT_EQ(gCalls.size(), 1u) << "kind word 0x" << std::hex << c.kindWord;
        EXPECT_EQ(gCalls[0].hook, c.hook);
        EXPECT_EQ(gCalls[0].sub, c.sub);
    }
}

TEST_F(DispatchTable, RefreshCarriesItsOneWord) {
    installRecorders();
    ASSERT_EQ(SK_PostGuiRefresh(14), 0);
    FifoRecord* r = nullptr;
    // The record is taken off the queue by hand, so that its layout can be checked before it is
    // dispatched.
    ASSERT_EQ(fifoRead(gSk.cpQueue, &r, 0), 0);
    EXPECT_EQ(r->kind, 19u);
    EXPECT_EQ(r->count, 4u);
    // A refresh has its reason in word 0, where the GUI events below carry their kind word.
    EXPECT_EQ(r->data[0], 14u);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(r->data[i], 0u);
    SK_DispatchRecord(st, r);
    // The test read this record itself, so it also frees it, and only after the dispatcher has
    // used it.
    evqMsgFree(r);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].hook, "refresh");
    EXPECT_EQ(gCalls[0].sub, 14u);
}

TEST_F(DispatchTable, PostsAreZeroedAndNameTheStationByIndex) {
    ASSERT_EQ(SK_PostGuiEvent(0, 0x1a2, 3), 0);
    FifoRecord* r = nullptr;
    ASSERT_EQ(fifoRead(gSk.cpQueue, &r, 0), 0);
    // Just the low byte of the event number is kept: 0x1a2 becomes 0xa2 in bits 16 to 23, and the
    // 3 goes into the top byte, giving 0x03a20009 before the own-post bit is added.
    EXPECT_EQ(r->kind, (3u << 24) | (0xa2u << 16) | 9u | SK_OWN_POST);
    EXPECT_EQ(r->count, 21u);
    // The own-post bit marks the record's kind only; the copy of the kind word in the data goes
    // without it.
    EXPECT_EQ(r->data[0], r->kind & ~SK_OWN_POST);
    EXPECT_EQ(r->data[1], 0u);
    // Words 2 to 20 have no use in this post and must read as 0, so a handler that looks at them
    // finds no leftovers.
    for (int i = 2; i < 21; ++i)
        EXPECT_EQ(r->data[i], 0u) << i;
    evqMsgFree(r);
}

TEST_F(DispatchTable, UnknownStationAndShortAdmissionAnswersAreDropped) {
    installRecorders();
    uint32_t data[21] = {};
    data[0] = 1;
    data[1] = 7;   // no such station
    // The own-post bit makes word 1 a station index, so this record is dropped because of the 7.
    ASSERT_EQ(fifoSend(gSk.cpQueue, 1 | SK_OWN_POST, 21, data, 0), 0);
    data[0] = 21;
    data[1] = 0;
    // The count includes the kind word, so 5 words leave 4 arguments, too few for an admission
    // answer.
    ASSERT_EQ(fifoSend(gSk.cpQueue, 21, 5, data, 0), 0);
    data[0] = 22;
    ASSERT_EQ(fifoSend(gSk.cpQueue, 22, 5, data, 0), 0);
    // Six words leave the 5 arguments that the bandwidth handler needs, which puts the limit
    // between this record and the one before.
    ASSERT_EQ(fifoSend(gSk.cpQueue, 22, 6, data, 0), 0);
    // drain() counts the records it takes, dropped ones included: four are taken but only one
    // reaches a hook.
    EXPECT_EQ(drain(), 4);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].hook, "bandwidth");
    EXPECT_EQ(gCalls[0].nargs, 5u);
}

// Call requests (kind 4) and GUI events (kind 9) from other modules carry their arguments from
// data word 1 on; they reach their handlers word for word, never read as a station index.
TEST_F(DispatchTable, ExternalCallRequestsAndGuiEventsKeepTheirWordsAndTexts) {
    installRecorders();
    struct Case {
        const char* what;
        uint32_t kindWord;
        std::vector<uint32_t> words;   // data words 1..
        uint32_t textFrom;             // first word of the text
        const char* text;
        const char* hook;
    };
    // Appends a text field of the given size to the head words, rounded up to whole words: 64
    // bytes become 16 words and 80 bytes 20. strnlen() bounds the copy, so a text that fills its
    // field is stored without a NUL.
    auto textWords = [](std::vector<uint32_t> head, const char* text, size_t bytes) {
        std::vector<uint32_t> w(head);
        std::vector<uint32_t> t((bytes + 3) / 4, 0);
        memcpy(t.data(), text, strnlen(text, bytes));
        w.insert(w.end(), t.begin(), t.end());
        return w;
    };
    // Eighty characters fill words 1 to 20 completely, so the reader has to stop at the end of the
    // arguments and not at a NUL.
    const std::string longest(80, 'x');
    const Case cases[] = {
        {"call request of module 3", (2u << 16) | 4, textWords({3, 0x11, 1}, "4412", 64), 4, "4412",
         "call"},
        {"call request, no text", (5u << 16) | 4, {9, 2, 0}, 4, "", "call"},
        {"GUI event with a text", (1u << 24) | (0x42u << 16) | 9, textWords({}, "http://a/b", 80), 1,
         "http://a/b", "gui"},
        {"GUI event of 80 bytes", (0x17u << 16) | 9, textWords({}, longest.c_str(), 80), 1,
         longest.c_str(), "gui"},
    };
    for (const Case& c : cases) {
        gCalls.clear();
        // One word more than the case lists, because word 0 holds the kind word.
        std::vector<uint32_t> data(1 + c.words.size());
        data[0] = c.kindWord;
        std::copy(c.words.begin(), c.words.end(), data.begin() + 1);
        ASSERT_EQ(fifoSend(gSk.cpQueue, c.kindWord, static_cast<uint32_t>(data.size()), data.data(), 0), 0);
        ASSERT_EQ(drain(), 1);
        ASSERT_EQ(gCalls.size(), 1u) << c.what << ": dropped";
        EXPECT_EQ(gCalls[0].hook, c.hook) << c.what;
        EXPECT_EQ(gCalls[0].sub, c.kindWord >> 16) << c.what;
        // The call requests have 3 and 9 in word 1, which are no stations here. Getting all words
        // back unchanged shows that they were not taken as an index.
        EXPECT_EQ(gCalls[0].args, c.words) << c.what;
        // SK_EventText() counts words from the kind word, so the logged arguments go back to
        // position 1 and up. In the first case words 1 to 3 are the head and the text starts at
        // word 4.
        std::vector<uint32_t> all(21, 0);
        all[0] = c.kindWord;
        std::copy(gCalls[0].args.begin(), gCalls[0].args.end(), all.begin() + 1);
        char text[SK_GUI_TEXT_MAX + 1];
        // nargs limits the read: the request without a text has 3 arguments, so a text from word 4
        // on comes out empty.
        SK_EventText(all.data(), gCalls[0].nargs, c.textFrom, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.what;
    }
}

// The station's own posts still name it by index, and one for no such station is dropped.
TEST_F(DispatchTable, OwnPostsNameTheStationAndExternalOnesNeedNone) {
    installRecorders();
    ASSERT_EQ(SK_PostGuiEvent(0, 0x42, 1), 0);
    uint32_t data[21] = {(0x42u << 16) | 9, 7};   // an external event whose word 1 is 7
    ASSERT_EQ(fifoSend(gSk.cpQueue, data[0], 21, data, 0), 0);
    ASSERT_EQ(fifoSend(gSk.cpQueue, data[0] | SK_OWN_POST, 21, data, 0), 0);   // station 7: none
    // Three records are taken, but the last carries the own-post bit with index 7 and therefore
    // reaches no hook.
    EXPECT_EQ(drain(), 3);
    ASSERT_EQ(gCalls.size(), 2u);
    // For an own post the first argument is the station index, here 0; for the external event it
    // is the sender's own word, 7.
    EXPECT_EQ(gCalls[0].args[0], 0u);
    EXPECT_EQ(gCalls[1].args[0], 7u);
}

using KeepAlive = DialcoreTest;

TEST_F(KeepAlive, WaitingAlarmOnEverySixthTickWhileUnregistered) {
    st->slots[1].state = SK_SLOT_ACTIVE;
    st->slots[1].address = 0x0a000005;
    for (int i = 0; i < 18; ++i)
        SK_PostEvent(0, SK_EV_KEEPALIVE);
    EXPECT_EQ(drain(), 18);
    EXPECT_EQ(countSent(SCCP_KEEPALIVE, 100), 18u);
    // 18 ticks / 6 = 3 alarms, while a keep-alive goes out on each tick.
    EXPECT_EQ(countSent(SCCP_ALARM, 100), 3u);
    EXPECT_EQ(countSent(SCCP_TIMEDATE_REQ), 0u);
    std::string body;
    // The loop overwrites body on each match, so the last of the three alarms is the one examined.
    for (auto& m : sentLog())
        if (m.id == SCCP_ALARM)
            body.assign(m.body.begin(), m.body.end());
    EXPECT_NE(body.find("27: Waiting for Registering From 10.0.0.5"), std::string::npos);
}

TEST_F(KeepAlive, DateAndTimeOnTick256WhileRegisteredAndIdle) {
    struct {
        uint32_t callInProgress;
        size_t requests;
    } cases[] = {{0, 1}, {1, 0}};
    for (auto& c : cases) {
        sentLog().clear();
        // The tick count lives in the station and would run on from the previous case; from 0, the
        // last of the 256 posts is tick 256.
        st->keepAliveTicks = 0;
        // Slot 4 is in the hold state in both cases. Only the second argument differs, and 0 there
        // means that the slot holds no call.
        putCall(4, c.callInProgress ? 0x44 : 0, 1, SK_CS_HOLD);
        SIG3_setRegisterOk(1);
        for (int i = 0; i < 256; ++i)
            SK_PostEvent(0, SK_EV_KEEPALIVE);
        EXPECT_EQ(drain(), 256);
        EXPECT_EQ(countSent(SCCP_TIMEDATE_REQ), c.requests);
        EXPECT_EQ(countSent(SCCP_ALARM), 0u);
    }
}

// The unregister request (kind 5) goes out on the primary only while registered, and then puts
// both BLF cursors past the last list.
TEST_F(DispatchTable, UnregisterRequestGoesOutOnlyWhileRegistered) {
    // The cursors start at two different values, neither of them 4, so it shows whether a request
    // left them alone or moved them.
    st->blfCurrentList = 1;
    st->blfListDone = 2;
    ASSERT_EQ(SK_PostEvent(0, SK_EV_UNREGISTER), 0);
    ASSERT_EQ(drain(), 1);
    // While unregistered the request is still taken from the queue, but it neither sends nor moves
    // a cursor.
    EXPECT_EQ(countSent(SCCP_UNREGISTER), 0u);
    EXPECT_EQ(st->blfCurrentList, 1u);
    SIG3_setRegisterOk(1);
    ASSERT_EQ(SK_PostEvent(0, SK_EV_UNREGISTER), 0);
    ASSERT_EQ(drain(), 1);
    EXPECT_EQ(countSent(SCCP_UNREGISTER, 100), 1u);
    EXPECT_EQ(st->blfCurrentList, 4u);
    EXPECT_EQ(st->blfListDone, 4u);
}

TEST_F(KeepAlive, StandbyKeepAliveGoesOnTheStandbyChannel) {
    SK_PostEvent(0, SK_EV_STANDBY_KEEPALIVE);
    drain();
    // The socket tells the two keep-alives apart: the message id is the same, so it must be found
    // on 101 and be absent on 100.
    EXPECT_EQ(countSent(SCCP_KEEPALIVE, 101), 1u);
    EXPECT_EQ(countSent(SCCP_KEEPALIVE, 100), 0u);
}

using RegRetry = DialcoreTest;

TEST_F(RegRetry, FifthRegisterBecomesACloseRequestOfThePrimary) {
    // The timer's callback does nothing, so the retries counted below come from the posted events
    // alone.
    ASSERT_EQ(TM_Create_Timer(&st->rTimer, "RTimer", [](void*) {}, st, 15000, 15000, 1), TM_OK);
    st->registerAttempts = 1;  // the register sent on connection
    for (int i = 0; i < 3; ++i)
        SK_PostEvent(0, SK_EV_REGRETRY);
    drain();
    EXPECT_EQ(countSent(SCCP_REGISTER), 3u);
    // The count starts at 1 and three retries bring it to 4. The next event would be the fifth
    // register, so it asks for the close and sends nothing.
    EXPECT_EQ(st->registerAttempts, 4u);
    EXPECT_EQ(st->closeRequest[0].load(), 0u);
    SK_PostEvent(0, SK_EV_REGRETRY);
    drain();
    EXPECT_EQ(countSent(SCCP_REGISTER), 3u);
    EXPECT_EQ(st->closeRequest[0].load(), kSkCloseAny);
    EXPECT_EQ(st->link.sockets[0], 100) << "the dispatcher never closes a socket itself";
    // The shared signalling state already shows no primary socket, although the station's own link
    // still holds 100 until the close request is served.
    Sig3State s{};
    ASSERT_EQ(sig3_read(&s), 0);
    EXPECT_EQ(s.primary.socket, -1);
}

// A register goes out only after the steps before it: the phone marked not registered, the
// station alarm (severity 2, name, load and last error, 0x10800, the handset's address of now),
// then 100 ms; the register carries the same address, not the one of the start.
TEST_F(RegRetry, EachRegisterFollowsTheStationAlarmAndAPauseWithTheAddressOfNow) {
    char dir[] = "/tmp/dialcore_reg.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string hist = std::string(dir) + "/loads.hist";
    FILE* f = fopen(hist.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The load name in the alarm comes from this section heading without its .LOADS ending:
    // TERMA1.2-1-0-5.
    fputs("[TERMA1.2-1-0-5.LOADS]\n  app.tar\n\n", f);
    fclose(f);
    ASSERT_EQ(lib_setLoadHistoryFile(hist.c_str()), 0);
    // Sleeps are recorded with the number of messages sent before them.
    static std::vector<std::pair<uint32_t, size_t>> sleeps;
    sleeps.clear();
    // The sleep function returns at once and notes the time asked for, so the test needs no real
    // pause and can still prove where the pause falls.
    static const SkTimeOps kOps = {
        [] { return uint64_t{5000}; },
        [](uint32_t ms) { sleeps.emplace_back(ms, sentLog().size()); },
        nullptr, nullptr, [] { return 0; }, nullptr, nullptr};
    sk_setTimeOps(&kOps);
    memcpy(st->id.macDigits, "0011AABBCCDD", 13);
    // The two addresses differ, so a register built from the one stored at the start would be
    // noticed.
    const uint8_t atStart[4] = {10, 0, 0, 1}, now[4] = {10, 9, 8, 7};
    memcpy(st->id.ipAddr, atStart, 4);
    uint32_t live;
    memcpy(&live, now, 4);
    gSk.ipAddr = live;
    SK_SetLastError(SK_LE_TCP_TIMEOUT);
    // Set to registered beforehand, so the 0 read after the retry must come from the retry itself.
    SIG3_setRegisterOk(1);
    st->registerAttempts = 1;

    SK_PostEvent(0, SK_EV_REGRETRY);
    drain();
    // The real time functions and the default history file come back before the checks, so a fatal
    // check cannot leave them replaced.
    sk_setTimeOps(nullptr);
    lib_setLoadHistoryFile(nullptr);
    unlink(hist.c_str());
    rmdir(dir);

    EXPECT_EQ(SIG3_getRegisterOk(), 0u);
    ASSERT_EQ(sentLog().size(), 2u);
    const SentMsg& alarm = sentLog()[0];
    ASSERT_EQ(alarm.id, SCCP_ALARM);
    // 4 bytes of severity, 80 bytes of text and two 4-byte words make 92, which gives the offsets
    // 84 and 88 used below.
    ASSERT_EQ(alarm.body.size(), 92u);
    uint32_t w[4];
    memcpy(&w[0], alarm.body.data(), 4);
    memcpy(&w[1], alarm.body.data() + 84, 4);
    memcpy(&w[2], alarm.body.data() + 88, 4);
    EXPECT_EQ(w[0], 2u);
    EXPECT_STREQ(reinterpret_cast<const char*>(alarm.body.data() + 4),
                 "Name=QDN0011AABBCCDD Load=TERMA1.2-1-0-5 Last=TCP-timeout");
    EXPECT_EQ(w[1], 0x10800u);
    EXPECT_EQ(w[2], live);
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(sleeps[0], std::make_pair(100u, size_t{1})) << "the pause comes after the alarm";
    const SentMsg& reg = sentLog()[1];
    ASSERT_EQ(reg.id, SCCP_REGISTER);
    EXPECT_EQ(memcmp(reg.body.data() + 24, now, 4), 0) << "the register carries the address of now";
    EXPECT_EQ(st->registerAttempts, 2u);
}

// The UnRegister timer's event stops the timer and sends the unregister request.
TEST_F(RegRetry, UnregisterTimerStopsItselfAndAsksForTheUnregister) {
    // A hand-driven engine local to the test takes the timer, so its 30 seconds never pass by
    // themselves.
    TmEngine engine;
    tmEngine_initManual(engine);
    tmEngine_useForProcess(&engine);
    ASSERT_EQ(TM_Create_Timer(&st->unRegister, "UnRegister", [](void*) {}, st, 30000, 30000, 1),
              TM_OK);
    // Without this check, the one for a stopped timer further down would also pass for a timer
    // that had never run.
    ASSERT_TRUE(tmEngine_isRunning(engine, &st->unRegister));
    SIG3_setRegisterOk(1);
    SK_PostEvent(0, SK_EV_UNREGISTER);
    drain();
    EXPECT_EQ(countSent(SCCP_UNREGISTER, 100), 1u);
    EXPECT_FALSE(tmEngine_isRunning(engine, &st->unRegister));
    // The timer is deleted while its engine is still in use; the process then has to let go of the
    // engine, which ends with this function.
    TM_Delete_Timer(&st->unRegister);
    tmEngine_useForProcess(nullptr);
}


using Blf = DialcoreTest;

TEST_F(Blf, SevenEntriesGoOutAsFiveThenTwo) {
    // The real sender is installed here in place of a recorder, so the subscriptions themselves
    // can be counted.
    gSkHooks.blfSend = SK_SendBlfSubscriptions;
    ASSERT_EQ(TM_Create_Timer(&st->blfSendingTimer, "BLFSendingTimer", SK_OnBlfSendingTimer, st,
                              500, 500, 0), TM_OK);
    SIG3GUI_clearCidList(1);
    for (uint32_t i = 0; i < 7; ++i)
        ASSERT_EQ(addCid(1, 100 + i, ("50" + std::to_string(i)).c_str()), 100 + i);
    SIG3_setRegisterOk(1);
    // Both cursors at 4, past the last list, mean that no batch is running; a fresh request is
    // then free to begin.
    st->blfCurrentList = 4;
    st->blfListDone = 4;
    SK_PostEvent(0, 0x50017);
    drain();
    EXPECT_EQ(countSent(SCCP_PRESENCE_SUBSCRIBE, 100), 5u);
    // Five of the seven entries are out and the cursor stays at list 1, which marks the batch as
    // unfinished.
    EXPECT_EQ(st->blfListDone, 1u);
    // Again while the batch runs: nothing.
    SK_PostEvent(0, 0x50017);
    drain();
    EXPECT_EQ(countSent(SCCP_PRESENCE_SUBSCRIBE), 5u);
    // Calling the callback directly saves the wait; the drain that follows handles what it queued,
    // and the remaining two entries go out.
    SK_OnBlfSendingTimer(st);   // what the timer does 500 ms later
    drain();
    EXPECT_EQ(countSent(SCCP_PRESENCE_SUBSCRIBE), 7u);
    EXPECT_EQ(st->blfListDone, 4u);
    // Every entry went out once, newest first, with its identifier and a period of 2800..3823.
    std::vector<uint32_t> ids;
    for (auto& m : sentLog()) {
        if (m.id != SCCP_PRESENCE_SUBSCRIBE)
            continue;
        uint32_t id, feature, period;
        memcpy(&id, m.body.data(), 4);
        memcpy(&feature, m.body.data() + 4, 4);
        memcpy(&period, m.body.data() + 8, 4);
        ids.push_back(id);
        EXPECT_EQ(feature, 1u);
        EXPECT_GE(period, 2800u);
        EXPECT_LE(period, 3823u);
    }
    // The order covers both batches: 106 to 102 in the first, 101 and 100 in the second, so
    // nothing is repeated or skipped where they meet.
    EXPECT_EQ(ids, (std::vector<uint32_t>{106, 105, 104, 103, 102, 101, 100}));
    TM_Delete_Timer(&st->blfSendingTimer);
}

TEST_F(Blf, NothingWhileUnregisteredOrOutOfRange) {
    gSkHooks.blfSend = SK_SendBlfSubscriptions;
    SIG3GUI_clearCidList(1);
    addCid(1, 0x11, "5");
    st->blfCurrentList = 4;
    st->blfListDone = 4;
    SK_PostEvent(0, 0x50017);
    drain();
    EXPECT_EQ(countSent(SCCP_PRESENCE_SUBSCRIBE), 0u);
    SIG3_setRegisterOk(1);
    SK_PostEvent(0, (4u << 16) | SK_EV_BLF_FRESH);   // list 4: the current one, out of range
    // The event is only queued so far, so the handler will see this 0 and not the 4 that was there
    // when it was posted.
    st->blfListDone = 0;
    drain();
    EXPECT_EQ(countSent(SCCP_PRESENCE_SUBSCRIBE), 0u);
    EXPECT_EQ(st->blfCurrentList, 4u);
}

}  // namespace
