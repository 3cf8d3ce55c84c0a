// xnpd's decisions on virtual time: when frames go out across link,
// network and setting events, the link-up burst and the interval check.
#include <gtest/gtest.h>

#include <vector>

#include "mosk_event.h"
#include "xnpd_core.h"

namespace {

// Stands in for the handset's settings. The core reads through XnpdReads while it handles an
// event, so a test that changes a field here must send an event before the core sees it.
struct World {
    int enabled = 1;
    bool link = true;
    bool addrOk = true;
    uint32_t addr = 0x0501000A;
    int masks = 0;
};

int readEnabled(void* c) { return static_cast<World*>(c)->enabled; }
bool readLink(void* c) { return static_cast<World*>(c)->link; }
bool readAddr(void* c, uint32_t* a) {
    auto* w = static_cast<World*>(c);
    *a = w->addr;
    return w->addrOk;
}
void applyMask(void* c) { ++static_cast<World*>(c)->masks; }

class Xnpd : public ::testing::Test {
protected:
    // Sets the interval before xnpd_start, which computes the first deadline from it. A second
    // call keeps c_'s netUp, address and any burst left, and now_ runs on, so a test can restart
    // in the middle of its timeline.
    void start(int enabled, unsigned intervalS = 60) {
        w_.enabled = enabled;
        c_.intervalMs = intervalS * 1000ull;
        xnpd_start(&c_, enabled, now_);
    }
    void event(uint32_t cls, std::vector<uint32_t> data) {
        xnpd_event(&c_, cls, data.data(), static_cast<uint32_t>(data.size()), reads_, now_);
    }
    void config(uint32_t sub) { event(RELAYD_EVENT_CONFIG_MGR, {sub}); }
    void net(uint32_t a, uint32_t b) { event(RELAYD_EVENT_NETWORK, {a, b}); }
    // Runs the daemon's loop on virtual time for `ms`; the times (from the test's start) frames went out.
    std::vector<uint64_t> run(uint64_t ms) {
        std::vector<uint64_t> at;
        uint64_t end = now_ + ms;
        // Jumps from deadline to deadline instead of ticking. The end is inclusive: a frame due
        // exactly at it counts in this run, and having been handed out it does not come again in
        // the next one.
        while (now_ <= end) {
            // One instant can yield several frames, so xnpd_due is drained until it says false,
            // and the `next` of that last call is the one to use.
            uint64_t next = 0;
            while (xnpd_due(&c_, now_, &next))
                at.push_back(now_);
            // A `next` that is not ahead of the clock would spin here for good, so it ends the run
            // as well.
            if (next <= now_ || next > end)
                break;
            now_ = next;
        }
        now_ = end;
        return at;
    }

    World w_;
    XnpdReads reads_{readEnabled, readLink, readAddr, applyMask, &w_};
    XnpdCore c_;
    uint64_t now_ = 1'000'000;
};

TEST(XnpdInterval, MustBeBelowTheHoldTimeAndAboveFour) {
    struct {
        long s;
        bool ok;
    } cases[] = {{4, false}, {5, true}, {60, true}, {179, true}, {180, false}, {0, false}, {-60, false}};
    for (auto c : cases)
        EXPECT_EQ(xnpd_intervalValid(c.s), c.ok) << c.s;
}

TEST_F(Xnpd, PeriodicFramesNeedTheNetworkUpAndThenComeEachInterval) {
    start(1);
    EXPECT_TRUE(run(300'000).empty());  // enabled, but no network event yet
    uint64_t t0 = now_;
    net(2, 1);
    EXPECT_TRUE(c_.netUp && c_.active && c_.hasAddress);
    EXPECT_EQ(c_.address, 0x0501000Au);
    // The intervals ran on unsent during the 300 s, the last ending exactly at t0, so frames come
    // 60, 120 and 180 s after it: three within 185 s.
    std::vector<uint64_t> at = run(185'000);
    ASSERT_EQ(at.size(), 3u);
    for (size_t i = 1; i < at.size(); ++i)
        EXPECT_EQ(at[i] - at[i - 1], 60'000u);
    EXPECT_LE(at[0] - t0, 60'000u);  // the interval that was running when the network came up
}

TEST_F(Xnpd, LinkUpSendsABurstOfThreeOneSecondApartUpOrNot) {
    start(1);
    run(10'000);
    uint64_t t0 = now_;
    config(CONFIG_STATUS_SELECTED_PROFILE_EVENT);
    std::vector<uint64_t> at = run(20'000);
    ASSERT_EQ(at.size(), 3u);  // no network yet: only the burst
    EXPECT_EQ(at[0], t0);
    EXPECT_EQ(at[1], t0 + 1000);
    EXPECT_EQ(at[2], t0 + 2000);
    // Intervals go on ending during these 200 s, but netUp is still false, so they yield nothing.
    EXPECT_TRUE(run(200'000).empty());

    start(0);
    config(CONFIG_STATUS_SELECTED_PROFILE_EVENT);
    EXPECT_TRUE(run(5'000).empty());  // disabled: no burst
}

TEST_F(Xnpd, LinkDownStopsFramesUntilTheNetworkIsUpAgain) {
    start(1);
    net(2, 1);
    // Intervals end 60 and 120 s after the start, hence two frames in 125 s.
    EXPECT_EQ(run(125'000).size(), 2u);
    w_.link = false;
    config(CONFIG_STATUS_SELECTED_PROFILE_EVENT);
    EXPECT_FALSE(c_.netUp);
    EXPECT_TRUE(run(300'000).empty());
    w_.link = true;
    config(CONFIG_STATUS_SELECTED_PROFILE_EVENT);
    EXPECT_EQ(run(30'000).size(), 3u);  // the burst, then nothing until the network event
    net(2, 1);
    // The clock is now at 455 s from the start and the deadlines stayed on multiples of 60, so 480
    // and 540 fall within the next 121 s.
    EXPECT_EQ(run(121'000).size(), 2u);
}

TEST_F(Xnpd, ClearingTheSettingStopsAtTheNextIntervalAndSettingItRestartsWithoutANetworkEvent) {
    start(1);
    net(2, 1);
    EXPECT_EQ(run(61'000).size(), 1u);
    w_.enabled = 0;
    config(CONFIG_MISC_EVENT);
    EXPECT_FALSE(c_.enabled);
    EXPECT_TRUE(run(300'000).empty());
    config(CONFIG_MISC_EVENT);  // no change: nothing
    w_.enabled = 1;
    config(CONFIG_MISC_EVENT);
    EXPECT_TRUE(c_.enabled && c_.active);
    // netUp outlived the disabled time, so setting active again is enough. The clock stands at 361
    // s, and the frames come at 420 and 480 s.
    EXPECT_EQ(run(121'000).size(), 2u);
}

TEST_F(Xnpd, NetworkRecordsOtherThanUpStopFramesUntilTheNextUp) {
    struct {
        // In turn: another first word, up's first word with another second, a record too short to
        // be up, and an empty one.
        std::vector<uint32_t> data;
    } stops[] = {{{5, 1}}, {{2, 0}}, {{7}}, {{}}};
    for (const auto& s : stops) {
        start(1);
        net(2, 1);
        event(RELAYD_EVENT_NETWORK, s.data);
        EXPECT_TRUE(run(200'000).empty()) << s.data.size();
        net(2, 1);
        EXPECT_EQ(run(61'000).size(), 1u);
    }
}

TEST_F(Xnpd, TheAddressIsLeftOutWhenTheNetworkSettingsHaveNone) {
    start(1);
    w_.addrOk = false;
    net(2, 1);
    EXPECT_FALSE(c_.hasAddress);
    // A reading that succeeds but gives 0 must count as no address too, while the network is still
    // taken as up.
    w_.addrOk = true;
    w_.addr = 0;
    net(2, 1);
    EXPECT_FALSE(c_.hasAddress);
    EXPECT_TRUE(c_.netUp);
}

TEST_F(Xnpd, DisabledAtStartSendsNothingAndTheOtherSubIdsChangeNothing) {
    start(0);
    net(2, 1);
    // The network state is recorded even while disabled, so that enabling later can start sending
    // without another network event.
    EXPECT_TRUE(c_.netUp);
    EXPECT_FALSE(c_.active);
    EXPECT_TRUE(run(300'000).empty());
    config(CONFIG_SYSLOG_EVENT);
    EXPECT_EQ(w_.masks, 1);
    config(CONFIG_NETWORK_USER_EVENT);
    config(99);
    // A record without data has no sub-id, and the core must not look for one.
    event(RELAYD_EVENT_CONFIG_MGR, {});
    EXPECT_TRUE(run(300'000).empty());
}

}  // namespace
