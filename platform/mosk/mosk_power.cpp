#include "mosk_power.h"

#include <fcntl.h>
#include <syslog.h>

#include <cerrno>

#include "devio.h"
#include "mosk_gpio.h"

namespace {

constexpr uint32_t kVibOnMs = 10000;
constexpr uint32_t kVibOffMs = 500;

}  // namespace

int tps_ioctl(int code, void* arg) {
    int fd = devio_open(kTpsDevice, O_RDWR);
    if (fd < 0) {
        int e = errno;
        syslog(LOG_WARNING, "tps_ioctl %d: %s: %m", code, kTpsDevice);
        return -e;
    }
    int rc = devio_ioctl(fd, static_cast<unsigned long>(code), arg);
    int e = errno;
    devio_close(fd);
    return rc < 0 ? -e : rc;
}

int devicePowerCtrl(int code, int on) {
    if (code == static_cast<int>(TPS_IOCTL_VIB)) {
        TpsVibCmd c{on ? 1u : 0u, kVibOnMs, kVibOffMs};
        return tps_ioctl(code, &c);
    }
    if (code < static_cast<int>(TPS_IOCTL_LCD_SUPPLY) || code > static_cast<int>(TPS_IOCTL_DSP_SUPPLY2)) {
        syslog(LOG_WARNING, "devicePowerCtrl: no power switch %d", code);
        return -EINVAL;
    }
    int v = on ? 1 : 0;
    return tps_ioctl(code, &v);
}

int setWlanPowerMode(int mode) {
    int v = mode ? 1 : 0;
    const int rc = tps_ioctl(TPS_IOCTL_WLAN_SUPPLY_MODE, &v);
    if (rc < 0)
        syslog(LOG_WARNING, "setWlanPowerMode %d: the power chip answered %d", v, rc);
    return rc;
}

int getChargingStatus() {
    int v = -1;
    return tps_ioctl(TPS_IOCTL_CHARGER_STATE, &v) < 0 ? -1 : v;
}

// The power chip's input status says what feeds the handset now. Without its
// device (a unit test, a board not up yet) the words relayd's watcher
// publishes stand in, so callers still get 0 or 1.
int IsBatteryChargerConeccted(void) {
    int v = 0;
    if (tps_ioctl(TPS_IOCTL_INPUT_STATUS, &v) >= 0)
        return v & 1;
    return getGPIOStat(GPIO_STAT_AC) == 1 || getGPIOStat(GPIO_STAT_USB) == 3 ? 1 : 0;
}
