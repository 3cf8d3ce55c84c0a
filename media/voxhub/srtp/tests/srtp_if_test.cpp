// The streams' SRTP sessions against a peer made directly on libsrtp2 with the
// standard AES_CM_128_HMAC_SHA1_32 profile: protection, refusals, SSRC changes.
#include <fcntl.h>
#include <srtp2/srtp.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "product_settings.h"
#include "vx_srtp.h"
#include "vxlog.h"

namespace {

std::vector<std::string> gLog;

const uint8_t kKey[16] = {0xE1, 0xF9, 0x7A, 0x0D, 0x3E, 0x01, 0x8B, 0xE0,
                          0xD6, 0x4F, 0xA3, 0x2C, 0x06, 0xDE, 0x41, 0x39};
const uint8_t kSalt[14] = {0x0E, 0xC6, 0x75, 0xAD, 0x49, 0x8A, 0xFE, 0xEB, 0xB6, 0x96, 0x0B, 0x3A, 0xAB, 0xE6};

bool logged(const std::string& text) {
    for (const auto& l : gLog)
        if (l == text)
            return true;
    return false;
}
int count(const std::string& text) {
    int n = 0;
    for (const auto& l : gLog)
        n += l == text;
    return n;
}

// A µ-law RTP packet of 160 bytes of payload.
std::vector<uint8_t> rtpPacket(uint32_t ssrc, uint16_t seq) {
    std::vector<uint8_t> p(12 + 160 + 200, 0);
    p[0] = 0x80;
    p[2] = static_cast<uint8_t>(seq >> 8), p[3] = static_cast<uint8_t>(seq);
    p[4] = 0, p[5] = 0, p[6] = static_cast<uint8_t>(seq >> 8), p[7] = static_cast<uint8_t>(seq);
    p[8] = static_cast<uint8_t>(ssrc >> 24), p[9] = static_cast<uint8_t>(ssrc >> 16);
    p[10] = static_cast<uint8_t>(ssrc >> 8), p[11] = static_cast<uint8_t>(ssrc);
    for (size_t i = 0; i < 160; ++i)
        p[12 + i] = static_cast<uint8_t>(0x55 + i);
    return p;
}

// An RR with no report blocks from ssrc.
std::vector<uint8_t> rtcpPacket(uint32_t ssrc) {
    std::vector<uint8_t> p(8 + 200, 0);
    p[0] = 0x80, p[1] = 201, p[2] = 0, p[3] = 1;
    p[4] = static_cast<uint8_t>(ssrc >> 24), p[5] = static_cast<uint8_t>(ssrc >> 16);
    p[6] = static_cast<uint8_t>(ssrc >> 8), p[7] = static_cast<uint8_t>(ssrc);
    return p;
}

// The far end: any SSRC, the standard profile (RTCP tag 4 or 10 bytes).
struct Peer {
    srtp_t s = nullptr;
    explicit Peer(srtp_ssrc_type_t dir, bool rtcp80 = false) {
        srtp_policy_t p{};
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&p.rtp);
        if (rtcp80)
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
        else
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

class SrtpIf : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(srtp_init(), srtp_err_status_ok); }
    void SetUp() override {
        gLog.clear();
        vxLogSetSink([](int, const char* t) { gLog.emplace_back(t); });
    }
    void TearDown() override {
        srtpIfCloseTxSession(&tx);
        srtpIfCloseRxSession(&rx);
        vxLogSetSink(nullptr);
        prodSet_setPath(nullptr);
    }
    void keys(uint32_t algorithm) {
        srtpIfSetKeys(&tx, algorithm, 16, 14, kKey, kSalt);
        srtpIfSetKeys(&rx, algorithm, 16, 14, kKey, kSalt);
    }
    SrtpDirection tx{}, rx{};
};

TEST_F(SrtpIf, AlgorithmOneSpeaksTheStandardProfileWithFourByteTagsBothWays) {
    // Id 1 with a 16-byte key and 14-byte salt is AES counter mode with a 4-byte HMAC-SHA1 tag
    // on RTP and SRTCP, which a standard AES_CM_128_HMAC_SHA1_32 peer takes and sends.
    keys(1);
    ASSERT_EQ(srtpIfInitTxSession(&tx, 0x11223344), 0);
    EXPECT_TRUE(logged("srtpIfInitTxSession  ssrc=11223344 done\n"));
    EXPECT_TRUE(logged("srtpIfGetCryptoPolicy algorithmID=1,ssrc=0x11223344\n"));
    Peer inbound(ssrc_any_inbound), outbound(ssrc_any_outbound);
    for (uint16_t seq = 1; seq <= 3; ++seq) {
        auto p = rtpPacket(0x11223344, seq);
        const auto plain = p;
        int n = 172;
        ASSERT_EQ(srtpIfProtect(&tx, p.data(), &n, p.size()), 0);
        EXPECT_EQ(n, 176);
        EXPECT_NE(memcmp(p.data() + 12, plain.data() + 12, 160), 0);
        ASSERT_EQ(srtp_unprotect(inbound.s, p.data(), &n), srtp_err_status_ok);
        ASSERT_EQ(n, 172);
        EXPECT_EQ(memcmp(p.data(), plain.data(), 172), 0);
    }
    auto r = rtcpPacket(0x11223344);
    int n = 8;
    ASSERT_EQ(srtpIfProtectRtcp(&tx, r.data(), &n, r.size()), 0);
    EXPECT_EQ(n, 8 + 4 + 4);  // the E bit and index, then the tag
    EXPECT_EQ(srtp_unprotect_rtcp(inbound.s, r.data(), &n), srtp_err_status_ok);

    // The receive side: the first packet's SSRC makes the session.
    auto p = rtpPacket(0xCAFE0001, 7);
    const auto plain = p;
    n = 172;
    ASSERT_EQ(srtp_protect(outbound.s, p.data(), &n), srtp_err_status_ok);
    ASSERT_EQ(srtpIfInitRxSession(&rx, 0xCAFE0001), 0);
    EXPECT_TRUE(logged("srtpIfInitRxSession  ssrc =cafe0001 done\n"));
    ASSERT_EQ(srtpIfUnprotect(&rx, p.data(), &n), 0);
    EXPECT_EQ(n, 172);
    EXPECT_EQ(memcmp(p.data(), plain.data(), 172), 0);
    r = rtcpPacket(0xCAFE0001);
    n = 8;
    ASSERT_EQ(srtp_protect_rtcp(outbound.s, r.data(), &n), srtp_err_status_ok);
    EXPECT_EQ(srtpIfUnprotectRtcp(&rx, r.data(), &n), 0);
    EXPECT_EQ(n, 8);
}

TEST_F(SrtpIf, AnUnknownAlgorithmLeavesBothDirectionsWithoutASession) {
    // Id 2 has no policy: one "Unknown crypto policy" at send initialisation, then every packet
    // of either direction refused with "srtp session not found".
    keys(2);
    EXPECT_EQ(srtpIfInitTxSession(&tx, 1), -1);
    EXPECT_EQ(count("RTP TX: Unknown crypto policy 2\n"), 1);
    EXPECT_TRUE(logged("srtpIfInitTxSession session=0\n"));
    EXPECT_EQ(srtpIfInitRxSession(&rx, 1), -1);
    for (int i = 0; i < 3; ++i) {
        auto p = rtpPacket(1, static_cast<uint16_t>(i));
        int n = 172;
        EXPECT_EQ(srtpIfProtect(&tx, p.data(), &n, p.size()), 1);
        EXPECT_EQ(srtpIfUnprotect(&rx, p.data(), &n), 1);
    }
    EXPECT_EQ(count("RTP TX: srtp session not found\n"), 3);
    EXPECT_EQ(count("RTP RX: srtp session not found\n"), 3);
    EXPECT_EQ(count("RTP TX: Unknown crypto policy 2\n"), 1);
}

TEST_F(SrtpIf, AlgorithmZeroIsPlain) {
    // Id 0 makes no session and leaves every packet as it is.
    keys(0);
    EXPECT_EQ(srtpIfInitTxSession(&tx, 5), 0);
    EXPECT_FALSE(srtpIfHasSession(&tx));
    auto p = rtpPacket(5, 1);
    const auto plain = p;
    int n = 172;
    EXPECT_EQ(srtpIfProtect(&tx, p.data(), &n, p.size()), 0);
    EXPECT_EQ(srtpIfUnprotect(&rx, p.data(), &n), 0);
    EXPECT_EQ(n, 172);
    EXPECT_EQ(p, plain);
    EXPECT_TRUE(gLog.empty());
}

TEST_F(SrtpIf, TamperedAndForeignPacketsAreRefused) {
    // A flipped payload bit fails authentication; a packet of another SSRC has no context; a
    // packet without room for its trailer is not protected.
    keys(1);
    Peer outbound(ssrc_any_outbound);
    auto p = rtpPacket(0xABCD, 1);
    int n = 172;
    ASSERT_EQ(srtp_protect(outbound.s, p.data(), &n), srtp_err_status_ok);
    ASSERT_EQ(srtpIfInitRxSession(&rx, 0xABCD), 0);
    p[40] ^= 0x01;
    EXPECT_EQ(srtpIfUnprotect(&rx, p.data(), &n), 1);
    EXPECT_TRUE(logged("RTP RX: srtp_unprotect() failed with error code 7\n"));  // auth_fail

    auto q = rtpPacket(0x9999, 1);
    n = 172;
    ASSERT_EQ(srtp_protect(outbound.s, q.data(), &n), srtp_err_status_ok);
    EXPECT_EQ(srtpIfUnprotect(&rx, q.data(), &n), 1);

    ASSERT_EQ(srtpIfInitTxSession(&tx, 0xABCD), 0);
    auto r = rtpPacket(0xABCD, 2);
    n = 172;
    EXPECT_EQ(srtpIfProtect(&tx, r.data(), &n, 172 + 10), 1);
    EXPECT_EQ(n, 172);
}

TEST_F(SrtpIf, ANewSsrcGetsANewReceiveSessionOnItsNextPacket) {
    // After the talker's SSRC changes, the dropped session is remade by the next packet with the
    // new SSRC, under the same keys.
    keys(1);
    Peer outbound(ssrc_any_outbound);
    auto a = rtpPacket(0xA, 1);
    int n = 172;
    ASSERT_EQ(srtp_protect(outbound.s, a.data(), &n), srtp_err_status_ok);
    ASSERT_EQ(srtpIfInitRxSession(&rx, 0xA), 0);
    ASSERT_EQ(srtpIfUnprotect(&rx, a.data(), &n), 0);

    srtpIfFreeSession(&rx);
    EXPECT_FALSE(srtpIfHasSession(&rx));
    EXPECT_EQ(rx.algorithm, 1u);
    auto b = rtpPacket(0xB, 1);
    n = 172;
    ASSERT_EQ(srtp_protect(outbound.s, b.data(), &n), srtp_err_status_ok);
    ASSERT_EQ(srtpIfInitRxSession(&rx, 0xB), 0);
    EXPECT_TRUE(logged("srtpIfInitRxSession  ssrc =b done\n"));
    EXPECT_EQ(srtpIfUnprotect(&rx, b.data(), &n), 0);
    EXPECT_EQ(n, 172);
}

TEST_F(SrtpIf, CloseFreesTheSessionAndZeroesTheKeys) {
    // A close leaves no session, no algorithm, and neither key nor salt in memory.
    keys(1);
    ASSERT_EQ(srtpIfInitTxSession(&tx, 3), 0);
    srtpIfCloseTxSession(&tx);
    const SrtpDirection zero{};
    EXPECT_EQ(memcmp(&tx, &zero, sizeof tx), 0);
    auto p = rtpPacket(3, 1);
    int n = 172;
    EXPECT_EQ(srtpIfProtect(&tx, p.data(), &n, p.size()), 0);  // plain after the close
    EXPECT_EQ(n, 172);
}

TEST_F(SrtpIf, TheProductSettingGivesTenByteSrtcpTags) {
    // "voxhub.srtcp.tagBytes=10" makes SRTCP speak the 80-bit tag of RFC 4568's profile; RTP
    // keeps 4 bytes.
    char dir[] = "/tmp/srtp-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string conf = std::string(dir) + "/product.conf";
    const int fd = open(conf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const char text[] = "voxhub.srtcp.tagBytes=10\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    ASSERT_EQ(prodSet_setPath(conf.c_str()), 0);
    EXPECT_EQ(srtpIfRtcpTagBytes(), 10);
    keys(1);
    ASSERT_EQ(srtpIfInitTxSession(&tx, 0x77), 0);
    Peer inbound(ssrc_any_inbound, true);
    auto r = rtcpPacket(0x77);
    int n = 8;
    ASSERT_EQ(srtpIfProtectRtcp(&tx, r.data(), &n, r.size()), 0);
    EXPECT_EQ(n, 8 + 4 + 10);
    EXPECT_EQ(srtp_unprotect_rtcp(inbound.s, r.data(), &n), srtp_err_status_ok);
    auto p = rtpPacket(0x77, 1);
    n = 172;
    ASSERT_EQ(srtpIfProtect(&tx, p.data(), &n, p.size()), 0);
    EXPECT_EQ(n, 176);
    unlink(conf.c_str());
    rmdir(dir);
}

}  // namespace
