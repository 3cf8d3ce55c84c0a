// The power chip's driver loaded on the board's chip, GPIO banks and DSP in
// one process, on the virtual clock: the test process is the driver's user.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dsp_core.h"
#include "gpio_banks.h"
#include "kapi.h"
#include "tps65010.h"
#include "tps65010_int.h"
#include "tps_chip.h"

// Waits (in real time, bounded) for a condition another thread makes true.
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 400; ++i) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

// The kernel threads are asleep: the clock may move.
inline bool asleep(size_t n = 2) {
    return eventually([n] { return kapi_sleeping_tasks() == n; });
}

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

class TpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        kapi_clock_use_virtual(true);
        kapi_log_clear();
        ASSERT_EQ(dspCore_attach(), 0);
        ASSERT_EQ(tpsChip_attach(), 0);
        ASSERT_EQ(gpioBanks_attach(), 0);
        ASSERT_EQ(kapi_module_load("tps65010", ""), 0);
        ASSERT_TRUE(asleep());  // the vibrator waits for a command, the monitor in its first round
        ASSERT_EQ(kapi_open(kTpsDevice, O_RDWR, &dev_), 0);
    }
    void TearDown() override {
        if (dev_)
            kapi_release(dev_);
        dev_ = nullptr;
        tpsChip_hold(false);
        kapi_module_unload("tps65010");
        gpioBanks_detach();
        tpsChip_detach();
        dspCore_detach();
        tps_dmsg = 0;
        kapi_clock_use_virtual(false);
    }

    int ioctl(unsigned int code, const void* arg) {
        return kapi_ioctl(dev_, code, reinterpret_cast<unsigned long>(arg));
    }
    int ioctlInt(unsigned int code, int v) { return ioctl(code, &v); }

    static ssize_t procWrite(const std::string& text) {
        kapi_open_file* f = nullptr;
        if (kapi_open(kTpsProcNode, O_WRONLY, &f) < 0)
            return -ENOENT;
        ssize_t rc = kapi_write(f, text.data(), text.size());
        kapi_release(f);
        return rc;
    }
    static std::string procRead(size_t cap = 4096) {
        kapi_open_file* f = nullptr;
        if (kapi_open(kTpsProcNode, O_RDONLY, &f) < 0)
            return "(no node)";
        std::string out(cap, '\0');
        ssize_t n = kapi_read(f, out.data(), cap);
        std::string rest(16, '\0');
        // The dump is one read: the next one is the end of the file.
        EXPECT_EQ(kapi_read(f, rest.data(), rest.size()), 0);
        kapi_release(f);
        out.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return out;
    }

    kapi_open_file* dev_ = nullptr;
};
