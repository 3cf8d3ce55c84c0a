// The trace settings: the edit page and its form, and the read-only
// information page.
#include <arpa/inet.h>
#include <syslog.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mosk_cfg.h"
#include "mosk_status.h"
#include "pagehost.h"
#include "settings_priv.h"
#include "trace_pages.h"

// Each row holds a name, the slot whose level is displayed, and the slots a change is written to,
// ended by -1. Network Services, for instance, shows one slot but sets six. The last row is only
// an end mark, found by its name.
const TraceModule kTraceModules[] = {
    {"Wireless LAN Manager", TRACE_SLOT_WLANMGR, {TRACE_SLOT_WLANMGR, -1}},
    {"Configuration", TRACE_SLOT_PREFSD, {TRACE_SLOT_PREFSD, -1}},
    {"Call Control", TRACE_SLOT_SCCP, {TRACE_SLOT_SCCP, -1}},
    {"Network Services",
     TRACE_SLOT_NETD,
     {TRACE_SLOT_NETD, TRACE_SLOT_DHCP, TRACE_SLOT_TFTPD, TRACE_SLOT_PAGEHOST, TRACE_SLOT_XNP,
      TRACE_SLOT_LOGKEEP, -1}},
    {"Security Subsystem", TRACE_SLOT_SECURITY, {TRACE_SLOT_SECURITY, -1}},
    {"User Interface", TRACE_SLOT_GUI, {TRACE_SLOT_GUI, -1}},
    {"Audio System", TRACE_SLOT_AUDIO, {TRACE_SLOT_AUDIO, -1}},
    {"System", TRACE_SLOT_RELAYD, {TRACE_SLOT_RELAYD, TRACE_SLOT_POWERWISE, TRACE_SLOT_IMAGEFLIP, -1}},
    {"EndOfModules", -1, {-1}},
};

// Gives 8 for this table. The loop has no other limit, so the end row has to stay and keep its
// name.
int traceModuleCount() {
    int n = 0;
    while (std::strcmp(kTraceModules[n].name, "EndOfModules") != 0)
        ++n;
    return n;
}

bool traceRemoteAddress(uint32_t address) { return settingsHostAddress(address); }

// Port 514 is the one value allowed below 1024. It is matched as text, so "0514" falls through to
// the range check and is refused.
bool traceRemotePort(const char* text) {
    if (std::strcmp(text, "514") == 0)
        return true;
    // Five characters are enough for 65535 and keep strtol() from overflowing; a five-digit value
    // such as 70000 is caught by the range check.
    if (!*text || std::strlen(text) > 5)
        return false;
    // strtol() alone would accept " 2000", "+2000" and the start of "2000x", so every character is
    // checked first.
    for (const char* p = text; *p; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
    const long port = std::strtol(text, nullptr, 10);
    return port >= 1024 && port <= 65535;
}

namespace {

// The real setters, also used by traceSetHooks() for any hook that is not given.
const TraceHooks kDefaults = {setSyslogSettings, setPreserveSyslogStatus};
// Set before the engine starts (or between a test's requests).
TraceHooks gHooks = kDefaults;

// Engine thread only: the edit page's working copy (filled by its prepare,
// written by the form's setters), the preserve-logs flag, the remote mark
// and the new remote address and port as posted; the information copy.
SyslogSettings gSys{};
// 1 means the logs are kept; the pages treat any other value as no.
uint32_t gPreserve = 0;
bool gRemote = false;
uint32_t gNewAddr = 0;
std::string gNewPort;
SyslogSettings gInfo{};
uint32_t gInfoPreserve = 0;
// Shared by the getters of both pages that build text. Each call overwrites the last result, so a
// returned pointer must be used before the next getter runs.
char gText[32];

// Must be raised when a module row is added; the static_assert near the end of the file stops the
// build otherwise.
constexpr int kMaxModules = 8;
// In kilobytes. The position is the option index, so the order has to agree with kSizeOptions.
constexpr uint16_t kSizes[] = {50, 100, 150, 200, 250, 300};

// A status that cannot be read counts as logs not being kept.
uint32_t preserveWord() {
    StatusInfo st{};
    return getStatusInfo(&st) ? st.preserve_syslog : 0;
}

// Fields of the form: choice getters and setters use the option index.
uint32_t getTotalFiles(RpHandle, int) { return gSys.num_files - 1u; }   // "2" is option 1
// The stored number is one less than the number shown: option 0, "2", stores 1 and option 8, "10",
// stores 9. The information page adds the one back.
void setTotalFiles(RpHandle, uint32_t v, int) { gSys.num_files = static_cast<uint16_t>(v + 1); }

// Looks for the stored size and returns its option index: 150 is found at i = 2, so value is 3 and
// the result is 2. A size not in the table selects the first option, 50. The value counted from 1
// serves the log line.
uint32_t getFileSize(RpHandle, int) {
    uint32_t value = 1;
    for (uint32_t i = 0; i < 6; ++i)
        if (kSizes[i] == gSys.filesize)
            value = i + 1;
    phLog(LOG_DEBUG, "GetSyslogFileSize: fileSize=%d", gSys.filesize);
    phLog(LOG_DEBUG, "GetSyslogFileSize: fileSize=%d form_value=%d", gSys.filesize, value);
    return value - 1;
}
void setFileSize(RpHandle, uint32_t v, int) {
    const uint32_t value = v + 1;
    phLog(LOG_DEBUG, "SetSyslogFileSize: form_value=%d", value);
    // An index beyond the table falls back to 50 rather than reading past its end. Even the
    // largest v is covered, as v + 1 wraps to 0.
    gSys.filesize = value >= 1 && value <= 6 ? kSizes[value - 1] : 50;
}

int getRemote(RpHandle, int) { return gSys.destination == 3; }
// The remote mark, address and port are set aside instead of going straight into gSys, so a
// refused address or port never reaches the working copy. processSyslog() moves them over once
// they pass.
void setRemote(RpHandle, int v, int) { gRemote = v != 0; }
uint32_t getAddr(RpHandle, int) { return gSys.remote_addr; }
void setAddr(RpHandle, uint32_t v, int) { gNewAddr = v; }
const char* getPort(RpHandle, int) {
    std::snprintf(gText, sizeof gText, "%d", gSys.remot_port);
    return gText;
}
// Kept as text so that processSyslog() can tell a port that is not a number from one out of range.
void setPort(RpHandle, const char* v, int) { gNewPort = v; }

// Levels need no conversion: the option index is the stored level, from 0 for Emergency to 7 for
// Debug.
uint32_t getKernel(RpHandle, int) { return gSys.kernel_level; }
void setKernel(RpHandle, uint32_t v, int) { gSys.kernel_level = static_cast<uint16_t>(v); }
uint32_t getDriver(RpHandle, int) { return gSys.trace_level[TRACE_SLOT_WLAN_DRIVER]; }
void setDriver(RpHandle, uint32_t v, int) {
    gSys.trace_level[TRACE_SLOT_WLAN_DRIVER] = static_cast<uint16_t>(v);
}

// Leaves out the end row as well, whose slot of -1 must never be used as an index into
// trace_level.
bool moduleRow(int row) { return row >= 0 && row < traceModuleCount(); }
// The limits count from 1 while the row getters and setters count from 0, so eight modules give
// limits 1 to 8 and rows 0 to 7.
void moduleLimits(RpHandle, int* first, int* last, int* step) {
    *first = 1;
    *last = traceModuleCount();
    *step = 1;
    phLog(LOG_DEBUG, "GetAppModuleLimits(s=%d,l=%d,i=%d)", *first, *last, *step);
}
const char* moduleName(RpHandle, int row) {
    phLog(LOG_DEBUG, "GetAppModuleName(Index=%d)", row);
    return moduleRow(row) ? kTraceModules[row].name : "";
}
// Only the row's shown slot is read, even if its other slots hold different levels. A row outside
// the table gives a value that matches no option.
uint32_t getModule(RpHandle, int row) {
    phLog(LOG_DEBUG, "GetAppModuleTraceLevel(Index=%d)", row);
    return moduleRow(row) ? gSys.trace_level[kTraceModules[row].shown] : 0xFFFFFFFFu;
}
void setModule(RpHandle, uint32_t v, int row) {
    phLog(LOG_DEBUG, "SetAppModuleTraceLevel(Index=%d)=%d", row, v);
    if (!moduleRow(row))
        return;
    // Writes the level to every slot of the row: choosing Debug for System puts 7 into three
    // slots. Slots that differed before are level with each other afterwards.
    for (const int* s = kTraceModules[row].slots; *s >= 0; ++s)
        gSys.trace_level[*s] = static_cast<uint16_t>(v);
}

// The first option is "true", so the stored flag and the option index run opposite ways: 1 is
// option 0, anything else is option 1.
uint32_t getPreserve(RpHandle, int) { return gPreserve == 1 ? 0 : 1; }
void setPreserve(RpHandle, uint32_t v, int) { gPreserve = v == 0 ? 1 : 0; }
uint32_t getReset(RpHandle, int) {
    // A stored 1 gives option 0, "Yes". A stored 0 is read as 2 and gives option 1, "No"; without
    // that step the unsigned subtraction would wrap.
    return (gSys.reset_on_reboot != 0 ? gSys.reset_on_reboot : 2u) - 1u;
}
void setReset(RpHandle, uint32_t v, int) { gSys.reset_on_reboot = v == 0 ? 1 : 0; }

const char* const kFileOptions[] = {"2", "3", "4", "5", "6", "7", "8", "9", "10"};
const char* const kSizeOptions[] = {"50", "100", "150", "200", "250"};
const char* const kLevelOptions[] = {"Emergency", "Alert",  "Critical", "Error",
                                     "Warning",   "Notice", "Info",     "Debug"};
const char* const kPreserveOptions[] = {"true", "false"};
const char* const kResetOptions[] = {"Yes", "No"};

const RpFormStart kForm = {"/Forms/Syslog"};
const RpChoice kTotalFiles = {"TotalFiles", kFileOptions, 9, getTotalFiles, setTotalFiles};
const RpChoice kFileSize = {"FileSize", kSizeOptions, 5, getFileSize, setFileSize};
const RpCheckbox kRemote = {"RemoteSyslog", getRemote, setRemote};
// Dotted fields go through the numeric getter and setter at the end, so the text pair is null; the
// port field below is the other way round.
const RpTextField kAddr = {"RemoteAddress", eRpConvDotted, 15, 15, nullptr, nullptr, getAddr, setAddr};
const RpTextField kPort = {"RemotePort", eRpConvPlain, 15, 15, getPort, setPort, nullptr, nullptr};
const RpChoice kKernel = {"KernelTraceLevel", kLevelOptions, 8, getKernel, setKernel};
const RpChoice kDriver = {"WLANDriverTraceLevel", kLevelOptions, 8, getDriver, setDriver};
const RpChoice kModule = {"AppModuleTraceLevel?", kLevelOptions, 8, getModule, setModule};
const RpChoice kPreserve = {"PreserveLogs", kPreserveOptions, 2, getPreserve, setPreserve};
const RpChoice kReset = {"resetSettingsOnReboot", kResetOptions, 2, getReset, setReset};
const RpButton kSave = {"Save", "Save"};

// Uses field(), chosen() and checkAddress() without defining them, and its last function runs at
// once, so the script that supplies them must come earlier in the page. A browser does not send
// disabled fields: with remote logging off, address and port are absent from the post.
const char* kTraceScript =
    "<script type=\"text/javascript\">\n"
    "function checkPort(label, v) {\n"
    "  if (v == '514') return true;\n"
    "  if (!/^\\d+$/.test(v)) { alert(label + ' must be an integer.'); return false; }\n"
    "  var n = parseInt(v, 10);\n"
    "  if (n < 1024 || n > 65535) { alert(label + ' is out of range.'); return false; }\n"
    "  return true;\n"
    "}\n"
    "function validate_form() {\n"
    "  if (!field('RemoteSyslog').checked) return true;\n"
    "  return checkAddress('Remote Syslog Address', field('RemoteAddress').value) &&\n"
    "         checkPort('Remote Syslog Port', field('RemotePort').value);\n"
    "}\n"
    "function syncRemote() {\n"
    "  var off = !field('RemoteSyslog').checked;\n"
    "  field('RemoteAddress').disabled = off;\n"
    "  field('RemotePort').disabled = off;\n"
    "}\n"
    "function syncPreserve() { field('TotalFiles').disabled = chosen('PreserveLogs') == '1'; }\n"
    "(function () {\n"
    "  field('RemoteSyslog').onclick = syncRemote;\n"
    "  var p = document.getElementsByName('PreserveLogs');\n"
    "  for (var i = 0; i < p.length; i++) p[i].onclick = function () {\n"
    "    syncPreserve();\n"
    "    if (this.value == '1')\n"
    "      alert('Use with caution. Setting Preserve Logs to True will write to flash memory!');\n"
    "  };\n"
    "  var r = document.getElementsByName('resetSettingsOnReboot');\n"
    "  for (var j = 0; j < r.length; j++) r[j].onclick = function () {\n"
    "    if (this.value == '2')\n"
    "      alert('Warning! Changing the default Trace Settings can effect voice quality');\n"
    "  };\n"
    "  syncRemote();\n"
    "  syncPreserve();\n"
    "})();\n"
    "</script>\n";

// The label goes into the HTML as it is, so it must be fixed text that is already valid markup.
// The item keeps the data pointer, which therefore has to outlive the page.
void row(SettingsBuilder& b, const char* label, RpItemKind kind, const void* data) {
    b.html(std::string("<tr><td>") + label + "</td><td>");
    b.item(kind, data);
    b.html("</td></tr>\n");
}

const RpItem* editContent() {
    SettingsBuilder b;
    b.item(eRpItemFormStart, &kForm);
    b.html(settingsTableHead("trace", "Trace Settings"));
    row(b, "Number of Files", eRpItemSelect, &kTotalFiles);
    row(b, "File Size (Kilo Bytes)", eRpItemSelect, &kFileSize);
    b.html("<tr><td colspan=\"2\"><b>Remote Syslog Server</b></td></tr>\n<tr><td colspan=\"2\">");
    b.item(eRpItemCheckbox, &kRemote);
    b.html(" Enable Remote Syslog</td></tr>\n");
    row(b, "IP Address", eRpItemText, &kAddr);
    row(b, "Port (Valid range is 514, 1024-65535)", eRpItemText, &kPort);
    b.html("<tr><td colspan=\"2\"><b>Module Trace Level</b></td></tr>\n");
    row(b, "Kernel", eRpItemSelect, &kKernel);
    row(b, "Wireless LAN Driver", eRpItemSelect, &kDriver);
    // Static because the page's item refers to the group by address. The inner builder makes the
    // items of a single row, which the group repeats for each module.
    static const RpRepeatGroup modules = [] {
        SettingsBuilder r;
        r.html("<tr><td>");
        r.text(moduleName);
        r.html("</td><td>");
        r.item(eRpItemSelect, &kModule);
        r.html("</td></tr>\n");
        return RpRepeatGroup{moduleLimits, r.done()};
    }();
    b.item(eRpItemRepeat, &modules);
    row(b, "Preserve Logs", eRpItemRadio, &kPreserve);
    row(b, "Reset Trace Settings on Reboot", eRpItemRadio, &kReset);
    b.html("<tr><td colspan=\"2\" align=\"center\">");
    b.item(eRpItemSubmit, &kSave);
    b.html("</td></tr>\n</table>\n");
    b.item(eRpItemFormEnd, nullptr);
    // Has to stand before kTraceScript, which calls shared functions as it loads.
    b.html(kSettingsAddressScript);
    b.html(kTraceScript);
    b.formScript(kForm.action, "syslogform", "return validate_form();");
    return b.done();
}

// Loads the working copy that the getters display and the setters then change. Users with
// read-only access are turned away before it is replaced.
void prepareSyslog(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageTrace, 0);
    if (denyIfReadOnly(h))
        return;
    // What an earlier post gave must not stand in for a field this one lacks.
    gRemote = false;
    gNewAddr = 0;
    gNewPort.clear();
    if (!getSyslogSettings(&gSys))
        phLog(LOG_ERR, "syslogform: the trace settings cannot be read");
    // Kept apart from gSys because it belongs to the status record and is stored through a hook of
    // its own.
    gPreserve = preserveWord();
    phLog(LOG_DEBUG, "Page Display: Preserve Logs ? =%s", gPreserve == 1 ? "Yes" : "No");
}

// Works in a fixed order: check the remote fields, read the stored settings again, store the
// preserve flag, then store the trace settings. Any failure ends it there, with an error or status
// message instead of the return to the page.
void processSyslog(RpHandle h) {
    if (denyIfReadOnly(h))
        return;
    // The script's checks again: a hand-made post skips them.
    if (gRemote) {
        // Checked only with the box ticked, because otherwise the posted address and port are not
        // used at all.
        if (!traceRemoteAddress(gNewAddr)) {
            char dotted[16];
            RpSetErrorItem(h, "RemoteAddress",
                           (std::string("Remote Syslog Address: ") + formatIp(dotted, gNewAddr) +
                            " is an invalid IP address.")
                               .c_str());
            return;
        }
        if (!traceRemotePort(gNewPort.c_str())) {
            // Picks the message: "70000" is all digits and so out of range, while "80a" or an
            // empty field is not an integer.
            const bool number = !gNewPort.empty() &&
                                gNewPort.find_first_not_of("0123456789") == std::string::npos;
            RpSetErrorItem(h, "RemotePort",
                           number ? "Remote Syslog Port is out of range."
                                  : "Remote Syslog Port must be an integer.");
            return;
        }
    }
    // A second copy of the stored settings supplies the values the form does not set: the file
    // path and, with remote logging off, the address and port.
    SyslogSettings fresh{};
    if (!getSyslogSettings(&fresh)) {
        phLog(LOG_ERR, "syslogform: the trace settings cannot be read");
        settingsStatus(h, 0, 0);
        return;
    }
    phLog(LOG_DEBUG, "Form Process: Preserve Logs ? =%s", gPreserve == 1 ? "Yes" : "No");
    // Comes before the trace settings, so a failure here leaves those as they were.
    if (!gHooks.setPreserve(gPreserve)) {
        phLog(LOG_ERR, "syslogform: the preserve-logs status cannot be stored");
        settingsStatus(h, 0, 0);
        return;
    }
    std::memcpy(gSys.file_path, fresh.file_path, sizeof gSys.file_path);
    // The precision bounds the read to the array, so the log line does not depend on the path
    // being terminated.
    phLog(LOG_DEBUG, "File Size=%d, File Path=%.*s", gSys.filesize,
          static_cast<int>(sizeof gSys.file_path), gSys.file_path);
    if (gRemote) {
        gSys.remote_addr = gNewAddr;
        // The port has passed traceRemotePort(), so it is at most 65535 and the cast loses
        // nothing.
        gSys.remot_port = static_cast<uint16_t>(std::atoi(gNewPort.c_str()));
        gSys.destination = 3;
    } else {
        // Turning remote logging off keeps the stored address and port, so they are shown again
        // when it is next enabled.
        gSys.remote_addr = fresh.remote_addr;
        gSys.remot_port = fresh.remot_port;
        gSys.destination = 1;
    }
    if (!gHooks.setSyslog(&gSys)) {
        phLog(LOG_ERR, "syslogform: the trace settings cannot be stored");
        settingsStatus(h, 0, 0);
        return;
    }
    // Sends the browser back to the page, where prepareSyslog() reads the settings anew and shows
    // what was really stored.
    WPRedirectToHttps(h, "/Syslog");
}

// The information page.
const char* levelName(uint32_t level) {
    // Used by the information page alone, and spelled apart from kLevelOptions: level 6 is
    // "Information" here and "Info" in the form.
    static const char* const kNames[] = {"Emergency", "Alert",  "Critical",    "Error",
                                         "Warning",   "Notice", "Information", "Debug"};
    return level < 8 ? kNames[level] : "Unknown";
}

// The kernel needs the -1 mark because its level is a field of its own and not an entry in
// trace_level.
struct InfoRow {
    const char* label;
    int slot;   // -1 kernel
};
// A row shows one slot, so Network Services gives the same slot as the edit page displays. Java
// appears here although the form has no choice for it.
const InfoRow kLevelRows[] = {
    {"Kernel", -1},
    {"Configuration", TRACE_SLOT_PREFSD},
    {"Call Control", TRACE_SLOT_SCCP},
    {"Network Services", TRACE_SLOT_NETD},
    {"Security Subsystem", TRACE_SLOT_SECURITY},
    {"User Interface", TRACE_SLOT_GUI},
    {"Wireless LAN Driver", TRACE_SLOT_WLAN_DRIVER},
    {"Wireless LAN Manager", TRACE_SLOT_WLANMGR},
    {"Audio System", TRACE_SLOT_AUDIO},
    {"System", TRACE_SLOT_RELAYD},
    {"Java", TRACE_SLOT_JAVA},
};
// A compile-time constant because it is also the template argument for settingsRowRange in
// infoContent().
constexpr int kLevelRowCount = sizeof kLevelRows / sizeof kLevelRows[0];

const char* filesLabel(RpHandle, int row) {
    return row == 0 ? "Number of Files" : row == 1 ? "File Size" : "Unknown";
}
const char* filesValue(RpHandle, int row) {
    // Adds the one that setTotalFiles() leaves out, so a stored 1 reads as "2" on both pages.
    if (row == 0)
        std::snprintf(gText, sizeof gText, "%d", gInfo.num_files + 1);
    else if (row == 1)
        std::snprintf(gText, sizeof gText, "%d Kilo Bytes", gInfo.filesize);
    else
        return "Unknown";
    return gText;
}
const char* remoteLabel(RpHandle, int row) {
    static const char* const kLabels[] = {"Remote Syslog Enabled", "IP Address", "Port"};
    return row >= 0 && row < 3 ? kLabels[row] : "Unknown";
}
const char* remoteValue(RpHandle, int row) {
    switch (row) {
    // Both 2 and 3 count as enabled here, whereas the form itself stores only 3 or 1.
    case 0: return gInfo.destination == 2 || gInfo.destination == 3 ? "Yes" : "No";
    case 1: return formatIp(gText, gInfo.remote_addr);
    case 2: std::snprintf(gText, sizeof gText, "%d", gInfo.remot_port); return gText;
    default: return "Unknown";
    }
}
const char* levelLabel(RpHandle, int row) {
    return row >= 0 && row < kLevelRowCount ? kLevelRows[row].label : "Unknown";
}
const char* levelValue(RpHandle, int row) {
    // The row has to be checked before it is used as an index into kLevelRows.
    if (row < 0 || row >= kLevelRowCount)
        return "Unknown";
    const int slot = kLevelRows[row].slot;
    return levelName(slot < 0 ? gInfo.kernel_level : gInfo.trace_level[slot]);
}
const char* preserveLabel(RpHandle, int) { return "Preserve Logs"; }
const char* preserveValue(RpHandle, int) { return gInfoPreserve == 1 ? "Yes" : "No"; }

void section(SettingsBuilder& b, const char* title) {
    b.html(std::string("<tr><td colspan=\"2\"><b>") + title + "</b></td></tr>\n");
}

// Each group's label and value getters receive the same row number, so a new row needs both of
// them and the group's row count changed together.
const RpItem* infoContent() {
    SettingsBuilder b;
    b.html(settingsTableHead("info", "Trace Settings"));
    settingsInfoRows(b, "info", filesLabel, filesValue, settingsRowRange<2>);
    section(b, "Remote Syslog Server");
    settingsInfoRows(b, "info", remoteLabel, remoteValue, settingsRowRange<3>);
    section(b, "Module Trace Level");
    settingsInfoRows(b, "info", levelLabel, levelValue, settingsRowRange<kLevelRowCount>);
    settingsInfoRows(b, "info", preserveLabel, preserveValue, settingsRowRange<1>);
    b.html("</table>\n");
    return b.done();
}

// Fills separate copies, so viewing this page does not disturb the values being edited in gSys. It
// has no read-only check, as nothing here can be changed.
void prepareTraceInformation(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageTrace, 0);
    if (!getSyslogSettings(&gInfo))
        phLog(LOG_ERR, "TraceInformation: the trace settings cannot be read");
    gInfoPreserve = preserveWord();
}

const RpItem* editItems() { return framedPage(editContent()); }
const RpItem* infoItems() { return framedPage(infoContent()); }

}  // namespace

// A null table restores both defaults, and a null entry restores just that one. The functions are
// copied out, so the caller's table need not stay alive.
void traceSetHooks(const TraceHooks* hooks) {
    const TraceHooks h = hooks ? *hooks : kDefaults;
    gHooks.setSyslog = h.setSyslog ? h.setSyslog : kDefaults.setSyslog;
    gHooks.setPreserve = h.setPreserve ? h.setPreserve : kDefaults.setPreserve;
}

// The extra one is the end row.
static_assert(sizeof kTraceModules / sizeof kTraceModules[0] == kMaxModules + 1);

const SitePage kTracePages[] = {
    {"/Syslog", prepareSyslog, editItems},
    {"/Forms/Syslog", processSyslog, nullptr},
    {"/TraceInformation", prepareTraceInformation, infoItems},
};
// Has to be worked out beside the table, as the shared header declares the array without its
// length.
const size_t kTracePageCount = sizeof kTracePages / sizeof kTracePages[0];
