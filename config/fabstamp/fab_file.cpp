// The record on storage: opening a file or partition, and writing one back
// so that a failure never leaves less than the old record.
#include <fcntl.h>
#include <libgen.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devio.h"
#include "fabstamp.h"

namespace {

constexpr size_t kVerifyPiece = 1024;

// The partition's size from its MTD character device.
int partitionSize(FabCtx& ctx, int number, size_t& size) {
    char mtd[32];
    std::snprintf(mtd, sizeof mtd, "/dev/mtd/%d", number);
    int fd = devio_open(mtd, O_RDONLY);
    if (fd < 0)
        return fabFail(ctx, FAB_E_MTD_OPEN, "%s open fail(%s)\n", mtd, std::strerror(errno));
    mtd_info_user mi{};
    int rc = devio_ioctl(fd, MEMGETINFO, &mi);
    int err = errno;
    devio_close(fd);
    if (rc < 0)
        return fabFail(ctx, FAB_E_MTD_IOCTL, "%s ioctl fail(%s)\n", mtd, std::strerror(err));
    size = mi.size;
    return 0;
}

int verify(FabCtx& ctx, const char* path, const FabBuffer& buf) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fabFail(ctx, FAB_E_VERIFY_OPEN, "verification open fail\n");
    if (lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return fabFail(ctx, FAB_E_VERIFY_LSEEK, "verification lseek fail\n");
    }
    uint8_t piece[kVerifyPiece];
    for (size_t at = 0; at < buf.size;) {
        size_t want = buf.size - at < kVerifyPiece ? buf.size - at : kVerifyPiece;
        ssize_t got = read(fd, piece, want);
        if (got <= 0) {
            close(fd);
            return fabFail(ctx, FAB_E_VERIFY_READ, "verification read fail\n");
        }
        if (std::memcmp(piece, buf.data + at, static_cast<size_t>(got)) != 0) {
            close(fd);
            return fabFail(ctx, FAB_E_VERIFY_MEMCMP, "verification memcmp fail\n");
        }
        at += static_cast<size_t>(got);
    }
    close(fd);
    return 0;
}

// Writes the whole record with one write, flushes and closes `fd`.
int writeAll(FabCtx& ctx, int fd, const char* path, const FabBuffer& buf) {
    ssize_t n = write(fd, buf.data, buf.size);
    if (n != static_cast<ssize_t>(buf.size)) {
        close(fd);
        return fabFail(ctx, FAB_E_WRITE, "%s write fail\n", path);
    }
    // A FIFO or a terminal cannot be flushed; what it took is all there is.
    if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        int err = errno;
        close(fd);
        return fabFail(ctx, FAB_E_FSYNC, "%s fsync fail(%s)\n", path, std::strerror(err));
    }
    if (close(fd) != 0)
        return fabFail(ctx, FAB_E_FSYNC, "%s close fail(%s)\n", path, std::strerror(errno));
    return 0;
}

// A fixed-size partition: written in place from offset 0, never created or
// truncated, and never past its end.
int writePartition(FabCtx& ctx, int number, const char* path, const FabBuffer& buf) {
    size_t size = 0;
    if (partitionSize(ctx, number, size) != 0)
        return kFabFail;
    if (buf.size > size)
        return fabFail(ctx, FAB_E_PARTITION, "%s holds %zu bytes, the record %zu\n", path, size,
                       buf.size);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return fabFail(ctx, FAB_E_WRITE_OPEN, "%s open fail\n", path);
    if (writeAll(ctx, fd, path, buf) != 0)
        return kFabFail;
    return verify(ctx, path, buf);
}

// The old file stays whole until the new one has been read back.
int writeFile(FabCtx& ctx, const char* path, const FabBuffer& buf) {
    // Through a link, the file it names is the one replaced.
    char resolved[PATH_MAX];
    std::string target = realpath(path, resolved) ? resolved : path;
    struct stat old {};
    bool exists = stat(target.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) {
        // A device or FIFO is written as it is.
        int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return fabFail(ctx, FAB_E_WRITE_OPEN, "%s open fail\n", path);
        if (writeAll(ctx, fd, path, buf) != 0)
            return kFabFail;
        return verify(ctx, target.c_str(), buf);
    }
    std::string tmp = target + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return fabFail(ctx, FAB_E_WRITE_OPEN, "%s open fail\n", path);
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, exists ? old.st_mode & 07777 : 0644 & ~mask) != 0) {
        close(fd);
        unlink(tmp.c_str());
        return fabFail(ctx, FAB_E_WRITE_OPEN, "%s open fail\n", path);
    }
    if (writeAll(ctx, fd, path, buf) != 0 || verify(ctx, tmp.c_str(), buf) != 0) {
        unlink(tmp.c_str());
        return kFabFail;
    }
    if (rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        return fabFail(ctx, FAB_E_RENAME, "%s rename fail(%s)\n", path, std::strerror(err));
    }
    // The rename lasts once the folder is on the device too.
    std::string dir = target;
    int dfd = open(dirname(dir.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

}  // namespace

int fabBlockNumber(FabCtx& ctx, const char* path, int& number) {
    number = -1;
    size_t prefix = std::strlen(kFabBlockPrefix);
    if (std::strncmp(path, kFabBlockPrefix, prefix) != 0)
        return 0;
    const char* digits = path + prefix;
    size_t n = std::strspn(digits, "0123456789");
    if (n == 0 || n > 3 || digits[n] != '\0')
        return fabFail(ctx, FAB_E_BLOCK_NAME, "%s names no MTD partition\n", path);
    number = std::atoi(digits);
    return 0;
}

int fabOpenRecord(FabCtx& ctx, const char* path, FabMap& map) {
    map = FabMap{};
    int number = -1;
    if (fabBlockNumber(ctx, path, number) != 0)
        return kFabFail;
    size_t size = 0;
    if (number >= 0) {
        if (partitionSize(ctx, number, size) != 0)
            return kFabFail;
    } else {
        struct stat st {};
        if (stat(path, &st) != 0)
            return fabFail(ctx, FAB_E_STAT, "%s stat fail\n", path);
        size = static_cast<size_t>(st.st_size);
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fabFail(ctx, FAB_E_OPEN, "%s open fail\n", path);
    // Never map past the end of what backs the device: touching it would fault.
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) < size)
        size = static_cast<size_t>(st.st_size);
    const uint8_t* data = nullptr;
    if (size > 0) {
        void* m = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) {
            close(fd);
            return fabFail(ctx, FAB_E_MMAP, "%s mmap fail\n", path);
        }
        data = static_cast<const uint8_t*>(m);
    }
    map.data = data;
    map.size = size;
    map.fd = fd;
    if (fabCheckRecord(ctx, data, size, map.length) != 0) {
        fabCloseRecord(map);
        return kFabFail;
    }
    return 0;
}

void fabCloseRecord(FabMap& map) {
    if (map.data)
        munmap(const_cast<uint8_t*>(map.data), map.size);
    if (map.fd >= 0)
        close(map.fd);
    map = FabMap{};
}

int fabWriteRecord(FabCtx& ctx, const char* path, const FabBuffer& buf) {
    int number = -1;
    if (fabBlockNumber(ctx, path, number) != 0)
        return kFabFail;
    if (number >= 0)
        return writePartition(ctx, number, path, buf);
    return writeFile(ctx, path, buf);
}
