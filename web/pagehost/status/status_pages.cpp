// The six status pages. Each prepare reads the records into the page's own
// copies; the repeat groups' row getters read those copies. Engine thread
// only: the copies, the builder's lists and the radio handle have no lock.
#include "status_pages.h"

#include <syslog.h>

#include <arpa/inet.h>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "airlink.h"
#include "mosk_audio.h"
#include "mosk_cfg.h"
#include "mosk_clock.h"
#include "mosk_line.h"
#include "mosk_misc.h"
#include "mosk_sig3.h"
#include "mosk_syslog.h"
#include "pagehost.h"
#include "radioadapter.h"
#include "snmpstat.h"
#include "status_report.h"

namespace {

// Null paths are valid here: midletPid() takes a null runDir as /var/run, and a null snmpPath is
// handed on to snmpstat_read as it is.
StatusSources gSources = {AUD_MT_GetStreamStats, nullptr, nullptr};

// ---------------------------------------------------------------------------
// Item lists, built once before the engine starts; read-only afterwards.
std::deque<std::string> gTexts;
// The item lists, and the items in them, hold plain pointers into these containers. push_back on a
// deque leaves existing elements where they are; a vector would move them when it grows and leave
// those pointers dangling.
std::deque<std::vector<RpItem>> gLists;
std::deque<RpDynamicText> gDynamic;
std::deque<RpRepeatGroup> gGroups;

// Collects a page's items in order. The texts, getters and groups go into the global lists above,
// so they outlive the builder; done() moves the item list there as well, which leaves the builder
// spent.
struct Builder {
    std::vector<RpItem> items;
    void html(std::string text) {
        // The pointer is taken from the stored string, after the move: a short string keeps its
        // characters inside the object, so its address changes when it is moved.
        gTexts.push_back(std::move(text));
        items.push_back({eRpItemStatic, gTexts.back().c_str()});
    }
    void text(RpTextGet get) {
        gDynamic.push_back({get, 0});
        items.push_back({eRpItemDynamic, &gDynamic.back()});
    }
    // The title goes into the page as HTML without escaping, so it has to be fixed text. columns
    // must match the number of cells in the table's rows.
    void section(const char* title, int columns) {
        html(std::string("<tr bgcolor=\"#669999\"><td colspan=\"") + std::to_string(columns) +
             "\"><font color=\"#FFFFFF\"><b>" + title + "</b></font></td></tr>\n");
    }
    // One repeat group of rows: each row's cells come from the getters.
    void rows(RpRepeatRange range, std::initializer_list<RpTextGet> cells) {
        // The row gets a builder of its own, because a repeat group needs a separate, finished
        // item list that is gone through again for each row.
        Builder row;
        row.html("<tr>");
        // Cells alternate between label and value: four getters give label, value, label, value,
        // and the values get the "value" class.
        bool label = true;
        for (RpTextGet get : cells) {
            row.html(label ? "<td>" : "<td class=\"value\">");
            row.text(get);
            row.html("</td>");
            label = !label;
        }
        row.html("</tr>\n");
        // done() puts the row's list into gLists before the group takes its pointer, so the group
        // stays valid after the local builder is gone.
        gGroups.push_back({range, row.done()});
        items.push_back({eRpItemRepeat, &gGroups.back()});
    }
    const RpItem* done() {
        // The end item tells the reader of the list where to stop. The move hands over the
        // vector's storage, and data() stays valid as long as the stored vector is not changed.
        items.push_back({eRpItemEnd, nullptr});
        gLists.push_back(std::move(items));
        return gLists.back().data();
    }
};

// Opens the table only; each page's item list has to add the closing tag itself.
std::string tableHead(const char* id) {
    return std::string("<table id=\"") + id +
           "\" width=\"520\" border=\"0\" cellspacing=\"1\" cellpadding=\"3\">\n";
}

// Rows First..Last (1-based) of a page's rows.
template <int First, int Last>
void range(RpHandle, int* first, int* last, int* step) {
    *first = First;
    *last = Last;
    *step = 1;
}

// A page's rows: labels fixed, values filled by its prepare.
template <size_t N, size_t Size>
struct Rows {
    const char* const* labels;
    char values[N][Size];
    // An index outside 0..N-1 gives the caller's own text, so a range that is too wide shows
    // "Error" or "Unknown" and does not read past the arrays.
    const char* label(int row, const char* outside) const {
        return row >= 0 && row < static_cast<int>(N) ? labels[row] : outside;
    }
    const char* value(int row, const char* outside) const {
        return row >= 0 && row < static_cast<int>(N) ? values[row] : outside;
    }
    // Unlike label() and value(), this does not check the row. Whoever writes through the pointer
    // has Size bytes, and the calls that take a size must be given that number.
    char* at(int row) { return values[row]; }
    // The attribute counts the hidden this as argument 1, so the format is number 3 and its values
    // start at 4. Text longer than Size - 1 characters is cut.
    void set(int row, const char* format, ...) __attribute__((format(printf, 3, 4))) {
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(values[row], Size, format, ap);
        va_end(ap);
    }
};

void dotted(char* out, size_t size, uint32_t address) {
    char text[16];
    std::snprintf(out, size, "%s", formatIp(text, address));
}

// A text of a record field that may fill its width without a terminator.
template <size_t N>
std::string field(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}

// ---------------------------------------------------------------------------
// Home summary.
const char* const kHomeLabels[] = {
    "Active Network Profile", "SSID",          "Access Point",          "MAC Address",
    "IP Address",             "Subnet Mask",   "Default Router",        "TFTP Server",
    "Active Halcore",         "Phone Directory Number"};
Rows<10, 256> gHome = {kHomeLabels, {}};

// First and Count name the section's rows within the whole table, and row counts over the whole
// table too. Getters count from 0 while the ranges count from 1, so homeLabel<4, 4> goes with
// range<5, 8>.
template <int First, int Count>
const char* homeLabel(RpHandle, int row) {
    return row >= First && row < First + Count ? gHome.label(row, "Error") : "Error";
}
template <int First, int Count>
const char* homeValue(RpHandle, int row) {
    return row >= First && row < First + Count ? gHome.value(row, "Error") : "Error";
}

void prepareHome(RpHandle h) {
    // On true the page's own work is skipped altogether: no record is read and gHome keeps the
    // values of the last request. The other prepares begin in the same way.
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageHome, 0);
    // Every value is cleared first, so a row whose getter fails below comes out blank and does not
    // show the last request's value.
    std::memset(gHome.values, 0, sizeof gHome.values);
    WlanProfile p{};
    char name[64] = {};
    if (getSelectedWlanProfileNew(&p, name)) {
        gHome.set(0, "%.63s", name);
        gHome.set(1, "%s", field(p.ssid).c_str());
    }
    // Wipes the local copy of the WLAN profile as soon as the two rows are taken. explicit_bzero
    // is used because a compiler may drop a plain memset on an object that is not read again.
    explicit_bzero(&p, sizeof p);
    StatusInfo s{};
    if (getStatusInfo(&s))
        gHome.set(2, "%s", field(s.ap_name).c_str());
    getWLANMacAddress(gHome.at(3));
    NetworkSettings n{};
    getNetworkSettings(&n);
    dotted(gHome.at(4), 256, n.my_ip_addr);
    dotted(gHome.at(5), 256, n.subnet_mask);
    dotted(gHome.at(6), 256, n.defaultgw);
    NetworkProfile np{};
    getSelectedNetworkProfile(&np);
    statusHomeTftp(np, n, gHome.at(7), 256);
    // SIG3GUI_getPrimaryHVM gives a host-order word while dotted() wants network order: 0x0A000001
    // goes through htonl and prints as 10.0.0.1. The addresses from NetworkSettings are passed
    // without conversion.
    dotted(gHome.at(8), 256, htonl(SIG3GUI_getPrimaryHVM()));
    getPrimaryLineNumber(gHome.at(9), 256);
}

// Builds the summary page's fixed item list; the values are fetched through the getters when the
// page is sent. The three ranges follow on from each other, 1..4, 5..8 and 9..10, and together
// cover the ten rows of gHome.
const RpItem* homeItems() {
    Builder b;
    b.html("<p class=\"heading\"><b>Home: Summary</b></p>\n");
    b.html(tableHead("home"));
    b.section("Wireless Information", 2);
    b.rows(range<1, 4>, {homeLabel<0, 4>, homeValue<0, 4>});
    b.section("Network Information", 2);
    b.rows(range<5, 8>, {homeLabel<4, 4>, homeValue<4, 4>});
    b.section("Halcore Information", 2);
    b.rows(range<9, 10>, {homeLabel<8, 2>, homeValue<8, 2>});
    b.html("</table>\n");
    return framedPage(b.done());
}

// ---------------------------------------------------------------------------
// Network information.
const char* const kNetworkLabels[] = {
    "DHCP Server", "BOOTP Server", "MAC Address", "Host Name", "Domain Name", "XNP",
    "IP Address", "Subnet Mask", "Default Router1", "DNS Server1", "DNS Server2",
    "TFTP Server1", "Alternate TFTP enabled", "TFTP Server2",
    "Halcore 1", "Halcore 2", "Halcore 3", "Halcore 4", "Halcore 5",
    "SRST Reference IP", "SRST Reference Port", "SRST Reference Option",
    "Connection Monitor Duration",
    "MLPP Domain ID", "MLPP Indication Status", "MLPP Preemption",
    "DSCP for Call Control", "DSCP for Configuration", "DSCP for Services",
    "GARP Enabled", "Web Access", "Settings Access Enabled", "Security Mode",
    "Information URL", "Directories URL", "Messages URL", "Services URL", "Idle URL",
    "Idle URLTimer", "Proxy Server URL", "Authentication URL",
    "User Locale", "User Locale Version", "User Locale Char Set", "Network Locale",
    "Network Locale Version"};
// prepareNetwork and networkItems address the rows by number. A label put in the middle shifts all
// rows after it, so both functions have to be renumbered along with this count.
static_assert(sizeof kNetworkLabels / sizeof kNetworkLabels[0] == 46);
Rows<46, 80> gNetwork = {kNetworkLabels, {}};

const char* networkLabel(RpHandle, int row) { return gNetwork.label(row, "Unknown"); }
const char* networkValue(RpHandle, int row) { return gNetwork.value(row, "Unknown"); }

void prepareNetwork(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageNetworkInfo, 0);
    std::memset(gNetwork.values, 0, sizeof gNetwork.values);
    // The records start zeroed and the getters' results are not looked at, so a record that is
    // left unfilled shows as zeros and empty texts.
    SCCPSettings sccp{};
    UISettings ui{};
    URLSettings url{};
    SecuritySettings sec{};
    NetworkSettings n{};
    NetworkProfile np{};
    MiscSettings misc{};
    getSCCPSettings(&sccp);
    getUISettings(&ui);
    getURLSettings(&url);
    getSecuritySettings(&sec);
    getNetworkSettings(&n);
    getSelectedNetworkProfile(&np);
    getMiscSettings(&misc);
    // The order is that of rows 6 to 10: address, mask, router and the two DNS servers.
    const uint32_t rows[] = {n.my_ip_addr, n.subnet_mask, n.defaultgw, n.dns_addr[0],
                             n.dns_addr[1]};
    dotted(gNetwork.at(0), 80, n.dhcp_server);
    gNetwork.set(1, "No");
    getWLANMacAddress(gNetwork.at(2));
    gNetwork.set(3, "%s", deviceName());
    gNetwork.set(4, "%s", field(n.domain_name).c_str());
    gNetwork.set(5, misc.xnp_enabled == 1 ? "Enabled" : "Disabled");
    for (int i = 0; i < 5; i++)
        dotted(gNetwork.at(6 + i), 80, rows[i]);
    statusTftpServer(1, np, n, gNetwork.at(11), 80);
    gNetwork.set(12, np.useStaticTftp == 1 ? "Yes" : "No");
    statusTftpServer(2, np, n, gNetwork.at(13), 80);
    const uint32_t primary = SIG3GUI_getPrimaryHVM(), standby = SIG3GUI_getStandbyHVM();
    // These stay empty when there is no primary or standby address, so a missing server is not
    // turned into the text of a zero address.
    char active[16] = {}, spare[16] = {};
    if (primary)
        formatIp(active, htonl(primary));
    if (standby)
        formatIp(spare, htonl(standby));
    // An entry is marked by comparing texts: it gets "Active" only when its stored name is the
    // primary's dotted address, such as 10.0.0.1. A host name gets no mark, and the empty check
    // keeps unused entries from matching an empty active or spare.
    for (int i = 0; i < 5; i++) {
        const std::string name = field(sccp.HalvaneName[i]);
        const char* mark = !name.empty() && name == active ? "   : Active"
                           : !name.empty() && name == spare ? "   : Standby"
                                                             : "";
        // The name is cut at 60 characters so that the mark always fits: 60 plus the 12 of "   :
        // Standby" is 72, below the row's 80.
        gNetwork.set(14 + i, "%.60s%s", name.c_str(), mark);
    }
    uint32_t srst = 0;
    // The four bytes are copied as they are stored, which is the order dotted() expects, and
    // memcpy makes no demand on the field's alignment.
    std::memcpy(&srst, sccp.SRSTReferenceIP, 4);
    dotted(gNetwork.at(19), 80, srst);
    gNetwork.set(20, "%u", sccp.SRSTReferencePort);
    gNetwork.set(21, "%s", statusWord(kWordsSrstOption, sccp.SRSTReferenceOption));
    gNetwork.set(22, "%d", sccp.connMonDuration);
    gNetwork.set(23, "%u", sccp.mlppDomainId);
    gNetwork.set(24, "%s", field(sccp.mlppIndicationStatus).c_str());
    gNetwork.set(25, "%s", field(sccp.preemption).c_str());
    // dscpName takes the whole TOS byte and not the six-bit code: 0xB8 gives "EF". It writes
    // straight into the row.
    dscpName(gNetwork.at(26), sccp.dscpForCm2Dvce);
    dscpName(gNetwork.at(27), sccp.dscpForSCCPPhoneConfig);
    dscpName(gNetwork.at(28), sccp.dscpForSCCPPhoneServices);
    // Here 0 is the value shown as "Yes", the reverse of the settings access row two rows further
    // down, where 1 is.
    gNetwork.set(29, sccp.gEnableGARP == 0 ? "Yes" : "No");
    gNetwork.set(30, "%s", statusWord(kWordsWebAccess, sccp.webAccess));
    gNetwork.set(31, ui.settingsAccess == 1 ? "Yes" : "No");
    gNetwork.set(32, "%s", statusWord(kWordsSecurityMode, sec.deviceSecurityMode));
    // The texts are copied into strings first, because field() returns a temporary and the loop
    // needs all five alive. They fill rows 33 to 37 in label order.
    const std::string urls[] = {field(url.informationURL), field(url.dirUrl),
                                field(url.msgUrl),         field(url.serUrl),
                                field(url.idleURL)};
    for (int i = 0; i < 5; i++)
        gNetwork.set(33 + i, "%s", urls[i].c_str());
    gNetwork.set(38, "%u", url.idleTimeout);
    gNetwork.set(39, "%s", field(url.proxyServerURL).c_str());
    gNetwork.set(40, "%s", field(url.authUrl).c_str());
    const std::string locales[] = {field(ui.userLocaleName), field(ui.userLocaleVersion),
                                   field(ui.userLocaleWinCharSet), field(ui.networkLocaleName),
                                   field(ui.networkLocaleVersion)};
    for (int i = 0; i < 5; i++)
        gNetwork.set(41 + i, "%s", locales[i].c_str());
}

const RpItem* networkItems() {
    Builder b;
    b.html("<p class=\"heading\"><b>Network Information</b></p>\n");
    b.html(tableHead("network"));
    b.section("IP Information", 2);
    // Ranges count from 1 and the getters from 0, so range<1, 14> shows rows 0 to 13. Each section
    // starts where the one before ended, up to 46; a gap or overlap would hide or repeat rows.
    b.rows(range<1, 14>, {networkLabel, networkValue});
    b.section("Halcore Information", 2);
    b.rows(range<15, 19>, {networkLabel, networkValue});
    b.section("SRST Information", 2);
    b.rows(range<20, 23>, {networkLabel, networkValue});
    b.section("MLPP Information", 2);
    b.rows(range<24, 26>, {networkLabel, networkValue});
    b.section("QoS Information", 2);
    b.rows(range<27, 29>, {networkLabel, networkValue});
    b.section("Security Information", 2);
    b.rows(range<30, 33>, {networkLabel, networkValue});
    b.section("URL Information", 2);
    b.rows(range<34, 41>, {networkLabel, networkValue});
    b.section("Locale Information", 2);
    b.rows(range<42, 46>, {networkLabel, networkValue});
    b.html("</table>\n");
    return framedPage(b.done());
}

// ---------------------------------------------------------------------------
// Device information.
const char* const kDeviceLabels[] = {
    "MAC Address", "Host Name", "Directory Number", "System Load ID", "Version",
    "Serial Number", "Model Number", "Message Waiting", "UDI", "", "", "", "", "Time",
    "TimeZone", "Date", "Hardware Revision", "WLAN Regulatory Domain", "USB Vendor/Product ID",
    "USB RNDIS Device Address", "USB RNDIS Host Address", "MIDlet Memory Usage"};
// Rows 9 to 12 have empty labels on purpose: they continue the "UDI" row above them and keep their
// place in the numbering.
static_assert(sizeof kDeviceLabels / sizeof kDeviceLabels[0] == 22);
Rows<22, 50> gDevice = {kDeviceLabels, {}};

const char* deviceLabel(RpHandle, int row) { return gDevice.label(row, "Unknown"); }
const char* deviceValue(RpHandle, int row) { return gDevice.value(row, "Unknown"); }

// The process id in the program's pid file; 0 when there is none.
int midletPid() {
    char path[160];
    std::snprintf(path, sizeof path, "%s/%s.pid", gSources.runDir ? gSources.runDir : "/var/run",
                  "javaMidletMgr");
    FILE* f = std::fopen(path, "r");
    if (!f) {
        std::printf("pid file %s doesn't exist\n", path);
        std::fflush(stdout);
        return 0;
    }
    int pid = 0;
    // A file without a number, or with a negative one, counts like a missing file, so callers see
    // 0 or a positive id.
    if (std::fscanf(f, "%d", &pid) != 1 || pid < 0)
        pid = 0;
    std::fclose(f);
    return pid;
}

void prepareDevice(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageDeviceInfo, 0);
    std::memset(gDevice.values, 0, sizeof gDevice.values);
    // The address is kept in a local buffer because it is used twice: as row 0 and, behind "QDN",
    // as the host name in row 1.
    char mac[50] = {};
    getWLANMacAddress(mac);
    gDevice.set(0, "%s", mac);
    gDevice.set(1, "QDN%s", mac);
    getPrimaryLineNumber(gDevice.at(2), 50);
    getCurrentLoadInfo(gDevice.at(3), 50, 0);
    MfgInfo mfg{};
    getMfgInfo(&mfg);
    const std::string vid = field(mfg.vid), sn = field(mfg.sn), pid = field(mfg.pid);
    gDevice.set(4, "%s", vid.c_str());
    gDevice.set(5, "%s", sn.c_str());
    gDevice.set(6, "%s", pid.c_str());
    gDevice.set(7, getMessageWaiting() == 1 ? "True" : "False");
    // Rows 8 to 12 spell out the UDI one part a row: "Phone", the product title, the model, the
    // version and the serial number. The last three repeat rows 6, 4 and 5.
    gDevice.set(8, "Phone");
    gDevice.set(9, "%s", productTitle());
    gDevice.set(10, "%s", pid.c_str());
    gDevice.set(11, "%s", vid.c_str());
    gDevice.set(12, "%s", sn.c_str());
    const time_t now = lib_getCurrTimeAndDate(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // A 12-hour clock with a dot: 21:05 shows as 09.05PM in the C locale. The DeviceInformation
    // feed writes the same time in 24-hour form, 21.05.
    std::strftime(gDevice.at(13), 50, "%I.%M%p", &local);
    std::strftime(gDevice.at(14), 50, "%Z", &local);
    std::strftime(gDevice.at(15), 50, "%x", &local);
    uint32_t major = 0, minor = 0, wreg = 0, uvid = 0, upid = 0;
    uint8_t uh[6] = {};
    // Both numbers are needed; if either is lacking the row says "Unknown" and does not show a
    // half-filled revision. The same holds for the USB vendor and product pair below.
    if (getMfgInfoElem(MFGVAR_HWMAJ, &major) && getMfgInfoElem(MFGVAR_HWMIN, &minor))
        gDevice.set(16, "%u.%u", major, minor);
    else
        gDevice.set(16, "Unknown");
    if (getMfgInfoElem(MFGVAR_WREG, &wreg))
        gDevice.set(17, "0x%04X", wreg);
    else
        gDevice.set(17, "Unknown");
    if (getMfgInfoElem(MFGVAR_UVID, &uvid) && getMfgInfoElem(MFGVAR_UPID, &upid))
        gDevice.set(18, "0x%04X / 0x%04X", uvid, upid);
    else
        gDevice.set(18, "Unknown");
    gDevice.set(19, "%s", macDigits());
    // This element is read as six bytes while the other elements here go into a 32-bit word, so
    // the buffer has to suit the element asked for.
    if (getMfgInfoElem(MFGVAR_UHADDR, uh))
        gDevice.set(20, "%02X%02X%02X%02X%02X%02X", uh[0], uh[1], uh[2], uh[3], uh[4], uh[5]);
    else
        gDevice.set(20, "Unknown");
    // Without a usable pid file, midletPid() gives 0, and the memory figure is asked for with that
    // id.
    gDevice.set(21, "%d kB", getMemUsageByPid(midletPid()));
}

const RpItem* deviceItems() {
    Builder b;
    b.html("<p class=\"heading\"><b>Device Information</b></p>\n");
    b.html(tableHead("device"));
    b.rows(range<1, 22>, {deviceLabel, deviceValue});
    b.html("</table>\n");
    return framedPage(b.done());
}

// ---------------------------------------------------------------------------
// WLAN information. The values stay from the last request while the
// records cannot be read, and the radio's while the WLAN is not connected.
const char* const kWlanLabels[] = {
    "Active Network Profile", "MAC Address", "SSID", "802.11 Mode", "Scan Mode",
    "Restricted Data Rates", "Call Power Save Mode", "BSSID", "Access Point", "Tx Power",
    "Channel", "RSSI", "Channel Utilization", "DTIM period (ms)", "Security Mode", "Encryption",
    "Key Management"};
static_assert(sizeof kWlanLabels / sizeof kWlanLabels[0] == 17);
// Unlike the other value tables, this one is not cleared at the start of its prepare; that is how
// the earlier values stay on the page.
Rows<17, 80> gWlan = {kWlanLabels, {}};
RadioAdapter* gRadio = nullptr;   // opened once, on the first request that reaches the model

const char* wlanLabel(RpHandle, int row) { return gWlan.label(row, "Unknown"); }
const char* wlanValue(RpHandle, int row) { return gWlan.value(row, "Unknown"); }

void readRadio() {
    // The handle is kept open for later requests. A failed open leaves it null, so the next
    // request tries again, and this one returns just below with the radio's rows unchanged.
    if (!gRadio)
        gRadio = radioAdapter_open("tiwlan0");
    uint8_t bssid[6] = {};
    // The adapter answers the access point's values only while the link is up.
    if (!gRadio || radioAdapter_getBssid(gRadio, bssid) != 0)
        return;
    int channel = 0, rssi = 0, util = 0;
    gWlan.set(7, "%02x%02x%02x%02x%02x%02x", bssid[0], bssid[1], bssid[2], bssid[3], bssid[4],
              bssid[5]);
    // Each value is read and stored on its own, so one failed call leaves only its own row at the
    // earlier value.
    if (radioAdapter_getChannel(gRadio, &channel) == 0)
        gWlan.set(10, "%d", channel);
    if (radioAdapter_getRssi(gRadio, &rssi) == 0)
        gWlan.set(11, "%d", rssi);
    if (radioAdapter_getUtilisation(gRadio, &util) == 0)
        gWlan.set(12, "%d", util);
    float dBm = 0;
    // lround gives the nearest whole number with halves away from zero, so 16.5 shows as 17 dBm; a
    // plain cast would cut it to 16.
    if (wlanAPI_get_tx_power(&dBm) == 0)
        gWlan.set(9, "%d dBm", static_cast<int>(std::lround(dBm)));
}

void prepareWlan(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageWlanInfo, 0);
    WlanProfile p{};
    char name[64] = {};
    StatusInfo s{};
    // Both records are read before any row is written. If either is missing, the page keeps a
    // complete earlier set and does not mix a new profile with an old access point.
    const bool profile = getSelectedWlanProfileNew(&p, name) == 1;
    const bool status = profile && getStatusInfo(&s) == 1;
    if (!profile || !status) {
        syslog(LOG_ERR, "Unable to get the selected WLAN information\n");
        // The early return has to wipe the profile as well, since it may have been filled even
        // though the status could not be read.
        explicit_bzero(&p, sizeof p);
        return;
    }
    gWlan.set(0, "%.63s", name);
    getWLANMacAddress(gWlan.at(1));
    gWlan.set(2, "%s", field(p.ssid).c_str());
    gWlan.set(3, "%s", statusWord(kWordsBandMode, p.wlanMode));
    gWlan.set(4, "%s", statusWord(kWordsScanMode, p.scanMode));
    gWlan.set(5, p.carriedByte ? "True" : "False");
    gWlan.set(6, "%s", statusWord(kWordsPowerSave, p.callPowerSave));
    gWlan.set(8, "%s", field(s.ap_name).c_str());
    gWlan.set(13, "%u", s.dtim_period);
    gWlan.set(14, "%s", statusWord(kWordsAuthMode, p.authMode));
    gWlan.set(15, "%s", statusWord(kWordsEncryption, s.encryptType));
    statusKeyManagement(s.authMode, static_cast<int32_t>(s.rvxConfig), gWlan.at(16), 80);
    // Wiped after the last row that uses p and before the radio is asked, so the copy does not
    // stay on the stack during those calls.
    explicit_bzero(&p, sizeof p);
    readRadio();
}

const RpItem* wlanItems() {
    Builder b;
    b.html("<p class=\"heading\"><b>WLAN Information</b></p>\n");
    b.html(tableHead("wlan"));
    b.rows(range<1, 17>, {wlanLabel, wlanValue});
    b.html("</table>\n");
    return framedPage(b.done());
}

// ---------------------------------------------------------------------------
// Network statistics: two counters a row; the kernel's values are kept
// between requests, so a counter the file lacks shows its last value.
const char* const kSnmpGroups[] = {"Ip", "Tcp", "Udp"};
// Indexed by an entry's group number to make the label; kSnmpGroups with the same words is what
// the reader is given to find the groups.
const char* const kSnmpPrefix[] = {"Ip", "Tcp", "Udp"};
// The entries of a group must stay together and in this order, since kSnmpFirst cuts the table by
// position: 17 for Ip, 14 for Tcp and 4 for Udp. The value member is updated by each read.
SnmpStatEntry gSnmp[] = {
    {0, "InReceives", 0},    {0, "InHdrErrors", 0},   {0, "InAddrErrors", 0},
    {0, "ForwDatagrams", 0}, {0, "InUnknownProtos", 0}, {0, "InDiscards", 0},
    {0, "InDelivers", 0},    {0, "OutRequests", 0},   {0, "OutDiscards", 0},
    {0, "OutNoRoutes", 0},   {0, "ReasmTimeout", 0},  {0, "ReasmReqds", 0},
    {0, "ReasmOKs", 0},      {0, "ReasmFails", 0},    {0, "FragOKs", 0},
    {0, "FragFails", 0},     {0, "FragCreates", 0},
    {1, "RtoAlgorithm", 0},  {1, "RtoMin", 0},        {1, "RtoMax", 0},
    {1, "MaxConn", 0},       {1, "ActiveOpens", 0},   {1, "PassiveOpens", 0},
    {1, "AttemptFails", 0},  {1, "EstabResets", 0},   {1, "CurrEstab", 0},
    {1, "InSegs", 0},        {1, "OutSegs", 0},       {1, "RetransSegs", 0},
    {1, "InErrs", 0},        {1, "OutRsts", 0},
    {2, "InDatagrams", 0},   {2, "NoPorts", 0},       {2, "InErrors", 0},
    {2, "OutDatagrams", 0},
};
constexpr int kSnmpCount = sizeof gSnmp / sizeof gSnmp[0];
static_assert(kSnmpCount == 35);
// The last number is the end of the table, so that section S always runs from kSnmpFirst[S] up to,
// but not including, kSnmpFirst[S + 1].
constexpr int kSnmpFirst[] = {0, 17, 31, 35};   // each section's first entry
char gSnmpLabels[kSnmpCount][32];
char gSnmpValues[kSnmpCount][80];

// Entry `half` (0 left, 1 right) of row `row` of section S; "" past its end.
template <int S, int Half, bool Label>
const char* snmpCell(RpHandle, int row) {
    // Row numbers start again at 0 in each section and each row holds two entries. Section 0 has
    // 17, so in row 8 the left half is entry 16 and the right half would be 17, the first Tcp
    // entry; the check below turns it into a blank cell.
    const int e = kSnmpFirst[S] + 2 * row + Half;
    if (row < 0 || e >= kSnmpFirst[S + 1])
        return "";
    return Label ? gSnmpLabels[e] : gSnmpValues[e];
}

void prepareNetworkStats(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageNetworkStats, 0);
    // A failed read does not end the request: the rows are still written from the values gSnmp
    // holds, zeros at first and later those of an earlier read.
    if (snmpstat_read(gSources.snmpPath, kSnmpGroups, 3, gSnmp, kSnmpCount) != 0) {
        std::printf("Unable to open the file\n");
        std::fflush(stdout);
    }
    for (int i = 0; i < kSnmpCount; i++)
        std::snprintf(gSnmpValues[i], sizeof gSnmpValues[i], "%lld",
                      static_cast<long long>(gSnmp[i].value));
}

template <int S>
void snmpRows(Builder& b) {
    // Rounds up so that an odd last entry gets a row of its own: 17 entries give 9 rows, 14 give 7
    // and 4 give 2.
    constexpr int pairs = (kSnmpFirst[S + 1] - kSnmpFirst[S] + 1) / 2;
    b.rows(range<1, pairs>, {snmpCell<S, 0, true>, snmpCell<S, 0, false>, snmpCell<S, 1, true>,
                             snmpCell<S, 1, false>});
}

const RpItem* networkStatsItems() {
    // The labels never change, so they are made once here from the group's prefix and the name,
    // for example "Ip" and "InReceives" to "IpInReceives". Only the values are rewritten for each
    // request.
    for (int i = 0; i < kSnmpCount; i++)
        std::snprintf(gSnmpLabels[i], sizeof gSnmpLabels[i], "%s%s", kSnmpPrefix[gSnmp[i].group],
                      gSnmp[i].name);
    // Gives each value a text from the start, so the cells are not blank if the page is shown
    // before a first prepare has run.
    for (auto& v : gSnmpValues)
        std::snprintf(v, sizeof v, "0");
    Builder b;
    b.html("<p class=\"heading\"><b>Network Statistics</b></p>\n");
    b.html(tableHead("netstats"));
    b.section("IP Statistics", 4);
    snmpRows<0>(b);
    b.section("TCP Statistics", 4);
    snmpRows<1>(b);
    b.section("UDP Statistics", 4);
    snmpRows<2>(b);
    b.html("</table>\n");
    return framedPage(b.done());
}

// ---------------------------------------------------------------------------
// Stream statistics of stream 1 or 2 (the media server's 0 or 1).
const char* const kStreamLabels[] = {
    "Domain Name", "Remote Address", "Remote Port", "Local Address", "Local Port",
    "Sender Joins", "Receiver Joins", "Byes", "Start Time", "Row Status", "Host Name",
    "Sender DSCP", "Sender Packets", "Sender Octets", "Sender Tool", "Sender Reports",
    "Sender Report Time", "Sender Start Time", "Receiver DSCP (Previous, Current)",
    "Receiver Packets", "Receiver Octets", "Receiver Tool", "Receiver Lost Packets",
    "Receiver Jitter", "Receiver Reports", "Receiver Start Time",
    "MOS LQK", "Avg MOS LQK", "Min MOS LQK", "Max MOS LQK", "MOS LQK Version",
    "Cumulative Conceal Ratio", "Interval Conceal Ratio", "Max Conceal Ratio",
    "Conceal Seconds", "Severly Conceal Seconds"};
constexpr int kStreamCount = sizeof kStreamLabels / sizeof kStreamLabels[0];
static_assert(kStreamCount == 36);
// Entries 0 to 25 are the RTP section and 26 to 35 the voice quality section. At two a row that
// makes 13 and 5 rows, the numbers written out in streamItems, so a new label changes all of
// these.
constexpr int kStreamFirst[] = {0, 26, 36};
Rows<kStreamCount, 80> gStream = {kStreamLabels, {}};

// Finds its entry as snmpCell does: two a row, counted from the section's first. Row 2 of section
// 1 has entries 30 and 31.
template <int S, int Half, bool Label>
const char* streamCell(RpHandle, int row) {
    const int e = kStreamFirst[S] + 2 * row + Half;
    if (row < 0 || e >= kStreamFirst[S + 1])
        return "";
    return Label ? gStream.labels[e] : gStream.values[e];
}

// The size is fixed at 80, so out must be a row of gStream or another buffer of at least that
// size.
void clockText(char* out, uint32_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    tm local{};
    localtime_r(&t, &local);
    std::strftime(out, 80, "%H:%M:%S", &local);
}

void prepareStream(RpHandle h) {
    if (WPForceHttps(h))
        return;
    uint32_t n = 0;
    RpGetIndexValues(h, &n, 1);
    // A missing, zero or too large index falls back to stream 1, so n - 1 below is always 0 or 1,
    // the only streams asked for.
    if (n != 1 && n != 2)
        n = 1;
    siteSetPage(kPageStream, static_cast<int>(n));
    // gStream needs no clearing here because all 36 rows are written on each request, from
    // whatever the record holds after the call.
    StreamReport r{};
    gSources.streamStats(static_cast<int32_t>(n - 1), r.bytes);
    // dscpName writes into the buffer it is given. Row 18 shows two names in one text, so they
    // need separate buffers; with a single one both would show the same name.
    char a[16], b[16];
    gStream.set(0, "snmpUDPDomain");
    dotted(gStream.at(1), 80, r.word(40));
    gStream.set(2, "%u", r.half(44));
    dotted(gStream.at(3), 80, r.word(48));
    gStream.set(4, "%u", r.half(52));
    gStream.set(5, "%u", r.word(56));
    gStream.set(6, "%u", r.word(60));
    gStream.set(7, "%u", r.word(64));
    clockText(gStream.at(8), r.word(68));
    gStream.set(9, "%s", statusWord(kWordsRowStatus, r.word(76)));
    gStream.set(10, "%s", deviceName());
    gStream.set(11, "%s", dscpName(a, r.bytes[212]));
    gStream.set(12, "%u", r.word(108));
    gStream.set(13, "%u", r.word(112));
    gStream.set(14, "%s", r.text(116).c_str());
    gStream.set(15, "%u", r.word(128));
    clockText(gStream.at(16), r.word(132));
    clockText(gStream.at(17), r.word(140));
    gStream.set(18, "%s, %s", dscpName(a, r.bytes[214]), dscpName(b, r.bytes[215]));
    gStream.set(19, "%u", r.word(152));
    gStream.set(20, "%u", r.word(156));
    gStream.set(21, "%s", r.text(160).c_str());
    gStream.set(22, "%u", r.word(176));
    gStream.set(23, "%u", r.word(180));
    gStream.set(24, "%u", r.word(192));
    clockText(gStream.at(25), r.word(204));
    // Eight texts, 12 bytes apart: i = 0 reads offset 216 into row 26 and i = 7 reads offset 300
    // into row 33. The label order matches the record's order here.
    for (int i = 0; i < 8; i++)
        gStream.set(26 + i, "%s", r.text(216 + 12 * static_cast<size_t>(i)).c_str());
    gStream.set(34, "%u", r.word(312));
    gStream.set(35, "%u", r.word(316));
}

// Refresh reloads the page every few seconds, across the reloads, until Stop.
const char* const kRefreshScript =
    "<p><input type=\"button\" id=\"refresh\" value=\"Refresh\" onclick=\"startRefresh()\">\n"
    "<input type=\"button\" id=\"stop\" value=\"Stop\" onclick=\"stopRefresh()\"></p>\n"
    "<script type=\"text/javascript\">\n"
    "var refreshPeriodMs = 3000, refreshTimer = null;\n"
    "function startRefresh() {\n"
    "  sessionStorage.setItem('rtpRefresh', '1');\n"
    "  if (!refreshTimer) refreshTimer = setTimeout(function () { location.reload(); },\n"
    "                                               refreshPeriodMs);\n"
    "}\n"
    "function stopRefresh() {\n"
    "  sessionStorage.removeItem('rtpRefresh');\n"
    "  if (refreshTimer) clearTimeout(refreshTimer);\n"
    "  refreshTimer = null;\n"
    "}\n"
    "if (sessionStorage.getItem('rtpRefresh') == '1') startRefresh();\n"
    "</script>\n";

const RpItem* streamItems() {
    Builder b;
    b.html("<p class=\"heading\"><b>Stream Statistics</b></p>\n");
    b.html(tableHead("stream"));
    b.section("RTP Statistics", 4);
    // Each row takes four getters, the label and value of the left entry and then of the right
    // one; the 13 and 5 rows cover all 36 entries with no blank half.
    b.rows(range<1, 13>, {streamCell<0, 0, true>, streamCell<0, 0, false>,
                          streamCell<0, 1, true>, streamCell<0, 1, false>});
    b.section("Voice Quality Metrics", 4);
    b.rows(range<1, 5>, {streamCell<1, 0, true>, streamCell<1, 0, false>,
                         streamCell<1, 1, true>, streamCell<1, 1, false>});
    b.html("</table>\n");
    b.html(kRefreshScript);
    return framedPage(b.done());
}

// Ties each URL to two functions with different lives: the items function builds the fixed list
// once, before the engine starts, and the prepare function fills the values that list points to
// for a request.
const SitePage kPages[] = {
    {"/index.html", prepareHome, homeItems},
    {"/NetworkInformation", prepareNetwork, networkItems},
    {"/DeviceInformation", prepareDevice, deviceItems},
    {"/WLANInformation", prepareWlan, wlanItems},
    {"/NetworkStatistics", prepareNetworkStats, networkStatsItems},
    {"/RTPStatistics", prepareStream, streamItems},
};

}  // namespace

const SitePage* statusPages(size_t* count) {
    *count = sizeof kPages / sizeof kPages[0];
    // The table is static, so the caller neither frees it nor has to copy it.
    return kPages;
}

void statusSetSources(const StatusSources* sources) {
    // Goes back to the defaults first, so null alone undoes an earlier call and no member of it is
    // left behind.
    gSources = {AUD_MT_GetStreamStats, nullptr, nullptr};
    if (!sources)
        return;
    if (sources->streamStats)
        gSources.streamStats = sources->streamStats;
    // Null is taken over here, unlike for streamStats, because a null path has a meaning of its
    // own where it is used. Only the pointers are kept, so the caller's texts must live as long as
    // these sources are in use.
    gSources.snmpPath = sources->snmpPath;
    gSources.runDir = sources->runDir;
}
