// The headset-button driver's export. Every module's exports live in a
// namespace of their own where two modules export the same name: the board
// links all modules into one process. "/proc/tps65010"'s "mpuio_dmsg" sets
// gpio3's flag of that name (gpio3.h), not this one.
#pragma once

#include <cstdint>

namespace mpuio {
extern uint8_t mpuio_dmsg;  // the module's own debug flag: 0 at load
}

// The headset button: MPUIO pin 12, high while pressed.
inline constexpr int kMpuioButtonPin = 12;
