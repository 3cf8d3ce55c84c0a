/*
 * Decides, from WLAN events, timer ticks, client exits and the stop request, what the main loop
 * must do next. Each input updates the shared NetdCore and then calls reconcile, which compares
 * the wanted state with the present one and fills in the returned actions. The caller must carry
 * these out, since the state already counts them as done.
 */
#include "netd_core.h"

namespace {

void publish(NetdActions& a, bool up) {
    a.publishWlan = true;
    a.wlanState = up ? 4 : -1;
}

// Brings the client (or the static addresses) in line with the WLAN.
void reconcile(NetdCore& c, int64_t now, NetdActions& a) {
    const bool want = c.settled && c.wlanUp && !c.exiting;
    if (c.staticMode) {
        if (want && !c.staticApplied) {
            a.applyStatic = true;
            c.staticApplied = true;
        } else if (!want && c.staticApplied) {
            a.clearStatic = true;
            c.staticApplied = false;
        }
        if (c.exiting)
            a.exit = true;
        return;
    }
    // clientRunning is set before any process exists; a failed start must therefore be reported
    // through netdCore_clientExited.
    if (want && !c.clientRunning && c.restartAt < 0) {
        a.startClient = true;
        c.clientRunning = true;
    } else if (!want && c.clientRunning && !c.termSent) {
        a.termClient = true;
        c.termSent = true;
        c.killAt = now + kNetdKillMs;
    }
    if (c.exiting && !c.clientRunning)
        a.exit = true;
}

}  // namespace

void netdCore_init(NetdCore& c, int64_t now, bool staticMode) {
    c = NetdCore{};
    c.staticMode = staticMode;
    c.settleAt = now + kNetdSettleMs;
}

NetdActions netdCore_event(NetdCore& c, int64_t now, int state) {
    NetdActions a;
    const bool up = state != -1;
    // The first event is published even when it says down, which wlanUp already holds.
    if (!c.settled || up != c.wlanUp)
        publish(a, up);
    c.settled = true;
    c.wlanUp = up;
    if (up)
        c.restartAt = -1;  // a link that comes back is tried at once
    reconcile(c, now, a);
    return a;
}

NetdActions netdCore_tick(NetdCore& c, int64_t now) {
    NetdActions a;
    if (!c.settled && now >= c.settleAt) {
        // The model is up at boot and says nothing.
        c.settled = true;
        c.wlanUp = true;
        publish(a, true);
    }
    if (c.termSent && c.clientRunning && c.killAt >= 0 && now >= c.killAt) {
        a.killClient = true;
        // Clearing the deadline makes SIGKILL a single request.
        c.killAt = -1;
    }
    if (c.restartAt >= 0 && now >= c.restartAt)
        c.restartAt = -1;
    reconcile(c, now, a);
    return a;
}

NetdActions netdCore_clientExited(NetdCore& c, int64_t now) {
    NetdActions a;
    const bool asked = c.termSent;
    c.clientRunning = false;
    c.termSent = false;
    c.killAt = -1;
    // Only an unasked exit waits: one at 10000 sets 12000. After a requested stop, reconcile may
    // start a new client at once if the link has returned.
    if (!asked && !c.exiting)
        c.restartAt = now + kNetdRestartMs;
    reconcile(c, now, a);
    return a;
}

NetdActions netdCore_stop(NetdCore& c, int64_t now) {
    NetdActions a;
    c.exiting = true;
    reconcile(c, now, a);
    return a;
}

// Picks the earliest pending time; negative values mean unset.
int64_t netdCore_nextDeadline(const NetdCore& c) {
    int64_t next = -1;
    auto take = [&](int64_t t) {
        if (t >= 0 && (next < 0 || t < next))
            next = t;
    };
    if (!c.settled)
        take(c.settleAt);
    if (c.termSent && c.clientRunning)
        take(c.killAt);
    take(c.restartAt);
    return next;
}
