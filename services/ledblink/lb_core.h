// ledblink: the status LED off, then blinking LED 1 with the given on and
// off times, through the device-management LED command.
#pragma once

#include <cstdint>

inline constexpr uint32_t kLbLedOff = 0x2000060;
inline constexpr uint32_t kLbLedBlink = 0x2000061;

struct LbOps {
    void* ctx;
    int (*led)(void* ctx, uint32_t id, uint32_t led, uint32_t onMs, uint32_t offMs);
    void (*say)(void* ctx, const char* text);
    void (*usage)(void* ctx, const char* name);
};

// A time as atoi reads it (leading blanks and digits, 0 for none); a
// negative one is taken as 0.
uint32_t lb_time(const char* text);

// Always 0.
int ledblink_run(int argc, const char* const* argv, const LbOps& ops);
