// The CAPF client's key generation on its worker thread, over the kit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "capf_keygen.h"
#include "sec_kit.h"

namespace {

bool waitState(int want, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (capf_keygen_state() == want)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return capf_keygen_state() == want;
}

class CapfKeyGen : public ::testing::Test {
protected:
    void SetUp() override { capf_keygen_set_pause(0, 1); }
    void TearDown() override {
        capf_clnt_cancel_keygen();
        capf_keygen_join();
        CapfKeys k{};
        if (capf_keygen_take(&k))
            capf_keys_free(&k);
        capf_keygen_set_pause(200, 1000);
    }
};

TEST_F(CapfKeyGen, SizesOutside1024To2048AreRefusedAndNothingStarts) {
    // 512 (which a server may ask for), 1023 and 2049 bits: KEY_GEN_FAILED.
    for (int bits : {512, 1023, 2049, 0}) {
        EXPECT_EQ(capf_clnt_generate_keys(bits), CAPF_CLNT_KEY_GEN_FAILED) << bits;
        EXPECT_EQ(capf_keygen_state(), CAPF_KG_IDLE);
    }
}

TEST_F(CapfKeyGen, KeysOf1024And2048BitsHaveThreePrimesAndMatchingHalves) {
    // The result: PKCS#1 DER of both halves, the private one of version 1
    // (more than two primes), a public key of the size asked for.
    for (int bits : {1024, 2048}) {
        SCOPED_TRACE(bits);
        ASSERT_EQ(capf_clnt_generate_keys(bits), CAPF_CLNT_SUCCESS);
        ASSERT_TRUE(waitState(CAPF_KG_DONE, 120));
        CapfKeys k{};
        ASSERT_EQ(capf_keygen_take(&k), 1);
        EXPECT_EQ(capf_keygen_state(), CAPF_KG_IDLE);
        EXPECT_EQ(k.status, CAPF_CLNT_SUCCESS);
        EXPECT_EQ(k.bits, bits);
        ASSERT_GT(k.privKeyLen, 8u);
        const uint8_t version[] = {0x02, 0x01, 0x01};
        EXPECT_EQ(memcmp(k.privKey + 4, version, 3), 0);
        SecKitPkey* priv = secKit_pkeyFromRsaDer(nullptr, k.privKey, k.privKeyLen);
        SecKitPkey* pub = secKit_rsaPubFromDer(nullptr, k.pubKey, k.pubKeyLen);
        ASSERT_NE(priv, nullptr);
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(secKit_pkeySize(pub), bits / 8);
        // What the public half encrypts, the private half decrypts.
        const unsigned char msg[] = "capf pairwise";
        unsigned char enc[256], dec[256];
        size_t encLen = sizeof enc, decLen = sizeof dec;
        ASSERT_EQ(secKit_rsaPublicEncrypt(pub, msg, sizeof msg, enc, &encLen), 0);
        ASSERT_EQ(secKit_rsaPrivateDecrypt(priv, enc, encLen, dec, &decLen), 0);
        EXPECT_EQ(decLen, sizeof msg);
        secKit_pkeyFree(priv);
        secKit_pkeyFree(pub);
        capf_keys_free(&k);
    }
}

TEST_F(CapfKeyGen, ACancelStopsTheGenerationAndLeavesNothingToTake) {
    // While one runs a second start fails; a cancel makes a start BUSY until
    // the worker has wound down, which leaves the record idle and no keys.
    capf_keygen_set_pause(20, 1);   // slow enough to be caught running
    ASSERT_EQ(capf_clnt_generate_keys(2048), CAPF_CLNT_SUCCESS);
    EXPECT_EQ(capf_clnt_generate_keys(1024), CAPF_CLNT_KEY_GEN_FAILED);
    capf_clnt_cancel_keygen();
    // The worker sleeps 20 ms at each call of the kit: it is still winding down.
    EXPECT_EQ(capf_clnt_generate_keys(1024), CAPF_CLNT_BUSY);
    capf_keygen_join();
    EXPECT_EQ(capf_keygen_state(), CAPF_KG_IDLE);
    CapfKeys k{};
    EXPECT_EQ(capf_keygen_take(&k), 0);
    capf_keygen_set_pause(0, 1);
    ASSERT_EQ(capf_clnt_generate_keys(1024), CAPF_CLNT_SUCCESS);   // and a new one runs
    ASSERT_TRUE(waitState(CAPF_KG_DONE, 120));
}

}  // namespace
