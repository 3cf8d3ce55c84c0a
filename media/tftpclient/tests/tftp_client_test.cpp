#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "tftp_client.h"

namespace {

class TftpChannel : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tftpchXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        daemon_ = dir_ + "/tftpClientSock";
        tftpClient_setPaths(dir_.c_str(), daemon_.c_str());
    }
    void TearDown() override {
        if (sock_ >= 0)
            close(sock_);
        tftpClient_setPaths(nullptr, nullptr);
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void listen() {
        sock_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", daemon_.c_str());
        ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    // Serves one request: keeps it and answers `status` unless negative.
    std::thread serveOne(int status) {
        return std::thread([this, status] {
            sockaddr_un from{};
            socklen_t flen = sizeof from;
            got_ = recvfrom(sock_, &req_, sizeof req_, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            from_ = from.sun_path;
            if (status >= 0) {
                TftpClientReply rep{};
                rep.status = static_cast<uint32_t>(status);
                sendto(sock_, &rep, sizeof rep, 0, reinterpret_cast<sockaddr*>(&from), flen);
            }
        });
    }
    bool ownSocketLeft() {
        struct stat sb {};
        return stat((dir_ + "/" + std::to_string(getpid())).c_str(), &sb) == 0;
    }
    std::string dir_, daemon_, from_;
    int sock_ = -1;
    TftpClientRequest req_{};
    ssize_t got_ = -1;
};

TEST_F(TftpChannel, WithoutADaemonTheCallFailsAndLeavesNoSocket) {
    int st = 5;
    EXPECT_EQ(GetFileUsingTFTP("CTLQDN.tlv", "/usr/tmp/CTLFile.tlv", 1, 0, 0, &st), -1);
    EXPECT_EQ(st, -1);
    EXPECT_FALSE(ownSocketLeft());
}

TEST_F(TftpChannel, TheRequestCarriesEveryFieldAtItsPlace) {
    listen();
    std::thread t = serveOne(0);
    int st = 9;
    EXPECT_EQ(GetFileUsingTFTPWithPriority("remote.cnf", "/tmp/local.cnf", 1, 1, 1, -3, &st), 0);
    t.join();
    EXPECT_EQ(st, 0);
    ASSERT_EQ(got_, 552);
    EXPECT_EQ(req_.kind, 1u);
    EXPECT_EQ(req_.wait, 1u);
    EXPECT_EQ(req_.option, 1u);
    EXPECT_EQ(req_.signedFile, 1u);
    EXPECT_EQ(req_.priority, -3);
    EXPECT_STREQ(req_.remoteName, "remote.cnf");
    EXPECT_STREQ(req_.localPath, "/tmp/local.cnf");
    EXPECT_EQ(from_, dir_ + "/" + std::to_string(getpid()));
    EXPECT_FALSE(ownSocketLeft());
}

TEST_F(TftpChannel, RepliesGiveTheirStatus) {
    listen();
    struct Case {
        int wait;
        int replyStatus;
        int result;
        int status;
        uint32_t waitFlag;
    } cases[] = {
        {1, 2, 0, 2, 1},      // file not found
        {2, 11, 0, 11, 0},    // any non-zero wait waits, the flag is set only for 1
        {1, 100, -1, -1, 1},  // the daemon exited
        {0, -1, 0, -1, 0},    // no wait: no status
    };
    for (const Case& c : cases) {
        std::thread t = serveOne(c.replyStatus);
        int st = 77;
        EXPECT_EQ(GetFileUsingTFTP("f", "/tmp/f", c.wait, 0, 0, &st), c.result) << c.replyStatus;
        t.join();
        EXPECT_EQ(st, c.status) << c.replyStatus;
        EXPECT_EQ(req_.wait, c.waitFlag);
        EXPECT_FALSE(ownSocketLeft());
    }
    EXPECT_STREQ(tftpErrorText(2), "File not found");
    EXPECT_EQ(tftpErrorText(24), nullptr);
}

}  // namespace
