// ProtectMtd: the partition number itself is the MEMLOCK/MEMUNLOCK argument
// of "/proc/velk_mtd", not an erase range.
#include "mosk_flash.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#include <cerrno>

#include "devio.h"

int ProtectMtd(int part, int protect) {
    if (part < 0) {
        errno = EINVAL;
        return -1;
    }
    int fd = devio_open("/proc/velk_mtd", O_RDWR);
    if (fd < 0)
        return -1;
    int rc = devio_ioctl(fd, protect ? MEMLOCK : MEMUNLOCK, static_cast<unsigned long>(part));
    int e = errno;
    devio_close(fd);
    errno = e;
    return rc == 0 ? 0 : -1;
}
