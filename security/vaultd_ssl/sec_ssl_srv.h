// The TLS server proxy: TLS listeners on behalf of local plaintext servers.
// Each accepted TLS client gets a stream connection to the local server's
// socket, bound to a proxy path that names both TCP endpoints; plaintext is
// relayed both ways, driven by the application loop without blocking.
//
// Lock: the slots and the connections belong to the application loop's lock
// (secLoop_lock). The loop's callbacks hold it by construction; the request
// threads take it for the whole of a listen, close or cache write, so the
// loop never meets a listener half-made or released. Order: the loop lock,
// then the global mutex (lockRes, taken to read the identity).
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "sec_srv.h"

constexpr int kSslSrvSlots = 2;
constexpr int kSslSrvBufLen = 10000;
constexpr size_t kSslSrvPathLen = 128;
constexpr size_t kSslSrvCacheRecLen = 140;
constexpr int kSslSrvHandshakeLimitMs = 10000;
constexpr int kSslSrvOpenFailed = 10001;

// One record of the listen cache, host byte order.
struct SslSrvCacheRec {
    uint32_t addr;  // IPv4, network order as requested
    uint32_t port;
    uint32_t backlog;
    char localPath[kSslSrvPathLen];
};
static_assert(sizeof(SslSrvCacheRec) == kSslSrvCacheRecLen);

int InitSSLServerSystem();
// Requests 18 (156 bytes: address, port, backlog, path) and 19 (the path,
// 144 or 156 bytes); a success rewrites the listen cache.
void handleSecServerSocketListenReq(SecReqCtx& ctx);
void handleSecServerSocketCloseReq(SecReqCtx& ctx);
// 0 listening (or already), -1 both slots in use, 10001 not opened.
int sec_server_socket_listen(uint32_t addr, uint32_t port, int backlog, const char* localPath);
// 0 closed (path compared without letter case), -1 none matches.
int sec_server_socket_close(const char* localPath);
int WriteToSSLServerListenCache();   // 0, or -1 when the file cannot be made
int LoadSSLServerListenCache();      // 0, or -1 when the file cannot be opened

// A local path a listener may deliver to: "<var>/secServer.sd.<hex>.<hex>",
// naming an existing socket (not a link). 1 valid, 0 not.
int secSslSrv_validLocalPath(const char* path);
// The proxy path of a connection into out (at least 64 bytes): 0, or 1.
int secSslSrv_prxyPath(const sockaddr_in& peer, const sockaddr_in& local, char* out, size_t n);
// Records of a cache file's bytes: the complete ones only. Returns how many
// were put in out (at most max).
int secSslSrv_parseCache(const unsigned char* data, size_t len, SslSrvCacheRec* out, int max);

// Every listener and connection released (exit, tests); the cache stays.
void secSslSrv_shutdown();
// Releases connections whose handshake has run past the limit (the loop's
// one-second timer calls it): the number released.
int secSslSrv_sweep();
int secSslSrv_numListeners();
int secSslSrv_numConnections();

// Tests: the folder standing for "/var" (cache, proxy and local paths), the
// clock (monotonic milliseconds).
void secSslSrv_setVarDir(const char* dir);
using SslSrvClock = int64_t (*)();
void secSslSrv_setClock(SslSrvClock clock);
// Tests: the next accept fails with this errno (0: none).
void secSslSrv_injectAcceptErrno(int err);
