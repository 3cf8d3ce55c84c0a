// The keypad driver's exports, for the modules that use them.
#pragma once

// Posts an event on the keypad's input device (the headset-button driver's
// reports go out here).
void mpuio_input_event(unsigned int type, unsigned int code, int value);
// Called with (0, 1) when a key interrupt arrives and (0, 0) when the
// scanning thread sleeps again; nullptr until the power-chip driver sets it.
extern void (*keypadWakeup)(int driver, int awake);

