// Network and FIPS utilities of the platform library.
#pragma once

#include <stdint.h>

// 1 when the security settings put the handset in FIPS mode (their fipsMode
// byte is 1), else 0 (also when the settings cannot be read).
int getFipsMode(void);

// Looks at the network once a call-server connection is lost: 1 when the WLAN
// is up and the handset has an address, 0 otherwise (logged at level 6).
int checkNetworkStatus(void);

// Asks for the network to be brought up afresh. This board has no network
// manager to ask: it logs and returns -1; callers go on without it.
int sendResetNetwork(void);
