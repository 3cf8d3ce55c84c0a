/*
 * Drives the syslog settings, trace information and trace log pages from end to end: raw HTTP
 * bytes go in through an in-memory port, and the checks read the reply, the shared record and the
 * files on disk. The fixture sets up temporary folders, a record and a running engine, and
 * registers store hooks that count calls and can report failure. Its save() acts as the browser,
 * taking the token and the current choices from the page before it posts. The hooks and the log
 * sink are plain functions, so they reach the running test's counters through one global pointer.
 * Downloads are answered late, so their tests step the engine until the held reply arrives.
 */
#include <arpa/inet.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cfg_record.h"
#include "fake_port.h"
#include "mosk_cfg.h"
#include "mosk_status.h"
#include "page_fixture.h"
#include "pagehost.h"
#include "settings_pages.h"
#include "site.h"
#include "trace_pages.h"

// Handed to posix_spawn so that a child gets this process's environment; POSIX leaves the
// declaration to the program.
extern char** environ;

// The file port stands apart from these pages.
void SfBeginRequest(stcpConnection) {}

namespace {

// What the hooks and the log sink saw during one test. It is a member of the fixture, which gtest
// builds anew for every test, so the counts start from zero.
struct Calls {
    // The result both hooks report. The store itself is made either way, so false imitates a
    // reported failure and not a missing write.
    bool storeOk = true;
    int syslogStores = 0;
    std::vector<uint32_t> preserves;
    std::mutex logLock;   // the archive thread logs too
    std::vector<std::string> log;
};
// Set from SetUp to the end of TearDown. The hooks use it unchecked, so they may be called only in
// that span; sink tests it first.
Calls* gCalls = nullptr;

// The comma expression stores first, drops whatever that call gives back and returns storeOk as 1
// or 0.
int storeSyslog(const SyslogSettings* s) {
    ++gCalls->syslogStores;
    return setSyslogSettings(s), gCalls->storeOk;
}
// Notes the value before storing it, so a test can check both the last value passed and, by the
// vector's size, that no call was made.
int storePreserve(uint32_t v) {
    gCalls->preserves.push_back(v);
    return setPreserveSyslogStatus(v), gCalls->storeOk;
}
// Drops the level and copies the text into a string, so the caller's buffer need not outlive the
// call. The lock is needed because lines come from two threads.
void sink(int, const char* text) {
    if (!gCalls)
        return;
    std::lock_guard<std::mutex> lock(gCalls->logLock);
    gCalls->log.push_back(text);
}

// inet_addr gives network byte order, which is the order the tests expect in remote_addr.
uint32_t ip(const char* text) { return inet_addr(text); }

// The unnamed stream is closed at the end of the statement, so the data is in the file before the
// function returns. An existing file is replaced.
void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}
// A file that cannot be opened reads as an empty string, so comparing with a non-empty text also
// proves that the file exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a program to its end; its exit status.
int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    // The argument vector needs writable char pointers, hence the by-value args. The pointers stay
    // good because args is not changed after this loop.
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first argument must be a full path. It returns an
    // error number, not -1, when it fails.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, a value no real exit status (0 to 255) can take.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The trace pages on the engine with the in-memory port, the shared record
// and status record in the test's IPC namespace, and the log folders and
// tar under the test's own folder.
class TracePages : public ::testing::Test {
protected:
    pagetest::Record record;
    // Points into the shared record. Tests write through it to play a change made elsewhere and
    // read it to see what a post stored.
    PhoneConfig* rec = nullptr;
    RpHandle h = nullptr;
    // mkdtemp overwrites the six X's in place, so this must be a writable array and not a literal.
    // The path starts with a slash, which the archive test relies on when it joins paths.
    char dir[32] = "/tmp/trace-test-XXXXXX";
    std::string logDir, preserveDir;
    Calls calls;

    void SetUp() override {
        // Comes before the sink and the hooks are registered, since both write through this
        // pointer.
        gCalls = &calls;
        phSetLogSink(sink);
        record.create();
        rec = record.rec;
        std::strcpy(rec->misc.adminPassword, "secret");
        // The tests count on these starting values: 4 files show as 5, 150 is size option 3,
        // destination 1 means remote off, and level 3 is option 4, named Error.
        SyslogSettings& s = rec->syslog;
        s.num_files = 4;
        s.filesize = 150;
        s.destination = 1;
        s.remote_addr = ip("10.0.0.9");
        s.remot_port = 514;
        s.kernel_level = 3;
        for (int i = 0; i < kCfgTraceSlots; ++i)
            s.trace_level[i] = 3;
        std::strcpy(s.file_path, "/var/log/messages");
        s.reset_on_reboot = 1;
        ASSERT_NE(mkdtemp(dir), nullptr);
        logDir = std::string(dir) + "/var/log";
        preserveDir = std::string(dir) + "/etc/preserve";
        // mkdir makes one level at a time, so each parent stands before its child in the list.
        for (const std::string& d : {std::string(dir) + "/var", logDir, std::string(dir) + "/etc",
                                     preserveDir})
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        // The third argument names the archiver. With null the archive is still built; the failing
        // and slow download tests pass their own program here.
        traceLogsSetPaths(logDir.c_str(), preserveDir.c_str(), nullptr);
        siteSetCertPath((std::string(dir) + "/no-cert").c_str());
        const TraceHooks hooks = {storeSyslog, storePreserve};
        traceSetHooks(&hooks);
        // Static, because TearDown does not take the pages out again: they are added once per
        // process, however many tests run.
        static bool added = false;
        if (!added) {
            size_t n = 0;
            const SitePage* p = settingsPages(&n);
            siteAddPages(p, n);
            added = true;
        }
        fake::reset();
        RpConfig cfg{};
        h = RpInitEngine(&cfg);
        ASSERT_NE(h, nullptr);
        const PhSite* site = phSite();
        ASSERT_EQ(RpAddObjects(h, site->objects, site->count), 0);
        ASSERT_EQ(RpAddPort(h, 80, 0), 0);
        // The name and password must match those that auth() sends, or the requests below would
        // not be let in.
        ASSERT_EQ(RpAddUser(h, "admin", "secret", 1, 0, 0), 0);
        ASSERT_EQ(RpStartEngine(h), 0);
        ASSERT_EQ(RpFirstPass(h), 0);
        fake::run(h);
    }
    void TearDown() override {
        // Goes first, because the archive thread may still be logging and using the folders that
        // the following steps take away. gCalls is cleared last, after the sink is unregistered.
        traceLogsStop();
        RpStopEngine(h);
        traceSetHooks(nullptr);
        traceLogsSetPaths(nullptr, nullptr, nullptr);
        siteSetCertPath(nullptr);
        phSetLogSink(nullptr);
        run({"/bin/rm", "-rf", dir});
        record.remove();
        gCalls = nullptr;
    }
    // Ends with its own CRLF, so callers place it straight between two header lines.
    std::string auth() { return "Authorization: " + site::basic("admin", "secret") + "\r\n"; }
    // Steps the engine once for the new connection and once more for the bytes. It returns the
    // session without waiting, so a held reply may still be outstanding; await() is for those.
    int send(const std::string& bytes) {
        const int s = fake::connect();
        fake::run(h);
        fake::feed(s, bytes);
        fake::run(h);
        return s;
    }
    // Parses everything the server has sent on the session and takes the final reply, or a default
    // Response if there is none yet.
    site::Response last(int s) {
        auto rs = site::parseResponses(fake::session(s).fromServer);
        return rs.empty() ? site::Response() : rs.back();
    }
    site::Response one(const std::string& bytes) { return last(send(bytes)); }
    // Steps the engine until the session has a reply (a held one) or 60 s pass.
    site::Response await(int s) {
        // The steady clock is not moved by changes to the system time. When the limit passes, the
        // caller gets a default Response instead of a test that hangs.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (site::parseResponses(fake::session(s).fromServer).empty() &&
               std::chrono::steady_clock::now() < end) {
            fake::waitWake(50);
            fake::run(h);
        }
        return last(s);
    }
    site::Response get(const std::string& url) {
        return one("GET " + url + " HTTP/1.1\r\nHost: h\r\n" + auth() + "Connection: close\r\n\r\n");
    }
    // The settings form with a fresh token: the fields a browser sends for
    // the page as shown, with `changes` replacing or adding fields ("" as a
    // value leaves that field out, as a disabled field is).
    site::Response save(std::vector<std::pair<std::string, std::string>> changes) {
        // Fetching the page here means the post carries what the record holds now. A test that
        // needs a stale page must build its post by hand.
        const std::string page = get("/Syslog").body;
        const std::string token = site::tokenOf(page);
        EXPECT_FALSE(token.empty());
        // The two radio fields are fixed, not read from the page: 2 is off and 1 is on, so a plain
        // save turns preserve-logs off. RemoteSyslog is absent, so a plain save also turns remote
        // logging off.
        std::vector<std::pair<std::string, std::string>> fields = {
            {"TotalFiles", selected(page, "TotalFiles")},
            {"FileSize", selected(page, "FileSize")},
            {"KernelTraceLevel", selected(page, "KernelTraceLevel")},
            {"WLANDriverTraceLevel", selected(page, "WLANDriverTraceLevel")},
            {"PreserveLogs", "2"},
            {"resetSettingsOnReboot", "1"},
        };
        for (int i = 0; i < traceModuleCount(); ++i) {
            const std::string name = "AppModuleTraceLevel" + std::to_string(i);
            fields.push_back({name, selected(page, name)});
        }
        // A change to a listed field overwrites it, and another is appended. For example
        // {"TotalFiles", ""} blanks the listed value, and the loop that builds the body then skips
        // it.
        for (const auto& [name, value] : changes) {
            bool found = false;
            for (auto& f : fields)
                if (f.first == name)
                    f.second = value, found = true;
            if (!found)
                fields.push_back({name, value});
        }
        std::string body = "FormToken=" + token;
        // Values go in unencoded, which suits the digits, dots and plain words used here. A value
        // with an ampersand or a space would have to be encoded first.
        for (const auto& [name, value] : fields)
            if (!value.empty())
                body += "&" + name + "=" + value;
        body += "&Save=Save";
        return one("POST /Forms/Syslog HTTP/1.1\r\nHost: h\r\n" + auth() +
                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
    // Gives "" when the page has no such select, "none" when it has one with no option marked, and
    // otherwise the marked option's number. A dot in this regex does not match a line break, so
    // the whole select must stand on one line.
    static std::string selected(const std::string& html, const std::string& name) {
        std::smatch m;
        const std::regex re("<select name=\"" + name + "\">(.*?)</select>");
        if (!std::regex_search(html, m, re))
            return "";
        // Copied out because the next search reuses m, and kept in a named string because the new
        // matches point into it.
        const std::string options = m[1].str();
        const std::regex opt("<option value=\"(\\d+)\" selected>");
        return std::regex_search(options, m, opt) ? m[1].str() : "none";
    }
    // The header is looked up in lower case. A reply without it gives "", which satisfies none of
    // the redirect checks.
    static std::string location(const site::Response& r) {
        auto it = r.headers.find("location");
        return it == r.headers.end() ? "" : it->second;
    }
    // Turns the rows into "name=value" in page order, so comparing the whole vector also checks
    // the order and the number of rows.
    static std::vector<std::string> rows(const std::string& html) {
        std::vector<std::string> out;
        const std::regex re("<tr class=\"info\"><td>(.*?)</td><td>(.*?)</td></tr>");
        for (std::sregex_iterator it(html.begin(), html.end(), re), end; it != end; ++it)
            out.push_back((*it)[1].str() + "=" + (*it)[2].str());
        return out;
    }
    // Looks for a part of a line among those logged since the test began, under the lock because
    // the archive thread may still be adding some.
    bool logged(const std::string& text) {
        std::lock_guard<std::mutex> lock(calls.logLock);
        for (const std::string& l : calls.log)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
};

// ---------------------------------------------------------------------------
// Settings.

// Each group's row shows its first slot's level, and a new level reaches
// exactly the slots of its list; the table has eight groups.
TEST_F(TracePages, EachModuleGroupWritesItsSlots) {
    ASSERT_EQ(traceModuleCount(), 8);
    // The table holds one more entry after the eight, which marks its end and is not counted.
    EXPECT_STREQ(kTraceModules[8].name, "EndOfModules");
    struct Case {
        const char* name;
        std::vector<int> slots;
    };
    // In table order, since the row number becomes part of the field name. The first slot in a
    // list is the one the page shows, which is why Network Services starts with 6 and not 0.
    const Case cases[] = {
        {"Wireless LAN Manager", {9}}, {"Configuration", {2}},
        {"Call Control", {4}},         {"Network Services", {6, 0, 1, 14, 11, 16}},
        {"Security Subsystem", {7}},   {"User Interface", {8}},
        {"Audio System", {10}},        {"System", {5, 13, 15}},
    };
    for (int row = 0; row < 8; ++row) {
        SCOPED_TRACE(cases[row].name);
        for (int i = 0; i < kCfgTraceSlots; ++i)
            rec->syslog.trace_level[i] = 3;
        // Only the first slot differs, so the page must have read that one. Options are the level
        // plus one: level 5 shows as option 6.
        rec->syslog.trace_level[cases[row].slots[0]] = 5;
        const std::string page = get("/Syslog").body;
        EXPECT_NE(page.find(cases[row].name), std::string::npos);
        const std::string field = "AppModuleTraceLevel" + std::to_string(row);
        EXPECT_EQ(selected(page, field), "6");   // Notice
        const site::Response r = save({{field, "8"}});   // Debug
        ASSERT_EQ(r.status, 200) << r.body;
        // Option 8 becomes level 7 in the listed slots. The other groups are posted back as shown,
        // option 4, and so stay at level 3; checking the whole array catches a write to a wrong
        // slot.
        for (int i = 0; i < kCfgTraceSlots; ++i) {
            const bool listed = std::find(cases[row].slots.begin(), cases[row].slots.end(), i) !=
                                cases[row].slots.end();
            EXPECT_EQ(rec->syslog.trace_level[i], listed ? 7 : 3) << "slot " << i;
        }
    }
}

// Remote on stores the posted server and destination 3; off stores
// destination 1 with the stored server kept, even when fields are posted.
TEST_F(TracePages, RemoteSyslogOnAndOff) {
    site::Response r = save({{"RemoteSyslog", "on"},
                             {"RemoteAddress", "192.168.5.6"},
                             {"RemotePort", "1514"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(rec->syslog.destination, 3);
    EXPECT_EQ(rec->syslog.remote_addr, ip("192.168.5.6"));
    EXPECT_EQ(rec->syslog.remot_port, 1514);
    const std::string page = get("/Syslog").body;
    EXPECT_NE(page.find("name=\"RemoteSyslog\" value=\"on\" checked"), std::string::npos);

    // An unticked checkbox sends nothing, so leaving RemoteSyslog out is what turns remote logging
    // off.
    r = save({{"RemoteAddress", "10.9.9.9"}, {"RemotePort", "2000"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(rec->syslog.destination, 1);
    EXPECT_EQ(rec->syslog.remote_addr, ip("192.168.5.6"));
    EXPECT_EQ(rec->syslog.remot_port, 1514);
}

// The file path, and with remote off the server, come from a read at the
// save: a change made elsewhere after the page was shown survives; other
// fields are the page's.
TEST_F(TracePages, SaveTakesFilePathAndServerFromAFreshRead) {
    const std::string page = get("/Syslog").body;
    const std::string token = site::tokenOf(page);
    // These writes come between showing the page and posting it, as if another program had saved
    // meanwhile.
    std::strcpy(rec->syslog.file_path, "/var/log/other");
    rec->syslog.remote_addr = ip("10.1.1.1");
    rec->syslog.remot_port = 5140;
    rec->syslog.kernel_level = 6;
    // Built by hand because save() would fetch the page again and pick up the new values.
    // KernelTraceLevel is left out, so the 3 expected below can only come from the copy taken when
    // the page was shown.
    const std::string body = "FormToken=" + token + "&TotalFiles=3&PreserveLogs=2&Save=Save";
    const site::Response r =
        one("POST /Forms/Syslog HTTP/1.1\r\nHost: h\r\n" + auth() +
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_STREQ(rec->syslog.file_path, "/var/log/other");
    EXPECT_EQ(rec->syslog.remote_addr, ip("10.1.1.1"));
    EXPECT_EQ(rec->syslog.remot_port, 5140);
    EXPECT_EQ(rec->syslog.kernel_level, 3);   // the page's copy wins
    EXPECT_EQ(rec->syslog.num_files, 3);
}

// The selects show and take their values: files one above num_files, the
// sizes by their options (300 shows none and saves as 50), the levels.
TEST_F(TracePages, SelectsShowAndTakeTheirValues) {
    const std::string page = get("/Syslog").body;
    EXPECT_EQ(selected(page, "TotalFiles"), "4");   // option 4 is "5"
    EXPECT_EQ(selected(page, "FileSize"), "3");
    EXPECT_EQ(selected(page, "KernelTraceLevel"), "4");

    struct Size {
        uint16_t stored;
        const char* shown;
    };
    // Options 1 to 5 stand for 50 to 250 in steps of 50. The odd size 77 shows as option 1, while
    // 300 marks no option.
    for (const Size& c : {Size{50, "1"}, Size{100, "2"}, Size{250, "5"}, Size{300, "none"},
                          Size{77, "1"}}) {
        rec->syslog.filesize = c.stored;
        EXPECT_EQ(selected(get("/Syslog").body, "FileSize"), c.shown) << c.stored;
    }
    // With no option marked, save() would post the word "none", so the test names the option a
    // browser would send.
    rec->syslog.filesize = 300;
    ASSERT_EQ(save({{"FileSize", "1"}}).status, 200);   // the browser's first option
    EXPECT_EQ(rec->syslog.filesize, 50);
    // Size option 4 is 200 and files are stored as posted, while levels are stored one lower: 8
    // becomes 7 and 1 becomes 0.
    ASSERT_EQ(save({{"FileSize", "4"}, {"TotalFiles", "9"}, {"KernelTraceLevel", "8"},
                    {"WLANDriverTraceLevel", "1"}}).status,
              200);
    EXPECT_EQ(rec->syslog.filesize, 200);
    EXPECT_EQ(rec->syslog.num_files, 9);
    EXPECT_EQ(rec->syslog.kernel_level, 7);
    EXPECT_EQ(rec->syslog.trace_level[TRACE_SLOT_WLAN_DRIVER], 0);
    // A value outside the options is the kit's refusal: nothing stored.
    const int stores = calls.syslogStores;
    EXPECT_EQ(save({{"FileSize", "6"}}).status, 400);
    EXPECT_EQ(calls.syslogStores, stores);
}

// Preserve-logs goes to the status record and keeps num_files when its
// field is not sent; reset-on-reboot stores 1 or 0.
TEST_F(TracePages, PreserveLogsAndResetOnReboot) {
    // The empty TotalFiles leaves the field out of the post. For the radios 1 is on and 2 is off,
    // so preserve is stored as 1 and reset as 0.
    ASSERT_EQ(save({{"PreserveLogs", "1"}, {"TotalFiles", ""}, {"resetSettingsOnReboot", "2"}})
                  .status,
              200);
    StatusInfo st{};
    ASSERT_TRUE(getStatusInfo(&st));
    EXPECT_EQ(st.preserve_syslog, 1u);
    EXPECT_EQ(calls.preserves.back(), 1u);
    EXPECT_EQ(rec->syslog.num_files, 4);
    EXPECT_EQ(rec->syslog.reset_on_reboot, 0);
    const std::string page = get("/Syslog").body;
    EXPECT_NE(page.find("name=\"PreserveLogs\" value=\"1\" checked"), std::string::npos);
    EXPECT_NE(page.find("name=\"resetSettingsOnReboot\" value=\"2\" checked"), std::string::npos);
    ASSERT_EQ(save({{"PreserveLogs", "2"}, {"resetSettingsOnReboot", "1"}}).status, 200);
    ASSERT_TRUE(getStatusInfo(&st));
    EXPECT_EQ(st.preserve_syslog, 0u);
    EXPECT_EQ(rec->syslog.reset_on_reboot, 1);
}

// The server repeats the script's checks of a remote server: a refused
// address or port is an ErrorItem with the script's text, and nothing at
// all is stored.
TEST_F(TracePages, RemoteServerChecksAreRepeated) {
    struct Case {
        const char* address;
        const char* port;
        const char* text;   // null: accepted
    };
    // The ports probe the edges: 514, 1024 and 65535 pass, while 80 and 65536 are out of range. A
    // minus sign counts as no integer, not as out of range. In the last case the port is good, so
    // only the address can be refused.
    const Case cases[] = {
        {"0.0.0.0", "514", "Remote Syslog Address: 0.0.0.0 is an invalid IP address."},
        {"255.255.255.255", "514", "is an invalid IP address."},
        {"0.1.2.3", "514", "is an invalid IP address."},
        {"10.0.0.1", "80", "Remote Syslog Port is out of range."},
        {"10.0.0.1", "65536", "Remote Syslog Port is out of range."},
        {"10.0.0.1", "abc", "Remote Syslog Port must be an integer."},
        {"10.0.0.1", "-1", "Remote Syslog Port must be an integer."},
        {"10.0.0.1", "514", nullptr},
        {"10.0.0.2", "1024", nullptr},
        {"10.0.0.3", "65535", nullptr},
        // An address not posted is none, whatever an earlier post gave.
        {"", "1024", "Remote Syslog Address: 0.0.0.0 is an invalid IP address."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + ":" + c.port);
        // Taken anew for each case because the accepted ones change the record. Comparing the
        // whole struct shows a change in a field that has no check of its own.
        const SyslogSettings before = rec->syslog;
        const int stores = calls.syslogStores;
        const size_t preserves = calls.preserves.size();
        const site::Response r =
            save({{"RemoteSyslog", "on"}, {"RemoteAddress", c.address}, {"RemotePort", c.port}});
        if (c.text) {
            EXPECT_EQ(r.status, 400);
            EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
            EXPECT_EQ(std::memcmp(&before, &rec->syslog, sizeof before), 0);
            EXPECT_EQ(calls.syslogStores, stores);
            EXPECT_EQ(calls.preserves.size(), preserves);
        } else {
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(rec->syslog.remote_addr, ip(c.address));
            EXPECT_EQ(rec->syslog.remot_port, std::atoi(c.port));
        }
    }
}

// A failed store leads to the status message 0,0; a read-only
// administrator neither sees the form nor stores anything.
TEST_F(TracePages, FailedStoreAndReadOnly) {
    // The hook still writes the record, so the redirect is what shows the failure here, not the
    // stored value.
    calls.storeOk = false;
    const site::Response failed = save({{"TotalFiles", "2"}});
    EXPECT_EQ(location(failed), "/StatusMessage?0,0");
    calls.storeOk = true;

    // Fetched while the administrator may still write, because the read-only settings page
    // redirects and has no form to take a token from.
    const std::string token = site::tokenOf(get("/Syslog").body);
    rec->sccp.webAccess = 1;
    const std::string body = "FormToken=" + token + "&TotalFiles=9&Save=Save";
    const int stores = calls.syslogStores;
    const site::Response r =
        one("POST /Forms/Syslog HTTP/1.1\r\nHost: h\r\n" + auth() +
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_NE(location(r).find("/StatusMessage?0,1"), std::string::npos) << r.status;
    EXPECT_EQ(calls.syslogStores, stores);
    EXPECT_NE(location(get("/Syslog")).find("/StatusMessage?0,1"), std::string::npos);
    // The information page has no such guard.
    EXPECT_EQ(get("/TraceInformation").status, 200);
}

// The information page: files one above num_files, the server, every
// level by its name (an unknown one "Unknown"), preserve-logs.
TEST_F(TracePages, InformationPageRows) {
    // A reference into the shared record, so these changes reach the page without a save.
    SyslogSettings& s = rec->syslog;
    s.destination = 2;
    // Levels away from the starting 3 prove that each row reads its own slot: 7 is Debug, 6
    // Information and 0 Emergency, while 9 has no name.
    s.trace_level[TRACE_SLOT_SCCP] = 7;
    s.trace_level[TRACE_SLOT_JAVA] = 9;
    s.trace_level[TRACE_SLOT_WLAN_DRIVER] = 6;
    s.kernel_level = 0;
    ASSERT_TRUE(setPreserveSyslogStatus(1));
    const std::vector<std::string> want = {
        "Number of Files=5",           "File Size=150 Kilo Bytes",
        "Remote Syslog Enabled=Yes",   "IP Address=10.0.0.9",
        "Port=514",                    "Kernel=Emergency",
        "Configuration=Error",         "Call Control=Debug",
        "Network Services=Error",      "Security Subsystem=Error",
        "User Interface=Error",        "Wireless LAN Driver=Information",
        "Wireless LAN Manager=Error",  "Audio System=Error",
        "System=Error",                "Java=Unknown",
        "Preserve Logs=Yes",
    };
    EXPECT_EQ(rows(get("/TraceInformation").body), want);
    s.destination = 1;
    EXPECT_EQ(rows(get("/TraceInformation").body)[2], "Remote Syslog Enabled=No");
}

// ---------------------------------------------------------------------------
// Logs.

// The page lists the "messages" files of both folders, each folder's rows
// last name first, and no other entry; names are escaped in the link.
TEST_F(TracePages, LogListing) {
    for (const char* n : {"messages", "messages.1", "syslog.1", "messages<b>&"})
        writeFile(logDir + "/" + n, n);
    // A folder and a link whose names begin like a log's. The link's target is an ordinary file,
    // so leaving it out shows that the entry itself is judged and not what it points to.
    ASSERT_EQ(mkdir((logDir + "/messages.d").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/etc/passwd", (logDir + "/messages.link").c_str()), 0);
    std::string body = get("/TraceLogs").body;
    // With no preserved files the second heading is left out altogether.
    EXPECT_EQ(body.find("Preserved Trace Logs"), std::string::npos);
    EXPECT_EQ(body.find("syslog.1"), std::string::npos);
    EXPECT_EQ(body.find("messages.d"), std::string::npos);
    EXPECT_EQ(body.find("messages.link"), std::string::npos);
    EXPECT_EQ(body.find("<b>&"), std::string::npos);
    EXPECT_NE(body.find("href=\"/FS/log/messages%3Cb%3E%26\""), std::string::npos) << body;
    // The closing quote in the search text keeps "messages" from matching "messages.1". The latter
    // sorts later by name, so it must come earlier on the page.
    const size_t one = body.find("href=\"/FS/log/messages.1\"");
    const size_t zero = body.find("href=\"/FS/log/messages\"");
    ASSERT_NE(one, std::string::npos) << body;
    ASSERT_NE(zero, std::string::npos);
    EXPECT_LT(one, zero);

    writeFile(preserveDir + "/messages", "p");
    writeFile(preserveDir + "/rng_errors", "r");
    body = get("/TraceLogs").body;
    const size_t header = body.find("Preserved Trace Logs");
    ASSERT_NE(header, std::string::npos);
    EXPECT_GT(body.find("href=\"/FS/preserve/messages\""), header);
    EXPECT_EQ(body.find("rng_errors"), std::string::npos);
    EXPECT_NE(body.find("Download Logs"), std::string::npos);
}

struct Archive {
    int status;
    std::string location;
};

// Adds three files that belong in the archive and two, one in each folder, that must stay out of
// it.
class TraceLogDownload : public TracePages {
protected:
    void SetUp() override {
        // The base must run first, as it makes the folders these files go into.
        TracePages::SetUp();
        writeFile(logDir + "/messages", "current log\n");
        writeFile(logDir + "/messages.1", std::string(100000, 'x'));
        writeFile(logDir + "/syslog.1", "not packed");
        writeFile(preserveDir + "/messages", "preserved log\n");
        writeFile(preserveDir + "/rng_errors", "not packed");
    }
    // Posts the form as multipart data with a fresh token and returns the session at once. The
    // reply is held while the archive is built, so callers pass the session to await().
    int postDownload() {
        const std::string token = site::tokenOf(get("/TraceLogs").body);
        EXPECT_FALSE(token.empty());
        const std::string b = "XyZboundary";
        std::string body;
        for (const auto& [name, value] : {std::pair<std::string, std::string>{"FormToken", token},
                                          {"Download", "Download Logs"}})
            body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name +
                    "\"\r\n\r\n" + value + "\r\n";
        // The boundary with two more hyphens after it ends the multipart body.
        body += "--" + b + "--\r\n";
        return send("POST /Forms/SystemTraceDownload HTTP/1.1\r\nHost: h\r\n" + auth() +
                    "Content-Type: multipart/form-data; boundary=" + b +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
    }
    std::string archiveName() { return std::string(deviceName()) + "_LOGS.tar.gz"; }
};

// The archive, named after the device, holds exactly the three "messages"
// files byte for byte, and the reply sends the browser to it.
TEST_F(TraceLogDownload, ArchiveHoldsTheListedFiles) {
    for (int round = 0; round < 2; ++round) {   // the second replaces the first
        SCOPED_TRACE(round);
        const site::Response r = await(postDownload());
        EXPECT_EQ(r.status, 303) << r.body;
        EXPECT_EQ(location(r), "/FS/log/" + archiveName());
        const std::string archive = logDir + "/" + archiveName();
        // A folder of its own for each round, so files unpacked in the first cannot satisfy the
        // checks of the second.
        const std::string out = std::string(dir) + "/out" + std::to_string(round);
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        ASSERT_EQ(run({"/bin/tar", "-xzf", archive, "-C", out}), 0);
        // The archive keeps full paths without the leading slash, so a log unpacks below out
        // followed by dir, as in out0/tmp/trace-test-…/var/log/messages.
        const std::string root = out + dir;
        EXPECT_EQ(readFile(root + "/var/log/messages"), "current log\n");
        EXPECT_EQ(readFile(root + "/var/log/messages.1"), std::string(100000, 'x'));
        EXPECT_EQ(readFile(root + "/etc/preserve/messages"), "preserved log\n");
        EXPECT_NE(access((root + "/var/log/syslog.1").c_str(), F_OK), 0);
        EXPECT_NE(access((root + "/etc/preserve/rng_errors").c_str(), F_OK), 0);
        EXPECT_TRUE(logged("Download Logs: file=" + archiveName()));
    }
    // Nothing is left beside the log folder.
    EXPECT_NE(access((std::string(dir) + "/var/." + archiveName() + ".part").c_str(), F_OK), 0);
}

// A tar that fails gives the log page, the error line, and no archive.
TEST_F(TraceLogDownload, FailingTarGivesTheDefaultPage) {
    traceLogsSetPaths(logDir.c_str(), preserveDir.c_str(), "/bin/false");
    const site::Response r = await(postDownload());
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("System Trace Logs"), std::string::npos);
    EXPECT_TRUE(logged("processSystemTraceDownload(): ran into error"));
    EXPECT_NE(access((logDir + "/" + archiveName()).c_str(), F_OK), 0);
    EXPECT_NE(access((std::string(dir) + "/var/." + archiveName() + ".part").c_str(), F_OK), 0);
    // The earlier program starts and exits with an error; this one cannot be started at all. Both
    // end in the log page, but with different log lines.
    traceLogsSetPaths(logDir.c_str(), preserveDir.c_str(), "/nonexistent/tar");
    EXPECT_EQ(await(postDownload()).status, 200);
    EXPECT_TRUE(logged("TraceLogsCreateCompressedLogs(): "));
}

// While the archive is built another page is answered; a second download
// meanwhile waits for the same archive.
TEST_F(TraceLogDownload, OtherPagesAnswerWhileTheArchiveIsBuilt) {
    const std::string gate = std::string(dir) + "/gate";
    const std::string tar = std::string(dir) + "/slowtar";
    // The script waits until the gate file exists, so the test and not timing decides when the
    // build ends. Then exec runs the real tar with the same arguments and hands on its exit
    // status.
    writeFile(tar, "#!/bin/sh\nwhile [ ! -e " + gate + " ]; do sleep 0.05; done\nexec /bin/tar \"$@\"\n");
    // writeFile leaves the script without execute permission, and it could not be started without
    // it.
    ASSERT_EQ(chmod(tar.c_str(), 0755), 0);
    traceLogsSetPaths(logDir.c_str(), preserveDir.c_str(), tar.c_str());
    const int first = postDownload();
    const int second = postDownload();
    const site::Response page = get("/TraceInformation");
    EXPECT_EQ(page.status, 200);
    // Checked before the gate opens: the other page has been answered while the first download is
    // still held.
    EXPECT_TRUE(site::parseResponses(fake::session(first).fromServer).empty());
    writeFile(gate, "");
    EXPECT_EQ(location(await(first)), "/FS/log/" + archiveName());
    EXPECT_EQ(location(await(second)), "/FS/log/" + archiveName());
}

// Only "messages" entries that are plain files are scanned; a missing
// folder gives -1.
TEST_F(TracePages, ScanOfAFolder) {
    std::vector<std::string> names;
    EXPECT_EQ(traceLogsScan((std::string(dir) + "/none").c_str(), &names), -1);
    for (const char* n : {"messages.2", "messages", "xmessages", "messages.10"})
        writeFile(logDir + "/" + n, "");
    // The name must begin with "messages", so "xmessages" is not counted.
    EXPECT_EQ(traceLogsScan(logDir.c_str(), &names), 3);
    // Sorted as text, not by number: "messages.10" comes before "messages.2" because 1 is less
    // than 2.
    EXPECT_EQ(names, (std::vector<std::string>{"messages", "messages.10", "messages.2"}));
}

}  // namespace
