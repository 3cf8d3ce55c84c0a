// ifevent's arguments: each of the four posts its class, data and priority
// after its console text; anything else, upper case included, posts nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ife_core.h"

namespace {

struct Seen {
    std::vector<std::string> out;  // console lines and posts, in order
};

// The lambdas capture nothing, so they convert to the plain function pointers of IfeOps. The Seen
// reaches them through ctx and must outlive the returned ops.
IfeOps opsFor(Seen* s) {
    IfeOps ops{};
    ops.ctx = s;
    ops.post = [](void* c, uint32_t cls, uint32_t count, const uint32_t* data, uint32_t prio) {
        std::string p = "post " + std::to_string(cls) + " prio " + std::to_string(prio) + " data";
        // Reads count values and no more, so -ether is recorded as "data 3" and its unused second
        // slot stays out of the text.
        for (uint32_t i = 0; i < count; ++i)
            p += " " + std::to_string(data[i]);
        static_cast<Seen*>(c)->out.push_back(p);
        return 0;
    };
    ops.say = [](void* c, const char* l) { static_cast<Seen*>(c)->out.push_back(l); };
    ops.usage = [](void* c, const char* name) {
        static_cast<Seen*>(c)->out.push_back(std::string("usage ") + name);
    };
    return ops;
}

}  // namespace

// Texts and posts share one list, so a post made before its text would fail the comparison.
// "-wlan0" shows that a longer argument does not match on its prefix, and "-usb -nd" that
// arguments after the first are ignored.
TEST(IfEvent, EachArgumentPostsItsEventAndOthersNothing) {
    const struct {
        std::vector<const char*> argv;
        std::vector<std::string> out;
    } kCases[] = {
        {{"ifevent", "-nd"}, {"post 256 prio 0 data 5 1"}},
        {{"ifevent", "-wlan"},
         {"Sending RELAYD_EVENT_WLAN to EM for tiwlan0...", "post 128 prio 1 data 1"}},
        {{"ifevent", "-ether"},
         {"Sending RELAYD_EVENT_WLAN for ethernet interface to EM", "post 128 prio 1 data 3"}},
        {{"ifevent", "-usb"}, {"Sending RELAYD_EVENT_USB to EM", "post 8 prio 1 data 2"}},
        {{"ifevent", "-WLAN"}, {}},
        {{"ifevent", "-ND"}, {}},
        {{"ifevent", "-wlan0"}, {}},
        {{"ifevent", ""}, {}},
        {{"ifevent", "-usb", "-nd"}, {"Sending RELAYD_EVENT_USB to EM", "post 8 prio 1 data 2"}},
        {{"/bin/ifevent"}, {"usage /bin/ifevent"}},
    };
    for (const auto& c : kCases) {
        Seen s;
        // These argv vectors have no closing null, so ifevent_run has to go by argc.
        EXPECT_EQ(ifevent_run(static_cast<int>(c.argv.size()), c.argv.data(), opsFor(&s)), 0);
        EXPECT_EQ(s.out, c.out) << (c.argv.size() > 1 ? c.argv[1] : "(none)");
    }
}
