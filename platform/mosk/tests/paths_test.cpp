// The files the platform library keeps its shared state in: a path that tests
// may set, read by threads that may still run while the process exits.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mosk_audiopath.h"
#include "mosk_clock.h"
#include "mosk_lasterror.h"
#include "mosk_line.h"

namespace {

// Runs the same checks over four files of shared state, each row pairing the setter of a path with
// one call that makes the library write there. The fixture builds two folders: files, where the
// records belong, and work, which becomes a child's working folder and must stay empty. One test
// forks children that exit while a thread still uses the path; the other checks which paths are
// refused. A new row in kUsers gets both tests.
struct PathUser {
    const char* name;
    int (*setPath)(const char* path);
    void (*use)();
};

// The name also becomes part of a file name, so it must not hold a slash. The lambdas capture
// nothing, which lets them convert to plain function pointers.
const PathUser kUsers[] = {
    {"line state", lineState_setPath, [] { setMessageWaiting(1); }},
    {"clock", lib_setClockFile, [] { lib_setCurrentTime(1700000000); }},
    {"last error", SIG3_setLastErrorFile, [] { SIG3_LastError(0, 5); }},
    {"audio path", AUD_setAudioPathFile, [] { AUD_setAudioPath(AUD_SPEAKER); }},
};

// A folder that cannot be opened gives an empty list, just like an empty folder.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

class MoskPaths : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // literal.
        char tmpl[] = "/tmp/mosk-paths-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top_ = tmpl;
        work_ = top_ + "/work";
        files_ = top_ + "/files";
        ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(files_.c_str(), 0755), 0);
    }
    void TearDown() override {
        // rmdir takes only empty folders, so the files go first and the top folder last.
        for (const std::string& d : {work_, files_}) {
            for (const std::string& n : entries(d))
                unlink((d + "/" + n).c_str());
            rmdir(d.c_str());
        }
        rmdir(top_.c_str());
    }
    std::string top_, work_, files_;
};

TEST_F(MoskPaths, AThreadStillWritingWhileTheProcessExitsCreatesNothingInTheWorkingFolder) {
    for (const PathUser& u : kUsers) {
        SCOPED_TRACE(u.name);
        // Longer than any inline string buffer, so a freed one would be read.
        const std::string file = files_ + "/" + u.name + "-record-of-the-handset";
        // Timing decides how far the thread gets during exit, so each path is tried with 40
        // children.
        for (int round = 0; round < 40; ++round) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // A path that lost its text would resolve against the working folder, hence the
                // chdir before any use. Code 2 tells the parent that the set-up failed.
                if (chdir(work_.c_str()) != 0 || u.setPath(file.c_str()) != 0)
                    _exit(2);
                // The child's exit ends this thread, which by then uses the path over and over.
                static std::atomic<bool> used{false};
                std::thread([&u] {
                    for (;;) {
                        u.use();
                        used = true;
                    }
                }).detach();
                // Exit starts only after one full use, so the thread is known to be inside its
                // loop.
                while (!used)
                    std::this_thread::yield();
                // Unlike _exit, this runs the static destructors and exit handlers while the
                // detached thread goes on.
                std::exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) || WIFSIGNALED(status));
            // A child ended by a signal counts as 0 here, so only the set-up code fails.
            ASSERT_NE(WIFEXITED(status) ? WEXITSTATUS(status) : 0, 2);
            const auto stray = entries(work_);
            ASSERT_TRUE(stray.empty()) << stray.size() << " files written in the working folder, round "
                                       << round;
        }
    }
}

TEST_F(MoskPaths, APathThatIsNotAbsoluteIsRefusedAndTheOldOneKept) {
    for (const PathUser& u : kUsers) {
        SCOPED_TRACE(u.name);
        const std::string file = files_ + "/" + u.name;
        ASSERT_EQ(u.setPath(file.c_str()), 0);
        EXPECT_EQ(u.setPath("relative/record"), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(u.setPath(""), -1);
        // Slashes alone make an absolute path, so only the length can be the reason to refuse it.
        EXPECT_EQ(u.setPath(std::string(5000, '/').c_str()), -1);  // does not fit
        u.use();
        struct stat sb;
        EXPECT_EQ(stat(file.c_str(), &sb), 0) << "the earlier path was not kept";
        // Null is accepted where empty text is not. It comes after the stat, which needs the path
        // set at the top.
        EXPECT_EQ(u.setPath(nullptr), 0);
    }
}

}  // namespace
