// "/sbin/fwinstall DIR": the platform's firmware install, stood in for. It
// records what it would write (each file's name and digest) and restarts
// the handset as the install does when it is done.
#include <syslog.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "fwtree.h"

constexpr const char* kRecord = "/etc/fwinstall.record";

int main(int argc, char** argv) {
    openlog("fwinstall", LOG_PID, LOG_DAEMON);
    if (argc != 2) {
        std::fprintf(stderr, "usage: fwinstall DIR\n");
        return 2;
    }
    std::vector<FwEntry> tree;
    if (!fwWalk(argv[1], &tree)) {
        syslog(LOG_ERR, "%s cannot be read", argv[1]);
        return 1;
    }
    {
        std::ofstream out(kRecord, std::ios::trunc);
        for (const FwEntry& e : tree)
            out << (e.regular ? e.digest : std::string(64, '-')) << "  " << e.name << "\n";
        if (!out.flush()) {
            syslog(LOG_ERR, "%s cannot be written", kRecord);
            return 1;
        }
    }
    syslog(LOG_NOTICE, "installed %zu files from %s", tree.size(), argv[1]);
    return fwRestartAfter("fwinstall", 2);
}
