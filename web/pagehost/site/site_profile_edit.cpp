// One WLAN profile's edit page and its form: the wireless settings, the
// security mode and credentials (shown as masks), the address settings and
// the alternate TFTP servers. The form repeats every check of the page's
// script before anything is stored.
#include <string.h>
#include <syslog.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cfg_record.h"
#include "mosk_cfg.h"
#include "mosk_dupaddr.h"
#include "ph_site.h"
#include "sec_req_api.h"
#include "site_pages.h"

namespace {

// Handed to each trust-list query. ctlTask makes up to two queries per save, one for each
// alternate TFTP server that is set, so this value can apply twice in a row.
constexpr int kCtlWaitSeconds = 5;
constexpr const char* kWlanInterface = "tiwlan0";

// The address fields, in the order of the page.
enum Addr { kIp, kMask, kRouter, kDns1, kDns2, kTftp1, kTftp2, kAddrs };

// Engine thread only: loaded by each preparation, changed by the form's
// setters, stored by its processing.
struct EditState {
    // The store calls take n - 1, so profile 1 is slot 0. Preparation keeps whatever number was
    // asked for; processProfileEdit refuses anything outside 1..4 before it stores.
    int n;                    // profile number 1..4 as asked
    // Keeps the stored secrets after loading, so a mask posted back unchanged leaves the old key
    // or password in place to be written again.
    WlanProfile p;            // working copy (setters write here)
    char name[64];
    NetworkProfile net;
    MiscSettings misc;
    WlanProfile shown;        // as loaded: what the page shows (secrets wiped)
    // Secret lengths measured at load time. The shown copy has its secrets wiped, so the mask
    // getters could not work the lengths out from there.
    size_t pskLength, wepLength[4];
    char shownName[64];
    NetworkProfile shownNet;
    // Stays 0 for profiles 2 to 4, because prompt mode belongs to profile 1 alone.
    uint32_t promptShown;
    // Kept apart from certType, which is one lower (0 or 1). Processing converts it back, and only
    // when the mode is 6 (EAP-TLS).
    uint8_t certChoice;       // 1 user installed, 2 manufacturing issued
    // Re-entered marks: password, pre-shared key, WEP keys 1..4.
    bool markPassword, markPsk, markWep[4];
    // What the post carried, for the checks.
    bool postedPsk, postedWep[4], postedAddr[kAddrs];
    // The raw text as posted. The checks need it because the working copy holds parsed addresses
    // and cut-to-size keys, from which the typed length or a malformed address can no longer be
    // seen.
    std::string psk, wep[4], addr[kAddrs];
};
// Carries one edit from load to store: prepareProfileEdit fills the working and the shown copies,
// the page is drawn from the shown one, the setters change the working one, and processProfileEdit
// checks and stores it. Since shown stays as loaded during a post, processing can compare the old
// and new values of exportCredentials.
EditState gEdit = {};
// Holds the heading text after heading() returns, since its local buffer is gone by then. The next
// call replaces the contents.
std::string gOut;

// Uses explicit_bzero because a plain memset on data that is not read again may be optimized away.
// The whole arrays are cleared, not just the text up to the terminator.
void wipeSecrets(WlanProfile& p) {
    explicit_bzero(p.password, sizeof p.password);
    explicit_bzero(p.preSharedKey, sizeof p.preSharedKey);
    for (WepKey& k : p.wepKeys)
        explicit_bzero(k.keyValue, sizeof k.keyValue);
}
// clear() only sets the length to zero and leaves the characters in the buffer, so they are
// overwritten first, while size() still tells how many there are.
void wipeText(std::string& s) {
    if (!s.empty())
        explicit_bzero(s.data(), s.size());
    s.clear();
}

// Cuts the text to size - 1 characters and always terminates it; a null source becomes an empty
// string. The size must be that of the target array, hence the sizeof at the callers.
void copyField(char* to, size_t size, const char* from) {
    std::snprintf(to, size, "%s", from ? from : "");
}
// Tells a mask that came back untouched from a newly typed secret. Empty text is not a mask: an
// emptied key field counts as re-entered and clears the stored key.
bool allAsterisks(const char* v) {
    if (!*v)
        return false;
    for (; *v; v++)
        if (*v != '*')
            return false;
    return true;
}
// True for empty text as well, so callers test the length first. The cast matters because isxdigit
// is undefined for negative char values.
bool allHex(const std::string& v) {
    for (char c : v)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// ---------------------------------------------------------------------------
// Getters (the snapshot) and setters (the working copy).

const char* getName(RpHandle, int) { return gEdit.shownName; }
void setName(RpHandle, const char* v, int) { copyField(gEdit.name, sizeof gEdit.name, v); }
const char* getSsid(RpHandle, int) { return gEdit.shown.ssid; }
void setSsid(RpHandle, const char* v, int) { copyField(gEdit.p.ssid, sizeof gEdit.p.ssid, v); }

// Stored 3 is option 1 ("None"); any other stored value shows as option 0. The setter writes only
// 3 or 0.
uint32_t getPowerSave(RpHandle, int) { return gEdit.shown.callPowerSave == 3 ? 1 : 0; }
void setPowerSave(RpHandle, uint32_t v, int) { gEdit.p.callPowerSave = v == 1 ? 3 : 0; }
uint32_t getMode(RpHandle, int) { return gEdit.shown.wlanMode; }
void setMode(RpHandle, uint32_t v, int) { gEdit.p.wlanMode = v; }
// The stored number is also the index into kAuth, so the order of that table must not change: mode
// 2 shows "Shared+WEP".
uint32_t getAuth(RpHandle, int) { return gEdit.shown.authMode; }
void setAuth(RpHandle, uint32_t v, int) { gEdit.p.authMode = v; }

// Radios whose first option is "true".
uint32_t getExport(RpHandle, int) { return gEdit.shown.exportCredentials ? 0 : 1; }
// Option 0 is "true" in kTrueFalse, so the index is the reverse of the flag: choosing "true" posts
// index 0 and stores 1.
void setExport(RpHandle, uint32_t v, int) { gEdit.p.exportCredentials = v == 0 ? 1 : 0; }
// Lets the page's script see the setting as loaded. It asks about removing the credentials only if
// this is "0" and the radio is switched to "true".
const char* getExportHidden(RpHandle, int) { return gEdit.shown.exportCredentials ? "1" : "0"; }
// The hidden field is posted along with the form, but its value must not change anything;
// processing uses the shown copy for the old setting.
void ignoreText(RpHandle, const char*, int) {}

const char* getUser(RpHandle, int) { return gEdit.shown.username; }
void setUser(RpHandle, const char* v, int) {
    copyField(gEdit.p.username, sizeof gEdit.p.username, v);
}

const char* getPasswordMask(RpHandle, int) { return "********"; }
// Exactly eight asterisks, the text getPasswordMask hands out, mean "unchanged". Anything else,
// including an empty field, replaces the password and marks it as re-entered.
void setPassword(RpHandle, const char* v, int) {
    if (std::strcmp(v, "********") == 0) {
        gEdit.markPassword = false;
        return;
    }
    copyField(gEdit.p.password, sizeof gEdit.p.password, v);
    gEdit.markPassword = true;
}

uint32_t getPrompt(RpHandle, int) { return gEdit.n == 1 && gEdit.promptShown ? 0 : 1; }
// For profiles 2 to 4 this gives false whatever was posted, and processing does not store the misc
// settings for them.
void setPrompt(RpHandle, uint32_t v, int) { gEdit.misc.promptMode = v == 0 && gEdit.n == 1; }

// Lies outside the two options of the radios that use it, so it matches neither of them.
constexpr uint32_t kNone = 99;   // no option preselected
// The key format bits are shared between pre-shared and WEP keys, so this type is shown only in
// the AKM mode and getWepType answers only in the other modes.
uint32_t getPskType(RpHandle, int) {
    if (gEdit.shown.authMode != CFG_AUTH_AUTO_AKM)
        return kNone;
    return gEdit.shown.keyFormat & CFG_KEYFMT_PSK_HEX ? 1 : 0;
}
void setPskType(RpHandle, uint32_t v, int) {
    if (v == 1)
        gEdit.p.keyFormat |= CFG_KEYFMT_PSK_HEX;
    else
        gEdit.p.keyFormat &= ~CFG_KEYFMT_PSK_HEX;
}
// Shows 64 asterisks for a 64-character key and 8 for any other length, even none, so a short
// key's real length is not revealed. Both pass checkForm when the type is unchanged: 8 meets the
// minimum for ASCII and 64 is the exact hex size.
const char* getPskMask(RpHandle, int) {
    static char mask[65];
    const size_t n = gEdit.pskLength;
    std::memset(mask, '*', n == 64 ? 64 : 8);
    mask[n == 64 ? 64 : 8] = '\0';
    return mask;
}
// The raw text is kept even when it is a mask, because checkForm tests its length against the
// chosen type. The stored key is replaced only by text that is not all asterisks.
void setPsk(RpHandle, const char* v, int) {
    gEdit.postedPsk = true;
    gEdit.psk = v;
    if (allAsterisks(v)) {
        gEdit.markPsk = false;
        return;
    }
    copyField(gEdit.p.preSharedKey, sizeof gEdit.p.preSharedKey, v);
    gEdit.markPsk = true;
}

uint32_t getWepType(RpHandle, int) {
    if (gEdit.shown.authMode == CFG_AUTH_AUTO_AKM)
        return kNone;
    return gEdit.shown.keyFormat & CFG_KEYFMT_WEP_ASCII ? 1 : 0;
}
// Looks at the mode in the working copy, so a mode already set from the same post decides. In the
// AKM mode the WEP bit is left as it was.
void setWepType(RpHandle, uint32_t v, int) {
    if (gEdit.p.authMode == CFG_AUTH_AUTO_AKM)
        return;
    if (v == 1)
        gEdit.p.keyFormat |= CFG_KEYFMT_WEP_ASCII;
    else
        gEdit.p.keyFormat &= ~CFG_KEYFMT_WEP_ASCII;
}
uint32_t getTxKey(RpHandle, int) { return gEdit.shown.wepTxKey; }
void setTxKey(RpHandle, uint32_t v, int) { gEdit.p.wepTxKey = v; }

// The key number is a template argument, so each of the four fields has its own callback and its
// own static buffer; one mask cannot overwrite another before it is sent.
template <int K>
const char* getWepMask(RpHandle, int) {
    static char mask[33];
    // The true length is shown here, as checkForm wants exact sizes: a stored 10-digit hex key
    // gives 10 asterisks and passes as a 40-bit key. Preparation limits the length to 32, which
    // with the terminator fills the buffer.
    const size_t n = gEdit.wepLength[K];
    std::memset(mask, '*', n);
    mask[n] = '\0';
    return mask;
}
// A mask posted back keeps the stored key; other text replaces it. Empty text is not a mask, so it
// clears the key and counts as re-entered.
template <int K>
void setWep(RpHandle, const char* v, int) {
    gEdit.postedWep[K] = true;
    gEdit.wep[K] = v;
    if (allAsterisks(v)) {
        gEdit.markWep[K] = false;
        return;
    }
    WepKey& key = gEdit.p.wepKeys[K];
    // The whole array is cleared before the copy, or the tail of a longer old key would remain
    // behind the terminator of a shorter new one.
    explicit_bzero(key.keyValue, sizeof key.keyValue);
    copyField(key.keyValue, sizeof key.keyValue, v);
    gEdit.markWep[K] = true;
}
// The radio knows only two sizes: a stored 128 is option 1, and anything else, such as the 0 left
// when a key is removed, shows as 40.
template <int K>
uint32_t getKeySize(RpHandle, int) {
    return gEdit.shown.wepKeys[K].keyLength == 128 ? 1 : 0;
}
template <int K>
void setKeySize(RpHandle, uint32_t v, int) {
    gEdit.p.wepKeys[K].keyLength = v == 1 ? 128 : 40;
}

uint32_t getCert(RpHandle, int) { return gEdit.certChoice == 2 ? 1 : 0; }
// Turns option 0 or 1 into choice 1 or 2. certType is left alone here, since whether it applies
// depends on the security mode.
void setCert(RpHandle, uint32_t v, int) { gEdit.certChoice = static_cast<uint8_t>(v + 1); }
// As with the export radio, "true" comes first, so a set flag is option 0.
uint32_t getServerCert(RpHandle, int) { return gEdit.shown.checkPeapServerCert ? 0 : 1; }
void setServerCert(RpHandle, uint32_t v, int) { gEdit.p.checkPeapServerCert = v == 0; }

// The question on the page is "DHCP Enabled" while the stored flag means the opposite, static
// addresses. Option 0 ("true") therefore matches useStaticDhcp 0 directly, without a reversal.
uint32_t getDhcp(RpHandle, int) { return gEdit.shownNet.useStaticDhcp == 0 ? 0 : 1; }
void setDhcp(RpHandle, uint32_t v, int) { gEdit.net.useStaticDhcp = v == 0 ? 0 : 1; }
// This radio lists "false" first, unlike the DHCP one, so option 1 turns the alternate servers on.
uint32_t getAltTftp(RpHandle, int) { return gEdit.shownNet.useStaticTftp ? 1 : 0; }
void setAltTftp(RpHandle, uint32_t v, int) { gEdit.net.useStaticTftp = v == 1; }

// The one place that maps page fields to the address block, used for display, setting and checking
// alike. The default branch serves kTftp2, so a new Addr value needs its own case.
uint32_t* addrOf(NetworkProfile& net, int a) {
    switch (a) {
    case kIp: return &net.ipAddr;
    case kMask: return &net.subnetMask;
    case kRouter: return &net.gateways[0];
    case kDns1: return &net.dnsServers[0];
    case kDns2: return &net.dnsServers[1];
    case kTftp1: return &net.tftpServers[0];
    default: return &net.tftpServers[1];
    }
}
// Zero stands for "not set" and shows as an empty field instead of 0.0.0.0. The static buffer
// exists once per field, as the template makes a separate function for each.
template <int A>
const char* getAddr(RpHandle, int) {
    static char text[16];
    const uint32_t v = *addrOf(gEdit.shownNet, A);
    return v ? formatIp(text, v) : "";
}
template <int A>
void setAddr(RpHandle, const char* v, int) {
    // The text is kept beside the parsed number so that checkAddr can judge, and quote in its
    // message, what was actually typed.
    gEdit.postedAddr[A] = true;
    gEdit.addr[A] = v;
    *addrOf(gEdit.net, A) = parseIpAddr(v);
}
const char* getDomain(RpHandle, int) { return gEdit.shownNet.domainName; }
void setDomain(RpHandle, const char* v, int) {
    copyField(gEdit.net.domainName, sizeof gEdit.net.domainName, v);
}

// Scan mode and restricted rates are shown as plain text; they have no setter here, so a save
// writes them back as loaded.
const char* getScanMode(RpHandle, int) {
    switch (gEdit.shown.scanMode) {
    case 1: return "Single AP";
    case 2: return "Continuous";
    default: return "Auto";
    }
}
const char* getRestricted(RpHandle, int) { return gEdit.shown.carriedByte ? "True" : "False"; }
const char* heading(RpHandle, int) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "Network Profile %d (<a href=\"/AdvancedProfile?%d\">Advanced Settings</a>)",
                  gEdit.n, gEdit.n);
    return (gOut = buf).c_str();
}
// The script needs to know whether prompt mode may be chosen.
const char* profileNumber(RpHandle, int) {
    static char text[12];
    std::snprintf(text, sizeof text, "%d", gEdit.n);
    return text;
}

// ---------------------------------------------------------------------------
// The checks the page's script makes, repeated on the server.

struct Refusal {
    // Name of the form field at fault, spelled as in the field tables below; processProfileEdit
    // passes it on with the text to mark the item.
    const char* field;
    std::string text;
};

// A dotted quad whose parts are at most 255, the first not 0, and not
// 255.255.255.255.
bool validAddress(const std::string& v) {
    int parts[4], used = 0;
    char tail = 0;
    if (std::sscanf(v.c_str(), "%d.%d.%d.%d%n%c", &parts[0], &parts[1], &parts[2], &parts[3],
                    &used, &tail) != 4 ||
        static_cast<size_t>(used) != v.size())
        return false;
    for (char c : v)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.')
            return false;
    bool allMax = true;
    for (int x : parts) {
        if (x < 0 || x > 255)
            return false;
        allMax = allMax && x == 255;
    }
    return parts[0] != 0 && !allMax;
}

// Both tables are indexed by Addr and must keep its order, or a refusal would point at the wrong
// field.
const char* const kAddrField[kAddrs] = {"IPAddress",  "SubnetMask",  "DefaultRouter1", "DnsServer1",
                                        "DnsServer2", "TftpServer1", "TftpServer2"};
const char* const kAddrLabel[kAddrs] = {"IP Address",           "Subnet Mask",
                                        "Default Router",       "Primary DNS Server",
                                        "Secondary DNS Server", "TFTP Server 1",
                                        "TFTP Server 2"};

// An address the post did not carry is checked as the page showed it.
std::string addrText(int a) {
    if (gEdit.postedAddr[a])
        return gEdit.addr[a];
    char text[16];
    // A browser does not send disabled fields, and the script disables the addresses that the
    // chosen mode does not use. Without this fallback a required address missing from the post
    // would be refused as empty.
    const uint32_t v = *addrOf(gEdit.net, a);
    return v ? formatIp(text, v) : "";
}

// An empty optional address passes; an empty required one falls through to validAddress and is
// refused. Surrounding spaces are ignored, as in the script's checkIp.
bool checkAddr(int a, bool required, Refusal* r) {
    std::string v = addrText(a);
    // trimSpaces works on a char buffer, so it gets a terminated copy of its own instead of the
    // string's storage.
    std::vector<char> copy(v.begin(), v.end());
    copy.push_back('\0');
    v = trimSpaces(copy.data());
    if (v.empty() && !required)
        return true;
    if (validAddress(v))
        return true;
    *r = {kAddrField[a], std::string(kAddrLabel[a]) + ": " + v + " is an invalid IP address."};
    return false;
}

// Stops at the first refusal and fills r only then. It runs after the setters and reads the mode,
// key types and sizes from the working copy, so a posted key is judged by the choices posted with
// it.
bool checkForm(Refusal* r) {
    const WlanProfile& p = gEdit.p;
    // An absent or empty key is not checked, and in other modes the key is not looked at.
    if (p.authMode == CFG_AUTH_AUTO_AKM && gEdit.postedPsk && !gEdit.psk.empty()) {
        const std::string& k = gEdit.psk;
        if (p.keyFormat & CFG_KEYFMT_PSK_HEX) {
            // Also catches a mask that no longer fits the type: if a short ASCII key is stored and
            // the type is switched to hex, the 8 asterisks posted back are refused, and the key
            // must be typed again.
            if (k.size() != 64) {
                *r = {"Passphrase", "WPA Pre-shared Hex key size must be 64"};
                return false;
            }
            // A full-length mask stands for the stored 64-digit key and must pass, though an
            // asterisk is not a hex digit.
            if (!allHex(k) && k != std::string(64, '*')) {
                *r = {"Passphrase", "WPA Pre-shared Hex key has non-hexadecimal characters."};
                return false;
            }
        } else if (k.size() < 8) {
            *r = {"Passphrase", "WPA Pre-shared key must have at least 8 characters."};
            return false;
        } else if (k.size() >= 64) {
            *r = {"Passphrase", "WPA Pre-shared key must be less than 64."};
            return false;
        }
    }
    static const char* const kWepField[4] = {"WEPKey1", "WEPKey2", "WEPKey3", "WEPKey4"};
    // Modes 1 and 2 are the two WEP entries of kAuth, "Open+WEP" and "Shared+WEP"; the script
    // tests the same modes by their posted values 2 and 3.
    if (p.authMode == 1 || p.authMode == 2)
        for (int k = 0; k < 4; k++) {
            const std::string& v = gEdit.wep[k];
            if (!gEdit.postedWep[k] || v.empty())
                continue;
            // A 40-bit key is 5 characters (5 x 8) or 10 hex digits (10 x 4). The 128-bit size
            // counts WEP's 24-bit initialization vector, which leaves 104 bits to enter: 13
            // characters or 26 digits.
            const bool big = p.wepKeys[k].keyLength == 128;
            const std::string key = "WEP Key " + std::to_string(k + 1);
            if (p.keyFormat & CFG_KEYFMT_WEP_ASCII) {
                // Asterisks need no special case here: the mask of a stored 5-character key has 5
                // characters itself. After a change of type or size the mask has the wrong length
                // and is refused.
                if (v.size() != (big ? 13u : 5u)) {
                    *r = {kWepField[k], key + (big ? " must have 13 characters."
                                                   : " must have 5 characters.")};
                    return false;
                }
            } else if (v.size() != (big ? 26u : 10u)) {
                *r = {kWepField[k], key + (big ? " must have 26 hexadecimal characters."
                                               : " must have 10 hexadecimal characters.")};
                return false;
            } else if (!allHex(v) && !allAsterisks(v.c_str())) {
                *r = {kWepField[k], key + " has non-hexadecimal characters."};
                return false;
            }
        }
    if (gEdit.net.useStaticDhcp == 1) {
        if (!checkAddr(kIp, true, r))
            return false;
        const std::string mask = addrText(kMask);
        // Only a blank mask is refused, the same rule as in the script; the text is not held to
        // validAddress like the other addresses.
        if (mask.find_first_not_of(" \t") == std::string::npos) {
            *r = {"SubnetMask", "Subnet Mask must not be null"};
            return false;
        }
        if (!checkAddr(kRouter, true, r) || !checkAddr(kDns1, false, r) ||
            !checkAddr(kDns2, false, r))
            return false;
    }
    // With the alternate servers on, the first is required and the second may stay empty; it is
    // then 0 and ctlTask skips it.
    if (gEdit.net.useStaticTftp == 1 &&
        (!checkAddr(kTftp1, true, r) || !checkAddr(kTftp2, false, r)))
        return false;
    return true;
}

// ---------------------------------------------------------------------------
// The page.

const char* const kPowerSave[] = {"U-APSD/PS-POLL", "None"};
const char* const kModes[] = {"802.11b/g", "802.11a", "Auto, 802.11b/g preferred over 802.11a",
                              "Auto, 802.11a preferred over 802.11b/g",
                              "Auto, signal strength (RSSI)"};
// Posted as authMode + 1.
const char* const kAuth[] = {"Open", "Open+WEP", "Shared+WEP", "LEAP",
                             "EAP-FAST", "Auto(AKM)", "EAP-TLS", "PEAP"};
const char* const kTrueFalse[] = {"true", "false"};
const char* const kFalseTrue[] = {"false", "true"};
const char* const kAsciiHex[] = {"ASCII", "Hex"};
const char* const kHexAscii[] = {"hex", "ascii"};
const char* const kKeys[] = {"1", "2", "3", "4"};
const char* const kSizes[] = {"40", "128"};
// Index 0 and 1 match certType 0 and 1, and certChoice 1 and 2.
const char* const kCerts[] = {"User Installed", "Manufacturing Issued"};

const RpFormStart kForm = {"/Forms/NetworkProfile"};
const RpButton kSave = {"Save", "Save"};
const RpButton kReset = {"Reset", "Reset"};

const RpTextField kNameField = {"ProfileName", eRpConvPlain, 32, 32, getName, setName, nullptr, nullptr};
const RpTextField kSsidField = {"SSID", eRpConvPlain, 32, 32, getSsid, setSsid, nullptr, nullptr};
const RpChoice kPowerChoice = {"CallPoweSaveMode", kPowerSave, 2, getPowerSave, setPowerSave};
const RpChoice kModeChoice = {"80211Mode", kModes, 5, getMode, setMode};
const RpChoice kAuthChoice = {"WLANSecurityMode", kAuth, 8, getAuth, setAuth};
const RpChoice kExportChoice = {"ExportCredentials", kTrueFalse, 2, getExport, setExport};
const RpTextField kExportHidden = {"ExportHidden", eRpConvPlain, 20, 20, getExportHidden, ignoreText, nullptr, nullptr};
const RpTextField kUserField = {"UserName", eRpConvPlain, 20, 32, getUser, setUser, nullptr, nullptr};
const RpTextField kPasswordField = {"Password", eRpConvPlain, 20, 32, getPasswordMask, setPassword, nullptr, nullptr};
const RpChoice kPromptChoice = {"PromptMode", kTrueFalse, 2, getPrompt, setPrompt};
const RpChoice kPskTypeChoice = {"PassphraseType", kAsciiHex, 2, getPskType, setPskType};
const RpTextField kPskField = {"Passphrase", eRpConvPlain, 20, 64, getPskMask, setPsk, nullptr, nullptr};
const RpChoice kWepTypeChoice = {"KeyType", kHexAscii, 2, getWepType, setWepType};
const RpChoice kTxKeyChoice = {"WepKeyIndex", kKeys, 4, getTxKey, setTxKey};
// Entry k must use the callbacks made for key k and the name that kWepField gives it, as
// editContent and checkForm both go by that number.
const RpTextField kWepFields[4] = {
    {"WEPKey1", eRpConvPlain, 26, 26, getWepMask<0>, setWep<0>, nullptr, nullptr},
    {"WEPKey2", eRpConvPlain, 26, 26, getWepMask<1>, setWep<1>, nullptr, nullptr},
    {"WEPKey3", eRpConvPlain, 26, 26, getWepMask<2>, setWep<2>, nullptr, nullptr},
    {"WEPKey4", eRpConvPlain, 26, 26, getWepMask<3>, setWep<3>, nullptr, nullptr},
};
const RpChoice kSizeChoices[4] = {
    {"keySize1", kSizes, 2, getKeySize<0>, setKeySize<0>},
    {"keySize2", kSizes, 2, getKeySize<1>, setKeySize<1>},
    {"keySize3", kSizes, 2, getKeySize<2>, setKeySize<2>},
    {"keySize4", kSizes, 2, getKeySize<3>, setKeySize<3>},
};
const RpChoice kCertChoice = {"WLANEAPTLSCertType", kCerts, 2, getCert, setCert};
const RpChoice kServerCertChoice = {"validateServerCert", kTrueFalse, 2, getServerCert, setServerCert};
const RpChoice kDhcpChoice = {"DHCPEnabled", kTrueFalse, 2, getDhcp, setDhcp};
const RpChoice kAltTftpChoice = {"AlternateTFTP", kFalseTrue, 2, getAltTftp, setAltTftp};
// In the order of Addr, since editContent picks the entries by those values.
const RpTextField kAddrFields[kAddrs] = {
    {"IPAddress", eRpConvPlain, 15, 15, getAddr<kIp>, setAddr<kIp>, nullptr, nullptr},
    {"SubnetMask", eRpConvPlain, 15, 15, getAddr<kMask>, setAddr<kMask>, nullptr, nullptr},
    {"DefaultRouter1", eRpConvPlain, 15, 15, getAddr<kRouter>, setAddr<kRouter>, nullptr, nullptr},
    {"DnsServer1", eRpConvPlain, 15, 15, getAddr<kDns1>, setAddr<kDns1>, nullptr, nullptr},
    {"DnsServer2", eRpConvPlain, 15, 15, getAddr<kDns2>, setAddr<kDns2>, nullptr, nullptr},
    {"TftpServer1", eRpConvPlain, 15, 15, getAddr<kTftp1>, setAddr<kTftp1>, nullptr, nullptr},
    {"TftpServer2", eRpConvPlain, 15, 15, getAddr<kTftp2>, setAddr<kTftp2>, nullptr, nullptr},
};
const RpTextField kDomainField = {"DomainName", eRpConvPlain, 15, 63, getDomain, setDomain, nullptr, nullptr};
const RpDynamicText kHeading = {heading, 1};
const RpDynamicText kScan = {getScanMode, 0};
const RpDynamicText kRestricted = {getRestricted, 0};
const RpDynamicText kNumber = {profileNumber, 0};

// The script: the checks before a post, the credential-removal question and
// the fields each mode uses.
const char* kScript = R"JS(
function byName(n) { return document.getElementsByName(n); }
function one(n) { return byName(n)[0]; }
function radio(n) { var r = byName(n); for (var i = 0; i < r.length; i++) if (r[i].checked) return r[i].value; return ''; }
function setRadio(n, v) { var r = byName(n); for (var i = 0; i < r.length; i++) r[i].checked = r[i].value == v; }
function enable(n, on) { var r = byName(n); for (var i = 0; i < r.length; i++) r[i].disabled = !on; }
function isHex(v) { return /^[0-9A-Fa-f]*$/.test(v); }
function stars(v) { return v.length > 0 && /^\**$/.test(v); }
function validIp(v) {
  var m = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(v);
  if (!m || v == '0.0.0.0' || v == '255.255.255.255' || parseInt(m[1], 10) == 0) return false;
  for (var i = 1; i <= 4; i++) if (parseInt(m[i], 10) > 255) return false;
  return true;
}
function checkIp(n, label, required) {
  var f = one(n), v = f.value.replace(/^\s+|\s+$/g, '');
  if (!required && v.length == 0) return true;
  if (validIp(v)) return true;
  alert(label + ': ' + v + ' is an invalid IP address.');
  f.focus();
  return false;
}
function validate_form() {
  var psk = one('Passphrase');
  if (!psk.disabled && psk.value.length > 0) {
    var v = psk.value;
    if (radio('PassphraseType') == '2') {
      if (v.length != 64) { alert('WPA Pre-shared Hex key size must be 64'); return false; }
      if (!isHex(v) && v != new Array(65).join('*')) { alert('WPA Pre-shared Hex key has non-hexadecimal characters.'); return false; }
    } else if (v.length < 8) { alert('WPA Pre-shared key must have at least 8 characters.'); return false; }
    else if (v.length >= 64) { alert('WPA Pre-shared key must be less than 64.'); return false; }
  }
  var mode = one('WLANSecurityMode').value;
  if (mode == '2' || mode == '3') {
    for (var k = 1; k <= 4; k++) {
      var v = one('WEPKey' + k).value, big = radio('keySize' + k) == '2';
      if (v.length == 0) continue;
      if (radio('KeyType') == '2') {
        if (v.length != (big ? 13 : 5)) { alert('WEP Key ' + k + (big ? ' must have 13 characters.' : ' must have 5 characters.')); return false; }
      } else if (v.length != (big ? 26 : 10)) { alert('WEP Key ' + k + (big ? ' must have 26 hexadecimal characters.' : ' must have 10 hexadecimal characters.')); return false; }
      else if (!isHex(v) && !stars(v)) { alert('WEP Key ' + k + ' has non-hexadecimal characters.'); return false; }
    }
  }
  if (radio('DHCPEnabled') == '2') {
    if (!checkIp('IPAddress', 'IP Address', true)) return false;
    if (one('SubnetMask').value.replace(/\s+/g, '').length == 0) { alert('Subnet Mask must not be null'); return false; }
    if (!checkIp('DefaultRouter1', 'Default Router', true)) return false;
    if (!checkIp('DnsServer1', 'Primary DNS Server', false)) return false;
    if (!checkIp('DnsServer2', 'Secondary DNS Server', false)) return false;
  }
  if (radio('AlternateTFTP') == '2') {
    if (!checkIp('TftpServer1', 'TFTP Server 1', true)) return false;
    if (!checkIp('TftpServer2', 'TFTP Server 2', false)) return false;
  }
  return true;
}
function exportClicked() {
  if (one('ExportHidden').value != '0' || radio('ExportCredentials') != '1') return;
  if (confirm('All the security credentials will be removed. Continue?')) {
    one('UserName').value = ''; one('Password').value = ''; one('Passphrase').value = '';
    for (var k = 1; k <= 4; k++) { one('WEPKey' + k).value = ''; setRadio('keySize' + k, '1'); }
    setRadio('PassphraseType', '1'); setRadio('KeyType', '1'); setRadio('WepKeyIndex', '1');
  } else {
    setRadio('ExportCredentials', '2');
  }
}
function byMode() {
  var m = one('WLANSecurityMode').value, wep = m == '2' || m == '3';
  var cred = m == '4' || m == '5' || m == '8' || m == '6';
  var names = ['WEPKey1', 'WEPKey2', 'WEPKey3', 'WEPKey4', 'keySize1', 'keySize2', 'keySize3', 'keySize4', 'WepKeyIndex', 'KeyType'];
  for (var i = 0; i < names.length; i++) enable(names[i], wep);
  enable('UserName', cred); enable('Password', cred);
  enable('PromptMode', cred && profileNumber == 1);
  enable('Passphrase', m == '6'); enable('PassphraseType', m == '6');
  enable('validateServerCert', m == '8');
  enable('WLANEAPTLSCertType', m == '7');
  var staticIp = radio('DHCPEnabled') == '2';
  var addr = ['IPAddress', 'SubnetMask', 'DefaultRouter1', 'DnsServer1', 'DnsServer2'];
  for (var i = 0; i < addr.length; i++) enable(addr[i], staticIp);
  if (staticIp) setRadio('AlternateTFTP', '2');
  var tftp = radio('AlternateTFTP') == '2';
  enable('TftpServer1', tftp); enable('TftpServer2', tftp);
}
var form = document.forms['profileform'] || one('ProfileName').form;
form.onsubmit = function () { return validate_form(); };
form.name = 'profileform';
one('WLANSecurityMode').onchange = byMode;
var ex = byName('ExportCredentials');
for (var i = 0; i < ex.length; i++) ex[i].onclick = exportClicked;
var watch = ['DHCPEnabled', 'AlternateTFTP'];
for (var w = 0; w < watch.length; w++) { var r = byName(watch[w]); for (var i = 0; i < r.length; i++) r[i].onclick = byMode; }
byMode();
</script>
)JS";

// Items built once before the engine starts; read-only afterwards.
std::deque<std::string> gTexts;
// A deque does not move its elements when more are added at the end. The items point into the
// strings of gTexts, and the caller keeps a pointer to a list's data, so a vector of strings or
// lists could leave those pointers dangling as it grew.
std::deque<std::vector<RpItem>> gLists;

struct Builder {
    std::vector<RpItem> items;
    // The text is stored first and the pointer taken from the stored copy; the argument itself is
    // gone when the call ends.
    void html(std::string text) {
        gTexts.push_back(std::move(text));
        items.push_back({eRpItemStatic, gTexts.back().c_str()});
    }
    void item(RpItemKind kind, const void* data) { items.push_back({kind, data}); }
    // One table row of label and control takes three items, as the control has to stand between
    // two pieces of static HTML.
    void row(const char* label, RpItemKind kind, const void* data) {
        html(std::string("<tr><td>") + label + "</td><td>");
        item(kind, data);
        html("</td></tr>\n");
    }
    void table(const char* id, const char* title) {
        html(std::string("<table id=\"") + id +
             "\" width=\"520\" border=\"0\" cellspacing=\"1\" cellpadding=\"3\">\n"
             "<tr bgcolor=\"#669999\"><td colspan=\"2\"><font color=\"#FFFFFF\"><b>" +
             title + "</b></font></td></tr>\n");
    }
    void end() { html("</table>\n<br>\n"); }
    // Closes the list with the end marker and moves it to gLists, where it outlives the builder.
    // Call it once, last: the builder's own list has been moved away.
    const RpItem* done() {
        items.push_back({eRpItemEnd, nullptr});
        gLists.push_back(std::move(items));
        return gLists.back().data();
    }
};

// The controls must lie between the form start and form end items. The script follows the form,
// because it looks up the fields and calls byMode() as soon as it runs.
const RpItem* editContent() {
    Builder b;
    b.html("<p class=\"heading\"><b>");
    b.item(eRpItemDynamic, &kHeading);
    b.html("</b></p>\n");
    b.item(eRpItemFormStart, &kForm);
    b.table("wireless", "Wireless");
    b.row("Profile Name", eRpItemText, &kNameField);
    b.row("SSID", eRpItemText, &kSsidField);
    b.row("Call Power Save Mode", eRpItemSelect, &kPowerChoice);
    b.row("802.11 Mode", eRpItemSelect, &kModeChoice);
    b.row("Scan Mode", eRpItemDynamic, &kScan);
    b.row("Restricted Data Rates", eRpItemDynamic, &kRestricted);
    b.end();
    b.table("security", "WLAN Security");
    b.row("Security Mode", eRpItemSelect, &kAuthChoice);
    b.html("<tr><td>Export Security Credentials</td><td>");
    b.item(eRpItemRadio, &kExportChoice);
    b.item(eRpItemHidden, &kExportHidden);
    b.html("</td></tr>\n");
    b.row("Username", eRpItemText, &kUserField);
    b.row("Password", eRpItemPassword, &kPasswordField);
    b.row("Prompt Mode", eRpItemRadio, &kPromptChoice);
    b.row("Pre-Shared Key Type", eRpItemRadio, &kPskTypeChoice);
    b.row("Pre-Shared Key", eRpItemPassword, &kPskField);
    b.row("WEP Key Type", eRpItemRadio, &kWepTypeChoice);
    b.row("Transmit Key", eRpItemRadio, &kTxKeyChoice);
    // The field and its size radio share a row and the same k; the label shows k + 1, matching the
    // names WEPKey1 and keySize1.
    for (int k = 0; k < 4; k++) {
        b.html("<tr><td>WEP Key " + std::to_string(k + 1) + "</td><td>");
        b.item(eRpItemPassword, &kWepFields[k]);
        b.html(" Key Size ");
        b.item(eRpItemRadio, &kSizeChoices[k]);
        b.html("</td></tr>\n");
    }
    b.row("EAP-TLS Certificate", eRpItemSelect, &kCertChoice);
    b.row("Validate Server Certificate", eRpItemRadio, &kServerCertChoice);
    b.end();
    b.table("ip", "IP Network Information");
    b.row("DHCP Enabled", eRpItemRadio, &kDhcpChoice);
    // Depends on the enum keeping the five IP settings together at its start; the two TFTP servers
    // get a table of their own.
    for (int a = kIp; a <= kDns2; a++)
        b.row(kAddrLabel[a], eRpItemText, &kAddrFields[a]);
    b.row("Domain Name", eRpItemText, &kDomainField);
    b.end();
    b.table("tftp", "TFTP");
    b.row("Alternate TFTP", eRpItemRadio, &kAltTftpChoice);
    b.row("TFTP Server 1", eRpItemText, &kAddrFields[kTftp1]);
    b.row("TFTP Server 2", eRpItemText, &kAddrFields[kTftp2]);
    b.end();
    b.item(eRpItemSubmit, &kSave);
    b.item(eRpItemReset, &kReset);
    b.item(eRpItemFormEnd, nullptr);
    // Defines profileNumber before the fixed script text uses it, for example "var profileNumber =
    // 1;". The tag opened here is closed at the end of kScript.
    b.html("<script type=\"text/javascript\">\nvar profileNumber = ");
    b.item(eRpItemDynamic, &kNumber);
    b.html(";\n");
    b.html(kScript);
    return b.done();
}

// Forgets the last post before a new load. Otherwise an old mark would make a credential count as
// re-entered, or an old address would be checked in place of the loaded one. The keys are wiped,
// while addresses are just cleared.
void clearPosted() {
    gEdit.markPassword = gEdit.markPsk = false;
    gEdit.postedPsk = false;
    wipeText(gEdit.psk);
    for (int k = 0; k < 4; k++) {
        gEdit.markWep[k] = gEdit.postedWep[k] = false;
        wipeText(gEdit.wep[k]);
    }
    for (int a = 0; a < kAddrs; a++) {
        gEdit.postedAddr[a] = false;
        gEdit.addr[a].clear();
    }
}

// The trust-list check runs on a thread of its own with the reply held, so a
// vaultd that does not answer stalls this save only. gCheckLock guards
// gCheckBusy and gChecker; the job is the thread's own.
std::mutex gCheckLock;
// True from the moment a save hands over its job until that job has answered. A second save that
// needs the trust list is refused meanwhile.
bool gCheckBusy = false;
std::thread gChecker;

struct CtlJob {
    // Handle and connection together identify the held reply, which the thread has to select and
    // complete itself.
    RpHandle h;
    int connection;
    int n;
    // A copy, because gEdit belongs to the engine thread and may be loaded with another profile
    // while the check runs.
    NetworkProfile net;
};

// Each alternate TFTP server must be in the trust list (0 passes); then the
// address block is stored and the held reply answered.
void ctlTask(CtlJob job) {
    char text[16], url[48];
    std::snprintf(url, sizeof url, "/NetworkProfile?%d", job.n);
    bool pass = true;
    // The first failure ends the loop, so its message is not overwritten by the second server's
    // result and no further wait is spent.
    for (int s = 0; s < 2 && pass; s++) {
        const uint32_t server = job.net.tftpServers[s];
        if (server == 0)
            continue;
        // Negative means no answer, 0 not listed, and anything else passes. formatIp also leaves
        // the address in text, which the warning below prints.
        const int in = isServerInCTLWait(formatIp(text, server), kCtlWaitSeconds);
        if (in < 0) {
            phLog(LOG_ERR, "profileform: profile %d: the trust list did not answer", job.n);
            std::snprintf(url, sizeof url, "/StatusMessage?0,0");
            pass = false;
        } else if (in == 0) {
            phLog(LOG_WARNING, "TFTP Server%d=%s is not found in CTL", s + 1, text);
            std::snprintf(url, sizeof url, "/StatusMessage?%d,%d,2", job.n, 2);
            pass = false;
        }
    }
    // Reached with pass still true when both servers are listed or unset. After a refusal the
    // address block keeps its stored values, though the wireless part was saved before the thread
    // started.
    if (pass && !setNetworkProfile(&job.net, job.n - 1)) {
        phLog(LOG_ERR, "profileform: profile %d: the address settings cannot be stored", job.n);
        std::snprintf(url, sizeof url, "/StatusMessage?0,0");
    }
    // The redirect goes to the current connection, so the held one is selected for it and the
    // previous one put back once the reply is complete.
    const int saved = RpSetCurrentConnection(job.h, job.connection);
    WPRedirectToHttps(job.h, url);
    RpCompleteDelayedFunction(job.h, job.connection);
    RpSetCurrentConnection(job.h, saved);
    // Must remain the last step: the next save takes a cleared flag to mean that the thread is
    // finished but for its exit, and joins it while holding the lock.
    std::lock_guard<std::mutex> lock(gCheckLock);
    gCheckBusy = false;
}

// For the engine thread only, as it reads gEdit.n; ctlTask logs with its own job number instead.
void processError(RpHandle h, const char* what) {
    phLog(LOG_ERR, "profileform: profile %d: %s", gEdit.n, what);
    WPRedirectToHttps(h, "/StatusMessage?0,0");
}

}  // namespace

// Runs before the page is shown and fills gEdit for the getters and for a later post. The early
// returns come before the profile is loaded, so gEdit then holds a new number but not that
// profile's data.
void prepareProfileEdit(RpHandle h) {
    if (WPForceHttps(h))
        return;
    uint32_t v = 0;
    RpGetIndexValues(h, &v, 1);
    gEdit.n = static_cast<int>(v);
    siteSetPage(kPageProfile, gEdit.n);
    if (denyIfReadOnly(h))
        return;
    const int i = gEdit.n - 1;
    UISettings ui{};
    getUISettings(&ui);
    getMiscSettings(&gEdit.misc);
    // The range test comes first because i indexes the lock array. A locked profile is sent to its
    // information page instead of the form.
    if (i >= 0 && i < 4 && ui.lockWlanProfile[i]) {
        phLog(LOG_DEBUG, "Profile is locked .. redirecting to ReadOnly page");
        char url[48];
        std::snprintf(url, sizeof url, "/NetworkProfileInformation?%d", gEdit.n);
        WPRedirectToHttps(h, url);
        return;
    }
    clearPosted();
    if (getWlanProfileNew(&gEdit.p, gEdit.name, i))
        getNetworkProfile(&gEdit.net, i);
    // The getters hand these arrays out as C strings, so a stored text that fills its array
    // completely must be cut by one character to end inside it.
    gEdit.p.ssid[sizeof gEdit.p.ssid - 1] = '\0';
    gEdit.p.username[sizeof gEdit.p.username - 1] = '\0';
    gEdit.name[sizeof gEdit.name - 1] = '\0';
    gEdit.net.domainName[sizeof gEdit.net.domainName - 1] = '\0';
    gEdit.shown = gEdit.p;
    gEdit.pskLength = strnlen(gEdit.p.preSharedKey, sizeof gEdit.p.preSharedKey);
    // Counts at most 32 characters, the most that getWepMask's buffer can hold.
    for (int k = 0; k < 4; k++)
        gEdit.wepLength[k] = strnlen(gEdit.p.wepKeys[k].keyValue, 32);
    // Only the shown copy is wiped, and after the lengths are taken. The working copy needs its
    // secrets for fields that are posted back as masks.
    wipeSecrets(gEdit.shown);
    std::memcpy(gEdit.shownName, gEdit.name, sizeof gEdit.name);
    gEdit.shownNet = gEdit.net;
    MiscSettings fresh{};
    gEdit.promptShown = gEdit.n == 1 && getMiscSettings(&fresh) ? fresh.promptMode : 0;
    // In mode 6 a certType of 0 or 1 becomes choice 1 or 2; any other value falls back to 1, as do
    // all other modes, so the select has a valid option.
    gEdit.certChoice = gEdit.p.authMode == 6 ? static_cast<uint8_t>(gEdit.p.certType + 1) : 1;
    if (gEdit.certChoice != 1 && gEdit.certChoice != 2)
        gEdit.certChoice = 1;
}

// Called once the setters have run. The order is checks, prompt mode, wireless profile, then the
// address block, and each step that fails ends the save there. Parts stored earlier are not rolled
// back.
void processProfileEdit(RpHandle h) {
    if (denyIfReadOnly(h))
        return;
    const int i = gEdit.n - 1;
    if (i < 0 || i >= 4) {
        processError(h, "no such profile");
        return;
    }
    Refusal refusal;
    // Comes before the first store call, so a refused form changes nothing in the stored settings;
    // the message is tied to the field that caused it.
    if (!checkForm(&refusal)) {
        phLog(LOG_INFO, "profileform: %s refused: %s", refusal.field, refusal.text.c_str());
        RpSetErrorItem(h, refusal.field, refusal.text.c_str());
        return;
    }
    WlanProfile& p = gEdit.p;
    // Undoes the + 1 of preparation: choice 2 is stored as 1. In other modes certType keeps the
    // value it was loaded with.
    if (p.authMode == 6)
        p.certType = gEdit.certChoice - 1u;
    if (i == 0 && !setMiscSettings(&gEdit.misc)) {
        processError(h, "the prompt mode cannot be stored");
        return;
    }
    // Credentials not re-entered must not leave the handset.
    if (!gEdit.shown.exportCredentials && p.exportCredentials) {
        if (!gEdit.markPassword)
            explicit_bzero(p.password, sizeof p.password);
        if (!gEdit.markPsk)
            explicit_bzero(p.preSharedKey, sizeof p.preSharedKey);
        for (int k = 0; k < 4; k++)
            if (!gEdit.markWep[k]) {
                explicit_bzero(p.wepKeys[k].keyValue, sizeof p.wepKeys[k].keyValue);
                // Without a key there is no size either; the page will show such a key as 40, the
                // first option.
                p.wepKeys[k].keyLength = 0;
            }
    }
    if (!setWlanProfileNew(&p, gEdit.name, i)) {
        processError(h, "the profile cannot be stored");
        return;
    }
    char text[16], url[48];
    // The lookup is made for static addresses only. By now the wireless profile is stored, so a
    // duplicate holds back just the address block. The call to formatIp also fills text for the
    // log line.
    if (gEdit.net.useStaticDhcp == 1 &&
        isThisAddressDuplicate(kWlanInterface, formatIp(text, gEdit.net.ipAddr)) == 1) {
        phLog(LOG_ERR, "Duplicate IP[%s] detected on %s", text, kWlanInterface);
        std::snprintf(url, sizeof url, "/StatusMessage?%d,%d,1", gEdit.n, 2);
        WPRedirectToHttps(h, url);
        return;
    }
    // The thread is needed only if there is a server to look up; with both at 0 the block is
    // stored directly below.
    if (gEdit.net.useStaticTftp == 1 &&
        (gEdit.net.tftpServers[0] != 0 || gEdit.net.tftpServers[1] != 0)) {
        std::lock_guard<std::mutex> lock(gCheckLock);
        if (gCheckBusy) {
            processError(h, "another save is checking the trust list");
            return;
        }
        // Set under the lock before the thread exists. The lock is held to the end of this block,
        // so the new thread cannot clear the flag until gChecker has been assigned.
        gCheckBusy = true;
        // A finished thread stays joinable until joined, and assigning to a joinable std::thread
        // ends the program. Joining under the lock cannot deadlock here, because the old thread
        // released it after clearing the flag.
        if (gChecker.joinable())
            gChecker.join();   // done: it cleared the flag last
        // Holds the reply open before the thread starts, as ctlTask needs the connection number to
        // complete it. Returning afterwards frees the engine to serve other requests.
        const int c = RpInitiateDelayedFunction(h);
        gChecker = std::thread(ctlTask, CtlJob{h, c, gEdit.n, gEdit.net});
        return;
    }
    if (!setNetworkProfile(&gEdit.net, i)) {
        processError(h, "the address settings cannot be stored");
        return;
    }
    // Goes back to the edit page, whose preparation loads the settings afresh, so what is shown
    // next is what was stored.
    std::snprintf(url, sizeof url, "/NetworkProfile?%d", gEdit.n);
    WPRedirectToHttps(h, url);
}

// Adds a new set of texts and a new list to the deques on each call, so it is meant to be called
// once and its result kept.
const RpItem* profileEditItems() { return framedPage(editContent()); }

void profileEditStop() {
    std::thread checker;
    {
        std::lock_guard<std::mutex> lock(gCheckLock);
        // The thread is taken out under the lock but joined outside it. ctlTask needs the lock to
        // clear gCheckBusy, so waiting with the lock held would never end while a check is
        // running.
        checker.swap(gChecker);
    }
    if (checker.joinable())
        checker.join();
}

namespace {
// A check still running when the program ends is waited for (before
// gChecker itself goes).
struct CheckerJoin {
    // Objects of one source file are destroyed in reverse order of definition, so this runs while
    // gChecker, gCheckLock and gCheckBusy still exist. Destroying a std::thread that is still
    // joinable would terminate the program.
    ~CheckerJoin() { profileEditStop(); }
} gCheckerJoin;
}  // namespace
