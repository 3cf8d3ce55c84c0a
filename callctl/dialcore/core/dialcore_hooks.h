// The handlers the frame calls through. Each starts as a default that logs once
// "<what> not built" and does nothing else; the part that handles it puts its own.
#pragma once

#include <cstdint>

struct StationContext;
struct SCCPSettings;
struct SecuritySettings;
struct StatusInfo;
struct NetworkSettings;

using SkArgsHook = void (*)(StationContext* st, uint32_t subCode, const uint32_t* args,
                            uint32_t nargs);
using SkStationHook = void (*)(StationContext* st);
using SkVoidHook = void (*)();

struct SkHooks {
    // Internal events.
    SkStationHook offHook;          // kind 1
    SkStationHook onHook;           // kind 2
    SkArgsHook callEvent;           // kind 4
    SkArgsHook keypad;              // kind 6 (sub-code = the character)
    SkArgsHook guiEvent;            // kind 9: SccpOnGuiEvent
    SkStationHook fallbackCheck;    // kind 10
    SkStationHook tokenRequest;     // kind 12
    SkStationHook registrationData; // kind 15
    void (*refreshGui)(uint32_t reason);             // kind 19
    SkArgsHook tspecAnswer;         // kind 21
    SkArgsHook bandwidthReply;      // kind 22
    void (*blfSend)(StationContext* st, uint32_t list, uint32_t fresh);  // kinds 23, 24
    // Start-up and stop.
    SkVoidHook loadSrstState;
    SkVoidHook initAdmission;
    SkVoidHook startGuiRefreshTimer;
    void* (*recvThread)(void* station);
    void (*reconnectLoop)(StationContext* st);  // never returns
    // The connection side's defaults at the start of each cycle (SK_StationDefaults): the
    // version text, the token-wait mode.
    SkStationHook connectionDefaults;
    SkVoidHook resetAdmission;
    SkVoidHook idleScreen;          // line numbers cleared, idle and init cards
    int (*initSecurity)(const char* clientName);
    SkVoidHook needColdStart;
    SkStationHook checkCallTimers;  // the end-of-call timers, every receive round
    // The end of the registration data: the ring list loads.
    SkStationHook loadRingList;
    // A presence status for the placed-calls list's entry with this id (the predial list).
    void (*predialBlfStatus)(uint32_t blfId, uint32_t status);
    // The call messages' calls into later parts; each stand-in changes nothing.
    // The ringer command of a set ringer (SK_RingerCommand logs each call first).
    void (*ringerCommand)(StationContext* st, uint32_t callRef, uint32_t line, uint32_t mode,
                          uint32_t duration);
    // WLAN admission: for a ringing call, for an off-hook call, and the release of a call's
    // bandwidth. Until they exist no admission is asked, so ringing never waits.
    void (*admitRing)(StationContext* st, int slot);
    void (*admitOffHook)(StationContext* st, int slot);
    void (*releaseBandwidth)(StationContext* st, int slot);
    // The user actions: the end of an on-hook predial (and its pending admission action), and
    // the dial of the number that waited for the off-hook call in this slot.
    SkStationHook endPredial;
    void (*dialWaitingNumber)(StationContext* st, int slot);
    // Stream admission of an opened receive or transmit channel: 1 while the answer is still to
    // come (the open-receive-channel acknowledge goes with it). Until installed nothing waits.
    int (*admitReceive)(StationContext* st, int slot, uint32_t conference, uint32_t stream,
                        uint32_t payloadCapability, uint32_t packetMs, uint32_t algorithm);
    int (*admitTransmit)(StationContext* st, int slot, uint32_t conference, uint32_t stream,
                         uint32_t payloadCapability, uint32_t packetMs, uint32_t algorithm);
    // The bandwidth of both directions of one stream given back (a closed receive or transmit).
    void (*releaseStreamBandwidth)(uint32_t conference, uint32_t stream);
    // The audio path from the headset and docking lines, for media that opens with no call in use.
    SkVoidHook selectAudioPath;
};

extern SkHooks gSkHooks;

// Settings source: the platform accessors, or a test's own.
struct SkSettingsSource {
    int (*getSecurity)(SecuritySettings* out);
    int (*getSccp)(SCCPSettings* out);
    int (*setSccp)(const SCCPSettings* in);
    int (*getStatus)(StatusInfo* out);
    int (*getNetwork)(NetworkSettings* out);
    uint32_t (*resolve)(const char* name);   // 0 when unknown
};
extern SkSettingsSource gSkSettings;
