#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "gc_common.h"
#include "sec_kit.h"

namespace {

std::vector<std::string> gMixed;
bool gFailMix = false;

int recordMix(SecKitLib*, const void* data, size_t len) {
    gMixed.emplace_back(static_cast<const char*>(data), len);
    return gFailMix ? -1 : 0;
}

// A FIFO stands in for the hardware generator; the mixer records what it gets.
class GcRand : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gc_rand_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fifo_ = dir_ + "/omap_rng";
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        gMixed.clear();
        gFailMix = false;
        GC_setRandomMixer(recordMix);
        GC_setHwRngPath(fifo_.c_str());
        FILE* sink = tmpfile();
        sink_ = sink;
        GC_setStdStreams(sink_, sink_);
        setenv("mymacaddr", "00:11:22:33:44:55", 1);
        setenv("serialnum", "SN0042", 1);
    }
    void TearDown() override {
        GC_setRandomMixer(nullptr);
        GC_setHwRngPath(nullptr);
        GC_setStdStreams(nullptr, nullptr);
        fclose(sink_);
        unsetenv("mymacaddr");
        unsetenv("serialnum");
        unlink(fifo_.c_str());
        rmdir(dir_.c_str());
    }
    // Each open of the FIFO by the reader gets one block of `bytes`.
    std::thread feed(int opens, std::string bytes) {
        return std::thread([this, opens, bytes] {
            for (int i = 0; i < opens; ++i) {
                int fd = open(fifo_.c_str(), O_WRONLY);
                if (fd < 0) return;
                EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
                close(fd);
            }
        });
    }
    std::string dir_, fifo_;
    FILE* sink_ = nullptr;
};

// Init mixes time, times, the two texts, the time of day and the device's bytes, then runs Update.
TEST_F(GcRand, InitMixesEverySourceInOrderThenUpdates) {
    const std::string hw("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10);
    std::string node = dir_ + "/rng_file";
    FILE* f = fopen(node.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(hw.data(), 1, hw.size(), f);
    fclose(f);
    GC_setHwRngPath(node.c_str());
    uint32_t before = (uint32_t)time(nullptr);
    ASSERT_EQ(RSA_InitRandomLinux(nullptr), 0);
    unlink(node.c_str());
    ASSERT_EQ(gMixed.size(), 13u);
    uint32_t t = 0;
    memcpy(&t, gMixed[0].data(), 4);
    EXPECT_GE(t, before);
    const size_t lens[] = {4, 16, 17, 6, 4, 4, 10, 4, 16, 6, 4, 4, 10};
    for (size_t i = 0; i < 13; ++i) EXPECT_EQ(gMixed[i].size(), lens[i]) << "chunk " << i;
    EXPECT_EQ(gMixed[2], "00:11:22:33:44:55");
    EXPECT_EQ(gMixed[3], "SN0042");
    EXPECT_EQ(gMixed[6], hw);
    EXPECT_EQ(gMixed[9], "SN0042");
    EXPECT_EQ(gMixed[12], hw);
}

// One read of the node mixes exactly the 10 bytes a FIFO in its place gave.
TEST_F(GcRand, OnlyTheBytesTheDeviceGaveAreMixed) {
    const std::string hw("\xde\xad\xbe\xef\x00\x11\x22\x33\x44\x55", 10);
    int fd = open(fifo_.c_str(), O_RDWR);  // holds the pipe open with the bytes in it
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, hw.data(), hw.size()), 10);
    ASSERT_EQ(RSA_UpdateRandomLinux(nullptr), 0);
    close(fd);
    ASSERT_EQ(gMixed.size(), 6u);
    EXPECT_EQ(gMixed[5], hw);
}

// Without the device and the texts, nothing of them is mixed; a failing mixer fails Init before Update.
TEST_F(GcRand, AbsentSourcesAddNothingAndAMixFailureFailsInit) {
    unsetenv("mymacaddr");
    unsetenv("serialnum");
    GC_setHwRngPath((dir_ + "/absent").c_str());
    ASSERT_EQ(RSA_UpdateRandomLinux(nullptr), 0);
    ASSERT_EQ(gMixed.size(), 4u);
    EXPECT_EQ(gMixed[1].size(), 16u);
    gMixed.clear();
    gFailMix = true;
    EXPECT_EQ(RSA_InitRandomLinux(nullptr), 1);
    EXPECT_EQ(gMixed.size(), 1u);
}

// A device that gives nothing (end of file at once) adds nothing.
TEST_F(GcRand, AnEmptyReadAddsNothing) {
    std::thread writer = feed(1, "");
    ASSERT_EQ(RSA_UpdateRandomLinux(nullptr), 0);
    writer.join();
    EXPECT_EQ(gMixed.size(), 5u);
}

// The kit takes the mixed bytes into a context of its own and into the default one.
TEST_F(GcRand, TheKitTakesTheMixedBytes) {
    GC_setRandomMixer(nullptr);
    GC_setHwRngPath((dir_ + "/absent").c_str());
    SecKitLib* lib = secKit_libNew();
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(RSA_InitRandomLinux(lib), 0);
    EXPECT_EQ(RSA_InitRandomLinux(nullptr), 0);
    const unsigned char big[1000] = {1};
    EXPECT_EQ(secKit_libMixRandom(lib, big, sizeof big), 0);
    EXPECT_EQ(secKit_libMixRandom(lib, nullptr, 3), -1);
    secKit_libFree(lib);
}

}  // namespace
