// logwarden's core: the logging configuration read from the syslog
// settings, the two daemons' command lines, what a change restarts, and the
// launcher that starts a daemon and waits for its report.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "cfg_record.h"

struct LwConfig {
    int fileSizeKb = 50;
    int numFiles = 1;
    int destination = 1;  // 1 local, 2 remote, 3 both
    std::string path = "/var/log/messages";
    std::string remote;   // "a.b.c.d:port", empty when local only
    int kernelLevel = 3;
    int consoleLevel = 4;
};

// What the settings give. startup: the start-up reading, without the range
// checks on the two kernel levels.
LwConfig lw_fromSettings(const SyslogSettings& s, bool startup);
// Preserve mode: 250 KB, 4 files, "/etc/preserve/messages", and remote only
// becomes local and remote.
void lw_applyPreserve(LwConfig& c);
const char* lw_destName(int destination);  // "None", "local", "remote", "local and remote"

std::vector<std::string> lw_logkeepArgv(const LwConfig& c);
std::vector<std::string> lw_kmsgpumpArgv(const LwConfig& c);

bool lw_logkeepMustRestart(const LwConfig& inForce, const LwConfig& read);
bool lw_kmsgpumpMustRestart(const LwConfig& inForce, const LwConfig& read);

// Removes base.N for N from `from` up to 9 (rotated files a smaller number
// of files no longer keeps). Returns how many were removed.
int lw_removeRotated(const char* base, int from);

// ---- launching ----------------------------------------------------------------------

enum class LwLaunch {
    Up,        // the child reported with SIGUSR1
    Died,      // the child ended (or could not be executed) before it reported
    TimedOut,  // no report within the limit: the child was killed
    ForkFailed
};

// Forks and executes argv with an empty environment, then waits up to
// limitMs for SIGUSR1 from the child. SIGCHLD and SIGUSR1 must be blocked by
// the caller (they are restored in the child). On Up, *pid is the child.
LwLaunch lw_launch(const std::vector<std::string>& argv, int limitMs, pid_t* pid);

// Ends a running daemon: SIGTERM, then up to limitMs in steps of stepMs for
// it to end, then SIGKILL; the child is reaped. SIGCHLD must be blocked.
void lw_stop(pid_t pid, int limitMs, int stepMs);
