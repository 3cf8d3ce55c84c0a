// The SRST state cache as the connections and the receive thread call it.
#pragma once

#include <cstdint>

// The four configured slots (addresses in host order) become the cache's server list.
void SK_SetSrstServerList(const char* const names[], const uint32_t addresses[],
                          const uint16_t ports[], int count);
// Writes the cache to its file when it changed.
void SK_SaveSrstState();
