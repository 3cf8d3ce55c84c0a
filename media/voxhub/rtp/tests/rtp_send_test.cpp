// The send path over a real loopback socket: packing, markers, sequence and
// timestamps, SSRCs, the TOS and the FIPS bypass self-test of the first packet.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "rtp_test_util.h"
#include "vx_dsppump.h"
#include "vx_rtp_pumps.h"

using namespace rtptest;

namespace {

// State the environment hooks share with the tests. The lambdas capture nothing, so it lives at
// namespace scope, outlasts a fixture object and is reset in tune(). A test therefore sets its
// script in the body, before the call that uses it.
std::vector<std::string> gFailures;
std::vector<uint32_t> gRandom;
size_t gRandomAt;
int gFips;
int gProtectMode;  // 0 changes the bytes, 1 leaves them, 2 fails

class RtpSend : public RtpFixture {
protected:
    void tune(RtpEnv& e) override {
        gFailures.clear();
        gRandom.clear();
        gRandomAt = 0;
        gFips = 0;
        gProtectMode = 0;
        e.getFipsMode = [] { return gFips; };
        e.fipsFailure = [](const char* text) { gFailures.emplace_back(text); };
        e.randomWord = [](uint32_t* w) {
            // An exhausted script makes the random source fail. Tests that leave gRandom empty
            // still expect openSend to succeed.
            if (gRandomAt >= gRandom.size())
                return -1;
            *w = gRandom[gRandomAt++];
            return 0;
        };
        e.protect = [](int, uint8_t* p, int* n) {
            if (gProtectMode == 2)
                return -1;
            // The comma keeps both changes under the one condition: the first payload byte, at
            // offset 12 behind the fixed RTP header, is inverted and the length grows by 10. Mode
            // 1 skips both yet reports success, which is the case a comparison of the bytes has to
            // catch.
            if (gProtectMode == 0)
                p[12] ^= 0xFF, *n += 10;
            return 0;
        };
    }
    void SetUp() override {
        RtpFixture::SetUp();
        peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GT(peer, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t l = sizeof a;
        // The bind asked for port 0, so the kernel picked a free one; it has to be read back
        // before openSend can aim at it.
        getsockname(peer, reinterpret_cast<sockaddr*>(&a), &l);
        peerPort = ntohs(a.sin_port);
        const int on = 1;
        // Without this option recvmsg delivers no IP_TOS control message and drain() would leave
        // every tos at -1.
        setsockopt(peer, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
        rtpSetLocalAddress(htonl(INADDR_LOOPBACK));
        // With the default range RTPAssignPort yields 16384 + (clock & 16382) when that port is
        // free, so pid 4661 gives 21044.
        gPortClock = getpid();  // the local ports of runs in other build folders differ
    }
    void TearDown() override {
        close(peer);
        RtpFixture::TearDown();
    }
    // Opens the socket, configures the codec, then starts the packet. The defaults give two
    // 80-byte frames a packet. A failing ASSERT leaves only this helper, so the calling test runs
    // on, already marked as failed.
    void openSend(int c, uint32_t codec = 4, uint32_t period = 20) {
        ASSERT_EQ(RTPOpenXmitUdp(c, htonl(INADDR_LOOPBACK), peerPort, 0, 0, 0), 0);
        ASSERT_EQ(rtpConfigSend(c, codec, period, 0), 0);
        ASSERT_NE(rtpInitSend(c), nullptr);
    }
    struct Got {
        std::vector<uint8_t> bytes;
        int tos;
    };
    // The datagrams waiting at the peer.
    std::vector<Got> drain() {
        // Never waits: the sends must have happened before the call, and the first failing read,
        // normally EAGAIN on the emptied queue, ends the loop.
        std::vector<Got> out;
        for (;;) {
            uint8_t buf[2048];
            alignas(cmsghdr) char control[64];
            iovec iov{buf, sizeof buf};
            msghdr m{};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = control;
            // recvmsg overwrites this length with what it received, so the header is built afresh
            // for each datagram.
            m.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(peer, &m, MSG_DONTWAIT);
            if (n < 0)
                break;
            Got g{{buf, buf + n}, -1};
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)
                    g.tos = *CMSG_DATA(c);
            out.push_back(g);
        }
        return out;
    }
    int peer = -1;
    uint16_t peerPort = 0;
};

uint16_t seqOf(const std::vector<uint8_t>& b) { return static_cast<uint16_t>((b[2] << 8) | b[3]); }
// Each byte is widened before its shift; as a promoted int, 0xCA << 24 would not fit. Bytes CA FE
// 00 01 give 0xCAFE0001.
uint32_t be32(const uint8_t* b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

TEST_F(RtpSend, G711FramesGoOutTwoAPacketWithTheMarkerOnTheFirstAndDscp46) {
    // Ten 80-byte frames from the pump make five 172-byte packets, one SSRC, sequence +1, ts +160.
    gRandom = {0xCAFE0001};
    openSend(0);
    uint8_t frame[80];
    for (int i = 0; i < 10; ++i) {
        memset(frame, i, sizeof frame);
        // Packet k carries frames 2k and 2k+1 and the timestamp of the first. For k = 3 that is
        // 8480, with a 6 at byte 12 and a 7 at byte 92, which is 12 + 80.
        rtpAddFrame(0, 8000u + 80u * static_cast<uint32_t>(i), i == 0 ? RTP_FRAME_MARKER : RTP_FRAME, frame, 80, 0);
    }
    const std::vector<Got> got = drain();
    ASSERT_EQ(got.size(), 5u);
    for (size_t k = 0; k < got.size(); ++k) {
        const std::vector<uint8_t>& b = got[k].bytes;
        ASSERT_EQ(b.size(), 172u);
        EXPECT_EQ(b[0], 0x80);
        EXPECT_EQ(b[1], k == 0 ? 0x80 : 0x00);
        // The cast lets the expected number wrap as the 16-bit field does: after 65535 comes 0.
        EXPECT_EQ(seqOf(b), static_cast<uint16_t>(seqOf(got[0].bytes) + k));
        EXPECT_EQ(be32(&b[4]), 8000u + 160u * k);
        EXPECT_EQ(be32(&b[8]), 0xCAFE0001u);
        EXPECT_EQ(b[12], 2 * k);
        EXPECT_EQ(b[92], 2 * k + 1);
        // DSCP 46 sits in the upper six bits of the TOS byte: 46 << 2 = 184.
        EXPECT_EQ(got[k].tos, 184);
    }
    EXPECT_EQ(rtpStream(0)->packetsSent, 5u);
    // The octet count includes the 12-byte headers: 860 here, not the 800 bytes of payload.
    EXPECT_EQ(rtpStream(0)->octetsSent, 5u * 172u);
}

TEST_F(RtpSend, AFrameWrittenAtTheWritePositionIsSentInPlace) {
    // The pump's way: the bytes go to rtpSendPosition, then rtpAddFrame commits them.
    openSend(0);
    for (int i = 0; i < 2; ++i) {
        // Asked for again on each pass because a committed frame moves the position on by its 80
        // bytes.
        uint8_t* at = rtpSendPosition(0);
        ASSERT_NE(at, nullptr);
        memset(at, 0x30 + i, 80);
        rtpAddFrame(0, 80u * static_cast<uint32_t>(i), RTP_FRAME, at, 80, 0);
    }
    const std::vector<Got> got = drain();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].bytes.size(), 172u);
    EXPECT_EQ(got[0].bytes[12], 0x30);
    EXPECT_EQ(got[0].bytes[171], 0x31);
}

TEST_F(RtpSend, ThePumpPeersFillPacketsInPlaceAndReadTheFifo) {
    // The ingress pump's calls: frames at the position given back, a drop, then an event packet.
    DspPumpPeers p{};
    rtpPumpPeers(&p);
    EXPECT_FALSE(p.sendOpen(0));
    openSend(0);
    EXPECT_TRUE(p.sendOpen(0));
    uint8_t* at = p.initSend(0);
    ASSERT_NE(at, nullptr);
    memset(at, 0x41, 80);
    // addFrame commits the bytes already written at the old position and returns the next one, so
    // each memset comes before the call that counts it.
    at = p.addFrame(0, 800, DSP_RTP_TALKSPURT, 80, 0);
    memset(at, 0x42, 80);
    at = p.addFrame(0, 880, DSP_RTP_NORMAL, 80, 0);
    memset(at, 0x43, 80);
    at = p.addFrame(0, 960, DSP_RTP_NORMAL, 80, 0);
    // The third frame sits alone in a half-filled packet. The drop discards it and gives back the
    // position where the event's payload must start.
    at = p.addFrame(0, 960, DSP_RTP_DROP, 0, 0);
    memcpy(at, "\x05\x0a\x00\xa0", 4);
    // No payload pointer is passed: the packet takes the 4 bytes just written in place, 16 with
    // the header.
    p.addPacket(0, true, true, 960, 4, DSP_RTP_NORMAL, 101);
    const std::vector<Got> got = drain();
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(got[0].bytes.size(), 172u);
    EXPECT_EQ(got[0].bytes[1], 0x80);
    EXPECT_EQ(got[0].bytes[12], 0x41);
    EXPECT_EQ(got[0].bytes[92], 0x42);
    ASSERT_EQ(got[1].bytes.size(), 16u);
    EXPECT_EQ(got[1].bytes[1], 0x80 | 101);
    EXPECT_EQ(got[1].bytes[12], 0x05);
    // The discarded frame used up no sequence number, so the event follows the voice packet
    // directly.
    EXPECT_EQ(seqOf(got[1].bytes), static_cast<uint16_t>(seqOf(got[0].bytes) + 1));
    // The receive side: closed, then an empty FIFO.
    EXPECT_FALSE(p.receiveOpen(0));
    ASSERT_EQ(rtpInitReceive(0, 4, 20), 0);
    EXPECT_TRUE(p.receiveOpen(0));
    uint16_t type, length, advance;
    int resync;
    EXPECT_EQ(p.fifoRead(0, &type, &length, &advance, &resync, 0), nullptr);
    EXPECT_EQ(type, kFrameNone);
    EXPECT_EQ(p.streamPayloadType(0), 0);
}

// In the first case the drop discards frame one, and the next two fill a 160-byte packet. A flush
// sends what is pending without adding its own 80 bytes, whereas a last frame is added and then
// sent.
TEST_F(RtpSend, FrameKindsDropFlushAndEndPackets) {
    // {kinds of the frames}: the payload sizes sent; a dropped partial packet gives back its number.
    struct Case {
        std::vector<int> kinds;
        std::vector<size_t> sizes;
    } cases[] = {
        {{RTP_FRAME, RTP_FRAME_DROP, RTP_FRAME, RTP_FRAME}, {160}},
        {{RTP_FRAME, RTP_FRAME_FLUSH}, {80}},
        {{RTP_FRAME_LAST}, {80}},
        {{RTP_FRAME, RTP_FRAME_DROP2, RTP_FRAME_FLUSH}, {}},
    };
    for (const Case& k : cases) {
        openSend(0);
        // Read before any frame is added, this is the number the first packet sent must carry,
        // even when a drop comes before it.
        const uint16_t first = static_cast<uint16_t>(rtpStream(0)->sequence);
        uint8_t frame[80] = {};
        uint32_t ts = 0;
        for (int kind : k.kinds)
            rtpAddFrame(0, ts += 80, kind, frame, 80, 0);
        const std::vector<Got> got = drain();
        // Must be an ASSERT, since the loop below indexes k.sizes by the number of packets
        // received.
        ASSERT_EQ(got.size(), k.sizes.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].bytes.size() - 12, k.sizes[i]);
            EXPECT_EQ(seqOf(got[i].bytes), static_cast<uint16_t>(first + i));
        }
        RTPStopSend(0);
        RTPCloseXmitUdp(0, 1);
    }
}

// Channel 0 takes 0x1111. Channel 1 draws the same value, finds it in use and draws again, getting
// 0x2222.
TEST_F(RtpSend, EachConfigurationTakesARandomSsrcUnlikeEveryOpenChannel) {
    // The random source answering a taken SSRC is asked again.
    gRandom = {0x1111, 0x1111, 0x2222};
    openSend(0);
    openSend(1);
    EXPECT_EQ(rtpStream(0)->ssrc, 0x1111u);
    EXPECT_EQ(rtpStream(1)->ssrc, 0x2222u);
}

// Increment times frames is the packet's length in timestamp units. It equals period times 8 in
// the accepted rows, such as 80 * 3 = 240 for 30 ms, except codec 25, where 160 * 2 = 320 covers
// 20 ms.
TEST_F(RtpSend, ConfigurationByCodec) {
    // {codec, period} → payload type, increment, frames per packet; unknown codecs refused.
    struct Case {
        uint32_t codec, period;
        int pt, inc, frames;
    } cases[] = {
        {4, 20, 0, 80, 2}, {2, 30, 8, 80, 3}, {6, 20, 9, 80, 2}, {11, 20, 18, 80, 2}, {18, 20, 3, 160, 1},
        {20, 40, 20, 160, 2}, {25, 20, 25, 160, 2}, {39, 20, 116, 160, 1}, {40, 60, 116, 240, 2}, {77, 20, -1, 0, 0},
    };
    for (const Case& k : cases) {
        const int rc = rtpConfigSend(2, k.codec, k.period, 0);
        if (k.pt < 0) {
            EXPECT_EQ(rc, -1);
            // A refused codec has no stream fields to compare.
            continue;
        }
        ASSERT_EQ(rc, 0) << k.codec;
        EXPECT_EQ(rtpStream(2)->payloadType, k.pt) << k.codec;
        EXPECT_EQ(rtpStream(2)->increment, k.inc) << k.codec;
        EXPECT_EQ(rtpStream(2)->framesPerPacket, k.frames) << k.codec;
    }
}

TEST_F(RtpSend, TheFirstPacketsBypassSelfTestInFipsMode) {
    // {SRTP stream, protect behaviour} → the failure reported, and whether the packet went.
    struct Case {
        bool srtp;
        int protect;
        const char* failure;  // nullptr: none
        bool sent;
    } cases[] = {
        {false, 0, nullptr, true},
        {true, 0, nullptr, true},
        {true, 1, "sRTP TX: sRTP memcmp bypass test failed!", true},
        {true, 2, "sRTP TX: sRTP protect bypass test failed!", false},
    };
    gFips = 1;
    for (const Case& k : cases) {
        // tune() runs once per test, not per case, so earlier failures have to be cleared here.
        gFailures.clear();
        gProtectMode = k.protect;
        openSend(0);
        // Has to be set before the first frame, because the first packet runs the self-test.
        rtpStream(0)->srtpAlgorithm = k.srtp ? 1 : 0;
        uint8_t frame[80] = {};
        rtpAddFrame(0, 80, RTP_FRAME_LAST, frame, 80, 0);
        // The second packet shows that the test runs once: one failure text is expected for two
        // packets. With protect failing, both packets still count as send errors.
        rtpAddFrame(0, 160, RTP_FRAME_LAST, frame, 80, 0);
        if (k.failure == nullptr)
            EXPECT_TRUE(gFailures.empty());
        else
            EXPECT_EQ(gFailures, std::vector<std::string>{k.failure});
        const std::vector<Got> got = drain();
        EXPECT_EQ(got.size(), k.sent ? 2u : 0u);
        EXPECT_EQ(rtpStream(0)->sendErrors, k.sent ? 0u : 2u);
        RTPStopSend(0);
        RTPCloseXmitUdp(0, 1);
    }
}

TEST_F(RtpSend, AClosedSendSocketSendsNothing) {
    // Frames after the close are counted and logged, nothing leaves.
    openSend(0);
    RTPCloseXmitUdp(0, 1);
    uint8_t frame[80] = {};
    // A null return, instead of a next write position, tells the caller that the channel takes no
    // more frames.
    EXPECT_EQ(rtpAddFrame(0, 80, RTP_FRAME_LAST, frame, 80, 0), nullptr);
    EXPECT_EQ(rtpStream(0)->framesIn, 1u);
    EXPECT_EQ(logCount("is at close state"), 1);
    EXPECT_TRUE(drain().empty());
}

TEST_F(RtpSend, WholePacketsKeepOrReuseTheirSequenceNumber) {
    // rtpAddPacket with the new-sequence flag 0 repeats the previous number.
    openSend(0);
    uint8_t payload[160] = {};
    // The second argument is the marker and the third the new-sequence flag. Starting at number S,
    // the three calls send S, S and S + 1.
    rtpAddPacket(0, 1, 1, 1000, payload, 160, 0, 0);
    rtpAddPacket(0, 0, 0, 1000, payload, 160, 0, 0);
    rtpAddPacket(0, 0, 1, 1160, payload, 160, 0, 0);
    const std::vector<Got> got = drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(seqOf(got[1].bytes), seqOf(got[0].bytes));
    EXPECT_EQ(seqOf(got[2].bytes), static_cast<uint16_t>(seqOf(got[0].bytes) + 1));
    EXPECT_EQ(got[0].bytes[1], 0x80);
    EXPECT_EQ(got[2].bytes[1], 0x00);
}

}  // namespace
