// RFC 1350 packets and the lock-step read of one file: octet mode, no
// options. The I/O and the clock come from the caller, so the reader runs on
// a real UDP socket in the daemon and on a virtual clock in its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/types.h>

enum TftpOpcode : uint16_t {
    TFTP_RRQ = 1,
    TFTP_WRQ = 2,
    TFTP_DATA = 3,
    TFTP_ACK = 4,
    TFTP_ERROR = 5,
    TFTP_OACK = 6,
};

// RFC 1350 error codes.
enum TftpErrorCode : uint16_t {
    TFTP_ERR_UNDEFINED = 0,
    TFTP_ERR_NOT_FOUND = 1,
    TFTP_ERR_ACCESS = 2,
    TFTP_ERR_DISK_FULL = 3,
    TFTP_ERR_ILLEGAL_OP = 4,
    TFTP_ERR_UNKNOWN_TID = 5,
    TFTP_ERR_EXISTS = 6,
    TFTP_ERR_NO_USER = 7,
};

constexpr size_t kTftpBlockSize = 512;
constexpr size_t kTftpMaxPacket = 4 + kTftpBlockSize;
constexpr uint16_t kTftpPort = 69;
constexpr size_t kTftpErrTextMax = 128;

enum TftpPacketKind {
    TFTP_PKT_DATA,
    TFTP_PKT_ERROR,
    TFTP_PKT_SHORT,   // fewer than 4 bytes
    TFTP_PKT_LONG,    // a DATA packet above 516 bytes
    TFTP_PKT_OTHER,   // any other opcode, or a malformed ERROR
};

struct TftpPacket {
    TftpPacketKind kind;
    uint16_t opcode;
    uint16_t block;                  // DATA
    const uint8_t* data;             // DATA: into the parsed buffer
    size_t dataLen;
    uint16_t errCode;                // ERROR
    char errText[kTftpErrTextMax];   // ERROR: terminated, cut, control characters as '?'
};

// `n` is the datagram's whole length, `p` holds min(n, cap) bytes of it.
TftpPacket tftpPacket_parse(const uint8_t* p, size_t n, size_t cap);
// Packet builders: the length, or 0 when it does not fit in `cap`.
size_t tftpPacket_rrq(uint8_t* out, size_t cap, const char* name);
size_t tftpPacket_ack(uint8_t* out, size_t cap, uint16_t block);
size_t tftpPacket_error(uint8_t* out, size_t cap, uint16_t code, const char* text);

// Statuses of a read, in the channel's numbering (tftpErrorText).
enum TftpReadStatus : int {
    TFTP_READ_DONE = 0,
    TFTP_READ_CANCELLED = -1,        // the caller stopped it
    TFTP_READ_ILLEGAL = 5,           // an opcode a reader never expects
    TFTP_READ_BAD_ARGS = 9,
    TFTP_READ_SOCKET = 10,
    TFTP_READ_RETRIES = 11,
    TFTP_READ_LIMIT = 12,
    TFTP_READ_SHORT = 14,
    TFTP_READ_WRITE = 15,
    TFTP_READ_LONG = 16,
};

enum TftpIoEnd : int {
    TFTP_IO_ERROR = -1,
    TFTP_IO_CANCELLED = -2,
    TFTP_IO_TIMEOUT = -3,            // the deadline passed
};

struct TftpReadIo {
    void* ctx;
    // Sends one datagram: 0, or -1.
    int (*send)(void* ctx, const void* p, size_t n, const sockaddr_in& to);
    // Waits until `deadlineMs` (on now's clock) for one datagram: its whole
    // length (cut to `cap` in `p`), or a TftpIoEnd.
    ssize_t (*recv)(void* ctx, void* p, size_t cap, int64_t deadlineMs, sockaddr_in* from);
    int64_t (*now)(void* ctx);       // milliseconds
    // Takes the data of one new block: 0, or -1.
    int (*write)(void* ctx, const void* p, size_t n);
};

struct TftpReadParams {
    int packetTimeoutMs;             // before a packet is sent again
    int retries;                     // resends without an answer, then 11
    int64_t limitMs;                 // the whole read, then 12
    uint64_t maxBytes;               // 0: no bound; past it 15
};

struct TftpReadResult {
    int status;                      // TftpReadStatus, or 1..8: an ERROR of code 0..7 plus one
    int answered;                    // 1 once the server sent anything
    uint64_t bytes;
    uint32_t blocks;                 // new blocks written
    uint32_t duplicates;             // blocks seen again (acknowledged, not written)
    uint32_t strays;                 // packets from another transfer id (answered with ERROR 5)
    uint32_t resends;
    char errText[kTftpErrTextMax];   // the server's ERROR text
};

// Reads `name` from `server` (its port: the request port). The first packet
// from the server's address fixes the transfer id.
int tftpRead_run(const TftpReadIo& io, const TftpReadParams& params, const sockaddr_in& server,
                 const char* name, TftpReadResult* result);

// A UDP socket for one read and the I/O on it: waits also end when
// `cancelFd` (or -1) becomes readable. now is CLOCK_MONOTONIC.
struct TftpUdpIo {
    int sock;
    int cancelFd;
    int (*write)(void* ctx, const void* p, size_t n);
    void* writeCtx;
};
int tftpUdp_open(TftpUdpIo* u, int cancelFd);   // 0, or the errno value
void tftpUdp_close(TftpUdpIo* u);
TftpReadIo tftpUdp_io(TftpUdpIo* u);
int64_t tftpUdp_nowMs();
