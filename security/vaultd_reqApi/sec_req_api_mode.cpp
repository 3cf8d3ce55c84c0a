/*
 * Sends a mode change to vaultd: the mode travels as 32 bits at offset 16, and a negative exchange
 * result becomes 1.
 */
#include "sec_req_api_priv.h"

static const char kSecLogModule[] = "vaultd_reqApi/sec_req_api_mode";

int secReq_setMode(int mode) {
    secErr_clear();
    if (mode < SEC_MODE_NONE || mode > SEC_MODE_ENCR)
        return secReqApi_badArg("invaid mode");
    SEC_REQ_TAKE_SLOT(s);
    secReqApi_put32(s, 16, static_cast<uint32_t>(mode));
    const int r = secReqApi_exchange(s, SEC_REQ_SET_MODE, 20, 20);
    freeSecReq(s);
    return r < 0 ? 1 : r;
}
