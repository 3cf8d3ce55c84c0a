// The backup and upgrade pages on the engine with the in-memory port: a fake
// prefsd on the configuration socket (a private /var), shell scripts as the
// platform's check, install and restart programs, and the file port's calls
// stood in for here.
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cfg_record.h"
#include "cfg_request.h"
#include "fake_port.h"
#include "page_fixture.h"
#include "mosk_misc.h"
#include "mosk_status.h"
#include "mosk_syslog.h"
#include "site.h"
#include "upgrade_pages.h"

// Drives the real page handlers through an engine whose network is a fake in the same process, and
// checks the replies along with the traces left behind. Functions with the file port's names
// record into globals what the pages ask of them, or keep the hooks the pages install so that a
// test can call them. The fixture builds a fresh folder, fake prefsd and engine for each test;
// send() feeds request bytes to the engine and runs it. Results from other threads or processes
// are polled through eventually() and await().
const char* productTitle() { return "Varlo Wireless Phone MoskG"; }
const char* modelName() { return "MoskG"; }

namespace {

std::string gRoot;
std::mutex gLogLock;
std::vector<std::string> gLog;
// Not reset between tests, so no two uploads share a file name.
int gUploads = 0;
// Set by a test to play the number of bytes unpacked so far; SfUploadedBytes() hands it to the
// pop-up.
std::atomic<uint64_t> gUnpacked{0};
std::atomic<uint32_t> gRecordedLength{0};
// Counts the emptyings of the image folder over the whole run, so tests compare it with an earlier
// reading.
std::atomic<int> gEmptied{0};
// The guard the pages install. Tests call it with connection 0: 1 lets an upload be unpacked, 0
// refuses it.
int (*gGuard)(stcpConnection) = nullptr;
void (*gServed)(const char*) = nullptr;
// The backup page's clock in milliseconds. It stands still until a test moves it, and is atomic
// because the reaper thread reads it as well.
std::atomic<uint64_t> gNow{1000};

// Lines may come from other threads than the test's, hence the lock here and in logged().
void sink(int, const char* text) {
    std::lock_guard<std::mutex> lock(gLogLock);
    gLog.push_back(text);
}
// Looks for a part of any line logged since SetUp() cleared the list.
bool logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(gLogLock);
    for (const std::string& l : gLog)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}
// A missing file reads as an empty string, so this can be polled before the file exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// Replaces the old contents; the temporary stream is closed at the end of the statement, so the
// data can be read right after the call.
void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
// Waits (at most 20 s) for a condition another process or thread brings about.
template <typename F>
bool eventually(F f) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!f() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Asks once more after the loop, so a condition met during the last sleep still counts. This
    // makes f run again after a success too, so it must be repeatable.
    return f();
}

}  // namespace

// The file port, as the program has it: the fake port keeps uploads in
// memory, so an upload is written where the real port stores one.
size_t SfUploadedFile(stcpConnection, char* out, size_t size) {
    // Replays the event list to find the current request's upload. send() puts a "mark" before
    // each request, which forgets earlier names: create:a, mark, create:b gives "b", and create:a,
    // mark gives none.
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
    // The counter keeps two uploads of the same name apart.
    const std::string path = gRoot + "/htdocs/log/upload-" + std::to_string(++gUploads) + "-" + name;
    writeFile(path, fake::files()[name].data);
    // This mark uses the upload up: asking again for the same request finds no name and returns 0.
    fake::events().push_back("mark");
    std::snprintf(out, size, "%s", path.c_str());
    return std::strlen(out);
}
// Keeps the length so that a test can see that the hidden field's setter ran.
void SfSetContentLength(stcpConnection, uint32_t length) { gRecordedLength = length; }
uint64_t SfUploadedBytes() { return gUnpacked.load(); }
int RemoveImageFiles() {
    gEmptied++;
    // Empties the folder but keeps the folder itself, since the shell expands the star to its
    // contents.
    return std::system(("rm -rf " + gRoot + "/tmpload/*").c_str()) == 0 ? 0 : -1;
}
void phFilesSetUnpackGuard(int (*allowed)(stcpConnection)) { gGuard = allowed; }
void phFilesSetServedHook(void (*served)(const char*)) { gServed = served; }
// The callback is dropped; TearDown() calls upgradePagesStop() itself.
void phAtEngineStop(void (*)()) {}

namespace {

// prefsd's side of export and import requests: each is answered by the
// behaviour set, and recorded.
struct FakePrefsd {
    // kAnswer writes the export file and reports success, kRefuse reports failure, and kSilent
    // takes the request but never replies.
    enum Mode { kAnswer, kRefuse, kSilent };
    // Atomic, because a test changes it while the thread in loop() is running.
    std::atomic<Mode> mode{kAnswer};
    std::mutex m;
    // Filled in step with types: the same index in both is one request. m guards the two lists.
    std::vector<CfgFilePayload> requests;
    std::vector<uint32_t> types;
    int lfd = -1;
    std::atomic<bool> stop{false};
    std::thread t;
    // Listens before the thread starts, so a request sent early waits in the backlog instead of
    // being refused.
    void start() {
        // A socket file left from an earlier run would make bind() fail.
        unlink(kCfgSocketPath);
        lfd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strcpy(sa.sun_path, kCfgSocketPath);
        ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(listen(lfd, 8), 0);
        t = std::thread([this] { loop(); });
    }
    // Serves one connection at a time and ends when accept() fails, which end() brings about.
    void loop() {
        while (!stop) {
            const int c = accept(lfd, nullptr, nullptr);
            if (c < 0)
                return;
            CfgRequestHeader hdr{};
            CfgFilePayload body{};
            // MSG_WAITALL gathers a structure that arrives in pieces. A request whose size field
            // is not the payload's size is neither recorded nor answered, only closed.
            if (recv(c, &hdr, sizeof hdr, MSG_WAITALL) == sizeof hdr && hdr.size == sizeof body &&
                recv(c, &body, sizeof body, MSG_WAITALL) == sizeof body) {
                {
                    // Recorded before the answer goes out, so once a page has its reply the
                    // request is already in the lists.
                    std::lock_guard<std::mutex> lock(m);
                    requests.push_back(body);
                    types.push_back(hdr.type);
                }
                if (mode == kSilent) {
                    char b;
                    (void)!recv(c, &b, 1, 0);   // until the client gives up
                } else {
                    // The file has to exist before the success reply, because the page sends the
                    // browser to it right after.
                    if (mode == kAnswer && hdr.type == CFG_REQ_EXPORT)
                        writeFile(body.path, "encrypted settings");
                    CfgReply rep{mode == kAnswer ? CFG_REPLY_SUCCESS : CFG_REPLY_FAILURE, 4, 0};
                    (void)!send(c, &rep, sizeof rep, MSG_NOSIGNAL);
                }
            }
            close(c);
        }
    }
    // shutdown() wakes the thread from accept(). The descriptor is closed only after the join, so
    // the thread cannot use a number that has been given to something else.
    void end() {
        stop = true;
        shutdown(lfd, SHUT_RDWR);
        if (t.joinable())
            t.join();
        close(lfd);
        unlink(kCfgSocketPath);
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(m);
        return requests.size();
    }
};

using pagetest::Record;

// The backup page has two forms with a token each, so the search starts from the wanted form's
// action. An empty result means the form or its token is not on the page.
std::string tokenFor(const std::string& html, const std::string& action) {
    const size_t p = html.find("action=\"" + action + "\"");
    if (p == std::string::npos)
        return "";
    const size_t v = html.find("name=\"FormToken\" value=\"", p);
    // 24 is the length of the searched text up to the opening quote of the value; the token is the
    // 32 characters after it.
    return v == std::string::npos ? "" : html.substr(v + 24, 32);
}

// Tests use the difference between two readings, so whatever was counted before does not matter.
uint32_t activeAsks() {
    StatusInfo st{};
    getStatusInfo(&st);
    return st.wlan_active_time[1];
}

// Gives each test its own folder, programs, prefsd and engine with one port, 443, and one user.
// The pages themselves are added once for the whole suite. Tests change the phone's settings
// through record, and the pages see them at the next request.
class UpgradePages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Private to this test's mount namespace: the exports and prefsd's socket.
        ASSERT_EQ(mount("upgradetest-var", "/var", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        // The new tmpfs is empty, so the folder the exports go to has to be made again.
        ASSERT_EQ(mkdir("/var/log", 0755), 0);
        // Done once, as the site's page list outlives the single engines; each SetUp() then takes
        // its objects from phSite().
        size_t n = 0;
        const SitePage* pages = upgradePages(&n);
        siteAddPages(pages, n);
    }
    Record record;
    FakePrefsd prefsd;
    RpHandle h = nullptr;
    // mkdtemp() writes the final name over the X's. Each test has a new fixture object and so
    // starts from the untouched pattern.
    char dir[40] = "/tmp/upgradepages-test-XXXXXX";

    // Everything the pages depend on is put in place before the engine starts: folder, programs,
    // clock, log sink, prefsd.
    void SetUp() override {
        record.create();
        ASSERT_NE(mkdtemp(dir), nullptr);
        gRoot = dir;
        for (const char* d : {"/htdocs", "/htdocs/log", "/tmpload", "/bin"})
            ASSERT_EQ(mkdir((gRoot + d).c_str(), 0755), 0) << d;
        // The export test relies on this id: without its first three characters it gives
        // "MoskG-HS" for the file name.
        writeFile(gRoot + "/product.conf", "product.displayName=Varlo\nproduct.id=ZR-MoskG-HS\n");
        lib_setProductFile((gRoot + "/product.conf").c_str());
        // The platform's programs: each notes its arguments; the check ends
        // with the status in its control file.
        script("fwcheck", "echo \"$@\" >> " + gRoot + "/check.args\n"
                          "read s < " + gRoot + "/check.status\n"
                          "[ \"$s\" = kill ] && kill -TERM $$\n"
                          "[ \"$s\" = wait ] && while [ ! -e " + gRoot + "/go ]; do sleep 0.05; done && s=0\n"
                          "exit $s\n");
        // Overwrites its note on each run, while fwcheck above appends to its own; tests that look
        // at check.args again remove it in between.
        script("fwinstall", "echo \"$@\" > " + gRoot + "/install.args\n");
        script("delayreboot", "echo restart > " + gRoot + "/reboot.args\n");
        // The check passes unless a test writes another status: a number to exit with, "kill" or
        // "wait".
        writeFile(gRoot + "/check.status", "0\n");
        upgradeSetPrograms((gRoot + "/bin/fwcheck").c_str(), (gRoot + "/bin/fwinstall").c_str(),
                           (gRoot + "/bin/delayreboot").c_str(), (gRoot + "/tmpload").c_str());
        // With this clock the reaper thread still makes its passes, but nothing comes due until a
        // test moves gNow.
        backupSetClock([] { return gNow.load(); });
        writeFile(gRoot + "/factory.crt", "present");
        siteSetCertPath((gRoot + "/factory.crt").c_str());
        phSetLogSink(sink);
        {
            std::lock_guard<std::mutex> lock(gLogLock);
            gLog.clear();
        }
        prefsd.start();
        fake::reset();
        RpConfig cfg{};
        h = RpInitEngine(&cfg);
        ASSERT_NE(h, nullptr);
        const PhSite* s = phSite();
        ASSERT_EQ(RpAddObjects(h, s->objects, s->count), 0);
        ASSERT_EQ(RpAddPort(h, 443, 1), 0);
        // The same name and password that auth() sends.
        ASSERT_EQ(RpAddUser(h, "admin", "secret", 1, 0, 0), 0);
        ASSERT_EQ(RpStartEngine(h), 0);
        ASSERT_EQ(RpFirstPass(h), 0);
        fake::run(h);
    }
    void TearDown() override {
        // Releases a check still looping on "wait", so a test that failed halfway does not leave
        // it running during the stop.
        writeFile(gRoot + "/go", "");
        upgradePagesStop();
        RpStopEngine(h);
        prefsd.end();
        // Null brings back the built-in clock; the calls below likewise drop what SetUp()
        // installed.
        backupSetClock(nullptr);
        backupSetMacReader(nullptr);
        upgradeSetPrograms(nullptr, nullptr, nullptr, nullptr);
        phSetLogSink(nullptr);
        siteSetCertPath(nullptr);
        lib_setProductFile(nullptr);
        // /var is mounted once for the suite, so an export left here would show up in the next
        // test.
        std::system("rm -f /var/log/*");
        std::system(("rm -rf " + gRoot).c_str());
        record.remove();
    }
    void script(const std::string& name, const std::string& body) {
        const std::string path = gRoot + "/bin/" + name;
        writeFile(path, "#!/bin/sh\n" + body);
        // writeFile() creates a file without execute permission, and the pages run these as
        // programs.
        chmod(path.c_str(), 0755);
    }

    std::string auth() { return "Authorization: " + site::basic("admin", "secret") + "\r\n"; }
    // The mark keeps SfUploadedFile() from finding an earlier request's upload. The engine runs
    // once to take the connection and once more for the bytes. On return the reply may still be
    // missing, as with a held one; await() is for those.
    int send(const std::string& bytes) {
        fake::events().push_back("mark");
        const int s = fake::connect(512, 0x0100000a, 443);
        fake::run(h);
        fake::feed(s, bytes);
        fake::run(h);
        return s;
    }
    // The newest reply on the session, or a default Response if there is none, so a missing reply
    // shows up as a failed status or location check.
    site::Response last(int s) {
        auto rs = site::parseResponses(fake::session(s).fromServer);
        return rs.empty() ? site::Response() : rs.back();
    }
    site::Response get(const std::string& url) {
        return last(send("GET " + url + " HTTP/1.1\r\nHost: h\r\n" + auth() +
                         "Connection: close\r\n\r\n"));
    }
    // An empty file name makes the part a plain form field, with no filename or content type.
    struct Part {
        std::string name, file, data;
    };
    // The boundary must not occur in the data of a part. Content-Length is taken from the finished
    // body, closing boundary included.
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
    // Keeps the engine turning until a reply is there, because a held reply is sent only while the
    // engine runs. After 60 s it gives up and returns what last() finds.
    site::Response await(int s) {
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
        const size_t path = it->second.find('/', 8);
        return path == std::string::npos ? it->second : it->second.substr(path);
    }
    // A post of the backup page's form with a fresh token.
    site::Response backup(const std::string& form, const std::string& field,
                          const std::string& pass, const std::string& file = "",
                          const std::string& data = "") {
        // Each post loads the page first: the token comes from it, and prepareBackup() wipes any
        // earlier phrase on the way.
        const std::string page = get("/Backup").body;
        std::vector<Part> parts = {{"FormToken", "", tokenFor(page, form)}, {field, "", pass}};
        // Without a name the file part is left out altogether, which is how the no-file case is
        // made.
        if (!file.empty())
            parts.push_back({"FileUpload", file, data});
        parts.push_back({"submit", "", form.find("Import") != std::string::npos ? "Import" : "Export"});
        return last(postMultipart(form, parts));
    }
    // The upgrade form with a fresh token; the reply is held until the check ends.
    int upgrade() {
        // Loading the page also empties the image folder, provided it is free, so each call adds
        // to gEmptied.
        const std::string page = get("/PhoneUpgrade").body;
        // The hidden field goes before the file, as in the form, so the length is recorded before
        // the upload begins.
        return postMultipart("/Forms/PhoneUpgrade", {{"FormToken", "", tokenFor(page, "/Forms/PhoneUpgrade")},
                                                     {"UpgradeHidden", "", "hidden"},
                                                     {"UpgradeFile", "load.tar", "tar bytes"},
                                                     {"submit", "", "Upload"}});
    }
};

TEST_F(UpgradePages, BackupPageHasPasswordFieldsAndItsChecks) {
    // Both pass phrases are password fields of 20; the script names both forms and checks lengths.
    const site::Response r = get("/Backup");
    ASSERT_EQ(r.status, 200);
    for (const char* name : {"ImportPassword", "ExportPassword"}) {
        const size_t at = r.body.find(std::string("name=\"") + name + "\"");
        ASSERT_NE(at, std::string::npos) << name;
        // Goes back to the start of the tag and takes 120 characters, so the order of the
        // attributes does not matter.
        const std::string tag = r.body.substr(r.body.rfind('<', at), 120);
        EXPECT_NE(tag.find("type=\"password\""), std::string::npos) << tag;
        EXPECT_NE(tag.find("size=\"20\""), std::string::npos) << tag;
        EXPECT_NE(tag.find("maxlength=\"20\""), std::string::npos) << tag;
        EXPECT_EQ(tag.find("value=\"x"), std::string::npos) << tag;
    }
    EXPECT_NE(r.body.find("type=\"file\" name=\"FileUpload\""), std::string::npos);
    for (const char* text : {"Password must be atleast 8 characters",
                             "Password must be less than 20 characters", "'importform'",
                             "'exportform'", "validate_password(a[2])"})
        EXPECT_NE(r.body.find(text), std::string::npos) << text;
}

TEST_F(UpgradePages, ShortMissingAndLongPassPhrasesReachNoPrefsd) {
    // 7 characters give 12/3 and 12/4, no file 12/1, 21 characters ErrorItem: prefsd sees nothing.
    struct Case {
        const char* form;
        const char* field;
        std::string pass;
        bool file;
        int status;
        // Empty where no redirect is expected; location() gives the same for a reply without that
        // header.
        std::string where;
    };
    // Each import case stops at another check: 7 characters at kMinPass, 8 characters without a
    // file at the file check, and 21 characters at the field's limit of 20, where the reply is 400
    // and not a status page.
    const Case cases[] = {
        {"/Forms/ImportConfiguration", "ImportPassword", "1234567", true, 303, "/StatusMessage?12,3"},
        {"/Forms/ExportConfiguration", "ExportPassword", "1234567", false, 303, "/StatusMessage?12,4"},
        {"/Forms/ImportConfiguration", "ImportPassword", "12345678", false, 303, "/StatusMessage?12,1"},
        {"/Forms/ImportConfiguration", "ImportPassword", std::string(21, 'p'), true, 400, ""},
        {"/Forms/ExportConfiguration", "ExportPassword", std::string(21, 'p'), false, 400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.form) + " " + c.pass);
        const site::Response r = backup(c.form, c.field, c.pass, c.file ? "saved.cfg" : "", "data");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(location(r), c.where);
        if (c.status == 400) {
            EXPECT_NE(r.body.find("ErrorItem"), std::string::npos);
        }
    }
    // Checked after the whole table, so one request from any of the cases would show.
    EXPECT_EQ(prefsd.count(), 0u);
    EXPECT_FALSE(exists(gRoot + "/reboot.args"));
    // grep succeeds only if ls printed something, so a nonzero result means the folder is empty.
    EXPECT_NE(std::system(("ls " + gRoot + "/htdocs/log | grep -q .").c_str()), 0)
        << "an upload was left behind";
}

TEST_F(UpgradePages, ImportRestartsOnlyWhenPrefsdTakesTheFile) {
    // An import prefsd takes gives 12/0 and the delayed restart; refused or unanswered, 12/1 alone.
    site::Response r = backup("/Forms/ImportConfiguration", "ImportPassword", "goodpass", "saved.cfg", "enc");
    EXPECT_EQ(location(r), "/StatusMessage?12,0");
    // An assertion that ends the test, since the next lines read element 0.
    ASSERT_EQ(prefsd.count(), 1u);
    EXPECT_EQ(prefsd.types[0], static_cast<uint32_t>(CFG_REQ_IMPORT));
    EXPECT_STREQ(prefsd.requests[0].passPhrase, "goodpass");
    const std::string uploaded = prefsd.requests[0].path;
    EXPECT_NE(uploaded.find("/htdocs/log/upload-"), std::string::npos);
    EXPECT_FALSE(exists(uploaded)) << "the upload stays after the import";
    // The restart runs as a separate process, so its file may appear after the reply.
    EXPECT_TRUE(eventually([&] { return exists(gRoot + "/reboot.args"); }));
    // Removed so that the last check of this test can show that neither failed import started a
    // restart.
    unlink((gRoot + "/reboot.args").c_str());

    prefsd.mode = FakePrefsd::kRefuse;
    r = backup("/Forms/ImportConfiguration", "ImportPassword", "wrongpass", "saved.cfg", "enc");
    EXPECT_EQ(location(r), "/StatusMessage?12,1");

    prefsd.mode = FakePrefsd::kSilent;
    const auto start = std::chrono::steady_clock::now();
    // The silent prefsd keeps the connection open, so this post lasts the page's whole waiting
    // time of 10 s.
    r = backup("/Forms/ImportConfiguration", "ImportPassword", "goodpass", "saved.cfg", "enc");
    EXPECT_EQ(location(r), "/StatusMessage?12,1");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // Three requests: one taken, one refused and one left unanswered.
    EXPECT_EQ(prefsd.count(), 3u);
    EXPECT_TRUE(logged("did not answer within 10 s"));
    // A restart started by mistake would need a moment to write its file, so its absence means
    // something only after a pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(exists(gRoot + "/reboot.args"));
}

TEST_F(UpgradePages, ExportWithoutMacIsNamedByTheProductAndRemovedWhenSentOrLate) {
    // Without a readable MAC the export is ZR + the product id from its fourth character; it goes
    // once served whole, and an export never fetched goes after ten minutes.
    char path[256], url[256];
    ASSERT_TRUE(backupExportName(path, sizeof path, url, sizeof url));
    char mac[16];
    // The expected name is made from the same reader the page uses by default, so no fixed address
    // is needed here.
    ASSERT_EQ(getWLANMacAddress(mac), 0);
    EXPECT_EQ(std::string(path), std::string("/var/log/QDN") + mac + ".cfg");
    EXPECT_EQ(std::string(url), std::string("/FS/log/QDN") + mac + ".cfg");
    // Fails in both ways the page tests for, the return value and the empty text.
    backupSetMacReader([](char* text) { text[0] = '\0'; return -1; });
    ASSERT_TRUE(backupExportName(path, sizeof path, url, sizeof url));
    EXPECT_STREQ(path, "/var/log/ZRMoskG-HS.cfg");
    EXPECT_STREQ(url, "/FS/log/ZRMoskG-HS.cfg");

    site::Response r = backup("/Forms/ExportConfiguration", "ExportPassword", "exportkey");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(location(r), "/FS/log/ZRMoskG-HS.cfg");
    ASSERT_EQ(prefsd.count(), 1u);
    EXPECT_EQ(prefsd.types[0], static_cast<uint32_t>(CFG_REQ_EXPORT));
    EXPECT_STREQ(prefsd.requests[0].path, "/var/log/ZRMoskG-HS.cfg");
    EXPECT_STREQ(prefsd.requests[0].passPhrase, "exportkey");
    ASSERT_TRUE(exists("/var/log/ZRMoskG-HS.cfg"));
    ASSERT_NE(gServed, nullptr);
    // A report for another file must leave the export alone; the next one uses the served name,
    // not the path under /var/log.
    gServed("/htdocs/log/other.cfg");
    EXPECT_TRUE(exists("/var/log/ZRMoskG-HS.cfg"));
    gServed("/htdocs/log/ZRMoskG-HS.cfg");
    EXPECT_FALSE(exists("/var/log/ZRMoskG-HS.cfg"));

    r = backup("/Forms/ExportConfiguration", "ExportPassword", "exportkey");
    ASSERT_TRUE(exists("/var/log/ZRMoskG-HS.cfg"));
    // The clock now stands one millisecond before the deadline. With the export made at 1000 and a
    // life of 600000 ms, the deadline is 601000: at 600999 it stays, at 601000 it goes.
    gNow += kBackupExportLifeMs - 1;
    backupReap();
    EXPECT_TRUE(exists("/var/log/ZRMoskG-HS.cfg"));
    gNow += 1;
    // Nothing calls backupReap() here, so the removal has to come from the reaper thread's own
    // pass, about a second later at most.
    EXPECT_TRUE(eventually([] { return !exists("/var/log/ZRMoskG-HS.cfg"); }))
        << "the reaper left the export";

    // The fake writes no file in this mode, and the page answers with the export's failure status.
    prefsd.mode = FakePrefsd::kRefuse;
    r = backup("/Forms/ExportConfiguration", "ExportPassword", "exportkey");
    EXPECT_EQ(location(r), "/StatusMessage?12,2");
}

TEST(UpgradeProgress, PercentTable) {
    // No upload expected: 100; length unknown: 0; length 0: 100; half stored: 50; never above 100.
    struct Row {
        bool expected;
        int64_t length;
        uint64_t unpacked;
        int percent;
    };
    // The share is rounded down, so 999 of 1000 gives 99 and the pop-up does not reach 100 early;
    // 1500 of 1000 is held at 100.
    const Row rows[] = {{false, 1000, 10, 100}, {true, -1, 10, 0},    {true, 0, 10, 100},
                        {true, 1000, 500, 50},  {true, 1000, 999, 99}, {true, 1000, 1500, 100},
                        {true, 6291456, 0, 0}};
    for (const Row& r : rows)
        EXPECT_EQ(upgradeProgress(r.expected, r.length, r.unpacked), r.percent)
            << r.expected << " " << r.length << " " << r.unpacked;
}

TEST_F(UpgradePages, PopUpShowsTheRecordedUploadAndKeepsTheRadioUp) {
    // The page arms the upload, the hidden field's setter records the request's length, and
    // each build of the pop-up gives the unpacked share and asks for 30 s more of radio.
    const uint32_t before = activeAsks();
    // No upload is expected yet, so the bar counts as finished. After /PhoneUpgrade is loaded the
    // length is still unknown and the same address gives 0.
    EXPECT_NE(get("/PhoneUpgradeUpload").body.find("setCount(100)"), std::string::npos);
    const std::string page = get("/PhoneUpgrade").body;
    EXPECT_NE(get("/PhoneUpgradeUpload").body.find("setCount(0)"), std::string::npos);
    // A post cut after its hidden field: the file part is still to come.
    const std::string body = "--B\r\nContent-Disposition: form-data; name=\"FormToken\"\r\n\r\n" +
                             tokenFor(page, "/Forms/PhoneUpgrade") +
                             "\r\n--B\r\nContent-Disposition: form-data; name=\"UpgradeHidden\"\r\n\r\nhidden\r\n"
                             "--B\r\nContent-Disposition: form-data; name=\"UpgradeFile\"; filename=\"l.tar\"\r\n\r\nab";
    // Announces 4000 bytes but sends far fewer, so the request stays open in the middle of its
    // file part.
    const int s = send("POST /Forms/PhoneUpgrade HTTP/1.1\r\nHost: h\r\n" + auth() +
                       "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: 4000\r\n\r\n" +
                       body);
    EXPECT_EQ(gRecordedLength.load(), 4000u);
    // 1000 of the 4000 bytes recorded makes the 25 expected below.
    gUnpacked = 1000;
    const site::Response pop = get("/PhoneUpgradeUpload");
    EXPECT_NE(pop.body.find("<title>Phone Upload Status</title>"), std::string::npos);
    EXPECT_NE(pop.body.find("<script src=\"/FS/percent_bar.js\"></script>\n<script>if (setCount(25) < 100) setTimeout("),
              std::string::npos) << pop.body;
    // The pop-up was built three times since the first reading: before the page, after it, and
    // during the upload.
    EXPECT_EQ(activeAsks() - before, 3u);
    EXPECT_TRUE(logged("Uploaded file content size: 4000"));
    EXPECT_TRUE(logged("UploadProgess uploadContentLength: 4000 currentUploadedLength: 1000 "));
    // The rest of the post will not come, so the client hangs up and the engine runs once more to
    // notice it.
    fake::closeClient(s);
    fake::run(h);
}

TEST_F(UpgradePages, TheCheckDecidesBetweenInstallAndRemoval) {
    // Exit 0 leads to the status page and the install with the folder; 1 or a signal to
    // "Error in uploaded image." with the folder emptied and nothing installed.
    struct Case {
        const char* status;
        const char* where;
        bool installs;
    };
    const Case cases[] = {{"0", "/PhoneUpgradeStatus", true},
                          {"1", "/StatusMessage?13,1", false},
                          {"kill", "/StatusMessage?13,1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        writeFile(gRoot + "/check.status", std::string(c.status) + "\n");
        // Takes away the note of an earlier case, so that a file found later belongs to this one.
        unlink((gRoot + "/install.args").c_str());
        const int emptied = gEmptied;
        const int s = upgrade();
        // The reply is held while fwcheck runs, so the engine has to be kept turning.
        const site::Response r = await(s);
        // The check thread frees the folder just after its answer; the next case's page must
        // find it free, or it keeps the folder.
        ASSERT_TRUE(eventually([] { return gGuard && gGuard(0) == 1; }));
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(location(r), c.where);
        // Position 0 means that the folder is the first argument the check was given.
        EXPECT_EQ(readFile(gRoot + "/check.args").find(gRoot + "/tmpload"), 0u);
        // fwcheck appends to this file, so without the removal the next case would read this one's
        // arguments.
        unlink((gRoot + "/check.args").c_str());
        if (c.installs) {
            // The stand-in creates its file before it writes it.
            EXPECT_TRUE(eventually([&] { return readFile(gRoot + "/install.args") == gRoot + "/tmpload\n"; }))
                << readFile(gRoot + "/install.args");
            EXPECT_EQ(gEmptied - emptied, 1);   // the page only
        } else {
            EXPECT_EQ(gEmptied - emptied, 2);   // the page and the failed check
        }
    }
    // A check killed by SIGTERM reads as the shell's 143: a failure, not a pass.
    EXPECT_TRUE(logged("processPhoneUpgrade: the image check gave 143"));
    EXPECT_FALSE(logged("received during the image check"));
    EXPECT_FALSE(exists(gRoot + "/install.args"));
    const site::Response st = get("/PhoneUpgradeStatus");
    EXPECT_NE(st.body.find("Phone Upgrade Status: Writing to flash. Please wait..."), std::string::npos);
    EXPECT_NE(st.body.find("<script src=\"/FS/timerbar.js\"></script>"), std::string::npos);
}

TEST_F(UpgradePages, OtherRequestsAreServedWhileTheCheckRuns) {
    // While the check runs the status page is served, the folder is kept, a second upload is
    // not unpacked and answered 13/1; the held reply comes once the check ends.
    writeFile(gRoot + "/check.status", "wait\n");
    const int held = upgrade();
    // The script notes its arguments before it waits, so this file shows that the check is really
    // running.
    ASSERT_TRUE(eventually([&] { return exists(gRoot + "/check.args"); }));
    EXPECT_EQ(get("/PhoneUpgradeStatus").status, 200);
    // The first upload must have no reply yet, although another page was served in the meantime.
    EXPECT_TRUE(site::parseResponses(fake::session(held).fromServer).empty());
    const int emptied = gEmptied;
    EXPECT_EQ(get("/PhoneUpgrade").status, 200);
    // Loading the page normally empties the folder; during a check that would take the image away
    // from under it.
    EXPECT_EQ(gEmptied, emptied);
    ASSERT_NE(gGuard, nullptr);
    EXPECT_EQ(gGuard(0), 0);
    // Read with last() and not await(): the refusal has to be there at once, without waiting for
    // the running check.
    EXPECT_EQ(location(last(upgrade())), "/StatusMessage?13,1");
    // Lets the script leave its loop with status 0, so the held upload ends as a passed check.
    writeFile(gRoot + "/go", "");
    EXPECT_EQ(location(await(held)), "/PhoneUpgradeStatus");
    // The folder is freed by the check's thread just after the answer, so the guard may still say
    // 0 for a moment.
    EXPECT_TRUE(eventually([] { return gGuard(0) == 1; }));
}

TEST_F(UpgradePages, FipsModeAndReadOnlyAccessRefuseEverything) {
    // FIPS mode: the page answers 13/2 and keeps the folder. webAccess 1: every page and form
    // refuses and nothing is unpacked, exported, imported or checked.
    writeFile(gRoot + "/tmpload/kept", "x");
    // Written straight into the shared record; the next request sees it without a restart of the
    // engine.
    record.rec->security.fipsMode = 1;
    EXPECT_EQ(location(get("/PhoneUpgrade")), "/StatusMessage?13,2");
    EXPECT_TRUE(exists(gRoot + "/tmpload/kept"));
    EXPECT_EQ(gGuard(0), 0);
    record.rec->security.fipsMode = 0;
    // Shows that the refusal above came from the mode, as the guard allows again once it is off.
    EXPECT_EQ(gGuard(0), 1);

    // The tokens of pages served with full access.
    const std::string backupPage = get("/Backup").body;
    const std::string upgradePage = get("/PhoneUpgrade").body;
    record.rec->sccp.webAccess = 1;
    EXPECT_EQ(gGuard(0), 0);
    site::Response r = last(postMultipart("/Forms/ImportConfiguration",
        {{"FormToken", "", tokenFor(backupPage, "/Forms/ImportConfiguration")},
         {"ImportPassword", "", "goodpass"}, {"FileUpload", "saved.cfg", "enc"}}));
    EXPECT_EQ(location(r), "/StatusMessage?0,1");
    r = last(postMultipart("/Forms/ExportConfiguration",
        {{"FormToken", "", tokenFor(backupPage, "/Forms/ExportConfiguration")},
         {"ExportPassword", "", "goodpass"}}));
    EXPECT_EQ(location(r), "/StatusMessage?0,1");
    // Awaited, because a post to this form is answered later if a check is started.
    r = await(postMultipart("/Forms/PhoneUpgrade",
        {{"FormToken", "", tokenFor(upgradePage, "/Forms/PhoneUpgrade")},
         {"UpgradeHidden", "", "hidden"}, {"UpgradeFile", "load.tar", "tar"}}));
    EXPECT_EQ(location(r), "/StatusMessage?0,1");
    // Beside the redirects, nothing may have reached prefsd, the check or the restart program.
    EXPECT_EQ(prefsd.count(), 0u);
    EXPECT_FALSE(exists(gRoot + "/check.args"));
    EXPECT_FALSE(exists(gRoot + "/reboot.args"));
    for (const char* url : {"/Backup", "/PhoneUpgrade"})
        EXPECT_EQ(location(get(url)), "/StatusMessage?0,1") << url;
}

}  // namespace
