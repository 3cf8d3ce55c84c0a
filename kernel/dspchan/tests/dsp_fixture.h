// The DSP driver loaded on the board's DSP in one process, on the virtual
// clock: the test process is the driver's user.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dsp_core.h"
#include "dspchan.h"
#include "dspchan_int.h"
#include "dspfw.h"
#include "dsphw.h"
#include "kapi.h"

class DspTest : public ::testing::Test {
public:
    void SetUp() override {
        kapi_clock_use_virtual(true);
        kapi_log_clear();
        ASSERT_EQ(dspCore_attach(), 0);
        ASSERT_EQ(kapi_module_load("dspchan", ""), 0);
        ASSERT_EQ(kapi_open(kDspDevice, O_RDWR | O_NONBLOCK | O_ASYNC, &f_), 0);
    }
    void TearDown() override {
        if (f_)
            kapi_release(f_);
        f_ = nullptr;
        kapi_module_unload("dspchan");
        dspCore_detach();
        kapi_kmalloc_fail(0, 0);
        kapi_clock_use_virtual(false);
    }

    int ioctl(unsigned int cmd, unsigned long arg = 0) { return kapi_ioctl(f_, cmd, arg); }
    int ioctlp(unsigned int cmd, void* arg) { return ioctl(cmd, reinterpret_cast<unsigned long>(arg)); }

    // Boots the DSP and lets its first interrupt come: it is running.
    void start() {
        ASSERT_EQ(ioctl(DSP_IOCTL_START), 0);
        kapi_clock_advance(1);
        ASSERT_EQ(dspCore_state().phase, DSP_CORE_RUNNING);
    }

    // One read or write with a one-iovec descriptor; the descriptor is
    // kept for the test to look at.
    long xfer(bool write, uint32_t offset, void* buf, uint32_t len, uint32_t iovcnt = 1) {
        iov_[0] = {buf, len, 0};
        u_ = uio{iov_, iovcnt, offset, len, 0, write ? 1u : 0u, 0};
        auto* p = reinterpret_cast<char*>(&u_);
        return write ? kapi_write(f_, p, 0) : kapi_read(f_, p, 0);
    }
    long readMsg(DspMsg& m) { return xfer(false, dspIoOffset(DSP_IOTYPE_MSG, 0), &m, sizeof m); }
    long postMsg(const DspMsg& m) {
        DspMsg copy = m;
        return xfer(true, dspIoOffset(DSP_IOTYPE_MSG, 0), &copy, sizeof copy);
    }
    // An egress frame for `ch` into the frame-control block at `ctrl`.
    long storeFrame(uint32_t ch, uint32_t ctrl, const std::vector<uint8_t>& payload, uint32_t headerLen = 12) {
        hdr_ = DspFrameHeader{};
        hdr_.length = static_cast<uint16_t>(payload.size());
        payload_ = payload;
        iov_[0] = {&hdr_, headerLen, 0};
        iov_[1] = {payload_.data(), static_cast<uint32_t>(payload_.size()), 0};
        u_ = uio{iov_, ch, dspIoOffset(DSP_IOTYPE_FRAME, ctrl), headerLen + static_cast<uint32_t>(payload.size()), 0,
                 1, 0};
        return kapi_write(f_, reinterpret_cast<char*>(&u_), 0);
    }
    long egressStatus(uint32_t ch) {
        uint32_t dummy = 0;
        return xfer(false, dspIoOffset(DSP_IOTYPE_EGRESS_STATUS, ch), &dummy, 4);
    }

    static DspMsg msg(uint16_t w0, uint16_t w1 = 0, uint16_t firstPayload = 0) {
        DspMsg m{};
        m.magic = kDspMsgMagic;
        m.length = 18;
        m.w0 = w0;
        m.w1 = w1;
        m.w2 = kDspObjectDsp;
        m.w3 = 2;
        m.payload[0] = firstPayload;
        return m;
    }

    static std::string log() {
        std::vector<char> buf(64 * 1024);
        return std::string(buf.data(), kapi_log_read(buf.data(), buf.size()));
    }
    static bool logHas(const std::string& s) { return log().find(s) != std::string::npos; }

    static std::string readProc() {
        kapi_open_file* f = nullptr;
        EXPECT_EQ(kapi_open(kDspProcNode, O_RDONLY, &f), 0);
        char buf[1024] = {};
        ssize_t n = kapi_read(f, buf, sizeof buf - 1);
        kapi_release(f);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    static ssize_t writeProc(const std::string& text) {
        kapi_open_file* f = nullptr;
        EXPECT_EQ(kapi_open(kDspProcNode, O_WRONLY, &f), 0);
        ssize_t n = kapi_write(f, text.data(), text.size());
        kapi_release(f);
        return n;
    }

    // Host pointer of DSP memory as the DSP sees it.
    static uint8_t* dspMem(uint32_t addr, uint32_t len = 4) { return dspCore_dspMemory(addr, len); }

    kapi_open_file* f_ = nullptr;
    uio_iovec iov_[2]{};
    uio u_{};
    DspFrameHeader hdr_{};
    std::vector<uint8_t> payload_;
};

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
