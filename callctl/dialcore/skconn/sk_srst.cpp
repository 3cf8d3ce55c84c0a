// The connections' calls into the process's SRST state cache.
#include "sk_srst.h"

#include "srst.h"

void SK_SetSrstServerList(const char* const names[], const uint32_t addresses[],
                          const uint16_t ports[], int count) {
    SK_SrstCacheSetServerList(names, addresses, ports, count);
}

void SK_SaveSrstState() { SK_SrstCacheSave(); }
