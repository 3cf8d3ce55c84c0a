/*
 * Checks the logging core stage by stage: cutting raw bytes into messages, formatting them,
 * parsing options, writing files with rotation and fallbacks, keeping a ring in memory, and
 * logging the core's own errors. The stages that only turn input into output are driven by tables
 * of cases. The ones that touch the disk run in a TempDir, so each test has its own directory. An
 * LkFile and a ring carry state from one call to the next, so in those tests the order of the
 * writes is part of what is checked.
 */
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lk_core.h"

namespace {

// A file that cannot be opened reads as an empty string, so a comparison with "" cannot tell a
// missing file from an empty one; exists() is used where that matters.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces whatever the file held. The tests use it to plant files that were there before the
// core's first write.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Gives each test a fresh directory and removes it afterwards. The fallback and error log settings
// are made through free functions, not through an object of the test, so TearDown sets them again
// before the directory they may point into is gone.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lkcore-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        lk_setFallbacks(nullptr, -1);
        syslogErr_setPath(nullptr);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string dir_;
};

// Runs lk_intake over the bytes and gathers what it delivers. The lambda captures nothing, so the
// vector reaches it through the ctx pointer; push_back copies each message, which lets the result
// outlive the callback.
std::vector<LkMessage> intake(const std::string& bytes) {
    std::vector<LkMessage> out;
    lk_intake(bytes.data(), bytes.size(),
              [](const LkMessage& m, void* ctx) {
                  static_cast<std::vector<LkMessage>*>(ctx)->push_back(m);
              },
              &out);
    return out;
}

}  // namespace

// A priority counts only as digits between < and >, up to 1023. With a number too large, as in
// <1024>, the prefix is dropped and 13 is used; with no digits or no closing bracket, the prefix
// stays in the text and 13 is used as well. A newline becomes a space, and other control
// characters become a caret pair, so bell (7) turns into ^G.
TEST(LkIntake, PriorityEscapesAndLimits) {
    struct Case {
        std::string in;
        int pri;
        std::string text;
    } cases[] = {
        {"<13>Dec 27 12:00:00 hello", 13, "Dec 27 12:00:00 hello"},
        {"<46>started", 46, "started"},
        {"<1024>big", 13, "big"},
        {"<99999999999>huge", 13, "huge"},
        {"no priority", 13, "no priority"},
        {"<abc>x", 13, "<abc>x"},
        {"<7", 13, "<7"},
        {"<3>two\nlines", 3, "two lines"},
        {"<3>bell\x07 tab\t del\x7f", 3, "bell^G tab^I del^?"},
    };
    for (const Case& c : cases) {
        auto got = intake(c.in);
        ASSERT_EQ(got.size(), 1u) << c.in;
        EXPECT_EQ(got[0].pri, c.pri) << c.in;
        EXPECT_EQ(got[0].text, c.text) << c.in;
    }
}

TEST(LkIntake, SplitsAtNulsAndCutsLongMessages) {
    // The length is given because the literal holds NULs that would otherwise end the string:
    // 3+5+2+3+6+1 = 20 bytes. The doubled NUL checks that an empty stretch yields no message.
    std::string two("<3>first\0\0<7>second\0", 20);
    auto got = intake(two);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "first");
    EXPECT_EQ(got[1].pri, 7);
    EXPECT_EQ(got[1].text, "second");

    // The limit of 1023 applies to the text after the priority, so none of it is spent on the
    // <13>.
    auto longOne = intake("<13>" + std::string(2000, 'x'));
    ASSERT_EQ(longOne.size(), 1u);
    EXPECT_EQ(longOne[0].text.size(), 1023u);

    // An escape that would pass the limit is left out whole.
    auto edge = intake(std::string(1022, 'y') + "\x01");
    // Byte 1 would be written as ^A, two characters, giving 1024. With only one place left the
    // pair is dropped, not halved.
    EXPECT_EQ(edge[0].text, std::string(1022, 'y'));
}

// A stamp is 15 characters plus a space. With the space the text after it is returned, even if
// empty; without it, or with a wrong separator inside the stamp, the string comes back unchanged.
TEST(LkIntake, SyslogStampIsDroppedOnlyWhenWholeAndFollowedByText) {
    EXPECT_STREQ(lk_stripStamp("Dec 27 12:00:00 hello"), "hello");
    EXPECT_STREQ(lk_stripStamp("Dec 27 12:00:00 "), "");
    EXPECT_STREQ(lk_stripStamp("Dec 27 12:00:00"), "Dec 27 12:00:00");  // 15: kept
    EXPECT_STREQ(lk_stripStamp("Dec 27 12-00:00 hello"), "Dec 27 12-00:00 hello");
    EXPECT_STREQ(lk_stripStamp("short"), "short");
}

// A priority is facility * 8 + level, so 13 is 1 * 8 + 5, user.notice, and 46 is 5 * 8 + 6,
// syslog.info. Facility 12 has no name here, so 97 is printed as the bare number in brackets, as
// is 1023.
TEST(LkFormat, FacilityAndPriorityNames) {
    struct Case {
        int pri;
        const char* text;
    } cases[] = {
        {13, "user.notice"},   {46, "syslog.info"},  {0, "kern.emerg"},
        {3, "kern.err"},       {12, "user.warning"}, {16 * 8 + 6, "local0.info"},
        {23 * 8 + 7, "local7.debug"}, {24 * 8, "mark.emerg"}, {10 * 8 + 2, "authpriv.crit"},
        {12 * 8 + 1, "<97>"},  {1023, "<1023>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lk_facPri(c.pri), c.text) << c.pri;
}

TEST(LkFormat, StampCarriesFourDigitMilliseconds) {
    // The expected text is in UTC, so the zone is fixed first; tzset makes the C library take up
    // the new TZ.
    setenv("TZ", "UTC", 1);
    tzset();
    timeval tv{};
    tv.tv_sec = 1798372800;  // 2026-12-27 12:00:00 UTC
    // Microseconds are cut to milliseconds and padded to four digits: 45,678 gives 0045. The later
    // 999,999 gives 0999, so there is no rounding up into the next second.
    tv.tv_usec = 45'678;
    EXPECT_EQ(lk_stamp(tv), "2026-12-27 12:00:00:0045");
    tv.tv_usec = 999'999;
    EXPECT_EQ(lk_stamp(tv), "2026-12-27 12:00:00:0999");
}

// The last argument of lk_localLine picks the short form, which leaves out host and priority. In
// the datagram an empty identifier takes its hyphen with it, and the whole datagram, priority
// included, is cut at 1024 bytes.
TEST(LkFormat, LocalLineAndRemoteDatagram) {
    EXPECT_EQ(lk_localLine("2026-12-27 12:00:00:0045", "handset", 13, "hello", false),
              "2026-12-27 12:00:00:0045 handset user.notice hello\n");
    EXPECT_EQ(lk_localLine("2026-12-27 12:00:00:0045", "handset", 13, "hello", true),
              "2026-12-27 12:00:00:0045 hello\n");
    EXPECT_EQ(lk_remoteDatagram(13, "QDN024D4B000001", "hello"), "<13> QDN024D4B000001-hello");
    EXPECT_EQ(lk_remoteDatagram(46, "", "hello"), "<46> hello");
    EXPECT_EQ(lk_remoteDatagram(13, "QDN0", std::string(2000, 'z').c_str()).size(), 1024u);
}

// Local logging is on by default, but -R alone turns it off and -L brings it back beside the
// remote. A ring size of 3 is not refused: the size stays at 16, while 8 is taken. A file count of
// 100, a size that is no number, port 0, an empty host, an unknown option and a stray word all
// fail.
TEST(LkOptions, Table) {
    struct Case {
        std::vector<const char*> args;
        bool ok;
        bool local, remote, ring;
        int ringKb, files, port;
    } cases[] = {
        {{"-n"}, true, true, false, false, 16, 1, 514},
        {{"-R", "10.0.0.2:1514"}, true, false, true, false, 16, 1, 1514},
        {{"-R", "10.0.0.2", "-L"}, true, true, true, false, 16, 1, 514},
        {{"-C"}, true, true, false, true, 16, 1, 514},
        {{"-C3"}, true, true, false, true, 16, 1, 514},
        {{"-C8"}, true, true, false, true, 8, 1, 514},
        {{"-b", "3", "-s", "0", "-S"}, true, true, false, false, 16, 3, 514},
        {{"-b", "100"}, false, 0, 0, 0, 0, 0, 0},
        {{"-s", "x"}, false, 0, 0, 0, 0, 0, 0},
        {{"-R", "h:0"}, false, 0, 0, 0, 0, 0, 0},
        {{"-R", ":514"}, false, 0, 0, 0, 0, 0, 0},
        {{"-q"}, false, 0, 0, 0, 0, 0, 0},
        {{"extra"}, false, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv{const_cast<char*>("logkeep")};
        for (const char* a : c.args)
            argv.push_back(const_cast<char*>(a));
        // The closing null follows the argv convention and is not counted, hence size() - 1 below.
        argv.push_back(nullptr);
        LkOptions o;
        std::string err;
        int rc = lk_parseOptions(static_cast<int>(argv.size() - 1), argv.data(), o, err);
        std::string what = c.args.empty() ? "" : c.args[0];
        ASSERT_EQ(rc == 0, c.ok) << what << ": " << err;
        // A refused command line must leave a message in err; its option values are not looked at,
        // so those columns are just zeros.
        if (!c.ok) {
            EXPECT_FALSE(err.empty());
            continue;
        }
        EXPECT_EQ(o.local, c.local) << what;
        EXPECT_EQ(o.remote, c.remote) << what;
        EXPECT_EQ(o.ring, c.ring) << what;
        EXPECT_EQ(o.ringKb, c.ringKb) << what;
        EXPECT_EQ(o.files, c.files) << what;
        EXPECT_EQ(o.remotePort, c.port) << what;
        EXPECT_EQ(o.markMinutes, 0);
    }
}

using LkWriter = TempDir;

TEST_F(LkWriter, RotatesPastTheLimitReplacingTheOlderFile) {
    LkFile f;
    f.path = dir_ + "/messages";
    f.limitBytes = 50 * 1024;
    f.files = 1;
    writeFile(f.path + ".0", "old rotated file\n");
    std::string line(99, 'a');
    line += '\n';  // 100 bytes
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(lk_fileWrite(f, line), LkWrite::Ok);
    // 51,200 bytes written: not above the limit yet.
    EXPECT_EQ(readFile(f.path + ".0"), "old rotated file\n");
    ASSERT_EQ(lk_fileWrite(f, line), LkWrite::Ok);  // 51,300
    ASSERT_EQ(lk_fileWrite(f, "next\n"), LkWrite::Ok);
    EXPECT_EQ(readFile(f.path + ".0").size(), 51'300u);
    EXPECT_EQ(readFile(f.path), "next\n");
    EXPECT_FALSE(exists(f.path + ".1"));
    struct stat st {};
    ASSERT_EQ(stat(f.path.c_str(), &st), 0);
    // The log can hold private text, so a file made by the writer is readable and writable by its
    // owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    lk_fileClose(f);
}

// The file on disk already holds 22 bytes against a limit of 10, so the first write rotates before
// it adds its line. Each file moves up one number, and the old .2 drops out because three rotated
// files are kept.
TEST_F(LkWriter, ThreeFilesShiftAndAnExistingFileCountsFromItsLength) {
    LkFile f;
    f.path = dir_ + "/messages";
    f.limitBytes = 10;
    f.files = 3;
    writeFile(f.path, "current file over ten\n");
    writeFile(f.path + ".0", "zero\n");
    writeFile(f.path + ".1", "one\n");
    writeFile(f.path + ".2", "two\n");
    ASSERT_EQ(lk_fileWrite(f, "new\n"), LkWrite::Ok);
    EXPECT_EQ(readFile(f.path), "new\n");
    EXPECT_EQ(readFile(f.path + ".0"), "current file over ten\n");
    EXPECT_EQ(readFile(f.path + ".1"), "zero\n");
    EXPECT_EQ(readFile(f.path + ".2"), "one\n");
    EXPECT_FALSE(exists(f.path + ".3"));
    lk_fileClose(f);
}

// With files = 0 there is no rotated name to move to, so a file over the limit is emptied and its
// old text is lost. A limit of 0 turns rotation off: 50 lines of 11 bytes stay together as 550.
TEST_F(LkWriter, NoFilesTruncatesAndNoLimitNeverRotates) {
    LkFile f;
    f.path = dir_ + "/messages";
    f.limitBytes = 10;
    f.files = 0;
    writeFile(f.path, "more than ten bytes\n");
    ASSERT_EQ(lk_fileWrite(f, "after\n"), LkWrite::Ok);
    EXPECT_EQ(readFile(f.path), "after\n");
    EXPECT_FALSE(exists(f.path + ".0"));
    lk_fileClose(f);

    LkFile g;
    g.path = dir_ + "/plain";
    g.limitBytes = 0;
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(lk_fileWrite(g, "0123456789\n"), LkWrite::Ok);
    EXPECT_EQ(readFile(g.path).size(), 550u);
    EXPECT_FALSE(exists(g.path + ".0"));
    lk_fileClose(g);
}

// The parent directory does not exist, so the file cannot be opened. A plain file plays the
// console and a pipe plays stderr; the pipe is reached only once the console cannot be opened
// either.
TEST_F(LkWriter, UnopenableFileFallsBackToConsoleThenStderrAndRetries) {
    LkFile f;
    f.path = dir_ + "/missing/messages";
    std::string console = dir_ + "/console";
    writeFile(console, "");
    lk_setFallbacks(console.c_str(), -1);
    EXPECT_EQ(lk_fileWrite(f, "to console\n"), LkWrite::Fallback);
    EXPECT_EQ(readFile(console), "to console\n");

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    lk_setFallbacks((dir_ + "/no/console").c_str(), p[1]);
    EXPECT_EQ(lk_fileWrite(f, "to stderr\n"), LkWrite::Fallback);
    char buf[128] = {};
    // The write end is still open in this process, so this read would block, not return 0, if
    // nothing had been written.
    ssize_t n = read(p[0], buf, sizeof buf - 1);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
              "Bummer, can't print: to stderr\n");
    close(p[0]);
    close(p[1]);

    // The next line tries the file again.
    ASSERT_EQ(mkdir((dir_ + "/missing").c_str(), 0755), 0);
    EXPECT_EQ(lk_fileWrite(f, "to file\n"), LkWrite::Ok);
    EXPECT_EQ(readFile(f.path), "to file\n");
    lk_fileClose(f);
}

// The segment is a 16-byte header and 40 bytes of data. Each message is stored with a newline,
// tail is where the next one goes and head is where the oldest starts. Equal head and tail mean
// empty, so the data can never fill all 40 bytes.
TEST(LkRing, WrapsAndMovesTheHeadPastOverwrittenMessages) {
    alignas(8) char seg[16 + 40] = {};
    lk_ringInit(seg, sizeof seg);
    auto* h = reinterpret_cast<LkRingHeader*>(seg);
    ASSERT_EQ(h->size, 40);
    EXPECT_EQ(lk_ringAppend(seg, "aaaaaaaaa"), 0);  // 10 bytes at 0
    EXPECT_EQ(lk_ringAppend(seg, "bbbbbbbbb"), 0);  // 10 at 10
    EXPECT_EQ(lk_ringAppend(seg, "ccccccccc"), 0);  // 10 at 20
    EXPECT_EQ(lk_ringDump(seg), "aaaaaaaaa\nbbbbbbbbb\nccccccccc\n");
    // 15 bytes at 30 wrap to 5: "a..." is overwritten, the head moves to "b".
    EXPECT_EQ(lk_ringAppend(seg, "dddddddddddddd"), 0);
    EXPECT_EQ(h->tail, 5);
    EXPECT_EQ(h->head, 10);
    EXPECT_EQ(lk_ringDump(seg), "bbbbbbbbb\nccccccccc\ndddddddddddddd\n");
    // Ending exactly on the head drops the oldest message rather than
    // reading as an empty ring.
    EXPECT_EQ(lk_ringAppend(seg, "eeee"), 0);  // 5 at 5: tail 10 == head
    EXPECT_EQ(h->head, 20);
    EXPECT_EQ(lk_ringDump(seg), "ccccccccc\ndddddddddddddd\neeee\n");
    // A message as long as the ring keeps only itself.
    EXPECT_EQ(lk_ringAppend(seg, std::string(60, 'f').c_str()), 0);
    // Only 39 bytes are usable, so the 60 characters are cut to 38 plus the newline.
    EXPECT_EQ(lk_ringDump(seg), std::string(38, 'f') + "\n");
}

// A head of 400 lies outside the 40 data bytes. The append returns 1 to tell that it reset the
// ring, and the new message is then the only content.
TEST(LkRing, CorruptPointersAreReset) {
    alignas(8) char seg[16 + 40] = {};
    lk_ringInit(seg, sizeof seg);
    auto* h = reinterpret_cast<LkRingHeader*>(seg);
    h->head = 400;
    EXPECT_EQ(lk_ringAppend(seg, "x"), 1);
    EXPECT_EQ(lk_ringDump(seg), "x\n");
}

TEST(LkRing, SharedRingIsPrivateAndRemoved) {
    LkShmRing r;
    const char* what = nullptr;
    ASSERT_EQ(lk_ringAttach(r, 4, kLkRingKey, &what), 0) << what;
    // Each line takes 26 bytes, so 300 of them make 7,800 and the ring of 4,080 wraps during the
    // loop.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(lk_ringWrite(r, "a line of the shared ring", &what), 0) << what;
    auto* h = static_cast<LkRingHeader*>(r.seg);
    EXPECT_EQ(h->size, 4 * 1024 - 16);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(r.shmId, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    semid_ds sd{};
    ASSERT_EQ(semctl(r.semId, 0, IPC_STAT, &sd), 0);
    EXPECT_EQ(sd.sem_perm.mode & 0777, 0600u);
    EXPECT_EQ(semctl(r.semId, 1, GETVAL), 0);  // lowered after each write
    // The id is copied first, so the last check does not depend on what lk_ringRemove leaves in r.
    // On Linux a removed segment lives on until its last detach, so the failing IPC_STAT shows
    // that it was detached too.
    int shmId = r.shmId;
    lk_ringRemove(r);
    EXPECT_LT(shmctl(shmId, IPC_STAT, &ds), 0);
}

using LkErrorLog = TempDir;

// The error text comes from errno at the time of the call, so errno is set just before each write.
// The call must also leave errno as it found it, since callers may still need it.
TEST_F(LkErrorLog, AppendsWithTheSystemErrorAndStartsAfreshPastTwoThousandBytes) {
    std::string path = dir_ + "/syslog_errors";
    syslogErr_setPath(path.c_str());
    errno = ENOENT;
    syslogErr_write("device_open(%s)", "/var/log/messages");
    EXPECT_EQ(errno, ENOENT);
    errno = EACCES;
    syslogErr_write("write()");
    EXPECT_EQ(readFile(path),
              "device_open(/var/log/messages)---> No such file or directory\n"
              "write()---> Permission denied\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // One byte past 2,000 makes the next write replace the file, so the planted text is gone, not
    // rotated.
    writeFile(path, std::string(2001, 'x'));
    errno = 0;
    syslogErr_write("select error");
    EXPECT_EQ(readFile(path), "select error---> Success\n");
}
