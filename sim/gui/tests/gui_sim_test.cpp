// The stand-in GUI's pick and row: the bound event of a card's item, as the GUI posts it.
#include "gui_sim.h"

#include "mosk_guievent.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks how guiSim_itemEvent turns the onpick or onhilite binding of a card's item into an event,
// a value and a text. The keys card is searched by id, the call card by row number with a null id.
// The last test takes a card from guiSim_ownKeyCard and sends it through the same lookup, so the
// built-in cards are shown to be usable and not just present.
const char kKeys[] =
    "<card id=\"dynamickeyscard\">\n<keybindings>\n"
    "<item id=\"KEY_OFFHOOK\" onpick=\"event=KEY_ACCEPT&amp;amp;reason=offhook\"/>"
    "<item id=\"Answer\" onpick=\"event=CMSK_Answer 3\">__Answer;</item>\n"
    "<item id=\"Fo&amp;o\" onpick=\"event=CMSK_Fo%26o 0\">__Fo&amp;o;</item>\n"
    "<item id=\"KEY_5\" onpick=\"event=DIGIT5\">5</item><item id=\"KEY_POUND\" onpick=\"event=POUND\">#</item>"
    "<item id=\"NULL\"/></keybindings>\n</card>\n";

// The third item has no onhilite, which gives the highlight test its failing row; the input field
// counts as row 1.
const char kCard[] =
    "<card id=\"dynamiccard\">\n<window width=\"wide\">\n"
    "&nbsp;<item type=\"input\" flags=\"N-T\" name=\"dial\" value=\"10\" maxlen=\"32\" "
    "onhilite=\"event=SET_PREDIAL0&amp;amp;phone=&amp;amp;curinput=10\" onpick=\"event=KEY_OFFHOOK\"/>\n"
    "<item type=\"menu\"   onhilite=\"event=SET_PREDIAL1&amp;amp;phone=1001&amp;amp;name=A%26B&amp;amp;curinput=10\" "
    "onpick=\"event=DIAL_PREDDIAL&amp;amp;phone=1%2B001&amp;amp;reason=onhook\" flags=\"u\">1001</item>\n"
    "<item type=\"line\" onpick=\"event=LINE 2\" flags=\"u\">1002</item>\n"
    "</window>\n</card>\n";

TEST(GuiSimPick, KeysCardItemsGiveTheirEvents) {
    // An item's onpick by its id: the id, value and text the GUI posts.
    struct Row {
        const char* id;
        int rc;
        uint32_t event, value;
        const char* text;
    } rows[] = {
        {"Answer", 0, 0x3B, 3, ""},      {"KEY_OFFHOOK", 0, 0x69, 0, ""}, {"KEY_5", 0, 0x17, '5', ""},
        {"KEY_POUND", 0, 0x17, '#', ""}, {"Fo&o", 0, 0x7B, 0, "Fo&o"},    {"NULL", -1, 0, 0, ""},
        {"Nothing", -1, 0, 0, ""},
    };
    // For example "CMSK_Answer 3" gives event 0x3B with value 3, and DIGIT5 gives 0x17 with the
    // character '5' as value. The id Fo&o is found although the card writes it with an entity.
    for (const Row& r : rows) {
        uint32_t event = 0, value = 0;
        char text[81] = {};
        const char* why = nullptr;
        EXPECT_EQ(guiSim_itemEvent(kKeys, r.id, 0, false, &event, &value, text, sizeof text, &why), r.rc) << r.id;
        if (r.rc != 0) {
            // An item without onpick fails just like an unknown id, and both have to give a
            // reason.
            EXPECT_STRNE(why, "") << r.id;
            continue;
        }
        EXPECT_EQ(event, r.event) << r.id;
        EXPECT_EQ(value, r.value) << r.id;
        EXPECT_STREQ(text, r.text) << r.id;
    }
}

TEST(GuiSimPick, CallCardRowsPickOrHighlight) {
    // Rows count every item from 1; onhilite with hilite; parameters are percent-decoded.
    struct Row {
        int row;
        bool hilite;
        int rc;
        uint32_t event, value;
        const char* text;
    } rows[] = {
        {1, false, 0, 0x03, 0, ""}, {1, true, 0, 0x7E, 0, ""},    {2, false, 0, 0x67, 0, "1+001"},
        {2, true, 0, 0x7E, 1, ""},  {3, false, 0, 0x5F, 2, ""},   {3, true, -1, 0, 0, ""},
        {4, false, -1, 0, 0, ""},
    };
    // Row 2 picked carries phone=1%2B001 and yields the text "1+001"; highlighted, SET_PREDIAL1
    // yields value 1 and no text. Row 4 lies past the last item and fails.
    for (const Row& r : rows) {
        uint32_t event = 0, value = 0;
        char text[81] = {};
        EXPECT_EQ(guiSim_itemEvent(kCard, nullptr, r.row, r.hilite, &event, &value, text, sizeof text, nullptr), r.rc)
            << r.row << r.hilite;
        if (r.rc != 0) continue;
        EXPECT_EQ(event, r.event) << r.row << r.hilite;
        EXPECT_EQ(value, r.value) << r.row << r.hilite;
        EXPECT_STREQ(text, r.text) << r.row << r.hilite;
    }
}

TEST(GuiSimPick, OwnKeyCardsStandForTheirNames) {
    // dialingkeys, emptyonkeys and newonkeys (with parameters) are the GUI's own cards.
    EXPECT_NE(guiSim_ownKeyCard("card=dialingkeys"), nullptr);
    EXPECT_NE(guiSim_ownKeyCard("card=emptyonkeys"), nullptr);
    // Parameters after the name are allowed, but the name itself must match whole: newonkeysx
    // below gives null.
    const char* keys = guiSim_ownKeyCard("card=newonkeys&amp;abbrid=ABDIAL&amp;hdel=1");
    ASSERT_NE(keys, nullptr);
    uint32_t event = 0, value = 0;
    char text[81] = {};
    EXPECT_EQ(guiSim_itemEvent(keys, "Dial", 0, false, &event, &value, text, sizeof text, nullptr), 0);
    EXPECT_EQ(event, 0x03u);
    EXPECT_EQ(guiSim_itemEvent(keys, "KEY_7", 0, false, &event, &value, text, sizeof text, nullptr), 0);
    EXPECT_EQ(value, static_cast<uint32_t>('7'));
    EXPECT_EQ(guiSim_ownKeyCard("card=init"), nullptr);
    EXPECT_EQ(guiSim_ownKeyCard("card=newonkeysx"), nullptr);
}

}  // namespace
