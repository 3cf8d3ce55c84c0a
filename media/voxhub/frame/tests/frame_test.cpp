// The process frame's own rules: the log mask of a trace level, MT Start
// starting each DSP-side thread once per process, the boot's result in the
// status file and the last-error word, and the configuration events it acts on.
#include "vx_frame.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "mosk_event.h"
#include "tm_engine.h"
#include "voxhub.h"
#include "vx_impl.h"
#include "vx_mt.h"

namespace {

// The mask holds levels 0..L; from 31 on every level.
TEST(Frame, TheLogMaskHoldsLevelsUpToTheTraceLevel) {
    struct Case {
        unsigned level;
        int mask;
    } cases[] = {{0, 0x1}, {3, 0xF}, {7, 0xFF}, {30, 0x7FFFFFFF}, {31, -1}, {40, -1}, {65535, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(vxLogMaskOf(c.level), c.mask) << c.level;
}

int gThreadStarts, gRtpStarts, gVqStarts, gBoots, gTones;
int gBootResult;

class FrameStart : public ::testing::Test {
protected:
    void SetUp() override {
        tmEngine_initManual(engine_);
        tmEngine_useForProcess(&engine_);
        gThreadStarts = gRtpStarts = gVqStarts = gBoots = gTones = 0;
        vxImplReset();
        VxImpl mine{};
        mine.audioDevicesPrepare = [] { return 0; };
        mine.dspStartThreads = [] { return ++gThreadStarts, 0; };
        mine.startRtpThread = [] { return ++gRtpStarts, 0; };
        mine.startVqThread = [] { return ++gVqStarts == 1 ? vxNotBuilt("KFACTOR") : 0; };
        mine.resetStreamTables = [] { return 0; };
        mine.rtpReset = [] { return 0; };
        mine.dspMsgLayerReset = [] { return 0; };
        mine.dspBoot = [](uint32_t) {
            ++gBoots;
            if (gBootResult != 0)
                errno = EIO;
            return gBootResult;
        };
        mine.ledRefresh = [] { return 0; };
        mine.loadToneFile = [] { return ++gTones, 0; };
        vxImplFill(mine);
        char tmpl[] = "/tmp/vx-frame.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        ASSERT_EQ(vxOpenDspStatusFile((dir_ + "/FileDspstart").c_str()), 0);
    }
    void TearDown() override {
        vxImplReset();
        tmEngine_useForProcess(nullptr);
        unlink((dir_ + "/FileDspstart").c_str());
        rmdir(dir_.c_str());
    }
    VxDspStartRecord status() {
        VxDspStartRecord r{};
        const int fd = open((dir_ + "/FileDspstart").c_str(), O_RDONLY);
        EXPECT_EQ(read(fd, &r, sizeof r), static_cast<ssize_t>(sizeof r));
        close(fd);
        return r;
    }
    TmEngine engine_;
    std::string dir_;
};

// Start after Start (and the restart after an abort) starts no thread twice; a thread whose
// start failed is tried again; the boot's result goes to the status file or the last error.
TEST_F(FrameStart, EachDspSideThreadStartsOncePerProcess) {
    EXPECT_EQ(status().pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(status().dspRunning, 0u);
    gBootResult = -1;
    vxLastError = 0;
    EXPECT_EQ(mtStart(0), -1);
    EXPECT_EQ(vxLastError, EIO);
    EXPECT_EQ(status().dspRunning, 0u);
    gBootResult = 0;
    EXPECT_EQ(mtStart(0), 0);
    EXPECT_EQ(mtStart(1), 0);
    EXPECT_EQ(gBoots, 3);
    EXPECT_EQ(gThreadStarts, 1);
    EXPECT_EQ(gRtpStarts, 1);
    EXPECT_EQ(gVqStarts, 2) << "the failed start was tried again, once";
    EXPECT_EQ(status().dspRunning, 1u);
}

// Only class 64 sub-ids 7 and 14 act: 14 reloads the tone file.
TEST_F(FrameStart, ConfigurationEventsReloadTheToneFile) {
    EventRecord r{};
    r.count = 1;
    struct Case {
        uint32_t cls, sub;
        int tones;
    } cases[] = {{RELAYD_EVENT_CONFIG_MGR, CONFIG_TONES_EVENT, 1}, {RELAYD_EVENT_CONFIG_MGR, 5, 0},
                 {RELAYD_EVENT_WLAN, CONFIG_TONES_EVENT, 0}};
    for (const Case& c : cases) {
        gTones = 0;
        r.eventClass = c.cls;
        r.data[0] = c.sub;
        EXPECT_EQ(onEventManagerEvent(&r), 0);
        EXPECT_EQ(gTones, c.tones) << c.cls << " " << c.sub;
    }
}

}  // namespace
