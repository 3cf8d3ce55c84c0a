// enablerctl: at boot, becomes the device-management agent when it is enabled
// and a server is set; otherwise waits for ever.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "enc_core.h"
#include "mosk_cfg.h"

namespace {

constexpr char kAgent[] = "/sbin/LinuxEnablerSvc";

const EncSettingsOps kSettings = {.get = getWavelinkSettings, .set = setWavelinkSettings};

}  // namespace

int main() {
    openlog("enablerctl", LOG_NDELAY, LOG_DAEMON);
    enc_startReaper(nullptr);
    enc_applyLogMask();
    syslog(LOG_INFO, "Wavelink enabler Manager started.....");

    // Stored before the block is read below, so that enc_logConfig shows the version just written.
    // The result is not checked: a failed store does not keep the agent from starting.
    enc_storeVersion(kSettings, ENC_ENABLER_VERSION);
    syslog(LOG_DEBUG, "Reading Wavlelink configuration from flash.... ");
    WavelinkSettings w{};
    if (!getWavelinkSettings(&w)) {
        syslog(LOG_ERR, ENC_SETTINGS_FAILED);
        return -1;
    }
    enc_logConfig(w);

    char target[ENC_TARGET_MAX];
    const bool haveTarget = enc_chooseTarget(w, target, sizeof target) == 0;
    if (!haveTarget)
        syslog(LOG_ERR, "Wavelink Avalanche Server not configured");
    // Only the value 1 enables the agent; an enable word of 2, for example, leads to the wait
    // below.
    if (w.enable == 1 && haveTarget) {
        char* const argv[] = {const_cast<char*>(kAgent), nullptr};
        char* const envp[] = {nullptr};
        // A signal mask survives execve, so without this the agent would begin with SIGCHLD
        // blocked. execve returns only on failure, which is why the lines after it report an
        // error.
        enc_restoreSignalMask();
        execve(kAgent, argv, envp);
        syslog(LOG_ERR, "could not execute %s: %s", kAgent, strerror(errno));
        return 0;
    }
    syslog(LOG_INFO, "Wavleink Enabler functionality is not enabled/configured...");
    // pause returns after a handled signal, so it is called again each time.
    for (;;)
        pause();
}
