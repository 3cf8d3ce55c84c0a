// The SCCP codec of dialcore: frame reassembly per channel, the one sender, the builders of every
// message the handset sends, and the decoders of what it receives. Wire records: sccp_msg.h.
#pragma once

#include "sccp_msg.h"

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <mutex>

// ---- Status codes ----------------------------------------------------------------------------

enum SccpStatus : int {
    SCCP_OK = 0,
    SCCP_ERR_SHORT = -1,       // fewer than 4 bytes: no message id
    SCCP_ERR_UNKNOWN = -2,     // no decoder for the id
    SCCP_ERR_OVERRUN = -3,     // a length or count inside the message overruns the frame
    SCCP_ERR_TOO_LONG = -4,    // a built message would exceed the largest frame
};

const char* sccpStatusText(int status);

// ---- Logging ---------------------------------------------------------------------------------

// Syslog priorities; the default writes with vsyslog under the process's ident.
using SccpLogFn = void (*)(int priority, const char* fmt, va_list ap);
void sccp_setLogger(SccpLogFn fn);   // nullptr restores the default
void sccp_log(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- The link: sockets, sender and the WLAN-active hold --------------------------------------

using SccpSendFn = long (*)(int socket, const void* buffer, uint32_t length, int flags);
using SccpRecvFn = long (*)(int socket, void* buffer, uint32_t length, int flags);
using SccpCloseFn = int (*)(int socket);
using SccpHoldFn = void (*)(uint32_t holdMs);   // keeps the WLAN awake for that long
using SccpClockFn = uint32_t (*)();              // seconds of a clock that never steps back

// How long a send may wait for the peer to take a frame: a peer that stops reading fills the
// socket's buffers and is then taken as lost.
constexpr uint32_t kSccpSendDeadlineMs = 5000;

struct SccpLink {
    // -1 when closed; changed under the channel's socket lock, read by any thread.
    std::atomic<int> sockets[kSccpChannelCount] = {-1, -1, -1};
    // Counts the changes of each channel's socket (under its socket lock), so that an actor that
    // looked at a connection acts on it only while it is still the same one.
    std::atomic<uint32_t> generation[kSccpChannelCount] = {0, 0, 0};
    // Held by a sender for its whole frame (at most the deadline), so frames of two threads never
    // interleave on one stream; moves take both channels' send locks (lower channel first)
    // before the socket locks.
    std::mutex sendLock[kSccpChannelCount];
    // Held only for short steps: the socket word, the generation and the two words below.
    std::mutex socketLock[kSccpChannelCount];
    // Under the socket lock: the socket a sender is writing on (-1 none), and one closed meanwhile
    // (shut down at once, so the sender wakes; the sender closes it when it leaves, so its number
    // is never reused under it).
    int sending[kSccpChannelCount] = {-1, -1, -1};
    int closeAfterSend[kSccpChannelCount] = {-1, -1, -1};
    // A send that failed (the deadline, an error) leaves the peer mid-frame: the connection of
    // that generation is lost. Generation + 1 (0 none) and the errno; later sends on it fail at
    // once, and the receive thread closes it (sccpSendFailure).
    std::atomic<uint32_t> failedGeneration[kSccpChannelCount] = {0, 0, 0};
    std::atomic<int> failedErrno[kSccpChannelCount] = {0, 0, 0};
    uint32_t sendDeadlineMs = kSccpSendDeadlineMs;
    // Bytes of the last frame sent, or the negative errno of the last failure (-ETIMEDOUT when
    // the deadline passed).
    std::atomic<long> lastSendResult{0};

    std::mutex holdLock;
    uint32_t holdDeadline = 0;   // clock seconds
    uint32_t holdMs = 0;         // last hold granted

    // nullptr: the platform library's calls (the defaults below); tests put their own.
    SccpSendFn send = nullptr;
    SccpRecvFn recv = nullptr;
    SccpCloseFn close = nullptr;
    SccpHoldFn wlanHold = nullptr;
    SccpClockFn clock = nullptr;
};

long sccpDefaultSend(int socket, const void* buffer, uint32_t length, int flags);   // NU_Send
long sccpDefaultRecv(int socket, void* buffer, uint32_t length, int flags);         // NU_Recv
uint32_t sccpDefaultClock();                                          // sk_nowSec
void sccpDefaultWlanHold(uint32_t holdMs);                    // incrWlanActiveTimeStatus

// Sends one message (id first, `length` bytes counting id and body) on a channel as one frame,
// without blocking: while the socket takes nothing it waits (on sk_time's select) up to the
// link's deadline. 1 when the whole frame went out; 0 otherwise (bad channel, closed socket, a
// connection whose earlier send failed, an error, the deadline), the connection then counting
// as lost.
int SccpSendMessage(SccpLink& link, const void* message, uint32_t length, int channel);
// The errno of a failed send on the channel's current connection (ETIMEDOUT: the deadline),
// or 0.
int sccpSendFailure(const SccpLink& link, int channel);

// Keeps the WLAN awake for a message going out or coming in: 5000 ms for 0x48, else 2000 ms,
// unless at least as long a hold is still running.
void SK_WlanActiveHold(SccpLink& link, uint32_t messageId);

// Puts a channel's socket in place (-1: closed) under its lock; the connections use it.
void sccpSetSocket(SccpLink& link, int channel, int socket);
// Places a socket on a channel only if the channel is empty: 1 placed, 0 taken meanwhile (the
// socket stays the caller's).
int sccpPlaceSocket(SccpLink& link, int channel, int socket);
// Takes a channel's socket out (the channel becomes empty) once no sender writes on it: the
// socket, or -1.
int sccpTakeSocket(SccpLink& link, int channel);
// Closes a channel's socket (the channel becomes empty): shut down at once, closed by its sender
// when one is writing on it, else here. 1 when a socket was open.
int sccpCloseSocket(SccpLink& link, int channel);
// Moves the socket of `from` into an empty `to` under both locks: 1 moved, else 0.
int sccpMoveSocket(SccpLink& link, int from, int to);
uint32_t sccpGeneration(const SccpLink& link, int channel);

// Closes the primary socket when open; 1 when it was open, else 0.
int SK_CloseTcp(SccpLink& link);

// ---- Reassembly ------------------------------------------------------------------------------

struct SccpChannelRx {
    uint32_t phase;        // 0 reading the 8-byte header, 1 reading the message
    uint32_t needed;       // bytes still needed
    uint32_t read;         // bytes already read into buf
    uint32_t emptyReads;   // zero-length reads, cleared only when it reaches 10
    uint8_t buf[kSccpMaxLength];
};

struct SccpRx {
    SccpChannelRx ch[kSccpChannelCount];
    uint32_t currentMsgId;   // id of the message being handled
};

// Receives one complete message (id first, len >= 4); returns 0 when it was not accepted.
using SccpMsgHandler = int (*)(void* ctx, int channel, const uint8_t* msg, uint32_t len);

void SK_ResetFraming(SccpRx& rx, int channel);
void sccpRxInit(SccpRx& rx);

// Reads from the channel's socket at most the bytes the current frame still needs and hands
// each complete message over. Returns the bytes still needed, or -1 when the channel is lost
// (read error, tenth empty read, refused frame length).
long SccpRecvTcp(SccpLink& link, SccpRx& rx, int channel, SccpMsgHandler handler, void* ctx);

// Feeds bytes of any chunking (split, joined frames) through the same reassembly. Returns the
// bytes still needed, or -1 when a frame length was refused (the stream is lost).
long sccpFeed(SccpRx& rx, int channel, const uint8_t* data, size_t len, SccpMsgHandler handler,
              void* ctx);

// Copies the first 120 bytes of a received start-media message (zero-filled when shorter).
struct SccpMediaRecord {
    uint8_t bytes[120];
    uint32_t present;
};
void SK_KeepMediaRecord(SccpMediaRecord& rec, const uint8_t* msg, uint32_t len);

// ---- Builders --------------------------------------------------------------------------------

// A built message: id and body, `length` bytes, ready for SccpSendMessage.
struct SccpOutMsg {
    uint32_t length;
    alignas(4) uint8_t bytes[kSccpMaxLength];
};

enum SccpSecurityMode : uint32_t { SCCP_SEC_NONSECURE = 0, SCCP_SEC_AUTHENTICATED = 1,
                                   SCCP_SEC_ENCRYPTED = 2 };

// The station values a register, token request or alarm names.
struct SccpStationId {
    char macDigits[13];      // 12 hex digits of the WLAN MAC
    uint8_t ipAddr[4];       // as the address is held in memory
};
void sccpDeviceName(const SccpStationId& id, char out[16]);   // "QDN" and the MAC digits

// Codec options of the capabilities response.
struct SccpCodecOptions {
    bool lbrCodec;           // low-bit-rate codecs present
    bool wideband;           // the wide-band option of the call-control settings is 1
};

// The request a connection statistics response answers, and the media server's record.
constexpr uint32_t kSccpJitterPegSize = 260;
struct SccpJitterPegs { uint8_t bytes[kSccpJitterPegSize]; };

// Identifying fields of a device-to-user data response (the last user-to-device data kept).
struct SccpUserDataIds {
    uint32_t appId, line, callRef, transactionId;
    uint32_t sequenceFlag, displayPriority, conferenceId, appInstanceId, routingId;
};

int sccpBuild_idOnly(SccpOutMsg& m, uint32_t id);
int sccpBuild_word(SccpOutMsg& m, uint32_t id, uint32_t value);
int sccpBuild_register(SccpOutMsg& m, const SccpStationId& st, uint32_t securityMode);
int sccpBuild_keypadButton(SccpOutMsg& m, uint32_t key, uint32_t line, uint32_t callRef);
int sccpBuild_stimulus(SccpOutMsg& m, uint32_t stimulus, uint32_t instance, uint32_t callRef,
                       uint32_t status);
int sccpBuild_offHook(SccpOutMsg& m, uint32_t line, uint32_t callRef);
int sccpBuild_capabilities(SccpOutMsg& m, const SccpCodecOptions& opt);
int sccpBuild_alarm(SccpOutMsg& m, uint32_t severity, const char* text, uint32_t param1,
                    uint32_t param2);
void sccpAlarmWaitingText(char out[80], const uint8_t serverAddr[4]);
void sccpAlarmStationText(char out[80], const char* deviceName, const char* loadName,
                          const char* lastError);
int sccpBuild_mcastRxAck(SccpOutMsg& m, uint32_t status, uint32_t streamId);
int sccpBuild_openRxChannelAck(SccpOutMsg& m, uint32_t status, const uint8_t ipAddr[4],
                               uint32_t port, uint32_t passThruId, uint32_t callRef);
int sccpBuild_connStats(SccpOutMsg& m, const SccpConnStatsReqRec& req,
                        const SccpJitterPegs& pegs);
void sccpConnStatsText(char* out, size_t outSize, const SccpJitterPegs& pegs);
int sccpBuild_softKeyEvent(SccpOutMsg& m, uint32_t event, uint32_t line, uint32_t callRef);
int sccpBuild_registerTokenReq(SccpOutMsg& m, const SccpStationId& st);
int sccpBuild_deviceToUserData(SccpOutMsg& m, const SccpUserDataIds& ids, const char* data,
                               uint32_t dataLength);
int sccpBuild_deviceToUserDataRes(SccpOutMsg& m, const SccpUserDataIds& ids, const char* text);
int sccpBuild_deviceToUserDataV1(SccpOutMsg& m, const SccpUserDataIds& ids, const char* data,
                                 uint32_t dataLength);
int sccpBuild_deviceToUserDataResV1(SccpOutMsg& m, const SccpUserDataIds& ids,
                                    const char* text);
void sccpUserDataResponseDoc(char* out, size_t outSize, uint32_t appId, uint32_t transactionId);
int sccpBuild_featureStatReq(SccpOutMsg& m, uint32_t instance, uint32_t blfOrDnd);
int sccpBuild_presenceSubscribe(SccpOutMsg& m, uint32_t subscriptionId, uint32_t period,
                                const char* number);

// Senders: build, then SccpSendMessage on the channel; 1 sent, 0 not.
int SccpSendKeepAlive(SccpLink& l, int channel);
int SccpSendRegister(SccpLink& l, const SccpStationId& st, uint32_t securityMode);
int SccpSendKeypadButton(SccpLink& l, uint32_t key, uint32_t line, uint32_t callRef);
int SccpSendStimulus(SccpLink& l, uint32_t stimulus, uint32_t instance, uint32_t callRef,
                     uint32_t status);
int SccpSendOffHook(SccpLink& l, uint32_t line, uint32_t callRef);
int SccpSendOffHookShort(SccpLink& l);
int SccpSendOnHook(SccpLink& l);
int SccpSendSpeedDialStatReq(SccpLink& l, uint32_t instance);
int SccpSendLineStatReq(SccpLink& l, uint32_t line);
int SccpSendTimeDateReq(SccpLink& l);
int SccpSendButtonTemplateReq(SccpLink& l);
int SccpSendCapabilities(SccpLink& l, const SccpCodecOptions& opt);
int SccpSendAlarm(SccpLink& l, uint32_t severity, const char* text, uint32_t param1,
                  uint32_t param2);
int SccpSendMcastRxAck(SccpLink& l, uint32_t status, uint32_t streamId);
int SccpSendOpenRxChannelAck(SccpLink& l, uint32_t status, const uint8_t ipAddr[4],
                             uint32_t port, uint32_t passThruId, uint32_t callRef);
int SccpStationConnectionStatMsg(SccpLink& l, const SccpConnStatsReqRec& req,
                                 const SccpJitterPegs& pegs);
int SccpSendSoftKeySetReq(SccpLink& l);
int SccpSendSoftKeyEvent(SccpLink& l, uint32_t event, uint32_t line, uint32_t callRef);
int SccpSendUnregister(SccpLink& l);
int SccpSendSoftKeyTemplateReq(SccpLink& l);
int SccpSendRegisterTokenReq(SccpLink& l, int channel, const SccpStationId& st);
int SccpSendHeadsetStatus(SccpLink& l, uint32_t mode);
int SccpSendRegisterAvailLines(SccpLink& l, uint32_t lineButtons);
int SccpSendDeviceToUserData(SccpLink& l, const SccpUserDataIds& ids, const char* data,
                             uint32_t dataLength);
int SccpSendDeviceToUserDataRes(SccpLink& l, const SccpUserDataIds& ids, const char* text);
int SccpSendDeviceToUserDataV1(SccpLink& l, const SccpUserDataIds& ids, const char* data,
                               uint32_t dataLength);
int SccpSendDeviceToUserDataResV1(SccpLink& l, const SccpUserDataIds& ids, const char* text);
int SccpSendServiceUrlStatReq(SccpLink& l, uint32_t index);
int SccpSendFeatureStatReq(SccpLink& l, uint32_t instance, uint32_t blfOrDnd);
int SccpSendPresenceSubscribe(SccpLink& l, uint32_t subscriptionId, uint32_t period,
                              const char* number);

// ---- Decoders --------------------------------------------------------------------------------

struct SccpDecodeCtx {
    uint32_t protocolVersion;   // of the registered server (16 before the acknowledge)
    uint32_t unicode;           // the unicode flag of the register acknowledge
};

// Bounded UTF-8-aware copy of one NUL-terminated string of [src, end) into dst (limit + 1
// bytes). Returns the position after the string's NUL, or end when the string has none.
const uint8_t* sccpCopyString(const uint8_t* src, const uint8_t* end, char* dst, uint32_t limit,
                              uint32_t unicode);

// Decodes one received message (id first) into its checked record; version-2 messages become
// their version-1 records. SCCP_OK or a negative SccpStatus.
int sccpDecode(const SccpDecodeCtx& ctx, const uint8_t* msg, uint32_t len, SccpRxMsg& out);
