// The XML import: the whole file is checked first, then merged element by
// element into the record. Only elements present change anything, only
// values that differ count as changes, and each group that changed is
// announced with its configuration sub-id as the merge goes.
#include <arpa/inet.h>
#include <syslog.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cfg_image.h"
#include "mosk_event.h"
#include "xml_cfg_internal.h"
#include "xml_cfg_names.h"
#include "xml_phoneconfig.h"

namespace {

// --- values ---------------------------------------------------------------------------

bool isYes(uint32_t v) { return v == XML_YES; }

// Blanks trimmed off both ends, into out (the parse record's texts are short).
void trimmed(const char* s, char* out, size_t outSize) {
    // The cast keeps bytes above 0x7F from reaching isspace as negative values, for which its
    // behaviour is undefined.
    while (*s && std::isspace(static_cast<unsigned char>(*s)))
        ++s;
    size_t n = std::strlen(s);
    while (n > 0 && std::isspace(static_cast<unsigned char>(s[n - 1])))
        --n;
    // Text too long for out is cut without notice; outSize must be at least 1, or this subtraction
    // wraps.
    if (n >= outSize)
        n = outSize - 1;
    std::memcpy(out, s, n);
    out[n] = '\0';
}

// An address that cannot be used: empty, or 0.0.0.0.
bool noAddress(const char* s) {
    char t[64];
    trimmed(s, t, sizeof t);
    // The comparison is on the text, so only this exact spelling of the zero address is caught,
    // with blanks around it ignored.
    return t[0] == '\0' || std::strcmp(t, "0.0.0.0") == 0;
}

// True for an empty string too, so callers settle the length before they ask.
bool allHex(const char* s) {
    for (; *s; ++s)
        if (!std::isxdigit(static_cast<unsigned char>(*s)))
            return false;
    return true;
}

// The basic step of the merge: writes only on a difference and says whether it wrote. Callers
// collect the results with |=, which, unlike ||, still runs each call after an earlier one has
// returned true.
template <typename T>
bool setIf(T& field, T value) {
    if (field == value)
        return false;
    field = value;
    return true;
}

// Every value other than XML_YES stores 0. Where an unknown value must leave the field alone, as
// with DHCPEnabled, the caller tests for XML_UNKNOWN first.
bool setFlag(uint32_t& field, uint32_t yesNo) { return setIf(field, isYes(yesNo) ? 1u : 0u); }

// At most width - 1 bytes of value, never a character cut in two, the rest
// of the field zero.
bool setText(char* field, size_t width, const char* value) {
    // Work buffer for the finished field, zeroed so that the tail needs no separate fill. It
    // bounds width to 256, which the array overload below checks at compile time.
    char next[256] = {};
    // A nonzero value[n] means the text was cut at n. The loop then steps back while the first
    // dropped byte is a UTF-8 continuation byte. With width 4 and the bytes 61 62 C3 A9, n starts
    // at 3, A9 is a continuation byte, n becomes 2, C3 is not one, and "ab" is stored.
    size_t n = strnlen(value, width - 1);
    if (value[n] != '\0')
        while (n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80)
            --n;
    std::memcpy(next, value, n);
    // The whole width is compared, not just the text, so stale bytes behind an equal string also
    // count as a change and are overwritten.
    bool changed = std::memcmp(field, next, width) != 0;
    if (changed)
        std::memcpy(field, next, width);
    // Passwords and keys pass through this buffer. A plain memset before the return could be
    // optimised away; explicit_bzero is not.
    explicit_bzero(next, sizeof next);
    return changed;
}

// Takes the width from the array itself, so a call on a record field cannot pass the wrong size.
template <size_t N>
bool setText(char (&field)[N], const char* value) {
    static_assert(N <= 256);
    return setText(field, N, value);
}

// The address of text (network order, empty text 0); an unconvertible text
// is logged and changes nothing.
bool setAddress(uint32_t& field, const char* text) {
    // An empty text skips inet_pton and leaves a at zero, so an empty element clears the stored
    // address. inet_pton already delivers network order, hence no byte swap.
    char t[64];
    trimmed(text, t, sizeof t);
    in_addr a{};
    if (t[0] != '\0' && inet_pton(AF_INET, t, &a) != 1) {
        syslog(LOG_ERR, "Unable to convert ip addr: %s\n", t);
        return false;
    }
    return setIf(field, static_cast<uint32_t>(a.s_addr));
}

// xmlCfgMatch gives the position of the name in the table, which is the stored level, or a
// negative number for no match. An unknown name therefore becomes level 3 instead of leaving the
// field as it was.
uint16_t levelOf(const char* text) {
    int v = xmlCfgMatch(kXmlLevels, text);
    return static_cast<uint16_t>(v < 0 ? 3 : v);
}

// --- validation ---------------------------------------------------------------------------

const XmlProfileArea& area(const XmlPhoneConfigRecord& x, int a) {
    // Turns the four separately named members into something a loop can index. There is no bounds
    // check: a must be 0 to 3, so kCfgProfileCount, which bounds the callers' loops, must not
    // exceed 4.
    const XmlProfileArea* areas[] = {&x.ProfileSettings.Profile1, &x.ProfileSettings.Profile2,
                                     &x.ProfileSettings.Profile3, &x.ProfileSettings.Profile4};
    return *areas[a];
}

// Profile numbers in the file count from 1; the record index is the number less 1.
bool validNumber(int32_t n) { return n >= 1 && n <= kCfgProfileCount; }

// The first rule a profile breaks, into msg; false when it breaks none.
bool profileFault(const XmlProfileArea& p, char* msg, size_t n) {
    // The checks run in a fixed order and stop at the first failure, so a file with several
    // mistakes reports one per attempt. Only values in the file are looked at, never what the
    // record already holds.
    const XmlWlanArea& w = p.WLANSettings;
    if (isYes(p.ProfileEnabled) && w.SSID[0] == '\0') {
        std::snprintf(msg, n, "SSID length is zero. The profile can not be enabled.");
        return true;
    }
    // The key rules depend on the type text. For "ASCII" an empty key passes, 1 to 7 characters
    // fail and so does exactly 64, the length that marks a hex key. For "Hex" exactly 64 hex
    // digits are required, so an empty key fails. With any other type text the key is not checked.
    const size_t pskLen = std::strlen(w.PreSharedKeyValue);
    if (std::strcmp(w.PreSharedKeyType, "ASCII") == 0) {
        if (pskLen == 64) {
            std::snprintf(msg, n, "Preshared key size is 64 for ASCII");
            return true;
        }
        if (pskLen >= 1 && pskLen <= 7) {
            std::snprintf(msg, n, "Preshared key should be at least 8 characters");
            return true;
        }
    } else if (std::strcmp(w.PreSharedKeyType, "Hex") == 0) {
        if (pskLen != 64) {
            std::snprintf(msg, n, "Preshared key size is not 64 for Hex");
            return true;
        }
        if (!allHex(w.PreSharedKeyValue)) {
            std::snprintf(msg, n, "Preshared key is type is Hex. But it contains non-hex chars.");
            return true;
        }
    }
    // Parallel arrays: entry k of each belongs to WEP key k + 1, the number used in the messages.
    const char* values[] = {w.WepKey1Value, w.WepKey2Value, w.WepKey3Value, w.WepKey4Value};
    const uint32_t lengths[] = {w.WepKey1Length, w.WepKey2Length, w.WepKey3Length,
                                w.WepKey4Length};
    const bool ascii = std::strcmp(w.WepKeysType, "ASCII") == 0;
    for (int k = 0; k < 4; ++k) {
        const size_t len = std::strlen(values[k]);
        // An empty key is one not given, and its length element is then not judged either.
        if (len == 0)
            continue;
        // Lengths are in bits, and every length other than 40 is held to the longer size. A 40-bit
        // key is 5 characters (5 x 8) or 10 hex digits (10 x 4); the longer one is 13 characters
        // or 26 digits, 104 bits both ways.
        const bool short40 = lengths[k] == 40;
        if (ascii) {
            if (len != (short40 ? 5u : 13u)) {
                std::snprintf(msg, n, short40 ? "WEP Key %d must be 5 chars."
                                              : "WEP Key %d must be 13 chars.", k + 1);
                return true;
            }
            continue;
        }
        // Reached for every type text except "ASCII", so a missing type means hex here, as it does
        // in mergeKeys.
        if (len != (short40 ? 10u : 26u)) {
            std::snprintf(msg, n, short40 ? "WEP Key %d must be 10 hexdecimals."
                                          : "WEP Key %d must be 26 hexdecimals.", k + 1);
            return true;
        }
        if (!allHex(values[k])) {
            std::snprintf(msg, n, "WEP Key %d contains non-hex characters.", k + 1);
            return true;
        }
    }
    const XmlNetworkArea& net = p.NetworkSettings;
    // A static setup needs an address and a mask; a gateway or DNS server is not demanded.
    if (!isYes(net.DHCPEnabled)) {
        if (noAddress(net.IPAddress)) {
            std::snprintf(msg, n, "For WLAN, DHCP is disabled. But the IP address is invalid");
            return true;
        }
        if (noAddress(net.SubnetMask)) {
            std::snprintf(msg, n, "For WLAN, DHCP is disabled. But the subnet is invalid.");
            return true;
        }
    }
    // One usable server out of the two is enough.
    if (isYes(net.AlternateTFTP) && noAddress(net.TFTPServer1) && noAddress(net.TFTPServer2)) {
        std::snprintf(msg, n, "Alternate TFTP is enabled. But the TFTP servers are invalid.");
        return true;
    }
    return false;
}

// The message of the first rule the file breaks, or null. An absent element
// reads 0 or empty here, so an absent DHCPEnabled counts as "No".
const char* fault(const XmlPhoneConfigRecord& x, char* msg, size_t n) {
    // Areas without a valid number are skipped, since mergeProfiles will not merge them. Unlike
    // mergeProfiles, this loop does not end at a number of -1, so a numbered area behind one is
    // still checked.
    for (int a = 0; a < kCfgProfileCount; ++a)
        if (validNumber(area(x, a).ProfileNumber) && profileFault(area(x, a), msg, n))
            return msg;
    // From here on the messages are literals, while profileFault writes into msg. The caller must
    // therefore keep msg alive as long as it uses the returned pointer.
    const XmlUsbArea& u = x.USBSettings;
    if (!isYes(u.DHCPEnabled) && noAddress(u.IPAddress))
        return "For USB, DHCP is disabled. But the IP address is invalid.";
    if (!isYes(u.DHCPEnabled) && noAddress(u.SubnetMask))
        return "For USB, DHCP is disabled. But the subnet is invalid.";
    const XmlTraceArea& t = x.TraceSettings;
    if (isYes(t.EnableRemoteSyslog)) {
        if (noAddress(t.RemoteAddress))
            return "Remote syslog is enabled. But the remote address is invalid.";
        // Port 514 is the one allowed below 1024: 1023 is refused, 1024 and 65535 pass, and an
        // absent port, read as 0, is refused once remote syslog is on.
        if (t.RemotePort != 514 && (t.RemotePort < 1024 || t.RemotePort > 65535))
            return "Remote syslog is enabled. But the remote port is invalid(valid range: 514, "
                   "1024-65535).";
    }
    const XmlWavelinkArea& v = x.WavelinkSettings;
    if (isYes(v.UseAlternateServer) && noAddress(v.AlternateServer))
        return "Using alternate avalanche server. But the alternate avalanche server is invalid.";
    return nullptr;
}

// --- merge ---------------------------------------------------------------------------------

struct Merge {
    // What one import carries through the merge functions. The references are borrowed, so the
    // record, parse area and environment must outlive this struct.
    PhoneConfig& rec;
    const XmlPhoneConfigRecord& x;
    const XmlImportSeen& seen;
    const XmlImportEnv& env;
    // Any counted difference sets changed. wlanChanged is set only in mergeProfile, along with
    // changed, and picks the stronger result code in merge.
    bool changed = false;
    bool wlanChanged = false;

    // The callback is optional; without one the merge still runs and still reports its result. It
    // is called in the middle of the merge, when later groups are not yet in the record.
    void event(uint32_t subId) const {
        if (env.sendEvent)
            env.sendEvent(env.user, subId);
    }
};

// Packs one channel: power in the low bits, 0xC0 on top when enabled. Power outside 2 to 17
// becomes 17. Enabled with power 15 gives 0x0F | 0xC0 = 0xCF; disabled with power 0 gives 0x11. As
// 17 fits in five bits, power never touches the top two.
uint8_t channelByte(const XmlChannelEntry& e) {
    uint32_t power = e.maxTxPower >= 2 && e.maxTxPower <= 17 ? e.maxTxPower : 17;
    return static_cast<uint8_t>(power | (isYes(e.enabled) ? 0xC0u : 0u));
}

// Finds the channelPower element of an A channel, or -1 if the channel is not in the table. The
// element is the channel number plus 13, so a listed channel 36 lands in element 49, whereas G
// channels use channel - 1 from element 0.
int aChannelElement(uint32_t c) {
    for (uint8_t known : kXmlAChannels)
        if (known == c)
            return static_cast<int>(c) + 13;
    return -1;
}

bool mergeChannels(WlanProfile& p, const XmlAdvancedWlanArea& adv, const XmlWlanSeen& s) {
    bool ch = false;
    if (s.GChannel)
        for (const XmlChannelEntry& e : adv.GPowerSettings.GChannel) {
            // Channel 0 is an unused entry of the fixed-size array and is passed over without a
            // log line.
            if (e.channel == 0)
                continue;
            // This bound keeps channel - 1 inside the G part of channelPower. A bad entry is
            // logged and skipped; the rest of the list still merges.
            if (e.channel > kXmlGChannelCount)
                syslog(LOG_ERR, "Invalid G channel number: %d\n", static_cast<int>(e.channel));
            else
                ch |= setIf(p.channelPower[e.channel - 1], channelByte(e));
        }
    if (s.AChannel)
        for (const XmlChannelEntry& e : adv.APowerSettings.AChannel) {
            if (e.channel == 0)
                continue;
            // The table lookup doubles as the range check, since a channel number from the file
            // must not be used as an index directly.
            int at = aChannelElement(e.channel);
            if (at < 0)
                syslog(LOG_ERR, "Invalid A channel number: %d\n", static_cast<int>(e.channel));
            else
                ch |= setIf(p.channelPower[at], channelByte(e));
        }
    return ch;
}

// Merges the preshared key and the WEP keys. Both kinds share p.keyFormat, so each branch changes
// only its own bit.
bool mergeKeys(WlanProfile& p, const XmlWlanArea& w, const XmlWlanSeen& s) {
    bool ch = false;
    if (s.PreSharedKeyValue) {
        // fault has already applied the same length rules to each area that gets this far, so the
        // two error branches only matter if this function is reached without that check.
        const size_t len = std::strlen(w.PreSharedKeyValue);
        if (std::strcmp(w.PreSharedKeyType, "ASCII") == 0) {
            if (len == 64) {
                syslog(LOG_ERR, "Preshared key size is 64 for ASCII");
            } else {
                ch |= setText(p.preSharedKey, w.PreSharedKeyValue);
                // The format bit has to follow the key text: the same stored characters mean
                // something else when read as hex. A key whose type is neither "ASCII" nor "Hex"
                // changes neither of them.
                ch |= setIf(p.keyFormat, p.keyFormat & ~CFG_KEYFMT_PSK_HEX);
            }
        } else if (std::strcmp(w.PreSharedKeyType, "Hex") == 0) {
            if (len != 64) {
                syslog(LOG_ERR, "Preshared key size is less than 64 for Hex");
            } else {
                ch |= setText(p.preSharedKey, w.PreSharedKeyValue);
                ch |= setIf(p.keyFormat, p.keyFormat | CFG_KEYFMT_PSK_HEX);
            }
        }
    }
    // The transmit key element is the gate for all WEP settings: without it, key type, lengths and
    // values in the file are ignored.
    if (!s.WepKeysTxKey)
        return ch;
    // A send index outside the four keys would point past them.
    if (w.WepKeysTxKey >= 1 && w.WepKeysTxKey <= 4)
        ch |= setIf(p.wepTxKey, static_cast<uint32_t>(w.WepKeysTxKey - 1));
    else
        syslog(LOG_ERR, "Invalid WEP transmit key: %d", w.WepKeysTxKey);
    // Every type text but "ASCII" clears the bit, an absent one included, matching how
    // profileFault judged the keys.
    const uint32_t fmt = std::strcmp(w.WepKeysType, "ASCII") == 0
                             ? p.keyFormat | CFG_KEYFMT_WEP_ASCII
                             : p.keyFormat & ~CFG_KEYFMT_WEP_ASCII;
    ch |= setIf(p.keyFormat, fmt);
    // The named members are lined up so that index k is the same key in all four arrays and in
    // p.wepKeys.
    const uint8_t seenLen[] = {s.WepKey1Length, s.WepKey2Length, s.WepKey3Length, s.WepKey4Length};
    const uint8_t seenVal[] = {s.WepKey1Value, s.WepKey2Value, s.WepKey3Value, s.WepKey4Value};
    const uint32_t lengths[] = {w.WepKey1Length, w.WepKey2Length, w.WepKey3Length,
                                w.WepKey4Length};
    const char* values[] = {w.WepKey1Value, w.WepKey2Value, w.WepKey3Value, w.WepKey4Value};
    for (int k = 0; k < 4; ++k) {
        if (seenLen[k])
            ch |= setIf(p.wepKeys[k].keyLength, lengths[k]);
        if (seenVal[k]) {
            // keyValue may be filled to its last byte with no terminator, while setText always
            // ends its text with a zero. The copy is one byte longer, so that zero falls into the
            // extra byte and a full-width key survives. The old value is loaded first so that
            // setText has something to compare with.
            char v[sizeof p.wepKeys[k].keyValue + 1] = {};
            std::memcpy(v, p.wepKeys[k].keyValue, sizeof p.wepKeys[k].keyValue);
            ch |= setText(v, values[k]);
            std::memcpy(p.wepKeys[k].keyValue, v, sizeof p.wepKeys[k].keyValue);
            // The copy holds key material, so it is cleared before it goes out of scope.
            explicit_bzero(v, sizeof v);
        }
    }
    return ch;
}

bool mergeWlan(WlanProfile& p, const XmlWlanArea& w, const XmlWlanSeen& s) {
    bool ch = false;
    // Only "None" maps to 3; any other text, known or not, gives 0.
    if (s.CallPowerSaveMode)
        ch |= setIf(p.callPowerSave, std::strcmp(w.CallPowerSaveMode, "None") == 0 ? 3u : 0u);
    // The position in the name table is the value stored. A name the table lacks leaves the field
    // unchanged and is not logged; the antenna and authentication fields below behave the same
    // way.
    if (s.WLANMode)
        if (int v = xmlCfgMatch(kXmlWlanModes, w.WLANMode); v >= 0)
            ch |= setIf(p.wlanMode, static_cast<uint32_t>(v));
    const XmlAdvancedWlanArea& adv = w.AdvancedWLANSettings;
    if (s.AntennaSelectionA)
        if (int v = xmlCfgMatch(kXmlAntennas, adv.AntennaSelectionA); v >= 0)
            ch |= setIf(p.antennaA, static_cast<uint32_t>(v));
    if (s.AntennaSelectionG)
        if (int v = xmlCfgMatch(kXmlAntennas, adv.AntennaSelectionG); v >= 0)
            ch |= setIf(p.antennaG, static_cast<uint32_t>(v));
    if (s.MinimumPhyRate)
        ch |= setIf(p.minPhyRate, static_cast<uint32_t>(adv.MinimumPhyRate));
    // Compared as four raw bytes, so a value counts as changed exactly when its stored bits
    // differ.
    if (s.SurplusBandwidth && std::memcmp(&p.surplusBandwidth, &adv.SurplusBandwidth, 4) != 0) {
        p.surplusBandwidth = adv.SurplusBandwidth;
        ch = true;
    }
    if (s.AuthenticationMode)
        if (int v = xmlCfgMatch(kXmlAuthModes, w.AuthenticationMode); v >= 0)
            ch |= setIf(p.authMode, static_cast<uint32_t>(v));
    // The whole 32 characters the profile holds.
    if (s.SSID)
        ch |= setText(p.ssid, w.SSID);
    // An empty user name or password element keeps the stored one, unlike an empty SSID, which
    // clears the field.
    if (s.Username && w.Username[0])
        ch |= setText(p.username, w.Username);
    if (s.Password && w.Password[0])
        ch |= setText(p.password, w.Password);
    // Each call stands in its own |= statement so that it runs whatever has changed before it.
    ch |= mergeKeys(p, w, s);
    ch |= mergeChannels(p, adv, s);
    return ch;
}

// Static addresses are taken only while the profile is static.
bool mergeNetwork(NetworkProfile& n, const XmlNetworkArea& x, const XmlNetworkSeen& s) {
    bool ch = false;
    // The record stores the opposite of the file's flag: DHCPEnabled "Yes" becomes useStaticDhcp
    // 0. An unknown value keeps the present mode.
    if (s.DHCPEnabled && x.DHCPEnabled != XML_UNKNOWN)
        ch |= setIf(n.useStaticDhcp, isYes(x.DHCPEnabled) ? 0u : 1u);
    // Tested after the flag is merged, so one file can switch the profile to static and bring its
    // addresses. With DHCP on, the addresses in the file are ignored and the stored ones stay.
    if (n.useStaticDhcp) {
        if (s.IPAddress)
            ch |= setAddress(n.ipAddr, x.IPAddress);
        if (s.SubnetMask)
            ch |= setAddress(n.subnetMask, x.SubnetMask);
        // DefaultGateway and GatewayAddress1 both land in gateways[0]. The numbered one is merged
        // later and wins when both are present.
        if (s.DefaultGateway)
            ch |= setAddress(n.gateways[0], x.DefaultGateway);
        const uint8_t gwSeen[] = {s.GatewayAddress1, s.GatewayAddress2, s.GatewayAddress3,
                                  s.GatewayAddress4, s.GatewayAddress5};
        const char* gw[] = {x.GatewayAddress1, x.GatewayAddress2, x.GatewayAddress3,
                            x.GatewayAddress4, x.GatewayAddress5};
        for (int i = 0; i < 5; ++i)
            if (gwSeen[i])
                ch |= setAddress(n.gateways[i], gw[i]);
        // The same overlap for DNS: the primary and secondary servers share slots 0 and 1 with
        // DNSServer1 and DNSServer2, which are merged after them.
        if (s.PrimaryDNSServer)
            ch |= setAddress(n.dnsServers[0], x.PrimaryDNSServer);
        if (s.SecondaryDNSServer)
            ch |= setAddress(n.dnsServers[1], x.SecondaryDNSServer);
        const uint8_t dnsSeen[] = {s.DNSServer1, s.DNSServer2, s.DNSServer3, s.DNSServer4,
                                   s.DNSServer5, s.DNSServer6, s.DNSServer7, s.DNSServer8};
        const char* dns[] = {x.DNSServer1, x.DNSServer2, x.DNSServer3, x.DNSServer4,
                             x.DNSServer5, x.DNSServer6, x.DNSServer7, x.DNSServer8};
        for (int i = 0; i < 8; ++i)
            if (dnsSeen[i])
                ch |= setAddress(n.dnsServers[i], dns[i]);
        if (s.DomainName)
            ch |= setText(n.domainName, x.DomainName);
    }
    if (s.AlternateTFTP)
        ch |= setFlag(n.useStaticTftp, x.AlternateTFTP);
    // As with the static addresses, the flag merged just above decides whether the servers are
    // taken.
    if (n.useStaticTftp) {
        if (s.TFTPServer1)
            ch |= setAddress(n.tftpServers[0], x.TFTPServer1);
        if (s.TFTPServer2)
            ch |= setAddress(n.tftpServers[1], x.TFTPServer2);
    }
    return ch;
}

// Merges area a of the file into record slot idx. The two are independent: the first area with
// ProfileNumber 3 goes to slot 2, while its presence flags are still those of area 0. The order of
// the steps matters for prompt mode, which concerns slot 0 only.
void mergeProfile(Merge& m, int a, int idx) {
    PhoneConfig& rec = m.rec;
    const XmlProfileArea& x = area(m.x, a);
    const XmlProfileSeen& ps = m.seen.profile[a];
    WlanProfile& p = rec.wlanProfiles[idx];
    // A new name counts as a change, but not as a WLAN change.
    if (ps.ProfileName)
        m.changed |= setText(rec.profileNames[idx], x.ProfileName);
    bool wlan = false;
    if (ps.ProfileEnabled)
        wlan |= setIf(p.enabled, static_cast<uint8_t>(isYes(x.ProfileEnabled) ? 1 : 0));
    const bool first = idx == 0;
    // Prompt mode as it stood before this import. The prompted credentials go into the profile
    // first, so that a user name or password in the file overrides them and an absent one leaves
    // them in force. If they differ from the profile's, that is itself a WLAN change.
    if (first && rec.misc.promptMode) {
        wlan |= setText(p.username, rec.promptCredentials[0]);
        wlan |= setText(p.password, rec.promptCredentials[1]);
    }
    wlan |= mergeWlan(p, x.WLANSettings, m.seen.wlan[a]);
    // Every imported profile is what a store and a load of it would give.
    cfgRebuildWlanProfile(rec, idx);
    // The verdict comes from the merge steps above; whatever the rebuild alters does not count by
    // itself.
    if (wlan) {
        m.changed = true;
        m.wlanChanged = true;
    }
    // Handled after the credentials, so the test at the top saw the old mode and the copy back
    // below sees the new one.
    if (first && m.seen.wlan[a].PromptMode) {
        const uint32_t on = std::strcmp(x.WLANSettings.PromptMode, "Yes") == 0 ? 1u : 0u;
        if (setIf(rec.misc.promptMode, on)) {
            m.changed = true;
            m.event(CONFIG_MISC_EVENT);
        }
    }
    // Copies the merged credentials back, so that the next import in prompt mode does not load
    // outdated ones over the profile. When this file has just turned the mode on, this fills them
    // for the first time; when it has turned it off, they stay as they were.
    if (first && rec.misc.promptMode) {
        m.changed |= setText(rec.promptCredentials[0], p.username);
        m.changed |= setText(rec.promptCredentials[1], p.password);
    }
    if (mergeNetwork(rec.networkProfiles[idx], x.NetworkSettings, m.seen.network[a])) {
        m.changed = true;
        // A selection in the environment takes precedence if it is a valid slot; otherwise the
        // record's own is used.
        int selected = m.env.selectedProfile >= 0 && m.env.selectedProfile < kCfgProfileCount
                           ? m.env.selectedProfile
                           : rec.selectedProfile;
        // Only the profile in use is announced. A change to another or a disabled profile still
        // counts in the result, but sends no event.
        if (selected == idx && p.enabled)
            m.event(CONFIG_NETWORK_USER_EVENT);
    }
}

void mergeProfiles(Merge& m) {
    for (int a = 0; a < kCfgProfileCount; ++a) {
        const int32_t number = area(m.x, a).ProfileNumber;
        // -1 ends the list, while any other invalid number, such as the 0 of an absent element,
        // skips just that area. If two areas carry the same number, both are merged and the later
        // one wins where they overlap.
        if (number == -1)
            break;
        if (validNumber(number))
            mergeProfile(m, a, number - 1);
    }
}

// Follows the rules of mergeNetwork: the DHCP flag is stored inverted, an unknown value keeps the
// mode, and addresses are merged only when the resulting mode is static.
bool mergeUsb(USBSettings& u, const XmlUsbArea& x, const XmlUsbSeen& s) {
    bool ch = false;
    if (s.DHCPEnabled && x.DHCPEnabled != XML_UNKNOWN)
        ch |= setIf(u.useStaticDhcp, isYes(x.DHCPEnabled) ? 0u : 1u);
    if (!u.useStaticDhcp)
        return ch;
    if (s.IPAddress)
        ch |= setAddress(u.ipAddr, x.IPAddress);
    if (s.SubnetMask)
        ch |= setAddress(u.subnetMask, x.SubnetMask);
    const uint8_t gwSeen[] = {s.GatewayAddress1, s.GatewayAddress2, s.GatewayAddress3,
                              s.GatewayAddress4, s.GatewayAddress5};
    const char* gw[] = {x.GatewayAddress1, x.GatewayAddress2, x.GatewayAddress3,
                        x.GatewayAddress4, x.GatewayAddress5};
    for (int i = 0; i < 5; ++i)
        if (gwSeen[i])
            ch |= setAddress(u.gateways[i], gw[i]);
    const uint8_t dnsSeen[] = {s.DNSServer1, s.DNSServer2, s.DNSServer3, s.DNSServer4,
                               s.DNSServer5, s.DNSServer6, s.DNSServer7, s.DNSServer8};
    const char* dns[] = {x.DNSServer1, x.DNSServer2, x.DNSServer3, x.DNSServer4,
                         x.DNSServer5, x.DNSServer6, x.DNSServer7, x.DNSServer8};
    for (int i = 0; i < 8; ++i)
        if (dnsSeen[i])
            ch |= setAddress(u.dnsServers[i], dns[i]);
    return ch;
}

// promptMode lives in the same settings but is merged by mergeProfile. One import can therefore
// send CONFIG_MISC_EVENT twice, once from there and once for this group.
bool mergeMisc(MiscSettings& m, const XmlSystemArea& x, const XmlMiscSeen& s) {
    bool ch = false;
    if (s.GreetingMessage)
        ch |= setText(m.greetingMsg, x.GreetingMessage);
    if (s.WelcomeMessage)
        ch |= setText(m.welcomeMsg, x.WelcomeMessage);
    if (s.LanguageChoice)
        ch |= setIf(m.languageChoice, x.LanguageChoice);
    if (s.XNPEnabled)
        ch |= setFlag(m.xnp_enabled, x.XNPEnabled);
    if (s.AdminPassword)
        ch |= setText(m.adminPassword, x.AdminPassword);
    if (s.MWIEnabled)
        ch |= setFlag(m.mwi_enabled, x.MWIEnabled);
    if (s.NetworkLEDEnabled)
        ch |= setFlag(m.network_led_enabled, x.NetworkLEDEnabled);
    return ch;
}

bool mergeTrace(SyslogSettings& t, const XmlTraceArea& x, const XmlTraceSeen& s) {
    bool ch = false;
    if (s.NumberOfFiles) {
        // num_files counts the files beyond the current one; 0 would wrap it.
        if (x.NumberOfFiles >= 1 && x.NumberOfFiles <= 65536)
            ch |= setIf(t.num_files, static_cast<uint16_t>(x.NumberOfFiles - 1));
        else
            syslog(LOG_ERR, "Invalid number of log files: %u", x.NumberOfFiles);
    }
    // The destination is 3 with remote syslog on and 1 with it off; an unknown value leaves it
    // alone.
    if (s.EnableRemoteSyslog && x.EnableRemoteSyslog != XML_UNKNOWN)
        ch |= setIf(t.destination, static_cast<uint16_t>(isYes(x.EnableRemoteSyslog) ? 3 : 1));
    if (s.RemoteAddress)
        ch |= setAddress(t.remote_addr, x.RemoteAddress);
    // Only the 16-bit limit is enforced here. The narrower range in fault applies only while
    // remote syslog is enabled, so a file that has it off can store port 80.
    if (s.RemotePort) {
        if (x.RemotePort <= 65535)
            ch |= setIf(t.remot_port, static_cast<uint16_t>(x.RemotePort));
        else
            syslog(LOG_ERR, "Invalid remote syslog port: %u", x.RemotePort);
    }
    if (s.KernelLevel)
        ch |= setIf(t.kernel_level, levelOf(x.KernelLevel));
    // The level elements are driven by a table instead of named one by one. offset is a byte
    // position in XmlTraceArea and seen one in XmlTraceSeen, so kXmlTraceLevels must be kept in
    // step with the layout of both structs.
    const auto* area = reinterpret_cast<const char*>(&x);
    const auto* flags = reinterpret_cast<const uint8_t*>(&s);
    for (const XmlTraceLevelElement& e : kXmlTraceLevels) {
        if (!flags[e.seen])
            continue;
        const uint16_t level = levelOf(area + e.offset);
        // One element can govern several trace slots; each of them gets the same level.
        for (int i = 0; i < e.slotCount; ++i)
            ch |= setIf(t.trace_level[e.slots[i]], level);
    }
    return ch;
}

// RingType "a:b:..." names the default ring, then the line rings, in order.
void mergeRings(GlobalModeSettings& g, const char* ringType) {
    // With "a:b", ring 0 becomes "a", ring 1 becomes "b" and rings 2 to 6 keep their names. An
    // empty part, as in "a::c", clears its ring, and names beyond the seventh are ignored.
    const char* p = ringType;
    for (int i = 0; i < 7; ++i) {
        const char* end = std::strchr(p, ':');
        size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
        // Zeroed, and filled to one byte less than its size, so a long name is cut but stays
        // terminated and no remains of the old name are left behind it.
        char name[sizeof g.rings[i]] = {};
        std::memcpy(name, p, n < sizeof name - 1 ? n : sizeof name - 1);
        std::memcpy(g.rings[i], name, sizeof name);
        if (!end)
            break;
        p = end + 1;
    }
}

bool mergeGlobalMode(GlobalModeSettings& g, const XmlPhoneSettingsArea& x,
                     const XmlGlobalModeSeen& s) {
    bool ch = false;
    // One row per 16-bit setting. field is a reference into the record, so the loop below writes
    // straight through it.
    struct U16 {
        uint8_t seen;
        uint16_t& field;
        uint16_t value;
    };
    const U16 words[] = {
        {s.SpeakerVolume, g.speakerVolume, x.SpeakerVolume},
        {s.HandsetVolume, g.handsetVolume, x.HandsetVolume},
        {s.HeadsetVolume, g.headsetVolume, x.HeadsetVolume},
        {s.DocSpeakerVolume, g.docSpeakerVolume, x.DocSpeakerVolume},
        {s.DocRingVolume, g.docRingVolume, x.DocRingVolume},
        {s.DocRingType, g.docRingType, x.DocRingType},
        {s.LCDBrightness, g.lcdBrightness, x.LCDBrightness},
        {s.ScreenSaverTimeout, g.screenSaverTimeout, x.ScreenSaverTimeout},
        {s.AutoKeypadLockTimeout, g.autoKeypadLockTimeout, x.AutoKeypadLockTimeout},
        {s.RingVolume, g.ringVolume, x.RingVolume},
        {s.KeypadTone, g.keypadTone, x.KeypadTone},
        {s.AlertPattern, g.alertPattern, x.AlertPattern},
        {s.VibrateMode, g.vibrateMode, x.VibrateMode},
        {s.SilentMode, g.silentMode, x.SilentMode},
    };
    for (const U16& w : words)
        if (w.seen)
            ch |= setIf(w.field, w.value);
    if (s.AnyKeyAnswer)
        ch |= setFlag(g.anyKeyAnswer, x.AnyKeyAnswer);
    if (s.LEDIndicatorOff)
        ch |= setFlag(g.LEDindicator, x.LEDIndicatorOff);
    if (s.RingOutput)
        ch |= setIf(g.ringOutput, x.RingOutput);
    // The ring names do not count as a change.
    if (s.RingType)
        mergeRings(g, x.RingType);
    return ch;
}

bool mergeWavelink(WavelinkSettings& w, const XmlWavelinkArea& x, const XmlWavelinkSeen& s) {
    bool ch = false;
    if (s.Enable)
        ch |= setFlag(w.enable, x.Enable);
    if (s.UseAlternateServer)
        ch |= setFlag(w.useAltServer, x.UseAlternateServer);
    if (s.AlternateServer)
        ch |= setText(w.altServer, x.AlternateServer);
    // Names and values alternate, so custom[0] is CustomName1, custom[1] is CustomValue1 and
    // custom[2] is CustomName2. Both lists must keep this order.
    const uint8_t seen[] = {s.CustomName1, s.CustomValue1, s.CustomName2, s.CustomValue2,
                            s.CustomName3, s.CustomValue3, s.CustomName4, s.CustomValue4};
    const char* values[] = {x.CustomName1, x.CustomValue1, x.CustomName2, x.CustomValue2,
                            x.CustomName3, x.CustomValue3, x.CustomName4, x.CustomValue4};
    for (int k = 0; k < 8; ++k)
        if (seen[k])
            ch |= setText(w.custom[k], values[k]);
    return ch;
}

// Runs the groups in sequence and boils the outcome down to one code. Nothing in here can fail or
// roll back; refusal has to happen before it is called.
int merge(Merge& m) {
    PhoneConfig& rec = m.rec;
    mergeProfiles(m);
    // In this order, each announced once it is merged.
    auto group = [&m](bool changed, uint32_t subId) {
        // The merge call is an argument of group, so it has finished by the time this runs, and
        // the receiver of the event finds the new values in the record.
        if (!changed)
            return;
        m.changed = true;
        m.event(subId);
    };
    group(mergeUsb(rec.usb, m.x.USBSettings, m.seen.usb), CONFIG_USB_EVENT);
    group(mergeMisc(rec.misc, m.x.SystemSettings, m.seen.misc), CONFIG_MISC_EVENT);
    group(mergeTrace(rec.syslog, m.x.TraceSettings, m.seen.trace), CONFIG_SYSLOG_EVENT);
    group(mergeGlobalMode(rec.globalMode, m.x.PhoneSettings, m.seen.globalMode),
          CONFIG_GLOBAL_MODE_EVENT);
    const XmlPeriodSeen& period = m.seen.period;
    if (period.PeriodConfig || period.domain24 || period.domain5)
        syslog(LOG_INFO, "GlobalWlanSettings read; they change nothing");
    group(mergeWavelink(rec.wavelink, m.x.WavelinkSettings, m.seen.wavelink),
          CONFIG_WAVELINK_EVENT);
    // A WLAN change outranks the others. It has no event of its own in mergeProfile, so this code
    // is how the caller learns of it. The unchanged code does not promise an untouched record,
    // since ring names may have been written and profiles rebuilt.
    return m.wlanChanged ? XML_IMPORT_WLAN_CHANGED
           : m.changed   ? XML_IMPORT_CHANGED
                         : XML_IMPORT_UNCHANGED;
}

// The parse record and its flags hold credentials: cleared before they go.
struct ParseArea {
    XmlPhoneConfigRecord x;
    XmlImportSeen seen;
    // Runs on every way out of importXmlConfigText, the refusals included. It overwrites the
    // members as raw bytes, so they must stay plain data that own nothing.
    ~ParseArea() { explicit_bzero(this, sizeof *this); }
};

}  // namespace

int importXmlConfigText(PhoneConfig& rec, const char* name, const char* text, size_t len,
                        const XmlImportEnv& env) {
    // make_unique value-initialises the area, so record and flags start zeroed.
    auto area = std::make_unique<ParseArea>();
    // The hooks mark elements as present in area->seen while the parser runs, so the area has to
    // outlive the parse context.
    XmlSeenHooks hooks = xmlImportHooks(&area->seen);
    XmlParseContext* ctx = createXmlParseContext(&hooks, env.parserOut);
    if (!ctx) {
        syslog(LOG_ERR, "Unable to parse the phone config XML file: %s\n", name);
        return XML_IMPORT_REFUSED;
    }
    int p = parseXmlText(name, text, len, ctx, XmlPhoneConfigObject, &area->x, sizeof area->x,
                         nullptr);
    // The error text is fetched from the context, so it must be logged before the context is
    // released.
    if (p != 0) {
        syslog(LOG_ERR, "Unable to parse the phone config XML file: %s\n", name);
        syslog(LOG_ERR, "%s", xmlParseError(ctx));
    }
    releaseXmlParseContext(ctx);
    if (p != 0)
        return XML_IMPORT_REFUSED;
    char msg[128];
    // The last point at which the import can be refused. The record has not been touched yet, so a
    // file that breaks a rule leaves it entirely as it was.
    if (const char* why = fault(area->x, msg, sizeof msg)) {
        syslog(LOG_ERR, "%s", why);
        return XML_IMPORT_REFUSED;
    }
    Merge m{rec, area->x, area->seen, env};
    int r = merge(m);
    // The request fails then: its reason is logged as a failure's is.
    if (r == XML_IMPORT_UNCHANGED)
        syslog(LOG_ERR, "XML import of %s: nothing changed", name);
    return r;
}

// Decrypts the container, strips the wrapper and hands the text on. Each stage logs its own
// failure, and all of them end in XML_IMPORT_REFUSED.
int importXmlConfigData(PhoneConfig& rec, const char* name, const EncCfgKey& wrap,
                        const uint8_t* container, size_t len, const XmlImportEnv& env) {
    XmlCfgBuffer plain;
    int d = encCfgOpen(name, wrap, container, len, plain);
    if (d != ENCCFG_OK) {
        syslog(LOG_ERR, "Unabled to decrypt xml file: %d\n", d);
        xmlCfgBufferFree(plain);
        return XML_IMPORT_REFUSED;
    }
    // After unwrapping, text points into plain's buffer and not to a copy, so plain may be freed
    // only once the import has returned.
    const uint8_t* text = nullptr;
    size_t textLen = 0;
    int r = XML_IMPORT_REFUSED;
    if (unwrapXmlData(name, plain.data, plain.len, &text, &textLen) == 0)
        r = importXmlConfigText(rec, name, reinterpret_cast<const char*>(text), textLen, env);
    xmlCfgBufferFree(plain);
    return r;
}

int importXmlConfig(PhoneConfig& rec, const char* path, const XmlImportEnv& env) {
    // A null path takes the same exit and the same message as one that is too long.
    if (!path || std::strlen(path) > kXmlCfgMaxPath) {
        syslog(LOG_ERR, "Import xml path is too long");
        return XML_IMPORT_REFUSED;
    }
    XmlCfgBuffer container;
    EncCfgKey key{};
    int r = XML_IMPORT_REFUSED;
    // The chain has no early return, so success and failure alike reach the clean-up below it. %m
    // prints errno, so nothing that could alter it may come between the read and this log call.
    if (xmlCfgReadFile(path, kEncCfgMaxFileSize, container) != 0)
        syslog(LOG_ERR, "Unable to open the xml file %s: %m\n", path);
    else if (encCfgWrappingKey(key) != 0)
        syslog(LOG_ERR, "Unabled to decrypt xml file: %d\n", ENCCFG_UNWRAP_FAILED);
    else
        r = importXmlConfigData(rec, path, key, container.data, container.len, env);
    // The wrapping key is wiped on every path that declared it, also when fetching it failed
    // halfway.
    explicit_bzero(&key, sizeof key);
    xmlCfgBufferFree(container);
    return r;
}
