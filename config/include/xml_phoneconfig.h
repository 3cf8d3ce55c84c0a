// The parse record of the XML configuration (root VarloMoskPhoneConfig) that
// prefsd imports, its element table and the presence flags its callbacks set.
// Field names are the element names; areas follow the container order of the
// document. Yes/No elements are type 25 (XmlYesNo), the other texts are kept as
// written for the import's own matching.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xml_schema.h"

inline constexpr int kXmlProfileCount = 4;
inline constexpr int kXmlGChannelCount = 14;
inline constexpr int kXmlAChannelCount = 23;

// One GChannel%d or AChannel%d element, in document order.
struct XmlChannelEntry {              // 12 bytes
    uint32_t channel;                 // the number in the tag; 0: no element
    uint32_t maxTxPower;              // attribute maxTxPower
    uint32_t enabled;                 // attribute enabled, XmlYesNo
};
static_assert(sizeof(XmlChannelEntry) == 12);

struct XmlGPowerArea { XmlChannelEntry GChannel[kXmlGChannelCount]; };
struct XmlAPowerArea { XmlChannelEntry AChannel[kXmlAChannelCount]; };

struct XmlAdvancedWlanArea {          // 516 bytes
    int32_t MinimumPhyRate;
    float SurplusBandwidth;
    char AntennaSelectionA[32];
    char AntennaSelectionG[32];
    XmlGPowerArea GPowerSettings;
    XmlAPowerArea APowerSettings;
};
static_assert(sizeof(XmlAdvancedWlanArea) == 516);

struct XmlWlanArea {                  // 1,208 bytes
    char SSID[64];
    char WLANMode[48];                // the longest mode text has 38 characters
    uint32_t SingleAccessPoint;
    char CallPowerSaveMode[32];
    char AuthenticationMode[80];
    char Username[64];
    char Password[64];
    char PromptMode[80];
    char PreSharedKeyType[10];
    char PreSharedKeyValue[65];
    char WepKeysType[32];
    int8_t WepKeysTxKey;
    uint32_t WepKey1Length;
    uint32_t WepKey2Length;
    uint32_t WepKey3Length;
    uint32_t WepKey4Length;
    char WepKey1Value[33];
    char WepKey2Value[33];
    char WepKey3Value[33];
    char WepKey4Value[33];
    XmlAdvancedWlanArea AdvancedWLANSettings;
};
static_assert(sizeof(XmlWlanArea) == 1208);
static_assert(offsetof(XmlWlanArea, WepKeysTxKey) == 543);
static_assert(offsetof(XmlWlanArea, WepKey1Length) == 544);
static_assert(offsetof(XmlWlanArea, AdvancedWLANSettings) == 692);

struct XmlNetworkArea {               // 712 bytes
    uint32_t DHCPEnabled;
    char IPAddress[32];
    char SubnetMask[32];
    char DefaultGateway[32];
    char GatewayAddress1[32];
    char GatewayAddress2[32];
    char GatewayAddress3[32];
    char GatewayAddress4[32];
    char GatewayAddress5[32];
    char PrimaryDNSServer[32];
    char SecondaryDNSServer[32];
    char DNSServer1[32];
    char DNSServer2[32];
    char DNSServer3[32];
    char DNSServer4[32];
    char DNSServer5[32];
    char DNSServer6[32];
    char DNSServer7[32];
    char DNSServer8[32];
    char DomainName[64];
    uint32_t AlternateTFTP;
    char TFTPServer1[32];
    char TFTPServer2[32];
};
static_assert(sizeof(XmlNetworkArea) == 712);

struct XmlProfileArea {               // 1,992 bytes
    int32_t ProfileNumber;
    char ProfileName[64];
    uint32_t ProfileEnabled;
    XmlWlanArea WLANSettings;
    XmlNetworkArea NetworkSettings;
};
static_assert(sizeof(XmlProfileArea) == 1992);
static_assert(offsetof(XmlProfileArea, WLANSettings) == 72);
static_assert(offsetof(XmlProfileArea, NetworkSettings) == 1280);

struct XmlProfileSettingsArea {
    XmlProfileArea Profile1;
    XmlProfileArea Profile2;
    XmlProfileArea Profile3;
    XmlProfileArea Profile4;
};

struct XmlUsbArea {                   // 484 bytes
    uint32_t DHCPEnabled;
    char IPAddress[32];
    char SubnetMask[32];
    char GatewayAddress1[32];
    char GatewayAddress2[32];
    char GatewayAddress3[32];
    char GatewayAddress4[32];
    char GatewayAddress5[32];
    char DNSServer1[32];
    char DNSServer2[32];
    char DNSServer3[32];
    char DNSServer4[32];
    char DNSServer5[32];
    char DNSServer6[32];
    char DNSServer7[32];
    char DNSServer8[32];
};
static_assert(sizeof(XmlUsbArea) == 484);

struct XmlSystemArea {                // 120 bytes: the misc elements
    char GreetingMessage[20];
    char WelcomeMessage[20];
    uint32_t LanguageChoice;
    uint32_t XNPEnabled;
    char AdminPassword[64];           // secret
    uint32_t MWIEnabled;
    uint32_t NetworkLEDEnabled;
};
static_assert(sizeof(XmlSystemArea) == 120);

struct XmlTraceArea {                 // 492 bytes
    uint32_t NumberOfFiles;
    uint32_t EnableRemoteSyslog;
    char RemoteAddress[32];
    uint32_t RemotePort;              // u32, so the import can name a bad port
    char KernelLevel[32];
    char ConfigurationLevel[32];
    char CallControlLevel[32];
    char NetworkServicesLevel[32];
    char SecurityLevel[64];
    char UserInterfaceLevel[64];
    char WirelessLevel[64];
    char AudioLevel[64];
    char SystemLevel[64];
};
static_assert(sizeof(XmlTraceArea) == 492);

struct XmlPhoneSettingsArea {         // 300 bytes: the global-mode elements
    uint16_t SpeakerVolume;
    uint16_t HandsetVolume;
    uint16_t HeadsetVolume;
    uint16_t DocSpeakerVolume;
    uint16_t DocRingVolume;
    uint16_t DocRingType;
    uint16_t LCDBrightness;
    uint16_t ScreenSaverTimeout;
    uint16_t AutoKeypadLockTimeout;
    uint8_t reserved0[2];
    uint32_t AnyKeyAnswer;
    char RingType[256];
    uint16_t RingVolume;
    uint16_t KeypadTone;
    uint16_t AlertPattern;
    uint16_t VibrateMode;
    uint16_t SilentMode;
    uint8_t reserved1[2];
    uint32_t LEDIndicatorOff;
    uint8_t RingOutput;
    uint8_t reserved2[3];
};
static_assert(sizeof(XmlPhoneSettingsArea) == 300);
static_assert(offsetof(XmlPhoneSettingsArea, RingType) == 24);
static_assert(offsetof(XmlPhoneSettingsArea, LEDIndicatorOff) == 292);

struct XmlGlobalWlanArea {            // 8 bytes
    uint32_t PeriodConfig;
    uint16_t domain24;
    uint16_t domain5;
};
static_assert(sizeof(XmlGlobalWlanArea) == 8);

struct XmlWavelinkArea {              // 1,128 bytes
    uint32_t Enable;
    uint32_t UseAlternateServer;
    char AlternateServer[64];
    char EnablerVersion[255];
    // In the order of WavelinkSettings::custom, so the import copies them whole.
    char CustomName1[100];
    char CustomValue1[100];
    char CustomName2[100];
    char CustomValue2[100];
    char CustomName3[100];
    char CustomValue3[100];
    char CustomName4[100];
    char CustomValue4[100];
    uint8_t reserved[1];
};
static_assert(sizeof(XmlWavelinkArea) == 1128);
static_assert(offsetof(XmlWavelinkArea, CustomName1) == 327);

struct XmlPhoneConfigRecord {         // 10,500 bytes: the area of VarloMoskPhoneConfig
    XmlProfileSettingsArea ProfileSettings;
    XmlUsbArea USBSettings;
    XmlSystemArea SystemSettings;
    XmlTraceArea TraceSettings;
    XmlPhoneSettingsArea PhoneSettings;
    XmlGlobalWlanArea GlobalWlanSettings;
    XmlWavelinkArea WavelinkSettings;
};
static_assert(sizeof(XmlPhoneConfigRecord) == 10500);
static_assert(offsetof(XmlPhoneConfigRecord, ProfileSettings) == 0);
static_assert(offsetof(XmlPhoneConfigRecord, USBSettings) == 7968);
static_assert(offsetof(XmlPhoneConfigRecord, SystemSettings) == 8452);
static_assert(offsetof(XmlPhoneConfigRecord, TraceSettings) == 8572);
static_assert(offsetof(XmlPhoneConfigRecord, PhoneSettings) == 9064);
static_assert(offsetof(XmlPhoneConfigRecord, GlobalWlanSettings) == 9364);
static_assert(offsetof(XmlPhoneConfigRecord, WavelinkSettings) == 9372);

extern const XmlElement XmlPhoneConfigObject[];

// --- Presence flags ----------------------------------------------------------------
// One byte per element of a group (1: seen), in the order of the import's
// merge rules. Profile, WLAN and network flags belong to the Profile%d element
// they were read in, so a file whose profiles are out of order or missing
// marks the right area.
struct XmlProfileSeen {
    uint8_t ProfileName;
    uint8_t ProfileEnabled;
};

struct XmlWlanSeen {
    uint8_t SingleAccessPoint;
    uint8_t CallPowerSaveMode;
    uint8_t WLANMode;
    uint8_t AntennaSelectionA;
    uint8_t AntennaSelectionG;
    uint8_t MinimumPhyRate;
    uint8_t SurplusBandwidth;
    uint8_t AuthenticationMode;
    uint8_t SSID;
    uint8_t Username;
    uint8_t Password;
    uint8_t PreSharedKeyType;
    uint8_t PreSharedKeyValue;
    uint8_t WepKeysTxKey;
    uint8_t WepKeysType;
    uint8_t WepKey1Length;
    uint8_t WepKey1Value;
    uint8_t WepKey2Length;
    uint8_t WepKey2Value;
    uint8_t WepKey3Length;
    uint8_t WepKey3Value;
    uint8_t WepKey4Length;
    uint8_t WepKey4Value;
    uint8_t GChannel;                 // any GChannel%d (the entries tell which)
    uint8_t AChannel;
    uint8_t PromptMode;
};

struct XmlNetworkSeen {
    uint8_t DHCPEnabled;
    uint8_t IPAddress;
    uint8_t SubnetMask;
    uint8_t DefaultGateway;
    uint8_t GatewayAddress1;
    uint8_t GatewayAddress2;
    uint8_t GatewayAddress3;
    uint8_t GatewayAddress4;
    uint8_t GatewayAddress5;
    uint8_t PrimaryDNSServer;
    uint8_t DNSServer1;
    uint8_t SecondaryDNSServer;
    uint8_t DNSServer2;
    uint8_t DNSServer3;
    uint8_t DNSServer4;
    uint8_t DNSServer5;
    uint8_t DNSServer6;
    uint8_t DNSServer7;
    uint8_t DNSServer8;
    uint8_t DomainName;
    uint8_t AlternateTFTP;
    uint8_t TFTPServer1;
    uint8_t TFTPServer2;
};

struct XmlUsbSeen {
    uint8_t DHCPEnabled;
    uint8_t IPAddress;
    uint8_t SubnetMask;
    uint8_t GatewayAddress1;
    uint8_t GatewayAddress2;
    uint8_t GatewayAddress3;
    uint8_t GatewayAddress4;
    uint8_t GatewayAddress5;
    uint8_t DNSServer1;
    uint8_t DNSServer2;
    uint8_t DNSServer3;
    uint8_t DNSServer4;
    uint8_t DNSServer5;
    uint8_t DNSServer6;
    uint8_t DNSServer7;
    uint8_t DNSServer8;
};

struct XmlMiscSeen {
    uint8_t GreetingMessage;
    uint8_t WelcomeMessage;
    uint8_t LanguageChoice;
    uint8_t XNPEnabled;
    uint8_t AdminPassword;
    uint8_t MWIEnabled;
    uint8_t NetworkLEDEnabled;
};

struct XmlTraceSeen {
    uint8_t NumberOfFiles;
    uint8_t EnableRemoteSyslog;
    uint8_t RemoteAddress;
    uint8_t RemotePort;
    uint8_t KernelLevel;
    uint8_t ConfigurationLevel;
    uint8_t CallControlLevel;
    uint8_t NetworkServicesLevel;
    uint8_t SecurityLevel;
    uint8_t UserInterfaceLevel;
    uint8_t WirelessLevel;
    uint8_t AudioLevel;
    uint8_t SystemLevel;
};

struct XmlGlobalModeSeen {
    uint8_t SpeakerVolume;
    uint8_t HandsetVolume;
    uint8_t HeadsetVolume;
    uint8_t DocSpeakerVolume;
    uint8_t DocRingVolume;
    uint8_t DocRingType;
    uint8_t LCDBrightness;
    uint8_t ScreenSaverTimeout;
    uint8_t AutoKeypadLockTimeout;
    uint8_t AnyKeyAnswer;
    uint8_t RingVolume;
    uint8_t KeypadTone;
    uint8_t AlertPattern;
    uint8_t VibrateMode;
    uint8_t SilentMode;
    uint8_t LEDIndicatorOff;
    uint8_t RingOutput;
    uint8_t RingType;
};

struct XmlPeriodSeen {
    uint8_t PeriodConfig;
    uint8_t domain24;
    uint8_t domain5;
};

struct XmlWavelinkSeen {
    uint8_t Enable;
    uint8_t UseAlternateServer;
    uint8_t AlternateServer;
    uint8_t CustomName1;
    uint8_t CustomValue1;
    uint8_t CustomName2;
    uint8_t CustomValue2;
    uint8_t CustomName3;
    uint8_t CustomValue3;
    uint8_t CustomName4;
    uint8_t CustomValue4;
    uint8_t EnablerVersion;
};

struct XmlImportSeen {
    // ProfileNumber elements read so far minus one: -1 before the first, so
    // the first profile is index 0. Name and enabled flags count only once it
    // is 0 or more (a ProfileName before any ProfileNumber is ignored).
    int32_t profileCounter;
    XmlProfileSeen profile[kXmlProfileCount];
    XmlWlanSeen wlan[kXmlProfileCount];
    XmlNetworkSeen network[kXmlProfileCount];
    XmlUsbSeen usb;
    XmlMiscSeen misc;
    XmlTraceSeen trace;
    XmlGlobalModeSeen globalMode;
    XmlPeriodSeen period;
    XmlWavelinkSeen wavelink;
};

// The import's callbacks over seen: every parse clears it and sets the
// counter to -1 first. The hooks point at seen, which must outlive them.
XmlSeenHooks xmlImportHooks(XmlImportSeen* seen);
