// The receive path on a virtual media clock: header checks, payload split,
// talker selection and the jitter FIFO, fed tables of packet sequences.
#include "rtp_test_util.h"

#include <atomic>
#include <thread>

#include "vx_mt.h"

using namespace rtptest;

namespace {

class RtpReceive : public RtpFixture {
protected:
    // Opens channel c for a codec and passes probation with two packets ending at ts0 - 160.
    void open(int c, uint32_t codec, uint8_t pt = 0, int payload = 160, uint16_t seq0 = 100, uint32_t ts0 = 200000) {
        ASSERT_EQ(rtpInitReceive(c, codec, 20), 0);
        receive({static_cast<uint16_t>(seq0 - 2), ts0 - 320, pt, payload, 0x11223344, false, src, c});
        receive({static_cast<uint16_t>(seq0 - 1), ts0 - 160, pt, payload, 0x11223344, false, src, c});
    }
    int stored(int c) const { return rtpFifoStore(c)->nextDesc; }
    const FifoDescriptor& desc(int c, int i) const { return rtpFifoStore(c)->desc[i]; }
    uint32_t src = htonl(0x0A000002);
};

TEST_F(RtpReceive, PayloadsSplitIntoTheirCodecFramesOrAreRefusedByKind) {
    // Each case: one packet after probation; the frames stored, or the discard kind counted.
    struct Case {
        uint32_t codec;
        uint8_t pt;
        int bytes;
        std::vector<std::pair<int, int>> frames;  // {type, stored length}
        int kind;                                 // -1: none
    } cases[] = {
        {4, 0, 160, {{0, 80}, {0, 80}}, -1},
        {4, 0, 87, {{0, 80}, {0, 7}}, -1},
        {4, 0, 100, {}, RTP_BAD_PAYLOAD_SIZE},
        {2, 8, 320, {{8, 80}, {8, 80}, {8, 80}, {8, 80}}, -1},
        {2, 8, 328, {}, RTP_BAD_PAYLOAD_SIZE},
        {11, 18, 22, {{18, 10}, {18, 10}, {134, 2}}, -1},
        {11, 18, 20, {{18, 10}, {18, 10}}, -1},
        {11, 18, 23, {}, RTP_BAD_PACKET_SIZE},
        {4, 3, 33, {}, RTP_BAD_PAYLOAD_TYPE},
        {4, 13, 1, {{13, 1}}, -1},
        {25, 25, 640, {{25, 160}, {25, 160}}, -1},
        {25, 25, 500, {}, RTP_BAD_PAYLOAD_SIZE},
        {39, 116, 76, {{116, 38}, {116, 38}}, -1},
        {39, 116, 39, {}, RTP_BAD_PACKET_SIZE},
        {40, 116, 150, {}, RTP_BAD_PACKET_SIZE},
        {40, 116, 100, {{116, 50}, {116, 50}}, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "codec " << k.codec << " pt " << int(k.pt) << " bytes " << k.bytes);
        // Probation with a valid payload of the codec.
        const int good = k.codec == 11 ? 20 : k.codec == 25 ? 640 : k.codec == 39 ? 38 : k.codec == 40 ? 50 : 160;
        const uint8_t gpt = k.codec == 11 ? 18 : k.codec == 25 ? 25 : k.codec >= 39 ? 116 : k.codec == 2 ? 8 : 0;
        open(0, k.codec, gpt, good);
        const int before = stored(0);
        const uint32_t discards = rtpRx(0)->discards;
        receive({100, 200000, k.pt, k.bytes, 0x11223344, false, src, 0});
        ASSERT_EQ(stored(0) - before, static_cast<int>(k.frames.size()));
        for (size_t i = 0; i < k.frames.size(); ++i) {
            EXPECT_EQ(desc(0, before + static_cast<int>(i)).type, k.frames[i].first);
            EXPECT_EQ(desc(0, before + static_cast<int>(i)).length, k.frames[i].second);
        }
        for (int kind = 0; kind < RTP_DISCARD_KINDS; ++kind)
            EXPECT_EQ(rtpRx(0)->discardKinds[kind], kind == k.kind ? 1 : 0) << rtpDiscardText(kind);
        EXPECT_EQ(rtpRx(0)->discards - discards, k.kind >= 0 ? 1u : 0u);
    }
}

TEST_F(RtpReceive, NonVoicePayloadTypesAreCountedAndNotStored) {
    // A telephone event (type 101) on a G.711 stream is only counted.
    open(0, 4);
    const int before = stored(0);
    receive({100, 200000, 101, 4, 0x11223344, false, src, 0});
    EXPECT_EQ(stored(0), before);
    EXPECT_EQ(rtpRx(0)->nonVoice, 1u);
    EXPECT_EQ(rtpRx(0)->discards, 0u);
}

TEST_F(RtpReceive, ProbationTakesTheSecondOfTwoPacketsInSequence) {
    // Sequences of {seq} after an open, with what is stored.
    struct Case {
        std::vector<uint16_t> seqs;
        std::vector<bool> stored;
    } cases[] = {
        {{10, 11, 12}, {false, true, true}},
        {{10, 12, 13, 14}, {false, false, true, true}},
    };
    for (const Case& k : cases) {
        ASSERT_EQ(rtpInitReceive(0, 4, 20), 0);
        uint32_t ts = 50000;
        for (size_t i = 0; i < k.seqs.size(); ++i) {
            const int before = stored(0);
            receive({k.seqs[i], ts, 0, 160, 0x11223344, false, src, 0});
            EXPECT_EQ(stored(0) != before, k.stored[i]) << "packet " << i;
            ts += 160;
        }
        EXPECT_EQ(rtpRx(0)->discards, 0u) << "probation discards are silent";
    }
}

TEST_F(RtpReceive, AJumpOf3000IsDroppedAndTheNextInSequenceIsASenderRestart) {
    // The dropped packet is silent; its successor restarts the sequence state.
    open(0, 4, 0, 160, 100, 200000);
    receive({100, 200000, 0, 160, 0x11223344, false, src, 0});
    const int before = stored(0);
    receive({3100, 200160, 0, 160, 0x11223344, false, src, 0});
    EXPECT_EQ(stored(0), before);
    EXPECT_EQ(rtpRx(0)->discards, 0u);
    EXPECT_EQ(rtpRx(0)->expectedBadSeq, 3101u);
    receive({3101, 200320, 0, 160, 0x11223344, false, src, 0});
    EXPECT_EQ(stored(0), before + 2);
    EXPECT_EQ(rtpRx(0)->badSeqCount, 1);
    EXPECT_EQ(logCount("Assume sender reset RTP seq number"), 1);
    receive({3102, 200480, 0, 160, 0x11223344, false, src, 0});
    EXPECT_EQ(stored(0), before + 4);
    // A jump whose successor does not follow it stays dropped.
    receive({9000, 200640, 0, 160, 0x11223344, false, src, 0});
    receive({9500, 200800, 0, 160, 0x11223344, false, src, 0});
    EXPECT_EQ(stored(0), before + 4);
    EXPECT_EQ(rtpRx(0)->badSeqCount, 1);
}

TEST_F(RtpReceive, ASequenceWrapAdds65536OnceWithin16384Packets) {
    // 65534, 65535, 0 wraps; steps of 2999 wrap again within 16,384 packets and do not count.
    open(0, 4, 0, 160, 65534, 400000);
    uint32_t ts = 400000;
    receive({65534, ts, 0, 160, 0x11223344, false, src, 0});
    receive({65535, ts += 160, 0, 160, 0x11223344, false, src, 0});
    EXPECT_EQ(rtpSeq(0)->cycles, 0u);
    receive({0, ts += 160, 0, 160, 0x11223344, false, src, 0});
    EXPECT_EQ(rtpSeq(0)->cycles, 65536u);
    uint16_t seq = 0;
    int wraps = 0;
    for (int i = 0; i < 40; ++i) {
        const uint16_t next = static_cast<uint16_t>(seq + 2999);
        wraps += next < seq;
        seq = next;
        receive({seq, ts += 160, 0, 160, 0x11223344, false, src, 0});
    }
    ASSERT_GE(wraps, 1);
    EXPECT_EQ(rtpSeq(0)->cycles, 65536u);
    EXPECT_EQ(rtpSeq(0)->highest, seq);
}

TEST_F(RtpReceive, RepeatsAndTimestampJumps) {
    // A repeated sequence number is discarded; a timestamp step of 8000 starts a talk spurt.
    open(0, 4);
    receive({100, 200000, 0, 160, 0x11223344, false, src, 0});
    const int before = stored(0);
    receive({100, 200000, 0, 160, 0x11223344, false, src, 0});
    EXPECT_EQ(stored(0), before);
    EXPECT_EQ(rtpRx(0)->discards, 1u);
    EXPECT_EQ(logCount("Repeated packets seqNumber 64"), 1);
    receive({101, 208160, 0, 160, 0x11223344, false, src, 0});
    EXPECT_EQ(logCount("large time stamp jump -- 8160"), 1);
}

TEST_F(RtpReceive, HeadersWhoseLengthsRunPastThePacketAreBadPacketData) {
    // {first byte, payload bytes, extension length word}: each refused as kind 0 and freed.
    struct Case {
        uint8_t b0;
        int payload;
        uint16_t extWords;
        int stored;  // frames
    } cases[] = {
        {0x8F, 40, 0, 0},   // 15 CSRC = 60 bytes past a 40-byte payload
        {0x82, 168, 0, 2},  // 2 CSRC, 160 bytes left
        {0x90, 2, 0, 0},    // extension header itself cut
        {0x90, 164, 50, 0}, // extension of 200 bytes past the end
        {0x90, 164, 0, 2},  // empty extension, 160 bytes left
        {0xA0, 160, 0, 0},  // padding count 0 (the last byte is the sequence's low byte, 0)
        {0x40, 160, 0, 0},  // version 1
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "b0 " << int(k.b0) << " payload " << k.payload);
        open(0, 4);
        RtpPacketBuffer* p = build({256, 200000, 0, k.payload, 0x11223344, false, src, 0});
        p->packet[0] = k.b0;
        if ((k.b0 & 0x10) && k.payload >= 4) {
            const int at = 12 + 4 * (k.b0 & 0x0F);
            p->packet[at + 2] = static_cast<uint8_t>(k.extWords >> 8);
            p->packet[at + 3] = static_cast<uint8_t>(k.extWords);
        }
        const int before = stored(0);
        RTPReceive(p);
        EXPECT_EQ(stored(0) - before, k.stored);
        EXPECT_EQ(rtpRx(0)->discardKinds[RTP_BAD_DATA], k.stored == 0 ? 1 : 0);
    }
    // Padding of 10 bytes leaves 160.
    open(0, 4);
    RtpPacketBuffer* p = build({100, 200000, 0, 170, 0x11223344, false, src, 0});
    p->packet[0] = 0xA0;
    p->packet[12 + 169] = 10;
    const int before = stored(0);
    RTPReceive(p);
    EXPECT_EQ(stored(0) - before, 2);
    // A datagram shorter than a header.
    RtpPacketBuffer* s = build({101, 200160, 0, 0, 0x11223344, false, src, 0});
    s->length = 7;
    RTPReceive(s);
    EXPECT_EQ(rtpRx(0)->discardKinds[RTP_BAD_DATA], 1);
}

TEST_F(RtpReceive, AnEmptyFifoGivesNoFrameOrComfortNoiseAfterComfortNoise) {
    // Type 254 and advance 80 with nothing; type 13 once the last frame played was comfort noise.
    ASSERT_EQ(rtpInitReceive(0, 4, 20), 0);
    Read r = fifo(0);
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(r.type, kFrameNone);
    EXPECT_EQ(r.advance, 80);
    open(0, 4);
    receive({100, 200000, 13, 1, 0x11223344, false, src, 0});
    // Read up to and including the comfort-noise frame, then the FIFO runs dry.
    bool sawCn = false;
    for (int i = 0; i < 20 && !sawCn; ++i) {
        r = fifo(0);
        sawCn = r.data != nullptr && r.type == kFrameCn;
        advance8(80);
    }
    ASSERT_TRUE(sawCn);
    r = fifo(0);
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(r.type, kFrameCn);
    EXPECT_EQ(r.advance, 80);
}

TEST_F(RtpReceive, TheFirstReadPointIs480UnitsBehindTheFirstPacket) {
    // Six empty reads (60 ms) come before the first packet's two frames, in order.
    ASSERT_EQ(rtpInitReceive(0, 4, 20), 0);
    receive({10, 80000, 0, 160, 0x11223344, true, src, 0});
    receive({11, 80160, 0, 160, 0x11223344, false, src, 0});
    EXPECT_EQ(rtpRx(0)->pendingRead, 80160u - 480u);
    for (int i = 0; i < 6; ++i) {
        const Read r = fifo(0);
        EXPECT_EQ(r.data, nullptr) << i;
        EXPECT_EQ(r.advance, 80);
        advance8(80);
    }
    Read r = fifo(0);
    ASSERT_NE(r.data, nullptr);
    EXPECT_EQ(r.type, 0);
    EXPECT_EQ(r.length, 80);
    EXPECT_EQ(r.data[0], 11);
    EXPECT_EQ(rtpRx(0)->readTs, 80240u);
}

TEST_F(RtpReceive, ReorderedPacketsPlayInTimestampOrder) {
    // Packets arriving 1, 3, 2, 5, 4 are read as 1..5.
    ASSERT_EQ(rtpInitReceive(0, 4, 20), 0);
    receive({0, 100000 - 160, 0, 160, 0x11223344, false, src, 0});
    const uint16_t order[] = {1, 3, 2, 5, 4};
    for (uint16_t s : order)
        receive({s, 100000u + 160u * (s - 1u), 0, 160, 0x11223344, false, src, 0, static_cast<uint8_t>(s)});
    std::vector<int> played;
    for (int i = 0; i < 20; ++i) {
        const Read r = fifo(0);
        if (r.data != nullptr)
            played.push_back(r.data[0]);
        advance8(80);
    }
    EXPECT_EQ(played, (std::vector<int>{1, 1, 2, 2, 3, 3, 4, 4, 5, 5}));
    EXPECT_EQ(rtpRx(0)->late, 0u);
}

TEST_F(RtpReceive, LatePacketsWithin16000AreTooLateAndBeyondSetANewReadPoint) {
    // Read point R: a packet before R while data waits is late; with an empty FIFO a restarted
    // sender's packet up to 16,000 units before R is late, one further back moves the read point.
    ASSERT_EQ(rtpInitReceive(0, 4, 20), 0);
    receive({1, 100000, 0, 160, 0x11223344, false, src, 0});
    receive({2, 100160, 0, 160, 0x11223344, false, src, 0});
    receive({3, 100320, 0, 160, 0x11223344, false, src, 0});
    for (int i = 0; i < 8; ++i)
        fifo(0), advance8(80);
    const uint32_t read = rtpRx(0)->readTs;
    ASSERT_GT(static_cast<int32_t>(rtpRx(0)->writeTs - read), 0);
    receive({4, read - 1000, 0, 160, 0x11223344, false, src, 0});
    EXPECT_EQ(rtpRx(0)->discardKinds[RTP_JITTER_TOO_LATE], 1);
    EXPECT_EQ(rtpRx(0)->late, 1u);
    for (int i = 0; i < 8; ++i)
        fifo(0), advance8(80);
    const uint32_t r2 = rtpRx(0)->readTs;
    ASSERT_LE(static_cast<int32_t>(rtpRx(0)->writeTs - r2), 0);
    // A sender restart (a jump, then its successor) re-bases the delay.
    receive({5000, r2 - 15000, 0, 160, 0x11223344, false, src, 0});
    receive({5001, r2 - 15000, 0, 160, 0x11223344, false, src, 0});
    EXPECT_EQ(rtpRx(0)->late, 2u);
    EXPECT_EQ(rtpRx(0)->discardKinds[RTP_JITTER_TOO_LARGE], 0);
    receive({9000, r2 - 20000, 0, 160, 0x11223344, false, src, 0});
    receive({9001, r2 - 20000, 0, 160, 0x11223344, false, src, 0});
    EXPECT_EQ(rtpRx(0)->late, 2u);
    EXPECT_EQ(logCount("Rx Timestamp has been reset from"), 1);
    const uint32_t pending = rtpRx(0)->pendingRead;
    EXPECT_GE(r2 - 20000 - pending, 240u);
    EXPECT_LE(r2 - 20000 - pending, 480u);
    EXPECT_EQ((r2 - 20000 - pending) % 80, 0u);
}

TEST_F(RtpReceive, ADeepFifoCountsDownFrom1100AndAsksResyncAt700ThenResync2) {
    // Depth held near 2000 units above a small delay target.
    ASSERT_EQ(rtpInitReceive(0, 4, 20), 0);
    uint16_t seq = 1;
    uint32_t ts = 100000;
    auto feedTo = [&](int32_t depth) {
        while (static_cast<int32_t>(rtpRx(0)->writeTs - rtpRx(0)->readTs) < depth) {
            receive({seq++, ts, 0, 160, 0x11223344, false, src, 0});
            ts += 160;
        }
    };
    receive({seq++, ts, 0, 160, 0x11223344, false, src, 0});
    receive({seq++, ts += 160, 0, 160, 0x11223344, false, src, 0});
    ts += 160;
    fifo(0);
    feedTo(2000);
    std::vector<int> firstOf(3, -1);
    int started = rtpRx(0)->resyncCountdown == 1100 ? -1 : -2;
    for (int i = 0; i < 1300; ++i) {
        const Read r = fifo(0);
        if (started == -2 && rtpRx(0)->resyncCountdown == 1100)
            started = i;
        if (firstOf[static_cast<size_t>(r.resync)] < 0)
            firstOf[static_cast<size_t>(r.resync)] = i;
        advance8(80);
        feedTo(2000);
    }
    ASSERT_GE(firstOf[1], 0);
    ASSERT_GE(firstOf[2], 0);
    EXPECT_EQ(firstOf[2] - firstOf[1], 700);
    ASSERT_GT(started, -2);
    EXPECT_EQ(firstOf[1] - started, 400);
    EXPECT_EQ(rtpRx(0)->late, 0u);
}

TEST_F(RtpReceive, MulticastTalkersTakeFreeSlotsReplaceAgedOutOnesAtOnceAndTalkingOnesAfterTenSeconds) {
    // Channels 0 and 1 are the talker slots of one group.
    for (int c = 0; c < 2; ++c) {
        rtpSetTalkerSlot(c, true);
        rtpSetRxDspChannel(c, c);
        ASSERT_EQ(rtpInitReceive(c, 4, 20), 0);
    }
    auto talk = [&](uint32_t who, uint16_t seq) {
        receive({seq, 1000u * seq, 0, 160, 0x100 + who, false, htonl(0x0A000000 + who), 0, 1});
    };
    talk(1, 1);
    EXPECT_EQ(rtpSeq(1)->source, htonl(0x0A000001));
    talk(2, 1);
    EXPECT_EQ(rtpSeq(0)->source, htonl(0x0A000002));
    talk(3, 1);
    EXPECT_EQ(rtpNoTalkerDiscards(), 1u);
    // Talker 1 goes quiet: four empty reads age it out, and talker 3 takes its slot at once.
    for (int i = 0; i < 4; ++i)
        fifo(1);
    EXPECT_EQ(rtpRx(1)->talkerAge, 0);
    gNow.tv_sec += 2;
    talk(3, 2);
    EXPECT_EQ(rtpSeq(1)->source, htonl(0x0A000003));
    EXPECT_EQ(logCount("a new talker replaces an aged out talker 1"), 1);
    // Talker 4 finds both slots talking: refused until the older one has talked for 10 s.
    gNow.tv_sec += 5;
    talk(4, 1);
    EXPECT_EQ(rtpNoTalkerDiscards(), 2u);
    gNow.tv_sec += 4;
    talk(4, 2);
    EXPECT_EQ(rtpSeq(0)->source, htonl(0x0A000004));
    EXPECT_EQ(logCount("a new talker replaces an oldest non-aged talker, 0"), 1);
}

TEST_F(RtpReceive, AUnicastStreamTakesOnlyItsSourceAndANewSsrcResetsTheFifo) {
    // First source after the open, then the remote the send side names; others are counted.
    open(0, 4);
    receive({100, 200000, 0, 160, 0x11223344, false, htonl(0x0A000009), 0});
    EXPECT_EQ(rtpRx(0)->foreign, 1u);
    rtpStream(0)->remoteAddr = htonl(0x0A000007);
    receive({100, 200000, 0, 160, 0x11223344, false, src, 0});
    EXPECT_EQ(rtpRx(0)->foreign, 2u);
    const int before = stored(0);
    receive({500, 900000, 0, 160, 0x55667788, false, htonl(0x0A000007), 0});
    EXPECT_EQ(logCount("NEW SSRC ID:55667788"), 1);
    EXPECT_EQ(rtpSeq(0)->ssrc, 0x55667788u);
    EXPECT_EQ(stored(0), before);  // probation again
    receive({501, 900160, 0, 160, 0x55667788, false, htonl(0x0A000007), 0});
    EXPECT_EQ(stored(0), before + 2);
    // The phone's own packets are dropped before anything else.
    rtpSetLocalAddress(htonl(0x0A000007));
    receive({502, 900320, 0, 160, 0x55667788, false, htonl(0x0A000007), 0});
    EXPECT_EQ(stored(0), before + 2);
}

TEST_F(RtpReceive, AStoppedReceiveTossesPacketsAndGivesComfortNoise) {
    // After RTPStopReceive nothing is stored and a read gives type 13, 80.
    open(0, 4);
    RTPStopReceive(0);
    const int before = stored(0);
    receive({100, 200000, 0, 160, 0x11223344, false, src, 0});
    EXPECT_EQ(stored(0), before);
    EXPECT_EQ(logCount("Toss a packet, EGRESS stopped"), 1);
    const Read r = fifo(0);
    EXPECT_EQ(r.type, kFrameCn);
    EXPECT_EQ(r.length, 80);
    EXPECT_EQ(r.advance, 80);
    EXPECT_EQ(rtpInitReceive(0, 99, 20), -1);
}

TEST_F(RtpReceive, TheTwoMediaClocksFollowTheSampleCounterWithoutDrift) {
    // The 8 kHz clock keeps the odd sample for the next reading; the counter wraps.
    const uint32_t a8 = rtpClock8(), a16 = rtpClock16();
    gCounter += 3;
    EXPECT_EQ(rtpClock8() - a8, 1u);
    gCounter += 3;
    EXPECT_EQ(rtpClock8() - a8, 3u);
    EXPECT_EQ(rtpClock16() - a16, 6u);
    gCounter = 0xFFFFFFFE;
    const uint32_t b8 = rtpClock8();
    gCounter = 4;
    EXPECT_EQ(rtpClock8() - b8, 3u);
}

}  // namespace

namespace {

std::vector<std::pair<int, uint16_t>> gForked;  // channel and sequence number of each forked packet

TEST_F(RtpReceive, ForkedChannelsHandTheirPacketsOnAndTheDebugBitsKeepACaptureCopy) {
    // A packet of a channel whose fork word has bit 31 goes to the fork hook before it is stored;
    // with the general debug bits its first bytes stay as the channel's capture copy.
    rtpSetForkHooks([](int c, const RtpPacketBuffer* p) { gForked.push_back({c, static_cast<uint16_t>((p->data[2] << 8) | p->data[3])}); },
                    nullptr);
    gForked.clear();
    open(2, 4);
    receive({100, 200000, 0, 160, 0x11223344, false, src, 2});
    EXPECT_TRUE(gForked.empty());
    rtpStore(rtpRx(2)->forkWord, 0x80000004u);
    const int before = stored(2);
    debugFlags = VX_DBG_GENERAL;
    receive({101, 200160, 0, 160, 0x11223344, false, src, 2, 0, 0x77});
    debugFlags = 0;
    EXPECT_EQ(gForked, (std::vector<std::pair<int, uint16_t>>{{2, 101}}));
    uint8_t copy[300];
    ASSERT_EQ(rtpCapture(2, copy, sizeof copy), 172u);
    EXPECT_EQ(copy[3], 101);
    EXPECT_EQ(copy[171], 0x77);
    EXPECT_EQ(stored(2), before + 2);  // stored as well: its two frames
    receive({102, 200320, 0, 160, 0x11223344, false, src, 2});
    EXPECT_EQ(rtpCapture(2, copy, sizeof copy), 172u);
    EXPECT_EQ(copy[3], 101);  // no copy without the debug bits
    rtpSetForkHooks(nullptr, nullptr);
}

TEST_F(RtpReceive, TheRtpAndDspThreadsShareAChannelsFifoUnderOneLock) {
    // Packets stored on the RTP side while the DSP side reads the FIFO of the same channel: the
    // flags, the talker age, the read point, the filters and the resync countdown they both use
    // are kept whole, late and far-out packets included (run under TSan).
    open(1, 4);
    std::atomic<bool> stop{false};
    std::thread dsp([&] {
        while (!stop.load()) {
            fifo(1);
            advance8(80);
        }
    });
    for (uint16_t i = 0; i < 2000; ++i) {
        // Every 40th packet arrives a second late, every 97th far ahead of the stream.
        const uint32_t ts = 200000u + 160u * i - (i % 40 == 39 ? 8000u : 0u) + (i % 97 == 96 ? 40000u : 0u);
        receive({static_cast<uint16_t>(100 + i), ts, 0, 160, 0x11223344, i % 50 == 0, src, 1});
    }
    stop = true;
    dsp.join();
    EXPECT_NE(rtpRead(rtpRx(1)->flags) & RX_ENABLED, 0);
    EXPECT_GE(rtpRead(rtpSeq(1)->received), 2000u);
    EXPECT_GE(rtpRead(rtpRx(1)->packets), 1000u);
}

}  // namespace
