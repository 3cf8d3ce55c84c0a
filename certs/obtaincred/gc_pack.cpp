// The packing of the certificate area: the squashfs image built, listed,
// checked against the partition's size and written onto it, then mounted.
// Every tool runs without a shell and its status is checked.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "gc_common.h"
#include "gc_key.h"
#include "gc_main.h"
#include "gc_verify.h"

// Turns the certificate directory into a squashfs partition mounted in its place.
// InstallCertToMtdBlock drives the sequence: GC_spawn runs the external tools, writeImage copies
// the finished image, and GC_deleteInstall runs only once that copy has succeeded. Tool paths come
// from the table gTools points to, which GC_setTools can swap. Statuses from GC_spawn are raw wait
// statuses passed up unchanged, so callers must decode them or compare them with 0.
// GC_areaIsPacked answers separately, from the kernel's mount table, whether the area is already
// packed.
#define GC_SRCFILE "gc_main.c"

extern char** environ;

namespace {

const GcTools kHandsetTools = {
    "/sbin/ntpdate", "/bin/mksquashfs", "/bin/unsquashfs", "/bin/mount", "/bin/umount",
    "/flash1", "/var/tmp/dovrCert_sqfs.bin", "/dev/mtdblock/2",
    "/var/log/obtaincred.mksqaushfs.log", "/var/log/obtaincred.cp.log",
    "/var/log/obtaincred.mount.log",
};
const GcTools* gTools = &kHandsetTools;

// The partition's size: a block device's, or a partition file's (sandbox).
int partitionSize(int fd, uint64_t* size) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return -1;
    if (S_ISREG(st.st_mode)) {
        *size = static_cast<uint64_t>(st.st_size);
        return 0;
    }
    // st_size says nothing about a block device's capacity, so the kernel is asked for the size in
    // bytes.
    if (S_ISBLK(st.st_mode))
        return ioctl(fd, BLKGETSIZE64, size) == 0 ? 0 : -1;
    return -1;
}

// The image onto the partition from offset 0, never truncating it (a
// partition file keeps its size), synced. 0, else -1 (logged).
int writeImage(const char* image, const char* mtd) {
    const int in = open(image, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        GC_LOGF(GC_EROR, 1, "InstallCertToMtdBlock: cannot open image <%s>", image);
        return -1;
    }
    const int out = open(mtd, O_WRONLY | O_CLOEXEC);
    struct stat ist {};
    // The size is compared before the first write, so an image that is too large leaves the
    // partition untouched.
    uint64_t room = 0;
    int st = -1;
    if (out < 0) {
        GC_LOGF(GC_EROR, 1, "InstallCertToMtdBlock: cannot open partition <%s>", mtd);
    } else if (fstat(in, &ist) != 0 || partitionSize(out, &room) != 0) {
        GC_LOGF(GC_EROR, 1, "InstallCertToMtdBlock: size of partition <%s> unknown", mtd);
    } else if (static_cast<uint64_t>(ist.st_size) > room) {
        GC_LOGF(GC_EROR, 1, "InstallCertToMtdBlock: image of %llu bytes does not fit <%s> (%llu)",
                static_cast<unsigned long long>(ist.st_size), mtd,
                static_cast<unsigned long long>(room));
    } else {
        st = 0;
        char buf[65536];
        for (;;) {
            const ssize_t n = read(in, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n < 0)
                    st = -1;
                break;
            }
            // write may take fewer bytes than offered, so the rest is offered again from done:
            // 65536 with 4096 taken leaves 61440.
            for (ssize_t done = 0; done < n && st == 0;) {
                const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    st = -1;
                else
                    done += w;
            }
            if (st != 0)
                break;
        }
        // Write errors can surface only when the cached data reaches the device, so success is not
        // reported before fsync has passed.
        if (st == 0 && fsync(out) != 0)
            st = -1;
        if (st != 0)
            GC_LOGF(GC_EROR, 1, "InstallCertToMtdBlock: writing <%s> failed: %s", mtd, strerror(errno));
    }
    if (out >= 0 && close(out) != 0)
        st = -1;
    close(in);
    return st;
}

}  // namespace

// Only the pointer is kept, so the caller's table must outlive its use here.
void GC_setTools(const GcTools* tools) { gTools = tools ? tools : &kHandsetTools; }
const GcTools& GC_tools() { return *gTools; }

// posix_spawn does no PATH search, so argv[0] must name the program's file. The returned status is
// waitpid's: a child that exits with 1 gives 256, not 1.
int GC_spawn(const char* const argv[], const char* errPath, std::string* out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int pipeFd[2] = {-1, -1};
    if (out) {
        if (pipe2(pipeFd, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&fa);
            return -1;
        }
        posix_spawn_file_actions_adddup2(&fa, pipeFd[1], 1);
    }
    if (errPath)
        posix_spawn_file_actions_addopen(&fa, 2, errPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent holds the write end open, the read below would never see end of file.
    if (out)
        close(pipeFd[1]);
    if (rc != 0) {
        if (out)
            close(pipeFd[0]);
        return -1;
    }
    bool stopped = false;
    if (out) {
        char buf[4096];
        // The output is drained before waitpid, since a child facing a full pipe would block and
        // never exit.
        for (;;) {
            const ssize_t n = read(pipeFd[0], buf, sizeof buf);
            if (n > 0) {
                out->append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR && !GC_stopRequested())
                continue;
            break;
        }
        close(pipeFd[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
        // SIGTERM goes out once, and the wait goes on so that the child is reaped and its own
        // status returned.
        if (GC_stopRequested() && !stopped) {
            kill(pid, SIGTERM);
            stopped = true;
        }
    }
    return status;
}

bool GC_areaIsPacked(const char* area) {
    FILE* f = fopen("/proc/self/mountinfo", "re");
    if (!f)
        return false;
    bool packed = false;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        // id parent major:minor root mountpoint options ... - fstype source ...
        char mountPoint[512] = "";
        if (sscanf(line, "%*s %*s %*s %*s %511s", mountPoint) != 1)
            continue;
        // The optional fields vary in number, so the type is found from the separator: in "36 35
        // 31:2 / /flash1 rw - squashfs src ro" it is the word after the lone dash.
        const char* dash = strstr(line, " - ");
        char fsType[64] = "";
        if (!dash || sscanf(dash + 3, "%63s", fsType) != 1)
            continue;
        // A later mount on the same point hides an earlier one.
        if (!strcmp(mountPoint, area))
            packed = !strcmp(fsType, "squashfs");
    }
    fclose(f);
    return packed;
}

int InstallCertToMtdBlock(const GC_config* cfg) {
    const GcTools& t = *gTools;
    unlink(t.image);  // mksquashfs would otherwise add to an old image
    const char* const mk[] = {t.mksquashfs, t.area, t.image, "-noappend", nullptr};
    int st = GC_spawn(mk, t.mksquashfsLog);
    if (st != 0) {
        GC_LOGF(GC_EROR, 1, "InstallCertToMtdBlock squash FS certifciate block Image creation  failed (%d)", st);
        return st;
    }
    GC_LOG(GC_INFO, 0, "InstallCertToMtdBlock squash FS certifciate block Image creation  done");

    // The image must hold the new tree, down to its "all well" file.
    char work[kGcTextLen * 4];
    snprintf(work, sizeof work, "%s/%s%s%s", cfg->baseDir, cfg->workDir, cfg->workDir[0] ? "/" : "",
             cfg->allWellFile);
    const size_t areaLen = strlen(t.area);
    // The slash test keeps /flash10/x from passing as a path under /flash1.
    if (strncmp(work, t.area, areaLen) != 0 || work[areaLen] != '/') {
        GC_LOGF(GC_EROR, 1, "InstallCertToMtdBlock: <%s> is not under <%s>", work, t.area);
        return -1;
    }
    // With area /flash1 and work /flash1/w/ok this becomes squashfs-root/w/ok plus a newline; the
    // newline keeps a longer name such as ok2 from matching.
    const std::string want = std::string("squashfs-root") + (work + areaLen) + "\n";
    std::string listing;
    const char* const ls[] = {t.unsquashfs, "-l", t.image, nullptr};
    st = GC_spawn(ls, t.mksquashfsLog, &listing);
    if (st != 0 || listing.find(want) == std::string::npos) {
        GC_LOGF(GC_EROR, 1, "InstallCertToMtdBlock: image <%s> does not list <%s> (%d)", t.image,
                work, st);
        return st != 0 ? st : -1;
    }

    if (writeImage(t.image, t.mtd) != 0) {
        GC_LOG(GC_EROR, 1, "InstallCertToMtdBlock coping Cerificate squashfs image to mtd block failed");
        return -1;
    }
    GC_LOG(GC_INFO, 0, "InstallCertToMtdBlock coping Cerificate squashfs image to mtd block done");

    // The order matters: the tree goes only after the image is on the partition, and before the
    // mount, which would hide it.
    GC_deleteInstall(cfg);
    printf("/bin/mount -t squashfs %s %s\n", t.mtd, t.area);
    fflush(stdout);
    const char* const mnt[] = {t.mount, "-t", "squashfs", t.mtd, t.area, nullptr};
    st = GC_spawn(mnt, t.mountLog);
    // Negative means mount could not be started or waited for; a mount that ran and failed is
    // returned below as its non-zero status, 8192 for exit code 32.
    if (st < 0) {
        GC_LOG(GC_EROR, 1, "InstallCertToMtdBlock mountng Certificate mtd block failed");
        return st;
    }
    GC_LOGF(GC_INFO, 0, "InstallCertToMtdBlock mounting  Certificate mtd block done (%d)", st);
    return st;
}
