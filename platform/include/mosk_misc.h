// Network and FIPS utilities of the platform library.
#pragma once

#include <stdint.h>

// 1 when the security settings put the handset in FIPS mode (their fipsMode
// byte is 1), else 0 (also when the settings cannot be read).
int getFipsMode(void);

// The answer of a WLAN admission to call control: kind 21 on "/var/tmp/skcpque", marked as one
// of call control's own posts, {21, station, result} (result 0 refused, 1 granted). 0 posted.
#define MOSK_CALLCTL_QUEUE "/var/tmp/skcpque"
int PostTspecResponse(int result, uint32_t station);

// Looks at the network once a call-server connection is lost: 1 when the WLAN
// is up and the handset has an address, 0 otherwise (logged at level 6).
int checkNetworkStatus(void);

// The TOS byte of the next datagram waiting on a UDP socket, peeked (the datagram stays
// queued); turns IP_RECVTOS on for the socket. Negative when none waits or the socket fails.
int getDSCPValue(int socket);

// Asks for the network to be brought up afresh. This board has no network
// manager to ask: it logs and returns -1; callers go on without it.
int sendResetNetwork(void);

// Stops the hardware watchdog ("/dev/watchdog" through devio: opened, the magic close byte 'V'
// written, closed). 0 stopped; -1 logged when the board has no watchdog device or the write fails.
#define MOSK_WATCHDOG_DEVICE "/dev/watchdog"
int WatchdogStop(void);

// The running load's name: the head line "[NAME]" of the installed load's
// history (MOSK_LOAD_HISTORY_PATH, never followed through a link), cut to
// size - 1 bytes. 0 with the name; -1 with "unknown" when there is no history
// or its head holds no name; -1 and nothing written for a null buffer or a
// size of 0. which: 0 the running load (other values are taken as 0).
#define MOSK_LOAD_HISTORY_PATH "/etc/loads.hist"
int getCurrentLoadInfo(char* buffer, int size, int which);
// The boot loader's version: the product setting "product.bootLoader", cut to
// size - 1 bytes. 0 with the version; -1 with "Unknown" when the setting is
// missing; -1 and nothing written for a null buffer or a size of 0.
int getBootLoaderInfo(char* buffer, int size);
// The resident memory (VmRSS of "/proc/<pid>/status") of a process in kB; 0 when there is no
// such process or the line is missing.
int getMemUsageByPid(int pid);
// Tests point the history elsewhere: an absolute path, or NULL for the
// default; 0, or -1 (errno EINVAL) keeping the old path.
int lib_setLoadHistoryFile(const char* path);

// The product settings, the same on every handset of the product: one
// "name=value" a line in MOSK_PRODUCT_SETTINGS_PATH.
#define MOSK_PRODUCT_SETTINGS_PATH "/etc/product.conf"
// Copies the value of `name` (with its NUL) into out: 0 when filled, -1 when
// the setting is missing, the file unreadable or the value does not fit.
int lib_getProductSetting(const char* name, char* out, int size);
// The product setting "product.id": 0 when filled, -1 when missing or too long.
int getProductID(char* text, int size);
// Tests point the settings elsewhere: an absolute path, or NULL for the
// default; 0, or -1 (errno EINVAL) keeping the old path.
int lib_setProductFile(const char* path);
