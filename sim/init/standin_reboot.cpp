// reboot, halt, poweroff and shutdown inside a device sandbox: each asks the
// sandbox's init for a restart of the handset through the platform library,
// as the handset's own programs do (the restart request carries our pid).
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mosk_init.h"

int main(int argc, char** argv) {
    const char* slash = std::strrchr(argv[0], '/');
    const char* name = slash ? slash + 1 : argv[0];
    openlog(name, LOG_PID, LOG_DAEMON);
    if (!initInDeviceSandbox()) {
        std::fprintf(stderr, "%s: not signalling process 1 outside a device sandbox\n", name);
        return 1;
    }
    std::string args;
    for (int i = 1; i < argc; ++i)
        args += std::string(i > 1 ? " " : "") + argv[i];
    syslog(LOG_NOTICE, "asking init for a restart (arguments: %s)", args.empty() ? "none" : args.c_str());
    int rc = SendRestartEventToInit();
    if (rc != 0) {
        std::fprintf(stderr, "%s: the restart request failed (%d)\n", name, rc);
        return 1;
    }
    // The restart ends every process of the handset, this one too.
    for (int i = 0; i < 60; ++i)
        sleep(1);
    std::fprintf(stderr, "%s: init did not restart the handset\n", name);
    return 1;
}
