// Settings accessors of the shared configuration record PhoneConfig.
//
// Getters fill the caller's record with a copy of one block; setters write
// the caller's record into the block and ask prefsd to commit the record to
// flash (a commit has no answer, so a setter never waits). Each block is
// copied under its own semaphore of the record's set (platform/README.md).
// Results: non-zero on success, 0 on failure (a missing record, a failed
// lock, a bad index, or, for a setter, a commit that could not be sent: the
// block is written all the same and reaches flash with the next commit).
#pragma once

#include <cstdint>

#include "cfg_record.h"

int getMiscSettings(MiscSettings* out);
int setMiscSettings(const MiscSettings* in);

// name: a 64-byte text, or null when not wanted; index 0..3.
int getWlanProfileNew(WlanProfile* out, char* name, int index);
int setWlanProfileNew(const WlanProfile* in, const char* name, int index);
int getNetworkProfile(NetworkProfile* out, int index);
int setNetworkProfile(const NetworkProfile* in, int index);
// The profile in use: the status record's selected profile, else the
// record's selectedProfile; 0 when neither names one. 1 on success.
int getSelectedWlanProfileNew(WlanProfile* out, char* name);
int getSelectedNetworkProfile(NetworkProfile* out);
// The index of that profile, or -1 when none is named.
int getSelectedProfileIndex();

int getUSBSettings(USBSettings* out);
int setUSBSettings(const USBSettings* in);
int getGlobalModeSettings(GlobalModeSettings* out);
int setGlobalModeSettings(const GlobalModeSettings* in);
int getSyslogSettings(SyslogSettings* out);
int setSyslogSettings(const SyslogSettings* in);
int getSCCPSettings(SCCPSettings* out);
int setSCCPSettings(const SCCPSettings* in);
int getUISettings(UISettings* out);
int setUISettings(const UISettings* in);
int getURLSettings(URLSettings* out);
int setURLSettings(const URLSettings* in);
int getSecuritySettings(SecuritySettings* out);
int setSecuritySettings(const SecuritySettings* in);
int getWavelinkSettings(WavelinkSettings* out);
int setWavelinkSettings(const WavelinkSettings* in);
int getServicesSettings(ServicesSettings* out);
int setServicesSettings(const ServicesSettings* in);

// Manufacturing blocks (read-only).
int getMfgInfo(MfgInfo* out);
int getMfgVar(MfgVar* out);
// One manufacturing variable by its presence bit (MfgVarBit): fills `value`
// with the field (6 bytes for MFGVAR_UHADDR, 16 for MFGVAR_QORSN, a u32 for
// the others); 1 when present, 0 when its bit is clear or the bit is unknown.
int getMfgInfoElem(uint32_t element, void* value);

// Asks prefsd to commit the record, naming a configuration sub-id (0: no
// event) and up to two argument words. 1 when the request was sent.
int sendCfgCommit(uint32_t subId, uint32_t count, uint32_t firstArg, uint32_t secondArg);

// Requests that prefsd answers (reset, binary and XML export and import):
// 1 when prefsd answered success, 0 otherwise.
int setUserConfigDefaults();
int setFactoryDefaults();
int setNetworkConfigDefaults();
int exportPhoneConfig(const char* path, const char* passPhrase);
int importPhoneConfig(const char* path, const char* passPhrase);
// The same requests with a reply limit of `seconds` (at least 1): a caller
// that must not stall on a hung prefsd. 0 also on time-out.
int exportPhoneConfigWait(const char* path, const char* passPhrase, int seconds);
int importPhoneConfigWait(const char* path, const char* passPhrase, int seconds);
int exportXMLPhoneConfig(const char* path);
int importXMLPhoneConfig(const char* path);

// Sets the calling daemon's log mask from its own trace slot of
// SyslogSettings (priorities 0 up to the slot's level). Returns the level
// applied, or -1 (mask unchanged) when the settings cannot be read.
int applyTraceSlotLogMask(int slot);
