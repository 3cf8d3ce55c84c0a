#include "airlink_profile.h"

#include <cstring>

#include "airlink.h"

namespace alw {

namespace {
// 5 GHz channels the radio knows; channel c is element c + 13.
constexpr uint8_t k5GhzChannels[] = {36,  40,  44,  48,  52,  56,  60,  64,  100, 104, 108, 112,
                                     116, 120, 124, 128, 132, 136, 140, 149, 153, 157, 161};
constexpr uint8_t kChannelOn = 0xC0;
constexpr uint8_t kPower24 = 17;  // dBm
constexpr uint8_t kPower5 = 15;
}  // namespace

void profileDefaults(ProfileImage& p, uint32_t index) {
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
    std::strncpy(p.keyFile, WLAN_DEFAULT_KEY_FILE, sizeof p.keyFile - 1);
    for (int ch = 1; ch <= 13; ++ch)
        p.channelPower[ch - 1] = kChannelOn | kPower24;
    p.channelPower[13] = kPower24;  // channel 14 off
    for (uint8_t ch : k5GhzChannels)
        p.channelPower[ch + 13] = kChannelOn | kPower5;
}

}  // namespace alw
