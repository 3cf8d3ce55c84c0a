// Fail-over: the take-over of the standby or temporary connection, the token request, its
// timer and answers, and the fall-back.
#include "sk_failover.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

// One frame that got past fakeSend: the socket it went out on tells which channel was chosen, and
// the id tells which message it was.
struct Sent {
    int socket;
    uint32_t id;
};
std::vector<Sent> gSent;
// While this is set, fakeSend returns -1 before recording anything, so a failed send leaves gSent
// as it was.
bool gSendFails;
std::vector<uint32_t> gPosted;
std::vector<int> gStandbyShown;   // slot index, -1 for none
std::vector<int> gPrimaryShown;
// One clock in seconds serves both the link and the fail-over hooks. It moves only when a test
// assigns it, so the deadlines can be checked exactly.
uint32_t gNow;
std::vector<uint32_t> gLastErrors;
int gUnregisterResult;
int gUnregisters;
bool gAllowed;
std::vector<uint32_t> gFallbackTimer;
// The hooks are plain function pointers, so their lambdas cannot capture the fixture. This pointer
// lets them turn a slot's address into its index by subtraction.
SkServerSlot* gSlots;

long fakeSend(int socket, const void* buffer, uint32_t length, int) {
    if (gSendFails)
        return -1;
    uint32_t id;
    // The id is the third 32-bit word of the frame, after the length and one more word, hence
    // offset 8. Copying it out avoids an unaligned read.
    memcpy(&id, static_cast<const uint8_t*>(buffer) + 8, 4);
    gSent.push_back({socket, id});
    return static_cast<long>(length);
}
void fakeHold(uint32_t) {}
uint32_t fakeClock() { return gNow; }

void quiet(int, const char*, va_list) {}

// No threads run here: each test calls the receive-thread and dispatcher functions itself, in the
// order it wants to examine. Channel 0 carries the primary, channel 1 the standby and channel 2
// the temporary connection. A lower slot index means a more preferred server.
class Failover : public ::testing::Test {
protected:
    // Some tests call this again part-way. It resets the recorded globals and the slots, but not
    // the sockets, the close requests, the token timer or the fall-back flag, so those carry over
    // into the next part.
    void SetUp() override {
        sccp_setLogger(quiet);
        gSent.clear();
        gSendFails = false;
        gPosted.clear();
        gStandbyShown.clear();
        gPrimaryShown.clear();
        gLastErrors.clear();
        gUnregisterResult = 1;
        gUnregisters = 0;
        gAllowed = true;
        gFallbackTimer.clear();
        gNow = 1000;
        for (auto& s : slots)
            sk_clearSlot(s);
        gSlots = slots;
        for (int i = 0; i < kSkSlots; ++i) {
            snprintf(slots[i].name, sizeof slots[i].name, "cm%d", i);
            slots[i].address = 0x0A000001u + static_cast<uint32_t>(i);
            slots[i].port = 2000;
            slots[i].state = kSkSlotCandidate;
        }
        link.send = fakeSend;
        link.wlanHold = fakeHold;
        link.clock = fakeClock;
        conn.slots = slots;
        conn.link = &link;
        conn.closeRequest = closeRequest;
        conn.hooks.primaryServer = [](const SkServerSlot& s) {
            gPrimaryShown.push_back(static_cast<int>(&s - gSlots));
        };
        // With the random hook below this fixes the answer timeout: four intervals plus the random
        // part, 4 * 2 + 2 = 10 seconds, so a request sent at 1000 expires at 1010.
        f.keepAliveInterval = 2;
        f.hooks.standbyServer = [](const SkServerSlot* s) {
            gStandbyShown.push_back(s ? static_cast<int>(s - gSlots) : -1);
        };
        f.hooks.postEvent = [](uint32_t kind) { gPosted.push_back(kind); };
        f.hooks.clock = fakeClock;
        f.hooks.random = [] { return 130; };   // 130 % 64 = 2
        f.hooks.fallbackAllowed = [] { return gAllowed; };
        f.hooks.lastError = [](uint32_t code) { gLastErrors.push_back(code); };
        f.hooks.sendUnregister = [] {
            ++gUnregisters;
            return gUnregisterResult;
        };
        f.hooks.armFallbackTimer = [](uint32_t ms) { gFallbackTimer.push_back(ms); };
    }
    // The handset's ends are closed through the channels and the far ends through peers. The
    // vector is not emptied, so a test that calls this itself must clear it, or the same
    // descriptor numbers would be closed twice.
    void TearDown() override {
        sccp_setLogger(nullptr);
        for (int ch = 0; ch < kSccpChannelCount; ++ch)
            sk_closeChannel(conn, ch);
        for (int fd : peers)
            close(fd);
    }
    // A connected socket on the channel; returns the far end.
    int open(int channel, int slot, uint32_t state) {
        int sv[2];
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
        // function returns an int.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        link.sockets[channel] = sv[0];
        peers.push_back(sv[1]);
        // Slot -1 connects the channel without touching any slot. Tests use it for the primary,
        // whose slot state they set separately.
        if (slot >= 0)
            slots[slot].state = state;
        return sv[1];
    }
    static bool closedAtFarEnd(int peer) {
        char b;
        // recv gives 0 only at the end of the stream. An open, idle connection gives -1 at once
        // because of MSG_DONTWAIT, so the check cannot hang.
        return recv(peer, &b, 1, MSG_DONTWAIT) == 0;
    }

    SkServerSlot slots[kSkSlots];
    SccpLink link;
    std::atomic<uint32_t> closeRequest[kSccpChannelCount] = {};
    SkConn conn;
    SkFailover f;
    std::vector<int> peers;
};

// ---- Take-over --------------------------------------------------------------------------------

TEST_F(Failover, StandbyTakesOver) {
    slots[0].state = kSkSlotLost;
    const int oldPrimary = open(0, -1, 0);
    open(1, 2, kSkSlotStandby);
    const int standbySock = link.sockets[1];
    const int temp = open(2, 3, kSkSlotTemp);   // less preferred: dropped
    EXPECT_EQ(sk_failoverTakeOver(f, conn), 1);
    EXPECT_EQ(slots[2].state, kSkSlotActive);
    // The standby's own socket moves to channel 0, so the take-over needs no new connect. Channel
    // 1 must then be empty, or two channels would own one descriptor.
    EXPECT_EQ(link.sockets[0], standbySock);
    EXPECT_EQ(link.sockets[1], -1);
    EXPECT_EQ(link.sockets[2], -1);
    // A connection given up on purpose returns its slot to candidate; a slot whose connection
    // failed becomes lost instead, as in the cases below.
    EXPECT_EQ(slots[3].state, kSkSlotCandidate);
    EXPECT_TRUE(closedAtFarEnd(oldPrimary));
    EXPECT_TRUE(closedAtFarEnd(temp));
    EXPECT_EQ(gPrimaryShown, std::vector<int>{2});
    EXPECT_EQ(gStandbyShown, std::vector<int>{-1});
}

// Slot 0 is both granted and more preferred than standby slot 2, so it wins and the standby is
// closed. The next test differs only in the missing grant, and there the standby wins.
TEST_F(Failover, GrantedTemporaryBeforeTheStandbyTakesOver) {
    open(1, 2, kSkSlotStandby);
    const int standbyPeer = peers.back();
    open(2, 0, kSkSlotTempGranted);
    const int tempSock = link.sockets[2];
    EXPECT_EQ(sk_failoverTakeOver(f, conn), 1);
    EXPECT_EQ(slots[0].state, kSkSlotActive);
    EXPECT_EQ(slots[2].state, kSkSlotCandidate);
    EXPECT_EQ(link.sockets[0], tempSock);
    EXPECT_EQ(link.sockets[1], -1);
    EXPECT_TRUE(closedAtFarEnd(standbyPeer));
    EXPECT_EQ(gPrimaryShown, std::vector<int>{0});
}

TEST_F(Failover, TemporaryWithoutGrantLosesToTheStandby) {
    open(1, 2, kSkSlotStandby);
    const int standbySock = link.sockets[1];
    open(2, 0, kSkSlotTemp);
    EXPECT_EQ(sk_failoverTakeOver(f, conn), 1);
    EXPECT_EQ(slots[2].state, kSkSlotActive);
    EXPECT_EQ(slots[0].state, kSkSlotCandidate);
    EXPECT_EQ(link.sockets[0], standbySock);
}

// With no standby to compete with, a temporary connection takes over even though its token was not
// granted.
TEST_F(Failover, TemporaryTakesOverWithoutStandby) {
    open(2, 0, kSkSlotTemp);
    const int tempSock = link.sockets[2];
    EXPECT_EQ(sk_failoverTakeOver(f, conn), 1);
    EXPECT_EQ(slots[0].state, kSkSlotActive);
    EXPECT_EQ(link.sockets[0], tempSock);
}

TEST_F(Failover, AStandbyWhosePeerHasGoneIsDroppedNotTaken) {
    const int peer = open(1, 2, kSkSlotStandby);
    close(peer);
    // The descriptor is already closed. Left in peers, TearDown would close its number again,
    // which may by then belong to another file.
    peers.pop_back();
    EXPECT_EQ(sk_failoverTakeOver(f, conn), 0);
    EXPECT_EQ(link.sockets[1], -1);
    EXPECT_EQ(slots[2].state, kSkSlotLost);
    EXPECT_EQ(gStandbyShown, std::vector<int>{-1});
}

TEST_F(Failover, NothingToTakeOver) {
    slots[1].state = kSkSlotStandby;   // a standby slot whose socket is gone
    EXPECT_EQ(sk_failoverTakeOver(f, conn), 0);
    EXPECT_EQ(slots[1].state, kSkSlotStandby);
    EXPECT_TRUE(gPrimaryShown.empty());
}

// ---- Token request ----------------------------------------------------------------------------

TEST_F(Failover, TokenRequestWithoutActiveEndsTheFallBack) {
    open(2, 0, kSkSlotTemp);
    SK_OnTokenRequest(f, conn);
    EXPECT_EQ(*f.fallBack, 0u);
    EXPECT_TRUE(gSent.empty());
}

TEST_F(Failover, TokenRequestGoesToTheMorePreferredConnection) {
    // Slot 1 is active in each case. With slots 0 and 3 both connected, slot 0 gets the request
    // whichever channel it is on: channel 2 in the first case, channel 1 in the second. A lone
    // connection is asked even when it ranks below the active, as slot 3 does in the last case.
    struct Case {
        int tempSlot, standbySlot;   // -1: not connected
        int channel;
    } cases[] = {{0, 3, 2}, {3, 0, 1}, {0, -1, 2}, {-1, 3, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.channel);
        SetUp();
        slots[1].state = kSkSlotActive;
        open(0, -1, 0);
        if (k.tempSlot >= 0)
            open(2, k.tempSlot, kSkSlotTemp);
        if (k.standbySlot >= 0)
            open(1, k.standbySlot, kSkSlotStandby);
        SK_OnTokenRequest(f, conn);
        ASSERT_EQ(gSent.size(), 1u);
        EXPECT_EQ(gSent[0].id, static_cast<uint32_t>(SCCP_REGISTER_TOKEN_REQ));
        EXPECT_EQ(gSent[0].socket, link.sockets[k.channel]);
        EXPECT_EQ(*f.fallBack, 1u);
        EXPECT_EQ(f.tokenWaitMode, 0u);
        EXPECT_TRUE(f.tokenArmed);
        EXPECT_EQ(f.tokenDeadline, 1000u + 4 * 2 + 2);
        TearDown();
        // The next round's TearDown would otherwise close this round's descriptors again.
        peers.clear();
    }
}

// A token request whose send fails after the receive thread made its temporary connection the
// primary leaves that connection, now the active one, alone.
SkConn* gConn = nullptr;
TEST_F(Failover, ATokenRequestFailingOnAConnectionThatBecameThePrimaryLeavesItAlone) {
    slots[1].state = kSkSlotActive;
    open(0, -1, 0);
    open(2, 0, kSkSlotTemp);
    gConn = &conn;
    // Right after the failed send (its log line), the receive thread, the primary lost, makes the
    // temporary connection the primary.
    sccp_setLogger([](int, const char* fmt, va_list) {
        // The test hangs on the first 17 characters of that log format. If the message is
        // reworded, the switch below never happens and the check for an active slot 0 fails.
        if (strncmp(fmt, "cannot sent token", 17) != 0)
            return;
        // Channel 0 is emptied before the temporary socket moves into it, and the slot states
        // follow, as in a real take-over.
        sk_closeChannel(*gConn, 0);
        sccpMoveSocket(*gConn->link, 2, 0);
        gConn->slots[1].state = kSkSlotLost;
        gConn->slots[0].state = kSkSlotActive;
    });
    gSendFails = true;
    SK_OnTokenRequest(f, conn);
    EXPECT_EQ(slots[0].state, kSkSlotActive) << "the new active slot was marked lost";
    const int primary = link.sockets[0];
    // Zero means no close request is pending. One left over from the failed send could otherwise
    // hit the connection that is now the primary.
    EXPECT_EQ(sk_serviceCloseRequests(conn), 0u);
    EXPECT_EQ(link.sockets[0].load(), primary) << "the new primary was closed";
}

TEST_F(Failover, TokenRequestNotSentDropsThatConnection) {
    slots[1].state = kSkSlotActive;
    open(0, -1, 0);
    open(2, 0, kSkSlotTemp);
    gSendFails = true;
    SK_OnTokenRequest(f, conn);
    // The dispatcher side only asks for the close; the socket is closed when the requests are
    // serviced in the receive thread's round.
    EXPECT_EQ(closeRequest[2].load(), 1u);
    EXPECT_EQ(slots[0].state, kSkSlotLost);
    EXPECT_EQ(*f.fallBack, 0u);
    EXPECT_TRUE(gStandbyShown.empty());

    // The first half's sockets stay on channels 0 and 2 until TearDown. Only channel 1 and the
    // freshly reset slots matter from here.
    SetUp();
    slots[2].state = kSkSlotActive;
    open(1, 3, kSkSlotStandby);
    gSendFails = true;
    SK_OnTokenRequest(f, conn);
    EXPECT_EQ(closeRequest[1].load(), 1u);
    EXPECT_EQ(gStandbyShown, std::vector<int>{-1});
}

TEST_F(Failover, OnTheSrstTheFirstRequestWaitsTheMonitorDuration) {
    slots[kSkSrstSlot].state = kSkSlotActive;
    open(0, -1, 0);
    open(2, 0, kSkSlotTemp);
    f.monitorDuration = 120;
    SK_OnTokenRequest(f, conn);
    EXPECT_TRUE(gSent.empty());
    EXPECT_EQ(f.monitorFlag, 1u);
    EXPECT_EQ(f.tokenWaitMode, 1u);
    // 1000 + 120. Wait mode 1 makes the expiry post a new token request instead of a fall-back,
    // and the monitor flag lets that second request go out rather than wait again.
    EXPECT_EQ(f.tokenDeadline, 1120u);

    // One second short of the deadline nothing happens; reaching it exactly is enough to fire.
    gNow = 1119;
    SK_CheckTokenTimer(f, conn);
    EXPECT_TRUE(gPosted.empty());
    gNow = 1120;
    SK_CheckTokenTimer(f, conn);
    EXPECT_EQ(gPosted, std::vector<uint32_t>{SK_EVENT_TOKENREQ});   // ask again now
    SK_OnTokenRequest(f, conn);
    ASSERT_EQ(gSent.size(), 1u);
    EXPECT_EQ(f.monitorFlag, 0u);
    EXPECT_EQ(f.tokenWaitMode, 0u);
}

// ---- Token timer and answers ------------------------------------------------------------------

TEST_F(Failover, NoAnswerLeadsToFallBack) {
    // No socket is opened: the expiry goes by the slot's state.
    slots[0].state = kSkSlotTemp;
    SK_ArmTokenTimer(f, conn, 5);
    gNow = 1004;
    SK_CheckTokenTimer(f, conn);
    EXPECT_TRUE(gPosted.empty());
    gNow = 1005;
    SK_CheckTokenTimer(f, conn);
    EXPECT_EQ(gPosted, std::vector<uint32_t>{SK_EVENT_FALLBACK});
    EXPECT_FALSE(f.tokenArmed);
    gNow = 2000;
    SK_CheckTokenTimer(f, conn);   // once
    EXPECT_EQ(gPosted.size(), 1u);
}

TEST_F(Failover, TimerWithoutTemporaryPostsNothing) {
    *f.fallBack = 1;
    // With no temporary slot to fall back to, the expiry clears the flag instead of posting, so no
    // fall-back stays marked as in progress.
    SK_ArmTokenTimer(f, conn, 0);   // below 1: at once
    EXPECT_TRUE(gPosted.empty());
    EXPECT_EQ(*f.fallBack, 0u);
}

TEST_F(Failover, GrantAndRefusal) {
    slots[0].state = kSkSlotTemp;
    SK_ArmTokenTimer(f, conn, 50);
    SK_OnTokenGranted(f, conn, 1);   // not the temporary channel
    EXPECT_TRUE(gPosted.empty());
    EXPECT_TRUE(f.tokenArmed);

    // The refusal replaces the running 50-second wait: the deadline drops from 1050 to 1000 + 30,
    // and the expiry now asks again.
    SK_OnTokenRefused(f, conn, 2, 30);
    EXPECT_EQ(f.tokenWaitMode, 1u);
    EXPECT_EQ(f.tokenDeadline, 1030u);
    gNow = 1030;
    SK_CheckTokenTimer(f, conn);
    EXPECT_EQ(gPosted, std::vector<uint32_t>{SK_EVENT_TOKENREQ});

    gPosted.clear();
    SK_ArmTokenTimer(f, conn, 50);
    SK_OnTokenGranted(f, conn, 2);
    EXPECT_EQ(slots[0].state, kSkSlotTempGranted);
    EXPECT_EQ(gPosted, std::vector<uint32_t>{SK_EVENT_FALLBACK});
    EXPECT_FALSE(f.tokenArmed);
    SK_OnTokenGranted(f, conn, 2);   // no longer waiting: nothing more
    EXPECT_EQ(gPosted.size(), 1u);
}

// ---- Fall-back --------------------------------------------------------------------------------

TEST_F(Failover, FallBackUnregistersFromTheActive) {
    slots[1].state = kSkSlotActive;
    open(0, -1, 0);
    open(2, 0, kSkSlotTempGranted);
    *f.fallBack = 1;
    SK_OnFallback(f, conn);
    EXPECT_EQ(gUnregisters, 1);
    EXPECT_EQ(gLastErrors, std::vector<uint32_t>{kSkLastErrorFailback});
    EXPECT_EQ(*f.fallBack, 1u);   // until the take-over
    // The unregister went out, so the primary is not closed here.
    EXPECT_EQ(closeRequest[0].load(), 0u);
}

TEST_F(Failover, FallBackWhoseUnregisterFailsDropsThePrimary) {
    slots[1].state = kSkSlotActive;
    open(0, -1, 0);
    open(2, 0, kSkSlotTempGranted);
    // The unregister cannot be sent, so the primary is dropped at once: its slot is marked lost
    // and a close is requested, which leaves the switch to the take-over.
    gUnregisterResult = 0;
    *f.fallBack = 1;
    SK_OnFallback(f, conn);
    EXPECT_EQ(closeRequest[0].load(), kSkCloseAny);
    EXPECT_EQ(slots[1].state, kSkSlotLost);
    EXPECT_EQ(*f.fallBack, 0u);
}

TEST_F(Failover, FallBackWithNothingBetter) {
    slots[0].state = kSkSlotActive;
    open(0, -1, 0);
    // Standby slot 1 ranks below active slot 0, so there is nothing to gain: no unregister goes
    // out and the flag is cleared.
    open(1, 1, kSkSlotStandby);
    *f.fallBack = 1;
    SK_OnFallback(f, conn);
    EXPECT_EQ(gUnregisters, 0);
    EXPECT_EQ(*f.fallBack, 0u);
}

TEST_F(Failover, FallBackDuringACallKeepsTheTemporaryAsStandby) {
    slots[2].state = kSkSlotActive;
    open(0, -1, 0);
    open(2, 0, kSkSlotTempGranted);
    const int tempSock = link.sockets[2];
    // The granted connection is not thrown away while the call lasts: its socket moves from
    // channel 2 to channel 1 and the retry timer is set to 2000 ms.
    gAllowed = false;
    SK_OnFallback(f, conn);
    EXPECT_EQ(gUnregisters, 0);
    EXPECT_EQ(slots[0].state, kSkSlotStandby);
    EXPECT_EQ(link.sockets[1], tempSock);
    EXPECT_EQ(link.sockets[2], -1);
    EXPECT_EQ(gStandbyShown, std::vector<int>{0});
    EXPECT_EQ(gFallbackTimer, std::vector<uint32_t>{kSkFallbackRetryMs});

    // The call ended: the standby is better than the active, so the fall-back goes on.
    gAllowed = true;
    // Called here in place of the retry. Slot 0 is now the standby rather than a granted
    // temporary, and still outranks active slot 2.
    SK_OnFallback(f, conn);
    EXPECT_EQ(gUnregisters, 1);
}

TEST_F(Failover, FallBackDuringACallClosesALesserStandbyFirst) {
    slots[1].state = kSkSlotActive;
    open(0, -1, 0);
    open(1, 3, kSkSlotStandby);
    open(2, 0, kSkSlotTempGranted);
    gAllowed = false;
    SK_OnFallback(f, conn);
    // Channel 1 is still occupied by slot 3, so this round only requests its close and slot 0
    // stays granted on channel 2. The move has to wait until the channel is free.
    EXPECT_EQ(closeRequest[1].load(), kSkCloseAny);
    EXPECT_EQ(slots[3].state, kSkSlotCandidate);
    EXPECT_EQ(slots[0].state, kSkSlotTempGranted);
    sk_serviceCloseRequests(conn);   // the receive thread's round
    SK_OnFallback(f, conn);
    EXPECT_EQ(slots[0].state, kSkSlotStandby);
    EXPECT_GE(link.sockets[1], 0);
    // Each of the two rounds armed the timer, so a round that only requested the close is followed
    // by another.
    EXPECT_EQ(gFallbackTimer.size(), 2u);
}

}  // namespace
