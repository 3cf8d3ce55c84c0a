// tpsprobe: the platform library's power-chip calls from the command line.
//   tpsprobe ioctl CODE [WORD...]   tps_ioctl with the words as its record;
//                                   prints "rc R" and the words as they came back
//   tpsprobe power CODE ON          devicePowerCtrl; prints "rc R"
//   tpsprobe charger                prints "connected C status S"
//                                   (IsBatteryChargerConeccted, getChargingStatus)
// Exits 0 when the call returned 0 or more, 1 otherwise, 2 on bad usage.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mosk_gpio.h"
#include "mosk_power.h"

namespace {

bool number(const char* s, long* out) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 0);
    if (!*s || *end)
        return false;
    *out = v;
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: tpsprobe ioctl CODE [WORD...] | tpsprobe power CODE ON | tpsprobe charger\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "charger") == 0) {
        std::printf("connected %d status %d\n", IsBatteryChargerConeccted(), getChargingStatus());
        return 0;
    }
    if (argc < 3)
        return usage();
    long code = 0;
    if (!number(argv[2], &code))
        return usage();
    int rc;
    if (std::strcmp(argv[1], "ioctl") == 0) {
        // At least four words, so a code's record or int is always readable.
        std::vector<uint32_t> words(argc - 3 < 4 ? 4 : static_cast<size_t>(argc - 3));
        for (int i = 3; i < argc; ++i) {
            long w = 0;
            if (!number(argv[i], &w))
                return usage();
            words[static_cast<size_t>(i - 3)] = static_cast<uint32_t>(w);
        }
        rc = tps_ioctl(static_cast<int>(code), words.data());
        std::printf("rc %d", rc);
        for (int i = 3; i < argc; ++i)
            std::printf(" %u", words[static_cast<size_t>(i - 3)]);
        std::printf("\n");
    } else if (std::strcmp(argv[1], "power") == 0 && argc == 4) {
        long on = 0;
        if (!number(argv[3], &on))
            return usage();
        rc = devicePowerCtrl(static_cast<int>(code), static_cast<int>(on));
        std::printf("rc %d\n", rc);
    } else {
        return usage();
    }
    return rc < 0 ? 1 : 0;
}
