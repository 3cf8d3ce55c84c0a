// The ringer: its pattern table, and against the DSP firmware model what the
// loudspeaker tap carries for the patterns, ring files, volumes and pauses.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dsp_audio.h"
#include "dsp_core.h"
#include "dsp_layers_fixture.h"
#include "dspfw_codec.h"
#include "vx_audio.h"
#include "vx_dsppump.h"
#include "vx_impl.h"
#include "vx_mt.h"
#include "vx_ringer.h"

namespace {

using dspaudio::goertzel;
using dspaudio::rms;

// Runs of 10-ms blocks above / below a level, in ms.
std::vector<std::pair<bool, int>> runs(const std::vector<int16_t>& s, double level) {
    std::vector<std::pair<bool, int>> out;
    for (size_t at = 0; at + 160 <= s.size(); at += 160) {
        const bool on = rms(s, at, 160) > level;
        if (out.empty() || out.back().first != on)
            out.emplace_back(on, 0);
        out.back().second += 10;
    }
    return out;
}

// Waits on the model's clock: a ring of seconds takes longer than eventually's 2 s.
template <class F>
bool within(F f, int ms) {
    for (int i = 0; i < ms / 5; ++i) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

// ---- the pattern table ------------------------------------------------------------------------

struct Expect {
    uint16_t kind, repeat;
};

TEST(RingPatterns, EachModeChainsItsBlocksAndSilencesAndOnceCutsTheTail) {
    const uint8_t file[400] = {};
    const struct {
        uint32_t mode, number;
        bool once;
        bool plays, loop;
        std::vector<Expect> nodes;
    } cases[] = {
        {2, 0, true, true, false, {{1, 17}}},
        {2, 0, false, true, true, {{1, 17}, {3, 300}}},
        {6, 1, false, true, true, {{1, 17}, {3, 36}}},
        {2, 2, false, true, true, {{2, 1}, {3, 300}}},
        {3, 0, false, true, true, {{1, 7}, {3, 20}, {1, 7}, {3, 300}}},
        {3, 2, true, true, false, {{2, 1}, {3, 20}, {2, 1}}},
        {4, 2, false, true, true, {{2, 4}, {3, 15}, {2, 2}, {3, 15}, {2, 6}, {3, 300}}},
        {7, 0, false, true, true, {{1, 33}, {3, 400}}},
        {7, 2, false, true, true, {{2, 1}, {3, 300}}},
        {8, 0, false, true, true, {{1, 13}, {3, 40}, {1, 13}, {3, 400}}},
        {9, 1, true, true, false, {{1, 7}, {3, 20}, {1, 5}, {3, 20}, {1, 13}}},
        {10, 0, false, true, true, {{1, 5}, {3, 20}, {1, 17}, {3, 20}, {1, 5}, {3, 400}}},
        {11, 0, false, true, false, {{1, 8}}},
        {0, 0, false, false, false, {}},
        {1, 0, false, false, false, {}},
        {5, 0, false, false, false, {}},
        {12, 0, false, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " ring " << c.number << " once " << c.once);
        RingPattern p{};
        ASSERT_EQ(ringPatternBuild(c.mode, c.number, c.once, file, sizeof file, &p), c.plays);
        if (!c.plays)
            continue;
        EXPECT_EQ(p.loop, c.loop);
        ASSERT_EQ(p.count, c.nodes.size());
        for (size_t i = 0; i < p.count; ++i) {
            EXPECT_EQ(p.nodes[i].kind, c.nodes[i].kind) << i;
            EXPECT_EQ(p.nodes[i].repeat, c.nodes[i].repeat) << i;
            const uint32_t size = c.nodes[i].kind == 3 ? 80 : c.nodes[i].kind == 2 ? 400 : c.number == 1 ? 720 : 480;
            EXPECT_EQ(p.nodes[i].size, size) << i;
        }
    }
    // Without a loaded file ring number 2 plays the chirp's pattern.
    RingPattern p{};
    ASSERT_TRUE(ringPatternBuild(2, 2, true, nullptr, 0, &p));
    EXPECT_EQ(p.nodes[0].kind, 1);
    EXPECT_EQ(p.nodes[0].repeat, 17);
}

TEST(RingPatterns, TheBuiltInBlocksAreSweepsAndTheSilenceFrameIsMuLawZero) {
    for (uint32_t n : {0u, 1u}) {
        const uint8_t* c = ringChirp(n);
        const uint32_t size = n ? kChirp1Bytes : kChirp0Bytes;
        double sum = 0;
        for (uint32_t i = 0; i < size; ++i)
            sum += std::abs(g711_ulawToLinear(c[i]));
        EXPECT_GT(sum / size, 3000) << n;
    }
    for (uint32_t i = 0; i < kRingFrameBytes; ++i)
        EXPECT_EQ(ringSilenceFrame()[i], 0x7F);
}

// ---- on the model ---------------------------------------------------------------------------

std::atomic<int> g_stopPosts{0}, g_playPosts{0};
int countStop() { return ++g_stopPosts, 0; }
// The pump runs on the DSP thread: the replay (event 98) is only counted here, never sent
// from that thread (its transaction would wait on the thread itself).
int countPlay(uint32_t, uint32_t, uint32_t) { return ++g_playPosts, 0; }

constexpr uint16_t kLoudspeaker = 8;

// The host has done what the model's last tick asked of it: a ring the model plays unrouted
// (a start sends the play, then the route) has its route posted, and the pump has followed
// every ring frame played.
bool hostCaughtUp() {
    const DspFwState m = dspFw_state();
    const bool ringing = std::any_of(m.vcds.begin(), m.vcds.end(), [](const DspFwVcdInfo& v) {
        return v.handle == kRingerHandle && v.active;
    });
    const bool routed =
        std::any_of(m.routes.begin(), m.routes.end(), [](const DspFwRoute& r) { return r.src == kRingerHandle; });
    if (ringing && !routed) {
        const DspCoreState c = dspCore_state();
        return c.h2dWrite != c.h2dRead;
    }
    const RingerStatus s = ringerStatus();
    return !s.connected || s.paused || s.lastCounter < 0 || _frameGetRingRequest() == s.lastCounter;
}

class Ringing : public DspLayers {
public:
    void SetUp() override {
        DspLayers::SetUp();
        char tmpl[] = "/tmp/ringing-test.XXXXXX";
        dir_ = mkdtemp(tmpl);
        DspPumpPeers peers{};
        ringerPumpPeers(&peers);
        dspPumpSetPeers(&peers);
        vxAudioFill();
        vxRingerFill();
        ringerReset();
        static const RingerEnv env = {countPlay, countStop, nullptr};
        ringerSetEnv(&env);
        g_stopPosts = g_playPosts = 0;
        buildHandsetVolumeTable();
        boot();
        ASSERT_EQ(mtSetAudioPath(0, -1), 0);
        ASSERT_EQ(mtSetVolume(3, 15, 0), 0);
        // Bursts and pauses are counted in the model's frames: the model waits for the host.
        keepUp_ = hostCaughtUp;
    }
    void TearDown() override {
        keepUp_ = nullptr;
        if (ringerStatus().connected || ringerStatus().ending) {
            mtStopRinger();
            dspStopRinger();
        }
        ringerSetEnv(nullptr);
        dspPumpSetPeers(nullptr);
        ringerReset();
        vxImplReset();
        DspLayers::TearDown();
        std::filesystem::remove_all(dir_);
    }
    static std::vector<int16_t> capture(uint16_t speaker, size_t samples) {
        EXPECT_EQ(dspFw_captureStart(speaker, samples), 0);
        EXPECT_TRUE(within([&] { return dspFw_captureDone(speaker); }, 60000)) << log();
        return dspFw_captureTake(speaker);
    }
    // A µ-law file of `hz` lasting `ms`.
    std::string toneFile(const std::string& name, double hz, int ms, double amplitude = 8000) {
        std::vector<uint8_t> b(static_cast<size_t>(ms) * 8);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = g711_linearToUlaw(static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / 8000.0)));
        const std::string path = dir_ + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
        close(fd);
        return path;
    }
    size_t sentCount() { return dspCore_hostMessages().size(); }
    std::string dir_;
};

TEST_F(Ringing, ModeTwoOnceRingsAboutOneSecondOfChirpThenFallsSilentAndPostsTheRingStop) {
    ASSERT_EQ(dspFw_captureStart(kLoudspeaker, 16000 * 2), 0);
    ASSERT_EQ(mtStartRinger(2, 1, 0, 16, 0x1234, ""), 0);
    EXPECT_TRUE(ringerStatus().connected) << log();
    ASSERT_TRUE(within([] { return dspFw_captureDone(kLoudspeaker); }, 60000));
    const std::vector<int16_t> s = dspFw_captureTake(kLoudspeaker);
    const auto r = runs(s, 300);
    // Sound first (the capture may open on a few silent frames), then silence to the end.
    size_t i = r.size() && !r[0].first ? 1 : 0;
    ASSERT_GE(r.size(), i + 2) << log();
    EXPECT_TRUE(r[i].first);
    // 17 blocks of 60 ms; the model's clock runs ahead of the threads, so frames jitter.
    EXPECT_NEAR(r[i].second, 1020, 80);
    EXPECT_FALSE(r.back().first);
    EXPECT_EQ(r.size(), i + 2);
    EXPECT_TRUE(dspstack::eventually([] { return g_stopPosts.load() == 1; }));
    EXPECT_TRUE(ringerStatus().ending);
    EXPECT_FALSE(ringerStatus().connected);
    EXPECT_EQ(dspStopRinger(), 0);
    EXPECT_FALSE(ringerStatus().ending);
}

TEST_F(Ringing, ALoopingRingRepeatsItsBurstWithThreeSecondsOfSilenceUntilStopped) {
    // Two whole pauses between bursts even when the start's messages take a while.
    ASSERT_EQ(dspFw_captureStart(kLoudspeaker, 16000 * 10), 0);
    ASSERT_EQ(mtStartRinger(2, 0, 0, 16, 0, ""), 0);
    ASSERT_TRUE(within([] { return dspFw_captureDone(kLoudspeaker); }, 15000));
    const auto r = runs(dspFw_captureTake(kLoudspeaker), 300);
    std::vector<int> on, off;
    for (size_t i = 1; i + 1 < r.size(); ++i)
        (r[i].first ? on : off).push_back(r[i].second);
    ASSERT_GE(off.size(), 2u) << log();
    // The pattern keeps the DSP's count, the start's frames included.
    int sum = 0;
    for (int ms : off) {
        EXPECT_NEAR(ms, 3000, 200);
        sum += ms;
    }
    EXPECT_NEAR(sum / static_cast<int>(off.size()), 3000, 80);
    for (int ms : on)
        EXPECT_NEAR(ms, 1020, 80);
    EXPECT_EQ(g_stopPosts.load(), 0);
    EXPECT_GE(g_playPosts.load(), 2);  // each burst after the first announced by event 98
    // A stop ends the pattern within two frames; no ring-done post for a stop asked for.
    ASSERT_EQ(mtStopRinger(), 0);
    EXPECT_TRUE(dspstack::eventually([] { return !ringerStatus().connected; }));
    EXPECT_TRUE(ringerStatus().ending);
    EXPECT_EQ(g_stopPosts.load(), 0);
}

TEST_F(Ringing, AMuLawRingFileOfOneKilohertzPlaysAsOneKilohertz) {
    const std::string path = toneFile("ring.raw", 1000, 2000);
    ASSERT_EQ(mtStartRinger(2, 1, 2, 16, 0, path.c_str()), 0);
    EXPECT_EQ(ringerStatus().ringNumber, 2u);
    EXPECT_EQ(ringerStatus().pcmSize, 16000u);
    capture(kLoudspeaker, 1600);
    const std::vector<int16_t> s = capture(kLoudspeaker, 8000);
    EXPECT_GT(rms(s), 1000);
    EXPECT_GT(goertzel(s, 1000), 50 * goertzel(s, 1500));
    EXPECT_GT(goertzel(s, 1000), 50 * goertzel(s, 600));
}

TEST_F(Ringing, AMissingOrOversizedFilePlaysChirpZero) {
    const std::string big = dir_ + "/big.raw";
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(ringFileMax()) + 1), 0);
        close(fd);
    }
    for (const std::string& name : {dir_ + "/missing.raw", big}) {
        SCOPED_TRACE(name);
        dspstack::g_log.clear();
        ASSERT_EQ(mtStartRinger(2, 0, 3, 16, 0, name.c_str()), 0);
        EXPECT_NE(log().find(" Ringer- Bad File Name " + name + "! Default to Chirp0."), std::string::npos) << log();
        EXPECT_EQ(ringerStatus().ringNumber, 0u);
        EXPECT_EQ(ringerStatus().pcmSize, 0u);
        const std::vector<int16_t> s = capture(kLoudspeaker, 3200);
        EXPECT_GT(rms(s), 1000);
        mtStopRinger();
        ASSERT_TRUE(dspstack::eventually([] { return ringerStatus().ending; }));
        dspStopRinger();
    }
}

TEST_F(Ringing, ASecondOnceStartWhileConnectedIsIgnored) {
    ASSERT_EQ(mtStartRinger(2, 1, 0, 16, 1, ""), 0);
    ASSERT_TRUE(ringerStatus().connected);
    dspstack::g_log.clear();
    ASSERT_EQ(mtStartRinger(3, 1, 1, 16, 2, ""), 0);
    EXPECT_NE(log().find("DSP RING- Busy - request ignored"), std::string::npos) << log();
    EXPECT_EQ(ringerStatus().ringNumber, 0u);
    EXPECT_EQ(ringerStatus().node, 0u);
}

TEST_F(Ringing, ModesThatPlayNothingSendNothing) {
    for (uint32_t mode : {5u, 0u, 12u, 1u}) {
        SCOPED_TRACE(mode);
        const size_t before = sentCount();
        ASSERT_EQ(mtStartRinger(mode, 0, 0, 16, 0, ""), 0);
        EXPECT_FALSE(ringerStatus().connected);
        EXPECT_EQ(sentCount(), before);
    }
}

TEST_F(Ringing, ModeOneStopsAConnectedRingerAndTheTapFallsSilent) {
    ASSERT_EQ(mtStartRinger(2, 0, 0, 16, 0, ""), 0);
    EXPECT_GT(rms(capture(kLoudspeaker, 3200)), 1000);
    ASSERT_EQ(mtStartRinger(1, 0, 0, 16, 0, ""), 0);
    EXPECT_FALSE(ringerStatus().connected);
    capture(kLoudspeaker, 320);
    EXPECT_LT(rms(capture(kLoudspeaker, 3200)), 1.0);
}

TEST_F(Ringing, RingVolumeStepZeroIsSilentAndFifteenIsLouderThanTenByTheTableRatio) {
    const std::string path = toneFile("ring.raw", 1000, 16000, 1500);  // unclipped at step 15
    ASSERT_EQ(mtStartRinger(2, 0, 2, 16, 0, path.c_str()), 0);
    auto level = [](int step) {
        EXPECT_EQ(mtSetVolume(3, step, 0), 0);
        capture(kLoudspeaker, 1600);  // the change reaches the tap
        const std::vector<int16_t> s = capture(kLoudspeaker, 8000);
        return rms(s);
    };
    const double ten = level(10), fifteen = level(15), zero = level(0);
    EXPECT_LT(zero, 1.0);
    const double want = 20 * std::log10(static_cast<double>(audioGain(3, 15)) / audioGain(3, 10));
    EXPECT_NEAR(20 * std::log10(fifteen / ten), want, 0.5);
}

TEST_F(Ringing, PauseStopsTheSoundAndResumeContinuesFromWhereItWas) {
    // A file whose frequency climbs 100 Hz a second: where it resumes shows in the pitch.
    std::vector<uint8_t> b(8000 * 8);
    double phase = 0;
    for (size_t i = 0; i < b.size(); ++i) {
        phase += 2 * M_PI * (500.0 + 100.0 * static_cast<double>(i) / 8000.0) / 8000.0;
        b[i] = g711_linearToUlaw(static_cast<int16_t>(8000 * std::sin(phase)));
    }
    const std::string path = dir_ + "/sweep.raw";
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
        close(fd);
    }
    ASSERT_EQ(mtStartRinger(2, 1, 2, 16, 0, path.c_str()), 0);
    auto peak = [](const std::vector<int16_t>& s) {
        double best = 0, at = 0;
        for (double hz = 400; hz <= 1400; hz += 10) {
            const double p = goertzel(s, hz);
            if (p > best)
                best = p, at = hz;
        }
        return at;
    };
    const double before = peak(capture(kLoudspeaker, 3200));
    ASSERT_EQ(ringerPause(1), 0);
    EXPECT_LT(rms(capture(kLoudspeaker, 3200)), 1.0);
    EXPECT_LT(rms(capture(kLoudspeaker, 16000)), 1.0);  // a second of pause
    ASSERT_EQ(ringerPause(0), 0);
    const double after = peak(capture(kLoudspeaker, 3200));
    // Resumed where it paused, not a second (100 Hz) further and not from the start.
    EXPECT_GT(after, before);
    EXPECT_LT(after - before, 80);
}

}  // namespace
