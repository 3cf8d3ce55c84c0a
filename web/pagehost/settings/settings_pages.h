// The settings pages: the USB link and the site survey, the administrator
// password, the device-management agent, the date and time, and the
// restart. Pages and forms run on the engine's thread; a restart's delay
// runs on a thread of its own that touches nothing of the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "cfg_record.h"
#include "ph_site.h"

// The pages and forms of this module, for the site map.
const SitePage* settingsPages(size_t* count);

// Joins the delay threads still waiting (program stop, tests).
void settingsPagesStop();

// What the pages call outside the server; tests give their own. Null
// entries (or a null table) take the platform's calls.
struct SettingsHooks {
    int (*setMisc)(const MiscSettings* in);          // non-zero: stored
    int (*setUsb)(const USBSettings* in);
    int (*setWavelink)(const WavelinkSettings* in);
    int (*duplicate)(const char* ifname, const char* address);   // 1: in use
    int (*reset)();                                  // SendResetEventToInit
    int (*restart)();                                // SendRestartEventToInit
    int (*setTime)(time_t seconds);                  // lib_userSetTimeAndDate
    time_t (*now)();                                 // the handset's time
    void (*sleepMs)(uint32_t ms);                    // the delay before a request
    void (*account)(RpHandle h);   // registers the account again; the program's
                                   // registerAdminAccount (none by default)
};
void settingsSetHooks(const SettingsHooks* hooks);

// The site-survey report the handset's user interface writes (tests point
// it elsewhere; null restores the default).
void settingsSetSurveyPath(const char* path);

// The delay between the answer and a restart or reset request.
constexpr uint32_t kSettingsRestartDelayMs = 4000;
