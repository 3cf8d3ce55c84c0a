// prefdump: prints sections of the settings, the manufacturing data and the
// status record on the console, read through the platform library's
// accessors only.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cfg_record.h"
#include "mosk_status.h"

// The printouts, in the order they run whatever the order of the switches.
enum DumpSection : int {
    DUMP_WLAN,
    DUMP_NETPROFILE,
    DUMP_SCCP,
    DUMP_MISC,
    DUMP_SYSLOG,
    DUMP_UI,
    DUMP_URL,
    DUMP_NETWORK,
    DUMP_MFG,
    DUMP_STATUS,
    DUMP_SECURITY,
    DUMP_USB,
    DUMP_GMODE,
    DUMP_WAVELINK,
    DUMP_SERVICES,
    DUMP_SECTION_COUNT,
};

extern const char* const kPrefdumpUsage;

// The sections the switches choose (bit n: section n). -1 when a switch is
// unknown or none is given: the caller prints the usage.
int prefdump_parseArgs(int argc, const char* const* argv, uint32_t* sections);

// Prints the chosen sections in their order on `out` (the WLAN profiles'
// fields go through the WLAN library's dump, on standard output, so `out`
// must be stdout when they are chosen). 0, or 1 when a block could not be
// read (its error line stands in for it).
int prefdump_run(FILE* out, uint32_t sections);

// The printouts of one block each, as prefdump_run writes them.
void prefdump_printSyslog(FILE* out, const SyslogSettings& s);
void prefdump_printMfgInfo(FILE* out, const MfgInfo& m);
void prefdump_printMfgVar(FILE* out, const MfgVar& v);
void prefdump_printStatus(FILE* out, const StatusInfo& s);
void prefdump_printSecurity(FILE* out, const SecuritySettings& s);
void prefdump_printWavelink(FILE* out, const WavelinkSettings& w);
void prefdump_printServices(FILE* out, const ServicesSettings& s);
