// The display driver loaded on the board's LCD, power-chip and GPIO models in
// one process, on the virtual clock: the test process is the driver's user.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gpio3.h"
#include "gpio_banks.h"
#include "kapi.h"
#include "kapi_fb.h"
#include "lcd_panel.h"
#include "omapfb.h"
#include "omapfb_int.h"
#include "tps65010.h"
#include "tps_chip.h"

inline std::string klog() {
    std::vector<char> buf(64 * 1024);
    return std::string(buf.data(), kapi_log_read(buf.data(), buf.size()));
}

inline size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class FbTest : public ::testing::Test {
protected:
    void load(int lcmType) {
        kapi_clock_use_virtual(true);
        kapi_log_clear();
        ASSERT_EQ(tpsChip_attach(), 0);
        ASSERT_EQ(gpioBanks_attach(), 0);
        ASSERT_EQ(lcdPanel_attach(lcmType), 0);
        ASSERT_EQ(kapi_module_load("omapfb", ""), 0);
        ASSERT_EQ(kapi_open("/dev/fb0", O_RDWR, &fb_), 0);
    }
    void SetUp() override { load(LCM_JEMI); }
    void TearDown() override {
        if (fb_)
            kapi_release(fb_);
        fb_ = nullptr;
        kapi_module_unload("omapfb");
        lcdPanel_detach();
        gpioBanks_detach();
        tpsChip_detach();
        lcm_dmsg = 0;
        kapi_clock_use_virtual(false);
    }

    int ioctl(unsigned int code, const void* arg = nullptr) {
        return kapi_ioctl(fb_, code, reinterpret_cast<unsigned long>(arg));
    }

    // Runs a call that sleeps on the virtual clock on a thread of its own,
    // stepping the clock one tick whenever every task is at rest; its result.
    int stepped(const std::function<int()>& call) {
        std::atomic<bool> done{false};
        int rc = 0;
        std::thread t([&] {
            rc = call();
            done = true;
        });
        while (!done) {
            if (kapi_idle_tasks() >= 1 && !done)
                kapi_clock_advance(1);
            else
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        t.join();
        return rc;
    }
    int steppedIoctl(unsigned int code, const void* arg = nullptr) {
        return stepped([&] { return ioctl(code, arg); });
    }

    kapi_open_file* fb_ = nullptr;
};
