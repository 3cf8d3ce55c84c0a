// flashguard / flashunguard: locks or unlocks one MTD partition against
// writing, by the name it was started under.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devio.h"

int main(int argc, char** argv) {
    const char* name = std::strrchr(argv[0], '/');
    name = name ? name + 1 : argv[0];
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <mtd_num>\n", name);
        return 255;
    }
    unsigned long request;
    if (!std::strcmp(name, "flashguard"))
        request = MEMLOCK;
    else if (!std::strcmp(name, "flashunguard"))
        request = MEMUNLOCK;
    else {
        std::fprintf(stderr, "unknown prog name %s\n", name);
        return 255;
    }
    char* end = nullptr;
    long part = std::strtol(argv[1], &end, 10);
    if (!*argv[1] || *end || part < 0 || part > 255) {
        std::fprintf(stderr, "usage: %s <mtd_num>\n", name);
        return 255;
    }
    int fd = devio_open("/proc/velk_mtd", O_RDWR);
    if (fd < 0)
        return 255;
    // The partition number itself is the argument, not an erase range.
    int rc = devio_ioctl(fd, request, static_cast<unsigned long>(part));
    devio_close(fd);
    return rc == 0 ? 0 : 255;
}
