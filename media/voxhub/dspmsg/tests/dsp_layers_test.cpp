// The DSP layers with the driver and the firmware model in one process: the
// DSP thread and the DSP signal thread run; a ticker moves the virtual clock
// so the model answers; silent DSPs wait on an injected clock.
#include <signal.h>
#include <unistd.h>

#include "dsp_layers_fixture.h"
#include "vx_impl.h"

namespace {

// The expected handles are the numbers the firmware model gives out on a boot. The run counts show
// that the answers travelled through the DSP thread's slots, not just that boot returned success.
TEST_F(DspLayers, BootOpensTheToneAndRingVcdsAndMakesTheDspReady) {
    boot();
    EXPECT_EQ(dspState(), DSP_ST_READY);
    EXPECT_EQ(dspIsReady(), 1);
    const DspVcdHandles& h = dspVcdHandles();
    EXPECT_EQ(h.tone, 0x400);
    EXPECT_EQ(h.dtmf, 0x401);
    EXPECT_EQ(h.ringer, 0x500);
    EXPECT_EQ(h.aec1, 0x601);
    EXPECT_EQ(h.aec2, 0x602);
    EXPECT_NE(h.ringBuffer, 0u);
    EXPECT_EQ(frameBufferAddress(DSP_FRAME_RING, 0), h.ringBuffer);
    EXPECT_EQ(logCount("DspInitToneRingVds- Handles: Tone=x400 Ringer=x500 DTMF=x401 AEC=x601 x602\n"), 1u);
    EXPECT_EQ(logCount("DSP INIT-Tone/Ring DSP Init OK\n"), 1u);
    EXPECT_GT(dspHandlerRuns(DSP_H_MAILBOX), 0u);
    EXPECT_GT(dspHandlerRuns(DSP_H_SEND), 0u);
    // No decoder or encoder open: the frame handlers never ran.
    EXPECT_EQ(dspHandlerRuns(DSP_H_EGRESS), 0u);
    EXPECT_EQ(dspHandlerRuns(DSP_H_INGRESS), 0u);
    EXPECT_TRUE(dspInterruptSeen());

    // A reset clears the handles and sets the chirps and the silence frame.
    dspMsgLayerReset();
    EXPECT_EQ(dspVcdHandles().tone, 0);
    EXPECT_EQ(dspVcdHandles().ringer, 0);
    EXPECT_EQ(dspVcdHandles().chirp1, 480u);
    EXPECT_EQ(dspVcdHandles().chirp2, 720u);
    EXPECT_EQ(dspVcdHandles().silence[0], 0x7F);
    EXPECT_EQ(dspVcdHandles().silence[79], 0x7F);
}

// At namespace scope, so the lambda that counts in it needs no capture.
std::atomic<int> g_eqInits{0};

TEST_F(DspLayers, EachBootSetsTheEqualiserUpAndLeavesTheSendSemaphoreBalanced) {
    VxImpl mine{};
    mine.initEqualiser = [] { return ++g_eqInits, 0; };
    g_eqInits = 0;
    // Installed before the first boot so that both boots are counted.
    vxImplFill(mine);
    boot();
    boot();
    vxImplReset();
    EXPECT_EQ(g_eqInits.load(), 2);
    // Every answer was taken by its waiter: the semaphore made at the thread's start is back at 0.
    EXPECT_EQ(access(kDspSendSemPath, F_OK), 0);
    EXPECT_EQ(dspSendSemValue(), 0);
}

TEST_F(DspLayers, SignalMaskHelpersSeeAPendingSigioAndEmptyTheMask) {
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    sigset_t old;
    // SIGIO has to be blocked first: an unblocked one would be delivered, not left pending, and
    // its default action ends the process.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &io, &old), 0);
    EXPECT_EQ(dspSigioPending(), 0);
    raise(SIGIO);
    EXPECT_EQ(dspSigioPending(), 1);
    EXPECT_NE(dspSignalMaskPrint() & (1u << (SIGIO - 1)), 0u);
    EXPECT_EQ(logCount(", sigIO = 0x1\n"), 1u);
    // Must come before the mask is emptied, since that would deliver the pending signal with its
    // default action.
    signal(SIGIO, SIG_IGN);  // the pending one is dropped, not delivered
    dspSignalMaskReset();
    EXPECT_EQ(dspSignalMaskPrint(), 0u);
    EXPECT_EQ(logCount("AUDIT- Reset process mask to 0\n\r"), 1u);
    signal(SIGIO, SIG_DFL);
    // The mask belongs to the test's thread, so the saved one is put back for the tests that
    // follow.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST_F(DspLayers, DebugWordOneBootsInDebuggerModeWithBit31OfTheTraceWord) {
    boot(1);
    // The fixture's boot passes 0x55 as the trace word; with bit 31 added that is 0x80000055.
    EXPECT_EQ(dspTraceMask, 0x80000055u);
    EXPECT_EQ(logCount("dsp JTAG debugger mode"), 1u);
}

// The third word is the payload length rounded up to a multiple of 4, and the message length is
// that plus 16. So 6 bytes give 8 and 24, while 0 bytes give 0 and 16.
TEST_F(DspLayers, PayloadLengthsGiveTheirW3AndMessageLengths) {
    boot();
    struct Case {
        uint16_t n, w3, length;
    } cases[] = {{2, 4, 20}, {6, 8, 24}, {4, 4, 20}, {0, 0, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        DspMsg m{};
        m.payload[0] = 0x0400;  // a path-select payload the model takes whatever its length
        DspMsg r{};
        ASSERT_EQ(wcTrans(&m, 0x810A, kDspObjectDsp, c.n, true, false, &r), 0);
        EXPECT_EQ(m.w3, c.w3);
        EXPECT_EQ(m.length, c.length);
        EXPECT_EQ(m.magic, kDspMsgMagic);
        EXPECT_NE(m.w1, 0);
        // The answer carries the request's id, which is how the waiter recognises it; the check
        // above shows that the id is not zero.
        EXPECT_EQ(r.w1, m.w1);
    }
    EXPECT_EQ(getDspStatus(3), 0);
    EXPECT_EQ(logCount(" GET DSP STATUS (parm 3), status 0\n\r"), 1u);
}

TEST_F(DspLayers, AResponseWithAnotherIdIsLoggedAndTheWaiterGoesOn) {
    boot();
    DspMsg stray{};
    dspMsgBuild(&stray, 0, 0x7777, kDspObjectDsp, 4, 0, 0, 0, 0);
    // With nothing pending a stray answer matches nothing.
    EXPECT_EQ(transResponse(&stray), -1);
    dspCore_setHold(true);  // the model reads nothing until released
    const uint32_t sends = dspHandlerRuns(DSP_H_SEND);
    // The call blocks until its answer comes, so it runs on another thread while this one plays
    // the stray answer.
    auto status = std::async(std::launch::async, [] { return getDspStatus(0); });
    // A new run of the send handler with its count back at 0 means the command has been posted.
    // Only then is there a request for the stray answer to be compared with.
    ASSERT_TRUE(dspstack::eventually(
        [&] { return dspHandlerRuns(DSP_H_SEND) > sends && dspHandlerCount(DSP_H_SEND) == 0; }));
    EXPECT_EQ(transResponse(&stray), -1);
    // One line for two stray answers: the first, with no request pending, was turned down without
    // this message.
    EXPECT_EQ(logCount("Mismatched TransId: got: 7777"), 1u);
    // Lets the model read the held command, and its real answer ends the wait that the stray one
    // left standing.
    dspCore_setHold(false);
    EXPECT_EQ(status.get(), 0);
}

TEST_F(DspLayers, SilentDspMakesTheCallerWaitOneHundredSecondsThenAsksForARestart) {
    boot();
    // Switched only after the boot, which needs real waits to receive its answers.
    dspMsgSetEnv(&kSilentEnv);
    DspFwKnobs k = dspFw_knobs();
    k.replies = false;
    dspFw_setKnobs(k);
    EXPECT_EQ(getDspStatus(0), -1);
    // Each wait adds its length to this sum and times out at once, so 100,000,000 microseconds
    // pass without the test taking 100 seconds.
    EXPECT_EQ(g_waitedUs.load(), 100000000ull);
    EXPECT_EQ(g_mtInits.load(), 1);
    // The timeout cleared the ready flag through the environment, which is what makes the next
    // call fail early.
    EXPECT_EQ(g_ready.load(), 0);
    EXPECT_EQ(logCount("dsp does not respond - Kill and reStart DSP !!!\n"), 1u);
    EXPECT_EQ(logCount("send dsp command failed !!! \n"), 1u);
    // With the flag clear nothing more is sent.
    EXPECT_EQ(getDspStatus(0), -1);
    EXPECT_EQ(logCount("DSP at powered-off state"), 1u);
}

TEST_F(DspLayers, TwoThreadsIssuingTransactionsAtOnceBothGetTheirOwnAnswers) {
    boot();
    auto many = [](uint16_t path) {
        int ok = 0;
        for (int i = 0; i < 40; ++i) {
            DspMsg r{};
            // Counts an answer only if the call succeeded and its second payload word is 0.
            if (wcTrans2(0x810A, kDspObjectDsp, path, path, true, true, &r) == 0 && r.payload[1] == 0)
                ++ok;
        }
        return ok;
    };
    // The two threads use different path values, and their 40 calls each overlap freely.
    auto a = std::async(std::launch::async, many, 8);
    auto b = std::async(std::launch::async, many, 4);
    EXPECT_EQ(a.get(), 40);
    EXPECT_EQ(b.get(), 40);
    EXPECT_EQ(logCount("has not been cleared"), 0u);
    EXPECT_EQ(dspMsgCounters().unmatched, 0u);
    // A lost answer would have ended in a timeout and a restart request; zero shows there was
    // none.
    EXPECT_EQ(g_mtInits.load(), 0);
}

TEST_F(DspLayers, AFullMailboxKeepsTheCommandAndSendsItOnceThereIsRoom) {
    boot();
    dspCore_setHold(true);
    DspMsg m{};
    dspMsgBuild(&m, 0x8109, 0, kDspObjectDsp, 2, 0x0201, 0, 0, 0);
    int fill = 0;
    // The held model reads nothing, so posting goes on until the mailbox refuses. The limit of 64
    // ends the loop if that never happens, and the assertion below then fails the test.
    while (_msgPutMsg(&m) == 0 && fill < 64)
        ++fill;
    ASSERT_LT(fill, 64);
    auto status = std::async(std::launch::async, [] { return getDspStatus(1); });
    // Waits for a refused post, so that the check on the count looks at a command that was tried
    // and kept.
    ASSERT_TRUE(dspstack::eventually([] { return dspMsgCounters().postFailed > 0; }));
    EXPECT_EQ(dspHandlerCount(DSP_H_SEND), 1u);  // still pending
    dspCore_setHold(false);
    // Each interrupt of the model's answers wakes the DSP thread and the post is tried again.
    EXPECT_EQ(status.get(), 0);
    EXPECT_EQ(dspHandlerCount(DSP_H_SEND), 0u);
}

TEST_F(DspLayers, SignalEventsRunInOrderAndSixteenEndsAfterTheOtherBits) {
    boot();
    // The words combine bits: 9 is 1 + 8, 17 is 1 + 16 and 24 is 8 + 16. Both restart calls are
    // expected just where 8 is present, and an end just where 16 is.
    struct Case {
        uint32_t event;
        int ends, mtInits, startDsps;
    } cases[] = {{9, 0, 1, 1}, {16, 1, 0, 0}, {17, 1, 0, 0}, {1, 0, 0, 0}, {24, 1, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        g_mtInits = g_startDsps = 0;
        // Cleared for each case, so the later check proves that this very event set it.
        dspSetInterruptSeen(false);
        // Read before the event, because the DSP thread may run the handler before dspSignalEvent
        // returns.
        uint32_t runs = dspHandlerRuns(DSP_H_MAILBOX);
        DspPollEvent ev{c.event, 0, 0, 0};
        EXPECT_EQ(dspSignalEvent(ev), c.ends);
        EXPECT_EQ(g_mtInits.load(), c.mtInits);
        EXPECT_EQ(g_startDsps.load(), c.startDsps);
        EXPECT_TRUE(dspInterruptSeen());
        if (c.event & 1) {
            // The handler runs on the DSP thread some time after the post, hence the polling.
            EXPECT_TRUE(dspstack::eventually([&] { return dspHandlerRuns(DSP_H_MAILBOX) > runs; }));
        }
    }
    // Wake before restart in one word.
    std::string l = log();
    EXPECT_LT(l.find("DSP MMU Abort happened !"), l.find("Dsp Signal Thread Exit !!!"));
}

TEST_F(DspLayers, HandlerEnableOperations) {
    dspHandlerEnable(DSP_H_EGRESS, DSP_EN_INC);
    dspHandlerEnable(DSP_H_EGRESS, DSP_EN_INC);
    EXPECT_EQ(dspHandlerCount(DSP_H_EGRESS), 2u);
    dspHandlerEnable(DSP_H_EGRESS, DSP_EN_DEC);
    dspHandlerEnable(DSP_H_EGRESS, DSP_EN_DEC);
    // One decrement more than there were increments: the count stays at 0 and does not wrap.
    dspHandlerEnable(DSP_H_EGRESS, DSP_EN_DEC);
    EXPECT_EQ(dspHandlerCount(DSP_H_EGRESS), 0u);
    dspHandlerEnable(DSP_H_EGRESS, DSP_EN_SET);
    EXPECT_EQ(dspHandlerCount(DSP_H_EGRESS), 1u);
    dspHandlerEnable(DSP_H_EGRESS, DSP_EN_CLEAR);
    EXPECT_EQ(dspHandlerCount(DSP_H_EGRESS), 0u);
}

TEST_F(DspLayers, VersionsAnswerTheBuiltInRecordsWhileTheProgramRuns) {
    // Started at 1 so that the zeros expected below can only come from the call.
    uint32_t a = 1, b = 1, c = 1;
    DspVersionRecord fw, host;
    // This test's own program file is busy: opening it read-write fails.
    getVersions(&a, &b, &c, &fw, &host, "/proc/self/exe");
    EXPECT_EQ(a + b + c, 0u);
    EXPECT_EQ(fw.magic, 0xDEADBEEFu);
    EXPECT_STREQ(fw.text, "0.0(0.0) dsp fw");
    // The records start uninitialised, so a zero time shows that the built-in record clears the
    // fields it does not fill.
    EXPECT_EQ(fw.time, 0u);
    EXPECT_EQ(host.magic, 0xDEADBEEFu);
    EXPECT_STREQ(host.text, "0.0(0.0) dsp host");
    EXPECT_EQ(host.time, 0u);
    EXPECT_EQ(logCount("*** File Open/Read error, /proc/self/exe"), 1u);
}

}  // namespace
