// FIPS mode and the network utilities.
#include "mosk_misc.h"

#include "cfg_record.h"
#include "mosk_cfg.h"
#include "mosk_status.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <atomic>

int getFipsMode(void) {
    SecuritySettings s{};
    if (getSecuritySettings(&s) == 0) return 0;
    return s.fipsMode == 1 ? 1 : 0;
}

int checkNetworkStatus(void) {
    StatusInfo st{};
    NetworkSettings net{};
    const bool haveStatus = getStatusInfo(&st) != 0;
    const bool haveNet = getNetworkSettings(&net) == 0;
    const bool wlanUp = haveStatus && st.wlanState != -1;
    const bool haveAddress = haveNet && net.my_ip_addr != 0;
    char text[INET_ADDRSTRLEN] = "none";
    if (haveAddress) inet_ntop(AF_INET, &net.my_ip_addr, text, sizeof text);
    syslog(LOG_INFO, "network check: wlan %s, address %s\n", wlanUp ? "up" : "down", text);
    return wlanUp && haveAddress ? 1 : 0;
}

int sendResetNetwork(void) {
    static std::atomic<unsigned> calls{0};
    const unsigned n = ++calls;
    // Logged the first time and then at every power of two, as a caller may ask each cycle.
    if ((n & (n - 1)) == 0)
        syslog(LOG_WARNING, "network reset requested (%u): no network manager on this board\n", n);
    return -1;
}
