// "/sbin/delayreboot": the platform's delayed restart, stood in for; it
// gives the page that started it time to be answered.
#include <syslog.h>

#include "fwtree.h"

int main() {
    openlog("delayreboot", LOG_PID, LOG_DAEMON);
    syslog(LOG_NOTICE, "restarting in 3 s");
    return fwRestartAfter("delayreboot", 3);
}
