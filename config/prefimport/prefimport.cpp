/*
 * Imports one configuration package and then deletes it. The name is made absolute and the file
 * opened once for reading before importXMLPhoneConfig gets it; if either step fails, the run ends
 * with -1 and the file stays. After the import, the outcome goes to syslog and the status-message
 * log, and the file is removed whether or not the import succeeded.
 */
#include "prefimport.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "cfg_console.h"
#include "mosk_cfg.h"
#include "mosk_gui.h"

namespace {

bool readable(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

}  // namespace

int prefimport_main(int argc, const char* const* argv) {
    if (argc != 2) {
        std::printf("Usage: prefimport file\n");
        return 1;
    }
    openlog("prefimport", LOG_PID, LOG_USER);
    // prefsd's folder table decides on the absolute form of the name.
    char path[4096];
    if (cfgAbsolutePath(argv[1], path, sizeof path) != 0) {
        syslog(LOG_ERR, "File:%s is not accessible", argv[1]);
        return -1;
    }
    syslog(LOG_INFO, "importXMLPhoneConfig %s start", path);
    if (!readable(path)) {
        syslog(LOG_ERR, "File:%s is not accessible", path);
        return -1;
    }
    // Only a result of exactly 1 counts as done; both branches go on to the deletion.
    if (importXMLPhoneConfig(path) == 1) {
        GUI_AddStatusMessage(kPrefimportPhraseDone, "Configuration package updated successfully");
        syslog(LOG_INFO, "importXMLPhoneConfig %s done", path);
    } else {
        syslog(LOG_ERR, "importXMLPhoneConfig failed");
        GUI_AddStatusMessage(kPrefimportPhraseFailed, "Configuration package update failed");
    }
    syslog(LOG_INFO, "Deleting config package file %s from system", path);
    // A failed deletion is logged but does not change the exit status.
    if (unlink(path) != 0)
        syslog(LOG_ERR, "Unable to delete %s: %m", path);
    return 0;
}
