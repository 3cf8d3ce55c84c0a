/*
 * Simulates a DSP coprocessor for host code that drives it through memory-mapped registers and
 * shared internal memory. Register writes load the MMU and move the DSP in and out of reset, while
 * a timer that fires each jiffy completes the boot handshake and then exchanges mailbox messages,
 * speech-style frames and playback ring data with the host. State lives in one Core behind g,
 * created by dspCore_attach and freed by dspCore_detach, and the public functions take the
 * interrupt mask before touching its fields. Helpers ending in Locked expect that mask to be held
 * already. An optional set of firmware callbacks replaces the built-in start acknowledgement and
 * ring playback.
 */
#include "dsp_core.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <sstream>

#include "dspfw.h"
#include "dsphw.h"
#include "kapi.h"
#include "reg_log.h"

namespace {

// These limits bound the history kept for inspection. A full message or frame list drops its
// oldest entry, while the ring recording stops growing and keeps what came first.
constexpr size_t kKeepMessages = 1024;
constexpr size_t kKeepFrames = 256;
constexpr size_t kKeepRing = 4u << 20;
constexpr uint16_t kMaxCount = 0xFFFF;

struct Tlb {
    uint32_t camH, camL, ramH, ramL;
};

struct Core {
    // Owned by the Core: allocated zeroed in dspCore_attach, mapped for the host as well, and
    // freed in dspCore_detach.
    uint8_t* mem = nullptr;
    bool powered = true;
    DspCorePhase phase = DSP_CORE_RESET;
    uint16_t ckctl = 0, idlect1 = 0, idlect2 = 0, rstct1 = 0;
    // The access bit starts set, so the first write that clears it already counts in mpuiOpens.
    uint32_t mpuiCtrl = kMpuiCtrlDspAccess, bootCfg = 0, apiCfg = 0, tipb = 0, ulpd = 0;
    uint16_t ulpdOther[0x80] = {};  // the other ULPD registers (16-bit), as written
    uint32_t mmuCntl = 0, faultH = 0, faultL = 0, faultSt = 0, lock = 0, camH = 0, camL = 0, ramH = 0, ramL = 0;
    Tlb tlb[kDspMmuEntries] = {};
    uint32_t tcStatus = 0, tcAddr = 0;
    uint16_t dspIdlect1 = 0, dspIdlect2 = 0, mailbox = 0;
    bool silentStub = false, held = false, idleKnob = false;
    uint32_t mpuiOpens = 0, mailboxWrites = 0, ticks = 0, mmuAborts = 0, tcAborts = 0, unmapped = 0, ringBlocks = 0;
    uint32_t api[kDspApiWords] = {};
    std::vector<DspMsg> hostMsgs;
    // An egress entry holds a frame header followed by its payload without padding. An ingressQ
    // entry holds payload alone, as fillIngress builds the header at delivery.
    std::deque<std::vector<uint8_t>> egress[kDspChannels];
    std::deque<std::vector<uint8_t>> ingressQ[kDspChannels];
    std::vector<uint8_t> ringPlayed;
    // ringPos counts data bytes already consumed in the current block, not including the block's
    // 8-byte header.
    uint32_t ringBlock = kDspRingBlockFirst, ringPos = 0;
    timer_list tick;
    // Null selects the built-in behaviour. The table is borrowed, so it and fwCtx must stay valid
    // until dspCore_setFirmware replaces them.
    const DspFirmwareOps* fw = nullptr;
    void* fwCtx = nullptr;
};
Core* g = nullptr;  // the attached DSP; its fields are guarded by the interrupt mask

// Restores the saved interrupt state instead of simply enabling interrupts, so an inner scope does
// not unmask them while an outer one is still active.
struct Masked {
    unsigned long f;
    Masked() { local_irq_save(f); }
    ~Masked() { local_irq_restore(f); }
};

bool clocked() { return (g->ckctl & kCkctlDspClock) && kapi_ck_enabled(kCkDsp); }
// A DSP that is still in reset or in its stub counts as idle, as does one without a clock. The
// knob can force idle on but cannot hide these other causes.
bool idleBit() { return g->phase != DSP_CORE_RUNNING || !clocked() || g->idleKnob; }

// Ring block headers are big-endian whatever the machine running this: the bytes 00 00 01 40 read
// as 0x140.
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void putBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The low two bits pick the size: 0 is 1 MB, 1 is 64 KB, 2 is 4 KB and 3 is 1 KB. The mask keeps
// the index inside the table.
uint32_t pageSize(uint32_t camL) {
    static const uint32_t kSizes[4] = {0x100000, 0x10000, 0x1000, 0x400};
    return kSizes[camL & 3];
}

// A DSP address as the DSP reaches it: internal memory, or the MMU's
// translation to a physical block. An address no entry maps is an MMU
// fault; one mapped to no memory reads nothing.
uint8_t* translate(uint32_t addr, uint32_t len, bool fault) {
    // Testing addr first keeps the subtraction from wrapping, and comparing len with the remainder
    // avoids an overflow in addr + len.
    if (addr < kDspInternalSize && len <= kDspInternalSize - addr)
        return g->mem + addr;
    if (g->mmuCntl & 2) {
        for (const Tlb& e : g->tlb) {
            if (!(e.camL & kDspMmuCamValid))
                continue;
            uint32_t va = dspMmuCamAddr(e.camH, e.camL), size = pageSize(e.camL);
            // The whole range must fit in one page, since a single pointer is returned. In a 4 KB
            // page, offset 0xFF0 leaves 0x10 bytes, so a len of 0x20 does not match and the search
            // goes on.
            if (addr < va || addr - va >= size || len > size - (addr - va))
                continue;
            // ramH gives the upper 16 address bits and ramL bits 10 to 15. With ramH 0x1000, ramL
            // 0x2400 and an offset of 0x10 into the page, the result is 0x10002410.
            unsigned long pa = (static_cast<unsigned long>(e.ramH) << 16 | (e.ramL & 0xFC00)) + (addr - va);
            auto* p = static_cast<uint8_t*>(kapi_phys_resolve(pa, len));
            if (!p)
                ++g->unmapped;
            return p;
        }
    }
    // Callers that merely probe an address pass false and get null with no fault registers changed
    // and no interrupt raised.
    if (fault) {
        g->faultH = addr >> 16;
        g->faultL = addr & 0xFFFF;
        g->faultSt = 1;
        ++g->mmuAborts;
        kapi_irq_raise(kIrqDspMmuAbort);
    }
    return nullptr;
}

// Memory, the TLB and the queued frames survive a reset; dspCore_setPower clears the first two
// itself when power goes off.
void resetDsp() {
    g->phase = DSP_CORE_RESET;
    g->ringBlock = kDspRingBlockFirst;
    g->ringPos = 0;
}

void releaseReset() {
    if (!g->powered)
        return;
    // The host has to place the stub in internal memory before it releases reset. Without the
    // magic the phase stays at NO_STUB, which tick ignores, until another reset.
    if (std::memcmp(g->mem + kDspStubAddr, kDspStubMagic, sizeof kDspStubMagic) != 0) {
        g->phase = DSP_CORE_NO_STUB;
        return;
    }
    g->phase = DSP_CORE_STUB;
    // A silent stub still reaches the STUB phase but never announces itself, which lets a host's
    // wait for the ready word run into its timeout. The handshake is still accepted if the host
    // writes its own word anyway.
    if (!g->silentStub)
        dspRecSet16(g->mem, kDspHandshakeAddr, kDspStubReady);
}

bool inInternal(uint32_t addr, uint32_t len) { return addr < kDspInternalSize && len <= kDspInternalSize - addr; }

// The address comes from the table that startFirmware copies out of DSP memory, so it is
// range-checked here and callers must handle null.
uint8_t* mboxCtrl(bool toHost) {
    uint32_t a = g->api[toHost ? kDspApiD2HCtrl : kDspApiH2DCtrl];
    return inInternal(a, sizeof(DspMboxCtrl)) ? g->mem + a : nullptr;
}

// Returns -EIO when the DSP is not running or the mailbox layout is unusable, and -EAGAIN when the
// ring is full, in which case nothing has been written and the caller may retry.
int sendLocked(const DspMsg& m) {
    if (g->phase != DSP_CORE_RUNNING)
        return -EIO;
    uint8_t* c = mboxCtrl(true);
    uint32_t slots = g->api[kDspApiD2HSlots];
    if (!c)
        return -EIO;
    uint16_t w = dspRecGet16(c, kMboxWriteIdx), r = dspRecGet16(c, kMboxReadIdx), n = dspRecGet16(c, kMboxSlots);
    if (n == 0 || w >= n || !inInternal(slots, kDspMsgSize * n))
        return -EIO;
    // One slot stays unused so that equal indexes can mean empty. With n = 8, r = 0 and w = 7 the
    // result is (0 + 8 - 7) % 8 = 1, which is full; adding n keeps the difference positive when w
    // is ahead of r.
    if ((r + n - w) % n == 1)
        return -EAGAIN;
    // The slot is filled before the write index moves, and the interrupt comes last, so a host
    // that sees the new index finds a complete message.
    std::memcpy(g->mem + slots + kDspMsgSize * w, &m, sizeof m);
    dspRecSet16(c, kMboxWriteIdx, static_cast<uint16_t>((w + 1) % n));
    kapi_irq_raise(kIrqDsp);
    return 0;
}

// Runs from tick once the host has answered the stub. The table of mailbox addresses is read first
// because mboxCtrl and sendLocked depend on it.
void startFirmware() {
    for (uint32_t i = 0; i < kDspApiWords; ++i)
        g->api[i] = dspRecGet32(g->mem, kDspFwEntry + 4 * i);
    for (uint32_t ch = 0; ch < kDspChannels; ++ch) {
        uint8_t* e = g->mem + dspCore_egressCtrl(ch);
        // Zeroing puts the busy flag, indexes and counters at their starting values before the
        // buffer addresses are filled in.
        std::memset(e, 0, sizeof(DspEgressCtrl));
        dspRecSet16(e, kEgFrameLen, static_cast<uint16_t>(kDspFramePayloadMax));
        dspRecSet32(e, kEgBuffer, kDspCoreEgressBuf + 0x300 * ch);
        uint8_t* in = g->mem + dspCore_ingressCtrl(ch);
        std::memset(in, 0, sizeof(DspIngressCtrl));
        for (uint32_t b = 0; b < 3; ++b)
            dspRecSet32(in, kIngBuffers + 4 * b,
                        kDspCoreIngressBuf + kDspCoreIngressChStride * ch + kDspCoreIngressBufStride * b);
        // Recorded egress belongs to the previous run and is dropped. Payloads waiting in ingressQ
        // are kept and go out once the firmware runs.
        g->egress[ch].clear();
    }
    // Must precede the callback and the acknowledgement, because sendLocked refuses to send in any
    // other phase.
    g->phase = DSP_CORE_RUNNING;
    g->idleKnob = false;
    if (g->fw) {
        if (g->fw->started)
            g->fw->started(g->fwCtx);
        return;
    }
    DspMsg ack{};
    ack.magic = kDspMsgMagic;
    // The length covers 16 bytes ahead of the payload plus the 6 payload bytes, while w3 carries
    // the payload size alone. The send command computes both the same way.
    ack.length = 16 + 6;
    ack.w0 = kDspStartAck;
    ack.w2 = kDspObjectDsp;
    ack.w3 = 6;
    ack.payload[0] = 1;
    ack.payload[2] = kDspFwVersionWord;
    sendLocked(ack);
}

void takeHostMessages() {
    uint8_t* c = mboxCtrl(false);
    uint32_t slots = g->api[kDspApiH2DSlots];
    if (!c)
        return;
    uint16_t n = dspRecGet16(c, kMboxSlots);
    if (n == 0 || !inInternal(slots, kDspMsgSize * n))
        return;
    // At most n messages are taken per call. A write index outside the ring would never equal r,
    // and without this bound the loop would keep circling and stall the tick.
    for (int guard = 0; guard < n; ++guard) {
        uint16_t w = dspRecGet16(c, kMboxWriteIdx), r = dspRecGet16(c, kMboxReadIdx);
        if (r == w || r >= n)
            return;
        DspMsg m;
        std::memcpy(&m, g->mem + slots + kDspMsgSize * r, sizeof m);
        if (g->hostMsgs.size() >= kKeepMessages)
            g->hostMsgs.erase(g->hostMsgs.begin());
        g->hostMsgs.push_back(m);
        if (g->fw && g->fw->hostMessage)
            g->fw->hostMessage(g->fwCtx, m);
        // The slot is given back only after the message has been copied and the callback has
        // returned. The index wraps, so with n = 8 a read index of 7 becomes 0.
        dspRecSet16(c, kMboxReadIdx, static_cast<uint16_t>((r + 1) % n));
    }
}

// Sticks at 0xFFFF instead of wrapping, so a long run cannot make a counter look small again.
void bump16(uint8_t* rec, size_t off) {
    uint16_t v = dspRecGet16(rec, off);
    if (v < kMaxCount)
        dspRecSet16(rec, off, static_cast<uint16_t>(v + 1));
}

// Requests one frame per channel on each tick and collects the one the host has marked ready by
// setting busy to 1.
void takeEgress() {
    for (uint32_t ch = 0; ch < kDspChannels; ++ch) {
        uint8_t* c = g->mem + dspCore_egressCtrl(ch);
        bump16(c, kEgFrameReq);
        // No frame was ready in time: the miss is counted and the buffer is left untouched for a
        // later tick.
        if (dspRecGet16(c, kEgBusy) != 1) {
            bump16(c, kEgLate);
            continue;
        }
        uint32_t buf = dspRecGet32(c, kEgBuffer);
        // The header is mapped on its own first, because the full size is not known until its
        // length field has been read.
        const uint8_t* hdr = translate(buf, kDspFrameHeaderSize, false);
        if (hdr) {
            // The length is written by the host, so it is capped before it sizes the copy.
            uint32_t len = std::min<uint32_t>(dspRecGet16(hdr, kFrameHdrLength), kDspFramePayloadMax);
            // The payload is rounded up to whole 32-bit words, so a length of 5 needs 8 bytes
            // mapped. The recorded frame and the callback still get just the 5.
            uint32_t n = kDspFrameHeaderSize + ((len + 3) & ~3u);
            if (const uint8_t* f = translate(buf, n, false)) {
                if (g->egress[ch].size() >= kKeepFrames)
                    g->egress[ch].pop_front();
                g->egress[ch].emplace_back(f, f + kDspFrameHeaderSize + len);
                if (g->fw && g->fw->egressFrame)
                    g->fw->egressFrame(g->fwCtx, ch, f, kDspFrameHeaderSize + len);
            }
        }
        // Hands the buffer back to the host even when it could not be translated; otherwise the
        // channel would stay busy with a frame that cannot be read.
        dspRecSet16(c, kEgBusy, 0);
    }
}

// Places a frame in a ring of three buffers, of which at most two can wait for the host. The
// caller must have checked ch and len.
int writeIngressLocked(uint32_t ch, const DspFrameHeader& h, const uint8_t* payload, size_t len) {
    uint8_t* c = g->mem + dspCore_ingressCtrl(ch);
    uint16_t w = dspRecGet16(c, kIngDspWrite), r = dspRecGet16(c, kIngHostRead);
    if (w > 2)
        w = 0;
    // With w = 2 the next index is 0, so a host read index of 0 means the ring is full.
    uint16_t next = static_cast<uint16_t>((w + 1) % 3);
    if (next == r) {  // the host has not read the ring: this frame is late
        bump16(c, kIngLate);
        return -EAGAIN;
    }
    uint32_t buf = dspRecGet32(c, kIngBuffers + 4 * w);
    uint8_t* f = translate(buf, static_cast<uint32_t>(kDspFrameHeaderSize + len), false);
    if (!f)
        return -EIO;
    DspFrameHeader hh = h;
    // The length field always follows the actual payload, whatever the caller put in its header.
    hh.length = static_cast<uint16_t>(len);
    std::memcpy(f, &hh, sizeof hh);
    std::memcpy(f + sizeof hh, payload, len);
    // Moved last, so the host does not see the index before the frame is in place. The -EIO path
    // leaves it unchanged and the buffer is reused.
    dspRecSet16(c, kIngDspWrite, next);
    return 0;
}

// Delivers at most one queued payload per channel and tick.
void fillIngress() {
    for (uint32_t ch = 0; ch < kDspChannels; ++ch) {
        if (g->ingressQ[ch].empty())
            continue;
        const std::vector<uint8_t>& p = g->ingressQ[ch].front();
        DspFrameHeader h{};
        // The timestamp advances by 160 per tick, so a frame written on the third tick carries
        // 480.
        h.time = g->ticks * 160;
        // Just a full ring keeps the payload queued. One that fails because its buffer cannot be
        // translated is dropped, so it does not block those behind it.
        if (writeIngressLocked(ch, h, p.data(), p.size()) == -EAGAIN)
            continue;  // kept for the next tick
        g->ingressQ[ch].pop_front();
    }
}

// Consumes data from the playback ring and returns the byte count. A block is a big-endian byte
// count, the address of the next block, then data from offset 8. One call reads from a single
// block, so it can return less than max; a null out consumes and records without copying.
size_t ringReadLocked(uint8_t* out, size_t max) {
    // The one translation that asks for a fault: an unmapped ring block raises the MMU abort
    // interrupt, as a real access by the DSP would.
    uint8_t* blk = translate(g->ringBlock, 8, true);
    if (!blk)
        return 0;
    uint32_t count = be32(blk);
    if (count == 0) {
        // The host starts a playback with the first block: follow it there.
        uint32_t other = be32(blk + 4);
        uint8_t* ob = translate(other, 8, false);
        if (!ob || be32(ob) == 0)
            return 0;
        g->ringBlock = other;
        g->ringPos = 0;
        blk = ob;
        count = be32(blk);
    }
    count = std::min(count, kDspRingBlockData);
    // The inner min yields zero bytes instead of wrapping if the host has lowered count below
    // ringPos. With count 300, ringPos 200 and max 160, the call takes 100 bytes.
    uint32_t n = std::min(static_cast<uint32_t>(std::min<size_t>(max, kDspRingBlockData)),
                          count - std::min(count, g->ringPos));
    const uint8_t* d = translate(g->ringBlock + 8 + g->ringPos, n, false);
    if (d) {
        if (out)
            std::memcpy(out, d, n);
        // Past the limit, data is still played and the position still moves; it is just no longer
        // recorded.
        if (g->ringPlayed.size() + n <= kKeepRing)
            g->ringPlayed.insert(g->ringPlayed.end(), d, d + n);
    } else {
        n = 0;
    }
    g->ringPos += n;
    if (g->ringPos >= count) {
        // A zero count tells the host that the block is free to refill. Reading then continues at
        // the linked block from its first data byte.
        putBe32(blk, 0);
        ++g->ringBlocks;
        g->ringBlock = be32(blk + 4);
        g->ringPos = 0;
    }
    return n;
}

void playRing() { ringReadLocked(nullptr, kDspCoreRingBytesPerTick); }

void tick(unsigned long) {
    // Rearmed before the early returns, since otherwise a tick without power or clock would be the
    // last one.
    mod_timer(&g->tick, jiffies + 1);
    if (!g->powered || !clocked())
        return;
    if (g->phase == DSP_CORE_STUB) {
        if (dspRecGet16(g->mem, kDspHandshakeAddr) == kDspHostReady)
            startFirmware();
        return;
    }
    // Holding freezes the running firmware completely, including the tick counter and its
    // interrupt. It does not stop the stub handshake above.
    if (g->phase != DSP_CORE_RUNNING || g->held)
        return;
    ++g->ticks;
    takeHostMessages();
    takeEgress();
    fillIngress();
    // With callbacks installed the ring is left to them, to be read through dspCore_ringRead;
    // playing it here too would consume the data twice.
    if (!g->fw)
        playRing();
    if (g->fw && g->fw->tick)
        g->fw->tick(g->fwCtx);
    // Checked again because a firmware callback may have taken the DSP out of the running phase
    // during this tick.
    if (g->phase == DSP_CORE_RUNNING)
        kapi_irq_raise(kIrqDsp);
}

// ---- registers ------------------------------------------------------------
uint32_t regRead(void* ctx, unsigned long off, int) {
    Masked m;
    // dspCore_attach registers each block with its own base address as ctx, so adding the offset
    // gives the full register address and one switch serves every block.
    unsigned long a = reinterpret_cast<unsigned long>(ctx) + off;
    switch (a) {
    case kMpuiCtrl: return g->mpuiCtrl;
    case kMpuiDspBootConfig: return g->bootCfg;
    case kMpuiDspApiConfig: return g->apiCfg;
    case kTipbDspConfig: return g->tipb;
    case kArmCkctl: return g->ckctl;
    case kArmIdlect1: return g->idlect1;
    case kArmIdlect2: return g->idlect2;
    case kArmRstct1: return g->rstct1;
    // Computed at each read, so it follows the phase, the clock and the knob without being stored.
    case kArmSysst: return idleBit() ? kSysstDspIdle : 0u;
    case kUlpdDspReq: return g->ulpd;
    case kDspMmuCntl: return g->mmuCntl;
    case kDspMmuFaultAdH: return g->faultH;
    case kDspMmuFaultAdL: return g->faultL;
    case kDspMmuFaultSt: return g->faultSt;
    case kDspMmuLock: return g->lock;
    case kDspMmuCamH: return g->camH;
    case kDspMmuCamL: return g->camL;
    case kDspMmuRamH: return g->ramH;
    case kDspMmuRamL: return g->ramL;
    case kTcAbortStatus: return g->tcStatus;
    case kTcAbortAddr: return g->tcAddr;
    case kMailboxMpuToDsp: return g->mailbox;
    case kDspIdlect1: return g->dspIdlect1;
    case kDspIdlect2: return g->dspIdlect2;
    // The subtraction is unsigned, so addresses below the base wrap to large values and fail the
    // test. Registers are 16 bits wide, hence byte offset 0x24 is index 0x12. Other unknown
    // addresses read as zero.
    default: return a - kUlpdBase < 0x100 ? g->ulpdOther[(a - kUlpdBase) / 2] : 0u;
    }
}

void regWrite(void* ctx, unsigned long off, int width, uint32_t v) {
    Masked m;
    unsigned long a = reinterpret_cast<unsigned long>(ctx) + off;
    if (a - kUlpdBase < 0x100)
        regLog_write(a, width, v);
    auto v16 = static_cast<uint16_t>(v);
    switch (a) {
    case kMpuiCtrl:
        // Counts transitions from set to clear, so repeated writes with the bit already clear add
        // nothing.
        if ((g->mpuiCtrl & kMpuiCtrlDspAccess) && !(v & kMpuiCtrlDspAccess))
            ++g->mpuiOpens;
        g->mpuiCtrl = v;
        break;
    case kMpuiDspBootConfig: g->bootCfg = v; break;
    case kMpuiDspApiConfig: g->apiCfg = v; break;
    case kTipbDspConfig: g->tipb = v; break;
    case kArmCkctl: g->ckctl = v16; break;
    case kArmIdlect1: g->idlect1 = v16; break;
    case kArmIdlect2: g->idlect2 = v16; break;
    case kArmRstct1: {
        uint16_t old = g->rstct1;
        g->rstct1 = v16;
        // Clearing the run bit resets the DSP on each such write. Starting needs the run bit to go
        // from 0 to 1 with the enable bit set in the same value; adding enable after run is
        // already set does not start it.
        if (!(v16 & kRstct1DspRun))
            resetDsp();
        else if (!(old & kRstct1DspRun) && (v16 & kRstct1DspEnable))
            releaseReset();
        break;
    }
    case kUlpdDspReq: g->ulpd = v; break;
    case kDspMmuCntl: g->mmuCntl = v; break;
    case kDspMmuLock: g->lock = v; break;
    case kDspMmuCamH: g->camH = v; break;
    case kDspMmuCamL: g->camL = v; break;
    case kDspMmuRamH: g->ramH = v; break;
    case kDspMmuRamL: g->ramL = v; break;
    case kDspMmuLdTlb:
        // The host sets up lock and the four CAM and RAM registers first, and writing bit 0 here
        // copies them into an entry. The entry number sits from bit 4 of lock upwards, so 0x30
        // selects entry 3 before the modulo.
        if (v & 1)
            g->tlb[(g->lock >> 4) % kDspMmuEntries] = {g->camH, g->camL, g->ramH, g->ramL};
        break;
    case kMailboxMpuToDsp:
        g->mailbox = v16;
        ++g->mailboxWrites;
        g->idleKnob = false;  // the mailbox interrupt wakes the DSP
        break;
    case kDspIdlect1: g->dspIdlect1 = v16; break;
    case kDspIdlect2: g->dspIdlect2 = v16; break;
    default:
        if (a - kUlpdBase < 0x100)
            g->ulpdOther[(a - kUlpdBase) / 2] = v16;
        break;
    }
}

const kapi_regs_ops kRegOps = {.read = regRead, .write = regWrite};
// Shared by attach and detach so that both handle the same set of blocks.
const unsigned long kRegBlocks[] = {kMpuiBase, kTipbBase, kArmClkBase, kUlpdBase,
                                    kDspMmuBase, kTcBase, kMailboxBase, kDspIdleBase};

std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

bool unhex(const std::string& s, std::vector<uint8_t>& out) {
    if (s.size() % 2)
        return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        unsigned v;
        // The digit tests are needed because sscanf skips spaces and takes signs, so a pair such
        // as "+5" would otherwise pass.
        if (std::sscanf(s.c_str() + i, "%2x", &v) != 1 || !std::isxdigit(static_cast<unsigned char>(s[i])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 1])))
            return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Signs are refused because strtoul would accept "-1" and return a huge value. Base 0 allows 0x
// and octal prefixes, so "010" is 8. Range checks are left to the caller.
bool number(const std::string& s, unsigned long& v) {
    if (s.empty() || s[0] == '-' || s[0] == '+')
        return false;
    char* e = nullptr;
    v = std::strtoul(s.c_str(), &e, 0);
    return e && !*e;
}

}  // namespace

// Control records are 0x20 bytes apart, which places channel 2 at offset 0x40.
uint32_t dspCore_egressCtrl(uint32_t ch) { return kDspCoreEgressCtrl + 0x20 * ch; }
uint32_t dspCore_ingressCtrl(uint32_t ch) { return kDspCoreIngressCtrl + 0x20 * ch; }

// Returns -EBUSY if a DSP is already attached. When a mapping fails, the remaining ones are
// skipped and the first error is returned with g still null.
int dspCore_attach() {
    if (g)
        return -EBUSY;
    auto* c = new Core;
    c->mem = new uint8_t[kDspInternalSize]();
    int rc = kapi_mmio_map(kDspInternalHost, kDspInternalSize, c->mem);
    for (unsigned long b : kRegBlocks)
        if (rc == 0)
            rc = kapi_mmio_map_regs(b, 0x100, &kRegOps, reinterpret_cast<void*>(b));
    if (rc < 0) {
        kapi_mmio_unmap(kDspInternalHost);
        for (unsigned long b : kRegBlocks)
            kapi_mmio_unmap(b);
        delete[] c->mem;
        delete c;
        return rc;
    }
    {
        Masked m;
        g = c;
        init_timer(&g->tick);
        g->tick.function = tick;
        g->tick.expires = jiffies + 1;
    }
    // Started only after g is set, because tick uses g without checking it.
    add_timer(&c->tick);
    return 0;
}

void dspCore_detach() {
    if (!g)
        return;
    // The timer goes first, as tick rearms itself and uses g; del_timer_sync also waits for a
    // handler in progress. The mappings follow, so the host can no longer reach the memory when it
    // is freed.
    del_timer_sync(&g->tick);
    kapi_mmio_unmap(kDspInternalHost);
    for (unsigned long b : kRegBlocks)
        kapi_mmio_unmap(b);
    Core* c;
    {
        Masked m;
        c = g;
        g = nullptr;
    }
    delete[] c->mem;
    delete c;
}

// Losing power wipes internal memory and the TLB, but rstct1 and the other registers keep their
// values. After power returns the host must load the stub again and take the run bit from 0 to 1.
void dspCore_setPower(bool on) {
    Masked m;
    if (!g || g->powered == on)
        return;
    g->powered = on;
    if (!on) {
        resetDsp();
        std::memset(g->mem, 0, kDspInternalSize);
        std::memset(g->tlb, 0, sizeof g->tlb);
    }
}

// Without an attached DSP the result is all zeros.
DspCoreState dspCore_state() {
    Masked m;
    DspCoreState s{};
    if (!g)
        return s;
    s.powered = g->powered;
    s.phase = g->phase;
    s.clocked = clocked();
    s.idle = idleBit();
    s.held = g->held;
    s.silentStub = g->silentStub;
    s.mmuEnabled = g->mmuCntl & 2;
    // The mailbox addresses come from the table loaded at firmware start, so in other phases the
    // indexes are reported as zero.
    if (g->phase == DSP_CORE_RUNNING) {
        if (uint8_t* c = mboxCtrl(false)) {
            s.h2dWrite = dspRecGet16(c, kMboxWriteIdx);
            s.h2dRead = dspRecGet16(c, kMboxReadIdx);
            s.h2dSlots = dspRecGet16(c, kMboxSlots);
            s.h2dOverflow = dspRecGet16(c, kMboxOverflow);
        }
        if (uint8_t* c = mboxCtrl(true)) {
            s.d2hWrite = dspRecGet16(c, kMboxWriteIdx);
            s.d2hRead = dspRecGet16(c, kMboxReadIdx);
            s.d2hSlots = dspRecGet16(c, kMboxSlots);
            s.d2hOverflow = dspRecGet16(c, kMboxOverflow);
        }
    }
    s.mpuiCtrl = g->mpuiCtrl;
    s.mpuiOpens = g->mpuiOpens;
    s.bootConfig = g->bootCfg;
    s.ulpd = g->ulpd;
    s.mailboxWrites = g->mailboxWrites;
    s.ticks = g->ticks;
    s.mmuAborts = g->mmuAborts;
    s.tcAborts = g->tcAborts;
    s.unmappedReads = g->unmapped;
    s.ringBlocks = g->ringBlocks;
    return s;
}

std::string dspCore_stateText() {
    DspCoreState s = dspCore_state();
    // Indexed by the phase value, so the order must follow DspCorePhase.
    static const char* kPhases[] = {"reset", "no-stub", "stub", "running"};
    std::ostringstream o;
    o << "power " << (s.powered ? "on" : "off") << "\nphase " << kPhases[s.phase] << "\nclocked " << s.clocked
      << "\nidle " << s.idle << "\nhold " << s.held << "\nsilent-stub " << s.silentStub << "\nmmu " << s.mmuEnabled
      << "\nh2d-write " << s.h2dWrite << "\nh2d-read " << s.h2dRead << "\nh2d-slots " << s.h2dSlots
      << "\nh2d-overflow " << s.h2dOverflow << "\nd2h-write " << s.d2hWrite << "\nd2h-read " << s.d2hRead
      << "\nd2h-slots " << s.d2hSlots << "\nd2h-overflow " << s.d2hOverflow << "\nhost-messages "
      << dspCore_hostMessages().size() << "\nticks " << s.ticks << "\nmpui-opens " << s.mpuiOpens
      << "\nmailbox-writes " << s.mailboxWrites << "\nmmu-aborts " << s.mmuAborts << "\ntc-aborts " << s.tcAborts
      << "\nunmapped-reads " << s.unmappedReads << "\nring-blocks " << s.ringBlocks;
    for (uint32_t ch = 0; ch < kDspChannels; ++ch)
        o << "\negress" << ch << "-ctrl 0x" << std::hex << dspCore_egressCtrl(ch) << std::dec;
    for (uint32_t ch = 0; ch < kDspChannels; ++ch)
        o << "\ningress" << ch << "-ctrl 0x" << std::hex << dspCore_ingressCtrl(ch) << std::dec;
    o << "\n";
    return o.str();
}

// Read when reset is released, so a change affects the next boot and not a stub that has already
// answered.
void dspCore_setSilentStub(bool silent) {
    Masked m;
    if (g)
        g->silentStub = silent;
}

void dspCore_setHold(bool hold) {
    Masked m;
    if (g)
        g->held = hold;
}

// Changes nothing but the reported idle bit: the firmware keeps ticking. A host mailbox write or a
// firmware start clears it again.
void dspCore_setIdle(bool idle) {
    Masked m;
    if (g)
        g->idleKnob = idle;
}

// Hands out a copy, so the caller can walk it after the mask is released while ticks keep adding
// messages.
std::vector<DspMsg> dspCore_hostMessages() {
    Masked m;
    return g ? g->hostMsgs : std::vector<DspMsg>{};
}

std::vector<std::vector<uint8_t>> dspCore_egressFrames(uint32_t ch) {
    Masked m;
    if (!g || ch >= kDspChannels)
        return {};
    return {g->egress[ch].begin(), g->egress[ch].end()};
}

std::vector<uint8_t> dspCore_ringPlayed() {
    Masked m;
    return g ? g->ringPlayed : std::vector<uint8_t>{};
}

int dspCore_sendMessage(const DspMsg& msg) {
    Masked m;
    return g ? sendLocked(msg) : -ENODEV;
}

// Accepted in any phase; the payload waits until the DSP runs and the channel has a free buffer.
int dspCore_queueIngress(uint32_t ch, const uint8_t* payload, size_t len) {
    Masked m;
    if (!g)
        return -ENODEV;
    if (ch >= kDspChannels || len > kDspFramePayloadMax)
        return -EINVAL;
    g->ingressQ[ch].emplace_back(payload, payload + len);
    return 0;
}

// Writes straight into the host's ring with the caller's header, passing by the queue, so a full
// ring is reported as -EAGAIN and nothing is kept for later.
int dspCore_writeIngress(uint32_t ch, const DspFrameHeader& h, const uint8_t* payload, size_t len) {
    Masked m;
    if (!g || g->phase != DSP_CORE_RUNNING)
        return -EIO;
    if (ch >= kDspChannels || len > kDspFramePayloadMax)
        return -EINVAL;
    return writeIngressLocked(ch, h, payload, len);
}

size_t dspCore_ringRead(uint8_t* out, size_t max) {
    Masked m;
    return g && g->phase == DSP_CORE_RUNNING ? ringReadLocked(out, max) : 0;
}

// Accepts just the two known block addresses and silently ignores others. The count words in the
// blocks are left alone.
void dspCore_ringRestart(uint32_t block) {
    Masked m;
    if (!g || (block != kDspRingBlockFirst && block != kDspRingBlockSecond))
        return;
    g->ringBlock = block;
    g->ringPos = 0;
}

// Leaves the same register contents, count and interrupt as a failed translation, without needing
// a bad access.
void dspCore_mmuAbort(uint32_t faultAddr) {
    Masked m;
    if (!g)
        return;
    g->faultH = faultAddr >> 16;
    g->faultL = faultAddr & 0xFFFF;
    g->faultSt = 1;
    ++g->mmuAborts;
    kapi_irq_raise(kIrqDspMmuAbort);
}

void dspCore_tcAbort(uint32_t status, uint32_t addr) {
    Masked m;
    if (!g)
        return;
    g->tcStatus = status;
    g->tcAddr = addr;
    ++g->tcAborts;
    kapi_irq_raise(kIrqTcAbort);
}

// The pointer is used after the mask is released, and one into internal memory becomes invalid at
// dspCore_detach.
uint8_t* dspCore_dspMemory(uint32_t addr, uint32_t len) {
    Masked m;
    return g ? translate(addr, len, false) : nullptr;
}

// Passing null ops brings back the built-in acknowledgement and ring playback. The started
// callback is not called for a firmware that is already running.
void dspCore_setFirmware(const DspFirmwareOps* ops, void* ctx) {
    Masked m;
    if (!g)
        return;
    g->fw = ops;
    g->fwCtx = ctx;
}

// Runs one text command: the first word selects it and the rest are arguments. Queries return
// their text, actions return "0", and failures return a line beginning with "error:".
std::string dspCore_command(const std::string& args) {
    std::istringstream in(args);
    std::string cmd;
    in >> cmd;
    std::vector<std::string> a;
    for (std::string w; in >> w;)
        a.push_back(w);
    auto onOff = [&](void (*set)(bool), const char* on, const char* off) -> std::string {
        if (a.size() != 1 || (a[0] != on && a[0] != off))
            return std::string("error: dsp ") + cmd + " " + on + "|" + off + "\n";
        set(a[0] == on);
        return "0\n";
    };
    if (!g)
        return "error: no DSP on this board\n";
    if (cmd == "state")
        return dspCore_stateText();
    if (cmd == "messages") {
        std::string out;
        char line[64];
        for (const DspMsg& msg : dspCore_hostMessages()) {
            std::snprintf(line, sizeof line, "%04x %04x %04x %04x %04x %04x ", msg.magic, msg.length, msg.w0,
                          msg.w1, msg.w2, msg.w3);
            out += line;
            // w3 comes from the host and may claim more than the payload array holds, so the dump
            // is cut at the array's size.
            out += hex(reinterpret_cast<const uint8_t*>(msg.payload), std::min<size_t>(msg.w3, sizeof msg.payload));
            out += "\n";
        }
        return out;
    }
    if (cmd == "send") {
        unsigned long w0, w1, w2;
        std::vector<uint8_t> payload;
        // Evaluation stops at the first failed test, so a[3] is read only when there are four
        // arguments. Leaving the payload out sends an empty one.
        if (a.size() < 3 || a.size() > 4 || !number(a[0], w0) || !number(a[1], w1) || !number(a[2], w2) ||
            w0 > 0xFFFF || w1 > 0xFFFF || w2 > 0xFFFF || (a.size() == 4 && !unhex(a[3], payload)) ||
            payload.size() > sizeof(DspMsg::payload))
            return "error: dsp send W0 W1 W2 [PAYLOAD-HEX of at most 80 bytes]\n";
        DspMsg msg{};
        msg.magic = kDspMsgMagic;
        msg.length = static_cast<uint16_t>(16 + payload.size());
        msg.w0 = static_cast<uint16_t>(w0);
        msg.w1 = static_cast<uint16_t>(w1);
        msg.w2 = static_cast<uint16_t>(w2);
        msg.w3 = static_cast<uint16_t>(payload.size());
        std::memcpy(msg.payload, payload.data(), payload.size());
        int rc = dspCore_sendMessage(msg);
        if (rc == -EAGAIN)
            return "error: the DSP-to-host mailbox is full\n";
        if (rc < 0)
            return "error: the DSP is not running\n";
        return "0\n";
    }
    if (cmd == "ingress") {
        unsigned long ch;
        std::vector<uint8_t> payload;
        if (a.size() != 2 || !number(a[0], ch) || ch >= kDspChannels || !unhex(a[1], payload) ||
            payload.size() > kDspFramePayloadMax)
            return "error: dsp ingress CHANNEL(0-2) PAYLOAD-HEX (at most 640 bytes)\n";
        dspCore_queueIngress(static_cast<uint32_t>(ch), payload.data(), payload.size());
        return "0\n";
    }
    if (cmd == "egress") {
        unsigned long ch;
        if (a.size() != 1 || !number(a[0], ch) || ch >= kDspChannels)
            return "error: dsp egress CHANNEL(0-2)\n";
        auto frames = dspCore_egressFrames(static_cast<uint32_t>(ch));
        std::string out = "frames " + std::to_string(frames.size()) + "\n";
        for (const auto& f : frames)
            out += hex(f.data(), kDspFrameHeaderSize) + " " + hex(f.data() + kDspFrameHeaderSize, f.size() - kDspFrameHeaderSize) + "\n";
        return out;
    }
    if (cmd == "ring") {
        auto played = dspCore_ringPlayed();
        return "played " + std::to_string(played.size()) + "\nblocks " + std::to_string(dspCore_state().ringBlocks) +
               "\n";
    }
    if (cmd == "ring-data") {
        auto played = dspCore_ringPlayed();
        return hex(played.data(), played.size()) + "\n";
    }
    if (cmd == "abort") {
        unsigned long x = 0, y = 0;
        if (a.size() == 2 && a[0] == "mmu" && number(a[1], x) && x <= 0xFFFFFFFFul) {
            dspCore_mmuAbort(static_cast<uint32_t>(x));
            return "0\n";
        }
        if (a.size() == 3 && a[0] == "tc" && number(a[1], x) && number(a[2], y) && x <= 0xFFFFFFFFul &&
            y <= 0xFFFFFFFFul) {
            dspCore_tcAbort(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
            return "0\n";
        }
        return "error: dsp abort mmu ADDR | dsp abort tc STATUS ADDR\n";
    }
    if (cmd == "stub")
        return onOff(dspCore_setSilentStub, "silent", "normal");
    if (cmd == "hold")
        return onOff(dspCore_setHold, "on", "off");
    if (cmd == "idle")
        return onOff(dspCore_setIdle, "on", "off");
    if (cmd == "power")
        return onOff(dspCore_setPower, "on", "off");
    const DspFirmwareOps* fw;
    void* fwCtx;
    {
        // Both pointers are copied under one mask so they belong together. The callback then runs
        // outside it, with interrupts no longer held off by this function.
        Masked m;
        fw = g->fw;
        fwCtx = g->fwCtx;
    }
    if (fw && fw->command) {
        std::string out = fw->command(fwCtx, args);
        // An empty reply means the firmware model did not recognise the command, so the usage text
        // below is returned instead.
        if (!out.empty())
            return out;
    }
    return "error: dsp state|messages|send|ingress|egress|ring|ring-data|abort|stub|hold|idle|power, and with the "
           "firmware model model|tap|record|start-ack|replies|error-word|late|battery\n";
}
