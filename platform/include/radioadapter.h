// The radio adapter kit: the radio's link and counter queries on an
// interface ("tiwlan0"), answered by the radio model (sim/airlinkd) like the
// WLAN library; a handle needs no wlanAPI_init. Results: 0, or -1 (not
// associated, no model, or an interface the radio does not have).
#pragma once

#include <cstdint>

struct RadioAdapter;

// The receive and transmit counters, in the kit's order.
struct RadioCounters {
    uint32_t recvOk, recvError, directedFramesRecv, multicastFramesRecv;
    uint32_t broadcastFramesRecv, fcsErrors, beaconsRecv, assocRejects;
    uint32_t assocTimeouts, authRejects, authTimeouts;
    struct Xmit {
        uint32_t ok, error, directed, multicast, broadcast;
    } xmit[2];
};
static_assert(sizeof(RadioCounters) == 21 * 4);

// Null when the model cannot be reached or the interface is not the radio's.
RadioAdapter* radioAdapter_open(const char* ifname);
void radioAdapter_close(RadioAdapter* a);

int radioAdapter_getBssid(RadioAdapter* a, uint8_t bssid[6]);
int radioAdapter_getChannel(RadioAdapter* a, int* channel);
int radioAdapter_getRssi(RadioAdapter* a, int* dBm);
int radioAdapter_getUtilisation(RadioAdapter* a, int* percent);  // 0..100
int radioAdapter_getCounters(RadioAdapter* a, RadioCounters* out);
