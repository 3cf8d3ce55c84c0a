// Encrypted signed files: the file key unwrapped with the MIC or LSC, the
// content decrypted in place, and the key cache; over files of the builder
// encrypted with the openssl command line.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ctl_util.h"
#include "lsc_fixture.h"
#include "sec_filedecr.h"
#include "sec_fileauth.h"
#include "sec_req.h"
#include "sgn_fixture.h"

namespace {

using kitpeers::Bytes;
using sgnfix::q;

// Checks the decryption of signed files from end to end: the suite installs a CTL with one signing
// key, and the tests build files encrypted for a chosen public key and hand them to verifyFile or
// to the two decryption routines. Outcomes are read from the return code, the error record, the
// captured log and the file's own bytes, which either become the plain content or stay as they
// were. The suite's folder, keys and CTL are shared by the tests; the certificates, the key cache
// and the download folder are set up again for each one. Log checks count from the last
// secLogCaptureClear.
constexpr const char* kIssuer = "CN=Test CA;O=Example";

// 1300 bytes: several chunks and a last block of 4 bytes (12 of padding).
Bytes plainContent() {
    // The marker text is 40 characters, so the filler starts at index 40 with 'a' + 14 = 'o' and
    // then runs on through the alphabet. The content is the same on each call, so the tests can
    // compare a decrypted file with a fresh copy.
    std::string s = "<device><marker>PLAIN-MARKER-52</marker>";
    while (s.size() < 1300)
        s += static_cast<char>('a' + s.size() % 26);
    s.resize(1300);
    return Bytes(s.begin(), s.end());
}

// Looks for the text anywhere within a captured line, under the capture's own lock because the
// lines are shared with whatever code is logging.
bool logged(const std::string& text) {
    SecLogCapture& c = secLogCapture();
    std::lock_guard<std::mutex> g(c.lock);
    for (const auto& l : c.lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// Files left in a folder besides the given one.
int othersIn(const std::string& dir, const std::string& keep) {
    // A folder that can't be opened gives -1, so a check for 0 fails instead of passing on an
    // unread folder. An empty keep matches no entry and so counts all of them.
    int n = 0;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return -1;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != keep)
            ++n;
    }
    closedir(d);
    return n;
}

class Decr : public lscfix::Roots {
protected:
    static void SetUpTestSuite() {
        f_ = new sgnfix::Folder();
        ASSERT_TRUE(sgnfix::makeKey(*f_, "sast"));
        // The CTL folder lies inside the suite's folder and has to exist and be set before the CTL
        // is validated.
        ASSERT_EQ(mkdir(f_->at("ctl").c_str(), 0755), 0);
        ASSERT_EQ(ctlSetDirectory(f_->at("ctl/").c_str()), 0);
        // The single record ties the issuer and serial 01 to the signing key. Files built later
        // must name the same issuer and serial; the record holds no signer name, which is why
        // encFile can sign as "x".
        const std::string recs = "[{\"role\": 0, \"issuer\": " + q(kIssuer) +
                                 ", \"serial\": \"01\", \"pubkey\": " + q(f_->at("sast.pem")) + "}]";
        const Bytes ctl = sgnfix::build(
            "{\"out\": " + q(f_->at("CTLFile.tlv")) + ", \"key\": " + q(f_->at("sast.pem")) +
            ", \"filename\": \"CTLFile.tlv\", \"signer\": {\"name\": \"SAST\", \"serial\": "
            "\"01\", \"issuer\": " + q(kIssuer) + "}, \"ctl\": " + recs + "}");
        // Without the pause between chunks the many verifications run quickly. The setting is
        // global, so TearDownTestSuite puts it back to 5.
        fileAuth_setChunkPauseMs(0);
        ASSERT_EQ(CTL_ValidateSignedCTL(f_->at("CTLFile.tlv").c_str(), ctl.data(),
                                        static_cast<int>(ctl.size())),
                  CTL_LIB_INSTALLED);
        // The public keys the files are encrypted for.
        const lscfix::Files& k = lscfix::files();
        int st = 0;
        for (const char* n : {"mic", "a"}) {
            // The "mic" and "a" public keys come out of certificates, while "other" comes from a
            // bare RSA key that no test plants on the device, so a file wrapped for it can't be
            // opened.
            kitpeers::run("openssl x509 -inform DER -in " + kitpeers::quote(k.dir + "/" + n + ".der") +
                              " -pubkey -noout > " + kitpeers::quote(f_->at(std::string(n) + ".pub")),
                          &st);
            ASSERT_EQ(st, 0);
        }
        kitpeers::run("openssl rsa -inform DER -in " + kitpeers::quote(k.dir + "/other.pkcs1.der") +
                          " -pubout -out " + kitpeers::quote(f_->at("other.pub")) + " 2>/dev/null",
                      &st);
        ASSERT_EQ(st, 0);
        ASSERT_TRUE(kitpeers::writeFile(f_->at("plain.bin"), plainContent()));
    }
    static void TearDownTestSuite() {
        // The CTL is reset while its folder still exists; deleting f_ afterwards removes the
        // folder with all its keys and files.
        ctlFactoryReset();
        fileAuth_setChunkPauseMs(5);
        delete f_;
        f_ = nullptr;
    }
    void SetUp() override {
        // The order matters: the base class sets up first, the MIC is planted before it is loaded,
        // and the log is cleared last so that lines from this set-up can't satisfy a test's check.
        Roots::SetUp();
        ASSERT_EQ(initResources(), 0);
        plantMic(lscfix::files().micCert, lscfix::files().micKey);
        ASSERT_EQ(loadCert(SEC_ID_MIC), 0);
        ctlStateSet(CTL_STATE_INSTALLED);
        // Forgetting the cached file key makes the next verification the first load again,
        // whichever test ran before.
        symmKeys_resetForTest();
        ASSERT_EQ(mkdir((dir_ + "/dl").c_str(), 0755), 0);
        secLogCaptureClear();
    }
    void installLsc() {
        plantLsc(lscfix::files().certA, lscfix::files().keyA);
        ASSERT_EQ(loadCert(SEC_ID_LSC), 0);
    }
    // A signed file whose content is plain.bin encrypted for `forKey`.
    std::string encFile(const std::string& forKey, const std::string& encrypt,
                        const std::string& enc) {
        // Each call writes to the same path, so a new file replaces one that an earlier
        // verification has already decrypted in place.
        const std::string out = dir_ + "/dl/cfg.xml.enc.sgn";
        // encrypt is a run of further JSON members placed after the public key, and enc is the
        // body of a separate object of overrides. For example, forKey "a" with "source": 1 gives
        // "encrypt": {"pubkey": ".../a.pub", "source": 1}, and an empty enc leaves its object out.
        sgnfix::build("{\"out\": " + q(out) + ", \"key\": " + q(f_->at("sast.pem")) +
                      ", \"filename\": \"cfg.xml\", \"content_file\": " + q(f_->at("plain.bin")) +
                      ", \"signer\": {\"name\": \"x\", \"serial\": \"01\", \"issuer\": " +
                      q(kIssuer) + "}, \"encrypt\": {\"pubkey\": " + q(f_->at(forKey + ".pub")) +
                      (encrypt.empty() ? "" : ", " + encrypt) + "}" +
                      (enc.empty() ? "" : ", \"enc\": {" + enc + "}") + "}");
        return out;
    }
    static sgnfix::Folder* f_;
};
sgnfix::Folder* Decr::f_ = nullptr;

// One case of the table. A row with plain set expects result 14, subcode 0 and an empty
// description; the others expect 13 for a refused encryption header, 16 for a missing private key
// or 17 for a decryption that failed.
struct DecrRow {
    const char* what;
    bool lsc;              // an LSC installed
    const char* forKey;    // "mic", "a" (the LSC) or "other"
    const char* encrypt;   // more of the builder's "encrypt"
    std::string enc;       // item overrides
    int flagged;
    int result;
    uint32_t subcode;
    const char* desc;
    bool plain;            // the file then holds the plain content, else as it was
};

TEST_F(Decr, EachEncryptedFileGetsItsResultAndOnlyAGoodOneBecomesPlain) {
    // Decrypted files equal the plain content; every failure leaves the
    // encrypted file byte for byte as it was, with nothing beside it.
    const DecrRow rows[] = {
        {"for the MIC", false, "mic", "", "", 1, 14, 0, "", true},
        {"for the MIC, MD5 content hash", false, "mic", "\"hash\": \"md5\"", "", 1, 14, 0, "", true},
        {"for the LSC", true, "a", "\"source\": 1", "", 1, 14, 0, "", true},
        {"for the LSC, none installed", false, "a", "\"source\": 1", "", 1, 16,
         SEC_VERIFY_PUBKEY_MISMATCH, "no LSC", false},
        {"wrapped for another key", false, "other", "", "", 1, 17, SEC_VERIFY_DECR_FAILURE,
         "pkey decr failure", false},
        {"wrong content hash", false, "mic", "", "\"27\": \"" + std::string(40, '0') + "\"", 1,
         17, SEC_VERIFY_DECR_FAILURE, "content hash mismatch", false},
        {"pad length below the real padding", false, "mic", "", "\"20\": \"01\"", 1, 14, 0, "",
         true},
        {"pad length above the real padding", false, "mic", "", "\"20\": \"20\"", 1, 17,
         SEC_VERIFY_DECR_FAILURE, "content hash mismatch", false},
        {"key size 256", false, "mic",
         "\"wrap_key\": \"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\"",
         "", 1, 13, SEC_VERIFY_BAD_ENC_KEY_SIZE, "wrong key size in encr info", false},
        {"a 15-byte IV", false, "mic", "", "\"19\": \"" + std::string(30, '1') + "\"", 1, 13,
         SEC_VERIFY_BAD_ENC_IV, "bad iv size in encr info", false},
        {"key usage 1", false, "mic", "", "\"22\": \"01\"", 1, 13, SEC_VERIFY_BAD_ENC_KEY_USAGE,
         "bad encr key usage", false},
        {"key usage 1 with key source 2", false, "mic", "", "\"22\": \"01\", \"24\": \"02\"", 1,
         13, SEC_VERIFY_BAD_ENC_KEY_USAGE, "key-use-symmetric n/a", false},
        {"key source 3", false, "mic", "", "\"24\": \"03\"", 1, 13,
         SEC_VERIFY_BAD_ENC_KEY_SOURCE, "bad encr key source", false},
        {"content hash of 19 bytes", false, "mic", "", "\"27\": \"" + std::string(38, 'c') + "\"",
         1, 13, SEC_VERIFY_BAD_CONTENT_HASH, "bad content hash", false},
        {"flagged plain", false, "mic", "", "", 0, 14, 0, "", true},
    };
    // The content is 81 blocks and 4 bytes, so its real padding is 12: the pad length 01 lies
    // below that and still decrypts, while 20 lies above it and fails on the content hash. The
    // hash of 40 zeros has the right 20 bytes and fails only when compared; the one of 38 digits
    // is 19 bytes and is refused by its size.
    for (const DecrRow& r : rows) {
        SCOPED_TRACE(r.what);
        // Rows run on one fixture, so each sets the LSC state itself; otherwise the LSC of the
        // third row would still be there for the row that expects none.
        if (r.lsc)
            installLsc();
        else
            deleteLSC();
        secLogCaptureClear();
        const std::string p = encFile(r.forKey, r.encrypt, r.enc);
        const Bytes before = kitpeers::readFile(p);
        ASSERT_FALSE(before.empty());
        // A fresh zeroed record for each row, so a good row's subcode 0 and empty description
        // can't be left over from an earlier failure.
        SecErrRecord e{};
        EXPECT_EQ(verifyFile(p.c_str(), "cfg.xml", r.flagged, &e), r.result);
        EXPECT_EQ(e.subcode, r.subcode);
        EXPECT_STREQ(e.desc, r.desc);
        EXPECT_EQ(kitpeers::readFile(p), r.plain ? plainContent() : before);
        EXPECT_EQ(othersIn(dir_ + "/dl", "cfg.xml.enc.sgn"), 0);
        // Checked both ways: the failure line must appear for a failed row and must be absent for
        // a good one.
        EXPECT_EQ(logged("verify/decryption FAILED"), !r.plain);
        if (!r.flagged) {
            EXPECT_TRUE(logged("file is encr (flagged non-encr)"));
        }
    }
}

TEST_F(Decr, BadBlockPaddingFailsAtTheFinalStepAndKeepsTheFile) {
    // Whole blocks encrypted without padding: the last block's padding is wrong.
    const std::string out = dir_ + "/dl/cfg.xml.enc.sgn";
    // 1296 bytes are exactly 81 blocks, as encryption without padding needs. The last decrypted
    // byte is 'x', which is 120, and no padding of a 16-byte block can be that long.
    ASSERT_TRUE(kitpeers::writeFile(f_->at("blocks.bin"), Bytes(1296, 'x')));
    sgnfix::build("{\"out\": " + q(out) + ", \"key\": " + q(f_->at("sast.pem")) +
                  ", \"filename\": \"cfg.xml\", \"content_file\": " + q(f_->at("blocks.bin")) +
                  ", \"signer\": {\"name\": \"x\", \"serial\": \"01\", \"issuer\": " + q(kIssuer) +
                  "}, \"encrypt\": {\"pubkey\": " + q(f_->at("mic.pub")) + ", \"nopad\": true}}");
    const Bytes before = kitpeers::readFile(out);
    SecErrRecord e{};
    EXPECT_EQ(verifyFile(out.c_str(), "cfg.xml", 1, &e), SEC_RES_DECR_FAILED);
    EXPECT_EQ(e.subcode, SEC_VERIFY_DECR_FAILURE);
    EXPECT_STREQ(e.desc, "decr finalize fail");
    EXPECT_EQ(kitpeers::readFile(out), before);
    EXPECT_EQ(othersIn(dir_ + "/dl", "cfg.xml.enc.sgn"), 0);
}

TEST_F(Decr, TheFileKeyIsKeptInMemoryOnlyAndAPlantedKeysFileIsRemoved) {
    // A keys file of any version found at the first load goes; the same key
    // saved twice is recognised; no keys file is ever written.
    const std::string keys = std::string(secRes_varDir()) + "/symmKey";
    // The first byte is the version. The file must be in place before the first verification,
    // since the removal happens at the first load of the keys.
    Bytes v2(80, 0);
    v2[0] = 2;
    ASSERT_TRUE(kitpeers::writeFile(keys, v2, 0600));
    const std::string p = encFile("mic", "", "");
    EXPECT_EQ(verifyFile(p.c_str(), "cfg.xml", 1), SEC_RES_VFY_DECR_SUCCESS);
    EXPECT_FALSE(lscfix::exists(keys));
    EXPECT_TRUE(logged("removing plain key file"));
    // Has to be checked before the second verification, because the log is not cleared between the
    // two.
    EXPECT_FALSE(logged("symmetric key unchanged"));
    // The file is built again because the first one is now plain; the builder wraps the same key,
    // so the second save finds it unchanged.
    const std::string p2 = encFile("mic", "", "");
    EXPECT_EQ(verifyFile(p2.c_str(), "cfg.xml", 1), SEC_RES_VFY_DECR_SUCCESS);
    EXPECT_TRUE(logged("symmetric key unchanged"));
    // The two counts differ by one if a symmKey entry is in the folder, so equal counts mean that
    // none was left.
    EXPECT_EQ(othersIn(secRes_varDir(), ""), othersIn(secRes_varDir(), "symmKey"));
    EXPECT_FALSE(lscfix::exists(keys));
    // Bad arguments are refused.
    const unsigned char k[65] = {1};
    // Each call has one bad argument among usable ones. The array really holds 65 bytes, so the
    // first refusal is about the length alone.
    EXPECT_EQ(saveSymmKey(0, k, 65), 1);
    EXPECT_EQ(saveSymmKey(-1, k, 16), 1);
    EXPECT_EQ(saveSymmKey(0, nullptr, 16), 1);
    EXPECT_EQ(saveSymmKey(0, k, 0), 1);
}

TEST_F(Decr, TheRoutinesRefuseMissingArgumentsAndMismatchedKeys) {
    // Direct calls: null arguments, a key length that is not the header's.
    unsigned char* key = nullptr;
    SecErrRecord e{};
    EXPECT_EQ(pkeyDecrSymKey(nullptr, &key, &e), 0);
    EXPECT_STREQ(e.desc, "bad arg to pkey decr");
    FileEncInfo enc{};
    EXPECT_EQ(symkeyDecrFile(nullptr, &enc, nullptr, 0, &e), 0);
    EXPECT_STREQ(e.desc, "bad arg to symkey decr");
    EXPECT_TRUE(logged("bad enc_file kev_val kev_len "));
    const std::string p = encFile("mic", "", "");
    const Bytes before = kitpeers::readFile(p);
    int hdrLen = 0;
    // The encryption info is filled by diskVerifyFile and read through a pointer, so the lock is
    // held from that call until the last use of info.
    faLock();
    ASSERT_EQ(diskVerifyFile(p.c_str(), "cfg.xml", &hdrLen), FA_OK);
    const FileEncInfo* info = getFileEncInfo();
    const unsigned char shortKey[8] = {0};
    // The key is 8 bytes where the header says 16, and the call must stop before it touches the
    // file, as the last check of the test confirms.
    EXPECT_EQ(symkeyDecrFile(p.c_str(), info, shortKey, 8, &e), 0);
    EXPECT_STREQ(e.desc, "key size mismatch");
    const int n = pkeyDecrSymKey(info, &key, &e);
    faUnlock();
    EXPECT_EQ(n, 16);
    ASSERT_NE(key, nullptr);
    // These are the builder's default key bytes, since the file was built without a wrap_key. The
    // caller owns the unwrapped key and gives it back to symKeyFree with its length.
    EXPECT_EQ(Bytes(key, key + n),
              Bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                     0xcc, 0xdd, 0xee, 0xff}));
    symKeyFree(key, n);
    EXPECT_EQ(kitpeers::readFile(p), before);
}

}  // namespace
