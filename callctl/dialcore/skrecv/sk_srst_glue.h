// The SRST state cache in dialcore: every call the frame, the receive thread and the received
// messages make into it.
#pragma once

#include "dialcore.h"

struct SccpRxMsg;

// Puts the load at start and the registration data (kind 15) into the frame's hooks.
void SK_InstallSrstHooks();
// The four configured slots become the cache's server list.
void SK_SrstKeepServerList(const StationContext* st);
// Writes the cache when it changed, unless the SRST is the active server (its answers are not
// the home server's).
void SK_SrstSaveUnlessOnSrst(const StationContext* st);
// A received message the cache keeps or answers: true when it answered a request (handled here);
// the status answers it keeps go on to their handlers.
bool SK_SrstOnMessage(StationContext* st, const SccpRxMsg& m);
// Keeps a received button template, unless on the SRST.
void SK_SrstKeepButtonTemplate(const StationContext* st, const SccpRxMsg& m);
