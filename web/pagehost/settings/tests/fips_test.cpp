// The FIPS test pages on the engine with the in-memory port: the records in
// the test's own IPC namespace (the test word is the real status record's),
// the upload folder under the test's own folder, the file port's calls
// stood in for here, and the media server and the security daemon stood in
// for by hooks that act on a virtual clock.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_port.h"
#include "fips_pages.h"
#include "mosk_fips.h"
#include "mosk_status.h"
#include "page_fixture.h"
#include "pagehost.h"
#include "sec_log.h"
#include "site.h"

const char* productTitle() { return "Varlo Wireless Phone MoskG"; }
const char* modelName() { return "MoskG"; }

namespace {

std::string gUploadDir;   // "<test folder>/htdocs/log/"
int gUploads = 0;
std::atomic<uint64_t> gStored{0};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// The file port, as the program has it: the fake port keeps uploads in
// memory, so an upload is written where the real port stores one.
size_t SfUploadedFile(stcpConnection, char* out, size_t size) {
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
    const std::string path = gUploadDir + "upload-" + std::to_string(++gUploads) + "-" + name;
    writeFile(path, fake::files()[name].data);
    fake::events().push_back("mark");
    std::snprintf(out, size, "%s", path.c_str());
    return std::strlen(out);
}
uint64_t SfUploadedBytes() { return gStored.load(); }

namespace {

// What the stand-ins saw and do; gLock guards every field, since the test
// thread calls them.
struct World {
    std::mutex lock;
    std::vector<std::string> log;
    std::vector<std::string> calls;    // "audio:<code>:<len>:<text>", "init", "test:<path>", "close"
    std::vector<uint32_t> wordAtSleep; // the test word at each sleep
    std::vector<uint32_t> sleepsMs;
    int initResult = 0;
    int testResult = 0;
    int audioResult = 0;
    int finishAt = 1;                  // the sleep at which the media server ends; 0 never
    std::string pending;               // the media server's test file
    std::string results = "MD=a9993e364706816aba3e25717850c26c9cd0d89d\n";
    std::string switches;              // the logger's state during the security request
    std::function<void()> atSleep;     // runs at each sleep (tests of the stop)
};
World* gWorld = nullptr;

void sink(int, const char* text) {
    if (!gWorld)
        return;
    std::lock_guard<std::mutex> lock(gWorld->lock);
    gWorld->log.push_back(text);
}

// A component's end: its results beside the file, the word at 2.
// They make the file as the platform makes it for them.
void finish(const std::string& path, const std::string& results) {
    if (FILE* f = openFIPSResultsFile(path.c_str(), nullptr, 0)) {
        std::fputs(results.c_str(), f);
        std::fclose(f);
    }
    setFIPSTestStatus(2);
}

int postAudio(uint32_t code, size_t len, const char* text) {
    std::lock_guard<std::mutex> lock(gWorld->lock);
    gWorld->calls.push_back("audio:" + std::to_string(code) + ":" + std::to_string(len) + ":" +
                            std::string(text, len));
    gWorld->pending = std::string(text, len);
    return gWorld->audioResult;
}
int initClient() {
    std::lock_guard<std::mutex> lock(gWorld->lock);
    gWorld->calls.push_back("init");
    return gWorld->initResult;
}
int fipsTest(const char* path) {
    std::lock_guard<std::mutex> lock(gWorld->lock);
    gWorld->calls.push_back(std::string("test:") + path);
    gWorld->switches = std::string(secGetProgName()) + " " + std::to_string(secGetDebug()) +
                       std::to_string(secGetVerbose()) + std::to_string(secGetSyslog());
    if (gWorld->testResult == 0)
        finish(path, gWorld->results);
    return gWorld->testResult;
}
void closeClient() {
    std::lock_guard<std::mutex> lock(gWorld->lock);
    gWorld->calls.push_back("close");
}
// The virtual clock: a sleep passes at once; the media server ends at the
// sleep finishAt names.
void sleepMs(uint32_t ms) {
    std::function<void()> at;
    {
        std::lock_guard<std::mutex> lock(gWorld->lock);
        gWorld->sleepsMs.push_back(ms);
        gWorld->wordAtSleep.push_back(getFIPSTestStatus());
        if (gWorld->finishAt > 0 && static_cast<int>(gWorld->sleepsMs.size()) == gWorld->finishAt &&
            !gWorld->pending.empty())
            finish(gWorld->pending, gWorld->results);
        at = gWorld->atSleep;
    }
    if (at)
        at();
}

const char* const kSha1 =
    "library=rsa\ntest=sha1\ntest_type=single\nmessage=616263\n";

class FipsPages : public ::testing::Test {
protected:
    pagetest::Record record;
    RpHandle h = nullptr;
    char dir[32] = "/tmp/fips-test-XXXXXX";
    World world;

    void SetUp() override {
        gWorld = &world;
        phSetLogSink(sink);
        record.create();
        ASSERT_NE(mkdtemp(dir), nullptr);
        for (const char* d : {"/htdocs", "/htdocs/log"})
            ASSERT_EQ(mkdir((std::string(dir) + d).c_str(), 0755), 0);
        gUploadDir = std::string(dir) + "/htdocs/log/";
        gUploads = 0;
        fipsTest_setUploadDir(gUploadDir.c_str());
        fipsSetPaths(gUploadDir.c_str(), (std::string(dir) + "/htdocs/log").c_str());
        const FipsHooks hooks = {postAudio, initClient, fipsTest, closeClient, sleepMs};
        fipsSetHooks(&hooks);
        siteSetCertPath((std::string(dir) + "/no-cert").c_str());
        setFIPSTestStatus(0);
        static bool added = false;
        if (!added) {
            size_t n = 0;
            const SitePage* p = fipsPages(&n);
            siteAddPages(p, n);
            added = true;
        }
        fake::reset();
        gStored = 0;
        RpConfig cfg{};
        h = RpInitEngine(&cfg);
        ASSERT_NE(h, nullptr);
        const PhSite* site = phSite();
        ASSERT_EQ(RpAddObjects(h, site->objects, site->count), 0);
        ASSERT_EQ(RpAddPort(h, 80, 0), 0);
        ASSERT_EQ(RpAddUser(h, "admin", "secret", 1, 0, 0), 0);
        ASSERT_EQ(RpStartEngine(h), 0);
        ASSERT_EQ(RpFirstPass(h), 0);
        fake::run(h);
    }
    void TearDown() override {
        fipsPagesStop();
        RpStopEngine(h);
        fipsSetHooks(nullptr);
        fipsSetPaths(nullptr, nullptr);
        fipsTest_setUploadDir(nullptr);
        siteSetCertPath(nullptr);
        phSetLogSink(nullptr);
        std::system((std::string("rm -rf ") + dir).c_str());
        record.remove();
        gWorld = nullptr;
    }

    std::string auth() { return "Authorization: " + site::basic("admin", "secret") + "\r\n"; }
    int send(const std::string& bytes) {
        const int s = fake::connect();
        fake::run(h);
        fake::feed(s, bytes);
        fake::run(h);
        return s;
    }
    site::Response last(int s) {
        auto rs = site::parseResponses(fake::session(s).fromServer);
        return rs.empty() ? site::Response() : rs.back();
    }
    bool answered(int s) { return !site::parseResponses(fake::session(s).fromServer).empty(); }
    // Steps the engine until the session has a reply (a held one) or 60 s pass.
    site::Response await(int s) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!answered(s) && std::chrono::steady_clock::now() < end) {
            fake::waitWake(50);
            fake::run(h);
        }
        return last(s);
    }
    site::Response get(const std::string& url, bool authorised = true) {
        return last(send("GET " + url + " HTTP/1.1\r\nHost: h\r\n" + (authorised ? auth() : "") +
                         "Connection: close\r\n\r\n"));
    }
    // The upload form as the page sends it: its token first, the hidden
    // field, then the file (no file part when name is empty).
    int post(const std::string& name, const std::string& data, const std::string& token = "") {
        const std::string t = token.empty() ? site::tokenOf(get("/PhoneFIPSAccess").body) : token;
        const std::string b = "XyZboundary";
        std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"FormToken\"\r\n\r\n" +
                           t + "\r\n--" + b +
                           "\r\nContent-Disposition: form-data; name=\"FIPSAccessHidden\"\r\n\r\nhidden\r\n";
        if (!name.empty())
            body += "--" + b + "\r\nContent-Disposition: form-data; name=\"FIPSAccessFile\"; filename=\"" +
                    name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
        body += "--" + b + "\r\nContent-Disposition: form-data; name=\"submit\"\r\n\r\nUpload\r\n--" +
                b + "--\r\n";
        return send("POST /Forms/PhoneFIPSAccess HTTP/1.1\r\nHost: h\r\n" + auth() +
                    "Content-Type: multipart/form-data; boundary=" + b +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
    }
    // The post's held reply once the test has ended.
    site::Response run(const std::string& name, const std::string& data) {
        return await(post(name, data));
    }
    std::string upload(int n, const std::string& name) {
        return gUploadDir + "upload-" + std::to_string(n) + "-" + name;
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(world.lock);
        return world.calls;
    }
    bool logged(const std::string& text) {
        std::lock_guard<std::mutex> lock(world.lock);
        for (const std::string& l : world.log)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    static bool has(const std::string& body, const std::string& text) {
        return body.find(text) != std::string::npos;
    }
};

// ---------------------------------------------------------------------------
// The upload page and its window.

// The page offers the file, the hidden field and Upload; the window gives
// 100 until the page was shown, 0 while the length is unknown, the share
// stored of the recorded length (never above 100), and 100 after the post.
TEST_F(FipsPages, TheUploadWindowFollowsThePageAndTheRecordedLength) {
    EXPECT_TRUE(has(get("/PhoneFIPSAccessUpload").body, "setCount(100)"));
    const site::Response page = get("/PhoneFIPSAccess");
    ASSERT_EQ(page.status, 200);
    for (const char* text : {"FIPS 140-2 Test Interface", "name=\"FIPSAccessFile\"",
                             "name=\"FIPSAccessHidden\" value=\"hidden\"", "value=\"Upload\"",
                             "window.open('/PhoneFIPSAccessUpload'"})
        EXPECT_TRUE(has(page.body, text)) << text;
    EXPECT_LT(page.body.find("FIPSAccessHidden"), page.body.find("FIPSAccessFile"));
    const site::Response window = get("/PhoneFIPSAccessUpload");
    EXPECT_TRUE(has(window.body, "<title>FIPS 140-2 Upload Status</title>"));
    EXPECT_TRUE(has(window.body, "<script src=\"/FS/percent_bar.js\"></script>\n<script>if (setCount(0) < 100)"))
        << window.body;

    // A post cut after its hidden field: the file is still to come.
    const std::string body = "--B\r\nContent-Disposition: form-data; name=\"FormToken\"\r\n\r\n" +
                             site::tokenOf(page.body) +
                             "\r\n--B\r\nContent-Disposition: form-data; name=\"FIPSAccessHidden\"\r\n\r\nhidden\r\n"
                             "--B\r\nContent-Disposition: form-data; name=\"FIPSAccessFile\"; filename=\"v\"\r\n\r\nab";
    const int s = send("POST /Forms/PhoneFIPSAccess HTTP/1.1\r\nHost: h\r\n" + auth() +
                       "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: 4000\r\n\r\n" +
                       body);
    EXPECT_TRUE(logged("Uploaded file content size: 4000"));
    for (const auto& [stored, percent] : {std::pair<uint64_t, int>{1000, 25}, {3999, 99}, {9000, 100}}) {
        gStored = stored;
        EXPECT_TRUE(has(get("/PhoneFIPSAccessUpload").body,
                        "setCount(" + std::to_string(percent) + ")"))
            << stored;
    }
    fake::closeClient(s);
    fake::run(h);
    EXPECT_TRUE(calls().empty());

    gStored = 0;
    get("/PhoneFIPSAccess");
    ASSERT_EQ(run("v", kSha1).status, 200);
    EXPECT_TRUE(has(get("/PhoneFIPSAccessUpload").body, "setCount(100)"));
}

// ---------------------------------------------------------------------------
// sendFIPSTestMsg.

// "SRTP" in any case goes to the media server as event 115 with the path,
// the word at 5 until the media server sets 2; each sleep is 5 s; the held
// reply then leads to the results.
TEST_F(FipsPages, SrtpGoesToTheMediaServerAndTheReplyWaitsForTheWord) {
    world.finishAt = 3;
    const int s = post("vec_results", "library=SRTP\ntest=sha1\ntest_type=single\nmessage=00\n");
    const site::Response r = await(s);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string path = upload(1, "vec_results");
    ASSERT_EQ(calls(), std::vector<std::string>({"audio:115:" + std::to_string(path.size()) + ":" + path}));
    EXPECT_EQ(world.sleepsMs, std::vector<uint32_t>(3, 5000));
    EXPECT_EQ(world.wordAtSleep, (std::vector<uint32_t>{5, 5, 5}));
    EXPECT_EQ(getFIPSTestStatus(), 2u);
    EXPECT_TRUE(logged("sendFIPSTestMsg: SENDING sRTP Test (" + path + ")"));
    // Without a certificate the results are the reply itself.
    EXPECT_TRUE(has(r.body, "FIPS 140-2 Test Results for " + path)) << r.body;
    EXPECT_TRUE(has(r.body, "MD=a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_TRUE(exists(fipsResultsPath(path)));
}

// A test first removes the earlier results (a link itself, not what it
// names) but no other file, no folder, and not its own input.
TEST_F(FipsPages, ATestRemovesEarlierResultsOnly) {
    const std::string old = gUploadDir + "upload-0-old_results";
    const std::string outside = std::string(dir) + "/kept_results";
    writeFile(old, "stale");
    writeFile(outside, "not in the folder");
    writeFile(gUploadDir + "messages", "kept");
    ASSERT_EQ(mkdir((gUploadDir + "dir_results").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (gUploadDir + "link_results").c_str()), 0);
    const std::string path = gUploadDir + "own_results";
    writeFile(path, kSha1);
    EXPECT_EQ(sendFIPSTestMsg(path.c_str()), 0);
    EXPECT_FALSE(exists(old));
    EXPECT_FALSE(exists(gUploadDir + "link_results"));
    EXPECT_TRUE(exists(outside));
    EXPECT_TRUE(exists(gUploadDir + "messages"));
    EXPECT_TRUE(exists(gUploadDir + "dir_results"));
    EXPECT_EQ(readFile(path), kSha1);
    EXPECT_EQ(readFile(fipsResultsPath(path)), world.results);
}

// The wait gives up after 361 sleeps of 5 s, logs it and sets the word to
// 2; a media server that cannot be reached is not waited for.
TEST_F(FipsPages, TheWaitEndsAfter361SleepsAndAnUnreachedServerIsNotAwaited) {
    world.finishAt = 0;
    EXPECT_EQ(run("v", "library=srtp\n").status, 200);
    EXPECT_EQ(world.sleepsMs.size(), 361u);
    EXPECT_EQ(world.wordAtSleep.back(), 5u);
    EXPECT_TRUE(logged("sendFIPSTestMsg: Timeout waiting for test to finish!"));
    EXPECT_EQ(getFIPSTestStatus(), 2u);

    world.sleepsMs.clear();
    world.audioResult = -1;
    EXPECT_EQ(sendFIPSTestMsg(upload(1, "v").c_str()), -1);   // the first view kept nothing
    writeFile(upload(9, "v"), "library=srtp\n");
    EXPECT_EQ(sendFIPSTestMsg(upload(9, "v").c_str()), -1);
    EXPECT_TRUE(world.sleepsMs.empty());
    EXPECT_EQ(getFIPSTestStatus(), 2u);
    EXPECT_TRUE(logged("sendFIPSTestMsg: the media server was not reached"));
}

// "rsa" goes to the security daemon with the logger named "FIPS Testing"
// and its three outputs on for the request only, the client opened before
// and closed after; the daemon's word ends the wait at once. A client that
// cannot start sends nothing and the reply still comes.
TEST_F(FipsPages, RsaGoesToTheSecurityDaemonWithTheLoggerSwitches) {
    secSetDebug(0);
    const site::Response r = run("sha1", kSha1);
    ASSERT_EQ(r.status, 200);
    const std::string path = upload(1, "sha1");
    EXPECT_EQ(calls(), (std::vector<std::string>{"init", "test:" + path, "close"}));
    EXPECT_EQ(world.switches, "FIPS Testing 111");
    EXPECT_EQ(secGetDebug() + secGetVerbose() + secGetSyslog(), 0);
    EXPECT_TRUE(world.sleepsMs.empty());
    EXPECT_TRUE(logged("sendFIPSTestMsg: File (" + path + ") RSA Test"));
    EXPECT_TRUE(logged("calling secReq_fipsTest"));

    world.calls.clear();
    world.initResult = 3;
    ASSERT_EQ(run("sha1", kSha1).status, 200);
    EXPECT_EQ(calls(), std::vector<std::string>{"init"});
    EXPECT_TRUE(logged("sendFIPSTestMsg: Error setting up communication to vaultd (3)"));
    EXPECT_EQ(secGetDebug() + secGetVerbose() + secGetSyslog(), 0);

    // A request the daemon refused leaves no word to wait for.
    world.calls.clear();
    world.initResult = 0;
    world.testResult = 1;
    setFIPSTestStatus(5);
    ASSERT_EQ(run("sha1", kSha1).status, 200);
    EXPECT_TRUE(world.sleepsMs.empty());
    EXPECT_EQ(getFIPSTestStatus(), 2u);
}

// Bad input reaches no component and every post is still answered: no
// file, an empty one, a library unknown or missing, a binary file, and a
// file the platform will not read (over 64 KiB).
TEST_F(FipsPages, BadInputGivesAClearLineAndNoTest) {
    struct Case {
        const char* name;
        std::string data;
        const char* line;
    };
    const Case cases[] = {
        {"", "", "sendFIPSTestMsg: File () Read Error!"},
        {"empty", "", "Unknown Library!"},
        {"dsa", "library=dsa\n", "Unknown Library!"},
        {"none", "test=sha1 library\n", "Unknown Library!"},
        {"plain", "no equals sign at all", "Unknown Library!"},
        {"binary", std::string("\0\xff=\x01\0rsa", 8), "Unknown Library!"},
        {"big", "library=rsa\n#" + std::string(70000, 'x') + "\n", "Read Error!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const site::Response r = run(c.name, c.data);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(logged(c.line));
        EXPECT_TRUE(has(r.body, "Unable to retrieve FIPS 140-2 ")) << r.body;
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(world.sleepsMs.empty());
    EXPECT_EQ(sendFIPSTestMsg(nullptr), -1);
}

// ---------------------------------------------------------------------------
// The results page.

// The results need the administrator; they show the input and the output
// HTML-escaped, and a link to the results file; the input goes once shown,
// the results stay; a second view shows the input message.
TEST_F(FipsPages, ResultsAreProtectedEscapedAndTheInputGoesOnceShown) {
    world.results = "MD=<b>&amp;</b>\n";
    const std::string text = std::string(kSha1) + "#<script>alert(1)</script>\n";
    const site::Response r = run("a b<c>.req", text);
    ASSERT_EQ(r.status, 200);
    const std::string path = upload(1, "a b<c>.req");
    EXPECT_TRUE(has(r.body, "FIPS 140-2 Test Results for " + gUploadDir + "upload-1-a b&lt;c&gt;.req"))
        << r.body;
    EXPECT_TRUE(has(r.body, "<pre>Input:\nlibrary=rsa\ntest=sha1\ntest_type=single\nmessage=616263\n"
                            "#&lt;script&gt;alert(1)&lt;/script&gt;\n\n\nOutput:\nMD=&lt;b&gt;&amp;amp;"
                            "&lt;/b&gt;\n</pre><br><br>Download Results:\n"
                            "<a href=\"/FS/log/upload-1-a%20b%3Cc%3E.req_results\">"
                            "upload-1-a b&lt;c&gt;.req_results</a><br>"))
        << r.body;
    EXPECT_FALSE(has(r.body, "<script>alert"));
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(readFile(fipsResultsPath(path)), world.results);

    EXPECT_EQ(get("/PhoneFIPSAccessResults", false).status, 401);
    const site::Response again = get("/PhoneFIPSAccessResults");
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(has(again.body, "Unable to retrieve FIPS 140-2 input test results."));
    EXPECT_TRUE(logged("GetPhoneFIPSAccessResults: File (" + path + ") Stat Error!"));
}

// Sizes: an input or output of 1,023 bytes is shown, of 1,024 not (the
// input still goes); a missing results file gives the output message; a
// path over 80 characters has its results at its first 80.
TEST_F(FipsPages, ResultsShowFilesBelow1024BytesOnly) {
    struct Case {
        const char* name;
        size_t input, output;
        bool inShown, outShown;
    };
    const Case cases[] = {{"both 1023", 1023, 1023, true, true},
                          {"input 1024", 1024, 10, false, true},
                          {"output 1024", 100, 1024, true, false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = kSha1;
        in += "#" + std::string(c.input - in.size() - 1, 'i');
        ASSERT_EQ(in.size(), c.input);
        world.results = std::string(c.output - 1, 'o') + "\n";
        const site::Response r = run("v", in);
        ++n;
        EXPECT_EQ(has(r.body, "Input too large to display\n"), !c.inShown) << r.body.substr(0, 300);
        EXPECT_EQ(has(r.body, "#iii"), c.inShown);
        EXPECT_EQ(has(r.body, "Results too large to display\n"), !c.outShown);
        EXPECT_EQ(has(r.body, "ooo"), c.outShown);
        EXPECT_FALSE(exists(upload(n, "v")));
    }

    world.testResult = 1;   // the daemon wrote nothing
    const site::Response r = run("v", kSha1);
    EXPECT_TRUE(has(r.body, "Unable to retrieve FIPS 140-2 output test results."));
    EXPECT_FALSE(exists(upload(++n, "v")));

    world.testResult = 0;
    const std::string name(90, 'n');
    run(name, kSha1);
    const std::string path = upload(++n, name);
    ASSERT_GT(path.size(), 80u);
    EXPECT_EQ(fipsResultsPath(path), path.substr(0, 80) + "_results");
    EXPECT_TRUE(exists(path.substr(0, 80) + "_results"));
}

// OK on the results leads back to the test page (served in place here,
// without a certificate).
TEST_F(FipsPages, OkLeadsBackToTheTestPage) {
    const std::string token = site::tokenOf(get("/PhoneFIPSAccessResults").body);
    const std::string body = "FormToken=" + token + "&OK=+OK+";
    const site::Response r =
        last(send("POST /Forms/PhoneFIPSAccessResults HTTP/1.1\r\nHost: h\r\n" + auth() +
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, "FIPS 140-2 Test Interface")) << r.body.substr(0, 300);
}

// A user without full access is sent to the read-only notice by the page,
// and a post (with a token from before the change) starts no test and
// leaves no upload.
TEST_F(FipsPages, AReadOnlyUserStartsNoTest) {
    const std::string token = site::tokenOf(get("/PhoneFIPSAccess").body);
    record.rec->sccp.webAccess = 1;
    site::Response r = await(post("sha1", kSha1, token));
    EXPECT_EQ(r.status, 303);
    EXPECT_TRUE(has(r.headers["location"], "/StatusMessage?0,1"));
    site::Response page = get("/PhoneFIPSAccess");
    EXPECT_EQ(page.status, 302);
    EXPECT_TRUE(has(page.headers["location"], "/StatusMessage?0,1"));
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(exists(upload(1, "sha1")));
    EXPECT_EQ(getFIPSTestStatus(), 0u);
}

// A second post while a test runs is refused and its upload removed; the
// engine serves other pages meanwhile, and the input of the running test
// is not removed by a view of the results.
TEST_F(FipsPages, OneTestAtATime) {
    std::mutex gate;
    gate.lock();
    world.finishAt = 2;
    world.atSleep = [&] {
        std::lock_guard<std::mutex> g(gate);
    };
    const int first = post("one", "library=srtp\n");
    const std::string token = site::tokenOf(get("/PhoneFIPSAccess").body);
    EXPECT_FALSE(answered(first));
    const site::Response second = await(post("two", "library=srtp\n", token));
    EXPECT_EQ(second.status, 409);
    EXPECT_TRUE(has(second.body, "A FIPS 140-2 test is running"));
    EXPECT_FALSE(exists(upload(2, "two")));
    get("/PhoneFIPSAccessResults");
    EXPECT_TRUE(exists(upload(1, "one")));
    gate.unlock();
    const site::Response r = await(first);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(exists(upload(1, "one")));
    EXPECT_EQ(calls().size(), 1u);
}

// The program's stop ends a wait on the real clock at once, answers no
// held reply, and the thread is joined.
TEST_F(FipsPages, TheStopEndsTheWait) {
    FipsHooks real = {postAudio, initClient, fipsTest, closeClient, nullptr};
    fipsSetHooks(&real);
    world.finishAt = 0;
    const int s = post("v", "library=srtp\n");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The thread is in its first 5 s sleep, or about to be.
    while (calls().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto stop = std::chrono::steady_clock::now();
    fipsEngineStopping();
    fipsPagesStop();
    // Less than the sleep itself: the stop cut it short.
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::milliseconds(kFipsWaitMs));
    fake::run(h);
    EXPECT_FALSE(answered(s));
    EXPECT_TRUE(logged("sendFIPSTestMsg: the server stops"));
}

}  // namespace
