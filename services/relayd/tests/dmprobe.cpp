// dmprobe: a device-management client for the system tests.
//   dmprobe listen MASK [TAG]       registers, prints "registered N PATH", then
//                                   "note ID W2 W3 ..." (hex) for each datagram
//   dmprobe send ID [WORD...]       sends {ID, 0, WORD...} to the server
//   dmprobe display SUB VALUE       lcmPowerCtrl; prints its result
//   dmprobe bigsleep ID             putEnvVariable; prints its result
//   dmprobe led ID LED ON OFF       dm_led_ctrl; prints its result
// Numbers take C prefixes (0x...).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mosk_dm.h"

namespace {

bool number(const char* text, uint32_t* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (errno || !*text || *end || v > 0xFFFFFFFFull)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: dmprobe listen MASK [TAG] | send ID [WORD...] | display SUB VALUE | bigsleep ID | "
                 "led ID LED ON OFF\n");
    return 2;
}

int listen(uint32_t mask, const char* tag) {
    DmClient c;
    int rc = dmClient_register(&c, mask, tag, 5000);
    if (rc < 0) {
        std::fprintf(stderr, "dmprobe: register: %s\n", std::strerror(-rc));
        return 1;
    }
    std::printf("registered %d %s\n", c.number, c.path);
    std::fflush(stdout);
    for (;;) {
        DmCommand m;
        int n = dmClient_recv(&c, &m, -1);
        if (n < 0) {
            std::fprintf(stderr, "dmprobe: receive: %s\n", std::strerror(-n));
            dmClient_close(&c);
            return 1;
        }
        std::printf("note %x", m.id);
        for (int i = 0; i + 8 < n && i / 4 < static_cast<int>(DM_MAX_WORDS - 2); i += 4)
            std::printf(" %x", m.arg[i / 4]);
        std::printf("\n");
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    std::string cmd = argv[1];
    std::vector<uint32_t> w;
    for (int i = 2; i < argc; ++i) {
        uint32_t v = 0;
        if (!(cmd == "listen" && i == 3) && !number(argv[i], &v))
            return usage();
        w.push_back(cmd == "listen" && i == 3 ? 0 : v);
    }
    if (cmd == "listen" && (argc == 3 || argc == 4))
        return listen(w[0], argc == 4 ? argv[3] : "probe");
    if (cmd == "send" && argc >= 3 && argc <= 2 + static_cast<int>(DM_MAX_WORDS) - 1) {
        std::vector<uint32_t> words = {w[0], 0};
        words.insert(words.end(), w.begin() + 1, w.end());
        int rc = dmSend(words.data(), 4 * words.size());
        if (rc < 0) {
            std::fprintf(stderr, "dmprobe: send: %s\n", std::strerror(-rc));
            return 1;
        }
        std::printf("sent\n");
        return 0;
    }
    int rc;
    if (cmd == "display" && argc == 4)
        rc = lcmPowerCtrl(w[0], w[1]);
    else if (cmd == "bigsleep" && argc == 3)
        rc = putEnvVariable(w[0]);
    else if (cmd == "led" && argc == 6)
        rc = dm_led_ctrl(w[0], w[1], w[2], w[3]);
    else
        return usage();
    std::printf("%d\n", rc);
    return 0;
}
