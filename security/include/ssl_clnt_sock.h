// The TLS client proxy's records and the calls with which a program gets a
// plaintext stream socket to a TLS server through vaultd.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* kSslClntProxySockPath = "/tmp/sslClntProxySock";

enum ClntProxyAppType : uint32_t {
    CLNT_PROXY_APP_SCCP = 1,
    CLNT_PROXY_APP_HTTPS_SSL3 = 2,
    CLNT_PROXY_APP_HTTPS_TLS1 = 3,
    CLNT_PROXY_APP_802_1X = 4,
    CLNT_PROXY_APP_CAPF = 5,
};

constexpr size_t kClntProxyTargetLen = 72;

struct ClntProxyConnReq {
    uint32_t appType;                   // ClntProxyAppType
    char target[kClntProxyTargetLen];   // host, host:port or a socket path
    int32_t connId;                     // secSock_connId, >= 0
    int32_t setupTimeout;               // 0: 15 s, -1 and above 75: 75 s
    int32_t ipTos;
};
static_assert(sizeof(ClntProxyConnReq) == 88);
static_assert(offsetof(ClntProxyConnReq, target) == 4);
static_assert(offsetof(ClntProxyConnReq, connId) == 76);
static_assert(offsetof(ClntProxyConnReq, setupTimeout) == 80);
static_assert(offsetof(ClntProxyConnReq, ipTos) == 84);

struct ClntProxyConnInfo {  // server certificate summary, every field a text
    char version[4];
    char protocol[4];
    char cipherList[100];
    char subject[100];
    char issuer[100];
    char appTypeName[100];
    char certVersion[100];
    char signatureAlgorithm[100];
    char serial[100];
    char notBefore[100];
    char notAfter[100];
};
static_assert(sizeof(ClntProxyConnInfo) == 908);
static_assert(offsetof(ClntProxyConnInfo, subject) == 108);
static_assert(offsetof(ClntProxyConnInfo, notAfter) == 808);

struct ClntProxyStatus {
    uint32_t errcode;       // 0, or a SecErr class
    uint32_t subcode;
    int32_t localPort;      // local TCP port on success, else -1
    char description[64];
    ClntProxyConnInfo info;
};
static_assert(sizeof(ClntProxyStatus) == 984);
static_assert(offsetof(ClntProxyStatus, description) == 12);
static_assert(offsetof(ClntProxyStatus, info) == 76);

int secSock_connId(int sock);
int secSock_connect(uint32_t appType, const char* target, int wait, int setupTimeout, int ipTos);
int secSock_isConnected(int sock);
int secSock_connectEx(uint32_t appType, const char* target, int wait, int setupTimeout,
                      int ipTos, ClntProxyConnInfo* info);
int secSock_isConnectedEx(int sock, ClntProxyConnInfo* info);
