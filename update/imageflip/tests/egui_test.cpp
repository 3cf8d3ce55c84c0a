// The progress screen's drawing on a frame in memory: the tables the build
// made against the art sources, the blend, the bar's columns and tip, and
// the percentage text with the rectangle under it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "egui.h"

namespace {

const std::string kArt = HANDSET_ART_DIR;

using Font = std::map<int, std::vector<std::string>>;

// An image as the source file spells it: w * h ARGB values, row after row from the top.
struct Art {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
};

// The sources read here on their own, not through the build's converter.
Art readArt(const std::string& name) {
    std::ifstream in(kArt + "/" + name);
    Art a;
    std::map<char, uint32_t> pal;
    std::string l;
    while (std::getline(in, l)) {
        // A '#' line is a comment only until the "art" line has set the width; after that '#' can
        // be a palette key.
        if (l.empty() || (l[0] == '#' && a.w == 0))
            continue;
        std::istringstream ls(l);
        std::string k, v;
        ls >> k;
        if (k == "art") {
            ls >> a.w >> a.h;
        } else if (k == "pixels") {
            // The row count is tested before getline, so no line past the last row is consumed.
            // pal.at throws on a character the palette lacks, which fails the test instead of
            // inventing a colour.
            for (int y = 0; y < a.h && std::getline(in, l); ++y)
                for (char c : l)
                    a.px.push_back(pal.at(c));
            break;
        } else {
            ls >> v;
            // The palette key is the first character of the line, and its value is read as
            // hexadecimal.
            pal[k[0]] = static_cast<uint32_t>(std::stoul(v, nullptr, 16));
        }
    }
    return a;
}

// Collects the 13 lines after each "glyph" line as that character's rows. Rows are appended, so a
// glyph defined twice would have 26 and fail the size check in the table test.
Font readFont() {
    std::ifstream in(kArt + "/font7x13.font");
    Font f;
    std::string l;
    while (std::getline(in, l)) {
        if (l.rfind("glyph ", 0) != 0)
            continue;
        std::string n = l.substr(6);
        // The blank is spelled out as "space" because a bare ' ' could not be read back as a name;
        // other glyphs go by their first character.
        int ch = n == "space" ? ' ' : n[0];
        for (int r = 0; r < 13 && std::getline(in, l); ++r)
            f[ch].push_back(l);
    }
    return f;
}

// The glyph must exist, or at() throws; row and column are not checked, so callers stay within 13
// rows of 7.
bool lit(const Font& f, int ch, int r, int c) {
    return f.at(ch)[static_cast<size_t>(r)][static_cast<size_t>(c)] == '#';
}

// A 176 x 220 panel whose rows are padded, with guard bytes after it.
struct Frame {
    // A row has 176 * 2 = 352 bytes of pixels and 8 of padding, so code that takes the width for
    // the line length draws in the wrong place.
    static constexpr uint32_t kLine = 360;
    std::vector<uint8_t> mem = std::vector<uint8_t>(kLine * 220 + 64, 0xA5);
    // f points into mem, so mem has to be declared first. A copied Frame would still have f aimed
    // at the source's memory; the expected frames are therefore compared through mem or at(), not
    // drawn on through f.
    ProgFrame f{mem.data(), kLine, 16, 176, 220};
    void fill(uint16_t v) {
        for (int y = 0; y < 220; ++y)
            for (int x = 0; x < 176; ++x)
                put(x, y, v);
    }
    // Pixels are stored low byte first, whatever the host's byte order.
    uint16_t at(int x, int y) const {
        size_t o = static_cast<size_t>(y) * kLine + static_cast<size_t>(x) * 2;
        return static_cast<uint16_t>(mem[o] | (mem[o + 1] << 8));
    }
    void put(int x, int y, uint16_t v) {
        size_t o = static_cast<size_t>(y) * kLine + static_cast<size_t>(x) * 2;
        mem[o] = static_cast<uint8_t>(v);
        mem[o + 1] = static_cast<uint8_t>(v >> 8);
    }
    // Checks the 64 bytes after the last row and bytes 352 to 359 of each row, which put() leaves
    // at 0xA5 for coordinates inside the panel.
    bool guardsIntact() const {
        for (size_t i = kLine * 220; i < mem.size(); ++i)
            if (mem[i] != 0xA5)
                return false;
        for (int y = 0; y < 220; ++y)
            for (uint32_t o = 352; o < kLine; ++o)
                if (mem[static_cast<size_t>(y) * kLine + o] != 0xA5)
                    return false;
        return true;
    }
};

// The blend worked out channel by channel, as the panel shows it.
uint16_t blendOne(uint32_t c, uint16_t p) {
    unsigned a = c >> 24, r = (c >> 16) & 255, g = (c >> 8) & 255, b = c & 255;
    // The 5 and 6 bit channels are widened by shifting alone, so full white is 248, 252, 248. With
    // alpha 0 the same bits come back unchanged.
    unsigned R = (p >> 11u) << 3, G = ((p >> 5u) & 63u) << 2, B = (p & 31u) << 3;
    // Division truncates. For 0x80000000 over 0xFFFF the alpha is 128: 248 * 127 / 255 = 123, and
    // 123 >> 3 = 15; 252 * 127 / 255 = 125, and 125 >> 2 = 31. Packed, that is 0x7BEF.
    unsigned nr = (r * a + R * (255 - a)) / 255, ng = (g * a + G * (255 - a)) / 255, nb = (b * a + B * (255 - a)) / 255;
    return static_cast<uint16_t>(((nr >> 3) << 11) | ((ng >> 2) << 5) | (nb >> 3));
}

TEST(EguiArt, TheBuildsTablesAreTheArtSources) {
    struct Case {
        const char* file;
        const EguiImage* img;
        int w, h;
    } cases[] = {
        {"icon.art", &egui_icon, 16, 17},
        {"barframe.art", &egui_barFrame, 145, 13},
        {"charger.art", &egui_charger, 24, 45},
    };
    for (const Case& c : cases) {
        Art a = readArt(c.file);
        ASSERT_EQ(a.w, c.w) << c.file;
        ASSERT_EQ(a.h, c.h) << c.file;
        ASSERT_EQ(c.img->w, c.w) << c.file;
        ASSERT_EQ(c.img->h, c.h) << c.file;
        // The pixel count is settled before the comparison below takes w * h values from the built
        // table.
        ASSERT_EQ(a.px.size(), static_cast<size_t>(c.w * c.h)) << c.file;
        EXPECT_EQ(std::vector<uint32_t>(c.img->px, c.img->px + static_cast<size_t>(c.w * c.h)), a.px) << c.file;
    }
    auto font = readFont();
    for (int ch : std::string(" 0123456789%")) {
        // font[ch] adds an empty entry for a missing glyph, so the failure names the character
        // instead of throwing.
        ASSERT_EQ(font[ch].size(), 13u) << char(ch);
        const EguiGlyph* g = nullptr;
        for (int i = 0; i < egui_fontCount; ++i)
            if (egui_font[i].ch == ch)
                g = &egui_font[i];
        ASSERT_NE(g, nullptr) << char(ch);
        // A row keeps its leftmost column in bit 15, so the seven columns use bits 15 down to 9.
        for (int r = 0; r < 13; ++r)
            for (int x = 0; x < 7; ++x)
                EXPECT_EQ((g->rows[r] >> (15 - x)) & 1, lit(font, ch, r, x) ? 1 : 0) << char(ch) << " " << r << " " << x;
    }
}

TEST(EguiBlend, EachChannelMixesByAlphaAndTheImageIsClippedToTheFrame) {
    struct Case {
        uint32_t argb;
        uint16_t under, want;
    } cases[] = {
        {0x00FFFFFF, 0x1234, 0x1234},  // clear: the screen stays
        {0xFF000000, 0xFFFF, 0x0000},  // opaque black
        {0xFFFFFFFF, 0x0000, 0xFFFF},  // opaque white
        {0x80FFFFFF, 0x0000, 0x8410},  // half white over black: 128 on each channel
        {0x80000000, 0xFFFF, 0x7BEF},  // half black over white: 248*127/255, 252*127/255
        {0xFF3C8CE6, 0x0000, 0x3C7C},  // opaque colour: only its top bits
        {0x40FF0000, 0x001F, 0x4017},  // a quarter red over blue
    };
    for (const Case& c : cases) {
        Frame fr;
        fr.fill(c.under);
        // Four equal pixels make the result independent of which one survives clipping.
        uint32_t px[4] = {c.argb, c.argb, c.argb, c.argb};
        EguiImage img{2, 2, px};
        // At 174,218 the 2 x 2 image just fits the corner. At -1,-1 three of its pixels fall
        // outside and the fourth lands on 0,0, so 1,1 must keep the old colour.
        egui_blend(&fr.f, &img, 174, 218);  // the last pixel of the frame
        egui_blend(&fr.f, &img, -1, -1);    // the first
        EXPECT_EQ(fr.at(175, 219), c.want) << std::hex << c.argb;
        EXPECT_EQ(fr.at(0, 0), c.want) << std::hex << c.argb;
        EXPECT_EQ(fr.at(1, 1), c.under);
        EXPECT_EQ(fr.at(173, 219), c.under);
        EXPECT_EQ(fr.at(174, 217), c.under);
        // Holds blendOne to the same hand-worked values, since the compose test relies on it as
        // its reference.
        EXPECT_EQ(blendOne(c.argb, c.under), c.want) << std::hex << c.argb;
        EXPECT_TRUE(fr.guardsIntact());
    }
}

TEST(EguiCompose, TheIconsBlendOverTheScreenAndTheChargerOnlyWithPower) {
    Art icon = readArt("icon.art"), frame = readArt("barframe.art"), charger = readArt("charger.art");
    for (int withCharger : {0, 1}) {
        Frame fr, want;
        fr.fill(0x18E3);
        want.fill(0x18E3);
        // Builds the reference picture pixel by pixel. It reads want as well as writing it, so an
        // image drawn later blends over the earlier ones.
        auto over = [&](const Art& a, int x0, int y0) {
            for (int y = 0; y < a.h; ++y)
                for (int x = 0; x < a.w; ++x)
                    want.put(x0 + x, y0 + y, blendOne(a.px[static_cast<size_t>(y * a.w + x)], want.at(x0 + x, y0 + y)));
        };
        over(icon, 6, 201);
        over(frame, 26, 203);
        if (withCharger)
            over(charger, 10, 10);
        EguiScreen s;
        egui_init(&s, &fr.f);
        egui_compose(&s, withCharger);
        // Comparing the whole buffers covers the padding and guard bytes too.
        EXPECT_EQ(fr.mem, want.mem) << "charger " << withCharger;
    }
}

constexpr uint16_t kBg = 0x0841;

// What the bar and text should leave after drawing p on a plain frame.
Frame expected(int p, const Font& font) {
    static const uint16_t row[11] = {0x9E71, 0x75EC, 0x5D48, 0x4D26, 0x4D26, 0x4D26, 0x4D26, 0x4D26, 0x4CE6, 0x3C45, 0x3364};
    static const uint16_t tip[3][11] = {
        {0x9650, 0x75CB, 0x4D26, 0x4D06, 0x4D06, 0x4D06, 0x4D06, 0x4D06, 0x4CC6, 0x3C25, 0x3364},
        {0x7DED, 0x5547, 0x44C6, 0x4486, 0x4486, 0x4486, 0x4486, 0x4486, 0x4465, 0x3BE5, 0x3344},
        {0x5547, 0x4486, 0x3C05, 0x3BE5, 0x3BE5, 0x3BE5, 0x3BE5, 0x3BE5, 0x3BC5, 0x3384, 0x3364},
    };
    Frame fr;
    fr.fill(kBg);
    // The bar starts at column 27 and is 140 columns wide at 100. Division truncates: 33 gives
    // 4620 / 100 = 46, so the fill ends before column 73 and the tip takes 73 to 75. At 100 the
    // tip takes 167 to 169, just inside the 145-wide frame that starts at 26.
    int end = 27 + p * 140 / 100;
    // At 0 there is neither fill nor tip, just the text.
    if (p > 0) {
        for (int x = 27; x < end; ++x)
            for (int r = 0; r < 11; ++r)
                fr.put(x, 204 + r, row[r]);
        for (int t = 0; t < 3; ++t)
            for (int r = 0; r < 11; ++r)
                fr.put(end + t, 204 + r, tip[t][r]);
    }
    char text[8];
    // The width of 3 gives four characters for each value from 0 to 100, such as " 33%", so the
    // digits stay right-aligned in columns 85 to 112.
    std::snprintf(text, sizeof text, "%3d%%", p);
    for (int i = 0; text[i]; ++i)
        for (int r = 0; r < 13; ++r)
            for (int c = 0; c < 7; ++c)
                if (lit(font, text[i], r, c))
                    fr.put(85 + i * 7 + c, 203 + r, 0xFFFF);
    return fr;
}

TEST(EguiPercent, TheBarFillsToItsColumnTheTipFollowsAndTheTextSitsAboveIt) {
    auto font = readFont();
    // Each from a fresh screen: the fill's end and what the text says.
    for (int p : {0, 1, 10, 33, 50, 99, 100}) {
        Frame fr;
        fr.fill(kBg);
        EguiScreen s;
        // Starting each value on a new screen keeps the rising-only rule from affecting this test.
        egui_init(&s, &fr.f);
        ASSERT_EQ(egui_drawPct(&s, p), 1) << p;
        Frame want = expected(p, font);
        for (int y = 0; y < 220; ++y)
            for (int x = 0; x < 176; ++x)
                ASSERT_EQ(fr.at(x, y), want.at(x, y)) << "p " << p << " at " << x << "," << y;
        EXPECT_TRUE(fr.guardsIntact());
    }
}

TEST(EguiPercent, OnlyARisingPercentageIsDrawnAndTheOldTextLeavesNoTrace) {
    auto font = readFont();
    // One frame and one screen serve all the steps, so whatever a step fails to erase stays
    // visible in the next comparison.
    Frame fr;
    fr.fill(kBg);
    EguiScreen s;
    egui_init(&s, &fr.f);
    // drawn is the expected return value and shown the percentage left on the frame. Repeated,
    // lower and out-of-range values return 0 and change nothing. At 38 the fill ends at column 80,
    // left of the text; at 71 it ends at 126, past it, so both backgrounds behind the digits are
    // tested.
    struct Step {
        int p, drawn, shown;
    } steps[] = {
        {0, 1, 0}, {38, 1, 38}, {38, 0, 38}, {20, 0, 38}, {101, 0, 38}, {-1, 0, 38}, {71, 1, 71}, {100, 1, 100}, {100, 0, 100},
    };
    for (const Step& st : steps) {
        EXPECT_EQ(egui_drawPct(&s, st.p), st.drawn) << st.p;
        // The reference is drawn on a plain frame, so it holds no trace of earlier text.
        Frame want = expected(st.shown, font);
        EXPECT_EQ(fr.mem, want.mem) << "after " << st.p << " showing " << st.shown;
    }
}

TEST(EguiText, GlyphsSitSideBySideInWhiteAndUnknownOnesStayBlank) {
    auto font = readFont();
    Frame fr;
    fr.fill(kBg);
    // The returned width is 7 for each character, including clipped ones and those without a
    // glyph.
    EXPECT_EQ(egui_text(&fr.f, 170, 0, "8x"), 14);  // clipped at the right edge
    EXPECT_EQ(egui_text(&fr.f, 3, 5, "7?%"), 21);
    for (int r = 0; r < 13; ++r)
        for (int c = 0; c < 7; ++c) {
            EXPECT_EQ(fr.at(3 + c, 5 + r), lit(font, '7', r, c) ? 0xFFFF : kBg);
            EXPECT_EQ(fr.at(10 + c, 5 + r), kBg);
            EXPECT_EQ(fr.at(17 + c, 5 + r), lit(font, '%', r, c) ? 0xFFFF : kBg);
            // The '8' starts at column 170, so its seventh column would be 176, already in the
            // row's padding.
            if (c < 6) {
                EXPECT_EQ(fr.at(170 + c, r), lit(font, '8', r, c) ? 0xFFFF : kBg);
            }
        }
    EXPECT_TRUE(fr.guardsIntact());
}

}  // namespace
