// The fail-over's place in dialcore.
#include "sk_failover_glue.h"

#include "dialcore_hooks.h"
#include "sk_recv.h"

#include "mosk_lasterror.h"
#include "mosk_sig3.h"
#include "mosk_timer.h"

#include <syslog.h>

namespace {

// The fail-over's hooks carry no station argument, so they work on station 0. The result is tested
// for null by each hook that uses it.
StationContext* station() { return SK_GetStation(0); }

void standbyServer(const SkServerSlot* slot) {
    StationContext* st = station();
    if (!slot || !st) {
        SIG3GUI_setStandbyHVM(0, 0, 0);
        return;
    }
    // The slot must lie inside st->slots: the index is its distance from the start, counted in
    // SkServerSlot units, so the third entry gives 2.
    const auto index = static_cast<uint32_t>(slot - reinterpret_cast<const SkServerSlot*>(st->slots));
    SIG3GUI_setStandbyHVM(slot->address, slot->port, index);
}

void postEvent(uint32_t kind) { SK_PostEvent(0, kind); }
// The IP connection is up and no call is in focus, or the call in focus is idle.
bool fallbackAllowed() {
    // Without a station the call state counts as -1, no call in focus, and the IP connection alone
    // decides.
    StationContext* st = station();
    const int call = st ? SK_FocusCallState(st) : -1;
    return Sccp_get_IPconnect() != 0 && (call < 0 || call == kSkCallIdle);
}
void lastError(uint32_t code) { SK_SetLastError(code); }

// Returns 1 only after SccpSendUnregister reports success. No station, no valid registration or a
// failed send gives 0.
int sendUnregister() {
    StationContext* st = station();
    if (!st || !SIG3_getRegisterOk())
        return 0;
    if (!SccpSendUnregister(st->link))
        return 0;
    sccp_log(LOG_INFO, "<-|UnReg \n");
    return 1;
}

void armFallbackTimer(uint32_t ms) {
    if (StationContext* st = station())
        TM_Reset_Timer(&st->fallbackTimer, nullptr, ms, ms, 1);
}
void stopFallbackTimer() {
    if (StationContext* st = station())
        TM_Control_Timer(&st->fallbackTimer, 0);
}

SkFailover& instance() {
    // Both statics are set up once, at the first call, and f before wired. So no caller gets f
    // before its hooks are filled in.
    static SkFailover f;
    static const bool wired = [] {
        // A pointer, not a copy: the fail-over and the receive state share this one flag.
        f.fallBack = &SK_RecvState().fallBack;
        f.hooks.standbyServer = standbyServer;
        f.hooks.postEvent = postEvent;
        f.hooks.fallbackAllowed = fallbackAllowed;
        f.hooks.lastError = lastError;
        f.hooks.sendUnregister = sendUnregister;
        f.hooks.armFallbackTimer = armFallbackTimer;
        f.hooks.stopFallbackTimer = stopFallbackTimer;
        return true;
    }();
    (void)wired;
    return f;
}

// What the fail-over reads of the station at each call.
SkFailover& withStation(StationContext* st) {
    // Dereferences st unchecked, so callers must pass a station.
    SkFailover& f = instance();
    f.keepAliveInterval = st->keepAliveInterval.load();
    // Zero or a negative duration becomes 120, while 90 stays 90. The cast is reached only by
    // positive values.
    f.monitorDuration = st->connMonDuration > 0 ? static_cast<uint32_t>(st->connMonDuration) : 120;
    return f;
}

void tokenRequest(StationContext* st) {
    if (!st)
        return;
    SkConn c = SK_ConnOf(st);
    SkFailover& f = withStation(st);
    f.station = SK_StationId(st);   // the address of now; only this thread reads it
    SK_OnTokenRequest(f, c);
}

void fallbackCheck(StationContext* st) {
    if (!st)
        return;
    SkConn c = SK_ConnOf(st);
    SK_OnFallback(withStation(st), c);
}

}  // namespace

void SK_FailoverDefaults() { instance().tokenWaitMode = 0; }

void SK_InstallFailover() {
    gSkHooks.tokenRequest = tokenRequest;
    gSkHooks.fallbackCheck = fallbackCheck;
}

int SK_TakeOverPrimary(StationContext* st, SkConn& c) {
    return sk_failoverTakeOver(withStation(st), c);
}

void SK_FailoverTick(StationContext* st, SkConn& c) { SK_CheckTokenTimer(withStation(st), c); }

void SK_OnTokenAnswer(StationContext* st, int channel, bool granted, uint32_t waitSeconds) {
    SkConn c = SK_ConnOf(st);
    SkFailover& f = withStation(st);
    // waitSeconds counts only for a refusal; a grant ignores it.
    if (granted)
        SK_OnTokenGranted(f, c, channel);
    else
        SK_OnTokenRefused(f, c, channel, waitSeconds);
}
