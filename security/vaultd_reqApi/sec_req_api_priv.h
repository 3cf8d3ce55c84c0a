// Shared by the request functions of the client library.
#pragma once

#include <cstring>

#include "sec_err.h"
#include "sec_log.h"
#include "sec_req_api.h"

// Takes the slot or, when it stays busy, logs from the calling file and
// records "resource busy".
#define SEC_REQ_TAKE_SLOT(slot)                                                        \
    SecReqSlot* slot = allocSecReq();                                                  \
    if (!slot) {                                                                       \
        SEC_LOG(SEC_EROR, "** resource busy, last request pending");                   \
        secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_RESOURCE_BUSY, "resource busy");    \
        return 1;                                                                      \
    }

inline int secReqApi_badArg(const char* desc) {
    secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, desc);
    return 1;
}

inline void secReqApi_put32(SecReqSlot* s, size_t off, uint32_t v) { memcpy(s->req + off, &v, 4); }
inline uint32_t secReqApi_rep32(const SecReqSlot* s, size_t off) {
    uint32_t v = 0;
    memcpy(&v, s->rep + off, 4);
    return v;
}
// A text into a char[width] field of the request, always terminated.
inline void secReqApi_putText(SecReqSlot* s, size_t off, size_t width, const char* text) {
    if (text)
        strncpy(reinterpret_cast<char*>(s->req + off), text, width - 1);
}
inline uint8_t secReqApi_status(const SecReqSlot* s) { return s->rep[offsetof(SecRepHdr, status)]; }

// Send, then wait: -1 when the send failed (or left a status), otherwise the
// result of recvSecRep. The slot stays taken.
int secReqApi_exchange(SecReqSlot* s, int type, int maxSec, int len);
// The reply is long enough for a body ending at `end`; else records
// "bad reply size".
bool secReqApi_repHas(const SecReqSlot* s, size_t end);
int secReqApi_setSrstDir(const char* dir);
