// The network pages: the profile list, its information twin, one profile
// read-only and the WLAN statistics. Engine thread only.
#pragma once

#include "httpkit.h"

void prepareProfileList(RpHandle h);
void processProfileList(RpHandle h);
void prepareProfileListInformation(RpHandle h);
void prepareWlanStatistics(RpHandle h);
const RpItem* profileListItems();
const RpItem* profileListInformationItems();
const RpItem* wlanStatisticsItems();
void prepareProfileInformation(RpHandle h);
const RpItem* profileInformationItems();
void prepareProfileEdit(RpHandle h);
void processProfileEdit(RpHandle h);
const RpItem* profileEditItems();
// Waits for a save's trust-list check still running (also done at exit).
void profileEditStop();
void prepareAdvancedProfile(RpHandle h);
void processAdvancedProfile(RpHandle h);
void prepareAdvancedProfileInformation(RpHandle h);
const RpItem* advancedProfileItems();
const RpItem* advancedProfileInformationItems();
