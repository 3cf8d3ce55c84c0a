// The monitor module on the virtual clock: the monitors' set-up after the
// start delay with interrupts masked, their alternating runs every period,
// and no run after unload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kapi.h"

namespace {

// The string's length comes from the kapi_log_read result, not from a terminator.
std::string klog() {
    std::vector<char> buf(64 * 1024);
    return std::string(buf.data(), kapi_log_read(buf.data(), buf.size()));
}

// The monitors' runs in the log, in order: "init", "slab", "task".
std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::string log = klog();
    size_t p = 0;
    while (p < log.size()) {
        size_t e = log.find('\n', p);
        std::string l = log.substr(p, e == std::string::npos ? std::string::npos : e - p);
        // Set-up lines are kept whole so that a test can compare their delay and mask text; a run
        // shrinks to one word because its figures vary. Per-class lines such as "slabmon: size-128
        // 2" match no branch and add nothing.
        if (l.find("slabmon: init, delay") != std::string::npos || l.find("taskmon: init, delay") != std::string::npos)
            out.push_back(l);
        else if (l.find("slabmon: ") != std::string::npos && l.find("blocks") != std::string::npos)
            out.push_back("slab");
        else if (l.find("taskmon: ") != std::string::npos && l.find("tasks") != std::string::npos)
            out.push_back("task");
        // Without this exit, npos + 1 would wrap to 0 and the scan would start over.
        if (e == std::string::npos)
            break;
        p = e + 1;
    }
    return out;
}

class Heapscope : public ::testing::Test {
protected:
    void SetUp() override {
        kapi_clock_use_virtual(true);
        kapi_log_clear();
    }
    // Also unloads the module when a failed ASSERT leaves a test before its own unload.
    void TearDown() override {
        kapi_module_unload("heapscope");
        kapi_clock_use_virtual(false);
    }
};

TEST_F(Heapscope, MonitorsStartAfterTheDelayMaskedThenSlabAndTaskAlternateEveryPeriod) {
    struct Case {
        const char* params;
        unsigned long sdelay, period;
    };
    // The empty string exercises the module's defaults, the second case its parameters.
    for (Case c : {Case{"", 6000, 3000}, Case{"sdelay=10 period=5", 10, 5}}) {
        SCOPED_TRACE(c.params);
        kapi_log_clear();
        ASSERT_EQ(kapi_module_load("heapscope", c.params), 0);
        kapi_clock_advance(c.sdelay - 1);
        EXPECT_TRUE(runs().empty());
        kapi_clock_advance(1);
        std::string d = std::to_string(c.sdelay);
        std::vector<std::string> want{"<6>slabmon: init, delay " + d + ", interrupts masked",
                                      "<6>taskmon: init, delay " + d + ", interrupts masked"};
        EXPECT_EQ(runs(), want);
        kapi_clock_advance(c.period - 1);
        EXPECT_EQ(runs().size(), 2u);
        kapi_clock_advance(1);
        // One step spans two expiries, so the handler's re-arming must take effect within it. With
        // 10 and 5 the runs fall at 15, 20 and 25.
        kapi_clock_advance(2 * c.period);
        want.insert(want.end(), {"slab", "task", "slab"});
        EXPECT_EQ(runs(), want);
        kapi_module_unload("heapscope");
    }
}

TEST_F(Heapscope, UnloadStopsTheTimer) {
    ASSERT_EQ(kapi_module_load("heapscope", "sdelay=10 period=5"), 0);
    // 10 + 5 jiffies cover the set-up and the first slab run, so n is 3.
    kapi_clock_advance(15);
    size_t n = runs().size();
    kapi_module_unload("heapscope");
    kapi_clock_advance(100);
    EXPECT_EQ(runs().size(), n);
}

TEST_F(Heapscope, TheSlabMonitorCountsLiveBlocksBySizeClass) {
    // Both sizes round up to the 128-byte class, and the count of 2 needs that class to be
    // otherwise empty.
    void* a = kmalloc(100, 0);
    void* b = kmalloc(120, 0);
    ASSERT_TRUE(a && b);
    do_slabmon_once();
    kfree(a);
    kfree(b);
    // The newline in the pattern keeps a count such as 20 from matching.
    EXPECT_NE(klog().find("<6>slabmon: size-128 2\n"), std::string::npos) << klog();
}

}  // namespace
