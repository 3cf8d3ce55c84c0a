// devioprobe: device calls from the command line, for tests inside a device
// sandbox.
//   devioprobe read PATH [COUNT [hex]]        one read of COUNT bytes (4096 by
//                                             default): the bytes, or with hex
//                                             "N HEX" (bytes read, then them)
//   devioprobe select PATH MS                 a select for reading: "readable
//                                             after T ms" or "timeout"
//   devioprobe write PATH TEXT                one write of TEXT
//   devioprobe mtd-info N                     "size S erasesize E"
//   devioprobe mtd-erase N OFFSET LENGTH
//   devioprobe mtd-write N OFFSET HEX
//   devioprobe mtd-read N OFFSET LENGTH       the bytes in hexadecimal
//   devioprobe events PATH [N]                "ready" once open; then, for each
//                                             wake of a select on the node, "read
//                                             BYTES" and one "event SEC.USEC TYPE
//                                             CODE VALUE" a record; ends after N
//                                             records (0, the default: never)
//   devioprobe ioctl PATH CODE INT            the call with the address of INT:
//                                             "rc R"
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <mtd/mtd-user.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devio.h"
#include "input_event.h"

namespace {

// Reads errno, so call it straight after the failure. The 1 it returns serves as the exit status.
int fail(const char* what) {
    std::fprintf(stderr, "devioprobe: %s: %s\n", what, std::strerror(errno));
    return 1;
}

// Base 0 takes the notation from the prefix: 0x20000 and 131072 are the same number, and 010 is 8.
unsigned long num(const char* s) { return std::strtoul(s, nullptr, 0); }

// Stricter than num: the whole text must be a number. "12x" fails because end stops at the x, and
// an empty text fails because end never moves. errno is cleared first, since strtol sets it on
// overflow but does not reset it on success. On failure *out is left alone, so a caller's default
// survives.
bool number(const char* s, long* out) {
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(s, &end, 0);
    if (errno || !end || *end || end == s)
        return false;
    *out = v;
    return true;
}

int events(const char* path, long want) {
    int fd = devio_open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return fail(path);
    std::printf("ready\n");
    // Output to a pipe is buffered in full, so without the flush a waiting script would not learn
    // that the node is open.
    std::fflush(stdout);
    long seen = 0;
    while (want == 0 || seen < want) {
        // select overwrites the set with its result, so it is built anew for each pass.
        fd_set r;
        FD_ZERO(&r);
        FD_SET(fd, &r);
        if (select(fd + 1, &r, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            return fail("select");
        }
        InputEventRecord recs[8];
        ssize_t n = devio_read(fd, recs, sizeof recs);
        // The descriptor can still show readable when the records are already gone. As the node is
        // open non-blocking, the read then returns at once and the loop goes back to select.
        if (n < 0 && errno == EAGAIN)
            continue;
        if (n < 0)
            return fail("read");
        std::printf("read %zd\n", n);
        // Bytes become records by whole division: with 16-byte records, for example, 48 bytes
        // would give three. seen runs on across reads while i starts again.
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof recs[0]); ++i, ++seen) {
            const InputEventRecord& e = recs[i];
            std::printf("event %u.%06u %u %u %d\n", e.sec, e.usec, e.type, e.code, e.value);
        }
        std::fflush(stdout);
    }
    devio_close(fd);
    return 0;
}

int openMtd(const char* n, int flags) {
    std::string path = std::string("/dev/mtd/") + n;
    return devio_open(path.c_str(), flags);
}

}  // namespace

// Picks the command by name and, for most commands, by argument count, so "select PATH" without MS
// falls through to the last message. The exit status is 2 for wrong usage and 1 for a failed call.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: devioprobe read|select|write|mtd-info|mtd-erase|mtd-write|mtd-read|events|ioctl ...\n");
        return 2;
    }
    std::string cmd = argv[1];
    if (cmd == "read" && argc <= 5) {
        long count = 4096;
        const bool hex = argc == 5 && std::strcmp(argv[4], "hex") == 0;
        // COUNT is checked only when given, otherwise 4096 stands. A fifth argument must be the
        // word hex; anything else is refused rather than ignored.
        if ((argc >= 4 && (!number(argv[3], &count) || count < 1 || count > (1l << 20))) || (argc == 5 && !hex)) {
            std::fprintf(stderr, "devioprobe: read PATH [COUNT [hex]], COUNT 1 to 1048576\n");
            return 2;
        }
        int fd = devio_open(argv[2], O_RDONLY);
        if (fd < 0)
            return fail(argv[2]);
        // Sized for the full request, but the read may return less, so the output below goes by n.
        // A hex read at the end of the data prints "0 " and no digits.
        std::vector<uint8_t> buf(static_cast<size_t>(count));
        ssize_t n = devio_read(fd, buf.data(), buf.size());
        if (n < 0)
            return fail("read");
        if (hex) {
            std::printf("%zd ", n);
            for (ssize_t i = 0; i < n; ++i)
                std::printf("%02x", buf[static_cast<size_t>(i)]);
            std::printf("\n");
        } else {
            fwrite(buf.data(), 1, static_cast<size_t>(n), stdout);
        }
        devio_close(fd);
        return 0;
    }
    if (cmd == "select" && argc == 4) {
        long ms = 0;
        if (!number(argv[3], &ms) || ms < 0 || ms > 60000) {
            std::fprintf(stderr, "devioprobe: MS is 0 to 60000\n");
            return 2;
        }
        int fd = devio_open(argv[2], O_RDONLY);
        if (fd < 0)
            return fail(argv[2]);
        // Taken after the open, so that the reported time covers the wait alone.
        const auto t0 = std::chrono::steady_clock::now();
        fd_set r;
        FD_ZERO(&r);
        FD_SET(fd, &r);
        // Splits the milliseconds: 1500 gives 1 second and 500 * 1000 = 500000 microseconds.
        timeval tv{ms / 1000, static_cast<suseconds_t>(ms % 1000 * 1000)};
        int rc = select(fd + 1, &r, nullptr, nullptr, &tv);
        if (rc < 0)
            return fail("select");
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        if (rc > 0)
            std::printf("readable after %lld ms\n", static_cast<long long>(took.count()));
        else
            std::printf("timeout\n");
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
        // If the open failed, the ioctl is skipped and errno still holds the reason for the open's
        // failure.
        if (fd < 0 || devio_ioctl(fd, MEMGETINFO, &info) < 0)
            return fail("MEMGETINFO");
        std::printf("size %u erasesize %u\n", info.size, info.erasesize);
        return 0;
    }
    if (cmd == "mtd-erase" && argc == 5) {
        int fd = openMtd(argv[2], O_RDWR);
        // The fields are the start offset and the length, both in bytes and 32 bits wide.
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
            // Takes two digits at a time: "0aff" gives the bytes 0x0a and 0xff. The bound i + 1
            // admits full pairs only, so a single digit left at the end is not used.
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                data.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
            // The data goes out in one write, and a short count is treated as a failure.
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
    if (cmd == "events" && argc <= 4) {
        long want = 0;
        if (argc == 4 && (!number(argv[3], &want) || want < 0)) {
            std::fprintf(stderr, "devioprobe: N is a count\n");
            return 2;
        }
        return events(argv[2], want);
    }
    if (cmd == "ioctl" && argc == 5) {
        long code = 0, value = 0;
        // The driver is given the address of an int, so a value outside its range is refused here
        // instead of being cut.
        if (!number(argv[3], &code) || code < 0 || !number(argv[4], &value) || value < INT32_MIN || value > INT32_MAX) {
            std::fprintf(stderr, "devioprobe: CODE and INT are numbers\n");
            return 2;
        }
        int fd = devio_open(argv[2], O_RDONLY);
        if (fd < 0)
            return fail(argv[2]);
        int arg = static_cast<int>(value);
        int rc = devio_ioctl(fd, static_cast<unsigned long>(code), &arg);
        // Printed in the kernel's manner, a failure as the negative error number: EINVAL shows as
        // "rc -22". errno is read here, before devio_close can change it.
        std::printf("rc %d\n", rc < 0 ? -errno : rc);
        devio_close(fd);
        return rc < 0 ? 1 : 0;
    }
    std::fprintf(stderr, "devioprobe: unknown command %s\n", cmd.c_str());
    return 2;
}
