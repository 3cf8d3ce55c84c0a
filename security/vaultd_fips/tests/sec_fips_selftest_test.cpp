// Power-up self-tests: their lines, order and the platform's FIPS mode word.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kit_peers.h"
#include "mosk_status.h"
#include "sec_fips.h"
#include "sec_log.h"
#include "sec_log_capture.h"

namespace {

// Runs the power-up self-tests on good and on spoiled vectors, and compares the exact log lines,
// the return value and the FIPS mode word. The SelfTest fixture sends log lines to a capture
// buffer, which captured() reads back. This list is the expected order for a clean run, and a
// failing run must log just its first few entries, so the order here decides what the spoiled
// cases expect. The last test leaves the log alone and checks the stored answers against the
// openssl command.
const std::vector<std::string> kPassed = {
    "FIPS RSA SHA1 Self-Tests Passed",        "FIPS RSA HMAC-SHA1 Self-Tests Passed",
    "FIPS RSA AES Self-Tests Passed",         "FIPS RSA 3DES Self-Tests Passed",
    "FIPS RSA Sign/Verify Self-Tests Passed", "FIPS RSA RNG Self-Tests Passed",
    "FIPS RSA Library Self-Tests Passed",
};

// Returns a copy taken under the lock, so the comparison runs on lines that can no longer change.
std::vector<std::string> captured() {
    std::lock_guard<std::mutex> g(secLogCapture().lock);
    return secLogCapture().lines;
}

struct SelfTest : ::testing::Test {
    void SetUp() override {
        // Cleared before the sink is set, so lines from an earlier test can't count towards this
        // one.
        secLogCaptureClear();
        secLog_setTestSink(secLogCaptureSink);
    }
    void TearDown() override {
        secLog_setTestSink(nullptr);
        // Null drops any vectors a test has set; otherwise the last spoiled set would carry over
        // into the next test.
        secFips_setPowerUpVectors(nullptr);
    }
};

}  // namespace

// The built-in vectors pass: six passed lines in order, the summary, and 7 for the platform.
TEST_F(SelfTest, TheBuiltInVectorsPassAndThePlatformHearsSeven) {
    EXPECT_EQ(secFips_powerUp(nullptr), 7);
    std::vector<std::string> want = kPassed;
    want.push_back("FIPS Security Information: RSA Self-Tests Passed");
    EXPECT_EQ(captured(), want);
    EXPECT_EQ(getFIPSModeStatus(), 7u);
}

// One wrong expected value stops the run at that test's failed lines and reports 1.
TEST_F(SelfTest, OneWrongAnswerGivesThatTestsFailedLinesAndOne) {
    // spoil damages one value in a fresh copy of the vectors, passedBefore is how many kPassed
    // lines come before the failure, and failed holds the lines that the broken test logs itself.
    struct Case {
        const char* name;
        void (*spoil)(SecFipsVectors&);
        long passedBefore;
        std::vector<std::string> failed;
    };
    // Most cases flip a single bit, some in the first byte and some further in, such as the last
    // of the 20 HMAC bytes, so a comparison that looked only at the start would be noticed. The
    // key case cuts the DER length to 10 instead, so the key can't be loaded. The three RSA cases
    // share a passedBefore of 4 because they break different steps of one test.
    const Case cases[] = {
        {"sha1", [](SecFipsVectors& v) { v.shaMd[0] ^= 1; }, 0,
         {"FIPS RSA SHA1 Self-Tests Failed"}},
        {"hmac", [](SecFipsVectors& v) { v.hmacMac[19] ^= 1; }, 1,
         {"FIPS RSA HMAC-SHA1 Self-Tests Failed"}},
        {"aes encrypt", [](SecFipsVectors& v) { v.aesCt[5] ^= 1; }, 2,
         {"FIPS RSA AES Encrypt Self-Tests Failed", "FIPS RSA AES Self-Tests Failed"}},
        {"3des", [](SecFipsVectors& v) { v.tdesCt[39] ^= 1; }, 3,
         {"FIPS RSA 3DES Encrypt Self-Tests Failed", "FIPS RSA 3DES Self-Tests Failed"}},
        {"rsa digest", [](SecFipsVectors& v) { v.rsaMd[3] ^= 1; }, 4,
         {"FIPS RSA Sign/Verify SHA-1 Digest Failed", "FIPS RSA Sign/Verify Self-Tests Failed"}},
        {"rsa signature", [](SecFipsVectors& v) { v.rsaSig[100] ^= 1; }, 4,
         {"FIPS RSA Sign/Verify Encrypt Digest Failed", "FIPS RSA Sign/Verify Self-Tests Failed"}},
        {"rsa key", [](SecFipsVectors& v) { v.rsaKeyDerLen = 10; }, 4,
         {"FIPS RSA Sign/Verify Key Malloc Failed", "FIPS RSA Sign/Verify Self-Tests Failed"}},
        {"rng", [](SecFipsVectors& v) { v.rngOut[0] ^= 0x80; }, 5,
         {"FIPS RSA RNG Test Failed", "FIPS RSA RNG Self-Tests Failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, so the damage of one case never reaches the next or the built-in set.
        SecFipsVectors v = secFips_builtInVectors();
        c.spoil(v);
        // SetUp runs once for the whole loop, so each case has to drop the lines of the one
        // before.
        secLogCaptureClear();
        secFips_setPowerUpVectors(&v);
        EXPECT_EQ(secFips_powerUp(nullptr), 1);
        // For "aes encrypt", passedBefore is 2: the SHA1 and HMAC-SHA1 passed lines, then its two
        // failed lines, then the summary, five lines in all.
        std::vector<std::string> want(kPassed.begin(), kPassed.begin() + c.passedBefore);
        want.insert(want.end(), c.failed.begin(), c.failed.end());
        want.push_back("FIPS Security Failure: RSA Self-Tests Failed");
        EXPECT_EQ(captured(), want);
        EXPECT_EQ(getFIPSModeStatus(), 1u);
    }
}

// The 3DES and RSA answers are what openssl computes from the same inputs.
TEST_F(SelfTest, TheBuiltInAnswersAreOpensslsToo) {
    const SecFipsVectors& v = secFips_builtInVectors();
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/fipsvecXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    ASSERT_TRUE(kitpeers::writeFile(d + "/k.der", kitpeers::Bytes(v.rsaKeyDer, v.rsaKeyDer + v.rsaKeyDerLen)));
    ASSERT_TRUE(kitpeers::writeFile(d + "/m.bin", kitpeers::Bytes(v.rsaMsg, v.rsaMsg + sizeof v.rsaMsg)));
    ASSERT_TRUE(kitpeers::writeFile(d + "/t.bin", kitpeers::Bytes(v.tdesMsg, v.tdesMsg + sizeof v.tdesMsg)));
    kitpeers::run("openssl rsa -inform DER -in " + d + "/k.der -out " + d + "/k.pem 2>/dev/null");
    // This RSA signature uses PKCS #1 v1.5 padding, which has no random part, so the same key and
    // message give the same bytes and can be compared directly.
    kitpeers::run("openssl dgst -sha1 -sign " + d + "/k.pem -out " + d + "/s.bin " + d + "/m.bin");
    EXPECT_EQ(kitpeers::readFile(d + "/s.bin"), kitpeers::Bytes(v.rsaSig, v.rsaSig + sizeof v.rsaSig));
    char key[64], iv[32];
    // Each snprintf writes two digits and a NUL that the next pair overwrites: 24 key bytes become
    // 48 digits, with the last NUL ending the string.
    for (int i = 0; i < 24; ++i)
        snprintf(key + 2 * i, 3, "%02x", v.tdesKey[i]);
    for (int i = 0; i < 8; ++i)
        snprintf(iv + 2 * i, 3, "%02x", v.tdesIv[i]);
    // Without -nopad, openssl would add a block of padding and the output would be longer than the
    // stored ciphertext.
    kitpeers::run(std::string("openssl enc -des-ede3-cbc -nopad -K ") + key + " -iv " + iv +
                  " -in " + d + "/t.bin -out " + d + "/c.bin");
    EXPECT_EQ(kitpeers::readFile(d + "/c.bin"), kitpeers::Bytes(v.tdesCt, v.tdesCt + sizeof v.tdesCt));
    kitpeers::run("rm -rf " + d);
}
