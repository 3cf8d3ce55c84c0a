// The stand-in GUI's bitmap font.
#pragma once

#include <cstdint>

enum { GUI_FONT_WIDTH = 5, GUI_FONT_HEIGHT = 7 };
// The glyph of a character: GUI_FONT_HEIGHT rows, bit 4 the leftmost pixel. A character outside
// printable ASCII has the glyph of "?".
const uint8_t* guiFont_glyph(unsigned char c);
