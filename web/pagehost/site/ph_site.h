// The administration site: its objects (pages, forms, images), the frame
// every page is built in, the page helpers (access level, menus, texts) and
// the status message page. Everything here runs on the engine's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "httpkit.h"
#include "pagehost.h"

// The site's objects and hooks, for pagehostMain.
const PhSite* phSite();

// Pages and forms whose code lives in a module of its own, added before
// phSite() is first called (the table is kept, not copied).
struct SitePage {
    const char* url;
    RpPageFn fn;
    const RpItem* (*items)();   // pages: the framed items; null keeps the default
};
void siteAddPages(const SitePage* pages, size_t count);

// ---------------------------------------------------------------------------
// Access level.
enum : uint32_t { kWebFullAccess = 0, kWebReadOnly = 1, kWebUsbFull = 2 };

uint32_t getWebAccess();
bool isUsbRequest(RpHandle h);
bool hasFullAccess(RpHandle h);
// Each answers true when it set a redirect (the page or form stops there).
bool WPForceHttps(RpHandle h);
void WPRedirectToHttps(RpHandle h, const char* url);
void WPReadOnlyAccess(RpHandle h);
bool denyIfReadOnly(RpHandle h);
bool denyUnlessFull(RpHandle h);
bool allowDirectory(RpHandle h);

// The factory certificate whose presence makes pages go to https (tests
// point it elsewhere; null restores the default).
void siteSetCertPath(const char* path);
bool siteHasCertificate();

// The current-request record: the request WPForceHttps was last called for
// and the page code that page marks in the menus.
struct SiteRequest {
    RpHandle h;
    uint32_t localIp;   // network order
    uint16_t localPort;
    int pageCode;
    int pageArg;        // profile or stream number, 0 none
};
const SiteRequest& siteCurrent();
void siteSetPage(int pageCode, int pageArg);
// Tests build menus for a request of their own.
void siteSetCurrent(const SiteRequest& request);
// The current request arrived on the USB address.
bool currentIsUsb();

// Page codes.
enum : int {
    kPageHome = 0,
    kPageProfileList = 1,
    kPageProfile = 2,
    kPageAdvancedProfile = 3,
    kPageUsb = 4,
    kPageTrace = 5,
    kPageWlanInfo = 6,
    kPageNetworkInfo = 7,
    kPageDeviceInfo = 8,
    kPageWlanStats = 9,
    kPageNetworkStats = 10,
    kPageTraceLogs = 11,
    kPageBackup = 12,
    kPageUpgrade = 13,
    kPageStream = 14,
    kPagePassword = 15,
    kPageWavelink = 16,
    kPageSiteSurvey = 17,
    kPageDirectory = 18,
    kPageCertificates = 19,
    kPageDirectoryImport = 20,
    kPageDateTime = 21,
    kPageRestart = 22,
    kPageFips = 24,
    kPageFipsResults = 25,
    kPageStatus = 26,
};

// ---------------------------------------------------------------------------
// Left menu: six builders, called in this order; each appends its rows.
// They read the access level, the directory switch and the current request.
void menuSetup(int pageCode, int pageArg, std::string& out);      // HOME and SETUP
void menuConfigurations(int pageCode, int pageArg, std::string& out);
void menuInformation(int pageCode, int pageArg, std::string& out);
void menuStatistics(int pageCode, int pageArg, std::string& out);
void menuStreams(int pageCode, int pageArg, std::string& out);
void menuSystem(int pageCode, int pageArg, std::string& out);
// All six.
void buildMenu(int pageCode, int pageArg, std::string& out);

// ---------------------------------------------------------------------------
// Texts. Buffers are the caller's: 16 bytes for an address, 16 for a DSCP
// name; formatDate writes at most size - 1 bytes and the terminator.
struct SiteDate {
    int seconds, minutes, hours, day, month, year;   // month 1..12, year four digits
};

char* formatIp(char* buffer, uint32_t address);
char* trimSpaces(char* text);
uint32_t parseIpAddr(const char* text);    // network order; 0 for empty or bad text
char* dscpName(char* buffer, uint32_t tos);
const char* deviceName();
const char* macDigits();
uint32_t statusWord();
void timeToDate(time_t t, SiteDate* date);
time_t dateToTime(const SiteDate* date);
const char* monthName(int n);
int monthNumber(const char* name);
char* formatDate(const char* pattern, char* buffer, size_t size, const SiteDate* date);

// The texts computed once are computed again (tests).
void siteForgetTexts();

// ---------------------------------------------------------------------------
// The frame and the images.
// The frame's items before a page's content and after it.
const RpItem* frameHead();
const RpItem* frameFoot();
// A page's item list: the frame around the content items (kept for the
// program's life).
const RpItem* framedPage(const RpItem* content);

struct SiteImage {
    const char* url;
    RpDataType type;
    std::string bytes;
};
// The 20 images, drawn once.
const SiteImage* siteImages(size_t* count);

// Templates compiled into the program: the text, or null for a name unknown.
const char* siteTemplate(const char* name);
// A template cut into items: "{{name}}" becomes the dynamic text of that
// name (markup the getter built), "{{content}}" the content items.
const RpItem* templateItems(const char* name, const RpItem* content);

// ---------------------------------------------------------------------------
// The status message page.
void prepareStatusMessage(RpHandle h);
void processStatusMessage(RpHandle h);
const RpItem* statusMessageContent();
// The page state (tests).
struct StatusState {
    int section, message, extra;
    std::string title, text, next;
};
const StatusState& statusState();
// A posted next page is taken only when it is a path of this site.
bool sitePathOnly(const char* url);
