/*
 * Drives a DSP through one device descriptor: power-up and handshake, a message mailbox, timers,
 * ring playback, voice frames and registers. Control requests go out as ioctls; data moves by
 * positioned reads and writes whose offset selects the kind of access and the address. The
 * descriptor, the interrupt flag, the firmware word, the call counter and the frame-buffer
 * addresses are file-wide atomics shared between threads. The device must be opened before a
 * start, and a channel's buffer address must be set before its control block or ingress frames can
 * be read.
 */
#include "dspdev.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "devio.h"
#include "tps65010.h"
#include "vxlog.h"

namespace {

std::atomic<int> g_fd{-1};
std::atomic<bool> g_intSeen{false};
std::atomic<uint16_t> g_fwVersion{0};
// Counts attempts, failed ones included: each ioctl, pread and pwrite on the DSP device adds one
// before it is issued. Opening, closing and the power chip's commands are not counted.
std::atomic<unsigned long> g_calls{0};
// Frame-buffer addresses by DSP channel, and the ring's: set by the MT side,
// read by the DSP thread.
std::atomic<uint32_t> g_egress[kDspChannels], g_ingress[kDspChannels], g_ring{0};

// Splits microseconds into seconds and nanoseconds: 1500000 becomes 1 s and 500000000 ns. Passing
// ts as the remainder too makes a sleep cut short by a signal resume for the time left, not start
// again.
void realSleep(unsigned long us) {
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}
int realNice(int inc) { return ::nice(inc); }
const DspDevEnv kRealEnv = {.sleepUs = realSleep, .nice = realNice};
const DspDevEnv* g_env = &kRealEnv;  // set before the threads start

int ioctlP(unsigned long code, void* arg) {
    ++g_calls;
    return devio_ioctl(g_fd.load(), code, arg);
}
int ioctlV(unsigned long code, unsigned long arg) {
    ++g_calls;
    return devio_ioctl(g_fd.load(), code, arg);
}

// Writes one text command to the power chip's node. -1 when it cannot be
// opened.
int tpsCommand(const char* text) {
    int fd = devio_open(kTpsProcNode, O_WRONLY);
    if (fd < 0)
        return -1;
    (void)devio_write(fd, text, std::strlen(text));
    devio_close(fd);
    return 0;
}

int tpsDsp(int on) {
    char text[16];
    std::snprintf(text, sizeof text, "dsp %d", on);
    return tpsCommand(text);
}

// The returned uio points at the caller's iov, so that iov must stay alive until the device call
// returns. The rw argument is 0 for a read and 1 for a write.
uio oneIovec(uio_iovec& iov, void* buffer, uint32_t count, uint32_t offset, uint32_t rw) {
    iov = {buffer, count, 0};
    return uio{&iov, 1, offset, count, 0, rw, 0};
}

bool badChannel(uint32_t ch) { return ch >= kDspChannels; }

// A control-block read: the block at the channel's address, 0 on success.
int readBlock(uint32_t addr, void* block, uint32_t len) {
    // Address 0 means no buffer has been set for the channel, so the read is refused here instead
    // of being sent to DSP address 0.
    if (addr == 0)
        return -1;
    return dspPread(g_fd.load(), block, len, dspIoOffset(DSP_IOTYPE_MEM, addr)) < 0 ? -1 : 0;
}

// Reads the whole control block and picks one 16-bit word at byte offset off. A bad channel, an
// unset address and a failed read all log failText and give kDspCtrlWordFailed, which callers must
// tell apart from a real count.
uint16_t egressWord(uint32_t ch, size_t off, const char* failText) {
    alignas(4) uint8_t block[sizeof(DspEgressCtrl)];
    if (badChannel(ch) || readBlock(g_egress[ch].load(), block, sizeof block) < 0) {
        vxLog(LOG_ERR, "%s", failText);
        return kDspCtrlWordFailed;
    }
    return dspRecGet16(block, off);
}

}  // namespace

// Only the pointer is kept, so env must outlive its use; null goes back to the real sleep and
// nice.
void dspdevSetEnv(const DspDevEnv* env) { g_env = env ? env : &kRealEnv; }

// ---- device ---------------------------------------------------------------
int dspOpenDevice() {
    int fd = devio_open(kDspDevice, O_RDWR | O_NONBLOCK | O_ASYNC);
    if (fd < 0) {
        // Logging may change errno, so it is saved and put back for the caller.
        int e = errno;
        vxLog(LOG_ERR, "open dsp device error ");
        errno = e;
        return -1;
    }
    g_fd.store(fd);
    return fd;
}

void dspCloseDevice() {
    // The exchange takes the descriptor and leaves -1 in one step, so a repeated close finds
    // nothing to do and cannot close a number that has since been reused.
    int fd = g_fd.exchange(-1);
    if (fd >= 0)
        devio_close(fd);
}

int dspDeviceFd() { return g_fd.load(); }

void dspSetInterruptSeen(bool seen) { g_intSeen.store(seen); }
bool dspInterruptSeen() { return g_intSeen.load(); }
uint16_t dspFirmwareVersionWord() { return g_fwVersion.load(); }

// Powers the chip, issues START, waits briefly for the interrupt flag, then reads the mailbox
// until the acknowledgement arrives. The failure returns give back the priority raised at the top;
// a successful start keeps it.
int _dspdvrStart(int debugFlag, uint32_t traceMask) {
    g_env->nice(-10);
    // A DSP whose handshake never comes would otherwise hold the caller here
    // for ever, 10 s a START: the power cycles are bounded.
    int started = -1;
    for (int cycle = 0; cycle < kDspStartPowerCycles && started < 0; ++cycle) {
        // Power is cut only from the second cycle on, and the 5 ms pause is skipped when the off
        // command could not be sent.
        if (cycle > 0 && tpsDsp(0) == 0)
            g_env->sleepUs(5000);
        if (tpsDsp(1) < 0) {
            vxLog(LOG_ERR, "device tps65010 is not ready\n");
            g_env->nice(10);
            return -1;
        }
        g_env->sleepUs(5000);
        // The debug flag takes bit 31 above the mask: mask 0x5 with the flag set gives 0x80000005.
        // The word is sent before START in every cycle, since each cycle powers the DSP afresh.
        dspSetTrace(traceMask | static_cast<uint32_t>(debugFlag ? 1u : 0u) << 31);
        started = ioctlV(DSP_IOCTL_START, 0);
        if (started < 0)
            vxLog(LOG_ERR, "_dspdvrStart ioctl failed, errno %d\n", errno);
    }
    if (started < 0) {
        vxLog(LOG_ERR, "_dspdvrStart: no DSP start after %d power cycles\n", kDspStartPowerCycles);
        g_env->nice(10);
        return -1;
    }

    unsigned waited = 0;
    // Waits at most 100 times 100 us, about 10 ms. Running out is not an error: the flag's state
    // is only logged, and the mailbox handshake below decides the result.
    for (int i = 0; i < 100 && !g_intSeen.load(); ++i) {
        g_env->sleepUs(100);
        waited += 100;
    }
    vxLog(LOG_INFO, "wait time %d Get dsp Interrupt?  %d\n", waited, g_intSeen.load() ? 1 : 0);

    int retries = 0;
    for (;;) {
        DspMsg m{};
        int rc = _msgGetMsg(&m);
        if (rc < 0) {
            // Twenty failed reads are each followed by a 1 ms sleep; the twenty-first gives up.
            // The count covers the whole handshake and is not reset when a message arrives.
            if (retries == 20) {
                vxLog(LOG_ERR, "DSP Start failed and exit !!!!!\n");
                g_env->nice(10);
                return -1;
            }
            ++retries;
            g_env->sleepUs(1000);
            continue;
        }
        // Only a message with the right magic, the start-acknowledge code and a first payload word
        // of 1 ends the start; its third payload word is kept as the firmware version. Other
        // messages are logged and dropped.
        if (m.magic == kDspMsgMagic && m.w0 == kDspStartAck && m.payload[0] == 1) {
            g_fwVersion.store(m.payload[2]);
            vxLog(LOG_INFO, "_msgGetMsg=[%d,%d] ioctl=%d\n", rc, retries, started);
            return 0;
        }
        vxLog(LOG_INFO, "_msgGetMsg=[%d,%d] status=[%x %x %x %x]\n", rc, retries, m.payload[0], m.payload[1],
              m.payload[2], m.payload[3]);
    }
}

int dspPowerOff() {
    ioctlV(DSP_IOCTL_STOP, 0);
    // Cleared so that the next start waits for a new interrupt and does not take the one from this
    // session. This happens even if the power command below fails.
    g_intSeen.store(false);
    if (tpsDsp(0) < 0) {
        vxLog(LOG_ERR, "device tps65010 is not ready, DSP power cannot be turned off \n");
        return -1;
    }
    vxLog(LOG_INFO, "Device tps65010: turn off DSP power \n");
    return 0;
}

int dspSetTrace(uint32_t word) { return ioctlV(DSP_IOCTL_SET_TRACE, word); }
int dspWaitEvent(DspPollEvent* event) { return ioctlP(DSP_IOCTL_POLL, event); }

int dspResetEgressBuffer(uint32_t channel) {
    vxLog(LOG_DEBUG, "cmd to dsp driver, reset egress buff: %d\n", channel);
    return ioctlV(DSP_IOCTL_RESET_EGRESS_BUFF, channel);
}

int dspSleep() {
    DspMsg m;
    dspMsgBuild(&m, 0x811F, 0, kDspObjectDsp, 0, 0, 0, 0, 0);
    // A failed message is logged but does not stop the sleep ioctl, whose result alone is
    // returned.
    int rc = _msgPutMsg(&m);
    if (rc != 0)
        vxLog(LOG_ERR, "fail: _msgPutMsg DSP_IDLE_MSG error: %x\n", rc);
    vxLog(LOG_INFO, "send dsp sleep msg to dsp\n");
    return ioctlV(DSP_IOCTL_SLEEP, 0);
}

int dspWakeup() {
    vxLog(LOG_INFO, "send dsp wakeup command to driver ");
    return ioctlV(DSP_IOCTL_WAKEUP, 0);
}

int dspAddTimer(uint32_t* handle) {
    DspTimerAdd rec{};
    int rc = ioctlP(DSP_IOCTL_ADD_TIMER, &rec);
    // The handle is stored whatever the ioctl returned, so callers must check the return value
    // before using it.
    if (handle)
        *handle = rec.tagOrHandle;
    vxLog(LOG_DEBUG, "addTimer to dsp driver, got timer_id: %x\n", rec.tagOrHandle);
    vxLog(LOG_DEBUG, "addTimer to dsp driver, got timer_id: %x\n", rec.tagOrHandle);
    return rc;
}

int dspDelTimer(uint32_t handle) {
    vxLog(LOG_DEBUG, "delTimer to dsp driver, got timer_id: %x\n", handle);
    return ioctlV(DSP_IOCTL_DEL_TIMER, handle);
}

int dspSetTimer(uint32_t handle, uint32_t time) {
    vxLog(LOG_DEBUG, "setTimer to dsp driver: timer_id: %x time:%d \n", handle, time);
    DspTimerSet rec{handle, time, 0, 1};
    return ioctlP(DSP_IOCTL_SET_TIMER, &rec);
}

long dspSetRingFile(uint32_t size, const void* data, uint32_t codec) {
    DspRingFile rf{size, 0, data, codec, 0};
    if (ioctlP(DSP_IOCTL_SET_RINGFILE, &rf) < 0) {
        vxLog(LOG_ERR, "DSP_IOCTL_SET_RINGFILE error\n");
        return -1;
    }
    vxLog(LOG_DEBUG, "DSP_IOCTL_SET_RINGFILE ");
    // The same field carries the size in and the driver's value out, so it is read back only after
    // the ioctl has succeeded.
    return static_cast<long>(rf.sizeOrBlock);
}

namespace {
int ringCall(unsigned long code, const char* failText) {
    uint32_t scratch[4] = {};
    if (ioctlP(code, scratch) < 0) {
        vxLog(LOG_ERR, "%s", failText);
        return -1;
    }
    return 0;
}
}  // namespace

int dspStopRing() { return ringCall(DSP_IOCTL_STOP_RING, "DSP_IOCTL_STOP_RING error\n"); }
int dspPauseRing() { return ringCall(DSP_IOCTL_PAUSE_RING, "DSP_IOCTL_PAUSE_RING error\n"); }
int dspResumeRing() { return ringCall(DSP_IOCTL_RESUME_RING, "DSP_IOCTL_RESUME_RING error\n"); }

// The buffer argument of the system call is the uio descriptor, not the caller's memory; the
// driver finds the real buffer through its iovec. The result is passed on unchanged, so a short
// read is left to the caller.
int dspPread(int fd, void* buffer, uint32_t count, uint32_t offset) {
    uio_iovec iov;
    uio u = oneIovec(iov, buffer, count, offset, 0);
    ++g_calls;
    return static_cast<int>(devio_pread(fd, &u, count, static_cast<off_t>(offset)));
}

int dspPwrite(int fd, const void* buffer, uint32_t count, uint32_t offset) {
    uio_iovec iov;
    uio u = oneIovec(iov, const_cast<void*>(buffer), count, offset, 1);
    ++g_calls;
    return static_cast<int>(devio_pwrite(fd, &u, count, static_cast<off_t>(offset)));
}

// ---- mailbox --------------------------------------------------------------
int _msgGetMsg(DspMsg* buffer) {
    int rc = dspPread(g_fd.load(), buffer, kDspMsgSize, dspIoOffset(DSP_IOTYPE_MSG, 0));
    return rc < 0 ? -1 : rc;
}

int _msgPutMsg(const DspMsg* m) {
    // Rounds up to whole 32-bit words: a length of 18 is sent as 20. The cap then keeps an
    // oversized length field from reading past kDspMsgSize bytes.
    uint32_t len = (static_cast<uint32_t>(m->length) + 3u) & ~3u;
    if (len > kDspMsgSize)
        len = kDspMsgSize;
    // A full mailbox (11) has not taken the message: that is a failure too.
    if (dspPwrite(g_fd.load(), m, len, dspIoOffset(DSP_IOTYPE_MSG, 0)) != 0) {
        vxLog(LOG_ERR, "pwrite fail \n");
        return -1;
    }
    return 0;
}

void dspMsgBuild(DspMsg* m, uint16_t w0, uint16_t w1, uint16_t w2, uint16_t w3, uint16_t w4, uint16_t w5,
                 uint16_t w6, uint16_t w7) {
    *m = DspMsg{};
    m->magic = kDspMsgMagic;
    // The length is w3 plus a fixed 16, so w3 counts the bytes beyond that base: 0 gives 16 and 4
    // gives 20.
    m->length = static_cast<uint16_t>(w3 + 16);
    m->reserved = 0;
    m->w0 = w0;
    m->w1 = w1;
    m->w2 = w2;
    m->w3 = w3;
    m->payload[0] = w4;
    m->payload[1] = w5;
    m->payload[2] = w6;
    m->payload[3] = w7;
}

// ---- frame buffers --------------------------------------------------------
int frameBufferSet(int kind, uint32_t channel, uint32_t address) {
    if (badChannel(channel))
        return -1;
    switch (kind) {
    case DSP_FRAME_EGRESS:
        // The new address is stored before the driver is told to reset the channel's egress
        // buffer. Clearing comes through here with address 0, so it resets the buffer as well.
        g_egress[channel].store(address);
        dspResetEgressBuffer(channel);
        return 0;
    case DSP_FRAME_INGRESS: g_ingress[channel].store(address); return 0;
    case DSP_FRAME_RING: g_ring.store(address); return 0;
    default: return -1;
    }
}

int frameBufferClear(int kind, uint32_t channel) { return frameBufferSet(kind, channel, 0); }

uint32_t frameBufferAddress(int kind, uint32_t channel) {
    if (kind == DSP_FRAME_RING)
        return g_ring.load();
    if (badChannel(channel))
        return 0;
    return kind == DSP_FRAME_EGRESS ? g_egress[channel].load() : kind == DSP_FRAME_INGRESS ? g_ingress[channel].load() : 0;
}

int _frameGetIngressFrame(uint32_t channel, DspFrameHeader* header, void* data) {
    // No encoder, no control block to read: the driver would take DSP
    // address 0 for one.
    if (badChannel(channel) || g_ingress[channel].load() == 0)
        return -1;
    // One read is scattered over two places, the header first and then up to kDspIngressReadData
    // bytes of samples, so data must have room for that full amount whatever the frame's real
    // length.
    uio_iovec iov[2] = {{header, kDspFrameHeaderSize, 0}, {data, kDspIngressReadData, 0}};
    uint32_t offset = dspIoOffset(DSP_IOTYPE_FRAME, g_ingress[channel].load());
    uio u{iov, 2, offset, kDspFrameHeaderSize + kDspIngressReadData, 0, 0, 0};
    ++g_calls;
    int rc = static_cast<int>(devio_pread(g_fd.load(), &u, u.uio_resid, static_cast<off_t>(offset)));
    return rc < 0 ? -1 : rc;
}

namespace {
int putFrame(uint32_t channelWord, uint32_t addr, const DspFrameHeader* header, const void* data) {
    // The frame data is sent in whole 32-bit words: a length of 33 sends 36 bytes, so data must be
    // readable up to the rounded length.
    uint32_t len = (static_cast<uint32_t>(header->length) + 3u) & ~3u;
    uio_iovec iov[2] = {{const_cast<DspFrameHeader*>(header), kDspFrameHeaderSize, 0}, {const_cast<void*>(data), len, 0}};
    uint32_t offset = dspIoOffset(DSP_IOTYPE_FRAME, addr);
    // The driver takes an egress frame's DSP channel from the iovec count.
    uio u{iov, channelWord, offset, kDspFrameHeaderSize + len, 0, 1, 0};
    ++g_calls;
    return static_cast<int>(devio_pwrite(g_fd.load(), &u, u.uio_resid, static_cast<off_t>(offset)));
}
}  // namespace

int _framePutEgressFrame(uint32_t channel, const DspFrameHeader* header, const void* data) {
    if (badChannel(channel))
        return -1;
    return putFrame(channel, g_egress[channel].load(), header, data);
}

int _framePutRingFrame(const DspFrameHeader*, const void*) {
    // The driver keeps egress rings per voice channel only; a ring frame
    // stored in one would move that channel's frames to the ring buffer.
    vxLog(LOG_ERR, "_framePutRingFrame: the driver has no egress ring for the ring buffer\n");
    return -1;
}

int _frameGetEgressFrameBuffer(uint32_t channel) {
    uint32_t word = 0;
    // The offset carries the channel number itself, not a buffer address, so this works without
    // one being set. The answer is the read's return value; the word read is not used.
    int rc = badChannel(channel) ? -1 : dspPread(g_fd.load(), &word, 4, dspIoOffset(DSP_IOTYPE_EGRESS_STATUS, channel));
    if (rc < 0) {
        vxLog(LOG_ERR, " _frameGetEgressFrameBuffer dspPread returns -1 \n");
        return -1;
    }
    return rc;
}

int _frameGetAudioRequest(uint32_t channel, void* block16) {
    // block16 receives the whole egress control block and must hold sizeof(DspEgressCtrl) bytes.
    // The request word is returned as 0 to 65535, which keeps it distinct from the -1 of a
    // failure.
    if (badChannel(channel) || readBlock(g_egress[channel].load(), block16, sizeof(DspEgressCtrl)) < 0) {
        vxLog(LOG_ERR, " _frameGetAudioRequest dspPread returns -1 \n");
        return -1;
    }
    return dspRecGet16(block16, kEgFrameReq);
}

uint16_t _frameGetEgressAudioActivity(uint32_t channel) {
    return egressWord(channel, kEgActivity, " _frameGetEgressAudioActivity dspPread returns -1 \n");
}

uint16_t _frameGetEgressLateCount(uint32_t channel) {
    return egressWord(channel, kEgLate, " _frameGetEgressLateCount dspPread returns -1 \n");
}

uint16_t _frameGetIngressLateCount(uint32_t channel) {
    alignas(4) uint8_t block[sizeof(DspIngressCtrl)];
    if (badChannel(channel) || readBlock(g_ingress[channel].load(), block, sizeof block) < 0) {
        vxLog(LOG_ERR, " _frameGetIngressLateCount dspPread returns -1 \n");
        return kDspCtrlWordFailed;
    }
    return dspRecGet16(block, kIngLate);
}

long _frameGetRingRequest() {
    alignas(4) uint8_t block[16];
    // Fails quietly while no ring address is set, unlike the channel readers, which log.
    if (readBlock(g_ring.load(), block, sizeof block) < 0)
        return -1;
    return static_cast<long>(dspRecGet32(block, 4));
}

// ---- virtual registers ----------------------------------------------------
long _vregGet(uint32_t n) {
    uint32_t v = 0;
    // Registers are 4 bytes apart, so register 3 is at offset 12.
    if (dspPread(g_fd.load(), &v, 4, dspIoOffset(DSP_IOTYPE_VREG, 4 * n)) < 0) {
        vxLog(LOG_ERR, "exit _vregGet failed \n");
        return -1;
    }
    return static_cast<long>(v);
}

int _vregSet(uint32_t n, uint32_t value) {
    // Success here is the full 4 bytes written, whereas a mailbox write reports success as 0; the
    // two checks are not interchangeable.
    return dspPwrite(g_fd.load(), &value, 4, dspIoOffset(DSP_IOTYPE_VREG, 4 * n)) == 4 ? 0 : -1;
}

long dspSampleCounter() { return _vregGet(1); }

unsigned long dspDeviceCalls() { return g_calls.load(); }
