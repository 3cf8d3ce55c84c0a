/*
 * Turns the kept card, keys and prompt texts into one plain screen description, and from that
 * makes either a set of GUI variables or a BMP picture. The texts are scanned for the few tags
 * needed instead of being parsed as full XML, so missing or broken input yields empty fields, not
 * an error. Loading reads the three files and parses them; publishing and drawing both start from
 * the parsed result and share no state between calls.
 */
#include "gui_screen.h"
#include "gui_font.h"
#include "gui_xml.h"

#include "mosk_sig3.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kKeptMax = 65536;  // larger than any card the queues carry

// The start tag named `name` at or after `from`: [start, end) of the tag, or false.
bool findTag(const std::string& t, const char* name, size_t from, size_t limit, size_t* start,
             size_t* end) {
    const std::string open = std::string("<") + name;
    for (size_t at = t.find(open, from); at != std::string::npos && at < limit;
         at = t.find(open, at + 1)) {
        const size_t after = at + open.size();
        if (after < t.size() && t[after] != ' ' && t[after] != '>' && t[after] != '/' &&
            t[after] != '\n' && t[after] != '\t')
            continue;
        const size_t close = t.find('>', after);
        if (close == std::string::npos)
            return false;
        *start = at;
        *end = close + 1;
        return true;
    }
    return false;
}

// tagEnd is one past the ">", so a "/" that closes the tag itself sits two before it.
bool selfClosing(const std::string& t, size_t tagEnd) { return tagEnd >= 2 && t[tagEnd - 2] == '/'; }

// A fragment as shown: tags dropped (a <date> as its form, a <br/> as a blank), entities
// decoded, blank runs made one blank, the ends trimmed.
std::string shown(const std::string& frag) {
    std::string raw;
    for (size_t i = 0; i < frag.size(); ++i) {
        if (frag[i] != '<') {
            raw += frag[i];
            continue;
        }
        const size_t close = frag.find('>', i);
        // A "<" with no ">" after it drops the rest of the fragment.
        if (close == std::string::npos)
            break;
        const std::string tag = frag.substr(i, close - i + 1);
        std::string form;
        if (tag.rfind("<date", 0) == 0 && guiXml_attribute(tag, "form", &form))
            raw += " " + form + " ";
        else if (tag.rfind("<br", 0) == 0)
            raw += ' ';
        i = close;
    }
    // Decoding comes after the tags are gone, so an encoded "<" in the text stays a character and
    // does not start a tag.
    const std::string text = guiXml_decode(raw);
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (blank) {
            // Skipping a blank while out is empty trims the front: "  Call<br/> now " becomes
            // "Call now".
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// The content of the first <name>...</name> in [from, limit).
std::string elementText(const std::string& t, const char* name, size_t from, size_t limit) {
    size_t s = 0, e = 0;
    if (!findTag(t, name, from, limit, &s, &e) || selfClosing(t, e))
        return "";
    // Without a closing tag the content runs to the end of the text.
    const size_t close = t.find(std::string("</") + name + ">", e);
    return shown(t.substr(e, (close == std::string::npos ? t.size() : close) - e));
}

// Each <item> of [from, limit): its start tag and its raw content.
template <typename Fn>
void eachItem(const std::string& t, size_t from, size_t limit, Fn fn) {
    size_t s = 0, e = 0;
    while (findTag(t, "item", from, limit, &s, &e)) {
        // A self-closing item still reaches fn, with empty content, so the items after it keep
        // their positions.
        std::string content;
        from = e;
        if (!selfClosing(t, e)) {
            const size_t close = t.find("</item>", e);
            content = t.substr(e, (close == std::string::npos ? t.size() : close) - e);
            // Moves past "</item>", which is 7 characters, so the next search starts after this
            // item.
            if (close != std::string::npos)
                from = close + 7;
        }
        fn(t.substr(s, e - s), content);
    }
}

// Cut to at most `max` bytes, never inside a UTF-8 character.
std::string cut(std::string s, size_t max) {
    if (s.size() <= max)
        return s;
    // s[n] is the first byte dropped; while it continues a character, the cut moves back. For 61
    // C3 A9 and max 2, s[2] is A9, so n becomes 1 and only 61 stays.
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    s.resize(n);
    return s;
}

// Pieces each ended by a tab, as many whole pieces as fit in `max` bytes.
std::string tabList(const std::vector<std::string>& pieces, size_t max) {
    std::string out;
    for (std::string p : pieces) {
        // A tab inside a piece would look like the end of it and shift every later piece.
        for (char& c : p)
            if (c == '\t')
                c = ' ';
        // Stops at the first piece that does not fit rather than trying shorter ones, so positions
        // in the list still match the screen. With max 6, "Yes", "No" and "X" give only "Yes" and
        // its tab.
        if (out.size() + p.size() + 1 > max)
            break;
        out += p + '\t';
    }
    return out;
}

// A missing or unreadable file gives "", which the parser takes as nothing to show. O_NOFOLLOW
// refuses a link as the last path component. The size is checked before each read, so the result
// can pass kKeptMax by less than one buffer.
std::string readKept(const char* path) {
    std::string out;
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[4096];
    ssize_t n;
    while (out.size() < kKeptMax && (n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// --- the picture --------------------------------------------------------------------------

struct Rgb {
    uint8_t r, g, b;
};
constexpr Rgb kPaper{0xFF, 0xFF, 0xFF}, kInk{0x10, 0x10, 0x10}, kTitleBar{0x1C, 0x3A, 0x8C},
    kWhite{0xFF, 0xFF, 0xFF}, kHighlight{0x33, 0x66, 0xCC}, kPromptBar{0xD4, 0xD4, 0xD4},
    kKeysBar{0x30, 0x30, 0x30};
constexpr int kCell = GUI_FONT_WIDTH + 1;   // one blank column between characters
constexpr int kTitleH = 15, kRowH = 12, kBodyTop = kTitleH + 2, kKeysH = 14, kPromptH = 14;
// The prompt and key bars are placed from the bottom edge up, and the body gets the rows between
// the title and kPromptTop.
constexpr int kPromptTop = GUI_SCREEN_HEIGHT - kKeysH - kPromptH, kKeysTop = GUI_SCREEN_HEIGHT - kKeysH;
constexpr int kSoftKeys = 4;

struct Canvas {
    uint8_t px[GUI_SCREEN_HEIGHT][GUI_SCREEN_WIDTH][3];  // top row first, RGB

    // Clips to the canvas on all four sides, so callers may pass positions partly or wholly
    // outside it.
    void fill(int x, int y, int w, int h, Rgb c) {
        for (int j = y; j < y + h && j < GUI_SCREEN_HEIGHT; ++j)
            for (int i = x; i < x + w && i < GUI_SCREEN_WIDTH; ++i)
                if (i >= 0 && j >= 0) {
                    px[j][i][0] = c.r;
                    px[j][i][1] = c.g;
                    px[j][i][2] = c.b;
                }
    }

    // Bit 4 is the leftmost of the five columns, hence the 0x10 shifted right by col. Clear bits
    // leave the background as it is.
    void glyph(int x, int y, unsigned char ch, Rgb c) {
        const uint8_t* g = guiFont_glyph(ch);
        for (int row = 0; row < GUI_FONT_HEIGHT; ++row)
            for (int col = 0; col < GUI_FONT_WIDTH; ++col)
                if (g[row] & (0x10 >> col))
                    fill(x + col, y + row, 1, 1, c);
    }

    // At most `cells` characters from x; a UTF-8 character outside ASCII shows as "?".
    void text(int x, int y, const std::string& s, int cells, Rgb c) {
        int n = 0;
        for (size_t i = 0; i < s.size() && n < cells; ++i) {
            const unsigned char b = static_cast<unsigned char>(s[i]);
            // Continuation bytes are skipped without counting, so a two-byte character takes one
            // cell.
            if ((b & 0xC0) == 0x80)
                continue;
            glyph(x + n * kCell, y, b < 0x80 ? b : '?', c);
            ++n;
        }
    }
};

// Counts characters as Canvas::text does; if the two differed, soft keys would be drawn off centre
// or cut short.
int shownLength(const std::string& s) {
    int n = 0;
    for (char c : s)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Writes the low 16 bits, low byte first as BMP wants: 0x1234 becomes 34 12. put32 relies on the
// upper half being dropped here.
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

}  // namespace

void guiScreen_parse(const std::string& card, const std::string& keys, const std::string& prompt,
                     GuiScreen* out) {
    *out = GuiScreen{};
    size_t ws = 0, we = 0;
    if (findTag(card, "window", 0, card.size(), &ws, &we)) {
        const std::string tag = card.substr(ws, we - ws);
        std::string h;
        if (guiXml_attribute(tag, "highlight", &h)) {
            char* end = nullptr;
            const unsigned long v = strtoul(h.c_str(), &end, 10);
            // Only a whole number up to 65535 is taken; otherwise highlight keeps its default.
            if (!h.empty() && !*end && v <= 0xFFFF)
                out->highlight = static_cast<uint32_t>(v);
        }
        const size_t close = card.find("</window>", we);
        const size_t limit = close == std::string::npos ? card.size() : close;
        out->title = elementText(card, "title", we, limit);
        out->prompt = elementText(card, "prompt", we, limit);
        // An input item shows its value attribute; one without that attribute falls back to its
        // content, as other items do.
        eachItem(card, we, limit, [&](const std::string& itemTag, const std::string& content) {
            std::string type, value;
            if (guiXml_attribute(itemTag, "type", &type) && type == "input" &&
                guiXml_attribute(itemTag, "value", &value))
                out->items.push_back(shown(value));
            else
                out->items.push_back(shown(content));
        });
    }
    size_t ks = 0, ke = 0;
    if (findTag(keys, "keybindings", 0, keys.size(), &ks, &ke)) {
        const size_t close = keys.find("</keybindings>", ke);
        eachItem(keys, ke, close == std::string::npos ? keys.size() : close,
                 [&](const std::string&, const std::string& content) {
                     // Soft keys are items of the form "__NAME;". "__Exit;" has 7 characters, so
                     // substr(2, 4) gives "Exit"; a length above 3 guarantees at least one
                     // character of name.
                     if (content.size() > 3 && content.compare(0, 2, "__") == 0 &&
                         content.back() == ';')
                         out->softKeys.push_back(shown(content.substr(2, content.size() - 3)));
                 });
    }
    // The card's own prompt wins; the prompt text is used only when the card gives none.
    if (out->prompt.empty()) {
        // "area=A&...&text=T" (T the rest), or the phrase form "...&phrase=N".
        const size_t t = prompt.find("&text=");
        const size_t p = prompt.find("&phrase=");
        if (t != std::string::npos)
            out->prompt = shown(prompt.substr(t + 6));
        else if (p != std::string::npos)
            out->prompt = "[phrase " + shown(prompt.substr(p + 8, prompt.find('&', p + 8) - p - 8)) + "]";
    }
}

void guiScreen_vars(const GuiScreen& s, GuiScreenVars* out) {
    // One byte less than the variable's size leaves room for the terminating NUL.
    constexpr size_t max = GVAR_GUI_TEXT_BYTES - 1;
    out->softKeys = tabList(s.softKeys, max);
    out->items = tabList(s.items, max);
    out->title = cut(s.title, max);
    out->prompt = cut(s.prompt, max);
    out->selected = s.highlight;
}

size_t guiScreen_bmp(const GuiScreen& s, uint8_t* bmp, size_t room) {
    if (!bmp || room < GUI_SCREEN_BMP_BYTES)
        return 0;
    auto canvas = std::make_unique<Canvas>();
    Canvas& c = *canvas;
    // The 6 leaves a margin of 3 pixels on each side: a width of 176 gives 170 / 6 = 28
    // characters.
    constexpr int cells = (GUI_SCREEN_WIDTH - 6) / kCell;
    c.fill(0, 0, GUI_SCREEN_WIDTH, GUI_SCREEN_HEIGHT, kPaper);
    c.fill(0, 0, GUI_SCREEN_WIDTH, kTitleH, kTitleBar);
    c.text(3, 4, s.title, cells, kWhite);
    for (size_t i = 0; i < s.items.size(); ++i) {
        const int y = kBodyTop + static_cast<int>(i) * kRowH;
        // A row is drawn only if it fits whole above the prompt bar; later items are left out.
        if (y + kRowH > kPromptTop)
            break;
        // highlight counts from 1, so 0 lights no row.
        const bool lit = s.highlight == i + 1;
        if (lit)
            c.fill(0, y, GUI_SCREEN_WIDTH, kRowH, kHighlight);
        c.text(3, y + 2, s.items[i], cells, lit ? kWhite : kInk);
    }
    c.fill(0, kPromptTop, GUI_SCREEN_WIDTH, kPromptH, kPromptBar);
    c.text(3, kPromptTop + 4, s.prompt, cells, kInk);
    c.fill(0, kKeysTop, GUI_SCREEN_WIDTH, kKeysH, kKeysBar);
    constexpr int slot = GUI_SCREEN_WIDTH / kSoftKeys;
    for (size_t k = 0; k < s.softKeys.size() && k < kSoftKeys; ++k) {
        const int n = std::min(shownLength(s.softKeys[k]), (slot - 2) / kCell);
        // Centres the label without its last blank column, hence the + 1. In a slot of 44 pixels,
        // "Exit" takes 24, so x is 10 into the slot.
        const int x = static_cast<int>(k) * slot + (slot - n * kCell + 1) / 2;
        c.text(x, kKeysTop + 4, s.softKeys[k], n, kWhite);
    }

    uint8_t* h = bmp;
    // Header fields not set below stay 0, among them the compression field, which marks the pixels
    // as uncompressed.
    memset(h, 0, GUI_SCREEN_BMP_HEADER);
    h[0] = 'B';
    h[1] = 'M';
    put32(h + 2, GUI_SCREEN_BMP_BYTES);
    put32(h + 10, GUI_SCREEN_BMP_HEADER);
    put32(h + 14, 40);
    put32(h + 18, GUI_SCREEN_WIDTH);
    put32(h + 22, GUI_SCREEN_HEIGHT);   // positive: the bottom row first
    put16(h + 26, 1);
    put16(h + 28, 24);
    put32(h + 34, GUI_SCREEN_WIDTH * GUI_SCREEN_HEIGHT * 3);
    put32(h + 38, 2835);   // 72 dpi
    put32(h + 42, 2835);
    uint8_t* p = bmp + GUI_SCREEN_BMP_HEADER;   // rows of 528 bytes need no padding
    // Rows go out from the bottom up to match the positive height, and each pixel as blue, green,
    // red, the reverse of the canvas order.
    for (int y = GUI_SCREEN_HEIGHT - 1; y >= 0; --y)
        for (int x = 0; x < GUI_SCREEN_WIDTH; ++x) {
            *p++ = c.px[y][x][2];
            *p++ = c.px[y][x][1];
            *p++ = c.px[y][x][0];
        }
    return GUI_SCREEN_BMP_BYTES;
}

void guiScreen_load(const char* cardPath, const char* keysPath, const char* promptPath,
                    GuiScreen* out) {
    guiScreen_parse(readKept(cardPath), readKept(keysPath), readKept(promptPath), out);
}

int guiScreen_publish(const GuiScreen& s) {
    GuiScreenVars v;
    guiScreen_vars(s, &v);
    // Results are combined with |= so that one variable failing does not keep the others from
    // being set; any failure gives -1.
    int rc = 0;
    rc |= setGGuiVarVal(GVAR_GUI_TEXT_TYPE, GVAR_GUI_TEXT_SOFTKEYS, v.softKeys.c_str());
    rc |= setGGuiVarVal(GVAR_GUI_TEXT_TYPE, GVAR_GUI_TEXT_TITLE, v.title.c_str());
    rc |= setGGuiVarVal(GVAR_GUI_TEXT_TYPE, GVAR_GUI_TEXT_PROMPT, v.prompt.c_str());
    rc |= setGGuiVarVal(GVAR_GUI_TEXT_TYPE, GVAR_GUI_TEXT_ITEMS, v.items.c_str());
    rc |= setGGuiVarVal(3, GVAR_GUI_SELECTED_ITEM, &v.selected);
    return rc ? -1 : 0;
}
