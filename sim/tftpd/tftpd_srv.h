// The daemon's socket "/var/tmp/tftpClientSock" and its bounded pool of
// workers: requests are checked as they arrive, queued for a worker, and
// answered (status at bytes 8..11) when they ask for it.
#pragma once

#include "tftpd_core.h"

struct TftpdServer;

// Binds the socket (0600), starts the receiver and the workers: null with
// errno on failure.
TftpdServer* tftpdSrv_start(const TftpdConfig& cfg, const TftpdEnv& env);
// Answers every caller still waiting with 100, stops and joins every thread,
// removes the socket. Returns how many callers got 100.
int tftpdSrv_stop(TftpdServer* srv);
