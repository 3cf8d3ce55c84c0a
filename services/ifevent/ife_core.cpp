/*
 * Matches argv[1] exactly against a fixed table and passes the matching row to the callbacks in
 * IfeOps, the console text before the post, so the lookup does no I/O of its own.
 */
#include "ife_core.h"

#include <cstring>

namespace {

struct IfeEntry {
    const char* arg;
    const char* text;  // null: nothing printed
    uint32_t eventClass;
    // How many of data's two slots are posted: {3, 0} with count 1 carries just the 3.
    uint32_t count;
    uint32_t data[2];
    uint32_t priority;
};

const IfeEntry kEntries[] = {
    {"-nd", nullptr, 256, 2, {5, 1}, 0},
    {"-wlan", "Sending RELAYD_EVENT_WLAN to EM for tiwlan0...", 128, 1, {1, 0}, 1},
    {"-ether", "Sending RELAYD_EVENT_WLAN for ethernet interface to EM", 128, 1, {3, 0}, 1},
    {"-usb", "Sending RELAYD_EVENT_USB to EM", 8, 1, {2, 0}, 1},
};

}  // namespace

int ifevent_run(int argc, const char* const* argv, const IfeOps& ops) {
    if (argc < 2) {
        ops.usage(ops.ctx, argc > 0 && argv[0] ? argv[0] : "ifevent");
        return 0;
    }
    for (const IfeEntry& e : kEntries) {
        if (std::strcmp(argv[1], e.arg) != 0)
            continue;
        if (e.text)
            ops.say(ops.ctx, e.text);
        ops.post(ops.ctx, e.eventClass, e.count, e.data, e.priority);
        break;
    }
    return 0;
}
