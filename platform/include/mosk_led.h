// The handset's LEDs: owner 0 ringer, 1 message waiting, 2 charging, 3 status.
#pragma once

#include <stdint.h>

enum { LED_OWNERS = 4 };

// Sets an owner's LED state (0..6, the pattern) and colour (0..2); `flags` is
// not used. The state goes to the status record's led_status / led_color words,
// which the media server drives the LED from. 0 done, -1 for a bad owner,
// state or colour, or when the status record cannot be written.
int LED_Set_Status_Color(uint32_t owner, uint32_t state, uint32_t colour, uint32_t flags);

// The LEDs by their mask: 128 the message-waiting LED (owner 1, pattern 3, colour 0 when on;
// pattern 0 off). Other masks drive nothing here and give -1.
enum { LED_MASK_MESSAGE_WAITING = 128 };
int LED_on(uint32_t mask);
int LED_off(uint32_t mask);
