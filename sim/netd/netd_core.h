// netd's decisions, apart from processes and sockets: when the DHCP client
// runs, when a static profile is applied, and the WLAN state to publish.
// Every input carries the time (milliseconds of any monotonic clock), so
// tests drive it on a virtual clock. The main loop owns the one NetdCore.
#pragma once

#include <cstdint>

inline constexpr int64_t kNetdSettleMs = 300;     // a WLAN that is down says so at once
inline constexpr int64_t kNetdRestartMs = 2000;   // a client that died is started again after this
inline constexpr int64_t kNetdKillMs = 5000;      // a client that ignores SIGTERM gets SIGKILL

struct NetdActions {
    bool startClient = false;
    bool termClient = false;    // SIGTERM: the client releases its lease
    bool killClient = false;
    bool applyStatic = false;
    bool clearStatic = false;
    bool publishWlan = false;
    int32_t wlanState = 0;      // with publishWlan: -1 down, 4 up
    bool exit = false;
};

struct NetdCore {
    bool staticMode = false;
    bool settled = false;       // the first event came, or the settle time passed
    int64_t settleAt = 0;
    bool wlanUp = false;
    bool clientRunning = false;
    bool termSent = false;
    int64_t killAt = -1;
    int64_t restartAt = -1;
    bool staticApplied = false;
    bool exiting = false;
};

void netdCore_init(NetdCore& c, int64_t now, bool staticMode);
// A state event of the WLAN library (-1 down, anything else up).
NetdActions netdCore_event(NetdCore& c, int64_t now, int state);
// The time has come for a deadline (or any later time).
NetdActions netdCore_tick(NetdCore& c, int64_t now);
// The client process ended (or could not be started).
NetdActions netdCore_clientExited(NetdCore& c, int64_t now);
// netd is told to stop: the client releases its lease first.
NetdActions netdCore_stop(NetdCore& c, int64_t now);
// The next time netdCore_tick must run, or -1 for none.
int64_t netdCore_nextDeadline(const NetdCore& c);
