// vaultd's request server: the request socket in the application loop, the
// request table (8 working entries and one for refusals), one detached worker
// thread per request, the abort timer and the replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "sec_req.h"

// What a handler sees of its request. The reply buffer holds the whole reply
// datagram; the server writes the 84-byte header from the fields below, the
// handler writes the body behind it and sets repLen.
struct SecReqCtx {
    const unsigned char* req;
    size_t reqLen;
    unsigned char* rep;
    size_t repLen;           // starts at 84
    uint8_t status;          // starts FAILED
    uint32_t errClass;       // starts UNKNOWN_ERR
    uint32_t subcode;
    char desc[kSecDescLen];
    pid_t senderPid;         // from the datagram's credentials; 0 unknown
};

using SecHandler = void (*)(SecReqCtx& ctx);
// One slot per request type (index 0 unused); a null slot answers
// FAILED/INTERNAL/UNSUPPORTED.
struct SecHandlerTable {
    SecHandler handlers[kSecReqTypeCount];
};

void secReq_setResult(SecReqCtx& ctx, uint8_t status, uint32_t errClass, uint32_t subcode,
                      const char* desc);
// For a handler that goes on working after it has answered: sends the reply
// of ctx now, deletes the request's abort timer and marks the request as
// answered. 0 when sent; 1 when the request was aborted or already answered.
int secReq_replyNow(SecReqCtx& ctx);

// Socket at `path` (null: kSecSrvrSockPath), handlers from `table` (kept by
// pointer). 0, or 1 after logging.
int initReqSrvr(const char* path, const SecHandlerTable* table);
void cleanupReqSrvr();
int secSrv_numActive();
void dumpReqTable();
