// The CAPF servers vaultd may enrol with (from the trust list's CAPF records
// or from the configuration), their cache in the volatile directory, and the
// status of the CAPF operation that request 16 reports.
//
// Lock: one mutex owns the table, its init mode, the cache path and its
// saving flag, and the status; the cache file is written and read under it.
// Order: the trust-list service lock (its clear hook calls clearCapfTable),
// then this lock, then the trust list's table lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sec_ctl.h"   // SecErrOut
#include "sec_srv.h"   // SecReqCtx

struct CapfInfo {            // a table entry, also the cache file's record
    char ip[20];             // dotted address, zero-padded
    char dns[64];
    int32_t port;            // 3804 when none was given
    int32_t priority;        // 0 when none was given
    int32_t valid;           // 1 for a used entry
};
static_assert(sizeof(CapfInfo) == 96);
static_assert(offsetof(CapfInfo, dns) == 20);
static_assert(offsetof(CapfInfo, port) == 84);
static_assert(offsetof(CapfInfo, priority) == 88);
static_assert(offsetof(CapfInfo, valid) == 92);

constexpr int kCapfMaxEntries = 3;
constexpr int32_t kCapfDefaultPort = 3804;
constexpr size_t kCapfMinCertLen = 32;   // a trust-list record's certificate, at least

enum CapfInitMode : uint32_t { CAPF_TBL_NONE = 0, CAPF_TBL_CTL = 1, CAPF_TBL_CFG = 2 };
const char* capfInitModeName(uint32_t mode);

struct CapfStatus {
    char ip[21];             // the server's address text
    int32_t status;          // index of capfStatusText
    int32_t endReason;       // -1 running, 0 nothing done, 1 certificate changed, 2 unexpected
};

// The table's part of the start-up: an empty table, status 0 with end
// reason -1, the cache "capfCache" in the volatile directory, then the cache
// loaded.
void capfTableInit();
// Tests: the cache file's path (null: the default).
void capf_setCachePath(const char* path);
const char* capf_cachePath();

// Request 12: 0, or 1 with err filled.
int addCapfEntry(const CapfInfo* entry, SecErrOut* err);
// 0 (an index beyond the table gives an all-zero entry), 1 for a missing out.
int getCapfEntry(int index, CapfInfo* out, SecErrOut* err);
int capfEntryCount();
uint32_t capfInitMode();
// Request 11 and the trust list's removal: empty, init mode 0, cache deleted.
void clearCapfTable();

int saveCapfCache();   // 0, or 1 when the file could not be written (then deleted)
int loadCapfCache();   // 0, or 1 when a file was there and could not be read (then deleted)
int delCapfCache();

// ip null keeps the address, status below 0 keeps the index; the end reason
// is always taken, and end reason 0 turns "in progress" (9) into "Success".
void capfStatusSet(const char* ip, int status, int endReason);
CapfStatus capfStatusGet();

// The "CE" lines of the status and the table; sock is the CAPF connection's
// socket (-1 none).
void dumpCapfTable(int sock);

// The "CE" section: the client state, then the status and the table; sock
// -1 takes the CAPF connection's own.
void dumpCapfInfo(int sock);

// ---- the CAPF operation (capf_op.cpp) -----------------------------------------
// The operation's record (authentication mode and string, device name, the
// user's cancel, the running flag) has its own mutex, never held while the
// table's lock, the session or a worker is called.

// Start-up: the client state, the table and its cache, the machine's calls;
// -1 when the manufacturing record cannot be read (the table is loaded anyway).
int initEnlistc();
// Request 14: start 0 only checks (and waits up to 5.5 s for a running
// operation); start 1 also runs the session on the calling thread until it
// ends. 0, or 1 with err filled.
int runEnlistc(uint32_t authMode, uint32_t initReason, const char* authStr, int start,
               SecErrOut* err);
// The user's cancel, seen by the running operation within 25 ms; waits up to
// 2.5 s for it to end. Always 0.
int cancelCapfOp();
int capfOpRunning();
// Tests: the pauses of the operation (500 ms waits, the 25 ms serving pass).
void capf_op_setSleep(void (*sleepMs)(int ms));

// Request handlers (CAPF_CLEAR, CAPF_SET, CAPF_GET, CAPF_START, CAPF_CANCEL,
// CAPF_STATUS). CAPF_START replies once checked and then runs the session.
void handleCapfClearReq(SecReqCtx& ctx);
void handleCapfStartReq(SecReqCtx& ctx);
void handleCapfCancelReq(SecReqCtx& ctx);
void handleCapfSetReq(SecReqCtx& ctx);
void handleCapfGetReq(SecReqCtx& ctx);
void handleCapfStatusReq(SecReqCtx& ctx);
