// The media server's DSP device layer on the whole stack in one process:
// driver, power chip driver and the board's models, on the virtual clock.
#include <cstring>

#include "devio.h"
#include "dsp_stack.h"
#include "dspchan_int.h"
#include "dspfw.h"

namespace {

// A firmware that answers the boot with what each test wants in the mailbox.
struct BootScript {
    std::vector<DspMsg> first;  // sent before the acknowledge
    // When false, the firmware starts but leaves the acknowledge out, which is how a test reaches
    // the start's limit on empty mailbox reads.
    bool ack = true;
};

// Builds a message as the DSP would send it, with transaction word 0 and a payload length of 6
// bytes, which covers p0 to p2.
DspMsg dspMessage(uint16_t w0, uint16_t p0, uint16_t p1 = 0, uint16_t p2 = 0) {
    DspMsg m;
    dspMsgBuild(&m, w0, 0, kDspObjectDsp, 6, p0, p1, p2, 0);
    return m;
}

// Queues the script's messages before the acknowledge, so the start has to read past them to find
// it. The script is reached through a raw pointer and must outlive every start it serves. The
// acknowledge carries 0x0123 in payload word 2, the word the start keeps as the firmware version.
void scriptedStart(void* ctx) {
    auto* s = static_cast<BootScript*>(ctx);
    for (const DspMsg& m : s->first)
        dspCore_sendMessage(m);
    if (s->ack)
        dspCore_sendMessage(dspMessage(kDspStartAck, 1, 0, 0x0123));
}
const DspFirmwareOps kScripted = {.started = scriptedStart};

class DspDev : public DspStack {};

// Each case switches the supply off first and rebuilds the stack at its end, so the log counts of
// 1 hold for both. Debug flag 1 sets bit 31 of the trace word: 0x55 becomes 0x80000055.
TEST_F(DspDev, StartPowersTheDspSendsTheTraceWordAndTakesTheAcknowledgeAfterOtherMessages) {
    struct Case {
        int debugFlag;
        uint32_t mask, word;
    } cases[] = {{0, 0x55, 0x55}, {1, 0x55, 0x80000055u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.debugFlag);
        BootScript script{{dspMessage(0x0201, 7, 8), dspMessage(0x0202, 9)}};
        dspCore_setFirmware(&kScripted, &script);
        // With the supply switched off by hand, the single register write counted below is the
        // start's own power-on.
        tps("dsp 0");
        ASSERT_FALSE(dspCore_state().powered);
        uint32_t writes = tpsChip_writes(TPS_DEFGPIO);
        start(c.debugFlag, c.mask);
        EXPECT_EQ(tpsChip_writes(TPS_DEFGPIO) - writes, 1u);
        EXPECT_TRUE(dspCore_state().powered);
        EXPECT_EQ(dspCore_state().phase, DSP_CORE_RUNNING);
        EXPECT_EQ(dspTraceMask, c.word);
        EXPECT_EQ(dspFirmwareVersionWord(), 0x0123);
        // A mailbox read reports 1 while more messages wait and 0 for the last one. The two
        // scripted messages therefore log 1 and the acknowledge behind them logs 0.
        EXPECT_EQ(logCount("_msgGetMsg=[1,0] status=[7 8 0 0]\n"), 1u) << log();
        EXPECT_EQ(logCount("_msgGetMsg=[1,0] status=[9 0 0 0]\n"), 1u);
        EXPECT_EQ(logCount("_msgGetMsg=[0,0] ioctl=0\n"), 1u);
        EXPECT_EQ(dspstack::g_niceSum, -10);  // the started media server keeps its priority
        takeDown();
        bringUp(true);
    }
}

// The stack comes up without the power node. The start must notice that before its first ioctl, so
// the call count stays put although the descriptor is open, and the DSP remains in reset.
TEST_F(DspDev, StartWithoutThePowerNodeFailsBeforeTouchingTheDsp) {
    takeDown();
    bringUp(false);
    ASSERT_GE(dspOpenDevice(), 0);
    unsigned long calls = dspDeviceCalls();
    EXPECT_EQ(_dspdvrStart(0, 0), -1);
    EXPECT_EQ(logCount("device tps65010 is not ready\n"), 1u);
    EXPECT_EQ(dspDeviceCalls(), calls);
    EXPECT_EQ(dspCore_state().phase, DSP_CORE_RESET);
    EXPECT_EQ(dspstack::g_niceSum, 0);
}

// START succeeds here and only the acknowledge is missing. The total of 23 device calls shows that
// the start gives up after 21 empty reads and does not run another power cycle. A failed start
// leaves the nice sum at 0, where a good one leaves -10.
TEST_F(DspDev, MailboxEmptyForTwentyOneReadsEndsTheStart) {
    BootScript script{{}, false};
    dspCore_setFirmware(&kScripted, &script);
    ASSERT_GE(dspOpenDevice(), 0);
    unsigned long calls = dspDeviceCalls();
    EXPECT_EQ(_dspdvrStart(0, 0), -1);
    EXPECT_EQ(dspDeviceCalls() - calls, 2u + 21u);  // trace, START, then the reads
    EXPECT_EQ(logCount("DSP Start failed and exit !!!!!\n"), 1u);
    EXPECT_EQ(dspstack::g_niceSum, 0);
}

// In this case the START ioctl itself fails, and that is what leads to another power cycle. The
// time is read from the virtual clock, so the long waits cost the test no real time.
TEST_F(DspDev, DspThatNeverAnswersTheHandshakeEndsTheStartAfterBoundedPowerCycles) {
    dspCore_setSilentStub(true);
    ASSERT_GE(dspOpenDevice(), 0);
    unsigned long long t0 = kapi_clock_us();
    // With three power cycles the expected number of supply writes is 1 + 2 * 2 = 5.
    uint32_t writes = tpsChip_writes(TPS_DEFGPIO);
    EXPECT_EQ(_dspdvrStart(0, 0), -1);
    EXPECT_EQ(logCount("_dspdvrStart ioctl failed, errno"), static_cast<size_t>(kDspStartPowerCycles));
    EXPECT_EQ(logCount("_dspdvrStart: no DSP start after 3 power cycles\n"), 1u);
    // Three waits of 10 s make at least 30 s; the upper bound of 33 s leaves one second per cycle
    // for everything else, such as switching the supply.
    EXPECT_GE(kapi_clock_us() - t0, kDspStartPowerCycles * 10000000ull);  // each START waits 10 s
    EXPECT_LT(kapi_clock_us() - t0, kDspStartPowerCycles * 11000000ull);
    // On, then each cycle after the first off and on again.
    EXPECT_EQ(tpsChip_writes(TPS_DEFGPIO) - writes, 1u + 2u * (kDspStartPowerCycles - 1));
    EXPECT_EQ(dspstack::g_niceSum, 0);
    // The supply ends on, and the next start runs once the DSP answers.
    EXPECT_TRUE(dspCore_state().powered);
    dspCore_setSilentStub(false);
    EXPECT_EQ(_dspdvrStart(0, 0), 0);
}

// The interrupt flag is set by hand first, so finding it false afterwards proves that the
// power-off cleared it. The start waits for this flag, and one left over from an earlier run would
// end that wait too soon.
TEST_F(DspDev, PowerOffStopsTheDspSwitchesItsSupplyOffAndClearsTheInterruptFlag) {
    start();
    dspSetInterruptSeen(true);
    EXPECT_EQ(dspPowerOff(), 0);
    EXPECT_EQ(dspCore_state().phase, DSP_CORE_RESET);
    EXPECT_FALSE(dspCore_state().powered);
    EXPECT_FALSE(tpsChip_dspSupply());
    EXPECT_FALSE(dspInterruptSeen());
    EXPECT_EQ(logCount("Device tps65010: turn off DSP power \n"), 1u);

    // Without the power node the supply cannot be switched.
    ASSERT_EQ(_dspdvrStart(0, 0), 0);
    // The DSP is running again when the power module goes away, so the -1 concerns the supply
    // alone: the DSP still ends in reset because STOP does not depend on the power node.
    ASSERT_EQ(kapi_module_unload("tps65010"), 0);
    EXPECT_EQ(dspPowerOff(), -1);
    EXPECT_EQ(logCount("device tps65010 is not ready, DSP power cannot be turned off \n"), 1u);
    EXPECT_EQ(dspCore_state().phase, DSP_CORE_RESET);  // the STOP went out
}

TEST_F(DspDev, ChannelAboveTwoIsRefusedWithoutADeviceCall) {
    start();
    // Every valid channel gets an address, so the refusals below come from the channel number and
    // not from a missing control block.
    for (uint32_t ch = 0; ch < kDspChannels; ++ch) {
        frameBufferSet(DSP_FRAME_EGRESS, ch, dspCore_egressCtrl(ch));
        frameBufferSet(DSP_FRAME_INGRESS, ch, dspCore_ingressCtrl(ch));
    }
    unsigned long calls = dspDeviceCalls();
    DspFrameHeader h{};
    alignas(4) uint8_t data[kDspIngressReadData] = {};
    EXPECT_EQ(_frameGetIngressFrame(3, &h, data), -1);
    EXPECT_EQ(_framePutEgressFrame(3, &h, data), -1);
    EXPECT_EQ(_frameGetEgressFrameBuffer(3), -1);
    EXPECT_EQ(_frameGetAudioRequest(3, data), -1);
    // These readers return an unsigned 16-bit word and cannot report -1, so they use
    // kDspCtrlWordFailed, 0xFFFE.
    EXPECT_EQ(_frameGetEgressAudioActivity(3), kDspCtrlWordFailed);
    EXPECT_EQ(_frameGetEgressLateCount(3), kDspCtrlWordFailed);
    EXPECT_EQ(_frameGetIngressLateCount(3), kDspCtrlWordFailed);
    EXPECT_EQ(frameBufferSet(DSP_FRAME_EGRESS, 3, 0x12000), -1);
    // Kind 3 is none of the frame kinds, which are 1, 2 and 4.
    EXPECT_EQ(frameBufferSet(3, 0, 0x12000), -1);
    EXPECT_EQ(dspDeviceCalls(), calls);
    // No encoder open: no control block to read either.
    frameBufferClear(DSP_FRAME_INGRESS, 1);
    EXPECT_EQ(_frameGetIngressFrame(1, &h, data), -1);
    // The unchanged count also covers the clear above: dropping an ingress address makes no device
    // call.
    EXPECT_EQ(dspDeviceCalls(), calls);
}

TEST_F(DspDev, ControlWordReadsAnswerTheBlocksWordsOr0xFFFEWhenTheReadFails) {
    start();
    frameBufferSet(DSP_FRAME_EGRESS, 1, dspCore_egressCtrl(1));
    frameBufferSet(DSP_FRAME_INGRESS, 1, dspCore_ingressCtrl(1));
    uint8_t* eg = dspCore_dspMemory(dspCore_egressCtrl(1), sizeof(DspEgressCtrl));
    uint8_t* in = dspCore_dspMemory(dspCore_ingressCtrl(1), sizeof(DspIngressCtrl));
    dspCore_setHold(true);  // the DSP leaves the words alone
    // Four different values make a reader that picks the wrong word or the wrong block fail.
    dspRecSet16(eg, kEgFrameReq, 41);
    dspRecSet16(eg, kEgLate, 42);
    dspRecSet16(eg, kEgActivity, 1);
    dspRecSet16(in, kIngLate, 43);
    alignas(4) uint8_t block[16];
    EXPECT_EQ(_frameGetAudioRequest(1, block), 41);
    EXPECT_EQ(_frameGetEgressLateCount(1), 42);
    EXPECT_EQ(_frameGetEgressAudioActivity(1), 1);
    EXPECT_EQ(_frameGetIngressLateCount(1), 43);

    ASSERT_EQ(devio_ioctl(dspDeviceFd(), DSP_IOCTL_STOP, 0ul), 0);  // a stopped DSP answers no read
    // The addresses are still registered, so these failures come from the device read itself and
    // not from the check for a control block.
    EXPECT_EQ(_frameGetEgressLateCount(1), kDspCtrlWordFailed);
    EXPECT_EQ(_frameGetEgressAudioActivity(1), kDspCtrlWordFailed);
    EXPECT_EQ(_frameGetIngressLateCount(1), kDspCtrlWordFailed);
    EXPECT_EQ(_frameGetAudioRequest(1, block), -1);
    EXPECT_EQ(_frameGetEgressFrameBuffer(1), -1);
    EXPECT_EQ(logCount(" _frameGetEgressLateCount dspPread returns -1 \n"), 1u);
    EXPECT_EQ(logCount(" _frameGetEgressAudioActivity dspPread returns -1 \n"), 1u);
    EXPECT_EQ(logCount(" _frameGetAudioRequest dspPread returns -1 \n"), 1u);
    EXPECT_EQ(logCount(" _frameGetEgressFrameBuffer dspPread returns -1 \n"), 1u);
    EXPECT_EQ(_vregGet(1), -1);
    EXPECT_EQ(logCount("exit _vregGet failed \n"), 1u);
}

TEST_F(DspDev, FramesMoveBothWaysWithTheirHeadersAndTheChannelInTheIovecCount) {
    start();
    ASSERT_EQ(frameBufferSet(DSP_FRAME_EGRESS, 1, dspCore_egressCtrl(1)), 0);
    ASSERT_EQ(frameBufferSet(DSP_FRAME_INGRESS, 2, dspCore_ingressCtrl(2)), 0);
    dspCore_setHold(true);
    DspFrameHeader h{};
    h.time = 0x00012345;
    h.type = 0x10;
    h.length = 78;  // travels rounded up to 80
    h.duration = 10;
    alignas(4) uint8_t frame[80];
    std::memset(frame, 0x5A, sizeof frame);
    EXPECT_EQ(_framePutEgressFrame(1, &h, frame), 0);
    EXPECT_EQ(_framePutEgressFrame(1, &h, frame), 0);
    // The hold keeps the DSP from fetching, so both frames still sit in the driver's ring. Channel
    // 0 stays at 0, which shows that the frames were filed under their own channel.
    EXPECT_EQ(_frameGetEgressFrameBuffer(1), 2);
    EXPECT_EQ(_frameGetEgressFrameBuffer(0), 0);
    dspCore_setHold(false);
    ticks(3);
    auto got = dspCore_egressFrames(1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(dspRecGet32(got[0].data(), kFrameHdrTime), 0x00012345u);
    EXPECT_EQ(dspRecGet16(got[0].data(), kFrameHdrType), 0x10);
    EXPECT_EQ(dspRecGet16(got[0].data(), kFrameHdrDuration), 10);
    // The DSP side sees the 12 header bytes and the true length of 78, not the 80 bytes that
    // travelled.
    EXPECT_EQ(got[0].size(), 12u + 78u);
    EXPECT_TRUE(dspCore_egressFrames(0).empty());
    EXPECT_EQ(_frameGetEgressFrameBuffer(1), 0);

    std::vector<uint8_t> a(160, 0x11), b(10, 0x22);
    dspCore_queueIngress(2, a.data(), a.size());
    dspCore_queueIngress(2, b.data(), b.size());
    ticks(2);
    alignas(4) uint8_t data[kDspIngressReadData];
    // The result tells the caller whether to read again: 1 means another frame waits, 0 means this
    // was the last, and -1 means there was none.
    EXPECT_EQ(_frameGetIngressFrame(2, &h, data), 1);
    EXPECT_EQ(h.length, 160);
    EXPECT_EQ(0, std::memcmp(data, a.data(), a.size()));
    EXPECT_EQ(_frameGetIngressFrame(2, &h, data), 0);
    EXPECT_EQ(h.length, 10);
    EXPECT_EQ(_frameGetIngressFrame(2, &h, data), -1);

    // A frame of the largest payload keeps its own buffer: the next frame
    // goes into the next buffer without touching it.
    std::vector<uint8_t> big(kDspFramePayloadMax, 0xAA);
    dspCore_queueIngress(2, b.data(), b.size());      // into buffer 2
    dspCore_queueIngress(2, big.data(), big.size());  // buffer 0
    dspCore_queueIngress(2, b.data(), b.size());      // buffer 1, once the host read one
    ticks(2);
    // This read frees a buffer, and the tick after it lets the DSP write the third frame while the
    // large one is still unread.
    EXPECT_EQ(_frameGetIngressFrame(2, &h, data), 1);
    ticks(1);
    uint8_t* ctrl = dspCore_dspMemory(dspCore_ingressCtrl(2), sizeof(DspIngressCtrl));
    // The first address in the control block's buffer list is buffer 0, which holds the large
    // frame. Its whole payload is compared, so an overrun from the neighbouring buffer would show.
    uint8_t* held = dspCore_dspMemory(dspRecGet32(ctrl, kIngBuffers), kDspFrameHeaderSize + kDspFramePayloadMax);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(dspRecGet16(held, kFrameHdrLength), kDspFramePayloadMax);
    EXPECT_EQ(std::vector<uint8_t>(held + kDspFrameHeaderSize, held + kDspFrameHeaderSize + kDspFramePayloadMax), big);
    EXPECT_EQ(_frameGetIngressFrame(2, &h, data), 1);
    EXPECT_EQ(h.length, kDspFramePayloadMax);
    EXPECT_EQ(_frameGetIngressFrame(2, &h, data), 0);
    EXPECT_EQ(h.length, 10);
    EXPECT_EQ(data[0], 0x22);

    // Address 0 on an egress channel only resets its ring.
    dspCore_setHold(true);
    ASSERT_EQ(_framePutEgressFrame(1, &h, frame), 0);
    EXPECT_EQ(frameBufferClear(DSP_FRAME_EGRESS, 1), 0);
    EXPECT_EQ(_frameGetEgressFrameBuffer(1), 0);
    EXPECT_EQ(frameBufferAddress(DSP_FRAME_EGRESS, 1), 0u);
    // One reset was logged when the address was first set and one by the clear just made.
    EXPECT_EQ(logCount("cmd to dsp driver, reset egress buff: 1\n"), 2u);
    // No ring address was ever registered in this test, so a ring frame has nowhere to go.
    EXPECT_EQ(_framePutRingFrame(&h, frame), -1);
}

TEST_F(DspDev, MailboxPostsRoundTheLengthUpAndAFullMailboxIsAFailure) {
    start();
    dspCore_setHold(true);
    DspMsg m;
    dspMsgBuild(&m, 0x8109, 3, kDspObjectDsp, 2, 0x0201, 0, 0, 0);
    // The length is the 16 header bytes plus the 2 payload bytes, before the driver call rounds it
    // to 20.
    EXPECT_EQ(m.length, 18);
    m.payload[1] = 0x7777;  // past the rounded 20 bytes: not sent
    m.payload[2] = 0x6666;
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(_msgPutMsg(&m), 0) << i;
    // While the DSP is held the mailbox takes seven messages; the eighth is refused, and the count
    // of seven further down shows it was not queued either.
    EXPECT_EQ(_msgPutMsg(&m), -1);
    EXPECT_EQ(logCount("pwrite fail \n"), 1u);
    dspCore_setHold(false);
    ticks(1);
    auto got = dspCore_hostMessages();
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].w0, 0x8109);
    EXPECT_EQ(got[0].payload[0], 0x0201);
    EXPECT_EQ(got[0].payload[1], 0x7777);  // bytes 18-19 round up with the message
    EXPECT_EQ(got[0].payload[2], 0);
}

TEST_F(DspDev, SleepPostsTheIdleMessageAndWakeupWakesTheDsp) {
    start();
    EXPECT_EQ(dspSleep(), 0);
    ticks(1);
    auto got = dspCore_hostMessages();
    // The test looks at the last message because others may have reached the DSP before the idle
    // message.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().w0, 0x811F);
    EXPECT_EQ(got.back().w1, 0);
    EXPECT_EQ(got.back().w2, kDspObjectDsp);
    EXPECT_EQ(got.back().w3, 0);
    EXPECT_EQ(logCount("send dsp sleep msg to dsp\n"), 1u);
    EXPECT_EQ(dspWakeup(), 0);
    EXPECT_EQ(logCount("send dsp wakeup command to driver "), 1u);
}

TEST_F(DspDev, TimerWrappersReportTheDriversAnswerForAMissingQueue) {
    start();
    // The starting value of 99 shows that the call writes the handle even when it reports no
    // queue.
    uint32_t handle = 99;
    EXPECT_EQ(dspAddTimer(&handle), kDspTimerNotFound);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(logCount("addTimer to dsp driver, got timer_id: 0\n"), 2u);
    EXPECT_EQ(dspSetTimer(5, 100), kDspTimerNotFound);
    EXPECT_EQ(logCount("setTimer to dsp driver: timer_id: 5 time:100 \n"), 1u);
    EXPECT_GE(dspDelTimer(5), 0);
    EXPECT_EQ(logCount("delTimer to dsp driver, got timer_id: 5\n"), 1u);
}

TEST_F(DspDev, RingFileHandInGivesTheFirstBlockAndTheRingCallsSucceed) {
    start();
    std::vector<uint8_t> file(2000, 0x7F);
    EXPECT_EQ(dspSetRingFile(static_cast<uint32_t>(file.size()), file.data(), kDspRingCodecMulaw),
              static_cast<long>(kDspRingBlockFirst));
    EXPECT_EQ(logCount("DSP_IOCTL_SET_RINGFILE "), 1u);
    EXPECT_EQ(dspPauseRing(), 0);
    EXPECT_EQ(dspResumeRing(), 0);
    EXPECT_EQ(dspStopRing(), 0);
    // A size the driver refuses.
    EXPECT_EQ(dspSetRingFile(0, file.data(), kDspRingCodecMulaw), -1);
    EXPECT_EQ(logCount("DSP_IOCTL_SET_RINGFILE error\n"), 1u);
}

// The hold keeps the DSP from changing the registers between a write and its read. 0xCAFE0001 has
// its top bit set, so the test also shows that such a value is not mistaken for the -1 of a failed
// read.
TEST_F(DspDev, VirtualRegistersReadBackWhatWasWritten) {
    start();
    dspCore_setHold(true);
    EXPECT_EQ(_vregSet(2, 0xCAFE0001u), 0);
    EXPECT_EQ(_vregGet(2), 0xCAFE0001l);
    EXPECT_EQ(_vregSet(0, 7), 0);
    EXPECT_EQ(_vregGet(0), 7);
}

}  // namespace
