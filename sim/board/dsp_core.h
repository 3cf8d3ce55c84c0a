// The board's voice DSP as hardware: its internal memory at host
// 0xE0000000, the clock, reset, MPUI, ULPD, boot-configuration, MMU, traffic
// controller and mailbox registers the driver programs, the boot stub's
// handshake, and a 10 ms frame tick that takes egress frames, fills ingress
// buffers, plays ring blocks through the MMU and raises interrupt 8.
//
// After the handshake the DSP reads the API table, lays out three egress and
// three ingress channels and records what the host posts. Without a
// firmware model it also sends the start acknowledge and plays ring blocks
// at 80 bytes a tick; a firmware model (dspCore_setFirmware) does both
// itself and answers the mailbox.
// The ULPD block's other registers (0xFFFE0800-0xFFFE08FF) are plain 16-bit
// storage, and every ULPD write goes into the register record (reg_log.h).
//
// All state is the hardware's and guarded by the kernel's interrupt mask:
// the tick runs as a kernel timer (under the mask) and every other entry
// takes the mask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dspchan.h"

// Where this firmware keeps each channel's frame-control blocks and buffers.
inline constexpr uint32_t kDspCoreEgressCtrl = 0x12000;   // + 0x20 x channel
inline constexpr uint32_t kDspCoreIngressCtrl = 0x12100;  // + 0x20 x channel
inline constexpr uint32_t kDspCoreEgressBuf = 0x13000;    // + 0x300 x channel
inline constexpr uint32_t kDspCoreIngressBuf = 0x14000;   // + 0x800 x channel + 0x290 x buffer
inline constexpr uint32_t kDspCoreIngressChStride = 0x800, kDspCoreIngressBufStride = 0x290;
inline constexpr uint32_t kDspCoreRingBytesPerTick = 80;

uint32_t dspCore_egressCtrl(uint32_t ch);
uint32_t dspCore_ingressCtrl(uint32_t ch);

// Maps the memory and registers and starts the tick; the DSP starts powered
// and in reset. 0 or -errno.
int dspCore_attach();
void dspCore_detach();

// The DSP supply: off puts the DSP in reset and its internal memory is lost.
void dspCore_setPower(bool on);

enum DspCorePhase { DSP_CORE_RESET, DSP_CORE_NO_STUB, DSP_CORE_STUB, DSP_CORE_RUNNING };

struct DspCoreState {
    bool powered;
    DspCorePhase phase;
    bool clocked;  // ARM_CKCTL bit 13 and clock 10
    bool idle;     // ARM_SYSST bit 6 as the MPU reads it
    bool held;     // frame requests held: the tick does nothing
    bool silentStub;
    bool mmuEnabled;
    uint16_t h2dWrite, h2dRead, h2dSlots, h2dOverflow;
    uint16_t d2hWrite, d2hRead, d2hSlots, d2hOverflow;
    uint32_t mpuiCtrl;
    uint32_t mpuiOpens;  // times the MPU took the DSP memory (bits 21-22 cleared)
    uint32_t bootConfig;
    uint32_t ulpd;
    uint32_t mailboxWrites;  // MPU-to-DSP mailbox register writes
    uint32_t ticks;          // frame ticks the DSP ran
    uint32_t mmuAborts, tcAborts, unmappedReads;
    uint32_t ringBlocks;  // ring blocks played to their end
};
DspCoreState dspCore_state();
// The same as text, one "name value" a line (boardctl dsp state).
std::string dspCore_stateText();

// Knobs.
void dspCore_setSilentStub(bool silent);  // the stub never answers the handshake
void dspCore_setHold(bool hold);          // no frame tick work and no interrupt
void dspCore_setIdle(bool idle);          // the DSP reports idle (ARM_SYSST bit 6)

// What the host sent and the DSP received.
std::vector<DspMsg> dspCore_hostMessages();
std::vector<std::vector<uint8_t>> dspCore_egressFrames(uint32_t ch);  // header + payload each
std::vector<uint8_t> dspCore_ringPlayed();

// Puts a message in the DSP-to-host mailbox and raises interrupt 8: 0, or
// -EAGAIN when the mailbox is full, -EIO when the DSP is not running.
int dspCore_sendMessage(const DspMsg& m);
// Queues an ingress frame (payload; the header is the model's) for a
// channel; it goes into the channel's ring at the next ticks.
int dspCore_queueIngress(uint32_t ch, const uint8_t* payload, size_t len);
// Writes one ingress frame into the channel's ring now: 0, -EAGAIN when the
// host has not read the ring (counted late), -EINVAL for a bad channel or a
// payload over 640 bytes, -EIO when the buffer is not in DSP memory.
int dspCore_writeIngress(uint32_t ch, const DspFrameHeader& h, const uint8_t* payload, size_t len);

// The ring blocks as the DSP plays them: up to `max` bytes of the block it
// is on (fewer at the block's end, 0 when no block holds data); a block read
// to its end has its count cleared and the DSP goes on to the block its
// header names. Every byte read is kept (dspCore_ringPlayed).
size_t dspCore_ringRead(uint8_t* out, size_t max);
// Plays on from the start of the block at `block` (one of the two).
void dspCore_ringRestart(uint32_t block);
// Raises the abort interrupts with their status registers set.
void dspCore_mmuAbort(uint32_t faultAddr);
void dspCore_tcAbort(uint32_t status, uint32_t addr);

// DSP memory by DSP address through the MMU (external addresses) or the
// internal memory: the host pointer to [addr, addr + len), or nullptr.
uint8_t* dspCore_dspMemory(uint32_t addr, uint32_t len);

// A firmware model's hooks, called under the mask but for `command`.
struct DspFirmwareOps {
    void (*started)(void* ctx);                       // after the handshake: sends the start acknowledge
    void (*hostMessage)(void* ctx, const DspMsg& m);  // each message the host posts
    // Each egress frame the tick took from a channel: header and payload.
    void (*egressFrame)(void* ctx, uint32_t ch, const uint8_t* frame, size_t len);
    void (*tick)(void* ctx);  // each 10 ms frame tick, after the frames moved
    // A boardctl dsp command the core does not know ("" when the model does
    // not know it either); called without the mask.
    std::string (*command)(void* ctx, const std::string& args);
};
void dspCore_setFirmware(const DspFirmwareOps* ops, void* ctx);

// boardctl dsp ARGS: the control socket's DSP commands (see README.md).
std::string dspCore_command(const std::string& args);
