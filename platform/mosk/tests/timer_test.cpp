// Timers: created stopped, period 0 fires once, stop and reset work from
// inside a callback, callbacks run on the library's thread.
#include "mosk_timer.h"
#include "tm_engine.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The engine counts in microseconds; the tests write their moments in milliseconds.
constexpr uint64_t ms(uint64_t v) { return v * 1000; }

// Tells onExpiry what to do at which expiry and keeps what happened. fired is raised before it is
// compared, so a stopAt or resetAt of 0 never matches.
struct Probe {
    TmEngine* engine = nullptr;
    TM_Timer* self = nullptr;
    TM_Timer* other = nullptr;
    int fired = 0;
    int stopAt = 0;      // stop self on this expiry
    int resetAt = 0;     // reset self (30 ms, once) on this expiry
    std::vector<uint64_t> at;
    std::vector<std::string>* log = nullptr;
    const char* tag = "";
};

// Calls back into the engine from inside an expiry, so the engine must allow control and reset
// while it is running a callback.
void onExpiry(void* p) {
    auto& pr = *static_cast<Probe*>(p);
    ++pr.fired;
    pr.at.push_back(pr.engine->manualNowUs);
    if (pr.log)
        pr.log->push_back(pr.tag);
    if (pr.fired == pr.stopAt) {
        EXPECT_EQ(tmEngine_control(*pr.engine, pr.self, 0), TM_OK);
    }
    if (pr.fired == pr.resetAt) {
        // The reset passes no callback, and the tests still see the following expiry counted here,
        // so null keeps the callback the timer had.
        EXPECT_EQ(tmEngine_reset(*pr.engine, pr.self, nullptr, 30, 0, 1), TM_OK);
    }
    if (pr.other) {
        EXPECT_EQ(tmEngine_control(*pr.engine, pr.other, 0), TM_OK);
    }
}

// Runs the engine on a clock that moves only when a test calls advanceTo, so the expiry moments
// are exact and nothing waits.
struct ManualTimers : ::testing::Test {
    void SetUp() override { tmEngine_initManual(e); }
    // The probe is returned by value, but it points to the fixture's engine and to the caller's
    // timer, which must both outlive its use.
    Probe probe(TM_Timer& t) {
        Probe p;
        p.engine = &e;
        p.self = &t;
        return p;
    }
    TmEngine e;
};

TEST_F(ManualTimers, ATimerIsCreatedStoppedAndRunsOnlyOnceStarted) {
    TM_Timer t;
    Probe p = probe(t);
    ASSERT_EQ(tmEngine_create(e, &t, "RTimer", onExpiry, &p, 5000, 5000, 0), TM_OK);
    EXPECT_STREQ(t.name, "RTimer");
    EXPECT_FALSE(tmEngine_isRunning(e, &t));
    // advanceTo takes an absolute moment and returns how many callbacks ran on the way there. A
    // stopped timer gives 0 even after twelve of its periods.
    EXPECT_EQ(tmEngine_advanceTo(e, ms(60000)), 0);
    // The new first time counts from the reset at 60000 ms, so the expiry is due at 75000 ms and
    // not a millisecond sooner.
    ASSERT_EQ(tmEngine_reset(e, &t, onExpiry, 15000, 15000, 1), TM_OK);
    EXPECT_EQ(tmEngine_advanceTo(e, ms(60000 + 14999)), 0);
    EXPECT_EQ(tmEngine_advanceTo(e, ms(60000 + 15000)), 1);
}

// A timer of 50/20 fires at 50, 70, 90, 110, 130 and 150 ms: six times up to 150, but five up to
// 149. A first time of 0 fires without the clock moving at all.
TEST_F(ManualTimers, ExpiriesFollowTheFirstTimeAndThePeriod) {
    struct Case {
        uint32_t first, period;
        uint64_t until;
        int fired;
    } cases[] = {
        {100, 0, ms(99), 0},     {100, 0, ms(100), 1},     {100, 0, ms(100000), 1},
        {50, 20, ms(150), 6},    {50, 20, ms(149), 5},     {0, 0, 0, 1},
        {1000, 1000, ms(10000), 10},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh engine, so its moments count from 0 and no timer of an earlier
        // case is left in it.
        TmEngine en;
        tmEngine_initManual(en);
        TM_Timer t;
        Probe p;
        p.engine = &en;
        p.self = &t;
        ASSERT_EQ(tmEngine_create(en, &t, "t", onExpiry, &p, c.first, c.period, 1), TM_OK);
        tmEngine_advanceTo(en, c.until);
        EXPECT_EQ(p.fired, c.fired) << c.first << "/" << c.period << " until " << c.until;
        EXPECT_EQ(tmEngine_isRunning(en, &t), c.period != 0 || c.fired == 0)
            << "period 0 expires once";
    }
}

TEST_F(ManualTimers, APeriodicTimerStoppedFromItsCallbackFiresNoMore) {
    TM_Timer t;
    Probe p = probe(t);
    // The third expiry is at 15 s. Without the stop there would be twenty by 100 s.
    p.stopAt = 3;
    ASSERT_EQ(tmEngine_create(e, &t, "TSPECReqTimer", onExpiry, &p, 5000, 5000, 1), TM_OK);
    tmEngine_advanceTo(e, ms(100000));
    EXPECT_EQ(p.fired, 3);
    EXPECT_FALSE(tmEngine_isRunning(e, &t));
}

TEST_F(ManualTimers, AResetFromTheCallbackStartsItAgainFromThatMoment) {
    TM_Timer t;
    Probe p = probe(t);
    p.resetAt = 1;
    ASSERT_EQ(tmEngine_create(e, &t, "t", onExpiry, &p, 100, 0, 1), TM_OK);
    tmEngine_advanceTo(e, ms(1000));
    ASSERT_EQ(p.fired, 2);
    // One jump to 1000 ms still shows each callback its own moment, so the reset made at 100 ms
    // leads to 130 ms and not 1030 ms.
    EXPECT_EQ(p.at[0], ms(100));
    EXPECT_EQ(p.at[1], ms(130));
}

TEST_F(ManualTimers, AResetOfAPeriodicTimerFromItsCallbackReplacesThePeriod) {
    TM_Timer t;
    Probe p = probe(t);
    p.resetAt = 2;  // 10 ms period becomes a single expiry 30 ms later
    ASSERT_EQ(tmEngine_create(e, &t, "t", onExpiry, &p, 10, 10, 1), TM_OK);
    tmEngine_advanceTo(e, ms(1000));
    ASSERT_EQ(p.fired, 3);
    // Expiries come at 10 and 20 ms, then the reset gives 20 + 30 = 50. Its period of 0 ends the
    // series there.
    EXPECT_EQ(p.at[2], ms(50));
}

TEST_F(ManualTimers, ATimerStoppedByAnEarlierCallbackOfTheSameMomentDoesNotFire) {
    TM_Timer a, b;
    Probe pa = probe(a), pb = probe(b);
    // Both timers are due at 100 ms and a was created first, so its callback stops b after b is
    // already due. The engine must check again before it calls b.
    pa.other = &b;
    ASSERT_EQ(tmEngine_create(e, &a, "a", onExpiry, &pa, 100, 0, 1), TM_OK);
    ASSERT_EQ(tmEngine_create(e, &b, "b", onExpiry, &pb, 100, 0, 1), TM_OK);
    tmEngine_advanceTo(e, ms(200));
    EXPECT_EQ(pa.fired, 1);
    EXPECT_EQ(pb.fired, 0);
}

TEST_F(ManualTimers, TimersFireInOrderOfExpiryThenOfCreation) {
    std::vector<std::string> log;
    TM_Timer t1, t2, t3;
    Probe p1 = probe(t1), p2 = probe(t2), p3 = probe(t3);
    // The timer created first expires last, so sorting by creation alone would fail; the two due
    // at 100 ms then settle the order of equal moments.
    p1.log = p2.log = p3.log = &log;
    p1.tag = "late";
    p2.tag = "first";
    p3.tag = "second";
    ASSERT_EQ(tmEngine_create(e, &t1, "1", onExpiry, &p1, 300, 0, 1), TM_OK);
    ASSERT_EQ(tmEngine_create(e, &t2, "2", onExpiry, &p2, 100, 0, 1), TM_OK);
    ASSERT_EQ(tmEngine_create(e, &t3, "3", onExpiry, &p3, 100, 0, 1), TM_OK);
    tmEngine_advanceTo(e, ms(1000));
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "late"}));
}

TEST_F(ManualTimers, ControlStopsAndStartsAgainWithTheFirstExpiry) {
    TM_Timer t;
    Probe p = probe(t);
    ASSERT_EQ(tmEngine_create(e, &t, "t", onExpiry, &p, 100, 100, 1), TM_OK);
    tmEngine_advanceTo(e, ms(250));
    EXPECT_EQ(p.fired, 2);
    ASSERT_EQ(tmEngine_control(e, &t, 0), TM_OK);
    tmEngine_advanceTo(e, ms(1000));
    EXPECT_EQ(p.fired, 2);
    // Starting again uses the first time of 100 ms counted from now, 1000 ms, so the next expiry
    // is at 1100. Those missed while stopped are not made up.
    ASSERT_EQ(tmEngine_control(e, &t, 1), TM_OK);
    tmEngine_advanceTo(e, ms(1099));
    EXPECT_EQ(p.fired, 2);
    tmEngine_advanceTo(e, ms(1100));
    EXPECT_EQ(p.fired, 3);
}

TEST_F(ManualTimers, UnknownRecordsAndMissingCallbacksAreRefused) {
    TM_Timer t, never;
    Probe p = probe(t);
    EXPECT_EQ(tmEngine_create(e, nullptr, "x", onExpiry, &p, 1, 1, 0), TM_ERR_INVALID);
    EXPECT_EQ(tmEngine_create(e, &t, "x", nullptr, &p, 1, 1, 0), TM_ERR_INVALID);
    // This record was never handed to create, so the engine must refuse it by not finding it.
    EXPECT_EQ(tmEngine_reset(e, &never, onExpiry, 1, 1, 1), TM_ERR_NOT_CREATED);
    EXPECT_EQ(tmEngine_control(e, &never, 1), TM_ERR_NOT_CREATED);
    EXPECT_EQ(tmEngine_delete(e, &never), TM_ERR_NOT_CREATED);
    ASSERT_EQ(tmEngine_create(e, &t, "x", onExpiry, &p, 1, 1, 1), TM_OK);
    EXPECT_EQ(tmEngine_delete(e, &t), TM_OK);
    // The timer was due at 1 ms, but deleting it before the clock moves means it never fires.
    EXPECT_EQ(tmEngine_advanceTo(e, ms(100)), 0);
}

TEST_F(ManualTimers, RemoveForgetsEveryTimer) {
    TM_Timer a, b;
    Probe pa = probe(a), pb = probe(b);
    ASSERT_EQ(tmEngine_create(e, &a, "a", onExpiry, &pa, 10, 10, 1), TM_OK);
    ASSERT_EQ(tmEngine_create(e, &b, "b", onExpiry, &pb, 20, 0, 1), TM_OK);
    tmEngine_removeAll(e);
    EXPECT_EQ(tmEngine_advanceTo(e, ms(1000)), 0);
    EXPECT_EQ(tmEngine_reset(e, &a, onExpiry, 10, 10, 1), TM_ERR_NOT_CREATED);
    // The record can be created again after removal. The clock stands at 1000 ms, so the single
    // expiry falls at 1010.
    ASSERT_EQ(tmEngine_create(e, &a, "a", onExpiry, &pa, 10, 0, 1), TM_OK) << "usable again";
    EXPECT_EQ(tmEngine_advanceTo(e, ms(2000)), 1);
}

// The library's own timers, on its thread and the monotonic clock. Waits end
// on the callbacks; the bound only turns a hang into a failure.
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    pthread_t thread{};
    char threadName[16] = {};
    TM_Timer* self = nullptr;
    int stopAt = 0;
};

// Runs on the timer thread and fills the record under its mutex. The optional stop is made from
// inside the callback, before the waiting test is woken.
void onRealExpiry(void* p) {
    auto& s = *static_cast<Seen*>(p);
    std::lock_guard<std::mutex> lock(s.m);
    ++s.count;
    s.thread = pthread_self();
    pthread_getname_np(s.thread, s.threadName, sizeof s.threadName);
    if (s.count == s.stopAt)
        TM_Control_Timer(s.self, 0);
    s.cv.notify_all();
}

bool waitFor(Seen& s, int count) {
    std::unique_lock<std::mutex> lock(s.m);
    // Waits for at least the count, since a periodic timer may have run past it before the test
    // wakes.
    return s.cv.wait_for(lock, std::chrono::seconds(10), [&] { return s.count >= count; });
}

TEST(LibraryTimers, CallbacksRunOnTheLibrarysTimerThread) {
    ASSERT_EQ(TM_Initialize(), TM_OK);
    TM_Timer t;
    Seen s;
    ASSERT_EQ(TM_Create_Timer(&t, "BoxReset", onRealExpiry, &s, 1000, 1000, 0), TM_OK);
    // The timer was created stopped with 1000 ms; the reset makes it a single expiry after 5 ms
    // and starts it.
    ASSERT_EQ(TM_Reset_Timer(&t, onRealExpiry, 5, 0, 1), TM_OK);
    ASSERT_TRUE(waitFor(s, 1));
    EXPECT_FALSE(pthread_equal(s.thread, pthread_self()));
    EXPECT_STREQ(s.threadName, "TimerTask");

    // A later one-shot has fired, and the first one has not fired again.
    TM_Timer later;
    Seen s2;
    // Its expiry marks 30 ms passing on the same timer thread, which gives the first timer time to
    // show a wrong second expiry.
    ASSERT_EQ(TM_Create_Timer(&later, "later", onRealExpiry, &s2, 30, 0, 1), TM_OK);
    ASSERT_TRUE(waitFor(s2, 1));
    EXPECT_EQ(s.count, 1);
    EXPECT_TRUE(pthread_equal(s.thread, s2.thread)) << "one thread for every timer";
    // Both timers and their records live on this stack, so they are deleted before the test
    // returns and no callback can be left pointing at them.
    TM_Delete_Timer(&t);
    TM_Delete_Timer(&later);
}

TEST(LibraryTimers, APeriodicTimerStopsItselfFromItsCallback) {
    TM_Timer t;
    Seen s;
    s.self = &t;
    s.stopAt = 3;
    ASSERT_EQ(TM_Create_Timer(&t, "periodic", onRealExpiry, &s, 2, 2, 1), TM_OK);
    ASSERT_TRUE(waitFor(s, 3));
    TM_Timer later;
    Seen s2;
    // 40 ms is room for about twenty more periods of 2 ms, so a stop that did not hold would show
    // in the count.
    ASSERT_EQ(TM_Create_Timer(&later, "later", onRealExpiry, &s2, 40, 0, 1), TM_OK);
    ASSERT_TRUE(waitFor(s2, 1));
    EXPECT_EQ(s.count, 3);
    TM_Remove();
}

TEST(LibraryTimers, NoCallbackStartsAfterRemove) {
    TM_Timer t;
    Seen s;
    ASSERT_EQ(TM_Create_Timer(&t, "periodic", onRealExpiry, &s, 1, 1, 1), TM_OK);
    ASSERT_TRUE(waitFor(s, 2));
    TM_Remove();
    int after = 0;
    {
        // The count is read under the lock because a callback that began before the removal may
        // still be raising it.
        std::lock_guard<std::mutex> lock(s.m);
        after = s.count;
    }
    EXPECT_EQ(TM_Control_Timer(&t, 1), TM_ERR_NOT_CREATED);
    TM_Timer later;
    Seen s2;
    // Creating a timer after TM_Remove works without a new TM_Initialize, and its expiry shows
    // that the timer thread has run again since the removal.
    ASSERT_EQ(TM_Create_Timer(&later, "later", onRealExpiry, &s2, 30, 0, 1), TM_OK);
    ASSERT_TRUE(waitFor(s2, 1));
    EXPECT_LE(s.count, after + 1) << "at most the callback already under way";
    TM_Remove();
}

}  // namespace

namespace {

// fork copies only the calling thread, so the child inherits the library's state without the
// thread that serves it. The parent's timer fires first, to make sure that thread exists before
// the fork.
TEST(LibraryTimers, AForkedChildGetsATimerThreadOfItsOwn) {
    TM_Timer t;
    Seen s;
    ASSERT_EQ(TM_Create_Timer(&t, "parent", onRealExpiry, &s, 1, 0, 1), TM_OK);
    ASSERT_TRUE(waitFor(s, 1));
    const pid_t pid = fork();
    if (pid == 0) {
        TM_Timer c;
        Seen cs;
        if (TM_Create_Timer(&c, "child", onRealExpiry, &cs, 1, 0, 1) != TM_OK)
            _exit(1);
        // The exit status tells the parent what failed: 1 when create was refused, 2 when no
        // callback came within 10 s. _exit keeps the child from running the test program's own
        // exit handlers.
        _exit(waitFor(cs, 1) ? 0 : 2);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    TM_Remove();
}

}  // namespace
