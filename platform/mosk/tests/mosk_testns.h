// Helpers for tests that run through nswrap and touch the handset's volatile
// folders or watch what reaches their process 1.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

// Gives this process a mount namespace of its own with fresh tmpfs on /run
// and /var/tmp, so that a sandbox mark or a socket a test creates never
// reaches the host's folders, whoever runs the binary. Call before any
// thread starts. True when done (once per process).
inline bool moskTest_privateVolatileFolders() {
    static int state = 0;  // 0 not tried, 1 done, -1 failed
    if (state != 0)
        return state > 0;
    state = -1;
    if (unshare(CLONE_NEWNS) != 0)
        return false;
    // Private first: nothing mounted below may propagate to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    if (mount("moskt-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return false;
    mkdir("/var/tmp", 01777);
    if (mount("moskt-vartmp", "/var/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return false;
    state = 1;
    return true;
}

// True in a PID namespace other than the machine's first one: only there may
// a test signal process 1 itself.
inline bool moskTest_inPrivatePidNamespace() {
    char link[64] = {};
    ssize_t n = readlink("/proc/self/ns/pid", link, sizeof link - 1);
    return n > 0 && std::string(link) != "pid:[4026531836]";
}

// The file where nswrap's process 1 records the signals it receives.
inline const char* moskTest_signalLog() { return std::getenv("NSWRAP_SIGNAL_LOG"); }

inline std::string moskTest_readFile(const char* path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits (up to a generous limit) until the file contains text.
inline bool moskTest_waitForText(const char* path, const std::string& text,
                                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (moskTest_readFile(path).find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// True while thread tid of process pid sleeps in a wait (state S in /proc): a blocking call has
// gone as far as it can, so what a test does next meets it waiting.
inline bool moskTest_threadSleeps(pid_t pid, pid_t tid) {
    const std::string stat = moskTest_readFile(
        ("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat").c_str());
    const size_t end = stat.rfind(')');  // the name may hold anything
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// Waits (up to a generous limit) until that thread sleeps.
inline bool moskTest_waitThreadSleeps(pid_t pid, pid_t tid,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!moskTest_threadSleeps(pid, tid)) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline bool moskTest_createFile(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}
