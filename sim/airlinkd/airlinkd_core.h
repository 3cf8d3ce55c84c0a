// The radio model of one handset: registrations, event delivery, admission,
// classifiers, multicast filters, power state and profiles, served on the
// library socket and driven by tests on the control socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Serves both sockets under AIRLINK_DIR until `stopFd` becomes readable;
// `onReady` (may be null) runs once both sockets listen. Returns 0 after a
// stop, -1 when the sockets cannot be set up.
int alSrv_run(int stopFd, void (*onReady)() = nullptr);

// Control client: sends one command line and collects the reply lines
// (without the final status line). 0: OK, 1: refused (`reply` holds the
// reason), -1: no model to talk to.
int alCtl_command(const std::string& line, std::string& reply);

// The model without sockets (fuzzing): records arrive on up to four
// connections of distinct processes; an empty record ends its connection.
struct AlModel;
AlModel* alModel_create();
void alModel_destroy(AlModel* model);
void alModel_feedRecord(AlModel* model, unsigned conn, const uint8_t* data, size_t len);
std::string alModel_control(AlModel* model, const std::string& line);
