// The predial list: while the user types digits without a call, the call card lists the placed
// calls whose number begins with them, a page at a time, each with its presence state.
//
// Lock: the match store is under the predial lock, a leaf lock (nothing else is taken while it
// is held; the call card takes it inside the call-table lock). The search, the rows, paging and
// selection run on the dispatcher thread; the presence updates come from the receive thread.
#pragma once

#include "sk_screen.h"

#include "mosk_cid.h"

#include <cstdint>

enum {
    SK_PREDIAL_MATCHES = 100,
    SK_PREDIAL_PREFIX = 33,
    SK_PREDIAL_ROWS = 5,              // rows per page under a one-line dial input
};

struct SkPredialStore {
    CidRecord match[SK_PREDIAL_MATCHES];
    uint32_t count;
    uint32_t first;                   // the first shown row, 0-based
    uint32_t rowsPerPage;
    char prefix[SK_PREDIAL_PREFIX];   // the dial string of the last search that changed the matches
};

// The store (tests look at it; hold SK_PredialLock while reading it beside a running thread).
SkPredialStore& SK_PredialState();
std::mutex& SK_PredialLock();
void SK_PredialReset();

// The walk of the placed-calls list; tests count it.
extern int (*gSkPredialIterate)(CidCollector collector, void* context, uint32_t list,
                                uint32_t flags);

// Searches the placed calls for numbers that begin with text: 1 when the matches changed (a
// fresh search always counts), else 0. Posts kind 23 with list 5 for their presence states.
int SK_PredialSearch(StationContext* st, const char* text, int fresh);
// Rows that fit under a dial input holding the text: 5, 4 or 2.
int SK_PredialRowsPerPage(const char* text);
// Appends the shown page's rows to the call card, each only while `reserve` bytes stay free.
void SK_AppendPredialRows(const SkCallModel& m, SkCardBuf& card, size_t reserve);
// Event 0x7c one row up, 0x7d one row down (dial mode 1 only), then refresh 19.
void SK_PredialPage(StationContext* st, uint32_t event);
// The GUI reports the highlighted row (dial mode 1 only): kept, and the soft keys rebuilt.
void SIG3GUI_Select_PredDial(StationContext* st, uint32_t row);
// A presence state for the placed calls' entry with this BLF id (dial mode 1 only); a change
// on the shown page asks for a redraw.
void SIG3GUI_PredDialUpdateBlfStatus(uint32_t blfId, uint32_t status);
