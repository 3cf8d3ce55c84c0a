// The progress screen drawn straight on the framebuffer once the GUI is gone:
// the background, three blended images, the bar and its percentage text.
#pragma once

#include <cstdint>

#include "imageflip.h"

// Pixels of 4 bytes: alpha, red, green, blue (0xAARRGGBB).
struct EguiImage {
    int w, h;
    const uint32_t* px;
};
// One 16-bit pattern a row, the leftmost pixel in the top bit.
struct EguiGlyph {
    int ch;
    uint16_t rows[13];
};
// From the art sources in update/imageflip/art, converted at build time.
extern const EguiImage egui_icon;      // 16 x 17 at (6, 201)
extern const EguiImage egui_barFrame;  // 145 x 13 at (26, 203)
extern const EguiImage egui_charger;   // 24 x 45 at (10, 10), with external power
extern const EguiGlyph egui_font[];
extern const int egui_fontCount;

inline constexpr int EGUI_GLYPH_W = 7;
inline constexpr int EGUI_GLYPH_H = 13;

// Blends an image over the RGB565 frame with its alpha, clipped to the frame.
void egui_blend(const ProgFrame* f, const EguiImage* img, int x, int y);
// Draws a text in white, its cells' top left at (x, y); glyphs not in the
// font are left blank. Returns its width in pixels.
int egui_text(const ProgFrame* f, int x, int y, const char* s);

// The drawing state on one frame: the bar and the rectangle under the text.
struct EguiScreen {
    ProgFrame frame;
    ProgBar bar;
    int textX, textY, savedW, savedH;  // savedW 0: nothing saved
    uint16_t saved[(4 * EGUI_GLYPH_W + 1) * (EGUI_GLYPH_H + 1)];
};
void egui_init(EguiScreen* s, const ProgFrame* f);
// The images over what the frame shows (the charger icon when charger is set).
void egui_compose(EguiScreen* s, int charger);
// The bar up to p percent and "%3d%%" above it; 0 when p is not drawn (not
// above the last one, or above 100).
int egui_drawPct(EguiScreen* s, int p);

// The screen on "/dev/fb/0" for the main progress callback.
const ProgScreenOps* egui_screenOps();
