// dspchan's inner interfaces, shared by its files: the device control
// block, DSP memory access, the debug log, the uio moves, the egress rings
// and ring playback (dspmsg.cpp), the timer queues (dspktm.cpp) and the
// /proc/dsp command parser (dspproc.cpp).
//
// One processor: all state below is guarded by the interrupt mask (cli),
// because the DSP interrupt handlers and the timer procedure touch it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dspchan.h"
#include "kapi.h"

// ---- debug log ----------------------------------------------------------
enum DspDbgClass { D_DEFAULT = 0, D_STARTUP = 1, D_KTM = 2, D_IO = 3, D_MSG = 4, D_CLASSES = 5 };
struct DspDbgLevel {
    const char* name;
    int level;
};
extern DspDbgLevel dspDbgLevel[D_CLASSES];
extern int dspDbgMask;
extern const char* const level_str[8];
void dspDbgDefaults();
bool dspDbgOn(int cls, int level);

// A message of kernel level `lvl` in class `cls`, with the function, the line
// and the jiffies.
#define DSP_DBG(cls, lvl, fmt, ...)                                                                 \
    do {                                                                                            \
        if (dspDbgOn(cls, lvl))                                                                     \
            printk("%sDSP[%s:%d:%lu]: " fmt, level_str[lvl], __func__, __LINE__, jiffies, ##__VA_ARGS__); \
    } while (0)

// ---- the device control block ---------------------------------------------
inline constexpr uint32_t DSP_RUNNING = 1;
inline constexpr uint32_t EV_INTERRUPT = 2, EV_HANGUP = 4, EV_MMU_ABORT = 8;

struct DspCb {
    uint32_t state;           // DSP_RUNNING
    uint32_t egressRefusals;  // frames the DSP had not taken when the next was due
    uint32_t pollCount;
    uint32_t mmuAborts;
    uint32_t egressDeliveries;
    uint32_t ingressReads;
    wait_queue_head_t pollWq;
    uint32_t eventFlags;  // EV_*
    uint8_t* extMem;      // the 128 KB external buffer (DSP 0x400000)
    uint8_t* extMemHalf;  // its second 64 KB page
    void* extRaw;
    volatile uint8_t* apiTable;  // host address of the DspApiTable
    proc_dir_entry* proc;
};
extern DspCb dsp_cb;
extern uint32_t dspTraceMask;  // the last SET_TRACE word; guarded by the mask

// ---- DSP memory ---------------------------------------------------------------
// The host address of [dspAddr, dspAddr + len), or nullptr (logged) when
// any of it is outside the DSP address map.
volatile uint8_t* dspAddrToHostAddr(uint32_t dspAddr, uint32_t len);
// 32-bit word moves; len is rounded down to a multiple of 4. 0 or -1.
int dspRead32(void* dst, uint32_t src, uint32_t len);
int dspWrite32(uint32_t dst, const void* src, uint32_t len);
// One 16-bit DSP word (the high half of its host word at an address that is
// a multiple of 4). 0 or -1.
int dspRead16(uint32_t addr, uint16_t* v);
int dspWrite16(uint32_t addr, uint16_t v);
// The DSP API table's word i (0 before a boot loaded it).
uint32_t dspApiWord(uint32_t i);
// MPUI_CTRL bits 21-22 around each transfer that touches DSP memory.
void dspMpuiOpen();
void dspMpuiClose();

// ---- uio moves ------------------------------------------------------------------
// A transfer's view of the caller's descriptor: a kernel copy that is
// advanced as data moves (uiomove) and written back at the end.
struct UioXfer {
    uio u;
    uio* user;
};
// Moves up to n bytes between the kernel buffer and the caller's iovecs in
// order, skipping iovecs of length 0 and stopping at the residual count.
// Returns the bytes moved, or -EFAULT.
long dspUioMove(UioXfer& x, void* kbuf, uint32_t n, bool toUser);
// The room the caller's iovecs and residual count give (bounded by cap).
long dspUioRoom(UioXfer& x, uint32_t cap);
int dspUioWriteBack(UioXfer& x);

// ---- stop (also from the abort handlers and the last close) ------------------
int dspStop();

// ---- mailbox, frames, rings (dspmsg.cpp) -------------------------------------
int dspGetMsg(UioXfer& x);
int dspPutMsg(UioXfer& x);
int dspGetFrame(UioXfer& x);
int dspStoreFrameToRingBuffer(UioXfer& x);
int dspEgressStatus(uint32_t channel);
void dspResetEgressRing(uint32_t channel);
void dspPutFrameToDsp(uint32_t channel);
void dspRingInit();
int dspSetRingFile(unsigned long arg);
int dspProcRingFile();
void dspStopRingFile();
void dspPauseRingFile();
void dspResumeRingFile();
// For tests of the rings' state.
struct DspRingStats {
    uint32_t stored, emptyRequests, concealCount;
    int lastFrameReq;
    uint32_t ctrlAddr;
};
DspRingStats dspRingStats(uint32_t channel);

// ---- timer queues (dspktm.cpp) -------------------------------------------------
int ktmIoctl(unsigned int cmd, unsigned long arg);
void ktmReleaseAll();
size_t ktmQueueCount();

// ---- /proc/dsp (dspproc.cpp) ---------------------------------------------------
// Runs one command text (at most 255 bytes, NUL-terminated, changed in place).
void dspProcCommand(char* text);
// The node's text into buf; returns its length.
size_t dspProcText(char* buf, size_t cap);
