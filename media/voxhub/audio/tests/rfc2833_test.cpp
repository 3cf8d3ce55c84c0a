// The RFC 2833 machines on a virtual millisecond clock: starts, stops, the
// minimum duration, the packets of one event, the done-notification, and the
// two threads that share the machines.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "voxhub.h"
#include "vx_audio.h"
#include "vxlog.h"

namespace {

// Atomic because the last test advances the clock on its stepping thread while the other thread's
// calls may read it through virtualNow.
std::atomic<uint32_t> g_now{1000};
uint32_t virtualNow() { return g_now.load(); }
std::mutex g_lock;
std::vector<std::vector<uint8_t>> g_posts;  // guarded by g_lock
std::string g_log;                          // guarded by g_lock
// Copies the body, so the record doesn't depend on the caller's buffer after the return, and takes
// g_lock because a post can come from the stepping thread.
int recordPost(const void* body, size_t size) {
    std::lock_guard<std::mutex> lk(g_lock);
    const auto* b = static_cast<const uint8_t*>(body);
    g_posts.emplace_back(b, b + size);
    return 0;
}
void captureLog(int, const char* text) {
    std::lock_guard<std::mutex> lk(g_lock);
    g_log += text;
}
const RfcEnv kEnv = {virtualNow, recordPost};

// One packet as rfc2833Step returned it: result is 1 for the start, 2 for an update and 3 for the
// end.
struct Sent {
    int result;
    uint8_t payload[4];
    uint32_t timestamp;
    bool marker;
    // The duration is big-endian in timestamp units: bytes 0x06 and 0x40 give 1600, which is 200
    // ms at 8 units per ms.
    uint16_t duration() const { return static_cast<uint16_t>(payload[2] << 8 | payload[3]); }
    bool end() const { return (payload[1] & 0x80) != 0; }
};

class Rfc2833 : public ::testing::Test {
protected:
    void SetUp() override {
        rfc2833ResetAll();
        rfc2833SetEnv(&kEnv);
        vxLogSetSink(captureLog);
        g_now = 1000;
        // The lock is taken after the calls above, because captureLog and recordPost take it too
        // and a std::mutex can't be locked twice by one thread.
        std::lock_guard<std::mutex> lk(g_lock);
        g_posts.clear();
        g_log.clear();
    }
    void TearDown() override {
        rfc2833ResetAll();
        rfc2833SetEnv(nullptr);
        vxLogSetSink(nullptr);
    }
    static size_t logCount(const std::string& what) {
        std::lock_guard<std::mutex> lk(g_lock);
        size_t n = 0;
        for (size_t at = g_log.find(what); at != std::string::npos; at = g_log.find(what, at + 1))
            ++n;
        return n;
    }
    // Steps channel 0 every 10 ms of RTP time (80 units) until it is idle again,
    // calling `at(step)` before each step; the packets it gave.
    template <class F>
    static std::vector<Sent> run(F at, int maxSteps = 200) {
        std::vector<Sent> out;
        uint32_t ts = 16000;
        for (int i = 0; i < maxSteps; ++i) {
            // Runs before the step, so a stop requested here is already seen by the step of the
            // same number.
            at(i);
            DspRfcPacket p{};
            const int r = rfc2833Step(0, ts, &p);
            if (r > 0) {
                Sent s{r, {}, p.timestamp, p.marker};
                memcpy(s.payload, p.payload, 4);
                EXPECT_EQ(p.payloadType, 101);
                out.push_back(s);
            }
            // Zero means the channel is idle again and ends the run. A negative result is a step
            // without a packet, as between two 20 ms updates, and the loop goes on.
            if (r == 0)
                return out;
            // RTP time and the clock must advance together, 80 units for 10 ms, or the durations
            // in the packets would no longer match the elapsed time. The default 200 steps allow 2
            // seconds.
            ts += 80;
            g_now += 10;
        }
        ADD_FAILURE() << "the event never ended";
        return out;
    }
};

TEST_F(Rfc2833, AnEventOfTwoHundredMillisecondsSendsStartUpdatesAndOneEndOfSixteenHundredUnits) {
    ASSERT_EQ(rfc2833SetPayloadType(0, 101, 20, 10, false), 0);
    rfc2833SetEventVolume(10);
    ASSERT_EQ(rfc2833Event(2, 5, 200), 0);
    EXPECT_EQ(rfc2833ActiveCount(), 1);
    const std::vector<Sent> sent = run([](int) {});
    // At least a start, an update and an end are needed, or the loop over the updates would check
    // nothing.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.front().result, 1);
    EXPECT_TRUE(sent.front().marker);
    EXPECT_EQ(sent.front().duration(), 0);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].payload[0], 5);
        EXPECT_EQ(sent[i].payload[1] & 0x3F, 10);
        EXPECT_EQ(sent[i].timestamp, 16000u) << "one timestamp for the whole event";
        if (i > 0) {
            EXPECT_FALSE(sent[i].marker);
        }
    }
    // Updates every packet period (20 ms = 160 units), then the end.
    for (size_t i = 1; i + 1 < sent.size(); ++i) {
        EXPECT_EQ(sent[i].result, 2);
        // Packet i comes i periods after the start, so the third update has 3 * 160 = 480 units.
        EXPECT_EQ(sent[i].duration(), 160 * i);
        EXPECT_FALSE(sent[i].end());
    }
    EXPECT_EQ(sent.back().result, 3);
    EXPECT_TRUE(sent.back().end());
    EXPECT_EQ(sent.back().duration(), 1600);
    EXPECT_EQ(rfc2833ActiveCount(), 0);
    // Back to idle 40 ms after the end, with the done-notification for channel 0.
    std::lock_guard<std::mutex> lk(g_lock);
    ASSERT_EQ(g_posts.size(), 1u);
    VxInternalEvent ev{};
    memcpy(&ev, g_posts[0].data(), g_posts[0].size());
    EXPECT_EQ(ev.event, 6u);
    // Starts at 99 so that the expected channel 0 must come from the posted bytes and not from the
    // initial value.
    uint32_t ch = 99;
    memcpy(&ch, ev.text, 4);
    EXPECT_EQ(ch, 0u);
}

// The 50 ms minimum applies both to a short requested duration and to an early stop. A target of 0
// means no fixed length: with a stop at step 30 the event ends at 300 ms, or 2400 units.
TEST_F(Rfc2833, DurationsAndStopsGiveTheMinimumOrTheRequestedLength) {
    struct Case {
        const char* what;
        int32_t duration;
        int stopAtStep;  // -1: no stop request
        uint32_t stopAfterMs;
        int32_t target;
        uint16_t finalMs;
    } const cases[] = {
        {"3 ms is taken as 5", 3, -1, 0, 5, 50},
        {"0 lasts until the stop", 0, 30, 0, 0, 300},
        {"a stop within 5 ms still gives 50 ms", 0, 0, 2, 0, 50},
        {"a stop past the minimum ends at the next step", 0, 8, 0, 0, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rfc2833ResetAll();
        ASSERT_EQ(rfc2833SetPayloadType(0, 101, 20, 10, false), 0);
        g_now = 5000;
        rfc2833Event(1, 7, c.duration);
        EXPECT_EQ(rfc2833Snapshot(0).targetDuration, c.target);
        const std::vector<Sent> sent = run([&](int step) {
            if (step == c.stopAtStep) {
                // The clock moves forward just for the stop request, so the machine sees it 2 ms
                // after the start, and then returns to the 10 ms grid that the steps rely on.
                g_now += c.stopAfterMs;
                rfc2833Event(0, 7, 0);
                g_now -= c.stopAfterMs;
            }
        });
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().result, 3);
        EXPECT_EQ(sent.back().duration(), c.finalMs * 8);
    }
    // Just the row with the stop after 2 ms delays it; the stops at 80 and 300 ms are past the
    // minimum and take effect at once.
    EXPECT_EQ(logCount("*** DTMF RFC2833 Delay a Stop Event for a minimum duration, channel 0\n\r"), 1u);
}

TEST_F(Rfc2833, ASecondStartWhileAnEventRunsIsRefusedAndChannelsWithoutATypeStayIdle) {
    ASSERT_EQ(rfc2833SetPayloadType(0, 101, 20, 10, false), 0);
    // No step runs between the two starts, so the second one meets the event still in its first
    // state. It is dropped, not queued: event 1 stays and the active count remains 1.
    rfc2833Event(2, 1, 100);
    rfc2833Event(2, 2, 100);
    EXPECT_EQ(logCount("*** ERROR. Bad Program Logic-  Current state 1, Delayed Next State 0, timeElapse 65526 \n\r"),
              1u);
    EXPECT_EQ(rfc2833Snapshot(0).event, 1);
    EXPECT_EQ(rfc2833ActiveCount(), 1);
    EXPECT_EQ(rfc2833Snapshot(1).state, RFC_IDLE);
    DspRfcPacket p{};
    EXPECT_EQ(rfc2833Step(1, 0, &p), -1);
    EXPECT_EQ(rfc2833Step(9, 0, &p), -1);
    // Types of 128 and above and channel numbers past the six are refused.
    EXPECT_EQ(rfc2833SetPayloadType(1, 128, 20, 10, false), -1);
    EXPECT_EQ(rfc2833SetPayloadType(6, 101, 20, 10, false), -1);
    EXPECT_EQ(rfc2833SetReceivePayloadType(2, 200), -1);
    EXPECT_EQ(rfc2833SetReceivePayloadType(2, 96), 0);
    EXPECT_EQ(rfc2833ReceivePayloadType(2), 96u);
    // The close disables the channel and the running event is no longer counted.
    rfc2833Reset(0);
    EXPECT_EQ(rfc2833ActiveCount(), 0);
    EXPECT_EQ(rfc2833Step(0, 0, &p), -1);
}

// The starts have duration 0 and so last until a stop. If a stop got lost between the threads, the
// machine would never be idle and the wait below would not finish.
TEST_F(Rfc2833, StartsAndStopsFromOneThreadWhileAnotherStepsTheMachine) {
    ASSERT_EQ(rfc2833SetPayloadType(0, 101, 20, 10, false), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> ends{0};
    std::thread dsp([&] {
        uint32_t ts = 0;
        while (!stop) {
            DspRfcPacket p{};
            if (rfc2833Step(0, ts, &p) == 3)
                ++ends;
            ts += 80;
            g_now += 10;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        rfc2833Event(1, static_cast<uint32_t>(i % 10), 0);
        rfc2833Event(0, 0, 0);
    }
    // Every started event ends: a stop is never lost between the threads.
    while (rfc2833Snapshot(0).state != RFC_IDLE)
        std::this_thread::yield();
    // Set after the machine is idle, because it is the other thread's steps that bring it there.
    // The join then has to come before the locals captured by reference go out of scope.
    stop = true;
    dsp.join();
    // The exact number depends on scheduling, since a start that meets a running event is refused,
    // so far fewer than 2000 ends are possible.
    EXPECT_GT(ends.load(), 0);
    EXPECT_EQ(rfc2833ActiveCount(), 0);
}

}  // namespace
