// seald's server in a child process and the client library in the test, on a
// private queue (each case in its own IPC namespace), over builder files of
// the development keys.
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "seald_clnt.h"
#include "seald_srvr.h"
#include "sgn_fixture.h"

namespace {

using sgnfix::Bytes;
using sgnfix::q;

std::string keyPem(const std::string& k) { return std::string(HANDSET_SEALKEYS) + "/" + k + ".pem"; }
std::string signerOf(const std::string& k) {
    const std::string folder = k == "common-retired" ? HANDSET_SEALKEYS : HANDSET_SEALD_SIGNERS;
    return folder + "/" + k + ".signer";
}

// The lines stand in the text in this order (others may come between).
bool inOrder(const std::string& text, std::initializer_list<std::string> lines) {
    size_t at = 0;
    for (const std::string& l : lines) {
        at = text.find(l, at);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no \"" << l << "\" in order in:\n" << text;
            return false;
        }
        at += l.size();
    }
    return true;
}

int hdrLenOf(const std::string& path) {
    const Bytes b = kitpeers::readFile(path);
    return b.size() > 9 ? (b[8] << 8 | b[9]) : -1;
}

std::atomic<long> gVirtualMs{0};
long virtualNow() { return gVirtualMs.load(); }
void virtualSleep(long ms) { gVirtualMs += ms; }

// The child's verification log lines go to its standard output too.
void logToStdout(int prio, const char* text) { printf("syslog<%d>: %s", prio, text); }
void noReady() { printf("ready\n"); }

class SealdSrv : public ::testing::Test {
protected:
    void SetUp() override {
        queue_ = f_.at("seald_msgq");
        out_ = f_.at("seald.out");
        seald_setQueuePath(queue_.c_str());
        seald_setReplyLimitMs(20'000);
        seald_setClock(nullptr, nullptr);
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        const int q = queueId();
        if (q >= 0)
            msgctl(q, IPC_RMID, nullptr);
        seald_setQueuePath(nullptr);
        seald_setClock(nullptr, nullptr);
    }
    void start() {
        unlink(out_.c_str());
        fflush(stdout);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            const int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, 1);
            SealdSrvCfg cfg = sealdSrv_defaults();
            cfg.queuePath = queue_.c_str();
            // The pause before each batch stays: a reply is the client's
            // only until the next batch reads the queue.
            cfg.log = logToStdout;
            cfg.ready = noReady;
            _exit(sealdSrv_run(&cfg));
        }
        ASSERT_TRUE(waitFor("SEALD: server started...\n\r"));
    }
    // Ends the child with a signal: its exit status.
    int stop(int sig) {
        kill(pid_, sig);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::string output() const {
        const Bytes b = kitpeers::readFile(out_);
        return std::string(b.begin(), b.end());
    }
    // The child's output holds the text (it works in its own time).
    bool waitFor(const std::string& text) const {
        for (int i = 0; i < 1000; ++i) {
            if (output().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "no \"" << text << "\" in:\n" << output();
        return false;
    }
    int queueId() const {
        const key_t k = ftok(queue_.c_str(), 0);
        return k == -1 ? -1 : msgget(k, 0);
    }
    std::string make(const std::string& name, const std::string& key = "platform-current",
                     const std::string& more = "") {
        const std::string json = "{\"out\": " + q(f_.at(name)) + ", \"key\": " + q(keyPem(key)) +
                                 ", \"seal\": " + q(signerOf(key)) + ", \"filename\": " + q(name) +
                                 ", \"content\": \"0011223344556677\"" +
                                 (more.empty() ? "" : ", " + more) + "}";
        EXPECT_FALSE(sgnfix::build(json).empty());
        return f_.at(name);
    }
    // A raw message from a client that never reads its replies.
    void post(int32_t src, int32_t xid, int32_t type, int32_t dst, const std::string& path,
              int32_t arg = 0, long mtype = SEALD_SERVER_ID) {
        SealdMsg m{};
        m.mtype = mtype;
        m.src = src;
        m.xid = xid;
        m.type = type;
        m.dst = dst;
        snprintf(m.u.req.path, sizeof m.u.req.path, "%s", path.c_str());
        m.u.req.arg = arg;
        ASSERT_EQ(msgsnd(queueId(), &m, kSealdBodyBytes, IPC_NOWAIT), 0) << errno;
    }
    // The next message for mtype, waiting up to 10 s.
    bool take(long mtype, SealdMsg* m) {
        for (int i = 0; i < 1000; ++i) {
            if (msgrcv(queueId(), m, kSealdBodyBytes, mtype, IPC_NOWAIT) >= 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    sgnfix::Folder f_;
    std::string queue_, out_;
    pid_t pid_ = -1;
};

TEST_F(SealdSrv, EachRequestGetsItsStatusAndValues) {
    // The client's calls against the server, one row each.
    start();
    const std::string good = make("load.img");
    const std::string common = make("common.img", "common-current");
    const std::string retired = make("retired.img", "common-retired");
    const std::string previous = make("prev.img", "platform-previous");
    struct Row {
        const char* what;
        std::string path;
        int call;   // 0 verify, 1 common-key verify, 2 header length
        int status, value;
    } rows[] = {
        {"a platform file", good, 0, 0, hdrLenOf(good)},
        {"its header length", good, 2, 0, hdrLenOf(good)},
        {"a missing file", f_.at("none.img"), 0, 123, -1},
        {"the header length of a missing file", f_.at("none.img"), 2, 123, -1},
        {"a common file with the common key", common, 1, 0, hdrLenOf(common)},
        {"a common file with the platform keys", common, 0, 128, -1},
        {"a retired common key", retired, 1, 132, -1},
        {"the previous platform key", previous, 0, 0, hdrLenOf(previous)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        int value = 7;
        const int rc = r.call == 0   ? seald_verify(r.path.c_str(), &value)
                       : r.call == 1 ? seald_commonKeyVfy(r.path.c_str(), &value)
                                     : seald_checkHdr(r.path.c_str(), &value);
        EXPECT_EQ(rc, r.status);
        EXPECT_EQ(value, r.value);
    }
    const std::string out = output();
    // The previous key's success follows the current key's failure.
    EXPECT_TRUE(inOrder(out.substr(out.find("SEALD: verify file <" + previous)),
                        {"syslog<6>: SEALD: verify with current(new) key RELEASE Mosk key\n\r",
                         "syslog<6>: SEALD: *** verify with current(new) RELEASE Mosk key failed ***\n\r",
                         "syslog<6>: SEALD: verify with *previous* RELEASE Mosk (builtin) key\n\r",
                         "syslog<6>: SEALD: verifed with *previous* RELEASE Mosk (builtin) key\n\r",
                         "syslog<6>: SEALD: verify SUCCESS ! " + previous + "\n\r"}));
    EXPECT_TRUE(inOrder(out.substr(out.find("SEALD: verify file <" + retired)),
                        {"syslog<6>: SEALD: *** verify with current(new) RELEASE Common (builtin) key failed ***\n\r",
                         "syslog<6>: SEALD: *** no previous  Common key ***\n\r",
                         "syslog<6>: SEALD: *** verify FAILED *** " + retired + "\n\r"}));
    EXPECT_NE(out.find("syslog<6>: SEALD: *** file not found *** " + f_.at("none.img")),
              std::string::npos);
    EXPECT_NE(out.find("SEALD: , builtin keys:  (curr & prev), Common (curr only)\n\r"),
              std::string::npos);
    // Only root may post to the queue.
    msqid_ds ds{};
    ASSERT_EQ(msgctl(queueId(), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
}

TEST_F(SealdSrv, TheDigestIsSha1OfTheContentOnly) {
    // SHA-1 of the bytes after the header, as openssl computes it; MD5 is
    // refused with 129 and a length of 0.
    start();
    const std::string good = make("load.img");
    const Bytes file = kitpeers::readFile(good);
    const size_t hdr = static_cast<size_t>(file[8] << 8 | file[9]);
    ASSERT_TRUE(kitpeers::writeFile(f_.at("content"), Bytes(file.begin() + static_cast<long>(hdr), file.end())));
    const std::string want =
        kitpeers::run("openssl dgst -sha1 -r " + kitpeers::quote(f_.at("content"))).substr(0, 40);
    uint8_t buf[32] = {};
    int len = sizeof buf;
    ASSERT_EQ(seald_getHash(good.c_str(), SEALD_HASH_SHA1, buf, &len), 0);
    ASSERT_EQ(len, 20);
    std::string hex;
    for (int i = 0; i < 20; ++i) {
        char b[3];
        snprintf(b, sizeof b, "%02x", buf[i]);
        hex += b;
    }
    EXPECT_EQ(hex, want);
    len = sizeof buf;
    EXPECT_EQ(seald_getHash(good.c_str(), SEALD_HASH_MD5, buf, &len), 129);
    EXPECT_EQ(len, 0);
}

TEST_F(SealdSrv, BadRequestsGetATypeSevenOrNothingAndTheServerGoesOn) {
    // Foreign ids, odd types and paths without a NUL; the good request that
    // follows them is answered.
    start();
    const long me = 4242;
    post(5, 1, SEALD_VERIFY_REQ, 1, "/x");                         // no sender to answer
    post(static_cast<int32_t>(me), 2, SEALD_VERIFY_REP, 1, "/x");  // a reply type
    post(static_cast<int32_t>(me), 3, SEALD_VERIFY_REQ, 1, "/x", 2);   // key selector 2
    post(static_cast<int32_t>(me), 0, SEALD_CHKHDR_REQ, 1, "/x");  // xid 0
    SealdMsg raw{};
    raw.mtype = 1;
    raw.src = static_cast<int32_t>(me);
    raw.xid = 5;
    raw.type = SEALD_CHKHDR_REQ;
    raw.dst = 1;
    memset(raw.u.req.path, 'a', sizeof raw.u.req.path);   // no NUL
    ASSERT_EQ(msgsnd(queueId(), &raw, kSealdBodyBytes, IPC_NOWAIT), 0);
    uint8_t big[600] = {};
    const long one = 1;
    const int32_t head[4] = {static_cast<int32_t>(me), 8, 99, 1};   // src, xid, type, dst
    memcpy(big, &one, sizeof one);
    memcpy(big + sizeof(long), head, sizeof head);
    ASSERT_EQ(msgsnd(queueId(), big, sizeof big - sizeof(long), IPC_NOWAIT), 0);   // oversized
    post(static_cast<int32_t>(me), 6, SEALD_CHKHDR_REQ, 1, make("load.img"));
    for (int32_t xid : {2, 3, 0, 5, 8}) {
        SealdMsg m{};
        ASSERT_TRUE(take(me, &m)) << "xid " << xid << "\n" << output();
        EXPECT_EQ(m.type, SEALD_BADREQ_NOTIFY);
        EXPECT_EQ(m.xid, xid);
        EXPECT_EQ(m.src, SEALD_SERVER_ID);
    }
    SealdMsg m{};
    ASSERT_TRUE(take(me, &m)) << output();
    EXPECT_EQ(m.type, SEALD_CHKHDR_REP);
    EXPECT_EQ(m.xid, 6);
    EXPECT_EQ(m.u.rep.status, 0);
    const std::string out = output();
    EXPECT_NE(out.find("handle_seald_req: BadSealdMsg, type 1\n\rsend_seald_rep: bad dst id, discarding\n\r"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("SEALD: invalied signer type (not 'platform' or 'common')\n\r"),
              std::string::npos);
    // And a client through its library: type 7 is 103.
    int v = 0;
    EXPECT_EQ(seald_verify(std::string(127, 'p').c_str(), &v), 123);
}

TEST_F(SealdSrv, AStaleReplyIsThrownAwayWithTheCountLine) {
    // A reply left for a client that is gone is dropped at the next batch.
    // Queued before the server starts, so that one batch reads both.
    const int fd = open(queue_.c_str(), O_RDWR | O_CREAT, 0600);
    close(fd);
    ASSERT_GE(msgget(ftok(queue_.c_str(), 0), IPC_CREAT | 0666), 0);
    post(SEALD_SERVER_ID, 9, SEALD_VERIFY_REP, 999, "", 0, 999);
    post(4242, 1, SEALD_CHKHDR_REQ, 1, make("load.img"));
    start();
    SealdMsg m{};
    ASSERT_TRUE(take(4242, &m)) << output();
    EXPECT_EQ(m.type, SEALD_CHKHDR_REP);
    EXPECT_NE(output().find("read_msgq: total 2 msgs in queue, kept 1, discarded 1\n\r"),
              std::string::npos)
        << output();
    // The queue left open to all is made the server's, 0600.
    msqid_ds ds{};
    ASSERT_EQ(msgctl(queueId(), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
}

TEST_F(SealdSrv, AFullQueueGivesTimeoutAndTheCleanUpKeepsOnlyRequests) {
    // The reply meets a queue the test filled while the server was reading
    // the file (a FIFO, so the test knows when): 102, then the clean-up
    // keeps the two requests and drops the stale reply.
    const int fd = open(queue_.c_str(), O_RDWR | O_CREAT, 0600);
    close(fd);
    const int q = msgget(ftok(queue_.c_str(), 0), IPC_CREAT | 0600);
    ASSERT_GE(q, 0);
    msqid_ds ds{};
    ASSERT_EQ(msgctl(q, IPC_STAT, &ds), 0);
    ds.msg_qbytes = 3 * kSealdBodyBytes;
    ASSERT_EQ(msgctl(q, IPC_SET, &ds), 0);
    const std::string fifo = f_.at("load.img");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string good = make("good.img");
    start();
    post(4242, 1, SEALD_CHKHDR_REQ, 1, fifo);
    const int w = open(fifo.c_str(), O_WRONLY);   // the server is reading it now
    ASSERT_GE(w, 0);
    post(4242, 2, SEALD_CHKHDR_REQ, 1, good);
    post(SEALD_SERVER_ID, 7, SEALD_VERIFY_REP, 999, "", 0, 999);
    post(4242, 3, SEALD_CHKHDR_REQ, 1, good);
    ASSERT_EQ(write(w, "short", 5), 5);
    close(w);
    ASSERT_TRUE(waitFor("cleanup_msgq: total 3 msgs in queue, kept 2, discarded 1\n\r"));
    for (int32_t xid : {2, 3}) {
        SealdMsg m{};
        ASSERT_TRUE(take(4242, &m)) << output();
        EXPECT_EQ(m.type, SEALD_CHKHDR_REP);
        EXPECT_EQ(m.xid, xid);
    }
    const std::string out = output();
    EXPECT_TRUE(inOrder(out, {"send_seald_rep: msgsnd failed, will retry\n\r",
                              "send_seald_rep: msgsnd failed, will retry\n\r",
                              "send_seald_rep: msgsnd failed, will retry\n\r",
                              "SEALD: check header, send_seald_rep failed, error 102\n\r",
                              "cleanup_msgq: total 3 msgs in queue, kept 2, discarded 1\n\r"}));
    // A client whose own request cannot be queued gets 102 too (the server
    // stopped, so that it does not empty the queue).
    kill(pid_, SIGSTOP);
    for (int i = 0; i < 3; ++i)
        post(4242, 10 + i, SEALD_VERIFY_REP, 999, "", 0, 999);
    seald_setClock(virtualNow, virtualSleep);
    int v = 0;
    EXPECT_EQ(seald_verify(good.c_str(), &v), 102);
}

TEST_F(SealdSrv, AStoppedOrKilledServerEndsTheClientsWait) {
    // SIGTERM removes the queue (100 afterwards); a SIGKILLed server leaves
    // it, and a waiting request ends at the client's bound (102); a queue
    // removed during the wait ends it at once (EIDRM).
    start();
    const std::string good = make("load.img");
    int v = 0;
    ASSERT_EQ(seald_verify(good.c_str(), &v), 0);
    EXPECT_EQ(stop(SIGTERM), 1);
    EXPECT_NE(output().find("SEALD: exiting on signal 15 (SIGTERM)\n\rend_seald_srvr: msgrls ok\n\r"),
              std::string::npos)
        << output();
    EXPECT_LT(queueId(), 0);
    EXPECT_EQ(seald_verify(good.c_str(), &v), 100);

    start();
    EXPECT_EQ(stop(SIGKILL), 128 + SIGKILL);
    ASSERT_GE(queueId(), 0);
    seald_setClock(virtualNow, virtualSleep);
    seald_setReplyLimitMs(5'000);
    gVirtualMs = 0;
    EXPECT_EQ(seald_verify(good.c_str(), &v), 102);
    EXPECT_GE(gVirtualMs.load(), 5'000);

    seald_setClock(nullptr, nullptr);
    seald_setReplyLimitMs(20'000);
    const int q = queueId();
    std::thread rm([q] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        msgctl(q, IPC_RMID, nullptr);
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(seald_verify(good.c_str(), &v), EIDRM);
    rm.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(SealdSrv, ARestartedServerAttachesToTheQueueLeftInPlace) {
    // SIGINT ends it like SIGTERM; a queue left by a killed one is reused.
    start();
    const int first = queueId();
    EXPECT_EQ(stop(SIGKILL), 128 + SIGKILL);
    start();
    EXPECT_EQ(queueId(), first);
    int v = 0;
    EXPECT_EQ(seald_checkHdr(make("load.img").c_str(), &v), 0);
    EXPECT_EQ(stop(SIGINT), 1);
    EXPECT_NE(output().find("SEALD: exiting on signal 2 (SIGINT)\n\r"), std::string::npos);
}

}  // namespace
