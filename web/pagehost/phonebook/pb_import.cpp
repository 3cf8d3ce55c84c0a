// /PerDirConfigsImport with its import, export and Back forms, and the speed-dial pop-up
// /SpeedDialSelection with its page jump.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pagehost.h"
#include "pb_build.h"
#include "pb_priv.h"

namespace {

// Engine thread only: the last prepared import page.
struct ImportState {
    // Zero-based list page that the Back button returns to; 0 when the address gave none or one
    // above 1000.
    int listPage;
    std::string encoded;
    uint32_t handling;   // choice index: 0..2 for options 1..3
    uint32_t match;
    uint32_t type;
};
ImportState gImport{};

// Exports waiting for their download: written on the engine thread, removed by the served
// hook on a file-port worker; gExportLock guards the list.
struct Export {
    std::string path;     // as written
    std::string served;   // as the file port names it
};
std::mutex gExportLock;
std::vector<Export> gExports;

uint32_t getHandling(RpHandle, int) { return gImport.handling; }
// A posted value outside the three options falls back to 2, the merge choice, whose label speaks
// of no deletion. A posted 7 is therefore stored as 2 and reaches perdir_import_from_file as 3.
void setHandling(RpHandle, uint32_t v, int) { gImport.handling = v < 3 ? v : 2; }
uint32_t getMatch(RpHandle, int) { return gImport.match; }
void setMatch(RpHandle, uint32_t v, int) { gImport.match = v < 2 ? v : 0; }
uint32_t getType(RpHandle, int) { return gImport.type; }
void setType(RpHandle, uint32_t v, int) { gImport.type = v < 2 ? v : 0; }

// The position of each text is the stored index, and the handler adds one to it for
// perdir_import_from_file, so the order here must stay in step with the numbering of the
// PERDIR_IMPORT values.
const char* const kHandlingOptions[] = {" DELETE ALL current Contacts before Importing",
                                        " DELETE ONLY the current Contact if matched",
                                        " MERGE current Contact info with Importing data"};
const char* const kMatchOptions[] = {" Using Unique Identifier (UID) value",
                                     " Using Name fields"};
const char* const kTypeOptions[] = {" XML Phone Book format",
                                    " Comma Separated Values (CSV) format"};
const RpChoice kHandling = {"HandleContactButtonGroup", kHandlingOptions, 3, getHandling,
                            setHandling};
const RpChoice kMatch = {"MatchFieldButtonGroup", kMatchOptions, 2, getMatch, setMatch};
const RpChoice kType = {"ExportFileTypeButtonGroup", kTypeOptions, 2, getType, setType};
const RpFileField kFile = {"FileUpload", 31, 0};
const RpFormStart kImportForm = {"/Forms/PerDirConfigsImport"};
const RpFormStart kExportForm = {"/Forms/PerDirConfigsExport"};
const RpFormStart kBackForm = {"/Forms/PerDirConfigsExitImport"};
const RpButton kImport = {"Import", "Import"};
const RpButton kExport = {"Export", "Export"};
const RpButton kBack = {"Back", "Back"};

// The script finds each form by its action and names it in the browser. The empty-file warning
// runs there only, so processPerDirConfigsImport still has to handle a post without a file.
const char* const kImportScript =
    "<script type=\"text/javascript\">\n"
    "[['/Forms/PerDirConfigsImport', 'perdirImportForm'],\n"
    " ['/Forms/PerDirConfigsExport', 'perdirExportForm'],\n"
    " ['/Forms/PerDirConfigsExitImport', 'perdirExitImportForm']].forEach(function (a) {\n"
    "  var f = document.querySelector('form[action=\"' + a[0] + '\"]');\n"
    "  if (f) f.name = a[1];\n"
    "});\n"
    "(function () {\n"
    "  var f = document.forms['perdirImportForm'];\n"
    "  if (!f) return;\n"
    "  f.onsubmit = function () {\n"
    "    if (f.elements['FileUpload'].value == '') {\n"
    "      alert('Please specify a valid filename to Import!');\n"
    "      return false;\n"
    "    }\n"
    "    return true;\n"
    "  };\n"
    "})();\n"
    "</script>\n";

// Import, export and Back are three forms, each closed before the next opens, because HTML forms
// cannot be nested. Export therefore posts the file type but not the contact handling or match
// choices.
const RpItem* importContent() {
    PbBuilder b;
    b.html("<table class=\"phonebookimport\" border=\"0\" cellpadding=\"3\">\n"
           "<tr bgcolor=\"#669999\"><td><font color=\"#FFFFFF\"><b>Phone Book Import</b>"
           "</font></td></tr>\n<tr><td>");
    b.item(eRpItemFormStart, &kImportForm);
    b.html("File: ");
    b.item(eRpItemFile, &kFile);
    b.html("<br>To import CSV, name the file with 32 characters or less and the extension "
           "\".csv\".<br><b>Current Contacts</b><br>");
    b.item(eRpItemRadio, &kHandling);
    b.html("<br><b>Match Contacts</b><br>");
    b.item(eRpItemRadio, &kMatch);
    b.html("<br>");
    b.item(eRpItemSubmit, &kImport);
    b.item(eRpItemFormEnd, nullptr);
    b.html("</td></tr>\n<tr bgcolor=\"#669999\"><td><font color=\"#FFFFFF\"><b>Phone Book "
           "Export</b></font></td></tr>\n<tr><td>");
    b.item(eRpItemFormStart, &kExportForm);
    b.item(eRpItemRadio, &kType);
    b.html("<br>");
    b.item(eRpItemSubmit, &kExport);
    b.item(eRpItemFormEnd, nullptr);
    b.html("</td></tr>\n<tr><td align=\"center\">");
    b.item(eRpItemFormStart, &kBackForm);
    b.item(eRpItemSubmit, &kBack);
    b.item(eRpItemFormEnd, nullptr);
    b.html("</td></tr>\n</table>\n");
    b.html(kImportScript);
    return b.done();
}

const RpItem* importItems() { return framedPage(importContent()); }

// An early return leaves gImport as it was. Past the guards all its fields are set anew, so
// nothing of an earlier import page shows through.
void preparePerDirConfigsImport(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageDirectoryImport, 0);
    if (!pbGuards(h, 20))
        return;
    uint32_t values[8] = {};
    const int n = RpGetIndexValues(h, values, 8);
    // The page is the last index value: an address ending in ?3 gives 3, while no value at all or
    // 1001 gives 0. The bound also keeps the cast to int in range.
    gImport.listPage = n >= 1 && values[n - 1] <= 1000 ? static_cast<int>(values[n - 1]) : 0;
    const std::string state = RpGetUrlState(h);
    std::string plain;
    // Decoding serves only as a check here; the decoded text is dropped and the encoded form is
    // kept for the Back address. The size test comes first, so an overlong state is never given to
    // the decoder.
    gImport.encoded = state.size() <= kPbStateMax && pbDecodeState(state, plain) ? state : "";
    phLog(LOG_DEBUG, "%s: page=%d\n", "preparePerDirConfigsImport", gImport.listPage);
    // The PERDIR constants count from one and the radio buttons from zero, hence the minus one;
    // the handlers add it back.
    gImport.handling = PERDIR_IMPORT_MERGE - 1;
    gImport.match = PERDIR_MATCH_UID - 1;
    gImport.type = PERDIR_EXPORT_XML - 1;
}

// The name of the uploaded file is fetched before the guards run, so that the removal at the end
// also covers a post the guards refuse.
void processPerDirConfigsImport(RpHandle h) {
    char file[256] = {};
    SfUploadedFile(RpGetConnection(h), file, sizeof file);
    if (pbGuards(h, 20)) {
        phLog(LOG_DEBUG, "%s: page=%d, file='%s'\n", "processPerDirConfigsImport",
              gImport.listPage, file);
        // With no file name the import call is skipped and the count is 0, which the status page
        // receives as its first value.
        const int n = file[0] ? perdir_import_from_file(file, static_cast<int>(gImport.handling) + 1,
                                                        static_cast<int>(gImport.match) + 1)
                              : 0;
        char url[48];
        std::snprintf(url, sizeof url, "/StatusMessage?%d,%d,%d", n, 20, 0);
        WPRedirectToHttps(h, url);
    }
    // The uploaded contacts are not left in the served folder.
    if (file[0] && unlink(file) == 0)
        phLog(LOG_DEBUG, "%s removed", file);
}

void processPerDirConfigsExport(RpHandle h) {
    if (!pbGuards(h, 20))
        return;
    char path[256] = {};
    if (perdir_export_to_file(static_cast<int>(gImport.type) + 1, path, sizeof path) != 0) {
        phLog(LOG_ERR, "processPerDirConfigsExport: the phone book was not written");
        RpSetErrorStatus(h, 500, "The phone book could not be exported.");
        return;
    }
    phLog(LOG_DEBUG, "%s: page=%d, file='%s'\n", "processPerDirConfigsExport", gImport.listPage,
          path);
    const std::string url = pbExportUrl(path);
    // Only an address under /FS/ is recorded for removal after the download. The entry goes in
    // before the redirect, since a worker may serve the file as soon as the browser follows it.
    if (url.compare(0, 4, "/FS/") == 0) {
        std::lock_guard<std::mutex> lock(gExportLock);
        // An address of /FS/book.xml loses its first four characters and becomes /htdocs/book.xml,
        // the form pbExportServed compares with.
        gExports.push_back({path, "/htdocs/" + url.substr(4)});
    }
    WPRedirectToHttps(h, url.c_str());
}

void processPerDirConfigsExitImport(RpHandle h) {
    if (!allowDirectory(h))
        return;
    const std::string url =
        pbPrefix(gImport.encoded) + "/PerDirConfigs?1," + std::to_string(gImport.listPage);
    WPRedirectToHttps(h, url.c_str());
}

// --- the speed-dial pop-up ---------------------------------------------------------------------

struct SpeedRow {
    uint32_t number;
    std::string name;   // markup
    uint8_t phoneIndex;
    std::string numberText;
};
// Engine thread only.
struct SpeedState {
    // Carried through each page change in the links, the hidden field and the redirect, since the
    // script hands it to the opener together with the chosen number.
    uint32_t phone;
    uint32_t page;
    uint32_t first;
    // 0 means that no page was typed; setPageNumber never stores 0.
    uint32_t typedPage;
    int rows;
    SpeedRow row[kPbRows];
};
SpeedState gSpeed{};
// Shared by the text functions below. A pointer into it holds only until the next of them rebuilds
// it, so the text has to be used before another is asked for.
std::string gOut;

const char* const kIcons[PDIR_NUMBER_TYPES] = {"/Images/icon_work", "/Images/icon_home",
                                               "/Images/icon_cell", "/Images/icon_fax"};

const SpeedRow* speedAt(int row) { return row >= 0 && row < gSpeed.rows ? &gSpeed.row[row] : nullptr; }

const char* speedButton(RpHandle, int row) {
    const SpeedRow* r = speedAt(row);
    if (!r)
        return "";
    const std::string n = std::to_string(r->number);
    return (gOut = "<button type=\"button\" class=\"spddlbutton\" name=\"SpeedDial\" value=\"" + n +
                   "\" onclick=\"select_this(this)\"" + (r->number == 1 ? " disabled" : "") + ">" +
                   n + "</button>")
        .c_str();
}
const char* speedName(RpHandle, int row) {
    const SpeedRow* r = speedAt(row);
    return r ? r->name.c_str() : "";
}
const char* speedIcon(RpHandle, int row) {
    const SpeedRow* r = speedAt(row);
    if (!r)
        return "";
    const char* src = r->number == 1 ? "/Images/icon_email"
                      : r->phoneIndex < PDIR_NUMBER_TYPES ? kIcons[r->phoneIndex]
                                                          : nullptr;
    return src ? (gOut = std::string("<img src=\"") + src + "\" alt=\"\">").c_str() : "";
}
const char* speedNumber(RpHandle, int row) {
    const SpeedRow* r = speedAt(row);
    return r ? r->numberText.c_str() : "";
}
void speedRange(RpHandle, int* first, int* last, int* step) {
    *first = 1;
    *last = gSpeed.rows;
    *step = 1;
}
uint32_t getPhoneType(RpHandle, int) { return gSpeed.phone; }
void setPhoneType(RpHandle, uint32_t v, int) { gSpeed.phone = v; }
const char* getPageNumber(RpHandle, int) { return (gOut = std::to_string(gSpeed.page)).c_str(); }
void setPageNumber(RpHandle, const char* v, int) {
    // strtol gives 0 for text without a leading number, so abc leads to page 1, and 25 is cut to
    // page 10.
    const long p = std::strtol(v ? v : "", nullptr, 10);
    gSpeed.typedPage = p < 1 ? 1 : p > 10 ? 10 : static_cast<uint32_t>(p);
}
// Page 1 has nothing before it and gets the picture without a link. From page 3 with phone 1 the
// link is /SpeedDialSelection?2,1.
const char* speedPager(RpHandle, int) {
    const std::string phone = std::to_string(gSpeed.phone);
    if (gSpeed.page < 2)
        gOut = "<img src=\"/Images/icon_prev_page_off\" alt=\"\">";
    else
        gOut = "<a href=\"/SpeedDialSelection?" + std::to_string(gSpeed.page - 1) + "," + phone +
               "\"><img src=\"/Images/icon_prev_page\" alt=\"Previous\"></a>";
    return gOut.c_str();
}
const char* speedPagerNext(RpHandle, int) {
    const std::string phone = std::to_string(gSpeed.phone);
    if (gSpeed.page > 9)
        gOut = " of 10 <img src=\"/Images/icon_next_page_off\" alt=\"\">";
    else
        gOut = " of 10 <a href=\"/SpeedDialSelection?" + std::to_string(gSpeed.page + 1) + "," +
               phone + "\"><img src=\"/Images/icon_next_page\" alt=\"Next\"></a>";
    return gOut.c_str();
}

const RpFormStart kSpeedForm = {"/Forms/speeddialSelection"};
const RpTextField kPhoneType = {"InputPhoneType", eRpConvUnsigned, 0, 20, nullptr, nullptr,
                                getPhoneType, setPhoneType};
const RpTextField kPageNumber = {"PageNumber", eRpConvPlain, 2, 2, getPageNumber, setPageNumber,
                                 nullptr, nullptr};

// select_this calls the opener only if that window still exists and has assign_speed_dial, and
// closes the pop-up in either case.
const char* const kSpeedScript =
    "<script type=\"text/javascript\">\n"
    "function select_this(b) {\n"
    "  var p = Number(document.getElementsByName('InputPhoneType')[0].value);\n"
    "  if (window.opener && !window.opener.closed && window.opener.assign_speed_dial)\n"
    "    window.opener.assign_speed_dial(p, b.value);\n"
    "  window.close();\n"
    "}\n"
    "(function () {\n"
    "  var f = document.querySelector('form[action=\"/Forms/speeddialSelection\"]');\n"
    "  if (f) f.name = 'speeddialSelectionForm';\n"
    "  var n = document.getElementsByName('PageNumber')[0];\n"
    "  if (n) n.title = 'Input page# and press ENTER';\n"
    "})();\n"
    "</script>\n";

// The item list is built once, on first use, and kept. That works because it holds no row data:
// the functions named in it read gSpeed when they are called.
const RpItem* speedItems() {
    static const RpItem* items = [] {
        PbBuilder row;
        row.html("<tr class=\"speeddial\"><td>");
        row.text(speedButton, true);
        row.html("</td><td class=\"name\">");
        row.text(speedName, true);
        row.html("</td><td>");
        row.text(speedIcon, true);
        row.html("</td><td class=\"number\">");
        row.text(speedNumber, false);
        row.html("</td></tr>\n");
        const RpItem* rows = row.done();
        PbBuilder b;
        b.html("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Speed Dial "
               "Selection</title></head><body>\n");
        b.item(eRpItemFormStart, &kSpeedForm);
        b.item(eRpItemHidden, &kPhoneType);
        b.html("<table class=\"speeddials\" border=\"0\" cellpadding=\"2\">\n"
               "<tr bgcolor=\"#669999\"><td colspan=\"4\"><font color=\"#FFFFFF\"><b>Speed "
               "Dial Selection</b></font></td></tr>\n");
        b.repeat(speedRange, rows);
        b.html("<tr><td colspan=\"4\" class=\"pager\">");
        b.text(speedPager, true);
        b.html(" ");
        b.item(eRpItemText, &kPageNumber);
        b.text(speedPagerNext, true);
        b.html("</td></tr>\n</table>\n");
        b.item(eRpItemFormEnd, nullptr);
        b.html(kSpeedScript);
        b.html("</body></html>\n");
        return b.done();
    }();
    return items;
}

// Called back by spddial_walk_list; a number outside the page is passed over. With first at 11,
// number 14 lands in row 3. A row that is not reported, or whose contact lacks the given phone,
// keeps the text set before the walk.
int speedReport(void*, uint32_t n, const PerDirRecord* r, uint8_t phone) {
    if (n < gSpeed.first || n - gSpeed.first >= static_cast<uint32_t>(gSpeed.rows))
        return 0;
    SpeedRow& row = gSpeed.row[n - gSpeed.first];
    if (n == 1) {
        row.name = "Voicemail";
        row.numberText = "(reserved)";
        row.phoneIndex = PERDIR_NO_PHONE;
    } else if (r && phone < PDIR_NUMBER_TYPES && r->phone[phone][0]) {
        const uint8_t none[PERDIR_MATCH_FLAGS] = {};
        row.name = pbDisplayName(*r, none);
        // strnlen keeps the copy within the field when the number fills it without a terminator.
        row.numberText.assign(r->phone[phone], strnlen(r->phone[phone], PDIR_NUMBER_MAX));
        row.phoneIndex = phone;
    }
    return 0;
}

void prepareSpeedDialSelection(RpHandle h) {
    if (WPForceHttps(h))
        return;
    if (!allowDirectory(h))
        return;
    uint32_t values[8] = {};
    const int n = RpGetIndexValues(h, values, 8);
    gSpeed.page = pbSpeedPage(values, n > 0 ? n : 0, &gSpeed.phone);
    // Ten rows to a page put page 1 at number 1, page 2 at 11 and page 10 at 91, where only nine
    // rows remain, 91 to 99.
    gSpeed.first = gSpeed.page * kPbRows - 9;
    const uint32_t room = PDIR_SPEED_DIALS - gSpeed.first;   // never beyond 99
    gSpeed.rows = static_cast<int>(room < kPbRows ? room : kPbRows);
    phLog(LOG_DEBUG, "%s: PhoneType=%u, Page=%u\n", "prepareSpeedDialSelection", gSpeed.phone,
          gSpeed.page);
    // Must come before the walk, as speedReport overwrites only the rows it has something for;
    // first and rows must be set by then too.
    for (int i = 0; i < kPbRows; i++)
        gSpeed.row[i] = {gSpeed.first + static_cast<uint32_t>(i), "(Unassigned)", PERDIR_NO_PHONE, ""};
    spddial_walk_list(gSpeed.first, kPbRows, speedReport, nullptr);
}

void processSpeedDialSelection(RpHandle h) {
    if (!allowDirectory(h))
        return;
    // The typed page is used once and cleared, so a later post without a page goes to page 1 and
    // not to an old one.
    const uint32_t page = gSpeed.typedPage ? gSpeed.typedPage : 1;
    gSpeed.typedPage = 0;
    char url[64];
    std::snprintf(url, sizeof url, "/SpeedDialSelection?%u,%u", page, gSpeed.phone);
    WPRedirectToHttps(h, url);
}

}  // namespace

// Only a path found in gExports leads to a removal; other served files are left alone. One call
// takes out one entry at the most.
void pbExportServed(const char* path) {
    if (!path)
        return;
    // The lock covers the search, the removal and the erase, because a push_back on the engine
    // thread could move the entries meanwhile.
    std::lock_guard<std::mutex> lock(gExportLock);
    for (size_t i = 0; i < gExports.size(); i++)
        if (gExports[i].served == path) {
            if (unlink(gExports[i].path.c_str()) == 0)
                phLog(LOG_DEBUG, "%s sent and removed", gExports[i].path.c_str());
            // The entry is dropped even if unlink failed, so the list does not grow with files
            // that cannot be removed.
            gExports.erase(gExports.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

// Rows with a null third member have no items to draw: their handlers answer with a redirect or an
// error status.
const SitePage kPbImportPages[] = {
    {"/PerDirConfigsImport", preparePerDirConfigsImport, importItems},
    {"/Forms/PerDirConfigsImport", processPerDirConfigsImport, nullptr},
    {"/Forms/PerDirConfigsExport", processPerDirConfigsExport, nullptr},
    {"/Forms/PerDirConfigsExitImport", processPerDirConfigsExitImport, nullptr},
    {"/SpeedDialSelection", prepareSpeedDialSelection, speedItems},
    {"/Forms/speeddialSelection", processSpeedDialSelection, nullptr},
};
const size_t kPbImportPageCount = sizeof kPbImportPages / sizeof kPbImportPages[0];
