// The SCEP request: its logic on the virtual clock over a scripted exchange,
// and whole enrolments against Debian's scepserver on loopback (the request
// it saw read back with openssl).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "certs_status.h"
#include "encfile.h"
#include "gc_acquire.h"
#include "gc_common.h"
#include "gc_config.h"
#include "gc_extn.h"
#include "gc_http.h"
#include "gc_init.h"
#include "gc_key.h"
#include "gc_verify.h"
#include "gc_test_tree.h"
#include "kit_peers.h"
#include "product_settings.h"
#include "sec_kit.h"

using kitpeers::quote;
using kitpeers::run;

namespace {

// A port no one listens on now, for the server to take.
int freePort() {
    // The zeroed sin_port asks the kernel to choose a port, and getsockname reads the choice back.
    // The socket is closed before the return so that the server can bind the same number. A failed
    // step leaves -1, which startServer's ASSERT_GT stops on.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// The virtual clock: fakeSleep returns at once, notes the wait and moves gNowMs on by it. The time
// between two scripted requests is therefore exactly the sum of the waits asked for in between,
// and a row with five 5 s waits takes no real time.
int64_t gNowMs = 0;
std::vector<int64_t> gSleeps;
int64_t fakeNow() { return gNowMs; }
void fakeSleep(int64_t ms) {
    gSleeps.push_back(ms);
    gNowMs += ms;
}
const GcClock kVirtual = {fakeNow, fakeSleep};

// The scripted exchange: one step per request.
struct Step {
    int status;     // 0: an answer
    int pkiStatus;  // 0 grant, 2 rejected, 3 waiting
    int failInfo;
};
// scripted() receives only the request and the answer, so its script, counters and certificate
// live at file scope. RequestLogicTable resets the script, count and times before each row.
std::vector<Step> gScript;
size_t gRequests = 0;
std::vector<int64_t> gRequestTimes;
SecKitCert* gGrant = nullptr;
int scripted(const GcScepRequest* req, GcScepAnswer* out) {
    EXPECT_FALSE(req->prot->message.empty());
    gRequestTimes.push_back(gNowMs);
    // Past the end of the script the step is a network failure instead of a read beyond the
    // vector. A surplus request still raises gRequests, so the row's request count shows it.
    const Step s = gRequests < gScript.size() ? gScript[gRequests] : Step{kGcErrNetwork, 0, 0};
    ++gRequests;
    if (s.status != 0)
        return s.status;
    out->pkiStatus = s.pkiStatus;
    out->failInfo = s.failInfo;
    // The answer gets a reference from secKit_certRef, not gGrant itself: several rows grant the
    // same certificate, and the fixture keeps its own pointer until TearDown.
    out->cert = s.pkiStatus == 0 ? secKit_certRef(gGrant) : nullptr;
    return 0;
}

// The tests' common ground: a GcTree with cfg_ filled in and app_ marked ready and configured by
// hand, so that a test can call the key, name and request functions without GC_initialize and
// GC_configure. A test either scripts the exchange, starts a scepserver child, or points caUrl at
// a socket of its own.
class GcAcquire : public gctest::GcTree {
protected:
    GcAcquire() { settings_ = "obtaincred.ca.timeoutSec=10\n"; }
    void SetUp() override {
        GcTree::SetUp();
        GC_setGuiPoster([](const char*) { return 0; });
        treeConfig(&cfg_);
        app_.lib = secKit_libNew();
        app_.libReady = app_.configured = 1;
    }
    // The server is stopped and the hooks are cleared first, so that no script, clock or poster of
    // this test reaches the next one. gGrant outlives the fixture object and is nulled after the
    // free, since the next TearDown frees it again. The tree itself goes last.
    void TearDown() override {
        stopServer();
        GC_setGuiPoster(nullptr);
        GC_setScepExchange(nullptr);
        GC_setClock(nullptr);
        secKit_certFree(gGrant);
        gGrant = nullptr;
        GC_cleanup(&app_);
        GcTree::TearDown();
    }
    std::string certs(const std::string& n) const { return cfg_.baseDir + std::string("/certs/") + n; }
    // Key, name and extension files, as the enrolment makes them before the request.
    void makeTree() {
        // A failed ASSERT in this helper, or in startServer, returns from the helper only: the
        // test is marked failed, but its body goes on with the next statement.
        ASSERT_EQ(GC_genKey(&cfg_, &app_), 0);
        GC_name n;
        GC_initName(&n);
        ASSERT_EQ(GC_setName(&cfg_, &n), 0);
        ASSERT_EQ(GC_createName(&cfg_, &app_, &n), 0);
        GC_crtExtn e;
        ASSERT_EQ(GC_initCrtExtn(&e), 0);
        ASSERT_EQ(GC_setCrtExtnDefaults(&cfg_, &e), 0);
        ASSERT_EQ(GC_createCrtExtn(&cfg_, &app_, &e), 0);
    }
    // Debian's scepserver on 127.0.0.1, its CSR verifier saving each request.
    void startServer(const std::string& challenge) {
        const std::string depot = at("depot");
        // The CA, the saver script and the csrs directory are made only when the depot is absent,
        // so a second start on the same tree would keep the CA and the requests already saved.
        if (access(depot.c_str(), F_OK) != 0) {
            int rc = -1;
            const std::string out = run("scepserver ca -init -depot " + quote(depot) +
                                        " -keySize 2048 -organization Varlo 2>&1", &rc);
            ASSERT_EQ(rc, 0) << out;
            const std::string saver = at("savecsr.sh");
            FILE* f = fopen(saver.c_str(), "w");
            ASSERT_NE(f, nullptr);
            // The script counts the files in csrs before it writes its own, so the first request
            // becomes csr.0.der and the next csr.1.der. It takes the request from standard input,
            // and its exit status 0 lets the server go on.
            fprintf(f, "#!/bin/sh\nn=$(ls %s | wc -l)\ncat > %s/csr.$n.der\nexit 0\n",
                    quote(at("csrs")).c_str(), quote(at("csrs")).c_str());
            fclose(f);
            ASSERT_EQ(chmod(saver.c_str(), 0755), 0);
            ASSERT_EQ(mkdir(at("csrs").c_str(), 0755), 0);
        }
        port_ = freePort();
        ASSERT_GT(port_, 0);
        const std::string serverLog = at("scepserver.log");
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        // The child leaves only by exec or _exit, so the test program's atexit handlers and
        // buffered output are not run a second time. Status 126 means the log could not be opened,
        // 127 that scepserver could not be started. Both streams append to one log, so neither
        // overwrites the other.
        if (pid_ == 0) {
            const std::string p = std::to_string(port_), ver = at("savecsr.sh");
            if (!freopen(serverLog.c_str(), "a", stdout) || !freopen(serverLog.c_str(), "a", stderr))
                _exit(126);
            execlp("scepserver", "scepserver", "-depot", depot.c_str(), "-port", p.c_str(),
                   "-challenge", challenge.c_str(), "-csrverifierexec", ver.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        snprintf(cfg_.caUrl, sizeof cfg_.caUrl, "http://127.0.0.1:%d/scep", port_);
        // Up to 100 tries with 100 ms between them, about 10 s of waiting when the port refuses at
        // once. The first 200 answer also supplies the CA certificate, written as the configured
        // root file, so the requests that follow are made for this depot's CA.
        for (int i = 0; i < 100; ++i) {
            GcHttpAnswer a{};
            if (GC_httpGet(std::string(cfg_.caUrl) + "?operation=GetCACert&message=keon", "", 2, &a) == 0 &&
                a.status == 200) {
                std::vector<std::vector<unsigned char>> ders;
                ASSERT_EQ(GC_caCertsFromAnswer(a, app_.lib, &ders), 0);
                ASSERT_EQ(ders.size(), 1u);
                ASSERT_TRUE(kitpeers::writeFile(certs(cfg_.caRootCertFile), ders[0]));
                return;
            }
            usleep(100000);
        }
        FAIL() << "scepserver did not answer";
    }
    void stopServer() {
        // The guard matters: kill with -1 would signal every process it may, and with 0 the whole
        // process group. waitpid reaps the child, and the reset to -1 makes a second call do
        // nothing.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    GC_config cfg_;
    GC_app app_{};
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace

// The request logic on the virtual clock: WAITING polls 5 s apart, bounded; failures retried twice; a refusal is 1800 at once.
TEST_F(GcAcquire, RequestLogicTable) {
    makeTree();
    ASSERT_TRUE(kitpeers::pki("cert " + quote(at("ca")) + " --subject '/O=Varlo/CN=Varlo Root CA' --ca --bits 1024"));
    ASSERT_TRUE(kitpeers::writeFile(certs(cfg_.caRootCertFile), kitpeers::readFile(at("ca.der"))));
    // The granted certificate is issued over the key makeTree has just generated and with the
    // configured CN, so it fits this tree in both key and name. That is why makeTree has to come
    // first.
    exportKey(cfg_, at("phone"));
    ASSERT_TRUE(kitpeers::pki("cert " + quote(at("granted")) + " --subject '/CN=" +
                              std::string(cfg_.subjectText[GC_SUBJ_CN]) + "' --key " + quote(at("phone")) +
                              " --issuer " + quote(at("ca"))));
    const kitpeers::Bytes der = kitpeers::readFile(at("granted.der"));
    gGrant = secKit_certFromDer(app_.lib, der.data(), der.size());
    ASSERT_NE(gGrant, nullptr);
    GC_setClock(&kVirtual);
    GC_setScepExchange(scripted);
    const Step W{0, 3, -1}, G{0, 0, -1}, N{kGcErrNetwork, 0, 0}, C{kGcErrScepCheck, 0, 0}, R{0, 2, 2};
    struct Row {
        const char* name;
        std::vector<Step> script;
        int want;
        size_t requests;
        size_t sleeps;
        const char* line;
    };
    // Sleeps are one fewer than requests, as nothing waits after the last answer. Six WAITINGs are
    // the first request and five retries: 6 requests, 5 sleeps, 25 s of virtual time. In the row
    // with the fresh count one failure is followed by five WAITINGs and a grant, 7 requests in
    // all; had the failure used up one of the five polls, the fifth WAITING would have ended it.
    const std::vector<Row> rows = {
        {"a grant", {G}, 0, 1, 0, "GC_acquireCert: operation SUCCESS"},
        {"two WAITINGs then a grant", {W, W, G}, 0, 3, 2, "GC_acquireCert: PKI_STATUS_WAITING, retry 4 more times"},
        {"five WAITINGs then a grant", {W, W, W, W, W, G}, 0, 6, 5, "GC_acquireCert: certificate returned"},
        {"six WAITINGs", {W, W, W, W, W, W}, kGcErrNoCert, 6, 5,
         "GC_acquireCert: PKI_STATUS_WAITING retried 5 times, give up"},
        {"three network failures", {N, N, N}, kGcErrNetwork, 3, 2, "GC_acquireCert: failure, retried 2 times, give up"},
        {"1920 retried", {C, G}, 0, 2, 1, "GC_acquireCert: failed, retry 2 more times"},
        {"a failure, then WAITING with a fresh count", {N, W, W, W, W, W, G}, 0, 7, 6, "GC_acquireCert: operation SUCCESS"},
        {"REJECTED", {R}, kGcErrNoCert, 1, 0, "GC_printPkiStatus: PKI_STATUS_REJECTED, failInfo: PKI_FAIL_BAD_REQUEST"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        gScript = r.script;
        gRequests = 0;
        gSleeps.clear();
        gRequestTimes.clear();
        gNowMs = 1000000;
        // A grant from an earlier row leaves phone.crt behind; without the unlink the check that
        // the file exists exactly when 0 is returned would fail in the rows that end in an error.
        unlink(certs("phone.crt").c_str());
        // Only the log written after this point is searched. The log grows over all rows, and an
        // "operation SUCCESS" of the first row would otherwise satisfy a later one.
        const size_t before = logText().size();
        EXPECT_EQ(GC_acquireCert(&cfg_, &app_), r.want);
        const std::string log = logText().substr(before);
        EXPECT_EQ(gRequests, r.requests);
        // One comparison covers both the number of waits and the length of each: a row with 2
        // sleeps must have recorded exactly {5000, 5000}.
        EXPECT_EQ(gSleeps, std::vector<int64_t>(r.sleeps, 5000));
        for (size_t i = 1; i < gRequestTimes.size(); ++i) EXPECT_EQ(gRequestTimes[i] - gRequestTimes[i - 1], 5000);
        EXPECT_NE(log.find(r.line), std::string::npos) << log;
        EXPECT_EQ(access(certs("phone.crt").c_str(), F_OK) == 0, r.want == 0);
        // The self-signed file is there whatever the CA said.
        struct stat st {};
        ASSERT_EQ(stat(certs("phone.crt.self").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0444u);
        if (r.want == 0) {
            ASSERT_NE(app_.phoneCert, nullptr);
            EXPECT_EQ(secKit_certSameDer(app_.phoneCert, gGrant), 1);
        }
    }
    // The CertRep checks themselves: arbitrary bytes are no CertRep.
    GC_pkInfo info;
    ASSERT_EQ(GC_loadPKinfo(&cfg_, &app_, &info), 0);
    GC_pkiProtect prot{};
    ASSERT_EQ(GC_InitializePkiProtectInfo(&cfg_, &app_, &info, &prot), 0);
    const GcScepRequest req{&cfg_, &app_, &info, &prot, 1};
    GcScepAnswer ans{};
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    EXPECT_EQ(GC_scepCheckAnswer(&req, junk, sizeof junk, &ans), kGcErrScepCheck);
    GC_freePkiProtect(&prot);
    GC_freePKinfo(&info);
}

// Against scepserver: the request it saw verifies with the subject, the challenge and our extensions; the granted certificate and the self-signed one verify; so does the installation.
TEST_F(GcAcquire, EnrolsWithScepserver) {
    // The server comes first because it sets caUrl and writes the root certificate that the
    // request is then made with. The challenge given here must equal the scepChallenge set below.
    startServer("FCH1234ABCD");
    makeTree();
    snprintf(cfg_.scepChallenge, sizeof cfg_.scepChallenge, "FCH1234ABCD");
    ASSERT_EQ(GC_acquireCert(&cfg_, &app_), 0) << logText();
    const std::string csr = at("csrs/csr.0.der");
    int rc = -1;
    const std::string req = run("openssl req -inform DER -in " + quote(csr) + " -verify -noout -text 2>&1", &rc);
    EXPECT_EQ(rc, 0) << req;
    EXPECT_NE(req.find("verify OK"), std::string::npos) << req;
    EXPECT_NE(req.find("CN = " + std::string(cfg_.subjectText[GC_SUBJ_CN])), std::string::npos) << req;
    EXPECT_NE(req.find("challengePassword        :FCH1234ABCD"), std::string::npos) << req;
    EXPECT_NE(req.find("sha1WithRSAEncryption"), std::string::npos);
    // The newline after the name pins the end of the URI, so a longer one that merely starts with
    // the CN does not match.
    EXPECT_NE(req.find("URI:" + std::string(cfg_.subjectText[GC_SUBJ_CN]) + "\n"), std::string::npos) << req;
    EXPECT_NE(req.find("TLS Web Server Authentication, TLS Web Client Authentication, IPSec End System"),
              std::string::npos) << req;
    // The request's extensions are exactly the extension file's.
    const std::string file = cfg_.baseDir + std::string("/misc/phone_extn.ber");
    const kitpeers::Bytes ext = kitpeers::readFile(file), der = kitpeers::readFile(csr);
    // The extension file has to occur in the DER of the request as one unbroken run of bytes;
    // search returns der.end() when it does not.
    EXPECT_NE(std::search(der.begin(), der.end(), ext.begin(), ext.end()), der.end());

    const std::string ca = at("depot/ca.pem");
    const std::string phone = at("phone.pem"), self = at("self.pem");
    run("openssl x509 -inform DER -in " + quote(certs("phone.crt")) + " -out " + quote(phone));
    run("openssl x509 -inform DER -in " + quote(certs("phone.crt.self")) + " -out " + quote(self));
    const std::string v = run("openssl verify -CAfile " + quote(ca) + " " + quote(phone) + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << v;
    // By default openssl verify does not check the signature of a self-signed certificate that is
    // itself the trust anchor. With -check_ss_sig it does; without it this step would say nothing
    // about the signature.
    const std::string s = run("openssl verify -check_ss_sig -CAfile " + quote(self) + " " + quote(self) + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << s;
    EXPECT_NE(run("openssl x509 -in " + quote(self) + " -noout -serial"), std::string());
    EXPECT_EQ(run("openssl x509 -in " + quote(self) + " -noout -serial"), "serial=00\n");
    EXPECT_EQ(GC_verifyInstall(&cfg_, &app_), 0) << logText();
}

// hashType 1: the request, the self-signed certificate and the PKCSReq's signature all use MD5 (scepserver, built on Go's X.509, refuses MD5 signatures).
TEST_F(GcAcquire, Md5Request) {
    // The CA is made locally here, not by a server, so the test holds its private key and can open
    // the envelope further down.
    ASSERT_TRUE(kitpeers::pki("cert " + quote(at("ca")) + " --subject '/O=Varlo/CN=Varlo Root CA' --ca --bits 1024"));
    ASSERT_TRUE(kitpeers::writeFile(certs(cfg_.caRootCertFile), kitpeers::readFile(at("ca.der"))));
    makeTree();
    cfg_.hashType = 1;
    snprintf(cfg_.scepChallenge, sizeof cfg_.scepChallenge, "FCH1234ABCD");
    GC_pkInfo info;
    ASSERT_EQ(GC_loadPKinfo(&cfg_, &app_, &info), 0);
    GC_pkiProtect prot{};
    // This builds the request, the self-signed certificate and the signed message without sending
    // them, so each can be written to a file and examined with openssl.
    ASSERT_EQ(GC_InitializePkiProtectInfo(&cfg_, &app_, &info, &prot), 0);
    EXPECT_NE(logText().find("GC_acquireCert: phone's signing alg is <MD5 with RSA encr>"), std::string::npos);
    ASSERT_TRUE(kitpeers::writeFile(at("csr.der"), prot.csr));
    ASSERT_TRUE(kitpeers::writeFile(at("req.p7"), prot.message));
    int rc = -1;
    const std::string req = run("openssl req -inform DER -in " + quote(at("csr.der")) + " -verify -noout -text 2>&1", &rc);
    EXPECT_EQ(rc, 0) << req;
    EXPECT_NE(req.find("Signature Algorithm: md5WithRSAEncryption"), std::string::npos) << req;
    unsigned char* d = nullptr;
    size_t n = 0;
    ASSERT_EQ(secKit_certToDer(prot.self, &d, &n), 0);
    ASSERT_TRUE(kitpeers::writeFile(at("self.der"), kitpeers::Bytes(d, d + n)));
    secKit_clearFree(d, n);
    EXPECT_NE(run("openssl x509 -inform DER -in " + quote(at("self.der")) + " -noout -text").find("md5WithRSAEncryption"),
              std::string::npos);
    // The PKCSReq: signed with MD5 by the self-signed certificate, an envelope to the CA in 3DES.
    const std::string p7 = run("openssl cms -cmsout -print -inform DER -in " + quote(at("req.p7")));
    EXPECT_NE(p7.find("algorithm: md5"), std::string::npos) << p7;
    // -noverify skips only the chain of the signer, which is self-signed and known to no CA; the
    // signature is still checked against the certificate in the message. The signed content, the
    // envelope, goes to env.der.
    const std::string v = run("openssl cms -verify -inform DER -in " + quote(at("req.p7")) + " -noverify -binary -out " +
                              quote(at("env.der")) + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << v;
    const std::string env = run("openssl cms -cmsout -print -inform DER -in " + quote(at("env.der")));
    EXPECT_NE(env.find("des-ede3-cbc"), std::string::npos) << env;
    run("openssl cms -decrypt -inform DER -in " + quote(at("env.der")) + " -recip " + quote(at("ca.pem")) +
        " -inkey " + quote(at("ca.key.pem")) + " -binary -out " + quote(at("inner.der")) + " 2>&1", &rc);
    EXPECT_EQ(rc, 0);
    // Both layers are off now: the signed message gave the envelope, and the CA's key opened it.
    // What remains must be the request byte for byte.
    EXPECT_EQ(kitpeers::readFile(at("inner.der")), prot.csr);
    GC_freePkiProtect(&prot);
    GC_freePKinfo(&info);
}

// A wrong challenge: scepserver refuses with badRequest, which is 1800 at once.
TEST_F(GcAcquire, WrongChallengeRefused) {
    startServer("FCH1234ABCD");
    makeTree();
    // Differs from the challenge the server was started with, and is a word that the log search at
    // the end can look for.
    snprintf(cfg_.scepChallenge, sizeof cfg_.scepChallenge, "wrong");
    EXPECT_EQ(GC_acquireCert(&cfg_, &app_), kGcErrNoCert);
    const std::string log = logText();
    EXPECT_NE(log.find("PKI_STATUS_REJECTED, failInfo: PKI_FAIL_BAD_REQUEST"), std::string::npos) << log;
    EXPECT_NE(log.find("GC_acquireCert: certificate not returned"), std::string::npos);
    EXPECT_EQ(access(certs("phone.crt").c_str(), F_OK), -1);
    EXPECT_EQ(log.find("wrong"), std::string::npos);  // the challenge is never logged
}

// The records' set-up and completion: defaults, then the check, the name slots and the extension defaults; a refused configuration stops at the check.
TEST_F(GcAcquire, InitializeAndConfigure) {
    GC_config c;
    GC_app a;
    GC_name n;
    GC_crtExtn e;
    // The flags move in two stages, and not alike for both records. GC_initialize leaves the name
    // configured but the extensions only ready; GC_configure then makes the name ready and the
    // extensions configured, and sets the application's own flag.
    ASSERT_EQ(GC_initialize(&c, &a, &n, &e), 0);
    EXPECT_EQ(a.configured, 0);
    EXPECT_EQ(n.configured, 1);
    EXPECT_EQ(e.ready, 1);
    EXPECT_EQ(e.configured, 0);
    // A zeroed record never went through GC_initialize, so its ready flag is 0 and GC_configure
    // refuses it at the extension step.
    GC_crtExtn unready{};
    EXPECT_EQ(GC_configure(&c, &a, &n, &unready), 1);
    EXPECT_NE(logText().find("GC_configure: GC_configCrtExtn failed"), std::string::npos);
    ASSERT_EQ(GC_readConfig(&c, nullptr), 0);
    ASSERT_EQ(GC_configure(&c, &a, &n, &e), 0);
    EXPECT_EQ(a.configured, 1);
    EXPECT_EQ(n.ready, 1);
    EXPECT_STREQ(n.slot[GC_SUBJ_CN].value, "ZR-MoskG-QDN001122AABBCC");
    EXPECT_EQ(e.configured, 1);
    EXPECT_EQ(e.eku[2].enabled, 1);
    EXPECT_EQ(e.eku[3].enabled, 0);
    c.keyType = 2;  // DSA: the check refuses it
    EXPECT_EQ(GC_configure(&c, &a, &n, &e), 1);
    EXPECT_NE(logText().find("GC_configure: GC_configApp failed"), std::string::npos);
    // A null record makes GC_initialize return 1 and log the step that failed on it. Each failure
    // here logs a text of its own, so searching the whole log is enough.
    EXPECT_EQ(GC_initialize(nullptr, &a, &n, &e), 1);
    EXPECT_NE(logText().find("GC_initialize: GC_initConfig failed"), std::string::npos);
    EXPECT_EQ(GC_initialize(&c, &a, &n, nullptr), 1);
    EXPECT_NE(logText().find("GC_initialize: GC_initCertExtn failed"), std::string::npos);
}

class GcAcquireSilentCa : public GcAcquire {
protected:
    // This constructor runs after the base's and before SetUp, so the 1 s setting replaces the 10
    // s one in time for the tree to be set up.
    GcAcquireSilentCa() { settings_ = "obtaincred.ca.timeoutSec=1\n"; }
};

// A CA that takes the connection and never answers: each request ends at the 1 s setting as 1930, retried twice, then the request fails.
TEST_F(GcAcquireSilentCa, EachRequestIsBoundedAndATimeOutIsRetried) {
    ASSERT_TRUE(kitpeers::pki("cert " + quote(at("ca")) + " --subject '/O=Varlo/CN=Varlo Root CA' --ca --bits 1024"));
    ASSERT_TRUE(kitpeers::writeFile(certs(cfg_.caRootCertFile), kitpeers::readFile(at("ca.der"))));
    makeTree();
    // Listening, never accepting: the connection completes in the backlog and stays silent.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 8), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
    snprintf(cfg_.caUrl, sizeof cfg_.caUrl, "http://127.0.0.1:%d/scep", ntohs(a.sin_port));
    // No pause between the tries, and no virtual clock in this test: the time measured is real and
    // is that of the requests alone.
    cfg_.retrySeconds = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(GC_acquireCert(&cfg_, &app_), kGcErrNetwork);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(fd);
    // Three requests of 1 s take about 3 s; 2.7 allows for timer slack. The upper bound leaves
    // room for a slow machine, yet three requests at the base fixture's 10 s would exceed it.
    EXPECT_GE(s, 2.7);
    EXPECT_LE(s, 20.0);
    const std::string log = logText();
    size_t tries = 0;
    // Counts the log lines that open a try; stepping p past each hit keeps find from returning it
    // again. Three are the first request and its two retries.
    for (size_t p = 0; (p = log.find("GC_acquireCert: contacting CA", p)) != std::string::npos; ++p) ++tries;
    EXPECT_EQ(tries, 3u);
    EXPECT_NE(log.find("GC_acquireCert: failure, retried 2 times, give up"), std::string::npos) << log;
}
