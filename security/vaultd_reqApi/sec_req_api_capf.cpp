/*
 * Client calls for the CAPF requests. They take a slot, fill the body from offset 16 where there
 * is one, run secReqApi_exchange() and free the slot; apart from the status call, they turn a
 * negative result into 1. secReq_getCapfStatus() instead falls back on gCache, the last known
 * state, when no usable answer comes. A successful secReq_initiateCapf() primes that cache, and
 * gBusyCount limits how many busy failures it may cover.
 */
#include <cstdio>

#include "sec_req_api_priv.h"

static const char kSecLogModule[] = "vaultd_reqApi/sec_req_api_capf";

namespace {

SecCapfStatusRec gCache = {{}, -1, -1};
int gBusyCount = 0;

void resetRec(SecCapfStatusRec& r) {
    r = SecCapfStatusRec{};
    r.status = -1;
    r.reason = -1;
}

int plain(int type, int len) {
    SEC_REQ_TAKE_SLOT(s);
    const int r = secReqApi_exchange(s, type, 20, len);
    freeSecReq(s);
    return r < 0 ? 1 : r;
}

}  // namespace

int secReq_clearCapf() {
    secErr_clear();
    return plain(SEC_REQ_CAPF_CLEAR, 16);
}

int secReq_cancelCapf() {
    secErr_clear();
    return plain(SEC_REQ_CAPF_CANCEL, 16);
}

int secReq_setCapf(const SecCapfSrvrEntry* entry) {
    secErr_clear();
    if (!entry)
        return secReqApi_badArg("null info arg");
    if (entry->port < 0 || entry->priority < 0)
        return secReqApi_badArg("bad port/prio arg");
    SEC_REQ_TAKE_SLOT(s);
    // Works on a copy, so the texts can be ended and the valid mark cleared without touching the
    // caller's entry.
    SecCapfSrvrEntry e = *entry;
    e.ip[sizeof e.ip - 1] = '\0';
    e.dns[sizeof e.dns - 1] = '\0';
    e.valid = 0;
    memcpy(s->req + 16, &e, sizeof e);
    const int r = secReqApi_exchange(s, SEC_REQ_CAPF_SET, 20, 112);
    freeSecReq(s);
    return r < 0 ? 1 : r;
}

int secReq_getCapf(uint32_t index, SecCapfSrvrEntry* entry) {
    secErr_clear();
    if (!entry)
        return secReqApi_badArg("null info arg");
    SEC_REQ_TAKE_SLOT(s);
    secReqApi_put32(s, 16, index);
    int r = secReqApi_exchange(s, SEC_REQ_CAPF_GET, 20, 20);
    if (r < 0) {
        r = 1;
    } else if (r == 0) {
        // The reply body starts at 84 with the index, and the entry follows at 88. The caller's
        // entry is written only when the length and the index both fit.
        if (!secReqApi_repHas(s, 84 + 4 + sizeof(SecCapfSrvrEntry))) {
            r = 1;
        } else if (secReqApi_rep32(s, 84) != index) {
            SEC_LOG(SEC_EROR, "rcvd capf entry %d (need %d)",
                    static_cast<int>(secReqApi_rep32(s, 84)), static_cast<int>(index));
            secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_WRONG_REP, "wrong capf index");
            r = 1;
        } else {
            memcpy(entry, s->rep + 88, sizeof *entry);
        }
    }
    freeSecReq(s);
    return r;
}

int secReq_initiateCapf(uint32_t authMode, uint32_t reason, const char* authStr) {
    secErr_clear();
    SEC_REQ_TAKE_SLOT(s);
    secReqApi_put32(s, 16, authMode);
    secReqApi_put32(s, 20, reason);
    if (authStr) {
        // An oversized string is logged but does not stop the request.
        if (strlen(authStr) >= 64)
            SEC_LOG(SEC_WARN, "auth string is too big");
        secReqApi_putText(s, 24, 64, authStr);
    }
    int r = secReqApi_exchange(s, SEC_REQ_CAPF_START, 20, 88);
    if (r < 0)
        r = 1;
    if (r == 0) {
        // A start that succeeded replaces the old outcome with status 1 and no reason, so polls
        // that get no answer don't report the previous run.
        resetRec(gCache);
        gCache.status = 1;
        gBusyCount = 0;
    }
    // The authentication string leaves no copy in the slot.
    volatile unsigned char* p = s->req + 24;
    // The volatile pointer keeps the compiler from dropping these writes as dead stores. They must
    // come before freeSecReq(), while the slot still belongs to this call, and they run after a
    // failed exchange too.
    for (int i = 0; i < 64; ++i)
        p[i] = 0;
    freeSecReq(s);
    return r;
}

int secReq_getCapfStatus(SecCapfStatusRec* status) {
    secErr_clear();
    if (!status)
        return secReqApi_badArg("null status arg");
    resetRec(*status);
    SecReqSlot* s = allocSecReq();
    if (s) {
        const int r = secReqApi_exchange(s, SEC_REQ_CAPF_STATUS, 20, 16);
        if (r >= 0 && !s->ownFailure && r != SEC_RES_FAILED &&
            s->repLen >= static_cast<int>(84 + sizeof(SecCapfStatusRec))) {
            memcpy(status, s->rep + 84, sizeof *status);
            status->ip[sizeof status->ip - 1] = '\0';
            gCache = *status;
            gBusyCount = 0;
            freeSecReq(s);
            return r;
        }
        freeSecReq(s);
    } else {
        SEC_LOG(SEC_EROR, "** resource busy, last request pending");
        secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_RESOURCE_BUSY, "resource busy");
    }
    const SecErrRecord last = secErr_getLast();
    if (last.errClass == SEC_ERR_INTERNAL && last.subcode == SEC_INTERNAL_RESOURCE_BUSY) {
        // Ten busy failures are answered from the cache; the eleventh drops it and reports status
        // -1 with reason 2. A good status answer or a successful start sets the count back to 0.
        if (++gBusyCount > 10) {
            gBusyCount = 0;
            resetRec(gCache);
            resetRec(*status);
            status->reason = 2;
            return 0;
        }
    } else if (gCache.status >= 0) {
        // Other failures keep the cached status but mark it with reason 2. The function still
        // returns 0, so callers must look at the record to notice.
        gCache.reason = 2;
    }
    *status = gCache;
    return 0;
}
