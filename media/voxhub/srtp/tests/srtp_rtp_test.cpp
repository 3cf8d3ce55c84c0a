// The RTP path with SRTP streams: the send path protects every packet for a
// standard AES_CM_128_HMAC_SHA1_32 peer, the receive path keys itself from the
// first packet's SSRC, rekeys after an SSRC change and drops what fails.
#include <srtp2/srtp.h>
#include <unistd.h>

#include "rtp_test_util.h"

using namespace rtptest;

namespace {

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kSalt[14] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE};

struct Peer {
    srtp_t s = nullptr;
    explicit Peer(srtp_ssrc_type_t dir) {
        srtp_policy_t p{};
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&p.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&p.rtcp);
        p.ssrc.type = dir;
        uint8_t key[30];
        memcpy(key, kKey, 16);
        memcpy(key + 16, kSalt, 14);
        p.key = key;
        EXPECT_EQ(srtp_create(&s, &p), srtp_err_status_ok);
    }
    ~Peer() { srtp_dealloc(s); }
};

class SrtpPath : public RtpFixture {
protected:
    static void SetUpTestSuite() {
        static const bool started = srtp_init() == srtp_err_status_ok;  // once a process
        ASSERT_TRUE(started);
    }
    void TearDown() override {
        if (peer >= 0)
            close(peer);
        for (int c = 0; c < kRtpChannels; ++c) {
            srtpIfCloseTxSession(&rtpStream(c)->txCrypto);
            srtpIfCloseRxSession(&rtpStream(c)->rxCrypto);
            rtpStream(c)->srtpAlgorithm = 0;
        }
        RtpFixture::TearDown();
    }
    void keys(SrtpDirection* d, uint32_t algorithm) {
        srtpIfSetKeys(d, algorithm, 16, 14, kKey, kSalt);
        rtpStream(0)->srtpAlgorithm = algorithm;
    }
    // A plain packet protected by the far end.
    void receiveProtected(Pkt k, bool flip = false) {
        RtpPacketBuffer* p = build(k);
        int n = p->length;
        ASSERT_EQ(srtp_protect(far.s, p->data, &n), srtp_err_status_ok);
        p->length = static_cast<uint16_t>(n);
        if (flip)
            p->data[20] ^= 0x10;
        RTPReceive(p);
    }
    int stored() const { return rtpFifoStore(0)->nextDesc; }
    // The first byte of the last frame stored.
    uint8_t lastByte() const {
        const RtpFifoStore& f = *rtpFifoStore(0);
        return f.data[f.desc[f.nextDesc - 1].offset];
    }
    void openPeer() {
        peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GT(peer, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t l = sizeof a;
        getsockname(peer, reinterpret_cast<sockaddr*>(&a), &l);
        rtpSetLocalAddress(htonl(INADDR_LOOPBACK));
        gPortClock = getpid();
        ASSERT_EQ(RTPOpenXmitUdp(0, htonl(INADDR_LOOPBACK), ntohs(a.sin_port), 0, 0, 0), 0);
        ASSERT_EQ(rtpConfigSend(0, 4, 20, 0), 0);
    }
    std::vector<std::vector<uint8_t>> drain() {
        std::vector<std::vector<uint8_t>> out;
        uint8_t buf[2048];
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) >= 0)
            out.emplace_back(buf, buf + n);
        return out;
    }
    void sendFrames(int count) {
        uint8_t frame[80];
        for (int i = 0; i < count; ++i) {
            memset(frame, 0x30 + i, sizeof frame);
            rtpAddFrame(0, 8000u + 80u * static_cast<uint32_t>(i), i == 0 ? RTP_FRAME_MARKER : RTP_FRAME, frame, 80,
                        0);
        }
    }
    Peer far{ssrc_any_outbound};
    int peer = -1;
};

TEST_F(SrtpPath, SentPacketsCarryTheFourByteTagAndDecryptAtTheFarEnd) {
    // Algorithm 1: each 172-byte G.711 packet leaves as 176 bytes that the peer authenticates and
    // decrypts back to the frames.
    keys(&rtpStream(0)->txCrypto, 1);
    openPeer();
    ASSERT_NE(rtpInitSend(0), nullptr);
    sendFrames(6);
    auto got = drain();
    ASSERT_EQ(got.size(), 3u);
    Peer near(ssrc_any_inbound);
    for (size_t k = 0; k < got.size(); ++k) {
        auto& b = got[k];
        ASSERT_EQ(b.size(), 176u);
        EXPECT_NE(b[12], 0x30 + 2 * k);  // the payload is enciphered
        int n = static_cast<int>(b.size());
        ASSERT_EQ(srtp_unprotect(near.s, b.data(), &n), srtp_err_status_ok);
        ASSERT_EQ(n, 172);
        EXPECT_EQ(b[12], 0x30 + 2 * k);
        EXPECT_EQ(b[92], 0x30 + 2 * k + 1);
    }
    EXPECT_EQ(rtpStream(0)->packetsSent, 3u);
    EXPECT_EQ(rtpStream(0)->sendErrors, 0u);
}

TEST_F(SrtpPath, AnUnknownAlgorithmSendsNothingAndDropsEveryPacket) {
    // Algorithm 2: one "Unknown crypto policy" at send initialisation, then "session not found"
    // for each packet, nothing on the wire, each counted as a send error; received packets dropped.
    keys(&rtpStream(0)->txCrypto, 2);
    openPeer();
    ASSERT_NE(rtpInitSend(0), nullptr);
    sendFrames(6);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(logCount("RTP TX: Unknown crypto policy 2\n"), 1);
    EXPECT_EQ(logCount("RTP TX: srtp session not found\n"), 3);
    EXPECT_EQ(rtpStream(0)->sendErrors, 3u);
    EXPECT_EQ(rtpStream(0)->packetsSent, 0u);

    keys(&rtpStream(0)->rxCrypto, 2);
    rtpSetLocalAddress(0);  // the far end's packets come from loopback too
    ASSERT_EQ(rtpInitReceive(0, 4, 20), 0);
    const int before = stored();
    for (uint16_t s = 1; s <= 4; ++s)
        receive({s, 160u * s, 0, 160, 0x11223344, false, htonl(INADDR_LOOPBACK)});  // from the remote
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(logCount("RTP RX: srtp session not found\n"), 3);  // probation holds the first back unread
}

TEST_F(SrtpPath, ReceiveKeysOnTheFirstSsrcRekeysOnANewOneAndDropsTamperedPackets) {
    // The first packet makes the receive session; a packet with a flipped bit is dropped; after the
    // talker's SSRC changes, the next packet makes a new session and its frames are stored.
    keys(&rtpStream(0)->rxCrypto, 1);
    ASSERT_EQ(rtpInitReceive(0, 4, 20), 0);
    for (uint16_t s = 98; s <= 100; ++s)
        receiveProtected({s, 160u * s, 0, 160, 0x11223344, false, htonl(0x0A000002), 0, 0, 0x5A});
    EXPECT_EQ(logCount("srtpIfInitRxSession  ssrc =11223344 done\n"), 1);
    ASSERT_GT(stored(), 0);
    EXPECT_EQ(lastByte(), 0x5A);

    const int before = stored();
    receiveProtected({101, 160u * 101, 0, 160, 0x11223344, false, htonl(0x0A000002), 0, 0, 0x5B}, true);
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(logCount("RTP RX: srtp_unprotect() failed with error code 7\n"), 1);

    for (uint16_t s = 500; s <= 503; ++s)
        receiveProtected({s, 160u * s, 0, 160, 0x55667788, false, htonl(0x0A000002), 0, 0, 0x6C});
    EXPECT_EQ(logCount("srtpIfInitRxSession  ssrc =55667788 done\n"), 1);
    EXPECT_GT(stored(), before);
    EXPECT_EQ(lastByte(), 0x6C);
}

std::vector<std::string> gFipsLines;

// FIPS mode on: the first packet of each send side runs the bypass self-test.
class SrtpPathFips : public SrtpPath {
protected:
    void tune(RtpEnv& e) override {
        gFipsLines.clear();
        e.getFipsMode = [] { return 1; };
        e.fipsFailure = [](const char* text) { gFipsLines.emplace_back(text); };
    }
};

TEST_F(SrtpPathFips, AStreamThatReceivesSrtpButSendsPlainSendsPlainAndPassesTheSelfTest) {
    // Receive keys only: the send side is plain, so its first packet leaves unchanged and the
    // self-test finds no fault; a send side with its own keys is protected and passes too.
    keys(&rtpStream(0)->rxCrypto, 1);
    openPeer();
    ASSERT_NE(rtpInitSend(0), nullptr);
    sendFrames(2);
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 172u);
    EXPECT_EQ(got[0][12], 0x30);  // plain µ-law bytes
    EXPECT_TRUE(gFipsLines.empty());
    EXPECT_EQ(logCount("memcmp bypass test failed"), 0);

    RTPCloseXmitUdp(0, 1);
    close(peer);
    keys(&rtpStream(0)->txCrypto, 1);
    openPeer();
    ASSERT_NE(rtpInitSend(0), nullptr);
    sendFrames(2);
    got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 176u);
    EXPECT_TRUE(gFipsLines.empty());
}

}  // namespace
