// The RTCP schedule on a virtual clock and random source, the check of received
// compounds, the round trip from report blocks, and the jitter estimate.
#include <math.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vx_rtcp.h"
#include "vxlog.h"

namespace {

std::vector<std::string> gLog;
uint64_t gNowMs;
uint32_t gNtpSeconds, gNtpFraction;
std::mt19937 gRandom(39);

class Rtcp : public ::testing::Test {
protected:
    void SetUp() override {
        gLog.clear();
        gNowMs = 100000;
        gNtpSeconds = 0xE0001234;
        gNtpFraction = 0;
        vxLogSetSink([](int, const char* t) { gLog.emplace_back(t); });
        RtcpHooks h{};
        h.nowMs = [] { return gNowMs; };
        h.randomByte = [] { return static_cast<uint32_t>(gRandom() & 0xFF); };
        h.ntpNow = [](uint32_t* s, uint32_t* f) { *s = gNtpSeconds, *f = gNtpFraction; };
        rtcpSetHooks(&h);
        rtcpValuesReset();
    }
    void TearDown() override {
        rtcpSetHooks(nullptr);
        rtcpValuesReset();
        vxLogSetSink(nullptr);
    }
    bool logged(const std::string& t) const {
        for (const auto& l : gLog)
            if (l == t)
                return true;
        return false;
    }
};

void put32(std::vector<uint8_t>& v, uint32_t w) {
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(static_cast<uint8_t>(w >> s));
}
// A packet header: version 2, count, type, length in words minus one (filled by done()).
size_t begin(std::vector<uint8_t>& v, int count, int pt) {
    const size_t at = v.size();
    v.push_back(static_cast<uint8_t>(0x80 | count));
    v.push_back(static_cast<uint8_t>(pt));
    v.push_back(0), v.push_back(0);
    return at;
}
void done(std::vector<uint8_t>& v, size_t at) {
    const size_t words = (v.size() - at) / 4 - 1;
    v[at + 2] = static_cast<uint8_t>(words >> 8), v[at + 3] = static_cast<uint8_t>(words);
}
// A report block about ssrc with LSR and DLSR.
void block(std::vector<uint8_t>& v, uint32_t ssrc, uint32_t lsr, uint32_t dlsr) {
    put32(v, ssrc), put32(v, 0), put32(v, 1000), put32(v, 0), put32(v, lsr), put32(v, dlsr);
}
std::vector<uint8_t> sr(uint32_t ssrc, uint32_t ntpS, uint32_t ntpF, int blocks = 0, uint32_t about = 0,
                        uint32_t lsr = 0, uint32_t dlsr = 0) {
    std::vector<uint8_t> v;
    const size_t at = begin(v, blocks, 200);
    put32(v, ssrc), put32(v, ntpS), put32(v, ntpF), put32(v, 1234), put32(v, 10), put32(v, 1600);
    for (int i = 0; i < blocks; ++i)
        block(v, about, lsr, dlsr);
    done(v, at);
    return v;
}

TEST_F(Rtcp, OneQuietSessionReportsFirstWithinHalfToOneAndAHalfOfTwoAndAHalfSecondsThenOfFive) {
    // After a change the first interval is 1.25..3.75 s; later ones 2.5..7.5 s, over many draws.
    int lo1 = 1 << 30, hi1 = 0, lo = 1 << 30, hi = 0;
    for (int run = 0; run < 400; ++run) {
        rtcpValuesReset();
        rtcpSetChanged();
        const int first = rtcpInterval(128);
        lo1 = std::min(lo1, first), hi1 = std::max(hi1, first);
        for (int k = 0; k < 5; ++k) {
            const int next = rtcpInterval(96);
            lo = std::min(lo, next), hi = std::max(hi, next);
        }
    }
    EXPECT_GE(lo1, 1250);
    EXPECT_LT(hi1, 3750);
    EXPECT_LT(lo1, 1400);  // the draws cover the range
    EXPECT_GT(hi1, 3600);
    EXPECT_GE(lo, 2500);
    EXPECT_LT(hi, 7500);
    EXPECT_LT(lo, 2700);
    EXPECT_GT(hi, 7200);
}

TEST_F(Rtcp, ManyMembersStretchTheIntervalByTheirShareOfTheBandwidth) {
    // 40 members, one sender (not us): 39 x the average size / (3/4 of 800 bytes/s), times 0.5..1.5.
    for (uint32_t s = 1; s < 40; ++s) {
        std::vector<uint8_t> v;
        const size_t at = begin(v, 0, 201);
        put32(v, 0x1000 + s);
        done(v, at);
        ASSERT_EQ(rtcpProcess(0, v.data(), v.size(), {1, 0}), 0);
        rtcpMembersReset();  // only four member slots: keep counting new ones
    }
    EXPECT_EQ(rtcpValues().members, 40);
    int lo = 1 << 30, hi = 0;
    for (int k = 0; k < 300; ++k) {
        const int ms = rtcpInterval(200);
        if (k > 50)  // the average has converged to 200 bytes
            lo = std::min(lo, ms), hi = std::max(hi, ms);
    }
    const int average = rtcpValues().averageSize;
    EXPECT_GT(average, 180);  // on its way to 200
    const double t = 39.0 * average * 1000 / 600;
    EXPECT_GE(lo, static_cast<int>(t * 0.5) - 1);
    EXPECT_LT(hi, static_cast<int>(t * 1.5) + 1);
    EXPECT_GT(hi, static_cast<int>(t * 1.3));
}

TEST_F(Rtcp, MalformedCompoundsAreDroppedUnprocessed) {
    // Each case is refused whole with its reason, and no member is added.
    std::vector<uint8_t> good = sr(0x55, 1, 2);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* log;
    };
    std::vector<uint8_t> v1 = good;
    v1[0] = 0x40;
    std::vector<uint8_t> type = good;
    type[1] = 199;
    std::vector<uint8_t> longer = good;
    longer[3] = static_cast<uint8_t>(longer[3] + 1);
    std::vector<uint8_t> trailing = good;
    trailing.insert(trailing.end(), {0x80, 201});
    std::vector<uint8_t> shortSum = good;
    shortSum.insert(shortSum.end(), {0, 0, 0, 0});  // a word no packet claims
    const Case cases[] = {
        {"version 1", v1, "bad RTCP version 1 rxed\n"},
        {"type 199", type, "bad RTCP packet type 199 rxed\n"},
        {"length past the end", longer, "bad RTCP packet length 32 rxed\n"},
        {"a torn header after", trailing, "bad RTCP packet length 2 rxed\n"},
        {"lengths short of the size", shortSum, "bad RTCP version 0 rxed\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        gLog.clear();
        EXPECT_EQ(rtcpProcess(0, k.bytes.data(), k.bytes.size(), {1, 0x55}), -1);
        EXPECT_TRUE(logged(k.log)) << (gLog.empty() ? "" : gLog.back());
        EXPECT_EQ(rtcpValues().members, 1);
        EXPECT_EQ(rtcpPeer(0).senderReports, 0u);
    }
    EXPECT_EQ(rtcpProcess(0, good.data(), good.size(), {1, 0x55}), 0);
    EXPECT_EQ(rtcpValues().members, 2);
}

TEST_F(Rtcp, TheRoundTripComesFromLsrAndDlsrOfABlockAboutUs) {
    // Our SR left at NTP middle 0x1234'8000; the far end held it 0.25 s and its SR arrives at
    // 0x1235'0000: 0.5 s - 0.25 s = 250 ms. A block about another SSRC is ignored.
    const uint32_t our = 0xAAAA0001;
    gNtpSeconds = 0xE0001235, gNtpFraction = 0;
    auto other = sr(0x77, 5, 6, 1, 0xBEEF, 0x12340000, 0);
    ASSERT_EQ(rtcpProcess(2, other.data(), other.size(), {our, 0x77}), 0);
    EXPECT_EQ(rtcpPeer(2).roundTripMs, 0u);
    auto v = sr(0x77, 0xE0001236, 0x40000000, 1, our, 0x12348000, 0x4000);
    ASSERT_EQ(rtcpProcess(2, v.data(), v.size(), {our, 0x77}), 0);
    EXPECT_EQ(rtcpPeer(2).roundTripMs, 250u);
    EXPECT_EQ(rtcpPeer(2).lsr, 0x12364000u);  // the middle bits of its own NTP time
    EXPECT_EQ(rtcpPeer(2).lsrArrivalMs, gNowMs);
    EXPECT_EQ(rtcpPeer(2).senderReports, 2u);
    // A later sample of 330 ms is smoothed in by an eighth: (7 x 250 + 330) / 8 = 260.
    gNtpFraction = 0x147B0000;  // +80 ms
    ASSERT_EQ(rtcpProcess(2, v.data(), v.size(), {our, 0x77}), 0);
    EXPECT_EQ(rtcpPeer(2).roundTripMs, 260u);
    // A receiver report's block about us counts as well.
    rtcpPeerClear(2);
    std::vector<uint8_t> rr;
    const size_t at = begin(rr, 1, 201);
    put32(rr, 0x77);
    block(rr, our, 0x12348000, 0x4000);
    done(rr, at);
    gNtpFraction = 0;
    ASSERT_EQ(rtcpProcess(2, rr.data(), rr.size(), {our, 0x77}), 0);
    EXPECT_EQ(rtcpPeer(2).roundTripMs, 250u);
}

TEST_F(Rtcp, MembersAndSendersFollowReportsDescriptionsAndBye) {
    // An SR adds a member and a sender, an SDES only a source slot, a BYE of the talker takes
    // both back; an SDES with a full table stops with the overflow text.
    auto v = sr(0x10, 1, 1);
    std::vector<uint8_t> sdes;
    const size_t at = begin(sdes, 1, 202);
    put32(sdes, 0x10);
    sdes.insert(sdes.end(), {1, 3, 'a', '@', 'b', 0, 0, 0});
    done(sdes, at);
    v.insert(v.end(), sdes.begin(), sdes.end());
    ASSERT_EQ(rtcpProcess(0, v.data(), v.size(), {1, 0x10}), 0);
    EXPECT_EQ(rtcpValues().members, 2);
    EXPECT_EQ(rtcpValues().senders, 2);
    std::vector<uint8_t> bye;
    const size_t b = begin(bye, 1, 203);
    put32(bye, 0x10);
    done(bye, b);
    ASSERT_EQ(rtcpProcess(0, bye.data(), bye.size(), {1, 0x10}), 0);
    EXPECT_EQ(rtcpValues().members, 1);
    EXPECT_EQ(rtcpValues().senders, 1);

    for (uint32_t s = 0x20; s < 0x20 + kRtcpSources; ++s) {
        std::vector<uint8_t> d;
        const size_t a = begin(d, 1, 202);
        put32(d, s);
        put32(d, 0);
        done(d, a);
        ASSERT_EQ(rtcpProcess(0, d.data(), d.size(), {1, 0}), 0);
    }
    EXPECT_FALSE(logged("RTCP: SSRC table overflow.\n"));
    std::vector<uint8_t> d;
    const size_t a = begin(d, 1, 202);
    put32(d, 0x99);
    put32(d, 0);
    done(d, a);
    EXPECT_EQ(rtcpProcess(0, d.data(), d.size(), {1, 0}), 0);
    EXPECT_TRUE(logged("RTCP: SSRC table overflow.\n"));
}

TEST_F(Rtcp, TheJitterFieldIsRfc3550sEstimateOnATrace) {
    // A 20-ms G.711 stream with arrival noise: the estimate follows J += (|D| - J) / 16 to within
    // a unit and a half of the exact recurrence (the integer form rounds).
    RtcpJitter j{};
    double exact = 0;
    std::mt19937 noise(7);
    int64_t lastTransit = 0;
    for (uint32_t i = 0; i < 2000; ++i) {
        const uint32_t ts = 0xFFFF0000u + 160u * i;  // the timestamp wraps on the way
        const uint32_t arrival = 5000u + 160u * i + static_cast<uint32_t>(noise() % 240);
        rtcpJitterSample(&j, ts, arrival);
        const int64_t transit = static_cast<int32_t>(arrival - ts);
        if (i > 0)
            exact += (fabs(static_cast<double>(transit - lastTransit)) - exact) / 16;
        lastTransit = transit;
        if (i > 16) {
            ASSERT_NEAR(static_cast<double>(rtcpJitterValue(&j)), exact, 1.5) << "packet " << i;
        }
    }
    EXPECT_GT(rtcpJitterValue(&j), 40u);  // uniform 0..240 noise: E|D| = 80
    EXPECT_LT(rtcpJitterValue(&j), 120u);
}

}  // namespace
