#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "lsc_fixture.h"
#include "sec_req.h"

using lscfix::Bytes;
using lscfix::exists;
using lscfix::files;

namespace {

int acceptServer(SecKitTls*, SecKitCert* const* chain, int count, int*) {
    return chain && count > 0 ? 1 : 0;
}

class ResTls : public lscfix::Roots {
protected:
    void SetUp() override {
        Roots::SetUp();
        char tmpl[] = "/tmp/vaultd_tls_srv.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        srvDir_ = tmpl;
        ASSERT_TRUE(kitpeers::pki("cert " + srvDir_ + "/srv --subject '/CN=call server'"));
    }
    void TearDown() override {
        secKit_tlsFree(tls_);
        if (fd_ >= 0)
            close(fd_);
        server_.stop();
        kitpeers::run("rm -rf " + kitpeers::quote(srvDir_));
        Roots::TearDown();
    }

    // A handshake from vaultd's TLS context with the identity a client proxy
    // would take (the LSC, else the MIC) to s_server asking for a client certificate.
    int handshake() {
        const std::vector<std::string> args = {
            "-cert", srvDir_ + "/srv.pem", "-key", srvDir_ + "/srv.key.pem", "-Verify", "1",
            "-tls1_2", "-naccept", "1"};
        if (!server_.start(args, srvDir_ + "/s_server.log"))
            return -100;
        tls_ = secKit_tlsNew(secRes_tlsCtx());
        fd_ = kitpeers::connectLoopback(server_.port());
        if (!tls_ || fd_ < 0 || secKit_tlsSetFd(tls_, fd_) != 0)
            return -101;
        SecKitCert* cert = nullptr;
        SecKitPkey* key = nullptr;
        if (secRes_identity(SEC_ID_LSC, &cert, &key) != 0 &&
            secRes_identity(SEC_ID_MIC, &cert, &key) != 0)
            return -102;
        const int used = secKit_tlsUseIdentity(tls_, cert, key);
        secKit_certFree(cert);
        secKit_pkeyFree(key);
        if (used != 0)
            return -103;
        const int rc = secKit_tlsConnect(tls_);
        if (rc == 1)
            secKit_tlsWrite(tls_, "x\n", 2);
        return rc;
    }

    std::string srvDir_;
    kitpeers::SServer server_;
    SecKitTls* tls_ = nullptr;
    int fd_ = -1;
};

TEST_F(ResTls, AClientOfTheContextPresentsTheLscWhenThereIsOneElseTheMic) {
    // With a hook that accepts the server, s_server reads the LSC's subject
    // when an LSC is stored, and the MIC's when only the MIC is there.
    struct Case {
        const char* name;
        bool withLsc;
        const char* subject;
    } cases[] = {
        {"MIC and LSC", true, "subject=CN = SEP0011AA, OU = LSC, O = Example"},
        {"MIC alone", false, "subject=CN = SEP0011MIC, OU = MIC, O = Example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kitpeers::run("rm -f " + lsc("*"));
        plantMic(files().micCert, files().micKey);
        if (c.withLsc)
            plantLsc(files().certA, files().keyA);
        ASSERT_EQ(initResources(), 0);
        secRes_setHooks(SecResHooks{.verifyServer = acceptServer});
        ASSERT_EQ(handshake(), 1) << server_.output();
        ASSERT_TRUE(server_.waitFor("subject=")) << server_.output();
        EXPECT_NE(server_.output().find(c.subject), std::string::npos) << server_.output();
        secKit_tlsFree(tls_);
        tls_ = nullptr;
        close(fd_);
        fd_ = -1;
        server_.stop();
    }
}

TEST_F(ResTls, WithoutACertificateCheckEveryServerIsRefused) {
    // Until a check is filled in, the handshake ends at the server's
    // certificate: the server never sees the client's.
    plantMic(files().micCert, files().micKey);
    ASSERT_EQ(initResources(), 0);
    EXPECT_EQ(handshake(), 0);
    EXPECT_TRUE(secLogCaptured("no server certificate check built in: refusing the server"));
    server_.stop();
    EXPECT_EQ(server_.output().find("subject="), std::string::npos) << server_.output();
    print_ssl_lib_err("handshake");
    EXPECT_TRUE(secLogCaptured("** ssl lib err ** : lib:20/func:0/reason:134"));
}

TEST_F(ResTls, StartUpAppliesTheCipherListOrEndsWith10001) {
    // A cipher list the kit takes is applied; one it takes nothing of ends
    // the start with 10001 and the line naming it.
    secRes_setCipherList("AES128-SHA");
    EXPECT_EQ(initResources(), 0);
    ASSERT_NE(secRes_tlsCtx(), nullptr);
    EXPECT_EQ(secRes_sslCtx(), nullptr);
    secRes_setCipherList("NOT-A-SUITE:ALSO-NOT");
    EXPECT_EQ(initResources(), 10001);
    EXPECT_TRUE(secLogCaptured(
        "failed to apply supplied ciphers for TLS <NOT-A-SUITE:ALSO-NOT>, err "));
    EXPECT_TRUE(secLogCaptured("** ssl lib err ** : lib:20/func:0/reason:"));
    EXPECT_EQ(secRes_tlsCtx(), nullptr);
}

TEST_F(ResTls, StartUpWithNeitherIdentityGoesOnAndSaysSo) {
    // Without MIC and LSC the start succeeds with the line that says neither is there.
    EXPECT_EQ(initResources(), 0);
    EXPECT_TRUE(secLogCaptured("** don't have MIC or LSC cert+pkey"));
    EXPECT_EQ(secRes_micPresent(), 0);
    plantMic(files().micCert, files().micKey);
    secLogCaptureClear();
    EXPECT_EQ(initResources(), 0);
    EXPECT_FALSE(secLogCaptured("** don't have MIC or LSC cert+pkey"));
    EXPECT_EQ(secRes_micPresent(), 1);
}

int gFlushes = 0;
void countFlush() { ++gFlushes; }

TEST_F(ResTls, AModeChangeFlushesTheSessionCacheAndTheSameModeDoesNot) {
    // The default flush deletes the cache file on a change of mode; a filled
    // hook replaces it.
    ASSERT_EQ(initResources(), 0);
    ctlStateSet(CTL_STATE_INSTALLED);
    ASSERT_TRUE(kitpeers::writeFile(cache(), Bytes{1}));
    ASSERT_EQ(setSecMode(SEC_MODE_AUTH), 0);
    EXPECT_FALSE(exists(cache()));
    ASSERT_TRUE(kitpeers::writeFile(cache(), Bytes{1}));
    ASSERT_EQ(setSecMode(SEC_MODE_AUTH), 0);
    EXPECT_TRUE(exists(cache()));
    gFlushes = 0;
    secRes_setHooks(SecResHooks{.flushSessionCache = countFlush});
    ASSERT_EQ(setSecMode(SEC_MODE_ENCR), 0);
    EXPECT_EQ(gFlushes, 1);
    EXPECT_TRUE(exists(cache()));
    // Another module filling its own slot leaves this one as it is.
    secRes_setHooks(SecResHooks{.verifyServer = acceptServer});
    ASSERT_EQ(setSecMode(SEC_MODE_AUTH), 0);
    EXPECT_EQ(gFlushes, 2);
    ctlStateSet(CTL_STATE_NONE);
    resetSecMode();
}

}  // namespace
