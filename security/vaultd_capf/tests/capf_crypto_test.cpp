// The CAPF client's private-key operations on their worker thread, checked
// with the public half through the kit, and its status glue.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "capf_crypto.h"
#include "lsc_fixture.h"
#include "sec_capf.h"
#include "sec_kit.h"

namespace {

using lscfix::Bytes;

struct Pair {
    SecKitPkey* key = nullptr;
    unsigned char* der = nullptr;
    size_t derLen = 0;
    Pair() {
        key = secKit_rsaGenerateEx(nullptr, 1024, 3, nullptr, nullptr);
        if (key)
            secKit_rsaToPkcs1Der(key, 1, &der, &derLen);
    }
    ~Pair() {
        secKit_clearFree(der, derLen);
        secKit_pkeyFree(key);
    }
};

bool waitDone(int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (capf_crypto_state() != CAPF_CR_DONE && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return capf_crypto_state() == CAPF_CR_DONE;
}

class CapfCrypto : public ::testing::Test {
protected:
    void TearDown() override {
        capf_clnt_cancel_crypto();
        capf_crypto_join();
        CapfCryptoResult r{};
        if (capf_crypto_take(&r))
            capf_crypto_free(&r);
    }
};

TEST_F(CapfCrypto, EncryptionIsTypeOneAndDecryptionTypeTwoWithTheGivenKey) {
    // Encryption is the type-1 private operation the public key recovers;
    // decryption undoes the public key's type-2 encryption.
    Pair p;
    ASSERT_NE(p.der, nullptr);
    const unsigned char data[] = "sign this for the CAPF server";
    ASSERT_EQ(capf_clnt_encr_decr(p.der, p.derLen, data, sizeof data, 1), CAPF_CLNT_SUCCESS);
    ASSERT_TRUE(waitDone(30));
    CapfCryptoResult r{};
    ASSERT_EQ(capf_crypto_take(&r), 1);
    EXPECT_EQ(capf_crypto_state(), CAPF_CR_IDLE);
    ASSERT_EQ(r.status, CAPF_CLNT_SUCCESS);
    EXPECT_EQ(r.encrypt, 1);
    EXPECT_EQ(r.outLen, 128u);
    unsigned char back[128];
    size_t backLen = sizeof back;
    ASSERT_EQ(secKit_rsaPublicRecover(p.key, r.out, r.outLen, back, &backLen), 0);
    ASSERT_EQ(backLen, sizeof data);
    EXPECT_EQ(memcmp(back, data, sizeof data), 0);
    capf_crypto_free(&r);

    unsigned char enc[128];
    size_t encLen = sizeof enc;
    ASSERT_EQ(secKit_rsaPublicEncrypt(p.key, data, sizeof data, enc, &encLen), 0);
    ASSERT_EQ(capf_clnt_encr_decr(p.der, p.derLen, enc, encLen, 0), CAPF_CLNT_SUCCESS);
    ASSERT_TRUE(waitDone(30));
    ASSERT_EQ(capf_crypto_take(&r), 1);
    ASSERT_EQ(r.status, CAPF_CLNT_SUCCESS);
    EXPECT_EQ(r.encrypt, 0);
    ASSERT_EQ(r.outLen, sizeof data);
    EXPECT_EQ(memcmp(r.out, data, sizeof data), 0);
    capf_crypto_free(&r);
}

TEST_F(CapfCrypto, BadArgumentsAndFailedOperationsSayWhy) {
    // No data: INVALID_PARMS; a key the kit cannot read: FAILED, nothing
    // started; data the key cannot decrypt: a done record with FAILED.
    Pair p;
    ASSERT_NE(p.der, nullptr);
    const unsigned char data[16] = {1, 2, 3};
    EXPECT_EQ(capf_clnt_encr_decr(p.der, p.derLen, nullptr, 0, 1), CAPF_CLNT_INVALID_PARMS);
    const unsigned char junk[40] = {0x30, 0x26, 0x02, 0x01};
    EXPECT_EQ(capf_clnt_encr_decr(junk, sizeof junk, data, sizeof data, 1), CAPF_CLNT_FAILED);
    EXPECT_EQ(capf_crypto_state(), CAPF_CR_IDLE);
    ASSERT_EQ(capf_clnt_encr_decr(p.der, p.derLen, data, sizeof data, 0), CAPF_CLNT_SUCCESS);
    ASSERT_TRUE(waitDone(30));
    CapfCryptoResult r{};
    ASSERT_EQ(capf_crypto_take(&r), 1);
    EXPECT_EQ(r.status, CAPF_CLNT_FAILED);
    EXPECT_EQ(r.out, nullptr);
}

TEST_F(CapfCrypto, ACancelledOperationLeavesNothingToTake) {
    // Whether the cancel meets the worker running or done, the record ends
    // idle with no result.
    Pair p;
    ASSERT_NE(p.der, nullptr);
    const unsigned char data[] = "cancelled";
    ASSERT_EQ(capf_clnt_encr_decr(p.der, p.derLen, data, sizeof data, 1), CAPF_CLNT_SUCCESS);
    capf_clnt_cancel_crypto();
    capf_crypto_join();
    capf_clnt_cancel_crypto();   // one that had finished first is dropped here
    EXPECT_EQ(capf_crypto_state(), CAPF_CR_IDLE);
    CapfCryptoResult r{};
    EXPECT_EQ(capf_crypto_take(&r), 0);
}

TEST(CapfStatusGlue, WithoutASessionTheStatusIsNoneAndIgnoredKeepsTheIndex) {
    // No session: every client status maps to index 0 with its end reason;
    // IGNORED records the end reason alone.
    capfStatusSet("10.0.0.4", 16, 1);
    setEnlistcStatus("10.0.0.9", CAPF_CLNT_IGNORED, 2);
    CapfStatus s = capfStatusGet();
    EXPECT_STREQ(s.ip, "10.0.0.4");
    EXPECT_EQ(s.status, 16);
    EXPECT_EQ(s.endReason, 2);
    setEnlistcStatus("10.0.0.9", CAPF_CLNT_SUCCESS, 1);
    s = capfStatusGet();
    EXPECT_STREQ(s.ip, "10.0.0.9");
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.endReason, 1);
}

TEST(CapfCerts, ACertificateMatchesOnlyTheKeyItCarries) {
    // The fixture's certificate against its own public key and against a new
    // one; missing arguments and a certificate that is not one give 0.
    const Bytes cert = lscfix::files().certA;
    const Bytes key = lscfix::files().keyA;
    ASSERT_FALSE(cert.empty());
    SecKitPkey* priv = secKit_pkeyFromRsaDer(nullptr, key.data(), key.size());
    ASSERT_NE(priv, nullptr);
    unsigned char* pub = nullptr;
    size_t pubLen = 0;
    ASSERT_EQ(secKit_rsaToPkcs1Der(priv, 0, &pub, &pubLen), 0);
    EXPECT_EQ(capf_clnt_rsa_vfy_cert(cert.data(), cert.size(), key.data(), key.size(), pub,
                                     pubLen), 1);
    Pair other;
    unsigned char* otherPub = nullptr;
    size_t otherLen = 0;
    ASSERT_EQ(secKit_rsaToPkcs1Der(other.key, 0, &otherPub, &otherLen), 0);
    EXPECT_EQ(capf_clnt_rsa_vfy_cert(cert.data(), cert.size(), key.data(), key.size(), otherPub,
                                     otherLen), 0);
    EXPECT_EQ(capf_clnt_rsa_vfy_cert(cert.data(), cert.size(), key.data(), key.size(), nullptr,
                                     0), 0);
    EXPECT_EQ(capf_clnt_rsa_vfy_cert(pub, pubLen, key.data(), key.size(), pub, pubLen), 0);
    secKit_clearFree(pub, pubLen);
    secKit_clearFree(otherPub, otherLen);
    secKit_pkeyFree(priv);
}

TEST(CapfCerts, Sha1IsTheKitsDigest) {
    // "abc" gives the SHA-1 of its standard.
    uint8_t d[20];
    ASSERT_EQ(capf_clnt_sha1_hash(reinterpret_cast<const uint8_t*>("abc"), 3, d),
              CAPF_CLNT_SUCCESS);
    const uint8_t want[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                              0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(memcmp(d, want, 20), 0);
    EXPECT_EQ(capf_clnt_sha1_hash(nullptr, 3, d), CAPF_CLNT_FAILED);
}

TEST(CapfSessionEnd, TheEndReasonAndTheLscChangeGiveTheStatus) {
    // Each row: the flags a session left, its end reason, the status before,
    // and the status and end reason reported.
    const struct Row {
        int installed, updated, deleted, failed, endReason, before, status, reason;
    } rows[] = {
        {0, 0, 0, 0, 0, 9, 15, 0},    // nothing done: "in progress" becomes "Success"
        {0, 0, 0, 0, 0, 4, 4, 0},     // the status stays
        {0, 0, 0, 1, 0, 9, 14, 0},    // a failed store
        {1, 0, 0, 0, 1, 9, 16, 1},
        {0, 1, 0, 0, 1, 9, 17, 1},
        {0, 0, 1, 0, 1, 9, 18, 1},
        {0, 0, 0, 0, 1, 9, 15, 0},    // no change after all
        {0, 0, 0, 0, 2, 7, 7, 2},     // unexpected: the status stays
        {1, 0, 0, 0, 5, 7, 7, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.installed << r.updated << r.deleted << r.failed
                                        << " end " << r.endReason);
        capf_clnt_clear_lsc_flags();
        capf_test_set_lsc_flags(CapfLscFlags{r.installed, r.updated, r.deleted, r.failed});
        capfStatusSet("10.0.0.4", r.before, -1);
        capf_clnt_session_end(r.endReason);
        const CapfStatus s = capfStatusGet();
        EXPECT_EQ(s.status, r.status);
        EXPECT_EQ(s.endReason, r.reason);
    }
}

}  // namespace
