// The trust-list service, the SRST list and the TFTP list: loading the trust
// list at start, installing a downloaded one, deleting it, its summaries and
// the security lookup of a server in it.
//
// Locks: the service lock serialises initCTL, updateCTL, deleteCTL and
// getCTLInfo (so a summary never reads a file half-replaced); it is taken
// before any lock of the trust-list library. Lookups and getCTLItem read the
// table under the library's shared table lock only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sec_kit.h"
#include "sec_req.h"
#include "sec_res.h"   // the trust list's state (ctlState) lives with the resources

constexpr int kCtlMaxEntries = 32;
constexpr int kSrstMaxEntries = 5;
constexpr int kTftpMaxEntries = 5;

struct SecErrOut {           // a caller's error record (class, subcode, text)
    uint32_t errClass;
    uint32_t subcode;
    char desc[64];
};

int ctlHasCtl();              // a trust list was installed or loaded since start
uint32_t ctlErrCode();
uint32_t ctlTftpErr();        // TFTP status of a failed download
const char* ctlErrText();

// The service error of one call. The service's own record is shared by every
// request, so the handlers take this copy (an optional last argument).
struct CtlErr {
    uint32_t code;           // CTL subcode
    uint32_t tftpErr;
    char desc[64];
};

int initCTL();                                  // SecResult 7, 4 or 5
int updateCTL(CtlErr* err = nullptr);           // SecResult 4 to 8
int deleteCTL(CtlErr* err = nullptr);           // 0
int getCTLInfo(CtlInfo* info, CtlErr* err = nullptr);   // 0, or 1 for a null argument
int getCTLItem(CtlItem* item, CtlErr* err = nullptr);   // 0, or 1 for a null argument
int lookupCTL(const char* name, uint32_t type, CtlErr* err = nullptr);  // SecResult 9, 10, 11
// Clears the CAPF server table when the trust list is deleted; none until
// the CAPF client fills it.
void ctlSetCapfClearHook(void (*fn)());
const char* secSrvrTypeName(uint32_t type);
void dumpCtlInfo();

// SRST list: gateways by address (with a certificate file or "non_secure")
// and authority entries without an address, which sign gateway certificates.
int initSRST();
int addSRST(const char* ip, const char* certPath, SecErrOut* err);
int delSRST(const char* ip, SecErrOut* err);
int clearSRSTList();
int lookupSRST(const char* ip, SecErrOut* err);
int countSRSTUsed();
int countSRSTCA();
// The entries of one address in list order, each a copy holding its own
// reference of the certificate (release with srstMatchFree): the count.
struct SrstMatch {
    char ip[20];
    char certPath[128];
    uint32_t fileLen;        // bytes of the loaded certificate file, 0 when none
    SecKitCert* cert;
    uint8_t certValid;
    uint8_t isCA;
    uint8_t nonSecure;
};
int findSRSTEntry(const char* ip, SrstMatch* out, int max);
void srstMatchFree(SrstMatch* m, int n);
// 0 when an authority entry whose subject is the certificate's issuer signed
// it; 2 no such entry, else vfyCertWithIssCert's result; err gets the reason.
int verifySRSTcert(const SecKitCert* cert, SecErrOut* err);
// 0 when issuer's public key verifies the certificate's signature; 6 no key,
// 7 a bad signature, 50 a missing argument.
int vfyCertWithIssCert(const SecKitCert* cert, const SecKitCert* issuer, SecErrOut* err);
int saveSRSTcache();
int loadSRSTcache();
int delSRSTcache();
void dumpSRSTList();

// TFTP list: servers by address, secure only through the trust list's TFTP key.
int initTFTP();
int addTFTP(const char* ip, const char* certPath, SecErrOut* err);
int delTFTP(const char* ip, SecErrOut* err);   // the first entry of the address
int clearTFTPList();
int findTFTPEntry(const char* ip);             // its index, or -1
int countTFTPUsed();
int lookupTFTP(const char* ip, SecErrOut* err);
int saveTFTPcache();
int loadTFTPcache();
int delTFTPcache();

void secErrOut_set(SecErrOut* err, uint32_t errClass, uint32_t subcode, const char* desc);
