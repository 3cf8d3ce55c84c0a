// The GUI event handler: the dial modes that drop events, typed digits, the send key and the
// predial list, speed dials by typed index, mute, the transfer key, the spool file of event
// 0x6D, and the GUI's event table.
#include "sk_actions_fixture.h"

#include "mosk_guievent.h"
#include "mosk_pdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

TEST_F(Actions, DialModesTwoToFourDropAllButCancelAndDialOutDigits) {
    // While a number is dialled only 0x16, 0x6F and 0x66 pass.
    putCall(0, 0x11, 1, SK_CS_OFFHOOK, 1);
    for (uint32_t mode : {SK_DIAL_ADMISSION, SK_DIAL_WAITING, SK_DIAL_OUT}) {
        for (uint32_t id : {0x17u, 0x3Au, 0x04u, 0x03u, 0x12u}) {
            typed("", mode);
            sentLog().clear();
            gui9(id, id == 0x17 ? '5' : 0);
            EXPECT_TRUE(sentLog().empty()) << mode << " " << id;
            EXPECT_EQ(dialMode(), mode);
        }
        typed("", mode);
        gui9(0x66, '7');
        EXPECT_EQ(sentWords(SCCP_KEYPAD_BUTTON), (std::vector<std::vector<uint32_t>>{{7, 1, 0x11}})) << mode;
        sentLog().clear();
        typed("", mode);
        gui9(0x6F);
        EXPECT_EQ(dialMode(), 0u) << mode;
        EXPECT_EQ(sentWords(SCCP_SOFTKEY_EVENT).size(), 1u) << "the off-hook call is cancelled";
        putCall(0, 0x11, 1, SK_CS_OFFHOOK, 1);
    }
}

TEST_F(Actions, TheThirtyThirdDigitIsNotStored) {
    // 32 digits fit; the 33rd logs "ERR: I/P TOO LONG".
    for (int i = 0; i < 32; ++i) gui9(0x17, '1');
    EXPECT_EQ(dialled(), std::string(32, '1'));
    testing::internal::CaptureStderr();
    gui9(0x17, '2');
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dialled(), std::string(32, '1'));
    EXPECT_NE(log.find("ERR: I/P TOO LONG\n"), std::string::npos) << log;
}

TEST_F(Actions, DigitsIntoAnOffHookCallAreStoredAndSent) {
    // Off hook: stored and sent; connected: sent only; a hidden remote call: neither.
    putCall(0, 0x12, 1, SK_CS_OFFHOOK, 1);
    gui9(0x17, '3');
    EXPECT_EQ(dialled(), "3");
    putCall(0, 0x12, 1, SK_CS_CONNECTED, 1);
    gui9(0x17, '#');
    EXPECT_EQ(dialled(), "3");
    putCall(0, 0x12, 1, SK_CS_REMOTE_MULTILINE, 1);
    gui9(0x17, '4');
    EXPECT_EQ(sentWords(SCCP_KEYPAD_BUTTON), (std::vector<std::vector<uint32_t>>{{3, 1, 0x12}, {15, 1, 0x12}}));
}

TEST_F(Actions, SendKeyOpensThePredialListThenDialsTheNewestPlacedCall) {
    // First press: the list with every placed call; second press: NewCall for the newest.
    SIG3GUI_clearCidList(CID_LIST_PLACED);
    addCid(CID_LIST_PLACED, 0, "1001");
    addCid(CID_LIST_PLACED, 0, "1002");
    offer(-1, {SK_KEY_NEWCALL, SK_KEY_REDIAL});
    gui9(0x03);
    EXPECT_EQ(dialMode(), static_cast<uint32_t>(SK_DIAL_PREDIAL));
    EXPECT_EQ(SK_PredialState().count, 2u);
    EXPECT_TRUE(sentLog().empty());
    guiEvents();
    EXPECT_EQ(refreshes, (std::vector<uint32_t>{19}));
    gui9(0x03);
    grant();
    EXPECT_EQ(sentWords(SCCP_SOFTKEY_EVENT), (std::vector<std::vector<uint32_t>>{{SK_KEY_NEWCALL, 0, 0}}));
    EXPECT_EQ(std::string(SK_Actions().waitingNumber), "1002");
    EXPECT_EQ(SK_Screen().predialDisplay.load(), 0u);
}

TEST_F(Actions, PickedPredialRowDialsItsNumber) {
    // DIAL_PREDDIAL with the phone as text: NewCall, and the number waits for the call.
    typed("10", SK_DIAL_PREDIAL);
    gui9(0x67, 0, "1001");
    grant();
    EXPECT_EQ(sentWords(SCCP_SOFTKEY_EVENT).size(), 1u);
    EXPECT_EQ(std::string(SK_Actions().waitingNumber), "1001");
    EXPECT_EQ(dialMode(), static_cast<uint32_t>(SK_DIAL_WAITING));
}

TEST_F(Actions, SpeedDialByTypedIndex) {
    // 100 on "0" makes "+"; 107 on "57" looks up index 57; 101 opens the messages URL or voicemail.
    typed("0", SK_DIAL_PREDIAL);
    gui9(0x12, 100);
    EXPECT_EQ(dialled(), "+");

    DirRecord r{};
    snprintf(r.firstName, sizeof r.firstName, "Ann");
    snprintf(r.lastName, sizeof r.lastName, "Lee & Co");
    snprintf(r.number[2], sizeof r.number[2], "5557");
    const int64_t id = gDir_add_record(&r);
    ASSERT_GT(id, 0);
    ASSERT_EQ(spddial_set_entry(57, static_cast<uint32_t>(id), 2), 0);
    typed("57", SK_DIAL_PREDIAL);
    posted();
    gui9(0x12, 107);
    const auto cards = posted();
    ASSERT_FALSE(cards.empty());
    EXPECT_EQ(cards[0].first, static_cast<uint32_t>(GUIQ_DYNAMIC_CARD));
    EXPECT_NE(cards[0].second.find("icon_person.png\"/>Ann Lee &amp; Co</item>"), std::string::npos) << cards[0].second;
    EXPECT_NE(cards[0].second.find("<icon id=\"icon_cell.png\"/>5557</item>"), std::string::npos);
    EXPECT_EQ(sleeps(), (std::vector<uint32_t>{1500}));
    grant();
    EXPECT_EQ(std::string(SK_Actions().waitingNumber), "5557");

    SK_EndPredial(st);
    sentLog().clear();
    typed("58", SK_DIAL_PREDIAL);
    gui9(0x12, 108);
    EXPECT_EQ(guiEvents(), (std::vector<GuiEv>{{0x16, 0}}));
    bool asked = false;
    for (auto& [k, t] : posted()) asked = asked || (k == GUIQ_SPEEDDIAL_INDEX && t == "58");
    EXPECT_TRUE(asked);

    typed("1", SK_DIAL_PREDIAL);
    gui9(0x12, 101);
    grant();
    const auto stim = sentWords(SCCP_STIMULUS);
    ASSERT_EQ(stim.size(), 1u) << "no messages URL: voicemail";
    EXPECT_EQ(stim[0][0], 15u);
    EXPECT_EQ(dialled(), "");
}

TEST_F(Actions, MuteTogglesOnlyWithAConnectedCall) {
    // 0x6A without a connected call changes nothing; with one it mutes, then unmutes.
    GUI_setMuteStatus(0);
    gui9(0x6A);
    EXPECT_EQ(GUI_getMuteStatus(), 0);
    putCall(0, 0x13, 1, SK_CS_CONNECTED, 1);
    gui9(0x6A);
    EXPECT_EQ(GUI_getMuteStatus(), 1);
    gui9(0x6A);
    EXPECT_EQ(GUI_getMuteStatus(), 0);
}

TEST_F(Actions, TransferKeyThreeTimes) {
    // Foreground 4 (state 3), foreground 4 (state 0), then again as the first press.
    putCall(0, 0x14, 1, SK_CS_CONNECTED, 1);
    for (uint32_t want : {3u, 0u, 3u}) {
        gui9(0x11);
        EXPECT_EQ(SK_Actions().confXfer, want);
    }
    EXPECT_EQ(sentWords(SCCP_SOFTKEY_EVENT),
              (std::vector<std::vector<uint32_t>>{{4, 0, 0}, {4, 0, 0}, {4, 0, 0}}));
    // Conference after transfer: foreground 13, 50 ticks, background 13.
    sentLog().clear();
    gui9(0x10);
    EXPECT_EQ(sentWords(SCCP_SOFTKEY_EVENT).size(), 2u);
    EXPECT_EQ(sleeps(), (std::vector<uint32_t>{500}));
    EXPECT_EQ(SK_Actions().confXfer, 0u);
}

TEST_F(Actions, SpoolFileIsSentOnlyForAPlainNameOfARootFile) {
    // "../x", "/etc/passwd", a link and a file of another owner send and delete nothing.
    mkdir(SK_USERDATA_SPOOL, 0700);
    const std::string spool = SK_USERDATA_SPOOL;
    { std::ofstream(spool + "/good") << "<resp>ok</resp>"; }
    { std::ofstream("/var/tmp/x") << "outside"; }
    { std::ofstream(spool + "/theirs") << "theirs"; }
    ASSERT_EQ(chown((spool + "/theirs").c_str(), 1000, 1000), 0);
    symlink("/var/tmp/x", (spool + "/link").c_str());
    for (const char* bad : {"../x", "/etc/passwd", "link", "theirs", "missing", ".."}) {
        sentLog().clear();
        gui9(0x6D, 0, bad);
        EXPECT_TRUE(sentLog().empty()) << bad;
    }
    struct stat sb {};
    EXPECT_EQ(lstat((spool + "/link").c_str(), &sb), 0) << "the link stays";
    EXPECT_EQ(stat("/var/tmp/x", &sb), 0);
    EXPECT_EQ(stat((spool + "/theirs").c_str(), &sb), 0);
    gui9(0x6D, 0, "good");
    ASSERT_EQ(sentLog().size(), 1u);
    EXPECT_EQ(sentLog()[0].id, static_cast<uint32_t>(SCCP_DEVICE_TO_USER_DATA_RES_V1));
    const std::string body(sentLog()[0].body.begin(), sentLog()[0].body.end());
    EXPECT_NE(body.find("<resp>ok</resp>"), std::string::npos);
    EXPECT_NE(stat((spool + "/good").c_str(), &sb), 0) << "deleted once sent";
}

TEST_F(Actions, EventZeroThirtyTwoStopsTheWatchdog) {
    // The watchdog stop goes through the platform call once per event.
    gui9(0x32);
    EXPECT_EQ(watchdogStops(), 1);
}

TEST_F(Actions, EndCallSoftKeyAndAnswerBySlot) {
    // 0x3A ends slot V's call and arms EndCall; 0x3B answers it with soft key 11.
    putCall(3, 0x15, 2, SK_CS_RINGIN, 1);
    gui9(0x3B, 3);
    gui9(0x3A, 3);
    EXPECT_EQ(sentWords(SCCP_SOFTKEY_EVENT),
              (std::vector<std::vector<uint32_t>>{{11, 2, 0x15}, {SK_KEY_ENDCALL, 2, 0x15}}));
    EXPECT_TRUE(st->calls.slot[3].userFlags & SK_UF_ANSWERED);
    EXPECT_TRUE(st->calls.endCall.armed);
}

TEST_F(Actions, SoftKeyByLabelAndByName) {
    // 0x7B finds its label in the template; a CMSK event name finds its label after "_".
    putCall(1, 0x16, 1, SK_CS_CONNECTED, 1);
    gui9(0x7B, 1, "PARK");
    gui9(0x40, 1);
    gui9(0x7B, 1, "Nothing");
    EXPECT_EQ(sentWords(SCCP_SOFTKEY_EVENT), (std::vector<std::vector<uint32_t>>{{14, 1, 0x16}, {14, 1, 0x16}}));
}

TEST(GuiEventTable, NamesTheCardsBindGiveTheirIdValueAndText) {
    // Each name the cards bind maps to its id, its trailing number to the value.
    struct Row {
        const char* name;
        int rc;
        uint8_t id, value;
        const char* text;
    } rows[] = {
        {"DIGIT5", 0, 0x17, '5', ""},        {"STAR", 0, 0x17, '*', ""},
        {"POUND", 0, 0x17, '#', ""},         {"KEY_ONHOOK", 0, 0x04, 0, ""},
        {"KEY_OFFHOOK", 0, 0x03, 0, ""},     {"LINE 2", 0, 0x5F, 2, ""},
        {"SET_PREDIAL3", 0, 0x7E, 3, ""},    {"SET_PREDIAL0", 0, 0x7E, 0, ""},
        {"DIAL_PREDDIAL", 0, 0x67, 0, "1001"}, {"CMSK_Answer 0", 0, 0x3B, 0, ""},
        {"CMSK_EndCall 4", 0, 0x3A, 4, ""},  {"CMSK_endcall 4", 0, 0x3A, 4, ""},
        {"CMSK_Frob 2", 0, 0x7B, 2, "Frob"}, {"CMSK_Hold24", 0, 0x56, 24, ""},
        {"BASIC_PAGE_DOWN", 0, 0x7D, 0, ""}, {"SPDIAL 3", 0, 0x12, 3, ""},
        {"KEY_DELETE", 0, 0x05, 0, ""},      {"NOPE", -1, 0, 0, ""},
        {"DIGIT12", -1, 0, 0, ""},           {"LINE 300", -1, 0, 0, ""},
        {"CMSK_", -1, 0, 0, ""},
    };
    for (const Row& r : rows) {
        uint8_t id = 0, value = 0;
        char text[81] = "x";
        EXPECT_EQ(GUI_lookupEvent(r.name, "1001", &id, &value, text, sizeof text), r.rc) << r.name;
        if (r.rc != 0) continue;
        EXPECT_EQ(id, r.id) << r.name;
        EXPECT_EQ(value, r.value) << r.name;
        EXPECT_STREQ(text, r.text) << r.name;
    }
    for (const GuiEventEntry* e = guiEventTable; e->id; ++e) EXPECT_NE(e->name, nullptr);
}

}  // namespace
