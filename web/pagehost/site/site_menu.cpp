// The left menu. Each entry is one table row: a marker cell and the label
// cell; the current page's entry is marked and bold.
#include <syslog.h>

#include <cstdio>
#include <string>

#include "mosk_cfg.h"
#include "ph_site.h"

namespace {

// Writes the menu as HTML table rows, appended to one string. buildMenu runs the section functions
// in display order and hands each the current page code and its argument; a section compares them
// with its own entries and lets entry draw the row, highlighted on a match. The web access level,
// and for some entries the USB connection or the phone book setting, decides whether a row links
// to the editable page, to its read-only counterpart or to a notice, or is left out.
constexpr const char* kMarkCurrent = "#FBB117";
constexpr const char* kCellCurrent = "#99CCCC";
constexpr const char* kCellOther = "#FFFFFF";
// Background of every indented sub-entry, so Import/Export uses it as well as the profiles.
constexpr const char* kCellProfile = "#C0C0C0";
constexpr const char* kHeading = "#669999";

void heading(std::string& out, const char* label) {
    out += "<tr><td colspan=\"2\" class=\"menuhead\" bgcolor=\"";
    out += kHeading;
    out += "\"><font color=\"#FFFFFF\"><b>";
    out += label;
    out += "</b></font></td></tr>\n";
}

// Link, label and tail go into the HTML as they are, so callers pass ready markup, as in "DATE
// &amp; TIME".
void entry(std::string& out, const char* link, const char* label, bool current,
           bool sub = false, const char* tail = "") {
    const char* other = sub ? kCellProfile : kCellOther;
    out += "<tr><td class=\"mark\" width=\"8\" bgcolor=\"";
    out += current ? kMarkCurrent : other;
    out += "\">&nbsp;</td><td class=\"entry\" bgcolor=\"";
    out += current ? kCellCurrent : other;
    out += "\"><a href=\"";
    out += link;
    out += "\">";
    if (sub)
        out += "&nbsp;&nbsp;";
    out += current ? "<b>" : "";
    out += label;
    out += current ? "</b>" : "";
    out += "</a>";
    // Added after the link is closed, so the " +" of a collapsed group is neither clickable nor
    // bold.
    out += tail;
    out += "</td></tr>\n";
}

// Only bit 0 counts: a value of 3 allows the phone book, 2 does not. Settings that cannot be read
// count as not allowed.
bool directoryAllowed() {
    SCCPSettings sccp{};
    return getSCCPSettings(&sccp) && (sccp.phoneBookWebAccess & 1);
}

}  // namespace

void menuSetup(int code, int arg, std::string& out) {
    entry(out, "/index.html", "HOME", code == kPageHome);
    // Anything below full access is read-only here, including kWebUsbFull; menuSystem treats that
    // level differently.
    const bool readOnly = getWebAccess() != kWebFullAccess;
    phLog(LOG_DEBUG, "user access is %s", readOnly ? "Read Only" : "Full Access");
    heading(out, "SETUP");
    // The profile rows unfold on the list page and on both kinds of single-profile page; elsewhere
    // the entry shows " +" instead.
    const bool open = code == kPageProfileList || code == kPageProfile ||
                      code == kPageAdvancedProfile;
    entry(out, readOnly ? "/NetworkProfilesInformation" : "/NetworkProfiles", "NETWORK PROFILES",
          code == kPageProfileList, false, open ? "" : " +");
    if (open) {
        for (int n = 1; n <= 4; n++) {
            // The longest link, "/NetworkProfileInformation?4", takes 28 characters and its
            // terminator, well within the buffer.
            char link[48], label[16];
            std::snprintf(link, sizeof link, "%s?%d",
                          readOnly ? "/NetworkProfileInformation" : "/NetworkProfile", n);
            std::snprintf(label, sizeof label, "Profile %d", n);
            // Basic and advanced settings mark the same row: the advanced page with arg 2 marks
            // Profile 2. On the list page no row is marked, whatever arg holds.
            entry(out, link, label,
                  (code == kPageProfile || code == kPageAdvancedProfile) && arg == n, true);
        }
    }
    entry(out, readOnly ? "/USBSettingsInformation" : "/USBSettings", "USB SETTINGS",
          code == kPageUsb);
    entry(out, readOnly ? "/TraceInformation" : "/Syslog", "TRACE SETTINGS", code == kPageTrace);
    entry(out, readOnly ? "/WavelinkSettingsInformation" : "/WavelinkSettings",
          "WAVELINK SETTINGS", code == kPageWavelink);
    entry(out, "/CertMain", "CERTIFICATES", code == kPageCertificates);
}

void menuConfigurations(int code, int, std::string& out) {
    heading(out, "CONFIGURATIONS");
    char notice[32];
    // Yields "/StatusMessage?18,1", the target of both phone book rows when access is not allowed.
    std::snprintf(notice, sizeof notice, "/StatusMessage?%d,%d", 18, 1);
    const bool allowed = directoryAllowed();
    const bool open = code == kPageDirectory || code == kPageDirectoryImport;
    entry(out, allowed ? "/PerDirConfigs?0,0" : notice, "PHONE BOOK", code == kPageDirectory,
          false, open ? "" : " +");
    if (open)
        entry(out, allowed ? "/PerDirConfigsImport?0" : notice, "Import/Export",
              code == kPageDirectoryImport, true);
}

void menuInformation(int code, int, std::string& out) {
    heading(out, "INFORMATION");
    entry(out, "/NetworkInformation", "NETWORK", code == kPageNetworkInfo);
    entry(out, "/WLANInformation", "WIRELESS LAN", code == kPageWlanInfo);
    entry(out, "/DeviceInformation", "DEVICE", code == kPageDeviceInfo);
}

void menuStatistics(int code, int, std::string& out) {
    heading(out, "STATISTICS");
    entry(out, "/WLANStatistics", "WIRELESS LAN", code == kPageWlanStats);
    entry(out, "/NetworkStatistics", "NETWORK", code == kPageNetworkStats);
}

// Both rows share one page code, so arg tells them apart; any value other than 1 or 2 marks
// neither.
void menuStreams(int code, int arg, std::string& out) {
    heading(out, "STREAM STATISTICS");
    entry(out, "/RTPStatistics?1", "STREAM 1", code == kPageStream && arg == 1);
    entry(out, "/RTPStatistics?2", "STREAM 2", code == kPageStream && arg == 2);
}

void menuSystem(int code, int, std::string& out) {
    heading(out, "SYSTEM");
    const uint32_t level = getWebAccess();
    const bool usb = currentIsUsb();
    entry(out, "/TraceLogs", "TRACE LOGS", code == kPageTraceLogs);
    if (level == kWebFullAccess) {
        entry(out, "/Backup", "BACKUP SETTINGS", code == kPageBackup);
        entry(out, "/PhoneUpgrade", "PHONE UPGRADE", code == kPageUpgrade);
        entry(out, "/ChangePasswd", "CHANGE PASSWORD", code == kPagePassword);
    }
    entry(out, "/SiteSurvey", "SITE SURVEY", code == kPageSiteSurvey);
    // A user at level kWebUsbFull gets the editable time page and the restart entry only while
    // connected over USB. The three entries above need full access in any case.
    const bool full = level == kWebFullAccess || (level == kWebUsbFull && usb);
    entry(out, full ? "/SystemTime" : "/SystemTimeInformation", "DATE &amp; TIME",
          code == kPageDateTime);
    if (full)
        entry(out, "/SystemRestart", "PHONE RESTART", code == kPageRestart);
}

// Appends to out without clearing it, so text already there stays in front of the menu.
void buildMenu(int code, int arg, std::string& out) {
    menuSetup(code, arg, out);
    menuConfigurations(code, arg, out);
    menuInformation(code, arg, out);
    menuStatistics(code, arg, out);
    menuStreams(code, arg, out);
    menuSystem(code, arg, out);
}
