// The certificate overview and its four forms, the authentication-server
// CA upload and the factory CA downloads.
#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "cert_priv.h"
#include "keysmith.h"
#include "mosk_clock.h"

namespace {

// Renders the handset's certificates as a table with action buttons and handles what those buttons
// post. For a view, the prepare function forces HTTPS, notes whether the visitor may make changes
// and fills gTable; the item lists then walk the rows through range functions and getters that
// read it. getCells records the current row in gRow, and the action groups that follow it pick
// their buttons by that. Posts go to the process functions, which check for full access first and
// then answer by redirecting instead of rendering a page.
constexpr int kFixedRows = 4, kMaxRows = kFixedRows + kKsMaxAuthCerts;
constexpr uint32_t kSoonSeconds = 2592000;   // 30 days

// The overview's table, loaded by its prepare (engine thread only).
struct Table {
    // Rows 0 to 3 are the fixed certificates in the order of kTypes; authentication-server entries
    // start at index kFixedRows. There is no entry for the blank install row once the array is
    // full.
    CertData rows[kMaxRows];
    int authCount;
    // Rows to render, which can be one more than the rows loaded: with three authentication-server
    // certificates, full access and room for more it is 4 + 3 + 1 = 8.
    int rowCount;
    // Taken once per load, so the date cells of one page are compared with the same moment.
    time_t now;
    bool readOnly;
};
Table gTable{};
int gRow = 0;              // the row being rendered, for the action groups
uint32_t gDeleteId = 0;    // the posted AuthSrvCertItemId
// getHead and getCells both overwrite it, so a pointer one of them returned is stale once the next
// one runs.
std::string gOut;          // a getter's text, copied by the engine at once
time_t (*gClock)() = nullptr;

// Indexed by row number, so its order has to match the types array in loadTable, which decides
// which certificate lands in which row.
const char* const kTypes[] = {"User Installed", "Manufacturing Issued", "Manufacturing Root CA",
                              "Manufacturing CA"};

std::string nameCell(const CertData& d, const char* name) {
    if (!d.present)
        return "&#60not installed&#62";
    // strnlen reads at most 128 characters and a longer name is cut there. The cut comes before
    // the escaping, because cutting escaped text could split an entity.
    const std::string cut(name, strnlen(name, 128));
    return certEscape(cut.c_str());
}

std::string dateCell(const CertData& d, uint32_t t, bool from) {
    if (!d.present)
        return "";
    SiteDate date{};
    timeToDate(static_cast<time_t>(t), &date);
    char text[40];
    formatDate("m/D/Y H:I:S", text, sizeof text, &date);
    // Held in 64 bits, as are both dates below, so the subtraction can go negative instead of
    // wrapping as uint32_t would.
    const int64_t now = gTable.now;
    const char* colour = nullptr;
    // A start in the future and an end in the past turn red; an end less than 30 days off turns
    // blue. With now = 1000000, an end of 999999 is red, 1000000 to 3591999 is blue and 3592000 is
    // plain. Red is tested first, since a past end gives a negative difference that would also
    // pass the blue test.
    if (from && static_cast<int64_t>(t) > now)
        colour = "#FF0000";
    else if (!from && static_cast<int64_t>(t) < now)
        colour = "#FF0000";
    else if (!from && static_cast<int64_t>(t) - now < kSoonSeconds)
        colour = "#0000FF";
    if (!colour)
        return text;
    return std::string("<FONT color=") + colour + ">" + text + "</FONT>";
}

const char* getHead(RpHandle, int) {
    gOut = "<table border=\"1\" cellpadding=\"3\" class=\"certs\"><tr><th>Type</th>"
           "<th>Common Name</th><th>Issuer Name</th><th>Valid From</th><th>Valid To</th>";
    // Has to use the same condition as getCells and getRowEnd, or the header and the rows differ
    // in their number of columns.
    if (!gTable.readOnly)
        gOut += "<th>Action</th>";
    gOut += "</tr>\n";
    return gOut.c_str();
}

const char* getCells(RpHandle, int row) {
    gRow = row;
    const CertData empty{};
    // A row past the array reads a zeroed entry, which is not present and so shows no names and
    // blank dates.
    const CertData& d = row < kMaxRows ? gTable.rows[row] : empty;
    const char* type = row < kFixedRows   ? kTypes[row]
                       : row < kMaxRows ? "Authentication Server CA"
                                        : "&lt;unknown&gt;";
    gOut = std::string("<tr><td>") + type + "</td><td>" + nameCell(d, d.subject) + "</td><td>" +
           nameCell(d, d.issuer) + "</td><td>" + dateCell(d, d.notBefore, true) + "</td><td>" +
           dateCell(d, d.notAfter, false) + "</td>";
    // The cell stays open for the buttons; getRowEnd closes it on the same condition.
    if (!gTable.readOnly)
        gOut += "<td>";
    return gOut.c_str();
}

const char* getRowEnd(RpHandle, int) { return gTable.readOnly ? "</tr>\n" : "</td></tr>\n"; }

void rowRange(RpHandle, int* first, int* last, int* step) {
    *first = 1;
    *last = gTable.rowCount;
    *step = 1;
}

// The action groups: each shows once on the rows it belongs to.
void once(bool shown, int* first, int* last, int* step) {
    *first = 1;
    *last = shown ? 1 : 0;
    *step = 1;
}
// The bound is tested first, so a row past the array is not read.
bool present(int row) { return row < kMaxRows && gTable.rows[row].present; }
// True for rows that hold a loaded authentication-server certificate: with authCount 2, rows 4 and
// 5.
bool authRow(int row) { return row >= kFixedRows && row - kFixedRows < gTable.authCount; }
// Row 0 offers Delete or Install, depending on whether a user certificate is loaded; this range
// and the next exclude each other.
void userDeleteRange(RpHandle, int* f, int* l, int* s) { once(gRow == 0 && present(0), f, l, s); }
void userInstallRange(RpHandle, int* f, int* l, int* s) { once(gRow == 0 && !present(0), f, l, s); }
// Rows 2 and 3 offer Export if their certificate is loaded. Row 1 has no range function, so the
// manufacturing issued certificate gets no button.
void rootExportRange(RpHandle, int* f, int* l, int* s) { once(gRow == 2 && present(2), f, l, s); }
void caExportRange(RpHandle, int* f, int* l, int* s) { once(gRow == 3 && present(3), f, l, s); }
void authDeleteRange(RpHandle, int* f, int* l, int* s) { once(authRow(gRow), f, l, s); }
// Matches rows after the loaded authentication-server certificates, which is where loadTable puts
// the blank row.
void authInstallRange(RpHandle, int* f, int* l, int* s) {
    once(gRow >= kFixedRows && !authRow(gRow), f, l, s);
}
// Wraps the button groups, so a read-only visitor gets none of them, whatever their own ranges
// say.
void actionRange(RpHandle, int* f, int* l, int* s) { once(!gTable.readOnly, f, l, s); }

// Fills the hidden field of the row's Delete form. The post then names the certificate by id and
// not by row number, which could shift between the view and the click.
uint32_t getDeleteId(RpHandle, int) {
    return authRow(gRow) ? static_cast<uint32_t>(gTable.rows[gRow].id) : 0;
}
void setDeleteId(RpHandle, uint32_t value, int) { gDeleteId = value; }

const RpFormStart kUserForm = {"/Forms/UserCertMain"};
const RpFormStart kAuthForm = {"/Forms/AuthServerCertMain"};
const RpFormStart kCaForm = {"/Forms/ManuCACertMain"};
const RpFormStart kRootForm = {"/Forms/ManuRootCertMain"};
const RpButton kDelete = {"submit", "Delete"};
// The trailing blank is part of the value: processUserCertForm compares with it included, and a
// change on one side alone would send the click to the fallback branch.
const RpButton kInstall = {"submit", "Install "};
const RpButton kExport = {"submit", "Export"};
const RpTextField kDeleteId = {"AuthSrvCertItemId", eRpConvUnsigned, 0, 10,
                               nullptr, nullptr, getDeleteId, setDeleteId};
// Written right after a form's end, when that form is the last one in the document so far, so the
// handler attaches to it. Returning false from onsubmit cancels the post.
const char* const kConfirm =
    "<script>document.forms[document.forms.length-1].onsubmit=function(){return "
    "confirm('Do you really want to delete this certificate?');};</script>";

const RpItem kUserDelete[] = {{eRpItemFormStart, &kUserForm}, {eRpItemSubmit, &kDelete},
                              {eRpItemFormEnd, nullptr},      {eRpItemStatic, kConfirm},
                              {eRpItemEnd, nullptr}};
const RpItem kUserInstall[] = {{eRpItemFormStart, &kUserForm}, {eRpItemSubmit, &kInstall},
                               {eRpItemFormEnd, nullptr}, {eRpItemEnd, nullptr}};
const RpItem kRootExport[] = {{eRpItemFormStart, &kRootForm}, {eRpItemSubmit, &kExport},
                              {eRpItemFormEnd, nullptr}, {eRpItemEnd, nullptr}};
const RpItem kCaExport[] = {{eRpItemFormStart, &kCaForm}, {eRpItemSubmit, &kExport},
                            {eRpItemFormEnd, nullptr}, {eRpItemEnd, nullptr}};
const RpItem kAuthDelete[] = {{eRpItemFormStart, &kAuthForm}, {eRpItemHidden, &kDeleteId},
                              {eRpItemSubmit, &kDelete},      {eRpItemFormEnd, nullptr},
                              {eRpItemStatic, kConfirm},      {eRpItemEnd, nullptr}};
const RpItem kAuthInstall[] = {{eRpItemFormStart, &kAuthForm}, {eRpItemSubmit, &kInstall},
                               {eRpItemFormEnd, nullptr}, {eRpItemEnd, nullptr}};

// For a given row at most one of these ranges is non-empty, so a row shows one form or none.
const RpRepeatGroup kGroups[] = {
    {userDeleteRange, kUserDelete}, {userInstallRange, kUserInstall},
    {rootExportRange, kRootExport}, {caExportRange, kCaExport},
    {authDeleteRange, kAuthDelete}, {authInstallRange, kAuthInstall},
};
const RpItem kActions[] = {{eRpItemRepeat, &kGroups[0]}, {eRpItemRepeat, &kGroups[1]},
                           {eRpItemRepeat, &kGroups[2]}, {eRpItemRepeat, &kGroups[3]},
                           {eRpItemRepeat, &kGroups[4]}, {eRpItemRepeat, &kGroups[5]},
                           {eRpItemEnd, nullptr}};
const RpRepeatGroup kActionGroup = {actionRange, kActions};
const RpDynamicText kCells = {getCells, 1};
const RpDynamicText kRowEnd = {getRowEnd, 1};
const RpDynamicText kHead = {getHead, 1};
// The order matters: kCells sets gRow and opens the action cell, the actions write into it, and
// kRowEnd closes it.
const RpItem kRow[] = {{eRpItemDynamic, &kCells},
                       {eRpItemRepeat, &kActionGroup},
                       {eRpItemDynamic, &kRowEnd},
                       {eRpItemEnd, nullptr}};
const RpRepeatGroup kRows = {rowRange, kRow};
const RpItem kMain[] = {{eRpItemStatic, "<h3>Certificates</h3>\n"},
                        {eRpItemDynamic, &kHead},
                        {eRpItemRepeat, &kRows},
                        {eRpItemStatic, "</table>\n"},
                        {eRpItemEnd, nullptr}};

// The form holder: the four forms with every field they take.
const RpItem kHolder[] = {
    {eRpItemStatic, "<h3>Certificates</h3>\n"},
    {eRpItemFormStart, &kUserForm}, {eRpItemSubmit, &kDelete}, {eRpItemSubmit, &kInstall},
    {eRpItemFormEnd, nullptr},
    {eRpItemFormStart, &kAuthForm}, {eRpItemHidden, &kDeleteId}, {eRpItemSubmit, &kDelete},
    {eRpItemSubmit, &kInstall}, {eRpItemFormEnd, nullptr},
    {eRpItemFormStart, &kCaForm}, {eRpItemSubmit, &kExport}, {eRpItemFormEnd, nullptr},
    {eRpItemFormStart, &kRootForm}, {eRpItemSubmit, &kExport}, {eRpItemFormEnd, nullptr},
    {eRpItemEnd, nullptr}};

const RpFormStart kAuthServerForm = {"/Forms/CertAuthServer"};
const RpFileField kAuthFile = {"PhoneCertFile", 40, 0};
const RpButton kSubmit = {"submit", "Submit"};
const RpItem kAuthUploadForm[] = {
    {eRpItemStatic, "<h3>Authentication Server CA Certificate</h3>\n"},
    {eRpItemFormStart, &kAuthServerForm},
    {eRpItemStatic, "<table><tr><td>CA Certificate File:</td><td>"},
    {eRpItemFile, &kAuthFile},
    {eRpItemStatic, "</td></tr></table>\n"},
    {eRpItemSubmit, &kSubmit},
    {eRpItemFormEnd, nullptr},
    {eRpItemEnd, nullptr}};

void loadTable() {
    gTable.authCount = 0;
    // Clears what an earlier view loaded, so a certificate deleted since then does not linger when
    // the list gets shorter.
    std::memset(gTable.rows, 0, sizeof gTable.rows);
    const int types[kFixedRows] = {2, 0, 4, 5};
    // A failed query may have left something in the row, so present is cleared and the row reads
    // as not installed.
    for (int i = 0; i < kFixedRows; i++)
        if (obtainCredData(types[i], &gTable.rows[i]) != 0)
            gTable.rows[i].present = 0;
    CertData list[kKsMaxAuthCerts] = {};
    int count = 0;
    if (loadAuthCACertList(list, &count) != 0 && count == 0)
        count = 0;
    // Keeps the sort and the copy inside list and gTable.rows, whatever count came back.
    count = std::clamp(count, 0, kKsMaxAuthCerts);
    // Gives the table a steady order that does not depend on the order in which the list was
    // returned.
    std::sort(list, list + count, [](const CertData& a, const CertData& b) { return a.id < b.id; });
    for (int i = 0; i < count; i++)
        gTable.rows[kFixedRows + i] = list[i];
    gTable.authCount = count;
    // Adds one blank row for installing another certificate. It is taken back when the list is
    // full, or when a read-only visitor has at least one authentication-server entry to look at;
    // with none, that visitor still sees a not installed line.
    gTable.rowCount = kFixedRows + count + 1;
    if ((gTable.readOnly && count > 0) || count == kKsMaxAuthCerts)
        gTable.rowCount = kFixedRows + count;
}

// readOnly has to be set before loadTable, which uses it for the row count, and now before the
// date cells are rendered.
void prepareCertMain(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageCertificates, 0);
    gTable.readOnly = !hasFullAccess(h);
    gTable.now = gClock ? gClock() : lib_getCurrTimeAndDate(nullptr);
    phLog(LOG_DEBUG, "%s: webAccessReadOnly = %d, CurrTimeAndDate = %d\n", "prepareCertMain",
          gTable.readOnly ? 1 : 0, static_cast<int>(gTable.now));
    loadTable();
}

void prepareCertMainForms(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageCertificates, 0);
    denyUnlessFull(h);
}

// Chooses by the text of the clicked button. Install leads to a new request, or to the page that
// offers to resume if an installation is still pending; unknown text just returns to the overview.
void processUserCertForm(RpHandle h) {
    if (denyUnlessFull(h))
        return;
    const std::string button = RpGetSubmitButtonValue(h);
    phLog(LOG_DEBUG, "%s: Process submit button '%s'\n", "processUserCertForm", button.c_str());
    if (button == "Delete") {
        DeleteUserCertificate();
        WPRedirectToHttps(h, "/CertMain");
    } else if (button == "Install ") {
        WPRedirectToHttps(h, IsCertificateInstallationComplete() ? "/CertReq" : "/CertContinue");
    } else {
        WPRedirectToHttps(h, "/CertMain");
    }
}

// Delete works on the id that the hidden field stored in gDeleteId. Other button values lead to
// the upload page.
void processAuthServerCertForm(RpHandle h) {
    if (denyUnlessFull(h))
        return;
    const std::string button = RpGetSubmitButtonValue(h);
    phLog(LOG_DEBUG, "%s: Process submit button '%s' for cert=%u\n", "processAuthServerCertForm",
          button.c_str(), gDeleteId);
    if (button == "Delete") {
        DeleteAuthCACertById(static_cast<long>(gDeleteId));
        phLog(LOG_INFO, "%s: Deleted Authentication Server CA certificate\n",
              "processAuthServerCertForm");
        certStatus(h, 23, 0);
    } else {
        WPRedirectToHttps(h, "/CertAuthServer");
    }
}

// Shared by both factory downloads: the exporter fills in the path of a file, and the browser is
// redirected to fetch it. A non-zero result or an empty path leads to a status message instead.
void exportForm(RpHandle h, int (*exporter)(char*)) {
    if (denyUnlessFull(h))
        return;
    char path[256] = {};
    if (exporter(path) != 0 || !path[0]) {
        certStatus(h, 19, 8);
        return;
    }
    // Turns a file path into a web path: /var/tmp/ca.pem becomes /FS/tmp/ca.pem, as substr(5)
    // drops the five characters of the prefix. A path elsewhere is used unchanged.
    std::string web = path;
    if (web.compare(0, 5, "/var/") == 0)
        web = "/FS/" + web.substr(5);
    WPRedirectToHttps(h, web.c_str());
}
void processManuCACertForm(RpHandle h) { exportForm(h, ExportManufacturingCACert); }
void processManuRootCertForm(RpHandle h) { exportForm(h, ExportManufacturingRootCert); }

void prepareCertAuthServer(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageCertificates, 0);
    denyUnlessFull(h);
}

// An empty path after SfUploadedFile means that there is no file to work on; then neither the
// import nor the unlink is tried and the failure message is shown.
void processCertAuthServer(RpHandle h) {
    if (denyUnlessFull(h))
        return;
    char file[256] = {};
    SfUploadedFile(RpGetConnection(h), file, sizeof file);
    phLog(LOG_INFO, "%s: uploadeded file=%s", "processCertAuthServer", file);
    const bool ok = file[0] && ImportAuthSrvRootCertificate(file) == 0;
    if (file[0])
        unlink(file);   // the import keeps its own copy
    if (ok) {
        phLog(LOG_INFO, "%s: Imported Authentication Server CA certificate\n",
              "processCertAuthServer");
        certStatus(h, 23, 0);
    } else {
        phLog(LOG_ERR, "%s: Failed to import Authentication Server CA certificate '%s'\n",
              "processCertAuthServer", file);
        certStatus(h, 19, 7);
    }
}

}  // namespace

void certSetClock(time_t (*now)()) { gClock = now; }

// The framed list is built on the first call and reused afterwards, since a function-local static
// is initialised once.
const RpItem* certMainItems() {
    static const RpItem* items = framedPage(kMain);
    return items;
}
const RpItem* certMainFormsItems() {
    static const RpItem* items = framedPage(kHolder);
    return items;
}
const RpItem* certAuthServerItems() {
    static const RpItem* items = framedPage(kAuthUploadForm);
    return items;
}

// Form entries have no item list, because their handlers redirect. Their paths must equal those in
// the RpFormStart entries above, or a post does not find its handler. A const array is local to
// its source file by default; the extern declaration in cert_priv.h makes this one visible to
// certPages.
const SitePage kCertMainPages[] = {
    {"/CertMain", prepareCertMain, certMainItems},
    {"/CertMainForms", prepareCertMainForms, certMainFormsItems},
    {"/Forms/UserCertMain", processUserCertForm, nullptr},
    {"/Forms/AuthServerCertMain", processAuthServerCertForm, nullptr},
    {"/Forms/ManuCACertMain", processManuCACertForm, nullptr},
    {"/Forms/ManuRootCertMain", processManuRootCertForm, nullptr},
    {"/CertAuthServer", prepareCertAuthServer, certAuthServerItems},
    {"/Forms/CertAuthServer", processCertAuthServer, nullptr},
};
const size_t kCertMainPageCount = sizeof kCertMainPages / sizeof kCertMainPages[0];
