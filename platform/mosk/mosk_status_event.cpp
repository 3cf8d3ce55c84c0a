#include "mosk_status_event.h"

#include <syslog.h>

// The event-manager client is not part of this library build yet; until it
// is, a status change is recorded but not announced.
int moskStatus_postEvent(uint32_t subId, uint32_t value) {
    syslog(LOG_DEBUG, "status event %u (%u) not posted: no event-manager client", subId, value);
    return -1;
}
