// Fail-over of dialcore: taking over the standby or temporary connection when the primary is
// lost, the registration-token request to a better server, its answers and timer, and the
// fall-back to that server once the token is granted.
#pragma once

#include "sk_conn.h"

#include <atomic>
#include <cstdint>
#include <mutex>

// CallProcessEvent kinds the fail-over posts.
enum SkFailoverEvent : uint32_t {
    SK_EVENT_FALLBACK = 10,
    SK_EVENT_TOKENREQ = 12,
};

// What the fail-over tells or asks the rest of dialcore. Every hook may be null.
struct SkFailoverHooks {
    void (*standbyServer)(const SkServerSlot* slot);   // the standby shown; nullptr: none
    void (*postEvent)(uint32_t kind);                    // to the internal dispatcher
    uint32_t (*clock)();                                 // seconds; null: sk_nowSec
    int (*random)();                                     // null: sk_random
    // The IP connection is up and no call is in focus, or the call in focus is idle (state 2).
    bool (*fallbackAllowed)();
    void (*lastError)(uint32_t code);                    // the bridge's last-error code
    int (*sendUnregister)();                             // 1 when the unregister went out
    void (*armFallbackTimer)(uint32_t ms);               // "FallbackTimer", first and period
    void (*stopFallbackTimer)();
};

struct SkFailover {
    std::atomic<uint32_t> ownFallBack{0};
    std::atomic<uint32_t>* fallBack = &ownFallBack;   // a fall-back is in progress
    std::mutex timerLock;
    bool tokenArmed = false;
    uint32_t tokenDeadline = 0;                // clock seconds
    std::atomic<uint32_t> tokenWaitMode{0};    // 0: no answer leads to fall-back; 1: a new request
    std::atomic<uint32_t> monitorDuration{120};   // seconds on SRST before asking for a token
    std::atomic<uint32_t> monitorFlag{0};
    std::atomic<uint32_t> keepAliveInterval{30};  // seconds, from the register acknowledge
    SccpStationId station{};                   // what the token request names
    SkFailoverHooks hooks{};
};

constexpr uint32_t kSkLastErrorFailback = 536;
constexpr uint32_t kSkFallbackRetryMs = 2000;

// Receive thread, when the primary is lost: the standby, or a temporary connection whose token
// was granted, becomes the primary. 1 when one took over; 0 when the caller must connect afresh.
int sk_failoverTakeOver(SkFailover& f, SkConn& c);

// The registration-token request (CallProcessEvent kind 12, dispatcher thread).
void SK_OnTokenRequest(SkFailover& f, SkConn& c);

// Token timing.
void SK_ArmTokenTimer(SkFailover& f, SkConn& c, int seconds);
void SK_CheckTokenTimer(SkFailover& f, SkConn& c);          // every receive-loop round
void SccpTokenRecvRetry(SkFailover& f, SkConn& c);
void SK_OnTokenGranted(SkFailover& f, SkConn& c, int channel);
void SK_OnTokenRefused(SkFailover& f, SkConn& c, int channel, uint32_t seconds);

// The fall-back (CallProcessEvent kind 10, dispatcher thread).
void SK_OnFallback(SkFailover& f, SkConn& c);
