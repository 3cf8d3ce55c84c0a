/*
 * Checks values that are kept in small files, namely the line state, the audio path and the last
 * error, and values that are read from elsewhere, such as the load name and the memory use of a
 * process. The tests that need a file make their own directory under /tmp, point the library at a
 * path in it and pass null to drop that path again at the end. The path is global to the library,
 * so it has to be set before the first call that uses the file and dropped before the directory
 * goes.
 */
#include "mosk_line.h"
#include "mosk_misc.h"
#include "mosk_audiopath.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class LineState : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array. Only the path is set here: the record file does not exist yet, and the first
        // access has to cope with that.
        char tmpl[] = "/tmp/linestate_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/linestate";
        lineState_setPath(path_.c_str());
    }
    void TearDown() override {
        // The path is dropped before the file is removed, so that no later call uses it. rmdir
        // only succeeds on an empty directory, so a test that makes further files here has to
        // delete them.
        lineState_setPath(nullptr);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_, path_;
};

TEST_F(LineState, StartsEmptyAndKeepsWhatIsSet) {
    LineStateRecord r{};
    ASSERT_EQ(lineState_read(&r), 0);
    EXPECT_EQ(r.messageWaiting, 0u);
    EXPECT_STREQ(r.primaryNumber, "");
    // The indicator is a flag: any value but zero, here 7, reads back as 1.
    ASSERT_EQ(setMessageWaiting(7), 0);
    EXPECT_EQ(getMessageWaiting(), 1);
    ASSERT_EQ(setPrimaryLineNumber("4711", "Front desk"), 0);
    ASSERT_EQ(setMultiLineNumber(2, "4712"), 0);
    ASSERT_EQ(LD_setRingType(3), 0);
    ASSERT_EQ(lineState_read(&r), 0);
    EXPECT_STREQ(r.primaryNumber, "4711");
    EXPECT_STREQ(r.primaryName, "Front desk");
    EXPECT_STREQ(r.lineNumber[2], "4712");
    char dn[8] = "x";
    ASSERT_EQ(getPrimaryLineNumber(dn, sizeof dn), 0);
    EXPECT_STREQ(dn, "4711");
    // Room for two characters and the terminator. The number is cut to "47" and the call still
    // reports success, so a caller cannot tell from the result that digits are missing.
    char small[3];
    ASSERT_EQ(getPrimaryLineNumber(small, sizeof small), 0);
    EXPECT_STREQ(small, "47");
    ASSERT_EQ(setMessageWaiting(0), 0);
    EXPECT_EQ(getMessageWaiting(), 0);
}

TEST_F(LineState, CleanAllEmptiesNumbersButKeepsRingAndIndicator) {
    ASSERT_EQ(setPrimaryLineNumber("1", "n"), 0);
    ASSERT_EQ(setMultiLineNumber(0, "2"), 0);
    ASSERT_EQ(setMessageWaiting(1), 0);
    ASSERT_EQ(LD_setRingType(2), 0);
    // Only the numbers are emptied. The ring type and the message indicator share the record with
    // them and must survive.
    ASSERT_EQ(cleanAllLineNumber(), 0);
    LineStateRecord r{};
    ASSERT_EQ(lineState_read(&r), 0);
    EXPECT_STREQ(r.primaryNumber, "");
    EXPECT_STREQ(r.lineNumber[0], "");
    EXPECT_EQ(r.messageWaiting, 1u);
    EXPECT_EQ(LD_getRingType(), 2);
    // Re-reading the line data keeps a good record as it is.
    ASSERT_EQ(LD_reInit(0), 0);
    EXPECT_EQ(LD_getRingType(), 2);
}

TEST_F(LineState, LongTextsAreCutAndBadIndexesRefused) {
    std::string longNumber(100, '9');
    ASSERT_EQ(setPrimaryLineNumber(longNumber.c_str(), nullptr), 0);
    LineStateRecord r{};
    ASSERT_EQ(lineState_read(&r), 0);
    // The text is cut to the size of its field less one, which keeps the terminator in place. A
    // null name is stored as an empty one.
    EXPECT_EQ(strlen(r.primaryNumber), sizeof r.primaryNumber - 1);
    EXPECT_STREQ(r.primaryName, "");
    // Valid indexes end at LINE_STATE_LINES - 1, so this is the first one past the end.
    EXPECT_EQ(setMultiLineNumber(LINE_STATE_LINES, "1"), -1);
    EXPECT_EQ(setMultiLineButtonDef(LINE_STATE_LINES, 9), -1);
}

TEST_F(LineState, DamagedRecordIsMadeAfresh) {
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Seven bytes are far less than a record. The file must be replaced by a full one, which the
    // magic number and the file size below confirm.
    ASSERT_EQ(write(fd, "garbage", 7), 7);
    close(fd);
    ASSERT_EQ(LD_reInit(0), 0);
    LineStateRecord r{};
    ASSERT_EQ(lineState_read(&r), 0);
    EXPECT_EQ(r.magic, 0x54534e4cu);
    struct stat sb {};
    ASSERT_EQ(stat(path_.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, static_cast<off_t>(sizeof(LineStateRecord)));
}

TEST_F(LineState, LinkAtThePathIsNotFollowed) {
    std::string target = dir_ + "/target";
    // The target does not exist, so opening the path through the link for creation would make it.
    // The missing target afterwards proves that nothing was written through the link.
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    EXPECT_EQ(setMessageWaiting(1), -1);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

// Without prefsd's record there are no settings: not FIPS mode.
TEST(MoskMisc, FipsModeIsOffWithoutSettings) { EXPECT_EQ(getFipsMode(), 0); }

TEST(MoskMisc, NetworkResetHasNoManagerToAsk) { EXPECT_EQ(sendResetNetwork(), -1); }

// The running load's name is the head of the load history, cut to the caller's buffer; without a
// usable history (none, no name in brackets, a link) it is "unknown".
TEST(MoskMisc, LoadNameComesFromTheHeadOfTheHistory) {
    char tmpl[] = "/tmp/loadinfo_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, path = dir + "/loads.hist", other = dir + "/real.hist";
    ASSERT_EQ(lib_setLoadHistoryFile(path.c_str()), 0);
    struct Case {
        const char* what;
        const char* content;   // nullptr: no file; "@link": a link to a good history
        int size;
        int rc;
        const char* name;
    } cases[] = {
        {"a history", "[TERMA1.2-1-0-5.LOADS]\n  arch1\n\n", 64, 0, "TERMA1.2-1-0-5.LOADS"},
        {"cut to the buffer", "[TERMA1.2-1-0-5.LOADS]\n", 7, 0, "TERMA1"},
        {"no history", nullptr, 64, -1, "unknown"},
        {"no brackets", "TERMA1.2-1-0-5.LOADS\n", 64, -1, "unknown"},
        {"an empty name", "[]\n", 64, -1, "unknown"},
        {"no closing bracket on the line", "[TERMA1\n]\n", 64, -1, "unknown"},
        {"a link", "@link", 64, -1, "unknown"},
    };
    // In the row cut to the buffer, a size of 7 leaves six characters and the terminator:
    // "TERMA1". A closing bracket on the next line does not count as the end of the name.
    for (const Case& c : cases) {
        // The file or link of the row before must go first: writing through a leftover link would
        // change the other file, and symlink fails if the path exists.
        unlink(path.c_str());
        if (c.content && strcmp(c.content, "@link") == 0) {
            FILE* f = fopen(other.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs("[TERMA1.LOADS]\n", f);
            fclose(f);
            ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
        } else if (c.content) {
            FILE* f = fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(c.content, f);
            fclose(f);
        }
        char buf[64];
        // The filling shows that "unknown" is written with its terminator even when the call
        // returns -1.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(getCurrentLoadInfo(buf, c.size, 0), c.rc) << c.what;
        EXPECT_STREQ(buf, c.name) << c.what;
    }
    // With size 0 there is no room even for a terminator, so the byte must stay as it was.
    char one = 'x';
    EXPECT_EQ(getCurrentLoadInfo(&one, 0, 0), -1);
    EXPECT_EQ(one, 'x');
    EXPECT_EQ(getCurrentLoadInfo(nullptr, 10, 0), -1);
    EXPECT_EQ(lib_setLoadHistoryFile("relative/loads.hist"), -1);
    EXPECT_EQ(lib_setLoadHistoryFile(nullptr), 0);
    unlink(path.c_str());
    unlink(other.c_str());
    rmdir(dir.c_str());
}

// The resident size is this process's own VmRSS line; no process, pid 0 and
// a negative pid give 0.
TEST(MemUsage, ResidentKilobytesOfAProcess) {
    FILE* f = fopen("/proc/self/status", "r");
    ASSERT_NE(f, nullptr);
    char line[256];
    int own = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %d kB", &own) == 1)
            break;
    fclose(f);
    ASSERT_GT(own, 0);
    const int kb = getMemUsageByPid(getpid());
    // The resident size can change between the two readings, so a tenth either way and 64 kB more
    // are allowed. For 5000 kB that means 4500 to 5564.
    EXPECT_GE(kb, own * 9 / 10);
    EXPECT_LE(kb, own * 11 / 10 + 64);
    EXPECT_EQ(getMemUsageByPid(0), 0);
    EXPECT_EQ(getMemUsageByPid(-5), 0);
    EXPECT_EQ(getMemUsageByPid(0x3ffffff0), 0);   // above any pid_max
}

}  // namespace

namespace {

TEST(AudioPath, KeptForEveryCallerAndUnknownPathsRefused) {
    char tmpl[] = "/tmp/audiopath_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string file = std::string(tmpl) + "/audiopath";
    AUD_setAudioPathFile(file.c_str());
    // No file exists yet, and the handset is the path reported in that case.
    EXPECT_EQ(AUD_getAudioPath(), AUD_HANDSET);
    // No media server here: the path is kept, the event cannot be posted.
    EXPECT_EQ(AUD_setAudioPath(AUD_SPEAKER), -1);
    EXPECT_EQ(AUD_getAudioPath(), AUD_SPEAKER);
    // Both this refusal and the missing media server give -1, so only the next read shows the
    // difference: an unknown path is not stored and the speaker stays.
    EXPECT_EQ(AUD_setAudioPath(5), -1);
    EXPECT_EQ(AUD_getAudioPath(), AUD_SPEAKER);
    AUD_setAudioPathFile(nullptr);
    unlink(file.c_str());
    rmdir(tmpl);
}

}  // namespace

#include "mosk_lasterror.h"

namespace {

TEST(LastError, KeptAcrossCallsAndZeroWhileUnset) {
    char tmpl[] = "/tmp/lasterr_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string file = std::string(tmpl) + "/lasterr";
    SIG3_setLastErrorFile(file.c_str());
    // A first argument of 1 reads the stored value and ignores nothing else here but a 0; a first
    // argument of 0 stores the second argument and returns it. Before any store the read gives 0.
    EXPECT_EQ(SIG3_LastError(1, 0), 0u);
    EXPECT_EQ(SIG3_LastError(0, 481), 481u);
    EXPECT_EQ(SIG3_LastError(1, 0), 481u);
    EXPECT_EQ(SIG3_LastError(0, 531), 531u);
    EXPECT_EQ(SIG3_LastError(1, 0), 531u);
    SIG3_setLastErrorFile(nullptr);
    unlink(file.c_str());
    rmdir(tmpl);
}

}  // namespace
