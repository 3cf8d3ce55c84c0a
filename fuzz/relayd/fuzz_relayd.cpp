// relayd's two inputs from other programs: a batch of queue records (any
// counts and priority words) and what a subscriber sends on its socket.
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "relayd.h"

namespace {

// Cuts the input into records of a 4-byte kind, a count byte and up to that many words, then
// checks the order relayd_orderBatch gives them.
void batch(const uint8_t* data, size_t size) {
    FifoRecord* recs[RELAYD_BATCH_MAX];
    size_t n = 0;
    while (n < RELAYD_BATCH_MAX && size >= 5) {
        auto* r = static_cast<FifoRecord*>(std::calloc(1, sizeof(FifoRecord)));
        std::memcpy(&r->kind, data, 4);
        r->count = data[4] % (FIFO_MAX_WORDS + 1);
        data += 5;
        size -= 5;
        // When the input ends early, the words not covered stay zero from calloc while count keeps
        // its value.
        size_t bytes = std::min(size, 4 * size_t{r->count});
        std::memcpy(r->data, data, bytes);
        data += bytes;
        size -= bytes;
        recs[n++] = r;
    }
    if (n == 0)
        return;
    // Ordering lowers the counts in place, so the originals are kept to compare against.
    uint32_t before[RELAYD_BATCH_MAX];
    for (size_t i = 0; i < n; ++i)
        before[i] = recs[i]->count;
    uint8_t order[RELAYD_BATCH_MAX];
    size_t m = relayd_orderBatch(recs, n, order);
    bool seen[RELAYD_BATCH_MAX] = {};
    bool normalSeen = false;
    for (size_t k = 0; k < m; ++k) {
        size_t i = order[k];
        // An index must be in range and appear once, and its record must have lost exactly one
        // word: a count of 3 is now 2.
        if (i >= n || seen[i] || before[i] == 0 || recs[i]->count != before[i] - 1)
            std::abort();
        seen[i] = true;
        // The lowered count is the index of the word just taken off, which holds the priority:
        // after 3 became 2, data[2] is read.
        bool high = recs[i]->data[recs[i]->count] == RELAYD_PRIORITY_HIGH;
        // Once a record of another priority has come out, no high one may follow.
        if (high && normalSeen)
            std::abort();
        normalSeen = normalSeen || !high;
    }
    for (size_t i = 0; i < n; ++i)
        std::free(recs[i]);
}

void clientMessage(const uint8_t* data, size_t size) {
    static RelaydDaemon d;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        return;
    std::lock_guard<std::mutex> l(d.clients.lock);
    int slot = relaydClients_add(d.clients, sv[0]);
    if (size > 0 && send(sv[1], data, std::min<size_t>(size, RELAYD_RECV_MAX), 0) < 0)
        std::abort();
    relayd_readClientLocked(d, static_cast<size_t>(slot));
    uint8_t answer[64];
    ssize_t got = recv(sv[1], answer, sizeof answer, MSG_DONTWAIT);
    // The acknowledgement must come back exactly when the message starts with the registration
    // text's 10 bytes.
    bool reg = size >= 10 && std::memcmp(data, RELAYD_REG_TEXT, 10) == 0;
    if (reg != (got == static_cast<ssize_t>(RELAYD_REG_ACK_BYTES)))
        std::abort();
    // The daemon is static and outlives this input, so its slot is given back here.
    relaydClients_closeLocked(d.clients, static_cast<size_t>(slot));
    close(sv[1]);
}

}  // namespace

// Dropped records are logged at error priority: keep them off the host's log.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setlogmask(LOG_MASK(LOG_EMERG));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    if (data[0] & 1)
        clientMessage(data + 1, size - 1);
    else
        batch(data + 1, size - 1);
    return 0;
}
