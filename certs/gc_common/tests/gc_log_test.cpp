#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "gc_common.h"

namespace {

std::string readAll(FILE* f) {
    fflush(f);
    rewind(f);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

// The streams standing for standard output and error, and a log file.
class GcLog : public ::testing::Test {
protected:
    void SetUp() override {
        out_ = tmpfile();
        err_ = tmpfile();
        GC_setStdStreams(out_, err_);
        // One name per process: the same test may run at once in other build folders.
        logPath_ = ::testing::TempDir() + "gc_log_test." + std::to_string(getpid()) + ".log";
        remove(logPath_.c_str());
    }
    void TearDown() override {
        GC_closeLog();
        GC_setLogOptions(0, 0, 0);
        GC_setStdStreams(nullptr, nullptr);
        GC_setLogOptions(0, 0, 0);
        fclose(out_);
        fclose(err_);
        remove(logPath_.c_str());
    }
    void logEveryLevel() {
        for (int level = GC_DBUG; level <= GC_SYSL; ++level)
            GC_log("gc_main.c", 7, level, 0, GC_levelName(level));
    }
    std::string logFile() {
        FILE* f = fopen(logPath_.c_str(), "rb");
        if (!f) return "<none>";
        std::string s = readAll(f);
        fclose(f);
        return s;
    }
    FILE* out_ = nullptr;
    FILE* err_ = nullptr;
    std::string logPath_;
};

const char kDbug[] = "obtaincred: DBUG>     gc_main.c[0007]: DBUG\n\r";
const char kInfo[] = "obtaincred: INFO> INFO\n\r";
const char kWarn[] = "obtaincred: WARN>     gc_main.c[0007]: WARN\n\r";
const char kEror[] = "obtaincred: EROR>     gc_main.c[0007]: EROR\n\r";
const char kSysl[] = "obtaincred: SYSL> SYSL\n\r";

struct FilterCase {
    const char* name;
    int quiet, info, debug;
    bool logFile;
    std::string console;  // what standard output gets
    std::string file;     // what the log file gets
};

// Which levels reach the console and the log file under -q, -i, -d and -l.
TEST_F(GcLog, TheOptionsChooseWhichLevelsReachTheConsoleAndTheFile) {
    const std::string warnUp = std::string(kWarn) + kEror + kSysl;
    const std::string all = std::string(kDbug) + kInfo + warnUp;
    const FilterCase cases[] = {
        {"defaults", 0, 0, 0, false, warnUp, "<none>"},
        {"-i -d without a file", 0, 1, 1, false, warnUp, "<none>"},
        {"-q", 1, 1, 1, false, warnUp, "<none>"},
        {"-l -i -d", 0, 1, 1, true, all, all},
        {"-l only", 0, 0, 0, true, warnUp, warnUp},
        {"-q -l -i -d", 1, 1, 1, true, warnUp, all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        GC_setLogOptions(c.quiet, c.info, c.debug);
        ASSERT_EQ(GC_initLog(c.logFile ? logPath_.c_str() : "none"), 0);
        logEveryLevel();
        GC_closeLog();
        EXPECT_EQ(readAll(out_), c.console);
        EXPECT_EQ(logFile(), c.file);
        EXPECT_EQ(readAll(err_), "");
    }
}

// "stdout" as the log file writes each line once; "stderr" writes it there too.
TEST_F(GcLog, StdoutAndStderrAsTheLogFile) {
    GC_setLogOptions(0, 1, 0);
    ASSERT_EQ(GC_initLog("stdout"), 0);
    GC_log("gc_io.c", 1, GC_INFO, 0, "INFO");
    EXPECT_EQ(readAll(out_), kInfo);
    ASSERT_EQ(GC_initLog("stderr"), 0);
    GC_log("gc_io.c", 1, GC_INFO, 0, "INFO");
    EXPECT_EQ(readAll(err_), kInfo);
    EXPECT_EQ(readAll(out_), std::string(kInfo) + kInfo);
}

// A log file that cannot be opened fails the start.
TEST_F(GcLog, AnUnopenableLogFileFails) {
    EXPECT_EQ(GC_initLog("/nonexistent-dir/x.log"), 1);
}

// The status suffix, other levels' names (they pass only with a log set), and the pending text used once.
TEST_F(GcLog, StatusSuffixUnknownLevelAndPendingText) {
    GC_log("gc_key.c", 4, 9, 0, "dropped");
    ASSERT_EQ(GC_initLog("stdout"), 0);
    GC_log("gc_verify.c", 1234, GC_EROR, 0x71c, "bad");
    GC_log("gc_key.c", 5, 9, 0, "odd");
    GC_log("gc_key.c", 6, GC_SYSL, 0x71c, "sys");
    GC_fmtMsg("formatted %d <%s>", 42, "x");
    GC_log("gc_cmd.c", 2, GC_WARN, 0, nullptr);
    GC_log("gc_cmd.c", 3, GC_WARN, 0, nullptr);
    EXPECT_EQ(readAll(out_),
              "obtaincred: EROR>   gc_verify.c[1234]: bad : {0x071c}\n\r"
              "obtaincred: ???" "?>      gc_key.c[0005]: odd\n\r"
              "obtaincred: SYSL> sys\n\r"
              "obtaincred: WARN>      gc_cmd.c[0002]: formatted 42 <x>\n\r"
              "obtaincred: WARN>      gc_cmd.c[0003]: ?????\n\r");
}

// A long formatted text is cut to the pending buffer, the line to its own.
TEST_F(GcLog, LongTextsAreCutNotOverrun) {
    std::string big(3000, 'a');
    GC_fmtMsg("%s", big.c_str());
    GC_log("gc_io.c", 1, GC_WARN, 0, nullptr);
    GC_log("gc_io.c", 1, GC_WARN, 0, big.c_str());
    std::string out = readAll(out_);
    size_t first = out.find("\n\r");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(out.substr(0, first).size(), strlen("obtaincred: WARN>       gc_io.c[0001]: ") + 511);
    EXPECT_EQ(out.size() - first - 2, 1023u);
}

// 17 bytes give two rows, the second with 15 blank columns before its characters.
TEST_F(GcLog, HexDumpOfSeventeenBytes) {
    unsigned char data[17];
    for (int i = 0; i < 17; ++i) data[i] = (unsigned char)('A' + i);
    data[3] = 0x01;
    GC_initLog("stdout");
    GC_hexDump(nullptr, data, 0);
    GC_hexDump("Serial Number", data, 17);
    GC_hexDump(nullptr, data, 1);
    std::string blanks(15 * 3, ' ');
    EXPECT_EQ(readAll(out_),
              "<Serial Number> (17 bytes):\n\r"
              " 41 42 43 01 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50      [ABC.EFGHIJKLMNOP]\n\r"
              " 51" + blanks + "      [Q]\n\r"
              "<???" "?> (1 bytes):\n\r"
              " 41" + blanks + "      [A]\n\r");
}

// The version banner goes to standard output.
TEST_F(GcLog, VersionBanner) {
    GC_printVersion();
    EXPECT_EQ(readAll(out_),
              "\n\r obtaincred  Version: 1.0, built with <CertC-2.0.1/CryptoC-5.2.2>\n\r");
}

}  // namespace
