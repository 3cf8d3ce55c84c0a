// fbprobe: the display as a program sees it, from the command line.
//   fbprobe draw              maps "/dev/fb0" and draws eight colour bars
//   fbprobe ioctl CODE [LEVEL]  fb_ioctl (LEVEL: the byte for 0x720); prints "rc R"
//   fbprobe var [XRES YRES BPP] prints "XRES YRES BPP"; with values, puts them
//                             (FBIOPUT_VSCREENINFO) and prints "rc 0" or "error NAME"
// Exits 0 on success, 1 on a failed call, 2 on bad usage.
#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devio.h"
#include "fbdev.h"
#include "mosk_fb.h"

namespace {

// The bars, left to right (RGB565).
const uint16_t kBars[8] = {0xFFFF, 0xFFE0, 0x07FF, 0x07E0, 0xF81F, 0xF800, 0x001F, 0x0000};

bool number(const char* s, long* out) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 0);
    if (!*s || *end)
        return false;
    *out = v;
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: fbprobe draw | ioctl CODE [LEVEL] | var [XRES YRES BPP]\n");
    return 2;
}

int draw() {
    int fd = devio_open("/dev/fb0", O_RDWR);
    if (fd < 0) {
        std::perror("/dev/fb0");
        return 1;
    }
    fb_fix_screeninfo fix{};
    fb_var_screeninfo var{};
    if (devio_ioctl(fd, FBIOGET_FSCREENINFO, &fix) < 0 || devio_ioctl(fd, FBIOGET_VSCREENINFO, &var) < 0) {
        std::perror("FBIOGET");
        return 1;
    }
    const size_t len = fix.smem_len + (fix.smem_start & 4095);
    void* p = devio_mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    devio_close(fd);  // the mapping stays
    auto* px = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(p) + (fix.smem_start & 4095));
    for (uint32_t y = 0; y < var.yres; ++y)
        for (uint32_t x = 0; x < var.xres; ++x)
            px[y * fix.line_length / 2 + x] = kBars[x * 8 / var.xres];
    munmap(p, len);
    std::printf("drawn\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "draw") == 0)
        return draw();
    if (argc >= 3 && argc <= 4 && std::strcmp(argv[1], "ioctl") == 0) {
        long code = 0, level = 0;
        if (!number(argv[2], &code) || (argc == 4 && !number(argv[3], &level)))
            return usage();
        uint8_t byte = static_cast<uint8_t>(level);
        int rc = fb_ioctl(static_cast<unsigned int>(code), argc == 4 ? &byte : nullptr);
        std::printf("rc %d\n", rc);
        return rc < 0 ? 1 : 0;
    }
    if ((argc == 2 || argc == 5) && std::strcmp(argv[1], "var") == 0) {
        int fd = devio_open("/dev/fb0", O_RDWR);
        fb_var_screeninfo var{};
        if (fd < 0 || devio_ioctl(fd, FBIOGET_VSCREENINFO, &var) < 0) {
            std::perror("FBIOGET_VSCREENINFO");
            return 1;
        }
        if (argc == 2) {
            std::printf("%u %u %u\n", var.xres, var.yres, var.bits_per_pixel);
            return 0;
        }
        long v[3];
        for (int i = 0; i < 3; ++i)
            if (!number(argv[2 + i], &v[i]))
                return usage();
        var.xres = var.xres_virtual = static_cast<uint32_t>(v[0]);
        var.yres = var.yres_virtual = static_cast<uint32_t>(v[1]);
        var.bits_per_pixel = static_cast<uint32_t>(v[2]);
        if (devio_ioctl(fd, FBIOPUT_VSCREENINFO, &var) < 0) {
            std::printf("error %s\n", errno == EINVAL ? "EINVAL" : std::strerror(errno));
            return 1;
        }
        std::printf("rc 0\n");
        return 0;
    }
    return usage();
}
