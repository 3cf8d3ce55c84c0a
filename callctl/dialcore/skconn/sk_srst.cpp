// Calls into the SRST state cache, which installs its functions when built.
#include "sk_srst.h"

#include "sccp.h"

#include <syslog.h>

#include <atomic>

namespace {

std::atomic<bool> gListNoted{false}, gSaveNoted{false};

void noteOnce(std::atomic<bool>& noted, const char* what) {
    if (!noted.exchange(true)) sccp_log(LOG_NOTICE, "SRST cache not built: %s skipped\n", what);
}

void defaultSetList(const char* const*, const uint32_t*, const uint16_t*, int) {
    noteOnce(gListNoted, "server list");
}
void defaultSave() { noteOnce(gSaveNoted, "state save"); }

const SkSrstOps kDefault = {defaultSetList, defaultSave};
std::atomic<const SkSrstOps*> gOps{&kDefault};

}  // namespace

void sk_setSrstOps(const SkSrstOps* ops) { gOps.store(ops ? ops : &kDefault); }

void SK_SetSrstServerList(const char* const names[], const uint32_t addresses[],
                          const uint16_t ports[], int count) {
    gOps.load()->setServerList(names, addresses, ports, count);
}

void SK_SaveSrstState() { gOps.load()->saveState(); }
