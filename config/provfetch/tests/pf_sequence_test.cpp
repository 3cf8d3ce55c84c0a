// The download sequence on a fake site: the order and kinds of the requests,
// the ten download fields, the decryption status, the status-message log,
// the locale bits and renames, and what ends the sequence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mosk_gui.h"
#include "pf_fake.h"

namespace {

using Names = std::vector<std::string>;

// kWlan and kQdn are built from this string when the globals are initialised, in order of
// definition, so it has to stay above them. The tests compare both with the names the sequence
// asks for, so the MAC must agree with the one the fake reports.
const std::string kMacName = "001A2B3C4D5E";
const std::string kWlan = "WLAN" + kMacName + ".xml";
const std::string kQdn = "QDN" + kMacName + ".cnf.xml";
const std::string kRing =
    "<VarloIPPhoneRingList><Ring><DisplayName>Chirp</DisplayName></Ring></VarloIPPhoneRingList>";

// A device file naming the locales the fake's settings hold, so that applying
// it changes no locale.
std::string device(const std::string& inner) {
    return "<device><userLocale><name>French_France</name></userLocale>"
           "<networkLocaleInfo><name>France</name></networkLocaleInfo>" +
           inner + "</device>";
}

// Every file of a plain site, the device file given.
void serveAll(PfFake& f, const std::string& dev, int kind = 0) {
    // The kind picks the form a file is stored under, and PfFake::key shows it in the name: 0 is
    // the plain name, 1 adds .sgn and 2 adds .enc.sgn. One call gives all eight files the same
    // kind, so a test with a mixed site changes the device file's entry afterwards.
    f.serve(kWlan, "<PhoneConfigXml>wlan</PhoneConfigXml>", kind);
    f.serve(kQdn, dev, kind);
    f.serve("Ringlist.xml", kRing, kind);
    f.serve("DistinctiveRingList.xml", kRing, kind);
    f.serve("French_France/Mosk-dictionary.xml",
            "<phrases><phrase><i>1</i><t>Oui</t></phrase></phrases>", kind);
    f.serve("French_France/Mosk-kate.utf-8.xml",
            "<selectLists><selectList><t>L</t></selectList></selectLists>", kind);
    f.serve("French_France/Mosk-font.dat", "FONT", kind);
    f.serve("France/Tarn-tones.xml", "<tones><tone><t>busy</t></tone></tones>", kind);
}

// Lists the fields in the order the sequence reaches them, so one comparison covers all ten. In
// the expected values 0 means not asked for, 1 fetched, 2 not obtained or not usable, 3 no answer
// from the server, and 4 that an encrypting system got no usable encrypted device file.
std::vector<uint32_t> fields(const StatusInfo& s) {
    return {s.wlanmac_download,    s.wlandef_download,      s.qdnmac_download,
            s.defmac_download,     s.ringlist_download,     s.distringlist_download,
            s.dictionary_download, s.kate_download,         s.font_download,
            s.tones_download};
}

const Names kLocaleNames = {"French_France/Mosk-dictionary.xml",
                            "French_France/Mosk-kate.utf-8.xml", "French_France/Mosk-font.dat",
                            "France/Tarn-tones.xml"};

// A whole plain run: every name in order, every field 1 except the two
// fallbacks, the locale installed and announced, no download left behind.
TEST(PfSequence, APlainSiteWithEveryFileGivesEveryFieldInOrder) {
    PfFake f;
    serveAll(f, device("<deviceSecurityMode>2</deviceSecurityMode>"));
    f.status.network_profiles_download = 9;
    f.sec.deviceSecurityMode = 2;
    f.ui.newDictEncoding = 0;
    EXPECT_EQ(pfRunSequence(&f.run), 0);
    EXPECT_EQ(f.asked(), (Names{kWlan, kQdn, "Ringlist.xml", "DistinctiveRingList.xml",
                                "French_France/Mosk-dictionary.xml",
                                "French_France/Mosk-kate.utf-8.xml", "French_France/Mosk-font.dat",
                                "France/Tarn-tones.xml"}));
    EXPECT_EQ(fields(f.status), (std::vector<uint32_t>{1, 0, 1, 0, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(f.status.network_profiles_download, 9u);   // only the ten are cleared
    EXPECT_EQ(f.tftpStatusWrites, 1);
    EXPECT_EQ(f.imports, Names{"<PhoneConfigXml>wlan</PhoneConfigXml>"});
    // The apply asks the mode, and so does the sequence after it; a file
    // without a certificate hash sets "enrolment needed".
    EXPECT_EQ(f.modes, (std::vector<int>{1, 1}));
    EXPECT_EQ(f.decrypt, (std::vector<uint32_t>{0, 3}));
    EXPECT_TRUE(f.logged("Setting Config decryption status to 0\n"));
    EXPECT_TRUE(f.logged("CTL file not found\n"));
    EXPECT_EQ(f.servicesWrites, 1);
    EXPECT_EQ(f.ui.localeDownloadStatus, PF_LOCALE_ALL);
    EXPECT_EQ(f.ui.dictEncoding, 1u);
    EXPECT_EQ(f.gui, std::vector<uint32_t>{GUIQ_LOCALE_CHANGED});
    EXPECT_TRUE(f.logged("Sending an event to GUI to update the dictionary\n"));
    // Downloads pass through /var/tmp or a -new name before they reach these final paths. The
    // second list checks that the intermediate names are gone, since a leftover -new file could be
    // taken up by a later rename.
    for (const char* p : {"/etc/Mosk-dictionary.bin", "/etc/Mosk-kate.bin", "/etc/Mosk-font.dat",
                          "/var/etc/Ringlist.bin", "/etc/Tarn-tones.bin"})
        EXPECT_TRUE(f.exists(p)) << p;
    for (const char* p : {"/etc/Mosk-dictionary-new.bin", "/var/tmp/QDNMac.XML",
                          "/var/tmp/WLANMac.xml", "/var/tmp/Ringlist.xml"})
        EXPECT_FALSE(f.exists(p)) << p;
    EXPECT_EQ(f.messages, (std::vector<std::pair<uint32_t, std::string>>{{0, kQdn}}));
    EXPECT_EQ(f.commits, std::vector<uint32_t>{kPfTonesSubId});
    for (const auto& r : f.requests)
        EXPECT_EQ(r.kind, 0) << r.remote;
}

// What ends a run early, and which fields it leaves: the end steps always run.
TEST(PfSequence, AFatalStepEndsTheSequenceWithTheLaterFieldsZero) {
    struct Case {
        const char* what;
        void (*setup)(PfFake&);
        std::vector<uint32_t> fields;
        size_t requests;
    };
    const Case cases[] = {
        {"a server that never answers",
         [](PfFake& f) {
             // With both settings the run stops before it asks for a file, so no request is
             // recorded and the ten fields stay 0.
             f.ctlTftpStatus = 11;
             f.silent = true;
         },
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"silent from the ring list on",
         [](PfFake& f) {
             serveAll(f, device(""));
             f.silentFrom = "Ringlist.xml";
         },
         {1, 0, 1, 0, 3, 0, 0, 0, 0, 0}, 3},
        {"silent from the WLAN file on",
         [](PfFake& f) { f.silentFrom = kWlan; }, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1},
        {"silent at the default configuration",
         [](PfFake& f) {
             // A missing file and a silent server differ: the device file is absent, gets 2 and
             // the run goes on to the fallback; the fallback gets no answer, gets 3 and ends the
             // run. The WLAN file is served, so its own default is skipped and the three requests
             // are WLAN, device and default.
             f.serve(kWlan, "<x/>");
             f.silentFrom = "XMLDefault.cnf.xml";
         },
         {1, 0, 2, 3, 0, 0, 0, 0, 0, 0}, 3},
        {"silent at the kate file",
         [](PfFake& f) {
             serveAll(f, device(""));
             f.silentFrom = "French_France/Mosk-kate.utf-8.xml";
         },
         {1, 0, 1, 0, 1, 1, 1, 3, 0, 0}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PfFake f;
        c.setup(f);
        f.status.ringlist_download = 7;   // cleared at start
        EXPECT_EQ(pfRunSequence(&f.run), 0);
        EXPECT_EQ(fields(f.status), c.fields);
        EXPECT_EQ(f.requests.size(), c.requests);
        EXPECT_EQ(f.tftpStatusWrites, 1);
        // The garp step and the services step leave their marks here even though the downloads
        // broke off: the first logs that the node is absent, the second shows its closing prompt.
        EXPECT_TRUE(f.logged("Varlo GARP is not compiled into kernel"));
        EXPECT_EQ(f.prompts().back(), "7986");
    }
}

// No WLAN file for the MAC: the default is fetched and imported.
TEST(PfSequence, WithoutTheMacsWlanFileTheDefaultIsImported) {
    PfFake f;
    f.serve("WLANDefault.xml", "<PhoneConfigXml>default</PhoneConfigXml>");
    pfRunSequence(&f.run);
    EXPECT_EQ(f.status.wlanmac_download, 2u);
    EXPECT_EQ(f.status.wlandef_download, 1u);
    EXPECT_EQ(f.imports, Names{"<PhoneConfigXml>default</PhoneConfigXml>"});
    EXPECT_TRUE(f.logged("Unable to download WLAN MAC file " + kWlan + "\n"));
    EXPECT_FALSE(f.exists("/var/tmp/WLANDefault.xml"));
    // Neither device file: 2 and 2, with the status-log entries.
    EXPECT_EQ(f.status.qdnmac_download, 2u);
    EXPECT_EQ(f.status.defmac_download, 2u);
    // Order matters in this log: one entry for each missing device file, then the phrase that no
    // configuration was found. The missing WLAN file adds no entry.
    EXPECT_EQ(f.messages, (std::vector<std::pair<uint32_t, std::string>>{
                              {0, kQdn + ": TFTP Error"},
                              {0, "XMLDefault.cnf.xml: TFTP Error"},
                              {PF_PHRASE_CFG_NOT_FOUND, ""}}));
}

// Without a MAC neither MAC file is asked for.
TEST(PfSequence, WithoutAMacTheMacFilesAreNotAskedFor) {
    PfFake f;
    // Without the MAC the two names cannot be built, yet their fields become 2 as for a missing
    // file, so the fallbacks run in the usual way.
    f.macOk = false;
    pfRunSequence(&f.run);
    EXPECT_EQ(f.status.wlanmac_download, 2u);
    EXPECT_EQ(f.status.qdnmac_download, 2u);
    EXPECT_TRUE(f.logged("Unable to get WLAN MAC file"));
    EXPECT_TRUE(f.logged("Unable to get the QDN MAC file"));
    EXPECT_EQ(f.requests.front().remote, "WLANDefault.xml");
    EXPECT_EQ(f.requests[1].remote, "XMLDefault.cnf.xml");
}

// A trust list makes every later request signed; encrConfig makes the
// device file encrypted, and its plain content is what is parsed.
TEST(PfSequence, ATrustListSignsEveryRequestAndEncrConfigEncryptsTheDeviceFile) {
    for (int encr : {0, 1}) {
        SCOPED_TRACE(encr);
        PfFake f;
        f.ctlResult = 6;
        f.sec.encrConfig = static_cast<uint32_t>(encr);
        serveAll(f, "", 1);
        // Replaces or joins the device entry that serveAll stored. For encr 0 the signed entry
        // gets the real content; for encr 1 an encrypted entry stands beside the signed one, and
        // the kind check below shows that the signed one is not asked for.
        f.serve(kQdn, device("<deviceSecurityMode>3</deviceSecurityMode>"), encr ? 2 : 1);
        f.sec.deviceSecurityMode = 3;
        pfRunSequence(&f.run);
        EXPECT_TRUE(f.logged("CTL Update done(ret=6)\n"));
        EXPECT_TRUE(f.logged("CTL file exits, going to request signed files\n"));
        for (const auto& r : f.requests)
            EXPECT_EQ(r.kind, r.remote == kQdn && encr ? 2 : 1) << r.remote;
        EXPECT_EQ(fields(f.status), (std::vector<uint32_t>{1, 0, 1, 0, 1, 1, 1, 1, 1, 1}));
        EXPECT_EQ(f.messages.at(0).first, PF_PHRASE_CTL_INSTALLED);
        EXPECT_EQ(f.messages.at(1).second, kQdn + (encr ? ".enc.sgn" : ".sgn"));
        // Without a certificate hash both passes write 3; the encrypted pass then writes a further
        // 0, which leaves 0 as its last status.
        EXPECT_EQ(f.decrypt, encr ? (std::vector<uint32_t>{0, 3, 0}) : (std::vector<uint32_t>{0, 3}));
        EXPECT_EQ(f.logged("Successfully downloaded encrypted Configuration file"), encr == 1);
        EXPECT_EQ(f.modes, (std::vector<int>{2, 2}));
    }
}

// The encryption rules of an encrypting system, each ending with its
// requests, its decryption statuses and its result.
TEST(PfSequence, TheEncryptionRulesEndWithTheirDecryptionStatus) {
    const std::string partial = device("<encrConfig>TRUE</encrConfig><certHash>ab12</certHash>");
    struct Case {
        const char* what;
        // A function pointer takes only lambdas without captures, so the local partial has to be
        // passed in; kQdn is a global and needs no capture.
        void (*setup)(PfFake&, const std::string& partial);
        Names asked;                   // device-file requests
        std::vector<uint32_t> decrypt;
        uint32_t result;
        const char* line;
    };
    const std::string e = kQdn + ".enc.sgn", s = kQdn + ".sgn";
    // All five cases end with 4 in the device field and differ in the last decryption status: 3
    // where enrolment is needed, 4 for the others. In the first case the encrypted form is
    // missing, the signed partial file is read, and its certificate hash lets the encrypted form
    // be tried once more. In the three failure cases the signed form is not tried, so one request
    // remains.
    const Case cases[] = {
        {"no encrypted file: partial, then encrypted again",
         [](PfFake& f, const std::string& p) { f.serve(kQdn, p, 1); },
         {e, s, e}, {0, 4}, 4, "Encryption is enabled,Encrypted file not found, So try enrolling"},
        {"a key mismatch: enrolment needed",
         [](PfFake& f, const std::string&) { f.fail(kQdn, 272, 2); },
         {e}, {0, 3}, 4, "Decryption failed Public key mismatch"},
        {"another decryption failure",
         [](PfFake& f, const std::string&) { f.fail(kQdn, 273, 2); },
         {e}, {0, 4}, 4, "Decryption failed\n"},
        {"a verify failure of the encrypted file",
         [](PfFake& f, const std::string&) { f.fail(kQdn, 19, 2); }, {e}, {0, 4}, 4, ""},
        {"a partial file without a certificate hash",
         [](PfFake& f, const std::string&) {
             f.serve(kQdn, device("<encrConfig>true</encrConfig>"), 1);
         },
         {e, s}, {0, 3, 3}, 4, "cert hash is null.Enrollment required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PfFake f;
        f.ctlResult = 7;
        f.sec.encrConfig = 1;
        serveAll(f, "", 1);
        // Order matters: serveAll stores a signed device file too, which has to go before setup
        // runs. Erasing later would remove the file that the first and last cases store under the
        // same key.
        f.server.erase(s);
        c.setup(f, partial);
        pfRunSequence(&f.run);
        Names dev;
        // Keeps the device requests with their suffix, so dev shows which forms were tried and in
        // what order. An encrypting system must not turn to the default configuration.
        for (const auto& r : f.requests)
            if (r.remote == kQdn)
                dev.push_back(PfFake::key(r.remote, r.kind));
            else
                EXPECT_NE(r.remote, "XMLDefault.cnf.xml");
        EXPECT_EQ(dev, c.asked);
        EXPECT_EQ(f.decrypt, c.decrypt);
        EXPECT_EQ(f.status.qdnmac_download, c.result);
        EXPECT_EQ(f.status.defmac_download, 0u);
        EXPECT_EQ(f.status.ringlist_download, 1u);
        EXPECT_EQ(f.status.tones_download, 1u);
        EXPECT_TRUE(f.logged(c.line)) << c.line;
        EXPECT_FALSE(f.exists("/var/tmp/QDNMac.XML"));
    }
}

// The minimum configuration of an encrypting system keeps the FIPS mode.
TEST(PfSequence, AMinimumConfigurationPreservesTheFipsMode) {
    PfFake f;
    // Encryption is not on at the start, so the file itself turns it on: the plain request comes
    // first, and its encrConfig and certHash lead to an encrypted one, which the server does not
    // hold.
    f.serve(kQdn, device("<encrConfig>true</encrConfig><certHash>x</certHash>"
                         "<vendorConfig><fipsMode>1</fipsMode></vendorConfig>"));
    pfRunSequence(&f.run);
    EXPECT_TRUE(f.logged("Minimun Configuration file downloaded, Preserve previous Fips mode"));
    EXPECT_TRUE(f.logged("Config encryption is enabled,downloading encrypted configuration file"));
    // Asserted because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(f.requests.size(), 10u);   // two WLAN files, the device file twice, six more
    EXPECT_EQ(PfFake::key(f.requests[2].remote, f.requests[2].kind), kQdn);
    EXPECT_EQ(PfFake::key(f.requests[3].remote, f.requests[3].kind), kQdn + ".enc.sgn");
    EXPECT_EQ(f.status.qdnmac_download, 4u);
}

// A device or fallback file that does not parse is not applied: 2, logged,
// and the fallback runs; the downloads are removed.
TEST(PfSequence, ADeviceFileThatDoesNotParseIsNotApplied) {
    PfFake f;
    f.serve(kQdn, "<device><vendorConfig>");
    f.serve("XMLDefault.cnf.xml", "<Default><loadInformation>x");
    pfRunSequence(&f.run);
    EXPECT_EQ(f.status.qdnmac_download, 2u);
    EXPECT_EQ(f.status.defmac_download, 2u);
    EXPECT_TRUE(f.logged("Unable to parse the phone config " + kQdn));
    EXPECT_TRUE(f.logged("Unable to parse the phone config XMLDefault.cnf.xml"));
    // A file that fails to parse must leave the stored settings as they were, so nothing is
    // written to either record.
    EXPECT_EQ(f.servicesWrites, 0);
    EXPECT_EQ(f.securityWrites, 0);
    EXPECT_FALSE(f.exists("/var/tmp/QDNMac.XML"));
    EXPECT_FALSE(f.exists("/var/tmp/XMLDefault.xml"));
    EXPECT_EQ(f.status.ringlist_download, 2u);   // the sequence went on

    // The fallback in good form is applied and gives 1. Its log entry is the second, after the one
    // for the missing device file.
    PfFake g;
    g.serve("XMLDefault.cnf.xml", "<Default><loadInformation>L1</loadInformation></Default>");
    pfRunSequence(&g.run);
    EXPECT_EQ(g.status.defmac_download, 1u);
    EXPECT_EQ(g.messages.at(1).second, "XMLDefault.cnf.xml");
}

// The locale bits decide what is fetched; the three user-locale files are
// installed together only when the last of them arrives.
TEST(PfSequence, TheLocaleBitsDecideTheRequestsAndTheRenames) {
    struct Case {
        const char* what;
        uint32_t before;
        const char* missing;      // not on the server
        Names asked;
        uint32_t after;
        bool installed;
    };
    // The value installed is true in the one case where a user-locale file arrives and completes
    // the set of three. With the kate file missing the font and tones still come, but nothing is
    // renamed. With the three bits set beforehand the tones alone arrive, and nothing is renamed
    // either.
    const Case cases[] = {
        {"all four set", PF_LOCALE_ALL, "", {}, PF_LOCALE_ALL, false},
        {"the font completes the three", PF_LOCALE_DICTIONARY | PF_LOCALE_KATE, "",
         {"French_France/Mosk-font.dat", "France/Tarn-tones.xml"}, PF_LOCALE_ALL, true},
        {"the kate file is missing", 0, "French_France/Mosk-kate.utf-8.xml", kLocaleNames,
         PF_LOCALE_DICTIONARY | PF_LOCALE_FONT | PF_LOCALE_TONES, false},
        {"the three were already there", PF_LOCALE_USER, "", {"France/Tarn-tones.xml"},
         PF_LOCALE_ALL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PfFake f;
        serveAll(f, device(""));
        f.server.erase(c.missing);
        f.ui.localeDownloadStatus = c.before;
        // These stand for downloads of an earlier run. When the font completes the three,
        // dictionary and kate are not fetched again, so their renames need these files; where no
        // install is due, the font's file must stay under its -new name.
        for (const char* p : {"/etc/Mosk-dictionary-new.bin", "/etc/Mosk-kate-new.bin",
                              "/etc/Mosk-font-new.dat"})
            PfFake::write(f.path(p), "earlier");
        pfRunSequence(&f.run);
        Names asked;
        // The WLAN file, the device file and the two ring lists come first. All four are served,
        // so no fallback shifts the index.
        for (size_t i = 4; i < f.requests.size(); ++i)
            asked.push_back(f.requests[i].remote);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(f.ui.localeDownloadStatus, c.after);
        EXPECT_EQ(f.exists("/etc/Mosk-font.dat"), c.installed);
        EXPECT_EQ(f.exists("/etc/Mosk-font-new.dat"), !c.installed);
        EXPECT_EQ(f.gui.size(), c.installed ? 1u : 0u);
        EXPECT_EQ(f.logged("Sending an event to GUI"), c.installed);
    }
}

// The security mode requested follows deviceSecurityMode.
TEST(PfSequence, TheSecurityModeMapsOneTwoThreeToZeroOneTwo) {
    // A value outside 1 to 3 is not refused: 0, 4 and 99 give mode 0, the same as 1.
    const std::pair<uint32_t, int> cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 0}, {99, 0}};
    for (auto [device, mode] : cases) {
        PfFake f;
        EXPECT_EQ(pfRequestSecurityMode(&f.run, device), 0);
        EXPECT_EQ(f.modes, std::vector<int>{mode}) << device;
        EXPECT_TRUE(f.logged("secReq_setMode done....\n"));
    }
    PfFake f;
    f.setModeResult = 1;
    EXPECT_EQ(pfRequestSecurityMode(&f.run, 2), 1);
    EXPECT_TRUE(f.logged("secReq_setMode failed....\n"));
}

// The trust-list step's lines and status-log phrases by its result.
TEST(PfSequence, TheTrustListResultGivesItsLinesAndTheSignedFlag) {
    struct Case {
        int result;
        const char* line;
        uint32_t phrase;
        int signedFlag;
    };
    // Result 4, no trust list found, is the one that leaves requests plain. A failed update, 1 or
    // 5, still sets the signed flag. The step gives PF_DL_DONE for all five results, so none of
    // them ends the run.
    const Case cases[] = {
        {1, "CTL Update failed(secReq_CTLupdate ret=1)\n", PF_PHRASE_CTL_FAILED, 1},
        {5, "CTL Update failed(secReq_CTLupdate ret=5)\n", PF_PHRASE_CTL_FAILED, 1},
        {4, "CTL Not found (secReq_CTLupdate ret=4)\n", 0, 0},
        {8, "CTL Update done(ret=8)\n", PF_PHRASE_CTL_INSTALLED, 1},
        {0, "CTL file exits, going to request signed files\n", 0, 1},
    };
    for (const Case& c : cases) {
        PfFake f;
        f.ctlResult = c.result;
        EXPECT_EQ(fetchCtl(&f.run), PF_DL_DONE);
        EXPECT_TRUE(f.logged(c.line)) << c.result;
        EXPECT_EQ(f.run.signedFlag, c.signedFlag) << c.result;
        EXPECT_EQ(f.messages.empty() ? 0u : f.messages[0].first, c.phrase) << c.result;
    }
}

// A services list that cannot be read ends the program with -1 before any request.
TEST(PfSequence, AnUnreadableServicesListExitsWithMinusOne) {
    PfFake f;
    // Unlike a silent server, this failure gives -1 and leaves the download status unwritten.
    f.servicesOk = false;
    EXPECT_EQ(pfRunSequence(&f.run), -1);
    EXPECT_TRUE(f.requests.empty());
    EXPECT_EQ(f.tftpStatusWrites, 0);
    EXPECT_TRUE(f.logged("Error readingexisting  Services settings"));
}

}  // namespace
