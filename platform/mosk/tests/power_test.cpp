// tps_ioctl and devicePowerCtrl through platform/devio to the power chip's
// driver, served by the board's device server in this process.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "devio_server.h"
#include "dsp_core.h"
#include "gpio_banks.h"
#include "kapi.h"
#include "mosk_gpio.h"
#include "mosk_power.h"
#include "tps65010_int.h"
#include "tps_chip.h"

namespace {

// The suite starts one device server for all its tests. Each test then attaches the chip models
// first and loads the driver last, and teardown undoes this in reverse, so the driver is not
// loaded without its chips.
class Power : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/mosk-power.XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::string sock = dir_ + "/devio.sock";
        ASSERT_EQ(devioServer_start(sock.c_str()), 0);
        setenv("DEVIO_SOCKET", sock.c_str(), 1);
    }
    static void TearDownTestSuite() {
        devioServer_stop();
        rmdir(dir_.c_str());
    }
    void SetUp() override {
        ASSERT_EQ(dspCore_attach(), 0);
        ASSERT_EQ(tpsChip_attach(), 0);
        ASSERT_EQ(gpioBanks_attach(), 0);
        ASSERT_EQ(kapi_module_load("tps65010", ""), 0);
    }
    void TearDown() override {
        kapi_module_unload("tps65010");
        gpioBanks_detach();
        tpsChip_detach();
        dspCore_detach();
    }
    static std::string dir_;
};
std::string Power::dir_;

TEST_F(Power, TpsIoctlCarriesTheRecordAndGivesTheDriversResult) {
    TpsLedCmd led{1, 2, 5, 7};
    // The first field counts LEDs from 0, so 1 selects the LED2 registers. The 5 arrives in the
    // on-time register with the top bit set, 0x80 | 5 = 0x85, and the 7 arrives unchanged in the
    // period register.
    EXPECT_EQ(tps_ioctl(TPS_IOCTL_LED, &led), 0);
    EXPECT_EQ(tpsChip_reg(TPS_LED2_ON), 0x85);
    EXPECT_EQ(tpsChip_reg(TPS_LED2_PER), 0x07);
    int level = 2;
    EXPECT_EQ(tps_ioctl(TPS_IOCTL_VCORE, &level), 0);
    EXPECT_EQ(tpsChip_reg(TPS_VDCDC2), 0x30);
    // The level is still 2 here; this request takes 0 and 1, as the devicePowerCtrl test shows.
    EXPECT_EQ(tps_ioctl(TPS_IOCTL_AIC, &level), -EINVAL);
    EXPECT_EQ(tps_ioctl(36, &level), -ENOIOCTLCMD);
    // Address 16 lies in the unmapped first page, so copying the record has to fail instead of
    // crashing the process.
    EXPECT_EQ(tps_ioctl(TPS_IOCTL_LED, reinterpret_cast<void*>(16)), -EFAULT);
    // LED 0 uses the LED1 registers, so the failing reads hit the command that follows.
    tpsChip_failReads(TPS_LED1_ON, 3);
    TpsLedCmd bad{0, 0, 1, 1};
    EXPECT_EQ(tps_ioctl(TPS_IOCTL_LED, &bad), -EIO);
}

TEST_F(Power, DevicePowerCtrlSwitchesTheDspSupplyTheCodecAndTheVibrator) {
    EXPECT_EQ(devicePowerCtrl(TPS_IOCTL_DSP_SUPPLY, 0), 0);
    EXPECT_FALSE(tpsChip_dspSupply());
    EXPECT_FALSE(dspCore_state().powered);
    EXPECT_EQ(devicePowerCtrl(TPS_IOCTL_DSP_SUPPLY2, 5), 0);  // any non-zero is on
    EXPECT_TRUE(tpsChip_dspSupply());
    EXPECT_EQ(devicePowerCtrl(TPS_IOCTL_AIC, 1), 0);
    // The whole output word is compared, so bit 5 must be the one high output of the bank.
    EXPECT_EQ(gpioBanks_bank(3).dataOut, 1u << 5);
    EXPECT_EQ(devicePowerCtrl(TPS_IOCTL_AIC, 0), 0);
    EXPECT_EQ(gpioBanks_bank(3).dataOut, 0);
    EXPECT_EQ(devicePowerCtrl(TPS_IOCTL_VIB, 1), 0);
    TpsVibParms p = tpsVib_parms();
    EXPECT_EQ(p.state, 1);
    EXPECT_EQ(p.onTicks, 1000);
    EXPECT_EQ(p.offTicks, 50);
    EXPECT_EQ(devicePowerCtrl(TPS_IOCTL_VIB, 0), 0);
    EXPECT_EQ(tpsVib_parms().state, 0);
    // The keypad backlight: LDO2 on at level 2.
    EXPECT_EQ(devicePowerCtrl(TPS_IOCTL_KEYPAD_BACKLIGHT, 1), 0);
    EXPECT_EQ(tpsChip_reg(TPS_VREGS1), 0xA8);
    for (int code : {0, 20, 22, 31, 33, 100})
        EXPECT_EQ(devicePowerCtrl(code, 1), -EINVAL) << code;
}

TEST_F(Power, WithoutTheDriverTheCallFailsWithTheOpensError) {
    kapi_module_unload("tps65010");
    int v = 1;
    EXPECT_EQ(tps_ioctl(TPS_IOCTL_DSP_SUPPLY, &v), -ENOENT);
    EXPECT_EQ(devicePowerCtrl(TPS_IOCTL_DSP_SUPPLY, 1), -ENOENT);
    EXPECT_EQ(getChargingStatus(), -1);
    // TearDown unloads the driver again, so it is put back before the test ends.
    ASSERT_EQ(kapi_module_load("tps65010", ""), 0);
}

// The charging state and the charger bit follow what the monitor saw plugged in.
TEST_F(Power, ChargingStatusFollowsTheMonitorsChoice) {
    // The monitor's first round takes its debounce (100 ms on the real clock).
    tpsChip_plug(TPS_SUPPLY_AC, true);
    int st = -1;
    // Polls up to 300 times with 10 ms between, about 3 s at most, and leaves as soon as the state
    // is reached; st keeps the last value read for the check below.
    for (int i = 0; i < 300 && (st = getChargingStatus()) != 7; ++i)
        usleep(10000);
    EXPECT_EQ(st, 7);
    EXPECT_EQ(IsBatteryChargerConeccted(), 1);
    tpsChip_plug(TPS_SUPPLY_AC, false);
    for (int i = 0; i < 300 && (st = getChargingStatus()) != 9; ++i)
        usleep(10000);
    EXPECT_EQ(st, 9);
    EXPECT_EQ(IsBatteryChargerConeccted(), 0);
}

}  // namespace
