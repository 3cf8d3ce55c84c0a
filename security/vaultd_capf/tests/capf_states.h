// Sessions of the CAPF machine brought to each state through its events,
// with the scripted outside of capf_fake.h.
#pragma once

#include "capf_clnt.h"
#include "capf_fake.h"
#include "capf_test_alloc.h"
#include "sec_log.h"
#include "sec_log_capture.h"

#include <gtest/gtest.h>

#include <memory>

constexpr char kDev[] = "QDN00A0C9123456";
constexpr uint32_t kSid = 0x5EED0001;

extern const Bytes kLscCert, kLscKey, kMicCert, kMicKey;
extern const Bytes kData;      // the input of the key operations

int msgTypeOf(int event);      // the received type of an event

using Setup = void (*)(CapfFake& f);
void toIdle(CapfFake& f);
void toIdleLsc(CapfFake& f);    // IDLE, choosing the LSC, which exists
void toConnecting(CapfFake& f);
void toAuth(CapfFake& f);
void toRetry(CapfFake& f);
void toSign(CapfFake& f);
void toActive(CapfFake& f);
void toKey(CapfFake& f);
void toActiveKeys(CapfFake& f); // ACTIVE with 1024-bit keys
void toKeyLost(CapfFake& f);
void toCrypto(CapfFake& f);
void toCryptoPending(CapfFake& f);   // the worker was busy: a copy waits
void spendRetries(CapfFake& f);      // from WAIT_AUTH, back in WAIT_AUTH
void toConnectingSpent(CapfFake& f);
void toAuthSpent(CapfFake& f);
void toActiveSpent(CapfFake& f);
void toKeySpent(CapfFake& f);
void authReq(uint32_t sid = kSid);   // AUTH_REQ with IE 7 = 1

// Each case with a fresh fake and counted buffers; a session left running is
// cancelled, and nothing may be left allocated. Log lines go to the capture.
class CapfMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        CapfTestAlloc::install();
        secLogCaptureClear();
        secLog_setTestSink(secLogCaptureSink);
        secSetSyslog(1);
        secSetInfo(1);
    }
    void TearDown() override {
        if (capf_clnt_session_exists())
            capf_clnt_post_cancel();
        EXPECT_FALSE(capf_clnt_session_exists());
        fake.reset();
        capf_clnt_set_debug(0);
        secSetInfo(0);
        secSetSyslog(0);
        secLog_setTestSink(nullptr);
        EXPECT_EQ(CapfTestAlloc::live(), 0) << "buffers left behind";
        CapfTestAlloc::uninstall();
    }
    CapfFake& f() {
        if (!fake)
            fake = std::make_unique<CapfFake>();
        return *fake;
    }
    // A fresh fake for the next case; a session still running is cancelled.
    void newFake() {
        if (capf_clnt_session_exists())
            capf_clnt_post_cancel();
        fake.reset();   // the old one unhooks itself first
        fake = std::make_unique<CapfFake>();
    }
    std::unique_ptr<CapfFake> fake;
};
