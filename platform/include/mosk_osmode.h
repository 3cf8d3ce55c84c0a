// Which operating-system image the handset runs: the main image or the
// recovery image. Programs that serve the main image only ask before they
// start their hardware services.
#pragma once

// Holds "1" (or "OS_VELKR") on a handset booted into the recovery image; the
// main image has no such file. Written at each boot by the boot loader (in
// the device sandbox, sim/init), so it never outlives the boot.
#define MOSK_OSMODE_PATH "/run/osmode"

enum : int {
    OS_VELK = 0,   // the main image
    OS_VELKR = 1,  // the recovery image
};

extern "C" {

// OS_VELK or OS_VELKR. A file that says neither is logged and read as the
// main image.
int GetCurrentOsMode();

// The platform's debug print: the formatted text on standard error (the
// console), at once. Returns the characters written, or -1.
int nprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // extern "C"
