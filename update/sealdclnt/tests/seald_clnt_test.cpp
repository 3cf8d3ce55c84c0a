// The client against a stand-in server thread on a private queue (each case
// in its own IPC namespace): results, limits and the queue going away.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "seald_clnt.h"

namespace {

// Time moves only when the client sleeps, so long limits run out at once. The value carries over
// between cases, which therefore measure from their own start.
std::atomic<long> gVirtualMs{0};
long virtualNow() { return gVirtualMs.load(); }
void virtualSleep(long ms) { gVirtualMs += ms; }

// What the stand-in server does with a request: fill the reply (return true
// to send it) or drop it.
using Answer = std::function<bool(const SealdMsg& req, SealdMsg& rep)>;

// Gives each case its own key file and, on demand, a queue with a server thread. The client's
// state is process-wide, so SetUp and TearDown reset path, clock and limit between cases.
class SealdClnt : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sealdq-XXXXXX";
        // The file has to exist because ftok derives the key from it; its content is not used, so
        // the descriptor is closed at once.
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
        seald_setQueuePath(path_.c_str());
        // Zero selects the default limit again, undoing what an earlier case set.
        seald_setReplyLimitMs(0);
        seald_setClock(nullptr, nullptr);
    }
    void TearDown() override {
        // Must precede the join: the server thread blocks in msgrcv, and removing the queue is
        // what makes it return.
        if (qid_ >= 0)
            msgctl(qid_, IPC_RMID, nullptr);
        if (server_.joinable())
            server_.join();
        seald_setQueuePath(nullptr);
        seald_setClock(nullptr, nullptr);
        unlink(path_.c_str());
    }
    void makeQueue() {
        qid_ = msgget(ftok(path_.c_str(), 0), IPC_CREAT | IPC_EXCL | 0600);
        ASSERT_GE(qid_, 0);
    }
    void serve(Answer answer) {
        // The queue is made before the thread starts, so a request can be sent as soon as serve()
        // returns.
        makeQueue();
        // The thread gets its own copy because a case may set qid_ to -1 while the thread still
        // runs.
        int q = qid_;
        server_ = std::thread([q, answer] {
            for (;;) {
                SealdMsg req{};
                // Selecting on the server's id leaves replies, which travel on the same queue, for
                // the client.
                if (msgrcv(q, &req, kSealdBodyBytes, SEALD_SERVER_ID, 0) < 0) {
                    if (errno == EINTR)
                        continue;
                    return;  // the queue is gone: the case ends
                }
                SealdMsg rep{};
                rep.mtype = req.src;
                rep.dst = req.src;
                rep.src = SEALD_SERVER_ID;
                rep.xid = req.xid;
                // By default the answer has the type right after its request's; the case's
                // function runs later and can override it.
                rep.type = req.type + 1;
                if (answer(req, rep))
                    msgsnd(q, &rep, kSealdBodyBytes, 0);
            }
        });
    }
    long queued() {
        msqid_ds ds{};
        msgctl(qid_, IPC_STAT, &ds);
        return static_cast<long>(ds.msg_qnum);
    }
    std::string path_;
    int qid_ = -1;
    std::thread server_;
};

}  // namespace

TEST_F(SealdClnt, NoServerGivesNotActiveFromEveryRequest) {
    int len = 0;
    uint8_t buf[32];
    // The key file exists but no queue does, so the failure comes from msgget as 100 rather than
    // from ftok as an errno.
    EXPECT_EQ(seald_verify("/flash0/load.sgn", &len), SEALD_ERR_NOT_ACTIVE);
    EXPECT_EQ(len, -1);
    EXPECT_EQ(seald_commonKeyVfy("/flash0/load.sgn", &len), SEALD_ERR_NOT_ACTIVE);
    EXPECT_EQ(seald_checkHdr("/flash0/load.sgn", &len), SEALD_ERR_NOT_ACTIVE);
    // The earlier calls left -1 here, which seald_getHash would refuse as too small a buffer.
    len = sizeof buf;
    EXPECT_EQ(seald_getHash("/flash0/load.sgn", SEALD_HASH_SHA1, buf, &len), SEALD_ERR_NOT_ACTIVE);
}

TEST_F(SealdClnt, BadParametersTouchNoQueue) {
    makeQueue();
    int len = 0;
    uint8_t buf[32];
    EXPECT_EQ(seald_verify(std::string(128, 'p').c_str(), &len), SEALD_ERR_BAD_PARAMS);
    EXPECT_EQ(seald_verify(nullptr, &len), SEALD_ERR_BAD_PARAMS);
    EXPECT_EQ(seald_verify("/x", nullptr), SEALD_ERR_BAD_PARAMS);
    len = 16;
    EXPECT_EQ(seald_getHash("/x", SEALD_HASH_SHA1, buf, &len), SEALD_ERR_BAD_PARAMS);
    // A queue was there to send to, so a count of zero shows the calls failed before sending.
    EXPECT_EQ(queued(), 0);
}

TEST_F(SealdClnt, RequestsCarryTheirFieldsAndRepliesTheirValues) {
    serve([](const SealdMsg& req, SealdMsg& rep) {
        EXPECT_EQ(req.dst, SEALD_SERVER_ID);
        // Server thread and client share one process, so getpid() gives the client's pid here.
        EXPECT_EQ(req.src, static_cast<int32_t>(getpid()) + SEALD_CLIENT_ID_BASE);
        EXPECT_STREQ(req.u.req.path, "/flash0/load.sgn");
        rep.u.rep.status = 0;
        if (req.type == SEALD_GETHASH_REQ) {
            rep.u.rep.value = 20;
            for (int i = 0; i < 20; ++i)
                rep.u.rep.hash[i] = static_cast<uint8_t>(i + 1);
        } else {
            // Adding the key argument tells the two verify calls apart: 260 for the platform key,
            // 261 for the common one.
            rep.u.rep.value = req.type == SEALD_VERIFY_REQ ? 260 + req.u.req.arg : 256;
        }
        return true;
    });
    int len = 0;
    EXPECT_EQ(seald_verify("/flash0/load.sgn", &len), 0);
    EXPECT_EQ(len, 260);
    EXPECT_EQ(seald_commonKeyVfy("/flash0/load.sgn", &len), 0);
    EXPECT_EQ(len, 261);
    EXPECT_EQ(seald_checkHdr("/flash0/load.sgn", &len), 0);
    EXPECT_EQ(len, 256);
    uint8_t buf[32] = {};
    len = sizeof buf;
    EXPECT_EQ(seald_getHash("/flash0/load.sgn", SEALD_HASH_SHA1, buf, &len), 0);
    EXPECT_EQ(len, 20);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[19], 20);
}

TEST_F(SealdClnt, ReplyTypesStatusesAndXids) {
    // One row per reply: what the server changes in it, then the code and length seald_verify
    // should give. The stale xid row carries a valid type and the value 260, yet expects -1, since
    // a dropped reply must not hand out its value.
    struct Case {
        const char* what;
        int32_t type;  // 0: the request's reply type
        int32_t status, value, xidDelta;
        int want, wantLen;
    } cases[] = {
        {"file not found", 0, 123, -1, 0, 123, -1},
        {"bad request notify", SEALD_BADREQ_NOTIFY, 0, 0, 0, SEALD_ERR_BAD_REQ, -1},
        {"another type", SEALD_CHKHDR_REP, 0, 100, 0, SEALD_ERR_BAD_REP, -1},
        {"stale xid", 0, 0, 260, -1, SEALD_ERR_BAD_XID, -1},
    };
    // Set by the test before each request, read by the server thread after it.
    static std::atomic<const Case*> current{nullptr};
    serve([](const SealdMsg& req, SealdMsg& rep) {
        const Case* c = current.load();
        if (c->type)
            rep.type = c->type;
        rep.u.rep.status = c->status;
        rep.u.rep.value = c->value;
        rep.xid = req.xid + c->xidDelta;
        return true;
    });
    for (const Case& c : cases) {
        current.store(&c);
        int len = 0;
        EXPECT_EQ(seald_verify("/flash0/load.sgn", &len), c.want) << c.what;
        EXPECT_EQ(len, c.wantLen) << c.what;
    }
}

TEST_F(SealdClnt, NoReplyIsBoundedAndAQueueRemovedEndsTheWaitAtOnce) {
    serve([](const SealdMsg&, SealdMsg&) { return false; });
    seald_setClock(virtualNow, virtualSleep);
    seald_setReplyLimitMs(2'000);
    const long start = gVirtualMs;
    int len = 0;
    EXPECT_EQ(seald_verify("/flash0/load.sgn", &len), SEALD_ERR_TIMEOUT);
    EXPECT_GE(gVirtualMs - start, 2'000);
    // Polls are 10 ms apart, so the wait should end at 2000 ms; the margin allows a few polls
    // more.
    EXPECT_LT(gVirtualMs - start, 2'100);

    // seald killed with the request waiting: the queue goes, the wait ends.
    seald_setClock(nullptr, nullptr);
    // The remover sleeps in real time, so the real clock is needed. The limit is far above its 100
    // ms, so EIDRM can't be confused with a timeout.
    seald_setReplyLimitMs(60'000);
    std::thread remover([this] {
        usleep(100'000);
        msgctl(qid_, IPC_RMID, nullptr);
    });
    EXPECT_EQ(seald_verify("/flash0/load.sgn", &len), EIDRM);
    remover.join();
    // The queue is already gone, so TearDown has nothing to remove.
    qid_ = -1;
}

// A program told to stop (its abort check turns true) leaves the wait at the
// next poll, long before the bound.
int gStopAfter = -1;  // polls left before the stop; the test's thread only
// From 3 it answers 0 three times and 1 on the fourth call, then stays at -1, which means off.
int stopSoon() { return gStopAfter >= 0 && gStopAfter-- == 0; }

TEST_F(SealdClnt, AStopEndsTheWaitAtTheNextPoll) {
    serve([](const SealdMsg&, SealdMsg&) { return false; });
    seald_setClock(virtualNow, virtualSleep);
    seald_setReplyLimitMs(60'000);
    gStopAfter = 3;
    seald_setAbortCheck(stopSoon);
    const long start = gVirtualMs;
    int len = 0;
    EXPECT_EQ(seald_verify("/flash0/load.sgn", &len), EINTR);
    EXPECT_LT(gVirtualMs - start, 1'000);
    // The fixture does not reset the abort check, so it would stay set for later cases.
    seald_setAbortCheck(nullptr);
    gStopAfter = -1;
}

TEST_F(SealdClnt, AFullQueueGivesTimedOutAndAnOversizedReplyIsRemoved) {
    makeQueue();
    seald_setClock(virtualNow, virtualSleep);
    // Fill the queue with messages for nobody.
    SealdMsg junk{};
    // No server runs in this case and the client does not receive type 99, so the queue stays
    // full.
    junk.mtype = 99;
    while (msgsnd(qid_, &junk, kSealdBodyBytes, IPC_NOWAIT) == 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    int len = 0;
    const long start = gVirtualMs;
    EXPECT_EQ(seald_verify("/flash0/load.sgn", &len), SEALD_ERR_TIMEOUT);
    // Three tries, each followed by a 10 ms sleep.
    EXPECT_EQ(gVirtualMs - start, 30);
    msgctl(qid_, IPC_RMID, nullptr);
    qid_ = -1;

    // A message too large for a reply, addressed to this client.
    makeQueue();
    // The new queue has the same path but another id, so the client has to forget the old one.
    seald_setQueuePath(path_.c_str());
    // recv_seald_rep is called directly below and does not attach by itself.
    ASSERT_EQ(init_seald_clnt(), 0);
    struct {
        long mtype;
        char body[400];
    } big{};
    big.mtype = getpid() + SEALD_CLIENT_ID_BASE;
    ASSERT_EQ(msgsnd(qid_, &big, sizeof big.body, 0), 0);
    SealdMsg rep{};
    EXPECT_EQ(recv_seald_rep(&rep, SEALD_VERIFY_REP), SEALD_ERR_BAD_REP);
    // Zero shows the oversized message was taken off, not just reported.
    EXPECT_EQ(queued(), 0);
}

// Probes the edges of the code ranges: 108 and 135 are the last with a text of their own, 109, 120
// and 136 lie just outside.
TEST(SealdText, ErrorPrinterTexts) {
    EXPECT_STREQ(sealdErrText(5), "system error");
    EXPECT_STREQ(sealdErrText(100), "seald service not active");
    EXPECT_STREQ(sealdErrText(108), "generic library error");
    EXPECT_STREQ(sealdErrText(109), "unknown error");
    EXPECT_STREQ(sealdErrText(120), "unknown error");
    EXPECT_STREQ(sealdErrText(123), "file not found");
    EXPECT_STREQ(sealdErrText(135), "miscellaneou fileAuth lib error");
    EXPECT_STREQ(sealdErrText(136), "unknown error");
    EXPECT_STREQ(sealdMsgName(7), "BadReqNotifyMsg");
    EXPECT_STREQ(sealdMsgName(9), "unknown");
}
