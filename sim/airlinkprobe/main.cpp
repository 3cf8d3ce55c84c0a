// airlinkprobe: a program of the handset's kind for system tests of the WLAN
// model. It registers, subscribes, starts the event thread, prints every
// callback, and runs one command per line from standard input:
//
//   bw PACKET BANDWIDTH | rx ADDR PORT ID | tx ADDR PORT ID | unrx ID | untx ID
//   mcast MAC | unmcast MAC | active 0|1 | rtpin 0|1 | deinit
//
// Each command answers "ok" or "fail"; standard input's end exits (status 0).
//
//   airlinkprobe NAME
#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "airlink.h"

namespace {

std::mutex g_out;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    std::lock_guard<std::mutex> l(g_out);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void onEvent(int state, int reason, const void*) { say("event state=%d reason=%d", state, reason); }

void onAdmission(const WlanAdmissionResult* r) {
    if (r)
        say("admission granted packet=%u bandwidth=%u", r->packetSize, r->bandwidth);
    else
        say("admission refused");
}

bool parseMac(const char* s, unsigned char mac[6]) {
    unsigned v[6];
    char tail;
    if (std::sscanf(s, "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i) {
        if (v[i] > 0xFF)
            return false;
        mac[i] = static_cast<unsigned char>(v[i]);
    }
    return true;
}

int run(const std::string& line) {
    char cmd[16] = {}, a[64] = {};
    unsigned long x = 0, y = 0;
    int n = std::sscanf(line.c_str(), "%15s %63s %lu %lu", cmd, a, &x, &y);
    std::string c = cmd;
    if (c == "deinit" && n == 1)
        return wlanAPI_deinit();
    if (n >= 2 && (c == "mcast" || c == "unmcast")) {
        unsigned char mac[6];
        if (!parseMac(a, mac))
            return -1;
        return c == "mcast" ? wlanAPI_add_multicast_address_filter(mac)
                            : wlanAPI_remove_multicast_address_filter(mac);
    }
    unsigned long v = std::strtoul(a, nullptr, 0);
    if (n == 3 && c == "bw")
        return wlanAPI_update_call_bandwidth(static_cast<uint32_t>(v), static_cast<uint32_t>(x));
    if (n == 4 && c == "rx")
        return wlanAPI_add_rx_classifier(inet_addr(a), 0, static_cast<uint32_t>(x), 0, 17, 6, static_cast<int>(y));
    if (n == 4 && c == "tx")
        return wlanAPI_add_tx_classifier(inet_addr(a), static_cast<uint32_t>(x), 6, static_cast<int>(y));
    if (n == 2 && c == "unrx")
        return wlanAPI_remove_rx_classifier(static_cast<int>(v));
    if (n == 2 && c == "untx")
        return wlanAPI_remove_tx_classifier(static_cast<int>(v));
    if (n == 2 && c == "active")
        return v ? wlanAPI_make_wlan_active() : wlanAPI_make_wlan_not_active();
    if (n == 2 && c == "rtpin")
        return wlanAPI_update_call_status_rtpIn(static_cast<int>(v));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s NAME\n", argv[0]);
        return 2;
    }
    if (wlanAPI_init(argv[1]) != 0) {
        say("init failed");
        return 1;
    }
    WlanSubscription sub{};
    sub.onEvent = onEvent;
    sub.onAdmission = onAdmission;
    if (wlanAPI_SubscribeEvents(&sub, 0) != 0 || wlanAPI_StartEventThread() != 0) {
        say("subscribe failed");
        return 1;
    }
    say("ready");
    char buf[256];
    while (std::fgets(buf, sizeof buf, stdin)) {
        std::string line = buf;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        say("%s", run(line) == 0 ? "ok" : "fail");
    }
    wlanAPI_deinit();
    return 0;
}
