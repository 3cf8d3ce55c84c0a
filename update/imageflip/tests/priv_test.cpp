// The private-file walk in a test root: the three modes, the keep list, the
// matcher, the directory size, and the guards that keep it inside the
// handset's own folders (root prefix, mount points, links).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imageflip.h"

namespace {

// The Priv tests build a throwaway handset tree, run the walk over it, and check which files are
// left and what was logged. SetUp makes root_ as the handset and outside_ beside it as ground the
// walk must not touch, then creates a load with one archive to hold its file names. A test adds
// files with put(), names some as the load's with listed() and calls walk(), where mode 0 lists, 1
// removes and 2 is the factory reset; has() and log() show the outcome. Cfg is global, so SetUp
// clears it before setting the paths and the log stream.
class Priv : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/priv.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        // mkdtemp replaces the X's in place, so it needs a writable copy that ends in a null byte.
        buf.push_back(0);
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
        root_ = dir_ + "/root";
        outside_ = dir_ + "/outside";
        for (const std::string& d : {root_, root_ + "/etc", outside_})
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        put(outside_ + "/canary", "host");
        std::memset(&Cfg, 0, sizeof Cfg);
        ASSERT_EQ(ifl_setPaths(root_.c_str(), "/dev", (root_ + "/var").c_str()), 0);
        log_ = open_memstream(&logBuf_, &logLen_);
        Cfg.out = log_;
        li_ = jnl_newLoad("TEST.LOADS");
        ai_ = jnl_addArchive(li_, "core.sbn");
        put(root_ + "/etc/loads.hist", "[TEST.LOADS]\n");
        put(root_ + "/etc/loads.jrnl", "j\n");
    }
    // The stream is closed before its buffer is freed, because fclose still writes through
    // logBuf_. Mounts are detached before the tree is deleted: rm would otherwise descend into
    // them and then fail on the busy mount point.
    void TearDown() override {
        jnl_freeLoad(li_);
        Cfg.out = nullptr;
        std::fclose(log_);
        std::free(logBuf_);
        for (const std::string& m : mounts_)
            umount2(m.c_str(), MNT_DETACH);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!std::system(cmd.c_str());
    }

    // Creates the parent folders through the shell; the single quotes let a path hold blanks or
    // ";", though not a quote. A failed ASSERT here ends only put(), not the test that called it.
    static void put(const std::string& path, const std::string& data) {
        std::string d = path.substr(0, path.rfind('/'));
        std::string cmd = "mkdir -p '" + d + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        FILE* fp = std::fopen(path.c_str(), "w");
        ASSERT_NE(fp, nullptr) << path;
        std::fputs(data.c_str(), fp);
        std::fclose(fp);
    }
    // Uses lstat, so a link counts as present by itself, whatever it points to. That lets a test
    // tell a removed link from a removed target.
    bool has(const std::string& rel) const {
        struct stat st{};
        return lstat((root_ + rel).c_str(), &st) == 0;
    }
    void listed(const char* name) { jnl_addFile(ai_, name); }
    // The flush brings logBuf_ and logLen_ up to date. The text is everything since SetUp, so a
    // second call in one test also returns the earlier lines.
    std::string log() {
        std::fflush(log_);
        return std::string(logBuf_, logLen_);
    }
    // Calls priv_walkIn with an explicit root, which is how the tests can really remove files:
    // priv_walk takes its prefix from Cfg and refuses this root. The two hooks let a test fake the
    // device of an entry and the ownership of a path.
    int walk(int mode, int (*statAt)(int, const char*, struct stat*) = nullptr,
             int (*owns)(const char*) = nullptr) {
        PrivEnv env{root_.c_str(), owns, statAt};
        return priv_walkIn(&env, li_, mode);
    }

    std::string dir_, root_, outside_;
    std::vector<std::string> mounts_;
    FILE* log_ = nullptr;
    char* logBuf_ = nullptr;
    size_t logLen_ = 0;
    LoadInfo* li_ = nullptr;
    ArchiveInfo* ai_ = nullptr;
};

// In mode 2 the keep patterns spare nothing: /etc/named goes although loads.keep names it, and
// loads.keep itself stays because the load lists it. No listed file lies in /flash0; just the
// pattern names that folder, and its files still go.
TEST_F(Priv, FactoryResetKeepsOnlyTheHistoryTheJournalAndTheLoadsFiles) {
    put(root_ + "/etc/loads.keep", "/etc/named\n/flash0/*\n");
    for (const char* f : {"/etc/named", "/etc/private", "/etc/listed", "/flash0/cfg", "/flash0/sub/deep"})
        put(root_ + f, "x");
    listed("/etc/listed");
    listed("/etc/loads.keep");
    ASSERT_EQ(walk(2), 0);
    for (const char* kept : {"/etc/loads.hist", "/etc/loads.jrnl", "/etc/listed", "/etc/loads.keep"})
        EXPECT_TRUE(has(kept)) << kept;
    for (const char* gone : {"/etc/named", "/etc/private", "/flash0/cfg", "/flash0/sub/deep"})
        EXPECT_FALSE(has(gone)) << gone;
    // Folders stay, only what they hold goes.
    EXPECT_TRUE(has("/flash0/sub"));
    std::string l = log();
    EXPECT_NE(l.find("skip deleting " + root_ + "/etc/loads.hist"), std::string::npos);
    EXPECT_NE(l.find("deleting " + root_ + "/etc/named"), std::string::npos);
}

// The pattern is cut before the blanks and the "# note", and the log shows it with the root prefix
// in front. Both spellings, foobar and FOOBAZ, match Foo*.
TEST_F(Priv, AKeepPatternWithACommentKeepsMatchesInAnyCaseWhenListingAndRemoving) {
    put(root_ + "/etc/loads.keep", "\n   # only a comment\n/etc/Foo*  # note\n");
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        // The files are written anew for each mode. The log keeps the first pass, but the wording
        // for /etc/other differs between listing and removing, so that check still belongs to its
        // own pass.
        put(root_ + "/etc/foobar", "x");
        put(root_ + "/etc/FOOBAZ", "x");
        put(root_ + "/etc/other", "x");
        ASSERT_EQ(walk(mode), 0);
        EXPECT_TRUE(has("/etc/foobar"));
        EXPECT_TRUE(has("/etc/FOOBAZ"));
        EXPECT_EQ(has("/etc/other"), mode == 0);
        std::string l = log();
        EXPECT_NE(l.find("keep " + root_ + "/etc/foobar(matches " + root_ + "/etc/Foo*)"), std::string::npos);
        EXPECT_NE(l.find(std::string(mode == 0 ? "need to remove " : "removing ") + root_ + "/etc/other"),
                  std::string::npos);
        EXPECT_TRUE(has("/etc/loads.hist"));  // always on the keep list
    }
}

// The first path is a folder named "x " holding etc/loads.hist. If the path were split at the
// blank, as an unquoted shell command would do, the second word would be /etc/loads.hist and the
// history would be lost.
TEST_F(Priv, ANameWithABlankIsRemovedAloneAndItsWordsAreNotPaths) {
    put(root_ + "/flash0/x /etc/loads.hist", "x");
    put(root_ + "/flash0/a;b", "x");
    listed("/flash0/listed");
    ASSERT_EQ(walk(1), 0);
    EXPECT_FALSE(has("/flash0/x /etc/loads.hist"));
    EXPECT_FALSE(has("/flash0/a;b"));
    EXPECT_TRUE(has("/etc/loads.hist"));
}

// The first pattern is 405 characters long and is dropped with a log line, and the last line holds
// just a tab and a carriage return. The entry between them must still work. The file name has 200
// letters because common file systems stop at 255 bytes.
TEST_F(Priv, BadKeepLinesAreSkippedAndTheRestStillKeeps) {
    put(root_ + "/etc/loads.keep", "/etc/" + std::string(400, 'k') + "\n/etc/kept\n\t\r\n");
    put(root_ + "/etc/kept", "x");
    put(root_ + "/etc/" + std::string(200, 'k'), "x");
    ASSERT_EQ(walk(1), 0);
    EXPECT_TRUE(has("/etc/kept"));
    EXPECT_FALSE(has("/etc/" + std::string(200, 'k')));
    EXPECT_NE(log().find("too long, skipped"), std::string::npos);
}

TEST_F(Priv, TheDeferredInstallAndProtectedFoldersAreLeft) {
    put(root_ + "/etc/upgtmp.sh", "mv\n");
    put(root_ + "/upgtmp/1/f", "x");
    for (const char* f : {"/var/f", "/tmp/f", "/dev/f", "/flash1/f", "/usr/tmp/f", "/vxr/mfginfo", "/usr/stray"})
        put(root_ + f, "x");
    // Naming a file in each of these folders rules out the simple reason for leaving them, that
    // the load does not mention them. What stays is therefore kept by the folder rules, even in
    // mode 2; /usr/stray shows that /usr itself is walked while /usr/tmp is spared.
    for (const char* n : {"/upgtmp/0", "/var/x", "/tmp/x", "/dev/x", "/flash1/x", "/usr/x", "/vxr/x"})
        listed(n);
    ASSERT_EQ(walk(2), 0);
    for (const char* kept : {"/etc/upgtmp.sh", "/upgtmp/1/f", "/var/f", "/tmp/f", "/dev/f", "/flash1/f", "/usr/tmp/f", "/vxr/mfginfo"})
        EXPECT_TRUE(has(kept)) << kept;
    EXPECT_FALSE(has("/usr/stray"));
}

// The load says /sbin/prog, but the file really lies at /usr/sbin/prog. Comparing the plain names
// would delete it, so the walk has to relate the two through the link.
TEST_F(Priv, AFileReachedThroughALinkedFolderBelongsToTheLoad) {
    put(root_ + "/usr/sbin/prog", "x");
    put(root_ + "/usr/sbin/stray", "x");
    ASSERT_EQ(symlink("usr/sbin", (root_ + "/sbin").c_str()), 0);
    listed("/sbin/prog");
    ASSERT_EQ(walk(2), 0);
    EXPECT_TRUE(has("/usr/sbin/prog"));
    EXPECT_FALSE(has("/usr/sbin/stray"));
    EXPECT_TRUE(has("/sbin"));  // the top-level link is never walked or removed
}

// ---- the guards ----

TEST_F(Priv, ARootPrefixOtherThanTheLoadsOwnIsRefusedAndNothingRemoved) {
    // Three entry points are tried: priv_walk, priv_run and priv_gc. Even the test root, which
    // priv_walkIn accepts, is refused here, since only the empty prefix passes priv_rootAllowed.
    // histPath keeps pointing into the test root whatever the prefix is.
    put(root_ + "/etc/private", "x");
    listed("/etc/listed");
    for (const std::string& prefix : {std::string("/sysroot"), root_, std::string("/")}) {
        SCOPED_TRACE(prefix);
        std::snprintf(Cfg.rootPrefix, sizeof Cfg.rootPrefix, "%s", prefix.c_str());
        std::snprintf(Cfg.histPath, sizeof Cfg.histPath, "%s/etc/loads.hist", root_.c_str());
        EXPECT_EQ(priv_rootAllowed(Cfg.rootPrefix), 0);
        for (int mode : {0, 1, 2}) {
            EXPECT_EQ(priv_walk(li_, mode), -1);
            EXPECT_EQ(priv_run(mode), -1);
        }
        Cfg.gc = 1;
        EXPECT_EQ(priv_gc(li_), -1);
        EXPECT_TRUE(has("/etc/private"));
        EXPECT_NE(log().find("Private-file walk refused: root prefix \"" + prefix + "\""), std::string::npos);
    }
    EXPECT_EQ(priv_rootAllowed(""), 1);
    EXPECT_EQ(priv_rootAllowed(nullptr), 0);
    // A prefix the walk itself cannot trust is refused too.
    for (const char* bad : {"relative", "/a/../b", "/a/", "//a"}) {
        PrivEnv env{bad, nullptr, nullptr};
        EXPECT_EQ(priv_walkIn(&env, li_, 2), -1) << bad;
    }
}

// 0x8002 is bit 15 (0x8000) plus the 2 that hwPlain also gives, so the two sources differ in that
// bit alone.
int hwBit15(uint32_t, uint32_t* v) {
    *v = 0x8002;
    return 1;
}
int hwPlain(uint32_t, uint32_t* v) {
    *v = 2;
    return 1;
}
int noMfg(MfgInfo*) { return 0; }
int noProfile(int, int*, uint32_t*) { return 0; }

TEST_F(Priv, GcOnBit15HardwareWalksOnlyWithTheOption) {
    // Under a refused prefix a walk shows as -1: nothing is ever walked here.
    struct Case {
        // Bit 15 with gc off gives 0, meaning no walk was tried. With gc on, or on hardware
        // without the bit, the walk is tried and its refusal comes back as -1.
        int (*elem)(uint32_t, uint32_t*);
        int gc;
        int rc;
    } cases[] = {{hwBit15, 0, 0}, {hwBit15, 1, -1}, {hwPlain, 0, -1}};
    for (const Case& c : cases) {
        const ExtHwSource hw = {c.elem, noMfg, noProfile};
        ext_setHwSource(&hw);
        Cfg.gc = c.gc;
        EXPECT_EQ(priv_gc(li_), c.rc) << c.gc;
        // hw lives for one pass of the loop, so the source is taken back before the pointer would
        // dangle.
        ext_setHwSource(nullptr);
    }
}

// Mounting needs privileges, so the test is skipped where it fails. The file "other" is written
// after the mount, which puts it on the tmpfs. The final size is 0 because f is gone and the byte
// in "other" is not counted.
TEST_F(Priv, NothingOnAnotherFileSystemIsVisited) {
    put(root_ + "/flash0/f", "x");
    ASSERT_EQ(mkdir((root_ + "/flash0/mnt").c_str(), 0755), 0);
    if (mount("privtest", (root_ + "/flash0/mnt").c_str(), "tmpfs", 0, "size=64k") < 0)
        GTEST_SKIP() << "no tmpfs in this namespace: " << std::strerror(errno);
    mounts_.push_back(root_ + "/flash0/mnt");
    put(root_ + "/flash0/mnt/other", "x");
    listed("/flash0/listed");
    ASSERT_EQ(walk(2), 0);
    EXPECT_TRUE(has("/flash0/mnt/other"));
    EXPECT_FALSE(has("/flash0/f"));
    EXPECT_NE(log().find("skip " + root_ + "/flash0/mnt: another file system"), std::string::npos);
    EXPECT_EQ(priv_dirSize((root_ + "/flash0").c_str()), 0);
}

// Reports the real entry but shifts the device number for two names, so the device check can be
// tested without the right to mount.
int otherDevice(int dirfd, const char* name, struct stat* st) {
    int rc = fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW);
    if (rc == 0 && (!std::strcmp(name, "bound") || !std::strcmp(name, "boundfile")))
        st->st_dev += 1;
    return rc;
}

TEST_F(Priv, AnEntryOfAnotherDeviceIsSkippedNotDescended) {
    put(root_ + "/etc/bound/f", "x");
    put(root_ + "/etc/boundfile", "x");
    put(root_ + "/etc/private", "x");
    ASSERT_EQ(walk(2, otherDevice), 0);
    EXPECT_TRUE(has("/etc/bound/f"));
    EXPECT_TRUE(has("/etc/boundfile"));
    EXPECT_FALSE(has("/etc/private"));
}

// The load names files under /voice and /flash0 to draw the walk there. /voice is itself a link
// and is left alone, while the link inside /flash0 is removed without its target being touched.
TEST_F(Priv, LinksAreNeverFollowedAndUnnamedFoldersNeverWalked) {
    ASSERT_EQ(mkdir((root_ + "/flash0").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/flash0/out").c_str()), 0);
    ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/voice").c_str()), 0);  // a top-level folder that is a link
    put(root_ + "/work/canary", "host");                                   // a folder neither the load nor the keep list names
    listed("/voice/prompt");
    listed("/flash0/listed");
    ASSERT_EQ(walk(2), 0);
    EXPECT_FALSE(has("/flash0/out"));  // the link itself is a private file
    EXPECT_TRUE(has("/voice"));
    EXPECT_TRUE(has("/work/canary"));
    struct stat st{};
    EXPECT_EQ(stat((outside_ + "/canary").c_str(), &st), 0);
}

// Nonzero means the path is the handset's; the two host paths give 0. Paths arrive without the
// root prefix. /etc/hostdir/f would pass by itself, so it survives only because its folder is not
// entered.
int hostOwned(const char* path) { return std::strcmp(path, "/etc/hostfile") && std::strcmp(path, "/etc/hostdir"); }

TEST_F(Priv, FilesAndFoldersThatAreNotTheHandsetsAreLeft) {
    put(root_ + "/etc/hostfile", "x");
    put(root_ + "/etc/hostdir/f", "x");
    put(root_ + "/etc/private", "x");
    ASSERT_EQ(walk(2, nullptr, hostOwned), 0);
    EXPECT_TRUE(has("/etc/hostfile"));
    EXPECT_TRUE(has("/etc/hostdir/f"));
    EXPECT_FALSE(has("/etc/private"));
}

// ---- the matcher and the size ----

TEST(PrivMatch, WildcardsAndCase) {
    // In "abcbc" the star must give up its first, empty match and take "bc" before the rest fits.
    // "/a/b/c" shows that a star also crosses slashes. The last case has many stars and no "c" in
    // the text, where a matcher that retries each star would go through very many splits before
    // failing.
    struct Case {
        const char* text;
        const char* pat;
        int nocase;
        int want;
    } cases[] = {
        {"/etc/foobar", "/etc/Foo*", 1, 1}, {"/etc/foobar", "/etc/Foo*", 0, 0}, {"/etc/foo", "/etc/foo*", 0, 1},
        {"/etc/fo", "/etc/foo*", 1, 0},     {"abc", "a?c", 0, 1},               {"ac", "a?c", 0, 0},
        {"abcbc", "a*bc", 0, 1},            {"abcbd", "a*bc", 0, 0},            {"", "*", 0, 1},
        {"", "", 0, 1},                     {"a", "", 0, 0},                    {"/a/b/c", "/a/*", 0, 1},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*c", 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(priv_match(c.text, c.pat, c.nocase), c.want) << c.text << " ~ " << c.pat;
}

// The sum is 5 + 3 = 8. Following the link would add the 15 bytes of the history and journal from
// SetUp and give 23. A file, a link or a missing path as the argument gives -1, distinct from the
// 0 of an empty folder.
TEST_F(Priv, DirSizeCountsRegularFilesBelowWithoutFollowingLinks) {
    put(root_ + "/d/a", "12345");
    put(root_ + "/d/sub/b", "123");
    ASSERT_EQ(symlink((root_ + "/etc").c_str(), (root_ + "/d/link").c_str()), 0);
    EXPECT_EQ(priv_dirSize((root_ + "/d").c_str()), 8);
    EXPECT_EQ(priv_dirSize((root_ + "/d/a").c_str()), -1);
    EXPECT_EQ(priv_dirSize((root_ + "/d/link").c_str()), -1);
    EXPECT_EQ(priv_dirSize((root_ + "/none").c_str()), -1);
}

}  // namespace
