// The security client library: one datagram socket and one request slot per
// process, the request functions that programs send to vaultd, and the
// logger switches. Request and reply layouts are those of sec_req.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "sec_req.h"

struct SecReqSlot {
    int busy;                          // taken through allocSecReq only
    uint32_t reqId;
    uint8_t reqType;
    unsigned char req[kSecReqMaxLen];  // the SecReq datagram
    int reqLen;                        // set by the request function
    unsigned char rep[kSecRepMaxLen];  // the SecRep datagram
    int repLen;                        // bytes received; 84 after a failure
    int maxSec;
    int ownFailure;                    // 1 when recvSecRep failed by itself
};

// ---- core --------------------------------------------------------------------
int secReq_initClient();
void secReq_closeClient();
SecReqSlot* allocSecReq();
void freeSecReq(SecReqSlot* slot);
int sendSecReq(SecReqSlot* slot, int type, int maxSec);
int recvSecRep(SecReqSlot* slot);

// Every wait of the library (slot poll, server wait, reply wait, proxy
// status poll) sleeps through this one hook; tests count instead of sleep.
using SecClntSleep = void (*)(unsigned ms);
void secReq_setSleepHook(SecClntSleep hook);  // null: the real sleep
void secClnt_sleepMs(unsigned ms);

// ---- logger switches ---------------------------------------------------------
void secLog_setProgName(const char* name);
void secLog_setDebug(int v);
void secLog_setVerbose(int v);
void secLog_setSyslog(int v);

// ---- request functions -------------------------------------------------------
enum SecEntityType : uint32_t {
    SEC_ENTITY_SRST = 1,
    SEC_ENTITY_HTTPS_ROOT = 2,
    SEC_ENTITY_HTTPS_SRVR = 3,
    SEC_ENTITY_HTTPS_CLNT = 4,
    SEC_ENTITY_TFTP = 5,
};

constexpr size_t kSecCtlItemLen = 368;
constexpr size_t kSecCtlInfoLen = 228;
constexpr size_t kSecCertInfoLen = 248;
static_assert(kSecCertInfoLen == sizeof(CertInfo));
static_assert(kSecCtlInfoLen == sizeof(CtlInfo));
static_assert(kSecCtlItemLen == sizeof(CtlItem));

struct SecCapfSrvrEntry {     // body of CAPF_SET and of a CAPF_GET reply
    char ip[20];
    char dns[64];
    int32_t port;
    int32_t priority;
    uint32_t valid;           // spare on CAPF_SET
};
static_assert(sizeof(SecCapfSrvrEntry) == 96);
static_assert(offsetof(SecCapfSrvrEntry, port) == 84);

struct SecCapfStatusRec {     // body of a CAPF_STATUS reply
    char ip[20];
    int32_t status;
    int32_t reason;           // -1 running, 0 nothing done, 1 updated, 2 unexpected end
};
static_assert(sizeof(SecCapfStatusRec) == 28);

int secReq_setMode(int mode);
int secReq_DelEntity(int entityType, const char* ipAddr);
int secReq_AddEntity(int entityType, const char* ipAddr, const char* dnsName,
                     const char* certFile, const unsigned char* hash16, int persist);
int secReq_AddSRSTEntityEx(const char* ipAddr, const char* dnsName, const char* certB64,
                           const unsigned char* hash16, int persist);
// *outLen: room in `out` on entry (ignored when out is null), bytes on return.
// 0, -1 null input, -2 bad input or no room.
int C_DecodeBase64(unsigned char* out, unsigned int* outLen, const unsigned char* in,
                   unsigned int inLen);

int secReq_CTLupdate(int* tftpStatus);
int secReq_CTLdelete();
int secReq_LookupSrvr(const char* name, int srvrType);
int secReq_getCTLItem(uint32_t index, void* item368);
int secReq_getCTLInfo(void* info228);
int secReq_obtainCredInfo(uint32_t cert, void* info248);
int secReq_clearCapf();
int secReq_cancelCapf();
int secReq_setCapf(const SecCapfSrvrEntry* entry);
int secReq_getCapf(uint32_t index, SecCapfSrvrEntry* entry);
int secReq_initiateCapf(uint32_t authMode, uint32_t reason, const char* authStr);
int secReq_getCapfStatus(SecCapfStatusRec* status);
int secReq_fipsTest(const char* path);
bool isServerInCTL(const char* name);
// The same question with a reply limit of `seconds` (at least 1): 1 in the
// trust list, 0 not, -1 (logged) when vaultd did not answer in time.
int isServerInCTLWait(const char* name, int seconds);

// ---- HTTPS hand-off (TLS server proxy) --------------------------------------
constexpr const char* kSecServerSockBase = "/var/secServer.sd";
constexpr const char* kSecServerPrxyPrefix = "/var/secServerPrxy";

int sec_server_listen(int port, unsigned long addr, int backlog);
int CreateServerLocalSocket(const char* path, int backlog);
int sendSecServerSocketListenReq2Vaultd(unsigned long addr, int port, int backlog,
                                        const char* path);
int sec_server_close(int sd);
int sendSecServerSocketCloseReq2Vaultd(const char* path);
int sec_server_accept(int sd, sockaddr_in* peer, sockaddr_in* local);
// 0, or -1 for a name that is not a proxy name.
int sec_server_parsePrxyPath(const char* path, sockaddr_in* peer, sockaddr_in* local);

// ---- places the tests move (null: the handset's own) ------------------------
// 0, or -1 (nothing moved) for a path that is not absolute.
int secReq_setFilePaths(const char* srstCertDir, const char* ctlLocalPath);
using SecMacSource = int (*)(char* text, size_t size);  // 0 and 12 hex digits
void secReq_setMacSource(SecMacSource source);
