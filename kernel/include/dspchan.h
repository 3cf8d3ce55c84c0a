// The DSP device "/dev/misc/dsp" of the dspchan module, as the media server,
// the driver and the board's DSP share it: ioctl codes, the uio descriptor
// of read and write, the I/O spaces, the mailbox message, the poll event,
// the timer and ring-file records, and the records that live in DSP memory.
//
// Where the media server's view of the device and the driver differ, the
// driver's behaviour is what this header describes:
// - An egress frame store (space 2 write) carries its DSP channel in the
//   uio's iovec-count word; the descriptor always holds two iovecs (header,
//   payload).
// - DSP_IOCTL_POLL writes one event word: only the first word of the
//   caller's 16-byte DspPollEvent, and only the values 1, 8 and 16.
// - The timer ioctls take the records DspTimerAdd (6 words), DspTimerSet
//   (4 words) and DspTimerWait (5 words), on a queue made by
//   DSP_IOCTL_ADD_TIMER_QUE.
// - A mailbox transfer moves one whole 96-byte slot.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "handset_abi.h"

static_assert(std::endian::native == std::endian::little, "DSP records are laid out for a little-endian host");

inline constexpr char kDspDevice[] = "/dev/misc/dsp";
inline constexpr char kDspProcNode[] = "/proc/dsp";
inline constexpr int kDspMiscMinor = 237;
inline constexpr int kDspMaxHolders = 255;  // the next open gets -EBUSY

// ---- ioctls -------------------------------------------------------------
enum DspIoctlCode : unsigned int {
    DSP_IOCTL_START = 1,  // boot the built-in image: 0, or -1 after the boot handshake timed out
    DSP_IOCTL_STOP = 2,
    DSP_IOCTL_SET_TRACE = 3,  // argument: the trace word, kept by the driver
    DSP_IOCTL_NOP = 4,
    DSP_IOCTL_SLEEP = 8,
    DSP_IOCTL_WAKEUP = 9,
    DSP_IOCTL_ADD_TIMER = 10,      // DspTimerAdd*
    DSP_IOCTL_DEL_TIMER = 11,      // the timer handle itself
    DSP_IOCTL_SET_TIMER = 12,      // DspTimerSet*
    DSP_IOCTL_WAIT_TIMER = 13,     // DspTimerWait*
    DSP_IOCTL_POLL = 14,           // uint32_t* (the first word of a DspPollEvent)
    DSP_IOCTL_ADD_TIMER_QUE = 15,  // result: the queue handle, 0 when memory is short
    DSP_IOCTL_DEL_TIMER_QUE = 16,  // uint32_t* holding the queue handle
    DSP_IOCTL_SET_RINGFILE = 17,   // DspRingFile*
    DSP_IOCTL_STOP_RING = 19,
    DSP_IOCTL_RESET_EGRESS_BUFF = 20,  // the channel itself
    DSP_IOCTL_PAUSE_RING = 21,
    DSP_IOCTL_RESUME_RING = 22,
};
// The result (positive) of codes 5 to 7, 18 and every unknown code.
inline constexpr int kDspIoctlUnknownResult = 524;

// ---- read and write: the uio descriptor -----------------------------------
// read and write (and pread and pwrite) take the address of a uio in place
// of a data pointer; their count and file position are not used. The top
// byte of uio_offset selects the I/O space, its low 24 bits the address.
// uio_offset and the first iovec's base and length must be multiples of 4
// (-EFAULT), except for space 4. While the DSP is not running both give -EIO.
// A transfer advances the caller's uio (iovec pointer and count, offset,
// residual count) as it moves data.
enum DspIoType : uint32_t {
    DSP_IOTYPE_MEM = 0,            // DSP memory, at most 4,096 bytes in 32-bit words
    DSP_IOTYPE_MSG = 1,            // read: the next DspMsg (1 more wait, 0 the last, -1 none,
                                   //   with the iovec count set to 0); write: 0, or 11 when full
    DSP_IOTYPE_FRAME = 2,          // + a frame-control block's DSP address: ingress read (1, 0
                                   //   or -1 as for messages), egress store (0, -1 bad channel,
                                   //   -EINVAL too large or the channel's ring full)
    DSP_IOTYPE_VREG = 3,           // + a byte offset from the virtual registers' base
    DSP_IOTYPE_EGRESS_STATUS = 4,  // + channel: frames stored and not yet delivered (read only)
};
inline constexpr uint32_t dspIoOffset(DspIoType space, uint32_t addr) {
    return static_cast<uint32_t>(space) << 24 | (addr & 0xFFFFFFu);
}

// An iovec of the descriptor: the caller's pointer and a 32-bit length.
struct uio_iovec {
    void* iov_base;
    uint32_t iov_len;
    [[no_unique_address]] HsHostPad<> pad;
};
static_assert(sizeof(uio_iovec) == hs_layout(8, 16));
static_assert(offsetof(uio_iovec, iov_len) == hs_layout(4, 8));

struct uio {
    uio_iovec* uio_iov;
    uint32_t uio_iovcnt;  // an egress store: its DSP channel (the driver sets it to 2)
    uint32_t uio_offset;  // space << 24 | address
    uint32_t uio_resid;   // bytes still to move
    uint32_t uio_segflg;  // 0
    uint32_t uio_rw;      // 0 read, 1 write; for space 0 another value stops the move with 22
    [[no_unique_address]] HsHostPad<> pad;
};
static_assert(sizeof(uio) == hs_layout(24, 32));
static_assert(offsetof(uio, uio_iovcnt) == hs_layout(4, 8) &&
              offsetof(uio, uio_offset) == hs_layout(8, 12) &&
              offsetof(uio, uio_resid) == hs_layout(12, 16) &&
              offsetof(uio, uio_rw) == hs_layout(20, 24));

// What one transfer moves at most.
inline constexpr uint32_t kDspMemMoveMax = 4096;
inline constexpr uint32_t kDspMsgSize = 96;
inline constexpr uint32_t kDspFrameHeaderSize = 12;
inline constexpr uint32_t kDspFramePayloadMax = 640;
inline constexpr uint32_t kDspChannels = 3;        // DSP channels 0 to 2
inline constexpr uint32_t kDspEgressRingFrames = 4;  // frames a channel's egress ring holds

// ---- the mailbox message --------------------------------------------------
// One 96-byte slot, plain little-endian, moved whole; the driver does not
// read it.
struct DspMsg {
    uint16_t magic;     // 0xFACE
    uint16_t length;    // 16 + payload length
    uint32_t reserved;  // 0
    uint16_t w0;        // command or event code
    uint16_t w1;        // transaction id (0: no reply wanted, or unsolicited)
    uint16_t w2;        // object addressed (0x0101 the DSP itself)
    uint16_t w3;        // payload length in bytes
    uint16_t payload[40];  // payload[0..3] are also called w4..w7
};
static_assert(sizeof(DspMsg) == kDspMsgSize);
static_assert(offsetof(DspMsg, w0) == 8 && offsetof(DspMsg, payload) == 16);
inline constexpr uint16_t kDspMsgMagic = 0xFACE;
inline constexpr uint16_t kDspObjectDsp = 0x0101;
// The first message after a start: w0 0x0103, payload word 0 = 1 (word 2:
// the image's version word).
inline constexpr uint16_t kDspStartAck = 0x0103;

// ---- DSP_IOCTL_POLL -------------------------------------------------------
struct DspPollEvent {
    uint32_t event;  // the only word the driver writes
    uint32_t timer;
    uint32_t queue;
    uint32_t msgWord;
};
static_assert(sizeof(DspPollEvent) == 16);
inline constexpr uint32_t DSP_EVENT_INTERRUPT = 1;  // mailbox or frame activity
inline constexpr uint32_t DSP_EVENT_ABORT = 8;      // DSP MMU abort (DSP stopped), or a signal ended the wait
inline constexpr uint32_t DSP_EVENT_HANGUP = 16;    // a timer queue was deleted

// ---- timer queues ---------------------------------------------------------
// Handles are numbers the driver hands out and looks up; a handle that
// names nothing is refused, never followed.
struct DspTimerAdd {    // DSP_IOCTL_ADD_TIMER
    uint32_t tagOrHandle;  // in: the user's tag; out: the new timer's handle
    uint32_t queue;
    uint32_t callback;
    uint32_t unused;
    uint32_t periodMs;
    uint32_t context;
};
static_assert(sizeof(DspTimerAdd) == 24);

struct DspTimerSet {  // DSP_IOCTL_SET_TIMER
    uint32_t handle;
    uint32_t firstMs;  // 0: the period
    uint32_t periodMs;
    uint32_t armed;    // non-zero arms, 0 disarms
};
static_assert(sizeof(DspTimerSet) == 16);

struct DspTimerWait {  // DSP_IOCTL_WAIT_TIMER
    uint32_t queueOrCallback;  // in: the queue; out: the timer's callback word
    uint32_t context;
    uint32_t handle;
    uint32_t tag;
    uint32_t event;  // 1
};
static_assert(sizeof(DspTimerWait) == 20);

inline constexpr int kDspTimerNotFound = 2;   // add, set, delete queue: no such handle
inline constexpr int kDspTimerNoMemory = 12;  // add
inline constexpr int kDspTimerTooMany = 109;  // add to a queue holding more than 256 timers
inline constexpr uint32_t kDspTimersPerQueue = 256;

// ---- ring-file playback ---------------------------------------------------
struct DspRingFile {  // DSP_IOCTL_SET_RINGFILE; the result is the size, or -1
    uint32_t sizeOrBlock;  // in: bytes; out (a new playback only): the first ring block's DSP address
    [[no_unique_address]] HsHostPad<> pad;
    const void* data;      // the caller's bytes (null: nothing is stored)
    uint32_t codec;        // kept as the playback's type
    [[no_unique_address]] HsHostPad<2> pad2;
};
static_assert(sizeof(DspRingFile) == hs_layout(12, 24));
static_assert(offsetof(DspRingFile, data) == hs_layout(4, 8) &&
              offsetof(DspRingFile, codec) == hs_layout(8, 16));
inline constexpr uint32_t kDspRingCodecMulaw = 16;
inline constexpr uint32_t kDspRingCodecLinear16 = 176;  // the driver swaps the bytes of each sample
// A hand-in larger than this is refused (-1, "no buffer for ringer file "):
// the kernel's allocator gives no larger block.
inline constexpr uint32_t kDspRingFileMax = 128 * 1024;

// Two ring blocks in the external DSP memory, each {big-endian u32 byte
// count (0: free for the host), big-endian u32 DSP address of the other
// block, 9,600 data bytes}; the DSP clears the count when it has played it.
inline constexpr uint32_t kDspRingBlockFirst = 0x418000;
inline constexpr uint32_t kDspRingBlockData = 9600;
inline constexpr uint32_t kDspRingBlockSize = 8 + kDspRingBlockData;
inline constexpr uint32_t kDspRingBlockSecond = kDspRingBlockFirst + kDspRingBlockSize;

// ---- records in DSP memory --------------------------------------------------
// DSP memory moves in 32-bit words. A u16 field at an even DSP byte offset
// that is a multiple of 4 is the high half of its host word, the one at
// offset + 2 the low half; so after a word move into host memory the u16 at
// DSP offset `off` lies at host bytes off ^ 2, little-endian. u32 fields
// (multiples of 4) are plain host words. Every reader and writer of these
// records (driver, board, media server) goes through these helpers or the
// structs below, which are laid out in host order.
inline constexpr size_t dspU16HostOffset(size_t dspOff) { return dspOff ^ 2u; }
inline uint16_t dspRecGet16(const void* rec, size_t dspOff) {
    uint16_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(rec) + dspU16HostOffset(dspOff), sizeof v);
    return v;
}
inline void dspRecSet16(void* rec, size_t dspOff, uint16_t v) {
    std::memcpy(static_cast<uint8_t*>(rec) + dspU16HostOffset(dspOff), &v, sizeof v);
}
inline uint32_t dspRecGet32(const void* rec, size_t dspOff) {
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(rec) + dspOff, sizeof v);
    return v;
}
inline void dspRecSet32(void* rec, size_t dspOff, uint32_t v) {
    std::memcpy(static_cast<uint8_t*>(rec) + dspOff, &v, sizeof v);
}

// A mailbox's control block, one per direction. One slot stays empty: full
// when (readIdx - writeIdx) mod slots == 1, empty when they are equal.
struct DspMboxCtrl {
    uint16_t readIdx;   // DSP offset 2, advanced by the receiver
    uint16_t writeIdx;  // DSP offset 0, advanced by the sender
    uint16_t overflow;  // DSP offset 6, advanced by the host finding its mailbox full
    uint16_t slots;     // DSP offset 4
};
static_assert(sizeof(DspMboxCtrl) == 8);
inline constexpr size_t kMboxWriteIdx = 0, kMboxReadIdx = 2, kMboxSlots = 4, kMboxOverflow = 6;  // DSP offsets
static_assert(offsetof(DspMboxCtrl, writeIdx) == dspU16HostOffset(kMboxWriteIdx) &&
              offsetof(DspMboxCtrl, readIdx) == dspU16HostOffset(kMboxReadIdx) &&
              offsetof(DspMboxCtrl, slots) == dspU16HostOffset(kMboxSlots) &&
              offsetof(DspMboxCtrl, overflow) == dspU16HostOffset(kMboxOverflow));

// A voice frame's 12-byte header, first in a frame buffer and in the first
// iovec of a frame transfer. By DSP offset: 0 and 2 the high and low halves
// of the frame's time (8 kHz media time on egress, the DSP's 16 kHz sample
// time on ingress), 4 the DSP frame type, 6 the payload length in bytes, 8
// the frame's duration in ms, 10 unused.
struct DspFrameHeader {
    uint32_t time;      // DSP bytes 0-3
    uint16_t length;    // DSP offset 6
    uint16_t type;      // DSP offset 4
    uint16_t unused;    // DSP offset 10
    uint16_t duration;  // DSP offset 8
};
static_assert(sizeof(DspFrameHeader) == kDspFrameHeaderSize);
inline constexpr size_t kFrameHdrTime = 0, kFrameHdrType = 4, kFrameHdrLength = 6, kFrameHdrDuration = 8;  // DSP offsets
static_assert(offsetof(DspFrameHeader, time) == kFrameHdrTime &&
              offsetof(DspFrameHeader, type) == dspU16HostOffset(kFrameHdrType) &&
              offsetof(DspFrameHeader, length) == dspU16HostOffset(kFrameHdrLength) &&
              offsetof(DspFrameHeader, duration) == dspU16HostOffset(kFrameHdrDuration));

// An ingress channel's frame-control block (24 bytes): three frame buffers
// that the DSP fills in turn.
struct DspIngressCtrl {
    uint16_t unused2;    // DSP offset 2
    uint16_t hostRead;   // DSP offset 0: the host's read index, 0 to 2
    uint16_t late;       // DSP offset 6: late count
    uint16_t dspWrite;   // DSP offset 4: the DSP's write index, 0 to 2
    uint32_t unused8;
    uint32_t buffer[3];  // DSP addresses of the frame buffers
};
static_assert(sizeof(DspIngressCtrl) == 24);
inline constexpr size_t kIngHostRead = 0, kIngDspWrite = 4, kIngLate = 6, kIngBuffers = 12;  // DSP offsets
static_assert(offsetof(DspIngressCtrl, hostRead) == dspU16HostOffset(kIngHostRead) &&
              offsetof(DspIngressCtrl, dspWrite) == dspU16HostOffset(kIngDspWrite) &&
              offsetof(DspIngressCtrl, late) == dspU16HostOffset(kIngLate) &&
              offsetof(DspIngressCtrl, buffer) == kIngBuffers);

// An egress channel's frame-control block (16 bytes). The driver writes the
// busy word when it hands the DSP a frame; the DSP clears it on taking it.
struct DspEgressCtrl {
    uint16_t unused2;   // DSP offset 2
    uint16_t busy;      // DSP offset 0: 1 while the DSP has not taken the last frame
    uint16_t late;      // DSP offset 6: late count
    uint16_t frameReq;  // DSP offset 4: the DSP's frame requests (pending audio requests)
    uint16_t frameLen;  // DSP offset 10: payload bytes the DSP expects
    uint16_t activity;  // DSP offset 8: audio activity (the driver does not use it)
    uint32_t buffer;    // DSP address of the frame buffer
};
static_assert(sizeof(DspEgressCtrl) == 16);
inline constexpr size_t kEgBusy = 0, kEgFrameReq = 4, kEgLate = 6, kEgActivity = 8, kEgFrameLen = 10,
                        kEgBuffer = 12;  // DSP offsets
static_assert(offsetof(DspEgressCtrl, busy) == dspU16HostOffset(kEgBusy) &&
              offsetof(DspEgressCtrl, frameReq) == dspU16HostOffset(kEgFrameReq) &&
              offsetof(DspEgressCtrl, late) == dspU16HostOffset(kEgLate) &&
              offsetof(DspEgressCtrl, activity) == dspU16HostOffset(kEgActivity) &&
              offsetof(DspEgressCtrl, frameLen) == dspU16HostOffset(kEgFrameLen) &&
              offsetof(DspEgressCtrl, buffer) == kEgBuffer);
