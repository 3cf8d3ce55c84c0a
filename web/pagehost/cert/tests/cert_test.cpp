/*
 * Drives the handset's certificate pages end to end: the tests send raw HTTP requests through a
 * fake port into a real page engine and check redirects, page text and files. SetUp builds a
 * temporary folder tree, points the settings, key store and log hooks at it, starts the engine and
 * makes two test CAs with the openssl command. A form post first fetches the page that holds the
 * form, takes its token and sends it back; a reply held during key generation is awaited by
 * stepping the engine. Files, log and hooks are process-wide state, so SetUp sets them and
 * TearDown takes the hooks back, which means the tests must run one after another.
 */
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cert_pages.h"
#include "cfg_record.h"
#include "encfile.h"
#include "gc_common.h"
#include "product_settings.h"
#include "fake_port.h"
#include "page_fixture.h"
#include "keysmith.h"
#include "site.h"

// The program's texts and the file port's upload record, as the program
// gives them.
const char* productTitle() { return "Varlo Wireless Phone MoskG"; }
const char* modelName() { return "MoskG"; }

namespace {

// The current test's temporary folder, without a trailing slash, so every path is built as gRoot
// plus a part that starts with "/". SetUp sets it and TearDown removes the tree.
std::string gRoot;
// Guards gLog, because the key generation logs while the test's own thread goes on stepping the
// engine and reading the log.
std::mutex gLogLock;
std::vector<std::string> gLog;
// Never reset between tests, so the numbered upload names stay distinct for the life of the
// process.
int gUploads = 0;

// Keeps the text and drops the level. The push makes its own copy, so the caller may reuse its
// buffer afterwards.
void sink(int, const char* text) {
    std::lock_guard<std::mutex> lock(gLogLock);
    gLog.push_back(text);
}
// Counts log lines, not occurrences: the comparison adds 0 or 1 per line, so a line holding the
// text twice still counts once.
int logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(gLogLock);
    int n = 0;
    for (const std::string& l : gLog)
        n += l.find(text) != std::string::npos;
    return n;
}
int genStatus(uint32_t) { return 0; }
// A generator source that holds the key generation until the test opens it.
std::atomic<bool> gGate{true};
// Polls the gate every 5 ms, then fills the buffer from the system's random device. A failed open
// or a short read returns -1, so partly filled output is never reported as success. It blocks its
// caller, so it suits only a generation that runs off the test's thread.
int gatedSource(unsigned char* out, unsigned int len) {
    while (!gGate)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    FILE* f = std::fopen("/dev/urandom", "rb");
    const size_t n = f ? std::fread(out, 1, len, f) : 0;
    if (f)
        std::fclose(f);
    return n == len ? 0 : -1;
}
// The factory data the key files are sealed with.
int fakeMfg(unsigned char out[kEncMfgInfoLen]) {
    // A fixed pattern, 0x33, 0x32, 0x31, 0x30, 0x37 and so on, so a file sealed at one point of a
    // test can be opened again later with the same bytes.
    for (unsigned i = 0; i < kEncMfgInfoLen; ++i)
        out[i] = static_cast<unsigned char>(0x33u ^ i);
    return 0;
}
// The request's extensions as the factory writes them.
const char kExtnConf[] =
    "asn1=SEQUENCE:exts\n[exts]\nku=SEQUENCE:ku\neku=SEQUENCE:eku\n"
    "[ku]\noid=OID:keyUsage\ncritical=BOOLEAN:true\nval=FORMAT:HEX,OCTETSTRING:030205A0\n"
    "[eku]\noid=OID:extendedKeyUsage\nval=FORMAT:HEX,OCTETSTRING:300A06082B06010505070302\n";
std::string logText() {
    std::lock_guard<std::mutex> lock(gLogLock);
    std::string out;
    for (const std::string& l : gLog)
        out += l + "\n";
    return out;
}

// A missing file reads as an empty string, so comparing the result with expected text also fails
// when the file was never written.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// Replaces the file's former content. The stream is a temporary that closes at the end of the
// statement, so the data is there for a following openssl command or page request. The folder must
// already exist.
void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}
// access follows symbolic links, so a link counts as present only when its target exists.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
// The test CA's database for `openssl ca`, in the work folder.
const char* const kCaDatabase =
    "mkdir -p db && : > db/index && echo 1000 > db/serial && "
    "printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=db/index\\nserial=db/serial\\n"
    "new_certs_dir=db\\ndefault_md=sha256\\npolicy=p\\n[p]\\ncommonName=supplied\\n' > ca.cnf";
// Runs the command inside the work folder, so bare names such as ca.pem land there and "../" means
// gRoot. The result is 0 only if the cd and the command both succeed; commands are chained with &&
// so that a failing step shows in that status.
int sh(const std::string& cmd) { return std::system(("cd " + gRoot + "/work && " + cmd).c_str()); }

}  // namespace

// What the request uploaded: the fake port keeps files in memory, so the
// upload is written where the real port stores one.
size_t SfUploadedFile(stcpConnection, char* out, size_t size) {
    // Walks the whole event list and keeps the last "create:" that follows the last "mark"; the
    // prefix is seven characters long. With mark, create:a, mark the name ends up empty and the
    // caller is told there is no upload. send() adds a mark before each request, so a file from an
    // earlier request is not handed out again.
    std::string name;
    for (const std::string& e : fake::events()) {
        if (e == "mark")
            name.clear();
        else if (e.rfind("create:", 0) == 0)
            name = e.substr(7);
    }
    out[0] = '\0';
    if (name.empty())
        return 0;
    // The counter keeps two uploads of the same name apart: a first file x becomes upload-1-x and
    // a second one upload-2-x.
    const std::string path =
        gRoot + "/htdocs/log/upload-" + std::to_string(++gUploads) + "-" + name;
    writeFile(path, fake::files()[name].data);
    // Marks this file as handed out, so another call in the same request returns 0 unless a new
    // file was created in between.
    fake::events().push_back("mark");
    // snprintf cuts a path that does not fit, and the length returned is that of the text really
    // in the buffer. The buffer needs at least one byte for the terminator.
    std::snprintf(out, size, "%s", path.c_str());
    return std::strlen(out);
}

namespace {

using pagetest::Record;

// The form token of the form posting to action in a rendered page.
std::string tokenFor(const std::string& html, const std::string& action) {
    // The closing quote belongs to the search text: without it "/Forms/CertSignRequest" would also
    // match "/Forms/CertSignRequest_1".
    const size_t p = html.find("action=\"" + action + "\"");
    if (p == std::string::npos)
        return "";
    // Takes the first token field after the action, so the field has to follow its form's opening
    // tag. The searched text is 24 characters long, which puts v + 24 on the first of the token's
    // 32 characters. A missing form or field gives an empty token.
    const size_t v = html.find("name=\"FormToken\" value=\"", p);
    return v == std::string::npos ? "" : html.substr(v + 24, 32);
}

// Gives each test its own record, folder tree and running engine, plus helpers layered from raw
// bytes (send) through single requests (get, postForm, postMultipart) up to whole steps of the
// dialogue (button, makeRequest).
class CertPages : public ::testing::Test {
protected:
    Record record;
    RpHandle h = nullptr;
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // literal. As a member it also outlives SetUp, which passes the pointer on as the key store's
    // root.
    char dir[40] = "/tmp/certpages-test-XXXXXX";

    void SetUp() override {
        record.create();
        ASSERT_NE(mkdtemp(dir), nullptr);
        gRoot = dir;
        // mkdir makes one level at a time, so parents stand before their children in this list.
        // The work folder must exist before the first sh() call, which changes into it.
        for (const char* d : {"/work", "/flash0", "/flash0/sec", "/flash0/sec/usr",
                              "/flash0/sec/usr/keys", "/flash0/sec/usr/misc",
                              "/flash0/sec/usr/certs", "/flash0/sec/misc", "/flash0/sec/mic",
                              "/flash0/sec/mic/certs", "/flash1", "/flash1/dovrCert",
                              "/flash1/dovrCert/misc", "/voice", "/htdocs", "/htdocs/log"})
            ASSERT_EQ(mkdir((gRoot + d).c_str(), 0755), 0) << d;
        ASSERT_EQ(sh(std::string("cp ") + HANDSET_PRODUCT_CONF + " ../product.conf && chmod 0600 "
                     "../product.conf"),
                  0);
        prodSet_setPath((gRoot + "/product.conf").c_str());
        encfile_setMfgInfoSource(fakeMfg);
        // Nothing creates a file at this path, so the tests run without a hardware generator.
        GC_setHwRngPath((gRoot + "/no_rng").c_str());
        // openssl reads this text and writes its DER form below the store root, so it must be
        // written before the command runs.
        writeFile(gRoot + "/work/extn.conf", kExtnConf);
        ASSERT_EQ(sh(std::string("openssl asn1parse -genconf extn.conf -noout -out ") + gRoot +
                     KS_EXTN_FILE),
                  0);
        keysmith_setStoreRoot(dir);
        keysmith_setLogSink(sink);
        keysmith_setGenStatusFn(genStatus);
        writeFile(gRoot + "/factory.crt", "present");
        siteSetCertPath((gRoot + "/factory.crt").c_str());
        // The pages get the real time, the same clock the tests use to choose validity dates, so
        // "expired" and "ten days left" mean the same on both sides.
        certSetClock([] { return std::time(nullptr); });
        phSetLogSink(sink);
        // Tests count log lines from zero, so messages of an earlier test must go.
        gLog.clear();
        // A static initialiser runs once per process although SetUp runs before every test;
        // without it each further test would add the same pages to the site again.
        static bool added = [] {
            size_t n = 0;
            const SitePage* pages = certPages(&n);
            siteAddPages(pages, n);
            return true;
        }();
        (void)added;
        fake::reset();
        RpConfig cfg{};
        h = RpInitEngine(&cfg);
        ASSERT_NE(h, nullptr);
        // Read after siteAddPages, so that the objects given to the engine include the certificate
        // pages. Objects, port and user are all added before the engine starts, and the user's
        // name and password must match auth().
        const PhSite* s = phSite();
        ASSERT_EQ(RpAddObjects(h, s->objects, s->count), 0);
        ASSERT_EQ(RpAddPort(h, 80, 0), 0);
        ASSERT_EQ(RpAddUser(h, "admin", "secret", 1, 0, 0), 0);
        ASSERT_EQ(RpStartEngine(h), 0);
        ASSERT_EQ(RpFirstPass(h), 0);
        fake::run(h);
        // The test CA, and a second one that signs nothing of ours.
        ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
                     "-subj '/CN=Test CA' -days 30 2>/dev/null && "
                     "openssl x509 -in ca.pem -outform DER -out ca.der && "
                     "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem "
                     "-subj '/CN=Other CA' -days 30 2>/dev/null"),
                  0);
    }
    void TearDown() override {
        // A test that stops at a failed assertion may leave the gate shut, and gatedSource would
        // then loop without end. Opening it before the pages are stopped lets a generation under
        // way come to its end.
        gGate = true;
        certPagesStop();
        // The hooks outlive the fixture, so they are cleared for the next test. This comes after
        // certPagesStop, so the pages are stopped before their random source and clock change.
        keysmith_setRandomSource(nullptr);
        certSetClock(nullptr);
        RpStopEngine(h);
        phSetLogSink(nullptr);
        keysmith_setLogSink(nullptr);
        keysmith_setGenStatusFn(nullptr);
        keysmith_setStoreRoot(nullptr);
        GC_setHwRngPath(nullptr);
        encfile_setMfgInfoSource(nullptr);
        prodSet_setPath(nullptr);
        siteSetCertPath(nullptr);
        std::system(("rm -rf " + gRoot).c_str());
        record.remove();
    }

    // Ends with its own line break, so it can be placed between two other header lines.
    std::string auth() { return "Authorization: " + site::basic("admin", "secret") + "\r\n"; }

    // Returns the session and not the reply, because a Generate post may stay unanswered for a
    // while. The first run lets the engine take up the connection before bytes arrive, the second
    // lets it work on them.
    int send(const std::string& bytes) {
        fake::events().push_back("mark");
        const int s = fake::connect(512, 0x0100000a, 443);
        fake::run(h);
        fake::feed(s, bytes);
        fake::run(h);
        return s;
    }
    // With no reply yet this is a default Response, so the caller's check on status or location
    // fails instead of reading past the end.
    site::Response last(int s) {
        auto rs = site::parseResponses(fake::session(s).fromServer);
        return rs.empty() ? site::Response() : rs.back();
    }
    site::Response get(const std::string& url) {
        return last(send("GET " + url + " HTTP/1.1\r\nHost: h\r\n" + auth() +
                         "Connection: close\r\n\r\n"));
    }
    // The body must already be form-encoded; it is sent as it stands and its byte count becomes
    // the Content-Length.
    int postForm(const std::string& url, const std::string& body) {
        return send("POST " + url + " HTTP/1.1\r\nHost: h\r\n" + auth() +
                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
    // An empty file name makes a plain form field; any other makes a file part with a filename and
    // a content type.
    struct Part {
        std::string name, file, data;
    };
    // Each part opens with "--" and the boundary, and the last boundary has a further "--" that
    // ends the body. The empty line after a part's headers is required even when there is no file.
    // Data is not escaped, so it must not contain the boundary.
    int postMultipart(const std::string& url, const std::vector<Part>& parts) {
        const std::string b = "XyZboundary";
        std::string body;
        for (const Part& p : parts) {
            body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
            if (!p.file.empty())
                body += "; filename=\"" + p.file + "\"\r\nContent-Type: application/octet-stream";
            body += "\r\n\r\n" + p.data + "\r\n";
        }
        body += "--" + b + "--\r\n";
        return send("POST " + url + " HTTP/1.1\r\nHost: h\r\n" + auth() +
                    "Content-Type: multipart/form-data; boundary=" + b +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
    }
    // Steps the engine until the session has a reply (the held ones) or 60 s pass.
    site::Response await(int s) {
        // A steady clock keeps the limit right if the system time is changed. The reply is looked
        // for before the first wait, so a session already answered returns at once; after a
        // timeout last() gives an empty Response, on which the caller's check fails.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (site::parseResponses(fake::session(s).fromServer).empty() &&
               std::chrono::steady_clock::now() < end) {
            fake::waitWake(50);
            fake::run(h);
        }
        return last(s);
    }
    std::string location(const site::Response& r) {
        auto it = r.headers.find("location");
        if (it == r.headers.end())
            return "";
        // Every redirect goes to https on the handset's own address.
        const std::string prefix = "https://";
        const size_t path = it->second.find('/', prefix.size());
        EXPECT_EQ(it->second.compare(0, prefix.size(), prefix), 0) << it->second;
        return path == std::string::npos ? it->second : it->second.substr(path);
    }
    // The overview's token for a form, and a post of its button.
    site::Response button(const std::string& form, const std::string& label,
                          const std::string& extra = "") {
        // Fetches the overview anew for the token. tokenFor takes the first form with the action,
        // so where several rows share one, the first row's token is posted and extra names the row
        // meant.
        const std::string page = get("/CertMain").body;
        std::string label_enc = label;
        // Form encoding writes a space as "+", so "Install " goes out as "Install+". The multipart
        // branch sends the label unchanged, since that format has no such encoding, and it leaves
        // extra out.
        for (size_t p; (p = label_enc.find(' ')) != std::string::npos;)
            label_enc.replace(p, 1, "+");
        if (form.find("/Manu") != std::string::npos)   // multipart forms
            return last(postMultipart(form, {{"FormToken", "", tokenFor(page, form)},
                                             {"submit", "", label}}));
        return last(postForm(form, "FormToken=" + tokenFor(page, form) + extra +
                                       "&submit=" + label_enc));
    }

    // Steps 1 to 3: the subject, the CA upload, the generation; the CSR text.
    std::string makeRequest(const std::string& cn, const std::string& keySize) {
        // Walks the same pages as a person would, taking a fresh token from each page before
        // posting its form. keySize is the form's choice and not a bit count: the first test
        // passes "2" and then finds a 2048 bit key.
        const std::string page = get("/CertReq").body;
        EXPECT_NE(page.find("value=\"ZR-MoskG-QDN"), std::string::npos);
        const int s = postMultipart(
            "/Forms/CertReq",
            {{"FormToken", "", tokenFor(page, "/Forms/CertReq")},
             {"CommonName", "", cn},
             {"Organization", "", "Varlo Test Org"},
             {"OrganizationUnit", "", "Lab"},
             {"City", "", "Springfield"},
             {"State", "", "Oregon"},
             {"Country", "", "US"},
             {"KeySize", "", keySize},
             {"CACertFile", "ca.der", readFile(gRoot + "/work/ca.der")}});
        const site::Response r = last(s);
        EXPECT_EQ(location(r), "/CertGenCSRStatus");
        const std::string wait = get("/CertGenCSRStatus").body;
        EXPECT_NE(wait.find("Generating Certificate Signing Request, Please wait"),
                  std::string::npos);
        // This reply is held until the key and request exist, so it has to be awaited; last()
        // straight after the post could find nothing.
        const site::Response done =
            await(postForm("/Forms/CertGenCSR",
                           "FormToken=" + tokenFor(wait, "/Forms/CertGenCSR") +
                               "&submit=Generate"));
        EXPECT_EQ(location(done), "/CertSignRequest") << logText();
        const std::string sign = get("/CertSignRequest").body;
        // The request is the text between the ">" that ends the textarea's opening tag and the
        // closing tag.
        const size_t a = sign.find("name=\"CSRTextArea\"");
        const size_t open = sign.find('>', a), close = sign.find("</textarea>", a);
        std::string csr = sign.substr(open + 1, close - open - 1);
        // The page writes line breaks as the five characters "&#10;". They must become real ones
        // again, since openssl reads the request as PEM lines.
        for (size_t p; (p = csr.find("&#10;")) != std::string::npos;)
            csr.replace(p, 5, "\n");
        return csr;
    }
};

// A person fills in the request with the CA certificate, gets a request
// that openssl verifies with the typed subject and key size, and the signed
// certificate installs and shows in row 1; the uploads are removed.
TEST_F(CertPages, TheRequestSignedByTheCaInstallsAndShows) {
    const std::string csr = makeRequest("phone-7.example", "2");
    writeFile(gRoot + "/work/req.pem", csr);
    // This checks the request's signature against the public key inside it, which shows that the
    // generated key really signed it.
    EXPECT_EQ(sh("openssl req -in req.pem -verify -noout 2>/dev/null"), 0) << csr;
    // openssl releases differ in printing "CN=x" or "CN = x"; the pattern allows spaces on either
    // side of the equals sign.
    EXPECT_EQ(sh("openssl req -in req.pem -noout -subject | grep -q 'CN *= *phone-7.example' && "
                 "openssl req -in req.pem -noout -subject | grep -q 'O *= *Varlo Test Org' && "
                 "openssl req -in req.pem -noout -text | grep -q '2048 bit'"),
              0);
    // The typed name waits beside the request until a certificate is installed; after the install
    // below it has moved to the voice folder.
    EXPECT_EQ(readFile(gRoot + "/flash0/sec/usr/misc/user_cert_cn"), "phone-7.example");
    // With a request pending, Install asks what to do with it; without one, as at the end of this
    // test, it goes straight to the request page.
    EXPECT_EQ(location(button("/Forms/UserCertMain", "Install ")), "/CertContinue");

    // A certificate of another key, and one of another CA, change nothing.
    ASSERT_EQ(sh("openssl req -new -newkey rsa:1024 -nodes -keyout k2 -subj '/CN=x' -out r2 "
                 "2>/dev/null && openssl x509 -req -in r2 -CA ca.pem -CAkey ca.key "
                 "-CAcreateserial -days 20 -outform DER -out wrongkey.der 2>/dev/null && "
                 "openssl x509 -req -in req.pem -CA other.pem -CAkey other.key -CAcreateserial "
                 "-days 20 -outform DER -out otherca.der 2>/dev/null && "
                 "openssl x509 -req -in req.pem -CA ca.pem -CAkey ca.key -CAcreateserial "
                 "-days 20 -outform DER -out signed.der 2>/dev/null"),
              0);
    // Loads the upload page for each attempt, so every post has a current token, and returns the
    // path the handset redirects to.
    auto upload = [&](const char* file) {
        const std::string page = get("/CertUpload").body;
        return location(last(postMultipart(
            "/Forms/CertUpload", {{"FormToken", "", tokenFor(page, "/Forms/CertUpload")},
                                  {"PhoneCertFile", file, readFile(gRoot + "/work/" + file)}})));
    };
    // This certificate comes from the right CA and differs only in its key, so the key comparison
    // alone can refuse it.
    EXPECT_EQ(upload("wrongkey.der"), "/StatusMessage?19,6");
    // Made from the handset's own request, so the key fits and only the issuer is wrong.
    EXPECT_EQ(upload("otherca.der"), "/StatusMessage?19,5");
    // One of the right CA and key, but past its end of validity.
    ASSERT_EQ(sh(kCaDatabase + std::string(" && openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in "
                 "req.pem -out expired.pem -startdate 20200101000000Z -enddate 20200201000000Z "
                 "2>/dev/null && openssl x509 -in expired.pem -outform DER -out expired.der")),
              0);
    EXPECT_EQ(upload("expired.der"), "/StatusMessage?19,5");
    // Checked after three refusals and before the good upload, so a certificate stored ahead of
    // its checks would show here.
    EXPECT_FALSE(exists(gRoot + KS_USR_CERT));
    // The common name's copy replaces what stands there, a link included.
    writeFile(gRoot + "/work/canary", "canary");
    ASSERT_EQ(symlink((gRoot + "/work/canary").c_str(), (gRoot + "/voice/user_cert_cn").c_str()), 0);
    EXPECT_EQ(upload("signed.der"), "/StatusMessage?19,0");
    // Reading the name through a link would give the right text even if the canary had been
    // overwritten; the canary's content tells replacing the link from writing through it.
    EXPECT_EQ(readFile(gRoot + "/work/canary"), "canary");
    EXPECT_TRUE(exists(gRoot + KS_USR_CERT));
    EXPECT_EQ(readFile(gRoot + "/voice/user_cert_cn"), "phone-7.example");
    EXPECT_FALSE(exists(gRoot + "/flash0/sec/usr/misc/user_cert_cn"));
    // grep succeeds if the folder lists at least one name, so a status of 0 would mean that an
    // upload was left there.
    EXPECT_EQ(std::system(("ls " + gRoot + "/htdocs/log | grep -q .").c_str()) == 0, false)
        << "uploads left behind";

    const std::string main = get("/CertMain").body;
    EXPECT_NE(main.find("<td>User Installed</td><td>"), std::string::npos);
    EXPECT_NE(main.find("phone-7.example"), std::string::npos);
    EXPECT_NE(main.find("Test CA"), std::string::npos);
    EXPECT_NE(main.find("value=\"Delete\""), std::string::npos);

    // Delete empties row 1; Install then leads to the request page.
    EXPECT_EQ(location(button("/Forms/UserCertMain", "Delete")), "/CertMain");
    // The brackets are searched for exactly as the page writes them, as numeric references without
    // a closing semicolon.
    EXPECT_NE(get("/CertMain").body.find(
                  "<td>User Installed</td><td>&#60not installed&#62</td>"),
              std::string::npos);
    EXPECT_EQ(location(button("/Forms/UserCertMain", "Install ")), "/CertReq");
}

// Two Generate posts while the key is generated give one generation, both
// get the request page, and other pages are served meanwhile.
TEST_F(CertPages, TwoGeneratePostsGiveOneGeneration) {
    const std::string page = get("/CertReq").body;
    last(postMultipart("/Forms/CertReq",
                       {{"FormToken", "", tokenFor(page, "/Forms/CertReq")},
                        {"CommonName", "", "twice"},
                        {"KeySize", "", "1"},
                        {"CACertFile", "ca.der", readFile(gRoot + "/work/ca.der")}}));
    // The generator's bytes wait for the test's word.
    gGate = false;
    // In place before the first Generate post, so the generation cannot finish until the test
    // opens the gate.
    keysmith_setRandomSource(gatedSource);
    const std::string w1 = get("/CertGenCSRStatus").body;
    const int a = postForm("/Forms/CertGenCSR",
                           "FormToken=" + tokenFor(w1, "/Forms/CertGenCSR") + "&submit=Generate");
    // Fetched while the first generation is held, which gives the second post its own token and
    // shows that the waiting page is still served.
    const std::string w2 = get("/CertGenCSRStatus").body;
    EXPECT_NE(w2.find("Please wait"), std::string::npos);
    const int b = postForm("/Forms/CertGenCSR",
                           "FormToken=" + tokenFor(w2, "/Forms/CertGenCSR") + "&submit=Generate");
    EXPECT_EQ(get("/CertMain").status, 200);
    // Neither post may have a reply yet. Without this check, a first generation that had already
    // ended would make the test pass without the two ever overlapping.
    EXPECT_TRUE(site::parseResponses(fake::session(a).fromServer).empty());
    EXPECT_TRUE(site::parseResponses(fake::session(b).fromServer).empty());
    gGate = true;
    // Both sessions belong to one engine, so stepping it for the first may answer the second too;
    // await then returns without waiting.
    EXPECT_EQ(location(await(a)), "/CertSignRequest");
    EXPECT_EQ(location(await(b)), "/CertSignRequest");
    keysmith_setRandomSource(nullptr);
    // One start and one end for two posts: the second joined the generation under way instead of
    // starting its own.
    EXPECT_EQ(logged("Certificate request creation started"), 1);
    EXPECT_EQ(logged("Certificate request creation done"), 1);
}

// Validity dates: not yet valid and expired in red, ten days left in blue,
// forty days left plain; each date as openssl gives it; ten server CAs leave
// no Install row, and deleting one leaves nine in ascending id.
TEST_F(CertPages, OverviewColoursDatesAndServerCas) {
    // Taken once, so the dates put in the certificates and the dates expected on the page come
    // from the same second.
    const std::time_t now = std::time(nullptr);
    // Writes the time as YYYYMMDDHHMMSSZ, 15 characters and a terminator in the 20 bytes. The Z
    // means UTC, hence gmtime.
    auto stamp = [](std::time_t t) {
        char b[20];
        std::strftime(b, sizeof b, "%Y%m%d%H%M%SZ", std::gmtime(&t));
        return std::string(b);
    };
    ASSERT_EQ(sh(kCaDatabase), 0);
    // Dates are offsets in seconds, 86400 to a day, and a null colour means a plain cell. The last
    // two rows place the change from blue to plain somewhere between ten and forty days left,
    // without fixing the exact day.
    const struct {
        const char* name;
        std::time_t from, to;
        const char* fromColour;
        const char* toColour;
    } cases[] = {
        {"future", now + 86400, now + 90 * 86400, "#FF0000", nullptr},
        {"expired", now - 90 * 86400, now - 86400, nullptr, "#FF0000"},
        {"tendays", now - 86400, now + 10 * 86400, nullptr, "#0000FF"},
        {"fortydays", now - 86400, now + 40 * 86400, nullptr, nullptr},
    };
    // The first file has no number and the later ones do: authsrvroot.cer, authsrvroot1.cer and so
    // on, so the four cases take ids 0 to 3.
    int id = 0;
    for (const auto& c : cases) {
        // Uses "openssl ca" because both ends of the validity must be set to exact times, the
        // start included; it needs the database made above.
        ASSERT_EQ(sh(std::string("openssl req -new -newkey rsa:1024 -nodes -keyout x.key -subj "
                                 "'/CN=") +
                     c.name + "' -out x.csr 2>/dev/null && openssl ca -batch -config ca.cnf "
                              "-cert ca.pem -keyfile ca.key -in x.csr -out x.pem -startdate " +
                     stamp(c.from) + " -enddate " + stamp(c.to) +
                     " 2>/dev/null && openssl x509 -in x.pem -outform DER -out " +
                     gRoot + "/flash0/sec/misc/authsrvroot" +
                     (id ? std::to_string(id) : std::string()) + ".cer"),
                  0)
            << c.name;
        id++;
    }
    std::string main = get("/CertMain").body;
    for (const auto& c : cases) {
        // Searches from the subject to the end of its table row, so a date or colour of another
        // certificate cannot satisfy the check.
        const size_t row = main.find(std::string("cn=") + c.name);
        ASSERT_NE(row, std::string::npos) << c.name << main;
        const size_t end = main.find("</tr>", row);
        const std::string cells = main.substr(row, end - row);
        // The expected text comes from the program's own date functions. The test therefore checks
        // that the right moment stands in the right cell, while the format itself is taken as
        // given.
        SiteDate d{};
        char from[40], to[40];
        timeToDate(c.from, &d);
        formatDate("m/D/Y H:I:S", from, sizeof from, &d);
        timeToDate(c.to, &d);
        formatDate("m/D/Y H:I:S", to, sizeof to, &d);
        auto cell = [](const char* colour, const char* text) {
            return colour ? std::string("<td><FONT color=") + colour + ">" + text + "</FONT></td>"
                          : std::string("<td>") + text + "</td>";
        };
        // The two cells are joined into one search text, so they must stand side by side, start
        // before end. For "expired" that is a plain start date followed directly by a red end
        // date.
        EXPECT_NE(cells.find(cell(c.fromColour, from) + cell(c.toColour, to)), std::string::npos)
            << c.name << ": " << cells;
    }
    EXPECT_NE(main.find("value=\"Install \""), std::string::npos);

    // Six copies of the last case fill ids 4 to 9, which with the four above makes ten.
    for (int n = 4; n < 10; n++)
        ASSERT_EQ(sh("cp " + gRoot + "/flash0/sec/misc/authsrvroot3.cer " + gRoot +
                     "/flash0/sec/misc/authsrvroot" + std::to_string(n) + ".cer"),
                  0);
    main = get("/CertMain").body;
    size_t rows = 0;
    // Each search begins one character after the last hit, or it would find the same row for ever.
    for (size_t p = 0; (p = main.find("<td>Authentication Server CA</td>", p)) != std::string::npos;
         p++)
        rows++;
    EXPECT_EQ(rows, 10u);
    const size_t installs = [&] {
        size_t n = 0;
        for (size_t p = 0; (p = main.find("value=\"Install \"", p)) != std::string::npos; p++)
            n++;
        return n;
    }();
    EXPECT_EQ(installs, 1u) << "only the user certificate's row offers Install";

    // The id in the extra field picks the row to delete; the token is that of the first row's
    // form.
    EXPECT_EQ(location(button("/Forms/AuthServerCertMain", "Delete", "&AuthSrvCertItemId=5")),
              "/StatusMessage?23,0");
    EXPECT_FALSE(exists(gRoot + "/flash0/sec/misc/authsrvroot5.cer"));
    main = get("/CertMain").body;
    std::vector<int> ids;
    // The value's opening text is seven characters long, so atoi starts at the first digit and
    // stops at the closing quote.
    for (size_t p = 0; (p = main.find("name=\"AuthSrvCertItemId\" value=\"", p)) != std::string::npos;
         p++)
        ids.push_back(std::atoi(main.c_str() + main.find("value=\"", p) + 7));
    // The gap at 5 stays: the other files keep their numbers after a delete.
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3, 4, 6, 7, 8, 9}));

    // A file that is not a certificate.
    const std::string up = get("/CertAuthServer").body;
    EXPECT_EQ(location(last(postMultipart(
                  "/Forms/CertAuthServer", {{"FormToken", "", tokenFor(up, "/Forms/CertAuthServer")},
                                            {"PhoneCertFile", "junk.cer", "not a certificate"}}))),
              "/StatusMessage?19,7");
}

// Read only (webAccess 1, and 2 off the USB address): the overview has no
// action column, and a post of each form with a good token answers the
// read-only notice and changes nothing.
TEST_F(CertPages, ReadOnlyShowsNoActionsAndRefusesEveryForm) {
    ASSERT_EQ(sh("cp ca.der " + gRoot + "/flash0/sec/misc/authsrvroot.cer && cp ca.der " + gRoot +
                 KS_MFG_CA + " && cp ca.der " + gRoot + KS_MIC_CA),
              0);
    // A stub is enough, since this test needs a pending request to exist and later checks that it
    // is still there.
    writeFile(gRoot + KS_USR_CSR, "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n");
    for (uint32_t level : {1u, 2u}) {
        // Written straight into the shared record while the engine runs; the next request is
        // expected to follow it without a restart.
        record.rec->sccp.webAccess = level;
        record.rec->usb.ipAddr = 0x0300000a;   // another address than the handset's 10.0.0.2
        const std::string main = get("/CertMain").body;
        EXPECT_EQ(main.find("<th>Action</th>"), std::string::npos);
        EXPECT_EQ(main.find("<form"), std::string::npos);
        EXPECT_NE(main.find("cn=Test CA"), std::string::npos);
        EXPECT_EQ(location(get("/CertReq")), "/StatusMessage?0,1");
    }
    // Tokens of every form, from pages rendered with full access.
    record.rec->sccp.webAccess = 0;
    const std::pair<const char*, const char*> pages[] = {
        {"/CertMain", "/Forms/UserCertMain"},       {"/CertMain", "/Forms/AuthServerCertMain"},
        {"/CertMain", "/Forms/ManuCACertMain"},      {"/CertMainForms", "/Forms/ManuRootCertMain"},
        {"/CertContinue", "/Forms/CertContinue"},    {"/CertReq", "/Forms/CertReq"},
        {"/CertGenCSRStatus", "/Forms/CertGenCSR"},  {"/CertSignRequest", "/Forms/CertSignRequest"},
        {"/CertSignRequest", "/Forms/CertSignRequest_1"}, {"/CertUpload", "/Forms/CertUpload"},
        {"/CertAuthServer", "/Forms/CertAuthServer"},
    };
    // Each page is fetched once, even when it holds several forms. The size check below catches a
    // form the page does not show, for which tokenFor returns an empty string.
    std::map<std::string, std::string> bodies, tokens;
    for (const auto& [page, form] : pages) {
        if (!bodies.count(page))
            bodies[page] = get(page).body;
        tokens[form] = tokenFor(bodies[page], form);
        EXPECT_EQ(tokens[form].size(), 32u) << form;
    }
    // The USB address is still the foreign one set in the loop above, so level 2 means read only
    // here, while the tokens date from full access.
    record.rec->sccp.webAccess = 2;
    for (const auto& [form, token] : tokens) {
        // Asks to delete server CA 0, which exists, so a form that skipped the access check would
        // visibly remove it.
        const std::string body = "FormToken=" + token + "&AuthSrvCertItemId=0&submit=Delete";
        // The three forms that take a file are posted as multipart, with the fields of all three
        // in one list; the others get the plain body.
        const int s = std::string(form) == "/Forms/CertReq" ||
                              std::string(form) == "/Forms/CertUpload" ||
                              std::string(form) == "/Forms/CertAuthServer"
                          ? postMultipart(form, {{"FormToken", "", token},
                                                 {"CommonName", "", "ro"},
                                                 {"CACertFile", "ca.der",
                                                  readFile(gRoot + "/work/ca.der")},
                                                 {"PhoneCertFile", "ca.der",
                                                  readFile(gRoot + "/work/ca.der")}})
                          : postForm(form, body);
        EXPECT_EQ(location(last(s)), "/StatusMessage?0,1") << form;
    }
    // These checks match the posts: server CA 0 was not deleted, no upload became number 1, the
    // pending request stands, and no CA file waits for a new request.
    EXPECT_TRUE(exists(gRoot + "/flash0/sec/misc/authsrvroot.cer"));
    EXPECT_FALSE(exists(gRoot + "/flash0/sec/misc/authsrvroot1.cer"));
    EXPECT_TRUE(exists(gRoot + KS_USR_CSR));
    EXPECT_FALSE(exists(gRoot + KS_USR_CA_WAITING));
    EXPECT_EQ(logged("Certificate request creation started"), 0);
    EXPECT_EQ(std::system(("ls " + gRoot + "/htdocs/log | grep -q .").c_str()) == 0, false)
        << "uploads left behind";
    // webAccess 2 on the USB address is full access.
    record.rec->usb.ipAddr = 0x0200000a;
    EXPECT_NE(get("/CertMain").body.find("<th>Action</th>"), std::string::npos);
}

// The factory CA downloads: the file's web path, or 19/8 when it is missing.
TEST_F(CertPages, ExportLeadsToTheFactoryFileOrItsMessage) {
    // The factory's issuing CA and root as the overview reads them, and the
    // issuing CA's download; the root's download is missing.
    ASSERT_EQ(sh("cp ca.der " + gRoot + KS_MIC_CA + " && cp ca.der " + gRoot + KS_MIC_ROOT +
                 " && cp ca.der " + gRoot + KS_MFG_CA),
              0);
    // button() takes its token from the overview, so both factory rows must be shown there first.
    // The two forms go out as multipart because their actions contain "/Manu".
    EXPECT_EQ(location(button("/Forms/ManuCACertMain", "Export")), "/FS/varloCA.cer");
    EXPECT_EQ(location(button("/Forms/ManuRootCertMain", "Export")), "/StatusMessage?19,8");
}

// Step 1 without a CA certificate, or with a file that is not one, gives
// 19/9; the pending-request question leads where its buttons say.
TEST_F(CertPages, RequestStepsRefuseAMissingCaAndTheQuestionLeadsOn) {
    // Takes the file as a list, so an empty list leaves the part out of the body altogether, which
    // differs from sending a part with no data.
    auto postReq = [&](const std::vector<Part>& file) {
        const std::string page = get("/CertReq").body;
        std::vector<Part> parts = {{"FormToken", "", tokenFor(page, "/Forms/CertReq")},
                                   {"CommonName", "", "x"}};
        parts.insert(parts.end(), file.begin(), file.end());
        return location(last(postMultipart("/Forms/CertReq", parts)));
    };
    EXPECT_EQ(postReq({}), "/StatusMessage?19,9");
    EXPECT_EQ(postReq({{"CACertFile", "junk.der", "no certificate"}}), "/StatusMessage?19,9");
    // The refused file must not stay where a later generation would look for the CA.
    EXPECT_FALSE(exists(gRoot + KS_USR_CA_WAITING));
    // With no request pending there is nothing to ask about, so the question page goes on to the
    // request form, while the upload and signing pages answer with a message.
    EXPECT_EQ(location(get("/CertContinue")), "/CertReq");
    EXPECT_EQ(location(get("/CertUpload")), "/StatusMessage?19,3");
    EXPECT_EQ(location(get("/CertSignRequest")), "/StatusMessage?19,3");

    writeFile(gRoot + KS_USR_CSR, "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n");
    // The question is loaded again in each round, so Resume and Redo must leave the pending
    // request in place for the next button to have a form and a token.
    for (const auto& [label, next] : std::vector<std::pair<std::string, std::string>>{
             {"Resume", "/CertUpload"}, {"Redo", "/CertReq"}, {"Back", "/CertMain"}}) {
        const std::string page = get("/CertContinue").body;
        EXPECT_EQ(location(last(postForm("/Forms/CertContinue",
                                         "FormToken=" + tokenFor(page, "/Forms/CertContinue") +
                                             "&submit=" + label))),
                  next)
            << label;
    }
    // The stub request is still there after all three buttons, and its first line shows in the
    // page.
    const std::string sign = get("/CertSignRequest").body;
    EXPECT_NE(sign.find("BEGIN CERTIFICATE REQUEST"), std::string::npos);
    EXPECT_EQ(location(last(postForm("/Forms/CertSignRequest",
                                     "FormToken=" + tokenFor(sign, "/Forms/CertSignRequest") +
                                         "&submit=Postpone"))),
              "/CertMain");
}

}  // namespace
