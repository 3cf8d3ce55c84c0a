// The DSP driver's timer queues on the virtual clock: handles looked up,
// millisecond settings in 10 ms ticks, one expired timer per wait.
#include "dsp_fixture.h"

namespace {

// Each test drives the driver's timer ioctls through the fixture's open file, and time passes only
// when the test advances the clock. The helpers pack the ioctl structs: a test creates a queue,
// adds timers to it, arms them by handle, advances the clock and collects with a wait. A wait that
// should return at once runs in the test's own thread. One that should sleep runs in a kernel
// thread, and the test watches its result code and the number of sleeping tasks.
class Ktm : public DspTest {
public:
    uint32_t addQueue() { return static_cast<uint32_t>(ioctl(DSP_IOCTL_ADD_TIMER_QUE)); }
    // The struct's first word goes in as the tag and comes back as the handle. The callback and
    // context words are derived from the tag, so a report can be traced to its timer: tag 5 gives
    // 0xCA11BAC5 and 0xC5.
    int addTimer(uint32_t queue, uint32_t tag, uint32_t& handle, uint32_t periodMs = 0) {
        DspTimerAdd a{tag, queue, 0xCA11BAC0 + tag, 0, periodMs, 0xC0 + tag};
        int rc = ioctlp(DSP_IOCTL_ADD_TIMER, &a);
        handle = a.tagOrHandle;
        return rc;
    }
    int setTimer(uint32_t handle, uint32_t firstMs, uint32_t periodMs, uint32_t armed = 1) {
        DspTimerSet s{handle, firstMs, periodMs, armed};
        return ioctlp(DSP_IOCTL_SET_TIMER, &s);
    }
    // A wait that must not block: something has expired.
    int waitNow(uint32_t queue, DspTimerWait& w) {
        // Filled afresh for each call, because the first word carries the queue in and the
        // callback out.
        w = DspTimerWait{queue, 0, 0, 0, 0};
        return ioctlp(DSP_IOCTL_WAIT_TIMER, &w);
    }
};

// Shared by a test and the thread it starts. The file and queue must be set before the start, and
// the object must stay alive until the thread is joined.
struct Waiter {
    kapi_open_file* f;
    uint32_t queue;
    DspTimerWait w{};
    std::atomic<task_struct*> task{nullptr};
    // -100 marks a wait that has not returned; the waits here end with the queue's handle or with
    // 0.
    std::atomic<int> rc{-100};
};

// The task is published before the ioctl, so a test that sees the thread asleep can already signal
// it. The result is stored after the ioctl has filled the wait struct.
int waitThread(void* arg) {
    auto* p = static_cast<Waiter*>(arg);
    p->task = kapi_task_enter(getpid());
    p->w.queueOrCallback = p->queue;
    p->rc = kapi_ioctl(p->f, DSP_IOCTL_WAIT_TIMER, reinterpret_cast<unsigned long>(&p->w));
    kapi_task_leave(p->task);
    return 0;
}

TEST_F(Ktm, QueueTakesTimersWhileItHolds256OrFewer) {
    uint32_t q = addQueue();
    ASSERT_GT(q, 0u);
    uint32_t h = 0;
    // The limit is tested before the new timer is counted: the 257th add finds 256 timers and
    // passes, the next finds 257 and is refused.
    for (int i = 0; i < 257; ++i)
        ASSERT_EQ(addTimer(q, static_cast<uint32_t>(i), h), 0) << i;
    EXPECT_EQ(addTimer(q, 999, h), kDspTimerTooMany);
    EXPECT_TRUE(logHas("too many timers !!"));
    // Another queue is not full.
    EXPECT_EQ(addTimer(addQueue(), 1, h), 0);
}

TEST_F(Ktm, MillisecondsBecomeTicksRoundedDown) {
    // The first delay decides the expiry and the period stands in when it is 0: {100, 10} gives 10
    // ticks, {0, 30} gives 3. The division drops the rest, so 25 ms is 2 ticks and 9 ms is none.
    struct Case {
        uint32_t firstMs, periodMs;
        unsigned long ticks;
    } cases[] = {{25, 0, 2}, {0, 5, 0}, {0, 30, 3}, {100, 10, 10}, {9, 0, 0}};
    uint32_t q = addQueue();
    for (const Case& c : cases) {
        uint32_t h = 0;
        ASSERT_EQ(addTimer(q, 7, h), 0);
        ASSERT_EQ(setTimer(h, c.firstMs, c.periodMs), 0);
        DspTimerWait w{};
        if (c.ticks > 0) {
            // Stops one tick short of the expiry, so 25 ms is tried at tick 1 and then at tick 2.
            kapi_clock_advance(c.ticks - 1);
            Waiter early{f_, q};
            // Nothing has expired yet: a wait would sleep, so look through a thread.
            int id = kernel_thread(waitThread, &early, 0);
            // Without waiting for the sleep, the -100 below could just mean that the thread had
            // not run yet.
            ASSERT_TRUE(eventually([] { return kapi_sleeping_tasks() == 1; }));
            EXPECT_EQ(early.rc, -100) << c.firstMs << "/" << c.periodMs;
            kapi_clock_advance(1);
            ASSERT_TRUE(eventually([&] { return early.rc != -100; }));
            kapi_thread_join(id);
            EXPECT_EQ(early.rc, static_cast<int>(q));
            EXPECT_EQ(early.w.handle, h);
        } else {
            kapi_clock_advance(1);  // due at once: the next tick
            EXPECT_EQ(waitNow(q, w), static_cast<int>(q));
            EXPECT_EQ(w.handle, h);
        }
        // A periodic timer left in the queue would expire again and could be reported in place of
        // the next case's timer.
        ASSERT_EQ(ioctl(DSP_IOCTL_DEL_TIMER, h), 0);
    }
}

TEST_F(Ktm, WaitReportsTheTimersWordsAndAPeriodicTimerCountsFromItsCollection) {
    uint32_t q = addQueue();
    uint32_t h = 0;
    ASSERT_EQ(addTimer(q, 5, h, 0), 0);
    ASSERT_EQ(setTimer(h, 20, 50), 0);
    kapi_clock_advance(2);
    // The timer was due at tick 2 and is collected at tick 5. Its 50 ms period then puts the next
    // expiry at tick 10. Counted from tick 2 it would be tick 7, and the wait started at tick 9
    // would return at once.
    kapi_clock_advance(3);  // collected late
    DspTimerWait w{};
    ASSERT_EQ(waitNow(q, w), static_cast<int>(q));
    EXPECT_EQ(w.queueOrCallback, 0xCA11BAC0u + 5);
    EXPECT_EQ(w.context, 0xC0u + 5);
    EXPECT_EQ(w.handle, h);
    EXPECT_EQ(w.tag, 5u);
    EXPECT_EQ(w.event, 1u);
    // Re-armed for 5 ticks from now, not from its expiry.
    kapi_clock_advance(4);
    Waiter next{f_, q};
    int id = kernel_thread(waitThread, &next, 0);
    ASSERT_TRUE(eventually([] { return kapi_sleeping_tasks() == 1; }));
    EXPECT_EQ(next.rc, -100);
    kapi_clock_advance(1);
    ASSERT_TRUE(eventually([&] { return next.rc != -100; }));
    kapi_thread_join(id);
    EXPECT_EQ(next.w.handle, h);
}

TEST_F(Ktm, DisarmedOrResetTimersAreNeverReported) {
    uint32_t q = addQueue();
    uint32_t disarmed = 0, reset = 0, sentinel = 0;
    ASSERT_EQ(addTimer(q, 1, disarmed), 0);
    ASSERT_EQ(addTimer(q, 2, reset), 0);
    ASSERT_EQ(addTimer(q, 3, sentinel), 0);
    ASSERT_EQ(setTimer(disarmed, 30, 0), 0);
    ASSERT_EQ(setTimer(reset, 10, 0), 0);
    ASSERT_EQ(setTimer(disarmed, 0, 0, 0), 0);  // before its expiry
    kapi_clock_advance(2);                       // `reset` is on the expired list
    ASSERT_EQ(setTimer(reset, 0, 0, 0), 0);      // which a set clears
    // The sentinel is the only timer left armed, so the wait below has something to return and any
    // other handle would show a stale entry.
    ASSERT_EQ(setTimer(sentinel, 50, 0), 0);
    kapi_clock_advance(10);
    DspTimerWait w{};
    ASSERT_EQ(waitNow(q, w), static_cast<int>(q));
    EXPECT_EQ(w.handle, sentinel);
    // A one-shot timer is disarmed by its collection.
    Waiter after{f_, q};
    int id = kernel_thread(waitThread, &after, 0);
    ASSERT_TRUE(eventually([] { return kapi_sleeping_tasks() == 1; }));
    // Read once the waiter sleeps, so a higher count later proves that it woke, found nothing and
    // slept again.
    const unsigned long waits = kapi_sleep_waits();
    kapi_clock_advance(20);
    // It looked at the clock's step and slept on.
    ASSERT_TRUE(eventually([waits] { return kapi_sleep_waits() > waits; }));
    EXPECT_EQ(after.rc, -100);
    send_sig(SIGINT, after.task, 0);
    ASSERT_TRUE(eventually([&] { return after.rc != -100; }));
    kapi_thread_join(id);
    EXPECT_EQ(after.rc, 0);  // a signal ends the wait with 0
}

TEST_F(Ktm, HandlesThatNameNothingAreRefusedNeverFollowed) {
    uint32_t q = addQueue();
    uint32_t h = 0;
    ASSERT_EQ(addTimer(q, 1, h), 0);
    uint32_t bogus = q + h + 1000;
    uint32_t none = 0;
    EXPECT_EQ(addTimer(bogus, 1, none), kDspTimerNotFound);
    EXPECT_EQ(setTimer(bogus, 10, 10), kDspTimerNotFound);
    EXPECT_TRUE(logHas("not found"));
    EXPECT_EQ(setTimer(q, 10, 10), kDspTimerNotFound);  // a queue is not a timer
    // Unlike a set, deleting an unknown timer succeeds and leaves only a log line.
    EXPECT_EQ(ioctl(DSP_IOCTL_DEL_TIMER, bogus), 0);
    EXPECT_TRUE(logHas("dspDelTimer: "));
    DspTimerWait w{};
    EXPECT_EQ(waitNow(bogus, w), 0);
    EXPECT_EQ(waitNow(h, w), 0);  // a timer is not a queue
    uint32_t word = bogus;
    EXPECT_EQ(ioctlp(DSP_IOCTL_DEL_TIMER_QUE, &word), kDspTimerNotFound);
    // 8 serves as a user address that cannot be read.
    EXPECT_EQ(ioctl(DSP_IOCTL_ADD_TIMER, 8), -EFAULT);
    EXPECT_EQ(ioctl(DSP_IOCTL_DEL_TIMER_QUE, 8), -EFAULT);
    // Deleted, a timer's handle names nothing.
    ASSERT_EQ(ioctl(DSP_IOCTL_DEL_TIMER, h), 0);
    EXPECT_EQ(setTimer(h, 10, 10), kDspTimerNotFound);
}

TEST_F(Ktm, DeletedQueueGivesThePollerEvent16AndEndsItsWaiter) {
    start();
    dspCore_setHold(true);
    uint32_t ev;
    // Takes the event already pending, so the poll at the end sees the one the deletion raised.
    ASSERT_EQ(ioctlp(DSP_IOCTL_POLL, &ev), 0);  // the start's interrupt
    uint32_t q = addQueue();
    uint32_t h = 0;
    ASSERT_EQ(addTimer(q, 1, h), 0);
    Waiter waiter{f_, q};
    int id = kernel_thread(waitThread, &waiter, 0);
    ASSERT_TRUE(eventually([] { return kapi_sleeping_tasks() == 1; }));
    // Deleting a queue takes a pointer to the handle, while deleting a timer takes the handle
    // itself.
    uint32_t word = q;
    ASSERT_EQ(ioctlp(DSP_IOCTL_DEL_TIMER_QUE, &word), 0);
    ASSERT_TRUE(eventually([&] { return waiter.rc != -100; }));
    kapi_thread_join(id);
    EXPECT_EQ(waiter.rc, 0);
    EXPECT_EQ(ktmQueueCount(), 0u);
    EXPECT_EQ(ioctlp(DSP_IOCTL_DEL_TIMER_QUE, &word), kDspTimerNotFound);
    ASSERT_EQ(ioctlp(DSP_IOCTL_POLL, &ev), 0);
    EXPECT_EQ(ev, DSP_EVENT_HANGUP);
}

TEST_F(Ktm, MemoryShortageGivesAZeroQueueAnd12ForATimer) {
    kapi_kmalloc_fail(0, 1);
    EXPECT_EQ(ioctl(DSP_IOCTL_ADD_TIMER_QUE), 0);
    EXPECT_TRUE(logHas("dsp: failed to reserve memory 1 !!"));
    uint32_t q = addQueue();
    // The queue already exists here, so the failing allocation is the timer's.
    kapi_kmalloc_fail(0, 1);
    uint32_t h = 0;
    EXPECT_EQ(addTimer(q, 1, h), kDspTimerNoMemory);
    EXPECT_TRUE(logHas("dsp: failed to reserve memory !!"));
}

TEST_F(Ktm, LastCloseDeletesEveryQueueWithItsTimers) {
    // Taken before the queues exist, so an equal count after the close shows that queues and
    // timers were all freed.
    size_t live = kapi_kmalloc_live();
    uint32_t q1 = addQueue(), q2 = addQueue();
    uint32_t h = 0;
    ASSERT_EQ(addTimer(q1, 1, h), 0);
    ASSERT_EQ(setTimer(h, 10, 10), 0);
    ASSERT_EQ(addTimer(q2, 2, h), 0);
    EXPECT_EQ(ktmQueueCount(), 2u);
    kapi_release(f_);
    // The file is closed, so the pointer must not be released again.
    f_ = nullptr;
    EXPECT_EQ(ktmQueueCount(), 0u);
    EXPECT_EQ(kapi_kmalloc_live(), live);
    kapi_clock_advance(5);  // the armed timer's kernel timer went with it
}

}  // namespace
