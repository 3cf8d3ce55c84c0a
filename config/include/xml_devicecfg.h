// Parse records of the device configuration files that provfetch reads: the
// handset's own file (root device) and the fallback file (root Default), their
// element tables and presence callbacks. Field names are the element names;
// text widths are those of the settings blocks the values are stored in
// (cfg_record.h), so applying a value is a copy of the field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xml_schema.h"

inline constexpr int kXmlMemberCount = 5;
inline constexpr int kXmlPhoneServiceCount = 32;
inline constexpr int kXmlAddOnModuleCount = 2;

// --- Areas shared by both files ---------------------------------------------------
struct XmlPortsArea {
    uint32_t ethernetPhonePort;
    uint32_t sipPort;
    uint32_t securedSipPort;
};

struct XmlHalvaneArea {               // 148 bytes
    XmlPortsArea ports;
    char processNodeName[128];        // SCCPSettings::HalvaneName
    char tftpDefault[8];              // "true" or "false"
};

struct XmlMemberArea {                // 152 bytes
    uint32_t priority;                // attribute priority
    XmlHalvaneArea halvane;
};
static_assert(sizeof(XmlMemberArea) == 152);

struct XmlMembersArea { XmlMemberArea member[kXmlMemberCount]; };
struct XmlHalvaneGroupArea { XmlMembersArea members; };

struct XmlPhoneServiceArea {          // 1,077 bytes: ServiceEntry's texts
    char type[16];                    // read as a decimal number when applied
    char category[16];
    char displayName[255];
    char name[255];
    char url[255];
    char vendor[255];
    char version[25];
};
static_assert(sizeof(XmlPhoneServiceArea) == 1077);

struct XmlPhoneServicesArea {
    uint32_t provisioning;
    uint32_t pkiAuthForHttps;
    XmlPhoneServiceArea phoneService[kXmlPhoneServiceCount];
};

// --- The device file ------------------------------------------------------------------
// The eight elements that vendorConfig, commonConfig and enterpriseConfig each
// may carry; which of them did is in XmlDevicePresence::displayPlaces.
struct XmlDisplaySettings {           // 120 bytes
    uint32_t bluetooth;
    uint32_t settingsAccess;
    uint32_t webAccess;
    char daysDisplayNotActive[24];
    char displayOnTime[6];
    char displayOnDuration[6];
    char displayIdleTimeout[6];
    char loadServer[64];
    uint8_t reserved[2];
};
static_assert(sizeof(XmlDisplaySettings) == 120);

enum XmlDisplayElement : int {
    XML_DISP_BLUETOOTH,
    XML_DISP_SETTINGS_ACCESS,
    XML_DISP_WEB_ACCESS,
    XML_DISP_DAYS_NOT_ACTIVE,
    XML_DISP_ON_TIME,
    XML_DISP_ON_DURATION,
    XML_DISP_IDLE_TIMEOUT,
    XML_DISP_LOAD_SERVER,
    XML_DISP_COUNT,
};

// Bits of a displayPlaces byte.
enum XmlDisplayPlace : uint8_t {
    XML_PLACE_VENDOR = 1,
    XML_PLACE_COMMON = 2,
    XML_PLACE_ENTERPRISE = 4,
};

struct XmlDateTimeArea {
    char dateTemplate[32];
    char timeZone[64];
};

struct XmlSrstInfoArea {
    char name[128];                   // SCCPSettings::SRSTReferenceName
    char srstOption[32];
    char userModifiable[8];
    char ipAddr1[64];
    char ipAddr2[64];
    char ipAddr3[64];
    uint32_t port1;
    uint32_t port2;
    uint32_t port3;
    char sipIpAddr1[64];
    char sipIpAddr2[64];
    char sipIpAddr3[64];
    uint32_t sipPort1;
    uint32_t sipPort2;
    uint32_t sipPort3;
    char isSecure[8];
    char certificate[4096];           // PEM text handed to the security service
};

struct XmlDevicePoolArea {
    uint32_t revertPriority;
    int32_t connectionMonitorDuration;
    int32_t mlppDomainId;
    char mlppIndicationStatus[64];
    char preemption[64];
    XmlDateTimeArea dateTimeSetting;
    XmlHalvaneGroupArea halvaneGroup;
    XmlSrstInfoArea srstInfo;
};

struct XmlCommonProfileArea {
    char phonePassword[64];           // secret
    char backgroundImageAccess[8];
    uint16_t callLogBlfEnabled;
    uint8_t reserved[2];
};

struct XmlVendorConfigArea {
    XmlDisplaySettings display;       // where the resolved eight are kept
    char disableSpeaker[8];           // "true" (any case) or not
    char disableSpeakerAndHeadset[8];
    uint32_t forwardingDelay;
    uint32_t pcPort;
    int8_t srstEnable;
    uint8_t reserved0[3];
    uint32_t autoSelectLineEnable;
    uint32_t garp;
    uint32_t voiceVlanAccess;
    uint32_t phoneBookWebAccess;
    uint32_t sendKeyAction;
    uint32_t spanToPCPort;
    char adminPassword[64];           // secret
    uint32_t WlanProfile1;
    uint32_t WlanProfile2;
    uint32_t WlanProfile3;
    uint32_t WlanProfile4;
    char specialNumbers[17];
    char PushToTalkURL[257];
    char thumbButton1[64];
    uint8_t reserved1[2];
    uint32_t unlockSettingsSequence;
    uint32_t appButtonTimer;
    uint32_t appButtonPriority;
    uint32_t outOfRangeAlert;
    uint32_t scanningMode;
    uint32_t restrictDataRates;
    uint32_t powerOffWhenCharging;
    uint32_t xnpEnable;
    uint32_t g722CodecSupport;
    uint8_t homeScreen;               // GlobalModeSettings::lineview
    uint8_t fipsMode;
    uint8_t reserved2[2];
    uint32_t fileSystemVerificationEnable;
    uint32_t barCodeSymbologyGroup;
    char scannerCommands[2048];
    uint32_t minimumRingVolume;
};
static_assert(offsetof(XmlVendorConfigArea, display) == 0);

struct XmlAddOnModuleArea {
    char uid[32];
    char loadInformation[64];
};

struct XmlAddOnModulesArea { XmlAddOnModuleArea addOnModule[kXmlAddOnModuleCount]; };

struct XmlUserLocaleArea {
    char name[33];
    char langCode[6];
    char version[33];
    char winCharSet[33];
};

struct XmlNetworkLocaleInfoArea {
    char name[33];
    char version[33];
};

struct XmlCapfArea {
    uint32_t phonePort;
    char processNodeName[129];        // SecuritySettings::processNodeName
    uint8_t reserved[3];
};

struct XmlCapfListArea { XmlCapfArea capf; };

struct XmlDeviceArea {
    char fullConfig[8];
    char deviceProtocol[16];
    char sshUserId[64];
    char sshPassword[64];             // secret
    XmlDevicePoolArea devicePool;
    XmlCommonProfileArea commonProfile;
    XmlVendorConfigArea vendorConfig;
    XmlDisplaySettings commonConfig;
    XmlDisplaySettings enterpriseConfig;
    XmlAddOnModulesArea addOnModules;
    char loadInformation[64];
    char loadInformation365[64];
    char loadInformation484[64];
    char directoryURL[257];
    char messagesURL[257];
    char servicesURL[257];
    char informationURL[257];
    char idleURL[257];
    char authenticationURL[257];
    char proxyServerURL[257];
    uint8_t reserved0[1];
    uint32_t idleTimeout;
    XmlUserLocaleArea userLocale;
    char networkLocale[33];
    XmlNetworkLocaleInfoArea networkLocaleInfo;
    char versionStamp[128];
    uint32_t dscpForCm2Dvce;
    uint32_t dscpForSCCPPhoneConfig;
    uint32_t dscpForSCCPPhoneServices;
    uint32_t deviceSecurityMode;
    uint32_t capfAuthMode;
    XmlCapfListArea capfList;
    char transportLayerProtocol[16];
    uint32_t phonePersonalization;
    char certHash[128];
    char encrConfig[8];               // "true" (any case) or not
    uint32_t advertiseG722Codec;
    char userId[64];
    XmlPhoneServicesArea phoneServices;
};

// Filled by the callbacks, not by elements; cleared with the record.
struct XmlDevicePresence {
    uint8_t displayPlaces[XML_DISP_COUNT];   // XmlDisplayPlace bits, XmlDisplayElement order
    uint8_t adminPasswordSeen;               // vendorConfig/adminPassword
    uint8_t reserved[3];
    uint32_t phoneServiceCount;              // url elements read
};
static_assert(sizeof(XmlDevicePresence) == 16);

struct XmlConfigParmRecord {
    XmlDeviceArea device;
    XmlDevicePresence presence;
};

extern const XmlElement XmlConfigParmObject[];

// --- The fallback file -------------------------------------------------------------------
struct XmlDefaultArea {
    XmlHalvaneGroupArea halvaneGroup;
    char loadInformation[64];
    char loadInformation365[64];
    char loadInformation484[64];
    XmlPhoneServicesArea phoneServices;
};

struct XmlDefaultConfigParmRecord {
    XmlDefaultArea Default;
    uint32_t phoneServiceCount;       // url elements read
};

extern const XmlElement XmlDefaultConfigParmObject[];

// The callbacks that fill the presence fields of each record (they need no
// state of their own). The services callback prints
// "theCurrentPhoneServiceIndex=%d\n" with the index of each url read.
const XmlSeenHooks* xmlDeviceHooks();
const XmlSeenHooks* xmlDefaultDeviceHooks();
