// The LCD module side of omapfb: the private ioctls, the backlight, the pixel
// clock, display off and on, standby, and each module's frames on its link
// against the sequences as written down here (register=value, wN waits N ticks).
#include <sstream>

#include "fb_fixture.h"

namespace {

using Lcm = FbTest;

// The expected frames of a sequence, each with the ticks since the one before
// (-1: not checked, the first of a sequence).
struct Expected {
    std::vector<uint8_t> bytes;
    long after;
};

// idx/data: start bytes; two: 2-byte frames; waitEach: ticks after every write.
void transcribe(const std::string& text, uint8_t idx, uint8_t data, bool two, long waitEach,
                std::vector<Expected>* out, long* pending) {
    std::istringstream in(text);
    std::string w;
    while (in >> w) {
        if (w[0] == 'w') {
            *pending += std::stol(w.substr(1));
            continue;
        }
        auto reg = static_cast<unsigned>(std::stoul(w.substr(0, 2), nullptr, 16));
        auto val = static_cast<unsigned>(std::stoul(w.substr(3), nullptr, 16));
        long first = out->empty() ? -1 : *pending;
        if (two) {
            out->push_back({{idx, uint8_t(reg)}, first});
            out->push_back({{data, uint8_t(val)}, 0});
        } else {
            out->push_back({{idx, 0, uint8_t(reg)}, first});
            out->push_back({{data, uint8_t(val >> 8), uint8_t(val)}, 0});
        }
        *pending = waitEach;
    }
}

// What the module recorded, in the same shape.
std::vector<Expected> recorded() {
    std::vector<Expected> out;
    unsigned long last = 0;
    for (const LcmFrame& f : lcdPanel_frames()) {
        out.push_back({std::vector<uint8_t>(f.bytes, f.bytes + f.len), out.empty() ? -1 : long(f.tick - last)});
        last = f.tick;
    }
    return out;
}

std::string show(const std::vector<Expected>& v) {
    std::ostringstream o;
    for (const Expected& e : v) {
        o << "[" << e.after << "]";
        for (uint8_t b : e.bytes)
            o << " " << std::hex << int(b) << std::dec;
        o << "\n";
    }
    return o.str();
}

// Two callers at once: the second gets -16 at once, the first finishes.
TEST_F(Lcm, ASecondPrivateCallWhileOneRunsIsBusy) {
    std::atomic<int> first{1};
    std::thread t([&] { first = ioctl(OMAPFB_DISPLAY_OFF); });
    // The first caller sleeps in its standby sequence with the busy mark taken.
    for (int i = 0; i < 2000 && kapi_idle_tasks() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(kapi_idle_tasks(), 1u);
    EXPECT_EQ(ioctl(OMAPFB_BACKLIGHT_ON), -EBUSY);
    uint8_t level = 10;
    EXPECT_EQ(ioctl(OMAPFB_BACKLIGHT_LEVEL, &level), -EBUSY);
    while (first == 1) {
        if (kapi_idle_tasks() >= 1)
            kapi_clock_advance(1);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    t.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(ioctl(OMAPFB_BACKLIGHT_ON), 0) << "free again";
}

// The backlight level in seven steps; an unreadable level is -14 and writes nothing.
TEST_F(Lcm, BacklightLevelsWriteTheirStep) {
    struct Case {
        uint8_t level;
        uint16_t value;
    };
    for (const Case& c : {Case{255, 0xFFFE}, Case{200, 0xFFFC}, Case{151, 0xFFF9}, Case{115, 0xFFF6},
                          Case{79, 0xFFF3}, Case{30, 0xFFEF}, Case{29, 0xFFEC}, Case{0, 0xFFEC}}) {
        EXPECT_EQ(ioctl(OMAPFB_BACKLIGHT_LEVEL, &c.level), 0) << int(c.level);
        EXPECT_EQ(lcdPanel_pwl(kBlLevel), c.value) << int(c.level);
        EXPECT_EQ(lcdPanel_pwl(kBlLevel2), 0xFFFF);
    }
    EXPECT_EQ(ioctl(OMAPFB_BACKLIGHT_LEVEL, reinterpret_cast<void*>(16)), -EFAULT);
    EXPECT_EQ(lcdPanel_pwl(kBlLevel), 0xFFEC);
    lcdPanel_stick(kBlLevel, true);
    uint8_t level = 255;
    EXPECT_EQ(ioctl(OMAPFB_BACKLIGHT_LEVEL, &level), -EIO) << "no read-back";
    EXPECT_EQ(ioctl(0x3FF), -EINVAL);
    EXPECT_EQ(ioctl(OMAPFB_BACKLIGHT_OFF), 0);
    EXPECT_EQ(lcdPanel_pwl(kBlSwitch), 0x186A);
    EXPECT_EQ(ioctl(OMAPFB_BACKLIGHT_ON), 0);
    EXPECT_EQ(lcdPanel_pwl(kBlSwitch), 0x186B);
}

// Pixel clock levels 1 to 9 program their divider, each logged.
TEST_F(Lcm, PixelClockLevelsSetTheirDividers) {
    const uint32_t dividers[] = {255, 14, 8, 7, 6, 5, 4, 3, 2};
    for (unsigned level = 1; level <= 9; ++level) {
        kapi_log_clear();
        EXPECT_EQ(ioctl(OMAPFB_FREQ_1 + level - 1), 0);
        EXPECT_EQ(lcdPanel_state().timing2, 0x02F00000u | dividers[level - 1]);
        EXPECT_NE(klog().find("LCM : Freq level " + std::to_string(level) + " -> PCD=" +
                              std::to_string(dividers[level - 1]) + "\n"),
                  std::string::npos);
    }
    // Gamma: two Jemi-protocol writes.
    lcdPanel_clearFrames();
    EXPECT_EQ(ioctl(OMAPFB_GAMMA_1 + 2), 0);
    std::vector<Expected> want;
    long pending = 0;
    transcribe("33=0200 37=0002", 0x70, 0x72, false, 0, &want, &pending);
    EXPECT_EQ(show(recorded()), show(want));
}

// Display off twice: the second only logs that the module is off and sends nothing.
TEST_F(Lcm, DisplayOffTwiceTouchesTheModuleOnce) {
    lcm_dmsg = 1;
    EXPECT_EQ(steppedIoctl(OMAPFB_DISPLAY_OFF), 0);
    LcdPanelState s = lcdPanel_state();
    EXPECT_FALSE(s.controllerOn);
    EXPECT_FALSE(s.powered) << "LDO1 off";
    EXPECT_FALSE(kapi_ck_enabled(kClkLcd));
    EXPECT_NE(klog().find("<LCM> lcd_display_off : Display Off LCM Success!!"), std::string::npos);
    lcdPanel_clearFrames();
    EXPECT_EQ(steppedIoctl(OMAPFB_DISPLAY_OFF), 0);
    EXPECT_NE(klog().find("<LCM> lcd_display_off : Fail : LCM is in display_off mode!!"), std::string::npos);
    EXPECT_TRUE(lcdPanel_frames().empty());
    EXPECT_EQ(std::vector<uint16_t>(176 * 220, 0), lcdPanel_shown()) << "black";
    EXPECT_EQ(steppedIoctl(OMAPFB_DISPLAY_ON), 0);
    s = lcdPanel_state();
    EXPECT_TRUE(s.controllerOn && s.powered && s.setUp);
    EXPECT_EQ(s.badFrames, 0u);
    EXPECT_TRUE(kapi_ck_enabled(kClkLcd));
    EXPECT_EQ(ck_get_rate(kClkLcd), ck_get_rate(kClkLcdSource) / 2);
    EXPECT_EQ(steppedIoctl(OMAPFB_DISPLAY_ON), 0);
    EXPECT_NE(klog().find("<LCM> lcd_display_on : Fail : LCM is in display_on mode!!"), std::string::npos);
}

// Display on with the backlight register stuck: three tries two ticks apart, then powered down again.
TEST_F(Lcm, DisplayOnWithAStuckBacklightPowersDownAgain) {
    lcm_dmsg = 1;
    ASSERT_EQ(steppedIoctl(OMAPFB_DISPLAY_OFF), 0);
    lcdPanel_stick(kBlSwitch, true);
    kapi_log_clear();
    EXPECT_EQ(steppedIoctl(OMAPFB_DISPLAY_ON), -EIO);
    const std::string log = klog();
    EXPECT_EQ(count(log, "Turn on LCM backlight Error!!"), 3u);
    EXPECT_NE(log.find("<LCM> lcd_display_on : Fail : Turn on LCM backlight timeout!!"), std::string::npos);
    LcdPanelState s = lcdPanel_state();
    EXPECT_FALSE(s.powered);
    EXPECT_FALSE(s.controllerOn);
    EXPECT_FALSE(kapi_ck_enabled(kClkLcd));
    lcdPanel_stick(kBlSwitch, false);
    EXPECT_EQ(steppedIoctl(OMAPFB_DISPLAY_ON), 0) << "the module was left off";
}

// The tries of display on's backlight are two ticks apart.
TEST_F(Lcm, BacklightTriesAreTwoTicksApart) {
    ASSERT_EQ(steppedIoctl(OMAPFB_DISPLAY_OFF), 0);
    lcdPanel_stick(kBlSwitch, true);
    unsigned long end = 0;
    // The power-up ends with its last frame; then the controller, 6 ticks, and three tries.
    EXPECT_EQ(stepped([&] {
                  int rc = ioctl(OMAPFB_DISPLAY_ON);
                  end = jiffies;
                  return rc;
              }),
              -EIO);
    std::vector<LcmFrame> f = lcdPanel_frames();
    // Jemi: the standby sequence (4 frames) follows the last try at once.
    ASSERT_GT(f.size(), 4u);
    const unsigned long lastUp = f[f.size() - 5].tick;  // the power-up's last frame
    EXPECT_EQ(f[f.size() - 4].tick - lastUp, 6u + 2 + 2) << "6 ticks, then tries at 0, 2 and 4";
    EXPECT_EQ(end - f[f.size() - 4].tick, 4u) << "the standby sequence's two waits";
}

// A standby cycle answers 999 twice and leaves the module off as far as display off and on go.
TEST_F(Lcm, StandbyCycleLeavesThePowerStateOff) {
    lcm_dmsg = 1;
    lcdPanel_clearFrames();
    EXPECT_EQ(steppedIoctl(OMAPFB_STANDBY_ENTER), OMAPFB_STANDBY_RESULT);
    EXPECT_FALSE(lcdPanel_state().setUp);
    std::vector<Expected> want;
    long pending = 0;
    transcribe("0C=0000 07=0036 w6 07=0022 w6 07=0000 09=0000 12=0000 w2 13=0D0F w2 10=0000 w2 10=0001 w2", 0x70,
               0x72, false, 0, &want, &pending);
    EXPECT_EQ(show(recorded()), show(want));
    EXPECT_EQ(lcdPanel_pwl(kBlSwitch), 0x186A);
    lcdPanel_clearFrames();
    EXPECT_EQ(steppedIoctl(OMAPFB_STANDBY_EXIT), OMAPFB_STANDBY_RESULT);
    EXPECT_TRUE(lcdPanel_state().setUp);
    EXPECT_EQ(lcdPanel_pwl(kBlSwitch), 0x186B);
    // Even a failing step gives 999.
    lcdPanel_stick(kBlSwitch, true);
    EXPECT_EQ(steppedIoctl(OMAPFB_STANDBY_ENTER), OMAPFB_STANDBY_RESULT);
    lcdPanel_stick(kBlSwitch, false);
    EXPECT_EQ(steppedIoctl(OMAPFB_STANDBY_EXIT), OMAPFB_STANDBY_RESULT);
    kapi_log_clear();
    lcdPanel_clearFrames();
    EXPECT_EQ(steppedIoctl(OMAPFB_DISPLAY_OFF), 0);
    EXPECT_NE(klog().find("display_off mode"), std::string::npos);
    EXPECT_TRUE(lcdPanel_frames().empty());
    EXPECT_EQ(steppedIoctl(OMAPFB_DISPLAY_ON), 0);
    EXPECT_NE(klog().find("<LCM> lcd_display_on : Display On LCM Success!!"), std::string::npos);
    EXPECT_GT(lcdPanel_frames().size(), 100u) << "the full power-up";
}

// The sequences as written down for each module.
const char kJemiUp[] =
    "10=0000 11=0000 12=0000 13=0000 w2 07=0000 11=0001 12=0004 13=1214 12=0004 10=0004 10=0004 11=0001 10=0044 "
    "12=0014 w4 10=0240 13=3214 w4 00=0001 01=011B 02=0700 03=1000 04=0000 05=0000 08=0202 09=0002 0B=0006 "
    "0C=0111 0D=0209 0E=0209 0F=0016 30=0000 31=0604 32=0106 33=0300 34=0006 35=0302 36=0707 37=0003 38=1F00 "
    "39=000F 23=0000 24=0000 21=DBAF 40=0000 41=0000 42=DB00 43=DB00 44=AF00 45=DB00 w4 10=4240 07=1005 w4 "
    "07=1025 07=1027 w4 07=1037 22=0000";
const char kEdtUp[] =
    "47=0001 67=0001 47=0000 01=021B 02=0700 03=7030 04=0000 05=0000 07=0004 08=0202 09=0000 0B=0004 0C=0111 "
    "40=0000 41=00EF 42=DB00 43=DB00 44=AF00 45=DB00 w6 00=0001 w1 10=0000 11=0000 12=0000 13=0000 11=0000 "
    "13=121D 12=0018 10=4040 w1 11=0000 10=0054 12=0014 13=320D w6 30=0100 31=0103 32=0705 33=0203 34=0705 "
    "35=0704 36=0502 37=0102 38=1403 39=1001 10=4040 07=0005 w2 07=0025 07=0027 w2 07=0037 w1 21=0000 03=1230 "
    "0C=0111 22=0000";
const char kWintekUp[] =
    "00=0001 01=021B 02=0700 03=5230 04=0000 05=0000 07=00F7 08=0202 09=000F 0C=0111 0B=0000 10=4440 11=0112 "
    "12=0014 13=300F 30=0000 31=0407 32=0003 33=0400 34=0407 35=0003 36=0707 37=0004 38=0100 39=0002 40=0000 "
    "42=DC00 43=AF00 44=AF00 45=DC00 21=0000";
const char kWistronUp[] =
    "w8 60=80 61=06 62=00 63=D9 73=70 w2 40=00 41=40 42=45 43=01 44=60 45=05 46=0C 47=49 48=05 50=75 51=01 52=67 "
    "53=14 54=F2 55=07 56=0C 57=49 1F=03 20=01 25=34 23=31 24=36 33=06 31=06 32=06 35=03 37=00 2C=00 2D=40 2E=00 "
    "18=00 1C=03 19=06 17=55 26=84 w2 26=B8 w2 26=BC w1 02=00 03=00 04=00 05=AF 06=00 07=00 08=00 09=DB 36=03 "
    "34=00";

struct ModuleCase {
    int type;
    const char* name;
};

class LcmModule : public FbTest, public ::testing::WithParamInterface<ModuleCase> {
protected:
    void SetUp() override { load(GetParam().type); }
};

// Display off sends the module's standby sequence; display on its power-up, each frame at its time.
TEST_P(LcmModule, DisplayOffAndOnSendTheModulesSequences) {
    const int type = GetParam().type;
    lcm_dmsg = 1;
    lcdPanel_clearFrames();
    ASSERT_EQ(steppedIoctl(OMAPFB_DISPLAY_OFF), 0);
    std::vector<Expected> off;
    long pending = 0;
    if (type == LCM_WISTRON)
        transcribe("26=BE w1 26=BA w1 26=00 19=02 01=02 21=00", 0x70, 0x72, true, 0, &off, &pending);
    else
        transcribe("0C=0000 w2 10=0001 w2", 0x70, 0x72, false, 0, &off, &pending);
    EXPECT_EQ(show(recorded()), show(off));

    lcdPanel_clearFrames();
    kapi_log_clear();
    ASSERT_EQ(steppedIoctl(OMAPFB_DISPLAY_ON), 0);
    std::vector<Expected> on;
    pending = 0;
    switch (type) {
    case LCM_WINTEK:
        transcribe(kWintekUp, 0x74, 0x76, false, 2, &on, &pending);
        on.push_back({{0x74, 0x00, 0x22}, pending});
        break;
    case LCM_EDT: transcribe(kEdtUp, 0x74, 0x76, false, 0, &on, &pending); break;
    case LCM_WISTRON: transcribe(kWistronUp, 0x70, 0x72, true, 0, &on, &pending); break;
    default: transcribe(kJemiUp, 0x70, 0x72, false, 0, &on, &pending);
    }
    EXPECT_EQ(show(recorded()), show(on));
    LcdPanelState s = lcdPanel_state();
    EXPECT_TRUE(s.setUp && s.powered && s.controllerOn);
    EXPECT_EQ(s.badFrames, 0u);
    EXPECT_EQ(count(klog(), "Using Wistron Power Up Sequences"), type == LCM_WISTRON ? 1u : 0u);
    // The panel shows the frame memory again: the logo.
    EXPECT_EQ(lcdPanel_shown()[0], initial_logo[219 * 176]);
}

INSTANTIATE_TEST_SUITE_P(Modules, LcmModule,
                         ::testing::Values(ModuleCase{LCM_JEMI, "Jemi"}, ModuleCase{LCM_WINTEK, "Wintek"},
                                           ModuleCase{LCM_EDT, "EDT"}, ModuleCase{LCM_WISTRON, "Wistron"}),
                         [](const ::testing::TestParamInfo<ModuleCase>& i) { return std::string(i.param.name); });

}  // namespace
