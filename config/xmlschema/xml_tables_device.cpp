// Element tables of the device configuration (device) and of the fallback
// file (Default).
#include "xml_devicecfg.h"
#include "xml_table_build.h"

namespace {

// Lays out, as constant data, which XML element fills which field of the device and fallback
// records. A row names an element through its struct and member, with a value type and a group; a
// box row points to the table of its children, so a root leads to its whole tree. Tables therefore
// stand leaf first, because a row can refer only to an array declared above it, and each ends with
// an empty row. The halvane group and phone service tables hang under both roots, so a change to
// either shows in both trees.
constexpr uint8_t T = XML_TYPE_TEXT;
constexpr uint8_t U32 = XML_TYPE_U32;
constexpr uint8_t NG = XML_GROUP_NONE;

const XmlElement kPorts[] = {
    XML_VAL(XmlPortsArea, ethernetPhonePort, U32, NG),
    XML_VAL(XmlPortsArea, sipPort, U32, NG),
    XML_VAL(XmlPortsArea, securedSipPort, U32, NG),
    {},
};

// A row's second argument is both the struct member and the element's tag, so renaming a member
// changes what the table matches.
const XmlElement kHalvane[] = {
    XML_BOX(XmlHalvaneArea, ports, kPorts),
    XML_TXT(XmlHalvaneArea, processNodeName, NG),
    XML_TXT(XmlHalvaneArea, tftpDefault, NG),
    {},
};

const XmlElement kMember[] = {XML_BOX(XmlMemberArea, halvane, kHalvane), {}};
const XmlAttribute kMemberAttrs[] = {XML_ATTR(XmlMemberArea, priority, U32), {}};

// XML_REPEAT takes only the struct, the member and the child table, so the attribute table is set
// afterwards on a local copy. Without that step the priority attribute would have no row leading
// to its field. The function is constexpr, so kMembers can still be built without code running at
// start-up.
constexpr XmlElement memberEntry() {
    XmlElement e = XML_REPEAT(XmlMembersArea, member, kMember);
    e.attributes = kMemberAttrs;
    return e;
}

const XmlElement kMembers[] = {memberEntry(), {}};
const XmlElement kHalvaneGroup[] = {XML_BOX(XmlHalvaneGroupArea, members, kMembers), {}};

#define S(f, ty) XML_VAL(XmlPhoneServiceArea, f, ty, NG)
// url is written out because S fixes the group to NG, and this row belongs to XML_GROUP_SERVICES.
const XmlElement kPhoneService[] = {
    S(type, T),
    S(category, T),
    S(displayName, T),
    S(name, T),
    XML_TXT(XmlPhoneServiceArea, url, XML_GROUP_SERVICES),
    S(vendor, T),
    S(version, T),
    {},
};
#undef S

const XmlElement kPhoneServices[] = {
    XML_VAL(XmlPhoneServicesArea, provisioning, U32, NG),
    XML_VAL(XmlPhoneServicesArea, pkiAuthForHttps, U32, NG),
    XML_REPEAT(XmlPhoneServicesArea, phoneService, kPhoneService),
    {},
};

// --- device ---------------------------------------------------------------------------

const XmlElement kDateTime[] = {
    XML_TXT(XmlDateTimeArea, dateTemplate, NG),
    XML_TXT(XmlDateTimeArea, timeZone, NG),
    {},
};

#define S(f, ty) XML_VAL(XmlSrstInfoArea, f, ty, NG)
// srstOption, userModifiable and isSecure are stored as text, so code that reads the record has to
// interpret the words itself; the six ports are numbers.
const XmlElement kSrstInfo[] = {
    S(name, T),
    S(srstOption, T),
    S(userModifiable, T),
    S(ipAddr1, T),
    S(port1, U32),
    S(ipAddr2, T),
    S(port2, U32),
    S(ipAddr3, T),
    S(port3, U32),
    S(sipIpAddr1, T),
    S(sipPort1, U32),
    S(sipIpAddr2, T),
    S(sipPort2, U32),
    S(sipIpAddr3, T),
    S(sipPort3, U32),
    S(isSecure, T),
    S(certificate, T),
    {},
};
#undef S

// connectionMonitorDuration and mlppDomainId are signed, so a value such as -1 can be held;
// revertPriority is unsigned.
const XmlElement kDevicePool[] = {
    XML_VAL(XmlDevicePoolArea, revertPriority, U32, NG),
    XML_VAL(XmlDevicePoolArea, connectionMonitorDuration, XML_TYPE_S32, NG),
    XML_VAL(XmlDevicePoolArea, mlppDomainId, XML_TYPE_S32, NG),
    XML_TXT(XmlDevicePoolArea, mlppIndicationStatus, NG),
    XML_TXT(XmlDevicePoolArea, preemption, NG),
    XML_BOX(XmlDevicePoolArea, dateTimeSetting, kDateTime),
    XML_BOX(XmlDevicePoolArea, halvaneGroup, kHalvaneGroup),
    XML_BOX(XmlDevicePoolArea, srstInfo, kSrstInfo),
    {},
};

const XmlElement kCommonProfile[] = {
    XML_TXT(XmlCommonProfileArea, phonePassword, NG),
    XML_TXT(XmlCommonProfileArea, backgroundImageAccess, NG),
    XML_VAL(XmlCommonProfileArea, callLogBlfEnabled, XML_TYPE_U16, NG),
    {},
};

// The eight display settings as children of commonConfig and enterpriseConfig.
#define D(f, ty) XML_VAL(XmlDisplaySettings, f, ty, XML_GROUP_UI_WORDS)
// Offsets count from XmlDisplaySettings, not from the parent, so one table serves both boxes
// whatever their place in the device area.
const XmlElement kDisplaySettings[] = {
    D(bluetooth, U32),
    D(settingsAccess, U32),
    D(webAccess, U32),
    D(daysDisplayNotActive, T),
    D(displayOnTime, T),
    D(displayOnDuration, T),
    D(displayIdleTimeout, T),
    D(loadServer, T),
    {},
};
#undef D

// Here the tag and the member path differ: D(webAccess, U32) matches the tag webAccess, a direct
// child of vendorConfig, but stores into display.webAccess. XML_AT takes the tag as a separate
// string for that.
#define D(f, ty) XML_AT(#f, XmlVendorConfigArea, display.f, ty, XML_GROUP_UI_WORDS)
#define C(f, ty) XML_VAL(XmlVendorConfigArea, f, ty, NG)
// adminPassword is written out since it sits outside display yet shares the display rows' group.
// The type constants follow the member, for example XML_TYPE_S8 for srstEnable and XML_TYPE_U8 for
// fipsMode, so changing a member's width means changing its row too.
const XmlElement kVendorConfig[] = {
    C(disableSpeaker, T),
    C(disableSpeakerAndHeadset, T),
    C(forwardingDelay, U32),
    C(pcPort, U32),
    C(srstEnable, XML_TYPE_S8),
    C(autoSelectLineEnable, U32),
    D(bluetooth, U32),
    D(settingsAccess, U32),
    C(garp, U32),
    C(voiceVlanAccess, U32),
    D(webAccess, U32),
    C(phoneBookWebAccess, U32),
    C(sendKeyAction, U32),
    D(daysDisplayNotActive, T),
    D(displayOnTime, T),
    D(displayOnDuration, T),
    D(displayIdleTimeout, T),
    C(spanToPCPort, U32),
    D(loadServer, T),
    XML_TXT(XmlVendorConfigArea, adminPassword, XML_GROUP_UI_WORDS),
    C(WlanProfile1, U32),
    C(WlanProfile2, U32),
    C(WlanProfile3, U32),
    C(WlanProfile4, U32),
    C(specialNumbers, T),
    C(PushToTalkURL, T),
    C(thumbButton1, T),
    C(unlockSettingsSequence, U32),
    C(appButtonTimer, U32),
    C(appButtonPriority, U32),
    C(outOfRangeAlert, U32),
    C(scanningMode, U32),
    C(restrictDataRates, U32),
    C(powerOffWhenCharging, U32),
    C(xnpEnable, U32),
    C(g722CodecSupport, U32),
    C(homeScreen, XML_TYPE_U8),
    C(fipsMode, XML_TYPE_U8),
    C(fileSystemVerificationEnable, U32),
    C(barCodeSymbologyGroup, U32),
    C(scannerCommands, T),
    C(minimumRingVolume, U32),
    {},
};
#undef C
#undef D

const XmlElement kAddOnModule[] = {
    XML_TXT(XmlAddOnModuleArea, uid, NG),
    XML_TXT(XmlAddOnModuleArea, loadInformation, NG),
    {},
};

const XmlElement kAddOnModules[] = {XML_REPEAT(XmlAddOnModulesArea, addOnModule, kAddOnModule), {}};

const XmlElement kUserLocale[] = {
    XML_TXT(XmlUserLocaleArea, name, NG),
    XML_TXT(XmlUserLocaleArea, langCode, NG),
    XML_TXT(XmlUserLocaleArea, version, NG),
    XML_TXT(XmlUserLocaleArea, winCharSet, NG),
    {},
};

const XmlElement kNetworkLocaleInfo[] = {
    XML_TXT(XmlNetworkLocaleInfoArea, name, NG),
    XML_TXT(XmlNetworkLocaleInfoArea, version, NG),
    {},
};

const XmlElement kCapf[] = {
    XML_VAL(XmlCapfArea, phonePort, U32, NG),
    XML_TXT(XmlCapfArea, processNodeName, NG),
    {},
};

const XmlElement kCapfList[] = {XML_BOX(XmlCapfListArea, capf, kCapf), {}};

#define C(f, ty) XML_VAL(XmlDeviceArea, f, ty, NG)
// vendorConfig, commonConfig and enterpriseConfig each fill their own copy of the display
// settings; the table sets no precedence among them, and a value in one does not overwrite
// another.
const XmlElement kDevice[] = {
    C(fullConfig, T),
    C(deviceProtocol, T),
    C(sshUserId, T),
    C(sshPassword, T),
    XML_BOX(XmlDeviceArea, devicePool, kDevicePool),
    XML_BOX(XmlDeviceArea, commonProfile, kCommonProfile),
    XML_BOX(XmlDeviceArea, vendorConfig, kVendorConfig),
    XML_BOX(XmlDeviceArea, commonConfig, kDisplaySettings),
    XML_BOX(XmlDeviceArea, enterpriseConfig, kDisplaySettings),
    XML_BOX(XmlDeviceArea, addOnModules, kAddOnModules),
    C(loadInformation, T),
    C(loadInformation365, T),
    C(loadInformation484, T),
    C(directoryURL, T),
    C(messagesURL, T),
    C(servicesURL, T),
    C(informationURL, T),
    C(idleURL, T),
    C(authenticationURL, T),
    C(proxyServerURL, T),
    C(idleTimeout, U32),
    XML_BOX(XmlDeviceArea, userLocale, kUserLocale),
    C(networkLocale, T),
    XML_BOX(XmlDeviceArea, networkLocaleInfo, kNetworkLocaleInfo),
    C(versionStamp, T),
    C(dscpForCm2Dvce, U32),
    C(dscpForSCCPPhoneConfig, U32),
    C(dscpForSCCPPhoneServices, U32),
    C(deviceSecurityMode, U32),
    C(capfAuthMode, U32),
    XML_BOX(XmlDeviceArea, capfList, kCapfList),
    C(transportLayerProtocol, T),
    C(phonePersonalization, U32),
    C(certHash, T),
    C(encrConfig, T),
    C(advertiseG722Codec, U32),
    C(userId, T),
    XML_BOX(XmlDeviceArea, phoneServices, kPhoneServices),
    {},
};
#undef C

// --- Default --------------------------------------------------------------------------

const XmlElement kDefault[] = {
    XML_BOX(XmlDefaultArea, halvaneGroup, kHalvaneGroup),
    XML_TXT(XmlDefaultArea, loadInformation, NG),
    XML_TXT(XmlDefaultArea, loadInformation365, NG),
    XML_TXT(XmlDefaultArea, loadInformation484, NG),
    XML_BOX(XmlDefaultArea, phoneServices, kPhoneServices),
    {},
};

}  // namespace

// The root row is an ordinary box: the tag device is also the member of XmlConfigParmRecord that
// receives the content.
const XmlElement XmlConfigParmObject[] = {XML_BOX(XmlConfigParmRecord, device, kDevice), {}};

const XmlElement XmlDefaultConfigParmObject[] = {
    XML_BOX(XmlDefaultConfigParmRecord, Default, kDefault),
    {},
};
