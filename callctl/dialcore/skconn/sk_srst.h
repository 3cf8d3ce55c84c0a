// The SRST state cache as the connections and the receive thread call it. The
// cache itself is built elsewhere and installs its functions here; until then
// each call logs once that it is not built.
#pragma once

#include <cstdint>

struct SkSrstOps {
    void (*setServerList)(const char* const names[], const uint32_t addresses[],
                          const uint16_t ports[], int count);
    void (*saveState)();
};
void sk_setSrstOps(const SkSrstOps* ops);   // nullptr restores the defaults

void SK_SetSrstServerList(const char* const names[], const uint32_t addresses[],
                          const uint16_t ports[], int count);
void SK_SaveSrstState();
