// The user's actions: the admission gate, the off-hook key, dial-out, keypad digits, speed
// dials, the call requests of other modules, and the predial list's search and paging.
#include "sk_actions_fixture.h"

#include "mosk_gpio.h"
#include "mosk_guievent.h"

bool DialcoreTest::gFolders = false;

namespace {

TEST_F(Actions, OffHookKeyDialsTypedDigitsOnlyWhenNewCallIsOffered) {
    // Handset lifted with digits typed: NewCall offered dials them, else only the off hook goes out.
    struct Row {
        const char* digits;
        bool newCall;
        uint32_t dialMode;       // after the grant's dial
        std::vector<uint32_t> ids;
    } rows[] = {
        {"5551234", true, SK_DIAL_WAITING, {SCCP_OFFHOOK}},
        {"5551234", false, SK_DIAL_NONE, {SCCP_OFFHOOK}},
        {"", true, SK_DIAL_NONE, {SCCP_OFFHOOK}},
    };
    for (const Row& r : rows) {
        SK_AdmitInit();
        sentLog().clear();
        typed(r.digits);
        if (r.newCall)
            offer(-1, {SK_KEY_NEWCALL});
        else
            offer(-1, {SK_KEY_REDIAL});
        SK_OffHookKey(st, true);
        EXPECT_TRUE(sentLog().empty()) << r.digits << r.newCall << ": nothing before the grant";
        grant();
        EXPECT_EQ(sentIds(), r.ids) << r.digits << r.newCall;
        ASSERT_FALSE(sentLog().empty());
        EXPECT_TRUE(sentLog()[0].body.empty()) << "no call yet: the short off hook";
        EXPECT_EQ(dialMode(), r.dialMode) << r.digits << r.newCall;
        EXPECT_EQ(std::string(SK_Actions().waitingNumber), r.dialMode == SK_DIAL_WAITING ? r.digits : "");
        SK_EndPredial(st);
        SK_Actions() = SkActionState{};
        runQueue();
    }
}

TEST_F(Actions, AnswerOfferedSendsOffHookWithTheCallsLineAndReference) {
    // A ringing call that offers Answer is answered with code 11, its line and reference.
    putCall(2, 0x77, 3, SK_CS_RINGIN, 1);
    offer(2, {11, SK_KEY_ENDCALL});
    SK_OffHookKey(st, false);
    const auto w = sentWords(SCCP_OFFHOOK);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], (std::vector<uint32_t>{3, 0x77}));
    EXPECT_EQ(st->calls.lastKey, 11u);
    EXPECT_TRUE(st->calls.slot[2].userFlags & SK_UF_ANSWERED);
}

TEST_F(Actions, AWaitingGateRunsTheActionAtTheGrantOrDropsItAtARefusal) {
    // The new call waits for the WLAN answer: a grant sends NewCall, a refusal sends nothing.
    lines(1);
    offer(-1, {SK_KEY_NEWCALL});
    SK_OffHookKey(st, false);
    EXPECT_TRUE(sentLog().empty());
    EXPECT_EQ(SK_PendingAction().code, static_cast<uint32_t>(SK_GATE_NEWCALL));
    grant();
    EXPECT_EQ(sentWords(SCCP_SOFTKEY_EVENT), (std::vector<std::vector<uint32_t>>{{SK_KEY_NEWCALL, 0, 0}}));

    SK_AdmitInit();
    sentLog().clear();
    SK_OffHookKey(st, false);
    SK_TspecAnswer(0);
    const auto events = guiEvents();
    EXPECT_TRUE(sentLog().empty());
    EXPECT_EQ(events, (std::vector<GuiEv>{{SK_GUI_PENDING_REFUSED, 0}}));
    bool busy = false;
    for (auto& [k, t] : posted()) busy = busy || (k == GUIQ_STATUS_PROMPT && t.find("phrase=5820") != std::string::npos);
    EXPECT_TRUE(busy) << "Network Busy shown";
    // The refusal's event (0x6F, the quiet cancel) ends the dialling that waited.
    typed("2001", SK_DIAL_ADMISSION);
    gui9(SK_GUI_PENDING_REFUSED);
    EXPECT_EQ(dialMode(), 0u);
    EXPECT_EQ(dialled(), "");
}

TEST_F(Actions, DialingOutPostsEachDialableCharacterThenZero) {
    // "12*#+a" posts event 102 for 1, 2, *, #, + and then 0; the letter is skipped.
    SccpDialingOut(st, "12*#+a");
    EXPECT_EQ(guiEvents(), (std::vector<GuiEv>{{102, '1'}, {102, '2'}, {102, '*'}, {102, '#'},
                                               {102, '+'}, {102, 0}}));
    EXPECT_EQ(dialMode(), static_cast<uint32_t>(SK_DIAL_OUT));
}

TEST_F(Actions, DialingOutGivesTheOffHookCallItsRequester) {
    // The off-hook call takes the requesting module's ids; the requester is cleared.
    putCall(0, 9, 1, SK_CS_OFFHOOK, 1);
    SK_Actions().requester = SkDialOutRequester{7, 3, 8};
    SccpDialingOut(st, "1");
    EXPECT_EQ(st->calls.slot[0].moduleId, 7u);
    EXPECT_EQ(st->calls.slot[0].applicationId, 3u);
    EXPECT_EQ(st->calls.slot[0].notifyFlags, 8u);
    EXPECT_EQ(SK_Actions().requester.moduleId, 0u);
}

TEST_F(Actions, KeypadCharactersMapToTheirButtons) {
    // "*" 14, "#" 15, "+" 16, digits their value; letters are not keys.
    const std::pair<uint32_t, int> rows[] = {{'0', 0}, {'9', 9}, {'*', 14}, {'#', 15}, {'+', 16},
                                             {'@', 16}, {'a', -1}, {' ', -1}};
    for (auto [ch, button] : rows) EXPECT_EQ(SK_KeypadButton(ch), button) << static_cast<char>(ch);
    putCall(0, 0x21, 2, SK_CS_CONNECTED, 1);
    SK_KeypadDigit(st, -1, '+');
    EXPECT_EQ(sentWords(SCCP_KEYPAD_BUTTON), (std::vector<std::vector<uint32_t>>{{16, 2, 0x21}}));
}

TEST_F(Actions, KeypadDigitIsNotSentToARingingOrHeldCall) {
    // Ringing, held and reverting calls get no keypad button; no call gets none either.
    for (uint32_t state : {SK_CS_RINGIN, SK_CS_HOLD, SK_CS_HOLD_REVERT, SK_CS_17}) {
        putCall(0, 0x21, 2, state, 1);
        SK_KeypadDigit(st, -1, '5');
    }
    putCall(0, 0, 0, 0, 0);
    SK_KeypadDigit(st, -1, '5');
    EXPECT_TRUE(sentLog().empty());
}

TEST_F(Actions, SpeedDialDuringAConnectedCallHoldsWaitsThenDials) {
    // A connected call is put on hold, 50 ticks pass, then the speed-dial stimulus goes out.
    putCall(0, 0x31, 1, SK_CS_CONNECTED, 1);
    SK_SpeedDialOrNumber(st, 4, nullptr);
    grant();
    EXPECT_EQ(sentIds(), (std::vector<uint32_t>{SCCP_SOFTKEY_EVENT, SCCP_STIMULUS}));
    EXPECT_EQ(sentWords(SCCP_SOFTKEY_EVENT)[0], (std::vector<uint32_t>{3, 1, 0x31}));
    EXPECT_EQ(sentWords(SCCP_STIMULUS)[0][0], 2u);
    EXPECT_EQ(sentWords(SCCP_STIMULUS)[0][1], 4u);
    EXPECT_EQ(sleeps(), (std::vector<uint32_t>{500}));
}

TEST_F(Actions, SpeedDialFreesTheFocusedCallByItsState) {
    // Off hook is ended, ringing out presses its line, ringing in stops the key.
    struct Row {
        uint32_t state;
        std::vector<uint32_t> ids;
    } rows[] = {
        {SK_CS_OFFHOOK, {SCCP_SOFTKEY_EVENT, SCCP_STIMULUS}},
        {SK_CS_RINGOUT, {SCCP_STIMULUS, SCCP_STIMULUS}},
        {SK_CS_RINGIN, {}},
        {SK_CS_HOLD, {SCCP_STIMULUS}},
    };
    for (const Row& r : rows) {
        SK_AdmitInit();
        sentLog().clear();
        putCall(0, 0x31, 1, r.state, 1);
        SK_SpeedDialOrNumber(st, 4, nullptr);
        grant();
        EXPECT_EQ(sentIds(), r.ids) << r.state;
    }
}

TEST_F(Actions, CallEventDtmfWithModuleZeroReachesAnyFocusedCall) {
    // Event 2 with module id 0 sends its digits into the focused connected call of any module.
    putCall(0, 0x41, 1, SK_CS_CONNECTED, 1);
    st->calls.slot[0].moduleId = 12;
    st->calls.slot[0].applicationId = 5;
    struct Row {
        uint32_t mod, app;
        std::vector<GuiEv> events;
    } rows[] = {
        {0, 0, {{0x17, '4'}, {0x17, '2'}}},
        {12, 5, {{0x17, '4'}, {0x17, '2'}}},
        {13, 0, {}},
    };
    for (const Row& r : rows) {
        uint32_t a[21] = {};
        a[1] = r.mod;
        a[2] = r.app;
        memcpy(&a[5], "42", 3);
        SCCP_CALL_EVENT(st, 2, a, 20);
        EXPECT_EQ(guiEvents(), r.events) << r.mod;
    }
    putCall(0, 0x41, 1, SK_CS_HOLD, 1);
    uint32_t a[21] = {};
    memcpy(&a[5], "42", 3);
    SCCP_CALL_EVENT(st, 2, a, 20);
    EXPECT_TRUE(guiEvents().empty()) << "only a connected call takes DTMF";
}

TEST_F(Actions, CallEventDialOutThroughTheDispatcherDialsTheText) {
    // Kind 4, event 1, as another module posts it: the number is dialled and the requester kept.
    uint32_t data[21] = {};
    const uint32_t kw = (1u << 16) | SK_EV_CALL;
    data[0] = kw;
    data[1] = 21;
    data[2] = 4;
    data[3] = 8;
    memcpy(&data[5], "2001", 5);
    ASSERT_EQ(fifoNameSend(SK_CPQUEUE, kw, 21, data, 0), 0);
    runQueue();
    EXPECT_EQ(SK_Actions().requester.moduleId, 21u);
    grant();
    // No off-hook call yet: NewCall, the number waits for the call.
    EXPECT_EQ(sentWords(SCCP_SOFTKEY_EVENT).size(), 1u);
    EXPECT_EQ(std::string(SK_Actions().waitingNumber), "2001");
    EXPECT_EQ(dialMode(), static_cast<uint32_t>(SK_DIAL_WAITING));
    // The off-hook call arrives: the number goes out digit by digit.
    putCall(0, 0x51, 1, SK_CS_OFFHOOK, 1);
    gSkHooks.dialWaitingNumber(st, 0);
    runQueue();
    const auto keys = sentWords(SCCP_KEYPAD_BUTTON);
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0], (std::vector<uint32_t>{2, 1, 0x51}));
    EXPECT_EQ(keys[3], (std::vector<uint32_t>{1, 1, 0x51}));
    EXPECT_EQ(st->calls.slot[0].moduleId, 21u);
    EXPECT_EQ(dialMode(), static_cast<uint32_t>(SK_DIAL_NONE));
}

TEST_F(Actions, CallEventStateEndsOrResumesTheFocusedCall) {
    // Call state 1 or 2 ends the focused call, 3 resumes it; an unknown event does nothing.
    putCall(4, 0x61, 2, SK_CS_HOLD, 1);
    const std::pair<uint32_t, uint32_t> rows[] = {{1, SK_KEY_ENDCALL}, {2, SK_KEY_ENDCALL}, {3, 10}};
    for (auto [state, key] : rows) {
        sentLog().clear();
        uint32_t a[21] = {};
        a[3] = state;
        SCCP_CALL_EVENT(st, 3, a, 20);
        EXPECT_EQ(sentWords(SCCP_SOFTKEY_EVENT), (std::vector<std::vector<uint32_t>>{{key, 2, 0x61}})) << state;
    }
    sentLog().clear();
    uint32_t a[21] = {};
    SCCP_CALL_EVENT(st, 9, a, 20);
    EXPECT_TRUE(sentLog().empty());
}

TEST_F(Actions, OnHookKeySendsOnHookArmsEndCallAndEmptiesDigits) {
    // A connected call: on hook is sent and the EndCall timer armed; ringing sends nothing.
    putCall(0, 0x71, 1, SK_CS_CONNECTED, 1);
    typed("12");
    SK_OnHookKey(st);
    EXPECT_EQ(countSent(SCCP_ONHOOK), 1u);
    EXPECT_TRUE(st->calls.endCall.armed);
    EXPECT_EQ(st->calls.endCall.callRef, 0x71u);
    EXPECT_EQ(dialled(), "");
    sentLog().clear();
    putCall(0, 0x71, 1, SK_CS_RINGIN, 1);
    SK_OnHookKey(st);
    EXPECT_TRUE(sentLog().empty());
}

TEST_F(Actions, HoldKeyResumesOrHoldsByTheOfferedKeys) {
    // Resume offered wins; Hold next; neither sends nothing.
    const std::pair<std::vector<uint32_t>, int> rows[] = {{{10, 3}, 10}, {{3}, 3}, {{9}, -1}};
    for (auto& [events, key] : rows) {
        sentLog().clear();
        putCall(0, 0x81, 1, SK_CS_CONNECTED, 1);
        offer(0, events);
        SK_HoldKey(st);
        const auto w = sentWords(SCCP_SOFTKEY_EVENT);
        if (key < 0) {
            EXPECT_TRUE(w.empty());
        } else {
            ASSERT_EQ(w.size(), 1u);
            EXPECT_EQ(w[0][0], static_cast<uint32_t>(key));
        }
    }
}

TEST_F(Actions, AudioPathFollowsTheHeadsetAndTheDock) {
    // Speaker side: headset when plugged, else dock speaker when docked, else speaker.
    struct Row {
        int from, headset, docked, speaker, priv;
    } rows[] = {
        {0, 0, 1, 2, 0}, {0, 0, 0, 6, 0}, {0, 1, 1, 1, 1}, {2, 1, 1, 2, 1}, {7, 0, 1, 2, 7},
    };
    for (const Row& r : rows) {
        setGPIOStat(GPIO_STAT_HEADSET, r.headset);
        setGPIOStat(GPIO_STAT_DOCKING, r.docked);
        AUD_setAudioPath(r.from);
        SK_SpeakerSidePath();
        EXPECT_EQ(AUD_getAudioPath(), r.speaker) << r.from << r.headset << r.docked;
        AUD_setAudioPath(r.from);
        SK_PrivateSidePath();
        EXPECT_EQ(AUD_getAudioPath(), r.priv) << r.from << r.headset << r.docked;
    }
    setGPIOStat(GPIO_STAT_HEADSET, 0);
    setGPIOStat(GPIO_STAT_DOCKING, 1);
}

TEST_F(Actions, SoftKeyLookupsFindTheTemplatesCode) {
    // By label (any case) and by the name of a GUI event's table entry.
    EXPECT_EQ(SK_SoftKeyOfLabel("park"), 14);
    EXPECT_EQ(SK_SoftKeyOfLabel("Join"), -1);
    EXPECT_EQ(SK_SoftKeyOfGuiEvent(0x40), 14u);   // CMSK_Park
    EXPECT_EQ(SK_SoftKeyOfGuiEvent(0x41), 0u);    // CMSK_Join: not in the template
}

TEST_F(Actions, EndOfThePredialForgetsEverythingWaiting) {
    // A call ringing in during predial empties the digits, the number and the pending action.
    typed("55", SK_DIAL_PREDIAL);
    SK_Actions().requester = SkDialOutRequester{1, 2, 3};
    snprintf(SK_Actions().waitingNumber, SK_DIAL_MAX, "99");
    SK_AdmitOffHook(st, 0);
    SK_SetPendingAction(SK_DIR_BOTH, SK_GATE_DIAL, 0, 0, "55");
    gSkHooks.endPredial(st);
    EXPECT_EQ(dialled(), "");
    EXPECT_EQ(dialMode(), 0u);
    EXPECT_EQ(SK_Actions().waitingNumber[0], 0);
    EXPECT_EQ(SK_Actions().requester.moduleId, 0u);
    EXPECT_EQ(SK_PendingAction().directions, 0u);
}

// ---- the predial list ----

int gWalks = 0;
int countingWalk(CidCollector c, void* ctx, uint32_t list, uint32_t flags) {
    ++gWalks;
    return SIG3GUI_iterateCidList(c, ctx, list, flags);
}

class Predial : public Actions {
protected:
    void SetUp() override {
        Actions::SetUp();
        SIG3GUI_clearCidList(CID_LIST_PLACED);
        gWalks = 0;
        saved = gSkPredialIterate;
        gSkPredialIterate = countingWalk;
    }
    void TearDown() override {
        gSkPredialIterate = saved;
        Actions::TearDown();
    }
    std::vector<std::string> numbers() {
        std::lock_guard<std::mutex> g(SK_PredialLock());
        std::vector<std::string> out;
        for (uint32_t i = 0; i < SK_PredialState().count; ++i) out.emplace_back(SK_PredialState().match[i].number);
        return out;
    }
    int (*saved)(CidCollector, void*, uint32_t, uint32_t) = nullptr;
};

TEST_F(Predial, TypingNarrowsWithoutWalkingAndADeletedDigitWalksAfresh) {
    // 5 walks the list; 55 and 555 narrow the held matches; back to 55 walks again.
    for (const char* n : {"5000", "5512", "5553", "5554", "6555"}) addCid(CID_LIST_PLACED, 0, n);
    EXPECT_EQ(SK_PredialSearch(st, "5", 1), 1);
    EXPECT_EQ(gWalks, 1);
    EXPECT_EQ(numbers(), (std::vector<std::string>{"5554", "5553", "5512", "5000"}));
    EXPECT_EQ(SK_PredialSearch(st, "55", 0), 1);
    EXPECT_EQ(SK_PredialSearch(st, "555", 0), 1);
    EXPECT_EQ(SK_PredialSearch(st, "5555", 0), 1);
    EXPECT_EQ(SK_PredialSearch(st, "5555", 0), 0) << "nothing changed";
    EXPECT_EQ(gWalks, 1);
    EXPECT_TRUE(numbers().empty());
    EXPECT_EQ(SK_PredialSearch(st, "55", 0), 1);
    EXPECT_EQ(gWalks, 2);
    EXPECT_EQ(numbers(), (std::vector<std::string>{"5554", "5553", "5512"}));
    // Every search asks for the presence states of list 5.
    guiEvents();
    EXPECT_EQ(blfPosts.size(), 6u);
    EXPECT_EQ(blfPosts.front(), 0x50017u);
}

TEST_F(Predial, TypedDigitsOpenTheListThroughTheGuiEvents) {
    // The first digit without a call sets view 1, dial mode 1, refresh 19; the next refresh 10.
    for (const char* n : {"5000", "5512", "7000"}) addCid(CID_LIST_PLACED, 0, n);
    gui9(0x17, '5');
    EXPECT_EQ(getBasicView(), 1);
    EXPECT_EQ(dialMode(), static_cast<uint32_t>(SK_DIAL_PREDIAL));
    EXPECT_EQ(dialled(), "5");
    gui9(0x17, '5');
    EXPECT_EQ(dialled(), "55");
    EXPECT_EQ(gWalks, 1);
    EXPECT_EQ(numbers(), (std::vector<std::string>{"5512"}));
    guiEvents();
    EXPECT_EQ(refreshes, (std::vector<uint32_t>{19, 10}));
}

TEST_F(Predial, RowsPerPageShrinkWithTheDialInput) {
    // One line of input 5 rows, two lines 4, three lines 2.
    const std::pair<size_t, int> rows[] = {{0, 5}, {1, 5}, {12, 5}, {13, 4}, {24, 4}, {25, 2}, {36, 2}};
    for (auto [len, n] : rows) EXPECT_EQ(SK_PredialRowsPerPage(std::string(len, '1').c_str()), n) << len;
}

TEST_F(Predial, SevenMatchesArePagedOneRowAtATime) {
    // Page 1 ends in onnavdown; one page down starts at row 1 with onnavup; it stops at 2.
    for (int i = 0; i < 7; ++i) addCid(CID_LIST_PLACED, 0, ("500" + std::to_string(i)).c_str(), "Ann");
    typed("5", SK_DIAL_PREDIAL);
    SK_PredialSearch(st, "5", 1);
    auto rowsOf = [&] {
        char text[8192];
        SkCardBuf b;
        SK_CardInit(b, text, sizeof text);
        SkCallLock g(SK_CallTableLock());
        SK_AppendPredialRows(st->calls, b, 0);
        return std::string(text, b.len);
    };
    auto count = [](const std::string& s, const std::string& what) {
        size_t n = 0;
        for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
        return n;
    };
    std::string page = rowsOf();
    EXPECT_EQ(count(page, "<item "), 5u);
    EXPECT_EQ(count(page, "onnavdown"), 1u);
    EXPECT_EQ(count(page, "onnavup"), 0u);
    EXPECT_NE(page.find("SET_PREDIAL1&amp;amp;phone=5006&amp;amp;name=Ann&amp;amp;curinput=5\""), std::string::npos) << page;
    EXPECT_NE(page.find("onpick=\"event=DIAL_PREDDIAL&amp;amp;phone=5006&amp;amp;reason=onhook\""), std::string::npos);
    EXPECT_NE(page.find("<icon id=\"icon_speeddial.png\"/>5006 Ann</item>"), std::string::npos);
    SK_PredialPage(st, 0x7d);
    EXPECT_EQ(SK_PredialState().first, 1u);
    page = rowsOf();
    EXPECT_LT(page.find("onnavup"), page.find('\n')) << "the first shown row carries onnavup";
    SK_PredialPage(st, 0x7d);
    SK_PredialPage(st, 0x7d);
    EXPECT_EQ(SK_PredialState().first, 2u);
    EXPECT_EQ(count(rowsOf(), "onnavdown"), 0u) << "the page holds the last match";
    SK_PredialPage(st, 0x7c);
    EXPECT_EQ(SK_PredialState().first, 1u);
    typed("5", SK_DIAL_NONE);
    SK_PredialPage(st, 0x7c);
    EXPECT_EQ(SK_PredialState().first, 1u) << "paging only in dial mode 1";
}

TEST_F(Predial, ANameEqualToItsNumberIsShownOnceAndPresenceSetsTheIcon) {
    // The number once; a presence notice changes the icon and asks for a redraw on the page.
    const int64_t id = addCid(CID_LIST_PLACED, 0, "4001", "4001");
    typed("4", SK_DIAL_PREDIAL);
    SK_PredialSearch(st, "4", 1);
    guiEvents();
    refreshes.clear();
    SIG3GUI_PredDialUpdateBlfStatus(static_cast<uint32_t>(id), 2);
    SIG3GUI_PredDialUpdateBlfStatus(static_cast<uint32_t>(id), 2);
    SIG3GUI_PredDialUpdateBlfStatus(12345, 1);
    guiEvents();
    EXPECT_EQ(refreshes, (std::vector<uint32_t>{10}));
    char text[4096];
    SkCardBuf b;
    SK_CardInit(b, text, sizeof text);
    SK_AppendPredialRows(st->calls, b, 0);
    EXPECT_NE(std::string(text).find("<icon id=\"icon_blfbusy.png\"/>4001</item>"), std::string::npos) << text;
}

}  // namespace
