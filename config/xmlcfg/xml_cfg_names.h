// The texts of the XML configuration's enumerated values and the trace
// elements' process slots, shared by the export and the import.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "xml_phoneconfig.h"

template <size_t N>
struct XmlNameList {
    const char* names[N];
};

inline constexpr XmlNameList<5> kXmlWlanModes{{
    "802.11b/g",
    "802.11a",
    "Auto, 802.11b/g preferred over 802.11a",
    "Auto, 802.11a preferred over 802.11b/g",
    "Auto, signal strength (RSSI)",
}};
inline constexpr XmlNameList<3> kXmlAntennas{{"Vertical", "Horizontal", "Diversity"}};
inline constexpr XmlNameList<8> kXmlAuthModes{
    {"Open", "Open+WEP", "Shared+WEP", "LEAP", "EAP-FAST", "Auto(AKM)", "EAP-TLS", "PEAP"}};
inline constexpr XmlNameList<8> kXmlLevels{
    {"Emergency", "Alert", "Critical", "Error", "Warning", "Notice", "Info", "Debug"}};

// A value outside the list is written as "Invalid", which no import matches.
template <size_t N>
const char* xmlCfgName(const XmlNameList<N>& list, uint32_t v) {
    return v < N ? list.names[v] : "Invalid";
}

// The index of text in the list (matched exactly), or -1.
template <size_t N>
int xmlCfgMatch(const XmlNameList<N>& list, const char* text) {
    for (size_t i = 0; i < N; ++i)
        if (std::strcmp(list.names[i], text) == 0)
            return static_cast<int>(i);
    return -1;
}

inline const char* xmlCfgLevelName(uint32_t v) { return xmlCfgName(kXmlLevels, v); }

// The 5 GHz channels of the radio; channel c is channelPower element c + 13.
inline constexpr uint8_t kXmlAChannels[kXmlAChannelCount] = {
    36, 40, 44, 48, 52, 56, 60, 64, 100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140,
    149, 153, 157, 161};

// A trace element of the file: the slot the export writes, and the slots an
// import sets (one element stands for a group of processes).
struct XmlTraceLevelElement {
    const char* name;
    size_t offset;                    // its text in XmlTraceArea
    size_t seen;                      // its flag in XmlTraceSeen
    int slots[6];
    int slotCount;
};

#define XML_TRACE_LEVEL(f, ...) \
    XmlTraceLevelElement { #f, offsetof(XmlTraceArea, f), offsetof(XmlTraceSeen, f), __VA_ARGS__ }
inline constexpr XmlTraceLevelElement kXmlTraceLevels[] = {
    XML_TRACE_LEVEL(ConfigurationLevel, {2, 3, 15}, 3),
    XML_TRACE_LEVEL(CallControlLevel, {4}, 1),
    XML_TRACE_LEVEL(NetworkServicesLevel, {6, 0, 1, 14, 11, 16}, 6),
    XML_TRACE_LEVEL(SecurityLevel, {7}, 1),
    XML_TRACE_LEVEL(UserInterfaceLevel, {8}, 1),
    XML_TRACE_LEVEL(WirelessLevel, {9, 12}, 2),
    XML_TRACE_LEVEL(AudioLevel, {10}, 1),
    // The export writes slot 5, the first of this group.
    XML_TRACE_LEVEL(SystemLevel, {5, 13}, 2),
};
#undef XML_TRACE_LEVEL
