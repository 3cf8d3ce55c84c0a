// Factory defaults of the blocks the image codec stores.
#include <arpa/inet.h>
#include <syslog.h>

#include <cstddef>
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
    // Clearing first and copying at most size - 1 bytes keeps the last byte NUL whatever the
    // length of the path.
    std::memset(s.file_path, 0, sizeof s.file_path);
    std::strncpy(s.file_path, "/var/log/messages", sizeof s.file_path - 1);
    for (uint16_t& level : s.trace_level)
        level = 3;
}

// Addresses are kept in network byte order. One that fails to convert is logged and its field left
// as it was, which is zero when cfgInitDefaults calls.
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

// The display schedule's own defaults; provisioning applies its own (it may
// differ, e.g. for displayOnTime) only when it sets the schedule.
void setUIDefaults(UISettings& ui) {
    ui.settingsAccess = 1;
    ui.localeDownloadStatus = 15;
    std::memset(ui.daysDisplayNotActive, 0, sizeof ui.daysDisplayNotActive);
    std::strcpy(ui.daysDisplayNotActive, "1,7");
    std::strcpy(ui.displayOnTime, "07:00");
    std::strcpy(ui.displayOnDuration, "10:30");
    std::strcpy(ui.displayIdleTimeout, "01:00");
}

void setGlobalModeDefaults(GlobalModeSettings& g) {
    // Clears up to but not including rest, which keeps its bytes. Rings other than the first end
    // up empty.
    std::memset(&g, 0, offsetof(GlobalModeSettings, rest));
    g.speakerVolume = 3;
    g.handsetVolume = 3;
    g.headsetVolume = 3;
    g.ringVolume = 3;
    g.docSpeakerVolume = 5;
    g.docRingVolume = 5;
    g.lcdBrightness = 6;
    g.screenSaverTimeout = 30;
    g.keypadTone = 1;
    g.headsetRingVolume = 2;
    std::strcpy(g.rings[0], "ring.raw");
}

// server, altServer and enablerVersion are not touched here; they start out empty only because
// cfgInitDefaults zeroes the record.
void setWavelinkDefaults(WavelinkSettings& w) {
    w.enable = 1;
    w.port = 1777;
    w.useAltServer = 0;
    std::memset(w.custom, 0, sizeof w.custom);
}

// The record is zeroed before the setters run, because several of them leave fields alone, such as
// debug_timer, which would otherwise keep old bytes.
void cfgInitDefaults(PhoneConfig& rec) {
    std::memset(&rec, 0, sizeof rec);
    rec.configVersion = kCfgLayoutVersion;
    rec.selectedProfile = -1;
    setUIDefaults(rec.ui);
    setLogDefaults(rec.syslog);
    setUSBDefaults(rec.usb);
    setGlobalModeDefaults(rec.globalMode);
    setWavelinkDefaults(rec.wavelink);
}
