// The sender on the platform library's own calls: NU_Send carries the frame and the WLAN hold
// lands in the status record. Runs in private namespaces: the record is a System V segment.
#include "sccp.h"

#include "mosk_status.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace {

void quiet(int, const char*, va_list) {}

TEST(SccpPlatform, aPrimaryMessageHoldsTheWlanAwakeInTheStatusRecord) {
    sccp_setLogger(quiet);
    int fd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    StatusInfo before{};
    ASSERT_NE(getStatusInfo(&before), 0);

    SccpLink link;
    link.sockets[0] = fd[0];
    ASSERT_EQ(SccpSendPresenceSubscribe(link, 1, 3000, "5550100"), 1);
    ASSERT_EQ(SccpSendKeepAlive(link, 0), 1);   // keep-alives hold nothing

    StatusInfo after{};
    ASSERT_NE(getStatusInfo(&after), 0);
    EXPECT_EQ(after.wlan_active_time[0] - before.wlan_active_time[0], 5000u);
    EXPECT_EQ(after.wlan_active_time[1] - before.wlan_active_time[1], 1u);

    uint8_t buf[300];
    EXPECT_EQ(recv(fd[1], buf, 280 + 12, MSG_WAITALL), 280 + 12);
    close(fd[0]);
    close(fd[1]);
}

}  // namespace
