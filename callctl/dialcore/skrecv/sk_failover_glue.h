// The fail-over in dialcore: its state, its hooks and the points where the receive thread, the
// reconnect loop and the received messages reach it.
#pragma once

#include "dialcore.h"
#include "sk_conn.h"
#include "sk_failover.h"

// Puts the token request (kind 12) and the fall-back (kind 10) into the frame's hooks.
void SK_InstallFailover();
// The fail-over's part of the station's defaults at each cycle: the token-wait mode 0.
void SK_FailoverDefaults();
// Receive thread, the primary lost: 1 when the standby or a granted temporary took over.
int SK_TakeOverPrimary(StationContext* st, SkConn& c);
// Receive thread, every round.
void SK_FailoverTick(StationContext* st, SkConn& c);
// The registration-token answers on a channel.
void SK_OnTokenAnswer(StationContext* st, int channel, bool granted, uint32_t waitSeconds);
