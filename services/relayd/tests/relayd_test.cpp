// relayd's batch order, subscriber table and, run inside the test's own
// process (private IPC namespace and /var/tmp), its queue and socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "mosk_event.h"
#include "mosk_fifo.h"
#include "mosk_testns.h"
#include "relayd.h"

namespace {

using namespace std::chrono_literals;

// ---- batch order ----------------------------------------------------------

FifoRecord* makeRecord(uint32_t cls, std::vector<uint32_t> words) {
    // Zero-filled, so unwritten data words read as 0. The caller releases the record with
    // std::free, which is why it comes from calloc and not new.
    auto* r = static_cast<FifoRecord*>(std::calloc(1, sizeof(FifoRecord)));
    r->kind = cls;
    r->count = static_cast<uint32_t>(words.size());
    for (size_t i = 0; i < words.size(); ++i)
        r->data[i] = words[i];
    return r;
}

// For priorities {0, 1, 0} the record at position 1 goes first and the two normal ones follow in
// arrival order, giving {1, 0, 2}.
struct OrderCase {
    const char* what;
    std::vector<uint32_t> priorities;  // one record each, data {position, priority}
    std::vector<uint32_t> expected;    // positions in broadcast order
};

TEST(RelaydBatch, HighPriorityGoesFirstAndEqualPrioritiesKeepTheirOrder) {
    const OrderCase cases[] = {
        {"normal, high, normal", {0, 1, 0}, {1, 0, 2}},
        {"values other than 1 are normal", {2, 1, 7, 0xffffffff, 1}, {1, 4, 0, 2, 3}},
        {"all high", {1, 1, 1}, {0, 1, 2}},
        {"one record", {0}, {0}},
    };
    for (const OrderCase& c : cases) {
        std::vector<FifoRecord*> batch;
        // Each record starts with count 2: its own position, then the priority as the last word.
        for (size_t i = 0; i < c.priorities.size(); ++i)
            batch.push_back(makeRecord(64, {static_cast<uint32_t>(i), c.priorities[i]}));
        uint8_t order[RELAYD_BATCH_MAX];
        size_t n = relayd_orderBatch(batch.data(), batch.size(), order);
        ASSERT_EQ(n, c.expected.size()) << c.what;
        for (size_t k = 0; k < n; ++k)
            EXPECT_EQ(order[k], c.expected[k]) << c.what << " at " << k;
        // Ordering fills only the index array. The batch keeps its sequence and its records stay
        // owned here, each one word shorter: count goes from 2 to 1.
        for (FifoRecord* r : batch) {
            EXPECT_EQ(r->count, 1u) << c.what << ": the priority word is stripped";
            std::free(r);
        }
    }
}

// Record 0 has count 0, so there is no last word to take as priority and its index never appears.
// Record 1 is high and record 2 normal, so the order is {1, 2}.
TEST(RelaydBatch, ARecordWithoutAPriorityWordIsLeftOut) {
    FifoRecord* batch[] = {makeRecord(1, {}), makeRecord(64, {7, 1}), makeRecord(8, {0})};
    uint8_t order[RELAYD_BATCH_MAX];
    ASSERT_EQ(relayd_orderBatch(batch, 3, order), 2u);
    EXPECT_EQ(order[0], 1);
    EXPECT_EQ(order[1], 2);
    EXPECT_EQ(batch[2]->count, 0u);  // {priority} alone: an event without data
    for (FifoRecord* r : batch)
        std::free(r);
}

// ---- subscriber table -----------------------------------------------------

uint64_t gNow = 0;
// Installed as the table's clock, so time moves only when a test changes gNow and the stall limit
// can be checked to the millisecond.
uint64_t manualClock() { return gNow; }

// A connected socket pair. Every test hands ours to the table through add(), so the destructor
// closes theirs alone. Both ends are non-blocking, so a full buffer cannot hang the test.
struct Pair {
    int ours = -1, theirs = -1;
    Pair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        ours = sv[0];
        theirs = sv[1];
        int small = 4096;  // fills after a few records
        setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(theirs, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ~Pair() {
        if (theirs >= 0)
            close(theirs);
    }
    // Everything waiting on the subscriber's side.
    std::vector<uint8_t> drain() const {
        std::vector<uint8_t> all;
        uint8_t buf[4096];
        ssize_t n;
        // Ends when nothing is waiting (-1) or the other end is closed (0).
        while ((n = recv(theirs, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            all.insert(all.end(), buf, buf + n);
        return all;
    }
};

class RelaydClientsTest : public ::testing::Test {
protected:
    // The limits set here are the ones the tests calculate with: 65536 waiting bytes and 2000 ms
    // without progress. The wake pipe is non-blocking, so reading it when no wake-up was written
    // fails at once.
    void SetUp() override {
        gNow = 1000;
        c.clock = manualClock;
        c.maxPending = 64 * 1024;
        c.stallMs = 2000;
        ASSERT_EQ(pipe2(wake, O_NONBLOCK | O_CLOEXEC), 0);
        c.wakeFd = wake[1];
    }
    // Runs over every slot, used or not, while holding the lock the Locked functions expect. The
    // pipe goes last because the table still refers to its write end.
    void TearDown() override {
        std::lock_guard<std::mutex> l(c.lock);
        for (size_t i = 0; i < RELAYD_MAX_CLIENTS; ++i)
            relaydClients_closeLocked(c, i);
        close(wake[0]);
        close(wake[1]);
    }
    int add(Pair& p) {
        std::lock_guard<std::mutex> l(c.lock);
        return relaydClients_add(c, p.ours);
    }
    // Reaps before counting under a single hold of the lock, so a client past a limit at the
    // current gNow is already gone from the result.
    size_t live() {
        std::lock_guard<std::mutex> l(c.lock);
        relaydClients_reapLocked(c);
        return relaydClients_countLocked(c);
    }
    // Retries the waiting bytes of one slot. No broker runs in these tests, so they call this
    // themselves after reading has made room.
    void flush(int slot) {
        std::lock_guard<std::mutex> l(c.lock);
        relaydClients_flushLocked(c, static_cast<size_t>(slot));
    }
    // Builds 62 words, 248 bytes: class 64, count 60, then sixty copies of seq, so a lost, torn or
    // reordered record shows up in a byte comparison.
    static std::vector<uint8_t> record(uint32_t seq) {
        std::vector<uint32_t> w(2 + 60, seq);
        w[0] = 64;
        w[1] = 60;
        std::vector<uint8_t> b(w.size() * 4);
        std::memcpy(b.data(), w.data(), b.size());
        return b;
    }
    RelaydClients c;
    int wake[2] = {-1, -1};
};

// 100 records make 24800 bytes, below maxPending, and gNow stands still, so neither limit can drop
// the client while its bytes wait.
TEST_F(RelaydClientsTest, AFullSocketGetsItsRecordsLaterWholeAndInOrder) {
    Pair p;
    int slot = add(p);
    ASSERT_GE(slot, 0);
    std::vector<uint8_t> expected;
    for (uint32_t i = 0; i < 100; ++i) {
        auto r = record(i);
        relaydClients_broadcast(c, r.data(), r.size());
        expected.insert(expected.end(), r.begin(), r.end());
    }
    std::vector<uint8_t> got;
    // Draining makes room for the flush that follows, and the next round collects what it wrote.
    // The round limit turns lost bytes into a failed comparison instead of an endless loop.
    for (int round = 0; round < 1000 && got.size() < expected.size(); ++round) {
        auto part = p.drain();
        got.insert(got.end(), part.begin(), part.end());
        flush(slot);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(live(), 1u);
}

// The 12400 bytes sent stay below maxPending, so only the stall limit can drop the silent client:
// still there after 1999 ms, gone at 2000. The reader has nothing waiting, so the same jump in
// time leaves it alone.
TEST_F(RelaydClientsTest, AClientThatReadsNothingIsDroppedAndTheOthersStillReceive) {
    Pair stalled, reader;
    ASSERT_GE(add(stalled), 0);
    int readerSlot = add(reader);
    for (uint32_t i = 0; i < 50; ++i) {
        auto r = record(i);
        relaydClients_broadcast(c, r.data(), r.size());
        reader.drain();
        flush(readerSlot);
    }
    gNow += 1999;
    EXPECT_EQ(live(), 2u);
    gNow += 1;
    EXPECT_EQ(live(), 1u);
    auto r = record(99);
    relaydClients_broadcast(c, r.data(), r.size());
    EXPECT_EQ(reader.drain(), r);
}

// Each step of 1500 ms is under the 2000 ms limit, but the five add up to 7500. The client
// survives only if every flush that writes something restarts the stall count.
TEST_F(RelaydClientsTest, ASlowReaderIsKeptWhileItTakesSomething) {
    Pair slow;
    int slot = add(slow);
    for (uint32_t i = 0; i < 200; ++i) {
        auto r = record(i);
        relaydClients_broadcast(c, r.data(), r.size());
    }
    for (int step = 0; step < 5; ++step) {
        gNow += 1500;
        uint8_t some[4096];
        ASSERT_GT(recv(slow.theirs, some, sizeof some, MSG_DONTWAIT), 0);
        flush(slot);
        EXPECT_EQ(live(), 1u) << "step " << step;
    }
}

TEST_F(RelaydClientsTest, TooMuchWaitingDropsTheClientAtOnce) {
    Pair stalled;
    ASSERT_GE(add(stalled), 0);
    auto r = record(1);
    // Sends 16 KiB beyond maxPending because the socket buffers absorb the first records, and
    // those bytes do not count as waiting.
    for (size_t sent = 0; sent < c.maxPending + 16 * 1024; sent += r.size())
        relaydClients_broadcast(c, r.data(), r.size());
    EXPECT_EQ(live(), 0u);  // no time passed
}

TEST_F(RelaydClientsTest, AClientWhosePeerIsGoneIsDropped) {
    Pair gone;
    ASSERT_GE(add(gone), 0);
    close(gone.theirs);
    // Keeps the destructor from closing this descriptor number a second time, when it might
    // already belong to something else.
    gone.theirs = -1;
    auto r = record(1);
    relaydClients_broadcast(c, r.data(), r.size());
    EXPECT_EQ(live(), 0u);
    char b;
    EXPECT_GT(read(wake[0], &b, 1), 0) << "the broker is woken to close it";
}

// ---- relayd in this process -----------------------------------------------

int connectRaw() {
    // Connects without registering. Returns -1 if the connection fails; otherwise the caller
    // closes the descriptor.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, RELAYD_SOCKET_PATH);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // A record that never arrives ends the read after five seconds instead of hanging the test.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Returns {class, count, data...}, or an empty vector on timeout, a closed connection or a short
// read. For count 3 it reads 8 bytes, then 12.
std::vector<uint32_t> readRecord(int fd) {
    uint32_t head[2];
    // The count is checked before it sizes the vector and the second read.
    if (recv(fd, head, 8, MSG_WAITALL) != 8 || head[1] > EVENT_MAX_DATA)
        return {};
    std::vector<uint32_t> w = {head[0], head[1]};
    w.resize(2 + head[1]);
    auto len = static_cast<ssize_t>(4 * size_t{head[1]});
    if (len > 0 && recv(fd, w.data() + 2, static_cast<size_t>(len), MSG_WAITALL) != len)
        return {};
    return w;
}

// Collects what the subscription callback receives. waitFor tests the size before sleeping, so
// records that came early count too, and it returns false after five seconds.
struct Seen {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::vector<uint32_t>> records;
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> l(lock);
        return cv.wait_for(l, 5s, [&] { return records.size() >= n; });
    }
};
Seen gSeen;
// The callback gets no context argument, hence the global gSeen. The data is copied, so nothing
// refers to r after the return.
int onRecord(const EventRecord* r) {
    std::vector<uint32_t> w = {r->eventClass, r->count};
    w.insert(w.end(), r->data, r->data + r->count);
    std::lock_guard<std::mutex> l(gSeen.lock);
    gSeen.records.push_back(w);
    gSeen.cv.notify_all();
    return 0;
}

class RelaydInProcess : public ::testing::Test {
protected:
    // Must come before the first relayd_startUp, so that the queue and socket are created in the
    // private folders.
    static void SetUpTestSuite() { ASSERT_TRUE(moskTest_privateVolatileFolders()); }
    void SetUp() override {
        ASSERT_EQ(relayd_startUp(d, true), 0);
        broker = std::thread([this] { relayd_brokerLoop(d); });
        std::lock_guard<std::mutex> l(gSeen.lock);
        gSeen.records.clear();
    }
    // Order matters: unsubscribe while the broker still runs, then stop it, and join before the
    // release so that the loop cannot touch released state.
    void TearDown() override {
        unsubscribeFromEventManager(onRecord);
        relayd_stop(d);
        broker.join();
        relayd_release(d);
    }
    // Clients the broker has accepted (relayd's own subscription among them).
    size_t clients() {
        std::lock_guard<std::mutex> l(d.clients.lock);
        return relaydClients_countLocked(d.clients);
    }
    // Polls for up to five seconds (500 times 10 ms). It wants the exact number, so it serves for
    // arrivals as well as removals.
    bool waitClients(size_t n) {
        for (int i = 0; i < 500; ++i) {
            if (clients() == n)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    RelaydDaemon d;
    std::thread broker;
};

TEST_F(RelaydInProcess, ARegistrationIsAnsweredWithExactlyTheTwentyFourByteRecord) {
    int fd = connectRaw();
    ASSERT_GE(fd, 0);
    // Ten letters and the terminating NUL make 11 bytes.
    ASSERT_EQ(send(fd, "RELAYD_REG", 11, 0), 11);
    uint8_t got[64];
    ASSERT_EQ(recv(fd, got, RELAYD_REG_ACK_BYTES, MSG_WAITALL),
              static_cast<ssize_t>(RELAYD_REG_ACK_BYTES));
    EventRecord ack;
    eventMakeRegAck(&ack);
    EXPECT_EQ(std::memcmp(got, &ack, RELAYD_REG_ACK_BYTES), 0);
    EXPECT_EQ(recv(fd, got, sizeof got, MSG_DONTWAIT), -1) << "nothing after the answer";
    close(fd);
}

TEST_F(RelaydInProcess, EveryClientGetsEveryRecordWithoutThePriorityWordRegisteredOrNot) {
    ASSERT_TRUE(waitClients(1));  // relayd's own subscription
    int plain = connectRaw();
    ASSERT_GE(plain, 0);
    // A broadcast reaches only clients already in the table, so the test waits for the broker to
    // accept this one before sending.
    ASSERT_TRUE(waitClients(2));
    const uint32_t words[] = {5, 6, 7};
    const uint32_t classes[] = {RELAYD_EVENT_AC, RELAYD_EVENT_NETWORK, 0x4000 /* unknown */};
    for (uint32_t cls : classes)
        ASSERT_EQ(sendEventToRelayd(cls, 3, words, RELAYD_PRIORITY_NORMAL), 0);
    for (uint32_t cls : classes)
        EXPECT_EQ(readRecord(plain), (std::vector<uint32_t>{cls, 3, 5, 6, 7}));
    close(plain);
}

TEST_F(RelaydInProcess, AClientThatDisconnectsIsRemoved) {
    ASSERT_TRUE(waitClients(1));
    int a = connectRaw(), b = connectRaw();
    ASSERT_TRUE(waitClients(3));
    close(a);
    // Nothing has been sent since the close, so the broker has to notice the hang-up by itself,
    // not through a failed write.
    EXPECT_TRUE(waitClients(2));
    const uint32_t w = 1;
    ASSERT_EQ(sendEventToRelayd(RELAYD_EVENT_USB, 1, &w, RELAYD_PRIORITY_HIGH), 0);
    EXPECT_EQ(readRecord(b), (std::vector<uint32_t>{RELAYD_EVENT_USB, 1, 1}));
    close(b);
}

TEST_F(RelaydInProcess, ASubscriberGetsItsClassesAndAMalformedRecordStallsNothing) {
    ASSERT_TRUE(waitClients(1));
    ASSERT_EQ(subscribeToEventManagerWithAck(RELAYD_EVENT_USB | RELAYD_EVENT_CONFIG_MGR, onRecord),
              0);
    ASSERT_TRUE(waitClients(2));
    // Writes to the queue directly to get a record with no words at all in front of the broker.
    FifoHandle q = fifoCreate(RELAYD_QUEUE_PATH, 0);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(fifoSend(q, RELAYD_EVENT_CONFIG_MGR, 0, nullptr, 0), 0);  // no priority word
    fifoClose(q);
    uint32_t big[EVENT_MAX_SEND_DATA];
    for (uint32_t i = 0; i < EVENT_MAX_SEND_DATA; ++i)
        big[i] = 1000 + i;
    ASSERT_EQ(sendEventToRelayd(RELAYD_EVENT_AC, 1, big, 1), 0);  // not in the mask
    ASSERT_EQ(sendEventToRelayd(RELAYD_EVENT_CONFIG_MGR, EVENT_MAX_SEND_DATA, big, 0), 0);
    const uint32_t usb = 3;
    ASSERT_EQ(sendEventToRelayd(RELAYD_EVENT_USB, 1, &usb, 0), 0);
    ASSERT_TRUE(gSeen.waitFor(2));
    std::lock_guard<std::mutex> l(gSeen.lock);
    // The AC record was sent first and with high priority, so if it slipped through the mask it
    // would already be among these records.
    ASSERT_EQ(gSeen.records.size(), 2u);
    std::vector<uint32_t> full = {RELAYD_EVENT_CONFIG_MGR, EVENT_MAX_SEND_DATA};
    full.insert(full.end(), big, big + EVENT_MAX_SEND_DATA);
    EXPECT_EQ(gSeen.records[0], full);
    EXPECT_EQ(gSeen.records[1], (std::vector<uint32_t>{RELAYD_EVENT_USB, 1, 3}));
}

}  // namespace
