// The image-authentication client: requests to seald over its queue, one
// at a time per process (the message buffers and the xid are process-wide).
#pragma once

#include <cstdint>

#include "seald_msg.h"

// Attaches once per process: 0, 100 (no queue) or an errno value.
int init_seald_clnt();
// Fills the head (mtype and dst 1, src, the next xid, type) and sends the
// body without waiting: 3 tries 10 ms apart on a full queue, then 102.
int send_seald_req(SealdMsg* msg, int32_t type);
// Waits for this client's reply: 0, 101, 103 (type 7), 104 (another type, or
// an oversized message, which is removed), 102 when none came within the
// reply limit, EIDRM when the queue went away meanwhile, or an errno value.
int recv_seald_rep(SealdMsg* msg, int32_t type);

int seald_verify(const char* path, int* hdrLen);
int seald_commonKeyVfy(const char* path, int* hdrLen);
int seald_checkHdr(const char* path, int* hdrLen);
// sel: SEALD_HASH_MD5 or SEALD_HASH_SHA1; buf of *len bytes (at least 20);
// *len becomes the reply's digest length.
int seald_getHash(const char* path, int32_t sel, uint8_t* buf, int* len);

// "FN: ERROR: code N: TEXT\n\r" on standard output; nothing for 0.
void seald_printErr(const char* fn, int code);

// The bound of a reply's wait (default 120 s, far above the largest image at
// the check's pace), and the clock it is measured on (tests step their own;
// nullptr restores the monotonic clock and the real sleep).
void seald_setReplyLimitMs(long ms);
using SealdNowFn = long (*)();
using SealdSleepFn = void (*)(long ms);
void seald_setClock(SealdNowFn now, SealdSleepFn sleep);
// Asked between the polls of a reply's wait: non-zero ends the wait with
// EINTR (a program told to stop does not wait for seald). nullptr: none.
using SealdAbortFn = int (*)();
void seald_setAbortCheck(SealdAbortFn fn);
// Where the queue's key file is (tests); nullptr restores SEALD_MSGQ_PATH.
// Detaches, so the next request attaches afresh.
void seald_setQueuePath(const char* path);
