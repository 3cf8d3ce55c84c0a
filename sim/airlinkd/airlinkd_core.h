// The radio model of one handset: registrations, event delivery, admission,
// classifiers, multicast filters, power state and profiles, served on the
// library socket and driven by tests on the control socket.
#pragma once

#include <string>

// Serves both sockets under AIRLINK_DIR until `stopFd` becomes readable;
// `onReady` (may be null) runs once both sockets listen. Returns 0 after a
// stop, -1 when the sockets cannot be set up.
int alSrv_run(int stopFd, void (*onReady)() = nullptr);

// Control client: sends one command line and collects the reply lines
// (without the final status line). 0: OK, 1: refused (`reply` holds the
// reason), -1: no model to talk to.
int alCtl_command(const std::string& line, std::string& reply);
