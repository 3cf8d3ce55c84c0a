// vaultd's process-wide resources: the global mutex, the crypto kit's memory
// pool, the directory tree, the security mode with its flag files, and the
// trust list's state, which the mode setter reads and the trust-list service
// sets (so the trust list builds on these resources, never the other way).
// TLS contexts and the phone's identities (MIC, LSC) are reached through the
// accessors below; until they are built in, both identities are absent.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kSecPoolMinKb = 128;
constexpr int kSecPoolMaxKb = 1024;
constexpr int kSecPoolUnsetKb = 256;
constexpr size_t kSecReqMinFreeBytes = 10240;

// Folders (defaults "/flash0/sec" and "/var/tmp/sec"); tests point them at a
// private folder before anything else.
void secRes_setRoots(const char* flashSec, const char* varSec);
const char* secRes_flashDir();   // "/flash0/sec"
const char* secRes_varDir();     // "/var/tmp/sec"
void secRes_path(char* out, size_t size, const char* dir, const char* name);

int initResMutex();
void lockRes();
void unlockRes();

// Counts every allocation of the crypto kit against the pool. Must run before
// the kit allocates anything: 0 when installed, 1 when it was too late.
int secRes_installPool();
int secRes_poolInstalled();
void setEmemSize(int kb);
int getEmemSize();               // kB; kSecPoolUnsetKb when never set
size_t secRes_poolBytes();
size_t secRes_poolInUse();
size_t secRes_poolFree();
void memReport();

int secRes_createDirTree();
int initResources();             // 0, or 10001
void freeResources();

enum CtlState : int { CTL_STATE_NONE = 0, CTL_STATE_INSTALLED = 2 };
int ctlState();
void ctlStateSet(int state);  // values above 2 are ignored

int setSecMode(int mode);
int getSecMode();
void resetSecMode();
const char* secModeName(int mode);   // "NONE", "AUTH", "ENCR", "unknown"

int secRes_micPresent();
int secRes_lscPresent();
