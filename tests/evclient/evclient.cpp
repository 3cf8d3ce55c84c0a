// evclient: the event manager's client from a shell, for the system tests.
//   evclient sub MASK [--ack]         prints "subscribed", then one line per
//                                     record: "event CLASS COUNT WORD...";
//                                     runs until it is killed
//   evclient post CLASS PRIORITY [WORD...]   posts one event to relayd
// Numbers are decimal or 0x-prefixed hexadecimal.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mosk_event.h"

namespace {

// Base 0 lets the prefix pick the radix: 0x10 gives 16, and a leading 0 means octal, so 010 gives
// 8. On failure out keeps its old value.
bool parseWord(const char* text, uint32_t& out) {
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 0);
    // strtoul wraps a negative number instead of failing, hence the test for a minus sign; the
    // range test matters where unsigned long is 64 bits wide.
    if (errno != 0 || end == text || *end != '\0' || v > 0xffffffffUL || text[0] == '-')
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

int printRecord(const EventRecord* r) {
    // Each number takes at most 11 characters, a space and ten digits; the 16 covers the word
    // "event" and the terminating zero.
    char line[16 + 11 * (2 + EVENT_MAX_DATA)];
    int n = std::snprintf(line, sizeof line, "event %u %u", r->eventClass, r->count);
    // snprintf returns the length it wanted, so n can pass the buffer's end; the size test then
    // stops the loop before the subtraction wraps.
    for (uint32_t i = 0; i < r->count && n > 0 && static_cast<size_t>(n) < sizeof line; ++i)
        n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %u", r->data[i]);
    std::printf("%s\n", line);
    // Into a pipe stdout is fully buffered, and a killed process would lose what it holds.
    std::fflush(stdout);
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: evclient sub MASK [--ack] | evclient post CLASS PRIORITY [WORD...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "sub") == 0) {
        uint32_t mask = 0;
        bool ack = argc == 4 && std::strcmp(argv[3], "--ack") == 0;
        if (!parseWord(argv[2], mask) || (argc == 4 && !ack) || argc > 4)
            return usage();
        int rc = ack ? subscribeToEventManagerWithAck(mask, printRecord)
                     : subscribeToEventManager(mask, printRecord);
        if (rc != 0) {
            std::fprintf(stderr, "evclient: subscription failed: %d\n", rc);
            return 1;
        }
        std::printf("subscribed\n");
        std::fflush(stdout);
        // pause returns after a signal handler has run, so it is called again.
        for (;;)
            pause();
    }
    if (argc >= 4 && std::strcmp(argv[1], "post") == 0) {
        uint32_t cls = 0, prio = 0;
        uint32_t data[EVENT_MAX_SEND_DATA];
        uint32_t count = static_cast<uint32_t>(argc - 4);
        // The count is checked before the loop below fills data, which has room for
        // EVENT_MAX_SEND_DATA words.
        if (!parseWord(argv[2], cls) || !parseWord(argv[3], prio) || count > EVENT_MAX_SEND_DATA)
            return usage();
        for (uint32_t i = 0; i < count; ++i)
            if (!parseWord(argv[4 + i], data[i]))
                return usage();
        int rc = sendEventToRelayd(cls, count, data, prio);
        if (rc != 0) {
            std::fprintf(stderr, "evclient: post failed: %d\n", rc);
            return 1;
        }
        return 0;
    }
    return usage();
}
