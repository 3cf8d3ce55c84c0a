// The voice-quality estimator: symbols, roll-back, windows, scores and ratios.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "vx_vq.h"

namespace {

uint32_t gTicks = 0;
uint32_t ticks() { return gTicks; }
void noArm(uint32_t) {}
void noStop() {}

class Kfactor : public ::testing::Test {
protected:
    void SetUp() override {
        const VqTimerOps ops{ticks, noArm, noStop};
        vqTimerSetOps(&ops);
        vqTimerReset();
        for (uint32_t c = 0; c < VQ_CHANNELS; ++c) {
            kfactorInit(c);
            kfactorSetup(c, 4, 20);
        }
    }
    void TearDown() override {
        vqTimerReset();
        vqTimerSetOps(nullptr);
    }
    // Feeds the events, one compute per `perCompute` of them (the one-second runs).
    static void feed(uint32_t ch, const std::string& events, size_t perCompute = 100) {
        for (size_t i = 0; i < events.size(); ++i) {
            kfactorFrame(ch, static_cast<uint32_t>(events[i] - '0'));
            if ((i + 1) % perCompute == 0)
                kfactorCompute(ch);
        }
        kfactorCompute(ch);
    }
    static VqState state(uint32_t ch) {
        VqState s{};
        EXPECT_EQ(kfactorState(ch, &s), 0);
        return s;
    }
};

// A loss run that ends in silence is undone: the state is the one from before the run.
TEST_F(Kfactor, ALossRunEndingInSilenceRollsBackToTheCheckpoint) {
    feed(0, std::string(12, '0'));
    feed(1, std::string(12, '0') + "112");
    const VqState a = state(0), b = state(1);
    EXPECT_EQ(b.lost, 0u);
    EXPECT_EQ(b.totalLost, 0u);
    EXPECT_EQ(b.lossRuns, 0u);
    EXPECT_EQ(b.totalFrames, 12u);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
    // The same run ended by a decoded frame counts.
    feed(2, std::string(12, '0') + "1100");
    EXPECT_EQ(state(2).totalLost, 2u);
    EXPECT_EQ(state(2).lossRuns, 1u);
}

// More than 200 events between two computes: the buffer keeps the first 50 bytes.
TEST_F(Kfactor, MoreThanTwoHundredEventsDropTheLaterSymbols) {
    for (int i = 0; i < 300; ++i)
        kfactorFrame(0, 0);
    EXPECT_EQ(kfactorPending(0), VQ_SYMBOL_BYTES);
    kfactorCompute(0);
    EXPECT_EQ(kfactorPending(0), 0);
    EXPECT_EQ(state(0).totalFrames, 200u);
}

// Without losses the impairment stays 0 and class 2 scores 18432 (4.5 MOS) from the eighth window on.
TEST_F(Kfactor, NoLossScoresFourAndAHalfAfterEightWindows) {
    EXPECT_EQ(kfactorScore(15975, 2), 18432);
    feed(0, std::string(799, '0'));
    EXPECT_EQ(state(0).last, 0);
    feed(0, "0");
    const VqState s = state(0);
    EXPECT_EQ(s.A, 0);
    EXPECT_EQ(s.windowSum, 0u);
    EXPECT_EQ(s.windowFull, 1);
    EXPECT_EQ(s.last, 18432);
    EXPECT_EQ(s.mean, 18432);
    EXPECT_EQ(s.minimum, 18432);
    EXPECT_EQ(s.maximum, 18432);
    EXPECT_EQ(s.overallRatio, 0u);
    VqResults r{};
    ASSERT_EQ(kfactorResults(0, &r), 0);
    EXPECT_EQ(r.last, 18432u);
    EXPECT_EQ(r.mean, 18432u);
}

// A channel of 6 or more has no record: every call fails.
TEST_F(Kfactor, ChannelSixIsRefusedEverywhere) {
    VqState s{};
    VqResults r{};
    EXPECT_EQ(kfactorInit(6), -1);
    EXPECT_EQ(kfactorSetup(6, 4, 20), -1);
    EXPECT_EQ(kfactorFrame(6, 0), -1);
    EXPECT_EQ(kfactorCompute(6), -1);
    EXPECT_EQ(kfactorState(6, &s), -1);
    EXPECT_EQ(kfactorResults(6, &r), -1);
    EXPECT_EQ(kfactorOpen(6, 4, 20), -1);
    EXPECT_EQ(kfactorClose(7), -1);
}

// Media types give their frame length, class and decimation.
TEST_F(Kfactor, MediaTypesGiveFrameLengthClassAndDecimation) {
    struct Case {
        uint32_t media, period, length, cls;
    } cases[] = {{39, 20, 38, 4}, {40, 30, 50, 4}, {4, 20, 20, 2}, {4, 5, 5, 2}, {2, 50, 0, 2},
                 {6, 10, 10, 3},  {11, 20, 10, 0}, {16, 20, 10, 1}, {18, 20, 10, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.media);
        EXPECT_EQ(kfactorFrameLength(c.media, c.period), c.length);
        kfactorInit(0);
        kfactorSetup(0, c.media, c.period);
        EXPECT_EQ(state(0).cls, c.cls);
        // Eight frames: one byte, or half of one with decimation 2.
        for (int i = 0; i < 8; ++i)
            kfactorFrame(0, 0);
        kfactorCompute(0);
        EXPECT_EQ(state(0).totalFrames, c.length == 5 ? 4u : 8u);
    }
}

// With decimation 2 a pair is silence when the second is, or the first was and the second is not decoded.
TEST_F(Kfactor, DecimationMergesPairsOfFrames) {
    kfactorSetup(0, 4, 5);
    // The first frame is taken at once (merged with the starting silence); then pairs:
    // (0,1) lost, (1,1) lost, (2,1) silence -> roll back, (0,0) talk x 3.
    const int events[] = {0, 0, 1, 1, 1, 2, 1, 0, 0, 0, 0, 0, 0};
    for (int e : events)
        kfactorFrame(0, static_cast<uint32_t>(e));
    // Symbols 0, 2, 1, 1, 3, 0, 0, 0: two bytes.
    EXPECT_EQ(kfactorPending(0), 2);
    kfactorCompute(0);
    EXPECT_EQ(state(0).totalLost, 0u);
    EXPECT_EQ(state(0).totalFrames, 4u);
    // A decoded second frame makes the pair a frame, whatever the first was.
    kfactorInit(0);
    kfactorSetup(0, 4, 5);
    for (int e : {0, 2, 0, 1, 0, 1, 0, 1, 0})
        kfactorFrame(0, static_cast<uint32_t>(e));
    EXPECT_EQ(kfactorPending(0), 1);
    kfactorCompute(0);
    EXPECT_EQ(state(0).totalLost, 0u);
    EXPECT_EQ(state(0).totalFrames, 4u);
}

// Two short strings worked out by hand from the estimator's formulas.
TEST_F(Kfactor, ShortStringsGiveTheHandWorkedValues) {
    struct Case {
        const char* events;
        uint16_t A, B;
        uint32_t C, frames, lost, severe;
    } cases[] = {
        {"0110000", 1048, 1, 6485, 7, 2, 0},
        {"01111100000", 2387, 1, 22709, 11, 5, 1},
    };
    uint32_t ch = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        feed(ch, c.events);
        const VqState s = state(ch);
        EXPECT_EQ(s.A, c.A);
        EXPECT_EQ(s.B, c.B);
        EXPECT_EQ(s.C, c.C);
        EXPECT_EQ(s.totalFrames, c.frames);
        EXPECT_EQ(s.totalLost, c.lost);
        EXPECT_EQ(s.lossRuns, 1u);
        EXPECT_EQ(s.severeRuns, c.severe);
        ++ch;
    }
}

// Event strings from a fixed seed: the counters hold every loss, the ratio matches, and scores fall as loss grows.
TEST_F(Kfactor, LossStringsCountTheirLossesAndScoreLower) {
    constexpr int kFrames = 3000;
    std::mt19937 rng(40);
    auto random = [&](double p) {
        std::bernoulli_distribution lose(p);
        std::string s = "0";
        while (s.size() < kFrames)
            s += lose(rng) ? '1' : '0';
        return s;
    };
    auto bursts = [](size_t len) {
        std::string s;
        while (s.size() < kFrames)
            s += std::string(300 - len, '0') + std::string(len, '1');
        return s.substr(0, kFrames);
    };
    struct Case {
        const char* name;
        std::string events;
    } cases[] = {{"none", std::string(kFrames, '0')}, {"2%", random(0.02)}, {"10%", random(0.10)},
                 {"bursts of 5", bursts(5)}, {"bursts of 20", bursts(20)}};
    uint16_t score[5]{};
    for (int i = 0; i < 5; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        kfactorInit(0);
        // Each loss run adds a checkpoint symbol; decoded frames fill the last byte.
        std::string events = c.events;
        size_t symbols = events.size();
        for (size_t k = 1; k < events.size(); ++k)
            symbols += events[k] == '1' && events[k - 1] == '0';
        events += std::string((4 - symbols % 4) % 4, '0');
        // Thirty runs: the overall ratio is renewed every third.
        feed(0, events, 101);
        EXPECT_EQ(state(0).runs, 0);
        const uint32_t losses = static_cast<uint32_t>(std::count(c.events.begin(), c.events.end(), '1'));
        const VqState s = state(0);
        EXPECT_EQ(s.totalLost, losses);
        EXPECT_EQ(s.totalFrames, events.size());
        const double expected = 65536.0 * losses / static_cast<double>(events.size());
        EXPECT_NEAR(static_cast<double>(s.overallRatio), expected, 1.0);
        EXPECT_GE(s.maxRatio, s.ratio);
        EXPECT_GE(s.lossRuns, losses ? 1u : 0u);
        score[i] = s.mean;
        EXPECT_GE(s.mean, 8192);
        EXPECT_LE(s.mean, 20480);
    }
    EXPECT_EQ(score[0], 18432);
    EXPECT_GT(score[0], score[1]);
    EXPECT_GT(score[1], score[2]);
    EXPECT_GT(score[0], score[3]);
    EXPECT_GT(score[3], score[4]);
}

// The score tables hold their measured rows and rise between them (class 4 falls first, as measured).
TEST_F(Kfactor, ScoreTablesHoldTheirRowsAndRise) {
    const int at[] = {0, 10, 40, 67, 68};
    const uint16_t rows[5][5] = {{6743, 7736, 9755, 15263, 15586},
                                 {6836, 7783, 9913, 14966, 15170},
                                 {9354, 9510, 11807, 17707, 18482},
                                 {9354, 9510, 11807, 17707, 18482},
                                 {9821, 9560, 11867, 15845, 15984}};
    for (int c = 0; c < 5; ++c) {
        SCOPED_TRACE(c);
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(kfactorTables[c][at[k]], rows[c][k]);
        for (int i = c == 4 ? 10 : 0; i < 68; ++i)
            EXPECT_LT(kfactorTables[c][i], kfactorTables[c][i + 1]) << i;
        for (int i = 69; i < VQ_TABLE_SIZE; ++i)
            EXPECT_EQ(kfactorTables[c][i], 0);
    }
    EXPECT_EQ(memcmp(kfactorTables[2], kfactorTables[3], sizeof kfactorTables[2]), 0);
    // Out of range: x above 16384 or a class above 4.
    EXPECT_EQ(kfactorScore(2047, 2), 8192);
    EXPECT_EQ(kfactorScore(15975, 5), 8192);
    // Class 4's falling start keeps the table value.
    EXPECT_EQ(kfactorScore(2048, 4), 9821);
}

}  // namespace
