/*
 * Checks the argument count, turns the two time texts into numbers and drives the LED and the
 * output through the callbacks in LbOps, so the logic runs without the device.
 */
#include "lb_core.h"

#include <cstdlib>

uint32_t lb_time(const char* text) {
    const long long v = std::strtoll(text, nullptr, 10);
    if (v < 0)
        return 0;
    // strtoll saturates on overlong digits, so those end at INT32_MAX too.
    return v > INT32_MAX ? static_cast<uint32_t>(INT32_MAX) : static_cast<uint32_t>(v);
}

int ledblink_run(int argc, const char* const* argv, const LbOps& ops) {
    if (argc != 3) {
        ops.usage(ops.ctx, argc > 0 && argv[0] ? argv[0] : "ledblink");
        return 0;
    }
    ops.led(ops.ctx, kLbLedOff, 0, 0, 0);
    ops.led(ops.ctx, kLbLedBlink, 1, lb_time(argv[1]), lb_time(argv[2]));
    ops.say(ops.ctx, "Changing LED sequence to indicate the system start\n");
    return 0;
}
