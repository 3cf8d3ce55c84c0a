// ledblink's arguments: two give the LED off then LED 1 blinking with them,
// any other count the usage; times are read as atoi does.
#include <gtest/gtest.h>

#include <string>
#include <cstdio>
#include <vector>

#include "lb_core.h"

namespace {

// Records each callback as one string in call order, so a single vector comparison checks the
// order, the arguments and the absence of extra calls.
std::vector<std::string> run(std::vector<const char*> argv) {
    std::vector<std::string> out;
    LbOps ops{};
    // Lambdas without captures can reach the local vector through ctx alone, so it must be set
    // before the run.
    ops.ctx = &out;
    ops.led = [](void* c, uint32_t id, uint32_t led, uint32_t on, uint32_t off) {
        char t[80];
        std::snprintf(t, sizeof t, "led %#x %u %u %u", id, led, on, off);
        static_cast<std::vector<std::string>*>(c)->push_back(t);
        return 0;
    };
    ops.say = [](void* c, const char* s) { static_cast<std::vector<std::string>*>(c)->push_back(s); };
    ops.usage = [](void* c, const char* n) {
        static_cast<std::vector<std::string>*>(c)->push_back(std::string("usage ") + n);
    };
    // The exit status is checked here for every case, the usage ones included.
    EXPECT_EQ(ledblink_run(static_cast<int>(argv.size()), argv.data(), ops), 0);
    return out;
}

const char kStart[] = "Changing LED sequence to indicate the system start\n";

}  // namespace

// The parsing cases follow strtoll: " 250ms" skips the blank and stops at the m for 250, "7x"
// gives 7, "abc" has no digits and gives 0, and -40 is raised to 0.
TEST(LedBlink, TwoTimesBlinkLedOneAndOtherCountsPrintTheUsage) {
    const struct {
        std::vector<const char*> argv;
        std::vector<std::string> out;
    } kCases[] = {
        {{"ledblink", "500", "500"}, {"led 0x2000060 0 0 0", "led 0x2000061 1 500 500", kStart}},
        {{"ledblink", "abc", "300"}, {"led 0x2000060 0 0 0", "led 0x2000061 1 0 300", kStart}},
        {{"ledblink", " 250ms", "7x"}, {"led 0x2000060 0 0 0", "led 0x2000061 1 250 7", kStart}},
        {{"ledblink", "-40", "100"}, {"led 0x2000060 0 0 0", "led 0x2000061 1 0 100", kStart}},
        {{"ledblink", "500"}, {"usage ledblink"}},
        {{"/bin/ledblink"}, {"usage /bin/ledblink"}},
        {{"ledblink", "1", "2", "3"}, {"usage ledblink"}},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(run(c.argv), c.out) << c.argv.size() << " arguments";
}
