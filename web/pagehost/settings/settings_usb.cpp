// The USB link's addressing, its read-only twin, and the site survey.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mosk_cfg.h"
#include "pagehost.h"
#include "settings_priv.h"

namespace {

// Serves the USB addressing form, a read-only view of the same settings and a redirect to the site
// survey. For the form, prepareUsb loads gUsb, the getters hand it to the engine's fields, and a
// post passes through the setters into gUsb before processUsb checks and stores it. The
// information page fills a copy of its own, so opening it leaves an edit in progress alone. The
// page table at the end ties the addresses to these steps.
constexpr const char* kSurveyDefault = "/var/log/sitesurvey.html";
constexpr const char* kSurveyUrl = "/FS/log/sitesurvey.html";

// Engine thread only: the edit page's working copy (filled by its prepare,
// written by the form's setters) and the information page's copy.
USBSettings gUsb{};
USBSettings gInfo{};
std::string gSurveyPath = kSurveyDefault;
char gText[16];

uint32_t getDhcp(RpHandle, int) { return gUsb.useStaticDhcp ? 1 : 0; }
// Only 1, the second entry of kDhcpOptions, selects the fixed address. Other values become 0, so
// processUsb can test for exactly 1.
void setDhcp(RpHandle, uint32_t v, int) { gUsb.useStaticDhcp = v == 1 ? 1 : 0; }
uint32_t getAddr(RpHandle, int) { return gUsb.ipAddr; }
void setAddr(RpHandle, uint32_t v, int) { gUsb.ipAddr = v; }
uint32_t getMask(RpHandle, int) { return gUsb.subnetMask; }
void setMask(RpHandle, uint32_t v, int) { gUsb.subnetMask = v; }

const char* const kDhcpOptions[] = {" Obtain IP address automatically",
                                    " Use the following IP address"};
const RpChoice kDhcp = {"DHCPEnabled", kDhcpOptions, 2, getDhcp, setDhcp};
// A dotted field exchanges its value as a number, so the text getter and setter stay null and the
// numeric pair is given.
const RpTextField kAddr = {"IPAddress", eRpConvDotted, 15, 15, nullptr, nullptr, getAddr, setAddr};
const RpTextField kMask = {"SubnetMask", eRpConvDotted, 15, 15, nullptr, nullptr, getMask, setMask};
const RpFormStart kForm = {"/Forms/USBSettings"};
const RpButton kSave = {"Save", "Save"};

// The script sees the second option as '2' where the setter receives 1; both mean the fixed
// address, and only then are the address and mask checked.
const char* kUsbScript =
    "<script type=\"text/javascript\">\n"
    "function validate_form() {\n"
    "  if (chosen('DHCPEnabled') != '2') return true;\n"
    "  return checkAddress('IP Address', field('IPAddress').value) &&\n"
    "         checkMask(field('SubnetMask').value);\n"
    "}\n"
    "follow('DHCPEnabled', ['IPAddress', 'SubnetMask']);\n"
    "</script>\n";

// Leaves the table open: the content of both pages adds its rows and must close it.
const std::string kHead = settingsTableHead("usb", "USB Settings");

const RpItem* editContent() {
    SettingsBuilder b;
    b.item(eRpItemFormStart, &kForm);
    b.html(kHead + "<tr><td colspan=\"2\">");
    b.item(eRpItemRadio, &kDhcp);
    b.html("</td></tr>\n<tr><td>IP Address</td><td>");
    b.item(eRpItemText, &kAddr);
    b.html("</td></tr>\n<tr><td>Subnet Mask</td><td>");
    b.item(eRpItemText, &kMask);
    b.html("</td></tr>\n<tr><td colspan=\"2\" align=\"center\">");
    b.item(eRpItemSubmit, &kSave);
    b.html("</td></tr>\n</table>\n");
    b.item(eRpItemFormEnd, nullptr);
    b.html(kSettingsAddressScript);
    // Calls follow() as soon as the browser parses it, so it must come after the inputs it names
    // and after the script that brings its helpers.
    b.html(kUsbScript);
    b.formScript(kForm.action, "usbform", "return validate_form();");
    return b.done();
}

const char* infoValue(RpHandle, int row) {
    switch (row) {
    // The label asks about DHCP but the flag marks the fixed address, so 0 reads "Yes".
    case 0: return gInfo.useStaticDhcp == 0 ? "Yes" : "No";
    case 1: return formatIp(gText, gInfo.ipAddr);
    case 2: return formatIp(gText, gInfo.subnetMask);
    default: return "Unknown";
    }
}
const char* infoLabel(RpHandle, int row) {
    static const char* const kLabels[] = {"DHCP Enabled", "IP Address", "Subnet Mask"};
    return row >= 0 && row < 3 ? kLabels[row] : "Unknown";
}
const RpItem* infoContent() {
    SettingsBuilder b;
    b.html(kHead);
    settingsInfoRows(b, "info", infoLabel, infoValue, settingsRowRange<3>);
    b.html("</table>\n");
    return b.done();
}

void prepareUsb(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageUsb, 0);
    if (denyIfReadOnly(h))
        return;
    if (!getUSBSettings(&gUsb))
        phLog(LOG_DEBUG, "Unable to get USB settings");
}

void processUsb(RpHandle h) {
    if (denyIfReadOnly(h))
        return;
    // With automatic addressing this block is skipped, and the address and mask go to the store
    // unchecked.
    if (gUsb.useStaticDhcp == 1) {
        // The scripts' checks again: a hand-made post skips them.
        char dotted[16];
        formatIp(dotted, gUsb.ipAddr);
        if (!settingsHostAddress(gUsb.ipAddr)) {
            RpSetErrorItem(h, "IPAddress",
                           (std::string("IP Address: ") + dotted + " is an invalid IP address.")
                               .c_str());
            return;
        }
        if (!settingsSubnetMask(gUsb.subnetMask)) {
            char mask[16];
            RpSetErrorItem(
                h, "SubnetMask",
                (std::string(formatIp(mask, gUsb.subnetMask)) + " is invalid subnet mask.").c_str());
            return;
        }
        // Asked only once the address and mask are valid. Only the answer 1 stops the save; other
        // results are logged and the settings are still stored.
        const int dup = settingsHooks().duplicate("usb0", dotted);
        phLog(LOG_DEBUG, "isThisAddressDuplicate()=>%d", dup);
        if (dup == 1) {
            phLog(LOG_DEBUG, "Duplicate IP[%s] detected on usb0 interface", dotted);
            settingsStatus(h, 4, 1);
            return;
        }
    }
    if (!settingsHooks().setUsb(&gUsb)) {
        phLog(LOG_ERR, "usbform: the USB settings cannot be stored");
        settingsStatus(h, 0, 0);
        return;
    }
    WPRedirectToHttps(h, "/USBSettings");
}

void prepareUsbInformation(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageUsb, 0);
    if (!getUSBSettings(&gInfo))
        phLog(LOG_DEBUG, "Unable to get USB settings");
}

void prepareSiteSurvey(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageSiteSurvey, 0);
    // The open is just a probe for a readable file; the browser then fetches the survey itself
    // through kSurveyUrl.
    const int fd = open(gSurveyPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        settingsRedirect(h, kSurveyUrl);
        return;
    }
    phLog(LOG_DEBUG, "Unable to open sitesurvey.html");
    settingsStatus(h, 17, 0);
}

const RpItem* editItems() { return framedPage(editContent()); }
const RpItem* infoItems() { return framedPage(infoContent()); }

}  // namespace

// Null brings back the default. Only the probe in prepareSiteSurvey follows this path; the
// redirect keeps its fixed address.
void settingsSetSurveyPath(const char* path) { gSurveyPath = path ? path : kSurveyDefault; }

// The form post and the survey have no items, because their functions answer by themselves with a
// redirect, a field error or a status.
const SitePage kUsbPages[] = {
    {"/USBSettings", prepareUsb, editItems},
    {"/Forms/USBSettings", processUsb, nullptr},
    {"/USBSettingsInformation", prepareUsbInformation, infoItems},
    {"/SiteSurvey", prepareSiteSurvey, nullptr},
};
const size_t kUsbPageCount = sizeof kUsbPages / sizeof kUsbPages[0];
