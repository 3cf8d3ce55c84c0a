// ledblink ON_MS OFF_MS: the start scripts' LED pattern.
#include <cstdio>

#include "lb_core.h"
#include "mosk_dm.h"

int main(int argc, char** argv) {
    // The lambdas capture nothing, which lets them convert to the plain function pointers of
    // LbOps; ctx stays null because none of them reads it.
    const LbOps ops = {
        .ctx = nullptr,
        .led = [](void*, uint32_t id, uint32_t led, uint32_t on, uint32_t off) { return dm_led_ctrl(id, led, on, off); },
        .say = [](void*, const char* text) { std::fputs(text, stdout); },
        .usage = [](void*, const char* name) { std::printf("Usage %s on_time off_time\n", name); },
    };
    return ledblink_run(argc, argv, ops);
}
