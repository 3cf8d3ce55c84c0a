// The configuration backup page (export and import through prefsd, then a
// delayed restart) and the firmware upgrade pages (the archive unpacked by
// the file port, checked by the platform's check program on a thread of its
// own, then handed to its install program). Pages and forms run on the
// engine's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ph_site.h"

// The pages and forms of this module, for the site map. Also gives the file
// port this module's unpack guard and served hook.
const SitePage* upgradePages(size_t* count);

// Joins the check thread and the export reaper (program stop, tests).
void upgradePagesStop();

// Tests: the programs started and the folder the check is given (null keeps
// the handset's "/sbin/fwcheck", "/sbin/fwinstall", "/sbin/delayreboot" and
// "/etc/tmpload"); the folder of the exports ("/var/log"); the clock of the
// exports' removal (null: CLOCK_MONOTONIC).
void upgradeSetPrograms(const char* check, const char* install, const char* reboot,
                        const char* folder);
void backupSetExportFolder(const char* folder);
void backupSetClock(uint64_t (*nowMs)());
// Tests: the MAC reader (null: getWLANMacAddress).
void backupSetMacReader(int (*read)(char* text));

// The export's file and download URL: "QDN" and the WLAN MAC, or "ZR" and
// the product id without its first three characters when the MAC cannot be
// read. False when neither can be read.
bool backupExportName(char* path, size_t pathSize, char* url, size_t urlSize);
// The file port's hook: a file served whole; an export is removed then.
void backupServed(const char* path);
// Removes the exports older than their limit (the reaper's step).
void backupReap();
constexpr uint64_t kBackupExportLifeMs = 10 * 60 * 1000;
constexpr int kBackupPrefsdSeconds = 10;

// The progress pop-up's call ("setCount(N)"), as built now, and its share:
// 100 when no upload is expected, 0 while its length is unknown (-1), else
// the unpacked part of the length, at most 100 (a length of 0 is 100).
const char* upgradeProgressCall();
int upgradeProgress(bool expected, int64_t length, uint64_t unpacked);
