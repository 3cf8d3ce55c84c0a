// The DSP driver's device face, boot, stop, sleep, interrupts and debug
// node, with the board's DSP in the same process on the virtual clock.
#include "dsp_fixture.h"

namespace {

using Device = DspTest;

// Starting the DSP does not make transfers possible by itself: they are answered with -EIO until
// the DSP's first interrupt has been handled, which on the virtual clock needs a tick. A caller
// that reads right after the start ioctl therefore has to be ready for -EIO.
TEST_F(Device, StartAcknowledgeIsTheFirstMessageAndTransfersWaitForTheFirstInterrupt) {
    DspMsg m{};
    EXPECT_EQ(readMsg(m), -EIO);  // before any start
    ASSERT_EQ(ioctl(DSP_IOCTL_START), 0);
    EXPECT_EQ(readMsg(m), -EIO);  // booted, but no interrupt yet
    EXPECT_EQ(postMsg(msg(0x8103)), -EIO);
    EXPECT_TRUE(logHas("dspRead: DSP is not started"));
    kapi_clock_advance(1);
    ASSERT_EQ(readMsg(m), 0);
    EXPECT_EQ(m.magic, kDspMsgMagic);
    EXPECT_EQ(m.w0, kDspStartAck);
    EXPECT_EQ(m.payload[0], 1);
    EXPECT_EQ(m.payload[2], kDspFwVersionWord);
    // The boot left the MMU on, the boot configuration 5 and the DSP's memory to the MPU again.
    DspCoreState s = dspCore_state();
    EXPECT_TRUE(s.mmuEnabled);
    EXPECT_EQ(s.bootConfig, 5u);
    EXPECT_EQ(s.mpuiCtrl & (kMpuiCtrlDspAccess | kMpuiCtrlBoot), kMpuiCtrlDspAccess);
    EXPECT_EQ(s.ulpd & kUlpdDspReqBit, 0u);
    EXPECT_TRUE(kapi_ck_enabled(kCkDsp));
}

TEST_F(Device, SilentStubFailsStartAfterExactlyTenSecondsOfHandshake) {
    dspCore_setSilentStub(true);
    unsigned long long t0 = kapi_clock_us();
    EXPECT_EQ(ioctl(DSP_IOCTL_START), -1);
    // 10 ms in reset, 10 ms before the stub is copied, then 1,000 checks 10 ms apart.
    EXPECT_EQ(kapi_clock_us() - t0, 20000u + 10000000u);
    EXPECT_TRUE(logHas("<4>dspbootDownload timed out 0 1000\n"));
    EXPECT_TRUE(logHas("dspBoot failed\n"));
    EXPECT_FALSE(kapi_irq_enabled(kIrqDsp));
    kapi_clock_advance(10);
    DspMsg m{};
    EXPECT_EQ(readMsg(m), -EIO);
    // A stub that answers again boots at the next start.
    dspCore_setSilentStub(false);
    start();
    EXPECT_EQ(readMsg(m), 0);
    EXPECT_EQ(m.w0, kDspStartAck);
}

TEST_F(Device, StartAfterStopOrAbortRunsAgainWithItsInterrupts) {
    start();
    EXPECT_EQ(ioctl(DSP_IOCTL_STOP), 0);
    EXPECT_EQ(dspCore_state().phase, DSP_CORE_RESET);
    EXPECT_FALSE(kapi_irq_enabled(kIrqDsp));
    start();
    EXPECT_TRUE(kapi_irq_enabled(kIrqDsp));
    // The fault address appears in the log as two 16-bit halves: 0x500000 gives 50 and 0. The
    // abort itself puts the DSP in reset, so the next start comes without a stop before it.
    dspCore_mmuAbort(0x500000);
    EXPECT_EQ(dspCore_state().phase, DSP_CORE_RESET);
    EXPECT_TRUE(logHas("DSP MMU ABORT Isr !!! Count: 1, FAULT_ADD_H 50 FAULT_ADD_H 0 FAULT_STATUS1"));
    start();
    EXPECT_TRUE(kapi_irq_enabled(kIrqDsp));
    DspMsg m{};
    // The acknowledgements of the two earlier starts were never read. A return of 0, no more
    // waiting, shows that a start begins with an empty mailbox and does not keep old messages.
    EXPECT_EQ(readMsg(m), 0);
    EXPECT_EQ(m.w0, kDspStartAck);
    dspCore_tcAbort(0x11, 0x2222);
    EXPECT_TRUE(logHas("TC ABORT Isr !!! Status 11 addr 2222"));
    EXPECT_EQ(readMsg(m), -EIO);
}

// Bits 24 and up of the offset select the space, so 0x5000000 is space 5. The pairs with and
// without misalignment fix the order of the checks: space 5 gives -EINVAL when aligned but -EFAULT
// at 0x5000001, so alignment is tested before the space. The last row starts inside internal
// memory but ends at 0x27FFC + 8 = 0x28004, and the log names the start address.
TEST_F(Device, IoSpaceChecksComeInTheirOrder) {
    start();
    dspCore_setHold(true);
    alignas(4) uint8_t buf[16] = {};
    struct Case {
        const char* what;
        bool write;
        uint32_t offset;
        size_t base;  // offset into buf: 2 misaligns the iovec
        uint32_t len;
        long rc;
    } cases[] = {
        {"read of space 5", false, 0x5000000, 0, 4, -EINVAL},
        {"misaligned read of space 5", false, 0x5000001, 0, 4, -EFAULT},
        {"misaligned memory read", false, 0x0000002, 0, 4, -EFAULT},
        {"read into a misaligned iovec", false, 0x0010000, 2, 4, -EFAULT},
        {"read of a length not a multiple of 4", false, 0x0010000, 0, 6, -EFAULT},
        {"write to space 4", true, 0x4000000, 0, 4, -EINVAL},
        {"misaligned write to space 4", true, 0x4000001, 0, 4, -EFAULT},
        {"write to space 5", true, 0x5000000, 0, 4, -EINVAL},
        {"memory read outside the address map", false, 0x0300000, 0, 4, -1},
        {"memory read running past internal memory", false, 0x0027FFC, 0, 8, -1},
    };
    for (const Case& c : cases) {
        uint8_t big[16] = {};
        uint8_t* p = c.len > 4 ? big : buf + c.base;
        EXPECT_EQ(xfer(c.write, c.offset, p, c.len), c.rc) << c.what;
    }
    EXPECT_TRUE(logHas("dspAddrToHostAddr: invalid dsp addr 27ffc"));
}

// For space 4 the low bits of the offset are a channel number and the return code is the count of
// waiting frames, so 0x4000001 gives the 2 stored for channel 1.
TEST_F(Device, EgressStatusNeedsNoAlignmentAndRefusesChannelsAboveTwo) {
    start();
    dspCore_setHold(true);  // nothing is delivered
    ASSERT_EQ(storeFrame(1, dspCore_egressCtrl(1), std::vector<uint8_t>(80, 1)), 0);
    ASSERT_EQ(storeFrame(1, dspCore_egressCtrl(1), std::vector<uint8_t>(80, 2)), 0);
    struct Case {
        uint32_t offset;
        long rc;
    } cases[] = {{0x4000000, 0}, {0x4000001, 2}, {0x4000002, 0}, {0x4000003, -EINVAL}, {0x40000FF, -EINVAL}};
    for (const Case& c : cases) {
        uint32_t dummy;
        // A buffer one byte off alignment and a length of 3 would both be refused for a memory
        // read; here the answer is in the return code.
        EXPECT_EQ(xfer(false, c.offset, reinterpret_cast<uint8_t*>(&dummy) + 1, 3), c.rc) << std::hex << c.offset;
    }
}

TEST_F(Device, MemoryMovesAreBoundedByTheSpaceAndTheCallersIovecs) {
    start();
    uint8_t* internal = dspMem(0x20000, 8192);
    for (int i = 0; i < 8192; ++i)
        internal[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> big(8192, 0xEE);
    ASSERT_EQ(xfer(false, 0x20000, big.data(), 8192), 0);
    EXPECT_EQ(0, std::memcmp(big.data(), internal, 4096));
    EXPECT_EQ(big[4096], 0xEE);  // at most 4,096 bytes a move
    EXPECT_EQ(u_.uio_resid, 8192u - 4096u);
    EXPECT_EQ(u_.uio_offset, 0x20000u + 4096u);

    // Two iovecs filled in order, one of length 0 skipped; the residual count stops the move.
    alignas(4) uint8_t a[8] = {}, c[8] = {};
    uio_iovec iov[3] = {{a, 8, 0}, {nullptr, 0, 0}, {c, 8, 0}};
    // The residual count of 12 is smaller than the 16 bytes of room: 8 go to the first iovec and 4
    // to the third, and c[4] stays 0.
    uio u{iov, 3, 0x20000, 12, 0, 0, 0};
    ASSERT_EQ(kapi_read(f_, reinterpret_cast<char*>(&u), 0), 0);
    EXPECT_EQ(0, std::memcmp(a, internal, 8));
    EXPECT_EQ(0, std::memcmp(c, internal + 8, 4));
    EXPECT_EQ(c[4], 0);
    EXPECT_EQ(u.uio_resid, 0u);

    // A write lands in DSP memory; a direction word other than 0 or 1 stops the move with 22.
    uint32_t words[2] = {0x11223344, 0x55667788};
    ASSERT_EQ(xfer(true, 0x20100, words, 8), 0);
    EXPECT_EQ(0, std::memcmp(dspMem(0x20100, 8), words, 8));
    iov_[0] = {words, 8, 0};
    u_ = uio{iov_, 1, 0x20100, 8, 0, 2, 0};
    EXPECT_EQ(kapi_read(f_, reinterpret_cast<char*>(&u_), 0), 22);
}

TEST_F(Device, EveryTransferOpensTheDspMemoryToTheMpuAndClosesItAgain) {
    start();
    uint32_t opens = dspCore_state().mpuiOpens;
    uint32_t w;
    ASSERT_EQ(xfer(false, 0x10000, &w, 4), 0);
    DspMsg m{};
    ASSERT_EQ(readMsg(m), 0);
    EXPECT_EQ(dspCore_state().mpuiOpens, opens + 2);
    EXPECT_EQ(dspCore_state().mpuiCtrl & kMpuiCtrlDspAccess, kMpuiCtrlDspAccess);
}

TEST_F(Device, VirtualRegistersAreReadAndWrittenFromTheApiTablesBase) {
    start();
    uint32_t v = 0xCAFE0001;
    // The offset counts from kDspFwVregs, so 4 reaches kDspFwVregs + 4. A register write returns
    // the 4 bytes moved, while a read returns 0. Each direction is checked against DSP memory
    // directly, since a wrong base used both ways would go unnoticed by writing and reading back
    // through the driver.
    EXPECT_EQ(xfer(true, dspIoOffset(DSP_IOTYPE_VREG, 4), &v, 4), 4);
    EXPECT_EQ(dspRecGet32(dspMem(kDspFwVregs + 4), 0), 0xCAFE0001u);
    dspRecSet32(dspMem(kDspFwVregs + 8), 0, 1234);
    uint32_t back = 0;
    EXPECT_EQ(xfer(false, dspIoOffset(DSP_IOTYPE_VREG, 8), &back, 4), 0);
    EXPECT_EQ(back, 1234u);
    EXPECT_EQ(xfer(false, dspIoOffset(DSP_IOTYPE_VREG, 0x300000), &back, 4), -1);
}

TEST_F(Device, PollReportsOneEventAtATimeAbortFirst) {
    start();
    dspCore_setHold(true);
    uint32_t ev = 0;
    ASSERT_EQ(ioctlp(DSP_IOCTL_POLL, &ev), 0);  // the start's interrupt
    EXPECT_EQ(ev, DSP_EVENT_INTERRUPT);
    // The interrupt is raised before the abort but reported after it, which proves the priority. A
    // poll clears just the event it reports, so the interrupt is still there for the second one.
    dspCore_sendMessage(msg(0x0200));  // interrupt 8: flag 2
    dspCore_mmuAbort(0x600000);        // flag 8
    DspPollEvent pe{0, 0xAAAA, 0xBBBB, 0xCCCC};
    ASSERT_EQ(ioctlp(DSP_IOCTL_POLL, &pe), 0);
    EXPECT_EQ(pe.event, DSP_EVENT_ABORT);
    EXPECT_EQ(pe.timer, 0xAAAAu);  // only the first word is written
    ASSERT_EQ(ioctlp(DSP_IOCTL_POLL, &pe), 0);
    EXPECT_EQ(pe.event, DSP_EVENT_INTERRUPT);
}

// State shared between the test and its polling thread. In rc, -100 stands for a poll that has not
// returned. task and rc are atomic because the test reads them while the thread runs; event is a
// plain word and may be read once the thread has been joined.
struct Poller {
    kapi_open_file* f;
    std::atomic<task_struct*> task{nullptr};
    std::atomic<int> rc{-100};
    uint32_t event = 0;
};

int pollThread(void* arg) {
    auto* p = static_cast<Poller*>(arg);
    // Published before the ioctl, so by the time the poll is seen asleep the test has a task to
    // signal.
    p->task = kapi_task_enter(getpid());
    p->rc = kapi_ioctl(p->f, DSP_IOCTL_POLL, reinterpret_cast<unsigned long>(&p->event));
    kapi_task_leave(p->task);
    return 0;
}

TEST_F(Device, PollSleepsUntilAnInterruptOrASignalWhichGivesEight) {
    start();
    dspCore_setHold(true);
    uint32_t ev;
    ASSERT_EQ(ioctlp(DSP_IOCTL_POLL, &ev), 0);  // drain the start's interrupt

    Poller a;
    a.f = f_;
    int id = kernel_thread(pollThread, &a, 0);
    // The message must not be sent before the thread sleeps, or the poll could find the event at
    // once and the wake-up would not be tested.
    ASSERT_TRUE(eventually([] { return kapi_sleeping_tasks() == 1; }));
    dspCore_sendMessage(msg(0x0300));
    ASSERT_TRUE(eventually([&] { return a.rc != -100; }));
    // The Poller lives on the test's stack and the thread still uses it after setting rc, so the
    // thread has to be joined before the object goes.
    kapi_thread_join(id);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.event, DSP_EVENT_INTERRUPT);

    Poller b;
    b.f = f_;
    id = kernel_thread(pollThread, &b, 0);
    ASSERT_TRUE(eventually([] { return kapi_sleeping_tasks() == 1; }));
    send_sig(SIGINT, b.task, 0);
    ASSERT_TRUE(eventually([&] { return b.rc != -100; }));
    kapi_thread_join(id);
    // A signal does not make the poll fail: it returns 0 and reports the abort event, though no
    // abort took place.
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.event, DSP_EVENT_ABORT);
}

TEST_F(Device, At255HoldersTheNextOpenIsRefusedAndTheLastCloseResetsTheDsp) {
    start();
    std::vector<kapi_open_file*> more;
    for (int i = 1; i < kDspMaxHolders; ++i) {
        kapi_open_file* f = nullptr;
        ASSERT_EQ(kapi_open(kDspDevice, O_RDWR, &f), 0) << i;
        more.push_back(f);
    }
    kapi_open_file* refused = nullptr;
    EXPECT_EQ(kapi_open(kDspDevice, O_RDWR, &refused), -EBUSY);
    for (kapi_open_file* f : more)
        kapi_release(f);
    EXPECT_EQ(dspCore_state().phase, DSP_CORE_RUNNING);  // one holder left
    // Up to here f_ kept the DSP running; the release of the last holder puts it in reset. f_ is
    // set to null since the handle is no longer valid.
    kapi_release(f_);
    f_ = nullptr;
    DspCoreState s = dspCore_state();
    EXPECT_EQ(s.phase, DSP_CORE_RESET);
    EXPECT_EQ(s.ulpd & kUlpdDspReqBit, kUlpdDspReqBit);
}

TEST_F(Device, UnknownIoctlsAnswer524AndTheTraceWordIsKept) {
    for (unsigned int code : {0u, 5u, 6u, 7u, 18u, 23u, 1000u})
        EXPECT_EQ(ioctl(code), kDspIoctlUnknownResult) << code;
    EXPECT_EQ(ioctl(DSP_IOCTL_NOP), 0);
    EXPECT_EQ(ioctl(DSP_IOCTL_SET_TRACE, 0x80000003u), 0);
}

TEST_F(Device, SleepWaitsForTheIdleDspAndWakeupRunsItAgain) {
    start();
    writeProc("dbg_level 1 7");  // the start-up class's traces
    // The driver waits in steps of 1 ms for the DSP to go idle, 100 at most: 100 * 1,000 us =
    // 100,000. After that it stops the clock anyway and still returns 0.
    struct Case {
        bool idle;
        unsigned long long waitedUs;
        const char* count;
    } cases[] = {{true, 0, "wait count 0"}, {false, 100000, "wait count 100"}};
    for (const Case& c : cases) {
        kapi_log_clear();
        dspCore_setIdle(c.idle);
        unsigned long long t0 = kapi_clock_us();
        EXPECT_EQ(ioctl(DSP_IOCTL_SLEEP), 0);
        EXPECT_EQ(kapi_clock_us() - t0, c.waitedUs);
        EXPECT_TRUE(logHas(c.count)) << log();
        EXPECT_FALSE(kapi_ck_enabled(kCkDsp));
        EXPECT_FALSE(dspCore_state().clocked);
        DspMsg m{};
        EXPECT_EQ(readMsg(m), -EIO);
        uint32_t writes = dspCore_state().mailboxWrites;
        EXPECT_EQ(ioctl(DSP_IOCTL_WAKEUP), 0);
        EXPECT_TRUE(dspCore_state().clocked);
        EXPECT_EQ(dspCore_state().mailboxWrites, writes + 1);
        EXPECT_TRUE(kapi_irq_enabled(kIrqDsp));
        EXPECT_NE(readMsg(m), -EIO);
    }
}

TEST_F(Device, ProcNodeShowsTheClassesAndTakesItsTwoCommands) {
    EXPECT_EQ(kapi_proc_mode("dsp"), 0644u);
    EXPECT_EQ(readProc(),
              "dspDbgMask = 0xffffffff\n"
              "  bit 0: D_DEFAULT  level 7, enabled\n"
              "  bit 1: D_STARTUP  level 3, enabled\n"
              "  bit 2: D_KTM      level 3, enabled\n"
              "  bit 3: D_IO       level 3, enabled\n"
              "  bit 4: D_MSG      level 3, enabled\n");
    // The rows build on each other. A bit above 4 or a level above 7 changes nothing, though the
    // write still returns its full length. Tabs and newlines separate words as spaces do. The mask
    // accepts hexadecimal and octal: 0x10 leaves just bit 4 enabled, and 012 is 10, shown as
    // 0x0000000a.
    struct Case {
        const char* text;
        const char* expect;  // the node's text after it
    } cases[] = {
        {"dbg_level 5 3", "  bit 1: D_STARTUP  level 3, enabled\n"},
        {"dbg_level 2 8", "  bit 2: D_KTM      level 3, enabled\n"},
        {"dbg_level\t2\n6", "  bit 2: D_KTM      level 6, enabled\n"},
        {"dbg_mask 0x10", "dspDbgMask = 0x00000010\n  bit 0: D_DEFAULT  level 7, \n"},
        {"dbg_mask 0x10", "  bit 4: D_MSG      level 3, enabled\n"},
        {"dbg_mask 012", "dspDbgMask = 0x0000000a\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(writeProc(c.text), static_cast<ssize_t>(std::strlen(c.text))) << c.text;
        EXPECT_NE(readProc().find(c.expect), std::string::npos) << c.text << "\n" << readProc();
    }
    kapi_log_clear();
    EXPECT_EQ(writeProc("dbg_mask"), 8);
    EXPECT_TRUE(logHas("<0>Syntax: dbg_mask <mask>\n"));
    kapi_log_clear();
    std::string longText(400, 'x');
    EXPECT_EQ(writeProc(longText), 400);  // the whole count is taken
    EXPECT_EQ(log(), "<0>Ussage:\n<0>  dbg_mask <mask>\n<0>  dbg_level <bit> <level>\n");
}

TEST_F(Device, WrongTlbEntryLeavesTheRingBlocksUnseen) {
    start();
    // The second 64 KB page (DSP 0x410000, the ring blocks) pointed at no memory.
    auto* mmu = static_cast<volatile uint8_t*>(ioremap(kDspMmuBase, 0x100));
    writel(1u << 4, mmu + (kDspMmuLock - kDspMmuBase));
    writel(dspMmuCamH(0x410000), mmu + (kDspMmuCamH - kDspMmuBase));
    writel(dspMmuCamL(0x410000, kDspMmuSize64K), mmu + (kDspMmuCamL - kDspMmuBase));
    writel(0x0FF0, mmu + (kDspMmuRamH - kDspMmuBase));
    writel(kDspMmuRamFullAccess, mmu + (kDspMmuRamL - kDspMmuBase));
    // The registers above just hold the entry's parts; this write loads them into the TLB, so it
    // has to come last.
    writel(1, mmu + (kDspMmuLdTlb - kDspMmuBase));
    std::vector<uint8_t> ring(2000, 0x55);
    DspRingFile rf{static_cast<uint32_t>(ring.size()), 0, ring.data(), kDspRingCodecMulaw, 0};
    // The hand-in succeeds although the page is wrong, since the driver's own copy does not go
    // through the DSP's MMU. 2,000 bytes would take 25 ticks, so 50 are enough to show that
    // nothing is played.
    ASSERT_EQ(ioctlp(DSP_IOCTL_SET_RINGFILE, &rf), 2000);
    kapi_clock_advance(50);
    EXPECT_TRUE(dspCore_ringPlayed().empty());
    EXPECT_GT(dspCore_state().unmappedReads, 0u);
}

struct LoadFailure {
    const char* what;
    void (*arrange)();
    int rc;
    const char* logLine;
};

// Handler, device and owner exist to occupy what the driver wants. g_irqOwner lends its address as
// the identity under which an interrupt is requested and later freed.
void noIrq(int, void*, pt_regs*) {}
file_operations g_otherFops{};
miscdevice g_otherMisc{kDspMiscMinor, "other", &g_otherFops};
int g_irqOwner;

TEST(DeviceLoad, FailedLoadUndoesWhatItDidAndRegistersNoDevice) {
    kapi_clock_use_virtual(true);
    ASSERT_EQ(dspCore_attach(), 0);
    LoadFailure cases[] = {
        {"no memory", [] { kapi_kmalloc_fail(0, 1); }, -ENOMEM, "dsp: failed to reserve external memory !!"},
        {"minor taken", [] { ASSERT_EQ(misc_register(&g_otherMisc), 0); }, -EBUSY, "misc device 237 not registered"},
        {"DSP interrupt taken", [] { ASSERT_EQ(request_irq(kIrqDsp, noIrq, 0, "x", &g_irqOwner), 0); }, -EBUSY,
         "interrupt 8 not granted"},
        {"TC interrupt taken", [] { ASSERT_EQ(request_irq(kIrqTcAbort, noIrq, 0, "x", &g_irqOwner), 0); }, -EBUSY,
         "interrupt 9 not granted"},
    };
    for (const LoadFailure& c : cases) {
        kapi_log_clear();
        size_t blocks = kapi_kmalloc_live();
        c.arrange();
        EXPECT_EQ(kapi_module_load("dspchan", ""), c.rc) << c.what;
        std::vector<char> buf(8192);
        std::string text(buf.data(), kapi_log_read(buf.data(), buf.size()));
        EXPECT_NE(text.find(c.logLine), std::string::npos) << c.what << ": " << text;
        EXPECT_FALSE(kapi_module_loaded("dspchan"));
        kapi_open_file* f = nullptr;
        EXPECT_EQ(kapi_open(kDspDevice, O_RDWR, &f), -ENOENT) << c.what;
        EXPECT_EQ(kapi_proc_mode("dsp"), 0u) << c.what;
        EXPECT_EQ(kapi_kmalloc_live(), blocks) << c.what;
        // This removes the obstacle under its own identity. An interrupt left requested by the
        // driver has another identity and so would still show in the check below.
        for (unsigned int irq : {kIrqDsp, kIrqDspMmuAbort, kIrqTcAbort})
            if (kapi_irq_requested(irq))
                free_irq(irq, &g_irqOwner);
        for (unsigned int irq : {kIrqDsp, kIrqDspMmuAbort, kIrqTcAbort})
            EXPECT_FALSE(kapi_irq_requested(irq)) << c.what << " left interrupt " << irq;
        misc_deregister(&g_otherMisc);
        kapi_kmalloc_fail(0, 0);
    }
    // With nothing in the way it loads.
    EXPECT_EQ(kapi_module_load("dspchan", ""), 0);
    kapi_module_unload("dspchan");
    dspCore_detach();
    kapi_clock_use_virtual(false);
}

}  // namespace
