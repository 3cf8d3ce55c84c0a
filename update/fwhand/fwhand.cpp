// The upload hand-over (fwhand.h).
#include "fwhand.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "imageflip.h"
#include "mosk_files.h"

namespace {

// Finds the single load description in an unpacked upload folder, lays out imageflip's command
// line for it and runs imageflip as a child whose exit status becomes the result. fwh_run drives
// the sequence: fwh_findLoad must yield one name before fwh_args builds the arguments, and only
// then are the stop handlers set and the child forked. The handler and fwh_run share gChild and
// gStopSignal, so two runs must not overlap in one process.
constexpr size_t kMaxDir = 56;

// The run's child and a stop signal that came before it existed; written by
// fwh_run and the handler only (one thread).
volatile sig_atomic_t gChild = 0;
volatile sig_atomic_t gStopSignal = 0;
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The page ends a check by signalling this program: imageflip must end too.
void forward(int sig) {
    gStopSignal = sig;
    // While gChild is 0 the signal is only remembered: kill with pid 0 would hit the whole process
    // group.
    if (gChild > 0)
        kill(static_cast<pid_t>(gChild), sig);
}

bool dirOk(const char* dir) {
    size_t n = std::strlen(dir);
    if (n < 2 || n > kMaxDir || !mosk_isNormalPath(dir))
        return false;
    for (const char* p = dir; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            return false;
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
        // The name must be longer than the 6 characters of ".LOADS", so a file called just
        // ".LOADS" does not count.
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
    // Each %c writes a NUL byte, so buf holds three strings back to back: "/f", "/d" and "A.LOADS"
    // give "/f", "local:/d" and "A.LOADS" at offsets 0, 3 and 12.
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
    struct sigaction sa{}, old[3];
    sa.sa_handler = forward;
    sigemptyset(&sa.sa_mask);
    // Cleared before the handlers are set, so a signal left from an earlier run is not sent to the
    // new child.
    gChild = 0;
    gStopSignal = 0;
    for (int i = 0; i < 3; ++i)
        sigaction(kStopSignals[i], &sa, &old[i]);
    auto restore = [&old] {
        gChild = 0;
        for (int i = 0; i < 3; ++i)
            sigaction(kStopSignals[i], &old[i], nullptr);
    };
    pid_t pid = fork();
    if (pid < 0) {
        restore();
        return 1;
    }
    if (pid == 0) {
        for (int sig : kStopSignals)
            signal(sig, SIG_DFL);
        execv(imageflip, argv);
        _exit(127);
    }
    gChild = pid;
    // A signal caught after fork but before gChild was set has only been stored; it is passed on
    // here.
    if (gStopSignal)
        kill(pid, gStopSignal);
    int status = 0;
    pid_t r;
    // The handlers are set without SA_RESTART, so a stop signal interrupts waitpid; the child must
    // still be reaped for its status.
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    restore();
    if (r != pid)
        return 1;
    // A child killed by a signal has no exit status and counts as 1; a failed execv arrives as the
    // ordinary status 127.
    if (!WIFEXITED(status))
        return 1;
    syslog(LOG_NOTICE, "%s %s of %s: %d", install ? "install" : "check", name, dir, WEXITSTATUS(status));
    return WEXITSTATUS(status);
}
