// Presence callbacks: the import's seen flags and profile counter, the
// device file's service count.
#include <memory>

#include "xml_devicecfg.h"
#include "xml_phoneconfig.h"
#include "xml_test_util.h"

namespace {

using ::testing::HasSubstr;

class XmlSeenTest : public XmlTest {
protected:
    void SetUp() override {
        XmlTest::SetUp();
        hooks_ = xmlImportHooks(&seen_);
        useHooks(&hooks_);
        memset(&seen_, 0x5A, sizeof seen_);
    }

    int import(const std::string& body) {
        return parse(write("cfg.xml", "<VarloMoskPhoneConfig>" + body + "</VarloMoskPhoneConfig>"),
                     XmlPhoneConfigObject, *rec_);
    }

    XmlImportSeen seen_;
    XmlSeenHooks hooks_;
    std::unique_ptr<XmlPhoneConfigRecord> rec_ = std::make_unique<XmlPhoneConfigRecord>();
};

TEST_F(XmlSeenTest, OnlyTheElementsOfTheFileAreMarked) {
    // A file holding some elements of two groups marks exactly those, and
    // nothing of the groups it leaves out.
    ASSERT_EQ(import("<TraceSettings><RemotePort>1024</RemotePort><KernelLevel>Info</KernelLevel>"
                     "</TraceSettings><SystemSettings><MWIEnabled>Yes</MWIEnabled>"
                     "<NetworkLEDEnabled>No</NetworkLEDEnabled></SystemSettings>"),
              0)
        << output();
    XmlImportSeen want{};
    want.profileCounter = -1;
    want.trace.RemotePort = 1;
    want.trace.KernelLevel = 1;
    want.misc.MWIEnabled = 1;
    want.misc.NetworkLEDEnabled = 1;
    EXPECT_EQ(memcmp(&seen_, &want, sizeof want), 0);
}

TEST_F(XmlSeenTest, EveryGroupMarksItsElements) {
    // One element of each group in the fixture of the whole file marks
    // its own flag.
    ASSERT_EQ(parse(xmlFixture("phoneconfig.xml"), XmlPhoneConfigObject, *rec_), 0) << output();
    EXPECT_EQ(seen_.profileCounter, 1);
    EXPECT_EQ(seen_.profile[0].ProfileEnabled, 1);
    EXPECT_EQ(seen_.wlan[0].WepKey4Value, 1);
    EXPECT_EQ(seen_.wlan[0].GChannel, 1);
    EXPECT_EQ(seen_.wlan[0].AChannel, 1);
    EXPECT_EQ(seen_.wlan[0].PromptMode, 1);
    EXPECT_EQ(seen_.network[0].GatewayAddress5, 1);
    EXPECT_EQ(seen_.network[0].GatewayAddress1, 0);
    EXPECT_EQ(seen_.network[1].DHCPEnabled, 1);
    EXPECT_EQ(seen_.network[1].IPAddress, 0);
    EXPECT_EQ(seen_.usb.DNSServer2, 1);
    EXPECT_EQ(seen_.usb.DNSServer1, 0);
    EXPECT_EQ(seen_.misc.AdminPassword, 1);
    EXPECT_EQ(seen_.trace.SystemLevel, 1);
    EXPECT_EQ(seen_.globalMode.RingType, 1);
    EXPECT_EQ(seen_.globalMode.RingOutput, 1);
    EXPECT_EQ(seen_.period.domain5, 1);
    EXPECT_EQ(seen_.wavelink.CustomValue4, 1);
    EXPECT_EQ(seen_.wavelink.CustomName2, 0);
    EXPECT_EQ(seen_.wavelink.EnablerVersion, 1);
}

TEST_F(XmlSeenTest, ProfileCounterStartsBeforeTheFirstProfile) {
    // The counter counts ProfileNumber elements from -1; a ProfileName
    // before any ProfileNumber is not marked; flags belong to the Profile%d
    // element they were read in, whatever its place in the file.
    ASSERT_EQ(import("<ProfileSettings>"
                     "<Profile3><ProfileName>early</ProfileName><ProfileNumber>3</ProfileNumber>"
                     "<ProfileEnabled>Yes</ProfileEnabled>"
                     "<WLANSettings><SSID>three</SSID></WLANSettings></Profile3>"
                     "<Profile1><ProfileNumber>1</ProfileNumber><ProfileName>one</ProfileName>"
                     "<NetworkSettings><DomainName>d</DomainName></NetworkSettings></Profile1>"
                     "<Profile2><ProfileNumber>-1</ProfileNumber></Profile2>"
                     "</ProfileSettings>"),
              0)
        << output();
    EXPECT_EQ(seen_.profileCounter, 2);
    EXPECT_EQ(seen_.profile[2].ProfileName, 0);
    EXPECT_EQ(seen_.profile[2].ProfileEnabled, 1);
    EXPECT_EQ(seen_.profile[0].ProfileName, 1);
    EXPECT_EQ(seen_.profile[0].ProfileEnabled, 0);
    EXPECT_EQ(seen_.wlan[2].SSID, 1);
    EXPECT_EQ(seen_.wlan[0].SSID, 0);
    EXPECT_EQ(seen_.network[0].DomainName, 1);
    EXPECT_EQ(seen_.network[2].DomainName, 0);
    EXPECT_STREQ(rec_->ProfileSettings.Profile3.ProfileName, "early");
    EXPECT_EQ(rec_->ProfileSettings.Profile2.ProfileNumber, -1);
}

TEST_F(XmlSeenTest, EachParseStartsFromClearFlags) {
    // Flags and counter start afresh with every parse, and a failed parse
    // leaves them clear.
    ASSERT_EQ(import("<ProfileSettings><Profile1><ProfileNumber>1</ProfileNumber></Profile1>"
                     "</ProfileSettings><USBSettings><IPAddress>1.2.3.4</IPAddress></USBSettings>"),
              0);
    EXPECT_EQ(seen_.usb.IPAddress, 1);
    EXPECT_EQ(seen_.profileCounter, 0);
    ASSERT_EQ(import("<USBSettings><SubnetMask>255.0.0.0</SubnetMask></USBSettings>"), 0);
    EXPECT_EQ(seen_.usb.IPAddress, 0);
    EXPECT_EQ(seen_.usb.SubnetMask, 1);
    EXPECT_EQ(seen_.profileCounter, -1);
    EXPECT_EQ(import("<USBSettings><IPAddress>1.2.3.4</IPAddress><DHCPEnabled>Perhaps</DHCPEnabled>"
                     "</USBSettings>"),
              -1);
    XmlImportSeen clear{};
    clear.profileCounter = -1;
    EXPECT_EQ(memcmp(&seen_, &clear, sizeof clear), 0);
}

TEST_F(XmlSeenTest, ServicesCallbackCountsUrlsUpToTheRepeatCount) {
    // Each url of a phone service counts and prints its index; services past
    // the 32 places are skipped, their urls with them.
    useHooks(xmlDeviceHooks());
    std::string doc = "<device><phoneServices>";
    for (int i = 0; i < 40; ++i)
        doc += "<phoneService><name>s" + std::to_string(i) + "</name><url>http://x/" +
               std::to_string(i) + "</url></phoneService>";
    doc += "</phoneServices></device>";
    auto rec = std::make_unique<XmlConfigParmRecord>();
    ASSERT_EQ(parse(write("dev.xml", doc), XmlConfigParmObject, *rec), 0);
    const std::string out = output();
    EXPECT_EQ(rec->presence.phoneServiceCount, 32u);
    EXPECT_STREQ(rec->device.phoneServices.phoneService[31].url, "http://x/31");
    EXPECT_THAT(out, HasSubstr("theCurrentPhoneServiceIndex=0\n"));
    EXPECT_THAT(out, HasSubstr("theCurrentPhoneServiceIndex=31\nParse Result:"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("theCurrentPhoneServiceIndex=32")));
}

}  // namespace
