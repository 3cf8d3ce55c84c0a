// The call model's lookups and changes over small tables of calls and buttons.
#include <gtest/gtest.h>

#include "sk_calls.h"

#include "mosk_gui.h"
#include "mosk_sig3.h"
#include "mosk_testns.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Table-driven checks of the call model: small descriptions of buttons and calls are turned into a
// fresh SkCallModel, one lookup or change runs on it, and one integer is compared. Slots, button
// indexes, counts and yes/no answers all go through that integer, so cases that check more fold
// their conditions into it. The fixture gives each test its own GUI queue, from which the tests
// for clearing slots read back what was posted. Selecting and scrolling are also checked through
// the state that sig3_read returns. The text helpers and the button union need no queue and run as
// plain tests.
struct Call {
    int slot;
    uint32_t ref, line, state;
    uint32_t hidden = 0, focus = 0;
};
// index is the place in the template (0 to 8), while instance is the number that a call's line
// field refers to. The two are independent: one case puts instance 1 at index 2.
struct Button {
    int index;
    uint32_t instance, type;
    const char* label = "L";   // a line label makes a line usable
    uint32_t selected = 0;
    // Slot indexes in the order the line shows them. build does not check them against the calls
    // of the Setup, so both lists must be kept in step by hand.
    std::vector<int> calls = {};
    int current = -1;
};

struct Setup {
    std::vector<Button> buttons;
    std::vector<Call> calls;
    uint32_t smallOffice = 0;
};

// Buttons and slots are written straight into the model, without the model's own change functions,
// so building posts nothing. Indexes are not checked: a button index must stay within 0 to 8, a
// slot within 0 to 23, and a line's list within 24 entries.
std::unique_ptr<SkCallModel> build(const Setup& s) {
    auto m = std::make_unique<SkCallModel>();
    // Must come before the entries are filled: make_unique leaves everything zero, but 0 is a
    // valid slot index, so the "none" entries have to be set to -1 first.
    SK_InitCallModel(*m);
    m->smallOffice = s.smallOffice;
    for (const auto& b : s.buttons) {
        ButtonEntry& e = m->button[b.index];
        e.instance = b.instance;
        e.type = b.type;
        e.selected = b.selected;
        if (b.type == SK_BTN_LINE || b.type == SK_BTN_INTERCOM) {
            SK_CopyText(e.area.line.label, sizeof e.area.line.label, b.label);
            // Entries behind the given calls must read -1; a 0 left there would name slot 0 as a
            // call of this line.
            for (auto& c : e.area.line.callList) c = -1;
            for (size_t i = 0; i < b.calls.size(); ++i) e.area.line.callList[i] = b.calls[i];
            e.area.line.currentCall = b.current;
        } else {
            // The other views of the union all start with their text at offset 0, so this one copy
            // also fills a speed dial's label or the start of a service URL.
            SK_CopyText(e.area.feature.text, sizeof e.area.feature.text, b.label);
        }
    }
    for (const auto& c : s.calls) {
        CallSlot& x = m->slot[c.slot];
        x.callRef = c.ref;
        x.line = c.line;
        x.state = c.state;
        x.hidden = c.hidden;
        x.focus = c.focus;
    }
    return m;
}

// Two lines: instance 1 at index 0 with calls in slots 3, 7, 9 (in that order), instance 2 at
// index 1 with the call in slot 5.
Setup twoLines() {
    return Setup{{{0, 1, SK_BTN_LINE, "L1", 1, {3, 7, 9}, 7}, {1, 2, SK_BTN_LINE, "L2", 0, {5}, 5}},
                 {{3, 0x31, 1, SK_CS_HOLD},
                  {7, 0x71, 1, SK_CS_CONNECTED, 0, 1},
                  {9, 0x91, 1, SK_CS_RINGIN},
                  {5, 0x51, 2, SK_CS_REMOTE_MULTILINE, 1}}};
}

struct Case {
    const char* what;
    std::function<Setup()> setup;
    // Gets the model by non-const reference, so a case may adjust it before the call under test. A
    // combined check returns -100 on failure, which is neither an index nor the -1 of "not found".
    std::function<int(SkCallModel&)> run;
    int expected;
};

const Case kCases[] = {
    {"a reference of 0 finds nothing, even beside a free slot",
     twoLines, [](SkCallModel& m) { return SK_FindCallByRef(m, 0); }, -1},
    {"a call is found by its reference", twoLines,
     [](SkCallModel& m) { return SK_FindCallByRef(m, 0x91); }, 9},
    {"the free slot is the first without a reference", twoLines,
     [](SkCallModel& m) { return SK_FindFreeSlot(m); }, 0},
    {"a full table has no free slot",
     [] {
         Setup s;
         // References start at 100 because a slot whose reference is 0 counts as free, so plain i
         // would leave slot 0 open.
         for (int i = 0; i < SK_CALL_SLOTS; ++i) s.calls.push_back({i, 100u + static_cast<uint32_t>(i), 1, SK_CS_HOLD});
         return s;
     },
     [](SkCallModel& m) { return SK_FindFreeSlot(m); }, -1},
    {"the first call in use", twoLines, [](SkCallModel& m) { return SK_FirstCallInUse(m); }, 3},
    {"the focused call", twoLines, [](SkCallModel& m) { return SK_FocusedCall(m); }, 7},
    {"the first remote-in-use call", twoLines,
     [](SkCallModel& m) { return SK_FirstRemoteInUse(m); }, 5},
    {"a connected call is in state 5 or 16", twoLines,
     [](SkCallModel& m) { return SK_ConnectedCall(m); }, 7},
    {"the first active call skips hold, ring-in and remote-in-use", twoLines,
     [](SkCallModel& m) { return SK_FirstActiveCall(m); }, 7},
    {"a call is found by its media ids",
     twoLines,
     [](SkCallModel& m) {
         m.slot[9].conferenceId = 44;
         m.slot[9].passThruId = 45;
         return SK_FindCallByMedia(m, 44, 45);
     },
     9},
    {"the current call is the selected line's current call", twoLines,
     [](SkCallModel& m) { return SK_CurrentCall(m); }, 7},
    {"without a selected line the current call is the focused one",
     [] {
         Setup s = twoLines();
         s.buttons[0].selected = 0;
         s.calls[1].focus = 0;
         s.calls[2].focus = 1;
         return s;
     },
     [](SkCallModel& m) { return SK_CurrentCall(m); }, 9},
    {"the current call's state", twoLines,
     [](SkCallModel& m) { return static_cast<int>(SK_CurrentCallState(m)); }, SK_CS_CONNECTED},
    {"a line without a label or name is not usable, so not selected",
     [] {
         Setup s = twoLines();
         s.buttons[0].label = "";
         return s;
     },
     [](SkCallModel& m) { return SK_SelectedLine(m); }, -1},
    {"a line is found by its instance among the six", twoLines,
     [](SkCallModel& m) { return SK_LineByInstance(m, 2); }, 1},
    {"a button of a type with instance 0 is the first of that type",
     [] {
         return Setup{{{0, 1, SK_BTN_LINE}, {1, 3, SK_BTN_SPEEDDIAL}, {2, 4, SK_BTN_SPEEDDIAL}}, {}};
     },
     [](SkCallModel& m) { return SK_FindButtonOf(m, 0, SK_BTN_SPEEDDIAL); }, 1},
    {"a button is found among all nine by instance and type",
     [] { return Setup{{{8, 4, SK_BTN_SERVICE_URL}}, {}}; },
     [](SkCallModel& m) { return SK_FindButtonOf(m, 4, SK_BTN_SERVICE_URL); }, 8},
    {"visible calls leave the hidden one out", twoLines,
     [](SkCallModel& m) { return static_cast<int>(SK_VisibleCalls(m)); }, 3},
    {"calls besides hidden remote-in-use ones", twoLines,
     [](SkCallModel& m) { return static_cast<int>(SK_CallsBesidesHiddenRemote(m)); }, 3},
    {"the next call after a line's last visible call is the one before it", twoLines,
     [](SkCallModel& m) { return SK_NextCallToFocus(m, 0x91); }, 7},
    {"the next call to focus follows the leaving call in its line's list", twoLines,
     [](SkCallModel& m) { return SK_NextCallToFocus(m, 0x71); }, 9},
    {"without line buttons the next call to focus is the first other visible call",
     [] {
         // Slot 2 is hidden and slot 4 is the leaving call, so the scan passes both and stops at
         // 6, before it reaches 8.
         return Setup{{}, {{2, 0x21, 1, SK_CS_HOLD, 1}, {4, 0x41, 1, SK_CS_CONNECTED, 0, 1},
                           {6, 0x61, 1, SK_CS_HOLD}, {8, 0x81, 1, SK_CS_HOLD}}};
     },
     [](SkCallModel& m) { return SK_NextCallToFocus(m, 0x41); }, 6},
    {"a leaving call that is not known has no next call", twoLines,
     [](SkCallModel& m) { return SK_NextCallToFocus(m, 0x99); }, -1},
    {"scrolling on moves the focus to the next visible call of the line", twoLines,
     [](SkCallModel& m) {
         int to = SK_ScrollCall(m, 1);
         return to == 9 && m.slot[9].focus && !m.slot[7].focus && m.cursorMark &&
                        m.button[0].area.line.currentCall == 9
                    ? to
                    : -100;
     },
     9},
    {"scrolling back moves the focus to the previous call", twoLines,
     [](SkCallModel& m) { return SK_ScrollCall(m, -1); }, 3},
    {"scrolling back from the first call of the line does not move",
     [] {
         Setup s = twoLines();
         // The line's current call becomes 3 while the focus stays on 7. Scrolling starts from the
         // line's current call: from 7 it would go back to 3 and return 3 instead of -1.
         s.buttons[0].current = 3;
         return s;
     },
     [](SkCallModel& m) { return SK_ScrollCall(m, -1) == -1 && !m.cursorMark ? 1 : 0; }, 1},
    {"scrolling on skips to nothing when the next call is hidden",
     [] {
         Setup s = twoLines();
         s.calls[2].hidden = 1;
         return s;
     },
     [](SkCallModel& m) { return SK_ScrollCall(m, 1); }, -1},
    {"selecting line 2 drops the old selection", twoLines,
     [](SkCallModel& m) {
         return SK_SelectLineInstance(m, 2) && !m.button[0].selected && m.button[1].selected
                    ? SK_SelectedLine(m)
                    : -100;
     },
     1},
    {"a line instance above six is not selected", twoLines,
     [](SkCallModel& m) { return SK_SelectLineInstance(m, 7); }, 0},
    {"the next line is the nearest usable one above", twoLines,
     [](SkCallModel& m) { return SK_MoveLine(m, 1); }, 1},
    {"there is no line below the first", twoLines,
     [](SkCallModel& m) { return SK_MoveLine(m, -1); }, -1},
    {"the current call's position counts visible calls of the display order", twoLines,
     [](SkCallModel& m) {
         // Slot 5 is hidden and takes no position, so 3 is at position 0 and the current call 7 at
         // 1. Counting the hidden call would give 2.
         const int order[] = {5, 3, 7, 9};
         for (int i = 0; i < 4; ++i) m.displayOrder[i] = order[i];
         return SK_CurrentCallPosition(m);
     },
     1},
    {"the off-hook call is the first in state 1",
     [] { return Setup{{}, {{1, 0x11, 1, SK_CS_HOLD}, {2, 0x21, 1, SK_CS_OFFHOOK, 0, 1}}}; },
     [](SkCallModel& m) {
         bool focused = false;
         int c = SK_OffHookCall(m, &focused);
         return focused ? c : -100;
     },
     2},
    {"in the small-office mode the off-hook call is the first in use",
     [] { return Setup{{}, {{1, 0x11, 1, SK_CS_HOLD}, {2, 0x21, 1, SK_CS_OFFHOOK}}, 1}; },
     [](SkCallModel& m) { return SK_OffHookCall(m, nullptr); }, 1},
    {"a selected line without a call gives way to the focused call's line",
     [] {
         Setup s = twoLines();
         s.buttons[0].selected = 0;
         s.buttons[1].selected = 1;
         s.calls.pop_back();
         return s;
     },
     [](SkCallModel& m) {
         SK_EnsureSelectedLine(m);
         return SK_SelectedLine(m);
     },
     0},
    {"the primary line's name is the name of instance 1",
     [] { return Setup{{{2, 1, SK_BTN_LINE}}, {}}; },
     [](SkCallModel& m) {
         // build fills only the label, so the name has to be set here. The button sits at index 2
         // to show that the primary line is found by instance 1, not by position.
         SK_CopyText(m.button[2].area.line.name, sizeof m.button[2].area.line.name, "Ana");
         char name[41] = {};
         return SK_PrimaryLineName(m, name, sizeof name) && std::string(name) == "Ana" ? 1 : 0;
     },
     1},
};

// Serves both TEST_P and TEST_F. Only the parameterized test may call GetParam; the plain ones
// have no parameter.
class CallModel : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() { gFolders = moskTest_privateVolatileFolders(); }
    void SetUp() override {
        ASSERT_TRUE(gFolders) << "no private /var/tmp";
        gui = guiQueueCreate(GUI_QUEUE_XMLMSG);
        ASSERT_GE(gui, 0);
    }
    void TearDown() override { guiQueueDestroy(gui); }
    // The texts of the GUI queue's messages of one kind.
    std::vector<std::string> posted(uint32_t kind) {
        std::vector<std::string> out;
        auto msg = std::make_unique<GuiQueueMessage>();
        while (guiQueueRead(gui, msg.get(), 0) == GUI_OK)
            if (msg->kind == kind) out.emplace_back(msg->text, msg->length);
        return out;
    }
    int gui = -1;
    static bool gFolders;
};
bool CallModel::gFolders = false;

// Each lookup or change of the table gives the call or line the model names.
TEST_P(CallModel, LookupOrChange) {
    const Case& c = GetParam();
    auto m = build(c.setup());
    // Held over the whole run, as a caller must when it acts on what a lookup found. The functions
    // under test take the same lock again, which works because it is recursive.
    SkCallLock g(SK_CallTableLock());
    EXPECT_EQ(c.run(*m), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, CallModel, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             // Test names may hold only letters, digits and underscores, so the
                             // index is used here and the sentence in what appears with a failure.
                             return "case" + std::to_string(i.index);
                         });

// Clearing slot 5 of line index 1 zeroes the slot and posts kind 81 with "261"; a slot whose
// line is not a button posts nothing, and one outside the table changes nothing.
TEST_F(CallModel, ClearingASlotTellsTheGuiWithSlotAndLineIndex) {
    auto m = build(twoLines());
    SK_ClearSlot(*m, 5);
    EXPECT_EQ(m->slot[5].callRef, 0u);
    // The soft-key set is the exception to the zeroing: 0 is a valid table index, so a free slot
    // holds -1.
    EXPECT_EQ(m->slot[5].softKeySet, -1);
    m->slot[11].callRef = 0xB1;
    m->slot[11].line = 4;
    SK_ClearSlot(*m, 11);
    EXPECT_EQ(m->slot[11].callRef, 0u);
    // 24 is one past the last slot, and -1 is what a failed lookup returns.
    SK_ClearSlot(*m, 24);
    SK_ClearSlot(*m, -1);
    // 5 | 1 << 8 is 5 + 256 = 261. The whole list is compared, so a message for slot 11, 24 or -1
    // would fail here too.
    EXPECT_EQ(posted(GUIQ_CALL_CLEARED), std::vector<std::string>{"261"});
}

// Clearing every slot goes from the last to the first.
TEST_F(CallModel, ClearingAllSlotsGoesInReverseOrder) {
    auto m = build(twoLines());
    SK_ClearAllSlots(*m);
    // Slots 9, 7 and 3 belong to line index 0, so their text is just the slot number.
    EXPECT_EQ(posted(GUIQ_CALL_CLEARED), (std::vector<std::string>{"9", "7", "261", "3"}));
    EXPECT_FALSE(SK_CallInProgress(*m));
}

// Selecting a line publishes its index and its current call for the GUI's keys.
TEST_F(CallModel, SelectingALinePublishesTheLineAndItsCurrentCall) {
    auto m = build(twoLines());
    ASSERT_EQ(SK_SelectLineInstance(*m, 2), 1);
    Sig3State s{};
    ASSERT_EQ(sig3_read(&s), 0);
    // The published value is the button index, not the instance 2 that was selected.
    EXPECT_EQ(s.currLineIndex, 1);
    EXPECT_EQ(s.currCallIndex, 5);
    ASSERT_EQ(SK_ScrollCall(*m, 1), -1);   // line 2 has one call
    ASSERT_EQ(SK_MoveLine(*m, -1), 0);
    ASSERT_EQ(SK_ScrollCall(*m, 1), 9);
    ASSERT_EQ(sig3_read(&s), 0);
    EXPECT_EQ(s.currLineIndex, 0);
    EXPECT_EQ(s.currCallIndex, 9);
}

// The escape for cards replaces the three markup bytes in place.
TEST(CallModelText, EscapeForCardsReplacesMarkupBytes) {
    char t[] = "a&b<c>d";
    SK_EscapeForCard(t);
    // The literal is split because b, c and d are hex digits and would otherwise be read as part
    // of the escape before them.
    EXPECT_EQ(std::string(t), std::string("a\x1f" "b\x1e" "c\x1d" "d"));
    char field[4];
    SK_CopyText(field, sizeof field, "abcdef");
    EXPECT_STREQ(field, "abc");
}

// An intercom's feature status lies in bytes 16..19 of its line name, as the template fills it.
TEST(CallModelText, AnIntercomsFeatureStatusOverlapsItsName) {
    ButtonEntry b{};
    // The lowest byte, 0x31, is stored first on a little-endian machine, which gives the text its
    // order.
    b.area.feature.status = 0x34333231;   // "1234"
    EXPECT_EQ(std::string(b.area.line.name + 16, 4), "1234");
}

}  // namespace
