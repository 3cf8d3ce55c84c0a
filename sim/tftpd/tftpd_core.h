// One download of the TFTP daemon, from a checked request to the status of
// its reply: the network, the server, the file kind's security, the read,
// the check and the install.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tftp_client.h"
#include "tftp_read.h"
#include "tftpd_file.h"
#include "tftpd_request.h"

struct NetworkSettings;
struct StatusInfo;

struct TftpdConfig {
    int packetTimeoutMs = 2000;
    int retries = 5;
    int limitSec = 300;
    uint64_t maxBytes = 32ull << 20;
    uint16_t port = kTftpPort;            // of the servers
    std::string tempDir = "/var/tmp";
    // "/audio": the media server fetches ring files there.
    std::vector<std::string> allowed = {"/etc", "/tmp", "/usr/tmp", "/var", "/flash0", "/flash1",
                                        "/voice", "/audio"};
    std::string sockPath = kTftpClientSockPath;
    int workers = 4;
    int queue = 32;                       // requests waiting for a worker
};

// Statuses the daemon adds to the reader's (the channel's numbering).
enum TftpdStatus : int {
    TFTPD_NO_WORKER = 13,
    TFTPD_WRITE = 15,
    TFTPD_NO_SERVER = 17,
    TFTPD_NOT_IN_CTL = 18,
    TFTPD_AUTH_FAILED = 19,
    TFTPD_NONSECURE = 20,
    TFTPD_NETWORK_DOWN = 21,
    TFTPD_UNRESOLVED = 22,
    TFTPD_PKEY_MISMATCH = 272,
    TFTPD_DECR_FAILED = 273,
};

// What a download reads of the handset, each a slot so tests put their own.
struct TftpdEnv {
    int (*networkUp)();                                  // checkNetworkStatus
    int (*records)(NetworkSettings* net, StatusInfo* st);  // 0 with both records
    TftpNameResolver resolve;
    void* resolveCtx;
    int (*lookupServer)(const char* name);               // secReq_LookupSrvr(name, TFTP)
    // VERIFY_FILE: 12..17, or -1 without an answer.
    int (*verifyFile)(const char* path, const char* expected, int encrypted);
    // Reads `name` from server:port into `out`; the reader's status.
    int (*fetch)(const TftpdConfig& cfg, uint32_t server, const char* name, TftpdTemp* out,
                 int cancelFd, TftpReadResult* result);
};

// The handset's own: the platform library, DNS, vaultd, UDP.
TftpdEnv tftpd_defaultEnv();
int tftpd_udpFetch(const TftpdConfig& cfg, uint32_t server, const char* name, TftpdTemp* out,
                   int cancelFd, TftpReadResult* result);
uint32_t tftpd_resolve(const char* name, void* ctx);
int tftpd_verifyFile(const char* path, const char* expected, int encrypted);

// Runs one checked request to its status (0, 20, or a failure); the local
// path is replaced only on 0 and 20. -1: cancelled.
int tftpd_runJob(const TftpdConfig& cfg, const TftpdEnv& env, const TftpdJobRequest& job,
                 int cancelFd);
