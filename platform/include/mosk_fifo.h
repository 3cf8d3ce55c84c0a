// Named event queues of the platform library: one queue per path, shared by
// every process of the handset. A record is {kind word, count, count data
// words}; the data words are copied in, so the sender keeps its buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    FIFO_MAX_WORDS = 64,  // data words a record can carry; more is refused
};

// Results of the send and read calls (0 = done).
enum {
    FIFO_OK = 0,
    FIFO_ERR_INVALID = -1,   // null handle, null data with a count, bad flags
    FIFO_ERR_TOO_BIG = -2,   // count above FIFO_MAX_WORDS
    FIFO_ERR_FULL = -3,      // the queue has no room; nothing was queued
    FIFO_ERR_EMPTY = -4,     // non-blocking read found no record
    FIFO_ERR_NOQUEUE = -5,   // no queue of that name (its reader never created it)
    FIFO_ERR_SYSTEM = -6,    // any other failure; errno tells
};

// One queued record as the reader gets it from fifoRead. Always allocated
// with room for FIFO_MAX_WORDS words; `count` of them are valid. The header
// is laid out so that the first 8 + 4 * count bytes can be sent as they are.
typedef struct FifoRecord {
    uint32_t kind;   // kind word of the sender (a class, or kind | sub-code << 16)
    uint32_t count;  // number of valid data words
    uint32_t data[FIFO_MAX_WORDS];
} FifoRecord;

#ifdef __cplusplus
static_assert(sizeof(FifoRecord) == 8 + 4 * FIFO_MAX_WORDS, "FifoRecord layout");
static_assert(offsetof(FifoRecord, count) == 4, "FifoRecord layout");
static_assert(offsetof(FifoRecord, data) == 8, "FifoRecord layout");
#endif

typedef struct FifoQueue* FifoHandle;

// Creates the queue named `path`, or opens it when it exists (its pending
// records stay). flags must be 0. Returns a handle, or NULL with errno set.
FifoHandle fifoCreate(const char* path, int flags);

// Queues one record {kind, count, data[0..count-1]}. wait 0: a full queue
// fails at once with FIFO_ERR_FULL; wait 1: waits for room.
int fifoSend(FifoHandle queue, uint32_t kind, uint32_t count, const uint32_t* data, int wait);

// As fifoSend, to the queue named `path` (created by its reader).
int fifoNameSend(const char* path, uint32_t kind, uint32_t count, const uint32_t* data, int wait);

// Takes the oldest record. block 1: waits for one (a signal does not end the
// wait); block 0: FIFO_ERR_EMPTY at once when there is none. On 0, *record is
// the caller's until evqMsgFree.
int fifoRead(FifoHandle queue, FifoRecord** record, int block);

// Releases a record from fifoRead (NULL is ignored).
void evqMsgFree(FifoRecord* record);

// Releases the handle; the queue and its records stay for other processes.
void fifoClose(FifoHandle queue);

// Removes the queue itself (its pending records are lost) and releases the handle.
int fifoDestroy(FifoHandle queue);

#ifdef __cplusplus
}
#endif
