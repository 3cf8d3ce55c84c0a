/*
 * Defines the stop flag, zero at start, in a type signal handlers may write.
 */
#include "prefsd.h"

volatile sig_atomic_t prefsd_stop = 0;
