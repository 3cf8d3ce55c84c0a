// The input core on the virtual clock: devices and their numbered nodes,
// declared types, every reader's own queue with its bound, blocking and
// non-blocking reads, readiness, and a device that goes away under readers.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "input_event.h"
#include "kapi.h"

namespace {

// Checks the input core end to end: events posted with input_event on two registered devices are
// read back as records through open files. The fixture registers a_ with types 7 and 31, then b_
// with type 24, so they sit behind event0 and event1, the paths the tests open. Files opened
// through its helper are kept in a list and released at teardown, before the devices are
// unregistered. Tests of blocking reads put the reader in a second thread and act only once the
// count of sleep waits has moved. The last test covers a kernel thread's name and nice value
// instead.
std::string klog() {
    std::vector<char> buf(64 * 1024);
    return std::string(buf.data(), kapi_log_read(buf.data(), buf.size()));
}

class KapiInput : public ::testing::Test {
protected:
    void SetUp() override {
        kapi_clock_use_virtual(true);
        // Cleared before the devices register, so a test finds their registration lines in the log
        // and can count warnings without meeting those of an earlier test.
        kapi_log_clear();
        a_.name = "first";
        set_bit(7, a_.evbit);
        set_bit(31, a_.evbit);
        b_.name = "second";
        set_bit(24, b_.evbit);
        ASSERT_EQ(input_register_device(&a_), 0);
        ASSERT_EQ(input_register_device(&b_), 0);
    }
    void TearDown() override {
        for (kapi_open_file* f : open_)
            kapi_release(f);
        // Tests that unregister a_ midway register it again before they end, so both devices are
        // registered here.
        input_unregister_device(&a_);
        input_unregister_device(&b_);
        kapi_clock_use_virtual(false);
    }
    // Non-blocking by default, because drain() reads until the queue is empty and would sleep
    // there on a blocking file.
    kapi_open_file* open(const char* path, unsigned int flags = O_RDONLY | O_NONBLOCK) {
        kapi_open_file* f = nullptr;
        EXPECT_EQ(kapi_open(path, flags, &f), 0) << path;
        if (f)
            open_.push_back(f);
        return f;
    }
    // Any result of 0 or below ends the loop and is not passed on, so an empty vector cannot tell
    // -EAGAIN from -ENODEV; tests that care call kapi_read themselves.
    static std::vector<InputEventRecord> drain(kapi_open_file* f) {
        std::vector<InputEventRecord> out;
        InputEventRecord buf[8];
        for (;;) {
            ssize_t n = kapi_read(f, reinterpret_cast<char*>(buf), sizeof buf);
            if (n <= 0)
                return out;
            out.insert(out.end(), buf, buf + n / static_cast<ssize_t>(sizeof buf[0]));
        }
    }
    input_dev a_, b_;
    std::vector<kapi_open_file*> open_;
};

TEST_F(KapiInput, DevicesAreNumberedInRegistrationOrderAndAFreedNumberIsTakenAgain) {
    EXPECT_EQ(kapi_input_number(&a_), 0);
    EXPECT_EQ(kapi_input_number(&b_), 1);
    EXPECT_EQ(input_register_device(&a_), -EINVAL);  // registered already
    input_dev noName;
    EXPECT_EQ(input_register_device(&noName), -EINVAL);
    input_unregister_device(&a_);
    EXPECT_EQ(kapi_input_number(&a_), -1);
    kapi_open_file* f = nullptr;
    EXPECT_EQ(kapi_open("/dev/input/event0", O_RDONLY, &f), -ENOENT);
    // Number 0 is free while b_ still holds 1, so the new device gets 0 and not 2.
    input_dev c;
    c.name = "third";
    ASSERT_EQ(input_register_device(&c), 0);
    EXPECT_EQ(kapi_input_number(&c), 0);
    input_unregister_device(&c);
    ASSERT_EQ(input_register_device(&a_), 0);
    EXPECT_NE(klog().find("<6>input: second as /dev/input/event1\n"), std::string::npos);
}

TEST_F(KapiInput, EveryReaderGetsEachLaterDeclaredEventWithTheClocksTime) {
    kapi_open_file* r1 = open("/dev/input/event0");
    input_event(&a_, 7, 45, 0x1000);
    // Opened after the first event, so this reader must see only the second one, while r1 sees
    // both.
    kapi_open_file* r2 = open("/dev/input/event0");
    kapi_clock_advance(5);
    // Read after the step and with no further step before the post, so it equals the event's
    // stamp: 1050000 would split into sec 1 and usec 50000.
    const unsigned long long us = kapi_clock_us();
    input_event(&a_, 7, 45, 0);
    input_event(&a_, 24, 1, 1);   // not declared by this device
    input_event(&a_, 32, 0, 0);   // no such type
    input_event(&b_, 24, 1, 1);   // the other device's
    std::vector<InputEventRecord> one = drain(r1), two = drain(r2);
    ASSERT_EQ(one.size(), 2u);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(one[0].value, 0x1000);
    for (const InputEventRecord& e : {one[1], two[0]}) {
        EXPECT_EQ(e.type, 7);
        EXPECT_EQ(e.code, 45);
        EXPECT_EQ(e.value, 0);
        EXPECT_EQ(e.sec, us / 1000000);
        EXPECT_EQ(e.usec, us % 1000000);
    }
    // The queue is empty here, so -EINVAL shows that the size is checked before the queue; with
    // room for one record the answer becomes -EAGAIN.
    EXPECT_EQ(kapi_read(r1, reinterpret_cast<char*>(one.data()), 15), -EINVAL);  // less than a record
    EXPECT_EQ(kapi_read(r1, reinterpret_cast<char*>(one.data()), 16), -EAGAIN);
    // A queued event is needed for the read to get as far as copying to the bad address; an empty
    // queue would give -EAGAIN first.
    input_event(&a_, 31, 0, 0);
    EXPECT_EQ(kapi_read(r1, reinterpret_cast<char*>(8), 16), -EFAULT);
}

TEST_F(KapiInput, ABlockingReadWaitsForTheNextEventAndPollTellsWhenOneIsQueued) {
    kapi_open_file* r = open("/dev/input/event1", O_RDONLY);
    EXPECT_EQ(kapi_poll(r), 0u);
    std::atomic<ssize_t> got{0};
    InputEventRecord e{};
    // Taken before the thread starts, so its first wait cannot be missed.
    const unsigned long waits = kapi_sleep_waits();
    std::thread t([&] { got = kapi_read(r, reinterpret_cast<char*>(&e), sizeof e); });
    // Posting before the reader sleeps would let it find the event already queued, and the test
    // would pass without any blocking.
    while (kapi_sleep_waits() == waits)
        std::this_thread::yield();
    input_event(&b_, 24, 1, 0x10);
    t.join();
    EXPECT_EQ(got, 16);
    EXPECT_EQ(e.value, 0x10);
    input_event(&b_, 24, 1, -0x10);
    EXPECT_EQ(kapi_poll(r), POLLIN_K | POLLRDNORM_K);
}

TEST_F(KapiInput, AReaderThatFallsBehindLosesItsOldestEventsWithOneLogLineARun) {
    kapi_open_file* slow = open("/dev/input/event1");
    kapi_open_file* fast = open("/dev/input/event1");
    // The counter is not reset between tests, so only the difference is checked.
    const unsigned long dropped = kapi_input_dropped();
    for (int run = 0; run < 2; ++run) {
        for (int i = 0; i < static_cast<int>(KAPI_EVDEV_QUEUE) + 10; ++i) {
            input_event(&b_, 24, 1, run * 1000 + i);
            // Emptied after each post, the fast reader never reaches the bound, which shows that
            // one reader's losses leave another's queue alone.
            EXPECT_EQ(drain(fast).size(), 1u);
        }
        std::vector<InputEventRecord> got = drain(slow);
        ASSERT_EQ(got.size(), KAPI_EVDEV_QUEUE);
        // With a bound of N, run 1 posts 1000 to 1000+N+9; the ten oldest go, leaving 1010 to
        // 1000+N+9.
        EXPECT_EQ(got.front().value, run * 1000 + 10);
        EXPECT_EQ(got.back().value, run * 1000 + static_cast<int>(KAPI_EVDEV_QUEUE) + 9);
    }
    EXPECT_EQ(kapi_input_dropped() - dropped, 20u);
    std::string log = klog();
    const std::string line = "<4>input: /dev/input/event1: a reader fell behind, its oldest events are dropped\n";
    size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos);
    // Draining the slow reader ends its run of losses, so the second run logs the line once more:
    // two lines for twenty dropped events.
    size_t second = log.find(line, first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(log.find(line, second + 1), std::string::npos);
}

TEST_F(KapiInput, ReadersOfADeviceThatGoesAwayReadWhatIsQueuedThenNoDevice) {
    kapi_open_file* queued = open("/dev/input/event0");
    kapi_open_file* blocked = open("/dev/input/event0", O_RDONLY);
    input_event(&a_, 31, 0, 0);
    InputEventRecord first;
    // Takes this reader's copy of the event, so its next read finds nothing and sleeps; the other
    // reader's copy stays queued.
    ASSERT_EQ(kapi_read(blocked, reinterpret_cast<char*>(&first), sizeof first), 16);
    std::atomic<ssize_t> got{0};
    const unsigned long waits = kapi_sleep_waits();
    std::thread t([&] {
        InputEventRecord e;
        got = kapi_read(blocked, reinterpret_cast<char*>(&e), sizeof e);
    });
    while (kapi_sleep_waits() == waits)
        std::this_thread::yield();
    input_unregister_device(&a_);
    t.join();
    EXPECT_EQ(got, -ENODEV);
    EXPECT_EQ(kapi_poll(queued), POLLIN_K | POLLRDNORM_K);
    EXPECT_EQ(drain(queued).size(), 1u);
    InputEventRecord e;
    EXPECT_EQ(kapi_read(queued, reinterpret_cast<char*>(&e), sizeof e), -ENODEV);
    input_event(&a_, 31, 0, 0);  // posting on an unregistered device changes nothing
    ASSERT_EQ(input_register_device(&a_), 0);
    input_event(&a_, 31, 0, 0);
    // Registering the device again does not revive a file opened before it went away: the new
    // event never reaches it.
    EXPECT_EQ(kapi_read(queued, reinterpret_cast<char*>(&e), sizeof e), -ENODEV);
}

// The name and nice value are set before complete(), so whoever waits on the completion sees both.
int nicedThread(void* arg) {
    kapi_set_comm("nicet");
    set_user_nice(kapi_current(), -10);
    auto* c = static_cast<completion*>(arg);
    complete(c);
    return 0;
}

TEST(KapiThreadName, AKernelThreadNamesItselfAndSetsItsNiceValue) {
    completion c;
    init_completion(&c);
    int id = kernel_thread(nicedThread, &c, 0);
    wait_for_completion(&c);
    // The thread may have returned by now, so these checks count on its id and task staying valid
    // until kapi_thread_join.
    EXPECT_EQ(kapi_thread_find("nicet"), id);
    EXPECT_EQ(kapi_task_nice(kapi_thread_task(id)), -10);
    // Nice values stop at -20, so -40 is cut to that limit.
    set_user_nice(kapi_thread_task(id), -40);
    EXPECT_EQ(kapi_task_nice(kapi_thread_task(id)), -20);
    kapi_thread_join(id);
    EXPECT_EQ(kapi_thread_find("nicet"), 0);
    kapi_completion_destroy(&c);
}

}  // namespace
