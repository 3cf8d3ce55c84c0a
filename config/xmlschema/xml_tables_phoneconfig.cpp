// Element tables of the XML configuration (VarloMoskPhoneConfig).
#include "xml_phoneconfig.h"
#include "xml_table_build.h"

namespace {

// Maps the phone's XML settings onto XmlPhoneConfigRecord. The single root covers the whole
// record; below it kPhoneConfig gives one box for each section, and the section tables set type
// and group for their own rows, usually through a one-letter macro that is undefined again right
// after. Profiles nest deepest: four profile boxes share one table, which leads to the WLAN and
// network tables and on to the channel power rows. A table has to stand above the one that points
// to it, and each ends with an empty row.
constexpr uint8_t T = XML_TYPE_TEXT;
constexpr uint8_t YN = XML_TYPE_NAME;

// The channel elements carry their values as attributes, which is why XML_CHANNELS sets an
// attribute table and no children.
const XmlAttribute kChannelAttrs[] = {
    XML_ATTR(XmlChannelEntry, maxTxPower, XML_TYPE_U32),
    XML_ATTR(XmlChannelEntry, enabled, XML_TYPE_NAME),
    {},
};

// GChannel%d and AChannel%d: the tag's number goes to XmlChannelEntry::channel.
#define XML_CHANNELS(S, f)                                                          \
    XmlElement {                                                                    \
        .name = #f, .offset = static_cast<uint32_t>(offsetof(S, f)),                \
        .size = sizeof(XmlChannelEntry), .type = XML_TYPE_CONTAINER,                \
        .group = XML_GROUP_WLAN, .flags = XML_EL_NUMBERED,                          \
        .count = sizeof(std::declval<S&>().f) / sizeof(XmlChannelEntry),            \
        .stride = sizeof(XmlChannelEntry), .attributes = kChannelAttrs              \
    }

// The count comes from the member's array type: an array of 3 entries is 3 entry sizes long, and
// the division gives 3, so resizing the array in the struct needs no change here. The declval
// expression stands inside sizeof and is never evaluated. GChannel has to stay a true array, since
// with a pointer the division would no longer give the number of entries.
const XmlElement kGPower[] = {XML_CHANNELS(XmlGPowerArea, GChannel), {}};
const XmlElement kAPower[] = {XML_CHANNELS(XmlAPowerArea, AChannel), {}};

#define W(f, ty) XML_VAL(XmlAdvancedWlanArea, f, ty, XML_GROUP_WLAN)
const XmlElement kAdvancedWlan[] = {
    W(MinimumPhyRate, XML_TYPE_S32),
    W(SurplusBandwidth, XML_TYPE_FLOAT),
    W(AntennaSelectionA, T),
    W(AntennaSelectionG, T),
    XML_BOX(XmlAdvancedWlanArea, GPowerSettings, kGPower),
    XML_BOX(XmlAdvancedWlanArea, APowerSettings, kAPower),
    {},
};
#undef W

// The undefinition above is needed: W now binds another struct, and redefining a live macro with a
// different body is an error.
#define W(f, ty) XML_VAL(XmlWlanArea, f, ty, XML_GROUP_WLAN)
const XmlElement kWlan[] = {
    W(SSID, T),
    W(WLANMode, T),
    W(SingleAccessPoint, YN),
    W(CallPowerSaveMode, T),
    W(AuthenticationMode, T),
    W(Username, T),
    W(Password, T),
    W(PromptMode, T),
    W(PreSharedKeyType, T),
    W(PreSharedKeyValue, T),
    W(WepKeysType, T),
    W(WepKeysTxKey, XML_TYPE_S8),
    W(WepKey1Length, XML_TYPE_U32),
    W(WepKey2Length, XML_TYPE_U32),
    W(WepKey3Length, XML_TYPE_U32),
    W(WepKey4Length, XML_TYPE_U32),
    W(WepKey1Value, T),
    W(WepKey2Value, T),
    W(WepKey3Value, T),
    W(WepKey4Value, T),
    XML_BOX(XmlWlanArea, AdvancedWLANSettings, kAdvancedWlan),
    {},
};
#undef W

#define N(f, ty) XML_VAL(XmlNetworkArea, f, ty, XML_GROUP_NETWORK)
// Unlike the channel rows, numbered tags here are separate rows with separate members, so a ninth
// DNS server would need both a new member and a new row. PrimaryDNSServer and DNSServer1 are
// likewise distinct fields, and neither fills the other.
const XmlElement kNetwork[] = {
    N(DHCPEnabled, YN),
    N(IPAddress, T),
    N(SubnetMask, T),
    N(DefaultGateway, T),
    N(GatewayAddress1, T),
    N(GatewayAddress2, T),
    N(GatewayAddress3, T),
    N(GatewayAddress4, T),
    N(GatewayAddress5, T),
    N(PrimaryDNSServer, T),
    N(SecondaryDNSServer, T),
    N(DNSServer1, T),
    N(DNSServer2, T),
    N(DNSServer3, T),
    N(DNSServer4, T),
    N(DNSServer5, T),
    N(DNSServer6, T),
    N(DNSServer7, T),
    N(DNSServer8, T),
    N(DomainName, T),
    N(AlternateTFTP, YN),
    N(TFTPServer1, T),
    N(TFTPServer2, T),
    {},
};
#undef N

const XmlElement kProfile[] = {
    XML_VAL(XmlProfileArea, ProfileNumber, XML_TYPE_S32, XML_GROUP_PROFILE),
    XML_VAL(XmlProfileArea, ProfileName, T, XML_GROUP_PROFILE),
    XML_VAL(XmlProfileArea, ProfileEnabled, YN, XML_GROUP_PROFILE),
    XML_BOX(XmlProfileArea, WLANSettings, kWlan),
    XML_BOX(XmlProfileArea, NetworkSettings, kNetwork),
    {},
};

// The offsets in kProfile count from XmlProfileArea, so the same table works at four places in the
// record. The number in the tag chooses the box; ProfileNumber inside it is stored as a plain
// value and does not.
const XmlElement kProfileSettings[] = {
    XML_BOX(XmlProfileSettingsArea, Profile1, kProfile),
    XML_BOX(XmlProfileSettingsArea, Profile2, kProfile),
    XML_BOX(XmlProfileSettingsArea, Profile3, kProfile),
    XML_BOX(XmlProfileSettingsArea, Profile4, kProfile),
    {},
};

#define U(f, ty) XML_VAL(XmlUsbArea, f, ty, XML_GROUP_USB)
// Some tags are the same as in kNetwork, but the offsets belong to XmlUsbArea and the group
// differs, so the two tables cannot be shared.
const XmlElement kUsb[] = {
    U(DHCPEnabled, YN),
    U(IPAddress, T),
    U(SubnetMask, T),
    U(GatewayAddress1, T),
    U(GatewayAddress2, T),
    U(GatewayAddress3, T),
    U(GatewayAddress4, T),
    U(GatewayAddress5, T),
    U(DNSServer1, T),
    U(DNSServer2, T),
    U(DNSServer3, T),
    U(DNSServer4, T),
    U(DNSServer5, T),
    U(DNSServer6, T),
    U(DNSServer7, T),
    U(DNSServer8, T),
    {},
};
#undef U

#define M(f, ty) XML_VAL(XmlSystemArea, f, ty, XML_GROUP_MISC)
const XmlElement kSystem[] = {
    M(GreetingMessage, T),
    M(WelcomeMessage, T),
    M(LanguageChoice, XML_TYPE_U32),
    M(XNPEnabled, YN),
    M(AdminPassword, T),
    M(MWIEnabled, YN),
    M(NetworkLEDEnabled, YN),
    {},
};
#undef M

#define R(f, ty) XML_VAL(XmlTraceArea, f, ty, XML_GROUP_TRACE)
const XmlElement kTrace[] = {
    R(NumberOfFiles, XML_TYPE_U32),
    R(EnableRemoteSyslog, YN),
    R(RemoteAddress, T),
    R(RemotePort, XML_TYPE_U32),
    R(KernelLevel, T),
    R(ConfigurationLevel, T),
    R(CallControlLevel, T),
    R(NetworkServicesLevel, T),
    R(SecurityLevel, T),
    R(UserInterfaceLevel, T),
    R(WirelessLevel, T),
    R(AudioLevel, T),
    R(SystemLevel, T),
    {},
};
#undef R

#define G(f, ty) XML_VAL(XmlPhoneSettingsArea, f, ty, XML_GROUP_GLOBAL_MODE)
// RingType is text while DocRingType is a number, and RingOutput is 8 bits wide among 16-bit
// settings, so check the member's type before copying a row.
const XmlElement kPhone[] = {
    G(SpeakerVolume, XML_TYPE_U16),
    G(HandsetVolume, XML_TYPE_U16),
    G(HeadsetVolume, XML_TYPE_U16),
    G(DocSpeakerVolume, XML_TYPE_U16),
    G(DocRingVolume, XML_TYPE_U16),
    G(DocRingType, XML_TYPE_U16),
    G(LCDBrightness, XML_TYPE_U16),
    G(ScreenSaverTimeout, XML_TYPE_U16),
    G(AutoKeypadLockTimeout, XML_TYPE_U16),
    G(AnyKeyAnswer, YN),
    G(RingType, T),
    G(RingVolume, XML_TYPE_U16),
    G(KeypadTone, XML_TYPE_U16),
    G(AlertPattern, XML_TYPE_U16),
    G(VibrateMode, XML_TYPE_U16),
    G(SilentMode, XML_TYPE_U16),
    G(LEDIndicatorOff, YN),
    G(RingOutput, XML_TYPE_U8),
    {},
};
#undef G

const XmlElement kGlobalWlan[] = {
    XML_VAL(XmlGlobalWlanArea, PeriodConfig, XML_TYPE_U32, XML_GROUP_PERIOD),
    XML_VAL(XmlGlobalWlanArea, domain24, XML_TYPE_U16, XML_GROUP_PERIOD),
    XML_VAL(XmlGlobalWlanArea, domain5, XML_TYPE_U16, XML_GROUP_PERIOD),
    {},
};

#define V(f, ty) XML_VAL(XmlWavelinkArea, f, ty, XML_GROUP_WAVELINK)
const XmlElement kWavelink[] = {
    V(Enable, YN),
    V(UseAlternateServer, YN),
    V(AlternateServer, T),
    V(EnablerVersion, T),
    V(CustomName1, T),
    V(CustomName2, T),
    V(CustomName3, T),
    V(CustomName4, T),
    V(CustomValue1, T),
    V(CustomValue2, T),
    V(CustomValue3, T),
    V(CustomValue4, T),
    {},
};
#undef V

const XmlElement kPhoneConfig[] = {
    XML_BOX(XmlPhoneConfigRecord, ProfileSettings, kProfileSettings),
    XML_BOX(XmlPhoneConfigRecord, USBSettings, kUsb),
    XML_BOX(XmlPhoneConfigRecord, SystemSettings, kSystem),
    XML_BOX(XmlPhoneConfigRecord, TraceSettings, kTrace),
    XML_BOX(XmlPhoneConfigRecord, PhoneSettings, kPhone),
    XML_BOX(XmlPhoneConfigRecord, GlobalWlanSettings, kGlobalWlan),
    XML_BOX(XmlPhoneConfigRecord, WavelinkSettings, kWavelink),
    {},
};

}  // namespace

// The tag is not a member name, so the row is written out: offset 0 and the full record size make
// the record itself the container.
const XmlElement XmlPhoneConfigObject[] = {
    {.name = "VarloMoskPhoneConfig", .offset = 0, .size = sizeof(XmlPhoneConfigRecord),
     .type = XML_TYPE_CONTAINER, .children = kPhoneConfig},
    {},
};
