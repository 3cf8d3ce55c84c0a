/*
 * Builds the default WLAN profile and prints a caller's profile as text. Both jobs go through
 * ProfileImage, so byte positions come from that layout rather than from the caller's type. The
 * defaults are written straight into the image, while the dump copies the record into a local
 * image first and masks passwords and keys as it prints.
 */
#include "airlink_profile.h"

#include <cstdio>
#include <cstring>

#include "airlink.h"

namespace alw {

namespace {
// ORed into a channel's power byte to turn the channel on: 0xC0 | 17 gives 0xD1. The bare power,
// 0x11, leaves it off.
constexpr uint8_t kChannelOn = 0xC0;
constexpr uint8_t kPower24 = 17;  // dBm
constexpr uint8_t kPower5 = 15;
}  // namespace

void profileDefaults(ProfileImage& p, uint32_t index) {
    // Clears padding as well as fields, and whatever is not set below relies on it: empty strings,
    // authMode 0, unused channelPower elements 0.
    std::memset(&p, 0, sizeof p);
    p.index = index;
    p.wlanMode = 2;       // auto, 2.4 GHz preferred
    p.antennaA = 2;       // diversity
    p.antennaG = 2;
    p.callPowerSave = 0;  // U-APSD
    p.minPhyRate = 0;
    p.surplusBandwidth = 1.5f;
    p.ccaThresholds[0] = -70;
    p.ccaThresholds[1] = -70;
    p.keyFormat = 1;  // ASCII keys
    for (auto& k : p.wepKeys)
        k.keyLength = 40;
    // Stops one byte short, so the zero left by memset ends the string.
    std::strncpy(p.keyFile, WLAN_DEFAULT_KEY_FILE, sizeof p.keyFile - 1);
    for (int ch = 1; ch <= 13; ++ch)
        p.channelPower[ch - 1] = kChannelOn | kPower24;
    p.channelPower[13] = kPower24;  // channel 14 off
    // Channel 36 lands in element 49 and channel 161 in element 174; the gaps between listed
    // channels stay zero.
    for (uint8_t ch : k5GhzChannels)
        p.channelPower[ch + 13] = kChannelOn | kPower5;
}

}  // namespace alw

namespace {

// The mask has a fixed length, so it tells that a secret is set but not how long it is.
const char* masked(const char* secret, size_t width) {
    return strnlen(secret, width) ? "******" : "";
}

// Bounded by the field width, so a field filled to its last byte without a terminator is not read
// past its end.
int textWidth(const char* text, size_t width) { return static_cast<int>(strnlen(text, width)); }

}  // namespace

int dump_wlan_profile(const WlanProfile* profile) {
    if (!profile)
        return -1;
    alw::ProfileImage p;
    // Needs a record of at least sizeof p readable bytes. Copying avoids reading one struct type
    // through a pointer to another.
    std::memcpy(&p, static_cast<const void*>(profile), sizeof p);
    std::printf("  index: %u\n", p.index);
    std::printf("  enabled: %u\n", p.enabled);
    std::printf("  ssid: %.*s\n", textWidth(p.ssid, sizeof p.ssid), p.ssid);
    std::printf("  wlanMode: %u\n", p.wlanMode);
    std::printf("  antennaA: %u\n", p.antennaA);
    std::printf("  antennaG: %u\n", p.antennaG);
    std::printf("  scanMode: %u\n", p.scanMode);
    std::printf("  callPowerSave: %u\n", p.callPowerSave);
    std::printf("  restrictedRates: %u\n", p.restrictedRates);
    std::printf("  minPhyRate: %u\n", p.minPhyRate);
    std::printf("  surplusBandwidth: %f\n", static_cast<double>(p.surplusBandwidth));
    std::printf("  ccaThresholds: %d %d\n", p.ccaThresholds[0], p.ccaThresholds[1]);
    std::printf("  exportCredentials: %u\n", p.exportCredentials);
    std::printf("  checkPeapServerCert: %u\n", p.checkPeapServerCert);
    std::printf("  authMode: %u\n", p.authMode);
    std::printf("  username: %.*s\n", textWidth(p.username, sizeof p.username), p.username);
    std::printf("  password: %s\n", masked(p.password, sizeof p.password));
    std::printf("  preSharedKey: %s\n", masked(p.preSharedKey, sizeof p.preSharedKey));
    std::printf("  keyFormat: 0x%08x\n", p.keyFormat);
    std::printf("  wepTxKey: %u\n", p.wepTxKey);
    for (int k = 0; k < 4; ++k) {
        const alw::WepKeyImage& w = p.wepKeys[k];
        std::printf("  wepKey[%d]: words 0x%08x 0x%08x keyLength %u keyValue %s\n", k, w.word0,
                    w.word1, w.keyLength, masked(w.keyValue, sizeof w.keyValue));
    }
    std::printf("  certFile: %.*s\n", textWidth(p.certFile, sizeof p.certFile), p.certFile);
    std::printf("  keyFile: %.*s\n", textWidth(p.keyFile, sizeof p.keyFile), p.keyFile);
    std::printf("  certType: %u\n", p.certType);
    for (int ch = 1; ch <= 14; ++ch)
        std::printf("  channel %d: 0x%02x\n", ch, p.channelPower[ch - 1]);
    for (uint8_t ch : alw::k5GhzChannels)
        std::printf("  channel %u: 0x%02x\n", ch, p.channelPower[ch + 13]);
    return 0;
}
