// The TFTP client channel: one download request to the local TFTP daemon
// behind "/var/tmp/tftpClientSock", and its optional reply.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* kTftpClientSockPath = "/var/tmp/tftpClientSock";
constexpr const char* kTftpClientLocalDir = "/usr/tmp";

constexpr uint32_t kTftpKindGetFile = 1;
constexpr uint32_t kTftpStatusDaemonExited = 100;

struct TftpClientRequest {
    uint32_t kind;          // 1: get a file
    uint32_t wait;          // 1 when the caller waits for the reply
    uint32_t reserved0;
    uint32_t option;
    uint32_t signedFile;
    int32_t priority;       // nice value of the caller
    uint8_t reserved1[16];
    char remoteName[255];   // at most 254 characters
    char localPath[257];    // at most 256 characters
};
static_assert(sizeof(TftpClientRequest) == 552);
static_assert(offsetof(TftpClientRequest, priority) == 20);
static_assert(offsetof(TftpClientRequest, remoteName) == 40);
static_assert(offsetof(TftpClientRequest, localPath) == 295);

struct TftpClientReply {
    uint32_t word0;
    uint32_t word1;
    uint32_t status;        // 0 done, 1..23 failures, 100 daemon exited
    uint8_t rest[540];
};
static_assert(sizeof(TftpClientReply) == 552);
static_assert(offsetof(TftpClientReply, status) == 8);

int GetFileUsingTFTPWithPriority(const char* remoteName, const char* localPath, int wait,
                                 int signedFile, int option, int priority, int* status);
int GetFileUsingTFTP(const char* remoteName, const char* localPath, int wait, int signedFile,
                     int option, int* status);
int tftpClientBind(int sock, const char* path);
int tftpClientConnect(int sock, const char* path);
void tftpClientClose(int sock, const char* path);
const char* tftpErrorText(int status);  // null outside 0..23

// Tests move the daemon's socket and the caller's socket folder (null: the
// handset's own): 0, or -1 (neither moved) for a path that is not absolute.
int tftpClient_setPaths(const char* localDir, const char* daemonPath);
