// The device calls between platform/devio and the board process.
#pragma once

#include <cstdint>

// The board's device socket; DEVIO_SOCKET in the environment overrides it.
inline constexpr char kDevioSocket[] = "/run/board/devio.sock";

enum DevioOp : uint32_t {
    DEVIO_OPEN = 1,       // path, a = flags; reply file id, readiness fd attached
    DEVIO_CLOSE = 2,      // file
    DEVIO_READ = 3,       // file, a = caller's buffer, b = count
    DEVIO_WRITE = 4,      // file, a = caller's buffer, b = count
    DEVIO_IOCTL = 5,      // file, a = request, b = argument
    DEVIO_LSEEK = 6,      // file, a = offset, b = whence
    DEVIO_INTERRUPT = 7,  // the caller took a signal while its call blocks; no reply
    DEVIO_PREAD = 8,      // file, a = caller's buffer, b = count, c = position
    DEVIO_PWRITE = 9,     // file, a = caller's buffer, b = count, c = position
    DEVIO_SOCKET = 10,    // a = family, b = type, c = protocol; reply file id, readiness fd attached
    DEVIO_SOCKOP = 11,    // file, a DevioSockCall in path
    DEVIO_MMAP = 12,      // file, a = length, b = offset; reply the offset in the shared memory attached
    DEVIO_FSYNC = 13,     // file
};

// A call on a socket: what it is and its arguments (pointers are the caller's).
enum DevioSockWhat : uint32_t {
    DEVIO_SK_BIND = 1,        // p1 = address, p2 = length
    DEVIO_SK_GETNAME = 2,     // p1 = address, p2 = socklen_t* length; flags 1 = the peer's
    DEVIO_SK_SENDMSG = 3,     // p1 = msghdr*, flags
    DEVIO_SK_RECVMSG = 4,     // p1 = msghdr* (its name, control and flags fields are written back), flags
    DEVIO_SK_SETSOCKOPT = 5,  // level, name, p1 = value, p2 = length
    DEVIO_SK_GETSOCKOPT = 6,  // level, name, p1 = value, p2 = socklen_t* length
};

struct DevioSockCall {
    uint32_t what;
    int32_t level;
    int32_t name;
    int32_t flags;
    uint64_t p1;
    uint64_t p2;
};
static_assert(sizeof(DevioSockCall) == 32);

struct DevioRequest {
    uint32_t op;
    uint32_t file;
    uint64_t a;
    uint64_t b;
    char path[112];
    uint64_t c;
};
static_assert(sizeof(DevioRequest) == 144);
static_assert(sizeof(DevioSockCall) <= sizeof(DevioRequest::path));

struct DevioReply {
    int64_t result;  // >= 0 as the driver returned it
    int32_t err;     // errno when result is -1
    uint32_t file;   // for DEVIO_OPEN
};
static_assert(sizeof(DevioReply) == 16);
