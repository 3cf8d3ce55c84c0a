// The library's TFTP client: one file read from the server set by
// tftpSetSource straight into the caller's buffer (RFC 1350, octet mode), and
// the report of a ring or list file the server does not have.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Results of tftpGet besides the byte count.
enum {
    TFTP_GET_NOTHING = -1,     // nothing answered
    TFTP_GET_NOT_FOUND = -10,  // the server answered "file not found"
    TFTP_GET_REFUSED = -12,    // any other refusal, a broken transfer, or an unreachable server
};

// The server of the next reads (IPv4 in network order, its request port). The source is one
// per process, under a lock; a thread that reads should set it just before.
void tftpSetSource(uint32_t address, uint16_t port);
// Reads `name` from the source into `buffer`, at most `size` bytes: the byte count (a longer
// file fills the buffer and the read stops there), or one of the results above (also
// TFTP_GET_REFUSED for a bad argument or no source set). A server that never answers costs
// 4 s; a transfer at most 20 s.
int tftpGet(const char* name, void* buffer, size_t size);

// Tests: the packet wait and the resends (0 restores 1,000 ms and 3 resends).
void tftpGet_setTimes(int packetTimeoutMs, int retries);

// Reports a file the TFTP server does not have (syslog, the name's control characters shown
// as '?'). 0, or -1 for no name.
int ErrFileNotFound(const char* name);
