// The firmware check's reading of a tree and its manifest, with sha256sum
// writing the manifests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fwtree.h"

namespace {

// Each test gets its own temporary folder holding bin/app, load.txt and a manifest that lists
// both, so it starts from a tree that passes and changes only what it is about.
class FwTree : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char t[] = "/tmp/fwtree-test-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0755), 0);
        write("bin/app", "application");
        write("load.txt", "version 2");
        // Runs after both writes because sha256sum reads the files; the manifest has no line for
        // itself.
        ASSERT_EQ(sh("sha256sum bin/app load.txt > manifest.sha256"), 0);
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    // The temporary stream closes at the end of the statement, so the data is in the file before a
    // later command reads it. The folder part of name must exist already.
    void write(const std::string& name, const std::string& data) {
        std::ofstream(dir + "/" + name, std::ios::binary) << data;
    }
    int sh(const std::string& cmd) { return std::system(("cd " + dir + " && " + cmd).c_str()); }
    std::string out(const std::string& cmd) {
        FILE* p = popen(("cd " + dir + " && " + cmd).c_str(), "r");
        std::string s;
        char buf[256];
        while (p && std::fgets(buf, sizeof buf, p))
            s += buf;
        if (p)
            pclose(p);
        return s;
    }
};

TEST_F(FwTree, AManifestOfEveryFileWithItsDigestPasses) {
    // The tree as sha256sum lists it passes, and the walk gives sha256sum's digests.
    std::string why;
    EXPECT_EQ(fwCheckTree(dir, &why), 0) << why;
    std::vector<FwEntry> tree;
    ASSERT_TRUE(fwWalk(dir, &tree));
    // bin/app, load.txt and the manifest make three, so the folder bin has no entry of its own.
    ASSERT_EQ(tree.size(), 3u);
    EXPECT_EQ(tree[0].name, "bin/app");
    EXPECT_EQ(tree[0].digest + "  bin/app\n", out("sha256sum bin/app"));
    EXPECT_EQ(tree[1].name, "load.txt");
}

TEST_F(FwTree, EveryDepartureFromTheManifestFails) {
    // A changed, unlisted or missing file, a link, a double or malformed line, or no manifest fail.
    struct Case {
        const char* name;
        const char* cmd;
    };
    // The link case writes the same two manifest lines again, which leaves the link as the only
    // departure.
    const Case cases[] = {
        {"changed file", "echo x >> load.txt"},
        {"file not listed", "echo y > extra"},
        {"listed file missing", "rm load.txt"},
        {"symbolic link", "ln -s load.txt link && sha256sum bin/app load.txt > manifest.sha256"},
        {"name twice", "sha256sum load.txt >> manifest.sha256"},
        {"malformed line", "echo 'deadbeef load.txt' >> manifest.sha256"},
        {"no manifest", "rm manifest.sha256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each command alters the tree, so every case gets a fresh one. TearDown goes first
        // because SetUp puts a new path in dir, and the old folder could then no longer be
        // removed.
        TearDown();
        SetUp();
        ASSERT_EQ(sh(c.cmd), 0);
        std::string why;
        EXPECT_EQ(fwCheckTree(dir, &why), 1);
        EXPECT_FALSE(why.empty());
    }
}

}  // namespace
