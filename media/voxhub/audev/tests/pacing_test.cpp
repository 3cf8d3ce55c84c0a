// Custom-tone pacing on the tone queue: a paused tone waits for the resume,
// then goes to the main queue as event 47; the end drains what is left; the
// thread ends when its queue goes. Private IPC and mount namespaces.
#include "vx_audev.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <thread>

#include "mosk_audio.h"
#include "mosk_testns.h"

namespace {

struct Wire {
    long type;
    AudioEvent ev;
};

// The next event on q, waiting at most about 5 s of polls.
ssize_t takeSoon(int q, Wire& w) {
    for (int i = 0; i < 1000; ++i) {
        const ssize_t n = msgrcv(q, &w, sizeof w.ev, 0, IPC_NOWAIT);
        if (n >= 0)
            return n;
        usleep(5000);
    }
    return -1;
}

// A tone posted while paused reaches the main queue only after the resume; the end drains the
// tone queue; removing the queue ends the thread.
TEST(Pacing, APausedToneWaitsForTheResumeAndTheEndDrains) {
    ASSERT_TRUE(moskTest_privateVolatileFolders());
    const int main = audOpenQueue(AUD_EVENT_QUEUE);
    int tones = audOpenQueue(AUD_TONE_QUEUE);
    ASSERT_GE(main, 0);
    ASSERT_GE(tones, 0);
    audPacingSet(2, false);
    std::thread t(AudioTestEventThread, &tones);
    const uint32_t entry[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(AUD_postEventDataTo(AUD_TONE_QUEUE, AUD_EV_CUSTOM_TONE, entry, sizeof entry), 0);
    usleep(50000);
    Wire w{};
    EXPECT_LT(msgrcv(main, &w, sizeof w.ev, 0, IPC_NOWAIT), 0) << "nothing while paused";
    audPacingSet(1, true);
    ASSERT_GT(takeSoon(main, w), 0);
    EXPECT_EQ(w.ev.code, AUD_EV_CUSTOM_TONE);
    EXPECT_EQ(w.ev.arg.w[8], 9u);
    EXPECT_EQ(w.ev.arg.w[9], 1u) << "the flag after the entry";
    // The thread waits (at most 5 s) for the tone's end; the end drains what came meanwhile.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(AUD_postEventDataTo(AUD_TONE_QUEUE, AUD_EV_CUSTOM_TONE, entry, sizeof entry), 0);
    audPacingSet(3, true);
    msgctl(tones, IPC_RMID, nullptr);
    t.join();
    EXPECT_LT(msgrcv(main, &w, sizeof w.ev, 0, IPC_NOWAIT), 0) << "the tones after the end were dropped";
    audPacingSet(1, false);
    msgctl(main, IPC_RMID, nullptr);
}

}  // namespace
