// The trust-list service, the SRST list and the TFTP list. At start the
// trust list on flash is loaded and verified (initCTL); lookups in it and
// its requests come with the rest of the service.
#pragma once

#include <cstddef>
#include <cstdint>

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
const char* ctlErrText();

int initCTL();                                  // SecResult 7, 4 or 5
int lookupCTL(const char* name, uint32_t type); // SecResult 9, 10 or 11
const char* secSrvrTypeName(uint32_t type);
void dumpCtlInfo();

int initSRST();
int addSRST(const char* ip, const char* certPath, SecErrOut* err);
int clearSRSTList();
int lookupSRST(const char* ip, SecErrOut* err);
int countSRSTUsed();
void dumpSRSTList();

int initTFTP();
int lookupTFTP(const char* ip, SecErrOut* err);

void secErrOut_set(SecErrOut* err, uint32_t errClass, uint32_t subcode, const char* desc);
