/*
 * Packs a status change into a two-word event, sends it to relayd and logs a failure at debug
 * level.
 */
#include "mosk_status_event.h"

#include <syslog.h>

#include "mosk_event.h"

int moskStatus_postEvent(uint32_t subId, uint32_t value) {
    const uint32_t data[2] = {subId, value};
    int r = sendEventToRelayd(RELAYD_EVENT_CONFIG_MGR, 2, data, RELAYD_PRIORITY_NORMAL);
    if (r != 0)
        syslog(LOG_DEBUG, "status event %u not posted: %d", subId, r);
    return r;
}
