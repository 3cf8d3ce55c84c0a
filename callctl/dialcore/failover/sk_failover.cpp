// Standby take-over, registration-token request and fall-back.
#include "sk_failover.h"

#include "sk_time.h"
#include "mosk_socket.h"

#include <syslog.h>

#include <cstdlib>

namespace {

// Channels index the link's sockets and say what a connection is used for; slots index the
// servers. The two are separate numbers: a server keeps its slot while its socket moves from one
// channel to another. A lower slot is the better server.
constexpr int kPrimary = 0, kStandby = 1, kTemp = 2;

uint32_t now(const SkFailover& f) {
    return f.hooks.clock ? f.hooks.clock() : sk_nowSec();
}
uint32_t randomValue(const SkFailover& f) {
    return static_cast<uint32_t>(f.hooks.random ? f.hooks.random() : sk_random());
}

// A snapshot of an atomic: another thread may change the socket right after. A negative value
// means the channel has no connection.
int socketOf(const SkConn& c, int channel) {
    return c.link->sockets[channel].load();
}
bool connected(const SkConn& c, int channel) { return socketOf(c, channel) >= 0; }

void showStandby(SkFailover& f, const SkServerSlot* slot) {
    if (f.hooks.standbyServer)
        f.hooks.standbyServer(slot);
}

// Receive thread only: the channel's socket becomes the primary, the old primary is closed.
void becomePrimary(SkFailover& f, SkConn& c, int channel, int slot) {
    sk_setSlotState(c, slot, kSkSlotActive);
    if (c.hooks.primaryServer)
        c.hooks.primaryServer(c.slots[slot]);
    showStandby(f, nullptr);
    // The old primary is closed before the move so that the primary channel is free to receive the
    // socket.
    sk_closeChannel(c, kPrimary);
    sccpMoveSocket(*c.link, channel, kPrimary);
}

// Takes timerLock, which is not recursive, so callers must not hold it.
void disarm(SkFailover& f) {
    std::lock_guard<std::mutex> g(f.timerLock);
    f.tokenArmed = false;
}

// A socket whose peer has gone (closed while nothing was read) cannot carry the register.
void dropIfGone(SkFailover& f, SkConn& c, int channel, int slot) {
    const int s = socketOf(c, channel);
    if (s < 0 || NU_Is_Connected(s) == 1)
        return;
    sccp_log(LOG_INFO, channel == kStandby ? "lost standby tcp<%d>\n" : "lost temp tcp<%d>\n", s);
    sk_closeChannel(c, channel);
    // The peer went away, so the slot is marked lost. A connection closed by choice goes back to
    // candidate instead, as in sk_failoverTakeOver.
    if (slot >= 0)
        sk_setSlotState(c, slot, kSkSlotLost);
    if (channel == kStandby)
        showStandby(f, nullptr);
}

}  // namespace

// Returns 1 when a waiting connection became the primary and 0 when there was none. A live standby
// wins unless the temporary connection is to a better server that has granted its token. With the
// standby in slot 2 and the temporary in slot 1, the temporary is taken if its state is
// kSkSlotTempGranted; if it is still kSkSlotTemp, the standby is. Must run on the receive thread,
// because it closes and moves sockets.
int sk_failoverTakeOver(SkFailover& f, SkConn& c) {
    dropIfGone(f, c, kStandby, sk_standbySlot(c));
    dropIfGone(f, c, kTemp, sk_tempSlot(c));
    // Looked up again, because the two checks above may have closed channels and changed slot
    // states.
    const int standby = sk_standbySlot(c);
    const int temp = sk_tempSlot(c);
    bool takeTemp = false;
    if (connected(c, kStandby) && standby >= 0) {
        sccp_log(LOG_INFO, "###failover with standby\n");
        if (temp >= 0 && temp < standby && connected(c, kTemp) &&
            c.slots[temp].state.load() == kSkSlotTempGranted) {
            takeTemp = true;
        } else {
            if (sk_closeChannel(c, kTemp) && temp >= 0)
                sk_setSlotState(c, temp, kSkSlotCandidate);
            becomePrimary(f, c, kStandby, standby);
            return 1;
        }
    }
    // With no usable standby the temporary connection is taken even without a granted token.
    if (!takeTemp && (temp < 0 || !connected(c, kTemp)))
        return 0;   // nothing to take over: the caller connects afresh
    sccp_log(LOG_INFO, "fallback to hvm:%d\n", temp);
    if (sk_closeChannel(c, kStandby) && standby >= 0)
        sk_setSlotState(c, standby, kSkSlotCandidate);
    becomePrimary(f, c, kTemp, temp);
    return 1;
}

// fallBack marks an attempt in progress. It stays 1 while a wait or a sent request is outstanding,
// and goes back to 0 when there is no active server, no channel to ask on, or the send fails.
void SK_OnTokenRequest(SkFailover& f, SkConn& c) {
    *f.fallBack = 1;
    const int active = sk_activeSlot(c);
    sccp_log(LOG_INFO, "%s: Got TokenReq (active=%d)(isSRST=%d)(connDur=%d)(connMon=%d)\n",
             "SK_CPDispatcher", active, active == kSkSrstSlot ? 1 : 0,
             static_cast<int>(f.monitorDuration.load()), static_cast<int>(f.monitorFlag.load()));
    if (active < 0) {
        *f.fallBack = 0;
        return;
    }
    // Two passes on the SRST. The first sets monitorFlag and waits monitorDuration seconds; on
    // expiry SccpTokenRecvRetry posts the token request again if the temporary connection is still
    // waiting. The second pass finds the flag set, goes on to the real request and clears the
    // flag, so a later attempt waits anew. A duration of 0 skips the wait.
    if (active == kSkSrstSlot && f.monitorDuration > 0 && f.monitorFlag == 0) {
        // On the SRST: stay a while before asking the better server for a token.
        f.monitorFlag = 1;
        f.tokenWaitMode = 1;
        SK_ArmTokenTimer(f, c, static_cast<int>(f.monitorDuration.load()));
        sccp_log(LOG_INFO, "%s: Started wait timer\n", "SK_CPDispatcher");
        return;
    }
    // Mode 0 tells SccpTokenRecvRetry that an expiry now means an unanswered request, which leads
    // to the fall-back, not to another request.
    f.tokenWaitMode = 0;
    f.monitorFlag = 0;
    // The random part is 0 to 63 seconds: a keep-alive interval of 30 gives a wait from 120 to 183
    // seconds.
    const uint32_t wait = 4 * f.keepAliveInterval + randomValue(f) % 64;
    sccp_log(LOG_INFO, "enable token timer:%u\n", wait);
    // Armed before the send, so that a quick answer finds the timer running and stops it. Armed
    // afterwards, it could start again behind an answer already handled.
    SK_ArmTokenTimer(f, c, static_cast<int>(wait));

    const int temp = sk_tempSlot(c), standby = sk_standbySlot(c);
    const bool tempUp = connected(c, kTemp), standbyUp = connected(c, kStandby);
    int channel;
    // With both connected, the lower slot gets the request: temporary 0 against standby 1 picks
    // the temporary. A standby channel with no slot loses to a temporary that has one.
    if (tempUp && standbyUp)
        channel = (temp >= 0 && (standby < 0 || temp < standby)) ? kTemp : kStandby;
    else if (tempUp)
        channel = kTemp;
    else if (standbyUp)
        channel = kStandby;
    else {
        *f.fallBack = 0;
        return;
    }
    // What the request goes on: the connection may change meanwhile (the receive thread may make
    // it the primary), and then its failure is not this connection's.
    const uint32_t generation = sccpGeneration(*c.link, channel);
    const int slot = channel == kTemp ? temp : standby;
    // The state as it was before the send, kept for the compare-and-exchange in the failure path.
    uint32_t slotState = slot >= 0 ? c.slots[slot].state.load() : kSkSlotNone;
    if (SccpSendRegisterTokenReq(*c.link, channel, f.station)) {
        sccp_log(LOG_INFO, "<-|tokenreq:%d\n", channel);
        return;
    }
    sccp_log(LOG_INFO, "cannot sent token:%d\n", channel);
    sk_requestCloseOf(c, channel, generation);   // the receive thread closes it
    // The slot is marked lost only if the channel still has the same connection and the slot its
    // earlier state. If the receive thread has made it the primary meanwhile, the state is
    // kSkSlotActive, the exchange fails and the working server is left alone.
    if (slot >= 0 && sccpGeneration(*c.link, channel) == generation &&
        c.slots[slot].state.compare_exchange_strong(slotState, kSkSlotLost) && channel == kStandby)
        showStandby(f, nullptr);
    *f.fallBack = 0;
}

// Below one second the retry runs at once on the calling thread, before timerLock is taken, since
// the retry locks it too. Callers must therefore set tokenWaitMode first. Arming again replaces
// the earlier deadline.
void SK_ArmTokenTimer(SkFailover& f, SkConn& c, int seconds) {
    if (seconds < 1) {
        SccpTokenRecvRetry(f, c);
        return;
    }
    std::lock_guard<std::mutex> g(f.timerLock);
    f.tokenDeadline = now(f) + static_cast<uint32_t>(seconds);
    f.tokenArmed = true;
}

void SK_CheckTokenTimer(SkFailover& f, SkConn& c) {
    {
        std::lock_guard<std::mutex> g(f.timerLock);
        // The signed difference stays right when the seconds counter wraps: with now at 0xFFFFFFFE
        // and the deadline at 5 it is -7, so not yet due. At exactly the deadline it is 0 and the
        // timer fires.
        if (!f.tokenArmed || static_cast<int32_t>(now(f) - f.tokenDeadline) < 0)
            return;
        // Cleared under the lock so that one deadline fires once. The block ends before the retry,
        // which takes the same lock in disarm.
        f.tokenArmed = false;
    }
    SccpTokenRecvRetry(f, c);
}

// Acts on an expired wait by posting an event rather than doing the work here. Mode 0 follows a
// sent request and posts the fall-back; mode 1 follows the SRST wait or a refusal and posts a new
// token request.
void SccpTokenRecvRetry(SkFailover& f, SkConn& c) {
    disarm(f);
    const int temp = sk_tempSlot(c);
    sccp_log(LOG_INFO, "%s: TokenRecv expired (reconnect=%d)(timerflag=%d)\n",
             "SccpTokenRecvRetry", temp, static_cast<int>(f.tokenWaitMode.load()));
    // kSkSlotTemp means that no token has been granted. After a grant, or once the connection is
    // gone, this expiry has nothing to do but clear fallBack.
    if (temp >= 0 && c.slots[temp].state.load() == kSkSlotTemp) {
        if (f.tokenWaitMode == 0) {
            sccp_log(LOG_INFO, "no tokenAck but fallback after random period\n");
            if (f.hooks.postEvent)
                f.hooks.postEvent(SK_EVENT_FALLBACK);
        } else {
            sccp_log(LOG_INFO, "%s: Resend TokenReq msg\n", "SccpTokenRecvRetry");
            if (f.hooks.postEvent)
                f.hooks.postEvent(SK_EVENT_TOKENREQ);
        }
        return;
    }
    sccp_log(LOG_INFO, "%s: Timer lost reconnect socket\n", "SccpTokenRecvRetry");
    // Nothing is waiting for a token any more: let the reconnect loop ask again.
    *f.fallBack = 0;
}

// Accepted only from the temporary channel while its slot still waits, so a repeated grant is
// ignored: the state is then kSkSlotTempGranted. The state is set before the event is posted,
// because sk_failoverTakeOver relies on it to prefer this connection over a standby.
void SK_OnTokenGranted(SkFailover& f, SkConn& c, int channel) {
    const int temp = sk_tempSlot(c);
    if (channel != kTemp || temp < 0 ||
        c.slots[temp].state.load() != kSkSlotTemp)
        return;
    disarm(f);
    sk_setSlotState(c, temp, kSkSlotTempGranted);
    if (f.hooks.postEvent)
        f.hooks.postEvent(SK_EVENT_FALLBACK);
}

// Takes the same care as a grant over channel and state, then asks again after the given seconds.
// Zero seconds posts the new request at once.
void SK_OnTokenRefused(SkFailover& f, SkConn& c, int channel, uint32_t seconds) {
    const int temp = sk_tempSlot(c);
    if (channel != kTemp || temp < 0 ||
        c.slots[temp].state.load() != kSkSlotTemp)
        return;
    disarm(f);
    f.tokenWaitMode = 1;
    // Capped at the largest int: a bigger value would turn negative in the cast, and
    // SK_ArmTokenTimer would retry at once instead of waiting.
    SK_ArmTokenTimer(f, c, static_cast<int>(seconds > 0x7FFFFFFFu ? 0x7FFFFFFFu : seconds));
}

void SK_OnFallback(SkFailover& f, SkConn& c) {
    if (f.hooks.stopFallbackTimer)
        f.hooks.stopFallbackTimer();
    const int active = sk_activeSlot(c), standby = sk_standbySlot(c), temp = sk_tempSlot(c);
    // Without a fallbackAllowed hook the fall-back counts as allowed.
    if (!f.hooks.fallbackAllowed || f.hooks.fallbackAllowed()) {
        sccp_log(LOG_ERR, "fallback to HVM<ac:%d sb:%d re:%d>\n", active, standby, temp);
        if (active < 0) {
            *f.fallBack = 0;
            return;
        }
        // Leaving the active server is worth it only for a live connection to a lower slot. With
        // slot 2 active and a standby in slot 1 it goes ahead; with slot 0 active nothing can be
        // better.
        const bool better = (connected(c, kStandby) && standby >= 0 && standby < active) ||
                            (connected(c, kTemp) && temp >= 0 && temp < active);
        if (!better) {
            *f.fallBack = 0;
            return;
        }
        if (f.hooks.lastError)
            f.hooks.lastError(kSkLastErrorFailback);
        // fallBack stays 1 here, as the change is still under way until the acknowledge arrives.
        if (f.hooks.sendUnregister && f.hooks.sendUnregister())
            return;   // the acknowledge closes the primary; the take-over follows
        // The unregister could not be sent, so no acknowledge will close the primary; its close is
        // requested directly.
        sk_requestClose(c, kPrimary);
        sk_setSlotState(c, active, kSkSlotLost);
        *f.fallBack = 0;
        return;
    }
    // A call is up (or no IP): keep the better server as the standby and look again later.
    if (temp >= 0 && (standby < 0 || temp < standby)) {
        // Takes two looks when the standby channel is in use. The first requests its close and
        // returns the slot to candidate; the timer armed below brings a second, which finds the
        // channel free and moves the temporary connection in.
        if (connected(c, kStandby)) {
            // Only the receive thread closes a socket: the old standby goes first, the
            // temporary connection moves over at the next look.
            sk_requestClose(c, kStandby);
            if (standby >= 0)
                sk_setSlotState(c, standby, kSkSlotCandidate);
        } else if (sccpMoveSocket(*c.link, kTemp, kStandby)) {
            // (A standby placed meanwhile by the reconnect loop keeps its channel.)
            if (standby >= 0)
                sk_setSlotState(c, standby, kSkSlotCandidate);
            // Changed only after the move has succeeded, so a failed move leaves both slots as
            // they were.
            sk_setSlotState(c, temp, kSkSlotStandby);
            showStandby(f, &c.slots[temp]);
        }
    }
    // Armed even when nothing moved, so a fall-back held up by a call is looked at again until it
    // is allowed.
    if (f.hooks.armFallbackTimer)
        f.hooks.armFallbackTimer(kSkFallbackRetryMs);
}
