// The daemon and the control tool as programs, on a private socket folder.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Runs the daemon and the control tool as real programs: runTool calls the tool through a shell
// and keeps its exit status and merged output, while the daemon is a forked child. Both take the
// socket folder from AIRLINK_DIR, so it has to be set before the first tool run and before the
// fork.
struct ToolRun {
    int status;
    std::string out;
};

ToolRun runTool(const std::string& args) {
    std::string cmd = std::string(AIRLINKCTL_PATH) + " " + args + " 2>&1";
    ToolRun r{-1, {}};
    FILE* f = popen(cmd.c_str(), "r");
    if (!f)
        return r;
    char buf[256];
    while (fgets(buf, sizeof buf, f))
        r.out += buf;
    int st = pclose(f);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(AirlinkdProgram, TheToolDrivesTheDaemonAndTheDaemonStopsCleanlyOnSigterm) {
    char tmpl[] = "/tmp/airlinkdXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("AIRLINK_DIR", tmpl, 1);
    EXPECT_EQ(runTool("status").status, 2);  // no model yet

    pid_t pid = fork();
    if (pid == 0) {
        execl(AIRLINKD_PATH, "airlinkd", "-r", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    ToolRun r;
    // Exit status 2 means no model answered, so the loop asks again until the daemon listens, with
    // at most 500 sleeps of 10 ms, about 5 s.
    for (int i = 0; i < 500 && (r = runTool("status")).status == 2; ++i)
        usleep(10000);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "wlan=up state=4 admission=grant txpower=16.0 processes=0\n");
    std::string ctl = std::string(tmpl) + "/airlinkctl.sock";
    struct stat st {};
    ASSERT_EQ(stat(ctl.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(runTool("down").out, "notified 0\n");
    EXPECT_EQ(runTool("status").out.rfind("wlan=down state=-1", 0), 0u);
    r = runTool("admission perhaps");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "airlinkctl: usage: admission grant|refuse|ignore|hold\n");
    EXPECT_EQ(runTool("").status, 2);

    // Outside a device sandbox -r must not have signalled anyone; the
    // daemon carries on.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    EXPECT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 0);
    EXPECT_NE(stat(ctl.c_str(), &st), 0);  // sockets removed
    rmdir(tmpl);
}

TEST(AirlinkdProgram, BadCommandLinesAreRefused) {
    // system() returns a wait status with the exit code in its second byte: exit code 2 arrives as
    // 512, and the shift gives 2 back.
    EXPECT_EQ(std::system(AIRLINKD_PATH " -x >/dev/null 2>&1") >> 8, 2);
    EXPECT_EQ(runTool("").status, 2);
}

}  // namespace
