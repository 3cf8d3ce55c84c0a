// Records, documents, keys and log capture shared by the xmlcfg tests.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <syslog.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "airlink.h"
#include "cfg_image.h"
#include "xml_cfg.h"

namespace xmlcfgtest {

using Bytes = std::vector<uint8_t>;

// Supplies the inputs of the xmlcfg tests and collects what the code under test gives back. A
// filled record becomes document text through textOf, while doc builds a document around a body
// written by hand. Text then goes to importText, with an Events object gathering the
// notifications, or to sealText to become a sealed container. Failed steps are reported with
// EXPECT, so the test carries on after one. LogCapture takes over stderr, so it must be created
// before the call whose log lines a test wants to see.
inline std::unique_ptr<PhoneConfig> defaults() {
    auto r = std::make_unique<PhoneConfig>();
    cfgInitDefaults(*r);
    for (int i = 0; i < kCfgProfileCount; ++i)
        wlanAPI_default_profile(&r->wlanProfiles[i], i);
    return r;
}

inline uint32_t ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// Every group the file carries set away from the defaults, four profiles
// allowed to export their credentials. The key formats keep to the bit of
// each profile's authMode, as a stored profile does.
inline std::unique_ptr<PhoneConfig> fullRecord() {
    auto r = defaults();
    for (int i = 0; i < kCfgProfileCount; ++i) {
        WlanProfile& p = r->wlanProfiles[i];
        std::snprintf(r->profileNames[i], sizeof r->profileNames[i], "Profile name %d", i + 1);
        p.enabled = i != 2;
        std::snprintf(p.ssid, sizeof p.ssid, "corp-net-%d", i + 1);
        p.wlanMode = static_cast<uint32_t>(i);
        p.antennaA = 0;
        p.antennaG = 1;
        // The export writes 3 as "None" and other values as "U-APSD/PS-POLL", so the second
        // profile covers one text and the rest the other.
        p.callPowerSave = i == 1 ? 3 : 0;
        p.minPhyRate = 11 + static_cast<uint32_t>(i);
        // 1.25, 2.25 and so on are exact in binary, so they survive the trip through decimal text
        // unchanged.
        p.surplusBandwidth = 1.25f + static_cast<float>(i);
        // Without this flag the export leaves out the whole credentials block, and the names and
        // keys set below would not reach the text.
        p.exportCredentials = 1;
        p.authMode = static_cast<uint32_t>(4 + i);  // EAP-FAST, Auto(AKM), EAP-TLS, PEAP
        std::snprintf(p.username, sizeof p.username, "user%d@corp", i + 1);
        std::snprintf(p.password, sizeof p.password, "eap-password-%d", i + 1);
        std::snprintf(p.preSharedKey, sizeof p.preSharedKey, "wpa-passphrase-%d", i + 1);
        p.keyFormat = p.authMode == CFG_AUTH_AUTO_AKM ? 0 : CFG_KEYFMT_WEP_ASCII;
        p.wepTxKey = static_cast<uint32_t>(i);
        const bool ascii = p.keyFormat & CFG_KEYFMT_WEP_ASCII;
        for (int k = 0; k < 4; ++k) {
            // The key text has to fit the length: 40 goes with 5 ASCII characters or 10 hex
            // digits, 128 with 13 characters or 26 digits.
            p.wepKeys[k].keyLength = k % 2 ? 128 : 40;
            std::strcpy(p.wepKeys[k].keyValue, ascii ? (k % 2 ? "abcdefghijklm" : "vwxyz")
                                                     : (k % 2 ? "0123456789abcdef0123456789"
                                                              : "0a1b2c3d4e"));
        }
        p.channelPower[0] = 0x0C;         // channel 1 off, 12 dBm
        // 0xC9 in all: the low five bits give 9 and bit 0x40 makes the export write enabled="Yes".
        // Bit 0x80 does not show in the text.
        p.channelPower[13] = 0xC0 | 9;    // channel 14 on
        p.channelPower[36 + 13] = 0x07;   // 36 off at 7 dBm
        NetworkProfile& n = r->networkProfiles[i];
        n.useStaticDhcp = static_cast<uint32_t>(i % 2);
        n.ipAddr = i % 2 ? ip("10.1.2.3") : 0;
        n.subnetMask = i % 2 ? ip("255.255.255.0") : 0;
        n.gateways[0] = i % 2 ? ip("10.1.2.1") : 0;
        n.dnsServers[0] = i % 2 ? ip("10.1.2.53") : 0;
        n.dnsServers[1] = i % 2 ? ip("10.1.3.53") : 0;
        if (i % 2)
            std::strcpy(n.domainName, "corp.example");
        n.useStaticTftp = i == 3;
        n.tftpServers[0] = i == 3 ? ip("10.1.2.69") : 0;
    }
    r->misc.promptMode = 0;
    r->usb.useStaticDhcp = 1;
    r->usb.ipAddr = ip("192.168.7.2");
    r->usb.subnetMask = ip("255.255.252.0");
    // The file counts from one, so this 4 is written as NumberOfFiles 5.
    r->syslog.num_files = 4;
    r->syslog.destination = 3;
    r->syslog.remote_addr = ip("10.9.9.9");
    r->syslog.remot_port = 1514;
    r->syslog.kernel_level = 5;
    const uint16_t levels[] = {6, 1, 7, 2, 4, 0, 5, 6};  // one per trace element
    // The same groups in the same order as kXmlTraceLevels, so keep the two in step. All slots of
    // a group get one level, because the export writes just the first slot: slots 2, 3 and 15
    // share level 6, and a mixed group would not survive a round trip.
    const int slots[][6] = {{2, 3, 15}, {4}, {6, 0, 1, 14, 11, 16}, {7}, {8}, {9, 12}, {10}, {5, 13}};
    const int counts[] = {3, 1, 6, 1, 1, 2, 1, 2};
    for (int e = 0; e < 8; ++e)
        for (int s = 0; s < counts[e]; ++s)
            r->syslog.trace_level[slots[e][s]] = levels[e];
    r->wavelink.enable = 0;
    r->wavelink.useAltServer = 1;
    std::strcpy(r->wavelink.altServer, "avalanche.corp.example");
    // Names and values alternate: element 0 is "name 1", element 1 "value 1", and element 7 "value
    // 4".
    for (int k = 0; k < 8; ++k)
        std::snprintf(r->wavelink.custom[k], sizeof r->wavelink.custom[k], "%s %d",
                      k % 2 ? "value" : "name", k / 2 + 1);
    return r;
}

// The static object outlives every call, so the reference can serve as sealText's default
// argument.
inline const EncCfgKey& testKey() {
    static const EncCfgKey k{{'t', 'e', 's', 't', '-', 'w', 'r', 'a', 'p', '-', 'k', 'e', 'y',
                              '-', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b',
                              'c', 'd', 'e', 'f', 'g', 0}};
    return k;
}

inline std::string textOf(const PhoneConfig& rec) {
    XmlCfgBuffer b;
    EXPECT_EQ(xmlCfgBuildText(rec, b), 0);
    std::string s(reinterpret_cast<const char*>(b.data), b.len);
    xmlCfgBufferFree(b);
    return s;
}

// Follows the export's order, wrap and then seal, but with a key the test chooses and without
// writing a file.
inline Bytes sealText(const std::string& text, const EncCfgKey& key = testKey()) {
    XmlCfgBuffer w, c;
    EXPECT_EQ(wrapXmlData(reinterpret_cast<const uint8_t*>(text.data()), text.size(), w), 0);
    EXPECT_EQ(encCfgSeal(key, w.data, w.len, c), ENCCFG_OK);
    Bytes out(c.data, c.data + c.len);
    xmlCfgBufferFree(w);
    xmlCfgBufferFree(c);
    return out;
}

// The configuration events an import sends, in order.
struct Events {
    std::vector<uint32_t> subIds;
    // A static function, since the callback carries its object in the user pointer instead of a
    // capture.
    static void record(void* user, uint32_t subId) {
        static_cast<Events*>(user)->subIds.push_back(subId);
    }
    // The environment points back at this object, which therefore has to outlive the import that
    // uses it.
    XmlImportEnv env(int32_t selected = -1) {
        return XmlImportEnv{.sendEvent = record, .user = this, .selectedProfile = selected,
                            .parserOut = quiet()};
    }
    static FILE* quiet() {
        static FILE* f = std::fopen("/dev/null", "w");
        return f;
    }
};

inline int importText(PhoneConfig& rec, const std::string& text, Events& ev, int32_t sel = -1) {
    return importXmlConfigText(rec, "test.xml", text.data(), text.size(), ev.env(sel));
}

// A document: the body inside the root, with the default USB settings unless
// the body brings its own (an absent DHCPEnabled would fail the USB rule).
inline std::string doc(const std::string& body) {
    // The search is for the exact opening tag, so a body with "<USBSettings/>" would still get the
    // default block as well.
    std::string usb = body.find("<USBSettings>") == std::string::npos
                          ? "<USBSettings><DHCPEnabled>No</DHCPEnabled><IPAddress>192.168.1.100"
                            "</IPAddress><SubnetMask>255.255.255.0</SubnetMask></USBSettings>\n"
                          : "";
    return "<VarloMoskPhoneConfig version=\"1\">\n" + usb + body + "</VarloMoskPhoneConfig>\n";
}

// Syslog lines of the code under test, while the object lives.
class LogCapture {
public:
    // LOG_PERROR copies syslog lines to stderr, where gtest's capture picks them up. Gtest allows
    // one stderr capture at a time, so two of these objects must not overlap.
    LogCapture() {
        openlog("xmlcfg_test", LOG_PERROR, LOG_USER);
        setlogmask(LOG_UPTO(LOG_DEBUG));
        testing::internal::CaptureStderr();
    }
    ~LogCapture() {
        // A capture left open would break the next one, so it is ended here unless take() has done
        // so.
        if (!taken_)
            testing::internal::GetCapturedStderr();
        openlog("xmlcfg_test", 0, LOG_USER);
    }
    // Call it once per object: it ends the capture, and there is nothing left for a second call to
    // fetch.
    std::string take() {
        taken_ = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    bool taken_ = false;
};

}  // namespace xmlcfgtest
