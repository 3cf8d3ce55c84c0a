// Device access to the board's devices: the handset's device nodes, /proc
// entries and MTD character devices. On the target these are the plain
// system calls; on the build host they are served by the board process over
// a UNIX socket (one connection per calling thread). Results follow the
// system calls: -1 with errno on failure.
//
// The descriptor devio_open returns is a real one: it is readable while the
// device is, so select and poll work on it. Only the devio_ calls operate it.
// A file stays open until devio_close or the end of the process, whichever
// thread opened it. A forked child makes connections of its own; the files
// its parent opened are not its (EBADF).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

int devio_open(const char* path, int flags);
int devio_close(int fd);
ssize_t devio_read(int fd, void* buf, size_t count);
ssize_t devio_write(int fd, const void* buf, size_t count);
// At a position of their own; the file's position is left as it was.
ssize_t devio_pread(int fd, void* buf, size_t count, off_t offset);
ssize_t devio_pwrite(int fd, const void* buf, size_t count, off_t offset);
off_t devio_lseek(int fd, off_t offset, int whence);
// What was written reaches the device's medium (a flash partition's file).
int devio_fsync(int fd);
int devio_ioctl(int fd, unsigned long request, void* arg);
// Maps the device's memory (a framebuffer's), as mmap(2) does: MAP_FAILED
// with errno on failure. The mapping outlives devio_close; munmap ends it.
void* devio_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
int devio_ioctl(int fd, unsigned long request, unsigned long arg);
// Sockets of the board's own families (the link-access family): a socket
// is a devio descriptor, readable while a datagram waits; devio_ioctl and
// devio_close act on it. Plain system calls on a target.
int devio_socket(int family, int type, int protocol);
int devio_bind(int fd, const sockaddr* addr, socklen_t len);
int devio_getsockname(int fd, sockaddr* addr, socklen_t* len);
int devio_getpeername(int fd, sockaddr* addr, socklen_t* len);
ssize_t devio_sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen);
ssize_t devio_sendmsg(int fd, const msghdr* msg, int flags);
ssize_t devio_recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromlen);
ssize_t devio_recvmsg(int fd, msghdr* msg, int flags);
int devio_setsockopt(int fd, int level, int name, const void* value, socklen_t len);
int devio_getsockopt(int fd, int level, int name, void* value, socklen_t* len);

// Writes one text to a text node ("/proc/velk_cookie"): open, write, close.
// Returns the byte count written, or -1 with errno.
ssize_t devio_writeText(const char* path, const char* text);

// klogctl(2): 0 close, 1 open, 2 a blocking read of up to len bytes, 7
// console output back on, 8 the console level len. On the host the board's
// printk ring answers ("/dev/klog"); nothing reaches the host's kernel log.
// Returns what klogctl returns, or -1 with errno (EINTR for a signal).
int devio_klogctl(int type, char* buf, int len);

// The kernel's dynamic power manager (system call 0x9000EF). Functions: 0
// initialise, 1 terminate, 4 create an operating point {name, params},
// 5 create a class {name, names of its points, count}, 6 create a policy
// {name, names: one class for each of the 13 task states}, 8 set the active
// policy {name}. On the host the board's power-manager model answers
// ("/dev/dpm"). 0, or -1 with errno (EEXIST a name taken, ENOENT a name not
// known, EINVAL a bad record or function).
enum : int {
    DPM_INIT = 0,
    DPM_TERMINATE = 1,
    DPM_CREATE_OPT = 4,
    DPM_CREATE_CLASS = 5,
    DPM_CREATE_POLICY = 6,
    DPM_SET_POLICY = 8,
};
inline constexpr int DPM_OPT_PARAMS = 9;
inline constexpr int DPM_TASK_STATES = 13;
inline constexpr int DPM_NAME_MAX = 32;  // with its terminating zero
inline constexpr int DPM_CLASS_MAX = 16;  // points in one class

struct DpmParam {
    const char* name;
    const char* const* names;  // a class's points, or a policy's classes
    int count;                 // a class's number of points
    const int* params;         // an operating point's DPM_OPT_PARAMS words
};

int devio_dpm(int function, const DpmParam* param);
