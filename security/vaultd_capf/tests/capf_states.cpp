/*
 * Brings a CAPF session to a wanted state by posting events in the order a real exchange would,
 * with timers, workers and stored credentials played by the fake. Longer paths build on shorter
 * ones: toCrypto runs through toActiveKeys, toKey, toActive, toAuth and toConnecting. A failed
 * ASSERT_EQ returns only from its own helper, so the callers carry on posting.
 */
#include "capf_states.h"

#include <gtest/gtest.h>

// The extern declarations in the header give these const objects external linkage. The two keys
// are equally long and differ only in their fill byte.
const Bytes kLscCert(300, 0xC1), kLscKey(120, 0x1C), kMicCert(400, 0xC2), kMicKey(120, 0x2C);
const Bytes kData{0xDA, 0x7A, 0x00, 0x01};

// Searches from type 1, so 0 can mean that no received type maps to the event.
int msgTypeOf(int event) {
    for (int t = 1; t < kCapfMsgTypeCount; t++)
        if (capf_clnt_msg_event(t) == event)
            return t;
    return 0;
}

// ---- reaching a state ------------------------------------------------------------

void toIdle(CapfFake&) {
    ASSERT_EQ(capf_clnt_new_session(kDev, "", CAPF_CHOICE_NONE, CAPF_INIT_MANUAL),
              CAPF_CLNT_SUCCESS);
}

void toIdleLsc(CapfFake& f) {
    f.lscCert = kLscCert;
    f.lscKey = kLscKey;
    ASSERT_EQ(capf_clnt_new_session(kDev, "", CAPF_CHOICE_LSC_FIRST, CAPF_INIT_MANUAL),
              CAPF_CLNT_SUCCESS);
}

void toConnecting(CapfFake&) {
    ASSERT_EQ(capf_clnt_start(kDev, "", CAPF_CHOICE_NONE, CAPF_INIT_MANUAL), CAPF_CLNT_SUCCESS);
}

void toAuth(CapfFake& f) {
    toConnecting(f);
    capf_clnt_post_connected();
}

void toRetry(CapfFake& f) {
    toAuth(f);
    // 20 lies within 5..60, so it is used instead of the default wait of 10.
    Bytes b = ie(12, u16(20));
    capf_clnt_post_msg(CAPF_MSG_RETRY_LATER, 0, b.data(), b.size());
}

void toSign(CapfFake& f) {
    toIdleLsc(f);
    capf_clnt_post_start();
}

void authReq(uint32_t sid) {
    Bytes b = ie(7, {1});
    capf_clnt_post_msg(CAPF_MSG_AUTH_REQ, sid, b.data(), b.size());
}

void toActive(CapfFake& f) {
    toAuth(f);
    authReq();
}

void toKey(CapfFake& f) {
    toActive(f);
    // Without IE 10 the key size defaults to 1024, which the keys in toActiveKeys match.
    capf_clnt_post_msg(CAPF_MSG_KEY_GEN_REQ, kSid, nullptr, 0);
}

void toActiveKeys(CapfFake& f) {
    toKey(f);
    CapfKeys k = capfFakeKeys(1024);
    f.keyGenRunning = false;
    capf_clnt_post_key(&k);
}

void toKeyLost(CapfFake& f) {
    toKey(f);
    capf_clnt_post_conn_lost();
}

void toCrypto(CapfFake& f) {
    toActiveKeys(f);
    Bytes b = ie(6, kData);
    capf_clnt_post_msg(CAPF_MSG_ENCRYPT_REQ, kSid, b.data(), b.size());
}

void toCryptoPending(CapfFake& f) {
    toActiveKeys(f);
    // Scripted before the request is posted, so that request meets the busy worker.
    f.cryptoResults = {CAPF_CLNT_BUSY};
    Bytes b = ie(6, kData);
    capf_clnt_post_msg(CAPF_MSG_ENCRYPT_REQ, kSid, b.data(), b.size());
}

// Three connection losses, each retried: WAIT_AUTH with the retries spent.
void spendRetries(CapfFake& f) {
    for (int i = 0; i < kCapfMaxRetries; i++) {
        capf_clnt_post_conn_lost();
        f.expire();
        capf_clnt_post_connected();
    }
}

void toConnectingSpent(CapfFake& f) {
    toAuth(f);
    for (int i = 0; i < kCapfMaxRetries; i++) {
        capf_clnt_post_conn_lost();
        f.expire();
        // The last round stops after the timer: with three retries, only the first two reconnect.
        if (i < kCapfMaxRetries - 1)
            capf_clnt_post_connected();
    }
}

void toAuthSpent(CapfFake& f) {
    toAuth(f);
    spendRetries(f);
}

void toActiveSpent(CapfFake& f) {
    toAuthSpent(f);
    authReq();
}

void toKeySpent(CapfFake& f) {
    toActiveSpent(f);
    capf_clnt_post_msg(CAPF_MSG_KEY_GEN_REQ, kSid, nullptr, 0);
}
