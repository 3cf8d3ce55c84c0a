// The admission tables, the reservation arithmetic, the one outstanding request and its answer.
#include "sk_admission.h"

#include "dialcore.h"

#include "airlink.h"
#include "mosk_timer.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Taken through SkAdmitGuard by each function here that reads or changes gAdmit. It is a plain
// std::mutex, so a thread that holds it must not call another function that takes it. The
// gSkAdmitOps callbacks run with it held and must not come back into the admission.
std::mutex gAdmitLock;
SkAdmission gAdmit;   // under gAdmitLock
std::atomic<uint32_t> gOrderViolations{0};
// Counts the guards held by this thread alone, so SkAdmitCallLock can tell its own thread's wrong
// order from another thread's ordinary use of the lock.
thread_local int tAdmitHeld = 0;

using Held = SkAdmitGuard;

// Runs under the admission lock, so the reply goes through the queue and isn't handled here.
// SccpOnBandwidthReply takes the call-table lock, which must come before the admission lock.
void defaultPostReply(uint32_t status, uint32_t directions, uint32_t conference, uint32_t stream) {
    // {kind, station, status, 0, directions, conference, stream}
    uint32_t data[SK_POST_WORDS] = {};
    data[0] = SK_EV_BANDWIDTH;
    data[1] = 0;
    data[2] = status;
    // Word 3 stays 0 from the initialiser. hookBandwidth reads the status from word 2 and the rest
    // from words 4 to 6, so both places must change together.
    data[4] = directions;
    data[5] = conference;
    data[6] = stream;
    fifoNameSend(SK_CPQUEUE, SK_EV_BANDWIDTH | SK_OWN_POST, SK_POST_WORDS, data, 0);
}

void defaultRequestTimer(int start) {
    StationContext* st = SK_GetStation(0);
    if (!st)
        return;
    if (start)
        TM_Reset_Timer(&st->tspecReqTimer, nullptr, SK_BW_TSPEC_MS, SK_BW_TSPEC_MS, 1);
    else
        TM_Control_Timer(&st->tspecReqTimer, 0);
}

uint32_t larger(uint32_t a, uint32_t b) { return a > b ? a : b; }

BandwidthEntry* findEntry(BandwidthTable& t, uint32_t conference, uint32_t stream) {
    for (uint32_t i = 0; i < t.count; ++i)
        if (t.entry[i].conference == conference && t.entry[i].stream == stream)
            return &t.entry[i];
    return nullptr;
}

// The caller has already put the new figures into reserved and reservedPacket. A request for 0
// bits per second only gives bandwidth back, so it starts no timer and leaves outstanding at 0,
// and the next change can be sent at once.
void sendRequest(SkAdmission& a) {
    a.outstanding = a.reserved != 0;
    if (a.outstanding)
        gSkAdmitOps.requestTimer(1);
    gSkAdmitOps.updateBandwidth(a.reservedPacket, a.reserved);
}

// Only a changed packet size is passed on; no answer comes for it.
void passPacketSize(SkAdmission& a, uint32_t packet) {
    if (packet == a.reservedPacket)
        return;
    a.reservedPacket = packet;
    gSkAdmitOps.updateBandwidth(a.reservedPacket, a.reserved);
}

// Expects the admission lock to be held. lastResult and the pending action are left as they are.
void resetLocked(SkAdmission& a) {
    a.tx = BandwidthTable{};
    a.rx = BandwidthTable{};
    a.requested = a.reserved = a.reservedPacket = 0;
    // Must be tested before outstanding is cleared, or the timer of a dropped request would keep
    // running.
    if (a.outstanding)
        gSkAdmitOps.requestTimer(0);
    a.outstanding = 0;
    gSkAdmitOps.updateBandwidth(0, 0);
}

// Answers the waiting entries of one table (and their twins in the other) with result r.
void answerTable(BandwidthTable& t, BandwidthTable& other, uint32_t dir, uint32_t otherDir,
                 uint32_t mask, uint32_t r) {
    for (uint32_t i = 0; i < t.count; ++i) {
        BandwidthEntry& e = t.entry[i];
        if (e.status & mask) {
            e.status = 0;
            uint32_t dirs = dir;
            // A stream reserved in both directions gets one reply with both direction bits.
            // Clearing the twin's status keeps the pass over the other table from answering it a
            // second time.
            BandwidthEntry* twin = findEntry(other, e.conference, e.stream);
            if (twin && (twin->status & mask)) {
                twin->status = 0;
                dirs |= otherDir;
            }
            gSkAdmitOps.postReply(r, dirs, e.conference, e.stream);
        } else if (e.status == SK_BW_WAITING_DELAYED) {
            e.status = SK_BW_WAITING_ANSWER;
        }
    }
}

}  // namespace

SkAdmitOps SK_DefaultAdmitOps() {
    return SkAdmitOps{wlanAPI_update_call_bandwidth, defaultPostReply, defaultRequestTimer};
}
SkAdmitOps gSkAdmitOps = SK_DefaultAdmitOps();

std::mutex& SK_AdmitLock() { return gAdmitLock; }
SkAdmission& SK_AdmitState() { return gAdmit; }
uint32_t SK_AdmitOrderViolations() { return gOrderViolations.load(); }

// The count goes up once the lock is held and down just before it is given back, so it is nonzero
// only while this thread owns the lock.
SkAdmitGuard::SkAdmitGuard() {
    gAdmitLock.lock();
    ++tAdmitHeld;
}
SkAdmitGuard::~SkAdmitGuard() {
    --tAdmitHeld;
    gAdmitLock.unlock();
}

SkAdmitCallLock::SkAdmitCallLock() {
    // Checked before blocking, so a wrong order is logged even if the lock below then deadlocks.
    // The lock is taken in either case; the check only reports.
    if (tAdmitHeld > 0) {
        ++gOrderViolations;
        syslog(LOG_ERR, "call-table lock taken under the admission lock\n");
    }
    SK_CallTableLock().lock();
}
SkAdmitCallLock::~SkAdmitCallLock() { SK_CallTableLock().unlock(); }

// An unlisted capability gives 0, which SK_StreamBandwidth turns into the default reservation.
uint32_t SK_CodecRate(uint32_t p) {
    switch (p) {
    case 2: case 4: case 6: case 32: return 64000;
    case 3: case 5: case 7: case 33: return 56000;
    case 8: return 48000;
    case 9: return 5300;
    case 10: case 84: return 16000;
    case 11: case 12: case 15: case 16: return 8000;
    case 82: return 32000;
    case 83: return 24000;
    default: return 0;
    }
}

// Adds the header cost of each packet to the codec rate. Capability 4 at 20 ms without encryption
// has 1280 payload bits, so a packet is (1280 + 384) / 8 = 208 bytes and the bandwidth is 64000 +
// 384000 / 20 = 83200. With encryption it is 218 bytes and 87200.
void SK_StreamBandwidth(uint32_t payloadCapability, uint32_t packetMs, bool encrypted,
                        uint32_t* bandwidth, uint32_t* packetSize) {
    const uint32_t r = SK_CodecRate(payloadCapability);
    if (r == 0 || packetMs == 0) {
        *bandwidth = SK_BW_DEFAULT;
        *packetSize = SK_BW_DEFAULT_PACKET;
        return;
    }
    const uint32_t h = encrypted ? SK_BW_HEADER_BITS_ENCRYPTED : SK_BW_HEADER_BITS;
    // The product is taken in 64 bits because at 64000 bits per second a 32-bit one would wrap
    // from 67109 ms on.
    const uint64_t bits = static_cast<uint64_t>(packetMs) * r / 1000;
    *packetSize = static_cast<uint32_t>((bits + h) / 8);
    *bandwidth = r + (h * 1000) / packetMs;
}

// Adds up the streams of each conference and keeps the largest sum, not the sum over all
// conferences. It relies on SK_TableRecord keeping a conference's entries side by side. It must
// run after each change to a table, since the load isn't updated by recording or removing.
void SK_TableLoad(BandwidthTable& t) {
    uint32_t highest = 0, total = 0, packet = 0;
    for (uint32_t i = 0; i < t.count; ++i) {
        const BandwidthEntry& e = t.entry[i];
        const BandwidthEntry* prev = i ? &t.entry[i - 1] : nullptr;
        // The sum starts again at a new conference, at a whole-call entry and at the entry after
        // one, so a whole-call reservation isn't added to its own streams. Entries (7,0) 83200,
        // (7,1) 83200 and (7,2) 64000 give totals of 83200, 83200 and 147200, and the load is
        // 147200.
        const bool fresh = !prev || prev->conference == 0 || prev->stream == 0 || e.stream == 0 ||
                           e.conference != prev->conference;
        total = fresh ? e.bandwidth : total + e.bandwidth;
        highest = larger(highest, total);
        packet = larger(packet, e.packetSize);
    }
    syslog(LOG_DEBUG, "%s: Calculate bandwidth (highest=%d, total=%d, pksize=%d)\n",
           "aud_Select_Bandwidth", static_cast<int>(highest), static_cast<int>(total),
           static_cast<int>(packet));
    t.load = highest;
    t.packetSize = packet;
}

// Keeps the table sorted by conference, then stream, with one entry for each pair. An existing
// pair is updated in place with its status untouched, which also works when the table is full. A
// new entry starts with status 0, and the caller marks it as waiting.
int SK_TableRecord(BandwidthTable& t, uint32_t conference, uint32_t stream, uint32_t bandwidth,
                   uint32_t packetSize) {
    // Stays at the end when no entry sorts after the new one, which is then appended.
    uint32_t at = t.count;
    for (uint32_t i = 0; i < t.count; ++i) {
        BandwidthEntry& e = t.entry[i];
        if (e.conference == conference && e.stream == stream) {
            e.bandwidth = bandwidth;
            e.packetSize = packetSize;
            return static_cast<int>(i);
        }
        // A whole-conference entry follows its streams' bandwidth.
        if (e.conference == conference && e.stream == 0) {
            e.bandwidth = bandwidth;
            e.packetSize = packetSize;
        }
        // The order lets the search stop here, as an equal pair would have been found by now. With
        // (5,0), (5,3) and (9,1) in the table, (5,2) goes in at index 1.
        if (e.conference > conference || (e.conference == conference && e.stream >= stream)) {
            at = i;
            break;
        }
    }
    if (t.count >= SK_BW_ENTRIES)
        return -1;
    memmove(&t.entry[at + 1], &t.entry[at], (t.count - at) * sizeof(BandwidthEntry));
    t.entry[at] = BandwidthEntry{conference, stream, bandwidth, packetSize, 0};
    ++t.count;
    return static_cast<int>(at);
}

int SK_TableRemove(BandwidthTable& t, uint32_t conference, uint32_t stream) {
    for (uint32_t i = 0; i < t.count; ++i) {
        if (t.entry[i].conference == conference && t.entry[i].stream == stream) {
            // Closing the gap keeps the order. Indexes and pointers to later entries are wrong
            // afterwards.
            memmove(&t.entry[i], &t.entry[i + 1], (t.count - i - 1) * sizeof(BandwidthEntry));
            --t.count;
            t.entry[t.count] = BandwidthEntry{};
            return 1;
        }
    }
    return 0;
}

void SK_AdmitReset() {
    Held h;
    resetLocked(gAdmit);
}

void SK_AdmitInit() {
    {
        // The inner block gives the lock back before SK_AdmitReset takes it again.
        Held h;
        gAdmit = SkAdmission{};
        gAdmit.lastResult = 1;
    }
    SK_AdmitReset();
}

// Records the stream, then compares the new load with what was last asked for. The call gets its
// answer as a posted reply: at once if nothing has to be asked, otherwise from SK_TspecAnswer. It
// may be called with the call-table lock held, but not with the admission lock.
int SK_ReserveBandwidth(uint32_t conference, uint32_t stream, uint32_t bandwidth,
                        uint32_t packetSize, uint32_t directions) {
    Held h;
    SkAdmission& a = gAdmit;
    // The pointers stay good to the end of the function, because each table is changed at most
    // once, before its pointer is taken.
    BandwidthEntry* rec[2] = {nullptr, nullptr};
    uint32_t recorded = 0;
    if (directions & SK_DIR_TX) {
        const int i = SK_TableRecord(a.tx, conference, stream, bandwidth, packetSize);
        if (i >= 0) {
            rec[0] = &a.tx.entry[i];
            recorded |= SK_DIR_TX;
            SK_TableLoad(a.tx);
        }
    }
    if (directions & SK_DIR_RX) {
        const int i = SK_TableRecord(a.rx, conference, stream, bandwidth, packetSize);
        if (i >= 0) {
            rec[1] = &a.rx.entry[i];
            recorded |= SK_DIR_RX;
            SK_TableLoad(a.rx);
        }
    }
    // Also reached when directions holds neither bit. The failure reply carries the directions as
    // asked, since none was recorded.
    if (!recorded) {
        syslog(LOG_ERR, "%s: Failed to reserve\n", "aud_Reserve_Bandwidth");
        gSkAdmitOps.postReply(0, directions, conference, stream);
        return 0;
    }
    // One figure covers both directions, so the larger load counts: 83200 sending and 64000
    // receiving ask for 83200.
    a.requested = larger(a.tx.load, a.rx.load);
    const uint32_t packet = larger(a.tx.packetSize, a.rx.packetSize);
    auto mark = [&](uint32_t status) {
        for (BandwidthEntry* e : rec)
            if (e) e->status = status;
    };
    if (a.requested == a.reserved) {
        // The request under way already asks for this total, so its answer serves this entry too.
        if (a.outstanding) {
            syslog(LOG_INFO, "%s: Outstanding request (req=%d, cur=%d)\n", "aud_Reserve_Bandwidth",
                   static_cast<int>(a.requested), static_cast<int>(a.reserved));
            mark(SK_BW_WAITING_ANSWER);
        } else {
            // The total hasn't changed, so nothing is asked and the result of the last answer is
            // repeated, be it a grant or a refusal.
            gSkAdmitOps.postReply(a.lastResult, recorded, conference, stream);
            passPacketSize(a, packet);
        }
    } else if (a.outstanding) {
        syslog(LOG_INFO, "%s: Delay request (req=%d, cur=%d)\n", "aud_Reserve_Bandwidth",
               static_cast<int>(a.requested), static_cast<int>(a.reserved));
        // Only one request may be under way. The new total stays in requested, and SK_TspecAnswer
        // asks for it once the present answer is in. This happens, for example, when a second
        // stream of one conference lifts 83200 to 166400 before the first answer.
        mark(SK_BW_WAITING_DELAYED);
    } else {
        syslog(LOG_INFO, "%s: Reserving bandwidth old=%d, new=%d\n", "aud_Reserve_Bandwidth",
               static_cast<int>(a.reserved), static_cast<int>(a.requested));
        mark(SK_BW_WAITING_ANSWER);
        a.reserved = a.requested;
        a.reservedPacket = packet;
        sendRequest(a);
    }
    return 1;
}

// Returns 0 and asks for nothing when neither table holds the entry, so callers may release what
// was perhaps not reserved. No reply is posted for a release.
int SK_ReleaseBandwidth(uint32_t conference, uint32_t stream, uint32_t directions) {
    Held h;
    SkAdmission& a = gAdmit;
    int removed = 0;
    if ((directions & SK_DIR_TX) && SK_TableRemove(a.tx, conference, stream)) {
        SK_TableLoad(a.tx);
        removed = 1;
    }
    if ((directions & SK_DIR_RX) && SK_TableRemove(a.rx, conference, stream)) {
        SK_TableLoad(a.rx);
        removed = 1;
    }
    if (!removed)
        return 0;
    a.requested = larger(a.tx.load, a.rx.load);
    const uint32_t packet = larger(a.tx.packetSize, a.rx.packetSize);
    // Nothing is sent now. The difference between requested and reserved makes SK_TspecAnswer send
    // the smaller figure later.
    if (a.outstanding) {
        syslog(LOG_INFO, "%s: Outstanding request (req=%d, cur=%d)\n", "aud_Unreserve_Bandwidth",
               static_cast<int>(a.requested), static_cast<int>(a.reserved));
    } else if (a.requested == a.reserved) {
        passPacketSize(a, packet);
    } else {
        syslog(LOG_INFO, "%s: Reserving bandwidth old=%d, new=%d\n", "aud_Unreserve_Bandwidth",
               static_cast<int>(a.reserved), static_cast<int>(a.requested));
        a.reserved = a.requested;
        a.reservedPacket = packet;
        sendRequest(a);
    }
    return 1;
}

void SK_TspecAnswer(uint32_t result) {
    const uint32_t r = result ? 1 : 0;
    syslog(LOG_INFO, "Got %s TSPEC reply!!!\n", r ? "success" : "failure");
    Held h;
    SkAdmission& a = gAdmit;
    // Stopped before anything else, since sendRequest below may start it again for the next
    // request.
    gSkAdmitOps.requestTimer(0);
    const bool wasOutstanding = a.outstanding != 0;
    if (wasOutstanding) {
        // When requested equals reserved, no further request follows, so this answer also settles
        // the delayed entries. Otherwise a request for the new load goes out below, and the mask
        // leaves the delayed status out.
        const uint32_t mask = a.requested == a.reserved
                                  ? (SK_BW_WAITING_DELAYED | SK_BW_WAITING_ANSWER)
                                  : SK_BW_WAITING_ANSWER;
        answerTable(a.tx, a.rx, SK_DIR_TX, SK_DIR_RX, mask, r);
        answerTable(a.rx, a.tx, SK_DIR_RX, SK_DIR_TX, mask, r);
        // Must come before sendRequest, which sets it again for the follow-up request.
        a.outstanding = 0;
    }
    a.lastResult = r;
    // Loads changed while the request was under way, so the newest total is asked for now, however
    // many changes came in between. A total of 0 after the last release goes out without waiting
    // for an answer.
    if (a.requested != a.reserved) {
        a.reservedPacket = larger(a.tx.packetSize, a.rx.packetSize);
        syslog(LOG_INFO, "%s: Reserving bandwidth old=%d, new=%d\n", "aud_Receive_TSPEC_Response",
               static_cast<int>(a.reserved), static_cast<int>(a.requested));
        a.reserved = a.requested;
        sendRequest(a);
    } else if (r == 0 && !wasOutstanding) {
        // The access point took back what it granted.
        resetLocked(a);
        // The UINT32_MAX pair names no stream; SccpOnBandwidthReply takes it as a refusal of every
        // call in use.
        gSkAdmitOps.postReply(0, SK_DIR_BOTH, UINT32_MAX, UINT32_MAX);
    }
}

// There is one place for a pending action, so a second one replaces the first. Text longer than 63
// characters is cut, and a null text is stored as empty.
void SK_SetPendingAction(uint32_t directions, uint32_t code, uint32_t argument, uint32_t extra,
                         const char* text) {
    Held h;
    SkPendingAction& p = gAdmit.pending;
    p.directions = directions;
    p.code = code;
    p.argument = argument;
    p.extra = extra;
    snprintf(p.text, sizeof p.text, "%s", text ? text : "");
}

// Hands out a copy, so the caller can read it without the lock.
SkPendingAction SK_PendingAction() {
    Held h;
    return gAdmit.pending;
}

void SK_ClearPendingAction(uint32_t callRef) {
    {
        // The guard must end before SK_ReleaseBandwidth, which takes the same lock. The release is
        // done for every callRef, even where the action is kept.
        Held h;
        if (gAdmit.pending.directions && callRef == 0)
            gAdmit.pending = SkPendingAction{};
    }
    SK_ReleaseBandwidth(0, 0, SK_DIR_BOTH);
}
