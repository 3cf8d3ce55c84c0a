// Inside srtpfips.
#pragma once

#include <cstddef>

namespace vox_fips {

// AES-128-ECB over whole blocks (in may be out): 0, or 1 when the kit fails.
int aesEcb(const unsigned char key[16], bool encrypt, const unsigned char* in, size_t len,
           unsigned char* out);

}  // namespace vox_fips
