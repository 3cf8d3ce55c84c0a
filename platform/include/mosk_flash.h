// Write protection of whole flash partitions.
#pragma once

extern "C" {

// Locks (protect 1) or unlocks (protect 0) every erase block of partition
// part through "/proc/velk_mtd" (device access). 0, or -1 with errno.
int ProtectMtd(int part, int protect);

}  // extern "C"
