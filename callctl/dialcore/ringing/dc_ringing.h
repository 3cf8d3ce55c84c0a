// Call control's ringing: the ringer command of a set ringer, ringer off, and
// the ring list's update with its TFTP fetches of "Ringlist.xml" and of the
// chosen ring's file from the primary or alternate TFTP server.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dc_ringlist.h"

struct StationContext;
struct GlobalModeSettings;

// What ringing reaches outside call control; tests record it.
struct DcRingEnv {
    int (*startTone)(uint32_t tone, uint32_t count);
    int (*ringStop)();
    int (*ringPlay)(const char* file, const char* remote);
    int (*ringStart)(uint32_t mode, const char* file);
    int (*mtStopRinger)();
    int (*led)(uint32_t owner, uint32_t state, uint32_t colour, uint32_t flags);
    void (*armFlashOnce)(StationContext* st, uint32_t line, uint32_t callRef);
    int (*refresh)(uint32_t reason, uint32_t argument);
    int (*hasActiveCall)(const StationContext* st);
    void (*globalMode)(GlobalModeSettings* out);
    int (*netVar)(uint32_t type, uint32_t index, void* place);  // 0 read
    void (*tftpSource)(uint32_t address, uint16_t port);
    int (*tftpGet)(const char* name, void* buffer, size_t size);
    int (*getRingType)();
    int (*setRingType)(int type);
    int (*fileNotFound)(const char* name);
};
extern const DcRingEnv kDcRingEnvReal;
// nullptr restores kDcRingEnvReal. Set before the threads start.
void dcRingSetEnv(const DcRingEnv* env);

// The set ringer's command: mode 1 ringer off; 2, 3, 4 and 6 the call-waiting tone while a
// call is active, else the line's ring (once for duration 2, else looping); 5 flash only.
// Every mode ends with the screen refresh of reason 2.
void dcRingerCommand(StationContext* st, uint32_t callRef, uint32_t line, uint32_t mode, uint32_t duration);
// While a ring file is fetched only the ring stops; else the TFTP marks clear and the MT
// ringer stops.
void dcRingerOff();

// Reads a file from the primary TFTP server, else the alternate, skipping a server marked
// failed: the byte count, 0 on failure. A server that answered -12 or -1 is marked.
int dcTftpFetch(const char* name, void* buffer, size_t size);
// The ring file into the ring buffer: the byte count, 0 (reported as not found) on failure.
int dcRingFileFetch(const char* name);
// The ring list from "Ringlist.xml" and the ring type's file (the loadRingList hook).
void dcRingListUpdate(StationContext* st);

// The failure marks (bit 0 primary, bit 1 alternate) and the list (tests read them).
uint32_t dcTftpMarks();
void dcTftpClearMarks();
const RingList& dcRingList();  // the update's thread's
size_t dcRingSize();

// Puts the ringer command and the ring-list update into the frame's hooks.
void dcInstallRinging();
