// The board kernel's power management: the dynamic power manager behind
// "/dev/dpm" (the host's side of devio_dpm), the seconds counter
// "/proc/velk_tod" and the big-sleep record "/proc/pm".
#pragma once

#include <string>

#include "devio.h"

// "/dev/dpm" ioctl(function, DpmParam* in the caller's memory): points, classes and policies by
// name. A duplicate name gives -EEXIST; a class naming an unknown point, a
// policy naming an unknown class and an unknown active policy -ENOENT; a
// name that is empty or too long, a class of 0 or too many points, or
// another function -EINVAL. Terminate forgets them all.

// Big sleep: while the power chip's enable is set the board sleeps; each
// tick samples it. The record: how often it was entered and how long it lasted.
struct PmSleepRecord {
    unsigned long entries;
    unsigned long long totalMs;
};
PmSleepRecord pmModel_sleepRecord();
// Samples the enable once (the tick's work; tests call it on the virtual clock).
void pmModel_sample();
// The text of "/proc/pm".
std::string pmModel_pmText();

// `boardctl dpm`: the objects, the active policy and the history of selections.
std::string pmModel_command(const std::string& args);

int pmModel_attach();
void pmModel_detach();
// Forgets the objects, the history and the record (tests).
void pmModel_reset();
