// The site's images, drawn at start-up: the logo as a 24-bit BMP (served
// with the GIF type, as browsers sniff it), the frame's masks and the page
// icons as GIF, the directory icons as PNG.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ph_site.h"

namespace {

typedef uint32_t Rgba;   // 0xRRGGBBAA

struct Canvas {
    int w, h;
    std::vector<Rgba> px;
    Canvas(int width, int height, Rgba fill) : w(width), h(height), px(size_t(width * height), fill) {}
    // Points outside the canvas are dropped, so shapes may run over its edge; at() has no such
    // check.
    void set(int x, int y, Rgba c) {
        if (x >= 0 && y >= 0 && x < w && y < h)
            px[size_t(y * w + x)] = c;
    }
    Rgba at(int x, int y) const { return px[size_t(y * w + x)]; }
    void rect(int x0, int y0, int x1, int y1, Rgba c) {   // inclusive
        for (int y = y0; y <= y1; y++)
            for (int x = x0; x <= x1; x++)
                set(x, y, c);
    }
    void frame(int x0, int y0, int x1, int y1, Rgba c) {
        for (int x = x0; x <= x1; x++) {
            set(x, y0, c);
            set(x, y1, c);
        }
        for (int y = y0; y <= y1; y++) {
            set(x0, y, c);
            set(x1, y, c);
        }
    }
    void line(int x0, int y0, int x1, int y1, Rgba c) {
        // One step per pixel along the longer axis, with signed distances, so the ends may come in
        // either order. When both ends are the same point, n is 0 and the division is skipped,
        // leaving one pixel.
        const int n = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
        for (int i = 0; i <= n; i++)
            set(x0 + (n ? (x1 - x0) * i / n : 0), y0 + (n ? (y1 - y0) * i / n : 0), c);
    }
    void disc(double cx, double cy, double r, Rgba c, double inner = -1) {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // Distance is measured from the pixel's centre. The default inner of -1 fills the
                // whole disc, since no distance is below zero; a larger value leaves a ring.
                const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
                if (d <= r && d > inner)
                    set(x, y, c);
            }
    }
};

// PNG numbers are big-endian; the little-endian writers below serve GIF, BMP and the deflate block
// lengths.
void be32(std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; i--)
        s += char((v >> (8 * i)) & 0xFF);
}
void le16(std::string& s, uint32_t v) {
    s += char(v & 0xFF);
    s += char((v >> 8) & 0xFF);
}
void le32(std::string& s, uint32_t v) {
    le16(s, v & 0xFFFF);
    le16(s, v >> 16);
}

// --- GIF: a global palette and LZW codes that never grow a table entry
// beyond the first code width (a clear code before the table would widen).
std::string gif(const Canvas& c) {
    // Colours are numbered in order of first use. An index is one byte, so a canvas may hold at
    // most 256 different colours.
    std::vector<Rgba> palette;
    std::vector<uint8_t> index;
    int transparent = -1;
    for (Rgba p : c.px) {
        size_t i = 0;
        while (i < palette.size() && palette[i] != p)
            i++;
        if (i == palette.size())
            palette.push_back(p);
        // GIF marks a single palette entry as transparent, so partial alpha is lost and a canvas
        // should use one colour with zero alpha.
        if ((p & 0xFF) == 0)
            transparent = int(i);
        index.push_back(uint8_t(i));
    }
    // GIF needs a code size of at least 2, so even the one-pixel image gets a four-entry palette.
    int bits = 2;
    while ((1u << bits) < palette.size())
        bits++;
    std::string s = "GIF89a";
    le16(s, uint32_t(c.w));
    le16(s, uint32_t(c.h));
    // The top bit announces a global palette and the low three bits give its size as bits - 1: for
    // four colours the byte is 0x91.
    s += char(0x80 | ((bits - 1) << 4) | (bits - 1));
    s += char(0);
    s += char(0);
    // The palette must have exactly the announced size, so unused entries are filled with black.
    for (size_t i = 0; i < (1u << bits); i++) {
        const Rgba p = i < palette.size() ? palette[i] : 0;
        s += char(p >> 24);
        s += char(p >> 16);
        s += char(p >> 8);
    }
    if (transparent >= 0) {
        // The graphic control block applies to the image after it, so it must come before the
        // image descriptor.
        s += "\x21\xF9\x04\x01";
        le16(s, 0);
        s += char(transparent);
        s += char(0);
    }
    s += char(0x2C);
    le16(s, 0);
    le16(s, 0);
    le16(s, uint32_t(c.w));
    le16(s, uint32_t(c.h));
    s += char(0);
    const int minSize = bits, width = bits + 1;
    const uint32_t clear = 1u << minSize, end = clear + 1;
    // After a clear, every code but the first adds a decoder entry. With minSize 2, entries start
    // at 6 and codes would widen at 8; clearing after two pixels adds only entry 6, so three bits
    // stay enough throughout.
    const size_t perClear = (1u << minSize) - 2;
    std::string data;
    uint32_t acc = 0;
    int have = 0;
    // Codes are packed low bits first. At width 3 the codes 4, 0, 1 make 4 + 0 + 64 = 0x44: one
    // byte goes out and one bit waits for the next code.
    auto emit = [&](uint32_t code) {
        acc |= code << have;
        have += width;
        while (have >= 8) {
            data += char(acc & 0xFF);
            acc >>= 8;
            have -= 8;
        }
    };
    for (size_t i = 0; i < index.size(); i++) {
        if (i % perClear == 0)
            emit(clear);
        emit(index[i]);
    }
    emit(end);
    // The last partial byte goes out with zero bits on top.
    if (have)
        data += char(acc & 0xFF);
    s += char(minSize);
    // Image data travels in blocks of at most 255 bytes, each led by its length; the zero length
    // after the loop ends them.
    for (size_t i = 0; i < data.size(); i += 255) {
        const size_t n = std::min<size_t>(255, data.size() - i);
        s += char(n);
        s.append(data, i, n);
    }
    s += char(0);
    s += char(0x3B);
    return s;
}

// --- PNG: RGBA rows in stored deflate blocks.
uint32_t crc32(const std::string& s, size_t from) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = from; i < s.size(); i++) {
        c ^= uint8_t(s[i]);
        // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
        // polynomial is applied only when that bit was set.
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

void chunk(std::string& png, const char* type, const std::string& body) {
    be32(png, uint32_t(body.size()));
    // Taken after the length is written, because a PNG checksum covers the type and body but not
    // the length.
    const size_t start = png.size();
    png += type;
    png += body;
    be32(png, crc32(png, start));
}

std::string png(const Canvas& c) {
    std::string raw;
    for (int y = 0; y < c.h; y++) {
        // Each row starts with filter type 0, meaning its bytes are unfiltered.
        raw += char(0);
        for (int x = 0; x < c.w; x++) {
            const Rgba p = c.at(x, y);
            raw += char(p >> 24);
            raw += char(p >> 16);
            raw += char(p >> 8);
            raw += char(p);
        }
    }
    std::string z = "\x78\x01";
    // A stored block's length is 16 bits, hence the 65535 step. A 16 x 16 icon has 16 * 65 = 1040
    // bytes and fits one final block: flag 1, length 0x0410, complement 0xFBEF.
    for (size_t i = 0; i < raw.size() || i == 0; i += 65535) {
        const size_t n = std::min<size_t>(65535, raw.size() - i);
        z += char(i + n >= raw.size() ? 1 : 0);
        le16(z, uint32_t(n));
        le16(z, uint32_t(~n & 0xFFFF));
        z.append(raw, i, n);
        if (raw.empty())
            break;
    }
    // Adler-32 is taken over the raw rows, not the block headers, and is stored big-endian unlike
    // the block lengths.
    uint32_t a = 1, b = 0;
    for (char byte : raw) {
        a = (a + static_cast<unsigned char>(byte)) % 65521;
        b = (b + a) % 65521;
    }
    be32(z, (b << 16) | a);
    std::string s = "\x89PNG\r\n\x1A\n";
    std::string ihdr;
    be32(ihdr, uint32_t(c.w));
    be32(ihdr, uint32_t(c.h));
    ihdr += "\x08\x06";
    // Compression, filter and interlace are all zero; a literal of zero bytes would append
    // nothing, so a counted string is used.
    ihdr += std::string(3, '\0');
    chunk(s, "IHDR", ihdr);
    chunk(s, "IDAT", z);
    chunk(s, "IEND", "");
    return s;
}

// --- BMP: 24 bits, bottom row first, rows padded to four bytes.
std::string bmp(const Canvas& c) {
    // Rounds up to a multiple of four: 132 pixels take 396 bytes and need no padding, while one
    // pixel would take 3 and be padded to 4.
    const uint32_t row = uint32_t((c.w * 3 + 3) / 4 * 4);
    const uint32_t size = 54 + row * uint32_t(c.h);
    std::string s = "BM";
    le32(s, size);
    le32(s, 0);
    // Pixels start after the 14-byte file header and the 40-byte info header.
    le32(s, 54);
    le32(s, 40);
    le32(s, uint32_t(c.w));
    le32(s, uint32_t(c.h));
    le16(s, 1);
    le16(s, 24);
    le32(s, 0);
    le32(s, row * uint32_t(c.h));
    // Pixels per metre, about 72 per inch.
    le32(s, 2835);
    le32(s, 2835);
    le32(s, 0);
    le32(s, 0);
    for (int y = c.h - 1; y >= 0; y--) {
        for (int x = 0; x < c.w; x++) {
            const Rgba p = c.at(x, y);
            // BMP stores blue, green, red; alpha is dropped.
            s += char(p >> 8);
            s += char(p >> 16);
            s += char(p >> 24);
        }
        s.append(row - uint32_t(c.w * 3), '\0');
    }
    return s;
}

constexpr Rgba kNone = 0x00000000, kWhite = 0xFFFFFFFF, kTeal = 0x669999FF,
               kDarkGreen = 0x336666FF, kGrey = 0xC0C0C0FF, kDark = 0x333333FF,
               kBlue = 0x336699FF, kAmber = 0xFBB117FF;

// 132 x 30: 11,934 bytes.
Canvas logo() {
    Canvas c(132, 30, kWhite);
    for (int i = 0; i < 9; i++) {
        // Heights rise from 4 to 20 at the fifth bar and fall back to 4, all standing on row 26.
        const int x = 6 + i * 5, hgt = 4 + (i < 5 ? i : 8 - i) * 4;
        c.rect(x, 26 - hgt, x + 2, 26, kBlue);
    }
    // A plain wordmark: five blocks of bars standing for the name.
    for (int i = 0; i < 5; i++)
        c.rect(56 + i * 14, 10, 56 + i * 14 + 10, 22, i % 2 ? kTeal : kDarkGreen);
    return c;
}

Canvas corner(int size, Rgba inside, Rgba outside, bool top, bool right) {
    Canvas c(size, size, outside);
    // The disc is centred on the corner opposite the named one, so the outside colour is left only
    // in the named corner: top right puts the centre at bottom left.
    const double cx = right ? 0 : size, cy = top ? size : 0;
    c.disc(cx, cy, size, inside);
    return c;
}

Canvas vertLines(bool top) {
    Canvas c(10, 20, kNone);
    // Lines fall on columns 1, 4 and 7. The top piece leaves its first four rows clear and the
    // bottom piece its last four, so the lines meet when the two are stacked.
    for (int x = 1; x < 10; x += 3)
        c.rect(x, top ? 4 : 0, x, top ? 19 : 15, kTeal);
    return c;
}

Canvas arrow(bool next, bool on) {
    Canvas c(16, 16, kNone);
    const Rgba col = on ? kDarkGreen : kGrey;
    // Seven columns shrink from rows 1 to 15 down to rows 7 to 9; the previous arrow runs the same
    // columns from right to left.
    for (int i = 0; i < 7; i++) {
        const int x = next ? 5 + i : 11 - i;
        c.line(x, 1 + i, x, 15 - i, col);
    }
    return c;
}

// The numbers follow the order of the PNG names in draw(), so a change to one needs the same
// change to the other.
Canvas icon(int which) {
    Canvas c(16, 16, kNone);
    switch (which) {
    case 0:   // search
        c.disc(6.5, 6.5, 5, kDark, 3.5);
        // Two lines side by side make the handle two pixels thick.
        c.line(10, 10, 14, 14, kDark);
        c.line(11, 10, 15, 14, kDark);
        break;
    case 1:   // cell
        c.rect(5, 1, 10, 14, kDark);
        c.rect(6, 3, 9, 7, kWhite);
        break;
    case 2:   // fax
        c.rect(2, 6, 13, 13, kDark);
        c.rect(4, 1, 11, 6, kWhite);
        c.frame(4, 1, 11, 6, kDark);
        break;
    case 3:   // home
        // The roof widens by one pixel on each side per row, from columns 7 to 8 down to 1 to 14.
        for (int i = 0; i < 7; i++)
            c.line(7 - i, 1 + i, 8 + i, 1 + i, kBlue);
        c.rect(3, 8, 12, 14, kBlue);
        c.rect(7, 10, 8, 14, kWhite);
        break;
    case 4:   // work
        c.rect(1, 5, 14, 13, kDarkGreen);
        c.frame(5, 2, 10, 5, kDarkGreen);
        break;
    case 5:   // person
        c.disc(8, 4.5, 3, kBlue);
        // The centre lies near the bottom edge, so clipping leaves only the shoulders.
        c.disc(8, 15, 6, kBlue);
        break;
    case 6:   // map
        c.disc(8, 6, 4.5, kAmber);
        c.disc(8, 6, 1.5, kWhite);
        // Rows narrow from columns 4 to 12 to the single pixel at column 8, the tip of the pin.
        for (int i = 0; i < 5; i++)
            c.line(8 - (4 - i), 9 + i, 8 + (4 - i), 9 + i, kAmber);
        break;
    case 7:   // email
        c.rect(1, 3, 14, 12, kWhite);
        c.frame(1, 3, 14, 12, kDark);
        c.line(1, 3, 7, 8, kDark);
        c.line(14, 3, 8, 8, kDark);
        break;
    default:  // speed dial
        c.disc(8, 8, 7, kTeal);
        for (int i = 0; i < 6; i++)
            c.line(9 - i / 2, 2 + i, 6 + i / 2, 2 + i, kWhite);
        for (int i = 0; i < 6; i++)
            c.line(10 - i / 2, 8 + i, 7 - i / 2, 8 + i, kWhite);
    }
    return c;
}

std::vector<SiteImage> draw() {
    std::vector<SiteImage> v;
    v.push_back({"/Images/Logo", eRpDataTypeGif, bmp(logo())});
    auto g = [&](const char* url, const Canvas& c) { v.push_back({url, eRpDataTypeGif, gif(c)}); };
    g("/Images/dkgreenmask28_upright", corner(28, kDarkGreen, kWhite, true, true));
    g("/Images/grn_vertlines_bottom", vertLines(false));
    g("/Images/grn_vertlines_top", vertLines(true));
    g("/Images/pixel", Canvas(1, 1, kNone));
    g("/Images/whitemask11_botleft", corner(11, kWhite, kTeal, false, false));
    g("/Images/whitemask11_upright", corner(11, kWhite, kTeal, true, true));
    g("/Images/icon_next_page", arrow(true, true));
    g("/Images/icon_next_page_off", arrow(true, false));
    g("/Images/icon_prev_page", arrow(false, true));
    g("/Images/icon_prev_page_off", arrow(false, false));
    const char* const pngs[] = {"/Images/icon_search", "/Images/icon_cell",  "/Images/icon_fax",
                                "/Images/icon_home",   "/Images/icon_work",  "/Images/icon_person",
                                "/Images/icon_map",    "/Images/icon_email", "/Images/icon_speeddial"};
    for (int i = 0; i < 9; i++)
        v.push_back({pngs[i], eRpDataTypePng, png(icon(i))});
    return v;
}

}  // namespace

const SiteImage* siteImages(size_t* count) {
    // Drawn on the first call and not changed afterwards, so the returned pointer and the byte
    // strings stay valid for later callers.
    static const std::vector<SiteImage> images = draw();
    *count = images.size();
    return images.data();
}
