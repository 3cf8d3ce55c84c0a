/*
 * Checks an LED's owner, state and colour before recording them through setLEDStatusInfo; LED_on
 * and LED_off accept only the message-waiting mask and set owner 1 to state 3 or 0.
 */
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

int LED_on(uint32_t mask) {
    if (mask != LED_MASK_MESSAGE_WAITING)
        return -1;
    return LED_Set_Status_Color(1, 3, 0, 0);
}

int LED_off(uint32_t mask) {
    if (mask != LED_MASK_MESSAGE_WAITING)
        return -1;
    return LED_Set_Status_Color(1, 0, 0, 0);
}
