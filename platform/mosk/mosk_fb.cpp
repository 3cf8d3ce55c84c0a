/*
 * Runs one framebuffer ioctl on a descriptor opened for that call, returning its result or a
 * negated errno.
 */
#include "mosk_fb.h"

#include <fcntl.h>
#include <syslog.h>

#include <cerrno>

#include "devio.h"

namespace {
constexpr char kFbDevice[] = "/dev/fb0";
}  // namespace

int fb_ioctl(unsigned int request, void* argument) {
    int fd = devio_open(kFbDevice, O_RDWR);
    if (fd < 0) {
        int e = errno;
        syslog(LOG_WARNING, "fb_ioctl %#x: %s: %m", request, kFbDevice);
        return -e;
    }
    int rc = devio_ioctl(fd, request, argument);
    // Saved before devio_close, which may change errno.
    int e = errno;
    devio_close(fd);
    return rc < 0 ? -e : rc;
}
