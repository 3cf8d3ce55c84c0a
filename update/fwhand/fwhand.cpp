// The upload hand-over (fwhand.h).
#include "fwhand.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "imageflip.h"

namespace {

constexpr size_t kMaxDir = 56;

bool dirOk(const char* dir) {
    size_t n = std::strlen(dir);
    if (dir[0] != '/' || n < 2 || n > kMaxDir || dir[n - 1] == '/')
        return false;
    for (const char* p = dir; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            return false;
    for (const char* p = dir + 1; *p;) {
        const char* end = std::strchr(p, '/');
        size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (len == 0 || (len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        if (!end)
            break;
        p = end + 1;
    }
    return true;
}

}  // namespace

int fwh_findLoad(const char* dir, char* name, size_t size) {
    if (!dir || !dirOk(dir))
        return -3;
    struct stat st{};
    if (lstat(dir, &st) < 0 || !S_ISDIR(st.st_mode))
        return -3;
    DIR* d = opendir(dir);
    if (!d)
        return -3;
    int found = 0;
    while (dirent* e = readdir(d)) {
        size_t n = std::strlen(e->d_name);
        if (n <= 6 || std::strcmp(e->d_name + n - 6, ".LOADS") || !upd_plainName(e->d_name))
            continue;
        struct stat fs{};
        if (fstatat(dirfd(d), e->d_name, &fs, AT_SYMLINK_NOFOLLOW) < 0 || !S_ISREG(fs.st_mode))
            continue;
        if (++found == 1 && n < size)
            std::memcpy(name, e->d_name, n + 1);
    }
    closedir(d);
    if (found == 0)
        return -1;
    return found == 1 ? 0 : -2;
}

int fwh_args(const char* imageflip, const char* dir, const char* name, int install, char** argv,
             char* buf, size_t size) {
    int n = std::snprintf(buf, size, "%s%clocal:%s%c%s", imageflip, 0, dir, 0, name);
    if (n < 0 || static_cast<size_t>(n) >= size)
        return -1;
    int i = 0;
    argv[i++] = buf;
    argv[i++] = const_cast<char*>("-t");
    argv[i++] = buf + std::strlen(imageflip) + 1;
    argv[i++] = const_cast<char*>("-l");
    argv[i++] = argv[2] + std::strlen(argv[2]) + 1;
    if (!install)
        argv[i++] = const_cast<char*>("--dnonly");
    argv[i++] = const_cast<char*>("--nogui");
    argv[i] = nullptr;
    return 0;
}

int fwh_run(const char* imageflip, const char* dir, int install) {
    char name[64];
    int rc = fwh_findLoad(dir, name, sizeof name);
    if (rc != 0) {
        syslog(LOG_ERR, "%s: %s", dir,
               rc == -1 ? "no load description" : rc == -2 ? "more than one load description" : "not a folder to take");
        return 1;
    }
    char* argv[8];
    char buf[256];
    if (fwh_args(imageflip, dir, name, install, argv, buf, sizeof buf) < 0)
        return 1;
    pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        execv(imageflip, argv);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return 1;
    if (!WIFEXITED(status))
        return 1;
    syslog(LOG_NOTICE, "%s %s of %s: %d", install ? "install" : "check", name, dir, WEXITSTATUS(status));
    return WEXITSTATUS(status);
}
