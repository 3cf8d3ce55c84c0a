// The TLS client proxy: vaultd opens TLS connections for local programs, so
// that no other program holds the phone's keys. A root program connects to
// the proxy socket (0600), sends one connect request, gets one status record,
// then reads and writes plaintext; the application loop relays it.
//
// Threads and locks: the records, the pool and every change of the loop's
// tables belong to the loop's lock (secLoop_lock; the loop's callbacks hold
// it by construction). Each set-up runs in a thread of its own, which builds
// the connection in locals, publishes what the loop and the walks read under
// the loop lock, and alone closes its record once the set-up ended: a record
// returns to the pool only after its set-up thread has finished with it. The
// cancel flag and the status-sent flag are atomics. Order: loop lock, then the
// global mutex (lockRes, taken inside secRes_identity), then the session
// cache's own lock. The trust list's and the SRST list's locks are taken with
// none of these held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "sec_kit.h"
#include "sec_srv.h"
#include "ssl_clnt_sock.h"

constexpr int kClpTblSize = 8;        // the last record only refuses
constexpr int kClpPoolSize = 7;
constexpr int kClpBufLen = 2048;
constexpr size_t kClpMinPoolFree = 40960;
constexpr int kClpReqWaitMs = 1000;    // a connect request must be whole by then

enum ClpState : uint8_t {
    CLP_FREE = 0, CLP_OPENING = 1, CLP_IN_NEG = 2, CLP_IN_RENEG = 3, CLP_ACTIVE = 4,
    CLP_CLOSING = 5,
};
enum ClpReneg : uint8_t { CLP_NO_RENEG = 0, CLP_WANT_RENEG = 1, CLP_IN_RENEG_CLNT = 2 };
enum ClpDir : int { CLP_CLNT_RD = 1, CLP_CLNT_WR = 2, CLP_SRVR_RD = 3, CLP_SRVR_WR = 4 };

int initClntProxy();        // 0, or 1
void cleanupClntProxy();
int clpCreateSrvrSock();    // 0, or 1
void clpDelSrvrSock();

// The target of a request: host, host:port (the type's default port when
// none or empty) or a socket path. 0 with target rewritten as host:port,
// name, dotted ip (empty for a DNS name) and port (-1 for a path); 1 for a
// port outside 1..65535.
int clpParseAddr(const char* in, uint32_t appType, char target[kClntProxyTargetLen],
                 char name[64], char ip[20], int* port);
int clpDefaultPort(uint32_t appType);
const char* clpAppTypeName(uint32_t appType);
const char* clpStateName(int state);

// Client-initiated renegotiation of the active connection with that id: 0, or 1.
int clpRenegSsl(int connId);
// SET_SOCK_OPT / GET_SOCK_OPT on the server socket of the connection whose
// client bound "/tmp/clntSock_<n>" and runs as pid (0: any process).
int clpSetSockOpt(int n, int option, int value, pid_t pid);
int clpGetSockOpt(int n, int option, pid_t pid);
void clpDumpTbl();
// Requests 22 (28 bytes) and 23 (24 bytes): 88-byte replies whose body is the
// option call's result and whose header says OK or FAILED by it.
void handleSetSockOptReq(SecReqCtx& ctx);
void handleGetSockOptReq(SecReqCtx& ctx);
// The TLS state callback (installed through the resources' hooks).
void clpState(const SecKitTls* tls, int where, int ret);
// The server-certificate check records its refusal on the connection.
void clpSetClntErrBySsl(const SecKitTls* tls, uint32_t code, uint32_t subcode, const char* text);

// Tests: the proxy socket's path, the number of records in use, the connId's
// record state (-1 none), an override of the self-restart.
void clp_setSockPath(const char* path);
const char* clp_sockPath();
int clp_numActive();
int clp_stateOf(int connId);
void clp_setRestartHook(void (*hook)());
