// The media server's layer over the DSP device "/dev/misc/dsp" and the DSP
// supply of the power chip ("/proc/tps65010"): the device's one descriptor,
// the start with its power cycles and handshake, and thin wrappers over the
// ioctls, the mailbox, the frame buffers and the virtual registers.
//
// The descriptor and the frame-buffer addresses are process-wide and atomic:
// the DSP thread (mailbox, frames), the DSP signal thread (poll), the MT side
// (start, stop, timers, ring) and the RTP clock share them; the driver
// serialises the calls themselves. The clock hooks are set before any thread
// starts.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "dspchan.h"

// ---- what the layer waits with (tests put a virtual clock here) -------------
struct DspDevEnv {
    void (*sleepUs)(unsigned long us);
    int (*nice)(int inc);  // the calling thread's priority
};
void dspdevSetEnv(const DspDevEnv* env);  // nullptr: the real clock and nice()

// ---- device ---------------------------------------------------------------
int dspOpenDevice();  // the descriptor, or -1 ("open dsp device error ", errno kept)
void dspCloseDevice();
int dspDeviceFd();  // -1 while closed

// Power cycles _dspdvrStart makes before it gives up on a DSP that never
// starts.
inline constexpr int kDspStartPowerCycles = 3;
// Powers and starts the DSP and waits for its start acknowledge: 0, or -1.
// The trace word is traceMask with debugFlag in bit 31.
int _dspdvrStart(int debugFlag, uint32_t traceMask);
int dspPowerOff();  // STOP, then the DSP supply off: 0, or -1 without the power node

// The flag the DSP signal thread sets after each poll; the start waits for it.
void dspSetInterruptSeen(bool seen);
bool dspInterruptSeen();
// The firmware's version word from the last start acknowledge (payload word 2).
uint16_t dspFirmwareVersionWord();

int dspSetTrace(uint32_t word);
int dspWaitEvent(DspPollEvent* event);
int dspResetEgressBuffer(uint32_t channel);
int dspSleep();   // the idle message, then SLEEP
int dspWakeup();

// The driver's timer ioctls need a timer queue, which the media server never
// makes: these report the driver's answer (2, no such queue).
int dspAddTimer(uint32_t* handle);
int dspDelTimer(uint32_t handle);
int dspSetTimer(uint32_t handle, uint32_t time);

// Hands a ring block list to the driver: the first word the driver returns
// (the first ring block's DSP address for a new playback), or -1.
long dspSetRingFile(uint32_t size, const void* data, uint32_t codec);
int dspStopRing();
int dspPauseRing();
int dspResumeRing();

// One-iovec transfers: count bytes at the I/O-space offset.
int dspPread(int fd, void* buffer, uint32_t count, uint32_t offset);
int dspPwrite(int fd, const void* buffer, uint32_t count, uint32_t offset);

// ---- mailbox --------------------------------------------------------------
int _msgGetMsg(DspMsg* buffer);  // 1 more wait, 0 the last one, -1 none
int _msgPutMsg(const DspMsg* m);  // 0, or -1 (also for a full mailbox)
void dspMsgBuild(DspMsg* m, uint16_t w0, uint16_t w1, uint16_t w2, uint16_t w3, uint16_t w4, uint16_t w5,
                 uint16_t w6, uint16_t w7);

// ---- frame buffers --------------------------------------------------------
enum DspFrameKind : int { DSP_FRAME_EGRESS = 1, DSP_FRAME_INGRESS = 2, DSP_FRAME_RING = 4 };
inline constexpr uint32_t kDspIngressReadData = 320;  // the data area an ingress read offers
inline constexpr uint16_t kDspCtrlWordFailed = 0xFFFE;

int frameBufferSet(int kind, uint32_t channel, uint32_t address);
int frameBufferClear(int kind, uint32_t channel);
uint32_t frameBufferAddress(int kind, uint32_t channel);  // 0: none

int _frameGetIngressFrame(uint32_t channel, DspFrameHeader* header, void* data);  // 1, 0 or -1
int _framePutEgressFrame(uint32_t channel, const DspFrameHeader* header, const void* data);
int _framePutRingFrame(const DspFrameHeader* header, const void* data);
int _frameGetEgressFrameBuffer(uint32_t channel);  // frames held in the driver's egress ring
int _frameGetAudioRequest(uint32_t channel, void* block16);  // pending audio requests
uint16_t _frameGetEgressAudioActivity(uint32_t channel);   // or kDspCtrlWordFailed
uint16_t _frameGetEgressLateCount(uint32_t channel);       // or kDspCtrlWordFailed
uint16_t _frameGetIngressLateCount(uint32_t channel);      // or kDspCtrlWordFailed
long _frameGetRingRequest();  // the ring control block's u32 at byte 4 (ring frames), or -1

// ---- virtual registers ----------------------------------------------------
long _vregGet(uint32_t n);  // the value, or -1
int _vregSet(uint32_t n, uint32_t value);
long dspSampleCounter();  // virtual register 1, the DSP's 16 kHz sample counter

// Calls that reached the device since the process started (for tests).
unsigned long dspDeviceCalls();
