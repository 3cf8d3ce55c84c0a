// The XML import: every validation rule refuses the whole file with its
// message, then the merge's rules, the events it sends and the refusals of
// damaged containers.
#include <gtest/gtest.h>

#include "xmlcfg_test_util.h"

using namespace xmlcfgtest;

namespace {

// `n` goes into the element name and `number` into ProfileNumber. They are separate because the
// import goes by the number: profile(2, 4, ...) builds a Profile2 element that changes the fourth
// profile. `inner` is inserted as raw XML, so a caller must escape its own text.
std::string profile(int n, int number, const std::string& inner) {
    std::string tag = "Profile" + std::to_string(n);
    return "<" + tag + "><ProfileNumber>" + std::to_string(number) + "</ProfileNumber>" + inner +
           "</" + tag + ">";
}

std::string profiles(const std::string& inner) {
    return "<ProfileSettings>" + inner + "</ProfileSettings>\n";
}

// Network settings without DHCPEnabled count as static and then need an address and a subnet.
// Adding this block keeps that rule from refusing a file that is meant to test something else.
const std::string kDhcp = "<NetworkSettings><DHCPEnabled>Yes</DHCPEnabled></NetworkSettings>";

std::string wlan(const std::string& inner) { return "<WLANSettings>" + inner + "</WLANSettings>"; }

// Compares the records byte for byte, including what follows a string's terminator, so even a
// write that leaves the visible text alone counts as a difference.
bool sameRecord(const PhoneConfig& a, const PhoneConfig& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

TEST(XmlImportValidation, EachRuleRefusesTheWholeFileWithItsMessage) {
    // 64 characters are the right length for a Hex key but one too many for an ASCII one, so only
    // the declared type makes this key wrong.
    const std::string psk64(64, 'a');
    // Used twice: alone it is one digit short of 64, and with a "g" added it has the right length,
    // so the check for hex digits is the one that refuses it.
    const std::string hex63(63, 'b');
    // Each pair holds a body and the message it must cause. The values sit close to the limits: 7
    // characters where 8 are needed, 9 hex digits where 10 are, ports 1023 and 65536 around the
    // range 1024 to 65535. A WEP length of 40 asks for 5 characters or 10 hex digits, 128 for 13
    // or 26. The WEP Key 4 case gives no WepKeysType and is still measured in hex digits, so Hex
    // is the default.
    const std::string cases[][2] = {
        {profiles(profile(1, 1, "<ProfileEnabled>Yes</ProfileEnabled>" + wlan("<SSID></SSID>") + kDhcp)),
         "SSID length is zero. The profile can not be enabled."},
        {profiles(profile(3, 3, wlan("<PreSharedKeyType>ASCII</PreSharedKeyType><PreSharedKeyValue>" +
                                     psk64 + "</PreSharedKeyValue>") + kDhcp)),
         "Preshared key size is 64 for ASCII"},
        {profiles(profile(1, 1, wlan("<PreSharedKeyType>ASCII</PreSharedKeyType>"
                                     "<PreSharedKeyValue>seven77</PreSharedKeyValue>") + kDhcp)),
         "Preshared key should be at least 8 characters"},
        {profiles(profile(1, 1, wlan("<PreSharedKeyType>Hex</PreSharedKeyType><PreSharedKeyValue>" +
                                     hex63 + "</PreSharedKeyValue>") + kDhcp)),
         "Preshared key size is not 64 for Hex"},
        {profiles(profile(1, 2, wlan("<PreSharedKeyType>Hex</PreSharedKeyType><PreSharedKeyValue>" +
                                     hex63 + "g</PreSharedKeyValue>") + kDhcp)),
         "Preshared key is type is Hex. But it contains non-hex chars."},
        {profiles(profile(1, 1, wlan("<WepKeysType>ASCII</WepKeysType><WepKey1Length>40"
                                     "</WepKey1Length><WepKey1Value>abcd</WepKey1Value>") + kDhcp)),
         "WEP Key 1 must be 5 chars."},
        {profiles(profile(1, 1, wlan("<WepKeysType>ASCII</WepKeysType><WepKey3Length>128"
                                     "</WepKey3Length><WepKey3Value>abcde</WepKey3Value>") + kDhcp)),
         "WEP Key 3 must be 13 chars."},
        {profiles(profile(2, 2, wlan("<WepKeysType>Hex</WepKeysType><WepKey2Length>40"
                                     "</WepKey2Length><WepKey2Value>012345678</WepKey2Value>") + kDhcp)),
         "WEP Key 2 must be 10 hexdecimals."},
        {profiles(profile(1, 1, wlan("<WepKey4Length>128</WepKey4Length>"
                                     "<WepKey4Value>0123456789</WepKey4Value>") + kDhcp)),
         "WEP Key 4 must be 26 hexdecimals."},
        {profiles(profile(1, 1, wlan("<WepKeysType>Hex</WepKeysType><WepKey1Length>40"
                                     "</WepKey1Length><WepKey1Value>01234z6789</WepKey1Value>") + kDhcp)),
         "WEP Key 1 contains non-hex characters."},
        {profiles(profile(4, 4, "<NetworkSettings><DHCPEnabled>No</DHCPEnabled>"
                                "<SubnetMask>255.0.0.0</SubnetMask></NetworkSettings>")),
         "For WLAN, DHCP is disabled. But the IP address is invalid"},
        // An absent DHCPEnabled counts as "No".
        {profiles(profile(1, 1, "<NetworkSettings><IPAddress>10.0.0.2</IPAddress>"
                                "<SubnetMask> 0.0.0.0 </SubnetMask></NetworkSettings>")),
         "For WLAN, DHCP is disabled. But the subnet is invalid."},
        {profiles(profile(1, 1, "<NetworkSettings><DHCPEnabled>Yes</DHCPEnabled><AlternateTFTP>Yes"
                                "</AlternateTFTP><TFTPServer1>0.0.0.0</TFTPServer1></NetworkSettings>")),
         "Alternate TFTP is enabled. But the TFTP servers are invalid."},
        {"<USBSettings><DHCPEnabled>No</DHCPEnabled><SubnetMask>255.0.0.0</SubnetMask></USBSettings>",
         "For USB, DHCP is disabled. But the IP address is invalid."},
        {"<USBSettings></USBSettings>", "For USB, DHCP is disabled. But the IP address is invalid."},
        {"<USBSettings><IPAddress>10.0.0.1</IPAddress></USBSettings>",
         "For USB, DHCP is disabled. But the subnet is invalid."},
        {"<TraceSettings><EnableRemoteSyslog>Yes</EnableRemoteSyslog><RemotePort>514</RemotePort>"
         "</TraceSettings>",
         "Remote syslog is enabled. But the remote address is invalid."},
        {"<TraceSettings><EnableRemoteSyslog>Yes</EnableRemoteSyslog><RemoteAddress>10.0.0.9"
         "</RemoteAddress><RemotePort>1023</RemotePort></TraceSettings>",
         "Remote syslog is enabled. But the remote port is invalid(valid range: 514, 1024-65535)."},
        {"<TraceSettings><EnableRemoteSyslog>Yes</EnableRemoteSyslog><RemoteAddress>10.0.0.9"
         "</RemoteAddress><RemotePort>65536</RemotePort></TraceSettings>",
         "Remote syslog is enabled. But the remote port is invalid(valid range: 514, 1024-65535)."},
        {"<WavelinkSettings><UseAlternateServer>Yes</UseAlternateServer><AlternateServer>0.0.0.0"
         "</AlternateServer></WavelinkSettings>",
         "Using alternate avalanche server. But the alternate avalanche server is invalid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[1]);
        auto rec = fullRecord();
        // Built separately by the same function, so it stays an untouched reference while the
        // import works on the other record.
        auto before = fullRecord();
        // Every file also carries a change, which must not be merged either.
        const std::string text = doc(c[0] + "<SystemSettings><GreetingMessage>changed"
                                            "</GreetingMessage></SystemSettings>\n");
        Events ev;
        // Must exist before the import runs, because the refusal's message is read from what it
        // captured.
        LogCapture log;
        EXPECT_EQ(importText(*rec, text, ev), XML_IMPORT_REFUSED);
        std::string got = log.take();
        // The newline pins the end of the message. One of the WLAN messages has no final full stop
        // where its USB counterpart has one, so a difference that small is noticed too.
        EXPECT_NE(got.find(std::string(c[1]) + "\n"), std::string::npos) << got;
        EXPECT_TRUE(sameRecord(*rec, *before));
        // No event may go out for a refused file, so validation has to be finished for the whole
        // file before the merge announces its first group.
        EXPECT_TRUE(ev.subIds.empty());
    }
}

TEST(XmlImportValidation, OnlyProfilesNumberedOneToFourAreChecked) {
    auto rec = defaults();
    Events ev;
    // An enabled profile with an empty SSID breaks a rule, but only if the profile is checked at
    // all.
    const std::string bad = "<ProfileEnabled>Yes</ProfileEnabled>" + wlan("<SSID></SSID>");
    // ProfileNumber decides, not the element name: Profile1 and Profile2 carry the numbers 5 and 0
    // and are passed over. The same content numbered 2 is refused below, which shows that the
    // number alone made the difference.
    EXPECT_EQ(importText(*rec, doc(profiles(profile(1, 5, bad) + profile(2, 0, bad))), ev),
              XML_IMPORT_UNCHANGED);
    EXPECT_EQ(importText(*rec, doc(profiles(profile(2, 2, bad))), ev), XML_IMPORT_REFUSED);
}

// The imports below build on one another in the same record, so their order matters: a later
// result depends on what an earlier one stored.
TEST(XmlImportMerge, ProfileNumbersSelectTheProfileAndMinusOneEndsTheList) {
    auto rec = defaults();
    auto before = defaults();
    Events ev;
    const std::string named = "<ProfileName>Moved</ProfileName>" + kDhcp;
    // Profile1 numbered 5 is skipped, Profile2 numbered 4 changes profile 4.
    EXPECT_EQ(importText(*rec, doc(profiles(profile(1, 5, "<ProfileName>Five</ProfileName>" + kDhcp) +
                                            profile(2, 4, named))), ev),
              XML_IMPORT_CHANGED);
    EXPECT_STREQ(rec->profileNames[3], "Moved");
    // The radio settings of the first three profiles must stay byte for byte as they were; the
    // element names Profile1 and Profile2 must not have led to indexes 0 and 1.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::memcmp(&rec->wlanProfiles[i], &before->wlanProfiles[i], sizeof(WlanProfile)), 0);
    EXPECT_STREQ(rec->profileNames[0], "");
    // -1 ends the list: Profile2 is not merged.
    EXPECT_EQ(importText(*rec, doc(profiles(profile(1, -1, "") + profile(2, 2, named))), ev),
              XML_IMPORT_UNCHANGED);
    EXPECT_STREQ(rec->profileNames[1], "");
    // A name alone changes, but it is no radio setting.
    EXPECT_EQ(importText(*rec, doc(profiles(profile(3, 1, named))), ev), XML_IMPORT_CHANGED);
    // The profile is already disabled, and the missing ProfileName leaves the stored name alone,
    // so nothing differs.
    EXPECT_EQ(importText(*rec, doc(profiles(profile(3, 1, "<ProfileEnabled>No</ProfileEnabled>" + kDhcp))),
                         ev), XML_IMPORT_UNCHANGED);
    // The SSID has to come along, because an enabled profile with an SSID of length zero is
    // refused.
    EXPECT_EQ(importText(*rec, doc(profiles(profile(3, 1, "<ProfileEnabled>Yes</ProfileEnabled>" +
                                                              wlan("<SSID>s</SSID>") + kDhcp))), ev),
              XML_IMPORT_WLAN_CHANGED);
    EXPECT_EQ(rec->wlanProfiles[0].enabled, 1);
    // The same collector was passed to all the imports above, so this one check shows that neither
    // names nor radio settings send an event. They are reported through the return value alone.
    EXPECT_TRUE(ev.subIds.empty());
}

TEST(XmlImportMerge, WlanElementsFollowTheirRules) {
    auto rec = defaults();
    // Starts from a mode other than LEAP, so that the 3 expected below can only come from the
    // file.
    rec->wlanProfiles[0].authMode = 5;
    std::strcpy(rec->wlanProfiles[0].username, "old-user");
    const std::string ssid32(32, 's');
    const std::string hex64 = std::string(32, 'a') + std::string(32, '0');
    // One file mixes valid values with ones that must be dropped or replaced: an empty Username,
    // an antenna name that is not known, a power of 20 and the channels G 15 and A 37. None of
    // these refuses the file, so the rest of its values must still arrive.
    const std::string text = doc(profiles(profile(1, 1, wlan(
        "<SSID>" + ssid32 + "</SSID>"
        "<WLANMode>Auto, 802.11a preferred over 802.11b/g</WLANMode>"
        "<CallPowerSaveMode>None</CallPowerSaveMode>"
        "<AuthenticationMode>LEAP</AuthenticationMode>"
        "<Username></Username><Password>new-pass</Password>"
        "<PreSharedKeyType>Hex</PreSharedKeyType><PreSharedKeyValue>" + hex64 + "</PreSharedKeyValue>"
        "<WepKeysType>ASCII</WepKeysType><WepKeysTxKey>3</WepKeysTxKey>"
        "<WepKey2Length>128</WepKey2Length><WepKey2Value>abcdefghijklm</WepKey2Value>"
        "<AdvancedWLANSettings><MinimumPhyRate>-1</MinimumPhyRate><SurplusBandwidth>2.5"
        "</SurplusBandwidth><AntennaSelectionA>Horizontal</AntennaSelectionA>"
        "<AntennaSelectionG>Sideways</AntennaSelectionG>"
        "<GPowerSettings><GChannel3 maxTxPower=\"20\" enabled=\"Yes\"/><GChannel15 maxTxPower=\"5\" "
        "enabled=\"Yes\"/></GPowerSettings><APowerSettings><AChannel149 maxTxPower=\"2\" "
        "enabled=\"No\"/><AChannel37 maxTxPower=\"5\" enabled=\"Yes\"/></APowerSettings>"
        "</AdvancedWLANSettings>") + kDhcp)));
    Events ev;
    LogCapture log;
    // The log is captured during this import because two of the checks below are about messages,
    // and two about secrets that must not appear in them.
    EXPECT_EQ(importText(*rec, text, ev), XML_IMPORT_WLAN_CHANGED);
    std::string got = log.take();
    const WlanProfile& p = rec->wlanProfiles[0];
    EXPECT_EQ(std::string(p.ssid), ssid32);  // the whole 32 characters
    EXPECT_EQ(p.wlanMode, 3u);
    EXPECT_EQ(p.callPowerSave, 3u);
    EXPECT_EQ(p.authMode, 3u);
    EXPECT_STREQ(p.username, "old-user");  // empty is not taken
    EXPECT_STREQ(p.password, "new-pass");
    EXPECT_EQ(std::string(p.preSharedKey), hex64);
    // The file counts send keys from one and the record from zero, so 3 is stored as 2. In the
    // same way WepKey2 is found at index 1.
    EXPECT_EQ(p.wepTxKey, 2u);
    EXPECT_STREQ(p.wepKeys[1].keyValue, "abcdefghijklm");
    EXPECT_EQ(p.wepKeys[1].keyLength, 128u);
    EXPECT_EQ(p.wepKeys[0].keyLength, 40u);  // the library's default: not in the file
    // Rebuilt through the stored form: LEAP keeps the WEP bit only.
    EXPECT_EQ(p.keyFormat, CFG_KEYFMT_WEP_ASCII);
    // The -1 is kept as an unsigned 32-bit value and wraps to all ones.
    EXPECT_EQ(p.minPhyRate, 0xFFFFFFFFu);
    EXPECT_EQ(p.surplusBandwidth, 2.5f);
    EXPECT_EQ(p.antennaA, 1u);
    EXPECT_EQ(p.antennaG, 2u);  // unmatched text changes nothing
    // GChannel3 is at index 2. Enabled sets bits 6 and 7 together (0xC0), though the export looks
    // at bit 6 only, and the refused power of 20 is replaced by 17.
    EXPECT_EQ(p.channelPower[2], 0xC0 | 17);  // out of range: 17
    // A channels follow the G channels in the same array: channel 149 is at 149 + 13 = 162.
    // Disabled leaves both high bits clear, so the byte is just the power, 2.
    EXPECT_EQ(p.channelPower[149 + 13], 2);
    // An unknown channel number is logged and skipped instead of being turned into an index, which
    // would fall on another channel's byte or outside the array.
    EXPECT_NE(got.find("Invalid G channel number: 15\n"), std::string::npos) << got;
    EXPECT_NE(got.find("Invalid A channel number: 37\n"), std::string::npos) << got;
    // The search uses the full values from the file, so a message that quotes either of them fails
    // the test.
    EXPECT_EQ(got.find(hex64), std::string::npos) << "a key was logged";
    EXPECT_EQ(got.find("new-pass"), std::string::npos) << "a password was logged";

    // Keys that do not fit their type are ignored, a send key outside 1..4 too.
    LogCapture log2;
    EXPECT_EQ(importText(*rec, doc(profiles(profile(1, 1, wlan(
        "<PreSharedKeyType>Hex</PreSharedKeyType><PreSharedKeyValue></PreSharedKeyValue>"
        "<WepKeysType>ASCII</WepKeysType><WepKeysTxKey>0</WepKeysTxKey>") + kDhcp))), ev),
        XML_IMPORT_REFUSED);  // an empty Hex key already fails the check
    // The ASCII type is already stored and the send key 0 is ignored, so nothing differs. The key
    // at index 2 from the first import must survive, which is checked below.
    EXPECT_EQ(importText(*rec, doc(profiles(profile(1, 1, wlan(
        "<WepKeysType>ASCII</WepKeysType><WepKeysTxKey>0</WepKeysTxKey>") + kDhcp))), ev),
        XML_IMPORT_UNCHANGED);
    got = log2.take();
    EXPECT_NE(got.find("Invalid WEP transmit key: 0"), std::string::npos) << got;
    EXPECT_EQ(rec->wlanProfiles[0].wepTxKey, 2u);
}

TEST(XmlImportMerge, StaticAddressesAreTakenOnlyWhileDhcpIsOff) {
    auto rec = defaults();
    // Both of the next two imports carry these same addresses, so the difference in outcome comes
    // from the switches around them and not from the values.
    const std::string addrs =
        "<IPAddress>10.5.0.9</IPAddress><SubnetMask>255.255.0.0</SubnetMask>"
        "<DefaultGateway>10.5.0.1</DefaultGateway><GatewayAddress2>10.5.0.2</GatewayAddress2>"
        "<PrimaryDNSServer>10.5.0.53</PrimaryDNSServer><DNSServer8>10.5.0.58</DNSServer8>"
        "<DomainName>lab.example</DomainName><TFTPServer2>10.5.0.69</TFTPServer2>";
    Events ev;
    // DHCP is on in the file and already on in the record, so the result is unchanged although
    // eight address elements are present. Profile1 carries the number 2, so index 1 is the one to
    // look at.
    EXPECT_EQ(importText(*rec, doc(profiles(profile(1, 2, "<NetworkSettings><DHCPEnabled>Yes"
                                                          "</DHCPEnabled>" + addrs + "</NetworkSettings>"))), ev),
              XML_IMPORT_UNCHANGED);
    EXPECT_EQ(rec->networkProfiles[1].ipAddr, 0u);
    EXPECT_EQ(rec->networkProfiles[1].tftpServers[1], 0u);

    LogCapture log;
    // Besides turning DHCP off, this file sets AlternateTFTP, which the first one did not, and
    // adds a DNS server that is not an address.
    EXPECT_EQ(importText(*rec, doc(profiles(profile(1, 2, "<NetworkSettings><DHCPEnabled>No"
                                                          "</DHCPEnabled><AlternateTFTP>Yes</AlternateTFTP>" +
                                                          addrs + "<DNSServer3>ten</DNSServer3></NetworkSettings>"))), ev),
              XML_IMPORT_CHANGED);
    const NetworkProfile& n = rec->networkProfiles[1];
    EXPECT_EQ(n.useStaticDhcp, 1u);
    EXPECT_EQ(n.ipAddr, ip("10.5.0.9"));
    EXPECT_EQ(n.subnetMask, ip("255.255.0.0"));
    // The first entry has a name of its own in the file: DefaultGateway is index 0 and
    // GatewayAddress2 index 1, just as PrimaryDNSServer is index 0 and DNSServer8 index 7.
    EXPECT_EQ(n.gateways[0], ip("10.5.0.1"));
    EXPECT_EQ(n.gateways[1], ip("10.5.0.2"));
    EXPECT_EQ(n.dnsServers[0], ip("10.5.0.53"));
    EXPECT_EQ(n.dnsServers[2], 0u);
    EXPECT_EQ(n.dnsServers[7], ip("10.5.0.58"));
    EXPECT_STREQ(n.domainName, "lab.example");
    EXPECT_EQ(n.useStaticTftp, 1u);
    EXPECT_EQ(n.tftpServers[1], ip("10.5.0.69"));
    // A text that can't be converted is only logged. It does not refuse the file, and the
    // addresses around it are still taken.
    EXPECT_NE(log.take().find("Unable to convert ip addr: ten\n"), std::string::npos);
    // An empty address is 0.
    EXPECT_EQ(importText(*rec, doc(profiles(profile(1, 2, "<NetworkSettings><DHCPEnabled>No</DHCPEnabled>"
                                                          "<IPAddress>10.5.0.9</IPAddress><SubnetMask>255.255.0.0"
                                                          "</SubnetMask><DefaultGateway></DefaultGateway>"
                                                          "</NetworkSettings>"))), ev),
              XML_IMPORT_CHANGED);
    EXPECT_EQ(rec->networkProfiles[1].gateways[0], 0u);
    EXPECT_TRUE(ev.subIds.empty());  // profile 2 is not the one in use
}

TEST(XmlImportMerge, GroupsTakeTheirElementsAndAnnounceThemselves) {
    struct Case {
        const char* what;
        std::string body;
        // The ids the merge sends: 5 for SystemSettings, 7 for TraceSettings, 13 for USBSettings,
        // 25 for PhoneSettings and 37 for WavelinkSettings. An empty list also means that the
        // import must report the file as unchanged.
        std::vector<uint32_t> events;
        bool (*check)(const PhoneConfig&);
    };
    // NumberOfFiles is stored less one, so 1 becomes 0, while 0 is ignored and the default of 1
    // stays. The long WelcomeMessage has 2 + 5 * 2 = 12 bytes, of which 8 are kept: "aa" and three
    // whole two-byte characters.
    const Case cases[] = {
        {"the MWI and LED pair",
         "<SystemSettings><MWIEnabled>Yes</MWIEnabled><NetworkLEDEnabled>No</NetworkLEDEnabled>"
         "</SystemSettings>",
         {5},
         [](const PhoneConfig& r) { return r.misc.mwi_enabled == 1 && r.misc.network_led_enabled == 0; }},
        {"misc texts and numbers",
         "<SystemSettings><GreetingMessage>A greeting far too long</GreetingMessage>"
         "<WelcomeMessage>Hi</WelcomeMessage><LanguageChoice>3</LanguageChoice>"
         "<XNPEnabled>No</XNPEnabled><AdminPassword>n3w</AdminPassword></SystemSettings>",
         {5},
         [](const PhoneConfig& r) {
             // The greeting is cut to the 14 characters "A greeting far"; a text that is too long
             // is shortened and does not refuse the file.
             return std::string(r.misc.greetingMsg) == "A greeting far" &&
                    std::string(r.misc.welcomeMsg) == "Hi" && r.misc.languageChoice == 3 &&
                    r.misc.xnp_enabled == 0 && std::string(r.misc.adminPassword) == "n3w";
         }},
        {"a cut never splits a character",
         "<SystemSettings><WelcomeMessage>aa\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9</WelcomeMessage>"
         "</SystemSettings>",
         {5},
         [](const PhoneConfig& r) { return std::string(r.misc.welcomeMsg) == "aa\xc3\xa9\xc3\xa9\xc3\xa9"; }},
        {"one file kept",
         "<TraceSettings><NumberOfFiles>1</NumberOfFiles></TraceSettings>",
         {7},
         [](const PhoneConfig& r) { return r.syslog.num_files == 0; }},
        {"no files kept is no count",
         "<TraceSettings><NumberOfFiles>0</NumberOfFiles></TraceSettings>",
         {},
         [](const PhoneConfig& r) { return r.syslog.num_files == 1; }},
        {"a level fans out to its processes",
         "<TraceSettings><ConfigurationLevel>Debug</ConfigurationLevel>"
         "<NetworkServicesLevel>Loud</NetworkServicesLevel><KernelLevel>Alert</KernelLevel>"
         "<EnableRemoteSyslog>No</EnableRemoteSyslog></TraceSettings>",
         {7},
         [](const PhoneConfig& r) {
             const uint16_t* t = r.syslog.trace_level;
             // Debug is level 7, and ConfigurationLevel writes it to slots 2, 3 and 15. "Loud"
             // names no level, so the slots of NetworkServicesLevel, 4 and 6, keep their default
             // of 3. Alert is 1, and remote syslog switched off gives destination 1.
             return t[2] == 7 && t[3] == 7 && t[15] == 7 && t[4] == 3 && t[6] == 3 &&
                    r.syslog.kernel_level == 1 && r.syslog.destination == 1;
         }},
        {"remote syslog",
         "<TraceSettings><EnableRemoteSyslog>Yes</EnableRemoteSyslog><RemoteAddress>10.2.2.2"
         "</RemoteAddress><RemotePort>514</RemotePort><SystemLevel>Info</SystemLevel></TraceSettings>",
         {7},
         [](const PhoneConfig& r) {
             // Yes stores destination 3, the value the export writes as remote syslog enabled.
             // SystemLevel sets both slots 5 and 13, although the export reads it back from slot 5
             // alone.
             return r.syslog.destination == 3 && r.syslog.remote_addr == ip("10.2.2.2") &&
                    r.syslog.trace_level[5] == 6 && r.syslog.trace_level[13] == 6;
         }},
        {"global mode",
         "<PhoneSettings><SpeakerVolume>7</SpeakerVolume><AnyKeyAnswer>Yes</AnyKeyAnswer>"
         "<LEDIndicatorOff>Yes</LEDIndicatorOff><RingOutput>2</RingOutput>"
         "<SilentMode>1</SilentMode></PhoneSettings>",
         {25},
         [](const PhoneConfig& r) {
             // LEDIndicatorOff is stored as it reads: Yes becomes 1 in LEDindicator and is not
             // inverted, despite the field's name.
             return r.globalMode.speakerVolume == 7 && r.globalMode.anyKeyAnswer == 1 &&
                    r.globalMode.LEDindicator == 1 && r.globalMode.ringOutput == 2 &&
                    r.globalMode.silentMode == 1;
         }},
        {"ring names alone are no change",
         "<PhoneSettings><RingType>a.raw:b.raw::d.raw</RingType></PhoneSettings>",
         {},
         [](const PhoneConfig& r) {
             // The colons split the text into slots 0 to 3. The empty third part still takes up a
             // slot, so d.raw lands at index 3 and not 2. Slot 4 has no part in the text and keeps
             // the value set in the loop below.
             return std::string(r.globalMode.rings[0]) == "a.raw" &&
                    std::string(r.globalMode.rings[1]) == "b.raw" && r.globalMode.rings[2][0] == 0 &&
                    std::string(r.globalMode.rings[3]) == "d.raw" &&
                    std::string(r.globalMode.rings[4]) == "line4.raw";
         }},
        {"global WLAN settings change nothing",
         "<GlobalWlanSettings><PeriodConfig>5</PeriodConfig><domain24>2</domain24>"
         "</GlobalWlanSettings>",
         {},
         [](const PhoneConfig&) { return true; }},
        {"Wavelink",
         "<WavelinkSettings><Enable>No</Enable><UseAlternateServer>Yes</UseAlternateServer>"
         "<AlternateServer>ava.example</AlternateServer><CustomValue3>v3</CustomValue3>"
         "<EnablerVersion>9.9</EnablerVersion></WavelinkSettings>",
         {37},
         [](const PhoneConfig& r) {
             // The custom array fits a layout of name and value in turn: the third value is at 2 *
             // 2 + 1 = 5. EnablerVersion is read past, so the record's own field stays empty.
             return r.wavelink.enable == 0 && r.wavelink.useAltServer == 1 &&
                    std::string(r.wavelink.altServer) == "ava.example" &&
                    std::string(r.wavelink.custom[5]) == "v3" && r.wavelink.enablerVersion[0] == 0;
         }},
        {"USB static",
         "<USBSettings><DHCPEnabled>No</DHCPEnabled><IPAddress>10.3.3.3</IPAddress><SubnetMask>"
         "255.255.255.0</SubnetMask><GatewayAddress1>10.3.3.1</GatewayAddress1><DNSServer2>10.3.3.53"
         "</DNSServer2></USBSettings>",
         {13},
         [](const PhoneConfig& r) {
             // USB calls its first gateway GatewayAddress1, where a WLAN profile uses
             // DefaultGateway for the same index 0.
             return r.usb.ipAddr == ip("10.3.3.3") && r.usb.gateways[0] == ip("10.3.3.1") &&
                    r.usb.dnsServers[1] == ip("10.3.3.53");
         }},
        {"USB on DHCP keeps its static addresses",
         "<USBSettings><DHCPEnabled>Yes</DHCPEnabled><IPAddress>10.3.3.3</IPAddress></USBSettings>",
         {13},
         [](const PhoneConfig& r) { return r.usb.useStaticDhcp == 0 && r.usb.ipAddr == ip("192.168.1.100"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto rec = defaults();
        // A marker in the slot after the last name of the ring case, which shows that the import
        // leaves slots without a name untouched. The other cases do not look at it.
        std::strcpy(rec->globalMode.rings[4], "line4.raw");
        Events ev;
        int r = importText(*rec, doc(c.body), ev);
        // The result is expected to follow the events: with none the file counts as unchanged,
        // even for the ring names, which are stored all the same. No body here has a WLAN profile,
        // so the stronger WLAN result can't occur.
        EXPECT_EQ(r, c.events.empty() ? XML_IMPORT_UNCHANGED : XML_IMPORT_CHANGED);
        // Comparing the vectors checks order and count too, so a group that announced itself twice
        // would fail.
        EXPECT_EQ(ev.subIds, c.events);
        EXPECT_TRUE(c.check(*rec));
    }
}

TEST(XmlImportMerge, PromptModeAndTheProfileInUseAreAnnouncedAsTheMergeGoes) {
    auto rec = defaults();
    // The event for the network settings of the profile in use is sent only while that profile is
    // enabled, so the record must start out that way.
    rec->wlanProfiles[0].enabled = 1;
    std::strcpy(rec->wlanProfiles[0].ssid, "s");
    // Each group in this file changes something, so that the full sequence of events can be seen
    // in a single import.
    const std::string text = doc(
        profiles(profile(1, 1, wlan("<Username>alice</Username><Password>pw1</Password>"
                                    "<PromptMode>Yes</PromptMode>") +
                                   "<NetworkSettings><DHCPEnabled>No</DHCPEnabled><IPAddress>10.0.0.5"
                                   "</IPAddress><SubnetMask>255.0.0.0</SubnetMask></NetworkSettings>")) +
        "<USBSettings><DHCPEnabled>No</DHCPEnabled><IPAddress>192.168.1.100</IPAddress><SubnetMask>"
        "255.255.255.0</SubnetMask><GatewayAddress1>192.168.1.1</GatewayAddress1></USBSettings>"
        "<SystemSettings><MWIEnabled>Yes</MWIEnabled></SystemSettings>"
        "<TraceSettings><AudioLevel>Debug</AudioLevel></TraceSettings>"
        "<PhoneSettings><KeypadTone>0</KeypadTone></PhoneSettings>"
        "<WavelinkSettings><CustomName1>n</CustomName1></WavelinkSettings>\n");
    Events ev;
    // The last argument is the index of the profile in use, counted from zero: 0 is profile 1
    // here, and 2 means profile 3 further down.
    EXPECT_EQ(importText(*rec, text, ev, 0), XML_IMPORT_WLAN_CHANGED);
    // The first 5 comes from the prompt mode in the profile and the second from SystemSettings;
    // they are not merged into one. The 3 between them is for the network settings of the profile
    // in use. The remaining ids follow the order USB, trace, phone, Wavelink.
    EXPECT_EQ(ev.subIds, (std::vector<uint32_t>{5, 3, 13, 5, 7, 25, 37}));
    EXPECT_EQ(rec->misc.promptMode, 1u);
    EXPECT_STREQ(rec->promptCredentials[0], "alice");
    EXPECT_STREQ(rec->promptCredentials[1], "pw1");

    // While prompt mode is on, the kept credentials go into profile 1 first.
    std::strcpy(rec->promptCredentials[0], "bob");
    Events again;
    EXPECT_EQ(importText(*rec, doc(profiles(profile(1, 1, wlan("<SSID>s</SSID>") + kDhcp))), again, 2),
              XML_IMPORT_WLAN_CHANGED);
    EXPECT_STREQ(rec->wlanProfiles[0].username, "bob");
    // Profile 1 went to DHCP, but profile 3 is the one in use: no event.
    EXPECT_TRUE(again.subIds.empty());
    // Without a profile in use from the status record, the record's counts,
    // and only while the profile is enabled.
    rec->selectedProfile = 0;
    // The import before had put profile 1 on DHCP, so going back to static is a real change. It is
    // a plain change and not a WLAN one, as only network settings differ.
    EXPECT_EQ(importText(*rec, doc(profiles(profile(1, 1, "<NetworkSettings><DHCPEnabled>No</DHCPEnabled>"
                                                          "<IPAddress>10.0.0.6</IPAddress><SubnetMask>255.0.0.0"
                                                          "</SubnetMask></NetworkSettings>"))), again),
              XML_IMPORT_CHANGED);
    EXPECT_EQ(again.subIds, (std::vector<uint32_t>{3}));
    rec->wlanProfiles[0].enabled = 0;
    // Switching back to DHCP changes the record again, but the profile is now disabled. The
    // collector is still the same one, so its single 3 is left from the import before.
    EXPECT_EQ(importText(*rec, doc(profiles(profile(1, 1, kDhcp))), again), XML_IMPORT_CHANGED);
    EXPECT_EQ(again.subIds, (std::vector<uint32_t>{3}));
}

TEST(XmlImportMerge, AFileThatChangesOnlyTheRemotePortSendsOneEvent) {
    auto rec = fullRecord();
    // The file is exported from the very record it is imported into, so apart from the edit below
    // it has nothing new for any group.
    std::string text = textOf(*rec);
    const std::string from = "<RemotePort>1514</RemotePort>";
    // If the port were not found, replace would get npos and throw std::out_of_range, so a changed
    // test record can't turn this into a test of an unedited file. The new port lies within the
    // accepted range.
    text.replace(text.find(from), from.size(), "<RemotePort>2514</RemotePort>");
    Events ev;
    EXPECT_EQ(importText(*rec, text, ev), XML_IMPORT_CHANGED);
    EXPECT_EQ(ev.subIds, (std::vector<uint32_t>{7}));
    EXPECT_EQ(rec->syslog.remot_port, 2514);
}

TEST(XmlImportData, TheContainerPathRefusesEveryDamageAndLeavesTheRecord) {
    const std::string good = textOf(*fullRecord());
    struct Case {
        const char* what;
        Bytes container;
        const char* logged;
    };
    // The wrapper lies inside the encrypted part, so this container has to be built step by step:
    // wrap the text, spoil the first byte of the wrapper, then seal. Flipping a byte after sealing
    // would fail at decryption and never reach the wrapper's check.
    Bytes wrongMagic = [&] {
        XmlCfgBuffer w, c;
        wrapXmlData(reinterpret_cast<const uint8_t*>(good.data()), good.size(), w);
        w.data[0] ^= 1;
        encCfgSeal(testKey(), w.data, w.len, c);
        // The bytes are copied out before both buffers are freed, so the returned container owns
        // its data.
        Bytes b(c.data, c.data + c.len);
        xmlCfgBufferFree(w);
        xmlCfgBufferFree(c);
        return b;
    }();
    Bytes damagedKey = sealText(good);
    // The wrapped key starts at offset 4, after the length, so this flips a bit in its byte 31.
    damagedKey[4 + 31] ^= 0x80;
    Bytes damagedData = sealText(good);
    // Counted from the end to hit the data and leave the wrapped key whole: the log must show
    // error 4 here and not the 5 of a damaged key.
    damagedData[damagedData.size() - 17] ^= 0x80;
    Bytes keyLength49 = sealText(good);
    // Byte 3 holds the low byte of the key length that stands before the wrapped key. A wrong
    // length has an error code of its own, 1.
    keyLength49[3] = 49;
    // Entity a has ten characters and each following one repeats its predecessor ten times, so h
    // would expand to 100 million characters from a file of under a thousand. Root and group are
    // ordinary, so it is the entities that must get it refused.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE VarloMoskPhoneConfig [<!ENTITY a \"aaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
        "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
        "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
        "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]>"
        "<VarloMoskPhoneConfig><SystemSettings><GreetingMessage>&h;</GreetingMessage>"
        "</SystemSettings></VarloMoskPhoneConfig>";
    // The cases follow the stages of the import: decryption, the wrapper's check, then parsing.
    // Another key gives the same error 5 as a damaged wrapped key. A different root element is
    // well-formed XML, yet it is reported with the same message as a text that does not parse.
    const Case cases[] = {
        {"a key length of 49", keyLength49, "Unabled to decrypt xml file: 1\n"},
        {"a damaged wrapped key", damagedKey, "Unabled to decrypt xml file: 5\n"},
        {"damaged data", damagedData, "Unabled to decrypt xml file: 4\n"},
        {"under another key", sealText(good, [] { EncCfgKey k = testKey(); k.bytes[3] ^= 4; return k; }()),
         "Unabled to decrypt xml file: 5\n"},
        {"a wrapper of the wrong magic", wrongMagic, "Import XML checksum failed:t.cfg\n"},
        {"malformed XML", sealText(good.substr(0, good.size() / 2) + "</Oops>"),
         "Unable to parse the phone config XML file: t.cfg\n"},
        {"another root", sealText("<device><x/></device>"),
         "Unable to parse the phone config XML file: t.cfg\n"},
        {"a billion laughs", sealText(laughs), "Unable to parse the phone config XML file: t.cfg\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto rec = defaults();
        auto before = defaults();
        Events ev;
        LogCapture log;
        EXPECT_EQ(importXmlConfigData(*rec, "t.cfg", testKey(), c.container.data(),
                                      c.container.size(), ev.env()),
                  XML_IMPORT_REFUSED);
        std::string got = log.take();
        EXPECT_NE(got.find(c.logged), std::string::npos) << got;
        // Whichever stage refuses the container, the record must be byte for byte what it was, so
        // nothing may be written to it before all stages have passed.
        EXPECT_TRUE(sameRecord(*rec, *before));
        EXPECT_TRUE(ev.subIds.empty());
    }
    // The undamaged container is imported with the same key and name, which shows that the
    // refusals above come from the damage and not from the way the containers are built.
    auto rec = defaults();
    Events ev;
    Bytes ok = sealText(good);
    EXPECT_EQ(importXmlConfigData(*rec, "t.cfg", testKey(), ok.data(), ok.size(), ev.env()),
              XML_IMPORT_WLAN_CHANGED);
}
