// The enrolment's run loop over scripted run results on a virtual clock, and
// the packing of the certificate area with the real squashfs tools onto a
// partition file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gc_common.h"
#include "gc_http.h"
#include "gc_key.h"
#include "gc_main.h"

namespace {

// Virtual milliseconds: time moves when fakeSleep or scriptedMain adds to it or a test sets it, so
// run lengths come out exact and no test really waits.
int64_t gNowMs = 0;
int64_t fakeNow() { return gNowMs; }
void fakeSleep(int64_t ms) { gNowMs += ms; }
const GcClock kVirtual = {fakeNow, fakeSleep};

// results and seconds are read with the same index, so both need the same length; cleanStarts is
// filled in by the runs themselves.
struct Script {
    std::vector<int> results;
    std::vector<int> seconds;  // each run's length
    std::vector<int> cleanStarts;
    size_t next = 0;
};
Script gScript;

// Stands in for one enrolment run. In the scripts 2 means enrolled, 0 verified, and other values a
// failure.
int scriptedMain(const char*, const char*, int, const char*, int cleanStart) {
    // Recorded before the end-of-script check, so a surplus run still shows up as an extra entry
    // although next stays put.
    gScript.cleanStarts.push_back(cleanStart);
    if (gScript.next >= gScript.results.size())
        return 1;  // a run more than scripted
    // The clock moves before the result is returned, so the loop sees the run's length as a
    // difference: 40 takes 5000 ms to 45000 ms, a 40 second run.
    gNowMs += gScript.seconds[gScript.next] * 1000LL;
    return gScript.results[gScript.next++];
}
int postNothing(const char*) { return 0; }

std::string readAll(FILE* f) {
    std::string s;
    // The stream was last written to, and C requires a repositioning call before reading from it;
    // this also starts the read at the first byte.
    rewind(f);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    return s;
}

struct LoopCase {
    const char* name;
    int numCerts;
    int cleanStart;
    std::vector<int> results;
    std::vector<int> seconds;
    std::vector<int> cleanStarts;  // as each run was given it
    int tries, successes, failures;
    // Whole seconds over successful runs. With no success, minTime keeps its starting value of
    // 999999 and the others stay 0.
    int64_t thisTime, minTime, maxTime, avgTime;
    int exitStatus;
};

class GcRunLoop : public ::testing::Test {
protected:
    void SetUp() override {
        out_ = tmpfile();
        ASSERT_NE(out_, nullptr);
        GC_setStdStreams(out_, out_);
        GC_setLogOptions(0, 0, 0);
        GC_setClock(&kVirtual);
        GC_setGuiPoster(postNothing);
        // The stop flag outlives a test, and one left set would keep the loop from starting its
        // first run.
        GC_clearStop();
    }
    void TearDown() override {
        GC_setClock(nullptr);
        GC_setGuiPoster(nullptr);
        // The log must let go of out_ before it is closed, or later output would go to a closed
        // stream.
        GC_setStdStreams(nullptr, nullptr);
        fclose(out_);
    }
    FILE* out_ = nullptr;
};

// The run loop counts tries, successes and failures, times the successful
// runs, verifies once the requested number is installed, and exits with the
// last run's outcome.
TEST_F(GcRunLoop, ResultSequences) {
    // A run returning 0 or the verify pass is not counted as a try. The verify pass follows when
    // tries reach numCerts and the last one succeeded, and gets cleanStart 0. In "a failure among
    // them" the failed 5 second run counts as a try but not in the times: (10 + 30) / 2 = 20. In
    // "last try fails" no verify pass follows, and the exit status is 1.
    const LoopCase cases[] = {
        {"enrol then verify", 1, 0, {2, 0}, {40, 1}, {0, 0}, 1, 1, 0, 40, 40, 40, 40, 0},
        {"clean start then verify", 1, 1, {2, 0}, {40, 1}, {1, 0}, 1, 1, 0, 40, 40, 40, 40, 0},
        {"three enrolments", 3, 1, {2, 2, 2, 0}, {10, 20, 33, 1}, {1, 1, 1, 0}, 3, 3, 0, 33, 10, 33, 21, 0},
        {"a failure among them", 3, 1, {2, 1, 2, 0}, {10, 5, 30, 1}, {1, 1, 1, 0}, 3, 2, 1, 30, 10, 30, 20, 0},
        {"last try fails", 2, 1, {2, 1}, {10, 5}, {1, 1}, 2, 1, 1, 10, 10, 10, 10, 1},
        {"one failure", 1, 0, {1}, {7}, {0}, 1, 0, 1, 0, 999999, 0, 0, 1},
        {"packing failure", 2, 1, {256, 2, 0}, {3, 12, 1}, {1, 1, 0}, 2, 1, 1, 12, 12, 12, 12, 0},
        {"verified at once", 1, 0, {0}, {2}, {0}, 0, 0, 0, 0, 999999, 0, 0, 0},
        {"verify pass fails", 1, 0, {2, 1}, {9, 1}, {0, 0}, 1, 1, 0, 9, 9, 9, 9, 1},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.name);
        gScript = Script{c.results, c.seconds, {}, 0};
        // A start other than zero makes a time taken from the absolute clock, not from a
        // difference, fail the comparison.
        gNowMs = 5000;
        GC_args args{0, c.numCerts, c.cleanStart, 0, 0, 0, nullptr, "stdout", nullptr};
        GC_runStats st{};
        EXPECT_EQ(GC_runLoop(&args, scriptedMain, &st), c.exitStatus);
        EXPECT_EQ(gScript.cleanStarts, c.cleanStarts);
        // Together with cleanStarts this shows that the loop made exactly the scripted runs, none
        // fewer and none more.
        EXPECT_EQ(gScript.next, c.results.size());
        EXPECT_EQ(st.tries, c.tries);
        EXPECT_EQ(st.successes, c.successes);
        EXPECT_EQ(st.failures, c.failures);
        EXPECT_EQ(st.thisTime, c.thisTime);
        EXPECT_EQ(st.minTime, c.minTime);
        EXPECT_EQ(st.maxTime, c.maxTime);
        EXPECT_EQ(st.avgTime, c.avgTime);
    }
}

// The summary prints its lines as written, the minimum never above the
// maximum (no successful run yet), and the remaining tries.
TEST_F(GcRunLoop, SummaryLines) {
    // One failed run of 7 seconds: it adds to numFailure, yet thisTime prints 0 because failures
    // are not timed. The minimum is still 999999 internally and prints as 0, held down to the
    // maximum.
    gScript = Script{{1}, {7}, {}, 0};
    GC_args args{0, 1, 0, 0, 0, 0, "/etc/gc.cfg", nullptr, nullptr};
    GC_runStats st{};
    EXPECT_EQ(GC_runLoop(&args, scriptedMain, &st), 1);
    const std::string text = readAll(out_);
    // Compared as one block, so the order of the lines, their spacing and the \n\r endings all
    // count.
    const char* want =
        "\n\r  ----------- RUN STAT SUMMARY -----------\n\r\n\r"
        "     cfg file   : /etc/gc.cfg\n\r"
        "     log file   : none\n\r\n\r"
        "     key length : 2048 bits -- config file could override\n\r\n\r"
        "     try count  : 1\n\r"
        "     remaining  : 0\n\r"
        "     numSuccess : 0\n\r"
        "     numFailure : 1\n\r\n\r"
        "     thisTime   : 0 sec\n\r"
        "     minTime    : 0 sec\n\r"
        "     maxTime    : 0 sec\n\r"
        "     avgTime    : 0 sec\n\r\n\r"
        "  ----------------------------------------\n\r";
    EXPECT_NE(text.find(want), std::string::npos) << text;
    EXPECT_NE(text.find("main: FAILED, giving up after 0 retries..."), std::string::npos);
}

// A noted stop ends the loop after the run it interrupted, as a failure.
TEST_F(GcRunLoop, StopEndsTheLoop) {
    gScript = Script{{1, 2, 0}, {1, 1, 1}, {}, 0};
    // The flag is set before the loop begins, so no scripted run is started, cleanStarts stays
    // empty and the result is 1.
    GC_requestStop();
    GC_args args{0, 3, 1, 0, 0, 0, nullptr, nullptr, nullptr};
    GC_runStats st{};
    EXPECT_EQ(GC_runLoop(&args, scriptedMain, &st), 1);
    EXPECT_TRUE(gScript.cleanStarts.empty());
    // Cleared here as well because GcPack's SetUp does not reset the flag.
    GC_clearStop();
}

// A file that cannot be opened gives an empty string, not an error.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the real mksquashfs and unsquashfs, with /bin/true in place of the other tools and an
// ordinary file as the partition, so everything stays under one temporary directory.
class GcPack : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/gc_pack_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        area_ = root_ + "/flash1";
        image_ = root_ + "/var_tmp_sqfs.bin";
        mtd_ = root_ + "/mtdblock2";
        ASSERT_EQ(mkdir(area_.c_str(), 0755), 0);
        log_ = tmpfile();
        GC_setStdStreams(log_, log_);
        GC_setLogOptions(0, 1, 1);
        cfg_ = GC_config{};
        // The tree sits one level below the packed area, which is why the image lists its files
        // under dovrCert/.
        snprintf(cfg_.baseDir, sizeof cfg_.baseDir, "%s/dovrCert", area_.c_str());
        snprintf(cfg_.allWellFile, sizeof cfg_.allWellFile, "certOK");
        mksq_ = root_ + "/mksq.log";
        wlog_ = root_ + "/cp.log";
        mlog_ = root_ + "/mount.log";
        // Comes last because setTools takes pointers into the path strings set above.
        setTools("/usr/bin/mksquashfs");
    }
    void TearDown() override {
        GC_setTools(nullptr);
        GC_setStdStreams(nullptr, nullptr);
        fclose(log_);
        system(("rm -rf " + root_).c_str());
    }
    // tools_ holds bare pointers into the fixture's strings. The path is copied to a member first,
    // since the argument may be a temporary, and the table must be rebuilt whenever one of those
    // strings changes.
    void setTools(const std::string& mksquashfs) {
        mksquashfsPath_ = mksquashfs;
        tools_ = GcTools{"/bin/true", mksquashfsPath_.c_str(), "/usr/bin/unsquashfs", "/bin/true",
                         "/bin/true", area_.c_str(), image_.c_str(), mtd_.c_str(), mksq_.c_str(),
                         wlog_.c_str(), mlog_.c_str()};
        GC_setTools(&tools_);
    }
    // Without allWell the tree lacks certOK, the status file that packing looks for in the image.
    void makeTree(bool allWell) {
        const std::string base = cfg_.baseDir;
        ASSERT_EQ(system(("mkdir -p " + base + "/certs " + base + "/keys && echo cert > " + base +
                          "/certs/phone.crt && echo key > " + base + "/keys/phone.pvt").c_str()), 0);
        if (allWell) {
            ASSERT_EQ(system(("touch " + base + "/certOK").c_str()), 0);
        }
    }
    // Filled with 0xff so that bytes the packing did not write can be told from image data;
    // opening the stream also truncates whatever an earlier case left.
    void makePartition(size_t size) {
        std::ofstream(mtd_, std::ios::binary) << std::string(size, '\xff');
    }
    std::string root_, area_, image_, mtd_, mksq_, wlog_, mlog_, mksquashfsPath_;
    GcTools tools_{};
    GC_config cfg_{};
    FILE* log_ = nullptr;
};

// A packed tree is written onto the partition from offset 0 without
// changing its size, lists the tree, and the tree is deleted.
TEST_F(GcPack, PacksOntoThePartition) {
    makeTree(true);
    makePartition(1 << 20);
    EXPECT_EQ(InstallCertToMtdBlock(&cfg_), 0) << readAll(log_);
    struct stat st {};
    ASSERT_EQ(stat(mtd_.c_str(), &st), 0);
    // Opening the partition file with truncation would shrink it to the image's length and fail
    // here.
    EXPECT_EQ(st.st_size, 1 << 20);
    const std::string bytes = fileBytes(mtd_);
    // The magic number at the start of a little-endian squashfs image.
    EXPECT_EQ(bytes.substr(0, 4), "hsqs");
    const std::string image = fileBytes(image_);
    EXPECT_EQ(bytes.substr(0, image.size()), image);
    EXPECT_EQ(bytes.substr(image.size()), std::string((1 << 20) - image.size(), '\xff'));
    std::string listing;
    const char* const ls[] = {"/usr/bin/unsquashfs", "-l", mtd_.c_str(), nullptr};
    EXPECT_EQ(GC_spawn(ls, nullptr, &listing), 0);
    EXPECT_NE(listing.find("squashfs-root/dovrCert/certOK\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("squashfs-root/dovrCert/keys/phone.pvt\n"), std::string::npos);
    EXPECT_NE(access(cfg_.baseDir, F_OK), 0);
}

struct PackFault {
    const char* name;
    const char* mksquashfs;
    bool allWell;
    size_t partition;
    bool oldImage;  // an old image lies where the new one goes
};

// A packing step that fails leaves the partition byte for byte as it was,
// keeps the tree and gives a non-zero result.
TEST_F(GcPack, FailuresLeaveThePartition) {
    // With /bin/false no image is made, so the old one, which has the right magic, would reach the
    // partition if the exit status were ignored. In the last case mksquashfs pads its output to
    // 4096 bytes by default, so even this small tree exceeds 1024.
    const PackFault faults[] = {
        {"mksquashfs fails", "/bin/false", true, 1 << 20, true},
        {"mksquashfs missing", "/nonexistent/mksquashfs", true, 1 << 20, false},
        {"image without the tree's status file", "/usr/bin/mksquashfs", false, 1 << 20, false},
        {"image larger than the partition", "/usr/bin/mksquashfs", true, 1024, false},
    };
    for (const PackFault& f : faults) {
        SCOPED_TRACE(f.name);
        setTools(f.mksquashfs);
        // A failed packing keeps the tree, so certOK from an earlier case would otherwise survive
        // into the one that needs it absent.
        system(("rm -rf " + std::string(cfg_.baseDir)).c_str());
        makeTree(f.allWell);
        makePartition(f.partition);
        if (f.oldImage)
            std::ofstream(image_, std::ios::binary) << "hsqs an old image";
        const std::string before = fileBytes(mtd_);
        EXPECT_NE(InstallCertToMtdBlock(&cfg_), 0);
        EXPECT_EQ(fileBytes(mtd_), before);
        EXPECT_EQ(access((std::string(cfg_.baseDir) + "/certs/phone.crt").c_str(), F_OK), 0);
    }
}

// The clock setting's server reaches the tool as its one argument, never
// through a shell.
TEST(GcSpawn, ArgumentsAreNotParsed) {
    char tmpl[] = "/tmp/gc_spawn_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string mark = std::string(tmpl) + "/x";
    // A shell would print just "a" and create the mark file; passed as one argument, the whole
    // text is echoed and no file appears.
    const std::string arg = "a;touch " + mark;
    std::string out;
    const char* const argv[] = {"/bin/echo", arg.c_str(), nullptr};
    EXPECT_EQ(GC_spawn(argv, nullptr, &out), 0);
    EXPECT_EQ(out, arg + "\n");
    EXPECT_NE(access(mark.c_str(), F_OK), 0);
    const char* const fails[] = {"/bin/false", nullptr};
    // The result is the raw wait status, with the exit code in the second byte: exit code 1 gives
    // 1 * 256 = 256. A program that cannot be started gives -1 instead.
    EXPECT_EQ(GC_spawn(fails, nullptr), 256);
    const char* const missing[] = {"/nonexistent/tool", nullptr};
    EXPECT_EQ(GC_spawn(missing, nullptr), -1);
    rmdir(tmpl);
}

}  // namespace
