// The event-manager client against a small stand-in for relayd that binds
// the real socket path (in a private /var/tmp) and can be restarted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mosk_event.h"
#include "mosk_fifo.h"
#include "mosk_testns.h"

namespace {

using namespace std::chrono_literals;
// Subscribes callbacks through the client and checks which records reach them, in what order, and
// what happens when the connection is lost. FakeRelayd runs its own thread that accepts
// connections and answers registrations, while the test thread sends records through it; the
// collect callbacks store what arrives in gInbox, where the tests wait for it. A test has to wait
// until its subscribers are counted as connected before it sends, because a record goes just to
// the clients connected at that moment. The last tests cover the other direction, where events are
// posted to a fifo queue.
constexpr auto kLimit = 5s;  // generous: only a broken client waits this long

// Waits (in real time, up to kLimit) for what another thread makes true.
template <class F>
bool eventually(F f) {
    // The condition is tested before the deadline, so it runs at least once even on a slow
    // machine. It is polled because nothing signals its changes.
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Lays a record out as 32-bit words in host byte order: class, number of data words, data. Class
// 64 with {7, 8, 9} becomes 64, 3, 7, 8, 9, which is 20 bytes.
std::vector<uint8_t> recordBytes(uint32_t cls, std::vector<uint32_t> data) {
    std::vector<uint32_t> w = {cls, static_cast<uint32_t>(data.size())};
    w.insert(w.end(), data.begin(), data.end());
    std::vector<uint8_t> b(w.size() * 4);
    std::memcpy(b.data(), w.data(), b.size());
    return b;
}

// Accepts subscribers on relayd's socket, answers "RELAYD_REG" with the
// registration record, and sends what the test gives it to every client.
class FakeRelayd {
public:
    // Destroying a std::thread that is still joinable ends the program, so the thread is stopped
    // here even when a test returned early.
    ~FakeRelayd() { stop(); }

    bool start() {
        // bind fails on a path that already exists, even if no one listens on it any more.
        unlink(RELAYD_SOCKET_PATH);
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, RELAYD_SOCKET_PATH);
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listen_, 32) != 0 || pipe2(wake_, O_CLOEXEC) != 0)
            return false;
        // Counting starts afresh with each start, so after a restart waitFor sees just the new
        // connections and registrations.
        accepted_ = 0;
        registrations_ = 0;
        running_ = true;
        thread_ = std::thread([this] { loop(); });
        return true;
    }

    // Can be called repeatedly, as TearDown and the destructor both do after a test may have
    // stopped it already. Removing the socket path makes later connects fail until the next start.
    void stop() {
        if (!running_)
            return;
        char c = 0;
        EXPECT_EQ(write(wake_[1], &c, 1), 1);
        // The join comes before taking the lock: the loop may need that lock to finish its round,
        // and holding it here would block both threads.
        thread_.join();
        std::lock_guard<std::mutex> l(lock_);
        for (int fd : clients_)
            close(fd);
        clients_.clear();
        close(listen_);
        close(wake_[0]);
        close(wake_[1]);
        unlink(RELAYD_SOCKET_PATH);
        running_ = false;
    }

    // Records sent to a registering client before its answer, as when a
    // broadcast overtakes the answer.
    void beforeAnswer(std::vector<uint8_t> bytes) { preAck_ = std::move(bytes); }

    // Waits for exactly this many open connections and, unless registrations is negative, exactly
    // that many registrations since start. Returns false once kLimit has passed.
    bool waitFor(size_t clients, int registrations = -1) {
        std::unique_lock<std::mutex> l(lock_);
        return changed_.wait_for(l, kLimit, [&] {
            return clients_.size() == clients && (registrations < 0 || registrations_ == registrations);
        });
    }

    void sendAll(const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> l(lock_);
        // The lock keeps the loop from closing a descriptor during the sends. MSG_NOSIGNAL turns a
        // client that has gone into a failed expectation instead of a SIGPIPE that kills the test
        // program.
        for (int fd : clients_)
            EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    void send(uint32_t cls, std::vector<uint32_t> data) { sendAll(recordBytes(cls, std::move(data))); }

    // Every client has read all that was sent to it: on a UNIX stream socket what the peer
    // has not read yet still counts in the sender's queue.
    bool waitRead() {
        return eventually([this] {
            std::lock_guard<std::mutex> l(lock_);
            for (int fd : clients_) {
                int n = 0;
                if (ioctl(fd, SIOCOUTQ, &n) != 0 || n != 0)
                    return false;
            }
            return true;
        });
    }

    int accepted() {
        std::lock_guard<std::mutex> l(lock_);
        return accepted_;
    }

    std::string lastRegistration() {
        std::lock_guard<std::mutex> l(lock_);
        return lastReg_;
    }

private:
    void loop() {
        for (;;) {
            // The poll set is rebuilt each round, so a client accepted in one round is watched
            // from the next. Slots 0 and 1 are the wake pipe and the listener; clients follow from
            // 2.
            std::vector<pollfd> p = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
            {
                // Held just while copying the descriptors, not during poll, which may sleep
                // without limit and would shut out sendAll and waitFor.
                std::lock_guard<std::mutex> l(lock_);
                for (int fd : clients_)
                    p.push_back({fd, POLLIN, 0});
            }
            if (poll(p.data(), p.size(), -1) < 0)
                continue;
            if (p[0].revents)
                return;
            std::lock_guard<std::mutex> l(lock_);
            if (p[1].revents) {
                int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    clients_.push_back(fd);
                    ++accepted_;
                }
            }
            for (size_t i = 2; i < p.size(); ++i) {
                if (!p[i].revents)
                    continue;
                char buf[8192];
                ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
                // 0 means the client closed its end. Closing and erasing happen under the same
                // lock, so sendAll can't meet a descriptor that is already closed.
                if (n <= 0) {
                    close(p[i].fd);
                    std::erase(clients_, p[i].fd);
                } else if (n >= 10 && std::memcmp(buf, RELAYD_REG_TEXT, 10) == 0) {
                    lastReg_.assign(buf, static_cast<size_t>(n));
                    // Sent separately ahead of the answer, on the same stream, so the client meets
                    // these records while it still waits for its answer.
                    if (!preAck_.empty())
                        ::send(p[i].fd, preAck_.data(), preAck_.size(), MSG_NOSIGNAL);
                    EventRecord ack;
                    eventMakeRegAck(&ack);
                    ::send(p[i].fd, &ack, RELAYD_REG_ACK_BYTES, MSG_NOSIGNAL);
                    ++registrations_;
                }
            }
            // Wakes waitFor after each round; it checks its own condition, so rounds that changed
            // nothing do no harm.
            changed_.notify_all();
        }
    }

    int listen_ = -1;
    // stop writes a byte to the second end; the loop polls the first and returns when it becomes
    // readable.
    int wake_[2] = {-1, -1};
    bool running_ = false;
    std::thread thread_;
    // Guards the client list, both counters and the last registration, which the loop and the test
    // thread share.
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<int> clients_;
    // Connections since start, including those closed since, unlike the size of clients_.
    int accepted_ = 0;
    int registrations_ = 0;
    std::string lastReg_;
    // Kept after use, so each later registration gets these records too.
    std::vector<uint8_t> preAck_;
};

// What one test subscriber got.
struct Inbox {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::vector<uint32_t>> records;  // class, count, data...

    // Runs on the client's side, in another thread than the test. The words are copied out, so
    // nothing points into r after the callback returns.
    void put(const EventRecord* r) {
        std::vector<uint32_t> w = {r->eventClass, r->count};
        w.insert(w.end(), r->data, r->data + r->count);
        std::lock_guard<std::mutex> l(lock);
        records.push_back(std::move(w));
        arrived.notify_all();
    }

    // Waits for n records in all, then hands them over.
    std::vector<std::vector<uint32_t>> take(size_t n) {
        std::unique_lock<std::mutex> l(lock);
        // On a timeout the records that did arrive are still returned, so the caller's comparison
        // fails and shows them. Surplus records are returned as well and fail it too.
        arrived.wait_for(l, kLimit, [&] { return records.size() >= n; });
        auto out = records;
        records.clear();
        return out;
    }
};

Inbox gInbox[3];
// The callback gets no context argument, so the inbox number is part of the function. Each N is a
// function with its own address, which lets unsubscribeFromEventManager tell the subscribers
// apart.
template <int N>
int collect(const EventRecord* r) {
    gInbox[N].put(r);
    return 0;
}

using Records = std::vector<std::vector<uint32_t>>;

class EventClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gFolders = moskTest_privateVolatileFolders(); }

    void SetUp() override { ASSERT_TRUE(gFolders) << "no private /var/tmp"; }

    void TearDown() override {
        // Unsubscribing comes before the inboxes are cleared, since they are cleared without their
        // lock and no callback may still be adding to them.
        unsubscribeFromEventManager(collect<0>);
        unsubscribeFromEventManager(collect<1>);
        unsubscribeFromEventManager(collect<2>);
        relayd_.stop();
        for (Inbox& b : gInbox)
            b.records.clear();
    }

    static bool gFolders;
    FakeRelayd relayd_;
};

bool EventClient::gFolders = false;

TEST_F(EventClient, ASubscriberGetsExactlyTheClassesOfItsMaskInOrder) {
    ASSERT_TRUE(relayd_.start());
    ASSERT_EQ(subscribeToEventManager(73, collect<0>), 0);  // 1, 8, 64
    ASSERT_EQ(subscribeToEventManager(320, collect<1>), 0);  // 64, 256
    ASSERT_TRUE(relayd_.waitFor(2));
    relayd_.send(RELAYD_EVENT_AC, {1, 0});
    // Battery and headset are in neither mask, and the config class is in both: of the seven
    // records, four reach the first inbox and three the second.
    relayd_.send(RELAYD_EVENT_BATTERY, {5});
    relayd_.send(RELAYD_EVENT_USB, {2, 0});
    relayd_.send(RELAYD_EVENT_NETWORK, {5, 1});
    relayd_.send(RELAYD_EVENT_HEADSET, {0, 1, 0});
    relayd_.send(RELAYD_EVENT_CONFIG_MGR, {CONFIG_SYSLOG_EVENT});
    // A record without data is still delivered, with count 0.
    relayd_.send(RELAYD_EVENT_CONFIG_MGR, {});
    EXPECT_EQ(gInbox[0].take(4), (Records{{1, 2, 1, 0}, {8, 2, 2, 0}, {64, 1, 7}, {64, 0}}));
    EXPECT_EQ(gInbox[1].take(3), (Records{{256, 2, 5, 1}, {64, 1, 7}, {64, 0}}));
}

TEST_F(EventClient, TheRegistrationAnswerIsConsumedAndNoCallbackSeesIt) {
    ASSERT_TRUE(relayd_.start());
    relayd_.beforeAnswer(recordBytes(RELAYD_EVENT_CONFIG_MGR, {CONFIG_TONES_EVENT}));
    ASSERT_EQ(subscribeToEventManagerWithAck(64, collect<0>), 0);
    ASSERT_TRUE(relayd_.waitFor(1, 1));
    // sizeof counts the terminating zero, so the client must send that too, although the loop
    // recognises the text by its first 10 characters.
    EXPECT_EQ(relayd_.lastRegistration(), std::string(RELAYD_REG_TEXT, sizeof RELAYD_REG_TEXT));
    relayd_.send(RELAYD_EVENT_CONFIG_MGR, {CONFIG_SCCP_EVENT});
    // A second answer on the same connection is an ordinary record.
    EventRecord ack;
    eventMakeRegAck(&ack);
    relayd_.sendAll(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&ack),
                                         reinterpret_cast<uint8_t*>(&ack) + RELAYD_REG_ACK_BYTES));
    // Three records, not four: the one sent before the answer, the config event and the second
    // answer. The first answer is missing from them because the client consumed it.
    Records got = gInbox[0].take(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (std::vector<uint32_t>{64, 1, 14}));
    EXPECT_EQ(got[1], (std::vector<uint32_t>{64, 1, 4}));
    // Index 1 is the count word, so the answer arrives as a record of four data words.
    EXPECT_EQ(got[2][1], 4u);
}

TEST_F(EventClient, SubscribersKeepReceivingAfterRelaydRestarts) {
    ASSERT_TRUE(relayd_.start());
    ASSERT_EQ(subscribeToEventManager(64, collect<0>), 0);
    ASSERT_EQ(subscribeToEventManagerWithAck(64, collect<1>), 0);
    // Two connections but one registration, as just the subscriber with the acknowledgement sends
    // the text.
    ASSERT_TRUE(relayd_.waitFor(2, 1));
    relayd_.send(RELAYD_EVENT_CONFIG_MGR, {1});
    EXPECT_EQ(gInbox[0].take(1), (Records{{64, 1, 1}}));
    EXPECT_EQ(gInbox[1].take(1), (Records{{64, 1, 1}}));

    for (uint32_t round = 2; round <= 3; ++round) {
        // Read before stopping, so that the attempts that fail from here on are counted as a
        // difference. With two subscribers, three failures mean that at least one has tried twice.
        const uint32_t failed = eventFailedConnects();
        relayd_.stop();
        // A few failed attempts while it is away: more than one per subscriber.
        ASSERT_TRUE(eventually([&] { return eventFailedConnects() >= failed + 3; }));
        ASSERT_TRUE(relayd_.start());
        ASSERT_TRUE(relayd_.waitFor(2, 1)) << "both reconnected, the second registered again";
        relayd_.send(RELAYD_EVENT_CONFIG_MGR, {round});
        EXPECT_EQ(gInbox[0].take(1), (Records{{64, 1, round}}));
        EXPECT_EQ(gInbox[1].take(1), (Records{{64, 1, round}}));
    }
}

TEST_F(EventClient, ASubscriberStartedBeforeRelaydGetsItsEventsOnceItIsUp) {
    unlink(RELAYD_SOCKET_PATH);
    const uint32_t failed = eventFailedConnects();
    // Succeeds although there is nothing to connect to; the connection is made later in the
    // background.
    ASSERT_EQ(subscribeToEventManager(16, collect<0>), 0);
    // Its first attempt and a later one of its thread have failed.
    ASSERT_TRUE(eventually([&] { return eventFailedConnects() >= failed + 2; }));
    ASSERT_TRUE(relayd_.start());
    ASSERT_TRUE(relayd_.waitFor(1));
    relayd_.send(RELAYD_EVENT_DOCKING, {0, 1});
    EXPECT_EQ(gInbox[0].take(1), (Records{{16, 2, 0, 1}}));
}

TEST_F(EventClient, RecordsSplitAcrossReadsOrJoinedInOneAreFramedByTheirCount) {
    ASSERT_TRUE(relayd_.start());
    ASSERT_EQ(subscribeToEventManager(64, collect<0>), 0);
    ASSERT_TRUE(relayd_.waitFor(1));
    std::vector<uint8_t> one = recordBytes(64, {7, 8, 9});
    // The record is 20 bytes long: a cut at 3 falls inside the class word, and one at 9 falls one
    // byte past the 8-byte head, inside the first data word.
    for (size_t cut : {size_t{3}, size_t{9}}) {
        relayd_.sendAll(std::vector<uint8_t>(one.begin(), one.begin() + static_cast<long>(cut)));
        // The client has read the first part before the rest is sent.
        ASSERT_TRUE(relayd_.waitRead());
        relayd_.sendAll(std::vector<uint8_t>(one.begin() + static_cast<long>(cut), one.end()));
    }
    // 12 and 16 bytes go out in a single send, so the client has to find the second record by the
    // count of the first.
    std::vector<uint8_t> two = recordBytes(64, {1});
    std::vector<uint8_t> more = recordBytes(64, {2, 3});
    two.insert(two.end(), more.begin(), more.end());
    relayd_.sendAll(two);
    EXPECT_EQ(gInbox[0].take(4), (Records{{64, 3, 7, 8, 9}, {64, 3, 7, 8, 9}, {64, 1, 1}, {64, 2, 2, 3}}));
}

TEST_F(EventClient, ARecordTooLongForAnyEventDropsTheConnectionAndTheClientComesBack) {
    ASSERT_TRUE(relayd_.start());
    ASSERT_EQ(subscribeToEventManager(64, collect<0>), 0);
    ASSERT_TRUE(relayd_.waitFor(1));
    // Just the head is sent, so the client must refuse the count itself instead of waiting for
    // 4000 bytes that don't come.
    uint32_t bad[2] = {64, 1000};
    relayd_.sendAll(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(bad), reinterpret_cast<uint8_t*>(bad) + 8));
    ASSERT_TRUE(relayd_.waitFor(0));
    ASSERT_TRUE(relayd_.waitFor(1));
    // The first connection and the one made after the drop.
    EXPECT_EQ(relayd_.accepted(), 2);
    relayd_.send(64, {5});
    EXPECT_EQ(gInbox[0].take(1), (Records{{64, 1, 5}}));
}

TEST_F(EventClient, UnsubscribingEndsTheConnectionAndTheCalls) {
    ASSERT_TRUE(relayd_.start());
    ASSERT_EQ(subscribeToEventManager(64, collect<0>), 0);
    ASSERT_EQ(subscribeToEventManager(64, collect<1>), 0);
    ASSERT_TRUE(relayd_.waitFor(2));
    EXPECT_EQ(unsubscribeFromEventManager(collect<0>), 1);
    ASSERT_TRUE(relayd_.waitFor(1));
    relayd_.send(64, {3});
    EXPECT_EQ(gInbox[1].take(1), (Records{{64, 1, 3}}));
    // The other inbox has its record by now, so the event was sent and this subscriber did not get
    // it.
    EXPECT_TRUE(gInbox[0].records.empty());
    EXPECT_EQ(unsubscribeFromEventManager(collect<0>), 0);
}

// A relayd that stopped accepting (its backlog full) holds neither the
// program that subscribes nor its unsubscribe; the client keeps trying.
TEST_F(EventClient, ARelaydThatAcceptsNoOneHoldsNeitherSubscribingNorUnsubscribing) {
    unlink(RELAYD_SOCKET_PATH);
    const int stuck = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, RELAYD_SOCKET_PATH);
    ASSERT_EQ(bind(stuck, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(stuck, 0), 0);
    std::vector<int> waiting;  // connections that fill the backlog
    // Nothing accepts these connections, so they stay queued. Being non-blocking, the connect that
    // finds the backlog full fails with EAGAIN instead of waiting, and that ends the loop.
    for (int i = 0; i < 8; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        waiting.push_back(fd);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
    }
    // Run in another thread so that a subscribe that blocks shows up as a timeout instead of
    // hanging the test.
    auto subscribing = std::async(std::launch::async, [] { return subscribeToEventManager(64, collect<0>); });
    const bool returned = subscribing.wait_for(kLimit) == std::future_status::ready;
    EXPECT_TRUE(returned) << "subscribing waits for a relayd that accepts no one";
    if (returned) {
        EXPECT_EQ(subscribing.get(), 0);
        auto ending = std::async(std::launch::async, [] { return unsubscribeFromEventManager(collect<0>); });
        EXPECT_EQ(ending.wait_for(kLimit), std::future_status::ready);
        EXPECT_EQ(ending.get(), 1);
    }
    // Closing the socket frees a client stuck in connect.
    close(stuck);
    for (int fd : waiting)
        close(fd);
    // The future of std::async also waits in its destructor, so a stuck call has to be freed, by
    // closing the socket above, before this is left.
    if (!returned)
        subscribing.wait();

    // Against a relayd that accepts, a subscriber started meanwhile gets through.
    ASSERT_EQ(subscribeToEventManager(64, collect<0>), 0);
    ASSERT_TRUE(relayd_.start());
    ASSERT_TRUE(relayd_.waitFor(1));
    relayd_.send(RELAYD_EVENT_CONFIG_MGR, {CONFIG_MISC_EVENT});
    EXPECT_EQ(gInbox[0].take(1), (Records{{64, 1, CONFIG_MISC_EVENT}}));
}

TEST_F(EventClient, ASubscriptionWithoutClassesOrCallbackIsRefused) {
    EXPECT_EQ(subscribeToEventManager(0, collect<0>), -1);
    EXPECT_EQ(subscribeToEventManager(64, nullptr), -1);
    EXPECT_EQ(subscribeToEventManagerWithAck(0, collect<0>), -1);
}

TEST_F(EventClient, APostedEventCarriesItsPriorityAsTheLastWord) {
    FifoHandle q = fifoCreate(RELAYD_QUEUE_PATH, 0);
    ASSERT_NE(q, nullptr);
    uint32_t data[EVENT_MAX_DATA] = {4, 9};
    struct {
        uint32_t cls, count, priority;
    } cases[] = {{64, 2, 0}, {16, 2, 1}, {256, 0, 1}, {64, EVENT_MAX_SEND_DATA, 7}};
    for (auto c : cases) {
        ASSERT_EQ(sendEventToRelayd(c.cls, c.count, data, c.priority), 0);
        FifoRecord* r = nullptr;
        ASSERT_EQ(fifoRead(q, &r, 0), 0);
        EXPECT_EQ(r->kind, c.cls);
        ASSERT_EQ(r->count, c.count + 1);
        EXPECT_EQ(std::memcmp(r->data, data, 4 * c.count), 0);
        EXPECT_EQ(r->data[c.count], c.priority);
        // A record handed out by fifoRead is freed by its reader.
        evqMsgFree(r);
    }
    EXPECT_EQ(sendEventToRelayd(64, EVENT_MAX_SEND_DATA + 1, data, 0), FIFO_ERR_TOO_BIG);
    EXPECT_EQ(sendEventToRelayd(64, 1, nullptr, 0), FIFO_ERR_INVALID);
    FifoRecord* r = nullptr;
    // The two refused events above have left nothing in the queue.
    EXPECT_EQ(fifoRead(q, &r, 0), FIFO_ERR_EMPTY);
    ASSERT_EQ(fifoDestroy(q), 0);
    EXPECT_EQ(sendEventToRelayd(64, 1, data, 0), FIFO_ERR_NOQUEUE);
}

TEST_F(EventClient, AnEventPostedByAProducerReachesTheSubscriberWithoutItsPriority) {
    // relayd's part in miniature: read the queue, drop the priority word, send.
    FifoHandle q = fifoCreate(RELAYD_QUEUE_PATH, 0);
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(relayd_.start());
    ASSERT_EQ(subscribeToEventManager(RELAYD_EVENT_HEADSET, collect<2>), 0);
    ASSERT_TRUE(relayd_.waitFor(1));
    uint32_t data[] = {0, 1, 0};
    ASSERT_EQ(sendEventToRelayd(RELAYD_EVENT_HEADSET, 3, data, RELAYD_PRIORITY_HIGH), 0);
    FifoRecord* r = nullptr;
    ASSERT_EQ(fifoRead(q, &r, 1), 0);
    // The count read is 4, three data words and the priority. Lowering it to 3 makes the copy
    // below take 8 + 12 = 20 bytes and leave the priority behind.
    r->count -= 1;
    const auto* bytes = reinterpret_cast<const uint8_t*>(r);
    relayd_.sendAll(std::vector<uint8_t>(bytes, bytes + 8 + 4 * r->count));
    evqMsgFree(r);
    EXPECT_EQ(gInbox[2].take(1), (Records{{32, 3, 0, 1, 0}}));
    fifoDestroy(q);
}

}  // namespace
