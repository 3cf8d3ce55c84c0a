// The download space: meminfo in both forms, the RAM file systems without
// links, the memory check's three outcomes and the choice between RAM and
// flash; and emptying a folder without following links.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ifl_fixture.h"

namespace {

class Mem : public IflTest {
protected:
    void SetUp() override {
        IflTest::SetUp();
        ram_ = root_ + "/ram";
        mkdir(ram_.c_str(), 0755);
        mkdir((ram_ + "/sub").c_str(), 0755);
        writeFile(ram_ + "/a", std::string(1000, 'a'));
        writeFile(ram_ + "/sub/b", std::string(24, 'b'));
        writeFile(root_ + "/big", std::string(100000, 'x'));
        symlink((root_ + "/big").c_str(), (ram_ + "/link").c_str());  // not counted
        symlink(root_.c_str(), (ram_ + "/dirlink").c_str());
        dirs_[0] = ram_.c_str();
        writeFile(root_ + "/uptime", "120.53 400.00\n");
    }
    // A meminfo of today's form whose free + cached leave avail bytes after
    // the RAM folder's 1024.
    std::string meminfo(uint64_t availKb) {
        std::string p = root_ + "/meminfo";
        writeFile(p, "MemTotal: 999999 kB\nMemFree: " + std::to_string(availKb - 100) + " kB\nBuffers: 5 kB\nCached: " +
                         std::to_string(100 + 1) + " kB\n");  // +1 kB pays for the RAM folder
        return p;
    }
    int check(const std::string& mi) { return ext_memCheckFrom(5000, mi.c_str(), (root_ + "/uptime").c_str(), dirs_); }
    std::string ram_;
    const char* dirs_[2] = {nullptr, nullptr};
};

// Both meminfo forms give bytes; one without the numbers fails.
TEST_F(Mem, MeminfoInBothForms) {
    uint64_t f = 0, c = 0;
    writeFile(root_ + "/old", "        total:    used:    free:  shared: buffers:  cached:\n"
                              "Mem:  30000000 20000000 10000000 0 1000 3000000\nSwap: 0 0 0\n");
    ASSERT_EQ(ext_readMemInfo((root_ + "/old").c_str(), &f, &c), 0);
    EXPECT_EQ(f, 10000000u);
    EXPECT_EQ(c, 3000000u);
    writeFile(root_ + "/new", "MemTotal: 8 kB\nMemFree:        2048 kB\nCached:  16 kB\n");
    ASSERT_EQ(ext_readMemInfo((root_ + "/new").c_str(), &f, &c), 0);
    EXPECT_EQ(f, 2048u * 1024);
    EXPECT_EQ(c, 16u * 1024);
    writeFile(root_ + "/bad", "MemTotal: 8 kB\nMemFree: 1 kB\n");
    EXPECT_EQ(ext_readMemInfo((root_ + "/bad").c_str(), &f, &c), -1);
    EXPECT_EQ(ext_readMemInfo((root_ + "/none").c_str(), &f, &c), -1);
    EXPECT_EQ(ext_ramFsBytes(dirs_), 1024u);
}

// Enough RAM: what is left over 4 MiB is available, archives that fit go to
// RAM and use it up, a larger one goes to flash.
TEST_F(Mem, EnoughRamIsSharedOutArchiveByArchive) {
    ASSERT_EQ(check(meminfo(4096 + 10)), 0) << log();
    EXPECT_EQ(Cfg.memAvail, 10u * 1024);
    EXPECT_NE(log().find("Memory info(uptime = 120, Cfg.mem_avail = 10240, total_tftp_size = 5000,"), std::string::npos);
    LoadInfo* li = jnl_newLoad("L");
    ArchiveInfo* a = jnl_addArchive(li, "a.sbn");
    a->expSize = 8000;
    ArchiveInfo* b = jnl_addArchive(li, "b.sbn");
    b->expSize = 8000;
    EXPECT_EQ(ext_useAltDir(a), 0);
    ext_archiveArrived(a);
    EXPECT_EQ(Cfg.memAvail, 2240u);
    EXPECT_EQ(ext_useAltDir(b), 1);
    Cfg.localMode = 1;  // a local folder: no choice to make
    EXPECT_EQ(ext_useAltDir(b), 0);
    jnl_freeLoad(li);
}

// 3.9 MiB: the update goes on with every archive in flash, unless the
// "memchk" uptime has been reached.
TEST_F(Mem, LowMemoryContinuesInFlashUntilTheUptimeIsReached) {
    const std::string mi = meminfo(4096 - 100);
    Cfg.memAvail = 77;
    ASSERT_EQ(check(mi), 0);
    EXPECT_EQ(Cfg.memAvail, 0u);
    EXPECT_NE(log().find("Work space not enough but force to continue (uptime = 120, mem_avail = 4091904,"),
              std::string::npos);
    LoadInfo* li = jnl_newLoad("L");
    ArchiveInfo* a = jnl_addArchive(li, "a.sbn");
    a->expSize = 1;
    EXPECT_EQ(ext_useAltDir(a), 1);
    jnl_freeLoad(li);
    Cfg.memchkUptime = 121;  // not reached yet
    EXPECT_EQ(check(mi), 0);
    Cfg.memchkUptime = 120;
    EXPECT_EQ(check(mi), -1);
    EXPECT_NE(log().find("Memory low(uptime = 120, mem_avail = 4091904, total_tftp_size = 5000,"), std::string::npos);
}

// Numbers that cannot be read or that do not cover the RAM folders fail.
TEST_F(Mem, UnreadableOrInconsistentNumbersFail) {
    EXPECT_EQ(check(root_ + "/none"), -1);
    EXPECT_NE(log().find("get_mem_info() fail\n"), std::string::npos);
    writeFile(root_ + "/small", "MemFree: 0 kB\nCached: 0 kB\n");
    EXPECT_EQ(check(root_ + "/small"), -1);
    EXPECT_NE(log().find("Mem calc error: mem_free=0, mem_cache=0, mem_ramfs=1024\n"), std::string::npos);
}

// A folder is emptied by listing it: what it holds goes, what a link inside
// points to stays, and a missing folder is already empty.
TEST_F(Mem, EmptyingAFolderNeverFollowsALink) {
    ASSERT_EQ(utl_emptyDir(ram_.c_str()), 0);
    struct stat st{};
    EXPECT_EQ(stat(ram_.c_str(), &st), 0);
    EXPECT_EQ(ext_ramFsBytes(dirs_), 0u);
    EXPECT_EQ(rmdir(ram_.c_str()), 0);  // nothing left in it
    EXPECT_EQ(stat((root_ + "/big").c_str(), &st), 0);
    EXPECT_EQ(stat((root_ + "/uptime").c_str(), &st), 0);
    EXPECT_EQ(utl_emptyDir(ram_.c_str()), 0);
    symlink(root_.c_str(), (root_ + "/dl").c_str());
    EXPECT_EQ(utl_emptyDir((root_ + "/dl").c_str()), -1);  // the folder itself a link: refused
    EXPECT_EQ(stat((root_ + "/big").c_str(), &st), 0);
}

}  // namespace
