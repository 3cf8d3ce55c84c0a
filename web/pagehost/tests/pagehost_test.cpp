#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_engine.h"
#include "mosk_misc.h"
#include "pagehost.h"

namespace {

using namespace std::chrono_literals;

// The tick's clock: time moves only when the test advances it.
struct VirtualClock {
    std::mutex m;              // guards now, sleeps
    std::condition_variable cv;
    uint64_t now = 0;
    uint64_t sleeps = 0;       // sleeps begun

    static uint64_t nowMs(void* ctx) {
        auto* v = static_cast<VirtualClock*>(ctx);
        std::lock_guard<std::mutex> lock(v->m);
        return v->now;
    }
    static void sleepMs(void* ctx, uint32_t ms) {
        auto* v = static_cast<VirtualClock*>(ctx);
        std::unique_lock<std::mutex> lock(v->m);
        const uint64_t until = v->now + ms;
        v->sleeps++;
        v->cv.notify_all();
        while (v->now < until && !phStopping())
            v->cv.wait_for(lock, 5ms);
    }
    // Moves time on by ms and waits until the tick thread sleeps again.
    void advance(uint32_t ms) {
        std::unique_lock<std::mutex> lock(m);
        const uint64_t before = sleeps;
        now += ms;
        cv.notify_all();
        cv.wait_for(lock, 5s, [&] { return sleeps > before; });
    }
};

bool waitUntil(const std::function<bool()>& pred) {
    // A bound only for a broken build; the conditions come from real peers.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::vector<std::string> gLogLines;
std::mutex gLogMutex;   // guards gLogLines
void captureLog(int, const char* text) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLogLines.push_back(text);
}

class TcpPort : public ::testing::Test {
protected:
    VirtualClock vclock;
    PhClock clock{VirtualClock::nowMs, VirtualClock::sleepMs, &vclock};
    uint16_t port = 0;
    std::vector<int> clients;

    void SetUp() override {
        phSetLogSink(captureLog);
        phSetClock(&clock);
        ASSERT_EQ(StcpStartUp(), 0);
        const uint16_t ports[] = {0};
        const uint8_t secure[] = {0};
        ASSERT_EQ(StcpSetPorts(1, ports, secure), 0);
        for (int c = 0; c < kRpConnections; c++)
            ASSERT_EQ(StcpOpenPassive(c), 0);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(phListenSocket(0), reinterpret_cast<sockaddr*>(&a), &len), 0);
        port = ntohs(a.sin_port);
    }
    void TearDown() override {
        StcpShutDown();
        for (int fd : clients)
            close(fd);
        phSetClock(nullptr);
        phSetLogSink(nullptr);
    }

    int connectClient(int rcvbuf = 0, uint16_t bindPort = 0) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bindPort) {
            a.sin_port = htons(bindPort);
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        a.sin_port = htons(port);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        clients.push_back(fd);
        return fd;
    }

    // The next word of 2500, as the main loop takes it.
    uint32_t nextWord() {
        if (!waitUntil([] { return PendingInMailbox(kPhMailboxEngine) > 0; }))
            return kPhEmptyWord;
        const uint32_t w = ReadFromMailbox(kPhMailboxEngine);
        phTakeWord(w);
        return w;
    }

    // Connects n clients and gives the connections the listener put them in.
    std::vector<int> acceptClients(int n, std::vector<int>* fds = nullptr, int rcvbuf = 0) {
        std::vector<int> conns;
        for (int i = 0; i < n; i++) {
            const int fd = connectClient(rcvbuf);
            if (fds)
                fds->push_back(fd);
            const uint32_t w = nextWord();
            EXPECT_LT(w, static_cast<uint32_t>(kRpConnections));
            int done = 0;
            uint32_t remote = 0, local = 0;
            uint16_t localPort = 0;
            EXPECT_EQ(StcpQueryConnection(static_cast<int>(w), &done, &remote, &local, &localPort),
                      0);
            EXPECT_EQ(done, 1);
            EXPECT_EQ(localPort, port);
            conns.push_back(static_cast<int>(w));
        }
        return conns;
    }

    // Queues sends to a client that does not read until one stays on its
    // worker (the socket buffers are full). A send not done after the wait is
    // blocked once a worker holds it; one that finishes late is not.
    bool blockSend(int c, const std::string& piece) {
        for (int i = 0; i < 200; i++) {
            if (StcpQueueSend(c, piece.data(), static_cast<uint16_t>(piece.size())) != 0)
                return false;
            int done = 0;
            const auto until = std::chrono::steady_clock::now() + 300ms;
            while (!done && std::chrono::steady_clock::now() < until) {
                if (StcpPollSend(c, &done) != 0)
                    return false;
                std::this_thread::sleep_for(1ms);
            }
            if (!done && !waitUntil([&] { return phWorkerOf(c) != 0 || (StcpPollSend(c, &done) == 0 && done); }))
                return false;
            if (!done)
                return true;
        }
        return false;
    }

    // Polls a receive the way the engine does: on each wake-up of c.
    RpErrorCode pollReceive(int c, std::string* got) {
        for (int i = 0; i < 1000; i++) {
            int done = 0;
            const char* data = nullptr;
            uint16_t length = 0;
            const RpErrorCode rc = StcpPollReceive(c, &done, &data, &length);
            if (done) {
                got->assign(data, length);
                return rc;
            }
            waitUntil([&] { return PendingInMailbox(kPhMailboxEngine) > 0; });
            while (PendingInMailbox(kPhMailboxEngine) > 0)
                phTakeWord(ReadFromMailbox(kPhMailboxEngine));
        }
        return -1;
    }
};

// A receive waits for data without a worker: eight silent clients hold none,
// and a ninth client's request is read at once.
TEST_F(TcpPort, SilentClientsHoldNoWorker) {
    std::vector<int> fds;
    const std::vector<int> conns = acceptClients(9, &fds);
    for (int c : conns)
        ASSERT_EQ(StcpReceive(c), 0);
    ASSERT_EQ(send(fds[8], "GET", 3, 0), 3);
    std::string got;
    EXPECT_EQ(pollReceive(conns[8], &got), 0);
    EXPECT_EQ(got, "GET");
    for (size_t i = 0; i < 8; i++) {
        int done = 1;
        const char* data = nullptr;
        uint16_t length = 0;
        EXPECT_EQ(StcpPollReceive(conns[i], &done, &data, &length), 0);
        EXPECT_EQ(done, 0);
        EXPECT_EQ(phWorkerOf(conns[i]), 0);
    }
    ASSERT_EQ(send(fds[2], "late", 4, 0), 4);
    EXPECT_EQ(pollReceive(conns[2], &got), 0);
    EXPECT_EQ(got, "late");
}

// Eight workers serve eight sends blocked on clients that do not read; the
// ninth connection gets no worker until one frees, and then its next poll
// queues the send.
TEST_F(TcpPort, TheNinthBlockedOperationWaitsForAFreeWorker) {
    std::vector<int> fds;
    // Small client buffers: a piece cannot fit, so a send blocks at once.
    const std::vector<int> conns = acceptClients(9, &fds, 4096);
    static const std::string piece(60000, 'p');
    for (size_t i = 0; i < 8; i++)
        ASSERT_TRUE(blockSend(conns[i], piece)) << i;
    std::set<int> workers;
    for (size_t i = 0; i < 8; i++)
        workers.insert(phWorkerOf(conns[i]));
    EXPECT_EQ(workers.size(), 8u);
    EXPECT_EQ(workers.count(0), 0u);

    const int ninth = conns[8];
    ASSERT_EQ(StcpQueueSend(ninth, "HTTP/1.1 200 OK\r\n", 17), 0);
    int done = 1;
    EXPECT_EQ(StcpPollSend(ninth, &done), 0);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(phWorkerOf(ninth), 0);

    // The third client reads: its send completes, the freed worker wakes the
    // ninth, and the ninth's poll queues its send.
    std::thread reader([&] {
        char b[4096];
        while (recv(fds[2], b, sizeof b, 0) > 0) {
        }
    });
    ASSERT_TRUE(waitUntil([&] { return phWorkerOf(conns[2]) == 0; }));
    std::string reply;
    ASSERT_TRUE(waitUntil([&] {
        while (PendingInMailbox(kPhMailboxEngine) > 0)
            phTakeWord(ReadFromMailbox(kPhMailboxEngine));
        return StcpPollSend(ninth, &done) == 0 && done;
    }));
    char b[32] = {};
    EXPECT_EQ(recv(fds[8], b, 17, MSG_WAITALL), 17);
    EXPECT_STREQ(b, "HTTP/1.1 200 OK\r\n");
    shutdown(fds[2], SHUT_RDWR);
    StcpAbortConnection(conns[2]);
    reader.join();
}

// With the engine thread stalled through 40 s of ticks, no word is dropped:
// afterwards the tick is there once and every finished receive's connection
// once.
TEST_F(TcpPort, AStalledEngineLosesNoWakeUp) {
    std::vector<int> fds;
    const std::vector<int> conns = acceptClients(8, &fds);
    for (int c : conns)
        ASSERT_EQ(StcpReceive(c), 0);
    for (int i = 0; i < 80; i++) {
        vclock.advance(500);
        if (i % 10 == 0) {
            ASSERT_EQ(send(fds[static_cast<size_t>(i / 10)], "x", 1, 0), 1);
        }
    }
    // A worker-less receive is free from the start: wait for the words of
    // every connection and the tick instead.
    ASSERT_TRUE(waitUntil([&] {
        for (int c : conns)
            if (phWorkerOf(c) != 0)
                return false;
        return PendingInMailbox(kPhMailboxEngine) >= static_cast<int>(conns.size()) + 1;
    }));
    EXPECT_EQ(phMailboxDrops(kPhMailboxEngine), 0u);
    std::multiset<uint32_t> words;
    while (PendingInMailbox(kPhMailboxEngine) > 0) {
        const uint32_t w = ReadFromMailbox(kPhMailboxEngine);
        phTakeWord(w);
        words.insert(w);
    }
    EXPECT_EQ(words.count(kPhTickWord), 1u);
    for (int c : conns) {
        EXPECT_EQ(words.count(static_cast<uint32_t>(c)), 1u) << c;
        std::string got;
        EXPECT_EQ(pollReceive(c, &got), 0);
        EXPECT_EQ(got, "x");
    }
}

// A peer that closes in the middle of a request: the poll gives done,
// length 0 and -1115.
TEST_F(TcpPort, APeerClosingMidRequestGivesLengthZeroAndPeerClosed) {
    std::vector<int> fds;
    const int c = acceptClients(1, &fds)[0];
    ASSERT_EQ(send(fds[0], "GET /x HTTP/1.1\r\n", 17, 0), 17);
    ASSERT_EQ(StcpReceive(c), 0);
    std::string got;
    EXPECT_EQ(pollReceive(c, &got), 0);
    EXPECT_EQ(got, "GET /x HTTP/1.1\r\n");
    shutdown(fds[0], SHUT_WR);
    ASSERT_EQ(StcpReceive(c), 0);
    got = "unset";
    EXPECT_EQ(pollReceive(c, &got), eStcpPeerClosed);
    EXPECT_EQ(got, "");
}

// An abort returns a send that blocks on a worker (the client does not
// read), frees the worker and resets the client; an abort of a receive that
// waits for data drops it.
TEST_F(TcpPort, AnAbortReturnsASendBlockedOnAWorker) {
    std::vector<int> fds;
    const std::vector<int> conns = acceptClients(2, &fds);
    const int c = conns[0];
    static const std::string piece(60000, 'p');
    ASSERT_TRUE(blockSend(c, piece));
    ASSERT_NE(phWorkerOf(c), 0);
    EXPECT_EQ(StcpAbortConnection(c), 0);
    ASSERT_TRUE(waitUntil([&] { return phWorkerOf(c) == 0; }));
    char b[4096];
    ssize_t n;
    while ((n = recv(fds[0], b, sizeof b, 0)) > 0) {
    }
    EXPECT_TRUE(n == 0 || errno == ECONNRESET);
    int done = 0;
    const char* data = nullptr;
    uint16_t length = 0;
    EXPECT_EQ(StcpPollReceive(c, &done, &data, &length), eStcpNoSocketReceive);
    EXPECT_EQ(StcpAbortConnection(c), eStcpNoSocket);

    ASSERT_EQ(StcpReceive(conns[1]), 0);
    EXPECT_EQ(StcpAbortConnection(conns[1]), 0);
    EXPECT_EQ(recv(fds[1], b, 1, 0), 0);

    // The record serves the next client (after the release's wake-up).
    while (PendingInMailbox(kPhMailboxEngine) > 0)
        phTakeWord(ReadFromMailbox(kPhMailboxEngine));
    ASSERT_EQ(StcpOpenPassive(c), 0);
    fds.clear();
    const int again = acceptClients(1, &fds)[0];
    EXPECT_EQ(again, c);
    ASSERT_EQ(send(fds[0], "ok", 2, 0), 2);
    ASSERT_EQ(StcpReceive(c), 0);
    std::string got;
    EXPECT_EQ(pollReceive(c, &got), 0);
    EXPECT_EQ(got, "ok");
}

// A client that reads slowly through a small receive buffer gets every
// byte of a 200 KB reply sent in the engine's 8 KiB pieces and in one
// 60000-byte piece.
TEST_F(TcpPort, ASlowReaderGetsEveryByteOfALargeReply) {
    const int fd = connectClient(2048);
    const uint32_t w = nextWord();
    ASSERT_LT(w, static_cast<uint32_t>(kRpConnections));
    const int c = static_cast<int>(w);
    std::string reply(200 * 1024, '\0');
    for (size_t i = 0; i < reply.size(); i++)
        reply[i] = static_cast<char>('a' + i % 23);
    std::string received;
    std::thread reader([&] {
        char b[700];
        ssize_t n;
        while ((n = recv(fd, b, sizeof b, 0)) > 0) {
            received.append(b, static_cast<size_t>(n));
            std::this_thread::sleep_for(100us);
        }
    });
    size_t off = 0;
    while (off < reply.size()) {
        const size_t piece = std::min<size_t>(off == 0 ? 60000 : 8192, reply.size() - off);
        ASSERT_EQ(StcpQueueSend(c, reply.data() + off, static_cast<uint16_t>(piece)), 0);
        int done = 0;
        while (!done) {
            ASSERT_EQ(StcpPollSend(c, &done), 0);
            if (!done)
                waitUntil([] { return PendingInMailbox(kPhMailboxEngine) > 0; });
            while (PendingInMailbox(kPhMailboxEngine) > 0)
                phTakeWord(ReadFromMailbox(kPhMailboxEngine));
        }
        off += piece;
    }
    ASSERT_EQ(StcpCloseConnection(c), 0);
    int done = 0;
    ASSERT_TRUE(waitUntil([&] { return StcpPollClose(c, &done) == 0 && done; }));
    reader.join();
    EXPECT_EQ(received.size(), reply.size());
    EXPECT_TRUE(received == reply);
}

// SIGTERM twice posts one stop word; SIGHUP registers the account again.
TEST_F(TcpPort, SignalsPostOneStopWordAndRegisterTheAccountAgain) {
    char dir[] = "/tmp/pagehost-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string conf = std::string(dir) + "/product.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    std::fputs("product.displayName=Handset\nproduct.id=ZR-MoskG\n"
               "prefsd.admin.defaultPassword=Pelmo\n", f);
    std::fclose(f);
    ASSERT_EQ(lib_setProductFile(conf.c_str()), 0);
    ASSERT_EQ(phInstallSignals(), 0);
    gFake = FakeEngine{};
    raise(SIGTERM);
    raise(SIGTERM);
    phServiceSignals(fakeHandle());
    raise(SIGINT);
    phServiceSignals(fakeHandle());
    ASSERT_EQ(PendingInMailbox(kPhMailboxEngine), 1);
    EXPECT_EQ(ReadFromMailbox(kPhMailboxEngine), kPhStopWord);
    EXPECT_EQ(gFake.addUserCalls, 0);
    raise(SIGHUP);
    phServiceSignals(fakeHandle());
    EXPECT_EQ(gFake.addUserCalls, 1);
    EXPECT_EQ(gFake.adminPassword, "Pelmo");
    EXPECT_EQ(PendingInMailbox(kPhMailboxEngine), 0);
    {
        std::lock_guard<std::mutex> lock(gLogMutex);
        int hups = 0;
        for (const std::string& l : gLogLines) {
            EXPECT_EQ(l.find("Pelmo"), std::string::npos) << l;
            hups += l == "HandleSignals sig: 1\n";
        }
        EXPECT_EQ(hups, 1);
    }
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    lib_setProductFile(nullptr);
    unlink(conf.c_str());
    rmdir(dir);
}

}  // namespace
