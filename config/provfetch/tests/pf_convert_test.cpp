// The conversions of ring lists, locale files and tones into fixed files,
// checked byte for byte against images that a Python script builds from the
// same XML with xml.etree, and their failures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "pf_fake.h"
#include "voxhub_tones.h"
#include "xml_locale.h"

namespace {

const std::string kRingXml =
    "<VarloIPPhoneRingList><Ring><DisplayName>Old</DisplayName><FileName>old.raw</FileName>"
    "</Ring></VarloIPPhoneRingList>";

std::string built(const std::string& dir) {
    std::string cmd = "/usr/bin/python3 " PF_TEST_BUILDER " build '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return dir;
}

// Each sample the script writes goes through its fetch and lands at its
// place byte-equal to the script's image; the download is gone.
TEST(PfConvert, EverySampleBecomesThePythonImageByteForByte) {
    PfFake f;
    std::string dir = built(f.root + "/samples");
    ASSERT_EQ(rmdir(f.path("/var/etc").c_str()), 0);   // a fresh /var: the folder is made
    struct Case {
        const char* sample;
        const char* remote;   // as the fetch asks for it
        const char* result;
        const char* download;
    };
    const Case cases[] = {
        {"ring51", "Ringlist.xml", "/var/etc/Ringlist.bin", "/var/tmp/Ringlist.xml"},
        {"ring2", "DistinctiveRingList.xml", "/var/etc/DistinctiveRingList.bin",
         "/var/tmp/DistinctiveRingList.xml"},
        {"dictionary", "French_France/Mosk-dictionary.xml", "/etc/Mosk-dictionary-new.bin",
         "/var/tmp/Mosk-dictionary.xml"},
        {"kate", "French_France/Mosk-kate.utf-8.xml", "/etc/Mosk-kate-new.bin",
         "/var/tmp/Mosk-kate.xml"},
        {"tones3", "France/Tarn-tones.xml", "/etc/Tarn-tones.bin", "/var/tmp/Tarn-tones.xml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sample);
        f.serve(c.remote, PfFake::read(dir + "/" + c.sample + ".xml"));
        std::string remote = c.remote;
        int rc = remote == "Ringlist.xml" || remote == "DistinctiveRingList.xml"
                     ? fetchRingList(&f.run, c.remote, c.download, c.result, 0)
                 : remote.find("dictionary") != std::string::npos ? fetchDictionary(&f.run, 0)
                 : remote.find("kate") != std::string::npos       ? fetchKate(&f.run, 0)
                                                                  : fetchTones(&f.run, 0);
        EXPECT_EQ(rc, PF_DL_DONE);
        EXPECT_EQ(f.requests.back().remote, c.remote);
        EXPECT_EQ(f.requests.back().local, c.download);
        std::string got = PfFake::read(f.path(c.result));
        EXPECT_TRUE(got == PfFake::read(dir + "/" + c.sample + ".bin")) << got.size();
        EXPECT_FALSE(f.exists(c.download));
        struct stat st {};
        ASSERT_EQ(stat(f.path(c.result).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    EXPECT_TRUE(f.logged("TFTP Getting file Ringlist.xml \n"));
    EXPECT_TRUE(f.logged("TFTP Getting file France/Tarn-tones.xml\n"));
    EXPECT_TRUE(f.logged("TFTP Got file French_France/Mosk-kate.utf-8.xml \n"));
    // The tone rewrite is announced so that voxhub reloads it; nothing else commits.
    EXPECT_EQ(f.commits, std::vector<uint32_t>{kPfTonesSubId});
    EXPECT_EQ(f.ui.newDictEncoding, 1u);
}

// The edge cases the images carry, read in the handset's own layouts.
TEST(PfConvert, RingsPastFiftyAndLongNamesAreCutAndMissingTonesStayZero) {
    PfFake f;
    std::string dir = built(f.root + "/samples");
    XmlRingListRecord rings{};
    std::string xml = PfFake::read(dir + "/ring51.xml");
    char why[128];
    ASSERT_EQ(pfConvertRingList(xml.data(), xml.size(), &rings, why, sizeof why), 0) << why;
    EXPECT_STREQ(rings.Ring[49].DisplayName, "Ring 49");
    EXPECT_STREQ(rings.Ring[7].DisplayName, "A display name of thirty");
    TonesTable tones{};
    xml = PfFake::read(dir + "/tones3.xml");
    ASSERT_EQ(pfConvertTones(xml.data(), xml.size(), &tones, why, sizeof why), 0) << why;
    EXPECT_STREQ(tones.tone[1].name, "busy");
    EXPECT_EQ(tones.tone[0].repeat, 0xFFFF);
    EXPECT_EQ(tones.tone[1].part[7].duration, 801);   // the ninth part is dropped
    EXPECT_STREQ(tones.tone[1].part[7].tag, "off");
    EXPECT_EQ(tones.tone[2].freq1, 620);
    static const ToneRecord zero{};
    EXPECT_EQ(std::memcmp(&tones.tone[3], &zero, sizeof zero), 0);
    EXPECT_EQ(std::memcmp(&tones.tone[4], &zero, sizeof zero), 0);
}

// A download that does not parse keeps the installed file and gives 2 with
// a clear line; so does a result that cannot be written.
TEST(PfConvert, AMalformedDownloadKeepsTheInstalledFileAndGivesTwo) {
    struct Case {
        const char* what;
        std::string xml;
        const char* reason;   // part of the logged reason
    };
    const Case cases[] = {
        {"empty", "", "root"},
        {"cut inside the root", "<VarloIPPhoneRingList><Ring><DisplayName>x", "ends before"},
        {"another root", "<phrases><phrase><i>1</i></phrase></phrases>", "is not"},
        {"not XML", "RIFF\x01\x02 binary", "invalid token"},
        {"bad entity", "<VarloIPPhoneRingList><Ring><DisplayName>&nope;</DisplayName></Ring>"
                       "</VarloIPPhoneRingList>", "undefined entity"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PfFake f;
        ASSERT_EQ(fetchRingList(&f.run, "Ringlist.xml", "/var/tmp/Ringlist.xml",
                                "/var/etc/Ringlist.bin", 0),
                  PF_DL_FAILED);   // not on the server
        f.serve("Ringlist.xml", kRingXml);
        ASSERT_EQ(fetchRingList(&f.run, "Ringlist.xml", "/var/tmp/Ringlist.xml",
                                "/var/etc/Ringlist.bin", 0),
                  PF_DL_DONE);
        std::string before = PfFake::read(f.path("/var/etc/Ringlist.bin"));
        ASSERT_EQ(before.size(), kPfRingListSize);
        f.serve("Ringlist.xml", c.xml);
        f.logs.clear();
        EXPECT_EQ(fetchRingList(&f.run, "Ringlist.xml", "/var/tmp/Ringlist.xml",
                                "/var/etc/Ringlist.bin", 0),
                  PF_DL_FAILED);
        EXPECT_TRUE(PfFake::read(f.path("/var/etc/Ringlist.bin")) == before);
        ASSERT_EQ(f.logs.size(), 2u);
        EXPECT_NE(f.logs[1].find("Unable to convert " + f.path("/var/tmp/Ringlist.xml")),
                  std::string::npos) << f.logs[1];
        EXPECT_NE(f.logs[1].find(c.reason), std::string::npos) << f.logs[1];
        EXPECT_NE(f.logs[1].find("/var/etc/Ringlist.bin kept"), std::string::npos);
        EXPECT_FALSE(f.exists("/var/tmp/Ringlist.xml"));
    }
}

// Statuses: 11 is fatal, others fail with the file's line; a result folder
// that cannot be written fails too, so the step is fetched again next time.
TEST(PfConvert, StatusesAndUnwritableResultsGiveTheirStates) {
    PfFake f;
    f.fail("French_France/Mosk-dictionary.xml", 11);
    EXPECT_EQ(fetchDictionary(&f.run, 0), PF_DL_FATAL);
    f.fail("French_France/Mosk-kate.utf-8.xml", 1);
    EXPECT_EQ(fetchKate(&f.run, 0), PF_DL_FAILED);
    EXPECT_TRUE(f.logged("Unable to download kate file\n"));
    EXPECT_EQ(fetchFont(&f.run, 0), PF_DL_FAILED);
    EXPECT_TRUE(f.logged("Unable to download font file\n"));
    f.fail("DistinctiveRingList.xml", 19, 1);
    EXPECT_EQ(fetchRingList(&f.run, "DistinctiveRingList.xml", "/var/tmp/DistinctiveRingList.xml",
                            "/var/etc/DistinctiveRingList.bin", 1),
              PF_DL_FAILED);
    EXPECT_TRUE(f.logged("Unable to download dist ringlist file: DistinctiveRingList.xml\n"));

    f.serve("France/Tarn-tones.xml", "<tones><tone><t>busy</t></tone></tones>");
    ASSERT_EQ(rmdir(f.path("/etc").c_str()), 0);
    PfFake::write(f.path("/etc"), "a file where the folder should be");
    EXPECT_EQ(fetchTones(&f.run, 0), PF_DL_FAILED);
    EXPECT_TRUE(f.logged("Unable to open file /etc/Tarn-tones.bin for writing\n"));
    EXPECT_TRUE(f.commits.empty());
}

// The font is installed as the server sends it, straight at its new name.
TEST(PfConvert, TheFontIsInstalledAsDownloaded) {
    PfFake f;
    std::string font("\x00\x01\xFFnot XML at all", 16);
    f.serve("French_France/Mosk-font.dat", font);
    EXPECT_EQ(fetchFont(&f.run, 1), PF_DL_FAILED);   // only the plain one is there
    f.serve("French_France/Mosk-font.dat", font, 1);
    EXPECT_EQ(fetchFont(&f.run, 1), PF_DL_DONE);
    EXPECT_EQ(f.requests.back().local, "/etc/Mosk-font-new.dat");
    EXPECT_TRUE(PfFake::read(f.path("/etc/Mosk-font-new.dat")) == font);
}

// The locale name is a folder on the server; a name that does not fit the
// 256-byte buffer is never asked for.
TEST(PfConvert, RemoteNamesAreTheLocaleASlashAndTheFile) {
    PfFake f;
    EXPECT_EQ(fetchKate(&f.run, 0), PF_DL_FAILED);
    EXPECT_EQ(f.requests.back().remote, "French_France/Mosk-kate.utf-8.xml");
    // A locale field filled to its end without a NUL is read to its width.
    std::memset(f.ui.networkLocaleName, 'N', sizeof f.ui.networkLocaleName);
    EXPECT_EQ(fetchTones(&f.run, 0), PF_DL_FAILED);
    EXPECT_EQ(f.requests.back().remote, std::string(33, 'N') + "/Tarn-tones.xml");
}

// newDictEncoding follows the dictionary's declaration: 1 where the stored
// text is UTF-8.
TEST(PfConvert, TheDictionaryEncodingFollowsItsDeclaration) {
    struct Case {
        const char* decl;
        uint32_t expected;
    };
    const Case cases[] = {
        {"", 1},
        {"<?xml version=\"1.0\"?>", 1},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 1},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 0},
        {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?>", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.decl);
        PfFake f;
        f.ui.newDictEncoding = 7;
        f.serve("French_France/Mosk-dictionary.xml",
                std::string(c.decl) + "<phrases><phrase><i>1</i><t>Oui</t></phrase></phrases>");
        EXPECT_EQ(fetchDictionary(&f.run, 0), PF_DL_DONE);
        EXPECT_EQ(f.ui.newDictEncoding, c.expected);
    }
    EXPECT_EQ(pfDictEncodingFor(XML_ENC_UTF16), 1u);
}

}  // namespace
