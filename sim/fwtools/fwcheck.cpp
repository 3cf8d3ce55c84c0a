// "/sbin/fwcheck DIR": the platform's firmware image check, stood in for.
// A test steers it with "/etc/fwcheck.test": "delay N" (seconds to wait
// first) and "status N" (end with N and check nothing).
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "fwtree.h"

int main(int argc, char** argv) {
    openlog("fwcheck", LOG_PID, LOG_DAEMON);
    if (argc != 2) {
        std::fprintf(stderr, "usage: fwcheck DIR\n");
        return 2;
    }
    unsigned delay = 0;
    int status = -1;
    std::ifstream control("/etc/fwcheck.test");
    std::string key;
    long value = 0;
    while (control >> key >> value) {
        if (key == "delay" && value >= 0 && value <= 600)
            delay = static_cast<unsigned>(value);
        else if (key == "status" && value >= 0 && value <= 255)
            status = static_cast<int>(value);
    }
    if (delay)
        sleep(delay);
    if (status >= 0) {
        syslog(LOG_NOTICE, "%s: ending with %d as the test asked", argv[1], status);
        return status;
    }
    std::string why;
    const int rc = fwCheckTree(argv[1], &why);
    if (rc == 0)
        syslog(LOG_NOTICE, "%s: the image passes", argv[1]);
    else
        syslog(LOG_ERR, "%s: the image fails: %s", argv[1], why.c_str());
    return rc;
}
