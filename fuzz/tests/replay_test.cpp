// The seed replay that runs every fuzz target in the unit tests, driven
// through a stand-in target.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Each test writes seed files into a fresh scratch folder, spawns the replay program on a folder
// and judges it by the wait status and two files the child leaves there: the target's log and the
// captured stderr. Seeds must be written before run, and the files read after it, since run
// returns only once the child has ended.
class Replay : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the path needs a writable string, and dir_ is
        // taken from it only afterwards.
        std::string tmpl = (fs::temp_directory_path() / "replay_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        fs::create_directory(dir_ / "seeds");
    }
    void TearDown() override { fs::remove_all(dir_); }

    void seed(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / "seeds" / name, std::ios::binary) << bytes;
    }

    // Runs the replay over seedDir; returns the wait status.
    int run(const fs::path& seedDir) {
        const std::string log = "REPLAY_CANARY_LOG=" + (dir_ / "log").string();
        const std::string err = (dir_ / "stderr").string();
        std::string prog = REPLAY_CANARY, arg = seedDir.string();
        char* argv[] = {prog.data(), arg.data(), nullptr};
        // This one variable is the child's whole environment, so nothing set in the caller's shell
        // reaches it.
        char* envp[] = {const_cast<char*>(log.c_str()), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp);
        posix_spawn_file_actions_destroy(&fa);
        // With glibc's macros -1 reads as neither an exit nor a signal, so a failed spawn fails
        // each test's status check.
        if (rc != 0)
            return -1;
        int st = 0;
        waitpid(pid, &st, 0);
        return st;
    }

    std::string read(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir_;
};

TEST_F(Replay, FeedsEverySeedOnceInNameOrderAfterTheInitialiser) {
    seed("b", "second");
    seed("a", "first");
    seed("c", "");
    fs::create_directory(dir_ / "seeds" / "sub");  // not a seed
    int st = run(dir_ / "seeds");
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << read("stderr");
    EXPECT_EQ(read("log"), "init\n5:first\n6:second\n0:\n");
}

TEST_F(Replay, ASeedThatCrashesTheTargetFailsTheRunAndIsNamed) {
    seed("a", "fine");
    seed("b-regressed", "boom!");
    seed("c", "never reached");
    int st = run(dir_ / "seeds");
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT);
    // No line for "c": the abort on "boom!" ends the process before the next seed.
    EXPECT_EQ(read("log"), "init\n4:fine\n5:boom!\n");
    EXPECT_NE(read("stderr").find("b-regressed"), std::string::npos) << read("stderr");
}

TEST_F(Replay, ATargetWithoutSeedsGetsTheEmptyInputOnce) {
    // "none" is never created, so a missing folder counts as having no seeds.
    int st = run(dir_ / "none");
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << read("stderr");
    EXPECT_EQ(read("log"), "init\n0:\n");
}

TEST_F(Replay, ASeedPathThatIsNoFolderFailsTheRun) {
    seed("a", "x");
    fs::path notADir = dir_ / "seeds" / "a";
    int st = run(notADir);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
    // The initialiser has already run when the path is refused, and no seed is fed.
    EXPECT_EQ(read("log"), "init\n");
}

}  // namespace
