// The media channels: the pool of six RTP channels, each with a receive side
// (egress: network -> decoder -> speaker) and a send side (ingress: microphone
// -> encoder -> network), their opens and closes (unicast, multicast, the
// reserved ports), the stream statistics, the capability tables; and the
// stream groups (mix and relay legs), the DSP channel map, the packet forks and
// the codec budget.
//
// Threads and locks:
// - Opens, closes, the pool, the groups, the map and the budget belong to the
//   thread that runs the MT commands (the audio-event thread); none of it is
//   locked.
// - The receive and send open flags of a stream are cleared under the process
//   lock (mtLock), which the RTP thread and the DSP pumps hold when they test
//   the RTP side's flags.
// - The fork words are written at open and close under mtLock and read by the
//   RTP thread (received packets) and the DSP thread (sent packets) through
//   rtpRead.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "voxhub_streams.h"

inline constexpr int kChanCount = 6;

enum : int {
    CHAN_ERR_RANGE = 1021,         // channel out of range, or media type not supported
    CHAN_ERR_ACTIVE = 1025,        // the side is already active on that stream
    CHAN_ERR_FULL = 1026,          // no free channel
    CHAN_ERR_NOT_OPEN = 1027,      // no open channel for that stream
    CHAN_ERR_NOT_RESERVED = 1028,  // no reserved channel for that stream
    CHAN_ERR_IN_USE = 1029,        // the reserved channel is in use
    CHAN_ERR_NO_DSP = 1030,        // no free DSP channel
    CHAN_ERR_BUDGET = 1031,        // the codec's DSP cost cannot be taken
    CHAN_ERR_MIX = 1032,           // stream-group instructions that cannot be carried out
    CHAN_ERR_CODEC = 1033,         // the decoder or encoder did not open
};

enum : uint16_t { CHAN_IDLE = 0, CHAN_ACTIVE = 2 };
enum : uint32_t { MR_PRIMARY = 0, MR_MIX = 1, MR_RELAY = 2 };
enum : int { SIDE_RX = 0, SIDE_TX = 1 };

// One pool entry (48 bytes, as the dump shows it).
struct MediaChannel {
    uint32_t owner;
    uint32_t group;
    uint32_t stream;
    uint16_t rxState;
    uint16_t txState;
    uint16_t reservedPort;
    uint16_t spare;
    uint32_t mrModeRx, mrModeTx;
    uint32_t mrPartyRx, mrPartyTx;
    uint16_t extraListener;
    uint16_t spare2;
    uint32_t rxAddress;
    int32_t multicast;  // 1 multicast, 0 unicast, -1 the loopback marker
};
static_assert(sizeof(MediaChannel) == 48);

struct MulticastSlot {
    uint32_t valid;  // 2 set, 0 empty
    uint32_t group, stream;
};

struct ChanSrtp {
    uint32_t algorithm;
    uint16_t keyLength, saltLength;
    uint8_t key[16], salt[16];
};

// What this layer keeps of a channel's stream beside the RTP side's record.
struct ChanStream {
    int32_t sendDspChannel;  // -1 none
    uint32_t encoderHandle;
    uint32_t sendPeriod, rxPeriod;
    uint32_t sendCodec, rxCodec;
    uint32_t vad;
    uint32_t sendMulticast, sendMulticastJoined;
    uint32_t sendOpen, rxOpen;
    uint32_t rxPayloadType;  // 116 for the dynamic type, else 0
    uint32_t rxTelephoneType, txTelephoneType;
    ChanSrtp txSrtp, rxSrtp;
    struct timeval sendOpenTime, rxOpenTime, sendCloseTime;
    uint32_t opens, counterWord, closes;
};

// The DSP channel map entry: the RTP channels of a DSP channel's decoder and encoder.
struct DspChannelMap {
    int16_t egress, ingress;  // -1 unused
};

// What the channel layer calls outside itself; a null member keeps the real one (tests inject
// failures here).
struct ChanEnv {
    int (*rtpInitReceive)(int ch, uint32_t codec, uint32_t period);
    void (*rtpStopReceive)(int ch);
    int (*openRecv)(int ch, uint32_t address, uint16_t port, int multicast);
    void (*closeRecv)(int ch);
    int (*openXmit)(int ch, uint32_t remote, uint16_t port, int multicast, int tos, uint16_t hint);
    void (*closeXmit)(int ch, int how);
    int (*configSend)(int ch, uint32_t codec, uint32_t period, uint32_t vad);
    void (*stopSend)(int ch);
    int (*openDecoder)(uint32_t dspCh, uint32_t codec);
    int (*closeDecoder)(uint32_t dspCh);
    int (*openEncoder)(uint32_t dspCh, uint32_t codec, uint32_t vad);  // the handle, or -1
    int (*closeEncoder)(uint32_t dspCh);
    uint16_t (*decoderHandle)(uint32_t dspCh);
    uint16_t (*encoderHandle)(uint32_t dspCh);
    int (*mixHandles)(int on, uint16_t src, uint16_t dst);
    int (*mixMask)(uint32_t dspCh, uint32_t mixType, uint32_t mask, int on);
    int (*costTake)(uint32_t mediaType, int direction);
    int (*assignPort)();
    void (*now)(struct timeval* tv);
    uint32_t (*dspVersion)();
    uint32_t (*multicastJitter)();  // the platform's multicast jitter, timestamp units
    int (*wideband)();              // 1: the 13-entry capability table
};
void chanSetEnv(const ChanEnv* env);  // nullptr: every default

// ---- the pool ----------------------------------------------------------------------------
MediaChannel* chanEntry(int ch);
ChanStream* chanStream(int ch);
const MulticastSlot& chanMulticastSlot();
void chanPoolReset();  // everything idle, the DSP map reset, the slot empty
void chanPoolDump();
int chanFindRx(uint32_t stream);   // the channel receiving the stream, -1
int chanFindTx(uint32_t stream);
int chanFindAny(uint32_t stream);
int chanGroupOf(int ch);
int chanIsActive(int ch);

int ReserveCh(uint32_t group, uint32_t stream, uint32_t chType, uint16_t* port);
int ReleaseCh(uint32_t group, uint32_t stream, uint32_t chType);

// ---- opens and closes --------------------------------------------------------------------
struct EgOpen {
    uint32_t owner, group, stream, chType, mediaType, period;
    uint16_t port;  // in: the local port; out: the port the channel uses
    uint32_t address;
    ChanSrtp srtp;
    uint32_t rfc2833Type, mrMode, mrParty;
};
struct InOpen {
    uint32_t owner, group, stream, chType, remoteAddress;
    int16_t remotePort;
    uint32_t mediaType, period, vad, tos;
    ChanSrtp srtp;
    uint32_t rfc2833Type, mrMode, mrParty;
};
int OpenEgCh(EgOpen* p);  // the channel; 0 for a multicast stream; -1 with errno
int CloseEgCh(uint32_t group, uint32_t stream, uint32_t chType);
int OpenInCh(const InOpen* p);  // the channel; 0 for a multicast destination; -1 with errno
int CloseInCh(uint32_t group, uint32_t stream, uint32_t chType);
int OpenHNHEgCh(uint32_t owner, uint32_t group, uint32_t stream, uint32_t mediaType, uint32_t period,
                uint32_t address, uint16_t port, int32_t count);
int CloseHNHEgCh(uint32_t group, uint32_t stream);
int OpenHNHInCh(uint32_t owner, uint32_t group, uint32_t stream, uint32_t mediaType, uint32_t period,
                uint32_t address, uint16_t port, uint32_t vad);
int CloseHNHInCh(uint32_t group, uint32_t stream);
int removeChannel(uint32_t owner, int ch);

int streamStats(uint32_t ch, VxStreamStats* out);
int chanCapabilityCount();
int chanCapability(uint32_t index, uint32_t* type, uint32_t* value);
bool chanMediaSupported(uint32_t mediaType);
int mtGetVersion();
int mtSetLocalIPAddr(uint32_t address);
int mtChanMixOn(uint32_t ch, uint32_t mixType, uint32_t mask);
int mtChanMixOff(uint32_t ch, uint32_t mixType, uint32_t mask);

// ---- groups, the DSP map, forks, the budget ------------------------------------------------
void chanSetBib(int ch, int side, uint32_t mrMode, uint32_t mrParty);
int chanFindBib(int exclude, int side, uint32_t group, uint32_t mrMode, uint32_t mrParty);
uint32_t bibOpenEg(uint32_t group, uint32_t stream, int ch, uint32_t mrMode, uint32_t mrParty,
                   uint32_t* mixerDest, uint32_t* chanRelay);
uint32_t bibOpenIg(uint32_t group, uint32_t stream, int ch, uint32_t mrMode, uint32_t mrParty, uint32_t* mixSrc,
                   uint32_t* chanRelay);
int dspMix(int32_t srcDsp, int32_t dstDsp, int make);

const DspChannelMap& dspChannelMapEntry(int dspCh);
int dspChannelForEgress(int rtpCh);
int dspChannelForIngress(int rtpCh);
void dspChannelFreeEgress(int dspCh);
void dspChannelFreeIngress(int dspCh);
void dspChannelMapReset();

struct RtpPacketBuffer;
void forkRxToTx(int src, int dst);
void forkTxToTx(int src, int dst);
void forkClearRx(int ch);
void forkClearTx(int ch);
void forkRxPacket(int ch, const RtpPacketBuffer* packet);
void forkTxPacket(int ch, const RtpPacketBuffer* packet);

int dspResourceCodecSubtract(uint32_t mediaType, int direction);
int dspResourceCodecAdd(uint32_t mediaType, int direction);
int dspCodecBudget();

// Fills the channel slots of vxImpl.
void vxChanFill();
