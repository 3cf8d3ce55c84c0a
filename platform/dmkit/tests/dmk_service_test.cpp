// The kit stand-in's service against a loopback peer, and its file access.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dmkit.h"

namespace {

// A management server of the test: one listener on loopback, one connection at a time.
struct Peer {
    // Both descriptors are -1 while there is none; the destructor tests the connection for that
    // before it closes it.
    int listener = -1;
    int conn = -1;
    // In host byte order. It stays 0 when bind or listen failed, which the session test checks
    // before it goes on.
    uint16_t port = 0;
    // Bytes received but not yet returned by line(), since one read may bring several lines or a
    // part of one.
    std::string pending;

    // The port is left 0 in the bind, so the system picks a free one and tests can run side by
    // side; getsockname then reads back which it was.
    Peer() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener, 4) == 0)
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Peer() {
        if (conn >= 0)
            close(conn);
        close(listener);
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(port); }
    // Waits at most ms milliseconds, so a kit that does not connect fails the test instead of
    // hanging it. Bytes kept from an earlier connection are dropped.
    bool accept(int ms = 5000) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return false;
        conn = ::accept(listener, nullptr, nullptr);
        pending.clear();
        return conn >= 0;
    }
    // MSG_NOSIGNAL turns a connection closed by the kit into a failed assertion; without it the
    // signal would end the whole test program.
    void send(const std::string& text) { ASSERT_EQ(::send(conn, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }
    // The next line the kit sent, "" after 5 s without one or at its close.
    std::string line() {
        // Serves from the kept bytes first and reads from the socket only when they hold no whole
        // line.
        for (;;) {
            const size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string l = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return l;
            }
            pollfd p{conn, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1)
                return "";
            char buf[512];
            const ssize_t n = recv(conn, buf, sizeof buf, 0);
            if (n <= 0)
                return "";
            pending.append(buf, static_cast<size_t>(n));
        }
    }
    // Lines up to and with the first that starts with prefix.
    std::vector<std::string> until(const std::string& prefix) {
        std::vector<std::string> got;
        for (;;) {
            got.push_back(line());
            // An empty line ends the collection too: line() gives "" on a timeout or a close, and
            // without this test the loop would not end then.
            if (got.back().rfind(prefix, 0) == 0 || got.back().empty())
                return got;
        }
    }
};

// Counts its calls through the context and sets two properties, which is the 2 in the "READY 2"
// that closes each report.
void setProps(DmkService* svc, void* ctx) {
    ++*static_cast<int*>(ctx);
    dmk_setProperty(svc, "EnablerVer", dmk_versionText());
    dmk_setProperty(svc, "ModelName", "Model 7");
}

// Asks up to 5000 times with a pause of 1 ms, because the lines reach the hook channel from the
// thread that runs the service. A failed channel is returned at once like any other result.
int nextResult(DmkService* svc, DmkHookMsg* m) {
    for (int i = 0; i < 5000; ++i) {
        const int r = dmk_hookNext(svc, m);
        if (r != AVA_HOOK_RESULT_NONE)
            return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return AVA_HOOK_RESULT_NONE;
}

// A session: greeting and report, server lines as hook results in order, refusals answered
// with their reason and nothing run, an update that reports again, and BYE ending the run.
TEST(DmkService, ASessionReportsTurnsLinesIntoHooksAndEndsAtBye) {
    Peer peer;
    ASSERT_NE(peer.port, 0);
    DmkService* svc = dmk_serviceCreate();
    ASSERT_TRUE(svc);
    char arg0[] = "/sbin/LinuxEnablerSvc";
    char* argv[] = {arg0, nullptr};
    EXPECT_EQ(dmk_serviceRun(svc), DMK_ERR_STATE) << "not initialised";
    DmkHookMsg none{};
    EXPECT_EQ(dmk_hookNext(svc, &none), AVA_HOOK_RESULT_NONE) << "a refused run ends nothing";
    ASSERT_EQ(dmk_serviceInit(svc, 1, argv), DMK_OK);
    ASSERT_EQ(dmk_serviceSetServer(svc, peer.target().c_str()), DMK_OK);
    int reports = 0;
    dmk_serviceSetPropertyCallback(svc, setProps, &reports);
    // The value 99 stands only until the run returns; it is read after the join.
    std::atomic<int> runResult{99};
    std::thread run([&] { runResult = dmk_serviceRun(svc); });

    ASSERT_TRUE(peer.accept());
    EXPECT_EQ(peer.until("READY"), (std::vector<std::string>{"HELLO 3.11-01", "PROP EnablerVer 3.11-01",
                                                               "PROP ModelName Model%207", "READY 2"}));
    DmkHookMsg m{};
    // The server has sent no command so far, so the channel is empty but has not failed.
    EXPECT_EQ(dmk_hookNext(svc, &m), AVA_HOOK_RESULT_NONE);

    // Eight lines go out in one send. PACKAGE and WHAT are answered with an error and give no hook
    // result, so six results follow, in the order of their lines. The BEEP line ends with "\r\n",
    // and its text must come out without the "\r".
    peer.send("MSG hello%20there\nPACKAGE http://x/evil.pkg\nBEEP ring\r\nWHAT\nRUN\nRUN OVERRIDE\nSTAT s\nCFG c\n");
    EXPECT_EQ(peer.line(), "ERROR 4 refused: the kit runs nothing it is sent");
    EXPECT_EQ(peer.line(), "ERROR 1 unknown command");
    const struct {
        int result;
        const char* text;
    } want[] = {{AVA_HOOK_RESULT_TEXT_MSG, "hello there"}, {AVA_HOOK_RESULT_TEXT_MSG_WITH_BEEP, "ring"},
                {AVA_HOOK_RESULT_RUN_AVA, ""}, {AVA_HOOK_RESULT_RUN_AVA_WITH_OVERRIDE, ""},
                {AVA_HOOK_RESULT_STAT_MSG, "s"}, {AVA_HOOK_RESULT_CFG_MSG, "c"}};
    for (const auto& w : want) {
        ASSERT_EQ(nextResult(svc, &m), w.result);
        EXPECT_STREQ(m.text, w.text);
    }

    // The last argument 1 is what puts OVERRIDE on the UPDATE line. The report after it runs the
    // property callback a second time.
    ASSERT_EQ(dmk_runUpdate(svc, "127.0.0.1:1777", 1), DMK_OK);
    EXPECT_EQ(peer.until("READY"), (std::vector<std::string>{"UPDATE 127.0.0.1:1777 OVERRIDE", "PROP EnablerVer 3.11-01",
                                                               "PROP ModelName Model%207", "READY 2"}));
    EXPECT_EQ(reports, 2);

    peer.send("BYE\n");
    // No stop is called here: BYE alone must let the run return, or this join would wait on.
    run.join();
    EXPECT_EQ(runResult.load(), DMK_OK);
    EXPECT_EQ(dmk_hookNext(svc, &m), AVA_HOOK_RESULT_FAIL) << "the channel fails once the run ended";
    EXPECT_EQ(dmk_runUpdate(svc, "x:1", 0), DMK_ERR_STATE);
    EXPECT_EQ(peer.line(), "") << "the kit closed the connection";
    dmk_serviceDestroy(svc);
}

// The context of the replaced sleep: the service it has to stop and the durations it was asked
// for.
struct Sleeps {
    DmkService* svc;
    std::vector<uint32_t> ms;
};

// While the server is away the kit tries again after each 5 s of its (virtual) sleep, and a
// stop ends the run.
TEST(DmkService, AnAbsentServerIsTriedAgainEveryFiveSeconds) {
    // The inner block lets the system choose a port and then closes its listener, so connecting to
    // that port is refused.
    uint16_t closedPort;
    {
        Peer gone;
        closedPort = gone.port;
    }
    DmkService* svc = dmk_serviceCreate();
    char arg0[] = "x";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(dmk_serviceInit(svc, 1, argv), DMK_OK);
    ASSERT_EQ(dmk_serviceSetServer(svc, ("127.0.0.1:" + std::to_string(closedPort)).c_str()), DMK_OK);
    Sleeps sleeps{svc, {}};
    // The lambda captures nothing so that it can serve as a plain function pointer; its state
    // comes through the context. It records each wait without waiting and stops the service at the
    // third, which gives the three entries of 5000 compared below.
    dmk_serviceSetSleep(svc, [](uint32_t ms, void* ctx) {
        Sleeps* s = static_cast<Sleeps*>(ctx);
        s->ms.push_back(ms);
        if (s->ms.size() == 3)
            dmk_serviceStop(s->svc);
    }, &sleeps);
    EXPECT_EQ(dmk_serviceRun(svc), DMK_OK);
    EXPECT_EQ(sleeps.ms, (std::vector<uint32_t>{5000, 5000, 5000}));
    DmkHookMsg m{};
    EXPECT_EQ(dmk_hookNext(svc, &m), AVA_HOOK_RESULT_FAIL);
    dmk_serviceDestroy(svc);
}

TEST(DmkService, TargetsNeedAHostAndAPortOfOneTo65535) {
    DmkService* svc = dmk_serviceCreate();
    // 0 and 65536 lie just outside the port range, 17a7 has a letter among its digits, and the
    // others lack a host, a port or both, or have a port of six digits.
    for (const char* bad : {"", "host", ":1777", "host:", "host:0", "host:65536", "host:17a7", "host:123456"})
        EXPECT_EQ(dmk_serviceSetServer(svc, bad), DMK_ERR_INVALID) << bad;
    for (const char* good : {"10.0.0.1:1777", "server.example:1", "10.0.0.1:65535"})
        EXPECT_EQ(dmk_serviceSetServer(svc, good), DMK_OK) << good;
    EXPECT_EQ(dmk_setProperty(svc, "", "x"), DMK_ERR_INVALID);
    // Fills the property table with distinct names. In the full table a known name must still be
    // accepted, while a new one is refused.
    for (int i = 0; i < DMK_PROPS_MAX; ++i)
        ASSERT_EQ(dmk_setProperty(svc, ("p" + std::to_string(i)).c_str(), "v"), DMK_OK);
    EXPECT_EQ(dmk_setProperty(svc, "p0", "replaced"), DMK_OK) << "a known name is replaced";
    EXPECT_EQ(dmk_setProperty(svc, "one-too-many", "v"), DMK_ERR_FULL);
    dmk_serviceDestroy(svc);
}

// The file access reads the first line of a plain file of the kit's folder, and refuses
// names that leave it, links and what is not a regular file.
TEST(DmkFile, FirstLineOfPlainFilesOnlyNeverThroughALink) {
    // A writable array, because mkdtemp puts the folder's real name in place of the six X.
    char folder[] = "/tmp/dmkfile.XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    const std::string home = folder;
    dmk_fileSetHome(folder);
    // Each stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the file is read.
    std::ofstream(home + "/model.dat") << "Model 7  \nsecond line\n";
    std::ofstream(home + "/secret") << "outside\n";
    // The link points to a regular file in the same folder, so its refusal below comes from its
    // being a link and not from where it leads.
    ASSERT_EQ(symlink((home + "/secret").c_str(), (home + "/link.dat").c_str()), 0);
    ASSERT_EQ(mkfifo((home + "/fifo.dat").c_str(), 0600), 0);
    char line[100];
    ASSERT_EQ(dmk_fileReadLine("model.dat", line, sizeof line), DMK_OK);
    EXPECT_STREQ(line, "Model 7  ");
    char tiny[4];
    ASSERT_EQ(dmk_fileReadLine("model.dat", tiny, sizeof tiny), DMK_OK);
    // A line longer than the buffer is cut and still counts as read: four bytes take three letters
    // and the NUL.
    EXPECT_STREQ(tiny, "Mod");
    const struct {
        const char* name;
        int rc;
    } refused[] = {{"link.dat", DMK_ERR_REFUSED}, {"fifo.dat", DMK_ERR_REFUSED}, {"../etc/passwd", DMK_ERR_REFUSED},
                   {".hidden", DMK_ERR_REFUSED}, {"a/b", DMK_ERR_REFUSED}, {"", DMK_ERR_REFUSED},
                   {nullptr, DMK_ERR_REFUSED}, {"missing.dat", DMK_ERR_IO}};
    for (const auto& r : refused) {
        // The mark makes the check for an empty text mean something: the call itself must have
        // cleared the buffer.
        line[0] = 'x';
        EXPECT_EQ(dmk_fileReadLine(r.name, line, sizeof line), r.rc) << (r.name ? r.name : "null");
        EXPECT_STREQ(line, "");
    }
    dmk_fileSetHome(nullptr);
    // The folder has to be empty for rmdir; unlink takes away the link itself, not the file it
    // points to.
    for (const char* f : {"model.dat", "secret", "link.dat", "fifo.dat"})
        unlink((home + "/" + f).c_str());
    rmdir(folder);
}

}  // namespace
