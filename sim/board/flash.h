// The board's NOR flash: MTD character devices over the sandbox's partition
// files, and "/proc/velk_mtd" that locks and unlocks whole partitions.
#pragma once

#include <cstdint>

inline constexpr uint32_t kFlashEraseSize = 0x10000;  // 64 KiB erase blocks
inline constexpr int kFlashPartitions = 7;            // mtd/1 .. mtd/7

// Registers "/dev/mtd/N" for every partition file "<dir>/mtd/N" that exists
// (dir is "/dev" in the sandbox), with the image partitions 4 and 5 locked.
// Returns the number of partitions found.
int flash_attach(const char* dir);
void flash_detach();

// "power cut after-flash N": the N-th erase or write from now on calls cut
// (the board's power cut) instead of happening; a cut that returns (refused)
// fails that operation with EIO. The count is spent by the cut; n 0 disarms.
void flash_cutAfter(int n, int (*cut)());
int flash_cutLeft();  // operations before the cut, 0 when none is armed
