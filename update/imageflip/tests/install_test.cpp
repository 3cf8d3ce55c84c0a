// Installation: each entry kind into the test root and its journal line, the
// refusals that keep everything outside the root untouched, the flash copy
// and its locks, the runner, the device checks and the whole load under the
// upgrade handshake.
#include <fcntl.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "ifl_fixture.h"
#include "mosk_flash.h"

namespace {

std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The platform as a test sets it: no call, a battery that is enough.
struct Plat {
    // ExtPlatform takes plain functions, so the state is static and shared; reset() in SetUp keeps
    // one case's values from the next.
    static int chg, level, charger, call, sends, sleeps, upgradeRc;
    static void (*onSleep)(int);
    static int chargingStatus() { return chg; }
    static int batteryLevel() { return level; }
    static int chargerConnected() { return charger; }
    static int callActive() { return call; }
    static int sendUpgrade() {
        ++sends;
        // With an error set, no SIGCONT is sent: the request counts as tried but not delivered.
        if (upgradeRc)
            return upgradeRc;
        kill(getpid(), SIGCONT);  // counts only when the test made us "init"
        return 0;
    }
    static int sendOther() {
        ++sends;
        return 0;
    }
    static void sleepSec(unsigned) {
        // Counted before the hook runs, so the hook sees 1 at the first sleep and can change the
        // platform at a chosen second.
        ++sleeps;
        if (onSleep)
            onSleep(sleeps);
        // A millisecond stands for the second, long enough to give another process a turn.
        usleep(1000);
    }
    static void reset() {
        // Level 3 with no charger passes the battery check: with charging status 7 the lowest
        // level that passes is 2.
        chg = 7, level = 3, charger = 0, call = 0, sends = 0, sleeps = 0, upgradeRc = 0;
        onSleep = nullptr;
    }
};
int Plat::chg, Plat::level, Plat::charger, Plat::call, Plat::sends, Plat::sleeps, Plat::upgradeRc;
void (*Plat::onSleep)(int);
const ExtPlatform kStub = {Plat::chargingStatus, Plat::batteryLevel, Plat::chargerConnected,
                           Plat::callActive,     Plat::sendUpgrade,  Plat::sendOther,
                           Plat::sendOther,      Plat::sendOther,    Plat::sleepSec,
                           nullptr};

class Install : public IflTest {
protected:
    void SetUp() override {
        IflTest::SetUp();
        Plat::reset();
        ext_setPlatform(&kStub);
        // The stub's SIGCONT comes from this process, so this process has to count as init for the
        // wait to end.
        ext_setInitPid(getpid());
        li_ = jnl_newLoad("LOADX-9.1.2.LOADS");
    }
    void TearDown() override {
        jnl_freeLoad(li_);
        ext_setPlatform(nullptr);
        ext_setInitPid(1);
        IflTest::TearDown();
    }
    // Builds and reads an archive into the load.
    ArchiveInfo* archive(const std::string& name, const std::string& entries) {
        // The archive is built directly in the download folder, where upd_readArchive looks for
        // it, with the load id "ID-" plus its name. The returned pointer belongs to li_ and is
        // gone once that load is freed.
        build("var/fwdnld/" + name, R"("load_id": "ID-)" + name + R"(", "entries": [)" + entries + "]");
        ArchiveInfo* ai = jnl_addArchive(li_, name.c_str());
        EXPECT_EQ(upd_readArchive(ai), 0) << log();
        return ai;
    }
    std::string section(ArchiveInfo* ai) {
        char* buf = nullptr;
        size_t len = 0;
        FILE* fp = open_memstream(&buf, &len);
        jnl_writeSection(ai, fp);
        // The stream must be closed before buf and len are read, since only a flush or close sets
        // them.
        std::fclose(fp);
        std::string s(buf, len);
        std::free(buf);
        return s;
    }
    // Standard output of fn.
    template <class F>
    static std::string stdoutOf(F fn) {
        // Swaps the descriptor and not the stream, so output is caught however it is written. This
        // flush keeps earlier text out of the file; the one after fn() pushes its output there
        // before descriptor 1 is put back.
        std::fflush(stdout);
        char name[] = "/tmp/ifl-out.XXXXXX";
        int fd = mkstemp(name);
        int keep = dup(1);
        dup2(fd, 1);
        fn();
        std::fflush(stdout);
        dup2(keep, 1);
        close(keep);
        close(fd);
        std::string s = text(readFile(name));
        unlink(name);
        return s;
    }
    LoadInfo* li_ = nullptr;
};

// Types 8, 9 and 10 are a file, a link and a folder, action 1 deletes, and 7 stands for a type the
// installer does not know. Mode 416 is decimal for 0640.
TEST_F(Install, EachEntryKindIsInstalledAndJournalled) {
    writeFile(root_ + "/etc/old", "old");
    ArchiveInfo* ai = archive("a.sbn",
                              R"({"type": 8, "name": "/etc/motd", "text": "hello\n", "mode": 416},
                                 {"type": 8, "name": "/usr/share/z.txt", "text": "unpacked", "gzip": true},
                                 {"type": 9, "name": "/usr/lib/libx.so", "target": "libx.so.1"},
                                 {"type": 10, "name": "/audio/tones"},
                                 {"type": 8, "action": 1, "name": "/etc/old"},
                                 {"type": 7, "name": "/odd", "text": "?"})");
    // No entry here carries the defer flag, so the script is not opened and stays null.
    DeferCtx d{nullptr, 0};
    // The unknown type is only logged, and the archive as a whole still succeeds.
    ASSERT_EQ(upd_installArchive(ai, nullptr, &d), 0);
    EXPECT_EQ(text(readFile(root_ + "/etc/motd")), "hello\n");
    struct stat st{};
    ASSERT_EQ(stat((root_ + "/etc/motd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(text(readFile(root_ + "/usr/share/z.txt")), "unpacked") << "a gzip entry lands plain";
    EXPECT_NE(access((root_ + "/usr/share/z.txt.gz").c_str(), F_OK), 0);
    char link[64] = {};
    EXPECT_GT(readlink((root_ + "/usr/lib/libx.so").c_str(), link, sizeof link - 1), 0);
    EXPECT_STREQ(link, "libx.so.1");
    EXPECT_EQ(stat((root_ + "/audio/tones").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_NE(access((root_ + "/etc/old").c_str(), F_OK), 0);
    EXPECT_NE(log().find("Unknown file type 7 in /odd\n"), std::string::npos);
    EXPECT_NE(access((std::string(Cfg.dnldDir) + "/a.sbn").c_str(), F_OK), 0) << "the download is deleted";
    EXPECT_EQ(d.script, nullptr);

    std::string s = section(ai);
    char motd[128];
    // The expected line holds the checksum of the six installed bytes and the mode in hexadecimal:
    // 0640 is 000001A0.
    std::snprintf(motd, sizeof motd, "  FT_FILE %-25s %08X 00000000 00000000 000001A0 00000000\n", "/etc/motd",
                  jnl_checksum("hello\n", 6));
    EXPECT_NE(s.find(std::string("[a.sbn] [ID-a.sbn]\n") + motd), std::string::npos) << s;
    EXPECT_NE(s.find("  FT_LINK /usr/lib/libx.so          libx.so.1\n"), std::string::npos);
    EXPECT_NE(s.find("  FT_DIR  /audio/tones             \n"), std::string::npos);
    EXPECT_EQ(s.find("/etc/old"), std::string::npos) << "a delete is not journalled";
    // What was installed passes its own checks.
    EXPECT_EQ(jnl_verify(li_, 0), 0) << "the unknown type fails";
    EXPECT_NE(log().find("Unknown file type 7\n"), std::string::npos);
}

TEST_F(Install, AnIdenticalFileOrImageIsNotRewritten) {
    // Action 2 together with an unchanged file leads to "Skip" on the second pass; the image is
    // compared with the flash without any action being given.
    ArchiveInfo* ai = archive("a.sbn", R"({"type": 8, "action": 2, "name": "/etc/same", "text": "same"},
                                          {"type": 6, "name": "/velk", "image": {"length": 5000, "seed": 3}})");
    // upd_installArchive is called directly here, so the test lifts the lock on partition 5 itself
    // and sets it again.
    ProtectMtd(5, 0);
    ASSERT_EQ(upd_installArchive(ai, nullptr, nullptr), 0) << log();
    ProtectMtd(5, 1);
    struct stat before{};
    ASSERT_EQ(stat((root_ + "/etc/same").c_str(), &before), 0);
    auto flash = partition(5);
    std::string l = log();
    EXPECT_NE(l.find("Updating /etc/same\n"), std::string::npos);
    EXPECT_NE(l.find("Updating /velk\n"), std::string::npos);

    // Freeing the load also ends the old ai, so it is assigned again below. The archive has to be
    // built anew because the first install deleted the download.
    jnl_freeLoad(li_);
    li_ = jnl_newLoad("L");
    ai = archive("a.sbn", R"({"type": 8, "action": 2, "name": "/etc/same", "text": "same"},
                             {"type": 6, "name": "/velk", "image": {"length": 5000, "seed": 3}})");
    // Partition 5 stays locked: a rewrite would fail.
    ASSERT_EQ(upd_installArchive(ai, nullptr, nullptr), 0);
    l = log();
    EXPECT_NE(l.find("Skip /etc/same\n"), std::string::npos) << l;
    EXPECT_NE(l.find("Skip /velk\n"), std::string::npos);
    struct stat after{};
    ASSERT_EQ(stat((root_ + "/etc/same").c_str(), &after), 0);
    // The same inode number shows that no new file was put in place of the old one.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(partition(5), flash);
    // A skipped image still gets its checksum recorded, taken over its 5000 bytes and not over the
    // whole partition.
    EXPECT_EQ(ai->files.last->cksum, jnl_checksum(flash.data(), 5000));
}

// Flag 8 defers an entry when the main image runs and a DeferCtx is given: the live file stays as
// it is, and a script holds the commands that finish the job later.
TEST_F(Install, AFlaggedFileUnderTheMainImageWaitsInUpgtmpForTheScript) {
    mkdir((root_ + "/sbin").c_str(), 0755);
    writeFile(root_ + "/sbin/busy", "running", 0755);
    ArchiveInfo* ai = archive("a.sbn", R"({"type": 8, "flags": 8, "name": "/sbin/busy", "text": "new", "mode": 493},
                                          {"type": 9, "flags": 8, "name": "/lib/l'q", "target": "it's"},
                                          {"type": 10, "flags": 8, "name": "/newdir"},
                                          {"type": 8, "flags": 8, "action": 1, "name": "/gone"})");
    DeferCtx d{nullptr, 0};
    ASSERT_EQ(upd_installArchive(ai, nullptr, &d), 0) << log();
    ASSERT_NE(d.script, nullptr);
    // The installer leaves the script open for the caller, and it must be closed before its text
    // can be read back.
    std::fclose(d.script);
    EXPECT_EQ(text(readFile(root_ + "/sbin/busy")), "running");
    EXPECT_EQ(text(readFile(root_ + "/upgtmp/0")), "new");
    EXPECT_NE(access((root_ + "/newdir").c_str(), F_OK), 0);
    // Only the file has content to park, as upgtmp/0. The link, the folder and the delete are
    // plain commands in the script and use no number.
    EXPECT_EQ(d.counter, 1);
    // Every path is put in single quotes. A quote inside one ends the quoting, adds an escaped
    // quote and opens it again, so l'q becomes l'\''q and cannot break the command. The target is
    // removed before the move or link.
    EXPECT_EQ(text(readFile(Cfg.scriptPath)),
              "#!/bin/nash --force\n\n"
              "mkdir -p '/sysroot/sbin'\nrm -rf '/sysroot/sbin/busy'\nmv -f '/sysroot/upgtmp/0' '/sysroot/sbin/busy'\n"
              "mkdir -p '/sysroot/lib'\nrm -rf '/sysroot/lib/l'\\''q'\nln -s 'it'\\''s' '/sysroot/lib/l'\\''q'\n"
              "mkdir -p '/sysroot/newdir'\n"
              "rm -rf '/sysroot/gone'\n");
}

// Type 5 goes to partition 4 and type 6 to partition 5. While the recovery image runs, its own
// partition 4 is skipped, and the image is not even unpacked into the work folder.
TEST_F(Install, UnderTheRecoveryImageTheRecoveryPartitionIsNeverWritten) {
    Cfg.osMode = 1;
    ArchiveInfo* ai = archive("a.sbn", R"({"type": 5, "name": "/velkr", "image": {"length": 4000, "seed": 1}},
                                          {"type": 6, "name": "/velk", "image": {"length": 4000, "seed": 2}},
                                          {"type": 8, "flags": 8, "name": "/etc/now", "text": "direct"})");
    auto rec = partition(4);
    DeferCtx d{nullptr, 0};
    ASSERT_EQ(upd_installArchive(ai, nullptr, &d), 0) << log();
    EXPECT_EQ(partition(4), rec);
    EXPECT_NE(access((std::string(Cfg.workDir) + "/velkr").c_str(), F_OK), 0);
    auto main = partition(5);
    auto img = readFile(root_ + "/var/fwdnld/a.sbn");  // deleted: compare by checksum
    // The main image is the second entry, after /velkr; the first 4000 bytes of the flash must
    // have the checksum recorded for it.
    EXPECT_EQ(jnl_checksum(main.data(), 4000), ai->files.first->next->cksum);
    EXPECT_EQ(text(readFile(root_ + "/etc/now")), "direct") << "no deferral under the recovery image";
    EXPECT_EQ(d.script, nullptr);
}

// The first entry is a link that really is installed and leads out of the root. The next four try
// to write a file, a folder and a link and to delete a file through it, and each must fail. The
// last entry shows that the archive goes on after them.
TEST_F(Install, AnEntryUnderAnInstalledLinkFailsAndNothingLandsOutside) {
    std::string outside = dir_ + "/outside-" + std::to_string(getpid());
    mkdir(outside.c_str(), 0755);
    ArchiveInfo* ai = archive("a.sbn", R"({"type": 9, "name": "/esc", "target": ")" + outside + R"("},
                                          {"type": 8, "name": "/esc/planted", "text": "x"},
                                          {"type": 10, "name": "/esc/dir"},
                                          {"type": 9, "name": "/esc/l", "target": "/etc"},
                                          {"type": 8, "action": 1, "name": "/esc/victim"},
                                          {"type": 8, "name": "/etc/fine", "text": "ok"})");
    writeFile(outside + "/victim", "keep");
    // Failed entries do not change the result; they show in keepDownloads, which keeps the archive
    // from being deleted.
    ASSERT_EQ(upd_installArchive(ai, nullptr, nullptr), 0);
    EXPECT_EQ(text(readFile(root_ + "/etc/fine")), "ok") << "the archive goes on";
    EXPECT_NE(access((outside + "/planted").c_str(), F_OK), 0);
    EXPECT_NE(access((outside + "/dir").c_str(), F_OK), 0);
    EXPECT_NE(access((outside + "/l").c_str(), F_OK), 0);
    EXPECT_EQ(text(readFile(outside + "/victim")), "keep");
    EXPECT_EQ(Cfg.keepDownloads, 1) << "a failed entry keeps the download";
    EXPECT_EQ(access((std::string(Cfg.dnldDir) + "/a.sbn").c_str(), F_OK), 0);
    std::string cmd = "rm -rf " + outside;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(Install, TheRunnerTakesAnArgumentVectorAndOnlyItsCommands) {
    mkdir((root_ + "/keep").c_str(), 0755);
    // If the runner split this at the space, rm would also get the path of keep and delete it. As
    // one argument it names nothing that exists, and rm -rf still returns 0.
    std::string twoWords = root_ + "/x " + root_ + "/keep";
    const char* rm[] = {"rm", "-rf", twoWords.c_str(), nullptr};
    EXPECT_EQ(utl_run(rm), 0);
    EXPECT_EQ(access((root_ + "/keep").c_str(), F_OK), 0) << "one argument, never re-split";
    const char* sh[] = {"sh", "-c", "true", nullptr};
    // The command is refused by its name, so even a harmless "true" does not run.
    EXPECT_EQ(utl_run(sh), -1);
    EXPECT_NE(log().find("Unknown command sh\n"), std::string::npos);
    std::string missing = root_ + "/none/a";
    const char* mv[] = {"mv", missing.c_str(), (root_ + "/b").c_str(), nullptr};
    EXPECT_NE(utl_run(mv), 0);
}

// kPartSize is 4 blocks of 0x10000, or 262144 bytes. An image of that length is copied; one of
// 262145 bytes is refused before the flash changes, as the later comparison with the first image
// shows.
TEST_F(Install, AnImageFillingThePartitionFitsAndOneByteMoreDoesNot) {
    std::string exact = image("exact", kPartSize, 5);
    std::string over = image("over", kPartSize + 1, 5);
    ASSERT_EQ(ProtectMtd(5, 0), 0);
    std::vector<std::pair<int, uint32_t>> seen;
    // A lambda without captures can serve as a plain callback, so the list is passed through ctx.
    auto cb = [](void* ctx, int kind, uint32_t n, uint32_t, const char*) {
        static_cast<std::vector<std::pair<int, uint32_t>>*>(ctx)->push_back({kind, n});
    };
    std::string out = stdoutOf([&] { EXPECT_EQ(utl_copyToMtd(exact.c_str(), "/dev/mtd/5", cb, &seen), 0); });
    EXPECT_EQ(partition(5), readFile(exact));
    // Kind 0 counts erased blocks from 1 to 4, kind 1 counts written bytes in steps of 8192, and
    // the last call is kind 2 with the full length.
    EXPECT_EQ(seen.front(), (std::pair<int, uint32_t>{0, 1}));
    EXPECT_EQ(seen[3], (std::pair<int, uint32_t>{0, 4}));
    EXPECT_EQ(seen[4], (std::pair<int, uint32_t>{1, 8192}));
    EXPECT_EQ(seen.back(), (std::pair<int, uint32_t>{2, kPartSize}));
    out = stdoutOf([&] { EXPECT_EQ(utl_copyToMtd(over.c_str(), "/dev/mtd/5", nullptr, nullptr), -1); });
    EXPECT_EQ(out, over + " won't fit into /dev/mtd/5!\n");
    ASSERT_EQ(ProtectMtd(5, 1), 0);

    // Locked: the erase fails and the flash keeps what it held.
    std::string other = image("other", 3000, 9);
    out = stdoutOf([&] { EXPECT_EQ(utl_copyToMtd(other.c_str(), "/dev/mtd/5", nullptr, nullptr), -1); });
    EXPECT_NE(out.find("Error while erasing blocks 0x00000000-0x00010000 on /dev/mtd/5"), std::string::npos) << out;
    EXPECT_EQ(partition(5), readFile(exact));
    // The flash model has only partitions 4 and 5, so opening 3 fails before any erase.
    out = stdoutOf([&] { EXPECT_EQ(utl_copyToMtd(other.c_str(), "/dev/mtd/3", nullptr, nullptr), -1); });
    EXPECT_EQ(out, "open(/dev/mtd/3) fail\n");
}

// The result is 0 when the battery will do, 1 when it will not but the charger is connected, and
// -1 when it will not and there is no charger. With status 7, level 1 is too low and 2 is enough;
// with 8 or 10 even level 5 does not help.
TEST_F(Install, BatteryAndCallChecksFollowTheImage) {
    struct Row {
        int chg, level, charger, want;
    } rows[] = {{7, 1, 0, -1}, {7, 1, 1, 1}, {7, 2, 0, 0}, {2, 5, 0, 0}, {9, 2, 0, 0}, {8, 5, 0, -1}, {10, 5, 1, 1}};
    for (const Row& r : rows) {
        Plat::chg = r.chg, Plat::level = r.level, Plat::charger = r.charger;
        EXPECT_EQ(ext_batteryCheck(), r.want) << r.chg << " " << r.level << " " << r.charger;
    }
    EXPECT_NE(log().find("Battery low(1) for firmware update\n"), std::string::npos);
    Plat::call = 1;
    EXPECT_EQ(ext_callActive(), 1);
    // From here the recovery image is assumed: the call stub still answers 1 and the battery is
    // set low, yet both checks must come back with 0.
    Cfg.osMode = 1;
    EXPECT_EQ(ext_callActive(), 0);
    Plat::chg = 7, Plat::level = 1, Plat::charger = 0;
    EXPECT_EQ(ext_batteryCheck(), 0) << "the recovery image does not ask";
    Plat::sends = 0;
    EXPECT_EQ(ext_initRequest(EXT_INIT_UPGRADING), 0);
    EXPECT_EQ(ext_initRequest(EXT_INIT_RESTART), 0);
    EXPECT_EQ(Plat::sends, 0) << "no init request under the recovery image";
    // The request is remembered although nothing was sent.
    EXPECT_EQ(ext_lastInitRequest(), EXT_INIT_RESTART);
}

// A child process plays init. It signals once too early, reports that with "b", waits for "g" and
// signals again, and only this last signal may end the wait.
TEST_F(Install, OnlyInitsSigcontAfterTheRequestEndsTheWait) {
    ASSERT_EQ(ext_initRequest(EXT_INIT_RESET), 0);  // the handler is in place
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    pid_t parent = getpid();
    pid_t init = fork();
    if (init == 0) {
        char c;
        kill(parent, SIGCONT);  // before the request
        (void)!write(fromChild[1], "b", 1);
        (void)!read(toChild[0], &c, 1);
        kill(parent, SIGCONT);
        // _exit leaves without the test's destructors or a second flush of buffers copied by the
        // fork.
        _exit(0);
    }
    // From now on only the child's signals count. SetUp had made the test itself init, and then
    // the stub's own SIGCONT would end the wait at once.
    ext_setInitPid(init);
    char c;
    ASSERT_EQ(read(fromChild[0], &c, 1), 1);
    // Gives the early SIGCONT time to arrive before the request is made.
    usleep(50000);
    // The hook is a plain function pointer, so its lambda cannot capture and reads the descriptor
    // from a static.
    static int wake;
    wake = toChild[1];
    // Our own SIGCONT (the stand-in send) and the early one do not count;
    // the third second of waiting lets "init" answer.
    Plat::onSleep = [](int n) {
        if (n == 3)
            (void)!write(wake, "g", 1);
    };
    EXPECT_EQ(ext_initRequest(EXT_INIT_UPGRADING), 0);
    EXPECT_GE(Plat::sleeps, 3);
    std::string l = log();
    EXPECT_NE(l.find("Sending INIT_UPGRADING\n"), std::string::npos);
    EXPECT_NE(l.find("Waiting for SIGCONT ...\n"), std::string::npos);
    waitpid(init, nullptr, 0);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
        close(fd);

    // The stub now returns 11 and sends no signal. The caller must get that code without a single
    // sleep, or it would wait for an answer that cannot come.
    Plat::upgradeRc = 11;
    Plat::sleeps = 0;
    EXPECT_EQ(ext_initRequest(EXT_INIT_UPGRADING), 11) << "an unsent request ends the wait with its error";
    EXPECT_EQ(Plat::sleeps, 0);
}

TEST_F(Install, ALoadIsInstalledSealedAndBothPartitionsWritten) {
    archive("core.sbn", R"({"type": 8, "name": "/etc/motd", "text": "v2"},
                           {"type": 6, "name": "/velk", "image": {"length": 70000, "seed": 4}},
                           {"type": 5, "name": "/velkr", "image": {"length": 9000, "seed": 5}},
                           {"type": 8, "flags": 8, "name": "/sbin/init", "text": "new init"})");
    std::vector<int> events;
    // The progress callback has no context argument, so the lambda reaches the list through a
    // static pointer.
    static std::vector<int>* ev;
    ev = &events;
    ifl_setProgress([](int e, int, uint32_t) { ev->push_back(e); });
    // An older history has to be there to show that the finished journal takes its place.
    writeFile(Cfg.histPath, "[OLD]\n\n");
    ASSERT_EQ(upd_installLoad(li_), 0) << log();
    ifl_setProgress(nullptr);
    EXPECT_EQ(access(Cfg.jrnlPath, F_OK), -1) << "renamed over the history";
    EXPECT_EQ(jnl_sealOk(Cfg.histPath), 1);
    char cur[64];
    jnl_currentLoad(Cfg.histPath, cur, sizeof cur);
    EXPECT_STREQ(cur, "LOADX-9.1.2.LOADS");
    auto p5 = partition(5), p4 = partition(4);
    LoadInfo* hist = parse_load_info(Cfg.histPath, nullptr, 0);
    ASSERT_NE(hist, nullptr);
    ASSERT_EQ(hist->count, 1);
    // The deferred /sbin/init is journalled with the other three, although it is not in place yet.
    EXPECT_EQ(hist->first->files.count, 4);
    Cfg.osMode = 0;
    // /sbin/init waits for the recovery image: its check fails until then.
    EXPECT_EQ(jnl_verify(hist, 0), 0);
    EXPECT_NE(log().find("FILE /sbin/init not ok"), std::string::npos);
    FileInfo* k = jnl_findFile(hist->first, "/velk");
    EXPECT_EQ(jnl_checkImage(k), 1);
    EXPECT_EQ(jnl_checkImage(jnl_findFile(hist->first, "/velkr")), 1);
    // The recovery image is 9000 bytes long, so index 9000 is the first byte after it and must
    // still read as erased.
    EXPECT_EQ(p4[9000], 0xFF);
    jnl_freeLoad(hist);
    EXPECT_EQ(events.front(), 5) << "the start, with the charger flag";
    EXPECT_NE(std::find(events.begin(), events.end(), 6), events.end());
    EXPECT_EQ(events.back(), 7);
    std::string script = text(readFile(Cfg.scriptPath));
    // The last command removes the folder of parked files; it has to come last because the moves
    // before it take their files from there.
    EXPECT_EQ(script.substr(script.rfind("\nrm") + 1), "rm -rf /sysroot/upgtmp\n");
    struct stat st{};
    ASSERT_EQ(stat(Cfg.scriptPath, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Locked again after the writes.
    EXPECT_EQ(utl_copyToMtd(Cfg.histPath, "/dev/mtd/5", nullptr, nullptr), -1);
    // The signal setting belongs to the process, so it is put back to the default for the cases
    // that follow.
    signal(SIGTERM, SIG_DFL);
}

TEST_F(Install, AFailedRequestChangesNothingAndAMissingArchiveLeavesTheJournal) {
    archive("core.sbn", R"({"type": 8, "name": "/etc/motd", "text": "v2"})");
    writeFile(Cfg.histPath, "[OLD]\n\n");
    // The request is refused before anything is written, so there is neither a journal nor an
    // installed file, and the code 22 comes back unchanged.
    Plat::upgradeRc = 22;
    EXPECT_EQ(upd_installLoad(li_), 22);
    EXPECT_NE(access(Cfg.jrnlPath, F_OK), 0);
    EXPECT_NE(access((root_ + "/etc/motd").c_str(), F_OK), 0);
    Plat::upgradeRc = 0;
    // The archive is only added to the load and never built, so the install gets through core.sbn
    // and then stops with ENOENT. The journal stays behind and names the load, which is how an
    // interrupted update is recognised.
    jnl_addArchive(li_, "missing.sbn");
    EXPECT_EQ(upd_installLoad(li_), ENOENT);
    char name[128];
    EXPECT_EQ(jnl_interruptedLoad(name, sizeof name), 0);
    EXPECT_STREQ(name, "LOADX-9.1.2.LOADS");
    EXPECT_EQ(text(readFile(Cfg.histPath)), "[OLD]\n\n") << "the history is kept";
    signal(SIGTERM, SIG_DFL);
}

TEST_F(Install, ALowBatteryOrACallHoldsTheUpdateBack) {
    archive("core.sbn", R"({"type": 10, "name": "/d"})");
    Plat::call = 1;
    Plat::chg = 7, Plat::level = 1;
    // The waits come one after the other. The call ends in the second sleep; then the battery at
    // level 1 holds the update until the charger appears in the fourth, which makes four sleeps in
    // all.
    Plat::onSleep = [](int n) {
        if (n == 2)
            Plat::call = 0;
        if (n == 4)
            Plat::charger = 1;
    };
    ASSERT_EQ(upd_installLoad(li_), 0);
    EXPECT_EQ(Plat::sleeps, 4);
    std::string l = log();
    EXPECT_NE(l.find("Line is busy. Waiting ......\n"), std::string::npos);
    EXPECT_NE(l.find("Battery low. Waiting ......\n"), std::string::npos);
    EXPECT_NE(l.find("phrase 7996 (255)\n"), std::string::npos);
    signal(SIGTERM, SIG_DFL);
}

TEST_F(Install, TheFipsFlagSegmentIsRootsOnly) {
    ASSERT_EQ(fw_setFIPSModeStatus(1), 0);
    // Size and flags without IPC_CREAT only look the segment up, so this fails unless
    // fw_setFIPSModeStatus has made it under the same key.
    int id = shmget(ftok("/tmp", 'k'), 4, 0);
    ASSERT_GE(id, 0);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    // Opens the segment to everyone, as if another program had made it first; the next call must
    // set the mode back to 0600 and store the new flag.
    ds.shm_perm.mode = 0666;
    shmctl(id, IPC_SET, &ds);
    ASSERT_EQ(fw_setFIPSModeStatus(0), 0);
    shmctl(id, IPC_STAT, &ds);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u) << "a segment found open is closed";
    auto* p = static_cast<uint8_t*>(shmat(id, nullptr, SHM_RDONLY));
    EXPECT_EQ(p[0], 0);
    shmdt(p);
    // A shared segment outlives the process, so it is removed here and the next run starts without
    // one.
    shmctl(id, IPC_RMID, nullptr);
}

}  // namespace
