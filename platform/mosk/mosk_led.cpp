#include "mosk_led.h"

#include "mosk_status.h"

#include <syslog.h>

int LED_Set_Status_Color(uint32_t owner, uint32_t state, uint32_t colour, uint32_t /*flags*/) {
    if (owner >= LED_OWNERS || state > 6 || colour > 2)
        return -1;
    if (!setLEDStatusInfo(owner, state, colour)) {
        syslog(LOG_WARNING, "LED %u: state %u colour %u not recorded", owner, state, colour);
        return -1;
    }
    return 0;
}
