// The calls' side of the admission: the stream, ring and off-hook admissions, the release of a
// call, the bandwidth replies and the user action that waited for an off-hook admission.
#include "sk_admission.h"

#include "dialcore.h"
#include "dialcore_hooks.h"

#include "mosk_gui.h"

#include <syslog.h>

#include <cstring>
#include <vector>

namespace {

bool inUse(const CallSlot& s) { return s.callRef != 0; }
bool validSlot(int slot) { return slot >= 0 && slot < static_cast<int>(SK_CALL_SLOTS); }

void networkBusy() { SendStatusPromptIdToGui(6, 0x50004, 0, 5, 9, SK_PHRASE_NETWORK_BUSY); }

// What a reply sends once the call-table lock is released.
struct Send {
    enum Kind { RX_ACK, MCAST_ACK, END_CALL, RING } kind;
    uint32_t status, passThru, port, callRef, line, mode, duration;
};

// The receive channels of a conference whose acknowledge waits: each gets its own, with its own
// port and pass-through. A slot without such an entry answers for its last stream as before.
void pushRxAcks(SkCallModel& m, const CallSlot& s, uint32_t status, std::vector<Send>& out) {
    bool any = false;
    // Bounded by the array size as well as by rxCount, so a count that is too high can't lead past
    // the channels.
    for (uint32_t i = 0; i < m.rxCount && i < SK_MEDIA_CHANNELS; ++i) {
        SkRxChannel& c = m.rx[i];
        if (!c.ackWaits || c.conferenceId != s.conferenceId)
            continue;
        out.push_back({Send::RX_ACK, status, c.passThruId, c.rtpPort, s.callRef, 0, 0, 0});
        // Cleared as the acknowledge is queued, so that a later reply doesn't acknowledge the same
        // channel again.
        c.ackWaits = 0;
        any = true;
    }
    if (!any)
        out.push_back({Send::RX_ACK, status, s.passThruId, s.localRtpPort, s.callRef, 0, 0, 0});
}

// Lets a reply find its slot when the slot's passThruId has since moved on to a later stream.
bool rxAckWaits(const SkCallModel& m, uint32_t conference, uint32_t stream) {
    for (uint32_t i = 0; i < m.rxCount && i < SK_MEDIA_CHANNELS; ++i)
        if (m.rx[i].ackWaits && m.rx[i].conferenceId == conference && m.rx[i].passThruId == stream)
            return true;
    return false;
}

// A refused call: a ringing one ends here; one with media fails its open channel and asks the
// server to end it; a held one stays.
void refuseCall(StationContext* st, int slot, std::vector<Send>& out) {
    CallSlot& s = st->calls.slot[slot];
    if (s.state == SK_CS_RINGIN) {
        s.userFlags &= ~SK_UF_ADMISSION_MASK;
        SK_EndCallLocally(st, slot, SK_CS_ONHOOK, SK_PHRASE_NETWORK_BUSY);
        return;
    }
    if (s.state != SK_CS_HOLD && s.state != SK_CS_HOLD_REVERT) {
        // The unicast and multicast flags are set when the stream is admitted and choose the kind
        // of acknowledge. Status 1 tells the server that the channel did not open.
        if (s.userFlags & SK_UF_UNICAST)
            pushRxAcks(st->calls, s, 1, out);
        else if (s.userFlags & SK_UF_MULTICAST)
            out.push_back({Send::MCAST_ACK, 1, s.passThruId, 0, s.callRef, 0, 0, 0});
        out.push_back({Send::END_CALL, 0, 0, 0, s.callRef, s.line, 0, 0});
    }
    // Comes after the flags above were read. With the asked bits gone, a later admission of this
    // slot reserves afresh.
    s.userFlags &= ~SK_UF_ADMISSION_MASK;
}

// Finishes a granted admission, or reserves again if the stream was asked for once more while the
// answer was on its way. Runs under the call-table lock; the SK_ReserveBandwidth calls take the
// admission lock inside it, which is the allowed order.
void grantCall(StationContext* st, int slot, uint32_t directions, std::vector<Send>& out) {
    CallSlot& s = st->calls.slot[slot];
    uint32_t d = directions;
    // With equal bandwidth one reservation serves both directions and brings one reply. Clearing d
    // skips the steps below, so no acknowledge goes out yet; the asked flags stay set and the next
    // reply finishes the work.
    if ((d & SK_DIR_BOTH) && (s.userFlags & (SK_UF_RX_ADMIT_AGAIN | SK_UF_TX_ADMIT_AGAIN)) &&
        s.rxBandwidth == s.txBandwidth) {
        SK_ReserveBandwidth(s.conferenceId, s.passThruId, s.rxBandwidth, s.rxPacketSize, SK_DIR_BOTH);
        s.userFlags &= ~(SK_UF_RX_ADMIT_AGAIN | SK_UF_TX_ADMIT_AGAIN);
        d &= ~SK_DIR_BOTH;
    }
    if (d & SK_DIR_RX) {
        if (s.userFlags & SK_UF_RX_ADMIT_AGAIN) {
            // The slot holds the figures of the latest request, so those are reserved. The
            // acknowledge waits for the reply to this reservation.
            SK_ReserveBandwidth(s.conferenceId, s.passThruId, s.rxBandwidth, s.rxPacketSize, SK_DIR_RX);
            s.userFlags &= ~SK_UF_RX_ADMIT_AGAIN;
        } else if (s.userFlags & SK_UF_RX_ADMIT_ASKED) {
            // The ring was held back until the admission, so the phone doesn't ring for a call the
            // network may refuse.
            if (s.state == SK_CS_RINGIN && (s.userFlags & SK_UF_RING_WAITS_ADMIT))
                out.push_back({Send::RING, 0, 0, 0, s.callRef, s.line, s.ringMode, s.ringDuration});
            if (s.userFlags & SK_UF_UNICAST)
                pushRxAcks(st->calls, s, 0, out);
            else if (s.userFlags & SK_UF_MULTICAST)
                out.push_back({Send::MCAST_ACK, 0, s.passThruId, 0, s.callRef, 0, 0, 0});
            // Clearing these makes a second grant for the same admission do nothing here, and lets
            // the next stream reserve anew.
            s.userFlags &= ~(SK_UF_RX_ADMIT_ASKED | SK_UF_RING_WAITS_ADMIT | 0x800u | SK_UF_UNICAST |
                             SK_UF_MULTICAST);
        }
    }
    if (d & SK_DIR_TX) {
        if (s.userFlags & SK_UF_TX_ADMIT_AGAIN) {
            SK_ReserveBandwidth(s.conferenceId, s.passThruId, s.txBandwidth, s.txPacketSize, SK_DIR_TX);
            s.userFlags &= ~SK_UF_TX_ADMIT_AGAIN;
        } else {
            s.userFlags &= ~SK_UF_TX_ADMIT_ASKED;
        }
    }
}

void logPendingDial(StationContext*, const char* text, uint32_t) {
    syslog(LOG_INFO, "pending dial of \"%s\" not built\n", text);
}

// The line instance of a call slot, or a line given as 24 (the selected line) or 25 (none).
uint32_t lineOfArgument(StationContext* st, uint32_t argument) {
    SkCallLock g(SK_CallTableLock());
    const SkCallModel& m = st->calls;
    if (argument == 25)
        return 0;
    if (argument == 24) {
        const int sel = SK_SelectedLine(m);
        return sel >= 0 ? m.button[sel].instance : 0;
    }
    if (validSlot(static_cast<int>(argument)) && inUse(m.slot[argument]))
        return m.slot[argument].line;
    return argument;
}

void sendStimulus(StationContext* st, uint32_t stimulus, uint32_t instance, uint32_t callRef) {
    syslog(LOG_INFO, "<-|Stimulus %u (%u)\n", stimulus, instance);
    SccpSendStimulus(st->link, stimulus, instance, callRef, 0);
}

// Hook adapters: word 1 of dialcore's own posts is the station, the words after it the data.
void hookTspec(StationContext*, uint32_t, const uint32_t* a, uint32_t n) {
    // A post too short to carry a result counts as a grant.
    SK_TspecAnswer(n >= 2 ? a[2] : 1);
}
void hookBandwidth(StationContext* st, uint32_t, const uint32_t* a, uint32_t n) {
    if (n < 6)
        return;
    SccpOnBandwidthReply(st, a[2], a[4], a[5], a[6]);
}
void hookOffHook(StationContext* st, int slot) {
    uint32_t ref = 0;
    {
        // The block ends the call-table lock before the admission starts. A slot out of range
        // leaves the reference at 0, which reserves for the whole phone.
        SkAdmitCallLock g;
        if (validSlot(slot))
            ref = st->calls.slot[slot].callRef;
    }
    SK_AdmitOffHook(st, ref);
}

}  // namespace

void (*gSkPendingDial)(StationContext* st, const char* text, uint32_t argument) = logPendingDial;

namespace {

// One direction of a media stream: its flags, its fields and its table.
int admitStream(StationContext* st, int slot, uint32_t conference, uint32_t stream,
                uint32_t payloadCapability, uint32_t packetMs, uint32_t algorithm, bool receive) {
    if (!validSlot(slot))
        return 0;
    uint32_t bw, packet;
    // Any nonzero algorithm counts as encrypted and gets the larger header.
    SK_StreamBandwidth(payloadCapability, packetMs, algorithm != 0, &bw, &packet);
    const uint32_t asked = receive ? SK_UF_RX_ADMIT_ASKED : SK_UF_TX_ADMIT_ASKED;
    const uint32_t again = receive ? SK_UF_RX_ADMIT_AGAIN : SK_UF_TX_ADMIT_AGAIN;
    // Held until all slot fields are written. The reply handler takes the same lock, so it can't
    // see a half-filled slot even if the reply is posted at once.
    SkAdmitCallLock g;
    CallSlot& s = st->calls.slot[slot];
    int waits = 1;
    if (s.userFlags & asked) {
        // Only the flag is set and nothing is reserved yet. The new figures stored below replace
        // the old ones, and grantCall reserves with them when the first answer arrives.
        s.userFlags |= again;   // asked again once the answer came
    } else {
        s.userFlags |= asked;
        waits = SK_ReserveBandwidth(conference, stream, bw, packet, receive ? SK_DIR_RX : SK_DIR_TX);
    }
    if (receive) {
        // The last receive request decides the kind of acknowledge, so the multicast flag must go.
        s.userFlags = (s.userFlags | SK_UF_UNICAST) & ~SK_UF_MULTICAST;
        s.rxBandwidth = bw;
        s.rxPacketSize = packet;
        s.rxPayloadCapability = payloadCapability;
        s.rxPacketMs = packetMs;
    } else {
        s.txBandwidth = bw;
        s.txPacketSize = packet;
        s.txPayloadCapability = payloadCapability;
        s.txPacketMs = packetMs;
    }
    s.mediaActive = 1;
    s.conferenceId = conference;
    s.passThruId = stream;
    // Marks the channel whose acknowledge is owed. pushRxAcks and rxAckWaits rely on this mark
    // when several streams of a conference wait together. A refused recording leaves it unset.
    if (receive && waits) {
        SkCallModel& m = st->calls;
        for (uint32_t i = 0; i < m.rxCount && i < SK_MEDIA_CHANNELS; ++i)
            if (m.rx[i].conferenceId == conference && m.rx[i].passThruId == stream)
                m.rx[i].ackWaits = 1;
    }
    if (conference)
        s.userFlags &= ~SK_UF_STATS_TAKEN;
    return waits;
}

}  // namespace

int SK_AdmitReceive(StationContext* st, int slot, uint32_t conference, uint32_t stream,
                    uint32_t payloadCapability, uint32_t packetMs, uint32_t algorithm) {
    return admitStream(st, slot, conference, stream, payloadCapability, packetMs, algorithm, true);
}

int SK_AdmitTransmit(StationContext* st, int slot, uint32_t conference, uint32_t stream,
                     uint32_t payloadCapability, uint32_t packetMs, uint32_t algorithm) {
    return admitStream(st, slot, conference, stream, payloadCapability, packetMs, algorithm, false);
}

void SK_AdmitRing(StationContext* st, int slot) {
    if (!validSlot(slot))
        return;
    SkAdmitCallLock g;
    CallSlot& s = st->calls.slot[slot];
    if (!inUse(s))
        return;
    // Drops what is left of an earlier admission, then marks both directions as asked, because one
    // reservation and one reply cover both.
    s.userFlags = (s.userFlags & ~SK_UF_ADMISSION_MASK) | SK_UF_RX_ADMIT_ASKED | SK_UF_TX_ADMIT_ASKED;
    s.mediaActive = 1;
    s.rxBandwidth = s.txBandwidth = SK_BW_DEFAULT;
    s.rxPacketSize = s.txPacketSize = SK_BW_DEFAULT_PACKET;
    // The key is the call reference with stream 0. The reply therefore finds the slot by its
    // reference alone, whatever stream the slot has by then.
    SK_ReserveBandwidth(s.callRef, 0, SK_BW_DEFAULT, SK_BW_DEFAULT_PACKET, SK_DIR_BOTH);
}

void SK_AdmitOffHook(StationContext* st, uint32_t callRef) {
    const int recorded =
        SK_ReserveBandwidth(callRef, 0, SK_BW_DEFAULT, SK_BW_DEFAULT_PACKET, SK_DIR_BOTH);
    (void)st;
    // The call's own entry is recorded before the whole-phone one goes. Two separate 83200 entries
    // still make a load of 83200, and one is left after the release, so the WLAN layer isn't asked
    // again. Releasing first would drop the load to 0 and then raise it again.
    if (callRef) {
        // The whole-phone reservation made before the call had a reference.
        SK_ReleaseBandwidth(0, 0, SK_DIR_BOTH);
    } else if (recorded) {
        // Nonzero directions mark the action as waiting, which is what the reply handler tests.
        // The guard is taken only now because SK_ReserveBandwidth needs the lock for itself.
        SkAdmitGuard g;
        SK_AdmitState().pending.directions = SK_DIR_BOTH;
    }
}

// Must run while the slot still holds its call reference, conference and stream, as these are the
// keys of its entries.
void SK_ReleaseCallBandwidth(StationContext* st, int slot) {
    if (!validSlot(slot))
        return;
    SkAdmitCallLock g;
    CallSlot& s = st->calls.slot[slot];
    // A call can hold two entries: one for its media stream and the ring or off-hook one under its
    // reference. Both are tried; releasing one that isn't there does nothing.
    if (s.conferenceId)
        SK_ReleaseBandwidth(s.conferenceId, s.passThruId, SK_DIR_BOTH);
    SK_ReleaseBandwidth(s.callRef, 0, SK_DIR_BOTH);
    s.userFlags &= ~SK_UF_ADMISSION_MASK;
}

// Sorts the reply into three cases: the UINT32_MAX pair for all calls, a conference or call
// reference for the matching slots, and conference 0 for the off-hook admission before a call
// exists. State changes under the call-table lock; the acknowledges, the ring, the end-call key
// and the pending action follow after it is released.
void SccpOnBandwidthReply(StationContext* st, uint32_t status, uint32_t directions,
                          uint32_t conference, uint32_t stream) {
    syslog(LOG_INFO, "%s: TSPEC reply (cnf=%d, stream=%d, status=%d, dir=%x)\n",
           "SccpOnBandwidthReply", static_cast<int>(conference), static_cast<int>(stream),
           static_cast<int>(status), directions);
    std::vector<Send> out;
    SkPendingAction action{};
    bool runAction = false, refusedPending = false;
    {
        SkAdmitCallLock g;
        SkCallModel& m = st->calls;
        m.lastLocalEndRef = 0;
        // Copies and clears the action under one guard, so it is run or refused once only. It
        // counts as waiting if its directions share a bit with the reply's.
        auto takePending = [&]() {
            SkAdmitGuard a;
            SkPendingAction& p = SK_AdmitState().pending;
            const bool waits = (p.directions & directions) != 0;
            if (waits) {
                action = p;
                p = SkPendingAction{};
            }
            return waits;
        };
        if (conference == UINT32_MAX && stream == UINT32_MAX) {
            if (status == 0) {
                networkBusy();
                // An action still waiting for its off-hook admission is refused along with the
                // calls.
                refusedPending = takePending();
                for (int i = 0; i < static_cast<int>(SK_CALL_SLOTS); ++i)
                    if (inUse(m.slot[i]))
                        refuseCall(st, i, out);
            }
        } else if (conference != 0) {
            bool shown = false;
            for (int i = 0; i < static_cast<int>(SK_CALL_SLOTS); ++i) {
                CallSlot& s = m.slot[i];
                // A reply for an earlier stream of the slot still finds it through that
                // stream's waiting receive channel.
                if (!inUse(s) || (s.callRef != conference && s.conferenceId != conference) ||
                    (stream != 0 && s.passThruId != stream &&
                     !(s.conferenceId == conference && rxAckWaits(m, conference, stream))))
                    continue;
                syslog(LOG_DEBUG, "%s: Found call for TSPEC reply (userflags=%x)\n",
                       "SccpOnBandwidthReply", s.userFlags);
                // A refusal clears the mark and a grant sets it.
                s.mediaActive = status;
                if (status) {
                    grantCall(st, i, directions, out);
                } else {
                    // Several slots can match one conference; the prompt appears once for all of
                    // them.
                    if (!shown) networkBusy();
                    shown = true;
                    refuseCall(st, i, out);
                }
            }
        } else if (takePending()) {
            if (status)
                runAction = true;
            else
                refusedPending = true;
        }
        // The case for all calls has shown its prompt already and has a conference other than 0,
        // so it isn't shown twice.
        if (!status && conference == 0 && refusedPending) networkBusy();
    }
    if (refusedPending) {
        // Gives up the whole-phone reservation that the refused action was waiting on. If the
        // tables were reset in the meantime, this finds no entry and asks for nothing.
        SK_ReleaseBandwidth(0, 0, SK_DIR_BOTH);
        SK_PostGuiEvent(0, SK_GUI_PENDING_REFUSED, 0);
    }
    // Runs without the lock, since several of the actions take the call-table lock themselves and
    // all of them send messages or dial.
    if (runAction) SK_RunPendingAction(st, action);
    bool slept = false;
    for (const Send& s : out) {
        switch (s.kind) {
        case Send::RING:
            SK_RingerCommand(st, s.callRef, s.line, s.mode, s.duration);
            break;
        case Send::RX_ACK: {
            // Only a granted acknowledge needs the wait, and once is enough for the whole list:
            // two granted channels wait 200 ms in all, not 400. The call-table lock is already
            // released, so other threads aren't held up by it.
            if (s.status == 0 && !slept) {
                sk_sleepMs(200);   // 20 ticks: the media server opens the channel first
                slept = true;
            }
            uint8_t ip[4];
            memcpy(ip, st->id.ipAddr, 4);
            SccpSendOpenRxChannelAck(st->link, s.status, ip, s.port, s.passThru, s.callRef);
            break;
        }
        case Send::MCAST_ACK:
            SccpSendMcastRxAck(st->link, s.status, s.passThru);
            break;
        // Ends the call through the server with the end-call soft key, as the slot itself wasn't
        // ended by refuseCall.
        case Send::END_CALL:
            syslog(LOG_INFO, "<-|SK:%u L=%u R=%x\n", SK_KEY_ENDCALL, s.line, s.callRef);
            SK_NoteUserKey(st, SK_KEY_ENDCALL, s.callRef);
            SK_ArmEndCall(st, s.line, s.callRef);
            SccpSendSoftKeyEvent(st->link, SK_KEY_ENDCALL, s.line, s.callRef);
            break;
        }
    }
}

// Works on the caller's copy, as the stored action has been cleared by then. What argument means
// depends on the code: a line, a call slot, a key or a stimulus instance.
void SK_RunPendingAction(StationContext* st, const SkPendingAction& a) {
    syslog(LOG_INFO, "pending action %u (%u)\n", a.code, a.argument);
    SccpLink& l = st->link;
    switch (a.code) {
    case 1: gSkPendingDial(st, a.text, a.argument); break;
    case 2:
        // No call yet: the short form, the argument noted as the user's last key.
        syslog(LOG_INFO, "<-|OffHook:%u\n", a.argument);
        SK_NoteUserKey(st, a.argument, 0);
        SccpSendOffHookShort(l);
        break;
    case 3: SccpSendSoftKeyEvent(l, SK_KEY_NEWCALL, lineOfArgument(st, a.argument), 0); break;
    // Unlike code 3, the argument is sent as the line without being looked up as a slot.
    case 4: SccpSendSoftKeyEvent(l, SK_KEY_NEWCALL, a.argument, 0); break;
    case 5: sendStimulus(st, 2, a.argument, 0); break;
    case 6: sendStimulus(st, 15, 0, 0); break;
    case 7: SccpSendSoftKeyEvent(l, SK_KEY_REDIAL, lineOfArgument(st, a.argument), 0); break;
    case 8: {
        uint32_t line = 0, ref = 0;
        {
            // Line and reference are read under one lock, so they belong to the same call. Both
            // stay 0 when the slot is out of range or free.
            SkCallLock g(SK_CallTableLock());
            if (validSlot(static_cast<int>(a.argument)) && inUse(st->calls.slot[a.argument])) {
                line = st->calls.slot[a.argument].line;
                ref = st->calls.slot[a.argument].callRef;
            }
        }
        SccpSendSoftKeyEvent(l, 21, line, ref);
        break;
    }
    case 9: {
        uint32_t ref = 0;
        {
            SkCallLock g(SK_CallTableLock());
            bool focused = false;
            // The stimulus carries the reference of the off-hook call, or 0 when there is none.
            const int slot = SK_OffHookCall(st->calls, &focused);
            if (slot >= 0) ref = st->calls.slot[slot].callRef;
        }
        sendStimulus(st, 22, a.argument, ref);
        break;
    }
    case 10:
        syslog(LOG_INFO, "BLF Stimulus dial out, # %d\n", static_cast<int>(a.argument));
        sendStimulus(st, 21, a.argument, 0);
        break;
    case 11:
        syslog(LOG_INFO, "Intercom Stimulus dial out, # %d\n", static_cast<int>(a.argument));
        sendStimulus(st, 23, a.argument, 0);
        break;
    // Code 0, as in an action marked as waiting without ever being filled in, also ends here and
    // sends nothing.
    default:
        syslog(LOG_WARNING, "pending action %u unknown\n", a.code);
        break;
    }
}

// Only sets the hooks; the tables are prepared when initAdmission is called. The two message hooks
// and the off-hook one go through adapters that unpack the post or turn a slot into its call
// reference.
void SK_InstallAdmission() {
    gSkHooks.initAdmission = SK_AdmitInit;
    gSkHooks.resetAdmission = SK_AdmitReset;
    gSkHooks.tspecAnswer = hookTspec;
    gSkHooks.bandwidthReply = hookBandwidth;
    gSkHooks.admitRing = SK_AdmitRing;
    gSkHooks.admitOffHook = hookOffHook;
    gSkHooks.releaseBandwidth = SK_ReleaseCallBandwidth;
    gSkHooks.admitReceive = SK_AdmitReceive;
    gSkHooks.admitTransmit = SK_AdmitTransmit;
    // Releases one stream in both directions. An entry held under the call reference stays until
    // SK_ReleaseCallBandwidth.
    gSkHooks.releaseStreamBandwidth = [](uint32_t conference, uint32_t stream) {
        SK_ReleaseBandwidth(conference, stream, SK_DIR_BOTH);
    };
}
