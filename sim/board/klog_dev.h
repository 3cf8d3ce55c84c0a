// The kernel log device "/dev/klog": the board's side of klogctl(2) for
// programs that reach the kernel through platform/devio.
#pragma once

// read: klogctl type 2 (a blocking read since the last read); ioctl(type, value):
// the other types (0, 1, 7, 8 with the level as the value).
int klogDev_attach();
void klogDev_detach();
