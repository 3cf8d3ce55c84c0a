// The module's table, the guards every phone-book page applies first, and the export hook.
#include <cstdio>
#include <vector>

#include "pagehost.h"
#include "pb_priv.h"

void pbStatus(RpHandle h, int section, int message) {
    char url[40];
    // 40 bytes are enough for any two ints: 15 for the path, up to 11 for each number, the comma
    // and the NUL make 39.
    std::snprintf(url, sizeof url, "/StatusMessage?%d,%d", section, message);
    WPRedirectToHttps(h, url);
}

bool pbGuards(RpHandle h, int section) {
    if (!allowDirectory(h))
        return false;   // 18,1 whatever the section
    // False means the answer has been sent and the caller must simply return. While the directory
    // is still loading, section 18 shows message 3 and the others message 2.
    if (gDir_get_status() <= PDIR_LOADING) {
        pbStatus(h, section, section == 18 ? 3 : 2);
        return false;
    }
    return true;
}

const SitePage* phonebookPages(size_t* count) {
    // Built on the first call only, so the hook is added once and the returned pointer stays
    // valid.
    static const std::vector<SitePage> pages = [] {
        std::vector<SitePage> all;
        for (size_t i = 0; i < kPbListPageCount; i++)
            all.push_back(kPbListPages[i]);
        for (size_t i = 0; i < kPbEditPageCount; i++)
            all.push_back(kPbEditPages[i]);
        for (size_t i = 0; i < kPbImportPageCount; i++)
            all.push_back(kPbImportPages[i]);
        phFilesAddServedHook(pbExportServed);
        return all;
    }();
    *count = pages.size();
    return pages.data();
}

#include "pb_build.h"

namespace {
// Deques, because push_back leaves existing elements where they are; the item lists hold pointers
// into them.
std::deque<std::string> gTexts;
std::deque<std::vector<RpItem>> gLists;
std::deque<RpDynamicText> gDynamic;
std::deque<RpRepeatGroup> gGroups;
}  // namespace

void PbBuilder::html(std::string text) {
    gTexts.push_back(std::move(text));
    items.push_back({eRpItemStatic, gTexts.back().c_str()});
}

void PbBuilder::text(RpTextGet get, bool markup) {
    gDynamic.push_back({get, static_cast<uint8_t>(markup ? 1 : 0)});
    items.push_back({eRpItemDynamic, &gDynamic.back()});
}

void PbBuilder::spaced(std::initializer_list<RpItem> controls) {
    for (const RpItem& c : controls) {
        if (&c != controls.begin())
            html(" ");
        items.push_back(c);
    }
}

void PbBuilder::repeat(RpRepeatRange range, const RpItem* rows) {
    gGroups.push_back({range, rows});
    items.push_back({eRpItemRepeat, &gGroups.back()});
}

const RpItem* PbBuilder::done() {
    items.push_back({eRpItemEnd, nullptr});
    // Moving the vector keeps its array, and gLists owns it from here on.
    gLists.push_back(std::move(items));
    return gLists.back().data();
}
