// Fetching one file: "local:" folders, the TFTP request and its failures,
// authentication and the deletion of a file that fails it, the signed
// header's length, and unsigned files on development hardware.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cfg_record.h"
#include "ifl_fixture.h"
#include "mosk_misc.h"

namespace {

struct Calls {
    std::vector<std::string> remotes;
    uint32_t server = 0;
    int servers = 0, verifies = 0;
    int tftpRc = 0, tftpStatus = 0, verifyRc = 0, verifyHdr = 0;
    std::string body = "content";  // what a transfer writes
} gCalls;

int stubGet(const char* remote, const char* local, int* status) {
    gCalls.remotes.push_back(remote);
    *status = gCalls.tftpStatus;
    if (gCalls.tftpRc == 0 && gCalls.tftpStatus == 0 && !gCalls.body.empty()) {
        FILE* fp = std::fopen(local, "wb");
        std::fwrite(gCalls.body.data(), 1, gCalls.body.size(), fp);
        std::fclose(fp);
    }
    return gCalls.tftpRc;
}
int stubServer(uint32_t a) {
    gCalls.server = a;
    return ++gCalls.servers;
}
int stubVerify(const char*, int* hdr) {
    ++gCalls.verifies;
    *hdr = gCalls.verifyHdr;
    return gCalls.verifyRc;
}
const ExtFetchOps kStub = {stubGet, stubServer, stubVerify};

uint32_t gMajor;
int hwElem(uint32_t element, uint32_t* v) {
    *v = element == MFGVAR_HWMAJ ? gMajor : 0;
    return 1;
}
int hwInfo(MfgInfo*) { return 0; }
int hwProfile(int, int*, uint32_t*) { return 0; }
const ExtHwSource kHw = {hwElem, hwInfo, hwProfile};

class Fetch : public IflTest {
protected:
    void SetUp() override {
        IflTest::SetUp();
        gCalls = Calls{};
        gMajor = 2;
        ext_setFetchOps(&kStub);
        ext_setHwSource(&kHw);
        conf_ = root_ + "/product.conf";
        allowUnsigned(0);
        dl_ = std::string(Cfg.dnldDir);
    }
    void TearDown() override {
        ext_setFetchOps(nullptr);
        ext_setHwSource(nullptr);
        lib_setProductFile(nullptr);
        IflTest::TearDown();
    }
    void allowUnsigned(int on) {
        writeFile(conf_, "imageflip.allowUnsigned=" + std::to_string(on) + "\n");
        ASSERT_EQ(lib_setProductFile(conf_.c_str()), 0);
    }
    static bool exists(const std::string& p) {
        struct stat st{};
        return stat(p.c_str(), &st) == 0;
    }
    std::string conf_, dl_;
};

// A "local:" folder is read in place: a missing file is -2 with no transfer.
TEST_F(Fetch, LocalFolderNeedsTheFileAndMakesNoTransfer) {
    Cfg.localMode = 1;
    int hdr = -1;
    EXPECT_EQ(ext_fetch("LOAD-1", "a.sbn", (dl_ + "/a.sbn").c_str(), &hdr), -2);
    EXPECT_NE(log().find("local:" + dl_ + "/a.sbn not exist\n"), std::string::npos);
    writeFile(dl_ + "/a.sbn", "x");
    gCalls.verifyHdr = 300;
    EXPECT_EQ(ext_fetch("LOAD-1", "a.sbn", (dl_ + "/a.sbn").c_str(), &hdr), 0);
    EXPECT_EQ(hdr, 300);
    EXPECT_TRUE(gCalls.remotes.empty());
    EXPECT_EQ(gCalls.servers, 0);
}

// The load server goes to the status record; the transfer's remote name has
// the load's folder; failures give -2 with the daemon's text.
TEST_F(Fetch, TransferThroughTheLoadServer) {
    std::snprintf(Cfg.loadServer, sizeof Cfg.loadServer, "%s", "192.0.2.7");
    int hdr = 0;
    ASSERT_EQ(ext_fetch("LOAD-1", "a.sbn", (dl_ + "/a.sbn").c_str(), &hdr), 0) << log();
    EXPECT_EQ(gCalls.server, inet_addr("192.0.2.7"));
    ASSERT_EQ(gCalls.remotes.size(), 1u);
    EXPECT_EQ(gCalls.remotes[0], "LOAD-1/a.sbn");
    EXPECT_NE(log().find("TFTP success: LOAD-1/a.sbn(7 bytes) received\n"), std::string::npos);
    EXPECT_EQ(ext_fetch("", "L.LOADS", (dl_ + "/L.LOADS").c_str(), &hdr), 0);
    EXPECT_EQ(gCalls.remotes.back(), "L.LOADS");
    unlink((dl_ + "/b.sbn").c_str());
    gCalls.tftpStatus = 2;
    EXPECT_EQ(ext_fetch("LOAD-1", "b.sbn", (dl_ + "/b.sbn").c_str(), &hdr), -2);
    EXPECT_NE(log().find("TFTP LOAD-1/b.sbn fail. err = 0, status = 0x2(File not found)\n"), std::string::npos)
        << log();
    gCalls.tftpStatus = 0;
    gCalls.body.clear();  // answered, yet nothing arrived
    EXPECT_EQ(ext_fetch("LOAD-1", "b.sbn", (dl_ + "/b.sbn").c_str(), &hdr), -1);
    std::snprintf(Cfg.loadServer, sizeof Cfg.loadServer, "%s", "not-an-address");
    size_t before = gCalls.remotes.size();
    EXPECT_EQ(ext_fetch("LOAD-1", "b.sbn", (dl_ + "/b.sbn").c_str(), &hdr), -2);
    EXPECT_EQ(gCalls.remotes.size(), before);
    EXPECT_NE(log().find("Unable to convert not-an-address to IP address\n"), std::string::npos);
}

// Names that would leave the folder are refused before anything is fetched.
TEST_F(Fetch, NamesThatTraverseAreRefused) {
    int hdr = 0;
    for (auto [prefix, name] : std::vector<std::pair<const char*, const char*>>{
             {"LOAD-1", "../etc/x.sbn"}, {"..", "a.sbn"}, {"a/b", "a.sbn"}, {"LOAD-1", ""}, {"LOAD-1", "."}}) {
        EXPECT_EQ(ext_fetch(prefix, name, (dl_ + "/x").c_str(), &hdr), -1) << prefix << " " << name;
    }
    EXPECT_TRUE(gCalls.remotes.empty());
}

// A file that fails authentication is deleted unless downloads are kept.
TEST_F(Fetch, AFileThatFailsAuthenticationIsDeleted) {
    gCalls.verifyRc = 5;
    int hdr = 0;
    const std::string p = dl_ + "/a.sbn";
    EXPECT_EQ(ext_fetch("LOAD-1", "a.sbn", p.c_str(), &hdr), -3);
    EXPECT_NE(log().find("TFTP LOAD-1/a.sbn authentication fail\n"), std::string::npos);
    EXPECT_FALSE(exists(p));
    Cfg.keepDownloads = 1;
    EXPECT_EQ(ext_fetch("LOAD-1", "a.sbn", p.c_str(), &hdr), -3);
    EXPECT_TRUE(exists(p));
}

// The header length without verification: the version item 1, 0, 2 opens a
// signed header whose length is at bytes 8 and 9.
TEST_F(Fetch, HeaderLengthWithoutVerification) {
    std::string signedHdr(40, '\0');
    signedHdr[0] = 1;
    signedHdr[2] = 2;
    signedHdr[8] = 0x01;
    signedHdr[9] = 0x20;
    writeFile(root_ + "/h", signedHdr);
    int hdr = -1;
    ASSERT_EQ(ext_headerLength((root_ + "/h").c_str(), &hdr), 0);
    EXPECT_EQ(hdr, 288);
    writeFile(root_ + "/p", std::string(32, 'x'));
    ASSERT_EQ(ext_headerLength((root_ + "/p").c_str(), &hdr), 0);
    EXPECT_EQ(hdr, 0);
    writeFile(root_ + "/s", std::string(31, 'x'));
    EXPECT_EQ(ext_headerLength((root_ + "/s").c_str(), &hdr), -1);
    // "noauth" reads it instead of verifying.
    Cfg.noAuth = 1;
    Cfg.localMode = 1;
    writeFile(dl_ + "/h.sbn", signedHdr);
    EXPECT_EQ(ext_fetch("L", "h.sbn", (dl_ + "/h.sbn").c_str(), &hdr), 0);
    EXPECT_EQ(hdr, 288);
    EXPECT_EQ(gCalls.verifies, 0);
    EXPECT_NE(log().find("Skip Auth(NO_AUTH): L/h.sbn\n"), std::string::npos);
}

// On bit-15 hardware an unsigned ".bin" passes with its MD5 and another
// unsigned file passes, only where the product allows it; ".sbn" never.
TEST_F(Fetch, UnsignedFilesOnDevelopmentHardware) {
    const std::string good = build("good.bin", R"("md5": true, "entries": [])");
    const std::string bad = build("bad.bin", R"("md5": "bad", "entries": [])");
    writeFile(root_ + "/d.LOADS", "#? SW_CAP VSFIX\ncore.sbn 1000 CORE-1\nweb.sbn 10\n");
    writeFile(root_ + "/s.sbn", std::string(64, 's'));
    gCalls.verifyRc = 5;
    const struct {
        uint32_t major;
        int allow;
        std::string path;
        int rc;
    } cases[] = {
        {0x8002, 1, good, 0},  {0x8002, 1, bad, -1},  {0x8002, 0, good, -1},
        {0x0002, 1, good, -1}, {0x8002, 1, root_ + "/d.LOADS", 0},
        {0x8002, 0, root_ + "/d.LOADS", -1}, {0x8002, 1, root_ + "/s.sbn", -1},
    };
    for (const auto& c : cases) {
        gMajor = c.major;
        ext_setHwSource(&kHw);
        allowUnsigned(c.allow);
        int hdr = -1;
        EXPECT_EQ(ext_authenticate(c.path.c_str(), &hdr), c.rc) << c.path << " " << c.major << " " << c.allow;
    }
    std::string l = log();
    EXPECT_NE(l.find("bad.bin md5sum failure\n"), std::string::npos) << l;
    EXPECT_NE(l.find("Skip Auth(hw_major == 0x8002): " + good + "\n"), std::string::npos) << l;
    EXPECT_NE(l.find("Unsigned " + good + " refused (hw_major == 0x8002)\n"), std::string::npos) << l;
    EXPECT_EQ(ext_md5Ok(good.c_str()), 1);
}

}  // namespace
