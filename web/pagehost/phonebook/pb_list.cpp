// /PerDirConfigs: the contacts ten to a page, the search carried as the URL state, and the
// list's buttons.
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "pagehost.h"
#include "pb_build.h"
#include "pb_priv.h"

namespace {

// A copy of one match, taken by keep, so the drawing functions and a later post work on the list
// as it was shown without searching again.
struct Row {
    PerDirRecord record;
    uint8_t match[PERDIR_MATCH_FLAGS];
    bool mark;
};

// Engine thread only: the last prepared list, shared by every browser (a post whose page was
// prepared again since is refused by the engine's form token).
struct ListState {
    char search[kPbSearchMax + 1];
    // The state as it came in the address; prefix puts it into the links so that the search
    // follows from page to page.
    std::string encoded;
    int page;
    int first;
    int total;
    int shown;
    // Size of the whole phone book, whatever the search; the heading shows it, while the pager
    // shows total.
    int entries;
    Row rows[kPbRows];
};
ListState gList{};
// A returned pointer into this string holds only until the next function rebuilds it.
std::string gOut;

const char* const kIcons[PDIR_NUMBER_TYPES] = {"/Images/icon_work", "/Images/icon_home",
                                               "/Images/icon_cell", "/Images/icon_fax"};

std::string prefix() { return pbPrefix(gList.encoded); }

// Called back by perdir_search_multi_fields. Matches before first are passed over and the next
// kPbRows are copied; the result is 1 once the page is full. With first at 20 and ten rows, index
// 20 goes to row 0 and the call for 29 returns 1.
int keep(void*, int index, const PerDirRecord* r, const uint8_t match[PERDIR_MATCH_FLAGS]) {
    if (index < gList.first || gList.shown >= kPbRows)
        return gList.shown >= kPbRows;
    Row& row = gList.rows[gList.shown++];
    row.record = *r;
    std::memcpy(row.match, match, sizeof row.match);
    row.mark = false;
    return gList.shown >= kPbRows;
}

const Row* rowAt(int row) { return row >= 0 && row < gList.shown ? &gList.rows[row] : nullptr; }

const char* heading(RpHandle, int) {
    if (gList.entries == 0)
        return "(No Contacts)";
    if (gList.entries == 1)
        return "(1 Contact)";
    return (gOut = "(" + std::to_string(gList.entries) + " Contacts)").c_str();
}

// The select-all box has no state here: the script ticks the row boxes in the browser, and those
// carry the choice through setMark.
int getCheckAll(RpHandle, int) { return 0; }
void setCheckAll(RpHandle, int, int) {}
int getMark(RpHandle, int row) { return rowAt(row) && rowAt(row)->mark; }
void setMark(RpHandle, int value, int row) {
    if (row >= 0 && row < gList.shown)
        gList.rows[row].mark = value != 0;
}

const char* nameLink(RpHandle, int row) {
    const Row* r = rowAt(row);
    if (!r)
        return "";
    std::string a = "<a href=\"" + prefix() + "/PerDirConfigsEdit?" +
                    std::to_string(r->record.itemId) + "," + std::to_string(gList.page) + "\"";
    const char* hint = r->record.nickname[0] ? r->record.nickname : r->record.company;
    if (hint[0]) {
        // Leaves room for 64 characters that each grow to a six-character escape, and the
        // terminator.
        char esc[64 * 6 + 1];
        perdir_strcpy_to_xml_str(esc, hint, sizeof esc);
        // The title counts towards the limit below with one character more for the closing
        // bracket: a link of 60 and a title of 192 make 253 and fit, a title of 193 does not.
        const std::string title = std::string(" title=\"") + esc + "\"";
        // The tag keeps to 253 characters; a long title is left out.
        if (a.size() + title.size() + 1 <= 253)
            a += title;
    }
    return (gOut = a + ">" + pbDisplayName(r->record, r->match) + "</a>").c_str();
}

const char* icon(RpHandle, int row) {
    const Row* r = rowAt(row);
    if (!r)
        return "";
    // A default phone out of range falls back to the first. The number function does the same, so
    // picture and number belong to the same phone.
    const int d = r->record.defaultPhone < PDIR_NUMBER_TYPES ? r->record.defaultPhone : 0;
    if (!r->record.phone[d][0])
        return "";
    return (gOut = std::string("<img src=\"") + kIcons[d] + "\" alt=\"\" class=\"phoneicon\">")
        .c_str();
}

const char* number(RpHandle, int row) {
    const Row* r = rowAt(row);
    if (!r)
        return "";
    const int d = r->record.defaultPhone < PDIR_NUMBER_TYPES ? r->record.defaultPhone : 0;
    return (gOut = std::string(r->record.phone[d], strnlen(r->record.phone[d], PDIR_NUMBER_MAX)))
        .c_str();
}

const char* pager(RpHandle, int) {
    const std::string base = prefix() + "/PerDirConfigs?1,";
    std::string out;
    if (gList.page > 0)
        out += "<a href=\"" + base + std::to_string(gList.page - 1) +
               "\"><img src=\"/Images/icon_prev_page\" alt=\"Previous\"></a>";
    else
        out += "<img src=\"/Images/icon_prev_page_off\" alt=\"\">";
    char range[64];
    // An empty page reads 0-0. Otherwise positions are shown from 1: first 10, shown 10 and total
    // 25 give 11-20 of 25 with a link onwards, while first 20 with shown 5 gives 21-25 and no
    // link.
    if (gList.total == 0 || gList.shown == 0)
        std::snprintf(range, sizeof range, " <b>%d-%d of %d</b> ", 0, 0, gList.total);
    else
        std::snprintf(range, sizeof range, " <b>%d-%d of %d</b> ", gList.first + 1,
                      gList.first + gList.shown, gList.total);
    out += range;
    if (gList.first + gList.shown < gList.total)
        out += "<a href=\"" + base + std::to_string(gList.page + 1) +
               "\"><img src=\"/Images/icon_next_page\" alt=\"Next\"></a>";
    else
        out += "<img src=\"/Images/icon_next_page_off\" alt=\"\">";
    return (gOut = out).c_str();
}

const char* getSearch(RpHandle, int) { return gList.search; }
void setSearch(RpHandle, const char* v, int) {
    std::snprintf(gList.search, sizeof gList.search, "%.*s", static_cast<int>(kPbSearchMax),
                  v ? v : "");
}

void rowRange(RpHandle, int* first, int* last, int* step) {
    *first = 1;
    *last = gList.shown;
    *step = 1;
}

const RpFormStart kForm = {"/Forms/PerDirConfigs"};
const RpTextField kSearch = {"SearchText", eRpConvExtAscii, 35, 20, getSearch, setSearch,
                             nullptr, nullptr};
const RpCheckbox kCheckAll = {"PerDirCheckAll", getCheckAll, setCheckAll};
const RpCheckbox kMark = {"PerDirCheckbox?", getMark, setMark};
// The four buttons share one name and are told apart by value, so these values must match the
// script and processPerDirConfigs.
const RpButton kSearchButton = {"Submit", "Search"};
const RpButton kNew = {"Submit", "New"};
const RpButton kDelete = {"Submit", "Delete"};
const RpButton kDeleteAll = {"Submit", "DeleteAll"};

// The click handler notes the button before the form is submitted, so validate_form knows which
// question to ask. Search and New go through without one.
const char* const kScript =
    "<script type=\"text/javascript\">\n"
    "var pressed = '';\n"
    "function rows() { return document.querySelectorAll('input[name^=\"PerDirCheckbox\"]'); }\n"
    "function check_all(box) { rows().forEach(function (b) { b.checked = box.checked; }); }\n"
    "function validate_form() {\n"
    "  if (pressed == 'DeleteAll')\n"
    "    return confirm('Proceed to delete ALL contact entries in the Phone Book! Are you sure?');\n"
    "  if (pressed == 'Delete') {\n"
    "    var n = 0;\n"
    "    rows().forEach(function (b) { if (b.checked) n++; });\n"
    "    if (n == 0) { alert('Please select item(s) to Delete.'); return false; }\n"
    "    return confirm(n == 1 ? 'Delete selected contact entry?' : 'Delete selected contact entries?');\n"
    "  }\n"
    "  return true;\n"
    "}\n"
    "(function () {\n"
    "  var f = document.querySelector('form[action=\"/Forms/PerDirConfigs\"]');\n"
    "  if (!f) return;\n"
    "  f.name = 'perdirForm';\n"
    "  f.onsubmit = function () { return validate_form(); };\n"
    "  f.querySelectorAll('input[name=\"Submit\"]').forEach(function (b) {\n"
    "    b.addEventListener('click', function () { pressed = b.value; });\n"
    "  });\n"
    "  var all = f.querySelector('input[name=\"PerDirCheckAll\"]');\n"
    "  if (all) all.addEventListener('click', function () { check_all(all); });\n"
    "})();\n"
    "</script>\n";

const RpItem* listContent() {
    PbBuilder row;
    row.html("<tr class=\"contact\"><td>");
    row.item(eRpItemCheckbox, &kMark);
    row.html("</td><td class=\"name\">");
    row.text(nameLink, true);
    row.html("</td><td class=\"icon\">");
    row.text(icon, true);
    row.html("</td><td class=\"number\">");
    row.text(number, false);
    row.html("</td></tr>\n");
    const RpItem* rows = row.done();

    PbBuilder b;
    b.item(eRpItemFormStart, &kForm);
    b.html("<table class=\"phonebook\" border=\"0\" cellpadding=\"3\">\n"
           "<tr bgcolor=\"#669999\"><td colspan=\"4\"><font color=\"#FFFFFF\"><b>Phone Book "
           "</b></font><span id=\"count\">");
    b.text(heading, false);
    b.html("</span></td></tr>\n<tr><td colspan=\"4\"><img src=\"/Images/icon_search\" alt=\"\"> ");
    b.spaced({{eRpItemText, &kSearch}, {eRpItemSubmit, &kSearchButton}});
    b.html("</td></tr>\n<tr><th>");
    b.item(eRpItemCheckbox, &kCheckAll);
    b.html("</th><th>Name</th><th></th><th>Number</th></tr>\n");
    b.repeat(rowRange, rows);
    b.html("<tr><td colspan=\"4\" class=\"pager\">");
    b.text(pager, true);
    b.html("</td></tr>\n<tr><td colspan=\"4\" align=\"center\">");
    b.spaced({{eRpItemSubmit, &kNew}, {eRpItemSubmit, &kDelete}, {eRpItemSubmit, &kDeleteAll}});
    b.html("</td></tr>\n</table>\n");
    b.item(eRpItemFormEnd, nullptr);
    b.html(kScript);
    return b.done();
}

const RpItem* listItems() { return framedPage(listContent()); }

void redirect(RpHandle h, const std::string& url) { WPRedirectToHttps(h, url.c_str()); }

void preparePerDirConfigs(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageDirectory, 0);
    if (!pbGuards(h, 18))
        return;
    uint32_t values[8] = {};
    const int n = RpGetIndexValues(h, values, 8);
    // The last two values are mode and page; mode is taken here only for the log, as pbPlanPage is
    // given the values itself.
    const uint32_t mode = n >= 2 ? values[n - 2] : 1;
    phLog(LOG_DEBUG, "%s: index=%d, page=%d\n", "preparePerDirConfigs", static_cast<int>(mode),
          n >= 1 ? static_cast<int>(values[n - 1]) : 1);
    const int entries = perdir_get_count_sorted_item(0);
    const PbPaging p = pbPlanPage(values, n > 0 ? n : 0, entries);
    std::memset(gList.search, 0, sizeof gList.search);
    gList.encoded.clear();
    gList.page = p.page;
    gList.first = p.first;
    gList.entries = entries;
    // A state that is empty, too long or cannot be decoded leaves both search fields empty, as
    // cleared above, so the search runs with no text.
    if (p.keepSearch) {
        const std::string state = RpGetUrlState(h);
        std::string plain;
        if (!state.empty() && state.size() <= kPbStateMax && pbDecodeState(state, plain)) {
            gList.encoded = state;
            std::snprintf(gList.search, sizeof gList.search, "%.*s",
                          static_cast<int>(kPbSearchMax), plain.c_str());
        }
    }
    // shown has to be 0 and first has to be set before the search starts, since keep fills the
    // rows through them.
    gList.total = gList.shown = 0;
    std::memset(gList.rows, 0, sizeof gList.rows);
    gList.total = perdir_search_multi_fields(gList.search, gList.first, keep, nullptr);
}

// Works on gList as the last prepare left it, with the marks and search text that setMark and
// setSearch took from the post.
void processPerDirConfigs(RpHandle h) {
    if (!pbGuards(h, 18))
        return;
    const char* b = RpGetSubmitButtonValue(h);
    const std::string button = b ? b : "";
    phLog(LOG_DEBUG, "%s: button='%s', first=%d, page_count=%d, search='%s'\n",
          "processPerDirConfigs", button.c_str(), gList.first, gList.shown, gList.search);
    const std::string page = std::to_string(gList.page);
    if (button == "New") {
        // A full phone book leads to a status page; otherwise the editor is opened with 0 where
        // nameLink puts the id of the entry.
        if (perdir_get_count_sorted_item(0) > PERDIR_MAX_ENTRIES - 1)
            pbStatus(h, 18, 2);
        else
            redirect(h, prefix() + "/PerDirConfigsEdit?0," + page);
    } else if (button == "DeleteAll") {
        gDir_delete_all(0);
        // The address leaves out the prefix, so the old search is dropped.
        redirect(h, "/PerDirConfigs?0,0");
    } else if (button == "Delete") {
        // Entries are deleted by id, not by position, so one deletion cannot shift the target of
        // the next. Id 0 is passed over; New uses it for a contact that does not exist yet.
        for (int i = 0; i < gList.shown; i++)
            if (gList.rows[i].mark && gList.rows[i].record.itemId != 0)
                perdir_delete_entry(gList.rows[i].record.itemId);
        redirect(h, prefix() + "/PerDirConfigs?1," + page);
    } else if (button == "Import") {
        redirect(h, prefix() + "/PerDirConfigsImport?" + page);
    } else {
        // Search lands here, as does any other button text or none. encoded must be set before
        // prefix reads it, and the result starts at page 0 because the old page may not exist for
        // the new search.
        gList.encoded = pbEncodeState(gList.search);
        redirect(h, prefix() + "/PerDirConfigs?1,0");
    }
}

}  // namespace

// The form path has no items to draw: its handler answers with a redirect or a status page.
const SitePage kPbListPages[] = {
    {"/PerDirConfigs", preparePerDirConfigs, listItems},
    {"/Forms/PerDirConfigs", processPerDirConfigs, nullptr},
};
const size_t kPbListPageCount = sizeof kPbListPages / sizeof kPbListPages[0];
