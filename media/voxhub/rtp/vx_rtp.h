// The media server's RTP path: the received packets of a channel checked,
// split into codec frames and kept in a timestamp-addressed jitter FIFO that
// the egress pump reads once per DSP frame request; the encoder frames of the
// ingress pump packed into RTP packets and sent; the media sockets, their
// ports and classifiers, and the RTP thread that waits on them.
//
// Threads and locks:
// - RTPReceive, the FIFO write and the talker selection run on the RTP thread;
//   RTPFifo and the send path on the DSP thread; opens and closes on the
//   audio-event (MT) side.
// - The process lock (mtLock) guards the read, write and pending timestamps,
//   the running flag, the time map, the receive-open flag, the select table
//   and the port table. The clock state has its own mutex.
// - Counters read by other threads (dumps, statistics) are plain words changed
//   and read only through rtpCount and rtpRead (atomic builtins), so the records
//   stay plain structures that a reset clears.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include "vx_rtcp.h"
#include "vx_srtp.h"


inline constexpr int kRtpChannels = 6;
inline constexpr int kRtpNoChannel = 6;  // talker selection: the packet has no channel

template <typename T>
inline T rtpCount(T& word, T n = 1) { return __atomic_add_fetch(&word, n, __ATOMIC_RELAXED); }
template <typename T>
inline T rtpRead(const T& word) { return __atomic_load_n(&word, __ATOMIC_RELAXED); }
template <typename T>
inline void rtpStore(T& word, T value) { __atomic_store_n(&word, value, __ATOMIC_RELAXED); }
template <typename T>
inline void rtpOr(T& word, T bits) { __atomic_or_fetch(&word, bits, __ATOMIC_RELAXED); }
template <typename T>
inline void rtpAnd(T& word, T bits) { __atomic_and_fetch(&word, bits, __ATOMIC_RELAXED); }
// Counts a word down to 0, never below.
template <typename T>
inline void rtpDecrementToZero(T& word) {
    T v = __atomic_load_n(&word, __ATOMIC_RELAXED);
    while (v > 0 && !__atomic_compare_exchange_n(&word, &v, static_cast<T>(v - 1), false, __ATOMIC_RELAXED,
                                                 __ATOMIC_RELAXED)) {
    }
}

// ---- packet buffer ---------------------------------------------------------
inline constexpr size_t kRtpBufferSize = 1600;
inline constexpr size_t kRtpDescriptorSize = 32;
inline constexpr size_t kRtpMaxDatagram = 1568;

struct RtpPacketBuffer {
    uint16_t multicast;  // 1: arrived on a multicast socket
    uint16_t channel;
    uint16_t length;     // receive: the datagram; send: the RTP packet so far (12 when empty)
    uint16_t spare;
    uint8_t* data;       // the RTP header
    uint32_t source;     // IPv4, network order
    uint8_t pad[kRtpDescriptorSize - 12 - sizeof(uint8_t*)];
    uint8_t packet[kRtpMaxDatagram];
};
static_assert(sizeof(RtpPacketBuffer) == kRtpBufferSize);

RtpPacketBuffer* rtpPacketAlloc();  // nullptr when the allocator has none
void rtpPacketFree(RtpPacketBuffer* p);

// ---- media clocks on the DSP's 16 kHz sample counter ----------------------
using RtpClockFn = uint32_t (*)();
uint32_t rtpClock16();
uint32_t rtpClock8();

// ---- receive state ---------------------------------------------------------
enum RtpDiscardKind : int {
    RTP_BAD_DATA = 0,
    RTP_BAD_PACKET_SIZE,
    RTP_BAD_PAYLOAD_SIZE,
    RTP_BAD_PAYLOAD_TYPE,
    RTP_JITTER_TOO_LARGE,
    RTP_JITTER_TOO_LATE,
    RTP_DISCARD_KINDS
};
const char* rtpDiscardText(int kind);

enum : uint16_t {
    RX_RESYNC = 0x01,
    RX_DISCARD = 0x02,
    RX_TALKSPURT = 0x04,
    RX_ENABLED = 0x08,
    RX_REBASE = 0x10,
    RX_SILENT = 0x20,
};
inline constexpr uint16_t kRxCountdownOff = 0xFFFF;
inline constexpr uint32_t kRxNoBadSeq = 0x10001;
inline constexpr uint16_t kFrameNone = 254;
inline constexpr uint16_t kFrameCn = 13;

struct RxSequenceState {
    uint32_t talkerSlot;  // 1 on a hoot-n-holler multicast channel
    uint32_t source;
    uint32_t ssrc;
    uint32_t received;
    uint32_t octets;
    uint32_t cycles;
    uint16_t highest;
    uint16_t first;
    int32_t wrapGuard;
};

struct RxChannelState {
    int32_t dspChannel;  // -1 none, -2 closed
    int32_t previousDspChannel;
    uint32_t codec;
    uint32_t transitBase;
    uint32_t transitMin;
    uint32_t windowCount;
    uint32_t running;      // this and the five below: RTP and DSP threads, under the process lock
    uint32_t pendingRead;  // 0 none
    uint32_t readTs;
    uint32_t writeTs;
    uint32_t delayTarget;  // "fifodelay"
    uint32_t J, A, D, S;   // the delay filters
    int32_t sample;
    uint32_t interArrival;
    uint32_t packets;
    uint32_t discards;
    uint32_t tooLargeThreshold;
    uint32_t maxDelay, maxDelaySpurt;
    uint32_t depthHistory[64];
    uint32_t depthSum, depthIndex, depthAverage;
    uint32_t over, under;
    uint32_t readErrors, emptyReads, badDescriptors;
    struct timeval readErrorDeadline;
    RtpClockFn clock;
    uint32_t lastReadTime;  // RTP and DSP threads, under the process lock
    uint32_t late;
    uint16_t lastFrameType;
    uint16_t payloadType;
    int16_t increment;
    int16_t framePeriod;
    int16_t phase;
    uint16_t flags;      // RTP and DSP threads: only through rtpRead/rtpStore/rtpOr/rtpAnd
    uint16_t talkerAge;  // the same (rtpDecrementToZero on the DSP side)
    uint16_t lastSeq;
    uint16_t firstPacket;
    uint16_t resyncCountdown;  // the same
    uint16_t tooLargeCount;
    int16_t channel;
    uint16_t discardKinds[RTP_DISCARD_KINDS];
    uint16_t probation;
    uint16_t badSeqCount;
    uint32_t expectedBadSeq;
    uint32_t nonVoice;
    uint32_t lastTs;
    struct timeval firstReceive, firstToDsp;
    uint32_t talkerStart;  // seconds
    uint32_t rfc2833Type;
    uint32_t forkWord;
    uint32_t minLead;      // 240
    uint32_t initJitter;   // 320 unicast
    uint8_t dscpPrevious, dscpCurrent;
    uint32_t lockedSource;  // the one source a unicast stream takes before its remote is known
    uint32_t foreign;  // packets refused from another source
    uint32_t requests, resets, skips, nullReads, fifoEmpty, rebases, lateUnits;
    bool open;  // the receive side is configured (under the process lock)
    RtcpJitter rtcpJitter;  // RTP thread
    uint32_t rfcJitter;     // its value, for the reports: only through rtpRead/rtpStore
};

// The FIFO of a channel.
inline constexpr int kFifoSlots = 1024;
inline constexpr int kFifoDescriptors = 256;
inline constexpr int kFifoRing = 8192;
inline constexpr int kFifoData = 8512;
inline constexpr uint16_t kSlotEmpty = 0xFFFF;
struct FifoDescriptor {
    uint8_t type;
    uint8_t length;
    uint16_t offset;
};
struct RtpFifoStore {
    uint16_t slots[kFifoSlots];
    FifoDescriptor desc[kFifoDescriptors];
    uint16_t nextDesc;
    uint16_t nextOffset;
    uint8_t data[kFifoData];
};

// ---- the RTP fields of a channel's stream record --------------------------
struct StreamRecord {
    // sockets
    int rxSocket;  // 0 none, -1 closing
    int rtcpSocket;
    int txSocket;
    uint32_t rxAddr;  // network order
    uint16_t rxPort;  // network order
    uint32_t remoteAddr;
    uint16_t remotePort;
    struct sockaddr_in remote;
    uint32_t localAddr;
    uint16_t localPort;
    uint8_t tos[2];  // last, current
    uint8_t multicastSend;  // these two: written through rtpStore (the RTCP thread reads them)
    uint8_t multicastRecv;
    uint32_t streamId;  // StrmID of the asynchronous events
    uint32_t srtpAlgorithm;  // non-zero: an SRTP stream
    // send side
    RtpPacketBuffer* sendBuffer;
    uint32_t ssrc;
    uint16_t payloadType;
    int16_t sequence;
    uint16_t framesInPacket;
    uint16_t increment;
    uint16_t framesPerPacket;
    uint16_t sendFlags;  // bit 3 enabled
    uint32_t packetsSent, octetsSent, sendErrors, framesIn, packetsIn;
    uint16_t firstSequence;
    struct timeval firstSend;
    uint32_t vad;
    uint32_t sendForkWord;
    bool firstSent;  // the first packet (and its self-test) went
    // The last sent packet's RTP timestamp and when it went (the RTCP clock, ms), for the
    // sender report's media time: only through rtpRead/rtpStore.
    uint32_t lastTimestamp, lastSendMs;
    // SRTP of each direction (fields under the SRTP module's lock)
    SrtpDirection txCrypto, rxCrypto;
};
inline constexpr uint16_t kSendEnabled = 0x8;

// Per-channel state; indices 0..kRtpChannels-1.
RxChannelState* rtpRx(int channel);
RxSequenceState* rtpSeq(int channel);
RtpFifoStore* rtpFifoStore(int channel);
StreamRecord* rtpStream(int channel);

// Hooks: what the RTP path asks of the platform, the DSP and the modules that
// come later. A null member keeps the built-in default.
struct RtpEnv {
    long (*sampleCounter)();                  // virtual register 1 (dspSampleCounter)
    long (*portClock)();                      // clock() for port choice
    void (*now)(struct timeval* tv);          // the read-error deadline's clock (monotonic)
    int (*egressFrames)(int dspChannel);      // frames held in the driver's egress ring
    int (*getFipsMode)();
    void (*fipsFailure)(const char* text);    // the dated line and the restart request
    int (*protect)(int channel, uint8_t* packet, int* length);    // SRTP; -1 failure
    int (*unprotect)(int channel, uint8_t* packet, int* length);  // SRTP; -1 failure
    int (*asyncEvent)(uint32_t kind, uint32_t v1, uint32_t v2, uint32_t v3);
    int (*addRxClassifier)(uint32_t dst, uint32_t src, uint32_t dstPort, uint32_t srcPort, int proto,
                           int prio, int id);
    int (*addTxClassifier)(uint32_t dst, uint32_t dstPort, int prio, int id);
    int (*removeRxClassifier)(int id);
    int (*removeTxClassifier)(int id);
    int (*getDscp)(int socket);
    int (*randomWord)(uint32_t* out);         // 0 with a word from the system's random source
    ssize_t (*recvFrom)(int socket, void* buffer, size_t size, int flags, struct sockaddr* from,
                        socklen_t* fromLength);  // the media sockets' reads
};
void rtpSetEnv(const RtpEnv* env);  // before threads start; nullptr: every default
void rtpSetErrorFile(const char* path);  // "/etc/preserve/rtp_errors" (tests)

// The phone's own address (network order), set by the stream layer.
void rtpSetLocalAddress(uint32_t address);
uint32_t rtpLocalAddress();
// A multicast stream's initial jitter (the platform value), in timestamp units.
void rtpSetMulticastJitter(uint32_t units);

// ---- receive ---------------------------------------------------------------
int rtpInitReceive(int channel, uint32_t codec, uint32_t period);
void RTPReceive(RtpPacketBuffer* packet);
const uint8_t* RTPFifo(int channel, uint16_t* frameType, uint16_t* frameLength, uint16_t* advance, int* resync,
                       int lateFrames);
void RTPStopReceive(int channel);
// Sets the talker-slot flag of a hoot-n-holler channel and its DSP channel (the stream layer).
void rtpSetTalkerSlot(int channel, bool on);
void rtpSetRxDspChannel(int channel, int32_t dspChannel);
uint32_t rtpNoTalkerDiscards();

int rtpReadError(int channel);  // the count, or -1 when the 15-s window has passed
void rtpEmptyRead(int channel);
void rtpBadDescriptor(int channel);

void rtpCountersLog(int channel);
void rtpJitterLog(int channel);
void rtpStatsDump(int channel);

// Packet forks: the channel layer copies a received packet of a channel whose fork word has
// bit 31, and a sent packet of a stream whose send fork word has it. Set before the threads start.
using RtpForkFn = void (*)(int channel, const RtpPacketBuffer* packet);
void rtpSetForkHooks(RtpForkFn received, RtpForkFn sent);
void rtpForkReceived(int channel, const RtpPacketBuffer* packet);
void rtpForkSent(int channel, const RtpPacketBuffer* packet);
// With the general debug bits, each received packet's first bytes are kept per channel (the
// packet-capture copy); the last one's bytes, at most `size`.
inline constexpr size_t kRtpCaptureBytes = 256;
size_t rtpCapture(int channel, uint8_t* out, size_t size);

// ---- send ------------------------------------------------------------------
enum RtpFrameKind : int {
    RTP_FRAME = 0,
    RTP_FRAME_MARKER = 1,
    RTP_FRAME_FLUSH = 2,
    RTP_FRAME_LAST = 3,
    RTP_FRAME_DROP = 4,
    RTP_FRAME_DROP2 = 5,
};
int rtpConfigSend(int channel, uint32_t codec, uint32_t period, uint32_t vad);
uint8_t* rtpInitSend(int channel);
// The frame is copied to the write position, unless it was written there already.
uint8_t* rtpAddFrame(int channel, uint32_t timestamp, int kind, const uint8_t* frame, uint16_t length,
                     uint16_t payloadType);
uint8_t* rtpSendPosition(int channel);  // where the next frame's bytes go (null: no buffer)
uint8_t* rtpAddPacket(int channel, int marker, int newSequence, uint32_t timestamp, const uint8_t* payload,
                      uint16_t length, int kind, uint16_t payloadType);
void rtpSendPacket(int channel);
int RTPTransmit(int channel, int protect);
void rtpDropPacket(int channel);
void RTPStopSend(int channel);

// ---- sockets, ports and the RTP thread ------------------------------------
int udpOpenBind(uint32_t address, uint16_t port);  // both network order; the socket or -1
int setSocketTos(int socket, int tos);
// Addresses in network order, ports in host order.
int RTPOpenRecvUdp(int channel, uint32_t address, uint16_t port, int multicast);
int RTPOpenXmitUdp(int channel, uint32_t remoteAddress, uint16_t remotePort, int multicast, int tos,
                   uint16_t localPortHint);
void RTPCloseRecvUdp(int channel);
void RTPCloseXmitUdp(int channel, int how);

inline constexpr int kPortTableSize = 24;
inline constexpr int kPortTries = 64;  // RTPAssignPort gives up after so many picks
int RTPAssignPort();  // a free port (host order), or -1
void portRegister(uint16_t port);
void portRelease(uint16_t port);
bool portInUse(uint16_t port);
bool portKnown(uint16_t port);
int portOrAssign(uint16_t hint);
int mtSetLocalIPPorts(uint32_t start, uint32_t range);
void rtpPortTableClear();

void rtppSendIGMP(int option, int socket, uint32_t group);
bool isMulticast(uint32_t address);
bool isMulticastHost(uint32_t address);

inline constexpr int kSelectEntries = 13;
using RtpHandler = void (*)(int socket, int channel);
int rtpThreadStart();
void rtpThreadStop();  // ends the RTP thread and waits for it (process exit, tests)
void rtpWake();
void selectAdd(int entry, int socket, int channel, RtpHandler handler);
void selectRemove(int entry);
void rtpSocketsReset();
void rtpSelectDump(int shortDump);
void rtpSetControlPath(const char* path);  // "/tmp/localsocketRTP_SOCKS" (tests)
int rtpSendto(int socket, RtpPacketBuffer* packet, const struct sockaddr_in* address);
void rtpUnicastRead(int socket, int channel);
void rtpMulticastRead(int socket, int channel);
uint32_t rtpSelectRounds();
void rtpDscpChanged();  // the statistics report bumps the DSCP change counter

// ---- RTCP sessions (rtp_rtcp.cpp) ----------------------------------------
// One session per channel slot, on the RTP port + 1, and the "RTCP" thread that
// sends every session's compound report when it is due. Session fields are under
// the process lock (mtLock); the thread takes it to pick, report and stop.
struct RtcpSessionEnv {
    // The thread's sleep; null: a wait that rtcpThreadStop ends early.
    void (*sleepMs)(int ms);
    int (*lineNumber)(char* text, size_t size);  // null: getPrimaryLineNumber
    uint32_t (*address)();                       // network order; null: getNetworkSettings
    void (*summary)(int channel);                // a stream summary line; null: rtpCountersLog
};
void rtcpSetSessionEnv(const RtcpSessionEnv* env);  // before the thread starts; null: the defaults

// Addresses and ports in network order. The socket, or -1 (no socket), -2 (option failed),
// -4 (bind failed), -5 (non-blocking failed).
int rtcpOpenSocket(uint32_t localAddress, uint16_t localPort, int channel);
// The session's socket bound to address and port: the one it has when it is bound there,
// else a new one (the old one closed). The socket or the open's failure.
int rtcpBindSession(uint32_t localAddress, uint16_t localPort, int channel);
void rtcpStart(uint32_t remoteAddress, uint16_t remotePort, uint32_t localAddress, uint16_t localPort, int channel);
void rtcpStop(int channel);  // -1: every session
void rtcpReceive(int socket, int channel);  // the RTCP socket's select handler
void rtcpSendReport(int channel);
int rtcpActiveCount();
void rtcpThreadStop();  // ends the RTCP thread and waits for it (process exit, tests)
// What the statistics report shows of a channel's session.
struct RtcpSessionStats {
    uint32_t reportsSent, lastReportMs, byesSent;
    uint32_t received, dropped;  // compounds processed; refused (source, SRTCP, format)
    uint32_t roundTripMs;
    int32_t nextMs;
    bool active;
};
RtcpSessionStats rtcpSessionStats(int channel);
// Forgets the SDES items, so the next start builds them again (tests).
void rtcpSdesForget();

// Fills the RTP slots of vxImpl.
void vxRtpFill();
