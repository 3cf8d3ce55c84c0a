// The predial list: the match store over the placed-calls list, fresh search and narrowing,
// paging, the rows of the call card and the presence states of the matches.
#include "sk_predial.h"

#include <syslog.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Keeps the placed calls whose numbers begin with the text being typed and turns a window of them
// into menu rows. A search either narrows the stored matches in place or walks the list again,
// then posts an event for their presence states. Paging moves the first row of the window, and
// incoming states are written into the stored entries. These steps share gStore under gLock, and
// the events and refreshes that follow go out after the lock is released.
std::mutex gLock;
SkPredialStore gStore = {{}, 0, 0, SK_PREDIAL_ROWS, {}};

// State of one walk: count is both the number of matches so far and the next free index in out,
// which the searching function owns.
struct SearchContext {
    const char* text;
    size_t length;
    uint32_t count;
    uint32_t maximum;
    CidRecord* out;
};

// strncmp stops at the end of a shorter number, so "55" does not match the text "555".
bool beginsWith(const char* number, const char* text, size_t length) {
    return strncmp(number, text, length) == 0;
}

uint32_t dialModeOf(StationContext* st) {
    if (!st)
        return 0;
    SkCallLock g(SK_CallTableLock());
    return st->calls.dialMode;
}

}  // namespace

int (*gSkPredialIterate)(CidCollector, void*, uint32_t, uint32_t) = SIG3GUI_iterateCidList;

SkPredialStore& SK_PredialState() { return gStore; }
std::mutex& SK_PredialLock() { return gLock; }

void SK_PredialReset() {
    std::lock_guard<std::mutex> g(gLock);
    memset(&gStore, 0, sizeof gStore);
    // The memset leaves 0 rows per page, which would show no row until the next search set it
    // again.
    gStore.rowsPerPage = SK_PREDIAL_ROWS;
}

// Returns 1 while out has room and 0 once it is full. The check of count before the copy also
// keeps a further call after that 0 from writing past the array.
int SK_PredialCidCallback(void* context, CidRecord* entry) {
    auto* c = static_cast<SearchContext*>(context);
    if (!c || !entry)
        return 1;
    if (c->count < c->maximum) {
        // Terminates the caller's record in place, because the comparison below needs a bounded
        // string.
        entry->number[sizeof entry->number - 1] = 0;
        if (c->length == 0 || beginsWith(entry->number, c->text, c->length))
            c->out[c->count++] = *entry;
    }
    return c->count < c->maximum ? 1 : 0;
}

// Takes 12 characters to an input line, each line costing 30 of 140 units and each row 20. So 12
// characters give 110 / 20 = 5 rows, 13 give 80 / 20 = 4, and 25 give 50 / 20 = 2.
int SK_PredialRowsPerPage(const char* text) {
    const int len = text ? static_cast<int>(strlen(text)) : 0;
    int lines = (len + 11) / 12;
    if (lines < 1)
        lines = 1;
    return (140 - 30 * lines) / 20;
}

int SK_PredialSearch(StationContext* st, const char* text, int fresh) {
    (void)st;
    const char* t = text ? text : "";
    const size_t length = strlen(t);
    int changed = 0;
    {
        std::lock_guard<std::mutex> g(gLock);
        gStore.first = 0;
        gStore.rowsPerPage = static_cast<uint32_t>(SK_PredialRowsPerPage(t));
    }
    SK_Screen().predialHighlight = 1;
    bool walk;
    {
        std::lock_guard<std::mutex> g(gLock);
        const size_t plen = strlen(gStore.prefix);
        // Narrowing is right only if the stored matches are complete for a prefix of the new text.
        // A full store of 100 may have cut matches off, and going from "555" back to "55" needs
        // entries dropped earlier, so both walk again. After a reset the empty store passes this
        // test, so the first search must set fresh.
        walk = fresh || gStore.count > 99 || plen > length || strncmp(gStore.prefix, t, plen) != 0;
        if (!walk) {
            // Compacts in place: kept never runs ahead of i, so no entry is overwritten before it
            // has been read.
            uint32_t kept = 0;
            for (uint32_t i = 0; i < gStore.count; ++i)
                if (beginsWith(gStore.match[i].number, t, length)) {
                    if (kept != i)
                        gStore.match[kept] = gStore.match[i];
                    ++kept;
                }
            changed = kept != gStore.count;
            gStore.count = kept;
        }
    }
    if (walk) {
        // The walk runs without the lock: the list calls back into the platform.
        auto found = std::make_unique<CidRecord[]>(SK_PREDIAL_MATCHES);
        SearchContext c{t, length, 0, SK_PREDIAL_MATCHES, found.get()};
        gSkPredialIterate(SK_PredialCidCallback, &c, CID_LIST_PLACED, 0x11000000u);
        std::lock_guard<std::mutex> g(gLock);
        memcpy(gStore.match, found.get(), sizeof(CidRecord) * c.count);
        gStore.count = c.count;
        changed = 1;
    }
    // When narrowing drops nothing the shorter prefix stays, and it still describes the same
    // matches: after "55" and "555" with equal results, a return to "55" needs no walk.
    if (changed) {
        std::lock_guard<std::mutex> g(gLock);
        snprintf(gStore.prefix, sizeof gStore.prefix, "%s", t);
    }
    // Posted even when the matches stayed the same.
    SK_PostEvent(0, 0x50000u | SK_EV_BLF_FRESH);
    return changed;
}

void SK_AppendPredialRows(const SkCallModel& m, SkCardBuf& card, size_t reserve) {
    std::lock_guard<std::mutex> g(gLock);
    char rowText[SK_CARD_ROW_MAX];
    SkCardBuf row;
    for (uint32_t i = gStore.first; i < gStore.count && i < gStore.first + gStore.rowsPerPage; ++i) {
        const CidRecord& e = gStore.match[i];
        // One byte longer than the fields, and filled with a bounded "%.*s", so a field without a
        // terminator is still read safely within its size.
        char number[sizeof e.number + 1], name[sizeof e.name + 1];
        snprintf(number, sizeof number, "%.*s", static_cast<int>(sizeof e.number), e.number);
        snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof e.name), e.name);
        SK_CardInit(row, rowText, sizeof rowText);
        SK_CardPut(row, "<item type=\"menu\" ");
        // The edge rows carry the paging events. With 7 matches, 5 rows and first at 1, row index
        // 1 gets page up, and index 5 gets page down because index 6 is still below it.
        if (i == gStore.first && i > 0)
            SK_CardPut(row, " onnavup=\"event=BASIC_PAGE_UP\"");
        else if (i + 1 == gStore.first + gStore.rowsPerPage && i + 1 < gStore.count)
            SK_CardPut(row, " onnavdown=\"event=BASIC_PAGE_DOWN\"");
        // The event number counts from 1 over the whole match list, not within the page.
        SK_CardPrintf(row, "  onhilite=\"event=SET_PREDIAL%u&amp;amp;phone=", i + 1);
        SK_CardText(row, number, true);
        SK_CardPut(row, "&amp;amp;name=");
        SK_CardText(row, name, true);
        SK_CardPut(row, "&amp;amp;curinput=");
        SK_CardText(row, m.dialled, true);
        SK_CardPut(row, "\" onpick=\"event=DIAL_PREDDIAL&amp;amp;phone=");
        SK_CardText(row, number, true);
        SK_CardPut(row, "&amp;amp;reason=onhook\" flags=\"u\">\n");
        switch (e.status) {
        case 2: SK_CardPut(row, "<icon id=\"icon_blfbusy.png\"/>"); break;
        case 1: SK_CardPut(row, "<icon id=\"icon_blf.png\"/>"); break;
        case 3: SK_CardPut(row, "<icon id=\"icon_blfdnd.png\"/>"); break;
        case 4: SK_CardPut(row, "<icon id=\"ringin.png\" nframe=\"7\" delay=\"1\" />"); break;
        default: SK_CardPut(row, "<icon id=\"icon_speeddial.png\"/>"); break;
        }
        SK_CardText(row, number);
        if (name[0] && strcmp(name, number) != 0) {
            SK_CardPut(row, " ");
            SK_CardText(row, name);
        }
        SK_CardPut(row, "</item>\n");
        // A row is built apart and added whole or not at all, so a lack of room cannot leave half
        // an item in the card.
        if (row.full || !SK_CardRow(card, row, reserve))
            syslog(LOG_WARNING, "call card: predial row %u left out, no room\n", i + 1);
    }
}

void SK_PredialPage(StationContext* st, uint32_t event) {
    if (dialModeOf(st) != 1)
        return;
    {
        std::lock_guard<std::mutex> g(gLock);
        if (event == 0x7c && gStore.first > 0)
            --gStore.first;
        else if (event == 0x7d && static_cast<int64_t>(gStore.first) <
                                      static_cast<int64_t>(gStore.count) - gStore.rowsPerPage)
            ++gStore.first;
    }
    SK_PostGuiRefresh(SK_REFRESH_REDRAW_NOW);
}

void SIG3GUI_Select_PredDial(StationContext* st, uint32_t row) {
    if (dialModeOf(st) != 1)
        return;
    syslog(LOG_DEBUG, "%s: PredDial selection = %u\n", "SIG3GUI_Select_PredDial", row);
    SK_Screen().predialSelection = row;
    SK_PostSoftKeyCard(st, -1);
}

void SIG3GUI_PredDialUpdateBlfStatus(uint32_t blfId, uint32_t status) {
    // The dial mode is read under the call-table lock and that lock released before gLock is
    // taken, so the two are not nested here.
    if (dialModeOf(SK_GetStation(0)) != 1)
        return;
    bool shown = false;
    {
        std::lock_guard<std::mutex> g(gLock);
        for (uint32_t i = 0; i < SK_PREDIAL_MATCHES; ++i) {
            CidRecord& e = gStore.match[i];
            if (e.id != blfId)
                continue;
            if (e.status != status) {
                syslog(LOG_DEBUG, "%s:BLF status %u for phone %.24s\n",
                       "SIG3GUI_PredDialUpdateBlfStatus", status, e.number);
                e.status = status;
                // Only a changed state inside the window needs a redraw; a change elsewhere is
                // just stored for when its row is shown.
                shown = gStore.first <= i && i < gStore.first + gStore.rowsPerPage;
            }
            break;
        }
    }
    if (shown)
        SK_PostGuiRefresh(SK_REFRESH_REDRAW);
}
