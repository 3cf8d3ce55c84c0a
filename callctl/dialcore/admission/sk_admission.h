// WLAN call admission: the bandwidth each stream needs, the two admission tables, the one
// outstanding request to the WLAN layer and its answer, the bandwidth replies to the calls, and
// the user action that waits for an off-hook admission.
//
// Lock: every field of the admission state is under the admission lock (SK_AdmitLock). Lock
// order: the call-table lock first, then the admission lock; nothing here takes the call-table
// lock while it holds the admission lock (checked by SK_AdmitOrderViolations in tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

struct StationContext;

enum : uint32_t {
    SK_BW_ENTRIES = 50,                 // entries of each table
    SK_BW_DEFAULT = 83200,              // bits per second of a ring or off-hook reservation
    SK_BW_DEFAULT_PACKET = 208,         // bytes
    SK_BW_HEADER_BITS = 384,            // IP, UDP and RTP headers of a packet
    SK_BW_HEADER_BITS_ENCRYPTED = 464,  // the same with SRTP
    SK_BW_TSPEC_MS = 5000,              // TSPECReqTimer: no answer counts as a grant after it
    SK_DIR_TX = 1, SK_DIR_RX = 2, SK_DIR_BOTH = 3,
    SK_BW_WAITING_DELAYED = 1, SK_BW_WAITING_ANSWER = 2,   // BandwidthEntry::status
    SK_PHRASE_NETWORK_BUSY = 5820,
    SK_GUI_PENDING_REFUSED = 111,       // GUI event to dialcore's own queue
    SK_PENDING_TEXT = 64,
};

struct BandwidthEntry {
    uint32_t conference;   // a call reference for ring and off-hook reservations
    uint32_t stream;       // pass-through id, 0 for a whole call
    uint32_t bandwidth;    // bits per second
    uint32_t packetSize;   // bytes
    uint32_t status;       // SK_BW_WAITING_*
};

struct BandwidthTable {
    BandwidthEntry entry[SK_BW_ENTRIES];
    uint32_t count;
    uint32_t load;         // the largest total of one conference
    uint32_t packetSize;   // the largest packet size of any entry
};

// A user action queued while an off-hook admission is asked; run when it is granted.
struct SkPendingAction {
    uint32_t directions;   // 0: none waits
    uint32_t code;         // 1..11
    uint32_t argument;
    uint32_t extra;
    char text[SK_PENDING_TEXT];
};

struct SkAdmission {
    BandwidthTable tx, rx;
    uint32_t requested;      // the larger of the two loads
    uint32_t reserved;       // what the WLAN layer was last asked for
    uint32_t reservedPacket;
    uint32_t outstanding;    // a request waits for its answer
    uint32_t lastResult;     // of the last answer; 1 (granted) at the start
    SkPendingAction pending;
};

// What the admission calls outside itself; tests put their own.
struct SkAdmitOps {
    int (*updateBandwidth)(uint32_t packetSize, uint32_t bandwidth);   // the WLAN library's
    // The bandwidth reply (kind 22) to dialcore's own queue.
    void (*postReply)(uint32_t status, uint32_t directions, uint32_t conference, uint32_t stream);
    void (*requestTimer)(int start);   // TSPECReqTimer of station 0: start (5 s) or stop
};
extern SkAdmitOps gSkAdmitOps;
SkAdmitOps SK_DefaultAdmitOps();

// The admission lock and the state it guards.
std::mutex& SK_AdmitLock();
SkAdmission& SK_AdmitState();
// Times a thread took the call-table lock for the admission while it held the admission lock.
uint32_t SK_AdmitOrderViolations();
// Takes the admission lock, noting the holder for the order check.
struct SkAdmitGuard {
    SkAdmitGuard();
    ~SkAdmitGuard();
    SkAdmitGuard(const SkAdmitGuard&) = delete;
    SkAdmitGuard& operator=(const SkAdmitGuard&) = delete;
};
// Takes the call-table lock for the admission (the order is checked first).
struct SkAdmitCallLock {
    SkAdmitCallLock();
    ~SkAdmitCallLock();
    SkAdmitCallLock(const SkAdmitCallLock&) = delete;
    SkAdmitCallLock& operator=(const SkAdmitCallLock&) = delete;
};

// ---- arithmetic and tables (no lock: the caller holds it or owns the table) ----
// Bits per second of a payload capability (0 for one the table does not list).
uint32_t SK_CodecRate(uint32_t payloadCapability);
// Bandwidth and packet size of a stream; the defaults with a rate or packet time of 0.
void SK_StreamBandwidth(uint32_t payloadCapability, uint32_t packetMs, bool encrypted,
                        uint32_t* bandwidth, uint32_t* packetSize);
// Recomputes the load and packet size of a table (its fields).
void SK_TableLoad(BandwidthTable& t);
// Records an entry: the index written (updated in place or inserted), -1 when the table is full.
int SK_TableRecord(BandwidthTable& t, uint32_t conference, uint32_t stream, uint32_t bandwidth,
                   uint32_t packetSize);
// Removes an entry: 1 removed, 0 none.
int SK_TableRemove(BandwidthTable& t, uint32_t conference, uint32_t stream);

// ---- the admission (each takes the admission lock) ----
void SK_AdmitReset();       // tables and loads emptied, (0, 0) asked
void SK_AdmitInit();        // the state at start, then a reset
// 1 when an entry was recorded; 0 when both tables refused (a failure reply is posted at once).
int SK_ReserveBandwidth(uint32_t conference, uint32_t stream, uint32_t bandwidth,
                        uint32_t packetSize, uint32_t directions);
int SK_ReleaseBandwidth(uint32_t conference, uint32_t stream, uint32_t directions);
// The TSPEC answer (kind 21): result 0 refused, else granted.
void SK_TspecAnswer(uint32_t result);

// The pending user action (the user actions queue it; the reply runs it).
void SK_SetPendingAction(uint32_t directions, uint32_t code, uint32_t argument, uint32_t extra,
                         const char* text);
SkPendingAction SK_PendingAction();
// Forgets a pending action when none waits for a call (callRef 0) and releases (0, 0, 3).
void SK_ClearPendingAction(uint32_t callRef);

// ---- the calls' side (sk_admission_reply.cpp) ----
// 1 when the reply is still to come.
int SK_AdmitReceive(StationContext* st, int slot, uint32_t conference, uint32_t stream,
                    uint32_t payloadCapability, uint32_t packetMs, uint32_t algorithm);
int SK_AdmitTransmit(StationContext* st, int slot, uint32_t conference, uint32_t stream,
                     uint32_t payloadCapability, uint32_t packetMs, uint32_t algorithm);
void SK_AdmitRing(StationContext* st, int slot);
void SK_AdmitOffHook(StationContext* st, uint32_t callRef);
void SK_ReleaseCallBandwidth(StationContext* st, int slot);
// The bandwidth reply (kind 22).
void SccpOnBandwidthReply(StationContext* st, uint32_t status, uint32_t directions,
                          uint32_t conference, uint32_t stream);
// Runs a pending action (its code's message or dial).
void SK_RunPendingAction(StationContext* st, const SkPendingAction& a);
// Code 1 dials the stored text with its argument (the off-hook flag): the user actions put their
// dial here (the default logs).
extern void (*gSkPendingDial)(StationContext* st, const char* text, uint32_t argument);
// Puts the admission into dialcore's hooks.
void SK_InstallAdmission();
