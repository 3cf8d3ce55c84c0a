// The data paths between the media server and the DSP: the two mailboxes,
// ingress frames read from DSP memory, egress frames queued per channel and
// handed over from the DSP interrupt, and ring-file playback into the two
// ring blocks of the external memory. Callers hold the interrupt mask.
#include <cstring>

#include "dspchan_int.h"
#include "dspfw.h"

namespace {

// ---- egress rings ---------------------------------------------------------
constexpr uint32_t kEntryMax = kDspFrameHeaderSize + kDspFramePayloadMax;

// Delivery happens later than the write, so the entry keeps its own copy of the frame. Its
// descriptor and iovecs point into the entry itself, so copying an entry by value would leave them
// pointing at the old one.
struct EgressEntry {
    uio desc;             // the caller's descriptor, pointing at `iov`
    uio_iovec iov[2];     // header and payload inside `bytes`
    uint32_t resid;       // bytes of the frame (header + payload)
    uint8_t bytes[kEntryMax];
};

// writeIdx is the next entry to fill and readIdx the next to deliver. They are equal both when the
// ring is empty and when it is full; `stored` tells the two apart.
struct EgressRing {
    uint8_t writeIdx, readIdx;
    uint32_t stored;
    uint32_t emptyRequests;  // consecutive requests with no frame
    uint32_t concealCount;
    int lastFrameReq;        // -1 after a reset
    uint32_t ctrlAddr;       // 0: idle
    EgressEntry entry[kDspEgressRingFrames];
};
EgressRing egressRingBuf[kDspChannels];
bool storeFrameFlag = false;

// ---- ring-file playback ---------------------------------------------------------
struct RingSlot {
    uint8_t* buf;
    uint32_t size;
};
constexpr uint32_t kNoFile = 0xFFFFFFFFu;
// A null buf marks a free slot. One slot plays while the other can hold the file that follows.
RingSlot ringFileList[2];
int ringFileInUse = -1;           // the slot being played
uint32_t ringFilePlay = kNoFile;  // next byte to hand over; none when exhausted
uint32_t ringFileLen = 0;
uint32_t ringPlayTimeAccum = 0;
int ringPlaying = 1;
bool ringPlayStarted = false;
uint32_t dsp_codec_type = 0;
constexpr uint32_t ringPlayTime = kDspRingBlockData;
uint32_t dspRingFileCur = kDspRingBlockFirst;

unsigned lo32(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// Lays the bytes out most significant first, then stores them with a single 32-bit write:
// 0x12345678 is laid out as 12 34 56 78.
void putBe32(volatile uint8_t* p, uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v)};
    uint32_t w;
    std::memcpy(&w, b, 4);
    writel(w, p);
}

uint32_t getBe32(volatile uint8_t* p) {
    uint32_t w = readl(p);
    uint8_t b[4];
    std::memcpy(b, &w, 4);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
}

void setRingBuf(int slot);

// Leaves the block headers and dspRingFileCur alone, so the new file carries on in whichever block
// is due next and the alternation isn't disturbed.
void setNextRingBuf(int slot) {
    ringFileInUse = slot;
    ringFileLen = ringFileList[slot].size;
    ringFilePlay = 0;
    ringPlayTimeAccum = 0;
    printk("<7>setNextRingBuf: %x size %x \n", lo32(ringFileList[slot].buf), ringFileLen);
}

// Starts playback from scratch: both blocks are marked empty and linked to each other, and
// dspProcRingFile is called at once to fill the first.
void setRingBuf(int slot) {
    ringFileInUse = slot;
    ringFileLen = ringFileList[slot].size;
    ringFilePlay = 0;
    ringPlayTimeAccum = 0;
    volatile uint8_t* a = dspAddrToHostAddr(kDspRingBlockFirst, kDspRingBlockSize);
    volatile uint8_t* b = dspAddrToHostAddr(kDspRingBlockSecond, kDspRingBlockSize);
    if (a && b) {
        // A block starts with its byte count and the address of the block after it. A count of 0
        // is what dspProcRingFile takes as free to fill.
        putBe32(a, 0);
        putBe32(a + 4, kDspRingBlockSecond);
        putBe32(b, 0);
        putBe32(b + 4, kDspRingBlockFirst);
    }
    dspRingFileCur = kDspRingBlockFirst;
    printk("<7>setRingBuf: %x type %x size %x \n", lo32(ringFileList[slot].buf), dsp_codec_type, ringFileLen);
    dspProcRingFile();
}

// kfree ignores null, so releasing an empty slot is allowed; dspStopRingFile relies on that.
void releaseSlot(int slot) {
    kfree(ringFileList[slot].buf);
    ringFileList[slot] = RingSlot{};
}

}  // namespace

// ---- mailbox ------------------------------------------------------------------
int dspGetMsg(UioXfer& x) {
    // Gives 1 when more messages wait, 0 when this was the last, and a negative value when none
    // was handed over. "More" is judged by the write index read here, so a message that arrives
    // meanwhile shows up only on the next call.
    uint32_t ctrl = dspApiWord(kDspApiD2HCtrl), slots = dspApiWord(kDspApiD2HSlots);
    uint8_t c[sizeof(DspMboxCtrl)];
    if (dspRead32(c, ctrl, sizeof c) < 0) {
        DSP_DBG(D_MSG, 3, "dspGetMsg Failed\n");
        return -1;
    }
    uint16_t w = dspRecGet16(c, kMboxWriteIdx), r = dspRecGet16(c, kMboxReadIdx), n = dspRecGet16(c, kMboxSlots);
    // The indexes come from DSP memory. The check keeps the slot address inside the mailbox and
    // the later modulo from dividing by zero.
    if (n == 0 || r >= n || w >= n) {
        DSP_DBG(D_MSG, 3, "dspGetMsg Failed: indexes %u %u of %u slots\n", w, r, n);
        return -1;
    }
    if (r == w) {
        // Both an empty mailbox and a failed read return -1; the zero iovec count written back
        // marks the empty one.
        x.u.uio_iovcnt = 0;
        dspUioWriteBack(x);
        return -1;
    }
    uint8_t msg[kDspMsgSize];
    if (dspRead32(msg, slots + kDspMsgSize * r, kDspMsgSize) < 0)
        return -1;
    long moved = dspUioMove(x, msg, kDspMsgSize, true);
    if (moved < 0)
        return static_cast<int>(moved);  // left in the mailbox
    // Moving the read index frees the slot for reuse, so it comes after the copy. With 8 slots,
    // index 7 goes to 0.
    r = static_cast<uint16_t>((r + 1) % n);
    dspWrite16(ctrl + kMboxReadIdx, r);
    dspUioWriteBack(x);
    DSP_DBG(D_MSG, 7, "dspGetMsg: read %u write %u\n", r, w);
    return r != w ? 1 : 0;
}

int dspPutMsg(UioXfer& x) {
    uint32_t ctrl = dspApiWord(kDspApiH2DCtrl), slots = dspApiWord(kDspApiH2DSlots);
    uint8_t c[sizeof(DspMboxCtrl)];
    if (dspRead32(c, ctrl, sizeof c) < 0) {
        DSP_DBG(D_MSG, 3, "dspPutMsg Failed\n");
        return -1;
    }
    uint16_t w = dspRecGet16(c, kMboxWriteIdx), r = dspRecGet16(c, kMboxReadIdx), n = dspRecGet16(c, kMboxSlots);
    if (n == 0 || r >= n || w >= n) {
        DSP_DBG(D_MSG, 3, "dspPutMsg Failed: indexes %u %u of %u slots\n", w, r, n);
        return -1;
    }
    // One slot stays unused, because equal indexes already mean empty. With 8 slots, read 3 and
    // write 2 give (3 + 8 - 2) % 8 = 1, which is full.
    if ((r + n - w) % n == 1) {
        // The caller's message is not consumed: the overflow count in the control block goes up by
        // one and 11 is returned.
        dspWrite16(ctrl + kMboxOverflow, static_cast<uint16_t>(dspRecGet16(c, kMboxOverflow) + 1));
        return 11;
    }
    // Zeroed so that bytes the move leaves unfilled don't carry old stack contents to the DSP.
    uint8_t msg[kDspMsgSize] = {};
    long moved = dspUioMove(x, msg, kDspMsgSize, false);
    if (moved < 0)
        return static_cast<int>(moved);
    if (dspWrite32(slots + kDspMsgSize * w, msg, kDspMsgSize) < 0)
        return -1;
    // The new index publishes the slot, so it is written only after the whole message is in place.
    dspWrite16(ctrl + kMboxWriteIdx, static_cast<uint16_t>((w + 1) % n));
    dspUioWriteBack(x);
    if (dspDbgOn(D_MSG, 7)) {
        uint32_t words[4] = {};
        dspRead32(words, ctrl, sizeof words);
        DSP_DBG(D_MSG, 7, "DSP_IOTYPE_MSG @ \n");
        printk("%s%x: %08x %08x %08x %08x\n", level_str[7], ctrl, words[0], words[1], words[2], words[3]);
    }
    return 0;
}

// ---- ingress frames -------------------------------------------------------------
int dspGetFrame(UioXfer& x) {
    // The low 24 bits of the offset are the control block's address: 0x02001234 gives 0x001234.
    uint32_t ctrl = x.u.uio_offset & 0xFFFFFF;
    uint8_t c[sizeof(DspIngressCtrl)];
    if (dspRead32(c, ctrl, sizeof c) < 0)
        return -1;
    uint16_t r = dspRecGet16(c, kIngHostRead), w = dspRecGet16(c, kIngDspWrite);
    // Three buffers are used in turn. Equal indexes mean empty, so at most two frames wait at a
    // time.
    if (r > 2 || w > 2) {
        DSP_DBG(D_IO, 3, "dspGetFrame: indexes %u %u out of range\n", r, w);
        return -1;
    }
    if (r == w)
        return -1;
    uint32_t buf = dspRecGet32(c, kIngBuffers + 4 * r);
    uint8_t frame[kEntryMax];
    // The header is read alone first, because it holds the length that decides how much to read
    // next.
    if (dspRead32(frame, buf, kDspFrameHeaderSize) < 0)
        return -1;
    uint32_t len = dspRecGet16(frame, kFrameHdrLength);
    // The payload is rounded up to whole words, so 33 bytes count as 36. The length comes from DSP
    // memory, and the cap keeps the read inside `frame`.
    uint32_t n = ((len + 3) & ~3u) + kDspFrameHeaderSize;
    if (n > kEntryMax)
        n = kEntryMax;
    if (dspRead32(frame, buf, n) < 0)
        return -1;
    long moved = dspUioMove(x, frame, n, true);
    if (moved < 0)
        return static_cast<int>(moved);
    // Written after the move, so a frame that could not be handed over is offered again.
    r = static_cast<uint16_t>((r + 1) % 3);
    dspWrite16(ctrl + kIngHostRead, r);
    dspUioWriteBack(x);
    if (++dsp_cb.ingressReads % 1000 == 0)
        DSP_DBG(D_DEFAULT, 6, "INGRESS lateCount: %d\n", dspRecGet16(c, kIngLate));
    return r != w ? 1 : 0;
}

// ---- egress frames ------------------------------------------------------------
int dspStoreFrameToRingBuffer(UioXfer& x) {
    // The caller passes the channel number in uio_iovcnt. The descriptor has two iovecs, header
    // then payload, and the field is set to that count below.
    uint32_t ch = x.u.uio_iovcnt;
    if (ch >= kDspChannels) {
        DSP_DBG(D_IO, 3, "channel id out of range %d\n", ch);
        return -1;
    }
    x.u.uio_iovcnt = 2;
    uio_iovec iov[2];
    if (copy_from_user(iov, x.u.uio_iov, sizeof iov))
        return -EFAULT;
    EgressRing& ring = egressRingBuf[ch];
    // Larger than an entry, or a full ring: refused, the ring unchanged.
    if (iov[0].iov_len != kDspFrameHeaderSize || iov[1].iov_len > kDspFramePayloadMax) {
        DSP_DBG(D_IO, 3, "egress frame too large: header %u payload %u\n", iov[0].iov_len, iov[1].iov_len);
        return -EINVAL;
    }
    if (ring.stored >= kDspEgressRingFrames) {
        DSP_DBG(D_IO, 3, "egress ring %u full\n", ch);
        return -EINVAL;
    }
    uint32_t ctrl = x.u.uio_offset & 0xFFFFFF;
    // Tested before anything is stored, so the ring never takes on a control address that does not
    // map to host memory.
    if (!dspAddrToHostAddr(ctrl, sizeof(DspEgressCtrl)))
        return -1;
    // The entry is filled while writeIdx and `stored` are unchanged, so a failed copy leaves it
    // uncounted and the next frame reuses it.
    EgressEntry& e = ring.entry[ring.writeIdx];
    storeFrameFlag = true;
    bool ok = !copy_from_user(e.bytes, iov[0].iov_base, kDspFrameHeaderSize) &&
              !copy_from_user(e.bytes + kDspFrameHeaderSize, iov[1].iov_base, iov[1].iov_len);
    storeFrameFlag = false;
    if (!ok)
        return -EFAULT;
    e.desc = x.u;
    e.iov[0] = {e.bytes, kDspFrameHeaderSize, 0};
    e.iov[1] = {e.bytes + kDspFrameHeaderSize, iov[1].iov_len, 0};
    // Replaces the user's iovec pointer with the entry's own, which describes the copied bytes.
    e.desc.uio_iov = e.iov;
    uint32_t frame = kDspFrameHeaderSize + iov[1].iov_len;
    // The lower of the two limits what dspPutFrameToDsp may send: a 42-byte frame with a uio_resid
    // of 40 is cut to 40.
    e.resid = x.u.uio_resid < frame ? x.u.uio_resid : frame;
    ring.ctrlAddr = ctrl;
    ring.writeIdx = static_cast<uint8_t>((ring.writeIdx + 1) % kDspEgressRingFrames);
    ++ring.stored;
    dspUioWriteBack(x);
    return 0;
}

int dspEgressStatus(uint32_t channel) {
    if (channel >= kDspChannels)
        return -EINVAL;
    return static_cast<int>(egressRingBuf[channel].stored);
}

// Queued frames are dropped by clearing the counters; their bytes stay until overwritten. With
// ctrlAddr at 0, dspPutFrameToDsp returns at once until the next store. The channel isn't checked
// here, so it must be below kDspChannels.
void dspResetEgressRing(uint32_t channel) {
    unsigned long flags;
    local_irq_save(flags);
    EgressRing& r = egressRingBuf[channel];
    r.writeIdx = r.readIdx = 0;
    r.stored = r.emptyRequests = r.concealCount = 0;
    r.lastFrameReq = -1;
    r.ctrlAddr = 0;
    local_irq_restore(flags);
}

// Sends one frame at most per call. Once dspMpuiOpen has run, each way out has to pass
// dspMpuiClose.
void dspPutFrameToDsp(uint32_t channel) {
    EgressRing& ring = egressRingBuf[channel];
    if (!ring.ctrlAddr)
        return;
    dspMpuiOpen();
    uint8_t c[sizeof(DspEgressCtrl)];
    if (dspRead32(c, ring.ctrlAddr, sizeof c) < 0) {
        dspMpuiClose();
        return;
    }
    if (storeFrameFlag)
        DSP_DBG(D_DEFAULT, 6, "no frame to send %x : %d\n", dsp_cb.egressRefusals, storeFrameFlag);
    // The DSP has not yet taken the previous frame, so this one stays queued and only the refusal
    // is counted.
    if (dspRecGet16(c, kEgBusy) == 1) {
        ++dsp_cb.egressRefusals;
    } else if (ring.stored > 0) {
        ring.lastFrameReq = dspRecGet16(c, kEgFrameReq);
        EgressEntry& e = ring.entry[ring.readIdx];
        // The requested length is rounded up to whole words before the header is added: 30 becomes
        // 32. The cap at resid keeps bytes beyond the stored frame from being sent.
        uint32_t n = ((dspRecGet16(c, kEgFrameLen) + 3u) & ~3u) + kDspFrameHeaderSize;
        if (n > e.resid)
            n = e.resid;
        // The data goes first and the busy mark second, so the mark never announces a half-written
        // buffer. If the write fails, the frame stays at readIdx for the next request.
        if (dspWrite32(dspRecGet32(c, kEgBuffer), e.bytes, n) == 0) {
            dspWrite16(ring.ctrlAddr + kEgBusy, 1);
            if (++dsp_cb.egressDeliveries % 1000 == 0)
                DSP_DBG(D_DEFAULT, 6, "EGRESS lateCount: %d ConcealCount: %d frameReqCount: %d \n",
                        dspRecGet16(c, kEgLate), ring.concealCount, ring.lastFrameReq);
            ring.readIdx = static_cast<uint8_t>((ring.readIdx + 1) % kDspEgressRingFrames);
            --ring.stored;
        }
    } else if (++ring.emptyRequests == 2) {
        ring.emptyRequests = 0;
        ++ring.concealCount;
    }
    dspMpuiClose();
}

DspRingStats dspRingStats(uint32_t channel) {
    const EgressRing& r = egressRingBuf[channel];
    return {r.stored, r.emptyRequests, r.concealCount, r.lastFrameReq, r.ctrlAddr};
}

// ---- ring files ---------------------------------------------------------------------
void dspRingInit() {
    for (uint32_t ch = 0; ch < kDspChannels; ++ch)
        dspResetEgressRing(ch);
    storeFrameFlag = false;
    // Forgets the buffers without kfree, so call this only while the slots hold none, for example
    // after dspStopRingFile.
    for (RingSlot& s : ringFileList)
        s = RingSlot{};
    ringFileInUse = -1;
    ringFilePlay = kNoFile;
    ringFileLen = ringPlayTimeAccum = 0;
    ringPlaying = 1;
    ringPlayStarted = false;
    dsp_codec_type = 0;
    dspRingFileCur = kDspRingBlockFirst;
}

// Returns the size stored, 0 for a null data pointer, -1 when both slots are taken or the size or
// memory won't do, and -EFAULT on a failed copy.
int dspSetRingFile(unsigned long arg) {
    DspRingFile rf;
    if (copy_from_user(&rf, reinterpret_cast<void*>(arg), sizeof rf))
        return -EFAULT;
    unsigned long flags;
    local_irq_save(flags);
    int rc = -1;
    int slot = -1;
    if (!ringFileList[0].buf) {
        slot = 0;
        printk("<7>using file list 0 %x\n", lo32(ringFileList[0].buf));
    } else if (!ringFileList[1].buf) {
        slot = 1;
        printk("<7>using file list 1 %x\n", lo32(ringFileList[1].buf));
    } else {
        printk("<4>both file list are used \n");
    }
    bool newPlayback = false;
    if (slot >= 0) {
        dsp_codec_type = rf.codec;
        uint32_t size = rf.sizeOrBlock;
        uint8_t* buf = nullptr;
        if (!rf.data) {
            printk("<0>ringFileIn=0 !!!\n");
            rc = 0;
        } else if (size == 0 || size > kDspRingFileMax || !(buf = static_cast<uint8_t*>(kmalloc(size, GFP_ATOMIC)))) {
            printk("no buffer for ringer file \n");
        } else if (copy_from_user(buf, rf.data, size)) {
            kfree(buf);
            rc = -EFAULT;
        } else {
            ringFileList[slot] = {buf, size};
            printk("<7>store block to list %x filePtr %x size %x\n", slot, lo32(buf), size);
            // The first file starts the DSP's blocks afresh. If playback had started but ran out
            // of data, the file takes over at the next block. Otherwise it waits in its slot until
            // dspProcRingFile finishes the current one.
            if (!ringPlayStarted) {
                ringPlayStarted = true;
                setRingBuf(slot);
                newPlayback = true;
            } else if (ringFilePlay == kNoFile) {
                setNextRingBuf(slot);
            }
            rc = static_cast<int>(size);
        }
    }
    local_irq_restore(flags);
    if (newPlayback) {
        // Only a fresh start reports the first block's address, written over the first word of the
        // caller's record.
        uint32_t first = kDspRingBlockFirst;
        if (copy_to_user(reinterpret_cast<void*>(arg), &first, sizeof first))
            return -EFAULT;
    }
    return rc;
}

// Fills one block at most and returns its byte count, or 0 when nothing is playing, playback is
// paused or the block is still in use.
int dspProcRingFile() {
    if (ringFileInUse < 0 || ringFilePlay == kNoFile || !ringPlaying)
        return 0;
    volatile uint8_t* blk = dspAddrToHostAddr(dspRingFileCur, kDspRingBlockSize);
    if (!blk || getBe32(blk) != 0)
        return 0;
    // Full blocks until the rest fits in one: a file of two and a half blocks goes out as full,
    // full, half.
    uint32_t size = ringPlayTimeAccum + ringPlayTime < ringFileLen ? ringPlayTime : ringFileLen - ringPlayTimeAccum;
    ringPlayTimeAccum += ringPlayTime;
    const uint8_t* src = ringFileList[ringFileInUse].buf + ringFilePlay;
    volatile uint8_t* data = blk + 8;
    for (uint32_t i = 0; i + 4 <= size; i += 4) {
        uint8_t b[4];
        // Swaps the two bytes of each 16-bit sample, so 11 22 33 44 becomes 22 11 44 33.
        if (dsp_codec_type == kDspRingCodecLinear16) {
            b[0] = src[i + 1];
            b[1] = src[i];
            b[2] = src[i + 3];
            b[3] = src[i + 2];
        } else {
            std::memcpy(b, src + i, 4);
        }
        uint32_t w;
        std::memcpy(&w, b, 4);
        writel(w, data + i);
    }
    // The loop above stops at a multiple of 4, so a size of 10 leaves bytes 8 and 9 to be written
    // singly.
    if (dsp_codec_type != kDspRingCodecLinear16) {
        for (uint32_t i = size & ~3u; i < size; ++i)
            writeb(src[i], data + i);
    }
    printk("<7>dspProcRingFile: block %x %u bytes\n", dspRingFileCur, size);
    // A nonzero count marks the block as filled, so it must follow the data.
    putBe32(blk, size);
    ringFilePlay += size;
    // Can't wrap below zero, since dspSetRingFile refuses empty files.
    if (ringFilePlay >= ringFileLen - 1) {
        int done = ringFileInUse, next = 1 - done;
        printk("<7>dspRingPlay free %x play next file %x\n", lo32(ringFileList[done].buf), lo32(ringFileList[next].buf));
        // The file's bytes are already in the blocks, so its buffer can go and the slot is free
        // for another file.
        releaseSlot(done);
        if (ringFileList[next].buf) {
            setNextRingBuf(next);
        } else {
            ringFileInUse = -1;
            ringFilePlay = kNoFile;
        }
    }
    // Follows the links that setRingBuf wrote, so host and DSP visit the blocks in the same order.
    dspRingFileCur = dspRingFileCur == kDspRingBlockFirst ? kDspRingBlockSecond : kDspRingBlockFirst;
    return static_cast<int>(size);
}

// Also lifts a pause. Clearing ringPlayStarted makes the next file go through setRingBuf, which
// resets both blocks.
void dspStopRingFile() {
    unsigned long flags;
    local_irq_save(flags);
    releaseSlot(0);
    releaseSlot(1);
    ringPlaying = 1;
    ringFileInUse = -1;
    ringFilePlay = kNoFile;
    ringPlayStarted = false;
    local_irq_restore(flags);
}

// The ring interrupt reads the flag: changed with interrupts off like the rest of the ring state.
void dspPauseRingFile() {
    unsigned long flags;
    local_irq_save(flags);
    ringPlaying = 0;
    local_irq_restore(flags);
}
void dspResumeRingFile() {
    unsigned long flags;
    local_irq_save(flags);
    ringPlaying = 1;
    local_irq_restore(flags);
}
