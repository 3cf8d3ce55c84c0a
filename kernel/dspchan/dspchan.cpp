// dspchan: the voice DSP's driver. It owns the DSP on behalf of the media
// server: "/dev/misc/dsp" (minor 237) with five I/O spaces behind read and
// write, the ioctls, boot of the built-in image, stop, sleep and wake-up, the
// DSP's three interrupts and the debug node "/proc/dsp".
#include <array>
#include <cstdio>
#include <cstring>

#include "dspchan_int.h"
#include "dspfw.h"
#include "dspfw_image.h"
#include "dsphw.h"

// Holds the control block that the file operations, the ioctls and the interrupt handlers share
// under the interrupt mask. A start stops the DSP, loads a stub, waits for its handshake, copies
// the image record by record and enables the interrupt lines. The first DSP interrupt, or a
// wake-up, then sets DSP_RUNNING; without it read and write return -EIO. Each DSP interrupt feeds
// the channels and ring playback and wakes dspPoll, while aborts and the last close go through
// dspStop. The buffer passed to read or write is a uio descriptor, not the data.
DspCb dsp_cb;
uint32_t dspTraceMask = 0;

namespace {

// Register blocks and DSP internal memory, mapped at load.
struct RegBlock {
    unsigned long phys;
    size_t size;
    // Null until dspInit maps the block; no register helper may run before that.
    volatile uint8_t* base;
};
RegBlock g_regs[] = {
    {kMpuiBase, 0x100, nullptr},  {kTipbBase, 0x100, nullptr}, {kArmClkBase, 0x100, nullptr},
    {kUlpdBase, 0x100, nullptr},  {kDspMmuBase, 0x100, nullptr}, {kTcBase, 0x100, nullptr},
    {kMailboxBase, 0x100, nullptr}, {kDspIdleBase, 0x100, nullptr},
};
volatile uint8_t* g_internal = nullptr;

int g_holders = 0;      // open files; guarded by the mask
bool g_irqsOn = false;  // our three lines are enabled; guarded by the mask

// Finds the block holding addr and returns its mapped address. The helpers below pass the result
// straight to the accessors, so a register used with them needs its block in g_regs.
volatile void* reg(unsigned long addr) {
    for (const RegBlock& b : g_regs)
        if (addr >= b.phys && addr < b.phys + b.size)
            return b.base + (addr - b.phys);
    return nullptr;
}
uint16_t rd16(unsigned long a) { return readw(reg(a)); }
void wr16(unsigned long a, uint16_t v) { writew(v, reg(a)); }
uint32_t rd32(unsigned long a) { return readl(reg(a)); }
void wr32(unsigned long a, uint32_t v) { writel(v, reg(a)); }
// The set and clr helpers read and write back in two accesses and take no mask themselves. A
// caller that could be interrupted by code changing the same register must hold the mask, or one
// of the two changes is lost.
void set16(unsigned long a, uint16_t bits) { wr16(a, static_cast<uint16_t>(rd16(a) | bits)); }
void clr16(unsigned long a, uint16_t bits) { wr16(a, static_cast<uint16_t>(rd16(a) & ~bits)); }
void set32(unsigned long a, uint32_t bits) { wr32(a, rd32(a) | bits); }
void clr32(unsigned long a, uint32_t bits) { wr32(a, rd32(a) & ~bits); }

// Disables nest in the kernel: keep them balanced, so that a start after a
// stop (or an abort) enables the lines again.
void dspIrqsOn() {
    // The flag makes a repeated call do nothing, so dspWakeup on a DSP that is already awake does
    // not enable a line twice.
    if (g_irqsOn)
        return;
    enable_irq(kIrqDsp);
    enable_irq(kIrqDspMmuAbort);
    enable_irq(kIrqTcAbort);
    g_irqsOn = true;
}
void dspIrqsOff() {
    if (!g_irqsOn)
        return;
    disable_irq(kIrqDsp);
    disable_irq(kIrqDspMmuAbort);
    disable_irq(kIrqTcAbort);
    g_irqsOn = false;
}

// The image stores its numbers high byte first: bytes 00 40 00 10 give 0x00400010. The casts come
// before the shifts because a byte promotes to signed int, where 0x80 << 24 would overflow.
uint32_t be32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A busy wait made of 1 ms steps. It never sleeps, so the processor is held for the whole time.
void waitMs(int ms) {
    for (int i = 0; i < ms; ++i)
        mdelay(1);
}

// Two locked 64 KB TLB entries make DSP 0x400000-0x41FFFF the external buffer.
void dspMmuSetup() {
    // The MMU is switched off while its entries are rewritten. Bit 2 stays clear on return;
    // dspBoot sets it once both entries are in place.
    wr32(kDspMmuCntl, 0);
    clr32(kDspMmuCntl, 2);
    set32(kDspMmuCntl, 1);
    const uint32_t pages[2] = {static_cast<uint32_t>(virt_to_phys(dsp_cb.extMem)),
                               static_cast<uint32_t>(virt_to_phys(dsp_cb.extMemHalf))};
    for (uint32_t i = 0; i < 2; ++i) {
        // Entry 0 maps 0x400000 to extMem and entry 1 maps 0x410000 to extMemHalf.
        uint32_t va = kDspExternalBase + i * kDspMmuPage;
        // Selects the entry that the following CAM and RAM writes fill; the write to kDspMmuLdTlb
        // then loads it, so it has to come last.
        wr32(kDspMmuLock, i << 4);
        wr32(kDspMmuCamH, dspMmuCamH(va));
        wr32(kDspMmuCamL, dspMmuCamL(va, kDspMmuSize64K));
        // The physical address is split over two registers: 0x10230000 gives 0x1023 in the high
        // one, and the low one keeps address bits 10 to 15 beside the access bits.
        wr32(kDspMmuRamH, pages[i] >> 16);
        wr32(kDspMmuRamL, (pages[i] & 0xFC00) | kDspMmuRamFullAccess);
        wr32(kDspMmuLdTlb, 1);
    }
}

void logRegs(const char* what) {
    DSP_DBG(D_STARTUP, 6, "%s: ARM_SYSST %x ARM_IDLECT1 %x DSP_IDLECT1 %x DSP_IDLECT2 %x\n", what, rd16(kArmSysst),
            rd16(kArmIdlect1), rd16(kDspIdlect1), rd16(kDspIdlect2));
}

// Walks the image's load records and copies each into DSP memory, returning 0 at a record of
// length 0 and -1 on a bad image or address. Records copied before a failure stay in DSP memory.
// The caller holds the mask and has opened access to DSP memory.
int dspDownload(const unsigned char* img, unsigned long len) {
    dsp_cb.egressRefusals = 0;
    dsp_cb.mmuAborts = 0;
    // The fixed header must be there in full before the entry address, version and time stamp are
    // read from it.
    if (len < kDspFwRecordsOff) {
        printk("<3>dspDownload: image too short\n");
        return -1;
    }
    uint32_t entry = be32(img + kDspFwEntryOff);
    // One byte longer than the field and zeroed, so the text is terminated even when the image
    // fills the whole field.
    char version[kDspFwVersionLen + 1] = {};
    std::memcpy(version, img + kDspFwVersionOff, kDspFwVersionLen);
    DSP_DBG(D_STARTUP, 6, "dspDownload img->entryVaddr: %x\n", entry);
    DSP_DBG(D_STARTUP, 6, "dsp image version %s, timestamp %lx\n", version,
            static_cast<unsigned long>(be32(img + kDspFwStampOff)));
    // The entry address is that of the API table. The whole table must lie in the DSP address map,
    // because dspApiWord later checks only the index.
    volatile uint8_t* api = dspAddrToHostAddr(entry, kDspApiWords * 4);
    if (!api)
        return -1;
    dsp_cb.apiTable = api;
    DSP_DBG(D_STARTUP, 6, "dsp image at %x, icache at %x\n", static_cast<unsigned>(kDspFwRecordsOff), 0u);
    DSP_DBG(D_STARTUP, 6, "dsp api tab addr=%x (%x mips)\n", entry, 0u);
    unsigned long off = kDspFwRecordsOff;
    for (;;) {
        // off never exceeds len, since each record is checked against the image's end before off
        // moves past it. The unsigned subtraction therefore cannot wrap.
        if (len - off < kDspFwRecordHeader) {
            printk("<3>dspDownload: load record past the image's end at %lx\n", off);
            return -1;
        }
        uint32_t addr = be32(img + off + 4);
        uint32_t n = be32(img + off + 8);
        if (n == 0)
            return 0;
        // Compares with what is left after the header instead of adding n to off, so a huge n
        // cannot wrap around and pass. With 100 bytes left after the header, n = 100 is accepted
        // and n = 101 refused.
        if (n > len - off - kDspFwRecordHeader) {
            printk("<3>dspDownload: load record past the image's end at %lx\n", off);
            return -1;
        }
        if (dspWrite32(addr, img + off + kDspFwRecordHeader, n) < 0)
            return -1;
        off += kDspFwRecordHeader + n;
    }
}

// DSP memory is shared with the DSP's own accesses (its tick reads the
// handshake word): every access here is under the mask, the waits are not.
int dspbootDownload(const unsigned char* img, unsigned long len) {
    unsigned long flags;
    waitMs(10);
    local_irq_save(flags);
    int rc = dspWrite32(kDspStubAddr, start_dsp_code, kDspStubSize);
    local_irq_restore(flags);
    if (rc < 0)
        return -1;
    set16(kArmRstct1, kRstct1DspRun);
    // Starts at 0 because dspRead16 leaves its output untouched when it fails.
    uint16_t word = 0;
    int count = 0;
    for (;;) {
        waitMs(10);
        ++count;
        local_irq_save(flags);
        dspRead16(kDspHandshakeAddr, &word);
        local_irq_restore(flags);
        // Tested before the limit, so an answer on the last try still counts. With 1000 tries of
        // 10 ms the wait gives up after about 10 seconds.
        if (word == kDspStubReady)
            break;
        if (count >= 1000) {
            printk("<4>dspbootDownload timed out %x %d\n", word, count);
            return -1;
        }
    }
    local_irq_save(flags);
    rc = dspDownload(img, len);
    if (rc >= 0) {
        // The lines are enabled before the DSP is told to go on, so its first interrupt finds them
        // open. The mask is still held here, so no handler runs before the handshake write is
        // done.
        dspIrqsOn();
        rc = dspWrite16(kDspHandshakeAddr, kDspHostReady);
    }
    local_irq_restore(flags);
    return rc < 0 ? -1 : rc;
}

// Resets the DSP with its clock off, restores clock and power, opens its memory to the host, sets
// up the MMU and then downloads. The lines are expected to be off on entry, which dspStart ensures
// by calling dspStop.
int dspBoot(const unsigned char* img, unsigned long len) {
    clr16(kArmCkctl, kCkctlDspClock);
    clr16(kArmRstct1, kRstct1DspRun);
    clr16(kArmRstct1, kRstct1DspEnable);
    waitMs(10);
    DSP_DBG(D_STARTUP, 6, "ARM_SYSST %x ARM_RSTCT1 %x\n", rd16(kArmSysst), rd16(kArmRstct1));
    set16(kArmCkctl, kCkctlDspClock);
    ck_enable(kCkDsp);
    set16(kArmIdlect2, kIdlect2DspPer);
    set16(kArmRstct1, kRstct1DspEnable);
    wr32(kMpuiDspApiConfig, 0);
    wr32(kTipbDspConfig, 1);
    clr32(kMpuiCtrl, kMpuiCtrlDspAccess);
    set32(kMpuiCtrl, kMpuiCtrlBoot);
    clr32(kUlpdDspReq, kUlpdDspReqBit);
    wr32(kMpuiDspBootConfig, 5);
    dspMmuSetup();
    // Turned on only now that both entries are loaded, so the DSP's first external access already
    // finds its mapping.
    set32(kDspMmuCntl, 2);
    int rc = dspbootDownload(img, len);
    DSP_DBG(D_STARTUP, 6, "download dsp image \n");
    // Access is closed and the boot bit cleared on failure too, before rc is returned.
    set32(kMpuiCtrl, kMpuiCtrlDspAccess);
    clr32(kMpuiCtrl, kMpuiCtrlBoot);
    return rc;
}

// Restarts from a stopped state whatever the DSP was doing. DSP_RUNNING is not set here, so read
// and write return -EIO until the DSP's first interrupt arrives.
int dspStart() {
    dspStop();
    if (reinterpret_cast<uintptr_t>(start_dsp_code) & 3)
        printk("<3>start_dsp_code %lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(start_dsp_code)));
    if (dspBoot(dspfw, dspfw_len) < 0) {
        printk("dspBoot failed\n");
        return -1;
    }
    // Reached only after a successful boot, when the API table and the image are in DSP memory.
    for (uint32_t ch = 0; ch < kDspChannels; ++ch)
        dspResetEgressRing(ch);
    return 0;
}

// Gives the DSP up to about 100 ms to report idle, then cuts its clock whether it did or not. The
// image is not reloaded afterwards; dspWakeup only turns the clock and the lines back on.
int dspSleep() {
    int count = 0;
    while (!(rd16(kArmSysst) & kSysstDspIdle) && count < 100) {
        mdelay(1);
        ++count;
    }
    DSP_DBG(D_STARTUP, 6, "wait count %d\n", count);
    unsigned long flags;
    local_irq_save(flags);
    clr16(kArmCkctl, kCkctlDspClock);
    ck_disable(kCkDsp);
    dspIrqsOff();
    // From here on read and write refuse with -EIO, so no transfer starts while the clock is off.
    dsp_cb.state &= ~DSP_RUNNING;
    local_irq_restore(flags);
    logRegs("dspSleep");
    return 0;
}

// Undoes dspSleep. It sets DSP_RUNNING itself instead of leaving that to the next interrupt, so
// transfers are accepted as soon as it returns.
int dspWakeup() {
    unsigned long flags;
    local_irq_save(flags);
    set16(kArmCkctl, kCkctlDspClock);
    dspIrqsOn();
    ck_enable(kCkDsp);
    dsp_cb.state |= DSP_RUNNING;
    // Written last, when the clock is on and the lines are enabled.
    wr16(kMailboxMpuToDsp, 0);
    local_irq_restore(flags);
    logRegs("dspWakeup");
    return 0;
}

// ---- interrupts ---------------------------------------------------------------
void dspIsr(int, void*, pt_regs*) {
    dsp_cb.state |= DSP_RUNNING;
    for (uint32_t ch = 0; ch < kDspChannels; ++ch)
        dspPutFrameToDsp(ch);
    dspProcRingFile();
    // Set before the wake-up, because the woken dspPoll decides from this flag what to report.
    dsp_cb.eventFlags |= EV_INTERRUPT;
    wake_up_interruptible(&dsp_cb.pollWq);
}

void dspMmuAbortIsr(int, void*, pt_regs*) {
    ++dsp_cb.mmuAborts;
    // Stopped first, which also disables the three lines, so the fault is not raised again while
    // it is logged. dspStop leaves the event flags alone, and the poller still learns of the
    // abort.
    dspStop();
    DSP_DBG(D_DEFAULT, 0, "DSP MMU ABORT Isr !!! Count: %d, FAULT_ADD_H %x FAULT_ADD_H %x FAULT_STATUS%x \n",
            dsp_cb.mmuAborts, rd32(kDspMmuFaultAdH), rd32(kDspMmuFaultAdL), rd32(kDspMmuFaultSt));
    dsp_cb.eventFlags |= EV_MMU_ABORT;
    wake_up_interruptible(&dsp_cb.pollWq);
}

void tcAbortIsr(int, void*, pt_regs*) {
    dspStop();
    DSP_DBG(D_DEFAULT, 0, "TC ABORT Isr !!! Status %x addr %x\n", rd32(kTcAbortStatus), rd32(kTcAbortAddr));
}

// ---- read and write ------------------------------------------------------------
int uioFetch(const char* ubuf, UioXfer& x) {
    x.user = reinterpret_cast<uio*>(const_cast<char*>(ubuf));
    return copy_from_user(&x.u, ubuf, sizeof x.u) ? -EFAULT : 0;
}

int iovFetch(const UioXfer& x, uio_iovec& first) {
    return copy_from_user(&first, x.u.uio_iov, sizeof first) ? -EFAULT : 0;
}

bool misaligned(const UioXfer& x, const uio_iovec& first, const char* what) {
    // The space number sits in the top byte, so the low two bits belong to the address within the
    // space.
    if (x.u.uio_offset & 3) {
        DSP_DBG(D_IO, 3, "%s uio_offset: %X \n", what, x.u.uio_offset);
        return true;
    }
    if ((reinterpret_cast<uintptr_t>(first.iov_base) & 3) || (first.iov_len & 3)) {
        DSP_DBG(D_IO, 3, "%s iov_base: %X iov_len: %X \n", what,
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(first.iov_base)), first.iov_len);
        return true;
    }
    return false;
}

// A memory move: at most 4,096 bytes, as many as the caller's iovecs hold,
// and the whole range inside the DSP address map.
int memRead(UioXfer& x) {
    if (x.u.uio_rw > 1)
        return 22;
    long room = dspUioRoom(x, kDspMemMoveMax);
    if (room < 0)
        return static_cast<int>(room);
    // Only whole words move: room for 10 bytes gives 8, and the other 2 stay in the descriptor.
    uint32_t n = static_cast<uint32_t>(room) & ~3u;
    uint8_t buf[kDspMemMoveMax];
    // The low 24 bits are the DSP address. A bad range fails here, before any iovec of the caller
    // is touched.
    if (dspRead32(buf, x.u.uio_offset & 0xFFFFFF, n) < 0)
        return -1;
    long m = dspUioMove(x, buf, n, true);
    if (m < 0)
        return static_cast<int>(m);
    return dspUioWriteBack(x);
}

int memWrite(UioXfer& x) {
    if (x.u.uio_rw > 1)
        return 22;
    long room = dspUioRoom(x, kDspMemMoveMax);
    if (room < 0)
        return static_cast<int>(room);
    uint32_t n = static_cast<uint32_t>(room) & ~3u;
    uint32_t addr = x.u.uio_offset & 0xFFFFFF;
    // Checked before the fetch, because dspUioMove already advances the caller's iovecs and a
    // refused address must not use them up.
    if (!dspAddrToHostAddr(addr, n))
        return -1;
    uint8_t buf[kDspMemMoveMax];
    long m = dspUioMove(x, buf, n, false);
    if (m < 0)
        return static_cast<int>(m);
    if (dspWrite32(addr, buf, static_cast<uint32_t>(m)) < 0)
        return -1;
    return dspUioWriteBack(x);
}

// Reads through the first iovec only, at an address relative to the base held in the API table.
// The descriptor is neither advanced nor written back.
int vregRead(UioXfer& x, const uio_iovec& first) {
    uint8_t buf[kDspMemMoveMax];
    uint32_t n = first.iov_len < kDspMemMoveMax ? first.iov_len : kDspMemMoveMax;
    uint32_t addr = dspApiWord(kDspApiVregBase) + (x.u.uio_offset & 0xFFFFFF);
    if (dspRead32(buf, addr, n) < 0)
        return -1;
    if (copy_to_user(first.iov_base, buf, n))
        return -EFAULT;
    return 0;
}

int vregWrite(UioXfer& x, const uio_iovec& first) {
    uint8_t buf[kDspMemMoveMax];
    uint32_t n = first.iov_len < kDspMemMoveMax ? first.iov_len : kDspMemMoveMax;
    if (copy_from_user(buf, first.iov_base, n))
        return -EFAULT;
    uint32_t addr = dspApiWord(kDspApiVregBase) + (x.u.uio_offset & 0xFFFFFF);
    if (dspWrite32(addr, buf, n) < 0)
        return -1;
    // Unlike memWrite this returns the bytes written, as the descriptor carries no progress for
    // this space.
    return static_cast<int>(n & ~3u);
}

// Runs under the mask from the state test to the end of the transfer, so no interrupt handler can
// stop the DSP or move a ring halfway. The size and position arguments are unused; the descriptor
// holds both.
ssize_t dsp_read(file*, char* ubuf, size_t, loff_t*) {
    unsigned long flags;
    local_irq_save(flags);
    int rc;
    UioXfer x{};
    uio_iovec first{};
    if (!(dsp_cb.state & DSP_RUNNING)) {
        DSP_DBG(D_IO, 3, "dspRead: DSP is not started\n");
        rc = -EIO;
    } else if ((rc = uioFetch(ubuf, x)) < 0) {
    } else {
        // An offset of 0x03000010 means space 3, address 0x10.
        uint32_t space = x.u.uio_offset >> 24;
        // The egress status space takes its channel from the offset and returns its answer as the
        // result. It needs no iovec, so none is fetched or checked.
        if (space != DSP_IOTYPE_EGRESS_STATUS && (rc = iovFetch(x, first)) < 0) {
        } else if (space != DSP_IOTYPE_EGRESS_STATUS && misaligned(x, first, "dspRead misaligned read")) {
            rc = -EFAULT;
        } else if (space > DSP_IOTYPE_EGRESS_STATUS) {
            rc = -EINVAL;
        } else {
            // DSP memory is open only for the length of one transfer. The switch leaves by break
            // alone, so the close below is always reached.
            dspMpuiOpen();
            switch (space) {
            case DSP_IOTYPE_MEM: rc = memRead(x); break;
            case DSP_IOTYPE_MSG: rc = dspGetMsg(x); break;
            case DSP_IOTYPE_FRAME: rc = dspGetFrame(x); break;
            case DSP_IOTYPE_VREG: rc = vregRead(x, first); break;
            default: rc = dspEgressStatus(x.u.uio_offset & 0xFFFFFF); break;
            }
            dspMpuiClose();
        }
    }
    local_irq_restore(flags);
    return rc;
}

ssize_t dsp_write(file*, const char* ubuf, size_t, loff_t*) {
    unsigned long flags;
    local_irq_save(flags);
    int rc;
    UioXfer x{};
    uio_iovec first{};
    if (!(dsp_cb.state & DSP_RUNNING)) {
        DSP_DBG(D_IO, 3, "DSP is not started\n");
        rc = -EIO;
    } else if ((rc = uioFetch(ubuf, x)) < 0 || (rc = iovFetch(x, first)) < 0) {
    } else if (misaligned(x, first, "misaligned write")) {
        rc = -EFAULT;
    } else {
        uint32_t space = x.u.uio_offset >> 24;
        // The egress status space is read-only, so it is refused here along with the numbers above
        // it.
        if (space >= DSP_IOTYPE_EGRESS_STATUS) {
            rc = -EINVAL;
        } else {
            dspMpuiOpen();
            switch (space) {
            case DSP_IOTYPE_MEM: rc = memWrite(x); break;
            case DSP_IOTYPE_MSG: rc = dspPutMsg(x); break;
            case DSP_IOTYPE_FRAME: rc = dspStoreFrameToRingBuffer(x); break;
            default: rc = vregWrite(x, first); break;
            }
            dspMpuiClose();
        }
    }
    local_irq_restore(flags);
    return rc;
}

// ---- ioctls ------------------------------------------------------------------------
int dspPoll(unsigned long arg) {
    unsigned long flags;
    local_irq_save(flags);
    ++dsp_cb.pollCount;
    bool signalled = false;
    // The flags are tested under the mask, so a handler cannot set one and send its wake-up
    // between the test and the sleep.
    if (!dsp_cb.eventFlags)
        signalled = kapi_sleep_on(&dsp_cb.pollWq, 0, true) == -ERESTARTSYS;
    uint32_t event = 0;
    bool report = true;
    // A signal is reported to the caller as an abort event with result 0; pending flags are kept
    // for the next call.
    if (signalled) {
        event = DSP_EVENT_ABORT;
    } else if (dsp_cb.eventFlags & EV_MMU_ABORT) {
        dsp_cb.eventFlags &= ~EV_MMU_ABORT;
        event = DSP_EVENT_ABORT;
    } else if (dsp_cb.eventFlags & EV_HANGUP) {
        dsp_cb.eventFlags &= ~EV_HANGUP;
        event = DSP_EVENT_HANGUP;
    } else if (dsp_cb.eventFlags & EV_INTERRUPT) {
        dsp_cb.eventFlags &= ~EV_INTERRUPT;
        event = DSP_EVENT_INTERRUPT;
    } else {
        // Woken with no known flag set: the caller's word is left unwritten and the result is
        // still 0.
        dsp_cb.eventFlags = 0;
        report = false;
    }
    local_irq_restore(flags);
    // Copied out after the mask is restored, from a local value that later interrupts cannot
    // change.
    if (report && copy_to_user(reinterpret_cast<void*>(arg), &event, sizeof event))
        return -EFAULT;
    return 0;
}

using IoctlFn = int (*)(unsigned int cmd, unsigned long arg);
int ioStart(unsigned int, unsigned long) { return dspStart(); }
int ioStop(unsigned int, unsigned long) { return dspStop(); }
int ioTrace(unsigned int, unsigned long arg) {
    dspTraceMask = static_cast<uint32_t>(arg);
    return 0;
}
int ioNop(unsigned int, unsigned long) { return 0; }
int ioSleep(unsigned int, unsigned long) { return dspSleep(); }
int ioWakeup(unsigned int, unsigned long) { return dspWakeup(); }
int ioPoll(unsigned int, unsigned long arg) { return dspPoll(arg); }
int ioRingFile(unsigned int, unsigned long arg) { return dspSetRingFile(arg); }
int ioStopRing(unsigned int, unsigned long) {
    dspResumeRingFile();
    dspStopRingFile();
    return 0;
}
int ioResetEgress(unsigned int, unsigned long arg) {
    // Compared at full width before the cast, so a large argument cannot be cut down to a valid
    // channel. Other values are ignored with result 0.
    if (arg < kDspChannels)
        dspResetEgressRing(static_cast<uint32_t>(arg));
    return 0;
}
int ioPauseRing(unsigned int, unsigned long) {
    dspPauseRingFile();
    return 0;
}
int ioResumeRing(unsigned int, unsigned long) {
    dspResumeRingFile();
    return 0;
}

// The table ends at DSP_IOCTL_RESUME_RING. An ioctl with a higher number needs this bound raised,
// or its entry would be stored past the array.
constexpr unsigned int kIoctlCount = DSP_IOCTL_RESUME_RING + 1;
const auto kIoctls = [] {
    // Zeroed, so a number without a handler stays null and dsp_ioctl can refuse it.
    std::array<IoctlFn, kIoctlCount> t{};
    t[DSP_IOCTL_START] = ioStart;
    t[DSP_IOCTL_STOP] = ioStop;
    t[DSP_IOCTL_SET_TRACE] = ioTrace;
    t[DSP_IOCTL_NOP] = ioNop;
    t[DSP_IOCTL_SLEEP] = ioSleep;
    t[DSP_IOCTL_WAKEUP] = ioWakeup;
    for (unsigned int c : {DSP_IOCTL_ADD_TIMER, DSP_IOCTL_DEL_TIMER, DSP_IOCTL_SET_TIMER, DSP_IOCTL_WAIT_TIMER,
                           DSP_IOCTL_ADD_TIMER_QUE, DSP_IOCTL_DEL_TIMER_QUE})
        t[c] = ktmIoctl;
    t[DSP_IOCTL_POLL] = ioPoll;
    t[DSP_IOCTL_SET_RINGFILE] = ioRingFile;
    t[DSP_IOCTL_STOP_RING] = ioStopRing;
    t[DSP_IOCTL_RESET_EGRESS_BUFF] = ioResetEgress;
    t[DSP_IOCTL_PAUSE_RING] = ioPauseRing;
    t[DSP_IOCTL_RESUME_RING] = ioResumeRing;
    return t;
}();

int dsp_ioctl(inode*, file*, unsigned int cmd, unsigned long arg) {
    // The bound is tested first, so the table is never indexed past its end.
    if (cmd >= kIoctlCount || !kIoctls[cmd])
        return kDspIoctlUnknownResult;
    DSP_DBG(D_STARTUP, 7, "ioctl %u %lx\n", cmd, arg);
    // cmd is passed on because the six timer ioctls share one handler.
    return kIoctls[cmd](cmd, arg);
}

// ---- open and release -------------------------------------------------------------
int dsp_open(inode*, file*) {
    unsigned long flags;
    local_irq_save(flags);
    int rc = 0;
    // Test and increment share one masked stretch, so two opens cannot both take the last place.
    if (g_holders >= kDspMaxHolders)
        rc = -EBUSY;
    else
        ++g_holders;
    local_irq_restore(flags);
    DSP_DBG(D_STARTUP, 7, "open: %d holders\n", g_holders);
    return rc;
}

int dsp_release(inode*, file*) {
    unsigned long flags;
    local_irq_save(flags);
    // Decided under the mask, so just one closer sees the count reach 0. Closing one of several
    // files leaves the DSP and the timer queues alone.
    bool last = --g_holders == 0;
    local_irq_restore(flags);
    if (last) {
        dspStop();
        ktmReleaseAll();
    }
    return 0;
}

const file_operations kDspFops = [] {
    file_operations f{};
    f.read = dsp_read;
    f.write = dsp_write;
    f.ioctl = dsp_ioctl;
    f.open = dsp_open;
    f.release = dsp_release;
    return f;
}();

miscdevice g_misc{kDspMiscMinor, "dsp", &kDspFops};

// ---- /proc/dsp ---------------------------------------------------------------------
ssize_t proc_read(file*, char* ubuf, size_t count, loff_t* pos) {
    char text[512];
    // The text is built afresh on each call and the position selects the part to copy. With 300
    // bytes of text and reads of 200, the calls return 200, 100 and then 0 for the end.
    size_t len = dspProcText(text, sizeof text);
    if (*pos < 0 || static_cast<size_t>(*pos) >= len)
        return 0;
    size_t n = len - static_cast<size_t>(*pos);
    if (n > count)
        n = count;
    if (copy_to_user(ubuf, text + *pos, n))
        return -EFAULT;
    *pos += static_cast<loff_t>(n);
    return static_cast<ssize_t>(n);
}

ssize_t proc_write(file*, const char* ubuf, size_t count, loff_t*) {
    char text[256];
    // One byte is kept for the terminator. A longer write is cut to 255 bytes, yet the full count
    // is returned so that the caller does not send the rest as a second command.
    size_t n = count < 255 ? count : 255;
    if (copy_from_user(text, ubuf, n))
        return -EFAULT;
    text[n] = '\0';
    dspProcCommand(text);
    return static_cast<ssize_t>(count);
}

const file_operations kProcFops = [] {
    file_operations f{};
    f.read = proc_read;
    f.write = proc_write;
    return f;
}();

// ---- load and unload ----------------------------------------------------------------
struct IrqReq {
    unsigned int irq;
    irq_handler_t fn;
    const char* name;
};
// dspInit requests these in order and freeIrqs releases the first n, so a partial failure gives
// back exactly what was granted.
const IrqReq kIrqs[] = {
    {kIrqDsp, dspIsr, "DSP Interrupt"},
    {kIrqDspMmuAbort, dspMmuAbortIsr, "DSP MMU ABORT"},
    {kIrqTcAbort, tcAbortIsr, "TC ABORT"},
};

void freeIrqs(size_t n) {
    // The &dsp_cb passed here must be the same pointer given to request_irq, which uses it to
    // identify the handler.
    for (size_t i = 0; i < n; ++i)
        free_irq(kIrqs[i].irq, &dsp_cb);
}

// Maps the hardware, allocates the external buffer, registers the device, then requests the
// interrupts and creates the proc node. Failures after the device is registered share one undo
// block at the end.
int dspInit() {
    for (RegBlock& b : g_regs) {
        b.base = static_cast<volatile uint8_t*>(ioremap(b.phys, b.size));
        if (!b.base) {
            printk("<3>dsp: no registers at %lx\n", b.phys);
            return -ENODEV;
        }
    }
    g_internal = static_cast<volatile uint8_t*>(ioremap(kDspInternalHost, kDspInternalSize));
    if (!g_internal) {
        printk("<3>dsp: no DSP memory at %lx\n", kDspInternalHost);
        return -ENODEV;
    }
    dsp_cb = DspCb{};
    dspDbgDefaults();
    g_holders = 0;
    g_irqsOn = false;
    dspTraceMask = 0;
    dsp_cb.extRaw = kmalloc(kDspExternalSize, GFP_KERNEL);
    if (!dsp_cb.extRaw) {
        printk("dsp: failed to reserve external memory !!\n");
        return -ENOMEM;
    }
    dsp_cb.extMem = static_cast<uint8_t*>(dsp_cb.extRaw);
    dsp_cb.extMemHalf = dsp_cb.extMem + kDspMmuPage;
    int rc = misc_register(&g_misc);
    if (rc < 0) {
        printk("<3>dsp: misc device %d not registered: %d\n", kDspMiscMinor, rc);
        kfree(dsp_cb.extRaw);
        return rc;
    }
    dspMmuSetup();
    // The wait queue and the rings are made ready before the lines are requested, because dspIsr
    // uses both.
    init_waitqueue_head(&dsp_cb.pollWq);
    dspRingInit();
    size_t got = 0;
    for (; got < sizeof kIrqs / sizeof kIrqs[0]; ++got) {
        rc = request_irq(kIrqs[got].irq, kIrqs[got].fn, SA_INTERRUPT, kIrqs[got].name, &dsp_cb);
        // got counts the lines granted so far: if the third is refused it is 2, and the undo block
        // frees only those two.
        if (rc < 0) {
            printk("<3>dsp: interrupt %u not granted: %d\n", kIrqs[got].irq, rc);
            break;
        }
    }
    if (rc == 0) {
        // A granted line is already enabled, so the flag has to say so; otherwise the first
        // dspStop would skip its disables.
        g_irqsOn = true;
        dsp_cb.proc = create_proc_entry("dsp", 0644, nullptr);
        if (!dsp_cb.proc) {
            printk("<3>dsp: /proc/dsp not created\n");
            rc = -ENOMEM;
        } else {
            dsp_cb.proc->proc_fops = &kProcFops;
        }
    }
    if (rc < 0) {
        freeIrqs(got);
        g_irqsOn = false;
        kapi_waitqueue_destroy(&dsp_cb.pollWq);
        misc_deregister(&g_misc);
        kfree(dsp_cb.extRaw);
        dsp_cb.extRaw = nullptr;
        return rc;
    }
    DSP_DBG(D_STARTUP, 6, "dsp driver loaded, external memory at %lx\n", virt_to_phys(dsp_cb.extMem));
    return 0;
}

void dspExit() {
    // Stops the DSP and disables the lines first, so nothing new comes in while the rest is taken
    // down.
    dspStop();
    // The lines go before the buffer their handlers touch.
    freeIrqs(sizeof kIrqs / sizeof kIrqs[0]);
    dspStopRingFile();
    ktmReleaseAll();
    misc_deregister(&g_misc);
    remove_proc_entry("dsp", nullptr);
    dsp_cb.proc = nullptr;
    // Destroyed after the handlers and the device are gone, since both dspIsr and dspPoll use it.
    kapi_waitqueue_destroy(&dsp_cb.pollWq);
    kfree(dsp_cb.extRaw);
    dsp_cb.extRaw = nullptr;
}

}  // namespace

// ---- shared with the other files ---------------------------------------------------
volatile uint8_t* dspAddrToHostAddr(uint32_t dspAddr, uint32_t len) {
    // Compares len with the space left, since dspAddr + len could wrap. For 0x41FFFC in the 128 KB
    // external buffer 4 bytes are left: a length of 4 passes and 8 is refused.
    if (dspAddr < kDspInternalSize && len <= kDspInternalSize - dspAddr)
        return g_internal + dspAddr;
    if (dspAddr >= kDspExternalBase && dspAddr - kDspExternalBase < kDspExternalSize &&
        len <= kDspExternalSize - (dspAddr - kDspExternalBase) && dsp_cb.extMem)
        return dsp_cb.extMem + (dspAddr - kDspExternalBase);
    printk("<3>dspAddrToHostAddr: invalid dsp addr %x\n", dspAddr);
    return nullptr;
}

int dspRead32(void* dst, uint32_t src, uint32_t len) {
    // Rounded before the range check, so the check covers just the bytes that move: a length of 7
    // moves 4, and one below 4 moves nothing.
    len &= ~3u;
    volatile uint8_t* p = dspAddrToHostAddr(src, len);
    if (!p) {
        DSP_DBG(D_IO, 3, "dspRead32 bad source addr src %x dst %x\n", src,
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(dst)));
        return -1;
    }
    auto* d = static_cast<uint8_t*>(dst);
    for (uint32_t i = 0; i < len; i += 4) {
        uint32_t w = readl(p + i);
        // memcpy lets dst have any alignment, while the DSP side is still read in whole 32-bit
        // accesses.
        std::memcpy(d + i, &w, 4);
    }
    return 0;
}

int dspWrite32(uint32_t dst, const void* src, uint32_t len) {
    len &= ~3u;
    volatile uint8_t* p = dspAddrToHostAddr(dst, len);
    if (!p) {
        DSP_DBG(D_IO, 3, "bad desination addr dst %x dst32 %x\n", dst, dst & ~3u);
        return -1;
    }
    const auto* s = static_cast<const uint8_t*>(src);
    for (uint32_t i = 0; i < len; i += 4) {
        uint32_t w;
        std::memcpy(&w, s + i, 4);
        writel(w, p + i);
    }
    return 0;
}

int dspRead16(uint32_t addr, uint16_t* v) {
    // Checks the whole host word around addr, then picks its half: 0x1002 lies in the word at
    // 0x1000 and passes 2 to dspU16HostOffset.
    volatile uint8_t* p = dspAddrToHostAddr(addr & ~3u, 4);
    if (!p) {
        printk("<3>dspRead16: bad dsp src addr %x \n", addr);
        return -1;
    }
    *v = readw(p + dspU16HostOffset(addr & 2u));
    return 0;
}

int dspWrite16(uint32_t addr, uint16_t v) {
    volatile uint8_t* p = dspAddrToHostAddr(addr & ~3u, 4);
    if (!p) {
        printk("<3>dspWrite16: bad dst addr %x\n", addr);
        return -1;
    }
    writew(v, p + dspU16HostOffset(addr & 2u));
    return 0;
}

// Reads the table in DSP memory on each call and keeps no copy, so DSP access must be open. An
// index past the table also gives 0.
uint32_t dspApiWord(uint32_t i) {
    if (!dsp_cb.apiTable || i >= kDspApiWords)
        return 0;
    return readl(dsp_cb.apiTable + 4 * i);
}

// Open and close do not nest: the first close ends access for everyone, so each pair must stay
// within one masked stretch.
void dspMpuiOpen() { clr32(kMpuiCtrl, kMpuiCtrlDspAccess); }
void dspMpuiClose() { set32(kMpuiCtrl, kMpuiCtrlDspAccess); }

// Puts the DSP in reset and disables its lines. It may be called again on a stopped DSP and from a
// handler, as the saved mask state is restored and dspIrqsOff does nothing the second time.
int dspStop() {
    unsigned long flags;
    local_irq_save(flags);
    dsp_cb.state &= ~DSP_RUNNING;
    dspIrqsOff();
    clr16(kArmRstct1, kRstct1DspRun);
    clr16(kArmRstct1, kRstct1DspEnable);
    set32(kUlpdDspReq, kUlpdDspReqBit);
    local_irq_restore(flags);
    return 0;
}

// Adds up iovec lengths until cap is reached, without advancing x. Lengths 100 and 50 with a
// residual count of 120 give 120.
long dspUioRoom(UioXfer& x, uint32_t cap) {
    // 64 bits wide because 100 + 0xFFFFFFFF would wrap to 99 in 32 bits.
    uint64_t room = 0;
    uio_iovec* iov = x.u.uio_iov;
    for (uint32_t i = 0; i < x.u.uio_iovcnt && room < cap; ++i) {
        uio_iovec v;
        if (copy_from_user(&v, iov + i, sizeof v))
            return -EFAULT;
        room += v.iov_len;
    }
    if (room > x.u.uio_resid)
        room = x.u.uio_resid;
    return static_cast<long>(room < cap ? room : cap);
}

long dspUioMove(UioXfer& x, void* kbuf, uint32_t n, bool toUser) {
    auto* k = static_cast<uint8_t*>(kbuf);
    uint32_t moved = 0;
    // Each pass either moves bytes or drops an empty iovec, so the loop ends. For n = 12 and two
    // iovecs of 8 bytes, the first pass moves 8 and the second 4, leaving 4 bytes in the second
    // iovec.
    while (moved < n && x.u.uio_resid > 0 && x.u.uio_iovcnt > 0) {
        uio_iovec v;
        if (copy_from_user(&v, x.u.uio_iov, sizeof v))
            return -EFAULT;
        uint32_t c = v.iov_len;
        if (c > n - moved)
            c = n - moved;
        if (c > x.u.uio_resid)
            c = x.u.uio_resid;
        if (c > 0) {
            unsigned long left = toUser ? copy_to_user(v.iov_base, k + moved, c)
                                        : copy_from_user(k + moved, v.iov_base, c);
            if (left)
                return -EFAULT;
            v.iov_base = static_cast<uint8_t*>(v.iov_base) + c;
            v.iov_len -= c;
            // The caller's own iovec is updated after each piece, so a later call with the same
            // descriptor goes on where this one stopped.
            if (copy_to_user(x.u.uio_iov, &v, sizeof v))
                return -EFAULT;
            moved += c;
            x.u.uio_offset += c;
            x.u.uio_resid -= c;
        }
        // Also skips iovecs that were empty from the start; without this a zero length would keep
        // the loop on the same entry.
        if (v.iov_len == 0) {
            ++x.u.uio_iov;
            --x.u.uio_iovcnt;
        }
    }
    return static_cast<long>(moved);
}

// Publishes the advanced pointer, count, offset and residual. It comes after the last move, since
// dspUioMove changes only the kernel copy of these fields.
int dspUioWriteBack(UioXfer& x) {
    if (copy_to_user(x.user, &x.u, sizeof x.u))
        return -EFAULT;
    return 0;
}

MODULE_PARM_INT(dspDbgMask)
module_init(dspInit);
module_exit(dspExit)
