// Factory defaults of the blocks the image codec stores.
#include <arpa/inet.h>
#include <syslog.h>

#include <cstring>

#include "cfg_image.h"

void setLogDefaults(SyslogSettings& s) {
    // debug_timer keeps its value.
    s.firstWord = 0;
    s.filesize = 50;
    s.num_files = 1;
    s.destination = 1;
    s.remote_addr = 0;
    s.remot_port = 514;
    s.kernel_level = 3;
    s.kernel_console_level = 4;
    s.reset_on_reboot = 1;
    std::memset(s.file_path, 0, sizeof s.file_path);
    std::strncpy(s.file_path, "/var/log/messages", sizeof s.file_path - 1);
    for (uint16_t& level : s.trace_level)
        level = 3;
}

void setUSBDefaults(USBSettings& u) {
    u.useStaticDhcp = 1;
    in_addr a{};
    if (inet_pton(AF_INET, "192.168.1.100", &a) == 1)
        u.ipAddr = a.s_addr;
    else
        syslog(LOG_ERR, "Unable to convert USB default IP address\n");
    if (inet_pton(AF_INET, "255.255.255.0", &a) == 1)
        u.subnetMask = a.s_addr;
    else
        syslog(LOG_ERR, "Unable to convert USB default subnet mask\n");
}

void cfgInitDefaults(PhoneConfig& rec) {
    std::memset(&rec, 0, sizeof rec);
    rec.configVersion = kCfgLayoutVersion;
    rec.selectedProfile = -1;
    setLogDefaults(rec.syslog);
    setUSBDefaults(rec.usb);
}
