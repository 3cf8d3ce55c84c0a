// seald's signed-file check (file_auth_util read as version 1.1) over
// files of the builder, signed with the development keys of the signer
// folder by the openssl command line.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "file_auth_util.h"
#include "seald_keys.h"
#include "sgn_fixture.h"

namespace {

using sgnfix::Bytes;
using sgnfix::q;

std::string keyPem(const std::string& k) { return std::string(HANDSET_SEALKEYS) + "/" + k + ".pem"; }
std::string signerFile(const std::string& k) {
    return std::string(HANDSET_SEALD_SIGNERS) + "/" + k + ".signer";
}

// The keys of the signer folder and their private halves.
struct K {
    const char* pem;
    int family, which;
};
// An entry needs a .pem, a .signer and a built-in record. The common family has no previous key,
// which a test below checks.
const K keys[] = {{"platform-current", SEALD_KEY_PLATFORM, SEALD_KEY_CURRENT},
                  {"platform-previous", SEALD_KEY_PLATFORM, SEALD_KEY_PREVIOUS},
                  {"common-current", SEALD_KEY_COMMON, SEALD_KEY_CURRENT}};

// Works on real files made by the builder. The file_auth_util settings outlive a single test, so
// what SetUp changes, TearDown has to put back.
class SealCheck : public ::testing::Test {
protected:
    void SetUp() override {
        fileAuth_setProfile(FA_PROFILE_V11);
        fileAuth_setChunkPauseMs(0);
    }
    void TearDown() override {
        fileAuth_setProfile(FA_PROFILE_V20);
        fileAuth_setChunkPauseMs(5);
        fileAuth_setSleep(nullptr);
    }
    // A version-1.1 file "name" in the folder, signed with the current
    // platform key unless the extra members say otherwise.
    std::string make(const std::string& name, const std::string& more,
                     const std::string& key = "platform-current") {
        // The name inside the header stays load.img whatever the file is called, which is how the
        // rows LOAD.IMG and other.img test the name comparison. The extra members come last in the
        // spec.
        const std::string json = "{\"out\": " + q(f_.at(name)) + ", \"key\": " + q(keyPem(key)) +
                                 ", \"seal\": " + q(signerFile(key)) +
                                 ", \"filename\": \"load.img\", \"content\": \"" + kContent +
                                 "\"" + (more.empty() ? "" : ", " + more) + "}";
        // An ASSERT cannot stand in a function that returns a value, so a failed build is recorded
        // and the test goes on.
        EXPECT_FALSE(sgnfix::build(json).empty());
        return f_.at(name);
    }
    static const FileSigner* platform() { return &sealdKey(SEALD_KEY_PLATFORM, SEALD_KEY_CURRENT)->signer; }
    static constexpr const char* kContent = "7f454c46010101000000000000000000a5a5a5a5";
    sgnfix::Folder f_;
};

struct Row {
    const char* what;
    const char* name;   // the file's base name
    const char* more;   // extra members of the builder's spec
    int code;
    const char* line;   // a trace line the check prints, or ""
};

TEST_F(SealCheck, EachMalformedOrChangedFileGivesItsCode) {
    // Every row is one builder file checked with the current platform key.
    const std::string future = std::to_string(time(nullptr) + 10L * 365 * 86400);
    // A named string, since the row keeps only the pointer from c_str(); a temporary would be gone
    // before the loop reads it.
    const std::string signedTs = "\"signed_ts\": " + future;
    // Several rows sit close to a limit. With a 256-byte modulus a 257-byte signature passes and
    // one of 258 gives 7. A header length of 102 leaves 2 after division by 4 and gives 6. One
    // byte before the digest makes the signed block 25 bytes instead of 24 and gives 12. A dropped
    // item gives 7 when a pad follows and 6 without one.
    const Row rows[] = {
        {"a good file", "load.img", "", 0, ""},
        {"the name in another letter case", "LOAD.IMG", "", 0, ""},
        {"a 257-byte signature", "load.img", "\"sig_len\": 257", 0, ""},
        {"version 2.0 only warns", "load.img", "\"version\": [2, 0]", 0,
         "parseHdr(): WARN!: got hdr version <2.0>, expected <1.1>\n\r"},
        {"an unknown tag is skipped", "load.img",
         "\"extra\": [{\"tag\": 15, \"value\": \"01020304\", \"after\": 12}]", 0,
         "parseHdr(): got TLV 13 with UNKNOWN Tag <0x0f>\n\r"},
        {"a future time stamp", "load.img", signedTs.c_str(), 0,
         "verifySignedFile(): WARN! has future timestamp <"},
        {"99 bytes", "load.img", "\"truncate\": 99", 5, ""},
        {"the second item not the header length", "load.img", "\"order\": [1, 3, 2, 7, 12, 14]", 6,
         "parseHdr(): TLV 2 has Tag 0x03, must be 0x02\n\r"},
        {"a header length of 102", "load.img", "\"hdr_len\": 102", 6,
         "parseHdr(): 102 byte hdr not ending at 32-bit boundary\n\r"},
        {"a 258-byte signature", "load.img", "\"sig_len\": 258", 7,
         "parseHdr(): bad sig len (258) for mod len of 256\n\r"},
        {"an item missing within the header length", "load.img", "\"drop\": [14], \"no_pad\": true",
         6, "parseHdr(): some required TLVs still not found\n\r"},
        {"an item missing before the pad", "load.img", "\"drop\": [14]", 7,
         "parseHdr(): TLV with Tag 0x0e has no Length set\n\r"},
        {"a compound length off by one", "load.img", "\"len_delta\": {\"9\": 1}", 7, ""},
        {"another name", "other.img", "", 14,
         "verifySignedFile(): filename in hdr DOESN'T match actual name\n\r"},
        {"a content byte changed", "load.img", "\"flip\": [{\"where\": \"content\", \"offset\": 3}]",
         12, "verifySignedFile(): file hash doesn't match hash in signature\n\r"},
        {"a padding byte changed", "load.img", "\"flip\": [{\"where\": \"pad\", \"offset\": 1}]", 12,
         "verifySignedFile(): file hash doesn't match hash in signature\n\r"},
        {"a signature byte changed", "load.img", "\"flip\": [{\"where\": \"sig\", \"offset\": 40}]",
         12, "verifySignedFile(): rsa decryption of signature failed\n\r"},
        {"extra bytes signed before the digest", "load.img", "\"payload_prefix\": \"00\"", 12,
         "verifySignedFile(): signed block of 25 byte, need 24\n\r"},
        {"another signer name", "load.img",
         "\"signer\": {\"name\": \"Handset Platform Development Signer 02\"}", 8,
         "verifySignedFile(): bad signer name\n\r"},
        {"another serial", "load.img", "\"signer\": {\"serial\": \"0000000000000002\"}", 8,
         "verifySignedFile(): bad signer serial\n\r"},
        {"another issuer", "load.img", "\"signer\": {\"issuer\": \"Handset Development Signing Root 2\"}",
         8, "verifySignedFile(): bad issuer name\n\r"},
        {"MD5", "load.img", "\"digest\": 0", 9, "parseHdr(): unsupported dgst alg (not SHA1)\n\r"},
        {"DSA", "load.img", "\"sign_alg\": 1", 10, ""},
        {"modulus code 3", "load.img", "\"modcode\": 3", 11,
         "parseHdr(): keys larger than 2048 bits not supported\n\r"},
        // Only the last 24 bytes of the block come out right: a check of the
        // tail alone would take it.
        {"a cube root forged for the exponent-3 key", "load.img", "\"forge_cube\": true", 12,
         "verifySignedFile(): rsa decryption of signature failed\n\r"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string path = make(r.name, r.more);
        // Capture starts after the build, so out holds the check's own lines.
        testing::internal::CaptureStdout();
        // 0 is neither the -1 of a failure nor a real header length, so a check that leaves it
        // alone is noticed.
        int hdrLen = 0;
        const int rc = diskFileAuth(path.c_str(), platform(), &hdrLen);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, r.code) << out;
        EXPECT_NE(out.find(r.line), std::string::npos) << out;
        if (r.code == 0) {
            int want = 0;
            EXPECT_EQ(diskFileGetHdrLen(path.c_str(), &want), 0);
            EXPECT_EQ(hdrLen, want);
        } else {
            EXPECT_EQ(hdrLen, -1);
        }
        // Rows share the name load.img; without this a failed build could leave the previous row's
        // file to be checked.
        unlink(path.c_str());
    }
}

// Runs the nine pairs of three keys: a file passes with its own key and gives 8, the code for a
// wrong signer, with the other two.
TEST_F(SealCheck, EachKeyChecksItsOwnFilesOnly) {
    // A key of the folder takes the files of its private half, not another's.
    for (const K& signedWith : keys) {
        const std::string path = make("load.img", "", signedWith.pem);
        for (const K& checkedWith : keys) {
            SCOPED_TRACE(std::string(signedWith.pem) + " checked with " + checkedWith.pem);
            const SealdKey* k = sealdKey(checkedWith.family, checkedWith.which);
            ASSERT_TRUE(k && k->present);
            int hdrLen = 0;
            testing::internal::CaptureStdout();
            const int rc = diskFileAuth(path.c_str(), &k->signer, &hdrLen);
            testing::internal::GetCapturedStdout();
            // Both references point into keys, so equal addresses mean the same entry.
            EXPECT_EQ(rc, &checkedWith == &signedWith ? 0 : 8);
        }
    }
    // A known family without that key still has a record, with present 0; an unknown family has
    // none.
    EXPECT_FALSE(sealdKey(SEALD_KEY_COMMON, SEALD_KEY_PREVIOUS)->present);
    EXPECT_EQ(sealdKey(2, 0), nullptr);
    // The retired common key shares the current one's name: its files fail
    // only on the signature.
    const std::string json = "{\"out\": " + q(f_.at("load.img")) + ", \"key\": " +
                             q(keyPem("common-retired")) + ", \"seal\": " +
                             q(std::string(HANDSET_SEALKEYS) + "/common-retired.signer") +
                             ", \"filename\": \"load.img\", \"content\": \"00\"}";
    // Built without make, because signerFile looks in the signer folder and this record lies
    // beside the private keys.
    ASSERT_FALSE(sgnfix::build(json).empty());
    int hdrLen = 0;
    testing::internal::CaptureStdout();
    // A mismatch in name, serial or issuer would give 8; 12 shows that the check got past them and
    // refused the signature.
    EXPECT_EQ(diskFileAuth(f_.at("load.img").c_str(),
                           &sealdKey(SEALD_KEY_COMMON, SEALD_KEY_CURRENT)->signer, &hdrLen),
              12);
    testing::internal::GetCapturedStdout();
}

// Compares each record with what openssl reads from the private key, so a record and key that
// drift apart show up here and not just as signature failures elsewhere.
TEST_F(SealCheck, TheSignerFolderHoldsThePublicHalvesOfTheFixtureKeys) {
    // Each built-in record's modulus and exponent are those of its private
    // half under tests/fixtures/sealkeys; the current platform one has exponent 3.
    for (const K& k : keys) {
        SCOPED_TRACE(k.pem);
        const FileSigner& s = sealdKey(k.family, k.which)->signer;
        const std::string text =
            kitpeers::run("openssl rsa -in " + kitpeers::quote(keyPem(k.pem)) + " -noout -text 2>/dev/null");
        const std::string mod = kitpeers::run("openssl rsa -in " + kitpeers::quote(keyPem(k.pem)) +
                                              " -noout -modulus 2>/dev/null");
        std::string hex;
        for (size_t i = 0; i < s.modulus.len; ++i) {
            // Two digits and the NUL. Capitals, because openssl prints the modulus that way.
            char b[3];
            snprintf(b, sizeof b, "%02X", s.modulus.p[i]);
            hex += b;
        }
        EXPECT_EQ(mod, "Modulus=" + hex + "\n");
        // The next lines read only p[0], which is the whole exponent only if it is one byte long.
        ASSERT_EQ(s.exponent.len, 1u);
        // The space after the number keeps 3 from matching 35: openssl prints "publicExponent: 3
        // (0x3)".
        EXPECT_NE(text.find("publicExponent: " + std::to_string(s.exponent.p[0]) + " "),
                  std::string::npos);
        EXPECT_EQ(s.name.len, 39u);
        EXPECT_EQ(s.serial.len, 8u);
        EXPECT_EQ(s.issuer.len, 35u);
        EXPECT_EQ(s.modulus.len, 256u);
    }
    // The row with the forged cube root is a real trial only while this key has exponent 3.
    EXPECT_EQ(sealdKey(SEALD_KEY_PLATFORM, SEALD_KEY_CURRENT)->signer.exponent.p[0], 3);
}

TEST_F(SealCheck, TheHeaderLengthAndTheContentDigestAnswerAlone) {
    // The header length needs only the fixed prefix; the digest covers what
    // follows the header, SHA-1 only, into 20 bytes at least.
    const std::string path = make("load.img", "");
    const Bytes file = kitpeers::readFile(path);
    int hdrLen = 0;
    ASSERT_EQ(diskFileGetHdrLen(path.c_str(), &hdrLen), 0);
    // The length is stored high byte first: bytes 1 and 144 would give 256 + 144 = 400.
    EXPECT_EQ(hdrLen, (file[8] << 8) | file[9]);
    uint8_t want[20];
    // The expected digest is taken over the bytes from the end of the header to the end of the
    // file, so it does not depend on how diskFileGetHash finds the content.
    ASSERT_EQ(PK_compute_sha1_hash(want, file.data() + hdrLen, file.size() - static_cast<size_t>(hdrLen)), 1);
    uint8_t got[32] = {};
    // Goes in as the room, 32, and comes back as the digest's length, 20.
    int len = sizeof got;
    ASSERT_EQ(diskFileGetHash(path.c_str(), 1, got, &len), 0);
    EXPECT_EQ(len, 20);
    EXPECT_EQ(memcmp(got, want, 20), 0);

    testing::internal::CaptureStdout();
    len = sizeof got;
    EXPECT_EQ(diskFileGetHash(path.c_str(), 0, got, &len), 9);
    // 16 bytes are too few for the 20 of SHA-1, and the answer is an error rather than a cut
    // digest.
    len = 16;
    EXPECT_EQ(diskFileGetHash(path.c_str(), 1, got, &len), 2);
    EXPECT_EQ(diskFileGetHdrLen(f_.at("missing").c_str(), &hdrLen), 3);
    ASSERT_TRUE(kitpeers::writeFile(f_.at("empty"), Bytes{}));
    EXPECT_EQ(diskFileGetHdrLen(f_.at("empty").c_str(), &hdrLen), 4);
    // 100 bytes is the least header length memFileGetHdrLen accepts, so the two refusals below
    // come from the changed bytes and not from a short file.
    Bytes bad(file.begin(), file.begin() + 100);
    bad[7] = 3;   // the header-length item's length
    ASSERT_TRUE(kitpeers::writeFile(f_.at("bad"), bad));
    EXPECT_EQ(diskFileGetHdrLen(f_.at("bad").c_str(), &hdrLen), 6);
    // The item's length is put right again, so that 7 comes from the value alone: 0 * 256 + 96 =
    // 96, under the least 100.
    bad[7] = 2;
    bad[8] = 0;
    bad[9] = 96;
    ASSERT_TRUE(kitpeers::writeFile(f_.at("bad"), bad));
    EXPECT_EQ(diskFileGetHdrLen(f_.at("bad").c_str(), &hdrLen), 7);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("memFileGetHdrLen(): hdr-len too small (96 byte), must be  >= 100 byte\n\r"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("readDiskFileHdr(): fopen failed <" + f_.at("missing") + ">\n\r"),
              std::string::npos);
}

TEST_F(SealCheck, TheContentIsReadInPiecesWithAPauseAfterEach) {
    // 10 KB of content is three pieces of 4,096 bytes or less: three pauses
    // of 5 ms through the injected sleep.
    static int pauses;
    static unsigned total;
    // Statics keep their values when gtest repeats the test in one process.
    pauses = 0;
    total = 0;
    // The lambda captures nothing, so it counts through the two statics.
    fileAuth_setSleep([](unsigned ms) {
        ++pauses;
        total += ms;
    });
    fileAuth_setChunkPauseMs(5);
    const std::string more = "\"content_file\": " + q(f_.at("content"));
    // 10,240 bytes are read as 4,096 + 4,096 + 2,048. This content takes the place of the standard
    // one in make.
    ASSERT_TRUE(kitpeers::writeFile(f_.at("content"), Bytes(10240, 0x5a)));
    const std::string path = make("load.img", more);
    int hdrLen = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(diskFileAuth(path.c_str(), platform(), &hdrLen), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(pauses, 3);
    // 3 pauses of 5 ms; the last, shorter piece is followed by one too.
    EXPECT_EQ(total, 15u);
}

}  // namespace
