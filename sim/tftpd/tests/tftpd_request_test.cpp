// The checks of a request datagram: which names pass, which status the rest get.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tftpd_request.h"

namespace {

// The folder list goes in as an argument, so the expected results below hang on these four entries
// alone.
const std::vector<std::string> kAllowed = {"/etc", "/tmp", "/usr/tmp", "/var"};

// Fills a request that passes unless a name or `kind` spoils it. The parameter `kind` lands in
// signedFile, while rq.kind is the message kind and stays fixed.
TftpClientRequest request(const char* remote, const char* local, uint32_t kind = 0) {
    TftpClientRequest rq{};
    rq.kind = kTftpKindGetFile;
    rq.wait = 1;
    rq.signedFile = kind;
    rq.option = 1;
    rq.priority = -4;
    snprintf(rq.remoteName, sizeof rq.remoteName, "%s", remote);
    snprintf(rq.localPath, sizeof rq.localPath, "%s", local);
    return rq;
}

// ".." is refused only as a whole path component, so "a..b/..c/d.." passes and "a/.." does not.
// The longest name that passes has 254 characters.
TEST(TftpdRequest, RemoteNamesAreRelativeWithoutDotDotOrControls) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"SEP0011.cnf.xml", true},
        {"French_France/Mosk-dictionary.xml", true},
        {"a..b/..c/d..", true},
        {"./x", true},
        {std::string(254, 'n'), true},
        {std::string(255, 'n'), false},
        {"", false},
        {"/etc/passwd", false},
        {"../x", false},
        {"a/../../x", false},
        {"a/..", false},
        {"..", false},
        {"a\\..\\x", false},
        {"\\x", false},
        {"line\nfeed", false},
        {"tab\tname", false},
        {"del\x7f", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tftpdReq_remoteNameOk(c.name.c_str()), c.ok) << c.name;
}

// A path must name something below an allowed folder: "/etc" and "/etc/" fail, and "/etcetera/x"
// shows that a bare prefix match is not enough. The length limit is 256 characters, as "/tmp/"
// plus 251 passes and plus 252 fails. Unlike in remote names, a "." component is refused here.
TEST(TftpdRequest, LocalPathsAreAbsoluteAndInsideAnAllowedFolder) {
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {
        {"/etc/Tarn-tones.bin", true},
        {"/usr/tmp/CTLFile.tlv", true},
        {"/var/etc/Ringlist.bin", true},
        {"/tmp/" + std::string(251, 'p'), true},
        {"/tmp/" + std::string(252, 'p'), false},
        {"relative/file", false},
        {"", false},
        {"/etc", false},
        {"/etc/", false},
        {"/etcetera/x", false},
        {"/bin/sh", false},
        {"/tmp/../bin/sh", false},
        {"/tmp/./x", false},
        {"/tmp//x", false},
        {"/tmp/x/..", false},
        {"/tmp/new\nline", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tftpdReq_localPathOk(c.path.c_str(), kAllowed), c.ok) << c.path;
}

TEST(TftpdRequest, OnlyAWholeRequestBecomesAJob) {
    TftpClientRequest good = request("x.cnf", "/tmp/x.cnf", 2);
    TftpdJobRequest job{};
    const char* why = nullptr;
    // ASSERT stops the test here, since the job's fields mean nothing after a refusal.
    ASSERT_EQ(tftpdReq_check(&good, sizeof good, kAllowed, &job, &why), 0);
    // The job's kind comes from signedFile, hence 2.
    EXPECT_EQ(job.kind, 2u);
    EXPECT_EQ(job.wait, 1u);
    EXPECT_EQ(job.option, 1u);
    EXPECT_EQ(job.priority, -4);
    EXPECT_STREQ(job.remoteName, "x.cnf");
    EXPECT_STREQ(job.localPath, "/tmp/x.cnf");

    struct Case {
        const char* what;
        TftpClientRequest rq;
        size_t len;
        int status;
    } cases[] = {
        {"short", good, 551, 9},
        {"long", good, 553, 9},
        {"empty", good, 0, 9},
        {"kind 2", good, sizeof good, 9},
        {"file kind 3", request("x", "/tmp/x", 3), sizeof good, 9},
        {"remote name without NUL", good, sizeof good, 9},
        {"local path without NUL", good, sizeof good, 9},
        {"dot-dot remote", request("../secret", "/tmp/x"), sizeof good, 3},
        {"absolute remote", request("/secret", "/tmp/x"), sizeof good, 3},
        {"relative local", request("x", "tmp/x"), sizeof good, 9},
        {"dot-dot local", request("x", "/tmp/../sbin/tftpd"), sizeof good, 9},
        {"local outside", request("x", "/sbin/tftpd"), sizeof good, 9},
    };
    // These three rows are spoiled by index, so a row inserted above them shifts the targets.
    // request() always terminates its strings, so the names without a NUL have to be made by hand.
    cases[3].rq.kind = 2;
    memset(cases[5].rq.remoteName, 'r', sizeof cases[5].rq.remoteName);
    memset(cases[6].rq.localPath, 'l', sizeof cases[6].rq.localPath);
    for (const Case& c : cases) {
        // The buffer is larger than the longest length in the table, 553, so the length passed
        // never exceeds the memory behind it.
        unsigned char buf[600] = {};
        memcpy(buf, &c.rq, sizeof c.rq);
        EXPECT_EQ(tftpdReq_check(buf, c.len, kAllowed, &job, &why), c.status) << c.what;
        EXPECT_STRNE(why, "") << c.what;
    }
}

// Only a wait of exactly 1 asks for a reply. Cut to 7 bytes the same request is answered although
// its wait is still 2, because a datagram of the wrong size cannot be trusted to say.
TEST(TftpdRequest, ARefusedDatagramIsAnsweredWhenItAsksOrCannotSay) {
    TftpClientRequest rq = request("x", "/tmp/x");
    EXPECT_TRUE(tftpdReq_wantsReply(&rq, sizeof rq));
    rq.wait = 0;
    EXPECT_FALSE(tftpdReq_wantsReply(&rq, sizeof rq));
    rq.wait = 2;
    EXPECT_FALSE(tftpdReq_wantsReply(&rq, sizeof rq));
    EXPECT_TRUE(tftpdReq_wantsReply(&rq, 7));
}

}  // namespace
