// The command runner over busybox, directories made below the root prefix,
// file comparison and the image copy to an MTD partition.
#include <dirent.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "devio.h"
#include "imageflip.h"

// Gives the updater its file system and flash helpers, which report failure by return value and
// mostly log or print the reason. Commands run in a child process through busybox. Directory work
// goes down one level at a time on open descriptors, so each step is relative to the directory
// already reached. The flash copy erases, writes and then reads everything back before it reports
// success.
static const char* const kIflModule = "utils";

namespace {

constexpr char kBusybox[] = "/bin/busybox";
const char* const kCommands[] = {"cp", "mv", "ln", "rm", "mkdir", "gunzip"};
constexpr size_t kChunk = 8192;

}  // namespace

// Returns the command's exit status, or -1 if it is not in kCommands, cannot be forked or is ended
// by a signal. argv must end with a null pointer.
int utl_run(const char* const* argv) {
    bool known = false;
    for (const char* c : kCommands)
        known |= argv[0] && !std::strcmp(argv[0], c);
    if (!known) {
        IFL_LOG(LOG_ERR, "Unknown command %s\n", argv[0] ? argv[0] : "");
        return -1;
    }
    // busybox takes the applet name as its first argument, so {"rm", "-f", "x"} becomes busybox rm
    // -f x.
    std::vector<const char*> args{"busybox"};
    for (const char* const* a = argv; *a; ++a)
        args.push_back(*a);
    args.push_back(nullptr);
    // Output still buffered here comes out ahead of whatever the command prints.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execv(kBusybox, const_cast<char* const*>(args.data()));
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the parent, which then sees status 127.
        _exit(127);
    }
    int st = 0;
    // A signal may interrupt the wait; it is repeated, or the child would be left unreaped.
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

namespace {

// Walks the parts of dir below prefix; missing ones are made when make is
// set. Below a non-empty prefix a link is never followed.
int walk(const char* prefix, const char* dir, bool make) {
    int fd = open(*prefix ? prefix : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int nofollow = *prefix ? O_NOFOLLOW : 0;
    std::string rest(dir);
    size_t at = 0;
    bool logged = false;
    while (at < rest.size()) {
        // Repeated and trailing slashes yield no part: "/a//b/" gives "a", "b", and then end
        // equals at and the loop stops.
        while (at < rest.size() && rest[at] == '/')
            ++at;
        size_t end = rest.find('/', at);
        if (end == std::string::npos)
            end = rest.size();
        if (end == at)
            break;
        std::string part = rest.substr(at, end - at);
        at = end;
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
        if (next < 0 && errno == ENOENT && make) {
            if (!logged) {
                IFL_LOG(LOG_INFO, "creating %s%s\n", prefix, dir);
                logged = true;
            }
            // EEXIST is accepted because another process may have made the entry since the first
            // open; the second open then decides whether it is a usable directory.
            if (mkdirat(fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
                close(fd);
                return -1;
            }
            next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
        }
        close(fd);
        if (next < 0) {
            // When only checking, a missing part is fine: nothing below it can exist either.
            if (errno == ENOENT && !make)
                return 0;
            IFL_LOG(LOG_ERR, "%s%s: %s\n", prefix, rest.substr(0, at).c_str(),
                    errno == ELOOP || errno == ENOTDIR ? "not a directory below the root" : std::strerror(errno));
            return -1;
        }
        fd = next;
    }
    close(fd);
    return 0;
}

// "/etc/x" gives "/etc"; "/x" and "x" both give an empty string, which makes walk stay at its
// starting directory.
std::string dirOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? std::string(path, static_cast<size_t>(slash - path)) : std::string();
}

}  // namespace

// With isDir set the whole path is made, otherwise only the directories above its last part.
int utl_mkdir(const char* prefix, const char* path, int isDir) {
    std::string dir = isDir ? std::string(path) : dirOf(path);
    return walk(prefix ? prefix : "", dir.c_str(), true);
}

// Makes nothing. It fails if an existing parent cannot be opened as a directory or, below a
// non-empty prefix, is a link.
int utl_parentsOk(const char* prefix, const char* path) {
    return walk(prefix ? prefix : "", dirOf(path).c_str(), false);
}

// Returns 1 if equal, 0 if different or unreadable. A len of 0 compares whole files, whose sizes
// must then match; otherwise just the first len bytes count, and a file shorter than that is
// unequal.
int utl_filesEqual(const char* a, const char* b, uint64_t len) {
    int fa = open(a, O_RDONLY | O_CLOEXEC);
    int fb = open(b, O_RDONLY | O_CLOEXEC);
    int same = 0;
    struct stat sa{}, sb{};
    if (fa >= 0 && fb >= 0 && fstat(fa, &sa) == 0 && fstat(fb, &sb) == 0) {
        if (len == 0 && sa.st_size == sb.st_size)
            len = static_cast<uint64_t>(sa.st_size);
        else if (len == 0)
            len = UINT64_MAX;  // different sizes
        same = len != UINT64_MAX;
        std::vector<char> ba(1024), bb(1024);
        // A len of 3000 is compared as 1024, 1024 and 952 bytes. Two empty files skip the loop and
        // stay equal.
        for (uint64_t off = 0; same && off < len;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(1024, len - off));
            if (read(fa, ba.data(), n) != static_cast<ssize_t>(n) || read(fb, bb.data(), n) != static_cast<ssize_t>(n) ||
                std::memcmp(ba.data(), bb.data(), n))
                same = 0;
            off += n;
        }
    }
    if (fa >= 0)
        close(fa);
    if (fb >= 0)
        close(fb);
    return same;
}

// Returns 0 only after the read-back has matched, else -1. fn may be null; its second argument is
// the phase: 0 erasing, counted in blocks, 1 writing and 2 comparing, both counted in bytes.
int utl_copyToMtd(const char* image, const char* mtd, UtlMtdProgress fn, void* ctx) {
    int dev = devio_open(mtd, O_RDWR);
    if (dev < 0) {
        std::printf("open(%s) fail\n", mtd);
        return -1;
    }
    // Declared up front because a goto may not jump forward past an initialised variable into its
    // scope.
    int img = -1, rc = -1;
    mtd_info_user info{};
    struct stat st{};
    std::vector<uint8_t> buf(kChunk), back(kChunk);
    uint32_t size = 0, blocks = 0, done = 0;
    if (devio_ioctl(dev, MEMGETINFO, &info) != 0) {
        std::printf("ioctl(%s, MEMGETINFO): fail %s\n", mtd, std::strerror(errno));
        goto out;
    }
    img = open(image, O_RDONLY | O_CLOEXEC);
    if (img < 0) {
        std::printf("open(%s) fail\n", image);
        goto out;
    }
    if (fstat(img, &st) != 0) {
        std::printf("fstat(%s) fail\n", image);
        goto out;
    }
    // Since info.size has 32 bits, passing this test also makes the narrowing of st_size below
    // lossless. An erase size of 0 would divide by zero.
    if (static_cast<uint64_t>(st.st_size) > info.size || info.erasesize == 0) {
        std::printf("%s won't fit into %s!\n", image, mtd);
        goto out;
    }
    size = static_cast<uint32_t>(st.st_size);
    // Rounded up so that a partly used last block is erased too: 300000 bytes with blocks of
    // 131072 need 3. An empty image gives 0 blocks, and nothing is erased.
    blocks = (size + info.erasesize - 1) / info.erasesize;
    // Flash must be erased before it is rewritten. Blocks past the end of the image keep their
    // content.
    for (uint32_t b = 0; b < blocks; ++b) {
        erase_info_user e{b * info.erasesize, info.erasesize};
        if (devio_ioctl(dev, MEMERASE, &e) != 0) {
            std::printf("Error while erasing blocks 0x%.8x-0x%.8x on %s: %s\n", e.start, e.start + e.length, mtd,
                        std::strerror(errno));
            goto out;
        }
        if (fn)
            fn(ctx, 0, b + 1, blocks, nullptr);
    }
    while (done < size) {
        size_t n = std::min<size_t>(kChunk, size - done);
        ssize_t r = read(img, buf.data(), n);
        if (r < 0) {
            std::printf("Error while reading data from %s: %s\n", image, std::strerror(errno));
            goto out;
        }
        if (static_cast<size_t>(r) != n) {
            std::printf("Short read count returned while reading from %s\n", image);
            goto out;
        }
        ssize_t w = devio_write(dev, buf.data(), n);
        if (w != static_cast<ssize_t>(n)) {
            std::printf("Short write count returned while writing to x%.8x-0x%.8x on %s: %d/%lu bytes written to flash\n",
                        done, done + static_cast<uint32_t>(n), mtd, static_cast<int>(w), static_cast<unsigned long>(n));
            goto out;
        }
        done += static_cast<uint32_t>(n);
        if (fn)
            fn(ctx, 1, done, size, "Bytes");
    }
    // Both descriptors stand at the end of the written data, so both go back to offset 0 for the
    // comparison.
    if (lseek(img, 0, SEEK_SET) != 0) {
        std::printf("Error while seeking to start of %s: %s\n", image, std::strerror(errno));
        goto out;
    }
    if (devio_lseek(dev, 0, SEEK_SET) != 0) {
        std::printf("Error while seeking to start of %s: %s\n", mtd, std::strerror(errno));
        goto out;
    }
    for (done = 0; done < size;) {
        size_t n = std::min<size_t>(kChunk, size - done);
        if (read(img, buf.data(), n) != static_cast<ssize_t>(n)) {
            std::printf("Short read count returned while reading from %s\n", image);
            goto out;
        }
        if (devio_read(dev, back.data(), n) != static_cast<ssize_t>(n)) {
            std::printf("Short read count returned while reading from %s\n", mtd);
            goto out;
        }
        if (std::memcmp(buf.data(), back.data(), n)) {
            std::printf("File does not seem to match flash data. First mismatch at 0x%.8x-0x%.8x\n", done,
                        done + static_cast<uint32_t>(n));
            goto out;
        }
        done += static_cast<uint32_t>(n);
        if (fn)
            fn(ctx, 2, done, size, "Bytes");
    }
    devio_fsync(dev);
    // Every earlier jump to out leaves rc at -1.
    rc = 0;
out:
    std::fflush(stdout);
    if (img >= 0)
        close(img);
    devio_close(dev);
    return rc;
}

namespace {

// Takes over fd: closedir closes it through d, or close does if fdopendir fails. A failed entry
// sets rc to -1, but the loop goes on and removes what it can.
int emptyAt(int fd, int depth) {
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return -1;
    }
    int rc = 0;
    while (dirent* e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        struct stat st{};
        // Links are not followed, so a link to a directory is itself removed and its target is
        // left alone.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            rc = -1;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // Each level keeps a directory open and uses stack, so entries nested beyond the limit
            // count as failures. If the open fails, the test below stops before emptyAt gets -1.
            int sub = depth < 64 ? openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
            if (sub < 0 || emptyAt(sub, depth + 1) < 0 || unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR) != 0)
                rc = -1;
        } else if (unlinkat(dirfd(d), e->d_name, 0) != 0) {
            rc = -1;
        }
    }
    closedir(d);
    return rc;
}

}  // namespace

// The directory itself stays. One that does not exist counts as empty and gives 0.
int utl_emptyDir(const char* dir) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    int rc = emptyAt(fd, 0);
    if (rc < 0)
        IFL_LOG(LOG_ERR, "cannot empty %s\n", dir);
    return rc;
}
