// The DSP driver's data paths with the board's DSP: the two mailboxes,
// ingress frames, egress rings handed over from the DSP interrupt, and ring
// files played through the DSP's MMU.
#include "dsp_fixture.h"

namespace {

using Data = DspTest;

// With the DSP held, the read index stays at 0 while seven posts move the write index from 0 to 7.
// One more step modulo 8 would bring it back to 0, equal to the read index, so one slot stays
// unused and the eighth post gets 11. Each refused post adds one to the overflow count, here those
// numbered 8 and 9, without moving the write index.
TEST_F(Data, MailboxOfEightSlotsTakesSevenThenCountsTheOverflowInDspMemory) {
    start();
    dspCore_setHold(true);  // the DSP takes nothing
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(postMsg(msg(0x8100, static_cast<uint16_t>(i + 1))), 0) << i;
    EXPECT_EQ(postMsg(msg(0x8100, 8)), 11);
    EXPECT_EQ(postMsg(msg(0x8100, 9)), 11);
    DspCoreState s = dspCore_state();
    EXPECT_EQ(s.h2dWrite, 7);
    EXPECT_EQ(s.h2dRead, 0);
    EXPECT_EQ(s.h2dOverflow, 2);
    // Once the DSP runs again it takes the seven, in order, and the eighth fits.
    dspCore_setHold(false);
    kapi_clock_advance(1);
    std::vector<DspMsg> got = dspCore_hostMessages();
    ASSERT_EQ(got.size(), 7u);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(got[static_cast<size_t>(i)].w1, i + 1);
    EXPECT_EQ(postMsg(msg(0x8100, 8)), 0);
}

// The return code of a read is 1 while further messages wait, 0 for the last one and -1 when there
// was none. The start's acknowledgement is still unread, so it comes ahead of the two messages
// sent here and makes three reads.
TEST_F(Data, MailboxReadTellsWhetherMoreWaitAndEmptySetsTheIovecCountToZero) {
    start();
    dspCore_setHold(true);
    ASSERT_EQ(dspCore_sendMessage(msg(0x0201, 5)), 0);
    ASSERT_EQ(dspCore_sendMessage(msg(0x0202, 6)), 0);
    struct Step {
        long rc;
        uint16_t w0;
    } steps[] = {{1, kDspStartAck}, {1, 0x0201}, {0, 0x0202}};
    for (const Step& st : steps) {
        DspMsg m{};
        EXPECT_EQ(readMsg(m), st.rc);
        EXPECT_EQ(m.w0, st.w0);
        EXPECT_EQ(u_.uio_resid, 0u);
    }
    DspMsg m{};
    EXPECT_EQ(readMsg(m), -1);
    EXPECT_EQ(u_.uio_iovcnt, 0u);
    EXPECT_EQ(dspCore_state().d2hRead, 3);
}

TEST_F(Data, MailboxMovesOneSlotAtMostAndNoMoreThanTheCallersIovec) {
    start();
    dspCore_setHold(true);
    DspMsg in = msg(0x0116, 0, 77);
    ASSERT_EQ(dspCore_sendMessage(in), 0);
    DspMsg ack{};
    ASSERT_EQ(readMsg(ack), 1);
    alignas(4) uint8_t small[16];
    std::memset(small, 0xEE, sizeof small);
    iov_[0] = {small, 12, 0};
    // The residual count of 200 is larger than the 12-byte iovec, so here the iovec is the limit.
    // The 0xEE fill shows up a byte written beyond it.
    u_ = uio{iov_, 1, dspIoOffset(DSP_IOTYPE_MSG, 0), 200, 0, 0, 0};
    ASSERT_EQ(kapi_read(f_, reinterpret_cast<char*>(&u_), 0), 0);
    EXPECT_EQ(0, std::memcmp(small, &in, 12));
    EXPECT_EQ(small[12], 0xEE);
    // A post moves a whole slot: a short message is padded with zeros.
    DspMsg shortMsg = msg(0x8103, 1);
    iov_[0] = {&shortMsg, 20, 0};
    u_ = uio{iov_, 1, dspIoOffset(DSP_IOTYPE_MSG, 0), 20, 0, 1, 0};
    // The iovec points at shortMsg itself, so this value is in the caller's memory when the write
    // runs. The 0 received later therefore comes from the padding and not from the caller.
    shortMsg.payload[10] = 0x7777;  // past the 20 bytes: not sent
    ASSERT_EQ(kapi_write(f_, reinterpret_cast<char*>(&u_), 0), 0);
    dspCore_setHold(false);
    kapi_clock_advance(1);
    ASSERT_EQ(dspCore_hostMessages().size(), 1u);
    DspMsg got = dspCore_hostMessages()[0];
    EXPECT_EQ(got.w0, 0x8103);
    EXPECT_EQ(got.payload[10], 0);
}

TEST_F(Data, IngressFramesAreReadInTurnWithTheirHeader) {
    start();
    std::vector<uint8_t> a(160, 0x11), b(82, 0x22);
    ASSERT_EQ(dspCore_queueIngress(2, a.data(), a.size()), 0);
    ASSERT_EQ(dspCore_queueIngress(2, b.data(), b.size()), 0);
    dspCore_setHold(true);
    kapi_clock_advance(1);  // held: nothing written yet
    uint32_t ctrl = dspCore_ingressCtrl(2);
    // Builds a fresh request for each read, since the driver changes the uio as it moves data.
    // Zeroing the buffer keeps bytes of one frame from passing for those of the next. The room is
    // 12 bytes of header plus 320 of data, 332 together.
    auto readFrame = [&](DspFrameHeader& h, std::vector<uint8_t>& data) {
        data.assign(320, 0);
        iov_[0] = {&h, 12, 0};
        iov_[1] = {data.data(), 320, 0};
        u_ = uio{iov_, 2, dspIoOffset(DSP_IOTYPE_FRAME, ctrl), 332, 0, 0, 0};
        return kapi_read(f_, reinterpret_cast<char*>(&u_), 0);
    };
    DspFrameHeader h{};
    std::vector<uint8_t> data;
    EXPECT_EQ(readFrame(h, data), -1);
    dspCore_setHold(false);
    kapi_clock_advance(2);
    ASSERT_EQ(readFrame(h, data), 1);
    EXPECT_EQ(h.length, 160);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 160), a);
    EXPECT_EQ(data[160], 0);
    ASSERT_EQ(readFrame(h, data), 0);
    EXPECT_EQ(h.length, 82);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 82), b);
    EXPECT_EQ(u_.uio_resid, 332u - 12u - 84u);  // rounded up to a word
    EXPECT_EQ(readFrame(h, data), -1);
}

TEST_F(Data, EgressFramesOfEachChannelArriveInTheirOwnFrameBuffer) {
    start();
    std::vector<uint8_t> f0(80, 0xA0), f1(160, 0xB1), f0b(80, 0xA2);
    ASSERT_EQ(storeFrame(0, dspCore_egressCtrl(0), f0), 0);
    ASSERT_EQ(u_.uio_iovcnt, 2u);  // the driver sets it
    ASSERT_EQ(storeFrame(1, dspCore_egressCtrl(1), f1), 0);
    ASSERT_EQ(storeFrame(0, dspCore_egressCtrl(0), f0b), 0);
    EXPECT_EQ(egressStatus(0), 2);
    EXPECT_EQ(egressStatus(1), 1);
    kapi_clock_advance(4);
    auto ch0 = dspCore_egressFrames(0), ch1 = dspCore_egressFrames(1);
    ASSERT_EQ(ch0.size(), 2u);
    ASSERT_EQ(ch1.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(ch0[0].begin() + 12, ch0[0].end()), f0);
    EXPECT_EQ(std::vector<uint8_t>(ch0[1].begin() + 12, ch0[1].end()), f0b);
    EXPECT_EQ(std::vector<uint8_t>(ch1[0].begin() + 12, ch1[0].end()), f1);
    EXPECT_EQ(dspRecGet16(ch1[0].data(), kFrameHdrLength), 160);
    EXPECT_EQ(egressStatus(0), 0);
    EXPECT_TRUE(dspCore_egressFrames(2).empty());
}

TEST_F(Data, EgressStoresThatDoNotFitAreRefusedAndLeaveTheRingAlone) {
    start();
    dspCore_setHold(true);
    uint32_t ctrl = dspCore_egressCtrl(0);
    EXPECT_EQ(storeFrame(3, ctrl, std::vector<uint8_t>(80)), -1);
    EXPECT_TRUE(logHas("channel id out of range 3"));
    EXPECT_EQ(storeFrame(0, ctrl, std::vector<uint8_t>(644)), -EINVAL);
    EXPECT_EQ(storeFrame(0, ctrl, std::vector<uint8_t>(80), 16), -EINVAL);
    EXPECT_EQ(storeFrame(0, 0x300000, std::vector<uint8_t>(80)), -1);
    EXPECT_EQ(egressStatus(0), 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(storeFrame(0, ctrl, std::vector<uint8_t>(640, static_cast<uint8_t>(i))), 0) << i;
    // Four frames fill the ring, so even this small fifth one is refused, and its fill value 9
    // must not show up in the frames played out afterwards.
    EXPECT_EQ(storeFrame(0, ctrl, std::vector<uint8_t>(80, 9)), -EINVAL);
    EXPECT_EQ(egressStatus(0), 4);
    dspCore_setHold(false);
    kapi_clock_advance(9);
    auto frames = dspCore_egressFrames(0);
    ASSERT_EQ(frames.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(frames[i].size(), 652u);
        EXPECT_EQ(frames[i][12], i);
    }
}

TEST_F(Data, FrameTheDspHasNotTakenIsOfferedAgainAndCountedAsARefusal) {
    start();
    // The hold keeps the DSP from clearing the busy word, so the interrupts raised by hand show
    // each step: the first takes the count of waiting frames from 2 to 1, the second finds the
    // buffer busy and leaves it at 1.
    dspCore_setHold(true);
    uint32_t ctrl = dspCore_egressCtrl(0);
    ASSERT_EQ(storeFrame(0, ctrl, std::vector<uint8_t>(80, 1)), 0);
    ASSERT_EQ(storeFrame(0, ctrl, std::vector<uint8_t>(80, 2)), 0);
    kapi_irq_raise(kIrqDsp);  // hands the first over: busy
    EXPECT_EQ(dspRecGet16(dspMem(ctrl, 16), kEgBusy), 1);
    EXPECT_EQ(egressStatus(0), 1);
    kapi_irq_raise(kIrqDsp);  // still busy: the second waits
    EXPECT_EQ(egressStatus(0), 1);
    dspCore_setHold(false);
    kapi_clock_advance(2);
    EXPECT_EQ(dspCore_egressFrames(0).size(), 2u);
}

// Empty requests are paired: the first leaves a pending count of 1, the second turns it into one
// concealment and sets it back to 0. After n requests concealCount is n / 2 and emptyRequests is n
// % 2, so three give 1 and 1.
TEST_F(Data, EveryOtherEmptyFrameRequestIsOneConcealment) {
    struct Case {
        int emptyRequests;
        uint32_t conceal;
        uint32_t pending;
    } cases[] = {{1, 0, 1}, {2, 1, 0}, {3, 1, 1}, {4, 2, 0}};
    for (const Case& c : cases) {
        start();
        dspCore_setHold(true);
        uint32_t ctrl = dspCore_egressCtrl(0);
        ASSERT_EQ(storeFrame(0, ctrl, std::vector<uint8_t>(80, 1)), 0);
        kapi_irq_raise(kIrqDsp);  // delivered
        // Written after the delivery, so lastFrameReq staying 0 shows that a request met by an
        // empty ring does not record its number.
        dspRecSet16(dspMem(ctrl, 16), kEgFrameReq, 42);
        for (int i = 0; i < c.emptyRequests; ++i) {
            dspRecSet16(dspMem(ctrl, 16), kEgBusy, 0);  // the DSP took it and asks again
            kapi_irq_raise(kIrqDsp);
        }
        // Deliveries do not clear the empty count; a reset does.
        EXPECT_EQ(dspRingStats(0).concealCount, c.conceal) << c.emptyRequests;
        EXPECT_EQ(dspRingStats(0).emptyRequests, c.pending) << c.emptyRequests;
        EXPECT_EQ(dspRingStats(0).lastFrameReq, 0) << c.emptyRequests;
        // The reset lets the next round count from zero. It also drops the ring's control address,
        // which the next storeFrame() passes in again.
        ASSERT_EQ(ioctl(DSP_IOCTL_RESET_EGRESS_BUFF, 0), 0);
        EXPECT_EQ(dspRingStats(0).concealCount, 0u);
        EXPECT_EQ(dspRingStats(0).lastFrameReq, -1);
        EXPECT_EQ(dspRingStats(0).ctrlAddr, 0u);
    }
}

// The term i / 251 breaks the period of 256 that i * 31 alone would have in a byte. Without it
// byte 256 would equal byte 0; with it byte 256 is 31 * 256 + 1, which is 1 and not 0, so data
// shifted by 256 bytes is noticed.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 31 + i / 251);
    return v;
}

// A 20,000-byte ring file of `codec`: what the DSP played, block by block.
void playsInThreeBlocks(DspTest& t, uint32_t codec, bool swapped) {
    t.writeProc("dbg_level 0 7");
    kapi_log_clear();
    std::vector<uint8_t> file = pattern(20000);
    DspRingFile rf{20000, 0, file.data(), codec, 0};
    ASSERT_EQ(t.ioctlp(DSP_IOCTL_SET_RINGFILE, &rf), 20000);
    EXPECT_EQ(rf.sizeOrBlock, kDspRingBlockFirst);
    // 20,000 bytes at 80 a tick, each block's refill one interrupt behind.
    kapi_clock_advance(260);
    std::vector<uint8_t> want = file;
    // The two bytes of each pair change places, so b0 b1 b2 b3 becomes b1 b0 b3 b2. 20,000 is a
    // multiple of 4, so no tail is left unswapped.
    if (swapped)
        for (size_t i = 0; i + 3 < want.size(); i += 4) {
            std::swap(want[i], want[i + 1]);
            std::swap(want[i + 2], want[i + 3]);
        }
    std::vector<uint8_t> played = dspCore_ringPlayed();
    ASSERT_EQ(played.size(), 20000u);
    EXPECT_EQ(played, want);
    EXPECT_EQ(dspCore_state().ringBlocks, 3u);
    std::string l = t.log();
    // Two block addresses are used in turn, so the third block, the remaining 800 bytes, goes to
    // the first address again and is told apart by its length. A missing second line would make b
    // npos, and b < e would fail.
    size_t a = l.find("block 418000 9600 bytes"), b = l.find("block 41a588 9600 bytes"),
           e = l.find("block 418000 800 bytes");
    EXPECT_NE(a, std::string::npos) << l;
    EXPECT_LT(a, b);
    EXPECT_LT(b, e);
    EXPECT_NE(e, std::string::npos);
}

TEST_F(Data, RingFileOfType176PlaysAs9600And9600And800WithEachSamplesBytesSwapped) {
    start();
    playsInThreeBlocks(*this, kDspRingCodecLinear16, true);
}

TEST_F(Data, RingFileOfAnotherTypePlaysAsItStands) {
    start();
    playsInThreeBlocks(*this, kDspRingCodecMulaw, false);
}

TEST_F(Data, ThirdRingHandInWhileTwoWaitIsRefusedAndAFollowingFilePlaysOn) {
    start();
    std::vector<uint8_t> a = pattern(20000), b(160, 0xB2), c(160, 0xC3);
    DspRingFile ra{20000, 0, a.data(), kDspRingCodecMulaw, 0};
    DspRingFile rb{160, 0, b.data(), kDspRingCodecMulaw, 0};
    DspRingFile rc{160, 0, c.data(), kDspRingCodecMulaw, 0};
    // Held, the DSP consumes nothing, so the first file stays in play and the second waits; that
    // fills both places and the third is refused.
    dspCore_setHold(true);
    ASSERT_EQ(ioctlp(DSP_IOCTL_SET_RINGFILE, &ra), 20000);
    ASSERT_EQ(ioctlp(DSP_IOCTL_SET_RINGFILE, &rb), 160);
    EXPECT_EQ(rb.sizeOrBlock, 160u);  // not a new playback: the word is left
    EXPECT_EQ(ioctlp(DSP_IOCTL_SET_RINGFILE, &rc), -1);
    EXPECT_TRUE(logHas("<4>both file list are used \n"));
    dspCore_setHold(false);
    kapi_clock_advance(300);
    std::vector<uint8_t> want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(dspCore_ringPlayed(), want);
    // Exhausted: a new hand-in continues the same playback.
    ASSERT_EQ(ioctlp(DSP_IOCTL_SET_RINGFILE, &rc), 160);
    kapi_clock_advance(10);
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_EQ(dspCore_ringPlayed(), want);
}

TEST_F(Data, PausedRingFillsNoBlockUntilResumed) {
    start();
    std::vector<uint8_t> file = pattern(19200 + 160);
    DspRingFile rf{static_cast<uint32_t>(file.size()), 0, file.data(), kDspRingCodecMulaw, 0};
    ASSERT_EQ(ioctlp(DSP_IOCTL_SET_RINGFILE, &rf), static_cast<int>(file.size()));
    ASSERT_EQ(ioctl(DSP_IOCTL_PAUSE_RING), 0);
    // The first block of 9,600 bytes lasts 120 ticks, so without the pause 300 would be enough for
    // the whole 19,360 bytes.
    kapi_clock_advance(300);
    EXPECT_EQ(dspCore_ringPlayed().size(), 9600u);  // only the block filled at the hand-in
    ASSERT_EQ(ioctl(DSP_IOCTL_RESUME_RING), 0);
    kapi_clock_advance(300);
    EXPECT_EQ(dspCore_ringPlayed(), file);
}

TEST_F(Data, RingHandInsThatCannotBeTakenChangeNothing) {
    start();
    std::vector<uint8_t> big(kDspRingFileMax + 1, 1);
    DspRingFile tooBig{static_cast<uint32_t>(big.size()), 0, big.data(), kDspRingCodecMulaw, 0};
    EXPECT_EQ(ioctlp(DSP_IOCTL_SET_RINGFILE, &tooBig), -1);
    EXPECT_TRUE(logHas("no buffer for ringer file \n"));
    DspRingFile empty{0, 0, big.data(), kDspRingCodecMulaw, 0};
    EXPECT_EQ(ioctlp(DSP_IOCTL_SET_RINGFILE, &empty), -1);
    DspRingFile noData{100, 0, nullptr, kDspRingCodecMulaw, 0};
    // A null data pointer is logged but answered with 0, not with an error. An address that cannot
    // be read gives -EFAULT, both for the data and, two checks on, for the descriptor itself.
    EXPECT_EQ(ioctlp(DSP_IOCTL_SET_RINGFILE, &noData), 0);
    EXPECT_TRUE(logHas("<0>ringFileIn=0 !!!\n"));
    DspRingFile badData{100, 0, reinterpret_cast<void*>(8), kDspRingCodecMulaw, 0};
    EXPECT_EQ(ioctlp(DSP_IOCTL_SET_RINGFILE, &badData), -EFAULT);
    EXPECT_EQ(ioctl(DSP_IOCTL_SET_RINGFILE, 8), -EFAULT);
    kapi_kmalloc_fail(0, 1);
    DspRingFile ok{160, 0, big.data(), kDspRingCodecMulaw, 0};
    EXPECT_EQ(ioctlp(DSP_IOCTL_SET_RINGFILE, &ok), -1);
    // Nothing was kept: two hand-ins still fit, and the largest one is taken.
    DspRingFile max{kDspRingFileMax, 0, big.data(), kDspRingCodecMulaw, 0};
    EXPECT_EQ(ioctlp(DSP_IOCTL_SET_RINGFILE, &max), static_cast<int>(kDspRingFileMax));
    EXPECT_EQ(ioctlp(DSP_IOCTL_SET_RINGFILE, &ok), 160);
    // Counted while both files are held, with no tick of the clock since the hand-ins; stopping
    // must then free exactly two blocks.
    size_t live = kapi_kmalloc_live();
    EXPECT_EQ(ioctl(DSP_IOCTL_STOP_RING), 0);
    EXPECT_EQ(kapi_kmalloc_live(), live - 2);
}

}  // namespace
