/*
 * Checks the path from settings to command lines, the restart decisions and the removal of rotated
 * files, then launches and stops real child processes. The configuration tests compare whole
 * command lines as one string, so the order of the options counts as well. The launcher tests
 * write small shell scripts that play a daemon which reports, fails, stays silent or ignores
 * SIGTERM. They run with SIGCHLD and SIGUSR1 blocked, as lw_launch and lw_stop require.
 */
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lw_core.h"

namespace {

// The struct is zeroed, so file_path is empty and the default path applies; without an address
// remote_addr stays 0, meaning no server.
SyslogSettings settings(int dest, const char* addr, int port) {
    SyslogSettings s{};
    s.filesize = 50;
    s.num_files = 1;
    s.destination = static_cast<uint16_t>(dest);
    if (addr)
        inet_pton(AF_INET, addr, &s.remote_addr);
    s.remot_port = static_cast<uint16_t>(port);
    s.kernel_level = 3;
    s.kernel_console_level = 4;
    return s;
}

std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v)
        out += (out.empty() ? "" : " ") + s;
    return out;
}

}  // namespace

// Destinations 0 and 9 fall back to local and ignore the address, as does 1. Port 0 comes out as
// 514. The kmsgpump line shows the console level raised by one, from 4 to 5.
TEST(LwConfigTest, CommandLinesFromTheSettings) {
    struct Case {
        int dest;
        const char* addr;
        int port;
        const char* logkeep;
    } cases[] = {
        {1, nullptr, 0, "/sbin/logkeep -n -s 50 -b 1 -O /var/log/messages -L"},
        {0, "10.0.0.5", 514, "/sbin/logkeep -n -s 50 -b 1 -O /var/log/messages -L"},
        {9, "10.0.0.5", 514, "/sbin/logkeep -n -s 50 -b 1 -O /var/log/messages -L"},
        {3, "10.0.0.5", 0, "/sbin/logkeep -n -s 50 -b 1 -O /var/log/messages -L -R 10.0.0.5:514"},
        {2, "10.0.0.5", 1514, "/sbin/logkeep -n -s 50 -b 1 -O /var/log/messages -R 10.0.0.5:1514"},
        // Remote with no server: logkeep would have no target, so it logs locally.
        {2, nullptr, 514, "/sbin/logkeep -n -s 50 -b 1 -O /var/log/messages -L"},
        {1, "10.0.0.5", 514, "/sbin/logkeep -n -s 50 -b 1 -O /var/log/messages -L"},
    };
    for (const Case& c : cases) {
        LwConfig cfg = lw_fromSettings(settings(c.dest, c.addr, c.port), false);
        EXPECT_EQ(join(lw_logkeepArgv(cfg)), c.logkeep) << c.dest << " " << (c.addr ? c.addr : "-");
    }
    LwConfig cfg = lw_fromSettings(settings(1, nullptr, 0), false);
    EXPECT_EQ(join(lw_kmsgpumpArgv(cfg)), "/sbin/kmsgpump -s 3 -c 5 -n");
}

TEST(LwConfigTest, LevelsAreCheckedExceptAtStartUpAndTheEmptyPathIsTheDefault) {
    SyslogSettings s = settings(1, nullptr, 0);
    // 9 and 0 lie on either side of the allowed 1 to 7. The later reading replaces them with 3 and
    // 4, while the start-up reading passes them on.
    s.kernel_level = 9;
    s.kernel_console_level = 0;
    LwConfig later = lw_fromSettings(s, false);
    EXPECT_EQ(later.kernelLevel, 3);
    EXPECT_EQ(later.consoleLevel, 4);
    LwConfig startup = lw_fromSettings(s, true);
    EXPECT_EQ(startup.kernelLevel, 9);
    EXPECT_EQ(startup.consoleLevel, 0);
    EXPECT_EQ(later.path, "/var/log/messages");
    // 15 bytes are the 14 characters and their NUL.
    std::memcpy(s.file_path, "/var/log/other", 15);
    EXPECT_EQ(lw_fromSettings(s, false).path, "/var/log/other");
    // A full 64-byte path without its NUL stays within the field.
    std::memset(s.file_path, 'p', sizeof s.file_path);
    EXPECT_EQ(lw_fromSettings(s, false).path.size(), sizeof s.file_path);
}

// Destination 2 becomes 3, which is what adds -L while the server stays. A local destination must
// remain 1, since preserve mode does not invent a remote.
TEST(LwConfigTest, PreserveModeKeepsMoreAndAlwaysLocally) {
    LwConfig c = lw_fromSettings(settings(2, "10.0.0.5", 514), false);
    lw_applyPreserve(c);
    EXPECT_EQ(join(lw_logkeepArgv(c)),
              "/sbin/logkeep -n -s 250 -b 4 -O /etc/preserve/messages -L -R 10.0.0.5:514");
    LwConfig l = lw_fromSettings(settings(1, nullptr, 0), false);
    lw_applyPreserve(l);
    EXPECT_EQ(l.destination, 1);
}

// Each row changes one field of a copy, so it shows which daemon that field alone restarts. The
// last row pins the one change that restarts nothing: a server that disappears while the
// destination stays the same.
TEST(LwConfigTest, WhatAChangeRestarts) {
    LwConfig base = lw_fromSettings(settings(3, "10.0.0.5", 514), false);
    struct Case {
        const char* what;
        void (*change)(LwConfig&);
        bool logkeep, kmsg;
    } cases[] = {
        {"nothing", [](LwConfig&) {}, false, false},
        {"console level", [](LwConfig& c) { c.consoleLevel = 6; }, false, true},
        {"kernel level", [](LwConfig& c) { c.kernelLevel = 7; }, false, true},
        {"size", [](LwConfig& c) { c.fileSizeKb = 60; }, true, false},
        {"files", [](LwConfig& c) { c.numFiles = 3; }, true, false},
        {"destination", [](LwConfig& c) { c.destination = 1; }, true, false},
        {"path", [](LwConfig& c) { c.path = "/var/log/x"; }, true, false},
        {"remote", [](LwConfig& c) { c.remote = "10.0.0.6:514"; }, true, false},
        {"remote gone", [](LwConfig& c) { c.remote.clear(); }, false, false},
    };
    for (const Case& c : cases) {
        LwConfig read = base;
        c.change(read);
        EXPECT_EQ(lw_logkeepMustRestart(base, read), c.logkeep) << c.what;
        EXPECT_EQ(lw_kmsgpumpMustRestart(base, read), c.kmsg) << c.what;
    }
    EXPECT_STREQ(lw_destName(0), "None");
    EXPECT_STREQ(lw_destName(3), "local and remote");
}

TEST(LwConfigTest, FewerFilesRemoveTheRotatedOnesBeyond) {
    char tmpl[] = "/tmp/lwrot-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string base = std::string(tmpl) + "/messages";
    // Makes .0, .1 and .2. Removing from 1 upwards takes two of them, and the missing .3 to .9
    // must not add to the count.
    for (int i = 0; i < 3; ++i)
        std::ofstream(base + "." + std::to_string(i)) << i;
    EXPECT_EQ(lw_removeRotated(base.c_str(), 1), 2);
    EXPECT_EQ(access((base + ".0").c_str(), F_OK), 0);
    EXPECT_NE(access((base + ".1").c_str(), F_OK), 0);
    EXPECT_NE(access((base + ".2").c_str(), F_OK), 0);
    std::string cmd = std::string("rm -rf ") + tmpl;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

namespace {

// Blocks the two signals the launcher waits for and puts the old mask back afterwards, so other
// tests in the process are not affected. Without the block, a child's SIGUSR1 would end the test
// program by its default action.
class LwLaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lwlaunch-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGCHLD);
        sigaddset(&s, SIGUSR1);
        sigprocmask(SIG_BLOCK, &s, &old_);
    }
    void TearDown() override {
        sigprocmask(SIG_SETMASK, &old_, nullptr);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // The unnamed stream is flushed and closed at the end of its statement, so the script is
    // complete before anything runs it. chmod sets the mode exactly, whatever the umask is; 0644
    // makes a script that cannot be executed.
    std::string script(const char* name, const std::string& body, mode_t mode = 0755) {
        std::string p = dir_ + "/" + name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        chmod(p.c_str(), mode);
        return p;
    }
    std::string dir_;
    sigset_t old_;
};

long msSince(std::chrono::steady_clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - t)
                                 .count());
}

}  // namespace

TEST_F(LwLaunchTest, ADaemonThatReportsIsUpWithAnEmptyEnvironment) {
    setenv("LW_LEAK", "1", 1);
    std::string out = dir_ + "/env";
    // The output is written before the report, so it is complete once lw_launch returns Up. The
    // shell sets PPID itself and needs no environment for it. exec keeps the pid, so the later
    // SIGTERM reaches the sleep directly.
    std::string p = script("good", "echo \"leak=${LW_LEAK:-none}\" > " + out +
                                       "\nkill -USR1 $PPID\nexec sleep 30");
    pid_t pid = 0;
    ASSERT_EQ(lw_launch({p}, 5000, &pid), LwLaunch::Up);
    EXPECT_GT(pid, 0);
    std::ifstream f(out);
    std::string line;
    std::getline(f, line);
    EXPECT_EQ(line, "leak=none");
    auto t = std::chrono::steady_clock::now();
    lw_stop(pid, 5000, 50);
    EXPECT_LT(msSince(t), 2000);
    // Signal 0 only tests whether the pid exists. An ended but unreaped child would still be
    // found, so the failure shows that it was reaped.
    EXPECT_LT(kill(pid, 0), 0);
}

// The first two never get past execve, so the child ends itself and counts as Died, like the
// script that exits by its own choice. Only the silent one uses up the whole 400 ms.
TEST_F(LwLaunchTest, ADaemonThatCannotRunOrEndsFirstOrNeverReportsEndsTheWait) {
    struct Case {
        const char* what;
        std::string path;
        LwLaunch want;
    } cases[] = {
        {"not executable", script("noexec", "kill -USR1 $PPID; sleep 30", 0644), LwLaunch::Died},
        {"missing", dir_ + "/missing", LwLaunch::Died},
        {"exits first", script("quits", "exit 3"), LwLaunch::Died},
        {"never reports", script("silent", "exec sleep 30"), LwLaunch::TimedOut},
    };
    for (const Case& c : cases) {
        auto t = std::chrono::steady_clock::now();
        pid_t pid = 0;
        EXPECT_EQ(lw_launch({c.path}, 400, &pid), c.want) << c.what;
        EXPECT_LT(msSince(t), 3000) << c.what;
        // -1 means there are no children at all; a running child would give 0 and an unreaped one
        // its pid.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << c.what << ": a child left unreaped";
    }
}

TEST_F(LwLaunchTest, ADaemonThatIgnoresSigtermIsKilledAfterTheLimit) {
    // The empty trap makes the shell ignore SIGTERM, so only SIGKILL can end it.
    std::string p = script("stubborn", "trap '' TERM\nkill -USR1 $PPID\nwhile :; do sleep 1; done");
    pid_t pid = 0;
    ASSERT_EQ(lw_launch({p}, 5000, &pid), LwLaunch::Up);
    auto t = std::chrono::steady_clock::now();
    lw_stop(pid, 300, 50);
    // Six steps of 50 ms make up the 300 ms limit; the lower bound leaves some slack but still
    // shows that SIGKILL did not come at once.
    EXPECT_GE(msSince(t), 250);
    EXPECT_LT(kill(pid, 0), 0);
}
