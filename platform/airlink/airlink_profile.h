// The fixed layout of a WLAN profile as the radio reads it (natural
// alignment, 1,184 bytes). The library copies a caller's record in and out
// of this image; the configuration service's own declaration must match it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace alw {

// 5 GHz channels the radio knows; channel c is element c + 13 of channelPower.
inline constexpr uint8_t k5GhzChannels[] = {36,  40,  44,  48,  52,  56,  60,  64,
                                            100, 104, 108, 112, 116, 120, 124, 128,
                                            132, 136, 140, 149, 153, 157, 161};

struct WepKeyImage {
    uint32_t word0;      // radio-private, carried by the configuration service
    uint32_t word1;
    uint32_t keyLength;  // bits: 40 or 128
    char keyValue[32];
};
static_assert(sizeof(WepKeyImage) == 44);

struct ProfileImage {
    uint32_t index;
    uint8_t enabled;
    char ssid[33];
    uint32_t wlanMode;
    uint32_t antennaA;
    uint32_t antennaG;
    uint32_t scanMode;
    uint32_t callPowerSave;
    uint8_t restrictedRates;  // radio-private byte after callPowerSave
    uint32_t minPhyRate;
    float surplusBandwidth;
    int8_t ccaThresholds[2];
    uint32_t exportCredentials;
    uint32_t checkPeapServerCert;
    uint32_t authMode;
    char username[64];
    char password[64];
    char preSharedKey[65];
    uint32_t keyFormat;
    uint32_t wepTxKey;
    WepKeyImage wepKeys[4];
    char certFile[257];
    char keyFile[257];
    uint32_t certType;
    uint8_t channelPower[194];
};
static_assert(sizeof(ProfileImage) == 1184);
static_assert(offsetof(ProfileImage, ssid) == 5);
static_assert(offsetof(ProfileImage, wlanMode) == 40);
static_assert(offsetof(ProfileImage, restrictedRates) == 60);
static_assert(offsetof(ProfileImage, minPhyRate) == 64);
static_assert(offsetof(ProfileImage, ccaThresholds) == 72);
static_assert(offsetof(ProfileImage, authMode) == 84);
static_assert(offsetof(ProfileImage, username) == 88);
static_assert(offsetof(ProfileImage, preSharedKey) == 216);
static_assert(offsetof(ProfileImage, keyFormat) == 284);
static_assert(offsetof(ProfileImage, wepKeys) == 292);
static_assert(offsetof(ProfileImage, certFile) == 468);
static_assert(offsetof(ProfileImage, keyFile) == 725);
static_assert(offsetof(ProfileImage, certType) == 984);
static_assert(offsetof(ProfileImage, channelPower) == 988);

// Fills `p` with the defaults of profile `index`.
void profileDefaults(ProfileImage& p, uint32_t index);

}  // namespace alw
