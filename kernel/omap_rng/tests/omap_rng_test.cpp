// The random-number device with the generator's model in the same process:
// its load, reads word by word, the bad-buffer errors, poll and unload.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "kapi.h"
#include "rng_model.h"

namespace {

// Runs the driver against a model of the generator and checks it from both sides: through the
// device calls, and through the model's counters and the kernel log. The fixture's load() attaches
// the model, loads the module and opens the node; TearDown undoes this in reverse. Tests that
// count words take the model's counter before and after a call, since the load itself already
// draws some.
std::string klog() {
    std::vector<char> buf(64 * 1024);
    return std::string(buf.data(), kapi_log_read(buf.data(), buf.size()));
}

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    // The search goes on one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        ++n;
    return n;
}

constexpr char kNode[] = "/dev/omap_rng";

class OmapRng : public ::testing::Test {
protected:
    void SetUp() override {
        kapi_clock_use_virtual(true);
        kapi_log_clear();
    }
    void load(int repeat = 0) {
        // The model must be attached first, because the module draws words while it loads.
        ASSERT_EQ(rngModel_attachSeeded(0x1234567u, repeat), 0);
        ASSERT_EQ(kapi_module_load("omap_rng", ""), 0);
        ASSERT_EQ(kapi_open(kNode, O_RDONLY, &dev_), 0);
    }
    void TearDown() override {
        if (dev_)
            kapi_release(dev_);
        // Cleared so that a second TearDown, as in the load test, does not release the same file
        // twice.
        dev_ = nullptr;
        kapi_module_unload("omap_rng");
        rngModel_detach();
        kapi_clock_use_virtual(false);
    }
    kapi_open_file* dev_ = nullptr;
};

TEST_F(OmapRng, LoadSetsUpTheGeneratorWaitsForTwoNewWordsAndRegistersTheNode) {
    struct Case {
        int repeat;         // words the generator repeats at start
        size_t notReady;    // "not ready yet" lines of the load
    };
    // Without repeats each of the two waits logs once, giving 2. With three equal words the driver
    // reads A, then A, A, B in the first wait and C in the second, giving 4 lines.
    for (Case c : {Case{0, 2}, Case{3, 4}}) {
        SCOPED_TRACE(c.repeat);
        kapi_log_clear();
        load(c.repeat);
        RngModelState s = rngModel_state();
        EXPECT_EQ(s.config, 1024u);
        EXPECT_EQ(s.power, 2100u);
        // The reference word is read before the first line is logged, hence one word more than
        // lines.
        EXPECT_EQ(s.words, c.notReady + 1);
        std::string log = klog();
        EXPECT_EQ(count(log, "rng_omap not ready yet...trying again...\n"), c.notReady);
        EXPECT_NE(log.find("rng_omap  ready trying to regsiter...\n"), std::string::npos);
        EXPECT_NE(log.find("omap_rng : major 254\n"), std::string::npos) << log;
        // Each case needs a load of its own, so the fixture is taken down and set up again inside
        // the loop.
        TearDown();
        SetUp();
    }
}

TEST_F(OmapRng, ReadTakesOneWordPerFourBytesAndReturnsTheFullCount) {
    load();
    struct Case {
        size_t n;
        uint64_t words;
    };
    for (Case c : {Case{10, 3}, Case{4, 1}, Case{1, 1}, Case{1000, 250}}) {
        SCOPED_TRACE(c.n);
        std::vector<char> a(c.n), b(c.n);
        uint64_t before = rngModel_state().words;
        ASSERT_EQ(kapi_read(dev_, a.data(), c.n), static_cast<ssize_t>(c.n));
        EXPECT_EQ(rngModel_state().words - before, c.words);
        ASSERT_EQ(kapi_read(dev_, b.data(), c.n), static_cast<ssize_t>(c.n));
        // Single bytes of two different words can be equal, so only reads of a whole word or more
        // are compared.
        if (c.n >= 4) {
            EXPECT_NE(a, b);
        }
    }
    EXPECT_GT(rngModel_state().busyReads, 0u);  // it waited on the status
}

TEST_F(OmapRng, MissingOrBadBufferAndCountZeroGiveMinus14AndDrawNothing) {
    load();
    char buf[8];
    uint64_t before = rngModel_state().words;
    EXPECT_EQ(kapi_read(dev_, buf, 0), -14);
    EXPECT_EQ(kapi_read(dev_, nullptr, 8), -14);
    EXPECT_EQ(rngModel_state().words, before);
    kapi_log_clear();
    // A page without access gives a pointer that is not null yet cannot be written, so the read
    // gets as far as the copy. This comes after the word count is checked, as the driver draws a
    // word before it copies.
    void* gone = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    EXPECT_EQ(kapi_read(dev_, static_cast<char*>(gone), 8), -14);
    munmap(gone, 4096);
    EXPECT_NE(klog().find("rng_omap failed to copy_to_user\n"), std::string::npos);
}

TEST_F(OmapRng, PollReportsReadableAndTheOtherCallsOnlyLog) {
    load();
    EXPECT_TRUE(kapi_poll(dev_) & POLLIN_K);
    EXPECT_EQ(kapi_write(dev_, "x", 1), 0);
    EXPECT_EQ(kapi_ioctl(dev_, 1, 0), 0);
    std::string log = klog();
    for (const char* t : {"random open\n", "random Poll\n", "random_write\n", "random ioctl\n"})
        EXPECT_NE(log.find(t), std::string::npos) << t;
}

TEST_F(OmapRng, UnloadRemovesTheNodeAndTheMajor) {
    load();
    kapi_release(dev_);
    // Keeps TearDown from releasing the file again.
    dev_ = nullptr;
    kapi_module_unload("omap_rng");
    EXPECT_EQ(kapi_open(kNode, O_RDONLY, &dev_), -ENOENT);
    EXPECT_NE(klog().find("OMAP Harware Random Generator access driver exit\n"), std::string::npos);
    ASSERT_EQ(kapi_module_load("omap_rng", ""), 0);  // the major is free again
    EXPECT_NE(klog().find("omap_rng : major 254\n"), std::string::npos);
}

TEST_F(OmapRng, TakenNodeFailsTheLoadWithTheMajorError) {
    file_operations fops{};
    // The test holds the node name itself, so registration in the driver gives -16. The driver
    // logs that number but returns -1 from its init.
    ASSERT_EQ(kapi_register_node(kNode, &fops, nullptr), 0);
    ASSERT_EQ(rngModel_attachSeeded(7, 0), 0);
    EXPECT_EQ(kapi_module_load("omap_rng", ""), -1);
    EXPECT_FALSE(kapi_module_loaded("omap_rng"));
    EXPECT_NE(klog().find("omap_rng : unable to get major -16\n"), std::string::npos);
    kapi_unregister_node(kNode);
}

}  // namespace
