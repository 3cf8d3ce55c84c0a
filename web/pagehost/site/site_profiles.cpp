// The profile list (enable or disable each WLAN profile), its read-only twin
// and the radio's frame counters.
#include <syslog.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "airlink.h"
#include "mosk_cfg.h"
#include "mosk_status.h"
#include "ph_site.h"
#include "site_pages.h"

namespace {

// kRowGetters lists its instances by hand and the loop in kListScript counts to 4, so both must
// change together with this number.
constexpr int kProfiles = 4;

struct ListRow {
    char name[33];
    char ssid[33];
    uint8_t enabled;
    // "Inactive" needs exactly these 9 bytes, terminator included; a longer status word would need
    // a larger field.
    char status[9];
};

// Engine thread only: filled by each preparation; the checkboxes' setters
// write the marks of a submission.
ListRow gRows[kProfiles] = {};
// Set by setMark while a form is read, consumed by processProfileList and reset by
// prepareProfileList. A box whose setter has not run since the reset counts as unticked.
bool gMarks[kProfiles] = {};
WlanStatistics gStats = {};

// snprintf cuts the text to 32 characters and terminates it, so a profile name from a 64-byte
// array may appear shortened.
void copyText(char* to, const char* from) {   // 33-byte fields
    std::snprintf(to, 33, "%s", from);
}

// The profile in use by the status record, -1 when none (or no record).
int selectedFromStatus() {
    StatusInfo st{};
    if (!getStatusInfo(&st))
        return -1;
    // The range is checked here so that the result can index gRows; a value such as 4 is reported
    // as -1, like a missing record.
    return st.selectedProfile >= 0 && st.selectedProfile < kProfiles ? st.selectedProfile : -1;
}

// One profile's row; false (the row unchanged) when it cannot be read.
bool readRow(int i) {
    // Reads into locals first, so that a failed read leaves the row as it was.
    WlanProfile p{};
    char name[64] = {};
    if (!getWlanProfileNew(&p, name, i))
        return false;
    name[sizeof name - 1] = '\0';
    copyText(gRows[i].name, name);
    p.ssid[sizeof p.ssid - 1] = '\0';
    copyText(gRows[i].ssid, p.ssid);
    gRows[i].enabled = p.enabled;
    // Each row that is read starts as inactive. markActive must therefore run after the rows are
    // filled, or its mark would be overwritten.
    copyText(gRows[i].status, "Inactive");
    return true;
}

// Accepts the -1 of selectedFromStatus and then changes nothing, so callers need no test of their
// own.
void markActive(int selected) {
    if (selected >= 0 && selected < kProfiles)
        copyText(gRows[selected].status, "Active");
}

// The row number is a template parameter because these getters take nothing that tells them their
// row. Each row thus gets its own function, with its own address to store in an item.
template <int N>
const char* getName(RpHandle, int) {
    return gRows[N].name;
}
template <int N>
const char* getSsid(RpHandle, int) {
    return gRows[N].ssid;
}
template <int N>
const char* getStatus(RpHandle, int) {
    return gRows[N].status;
}
template <int N>
const char* getYesNo(RpHandle, int) {
    // Only the exact value 1 counts as enabled, here and in getEnabled; any other number reads
    // "No".
    return gRows[N].enabled == 1 ? "Yes" : "No";
}
template <int N>
int getEnabled(RpHandle, int) {
    return gRows[N].enabled == 1;
}
// Records the tick only. Neither gRows nor the stored profile changes until processProfileList
// runs.
template <int N>
void setMark(RpHandle, int value, int) {
    gMarks[N] = value != 0;
}
// Submitted hidden values are ignored.
void ignoreText(RpHandle, const char*, int) {}

// Items built once before the engine starts; read-only afterwards.
std::deque<std::string> gTexts;
// Items point at elements of these containers, and a deque does not move its elements when others
// are added at the end. Replacing one with a vector could leave earlier items with dangling
// pointers.
std::deque<std::vector<RpItem>> gLists;
std::deque<RpDynamicText> gDynamic;
std::deque<RpTextField> gFields;
std::deque<RpCheckbox> gBoxes;

// Collects the items of one page in output order, while the data they point at goes into the
// deques above. The builder itself can therefore be a local variable that ends with the building
// function.
struct Builder {
    std::vector<RpItem> items;
    void html(std::string text) {
        // The string is moved into the deque first and the pointer is taken from the stored copy;
        // a pointer into the parameter would die with this call.
        gTexts.push_back(std::move(text));
        items.push_back({eRpItemStatic, gTexts.back().c_str()});
    }
    void text(RpTextGet get) {
        gDynamic.push_back({get, 0});
        items.push_back({eRpItemDynamic, &gDynamic.back()});
    }
    void item(RpItemKind kind, const void* data) { items.push_back({kind, data}); }
    // Adds the end marker and moves the list to permanent storage. It must come last and once, as
    // the moved vector no longer holds the page.
    const RpItem* done() {
        items.push_back({eRpItemEnd, nullptr});
        gLists.push_back(std::move(items));
        return gLists.back().data();
    }
};

struct RowGetters {
    RpTextGet name, ssid, status, yesNo;
    RpBoolGet enabled;
    RpBoolSet mark;
};
template <int N>
constexpr RowGetters rowGetters() {
    // The order must match the members of RowGetters. Four of them share one type, so the compiler
    // would not notice name and ssid being swapped.
    return {getName<N>, getSsid<N>, getStatus<N>, getYesNo<N>, getEnabled<N>, setMark<N>};
}
// Bridges the run-time row number of the loops to the compile-time parameter: kRowGetters[2] holds
// the functions made for N = 2.
const RowGetters kRowGetters[kProfiles] = {rowGetters<0>(), rowGetters<1>(), rowGetters<2>(),
                                           rowGetters<3>()};

// The name, SSID and status cells that end a row of either list.
void rowEnd(Builder& b, const RowGetters& g) {
    // Both callers leave a table cell open, so the first piece closes it before starting the name
    // cell.
    b.html("</td><td class=\"name\">");
    b.text(g.name);
    b.html("</td><td class=\"ssid\">");
    b.text(g.ssid);
    b.html("</td><td class=\"status\">");
    b.text(g.status);
    b.html("</td></tr>\n");
}

// The title spans 5 columns, which is the width of both lists that share this head.
const char* kTableHead =
    "<table width=\"520\" border=\"0\" cellspacing=\"1\" cellpadding=\"3\" class=\"profiles\">\n"
    "<tr bgcolor=\"#669999\"><td colspan=\"5\"><font color=\"#FFFFFF\"><b>Network Profiles"
    "</b></font></td></tr>\n";

// Refuses a tick on a profile without an SSID, as the processing would.
const char* kListScript =
    "<script type=\"text/javascript\">\n"
    "function checkSsid(box, n) {\n"
    "  var ssid = document.getElementsByName('phidden' + n)[0];\n"
    "  if (box.checked && ssid && ssid.value.length == 0) {\n"
    "    box.checked = false;\n"
    "    alert('To enable a profile, SSID must be non-zero length');\n"
    "  }\n"
    "}\n"
    "for (var n = 1; n <= 4; n++) {\n"
    "  var box = document.getElementsByName('ProfileEnabled' + n)[0];\n"
    "  if (box) box.onclick = (function (b, k) { return function () { checkSsid(b, k); }; })"
    "(box, n);\n"
    "}\n"
    "</script>\n";

// Items keep the addresses of this form and of the button below, so they live at namespace scope
// and not inside listContent.
const RpFormStart kListForm = {"/Forms/NetworkProfiles"};
const RpButton kSave = {"Save", "Save"};

const RpItem* listContent() {
    Builder b;
    b.item(eRpItemFormStart, &kListForm);
    b.html(std::string(kTableHead) +
           "<tr><td><b>Enabled</b></td><td><b>Profile</b></td><td><b>Name</b></td>"
           "<td><b>SSID</b></td><td><b>Status</b></td></tr>\n");
    for (int i = 0; i < kProfiles; i++) {
        const int n = i + 1;
        const RowGetters& g = kRowGetters[i];
        // The box goes in with a null name, which is filled in two lines later once the string has
        // its final place in gTexts.
        gBoxes.push_back({nullptr, g.enabled, g.mark});
        gTexts.push_back("ProfileEnabled" + std::to_string(n));
        gBoxes.back().name = gTexts.back().c_str();
        gTexts.push_back("phidden" + std::to_string(n));
        // This hidden field carries the row's SSID to the browser so that the script can test its
        // length. What comes back is dropped by ignoreText, because processing reads the stored
        // SSID instead.
        gFields.push_back({gTexts.back().c_str(), eRpConvPlain, 32, 32, g.ssid, ignoreText,
                           nullptr, nullptr});
        b.html("<tr id=\"profile" + std::to_string(n) + "\"><td>");
        b.item(eRpItemCheckbox, &gBoxes.back());
        b.html("</td><td><a href=\"/NetworkProfile?" + std::to_string(n) + "\">Profile " +
               std::to_string(n) + "</a>");
        b.item(eRpItemHidden, &gFields.back());
        rowEnd(b, g);
    }
    b.html("<tr><td colspan=\"5\" align=\"center\">");
    b.item(eRpItemSubmit, &kSave);
    b.html("</td></tr>\n</table>\n");
    b.item(eRpItemFormEnd, nullptr);
    // Placed after the form because the script looks up the checkboxes as soon as it runs; they
    // must already be in the page by then.
    b.html(kListScript);
    return b.done();
}

const RpItem* informationContent() {
    Builder b;
    b.html(std::string(kTableHead) +
           "<tr><td><b>Profile</b></td><td><b>Enabled</b></td><td><b>Name</b></td>"
           "<td><b>SSID</b></td><td><b>Status</b></td></tr>\n");
    for (int i = 0; i < kProfiles; i++) {
        const int n = i + 1;
        const RowGetters& g = kRowGetters[i];
        b.html("<tr id=\"profile" + std::to_string(n) +
               "\"><td><a href=\"/NetworkProfileInformation?" + std::to_string(n) +
               "\">Profile " + std::to_string(n) + "</a></td><td class=\"enabled\">");
        b.text(g.yesNo);
        rowEnd(b, g);
    }
    b.html("</table>\n");
    return b.done();
}

// ---------------------------------------------------------------------------
// Statistics.

// Engine thread only: the getters print into their own cell of this.
char gCounterText[90][12];

// W selects both the counter and the text cell, so the text of one counter is not overwritten by
// another. A 32-bit value has at most 10 digits, which fits the 12 bytes.
template <size_t W>
const char* getCounter(RpHandle, int) {
    std::snprintf(gCounterText[W], sizeof gCounterText[W], "%u", gStats.counter[W]);
    return gCounterText[W];
}
template <size_t... W>
constexpr std::array<RpTextGet, sizeof...(W)> counterGetters(std::index_sequence<W...>) {
    return {getCounter<W>...};
}
// The index sequence 0 to 89 expands into one getter for each counter, so a counter number known
// only at run time can pick its function. The number must stay below 90.
const auto kCounterGetters = counterGetters(std::make_index_sequence<90>());

// The two words are indexes into gStats.counter, each shown beside its label.
struct StatRow {
    const char* left;
    int leftWord;
    const char* right;
    int rightWord;   // -1: empty
};
const StatRow kRx[] = {
    {"Rx OK Frames", 0, "Rx error frames", 4},
    {"Rx unicast frames", 1, "Rx multicast frames", 2},
    {"Rx broadcast frames", 3, "Rx FCS frames", 6},
    {"Rx beacons", 9, "Association Rejects", 10},
    {"Association Timeouts", 11, "Authentication Rejects", 12},
    {"Authentication Timeouts", 13, "", -1},
};
// Shared by both transmit tables; the counters behind the labels differ only by their starting
// index.
const char* const kTxLabels[7][2] = {
    {"Tx OK Frames", "Tx error frames"},
    {"Tx unicast frames", "Tx multicast frames"},
    {"Tx broadcast frames", "RTS fail counter"},
    {"ACK fail counter", "Retries counter"},
    {"Multiple retries counter", "Failed retries counter"},
    {"Tx timeout counter", "Other fail counter"},
    {"Success counter", "Max retry limit counter"},
};

void statCell(Builder& b, const char* label, int word) {
    b.html(std::string("<td>") + label + "</td><td");
    // This test must precede the cast to size_t below, which would turn -1 into a huge index. An
    // empty cell keeps the table four columns wide.
    if (word < 0) {
        b.html("></td>");
        return;
    }
    b.html(" id=\"w" + std::to_string(word) + "\" align=\"right\">");
    b.text(kCounterGetters[static_cast<size_t>(word)]);
    b.html("</td>");
}

void statTable(Builder& b, const char* title, const StatRow* rows, size_t count) {
    b.html(std::string("<table width=\"520\" border=\"0\" cellspacing=\"1\" cellpadding=\"3\">\n"
                       "<tr bgcolor=\"#669999\"><td colspan=\"4\"><font color=\"#FFFFFF\"><b>") +
           title + "</b></font></td></tr>\n");
    for (size_t i = 0; i < count; i++) {
        b.html("<tr>");
        statCell(b, rows[i].left, rows[i].leftWord);
        statCell(b, rows[i].right, rows[i].rightWord);
        b.html("</tr>\n");
    }
    b.html("</table>\n<br>\n");
}

const RpItem* statisticsContent() {
    Builder b;
    statTable(b, "Rx Statistics", kRx, sizeof kRx / sizeof kRx[0]);
    // These rows may be local: statTable copies the labels into stored HTML and keeps only getter
    // pointers, nothing that refers to the arrays.
    StatRow be[7], voice[7];
    for (int r = 0; r < 7; r++) {
        // Each row takes two neighbouring counters. Best effort runs from 31 and 32 at r = 0 to 43
        // and 44 at r = 6; voice does the same from 61 and 62 to 73 and 74.
        be[r] = {kTxLabels[r][0], 31 + 2 * r, kTxLabels[r][1], 32 + 2 * r};
        voice[r] = {kTxLabels[r][0], 61 + 2 * r, kTxLabels[r][1], 62 + 2 * r};
    }
    statTable(b, "Tx Statistics (Best Effort)", be, 7);
    statTable(b, "Tx Statistics (Voice)", voice, 7);
    return b.done();
}

}  // namespace

void prepareProfileList(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageProfileList, 0);
    if (denyIfReadOnly(h))
        return;
    // The rows after a profile that cannot be read keep what they held.
    for (int i = 0; i < kProfiles && readRow(i); i++) {
    }
    // The profile read here serves only as a test that a selection can be read; which row is
    // marked comes from the status record.
    WlanProfile selected{};
    if (getSelectedWlanProfileNew(&selected, nullptr))
        markActive(selectedFromStatus());
    // Clears the ticks of an earlier submission, so that they cannot carry over into the next one.
    for (bool& m : gMarks)
        m = false;
}

// Handles the profiles in order and stops at the first failure. Those before it have already been
// stored by then, so a refusal at profile 3 leaves the new settings of 1 and 2 in place.
void processProfileList(RpHandle h) {
    if (denyIfReadOnly(h))
        return;
    for (int i = 0; i < kProfiles; i++) {
        // The stored profile is read afresh and written back whole, so that only its enabled flag
        // changes.
        WlanProfile p{};
        char name[64] = {};
        if (!getWlanProfileNew(&p, name, i)) {
            phLog(LOG_ERR, "profilesform: profile %d cannot be read", i + 1);
            WPRedirectToHttps(h, "/StatusMessage?0,0");
            return;
        }
        if (gMarks[i]) {
            if (p.ssid[0] == '\0') {
                char url[32];
                // Gives "?1,1", which the status page reads as section 1, message 1: the text
                // about the SSID length, with an OK button back to this list. The "?0,0" used for
                // failures is the general "Process Error".
                std::snprintf(url, sizeof url, "/StatusMessage?%d,1", 1);
                WPRedirectToHttps(h, url);
                return;
            }
            p.enabled = 1;
        } else {
            p.enabled = 0;
        }
        if (!setWlanProfileNew(&p, name, i)) {
            phLog(LOG_ERR, "profilesform: profile %d cannot be stored", i + 1);
            WPRedirectToHttps(h, "/StatusMessage?0,0");
            return;
        }
    }
    WPRedirectToHttps(h, "/NetworkProfiles");
}

void prepareProfileListInformation(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageProfileList, 0);
    // Unlike prepareProfileList, this goes on after a profile that cannot be read, and it neither
    // asks for write permission nor touches the marks.
    for (int i = 0; i < kProfiles; i++)
        readRow(i);
    markActive(selectedFromStatus());
}

void prepareWlanStatistics(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageWlanStats, 0);
    std::memset(&gStats, 0, sizeof gStats);
    if (wlanAPI_get_wlan_statistics(&gStats) != 0) {
        // Cleared a second time because a failed call may have filled part of the record; the page
        // then shows zeros, not a mixture.
        std::memset(&gStats, 0, sizeof gStats);
        phLog(LOG_INFO, "WLAN statistics cannot be read");
    }
}

const RpItem* profileListItems() { return framedPage(listContent()); }
const RpItem* profileListInformationItems() { return framedPage(informationContent()); }
const RpItem* wlanStatisticsItems() { return framedPage(statisticsContent()); }
