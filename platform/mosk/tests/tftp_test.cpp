// The library's TFTP client against a small RFC 1350 server on the loopback
// (a thread of the test): whole files, a file that fills the buffer, a longer
// one cut at the buffer, the refusals and a server that never answers.
#include "mosk_tftp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Serves each read request from its own port, lock-step, until stopped: files by name,
// "denied" answered with ERROR 2, "silent" never answered, any other name ERROR 1.
class MiniServer {
public:
    explicit MiniServer(std::map<std::string, std::string> files) : files_(std::move(files)) {
        sock_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~MiniServer() {
        stop_ = true;
        thread_.join();
        close(sock_);
    }
    uint16_t port() const { return port_; }
    int aborts() const { return aborts_.load(); }

private:
    void run() {
        uint8_t b[600];
        while (!stop_) {
            pollfd p{sock_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(sock_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 4 || b[1] != 1)
                continue;
            const std::string name(reinterpret_cast<char*>(b + 2));
            if (name == "silent")
                continue;
            serve(name, from);
        }
    }
    void serve(const std::string& name, const sockaddr_in& to) {
        const int t = socket(AF_INET, SOCK_DGRAM, 0);
        auto it = files_.find(name);
        if (it == files_.end()) {
            const uint16_t code = name == "denied" ? 2 : 1;
            uint8_t e[32] = {0, 5, 0, static_cast<uint8_t>(code)};
            strcpy(reinterpret_cast<char*>(e + 4), code == 1 ? "File not found" : "Access violation");
            sendto(t, e, 4 + strlen(reinterpret_cast<char*>(e + 4)) + 1, 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
            close(t);
            return;
        }
        const std::string& data = it->second;
        for (size_t block = 1, at = 0;; ++block, at += 512) {
            const size_t chunk = at < data.size() ? std::min<size_t>(512, data.size() - at) : 0;
            uint8_t d[516] = {0, 3, static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)};
            memcpy(d + 4, data.data() + std::min(at, data.size()), chunk);
            sendto(t, d, 4 + chunk, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            pollfd p{t, POLLIN, 0};
            uint8_t ack[600];
            if (poll(&p, 1, 2000) <= 0 || recv(t, ack, sizeof ack, 0) < 4)
                break;
            if (ack[1] == 5) {
                ++aborts_;
                break;
            }
            if (chunk < 512)
                break;
        }
        close(t);
    }

    std::map<std::string, std::string> files_;
    int sock_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> aborts_{0};
    std::thread thread_;
};

std::string bytes(size_t n, size_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    return s;
}

class TftpGet : public ::testing::Test {
protected:
    void SetUp() override { tftpGet_setTimes(100, 1); }
    void TearDown() override {
        tftpGet_setTimes(0, 0);
        tftpSetSource(0, 0);
    }
};

// A file comes whole into the buffer, also one of whole blocks; a longer one fills the buffer
// and the read stops there (the server is told).
TEST_F(TftpGet, FilesComeIntoTheBufferUpToItsSize) {
    const std::string small = bytes(100, 1), blocks = bytes(1024, 2), big = bytes(2000, 3);
    MiniServer srv({{"small.raw", small}, {"blocks.raw", blocks}, {"big.raw", big}, {"empty", ""}});
    tftpSetSource(htonl(INADDR_LOOPBACK), srv.port());
    struct Case {
        const char* name;
        size_t size;
        const std::string& expect;
    };
    const std::string none;
    const std::string bigHead = big.substr(0, 1500);
    const Case cases[] = {
        {"small.raw", 4096, small}, {"blocks.raw", 1024, blocks}, {"big.raw", 1500, bigHead}, {"empty", 16, none},
    };
    for (const Case& c : cases) {
        std::vector<char> buf(c.size, 0x55);
        ASSERT_EQ(tftpGet(c.name, buf.data(), buf.size()), static_cast<int>(c.expect.size())) << c.name;
        EXPECT_EQ(std::string(buf.data(), c.expect.size()), c.expect) << c.name;
    }
    EXPECT_EQ(srv.aborts(), 1) << "the longer file's read was ended with an error to the server";
}

// "File not found" is -10, another refusal -12, a server that never answers -1; no source or
// a bad argument is -12 without a packet sent.
TEST_F(TftpGet, RefusalsSilenceAndBadArgumentsHaveTheirResults) {
    MiniServer srv({});
    char buf[64];
    EXPECT_EQ(tftpGet("ring.raw", buf, sizeof buf), TFTP_GET_REFUSED) << "no source set";
    tftpSetSource(htonl(INADDR_LOOPBACK), srv.port());
    EXPECT_EQ(tftpGet("missing.raw", buf, sizeof buf), TFTP_GET_NOT_FOUND);
    EXPECT_EQ(tftpGet("denied", buf, sizeof buf), TFTP_GET_REFUSED);
    EXPECT_EQ(tftpGet("silent", buf, sizeof buf), TFTP_GET_NOTHING);
    EXPECT_EQ(tftpGet(nullptr, buf, sizeof buf), TFTP_GET_REFUSED);
    EXPECT_EQ(tftpGet("", buf, sizeof buf), TFTP_GET_REFUSED);
    EXPECT_EQ(tftpGet("x", nullptr, 10), TFTP_GET_REFUSED);
    const std::string longName(600, 'n');
    EXPECT_EQ(tftpGet(longName.c_str(), buf, sizeof buf), TFTP_GET_REFUSED) << "a name no request holds";
    EXPECT_EQ(ErrFileNotFound("gone\n.raw"), 0);
    EXPECT_EQ(ErrFileNotFound(nullptr), -1);
}

}  // namespace
