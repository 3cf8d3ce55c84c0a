// The SHA-1 compression function on its own. The kit keeps it only in its
// low-level interface, which it marks deprecated; nothing else of that
// interface is used.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "sec_kit.h"

int secKit_sha1Compress(uint32_t state[5], const unsigned char block[64]) {
    if (!state || !block)
        return 1;
    SHA_CTX c;
    if (SHA1_Init(&c) != 1)
        return 1;
    c.h0 = state[0];
    c.h1 = state[1];
    c.h2 = state[2];
    c.h3 = state[3];
    c.h4 = state[4];
    SHA1_Transform(&c, block);
    state[0] = c.h0;
    state[1] = c.h1;
    state[2] = c.h2;
    state[3] = c.h3;
    state[4] = c.h4;
    secKit_cleanse(&c, sizeof c);
    return 0;
}
