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
};

struct DevioRequest {
    uint32_t op;
    uint32_t file;
    uint64_t a;
    uint64_t b;
    char path[112];
    uint64_t c;
};
static_assert(sizeof(DevioRequest) == 144);

struct DevioReply {
    int64_t result;  // >= 0 as the driver returned it
    int32_t err;     // errno when result is -1
    uint32_t file;   // for DEVIO_OPEN
};
static_assert(sizeof(DevioReply) == 16);
