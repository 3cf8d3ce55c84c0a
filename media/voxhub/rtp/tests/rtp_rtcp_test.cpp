// The RTCP sessions of the channels over loopback: the thread's schedule on a
// virtual clock, sender and receiver reports with their blocks and SDES items,
// the BYE at the stop, the receive filter and the SRTCP protection.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <random>
#include <thread>

#include "rtp_test_util.h"
#include "srtp_fips.h"
#include "vx_frame.h"
#include "vx_impl.h"

using namespace rtptest;

namespace {

std::atomic<uint64_t> gMs{500000};
std::atomic<uint32_t> gRandomByte{0};
std::mutex gSleepLock;
std::condition_variable gSleepCond;
std::vector<int> gSleeps;  // under gSleepLock
size_t gSleepLimit;  // the hook blocks once it saw more than this many (0: the thread stays in its first sleep)
bool gRelease;
std::atomic<int> gSummaries{0};

void sleepHook(int ms) {
    std::unique_lock<std::mutex> g(gSleepLock);
    gSleeps.push_back(ms);
    gSleepCond.notify_all();
    gSleepCond.wait(g, [] { return gSleeps.size() <= gSleepLimit || gRelease; });
    gMs += static_cast<uint64_t>(ms);
}

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

int boundSocket(uint32_t address, uint16_t port) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// An even port whose port + 1 is free too.
uint16_t freePair() {
    static std::mt19937 pick(std::random_device{}());  // parallel test processes pick apart
    for (int k = 0; k < 200; ++k) {
        const uint16_t p = static_cast<uint16_t>(20000 + 2 * (pick() % 10000));
        const int a = boundSocket(htonl(INADDR_LOOPBACK), p), b = boundSocket(htonl(INADDR_LOOPBACK), p + 1);
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
        if (a >= 0 && b >= 0)
            return p;
    }
    return 0;
}

std::vector<uint8_t> readDatagram(int s, int timeoutMs = 2000) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1)
        return {};
    std::vector<uint8_t> b(2048);
    const ssize_t n = recv(s, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
}

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kSalt[14] = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34};

int drain(int s) {
    int n = 0;
    while (!readDatagram(s, 50).empty())
        ++n;
    return n;
}

// The SDES items of a compound's SDES packet, by type.
std::map<int, std::string> sdesItems(const std::vector<uint8_t>& c) {
    std::map<int, std::string> items;
    for (size_t at = 0; at + 4 <= c.size();) {
        const size_t len = (static_cast<size_t>(c[at + 2]) << 8 | c[at + 3]) * 4 + 4;
        if (c[at + 1] == 202) {
            for (size_t i = at + 8; i + 2 <= at + len && c[i] != 0; i += 2u + c[i + 1])
                items[c[i]] = std::string(reinterpret_cast<const char*>(&c[i + 2]), c[i + 1]);
        }
        at += len;
    }
    return items;
}

class RtcpSessions : public RtpFixture {
protected:
    void SetUp() override {
        RtpFixture::SetUp();
        gMs = 500000;
        gRandomByte = 0;
        gSleeps.clear();
        gSleepLimit = 0;
        gRelease = false;
        gSummaries = 0;
        RtcpHooks h{};
        h.nowMs = [] { return gMs.load(); };
        h.randomByte = [] { return gRandomByte.fetch_add(37) & 0xFFu; };
        h.ntpNow = [](uint32_t* s, uint32_t* f) {
            *s = static_cast<uint32_t>(3900000000ull + gMs / 1000);
            *f = static_cast<uint32_t>(((gMs % 1000) << 32) / 1000);
        };
        rtcpSetHooks(&h);
        rtcpValuesReset();
        RtcpSessionEnv e{};
        e.sleepMs = sleepHook;
        e.lineNumber = [](char* t, size_t n) { return snprintf(t, n, "4711") > 0 ? 0 : -1; };
        e.address = [] { return htonl(0x7F000001); };
        e.summary = [](int) { ++gSummaries; };
        rtcpSetSessionEnv(&e);
        rtcpSdesForget();
        setenv("model", "HS-9", 1);
        rtpSetLocalAddress(htonl(INADDR_LOOPBACK));
        peerPort = freePair();
        ASSERT_NE(peerPort, 0);
        peerRtp = boundSocket(htonl(INADDR_LOOPBACK), peerPort);
        peerRtcp = boundSocket(htonl(INADDR_LOOPBACK), peerPort + 1);
        localPort = freePair();
        ASSERT_NE(localPort, 0);
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> g(gSleepLock);
            gRelease = true;
            gSleepCond.notify_all();
        }
        RtpFixture::TearDown();
        rtcpSetSessionEnv(nullptr);
        rtcpSetHooks(nullptr);
        rtcpValuesReset();
        unsetenv("model");
        close(peerRtp);
        close(peerRtcp);
    }
    // Both sides of channel 0 to the peer; the session starts with the send side.
    void openCall() {
        ASSERT_EQ(RTPOpenRecvUdp(0, htonl(INADDR_LOOPBACK), localPort, 0), 0);
        ASSERT_EQ(RTPOpenXmitUdp(0, htonl(INADDR_LOOPBACK), peerPort, 0, 0, 0), 0);
    }
    // A call whose send side has algorithm 1 with kKey and kSalt.
    void openKeyedCall() {
        ASSERT_EQ(vox_fips::srtp_init(), 0);
        openCall();
        ASSERT_EQ(rtpConfigSend(0, 4, 20, 0), 0);
        srtpIfSetKeys(&rtpStream(0)->txCrypto, 1, 16, 14, kKey, kSalt);
        ASSERT_NE(rtpInitSend(0), nullptr);
    }
    // Waits (bounded) until the sleep hook has seen n sleeps.
    bool waitSleeps(size_t n) {
        std::unique_lock<std::mutex> g(gSleepLock);
        return gSleepCond.wait_for(g, std::chrono::seconds(20), [n] { return gSleeps.size() >= n; });
    }
    uint16_t peerPort = 0, localPort = 0;
    int peerRtp = -1, peerRtcp = -1;
};

TEST_F(RtcpSessions, OneQuietSessionReportsFirstAfterOneAndAQuarterToThreeAndThreeQuarterSecondsThenTwoAndAHalfToSevenAndAHalf) {
    // The thread's sleeps on the virtual clock are the intervals, each followed by one receiver report.
    constexpr size_t kDraws = 120;
    gSleepLimit = kDraws;
    openCall();
    EXPECT_EQ(rtcpActiveCount(), 1);
    ASSERT_TRUE(waitSleeps(kDraws + 1));
    std::vector<int> sleeps;
    {
        std::lock_guard<std::mutex> g(gSleepLock);
        sleeps = gSleeps;
    }
    EXPECT_GE(sleeps[0], 1250);
    EXPECT_LT(sleeps[0], 3750);
    int lo = 1 << 30, hi = 0;
    for (size_t i = 1; i < kDraws; ++i)
        lo = std::min(lo, sleeps[i]), hi = std::max(hi, sleeps[i]);
    EXPECT_GE(lo, 2500);
    EXPECT_LT(hi, 7500);
    EXPECT_LT(lo, 2700);  // the draws cover the range
    EXPECT_GT(hi, 7200);
    int reports = 0;
    for (std::vector<uint8_t> d = readDatagram(peerRtcp, 2000); !d.empty(); d = readDatagram(peerRtcp, 200)) {
        ASSERT_EQ(rtcpCheckCompound(d.data(), d.size()), 0);
        EXPECT_EQ(d[1], 201);  // nothing sent: a receiver report
        ++reports;
    }
    EXPECT_EQ(reports, static_cast<int>(kDraws));
    EXPECT_GE(gSummaries.load(), static_cast<int>(kDraws));
}

TEST_F(RtcpSessions, NoReportWhileAHootNHollerChannelIsOpenAndTheyResumeAfter) {
    // The due session is rescheduled, not sent, while a multicast channel is open.
    gSleepLimit = 20;
    rtpStore(rtpStream(3)->multicastRecv, uint8_t{1});
    openCall();
    ASSERT_TRUE(waitSleeps(21));
    EXPECT_EQ(drain(peerRtcp), 0);
    rtpStore(rtpStream(3)->multicastRecv, uint8_t{0});
    {
        std::lock_guard<std::mutex> g(gSleepLock);
        gSleepLimit = 30;
        gSleepCond.notify_all();
    }
    ASSERT_TRUE(waitSleeps(31));
    EXPECT_GE(drain(peerRtcp), 9);
}

TEST_F(RtcpSessions, TheMtLayersMembersResetForgetsTheFarEnds) {
    // The reset behind the MT layer (its deep sleep) clears the member slots: a far end already
    // counted is counted again as new, once.
    vxRtpFill();
    const uint8_t rr[8] = {0x80, 201, 0, 1, 0xFA, 0xCE, 0, 9};
    ASSERT_EQ(rtcpProcess(7, rr, sizeof rr, RtcpChannelView{}), 0);
    ASSERT_EQ(rtcpProcess(7, rr, sizeof rr, RtcpChannelView{}), 0);
    EXPECT_EQ(rtcpValues().members, 2);
    EXPECT_EQ(vxImpl.resetRtcpMembers(), 0);
    ASSERT_EQ(rtcpProcess(7, rr, sizeof rr, RtcpChannelView{}), 0);
    ASSERT_EQ(rtcpProcess(7, rr, sizeof rr, RtcpChannelView{}), 0);
    EXPECT_EQ(rtcpValues().members, 3);
    vxImplReset();
}

TEST_F(RtcpSessions, LongIntervalsAreSleptInThirtySecondSlicesWithTheSummariesEachSlice) {
    // 300 far-end members stretch the interval past a minute: 30-s slices, then the rest.
    for (uint32_t k = 0; k < 300; ++k) {
        uint8_t rr[8] = {0x80, 201, 0, 1};
        rr[4] = static_cast<uint8_t>(k >> 8), rr[5] = static_cast<uint8_t>(k), rr[6] = 0x55, rr[7] = 0x55;
        ASSERT_EQ(rtcpProcess(7, rr, sizeof rr, RtcpChannelView{}), 0);
    }
    gSleepLimit = 4;
    gRandomByte = 255;  // the first draw: 1.5 times 300 x 128 bytes / 600 bytes/s = 96 s
    openCall();
    ASSERT_TRUE(waitSleeps(5));
    std::lock_guard<std::mutex> g(gSleepLock);
    ASSERT_GE(gSleeps.size(), 4u);
    EXPECT_EQ(gSleeps[0], 30000);
    EXPECT_EQ(gSleeps[1], 30000);
    EXPECT_EQ(gSleeps[2], 30000);
    EXPECT_EQ(gSleeps[3], 64000 * 383 / 256 - 90000);
    EXPECT_GE(gSummaries.load(), 4);  // before each slice and before the rest
}

TEST_F(RtcpSessions, ASenderReportCarriesTheCountsAndMediaClockAndAReceiverReportFollowsAQuietInterval) {
    // RR before any packet; SR with the stream's packet and octet counts and the timestamp moved
    // on by the time since the last packet; RR again when nothing went since; SDES items.
    openCall();
    ASSERT_EQ(rtpConfigSend(0, 4, 20, 0), 0);
    ASSERT_NE(rtpInitSend(0), nullptr);
    rtcpSendReport(0);
    std::vector<uint8_t> rr = readDatagram(peerRtcp);
    ASSERT_EQ(rtcpCheckCompound(rr.data(), rr.size()), 0);
    EXPECT_EQ(rr[1], 201);
    EXPECT_EQ(be32(&rr[4]), rtpStream(0)->ssrc);
    const std::map<int, std::string> items = sdesItems(rr);
    EXPECT_EQ(items.at(1), "4711@127.0.0.1");
    EXPECT_EQ(items.at(2), "HS-9");
    EXPECT_EQ(items.at(6), "HS-9");

    uint8_t payload[160];
    memset(payload, 0xFF, sizeof payload);
    for (uint32_t k = 0; k < 5; ++k) {
        rtpAddPacket(0, k == 0, 1, 8000 + 160 * k, payload, 160, RTP_FRAME, 0);
        gMs += 20;
    }
    EXPECT_EQ(drain(peerRtp), 5);
    gMs += 100;  // 120 ms since the last packet: 960 units at 8 kHz
    rtcpSendReport(0);
    std::vector<uint8_t> sr = readDatagram(peerRtcp);
    ASSERT_EQ(rtcpCheckCompound(sr.data(), sr.size()), 0);
    ASSERT_EQ(sr[1], 200);
    EXPECT_EQ(be32(&sr[4]), rtpStream(0)->ssrc);
    EXPECT_EQ(be32(&sr[8]), static_cast<uint32_t>(3900000000ull + gMs / 1000));
    EXPECT_EQ(be32(&sr[16]), 8000u + 160u * 4u + 960u);
    EXPECT_EQ(be32(&sr[20]), 5u);
    EXPECT_EQ(be32(&sr[24]), rtpStream(0)->octetsSent);
    EXPECT_EQ(be32(&sr[24]), 5u * 172u);
    EXPECT_TRUE(rtcpValues().weSent);

    rtcpSendReport(0);
    std::vector<uint8_t> again = readDatagram(peerRtcp);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again[1], 201);
    EXPECT_EQ(rtcpSessionStats(0).reportsSent, 3u);
}

TEST_F(RtcpSessions, AReportBlockCarriesLossSequenceAndTheRfcJitterOfTheReceiveSource) {
    // A trace with two lost packets and uneven arrivals: the block's fields against RFC 3550.
    openCall();
    rtpSetLocalAddress(0);  // the far end is on loopback too
    ASSERT_EQ(rtpInitReceive(0, 4, 20), 0);
    const uint32_t src = htonl(INADDR_LOOPBACK);
    double jitter = 0;
    int64_t lastTransit = 0;
    bool first = true;
    const int gaps[] = {160, 170, 150, 160, 200, 120, 165, 160, 155, 190, 160, 160};
    uint32_t ts = 40000;
    uint16_t seq = 1000;
    for (int g : gaps) {
        if (seq == 1005 || seq == 1008)
            ++seq, ts += 160;  // lost
        advance8(static_cast<uint32_t>(g));
        receive({seq, ts, 0, 160, 0xCAFE0001, false, src, 0});
        const int64_t transit = static_cast<int32_t>(rtpClock8() - ts);
        if (!first) {
            const double d = std::fabs(static_cast<double>(transit - lastTransit));
            jitter += (d - jitter) / 16.0;
        }
        first = false;
        lastTransit = transit;
        ++seq, ts += 160;
    }
    rtcpSendReport(0);
    std::vector<uint8_t> r = readDatagram(peerRtcp);
    ASSERT_EQ(rtcpCheckCompound(r.data(), r.size()), 0);
    ASSERT_EQ(r[1], 201);
    ASSERT_EQ(r[0] & 0x1F, 1);
    const uint8_t* b = &r[8];
    EXPECT_EQ(be32(b), 0xCAFE0001u);
    const uint32_t expected = 12 + 2, lost = 2;
    EXPECT_EQ(b[4], (lost << 8) / expected);
    EXPECT_EQ(be32(b + 4) & 0xFFFFFF, lost);
    EXPECT_EQ(be32(b + 8), static_cast<uint32_t>(seq - 1));
    EXPECT_NEAR(static_cast<double>(be32(b + 12)), jitter, 1.0);
    EXPECT_GT(be32(b + 12), 0u);
    EXPECT_EQ(be32(b + 16), 0u);  // no SR came
    // Nothing more expected since: no block.
    rtcpSendReport(0);
    std::vector<uint8_t> r2 = readDatagram(peerRtcp);
    ASSERT_FALSE(r2.empty());
    EXPECT_EQ(r2[0] & 0x1F, 0);
}

TEST_F(RtcpSessions, StoppingSendsOneByeWithTheStreamsSsrcAndClosesTheSocket) {
    // The close of both sides ends the session: one BYE, no active session, the socket gone.
    openCall();
    ASSERT_EQ(rtpConfigSend(0, 4, 20, 0), 0);
    const uint32_t ssrc = rtpStream(0)->ssrc;
    const int s = rtpStream(0)->rtcpSocket;
    ASSERT_GT(s, 0);
    EXPECT_EQ(rtcpActiveCount(), 1);
    RTPCloseXmitUdp(0, 0);
    EXPECT_EQ(drain(peerRtcp), 0);  // the receive side still holds the session
    RTPCloseRecvUdp(0);
    std::vector<uint8_t> bye = readDatagram(peerRtcp);
    ASSERT_EQ(bye.size(), 8u);
    EXPECT_EQ(bye[0], 0x81);
    EXPECT_EQ(bye[1], 203);
    EXPECT_EQ(be32(&bye[4]), ssrc);
    EXPECT_EQ(drain(peerRtcp), 0);
    EXPECT_EQ(rtcpActiveCount(), 0);
    EXPECT_EQ(fcntl(s, F_GETFD), -1);
    rtcpStop(0);  // a second stop sends nothing
    EXPECT_EQ(drain(peerRtcp), 0);
}

TEST_F(RtcpSessions, OnlyTheRemoteAddressesRtcpIsProcessedAndMalformedCompoundsAreDropped) {
    // An RR from the far end gives the round trip; the same from another address, and a compound
    // whose lengths do not add up, change nothing.
    openCall();
    ASSERT_EQ(rtpConfigSend(0, 4, 20, 0), 0);
    const int s = rtpStream(0)->rtcpSocket;
    const uint32_t lsrSeconds = 3900000000u + static_cast<uint32_t>(gMs / 1000) - 1;
    const uint32_t lsr = (lsrSeconds & 0xFFFF) << 16;  // 1 s ago, whole seconds
    uint8_t rr[32] = {0x81, 201, 0, 7, 0xFA, 0xCE, 0, 1};
    const uint32_t ours = rtpStream(0)->ssrc;
    for (int i = 0; i < 4; ++i)
        rr[8 + i] = static_cast<uint8_t>(ours >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i)
        rr[24 + i] = static_cast<uint8_t>(lsr >> (24 - 8 * i));
    const uint32_t dlsr = 0x8000 + static_cast<uint32_t>(((gMs % 1000) << 16) / 1000);  // 0.5 s + the fraction
    for (int i = 0; i < 4; ++i)
        rr[28 + i] = static_cast<uint8_t>(dlsr >> (24 - 8 * i));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(localPort + 1));
    const int stranger = boundSocket(htonl(0x7F000002), 0);
    ASSERT_GE(stranger, 0);
    auto deliver = [&](int from, const uint8_t* p, size_t n) {
        ASSERT_EQ(sendto(from, p, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), static_cast<ssize_t>(n));
        pollfd q{s, POLLIN, 0};
        ASSERT_EQ(poll(&q, 1, 2000), 1);
        rtcpReceive(s, 0);
    };
    deliver(stranger, rr, sizeof rr);
    EXPECT_EQ(rtcpSessionStats(0).dropped, 1u);
    EXPECT_EQ(rtcpSessionStats(0).roundTripMs, 0u);
    EXPECT_EQ(rtcpValues().members, 1);
    uint8_t bad[32];
    memcpy(bad, rr, sizeof bad);
    bad[3] = 8;  // one word more than the datagram holds
    deliver(peerRtcp, bad, sizeof bad);
    EXPECT_EQ(rtcpSessionStats(0).dropped, 2u);
    EXPECT_EQ(rtcpValues().members, 1);
    deliver(peerRtcp, rr, sizeof rr);
    EXPECT_EQ(rtcpSessionStats(0).received, 1u);
    EXPECT_EQ(rtcpValues().members, 2);
    EXPECT_NEAR(static_cast<double>(rtcpSessionStats(0).roundTripMs), 500.0, 2.0);
    close(stranger);
}

TEST_F(RtcpSessions, WithSrtpTheReportIsProtectedAndOpensWithTheSameKeys) {
    // Algorithm 1 on the send side: the compound grows by the SRTCP index and the 4-byte tag and
    // unprotects with the stream's keys; the BYE is protected too.
    if (!srtpIfBuilt())
        GTEST_SKIP() << "built without the SRTP library";
    ASSERT_NO_FATAL_FAILURE(openKeyedCall());
    rtcpSendReport(0);
    std::vector<uint8_t> p = readDatagram(peerRtcp);
    ASSERT_GT(p.size(), 8u);
    SrtpDirection peer{};
    srtpIfSetKeys(&peer, 1, 16, 14, kKey, kSalt);
    ASSERT_EQ(srtpIfInitRxSession(&peer, rtpStream(0)->ssrc), 0);
    int n = static_cast<int>(p.size());
    ASSERT_EQ(srtpIfUnprotectRtcp(&peer, p.data(), &n), 0);
    EXPECT_EQ(static_cast<size_t>(n), p.size() - 8);
    EXPECT_EQ(rtcpCheckCompound(p.data(), static_cast<size_t>(n)), 0);
    EXPECT_EQ(sdesItems(std::vector<uint8_t>(p.begin(), p.begin() + n)).at(1), "4711@127.0.0.1");
    rtcpStop(0);
    std::vector<uint8_t> bye = readDatagram(peerRtcp);
    n = static_cast<int>(bye.size());
    ASSERT_EQ(n, 16);
    ASSERT_EQ(srtpIfUnprotectRtcp(&peer, bye.data(), &n), 0);
    EXPECT_EQ(bye[1], 203);
    srtpIfCloseRxSession(&peer);
}

TEST_F(RtcpSessions, WithSrtpASessionWhoseSendSideClosedFirstSendsNothingInTheClear) {
    // The send side closes (its keys forgotten) while the receive side stays open: the reports
    // and the BYE that follow are dropped, not sent plain.
    if (!srtpIfBuilt())
        GTEST_SKIP() << "built without the SRTP library";
    ASSERT_NO_FATAL_FAILURE(openKeyedCall());
    rtcpSendReport(0);
    EXPECT_GT(readDatagram(peerRtcp).size(), 8u);
    RTPCloseXmitUdp(0, 0);
    srtpIfCloseTxSession(&rtpStream(0)->txCrypto);
    rtcpSendReport(0);
    EXPECT_EQ(drain(peerRtcp), 0);
    RTPCloseRecvUdp(0);
    EXPECT_EQ(drain(peerRtcp), 0);
    EXPECT_EQ(rtcpActiveCount(), 0);
    EXPECT_EQ(rtcpSessionStats(0).byesSent, 0u);
    // A plain call's session after it still reports in the clear.
    openCall();
    ASSERT_EQ(rtpConfigSend(0, 4, 20, 0), 0);
    rtcpSendReport(0);
    EXPECT_EQ(readDatagram(peerRtcp).size() % 4, 0u);
    RTPCloseXmitUdp(0, 0);
    RTPCloseRecvUdp(0);
    EXPECT_EQ(readDatagram(peerRtcp).size(), 8u);
}

}  // namespace
