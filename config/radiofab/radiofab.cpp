/*
 * Takes a network name and an optional pass phrase from the command line and puts them into one
 * stored WLAN profile. The tool reads the profile, lets radiofab_apply change it in memory and
 * stores it back, so fields that radiofab_apply does not set keep their old values. wlanAPI_init
 * comes before the profile calls, and each return after it is preceded by wlanAPI_deinit.
 */
#include "radiofab.h"

#include <cstdio>
#include <cstring>

#include "airlink.h"
#include "mosk_cfg.h"
#include "product_settings.h"

namespace {

constexpr uint32_t kAuthOpen = 0;

// Clears the whole field first, so no tail of a longer old value stays, then copies at most width
// - 1 bytes, which leaves a closing NUL. A 40-character text with max 32 is cut to 32.
void setText(char* field, size_t width, const char* text, size_t max) {
    std::memset(field, 0, width);
    std::memcpy(field, text, strnlen(text, max < width ? max : width - 1));
}

// Both credentials from the product settings; false when one is missing.
bool credentials(char* user, char* password) {
    return prodSet_get(kRadiofabUserSetting, user, kProductSettingMax) == 0 &&
           prodSet_get(kRadiofabPasswordSetting, password, kProductSettingMax) == 0;
}

}  // namespace

void radiofab_apply(WlanProfile* p, const char* ssid, const char* phrase, const char* user,
                    const char* password) {
    p->enabled = 1;
    setText(p->ssid, sizeof p->ssid, ssid, kRadiofabSsidMax);
    if (!phrase) {
        // The open case returns before the credential and key fields, which keep what the profile
        // held.
        p->authMode = kAuthOpen;
        return;
    }
    p->authMode = CFG_AUTH_AUTO_AKM;
    setText(p->username, sizeof p->username, user, sizeof p->username - 1);
    setText(p->password, sizeof p->password, password, sizeof p->password - 1);
    setText(p->preSharedKey, sizeof p->preSharedKey, phrase, kRadiofabPhraseMax);
}

int radiofab_main(int argc, const char* const* argv) {
    if (argc < 2 || argc > 3) {
        std::printf("Usage: radiofab ssid <wpa-psk phrase>\n");
        return 1;
    }
    wlanAPI_init("radiofab");
    WlanProfile p;
    if (!getWlanProfileNew(&p, nullptr, 0)) {
        std::printf("Unable to get WLAN profile\n");
        wlanAPI_deinit();
        return 1;
    }
    const char* phrase = argc == 3 ? argv[2] : nullptr;
    char user[kProductSettingMax] = {};
    char password[kProductSettingMax] = {};
    // Credentials are needed with a phrase only, so an open network can be set on a unit that has
    // none.
    if (phrase && !credentials(user, password)) {
        std::printf("Unable to read the manufacturing credentials\n");
        wlanAPI_deinit();
        return 1;
    }
    radiofab_apply(&p, argv[1], phrase, user, password);
    std::memset(password, 0, sizeof password);
    int ok = setWlanProfileNew(&p, nullptr, 0);
    std::memset(&p, 0, sizeof p);
    if (!ok) {
        std::printf("Unable to set the WLAN profile\n");
        wlanAPI_deinit();
        return 1;
    }
    wlanAPI_deinit();
    return 0;
}
