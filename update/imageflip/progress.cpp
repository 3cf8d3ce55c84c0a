// Progress: the events of a download and an installation turned into
// percentages, log lines, GUI prompts and the progress screen's bar.
#include <syslog.h>

#include <cstring>
#include <initializer_list>
#include <mutex>

#include "imageflip.h"

// Adds up numbered events in one set of counters and reports the resulting percentages. prog_main
// and prog_addon share a scheme: 0 clears, 1 and 4 give totals, 2 and 6 give progress, 3 and 7
// complete the download or the installation; event 5 of prog_main starts the screen. Both hold gMu
// through the logging, prompt and screen calls, so those must not call back into the locking
// functions here. The bar functions take no lock and work on the caller's frame and bar.
static const char* const kIflModule = "progress";

namespace {

// One 16-bit pixel value per bar row, top to bottom; kTip holds the same for the three columns at
// the bar's leading edge.
const uint16_t kRow[11] = {0x9E71, 0x75EC, 0x5D48, 0x4D26, 0x4D26, 0x4D26, 0x4D26, 0x4D26, 0x4CE6, 0x3C45, 0x3364};
const uint16_t kTip[3][11] = {
    {0x9650, 0x75CB, 0x4D26, 0x4D06, 0x4D06, 0x4D06, 0x4D06, 0x4D06, 0x4CC6, 0x3C25, 0x3364},
    {0x7DED, 0x5547, 0x44C6, 0x4486, 0x4486, 0x4486, 0x4486, 0x4486, 0x4465, 0x3BE5, 0x3344},
    {0x5547, 0x4486, 0x3C05, 0x3BE5, 0x3BE5, 0x3BE5, 0x3BE5, 0x3BE5, 0x3BC5, 0x3384, 0x3364},
};

// Pixels outside the frame are dropped, so callers may draw past an edge. The low byte is stored
// first.
void put(const ProgFrame* f, int x, int y, uint16_t v) {
    if (x < 0 || y < 0 || static_cast<uint32_t>(x) >= f->xres || static_cast<uint32_t>(y) >= f->yres)
        return;
    uint8_t* p = f->mem + static_cast<size_t>(x) * (f->bitsPerPixel / 8) + static_cast<size_t>(y) * f->lineLength;
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The download watcher's thread reports event 2 while the update's thread
// reports the rest: every counter, the screen state and the add-on index
// are under gMu.
std::mutex gMu;
// The screen member is 0 before a start was tried, 1 when the screen runs and -1 when it is absent
// or failed to start.
ProgCounters gC{};
int gAomIndex = 1, gAomCount = 0;
const ProgScreenOps* gScreen = nullptr;  // set before the update starts

void phrase(int id, int duration, std::initializer_list<int> values) {
    if (!Cfg.noGui)
        ext_showPrompt(id, duration, values.begin(), static_cast<int>(values.size()));
}

}  // namespace

// An empty total counts as finished, which avoids a division by zero. The result is rounded down
// and capped: 1 of 3 gives 33, 5 of 4 gives 100.
int prog_percent(uint64_t done, uint64_t total) {
    if (total == 0)
        return 100;
    uint64_t p = done * 100 / total;
    return p > 100 ? 100 : static_cast<int>(p);
}

void prog_barInit(ProgBar* bar) { *bar = ProgBar{27, 204, 140, 11, 3, 27, -1}; }

void prog_barDraw(const ProgFrame* f, ProgBar* bar, int p) {
    if (p > 0) {
        // With a left of 10 and a width of 200, p = 25 ends the body at column 60.
        int end = bar->left + p * bar->width / 100;
        // fill remembers how far the body reaches, so only new columns are painted and a smaller p
        // does not shrink the bar.
        for (; bar->fill < end; ++bar->fill)
            for (int r = 0; r < bar->height && r < 11; ++r)
                put(f, bar->fill, bar->top + r, kRow[r]);
        // The tip is drawn beyond fill without advancing it, so the next call's body paints over
        // it.
        for (int t = 0; t < bar->tip && t < 3; ++t)
            for (int r = 0; r < bar->height && r < 11; ++r)
                put(f, bar->fill + t, bar->top + r, kTip[t][r]);
    }
    bar->last = p;
}

// Stores the pointer alone; the table must outlive its use.
void prog_setScreen(const ProgScreenOps* ops) {
    std::lock_guard<std::mutex> lk(gMu);
    gScreen = ops;
}

void prog_counters(ProgCounters* out) {
    std::lock_guard<std::mutex> lk(gMu);
    *out = gC;
}

// Unlike event 0 of prog_main, this also clears the screen state, so the next event 5 tries to
// start the screen again.
void prog_reset() {
    std::lock_guard<std::mutex> lk(gMu);
    gC = ProgCounters{};
    gAomIndex = 1;
    gAomCount = 0;
}

void prog_setAddon(int index, int count) {
    std::lock_guard<std::mutex> lk(gMu);
    gAomIndex = index;
    gAomCount = count;
}

void prog_main(int event, int type, uint32_t value) {
    std::lock_guard<std::mutex> lk(gMu);
    ProgCounters& c = gC;
    // A type other than the two image types falls into the shared entry counters.
    uint32_t* done = type == static_cast<int>(FT_VELK) ? &c.mainDone : type == static_cast<int>(FT_VELKR) ? &c.recDone : &c.entDone;
    uint32_t* total = type == static_cast<int>(FT_VELK) ? &c.mainTotal : type == static_cast<int>(FT_VELKR) ? &c.recTotal : &c.entTotal;
    switch (event) {
    case 0: {
        int screen = c.screen;
        c = ProgCounters{};
        c.screen = screen;  // started once a run
        break;
    }
    case 1: c.dlTotal += value; break;
    case 2: c.dlDone += value; break;
    case 3: c.dlDone = c.dlTotal; break;
    case 4:
        // Many entries share one total, so their amounts add up; an image has its own total, which
        // is simply set.
        if (total == &c.entTotal)
            c.entTotal += value;
        else
            *total = value;
        break;
    case 6:
        // For entries value is an amount to add, for an image a percentage of its total: 25 with a
        // total of 200 sets done to 50. The 64-bit product keeps large images from overflowing.
        if (done == &c.entDone)
            c.entDone += value;
        else
            *done = static_cast<uint32_t>(uint64_t(value) * *total / 100);
        break;
    case 7: *done = *total; break;
    default: break;
    }
    if (event == 2 || event == 3) {
        int p = prog_percent(c.dlDone, c.dlTotal);
        IFL_LOG(LOG_INFO, "TFTP %d %%\n", p);
        if (Cfg.osMode == 0 && !Cfg.localMode) {
            phrase(7999, 255, {p});
        }
    } else if (event == 5) {
        IFL_LOG(LOG_INFO, "Starting Update ......\n");
        // Started at most once until prog_reset; a failure is stored as -1 so that later events do
        // not retry it.
        if (c.screen == 0)
            c.screen = gScreen && gScreen->start(value != 0) == 1 ? 1 : -1;
        if (c.screen == 1)
            gScreen->draw(0);
    } else if (event == 6 || event == 7) {
        // Summed in 64 bits, as three 32-bit counters could wrap. Larger parts weigh more: entries
        // 100 of 100 and an image 0 of 300 give 25%.
        int p = prog_percent(uint64_t(c.entDone) + c.mainDone + c.recDone, uint64_t(c.entTotal) + c.mainTotal + c.recTotal);
        char what[32];
        std::snprintf(what, sizeof what, "%d%% complete", p);
        IFL_LOG(LOG_INFO, "......................... %s\n", what);
        if (c.screen == 1) {
            gScreen->draw(p);
            if (event == 7)
                gScreen->power(0);
        }
    }
}

void prog_addon(int event, int type, uint32_t value) {
    // Image events belong to prog_main's counters and would distort the add-on percentage.
    if (type == static_cast<int>(FT_VELK) || type == static_cast<int>(FT_VELKR))
        return;
    std::lock_guard<std::mutex> lk(gMu);
    ProgCounters& c = gC;
    switch (event) {
    // Clears the installation counters alone; the download counters keep adding up across add-ons.
    case 0: c.aomInstTotal = c.aomInstDone = 0; break;
    case 1: c.aomDlTotal += value; break;
    case 2: c.aomDlDone += value; break;
    case 3: c.aomDlDone = c.aomDlTotal; break;
    case 4: c.aomInstTotal += value; break;
    case 6: c.aomInstDone += value; break;
    case 7: c.aomInstDone = c.aomInstTotal; break;
    default: break;
    }
    if (event == 6 || event == 7) {
        int p = prog_percent(c.aomInstDone, c.aomInstTotal);
        IFL_LOG(LOG_INFO, "AOM(%d/%d)............... %d%% complete\n", gAomIndex, gAomCount, p);
        phrase(7988, 255, {gAomIndex, gAomCount, p});
    }
}
