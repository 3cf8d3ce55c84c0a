// Presence callbacks: the import's seen flags, the device file's places of
// the display settings and the phone-service count.
#include <cstring>

#include "xml_devicecfg.h"
#include "xml_phoneconfig.h"

namespace {

// Records which elements a configuration document contained, as flags and counts rather than
// values. Presence events arrive one element at a time with a name and an offset, and a callback
// per group looks the name up in a table of flag offsets and sets that byte. The import callbacks
// write to the XmlImportSeen handed over as the user pointer, which importBegin must reset first.
// The device callbacks ignore the user pointer and update bytes inside the record itself. The
// functions at the end hand out these callbacks as hook sets.
struct SeenName {
    const char* name;
    size_t at;                       // the flag's offset in its group's structure
};

// The field name doubles as the element name, so renaming a field in a seen structure also changes
// which element sets it.
#define SEEN(S, f) SeenName{#f, offsetof(S, f)}

// The untyped pointer must address the same structure the table was built from, because the offset
// is applied blindly and one byte is written. A name missing from the table leaves the flags as
// they were, and matching is case-sensitive.
template <size_t N>
void mark(void* flags, const SeenName (&names)[N], const char* name) {
    for (const SeenName& n : names)
        if (strcmp(n.name, name) == 0) {
            static_cast<uint8_t*>(flags)[n.at] = 1;
            return;
        }
}

const SeenName kProfileNames[] = {
    SEEN(XmlProfileSeen, ProfileName),
    SEEN(XmlProfileSeen, ProfileEnabled),
};

const SeenName kWlanNames[] = {
    SEEN(XmlWlanSeen, SingleAccessPoint),  SEEN(XmlWlanSeen, CallPowerSaveMode),
    SEEN(XmlWlanSeen, WLANMode),           SEEN(XmlWlanSeen, AntennaSelectionA),
    SEEN(XmlWlanSeen, AntennaSelectionG),  SEEN(XmlWlanSeen, MinimumPhyRate),
    SEEN(XmlWlanSeen, SurplusBandwidth),   SEEN(XmlWlanSeen, AuthenticationMode),
    SEEN(XmlWlanSeen, SSID),               SEEN(XmlWlanSeen, Username),
    SEEN(XmlWlanSeen, Password),           SEEN(XmlWlanSeen, PreSharedKeyType),
    SEEN(XmlWlanSeen, PreSharedKeyValue),  SEEN(XmlWlanSeen, WepKeysTxKey),
    SEEN(XmlWlanSeen, WepKeysType),        SEEN(XmlWlanSeen, WepKey1Length),
    SEEN(XmlWlanSeen, WepKey1Value),       SEEN(XmlWlanSeen, WepKey2Length),
    SEEN(XmlWlanSeen, WepKey2Value),       SEEN(XmlWlanSeen, WepKey3Length),
    SEEN(XmlWlanSeen, WepKey3Value),       SEEN(XmlWlanSeen, WepKey4Length),
    SEEN(XmlWlanSeen, WepKey4Value),       SEEN(XmlWlanSeen, GChannel),
    SEEN(XmlWlanSeen, AChannel),           SEEN(XmlWlanSeen, PromptMode),
};

const SeenName kNetworkNames[] = {
    SEEN(XmlNetworkSeen, DHCPEnabled),        SEEN(XmlNetworkSeen, IPAddress),
    SEEN(XmlNetworkSeen, SubnetMask),         SEEN(XmlNetworkSeen, DefaultGateway),
    SEEN(XmlNetworkSeen, GatewayAddress1),    SEEN(XmlNetworkSeen, GatewayAddress2),
    SEEN(XmlNetworkSeen, GatewayAddress3),    SEEN(XmlNetworkSeen, GatewayAddress4),
    SEEN(XmlNetworkSeen, GatewayAddress5),    SEEN(XmlNetworkSeen, PrimaryDNSServer),
    SEEN(XmlNetworkSeen, DNSServer1),         SEEN(XmlNetworkSeen, SecondaryDNSServer),
    SEEN(XmlNetworkSeen, DNSServer2),         SEEN(XmlNetworkSeen, DNSServer3),
    SEEN(XmlNetworkSeen, DNSServer4),         SEEN(XmlNetworkSeen, DNSServer5),
    SEEN(XmlNetworkSeen, DNSServer6),         SEEN(XmlNetworkSeen, DNSServer7),
    SEEN(XmlNetworkSeen, DNSServer8),         SEEN(XmlNetworkSeen, DomainName),
    SEEN(XmlNetworkSeen, AlternateTFTP),      SEEN(XmlNetworkSeen, TFTPServer1),
    SEEN(XmlNetworkSeen, TFTPServer2),
};

const SeenName kUsbNames[] = {
    SEEN(XmlUsbSeen, DHCPEnabled),     SEEN(XmlUsbSeen, IPAddress),
    SEEN(XmlUsbSeen, SubnetMask),      SEEN(XmlUsbSeen, GatewayAddress1),
    SEEN(XmlUsbSeen, GatewayAddress2), SEEN(XmlUsbSeen, GatewayAddress3),
    SEEN(XmlUsbSeen, GatewayAddress4), SEEN(XmlUsbSeen, GatewayAddress5),
    SEEN(XmlUsbSeen, DNSServer1),      SEEN(XmlUsbSeen, DNSServer2),
    SEEN(XmlUsbSeen, DNSServer3),      SEEN(XmlUsbSeen, DNSServer4),
    SEEN(XmlUsbSeen, DNSServer5),      SEEN(XmlUsbSeen, DNSServer6),
    SEEN(XmlUsbSeen, DNSServer7),      SEEN(XmlUsbSeen, DNSServer8),
};

const SeenName kMiscNames[] = {
    SEEN(XmlMiscSeen, GreetingMessage), SEEN(XmlMiscSeen, WelcomeMessage),
    SEEN(XmlMiscSeen, LanguageChoice),  SEEN(XmlMiscSeen, XNPEnabled),
    SEEN(XmlMiscSeen, AdminPassword),   SEEN(XmlMiscSeen, MWIEnabled),
    SEEN(XmlMiscSeen, NetworkLEDEnabled),
};

const SeenName kTraceNames[] = {
    SEEN(XmlTraceSeen, NumberOfFiles),        SEEN(XmlTraceSeen, EnableRemoteSyslog),
    SEEN(XmlTraceSeen, RemoteAddress),        SEEN(XmlTraceSeen, RemotePort),
    SEEN(XmlTraceSeen, KernelLevel),          SEEN(XmlTraceSeen, ConfigurationLevel),
    SEEN(XmlTraceSeen, CallControlLevel),     SEEN(XmlTraceSeen, NetworkServicesLevel),
    SEEN(XmlTraceSeen, SecurityLevel),        SEEN(XmlTraceSeen, UserInterfaceLevel),
    SEEN(XmlTraceSeen, WirelessLevel),        SEEN(XmlTraceSeen, AudioLevel),
    SEEN(XmlTraceSeen, SystemLevel),
};

const SeenName kGlobalModeNames[] = {
    SEEN(XmlGlobalModeSeen, SpeakerVolume),      SEEN(XmlGlobalModeSeen, HandsetVolume),
    SEEN(XmlGlobalModeSeen, HeadsetVolume),      SEEN(XmlGlobalModeSeen, DocSpeakerVolume),
    SEEN(XmlGlobalModeSeen, DocRingVolume),      SEEN(XmlGlobalModeSeen, DocRingType),
    SEEN(XmlGlobalModeSeen, LCDBrightness),      SEEN(XmlGlobalModeSeen, ScreenSaverTimeout),
    SEEN(XmlGlobalModeSeen, AutoKeypadLockTimeout), SEEN(XmlGlobalModeSeen, AnyKeyAnswer),
    SEEN(XmlGlobalModeSeen, RingVolume),         SEEN(XmlGlobalModeSeen, KeypadTone),
    SEEN(XmlGlobalModeSeen, AlertPattern),       SEEN(XmlGlobalModeSeen, VibrateMode),
    SEEN(XmlGlobalModeSeen, SilentMode),         SEEN(XmlGlobalModeSeen, LEDIndicatorOff),
    SEEN(XmlGlobalModeSeen, RingOutput),         SEEN(XmlGlobalModeSeen, RingType),
};

const SeenName kPeriodNames[] = {
    SEEN(XmlPeriodSeen, PeriodConfig),
    SEEN(XmlPeriodSeen, domain24),
    SEEN(XmlPeriodSeen, domain5),
};

const SeenName kWavelinkNames[] = {
    SEEN(XmlWavelinkSeen, Enable),       SEEN(XmlWavelinkSeen, UseAlternateServer),
    SEEN(XmlWavelinkSeen, AlternateServer), SEEN(XmlWavelinkSeen, CustomName1),
    SEEN(XmlWavelinkSeen, CustomValue1), SEEN(XmlWavelinkSeen, CustomName2),
    SEEN(XmlWavelinkSeen, CustomValue2), SEEN(XmlWavelinkSeen, CustomName3),
    SEEN(XmlWavelinkSeen, CustomValue3), SEEN(XmlWavelinkSeen, CustomName4),
    SEEN(XmlWavelinkSeen, CustomValue4), SEEN(XmlWavelinkSeen, EnablerVersion),
};

// The user pointer must be the XmlImportSeen given to xmlImportHooks; it is cast and dereferenced
// without a check.
XmlImportSeen& importOf(void* user) {
    return *static_cast<XmlImportSeen*>(user);
}

// The Profile%d area an element lies in (ProfileSettings starts the record).
int profileAreaOf(const XmlSeenEvent& ev) {
    // Whole areas are counted from the start of the record, so if an area took 1000 bytes, offset
    // 2500 would give area 2. Offsets beyond the last profile give -1, which callers must test
    // before indexing.
    size_t area = ev.offset / sizeof(XmlProfileArea);
    return area < kXmlProfileCount ? static_cast<int>(area) : -1;
}

void importBegin(void* user, uint8_t*) {
    XmlImportSeen& s = importOf(user);
    // The clearing has to come before the counter is set, since it would otherwise turn -1 back
    // into 0.
    memset(&s, 0, sizeof s);
    // -1 stands for no ProfileNumber yet; the first one raises it to 0.
    s.profileCounter = -1;
}

// ProfileNumber only advances the counter and sets no flag. Other names are dropped until the
// first ProfileNumber has arrived. After that the slot comes from the element's offset, not from
// the counter.
void onProfile(void* user, uint8_t*, const XmlSeenEvent& ev) {
    XmlImportSeen& s = importOf(user);
    int area = profileAreaOf(ev);
    if (strcmp(ev.name, "ProfileNumber") == 0) {
        ++s.profileCounter;
        return;
    }
    if (s.profileCounter >= 0 && area >= 0)
        mark(&s.profile[area], kProfileNames, ev.name);
}

// Unlike onProfile, this does not wait for a ProfileNumber; the offset alone selects the slot.
void onWlan(void* user, uint8_t*, const XmlSeenEvent& ev) {
    int area = profileAreaOf(ev);
    if (area >= 0)
        mark(&importOf(user).wlan[area], kWlanNames, ev.name);
}

void onNetwork(void* user, uint8_t*, const XmlSeenEvent& ev) {
    int area = profileAreaOf(ev);
    if (area >= 0)
        mark(&importOf(user).network[area], kNetworkNames, ev.name);
}

// There is one USB structure for the whole import, so the event's offset plays no part and a
// repeated element just sets its flag again.
void onUsb(void* user, uint8_t*, const XmlSeenEvent& ev) {
    mark(&importOf(user).usb, kUsbNames, ev.name);
}
void onMisc(void* user, uint8_t*, const XmlSeenEvent& ev) {
    mark(&importOf(user).misc, kMiscNames, ev.name);
}
void onTrace(void* user, uint8_t*, const XmlSeenEvent& ev) {
    mark(&importOf(user).trace, kTraceNames, ev.name);
}
void onGlobalMode(void* user, uint8_t*, const XmlSeenEvent& ev) {
    mark(&importOf(user).globalMode, kGlobalModeNames, ev.name);
}
void onPeriod(void* user, uint8_t*, const XmlSeenEvent& ev) {
    mark(&importOf(user).period, kPeriodNames, ev.name);
}
void onWavelink(void* user, uint8_t*, const XmlSeenEvent& ev) {
    mark(&importOf(user).wavelink, kWavelinkNames, ev.name);
}

// --- Device files ---------------------------------------------------------------

const char* const kDisplayNames[XML_DISP_COUNT] = {
    "bluetooth",     "settingsAccess",    "webAccess",          "daysDisplayNotActive",
    "displayOnTime", "displayOnDuration", "displayIdleTimeout", "loadServer",
};

// These offsets count from the start of the record, because they are compared with event offsets
// and added to the record pointer.
constexpr size_t kDevice = offsetof(XmlConfigParmRecord, device);
// The vendor settings sit one level deeper, in the display member, while the other two places are
// matched from the start of their own area.
constexpr size_t kVendorDisplay =
    kDevice + offsetof(XmlDeviceArea, vendorConfig) + offsetof(XmlVendorConfigArea, display);
constexpr size_t kCommon = kDevice + offsetof(XmlDeviceArea, commonConfig);
constexpr size_t kEnterprise = kDevice + offsetof(XmlDeviceArea, enterpriseConfig);
constexpr size_t kPresence = offsetof(XmlConfigParmRecord, presence);

// The range is half open: with an area at 100 and settings of 40 bytes, offsets 100 to 139 match
// and 140 does not.
bool within(size_t at, size_t area) {
    return at >= area && at < area + sizeof(XmlDisplaySettings);
}

void onUiWord(void*, uint8_t* record, const XmlSeenEvent& ev) {
    XmlDevicePresence p;
    // The record is plain bytes, so the presence block is copied out, changed and copied back
    // instead of being accessed through a cast pointer. Marks left by earlier events survive
    // because the whole block is read first.
    memcpy(&p, record + kPresence, sizeof p);
    if (strcmp(ev.name, "adminPassword") == 0) {
        p.adminPasswordSeen = 1;
    } else {
        // An offset outside all three areas yields 0, which makes the OR below change nothing.
        uint8_t place = within(ev.offset, kVendorDisplay) ? XML_PLACE_VENDOR
                        : within(ev.offset, kCommon)      ? XML_PLACE_COMMON
                        : within(ev.offset, kEnterprise)  ? XML_PLACE_ENTERPRISE
                                                          : 0;
        // The position of the matching name is also the index into displayPlaces, so kDisplayNames
        // must keep the order of that array and fill every entry; a missing one would be a null
        // pointer passed to strcmp. The places are ORed together, so a setting found in both the
        // vendor and the common area keeps both marks.
        for (int i = 0; i < XML_DISP_COUNT; ++i)
            if (strcmp(ev.name, kDisplayNames[i]) == 0)
                p.displayPlaces[i] |= place;
    }
    memcpy(record + kPresence, &p, sizeof p);
}

// The template parameter is the byte offset of a 32-bit counter, which lets one body serve two
// record layouts while still fitting the plain callback signature.
template <size_t CountAt>
void onServiceUrl(void*, uint8_t* record, const XmlSeenEvent& ev) {
    uint32_t count = 0;
    memcpy(&count, record + CountAt, sizeof count);
    ++count;
    memcpy(record + CountAt, &count, sizeof count);
    // The stored value is a count but the printed one is a zero-based index: the first service
    // changes the count from 0 to 1 and prints 0.
    fprintf(ev.out, "theCurrentPhoneServiceIndex=%d\n", static_cast<int>(count - 1));
}

constexpr size_t kDeviceServiceCount = kPresence + offsetof(XmlDevicePresence, phoneServiceCount);
constexpr size_t kDefaultServiceCount = offsetof(XmlDefaultConfigParmRecord, phoneServiceCount);

// No begin callback is set, so nothing here zeroes the count or the places; they build on what the
// record already holds.
XmlSeenHooks deviceHooks() {
    XmlSeenHooks h{};
    h.seen[XML_GROUP_SERVICES] = onServiceUrl<kDeviceServiceCount>;
    h.seen[XML_GROUP_UI_WORDS] = onUiWord;
    return h;
}

// With no callback for the UI words, display places and the admin password are not noted for this
// record type.
XmlSeenHooks defaultHooks() {
    XmlSeenHooks h{};
    h.seen[XML_GROUP_SERVICES] = onServiceUrl<kDefaultServiceCount>;
    return h;
}

// These live until the program ends, so the pointers handed out below can be kept by callers.
const XmlSeenHooks kDeviceHooks = deviceHooks();
const XmlSeenHooks kDefaultHooks = defaultHooks();

}  // namespace

// The returned set holds the bare pointer, so the structure must be non-null and outlive the use
// of the hooks. Its contents need no preparation, as importBegin clears them.
XmlSeenHooks xmlImportHooks(XmlImportSeen* seen) {
    XmlSeenHooks h{};
    h.begin = importBegin;
    h.seen[XML_GROUP_PROFILE] = onProfile;
    h.seen[XML_GROUP_WLAN] = onWlan;
    h.seen[XML_GROUP_NETWORK] = onNetwork;
    h.seen[XML_GROUP_USB] = onUsb;
    h.seen[XML_GROUP_MISC] = onMisc;
    h.seen[XML_GROUP_TRACE] = onTrace;
    h.seen[XML_GROUP_GLOBAL_MODE] = onGlobalMode;
    h.seen[XML_GROUP_PERIOD] = onPeriod;
    h.seen[XML_GROUP_WAVELINK] = onWavelink;
    h.user = seen;
    return h;
}

const XmlSeenHooks* xmlDeviceHooks() {
    return &kDeviceHooks;
}

const XmlSeenHooks* xmlDefaultDeviceHooks() {
    return &kDefaultHooks;
}
