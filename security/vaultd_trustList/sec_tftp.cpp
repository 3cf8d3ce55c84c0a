#include "sec_ctl.h"
#include "sec_err.h"
#include "sec_log.h"
#include "sec_req.h"

static const char kSecLogModule[] = "vaultd_trustList/sec_tftp";

int initTFTP() {
    // The TFTP list and its cache come with the trust-list file.
    return 0;
}

int lookupTFTP(const char* ip, SecErrOut* err) {
    secErrOut_set(err, SEC_ERR_NONE, 0, "");
    if (!ctlHasCtl()) {
        SEC_LOG(SEC_GENR, "no CTL, treat TFTP %s as non-secure", ip ? ip : "");
        secErrOut_set(err, SEC_ERR_CTL, SEC_CTL_NOT_FOUND, "no CTL");
        return SEC_RES_NONSECURE;
    }
    if (!ip || !ip[0]) {
        secErrOut_set(err, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "NULL/empty ip addr");
        return SEC_RES_NOT_FOUND;
    }
    SEC_LOG(SEC_GENR, "TFTP %s not in list, NOT_FOUND", ip);
    return SEC_RES_NOT_FOUND;
}
