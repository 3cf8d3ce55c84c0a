// What the channel layer's files share.
#pragma once

#include <arpa/inet.h>

#include "vx_chan.h"

// DSP channels the map hands out: only these have frame buffers in the driver.
inline constexpr int kDspMapChannels = 3;

// The hooks in force (every member set).
const ChanEnv& chanEnv();
// Clears a side of a pool entry; the entry is cleared whole once both sides are idle and no
// port is reserved.
void chanReleaseRx(int ch);
void chanReleaseTx(int ch);
// The side searches of the opens: the channel made active, or -1 with errno.
int chanTakeRx(uint32_t owner, uint32_t group, uint32_t stream, uint32_t address, int32_t multicast, uint16_t* port);
int chanTakeTx(uint32_t owner, uint32_t group, uint32_t stream, uint16_t* port);
void chanMulticastRemember(uint32_t group, uint32_t stream);
void chanMulticastForget();
