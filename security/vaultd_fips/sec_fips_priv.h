// Inside vaultd_fips.
#pragma once

// A hexadecimal digit's value, or -1.
inline int hexVal(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The DER DigestInfo of a SHA-1 digest, before the digest's 20 bytes: what
// a PKCS#1 v1.5 signature's public-key operation gives back.
constexpr unsigned char kSha1DigestInfo[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                               0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
