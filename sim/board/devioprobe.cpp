// devioprobe: device calls from the command line, for tests inside a device
// sandbox.
//   devioprobe read PATH                      the node's text
//   devioprobe write PATH TEXT                one write of TEXT
//   devioprobe mtd-info N                     "size S erasesize E"
//   devioprobe mtd-erase N OFFSET LENGTH
//   devioprobe mtd-write N OFFSET HEX
//   devioprobe mtd-read N OFFSET LENGTH       the bytes in hexadecimal
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devio.h"

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "devioprobe: %s: %s\n", what, std::strerror(errno));
    return 1;
}

unsigned long num(const char* s) { return std::strtoul(s, nullptr, 0); }

int openMtd(const char* n, int flags) {
    std::string path = std::string("/dev/mtd/") + n;
    return devio_open(path.c_str(), flags);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: devioprobe read|write|mtd-info|mtd-erase|mtd-write|mtd-read ...\n");
        return 2;
    }
    std::string cmd = argv[1];
    if (cmd == "read") {
        int fd = devio_open(argv[2], O_RDONLY);
        if (fd < 0)
            return fail(argv[2]);
        char buf[4096];
        ssize_t n = devio_read(fd, buf, sizeof buf);
        if (n < 0)
            return fail("read");
        fwrite(buf, 1, static_cast<size_t>(n), stdout);
        devio_close(fd);
        return 0;
    }
    if (cmd == "write" && argc == 4) {
        ssize_t n = devio_writeText(argv[2], argv[3]);
        if (n < 0)
            return fail(argv[2]);
        std::printf("%zd\n", n);
        return 0;
    }
    if (cmd == "mtd-info") {
        int fd = openMtd(argv[2], O_RDONLY);
        mtd_info_user info{};
        if (fd < 0 || devio_ioctl(fd, MEMGETINFO, &info) < 0)
            return fail("MEMGETINFO");
        std::printf("size %u erasesize %u\n", info.size, info.erasesize);
        return 0;
    }
    if (cmd == "mtd-erase" && argc == 5) {
        int fd = openMtd(argv[2], O_RDWR);
        erase_info_user e{static_cast<uint32_t>(num(argv[3])), static_cast<uint32_t>(num(argv[4]))};
        if (fd < 0 || devio_ioctl(fd, MEMERASE, &e) < 0)
            return fail("MEMERASE");
        return 0;
    }
    if ((cmd == "mtd-write" || cmd == "mtd-read") && argc == 5) {
        int fd = openMtd(argv[2], cmd == "mtd-write" ? O_RDWR : O_RDONLY);
        if (fd < 0 || devio_lseek(fd, static_cast<off_t>(num(argv[3])), SEEK_SET) < 0)
            return fail("open/seek");
        if (cmd == "mtd-write") {
            std::string hex = argv[4];
            std::vector<uint8_t> data;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                data.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
            if (devio_write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
                return fail("write");
        } else {
            std::vector<uint8_t> data(num(argv[4]));
            ssize_t n = devio_read(fd, data.data(), data.size());
            if (n < 0)
                return fail("read");
            for (ssize_t i = 0; i < n; ++i)
                std::printf("%02x", data[static_cast<size_t>(i)]);
            std::printf("\n");
        }
        return 0;
    }
    std::fprintf(stderr, "devioprobe: unknown command %s\n", cmd.c_str());
    return 2;
}
