/*
 * Runs the request server inside the test process, with its own directory tree, log capture and
 * application loop thread, and talks to it over Unix datagram sockets as a client would. The
 * fixture starts the server with a handler table in which three request types are replaced by
 * handlers that block, ignore cancellation or answer early, and a fourth has no handler. Those
 * handlers wait on one shared pipe, so a test decides when a worker may finish by writing one byte
 * per worker. The tests then check reply sizes, status codes, time limits, the cap on parallel
 * requests, and the files and flags left behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sec_apploop.h"
#include "sec_ctl.h"
#include "sec_err.h"
#include "sec_log.h"
#include "sec_kit.h"
#include "sec_log_capture.h"
#include "sec_req_handlers.h"
#include "sec_res.h"
#include "sec_rng.h"
#include "sec_srv.h"

namespace {

// The draws of these tests go through the real random wrapper: its error
// record and restart request must never reach the machine's own /etc or init.
class RngSandbox : public ::testing::Environment {
public:
    // If mkdtemp fails, dir_ keeps its default and the error file lands directly in /tmp, so the
    // draws still do not write to the real record.
    void SetUp() override {
        char tmpl[] = "/tmp/sec_srv_rng.XXXXXX";
        if (mkdtemp(tmpl))
            dir_ = tmpl;
        file_ = dir_ + "/rng_errors";
        secRng_setErrorFile(file_.c_str());
        // The replacement restarts nothing and reports failure with -1, so a failing random draw
        // cannot bring down the machine that runs the tests.
        secRng_setRestart([] { return -1; });
    }
    void TearDown() override {
        unlink(file_.c_str());
        rmdir(dir_.c_str());
    }

private:
    std::string dir_ = "/tmp";
    std::string file_;
};
// Registered during static initialisation, so the redirection is in place before the first test
// runs. GoogleTest takes ownership of the object and deletes it, so nothing here may free it.
const auto* const kRngSandbox = ::testing::AddGlobalTestEnvironment(new RngSandbox);

// Before anything of the crypto kit allocates.
const int gPoolInstalled = secRes_installPool();

// Shared by the three replacement handlers: they read from end 0 and the test writes to end 1. One
// byte releases one waiting worker, so eight blocked requests need eight bytes. SetUp makes a
// fresh pair for each test, so leftover bytes do not carry over.
int gBlockPipe[2] = {-1, -1};
std::atomic<int> gLateDone{0};

// Waits for a byte on the pipe: a cancellation point, as a real handler's
// blocking call would be.
void blockingHandler(SecReqCtx& ctx) {
    char c = 0;
    if (read(gBlockPipe[0], &c, 1) == 1)
        secReq_setResult(ctx, SEC_RES_OK, SEC_ERR_NONE, 0, "");
}

// Cannot be cancelled: waits for the test's go past its limit, then answers.
void lateHandler(SecReqCtx& ctx) {
    int old = 0;
    // With cancellation off, the server's cancel at the time limit stays pending, and the handler
    // is sure to reach its result after the abort. Without this line read() would end the thread,
    // just as in blockingHandler.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    char c = 0;
    (void)!read(gBlockPipe[0], &c, 1);
    secReq_setResult(ctx, SEC_RES_OK, SEC_ERR_NONE, 0, "late");
    gLateDone = 1;
    pthread_setcancelstate(old, nullptr);
}

std::atomic<int> gEarlyRc{-1};
std::atomic<int> gEarlyAgain{-1};

// Answers at once, then goes on until the test's go.
void earlyHandler(SecReqCtx& ctx) {
    secReq_setResult(ctx, SEC_RES_OK, SEC_ERR_NONE, 0, "early");
    // The first call sends the reply while the handler is still running and the second finds it
    // already sent. The test expects 0 and then 1, so the two results are kept in separate
    // globals.
    gEarlyRc = secReq_replyNow(ctx);
    gEarlyAgain = secReq_replyNow(ctx);
    char c = 0;
    (void)!read(gBlockPipe[0], &c, 1);
    // Sets a different result after the reply has gone out. The client must not see it, which the
    // test checks by waiting for a second datagram that does not come.
    secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, 0, "late");
}

SecHandlerTable testTable() {
    // Starts from a copy of the default table, so types that are not replaced below run their real
    // handlers and the shared default stays unchanged.
    SecHandlerTable t = *secReq_defaultHandlers();
    t.handlers[SEC_REQ_VERIFY_FILE] = blockingHandler;
    t.handlers[SEC_REQ_CERT_INFO] = lateHandler;
    t.handlers[SEC_REQ_CAPF_CANCEL] = earlyHandler;
    t.handlers[SEC_REQ_CAPF_START] = nullptr;   // a slot without a handler
    return t;
}
const SecHandlerTable gTable = testTable();

// One received datagram. len keeps recv's return value, so -1 means that nothing arrived in time.
// The buffer starts zeroed, so hdr() then yields an all-zero header instead of stale bytes.
struct Reply {
    ssize_t len = -1;
    unsigned char buf[kSecRepMaxLen] = {};
    SecRepHdr hdr() const {
        // Copied out instead of cast, because a byte buffer has no guaranteed alignment for the
        // header's 32-bit fields.
        SecRepHdr h{};
        memcpy(&h, buf, sizeof h);
        return h;
    }
};

// Brings up a complete server per test and takes it down again. The test thread plays the client
// while loop_ runs appLoop, so state that handlers share with a test is atomic or goes through the
// pipe.
class ReqServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(gPoolInstalled, 0);
        char tmpl[] = "/tmp/reqsrvXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        secLog_setTestSink(secLogCaptureSink);
        secSetSyslog(1);
        secLogCaptureClear();
        // The roots must point into the temporary directory before initResources runs, since that
        // call creates the directory tree and reads stored credentials beneath them.
        secRes_setRoots((dir_ + "/flash0sec").c_str(), (dir_ + "/varsec").c_str());
        setEmemSize(1024);  // vaultd's default: the TLS context takes about half of it
        ASSERT_EQ(initResources(), 0);
        ASSERT_EQ(pipe(gBlockPipe), 0);
        secLoop_setCmdPath((dir_ + "/cmd").c_str());
        secLoop_setExitMode(LOOP_EXIT_NONE);
        ASSERT_EQ(secLoop_init(), 0);
        srvPath_ = dir_ + "/srv";
        ASSERT_EQ(initReqSrvr(srvPath_.c_str(), &gTable), 0);
        // Started last, when the pipe, the loop and the server socket exist, so no request can be
        // dispatched to a handler that would read from an unopened pipe.
        loop_ = std::thread([] { appLoop(); });
    }
    void TearDown() override {
        // Release any blocked worker, then stop.
        for (int i = 0; i < 16; ++i)
            (void)!write(gBlockPipe[1], "x", 1);
        // Waits up to 400 * 5 ms = 2 s for the workers to finish. They must be gone before the
        // pipe is closed below, because a worker still in read() would be using that descriptor.
        for (int i = 0; i < 400 && secSrv_numActive() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The loop is asked to stop and joined before the server is cleaned up, so cleanup does
        // not run beside callbacks of the loop thread.
        secLoop_requestExit();
        loop_.join();
        cleanupReqSrvr();
        secLoop_cleanup(0);
        close(gBlockPipe[0]);
        close(gBlockPipe[1]);
        for (int fd : clients_)
            close(fd);
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(system(cmd.c_str()), 0);
        secLog_setTestSink(nullptr);
        secSetSyslog(0);
    }
    int client() {
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The number of clients so far makes the name unique: clnt_0, then clnt_1. The socket has
        // to be bound, because a datagram server can reply only to a sender that has an address.
        snprintf(a.sun_path, sizeof a.sun_path, "%s/clnt_%zu", dir_.c_str(), clients_.size());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        clients_.push_back(fd);
        return fd;
    }
    void send(int fd, const void* msg, size_t len) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", srvPath_.c_str());
        ASSERT_EQ(sendto(fd, msg, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                  static_cast<ssize_t>(len));
    }
    // A timeout is an expected outcome here: tests call this with a short limit to show that no
    // further reply comes. The limit is split for timeval, so 1800 ms becomes 1 s and 800000 us.
    Reply recv(int fd, int timeoutMs = 5000) {
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        Reply r;
        r.len = ::recv(fd, r.buf, sizeof r.buf, 0);
        return r;
    }
    static SecReqHdr hdr(uint8_t type, uint32_t maxSec = 0) {
        SecReqHdr h{};
        h.type = type;
        // Puts the low 16 bits of the pid above a 14-bit counter that starts at 7. For pid 1000
        // that is 1000 * 16384 + 7 = 16384007. Tests can add small numbers to the id without
        // touching the pid part.
        h.id = (static_cast<uint32_t>(getpid() & 0xFFFF) << 14) | 7;
        h.pid = static_cast<uint32_t>(getpid());
        h.maxSec = maxSec;
        return h;
    }
    std::string dir_;
    std::string srvPath_;
    std::vector<int> clients_;
    std::thread loop_;
};

// The length is asserted first: on a mismatch the function returns, and the header fields of a
// missing or foreign reply are not compared. The ASSERT leaves this helper alone, so the calling
// test goes on.
void expectRep(const Reply& r, ssize_t len, uint8_t status, uint32_t cls, uint32_t sub,
               const char* desc) {
    ASSERT_EQ(r.len, len) << static_cast<int>(r.hdr().status) << " " << r.hdr().errClass << "/" << r.hdr().subcode << " " << r.hdr().desc;
    const SecRepHdr h = r.hdr();
    EXPECT_EQ(h.status, status);
    EXPECT_EQ(h.errClass, cls);
    EXPECT_EQ(h.subcode, sub);
    EXPECT_STREQ(h.desc, desc);
}

// The cases cover a header one byte short (15), full headers with types 24, 0 and 255 that the
// server does not accept, and a single byte. Since the type is the first byte, even the one-byte
// datagram gets it echoed.
TEST_F(ReqServer, MalformedDatagramsGetTheBadRequestReply) {
    struct Case {
        size_t len;
        uint8_t type;
    } cases[] = {{15, SEC_REQ_LOOKUP_SRVR}, {16, 24}, {16, 0}, {20, 255}, {1, 4}};
    const int c = client();
    for (const Case& k : cases) {
        unsigned char msg[32] = {};
        SecReqHdr h = hdr(k.type);
        memcpy(msg, &h, sizeof h);
        send(c, msg, k.len);
        const Reply r = recv(c);
        expectRep(r, 84, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_REQ, "bad request");
        EXPECT_EQ(r.hdr().type, k.type) << k.len;
        // The id is echoed as far as the datagram held it.
        if (k.len >= 8) {
            EXPECT_EQ(r.hdr().id, h.id);
        }
    }
    EXPECT_TRUE(secLogCaptured("bad req, clnt<"));
}

// Ten bytes above the maximum with an otherwise valid header, so length is the one thing wrong.
// The server has to notice the excess instead of handling a truncated datagram as a good request.
TEST_F(ReqServer, AnOverLongDatagramIsABadRequest) {
    std::vector<unsigned char> msg(kSecReqMaxLen + 10, 0);
    SecReqHdr h = hdr(SEC_REQ_LOOKUP_SRVR);
    memcpy(msg.data(), &h, sizeof h);
    const int c = client();
    send(c, msg.data(), msg.size());
    expectRep(recv(c), 84, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_REQ, "bad request");
}

// SEC_REQ_CAPF_START is a valid type whose slot testTable sets to null. The refusal has to come
// from the empty slot with its own subcode, different from the one for malformed datagrams.
TEST_F(ReqServer, TypesWithoutAHandlerAreRefusedAsUnsupported) {
    const int c = client();
    const SecReqHdr h = hdr(SEC_REQ_CAPF_START);
    send(c, &h, sizeof h);
    const Reply r = recv(c);
    ASSERT_EQ(r.len, 84);
    EXPECT_EQ(r.hdr().status, SEC_RES_FAILED);
    EXPECT_EQ(r.hdr().errClass, SEC_ERR_INTERNAL);
    EXPECT_EQ(r.hdr().subcode, SEC_INTERNAL_UNSUPPORTED);
    EXPECT_NE(std::string(r.hdr().desc).find("not supported"), std::string::npos);
}

// Eight workers block in read(), so the first reply to arrive is the refusal of the ninth request.
// Its id is the base plus 8, because i runs from 0 to 8.
TEST_F(ReqServer, TheNinthConcurrentRequestGetsNoResource) {
    const int c = client();
    for (int i = 0; i < 9; ++i) {
        SecReqHdr h = hdr(SEC_REQ_VERIFY_FILE);
        h.id += static_cast<uint32_t>(i);
        send(c, &h, sizeof h);
    }
    const Reply r = recv(c);
    expectRep(r, 84, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_NO_RESOURCE,
              "too many active requests");
    EXPECT_EQ(r.hdr().id, hdr(0).id + 8);
    EXPECT_EQ(secSrv_numActive(), 8);
    // The eight go on and answer once released.
    ASSERT_EQ(write(gBlockPipe[1], "xxxxxxxx", 8), 8);
    for (int i = 0; i < 8; ++i) {
        const Reply ok = recv(c);
        ASSERT_EQ(ok.len, 84);
        EXPECT_EQ(ok.hdr().status, SEC_RES_OK);
    }
}

// The limit is 1 s and the handler ignores cancellation. The client gets the abort reply at the
// limit, while the entry stays active until the handler returns; its late result must then be
// dropped.
TEST_F(ReqServer, ARequestPastItsLimitIsAbortedAndGetsNoLateReply) {
    const int c = client();
    gLateDone = 0;
    const SecReqHdr h = hdr(SEC_REQ_CERT_INFO, 1);
    unsigned char msg[20] = {};
    memcpy(msg, &h, sizeof h);
    send(c, msg, sizeof msg);
    const Reply r = recv(c);
    expectRep(r, 84, SEC_RES_ABORTED, SEC_ERR_INTERNAL, SEC_INTERNAL_TIMEOUT, "request timeout");
    // The handler finishes after the abort; its entry is freed and nothing
    // more reaches the client.
    ASSERT_EQ(write(gBlockPipe[1], "x", 1), 1);
    // Polls for up to 1000 * 5 ms = 5 s, because the worker's entry is freed on another thread
    // some time after the byte is written.
    for (int i = 0; i < 1000 && secSrv_numActive() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(gLateDone.load(), 1);
    EXPECT_EQ(secSrv_numActive(), 0);
    EXPECT_EQ(recv(c, 300).len, -1);
    EXPECT_TRUE(secLogCaptured("req previously aborted, not responding"));
}

// Once a reply is out, the time limit no longer applies to the worker. The 1800 ms wait goes past
// the 1 s limit, and the request must still count as active with no abort logged.
TEST_F(ReqServer, AnEarlyReplyGoesOutAtOnceAndTheWorkAfterItOutlivesTheLimit) {
    const int c = client();
    const SecReqHdr h = hdr(SEC_REQ_CAPF_CANCEL, 1);
    send(c, &h, sizeof h);
    expectRep(recv(c), 84, SEC_RES_OK, SEC_ERR_NONE, 0, "early");
    // Past the 1 s limit the worker still runs: no abort, no cancel.
    EXPECT_EQ(recv(c, 1800).len, -1);
    EXPECT_EQ(gEarlyRc.load(), 0);
    EXPECT_EQ(gEarlyAgain.load(), 1);   // answered once only
    EXPECT_EQ(secSrv_numActive(), 1);
    ASSERT_EQ(write(gBlockPipe[1], "x", 1), 1);
    for (int i = 0; i < 1000 && secSrv_numActive() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(secSrv_numActive(), 0);
    EXPECT_EQ(recv(c, 300).len, -1);
    EXPECT_FALSE(secLogCaptured("req timeout, aborting"));
}

// No byte is written to the pipe, so the worker can end only through cancellation inside read().
// The active count falling to 0 shows that a cancelled thread gives its entry back too.
TEST_F(ReqServer, ABlockedRequestPastItsLimitIsCancelled) {
    const int c = client();
    const SecReqHdr h = hdr(SEC_REQ_VERIFY_FILE, 1);
    send(c, &h, sizeof h);
    expectRep(recv(c), 84, SEC_RES_ABORTED, SEC_ERR_INTERNAL, SEC_INTERNAL_TIMEOUT,
              "request timeout");
    EXPECT_TRUE(secLogCaptured("aborting req thread"));
    for (int i = 0; i < 200 && secSrv_numActive() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(secSrv_numActive(), 0);
    EXPECT_EQ(recv(c, 300).len, -1);
}

// The struct is zeroed first and snprintf cuts an over-long name, so the name field is terminated
// and carries no stray bytes into the datagram.
SecLookupReq lookupReq(uint32_t type, const char* name) {
    SecLookupReq rq{};
    rq.hdr.type = SEC_REQ_LOOKUP_SRVR;
    rq.hdr.id = 42;
    rq.srvrType = type;
    snprintf(rq.name, sizeof rq.name, "%s", name);
    return rq;
}

TEST_F(ReqServer, LookupAnswersNonSecureWithoutATrustList) {
    struct Case {
        uint32_t type;
        const char* name;
    } cases[] = {{SEC_SRVR_HVM, "10.1.2.3"}, {SEC_SRVR_TFTP, "tftp.example"},
                 {SEC_SRVR_CAPF, "10.1.2.4"}, {SEC_SRVR_SRST, "10.1.2.5"}};
    const int c = client();
    for (const Case& k : cases) {
        const SecLookupReq rq = lookupReq(k.type, k.name);
        send(c, &rq, sizeof rq);
        const Reply r = recv(c);
        expectRep(r, 156, SEC_RES_OK, SEC_ERR_NONE, 0, "");
        SecLookupRep rep{};
        memcpy(&rep, r.buf, sizeof rep);
        EXPECT_EQ(rep.result, SEC_RES_NONSECURE) << k.name;
        EXPECT_EQ(rep.srvrType, k.type);
        EXPECT_STREQ(rep.name, k.name);
    }
    EXPECT_TRUE(secLogCaptured("** no CTL, assume HVM 10.1.2.3 NONSECURE"));
    EXPECT_TRUE(secLogCaptured("no CTL, treat SRST as non-secure"));
}

// An unsuitable type and an empty name get a full lookup reply of 156 bytes with the error in its
// header. A request one byte short is refused earlier, on its size, and gets the short 84-byte
// reply.
TEST_F(ReqServer, LookupRefusesBadTypesNamesAndSizes) {
    const int c = client();
    SecLookupReq rq = lookupReq(SEC_SRVR_HTTPS, "10.1.2.3");
    send(c, &rq, sizeof rq);
    Reply r = recv(c);
    expectRep(r, 156, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "bad name or type");
    rq = lookupReq(SEC_SRVR_HVM, "");
    send(c, &rq, sizeof rq);
    expectRep(recv(c), 156, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG,
              "bad name or type");
    rq = lookupReq(SEC_SRVR_HVM, "10.1.2.3");
    send(c, &rq, sizeof rq - 1);
    expectRep(recv(c), 84, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_REQ, "bad req size");
}

// A request for 1000 bytes is not refused: the reply reports a count of 256. A count of 0 is an
// error instead.
TEST_F(ReqServer, RandomBytesAreCappedAtTwoHundredFiftySixAndNeverLogged) {
    const int c = client();
    SecRandReq rq{};
    rq.hdr.type = SEC_REQ_RAND_BYTES;
    rq.count = 1000;
    send(c, &rq, sizeof rq);
    Reply r = recv(c);
    expectRep(r, 344, SEC_RES_OK, SEC_ERR_NONE, 0, "");
    SecRandRep rep{};
    memcpy(&rep, r.buf, sizeof rep);
    EXPECT_EQ(rep.count, 256u);
    EXPECT_TRUE(secLogCaptured("rand data is not printed"));
    // The dump line for a reply of this size must be absent, because the random bytes may end up
    // as key material in the client and must not reach the log.
    EXPECT_FALSE(secLogCaptured("REP DUMP (344 b)"));
    rq.count = 0;
    send(c, &rq, sizeof rq);
    expectRep(recv(c), 84, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "invalid len");
}

// Two refusals with different causes: mode 1 of the known modes fails in the setter for lack of a
// trust list, while the value 3 is rejected as an argument. Mode NONE needs no list and leaves its
// flag file.
TEST_F(ReqServer, SetModeRefusesAuthWithoutATrustList) {
    const int c = client();
    SecModeReq rq{};
    rq.hdr.type = SEC_REQ_SET_MODE;
    rq.mode = SEC_MODE_AUTH;
    send(c, &rq, sizeof rq);
    expectRep(recv(c), 84, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_UNKNOWN_ERR,
              "error in setting sec mode");
    rq.mode = 3;
    send(c, &rq, sizeof rq);
    expectRep(recv(c), 84, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "invalid mode");
    rq.mode = SEC_MODE_NONE;
    send(c, &rq, sizeof rq);
    expectRep(recv(c), 84, SEC_RES_OK, SEC_ERR_NONE, 0, "");
    EXPECT_EQ(access((dir_ + "/varsec/secModeNone").c_str(), F_OK), 0);
    EXPECT_EQ(getSecMode(), SEC_MODE_NONE);
}

// The block held leaves at most kSecReqMinFreeBytes - 100 bytes free, just under the threshold.
// The request itself is valid, and sending the same one again after the block is freed must
// succeed.
TEST_F(ReqServer, ALowPoolRefusesRequestsUntilMemoryIsBack) {
    const size_t free = secRes_poolFree();
    ASSERT_GT(free, kSecReqMinFreeBytes);
    // Held by the kit's own allocator, so the pool sees it.
    void* hold = secKit_malloc(free - kSecReqMinFreeBytes + 100);
    ASSERT_NE(hold, nullptr);
    EXPECT_LT(secRes_poolFree(), kSecReqMinFreeBytes);
    const int c = client();
    SecRandReq rq{};
    rq.hdr.type = SEC_REQ_RAND_BYTES;
    rq.hdr.id = 99;
    rq.count = 16;
    send(c, &rq, sizeof rq);
    const Reply r = recv(c);
    expectRep(r, 84, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_NO_RESOURCE,
              "not enought memory");
    EXPECT_EQ(r.hdr().id, 99u);
    EXPECT_TRUE(secLogCaptured("not enough memory to handle request"));
    secKit_free(hold);
    send(c, &rq, sizeof rq);
    expectRep(recv(c), 344, SEC_RES_OK, SEC_ERR_NONE, 0, "");
}

// Both ends of the range are tried: 100 is raised to 128 and 4096 is lowered to 1024. SetUp sets
// the size again for the next test, so the change does not spread.
TEST_F(ReqServer, PoolSizesAreClamped) {
    setEmemSize(100);
    EXPECT_EQ(getEmemSize(), 128);
    setEmemSize(4096);
    EXPECT_EQ(getEmemSize(), 1024);
    EXPECT_TRUE(secLogCaptured("specified buf too small (100 kb), setting to 128 kb"));
    EXPECT_TRUE(secLogCaptured("specified buf too big (4096 kb), setting to 1024 kb"));
}

TEST_F(ReqServer, TheSocketIsRootOnly) {
    struct stat sb {};
    ASSERT_EQ(stat(srvPath_.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    // mkdtemp makes the directory 0700, which alone would stop the child with EACCES. Opening it
    // up ensures that the refusal comes from the mode of the socket.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    const pid_t child = fork();
    if (child == 0) {
        // The group goes first, because after giving up the user id the process may no longer
        // change its group. This needs root: otherwise the child exits with 3 and the test fails.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(3);
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", srvPath_.c_str());
        const SecReqHdr h = hdr(SEC_REQ_RAND_BYTES);
        const ssize_t n = sendto(fd, &h, sizeof h, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        _exit(n < 0 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Cleanup is called while the loop still runs and a worker is blocked. The wait before it makes
// sure that the request was picked up, since a datagram still queued would have no worker to
// abort.
TEST_F(ReqServer, CleanupAbortsRunningRequestsAndUnlinksTheSocket) {
    const int c = client();
    const SecReqHdr h = hdr(SEC_REQ_VERIFY_FILE);
    send(c, &h, sizeof h);
    for (int i = 0; i < 200 && secSrv_numActive() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    secLoop_setExitMode(LOOP_EXIT_SOFT);
    cleanupReqSrvr();
    expectRep(recv(c), 84, SEC_RES_ABORTED, SEC_ERR_INTERNAL, SEC_INTERNAL_ERR_EXIT, "srvr exit");
    EXPECT_NE(access(srvPath_.c_str(), F_OK), 0);
}

}  // namespace

namespace {

// Calls the setter directly. The order matters: NONE is set first so that there is a flag file
// which the three refused calls could wrongly remove or replace.
TEST_F(ReqServer, ARefusedModeLeavesTheFlagFilesAsTheyWere) {
    const std::string none = dir_ + "/varsec/secModeNone";
    const std::string auth = dir_ + "/varsec/secModeAuth";
    ASSERT_EQ(setSecMode(SEC_MODE_NONE), 0);
    ASSERT_EQ(access(none.c_str(), F_OK), 0);
    EXPECT_EQ(setSecMode(SEC_MODE_AUTH), 1);
    EXPECT_EQ(setSecMode(SEC_MODE_ENCR), 1);
    EXPECT_EQ(setSecMode(3), 1);
    EXPECT_TRUE(secLogCaptured(" ** phone has no CTL **  can't set sec mode to AUTH"));
    EXPECT_TRUE(secLogCaptured("unknown sec mode specified, can't set"));
    EXPECT_EQ(access(none.c_str(), F_OK), 0);
    EXPECT_NE(access(auth.c_str(), F_OK), 0);
    EXPECT_EQ(getSecMode(), SEC_MODE_NONE);
    resetSecMode();
    EXPECT_NE(access(none.c_str(), F_OK), 0);
}

// Moving from AUTH to ENCR must swap the flag files, so that one mode is on record at a time.
// initCTL then finds no list in the fresh tree and undoes both the state and the mode.
TEST_F(ReqServer, TheModeFollowsTheTrustListStateTheTrustListServiceSets) {
    // The mode setter reads the state that the trust-list service writes.
    const std::string auth = dir_ + "/varsec/secModeAuth";
    const std::string encr = dir_ + "/varsec/secModeEncr";
    ctlStateSet(CTL_STATE_INSTALLED);
    EXPECT_EQ(ctlState(), CTL_STATE_INSTALLED);
    ASSERT_EQ(setSecMode(SEC_MODE_AUTH), 0);
    EXPECT_EQ(access(auth.c_str(), F_OK), 0);
    ASSERT_EQ(setSecMode(SEC_MODE_ENCR), 0);
    EXPECT_EQ(access(encr.c_str(), F_OK), 0);
    EXPECT_NE(access(auth.c_str(), F_OK), 0);
    EXPECT_EQ(getSecMode(), SEC_MODE_ENCR);
    ctlStateSet(7);
    EXPECT_EQ(ctlState(), CTL_STATE_INSTALLED) << "values above 2 are ignored";

    // A start that finds no trust list clears the state and resets the mode.
    EXPECT_EQ(initCTL(), SEC_RES_FAILED_NO_CTL);
    EXPECT_EQ(ctlState(), CTL_STATE_NONE);
    EXPECT_EQ(getSecMode(), SEC_MODE_NONE);
    EXPECT_NE(access(encr.c_str(), F_OK), 0);
    EXPECT_EQ(setSecMode(SEC_MODE_AUTH), 1);
}

// SetUp creates just the temporary directory itself, so the five directories checked here, the two
// roots among them, come from starting the server's resources.
TEST_F(ReqServer, TheDirectoryTreeIsMadeWithItsModes) {
    for (const char* d : {"/flash0sec", "/varsec", "/flash0sec/ctl", "/flash0sec/lsc0",
                          "/flash0sec/misc"}) {
        struct stat sb {};
        ASSERT_EQ(stat((dir_ + d).c_str(), &sb), 0) << d;
        EXPECT_TRUE(S_ISDIR(sb.st_mode));
        EXPECT_EQ(sb.st_mode & 0777, 0755u) << d;
    }
}

}  // namespace
