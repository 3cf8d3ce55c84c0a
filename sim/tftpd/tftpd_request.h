// The checks of a request datagram on "/var/tmp/tftpClientSock", at the edge:
// what passes is a job whose names are safe to use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tftp_client.h"

struct TftpdJobRequest {
    uint32_t wait;                   // 1: the caller waits for the reply
    uint32_t kind;                   // the signed-file flag: 0, 1 or 2
    uint32_t option;
    int32_t priority;
    char remoteName[kTftpRemoteNameMax + 1];
    char localPath[kTftpLocalPathMax + 1];
};

// Statuses of the checks (the channel's numbering).
constexpr int kTftpdBadRequest = 9;   // "Incomplete list of arguements passed to tftp"
constexpr int kTftpdBadRemote = 3;    // "Access violation"

// A relative name of at most 254 characters, without a ".." component (at
// '/' or '\\'), a leading '/' or control characters.
bool tftpdReq_remoteNameOk(const char* name);
// An absolute path of at most 256 characters without "", "." or ".."
// components or control characters, whose folder is one of `allowed` or
// below one.
bool tftpdReq_localPathOk(const char* path, const std::vector<std::string>& allowed);

// 0 and the job, 9 for a datagram that is not a whole request (552 bytes,
// kind 1, both texts terminated in their fields, file kind 0..2) or whose
// local path is refused, 3 for a refused remote name. `why` says which.
int tftpdReq_check(const void* datagram, size_t length, const std::vector<std::string>& allowed,
                   TftpdJobRequest* out, const char** why);
// The wait flag of a datagram that failed the checks: 1 when it asks for a
// reply (also when it is too short to say).
bool tftpdReq_wantsReply(const void* datagram, size_t length);
