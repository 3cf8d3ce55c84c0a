// nswrap: runs one unit-test binary in private IPC, PID and mount namespaces,
// so that tests creating System V objects or sending signals never share a
// key with a parallel test and never reach the machine's process 1.
//
//   nswrap <program> [args...]
//
// Inside: a private /tmp (tmpfs), a fresh /proc, raised message-queue limits.
// A tree under /tmp that holds the program or the working folder stays
// visible at its own path.
// nswrap's own child is process 1 of the new PID namespace: it starts the
// program as process 2, reaps orphans, and records every other signal it gets
// ("signal <n> from <pid>") in the file named by NSWRAP_SIGNAL_LOG, if set,
// so guard tests can see what reached their process 1.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void die(const char* what) {
    std::fprintf(stderr, "nswrap: %s: %s\n", what, std::strerror(errno));
    std::_Exit(127);
}

void writeFile(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        die(path);
    ssize_t n = write(fd, text, std::strlen(text));
    if (n < 0)
        die(path);
    close(fd);
}

int statusToExit(int st) {
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return 1;
}

// The top folder under /tmp that holds `path` ("/tmp/x" for "/tmp/x/y/z"), or "".
std::string tmpTop(const std::string& path) {
    if (path.rfind("/tmp/", 0) != 0)
        return "";
    size_t end = path.find('/', 5);
    return path.substr(0, end == std::string::npos ? path.size() : end);
}

// A tree under /tmp that the test lives in (a build tree cloned there, its
// working folder) stays at its path on top of the private /tmp.
void keepTestTrees(int oldTmp, const char* program) {
    std::vector<std::string> tops;
    char buf[PATH_MAX];
    if (std::strchr(program, '/') && realpath(program, buf))
        tops.push_back(tmpTop(buf));
    if (getcwd(buf, sizeof buf))
        tops.push_back(tmpTop(buf));
    for (const auto& top : tops) {
        if (top.empty() || access(top.c_str(), F_OK) == 0)
            continue;
        std::string from = "/proc/self/fd/" + std::to_string(oldTmp) + top.substr(4);
        if (mkdir(top.c_str(), 0755) < 0 || mount(from.c_str(), top.c_str(), nullptr, MS_BIND | MS_REC, nullptr) < 0)
            die(top.c_str());
    }
}

[[noreturn]] void runInit(char** argv) {
    // Our parent is nswrap in the outer namespace; if it dies (ctest time-out),
    // the whole namespace goes with us.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        die("make / private");
    int oldTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (oldTmp < 0)
        die("open /tmp");
    if (mount("nswrap-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") < 0)
        die("mount /tmp");
    keepTestTrees(oldTmp, argv[0]);
    close(oldTmp);
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0)
        die("mount /proc");
    writeFile("/proc/sys/kernel/msgmax", "65536");
    writeFile("/proc/sys/kernel/msgmnb", "1048576");

    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    int sfd = signalfd(-1, &all, SFD_CLOEXEC);
    if (sfd < 0)
        die("signalfd");

    pid_t test = fork();
    if (test < 0)
        die("fork");
    if (test == 0) {
        sigprocmask(SIG_UNBLOCK, &all, nullptr);
        // The test's guard looks for it: a namespaced test started by hand refuses to run.
        setenv("NSWRAP_INSIDE", "1", 1);
        execvp(argv[0], argv);
        die(argv[0]);
    }

    const char* logPath = std::getenv("NSWRAP_SIGNAL_LOG");
    for (;;) {
        signalfd_siginfo si{};
        if (read(sfd, &si, sizeof si) != static_cast<ssize_t>(sizeof si)) {
            if (errno == EINTR)
                continue;
            die("read signalfd");
        }
        if (si.ssi_signo == SIGCHLD) {
            int st = 0;
            pid_t p;
            while ((p = waitpid(-1, &st, WNOHANG)) > 0) {
                if (p == test)
                    std::_Exit(statusToExit(st));
            }
            continue;
        }
        if (logPath) {
            int fd = open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) {
                char line[96];
                int n = std::snprintf(line, sizeof line, "signal %u from %u\n", si.ssi_signo, si.ssi_pid);
                if (write(fd, line, static_cast<size_t>(n)) < 0) {
                    // nothing better to do: the test sees the entry missing
                }
                close(fd);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: nswrap <program> [args...]\n");
        return 2;
    }
    if (unshare(CLONE_NEWIPC | CLONE_NEWNS | CLONE_NEWPID) < 0)
        die("unshare (needs root or a user namespace)");
    pid_t init = fork();
    if (init < 0)
        die("fork");
    if (init == 0)
        runInit(argv + 1);
    int st = 0;
    while (waitpid(init, &st, 0) < 0) {
        if (errno != EINTR)
            die("waitpid");
    }
    return statusToExit(st);
}
