// The refresh thread folds redraw requests on the virtual clock; the refresh reasons and the
// status line.
#include "sk_screen_test_util.h"
#include "sk_vclock.h"

#include "mosk_gui.h"
#include "mosk_status.h"

#include <memory>
#include <string>
#include <utility>

bool DialcoreTest::gFolders = false;

namespace {

class RefreshThread : public ScreenFixture {
protected:
    void SetUp() override {
        ScreenFixture::SetUp();
        SkVirtualClock::install();
        ASSERT_EQ(SK_StartGuiRefreshTimer(), 0);
    }
    void TearDown() override {
        SK_StopGuiRefreshTimer();
        SkVirtualClock::uninstall();
        ScreenFixture::TearDown();
    }
    // The virtual time of the next redraw the thread posts (refresh 19), 0 when none comes.
    uint64_t nextRedrawPost(uint32_t withinMs) {
        uint64_t at = 0;
        SkVirtualClock::waitFor(withinMs, [&] {
            FifoRecord* r = nullptr;
            if (fifoRead(gSk.cpQueue, &r, 0) != 0) return false;
            const bool redraw = (r->kind & 0xFFFFu) == SK_EV_REFRESH && r->data[0] == SK_REFRESH_REDRAW_NOW;
            evqMsgFree(r);
            if (redraw) at = SkVirtualClock::nowMs();
            return redraw;
        });
        return at;
    }
};

// Three requests 100 ms apart give one redraw 250 ms after the third.
TEST_F(RefreshThread, RequestsFoldIntoOneRedrawAQuarterSecondAfterTheLast) {
    const uint64_t t0 = SkVirtualClock::nowMs();
    for (int i = 0; i < 3; ++i) {
        if (i) SkVirtualClock::sleepMs(100);
        SK_RefreshGui(SK_REFRESH_REDRAW);
    }
    EXPECT_EQ(nextRedrawPost(2000), t0 + 200 + 250);
    EXPECT_EQ(SK_PendingRedraws(), 0u);
    EXPECT_EQ(nextRedrawPost(2000), 0u) << "one redraw only";
}

// Ten requests within 250 ms redraw at the tenth, on the caller's thread, and leave nothing for
// the thread to post.
TEST_F(RefreshThread, TheTenthRequestRedrawsAtOnce) {
    SIG3_setRegisterOk(0);   // a redraw before registration shows the idle and init cards
    for (int i = 0; i < 9; ++i) {
        SK_RefreshGui(SK_REFRESH_REDRAW);
        SkVirtualClock::sleepMs(20);
    }
    EXPECT_FALSE(has(posted(), GUIQ_DO_IDLE));
    EXPECT_EQ(SK_PendingRedraws(), 9u);
    SK_RefreshGui(SK_REFRESH_REDRAW);
    const Posts p = posted();
    EXPECT_TRUE(has(p, GUIQ_DO_IDLE));
    EXPECT_TRUE(has(p, GUIQ_DO_INIT_CARD));
    EXPECT_EQ(SK_PendingRedraws(), 0u);
    EXPECT_EQ(nextRedrawPost(2000), 0u);
}

// A request late in a second (the microseconds above 750,000) still waits the whole 250 ms:
// the deadline is taken on the monotonic clock in milliseconds, with no carry to get wrong.
TEST_F(RefreshThread, ARequestLateInASecondStillWaitsAQuarterSecond) {
    const uint64_t now = SkVirtualClock::nowMs();
    SkVirtualClock::sleepMs(static_cast<uint32_t>(1000 - now % 1000 + 800));
    const uint64_t t0 = SkVirtualClock::nowMs();
    ASSERT_EQ(t0 % 1000, 800u);
    SK_RefreshGui(SK_REFRESH_REDRAW);
    EXPECT_EQ(nextRedrawPost(2000), t0 + 250);
}

// A soft-key refresh while redraws are pending is folded with them.
TEST_F(RefreshThread, SoftKeysWhileRedrawsPendFoldWithThem) {
    const uint64_t t0 = SkVirtualClock::nowMs();
    SK_RefreshGui(SK_REFRESH_REDRAW);
    SkVirtualClock::sleepMs(100);
    SK_RefreshGui(SK_REFRESH_SOFTKEYS);
    EXPECT_EQ(SK_PendingRedraws(), 2u);
    EXPECT_EQ(nextRedrawPost(2000), t0 + 100 + 250);
}

using RefreshReasons = ScreenFixture;

// Reason 14 while the initial screen stands (the call server not lost) changes nothing; once it
// is cleared it shows the init card and the down keys and the screen stays down until a register.
TEST_F(RefreshReasons, ServerDownScreenOnlyAfterTheInitialScreen) {
    SIG3_setRegisterOk(1);
    st->initialScreen = 1;
    SK_RefreshGui(SK_REFRESH_SERVER_DOWN);
    Posts p = posted();
    EXPECT_FALSE(has(p, GUIQ_CARD));
    EXPECT_EQ(SK_Screen().screenMode.load(), SK_SCREEN_NORMAL);

    st->initialScreen = 0;
    SK_RefreshGui(SK_REFRESH_SERVER_DOWN);
    p = posted();
    EXPECT_TRUE(has(p, GUIQ_CARD, "card=init"));
    EXPECT_TRUE(has(p, GUIQ_CARD, "card=cmdownkeys"));
    EXPECT_TRUE(has(p, GUIQ_STATUS_PROMPT, "area=1&flags=0&priority=0&wait=0&style=0&text=CM down, features disabled"));
    EXPECT_EQ(SK_Screen().screenMode.load(), SK_SCREEN_CM_DOWN);
    // A redraw while down shows the down cards only.
    SK_RefreshGui(SK_REFRESH_REDRAW_NOW);
    p = posted();
    EXPECT_TRUE(has(p, GUIQ_CARD, "card=cmdownkeys"));
    EXPECT_FALSE(has(p, GUIQ_DYNAMIC_CARD));
    SK_RefreshGui(SK_REFRESH_REGISTERED);
    EXPECT_EQ(SK_Screen().screenMode.load(), SK_SCREEN_NORMAL);
}

// An empty call-forward number clears the status line's text and the forward-all word; the
// status line's refresh posts the audio status.
TEST_F(RefreshReasons, EmptyCallForwardClearsTheStatusLine) {
    SK_SetCallForward(st, "5551000");
    EXPECT_EQ(getCFwdAll(), 1u);
    SK_SetCallForward(st, "");
    EXPECT_STREQ(st->calls.cfwdNumber, "");
    EXPECT_EQ(getCFwdAll(), 0u);
    EXPECT_EQ(drain(), 2);
    EXPECT_TRUE(has(posted(), GUIQ_AUDIO_STATUS));
}

// Missed calls show on the prompt line of the idle redraw, the station prompt once in area 5;
// clearing them puts the station prompt back.
TEST_F(RefreshReasons, MissedCallsOnThePromptLine) {
    SIG3_setRegisterOk(1);
    setBasicView(2);
    snprintf(st->calls.stationPrompt, sizeof st->calls.stationPrompt, "Ready");
    SK_CountMissedCall(st);
    SK_CountMissedCall(st);
    drain();
    posted();
    SK_RefreshGui(SK_REFRESH_REDRAW_NOW);
    Posts p = posted();
    EXPECT_TRUE(has(p, GUIQ_STATUS_PROMPT, "area=1&flags=0&priority=0&wait=0&style=0&text=2 Missed Calls"));
    EXPECT_TRUE(has(p, GUIQ_STATUS_PROMPT, "area=5&flags=327681&priority=1&wait=5&style=0&text=Ready"));
    EXPECT_TRUE(has(p, GUIQ_DYNAMIC_CARD));
    SK_RefreshGui(SK_REFRESH_REDRAW_NOW);
    EXPECT_FALSE(has(posted(), GUIQ_STATUS_PROMPT, "area=5&flags=327681&priority=1&wait=5&style=0&text=Ready"))
        << "the same station prompt is shown in area 5 once";
    SK_ClearMissedCalls(st);
    EXPECT_EQ(SK_MissedCalls(st), 0u);
    EXPECT_TRUE(has(posted(), GUIQ_STATUS_PROMPT, "area=1&flags=0&priority=0&wait=0&style=0&text=Ready"));
}

}  // namespace
