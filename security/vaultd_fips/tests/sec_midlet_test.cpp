// The midlet signature check and the file digest, against openssl's signatures.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "kit_peers.h"
#include "product_settings.h"
#include "sec_fips.h"
#include "sec_log.h"
#include "sec_log_capture.h"
#include "sec_req.h"

namespace {

std::atomic<int> gPauses{0};
// Replaces the real pause after a hashed block, so a test can count blocks without waiting. SetUp
// zeroes the counter before each test.
void countPause(unsigned ms) {
    EXPECT_EQ(ms, 5u);
    ++gPauses;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// A signing key of the test's own, installed as the product setting.
struct Midlet : ::testing::Test {
    std::string dir;
    void SetUp() override {
        char d[] = "/tmp/midletXXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
        kitpeers::run("openssl genrsa -out " + dir + "/k.pem 2048 2>/dev/null");
        std::string mod = trimmed(kitpeers::run("openssl rsa -in " + dir + "/k.pem -noout -modulus"));
        ASSERT_EQ(mod.rfind("Modulus=", 0), 0u);
        // Drops the eight characters of "Modulus=". What stays is the modulus in hex: 2048 bits
        // are 256 bytes, so 512 digits, which installKey relies on when it cuts four pieces of
        // 128.
        mod = mod.substr(8);
        ASSERT_EQ(mod.size(), 512u);
        installKey(mod, "010001");
        secFips_setHashPause(countPause);
        gPauses = 0;
        secLogCaptureClear();
        secLog_setTestSink(secLogCaptureSink);
    }
    // Writes the modulus as four numbered settings, taken from digits 0, 128, 256 and 384,
    // followed by the exponent. It replaces the whole settings file, so a test may call it again
    // to change keys.
    void installKey(const std::string& mod, const std::string& e) {
        std::ofstream conf(dir + "/product.conf");
        for (size_t i = 0; i < 4; ++i)
            conf << kSecMidletKeyN << i + 1 << "=" << mod.substr(i * 128, 128) << "\n";
        conf << kSecMidletKeyE << "=" << e << "\n";
        // Closing flushes the text to disk before the settings reader is pointed at the file.
        conf.close();
        chmod((dir + "/product.conf").c_str(), 0600);
        ASSERT_EQ(prodSet_setPath((dir + "/product.conf").c_str()), 0);
    }
    // The sink, the hook and the settings path outlive the fixture object, so each is put back
    // here. The path is reset before the folder holding its file is deleted.
    void TearDown() override {
        secLog_setTestSink(nullptr);
        secFips_setHashPause(nullptr);
        prodSet_setPath(nullptr);
        kitpeers::run("rm -rf " + dir);
    }
    std::string file(const std::string& name, size_t size) {
        std::string body(size, '\0');
        // The pattern repeats every 256 bytes, because 7 is odd. A test can therefore work out the
        // byte at a given offset.
        for (size_t i = 0; i < size; ++i)
            body[i] = static_cast<char>(i * 7 + 3);
        std::ofstream(dir + "/" + name) << body;
        return dir + "/" + name;
    }
    // Returns the signature as one line of base64, since -w0 turns wrapping off. A 2048-bit key
    // gives 256 bytes, which is 85 full groups and one byte over: 86 groups of 4, or 344
    // characters.
    std::string sign(const std::string& path) {
        return trimmed(kitpeers::run("openssl dgst -sha1 -sign " + dir + "/k.pem " + path +
                                     " | base64 -w0"));
    }
    int verify(const std::string& path, const std::string& sig) {
        return verifyMidletSignature(path.c_str(), sig.c_str(), static_cast<unsigned>(sig.size()));
    }
};

}  // namespace

// A file signed by openssl with the installed key is confirmed; one changed byte is not.
TEST_F(Midlet, OpensslsSignatureIsConfirmedAndAChangedByteIsNot) {
    const std::string jar = file("app.jar", 10000);
    const std::string sig = sign(jar);
    ASSERT_EQ(sig.size(), 344u);
    EXPECT_EQ(verify(jar, sig), SEC_RES_VFY_SUCCESS);
    EXPECT_TRUE(secLogCaptured("Midlet JAR file signature verification with Varlo key successful."));
    EXPECT_TRUE(secLogCaptured("RSA_verify ret=1"));
    // 10000 bytes are read as 4096, 4096 and 1808, so the short last block is followed by a pause
    // as well.
    EXPECT_EQ(gPauses.load(), 3);  // one pause after each 4096-byte block
    {
        // Opening for both reading and writing keeps the contents; writing alone would truncate
        // the file. Byte 5000 was 5000 * 7 + 3 modulo 256, which is 0xBB, so 0x55 is a real
        // change. The scope closes the file before it is checked again.
        std::fstream f(jar, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(5000);
        f.put('\x55');
    }
    secLogCaptureClear();
    EXPECT_EQ(verify(jar, sig), SEC_RES_VFY_FAILED);
    EXPECT_TRUE(secLogCaptured("Midlet JAR file signature verification with Varlo key failed."));
}

// Every way a check cannot succeed gives 13 and its line.
TEST_F(Midlet, EachFailureGivesFailedAndItsLine) {
    const std::string jar = file("app.jar", 100);
    const std::string sig = sign(jar);
    ASSERT_EQ(symlink(jar.c_str(), (dir + "/link.jar").c_str()), 0);
    struct Case {
        std::string path, sig, line;
    };
    // The link leads to a correctly signed file, so the link itself must be what is refused.
    // Cutting the signature to 340 characters keeps whole base64 groups: it still decodes, to 255
    // bytes, and fails only at the RSA step.
    const Case cases[] = {
        {jar, "not*base64!", "Midlet JAR file signature verification failed (Base64 decode error)."},
        {dir + "/missing.jar", sig, "Error while computing has for file"},
        {dir + "/link.jar", sig, "computeFileHash(): fopen failed"},
        {"app.jar", sig, "computeFileHash(): fopen failed"},
        {dir, sig, "computeFileHash(): fopen failed"},
        {jar, sig.substr(0, 340), "verification with Varlo key failed."},
    };
    for (const Case& c : cases) {
        secLogCaptureClear();
        EXPECT_EQ(verify(c.path, c.sig), SEC_RES_VFY_FAILED) << c.path << " " << c.line;
        EXPECT_TRUE(secLogCaptured(c.line)) << c.line;
    }
    // No usable key in the settings.
    installKey(std::string(512, 'z'), "010001");
    // The letter z is no hex digit, so the modulus cannot be converted. The file and signature are
    // still a matching pair, which leaves the key as the cause.
    secLogCaptureClear();
    EXPECT_EQ(verify(jar, sig), SEC_RES_VFY_FAILED);
    EXPECT_TRUE(secLogCaptured("Error converting signer public key to RSA internal format failed"));
}

// Two checks at once, one of a large file, each get their own digest and answer.
TEST_F(Midlet, TwoChecksAtOnceBothAnswerRight) {
    secFips_setHashPause(nullptr);  // the real pause, so the two overlap
    // The large file takes 75 blocks and the small one 2, so the small checks run while the large
    // digest is still under way.
    const std::string big = file("big.jar", 300 * 1024), small = file("small.jar", 5000);
    const std::string bigSig = sign(big), smallSig = sign(small);
    int a = 0, b = 0, c = 0;
    std::thread t1([&] { a = verify(big, bigSig); });
    std::thread t2([&] {
        b = verify(small, smallSig);
        // A valid signature for the wrong file: it would pass if this check picked up the other
        // thread's digest.
        c = verify(small, bigSig);
    });
    t1.join();
    t2.join();
    EXPECT_EQ(a, SEC_RES_VFY_SUCCESS);
    EXPECT_EQ(b, SEC_RES_VFY_SUCCESS);
    EXPECT_EQ(c, SEC_RES_VFY_FAILED);
}

// The digest's argument checks, each with its result, and both algorithms against openssl.
TEST_F(Midlet, FileHashResultsAndDigests) {
    const std::string f = file("data", 9000);
    unsigned char out[20];
    unsigned len = sizeof out;
    EXPECT_EQ(computeFileHash(nullptr, SEC_FILE_HASH_SHA1, out, &len), 1);
    EXPECT_EQ(computeFileHash(f.c_str(), 2, out, &len), 9);
    // The length is the buffer's capacity on the way in and the digest's size on the way out, so
    // it is set again before each call. 19 is one byte short for SHA-1.
    len = 19;
    EXPECT_EQ(computeFileHash(f.c_str(), SEC_FILE_HASH_SHA1, out, &len), 2);
    len = 16;
    ASSERT_EQ(computeFileHash(f.c_str(), SEC_FILE_HASH_MD5, out, &len), 0);
    EXPECT_EQ(len, 16u);
    // Room for 40 digits and the end mark. The longer SHA-1 text later overwrites all 32 MD5
    // digits.
    char hex[41] = {};
    for (unsigned i = 0; i < len; ++i)
        snprintf(hex + 2 * i, 3, "%02x", out[i]);
    EXPECT_NE(kitpeers::run("openssl dgst -md5 -r " + f).find(hex), std::string::npos);
    len = 20;
    ASSERT_EQ(computeFileHash(f.c_str(), SEC_FILE_HASH_SHA1, out, &len), 0);
    EXPECT_EQ(len, 20u);
    for (unsigned i = 0; i < len; ++i)
        snprintf(hex + 2 * i, 3, "%02x", out[i]);
    EXPECT_NE(kitpeers::run("openssl dgst -sha1 -r " + f).find(hex), std::string::npos);
    len = 20;
    EXPECT_EQ(computeFileHash((dir + "/none").c_str(), SEC_FILE_HASH_SHA1, out, &len), 3);
}

// The shipped product settings hold a signing key the check can use.
TEST_F(Midlet, TheShippedKeyIsUsable) {
    // The reader takes root-only files only: a copy with that mode.
    kitpeers::run(std::string("cp ") + HANDSET_PRODUCT_CONF + " " + dir + "/product.conf");
    chmod((dir + "/product.conf").c_str(), 0600);
    const std::string jar = file("app.jar", 100);
    // The failure alone would not tell a bad key from a foreign one. The two log checks do:
    // RSA_verify ran and refused the signature, and the key conversion reported no error.
    EXPECT_EQ(verify(jar, sign(jar)), SEC_RES_VFY_FAILED);  // not the test's key
    EXPECT_TRUE(secLogCaptured("RSA_verify ret=0"));
    EXPECT_FALSE(secLogCaptured("Error converting signer public key"));
}
