// The board's control commands, and the board program's life cycle: it
// stops at SIGTERM whenever the signal comes.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "board_control.h"
#include "cookie_sram.h"
#include "flash.h"
#include "kapi.h"

namespace {

std::string control(const char* command) {
    char out[4096];
    int n = boardControl_run(command, out, sizeof out);
    return std::string(out, static_cast<size_t>(n));
}

TEST(BoardControl, ModulesListsWhatIsLoadedInLoadOrder) {
    ASSERT_EQ(cookieSram_attachMemory(), 0);
    EXPECT_EQ(control("modules"), "");
    ASSERT_EQ(control("load bootcookie"), "0\n");
    EXPECT_EQ(control("modules"), "bootcookie\n");
    EXPECT_EQ(control("unload bootcookie"), "0\n");
    EXPECT_EQ(control("modules"), "");
    EXPECT_EQ(control("nosuch"), "error: unknown command\n");
    cookieSram_detach();
}

bool exists(const std::string& p) {
    struct stat st{};
    return stat(p.c_str(), &st) == 0;
}

// Starts the board on sockets in dir; returns its pid once both listen.
pid_t startBoard(const std::string& dir, const std::vector<std::string>& modules = {"bootcookie"}) {
    std::string devio = dir + "/devio.sock", ctl = dir + "/control.sock";
    unlink(devio.c_str());
    unlink(ctl.c_str());
    std::vector<std::string> args{"board", "--devio", devio, "--control", ctl, "--flash", dir};
    args.insert(args.end(), modules.begin(), modules.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(BOARD_PATH, argv.data());
        _exit(127);
    }
    for (int i = 0; i < 2000 && !(exists(devio) && exists(ctl)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pid;
}

// The exit status, or -1 when the board is still running after a generous bound.
int waitExit(pid_t pid) {
    for (int i = 0; i < 2000; ++i) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// One command through the board's control socket, as boardctl sends it.
std::string ask(const std::string& sock, const std::string& command) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        close(fd);
        return "connect failed";
    }
    std::string line = command + "\n", out;
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        out = "write failed";
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// Outside a device sandbox a power cut is refused with a log line, and the board keeps running.
TEST(BoardProgram, PowerCutIsRefusedOutsideADeviceSandbox) {
    char tmpl[] = "/tmp/board-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, ctl = dir + "/control.sock";
    pid_t pid = startBoard(dir);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ask(ctl, "power cut"), "error: power cut refused: Operation not permitted\n");
    EXPECT_NE(ask(ctl, "log").find("<3>board: power cut refused outside a device sandbox"), std::string::npos);
    EXPECT_EQ(ask(ctl, "modules"), "bootcookie\n");
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(pid), 0);
    for (const char* n : {"/devio.sock", "/control.sock"})
        unlink((dir + n).c_str());
    rmdir(dir.c_str());
}

// A stalled timer interrupt lets the watchdog run out: "watchdog reset" and a power cut, refused
// here outside a sandbox; running, the hook keeps feeding it and nothing resets.
TEST(BoardProgram, StalledTimerInterruptRunsTheWatchdogOutAfterItsMargin) {
    char tmpl[] = "/tmp/board-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, ctl = dir + "/control.sock";
    pid_t pid = startBoard(dir, {"omap_rng", "watchdog", "watchdog.margin=1", "fiqroute", "heapscope"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ask(ctl, "modules"), "omap_rng\nwatchdog\nfiqroute\nheapscope\n");
    EXPECT_EQ(ask(ctl, "rng"), "words 3\n");  // the load's three
    EXPECT_EQ(ask(ctl, "timer-irq sometimes"), "error: timer-irq stall|run\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(ask(ctl, "log").find("watchdog reset"), std::string::npos);
    auto stalled = std::chrono::steady_clock::now();
    ASSERT_EQ(ask(ctl, "timer-irq stall"), "ok\n");
    bool reset = false;
    for (int i = 0; i < 1000 && !reset; ++i) {
        reset = ask(ctl, "log").find("<0>watchdog reset") != std::string::npos;
        if (!reset)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(reset);
    EXPECT_GE(std::chrono::steady_clock::now() - stalled, std::chrono::milliseconds(990));  // not before the margin
    EXPECT_NE(ask(ctl, "log").find("<3>board: power cut refused outside a device sandbox"), std::string::npos);
    EXPECT_EQ(ask(ctl, "timer-irq run"), "ok\n");
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(pid), 0);
    for (const char* n : {"/devio.sock", "/control.sock"})
        unlink((dir + n).c_str());
    rmdir(dir.c_str());
}

// Without a power cut installed (the driver tests' boards) the command is refused.
TEST(BoardControl, PowerCutWithoutTheBoardProgramIsRefused) {
    EXPECT_EQ(control("power cut"), "error: power cut refused: Function not implemented\n");
    EXPECT_EQ(control("kernel"), "big_sleep_enabled 0\npendrel_lcm_type 0\n");
}

// "power cut after-flash N" arms the flash's cut; a bad count is refused.
TEST(BoardControl, PowerCutAfterFlashArmsTheCount) {
    EXPECT_EQ(control("power cut after-flash 7"), "ok\n");
    EXPECT_EQ(flash_cutLeft(), 7);
    for (const char* bad : {"power cut after-flash", "power cut after-flash x", "power cut after-flash -1",
                            "power cut after-flash 3 4"})
        EXPECT_EQ(control(bad), "error: power cut after-flash N(0-1000000)\n") << bad;
    EXPECT_EQ(control("power cut after-flash 0"), "ok\n");
    EXPECT_EQ(flash_cutLeft(), 0);
}

TEST(BoardProgram, StopsAtSigtermSentTheMomentItListens) {
    char tmpl[] = "/tmp/board-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    for (int round = 0; round < 10; ++round) {
        pid_t pid = startBoard(dir);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        EXPECT_EQ(waitExit(pid), 0) << "round " << round;
    }
    for (const char* n : {"/devio.sock", "/control.sock"})
        unlink((dir + n).c_str());
    rmdir(dir.c_str());
}

}  // namespace
