/*
 * Checks the kit's digests, AES-128-CBC, error queue and random bytes against known answers. Each
 * test makes and frees its own handles, so the tests share only the error queue inside the kit.
 * Binary results are compared as text through hex(), while unhex() and bytes() turn hex literals
 * into the pointers the kit takes. The status calls give 0 on success and 1 on refusal, and output
 * lengths come back through pointers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sec_kit.h"

namespace {

// The high nibble goes first, so 0xa9 becomes "a9". The digits are lower case because the expected
// literals are, and the comparison is an exact string match.
std::string hex(const unsigned char* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

std::string unhex(const char* text) {
    std::string out;
    // Testing text[i] before text[i + 1] keeps the loop from reading behind the terminator. An odd
    // last digit is dropped: "2b7" gives the single byte 0x2b.
    for (size_t i = 0; text[i] && text[i + 1]; i += 2)
        out += static_cast<char>(std::stoi(std::string(text + i, 2), nullptr, 16));
    return out;
}

// The pointer lives only as long as the string it came from, so callers keep the string in a named
// variable across the kit calls.
const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(SecKit, DigestsGiveThePublishedAnswers) {
    // Each digest of "abc" (and of nothing) matches its standard's test vector.
    struct Case {
        SecKitDigest alg;
        const char* input;
        unsigned len;
        const char* expected;
    } cases[] = {
        {SEC_KIT_MD5, "abc", 16, "900150983cd24fb0d6963f7d28e17f72"},
        {SEC_KIT_SHA1, "abc", 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {SEC_KIT_SHA256, "abc", 32,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {SEC_KIT_SHA1, "", 20, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const Case& c : cases) {
        unsigned char out[kSecKitMaxDigestLen];
        unsigned len = 0;
        ASSERT_EQ(secKit_digest(c.alg, c.input, strlen(c.input), out, &len), 0) << c.expected;
        EXPECT_EQ(len, c.len);
        EXPECT_EQ(hex(out, len), c.expected);
    }
    unsigned char out[kSecKitMaxDigestLen];
    unsigned len = 0;
    // The cast produces a value outside the table's algorithms, to reach the refusal. The next
    // call shows that a null input with a non-zero length is refused as well.
    EXPECT_EQ(secKit_digest(static_cast<SecKitDigest>(99), "abc", 3, out, &len), 1);
    EXPECT_EQ(secKit_digest(SEC_KIT_SHA1, nullptr, 3, out, &len), 1);
}

TEST(SecKit, AStepwiseDigestEqualsTheOneShotDigestOfTheSameBytes) {
    // "abc" fed as "a", nothing, "bc" gives the same SHA-1 and MD5 as "abc".
    for (SecKitDigest alg : {SEC_KIT_MD5, SEC_KIT_SHA1}) {
        SecKitMd* md = secKit_mdNew(alg);
        ASSERT_NE(md, nullptr);
        EXPECT_EQ(secKit_mdUpdate(md, "a", 1), 0);
        // A null pointer is accepted here because the length is 0, and the digest must not change
        // by it.
        EXPECT_EQ(secKit_mdUpdate(md, nullptr, 0), 0);
        EXPECT_EQ(secKit_mdUpdate(md, "bc", 2), 0);
        unsigned char a[kSecKitMaxDigestLen], b[kSecKitMaxDigestLen];
        unsigned al = 0, bl = 0;
        ASSERT_EQ(secKit_mdFinal(md, a, &al), 0);
        secKit_mdFree(md);
        ASSERT_EQ(secKit_digest(alg, "abc", 3, b, &bl), 0);
        EXPECT_EQ(hex(a, al), hex(b, bl));
    }
    EXPECT_EQ(secKit_mdNew(static_cast<SecKitDigest>(99)), nullptr);
}

TEST(SecKit, Aes128CbcEncryptsTheNistVectorAndDecryptsItBack) {
    // AES-128-CBC gives the first block of the published CBC example, then
    // one block of padding, and decrypts back to the plain text.
    const std::string key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    const std::string iv = unhex("000102030405060708090a0b0c0d0e0f");
    const std::string plain = unhex("6bc1bee22e409f96e93d7e117393172a");
    SecKitCipher* c = secKit_cipherNew();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(secKit_cipherSetup(c, SEC_KIT_AES128_CBC, 1), 0);
    EXPECT_EQ(secKit_cipherIvLen(c), 16);
    EXPECT_EQ(secKit_cipherKeyLen(c), 16);
    ASSERT_EQ(secKit_cipherKey(c, bytes(key), bytes(iv)), 0);
    unsigned char enc[64];
    int n = 0, fin = 0;
    // The plain text fills exactly one block, so padding adds a whole second block: 16 + 16 = 32.
    // Only the sum of n and fin is checked, because how the bytes divide between update and final
    // does not matter.
    ASSERT_EQ(secKit_cipherUpdate(c, enc, &n, bytes(plain), 16), 0);
    ASSERT_EQ(secKit_cipherFinal(c, enc + n, &fin), 0);
    secKit_cipherFree(c);
    ASSERT_EQ(n + fin, 32);
    EXPECT_EQ(hex(enc, 16), "7649abac8119b246cee98e9b12e9197d");

    c = secKit_cipherNew();
    ASSERT_EQ(secKit_cipherSetup(c, SEC_KIT_AES128_CBC, 0), 0);
    ASSERT_EQ(secKit_cipherKey(c, bytes(key), bytes(iv)), 0);
    unsigned char dec[64];
    // All 32 bytes go in, and final drops the 16 bytes of padding, which leaves 16.
    ASSERT_EQ(secKit_cipherUpdate(c, dec, &n, enc, 32), 0);
    ASSERT_EQ(secKit_cipherFinal(c, dec + n, &fin), 0);
    secKit_cipherFree(c);
    ASSERT_EQ(n + fin, 16);
    EXPECT_EQ(memcmp(dec, plain.data(), 16), 0);
}

TEST(SecKit, AFailedStepLeavesAPackedErrorWithoutFunctionCode) {
    // A decryption with broken padding fails and leaves one kit error packed
    // as lib << 24 | reason; taking it empties the queue.
    secKit_errClear();
    const std::string key(16, '\x01');
    const std::string iv(16, '\x02');
    const std::string junk(16, '\x55');
    SecKitCipher* c = secKit_cipherNew();
    ASSERT_EQ(secKit_cipherSetup(c, SEC_KIT_AES128_CBC, 0), 0);
    ASSERT_EQ(secKit_cipherKey(c, bytes(key), bytes(iv)), 0);
    unsigned char out[64];
    int n = 0, fin = 0;
    // Update succeeds even on junk, since the padding can only be judged once final knows which
    // block is the last.
    ASSERT_EQ(secKit_cipherUpdate(c, out, &n, bytes(junk), 16), 0);
    // One in 256 keys could give valid padding by chance; this one does not.
    ASSERT_EQ(secKit_cipherFinal(c, out + n, &fin), 1);
    secKit_cipherFree(c);
    // Peeking leaves the entry queued, so the loop below can still take it out and compare.
    const uint32_t last = secKit_errPeekLast();
    ASSERT_NE(last, 0u);
    EXPECT_NE(secKit_errLib(last), 0u);
    EXPECT_EQ(secKit_errFunc(last), 0u);
    EXPECT_NE(secKit_errReason(last), 0u);
    uint32_t got = 0, e = 0;
    // Zero means an empty queue and ends the loop; got then holds the last entry taken, which must
    // be the one peeked at.
    while ((e = secKit_errGet()) != 0)
        got = e;
    EXPECT_EQ(got, last);
    EXPECT_EQ(secKit_errPeekLast(), 0u);
}

TEST(SecKit, RandomDrawsFillTheirBufferAndRefuseNoBuffer) {
    // Two 32-byte draws differ and a null buffer is refused.
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_EQ(secKit_randBytes(a, sizeof a), 0);
    ASSERT_EQ(secKit_randBytes(b, sizeof b), 0);
    // Both buffers start as zeros, so this also fails if neither draw wrote anything.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(secKit_randBytes(nullptr, 4), 1);
}

}  // namespace
