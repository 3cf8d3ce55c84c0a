// The PhoneConfigXml document, written line by line with the indentation
// other handsets read, then wrapped, sealed and written as one container.
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cfg_record.h"
#include "xml_cfg_internal.h"
#include "xml_cfg_names.h"

namespace {

// Turns a configuration record into XML text and stores it as a sealed container. xmlCfgBuildText
// walks the record section by section, and the small element writers all send their output through
// one TextOut into the caller's buffer. The ok flag stays false after a failed append and turns
// later writes into no-ops, so the writers need no checks of their own and the result is tested
// once at the end. exportXmlConfig then wraps, fetches the key, seals and writes, going on only
// while each step succeeds, and wipes the key and buffers afterwards.
struct TextOut {
    XmlCfgBuffer& b;
    bool ok = true;

    void raw(const char* s, size_t n) {
        if (ok && !xmlCfgAppend(b, s, n))
            ok = false;
    }
    void str(const char* s) { raw(s, std::strlen(s)); }
    // n must not exceed the length of kSpaces, because raw copies n bytes without a check. The
    // deepest indent used here is 20.
    void indent(int n) {
        static const char kSpaces[] = "                        ";
        raw(kSpaces, static_cast<size_t>(n));
    }
    // At most max bytes of s, as XML character data.
    void escaped(const char* s, size_t max);
};

// Length of the well-formed UTF-8 character at s (n bytes left) that XML
// may carry, or 0.
size_t utf8Char(const unsigned char* s, size_t n) {
    unsigned c = s[0];
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF are continuation
    // bytes, so both give length 0.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || c > 0xF4 || len > n)
        return 0;
    // The mask keeps the payload bits of the lead byte, 0x0F for length 3. Bytes E2 82 AC go from
    // 0x2 to 0x82 to 0x20AC.
    uint32_t cp = c & (0x7Fu >> len);
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (s[i] & 0x3Fu);
    }
    // Smallest code point for each length, indexed by len. It rejects overlong forms: E0 80 80
    // decodes to 0, below the 0x800 that three bytes require.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE ||
        cp == 0xFFFF)
        return 0;
    return len;
}

// Markup characters become references, and so do tab and line ends (a parser
// would fold a raw CR); what XML cannot carry at all (other control
// characters, bytes that are not UTF-8) is written as '?'.
void TextOut::escaped(const char* s, size_t max) {
    const auto* u = reinterpret_cast<const unsigned char*>(s);
    // strnlen keeps the read inside a field that is full to its last byte with no terminator. A
    // character cut off at that end becomes one '?' for each byte left of it.
    size_t n = strnlen(s, max);
    size_t i = 0;
    while (i < n) {
        unsigned c = u[i];
        const char* ref = nullptr;
        switch (c) {
        case '&': ref = "&amp;"; break;
        case '<': ref = "&lt;"; break;
        case '>': ref = "&gt;"; break;
        case '"': ref = "&quot;"; break;
        case '\'': ref = "&apos;"; break;
        case '\t': ref = "&#9;"; break;
        case '\n': ref = "&#10;"; break;
        case '\r': ref = "&#13;"; break;
        default: break;
        }
        if (ref) {
            str(ref);
            ++i;
        } else if (c < 0x20) {
            raw("?", 1);
            ++i;
        } else if (c < 0x80) {
            raw(s + i, 1);
            ++i;
        } else if (size_t len = utf8Char(u + i, n - i)) {
            raw(s + i, len);
            i += len;
        } else {
            raw("?", 1);
            ++i;
        }
    }
}

// The text goes out as it stands, so the caller must pass finished markup.
void line(TextOut& o, int indent, const char* text) {
    o.indent(indent);
    o.str(text);
    o.raw("\n", 1);
}

void openTag(TextOut& o, int indent, const char* name) {
    o.indent(indent);
    o.raw("<", 1);
    o.str(name);
    o.raw(">\n", 2);
}

void closeTag(TextOut& o, int indent, const char* name) {
    o.indent(indent);
    o.raw("</", 2);
    o.str(name);
    o.raw(">\n", 2);
}

// <name>value</name>, the value escaped.
void text(TextOut& o, int indent, const char* name, const char* value, size_t max) {
    o.indent(indent);
    o.raw("<", 1);
    o.str(name);
    o.raw(">", 1);
    o.escaped(value, max);
    o.raw("</", 2);
    o.str(name);
    o.raw(">\n", 2);
}

// Takes the bound from the array itself, so a fixed-size field of the record cannot be read past
// its end.
template <size_t N>
void text(TextOut& o, int indent, const char* name, const char (&value)[N]) {
    text(o, indent, name, value, N);
}

// A value that needs no escaping (numbers, fixed names).
void plain(TextOut& o, int indent, const char* name, const char* value) {
    text(o, indent, name, value, std::strlen(value));
}

void number(TextOut& o, int indent, const char* name, long long v) {
    // The longest long long takes 20 characters with its sign, plus the terminator.
    char b[24];
    std::snprintf(b, sizeof b, "%lld", v);
    plain(o, indent, name, b);
}

void yesNo(TextOut& o, int indent, const char* name, bool yes) {
    plain(o, indent, name, yes ? "Yes" : "No");
}

// "%d.%d.%d.%d" of the four bytes in network order, empty for 0.
void address(TextOut& o, int indent, const char* name, uint32_t a) {
    char b[16] = "";
    if (a != 0) {
        const auto* p = reinterpret_cast<const uint8_t*>(&a);
        std::snprintf(b, sizeof b, "%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
    }
    plain(o, indent, name, b);
}

void level(TextOut& o, int indent, const char* name, unsigned v) {
    plain(o, indent, name, xmlCfgLevelName(v));
}

void channel(TextOut& o, const char* band, int number, uint8_t power) {
    char b[96];
    // The low five bits are the power and bit 0x40 the switch: 0x0C gives maxTxPower 12 and "No",
    // 0xC9 gives 9 and "Yes". The other two bits are not written.
    std::snprintf(b, sizeof b, "<%sChannel%d maxTxPower=\"%d\" enabled=\"%s\"/>", band, number,
                  power & 0x1F, (power & 0x40) ? "Yes" : "No");
    line(o, 20, b);
}

void credentials(TextOut& o, const PhoneConfig& rec, int i) {
    const WlanProfile& p = rec.wlanProfiles[i];
    text(o, 16, "Username", p.username);
    text(o, 16, "Password", p.password);
    // The record has one prompt setting, which the file carries under the first profile; the
    // others say "No". If the first profile does not export its credentials, the setting is absent
    // from the file.
    yesNo(o, 16, "PromptMode", i == 0 && rec.misc.promptMode != 0);
    if (p.keyFormat & CFG_KEYFMT_PSK_HEX)
        plain(o, 16, "PreSharedKeyType", "Hex");
    else
        plain(o, 17, "PreSharedKeyType", "ASCII");
    text(o, 16, "PreSharedKeyValue", p.preSharedKey);
    plain(o, 16, "WepKeysType", (p.keyFormat & CFG_KEYFMT_WEP_ASCII) ? "ASCII" : "Hex");
    // Stored from zero, written from one: 0 becomes 1. The value is widened before the addition so
    // that the largest one cannot wrap to 0.
    number(o, 16, "WepKeysTxKey", static_cast<long long>(p.wepTxKey) + 1);
    for (int k = 0; k < 4; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "WepKey%dLength", k + 1);
        number(o, 16, name, p.wepKeys[k].keyLength);
        std::snprintf(name, sizeof name, "WepKey%dValue", k + 1);
        text(o, 16, name, p.wepKeys[k].keyValue);
    }
}

void wlanSettings(TextOut& o, const PhoneConfig& rec, int i) {
    const WlanProfile& p = rec.wlanProfiles[i];
    openTag(o, 12, "WLANSettings");
    text(o, 16, "SSID", p.ssid);
    // An index outside the list comes out as "Invalid" and does not stop the export.
    plain(o, 16, "WLANMode", xmlCfgName(kXmlWlanModes, p.wlanMode));
    // A fixed text with no field of the record behind it.
    plain(o, 16, "SingleAccessPoint", "No");
    // Values other than 3 share one text, so 0 and 1 cannot be told apart in the file.
    plain(o, 16, "CallPowerSaveMode", p.callPowerSave == 3 ? "None" : "U-APSD/PS-POLL");
    plain(o, 16, "AuthenticationMode", xmlCfgName(kXmlAuthModes, p.authMode));
    // With the flag at 0 the elements are left out altogether, not written empty, while the rest
    // of the profile is still exported.
    if (p.exportCredentials != 0)
        credentials(o, rec, i);
    openTag(o, 16, "AdvancedWLANSettings");
    // The cast makes values from 0x80000000 up appear as negative numbers, 0xFFFFFFFF as -1.
    number(o, 20, "MinimumPhyRate", static_cast<int32_t>(p.minPhyRate));
    char f[64];
    // Six decimals, so 1.25 becomes "1.250000". Even the largest float, with 39 digits before the
    // point, fits in 64 bytes.
    std::snprintf(f, sizeof f, "%f", static_cast<double>(p.surplusBandwidth));
    plain(o, 20, "SurplusBandwidth", f);
    plain(o, 20, "AntennaSelectionA", xmlCfgName(kXmlAntennas, p.antennaA));
    plain(o, 20, "AntennaSelectionG", xmlCfgName(kXmlAntennas, p.antennaG));
    openTag(o, 20, "GPowerSettings");
    for (int n = 1; n <= kXmlGChannelCount; ++n)
        channel(o, "G", n, p.channelPower[n - 1]);
    closeTag(o, 20, "GPowerSettings");
    openTag(o, 20, "APowerSettings");
    // The 5 GHz channels are not contiguous, so they come from the list: channel 36 reads element
    // 49, channel 161 element 174.
    for (uint8_t c : kXmlAChannels)
        channel(o, "A", c, p.channelPower[c + 13]);
    closeTag(o, 20, "APowerSettings");
    closeTag(o, 16, "AdvancedWLANSettings");
    closeTag(o, 12, "WLANSettings");
}

void networkSettings(TextOut& o, const NetworkProfile& n) {
    openTag(o, 12, "NetworkSettings");
    // The sense is reversed: the record flags a static address, the file says whether DHCP is on,
    // so 0 is written as "Yes".
    yesNo(o, 16, "DHCPEnabled", n.useStaticDhcp == 0);
    address(o, 16, "IPAddress", n.ipAddr);
    address(o, 16, "SubnetMask", n.subnetMask);
    address(o, 16, "DefaultGateway", n.gateways[0]);
    address(o, 16, "PrimaryDNSServer", n.dnsServers[0]);
    address(o, 16, "SecondaryDNSServer", n.dnsServers[1]);
    text(o, 16, "DomainName", n.domainName);
    yesNo(o, 16, "AlternateTFTP", n.useStaticTftp != 0);
    address(o, 16, "TFTPServer1", n.tftpServers[0]);
    address(o, 16, "TFTPServer2", n.tftpServers[1]);
    closeTag(o, 12, "NetworkSettings");
}

void profiles(TextOut& o, const PhoneConfig& rec) {
    openTag(o, 4, "ProfileSettings");
    for (int i = 0; i < kCfgProfileCount; ++i) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "Profile%d", i + 1);
        openTag(o, 7, tag);
        number(o, 11, "ProfileNumber", i + 1);
        // The names live outside the profile structures; the index i ties together profileNames,
        // wlanProfiles and networkProfiles.
        text(o, 11, "ProfileName", rec.profileNames[i]);
        yesNo(o, 11, "ProfileEnabled", rec.wlanProfiles[i].enabled != 0);
        wlanSettings(o, rec, i);
        networkSettings(o, rec.networkProfiles[i]);
        closeTag(o, 7, tag);
    }
    closeTag(o, 4, "ProfileSettings");
}

void usb(TextOut& o, const USBSettings& u) {
    openTag(o, 4, "USBSettings");
    yesNo(o, 8, "DHCPEnabled", u.useStaticDhcp == 0);
    address(o, 8, "IPAddress", u.ipAddr);
    address(o, 8, "SubnetMask", u.subnetMask);
    closeTag(o, 4, "USBSettings");
}

void trace(TextOut& o, const SyslogSettings& s) {
    openTag(o, 4, "TraceSettings");
    // The file holds the stored number plus one, so 4 is written as 5.
    number(o, 8, "NumberOfFiles", static_cast<long long>(s.num_files) + 1);
    // Destinations other than 3 are written as "No", but the remote address and port follow in
    // either case.
    yesNo(o, 8, "EnableRemoteSyslog", s.destination == 3);
    address(o, 8, "RemoteAddress", s.remote_addr);
    number(o, 8, "RemotePort", s.remot_port);
    level(o, 8, "KernelLevel", s.kernel_level);
    // The first slot speaks for its whole group. For WirelessLevel that is slot 9, and a different
    // level in slot 12 is lost.
    for (const XmlTraceLevelElement& e : kXmlTraceLevels)
        level(o, 8, e.name, s.trace_level[e.slots[0]]);
    closeTag(o, 4, "TraceSettings");
}

void wavelink(TextOut& o, const WavelinkSettings& w) {
    openTag(o, 4, "WavelinkSettings");
    yesNo(o, 8, "Enable", w.enable != 0);
    yesNo(o, 8, "UseAlternateServer", w.useAltServer != 0);
    text(o, 8, "AlternateServer", w.altServer);
    for (int k = 0; k < 8; ++k) {
        char name[16];
        // Even elements are names and odd ones values, in pairs: 0 and 1 give CustomName1 and
        // CustomValue1, 6 and 7 give CustomName4 and CustomValue4.
        std::snprintf(name, sizeof name, k % 2 ? "CustomValue%d" : "CustomName%d", k / 2 + 1);
        text(o, 8, name, w.custom[k]);
    }
    closeTag(o, 4, "WavelinkSettings");
}

}  // namespace

// Appends to out without clearing it first. On -1 the buffer may hold part of a document, so the
// caller has to free it after a failure as well.
int xmlCfgBuildText(const PhoneConfig& rec, XmlCfgBuffer& out) {
    TextOut o{out};
    line(o, 0, "<VarloMoskPhoneConfig version=\"1\">");
    profiles(o, rec);
    usb(o, rec.usb);
    trace(o, rec.syslog);
    wavelink(o, rec.wavelink);
    line(o, 0, "</VarloMoskPhoneConfig>");
    return o.ok ? 0 : -1;
}

int exportXmlConfig(const PhoneConfig& rec, const char* path) {
    // Checked before any buffer exists, so this return has nothing to clean up. A null path is
    // refused here too, with the same message.
    if (!path || std::strlen(path) > kXmlCfgMaxPath) {
        syslog(LOG_ERR, "Export xml path is too long");
        return -1;
    }
    XmlCfgBuffer textBuf, wrapped, container;
    EncCfgKey key{};
    int r = -1;
    // The || matters: wrapping runs only on text that was built completely.
    if (xmlCfgBuildText(rec, textBuf) != 0 || wrapXmlData(textBuf.data, textBuf.len, wrapped) != 0) {
        syslog(LOG_ERR, "Unable to build the xml export of %s", path);
    } else if (encCfgWrappingKey(key) != 0) {
        syslog(LOG_ERR, "Unabled to encrypt xml file: %d\n", ENCCFG_KEY_FAILED);
    } else if (int e = encCfgSeal(key, wrapped.data, wrapped.len, container); e != ENCCFG_OK) {
        syslog(LOG_ERR, "Unabled to encrypt xml file: %d\n", e);
    } else {
        const XmlCfgWriteMessages msg{"Unable to open file %s for export xml",
                                      "Unable to rename encrypted xml file",
                                      "Unable to unlink encrypt xml file"};
        // The target path is touched in this last step alone, so a failure to build, fetch the key
        // or seal leaves an existing file as it was.
        r = xmlCfgWriteWhole(path, container.data, container.len, msg) ? 0 : -1;
    }
    // Reached after success and failure alike. Buffers that an earlier failure left unfilled are
    // harmless here, because xmlCfgBufferFree skips a null pointer.
    explicit_bzero(&key, sizeof key);
    xmlCfgBufferFree(textBuf);
    xmlCfgBufferFree(wrapped);
    xmlCfgBufferFree(container);
    return r;
}
