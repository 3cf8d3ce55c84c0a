// xnpd's decisions: when frames go out, on a clock passed in (milliseconds),
// so that its tests run on virtual time. The daemon owns one XnpdCore under
// its lock; the event thread and the main loop both call in with it held.
#pragma once

#include <cstdint>

inline constexpr unsigned kXnpdDefaultInterval = 60;  // seconds
inline constexpr unsigned kXnpdHoldTime = 180;         // seconds
inline constexpr unsigned kXnpdMinInterval = 5;
inline constexpr unsigned kXnpdBurstFrames = 3;
inline constexpr uint64_t kXnpdBurstGapMs = 1000;

// The interval must be below the hold time and above 4 seconds.
bool xnpd_intervalValid(long seconds);

// What the event callback reads when an event asks for it.
struct XnpdReads {
    int (*xnpEnabled)(void* ctx);        // the misc setting, 1 enabled
    bool (*linkUp)(void* ctx);           // the WLAN state is not -1
    bool (*ipAddress)(void* ctx, uint32_t* addr);  // the network settings' address, network byte order
    void (*applyLogMask)(void* ctx);
    void* ctx;
};

struct XnpdCore {
    uint64_t intervalMs = kXnpdDefaultInterval * 1000;
    bool enabled = false;  // announcements enabled (xnp_enabled)
    bool active = false;   // sending active
    bool netUp = false;
    bool hasAddress = false;
    uint32_t address = 0;
    uint64_t nextPeriodic = 0;  // when the next interval ends
    unsigned burstLeft = 0;     // frames of a link-up burst still to go
    uint64_t nextBurst = 0;
    unsigned long sent = 0;     // frames sent
};

// Start-up: enabled and sending active follow the setting; the first interval begins.
void xnpd_start(XnpdCore* c, int xnpEnabled, uint64_t now);

// One event record of classes 64 and 256.
void xnpd_event(XnpdCore* c, uint32_t eventClass, const uint32_t* data, uint32_t count, const XnpdReads& r,
                uint64_t now);

// Whether a frame is due at `now` (the next of a burst, or the interval's
// while enabled, active and up); true hands it out, so call again until
// false. *next: when to look again. The daemon counts the frames it sent.
bool xnpd_due(XnpdCore* c, uint64_t now, uint64_t* next);
