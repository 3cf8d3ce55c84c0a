// The stand-in GUI's screen: what its kept cards show, the GUI variables it publishes from
// them, and a picture of it as the 176 x 220 display's 24-bit BMP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the screen shows, taken from the kept call card, keys card and status prompt. Texts are
// as shown: tags dropped, XML entities and character references decoded.
struct GuiScreen {
    std::string title;                  // the call card's <title>
    std::string prompt;                 // the call card's <prompt>, else the status prompt's text
    std::vector<std::string> items;     // the call card's <item>s in order (an input: its value)
    uint32_t highlight = 0;             // the window's highlight (1 the first item, 0 none)
    std::vector<std::string> softKeys;  // the keys card's labelled items ("__Label;")
};

// Reads the screen from the three kept texts; any of them may be empty.
void guiScreen_parse(const std::string& card, const std::string& keys, const std::string& prompt,
                     GuiScreen* out);

// The published values: 110 the soft-key labels and 656 the items, each ended by a tab (a tab
// inside is shown as a blank), 510 the title, 540 the prompt; all cut to fit a GUI text
// variable, never inside a UTF-8 character. 1168 the highlight.
struct GuiScreenVars {
    std::string softKeys, title, prompt, items;
    uint32_t selected = 0;
};
void guiScreen_vars(const GuiScreen& s, GuiScreenVars* out);

// The display as a BMP: 54 header bytes and 176 x 220 pixels of 3 bytes, bottom row first.
enum { GUI_SCREEN_WIDTH = 176, GUI_SCREEN_HEIGHT = 220, GUI_SCREEN_BMP_HEADER = 54,
       GUI_SCREEN_BMP_BYTES = GUI_SCREEN_BMP_HEADER + GUI_SCREEN_WIDTH * GUI_SCREEN_HEIGHT * 3 };
static_assert(GUI_SCREEN_BMP_BYTES == 116214);
// Draws the screen into `bmp` (room bytes): GUI_SCREEN_BMP_BYTES, or 0 when it does not fit.
size_t guiScreen_bmp(const GuiScreen& s, uint8_t* bmp, size_t room);

// The kept files as the GUI process keeps them; a missing file is an empty text.
void guiScreen_load(const char* cardPath, const char* keysPath, const char* promptPath,
                    GuiScreen* out);
// Sets the GUI variables of the screen in the GUI store (type 4 texts, type 3 for 1168).
// 0, or -1 when one was not set.
int guiScreen_publish(const GuiScreen& s);
