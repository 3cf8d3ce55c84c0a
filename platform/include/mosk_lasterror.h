// The call-state bridge's last-error code: a phrase id of the phrase catalogue
// that tells why call control last lost or changed its call server. Kept for
// every process in "/var/tmp/sig3lasterr" (8 bytes: magic "LERR", the code;
// mode 0644, never followed through a link), fresh at each boot.
#pragma once

#include <stdint.h>

#define SIG3_LASTERROR_FILE "/var/tmp/sig3lasterr"

// get non-zero: returns the kept code (0 when none). get 0: keeps `code` and
// returns it (0 and a log line when it could not be kept).
uint32_t SIG3_LastError(uint32_t get, uint32_t code);
// Tests point the code at another file (NULL restores the default): 0, or -1
// for a path that is not absolute.
int SIG3_setLastErrorFile(const char* path);
