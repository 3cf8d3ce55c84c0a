// The media cipher code's FIPS tests: power-up tests and the on-demand driver.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "mosk_fips.h"
#include "mosk_status.h"
#include "srtp_fips.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The code stands between single quotes on a shell command line, so it must not contain one itself
// unless it means to end the quoting. If the command cannot be started, the result is an empty
// string.
std::string python(const std::string& code) {
    const std::string cmd = "/usr/bin/python3 -c '" + code + "'";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

int gCalls = 0;
// The same 32 bytes every time; statistically sound bytes otherwise.
int repeating(unsigned char* out, size_t len) {
    ++gCalls;
    // The state starts from the same number on each call, which is what makes the source repeat.
    // Bits 16 to 23 are taken because the low bits of such a generator have very short periods.
    unsigned x = 12345;
    for (size_t i = 0; i < len; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<unsigned char>(x >> 16);
    }
    return 0;
}

}  // namespace

// A source repeating its 32 bytes makes the second ctr_prng_init fail; the first never compares.
TEST(SrtpFipsPowerUp, ARepeatingSourceFailsTheSecondGeneratorStart) {
    // The generator's state is shared by the whole process, so a seed left by another test must be
    // forgotten first.
    vox_fips::resetForTests();
    EXPECT_EQ(vox_fips::ctr_prng_init(repeating), vox_fips::kOk);
    EXPECT_EQ(vox_fips::ctr_prng_init(repeating), vox_fips::kAlgoFail);
    vox_fips::resetForTests();
    // The same check through the full start: the repeated bytes pass the statistics both times, so
    // the second call fails on the seed comparison.
    vox_fips::setRandomSource(repeating);
    EXPECT_EQ(vox_fips::crypto_kernel_init(), vox_fips::kOk);
    EXPECT_EQ(vox_fips::crypto_kernel_init(), vox_fips::kAlgoFail);
    // Puts back the kernel's generator and a first-run state for the tests that follow.
    vox_fips::setRandomSource(nullptr);
    vox_fips::resetForTests();
}

// The whole start passes with the kernel's generator, the SRTP library's own tests included.
TEST(SrtpFipsPowerUp, TheStartPassesWithTheKernelsGenerator) {
    vox_fips::resetForTests();
    EXPECT_EQ(vox_fips::srtp_init(), vox_fips::kOk);
    std::array<unsigned char, 2500> bits{};
    // Works because a successful srtp_init leaves the generator keyed.
    ASSERT_EQ(vox_fips::ctr_prng_get(bits.data(), bits.size()), vox_fips::kOk);
    EXPECT_EQ(vox_fips::statTest(bits.data()), vox_fips::kOk);
    vox_fips::resetForTests();
}

// The statistical tests refuse a constant, biased or alternating source.
TEST(SrtpFipsPowerUp, TheStatisticalTestsRefuseBadBits) {
    std::array<unsigned char, 2500> bits{};
    EXPECT_EQ(vox_fips::statTest(bits.data()), vox_fips::kAlgoFail);
    // Alternating bits have exactly 10000 ones and no run longer than 1, so they pass the first
    // check. The poker test stops them: all 5000 four-bit values are 5, which makes x 75000.
    bits.fill(0x55);
    EXPECT_EQ(vox_fips::statTest(bits.data()), vox_fips::kAlgoFail);
    ASSERT_EQ(vox_fips::getrandomSource(bits.data(), bits.size()), 0);
    EXPECT_EQ(vox_fips::statTest(bits.data()), vox_fips::kOk);
    // Touches 834 bytes and forces two bits in each. About half of those were zero, so some 834
    // ones are added to roughly 10000, well above the limit of 10345.
    for (size_t i = 0; i < bits.size(); i += 3)
        bits[i] |= 0x81;  // too many ones
    EXPECT_EQ(vox_fips::statTest(bits.data()), vox_fips::kAlgoFail);
}

namespace {

// Gives each test its own temporary tree and makes its log directory the upload directory, so
// audFipsTest accepts files written there.
struct Driver : ::testing::Test {
    std::string root, up;
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char dir[] = "/tmp/srtpfipsXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        up = root + "/htdocs/log/";
        ASSERT_EQ(system(("mkdir -p " + up).c_str()), 0);
        fipsTest_setUploadDir(up.c_str());
    }
    void TearDown() override {
        // The override is taken back before the directory it names is deleted.
        fipsTest_setUploadDir(nullptr);
        ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
    }
    // The file's results, or "<none>"; the test word is 2 after every run.
    std::string run(const std::string& text) {
        const std::string p = up + "vec";
        std::ofstream(p) << text;
        // Removes the results of an earlier run, which could otherwise be taken for this one's.
        unlink((p + "_results").c_str());
        // Any value other than 2 would do: it shows that this run set the status.
        setFIPSTestStatus(5);
        audFipsTest(p.c_str());
        EXPECT_EQ(getFIPSTestStatus(), 2u);
        std::ifstream f(p + "_results");
        // Keeps a missing results file apart from an empty one, a difference the cases below rely
        // on.
        return f ? slurp(p + "_results") : "<none>";
    }
};

const char kKey[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kPt[] = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51";
const char kCt[] = "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf";

}  // namespace

// Single tests give the published answers; two AES blocks go on one line.
TEST_F(Driver, SingleTestsGiveThePublishedAnswers) {
    const std::string k = kKey, pt = kPt, ct = kCt;
    struct Case {
        std::string text, results;
    };
    const Case cases[] = {
        {"library=srtp\ntest=aes-ecb\ntest_type=single\nkey=" + k + "\nplaintext=" + pt,
         "KEY=" + k + "\nPLAINTEXT=" + pt + "\nCIPHERTEXT=" + ct + "\n"},
        {"library=SRTP\ntest=AES-ECB\ntest_type=Single\nkey=" + k + "\nciphertext=" + ct,
         "KEY=" + k + "\nCIPHERTEXT=" + ct + "\nPLAINTEXT=" + pt + "\n"},
        // Both given: the plaintext is encrypted.
        {"library=srtp\ntest=aes-ecb\ntest_type=single\nkey=" + k + "\nplaintext=" + pt +
             "\nciphertext=00",
         "KEY=" + k + "\nPLAINTEXT=" + pt + "\nCIPHERTEXT=" + ct + "\n"},
        {"library=srtp\ntest=sha1\ntest_type=single\nmessage=616263",
         "MD=a9993e364706816aba3e25717850c26c9cd0d89d\n"},
        {"library=srtp\ntest=hmac\nkey=4a656665\n"
         "message=7768617420646f2079612077616e7420666f72206e6f7468696e673f",
         "Mac=effcdf6ae5eb2fa2d27416d5f184df9c259a7c79\n"},
        {"library=rsa\ntest=sha1\ntest_type=single\nmessage=00", "<none>"},
        {"library=srtp\ntest=md5\ntest_type=single\nmessage=00", "<none>"},
        {"library=srtp\ntest=sha1\ntest_type=twice\nmessage=00", "<none>"},
        {"library=srtp\ntest=aes-ecb\ntest_type=single\nplaintext=00", ""},  // no key: nothing written
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.text), c.results) << c.text;
}

// Monte Carlo results equal Python's (python3-cryptography, hashlib) computing the same loops.
TEST_F(Driver, MonteCarloResultsEqualPythons) {
    // 32 hex digits are one AES block, all that the Monte Carlo test takes from its input.
    const std::string k = kKey, block = std::string(kPt).substr(0, 32);
    // Mirrors the loops of aesTest, including the blank line after each round. One cipher object
    // can serve all 1000 steps because ECB carries nothing from block to block.
    const std::string aes =
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "import sys\n"
        "k, b, enc = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), sys.argv[3] == \"e\"\n"
        "names = (\"PLAINTEXT\", \"CIPHERTEXT\") if enc else (\"CIPHERTEXT\", \"PLAINTEXT\")\n"
        "for i in range(100):\n"
        "    c = Cipher(algorithms.AES(k), modes.ECB())\n"
        "    e = c.encryptor() if enc else c.decryptor()\n"
        "    print(\"KEY=\" + k.hex() + \"\\n\" + names[0] + \"=\" + b.hex())\n"
        "    for j in range(1000):\n"
        "        b = e.update(b)\n"
        "    print(names[1] + \"=\" + b.hex() + \"\\n\")\n"
        "    k = bytes(x ^ y for x, y in zip(k, b))\n";
    for (const char* dir : {"e", "d"}) {
        // The added quote ends the Python code, so key, block and direction become its three
        // arguments. The last quote pairs with the one python() appends and yields an empty fourth
        // argument that the code ignores.
        const std::string want = python(aes + "' " + k + " " + block + " " + dir + " '");
        // Empty output means Python or its cryptography package did not run, which should show as
        // that and not as a wrong cipher result.
        ASSERT_FALSE(want.empty());
        const std::string field = *dir == 'e' ? "plaintext=" : "ciphertext=";
        EXPECT_EQ(run("library=srtp\ntest=aes-ecb\ntest_type=monte-carlo\nkey=" + k + "\n" +
                      field + block),
                  want)
            << dir;
    }
    // 40 hex digits are 20 bytes, exactly one SHA-1 digest, so the seed is neither filled up nor
    // cut.
    const std::string seed = std::string(kPt).substr(0, 40);
    // The list m is the same window of three digests as chain in shaTest. The seed is written into
    // the code, so no arguments are needed.
    const std::string sha =
        "import hashlib\n"
        "s = bytes.fromhex(\"" + seed + "\")\n"
        "print(\"Seed=" + seed + "\\n\")\n"
        "for j in range(100):\n"
        "    m = [s, s, s]\n"
        "    for i in range(1000):\n"
        "        m = [m[1], m[2], hashlib.sha1(m[0] + m[1] + m[2]).digest()]\n"
        "    s = m[2]\n"
        "    print(\"Count = %d\\nMD=%s\\n\" % (j, s.hex()))\n";
    // The seed travels in the key field, where the driver looks for it.
    EXPECT_EQ(run("library=srtp\ntest=sha1\ntest_type=monte-carlo\nkey=" + seed), python(sha));
}

// A file outside the uploads is not read and no results file is made.
TEST_F(Driver, OnlyUploadsAreRun) {
    // Lies in the temporary root, above the upload directory. Its content is a valid test, so only
    // the path can be the reason for the refusal.
    const std::string p = root + "/outside";
    std::ofstream(p) << "library=srtp\ntest=sha1\ntest_type=single\nmessage=00\n";
    setFIPSTestStatus(5);
    EXPECT_EQ(audFipsTest(p.c_str()), -1);
    EXPECT_EQ(getFIPSTestStatus(), 2u);
    // Results are written beside the input, so this is where a file would appear if the test had
    // run.
    std::ifstream f(p + "_results");
    EXPECT_FALSE(f.good());
}
