// GPIO status words: the input states relayd's power-input watcher records
// (AC, USB, docking, headset), shared by every program of one handset.
#pragma once

#include <stdint.h>

#define GPIO_STAT_PATH "/var/tmp/gpiostat"

// Word indexes and their values.
enum {
    GPIO_STAT_AC = 0,       // 1 connected, 0 not
    GPIO_STAT_USB = 1,      // 3 connected, 2 not
    GPIO_STAT_DOCKING = 2,  // 0 docked, 1 not
    GPIO_STAT_HEADSET = 3,  // 1 inserted, 0 not
    GPIO_STAT_WORDS = 16,   // words kept; indexes 4 to 15 are spare
};

extern "C" {

// Sets word index to value. 0, or -1 for a bad index or when the words'
// file cannot be opened.
int setGPIOStat(int index, int value);

// The value of word index; -1 for a bad index or when the words' file cannot
// be opened. Before any program has set them, the words read as nothing
// plugged in: AC 0, USB 2, docking 1, headset 0, the spare words 0.
int getGPIOStat(int index);

// 1 while a charger feeds the handset (AC connected, or USB power), else 0:
// bit 0 of the power chip's input status (code 18); without its device, the
// AC and USB words above. Built in mosk_power.cpp.
int IsBatteryChargerConeccted(void);

}  // extern "C"
