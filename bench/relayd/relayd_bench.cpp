// relayd's core run inside this process: one event from sendEventToRelayd
// through the queue, the batch and the broadcast to the callbacks of 1, 8 and
// 32 subscribers (each its own connection and thread), one event at a time
// (latency) and in bursts of 256 (events per second); beside the same
// record sent over bare UNIX stream sockets to as many receiver threads, in
// the same run. relayd's own class-64 subscription is one more receiver of
// every event, as in the daemon.
//
// It moves into IPC and mount namespaces of its own (a fresh /var/tmp for the
// queue and the socket), so it never meets a handset's queue; relayd's
// readiness signal is not part of its core, so nothing is sent to process 1.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "mosk_event.h"
#include "relayd.h"

namespace {

constexpr uint32_t kBenchClass = RELAYD_EVENT_NETWORK;
constexpr int kBurst = 256;

bool privateNamespaces() {
    static int state = 0;
    if (state == 0) {
        state = -1;
        if (unshare(CLONE_NEWIPC | CLONE_NEWNS) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
            mkdir("/var/tmp", 01777);
            if (mount("bench-vartmp", "/var/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0)
                state = 1;
        }
    }
    return state > 0;
}

std::atomic<uint64_t> gReceived{0};
std::atomic<uint64_t> gTarget{0};

// Only the call that completes a round wakes the waiting sender.
int onEvent(const EventRecord*) {
    if (gReceived.fetch_add(1) + 1 == gTarget.load())
        gReceived.notify_all();
    return 0;
}

void waitReceived(uint64_t target) {
    gTarget.store(target);
    for (;;) {
        uint64_t now = gReceived.load();
        if (now >= target)
            return;
        gReceived.wait(now);
    }
}

// relayd's core with n subscribers connected and served.
class InProcessRelayd {
public:
    bool start(int subscribers) {
        if (!privateNamespaces() || relayd_startUp(*d_, true) != 0)
            return false;
        started_ = true;
        broker_ = std::thread([this] { relayd_brokerLoop(*d_); });
        for (int i = 0; i < subscribers; ++i)
            if (subscribeToEventManager(kBenchClass, onEvent) != 0)
                return false;
        // Served once the broker has accepted all (its own subscription too).
        for (int i = 0; i < 5000; ++i) {
            {
                std::lock_guard<std::mutex> l(d_->clients.lock);
                if (relaydClients_countLocked(d_->clients) == static_cast<size_t>(subscribers) + 1)
                    return true;
            }
            usleep(1000);
        }
        return false;
    }
    ~InProcessRelayd() {
        unsubscribeFromEventManager(onEvent);
        if (started_) {
            relayd_stop(*d_);
            broker_.join();
            relayd_release(*d_);
        }
    }

private:
    std::unique_ptr<RelaydDaemon> d_ = std::make_unique<RelaydDaemon>();
    std::thread broker_;
    bool started_ = false;
};

void relaydRun(benchmark::State& st, int burst) {
    const int n = static_cast<int>(st.range(0));
    InProcessRelayd relayd;
    if (!relayd.start(n)) {
        st.SkipWithError("relayd core did not start (needs root for private namespaces)");
        return;
    }
    const uint32_t data[2] = {2, 1};
    gReceived = 0;
    uint64_t target = 0;
    for (auto _ : st) {
        for (int k = 0; k < burst; ++k)
            while (sendEventToRelayd(kBenchClass, 2, data, RELAYD_PRIORITY_NORMAL) == FIFO_ERR_FULL)
                std::this_thread::yield();
        target += static_cast<uint64_t>(burst) * static_cast<uint64_t>(n);
        waitReceived(target);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * burst);
    st.counters["subscribers"] = n;
}

void BM_relaydEventToSubscribers(benchmark::State& st) { relaydRun(st, 1); }
void BM_relaydBurstToSubscribers(benchmark::State& st) { relaydRun(st, kBurst); }

// The reference: the same 12-byte record written by one thread to n UNIX
// stream sockets, each read by a thread of its own.
void bareRun(benchmark::State& st, int burst) {
    const int n = static_cast<int>(st.range(0));
    std::vector<int> senders;
    std::vector<std::thread> receivers;
    gReceived = 0;
    for (int i = 0; i < n; ++i) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            st.SkipWithError("socketpair");
            break;
        }
        senders.push_back(sv[0]);
        receivers.emplace_back([fd = sv[1]] {
            uint32_t rec[3];
            while (recv(fd, rec, sizeof rec, MSG_WAITALL) == static_cast<ssize_t>(sizeof rec))
                onEvent(nullptr);
            close(fd);
        });
    }
    const uint32_t rec[3] = {kBenchClass, 1, 2};
    uint64_t target = 0;
    for (auto _ : st) {
        for (int k = 0; k < burst; ++k)
            for (int fd : senders)
                send(fd, rec, sizeof rec, MSG_NOSIGNAL);
        target += static_cast<uint64_t>(burst) * static_cast<uint64_t>(n);
        waitReceived(target);
    }
    for (int fd : senders)
        close(fd);
    for (std::thread& t : receivers)
        t.join();
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * burst);
    st.counters["subscribers"] = n;
}

void BM_bareUnixSendToReceivers(benchmark::State& st) { bareRun(st, 1); }
void BM_bareUnixBurstToReceivers(benchmark::State& st) { bareRun(st, kBurst); }

}  // namespace

BENCHMARK(BM_relaydEventToSubscribers)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();
BENCHMARK(BM_bareUnixSendToReceivers)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();
BENCHMARK(BM_relaydBurstToSubscribers)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();
BENCHMARK(BM_bareUnixBurstToReceivers)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();
