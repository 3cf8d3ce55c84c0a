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

#include <sys/types.h>

int devio_open(const char* path, int flags);
int devio_close(int fd);
ssize_t devio_read(int fd, void* buf, size_t count);
ssize_t devio_write(int fd, const void* buf, size_t count);
// At a position of their own; the file's position is left as it was.
ssize_t devio_pread(int fd, void* buf, size_t count, off_t offset);
ssize_t devio_pwrite(int fd, const void* buf, size_t count, off_t offset);
off_t devio_lseek(int fd, off_t offset, int whence);
int devio_ioctl(int fd, unsigned long request, void* arg);
int devio_ioctl(int fd, unsigned long request, unsigned long arg);
// Writes one text to a text node ("/proc/velk_cookie"): open, write, close.
// Returns the byte count written, or -1 with errno.
ssize_t devio_writeText(const char* path, const char* text);
