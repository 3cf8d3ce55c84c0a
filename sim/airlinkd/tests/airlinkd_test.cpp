// The radio model and the WLAN library together: the model runs on a thread
// of the test, on sockets in a private folder; other processes are forks.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "airlink.h"
#include "radioadapter.h"
#include "airlink_wire.h"
#include "airlinkd_core.h"

namespace {

// Runs the model on a thread of the test process and checks it from both sides: library calls go
// in as a program would make them, and control commands steer the model or read its state back.
// The library's callbacks are plain functions, so they find the fixture's record through g_seen
// and append to it under its lock. Tests then wait on the condition variable for a number of
// callbacks, or send a marker event to show that nothing else came. Where a second process
// matters, a test forks one and keeps step with it over pipes.
struct Seen {
    std::mutex lock;
    std::condition_variable cv;
    struct Event {
        bool admission;
        int state, reason;            // state events
        bool granted;                 // admission answers
        uint32_t packetSize, bandwidth;
        std::thread::id thread;
        bool callerReturned;
    };
    std::vector<Event> events;
    bool callerReturned = false;  // set by the caller under `lock` after its call returns
};
// The callbacks use this without a null check, so SetUp sets it before a test can subscribe, and
// TearDown clears it only after the library's deinit.
Seen* g_seen = nullptr;

void onEvent(int state, int reason, const void*) {
    std::lock_guard<std::mutex> l(g_seen->lock);
    g_seen->events.push_back({false, state, reason, false, 0, 0, std::this_thread::get_id(), g_seen->callerReturned});
    g_seen->cv.notify_all();
}

// A null result is the library's way to say refused; size and bandwidth are then recorded as 0.
void onAdmission(const WlanAdmissionResult* r) {
    std::lock_guard<std::mutex> l(g_seen->lock);
    g_seen->events.push_back({true, 0, 0, r != nullptr, r ? r->packetSize : 0, r ? r->bandwidth : 0,
                              std::this_thread::get_id(), g_seen->callerReturned});
    g_seen->cv.notify_all();
}

class AirlinkModel : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/airlinkXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Set before the server thread starts, since the model and the library in this process
        // both take the folder from the environment.
        setenv("AIRLINK_DIR", dir_.c_str(), 1);
        startModel();
        g_seen = &seen_;
    }

    void TearDown() override {
        // The result is ignored on purpose: it is -1 when the test never registered or has already
        // ended its registration.
        wlanAPI_deinit();
        stopModel();
        g_seen = nullptr;
        // rmdir removes only an empty folder, so it has to follow the model's stop, which takes
        // the sockets away.
        rmdir(dir_.c_str());
    }

    // Makes a fresh stop pipe and thread on each call, so a test can stop the model and start an
    // empty one on the same folder.
    void startModel() {
        ASSERT_EQ(pipe(stop_), 0);
        server_ = std::thread([this] { serverRc_ = alSrv_run(stop_[0]); });
        std::string reply;
        // The thread may not listen yet when it has just been created; the status command is
        // repeated until it is answered, with at most 500 sleeps of 10 ms.
        for (int i = 0; i < 500 && alCtl_command("status", reply) != 0; ++i)
            usleep(10000);
        ASSERT_EQ(alCtl_command("status", reply), 0);
    }

    // Does nothing when the thread has been joined already, so a test may stop the model itself
    // and TearDown can still call this.
    void stopModel() {
        if (!server_.joinable())
            return;
        char c = 1;
        ASSERT_EQ(write(stop_[1], &c, 1), 1);
        // The join comes before the closes because the server watches the read end until it
        // returns. It also makes serverRc_ readable without a lock.
        server_.join();
        close(stop_[0]);
        close(stop_[1]);
        EXPECT_EQ(serverRc_, 0);
    }

    // For commands that must succeed. A refusal is reported with the command and its reason, but
    // the test goes on with whatever text came back.
    static std::string ctl(const std::string& line) {
        std::string reply;
        EXPECT_EQ(alCtl_command(line, reply), 0) << line << ": " << reply;
        return reply;
    }

    // Subscribes to both kinds of callback, which the model lists as events=1 admission=1. A
    // failed assertion leaves only this function, not the test that called it.
    static void subscribe() {
        WlanSubscription sub{};
        sub.onEvent = onEvent;
        sub.onAdmission = onAdmission;
        ASSERT_EQ(wlanAPI_SubscribeEvents(&sub, 0), 0);
        ASSERT_EQ(wlanAPI_StartEventThread(), 0);
    }

    // Waits until `n` callbacks arrived (or a generous bound passed).
    std::vector<Seen::Event> waitEvents(size_t n) {
        std::unique_lock<std::mutex> l(seen_.lock);
        // On a timeout the events so far are returned all the same, so callers have to check the
        // size. The result is a copy and can be read without the lock.
        seen_.cv.wait_for(l, std::chrono::seconds(10), [&] { return seen_.events.size() >= n; });
        return seen_.events;
    }

    // Events on one connection arrive in order: once this marker is seen,
    // every event sent before it has been delivered too. Returns the events
    // after the previous marker.
    std::vector<Seen::Event> eventsUpToMarker() {
        size_t have;
        {
            std::lock_guard<std::mutex> l(seen_.lock);
            // Counts what is already there before the marker goes out, so the wait below looks
            // only at later arrivals.
            have = seen_.events.size();
        }
        // Reason 77 is what identifies the marker, so no test may use it for an event of its own.
        ctl("event 4 77");
        for (;;) {
            auto ev = waitEvents(have + 1);
            if (ev.size() <= have) {
                ADD_FAILURE() << "marker event never arrived";
                return {};
            }
            // Only the newest event is compared. With one answer and then the marker recorded, the
            // pop leaves 1 event, consumed_ becomes 2 and the answer is returned; the next call
            // starts at index 2, behind the marker.
            if (!ev.back().admission && ev.back().reason == 77) {
                ev.pop_back();
                size_t from = consumed_;
                consumed_ = ev.size() + 1;
                return std::vector<Seen::Event>(ev.begin() + static_cast<long>(from), ev.end());
            }
            // Something sent before the marker arrived first; wait for at least one event more
            // than that.
            have = ev.size();
        }
    }

    // Index of the first event behind the last marker. Only eventsUpToMarker moves it, so events
    // already seen through waitEvents are still in its next result.
    size_t consumed_ = 0;
    std::string dir_;
    int stop_[2] = {-1, -1};
    std::thread server_;
    int serverRc_ = -1;
    Seen seen_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The trailing space ends the number, so that pid=12 does not match a line with pid=123.
std::string pidField() { return "pid=" + std::to_string(getpid()) + " "; }

TEST_F(AirlinkModel, AdmissionAnswerArrivesOnTheLibraryThreadAfterTheCallReturned) {
    struct Case {
        const char* policy;
        bool granted;
    } cases[] = {{"grant", true}, {"refuse", false}};
    ASSERT_EQ(wlanAPI_init("dialcore"), 0);
    subscribe();
    // Changes in each round, 80000 and then 81000, because a request that leaves the bandwidth as
    // it was gets no answer to wait for.
    uint32_t bandwidth = 80000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        ctl(std::string("admission ") + c.policy);
        size_t before = seen_.events.size();
        {
            // The caller holds its own lock across the call, as call control does.
            std::lock_guard<std::mutex> l(seen_.lock);
            seen_.callerReturned = false;
            // A callback made from inside this call would need seen_.lock, which this thread
            // holds, and could not finish. An answer that reaches the library thread early waits
            // for the lock and then finds callerReturned already true.
            ASSERT_EQ(wlanAPI_update_call_bandwidth(160, bandwidth), 0);
            seen_.callerReturned = true;
        }
        auto ev = waitEvents(before + 1);
        ASSERT_EQ(ev.size(), before + 1);
        const auto& e = ev.back();
        EXPECT_TRUE(e.admission);
        EXPECT_EQ(e.granted, c.granted);
        EXPECT_TRUE(e.callerReturned);
        // The answer has to come on the library's own thread, not on the one that made the
        // request.
        EXPECT_NE(e.thread, std::this_thread::get_id());
        if (c.granted) {
            EXPECT_EQ(e.packetSize, 160u);
            EXPECT_EQ(e.bandwidth, bandwidth);
        }
        bandwidth += 1000;
    }
    std::string req = ctl("requests");
    EXPECT_TRUE(contains(req, "name=dialcore packet=160 bandwidth=80000 answer=granted")) << req;
    EXPECT_TRUE(contains(req, "name=dialcore packet=160 bandwidth=81000 answer=refused")) << req;
}

TEST_F(AirlinkModel, IgnoredRequestGetsNoAnswerAndAHeldOneIsAnsweredOnCommand) {
    ASSERT_EQ(wlanAPI_init("dialcore"), 0);
    subscribe();
    ctl("admission ignore");
    ASSERT_EQ(wlanAPI_update_call_bandwidth(160, 64000), 0);
    // The marker has arrived and nothing before it, which shows that the request was dropped
    // without having to wait out a timeout.
    EXPECT_TRUE(eventsUpToMarker().empty());

    ctl("admission hold");
    ASSERT_EQ(wlanAPI_update_call_bandwidth(240, 96000), 0);
    // The held request is listed as packet size, then bandwidth, and stays apart from the granted
    // values until it is answered.
    EXPECT_TRUE(contains(ctl("list"), "pending=240/96000"));
    EXPECT_TRUE(eventsUpToMarker().empty());
    EXPECT_EQ(ctl("answer grant"), "answered 1\n");
    auto ev = eventsUpToMarker();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(ev[0].admission && ev[0].granted);
    EXPECT_EQ(ev[0].bandwidth, 96000u);
    // The grant moves the held values over: pending=240/96000 becomes bandwidth=96000 packet=240,
    // and pending goes back to none.
    std::string list = ctl("list");
    EXPECT_TRUE(contains(list, "bandwidth=96000 packet=240 pending=none")) << list;
}

// Only a request for a new, nonzero bandwidth is put to the admission policy. Here 80000 is
// granted, 320 at the same 80000 is logged as unchanged, and 0 at 0 as a release.
TEST_F(AirlinkModel, ReleaseAndPacketSizeChangeAreNotAnswered) {
    ASSERT_EQ(wlanAPI_init("dialcore"), 0);
    subscribe();
    ASSERT_EQ(wlanAPI_update_call_bandwidth(160, 80000), 0);
    ASSERT_EQ(waitEvents(1).size(), 1u);
    ASSERT_EQ(wlanAPI_update_call_bandwidth(320, 80000), 0);  // packet size only
    ASSERT_EQ(wlanAPI_update_call_bandwidth(0, 0), 0);        // release
    auto ev = eventsUpToMarker();
    // The grant was already seen by waitEvents, but that does not move consumed_, so it is counted
    // here once more.
    EXPECT_EQ(ev.size(), 1u);  // the grant only
    std::string req = ctl("requests");
    EXPECT_TRUE(contains(req, "packet=320 bandwidth=80000 answer=unchanged")) << req;
    EXPECT_TRUE(contains(req, "packet=0 bandwidth=0 answer=release")) << req;
}

TEST_F(AirlinkModel, RevokeSendsAnUnsolicitedRefusalToAdmittedProcesses) {
    ASSERT_EQ(wlanAPI_init("dialcore"), 0);
    subscribe();
    ASSERT_EQ(wlanAPI_update_call_bandwidth(160, 80000), 0);
    ASSERT_EQ(waitEvents(1).size(), 1u);
    EXPECT_EQ(ctl("revoke"), "revoked 1\n");
    auto ev = waitEvents(2);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_TRUE(ev[1].admission);
    EXPECT_FALSE(ev[1].granted);
    // The first revoke took the admission away, so there is no admitted process left for the
    // second one to reach.
    EXPECT_EQ(ctl("revoke"), "revoked 0\n");
}

TEST_F(AirlinkModel, DownAndUpReachEverySubscriberOnTheLibraryThread) {
    ASSERT_EQ(wlanAPI_init("dialcore"), 0);
    subscribe();
    // At boot the WLAN is up and nothing was sent.
    EXPECT_TRUE(eventsUpToMarker().empty());
    EXPECT_TRUE(contains(ctl("status"), "wlan=up state=4"));
    EXPECT_EQ(ctl("down"), "notified 1\n");
    EXPECT_TRUE(contains(ctl("status"), "wlan=down state=-1"));
    EXPECT_EQ(ctl("up"), "notified 1\n");
    // The earlier marker call has moved consumed_ on, so this holds just the two events sent since
    // then, in the order of the commands.
    auto ev = eventsUpToMarker();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].state, WLAN_STATE_DOWN);
    EXPECT_EQ(ev[0].reason, WLAN_REASON_LINK);
    EXPECT_EQ(ev[1].state, WLAN_STATE_UP);
    EXPECT_NE(ev[0].thread, std::this_thread::get_id());
}

TEST_F(AirlinkModel, AProcessThatStartsItsThreadWhileTheWlanIsDownHearsSoFirst) {
    // The link goes down before anyone is registered, so the event awaited below cannot be this
    // broadcast; it has to come from the start of the event thread.
    ctl("down");
    ASSERT_EQ(wlanAPI_init("dialcore"), 0);
    subscribe();
    auto ev = waitEvents(1);
    ASSERT_GE(ev.size(), 1u);
    EXPECT_EQ(ev[0].state, WLAN_STATE_DOWN);
}

// A program in its own process: registers, sets up its media state, then
// waits for the word to exit or to deinit and stay.
pid_t startProgram(int ready[2], int go[2]) {
    // The child gets only the forking thread, so the model keeps running in the parent and is
    // reached through its socket. Each path of the child ends in _exit, so it never returns into
    // the test runner.
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Each side closes the pipe ends it does not use; otherwise the child would hold a write end
    // of go itself and never see the parent close it.
    close(ready[0]);
    close(go[1]);
    const unsigned char group[6] = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
    const unsigned char allHosts[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    // Registration comes first because the other calls fail without it, and the chain stops at the
    // first failure. Addresses go in network byte order as inet_addr gives them, ports as plain
    // numbers: 16384 is listed as :16384.
    bool ok = wlanAPI_init("voxhub") == 0 &&
              wlanAPI_add_rx_classifier(inet_addr("10.1.2.3"), 0, 16384, 0, 17, 6, 2) == 0 &&
              wlanAPI_add_tx_classifier(inet_addr("10.9.8.7"), 20000, 6, 2) == 0 &&
              wlanAPI_add_multicast_address_filter(group) == 0 &&
              wlanAPI_add_multicast_address_filter(allHosts) == 0 &&
              wlanAPI_update_call_status_rtpIn(1) == 0 && wlanAPI_update_call_status_rx_multicast(1) == 0 &&
              wlanAPI_make_wlan_active() == 0;
    char c = ok ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1)
        _exit(3);
    if (read(go[0], &c, 1) != 1)
        _exit(4);
    // After the deinit the child reports back and stays alive, so the parent can tell the effect
    // of the deinit from that of an exit.
    if (c == 'd') {
        wlanAPI_deinit();
        c = 'y';
        if (write(ready[1], &c, 1) != 1)
            _exit(5);
        // The parent ends this wait by closing its end, which makes read return 0; only a negative
        // result is a failure.
        if (read(go[0], &c, 1) < 0)
            _exit(6);
    }
    _exit(ok ? 0 : 1);
}

TEST_F(AirlinkModel, WhatAProgramRegisteredClassifiedAndFilteredReadsBackUntilItGoes) {
    for (char how : {'x', 'd'}) {  // exit, or deinit and stay
        SCOPED_TRACE(how == 'x' ? "exit" : "deinit");
        int ready[2], go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        pid_t pid = startProgram(ready, go);
        ASSERT_GT(pid, 0);
        // With this copy of the write end left open, the read below would hang if the child died,
        // instead of returning 0.
        close(ready[1]);
        close(go[0]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        EXPECT_EQ(c, 'y');
        // The pid is part of each expected line, so an entry under the same name from the round
        // before could not satisfy the checks.
        std::string p = "pid=" + std::to_string(pid) + " name=voxhub";
        std::string list = ctl("list");
        EXPECT_TRUE(contains(list, "proc " + p + " events=0 admission=0 thread=0 active=1 rtpIn=1 rtpOut=0 "
                                               "rxMcast=1 txMcast=0"))
            << list;
        std::string cls = ctl("classifiers");
        EXPECT_TRUE(contains(cls, "rx " + p + " id=2 dst=10.1.2.3:16384 src=0.0.0.0:0 proto=17 priority=6")) << cls;
        EXPECT_TRUE(contains(cls, "tx " + p + " id=2 dst=10.9.8.7:20000 priority=6")) << cls;
        std::string flt = ctl("filters");
        EXPECT_TRUE(contains(flt, "mcast " + p + " mac=01:00:5E:01:02:03")) << flt;
        EXPECT_TRUE(contains(flt, "mcast " + p + " mac=01:00:5E:00:00:01")) << flt;

        c = how == 'x' ? 'x' : 'd';
        ASSERT_EQ(write(go[1], &c, 1), 1);
        if (how == 'd') {
            // Waiting for this byte makes sure the deinit has returned before the model is asked.
            ASSERT_EQ(read(ready[0], &c, 1), 1);  // deinit has returned; the program still runs
        } else {
            int st = 0;
            ASSERT_EQ(waitpid(pid, &st, 0), pid);
            EXPECT_EQ(st, 0);
        }
        // An exit is seen by the model once it reads the end of the
        // connection: ask until then, bounded.
        std::string after;
        for (int i = 0; i < 500; ++i) {
            after = ctl("list") + ctl("classifiers") + ctl("filters");
            // After a deinit the entries must be gone at the first look, so that case is not
            // repeated; only an exit is given time.
            if (!contains(after, "pid=" + std::to_string(pid) + " ") || how == 'd')
                break;
            usleep(10000);
        }
        EXPECT_FALSE(contains(after, "pid=" + std::to_string(pid) + " ")) << after;
        if (how == 'd') {
            // Ends the child's last read, so that it can exit and be collected.
            close(go[1]);
            int st = 0;
            ASSERT_EQ(waitpid(pid, &st, 0), pid);
            EXPECT_EQ(st, 0);
        } else {
            close(go[1]);
        }
        close(ready[0]);
    }
}

// The type that a signal handler may write and the interrupted code may read; volatile makes the
// waiting loop load it anew each time.
volatile sig_atomic_t g_termSeen = 0;
void onTerm(int) {
    // The flag is set after the deinit, so the main flow reports back only once the registration
    // has ended.
    wlanAPI_deinit();
    g_termSeen = 1;
}

TEST_F(AirlinkModel, ADeinitFromATerminationHandlerEndsTheRegistrationAndTheProcessStays) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        struct sigaction sa {};
        sa.sa_handler = onTerm;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        WlanSubscription sub{};
        // A lambda without captures converts to the plain function pointer the library takes.
        // onAdmission stays null, which is why the list shows events=1 but admission=0.
        sub.onEvent = [](int, int, const void*) {};
        bool ok = wlanAPI_init("dialcore") == 0 && wlanAPI_SubscribeEvents(&sub, 0) == 0 &&
                  wlanAPI_StartEventThread() == 0;
        char c = ok ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1)
            _exit(3);
        while (!g_termSeen)
            pause();
        c = 'y';
        if (write(ready[1], &c, 1) != 1)
            _exit(4);
        pause();  // stays until killed, as call control does
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    std::string who = "pid=" + std::to_string(pid) + " name=dialcore events=1";
    // The event thread attaches on its own time, possibly after the child has reported ready, so
    // the list is asked until it shows.
    for (int i = 0; i < 500 && !contains(ctl("list"), "thread=1"); ++i)
        usleep(10000);
    EXPECT_TRUE(contains(ctl("list"), who + " admission=0 thread=1"));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // Read once and without a retry: the deinit had returned before the child wrote its byte, so
    // the entry must already be gone.
    EXPECT_EQ(ctl("list"), "");
    // Signal 0 delivers nothing and only checks that the process exists.
    EXPECT_EQ(kill(pid, 0), 0);  // still there
    // SIGTERM is caught by the child's handler and would not end it.
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    close(ready[0]);
}

TEST_F(AirlinkModel, ClassifiersAndFiltersCanBeRemovedAndBadOnesAreRefused) {
    ASSERT_EQ(wlanAPI_init("voxhub"), 0);
    const unsigned char group[6] = {0x01, 0x00, 0x5E, 0x7F, 0x00, 0x01};
    // The lowest bit of the first byte marks a group address: it is set in 0x01 and clear in 0x00,
    // so this one is no multicast address.
    const unsigned char unicast[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(wlanAPI_add_rx_classifier(inet_addr("10.0.0.1"), 0, 16384, 0, 17, 6, 0), 0);
    // An id is a slot, so the second call with id 0 overwrites port 16384 with 16386 instead of
    // adding a second line.
    ASSERT_EQ(wlanAPI_add_rx_classifier(inet_addr("10.0.0.1"), 0, 16386, 0, 17, 6, 0), 0);  // replaces
    ASSERT_EQ(wlanAPI_add_tx_classifier(inet_addr("10.0.0.2"), 30000, 6, 5), 0);
    ASSERT_EQ(wlanAPI_add_multicast_address_filter(group), 0);
    ASSERT_EQ(wlanAPI_add_multicast_address_filter(group), 0);  // kept once
    std::string cls = ctl("classifiers"), flt = ctl("filters");
    EXPECT_TRUE(contains(cls, "id=0 dst=10.0.0.1:16386")) << cls;
    EXPECT_FALSE(contains(cls, "16384")) << cls;
    // Compares the whole text, which shows that adding the same address twice left exactly one
    // entry.
    EXPECT_EQ(flt, "mcast " + pidField() + "name=voxhub mac=01:00:5E:7F:00:01\n");

    // The calls run in list order while the array is built, before any result is checked. They
    // step just outside what is accepted, such as an id equal to WLAN_CLASSIFIER_IDS, or well past
    // it, such as port 70000, which does not fit 16 bits.
    struct Bad {
        const char* what;
        int rc;
    } bad[] = {
        {"rx id 16", wlanAPI_add_rx_classifier(1, 0, 1, 0, 17, 6, WLAN_CLASSIFIER_IDS)},
        {"rx id -1", wlanAPI_add_rx_classifier(1, 0, 1, 0, 17, 6, -1)},
        {"rx port", wlanAPI_add_rx_classifier(1, 0, 70000, 0, 17, 6, 1)},
        {"tx priority", wlanAPI_add_tx_classifier(1, 1, 8, 1)},
        {"remove id", wlanAPI_remove_tx_classifier(99)},
        {"unicast filter", wlanAPI_add_multicast_address_filter(unicast)},
        {"filter absent", wlanAPI_remove_multicast_address_filter(unicast)},
        {"null filter", wlanAPI_add_multicast_address_filter(nullptr)},
    };
    for (const auto& b : bad)
        EXPECT_EQ(b.rc, -1) << b.what;

    EXPECT_EQ(wlanAPI_remove_rx_classifier(0), 0);
    EXPECT_EQ(wlanAPI_remove_tx_classifier(5), 0);
    EXPECT_EQ(wlanAPI_remove_multicast_address_filter(group), 0);
    // An empty reply also shows that none of the refused requests above left an entry behind.
    EXPECT_EQ(ctl("classifiers"), "");
    EXPECT_EQ(ctl("filters"), "");
    // The registration survives refused requests.
    EXPECT_TRUE(contains(ctl("list"), pidField() + "name=voxhub"));
}

TEST_F(AirlinkModel, FiltersPerProcessAreBounded) {
    ASSERT_EQ(wlanAPI_init("voxhub"), 0);
    for (int i = 0; i < WLAN_MULTICAST_FILTERS; ++i) {
        // The last byte differs in each round (2, 3, 4 and so on), because a repeated address is
        // kept once and would not use up a slot.
        const unsigned char mac[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, static_cast<unsigned char>(i + 2)};
        ASSERT_EQ(wlanAPI_add_multicast_address_filter(mac), 0);
    }
    // The fifth byte is 1 instead of 0, so this address repeats none of those above and needs a
    // slot of its own.
    const unsigned char one[6] = {0x01, 0x00, 0x5E, 0x00, 0x01, 0x00};
    EXPECT_EQ(wlanAPI_add_multicast_address_filter(one), -1);
}

// The model is up throughout, so the failures come from the missing registration alone, first
// before an init and then after a deinit.
TEST_F(AirlinkModel, CallsOutsideARegistrationFail) {
    EXPECT_EQ(wlanAPI_update_call_bandwidth(160, 8000), -1);
    EXPECT_EQ(wlanAPI_make_wlan_active(), -1);
    EXPECT_EQ(wlanAPI_StartEventThread(), -1);
    EXPECT_EQ(wlanAPI_deinit(), -1);
    ASSERT_EQ(wlanAPI_init("vaultd"), 0);
    EXPECT_EQ(wlanAPI_deinit(), 0);
    // A deinit also stops the library from registering again by itself, unlike an init that failed
    // for want of a model.
    EXPECT_EQ(wlanAPI_update_call_status_rtpOut(1), -1);
    EXPECT_EQ(ctl("list"), "");
}

// F_GETFD succeeds only on an open descriptor, which makes it a probe without side effects.
// Numbers from 1024 up are not counted.
int openFds() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) >= 0)
            ++n;
    return n;
}

TEST_F(AirlinkModel, RepeatedRegistrationsWithAnEventThreadLeaveNoDescriptorBehind) {
    // In a process of its own, so that only the library's descriptors count.
    pid_t pid = fork();
    if (pid == 0) {
        WlanSubscription sub{};
        sub.onEvent = [](int, int, const void*) {};
        auto cycle = [&] {
            return wlanAPI_init("cycle") == 0 && wlanAPI_SubscribeEvents(&sub, 0) == 0 &&
                   wlanAPI_StartEventThread() == 0 && wlanAPI_deinit() == 0;
        };
        // One cycle runs before the count, so that anything opened once and then kept is not taken
        // for a leak. One descriptor lost per cycle would show as 20 more at the end.
        if (!cycle())
            _exit(2);
        int before = openFds();
        for (int i = 0; i < 20; ++i)
            if (!cycle())
                _exit(3);
        _exit(openFds() == before ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int st = -1;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(ctl("list"), "");
}

TEST_F(AirlinkModel, ASecondInitRegistersOnceUnderTheNewName) {
    ASSERT_EQ(wlanAPI_init("first"), 0);
    ASSERT_EQ(wlanAPI_init("second"), 0);
    // Both names would come from this one process, so the old entry has to be gone, not merely
    // joined by the new one.
    std::string list = ctl("list");
    EXPECT_FALSE(contains(list, "name=first")) << list;
    EXPECT_TRUE(contains(list, "name=second")) << list;
}

TEST_F(AirlinkModel, TheLibraryRegistersAgainWhenTheModelRestarts) {
    ASSERT_EQ(wlanAPI_init("dialcore"), 0);
    subscribe();
    ASSERT_EQ(wlanAPI_make_wlan_active(), 0);
    stopModel();
    startModel();
    // The new model knows nobody. This call meets a dead connection and still has to succeed, so
    // the library connects, registers with the old name and subscriptions, and sends the request,
    // all within it.
    EXPECT_EQ(wlanAPI_update_call_status_rtpOut(1), 0);
    std::string list = ctl("list");
    EXPECT_TRUE(contains(list, pidField() + "name=dialcore events=1 admission=1")) << list;
    EXPECT_TRUE(contains(list, "rtpOut=1")) << list;
    // The event thread attaches again on its own.
    for (int i = 0; i < 500 && !contains(ctl("list"), "thread=1"); ++i)
        usleep(10000);
    EXPECT_EQ(ctl("down"), "notified 1\n");
    auto ev = waitEvents(1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].state, WLAN_STATE_DOWN);
}

TEST_F(AirlinkModel, AfterAModelRestartTheEventThreadAloneRegistersAgain) {
    ASSERT_EQ(wlanAPI_init("dialcore"), 0);
    subscribe();
    stopModel();
    startModel();
    // No library call is made after the restart, so an entry in the list can only be the work of
    // the event thread.
    for (int i = 0; i < 500 && !contains(ctl("list"), "thread=1"); ++i)
        usleep(10000);
    EXPECT_TRUE(contains(ctl("list"), pidField() + "name=dialcore events=1 admission=1 thread=1"));
    EXPECT_EQ(ctl("down"), "notified 1\n");
    auto ev = waitEvents(1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].state, WLAN_STATE_DOWN);
}

TEST_F(AirlinkModel, AProgramStartedBeforeTheModelRegistersWithItsFirstLaterCall) {
    stopModel();
    // The init fails but the library keeps the name, which the first later call registers with, as
    // the list shows below.
    EXPECT_EQ(wlanAPI_init("vaultd"), -1);
    startModel();
    // Without an event thread nothing registers in the background; the entry appears only with the
    // next call.
    EXPECT_EQ(ctl("list"), "");
    EXPECT_EQ(wlanAPI_make_wlan_active(), 0);
    EXPECT_TRUE(contains(ctl("list"), pidField() + "name=vaultd events=0 admission=0 thread=0 active=1"));
}

TEST_F(AirlinkModel, AnEventThreadStartedBeforeTheModelAttachesOnceItIsUp) {
    stopModel();
    EXPECT_EQ(wlanAPI_init("dialcore"), -1);
    WlanSubscription sub{};
    sub.onEvent = onEvent;
    // Reports failure because no model took it, yet the subscription is kept: events=1 shows up
    // once the thread has attached.
    EXPECT_EQ(wlanAPI_SubscribeEvents(&sub, 0), -1);
    EXPECT_EQ(wlanAPI_StartEventThread(), 0);
    startModel();
    for (int i = 0; i < 500 && !contains(ctl("list"), "thread=1"); ++i)
        usleep(10000);
    EXPECT_TRUE(contains(ctl("list"), pidField() + "name=dialcore events=1 admission=0 thread=1"));
    EXPECT_EQ(ctl("down"), "notified 1\n");
    auto ev = waitEvents(1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].state, WLAN_STATE_DOWN);
}

TEST_F(AirlinkModel, ProfilesReachTheRadioWithoutShowingTheirSecrets) {
    ASSERT_EQ(wlanAPI_init("prefsd"), 0);
    // The test writes fields by byte offset into a raw buffer: the slot index at 0, the enabled
    // flag at 4, the ssid from 5 and the password from 152.
    alignas(8) unsigned char profile[WLAN_PROFILE_SIZE];
    auto* p = reinterpret_cast<WlanProfile*>(profile);
    ASSERT_EQ(wlanAPI_default_profile(p, 2), 0);
    profile[4] = 1;                            // enabled
    // Nine bytes are the eight characters and the terminating NUL; the password below is copied
    // the same way.
    std::memcpy(profile + 5, "corp net", 9);   // ssid
    std::memcpy(profile + 152, "hunter22", 9); // password
    ASSERT_EQ(wlanAPI_update_profile(p), 0);
    std::string shown = ctl("profiles");
    // The space in the ssid is listed as a question mark, so the fields of the line can still be
    // told apart at the spaces.
    EXPECT_EQ(shown, "profile index=2 enabled=1 mode=2 auth=0 ssid=corp?net\n");
    EXPECT_FALSE(contains(shown, "hunter22"));
    profile[0] = 4;  // no such slot
    EXPECT_EQ(wlanAPI_update_profile(p), -1);
}

TEST_F(AirlinkModel, StatisticsAndTransmitPowerReadBackAsTheTestSetThem) {
    ASSERT_EQ(wlanAPI_init("pagehost"), 0);
    ctl("stat 0 1234");
    // The largest 32-bit value, in the last of the words 0 to 89, shows that counters are carried
    // unsigned and in full.
    ctl("stat 89 4294967295");
    ctl("txpower 12.5");
    WlanStatistics s{};
    ASSERT_EQ(wlanAPI_get_wlan_statistics(&s), 0);
    EXPECT_EQ(s.counter[0], 1234u);
    EXPECT_EQ(s.counter[1], 0u);
    EXPECT_EQ(s.counter[89], 4294967295u);
    float dbm = 0;
    ASSERT_EQ(wlanAPI_get_tx_power(&dbm), 0);
    EXPECT_FLOAT_EQ(dbm, 12.5f);
    EXPECT_EQ(wlanAPI_get_wlan_statistics(nullptr), -1);
}

// The radio adapter kit reads the link and the counters as the test set them, without registering.
TEST_F(AirlinkModel, RadioAdapterQueriesReadBackTheLinkAndCounters) {
    // Only a known interface name gives an adapter; the others get null, so there is nothing to
    // close here.
    EXPECT_EQ(radioAdapter_open("eth9"), nullptr);
    RadioAdapter* a = radioAdapter_open("tiwlan0");
    ASSERT_NE(a, nullptr);
    ctl("bss 00:1a:2b:3c:4d:5e 11 -63");
    ctl("util 37");
    std::string values;
    // Gives each of the 21 values its own number, 10 to 210, so that a field read from the wrong
    // place shows up.
    for (int i = 1; i <= 21; ++i)
        values += " " + std::to_string(i * 10);
    ctl("counters" + values);
    EXPECT_TRUE(contains(ctl("counters"), "counters" + values));
    uint8_t bssid[6] = {};
    int channel = 0, rssi = 0, util = 0;
    ASSERT_EQ(radioAdapter_getBssid(a, bssid), 0);
    EXPECT_EQ(bssid[0], 0x00);
    EXPECT_EQ(bssid[5], 0x5e);
    ASSERT_EQ(radioAdapter_getChannel(a, &channel), 0);
    ASSERT_EQ(radioAdapter_getRssi(a, &rssi), 0);
    ASSERT_EQ(radioAdapter_getUtilisation(a, &util), 0);
    EXPECT_EQ(channel, 11);
    EXPECT_EQ(rssi, -63);
    EXPECT_EQ(util, 37);
    RadioCounters c{};
    ASSERT_EQ(radioAdapter_getCounters(a, &c), 0);
    EXPECT_EQ(c.recvOk, 10u);
    // The eleventh value, hence 110. The ten behind it are two transmit sets of five: values 12 to
    // 16 (120 to 160) and 17 to 21 (170 to 210).
    EXPECT_EQ(c.authTimeouts, 110u);
    EXPECT_EQ(c.xmit[0].ok, 120u);
    EXPECT_EQ(c.xmit[1].broadcast, 210u);
    ctl("down");
    EXPECT_EQ(radioAdapter_getBssid(a, bssid), -1);  // no access point while the link is down
    // The counters do not depend on the link and can still be read while it is down.
    EXPECT_EQ(radioAdapter_getCounters(a, &c), 0);
    ctl("up");
    // The channel is back without a new bss command, so going down hides the access point but does
    // not forget it.
    EXPECT_EQ(radioAdapter_getChannel(a, &channel), 0);
    radioAdapter_close(a);
}

TEST_F(AirlinkModel, BadControlCommandsAreRefusedClearly) {
    // Static, so the pointer that c_str() puts in the table stays valid for as long as the cases
    // are used.
    static const std::string kLong(300, 'a');
    // Several cases sit right at a limit: word 90 after 0..89, 101 percent, channel 0, and an
    // address of five bytes instead of six.
    struct Case {
        const char* line;
        const char* error;
    } cases[] = {
        {"", "empty command"},
        {"frobnicate", "unknown command"},
        {"down now", "wrong number of arguments for down"},
        {"admission maybe", "usage: admission grant|refuse|ignore|hold"},
        {"answer later", "usage: answer grant|refuse"},
        {"event x 0", "usage: event STATE REASON"},
        {"stat 90 1", "usage: stat WORD(0..89) VALUE"},
        {"stat 1 -1", "usage: stat WORD(0..89) VALUE"},
        {"txpower hot", "usage: txpower DBM(-30..30)"},
        {"bss 00:11:22:33:44 6 -40", "usage: bss BSSID(aa:bb:cc:dd:ee:ff) CHANNEL(1..196) RSSI(-128..0)"},
        {"bss 00:11:22:33:44:55 0 -40", "usage: bss BSSID(aa:bb:cc:dd:ee:ff) CHANNEL(1..196) RSSI(-128..0)"},
        {"util 101", "usage: util PERCENT(0..100)"},
        {"counters 1 2", "usage: counters [21 VALUES: RecvOk .. AuthTimeouts, two transmit sets]"},
        {kLong.c_str(), "line too long"},
    };
    for (const auto& c : cases) {
        std::string reply;
        // 1 means that the model refused the command; with no model to talk to it would be -1.
        EXPECT_EQ(alCtl_command(c.line, reply), 1) << c.line;
        EXPECT_EQ(reply, c.error) << c.line;
    }
    EXPECT_TRUE(contains(ctl("status"), "wlan=up"));  // the model carries on
}

TEST_F(AirlinkModel, AControlClientThatNeverReadsItsAnswersHoldsNobodyUp) {
    // Sized like sun_path, and socketPath is given that size, so the copy into the address below
    // fits.
    char path[sizeof(sockaddr_un::sun_path)];
    ASSERT_TRUE(alw::socketPath(alw::kCtlSocketName, path, sizeof path));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Far more answers than any socket buffer holds.
    std::string lines;
    // Seven bytes times 585 make 4095 bytes for each send.
    for (int i = 0; i < 585; ++i)
        lines += "status\n";
    for (int i = 0; i < 200; ++i) {
        // MSG_DONTWAIT makes a full buffer end the loop instead of blocking the test, and
        // MSG_NOSIGNAL turns a connection dropped midway into an error instead of a SIGPIPE.
        if (send(fd, lines.data(), lines.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
            break;
    }
    // Once an answer no longer fits, the model drops us (our end then sees its close behind the
    // answers it did send) rather than wait.
    pollfd p{fd, POLLRDHUP, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_TRUE(p.revents & POLLRDHUP);
    std::string reply;
    // The results are only collected here and checked after the close, so that a failed check
    // cannot leave the connection open.
    int ctlRc = alCtl_command("status", reply);
    int initRc = wlanAPI_init("dialcore");
    int activeRc = wlanAPI_make_wlan_active();
    close(fd);  // frees a model stuck on it, so that the test ends either way
    EXPECT_EQ(ctlRc, 0);
    EXPECT_TRUE(contains(reply, "wlan=up")) << reply;
    EXPECT_EQ(initRc, 0);
    EXPECT_EQ(activeRc, 0);
}

// A raw client of the library socket, for records the library never sends.
struct RawClient {
    // Stays -1 when the connection fails, so tests check it before they send.
    int fd = -1;
    RawClient() {
        char path[sizeof(sockaddr_un::sun_path)];
        if (!alw::socketPath(alw::kLibSocketName, path, sizeof path))
            return;
        // A SEQPACKET socket keeps record boundaries: one send is one record for the model, and
        // one recv returns one whole reply.
        fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~RawClient() {
        if (fd >= 0)
            close(fd);
    }
    // The reply's status, or 99 without one; `body` gets what follows it.
    int send(uint32_t type, const void* body, size_t len, uint32_t claimed, std::string* rest = nullptr) {
        std::vector<uint8_t> m(sizeof(alw::MsgHeader) + len);
        // `claimed` goes into the header whatever the body's real length is, which lets a test
        // send a length that lies.
        alw::MsgHeader h{type, claimed};
        std::memcpy(m.data(), &h, sizeof h);
        if (len)
            std::memcpy(m.data() + sizeof h, body, len);
        if (::send(fd, m.data(), m.size(), MSG_NOSIGNAL) < 0)
            return 99;
        return reply(rest);
    }
    int sendBytes(const void* bytes, size_t len) {
        if (::send(fd, bytes, len, MSG_NOSIGNAL) < 0)
            return 99;
        return reply(nullptr);
    }
    int reply(std::string* rest) {
        uint8_t buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Covers an error (-1), a closed connection (0) and a reply too short to hold a status.
        // Since 99 differs from the refusal -1, a lost connection does not pass for a refusal.
        if (n < static_cast<ssize_t>(sizeof(alw::Reply)))
            return 99;
        alw::Reply r;
        // Copied out rather than cast, because a byte buffer has no guaranteed alignment for the
        // struct.
        std::memcpy(&r, buf, sizeof r);
        if (rest)
            rest->assign(reinterpret_cast<char*>(buf) + sizeof r, static_cast<size_t>(n) - sizeof r);
        return r.status;
    }
};

TEST_F(AirlinkModel, MalformedRecordsAreRefusedAndTheModelCarriesOn) {
    RawClient c;
    ASSERT_GE(c.fd, 0);
    alw::BandwidthReq bw{160, 8000};
    alw::RegisterReq reg{};
    std::memset(reg.name, 'n', sizeof reg.name);  // no terminating NUL
    std::string big(3000, 'x');
    // The records are sent in list order on one connection while the array is built. Each has to
    // be refused with a reply, and the connection has to survive them all, because the same client
    // registers next.
    struct Case {
        const char* what;
        int status;
    } before[] = {
        {"short record", c.sendBytes("abc", 3)},
        {"unknown type", c.send(999, nullptr, 0, 0)},
        {"type 0", c.send(0, nullptr, 0, 0)},
        {"request before registering", c.send(alw::AL_BANDWIDTH, &bw, sizeof bw, sizeof bw)},
        {"register too short", c.send(alw::AL_REGISTER, &reg, 8, 8)},
        {"length word lies", c.send(alw::AL_REGISTER, &reg, sizeof reg, 7)},
        {"oversized record", c.send(alw::AL_REGISTER, big.data(), big.size(), static_cast<uint32_t>(big.size()))},
        {"attach to no session", c.send(alw::AL_ATTACH_EVENTS, "\x07\0\0\0", 4, 4)},
    };
    for (const auto& b : before)
        EXPECT_EQ(b.status, -1) << b.what;

    std::string rest;
    ASSERT_EQ(c.send(alw::AL_REGISTER, &reg, sizeof reg, sizeof reg, &rest), 0);
    ASSERT_EQ(rest.size(), sizeof(alw::RegisterRep));
    uint32_t session;
    // The session number is the first field of the registration reply; attaching an event
    // connection takes it as its argument.
    std::memcpy(&session, rest.data(), sizeof session);
    EXPECT_EQ(c.send(alw::AL_REGISTER, &reg, sizeof reg, sizeof reg), -1) << "registering twice";
    // CS_COUNT is one past the last valid call status, so it is the smallest value that has to be
    // refused.
    alw::CallStatusReq cs{alw::CS_COUNT, 1};
    EXPECT_EQ(c.send(alw::AL_CALL_STATUS, &cs, sizeof cs, sizeof cs), -1) << "unknown call status";
    // The unterminated name is cut to 31 letters; the space after them in the pattern rules out a
    // longer one.
    EXPECT_TRUE(contains(ctl("list"), "name=" + std::string(31, 'n') + " "));

    // Another process may not take this registration's events.
    pid_t pid = fork();
    // The child inherits the correct session number through the fork, so the refusal depends on
    // which process asks and not on a wrong number. It exits with 0 only for a real refusal, not
    // for a missing reply.
    if (pid == 0) {
        RawClient other;
        alw::AttachReq a{session};
        _exit(other.fd >= 0 && other.send(alw::AL_ATTACH_EVENTS, &a, sizeof a, sizeof a) == -1 ? 0 : 1);
    }
    int st = -1;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(contains(ctl("list"), "thread=0"));
    EXPECT_EQ(c.send(alw::AL_BANDWIDTH, &bw, sizeof bw, sizeof bw), 0);  // still served
}

}  // namespace
