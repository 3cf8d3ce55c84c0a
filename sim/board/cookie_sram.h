// The internal SRAM page that holds the boot-loader cookie.
#pragma once

#include <cstdint>

inline constexpr unsigned long kSramPage = 0xD0001000ul;
inline constexpr unsigned long kSramPageSize = 0x1000ul;

// Maps the page from a state file so that it survives restarts of the
// handset. A new file starts as the boot loader leaves the SRAM: zeros with
// the cookie's magic set. Returns 0 or -errno.
int cookieSram_attach(const char* stateFile);
// An in-memory page with the magic set, for driver unit tests.
int cookieSram_attachMemory();
void cookieSram_detach();
// The page itself (nullptr when detached), for the control socket and tests.
uint8_t* cookieSram_page();
