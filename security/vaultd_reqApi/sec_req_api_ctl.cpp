/*
 * Client calls for the CTL file, server lookups, certificate details and the FIPS test. Most check
 * their arguments, take a slot, fill the body and leave the exchange, the reply copy and the
 * freeing to simpleRequest(). secReq_CTLupdate() does more: it fetches the file by TFTP to the
 * local path and then asks vaultd to process it. The local path, the MAC source and the remote
 * name built from it are shared state, set up through secReq_setFilePaths() and
 * secReq_setMacSource().
 */
#include <atomic>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "airlink.h"
#include "mosk_pathslot.h"
#include "sec_req_api_priv.h"
#include "tftp_client.h"

static const char kSecLogModule[] = "vaultd_reqApi/sec_req_api_ctl";

namespace {

constexpr const char* kCtlLocalPath = "/usr/tmp/CTLFile.tlv";
// Requests may run on threads that outlive the exit of the process.
constinit MoskPathSlot gCtlLocalPath{kCtlLocalPath};
// Empty until the first update builds it; later updates reuse it without reading the MAC again.
std::string gCtlRemoteName;

// The WLAN address as 12 upper-case hex digits.
int wlanMac(char* text, size_t size) {
    unsigned char b[6] = {};
    if (wlanAPI_get_mac_address(b) != 0)
        return -1;
    snprintf(text, size, "%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
    return 0;
}
std::atomic<SecMacSource> gMacSource{wlanMac};

// Simple requests: a body already in place, an OK reply copies `outLen`
// bytes of the reply body to `out`.
int simpleRequest(SecReqSlot* s, int type, int maxSec, int len, void* out, size_t outLen) {
    // This function takes over the slot and frees it on success and failure alike, so callers must
    // not touch s afterwards. A negative result becomes 1, as does an OK reply too short for
    // outLen; other codes pass through.
    int r = secReqApi_exchange(s, type, maxSec, len);
    if (r < 0)
        r = 1;
    else if (r == 0 && out) {
        if (secReqApi_repHas(s, sizeof(SecRepHdr) + outLen))
            memcpy(out, s->rep + sizeof(SecRepHdr), outLen);
        else
            r = 1;
    }
    freeSecReq(s);
    return r;
}

}  // namespace

int secReq_setFilePaths(const char* srstCertDir, const char* ctlLocalPath) {
    // Both paths are checked before either is stored, so a bad second path leaves the first one
    // unchanged.
    if (!moskPath_acceptable(srstCertDir) || !moskPath_acceptable(ctlLocalPath)) {
        errno = EINVAL;
        return -1;
    }
    secReqApi_setSrstDir(srstCertDir);
    moskPath_set(gCtlLocalPath, ctlLocalPath);
    return 0;
}

void secReq_setMacSource(SecMacSource source) {
    // Null brings back the WLAN address. The remote name is cleared because it holds the old
    // source's MAC; the next update builds it anew.
    gMacSource = source ? source : wlanMac;
    gCtlRemoteName.clear();
}

int secReq_CTLupdate(int* tftpStatus) {
    secErr_clear();
    int dummy = 0;
    int* tftpSt = tftpStatus ? tftpStatus : &dummy;
    *tftpSt = 0;
    char localPath[PATH_MAX];
    moskPath_get(gCtlLocalPath, localPath);
    // The old copy goes first, so that after a failed download vaultd can't take the previous file
    // for a new one.
    unlink(localPath);
    if (gCtlRemoteName.empty()) {
        char mac[32] = {};
        // This runs before a slot is taken, so the error return below has nothing to free.
        if (gMacSource.load()(mac, sizeof mac) != 0) {
            SEC_LOG(SEC_EROR, "Reading Manufactering info failed");
            secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_RESOURCE_BUSY,
                       "Error reading WLAN macaddress");
            *tftpSt = 21;
            return 1;
        }
        SEC_LOG(SEC_DBUG, "Read Manufactering info mac=%s", mac);
        // For the MAC 001A2B3C4D5E the name is "CTLQDN001A2B3C4D5E.tlv".
        gCtlRemoteName = std::string("CTL") + "QDN" + mac + ".tlv";
    }
    int dl = -1;
    (void)GetFileUsingTFTP(gCtlRemoteName.c_str(), localPath, 1, 0, 0, &dl);
    SEC_LOG(SEC_DBUG, "secReq_CTLupdate tftp file download st=%d", dl);
    // Sent whatever the download gave: vaultd reads the local file and
    // reports a missing one itself.
    SEC_REQ_TAKE_SLOT(s);
    int r = secReqApi_exchange(s, SEC_REQ_CTL_UPDATE, 0, 16);
    if (r >= 0) {
        SecRepHdr h{};
        memcpy(&h, s->rep, sizeof h);
        SEC_LOG(SEC_DBUG, " CTLUPdate Req response, st=%d,errcode=%d and errsubcode=%d\n",
                h.status, static_cast<int>(h.errClass), static_cast<int>(h.subcode));
        // The caller sees the download status only when vaultd itself answers with a TFTP error.
        // Otherwise *tftpStatus stays 0, even if dl shows a failure.
        if (!s->ownFailure && h.errClass == SEC_ERR_TFTP) {
            SEC_LOG(SEC_WARN, "TFTP operation failed during CTL Update, tftperr=%d",
                    static_cast<int>(h.subcode));
            SEC_LOG(SEC_WARN, "TFTP operation failed during CTL Update, tftperr=%d", dl);
            *tftpSt = dl;
        }
        // An OK header says just that the request was handled; the update's own result is the
        // 32-bit value after the header, and a reply without it counts as 1.
        if (r == 0) {
            if (secReqApi_repHas(s, sizeof(SecRepHdr) + 4))
                r = static_cast<int>(secReqApi_rep32(s, sizeof(SecRepHdr)));
            else
                r = 1;
        }
    } else {
        r = 1;
    }
    freeSecReq(s);
    return r;
}

int secReq_CTLdelete() {
    secErr_clear();
    SEC_REQ_TAKE_SLOT(s);
    return simpleRequest(s, SEC_REQ_CTL_DELETE, 120, 16, nullptr, 0);
}

namespace {

// Returns the result held in the reply when the exchange gives 0. A negative exchange gives 1,
// while ownFailure or a reply too short for the result gives SEC_RES_NOT_FOUND, so the caller sees
// an unlisted server.
int lookupSrvr(const char* name, int srvrType, int maxSec) {
    secErr_clear();
    if (!name || name[0] == '\0')
        return secReqApi_badArg("bad srvr name");
    SEC_REQ_TAKE_SLOT(s);
    secReqApi_put32(s, 16, static_cast<uint32_t>(srvrType));
    secReqApi_putText(s, 20, kSecSrvrNameLen, name);
    int r = secReqApi_exchange(s, SEC_REQ_LOOKUP_SRVR, maxSec,
                               static_cast<int>(sizeof(SecLookupReq)));
    if (r < 0)
        r = 1;
    else if (s->ownFailure)
        r = static_cast<int>(SEC_RES_NOT_FOUND);
    else if (r == 0)
        r = secReqApi_repHas(s, sizeof(SecLookupRep))
                ? static_cast<int>(secReqApi_rep32(s, offsetof(SecLookupRep, result)))
                : static_cast<int>(SEC_RES_NOT_FOUND);
    freeSecReq(s);
    return r;
}

}  // namespace

int secReq_LookupSrvr(const char* name, int srvrType) { return lookupSrvr(name, srvrType, 120); }

bool isServerInCTL(const char* name) {
    secReq_initClient();
    const int r = secReq_LookupSrvr(name, SEC_SRVR_TFTP);
    // Being listed is what counts, so a nonsecure entry is also true. Errors, a null name
    // included, come out as false.
    const bool in = r == SEC_RES_SECURE || r == SEC_RES_NONSECURE;
    SEC_LOG(SEC_INFO, "isServerInCTL(%s)=> API_RETURN=%d, return=%d", name ? name : "", r,
            in ? 1 : 0);
    return in;
}

int isServerInCTLWait(const char* name, int seconds) {
    secReq_initClient();
    const int r = lookupSrvr(name, SEC_SRVR_TFTP, seconds < 1 ? 1 : seconds);
    // lookupSrvr() clears the error record on entry, so a timeout found here belongs to this
    // lookup. It gives -1, which lets callers tell silence from "not listed"; other failures give
    // 0.
    const SecErrRecord e = secErr_getLast();
    if (e.errClass == SEC_ERR_INTERNAL && e.subcode == SEC_INTERNAL_TIMEOUT) {
        SEC_LOG(SEC_EROR, "isServerInCTLWait(%s): no answer from vaultd in %d s",
                name ? name : "", seconds);
        return -1;
    }
    const bool in = r == SEC_RES_SECURE || r == SEC_RES_NONSECURE;
    SEC_LOG(SEC_INFO, "isServerInCTLWait(%s)=> API_RETURN=%d, return=%d", name ? name : "", r,
            in ? 1 : 0);
    return in ? 1 : 0;
}

int secReq_getCTLItem(uint32_t index, void* item368) {
    secErr_clear();
    // Indexes 0 to 100 pass. The buffer must hold kSecCtlItemLen bytes, as that many are copied on
    // success.
    if (index > 100)
        return secReqApi_badArg("invalid index");
    if (!item368)
        return secReqApi_badArg("null info arg");
    SEC_REQ_TAKE_SLOT(s);
    secReqApi_put32(s, 16, index);
    return simpleRequest(s, SEC_REQ_CTL_ITEM, 120, 20, item368, kSecCtlItemLen);
}

int secReq_getCTLInfo(void* info228) {
    secErr_clear();
    if (!info228)
        return secReqApi_badArg("null info arg");
    SEC_REQ_TAKE_SLOT(s);
    return simpleRequest(s, SEC_REQ_CTL_INFO, 120, 16, info228, kSecCtlInfoLen);
}

int secReq_obtainCredInfo(uint32_t cert, void* info248) {
    secErr_clear();
    if (cert >= 2)
        return secReqApi_badArg("invalid cert type");
    if (!info248)
        return secReqApi_badArg("null info arg");
    SEC_REQ_TAKE_SLOT(s);
    secReqApi_put32(s, 16, cert);
    return simpleRequest(s, SEC_REQ_CERT_INFO, 120, 20, info248, kSecCertInfoLen);
}

int secReq_fipsTest(const char* path) {
    secErr_clear();
    if (!path)
        return secReqApi_badArg("null info arg");
    // 255 characters and the NUL just fill the 256-byte field, which makes the length 16 + 256 =
    // 272. The time limit is 1800 seconds, against 120 for the short requests.
    if (strlen(path) > 255)
        return secReqApi_badArg("bad path arg");
    SEC_REQ_TAKE_SLOT(s);
    secReqApi_putText(s, 16, 256, path);
    return simpleRequest(s, SEC_REQ_FIPS_TEST, 1800, 272, nullptr, 0);
}
