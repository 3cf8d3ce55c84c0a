// relayd: the event broker of the handset. Runs until it is killed.
#include "relayd.h"

int main() {
    static RelaydDaemon d;
    if (relayd_startUp(d, false) != 0)
        return 1;
    relayd_brokerLoop(d);
    return 0;
}
