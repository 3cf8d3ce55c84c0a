/*
 * Describes the blocks of settings as tables of fields and turns their values into text for the
 * console. A field holds its labels, its kind and its place in the block, so the printing code
 * needs no knowledge of the single structures. cfgPrintFields walks a list, asks cfgFieldName for
 * the label and cfgFormatValue for the value of each element, and writes one line for it. The
 * lists are reached singly or by block name through kCfgBlockTables. Small helpers give names for
 * numbers and complete file paths.
 */
#include "cfg_console.h"

#include <unistd.h>

#include <cstring>

#include "mosk_status.h"

namespace {

// The values are given by position: prompt label, print label, kind, flags, offset, width, count
// and the number of the first element. A change to the order of CfgField's members has to be made
// here and in the entries written out by hand.
#define CFG_ONE(prompt, print, kind, Block, member) \
    CfgField { prompt, print, kind, 0, offsetof(Block, member), sizeof(Block::member), 1, 0 }
// The width is that of one element and the count follows from the array's size, so a resized
// member needs no change in the tables. Both labels must contain one %d, which is filled with
// numbers from 0.
#define CFG_ARRAY(prompt, print, kind, Block, member)                                        \
    CfgField {                                                                              \
        prompt, print, kind, 0, offsetof(Block, member), sizeof(Block::member[0]),          \
            sizeof(Block::member) / sizeof(Block::member[0]), 0                             \
    }
// These short forms use one text for both labels. The kind must fit the member's type, because
// cfgFormatValue reads as many bytes as the kind says, whatever the width: a 16-bit member listed
// as CFG_U32 would be read two bytes past its end.
#define CFG_U32(name, Block, member) CFG_ONE(name, name, CFG_F_U32, Block, member)
#define CFG_U16(name, Block, member) CFG_ONE(name, name, CFG_F_U16, Block, member)
#define CFG_U8(name, Block, member) CFG_ONE(name, name, CFG_F_U8, Block, member)
#define CFG_TEXT(name, Block, member) CFG_ONE(name, name, CFG_F_TEXT, Block, member)
#define CFG_ADDR(name, Block, member) CFG_ONE(name, name, CFG_F_ADDR, Block, member)

// The order of the entries is the order of the printout. Labels with %d belong to arrays only,
// since the number is filled in when a field has more than one element.
const CfgField kNetworkProfile[] = {
    CFG_U32("useStaticDhcp", NetworkProfile, useStaticDhcp),
    CFG_U32("useStaticTftp", NetworkProfile, useStaticTftp),
    CFG_U32("profileModifiable", NetworkProfile, profileModifiable),
    CFG_ADDR("IP Addr", NetworkProfile, ipAddr),
    CFG_ADDR("Subnet Mask", NetworkProfile, subnetMask),
    CFG_ARRAY("Gateway IP-%d", "Gateway IP[%d]", CFG_F_ADDR, NetworkProfile, gateways),
    CFG_ARRAY("TFTP IP-%d", "TFTP IP[%d]", CFG_F_ADDR, NetworkProfile, tftpServers),
    CFG_ARRAY("DNS IP-%d", "DNS IP[%d]", CFG_F_ADDR, NetworkProfile, dnsServers),
    CFG_TEXT("Domain Name", NetworkProfile, domainName),
};

// An array is printed in full before the next field, so the HalvaneName entries come first and
// then the HalvaneIP entries, not server by server. connMonDuration is written out because it is
// signed and carries a flag, which the macros leave at 0; its width of 4 must stay equal to the
// member's size.
const CfgField kSccp[] = {
    CFG_ARRAY("HalvaneName-%d", "HalvaneName[%d]", CFG_F_TEXT, SCCPSettings, HalvaneName),
    CFG_ARRAY("HalvaneIP-%d", "HalvaneIP[%d]", CFG_F_ADDR, SCCPSettings, HalvaneIP),
    CFG_ARRAY("HalvaneRemotePort-%d", "HalvaneRemotePort[%d]", CFG_F_U32, SCCPSettings,
              HalvaneRemotePort),
    CFG_ARRAY("HalvanePriority-%d", "HalvanePriority[%d]", CFG_F_U32, SCCPSettings,
              HalvanePriority),
    CFG_TEXT("SRSTReferenceName", SCCPSettings, SRSTReferenceName),
    CFG_ADDR("SRSTReferenceIP", SCCPSettings, SRSTReferenceIP),
    CFG_U32("SRSTReferencePort", SCCPSettings, SRSTReferencePort),
    CFG_U32("SRSTReferenceOption", SCCPSettings, SRSTReferenceOption),
    CFG_U32("mlppDomainId", SCCPSettings, mlppDomainId),
    CFG_TEXT("mlppIndicationStatus", SCCPSettings, mlppIndicationStatus),
    CFG_TEXT("preemption", SCCPSettings, preemption),
    CfgField{"connMonDuration", "connMonDuration", CFG_F_S32, CFG_FF_ASK_TWICE,
             offsetof(SCCPSettings, connMonDuration), 4, 1, 0},
    CFG_U32("dscpForCm2Dvce", SCCPSettings, dscpForCm2Dvce),
    CFG_U32("dscpForSCCPPhoneConfig", SCCPSettings, dscpForSCCPPhoneConfig),
    CFG_U32("dscpForSCCPPhoneServices", SCCPSettings, dscpForSCCPPhoneServices),
    CFG_TEXT("loadInformation", SCCPSettings, loadInformation),
    CFG_U32("gEnableGARP", SCCPSettings, gEnableGARP),
    CFG_U32("webAccess", SCCPSettings, webAccess),
    CFG_U32("admin_password_tag_exists", SCCPSettings, admin_password_tag_exists),
    CFG_U32("revertPriority", SCCPSettings, revertPriority),
    CFG_TEXT("thumbButton1", SCCPSettings, thumbButton1),
    CFG_U32("sendKeyAction", SCCPSettings, sendKeyAction),
    CFG_U32("phonePersonalization", SCCPSettings, phonePersonalization),
    CFG_U32("phoneBookWebAccess", SCCPSettings, phoneBookWebAccess),
    CFG_U32("advertiseG722Codec", SCCPSettings, advertiseG722Codec),
    CFG_U16("callLogBlfEnabled", SCCPSettings, callLogBlfEnabled),
    CFG_TEXT("userId", SCCPSettings, userId),
    CFG_U32("appButtonTimer", SCCPSettings, appButtonTimer),
    CFG_U32("appButtonPriority", SCCPSettings, appButtonPriority),
    CFG_U32("outOfRangeAlert", SCCPSettings, outOfRangeAlert),
    CFG_U32("powerOffWhenCharging", SCCPSettings, powerOffWhenCharging),
    CFG_U32("g722CodecSupport", SCCPSettings, g722CodecSupport),
    CFG_U32("AutoSelectLineEnable", SCCPSettings, AutoSelectLineEnable),
    CFG_U32("fileSystemVerificationEnable", SCCPSettings, fileSystemVerificationEnable),
    CFG_U32("barCodeSymbologyGroup", SCCPSettings, barCodeSymbologyGroup),
    CFG_TEXT("scannerCommands", SCCPSettings, scannerCommands),
    CFG_U32("minimumRingVolume", SCCPSettings, minimumRingVolume),
};

// adminPassword has the secret kind, so its value is printed as asterisks. Listed with CFG_TEXT it
// would appear in clear.
const CfgField kMisc[] = {
    CFG_TEXT("greetingMsg", MiscSettings, greetingMsg),
    CFG_TEXT("welcomeMsg", MiscSettings, welcomeMsg),
    CFG_U32("languageChoice", MiscSettings, languageChoice),
    CFG_U32("xnp_enabled", MiscSettings, xnp_enabled),
    CFG_ONE("adminPassword", "adminPassword", CFG_F_SECRET_TEXT, MiscSettings, adminPassword),
    CFG_U32("unlockSettingsSequence", MiscSettings, unlockSettingsSequence),
    CFG_U32("mwi_enabled", MiscSettings, mwi_enabled),
    CFG_U32("network_led_enabled", MiscSettings, network_led_enabled),
    CFG_U32("Left Softkey", MiscSettings, leftSoftkey),
    CFG_U32("Prompt Mode", MiscSettings, promptMode),
};

// The two labels may differ: specialNumbers is printed under its member name, while its prompt
// label is the singular.
const CfgField kUi[] = {
    CFG_U32("backlightOn", UISettings, backlightOn),
    CFG_U16("brightness", UISettings, brightness),
    CFG_U16("contrast", UISettings, contrast),
    CFG_U32("settingsAccess", UISettings, settingsAccess),
    CFG_U32("disableSpeaker", UISettings, disableSpeaker),
    CFG_U32("disableSpeakerAndHeadset", UISettings, disableSpeakerAndHeadset),
    CFG_TEXT("userLocaleName", UISettings, userLocaleName),
    CFG_TEXT("langCode", UISettings, langCode),
    CFG_TEXT("userLocaleVersion", UISettings, userLocaleVersion),
    CFG_TEXT("userLocaleWinCharSet", UISettings, userLocaleWinCharSet),
    CFG_TEXT("networkLocaleName", UISettings, networkLocaleName),
    CFG_TEXT("networkLocaleVersion", UISettings, networkLocaleVersion),
    CFG_U32("dictEncoding", UISettings, dictEncoding),
    CFG_U32("newDictEncoding", UISettings, newDictEncoding),
    CFG_ARRAY("lockWlanProfile%d", "lockWlanProfile[%d]", CFG_F_U32, UISettings, lockWlanProfile),
    CFG_ONE("specialNumber", "specialNumbers", CFG_F_TEXT, UISettings, specialNumbers),
    CFG_U32("localeDownloadStatus", UISettings, localeDownloadStatus),
    CFG_TEXT("daysDisplayNotActive", UISettings, daysDisplayNotActive),
    CFG_TEXT("displayOnTime", UISettings, displayOnTime),
    CFG_TEXT("displayOnDuration", UISettings, displayOnDuration),
    CFG_TEXT("displayIdleTimeout", UISettings, displayIdleTimeout),
};

const CfgField kUrl[] = {
    CFG_TEXT("serUrl", URLSettings, serUrl),
    CFG_TEXT("dirUrl", URLSettings, dirUrl),
    CFG_TEXT("authUrl", URLSettings, authUrl),
    CFG_TEXT("msgUrl", URLSettings, msgUrl),
    CFG_TEXT("proxyServerURL", URLSettings, proxyServerURL),
    CFG_TEXT("informationURL", URLSettings, informationURL),
    CFG_TEXT("idleURL", URLSettings, idleURL),
    // The printout indents this one line by three blanks.
    CFG_ONE("idleTimeout", " idleTimeout", CFG_F_U32, URLSettings, idleTimeout),
    CFG_TEXT("pushToTalkURL", URLSettings, pushToTalkURL),
};

// state and status are the fields here whose two labels differ, by the capital letter alone.
const CfgField kNetworkSettings[] = {
    CFG_ONE("State", "state", CFG_F_U32, NetworkSettings, state),
    CFG_ONE("Status", "status", CFG_F_U32, NetworkSettings, status),
    CFG_ADDR("my_ip_addr", NetworkSettings, my_ip_addr),
    CFG_ADDR("subnet_mask", NetworkSettings, subnet_mask),
    CFG_ADDR("defaultgw", NetworkSettings, defaultgw),
    CFG_ARRAY("dns_addr-%d", "dns_addr[%d]", CFG_F_ADDR, NetworkSettings, dns_addr),
    CFG_ARRAY("tftp_addr-%d", "tftp_addr[%d]", CFG_F_ADDR, NetworkSettings, tftp_addr),
    CFG_ADDR("tftp_siaddr", NetworkSettings, tftp_siaddr),
    CFG_ARRAY("tftp_alt-%d", "tftp_alt[%d]", CFG_F_ADDR, NetworkSettings, tftp_alt),
    CFG_ADDR("tftp_shell", NetworkSettings, tftp_shell),
    CFG_ADDR("dhcp_server", NetworkSettings, dhcp_server),
    CFG_ARRAY("gw_backup-%d", "gw_backup[%d]", CFG_F_ADDR, NetworkSettings, gw_backup),
    CFG_TEXT("domain_name", NetworkSettings, domain_name),
    CFG_TEXT("my_name", NetworkSettings, my_name),
    CFG_TEXT("tftp_name", NetworkSettings, tftp_name),
    CFG_TEXT("tftp_siname", NetworkSettings, tftp_siname),
};

// The prompt labels are the member names, while the print labels for addresses are worded as in
// kNetworkProfile, so both blocks print alike.
const CfgField kUsb[] = {
    CFG_U32("useStaticDhcp", USBSettings, useStaticDhcp),
    CFG_ONE("ipAddr", "IP Addr", CFG_F_ADDR, USBSettings, ipAddr),
    CFG_ONE("subnetMask", "Subnet Mask", CFG_F_ADDR, USBSettings, subnetMask),
    CFG_ARRAY("gateways-%d", "Gateway IP[%d]", CFG_F_ADDR, USBSettings, gateways),
    CFG_ARRAY("dnsServers-%d", "DNS IP[%d]", CFG_F_ADDR, USBSettings, dnsServers),
};

const CfgField kGlobalMode[] = {
    CFG_U16("ringVolume", GlobalModeSettings, ringVolume),
    CFG_U16("speakerVolume", GlobalModeSettings, speakerVolume),
    CFG_U16("handsetVolume", GlobalModeSettings, handsetVolume),
    CFG_U16("headsetVolume", GlobalModeSettings, headsetVolume),
    CFG_U16("docSpeakerVolume", GlobalModeSettings, docSpeakerVolume),
    CFG_U16("docRingVolume", GlobalModeSettings, docRingVolume),
    CFG_U16("docRingType", GlobalModeSettings, docRingType),
    CFG_U16("lcdBrightness", GlobalModeSettings, lcdBrightness),
    CFG_U16("screenSaverTimeout", GlobalModeSettings, screenSaverTimeout),
    CFG_U16("autoKeypadLockTimeout", GlobalModeSettings, autoKeypadLockTimeout),
    CFG_U32("anyKeyAnswer", GlobalModeSettings, anyKeyAnswer),
    CFG_U16("keypadTone", GlobalModeSettings, keypadTone),
    CFG_U16("alertPattern", GlobalModeSettings, alertPattern),
    CFG_U16("vibrateMode", GlobalModeSettings, vibrateMode),
    CFG_U16("silentMode", GlobalModeSettings, silentMode),
    CFG_U32("LEDindicator", GlobalModeSettings, LEDindicator),
    CFG_U8("ringOutput", GlobalModeSettings, ringOutput),
    CFG_U8("background", GlobalModeSettings, background),
    CFG_U8("lineview", GlobalModeSettings, lineview),
    CFG_U8("defaultAudioPath", GlobalModeSettings, defaultAudioPath),
    CFG_U32("FontSize", GlobalModeSettings, FontSize),
    CFG_U16("headsetRingVolume", GlobalModeSettings, headsetRingVolume),
    CfgField{"Default ring", "Default ring", CFG_F_TEXT, 0, offsetof(GlobalModeSettings, rings),
             sizeof(GlobalModeSettings::rings[0]), 1, 0},
    CfgField{"Ring for line %d", "ring for line %d", CFG_F_TEXT, 0,
             offsetof(GlobalModeSettings, rings) + sizeof(GlobalModeSettings::rings[0]),
             sizeof(GlobalModeSettings::rings[0]), 6, 1},
};

// destination is printed as its number by this table; cfgDestinationName gives the words for it.
const CfgField kSyslog[] = {
    CFG_U16("reset_on_reboot", SyslogSettings, reset_on_reboot),
    CFG_U16("filesize", SyslogSettings, filesize),
    CFG_U16("num_files", SyslogSettings, num_files),
    CFG_U16("destination", SyslogSettings, destination),
    CFG_TEXT("file_path", SyslogSettings, file_path),
    CFG_U16("debug_timer", SyslogSettings, debug_timer),
    CFG_ADDR("remote_addr", SyslogSettings, remote_addr),
    CFG_U16("remot_port", SyslogSettings, remot_port),
};

// fipsMode is a single byte among 32-bit numbers and so needs CFG_U8. Two entries have a prompt
// label that differs from the printed one.
const CfgField kSecurity[] = {
    CFG_U32("deviceSecurityMode", SecuritySettings, deviceSecurityMode),
    CFG_ONE("srstIsSecure", "IsSRSTSecure", CFG_F_U32, SecuritySettings, IsSRSTSecure),
    CFG_U32("capfAuthMode", SecuritySettings, capfAuthMode),
    CFG_U32("capfPort", SecuritySettings, capfPort),
    CFG_U32("encrConfig", SecuritySettings, encrConfig),
    CFG_U8("fipsMode", SecuritySettings, fipsMode),
    CFG_ONE("capfProcessNodeName", "processNodeName", CFG_F_TEXT, SecuritySettings,
            processNodeName),
};

// Makes one element of the array custom a field of its own, with a fixed label and a count of 1,
// so that each element can have a different name.
#define CFG_CUSTOM(name, n)                                                                 \
    CfgField {                                                                              \
        name, name, CFG_F_TEXT, 0,                                                          \
            offsetof(WavelinkSettings, custom) + (n) * sizeof(WavelinkSettings::custom[0]), \
            sizeof(WavelinkSettings::custom[0]), 1, 0                                       \
    }
// Names and values alternate in custom: property p has its name at 2(p - 1) and its value right
// after it, so customPropertyName3 is element 4 and customPropertyValue3 is element 5.
const CfgField kWavelink[] = {
    CFG_ONE("enableWavelink", "Enable Wavelink", CFG_F_U32, WavelinkSettings, enable),
    CFG_ONE("avalanceServerTCPPort", "Avalanche Server TCP Port", CFG_F_U32, WavelinkSettings,
            port),
    CFG_ONE("avalancheServer", "Avalanche Server", CFG_F_TEXT, WavelinkSettings, server),
    CFG_ONE("useAlternateAvalancheServer", "Use Alt Avalanche Server", CFG_F_U32,
            WavelinkSettings, useAltServer),
    CFG_ONE("altAvalancheServer", "Alternate Avalanche Server", CFG_F_TEXT, WavelinkSettings,
            altServer),
    CFG_ONE("enablerVersion", "Enabler Version", CFG_F_TEXT, WavelinkSettings, enablerVersion),
    CFG_CUSTOM("customPropertyName1", 0),  CFG_CUSTOM("customPropertyValue1", 1),
    CFG_CUSTOM("customPropertyName2", 2),  CFG_CUSTOM("customPropertyValue2", 3),
    CFG_CUSTOM("customPropertyName3", 4),  CFG_CUSTOM("customPropertyValue3", 5),
    CFG_CUSTOM("customPropertyName4", 6),  CFG_CUSTOM("customPropertyValue4", 7),
};
#undef CFG_CUSTOM

#undef CFG_ONE
#undef CFG_ARRAY
#undef CFG_U32
#undef CFG_U16
#undef CFG_U8
#undef CFG_TEXT
#undef CFG_ADDR

// N comes from the array's type, so a new table entry is counted by itself. Only a pointer is
// kept, so the array has to outlive the list, as the constant tables above do.
template <size_t N>
constexpr CfgFieldList listOf(const CfgField (&fields)[N]) {
    return CfgFieldList{fields, N};
}

// Copies the bytes instead of casting the pointer, so the value may lie at any address and have
// been written as any type.
template <typename T>
T loadAs(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

// The tables above are local to this file; these lists are the way other code gets at them, each
// with its number of entries.
const CfgFieldList kCfgNetworkProfileFields = listOf(kNetworkProfile);
const CfgFieldList kCfgSccpFields = listOf(kSccp);
const CfgFieldList kCfgMiscFields = listOf(kMisc);
const CfgFieldList kCfgUiFields = listOf(kUi);
const CfgFieldList kCfgUrlFields = listOf(kUrl);
const CfgFieldList kCfgNetworkSettingsFields = listOf(kNetworkSettings);
const CfgFieldList kCfgUsbFields = listOf(kUsb);
const CfgFieldList kCfgGlobalModeFields = listOf(kGlobalMode);
const CfgFieldList kCfgSyslogFields = listOf(kSyslog);
const CfgFieldList kCfgSecurityFields = listOf(kSecurity);
const CfgFieldList kCfgWavelinkFields = listOf(kWavelink);

// The fields and the size in a row must belong to the same structure, as the offsets are counted
// within it. More rows than kCfgBlockTableCount do not compile, but a count that is too large
// leaves rows with a null name at the end.
const CfgBlockTable kCfgBlockTables[kCfgBlockTableCount] = {
    {"network", &kCfgNetworkProfileFields, sizeof(NetworkProfile)},
    {"sccp", &kCfgSccpFields, sizeof(SCCPSettings)},
    {"misc", &kCfgMiscFields, sizeof(MiscSettings)},
    {"ui", &kCfgUiFields, sizeof(UISettings)},
    {"url", &kCfgUrlFields, sizeof(URLSettings)},
    {"netsettings", &kCfgNetworkSettingsFields, sizeof(NetworkSettings)},
    {"usb", &kCfgUsbFields, sizeof(USBSettings)},
    {"globalmode", &kCfgGlobalModeFields, sizeof(GlobalModeSettings)},
    {"syslog", &kCfgSyslogFields, sizeof(SyslogSettings)},
    {"security", &kCfgSecurityFields, sizeof(SecuritySettings)},
    {"wavelink", &kCfgWavelinkFields, sizeof(WavelinkSettings)},
};

// The position is the index, from dhcp at 0 to other at 19, so a name inserted in the middle moves
// all those after it.
const char* const kCfgTraceSlotNames[kCfgNamedTraceSlots] = {
    "dhcp",     "tftpd",        "prefsd",      "provfetch", "sccp",
    "relayd",   "netd",         "security_subsystem", "gui", "wlanmgr",
    "audio-server", "xnp",      "wlan-driver", "powerwise", "pagehost",
    "imageflip", "logkeep",     "qualmon",     "java",      "other",
};

// Each text begins with its own index, so moving an entry means changing its number as well.
const char* const kCfgSecurityModeLines[kCfgSecurityModes] = {
    "0 = Open-no-WEP", "1 = Open-WEP", "2 = Shared-WEP", "3 = LEAP",
    "4 = EAP-FAST",    "5 = Auto(AKM)", "6 = EAP-TLS",   "7 = PEAP",
};

// The level is the index: 3 gives "error", and 8 or more gives "Invalid". A negative number passed
// in becomes a very large unsigned one and also ends there.
const char* cfgLevelName(uint32_t level) {
    static const char* const kNames[] = {"emerg",   "alert",  "critical", "error",
                                         "warning", "notice", "info",     "debug"};
    return level < 8 ? kNames[level] : "Invalid";
}

// 1 is local, 2 is remote and 3, their sum, is both; from 4 on the answer is "Invalid".
const char* cfgDestinationName(uint32_t destination) {
    static const char* const kNames[] = {"NONE", "local", "remote", "local and remote"};
    return destination < 4 ? kNames[destination] : "Invalid";
}

// A text that fills its field may have no NUL, so the search ends at width and that is then the
// length.
size_t cfgTextLength(const char* text, size_t width) { return strnlen(text, width); }

void cfgDotted(const void* addr4, char* out, size_t size) {
    const auto* b = static_cast<const uint8_t*>(addr4);
    std::snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

void cfgFieldName(const char* format, const CfgField& f, int i, char* out, size_t size) {
    if (f.count > 1) {
        // The formats are the tables' own, each with one "%d".
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::snprintf(out, size, format, f.first + i);
#pragma GCC diagnostic pop
    } else {
        // A single field's label is copied as plain text, so a percent sign in it would not be
        // taken for a format.
        std::snprintf(out, size, "%s", format);
    }
}

// element points at one element, not at the start of an array. Text that does not fit in size is
// cut and still ends with a NUL. There is no default case, so a new kind needs its own here, or
// out stays as it was.
void cfgFormatValue(const CfgField& f, const void* element, char* out, size_t size) {
    switch (f.kind) {
    // The same bits read as signed: 4294967295 is shown as -1, and values up to 2147483647 are
    // unchanged.
    case CFG_F_U32:
        // Printed as the console always showed them: a signed 32-bit number.
        std::snprintf(out, size, "%d", static_cast<int32_t>(loadAs<uint32_t>(element)));
        break;
    case CFG_F_S32:
        std::snprintf(out, size, "%d", loadAs<int32_t>(element));
        break;
    case CFG_F_U16:
        std::snprintf(out, size, "%u", loadAs<uint16_t>(element));
        break;
    case CFG_F_U8:
        std::snprintf(out, size, "%u", loadAs<uint8_t>(element));
        break;
    case CFG_F_S8:
        std::snprintf(out, size, "%d", loadAs<int8_t>(element));
        break;
    // The float is widened because printf takes doubles; %f gives six decimals, so 1.5 becomes
    // "1.500000".
    case CFG_F_F32:
        std::snprintf(out, size, "%f", static_cast<double>(loadAs<float>(element)));
        break;
    case CFG_F_TEXT: {
        const char* t = static_cast<const char*>(element);
        // The precision limits how much is read, so a field filled to its last byte is printed
        // without running into the next member.
        std::snprintf(out, size, "%.*s", static_cast<int>(cfgTextLength(t, f.width)), t);
        break;
    }
    case CFG_F_ADDR:
        cfgDotted(element, out, size);
        break;
    case CFG_F_SECRET:
    case CFG_F_SECRET_TEXT:
        // The element is not read at all, so the output does not even show whether a secret is set
        // or how long it is.
        std::snprintf(out, size, "******");
        break;
    }
}

// block must be the structure the list was made for, since the list carries offsets but nothing
// that identifies the block.
void cfgPrintFields(FILE* out, const CfgFieldList& list, const void* block) {
    // Both buffers are used again for each line; a label longer than 63 characters would be cut.
    char name[64];
    char value[2100];  // the widest text field (scannerCommands) and its NUL
    for (size_t k = 0; k < list.count; ++k) {
        const CfgField& f = list.fields[k];
        // A single field has a count of 1 and goes through once with i = 0.
        for (int i = 0; i < f.count; ++i) {
            cfgFieldName(f.print, f, i, name, sizeof name);
            cfgFormatValue(f, cfgFieldAt(block, f, i), value, sizeof value);
            std::fprintf(out, "  %s: %s\n", name, value);
        }
    }
}

// Returns 0 with the full path in out, or -1 for a null or empty name, no room or an unreadable
// working folder. The parts are only joined: "..", links and the file's existence are not looked
// at.
int cfgAbsolutePath(const char* name, char* out, size_t size) {
    if (!name || !*name || size == 0)
        return -1;
    if (name[0] == '/') {
        // The comparison includes equality to leave room for the NUL: "/ab" has 3 characters and
        // needs a size of 4.
        if (std::strlen(name) >= size)
            return -1;
        std::memcpy(out, name, std::strlen(name) + 1);
        return 0;
    }
    char cwd[4096];
    // Fails when the working folder's path does not fit in the buffer or the folder no longer
    // exists.
    if (!getcwd(cwd, sizeof cwd))
        return -1;
    // In the root folder cwd already ends with the slash, so "x" becomes "/x" and not "//x"; from
    // /tmp it becomes "/tmp/x".
    const char* sep = std::strcmp(cwd, "/") == 0 ? "" : "/";
    int n = std::snprintf(out, size, "%s%s%s", cwd, sep, name);
    // snprintf returns the length the full text would have, without its NUL, so a value equal to
    // size already means a cut path. out then holds the shortened text, and the result has to be
    // checked before it is used.
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : 0;
}
