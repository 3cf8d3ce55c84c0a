// Tasks run their body on a thread of their own, named as asked; memory
// calls behave as the heap's.
#include "mosk_task.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace {

// What the task body saw of its own thread. The body fills it under the mutex and signals cv; the
// test waits on ran before it looks at the rest.
struct Started {
    std::mutex m;
    std::condition_variable cv;
    bool ran = false;
    void* arg = nullptr;
    char name[16] = {};
    size_t stack = 0;
    pthread_t thread{};
};

// The body finds its record here because its argument is itself under test. It must be set before
// the task is spawned.
Started* gStarted = nullptr;

void* body(void* arg) {
    Started& s = *gStarted;
    pthread_attr_t attr;
    // Reads the attributes of the running thread, so the stack size is the one really in force and
    // not the one asked for.
    pthread_getattr_np(pthread_self(), &attr);
    size_t stack = 0;
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    std::lock_guard<std::mutex> lock(s.m);
    s.ran = true;
    s.arg = arg;
    s.stack = stack;
    s.thread = pthread_self();
    pthread_getname_np(pthread_self(), s.name, sizeof s.name);
    s.cv.notify_all();
    return nullptr;
}

bool waitRan(Started& s) {
    std::unique_lock<std::mutex> lock(s.m);
    // The predicate covers a body that finished before the wait began. The 10 s only turn a hang
    // into a failure.
    return s.cv.wait_for(lock, std::chrono::seconds(10), [&] { return s.ran; });
}

TEST(Tasks, SpawnTaskExRunsTheBodyWithItsArgumentOnANamedThread) {
    Started s;
    gStarted = &s;
    int context = 0;
    const TaskHandle h = SpawnTaskEx("CallProcessMSG", body, 6000, 4, 1, 1, &context);
    ASSERT_NE(h, TaskHandle{});
    ASSERT_TRUE(waitRan(s));
    EXPECT_EQ(s.arg, &context);
    EXPECT_STREQ(s.name, "CallProcessMSG");
    EXPECT_GE(s.stack, size_t{TASK_MIN_STACK});
    EXPECT_TRUE(pthread_equal(s.thread, h));
    EXPECT_FALSE(pthread_equal(s.thread, pthread_self()));
}

TEST(Tasks, SpawnTaskGivesALongNameItsFirstFifteenCharacters) {
    Started s;
    gStarted = &s;
    ASSERT_NE(SpawnTask("GuiRefreshTimerThread", body, nullptr), TaskHandle{});
    ASSERT_TRUE(waitRan(s));
    // Linux keeps 16 bytes for a thread name with its terminator, so 15 of these 21 characters
    // remain.
    EXPECT_STREQ(s.name, "GuiRefreshTimer");
    EXPECT_EQ(s.arg, nullptr);
}

TEST(Tasks, ATaskThatCannotStartIsRefused) {
    errno = 0;
    EXPECT_EQ(SpawnTaskEx("x", nullptr, 0, 0, 1, 1, nullptr), TaskHandle{});
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(SpawnTaskEx("x", body, 0, 0, 1, 0, nullptr), TaskHandle{}) << "tasks start at once";
}

TEST(Memory, CallocZeroesAndRefusesAnOverflowingSize) {
    auto* p = static_cast<unsigned char*>(NuCalloc(1, 1032));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < 1032; ++i)
        ASSERT_EQ(p[i], 0);
    NuFree(p);
    // The product exceeds what size_t can hold, so the call must give null and not a smaller
    // block.
    EXPECT_EQ(NuCalloc(SIZE_MAX / 2, 4), nullptr);
    // A size of zero still gives a pointer, so callers can read null as a failure.
    void* a = NuMalloc(0);
    void* b = NuCalloc(0, 8);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    NuFree(a);
    NuFree(b);
    NuFree(nullptr);
}

}  // namespace
