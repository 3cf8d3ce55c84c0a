// vaultd's VERIFY_FILE over files of the signed-file builder and an installed
// trust list; in a private /tmp.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ctl_util.h"
#include "sec_fileauth.h"
#include "sec_log.h"
#include "sec_log_capture.h"
#include "sec_req.h"
#include "sec_req_handlers.h"
#include "sec_res.h"
#include "sgn_fixture.h"

namespace {

using sgnfix::Bytes;
using sgnfix::q;

// Goes into both trust list records and into the signer of each test file. A signer is looked up
// by issuer and serial, so the two texts have to be identical for a file to find its record.
constexpr const char* kIssuer = "CN=Test CA;O=Example";
// Holds a zero byte and other non-text bytes, so a stripped file matches only when the header was
// cut off at the exact byte.
const Bytes kContent = {'<', 'c', 'f', 'g', '/', '>', '\n', 0, 1, 2, 3};

// A global because the sleep hook is a plain function. It notes each wait instead of waiting.
std::vector<unsigned> gSleeps;
void countSleep(unsigned ms) { gSleeps.push_back(ms); }

// The suite installs one trust list with two signers, "sast" as role 0 and "hvm" as role 1, and
// the tests run verifyFile() or its request handler on freshly signed files. An accepted file is
// rewritten without its header, so a test that needs it signed again has to build it again.
class Verify : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        f_ = new sgnfix::Folder();
        ASSERT_TRUE(sgnfix::makeKey(*f_, "sast"));
        ASSERT_TRUE(sgnfix::makeKey(*f_, "hvm"));
        ASSERT_EQ(mkdir(f_->at("ctl").c_str(), 0755), 0);
        // Has to come before the list is validated, so that the installed copy lands in the test's
        // folder.
        ASSERT_EQ(ctlSetDirectory(f_->at("ctl/").c_str()), 0);
        const std::string recs =
            "[{\"role\": 0, \"issuer\": " + q(kIssuer) + ", \"serial\": \"01\", \"pubkey\": " +
            q(f_->at("sast.pem")) + "}, {\"role\": 1, \"issuer\": " + q(kIssuer) +
            ", \"serial\": \"02\", \"pubkey\": " + q(f_->at("hvm.pem")) + "}]";
        // The list is itself a signed file: it is signed with the "sast" key, and its signer's
        // serial and issuer are those of the role 0 record inside it.
        const Bytes ctl = sgnfix::build(
            "{\"out\": " + q(f_->at("CTLFile.tlv")) + ", \"key\": " + q(f_->at("sast.pem")) +
            ", \"filename\": \"CTLFile.tlv\", \"signer\": {\"name\": \"SAST\", \"serial\": "
            "\"01\", \"issuer\": " + q(kIssuer) + "}, \"ctl\": " + recs + "}");
        fileAuth_setChunkPauseMs(0);
        ASSERT_EQ(CTL_ValidateSignedCTL(f_->at("CTLFile.tlv").c_str(), ctl.data(),
                                        static_cast<int>(ctl.size())),
                  CTL_LIB_INSTALLED);
    }
    static void TearDownTestSuite() {
        // Runs while the folder still exists, as the installed list is kept in it.
        ctlFactoryReset();
        fileAuth_setChunkPauseMs(5);
        delete f_;
        f_ = nullptr;
    }
    void SetUp() override {
        // Set for each test because one of them switches the state to "none", and a failed ASSERT
        // there could leave it so.
        ctlStateSet(CTL_STATE_INSTALLED);
        verifyFile_setSleep(countSleep);
        gSleeps.clear();
        secLog_setTestSink(secLogCaptureSink);
        secSetSyslog(1);
        secLogCaptureClear();
    }
    void TearDown() override {
        // Takes the hook and the log sink out again, so later code in this process does not record
        // into them.
        verifyFile_setSleep(nullptr);
        secLog_setTestSink(nullptr);
        secSetSyslog(0);
    }
    static std::string at(const std::string& n) { return f_->at(n); }
    // A file signed by key `by` (serial `serial`) with the given members.
    static std::string signedFile(const std::string& out, const std::string& more = "",
                                  const std::string& by = "sast",
                                  const std::string& serial = "01") {
        // EXPECT instead of ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(kitpeers::writeFile(at("content.bin"), kContent));
        // The signed name is cfg.xml whatever the file is called on disk. The signer name "x"
        // appears in no trust list record, and files still verify, so the match does not depend on
        // it.
        sgnfix::build("{\"out\": " + q(at(out)) + ", \"key\": " + q(at(by) + ".pem") +
                      ", \"filename\": \"cfg.xml\", \"content_file\": " + q(at("content.bin")) +
                      ", \"signer\": {\"name\": \"x\", \"serial\": " + q(serial) +
                      ", \"issuer\": " + q(kIssuer) + "}" + (more.empty() ? "" : ", " + more) +
                      "}");
        return at(out);
    }
    static sgnfix::Folder* f_;
};
sgnfix::Folder* Verify::f_ = nullptr;

struct VerifyRow {
    const char* what;
    const char* more;
    const char* by;
    const char* serial;
    // What the caller claims about encryption. The header decides: an encrypted file gives 16 with
    // or without the claim, and a plain file claimed to be encrypted gives 15.
    int enc;
    int result;
    uint32_t errClass, subcode;
    const char* desc;
    bool stripped;   // the file then holds the content alone
};

// 12 means verified and 13 refused; 15 and 16 are kept for the encryption mismatches. The serial
// "07" row is signed by a key that is in the list, yet it is refused because no record has that
// serial.
TEST_F(Verify, EachFileGetsItsResultAndOnlyAGoodOneLosesItsHeader) {
    // A good file is stripped to its content with its mode; every refusal
    // leaves the file byte for byte as it was.
    const VerifyRow rows[] = {
        {"good", "", "sast", "01", 0, 12, 0, 0, "", true},
        {"tampered", "\"flip\": [{\"where\": \"content\", \"offset\": 2}]", "sast", "01", 0, 13,
         SEC_ERR_VERIFY, SEC_VERIFY_SIGNATURE_FAILED, "signature failed", false},
        {"flagged encrypted", "", "sast", "01", 1, 15, SEC_ERR_VERIFY, SEC_VERIFY_MISC_ERR,
         "file not encrypted", false},
        {"encrypted for a MIC the phone lacks", "\"enc\": true", "sast", "01", 1, 16,
         SEC_ERR_VERIFY, SEC_VERIFY_PUBKEY_MISMATCH, "no MIC", false},
        {"encrypted, not flagged", "\"enc\": true", "sast", "01", 0, 16, SEC_ERR_VERIFY,
         SEC_VERIFY_PUBKEY_MISMATCH, "no MIC", false},
        {"bad encryption info", "\"enc\": {\"18\": \"01\"}", "sast", "01", 1, 13, SEC_ERR_VERIFY,
         SEC_VERIFY_BAD_ENC_ALG, "bad encr alg", false},
        {"signed by the HVM", "", "hvm", "02", 0, 13, SEC_ERR_VERIFY, SEC_VERIFY_BAD_SIGNER,
         "bad signer", false},
        {"signer not in the list", "", "hvm", "07", 0, 13, SEC_ERR_VERIFY,
         SEC_VERIFY_SIGNER_NOT_IN_CTL, "signer not in CTL", false},
        {"MD5", "\"digest\": 0", "sast", "01", 0, 13, SEC_ERR_VERIFY, SEC_VERIFY_BAD_DGST_ALG,
         "bad digest alg", false},
    };
    for (const VerifyRow& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string p = signedFile("v.sgn", r.more, r.by, r.serial);
        // An unusual mode on purpose: a new file under a common umask would get 0644 or 0600, so
        // 0640 afterwards shows that the mode was carried over.
        ASSERT_EQ(chmod(p.c_str(), 0640), 0);
        // Read before the check, as the comparison below needs the bytes from before any rewrite.
        const Bytes before = kitpeers::readFile(p);
        SecErrRecord e{};
        EXPECT_EQ(verifyFile(p.c_str(), "cfg.xml", r.enc, &e), r.result);
        EXPECT_EQ(e.errClass, r.errClass);
        EXPECT_EQ(e.subcode, r.subcode);
        EXPECT_STREQ(e.desc, r.desc);
        // The reason is kept in a shared record as well as in the caller's, and the two have to
        // agree.
        const SecErrRecord last = fileAuthErr_get();
        EXPECT_EQ(last.subcode, r.subcode);
        EXPECT_EQ(kitpeers::readFile(p), r.stripped ? kContent : before);
        struct stat st {};
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    // Nothing is left beside the file.
    EXPECT_EQ(kitpeers::run("ls -A " + kitpeers::quote(at("")) + " | grep -c '^\\.sgn'"), "0\n");
}

// The same good file goes through each obstacle and is accepted at the end, which shows that the
// refusals came from the circumstances and not from the file.
TEST_F(Verify, WithoutATrustListOrAFileOrWhileBusyTheFileIsNotTouched) {
    // No trust list: "no ctl"; no file: SYS/ENOENT; busy: 50 waits of 200 ms
    // then RESOURCE_BUSY.
    const std::string p = signedFile("b.sgn");
    const Bytes before = kitpeers::readFile(p);
    SecErrRecord e{};
    ctlStateSet(CTL_STATE_NONE);
    EXPECT_EQ(verifyFile(p.c_str(), "cfg.xml", 0, &e), 13);
    EXPECT_EQ(e.subcode, SEC_VERIFY_NO_CTL);
    EXPECT_STREQ(e.desc, "no ctl");
    ctlStateSet(CTL_STATE_INSTALLED);
    EXPECT_EQ(verifyFile(at("none.sgn").c_str(), "cfg.xml", 0, &e), 13);
    EXPECT_EQ(e.errClass, SEC_ERR_SYS);
    EXPECT_EQ(e.subcode, static_cast<uint32_t>(ENOENT));
    EXPECT_STREQ(e.desc, "sgn file not found");
    EXPECT_EQ(verifyFile(p.c_str(), "", 0, &e), 13);
    EXPECT_STREQ(e.desc, "bad arg");
    // Plays the part of another check that holds the busy word and never lets go. The waits add up
    // to 50 * 200 ms = 10 s, but the hook just counts them.
    setVerifyBusy(1);
    EXPECT_EQ(verifyFile(p.c_str(), "cfg.xml", 0, &e), 13);
    // Released by hand, since the call that gave up does not own the word; left set, it would
    // block the last check below.
    setVerifyBusy(0);
    EXPECT_EQ(e.subcode, SEC_VERIFY_RESOURCE_BUSY);
    EXPECT_STREQ(e.desc, "verify resource busy");
    // Exactly 50 also shows that the three refusals before the busy one did not wait.
    EXPECT_EQ(gSleeps, std::vector<unsigned>(50, 200u));
    EXPECT_EQ(kitpeers::readFile(p), before);
    EXPECT_TRUE(secLogCaptured("verify FAILED, <" + p + ">"));
    EXPECT_EQ(verifyFile(p.c_str(), "cfg.xml", 0, &e), 12);
}

TEST_F(Verify, OnlyPlainFilesInTheTemporaryFoldersMayBeRewritten) {
    // A file in /tmp is allowed; "..", a link, a link on the way, a folder,
    // a relative path and a path elsewhere are not.
    const std::string p = signedFile("ok.sgn");
    // The link leads to a file that is allowed under its own path; it is refused for being a link.
    ASSERT_EQ(symlink(p.c_str(), at("link.sgn").c_str()), 0);
    ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
    // With this link, sub/etc/hostname starts in the test's folder but ends in /etc, so looking at
    // the start of the path would not be enough.
    ASSERT_EQ(symlink("/etc", at("sub/etc").c_str()), 0);
    const struct { std::string path; int ok; } rows[] = {
        {p, 1},
        {at("sub/../ok.sgn"), 0},
        {at("link.sgn"), 0},
        {at("sub/etc/hostname"), 0},
        {at("sub"), 0},
        {"ok.sgn", 0},
        {"/etc/hostname", 0},
        {"/flash0/sec/ctl/CTLFile.tlv", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(vfyPathAllowed(r.path.c_str()), r.ok);
    }
}

TEST_F(Verify, TheRequestEchoesPathAndNameAndCarriesTheCheckResult) {
    // VERIFY_FILE: a good file OK/12; a tampered one OK/13 with its record;
    // an empty name, a path outside /tmp and a short request FAILED.
    auto send = [](const SecVerifyReq& rq, size_t len, SecVerifyRep* out) {
        unsigned char rep[kSecRepMaxLen] = {};
        // The context starts as FAILED with a header-only reply, so a handler that returns early
        // leaves a failure behind; success has to be set explicitly.
        SecReqCtx ctx{reinterpret_cast<const unsigned char*>(&rq), len, rep, sizeof(SecRepHdr),
                      SEC_RES_FAILED, SEC_ERR_UNKNOWN_ERR, 0, {}};
        handleVfyFileReq(ctx);
        memset(out, 0, sizeof *out);
        // Copies no more than the reply holds, so after a short reply the remaining fields stay
        // zero instead of keeping values from the previous call.
        memcpy(out, rep, ctx.repLen < sizeof *out ? ctx.repLen : sizeof *out);
        // The handler leaves status and error in the context, so they are put into the header by
        // hand, after the copy that would overwrite them.
        out->hdr.status = ctx.status;
        out->hdr.errClass = ctx.errClass;
        out->hdr.subcode = ctx.subcode;
        memcpy(out->hdr.desc, ctx.desc, sizeof ctx.desc);
        return ctx.repLen;
    };
    SecVerifyReq rq{};
    rq.hdr.type = SEC_REQ_VERIFY_FILE;
    const std::string p = signedFile("r.sgn");
    snprintf(rq.path, sizeof rq.path, "%s", p.c_str());
    snprintf(rq.expectedName, sizeof rq.expectedName, "cfg.xml");
    SecVerifyRep rep{};
    EXPECT_EQ(send(rq, sizeof rq, &rep), 344u);
    EXPECT_EQ(rep.hdr.status, SEC_RES_OK);
    EXPECT_EQ(rep.result, 12u);
    EXPECT_STREQ(rep.path, p.c_str());
    EXPECT_STREQ(rep.expectedName, "cfg.xml");
    // The accepted request above stripped r.sgn, so it has to be built again. The path stays the
    // same, so rq still fits.
    signedFile("r.sgn", "\"flip\": [{\"where\": \"sig\", \"offset\": 9}]");
    EXPECT_EQ(send(rq, sizeof rq, &rep), 344u);
    // OK says that the request was carried out; the verdict on the file is in result. FAILED is
    // for requests that could not be carried out, such as the empty name below.
    EXPECT_EQ(rep.hdr.status, SEC_RES_OK);
    EXPECT_EQ(rep.result, 13u);
    EXPECT_EQ(rep.hdr.errClass, SEC_ERR_VERIFY);
    EXPECT_EQ(rep.hdr.subcode, SEC_VERIFY_SIGNATURE_FAILED);
    EXPECT_STREQ(rep.hdr.desc, "signature failed");
    SecVerifyReq noName = rq;
    noName.expectedName[0] = '\0';
    EXPECT_EQ(send(noName, sizeof noName, &rep), 344u);
    EXPECT_EQ(rep.hdr.status, SEC_RES_FAILED);
    EXPECT_STREQ(rep.hdr.desc, "bad expected filename");
    EXPECT_STREQ(rep.path, p.c_str());
    SecVerifyReq elsewhere = rq;
    snprintf(elsewhere.path, sizeof elsewhere.path, "/etc/hostname");
    EXPECT_EQ(send(elsewhere, sizeof elsewhere, &rep), 344u);
    EXPECT_EQ(rep.hdr.status, SEC_RES_FAILED);
    EXPECT_EQ(rep.hdr.subcode, SEC_INTERNAL_BAD_ARG);
    EXPECT_STREQ(rep.hdr.desc, "bad file path");
    EXPECT_EQ(rep.result, 13u);
    // One byte less than the structure: the reply shrinks from 344 to 84 bytes and carries no
    // result, path or name.
    EXPECT_EQ(send(rq, sizeof rq - 1, &rep), 84u);
    EXPECT_EQ(rep.hdr.status, SEC_RES_FAILED);
}

// The code's number is shifted, so 12 becomes 15 and 24 becomes 27. Both 0 and 25 lie outside the
// range and share the unknown subcode.
TEST_F(Verify, CodesMapToVerifySubcodesAndTheirTexts) {
    // Code + 3 for 1..24, 30 otherwise; an empty record has no text.
    EXPECT_EQ(fileAuthErrToVerifySubcode(1), SEC_VERIFY_INVALID_PARAM);
    EXPECT_EQ(fileAuthErrToVerifySubcode(12), SEC_VERIFY_SIGNATURE_FAILED);
    EXPECT_EQ(fileAuthErrToVerifySubcode(24), SEC_VERIFY_BAD_CONTENT_HASH);
    EXPECT_EQ(fileAuthErrToVerifySubcode(0), SEC_VERIFY_UNKNOWN_ERR);
    EXPECT_EQ(fileAuthErrToVerifySubcode(25), SEC_VERIFY_UNKNOWN_ERR);
    EXPECT_STREQ(fileAuthErrName(14), "wrong filename");
    // Class and subcode 0 mean no error, so the text passed along is dropped.
    fileAuthErr_set(0, 0, "ignored");
    EXPECT_STREQ(fileAuthErr_get().desc, "");
    fileAuthErr_set(SEC_ERR_SYS, 2, std::string(100, 'x').c_str());
    // The text is cut to 63 characters and still ends with a zero byte, which strlen relies on.
    EXPECT_EQ(strlen(fileAuthErr_get().desc), 63u);
}

}  // namespace
