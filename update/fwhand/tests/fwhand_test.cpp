// The upload hand-over: which file of the tree is the load, imageflip's
// arguments, and a run of a stand-in that records them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fwhand.h"

namespace {

// Tests the hand-over on real folders and processes. SetUp makes a private temporary folder,
// tree() fills numbered subfolders with tiny files, and TearDown removes everything. The first
// test checks which trees and paths fwh_findLoad accepts; the other two put a shell script in
// imageflip's place and learn through files it writes which arguments it got and whether a stop
// signal reached it.
class FwHand : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/fwh.XXXXXX";
        std::vector<char> b(t.begin(), t.end());
        b.push_back(0);
        ASSERT_NE(mkdtemp(b.data()), nullptr);
        dir_ = b.data();
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!std::system(cmd.c_str());
    }
    std::string tree(const std::vector<std::string>& files) {
        // The counter gives each tree its own folder, so files of an earlier case cannot count as
        // a second load.
        static int n = 0;
        std::string d = dir_ + "/t" + std::to_string(++n);
        mkdir(d.c_str(), 0755);
        for (const std::string& f : files)
            std::ofstream(d + "/" + f) << "x";
        return d;
    }
    std::string dir_;
};

TEST_F(FwHand, TheTreeMustHoldExactlyOnePlainUpperCaseLoadDescription) {
    struct Case {
        std::vector<std::string> files;
        int rc;
        const char* name;
    } cases[] = {
        {{"LT-2.LOADS", "core.sbn"}, 0, "LT-2.LOADS"},
        {{"core.sbn"}, -1, ""},
        {{"lt-2.loads", "core.sbn"}, -1, ""},  // upper case only
        {{"A.LOADS", "B.LOADS"}, -2, ""},
        {{".LOADS"}, -1, ""},
        {{"a b.LOADS"}, -1, ""},  // not a plain name
    };
    for (const Case& c : cases) {
        std::string d = tree(c.files);
        char name[64] = "";
        EXPECT_EQ(fwh_findLoad(d.c_str(), name, sizeof name), c.rc) << c.files[0];
        if (c.rc == 0) {
            EXPECT_STREQ(name, c.name);
        }
    }
    std::string linked = tree({"core.sbn"});
    // The link's target is a regular file, so only a check that does not follow links can refuse
    // it.
    ASSERT_EQ(symlink("/etc/passwd", (linked + "/X.LOADS").c_str()), 0);
    char name[64];
    EXPECT_EQ(fwh_findLoad(linked.c_str(), name, sizeof name), -1);  // a link is no upload
    std::string sub = tree({});
    mkdir((sub + "/D.LOADS").c_str(), 0755);
    EXPECT_EQ(fwh_findLoad(sub.c_str(), name, sizeof name), -1);
    // In order: not absolute, a ".." step, a trailing slash, a missing folder, 61 bytes where 56
    // are allowed, a control character, and a regular file instead of a folder.
    for (const std::string& bad : {std::string("relative"), dir_ + "/../x", dir_ + "/", dir_ + "/missing",
                                   "/" + std::string(60, 'd'), dir_ + "/a\nb", linked + "/core.sbn"})
        EXPECT_EQ(fwh_findLoad(bad.c_str(), name, sizeof name), -3) << bad;
}

TEST_F(FwHand, TheCheckAndTheInstallRunImageflipOnTheLocalTree) {
    std::string rec = dir_ + "/args";
    std::string flip = dir_ + "/imageflip";
    // The script writes each argument followed by "|", so a split, joined or missing argument
    // changes the recorded text, and it exits with the status given in FWH_TEST_RC.
    std::ofstream(flip) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > " << rec
                        << "\nexit ${FWH_TEST_RC:-0}\n";
    chmod(flip.c_str(), 0755);
    std::string d = tree({"LT-2.LOADS", "core.sbn"});
    struct Case {
        int install;
        const char* rc;
        int want;
        std::string args;
    } cases[] = {
        {0, "0", 0, "-t|local:" + d + "|-l|LT-2.LOADS|--dnonly|--nogui|"},
        {0, "3", 3, "-t|local:" + d + "|-l|LT-2.LOADS|--dnonly|--nogui|"},
        {1, "0", 0, "-t|local:" + d + "|-l|LT-2.LOADS|--nogui|"},
    };
    for (const Case& c : cases) {
        setenv("FWH_TEST_RC", c.rc, 1);
        // Without this, the record of the previous case could pass for this one's.
        unlink(rec.c_str());
        EXPECT_EQ(fwh_run(flip.c_str(), d.c_str(), c.install), c.want);
        std::ifstream in(rec);
        std::stringstream ss;
        ss << in.rdbuf();
        EXPECT_EQ(ss.str(), c.args);
    }
    unsetenv("FWH_TEST_RC");
    unlink(rec.c_str());
    // No single load: imageflip is never started.
    EXPECT_EQ(fwh_run(flip.c_str(), tree({"core.sbn"}).c_str(), 1), 1);
    // The record was removed just before, so its absence shows that the script did not run.
    EXPECT_NE(access(rec.c_str(), F_OK), 0);
    // The program does not exist: execv fails in the child, which leaves with 127.
    EXPECT_EQ(fwh_run((dir_ + "/none").c_str(), d.c_str(), 0), 127);
}

// The page ends a check by signalling the program: imageflip ends with it,
// and its status is the program's.
TEST_F(FwHand, AStopSignalReachesImageflip) {
    std::string ready = dir_ + "/ready", rec = dir_ + "/term", flip = dir_ + "/imageflip";
    // The trap is set before the ready file appears, so a signal sent after that finds it in
    // place. The sleep runs in the background because a shell handles a trap at once during wait,
    // but only after a foreground command has ended.
    std::ofstream(flip) << "#!/bin/sh\ntrap 'echo term > " << rec << "; kill $s; exit 143' TERM\n"
                        << "sleep 30 & s=$!\necho started > " << ready << "\nwait $s\n";
    chmod(flip.c_str(), 0755);
    std::string d = tree({"LT-2.LOADS"});
    // fwh_run blocks until its child ends, so it gets a process of its own that the test can
    // signal.
    pid_t run = fork();
    ASSERT_GE(run, 0);
    if (run == 0)
        _exit(fwh_run(flip.c_str(), d.c_str(), 0));
    // The stand-in's start is a real process's: wait for it generously.
    for (int i = 0; i < 3000 && access(ready.c_str(), F_OK) != 0; ++i) {
        // 10 ms a turn, 3000 turns: at most about 30 s.
        struct timespec ts{0, 10'000'000};
        nanosleep(&ts, nullptr);
    }
    ASSERT_EQ(access(ready.c_str(), F_OK), 0);
    ASSERT_EQ(kill(run, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    // A normal exit shows that SIGTERM was caught and forwarded and did not kill the process
    // running fwh_run.
    ASSERT_TRUE(WIFEXITED(status));
    // 143 is the trap's own exit status, 128 + 15 (SIGTERM), handed through unchanged.
    EXPECT_EQ(WEXITSTATUS(status), 143);
    std::ifstream in(rec);
    std::string word;
    in >> word;
    EXPECT_EQ(word, "term");
}

}  // namespace
