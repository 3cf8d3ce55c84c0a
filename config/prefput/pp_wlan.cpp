// prefput's WLAN profile editor: the radio settings, the channels and the
// security mode with the credentials each mode needs.
#include <climits>
#include <cstring>

#include "airlink_profile.h"
#include "mosk_cfg.h"
#include "prefput.h"

namespace {

// Only these two band values leave channels out. Any other answer, such as 2 for Auto, makes
// askAdvanced ask for both bands.
constexpr uint32_t kMode24Only = 0;
constexpr uint32_t kMode5Only = 1;
constexpr uint8_t kChannelOn = 0xC0;  // bits 6 and 7: the channel may be used
// Bits 0 to 4 of an answer are kept as the power; bit 5 is dropped, so 3f is stored with power
// 0x1F.
constexpr uint8_t kChannelPower = 0x1F;

// Lets a narrow field use the 64-bit number prompt. The limits must lie within the range of T, or
// the cast back would change an accepted answer.
template <typename T>
int askSmall(const PpConsole& con, const char* name, T* value, int64_t min, int64_t max) {
    int64_t v = *value;
    int r = pp_askNumber(con, name, min, max, &v);
    *value = static_cast<T>(v);
    return r;
}

// The byte holds the power and the usable bits together, and the prompt shows it whole in hex.
int askChannel(const PpConsole& con, int channel, uint8_t* power) {
    char name[32];
    std::snprintf(name, sizeof name, "Channel %d", channel);
    uint32_t v = *power;
    if (pp_askHex(con, name, &v) != PP_OK)
        return PP_CONSOLE_ERROR;
    // Only a changed value is rebuilt, so keeping the answer also keeps a byte with unusual bits.
    // From a stored 0, the answer 12 gives 0x12 | 0xC0 = 0xD2. The answer 0 clears the byte, which
    // takes away the usable bits too.
    if (v != *power)
        *power = v ? static_cast<uint8_t>((v & kChannelPower) | kChannelOn) : 0;
    return PP_OK;
}

// Relies on p.wlanMode already holding the new band answer, because that decides which channels
// are asked. editProfile therefore asks for the band first.
int askAdvanced(const PpConsole& con, WlanProfile& p) {
    if (pp_askU32(con, "TSPEC MinimumPHYRate", &p.minPhyRate) != PP_OK ||
        pp_askFloat(con, "TSPEC SurplusBandwidthAllowance", &p.surplusBandwidth) != PP_OK ||
        pp_askU32(con, "AntennaSelectA: (0) Vertical, (1) Horizontal, (2) Diversity",
                  &p.antennaA) != PP_OK ||
        pp_askU32(con, "AntennaSelectG: (0) Vertical, (1) Horizontal, (2) Diversity",
                  &p.antennaG) != PP_OK ||
        askSmall(con, "CCA Threshold (1) -50, (2) -60, (3) -70, (4) -80", &p.ccaThresholds[0],
                 INT8_MIN, INT8_MAX) != PP_OK ||
        askSmall(con, "CCA Threshold (1) -50, (2) -60, (3) -70, (4) -84", &p.ccaThresholds[1],
                 INT8_MIN, INT8_MAX) != PP_OK)
        return PP_CONSOLE_ERROR;
    // Channels 1 to 14 use slots 0 to 13. The 5 GHz channels continue after them at ch + 13, so
    // channel 36 has slot 49.
    if (p.wlanMode != kMode5Only) {
        for (int ch = 1; ch <= 14; ++ch)
            if (askChannel(con, ch, &p.channelPower[ch - 1]) != PP_OK)
                return PP_CONSOLE_ERROR;
    }
    if (p.wlanMode != kMode24Only) {
        for (uint8_t ch : alw::k5GhzChannels)
            if (askChannel(con, ch, &p.channelPower[ch + 13]) != PP_OK)
                return PP_CONSOLE_ERROR;
    }
    return PP_OK;
}

// A key style prompt that stores one bit of keyFormat.
int askStyleBit(const PpConsole& con, const char* name, WlanProfile& p, uint32_t bit,
                bool setMeansZero) {
    // setMeansZero tells which style the set bit stands for. With false, a set bit shows as 1, as
    // for WEP; with true, a set bit shows as 0, as for the pre-shared key.
    bool set = (p.keyFormat & bit) != 0;
    int64_t style = (set != setMeansZero) ? 1 : 0;
    int64_t before = style;
    if (pp_askNumber(con, name, 0, 1, &style) != PP_OK)
        return PP_CONSOLE_ERROR;
    // With only two styles, a changed answer always means the opposite bit, so a toggle is right
    // for both meanings. The other bits of keyFormat, such as the other key's style, stay as they
    // are.
    if (style != before)
        p.keyFormat ^= bit;
    return PP_OK;
}

int askUserAndPassword(const PpConsole& con, WlanProfile& p) {
    if (pp_askText(con, "UserName", p.username, sizeof p.username, nullptr) != PP_OK ||
        pp_askText(con, "Password", p.password, sizeof p.password, "<hidden>") != PP_OK)
        return PP_CONSOLE_ERROR;
    return PP_OK;
}

int askWep(const PpConsole& con, WlanProfile& p) {
    // Style 1 (ASCII) is the bit set.
    if (askStyleBit(con, "WEP key style 0-HEX 1-ASCII", p, CFG_KEYFMT_WEP_ASCII, false) != PP_OK ||
        pp_askU32(con, "TxKey 0-3", &p.wepTxKey) != PP_OK)
        return PP_CONSOLE_ERROR;
    // All four keys are asked whichever one TxKey selects. The key text is shown only by its
    // label, and an empty answer or the label itself keeps it.
    for (int k = 0; k < 4; ++k) {
        std::fprintf(con.out, "WEPKey: %d\n", k);
        WepKey& w = p.wepKeys[k];
        if (pp_askU32(con, "KeyLength (40 or 128)", &w.keyLength) != PP_OK ||
            pp_askText(con, "KeyMaterial (HEX = 10 or 26 chars) or (ASCII = 5 or 13 chars)",
                       w.keyValue, sizeof w.keyValue, "<hidden>") != PP_OK)
            return PP_CONSOLE_ERROR;
    }
    return PP_OK;
}

// The number in each line is the value stored in certType, and the last one must agree with
// kCertUnitTest.
const char* const kCertTypeLines[] = {
    "0 = WLAN_USER_INSTALLED_CERTIFICATE",
    "1 = WLAN_MANUFACTURING_INSTALLED_CERTIFICATE",
    "2 = WLAN_CAPF_INSTALLED_CERTIFICATE",
    "3 = WLAN_UNIT_TEST_INSTALLED_CERTIFICATE",
};
constexpr uint32_t kCertUnitTest = 3;

int askTls(const PpConsole& con, WlanProfile& p) {
    std::fprintf(con.out, "Certificate type used:\n");
    for (const char* line : kCertTypeLines)
        std::fprintf(con.out, "%s\n", line);
    if (pp_askU32(con, "Certificate type used:", &p.certType) != PP_OK)
        return PP_CONSOLE_ERROR;
    // Only the unit test type goes on to ask for a user, a password and the two files. For the
    // other types the stored values of those fields are left alone.
    if (p.certType != kCertUnitTest)
        return PP_OK;
    if (askUserAndPassword(con, p) != PP_OK ||
        pp_askText(con, "EAP-TLS Certificate file name (include entire path and extension):",
                   p.certFile, sizeof p.certFile, nullptr) != PP_OK ||
        pp_askText(con, "EAP-TLS Certificate private keys (include entire path and extension):",
                   p.keyFile, sizeof p.keyFile, nullptr) != PP_OK)
        return PP_CONSOLE_ERROR;
    return PP_OK;
}

// 1: the mode is not one of the eight (printed); -1: the console failed.
int askSecurity(const PpConsole& con, WlanProfile& p) {
    std::fprintf(con.out, "Wlan_security_mode:\n");
    for (const char* line : kCfgSecurityModeLines)
        std::fprintf(con.out, "%s\n", line);
    // The answer stays in a local until the switch has accepted it, so an unknown number never
    // gets into p.authMode.
    uint32_t mode = p.authMode;
    if (pp_askU32(con, "Wlan_security_mode:", &mode) != PP_OK)
        return PP_CONSOLE_ERROR;
    int r = PP_OK;
    switch (mode) {
    case 0:
        std::fprintf(con.out, "Open-no-WEP selected\n");
        break;
    // Both modes use the same WEP keys and differ only in the authMode that is stored.
    case 1:
    case 2:
        r = askWep(con, p);
        break;
    // All four ask for the user name and password first. Mode 5 then adds the key style and
    // passphrase, and mode 7 the server certificate check; each step runs only while r is still
    // PP_OK.
    case 3:
    case 4:
    case 5:
    case 7:
        r = askUserAndPassword(con, p);
        if (r == PP_OK && mode == 5) {
            // Style 0 (HEX) is the bit set.
            r = askStyleBit(con, "WPA-PSK key style 0-HEX 1-ASCII", p, CFG_KEYFMT_PSK_HEX, true);
            if (r == PP_OK)
                r = pp_askText(con, "PassPhrase (ASCII = 8-63 chars or HEX = 64 chars)",
                               p.preSharedKey, sizeof p.preSharedKey, "<hidden>");
        }
        if (r == PP_OK && mode == 7)
            r = pp_askU32(con, "Check PEAP Server Certificate?", &p.checkPeapServerCert);
        break;
    case 6:
        r = askTls(con, p);
        break;
    // The result 1 makes editProfile return before its write, so a wrong mode number also drops
    // the name, SSID and radio answers given before it. pp_editWlan then goes on to the next
    // profile number.
    default:
        std::fprintf(con.out, "Invalid Wlan_security_mode\n");
        return 1;
    }
    // Also reached when a credential prompt failed, but then r makes editProfile leave without
    // writing p.
    p.authMode = mode;
    return r;
}

// One profile: 0 written, 1 failed, -1 console error.
int editProfile(const PpConsole& con, int index) {
    // p is a working copy: the prompts change it alone, and the stored profile changes only at
    // setWlanProfileNew, after every prompt has succeeded.
    WlanProfile p;
    char name[64] = {};
    if (!getWlanProfileNew(&p, name, index)) {
        std::fprintf(con.out, "Unable to read the WLAN profile\n");
        return 1;
    }
    // Taken before the name prompt overwrites the buffer; the comparison before the write needs
    // the old text.
    char oldName[sizeof name];
    std::memcpy(oldName, name, sizeof name);
    // Starts at 0 for each profile, so an empty answer skips the channel and power prompts. Any
    // nonzero number opens them.
    int64_t advanced = 0;
    if (pp_askText(con, "Profile Name", name, sizeof name, nullptr) != PP_OK ||
        askSmall(con, "ProfileEnabled", &p.enabled, 0, UINT8_MAX) != PP_OK ||
        pp_askText(con, "SSID", p.ssid, sizeof p.ssid, nullptr) != PP_OK ||
        pp_askU32(con, "band 0) 2.4ghz only, 1) 5.0Ghz only, 2) Auto", &p.wlanMode) != PP_OK ||
        pp_askNumber(con, "Advance Channel/Power configuration?", INT32_MIN, INT32_MAX,
                     &advanced) != PP_OK)
        return PP_CONSOLE_ERROR;
    if (advanced != 0 && askAdvanced(con, p) != PP_OK)
        return PP_CONSOLE_ERROR;
    if (pp_askU32(con, "scan mode 0) Auto, 1) Single AP, 2) Continuous", &p.scanMode) != PP_OK ||
        pp_askU32(con, "voice power save protocol [0-3]", &p.callPowerSave) != PP_OK ||
        pp_askU32(con, "Export Credentials", &p.exportCredentials) != PP_OK)
        return PP_CONSOLE_ERROR;
    // Both the console error and the refused mode leave here, before anything is written.
    int r = askSecurity(con, p);
    if (r != PP_OK)
        return r;
    // The name is written only when it was changed, so an unchanged profile stays as it was.
    const char* newName = std::memcmp(name, oldName, sizeof name) != 0 ? name : nullptr;
    if (!setWlanProfileNew(&p, newName, index)) {
        std::fprintf(con.out, "Unable to write the WLAN profile\n");
        return 1;
    }
    return 0;
}

}  // namespace

int pp_editWlan(const PpConsole& con) {
    std::fprintf(con.out, "WLAN Settings\n");
    int failed = 0;
    // Lives outside the loop, so the prompt offers the last number again, and an empty answer
    // edits the same profile once more.
    int64_t index = 0;
    for (;;) {
        // The wide limits are needed: with 0 to kCfgProfileCount - 1 the prompt would refuse an
        // outside number and keep the old one, and there would be no number left that ends the
        // loop.
        if (pp_askNumber(con, "Profile Number", INT32_MIN, INT32_MAX, &index) != PP_OK)
            return 1;
        // A number past the last profile ends the editor.
        if (index < 0 || index >= kCfgProfileCount)
            return failed;
        int r = editProfile(con, static_cast<int>(index));
        if (r == PP_CONSOLE_ERROR)
            return 1;
        // One failed profile does not stop the editor, but the final result stays 1 even if later
        // profiles are written.
        failed |= r;
    }
}
