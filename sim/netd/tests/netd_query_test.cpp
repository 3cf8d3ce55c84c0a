// netd's answer to the lease query, with the library's getdhcpinfo as the
// asker, in a private IPC namespace (through nswrap).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/msg.h>

#include "mosk_status.h"
#include "netd_query.h"
#include "tftp_client.h"

namespace {

int testLease(NetworkSettings* out) {
    *out = {};
    out->state = 4;
    out->my_ip_addr = inet_addr("10.77.0.150");
    snprintf(out->tftp_siname, sizeof out->tftp_siname, "%s", "last.field.example");
    return 0;
}

TEST(NetdQuery, TheLeaseQueryGetsTheNetworkRecordUntilNetdStops) {
    NetworkSettings got{};
    EXPECT_EQ(getdhcpinfo(&got), ENOENT);
    NetdQuery* q = netdQuery_start(testLease);
    ASSERT_NE(q, nullptr);
    const int inetd = msgget(ftok("/tmp", 'e'), 0);
    ASSERT_GE(inetd, 0);
    msqid_ds ds{};
    ASSERT_EQ(msgctl(inetd, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
    // Junk first: a short message and an unknown command are passed over.
    DhcpQueryMsg junk{};
    junk.mtype = 99;
    junk.cmd = 5;
    ASSERT_EQ(msgsnd(inetd, &junk, 12, 0), 0);
    junk.cmd = 6;
    ASSERT_EQ(msgsnd(inetd, &junk, kDhcpQueryBody, 0), 0);
    ASSERT_EQ(getdhcpinfo(&got), 0);
    NetworkSettings want{};
    testLease(&want);
    EXPECT_EQ(memcmp(&got, &want, sizeof got), 0);
    EXPECT_EQ(msgrcv(msgget(ftok("/tmp", 'b'), 0), &junk, kDhcpLeaseLen, 99, IPC_NOWAIT), -1);
    netdQuery_stop(q);
    EXPECT_LT(msgget(ftok("/tmp", 'e'), 0), 0);
    EXPECT_EQ(getdhcpinfo(&got), ENOENT);
}

}  // namespace
