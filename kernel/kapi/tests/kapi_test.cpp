// The kernel interface on the virtual clock: timers, sleeping and wait queues
// move only when the test steps the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kapi.h"

namespace {

using namespace std::chrono_literals;

// Waits (in real time, bounded) for a condition another thread makes true.
template <class F>
bool eventually(F f) {
    // At most 400 looks 5 ms apart, about two seconds, so a condition that never comes true fails
    // the test instead of hanging it.
    for (int i = 0; i < 400; ++i) {
        if (f())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look, for a change made during the final sleep.
    return f();
}

// A kernel thread has gone to sleep: stepping the clock before then would
// move its deadline, and a wake before then would find no sleeper.
bool asleep(size_t n = 1) {
    // The count must match exactly, so a sleeper left behind by another test would make this fail;
    // the tests join their threads before they end.
    return eventually([n] { return kapi_sleeping_tasks() == n; });
}

// A sleeper has looked at what changed since `waits` was read and gone back to sleep: only
// then does a check that it did not wake mean anything.
bool sleptOn(unsigned long waits) {
    // The caller must read `waits` before the step or wake it checks, or the sleeper's new wait
    // may already be counted.
    return eventually([waits] { return kapi_sleep_waits() > waits; });
}

class Kapi : public ::testing::Test {
protected:
    void SetUp() override { kapi_clock_use_virtual(true); }
    void TearDown() override { kapi_clock_use_virtual(false); }
};

std::atomic<int> g_fired{0};
void countFire(unsigned long) { ++g_fired; }

TEST_F(Kapi, OneShotTimerFiresOnItsTickAndOnlyOnce) {
    g_fired = 0;
    timer_list t;
    init_timer(&t);
    t.function = countFire;
    t.expires = jiffies + 10;
    add_timer(&t);
    // Nine of the ten ticks: the timer must still be pending, and the next single tick must fire
    // it.
    kapi_clock_advance(9);
    EXPECT_EQ(g_fired, 0);
    EXPECT_TRUE(timer_pending(&t));
    kapi_clock_advance(1);
    EXPECT_EQ(g_fired, 1);
    EXPECT_FALSE(timer_pending(&t));
    kapi_clock_advance(100);
    EXPECT_EQ(g_fired, 1);
}

// Global because the callback is handed only a number, the timer's data field, which here carries
// the period.
timer_list g_periodic;
void rearm(unsigned long period) {
    ++g_fired;
    // Counts from the tick of the callback, so with period 5 the timer fires at 5, 10, 15 and so
    // on, even within one long advance.
    mod_timer(&g_periodic, jiffies + period);
}

TEST_F(Kapi, TimerRearmedFromItsCallbackIsPeriodicAndDeletable) {
    g_fired = 0;
    init_timer(&g_periodic);
    g_periodic.function = rearm;
    g_periodic.data = 5;
    g_periodic.expires = jiffies + 5;
    add_timer(&g_periodic);
    kapi_clock_advance(50);
    EXPECT_EQ(g_fired, 10);
    // Fifty ticks give ten firings, and the tenth has already set the timer for tick 55, so the
    // delete finds it pending and returns 1.
    EXPECT_EQ(del_timer_sync(&g_periodic), 1);
    kapi_clock_advance(50);
    EXPECT_EQ(g_fired, 10);
}

TEST_F(Kapi, DeletedTimerNeverFires) {
    g_fired = 0;
    timer_list t;
    init_timer(&t);
    t.function = countFire;
    t.expires = jiffies + 3;
    add_timer(&t);
    EXPECT_EQ(del_timer(&t), 1);
    // The first delete took the timer off, so the second finds nothing pending and returns 0.
    EXPECT_EQ(del_timer(&t), 0);
    kapi_clock_advance(10);
    EXPECT_EQ(g_fired, 0);
}

// Shared between the test and its kernel thread. The rc starts at -100, a value no test expects,
// so a result that was never stored shows up; ticks is plain because it is set before the thread
// starts.
struct Sleeper {
    std::atomic<bool> done{false};
    std::atomic<long> rc{-100};
    long ticks = 0;
};

int sleepThread(void* arg) {
    auto* s = static_cast<Sleeper*>(arg);
    s->rc = schedule_timeout(s->ticks);
    // Set after rc, so a test that sees done also sees the final result.
    s->done = true;
    return 0;
}

TEST_F(Kapi, KernelThreadSleepsUntilTheClockReachesItsTimeout) {
    Sleeper s;
    s.ticks = 50;
    int id = kernel_thread(sleepThread, &s, 0);
    ASSERT_TRUE(asleep());
    // Real time must not move the virtual clock.
    std::this_thread::sleep_for(30ms);
    // Read just before the step, so only a wait that follows the step counts.
    const unsigned long waits = kapi_sleep_waits();
    kapi_clock_advance(49);
    // The sleeper has looked at the clock at tick 49 and slept again, so done being false is a
    // real result and not merely a thread that has not run yet.
    ASSERT_TRUE(sleptOn(waits));
    EXPECT_FALSE(s.done);
    kapi_clock_advance(1);
    EXPECT_TRUE(eventually([&] { return s.done.load(); }));
    EXPECT_EQ(s.rc, 0);
    kapi_thread_join(id);
}

struct Waiter {
    wait_queue_head_t wq;
    std::atomic<bool> flag{false};
    std::atomic<bool> done{false};
    std::atomic<int> rc{-100};
};

int waitThread(void* arg) {
    auto* w = static_cast<Waiter*>(arg);
    // The flag is loaded again at each wake: false sends the thread back to sleep, true gives 0,
    // and a signal gives -ERESTARTSYS.
    w->rc = wait_event_interruptible(w->wq, w->flag.load());
    w->done = true;
    return 0;
}

TEST_F(Kapi, WaitEventReturnsWhenWokenWithItsConditionTrue) {
    Waiter w;
    init_waitqueue_head(&w.wq);
    int id = kernel_thread(waitThread, &w, 0);
    ASSERT_TRUE(asleep());
    const unsigned long waits = kapi_sleep_waits();
    wake_up_interruptible(&w.wq);  // woken with the condition false: sleeps again
    ASSERT_TRUE(sleptOn(waits));
    EXPECT_FALSE(w.done);
    EXPECT_EQ(kapi_sleeping_tasks(), 1u);
    unsigned long f;
    local_irq_save(f);
    // Raised before the wake-up; the other way round, the waiter could recheck a false flag and
    // sleep with no further wake to come.
    w.flag = true;
    local_irq_restore(f);
    wake_up_interruptible(&w.wq);
    EXPECT_TRUE(eventually([&] { return w.done.load(); }));
    EXPECT_EQ(w.rc, 0);
    // The thread uses the queue inside w, a local of this test, so it must be joined before the
    // queue is destroyed.
    kapi_thread_join(id);
    kapi_waitqueue_destroy(&w.wq);
}

TEST_F(Kapi, SignalEndsAnInterruptibleWaitWithRestartsys) {
    Waiter w;
    init_waitqueue_head(&w.wq);
    int id = kernel_thread(waitThread, &w, 0);
    ASSERT_TRUE(asleep());
    // The flag stays false throughout, so only the signal can end this wait.
    send_sig(SIGINT, kapi_thread_task(id), 0);
    EXPECT_TRUE(eventually([&] { return w.done.load(); }));
    EXPECT_EQ(w.rc, -ERESTARTSYS);
    kapi_thread_join(id);
    kapi_waitqueue_destroy(&w.wq);
}

struct TimedWait {
    wait_queue_head_t wq;
    std::atomic<long> rc{-100};
    std::atomic<bool> done{false};
};

int timedWaitThread(void* arg) {
    auto* w = static_cast<TimedWait*>(arg);
    w->rc = interruptible_sleep_on_timeout(&w->wq, 20);
    w->done = true;
    return 0;
}

TEST_F(Kapi, TimedSleepGivesTicksLeftWhenWokenAndZeroOnTimeout) {
    TimedWait a;
    init_waitqueue_head(&a.wq);
    int id = kernel_thread(timedWaitThread, &a, 0);
    ASSERT_TRUE(asleep());
    // Five of the 20 ticks pass before the wake-up, so 15 are left to return.
    kapi_clock_advance(5);
    wake_up_interruptible(&a.wq);
    EXPECT_TRUE(eventually([&] { return a.done.load(); }));
    EXPECT_EQ(a.rc, 15);
    kapi_thread_join(id);

    TimedWait b;
    init_waitqueue_head(&b.wq);
    id = kernel_thread(timedWaitThread, &b, 0);
    ASSERT_TRUE(asleep());
    // Here the whole timeout passes with no wake-up, which returns 0.
    kapi_clock_advance(20);
    EXPECT_TRUE(eventually([&] { return b.done.load(); }));
    EXPECT_EQ(b.rc, 0);
    kapi_thread_join(id);
    kapi_waitqueue_destroy(&a.wq);
    kapi_waitqueue_destroy(&b.wq);
}

// Preemption hold-off nests per thread, and a sleep inside it is logged as a bug.
TEST_F(Kapi, PreemptionHoldOffNestsAndASleepInsideItIsReported) {
    kapi_log_clear();
    // Other tests may have added to this counter, so the check below compares with its value here.
    const unsigned long before = kapi_atomic_sleeps();
    preempt_disable();
    preempt_disable();
    EXPECT_EQ(kapi_preempt_count(), 2);
    int other = -1;
    // A new thread reads 0 while this one holds 2: the count belongs to the thread, not to the
    // whole program.
    std::thread([&] { other = kapi_preempt_count(); }).join();
    EXPECT_EQ(other, 0);
    // Leaves the count at 1, so the sleep below still falls inside the hold-off.
    preempt_enable();
    // This thread is the one that sleeps, so another has to move the clock, and only once the
    // sleeper is counted.
    std::thread stepper([] {
        if (asleep())
            kapi_clock_advance(1);
    });
    EXPECT_EQ(schedule_timeout(1), 0);  // the sleep still happens
    stepper.join();
    preempt_enable();
    preempt_enable();  // one too many stays at 0
    EXPECT_EQ(kapi_preempt_count(), 0);
    EXPECT_EQ(kapi_atomic_sleeps(), before + 1);
    std::string buf(64 * 1024, '\0');
    buf.resize(kapi_log_read(buf.data(), buf.size()));
    EXPECT_NE(buf.find("<3>BUG: scheduling while atomic"), std::string::npos);
}

TEST(KapiLog, RingKeepsTheNewestText) {
    kapi_log_clear();
    printk("<6>first\n");
    std::string big(1000, 'x');
    // Each line takes 1004 bytes with its level and newline, so 70 make 70280, more than the 65536
    // the ring may hold, and the first line is pushed out.
    for (int i = 0; i < 70; ++i)
        printk("<7>%s\n", big.c_str());
    printk("<3>last\n");
    // Twice the limit checked below, so it is the ring and not this buffer that bounds the length.
    std::string buf(128 * 1024, '\0');
    size_t n = kapi_log_read(buf.data(), buf.size());
    buf.resize(n);
    EXPECT_LE(n, 64u * 1024);
    EXPECT_EQ(buf.find("<6>first"), std::string::npos);
    EXPECT_NE(buf.find("<3>last\n"), std::string::npos);
}

int g_paramA = 7;
int g_initSeen = -1;
// Records the parameter as init sees it, which shows that values are applied before init runs; 99
// makes init fail with -5.
int paramInit() {
    g_initSeen = g_paramA;
    return g_paramA == 99 ? -5 : 0;
}
void paramExit() {}

TEST(KapiModules, ParametersApplyPerLoadAndAFailedInitLeavesItUnloaded) {
    kapi_module_register({"ptest", paramInit, paramExit});
    kapi_param_register("ptest", "a", &g_paramA);
    EXPECT_EQ(kapi_module_load("ptest", "a=0x10"), 0);
    EXPECT_EQ(g_initSeen, 16);
    EXPECT_TRUE(kapi_module_loaded("ptest"));
    EXPECT_EQ(kapi_module_load("ptest", ""), -EEXIST);
    EXPECT_EQ(kapi_module_unload("ptest"), 0);
    // Loaded without the parameter, so the 16 from the previous load must not linger.
    EXPECT_EQ(kapi_module_load("ptest", ""), 0);
    EXPECT_EQ(g_initSeen, 7);  // back to its default
    kapi_module_unload("ptest");
    // The init runs here and its own error comes back from the load; an unknown parameter or a
    // value that is no number gives -EINVAL.
    EXPECT_EQ(kapi_module_load("ptest", "a=99"), -5);
    EXPECT_FALSE(kapi_module_loaded("ptest"));
    EXPECT_EQ(kapi_module_load("ptest", "b=1"), -EINVAL);
    EXPECT_EQ(kapi_module_load("ptest", "a=zz"), -EINVAL);
    EXPECT_EQ(kapi_module_load("nosuch", ""), -ENOENT);
}

std::atomic<int> g_slowInits{0};
std::atomic<int> g_slowInside{0};
std::atomic<int> g_slowMostInside{0};
// Tracks how many threads are inside at once and the highest number seen; the short sleep keeps
// the first load open long enough for the others to arrive during it.
int slowInit() {
    int now = ++g_slowInside;
    int most = g_slowMostInside.load();
    // A failed exchange reloads `most`, so the loop ends once this thread's number is stored or
    // another has stored one at least as high.
    while (now > most && !g_slowMostInside.compare_exchange_weak(most, now)) {
    }
    ++g_slowInits;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --g_slowInside;
    return 0;
}
void slowExit() {}

TEST(KapiModules, ConcurrentLoadsOfOneModuleRunItsInitOnceAndListIt) {
    kapi_module_register({"slowmod", slowInit, slowExit});
    std::vector<std::thread> loaders;
    std::atomic<int> loadedOk{0}, busy{0};
    for (int i = 0; i < 4; ++i) {
        loaders.emplace_back([&] {
            int rc = kapi_module_load("slowmod", "");
            if (rc == 0)
                ++loadedOk;
            else if (rc == -EEXIST)
                ++busy;
        });
    }
    for (auto& t : loaders)
        t.join();
    EXPECT_EQ(g_slowInits, 1);
    EXPECT_EQ(g_slowMostInside, 1);
    EXPECT_EQ(loadedOk, 1);
    EXPECT_EQ(busy, 3);
    char list[256] = {};
    // One byte is held back, so the zero-filled array stays terminated when it is printed on
    // failure.
    size_t n = kapi_module_list(list, sizeof list - 1);
    EXPECT_NE(std::string(list, n).find("slowmod\n"), std::string::npos) << list;
    EXPECT_EQ(kapi_module_unload("slowmod"), 0);
    n = kapi_module_list(list, sizeof list - 1);
    EXPECT_EQ(std::string(list, n).find("slowmod"), std::string::npos);
}

}  // namespace
