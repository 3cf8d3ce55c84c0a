// The TFTP client channel: one download request to the local TFTP daemon
// behind "/var/tmp/tftpClientSock", and its optional reply. Beside it: the
// system's named message queues, the DHCP lease query, the order of the TFTP
// servers, and two log dumps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr const char* kTftpClientSockPath = "/var/tmp/tftpClientSock";
constexpr const char* kTftpClientLocalDir = "/usr/tmp";

constexpr uint32_t kTftpKindGetFile = 1;
constexpr uint32_t kTftpStatusDaemonExited = 100;

constexpr size_t kTftpRemoteNameMax = 254;   // characters, without the NUL
constexpr size_t kTftpLocalPathMax = 256;

struct TftpClientRequest {
    uint32_t kind;          // 1: get a file
    uint32_t wait;          // 1 when the caller waits for the reply
    uint32_t reserved0;
    uint32_t option;
    uint32_t signedFile;    // file kind: 0 plain, 1 ".sgn", 2 ".enc.sgn"
    int32_t priority;       // nice value of the caller
    uint8_t reserved1[16];
    char remoteName[255];   // at most 254 characters
    char localPath[257];    // at most 256 characters
};
static_assert(sizeof(TftpClientRequest) == 552);
static_assert(offsetof(TftpClientRequest, signedFile) == 16);
static_assert(offsetof(TftpClientRequest, priority) == 20);
static_assert(offsetof(TftpClientRequest, remoteName) == 40);
static_assert(offsetof(TftpClientRequest, localPath) == 295);

struct TftpClientReply {
    uint32_t word0;
    uint32_t word1;
    uint32_t status;        // 0 done, 1..23 failures, 100 daemon exited (also 272, 273)
    uint8_t rest[540];
};
static_assert(sizeof(TftpClientReply) == 552);
static_assert(offsetof(TftpClientReply, status) == 8);

// Calls of one process run one at a time: each binds "/usr/tmp/<pid>".
// Any non-zero wait asks for the reply and waits for it.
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

// ---- named system queues -----------------------------------------------------
// Index i is the queue under the key ftok("/tmp", 'a' + i).
enum SysQueueIndex : int {
    DHCP_PROC_MESSAGE_QUE = 0,
    DHCP_GET_MESSAGE_QUE = 1,
    DHCP_RET_MESSAGE_QUE = 2,
    CLRTFTP_RET_MESSAGE_QUE = 3,
    INETD_MESSAGE_QUE = 4,
    TFTP_MESSAGE_QUE = 5,
    TFTP_RSP_QUE = 6,
    XNP_RSP_QUE = 7,
    XNP_MESSAGE_QUE = 8,
    DNS_PROC_MESSAGE_QUE = 9,
    DNS_QUERY_MESSAGE_QUE = 10,
    PING_RSP_QUE = 11,
};
constexpr int kSysQueueCount = 12;
extern const char* const SystemQueueName[kSysQueueCount];

key_t sysQueueKey(int index);  // -1 with errno EINVAL outside 0..11
// 0 and the queue's id, or the errno value of the failing step (EINVAL for a
// bad index or a null id). Created for root alone (0600).
int sysQueueCreate(const char* caller, int index, int* id);
int sysQueueOpen(const char* caller, int index, int* id);
// Removes the queue: 0, or the errno value.
int destroyIPCID(const char* caller, int index);

// ---- DHCP lease query ----------------------------------------------------------
// The host's long stands for the target's type word; the body keeps its layout.
constexpr uint32_t kDhcpCmdGetLease = 5;
constexpr size_t kDhcpQueryBody = 508;
constexpr size_t kDhcpLeaseLen = 364;   // the network record

struct DhcpQueryMsg {       // to INETD_MESSAGE_QUE
    long mtype;             // the caller's pid
    uint32_t cmd;           // 5: the lease
    uint32_t pid;           // the caller's pid again
    uint8_t rest[kDhcpQueryBody - 8];
};
static_assert(offsetof(DhcpQueryMsg, rest) + sizeof(DhcpQueryMsg::rest) -
                  offsetof(DhcpQueryMsg, cmd) == kDhcpQueryBody);

struct DhcpLeaseMsg {       // from DHCP_GET_MESSAGE_QUE, typed with the caller's pid
    long mtype;
    uint8_t lease[kDhcpLeaseLen];
};

// Asks netd for the lease: 0 and the 364 bytes of the network record in
// `buffer`, or an errno value (ENOENT while no peer has made its queue).
int getdhcpinfo(void* buffer);

// ---- TFTP servers ------------------------------------------------------------
struct NetworkSettings;
struct StatusInfo;

// Resolves a host name to an IPv4 address in network order; 0 when it fails.
using TftpNameResolver = uint32_t (*)(const char* name, void* ctx);

struct TftpServerPair {
    uint32_t first;         // network order, 0 none
    uint32_t second;        // only a pair gives one
    int unresolved;         // 1 when a configured name did not resolve
};

// The status record's TFTP server; else the alternate pair; else, unless
// status bit 16, the DHCP pair, the name at 236, tftp_siaddr, the name at 300.
void tftpClient_getServers(const NetworkSettings& net, const StatusInfo& status,
                           TftpNameResolver resolve, void* ctx, TftpServerPair* out);

// ---- small helpers -------------------------------------------------------------
// Writes value in base 2..36 (lower-case letters) and a NUL; returns the NUL's place.
char* numberToText(unsigned long value, char* buffer, unsigned base);
// "name=value" in a buffer the caller frees with free(); null on a null argument.
char* makeEnvEntry(const char* name, const char* value);
// Log the buffer as lines of four words ("%8lx") or of eight half-words ("%4x").
void dumpWordsHex(const void* buffer, int length);
void dumpHalfwordsHex(const void* buffer, int length);
