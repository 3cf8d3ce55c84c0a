// Duplicate address detection for a static address the user picks.
#pragma once

// Sends an ARP probe (sender address 0) for `address` (dotted) on the named
// interface and waits up to MOSK_DUPADDR_WAIT_MS for another station to
// answer for it: 1 when one does, 0 when none does, -1 (logged) when the
// interface is absent, the address is not dotted or the probe cannot be sent.
#define MOSK_DUPADDR_WAIT_MS 1000
int isThisAddressDuplicate(const char* interfaceName, const char* address);
