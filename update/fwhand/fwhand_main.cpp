// The firmware page's upload handed to /sbin/imageflip. Staged three ways:
// "/sbin/fwhand check|install DIR", and "/sbin/fwcheck DIR" and
// "/sbin/fwinstall DIR", the names the firmware page starts.
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "fwhand.h"

int main(int argc, char** argv) {
    const char* self = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
    self = self ? self + 1 : argc > 0 ? argv[0] : "fwhand";
    const bool check = !std::strcmp(self, "fwcheck"), install = !std::strcmp(self, "fwinstall");
    openlog(check ? "fwcheck" : install ? "fwinstall" : "fwhand", LOG_PID, LOG_DAEMON);
    if (check || install) {
        if (argc != 2) {
            std::fprintf(stderr, "usage: %s DIR\n", self);
            return 2;
        }
        return fwh_run("/sbin/imageflip", argv[1], install);
    }
    if (argc != 3 || (std::strcmp(argv[1], "check") && std::strcmp(argv[1], "install"))) {
        std::fprintf(stderr, "usage: fwhand check|install DIR\n");
        return 2;
    }
    return fwh_run("/sbin/imageflip", argv[2], !std::strcmp(argv[1], "install"));
}
