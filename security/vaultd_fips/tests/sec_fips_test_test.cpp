// Algorithm tests on request: the test file, its refusals and the results file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "mosk_fips.h"
#include "mosk_status.h"
#include "sec_err.h"
#include "sec_fips.h"
#include "sec_rng.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

int gRestarts = 0;
int countRestart() { return ++gRestarts; }

struct FipsFiles : ::testing::Test {
    std::string root, up;
    void SetUp() override {
        char dir[] = "/tmp/fipstestXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        up = root + "/htdocs/log/";
        ASSERT_EQ(system(("mkdir -p " + up).c_str()), 0);
        secFips_setUploadDir(up.c_str());
        secRng_setErrorFile((root + "/rng_errors").c_str());
        secRng_setRestart(countRestart);
        gRestarts = 0;
    }
    void TearDown() override {
        secFips_setUploadDir(nullptr);
        secRng_setErrorFile(nullptr);
        secRng_setRestart(nullptr);
        ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
    }
    std::string put(const std::string& name, const std::string& text) {
        const std::string p = up + name;
        std::ofstream(p) << text;
        return p;
    }
    // Runs the request on path: its result, the error record and the status word after.
    int run(const std::string& path, SecFipsErr* err) {
        setFIPSTestStatus(5);
        const int rc = secFips_runTestFile(path.c_str(), err);
        EXPECT_EQ(getFIPSTestStatus(), 2u) << path;
        return rc;
    }
};

}  // namespace

// Names in any case, spaces around them, comments and blank lines; other names are ignored.
TEST(FipsFileParse, NamesInAnyCaseFillTheirSlots) {
    std::string text =
        "library=RSA\r\n# a note\n\n  TEST = sha1 \nTest_Type=single\nMSG=616263\nKey1=01\n"
        "XSeed=00\nIV=\nsomething=else";
    fipsTestData d{};
    ASSERT_EQ(parseFIPSTestFile(text.data(), text.size(), &d), 0);
    EXPECT_STREQ(d.field[FIPS_LIBRARY], "RSA");
    EXPECT_STREQ(d.field[FIPS_TEST], "sha1");
    EXPECT_STREQ(d.field[FIPS_TEST_TYPE], "single");
    EXPECT_STREQ(d.field[FIPS_MESSAGE], "616263");
    EXPECT_STREQ(d.field[FIPS_KEY1], "01");
    EXPECT_STREQ(d.field[FIPS_XSEED], "00");
    EXPECT_STREQ(d.field[FIPS_IV], "");
    EXPECT_EQ(fipsTestField(&d, FIPS_IV), nullptr);  // empty counts as missing
    EXPECT_EQ(d.field[FIPS_KEY], nullptr);
}

// A line without "=", a name given twice (also under its other name) or a NUL byte is refused.
TEST(FipsFileParse, MalformedFilesAreRefusedAndLeaveNothing) {
    const std::string cases[] = {"test=sha1\nno equals sign\n", "key=00\nseed=11\n",
                                 "msg=00\nmessage=11\n", std::string("test=sha1\0x\n", 12)};
    for (std::string text : cases) {
        fipsTestData d{};
        d.field[0] = "x";
        EXPECT_EQ(parseFIPSTestFile(text.data(), text.size(), &d), -1) << text;
        EXPECT_EQ(d.field[0], nullptr);
    }
    fipsTestData d{};
    EXPECT_EQ(parseFIPSTestFile(nullptr, 0, &d), -1);
}

// Only a regular file of bounded size is read, never through a link.
TEST_F(FipsFiles, OnlyARegularFileIsRead) {
    const std::string good = put("good", "test=sha1\n");
    char* buf = nullptr;
    EXPECT_EQ(readFIPSTestFile(good.c_str(), &buf), 10);
    EXPECT_STREQ(buf, "test=sha1\n");
    freeFIPSTestFile(buf);
    ASSERT_EQ(symlink(good.c_str(), (up + "link").c_str()), 0);
    ASSERT_EQ(mkfifo((up + "fifo").c_str(), 0600), 0);
    ASSERT_EQ(truncate(put("big", "").c_str(), kFipsTestFileMax + 1), 0);
    for (const char* name : {"link", "fifo", "big", "missing", ""}) {
        buf = reinterpret_cast<char*>(1);
        EXPECT_EQ(readFIPSTestFile((up + name).c_str(), &buf), -1) << name;
        EXPECT_EQ(buf, nullptr);
    }
}

// Single tests give the published answers; "AES-CBC" in capitals runs AES.
TEST_F(FipsFiles, SingleTestsGiveThePublishedAnswers) {
    struct Case {
        const char* text;
        const char* results;
    };
    const Case cases[] = {
        {"test=sha1\ntest_type=single\nmessage=616263\n",
         "MD=a9993e364706816aba3e25717850c26c9cd0d89d\n"},
        {"test=HMAC\nkey=4a656665\nmsg=7768617420646f2079612077616e7420666f72206e6f7468696e673f\n",
         "Mac=effcdf6ae5eb2fa2d27416d5f184df9c259a7c79\n"},
        {"test=AES-CBC\ntest_type=single\nkey=2b7e151628aed2a6abf7158809cf4f3c\n"
         "iv=000102030405060708090a0b0c0d0e0f\nplaintext=6bc1bee22e409f96e93d7e117393172a\n",
         "KEY=2b7e151628aed2a6abf7158809cf4f3c\nIV=000102030405060708090a0b0c0d0e0f\n"
         "PLAINTEXT=6bc1bee22e409f96e93d7e117393172a\nCIPHERTEXT=7649abac8119b246cee98e9b12e9197d\n"},
        {"test=aes-cbc\ntest_type=single\nkey=2b7e151628aed2a6abf7158809cf4f3c\n"
         "iv=000102030405060708090a0b0c0d0e0f\nciphertext=7649ABAC8119B246CEE98E9B12E9197D\n",
         "KEY=2b7e151628aed2a6abf7158809cf4f3c\nIV=000102030405060708090a0b0c0d0e0f\n"
         "CIPHERTEXT=7649ABAC8119B246CEE98E9B12E9197D\nPLAINTEXT=6bc1bee22e409f96e93d7e117393172a\n"},
        {"test=tdes\ntest_type=single\nkey1=0123456789abcdef\nkey2=f1e0d3c2b5a49786\n"
         "key3=fedcba9876543210\niv=fedcba9876543210\n"
         "plaintext=37363534333231204E6F77206973207468652074696D6520666F722000000000\n",
         "KEY1=0123456789abcdef\nKEY2=f1e0d3c2b5a49786\nKEY3=fedcba9876543210\n"
         "IV=fedcba9876543210\n"
         "PLAINTEXT=37363534333231204E6F77206973207468652074696D6520666F722000000000\n"
         "CIPHERTEXT=3fe301c962ac01d02213763c1cbd4cdc799657c064ecf5d41c673812cfde9675\n\n"},
        {"test=rng\ntest_type=single\nxkey=bd029bbe7f51960bcf9edb2b61f06f0feb5a38b6\n"
         "xseed=0000000000000000000000000000000000000000\n",
         "b=160\nXKey=bd029bbe7f51960bcf9edb2b61f06f0feb5a38b6\n"
         "XSeed=0000000000000000000000000000000000000000\n"
         "X=2070b3223dba372fde1c0ffc7b2e3b498b260614\n"},
    };
    for (const Case& c : cases) {
        const std::string p = put("vec", c.text);
        SecFipsErr err{};
        EXPECT_EQ(run(p, &err), 0) << c.text << err.desc;
        EXPECT_EQ(slurp(p + "_results"), c.results);
    }
}

// Each refusal gives its class and text, writes what it wrote so far, and ends the run.
TEST_F(FipsFiles, RefusalsGiveTheirTextAndEndTheRun) {
    struct Case {
        const char* name;
        const char* text;  // null: no file
        uint32_t errClass;
        const char* desc;
        bool results;      // a results file is made (empty)
    };
    const Case cases[] = {
        {"sha single without message", "test=sha1\ntest_type=single\n", SEC_ERR_INTERNAL,
         "NULL input error", true},
        {"sha unknown type", "test=sha1\ntest_type=twice\nmessage=00\n", SEC_ERR_INTERNAL,
         "Invalid FIPS test type", true},
        {"tdes key of 18 digits",
         "test=tdes\ntest_type=single\nkey=0123456789abcdef01\niv=00\nplaintext=0000000000000000\n",
         SEC_ERR_INTERNAL, "input error", true},
        {"tdes one key of three", "test=tdes\nkey1=00\niv=00\nplaintext=0000000000000000\n",
         SEC_ERR_INTERNAL, "NULL input error", true},
        {"tdes empty key2", "test=tdes\nkey1=00\nkey2=\nkey3=00\niv=00\nplaintext=00\n",
         SEC_ERR_INTERNAL, "NULL input error", true},
        {"tdes long iv", "test=tdes\nkey=00\niv=000000000000000000\nplaintext=0000000000000000\n",
         SEC_ERR_INTERNAL, "input error", true},
        {"aes without iv", "test=aes-cbc\nkey=00\nplaintext=00\n", SEC_ERR_INTERNAL,
         "NULL input error", true},
        {"aes part of a block", "test=aes-cbc\ntest_type=single\nkey=00\niv=00\nplaintext=0011\n",
         SEC_ERR_INTERNAL, "input error", true},
        {"hmac without msg", "test=hmac\nkey=00\n", SEC_ERR_INTERNAL, "NULL input error", true},
        {"rng without xseed", "test=rng\nxkey=00\n", SEC_ERR_INTERNAL, "NULL input error", true},
        {"unknown id", "test=md5\n", SEC_ERR_INTERNAL, "Invalid FIPS test id", true},
        {"no id", "library=rsa\n", SEC_ERR_INTERNAL, "Invalid FIPS test id", true},
        {"unparsable", "test=sha1\ngarbage\n", SEC_ERR_INTERNAL, "File read failure", false},
        {"unreadable", nullptr, SEC_ERR_INTERNAL, "File read failure", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = up + "vec";
        unlink(p.c_str());
        unlink((p + "_results").c_str());
        if (c.text)
            put("vec", c.text);
        SecFipsErr err{};
        EXPECT_EQ(run(p, &err), 1);
        EXPECT_EQ(err.errClass, c.errClass);
        EXPECT_EQ(err.subcode, 0u);
        EXPECT_STREQ(err.desc, c.desc);
        EXPECT_EQ(exists(p + "_results"), c.results);
        if (c.results) {
            EXPECT_EQ(slurp(p + "_results"), "");
        }
    }
}

// A file outside the upload folder, below it, or a link is refused and no results file is made.
TEST_F(FipsFiles, OnlyUploadsAreRunAndNothingIsWrittenElsewhere) {
    const std::string text = "test=sha1\ntest_type=single\nmessage=00\n";
    ASSERT_EQ(system(("mkdir -p " + up + "sub").c_str()), 0);
    std::ofstream(root + "/outside") << text;
    std::ofstream(up + "sub/inner") << text;
    ASSERT_EQ(symlink((root + "/outside").c_str(), (up + "link").c_str()), 0);
    for (const std::string& p : {root + "/outside", up + "sub/inner", up + "link",
                                 up + "../outside", up, up + ".."}) {
        SecFipsErr err{};
        EXPECT_EQ(run(p, &err), 1) << p;
        EXPECT_STREQ(err.desc, "File read failure");
        EXPECT_FALSE(exists(p + "_results")) << p;
    }
    // A link where the results file goes is not followed.
    const std::string vec = put("vec2", text);
    ASSERT_EQ(symlink((root + "/victim").c_str(), (vec + "_results").c_str()), 0);
    SecFipsErr err{};
    EXPECT_EQ(run(vec, &err), 1);
    EXPECT_EQ(err.errClass, SEC_ERR_SYS);
    EXPECT_STREQ(err.desc, "Failed to open FIPS result file");
    EXPECT_FALSE(exists(root + "/victim"));
}

// A long request path writes its results to its first 80 characters plus "_results".
TEST_F(FipsFiles, ALongPathIsCutAtEightyBeforeResults) {
    const std::string name(100 - up.size(), 'n');
    const std::string p = put(name, "test=sha1\ntest_type=single\nmessage=616263\n");
    ASSERT_EQ(p.size(), 100u);
    SecFipsErr err{};
    EXPECT_EQ(run(p, &err), 0);
    EXPECT_EQ(slurp(p.substr(0, 80) + "_results"), "MD=a9993e364706816aba3e25717850c26c9cd0d89d\n");
    EXPECT_FALSE(exists(p + "_results"));
}

// The same rng vector twice, even equal to the power-up seed, never restarts the handset.
TEST_F(FipsFiles, TheSameRngVectorTwiceRestartsNothing) {
    const std::string p = put("rng", "test=rng\ntest_type=single\n"
                                     "xkey=bd029bbe7f51960bcf9edb2b61f06f0feb5a38b6\nxseed=00\n");
    for (int i = 0; i < 2; ++i) {
        SecFipsErr err{};
        EXPECT_EQ(run(p, &err), 0);
    }
    EXPECT_EQ(gRestarts, 0);
    EXPECT_FALSE(exists(root + "/rng_errors"));
}

// A generator that repeats itself still fails its own continuous test.
TEST_F(FipsFiles, AGeneratorRepeatingItsOutputIsCaught) {
    // XKEY + w + 1 wraps to XKEY when w is all ones less one: make the
    // generator's next state its last by driving it directly.
    SecShaRng gen;
    const unsigned char zero[kSecShaRngLen] = {};
    secShaRng_init(&gen, zero, zero);
    unsigned char a[20], b[20];
    ASSERT_EQ(A_SHARandomGenerateBytes(&gen, a, 20), 0);
    memcpy(gen.xkey, zero, sizeof zero);  // back to the first state
    ASSERT_EQ(A_SHARandomGenerateBytes(&gen, b, 20), 0);
    EXPECT_EQ(memcmp(a, b, 20), 0);
    EXPECT_EQ(gRestarts, 1);
    EXPECT_NE(slurp(root + "/rng_errors").find("Length=20"), std::string::npos);
}
