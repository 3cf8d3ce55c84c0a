// RTCP of the media streams: the report schedule of the sessions, the check and
// the processing of received compound packets (sender and receiver reports,
// source descriptions, BYE) with the round-trip time, and the inter-arrival
// jitter estimate the reports carry.
//
// Threads: the process-wide values (members, senders, average size, the we-sent
// flag, the changed flag) and the source table are used by the MT side, the RTP
// thread (receive) and the RTCP thread (reports): every one of them under the
// module's own lock (a leaf; nothing else is taken while it is held). The clock
// and the random source are hooks, so tests run on a virtual clock.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr int kRtcpSessions = 9;  // channel slots; the channels use 0..5
inline constexpr int kRtcpSources = 6;
inline constexpr int kRtcpMemberSlots = 4;  // the member search covers the first four
inline constexpr size_t kRtcpReceiveArea = 7228;
inline constexpr int kRtcpBandwidth = 800;  // bytes per second

struct RtcpHooks {
    uint64_t (*nowMs)();        // a monotonic clock in ms; null: CLOCK_MONOTONIC
    uint32_t (*randomByte)();   // 0..255; null: the system's random source
    // The wall clock as NTP seconds and fraction; null: CLOCK_REALTIME.
    void (*ntpNow)(uint32_t* seconds, uint32_t* fraction);
};
void rtcpSetHooks(const RtcpHooks* hooks);  // before threads start; null: the defaults

// The process-wide values back to their start (members 1, senders 1, average 128).
void rtcpValuesReset();
// The set of sessions changed: the next interval starts from 128 bytes and a 2.5-s minimum.
void rtcpSetChanged();
void rtcpNoteWeSent();
// A socket opens: after a change of the session set, members, senders, the average size and
// the we-sent flag start again.
void rtcpValuesRestartIfChanged();
// The hooks' clocks: monotonic milliseconds, and the wall clock as NTP seconds and fraction.
uint64_t rtcpNowMs();
void rtcpNtpNow(uint32_t* seconds, uint32_t* fraction);

// Milliseconds to the next report after a compound of `size` bytes (5 s minimum,
// 2.5 s after a change, 0.5 to 1.5 times at random).
int rtcpInterval(int size);

struct RtcpValues {
    int members, senders, averageSize;
    bool weSent, changed;
};
RtcpValues rtcpValues();

// 0 when the datagram is a compound of whole RTCP packets (version 2, types
// 200..204, lengths adding up to its size); otherwise -1 with the reason logged.
int rtcpCheckCompound(const uint8_t* packet, size_t size);

// What the receive side knows of a channel when a compound arrives.
struct RtcpChannelView {
    uint32_t ourSsrc;      // the send side's SSRC (0: none)
    uint32_t sourceSsrc;   // the receive side's talker (0: none)
};
// Checks and processes one received compound (already unprotected) of a channel:
// 0 processed, -1 dropped unprocessed.
int rtcpProcess(int channel, const uint8_t* packet, size_t size, const RtcpChannelView& view);

// What was learnt of a channel's far end.
struct RtcpPeerView {
    uint32_t lsr;           // the middle 32 bits of the far end's last SR (0: none)
    uint64_t lsrArrivalMs;  // when it came
    uint32_t roundTripMs;   // smoothed, 0 until a report block about us came
    uint32_t senderReports;
};
RtcpPeerView rtcpPeer(int channel);
void rtcpPeerClear(int channel);
// Clears the member slots.
void rtcpMembersReset();
// Clears the source slot of ssrc (a session stops).
void rtcpForgetSource(uint32_t ssrc);

// RFC 3550's inter-arrival jitter of a receive stream, in timestamp units.
struct RtcpJitter {
    bool primed;
    int64_t lastTransit;
    uint32_t jitter16;  // J scaled by 16
};
// One packet: its RTP timestamp and its arrival on the media clock (same units).
void rtcpJitterSample(RtcpJitter* j, uint32_t rtpTimestamp, uint32_t arrival);
uint32_t rtcpJitterValue(const RtcpJitter* j);

// ---- building reports ------------------------------------------------------
struct RtcpBlock {
    uint32_t ssrc;
    uint8_t fractionLost;
    int32_t cumulativeLost;  // 24 bits on the wire
    uint32_t highestSequence;  // extended
    uint32_t jitter;
    uint32_t lsr, dlsr;
};
inline constexpr int kRtcpMaxBlocks = 6;
struct RtcpReport {
    uint32_t ssrc;
    bool sender;  // SR with the fields below, else RR
    uint32_t ntpSeconds, ntpFraction;
    uint32_t rtpTimestamp;  // the media clock at the NTP time
    uint32_t packets, octets;
    int blocks;
    RtcpBlock block[kRtcpMaxBlocks];
    const char* cname;  // each item cut below 255 bytes; null: empty
    const char* name;
    const char* tool;
};
// The compound (SR or RR, then SDES) in out: its length, or 0 when out is too small.
// The SDES chunk ends with END and null octets to a word boundary; when it needed
// any, the SDES packet's padding bit is set over one padding word (0, 0, 0, 4).
size_t rtcpBuildReport(const RtcpReport& r, uint8_t* out, size_t size);
// A BYE of one SSRC: 8 bytes.
size_t rtcpBuildBye(uint32_t ssrc, uint8_t* out, size_t size);
