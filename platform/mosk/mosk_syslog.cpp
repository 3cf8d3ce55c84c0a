// The log daemons' settings reading and the WLAN MAC text.
#include "mosk_syslog.h"

#include <cstdio>

#include "airlink.h"
#include "mosk_cfg.h"

int readSyslogConfig(SyslogSettings* out) {
    if (!out)
        return -1;
    return getSyslogSettings(out) ? 0 : -1;
}

// text needs 13 bytes: twelve uppercase hex digits without separators and the closing zero. If the
// address cannot be read, it becomes an empty string.
int getWLANMacAddress(char* text) {
    if (!text)
        return -1;
    unsigned char mac[6] = {};
    if (wlanAPI_get_mac_address(mac) != 0) {
        text[0] = '\0';
        return -1;
    }
    std::snprintf(text, 13, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return 0;
}
