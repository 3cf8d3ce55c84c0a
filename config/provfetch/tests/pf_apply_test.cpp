// Applying device and fallback files, each served to the sequence on the
// fake site and read back from the blocks, the trust-entity requests, the
// FIPS-mode file and the files the locale rules delete.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "mosk_gui.h"
#include "pf_fake.h"

namespace {

const std::string kQdn = "QDN001A2B3C4D5E.cnf.xml";

// These are the names the fake already has stored, so a file with them triggers none of the locale
// deletions and a test sees only the effects of its own elements.
const std::string kLocales =
    "<userLocale><name>French_France</name></userLocale>"
    "<networkLocaleInfo><name>France</name></networkLocaleInfo>";

// Serves a device file (the fake's locales unless the file names its own)
// and runs the sequence.
void applyDevice(PfFake& f, const std::string& inner, bool withLocales = true) {
    f.serve(kQdn, "<device>" + (withLocales ? kLocales : std::string()) + inner + "</device>");
    // A failed ASSERT leaves only this helper; the calling test goes on with its own expectations,
    // so the first failure reported is the one to look at.
    ASSERT_EQ(pfRunSequence(&f.run), 0);
    // The value 1 is PF_DL_DONE: the device file was fetched and applied, and the fallback file
    // was not what filled the blocks.
    ASSERT_EQ(f.status.qdnmac_download, 1u);
}

// Member i gets priority i, port 2000 + i and the name "cs" + i + ".example", so members(5) ends
// with priority 4, port 2004 and cs4.example. The three values differ per member, which lets a
// test notice swapped entries.
std::string members(int count) {
    std::string out = "<devicePool><halvaneGroup><members>";
    for (int i = 0; i < count; ++i)
        out += "<member priority=\"" + std::to_string(i) + "\"><halvane><ports><ethernetPhonePort>" +
               std::to_string(2000 + i) + "</ethernetPhonePort></ports><processNodeName>cs" +
               std::to_string(i) + ".example</processNodeName></halvane></member>";
    return out + "</members></halvaneGroup></devicePool>";
}

bool anyLogHolds(const PfFake& f, const std::string& text) { return f.logged(text); }

// Each of the eight elements resolves by where it was seen: vendorConfig
// wins, then commonConfig, then enterpriseConfig alone, else the default.
TEST(PfApply, TheDisplayElementsResolveByWhereTheyWereSeen) {
    // One placement of displayOnTime per case. Each section carries its own time, so the stored
    // time tells which section won.
    struct Case {
        const char* what;
        const char* file;
        const char* onTime;
    };
    const Case cases[] = {
        {"only in enterpriseConfig",
         "<enterpriseConfig><displayOnTime>06:00</displayOnTime></enterpriseConfig>", "06:00"},
        {"in commonConfig and enterpriseConfig",
         "<commonConfig><displayOnTime>05:00</displayOnTime></commonConfig>"
         "<enterpriseConfig><displayOnTime>06:00</displayOnTime></enterpriseConfig>",
         "05:00"},
        {"in vendorConfig and both others",
         "<vendorConfig><displayOnTime>08:15</displayOnTime></vendorConfig>"
         "<commonConfig><displayOnTime>05:00</displayOnTime></commonConfig>"
         "<enterpriseConfig><displayOnTime>06:00</displayOnTime></enterpriseConfig>",
         "08:15"},
        {"nowhere", "", "07:30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PfFake f;
        // 11:11 is in none of the files and is not the default, so finding it afterwards would
        // mean that the resolved value was not stored.
        std::strcpy(f.ui.displayOnTime, "11:11");
        f.sccp.webAccess = 9;
        applyDevice(f, c.file);
        EXPECT_STREQ(f.ui.displayOnTime, c.onTime);
    }
    // None of the eight: the defaults.
    PfFake f;
    // The default is 1, so the seed 0 proves that a missing element writes the default instead of
    // leaving the stored value alone.
    f.ui.settingsAccess = 0;
    applyDevice(f, "");
    EXPECT_EQ(f.sccp.webAccess, 2u);
    EXPECT_EQ(f.ui.settingsAccess, 1u);
    EXPECT_STREQ(f.ui.daysDisplayNotActive, "1,7");
    EXPECT_STREQ(f.ui.displayOnTime, "07:30");
    EXPECT_STREQ(f.ui.displayOnDuration, "10:30");
    EXPECT_STREQ(f.ui.displayIdleTimeout, "01:00");
    // A load server has no default address to store: without the element, the status record's load
    // server is not written.
    EXPECT_TRUE(f.loadServers.empty());
}

// The user and network locale rules: which files go, which bits change,
// whether the GUI hears of it; a name that would leave its folder is refused.
TEST(PfApply, TheLocaleRulesDeleteFilesAndSetTheirBits) {
    // newGone covers the three downloaded "-new" files and installedGone the three files in use.
    // The two are separate because another locale drops only the downloaded ones, while
    // English_United_States or no user locale drops both.
    struct Case {
        const char* what;
        const char* file;
        const char* userName;        // stored afterwards
        bool newGone, installedGone;
        uint32_t userBits;           // the three user bits after the apply
        bool gui;
        bool tonesGone;
        uint32_t tonesBit;
    };
    const char* german = "<userLocale><name>German_Germany</name></userLocale>"
                         "<networkLocaleInfo><name>France</name></networkLocaleInfo>";
    // Refused names behave like an unchanged locale: French_France, the files and the user bits
    // all stay. Where the installed files go, the GUI is told as well; in the other cases it hears
    // nothing.
    const Case cases[] = {
        {"another user locale", german, "German_Germany", true, false, 0, false, false, 0},
        {"English_United_States",
         "<userLocale><name>English_United_States</name></userLocale>"
         "<networkLocaleInfo><name>France</name></networkLocaleInfo>",
         "English_United_States", true, true, 0, true, false, 0},
        {"no user locale",
         "<networkLocaleInfo><name>France</name></networkLocaleInfo>", "", true, true,
         PF_LOCALE_USER, true, false, 0},
        {"a name with a parent folder",
         "<userLocale><name>../x</name></userLocale>"
         "<networkLocaleInfo><name>France</name></networkLocaleInfo>",
         "French_France", false, false, PF_LOCALE_USER, false, false, 0},
        {"a name with a slash",
         "<userLocale><name>a/b</name></userLocale>"
         "<networkLocaleInfo><name>France</name></networkLocaleInfo>",
         "French_France", false, false, PF_LOCALE_USER, false, false, 0},
        {"a new version of the same locale",
         "<userLocale><name>French_France</name><version>2</version></userLocale>"
         "<networkLocaleInfo><name>France</name></networkLocaleInfo>",
         "French_France", true, false, 0, false, false, 0},
        {"United_States tones",
         "<userLocale><name>French_France</name></userLocale>"
         "<networkLocaleInfo><name>United_States</name></networkLocaleInfo>",
         "French_France", false, false, PF_LOCALE_USER, false, true, 0},
        {"no network locale", "<userLocale><name>French_France</name></userLocale>",
         "French_France", false, false, PF_LOCALE_USER, false, true, PF_LOCALE_TONES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PfFake f;
        // The user bits start set and the tones bit clear, so both directions can be seen.
        // German_Germany takes the user bits from 7 to 0, while a missing network locale leaves
        // them at 7 and adds 8 for the tones.
        f.ui.localeDownloadStatus = PF_LOCALE_USER;   // tones to be fetched
        // The order matters to the loops below: 0 to 2 are the downloaded files, 3 to 5 the
        // installed ones and 6 the tones.
        const char* files[] = {"/etc/Mosk-dictionary-new.bin", "/etc/Mosk-kate-new.bin",
                               "/etc/Mosk-font-new.dat", "/etc/Mosk-dictionary.bin",
                               "/etc/Mosk-kate.bin", "/etc/Mosk-font.dat", "/etc/Tarn-tones.bin"};
        for (const char* p : files)
            PfFake::write(f.path(p), "earlier");
        f.silentFrom = "Ringlist.xml";   // the apply alone: nothing is fetched after it
        f.serve(kQdn, std::string("<device>") + c.file + "</device>");
        // applyDevice is not used here, because it demands a result of 0 and this run is cut short
        // at the ring list.
        pfRunSequence(&f.run);
        EXPECT_STREQ(f.ui.userLocaleName, c.userName);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(f.exists(files[i]), !c.newGone) << files[i];
        for (int i = 3; i < 6; ++i)
            EXPECT_EQ(f.exists(files[i]), !c.installedGone) << files[i];
        EXPECT_EQ(f.exists(files[6]), !c.tonesGone);
        EXPECT_EQ(f.ui.localeDownloadStatus & PF_LOCALE_USER, c.userBits);
        EXPECT_EQ(f.ui.localeDownloadStatus & PF_LOCALE_TONES, c.tonesBit);
        // Comparing the whole list also catches a second message or one of another kind.
        EXPECT_EQ(f.gui, c.gui ? std::vector<uint32_t>{GUIQ_LOCALE_CHANGED}
                               : std::vector<uint32_t>{});
    }
    // The log line must name both the refused text and the name kept, which the table above does
    // not check.
    PfFake f;
    f.silentFrom = "Ringlist.xml";
    f.serve(kQdn, "<device><userLocale><name>../x</name></userLocale></device>");
    pfRunSequence(&f.run);
    EXPECT_TRUE(f.logged("Refused user locale name ../x, French_France kept\n"));
}

// The FIPS-mode file follows fipsMode; a change zeroes the LSC files
// before they go and asks init for a restart.
TEST(PfApply, AChangedFipsModeRewritesTheFileZeroesTheLscAndRestarts) {
    // before and after are the file's text around the run, fips is the mode in the device file,
    // and restart stands for all the effects of a change: the zeroed LSC files, the log line and
    // the request to init.
    struct Case {
        const char* what;
        const char* before;          // null: no file
        int fips;
        const char* after;
        bool restart;
    };
    // The old file reads as mode 0 or 1, and only a difference from the new mode restarts.
    // "garbage" counts as 1, so mode 1 leaves it untouched, while an empty file with mode 0 is a
    // change from 1 to 0. A missing file counts as 0 but is still created, without a restart when
    // the mode is 0.
    const Case cases[] = {
        {"unchanged 0", "FipsMode=0", 0, "FipsMode=0", false},
        {"unchanged 1", "FipsMode=1", 1, "FipsMode=1", false},
        {"0 to 1", "FipsMode=0", 1, "FipsMode=1", true},
        {"1 to 0", "FipsMode=1", 0, "FipsMode=0", true},
        {"anything else counts as 1", "garbage", 1, "garbage", false},
        {"empty counts as 1", "", 0, "FipsMode=0", true},
        {"no file, mode 0", nullptr, 0, "FipsMode=0", false},
        {"no file, mode 1", nullptr, 1, "FipsMode=1", true},
    };
    const std::string cert(700, 'C');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PfFake f;
        const std::string fips = f.path("/flash0/sec/fipsMode");
        if (c.before)
            PfFake::write(fips, c.before);
        const std::string lsc = f.path("/flash0/sec/lsc0/phone.crt");
        const std::string kept = f.path("/kept.crt");
        PfFake::write(lsc, cert);
        PfFake::write(f.path("/flash0/sec/lsc0/phoneKey.pvt"), "KEY");
        // The hard link keeps the certificate's data reachable after its own name is removed.
        // Without it the test could see that the file went, but not that its bytes were
        // overwritten first.
        ASSERT_EQ(link(lsc.c_str(), kept.c_str()), 0);
        struct stat st0 {};
        stat(fips.c_str(), &st0);
        applyDevice(f, "<vendorConfig><fipsMode>" + std::to_string(c.fips) +
                           "</fipsMode></vendorConfig>");
        EXPECT_EQ(PfFake::read(fips), c.after);
        EXPECT_EQ(f.sec.fipsMode, c.fips);
        EXPECT_EQ(f.restarts, c.restart ? 1 : 0);
        EXPECT_EQ(f.exists("/flash0/sec/lsc0/phone.crt"), !c.restart);
        EXPECT_EQ(f.exists("/flash0/sec/lsc0/phoneKey.pvt"), !c.restart);
        // All 700 bytes must be zero and the length unchanged; truncating the file or writing a
        // new one in its place would not pass.
        EXPECT_EQ(PfFake::read(kept), c.restart ? std::string(cert.size(), '\0') : cert);
        // Only the certificate and the key exist in this fake, which gives the two zeroize calls.
        EXPECT_EQ(f.zeroized.size(), c.restart ? 2u : 0u);
        EXPECT_EQ(f.logged("Resetting phone to pickup changed FIPS mode"), c.restart);
        EXPECT_FALSE(f.exists("/flash0/sec/fipsMode.new"));
        // Replacing the file by renaming a temporary over it would give the path another inode, so
        // an equal inode shows that the file was left alone even where its text would have been
        // the same.
        if (c.before && !c.restart) {
            struct stat st1 {};
            stat(fips.c_str(), &st1);
            EXPECT_EQ(st0.st_ino, st1.st_ino);   // not rewritten
        }
    }
}

// The FIPS-mode file is replaced, never written through a link; a file that
// cannot be written asks no restart (the next start would restart again).
TEST(PfApply, TheFipsFileIsNotFollowedAndAFailedWriteAsksNoRestart) {
    PfFake f;
    const std::string target = f.path("/elsewhere");
    PfFake::write(target, "FipsMode=0");
    // The link points to a valid mode file, so following it would read a usable 0. The expected
    // log line shows that the link is treated as a file that cannot be opened, and then replaced.
    ASSERT_EQ(symlink(target.c_str(), f.path("/flash0/sec/fipsMode").c_str()), 0);
    applyDevice(f, "<vendorConfig><fipsMode>0</fipsMode></vendorConfig>");
    EXPECT_EQ(PfFake::read(target), "FipsMode=0");
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a remaining link and report its target as
    // a regular file.
    ASSERT_EQ(lstat(f.path("/flash0/sec/fipsMode").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(f.logged("failed opening fipsMode file for reading"));

    PfFake g;
    // rmdir removes only empty directories, so the inner one goes first. Without the folder the
    // mode file can be neither read nor written, although mode 1 against a missing file would
    // otherwise ask for a restart.
    ASSERT_EQ(rmdir(g.path("/flash0/sec/lsc0").c_str()), 0);
    ASSERT_EQ(rmdir(g.path("/flash0/sec").c_str()), 0);
    applyDevice(g, "<vendorConfig><fipsMode>1</fipsMode></vendorConfig>");
    EXPECT_TRUE(g.logged("failed opening fipsMode file for writing"));
    EXPECT_EQ(g.restarts, 0);
}

// The security fields: the mode is kept to 1..3 and requested, the
// encryption flag and the certificate-hash rule.
TEST(PfApply, TheSecurityFieldsAndTheModeRequest) {
    struct Case {
        const char* file;
        uint32_t stored;
        int mode;
    };
    // The requested mode is the stored one minus 1: 2 asks for 1 and 3 asks for 2. Both 7 and 0
    // lie outside 1..3, are stored as 1 and so ask for 0.
    const Case cases[] = {
        {"<deviceSecurityMode>7</deviceSecurityMode>", 1, 0},
        {"<deviceSecurityMode>0</deviceSecurityMode>", 1, 0},
        {"<deviceSecurityMode>2</deviceSecurityMode>", 2, 1},
        {"<deviceSecurityMode>3</deviceSecurityMode>", 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        PfFake f;
        PfFake::write(f.path("/flash0/sec/fipsMode"), "FipsMode=0");
        applyDevice(f, std::string(c.file) + "<certHash>abc</certHash>");
        EXPECT_EQ(f.sec.deviceSecurityMode, c.stored);
        EXPECT_EQ(f.modes, (std::vector<int>{c.mode, c.mode}));   // the apply's, the sequence's
        // With a certHash that is not blank, the decryption status is written once, as
        // PF_DECR_NONE.
        EXPECT_EQ(f.decrypt, std::vector<uint32_t>{0});
    }
    PfFake f;
    PfFake::write(f.path("/flash0/sec/fipsMode"), "FipsMode=0");
    // The certHash holds a single space, which counts as no hash. The enrolment status 3 therefore
    // follows the 0 that every run in the cases above also writes. The upper-case TRUE checks that
    // the flag is read without regard to case.
    applyDevice(f, "<capfAuthMode>2</capfAuthMode><capfList><capf><phonePort>3804</phonePort>"
                   "<processNodeName>capf.example</processNodeName></capf></capfList>"
                   "<devicePool><srstInfo><isSecure>TRUE</isSecure></srstInfo></devicePool>"
                   "<certHash> </certHash>");
    EXPECT_EQ(f.sec.capfAuthMode, 2u);
    EXPECT_EQ(f.sec.capfPort, 3804u);
    EXPECT_STREQ(f.sec.processNodeName, "capf.example");
    EXPECT_EQ(f.sec.IsSRSTSecure, 1u);
    EXPECT_EQ(f.sec.encrConfig, 0u);
    EXPECT_TRUE(f.logged("Phone public key is not exits in HVMDB, enrollment required"));
    EXPECT_EQ(f.decrypt, (std::vector<uint32_t>{0, 3}));
}

// The SRST entities: every one deleted first, then the file's reference
// added in its own dotted form; an address that is not one adds nothing.
TEST(PfApply, TheSrstEntitiesAreDeletedThenTheReferenceAdded) {
    struct Case {
        const char* what;
        const char* srst;
        std::vector<std::string> ops;   // op type address name cert
        uint8_t ip[4];
    };
    // A non-secure reference goes through addEntity with the word non_secure as its certificate; a
    // secure one goes through addSrstEntity with the certificate text from the file. The delete
    // has a null address, which means every entity of type 1, and it is expected even when the
    // file names no reference.
    const Case cases[] = {
        {"non-secure",
         "<name>srst.example</name><ipAddr1>10.1.2.3</ipAddr1><port1>2000</port1>"
         "<srstOption>User Specific</srstOption>",
         {"del 1 (null)  ", "add 1 10.1.2.3 srst.example non_secure"}, {10, 1, 2, 3}},
        {"secure", "<ipAddr1>10.1.2.4</ipAddr1><isSecure>true</isSecure><certificate>QUJD</certificate>",
         {"del 1 (null)  ", "srst 1 10.1.2.4 (null) QUJD"}, {10, 1, 2, 4}},
        {"a path", "<ipAddr1>../x</ipAddr1>", {"del 1 (null)  "}, {0, 0, 0, 0}},
        {"none", "", {"del 1 (null)  "}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PfFake f;
        std::memset(f.sccp.SRSTReferenceIP, 7, 4);
        applyDevice(f, std::string("<devicePool><srstInfo>") + c.srst + "</srstInfo></devicePool>");
        std::vector<std::string> ops;
        // An empty name and certificate still get their separating spaces, which is why the
        // expected delete entries end in two blanks.
        for (const auto& e : f.entities)
            ops.push_back(e.op + " " + std::to_string(e.type) + " " + e.address + " " + e.name +
                          " " + e.cert);
        EXPECT_EQ(ops, c.ops);
        EXPECT_EQ(std::memcmp(f.sccp.SRSTReferenceIP, c.ip, 4), 0);
    }
    PfFake f;
    applyDevice(f, "<devicePool><srstInfo><ipAddr1>../x</ipAddr1></srstInfo></devicePool>");
    EXPECT_TRUE(f.logged("Unable to convert srst ip address: ../x"));
    EXPECT_TRUE(f.logged("SRST address ../x is not an IPv4 address, no entity added\n"));
}

// The SCCP fields: five call servers with their ports and priorities (the
// addresses left as they were), the SRST reference and its option.
TEST(PfApply, TheCallServersAndTheSrstReference) {
    PfFake f;
    // One octet is set beforehand because a device file brings names and ports but no addresses;
    // it must still be 192 after the names are stored.
    f.sccp.HalvaneIP[0][0] = 192;
    applyDevice(f, members(5) + "<vendorConfig><garp>1</garp></vendorConfig>"
                   "<loadInformation>LOAD1</loadInformation><userId>alice</userId>");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(std::string(f.sccp.HalvaneName[i]), "cs" + std::to_string(i) + ".example");
        EXPECT_EQ(f.sccp.HalvaneRemotePort[i], static_cast<uint32_t>(2000 + i));
        EXPECT_EQ(f.sccp.HalvanePriority[i], static_cast<uint32_t>(i));
    }
    EXPECT_EQ(f.sccp.HalvaneIP[0][0], 192);
    EXPECT_EQ(f.sccp.gEnableGARP, 1u);
    EXPECT_STREQ(f.sccp.loadInformation, "LOAD1");
    EXPECT_STREQ(f.sccp.userId, "alice");

    // The text is compared without regard to case but as a whole: "USER SPECIFIC" gives 2, while a
    // trailing space makes it unknown and gives 0.
    const std::pair<const char*, uint32_t> options[] = {
        {"user specific", 2}, {"USER SPECIFIC", 2}, {"Disable", 1}, {"user specific ", 0}, {"", 0}};
    for (auto [text, option] : options) {
        PfFake g;
        // 5 is not a result of any option text, so the two cases expecting 0 prove that an unknown
        // or empty text is written as 0.
        g.sccp.SRSTReferenceOption = 5;
        applyDevice(g, std::string("<devicePool><srstInfo><srstOption>") + text +
                           "</srstOption></srstInfo></devicePool>");
        EXPECT_EQ(g.sccp.SRSTReferenceOption, option) << text;
    }
}

// The scan settings go into the selected WLAN profile under its own index;
// the data-rate restriction into the byte after callPowerSave.
TEST(PfApply, TheScanSettingsGoIntoTheSelectedProfile) {
    PfFake f;
    // The data-rate restriction is stored in the byte next to this field, so a store of the wrong
    // width or place would disturb the 3.
    f.wlan.callPowerSave = 3;
    applyDevice(f, "<vendorConfig><scanningMode>2</scanningMode>"
                   "<restrictDataRates>1</restrictDataRates></vendorConfig>");
    // One write, under the index the fake reports as selected. Writing the block under another
    // index would overwrite a different profile.
    EXPECT_EQ(f.wlanWrites, std::vector<int>{2});
    EXPECT_EQ(f.wlan.scanMode, 2u);
    EXPECT_EQ(f.wlan.carriedByte, 1);
    EXPECT_EQ(f.wlan.callPowerSave, 3u);
    EXPECT_TRUE(f.logged("Applying parameter scanBehavior =2,restrictDataRates =1 to WLAN Profile 2"));

    PfFake g;
    // A negative index stands for no selected profile: nothing may be written, but the rest of the
    // file is still applied and the run ends with 0.
    g.wlanIndex = -1;
    applyDevice(g, "");
    EXPECT_TRUE(g.wlanWrites.empty());
    EXPECT_TRUE(g.logged("Error reading SelectedWlanProfile information"));
}

// A load server goes to the status record and the trust list; a name that
// is not an address does neither.
TEST(PfApply, ALoadServerIsRecordedAndTrusted) {
    PfFake f;
    applyDevice(f, "<commonConfig><loadServer>10.9.8.7</loadServer></commonConfig>");
    // inet_pton gives the address in network order, the form in which setLoadServer takes it, so
    // the comparison also covers the byte order.
    in_addr a{};
    inet_pton(AF_INET, "10.9.8.7", &a);
    EXPECT_EQ(f.loadServers, std::vector<uint32_t>{a.s_addr});
    // The first entry is the deletion of the SRST entities that each device file causes; the
    // second is the load server, of type 5, the TFTP entity.
    ASSERT_EQ(f.entities.size(), 2u);
    EXPECT_EQ(f.entities[1].op, "add");
    EXPECT_EQ(f.entities[1].type, 5);
    EXPECT_EQ(f.entities[1].address, "10.9.8.7");
    EXPECT_EQ(f.entities[1].cert, "non_secure");
    EXPECT_TRUE(f.logged("Adding loadserver to trustlist 10.9.8.7.\n"));

    PfFake g;
    applyDevice(g, "<vendorConfig><loadServer>tftp.example</loadServer></vendorConfig>");
    EXPECT_TRUE(g.loadServers.empty());
    // Only the SRST deletion remains. A host name is not looked up, so it reaches neither the
    // status record nor the trust list.
    EXPECT_EQ(g.entities.size(), 1u);
    EXPECT_TRUE(g.logged("unable to convert the load server: tftp.example\n"));
}

// The administrator password is stored when the file carries it and is in
// no log line; an empty one keeps the stored one.
TEST(PfApply, TheAdministratorPasswordIsStoredAndNeverLogged) {
    PfFake f;
    std::strcpy(f.misc.adminPassword, "old");
    applyDevice(f, "<vendorConfig><adminPassword>S3cr3t-pw</adminPassword>"
                   "<xnpEnable>1</xnpEnable><unlockSettingsSequence>42</unlockSettingsSequence>"
                   "</vendorConfig>");
    EXPECT_STREQ(f.misc.adminPassword, "S3cr3t-pw");
    EXPECT_EQ(f.misc.xnp_enabled, 1u);
    EXPECT_EQ(f.misc.unlockSettingsSequence, 42u);
    // The flag records that the element was in the file, whatever its content; the empty password
    // below sets it too, and only a file without the element gives 0.
    EXPECT_EQ(f.sccp.admin_password_tag_exists, 1u);
    EXPECT_FALSE(anyLogHolds(f, "S3cr3t"));

    PfFake g;
    std::strcpy(g.misc.adminPassword, "old");
    applyDevice(g, "<vendorConfig><adminPassword></adminPassword></vendorConfig>");
    EXPECT_STREQ(g.misc.adminPassword, "old");
    EXPECT_EQ(g.sccp.admin_password_tag_exists, 1u);

    PfFake h;
    applyDevice(h, "");
    EXPECT_EQ(h.sccp.admin_password_tag_exists, 0u);
}

// The services list is built from scratch: 33 services keep the first 32,
// the numbers read as decimals, the ids empty.
TEST(PfApply, TheServicesListIsRebuiltAndCutTo32) {
    std::string s = "<phoneServices><provisioning>2</provisioning><pkiAuthForHttps>1</pkiAuthForHttps>";
    // The numbers run from 0 to 32, one more than the list holds. Entry 31 is the last one kept,
    // with type 31 % 3 = 1 and the address ending in 31; entry 32 is dropped.
    for (int i = 0; i < 33; ++i)
        s += "<phoneService><type>" + std::to_string(i % 3) + "</type><category>1</category>"
             "<displayName>Svc " + std::to_string(i) + "</displayName><name>s" +
             std::to_string(i) + "</name><url>http://x/" + std::to_string(i) +
             "</url><vendor>V</vendor><version>1.0</version></phoneService>";
    s += "</phoneServices>";
    PfFake f;
    f.services.numOfServices = 1;
    // The old id must be gone afterwards: the file carries no ids, and one left from the previous
    // list would tie a new service to another's installed suite.
    std::strcpy(f.services.services[0].id, "old-id");
    applyDevice(f, s);
    EXPECT_EQ(f.stored.provisioning, 2u);
    EXPECT_EQ(f.stored.pkiAuthForHttps, 1u);
    EXPECT_EQ(f.stored.numOfServices, 32u);
    EXPECT_EQ(f.stored.services[31].type, 1u);
    EXPECT_STREQ(f.stored.services[31].url, "http://x/31");
    EXPECT_STREQ(f.stored.services[5].displayName, "Svc 5");
    EXPECT_STREQ(f.stored.services[5].version, "1.0");
    EXPECT_STREQ(f.stored.services[0].id, "");
    EXPECT_TRUE(f.logged("Total number of Phone service xml =32"));
    EXPECT_TRUE(f.logged("Services : numOfServices=32, "));
    EXPECT_TRUE(f.logged("Storging Services data to config,provision=2"));
}

// The URL texts, the UI flags and locks, and the line view.
TEST(PfApply, TheUrlsUiFlagsAndLineView) {
    PfFake f;
    // The flags are words here: "True" counts as 1 in mixed case and "no" as 0. WlanProfile3 locks
    // the entry at index 2, because the elements count from 1 and the array from 0, and homeScreen
    // is stored as the line view.
    applyDevice(f, "<servicesURL>http://s/</servicesURL><directoryURL>http://d/</directoryURL>"
                   "<idleTimeout>30</idleTimeout><vendorConfig><PushToTalkURL>http://p/"
                   "</PushToTalkURL><disableSpeaker>True</disableSpeaker>"
                   "<disableSpeakerAndHeadset>no</disableSpeakerAndHeadset>"
                   "<WlanProfile3>1</WlanProfile3><homeScreen>1</homeScreen>"
                   "<specialNumbers>911,112</specialNumbers></vendorConfig>");
    EXPECT_STREQ(f.url.serUrl, "http://s/");
    EXPECT_STREQ(f.url.dirUrl, "http://d/");
    EXPECT_EQ(f.url.idleTimeout, 30u);
    EXPECT_STREQ(f.url.pushToTalkURL, "http://p/");
    EXPECT_EQ(f.ui.disableSpeaker, 1u);
    EXPECT_EQ(f.ui.disableSpeakerAndHeadset, 0u);
    EXPECT_EQ(f.ui.lockWlanProfile[2], 1u);
    EXPECT_STREQ(f.ui.specialNumbers, "911,112");
    EXPECT_EQ(f.globalMode.lineview, 1);
    EXPECT_TRUE(f.logged("Lineview =1"));
}

// The fallback file: the security reset, its call servers, its load
// information and its services list.
TEST(PfApply, AFallbackFileResetsSecurityAndStoresItsCallServers) {
    PfFake f;
    // Mode 3, FIPS on and encryption on are the opposite of what the reset leaves, so each of the
    // three has to be written to pass.
    f.sec.deviceSecurityMode = 3;
    f.sec.fipsMode = 1;
    f.sec.encrConfig = 1;
    std::strcpy(f.sccp.loadInformation, "OLD");
    f.serve("XMLDefault.cnf.xml",
            "<Default><halvaneGroup><members><member priority=\"0\"><halvane><ports>"
            "<ethernetPhonePort>2000</ethernetPhonePort></ports><processNodeName>10.0.0.9"
            "</processNodeName></halvane></member></members></halvaneGroup>"
            "<loadInformation365>L365</loadInformation365><phoneServices><provisioning>1"
            "</provisioning><phoneService><name>a</name><url>http://a/</url></phoneService>"
            "</phoneServices></Default>");
    // applyDevice would fail here, since it expects the device file to be found; only the fallback
    // file is served.
    pfRunSequence(&f.run);
    EXPECT_EQ(f.status.defmac_download, 1u);
    EXPECT_EQ(f.sec.deviceSecurityMode, 1u);
    EXPECT_EQ(f.sec.fipsMode, 0);
    EXPECT_EQ(f.sec.encrConfig, 0u);
    // Mode 1 asks for 0 twice, once from the security reset and once from the sequence, as with a
    // device file.
    EXPECT_EQ(f.modes, (std::vector<int>{0, 0}));
    ASSERT_EQ(f.entities.size(), 1u);
    EXPECT_EQ(f.entities[0].op, "del");
    // A fallback file's call server may be given as an address; it is kept as text in the name
    // field, like a host name.
    EXPECT_STREQ(f.sccp.HalvaneName[0], "10.0.0.9");
    EXPECT_EQ(f.sccp.HalvaneRemotePort[0], 2000u);
    EXPECT_STREQ(f.sccp.loadInformation, "L365");
    EXPECT_EQ(f.services.numOfServices, 1u);
    EXPECT_STREQ(f.services.services[0].url, "http://a/");
    EXPECT_TRUE(f.logged("Total number of Phone service Info=1"));

    // Without the SCCP block the apply ends after the security reset.
    PfFake g;
    g.sccpOk = false;
    g.serve("XMLDefault.cnf.xml", "<Default><loadInformation365>L</loadInformation365></Default>");
    pfRunSequence(&g.run);
    EXPECT_TRUE(g.logged("Unable to get the SCCP settings\n"));
    EXPECT_EQ(g.servicesWrites, 0);
    // The one security write shows the order: the reset is stored before the SCCP block is read,
    // so it holds even when the rest cannot be applied.
    EXPECT_EQ(g.securityWrites, 1);
}

}  // namespace
