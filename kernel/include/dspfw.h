// The DSP firmware image that dspchan boots, and the layout of our own
// image: where its boot stub, API table, mailboxes and virtual registers lie
// in DSP memory. Shared by the image's generator, the driver (the format
// only) and the board's model of the DSP firmware.
//
// Image file, every number big-endian:
//   0   4  magic DE AD BE EF (not checked)
//   4  48  version text, NUL-terminated
//  52   4  time stamp
//  56   4  entryVaddr: DSP address of the DspApiTable
//  60   4  number of load records (not read)
//  64 ...  load records {u32 reserved, u32 DSP address, u32 byte length, bytes},
//          up to one whose length is 0
// A record's bytes are DSP memory as a 32-bit word move leaves it in host
// memory (see dspchan.h): they are copied word by word as they stand.
#pragma once

#include <cstdint>

inline constexpr uint32_t kDspFwMagic = 0xDEADBEEF;
inline constexpr uint32_t kDspFwVersionOff = 4, kDspFwVersionLen = 48;
inline constexpr uint32_t kDspFwStampOff = 52, kDspFwEntryOff = 56, kDspFwCountOff = 60, kDspFwRecordsOff = 64;
inline constexpr uint32_t kDspFwRecordHeader = 12;

// The boot stub: 88 bytes copied to DSP 0x10000 before the DSP leaves reset.
// Once running it writes 0x3412 at DSP 0x10060 and waits for the host's
// 0x2143 there before it starts the loaded image.
inline constexpr uint32_t kDspStubAddr = 0x10000;
inline constexpr uint32_t kDspStubSize = 88;
inline constexpr uint32_t kDspHandshakeAddr = 0x10060;
inline constexpr uint16_t kDspStubReady = 0x3412;
inline constexpr uint16_t kDspHostReady = 0x2143;
// The first eight bytes of our stub, by which the board's DSP knows it.
inline constexpr char kDspStubMagic[8] = {'D', 'S', 'P', 'S', 'T', 'U', 'B', '1'};

// DspApiTable: u32 words at entryVaddr; the driver reads words 0, 2, 4, 6, 8.
inline constexpr uint32_t kDspApiH2DCtrl = 0;   // DSP address of the host-to-DSP mailbox control
inline constexpr uint32_t kDspApiH2DSlots = 2;  // ... of its slots
inline constexpr uint32_t kDspApiD2HCtrl = 4;   // DSP-to-host mailbox control
inline constexpr uint32_t kDspApiD2HSlots = 6;
inline constexpr uint32_t kDspApiVregBase = 8;  // base of the virtual registers
inline constexpr uint32_t kDspApiWords = 10;

// Our image's layout in internal memory.
inline constexpr uint32_t kDspFwEntry = 0x10100;
inline constexpr uint32_t kDspFwH2DCtrl = 0x10200;
inline constexpr uint32_t kDspFwD2HCtrl = 0x10208;
inline constexpr uint32_t kDspFwMboxSlots = 8;
inline constexpr uint32_t kDspFwH2DSlots = 0x10400;  // 8 slots of 96 bytes
inline constexpr uint32_t kDspFwD2HSlots = 0x10800;
inline constexpr uint32_t kDspFwVregs = 0x10C00;      // virtual registers, u32 each
inline constexpr uint32_t kDspFwVregCount = 16;
inline constexpr uint16_t kDspFwVersionWord = 0x0100;  // in the start acknowledge's payload word 2
