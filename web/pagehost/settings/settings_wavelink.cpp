// The device-management agent's settings and their read-only twin.
#include <arpa/inet.h>
#include <syslog.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "mosk_cfg.h"
#include "pagehost.h"
#include "settings_priv.h"

namespace {

// Serves the agent's settings form and a read-only view of the same data. prepareWavelink loads
// gEdit, the getters turn it into field values and option numbers, and a post comes back through
// the setters into gEdit before processWavelink checks and stores it. The eight custom texts are
// four name and value pairs laid out alternately, so pair i sits at 2 * i and 2 * i + 1
// throughout. Texts handed to the engine pass through the single buffer gOut, which relies on
// everything running on the engine thread.
constexpr size_t kCustom = 100;

// Engine thread only: the edit page's working copy (its prepare fills it,
// the form's setters write it) and the information page's copy.
WavelinkSettings gEdit{};
WavelinkSettings gInfo{};
// Keeps the last text alive after a getter returns its c_str(). The next getter that uses it
// overwrites that text, so a pointer must be consumed before another call.
std::string gOut;

// Copies at most size - 1 characters and always terminates; null gives an empty text. With size
// 100, a text of 120 characters is cut to 99. The precision also stops the read there, so a longer
// source is not scanned to its end. The size must be at least 1.
void copyText(char* to, size_t size, const char* from) {
    std::snprintf(to, size, "%.*s", static_cast<int>(size - 1), from ? from : "");
}
// Stops at the terminator or at size, whichever comes first, so a field filled to its last byte is
// not read past its end.
std::string cut(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// Option numbers follow kYesNo, where " True" comes first: an enabled agent is option 0 and a
// disabled one option 1. The setter turns this round again, so both must change together with the
// list.
uint32_t getEnabled(RpHandle, int) { return gEdit.enable ? 0 : 1; }
void setEnabled(RpHandle, uint32_t v, int) { gEdit.enable = v == 0 ? 1 : 0; }
uint32_t getDhcp(RpHandle, int) {
    phLog(LOG_DEBUG, "DHCP enabled...");
    if (!gEdit.useAltServer)
        phLog(LOG_DEBUG, "Obtain automatically set to true");
    // Here the flag and the option number agree: 0 obtains the server automatically, 1 uses the
    // one typed in, as kServerOptions lists them.
    return gEdit.useAltServer ? 1 : 0;
}
void setDhcp(RpHandle, uint32_t v, int) {
    phLog(LOG_DEBUG, "Obtain automatically set to true");
    gEdit.useAltServer = v == 0 ? 0 : 1;
}
uint32_t getAlt(RpHandle, int) {
    // The settings hold this address as text while the dotted field works with a number, so it is
    // parsed here and written back as text by setAlt.
    return parseIpAddr(cut(gEdit.altServer, sizeof gEdit.altServer).c_str());
}
void setAlt(RpHandle, uint32_t v, int) {
    std::memset(gEdit.altServer, 0, sizeof gEdit.altServer);
    const uint32_t a = ntohl(v);
    std::snprintf(gEdit.altServer, sizeof gEdit.altServer, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255,
                  (a >> 8) & 255, a & 255);
}
const char* getVersion(RpHandle, int) {
    return (gOut = cut(gEdit.enablerVersion, sizeof gEdit.enablerVersion)).c_str();
}
// Custom texts 0..7: name 1, value 1, ... value 4. The engine escapes a
// field's value, so they go out as stored.
template <int N>
const char* getCustom(RpHandle, int) {
    return (gOut = cut(gEdit.custom[N], kCustom)).c_str();
}
template <int N>
void setCustom(RpHandle, const char* v, int) {
    // Clears the whole slot first, so nothing of a longer earlier text is stored behind the new
    // terminator. kCustom must not exceed the size of a slot, or this would wipe the start of the
    // next one.
    std::memset(gEdit.custom[N], 0, kCustom);
    copyText(gEdit.custom[N], kCustom, v);
}

const char* const kYesNo[] = {" True", " False"};
const char* const kServerOptions[] = {" Obtain Server address automatically",
                                      " Use the following Server"};
const RpChoice kEnabled = {"WavelinkEnabled", kYesNo, 2, getEnabled, setEnabled};
const RpChoice kDhcp = {"DHCPEnabled", kServerOptions, 2, getDhcp, setDhcp};
const RpTextField kAlt = {"IPAddress", eRpConvDotted, 15, 15, nullptr, nullptr, getAlt, setAlt};
const char* const kOrdinals[] = {"First", "Second", "Third", "Fourth"};
// The slot is a template argument and the callback's int is ignored, so each slot needs its own
// function. Position N must hold the function for slot N, since editContent picks them by index.
const RpTextGet kGetters[8] = {getCustom<0>, getCustom<1>, getCustom<2>, getCustom<3>,
                               getCustom<4>, getCustom<5>, getCustom<6>, getCustom<7>};
const RpTextSet kSetters[8] = {setCustom<0>, setCustom<1>, setCustom<2>, setCustom<3>,
                               setCustom<4>, setCustom<5>, setCustom<6>, setCustom<7>};
// The items point at these fields, so their addresses must stay put while more are added. A deque
// keeps them at push_back; a vector could move them.
std::deque<RpTextField> gFields;
const RpFormStart kForm = {"/Forms/WavelinkSettings"};
const RpButton kSave = {"Save", "Save"};

// The ordinals must match kOrdinals, because the field names are built from both lists. The
// doubled backslash in the messages reaches the browser as an escape inside the string; a real
// line break there would be a syntax error.
const char* kScript =
    "<script type=\"text/javascript\">\n"
    "var ordinals = ['First', 'Second', 'Third', 'Fourth'];\n"
    "function validate_form() {\n"
    "  for (var i = 1; i <= 4; i++) {\n"
    "    var n = field(ordinals[i - 1] + 'ParamName').value.trim();\n"
    "    var v = field(ordinals[i - 1] + 'ParamValue').value.trim();\n"
    "    if (n.indexOf(' ') >= 0) {\n"
    "      alert('Invalid Wavelink Custom Parameter ' + i +\n"
    "            '.\\nSpaces are not allowed in Wavelink Custom Parameter Name');\n"
    "      return false;\n"
    "    }\n"
    "    if (!/^[A-Za-z0-9]*$/.test(n)) {\n"
    "      alert('Invalid character Wavelink Custom Parameter  name. Only Alpha numeric "
    "characters are  allowed in Wavelink Custom Parameter name');\n"
    "      return false;\n"
    "    }\n"
    "    if (n.length == 0 && v.length != 0) {\n"
    "      alert('Invalid Wavelink Custom Parameter ' + i +\n"
    "            '\\nMissing Wavelink Custom Parameter Name');\n"
    "      return false;\n"
    "    }\n"
    "  }\n"
    "  if (chosen('DHCPEnabled') == '2')\n"
    "    return checkAddress('IP Address', field('IPAddress').value);\n"
    "  return true;\n"
    "}\n"
    "follow('DHCPEnabled', ['IPAddress']);\n"
    "</script>\n";

const std::string kHead = settingsTableHead("wavelink", "Wavelink Settings");

const RpItem* editContent() {
    SettingsBuilder b;
    b.item(eRpItemFormStart, &kForm);
    b.html(kHead + "<tr><td>Wavelink Enabled</td><td>");
    b.item(eRpItemRadio, &kEnabled);
    // This input has no name, so browsers leave it out of the post, and enablerVersion keeps what
    // prepareWavelink loaded.
    b.html("</td></tr>\n<tr><td>Enabler Version</td><td><input type=\"text\" size=\"15\" "
           "readonly value=\"");
    b.text(getVersion);
    b.html("\"></td></tr>\n<tr><td colspan=\"2\">");
    b.item(eRpItemRadio, &kDhcp);
    b.html("</td></tr>\n<tr><td>IP Address</td><td>");
    b.item(eRpItemText, &kAlt);
    b.html("</td></tr>\n<tr><td colspan=\"2\"><b>Wavelink Custom Parameters</b></td></tr>\n");
    for (int i = 0; i < 4; i++) {
        const std::string o = kOrdinals[i];
        // For i = 2 this makes ThirdParamName on slot 4, and the value below takes slot 5. The
        // limit of 99 leaves room for the terminator in a slot of 100. The name is a temporary
        // string, so it goes through settingsKeep instead of being pointed at directly.
        gFields.push_back({settingsKeep(o + "ParamName"), eRpConvPlain, 15, 99, kGetters[2 * i],
                           kSetters[2 * i], nullptr, nullptr});
        b.html("<tr><td>Name " + std::to_string(i + 1) + "</td><td>");
        b.item(eRpItemText, &gFields.back());
        gFields.push_back({settingsKeep(o + "ParamValue"), eRpConvExtAscii, 15, 99,
                           kGetters[2 * i + 1], kSetters[2 * i + 1], nullptr, nullptr});
        b.html(" Value ");
        b.item(eRpItemText, &gFields.back());
        b.html("</td></tr>\n");
    }
    b.html("<tr><td colspan=\"2\" align=\"center\">");
    b.item(eRpItemSubmit, &kSave);
    b.html("</td></tr>\n</table>\n");
    b.item(eRpItemFormEnd, nullptr);
    b.html(kSettingsAddressScript);
    b.html(kScript);
    b.formScript(kForm.action, "wavelinkForm", "return validate_form();");
    return b.done();
}

// The flags are shown directly here, without the option numbering of the edit form. The text rows
// share gOut, so only the latest one returned is valid.
const char* infoValue(RpHandle, int row) {
    phLog(LOG_DEBUG, "GetWavelinkSettingsInformationValue( index=%d)", row);
    switch (row) {
    case 0: return (gOut = cut(gInfo.enablerVersion, sizeof gInfo.enablerVersion)).c_str();
    case 1: return gInfo.enable ? "True" : "False";
    case 2: return gInfo.useAltServer ? "True" : "False";
    case 3: return (gOut = cut(gInfo.altServer, sizeof gInfo.altServer)).c_str();
    case 4: return (gOut = cut(gInfo.server, sizeof gInfo.server)).c_str();
    default: return "None";
    }
}
const char* infoLabel(RpHandle, int row) {
    static const char* const kLabels[] = {"Enabler Version", "Server Enabled",
                                          "Alternate Server Specified",
                                          "Alternate Server IP Address",
                                          "DHCP Provided Server IP Address"};
    return row >= 0 && row < 5 ? kLabels[row] : "None";
}
const char* customName(RpHandle, int row) {
    // Row 3 reads slot 6 for its name, and customValue reads slot 7. Rows outside 0 to 3 give an
    // empty text instead of reaching past the array.
    return row >= 0 && row < 4 ? (gOut = cut(gInfo.custom[2 * row], kCustom)).c_str() : "";
}
const char* customValue(RpHandle, int row) {
    phLog(LOG_DEBUG, "GetWavelinkCustomParamValue( index=%d)", row);
    return row >= 0 && row < 4 ? (gOut = cut(gInfo.custom[2 * row + 1], kCustom)).c_str() : "";
}

const RpItem* infoContent() {
    SettingsBuilder b;
    b.html(kHead);
    // The row count has to match the labels and the cases of infoValue; a sixth row would show
    // "None" in both columns until they are extended.
    settingsInfoRows(b, "info", infoLabel, infoValue, settingsRowRange<5>);
    b.html("<tr bgcolor=\"#669999\"><td colspan=\"2\"><font color=\"#FFFFFF\"><b>Wavelink "
           "Custom Parameters</b></font></td></tr>\n");
    settingsInfoRows(b, "custom", customName, customValue, settingsRowRange<4>);
    b.html("</table>\n");
    return b.done();
}

// A custom name the script would take: letters and digits only once the
// blanks around it are gone, and present when its value is.
bool nameOk(char* name, const char* value) {
    // Trims the caller's buffer in place, so the trimmed name is also what gets stored. " abc "
    // passes as "abc", while "a b" fails on its inner blank.
    trimSpaces(name);
    for (const char* p = name; *p; p++)
        if (!std::isalnum(static_cast<unsigned char>(*p)))
            return false;
    std::string v = value;
    // A value of only spaces and tabs counts as empty, so a nameless pair with such a value
    // passes, while an empty name with the value "x" is refused. The value itself is not trimmed.
    const bool valueEmpty = v.find_first_not_of(" \t") == std::string::npos;
    return name[0] != '\0' || valueEmpty;
}

void prepareWavelink(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageWavelink, 0);
    if (denyIfReadOnly(h))
        return;
    // Whatever the read does not fill then shows as empty texts and zero flags, not as values from
    // an earlier request. Clearing by memset requires WavelinkSettings to stay a plain struct.
    std::memset(&gEdit, 0, sizeof gEdit);
    getWavelinkSettings(&gEdit);
}

void processWavelink(RpHandle h) {
    if (denyIfReadOnly(h))
        return;
    for (int i = 0; i < 4; i++) {
        // Both texts are ended by force, because nameOk walks them up to the terminator and has no
        // length to stop at.
        gEdit.custom[2 * i][kCustom - 1] = '\0';
        gEdit.custom[2 * i + 1][kCustom - 1] = '\0';
        if (!nameOk(gEdit.custom[2 * i], gEdit.custom[2 * i + 1])) {
            // The first bad pair ends the request before anything is stored. For i = 1 the error
            // lands on SecondParamName and speaks of parameter 2.
            RpSetErrorItem(h, (std::string(kOrdinals[i]) + "ParamName").c_str(),
                           ("Invalid Wavelink Custom Parameter " + std::to_string(i + 1)).c_str());
            return;
        }
    }
    // The address matters only when the alternate server is chosen; otherwise it is stored without
    // this check.
    if (gEdit.useAltServer &&
        !settingsHostAddress(parseIpAddr(cut(gEdit.altServer, sizeof gEdit.altServer).c_str()))) {
        RpSetErrorItem(h, "IPAddress",
                       ("IP Address: " + cut(gEdit.altServer, sizeof gEdit.altServer) +
                        " is an invalid IP address.")
                           .c_str());
        return;
    }
    if (!settingsHooks().setWavelink(&gEdit)) {
        phLog(LOG_ERR, "wavelinkForm: the settings cannot be stored");
        settingsStatus(h, 0, 0);
        return;
    }
    // Reached only after the settings are stored, so a failed save asks for no reset. Saving with
    // the agent disabled asks for none either.
    if (gEdit.enable) {
        phLog(LOG_INFO, "Wavelink settings changed from web interface. Sending reset to init");
        settingsAskInitLater(kSettingsReset);
    }
    WPRedirectToHttps(h, "/WavelinkSettings");
}

void prepareWavelinkInformation(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageWavelink, 0);
    // Fills gInfo and not gEdit, so viewing this page cannot change what a pending post of the
    // edit form will store.
    std::memset(&gInfo, 0, sizeof gInfo);
    getWavelinkSettings(&gInfo);
}

const RpItem* editItems() { return framedPage(editContent()); }
const RpItem* infoItems() { return framedPage(infoContent()); }

}  // namespace

// The form entry has no items, since processWavelink ends in a redirect, a field error or a
// status.
const SitePage kWavelinkPages[] = {
    {"/WavelinkSettings", prepareWavelink, editItems},
    {"/Forms/WavelinkSettings", processWavelink, nullptr},
    {"/WavelinkSettingsInformation", prepareWavelinkInformation, infoItems},
};
const size_t kWavelinkPageCount = sizeof kWavelinkPages / sizeof kWavelinkPages[0];
