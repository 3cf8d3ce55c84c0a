// Syslog calls of the platform library: the log daemons' start-up reading
// of the syslog settings, and the WLAN MAC in the form every "QDN" device
// name uses.
#pragma once

#include "cfg_record.h"

// Copies the stored syslog settings: 0, or -1 when they cannot be read
// (the caller then starts from its defaults).
int readSyslogConfig(SyslogSettings* out);

// Writes the WLAN MAC address as 12 upper-case hexadecimal digits and a NUL
// into text (at least 13 bytes): 0 when filled, -1 with an empty text when
// the WLAN library cannot answer.
int getWLANMacAddress(char* text);
