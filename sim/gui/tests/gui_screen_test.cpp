// The stand-in GUI's screen: what it reads from its cards, the variables it publishes, and
// the BMP it draws.
#include "gui_font.h"
#include "gui_screen.h"

#include "mosk_sig3.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// A call card as dialcore builds it: a title of inline elements, a call row, the dial input
// and two line rows, the second highlighted.
const char kCard[] =
    "<card id=\"dynamiccard\">\n<timer value=\"0\"/>\n<window width=\"wide\" linemenu=\"icon\" "
    "highlight=\"2\">\n"
    "<title><font fore=\"WHITE\" code=\"2\"><rj/>Bob &amp; Co<icon id=\"LTSPACE20\"/></font></title>\n"
    "<item type=\"menu\" flags=\"u\" onpick=\"event=KEY_OFFHOOK\">\n<icon id=\"ringin.png\"/>"
    "Caf&#233; &lt;1001&gt;<br/><calltimer callid=\"0\" value=\"5\"/></item>\n"
    "&nbsp;<item type=\"input\" flags=\"N-T\" name=\"dial\" value=\"10&amp;2\" maxlen=\"32\" "
    "onpick=\"event=KEY_OFFHOOK\"/>\n"
    "<item type=\"line\" onpick=\"event=LINE 1\" flags=\"u\">1001</item>\n"
    "<item type=\"line\" onpick=\"event=LINE 2\" flags=\"u\"><date form=\"HH:MM\"/>  1002 </item>\n"
    "</window>\n</card>\n";

const char kKeys[] =
    "<card id=\"dynamickeyscard\">\n<keybindings>\n"
    "<item id=\"KEY_OFFHOOK\" onpick=\"event=KEY_ACCEPT&amp;amp;reason=offhook\"/>"
    "<item id=\"Answer\" onpick=\"event=CMSK_Answer 3\">__Answer;</item>\n"
    "<item id=\"BKSP\" onpick=\"event=KEY_DELETE\">__&lt;&lt;;</item>\n"
    "<item id=\"KEY_5\" onpick=\"event=DIGIT5\">5</item><item id=\"NULL\"/>"
    "<item id=\"EndCall\" onpick=\"event=CMSK_EndCall 3\">__End Call;</item>\n"
    "</keybindings>\n</card>\n";

TEST(GuiScreen, CardsGiveWhatTheScreenShows) {
    // Tags dropped, entities and references decoded, blanks made one; an input shows its
    // value; only the keys card's labelled items are soft keys.
    GuiScreen s;
    guiScreen_parse(kCard, kKeys, "area=1&flags=0&priority=0&wait=0&style=0&text=Ready & set", &s);
    EXPECT_EQ(s.title, "Bob & Co");
    EXPECT_EQ(s.items, (std::vector<std::string>{"Caf\xC3\xA9 <1001>", "10&2", "1001", "HH:MM 1002"}));
    EXPECT_EQ(s.highlight, 2u);
    EXPECT_EQ(s.softKeys, (std::vector<std::string>{"Answer", "<<", "End Call"}));
    EXPECT_EQ(s.prompt, "Ready & set");
}

TEST(GuiScreen, ThePromptComesFromTheCardElseTheStatusPrompt) {
    struct Row {
        const char* card;
        const char* prompt;
        const char* shown;
    } rows[] = {
        {"<card><window width=\"wide\"><prompt>Dial <b>now</b></prompt></window></card>",
         "area=1&text=other", "Dial now"},
        {"", "area=1&flags=0&priority=0&wait=0&style=0&text=", ""},
        {"", "area=6&flags=327681&priority=1&wait=3&style=0&phrase=551", "[phrase 551]"},
        {"", "area=6&flags=0&priority=1&wait=3&style=0&phrase=5726&value=40", "[phrase 5726]"},
        {"", "", ""},
        {"", "area=1&text=a&text=b", "a&text=b"},
    };
    for (const Row& r : rows) {
        GuiScreen s;
        guiScreen_parse(r.card, "", r.prompt, &s);
        EXPECT_EQ(s.prompt, r.shown) << r.prompt;
    }
}

TEST(GuiScreen, BrokenOrStrangeCardsAreReadAsFarAsTheyGo) {
    // Unknown entities and bad references stay as written; a card cut short loses only its
    // end; no window: nothing shown; highlight must be a plain number.
    struct Row {
        const char* card;
        std::vector<std::string> items;
        uint32_t highlight;
    } rows[] = {
        {"<card><window highlight=\"x\"><item>&foo; &#0; &#xD800; &#65;&#x42;</item></window>",
         {"&foo; &#0; &#xD800; AB"}, 0},
        {"<card><window highlight=\"3\"><item>one</item><item>tw", {"one", "tw"}, 3},
        {"<card><itemize>no</itemize><item>outside</item></card>", {}, 0},
        {"<window><items>x</items><item/><item\n type=\"line\">a</item></window>", {"", "a"}, 0},
        {"<window highlight=\"99999999999\"><item>a</item>", {"a"}, 0},
    };
    for (const Row& r : rows) {
        GuiScreen s;
        guiScreen_parse(r.card, "", "", &s);
        EXPECT_EQ(s.items, r.items) << r.card;
        EXPECT_EQ(s.highlight, r.highlight) << r.card;
    }
}

TEST(GuiScreen, VariablesAreTabListsCutToFit) {
    GuiScreen s;
    guiScreen_parse(kCard, kKeys, "", &s);
    GuiScreenVars v;
    guiScreen_vars(s, &v);
    EXPECT_EQ(v.softKeys, "Answer\t<<\tEnd Call\t");
    EXPECT_EQ(v.items, "Caf\xC3\xA9 <1001>\t10&2\t1001\tHH:MM 1002\t");
    EXPECT_EQ(v.title, "Bob & Co");
    EXPECT_EQ(v.selected, 2u);

    // A tab inside a piece is a blank; a list keeps only the whole pieces that fit; a long
    // text is cut before a UTF-8 character, never inside it.
    GuiScreen big;
    big.items = {"a\tb", std::string(1000, 'x'), std::string(30, 'y')};
    big.title = std::string(GVAR_GUI_TEXT_BYTES - 2, 't') + "\xC3\xA9";
    guiScreen_vars(big, &v);
    EXPECT_EQ(v.items, "a b\t" + std::string(1000, 'x') + "\t");
    EXPECT_EQ(v.title, std::string(GVAR_GUI_TEXT_BYTES - 2, 't'));
    big.title = std::string(GVAR_GUI_TEXT_BYTES - 3, 't') + "\xC3\xA9";
    guiScreen_vars(big, &v);
    EXPECT_EQ(v.title.size(), static_cast<size_t>(GVAR_GUI_TEXT_BYTES - 1));
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

std::vector<uint8_t> picture(const GuiScreen& s) {
    std::vector<uint8_t> bmp(GUI_SCREEN_BMP_BYTES + 10, 0xAA);
    EXPECT_EQ(guiScreen_bmp(s, bmp.data(), bmp.size()), static_cast<size_t>(GUI_SCREEN_BMP_BYTES));
    EXPECT_EQ(bmp[GUI_SCREEN_BMP_BYTES], 0xAA);  // nothing beyond the picture
    bmp.resize(GUI_SCREEN_BMP_BYTES);
    return bmp;
}

// The pixel (x, y from the top) as RGB.
uint32_t pixel(const std::vector<uint8_t>& bmp, int x, int y) {
    const size_t at = GUI_SCREEN_BMP_HEADER +
                      (static_cast<size_t>(GUI_SCREEN_HEIGHT - 1 - y) * GUI_SCREEN_WIDTH + static_cast<size_t>(x)) * 3;
    return static_cast<uint32_t>(bmp[at + 2]) << 16 | static_cast<uint32_t>(bmp[at + 1]) << 8 |
           static_cast<uint32_t>(bmp[at]);
}

TEST(GuiScreenPicture, IsA176By220Bmp) {
    GuiScreen s;
    const std::vector<uint8_t> bmp = picture(s);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(le32(bmp, 2), 116214u);   // file size
    EXPECT_EQ(le32(bmp, 10), 54u);      // pixels' offset
    EXPECT_EQ(le32(bmp, 14), 40u);      // info header
    EXPECT_EQ(le32(bmp, 18), 176u);
    EXPECT_EQ(le32(bmp, 22), 220u);     // bottom row first
    EXPECT_EQ(bmp[26] | bmp[27] << 8, 1);
    EXPECT_EQ(bmp[28] | bmp[29] << 8, 24);
    EXPECT_EQ(le32(bmp, 30), 0u);       // uncompressed
    EXPECT_EQ(le32(bmp, 34), 116160u);

    uint8_t small[GUI_SCREEN_BMP_BYTES - 1];
    EXPECT_EQ(guiScreen_bmp(s, small, sizeof small), 0u);
}

TEST(GuiScreenPicture, TextIsDrawnInTheFont) {
    // The title's first character sits at (3, 4) in white on the title bar, pixel for pixel.
    GuiScreen s;
    s.title = "W";
    const std::vector<uint8_t> bmp = picture(s);
    const uint8_t* g = guiFont_glyph('W');
    const uint32_t bar = pixel(bmp, 0, 0);
    for (int row = 0; row < GUI_FONT_HEIGHT; ++row)
        for (int col = 0; col < GUI_FONT_WIDTH; ++col)
            EXPECT_EQ(pixel(bmp, 3 + col, 4 + row), (g[row] & (0x10 >> col)) ? 0xFFFFFFu : bar)
                << row << "," << col;
    EXPECT_NE(bar, 0xFFFFFFu);
}

TEST(GuiScreenPicture, ChangesWithTheCardAndOnlyWithIt) {
    GuiScreen a;
    guiScreen_parse(kCard, kKeys, "", &a);
    EXPECT_EQ(picture(a), picture(a));
    struct Change {
        const char* what;
        void (*apply)(GuiScreen&);
    } changes[] = {
        {"title", [](GuiScreen& s) { s.title = "Alice"; }},
        {"an item", [](GuiScreen& s) { s.items[2] = "1003"; }},
        {"the highlight", [](GuiScreen& s) { s.highlight = 3; }},
        {"a soft key", [](GuiScreen& s) { s.softKeys[0] = "Hold"; }},
        {"the prompt", [](GuiScreen& s) { s.prompt = "Busy"; }},
    };
    for (const Change& c : changes) {
        GuiScreen b = a;
        c.apply(b);
        EXPECT_NE(picture(a), picture(b)) << c.what;
    }
    // The highlighted row is drawn on its own colour.
    const std::vector<uint8_t> bmp = picture(a);
    EXPECT_NE(pixel(bmp, 170, 17 + 12 + 1), pixel(bmp, 170, 17 + 1));
}

TEST(GuiFont, EveryPrintableCharacterHasItsOwnGlyph) {
    std::set<std::string> seen;
    for (int c = 33; c < 127; ++c) {
        const uint8_t* g = guiFont_glyph(static_cast<unsigned char>(c));
        const std::string rows(reinterpret_cast<const char*>(g), GUI_FONT_HEIGHT);
        EXPECT_NE(rows, std::string(GUI_FONT_HEIGHT, '\0')) << static_cast<char>(c);
        for (char r : rows)
            EXPECT_EQ(static_cast<uint8_t>(r) & ~0x1F, 0) << static_cast<char>(c);
        EXPECT_TRUE(seen.insert(rows).second) << static_cast<char>(c) << " looks like another";
    }
    EXPECT_EQ(std::memcmp(guiFont_glyph(0x80), guiFont_glyph('?'), GUI_FONT_HEIGHT), 0);
    EXPECT_EQ(std::memcmp(guiFont_glyph('\n'), guiFont_glyph('?'), GUI_FONT_HEIGHT), 0);
}

}  // namespace
