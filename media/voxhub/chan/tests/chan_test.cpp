// The channel layer on real loopback sockets, with the DSP's decoders and
// encoders recorded: the pool's edges, the groups, the DSP map, the forks, the
// budget, and a failure at each step of each open undone.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "rtp_test_util.h"
#include "voxhub.h"
#include "vx_chan.h"
#include "vx_dsppump.h"
#include "vx_frame.h"
#include "vx_impl.h"
#include "vx_mt.h"

using namespace rtptest;

namespace {

uint16_t gDec[kChanCount], gEnc[kChanCount];
uint32_t gDecCodec[kChanCount];
std::string gFail;  // the step that fails next: "init", "recv", "xmit", "config", "cost", "decoder", "encoder"
int gMixes;

bool failing(const char* step) {
    if (gFail != step)
        return false;
    gFail.clear();
    errno = EIO;
    return true;
}

ChanEnv testEnv() {
    ChanEnv e{};
    e.rtpInitReceive = [](int ch, uint32_t codec, uint32_t period) {
        return failing("init") ? -1 : rtpInitReceive(ch, codec, period);
    };
    e.openRecv = [](int ch, uint32_t a, uint16_t p, int m) { return failing("recv") ? -1 : RTPOpenRecvUdp(ch, a, p, m); };
    e.openXmit = [](int ch, uint32_t a, uint16_t p, int m, int tos, uint16_t hint) {
        return failing("xmit") ? -1 : RTPOpenXmitUdp(ch, a, p, m, tos, hint);
    };
    e.configSend = [](int ch, uint32_t c, uint32_t p, uint32_t v) {
        return failing("config") ? -1 : rtpConfigSend(ch, c, p, v);
    };
    e.openDecoder = [](uint32_t d, uint32_t codec) {
        if (failing("decoder"))
            return -1;
        gDec[d] = static_cast<uint16_t>(0x200 | d);
        gDecCodec[d] = codec;
        return 0;
    };
    e.closeDecoder = [](uint32_t d) {
        gDec[d] = 0;
        return 0;
    };
    e.openEncoder = [](uint32_t d, uint32_t, uint32_t) {
        if (failing("encoder"))
            return -1;
        gEnc[d] = static_cast<uint16_t>(0x300 | d);
        return static_cast<int>(gEnc[d]);
    };
    e.closeEncoder = [](uint32_t d) {
        gEnc[d] = 0;
        return 0;
    };
    e.decoderHandle = [](uint32_t d) { return gDec[d]; };
    e.encoderHandle = [](uint32_t d) { return gEnc[d]; };
    e.mixHandles = [](int, uint16_t, uint16_t) {
        ++gMixes;
        return 0;
    };
    e.mixMask = [](uint32_t, uint32_t, uint32_t, int) { return 0; };
    e.costTake = [](uint32_t media, int dir) { return failing("cost") ? -1 : dspResourceCodecSubtract(media, dir); };
    e.now = [](struct timeval* tv) { *tv = {2000, 5}; };
    e.dspVersion = [] { return 0x1234u; };
    return e;
}

uint32_t be32(const uint8_t* b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

int openFds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n;
}

class ChanTest : public RtpFixture {
protected:
    void SetUp() override {
        RtpFixture::SetUp();
        const ChanEnv e = testEnv();
        chanSetEnv(&e);
        memset(gDec, 0, sizeof gDec);
        memset(gEnc, 0, sizeof gEnc);
        gFail.clear();
        gMixes = 0;
        rtpSetLocalAddress(htonl(INADDR_LOOPBACK));
        mtSetLocalIPPorts(static_cast<uint32_t>(20000 + 2 * (getpid() % 10000)), 512);
        chanPoolReset();
        debugFlags = 0;
    }
    void TearDown() override {
        for (int ch = 0; ch < kChanCount; ++ch) {
            if (chanEntry(ch)->txState)
                CloseInCh(0, chanEntry(ch)->stream, 0);
            if (chanEntry(ch)->rxState)
                CloseEgCh(0, chanEntry(ch)->stream, 0);
        }
        chanPoolReset();
        chanSetEnv(nullptr);
        RtpFixture::TearDown();
    }
    static EgOpen eg(uint32_t group, uint32_t stream, uint32_t media = 4, uint32_t period = 20) {
        EgOpen p{};
        p.owner = 2;
        p.group = group;
        p.stream = stream;
        p.chType = 1;
        p.mediaType = media;
        p.period = period;
        return p;
    }
    static InOpen in(uint32_t group, uint32_t stream, uint16_t port = 40000, uint32_t media = 4) {
        InOpen p{};
        p.owner = 2;
        p.group = group;
        p.stream = stream;
        p.chType = 1;
        p.remoteAddress = htonl(INADDR_LOOPBACK);
        p.remotePort = static_cast<int16_t>(port);
        p.mediaType = media;
        p.period = 20;
        return p;
    }
    static int openEg(uint32_t group, uint32_t stream, uint32_t media = 4, uint32_t mrMode = 0, uint32_t mrParty = 0) {
        EgOpen p = eg(group, stream, media);
        p.mrMode = mrMode;
        p.mrParty = mrParty;
        return OpenEgCh(&p);
    }
    static int openIn(uint32_t group, uint32_t stream, uint32_t media = 4, uint32_t mrMode = 0, uint32_t mrParty = 0) {
        InOpen p = in(group, stream, 40000, media);
        p.mrMode = mrMode;
        p.mrParty = mrParty;
        return OpenInCh(&p);
    }
    static uint16_t boundPort(int ch) {
        sockaddr_in a{};
        socklen_t l = sizeof a;
        getsockname(rtpStream(ch)->rxSocket, reinterpret_cast<sockaddr*>(&a), &l);
        return ntohs(a.sin_port);
    }
};

TEST_F(ChanTest, ThePoolRefusesASecondEgressSideAndASeventhStream) {
    // Egress opened twice on one stream gives 1025; six streams fill the pool and a seventh gives 1026.
    EXPECT_EQ(openEg(1, 1), 0);
    errno = 0;
    EXPECT_EQ(openEg(1, 1), -1);
    EXPECT_EQ(errno, CHAN_ERR_ACTIVE);
    EXPECT_EQ(openEg(2, 2), 1);
    uint16_t port = 0;
    for (uint32_t s = 3; s <= 6; ++s)
        EXPECT_EQ(ReserveCh(s, s, 1, &port), static_cast<int>(s - 1)) << s;
    errno = 0;
    EXPECT_EQ(openEg(7, 7), -1);
    EXPECT_EQ(errno, CHAN_ERR_FULL);
    EXPECT_EQ(openEg(6, 6), 5);  // on its reservation
}

TEST_F(ChanTest, AFourthCodecStreamFailsWithNoDspChannelAndIsUndone) {
    // DSP channels 3..5 cannot carry frames: the fourth stream fails with 1030 and leaves nothing.
    for (uint32_t s = 1; s <= 3; ++s)
        ASSERT_EQ(openEg(s, s), static_cast<int>(s - 1));
    const int fds = openFds();
    errno = 0;
    EXPECT_EQ(openEg(4, 4), -1);
    EXPECT_EQ(errno, CHAN_ERR_NO_DSP);
    EXPECT_EQ(chanEntry(3)->rxState, CHAN_IDLE);
    EXPECT_EQ(openFds(), fds);
    EXPECT_FALSE(rtpRx(3)->open);
    EXPECT_EQ(dspCodecBudget(), 100);
}

TEST_F(ChanTest, AReservedStreamOpensOnItsChannelAndPortAndReleaseChecksUse) {
    // A reserved stream opens on the reserved channel and port; release of one in use is 1029, of
    // an unknown one 1028, of an idle reservation clears the entry.
    ASSERT_EQ(openEg(9, 9), 0);
    uint16_t port = 0;
    ASSERT_EQ(ReserveCh(5, 5, 1, &port), 1);
    ASSERT_NE(port, 0);
    EXPECT_EQ(ReserveCh(5, 5, 1, &port), 1);  // asked again: the same
    EXPECT_EQ(openEg(5, 5), 1);
    EXPECT_EQ(boundPort(1), port);
    errno = 0;
    EXPECT_EQ(ReleaseCh(5, 5, 1), -1);
    EXPECT_EQ(errno, CHAN_ERR_IN_USE);
    errno = 0;
    EXPECT_EQ(ReleaseCh(77, 77, 1), -1);
    EXPECT_EQ(errno, CHAN_ERR_NOT_RESERVED);
    uint16_t p2 = 0;
    ASSERT_EQ(ReserveCh(8, 8, 1, &p2), 2);
    EXPECT_EQ(ReleaseCh(8, 8, 1), 0);
    EXPECT_EQ(chanEntry(2)->reservedPort, 0);
}

TEST_F(ChanTest, MediaType86OpensIlbcByPeriodWithTheDynamicType) {
    // Media type 86 opens codec 39 at 20 ms and 40 at 30 ms, both with payload type 116.
    struct Case {
        uint32_t period, codec;
    };
    for (const Case c : {Case{20, 39}, Case{30, 40}}) {
        EgOpen p = eg(3, 3, 86, c.period);
        const int ch = OpenEgCh(&p);
        ASSERT_GE(ch, 0) << c.period;
        EXPECT_EQ(chanStream(ch)->rxCodec, c.codec);
        EXPECT_EQ(chanStream(ch)->rxPayloadType, 116u);
        EXPECT_EQ(rtpRx(ch)->payloadType, 116);
        EXPECT_EQ(gDecCodec[rtpRx(ch)->dspChannel], c.codec);
        InOpen q = in(3, 3, 40000, 86);
        q.period = c.period;
        ASSERT_EQ(OpenInCh(&q), ch);
        EXPECT_EQ(chanStream(ch)->sendCodec, c.codec);
        EXPECT_EQ(CloseInCh(3, 3, 1), 0);
        EXPECT_EQ(CloseEgCh(3, 3, 1), 0);
    }
    errno = 0;
    EXPECT_EQ(openEg(4, 4, 99), -1);
    EXPECT_EQ(errno, CHAN_ERR_RANGE);
    EXPECT_EQ(logCount("No MediaCapability(1: type=99)"), 1);
}

TEST_F(ChanTest, KeysAreCutToSixteenAndIgnoredWithoutAnAlgorithm) {
    // Key and salt lengths over 16 are cut with a log line; with algorithm 0 they are not kept;
    // a close wipes them.
    struct Case {
        uint32_t algorithm;
        uint16_t key, salt;
        uint16_t keptKey, keptSalt;
        int logs;
    };
    const Case cases[] = {{1, 300, 40, 16, 16, 2}, {1, 16, 14, 16, 14, 0}, {0, 300, 300, 0, 0, 0}};
    for (const Case& c : cases) {
        clearLogs();
        EgOpen p = eg(4, 4);
        p.srtp.algorithm = c.algorithm;
        p.srtp.keyLength = c.key;
        p.srtp.saltLength = c.salt;
        memset(p.srtp.key, 0xAB, 16);
        memset(p.srtp.salt, 0xCD, 16);
        const int ch = OpenEgCh(&p);
        ASSERT_GE(ch, 0);
        const ChanSrtp& s = chanStream(ch)->rxSrtp;
        EXPECT_EQ(s.keyLength, c.keptKey);
        EXPECT_EQ(s.saltLength, c.keptSalt);
        EXPECT_EQ(s.key[0], c.algorithm ? 0xAB : 0);
        EXPECT_EQ(logCount("mtifOpenEStream_ key too long 300") + logCount("mtifOpenEStream_ salt too long 40"), c.logs);
        ASSERT_EQ(CloseEgCh(4, 4, 1), 0);
        EXPECT_EQ(chanStream(ch)->rxSrtp.key[0], 0);
    }
}

TEST_F(ChanTest, MulticastStreamsCloseTheOrphanAndHootNHollerOpensCount) {
    // A multicast egress open closes the remembered older multicast stream first; OpenHNHEgCh
    // with count 3 opens three listeners on one group and its close closes all three.
    EgOpen a = eg(20, 20);
    a.address = htonl(0xEF010203);
    a.port = 41000;
    EXPECT_EQ(OpenEgCh(&a), 0);  // multicast success is 0
    EXPECT_EQ(chanFindRx(20), 0);
    EgOpen b = eg(21, 21);
    b.address = htonl(0xEF010204);
    b.port = 41002;
    EXPECT_EQ(OpenEgCh(&b), 0);
    EXPECT_EQ(chanFindRx(20), -1);
    EXPECT_EQ(logCount("MT:***RTP kills an 'orphaned' multicast (group 20, stream 20)"), 1);
    EXPECT_EQ(chanMulticastSlot().stream, 21u);

    EXPECT_EQ(OpenHNHEgCh(2, 30, 30, 4, 20, htonl(0xEF010205), 41004, 3), 3);
    EXPECT_EQ(chanFindRx(21), -1);  // the orphan again
    int listeners = 0, extra = 0;
    for (int ch = 0; ch < kChanCount; ++ch) {
        listeners += chanEntry(ch)->rxState == CHAN_ACTIVE && chanEntry(ch)->stream == 30;
        extra += chanEntry(ch)->extraListener;
    }
    EXPECT_EQ(listeners, 3);
    EXPECT_EQ(extra, 2);
    EXPECT_EQ(CloseHNHEgCh(30, 30), 0);
    for (int ch = 0; ch < kChanCount; ++ch)
        EXPECT_EQ(chanEntry(ch)->rxState, CHAN_IDLE) << ch;
    EXPECT_EQ(OpenHNHEgCh(2, 31, 31, 4, 20, htonl(0xEF010205), 41004, 0), 0);
}

TEST_F(ChanTest, FailuresAreReportedAsFailures) {
    // Unknown closes and a send open with no channel fail with -1 and their errno; statistics of
    // channel 6 are 1021.
    errno = 0;
    EXPECT_EQ(CloseEgCh(1, 99, 1), -1);
    EXPECT_EQ(errno, CHAN_ERR_NOT_OPEN);
    errno = 0;
    EXPECT_EQ(CloseInCh(1, 99, 1), -1);
    EXPECT_EQ(errno, CHAN_ERR_NOT_OPEN);
    uint16_t port = 0;
    for (uint32_t s = 1; s <= 6; ++s)
        ASSERT_EQ(ReserveCh(s, s, 1, &port), static_cast<int>(s - 1));
    errno = 0;
    EXPECT_EQ(openIn(7, 7), -1);
    EXPECT_EQ(errno, CHAN_ERR_FULL);
    errno = 0;
    EXPECT_EQ(OpenHNHInCh(2, 8, 8, 4, 20, htonl(0xEF010206), 41006, 0), -1);
    EXPECT_EQ(errno, CHAN_ERR_FULL);
    VxStreamStats st{};
    errno = 0;
    EXPECT_EQ(streamStats(6, &st), -1);
    EXPECT_EQ(errno, CHAN_ERR_RANGE);
    EXPECT_EQ(logCount("MT:***Invalid channel 6"), 1);
}

TEST_F(ChanTest, BothSidesOfAStreamShareAChannelPortAndDspChannel) {
    // The send side of a receiving stream uses its channel, socket and DSP channel; statistics
    // report both sides; removeChannel closes both for the owner only.
    EgOpen p = eg(1, 1);
    p.port = 0;
    ASSERT_EQ(OpenEgCh(&p), 0);
    ASSERT_NE(p.port, 0);
    ASSERT_EQ(openIn(1, 1), 0);
    EXPECT_EQ(rtpStream(0)->txSocket, rtpStream(0)->rxSocket);
    EXPECT_EQ(rtpRx(0)->dspChannel, 0);
    EXPECT_EQ(chanStream(0)->sendDspChannel, 0);
    EXPECT_EQ(dspChannelMapEntry(0).egress, 0);
    EXPECT_EQ(dspChannelMapEntry(0).ingress, 0);
    EXPECT_EQ(dspRtpChannel(0), 0);
    VxStreamStats st{};
    ASSERT_EQ(streamStats(0, &st), 0);
    EXPECT_EQ(st.w[27], 4u);
    EXPECT_EQ(st.w[28], 4u);
    EXPECT_EQ(st.w[32], p.port);
    EXPECT_EQ(st.w[30], 40000u);
    EXPECT_EQ(st.w[43], 1u);
    EXPECT_EQ(st.w[44], 2u);
    EXPECT_EQ(st.w[41], 2000u);
    EXPECT_EQ(removeChannel(5, 0), -1);
    EXPECT_EQ(removeChannel(2, 0), 0);
    EXPECT_EQ(chanEntry(0)->rxState | chanEntry(0)->txState, 0);
    EXPECT_EQ(dspChannelMapEntry(0).egress, -1);
    EXPECT_EQ(dspChannelMapEntry(0).ingress, -1);
    EXPECT_EQ(logCount("RTP removes TX/RX chan 0"), 1);
}

TEST_F(ChanTest, TheDspMapHandsOutThreeChannelsAndSharesOneForBothSides) {
    // One RTP channel's two sides share a DSP channel; a fourth DSP channel is -1; the reset frees all.
    EXPECT_EQ(dspChannelForEgress(2), 0);
    EXPECT_EQ(dspChannelForIngress(2), 0);
    EXPECT_EQ(dspChannelForIngress(4), 1);
    EXPECT_EQ(dspChannelForEgress(5), 2);
    EXPECT_EQ(dspChannelForEgress(1), -1);
    dspChannelFreeEgress(0);
    EXPECT_EQ(dspChannelForEgress(1), -1);  // DSP channel 0 still has its encoder
    dspChannelFreeIngress(0);
    EXPECT_EQ(dspChannelForEgress(1), 0);
    dspChannelFreeEgress(-1);
    dspChannelMapReset();
    EXPECT_EQ(dspChannelForEgress(3), 0);
}

TEST_F(ChanTest, GroupsForcePrimariesMixLegsAndRefuseMismatchedRelays) {
    // The primary stream is forced to mode 0; a mix egress leg with a sending primary gives 7, without
    // one the log line and 3; a relay ingress leg with another codec is refused with 1032.
    uint32_t dest = 99, relay = 99;
    ASSERT_EQ(openIn(10, 10), 0);
    EXPECT_EQ(bibOpenEg(10, 10, 0, MR_MIX, 2, &dest, &relay), 3u);
    EXPECT_EQ(chanEntry(0)->mrModeRx, 0u);
    EXPECT_EQ(chanEntry(0)->mrPartyRx, 0u);

    *chanEntry(1) = MediaChannel{};
    chanEntry(1)->group = 10;
    chanEntry(1)->stream = 11;
    chanEntry(1)->rxState = CHAN_ACTIVE;
    dest = 99;
    EXPECT_EQ(bibOpenEg(10, 11, 1, MR_MIX, 2, &dest, &relay), 7u);
    EXPECT_EQ(dest, 0u);
    clearLogs();
    EXPECT_EQ(bibOpenEg(12, 13, 1, MR_MIX, 2, &dest, &relay), 3u);
    EXPECT_EQ(logCount("TBD!@ bibOpenEg, mrMode_MIX- ? No primary stream? TBD!@"), 1);
    *chanEntry(1) = MediaChannel{};

    // The relay leg, G.729 against the primary's G.711: refused and undone.
    const int fds = openFds();
    errno = 0;
    EXPECT_EQ(openIn(10, 12, 12, MR_RELAY, 1), -1);
    EXPECT_EQ(errno, CHAN_ERR_MIX);
    EXPECT_EQ(chanEntry(1)->txState, CHAN_IDLE);
    EXPECT_EQ(openFds(), fds);
    // The same codec relays: action 17, no codec of its own, the primary's packets forked to it.
    const int ch = openIn(10, 12, 4, MR_RELAY, 1);
    ASSERT_EQ(ch, 1);
    EXPECT_EQ(chanStream(1)->sendDspChannel, -1);
    EXPECT_EQ(rtpStream(0)->sendForkWord, 0x80000001u);
    EXPECT_EQ(rtpStream(1)->sendForkWord, 1u);
    EXPECT_EQ(CloseInCh(10, 12, 1), 0);
    EXPECT_EQ(rtpStream(1)->sendForkWord, 0u);
}

TEST_F(ChanTest, AConferenceLegMixesIntoThePrimaryAndBreaksAtClose) {
    // A second stream of the group in mode 0 mixes the primary's decoder into its encoder; closing
    // the legs breaks the mix.
    ASSERT_EQ(openEg(40, 40), 0);
    ASSERT_EQ(openIn(40, 40), 0);
    gMixes = 0;
    ASSERT_EQ(openIn(40, 41), 1);
    EXPECT_EQ(gMixes, 1);
    EXPECT_EQ(CloseInCh(40, 41, 1), 0);
    EXPECT_EQ(gMixes, 2);
}

TEST_F(ChanTest, TheBudgetStaysAtAHundred) {
    // The cost is logged for each codec taken and given back, and the budget never moves off 100.
    for (int round = 0; round < 3; ++round) {
        for (uint32_t media : {4u, 12u, 6u, 25u, 86u}) {
            ASSERT_EQ(openEg(1, 1, media), 0) << media << " " << errno;
            ASSERT_EQ(openIn(1, 1, media), 0) << media << " " << errno;
            EXPECT_EQ(dspCodecBudget(), 100);
            ASSERT_EQ(CloseInCh(1, 1, 1), 0);
            ASSERT_EQ(CloseEgCh(1, 1, 1), 0);
        }
    }
    EXPECT_EQ(dspCodecBudget(), 100);
    EXPECT_EQ(dspResourceCodecSubtract(99, 0), -1);
    EXPECT_EQ(dspResourceCodecAdd(99, 0), -1);
    EXPECT_GT(logCount("current Budget = 100, cost = 10"), 0);
    EXPECT_GT(logCount("Added back for CODEC[0] G.711 direction:1 cost:15 old budget:100"), 0);
}

TEST_F(ChanTest, AForkedPacketCarriesTheDestinationSsrcAndTheSourcePayload) {
    // A received packet of a forked channel goes out of the destination with its SSRC and the
    // source's payload; without a send socket the copy is dropped.
    int sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t l = sizeof at;
    getsockname(sink, reinterpret_cast<sockaddr*>(&at), &l);
    ASSERT_EQ(openEg(1, 1), 0);
    InOpen q = in(2, 2, ntohs(at.sin_port));
    ASSERT_EQ(OpenInCh(&q), 1);
    const uint32_t ssrc = rtpStream(1)->ssrc;
    forkRxToTx(0, 1);
    EXPECT_EQ(rtpRx(0)->forkWord, 0x80000001u);
    Pkt k{};
    k.seq = 7;
    k.ts = 1600;
    k.fill = 0x5A;
    RtpPacketBuffer* p = build(k);
    p->data = p->packet;
    forkRxPacket(0, p);
    uint8_t got[1600];
    pollfd pf{sink, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 2000), 1);
    const ssize_t n = recv(sink, got, sizeof got, 0);
    ASSERT_EQ(n, 172);
    EXPECT_EQ(be32(got + 8), ssrc);
    EXPECT_EQ(got[3], 7);
    EXPECT_EQ(got[12], 0x5A);
    EXPECT_EQ(got[171], 0x5A);

    // The live paths: a packet received on the forked channel, and one sent by a stream whose
    // sent packets are forked, go out of the destination too.
    rtpSetForkHooks(forkRxPacket, forkTxPacket);
    Pkt r{};
    r.seq = 9;
    r.ts = 3200;
    r.fill = 0x6B;
    receive(r);
    ASSERT_EQ(poll(&pf, 1, 2000), 1);
    ASSERT_EQ(recv(sink, got, sizeof got, 0), 172);
    EXPECT_EQ(be32(got + 8), ssrc);
    EXPECT_EQ(got[12], 0x6B);
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at2 = at;
    at2.sin_port = 0;
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&at2), sizeof at2), 0);
    l = sizeof at2;
    getsockname(other, reinterpret_cast<sockaddr*>(&at2), &l);
    InOpen q3 = in(3, 3, ntohs(at2.sin_port));
    ASSERT_EQ(OpenInCh(&q3), 2);
    forkTxToTx(2, 1);
    uint8_t frame[160];
    memset(frame, 0x3C, sizeof frame);
    rtpInitSend(2);
    rtpAddPacket(2, 1, 1, 4800, frame, sizeof frame, 0, 0);
    pollfd both{other, POLLIN, 0};
    ASSERT_EQ(poll(&both, 1, 2000), 1);
    ASSERT_EQ(recv(other, got, sizeof got, 0), 172);
    EXPECT_EQ(be32(got + 8), rtpStream(2)->ssrc);
    ASSERT_EQ(poll(&pf, 1, 2000), 1);
    ASSERT_EQ(recv(sink, got, sizeof got, 0), 172);
    EXPECT_EQ(be32(got + 8), ssrc);
    EXPECT_EQ(got[12], 0x3C);
    rtpSetForkHooks(nullptr, nullptr);
    ASSERT_EQ(CloseInCh(3, 3, 1), 0);
    close(other);

    ASSERT_EQ(CloseInCh(2, 2, 1), 0);
    forkRxPacket(0, p);  // the destination is no fork target now: nothing is sent
    EXPECT_EQ(poll(&pf, 1, 50), 0);
    rtpPacketFree(p);
    close(sink);
}

struct Snapshot {
    MediaChannel pool[kChanCount];
    DspChannelMap map[kChanCount];
    int fds, budget;
    bool rxOpen[kChanCount];
    bool operator==(const Snapshot& o) const {
        return memcmp(pool, o.pool, sizeof pool) == 0 && memcmp(map, o.map, sizeof map) == 0 && fds == o.fds &&
               budget == o.budget && memcmp(rxOpen, o.rxOpen, sizeof rxOpen) == 0;
    }
};
Snapshot snap() {
    Snapshot s{};
    for (int ch = 0; ch < kChanCount; ++ch) {
        s.pool[ch] = *chanEntry(ch);
        s.map[ch] = dspChannelMapEntry(ch);
        s.rxOpen[ch] = rtpRx(ch)->open;
    }
    s.fds = openFds();
    s.budget = dspCodecBudget();
    return s;
}

TEST_F(ChanTest, AFailureAtEachStepOfAnOpenLeavesEverythingAsBefore) {
    // Each step of each open fails in turn, on a fresh channel and on one whose other side is open:
    // the pool, the DSP map, the sockets and the budget are as before, and the open works after.
    struct Case {
        bool egress;
        const char* step;
        int err;
    };
    const Case cases[] = {
        {true, "init", CHAN_ERR_CODEC},     {true, "recv", EIO},      {true, "cost", CHAN_ERR_BUDGET},
        {true, "decoder", CHAN_ERR_CODEC},  {false, "xmit", EIO},     {false, "config", CHAN_ERR_CODEC},
        {false, "cost", CHAN_ERR_BUDGET},   {false, "encoder", CHAN_ERR_CODEC},
    };
    for (bool otherSide : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.step) + (c.egress ? " egress" : " ingress") + (otherSide ? " other" : ""));
            if (otherSide) {
                ASSERT_EQ(c.egress ? openIn(1, 1) : openEg(1, 1), 0);
            }
            const Snapshot before = snap();
            gFail = c.step;
            errno = 0;
            EXPECT_EQ(c.egress ? openEg(1, 1) : openIn(1, 1), -1);
            EXPECT_EQ(errno, c.err);
            EXPECT_TRUE(gFail.empty());
            EXPECT_TRUE(snap() == before);
            EXPECT_EQ(gDec[0] | gEnc[0] | gDec[1] | gEnc[1], otherSide ? (c.egress ? 0x300 : 0x200) : 0);
            ASSERT_EQ(c.egress ? openEg(1, 1) : openIn(1, 1), 0) << errno;
            if (c.egress || otherSide) {
                ASSERT_EQ(CloseEgCh(1, 1, 1), 0);
            }
            if (!c.egress || otherSide) {
                ASSERT_EQ(CloseInCh(1, 1, 1), 0);
            }
            EXPECT_EQ(chanEntry(0)->rxState | chanEntry(0)->txState, 0);
        }
    }
}

TEST_F(ChanTest, QueriesAnswerTheTablesAndTheVersion) {
    // The capability table in force has 13 entries; index 13 is 1021; the version is the DSP's word.
    EXPECT_EQ(chanCapabilityCount(), 13);
    uint32_t t = 0, v = 0;
    ASSERT_EQ(chanCapability(0, &t, &v), 0);
    EXPECT_EQ(t, 25u);
    EXPECT_EQ(v, 40u);
    ASSERT_EQ(chanCapability(12, &t, &v), 0);
    EXPECT_EQ(t, 257u);
    errno = 0;
    EXPECT_EQ(chanCapability(13, &t, &v), -1);
    EXPECT_EQ(errno, CHAN_ERR_RANGE);
    EXPECT_EQ(mtGetVersion(), 0x1234);
    EXPECT_EQ(mtSetLocalIPAddr(htonl(0x0A000005)), 0);
    EXPECT_EQ(rtpLocalAddress(), htonl(0x0A000005));
    EXPECT_EQ(logCount("mtSetLocalIPAddr- IP=x a000005"), 1);
}

// The RTCP thread's sleep holds until the test ends, so only the test's own reports are sent
// and the schedule the thread set before its sleep stays as the test leaves it.
std::mutex gGateLock;
std::condition_variable gGate;
bool gGateOpen = false;
int gGateSleepers = 0;  // sleeps entered

class ChanReport : public ChanTest {
protected:
    void SetUp() override {
        ChanTest::SetUp();
        {
            std::lock_guard<std::mutex> g(gGateLock);
            gGateOpen = false;
            gGateSleepers = 0;
        }
        RtcpSessionEnv e{};
        e.sleepMs = [](int) {
            std::unique_lock<std::mutex> g(gGateLock);
            ++gGateSleepers;
            gGate.notify_all();
            gGate.wait(g, [] { return gGateOpen; });
        };
        e.lineNumber = [](char* t, size_t n) { return snprintf(t, n, "4711") > 0 ? 0 : -1; };
        e.address = [] { return htonl(INADDR_LOOPBACK); };
        e.summary = [](int) {};
        rtcpSetSessionEnv(&e);
        rtcpSdesForget();
        vxChanFill();
    }
    void TearDown() override {
        // The sessions end first, so the released thread finds none to report.
        for (int ch = 0; ch < kChanCount; ++ch) {
            if (chanEntry(ch)->txState)
                CloseInCh(0, chanEntry(ch)->stream, 0);
            if (chanEntry(ch)->rxState)
                CloseEgCh(0, chanEntry(ch)->stream, 0);
        }
        {
            std::lock_guard<std::mutex> g(gGateLock);
            gGateOpen = true;
        }
        gGate.notify_all();
        ChanTest::TearDown();
        rtcpSetSessionEnv(nullptr);
        vxImplReset();
    }
    // Waits (bounded) until the RTCP thread sleeps at the gate.
    static bool threadAtGate() {
        std::unique_lock<std::mutex> g(gGateLock);
        return gGate.wait_for(g, std::chrono::seconds(20), [] { return gGateSleepers > 0; });
    }
    static VxStreamReport report(uint32_t ch) {
        VxStreamReport r{};
        EXPECT_EQ(vxImpl.fillStreamReport(ch, &r), 0) << ch;
        return r;
    }
};

TEST_F(ChanReport, TheStatisticsReportCarriesTheActiveSessionsAndTheChannelsRtcpSession) {
    // Byte 100 counts the active RTCP sessions of every channel; the RTCP words are the channel's
    // own session: its reports, its BYE at the close, the time of its last report and of its next.
    ASSERT_EQ(openEg(1, 1), 0);
    ASSERT_EQ(openIn(1, 1), 0);
    ASSERT_EQ(rtcpActiveCount(), 1);
    ASSERT_TRUE(threadAtGate());
    rtcpSendReport(0);
    rtcpSendReport(0);
    VxStreamReport r = report(0);
    const RtcpSessionStats s = rtcpSessionStats(0);
    EXPECT_EQ(r.rtcpSessions, 1u);
    EXPECT_EQ(s.reportsSent, 2u);
    const uint32_t words[6] = {2, 0, s.lastReportMs, static_cast<uint32_t>(s.nextMs), 0, 1};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(r.txRtcp[i], words[i]) << "word " << 128 + 4 * i;
    EXPECT_GT(r.txRtcp[3], 0u) << "the next report is due later";
    EXPECT_EQ(r.rtcpWords[0], 2u);
    EXPECT_EQ(r.rtcpWords[1], 0u);
    EXPECT_EQ(r.rtcpWords[2], 0u);
    EXPECT_EQ(r.rtcpWords[3], 0u);

    // A second call on channel 1: two sessions, each channel shows its own.
    ASSERT_EQ(openEg(2, 2), 1);
    ASSERT_EQ(openIn(2, 2), 1);
    EXPECT_EQ(report(0).rtcpSessions, 2u);
    r = report(1);
    EXPECT_EQ(r.rtcpSessions, 2u);
    EXPECT_EQ(r.txRtcp[0], 0u);
    EXPECT_EQ(r.txRtcp[5], 1u);

    // Channel 0 closed: one session left; channel 0 keeps what it sent, its BYE with it.
    ASSERT_EQ(CloseInCh(0, 1, 0), 0);
    ASSERT_EQ(CloseEgCh(0, 1, 0), 0);
    r = report(0);
    EXPECT_EQ(r.rtcpSessions, 1u);
    EXPECT_EQ(r.txRtcp[0], 2u);
    EXPECT_EQ(r.txRtcp[1], 1u);
    EXPECT_EQ(r.txRtcp[5], 0u);
    EXPECT_EQ(r.rtcpWords[1], 1u);
}

TEST_F(ChanReport, ByteTwoTwelveIsTheSendSocketsTosByte) {
    // The open's TOS goes on the send socket and into the report (0 gives 0xB8, DSCP 46); a
    // channel with no send side reports 0.
    const struct {
        uint32_t tos;
        uint8_t byte;
    } kCases[] = {{0, 0xB8}, {0x88, 0x88}};
    for (const auto& c : kCases) {
        ASSERT_EQ(openEg(1, 1), 0);
        InOpen p = in(1, 1);
        p.tos = c.tos;
        ASSERT_EQ(OpenInCh(&p), 0);
        EXPECT_EQ(report(0).dscp[0], c.byte) << c.tos;
        int tos = 0;
        socklen_t len = sizeof tos;
        ASSERT_EQ(getsockopt(rtpStream(0)->txSocket, IPPROTO_IP, IP_TOS, &tos, &len), 0);
        EXPECT_EQ(tos, c.byte);
        ASSERT_EQ(CloseInCh(0, 1, 0), 0);
        ASSERT_EQ(CloseEgCh(0, 1, 0), 0);
    }
    ASSERT_EQ(openEg(1, 1), 0);
    EXPECT_EQ(report(0).dscp[0], 0);
    ASSERT_EQ(CloseEgCh(0, 1, 0), 0);
}

}  // namespace
