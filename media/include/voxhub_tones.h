// The tone file "/etc/Tarn-tones.bin" that provfetch writes and voxhub loads:
// consecutive ToneRecords, five in a provisioned file. Integers little-endian
// (the host's order on every target); bytes no field names are zero.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* kTonesFilePath = "/etc/Tarn-tones.bin";
constexpr int kTonesRecordCount = 5;
constexpr int kTonePartCount = 8;

struct TonePart {                     // 8 bytes: one cadence item
    char tag[4];                      // "on" or "off", NUL-terminated
    uint16_t duration;                // milliseconds
    uint8_t reserved[2];
};
static_assert(sizeof(TonePart) == 8);
static_assert(offsetof(TonePart, duration) == 4);

struct ToneRecord {                   // 104 bytes
    char name[16];                    // NUL-terminated: "reorder", "busy", "odial", "idial", "ringing"
    uint16_t pattern;
    uint16_t gain4;                   // oscillator pairs 4 down to 1: gain, then frequency word
    uint16_t freq4;
    uint16_t gain3;
    uint16_t freq3;
    uint16_t gain2;
    uint16_t freq2;
    uint16_t gain1;
    uint16_t freq1;
    uint8_t reserved0[2];
    TonePart part[kTonePartCount];
    uint16_t repeat;                  // 0xFFFF: endless
    uint8_t reserved1[2];
};
static_assert(sizeof(ToneRecord) == 104);
static_assert(offsetof(ToneRecord, pattern) == 16);
static_assert(offsetof(ToneRecord, gain4) == 18);
static_assert(offsetof(ToneRecord, freq1) == 32);
static_assert(offsetof(ToneRecord, part) == 36);
static_assert(offsetof(ToneRecord, repeat) == 100);

struct TonesTable { ToneRecord tone[kTonesRecordCount]; };
static_assert(sizeof(TonesTable) == 520);
