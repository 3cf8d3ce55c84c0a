// The board's NOR flash through the device calls: geometry, erase, writes
// that only clear bits, locks, and "/proc/velk_mtd".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "devio.h"
#include "devio_server.h"
#include "flash.h"

namespace {

// One flash and one server serve the whole suite, so contents and locks carry over from test to
// test. A test therefore erases what it relies on and releases the locks it takes; just the
// descriptor is new each time.
class Flash : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/flash-test.XXXXXX";
        dir_ = mkdtemp(tmpl);
        mkdir((dir_ + "/mtd").c_str(), 0755);
        // Partition 3: four erase blocks of 0xFF, as the sandbox creates them.
        std::vector<uint8_t> ff(4 * kFlashEraseSize, 0xFF);
        // Partition 5, an image partition, the same size.
        for (const char* n : {"/mtd/3", "/mtd/5"}) {
            int fd = open((dir_ + n).c_str(), O_CREAT | O_WRONLY, 0600);
            ASSERT_EQ(write(fd, ff.data(), ff.size()), static_cast<ssize_t>(ff.size()));
            close(fd);
        }
        // The partition files must exist before this call, which returns how many it found: 3 and
        // 5.
        ASSERT_EQ(flash_attach(dir_.c_str()), 2);
        std::string sock = dir_ + "/devio.sock";
        ASSERT_EQ(devioServer_start(sock.c_str()), 0);
        // Set before SetUp first opens a device, so that the client calls find this server.
        setenv("DEVIO_SOCKET", sock.c_str(), 1);
    }
    static void TearDownTestSuite() {
        // The server stops before the flash it serves is detached.
        devioServer_stop();
        flash_detach();
        std::string cmd = "rm -rf " + dir_;
        (void)!system(cmd.c_str());
    }
    void SetUp() override {
        fd_ = devio_open("/dev/mtd/3", O_RDWR);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override { devio_close(fd_); }

    // Start and length are in bytes. The result is passed on unchecked because several tests
    // expect a refusal.
    int erase(uint32_t start, uint32_t len) {
        erase_info_user e{start, len};
        return devio_ioctl(fd_, MEMERASE, &e);
    }
    std::vector<uint8_t> readAt(off_t off, size_t n) {
        std::vector<uint8_t> b(n);
        EXPECT_EQ(devio_lseek(fd_, off, SEEK_SET), off);
        EXPECT_EQ(devio_read(fd_, b.data(), n), static_cast<ssize_t>(n));
        return b;
    }
    // The seek must succeed, but the write's result goes back to the caller, since a refused write
    // is often what is being tested.
    ssize_t writeAt(off_t off, const std::vector<uint8_t>& d) {
        EXPECT_EQ(devio_lseek(fd_, off, SEEK_SET), off);
        return devio_write(fd_, d.data(), d.size());
    }
    static std::string dir_;
    int fd_ = -1;
};
std::string Flash::dir_;

TEST_F(Flash, GeometryIsThePartitionFileInWholeEraseBlocks) {
    mtd_info_user info{};
    ASSERT_EQ(devio_ioctl(fd_, MEMGETINFO, &info), 0);
    EXPECT_EQ(info.size, 4 * kFlashEraseSize);
    EXPECT_EQ(info.erasesize, kFlashEraseSize);
    EXPECT_EQ(info.type, MTD_NORFLASH);
}

TEST_F(Flash, EraseWriteReadBackAndAWriteWithoutEraseOnlyClearsBits) {
    ASSERT_EQ(erase(kFlashEraseSize, kFlashEraseSize), 0);
    EXPECT_EQ(readAt(kFlashEraseSize, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(writeAt(kFlashEraseSize, {0x0F, 0xF0, 0x55, 0xAA}), 4);
    EXPECT_EQ(readAt(kFlashEraseSize, 4), (std::vector<uint8_t>{0x0F, 0xF0, 0x55, 0xAA}));
    // Without an erase the cells keep their cleared bits.
    ASSERT_EQ(writeAt(kFlashEraseSize, {0xFF, 0xFF, 0xF0, 0x0F}), 4);
    EXPECT_EQ(readAt(kFlashEraseSize, 4), (std::vector<uint8_t>{0x0F, 0xF0, 0x50, 0x0A}));
    ASSERT_EQ(erase(kFlashEraseSize, kFlashEraseSize), 0);
    EXPECT_EQ(readAt(kFlashEraseSize, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(Flash, MisalignedOrOutOfRangeEraseIsRefused) {
    EXPECT_EQ(erase(1, kFlashEraseSize), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(erase(0, 100), -1);
    // Aligned, but it covers blocks 3 and 4 of a partition whose last block is 3.
    EXPECT_EQ(erase(3 * kFlashEraseSize, 2 * kFlashEraseSize), -1);
}

TEST_F(Flash, LockedBlocksRefuseWritesAndErasesUntilUnlocked) {
    // The erase comes first because a locked block refuses it.
    ASSERT_EQ(erase(0, kFlashEraseSize), 0);
    erase_info_user e{0, kFlashEraseSize};
    ASSERT_EQ(devio_ioctl(fd_, MEMLOCK, &e), 0);
    EXPECT_EQ(writeAt(0, {0x00}), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(erase(0, kFlashEraseSize), -1);
    EXPECT_EQ(writeAt(kFlashEraseSize, {0xFE}), 1);  // the next block is not locked
    ASSERT_EQ(devio_ioctl(fd_, MEMUNLOCK, &e), 0);
    EXPECT_EQ(writeAt(0, {0x00}), 1);
}

int gCuts = 0;
// Counts the call and returns an error, which stands for a cut that could not be made. The test
// can then go on and see the operation fail with EIO.
int countCut() { return ++gCuts, -EPERM; }

// An armed cut takes the N-th erase or write in place of the operation, once.
TEST_F(Flash, AnArmedPowerCutReplacesTheNthEraseOrWrite) {
    ASSERT_EQ(erase(0, kFlashEraseSize), 0);
    gCuts = 0;
    // The third operation is to be cut: the write at 0 is the first, the aligned erase the second
    // and the write at 1 the third.
    flash_cutAfter(3, countCut);
    EXPECT_EQ(flash_cutLeft(), 3);
    EXPECT_EQ(erase(kFlashEraseSize, 4), -1) << "a refused erase is not counted";
    ASSERT_EQ(writeAt(0, {0x01}), 1);
    ASSERT_EQ(erase(kFlashEraseSize, kFlashEraseSize), 0);
    EXPECT_EQ(gCuts, 0);
    EXPECT_EQ(writeAt(1, {0x02}), -1);
    EXPECT_EQ(errno, EIO) << "the cut was refused here, so the write fails";
    EXPECT_EQ(gCuts, 1);
    EXPECT_EQ(readAt(0, 2), (std::vector<uint8_t>{0x01, 0xFF})) << "the cut write did not happen";
    EXPECT_EQ(flash_cutLeft(), 0);
    EXPECT_EQ(writeAt(1, {0x02}), 1) << "spent by the cut";
    EXPECT_EQ(gCuts, 1);

    // Armed for the very next operation and then disarmed; without the second call the erase below
    // would be cut.
    flash_cutAfter(1, countCut);
    flash_cutAfter(0, countCut);
    EXPECT_EQ(erase(0, kFlashEraseSize), 0) << "0 disarms";
    EXPECT_EQ(gCuts, 1);
}

TEST_F(Flash, VelkMtdLocksAWholePartitionByNumber) {
    int p = devio_open("/proc/velk_mtd", O_RDWR);
    ASSERT_GE(p, 0);
    // The argument is the partition number itself, not a pointer to a range as on the partition's
    // own device. The lock also holds for fd_, which was opened before it.
    ASSERT_EQ(devio_ioctl(p, MEMLOCK, 3ul), 0);
    EXPECT_EQ(writeAt(3 * kFlashEraseSize, {0x00}), -1);
    EXPECT_EQ(devio_ioctl(p, MEMLOCK, 2ul), -1);  // no such partition here
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(devio_ioctl(p, MEMUNLOCK, 3ul), 0);
    EXPECT_EQ(writeAt(3 * kFlashEraseSize, {0x00}), 1);
    devio_close(p);
}

TEST_F(Flash, TheImagePartitionsAreLockedAtBootAndAnUnlockedWriteSyncs) {
    int m = devio_open("/dev/mtd/5", O_RDWR);
    ASSERT_GE(m, 0);
    // Nothing in this test has locked partition 5, so the refusal shows the state it was attached
    // in.
    EXPECT_EQ(devio_write(m, "\0", 1), -1);
    EXPECT_EQ(errno, EROFS);
    int p = devio_open("/proc/velk_mtd", O_RDWR);
    ASSERT_EQ(devio_ioctl(p, MEMUNLOCK, 5ul), 0);
    EXPECT_EQ(devio_write(m, "\0", 1), 1);
    EXPECT_EQ(devio_fsync(m), 0);
    // Puts the lock back, since the flash is shared with the other tests.
    ASSERT_EQ(devio_ioctl(p, MEMLOCK, 5ul), 0);
    EXPECT_EQ(devio_fsync(fd_), 0);
    devio_close(p);
    devio_close(m);
    EXPECT_EQ(devio_fsync(m), -1) << "closed";
}

}  // namespace
