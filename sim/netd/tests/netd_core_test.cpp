#include "netd_core.h"

#include <gtest/gtest.h>

namespace {

TEST(NetdCore, AWlanThatSaysNothingAtBootIsUpAndTheClientStartsAfterTheSettleTime) {
    // The model sends nothing while the WLAN is up: after the settle time the client starts.
    NetdCore c;
    netdCore_init(c, 1000, false);
    EXPECT_EQ(netdCore_nextDeadline(c), 1000 + kNetdSettleMs);
    NetdActions a = netdCore_tick(c, 1000 + kNetdSettleMs - 1);
    EXPECT_FALSE(a.startClient);
    a = netdCore_tick(c, 1000 + kNetdSettleMs);
    EXPECT_TRUE(a.startClient);
    EXPECT_TRUE(a.publishWlan);
    EXPECT_EQ(a.wlanState, 4);
    EXPECT_EQ(netdCore_nextDeadline(c), -1);
    EXPECT_FALSE(netdCore_tick(c, 99999).startClient);
}

TEST(NetdCore, AFirstEventOfDownStartsNothingUntilTheWlanComesUp) {
    // State -1 as the first event: no client, wlanState -1; state 4 then starts it.
    NetdCore c;
    netdCore_init(c, 0, false);
    NetdActions a = netdCore_event(c, 10, -1);
    EXPECT_FALSE(a.startClient);
    EXPECT_TRUE(a.publishWlan);
    EXPECT_EQ(a.wlanState, -1);
    EXPECT_FALSE(netdCore_tick(c, 10000).startClient);
    a = netdCore_event(c, 20000, 4);
    EXPECT_TRUE(a.startClient);
    EXPECT_EQ(a.wlanState, 4);
}

TEST(NetdCore, DownStopsTheClientWithSigtermAndKillsItOnlyWhenItIgnoresThat) {
    // -1 sends SIGTERM once; SIGKILL follows after the kill time; nothing restarts while down.
    NetdCore c;
    netdCore_init(c, 0, false);
    ASSERT_TRUE(netdCore_event(c, 0, 4).startClient);
    NetdActions a = netdCore_event(c, 100, -1);
    EXPECT_TRUE(a.termClient);
    EXPECT_FALSE(netdCore_event(c, 200, -1).termClient);
    EXPECT_EQ(netdCore_nextDeadline(c), 100 + kNetdKillMs);
    EXPECT_TRUE(netdCore_tick(c, 100 + kNetdKillMs).killClient);
    a = netdCore_clientExited(c, 6000);
    EXPECT_FALSE(a.startClient);
    EXPECT_EQ(netdCore_nextDeadline(c), -1);
}

TEST(NetdCore, UpWhileTheClientStillReleasesStartsItAgainOnceItEnded) {
    // A link back before the old client ended gets a new client right after the old one ends.
    NetdCore c;
    netdCore_init(c, 0, false);
    netdCore_event(c, 0, 4);
    netdCore_event(c, 10, -1);
    EXPECT_FALSE(netdCore_event(c, 20, 4).startClient);
    EXPECT_TRUE(netdCore_clientExited(c, 30).startClient);
}

TEST(NetdCore, AClientThatDiesWhileTheWlanIsUpIsStartedAgainAfterAPause) {
    // An unasked exit restarts the client after the restart time, not at once.
    NetdCore c;
    netdCore_init(c, 0, false);
    netdCore_event(c, 0, 4);
    EXPECT_FALSE(netdCore_clientExited(c, 500).startClient);
    EXPECT_EQ(netdCore_nextDeadline(c), 500 + kNetdRestartMs);
    EXPECT_FALSE(netdCore_tick(c, 500 + kNetdRestartMs - 1).startClient);
    EXPECT_TRUE(netdCore_tick(c, 500 + kNetdRestartMs).startClient);
}

TEST(NetdCore, StoppingReleasesTheLeaseBeforeNetdExits) {
    // Stop sends SIGTERM to a running client and exits only once it has ended.
    NetdCore c;
    netdCore_init(c, 0, false);
    netdCore_event(c, 0, 4);
    NetdActions a = netdCore_stop(c, 10);
    EXPECT_TRUE(a.termClient);
    EXPECT_FALSE(a.exit);
    a = netdCore_clientExited(c, 20);
    EXPECT_TRUE(a.exit);
    EXPECT_FALSE(a.startClient);
    NetdCore idle;
    netdCore_init(idle, 0, false);
    netdCore_event(idle, 0, -1);
    EXPECT_TRUE(netdCore_stop(idle, 5).exit);
}

TEST(NetdCore, AStaticProfileIsAppliedWhileTheWlanIsUpAndNeverStartsTheClient) {
    // Static mode applies the profile when up, clears it when down, and starts no client.
    NetdCore c;
    netdCore_init(c, 0, true);
    NetdActions a = netdCore_tick(c, kNetdSettleMs);
    EXPECT_TRUE(a.applyStatic);
    EXPECT_FALSE(a.startClient);
    EXPECT_FALSE(netdCore_event(c, 1000, 4).applyStatic);
    EXPECT_TRUE(netdCore_event(c, 2000, -1).clearStatic);
    a = netdCore_event(c, 3000, 4);
    EXPECT_TRUE(a.applyStatic);
    EXPECT_FALSE(a.startClient);
}

}  // namespace
