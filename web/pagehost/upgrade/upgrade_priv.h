// Shared by the backup and upgrade pages' files.
#pragma once

#include <string>

#include "upgrade_pages.h"

extern const SitePage kBackupPages[];
extern const size_t kBackupPageCount;
extern const SitePage kUpgradePages[];
extern const size_t kUpgradePageCount;

// Leads to the status message section/message through WPRedirectToHttps.
void upgradeStatus(RpHandle h, int section, int message);
// The platform's programs this module starts, each with fixed arguments.
enum UpgradeProgram { kProgramCheck, kProgramInstall, kProgramReboot };
// Starts one without waiting for it (it is reaped later); false when it
// could not be started (errno kept).
bool upgradeSpawn(UpgradeProgram program);
// Reaps the programs started in the background that have ended.
void upgradeReapChildren();
void backupStop();
void upgradeInstallHooks();
