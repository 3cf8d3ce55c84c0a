// Batch order: priority-1 records first, the priority word stripped.
#include <syslog.h>

#include "relayd.h"

// Sorts the batch in one pass by collecting record positions in two local lists, then writes the
// lists out one after the other, which keeps arrival order within each group.
size_t relayd_orderBatch(FifoRecord* const* batch, size_t n, uint8_t* order) {
    uint8_t high[RELAYD_BATCH_MAX];
    uint8_t normal[RELAYD_BATCH_MAX];
    size_t nh = 0, nn = 0;
    if (n > RELAYD_BATCH_MAX)
        n = RELAYD_BATCH_MAX;
    for (size_t i = 0; i < n; ++i) {
        FifoRecord* r = batch[i];
        if (r->count == 0 || r->count > FIFO_MAX_WORDS) {
            syslog(LOG_ERR, "record of class %u without a priority word dropped\n", r->kind);
            continue;
        }
        uint32_t priority = r->data[r->count - 1];
        // Shortens the caller's record in place (count 3 becomes 2), so ordering the same batch
        // twice would strip a real data word.
        r->count -= 1;
        if (priority == RELAYD_PRIORITY_HIGH)
            high[nh++] = static_cast<uint8_t>(i);
        else
            normal[nn++] = static_cast<uint8_t>(i);
    }
    for (size_t i = 0; i < nh; ++i)
        order[i] = high[i];
    for (size_t i = 0; i < nn; ++i)
        order[nh + i] = normal[i];
    return nh + nn;
}
