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
