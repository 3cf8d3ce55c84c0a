// airlinkctl: drives the radio model from tests.
//
//   airlinkctl COMMAND [ARGS...]
//
// Commands: status, down, up, event STATE REASON, admission grant|refuse|ignore|hold,
// answer grant|refuse, revoke, list, classifiers, filters, requests, profiles,
// stat WORD VALUE, txpower DBM, bss BSSID CHANNEL RSSI, util PERCENT, counters [V1..V21],
// radio. Exit 0 on OK, 1 when refused, 2 without a model.
#include <cstdio>
#include <string>

#include "airlinkd_core.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COMMAND [ARGS...]\n", argv[0]);
        return 2;
    }
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line += ' ';
        line += argv[i];
    }
    if (line.find('\n') != std::string::npos) {
        std::fprintf(stderr, "airlinkctl: a command is one line\n");
        return 2;
    }
    std::string reply;
    int rc = alCtl_command(line, reply);
    if (rc < 0) {
        std::fprintf(stderr, "airlinkctl: no WLAN model to talk to\n");
        return 2;
    }
    if (rc > 0) {
        std::fprintf(stderr, "airlinkctl: %s\n", reply.c_str());
        return 1;
    }
    std::fputs(reply.c_str(), stdout);
    return 0;
}
