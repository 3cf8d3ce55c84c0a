// The PhoneConfigXml text: its lines as other handsets read them, the value
// rules, credentials only where they may go, and escaping that lets every
// export parse back.
#include <gtest/gtest.h>

#include <sstream>

#include "xmlcfg_test_util.h"

using namespace xmlcfgtest;

namespace {

// getline drops the newline that ends the text and adds no empty element for it, so the last entry
// is the last written line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

// The lines from the first one equal to `from` up to and including `to`.
std::vector<std::string> section(const std::string& text, const std::string& from,
                                 const std::string& to) {
    std::vector<std::string> all = lines(text), out;
    bool in = false;
    for (const std::string& l : all) {
        // Whole lines are compared, indentation included, so a tag shifted by one space is not
        // found and the result stays empty. If `to` never follows, the rest of the text is
        // returned.
        if (l == from)
            in = true;
        if (in)
            out.push_back(l);
        // A line equal to `to` counts only once the section has begun, so the same text earlier in
        // the file does not end it. When `from` and `to` are the same line, the section is that
        // one line.
        if (in && l == to)
            break;
    }
    return out;
}

}  // namespace

// The newline on both sides makes this a match of one complete line: wrong indentation or trailing
// text fails. The first line of a text has no newline before it, so it can't be found this way.
bool has(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(XmlExport, AProfileIsWrittenLineByLineWithItsIndentation) {
    auto rec = defaults();
    // The file counts profiles from one, so index 2 is written as Profile3 with ProfileNumber 3.
    WlanProfile& p = rec->wlanProfiles[2];
    std::strcpy(rec->profileNames[2], "Lab");
    p.enabled = 1;
    std::strcpy(p.ssid, "lab-net");
    // The numbers below are written as words: mode 4 as the RSSI choice, power save 3 as None and
    // authentication mode 6 as EAP-TLS.
    p.wlanMode = 4;
    p.callPowerSave = 3;
    p.authMode = 6;
    // Without this flag the lines from Username to WepKey4Value would not be written at all; with
    // it, even empty values get their element.
    p.exportCredentials = 1;
    std::strcpy(p.username, "tls-user");
    // The two key types are separate bits of opposite sense. This bit turns the pre-shared key
    // from ASCII to Hex, while the WEP keys read Hex as long as their own ASCII bit is clear,
    // which is why both types are Hex below.
    p.keyFormat = CFG_KEYFMT_PSK_HEX;
    // Stored from zero but written from one: 3 becomes a WepKeysTxKey of 4.
    p.wepTxKey = 3;
    // The indentation is part of what is tested and is not regular: ProfileName has eleven spaces,
    // WLANSettings twelve, and GChannel1 stands level with the GPowerSettings that opens before
    // it. The list stops at the first channel, since the others are counted further down.
    const std::vector<std::string> want = {
        "       <Profile3>",
        "           <ProfileNumber>3</ProfileNumber>",
        "           <ProfileName>Lab</ProfileName>",
        "           <ProfileEnabled>Yes</ProfileEnabled>",
        "            <WLANSettings>",
        "                <SSID>lab-net</SSID>",
        "                <WLANMode>Auto, signal strength (RSSI)</WLANMode>",
        "                <SingleAccessPoint>No</SingleAccessPoint>",
        "                <CallPowerSaveMode>None</CallPowerSaveMode>",
        "                <AuthenticationMode>EAP-TLS</AuthenticationMode>",
        "                <Username>tls-user</Username>",
        "                <Password></Password>",
        "                <PromptMode>No</PromptMode>",
        "                <PreSharedKeyType>Hex</PreSharedKeyType>",
        "                <PreSharedKeyValue></PreSharedKeyValue>",
        "                <WepKeysType>Hex</WepKeysType>",
        "                <WepKeysTxKey>4</WepKeysTxKey>",
        "                <WepKey1Length>40</WepKey1Length>",
        "                <WepKey1Value></WepKey1Value>",
        "                <WepKey2Length>40</WepKey2Length>",
        "                <WepKey2Value></WepKey2Value>",
        "                <WepKey3Length>40</WepKey3Length>",
        "                <WepKey3Value></WepKey3Value>",
        "                <WepKey4Length>40</WepKey4Length>",
        "                <WepKey4Value></WepKey4Value>",
        "                <AdvancedWLANSettings>",
        "                    <MinimumPhyRate>0</MinimumPhyRate>",
        "                    <SurplusBandwidth>1.500000</SurplusBandwidth>",
        "                    <AntennaSelectionA>Diversity</AntennaSelectionA>",
        "                    <AntennaSelectionG>Diversity</AntennaSelectionG>",
        "                    <GPowerSettings>",
        "                    <GChannel1 maxTxPower=\"17\" enabled=\"Yes\"/>",
    };
    const std::string text = textOf(*rec);
    // The section runs between the first and last expected lines, so an extra, missing or
    // reordered line between them makes the two vectors differ.
    std::vector<std::string> got = section(text, want.front(), want.back());
    EXPECT_EQ(got, want);

    std::vector<std::string> adv = section(text, "       <Profile3>", "       </Profile3>");
    std::vector<std::string> channels;
    for (const std::string& l : adv)
        if (l.find("Channel") != std::string::npos)
            channels.push_back(l);
    // The G channels come first, then the A channels: index 13 is the last G channel, 14 the first
    // A channel and 14 + 23 - 1 = 36 the last. ASSERT is used because the lines below index into
    // the vector and would read past its end if it were shorter.
    ASSERT_EQ(channels.size(), 14u + 23u);
    EXPECT_EQ(channels[13], "                    <GChannel14 maxTxPower=\"17\" enabled=\"No\"/>");
    EXPECT_EQ(channels[14], "                    <AChannel36 maxTxPower=\"15\" enabled=\"Yes\"/>");
    EXPECT_EQ(channels[36], "                    <AChannel161 maxTxPower=\"15\" enabled=\"Yes\"/>");
    const std::vector<std::string> network = {
        "            <NetworkSettings>",
        "                <DHCPEnabled>Yes</DHCPEnabled>",
        "                <IPAddress></IPAddress>",
    };
    // The search covers the whole text and not just Profile3, so this is the first NetworkSettings
    // block in the file. With DHCP on and an address of 0, IPAddress is written empty.
    EXPECT_EQ(section(text, network.front(), network.back()), network);
    EXPECT_EQ(lines(text).front(), "<VarloMoskPhoneConfig version=\"1\">");
    EXPECT_EQ(lines(text)[1], "    <ProfileSettings>");
    EXPECT_EQ(lines(text).back(), "</VarloMoskPhoneConfig>");
    // Checked on the raw text, because splitting into lines hides whether the last one ended in a
    // newline.
    EXPECT_EQ(text.back(), '\n');
}

// A case changes one setting of a default record and expects one exact line somewhere in the
// export. The setters capture nothing, which lets the lambdas convert to plain function pointers.
TEST(XmlExport, ValuesFollowTheirWrittenForms) {
    struct Case {
        const char* what;
        void (*set)(PhoneConfig&);
        const char* line;
    };
    // Channel n of the G band is at index n - 1, so index 4 is GChannel5. Its byte 0x40 | 0x20 | 6
    // = 0x66 gives power 0x66 & 0x1F = 6 and, through bit 6, enabled; bit 5 has no effect. 0x80 |
    // 3 gives power 3 but leaves bit 6 clear, so it reads No. num_files holds one less than the
    // written count, hence 1 is written as 2.
    const Case cases[] = {
        {"an address of 0 is empty", [](PhoneConfig& r) { r.syslog.remote_addr = 0; },
         "        <RemoteAddress></RemoteAddress>"},
        {"an address in network order", [](PhoneConfig& r) { r.syslog.remote_addr = ip("10.0.0.254"); },
         "        <RemoteAddress>10.0.0.254</RemoteAddress>"},
        {"one file kept reads two", [](PhoneConfig& r) { r.syslog.num_files = 1; },
         "        <NumberOfFiles>2</NumberOfFiles>"},
        {"remote syslog only for both destinations", [](PhoneConfig& r) { r.syslog.destination = 2; },
         "        <EnableRemoteSyslog>No</EnableRemoteSyslog>"},
        {"local and remote", [](PhoneConfig& r) { r.syslog.destination = 3; },
         "        <EnableRemoteSyslog>Yes</EnableRemoteSyslog>"},
        {"a level past Debug", [](PhoneConfig& r) { r.syslog.kernel_level = 8; },
         "        <KernelLevel>Invalid</KernelLevel>"},
        {"the system level is slot 5", [](PhoneConfig& r) { r.syslog.trace_level[5] = 7; r.syslog.trace_level[13] = 0; },
         "        <SystemLevel>Debug</SystemLevel>"},
        {"mode 7 is PEAP", [](PhoneConfig& r) { r.wlanProfiles[0].authMode = 7; },
         "                <AuthenticationMode>PEAP</AuthenticationMode>"},
        {"an unknown mode", [](PhoneConfig& r) { r.wlanProfiles[0].authMode = 8; },
         "                <AuthenticationMode>Invalid</AuthenticationMode>"},
        {"bit 6 enables a channel, the low 5 bits are its power",
         [](PhoneConfig& r) { r.wlanProfiles[0].channelPower[4] = 0x40 | 0x20 | 6; },
         "                    <GChannel5 maxTxPower=\"6\" enabled=\"Yes\"/>"},
        {"bit 7 alone does not", [](PhoneConfig& r) { r.wlanProfiles[0].channelPower[4] = 0x80 | 3; },
         "                    <GChannel5 maxTxPower=\"3\" enabled=\"No\"/>"},
        {"a static profile", [](PhoneConfig& r) { r.networkProfiles[0].useStaticDhcp = 1; },
         "                <DHCPEnabled>No</DHCPEnabled>"},
        {"the USB interface on DHCP", [](PhoneConfig& r) { r.usb.useStaticDhcp = 0; },
         "        <DHCPEnabled>Yes</DHCPEnabled>"},
        {"an ASCII key line is indented one more",
         [](PhoneConfig& r) { r.wlanProfiles[0].exportCredentials = 1; r.wlanProfiles[0].keyFormat = 0; },
         "                 <PreSharedKeyType>ASCII</PreSharedKeyType>"},
        {"prompt mode is profile 1's",
         [](PhoneConfig& r) { r.wlanProfiles[0].exportCredentials = 1; r.misc.promptMode = 1; },
         "                <PromptMode>Yes</PromptMode>"},
        {"Wavelink's flags", [](PhoneConfig& r) { r.wavelink.enable = 1; },
         "        <Enable>Yes</Enable>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh record for each case keeps one case's setting from producing the line that
        // another one looks for.
        auto rec = defaults();
        c.set(*rec);
        EXPECT_TRUE(has(textOf(*rec), c.line)) << textOf(*rec);
    }
}

TEST(XmlExport, OnlyProfilesThatMayExportCredentialsCarryTheirElements) {
    auto rec = fullRecord();
    // Index 1 is Profile2. The other three profiles keep the flag from fullRecord and serve as the
    // positive half of the test.
    rec->wlanProfiles[1].exportCredentials = 0;
    cfgClearUnexportedCredentials(*rec);
    const std::string text = textOf(*rec);
    const char* credentialElements[] = {"<Username>", "<Password>", "<PromptMode>",
                                        "<PreSharedKeyType>", "<PreSharedKeyValue>",
                                        "<WepKeysType>", "<WepKeysTxKey>", "<WepKey1Length>",
                                        "<WepKey4Value>"};
    for (int i = 0; i < 4; ++i) {
        std::string tag = "Profile" + std::to_string(i + 1);
        std::vector<std::string> part = section(text, "       <" + tag + ">", "       </" + tag + ">");
        std::string joined;
        for (const std::string& l : part)
            joined += l + "\n";
        // The elements must be present for indexes 0, 2 and 3 and absent for index 1, so the same
        // loop proves both that they are written and that they are withheld.
        for (const char* e : credentialElements)
            EXPECT_EQ(joined.find(e) != std::string::npos, i != 1) << tag << " " << e;
    }
    // The whole text is searched, not only Profile2, so the values would also be noticed under
    // some other element.
    EXPECT_EQ(text.find("user2@corp"), std::string::npos);
    EXPECT_EQ(text.find("eap-password-2"), std::string::npos);
}

TEST(XmlExport, TextsAreEscapedSoTheyComeBackAsTextAndInjectNothing) {
    struct Case {
        const char* value;
        const char* back;  // what the import reads
    };
    // The third value would close its element and open an AdminPassword if it were written raw. A
    // bare carriage return would be turned into a newline by an XML parser, so it must be written
    // as a character reference to survive. Bytes that XML or UTF-8 does not allow become one
    // question mark each: the two bytes left of a cut three-byte character give two.
    const Case cases[] = {
        {"Tom & Jerry", "Tom & Jerry"},
        {"a<b>c", "a<b>c"},
        {"</ProfileName><SystemSettings><AdminPassword>x", "</ProfileName><SystemSettings><AdminPassword>x"},
        {"say \"hi\" 'there'", "say \"hi\" 'there'"},
        {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
        {"Z\xc3\xbcrich \xe2\x82\xac", "Z\xc3\xbcrich \xe2\x82\xac"},
        {"bell\x07", "bell?"},
        {"latin\xe9one", "latin?one"},
        {"cut\xe2\x82", "cut??"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto rec = defaults();
        std::snprintf(rec->profileNames[1], 64, "%s", c.value);
        // An SSID holds 32 bytes and a terminator. The 46-character markup value is cut to
        // "</ProfileName><SystemSettings><A", which is why the check below compares only the first
        // 32 characters of `back`.
        std::snprintf(rec->wlanProfiles[1].ssid, 33, "%.32s", c.value);
        std::snprintf(rec->networkProfiles[0].domainName, 64, "%s", c.value);
        std::snprintf(rec->wavelink.custom[7], 100, "%s", c.value);
        auto target = defaults();
        // A known password in the target shows whether markup in a text managed to set a new one.
        std::strcpy(target->misc.adminPassword, "keep-me");
        Events ev;
        // Changed or unchanged are both fine here; a refusal would mean that the exported text did
        // not parse or validate, and the checks below would have nothing to compare.
        ASSERT_GE(importText(*target, textOf(*rec), ev), XML_IMPORT_UNCHANGED);
        EXPECT_STREQ(target->profileNames[1], c.back);
        EXPECT_EQ(std::string(target->wlanProfiles[1].ssid), std::string(c.back).substr(0, 32));
        EXPECT_STREQ(target->wavelink.custom[7], c.back);
        EXPECT_STREQ(target->misc.adminPassword, "keep-me");
        EXPECT_EQ(target->networkProfiles[0].domainName[0], '\0');  // DHCP: not applied
    }
}

TEST(XmlExport, EveryFieldTheFileCarriesReadsBackEqual) {
    auto src = fullRecord();
    auto dst = defaults();
    Events ev;
    EXPECT_EQ(importText(*dst, textOf(*src), ev), XML_IMPORT_WLAN_CHANGED);
    // These are the events of the USB, trace and Wavelink groups, in merge order. The system and
    // phone groups announce nothing in this round trip.
    EXPECT_EQ(ev.subIds, (std::vector<uint32_t>{13, 7, 37}));
    for (int i = 0; i < kCfgProfileCount; ++i) {
        SCOPED_TRACE(i);
        // A copy of the source is adjusted until it should equal the target, so one memcmp covers
        // the whole structure. A field added to WlanProfile then fails here if its values differ,
        // until the file carries it or it joins the exceptions. Bytes after a string's terminator
        // are compared as well.
        WlanProfile want = src->wlanProfiles[i];
        // What the file does not carry keeps the target's values.
        const WlanProfile& got = dst->wlanProfiles[i];
        want.exportCredentials = got.exportCredentials;
        want.scanMode = got.scanMode;
        want.carriedByte = got.carriedByte;
        want.checkPeapServerCert = got.checkPeapServerCert;
        want.certType = got.certType;
        std::memcpy(want.certFile, got.certFile, sizeof want.certFile);
        EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0);
        EXPECT_STREQ(dst->profileNames[i], src->profileNames[i]);
        EXPECT_EQ(std::memcmp(&dst->networkProfiles[i], &src->networkProfiles[i],
                              sizeof(NetworkProfile)), 0);
    }
    EXPECT_EQ(dst->usb.useStaticDhcp, 1u);
    EXPECT_EQ(dst->usb.ipAddr, src->usb.ipAddr);
    EXPECT_EQ(dst->usb.subnetMask, src->usb.subnetMask);
    EXPECT_EQ(std::memcmp(&dst->syslog, &src->syslog, sizeof(SyslogSettings)), 0);
    EXPECT_EQ(dst->wavelink.enable, 0u);
    EXPECT_EQ(dst->wavelink.useAltServer, 1u);
    EXPECT_STREQ(dst->wavelink.altServer, src->wavelink.altServer);
    EXPECT_EQ(std::memcmp(dst->wavelink.custom, src->wavelink.custom, sizeof src->wavelink.custom), 0);

    // Imported again, the same file changes nothing and announces nothing.
    Events again;
    // The change test must compare values, not merely see that an element is present, or this
    // second import would report a change.
    EXPECT_EQ(importText(*dst, textOf(*src), again), XML_IMPORT_UNCHANGED);
    EXPECT_TRUE(again.subIds.empty());
}
