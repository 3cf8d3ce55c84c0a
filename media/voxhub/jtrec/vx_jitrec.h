// The jitter recorder: 32-byte records of the RTP receive path kept in a ring
// from a start trigger to a stop trigger, written to a capture file and its
// text form on request; and the select log of the RTP thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum JitterState : uint16_t { JT_DORMANT = 0, JT_ENABLED = 1, JT_RECORDING = 2, JT_STOPPED = 3, JT_ABORTED = 4 };

enum JitterTag : uint16_t {
    JT_COUNTERS = 0,
    JT_RESET_FIFO = 1,
    JT_TOSS_PACKET = 2,
    JT_M_BIT = 3,
    JT_OPEN_PORT = 4,
    JT_CLOSE_PORT = 5,
    JT_RESET_CLOCK = 6,
    JT_INSERT_FRAME = 7,
    JT_REMOVE_FRAME = 8,
    JT_FLUSH_FRAME = 9,
    JT_IN_JITTER = 10,
    JT_QUE_UNDERRUN = 11,
    JT_QUE_NORMAL = 12,
    JT_OUT_NORMAL = 13,
    JT_OUT_EMPTY_SLOT = 14,
    JT_OUT_EMPTY_FIFO = 15,
    JT_TAGS = 16,
};

enum : uint32_t { JT_RECORD = 32, JT_HEADER = 32, JT_MAX_RECORDS = 65535 };

struct JitterRecord {
    uint16_t tag;
    uint16_t channel;
    uint32_t w[7];
};
static_assert(sizeof(JitterRecord) == JT_RECORD);

// Memory for `records` records (0 frees it): 0, or -1 while recording or past
// JT_MAX_RECORDS. Resets the write position and the wrap count.
int jitterSetMemory(uint32_t records);
void jitterSetStart(uint32_t tag, uint32_t threshold);
void jitterSetStop(uint32_t tag, uint32_t value);
// on = false: ABORTED. Otherwise from DORMANT, STOPPED or ABORTED with memory:
// ENABLED, or RECORDING at once for start tag 0. 0, or -1 when not allowed.
int jitterEnable(bool on);
JitterState jitterState();

// ENABLED to RECORDING when the tag is the start tag and value <= threshold;
// true while recording.
bool jitterStartOn(uint32_t tag, uint32_t value);
// RECORDING to STOPPED when the tag is the stop tag and value = (at least) the stop value.
void jitterStopOn(uint32_t tag, uint32_t value);
void jitterStopOnAtLeast(uint32_t tag, uint32_t value);
// Copies the record into the ring while recording.
void jitterRecord(const JitterRecord* r);
// The record points' call: start trigger, record, stop trigger, on word 0.
// Costs one atomic load while the recorder is DORMANT.
void jitterEvent(uint16_t tag, uint16_t channel, uint32_t w0, uint32_t w1 = 0, uint32_t w2 = 0, uint32_t w3 = 0,
                 uint32_t w4 = 0, uint32_t w5 = 0, uint32_t w6 = 0);

// Where the files go: prefix + ".bny" and prefix + ".txt" ("/audio/jitter").
void jitterSetPath(const char* prefix);
// From STOPPED or ABORTED: writes the capture file (oldest record first) and
// goes DORMANT. The records written, or -1.
int jitterCapture();
// In DORMANT: converts the capture file to text. The records converted, or -1.
int jitterConvert();
void jitterReset();  // DORMANT, no memory, triggers 0 (tests)

// ---- select log -------------------------------------------------------------------------
enum : uint32_t { SELECT_LOG_WORDS = 64, SELECT_LOG_MARK = 0x21212121 };
void selectLogInit();
void selectLogAdd(uint32_t word);
void selectLogPrint();
