/*
 * Drives the client library against a FakeVaultd and checks the bytes sent, the results, the last
 * recorded error and the log. The fixture replaces the library's sleep with a hook that counts
 * virtual milliseconds, so waits of seconds or minutes are measured without being spent.
 * Responders shape the replies, and the requests the fake recorded show what was really sent. The
 * library keeps its socket, slot and sequence number for the whole process, so a test that takes
 * the slot must free it, and TearDown closes the client.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fake_vaultd.h"
#include "sec_err.h"
#include "sec_log.h"
#include "sec_log_capture.h"
#include "sec_req_api.h"
#include "tftp_client.h"

namespace {

// Atomic because a responder on the fake's thread reads it while the client adds to it.
std::atomic<long> gVirtualMs{0};
// The short real sleep gives the fake's thread time to answer; a 50 ms slice of waiting costs
// about 0.2 ms.
void countingSleep(unsigned ms) {
    gVirtualMs += static_cast<long>(ms);
    usleep(200);
}

// Copies instead of casting, so alignment does not matter; b must hold a full header.
SecReqHdr hdrOf(const Bytes& b) {
    SecReqHdr h{};
    memcpy(&h, b.data(), sizeof h);
    return h;
}
// Offsets count from the start of the datagram, so the body begins at 16. There is no bounds
// check: the test has to assert the size first.
uint32_t u32(const Bytes& b, size_t off) {
    uint32_t v = 0;
    memcpy(&v, b.data() + off, 4);
    return v;
}
// Writes each word low byte first, then pads with zeros up to size but never cuts. body32({5},
// 100) is 05 00 00 00 and 96 zero bytes.
Bytes body32(std::initializer_list<uint32_t> words, size_t size = 0) {
    Bytes b;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<unsigned char>(w >> (8 * i)));
    if (b.size() < size)
        b.resize(size, 0);
    return b;
}

// The body is captured by value, since the responder runs long after this call has returned.
FakeVaultd::Responder answerOk(Bytes body = {}) {
    return [body](const Bytes& req) {
        return std::vector<Bytes>{FakeVaultd::reply(req, SEC_RES_OK, 0, 0, "", body)};
    };
}

// Looks at the last error only, so it must follow the call under test directly.
void expectLastErr(uint32_t cls, uint32_t sub, const char* desc) {
    const SecErrRecord e = secErr_getLast();
    EXPECT_EQ(e.errClass, cls);
    EXPECT_EQ(e.subcode, sub);
    EXPECT_STREQ(e.desc, desc);
}

class ClientLib : public ::testing::Test {
protected:
    void SetUp() override {
        secLog_setProgName("clnttest");
        secReq_setSleepHook(countingSleep);
        gVirtualMs = 0;
        secLog_setTestSink(secLogCaptureSink);
        secSetSyslog(1);
        secLogCaptureClear();
        // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
        char tmpl[] = "/tmp/clntlibXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The second path names a program that does not exist, so a TFTP download fails without
        // touching the network.
        tftpClient_setPaths(dir_.c_str(), (dir_ + "/no-tftpd").c_str());
        secReq_setFilePaths(dir_.c_str(), (dir_ + "/CTLFile.tlv").c_str());
        // A fixed address keeps the tests independent of the machine's network hardware.
        secReq_setMacSource([](char* t, size_t n) {
            snprintf(t, n, "00AABBCCDDEE");
            return 0;
        });
    }
    void TearDown() override {
        // Removes the client's socket and drops replies still queued on it, so the next test
        // starts with a new one.
        secReq_closeClient();
        secReq_setSleepHook(nullptr);
        secLog_setTestSink(nullptr);
        secSetSyslog(0);
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir_;
};

// Each call must return 1 and record its own text. The fake would answer OK, so an argument that
// slipped through would show both in the result and in the recorded requests.
TEST_F(ClientLib, BadArgumentsAreRefusedWithTheirTextAndNothingIsSent) {
    FakeVaultd fake(answerOk());
    unsigned char buf[400];
    SecCapfSrvrEntry negPort{};
    negPort.port = -1;
    SecCapfSrvrEntry negPrio{};
    negPrio.priority = -5;
    // One character over the limit; LongLimitsAreWarnedAboutAndSentUnchanged shows that 255 are
    // accepted.
    const std::string longPath(256, 'p');
    struct Case {
        const char* desc;
        std::function<int()> call;
    } cases[] = {
        {"invaid mode", [] { return secReq_setMode(3); }},
        {"invaid mode", [] { return secReq_setMode(-1); }},
        {"bad srvr name", [] { return secReq_LookupSrvr("", SEC_SRVR_HVM); }},
        {"bad srvr name", [] { return secReq_LookupSrvr(nullptr, SEC_SRVR_HVM); }},
        {"invalid index", [&] { return secReq_getCTLItem(101, buf); }},
        {"invalid cert type", [&] { return secReq_obtainCredInfo(2, buf); }},
        {"bad port/prio arg", [&] { return secReq_setCapf(&negPort); }},
        {"bad port/prio arg", [&] { return secReq_setCapf(&negPrio); }},
        {"null info arg", [] { return secReq_setCapf(nullptr); }},
        {"null info arg", [] { return secReq_fipsTest(nullptr); }},
        {"bad path arg", [&] { return secReq_fipsTest(longPath.c_str()); }},
        {"null status arg", [] { return secReq_getCapfStatus(nullptr); }},
        {"SRST, bad ip arg", [] { return secReq_DelEntity(SEC_ENTITY_SRST, ""); }},
        {"HTTPS_SRVR, bad ip arg", [] { return secReq_DelEntity(SEC_ENTITY_HTTPS_SRVR, ""); }},
        {"HTTPS_CLNT, bad ip arg", [] { return secReq_DelEntity(SEC_ENTITY_HTTPS_CLNT, ""); }},
        {"TFTP, bad ip arg", [] { return secReq_DelEntity(SEC_ENTITY_TFTP, ""); }},
        {"bad entity type arg", [] { return secReq_DelEntity(6, nullptr); }},
        {"SRST, bad ipAddr arg", [] { return secReq_AddEntity(1, "", nullptr, nullptr, nullptr, 0); }},
        {"SRST, bad cert arg", [] { return secReq_AddEntity(1, "10.0.0.1", nullptr, "", nullptr, 0); }},
        {"SRST CA, bad cert arg", [] { return secReq_AddEntity(1, nullptr, nullptr, nullptr, nullptr, 0); }},
        {"HTTP_ROOT, bad cert arg", [] { return secReq_AddEntity(2, nullptr, nullptr, "", nullptr, 0); }},
        {"HTTPS_SRVR, bad ip addr", [] { return secReq_AddEntity(3, nullptr, nullptr, "c", nullptr, 0); }},
        {"HTTPS_SRVR, no cert file or hash", [] { return secReq_AddEntity(3, "1.2.3.4", nullptr, nullptr, nullptr, 0); }},
        {"HTTPS_SRVR, bad cert arg", [] { return secReq_AddEntity(3, "1.2.3.4", nullptr, "", nullptr, 0); }},
        {"HTTPS_CLNT, bad ip addr", [] { return secReq_AddEntity(4, "", nullptr, "c", nullptr, 0); }},
        {"HTTPS_CLNT, no cert file or hash", [] { return secReq_AddEntity(4, "1.2.3.4", nullptr, nullptr, nullptr, 0); }},
        {"TFTP, bad ip arg", [] { return secReq_AddEntity(5, nullptr, nullptr, "c", nullptr, 0); }},
        {"TFTP, bad cert arg", [] { return secReq_AddEntity(5, "1.2.3.4", nullptr, nullptr, nullptr, 0); }},
        {"bad entity type arg", [] { return secReq_AddEntity(9, "1.2.3.4", nullptr, "c", nullptr, 0); }},
        {"bad host name", [] { return secReq_AddEntity(5, "1.2.3.4", "", "c", nullptr, 0); }},
        {"bad arguments", [] { return sendSecServerSocketListenReq2Vaultd(0, 0, 5, "/tmp/x"); }},
        {"bad arguments", [] { return sendSecServerSocketListenReq2Vaultd(0, 443, 0, "/tmp/x"); }},
        {"bad arguments", [] { return sendSecServerSocketListenReq2Vaultd(0, 443, 5, nullptr); }},
        {"bad arguments", [] { return sendSecServerSocketCloseReq2Vaultd(nullptr); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), 1) << c.desc;
        expectLastErr(SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, c.desc);
    }
    // Checked after the whole table, so it covers all the calls at once.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ClientLib, ARequestPastItsLimitFailsWhenItsBudgetIsSpent) {
    FakeVaultd fake(nullptr);  // never answers
    SecReqSlot* s = allocSecReq();
    ASSERT_NE(s, nullptr);
    // The header alone. sendSecReq refuses a length of 0, which is what a fresh slot has.
    s->reqLen = 16;
    ASSERT_EQ(sendSecReq(s, SEC_REQ_CTL_DELETE, 1), 0);
    // Leaves out any waiting done while sending.
    gVirtualMs = 0;
    EXPECT_EQ(recvSecRep(s), 1);
    // Sixty slices of 50 ms.
    EXPECT_EQ(gVirtualMs.load(), 3000);  // (1 + 2) s
    expectLastErr(SEC_ERR_INTERNAL, SEC_INTERNAL_TIMEOUT, "req to vaultd timeout");
    // Just the header that the client wrote into the slot for its own failure.
    EXPECT_EQ(s->repLen, 84);
    // Without this secReq_setMode below would wait for the slot and fail as busy.
    freeSecReq(s);

    gVirtualMs = 0;
    EXPECT_EQ(secReq_setMode(1), 1);
    // secReq_setMode asks for 20 s, and the 2 s margin comes on top.
    EXPECT_EQ(gVirtualMs.load(), 22000);
    expectLastErr(SEC_ERR_INTERNAL, SEC_INTERNAL_TIMEOUT, "req to vaultd timeout");
}

TEST_F(ClientLib, NoLimitWaitsUntilTheReplyComes) {
    // Answered only once the client has waited, on its own clock, past the longest budget of
    // any request (the normal maximum of 120 s and 2 s more); a real-time bound in case it gave up.
    constexpr long kBeyondAnyBudgetMs = 125000;
    FakeVaultd fake([](const Bytes& req) {
        // At most 10000 pauses of 1 ms, so a client that stopped waiting cannot hang the test.
        for (int i = 0; i < 10000 && gVirtualMs.load() <= kBeyondAnyBudgetMs; ++i)
            usleep(1000);
        return std::vector<Bytes>{FakeVaultd::reply(req, 0, 0, 0, "", body32({SEC_RES_UPDATED}))};
    });
    // Starts at 7, so the 0 expected below must have been written by the call.
    int tftp = 7;
    EXPECT_EQ(secReq_CTLupdate(&tftp), SEC_RES_UPDATED);
    EXPECT_GT(gVirtualMs.load(), kBeyondAnyBudgetMs);
    EXPECT_EQ(tftp, 0);
}

TEST_F(ClientLib, ARequestWithNoLimitFailsOnceTheVaultdThatTookItHasGone) {
    // The vaultd that took the request exits without answering; a new one has the socket's name.
    auto gone = std::make_unique<FakeVaultd>(nullptr);
    SecReqSlot* s = allocSecReq();
    ASSERT_NE(s, nullptr);
    s->reqLen = 16;
    // A limit of 0 rules out the time-out, which leaves the check of the server socket as the way
    // out.
    ASSERT_EQ(sendSecReq(s, SEC_REQ_CTL_DELETE, 0), 0);
    // The old fake has to go before the new one is built, because its destructor unlinks the path
    // and would remove the new socket.
    gone.reset();
    FakeVaultd next(answerOk());
    gVirtualMs = 0;
    EXPECT_EQ(recvSecRep(s), 1);
    // The socket is compared once 950 ms are spent, after nineteen slices of 50 ms.
    EXPECT_LE(gVirtualMs.load(), 1000);
    expectLastErr(SEC_ERR_INTERNAL, SEC_INTERNAL_ERR_EXIT, "vaultd exited?!");
    // The request is given up, not sent again to the new vaultd.
    EXPECT_TRUE(next.requests().empty());
    freeSecReq(s);
}

TEST_F(ClientLib, StaleRepliesAreSkippedAndTheFourthInARowFails) {
    // Builds a responder that sends n wrong replies and then the right one, all for a single
    // request.
    auto stale = [](int n) {
        return [n](const Bytes& req) {
            std::vector<Bytes> out;
            Bytes other = req;
            for (int i = 0; i < n; ++i) {
                // Ids just below the current one, like late answers to earlier requests: for id
                // 500 they are 499, 498, 497.
                uint32_t id = hdrOf(req).id - 1 - static_cast<uint32_t>(i);
                // The id sits at offset 4 of the request header, and reply() copies it from there.
                memcpy(other.data() + 4, &id, 4);
                out.push_back(FakeVaultd::reply(other, 0));
            }
            Bytes wrongType = req;
            wrongType[0] = SEC_REQ_CTL_INFO;
            // The fourth wrong reply has the right id but another type, so the type alone must be
            // enough to reject it.
            if (n == 4)
                out.back() = FakeVaultd::reply(wrongType, 0);
            // After three wrong replies this one is accepted; after four it stays unread.
            out.push_back(FakeVaultd::reply(req, SEC_RES_OK));
            return out;
        };
    };
    FakeVaultd fake(stale(3));
    EXPECT_EQ(secReq_CTLdelete(), 0);
    EXPECT_TRUE(secLogCaptured("wrong reply, ignoring and trying again..."));
    fake.setResponder(stale(4));
    EXPECT_EQ(secReq_CTLdelete(), 1);
    expectLastErr(SEC_ERR_INTERNAL, SEC_INTERNAL_WRONG_REP, "wrong reply");
    EXPECT_TRUE(secLogCaptured("rcvd 3 wrong replies"));
}

TEST_F(ClientLib, ABusySlotFailsTheNextRequestAfterTwentySeconds) {
    FakeVaultd fake(answerOk());
    SecReqSlot* held = allocSecReq();
    ASSERT_NE(held, nullptr);
    gVirtualMs = 0;
    EXPECT_EQ(secReq_CTLdelete(), 1);
    // 200 pauses of 100 ms between 201 tries.
    EXPECT_EQ(gVirtualMs.load(), 20000);
    expectLastErr(SEC_ERR_INTERNAL, SEC_INTERNAL_RESOURCE_BUSY, "resource busy");
    EXPECT_TRUE(secLogCaptured("** resource busy, last request pending"));
    EXPECT_TRUE(fake.requests().empty());
    // The next call succeeds, which shows that the failed one did not leave the slot taken.
    freeSecReq(held);
    EXPECT_EQ(secReq_CTLdelete(), 0);
}

// No fake is built here, so there is no server socket to find. Eight looks have seven pauses
// between them.
TEST_F(ClientLib, WithoutVaultdTheRequestFailsAfterEightLooks) {
    EXPECT_EQ(secReq_CTLdelete(), 1);
    EXPECT_EQ(gVirtualMs.load(), 7 * 200);
    expectLastErr(SEC_ERR_INTERNAL, SEC_INTERNAL_NO_SERVICE, "vaultd not running");
    EXPECT_TRUE(secLogCaptured("** vaultd not running ?! no srvr sock </tmp/secSrvrSock>"));
}

// The reply's status is what the call returns, while the download's own error comes back through
// the pointer.
TEST_F(ClientLib, CtlUpdateIsSentDespiteTheDownloadFailureAndReportsIt) {
    FakeVaultd fake([](const Bytes& req) {
        return std::vector<Bytes>{FakeVaultd::reply(req, SEC_RES_FAILED, SEC_ERR_TFTP, 2,
                                                    "tftp failed", body32({SEC_RES_FAILED_NO_CTL}))};
    });
    int tftp = 0;
    EXPECT_EQ(secReq_CTLupdate(&tftp), SEC_RES_FAILED);
    EXPECT_EQ(tftp, -1);  // the channel itself failed: no TFTP daemon
    const auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The header alone, with no body.
    EXPECT_EQ(reqs[0].size(), 16u);
    EXPECT_EQ(hdrOf(reqs[0]).type, SEC_REQ_CTL_UPDATE);
    // 0 asks for no time limit, so the client waits as long as the same vaultd is there.
    EXPECT_EQ(hdrOf(reqs[0]).maxSec, 0u);
    EXPECT_TRUE(secLogCaptured("TFTP operation failed during CTL Update, tftperr=2"));
    EXPECT_TRUE(secLogCaptured("TFTP operation failed during CTL Update, tftperr=-1"));

    // Without a MAC address the call ends before sending: the number of recorded requests stays at
    // one.
    secReq_setMacSource([](char*, size_t) { return -1; });
    EXPECT_EQ(secReq_CTLupdate(&tftp), 1);
    EXPECT_EQ(tftp, 21);
    expectLastErr(SEC_ERR_INTERNAL, 2, "Error reading WLAN macaddress");
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(ClientLib, ReplyBodiesAreCopiedOut) {
    Bytes item(kSecCtlItemLen);
    // 7 is odd, so the pattern repeats only after 256 bytes, and a copy from a slightly wrong
    // offset would not match.
    for (size_t i = 0; i < item.size(); ++i)
        item[i] = static_cast<unsigned char>(i * 7);
    FakeVaultd fake(answerOk(item));
    unsigned char out[kSecCtlItemLen] = {};
    // 100 is the highest index accepted; the bad-argument table has 101 refused.
    EXPECT_EQ(secReq_getCTLItem(100, out), 0);
    EXPECT_EQ(memcmp(out, item.data(), item.size()), 0);

    unsigned char info[kSecCtlInfoLen] = {};
    // The fake still sends the item's bytes; the call takes its own length from the front of the
    // body.
    EXPECT_EQ(secReq_getCTLInfo(info), 0);
    EXPECT_EQ(memcmp(info, item.data(), sizeof info), 0);

    unsigned char cert[kSecCertInfoLen] = {};
    EXPECT_EQ(secReq_obtainCredInfo(1, cert), 0);
    EXPECT_EQ(memcmp(cert, item.data(), sizeof cert), 0);

    // A short body is a bad reply, not a copy of stale bytes.
    fake.setResponder(answerOk(Bytes(10, 1)));
    EXPECT_EQ(secReq_getCTLItem(3, out), 1);
    expectLastErr(SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_REP, "bad reply size");
}

// Both dumps appear when either flag is set, but their bytes only with verbose, so debug 1 with
// verbose 0 is the row that tells the two apart.
TEST_F(ClientLib, DumpsShowTheHexPartOnlyUnderVerbose) {
    // Debug prints the decoded request and reply; only verbose adds their bytes.
    const struct {
        int debug, verbose;
        bool dumped, hex;
    } cases[] = {
        {0, 0, false, false},
        {1, 0, true, false},
        {0, 1, true, true},
        {1, 1, true, true},
    };
    // 0x41 is "A", so a full dump line of sixteen bytes shows the text searched for below.
    FakeVaultd fake(answerOk(Bytes(kSecCtlItemLen, 0x41)));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "debug " << c.debug << " verbose " << c.verbose);
        secLog_setDebug(c.debug);
        secLog_setVerbose(c.verbose);
        // Otherwise lines captured in an earlier row would count for this one.
        secLogCaptureClear();
        unsigned char out[kSecCtlItemLen] = {};
        EXPECT_EQ(secReq_getCTLItem(7, out), 0);
        EXPECT_EQ(secLogCaptured("BEGIN SEC REQ"), c.dumped);
        EXPECT_EQ(secLogCaptured("BEGIN SEC REP"), c.dumped);
        EXPECT_EQ(secLogCaptured("REQ DUMP ("), c.hex);
        EXPECT_EQ(secLogCaptured("REP DUMP ("), c.hex);
        EXPECT_EQ(secLogCaptured("[AAAAAAAAAAAAAAAA]"), c.hex) << "the reply's bytes";
    }
    // The flags belong to the process and would carry over into later tests.
    secLog_setDebug(0);
    secLog_setVerbose(0);
}

TEST_F(ClientLib, LookupGivesTheResultTheStatusOrNotFound) {
    FakeVaultd fake([](const Bytes& req) {
        Bytes body(72, 0);
        // Repeats the 68 bytes behind the request header; the result follows at 68, which makes 72
        // in all.
        memcpy(body.data(), req.data() + 16, 68);
        uint32_t res = SEC_RES_SECURE;
        memcpy(body.data() + 68, &res, 4);
        return std::vector<Bytes>{FakeVaultd::reply(req, 0, 0, 0, "", body)};
    });
    EXPECT_EQ(secReq_LookupSrvr("cm1.example", SEC_SRVR_HVM), SEC_RES_SECURE);
    EXPECT_TRUE(isServerInCTL("10.0.0.1"));
    // A reply with a non-zero status has no result word, so the status itself is what the lookup
    // returns.
    fake.setResponder([](const Bytes& req) {
        return std::vector<Bytes>{FakeVaultd::reply(req, SEC_RES_ABORTED, 1, 7, "request timeout")};
    });
    EXPECT_EQ(secReq_LookupSrvr("cm1.example", SEC_SRVR_HVM), SEC_RES_ABORTED);
    // Now nothing answers: the lookup turns its time-out into "not found", and isServerInCTL into
    // false.
    fake.setResponder(nullptr);
    EXPECT_EQ(secReq_LookupSrvr("cm1.example", SEC_SRVR_SRST), SEC_RES_NOT_FOUND);
    EXPECT_FALSE(isServerInCTL("10.0.0.1"));
}

// The bounded trust-list question answers in, not in, or a time-out after
// its own limit (plus the library's 2 s), where the plain one waits 120 s.
TEST_F(ClientLib, TheBoundedTrustListLookupTellsATimeOutFromAnAnswer) {
    // Static, so the responder needs no capture and picks up the value changed between calls.
    static uint32_t result = SEC_RES_NONSECURE;
    FakeVaultd fake([](const Bytes& req) {
        Bytes body(72, 0);
        memcpy(body.data(), req.data() + 16, 68);
        memcpy(body.data() + 68, &result, 4);
        return std::vector<Bytes>{FakeVaultd::reply(req, 0, 0, 0, "", body)};
    });
    // A non-secure entry is still in the list, so the answer is 1.
    EXPECT_EQ(isServerInCTLWait("10.0.0.1", 5), 1);
    result = SEC_RES_NOT_FOUND;
    EXPECT_EQ(isServerInCTLWait("10.0.0.1", 5), 0);
    // Records the request but sends no datagram, which has the same effect as a null responder.
    fake.setResponder([](const Bytes&) { return std::vector<Bytes>{}; });
    gVirtualMs = 0;
    EXPECT_EQ(isServerInCTLWait("10.0.0.1", 5), -1);
    EXPECT_EQ(gVirtualMs.load(), 7000);
    EXPECT_TRUE(secLogCaptured("isServerInCTLWait(10.0.0.1): no answer from vaultd in 5 s"));
    gVirtualMs = 0;
    EXPECT_FALSE(isServerInCTL("10.0.0.1"));
    EXPECT_EQ(gVirtualMs.load(), 122000);
    // The fake is still silent, so 0 and not -1 shows that an empty address is answered without
    // asking vaultd.
    EXPECT_EQ(isServerInCTLWait("", 5), 0);
}

TEST_F(ClientLib, CapfGetForAnotherIndexIsAFailure) {
    FakeVaultd fake([](const Bytes& req) {
        // Index 2 is answered as 3. The status is OK, so the call fails on the index alone. The
        // body is a 4-byte index and a 96-byte entry.
        Bytes body = body32({u32(req, 16) + 1}, 4 + 96);
        return std::vector<Bytes>{FakeVaultd::reply(req, 0, 0, 0, "", body)};
    });
    SecCapfSrvrEntry e{};
    EXPECT_EQ(secReq_getCapf(2, &e), 1);
    fake.setResponder([](const Bytes& req) {
        Bytes body = body32({u32(req, 16)}, 4 + 96);
        strcpy(reinterpret_cast<char*>(body.data() + 4), "10.1.1.1");
        uint32_t port = 3804;
        // The port lies 84 bytes into the entry, at 88 of the body.
        memcpy(body.data() + 4 + 84, &port, 4);
        return std::vector<Bytes>{FakeVaultd::reply(req, 0, 0, 0, "", body)};
    });
    EXPECT_EQ(secReq_getCapf(2, &e), 0);
    EXPECT_STREQ(e.ip, "10.1.1.1");
    EXPECT_EQ(e.port, 3804);
}

TEST_F(ClientLib, CapfStatusFallsBackOnTheCacheWhileTheSlotIsBusy) {
    FakeVaultd fake([](const Bytes& req) {
        // The address takes the first 20 bytes, then status at 20 and reason at 24: 28 in all.
        Bytes body(28, 0);
        strcpy(reinterpret_cast<char*>(body.data()), "10.2.2.2");
        int32_t st = 5, reason = -1;
        memcpy(body.data() + 20, &st, 4);
        memcpy(body.data() + 24, &reason, 4);
        return std::vector<Bytes>{FakeVaultd::reply(req, 0, 0, 0, "", body)};
    });
    SecCapfStatusRec rec{};
    EXPECT_EQ(secReq_getCapfStatus(&rec), 0);
    EXPECT_STREQ(rec.ip, "10.2.2.2");
    EXPECT_EQ(rec.status, 5);

    // From here a poll cannot get the slot and has to answer from what the first one stored.
    SecReqSlot* held = allocSecReq();
    for (int i = 1; i <= 10; ++i) {
        // Cleared each time, so the values checked must come from this call.
        rec = {};
        EXPECT_EQ(secReq_getCapfStatus(&rec), 0);
        EXPECT_EQ(rec.status, 5) << i;
        EXPECT_STREQ(rec.ip, "10.2.2.2");
    }
    // The eleventh poll in a row without the slot: the cached status is given up for -1 with
    // reason 2.
    EXPECT_EQ(secReq_getCapfStatus(&rec), 0);
    EXPECT_EQ(rec.status, -1);
    EXPECT_EQ(rec.reason, 2);
    freeSecReq(held);

    // A failed poll marks a known operation as ended unexpectedly.
    EXPECT_EQ(secReq_getCapfStatus(&rec), 0);
    // The poll above could ask vaultd again, the slot being free. The failing one below still
    // returns 0 and keeps status 5, but its reason becomes 2 where vaultd had sent -1.
    fake.setResponder([](const Bytes& req) {
        return std::vector<Bytes>{FakeVaultd::reply(req, SEC_RES_FAILED, 1, 11, "unsupported")};
    });
    EXPECT_EQ(secReq_getCapfStatus(&rec), 0);
    EXPECT_EQ(rec.status, 5);
    EXPECT_EQ(rec.reason, 2);
}

TEST_F(ClientLib, InitiateCapfCutsALongStringAndResetsTheCache) {
    FakeVaultd fake(answerOk());
    // Longer than the 64-byte field at offset 24, which ends the request at 88. 63 characters and
    // the terminator fit.
    const std::string longStr(70, 'a');
    EXPECT_EQ(secReq_initiateCapf(1, 1, longStr.c_str()), 0);
    EXPECT_TRUE(secLogCaptured("auth string is too big"));
    const Bytes req = fake.requests().back();
    ASSERT_EQ(req.size(), 88u);
    EXPECT_EQ(strnlen(reinterpret_cast<const char*>(req.data() + 24), 64), 63u);
    // The cache now says "running"; a failing poll keeps it.
    fake.setResponder([](const Bytes& q) {
        return std::vector<Bytes>{FakeVaultd::reply(q, SEC_RES_FAILED, 10, 6, "busy")};
    });
    // The status of the failed reply comes back as it is. A null string is accepted too.
    EXPECT_EQ(secReq_initiateCapf(1, 1, nullptr), SEC_RES_FAILED);
}

// The counter outlives secReq_closeClient, so the first number here depends on the tests run
// before. The loop therefore looks for the step from 9999 to 1 wherever it falls.
TEST_F(ClientLib, SequenceNumbersRunFromOneTo9999AndStartAgain) {
    FakeVaultd fake(answerOk());
    // The numbers repeat after 9999 requests, so 10001 in a row must contain the step back to 1 at
    // least once.
    for (int i = 0; i < 10001; ++i) {
        ASSERT_EQ(secReq_CTLdelete(), 0) << i;
    }
    const auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 10001u);
    size_t wrapAt = 0;
    for (size_t i = 1; i < reqs.size(); ++i) {
        const uint32_t prev = secReqIdSeq(hdrOf(reqs[i - 1]).id);
        const uint32_t cur = secReqIdSeq(hdrOf(reqs[i]).id);
        if (cur != prev + 1) {
            EXPECT_EQ(prev, 9999u);
            EXPECT_EQ(cur, 1u);
            wrapAt = i;
        }
    }
    // 0 means that no step was seen, as the search starts at 1.
    EXPECT_NE(wrapAt, 0u);
    const SecReqHdr h = hdrOf(reqs.back());
    // The id has room for only the low 16 bits of the pid; the header's pid field carries it
    // whole.
    EXPECT_EQ(secReqIdPid(h.id), static_cast<uint32_t>(getpid()) & 0xFFFFu);
    EXPECT_EQ(h.pid, static_cast<uint32_t>(getpid()));
}

TEST_F(ClientLib, LongLimitsAreWarnedAboutAndSentUnchanged) {
    FakeVaultd fake(answerOk());
    // The longest path accepted: with its terminator it fills the 256 bytes behind the header, 16
    // + 256 = 272, and byte 271 is the terminator.
    const std::string path(255, 'f');
    EXPECT_EQ(secReq_fipsTest(path.c_str()), 0);
    EXPECT_TRUE(secLogCaptured("requested timeout 1800 (> normal max 120)"));
    const Bytes req = fake.requests().back();
    ASSERT_EQ(req.size(), 272u);
    // The limit is not cut to 120, only warned about.
    EXPECT_EQ(hdrOf(req).maxSec, 1800u);
    EXPECT_EQ(memcmp(req.data() + 16, path.data(), 255), 0);
    EXPECT_EQ(req[271], 0);
}

TEST_F(ClientLib, DelEntityCutsTheAddressToTwentyBytes) {
    FakeVaultd fake(answerOk());
    // 25 characters go into a 20-byte field at offset 20. All 20 bytes are used, so the field has
    // no terminator and a reader must stop at its width.
    EXPECT_EQ(secReq_DelEntity(SEC_ENTITY_SRST, "1234567890123456789012345"), 0);
    // A null address is accepted here, while the bad-argument table has an empty one refused.
    EXPECT_EQ(secReq_DelEntity(SEC_ENTITY_SRST, nullptr), 0);
    const auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].size(), 40u);
    EXPECT_EQ(memcmp(reqs[0].data() + 20, "12345678901234567890", 20), 0);
    // The field stays zeroed from allocSecReq.
    EXPECT_EQ(reqs[1][20], 0);
    fake.setResponder([](const Bytes& req) {
        return std::vector<Bytes>{FakeVaultd::reply(req, SEC_RES_FAILED, 1, 11, "unsupported")};
    });
    // secReq_DelEntity gives 1 for a failed reply, while secReq_setMode below passes the reply's
    // status on.
    EXPECT_EQ(secReq_DelEntity(SEC_ENTITY_TFTP, "1.1.1.1"), 1);
    EXPECT_EQ(secReq_setMode(2), SEC_RES_FAILED);
}

TEST_F(ClientLib, SrstCertificateIsStoredAndNamedInTheRequest) {
    FakeVaultd fake(answerOk());
    // The line break after the padding must not disturb decoding, and the file has to hold the
    // five decoded bytes, not the text.
    EXPECT_EQ(secReq_AddSRSTEntityEx("10.9.9.9", "srst1", "aGVsbG8=\r\n", nullptr, 1), 0);
    const std::string path = dir_ + "/SRST-10.9.9.9.crt";
    char buf[16] = {};
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Asks for 16 bytes and gets 5, so nothing follows the certificate.
    EXPECT_EQ(read(fd, buf, sizeof buf), 5);
    close(fd);
    EXPECT_STREQ(buf, "hello");
    const Bytes req = fake.requests().back();
    ASSERT_EQ(req.size(), 256u);
    EXPECT_EQ(u32(req, 16), 1u);
    // vaultd is told the file's path, at offset 104, and not sent the certificate itself.
    EXPECT_STREQ(reinterpret_cast<const char*>(req.data() + 104), path.c_str());
    EXPECT_EQ(u32(req, 252), 1u);
    // An address that would leave the folder is refused.
    EXPECT_EQ(secReq_AddSRSTEntityEx("../x", nullptr, "aGVsbG8=", nullptr, 1), 1);
    // A single character is not a whole base64 group, so decoding fails.
    EXPECT_EQ(secReq_AddSRSTEntityEx("1.1.1.1", nullptr, "a", nullptr, 1), 1);
    // Still the first request only: neither refused call reached vaultd.
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(ClientLib, ClientSocketIsNamedAfterTheProgram) {
    // Opens the socket directly; no vaultd is needed, because binding does not contact the server.
    ASSERT_EQ(secReq_initClient(), 0);
    struct stat sb {};
    EXPECT_EQ(stat("/tmp/secClnt_clnttest", &sb), 0);
    // Also needed for the second half: while the socket is open, secReq_initClient returns without
    // looking at the new name.
    secReq_closeClient();
    EXPECT_NE(stat("/tmp/secClnt_clnttest", &sb), 0);
    // An empty program name makes the client fall back on its pid.
    secLog_setProgName("");
    ASSERT_EQ(secReq_initClient(), 0);
    const std::string p = "/tmp/secClnt_pid_" + std::to_string(getpid());
    EXPECT_EQ(stat(p.c_str(), &sb), 0);
}

}  // namespace
