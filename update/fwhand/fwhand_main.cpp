// "/sbin/fwhand check|install DIR": the firmware page's upload handed to
// /sbin/imageflip.
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "fwhand.h"

int main(int argc, char** argv) {
    openlog("fwhand", LOG_PID, LOG_DAEMON);
    if (argc != 3 || (std::strcmp(argv[1], "check") && std::strcmp(argv[1], "install"))) {
        std::fprintf(stderr, "usage: fwhand check|install DIR\n");
        return 2;
    }
    return fwh_run("/sbin/imageflip", argv[2], !std::strcmp(argv[1], "install"));
}
