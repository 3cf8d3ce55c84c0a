// vaultd's process-wide resources: the global mutex, the crypto kit's memory
// pool, the directory tree, the security mode with its flag files, the trust
// list's state (which the mode setter reads and the trust-list service sets,
// so the trust list builds on these resources, never the other way), the
// kit's library context and TLS context, the phone's two identities (MIC from
// the factory, LSC from CAPF) and the LSC store on flash.
//
// Locks: the identities' items (file bytes and parsed objects) change only
// under the global mutex (lockRes), and a user keeps an object only through a
// reference taken under it, so a store never frees an object under a TLS
// connection. The LSC files change under the store's own lock, taken before
// the global mutex and never inside it: do not call loadCert, fixLSC,
// storeLSC or deleteLSC while holding lockRes. The session-cache flush hook
// runs under the store's lock or the mode's lock, never under lockRes, so it
// may take lockRes itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sec_kit.h"
#include "sec_util.h"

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
// The MIC's folder (default "/flash1/dovrCert", written by the enrolment
// program): "certs/phone.crt" and "keys/phoneKey.pvtPKCS1" below it.
void secRes_setMicDir(const char* dir);
const char* secRes_micDir();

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
// The "-ciphers" list for the TLS context (empty: the kit's default). Set
// before initResources; a list the kit takes nothing of fails it.
void secRes_setCipherList(const char* list);
int initResources();             // 0, or 10001
void freeResources();            // identities, the TLS context, the library context

// Logs the oldest queued kit error, if any ("** ssl lib err ** : lib:%d/func:%d/reason:%d",
// func always 0 in this kit), and empties the queue.
void print_ssl_lib_err(const char* funcName);

// ---- hooks ----------------------------------------------------------------------
// Filled by the modules that build on these resources, each its own slots: a
// null member leaves its slot as it is. The TLS context calls the first two
// through these slots, so they may be set before or after initResources.
struct SecResHooks {
    SecKitVerifyFn verifyServer;    // server certificate check; default: refuse every server
    SecKitStateFn tlsState;         // TLS state changes; default: none
    void (*flushSessionCache)();    // flush the client session cache and delete its file;
                                    // default: delete "<var>/clntSessCache"
};
void secRes_setHooks(const SecResHooks& hooks);
void secRes_resetHooks();        // every slot back to its default (tests)
// What a mode change and every change of the LSC call.
void secRes_flushSessionCache();

// ---- TLS contexts -----------------------------------------------------------------
SecKitLib* secRes_kitLib();
SecKitTlsCtx* secRes_sslCtx();   // the SSLv3 context: none in this kit, always null
SecKitTlsCtx* secRes_tlsCtx();   // the TLSv1 context: TLS 1.0 to 1.2

// ---- identities and the LSC store -------------------------------------------------
enum SecIdentity : int { SEC_ID_MIC = 0, SEC_ID_LSC = 1 };
constexpr uint32_t kSecLscCertMax = 4096;
constexpr uint32_t kSecLscKeyMax = 2048;
constexpr uint32_t kSecLscHashLen = 42;   // 1, SHA-1 of the certificate, 2, SHA-1 of the key

// Paths of an identity's files (bytes each): the certificate, the key, and
// for the LSC its hash file (empty for the MIC).
struct SecIdentityPaths {
    char cert[256];
    char key[256];
    char hash[256];
};
SecIdentityPaths secRes_identityPaths(int which);

// The checks of an identity's file contents once read (the LSC's hash file,
// parsing, the key against the certificate): 0 with new references in *cert
// and *key, or 1 after logging the check that failed.
int secRes_checkIdentity(int which, const SecFile& certFile, const SecFile& keyFile,
                         const SecFile* hash, SecKitCert** cert, SecKitPkey** key);
int loadCert(int which);         // 0 loaded and checked, 1 otherwise (identity absent)
int fixLSC();                    // repairs an interrupted update: the number of changes made
int storeLSC(const unsigned char* cert, uint32_t certLen, const unsigned char* key,
             uint32_t keyLen);   // 0, or 1 with the LSC as it was (or none)
void deleteLSC();                // zeroes, then removes the files

int secRes_micPresent();         // certificate and key both loaded
int secRes_lscPresent();
int secRes_present(int which);
// New references of the identity's certificate and key (release with
// secKit_certFree, secKit_pkeyFree): 0 when both exist, else 1 and nulls.
int secRes_identity(int which, SecKitCert** cert, SecKitPkey** key);
// A new reference of the certificate (null when none), and in *present
// whether the identity is complete, read together.
SecKitCert* secRes_certRef(int which, int* present);
// Copies of the certificate's and key's file bytes (the key's plain bytes;
// release with secFreeFile, which clears them): 0 when the identity is present.
int secRes_identityBytes(int which, SecFile* cert, SecFile* key);

enum CtlState : int { CTL_STATE_NONE = 0, CTL_STATE_INSTALLED = 2 };
int ctlState();
void ctlStateSet(int state);  // values above 2 are ignored

int setSecMode(int mode);
int getSecMode();
void resetSecMode();
const char* secModeName(int mode);   // "NONE", "AUTH", "ENCR", "unknown"
