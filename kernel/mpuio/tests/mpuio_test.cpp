// The headset-button driver with the line drivers it leans on (gpio3 and
// keypad, loaded in boot order) and the board's GPIO models, on the virtual
// clock: each case works the headset and its button at given ticks and
// checks what the keypad's device carries, with the tick of each event.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "gpio3.h"
#include "gpio_banks.h"
#include "input_event.h"
#include "kapi.h"
#include "kapi_steps.h"
#include "mpuio.h"
#include "omap_gpio.h"

namespace {

// The string is built from the length that was read, so the buffer needs no terminator.
std::string klog() {
    std::vector<char> buf(64 * 1024);
    return std::string(buf.data(), kapi_log_read(buf.data(), buf.size()));
}

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        ++n;
    return n;
}

// Handed to kapiSettle() and kapiTick(), so it fits only while all three modules are loaded; the
// tests that unload mpuio call neither afterwards.
constexpr size_t kThreads = 3;  // gpio3t, keypadt, mpuiot
const unsigned int kIrq = omapMpuioIrq(kMpuioButtonPin);

class Mpuio : public ::testing::Test {
protected:
    void SetUp() override {
        kapi_clock_use_virtual(true);
        kapi_log_clear();
        ASSERT_EQ(gpioBanks_attach(), 0);
        // mpuio comes last because it uses what gpio3 and keypad export.
        for (const char* m : {"gpio3", "keypad", "mpuio"})
            ASSERT_EQ(kapi_module_load(m, ""), 0) << m;
        ASSERT_TRUE(kapiSettle(kThreads));
        ASSERT_EQ(kapi_open(kGpio3Device, O_RDONLY, &gpio3_), 0);
        ASSERT_EQ(kapi_open(kInputKeypadNode, O_RDONLY | O_NONBLOCK, &reader_), 0);
        t0_ = static_cast<long>(kapi_jiffies());
        // The pin is up and the driver's previous sample starts at 0, so that read takes six
        // samples, 30 ticks, and 40 leaves room.
        runTo(40);  // the thread's first settled read
        // Set only now, because loading clears it; the cases that look for report lines in the log
        // need it.
        mpuio::mpuio_dmsg = 1;
    }
    // A failed assertion in SetUp() still leads here, hence the null checks. The files are closed
    // before the modules behind them are unloaded.
    void TearDown() override {
        if (reader_)
            kapi_release(reader_);
        if (gpio3_)
            kapi_release(gpio3_);
        kapi_module_unload_all();
        // Only once its thread is gone: a test may have reloaded it, unsettled.
        mpuio::mpuio_dmsg = 0;
        gpioBanks_detach();
        kapi_clock_use_virtual(false);
    }
    long now() const { return static_cast<long>(kapi_jiffies()) - t0_; }
    // Does nothing if t has passed. A failed assertion leaves only this helper, not the test that
    // called it.
    void runTo(long t) {
        while (now() < t)
            ASSERT_TRUE(kapiTick(kThreads));
    }
    // Lets time pass, then makes the present tick 0, so later runTo() calls and the ticks from
    // events() count from here.
    void rest(long ticks) {
        runTo(now() + ticks);
        t0_ = static_cast<long>(kapi_jiffies());
    }
    void reports(int on) {
        ASSERT_EQ(kapi_ioctl(gpio3_, kGpio3IoctlInterruptEnable, reinterpret_cast<unsigned long>(&on)), 0);
        ASSERT_TRUE(kapiSettle(kThreads));
    }
    // Settling before the clock moves lets the woken thread take its first sample in the very tick
    // of the press.
    void button(bool down) {
        gpioBanks_hsButton(down);
        ASSERT_TRUE(kapiSettle(kThreads));
    }
    void headsetIn() {
        gpioBanks_headset(true);
        ASSERT_TRUE(kapiSettle(kThreads));
        rest(20);  // gpio3 settles the line and opens the button
        ASSERT_EQ(gpio3_preval, 0);
    }
    // Reads the mask bit from the board model's register, not from the driver's own state.
    static bool pinMasked() { return gpioBanks_mpuio().gpioMaskit & (1u << kMpuioButtonPin); }
    std::vector<KapiEv> events() { return kapiEvents(reader_, t0_); }

    kapi_open_file* gpio3_ = nullptr;
    kapi_open_file* reader_ = nullptr;
    long t0_ = 0;
};

TEST_F(Mpuio, LoadMakesThePinAMaskedRisingEdgeInputAndLogs) {
    OmapMpuio u = gpioBanks_mpuio();
    EXPECT_EQ(u.debouncing, 0xFF);
    EXPECT_TRUE(u.ioCntl & (1u << kMpuioButtonPin));
    EXPECT_TRUE(u.gpioIntEdge & (1u << kMpuioButtonPin));
    EXPECT_TRUE(pinMasked());
    EXPECT_TRUE(kapi_irq_requested(kIrq));
    EXPECT_NE(kapi_thread_find("mpuiot"), 0);
    EXPECT_NE(klog().find("<0>MPUIO Driver has been installed.\t\tVer:1.0 (May 8 2006)\n"), std::string::npos);
    ASSERT_EQ(kapi_module_unload("mpuio"), 0);
    EXPECT_TRUE(pinMasked());
    EXPECT_FALSE(kapi_irq_requested(kIrq));
    EXPECT_EQ(kapi_thread_find("mpuiot"), 0);
    EXPECT_NE(klog().find("<0>MPUIO Driver has been uninstalled\n"), std::string::npos);
}

// Reports are on, but without a headset the pin is not opened, so the press raises no interrupt
// and the thread sleeps on.
TEST_F(Mpuio, WithoutAHeadsetThePinStaysMaskedAndAPressIsNeverSeen) {
    reports(1);
    rest(20);
    button(true);
    runTo(100);
    button(false);
    runTo(200);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(pinMasked());
    EXPECT_EQ(kapi_irq_handled(kIrq), 0u);
}

TEST_F(Mpuio, WithAHeadsetInAPressAndItsReleaseArePostedAfterSixEqualSamplesFiftyMillisecondsApart) {
    reports(1);
    rest(20);
    headsetIn();
    EXPECT_FALSE(pinMasked());
    button(true);
    EXPECT_TRUE(pinMasked());  // the interrupt masks it while the thread watches
    runTo(100);
    button(false);  // the sample of tick 103 is the first to find it up
    runTo(200);
    // The press is sampled at ticks 0, 5 and so on to 30 and posted at 35. While it is held, each
    // pass takes 30 ticks and a pause of one, so passes start at 36, 67 and 98. The last finds the
    // button down at 98 and up at 103, then needs six matches, up to 133, and posts at 138.
    EXPECT_EQ(events(), (std::vector<KapiEv>{{35, 10, 13, 0x1000}, {103 + 35, 10, 13, 0}}));
    std::string log = klog();
    EXPECT_NE(log.find("type = 10, code = 13, value = 4096\n"), std::string::npos) << log;
    EXPECT_NE(log.find("type = 10, code = 13, value = 0\n"), std::string::npos);
    // After the release is posted, the thread's next read runs from tick 139 to 169 before it
    // unmasks the pin, so tick 200 is late enough.
    EXPECT_FALSE(pinMasked());  // open again once the button settled up
    // The release needs no interrupt of its own: the thread finds it by sampling.
    EXPECT_EQ(kapi_irq_handled(kIrq), 1u);
}

TEST_F(Mpuio, APressAndReleaseWhileReportsAreOffAreTossed) {
    reports(1);
    rest(20);
    headsetIn();
    button(true);
    runTo(10);
    // Reports go off at tick 10, before the press settles at 35. The driver looks at the switch
    // when it is about to post, so press and release are both dropped.
    reports(0);
    runTo(100);
    button(false);
    runTo(250);
    EXPECT_TRUE(events().empty());
    std::string log = klog();
    EXPECT_EQ(count(log, "toss report type = 10, code = 13, value = "), 2u) << log;
    EXPECT_NE(log.find("toss report type = 10, code = 13, value = 4096\n"), std::string::npos);
    EXPECT_NE(log.find("toss report type = 10, code = 13, value = 0\n"), std::string::npos);
    // With reports off the thread goes back to sleep without unmasking the pin.
    EXPECT_TRUE(pinMasked());
}

void otherIrq(int, void*, pt_regs*) {}
// Only its address matters, as the identity for request_irq() and free_irq().
int g_other;

TEST_F(Mpuio, TheDebugLevelParameterIsTaken) {
    ASSERT_EQ(kapi_module_unload("mpuio"), 0);
    EXPECT_EQ(kapi_module_load("mpuio", "mpuio_debug_level=2"), 0);
    EXPECT_NE(kapi_thread_find("mpuiot"), 0);
}

TEST_F(Mpuio, RefusedInterruptStopsTheThreadAndFails) {
    ASSERT_EQ(kapi_module_unload("mpuio"), 0);
    // Takes the line first and without sharing, so the driver's own request is refused after its
    // thread has started, which exercises the path that must stop the thread again.
    ASSERT_EQ(request_irq(kIrq, otherIrq, 0, "other", &g_other), 0);
    // Cleared so that the message found below can only come from this load.
    kapi_log_clear();
    EXPECT_EQ(kapi_module_load("mpuio", ""), -EINVAL);
    EXPECT_NE(klog().find("Requesting IRQ fail\n"), std::string::npos);
    EXPECT_EQ(kapi_thread_find("mpuiot"), 0);
    EXPECT_TRUE(pinMasked());
    // Released by hand, since this handler belongs to no module that TearDown() would unload.
    free_irq(kIrq, &g_other);
}

}  // namespace
