// relaydprobe: subscribes to and posts events of the event manager, for tests.
//
//   relaydprobe sub MASK [--ack]   prints "ready" once relayd serves it, then
//                                  "event class=C count=N data=W,W,.." per record
//   relaydprobe stall              connects, registers, prints "ready", never reads
//   relaydprobe post CLASS PRIORITY [WORD..]
//   relaydprobe burst COUNT CLASS PRIORITY [WORD..]
//                                  COUNT records, each with its index as a last word
//   relaydprobe trace SLOT LEVEL   sets a trace level through setSyslogSettings
//   relaydprobe gpio INDEX [VALUE] prints (or sets) a GPIO status word
//   relaydprobe var                prints the shared variable block's pid, or "none"
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "mosk_cfg.h"
#include "mosk_event.h"
#include "mosk_fifo.h"
#include "mosk_gpio.h"
#include "mosk_relaydvar.h"

namespace {

// A class bit no program uses: the probe's own pings, never printed.
constexpr uint32_t kPingClass = 0x80000000u;

uint32_t gMask = 0;
std::atomic<bool> gSawPing{false};
std::mutex gOut;

int onEvent(const EventRecord* r) {
    if (r->eventClass == kPingClass) {
        if (r->count >= 1 && r->data[0] == static_cast<uint32_t>(getpid()))
            gSawPing = true;
        return 0;
    }
    std::string line = "event class=" + std::to_string(r->eventClass) +
                       " count=" + std::to_string(r->count) + " data=";
    for (uint32_t i = 0; i < r->count; ++i)
        line += (i ? "," : "") + std::to_string(r->data[i]);
    std::lock_guard<std::mutex> l(gOut);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return 0;
}

uint32_t number(const char* s) { return static_cast<uint32_t>(std::strtoul(s, nullptr, 0)); }

int subscribe(int argc, char** argv) {
    if (argc < 3)
        return 2;
    gMask = number(argv[2]);
    bool ack = argc > 3 && std::strcmp(argv[3], "--ack") == 0;
    int r = ack ? subscribeToEventManagerWithAck(gMask | kPingClass, onEvent)
                : subscribeToEventManager(gMask | kPingClass, onEvent);
    if (r != 0) {
        std::fprintf(stderr, "subscribe failed: %d\n", r);
        return 1;
    }
    // Served once a ping of its own comes back through relayd.
    const uint32_t me = static_cast<uint32_t>(getpid());
    for (int i = 0; !gSawPing; ++i) {
        if (i % 10 == 0)
            sendEventToRelayd(kPingClass, 1, &me, RELAYD_PRIORITY_NORMAL);
        if (i > 1000) {
            std::fprintf(stderr, "relayd never served this subscriber\n");
            return 1;
        }
        usleep(10 * 1000);
    }
    {
        std::lock_guard<std::mutex> l(gOut);
        std::printf("ready\n");
        std::fflush(stdout);
    }
    for (;;)
        pause();
}

int stall() {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, RELAYD_SOCKET_PATH, sizeof a.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        return 1;
    }
    static const char kReg[] = RELAYD_REG_TEXT;
    if (send(fd, kReg, sizeof kReg, 0) != static_cast<ssize_t>(sizeof kReg))
        return 1;
    // Records broadcast before the answer come first: skip them by their count.
    for (;;) {
        EventRecord rec{};
        if (recv(fd, &rec, EVENT_HEAD_BYTES, MSG_WAITALL) != EVENT_HEAD_BYTES ||
            rec.count > EVENT_MAX_DATA)
            return 1;
        auto len = static_cast<ssize_t>(4 * size_t{rec.count});
        if (len > 0 && recv(fd, rec.data, static_cast<size_t>(len), MSG_WAITALL) != len)
            return 1;
        if (eventIsRegAck(&rec))
            break;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        pause();
}

int post(int argc, char** argv, int first, uint32_t count, bool indexed) {
    if (argc < first + 2)
        return 2;
    uint32_t cls = number(argv[first]);
    uint32_t prio = number(argv[first + 1]);
    uint32_t data[EVENT_MAX_SEND_DATA];
    uint32_t n = 0;
    for (int i = first + 2; i < argc && n < EVENT_MAX_SEND_DATA - 1; ++i)
        data[n++] = number(argv[i]);
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t m = n;
        if (indexed)
            data[m++] = k;
        int r = sendEventToRelayd(cls, m, data, prio);
        if (r != 0) {
            std::fprintf(stderr, "sendEventToRelayd: %d after %u records\n", r, k);
            return 1;
        }
    }
    return 0;
}

int trace(const char* slot, const char* level) {
    SyslogSettings s;
    uint32_t i = number(slot);
    if (i >= kCfgTraceSlots || !getSyslogSettings(&s))
        return 1;
    s.trace_level[i] = static_cast<uint16_t>(number(level));
    return setSyslogSettings(&s) ? 0 : 1;
}

int gpio(int argc, char** argv) {
    int index = static_cast<int>(number(argv[2]));
    if (argc > 3)
        return setGPIOStat(index, static_cast<int>(number(argv[3]))) == 0 ? 0 : 1;
    std::printf("%d\n", getGPIOStat(index));
    return 0;
}

int var() {
    const RelaydVarStruct* v = getGRelaydVarStruct();
    if (v)
        std::printf("pid=%d\n", v->relaydPid);
    else
        std::printf("none\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "sub") == 0)
        return subscribe(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "stall") == 0)
        return stall();
    if (argc >= 2 && std::strcmp(argv[1], "post") == 0)
        return post(argc, argv, 2, 1, false);
    if (argc >= 3 && std::strcmp(argv[1], "burst") == 0)
        return post(argc, argv, 3, number(argv[2]), true);
    if (argc == 4 && std::strcmp(argv[1], "trace") == 0)
        return trace(argv[2], argv[3]);
    if (argc >= 3 && std::strcmp(argv[1], "gpio") == 0)
        return gpio(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "var") == 0)
        return var();
    std::fprintf(stderr, "usage: relaydprobe sub MASK [--ack] | stall | post CLASS PRIORITY [WORD..] |"
                         " burst COUNT CLASS PRIORITY [WORD..] | trace SLOT LEVEL |"
                         " gpio INDEX [VALUE] | var\n");
    return 2;
}
