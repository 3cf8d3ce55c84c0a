// ifevent: posts a network-interface or network-state event to the event
// manager (ifevent -nd|-wlan|-usb|-ether).
#include <cstdio>

#include "ife_core.h"
#include "mosk_event.h"

int main(int argc, char** argv) {
    const IfeOps ops = {
        .ctx = nullptr,
        .post = [](void*, uint32_t cls, uint32_t count, const uint32_t* data, uint32_t prio) {
            return sendEventToRelayd(cls, count, data, prio);
        },
        .say = [](void*, const char* line) { std::puts(line); },
        .usage = [](void*, const char* name) { std::printf("\nUsage: %s -nd|-wlan|-usb|-ether\n", name); },
    };
    return ifevent_run(argc, argv, ops);
}
