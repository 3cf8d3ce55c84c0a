// relayd's device-management datagrams and the power-input watcher's event
// records, on fake devices: chunks of [kind][length][bytes]; kind bit 0
// picks an event record over a datagram, bits 1-2 the sender's path.
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "dm_fakes.h"
#include "relayd_dm.h"

namespace {

// Sleeps only move the clock: nothing else runs here.
uint64_t gNow = 1000000000;
uint64_t fNow(void*) { return gNow; }
void fSleep(void*, uint64_t us) { gNow += us; }
void fInterrupt(void*) {}

const char* const kFrom[] = {"", "/var/tmp/dm_clients/1-a/temp_socket", "/tmp/not_a_temp", "temp_socket"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = (setlogmask(LOG_UPTO(LOG_EMERG)), true);
    (void)once;
    dmFakeReset(nullptr);
    DmServer s;  // no socket: sends go nowhere
    s.hw = dmFakeHw();
    s.clock = DmClock{nullptr, fNow, fSleep, fInterrupt};
    s.allowedUid = 0;
    while (size >= 2) {
        uint8_t kind = data[0];
        size_t len = std::min<size_t>(data[1], size - 2);
        const uint8_t* p = data + 2;
        if (kind & 1) {
            if (!dmWatch_event(s, p, len))
                dmWatch_replay(s);
        } else {
            dmServer_handle(s, p, len, kFrom[(kind >> 1) & 3], (kind & 8) ? 1 : 0);
        }
        data += 2 + len;
        size -= 2 + len;
        gNow += 1000;
    }
    return 0;
}
