// Start-up up to the point where prefsd may tell init it is ready.
#include <syslog.h>

#include "cfg_image.h"
#include "mosk_cfg.h"
#include "prefsd.h"

namespace {

int read_phone_config(PrefsdState& st) {
    openlog("PREFSD", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_USER);
    setlogmask(LOG_UPTO(LOG_DEBUG));
    if (createShmCfg(st) != PREFSD_OK || createSemaphores(st) != PREFSD_OK)
        return PREFSD_FAIL;
    syslog(LOG_INFO, "read_phone_config begin\n");
    int r = loadPhoneConfig(st);
    if (r != PREFSD_OK)
        syslog(LOG_ERR, "Unable to read the phone config");
    // Programs started after the readiness signal would read a record that
    // was never filled.
    if (r == PREFSD_NO_RECORD)
        return PREFSD_FAIL;
    syslog(LOG_INFO, "read_phone_config end\n");
    prefsd_setLogMaskFromRecord(*st.copy);
    SyslogSettings s;
    if (getSyslogSettings(&s) && s.reset_on_reboot == 1) {
        setLogDefaults(s);
        // The socket is not there yet: the block reaches flash with the next commit.
        setSyslogSettings(&s);
    }
    return PREFSD_OK;
}

}  // namespace

int prefsd_startUp(PrefsdState& st) {
    if (read_phone_config(st) != PREFSD_OK)
        return PREFSD_FAIL;
    return createCfgSocket(st);
}
