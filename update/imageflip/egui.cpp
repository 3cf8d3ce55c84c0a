// The progress screen: the framebuffer opened through devio, its memory
// mapped, the images blended into it, the bar and the percentage drawn.
#include "egui.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devio.h"
#include "fbdev.h"
#include "mosk_fb.h"

// Draws the update's progress screen straight into framebuffer memory. The egui_ drawing functions
// need only a ProgFrame, that is memory and geometry, and know nothing of the device. The second
// half owns the device: start opens and maps it, keeps a copy of the picture, draws the still
// parts and switches the screen on, after which draw passes percentages to egui_drawPct. The
// device functions share gDev and are handed out as a table by egui_screenOps; draw and powerOff
// do nothing unless start has succeeded.
static const char* const kIflModule = "embedded_gui";

namespace {

// Colour tables for RGB565: one lookup a channel.
struct Tables {
    // Each entry is already shifted to its place in the pixel, so three lookups are simply ORed:
    // 255 gives 0xF800 for red, 0x07E0 for green and 0x001F for blue.
    uint16_t r[256], g[256], b[256];
    Tables() {
        for (int v = 0; v < 256; ++v) {
            r[v] = static_cast<uint16_t>((v & 0xF8) << 8);
            g[v] = static_cast<uint16_t>((v & 0xFC) << 3);
            b[v] = static_cast<uint16_t>(v >> 3);
        }
    }
};
const Tables kTab;

// The clipping test. get and set do not check their coordinates, so the drawing code here asks
// this first; without it a picture over the edge would touch memory outside the frame.
bool inside(const ProgFrame* f, int x, int y) {
    return x >= 0 && y >= 0 && static_cast<uint32_t>(x) < f->xres && static_cast<uint32_t>(y) < f->yres;
}
uint8_t* at(const ProgFrame* f, int x, int y) {
    // Rows are lineLength bytes apart, which may be more than the visible pixels need. At 16 bits
    // and lineLength 640, pixel (10, 2) lies at 10 * 2 + 2 * 640 = 1300.
    return f->mem + static_cast<size_t>(x) * (f->bitsPerPixel / 8) + static_cast<size_t>(y) * f->lineLength;
}
uint16_t get(const ProgFrame* f, int x, int y) {
    const uint8_t* p = at(f, x, y);
    // Pixels are put together from bytes, low byte first, so the result does not depend on the
    // processor's byte order.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
void set(const ProgFrame* f, int x, int y, uint16_t v) {
    uint8_t* p = at(f, x, y);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

const EguiGlyph* glyph(int ch) {
    for (int i = 0; i < egui_fontCount; ++i)
        if (egui_font[i].ch == ch)
            return &egui_font[i];
    return nullptr;
}

}  // namespace

void egui_blend(const ProgFrame* f, const EguiImage* img, int x0, int y0) {
    for (int j = 0; j < img->h; ++j)
        for (int i = 0; i < img->w; ++i) {
            int x = x0 + i, y = y0 + j;
            if (!inside(f, x, y))
                continue;
            uint32_t c = img->px[j * img->w + i];
            // Image pixels hold alpha in the top byte, then red, green and blue.
            unsigned a = c >> 24, r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
            uint16_t p = get(f, x, y);
            // Widens the frame's channels to 8 bits with the low bits zero. Alpha 0 therefore
            // gives back the same pixel, and alpha 255 the image's. Red 200 at alpha 128 over 96
            // gives (200 * 128 + 96 * 127) / 255 = 148, stored as 0x90 in the top bits.
            unsigned R = (p & 0xF800u) >> 8, G = (p & 0x07E0u) >> 3, B = (p & 0x1Fu) << 3;
            set(f, x, y,
                static_cast<uint16_t>(kTab.r[(r * a + R * (255 - a)) / 255] | kTab.g[(g * a + G * (255 - a)) / 255] |
                                      kTab.b[(b * a + B * (255 - a)) / 255]));
        }
}

int egui_text(const ProgFrame* f, int x, int y, const char* s) {
    int n = 0;
    for (; s[n]; ++n) {
        const EguiGlyph* g = glyph(static_cast<unsigned char>(s[n]));
        // A character without a glyph still takes up its cell, because the position comes from n.
        if (!g)
            continue;
        // The top bit of a row is its leftmost pixel. Only set bits are drawn, in white, so the
        // background shows between them.
        for (int r = 0; r < EGUI_GLYPH_H; ++r)
            for (int c = 0; c < EGUI_GLYPH_W; ++c)
                if ((g->rows[r] & (0x8000 >> c)) && inside(f, x + n * EGUI_GLYPH_W + c, y + r))
                    set(f, x + n * EGUI_GLYPH_W + c, y + r, 0xFFFF);
    }
    return n * EGUI_GLYPH_W;
}

void egui_init(EguiScreen* s, const ProgFrame* f) {
    // Zeroes savedW and savedH too, so the first egui_drawPct has nothing to restore.
    std::memset(s, 0, sizeof *s);
    s->frame = *f;
    prog_barInit(&s->bar);
    s->textX = s->bar.left + s->bar.width / 2 - 12;
    s->textY = s->bar.top - 1;
}

void egui_compose(EguiScreen* s, int charger) {
    egui_blend(&s->frame, &egui_icon, 6, 201);
    egui_blend(&s->frame, &egui_barFrame, 26, 203);
    if (charger)
        egui_blend(&s->frame, &egui_charger, 10, 10);
}

// Returns 1 if it drew. A percentage not above the bar's last one, or above 100, is ignored, so
// the bar never moves back.
int egui_drawPct(EguiScreen* s, int p) {
    if (p <= s->bar.last || p > 100)
        return 0;
    const ProgFrame* f = &s->frame;
    // The order matters: take the old text away, draw the bar, save what now lies under the text,
    // then write the new text. Saving before the bar is drawn would make the next call bring back
    // a piece of the old bar.
    for (int j = 0; j < s->savedH; ++j)
        for (int i = 0; i < s->savedW; ++i)
            if (inside(f, s->textX + i, s->textY + j))
                set(f, s->textX + i, s->textY + j, s->saved[j * s->savedW + i]);
    prog_barDraw(f, &s->bar, p);
    char t[16];  // room for any int: the compiler cannot see that p is at most 100 here
    std::snprintf(t, sizeof t, "%3d%%", p);
    // "%3d%%" gives four characters from "  0%" to "100%", so the saved area stays the same size,
    // one pixel wider and higher than the text.
    s->savedW = static_cast<int>(std::strlen(t)) * EGUI_GLYPH_W + 1;
    s->savedH = EGUI_GLYPH_H + 1;
    // Pixels outside the frame are saved as 0; the restore above skips them by the same test.
    for (int j = 0; j < s->savedH; ++j)
        for (int i = 0; i < s->savedW; ++i)
            s->saved[j * s->savedW + i] = inside(f, s->textX + i, s->textY + j) ? get(f, s->textX + i, s->textY + j) : 0;
    egui_text(f, s->textX, s->textY, t);
    return 1;
}

// ---- the device ----

namespace {

const char kFbDev[] = "/dev/fb/0";
const char kBgImg[] = "/etc/bgimg.dat";
constexpr uint32_t kVisualDirectColor = 4;

// Owned by the update's thread: the main callback starts, draws and powers
// the screen, all from there.
struct Device {
    // -1 means closed; powerOff relies on it.
    int fd = -1;
    fb_var_screeninfo savedVar{}, var{};
    fb_fix_screeninfo fix{};
    uint16_t cmapR[256], cmapG[256], cmapB[256], cmapT[256];
    fb_cmap cmap{};
    // The mapping as munmap needs it; mem may point further in.
    uint8_t* map = nullptr;
    size_t mapLen = 0;
    uint8_t* mem = nullptr;  // the frame's first byte inside the mapping
    // The picture found at the start, which fail puts back.
    uint8_t* copy = nullptr;
    size_t copyLen = 0;
    EguiScreen screen;
} gDev;

// Switching on also begins with both off requests, so the screen goes dark first either way.
void power(int on) {
    fb_ioctl(0x360, nullptr);  // backlight off
    fb_ioctl(0x730, nullptr);  // display off
    if (!on)
        return;
    uint8_t level = 150;
    fb_ioctl(0x731, nullptr);
    fb_ioctl(0x361, nullptr);
    fb_ioctl(0x720, &level);
}

int fail(const char* what) {
    IFL_LOG(LOG_ERR, "%s", what);
    Device& d = gDev;
    // Can be called from any stage of start: what was not yet acquired is still null and is passed
    // over. Clearing the pointers and fd afterwards turns draw and powerOff into no-ops.
    if (d.copy && d.mem)
        std::memcpy(d.mem, d.copy, d.copyLen);
    std::free(d.copy);
    d.copy = nullptr;
    if (d.map)
        munmap(d.map, d.mapLen);
    d.map = d.mem = nullptr;
    devio_close(d.fd);
    d.fd = -1;
    return -1;
}

// The background picture is raw frame memory: copied into the mapping, as
// far as the frame reaches.
void background() {
    Device& d = gDev;
    int fd = open(kBgImg, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // smem_len bounds the read, so a longer file is cut off. A missing or shorter one leaves the
    // rest of the frame as it was.
    size_t off = 0, room = d.fix.smem_len;
    while (off < room) {
        ssize_t n = read(fd, d.mem + off, room - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    close(fd);
}

int start(int charger) {
    Device& d = gDev;
    d.fd = devio_open(kFbDev, O_RDWR);
    if (d.fd < 0) {
        IFL_LOG(LOG_ERR, "open %s fail: %s\n", kFbDev, std::strerror(errno));
        return -1;
    }
    // Reads the settings twice: savedVar stays as read, while var is the working copy whose
    // offsets are changed below.
    for (int pass = 0; pass < 2; ++pass) {
        fb_var_screeninfo& v = pass == 0 ? d.savedVar : d.var;
        if (devio_ioctl(d.fd, FBIOGET_VSCREENINFO, &v) < 0)
            return fail("ioctl FBIOGET_VSCREENINFO fail\n");
        if (devio_ioctl(d.fd, FBIOGET_FSCREENINFO, &d.fix) < 0)
            return fail("ioctl FBIOGET_FSCREENINFO fail\n");
        if (v.bits_per_pixel == 8 || d.fix.visual == kVisualDirectColor) {
            d.cmap = fb_cmap{0, 256, d.cmapR, d.cmapG, d.cmapB, d.cmapT};
            if (devio_ioctl(d.fd, FBIOGETCMAP, &d.cmap) < 0)
                return fail("ioctl FBIOGETCMAP fail\n");
        }
    }
    if (d.fix.type != FB_TYPE_PACKED_PIXELS)
        return fail("can handle only packed pixel frame buffers\n");
    uint32_t bpp = d.var.bits_per_pixel;
    uint32_t bytes = bpp == 8 ? 1 : (bpp == 15 || bpp == 16) ? 2 : bpp / 8;
    // Only 16-bit pixels are drawn.
    if (bytes != 2)
        return fail("can handle only 16-bit pixels\n");
    // The frame need not begin on a page boundary, but a mapping does. With 4096-byte pages and
    // smem_start ending in 0x800, the mapping grows by 0x800 and mem begins 0x800 into it.
    size_t pageOff = d.fix.smem_start & (static_cast<uint32_t>(sysconf(_SC_PAGESIZE)) - 1);
    d.mapLen = d.fix.smem_len + pageOff;
    void* m = devio_mmap(nullptr, d.mapLen, PROT_READ | PROT_WRITE, MAP_SHARED, d.fd, 0);
    if (m == MAP_FAILED)
        return fail("mmap fail\n");
    d.map = static_cast<uint8_t*>(m);
    d.mem = d.map + pageOff;
    d.copyLen = static_cast<size_t>(d.var.xres) * d.var.yres * bytes;
    // Keeps both copies, here and in fail, inside the frame's memory.
    if (d.copyLen > d.fix.smem_len)
        d.copyLen = d.fix.smem_len;
    d.copy = static_cast<uint8_t*>(std::malloc(d.copyLen));
    if (!d.copy)
        return fail("mmap fail\n");
    // Must come before background(), which overwrites the picture.
    std::memcpy(d.copy, d.mem, d.copyLen);
    // Drawing starts at the first byte of the frame's memory, so the display has to show it from
    // there as well.
    if (d.var.xoffset || d.var.yoffset) {
        d.var.xoffset = d.var.yoffset = 0;
        if (devio_ioctl(d.fd, FBIOPAN_DISPLAY, &d.var) < 0)
            return fail("ioctl FBIOPAN_DISPLAY fail\n");
    }
    // Background, still images, then power: the screen is switched on only once the picture is
    // complete.
    background();
    ProgFrame f{d.mem, d.fix.line_length, bpp, d.var.xres, d.var.yres};
    egui_init(&d.screen, &f);
    egui_compose(&d.screen, charger);
    power(1);
    return 1;
}

void draw(int p) {
    if (gDev.mem)
        egui_drawPct(&gDev.screen, p);
}

void powerOff(int on) {
    // The argument is passed through, so a nonzero value switches the screen on.
    if (gDev.fd >= 0)
        power(on);
}

const ProgScreenOps kOps = {start, draw, powerOff};

}  // namespace

// The table is static: it stays valid for the whole run and the caller must not free it.
const ProgScreenOps* egui_screenOps() { return &kOps; }
