// The station's side of the call model: the published call state, the deferred reset, the
// unregister request, the status line and the call model's part of the resets and defaults.
#include "dialcore.h"

#include "mosk_audio.h"
#include "mosk_cid.h"
#include "mosk_gui.h"
#include "mosk_sig3.h"
#include "mosk_status.h"

#include <syslog.h>

#include <cstring>

// A null station gives -1, which is also what callers must expect when there is nothing to search.
int SK_FindButton(StationContext* st, uint32_t instance, uint32_t type) {
    return st ? SK_FindButtonOf(st->calls, instance, type) : -1;
}

// One lock covers both the focus lookup and the state read, so the index found still names the
// same call when its state is read. No focused call gives -1.
int SK_FocusCallState(StationContext* st) {
    SkCallLock g(SK_CallTableLock());
    const int c = SK_FocusedCall(st->calls);
    return c >= 0 ? static_cast<int>(st->calls.slot[c].state) : -1;
}

// Does nothing when no call has the focus. The slot pointer is used only while the lock is held.
void SK_SetFocusCallState(StationContext* st, uint32_t state) {
    SkCallLock g(SK_CallTableLock());
    if (CallSlot* s = SK_FocusedSlot(st->calls)) s->state = state;
}

void SK_ClearCalls(StationContext* st) {
    SkCallLock g(SK_CallTableLock());
    SK_ClearAllSlots(st->calls);
    SK_ResetLineCallLists(st->calls);
    SK_ClearLineMessageWaiting(st->calls);
}

namespace {

// Together with off-hook, these are the states that end the scan in SK_UpdateCurrentCallState at
// once.
bool settingUp(uint32_t s) {
    return s == SK_CS_RINGOUT || s == SK_CS_CONNECTED || s == SK_CS_PROCEED || s == SK_CS_WHISPER;
}

// These states count only if no visible call is off hook or being set up. A state in neither list,
// such as SK_CS_REMOTE_MULTILINE, leaves the station looking idle.
bool remembered(uint32_t s) {
    switch (s) {
        case SK_CS_RINGIN: case SK_CS_BUSY: case SK_CS_CONGESTION: case SK_CS_HOLD:
        case SK_CS_CALLWAITING: case SK_CS_CALLTRANSFER: case SK_CS_CALLPARK:
        case SK_CS_HOLD_REVERT: case SK_CS_17: return true;
        default: return false;
    }
}

}  // namespace

// Publishes one state for the whole station from all slots. With slots in ring-in, hold and
// connected, connected is published. Without the connected call it is hold, because a later slot
// replaces an earlier remembered one.
void SK_UpdateCurrentCallState(StationContext* st) {
    uint32_t last = 0;
    {
        SkCallLock g(SK_CallTableLock());
        for (const CallSlot& s : st->calls.slot) {
            // Slots without a call reference are empty. Hidden calls are passed over here, yet
            // they still hold back a reset in checkreset.
            if (!s.callRef || s.hidden) continue;
            if (s.state == SK_CS_OFFHOOK) {
                SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_OFF_HOOK, nullptr);
                setCurrentCallState(SK_CS_OFFHOOK);
                SK_SetMediaActive(SK_CS_OFFHOOK);
                return;
            }
            if (settingUp(s.state)) {
                setCurrentCallState(s.state);
                SK_SetMediaActive(s.state);
                return;
            }
            if (remembered(s.state)) last = s.state;
        }
        setCurrentCallState(last ? last : SK_CS_ONHOOK);
        if (last) {
            SK_SetMediaActive(last);
            return;
        }
    }
    // Reached only when no visible call has a state that counts. The block above has ended by now,
    // so the lock is released before checkreset takes it again.
    SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_ALL_IDLE, nullptr);
    checkreset(0);
}

// Carries out a postponed reset or restart once the station is idle. Either hold flag stops it
// early and leaves the requests in place for a later call.
void checkreset(uint32_t index) {
    StationContext* st = SK_GetStation(index);
    if (!st) return;
    if (st->resetHoldA || st->resetHoldB) return;
    // A negative first socket counts as idle by itself, so the call table is not even looked at.
    bool idle = st->link.sockets[0] < 0;
    if (!idle) {
        SkCallLock g(SK_CallTableLock());
        idle = true;
        for (int i = 0; i < SK_CALL_SLOTS && idle; ++i) {
            const CallSlot& s = st->calls.slot[i];
            if (s.callRef && s.state != SK_CS_REMOTE_MULTILINE) {
                sccp_log(LOG_INFO, "ch-reset[%d:%x]\n", i, s.callRef);
                idle = false;
            }
        }
    }
    const uint32_t reset = st->resetRequested, restart = st->restartRequested;
    // Goes on only when the two requests differ, so 0 and 0 returns here, and so does 1 and 1.
    if (!idle || reset == restart) return;
    sccp_log(LOG_INFO, "!!!!%s: reset=%u, restart=%u!!!!\n", "checkreset", reset, restart);
    // The names cross over: a reset request ends in SK_RequestRestart, a restart request in
    // SK_RequestReset. Each branch clears its own request before acting, so a later check does not
    // repeat it.
    if (reset) {
        st->resetRequested = 0;
        sccp_log(LOG_INFO, "5 calling AUD_MT_StopTone()\n");
        AUD_MT_StopTone();
        SK_UnregisterRequest(st);
        SK_SetLastError(SK_LE_RESET_RESET);
        SK_RequestRestart();
    } else {
        st->restartRequested = 0;
        sccp_log(LOG_INFO, "calling AUD_MT_StopTone()\n");
        AUD_MT_StopTone();
        SK_UnregisterRequest(st);
        SK_RequestReset();
    }
}

// Zero selects hold A, any other value hold B, on station 0. Once neither is set, the check that
// the holds kept back is run at once.
void SK_SetResetHold(uint32_t which, uint32_t value) {
    StationContext* st = SK_GetStation(0);
    if (!st) return;
    (which ? st->resetHoldB : st->resetHoldA) = value;
    if (!st->resetHoldA && !st->resetHoldB) checkreset(0);
}

// Returns 1 only when the message was sent. If the station is not registered or the send fails,
// the BLF state stays as it was.
int SK_UnregisterRequest(StationContext* st) {
    if (!st || !SK_IsRegistered()) return 0;
    if (!SccpSendUnregister(st->link)) return 0;
    sccp_log(LOG_INFO, "<-|UnReg \n");
    st->blfCurrentList = 4;
    st->blfListDone = 4;
    for (uint32_t i = 0; i <= 3; ++i) SIG3GUI_resetBlfStale(i, 0);
    return 1;
}

// A null or empty number switches forwarding off: the stored text is emptied and 0 is published.
void SK_SetCallForward(StationContext* st, const char* number) {
    const bool on = number && number[0];
    {
        SkCallLock g(SK_CallTableLock());
        SK_CopyText(st->calls.cfwdNumber, sizeof st->calls.cfwdNumber, on ? number : "");
    }
    setCFwdAll(on ? 1 : 0);
    SK_PostGuiRefresh(SK_REFRESH_STATUS_LINE);
}

// The lock makes the read and write of the count one step. It is released before the refresh is
// posted.
void SK_CountMissedCall(StationContext* st) {
    {
        SkCallLock g(SK_CallTableLock());
        ++st->calls.missedCalls;
    }
    SK_PostGuiRefresh(SK_REFRESH_STATUS_LINE);
}

void SK_SetSmallOffice(StationContext* st, uint32_t on) {
    {
        SkCallLock g(SK_CallTableLock());
        st->calls.smallOffice = on;
    }
    GUI_setUseHVX(on ? 1 : 0);
}

// SK_SetSmallOffice takes the call table lock itself, so it is called after the locked block has
// ended.
void SK_CallModelDefaults(StationContext* st) {
    {
        SkCallLock g(SK_CallTableLock());
        for (auto& w : st->calls.lineStatusWords) w = 20;
        st->calls.rxOpened = 0;
        st->calls.txOpened = 0;
        st->calls.pendingCancel = 0;
    }
    SK_SetSmallOffice(st, 0);
}

// Everything is cleared under one lock, so another holder of it cannot see calls gone but their
// media records still there. SK_ClearCalls is the narrower form, which leaves the media records
// alone.
void SK_ResetCallModel(StationContext* st) {
    SkCallLock g(SK_CallTableLock());
    SkCallModel& m = st->calls;
    SK_ClearAllSlots(m);
    SK_ResetLineCallLists(m);
    SK_ResetDisplayOrder(m);
    memset(m.rx, 0, sizeof m.rx);
    memset(m.tx, 0, sizeof m.tx);
    m.rxCount = m.txCount = 0;
    m.rxOpened = m.txOpened = 0;
    memset(m.rxCodec, 0, sizeof m.rxCodec);
    memset(m.txCodec, 0, sizeof m.txCodec);
    m.lastMediaStart = SccpMediaRecord{};
    m.mediaTransmitting = 0;
    m.audioPathChanged = 0;
    m.pendingCancel = 0;
}
