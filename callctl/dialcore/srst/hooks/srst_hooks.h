// Puts the SRST cache's functions into dialcore's hooks.
#pragma once

// The load at start and the registration data (CallProcessEvent kind 15).
void SK_InstallSrstHooks();
