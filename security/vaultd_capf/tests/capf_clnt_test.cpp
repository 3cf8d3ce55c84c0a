// The CAPF machine's sessions over time: its start, AUTH_RES, the key and
// certificate exchanges, the retries, the end and its reason, the status it
// reports, reassembly of received bytes and its log lines.
#include "capf_clnt.h"

#include "capf_fake.h"
#include "capf_states.h"
#include "capf_test_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using CapfClntTest = CapfMachineTest;

Bytes frameOf(uint8_t type, uint32_t sid, const Bytes& body) {
    Bytes m{kCapfProtocolId, type, static_cast<uint8_t>(sid >> 24), static_cast<uint8_t>(sid >> 16),
            static_cast<uint8_t>(sid >> 8), static_cast<uint8_t>(sid)};
    Bytes len = u16(static_cast<unsigned>(body.size()));
    m.insert(m.end(), len.begin(), len.end());
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

int postMsg(uint8_t type, const Bytes& body, uint32_t sid = kSid) {
    return capf_clnt_post_msg(type, sid, body.empty() ? nullptr : body.data(), body.size());
}

Bytes valueOf(const CapfSentMsg& m, uint8_t tag) {
    const uint8_t* v = nullptr;
    uint16_t n = 0;
    if (capfIeFind(m.body.data(), m.body.size(), tag, CAPF_FIND_REF, nullptr, 0, &v, &n) !=
        CAPF_FIND_OK)
        return {};
    return Bytes(v, v + n);
}

int sentCount(const CapfFake& fk, uint8_t type) {
    int n = 0;
    for (const CapfSentMsg& m : fk.sent)
        n += m.type == type;
    return n;
}

TEST_F(CapfClntTest, StartChecksItsArguments) {
    // A device name of 1..64 characters, a known certificate choice and init
    // reason, and an authentication string that is empty or of 4..10
    // characters start a session; anything else is INVALID_PARMS.
    const std::string name64(64, 'Q'), name65(65, 'Q');
    struct Case {
        const char* dev;
        const char* auth;
        int choice;
        int reason;
        int want;
    } cases[] = {
        {kDev, nullptr, CAPF_CHOICE_NONE, CAPF_INIT_MANUAL, CAPF_CLNT_SUCCESS},
        {kDev, "", CAPF_CHOICE_LSC_FIRST, CAPF_INIT_AUTO, CAPF_CLNT_SUCCESS},
        {kDev, "1234", CAPF_CHOICE_MIC_FIRST, CAPF_INIT_PKEY_MISMATCH, CAPF_CLNT_SUCCESS},
        {kDev, "1234567890", CAPF_CHOICE_NONE, CAPF_INIT_DECR_FAILURE, CAPF_CLNT_SUCCESS},
        {name64.c_str(), nullptr, CAPF_CHOICE_NONE, CAPF_INIT_MANUAL, CAPF_CLNT_SUCCESS},
        {name65.c_str(), nullptr, CAPF_CHOICE_NONE, CAPF_INIT_MANUAL, CAPF_CLNT_INVALID_PARMS},
        {nullptr, nullptr, CAPF_CHOICE_NONE, CAPF_INIT_MANUAL, CAPF_CLNT_INVALID_PARMS},
        {"", nullptr, CAPF_CHOICE_NONE, CAPF_INIT_MANUAL, CAPF_CLNT_INVALID_PARMS},
        {kDev, "123", CAPF_CHOICE_NONE, CAPF_INIT_MANUAL, CAPF_CLNT_INVALID_PARMS},
        {kDev, "12345678901", CAPF_CHOICE_NONE, CAPF_INIT_MANUAL, CAPF_CLNT_INVALID_PARMS},
        {kDev, nullptr, 0, CAPF_INIT_MANUAL, CAPF_CLNT_INVALID_PARMS},
        {kDev, nullptr, 2, CAPF_INIT_MANUAL, CAPF_CLNT_INVALID_PARMS},
        {kDev, nullptr, CAPF_CHOICE_NONE, 4, CAPF_CLNT_INVALID_PARMS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dev ? c.dev : "(null)") + " / " + (c.auth ? c.auth : "(null)"));
        newFake();
        EXPECT_EQ(capf_clnt_start(c.dev, c.auth, c.choice, c.reason), c.want);
        EXPECT_EQ(capf_clnt_session_exists() != 0, c.want == CAPF_CLNT_SUCCESS);
        if (c.want != CAPF_CLNT_SUCCESS) {
            EXPECT_TRUE(f().sent.empty());
            EXPECT_EQ(f().calls, std::vector<std::string>{"clear flags"});
        }
        capf_clnt_post_cancel();
    }
    newFake();
    CapfTestAlloc::failAt(1);
    EXPECT_EQ(capf_clnt_start(kDev, nullptr, CAPF_CHOICE_NONE, CAPF_INIT_MANUAL),
              CAPF_CLNT_FAILED);
    CapfTestAlloc::failAt(2);
    EXPECT_EQ(capf_clnt_start(kDev, "1234", CAPF_CHOICE_NONE, CAPF_INIT_MANUAL),
              CAPF_CLNT_FAILED);
    CapfTestAlloc::failAt(0);
    EXPECT_FALSE(capf_clnt_session_exists());
}

TEST_F(CapfClntTest, ASecondStartIsBusyAndChangesNothing) {
    // START while a session runs is BUSY: the LSC-change flags stay, nothing
    // is sent and the session goes on as it was.
    toActive(f());
    f().clearRecords();
    EXPECT_EQ(capf_clnt_start(kDev, "", CAPF_CHOICE_NONE, CAPF_INIT_MANUAL), CAPF_CLNT_BUSY);
    EXPECT_TRUE(f().calls.empty()) << f().callText();
    EXPECT_EQ(capf_clnt_get_state(), CAPF_ST_ACTIVE);
    EXPECT_EQ(capf_clnt_session()->sessionId, kSid);
    EXPECT_EQ(capf_clnt_post_start(), CAPF_CLNT_BUSY);
    EXPECT_TRUE(f().sent.empty());
}

TEST_F(CapfClntTest, AuthResCarriesItsIesInOrder) {
    // AUTH_RES holds IE 7 = 2 and the device name, the signing certificate and
    // its signature when signed, the authentication string when one is set,
    // then IE 1: 26 for a public-key mismatch, 27 for a decryption failure,
    // else 1. The signature covers the name, its zero and the certificate.
    struct Case {
        const char* what;
        int choice;
        bool lsc, mic;
        const char* auth;
        int reason;
        std::vector<uint8_t> tags;
        int ie1;
        int kind;
    } cases[] = {
        {"LSC first, both there", CAPF_CHOICE_LSC_FIRST, true, true, "5678", CAPF_INIT_MANUAL,
         {7, 13, 4, 6, 11, 1}, 1, CAPF_CERT_LSC},
        {"MIC first, both there", CAPF_CHOICE_MIC_FIRST, true, true, nullptr, CAPF_INIT_AUTO,
         {7, 13, 4, 6, 1}, 1, CAPF_CERT_MIC},
        {"MIC first, only the LSC", CAPF_CHOICE_MIC_FIRST, true, false, nullptr,
         CAPF_INIT_PKEY_MISMATCH, {7, 13, 4, 6, 1}, 26, CAPF_CERT_LSC},
        {"LSC first, only the MIC", CAPF_CHOICE_LSC_FIRST, false, true, "", CAPF_INIT_DECR_FAILURE,
         {7, 13, 4, 6, 1}, 27, CAPF_CERT_MIC},
        {"no certificate", CAPF_CHOICE_NONE, true, true, "1234", CAPF_INIT_DECR_FAILURE,
         {7, 13, 11, 1}, 27, 0},
        {"LSC first, none there", CAPF_CHOICE_LSC_FIRST, false, false, nullptr,
         CAPF_INIT_PKEY_MISMATCH, {7, 13, 1}, 26, 0},
    };
    const Bytes signature(128, 0x5A);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        newFake();
        CapfFake& fk = f();
        if (c.lsc) {
            fk.lscCert = kLscCert;
            fk.lscKey = kLscKey;
        }
        if (c.mic) {
            fk.micCert = kMicCert;
            fk.micKey = kMicKey;
        }
        capf_clnt_start(kDev, c.auth, c.choice, c.reason);
        if (c.kind) {
            ASSERT_EQ(capf_clnt_get_state(), CAPF_ST_WAIT_SIGN_AUTH);
            const Bytes& cert = c.kind == CAPF_CERT_LSC ? kLscCert : kMicCert;
            Bytes digested = text(kDev);
            digested.insert(digested.end(), cert.begin(), cert.end());
            EXPECT_EQ(fk.sha1Input, digested);
            EXPECT_EQ(fk.cryptoInput.size(), 20u) << "the digest alone is signed";
            EXPECT_EQ(fk.cryptoKey, c.kind == CAPF_CERT_LSC ? kLscKey : kMicKey);
            auto* sig = static_cast<uint8_t*>(capfAlloc(signature.size()));
            memcpy(sig, signature.data(), signature.size());
            capf_clnt_post_crypto_done(CAPF_CLNT_SUCCESS, 1, sig, signature.size());
        }
        capf_clnt_post_connected();
        fk.clearRecords();
        authReq(0xABCDEF01);
        ASSERT_EQ(fk.sent.size(), 1u);
        const CapfSentMsg& m = fk.sent[0];
        EXPECT_EQ(m.type, CAPF_MSG_AUTH_RES);
        EXPECT_EQ(m.sessionId, 0xABCDEF01u);
        EXPECT_EQ(m.tags(), c.tags);
        EXPECT_EQ(m.reason(), c.ie1);
        EXPECT_EQ(valueOf(m, 7), Bytes{2});
        EXPECT_EQ(valueOf(m, 13), text(kDev));
        if (c.auth && *c.auth) {
            EXPECT_EQ(valueOf(m, 11), text(c.auth));
        }
        if (c.kind) {
            uint8_t kind = 0;
            const uint8_t* der = nullptr;
            uint16_t len = 0;
            ASSERT_EQ(capfIeGetCert(m.body.data(), m.body.size(), 0, &kind, &der, &len),
                      CAPF_FIND_OK);
            EXPECT_EQ(kind, c.kind);
            EXPECT_EQ(Bytes(der, der + len), c.kind == CAPF_CERT_LSC ? kLscCert : kMicCert);
            EXPECT_EQ(valueOf(m, 6), signature);
        }
        EXPECT_EQ(capf_clnt_session()->versionRcvd, 1);
    }
}

TEST_F(CapfClntTest, AuthResThatCannotBeMadeSaysWhy) {
    // When an IE cannot be added AUTH_RES carries reason 2 with "Add IE"; when
    // the message cannot be built (a certificate too large for the body) with
    // "Build Msg.".
    toAuth(f());
    f().clearRecords();
    CapfTestAlloc::failAt(2);   // a node of the list
    authReq();
    CapfTestAlloc::failAt(0);
    ASSERT_EQ(f().sent.size(), 1u);
    EXPECT_EQ(f().sent[0].reason(), 2);
    EXPECT_EQ(f().sent[0].text(), kCapfTextAddIe);
    capf_clnt_post_cancel();

    newFake();
    f().lscCert = Bytes(4000, 0xC1);
    f().lscKey = kLscKey;
    capf_clnt_start(kDev, nullptr, CAPF_CHOICE_LSC_FIRST, CAPF_INIT_MANUAL);
    auto* sig = static_cast<uint8_t*>(capfAlloc(256));
    memset(sig, 0x5A, 256);
    capf_clnt_post_crypto_done(CAPF_CLNT_SUCCESS, 1, sig, 256);
    capf_clnt_post_connected();
    f().clearRecords();
    authReq();
    ASSERT_EQ(f().sent.size(), 1u);
    EXPECT_EQ(f().sent[0].type, CAPF_MSG_AUTH_RES);
    EXPECT_EQ(f().sent[0].reason(), 2);
    EXPECT_EQ(f().sent[0].text(), kCapfTextBuildMsg);
}

TEST_F(CapfClntTest, KeysOfTheSizeGeneratedAreAnsweredAtOnce) {
    // A second KEY_GEN_REQ of the same size gets the same public key without a
    // generation; another size generates anew.
    toActive(f());
    postMsg(CAPF_MSG_KEY_GEN_REQ, ie(10, u16(2048)));
    CapfKeys k = capfFakeKeys(2048);
    f().keyGenRunning = false;
    capf_clnt_post_key(&k);
    ASSERT_EQ(capf_clnt_get_state(), CAPF_ST_ACTIVE);
    Bytes first = valueOf(f().sent.back(), CAPF_IE_PUBKEY);
    EXPECT_EQ(first, capfFakePubKey(2048));
    f().clearRecords();
    postMsg(CAPF_MSG_KEY_GEN_REQ, ie(10, u16(2048)));
    EXPECT_EQ(f().calls, std::vector<std::string>{"send KEY_GEN_RES"});
    ASSERT_EQ(f().sent.size(), 1u);
    EXPECT_EQ(valueOf(f().sent[0], CAPF_IE_PUBKEY), first);
    f().clearRecords();
    postMsg(CAPF_MSG_KEY_GEN_REQ, {});
    EXPECT_EQ(f().calls, (std::vector<std::string>{"keygen 1024", "send REQ_IN_PROGRESS"}));
    EXPECT_EQ(capf_clnt_get_state(), CAPF_ST_WAIT_KEY);
}

TEST_F(CapfClntTest, ALossDuringKeyGenerationRetriesThreeTimes) {
    // A connection lost while keys are generated keeps the generation running;
    // the keys ready, the phone reconnects after 30 s. Three times; the fourth
    // loss stops the generation and ends the session.
    CapfFake& fk = f();
    toActive(fk);
    const int sizes[] = {512, 768, 1024, 2048};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        postMsg(CAPF_MSG_KEY_GEN_REQ, ie(10, u16(static_cast<unsigned>(sizes[i]))));
        ASSERT_EQ(capf_clnt_get_state(), CAPF_ST_WAIT_KEY);
        fk.clearRecords();
        capf_clnt_post_conn_lost();
        if (i == 3)
            break;
        ASSERT_EQ(capf_clnt_get_state(), CAPF_ST_WAIT_KEY_CONN_LOST);
        EXPECT_TRUE(fk.calls.empty()) << fk.callText();
        EXPECT_TRUE(fk.keyGenRunning);
        CapfKeys k = capfFakeKeys(sizes[i]);
        fk.keyGenRunning = false;
        capf_clnt_post_key(&k);
        ASSERT_EQ(capf_clnt_get_state(), CAPF_ST_RETRY_CAPF);
        EXPECT_EQ(fk.advance(29), 0);
        EXPECT_EQ(fk.advance(1), 1);
        ASSERT_EQ(capf_clnt_get_state(), CAPF_ST_WAIT_CONNECTING);
        capf_clnt_post_connected();
        authReq();
        ASSERT_EQ(capf_clnt_get_state(), CAPF_ST_ACTIVE);
        EXPECT_EQ(capf_clnt_session()->retryCount, i + 1);
    }
    EXPECT_FALSE(capf_clnt_session_exists());
    EXPECT_FALSE(fk.keyGenRunning);
    EXPECT_EQ(fk.ends, std::vector<int>{CAPF_END_UNEXPECTED});
    ASSERT_FALSE(fk.statuses.empty());
    EXPECT_EQ(fk.statuses.back().status, CAPF_CLNT_CONN_LOST);
    EXPECT_EQ(fk.statuses.back().index, 3);
}

TEST_F(CapfClntTest, TheTimerDuringAGenerationFailsTheRequestButKeepsWaiting) {
    // The session timer expiring while the generation runs: the restart is
    // refused, KEY_GEN_RES 2 goes out, the status is KEY_GEN_FAILED and the
    // state stays WAIT_KEY; the keys, once ready, still go in KEY_GEN_RES.
    CapfFake& fk = f();
    toActive(fk);
    postMsg(CAPF_MSG_KEY_GEN_REQ, {});
    fk.clearRecords();
    EXPECT_EQ(fk.advance(59), 0);
    EXPECT_EQ(fk.advance(1), 1);
    EXPECT_EQ(fk.calls, (std::vector<std::string>{"keygen 1024", "send KEY_GEN_RES"}));
    ASSERT_EQ(fk.sent.size(), 1u);
    EXPECT_EQ(fk.sent[0].reason(), 2);
    EXPECT_EQ(fk.statuses.back().status, CAPF_CLNT_KEY_GEN_FAILED);
    EXPECT_EQ(fk.statuses.back().index, 8);
    EXPECT_EQ(capf_clnt_get_state(), CAPF_ST_WAIT_KEY);
    fk.clearRecords();
    CapfKeys k = capfFakeKeys(1024);
    fk.keyGenRunning = false;
    EXPECT_EQ(capf_clnt_post_key(&k), CAPF_CLNT_SUCCESS);
    ASSERT_EQ(fk.sent.size(), 1u);
    EXPECT_EQ(fk.sent[0].type, CAPF_MSG_KEY_GEN_RES);
    EXPECT_EQ(valueOf(fk.sent[0], CAPF_IE_PUBKEY), capfFakePubKey(1024));
    EXPECT_EQ(capf_clnt_get_state(), CAPF_ST_ACTIVE);
}

TEST_F(CapfClntTest, TheServersEndReasonGivesTheStatus) {
    // END_SESSION's reason maps to the session's last status: none and 1
    // success, 5, 7, 14, 15 and 21 their statuses, any other FAILED.
    struct Case {
        Bytes body;
        int status;
    } cases[] = {
        {{}, CAPF_CLNT_SUCCESS},
        {ie(1, {1}), CAPF_CLNT_SUCCESS},
        {ie(1, {5}), CAPF_CLNT_KEY_GEN_FAILED},
        {ie(1, {7}), CAPF_CLNT_AUTH_REJECTED},
        {ie(1, {14}), CAPF_CLNT_CANCELLED},
        {ie(1, {15}), CAPF_CLNT_TIMEOUT},
        {ie(1, {21}), CAPF_CLNT_CONNECT_FAILED},
        {ie(1, {2}), CAPF_CLNT_FAILED},
        {ie(1, {99}), CAPF_CLNT_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        newFake();
        toActive(f());
        secLogCaptureClear();
        EXPECT_EQ(postMsg(CAPF_MSG_END_SESSION, c.body), c.status);
        EXPECT_FALSE(capf_clnt_session_exists());
        EXPECT_EQ(f().ends, std::vector<int>{CAPF_END_NO_ACTION});
        bool logged = secLogCaptured("CAPF Clnt: in end-session handler reason=");
        EXPECT_EQ(logged, c.status != CAPF_CLNT_SUCCESS);
    }
    EXPECT_TRUE(secLogCaptured("CAPF Clnt: in end-session handler reason=99"));
}

TEST_F(CapfClntTest, TheEndReasonFollowsWhatTheSessionDid) {
    // A certificate stored or deleted ends with 1, a fetch or the server's
    // END_SESSION with 0, anything else with 2.
    using Steps = void (*)(CapfFake&);
    struct Case {
        const char* what;
        Steps steps;
        int reason;
    } cases[] = {
        {"stored", [](CapfFake& fk) {
             toActiveKeys(fk);
             postMsg(CAPF_MSG_STORE_CERT_REQ, ie(4, cat({{1}, entry(1, Bytes(50, 1))})));
             capf_clnt_post_cancel();
         }, CAPF_END_CERT_UPDATE},
        {"deleted", [](CapfFake& fk) {
             toActive(fk);
             postMsg(CAPF_MSG_DEL_CERT_REQ, {});
             postMsg(CAPF_MSG_END_SESSION, ie(1, {1}));
         }, CAPF_END_CERT_UPDATE},
        {"fetched", [](CapfFake& fk) {
             toActive(fk);
             fk.micCert = kMicCert;
             fk.micKey = kMicKey;
             postMsg(CAPF_MSG_FETCH_CERT_REQ, {});
             capf_clnt_post_cancel();
         }, CAPF_END_NO_ACTION},
        {"the server ended", [](CapfFake& fk) {
             toActive(fk);
             postMsg(CAPF_MSG_END_SESSION, ie(1, {14}));
         }, CAPF_END_NO_ACTION},
        {"a store that failed, then the server ended", [](CapfFake& fk) {
             toActiveKeys(fk);
             fk.storeResult = CAPF_CLNT_FAILED;
             postMsg(CAPF_MSG_STORE_CERT_REQ, ie(4, cat({{1}, entry(1, Bytes(50, 1))})));
             postMsg(CAPF_MSG_END_SESSION, {});
         }, CAPF_END_NO_ACTION},
        {"cancelled", [](CapfFake& fk) {
             toActive(fk);
             capf_clnt_post_cancel();
         }, CAPF_END_UNEXPECTED},
        {"never connected", [](CapfFake& fk) {
             fk.connectResult = -1;
             capf_clnt_start(kDev, nullptr, CAPF_CHOICE_NONE, CAPF_INIT_MANUAL);
         }, CAPF_END_UNEXPECTED},
        {"an END_SESSION of another session ignored, then cancelled", [](CapfFake& fk) {
             toActive(fk);
             postMsg(CAPF_MSG_END_SESSION, {}, kSid + 1);
             capf_clnt_post_cancel();
         }, CAPF_END_UNEXPECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        newFake();
        c.steps(f());
        EXPECT_FALSE(capf_clnt_session_exists());
        EXPECT_EQ(f().ends, std::vector<int>{c.reason});
    }
}

TEST_F(CapfClntTest, StoreFetchAndDeleteCarryTheCertificates) {
    // STORE_CERT_REQ's first certificate is checked and stored with the
    // generated private key; FETCH_CERT_RES lists the LSC then the MIC with
    // their kinds; DEL_CERT_REQ deletes the LSC.
    CapfFake& fk = f();
    toActiveKeys(fk);
    fk.lscCert = kLscCert;
    fk.lscKey = kLscKey;
    fk.micCert = kMicCert;
    fk.micKey = kMicKey;
    const Bytes lsc(600, 0x42);
    postMsg(CAPF_MSG_STORE_CERT_REQ, ie(4, cat({{2}, entry(1, lsc), entry(2, Bytes(10, 9))})));
    EXPECT_EQ(fk.storedCert, lsc);
    EXPECT_EQ(fk.sent.back().reason(), 1);
    EXPECT_TRUE(capf_clnt_session()->flags & CAPF_SF_STORED);

    postMsg(CAPF_MSG_FETCH_CERT_REQ, {});
    const CapfSentMsg& m = fk.sent.back();
    ASSERT_EQ(m.type, CAPF_MSG_FETCH_CERT_RES);
    EXPECT_EQ(m.tags(), (std::vector<uint8_t>{4, 1}));
    EXPECT_EQ(m.reason(), 1);
    uint8_t count = 0, kind = 0;
    const uint8_t* der = nullptr;
    uint16_t len = 0;
    ASSERT_EQ(capfIeGetCertCount(m.body.data(), m.body.size(), &count), CAPF_FIND_OK);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(capfIeGetCert(m.body.data(), m.body.size(), 0, &kind, &der, &len), CAPF_FIND_OK);
    EXPECT_EQ(kind, CAPF_CERT_LSC);
    EXPECT_EQ(Bytes(der, der + len), kLscCert);
    ASSERT_EQ(capfIeGetCert(m.body.data(), m.body.size(), 1, &kind, &der, &len), CAPF_FIND_OK);
    EXPECT_EQ(kind, CAPF_CERT_MIC);
    EXPECT_EQ(Bytes(der, der + len), kMicCert);

    fk.clearRecords();
    postMsg(CAPF_MSG_DEL_CERT_REQ, {});
    EXPECT_EQ(fk.calls, (std::vector<std::string>{"del cert", "send DEL_CERT_RES"}));
}

TEST_F(CapfClntTest, AFetchTooLargeForOneMessageSaysItIsIncomplete) {
    // A certificate that does not fit beside the others is left out and the
    // answer says "Cert not comnplete" with reason 2; it still fits the body.
    CapfFake& fk = f();
    toActive(fk);
    fk.lscCert = Bytes(3000, 0x11);
    fk.lscKey = kLscKey;
    fk.micCert = Bytes(2000, 0x22);
    fk.micKey = kMicKey;
    fk.clearRecords();
    postMsg(CAPF_MSG_FETCH_CERT_REQ, {});
    ASSERT_EQ(fk.sent.size(), 1u);
    const CapfSentMsg& m = fk.sent[0];
    EXPECT_LE(m.body.size(), kCapfMaxBody);
    EXPECT_EQ(m.tags(), (std::vector<uint8_t>{4, 1, 2}));
    EXPECT_EQ(m.reason(), 2);
    EXPECT_EQ(m.text(), kCapfTextCertIncomplete);
    uint8_t count = 0;
    ASSERT_EQ(capfIeGetCertCount(m.body.data(), m.body.size(), &count), CAPF_FIND_OK);
    EXPECT_EQ(count, 1);
}

TEST_F(CapfClntTest, APendingKeyOperationWithoutMemoryIsRefused) {
    // The worker busy and no memory for the copy of the data: reason 3 with
    // "Encrypt" or "Decrypt", and the session stays ACTIVE.
    for (int type : {CAPF_MSG_ENCRYPT_REQ, CAPF_MSG_DECRYPT_REQ}) {
        newFake();
        toActiveKeys(f());
        f().cryptoResults = {CAPF_CLNT_BUSY};
        f().clearRecords();
        Bytes body = ie(6, kData);
        CapfTestAlloc::failAt(1);
        postMsg(static_cast<uint8_t>(type), body);
        CapfTestAlloc::failAt(0);
        ASSERT_EQ(f().sent.size(), 1u);
        EXPECT_EQ(f().sent[0].reason(), 3);
        EXPECT_EQ(f().sent[0].text(), type == CAPF_MSG_ENCRYPT_REQ ? kCapfTextEncrypt
                                                                    : kCapfTextDecrypt);
        EXPECT_EQ(capf_clnt_get_state(), CAPF_ST_ACTIVE);
    }
}

TEST_F(CapfClntTest, APendingKeyOperationStartsWhenTheWorkerIsFree) {
    // A request that found the worker busy is started again every 5 s; once
    // started, its result goes in the answer with IE 6.
    CapfFake& fk = f();
    toActiveKeys(fk);
    fk.cryptoResults = {CAPF_CLNT_BUSY, CAPF_CLNT_BUSY};
    postMsg(CAPF_MSG_DECRYPT_REQ, ie(6, kData));
    fk.clearRecords();
    EXPECT_EQ(fk.advance(5), 1);
    EXPECT_EQ(fk.advance(5), 1);
    EXPECT_EQ(fk.calls,
              (std::vector<std::string>{"decrypt 4", "timer start 5", "decrypt 4"}));
    EXPECT_EQ(fk.cryptoInput, kData);
    EXPECT_EQ(capf_clnt_session()->crypto.data, nullptr) << "the copy is released";
    auto* r = static_cast<uint8_t*>(capfAlloc(3));
    memcpy(r, "abc", 3);
    capf_clnt_post_crypto_done(CAPF_CLNT_SUCCESS, 0, r, 3);
    ASSERT_FALSE(fk.sent.empty());
    EXPECT_EQ(fk.sent.back().type, CAPF_MSG_DECRYPT_RES);
    EXPECT_EQ(valueOf(fk.sent.back(), CAPF_IE_DATA), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(capf_clnt_get_state(), CAPF_ST_ACTIVE);
}

TEST_F(CapfClntTest, RetryLaterWaitsTheServersSecondsWithinLimits) {
    // RETRY_LATER waits IE 12's seconds when 5..60, else 10, then connects.
    const struct {
        Bytes body;
        int wait;
    } cases[] = {{ie(12, u16(4)), 10}, {ie(12, u16(61)), 10}, {{}, 10}, {ie(12, u16(45)), 45}};
    for (const auto& c : cases) {
        newFake();
        toAuth(f());
        postMsg(CAPF_MSG_RETRY_LATER, c.body, 0);
        EXPECT_EQ(f().timer(), c.wait);
        EXPECT_EQ(f().advance(c.wait - 1), 0);
        EXPECT_EQ(f().advance(1), 1);
        EXPECT_EQ(capf_clnt_get_state(), CAPF_ST_WAIT_CONNECTING);
    }
}

TEST_F(CapfClntTest, TheReportedStatusFollowsTheMap) {
    // Each client status maps by state to a status index; IGNORED records the
    // end reason alone, and 15 without an end reason is reported as 9.
    const struct {
        int state, status, endReason, index;
    } cases[] = {
        {CAPF_ST_IDLE, CAPF_CLNT_SUCCESS, CAPF_END_NA, 9},
        {CAPF_ST_IDLE, CAPF_CLNT_SUCCESS, CAPF_END_NO_ACTION, 15},
        {CAPF_ST_WAIT_CRYPTO_OP, CAPF_CLNT_SUCCESS, CAPF_END_NA, 9},
        {CAPF_ST_WAIT_CONNECTING, CAPF_CLNT_SUCCESS, CAPF_END_NA, 2},
        {CAPF_ST_WAIT_CONNECTING, CAPF_CLNT_FAILED, CAPF_END_NA, 3},
        {CAPF_ST_WAIT_AUTH, CAPF_CLNT_FAILED, CAPF_END_NA, 14},
        {CAPF_ST_RETRY_CAPF, CAPF_CLNT_BUSY, CAPF_END_NA, 10},
        {CAPF_ST_WAIT_KEY, CAPF_CLNT_NO_STAT, CAPF_END_NA, 7},
        {CAPF_ST_ACTIVE, CAPF_CLNT_AUTH_REJECTED, CAPF_END_NA, 6},
        {CAPF_ST_ACTIVE, CAPF_CLNT_CANCELLED, CAPF_END_NA, 11},
        {CAPF_ST_ACTIVE, CAPF_CLNT_IGNORED, CAPF_END_NA, -1},
        {CAPF_ST_MAX, CAPF_CLNT_TIMEOUT, CAPF_END_NA, 0},
        {CAPF_ST_ACTIVE, 14, CAPF_END_NA, -1},
        {10, CAPF_CLNT_SUCCESS, CAPF_END_NA, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(capf_clnt_status_index(c.state, c.status, c.endReason), c.index)
            << c.state << "/" << c.status;
    EXPECT_STREQ(capfStatusText(2), "Connecting to CAPF server");
    EXPECT_STREQ(capfStatusText(6), "LSC  authentication error");
    EXPECT_STREQ(capfStatusText(18), "LSC deleted");
    EXPECT_STREQ(capfStatusText(19), "UNKNOWN");
    EXPECT_STREQ(capfEndReasonText(-1), "END_NA");
    EXPECT_STREQ(capfEndReasonText(1), "END_CERT_UPDATE");
    EXPECT_STREQ(capfEndReasonText(7), "END_UNEXPECTED");

    // what the machine reports along a session
    toConnecting(f());
    ASSERT_FALSE(f().statuses.empty());
    EXPECT_EQ(f().statuses.back().state, CAPF_ST_WAIT_CONNECTING);
    EXPECT_EQ(f().statuses.back().index, 2);
    capf_clnt_post_connected();
    EXPECT_EQ(f().statuses.back().index, 5);
}

TEST_F(CapfClntTest, TheDispatcherRefusesWhatItCannotHandle) {
    // A null event or an event id outside 0..18 reports FAILED; without a
    // session CANCEL is refused silently and anything else with a warning.
    toActive(f());
    f().clearRecords();
    secLogCaptureClear();
    EXPECT_EQ(capf_clnt_fsm(nullptr), CAPF_CLNT_FAILED);
    EXPECT_TRUE(secLogCaptured("CAPF Clnt: NULL event"));
    for (int id : {19, -1, 1000}) {
        CapfEvent ev{};
        ev.id = id;
        EXPECT_EQ(capf_clnt_fsm(&ev), CAPF_CLNT_FAILED);
        EXPECT_TRUE(secLogCaptured("CAPF Clnt: Invalid event ID " + std::to_string(id)));
    }
    ASSERT_EQ(f().statuses.size(), 4u);
    EXPECT_EQ(f().statuses.back().status, CAPF_CLNT_FAILED);
    EXPECT_EQ(capf_clnt_get_state(), CAPF_ST_ACTIVE);
    EXPECT_TRUE(f().sent.empty());

    capf_clnt_post_cancel();
    secLogCaptureClear();
    EXPECT_EQ(capf_clnt_post_cancel(), CAPF_CLNT_FAILED);
    EXPECT_FALSE(secLogCaptured("No session control block"));
    EXPECT_EQ(capf_clnt_post_timeout(), CAPF_CLNT_FAILED);
    EXPECT_TRUE(secLogCaptured("CAPF Clnt: No session control block"));
    Bytes b = ie(6, kData);
    EXPECT_EQ(capf_clnt_rx_msg(b.data(), b.size()), CAPF_CLNT_FAILED);
    CapfKeys k = capfFakeKeys(512);
    EXPECT_EQ(capf_clnt_post_key(&k), CAPF_CLNT_FAILED);   // and released
}

TEST_F(CapfClntTest, ReceivedBytesAreReassembledIntoMessages) {
    // Bytes in any pieces become one message each: a message a byte at a
    // time is handled once, when its last byte comes; two in one piece are
    // both handled.
    CapfFake& fk = f();
    toAuth(fk);
    Bytes auth = frameOf(CAPF_MSG_AUTH_REQ, kSid, ie(7, {1}));
    for (size_t i = 0; i < auth.size(); i++) {
        EXPECT_EQ(capf_clnt_get_state(), CAPF_ST_WAIT_AUTH) << i;
        capf_clnt_rx_msg(&auth[i], 1);
    }
    EXPECT_EQ(capf_clnt_get_state(), CAPF_ST_ACTIVE);
    EXPECT_EQ(sentCount(fk, CAPF_MSG_AUTH_RES), 1);
    fk.clearRecords();
    Bytes two = cat({frameOf(CAPF_MSG_STATUS_ENQUIRY, kSid, {}),
                     frameOf(CAPF_MSG_KEY_GEN_REQ, kSid, ie(10, u16(512)))});
    capf_clnt_rx_msg(two.data(), two.size());
    EXPECT_EQ(fk.calls,
              (std::vector<std::string>{"send STATUS", "keygen 512", "send REQ_IN_PROGRESS"}));
}

TEST_F(CapfClntTest, ABadHeaderLosesTheConnection) {
    // A protocol id other than 85, a body above 4096 bytes or no memory for the
    // body drops what was received and counts as a lost connection; bytes
    // behind a message that ends the session are dropped with it.
    struct Case {
        const char* what;
        Bytes bytes;
        long failAt;
        const char* log;
    } cases[] = {
        {"protocol 84", Bytes{84, 1, 0, 0, 0, 0, 0, 0}, 0, "CAPF Clnt: bad Msg. proto 84 (need 85)"},
        {"body of 4097", Bytes{85, 1, 0, 0, 0, 0, 0x10, 0x01}, 0,
         "CAPF Clnt: Msg. 4105 bytes is too big"},
        {"no memory", frameOf(CAPF_MSG_AUTH_REQ, kSid, ie(7, {1})), 1,
         "CAPF Clnt: No memory for 12 bytes msg."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        newFake();
        toAuth(f());
        secLogCaptureClear();
        CapfTestAlloc::failAt(c.failAt);
        capf_clnt_rx_msg(c.bytes.data(), c.bytes.size());
        CapfTestAlloc::failAt(0);
        EXPECT_EQ(capf_clnt_get_state(), CAPF_ST_RETRY_CAPF);
        EXPECT_EQ(f().statuses.back().status, CAPF_CLNT_SUCCESS);
        EXPECT_EQ(capf_clnt_session()->retryCount, 1);
        EXPECT_TRUE(secLogCaptured(c.log));
        EXPECT_EQ(capf_clnt_session()->rx.hdrCount, 0u);
    }
    newFake();
    toActive(f());
    Bytes endThenMore = cat({frameOf(CAPF_MSG_END_SESSION, kSid, ie(1, {1})),
                             frameOf(CAPF_MSG_STATUS_ENQUIRY, kSid, {})});
    EXPECT_EQ(capf_clnt_rx_msg(endThenMore.data(), endThenMore.size()), CAPF_CLNT_SUCCESS);
    EXPECT_FALSE(capf_clnt_session_exists());
    EXPECT_EQ(sentCount(f(), CAPF_MSG_STATUS), 0);
}

TEST_F(CapfClntTest, TheMachineLogsItsSteps) {
    // Every event and change of state is logged, the authentication's
    // certificate and the end of the session too; the debug-only lines only
    // with the debug flag.
    f().lscCert = kLscCert;
    f().lscKey = kLscKey;
    capf_clnt_start(kDev, nullptr, CAPF_CHOICE_LSC_FIRST, CAPF_INIT_MANUAL);
    EXPECT_TRUE(secLogCaptured("CAPF Clnt: auth using LSC and dev-ID (QDN00A0C9123456)"));
    EXPECT_TRUE(secLogCaptured("CAPF Clnt: FSM event 1(START), state 0(IDLE)"));
    EXPECT_TRUE(secLogCaptured("CAPF Clnt: FSM state 0(IDLE) --> 4(WAIT_SIGN_AUTH)"));
    auto* sig = static_cast<uint8_t*>(capfAlloc(4));
    memset(sig, 1, 4);
    capf_clnt_post_crypto_done(CAPF_CLNT_SUCCESS, 1, sig, 4);
    capf_clnt_post_connected();
    authReq();
    capf_clnt_post_timeout();
    EXPECT_FALSE(secLogCaptured("timeout-after-conn"));
    capf_clnt_set_debug(1);
    capf_clnt_post_timeout();   // RETRY_CAPF: connects again
    capf_clnt_post_connected();
    authReq();
    capf_clnt_post_timeout();
    EXPECT_TRUE(secLogCaptured("CAPF Clnt: timeout-after-conn, send CAPF_MSG_END_SESSION"));
    EXPECT_FALSE(secLogCaptured("active cancel"));
    capf_clnt_post_timeout();
    capf_clnt_post_connected();
    capf_clnt_post_cancel();
    EXPECT_TRUE(secLogCaptured("CAPF Clnt: active cancel, send CAPF_MSG_END_SESSION"));
    EXPECT_TRUE(secLogCaptured("CAPF Clnt: Internal error status 12 (CANCELLED)"));
    EXPECT_TRUE(secLogCaptured("CAPF Clnt: Session ended"));
}

}  // namespace
