// One download through the daemon's steps, with the network, the records and
// the read put in by the test and the security requests going to a fake
// vaultd; the install; and the daemon's socket and workers end to end
// through the channel library. Run through nswrap (private /tmp, IPC).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fake_vaultd.h"
#include "mosk_status.h"
#include "sec_req_api.h"
#include "tftpd_core.h"
#include "tftpd_srv.h"

namespace {

// Two routes lead to a download here: the Download tests call tftpd_runJob themselves, while the
// Daemon tests start the server and go through its socket. In both, kEnv sends the read to
// fakeFetch, which serves and logs from gServed, and the records come from gNet and gStatus. The
// security requests take the real client path to a FakeVaultd. A test sets these globals after
// reset() and before the job runs, then judges the status, the file at local_, the names asked for
// and whether the spool is empty.
std::atomic<long> gVirtualMs{0};
// Pauses 200 microseconds whatever the length asked for, so waits in the security client pass
// quickly but other threads still get to run.
void countingSleep(unsigned ms) {
    gVirtualMs += ms;
    usleep(200);
}

// The marker keeps a file that cannot be opened apart from one that is empty.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return f ? s.str() : std::string("<missing>");
}

// The stream is a temporary, so the file is flushed and closed before the function returns.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Reads in host byte order; memcpy avoids an unaligned access. off + 4 must lie within b.
uint32_t u32(const Bytes& b, size_t off) {
    uint32_t v = 0;
    memcpy(&v, b.data() + off, 4);
    return v;
}

// A block of zeros with one host-order word at `at`; at + 4 must not exceed size.
Bytes word(uint32_t v, size_t at, size_t size) {
    Bytes b(size, 0);
    memcpy(b.data() + at, &v, 4);
    return b;
}

// The files the test's server holds, and what was asked of it. Shared with
// the workers of the daemon tests: one lock.
struct Served {
    // Not recursive: a test that holds it while running a job on its own thread would hang in
    // fakeFetch.
    std::mutex lock;
    std::map<std::string, std::string> files;   // guarded by lock
    std::vector<std::string> asked;             // guarded by lock
    std::vector<uint32_t> servers;              // guarded by lock
    std::map<uint32_t, bool> silent;            // servers that never answer; guarded by lock
    std::atomic<bool> block{false};             // reads wait for the cancel
};
Served gServed;

// Stands in for the network read and keeps to its form: the status is both stored in r and
// returned, and the content goes into the temporary, not to the final path.
int fakeFetch(const TftpdConfig&, uint32_t server, const char* name, TftpdTemp* out, int cancelFd,
              TftpReadResult* r) {
    *r = {};
    // The content is copied under the lock and used after it. Were the lock held through the poll
    // below, a test calling asked() to see whether a read has begun would be stuck as well.
    std::string content;
    {
        std::lock_guard<std::mutex> g(gServed.lock);
        // Logged before the outcome is known, so silent servers and missing files count as asked
        // too.
        gServed.asked.push_back(name);
        gServed.servers.push_back(server);
        // answered is still 0 at this return, as for a server that never replied; a missing file
        // below sets it to 1. Looking up an unknown server adds it as not silent.
        if (gServed.silent[server])
            return r->status = TFTP_READ_RETRIES;
        auto it = gServed.files.find(name);
        r->answered = 1;
        // 2 is the status for ERROR code 1, file not found.
        if (it == gServed.files.end())
            return r->status = 2;
        content = it->second;
    }
    if (gServed.block) {
        pollfd p{cancelFd, POLLIN, 0};
        // The cancel makes the descriptor readable and ends the wait. The 20 s only bound a test
        // whose cancel never comes; the status is the same either way.
        poll(&p, 1, 20000);
        return r->status = TFTP_READ_CANCELLED;
    }
    if (tftpdTemp_write(out, content.data(), content.size()) != 0)
        return r->status = TFTP_READ_WRITE;
    r->bytes = content.size();
    return r->status = 0;
}

std::atomic<int> gNetworkUp{1};
int networkUp() { return gNetworkUp; }

// The records the daemon reads: set by each test.
NetworkSettings gNet{};
// These two have no lock, so they must be set before a job or the daemon starts.
StatusInfo gStatus{};
int records(NetworkSettings* net, StatusInfo* st) {
    *net = gNet;
    *st = gStatus;
    return 0;
}

// 0 means that the name has no address, which a job reports as status 22.
uint32_t resolveNothing(const char*, void*) { return 0; }

// Fixes the server type, as the environment's hook passes only a name.
int lookupTftp(const char* name) { return secReq_LookupSrvr(name, SEC_SRVR_TFTP); }

// Lookup and verification are the real functions, so their requests can be checked byte by byte at
// the fake vaultd; the rest comes from this test.
const TftpdEnv kEnv{.networkUp = networkUp,
                    .records = records,
                    .resolve = resolveNothing,
                    .resolveCtx = nullptr,
                    .lookupServer = lookupTftp,
                    .verifyFile = tftpd_verifyFile,
                    .fetch = fakeFetch};

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        secLog_setProgName("tftpd_test");
        secReq_setSleepHook(countingSleep);
        char tmpl[] = "/tmp/tftpdXXXXXX";
        // mkdtemp writes the chosen name into the array, so it cannot be a string constant.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(mkdir((dir_ + "/spool").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir_ + "/etc").c_str(), 0755), 0);
        cfg_.tempDir = dir_ + "/spool";
        // Local paths outside this folder are refused with status 9.
        cfg_.allowed = {dir_ + "/etc"};
        cfg_.sockPath = dir_ + "/tftpClientSock";
        local_ = dir_ + "/etc/Ringlist.xml";
        reset();
    }
    // The old file at the path, the server's files, the records.
    void reset() {
        // A file is already there so that a failed job can be shown to leave it alone.
        writeFile(local_, "old list");
        gNet = {};
        gStatus = {};
        gStatus.load_server = inet_addr("10.0.0.1");
        gNetworkUp = 1;
        std::lock_guard<std::mutex> g(gServed.lock);
        // Each name has a text of its own, so the installed file tells which of them was fetched.
        gServed.files = {{"Ringlist.xml", "plain list"},
                         {"Ringlist.xml.sgn", "signed list"},
                         {"Ringlist.xml.enc.sgn", "encrypted list"}};
        gServed.asked.clear();
        gServed.servers.clear();
        gServed.silent.clear();
        gServed.block = false;
    }
    void TearDown() override {
        secReq_closeClient();
        secReq_setSleepHook(nullptr);
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Kind 0 asks for the plain file, 1 for the .sgn and 2 for the .enc.sgn. snprintf cuts names
    // that are too long but keeps the NUL.
    TftpdJobRequest job(uint32_t kind, const char* remote = "Ringlist.xml") {
        TftpdJobRequest j{};
        j.wait = 1;
        j.kind = kind;
        snprintf(j.remoteName, sizeof j.remoteName, "%s", remote);
        snprintf(j.localPath, sizeof j.localPath, "%s", local_.c_str());
        return j;
    }
    std::vector<std::string> asked() {
        std::lock_guard<std::mutex> g(gServed.lock);
        return gServed.asked;
    }
    bool spoolEmpty() {
        // -A lists dot files too, so a hidden leftover counts as well.
        return system(("test -z \"$(ls -A " + dir_ + "/spool)\"").c_str()) == 0;
    }
    std::string dir_, local_;
    TftpdConfig cfg_;
};

TEST_F(Download, APlainFileReplacesTheOldOneWithMode0644) {
    ASSERT_EQ(tftpd_runJob(cfg_, kEnv, job(0), -1), 0);
    EXPECT_EQ(readFile(local_), "plain list");
    struct stat sb {};
    ASSERT_EQ(stat(local_.c_str(), &sb), 0);
    // Temporaries are created with mode 0600, so 0644 has to be set on the way to the final path.
    EXPECT_EQ(sb.st_mode & 07777, 0644u);
    EXPECT_EQ(asked(), std::vector<std::string>{"Ringlist.xml"});
    EXPECT_TRUE(spoolEmpty());
}

// The lookup decides which file is read, if any; the verify result decides whether it is
// installed.
TEST_F(Download, SignedKindsFollowTheLookupAndTheVerifyResult) {
    // Each row: what vaultd answers to LOOKUP_SRVR and VERIFY_FILE (-1: nothing).
    struct Case {
        const char* what;
        uint32_t kind;
        int lookup;
        int verify;
        int status;
        // Null when the job must end before a read.
        const char* fetched;
        const char* after;
    } cases[] = {
        {"secure, verified", 1, SEC_RES_SECURE, SEC_RES_VFY_SUCCESS, 0, "Ringlist.xml.sgn",
         "signed list"},
        {"secure, decrypted", 2, SEC_RES_SECURE, SEC_RES_VFY_DECR_SUCCESS, 0,
         "Ringlist.xml.enc.sgn", "encrypted list"},
        {"secure, verification failed", 1, SEC_RES_SECURE, SEC_RES_VFY_FAILED, 19,
         "Ringlist.xml.sgn", "old list"},
        {"secure, not encrypted", 2, SEC_RES_SECURE, SEC_RES_FILE_NOT_ENCR, 19,
         "Ringlist.xml.enc.sgn", "old list"},
        {"secure, key mismatch", 2, SEC_RES_SECURE, SEC_RES_PKEY_MISMATCH, 272,
         "Ringlist.xml.enc.sgn", "old list"},
        {"secure, decryption failed", 2, SEC_RES_SECURE, SEC_RES_DECR_FAILED, 273,
         "Ringlist.xml.enc.sgn", "old list"},
        {"secure, no verify answer", 1, SEC_RES_SECURE, -1, 19, "Ringlist.xml.sgn", "old list"},
        {"nonsecure: the plain file", 1, SEC_RES_NONSECURE, -1, 20, "Ringlist.xml", "plain list"},
        {"not in the trust list", 2, SEC_RES_NOT_FOUND, -1, 18, nullptr, "old list"},
        {"no lookup answer", 1, -1, -1, 18, nullptr, "old list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        // One fake for each row. It holds c by reference and is gone before the loop moves on to
        // the next row.
        FakeVaultd fake([&c](const Bytes& req) {
            std::vector<Bytes> out;
            // The first byte is the request's type. A result of -1 adds no reply, so the client
            // sees silence. The result word goes to offset 152 - 84 = 68 of a 72-byte block.
            if (req[0] == SEC_REQ_LOOKUP_SRVR && c.lookup >= 0)
                out.push_back(FakeVaultd::reply(
                    req, SEC_RES_OK, 0, 0, "",
                    word(static_cast<uint32_t>(c.lookup), 152 - 84, 156 - 84)));
            // The same scheme with other sizes: offset 256 of 260 bytes.
            if (req[0] == SEC_REQ_VERIFY_FILE && c.verify >= 0)
                out.push_back(FakeVaultd::reply(
                    req, SEC_RES_OK, 0, 0, "",
                    word(static_cast<uint32_t>(c.verify), 340 - 84, 344 - 84)));
            return out;
        });
        EXPECT_EQ(tftpd_runJob(cfg_, kEnv, job(c.kind), -1), c.status);
        // A status other than 0 does not always mean the old file: 20 reports a nonsecure server,
        // with the plain file installed.
        EXPECT_EQ(readFile(local_), c.after);
        EXPECT_EQ(asked(), c.fetched ? std::vector<std::string>{c.fetched}
                                     : std::vector<std::string>{});
        EXPECT_TRUE(spoolEmpty());
        const std::vector<Bytes> reqs = fake.requests();
        ASSERT_GE(reqs.size(), 1u);
        // The lookup names the server, as a TFTP server.
        EXPECT_EQ(reqs[0][0], SEC_REQ_LOOKUP_SRVR);
        EXPECT_EQ(u32(reqs[0], 16), static_cast<uint32_t>(SEC_SRVR_TFTP));
        EXPECT_STREQ(reinterpret_cast<const char*>(reqs[0].data() + 20), "10.0.0.1");
        // Without a secure server there is nothing to verify, so the lookup stays the only
        // request, even when the plain file was read.
        if (c.lookup != SEC_RES_SECURE) {
            EXPECT_EQ(reqs.size(), 1u);
            continue;
        }
        // The check: the daemon's temporary, the fetched name, the encryption flag.
        ASSERT_EQ(reqs.size(), 2u);
        const Bytes& v = reqs[1];
        ASSERT_EQ(v.size(), 276u);
        EXPECT_EQ(v[0], SEC_REQ_VERIFY_FILE);
        const std::string path(reinterpret_cast<const char*>(v.data() + 16));
        // rfind from position 0 tests for a prefix. The path being checked lies in the spool, so
        // verification comes before the install and a failure leaves the old file in place.
        EXPECT_EQ(path.rfind(dir_ + "/spool/tftpd-", 0), 0u) << path;
        EXPECT_STREQ(reinterpret_cast<const char*>(v.data() + 144), c.fetched);
        // The word at 272 is the last of the 276 bytes: 1 for kind 2, else 0.
        EXPECT_EQ(u32(v, 272), c.kind == 2 ? 1u : 0u);
    }
}

// The download succeeds although this fake has no handler to answer with.
TEST_F(Download, ThePlainKindAsksVaultdNothing) {
    FakeVaultd fake(nullptr);
    EXPECT_EQ(tftpd_runJob(cfg_, kEnv, job(0), -1), 0);
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Download, TheNetworkTheServersAndTheSecondOfAPair) {
    struct Case {
        const char* what;
        int up;
        uint32_t load, alt0, alt1;
        const char* name;
        bool firstSilent;
        int status;
        // The servers in the order they were asked; empty when the job ends before a read.
        std::vector<uint32_t> tried;
    } cases[] = {
        {"network down", 0, inet_addr("10.0.0.1"), 0, 0, "", false, 21, {}},
        {"no server", 1, 0, 0, 0, "", false, 17, {}},
        {"a name that does not resolve", 1, 0, 0, 0, "tftp.example", false, 22, {}},
        {"the second of a pair when the first never answers", 1, 0, inet_addr("10.0.0.2"),
         inet_addr("10.0.0.3"), "", true, 0, {inet_addr("10.0.0.2"), inet_addr("10.0.0.3")}},
        {"the first of a pair that answers", 1, 0, inet_addr("10.0.0.2"), inet_addr("10.0.0.3"), "",
         false, 0, {inet_addr("10.0.0.2")}},
        {"a single silent server", 1, inet_addr("10.0.0.1"), 0, 0, "", true, 11,
         {inet_addr("10.0.0.1")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        gNetworkUp = c.up;
        gStatus.load_server = c.load;
        gNet.tftp_alt[0] = c.alt0;
        gNet.tftp_alt[1] = c.alt1;
        snprintf(gNet.tftp_name, sizeof gNet.tftp_name, "%s", c.name);
        {
            // The scope must close before tftpd_runJob: fakeFetch takes the same lock on this same
            // thread.
            std::lock_guard<std::mutex> g(gServed.lock);
            // Marks the server that is tried first: the load server if set, else the first of the
            // pair. In the rows without either, the entry for 0 has no effect.
            gServed.silent[c.load ? c.load : c.alt0] = c.firstSilent;
        }
        EXPECT_EQ(tftpd_runJob(cfg_, kEnv, job(0), -1), c.status);
        std::lock_guard<std::mutex> g(gServed.lock);
        // A pair's second server is asked only after silence from the first; a first one that
        // answers ends the search.
        EXPECT_EQ(gServed.servers, c.tried);
        EXPECT_EQ(readFile(local_), c.status == 0 ? "plain list" : "old list");
    }
}

TEST_F(Download, AMissingFileLeavesNothingAtAnEmptyPath) {
    // Without an old file, a failed download must not leave an empty or partial one behind.
    unlink(local_.c_str());
    EXPECT_EQ(tftpd_runJob(cfg_, kEnv, job(0, "missing.xml"), -1), 2);
    EXPECT_EQ(access(local_.c_str(), F_OK), -1);
    EXPECT_TRUE(spoolEmpty());
}

TEST_F(Download, TheInstallNeverFollowsALink) {
    // A link at the path is replaced, the file it names untouched.
    const std::string victim = dir_ + "/victim";
    writeFile(victim, "keep me");
    unlink(local_.c_str());
    ASSERT_EQ(symlink(victim.c_str(), local_.c_str()), 0);
    ASSERT_EQ(tftpd_runJob(cfg_, kEnv, job(0), -1), 0);
    EXPECT_EQ(readFile(victim), "keep me");
    EXPECT_EQ(readFile(local_), "plain list");
    struct stat sb {};
    // lstat looks at the path itself; stat would follow a link and report a regular file even if
    // the link were still there.
    ASSERT_EQ(lstat(local_.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    // A linked folder on the way is refused.
    ASSERT_EQ(symlink(dir_.c_str(), (dir_ + "/etc/up").c_str()), 0);
    TftpdJobRequest j = job(0);
    // As text the path lies below the allowed folder, but "up" leads back to dir_, so following it
    // would overwrite the victim. The status is 15, not 9: the path check lets it pass and the
    // install refuses it.
    snprintf(j.localPath, sizeof j.localPath, "%s/etc/up/victim", dir_.c_str());
    EXPECT_EQ(tftpd_runJob(cfg_, kEnv, j, -1), 15);
    EXPECT_EQ(readFile(victim), "keep me");
    EXPECT_TRUE(spoolEmpty());
}

TEST_F(Download, TemporariesAreNewFilesOfTheirOwn) {
    TftpdTemp a, b;
    ASSERT_EQ(tftpdTemp_create(cfg_.tempDir.c_str(), &a), 0);
    ASSERT_EQ(tftpdTemp_create(cfg_.tempDir.c_str(), &b), 0);
    EXPECT_STRNE(a.path, b.path);
    struct stat sb {};
    ASSERT_EQ(stat(a.path, &sb), 0);
    // Until the install, only the owner can read or write the download.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    tftpdTemp_remove(&a);
    tftpdTemp_remove(&b);
    EXPECT_TRUE(spoolEmpty());
    // The functions return the errno value itself, not -1.
    EXPECT_EQ(tftpdTemp_create((dir_ + "/none").c_str(), &a), ENOENT);
    EXPECT_EQ(tftpdFile_install((dir_ + "/none").c_str(), local_.c_str()), ENOENT);
    EXPECT_EQ(tftpdFile_install(dir_.c_str(), local_.c_str()), EINVAL);  // not a file
    EXPECT_EQ(readFile(local_), "old list");
}

// ---- the daemon's socket and workers, through the channel library ------------

class Daemon : public Download {
protected:
    void SetUp() override {
        // The base comes first, since it makes dir_ and sets cfg_.sockPath, which the client
        // library is then pointed to.
        Download::SetUp();
        ASSERT_EQ(tftpClient_setPaths(dir_.c_str(), cfg_.sockPath.c_str()), 0);
    }
    void TearDown() override {
        // The server stops before the base removes the folder with its socket and spool. A test
        // that stops it itself sets srv_ to null, or it would be stopped twice here.
        if (srv_)
            tftpdSrv_stop(srv_);
        srv_ = nullptr;
        tftpClient_setPaths(nullptr, nullptr);
        Download::TearDown();
    }
    // Changes to cfg_ must come before this call. A failed ASSERT here only leaves start(), not
    // the test that called it.
    void start() {
        srv_ = tftpdSrv_start(cfg_, kEnv);
        ASSERT_NE(srv_, nullptr);
    }
    TftpdServer* srv_ = nullptr;
};

TEST_F(Daemon, TheSocketIsForRootAloneAndRepliesCarryTheStatus) {
    cfg_.workers = 2;
    start();
    struct stat sb {};
    ASSERT_EQ(stat(cfg_.sockPath.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISSOCK(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    struct Case {
        const char* remote;
        std::string local;
        int status;
    } cases[] = {
        {"Ringlist.xml", local_, 0},
        {"missing.xml", local_, 2},
        {"../Ringlist.xml", local_, 3},
        {"Ringlist.xml", "/sbin/tftpd", 9},
        {"Ringlist.xml", dir_ + "/etc/../x", 9},
    };
    for (const Case& c : cases) {
        // A value no row expects, so a status that was not written shows up.
        int st = -7;
        // The call returns 0 even for refused or failed downloads: it tells that an answer came,
        // and st what it was. A remote name with ".." gives 3, a local path outside the allowed
        // folder or with ".." gives 9.
        EXPECT_EQ(GetFileUsingTFTP(c.remote, c.local.c_str(), 1, 0, 0, &st), 0) << c.remote;
        EXPECT_EQ(st, c.status) << c.remote << " " << c.local;
    }
    // The refused names never reached a read.
    EXPECT_EQ(asked(), (std::vector<std::string>{"Ringlist.xml", "missing.xml"}));
}

TEST_F(Daemon, WithoutWaitingTheCallReturnsAtOnceAndTheFileStillArrives) {
    start();
    int st = 5;
    EXPECT_EQ(GetFileUsingTFTP("Ringlist.xml", local_.c_str(), 0, 0, 0, &st), 0);
    // Nobody waited for the outcome, so the status is -1 although the call itself succeeded.
    EXPECT_EQ(st, -1);
    // The file arrives from a worker at its own pace; the loop allows up to 5 s for it.
    for (int i = 0; i < 500 && readFile(local_) != "plain list"; ++i)
        usleep(10000);
    EXPECT_EQ(readFile(local_), "plain list");
}

TEST_F(Daemon, StoppingAnswersAWaitingCallerWith100) {
    // Set before the request goes out, or the read could finish before the stop.
    gServed.block = true;
    start();
    std::atomic<int> result{7}, status{7};
    // The call waits for the daemon's answer, so it needs a thread of its own while this one stops
    // the server.
    std::thread caller([&] {
        int st = 9;
        result = GetFileUsingTFTP("Ringlist.xml", local_.c_str(), 1, 0, 0, &st);
        status = st;
    });
    // Once the name is logged, a worker has taken up the job, and the stop meets a running read,
    // not an idle daemon.
    for (int k = 0; k < 500 && asked().empty(); ++k)
        usleep(10000);
    ASSERT_EQ(asked().size(), 1u);
    // Returns how many requests were still open, here the one being read.
    EXPECT_EQ(tftpdSrv_stop(srv_), 1);
    srv_ = nullptr;
    caller.join();
    // 100 is the daemon's end: -1, and no status.
    EXPECT_EQ(result, -1);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(readFile(local_), "old list");
    // The cancelled read's temporary is removed as well.
    EXPECT_TRUE(spoolEmpty());
}

TEST_F(Daemon, RequestsBeyondTheQueueGetStatus13) {
    // One worker and one place in the queue: two requests fill the daemon and the third finds no
    // room.
    cfg_.workers = 1;
    cfg_.queue = 1;
    gServed.block = true;
    start();
    // Raw requests from sockets of their own: one runs, one waits, one is refused.
    std::vector<int> socks;
    for (int i = 0; i < 3; ++i) {
        const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        // Each socket is bound to a path of its own, which gives the daemon an address to send
        // that caller's reply to.
        const std::string own = dir_ + "/caller" + std::to_string(i);
        ASSERT_EQ(tftpClientBind(s, own.c_str()), 0);
        ASSERT_EQ(tftpClientConnect(s, cfg_.sockPath.c_str()), 0);
        TftpClientRequest rq{};
        rq.kind = 1;
        rq.wait = 1;
        snprintf(rq.remoteName, sizeof rq.remoteName, "Ringlist.xml");
        snprintf(rq.localPath, sizeof rq.localPath, "%s", local_.c_str());
        ASSERT_EQ(send(s, &rq, sizeof rq, 0), static_cast<ssize_t>(sizeof rq));
        socks.push_back(s);
        // Only after the first request: until the worker has taken it, it still fills the single
        // place in the queue, and the second would be refused instead of the third.
        for (int k = 0; k < 500 && i == 0 && asked().empty(); ++k)
            usleep(10000);
    }
    TftpClientReply rep{};
    pollfd p{socks[2], POLLIN, 0};
    // The refusal comes at once, while the other two are still held up by the blocked read.
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_EQ(recv(socks[2], &rep, sizeof rep, 0), static_cast<ssize_t>(sizeof rep));
    EXPECT_EQ(rep.status, 13u);
    // The reply echoes the request around its status.
    EXPECT_EQ(rep.word0, 1u);
    // Two requests were open: the one being read and the one in the queue.
    EXPECT_EQ(tftpdSrv_stop(srv_), 2);
    srv_ = nullptr;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(recv(socks[static_cast<size_t>(i)], &rep, sizeof rep, 0),
                  static_cast<ssize_t>(sizeof rep));
        // The queued request gets 100 too, although its read never began.
        EXPECT_EQ(rep.status, 100u);
    }
    for (int i = 0; i < 3; ++i)
        tftpClientClose(socks[static_cast<size_t>(i)], (dir_ + "/caller" + std::to_string(i)).c_str());
}

TEST_F(Daemon, AMalformedDatagramGetsStatus9AndTheDaemonGoesOn) {
    start();
    const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    const std::string own = dir_ + "/raw";
    ASSERT_EQ(tftpClientBind(s, own.c_str()), 0);
    ASSERT_EQ(tftpClientConnect(s, cfg_.sockPath.c_str()), 0);
    // The lengths run from an empty datagram, which is a real message on this kind of socket, to
    // one far too long; 551 and 553 lie on either side of 552.
    for (size_t len : {0ul, 3ul, 100ul, 551ul, 553ul, 2000ul}) {
        // A fill of 0xA5 makes each whole 32-bit word 0xA5A5A5A5, so a wait word in it cannot be
        // 1.
        std::vector<uint8_t> junk(len, 0xA5);
        ASSERT_EQ(send(s, junk.data(), junk.size(), 0), static_cast<ssize_t>(len));
        TftpClientReply rep{};
        pollfd p{s, POLLIN, 0};
        if (len >= 8) {
            // A wait word other than 1 asks for nothing.
            EXPECT_EQ(poll(&p, 1, 200), 0) << len;
            continue;
        }
        ASSERT_EQ(poll(&p, 1, 5000), 1) << len;
        ASSERT_EQ(recv(s, &rep, sizeof rep, 0), static_cast<ssize_t>(sizeof rep));
        EXPECT_EQ(rep.status, 9u);
    }
    tftpClientClose(s, own.c_str());
    int st = -1;
    // A proper request after all the junk shows that the workers and the socket still serve.
    EXPECT_EQ(GetFileUsingTFTP("Ringlist.xml", local_.c_str(), 1, 0, 0, &st), 0);
    EXPECT_EQ(st, 0);
}

}  // namespace
