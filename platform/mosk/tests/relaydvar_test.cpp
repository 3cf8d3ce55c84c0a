// The event manager's shared variable block (in nswrap's private IPC namespace).
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "mosk_osmode.h"
#include "mosk_relaydvar.h"

namespace {

class RelaydVar : public ::testing::Test {
protected:
    // A System V segment outlives its process, so a block left by an interrupted run is removed
    // before the test as well as after it. Removal must also give 0 when there is no block.
    void SetUp() override { ASSERT_EQ(rmGRelaydVarStruct(), 0); }
    void TearDown() override { rmGRelaydVarStruct(); }
};

TEST_F(RelaydVar, AFreshBlockIsFilledWithTheCreatorsPid) {
    EXPECT_EQ(getGRelaydVarStruct(), nullptr);
    ASSERT_EQ(initGRelaydVarStruct(), 1);
    RelaydVarStruct* v = getGRelaydVarStruct();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->magic, RELAYD_VAR_MAGIC);
    EXPECT_EQ(v->version, RELAYD_VAR_VERSION);
    EXPECT_EQ(v->relaydPid, getpid());
    EXPECT_EQ(v->initialReport, 1u);
    EXPECT_EQ(v->inputStatus, 0u);
    // Size 0 without IPC_CREAT finds the existing segment and cannot create one.
    int id = shmget(ftok(RELAYD_VAR_KEY_PATH, RELAYD_VAR_IPC_ID), 0, 0);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600);
}

TEST_F(RelaydVar, ALeftOverBlockGivesZeroAndIsReplacedAfterRemoval) {
    ASSERT_EQ(initGRelaydVarStruct(), 1);
    // The 5 is a mark: it must survive the second init, which gives 0, and be gone once the block
    // is removed and created anew.
    getGRelaydVarStruct()->inputStatus = 5;
    EXPECT_EQ(initGRelaydVarStruct(), 0);
    EXPECT_EQ(getGRelaydVarStruct()->inputStatus, 5u);  // left untouched
    ASSERT_EQ(rmGRelaydVarStruct(), 0);
    EXPECT_EQ(getGRelaydVarStruct(), nullptr);
    ASSERT_EQ(initGRelaydVarStruct(), 1);
    EXPECT_EQ(getGRelaydVarStruct()->inputStatus, 0u);
}

TEST_F(RelaydVar, ASegmentThatIsNoFilledBlockIsNotHandedOut) {
    // This segment has the right key but was never filled. get gives null for it and init gives 0
    // because the key is taken, so only removal lets the next init create a block.
    int id = shmget(ftok(RELAYD_VAR_KEY_PATH, RELAYD_VAR_IPC_ID), 8, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    EXPECT_EQ(getGRelaydVarStruct(), nullptr);
    EXPECT_EQ(initGRelaydVarStruct(), 0);
    EXPECT_EQ(rmGRelaydVarStruct(), 0);
    EXPECT_EQ(initGRelaydVarStruct(), 1);
}

TEST(OsMode, TheHostBuildRunsTheMainImage) {
    // No recovery image here: the mode file exists only in a sandbox's /etc.
    if (access(MOSK_OSMODE_PATH, F_OK) == 0)
        GTEST_SKIP() << MOSK_OSMODE_PATH << " exists on this machine";
    EXPECT_EQ(GetCurrentOsMode(), OS_VELK);
}

}  // namespace
