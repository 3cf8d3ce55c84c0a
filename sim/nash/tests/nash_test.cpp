// The deferred-install script's runner: the lines imageflip writes work below
// the root it is given, and every other command or path is refused without
// touching anything outside.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "nash_core.h"

namespace {

class Nash : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nash-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top_ = tmpl;
        root_ = top_ + "/root";
        outside_ = top_ + "/outside";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
        write(outside_ + "/keep", "keep\n");
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + top_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path) << text;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string& rel) {
        struct stat st{};
        return lstat((root_ + rel).c_str(), &st) == 0;
    }
    // Runs the script; the number of failed lines, and what was said.
    int run(const std::string& script, std::string* said = nullptr) {
        FILE* in = fmemopen(const_cast<char*>(script.data()), script.size(), "r");
        char* buf = nullptr;
        size_t len = 0;
        FILE* err = open_memstream(&buf, &len);
        int rc = nash_run(in, root_, err);
        std::fclose(in);
        std::fclose(err);
        if (said)
            *said = std::string(buf, len);
        std::free(buf);
        return rc;
    }
    std::string top_, root_, outside_;
};

// The script as the installer writes it moves the staged file into place,
// replaces the old one, makes the link and removes the staging folder.
TEST_F(Nash, TheInstallersScriptMovesTheStagedFilesIntoPlace) {
    ASSERT_EQ(mkdir((root_ + "/upgtmp").c_str(), 0755), 0);
    write(root_ + "/upgtmp/0", "new it's\n");
    ASSERT_EQ(mkdir((root_ + "/usr").c_str(), 0755), 0);
    write(root_ + "/usr/old", "old\n");
    std::string said;
    EXPECT_EQ(run("#!/bin/nash --force\n\n"
                  "mkdir -p '/sysroot/usr/share/a dir'\n"
                  "rm -rf '/sysroot/usr/share/a dir/it'\\''s'\n"
                  "mv -f '/sysroot/upgtmp/0' '/sysroot/usr/share/a dir/it'\\''s'\n"
                  "mkdir -p '/sysroot/bin'\n"
                  "rm -rf '/sysroot/bin/l'\n"
                  "ln -s '/usr/share/a dir/it'\\''s' '/sysroot/bin/l'\n"
                  "rm -rf '/sysroot/usr/old'\n"
                  "rm -rf '/sysroot/upgtmp'\n",
                  &said),
              0)
        << said;
    EXPECT_EQ(read(root_ + "/usr/share/a dir/it's"), "new it's\n");
    char target[256] = {};
    ASSERT_GT(readlink((root_ + "/bin/l").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/usr/share/a dir/it's");
    EXPECT_FALSE(exists("/usr/old"));
    EXPECT_FALSE(exists("/upgtmp"));
}

// Each refused line is reported with its number and skipped; the good line
// after them still runs, and nothing outside the root changes.
TEST_F(Nash, LinesOutsideTheRootOrOfOtherCommandsAreRefused) {
    ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/out").c_str()), 0);
    const struct {
        const char* line;
        const char* says;
    } kCases[] = {
        {"rm -rf '/sysroot/../outside/keep'", "path outside"},
        {"rm -rf /sysroot/./x", "path outside"},
        {"rm -rf /sysroot", "path outside"},
        {"rm -rf /sysrootx/keep", "path outside"},
        {"mv -f '/sysroot/a' '/tmp/x'", "path outside"},
        {"ln -s /etc/shadow /outside/l", "path outside"},
        {"rm -rf '/sysroot/out/keep'", "Not a directory"},
        {"mkdir -p /sysroot/out/new", "Not a directory"},
        {"cp /sysroot/a /sysroot/b", "command not allowed: cp"},
        {"mkdir /sysroot/x", "command not allowed: mkdir"},
        {"rm -rf '/sysroot/open", "unclosed quote"},
    };
    std::string script;
    for (const auto& c : kCases)
        script += std::string(c.line) + "\n";
    script += "mkdir -p /sysroot/made\n";
    std::string said;
    EXPECT_EQ(run(script, &said), static_cast<int>(std::size(kCases)));
    int n = 0;
    for (const auto& c : kCases) {
        std::string want = "nash: line " + std::to_string(++n) + ": ";
        size_t at = said.find(want);
        ASSERT_NE(at, std::string::npos) << c.line << "\n" << said;
        std::string text = said.substr(at, said.find('\n', at) - at);
        EXPECT_NE(text.find(c.says), std::string::npos) << c.line << ": " << text;
    }
    EXPECT_TRUE(exists("/made"));
    EXPECT_EQ(read(outside_ + "/keep"), "keep\n");
    struct stat st{};
    EXPECT_NE(lstat((outside_ + "/new").c_str(), &st), 0);
    EXPECT_NE(lstat((outside_ + "/l").c_str(), &st), 0);
}

// Removing a link to a folder removes the link, not what the folder holds;
// removing what is not there is no error.
TEST_F(Nash, RemovalNeverFollowsALink) {
    ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/out").c_str()), 0);
    std::string said;
    EXPECT_EQ(run("rm -rf /sysroot/out\nrm -rf /sysroot/gone/none\nrm -rf /sysroot/none\n", &said), 0)
        << said;
    EXPECT_FALSE(exists("/out"));
    EXPECT_EQ(read(outside_ + "/keep"), "keep\n");
}

// A root link into /usr ("bin" -> "usr/bin", as a merged /usr has it) is
// followed on the way to a path; a link elsewhere is not, and the link
// itself as the path is removed, not followed.
TEST_F(Nash, OnlyARootLinkIntoUsrIsFollowed) {
    ASSERT_EQ(mkdir((root_ + "/usr").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/usr/bin").c_str(), 0755), 0);
    ASSERT_EQ(symlink("usr/bin", (root_ + "/bin").c_str()), 0);
    ASSERT_EQ(symlink("/usr/sbin", (root_ + "/sbin").c_str()), 0);
    ASSERT_EQ(symlink("usr/../../outside", (root_ + "/lib").c_str()), 0);
    ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/usr/out").c_str()), 0);
    write(root_ + "/usr/staged", "tool\n");
    std::string said;
    EXPECT_EQ(run("mkdir -p /sysroot/bin\n"
                  "mv -f /sysroot/usr/staged /sysroot/bin/tool\n"
                  "mkdir -p /sysroot/sbin/deep\n"
                  "ln -s /bin/tool /sysroot/sbin/deep/l\n"
                  "mkdir -p /sysroot/lib/x\n"
                  "rm -rf /sysroot/usr/out/keep\n",
                  &said),
              2)
        << said;
    EXPECT_EQ(read(root_ + "/usr/bin/tool"), "tool\n");
    char target[64] = {};
    ASSERT_GT(readlink((root_ + "/usr/sbin/deep/l").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/bin/tool");
    EXPECT_NE(said.find("nash: line 5: "), std::string::npos) << said;
    EXPECT_NE(said.find("nash: line 6: "), std::string::npos) << said;
    EXPECT_EQ(read(outside_ + "/keep"), "keep\n");
    struct stat st{};
    EXPECT_NE(lstat((outside_ + "/x").c_str(), &st), 0);

    EXPECT_EQ(run("rm -rf /sysroot/bin\n", &said), 0) << said;
    EXPECT_FALSE(exists("/bin"));
    EXPECT_TRUE(exists("/usr/bin/tool"));
}

// Quotes and backslashes are taken off as the shell does.
TEST(NashSplit, WordsAsTheShellReadsThem) {
    const struct {
        const char* line;
        std::vector<std::string> words;
        bool ok;
    } kCases[] = {
        {"mv -f 'a b' c\n", {"mv", "-f", "a b", "c"}, true},
        {"ln -s 'it'\\''s' x", {"ln", "-s", "it's", "x"}, true},
        {"rm \"a \\\"q\\\"\" b\\ c", {"rm", "a \"q\"", "b c"}, true},
        {"  \t\r\n", {}, true},
        {"rm ''", {"rm", ""}, true},
        {"rm 'x", {}, false},
        {"rm \"x", {}, false},
    };
    for (const auto& c : kCases) {
        std::vector<std::string> w;
        EXPECT_EQ(nash_split(c.line, &w), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(w, c.words) << c.line;
        }
    }
}

}  // namespace
