// The named system queues and the DHCP lease query, in a private IPC
// namespace (run through nswrap).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

#include "tftp_client.h"

namespace {

// Removes every queue of the table, so each case starts without one.
void removeAll() {
    for (int i = 0; i < kSysQueueCount; ++i) {
        const int id = msgget(ftok("/tmp", 'a' + i), 0);
        if (id >= 0)
            msgctl(id, IPC_RMID, nullptr);
    }
}

// What `fn` wrote to the log, read back from standard error.
template <typename Fn>
std::string logOf(Fn fn) {
    // LOG_PERROR copies each message to standard error, where the capture picks it up.
    openlog("sysq_test", LOG_PERROR, LOG_USER);
    testing::internal::CaptureStderr();
    fn();
    std::string out = testing::internal::GetCapturedStderr();
    closelog();
    return out;
}

// System V queues outlive the process that made them, so they are removed both before and after
// each case; the removal before also clears what an interrupted run left.
class SysQueue : public ::testing::Test {
protected:
    void SetUp() override { removeAll(); }
    void TearDown() override { removeAll(); }
};

TEST_F(SysQueue, EachNameHasItsKeyAndIsCreatedForRootAlone) {
    const char* names[] = {"DHCP_PROC_MESSAGE_QUE", "DHCP_GET_MESSAGE_QUE", "DHCP_RET_MESSAGE_QUE",
                           "CLRTFTP_RET_MESSAGE_QUE", "INETD_MESSAGE_QUE", "TFTP_MESSAGE_QUE",
                           "TFTP_RSP_QUE", "XNP_RSP_QUE", "XNP_MESSAGE_QUE",
                           "DNS_PROC_MESSAGE_QUE", "DNS_QUERY_MESSAGE_QUE", "PING_RSP_QUE"};
    for (int i = 0; i < kSysQueueCount; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_STREQ(SystemQueueName[i], names[i]);
        EXPECT_EQ(sysQueueKey(i), ftok("/tmp", 'a' + i));
        int id = -1;
        ASSERT_EQ(sysQueueCreate("test", i, &id), 0);
        // The key worked out here by hand must lead to the same id, so a process that does only
        // ftok() and msgget() reaches the same queue.
        EXPECT_EQ(msgget(ftok("/tmp", 'a' + i), 0), id);
        msqid_ds ds{};
        ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
        int again = -1;
        EXPECT_EQ(sysQueueOpen("test", i, &again), 0);
        EXPECT_EQ(again, id);
    }
    // The 7 is a marker: a refused index must leave the id untouched. Twelve names use the indexes
    // 0 to 11, so 12 is the first one past the end.
    int id = 7;
    EXPECT_EQ(sysQueueCreate("test", kSysQueueCount, &id), EINVAL);
    EXPECT_EQ(sysQueueOpen("test", -1, &id), EINVAL);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(sysQueueKey(12), static_cast<key_t>(-1));
}

TEST_F(SysQueue, FailuresNameTheCallerTheQueueAndTheKey) {
    char key[16];
    // 'f' is 'a' + 5, the index of TFTP_MESSAGE_QUE.
    snprintf(key, sizeof key, "%0x", static_cast<unsigned>(ftok("/tmp", 'f')));
    int id = -1;
    std::string log = logOf([&] { EXPECT_EQ(sysQueueOpen("probe", TFTP_MESSAGE_QUE, &id), ENOENT); });
    EXPECT_NE(log.find(std::string("probe():msgget(TFTP_MESSAGE_QUE_key=") + key +
                       "):failed due to the following reason No such file or directory."),
              std::string::npos)
        << log;
    log = logOf([&] { EXPECT_EQ(destroyIPCID("probe", TFTP_MESSAGE_QUE), ENOENT); });
    EXPECT_NE(log.find("probe():destroyIPCID(TFTP_MESSAGE_QUE): Couldn't retrieve the associated "
                       "msgid"),
              std::string::npos)
        << log;
    ASSERT_EQ(sysQueueCreate("probe", TFTP_MESSAGE_QUE, &id), 0);
    EXPECT_EQ(destroyIPCID("probe", TFTP_MESSAGE_QUE), 0);
    EXPECT_LT(msgget(ftok("/tmp", 'f'), 0), 0);
}

// No inetd queue exists here, so the query ends when it tries to open one, before it could block
// waiting for a reply.
TEST_F(SysQueue, TheLeaseQueryWithoutAPeerQueueGivesENOENT) {
    unsigned char lease[kDhcpLeaseLen];
    EXPECT_EQ(getdhcpinfo(lease), ENOENT);
    // Its own reply queue is made all the same, for root alone.
    msqid_ds ds{};
    // 'b' is 'a' + 1, the index of DHCP_GET_MESSAGE_QUE.
    const int id = msgget(ftok("/tmp", 'b'), 0);
    ASSERT_GE(id, 0);
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
    EXPECT_EQ(getdhcpinfo(nullptr), EINVAL);
}

// A thread plays the peer: it takes the query, puts a reply for another pid on the queue first and
// then the right one. The call must skip the first and return the second byte for byte.
TEST_F(SysQueue, TheLeaseQueryAsksWithCommand5AndHandsOverThe364Bytes) {
    int inetd = -1;
    // This queue has to exist before the call, because getdhcpinfo() opens it without creating it.
    ASSERT_EQ(sysQueueCreate("peer", INETD_MESSAGE_QUE, &inetd), 0);
    DhcpQueryMsg got{};
    ssize_t gotLen = -1;
    std::thread peer([&] {
        // Type 0 takes the first message whatever its type, so the type can be checked afterwards.
        gotLen = msgrcv(inetd, &got, kDhcpQueryBody, 0, 0);
        int replyQ = -1;
        // Opening is enough: getdhcpinfo() creates the reply queue before it sends the query that
        // woke this thread.
        ASSERT_EQ(sysQueueOpen("peer", DHCP_GET_MESSAGE_QUE, &replyQ), 0);
        // Someone else's reply first: it stays on the queue.
        DhcpLeaseMsg other{};
        other.mtype = got.mtype + 1;
        ASSERT_EQ(msgsnd(replyQ, &other, kDhcpLeaseLen, 0), 0);
        DhcpLeaseMsg rep{};
        rep.mtype = got.mtype;
        // The pattern is cut to a byte (37 * 7 = 259 gives 3) and repeats only after 256 bytes, so
        // a lease copied from a shifted offset would show.
        for (size_t i = 0; i < kDhcpLeaseLen; ++i)
            rep.lease[i] = static_cast<uint8_t>(i * 7);
        ASSERT_EQ(msgsnd(replyQ, &rep, kDhcpLeaseLen, 0), 0);
    });
    unsigned char lease[kDhcpLeaseLen] = {};
    EXPECT_EQ(getdhcpinfo(lease), 0);
    // The thread writes got and gotLen, so they are read only after the join.
    peer.join();
    EXPECT_EQ(gotLen, static_cast<ssize_t>(kDhcpQueryBody));
    EXPECT_EQ(got.mtype, getpid());
    EXPECT_EQ(got.cmd, 5u);
    EXPECT_EQ(got.pid, static_cast<uint32_t>(getpid()));
    for (size_t i = 0; i < kDhcpLeaseLen; ++i)
        ASSERT_EQ(lease[i], static_cast<uint8_t>(i * 7)) << i;
}

}  // namespace
