/*
 * Exercises the TFTP client library from the caller's side. The channel cases run real requests
 * over Unix datagram sockets in a temporary folder, with a thread in the test acting as the
 * daemon: it receives a request, records it and may send back a status. The server cases feed
 * tables of settings to tftpClient_getServers() and compare the chosen pair. The text cases check
 * number conversion, environment entries and hex dumps, the last by capturing what syslog writes
 * to standard error. In the channel cases the paths must be set and the daemon's socket bound
 * before a request can succeed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "mosk_status.h"
#include "mosk_testns.h"
#include "tftp_client.h"

namespace {

// Each case gets a folder of its own, which holds both the daemon's socket and the client's
// "<dir>/<pid>" socket. What the serving thread stores in got_, req_ and from_ may be read only
// after that thread is joined.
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
        // The library keeps its paths for the whole process, so they are reset here lest a later
        // case use a folder that is gone.
        tftpClient_setPaths(nullptr, nullptr);
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Binds the daemon's socket but answers nothing. Once it is bound, requests wait in the
    // socket's queue, so a caller may send before serveOne()'s thread reaches recvfrom().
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
            // The sender's address is the path the client bound, which is also where the answer
            // has to go.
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

// The client binds its own socket before it connects to the daemon, so the failed connect must
// also remove the socket file. The 5 in st shows that the status is overwritten with -1 even when
// nothing was sent.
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
    // The priority is negative to show that the sign survives the trip.
    EXPECT_EQ(GetFileUsingTFTPWithPriority("remote.cnf", "/tmp/local.cnf", 1, 1, 1, -3, &st), 0);
    t.join();
    EXPECT_EQ(st, 0);
    // The request is one datagram of fixed size. A change of this number means the layout has
    // changed, and a daemon built with the old one would no longer match.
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

// The result tells whether the exchange worked, the status how the download went: a reply of 2
// gives result 0 and status 2, while 100 gives result -1 and leaves the status at -1.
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
        {2, 11, 0, 11, 1},    // any non-zero wait asks for the reply it waits for
        {1, 100, -1, -1, 1},  // the daemon exited
        {0, -1, 0, -1, 0},    // no wait: no status
    };
    for (const Case& c : cases) {
        // Each thread serves a single request, so every row needs a new one. In the last row the
        // -1 makes it send no reply, and the call must return without waiting for any.
        std::thread t = serveOne(c.replyStatus);
        int st = 77;
        EXPECT_EQ(GetFileUsingTFTP("f", "/tmp/f", c.wait, 0, 0, &st), c.result) << c.replyStatus;
        t.join();
        EXPECT_EQ(st, c.status) << c.replyStatus;
        EXPECT_EQ(req_.wait, c.waitFlag);
        EXPECT_FALSE(ownSocketLeft());
    }
    // 24 is the first status past the table, whose texts run from 0 to 23.
    EXPECT_STREQ(tftpErrorText(2), "File not found");
    EXPECT_EQ(tftpErrorText(24), nullptr);
}

TEST_F(TftpChannel, TwoThreadsOfOneProcessEachGetTheirOwnReply) {
    // Both calls bind the same "<dir>/<pid>"; run together, the second would
    // take the first one's reply and leave it waiting.
    listen();
    // The callers publish their thread ids here so that the daemon thread can see whether they
    // sleep; 0 means that a caller has not started yet.
    std::atomic<pid_t> ta{0}, tb{0};
    std::thread daemon([&] {
        for (int i = 0; i < 2; ++i) {
            TftpClientRequest rq{};
            sockaddr_un from{};
            socklen_t flen = sizeof from;
            ASSERT_EQ(recvfrom(sock_, &rq, sizeof rq, 0, reinterpret_cast<sockaddr*>(&from), &flen),
                      552);
            // Before the first answer, the second caller has come as far as it can: its request
            // is here too, or both callers wait (one for this answer, one for its turn).
            for (int w = 0; i == 0 && w < 5000; ++w) {
                // A timeout of 0 only looks whether the second request is already queued. With
                // 5000 rounds of 1 ms the wait ends after some five seconds at the least, and the
                // answer is then sent anyway.
                pollfd p{sock_, POLLIN, 0};
                if (poll(&p, 1, 0) == 1 || (ta && tb && moskTest_threadSleeps(getpid(), ta) &&
                                            moskTest_threadSleeps(getpid(), tb)))
                    break;
                usleep(1000);
            }
            TftpClientReply rep{};
            // The file name is itself the status to send, "2" or "11", so a reply that reached the
            // wrong caller would show in a or b.
            rep.status = static_cast<uint32_t>(atoi(rq.remoteName));
            sendto(sock_, &rep, sizeof rep, 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
    });
    int a = -1, b = -1;
    std::thread callerA([&] {
        ta = gettid();
        GetFileUsingTFTP("2", "/tmp/a", 1, 0, 0, &a);
    });
    std::thread callerB([&] {
        tb = gettid();
        GetFileUsingTFTP("11", "/tmp/b", 1, 0, 0, &b);
    });
    callerA.join();
    callerB.join();
    daemon.join();
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 11);
}

// inet_addr() gives the address in network byte order, the form in which the table hands addresses
// to the settings.
uint32_t ip(const char* dotted) { return inet_addr(dotted); }

// Names resolve through a table; anything else fails.
uint32_t tableResolve(const char* name, void*) {
    if (!strcmp(name, "tftp.example"))
        return ip("10.0.0.6");
    if (!strcmp(name, "si.example"))
        return ip("10.0.0.8");
    // 0 is what the library takes as a name that did not resolve.
    return 0;
}

// Each row sets several sources at once, so that the expected pair shows which one wins. Rows with
// a name that fails also expect the unresolved mark, even where a later source supplies the
// server, as "unresolved name falls to siaddr" does.
TEST(TftpServers, TheFirstSourceThatIsSetGivesTheServers) {
    struct Case {
        const char* what;
        uint32_t load, alt0, alt1, flags, dhcp0, dhcp1;
        const char* name;
        uint32_t si;
        const char* siname;
        uint32_t first, second;
        int unresolved;
    } cases[] = {
        {"status record first", ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.0.9"), 0, ip("10.0.0.3"),
         0, "tftp.example", 0, "", ip("10.0.0.1"), 0, 0},
        {"alternate pair", 0, ip("10.0.0.2"), ip("10.0.0.9"), 0, ip("10.0.0.3"), ip("10.0.0.4"), "",
         0, "", ip("10.0.0.2"), ip("10.0.0.9"), 0},
        {"alternate pair beats bit 16", 0, ip("10.0.0.2"), 0, 1u << 16, 0, 0, "", 0, "",
         ip("10.0.0.2"), 0, 0},
        {"DHCP pair", 0, 0, ip("10.0.0.9"), 0, ip("10.0.0.3"), ip("10.0.0.4"), "tftp.example", 0,
         "", ip("10.0.0.3"), ip("10.0.0.4"), 0},
        {"bit 16 ends the search", 0, 0, 0, 1u << 16, ip("10.0.0.3"), 0, "tftp.example",
         ip("10.0.0.7"), "", 0, 0, 0},
        {"option 66 name", 0, 0, 0, 0, 0, ip("10.0.0.4"), "tftp.example", ip("10.0.0.7"), "",
         ip("10.0.0.6"), 0, 0},
        {"unresolved name falls to siaddr", 0, 0, 0, 0, 0, 0, "nowhere", ip("10.0.0.7"), "",
         ip("10.0.0.7"), 0, 1},
        {"server name last", 0, 0, 0, 0, 0, 0, "", 0, "si.example", ip("10.0.0.8"), 0, 0},
        {"all ones is no address", 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 0xFFFFFFFFu, 0, "", 0,
         "si.example", ip("10.0.0.8"), 0, 0},
        {"nothing", 0, 0, 0, 0, 0, 0, "", 0, "", 0, 0, 0},
        {"nothing resolves", 0, 0, 0, 0, 0, 0, "nowhere", 0, "nowhere.either", 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both records start zeroed in every row, so a source that a row leaves out counts as not
        // set.
        NetworkSettings net{};
        StatusInfo status{};
        status.load_server = c.load;
        net.tftp_alt[0] = c.alt0;
        net.tftp_alt[1] = c.alt1;
        net.status = c.flags;
        net.tftp_addr[0] = c.dhcp0;
        net.tftp_addr[1] = c.dhcp1;
        snprintf(net.tftp_name, sizeof net.tftp_name, "%s", c.name);
        net.tftp_siaddr = c.si;
        snprintf(net.tftp_siname, sizeof net.tftp_siname, "%s", c.siname);
        TftpServerPair p{};
        tftpClient_getServers(net, status, tableResolve, nullptr, &p);
        EXPECT_EQ(p.first, c.first);
        EXPECT_EQ(p.second, c.second);
        EXPECT_EQ(p.unresolved, c.unresolved);
    }
}

// The field is filled with 64 characters and no terminator. The resolver must still see a string
// of exactly 64, without bytes from the members that follow.
TEST(TftpServers, ANameFillingItsWholeFieldIsReadWithinIt) {
    NetworkSettings net{};
    StatusInfo status{};
    memset(net.tftp_name, 'x', sizeof net.tftp_name);
    std::string seen;
    TftpServerPair p{};
    tftpClient_getServers(
        net, status,
        [](const char* name, void* ctx) {
            *static_cast<std::string*>(ctx) = name;
            // The lambda must capture nothing to pass as a plain function pointer, so the string
            // travels through ctx. Returning 0 makes the name count as unresolved.
            return 0u;
        },
        &seen, &p);
    EXPECT_EQ(seen, std::string(64, 'x'));
    EXPECT_EQ(p.unresolved, 1);
}

TEST(TftpText, NumbersAndEnvironmentEntries) {
    struct Case {
        unsigned long value;
        unsigned base;
        const char* text;
    } cases[] = {{0, 10, "0"},     {1234, 10, "1234"}, {255, 16, "ff"},
                 {5, 2, "101"},    {35, 36, "z"},      {0xFFFFFFFFul, 16, "ffffffff"},
                 {7, 1, ""},       {7, 37, ""}};
    for (const Case& c : cases) {
        // The buffer holds the 64 binary digits of a 64-bit value and the terminator. Filling it
        // with '#' exposes a missing terminator.
        char buf[72];
        memset(buf, '#', sizeof buf);
        char* end = numberToText(c.value, buf, c.base);
        EXPECT_STREQ(buf, c.text) << c.value << " base " << c.base;
        // The returned pointer stands on the terminator, so a caller can append there.
        EXPECT_EQ(end, buf + strlen(c.text));
        EXPECT_EQ(*end, '\0');
    }
    char* e = makeEnvEntry("interface", "tiwlan0");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "interface=tiwlan0");
    // The entry comes from malloc() and belongs to the caller.
    free(e);
    EXPECT_EQ(makeEnvEntry(nullptr, "x"), nullptr);
}

// What the dump sends to the log, read back from standard error.
std::string dumped(void (*dump)(const void*, int), const void* buf, int len) {
    openlog("tftpclient_test", LOG_PERROR, LOG_USER);
    testing::internal::CaptureStderr();
    dump(buf, len);
    std::string out = testing::internal::GetCapturedStderr();
    closelog();
    std::string lines;
    // Keeps what follows the first ": " of each log line, which ends the program's name, up to and
    // including the newline. The dumps put ", " between values, so they hold no ": " of their own.
    for (size_t at = 0; (at = out.find(": ", at)) != std::string::npos;) {
        size_t end = out.find('\n', at);
        lines += out.substr(at + 2, end - at - 1);
        at = end;
    }
    return lines;
}

// Word dumps have four values to a line and halfword dumps eight. The expected texts assume a
// little-endian machine: the bytes 11 22 33 44 read as 44332211.
TEST(TftpText, DumpsEndWithAShortLastLine) {
    uint32_t words[6] = {0x1, 0x22, 0x333, 0x4444, 0xdeadbeef, 0x10};
    EXPECT_EQ(dumped(dumpWordsHex, words, 24),
              "       1,       22,      333,     4444\n"
              "deadbeef,       10\n");
    // 21 bytes round up to six words; the bytes past 21 are not read.
    EXPECT_EQ(dumped(dumpWordsHex, words, 21),
              "       1,       22,      333,     4444\n"
              "deadbeef,       10\n");
    uint8_t odd[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(dumped(dumpWordsHex, odd, 5), "44332211,       55\n");
    uint16_t halves[10] = {1, 2, 3, 4, 5, 6, 7, 0xabcd, 0x12, 0xffff};
    EXPECT_EQ(dumped(dumpHalfwordsHex, halves, 20),
              "   1,    2,    3,    4,    5,    6,    7, abcd\n"
              "  12, ffff\n");
    // Three bytes make two halfwords: the second has only its low byte, 02, and is filled up with
    // zero.
    EXPECT_EQ(dumped(dumpHalfwordsHex, halves, 3), "   1,    2\n");
    EXPECT_EQ(dumped(dumpWordsHex, words, 0), "");
}

}  // namespace
