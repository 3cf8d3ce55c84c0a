// One WLAN profile shown read-only: its wireless, security, address and
// TFTP settings. Open to anyone; no secret of the profile is kept or shown.
#include <string.h>

#include <cstdio>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "mosk_cfg.h"
#include "ph_site.h"
#include "site_pages.h"

namespace {

// Engine thread only: filled by each preparation.
struct InfoState {
    int n;              // profile number 1..4 as asked
    WlanProfile p;      // secrets wiped after reading
    char name[64];
    NetworkProfile net;
    // Taken from the UI settings for this profile; non-zero makes the Edit Profile row read
    // "Disabled".
    uint32_t locked;
};
InfoState gInfo = {};
// Keeps the text composed by heading or certRow alive after the call returns. Both write here, so
// a returned pointer holds its text only until the next of these calls.
std::string gOut;

// Turns a stored number into its label by position. Because v is unsigned, one comparison covers
// the whole range: a scan mode of 1 gives "Single AP", while 3 is past the list and gives "No".
// The result points at a string literal, so it outlives the list itself.
const char* word(uint32_t v, std::initializer_list<const char*> names, const char* other) {
    return v < names.size() ? names.begin()[v] : other;
}
const char* dotted(uint32_t address) {
    static char text[16];
    return formatIp(text, address);
}

// The label is copied into fixed HTML when the page is built, while the getter is kept as a
// pointer and reads gInfo whenever it is called.
struct Row {
    const char* label;
    RpTextGet get;
};
const Row kWireless[] = {
    {"Profile Name", [](RpHandle, int) -> const char* { return gInfo.name; }},
    {"SSID", [](RpHandle, int) -> const char* { return gInfo.p.ssid; }},
    {"Edit Profile",
     [](RpHandle, int) -> const char* { return gInfo.locked ? "Disabled" : "Enabled"; }},
    {"Scan Mode",
     [](RpHandle, int) { return word(gInfo.p.scanMode, {"Auto", "Single AP", "Continuous"}, "No"); }},
    {"Call Power Save Mode",
     [](RpHandle, int) {
         return word(gInfo.p.callPowerSave, {"U-APSD/PS-POLL", "U-APSD/None", "PS-POLL", "None"},
                     "Unknown");
     }},
    {"802.11 Mode",
     [](RpHandle, int) {
         return word(gInfo.p.wlanMode,
                     {"802.11b/g", "802.11a", "Auto, 802.11b/g preferred over 802.11a",
                      "Auto, 802.11a preferred over 802.11b/g", "Auto, signal strength(RSSI)"},
                     "Unknown");
     }},
    {"Restricted Data Rates",
     [](RpHandle, int) -> const char* { return gInfo.p.carriedByte ? "True" : "False"; }},
};
// The position in this list is the stored value, so the order must not change. Index 6, "EAP-TLS",
// is also the value certRow tests for.
const char* authName(RpHandle, int) {
    return word(gInfo.p.authMode,
                {"Open", "Open+WEP", "Shared+WEP", "LEAP", "EAP-FAST", "Auto(AKM)", "EAP-TLS",
                 "PEAP"},
                "Unknown");
}
const Row kSecurity[] = {
    {"Authentication Mode", authName},
    {"Username", [](RpHandle, int) -> const char* { return gInfo.p.username; }},
};
// Kept out of kSecurity because table() writes the label and cells of its rows unconditionally,
// and this row must be able to vanish as a whole.
const Row kCertRow = {"Certificate Type", [](RpHandle, int) {
                          return word(gInfo.p.certType,
                                      {"User Installed", "Manufacturing Issued", "CAPF Issued"},
                                      "Unknown");
                      }};
// The first row is inverted: a useStaticDhcp of 0 reads "Yes".
const Row kIp[] = {
    {"DHCP Enabled",
     [](RpHandle, int) -> const char* { return gInfo.net.useStaticDhcp == 0 ? "Yes" : "No"; }},
    {"IP Address", [](RpHandle, int) { return dotted(gInfo.net.ipAddr); }},
    {"Subnet Mask", [](RpHandle, int) { return dotted(gInfo.net.subnetMask); }},
    {"Default Router", [](RpHandle, int) { return dotted(gInfo.net.gateways[0]); }},
    {"Primary DNS Server", [](RpHandle, int) { return dotted(gInfo.net.dnsServers[0]); }},
    {"Secondary DNS Server", [](RpHandle, int) { return dotted(gInfo.net.dnsServers[1]); }},
    {"Domain Name", [](RpHandle, int) -> const char* { return gInfo.net.domainName; }},
};
const Row kTftp[] = {
    {"Alternate TFTP Enabled",
     [](RpHandle, int) -> const char* { return gInfo.net.useStaticTftp ? "Yes" : "No"; }},
    {"TFTP Server 1", [](RpHandle, int) { return dotted(gInfo.net.tftpServers[0]); }},
    {"TFTP Server 2", [](RpHandle, int) { return dotted(gInfo.net.tftpServers[1]); }},
};

// The heading: the profile number and the link to its advanced settings.
const char* heading(RpHandle, int) {
    // The fixed text is under 80 characters and each number takes at most 11, so the line fits
    // with room to spare.
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "Network Profile %d (<a href=\"/AdvancedProfileInformation?%d\">Advanced "
                  "Settings</a>)",
                  gInfo.n, gInfo.n);
    return (gOut = buf).c_str();
}
// The certificate row only for EAP-TLS.
const char* certRow(RpHandle h, int) {
    if (gInfo.p.authMode != 6)
        return "";
    char value[64];
    // certRow returns finished markup, so it has to escape the value itself before putting it
    // between the tags.
    RpHtmlEscape(kCertRow.get(h, -1), value, sizeof value);
    return (gOut = std::string("<tr><td>") + kCertRow.label + "</td><td class=\"value\">" +
                   value + "</td></tr>\n")
        .c_str();
}

// Items built once before the engine starts; read-only afterwards.
std::deque<std::string> gTexts;
// The item list stores pointers into these two containers. A deque leaves existing elements in
// place when it grows at the end; a vector could move them and leave the pointers dangling.
std::deque<RpDynamicText> gDynamic;

// One piece of the page in order: fixed HTML when isText is false, otherwise a getter to be called
// later. The unused member stays empty.
struct Part {
    bool isText;
    std::string html;
    RpDynamicText text;
};

// Appends one opening part, three parts for each row and one closing part. kTftp with its 3 rows
// gives 1 + 9 + 1 = 11 parts.
void table(std::vector<Part>& parts, const char* id, const char* title, const Row* rows,
           size_t count, RpTextGet extra = nullptr) {
    parts.push_back({false,
                     std::string("<table id=\"") + id +
                         "\" width=\"520\" border=\"0\" cellspacing=\"1\" cellpadding=\"3\">\n"
                         "<tr bgcolor=\"#669999\"><td colspan=\"2\"><font color=\"#FFFFFF\"><b>" +
                         title + "</b></font></td></tr>\n",
                     {}});
    for (size_t i = 0; i < count; i++) {
        parts.push_back({false, std::string("<tr><td>") + rows[i].label +
                                    "</td><td class=\"value\">",
                         {}});
        parts.push_back({true, "", {rows[i].get, 0}});
        parts.push_back({false, "</td></tr>\n", {}});
    }
    // Placed after the last row but inside the table, so the getter must return whole rows or an
    // empty string. Getters that return markup carry 1 here and in the heading; those that return
    // plain values carry 0.
    if (extra)
        parts.push_back({true, "", {extra, 1}});
    parts.push_back({false, "</table>\n<br>\n", {}});
}

const RpItem* informationContent() {
    std::vector<Part> parts;
    parts.push_back({false, "<p class=\"heading\"><b>", {}});
    parts.push_back({true, "", {heading, 1}});
    parts.push_back({false, "</b></p>\n", {}});
    table(parts, "wireless", "Wireless", kWireless, sizeof kWireless / sizeof kWireless[0]);
    table(parts, "security", "WLAN Security", kSecurity, sizeof kSecurity / sizeof kSecurity[0],
          certRow);
    table(parts, "ip", "IP Network Information", kIp, sizeof kIp / sizeof kIp[0]);
    table(parts, "tftp", "TFTP", kTftp, sizeof kTftp / sizeof kTftp[0]);
    // Static because the returned pointer refers to its storage. It is not cleared, so this
    // function is meant to run once; another run would append behind the first end marker.
    static std::vector<RpItem> items;
    for (const Part& p : parts) {
        if (p.isText) {
            gDynamic.push_back(p.text);
            items.push_back({eRpItemDynamic, &gDynamic.back()});
        } else {
            gTexts.push_back(p.html);
            items.push_back({eRpItemStatic, gTexts.back().c_str()});
        }
    }
    items.push_back({eRpItemEnd, nullptr});
    // The address is taken only after the last push_back, since growth may move the array.
    return items.data();
}

}  // namespace

void prepareProfileInformation(RpHandle h) {
    if (WPForceHttps(h))
        return;
    uint32_t v = 0;
    RpGetIndexValues(h, &v, 1);
    gInfo.n = static_cast<int>(v);
    siteSetPage(kPageProfile, gInfo.n);
    // Profiles are numbered from 1 in the URL but from 0 in the stored arrays. If no number was
    // given, v stays 0 and i becomes -1, which the range test below keeps away from
    // lockWlanProfile.
    const int i = gInfo.n - 1;
    UISettings ui{};
    if (i >= 0 && i < 4 && getUISettings(&ui))
        gInfo.locked = ui.lockWlanProfile[i];
    char name[64] = {};
    if (getWlanProfileNew(&gInfo.p, name, i)) {
        // gInfo outlives the request, so the keys are cleared as soon as the profile has been
        // read. explicit_bzero is used because the compiler may not drop it.
        explicit_bzero(gInfo.p.password, sizeof gInfo.p.password);
        explicit_bzero(gInfo.p.preSharedKey, sizeof gInfo.p.preSharedKey);
        explicit_bzero(gInfo.p.wepKeys, sizeof gInfo.p.wepKeys);
        // The getters hand out these arrays as C strings, so the last byte is forced to zero in
        // case the stored text fills the field.
        gInfo.p.ssid[sizeof gInfo.p.ssid - 1] = '\0';
        gInfo.p.username[sizeof gInfo.p.username - 1] = '\0';
        std::snprintf(gInfo.name, sizeof gInfo.name, "%.63s", name);
        getNetworkProfile(&gInfo.net, i);
        gInfo.net.domainName[sizeof gInfo.net.domainName - 1] = '\0';
    }
}

const RpItem* profileInformationItems() { return framedPage(informationContent()); }
