#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <unistd.h>

#include "kit_peers.h"
#include "sec_kit.h"

using kitpeers::Bytes;

namespace {

std::atomic<int> gVerifyCalls{0};
std::atomic<int> gChainCount{0};
std::string gLastState;  // written by the state hook, on the test's own thread

int acceptAll(SecKitTls*, SecKitCert* const* chain, int count, int*) {
    ++gVerifyCalls;
    gChainCount = count;
    return chain && count > 0 && chain[0] ? 1 : 0;
}

int refuseAll(SecKitTls*, SecKitCert* const*, int count, int* alert) {
    ++gVerifyCalls;
    gChainCount = count;
    *alert = 42;
    return 0;
}

// The kit reports each state it has finished as it moves to the next.
void noteState(const SecKitTls* tls, int where, int) {
    if (where & kSecKitTlsLoop)
        gLastState = secKit_tlsStateName(tls);
}

class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/seckit_tls.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_TRUE(kitpeers::pki("cert " + at("srv") + " --subject '/CN=server'"));
        ASSERT_TRUE(kitpeers::pki("cert " + at("phone") + " "
                                  "--subject '/CN=SEP0011/OU=Phones/O=Example'"));
    }
    static void TearDownTestSuite() { kitpeers::run("rm -rf " + kitpeers::quote(dir_)); }
    static std::string at(const std::string& name) { return dir_ + "/" + name; }

    void SetUp() override {
        gVerifyCalls = 0;
        gChainCount = 0;
        gLastState.clear();
        secKit_errClear();
    }
    void TearDown() override {
        secKit_tlsFree(tls_);
        secKit_tlsCtxFree(ctx_);
        if (fd_ >= 0)
            close(fd_);
        server_.stop();
    }

    // A server with extra arguments, then a connection of a new client context.
    void connectTo(const std::vector<std::string>& extra, SecKitVerifyFn verify,
                   const char* ciphers = nullptr) {
        std::vector<std::string> args = {"-cert", at("srv.pem"), "-key", at("srv.key.pem"),
                                         "-naccept", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server_.start(args, at("s_server.log")));
        ctx_ = secKit_tlsClientCtxNew(nullptr, verify, noteState);
        ASSERT_NE(ctx_, nullptr);
        if (ciphers) {
            ASSERT_EQ(secKit_tlsCtxSetCiphers(ctx_, ciphers), 0);
        }
        tls_ = secKit_tlsNew(ctx_);
        ASSERT_NE(tls_, nullptr);
        fd_ = kitpeers::connectLoopback(server_.port());
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(secKit_tlsSetFd(tls_, fd_), 0);
    }

    void useIdentity(const std::string& name) {
        const Bytes c = kitpeers::readFile(at(name + ".der"));
        const Bytes k = kitpeers::readFile(at(name + ".key.pkcs1.der"));
        SecKitCert* cert = secKit_certFromDer(nullptr, c.data(), c.size());
        SecKitPkey* key = secKit_pkeyFromRsaDer(nullptr, k.data(), k.size());
        ASSERT_EQ(secKit_tlsUseIdentity(tls_, cert, key), 0);
        secKit_certFree(cert);  // the connection keeps its own references
        secKit_pkeyFree(key);
    }

    static std::string dir_;
    kitpeers::SServer server_;
    SecKitTlsCtx* ctx_ = nullptr;
    SecKitTls* tls_ = nullptr;
    int fd_ = -1;
};
std::string Tls::dir_;

TEST_F(Tls, TheClientContextSpeaksTls10To12WithoutTicketsOrLegacyRenegotiation) {
    // The context's versions, options and verification are the fixed ones.
    SecKitTlsCtx* ctx = secKit_tlsClientCtxNew(nullptr, acceptAll, nullptr);
    ASSERT_NE(ctx, nullptr);
    SecKitTlsCtxInfo info{};
    ASSERT_EQ(secKit_tlsCtxInfo(ctx, &info), 0);
    EXPECT_EQ(info.minVersion, 0x0301);
    EXPECT_EQ(info.maxVersion, 0x0303);
    EXPECT_EQ(info.securityLevel, 0);
    EXPECT_EQ(info.bugWorkarounds, 1);
    EXPECT_EQ(info.sessionTickets, 0);
    EXPECT_EQ(info.legacyRenegotiation, 0);
    EXPECT_EQ(info.extendedMasterSecret, 1);
    EXPECT_EQ(info.verifyPeer, 1);
    EXPECT_EQ(secKit_tlsCtxSetCiphers(ctx, "NO-SUCH-SUITE"), 1);
    EXPECT_EQ(secKit_tlsCtxSetCiphers(ctx, "AES128-SHA:AES256-SHA"), 0);
    secKit_tlsCtxFree(ctx);
    EXPECT_EQ(secKit_tlsClientCtxNew(nullptr, nullptr, nullptr), nullptr);
}

TEST_F(Tls, AnAcceptedServerSeesTheClientsIdentity) {
    // With a hook that accepts, the handshake completes over TLS 1.2 with the
    // extended master secret, and s_server prints the client certificate's subject.
    connectTo({"-Verify", "1", "-tls1_2"}, acceptAll);
    useIdentity("phone");
    ASSERT_EQ(secKit_tlsConnect(tls_), 1) << server_.output();
    EXPECT_EQ(gVerifyCalls.load(), 1);
    EXPECT_EQ(gChainCount.load(), 1);
    EXPECT_EQ(std::string(secKit_tlsVersionName(tls_)), "TLSv1.2");
    EXPECT_EQ(secKit_tlsUsedExtendedMasterSecret(tls_), 1);
    const char msg[] = "hello\n";
    EXPECT_EQ(secKit_tlsWrite(tls_, msg, sizeof msg - 1), 6);
    ASSERT_TRUE(server_.waitFor("hello")) << server_.output();
    EXPECT_NE(server_.output().find("subject=CN = SEP0011, OU = Phones, O = Example"),
              std::string::npos)
        << server_.output();
}

TEST_F(Tls, AServerSpeakingOnlyTls10StillGetsIt) {
    // A TLS 1.0-only server is reached with TLS 1.0 and the suite asked for.
    connectTo({"-tls1", "-cipher", "ALL@SECLEVEL=0"}, acceptAll, "AES128-SHA");
    ASSERT_EQ(secKit_tlsConnect(tls_), 1) << server_.output();
    EXPECT_EQ(std::string(secKit_tlsVersionName(tls_)), "TLSv1");
    EXPECT_EQ(std::string(secKit_tlsCipherName(tls_)), "AES128-SHA");
}

TEST_F(Tls, ARefusingHookEndsTheHandshakeAtTheServersCertificate) {
    // A hook that refuses ends the handshake at the server's certificate:
    // nothing after the server's hello completes, the kit reports a failed
    // verification and the server never gets to see a client certificate.
    connectTo({"-Verify", "1", "-tls1_2"}, refuseAll);
    useIdentity("phone");
    EXPECT_EQ(secKit_tlsConnect(tls_), 0);
    EXPECT_EQ(gVerifyCalls.load(), 1);
    EXPECT_EQ(gLastState, "SSLv3/TLS read server hello");
    const uint32_t e = secKit_errGet();
    EXPECT_EQ(secKit_errLib(e), 20u);      // the TLS library
    EXPECT_EQ(secKit_errReason(e), 134u);  // certificate verify failed
    server_.stop();
    EXPECT_EQ(server_.output().find("Client certificate"), std::string::npos);
}

TEST_F(Tls, AMissingOrWrongIdentityIsRefusedWithItsStep) {
    // A missing certificate, a missing key and a key of another certificate
    // are refused with their own results.
    ctx_ = secKit_tlsClientCtxNew(nullptr, acceptAll, nullptr);
    tls_ = secKit_tlsNew(ctx_);
    ASSERT_NE(tls_, nullptr);
    const Bytes c = kitpeers::readFile(at("phone.der"));
    const Bytes k = kitpeers::readFile(at("srv.key.pkcs1.der"));
    SecKitCert* cert = secKit_certFromDer(nullptr, c.data(), c.size());
    SecKitPkey* other = secKit_pkeyFromRsaDer(nullptr, k.data(), k.size());
    EXPECT_EQ(secKit_tlsUseIdentity(tls_, nullptr, other), 1);
    EXPECT_EQ(secKit_tlsUseIdentity(tls_, cert, nullptr), 2);
    EXPECT_EQ(secKit_tlsUseIdentity(tls_, cert, other), 3);
    secKit_certFree(cert);
    secKit_pkeyFree(other);
    secKit_errClear();
}

}  // namespace
