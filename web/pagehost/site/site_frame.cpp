// The page frame: templates cut into the engine's items, and the frame's
// dynamic texts (product title, device name, menu, line heading).
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "mosk_line.h"
#include "ph_site.h"

// The table ends with an entry whose name is null, where siteTemplate stops.
struct SiteTemplateEntry {
    const char* name;
    const char* text;
};
extern const SiteTemplateEntry kSiteTemplates[];

namespace {

// Built once before the engine starts; read-only afterwards.
std::deque<std::string> gTexts;
// Deques, because push_back leaves existing elements in place: items hold pointers into the texts,
// and callers hold pointers into the lists.
std::deque<std::vector<RpItem>> gLists;

// Markup getters return a buffer that stays valid until the next call
// (the engine copies it at once).
std::string gOut;

std::string escaped(const char* text) {
    // Room for six output bytes per input character, as "&quot;" needs, plus the terminator; the
    // result is then cut to the length the escape call returns.
    std::string out(std::strlen(text) * 6 + 1, '\0');
    out.resize(RpHtmlEscape(text, out.data(), out.size()));
    return out;
}

const char* getTitle(RpHandle, int) { return (gOut = escaped(productTitle())).c_str(); }
const char* getDevice(RpHandle, int) { return (gOut = escaped(deviceName())).c_str(); }
const char* getPhoneDn(RpHandle, int) {
    // Zeroed first, so the heading is empty if the call writes nothing.
    char dn[LINE_NUMBER_MAX + 4] = {};
    getPrimaryLineNumber(dn, sizeof dn);
    return (gOut = escaped(dn)).c_str();
}
const char* getMenu(RpHandle, int) {
    // The menu builders append, so the previous menu must be cleared first.
    gOut.clear();
    buildMenu(siteCurrent().pageCode, siteCurrent().pageArg, gOut);
    return gOut.c_str();
}

const char* getStatusTitle(RpHandle, int) { return statusState().title.c_str(); }
const char* getStatusText(RpHandle, int) { return statusState().text.c_str(); }

struct Named {
    const char* name;
    RpDynamicText text;
};
// Items keep the address of each entry's text member, so this table must stay in place for the
// program's life.
const Named kDynamic[] = {
    {"productTitle", {getTitle, 1}},   {"deviceName", {getDevice, 1}},
    {"phoneDn", {getPhoneDn, 1}},      {"menu", {getMenu, 1}},
    {"statusTitle", {getStatusTitle, 1}}, {"statusText", {getStatusText, 1}},
};

// Stands in for null content, so that a group item has a list to point to.
const RpItem kEmpty[] = {{eRpItemEnd, nullptr}};

}  // namespace

const char* siteTemplate(const char* name) {
    for (const SiteTemplateEntry* t = kSiteTemplates; t->name; t++)
        if (std::strcmp(t->name, name) == 0)
            return t->text;
    return nullptr;
}

// "<b>{{menu}}</b>" becomes static "<b>", the menu getter, static "</b>" and the end item. An
// unknown template gives a list with the end item alone. Nothing is released, so each call adds to
// the kept texts and lists.
const RpItem* templateItems(const char* name, const RpItem* content) {
    const char* text = siteTemplate(name);
    std::vector<RpItem> items;
    std::string rest = text ? text : "";
    for (;;) {
        const size_t open = rest.find("{{");
        const size_t close = open == std::string::npos ? open : rest.find("}}", open);
        // Covers both no further marker and a "{{" that is never closed; the remainder is then
        // kept as plain text.
        if (close == std::string::npos) {
            if (!rest.empty()) {
                gTexts.push_back(rest);
                items.push_back({eRpItemStatic, gTexts.back().c_str()});
            }
            break;
        }
        if (open > 0) {
            gTexts.push_back(rest.substr(0, open));
            items.push_back({eRpItemStatic, gTexts.back().c_str()});
        }
        // For "{{menu}}" open is 0 and close is 6, so four characters are taken from position 2.
        const std::string key = rest.substr(open + 2, close - open - 2);
        if (key == "content") {
            items.push_back({eRpItemGroup, content ? content : kEmpty});
        } else {
            // A name not in the table adds no item, and its marker disappears from the page.
            for (const Named& n : kDynamic)
                if (key == n.name)
                    items.push_back({eRpItemDynamic, &n.text});
        }
        rest.erase(0, close + 2);
    }
    items.push_back({eRpItemEnd, nullptr});
    // The vector isn't changed after the move, so its data pointer holds.
    gLists.push_back(std::move(items));
    return gLists.back().data();
}

const RpItem* frameHead() {
    static const RpItem* items = templateItems("frame_head", nullptr);
    return items;
}

const RpItem* frameFoot() {
    static const RpItem* items = templateItems("frame_foot", nullptr);
    return items;
}

// The list nests three groups, so all pages share the same head and foot lists.
const RpItem* framedPage(const RpItem* content) {
    gLists.push_back({{eRpItemGroup, frameHead()},
                      {eRpItemGroup, content ? content : kEmpty},
                      {eRpItemGroup, frameFoot()},
                      {eRpItemEnd, nullptr}});
    return gLists.back().data();
}
