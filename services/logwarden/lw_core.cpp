/*
 * Turns the syslog settings into an LwConfig, turns that into the two daemons' command lines, and
 * decides from two configurations which daemon must restart. The second half starts and stops
 * processes by waiting for signals with sigtimedwait instead of handlers. That works only while
 * the caller keeps SIGCHLD and SIGUSR1 blocked, so that a signal arriving between two waits stays
 * pending. Both halves are free of shared state; the caller keeps the configuration and the pids.
 */
#include "lw_core.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

LwConfig lw_fromSettings(const SyslogSettings& s, bool startup) {
    LwConfig c;
    c.fileSizeKb = s.filesize;
    c.numFiles = s.num_files;
    // Any value outside 1 to 3 means local, so 0 and 9 both become 1.
    c.destination = (s.destination >= 1 && s.destination <= 3) ? s.destination : 1;
    // The field may be filled to its last byte without a NUL. The extra zeroed byte ends the
    // string in that case.
    char path[sizeof s.file_path + 1] = {};
    std::memcpy(path, s.file_path, sizeof s.file_path);
    c.path = path[0] ? path : "/var/log/messages";
    c.kernelLevel = s.kernel_level;
    c.consoleLevel = s.kernel_console_level;
    if (!startup) {
        if (c.kernelLevel < 1 || c.kernelLevel > 7)
            c.kernelLevel = 3;
        if (c.consoleLevel < 1 || c.consoleLevel > 7)
            c.consoleLevel = 4;
    }
    // The remote stays empty for a local destination or a zero address. The address is already in
    // network order, as inet_ntop expects, and port 0 becomes 514.
    if ((c.destination == 2 || c.destination == 3) && s.remote_addr != 0) {
        in_addr a{};
        a.s_addr = s.remote_addr;
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a, ip, sizeof ip);
        char t[40];
        std::snprintf(t, sizeof t, "%s:%d", ip, s.remot_port ? s.remot_port : 514);
        c.remote = t;
    }
    return c;
}

void lw_applyPreserve(LwConfig& c) {
    c.fileSizeKb = 250;
    c.numFiles = 4;
    c.path = "/etc/preserve/messages";
    if (c.destination == 2)
        c.destination = 3;
}

const char* lw_destName(int d) {
    switch (d) {
    case 1:
        return "local";
    case 2:
        return "remote";
    case 3:
        return "local and remote";
    default:
        return "None";
    }
}

std::vector<std::string> lw_logkeepArgv(const LwConfig& c) {
    std::vector<std::string> a{"/sbin/logkeep", "-n", "-s", std::to_string(c.fileSizeKb),
                               "-b", std::to_string(c.numFiles), "-O", c.path};
    // A remote destination without a server logs locally: logkeep has no target.
    const bool remote = (c.destination == 2 || c.destination == 3) && !c.remote.empty();
    // Destinations 1 and 3 get -L, and so does 2 when it has no server. Destination 2 with a
    // server gets only -R.
    if (c.destination != 2 || !remote)
        a.push_back("-L");
    if (remote) {
        a.push_back("-R");
        a.push_back(c.remote);
    }
    return a;
}

std::vector<std::string> lw_kmsgpumpArgv(const LwConfig& c) {
    // The console level goes out one higher: 4 becomes "-c 5".
    return {"/sbin/kmsgpump", "-s", std::to_string(c.kernelLevel), "-c",
            std::to_string(c.consoleLevel + 1), "-n"};
}

bool lw_logkeepMustRestart(const LwConfig& a, const LwConfig& b) {
    if (a.fileSizeKb != b.fileSizeKb || a.numFiles != b.numFiles ||
        a.destination != b.destination || a.path != b.path)
        return true;
    // A server that only appears or disappears does not count; the address matters when both sides
    // have one and they differ.
    return !a.remote.empty() && !b.remote.empty() && a.remote != b.remote;
}

bool lw_kmsgpumpMustRestart(const LwConfig& a, const LwConfig& b) {
    return a.kernelLevel != b.kernelLevel || a.consoleLevel != b.consoleLevel;
}

int lw_removeRotated(const char* base, int from) {
    int n = 0;
    // Numbers start at 0, so with a count of n the files .0 to .(n-1) stay. Names that do not
    // exist are skipped without being counted.
    for (int i = from < 0 ? 0 : from; i <= 9; ++i) {
        char p[256];
        std::snprintf(p, sizeof p, "%s.%d", base, i);
        if (unlink(p) == 0)
            ++n;
    }
    return n;
}

namespace {

timespec fromMs(long ms) {
    timespec t{};
    t.tv_sec = ms / 1000;
    // Only the remainder goes here, since tv_nsec must stay below one second.
    t.tv_nsec = (ms % 1000) * 1000000L;
    return t;
}

// The monotonic clock does not jump when the system time is set, so a deadline built on it holds.
long nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

}  // namespace

LwLaunch lw_launch(const std::vector<std::string>& argv, int limitMs, pid_t* pidOut) {
    std::vector<char*> args;
    for (const std::string& s : argv)
        args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    char* noEnv[] = {nullptr};
    sigset_t waitFor;
    sigemptyset(&waitFor);
    sigaddset(&waitFor, SIGUSR1);
    sigaddset(&waitFor, SIGCHLD);
    pid_t pid = fork();
    if (pid < 0)
        return LwLaunch::ForkFailed;
    if (pid == 0) {
        // A signal mask survives execve. Without this the daemon would start with the caller's
        // signals blocked, SIGTERM among them, and lw_stop would have to kill it.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(args[0], args.data(), noEnv);
        // Reached only if execve failed. _exit skips the exit handlers and buffers copied from the
        // parent, and the parent sees the end as Died.
        _exit(127);
    }
    // Fixed once, so signals from other processes cannot stretch the wait.
    const long deadline = nowMs() + limitMs;
    for (;;) {
        long left = deadline - nowMs();
        if (left <= 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return LwLaunch::TimedOut;
        }
        timespec t = fromMs(left);
        siginfo_t si{};
        int sig = sigtimedwait(&waitFor, &si, &t);
        if (sig == SIGUSR1 && si.si_pid == pid) {
            *pidOut = pid;
            return LwLaunch::Up;
        }
        if (sig == SIGCHLD || sig < 0) {
            // Any child's end; ours only counts when it is the one that ended.
            if (waitpid(pid, nullptr, WNOHANG) == pid)
                return LwLaunch::Died;
        }
        // A SIGUSR1 from another process is not the child's report.
    }
}

void lw_stop(pid_t pid, int limitMs, int stepMs) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    // Counts steps, not time: a SIGCHLD from another child ends a step early but still uses it up.
    // With 10,000 and 1,000 there are at most ten.
    for (long waited = 0; waited < limitMs; waited += stepMs) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        timespec t = fromMs(stepMs);
        // If the daemon ended just after the check above, its SIGCHLD is already pending and this
        // returns at once.
        sigtimedwait(&chld, nullptr, &t);
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid)
        return;
    // SIGKILL cannot be caught or ignored, so the blocking wait that follows comes to an end.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}
