// The call card from small call tables: its rows, icons, events and texts, each card checked by
// xmllint against the card DTD.
#include "sk_screen_test_util.h"

#include "mosk_sig3.h"
#include "sk_recv.h"

#include <cstring>

bool DialcoreTest::gFolders = false;

namespace {

class CallCard : public ScreenFixture {
protected:
    void SetUp() override {
        ScreenFixture::SetUp();
        prepare();
    }
    // Lines 1 and 2, line 1 selected, the call view, no calls.
    void prepare() {
        SK_InitCallModel(st->calls);
        SIG3_setRegisterOk(1);
        SIG3GUI_setTimeTemplate("hh:mm");
        SIG3GUI_setDateTemplate("M/D/YY");
        setBasicView(1);
        line(0, 1, SK_BTN_LINE, "1000", "Desk", "L1");
        line(1, 2, SK_BTN_LINE, "2000", "Lab", "");
        SkCallLock g(SK_CallTableLock());
        SK_SelectLineIndex(st->calls, 0);
    }
    void line(int index, uint32_t instance, uint32_t type, const char* number, const char* name,
              const char* label) {
        SkCallLock g(SK_CallTableLock());
        SK_SetButton(st->calls, index, instance, type);
        ButtonArea& a = st->calls.button[index].area;
        SK_CopyText(a.line.number, sizeof a.line.number, number);
        SK_CopyText(a.line.name, sizeof a.line.name, name);
        SK_CopyText(a.line.label, sizeof a.line.label, label);
        a.line.displayOptions = 0xF;
    }
    CallSlot& call(int slot, uint32_t state, const char* name = "Alice", const char* number = "1001",
                   uint32_t instance = 1, uint32_t type = 1) {
        putCall(slot, 0x100u + static_cast<uint32_t>(slot), 1, state);
        SkCallLock g(SK_CallTableLock());
        CallSlot& s = st->calls.slot[slot];
        s.callType = type;
        s.callInstance = instance;
        s.precedenceLevel = 4;
        SK_CopyText(type == 1 ? s.callingName : s.calledName, sizeof s.callingName, name);
        SK_CopyText(type == 1 ? s.callingNumber : s.calledNumber, sizeof s.callingNumber, number);
        return s;
    }
    std::string build() {
        std::vector<char> out(SK_CALL_CARD_MAX);
        const int n = SK_BuildCallCard(st, out.data(), out.size());
        EXPECT_GE(n, 0);
        return n > 0 ? std::string(out.data(), static_cast<size_t>(n)) : std::string();
    }
    // The card, which must validate.
    std::string valid() {
        const std::string card = build();
        const XmlVerdict v = validateCard(card);
        EXPECT_TRUE(v.ok) << v.log << card;
        return card;
    }
};

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Each row kind shows its state's icons and texts; states without a row show none.
TEST_F(CallCard, RowsByCallState) {
    struct Case {
        uint32_t state;
        uint32_t hidden;
        std::vector<std::string> has;
        std::vector<std::string> hasNot;
    };
    const std::vector<Case> cases = {
        {SK_CS_RINGIN, 0, {"<font fore=\"WHITE\">01</font>", "<font code=\"2\"/>Alice<font code=\"0\"/>",
                           "call_from.png", "<icon id=\"ringin.png\" nframe=\"7\" delay=\"1\" />", "(1001)"}, {"calltimer"}},
        {SK_CS_CONNECTED, 0, {"&nbsp;Alice<rj/>", "icon_activecall.png", "<calltimer callid=\"0\" value=\"0\"/>"}, {"ringin"}},
        {SK_CS_HOLD, 0, {"<icon id=\"icon_onhold.png\" nframe=\"4\" delay=\"2\" />", "call_from.png", "calltimer"}, {}},
        {SK_CS_RINGOUT, 0, {"icon_offhook.png"}, {}},
        {SK_CS_PROCEED, 0, {"EMPTYBLOCK", "<icon id=\"P4\"/>"}, {"BLOCKBIG"}},
        {SK_CS_BUSY, 0, {"BLOCKBIG"}, {}},
        {SK_CS_REMOTE_MULTILINE, 0, {"CALLREMOTE"}, {}},
        {SK_CS_REMOTE_MULTILINE, 1, {}, {"type=\"menu\"", "Alice"}},
        {SK_CS_ONHOOK, 0, {}, {"type=\"menu\"", "Alice"}},
    };
    for (const Case& c : cases) {
        prepare();
        setBasicView(2);   // the line view has a card without calls too
        CallSlot& s = call(0, c.state);
        s.hidden = c.hidden;
        const std::string card = valid();
        for (auto& h : c.has) EXPECT_TRUE(contains(card, h)) << "state " << c.state << ": " << h << "\n" << card;
        for (auto& h : c.hasNot) EXPECT_FALSE(contains(card, h)) << "state " << c.state << ": " << h;
    }
}

// A selection mark gives the checked row in any state, even one that has no row of its own.
TEST_F(CallCard, SelectionMarkGivesTheCheckedRowInAnyState) {
    for (uint32_t state : {SK_CS_ONHOOK, SK_CS_CONNECTED, SK_CS_HOLD}) {
        prepare();
        call(0, state).selectionMark = 1;
        const std::string card = valid();
        EXPECT_TRUE(contains(card, "<icon id=\"checked.png\"/><icon id=\"LTSPACE3\"/>Alice<rj/>")) << card;
    }
}

// A call instance of 0 or 100 shows two spacers in place of the badge.
TEST_F(CallCard, InstancesOutsideTheBadgeShowSpacers) {
    for (uint32_t instance : {0u, 100u}) {
        prepare();
        call(0, SK_CS_RINGIN, "Alice", "1001", instance);
        const std::string card = valid();
        EXPECT_TRUE(contains(card, "<icon id=\"LTSPACE8\"/><icon id=\"LTSPACE8\"/><icon id=\"LTSPACE3\"/>")) << card;
        EXPECT_FALSE(contains(card, "<font fore=\"WHITE\">")) << card;
    }
}

// Line rows by button type; an empty button gets the empty event and the wide spacer.
TEST_F(CallCard, LineRowsByButtonType) {
    setBasicView(2);
    {
        SkCallLock g(SK_CallTableLock());
        SK_SetButton(st->calls, 2, 3, SK_BTN_SPEEDDIAL);
        snprintf(st->calls.button[2].area.speedDial.label, 40, "Pizza");
        SK_SetButton(st->calls, 3, 4, SK_BTN_SERVICE_URL);
        snprintf(st->calls.button[3].area.serviceUrl.url, 256, "http://svc/a?x=1&y=2");
        snprintf(st->calls.button[3].area.serviceUrl.displayName, 40, "News");
        SK_SetButton(st->calls, 4, 5, SK_BTN_DND);
        st->calls.button[4].area.feature.status = 1;
        st->calls.button[1].area.line.messageWaiting = 1;
    }
    const std::string card = valid();
    EXPECT_TRUE(contains(card, "<item type=\"line\" onpick=\"event=LINE 1\" flags=\"u\">L1<icon id=\"icon_onhook.png\"/></item>")) << card;
    EXPECT_TRUE(contains(card, "onpick=\"event=LINE 2\" flags=\"u\">2000<icon id=\"MessageWaiting.png\" nframe=\"8\" delay=\"2\" /></item>")) << card;
    EXPECT_TRUE(contains(card, "onpick=\"event=SPDIAL 3\" flags=\"u\">Pizza<icon id=\"icon_speeddial.png\"/>")) << card;
    EXPECT_TRUE(contains(card, "target=http://svc/a?x=1&amp;y=2\" flags=\"u\">News<icon id=\"SvcsUrl.png\"/>")) << card;
    EXPECT_TRUE(contains(card, "onpick=\"event=DND 5\" flags=\"u\">DND<icon id=\"icon_radiosel.png\"/>")) << card;
    EXPECT_TRUE(contains(card, "<item type=\"line\" onpick=\"event=\" flags=\"u\"><icon id=\"LTSPACE20\"/></item>")) << card;
    EXPECT_TRUE(contains(card, "<date form=\"hh:mm M/D/YY\"/>")) << card;
    EXPECT_TRUE(contains(card, "linemenu=\"full\"")) << card;
}

// The dial-mode-1 input comes after the calls and before the lines; modes 2 and 3 are not
// editable; a connected row empties the dialled digits.
TEST_F(CallCard, DialInputsAndTheConnectedRowEmptyingTheDigits) {
    call(0, SK_CS_HOLD);
    valid();   // the line's order now holds the call; dial modes 1 and 2 keep the order
    {
        SkCallLock g(SK_CallTableLock());
        st->calls.dialMode = 1;
        snprintf(st->calls.dialled, sizeof st->calls.dialled, "55&1%%");
    }
    std::string card = valid();
    const size_t input = card.find("flags=\"N-T\" name=\"dial\" value=\"55&amp;1%\"");
    ASSERT_NE(input, std::string::npos) << card;
    EXPECT_GT(input, card.find("icon_onhold.png"));
    EXPECT_LT(input, card.find("type=\"line\""));
    EXPECT_TRUE(contains(card, "curinput=55%261%25\" onpick=\"event=KEY_OFFHOOK\"")) << card;
    {
        SkCallLock g(SK_CallTableLock());
        st->calls.dialMode = 2;
    }
    card = valid();
    EXPECT_TRUE(contains(card, "flags=\"XN-T\" name=\"dial\" value=\"55&amp;1%\" maxlen=\"32\" onpick=\"null\"")) << card;
    {
        SkCallLock g(SK_CallTableLock());
        st->calls.dialMode = 0;
    }
    call(1, SK_CS_CONNECTED);
    valid();
    EXPECT_STREQ(st->calls.dialled, "");
}

// Names and numbers from the call server cannot close an attribute or add elements: every
// outside text is escaped, the stored bytes 31, 30, 29 included.
TEST_F(CallCard, OutsideTextsAreEscaped) {
    call(0, SK_CS_RINGIN, "A\"B' <x onpick=\x1f\x1e\x1d", "1<2");
    const std::string card = valid();
    EXPECT_TRUE(contains(card, "A&quot;B&apos; &lt;x onpick=&amp;&lt;&gt;")) << card;
    EXPECT_TRUE(contains(card, "(1&lt;2)")) << card;
}

// A card is UTF-8: whole characters stay, a byte that starts none (a Latin-1 name) becomes "?".
TEST_F(CallCard, NamesThatAreNotUtf8AreMended) {
    call(0, SK_CS_RINGIN, "Ren\xc3\xa9" "e Ren\xe9" "e \xe2\x82", "1001");
    const std::string card = valid();
    EXPECT_TRUE(contains(card, "Ren\xc3\xa9" "e Ren?e ??")) << card;
}

// The display order keeps the calls it shows in place, drops a slot listed twice and those of
// other lines, and appends the line's new calls in slot order.
TEST_F(CallCard, CallListKeepsItsOrderAndAppendsNewCalls) {
    for (int slot : {0, 1, 2, 3}) call(slot, SK_CS_HOLD);
    putCall(4, 0x200, 2, SK_CS_HOLD);
    SkCallLock g(SK_CallTableLock());
    SkCallModel& m = st->calls;
    const int32_t before[SK_CALL_SLOTS] = {2, 0, 2, 4, 9, -1, 30};
    memcpy(m.displayOrder, before, sizeof before);
    for (int i = 7; i < SK_CALL_SLOTS; ++i) m.displayOrder[i] = -1;
    syncCallList(m, 0);
    const std::vector<int32_t> got(m.displayOrder, m.displayOrder + 5);
    EXPECT_EQ(got, (std::vector<int32_t>{2, 0, 1, 3, -1}));
}

// A forwarded call shows who forwarded it for whom: the first line, the middle lines behind
// spacers, the last behind the precedence icon.
TEST_F(CallCard, ForwardedCallLines) {
    SK_RegState().protocolVersion = 17;
    CallSlot& s = call(0, SK_CS_RINGIN, "Alice", "1001", 1, 3);
    SK_CopyText(s.callingName, sizeof s.callingName, "Alice");
    SK_CopyText(s.callingNumber, sizeof s.callingNumber, "1001");
    SK_CopyText(s.origCalledName, sizeof s.origCalledName, "Bob");
    SK_CopyText(s.origCalledNumber, sizeof s.origCalledNumber, "2000");
    SK_CopyText(s.lastRedirectName, sizeof s.lastRedirectName, "Carol");
    const std::string card = valid();
    EXPECT_TRUE(contains(card, "<icon id=\"LTSPACE3\"/>Forward Alice<br/>"
                               "<icon id=\"LTSPACE6\"/><icon id=\"LTSPACE6\"/><icon id=\"LTSPACE3\"/>(1001)<br/>"
                               "<icon id=\"LTSPACE6\"/><icon id=\"LTSPACE6\"/><icon id=\"LTSPACE3\"/>For Bob(2000)<br/>"
                               "<icon id=\"P4\"/>By Carol<rj/>")) << card;
}

// In the call view a held call that reverts becomes its line's current call: the first in
// display order, or a later one that started earlier.
TEST_F(CallCard, HoldRevertBecomesTheCurrentCall) {
    call(0, SK_CS_CONNECTED).focus = 1;
    call(1, SK_CS_HOLD_REVERT).startTimeSet = 2;
    call(2, SK_CS_HOLD_REVERT).startTimeSet = 1;
    call(3, SK_CS_HOLD_REVERT).startTimeSet = 3;
    valid();
    EXPECT_EQ(st->calls.button[0].area.line.currentCall, 2);
}

// The fullest card (24 calls with the longest names of characters to escape, six lines) stays
// within the card, closes, and validates; rows that do not fit are left out whole.
TEST_F(CallCard, TheFullestCardFitsAndValidates) {
    setBasicView(2);
    for (int i = 0; i < 6; ++i)
        line(i, static_cast<uint32_t>(i + 1), SK_BTN_LINE, "123456789012345678901234", std::string(40, '&').c_str(),
             std::string(40, '"').c_str());
    const std::string name(40, '"');
    for (int i = 0; i < SK_CALL_SLOTS; ++i) {
        CallSlot& s = call(i, SK_CS_RINGIN, name.c_str(), "<<<<<<<<<<<<<<<<<<<<<<<<", 10 + static_cast<uint32_t>(i));
        s.line = 1;
    }
    const std::string card = valid();
    EXPECT_LT(card.size(), static_cast<size_t>(SK_CALL_CARD_MAX));
    EXPECT_TRUE(card.ends_with("</window>\n</card>\n"));
}

// With no call shown in the call view, the card switches to the default view and shows the idle
// screen in place of a card.
TEST_F(CallCard, CallViewWithoutCallsGoesBackToTheIdleView) {
    posted();
    EXPECT_EQ(build(), "");
    EXPECT_EQ(getBasicView(), 0);
    const Posts p = posted();
    EXPECT_TRUE(has(p, GUIQ_DO_IDLE));
    EXPECT_TRUE(has(p, GUIQ_AUDIO_STATUS));
}

// The check bites: xmllint refuses a raw quote or "<" in a name, the byte 30, an item outside
// the window.
TEST_F(CallCard, BrokenCardsAreRefused) {
    const std::string head = "<card id=\"dynamiccard\">\n<timer value=\"0\"/>\n<window width=\"wide\">\n";
    const std::string tail = "</window>\n</card>\n";
    const std::string good = head + "<item type=\"menu\" flags=\"u\" onpick=\"event=KEY_OFFHOOK\">Al&amp;ice</item>\n" + tail;
    ASSERT_TRUE(validateCard(good).ok) << validateCard(good).log;
    for (const std::string& bad : {
             head + "<item type=\"menu\" flags=\"u\" onpick=\"event=A\"B\">x</item>\n" + tail,
             head + "<item type=\"menu\" flags=\"u\">A<b</item>\n" + tail,
             head + "<item type=\"menu\" flags=\"u\">A\x1e" "b</item>\n" + tail,
             std::string("<card id=\"dynamiccard\">\n<item type=\"menu\" flags=\"u\">x</item>\n</card>\n"),
         })
        EXPECT_FALSE(validateCard(bad).ok) << bad;
}

}  // namespace
