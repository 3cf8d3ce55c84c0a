// radiofab: the factory's setting of WLAN profile 1 (index 0) to a network
// name and, optionally, a WPA pass phrase.
#pragma once

#include "cfg_record.h"

inline constexpr size_t kRadiofabSsidMax = 32;
inline constexpr size_t kRadiofabPhraseMax = 64;

// The product settings holding the manufacturing credentials.
inline constexpr const char* kRadiofabUserSetting = "radiofab.mfg.username";
inline constexpr const char* kRadiofabPasswordSetting = "radiofab.mfg.password";

// Sets the profile enabled with `ssid`; with a phrase, Auto(AKM) with the
// credentials and the phrase as pre-shared key, else open.
void radiofab_apply(WlanProfile* p, const char* ssid, const char* phrase, const char* user,
                    const char* password);

// The whole tool; returns its exit status.
int radiofab_main(int argc, const char* const* argv);
