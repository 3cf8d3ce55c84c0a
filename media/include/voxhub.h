// What other programs see of the media server: its file and queue names, its
// exit codes, the statistics report it answers to audio event 92 and the
// messages of its own queue "/tmp/mqMT". The audio events themselves are the
// platform library's (mosk_audio.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#define VX_MT_QUEUE "/tmp/mqMT"
#define VX_AEVENT_QUEUE "/tmp/mqAEvent"
#define VX_DSPSTART_FILE "/var/run/FileDspstart"
#define VX_TIMERREQ_SEM "/tmp/timerReqsemep"
#define VX_AUDIO_DIR "/audio/"
#define VX_CHKBAT_FILE "/var/tmp/chkbat.dat"

// Exit codes (a parent sees the low byte: 1000 as 232, 1001 as 233).
enum : int { VX_EXIT_FATAL = 1000, VX_EXIT_STOP = 1001, VX_EXIT_SIGNAL = 1 };

// "/var/run/FileDspstart": 8 bytes at offset 0.
struct VxDspStartRecord {
    uint32_t pid;
    uint32_t dspRunning;  // 0 or 1
};
static_assert(sizeof(VxDspStartRecord) == 8);

// The code-92 answer: 320 bytes, every field u32 unless its type says so.
struct VxStreamReport {
    uint8_t reserved0[32];
    uint32_t txSequence;         // 32
    uint32_t channelState;       // 36
    uint32_t txWords[4];         // 40..52
    uint32_t rtpCounters[3];     // 56..64
    uint32_t txWords2[2];        // 68, 72
    uint32_t txOpen;             // 76
    uint8_t reserved80[20];
    uint32_t rtcpSessions;       // 100
    uint32_t txWord104;          // 104
    uint32_t txPackets;          // 108
    uint32_t txOctets;           // 112
    char txCodec[12];            // 116
    // 128..148, the channel's RTCP session: reports and BYEs sent, the last report's time and
    // the time to the next (ms), the round trip (ms), 1 while active.
    uint32_t txRtcp[6];
    uint32_t rxPackets;          // 152
    uint32_t rxOctets;           // 156
    char rxCodec[12];            // 160
    uint32_t rxTossed;           // 172
    uint32_t rxLost;             // 176
    uint32_t rxJitter;           // 180
    uint32_t rxDelay[2];         // 184, 188
    uint32_t rxCounter;          // 192
    uint32_t rtcpWords[4];       // 196..208: RTCP reports and BYEs sent, compounds taken and dropped
    uint8_t dscp[4];             // 212..215
    char vqScores[4][12];        // 216, 228, 240, 252
    char vqVersion[12];          // 264
    char lossRatios[3][12];      // 276, 288, 300
    uint32_t vqCounters[2];      // 312, 316
};
static_assert(sizeof(VxStreamReport) == 320);
static_assert(offsetof(VxStreamReport, txSequence) == 32);
static_assert(offsetof(VxStreamReport, txOpen) == 76);
static_assert(offsetof(VxStreamReport, rtcpSessions) == 100);
static_assert(offsetof(VxStreamReport, txPackets) == 108);
static_assert(offsetof(VxStreamReport, txCodec) == 116);
static_assert(offsetof(VxStreamReport, txRtcp) == 128);
static_assert(offsetof(VxStreamReport, rxPackets) == 152);
static_assert(offsetof(VxStreamReport, rxCodec) == 160);
static_assert(offsetof(VxStreamReport, rxTossed) == 172);
static_assert(offsetof(VxStreamReport, rxLost) == 176);
static_assert(offsetof(VxStreamReport, rxJitter) == 180);
static_assert(offsetof(VxStreamReport, rxDelay) == 184);
static_assert(offsetof(VxStreamReport, rxCounter) == 192);
static_assert(offsetof(VxStreamReport, dscp) == 212);
static_assert(offsetof(VxStreamReport, vqScores) == 216);
static_assert(offsetof(VxStreamReport, vqVersion) == 264);
static_assert(offsetof(VxStreamReport, lossRatios) == 276);
static_assert(offsetof(VxStreamReport, vqCounters) == 312);

// "/tmp/mqMT": a System V message of up to VX_MTQ_BODY_MAX bytes after the
// type word. Types below VX_MTQ_SLOTS go to the handler of that type (2
// internal events), types up to 100 to the DSP-extension requests; a type
// above 100 is never taken.
enum : uint32_t { VX_MTQ_BODY_MAX = 8196, VX_MTQ_SLOTS = 3, VX_MTQ_INTERNAL = 2, VX_MTQ_TYPE_MAX = 100 };
struct VxMtqMessage {
    long type;
    uint8_t body[VX_MTQ_BODY_MAX];
};

// An internal event (type 2): the event word, the text's length, the text
// (the debug-request answers carry the sub-command and one line of text).
struct VxInternalEvent {
    uint32_t event;
    uint32_t length;  // text bytes that follow, at most VX_MTQ_BODY_MAX - 8
    char text[VX_MTQ_BODY_MAX - 8];
};
static_assert(sizeof(VxInternalEvent) == VX_MTQ_BODY_MAX);
