// Each root object on its hand-written fixture, read back field by field.
#include <memory>

#include "xml_devicecfg.h"
#include "xml_locale.h"
#include "xml_phoneconfig.h"
#include "xml_test_util.h"

namespace {

using ::testing::HasSubstr;

// Parses each fixture or a small built document and compares the record with values written out by
// hand, so a table that puts a value in the wrong field is caught without any help from the table
// itself. The tests go through the root objects one after another, then cover text encodings and
// the consistency check of the tables. Where a file has repeats, the tests also look at the slots
// behind the last entry, which must be zero, and holds searches a whole record for text that must
// not have been stored. The two device tests set their hooks before parsing, because the counts
// and place bits come from there.
bool holds(const void* rec, size_t n, const char* text) {
    return memmem(rec, n, text, strlen(text)) != nullptr;
}

class XmlRecordTest : public XmlTest {};

TEST_F(XmlRecordTest, ImportFileFillsEveryAreaOfItsProfilesAndGroups) {
    // The XML configuration fills each profile's area by its Profile%d
    // element, channels in document order with their attributes, and
    // every settings group; an unknown block is skipped with its content.
    auto rec = std::make_unique<XmlPhoneConfigRecord>();
    const std::string path = xmlFixture("phoneconfig.xml");
    ASSERT_EQ(parse(path, XmlPhoneConfigObject, *rec), 0) << output();
    // Compares the whole output: a good file prints this one line and nothing else.
    EXPECT_EQ(output(), "Parse Result: File=" + path + " Parsed Successfully\n");

    const XmlProfileArea& p1 = rec->ProfileSettings.Profile1;
    EXPECT_EQ(p1.ProfileNumber, 1);
    EXPECT_STREQ(p1.ProfileName, "Office");
    EXPECT_EQ(p1.ProfileEnabled, XML_YES);
    const XmlWlanArea& w = p1.WLANSettings;
    EXPECT_STREQ(w.SSID, "corp-voice");
    EXPECT_STREQ(w.WLANMode, "802.11b/g");
    EXPECT_EQ(w.SingleAccessPoint, XML_NO);
    EXPECT_STREQ(w.CallPowerSaveMode, "U-APSD/PS-POLL");
    EXPECT_STREQ(w.AuthenticationMode, "WPA2-PSK");
    EXPECT_STREQ(w.Username, "alice");
    // The ampersand is stored as a plain character. XML can carry it only as a reference or inside
    // CDATA, so this also shows that the text was resolved before it was stored.
    EXPECT_STREQ(w.Password, "s3cr&t");
    // This field is text, so "No" is kept as written. ProfileEnabled and its like hold a code such
    // as XML_NO instead.
    EXPECT_STREQ(w.PromptMode, "No");
    EXPECT_STREQ(w.PreSharedKeyType, "ASCII");
    EXPECT_STREQ(w.PreSharedKeyValue, "correct horse battery");
    EXPECT_STREQ(w.WepKeysType, "Hex");
    EXPECT_EQ(w.WepKeysTxKey, 2);
    EXPECT_EQ(w.WepKey1Length, 40u);
    EXPECT_EQ(w.WepKey2Length, 128u);
    EXPECT_STREQ(w.WepKey1Value, "0123456789");
    EXPECT_STREQ(w.WepKey2Value, "0123456789abcdef0123456789");
    // Key 3 has no value to store, so its zeroed field reads as an empty string.
    EXPECT_STREQ(w.WepKey3Value, "");
    EXPECT_STREQ(w.WepKey4Value, "");
    const XmlAdvancedWlanArea& a = w.AdvancedWLANSettings;
    // The field is signed: -1 must come back as -1 and not as a large positive number.
    EXPECT_EQ(a.MinimumPhyRate, -1);
    EXPECT_FLOAT_EQ(a.SurplusBandwidth, 1.25f);
    EXPECT_STREQ(a.AntennaSelectionA, "Diversity");
    EXPECT_STREQ(a.AntennaSelectionG, "Main");

    struct Ch {
        uint32_t channel, power, enabled;
    };
    // Channels 1, 6 and 11 stand in slots 0, 1 and 2: the position in the file picks the slot, and
    // the number from the tag is kept as data. The last row is the first unused slot. It also
    // compares equal to XML_NO, so a reader tells an unused slot by its channel 0 and not by
    // enabled.
    const Ch g[] = {{1, 17, XML_YES}, {6, 12, XML_NO}, {11, 5, XML_YES}, {0, 0, XML_NO}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.GPowerSettings.GChannel[i].channel, g[i].channel);
        EXPECT_EQ(a.GPowerSettings.GChannel[i].maxTxPower, g[i].power);
        EXPECT_EQ(a.GPowerSettings.GChannel[i].enabled, g[i].enabled);
    }
    EXPECT_EQ(a.APowerSettings.AChannel[0].channel, 36u);
    EXPECT_EQ(a.APowerSettings.AChannel[0].maxTxPower, 10u);
    EXPECT_EQ(a.APowerSettings.AChannel[1].channel, 161u);
    EXPECT_EQ(a.APowerSettings.AChannel[1].enabled, XML_UNKNOWN);
    // Two channels were given, so the third slot is still zero.
    EXPECT_EQ(a.APowerSettings.AChannel[2].channel, 0u);

    const XmlNetworkArea& n = p1.NetworkSettings;
    EXPECT_EQ(n.DHCPEnabled, XML_NO);
    EXPECT_STREQ(n.IPAddress, "10.1.2.3");
    EXPECT_STREQ(n.SubnetMask, "255.255.255.0");
    EXPECT_STREQ(n.DefaultGateway, "10.1.2.1");
    // Each address has its own field and there is no closing up: address 5 is set while address 1
    // stays empty.
    EXPECT_STREQ(n.GatewayAddress1, "");
    EXPECT_STREQ(n.GatewayAddress5, "10.1.2.5");
    EXPECT_STREQ(n.PrimaryDNSServer, "10.0.0.53");
    EXPECT_STREQ(n.SecondaryDNSServer, "10.0.1.53");
    EXPECT_STREQ(n.DNSServer8, "10.0.8.53");
    EXPECT_STREQ(n.DomainName, "voice.example.net");
    EXPECT_EQ(n.AlternateTFTP, XML_YES);
    EXPECT_STREQ(n.TFTPServer1, "10.9.9.9");

    const XmlProfileArea& p2 = rec->ProfileSettings.Profile2;
    // The second area holds ProfileNumber 4, so this value is not the position of the area and
    // must not be used as an index.
    EXPECT_EQ(p2.ProfileNumber, 4);
    EXPECT_STREQ(p2.ProfileName, "Warehouse");
    EXPECT_EQ(p2.ProfileEnabled, XML_NO);
    EXPECT_STREQ(p2.WLANSettings.SSID, "store");
    EXPECT_STREQ(p2.WLANSettings.AuthenticationMode, "Open");
    EXPECT_EQ(p2.NetworkSettings.DHCPEnabled, XML_YES);
    // Covers two areas starting at Profile3, which relies on the next area following it directly
    // in the record.
    EXPECT_TRUE(allZero(&rec->ProfileSettings.Profile3, 2 * sizeof(XmlProfileArea)));

    const XmlUsbArea& u = rec->USBSettings;
    EXPECT_EQ(u.DHCPEnabled, XML_NO);
    EXPECT_STREQ(u.IPAddress, "192.168.7.2");
    EXPECT_STREQ(u.SubnetMask, "255.255.255.252");
    EXPECT_STREQ(u.GatewayAddress1, "192.168.7.1");
    EXPECT_STREQ(u.DNSServer2, "192.168.7.53");

    const XmlSystemArea& s = rec->SystemSettings;
    EXPECT_STREQ(s.GreetingMessage, "Hello there");
    EXPECT_STREQ(s.WelcomeMessage, "Welcome");
    EXPECT_EQ(s.LanguageChoice, 3u);
    EXPECT_EQ(s.XNPEnabled, XML_YES);
    EXPECT_STREQ(s.AdminPassword, "adm1n");
    EXPECT_EQ(s.MWIEnabled, XML_YES);
    EXPECT_EQ(s.NetworkLEDEnabled, XML_NO);

    const XmlTraceArea& t = rec->TraceSettings;
    EXPECT_EQ(t.NumberOfFiles, 2u);
    EXPECT_EQ(t.EnableRemoteSyslog, XML_YES);
    EXPECT_STREQ(t.RemoteAddress, "10.5.5.5");
    EXPECT_EQ(t.RemotePort, 514u);
    EXPECT_STREQ(t.KernelLevel, "Error");
    EXPECT_STREQ(t.NetworkServicesLevel, "Notice");
    EXPECT_STREQ(t.AudioLevel, "Emergency");
    // The level is kept as text, even a word like this one.
    EXPECT_STREQ(t.SystemLevel, "Invalid");

    const XmlPhoneSettingsArea& ph = rec->PhoneSettings;
    EXPECT_EQ(ph.SpeakerVolume, 5);
    EXPECT_EQ(ph.DocRingType, 2);
    EXPECT_EQ(ph.ScreenSaverTimeout, 300);
    // 65535 is the largest value of an unsigned 16-bit number, so nothing may be lost or turned
    // negative on the way in.
    EXPECT_EQ(ph.AutoKeypadLockTimeout, 65535);
    EXPECT_EQ(ph.AnyKeyAnswer, XML_YES);
    // The list of ring files stays one text with its colons. Splitting it is left to whoever reads
    // the field.
    EXPECT_STREQ(ph.RingType, "Chirp1.raw:Chirp2.raw:Office.raw");
    EXPECT_EQ(ph.RingVolume, 8);
    EXPECT_EQ(ph.AlertPattern, 2);
    EXPECT_EQ(ph.LEDIndicatorOff, XML_NO);
    EXPECT_EQ(ph.RingOutput, 2);

    EXPECT_EQ(rec->GlobalWlanSettings.PeriodConfig, 30u);
    EXPECT_EQ(rec->GlobalWlanSettings.domain24, 16);
    EXPECT_EQ(rec->GlobalWlanSettings.domain5, 48);

    const XmlWavelinkArea& v = rec->WavelinkSettings;
    EXPECT_EQ(v.Enable, XML_YES);
    EXPECT_EQ(v.UseAlternateServer, XML_YES);
    EXPECT_STREQ(v.AlternateServer, "10.7.7.7");
    EXPECT_STREQ(v.EnablerVersion, "5.1.2");
    EXPECT_STREQ(v.CustomName1, "site");
    EXPECT_STREQ(v.CustomValue1, "north");
    EXPECT_STREQ(v.CustomName2, "");
    EXPECT_STREQ(v.CustomValue4, "3");

    // Searches all bytes of the record, because text from the skipped block could have landed in
    // any field.
    EXPECT_FALSE(holds(rec.get(), sizeof *rec, "not-a-profile"));
}

TEST_F(XmlRecordTest, DeviceFileFillsNestedPathsRepeatsAttributesAndThreePlaces) {
    // The device file: call servers through the nested member path, their
    // priority attributes, the display settings in each of their three
    // places with the place bits, and services in document order.
    auto rec = std::make_unique<XmlConfigParmRecord>();
    // Must come before the parse. The hooks fill rec->presence, which has no place in the XML
    // itself; the cross-check test sets no hooks for this same file and needs those bytes to be
    // zero.
    useHooks(xmlDeviceHooks());
    ASSERT_EQ(parse(xmlFixture("device.xml"), XmlConfigParmObject, *rec), 0) << output();
    const XmlDeviceArea& d = rec->device;

    EXPECT_STREQ(d.fullConfig, "true");
    EXPECT_STREQ(d.deviceProtocol, "SCCP");
    EXPECT_STREQ(d.sshUserId, "ops");
    EXPECT_STREQ(d.sshPassword, "ssh-secret");

    const XmlDevicePoolArea& pool = d.devicePool;
    EXPECT_EQ(pool.revertPriority, 1u);
    EXPECT_EQ(pool.connectionMonitorDuration, 120);
    EXPECT_EQ(pool.mlppDomainId, -1);
    EXPECT_STREQ(pool.mlppIndicationStatus, "Off");
    EXPECT_STREQ(pool.preemption, "Disabled");
    EXPECT_STREQ(pool.dateTimeSetting.dateTemplate, "M/D/YA");
    EXPECT_STREQ(pool.dateTimeSetting.timeZone, "Central Standard/Daylight Time");
    // The repeat sits on the innermost member element, so the array index is the position of a
    // call server in the file.
    const XmlMemberArea* m = pool.halvaneGroup.members.member;
    EXPECT_EQ(m[0].halvane.ports.ethernetPhonePort, 2000u);
    EXPECT_EQ(m[0].halvane.ports.sipPort, 5060u);
    EXPECT_EQ(m[0].halvane.ports.securedSipPort, 5061u);
    EXPECT_STREQ(m[0].halvane.processNodeName, "cm-a.example.net");
    EXPECT_STREQ(m[0].halvane.tftpDefault, "true");
    EXPECT_EQ(m[1].priority, 1u);
    EXPECT_EQ(m[1].halvane.ports.ethernetPhonePort, 2002u);
    EXPECT_STREQ(m[1].halvane.processNodeName, "10.20.30.41");
    EXPECT_EQ(m[2].priority, 2u);
    // This member gives no port. The 0 means "not given", and a reader has to supply its own
    // default.
    EXPECT_EQ(m[2].halvane.ports.ethernetPhonePort, 0u);
    EXPECT_STREQ(m[2].halvane.processNodeName, "cm-c");
    // Members 3 and 4 were not in the file and must be zero in full, their priorities and ports
    // included.
    EXPECT_TRUE(allZero(&m[3], 2 * sizeof m[3]));

    const XmlSrstInfoArea& srst = pool.srstInfo;
    EXPECT_STREQ(srst.name, "Branch router");
    EXPECT_STREQ(srst.srstOption, "User Specific");
    EXPECT_STREQ(srst.ipAddr1, "10.20.0.1");
    EXPECT_EQ(srst.port1, 2000u);
    EXPECT_STREQ(srst.ipAddr2, "");
    EXPECT_STREQ(srst.sipIpAddr1, "10.20.0.2");
    EXPECT_EQ(srst.sipPort1, 5060u);
    EXPECT_STREQ(srst.isSecure, "true");
    // Line ends inside the text are kept, while none is left before the first line or after the
    // last one.
    EXPECT_STREQ(srst.certificate,
                 "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUB\n-----END CERTIFICATE-----");

    EXPECT_STREQ(d.commonProfile.phonePassword, "1234");
    EXPECT_EQ(d.commonProfile.callLogBlfEnabled, 2);

    const XmlVendorConfigArea& vc = d.vendorConfig;
    EXPECT_STREQ(vc.disableSpeakerAndHeadset, "TRUE");
    // Signed like mlppDomainId above, unlike the unsigned settings around it.
    EXPECT_EQ(vc.srstEnable, -1);
    EXPECT_EQ(vc.autoSelectLineEnable, 1u);
    EXPECT_EQ(vc.garp, 1u);
    EXPECT_STREQ(vc.adminPassword, "vendor-admin");
    EXPECT_EQ(vc.WlanProfile1, 1u);
    EXPECT_STREQ(vc.specialNumbers, "911,112");
    EXPECT_STREQ(vc.PushToTalkURL, "http://ptt.example.net/talk");
    EXPECT_EQ(vc.unlockSettingsSequence, 1234u);
    EXPECT_EQ(vc.scanningMode, 2u);
    EXPECT_EQ(vc.restrictDataRates, 1u);
    EXPECT_EQ(vc.homeScreen, 1);
    EXPECT_EQ(vc.barCodeSymbologyGroup, 7u);
    EXPECT_STREQ(vc.scannerCommands, "PREFIX=1;SUFFIX=0");
    EXPECT_EQ(vc.minimumRingVolume, 3u);

    // displayOnTime in all three places, each in its own.
    EXPECT_STREQ(vc.display.displayOnTime, "06:00");
    EXPECT_STREQ(d.commonConfig.displayOnTime, "07:15");
    EXPECT_STREQ(d.enterpriseConfig.displayOnTime, "08:00");
    EXPECT_STREQ(d.commonConfig.daysDisplayNotActive, "1,2");
    EXPECT_EQ(d.enterpriseConfig.webAccess, 1u);
    EXPECT_STREQ(d.enterpriseConfig.loadServer, "10.30.0.9");
    // Indexed by setting; each entry is a set of bits that tells in which of the three places the
    // setting was given. The value alone could not tell an empty setting from a missing one.
    const uint8_t* places = rec->presence.displayPlaces;
    // The three places are joined with OR, so a later place adds its bit and does not replace the
    // earlier ones.
    EXPECT_EQ(places[XML_DISP_ON_TIME], XML_PLACE_VENDOR | XML_PLACE_COMMON | XML_PLACE_ENTERPRISE);
    EXPECT_EQ(places[XML_DISP_BLUETOOTH], XML_PLACE_VENDOR);
    EXPECT_EQ(places[XML_DISP_SETTINGS_ACCESS], XML_PLACE_COMMON);
    EXPECT_EQ(places[XML_DISP_DAYS_NOT_ACTIVE], XML_PLACE_COMMON);
    EXPECT_EQ(places[XML_DISP_WEB_ACCESS], XML_PLACE_ENTERPRISE);
    EXPECT_EQ(places[XML_DISP_LOAD_SERVER], XML_PLACE_ENTERPRISE);
    // Given in none of the three places, so no bit is set.
    EXPECT_EQ(places[XML_DISP_ON_DURATION], 0);
    EXPECT_EQ(places[XML_DISP_IDLE_TIMEOUT], 0);
    EXPECT_EQ(rec->presence.adminPasswordSeen, 1);

    EXPECT_STREQ(d.addOnModules.addOnModule[0].uid, "AOM-1");
    EXPECT_STREQ(d.loadInformation, "TERMA1.2-1-0-5");
    // A field of its own beside loadInformation: the tag's digits belong to the name and are not a
    // repeat index.
    EXPECT_STREQ(d.loadInformation365, "TERMB.2-0-1");
    EXPECT_STREQ(d.servicesURL, "http://svc.example.net/menu.xml");
    EXPECT_STREQ(d.proxyServerURL, "proxy:8080");
    EXPECT_STREQ(d.userLocale.name, "French_France");
    EXPECT_STREQ(d.userLocale.langCode, "fr_FR");
    EXPECT_STREQ(d.userLocale.winCharSet, "iso-8859-1");
    EXPECT_STREQ(d.networkLocale, "France");
    EXPECT_STREQ(d.networkLocaleInfo.version, "5.0.2.0");
    EXPECT_STREQ(d.versionStamp, "1143565489-a3cbf294-7526-4c29-8b3a-93d4a3e8cb39");
    EXPECT_EQ(d.dscpForSCCPPhoneConfig, 104u);
    EXPECT_EQ(d.deviceSecurityMode, 2u);
    EXPECT_EQ(d.capfList.capf.phonePort, 3804u);
    EXPECT_STREQ(d.capfList.capf.processNodeName, "capf.example.net");
    EXPECT_STREQ(d.certHash, "4f2a9c");
    EXPECT_STREQ(d.encrConfig, "false");
    EXPECT_STREQ(d.userId, "jdoe");

    const XmlPhoneServicesArea& ps = d.phoneServices;
    EXPECT_EQ(ps.provisioning, 2u);
    EXPECT_EQ(ps.pkiAuthForHttps, 1u);
    EXPECT_STREQ(ps.phoneService[0].displayName, "Corporate Directory");
    EXPECT_STREQ(ps.phoneService[0].url, "http://svc.example.net/dir.xml");
    EXPECT_STREQ(ps.phoneService[0].version, "1.0");
    EXPECT_STREQ(ps.phoneService[1].name, "No address yet");
    // This service has a name but an empty url, and it still takes its slot, so Weather comes
    // after it in slot 2.
    EXPECT_STREQ(ps.phoneService[1].url, "");
    EXPECT_STREQ(ps.phoneService[2].name, "Weather");
    EXPECT_TRUE(allZero(&ps.phoneService[3], sizeof ps.phoneService[3]));
    // Two url elements in phoneServices; the one in the unknown block is not read.
    EXPECT_EQ(rec->presence.phoneServiceCount, 2u);
    EXPECT_FALSE(holds(rec.get(), sizeof *rec, "not stored"));
    EXPECT_FALSE(holds(rec.get(), sizeof *rec, "http://nowhere/"));
    // One line for each counted service, with an index from 0, so a count of 2 ends with index 1.
    // They stand directly before the result line, which shows that they were printed during the
    // parse.
    EXPECT_THAT(output(), HasSubstr("theCurrentPhoneServiceIndex=0\ntheCurrentPhoneServiceIndex=1\n"
                                    "Parse Result:"));
}

TEST_F(XmlRecordTest, FallbackFileFillsItsCallServersAndServices) {
    // The fallback file (root Default) fills its own record: the call
    // servers, the load names and the services with their count.
    auto rec = std::make_unique<XmlDefaultConfigParmRecord>();
    // This record has hooks of its own. Its count lies directly in the record and not in a
    // presence part, so the hooks of the device file would not fit it.
    useHooks(xmlDefaultDeviceHooks());
    ASSERT_EQ(parse(xmlFixture("default.xml"), XmlDefaultConfigParmObject, *rec), 0) << output();
    const XmlDefaultArea& d = rec->Default;
    EXPECT_EQ(d.halvaneGroup.members.member[0].halvane.ports.ethernetPhonePort, 2000u);
    EXPECT_STREQ(d.halvaneGroup.members.member[1].halvane.processNodeName, "10.0.0.11");
    // The priority is an attribute of member, stored beside the server's own data.
    EXPECT_EQ(d.halvaneGroup.members.member[1].priority, 1u);
    EXPECT_STREQ(d.loadInformation365, "TERMB.2-0-1");
    // A load name that the file does not set reads as an empty string.
    EXPECT_STREQ(d.loadInformation484, "");
    EXPECT_EQ(d.phoneServices.pkiAuthForHttps, 1u);
    EXPECT_STREQ(d.phoneServices.phoneService[0].url, "Application:Halvane/MissedCalls");
    EXPECT_EQ(rec->phoneServiceCount, 1u);
}

TEST_F(XmlRecordTest, RingListKeepsEntriesInDocumentOrderCutToTheirWidth) {
    // Ring entries fill in document order whatever the order of their
    // children; a 28-character name keeps 24; entries without a Ring stay zero.
    XmlRingListRecord rec;
    ASSERT_EQ(parse(xmlFixture("ringlist.xml"), XmlRingListObject, rec), 0) << output();
    EXPECT_STREQ(rec.Ring[0].DisplayName, "Chirp 1");
    EXPECT_STREQ(rec.Ring[0].FileName, "Chirp1.raw");
    // The cut counts the last blank: "Office ring with a long" has 23 characters and the blank
    // makes 24. A cut text is closed with a zero and is not trimmed.
    EXPECT_STREQ(rec.Ring[1].DisplayName, "Office ring with a long ");
    EXPECT_STREQ(rec.Ring[1].FileName, "Office.raw");
    EXPECT_STREQ(rec.Ring[2].FileName, "Sonar.raw");
    // 3 entries used and 47 left make the 50 slots of the record.
    EXPECT_TRUE(allZero(&rec.Ring[3], sizeof rec.Ring[3] * 47));
}

TEST_F(XmlRecordTest, FiftyOneRingsKeepTheFirstFifty) {
    // Entries past a repeat count are skipped: the 51st Ring is not stored
    // and does not replace the 50th.
    std::string doc = "<VarloIPPhoneRingList>";
    // Names count from 1 and slots from 0, so "Ring 50" belongs in slot 49, the last one.
    for (int i = 1; i <= 51; ++i)
        doc += "<Ring><DisplayName>Ring " + std::to_string(i) + "</DisplayName><FileName>r" +
               std::to_string(i) + ".raw</FileName></Ring>";
    doc += "</VarloIPPhoneRingList>";
    XmlRingListRecord rec;
    // Too many entries are no error: the parse still returns 0.
    ASSERT_EQ(parse(write("rings.xml", doc), XmlRingListObject, rec), 0) << output();
    EXPECT_STREQ(rec.Ring[0].DisplayName, "Ring 1");
    EXPECT_STREQ(rec.Ring[49].DisplayName, "Ring 50");
    EXPECT_STREQ(rec.Ring[49].FileName, "r50.raw");
    // Searches the whole record, since an entry written one slot too far would not show in slots 0
    // and 49.
    EXPECT_FALSE(holds(&rec, sizeof rec, "Ring 51"));
}

TEST_F(XmlRecordTest, KateFileFillsListsAndItemsWithoutSplittingCharacters) {
    // Select lists with their items; a UTF-8 text longer than its field is
    // cut to whole characters.
    XmlSelectListsRecord rec;
    ASSERT_EQ(parse(xmlFixture("kate.xml"), XmlSelectListsObject, rec), 0) << output();
    EXPECT_STREQ(rec.selectList[0].t, "Sonnerie");
    EXPECT_EQ(rec.selectList[0].list[0].i, 1);
    EXPECT_STREQ(rec.selectList[0].list[0].l, "Faible");
    EXPECT_EQ(rec.selectList[0].list[1].i, 2);
    EXPECT_EQ(rec.selectList[0].list[2].i, 65535);
    // As UTF-8 these 37 characters take 40 bytes, because three of them are accented and need two
    // bytes each. A field's width is therefore a number of bytes, not of characters.
    EXPECT_STREQ(rec.selectList[0].list[2].l, "Très élevé, avec un texte assez long ");
    // Slots 3 to 11 of the first list. With the three used ones, a list has room for at least
    // twelve items.
    EXPECT_TRUE(allZero(&rec.selectList[0].list[3], 9 * sizeof(XmlSelectItem)));
    EXPECT_STREQ(rec.selectList[1].t, "Écran");
    EXPECT_STREQ(rec.selectList[1].list[0].l, "Toujours");
    // Lists 2 to 4 are not in the file, so their titles and all their items must be zero.
    EXPECT_TRUE(allZero(&rec.selectList[2], 3 * sizeof(XmlSelectList)));
}

TEST_F(XmlRecordTest, ToneFileFillsToneRecordsPartsAndRepeat) {
    // Tones: the name cut to 14 characters with byte 15 zero, the nine
    // numbers, at most 8 parts, the repeat count; tones 4 and 5 stay zero.
    XmlTonesRecord rec;
    ASSERT_EQ(parse(xmlFixture("tones.xml"), XmlTonesObject, rec), 0) << output();
    const XmlToneRecord* t = rec.tone;
    EXPECT_STREQ(t[0].t, "DialTone");
    EXPECT_EQ(t[0].i1, 4000);
    EXPECT_EQ(t[0].c1, 440);
    EXPECT_STREQ(t[0].part[0].m, "on");
    EXPECT_EQ(t[0].part[0].t, 1000);
    // Exactly 14 characters, the longest name that is kept.
    EXPECT_STREQ(t[1].t, "RingBackToneNa");
    EXPECT_EQ(t[1].reserved0, 0);
    EXPECT_EQ(t[1].d, 30000);
    EXPECT_EQ(t[1].c1, 425);
    EXPECT_STREQ(t[1].part[1].m, "off");
    EXPECT_EQ(t[1].part[1].t, 3500);
    EXPECT_EQ(t[1].repeat.c, 65535);
    EXPECT_EQ(t[2].i2, 3000);
    EXPECT_EQ(t[2].c2, 480);
    // Index 7 is the eighth part, the last one that has a slot.
    EXPECT_EQ(t[2].part[7].t, 500);
    // The repeat element follows the parts in the record, so a ninth part written past the array
    // could damage it. The correct 3 shows that this did not happen.
    EXPECT_EQ(t[2].repeat.c, 3);
    EXPECT_TRUE(allZero(&t[3], 2 * sizeof t[3]));
}

TEST_F(XmlRecordTest, DictionaryFillsPhrasesAndReportsItsEncoding) {
    // Phrases with their id, text and two bytes; blanks around numbers are
    // trimmed, CDATA is text, a long text keeps whole characters, and the
    // declaration's encoding is code 0.
    auto rec = std::make_unique<XmlPhrasesRecord>();
    // 99 is neither a code nor a flag used here, so both fields must have been set by the parse to
    // pass the checks below.
    XmlDeclaration decl{99, 99};
    ASSERT_EQ(parse(xmlFixture("dictionary.xml"), XmlPhrasesObject, *rec, &decl), 0) << output();
    EXPECT_EQ(decl.encoding, XML_ENC_UTF8);
    EXPECT_EQ(decl.declared, 1u);
    const XmlPhraseEntry* p = rec->phrase;
    EXPECT_EQ(p[0].i, 1u);
    EXPECT_STREQ(p[0].t, "Réglages");
    EXPECT_EQ(p[1].i, 419u);
    EXPECT_STREQ(p[1].t, "Délai d'attente TFTP");
    EXPECT_EQ(p[1].a, 1);
    // 255 is the largest value one byte can hold, and 4294967295 below is the largest for 32 bits.
    EXPECT_EQ(p[1].r, 255);
    EXPECT_EQ(p[2].i, 4294967295u);
    // Angle brackets and the ampersand are plain characters in CDATA, so they neither open a tag
    // nor start a reference.
    EXPECT_STREQ(p[2].t, "<Aucun> & rien");
    EXPECT_EQ(p[3].i, 5852u);
    // 21 characters of three bytes each make 63 bytes. One more would need 66, and a cut in the
    // middle of it would leave bytes that are not valid UTF-8.
    EXPECT_STREQ(p[3].t, "漢字のテキスト、全部で六十五文字を超える長");
    EXPECT_TRUE(allZero(&p[4], sizeof p[4] * (kXmlPhraseCount - 4)));
}

// One document with the code, the declared flag and the stored bytes it must give. The flag tells
// a file without a declaration from one that declares UTF-8, since both have the same code.
struct EncodingCase {
    const char* name;
    std::string doc;
    uint32_t encoding;
    uint32_t declared;
    const char* text;   // phrase 0 as stored
};

class XmlEncodingTest : public XmlTest, public ::testing::WithParamInterface<EncodingCase> {};

// Puts the byte order mark FF FE first, then writes each character as its own byte and a zero, so
// "A" becomes 41 00. This holds for ASCII input only; any other character would need a real
// conversion.
std::string utf16le(const std::string& ascii) {
    std::string s = "\xFF\xFE";
    for (char c : ascii) {
        s.push_back(c);
        s.push_back('\0');
    }
    return s;
}

TEST_P(XmlEncodingTest, DeclarationGivesItsCodeAndTheTextItsForm) {
    // The declaration's encoding becomes its code (0 also without a
    // declaration); ISO-8859-1 and US-ASCII text is stored one byte a
    // character, UTF-8 and UTF-16 text as UTF-8.
    const EncodingCase& c = GetParam();
    auto rec = std::make_unique<XmlPhrasesRecord>();
    // Values that no case expects, so a field the parser leaves alone is noticed, also where the
    // right answer is 0.
    XmlDeclaration decl{99, 99};
    ASSERT_EQ(parse(write("d.xml", c.doc), XmlPhrasesObject, *rec, &decl), 0) << output();
    EXPECT_EQ(decl.encoding, c.encoding);
    EXPECT_EQ(decl.declared, c.declared);
    EXPECT_STREQ(rec->phrase[0].t, c.text);
}

// The accent is written as a character reference, which keeps the document itself pure ASCII. The
// same body can then be used under every declaration below and passed to utf16le. The reference
// stands for U+00E9, stored as C3 A9 in UTF-8 or as the single byte E9.
const std::string kBody = "<phrases><phrase><i>1</i><t>Caf&#233;</t></phrase></phrases>";

// NoDeclaration and NoEncoding both give the UTF-8 code and differ only in the flag, 0 against 1.
// Latin1LowerCase shows that the encoding's name is matched without regard to case. In UsAscii the
// reference goes beyond ASCII, and the character is still stored as the one byte E9.
INSTANTIATE_TEST_SUITE_P(
    Codes, XmlEncodingTest,
    ::testing::Values(
        EncodingCase{"Utf8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + kBody, XML_ENC_UTF8, 1,
                     "Caf\xC3\xA9"},
        EncodingCase{"NoDeclaration", kBody, XML_ENC_UTF8, 0, "Caf\xC3\xA9"},
        EncodingCase{"NoEncoding", "<?xml version=\"1.0\"?>" + kBody, XML_ENC_UTF8, 1,
                     "Caf\xC3\xA9"},
        EncodingCase{"Latin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + kBody,
                     XML_ENC_ISO8859_1, 1, "Caf\xE9"},
        EncodingCase{"Latin1LowerCase", "<?xml version='1.0' encoding='iso-8859-1'?>" + kBody,
                     XML_ENC_ISO8859_1, 1, "Caf\xE9"},
        EncodingCase{"UsAscii", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>" + kBody,
                     XML_ENC_US_ASCII, 1, "Caf\xE9"},
        EncodingCase{"Utf16", utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + kBody),
                     XML_ENC_UTF16, 1, "Caf\xC3\xA9"}),
    [](const ::testing::TestParamInfo<EncodingCase>& p) { return std::string(p.param.name); });

TEST_F(XmlRecordTest, Latin1FileKeepsItsOwnBytes) {
    // An ISO-8859-1 dictionary keeps one byte a character, raw bytes and
    // character references alike.
    auto rec = std::make_unique<XmlPhrasesRecord>();
    XmlDeclaration decl{};
    ASSERT_EQ(parse(xmlFixture("dictionary-latin1.xml"), XmlPhrasesObject, *rec, &decl), 0)
        << output();
    EXPECT_EQ(decl.encoding, XML_ENC_ISO8859_1);
    // Three accented characters, one byte each. A reader that takes this field for UTF-8 would
    // find it malformed, so it has to look at decl.encoding first.
    EXPECT_STREQ(rec->phrase[0].t, "R\xE9glages \xE9t\xE9");
    EXPECT_STREQ(rec->phrase[1].t, "Caf\xE9 cr\xE8me");
}

TEST_F(XmlRecordTest, EveryRootTableFitsItsRecord) {
    // Each root table passes the consistency check against its record, and
    // fails it against a record one byte short of its root's area.
    struct Root {
        const XmlElement* table;
        size_t size;
    };
    // Pairs each table with the record it was written for. A new root object needs a row here to
    // have its table checked.
    const Root roots[] = {
        {XmlPhoneConfigObject, sizeof(XmlPhoneConfigRecord)},
        {XmlConfigParmObject, sizeof(XmlConfigParmRecord)},
        {XmlDefaultConfigParmObject, sizeof(XmlDefaultConfigParmRecord)},
        {XmlRingListObject, sizeof(XmlRingListRecord)},
        {XmlSelectListsObject, sizeof(XmlSelectListsRecord)},
        {XmlTonesObject, sizeof(XmlTonesRecord)},
        {XmlPhrasesObject, sizeof(XmlPhrasesRecord)},
    };
    for (const Root& r : roots) {
        // Receives the reason when the check fails, and it is printed with the root's name.
        char why[160];
        EXPECT_EQ(checkXmlTable(r.table, r.size, why, sizeof why), 0) << r.table[0].name << ": " << why;
        // The end of the root's area, which may lie before the end of the record: the device
        // record, for one, also holds its presence part outside the XML's area.
        const size_t rootEnd = r.table[0].offset + r.table[0].size;
        EXPECT_LE(rootEnd, r.size);
        // Takes one byte from the root's end and not from the record's size. Where a record has
        // bytes behind the root's area, size - 1 would still leave room for the table and the
        // check would rightly pass.
        EXPECT_EQ(checkXmlTable(r.table, rootEnd - 1, why, sizeof why), -1) << r.table[0].name;
    }
}

}  // namespace
