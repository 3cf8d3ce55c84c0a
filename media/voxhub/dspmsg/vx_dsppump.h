// The DSP frame pumps: the decoders and encoders (VCDs) of a stream, their
// routes, the egress pump (jitter FIFO to the DSP), the ingress pump (DSP to
// the RTP send path), the DSP's unsolicited events and the per-channel mix.
//
// Threads and locks:
// - Opens, closes and mixes run on the MT side; the pumps on the DSP thread.
//   gPumpLock (dsp_pump.cpp) guards every channel and pump record. It is never
//   held across a transaction, and it is taken before any lock of a peer (the
//   allocation mutex): opens and closes are not called with that mutex held.
// - The peers are set before the DSP thread starts and only read afterwards.
#pragma once

#include <stddef.h>
#include <stdint.h>

// DSP channels 0..5 (the channel map ties each to an RTP channel); only 0..2
// have frame buffers in the driver.
inline constexpr uint32_t kDspPumpChannels = 6;
inline constexpr uint32_t kDspFrameChannels = 3;

enum : uint16_t { DSP_PUMP_IDLE = 0, DSP_PUMP_STARTING = 1, DSP_PUMP_STREAMING = 2 };
// The estimator's kinds of a played frame.
enum : int { DSP_EST_GOOD = 0, DSP_EST_CONCEALED = 1, DSP_EST_SILENCE = 2 };
// rtpAddFrame's frame kinds.
enum : int { DSP_RTP_NORMAL = 0, DSP_RTP_TALKSPURT = 1, DSP_RTP_SEND = 2, DSP_RTP_LAST = 3, DSP_RTP_DROP = 4 };
inline constexpr uint16_t kDspNullFrame = 0x100;
inline constexpr uint32_t kDspBadFrameAddress = 0x28000;

// One RFC 2833 step's packet: the 4-byte event payload and its header fields.
struct DspRfcPacket {
    uint8_t payload[4];
    uint32_t timestamp;
    int payloadType;
    bool marker;
};

// What the pumps reach of the RTP side, the stream tables and the voice-quality
// estimator. A null member keeps the default: an empty FIFO (no frame, type
// 254), a closed send side whose frames are dropped, no estimator, no RFC 2833
// event, the platform's VAD flag, "/tmp/mqMT" for internal events.
struct DspPumpPeers {
    uint32_t (*mediaTime)();  // the 8-kHz media clock
    // One FIFO read for one DSP frame request: the frame's data (null: none),
    // its RTP payload type and length, the timestamp advance and the resync
    // answer (1 or 2: too deep; negative: play nothing, silence asked).
    const uint8_t* (*fifoRead)(uint32_t rtpCh, uint16_t* type, uint16_t* length, uint16_t* advance, int* resync,
                               int late);
    int (*streamPayloadType)(uint32_t rtpCh);  // the stream's dynamic type (iLBC)
    void (*estimate)(uint32_t rtpCh, int kind);
    // The send and receive sides' open flags, each read under the allocation mutex.
    bool (*sendOpen)(uint32_t rtpCh);
    bool (*receiveOpen)(uint32_t rtpCh);
    // The send path: a payload write position with 320 bytes of room, the next
    // one after each frame or packet (null: no packet buffer).
    uint8_t* (*initSend)(uint32_t rtpCh);
    uint8_t* (*addFrame)(uint32_t rtpCh, uint32_t timestamp, int kind, uint32_t bytes, int payloadType);
    uint8_t* (*addPacket)(uint32_t rtpCh, bool marker, bool newSequence, uint32_t timestamp, uint32_t bytes, int kind,
                          int payloadType);
    // The RFC 2833 machine of a channel whose sending is on, at the RTP time: -1
    // none (off, or nothing pending), 0 back to voice, 1..3 a packet to send
    // (3 the end, sent three times).
    int (*rfc2833Step)(uint32_t rtpCh, uint32_t rtpTime, DspRfcPacket* out);
    int (*setVad)(uint32_t on);
    int (*postInternal)(const void* body, size_t size);  // "/tmp/mqMT" type 2
    void (*ringPump)();  // the ringer's, at a new ring-frame request
};
void dspPumpSetPeers(const DspPumpPeers* peers);  // before the DSP thread; nullptr: the defaults

// The channel map's RTP channel of a DSP channel (kept across opens; the
// identity after a reset). -1 for a channel out of range.
int dspSetRtpChannel(uint32_t dspCh, uint32_t rtpCh);
int dspRtpChannel(uint32_t dspCh);

// ---- VCDs --------------------------------------------------------------------------
int dspOpenDecoder(uint32_t dspCh, uint32_t codec);  // 0, or -1
int dspCloseDecoder(uint32_t dspCh);
int dspOpenEncoder(uint32_t dspCh, uint32_t codec, uint32_t vad);  // the handle, or -1
int dspCloseEncoder(uint32_t dspCh);
int dspConnect(uint16_t cmd, uint16_t src, uint16_t dst);  // 0x8108 / 0x8119: 0, or -1
int dspCloseVcd(uint16_t handle);
int ChannelMixOnOff(int on, uint16_t src, uint16_t dst);
// ChanMixOn / ChanMixOff: this channel's decoder to the encoders the mask names.
int ChannelMixOnOff(uint32_t dspCh, uint32_t mixType, uint32_t mask, int on);

// ---- the pumps (DSP thread) ----------------------------------------------------------
void wcFrameEgress();
void wcFrameIngress();
void dspRingRequest();
int dspEgressDataPump(uint32_t dspCh, int newRequests, int framesHeld);  // 1 a frame written
struct DspFrameHeader;
void ingressFramePump(uint32_t dspCh, const DspFrameHeader* header, uint8_t* data);
int dspSendFrame(uint32_t dspCh, uint16_t type, uint16_t duration, uint32_t time, const void* data, uint16_t length);
struct DspMsg;
void dspWildcardEvent(const DspMsg* m);
// The RFC 2833 clock step after each ingress frame.
void dspClockIngressChannel(uint32_t dspCh);

// Clears every channel and pump record (the message layer's reset).
void dspPumpReset();

// ---- queries -----------------------------------------------------------------------------
struct DspEgressCounters {
    uint16_t state, handle;
    uint32_t flushes, streaming, empty, starts, discardedAtStart, idle, resyncIgnored, invalidType, mismatched;
    uint32_t framesSent, sendErrors;
};
DspEgressCounters dspEgressCounters(uint32_t dspCh);
struct DspIngressCounters {
    uint16_t handle;
    uint32_t received, handed, vadFrames, tossed, badType;
    bool talkSpurt, vadSuppressed;
};
DspIngressCounters dspIngressCounters(uint32_t dspCh);
uint32_t dspFramesWritten(uint32_t dspCh);  // 0: none yet
uint32_t dspStarvationCount();
void dspStarvationReport();
void dspChannelDump(uint32_t dspCh);
