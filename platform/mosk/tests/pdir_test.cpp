// The personal directory: contacts and speed dials kept whole, a damaged store refused, and the
// watchdog stop without a watchdog device.
#include "mosk_misc.h"
#include "mosk_pdir.h"

#include "mosk_testns.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

class Pdir : public ::testing::Test {
protected:
    static void SetUpTestSuite() { folders = moskTest_privateVolatileFolders(); }
    void SetUp() override {
        ASSERT_TRUE(folders);
        unlink(kPath);
        ASSERT_EQ(gDir_setStorePath(kPath), 0);
    }
    void TearDown() override { gDir_setStorePath(nullptr); }
    static int64_t add(const char* first, const char* work, const char* cell) {
        DirRecord r{};
        snprintf(r.firstName, sizeof r.firstName, "%s", first);
        snprintf(r.number[0], sizeof r.number[0], "%s", work);
        snprintf(r.number[2], sizeof r.number[2], "%s", cell);
        return gDir_add_record(&r);
    }
    static constexpr const char* kPath = "/var/tmp/pdir-test/pdir.dat";
    static bool folders;
};
bool Pdir::folders = false;

TEST_F(Pdir, SpeedDialsNameAContactsNumber) {
    // A speed dial gives its contact and number type; free, unknown and bad indexes give none.
    EXPECT_EQ(gDir_get_status(), PDIR_READY) << "no store is an empty directory";
    const int64_t ann = add("Ann", "5550", "5557");
    const int64_t bob = add("Bob", "6660", "");
    ASSERT_GT(ann, 0);
    ASSERT_GT(bob, ann);
    ASSERT_EQ(spddial_set_entry(57, static_cast<uint32_t>(ann), 2), 0);
    ASSERT_EQ(spddial_set_entry(3, static_cast<uint32_t>(bob), 0), 0);
    EXPECT_EQ(spddial_set_entry(1, static_cast<uint32_t>(ann), 0), -1) << "1 is the voicemail";
    EXPECT_EQ(spddial_set_entry(4, 999, 0), -1) << "no such contact";
    EXPECT_EQ(spddial_set_entry(4, static_cast<uint32_t>(ann), 4), -1) << "no such type";
    SpeedDialEntry e{};
    DirRecord r{};
    ASSERT_EQ(spddial_get_entry(57, &e, &r), 1);
    EXPECT_EQ(e.numberType, 2u);
    EXPECT_STREQ(r.firstName, "Ann");
    EXPECT_STREQ(r.number[e.numberType], "5557");
    ASSERT_EQ(spddial_get_entry(3, &e, &r), 1);
    EXPECT_STREQ(r.number[e.numberType], "6660");
    EXPECT_EQ(spddial_get_entry(58, &e, &r), 0);
    EXPECT_EQ(spddial_get_entry(100, &e, &r), 0);
}

TEST_F(Pdir, ADamagedStoreIsRefusedWhole) {
    // A cut store reads as damaged: status 1, no speed dial, nothing added over it.
    const int64_t ann = add("Ann", "5550", "5557");
    ASSERT_EQ(spddial_set_entry(5, static_cast<uint32_t>(ann), 0), 0);
    ASSERT_EQ(truncate(kPath, 100), 0);
    EXPECT_EQ(gDir_get_status(), 1);
    EXPECT_EQ(spddial_get_entry(5, nullptr, nullptr), 0);
    EXPECT_EQ(add("Cy", "1", "2"), -1);
}

TEST_F(Pdir, LongTextsAreCutInsideTheirFields) {
    // A contact's texts always end inside their fields.
    DirRecord r{};
    memset(&r, 'x', sizeof r);
    const int64_t id = gDir_add_record(&r);
    ASSERT_GT(id, 0);
    ASSERT_EQ(spddial_set_entry(9, static_cast<uint32_t>(id), 3), 0);
    DirRecord back{};
    ASSERT_EQ(spddial_get_entry(9, nullptr, &back), 1);
    EXPECT_EQ(strlen(back.firstName), sizeof back.firstName - 1);
    EXPECT_EQ(strlen(back.number[3]), sizeof back.number[3] - 1);
}

TEST(Watchdog, StopWithoutADeviceLogsAndFails) {
    // The board has no watchdog device: -1 and a log line, nothing else.
    openlog("mosk_pdir_test", LOG_PERROR, LOG_USER);
    testing::internal::CaptureStderr();
    EXPECT_EQ(WatchdogStop(), -1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("WatchdogStop: no watchdog device /dev/watchdog"), std::string::npos) << log;
}

}  // namespace
