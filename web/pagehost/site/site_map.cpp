// The site map: every page and form with its kind, access word and result
// page, and the images. The access rule of every URL is fixed here; a page
// or form whose code has not come yet answers 501 once the hook let the
// request through.
#include <string>
#include <vector>

#include "ph_site.h"
#include "site_pages.h"

namespace {

// Turns a table of URLs into the object list that the engine serves. The build walks kMap and
// gives each entry a default handler answering 501, then puts in the handler that kBuilt or a
// module's table names for the same URL, and appends the images at the end. Kind, access word and
// result page come from kMap alone, so a handler table cannot change them. phSite runs the build
// on its first call and hands out the same site from then on, so modules have to register their
// tables before that call.
enum Kind : uint8_t { kPage, kForm, kMultipart };

struct Entry {
    const char* url;
    Kind kind;
    // Copied unchanged into the object. Every form in kMap carries 1; pages carry 0 or 1.
    uint16_t access;
    const char* result;   // forms
    // Read only by pageNotBuilt, which is why forms hold -1. Pages may share a code:
    // /NetworkProfile and /NetworkProfileInformation both mark entry 2.
    int pageCode;         // pages: the menu entry they mark
};

// URLs are compared as exact strings, case included, so a handler for /Forms/speeddialSelection
// must be registered with that lower-case s.
const Entry kMap[] = {
    {"/index.html", kPage, 0, nullptr, 0},
    {"/NetworkProfile", kPage, 1, nullptr, 2},
    {"/Forms/NetworkProfile", kForm, 1, "/NetworkProfile", -1},
    {"/NetworkProfileInformation", kPage, 0, nullptr, 2},
    {"/NetworkProfiles", kPage, 1, nullptr, 1},
    {"/Forms/NetworkProfiles", kForm, 1, "/NetworkProfiles", -1},
    {"/NetworkProfilesInformation", kPage, 0, nullptr, 1},
    {"/Syslog", kPage, 1, nullptr, 5},
    {"/Forms/Syslog", kForm, 1, "/Syslog", -1},
    {"/TraceInformation", kPage, 1, nullptr, 5},
    {"/USBSettings", kPage, 1, nullptr, 4},
    {"/Forms/USBSettings", kForm, 1, "/USBSettings", -1},
    {"/USBSettingsInformation", kPage, 0, nullptr, 4},
    {"/WLANInformation", kPage, 0, nullptr, 6},
    {"/NetworkInformation", kPage, 0, nullptr, 7},
    {"/DeviceInformation", kPage, 0, nullptr, 8},
    {"/NetworkStatistics", kPage, 0, nullptr, 10},
    {"/WLANStatistics", kPage, 0, nullptr, 9},
    {"/RTPStatistics", kPage, 0, nullptr, 14},
    {"/TraceLogs", kPage, 1, nullptr, 11},
    {"/Forms/SystemTraceDownload", kMultipart, 1, "/TraceLogs", -1},
    {"/Backup", kPage, 1, nullptr, 12},
    {"/Forms/ImportConfiguration", kMultipart, 1, "/Backup", -1},
    {"/Forms/ExportConfiguration", kMultipart, 1, "/Backup", -1},
    {"/PhoneUpgrade", kPage, 1, nullptr, 13},
    {"/Forms/PhoneUpgrade", kMultipart, 1, "/PhoneUpgrade", -1},
    {"/StatusMessage", kPage, 0, nullptr, 26},
    {"/Forms/StatusMessage", kForm, 1, "/StatusMessage", -1},
    {"/AdvancedProfile", kPage, 1, nullptr, 3},
    {"/Forms/AdvancedProfile", kForm, 1, "/AdvancedProfile", -1},
    {"/AdvancedProfileInformation", kPage, 0, nullptr, 3},
    {"/ChangePasswd", kPage, 1, nullptr, 15},
    {"/Forms/ChangePasswd", kMultipart, 1, "/ChangePasswd", -1},
    {"/PhoneUpgradeStatus", kPage, 0, nullptr, 26},
    {"/PhoneUpgradeUpload", kPage, 0, nullptr, 26},
    {"/WavelinkSettings", kPage, 1, nullptr, 16},
    {"/Forms/WavelinkSettings", kForm, 1, "/WavelinkSettings", -1},
    {"/WavelinkSettingsInformation", kPage, 0, nullptr, 16},
    {"/SiteSurvey", kPage, 1, nullptr, 17},
    {"/PerDirConfigs", kPage, 1, nullptr, 18},
    {"/Forms/PerDirConfigs", kForm, 1, "/PerDirConfigs", -1},
    {"/PerDirConfigsEdit", kPage, 1, nullptr, 18},
    {"/Forms/PerDirConfigsEdit", kForm, 1, "/PerDirConfigsEdit", -1},
    {"/PerDirConfigsImport", kPage, 1, nullptr, 20},
    {"/Forms/PerDirConfigsImport", kMultipart, 1, "/PerDirConfigsImport", -1},
    {"/Forms/PerDirConfigsExport", kMultipart, 1, "/PerDirConfigsImport", -1},
    {"/Forms/PerDirConfigsExitImport", kForm, 1, "/PerDirConfigsImport", -1},
    {"/SpeedDialSelection", kPage, 1, nullptr, 18},
    {"/Forms/speeddialSelection", kForm, 1, "/SpeedDialSelection", -1},
    {"/CertMain", kPage, 1, nullptr, 19},
    {"/CertMainForms", kPage, 1, nullptr, 19},
    {"/Forms/UserCertMain", kForm, 1, "/CertMainForms", -1},
    {"/Forms/AuthServerCertMain", kForm, 1, "/CertMainForms", -1},
    {"/Forms/ManuCACertMain", kMultipart, 1, "/CertMainForms", -1},
    {"/Forms/ManuRootCertMain", kMultipart, 1, "/CertMainForms", -1},
    {"/CertContinue", kPage, 1, nullptr, 19},
    {"/Forms/CertContinue", kMultipart, 1, "/CertContinue", -1},
    {"/CertReq", kPage, 1, nullptr, 19},
    {"/Forms/CertReq", kMultipart, 1, "/CertReq", -1},
    {"/CertGenCSRStatus", kPage, 1, nullptr, 19},
    {"/Forms/CertGenCSR", kForm, 1, "/CertGenCSRStatus", -1},
    {"/CertSignRequest", kPage, 1, nullptr, 19},
    {"/Forms/CertSignRequest_1", kForm, 1, "/CertSignRequest", -1},
    {"/Forms/CertSignRequest", kForm, 1, "/CertSignRequest", -1},
    {"/CertUpload", kPage, 1, nullptr, 19},
    {"/Forms/CertUpload", kMultipart, 1, "/CertUpload", -1},
    {"/CertAuthServer", kPage, 1, nullptr, 19},
    {"/Forms/CertAuthServer", kMultipart, 1, "/CertAuthServer", -1},
    {"/SystemTime", kPage, 1, nullptr, 21},
    {"/Forms/SystemTime", kForm, 1, "/SystemTime", -1},
    {"/SystemTimeInformation", kPage, 0, nullptr, 21},
    {"/SystemRestart", kPage, 1, nullptr, 22},
    {"/Forms/SystemRestart", kForm, 1, "/SystemRestart", -1},
    {"/PhoneFIPSAccess", kPage, 1, nullptr, 24},
    {"/Forms/PhoneFIPSAccess", kMultipart, 1, "/PhoneFIPSAccess", -1},
    {"/PhoneFIPSAccessUpload", kPage, 0, nullptr, 25},
    {"/PhoneFIPSAccessResults", kPage, 1, nullptr, 25},
    {"/Forms/PhoneFIPSAccessResults", kForm, 1, "/PhoneFIPSAccessResults", -1},
};

// A page not built yet still shows the frame, its own menu entry marked.
void pageNotBuilt(RpHandle h) {
    // A true result means the request has already been dealt with, so neither the menu state nor
    // the 501 may be set after it.
    if (WPForceHttps(h))
        return;
    const char* url = RpGetRequestPath(h);
    for (const Entry& e : kMap)
        if (url && std::string(e.url) == url) {
            // Starts at 0 so that a request without an index value still passes a defined argument
            // to the menu.
            uint32_t arg = 0;
            RpGetIndexValues(h, &arg, 1);
            siteSetPage(e.pageCode, static_cast<int>(arg));
        }
    RpSetErrorStatus(h, 501, nullptr);
}

// Default process function for forms. It sets no menu entry, since a form has no page code of its
// own.
void formNotBuilt(RpHandle h) { RpSetErrorStatus(h, 501, "not built"); }

// build asks for this list once per page entry; the static makes all those pages share one framed
// list instead of building a new one each time.
const RpItem* notBuiltItems() {
    static const RpItem* items = framedPage(templateItems("not_built", nullptr));
    return items;
}

// The objects whose code is here; every other one answers notBuilt.
struct Built {
    // Must also stand in kMap: build starts from kMap and only looks here for a match, so a URL
    // found only in this table produces no object.
    const char* url;
    RpPageFn fn;
    // Null for the forms, which then keep the empty list kNoItems.
    const RpItem* (*items)();
};
const RpItem* statusItems() { return framedPage(statusMessageContent()); }
const Built kBuilt[] = {
    {"/NetworkProfile", prepareProfileEdit, profileEditItems},
    {"/Forms/NetworkProfile", processProfileEdit, nullptr},
    {"/AdvancedProfile", prepareAdvancedProfile, advancedProfileItems},
    {"/Forms/AdvancedProfile", processAdvancedProfile, nullptr},
    {"/AdvancedProfileInformation", prepareAdvancedProfileInformation,
     advancedProfileInformationItems},
    {"/NetworkProfileInformation", prepareProfileInformation, profileInformationItems},
    {"/NetworkProfiles", prepareProfileList, profileListItems},
    {"/Forms/NetworkProfiles", processProfileList, nullptr},
    {"/NetworkProfilesInformation", prepareProfileListInformation, profileListInformationItems},
    {"/WLANStatistics", prepareWlanStatistics, wlanStatisticsItems},
    {"/StatusMessage", prepareStatusMessage, statusItems},
    {"/Forms/StatusMessage", processStatusMessage, nullptr},
};

// Gives forms a valid list that ends at once, so their items pointer is not null.
const RpItem kNoItems[] = {{eRpItemEnd, nullptr}};

// The modules' tables, in the order they were added (before the build).
std::vector<std::pair<const SitePage*, size_t>>& modulePages() {
    // Being local to the function, the vector is constructed on first use. A module may therefore
    // register from a static initialiser in another source file, whatever order those run in.
    static std::vector<std::pair<const SitePage*, size_t>> tables;
    return tables;
}

std::vector<RpObject> build() {
    std::vector<RpObject> objects;
    for (const Entry& e : kMap) {
        // Zero-initialised, so whichever of prepare and process is not assigned below stays null.
        RpObject o{};
        o.url = e.url;
        o.kind = e.kind == kPage ? eRpObjectPage
                 : e.kind == kForm ? eRpObjectForm
                                   : eRpObjectFormMultipart;
        o.access = e.access;
        o.resultPage = e.result;
        // Defaults first: an entry that neither table below mentions keeps these and answers 501.
        RpPageFn fn = e.kind == kPage ? pageNotBuilt : formNotBuilt;
        o.items = e.kind == kPage ? notBuiltItems() : kNoItems;
        for (const Built& b : kBuilt)
            if (std::string(b.url) == e.url) {
                fn = b.fn;
                if (b.items)
                    o.items = b.items();
            }
        // Runs after the kBuilt loop and does not stop at a match, so a module's handler replaces
        // a built-in one, and of two modules naming the same URL the one registered last wins.
        for (const auto& [pages, n] : modulePages())
            for (size_t i = 0; i < n; i++)
                if (std::string(pages[i].url) == e.url) {
                    fn = pages[i].fn;
                    // Without an items function the list chosen so far stays, which for a page may
                    // be the not-built one.
                    if (pages[i].items)
                        o.items = pages[i].items();
                }
        (e.kind == kPage ? o.prepare : o.process) = fn;
        objects.push_back(o);
    }
    size_t count = 0;
    const SiteImage* images = siteImages(&count);
    for (size_t i = 0; i < count; i++) {
        // Images leave access at 0, the same word as /index.html, and have no handler functions.
        RpObject o{};
        o.url = images[i].url;
        o.kind = eRpObjectData;
        o.type = images[i].type;
        // Only the address is stored, so the image bytes must stay in place for as long as the
        // site is used.
        o.data = images[i].bytes.data();
        o.length = static_cast<uint32_t>(images[i].bytes.size());
        objects.push_back(o);
    }
    return objects;
}

}  // namespace

// Keeps the pointer and not a copy, so the array must still exist when build runs. A call after
// the first phSite has no effect on the finished site.
void siteAddPages(const SitePage* pages, size_t count) {
    modulePages().emplace_back(pages, count);
}

const PhSite* phSite() {
    // Must be declared before site, which takes the address and size of this vector. Both are
    // static, so the returned pointer stays valid for later requests.
    static const std::vector<RpObject> objects = build();
    static const PhSite site = {objects.data(), objects.size(), nullptr};
    return &site;
}
