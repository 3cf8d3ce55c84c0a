/*
 * Turns command-line switches into a bit mask of sections and prints the stored configuration
 * block behind each chosen bit as text. The argument parser only builds the mask; the run function
 * walks it in section order and calls one printer per bit through a table. A printer fetches its
 * block with a getter, writes either an error line or the block, and reports success as a bool,
 * which the run function folds into its result. Simple blocks go through field lists, while those
 * needing name lookups, validity bits or counted entries have their own printout functions, which
 * take an already filled structure.
 */
#include "prefdump.h"

#include <cstring>

#include "airlink.h"
#include "cfg_console.h"
#include "mosk_cfg.h"

// Kept by hand beside kSwitches: the parser looks only at that table, so a switch added there has
// to be added to this text too.
const char* const kPrefdumpUsage =
    "Usage: prefdump -all -wlan -netprofile -sccp -misc -mode -syslog -ui -url -network -mfg "
    "-security -status -usb -gmode -gwlan -wavelink -services";

namespace {

// A text of the record, bounded by its field (it may lack its NUL).
struct Text {
    // Held as int because the %.*s precision argument must be an int.
    int length;
    const char* text;
};
// N is deduced from the array itself, so the bound cannot drift from the field's declared size,
// and a plain pointer does not compile here. The result points into the field and copies nothing,
// so the record must stay alive and unchanged until the text is printed.
template <size_t N>
Text text(const char (&field)[N]) {
    return Text{static_cast<int>(cfgTextLength(field, N)), field};
}

// Carries its own buffer by value, so a call to dotted() can sit directly in an fprintf argument
// list: the temporary lives until the end of that full expression. Keeping the text pointer beyond
// that statement would leave it dangling.
struct Dotted {
    char text[kCfgDottedMax];
};
Dotted dotted(const void* addr4) {
    Dotted d;
    cfgDotted(addr4, d.text, sizeof d.text);
    return d;
}

// Matches the %d conversions used for unsigned fields. Values above 2147483647 come out negative:
// 4294967295 prints as -1.
int asInt(uint32_t v) { return static_cast<int>(v); }

// One command-line word and the mask of section bits it contributes.
struct DumpSwitch {
    const char* name;
    uint32_t sections;
};
// One bit for each section from 0 up to the count. With the fifteen printers below this is (1 <<
// 15) - 1 = 0x7FFF, so a new section joins -all without a change here, as long as the count stays
// below 32.
constexpr uint32_t kAll = (1u << DUMP_SECTION_COUNT) - 1;
// The bits come from DumpSection values, so the order of the rows does not affect the output. A
// row with 0 is a valid switch that selects nothing: given alone it parses successfully, leaves an
// empty mask, and the run prints no section and returns 0.
const DumpSwitch kSwitches[] = {
    {"-all", kAll},
    {"-wlan", 1u << DUMP_WLAN},
    {"-netprofile", 1u << DUMP_NETPROFILE},
    {"-sccp", 1u << DUMP_SCCP},
    {"-misc", 1u << DUMP_MISC},
    {"-mode", 0},
    {"-syslog", 1u << DUMP_SYSLOG},
    {"-ui", 1u << DUMP_UI},
    {"-url", 1u << DUMP_URL},
    {"-network", 1u << DUMP_NETWORK},
    {"-mfg", 1u << DUMP_MFG},
    {"-security", 1u << DUMP_SECURITY},
    {"-status", 1u << DUMP_STATUS},
    {"-usb", 1u << DUMP_USB},
    {"-gmode", 1u << DUMP_GMODE},
    {"-gwlan", 0},
    {"-wavelink", 1u << DUMP_WAVELINK},
    {"-services", 1u << DUMP_SERVICES},
};

// Each printer reads its block and prints it, or its error; false on error.
using DumpPrinter = bool (*)(FILE* out);

// Profiles are numbered from 1 in messages but from 0 in the getter. One that cannot be read gets
// its error line and the loop goes on, so the remaining profiles still print while the section as
// a whole reports failure.
bool printWlan(FILE* out) {
    bool ok = true;
    for (int n = 1; n <= kCfgProfileCount; ++n) {
        WlanProfile p;
        char name[64] = {};
        if (!getWlanProfileNew(&p, name, n - 1)) {
            std::fprintf(out, "Error while reading the WLAN profile %d\n", n);
            ok = false;
            continue;
        }
        std::fprintf(out, "\nProfileName: %.*s\n", static_cast<int>(cfgTextLength(name, 64)),
                     name);
        // dump_wlan_profile takes no stream, so this printer flushes on both sides of it: out
        // first, so the name line is written before the profile body, then stdout, so the body is
        // written before the next profile's name.
        std::fflush(out);
        dump_wlan_profile(&p);
        std::fflush(stdout);
    }
    return ok;
}

// Works like printWlan: n - 1 is the stored index, n the number shown, and an unreadable profile
// marks the section failed without stopping the loop.
bool printNetProfiles(FILE* out) {
    bool ok = true;
    for (int n = 1; n <= kCfgProfileCount; ++n) {
        NetworkProfile p;
        if (!getNetworkProfile(&p, n - 1)) {
            std::fprintf(out, "Error while reading the network profile\n");
            ok = false;
            continue;
        }
        std::fprintf(out, "Network Settings for profile: %d\n", n);
        cfgPrintFields(out, kCfgNetworkProfileFields, &p);
    }
    return ok;
}

// A block read with its getter, then its header and fields; its error line instead.
template <typename T>
bool printFields(FILE* out, int (*get)(T*), const char* head, const char* error,
                 const CfgFieldList& list) {
    // Being static, the block is shared by all calls with the same T, so this printer must not run
    // on two threads at once.
    static T block;  // the services block is 41 KiB: kept off the stack
    if (!get(&block)) {
        std::fprintf(out, "%s\n", error);
        return false;
    }
    std::fprintf(out, "%s\n", head);
    cfgPrintFields(out, list, &block);
    // A static block outlives the call, so its contents are wiped once printed. explicit_bzero is
    // used because the compiler may not drop it as a dead store, as it could a plain memset.
    explicit_bzero(&block, sizeof block);
    return true;
}

// A block read with its getter and printed by its own printout.
template <typename T>
bool printWith(FILE* out, int (*get)(T*), const char* error, void (*print)(FILE*, const T&)) {
    // Static and wiped after printing for the same reasons as in printFields, but a separate
    // object even for the same T.
    static T block;
    if (!get(&block)) {
        std::fprintf(out, "%s\n", error);
        return false;
    }
    print(out, block);
    explicit_bzero(&block, sizeof block);
    return true;
}

bool printSccp(FILE* out) {
    return printFields(out, getSCCPSettings, "SCCP Settings:",
                       "Error while reading the SCCP settings", kCfgSccpFields);
}
bool printMisc(FILE* out) {
    return printFields(out, getMiscSettings, "Misc Settings:",
                       "Error while reading misc settings", kCfgMiscFields);
}
bool printSyslog(FILE* out) {
    return printWith(out, getSyslogSettings, "Error while reading syslog settings",
                     prefdump_printSyslog);
}
bool printUi(FILE* out) {
    return printFields(out, getUISettings, "UI Settings:", "Error while reading UI settings",
                       kCfgUiFields);
}
bool printUrl(FILE* out) {
    return printFields(out, getURLSettings, "URL Settings: ", "Error while reading URL settings",
                       kCfgUrlFields);
}

// Does not use printFields because the getter's result has the opposite sense: here 0 means
// success, while the getters passed to the templates return nonzero on success.
bool printNetwork(FILE* out) {
    NetworkSettings n;
    if (getNetworkSettings(&n) != 0) {
        std::fprintf(out, "Error while reading network settings\n");
        return false;
    }
    std::fprintf(out, "Network Settings: \n");
    cfgPrintFields(out, kCfgNetworkSettingsFields, &n);
    return true;
}

// Both reads are done before the results are combined. Joining the two calls directly with &&
// would skip the MFG VAR part whenever the MFG information failed.
bool printMfg(FILE* out) {
    bool info = printWith(out, getMfgInfo, "Error while reading MFG information",
                          prefdump_printMfgInfo);
    bool var = printWith(out, getMfgVar, "Error while reading MFG VAR information",
                         prefdump_printMfgVar);
    return info && var;
}
bool printStatus(FILE* out) {
    return printWith(out, getStatusInfo, "Error while reading status information",
                     prefdump_printStatus);
}
bool printSecurity(FILE* out) {
    return printWith(out, getSecuritySettings, "Error while reading the security settings",
                     prefdump_printSecurity);
}
bool printUsb(FILE* out) {
    return printFields(out, getUSBSettings, "USB Settings:",
                       "Error while reading the USB settings", kCfgUsbFields);
}
bool printGlobalMode(FILE* out) {
    return printFields(out, getGlobalModeSettings, "Global Mode Settings: ",
                       "Error while reading the global mode settings", kCfgGlobalModeFields);
}
bool printWavelink(FILE* out) {
    return printWith(out, getWavelinkSettings, "Error while reading the wavelink settings",
                     prefdump_printWavelink);
}
bool printServices(FILE* out) {
    return printWith(out, getServicesSettings, "Error while reading the servcies settings",
                     prefdump_printServices);
}

// In DumpSection order.
const DumpPrinter kPrinters[] = {
    printWlan, printNetProfiles, printSccp,     printMisc,       printSyslog,
    printUi,   printUrl,         printNetwork,  printMfg,        printStatus,
    printSecurity, printUsb,     printGlobalMode, printWavelink, printServices,
};
// Catches a section added without a printer, or the reverse, but checks only the number. Two
// entries in the wrong order would still compile and print the wrong block for a switch.
static_assert(sizeof kPrinters / sizeof kPrinters[0] == DUMP_SECTION_COUNT);

// Prints a number only if its bit is set in the valid mask, since otherwise the stored value has
// no meaning. The value appears both as signed decimal and as hex: 16 gives 16(0x00000010).
void printNumberVar(FILE* out, const char* name, uint32_t bit, uint32_t valid, uint32_t value) {
    if (valid & bit)
        std::fprintf(out, "  %s: %d(0x%08X)\n", name, asInt(value), value);
    else
        std::fprintf(out, "  %s: undefined\n", name);
}

}  // namespace

// Returns 0 with the mask in sections, or -1 when there are no switches or one is unknown. The
// mask is gathered in a local and stored only at the end, so on failure the caller's variable is
// untouched.
int prefdump_parseArgs(int argc, const char* const* argv, uint32_t* sections) {
    if (argc < 2)
        return -1;
    uint32_t chosen = 0;
    for (int i = 1; i < argc; ++i) {
        const DumpSwitch* sw = nullptr;
        for (const DumpSwitch& s : kSwitches)
            if (std::strcmp(s.name, argv[i]) == 0)
                sw = &s;
        // Names must match whole and in case, and a single unknown word rejects the entire command
        // line, even after valid switches.
        if (!sw)
            return -1;
        // Switches combine by OR, so repeating one, or adding one to -all, changes nothing.
        chosen |= sw->sections;
    }
    *sections = chosen;
    return 0;
}

// Returns 0 when every selected section printed, 1 when at least one failed. A failure does not
// stop the later sections.
int prefdump_run(FILE* out, uint32_t sections) {
    int result = 0;
    // The output follows DumpSection order, not the order of the switches. The bit is tested
    // first, so the block of an unselected section is never read.
    for (int s = 0; s < DUMP_SECTION_COUNT; ++s)
        if ((sections & (1u << s)) && !kPrinters[s](out))
            result = 1;
    std::fflush(out);
    return result;
}

// Levels and the destination are stored as codes and printed through their name functions; the
// remote address is converted to dotted text before the first line is written.
void prefdump_printSyslog(FILE* out, const SyslogSettings& s) {
    char addr[kCfgDottedMax];
    cfgDotted(&s.remote_addr, addr, sizeof addr);
    Text path = text(s.file_path);
    std::fprintf(out, "Syslog Settings:\n");
    std::fprintf(out, " reset_on_reboot: %d(%s)\n", s.reset_on_reboot,
                 s.reset_on_reboot ? "Yes" : "No");
    std::fprintf(out, "  filesize: %d\n", s.filesize);
    std::fprintf(out, "  file_path   : %.*s\n", path.length, path.text);
    std::fprintf(out, "  num_files: %d\n", s.num_files);
    std::fprintf(out, "  destination: %s\n", cfgDestinationName(s.destination));
    std::fprintf(out, "  debug_timer: %d\n", s.debug_timer);
    std::fprintf(out, "  remote_addr: %s\n", addr);
    std::fprintf(out, "  remot_port: %d\n", s.remot_port);
    std::fprintf(out, "  kernel_level: %s\n", cfgLevelName(s.kernel_level));
    std::fprintf(out, "  kernel_console_level: %s\n", cfgLevelName(s.kernel_console_level));
    // Only the slots that have a name are printed; kCfgTraceSlotNames and trace_level are indexed
    // in parallel, so their orders must agree.
    for (int i = 0; i < kCfgNamedTraceSlots; ++i)
        std::fprintf(out, "  trace_level[%s]: %s\n", kCfgTraceSlotNames[i],
                     cfgLevelName(s.trace_level[i]));
}

void prefdump_printMfgInfo(FILE* out, const MfgInfo& m) {
    Text pid = text(m.pid), vid = text(m.vid), sn = text(m.sn), mac = text(m.mac),
         model = text(m.model), load = text(m.default_load);
    std::fprintf(out, "MFG Info:\n");
    std::fprintf(out, "  pid: %.*s\n", pid.length, pid.text);
    std::fprintf(out, "  vid: %.*s\n", vid.length, vid.text);
    std::fprintf(out, "  sn: %.*s\n", sn.length, sn.text);
    std::fprintf(out, "  mac: %.*s\n", mac.length, mac.text);
    std::fprintf(out, "  model: %.*s\n", model.length, model.text);
    std::fprintf(out, "  cfg_bits: %d(0x%08x)\n", asInt(m.cfg_bits), m.cfg_bits);
    std::fprintf(out, "  default_load: %.*s\n", load.length, load.text);
}

// Each field has a bit in valid, and one whose bit is clear prints as undefined. The raw mask is
// printed first, so the reader can tell a missing field from one that holds zero.
void prefdump_printMfgVar(FILE* out, const MfgVar& v) {
    std::fprintf(out, "MFG Var:\n");
    std::fprintf(out, "  valid: 0x%08X\n", v.valid);
    if (v.valid & MFGVAR_UHADDR)
        std::fprintf(out, "  uhaddr: %02X:%02X:%02X:%02X:%02X:%02X\n", v.uhaddr[0], v.uhaddr[1],
                     v.uhaddr[2], v.uhaddr[3], v.uhaddr[4], v.uhaddr[5]);
    else
        std::fprintf(out, "  uhaddr: undefined\n");
    printNumberVar(out, "uvid", MFGVAR_UVID, v.valid, v.uvid);
    printNumberVar(out, "upid", MFGVAR_UPID, v.valid, v.upid);
    printNumberVar(out, "wreg", MFGVAR_WREG, v.valid, v.wreg);
    printNumberVar(out, "lcdadj", MFGVAR_LCDADJ, v.valid, v.lcdadj);
    printNumberVar(out, "hwmaj", MFGVAR_HWMAJ, v.valid, v.hwmaj);
    printNumberVar(out, "hwmin", MFGVAR_HWMIN, v.valid, v.hwmin);
    if (v.valid & MFGVAR_QORSN) {
        Text q = text(v.qorsn);
        std::fprintf(out, "  qorsn: %.*s\n", q.length, q.text);
    } else {
        std::fprintf(out, "  qorsn: undefined\n");
    }
    printNumberVar(out, "lcmtype", MFGVAR_LCMTYPE, v.valid, v.lcmtype);
}

// The number lines are driven by two tables of name and value, split so that load_server, which
// needs dotted text, keeps its place between them. Moving a row changes the printed order.
void prefdump_printStatus(FILE* out, const StatusInfo& s) {
    struct Word {
        const char* name;
        uint32_t value;
    };
    std::fprintf(out, "Status Information: \n");
    const Word before[] = {
        {"wlanmac_download", s.wlanmac_download},
        {"wlandef_download", s.wlandef_download},
        {"qdnmac_download", s.qdnmac_download},
        {"defmac_download", s.defmac_download},
        {"ringlist_download", s.ringlist_download},
        {"distringlist_download", s.distringlist_download},
        {"dictionary_download", s.dictionary_download},
        {"kate_download", s.kate_download},
        {"font_download", s.font_download},
        {"tones_download", s.tones_download},
        {"network_profiles_download", s.network_profiles_download},
        {"selected WLAN Profile", static_cast<uint32_t>(s.selectedProfile)},
        {"call_rtp_status", s.call_rtp_status},
        {"rtp_streams", s.rtp_streams},
        {"dsp_channels", s.dsp_channels},
        {"ui_active", s.ui_active},
        {"tos_value", s.tos_value},
        {"dsp_active", s.dsp_active},
        {"powerwise_disable", s.powerwise_disable},
    };
    // selectedProfile was cast to unsigned to fit the table; asInt turns it back, so a stored -1
    // still prints as -1.
    for (const Word& w : before)
        std::fprintf(out, "  %s: %d\n", w.name, asInt(w.value));
    std::fprintf(out, "  load_server: %s\n", dotted(&s.load_server).text);
    const Word after[] = {
        {"rtp_packet_size", s.rtp_packet_size},
        {"rtp_mean_rate", s.rtp_mean_rate},
        {"wlan_security_mode", s.wlan_security_mode},
        {"encryptType", s.encryptType},
        {"rvxConfig", s.rvxConfig},
        {"authMode", s.authMode},
        {"dtim_period", s.dtim_period},
    };
    for (const Word& w : after)
        std::fprintf(out, "  %s: %d\n", w.name, asInt(w.value));
    Text ap = text(s.ap_name);
    std::fprintf(out, "  ap_name: %.*s\n", ap.length, ap.text);
    std::fprintf(out, "  preserve_syslog: %d\n", asInt(s.preserve_syslog));
    std::fprintf(out, "  signal_strength: %d\n", s.signal_strength);
    std::fprintf(out, "  config_decryptionStatus: %d\n", asInt(s.config_decryptionStatus));
    std::fprintf(out, "  wlan_active_time: %d %d \n", asInt(s.wlan_active_time[0]),
                 asInt(s.wlan_active_time[1]));
    for (int i = 0; i < kStatusLedCount; ++i)
        std::fprintf(out, "  led_status[%d]: %d led_color[%d]: %d\n", i, asInt(s.led_status[i]),
                     i, asInt(s.led_color[i]));
    std::fprintf(out, "  try_roaming: %d\n", asInt(s.try_roaming));
}

void prefdump_printSecurity(FILE* out, const SecuritySettings& s) {
    Text node = text(s.processNodeName);
    std::fprintf(out, "Security Settings: \n");
    std::fprintf(out, " Device Security Mode\t: %d\n", asInt(s.deviceSecurityMode));
    std::fprintf(out, " IsSRSTSecure        \t: %d\n", asInt(s.IsSRSTSecure));
    std::fprintf(out, " CAPF Auth Mode      \t: %d\n", asInt(s.capfAuthMode));
    std::fprintf(out, " CAPF Port           \t: %d\n", asInt(s.capfPort));
    std::fprintf(out, " CAPF Process Node   \t: %.*s\n", node.length, node.text);
    // Only the value 1 prints YES; any other value, not just 0, prints NO.
    std::fprintf(out, " Config File Encryption\t: %s\n", s.encrConfig == 1 ? "YES" : "NO");
    std::fprintf(out, "  fipsMode                  : %d\n", s.fipsMode);
}

void prefdump_printWavelink(FILE* out, const WavelinkSettings& w) {
    // Labels for the eight custom texts by index, names and values alternating: index 2 is the
    // second property's name and index 3 its value.
    static const char* const kCustomNames[8] = {
        "customPropertyName1", "customPropertyValue1", "customPropertyName2",
        "customPropertyValue2", "customPropertyName3", "customPropertyValue3",
        "customPropertyName4", "customPropertyValue4"};
    Text server = text(w.server), alt = text(w.altServer), version = text(w.enablerVersion);
    std::fprintf(out, "Wavelink Settings: \n");
    std::fprintf(out, "Enable Wavelink: %d\n", asInt(w.enable));
    std::fprintf(out, "Avalanche Server: %.*s\n", server.length, server.text);
    std::fprintf(out, "Use Alt Avalanche Server: %d\n", asInt(w.useAltServer));
    std::fprintf(out, "Alternate Avalanche Server: %.*s\n", alt.length, alt.text);
    std::fprintf(out, "Avalanche Server TCP Port: %d\n", asInt(w.port));
    std::fprintf(out, "Enabler Version: %.*s\n", version.length, version.text);
    std::fprintf(out, "Wavelink Custom Properties:\n");
    for (int i = 0; i < 8; ++i) {
        Text c = text(w.custom[i]);
        std::fprintf(out, "%s : %.*s\n", kCustomNames[i], c.length, c.text);
    }
}

void prefdump_printServices(FILE* out, const ServicesSettings& s) {
    std::fprintf(out, "Services Settings: \n");
    // This is the stored count as it stands, which may be larger than the number of entries listed
    // below it.
    std::fprintf(out, "Number of Services configured=%d\n", asInt(s.numOfServices));
    std::fprintf(out, "Services provisioning=%d\n", asInt(s.provisioning));
    std::fprintf(out, "Services pkiAuthForHttps=%d\n", asInt(s.pkiAuthForHttps));
    // The stored count is capped at the size of the services array, so a damaged or oversized
    // count cannot make the loop read past its end. With a count of 0 only the lines above are
    // printed.
    uint32_t count = s.numOfServices < kCfgServiceCount ? s.numOfServices : kCfgServiceCount;
    for (uint32_t i = 0; i < count; ++i) {
        const ServiceEntry& e = s.services[i];
        Text name = text(e.name), display = text(e.displayName), url = text(e.url),
             vendor = text(e.vendor), version = text(e.version), id = text(e.id);
        std::fprintf(out, "  Index: %d\n", asInt(i));
        std::fprintf(out, "  type: %d\n", asInt(e.type));
        std::fprintf(out, "  category: %d\n", asInt(e.category));
        std::fprintf(out, "  name: %.*s\n", name.length, name.text);
        std::fprintf(out, "  displayName: %.*s\n", display.length, display.text);
        std::fprintf(out, "  url: %.*s\n", url.length, url.text);
        std::fprintf(out, "  vendor: %.*s\n", vendor.length, vendor.text);
        std::fprintf(out, "  version: %.*s\n", version.length, version.text);
        std::fprintf(out, "  id: %.*s\n", id.length, id.text);
    }
}
