// The one place where the status setters hand a change to the event manager.
#pragma once

#include <cstdint>

// Posts the class-64 event {subId, value}. 0 when it was queued.
int moskStatus_postEvent(uint32_t subId, uint32_t value);
