// The download watcher on a virtual clock: once a second it reports how much
// of the archive has arrived, never beyond the expected size; a stop does not
// wait for the clock and reports the rest.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <atomic>
#include <string>
#include <vector>

#include "imageflip.h"

namespace {

// Time moves only when the test says. Lock order: the watcher's mutex, then m.
struct VirtualClock {
    std::atomic<uint64_t> now{0};
    std::mutex m;
    std::condition_variable parked;  // the watcher began a wait
    uint64_t parkedUntil = 0;        // guarded by m
    std::mutex* watcherMu = nullptr;  // guarded by m
    std::condition_variable* watcherCv = nullptr;  // guarded by m

    static uint64_t nowMs(void* c) { return static_cast<VirtualClock*>(c)->now.load(); }
    static void waitUntil(void* c, std::condition_variable* cv, std::unique_lock<std::mutex>* lk, uint64_t until) {
        auto* v = static_cast<VirtualClock*>(c);
        {
            std::lock_guard<std::mutex> g(v->m);
            v->parkedUntil = until;
            v->watcherMu = lk->mutex();
            v->watcherCv = cv;
        }
        v->parked.notify_all();
        cv->wait(*lk);
    }
    // Moves time on by ms and returns once the watcher has done what was due
    // and waits again.
    void advance(uint64_t ms) {
        std::mutex* mu;
        std::condition_variable* cv;
        {
            std::unique_lock<std::mutex> lk(m);
            parked.wait(lk, [&] { return parkedUntil > now.load(); });
            mu = watcherMu;
            cv = watcherCv;
            now += ms;
        }
        {
            std::lock_guard<std::mutex> g(*mu);
            cv->notify_all();
        }
        std::unique_lock<std::mutex> lk(m);
        parked.wait(lk, [&] { return parkedUntil > now.load(); });
    }
    ExtWatchClock clock() { return ExtWatchClock{nowMs, waitUntil, this}; }
};

std::mutex gEventsMu;
std::vector<uint32_t> gEvents;  // the values of event 2; guarded by gEventsMu
void record(int event, int, uint32_t value) {
    if (event != 2)
        return;
    std::lock_guard<std::mutex> g(gEventsMu);
    gEvents.push_back(value);
}
std::vector<uint32_t> events() {
    std::lock_guard<std::mutex> g(gEventsMu);
    return gEvents;
}

class Watch : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/imageflip-watch-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/a.sbn";
        gEvents.clear();
        ifl_setProgress(record);
        clock_ = vc_.clock();
        ext_setWatchClock(&clock_);
        std::memset(&Cfg, 0, sizeof Cfg);
        Cfg.out = stdout;
    }
    void TearDown() override {
        ext_setWatchClock(nullptr);
        ext_setFetchOps(nullptr);
        ifl_setProgress(nullptr);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    void grow(size_t n) {
        FILE* fp = std::fopen(path_.c_str(), "ab");
        ASSERT_NE(fp, nullptr);
        std::string bytes(n, 'x');
        std::fwrite(bytes.data(), 1, n, fp);
        std::fclose(fp);
    }
    std::string dir_, path_;
    VirtualClock vc_;
    ExtWatchClock clock_;
};

// Each second's growth is reported once, a second without growth reports
// nothing, a file larger than announced counts as the announced size, and a
// file not there yet is no error.
TEST_F(Watch, ReportsEachSecondsGrowthUpToTheExpectedSize) {
    ExtWatcher w;
    ASSERT_EQ(ext_watchStart(&w, path_.c_str(), 3000), 0);
    vc_.advance(1000);  // no file yet
    EXPECT_TRUE(events().empty());
    grow(1000);
    vc_.advance(400);   // not yet a second
    EXPECT_TRUE(events().empty());
    vc_.advance(600);
    EXPECT_EQ(events(), (std::vector<uint32_t>{1000}));
    vc_.advance(1000);  // nothing new
    EXPECT_EQ(events(), (std::vector<uint32_t>{1000}));
    grow(4000);
    vc_.advance(1000);
    EXPECT_EQ(events(), (std::vector<uint32_t>{1000, 2000}));
    ext_watchStop(&w);  // everything was reported already
    EXPECT_EQ(events(), (std::vector<uint32_t>{1000, 2000}));
}

// A stop ends the thread without the clock moving, and what was not reported
// yet is reported once after it; a stop before the first second reports the
// whole size.
TEST_F(Watch, AStopReportsTheRestAtOnce) {
    ExtWatcher w;
    ASSERT_EQ(ext_watchStart(&w, path_.c_str(), 2500), 0);
    grow(700);
    vc_.advance(1000);
    ext_watchStop(&w);
    EXPECT_EQ(events(), (std::vector<uint32_t>{700, 1800}));

    gEvents.clear();
    ExtWatcher w2;
    ASSERT_EQ(ext_watchStart(&w2, path_.c_str(), 900), 0);
    ext_watchStop(&w2);
    EXPECT_EQ(events(), (std::vector<uint32_t>{900}));
}

std::vector<std::string> tasks() {
    std::vector<std::string> out;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.')
            out.push_back(e->d_name);
    if (d)
        closedir(d);
    return out;
}

// The watcher's thread leaves SIGINT and SIGTERM to the main thread, whose
// own mask is as before.
TEST_F(Watch, TheThreadBlocksTheStopSignals) {
    sigset_t before, after;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    std::vector<std::string> old = tasks();
    ExtWatcher w;
    ASSERT_EQ(ext_watchStart(&w, path_.c_str(), 10), 0);
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
    EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
    vc_.advance(1);  // the thread runs
    std::string tid;
    for (const std::string& t : tasks())
        if (std::find(old.begin(), old.end(), t) == old.end())
            tid = t;
    ASSERT_FALSE(tid.empty());
    FILE* fp = std::fopen(("/proc/self/task/" + tid + "/status").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    char line[256];
    unsigned long long blocked = 0;
    while (std::fgets(line, sizeof line, fp))
        if (std::sscanf(line, "SigBlk: %llx", &blocked) == 1)
            break;
    std::fclose(fp);
    ext_watchStop(&w);
    EXPECT_TRUE(blocked & (1ull << (SIGINT - 1)));
    EXPECT_TRUE(blocked & (1ull << (SIGTERM - 1)));
}

struct Transfer {
    VirtualClock* vc;
    std::string path;
} gTransfer;

// Three seconds of transfer: 1000 bytes, 1000 more, then the last 500.
int slowGet(const char*, const char* local, int* status) {
    *status = 0;
    for (int i = 0; i < 3; ++i) {
        FILE* fp = std::fopen(local, "ab");
        std::string bytes(i < 2 ? 1000 : 500, 'y');
        std::fwrite(bytes.data(), 1, bytes.size(), fp);
        std::fclose(fp);
        if (i < 2)
            gTransfer.vc->advance(1000);
    }
    return 0;
}
int anyServer(uint32_t) { return 1; }
int verified(const char*, int* hdr) {
    *hdr = 0;
    return 0;
}
const ExtFetchOps kSlow = {slowGet, anyServer, verified};

// An archive fetched from the server is watched while it arrives: the
// reports add up to its announced size, the last part after the transfer;
// a "local:" archive is read in place, unwatched.
TEST_F(Watch, AnArchiveDownloadIsWatched) {
    gTransfer = Transfer{&vc_, path_};
    ext_setFetchOps(&kSlow);
    int hdr = -1;
    ASSERT_EQ(ext_fetchArchive("L-1", "a.sbn", path_.c_str(), 2500, &hdr), 0);
    EXPECT_EQ(events(), (std::vector<uint32_t>{1000, 1000, 500}));

    gEvents.clear();
    Cfg.localMode = 1;
    ASSERT_EQ(ext_fetchArchive("L-1", "a.sbn", path_.c_str(), 2500, &hdr), 0);
    EXPECT_TRUE(events().empty());
}

}  // namespace
