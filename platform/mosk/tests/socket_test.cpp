// Socket layer: ticks of 10 ms, select's 0 / -47 / error results, the
// in-progress results of a non-blocking connect, and BSD meaning otherwise.
#include "mosk_socket.h"
#include "nu_sys.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace {

// Fake system calls: record what the layer asks for.
std::vector<struct timeval> gSelectTimeouts;
// Kept beside the time-outs because a null time-out is recorded there as zero, which would
// otherwise look like a poll.
std::vector<bool> gSelectForever;
std::vector<int> gSelectResults;  // each: result; -EINTR etc. as -errno
std::vector<struct timespec> gSleeps;
int gSleepInterrupts = 0;

// Takes one scripted result per call from the front of the queue and leaves the descriptor sets
// alone. An empty queue gives 0, which select uses for a time-out.
int fakeSelect(int, fd_set*, fd_set*, fd_set*, struct timeval* tv) {
    gSelectForever.push_back(tv == nullptr);
    gSelectTimeouts.push_back(tv ? *tv : timeval{});
    const int r = gSelectResults.empty() ? 0 : gSelectResults.front();
    if (!gSelectResults.empty())
        gSelectResults.erase(gSelectResults.begin());
    // A scripted -EBADF becomes -1 with errno set to EBADF, the way the real call reports a
    // failure.
    if (r < 0) {
        errno = -r;
        return -1;
    }
    return r;
}

// Records each request. While interrupts are left it fails with EINTR and reports 5 ms remaining,
// so a caller that resumes properly asks for 5 ms next.
int fakeNanosleep(const struct timespec* req, struct timespec* rem) {
    gSleeps.push_back(*req);
    if (gSleepInterrupts > 0) {
        --gSleepInterrupts;
        rem->tv_sec = 0;
        rem->tv_nsec = 5000000;  // 5 ms still to go
        errno = EINTR;
        return -1;
    }
    return 0;
}

// Puts the two fake calls in place for one test. setOps hands back the previous set, and TearDown
// must restore it because the socket tests in this same program need the real calls.
struct FakeSys : ::testing::Test {
    void SetUp() override {
        gSelectTimeouts.clear();
        gSelectForever.clear();
        gSelectResults.clear();
        gSleeps.clear();
        gSleepInterrupts = 0;
        old = nuSys_setOps({fakeSelect, fakeNanosleep});
    }
    void TearDown() override { nuSys_setOps(old); }
    NuSysOps old{};
};

int64_t usOf(const struct timeval& tv) { return int64_t{tv.tv_sec} * 1000000 + tv.tv_usec; }
int64_t nsOf(const struct timespec& ts) { return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec; }

// The last row guards the width of the arithmetic: 4294967294 ticks are 42949672940000000 ns, far
// beyond 32 bits.
TEST(Ticks, ATickIsTenMilliseconds) {
    struct Case {
        uint32_t ticks;
        int64_t ns;
    } cases[] = {
        {0, 0},
        {1, 10000000},
        {2, 20000000},
        {64, 640000000},
        {100, 1000000000},
        {200, 2000000000},
        {3000, 30000000000},
        {0xFFFFFFFEu, int64_t{0xFFFFFFFE} * 10000000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nsOf(nuTicksToTimespec(c.ticks)), c.ns) << c.ticks << " ticks";
}

TEST_F(FakeSys, SelectWaitsTheTicksItIsGiven) {
    fd_set r;
    FD_ZERO(&r);
    gSelectResults = {0, 0, 0};
    NU_Select(1, &r, nullptr, nullptr, 200);
    NU_Select(1, &r, nullptr, nullptr, NU_NO_SUSPEND);
    // A wait without a limit cannot time out, so it is given one ready descriptor instead of 0.
    gSelectResults = {1};
    NU_Select(1, &r, nullptr, nullptr, NU_SUSPEND);
    ASSERT_EQ(gSelectTimeouts.size(), 3u);
    // 200 ticks are 2000000 us. The check allows somewhat less, so a layer that passes the time
    // left until a deadline is accepted too, but never more than was asked.
    EXPECT_LE(usOf(gSelectTimeouts[0]), 2000000);
    EXPECT_GT(usOf(gSelectTimeouts[0]), 1000000);
    EXPECT_EQ(usOf(gSelectTimeouts[1]), 0);
    EXPECT_FALSE(gSelectForever[1]);
    EXPECT_TRUE(gSelectForever[2]) << "NU_SUSPEND waits without a limit";
}

TEST_F(FakeSys, SelectResultsFollowTheCallersConvention) {
    struct Case {
        std::vector<int> system;
        int result;
        const char* what;
    } cases[] = {
        {{1}, 0, "one ready"},
        {{3}, 0, "several ready"},
        {{0}, NU_SELECT_TIMEOUT, "time-out with none ready"},
        {{-EBADF}, -EBADF, "bad descriptor"},
        {{-ENOMEM}, -ENOMEM, "no memory"},
        {{-EINTR, 1}, 0, "a signal restarts the wait"},
        {{-EINTR, -EINTR, 0}, NU_SELECT_TIMEOUT, "signals, then the time-out"},
    };
    for (const auto& c : cases) {
        // An interrupted wait uses up one entry and must call again: with {-EINTR, 1} the first
        // call is restarted and the second gives the result 0.
        gSelectResults = c.system;
        fd_set r;
        FD_ZERO(&r);
        EXPECT_EQ(NU_Select(1, &r, nullptr, nullptr, 100), c.result) << c.what;
    }
    fd_set r;
    EXPECT_LT(NU_Select(FD_SETSIZE + 1, &r, nullptr, nullptr, 1), 0);
    // The script is used up by now, so a call reaching the fake would get 0 and come back as a
    // time-out. Any other result shows that the negative count was refused first.
    EXPECT_NE(NU_Select(-1, &r, nullptr, nullptr, 1), NU_SELECT_TIMEOUT);
}

TEST_F(FakeSys, SleepCountsTicksAndFinishesAfterASignal) {
    NU_Sleep(64);
    ASSERT_EQ(gSleeps.size(), 1u);
    EXPECT_EQ(nsOf(gSleeps[0]), 640000000);
    gSleeps.clear();
    gSleepInterrupts = 1;
    NU_Sleep(2);
    // Two ticks are 20 ms. The fake breaks off the first sleep with 5 ms left, so there must be
    // exactly two requests, of 20 ms and 5 ms.
    ASSERT_EQ(gSleeps.size(), 2u);
    EXPECT_EQ(nsOf(gSleeps[0]), 20000000);
    EXPECT_EQ(nsOf(gSleeps[1]), 5000000) << "the rest, not the whole again";
}

// Real sockets on loopback.
struct Listener {
    // Port 0 in the zeroed address lets the kernel choose a free port, and getsockname then writes
    // the chosen one back into addr for the clients to use.
    Listener(int backlog = 8) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof addr;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), l) == 0 && listen(fd, backlog) == 0)
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &l);
    }
    ~Listener() { close(fd); }
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
    int fd;
    sockaddr_in addr{};
};

TEST(Sockets, SelectIsZeroWhenReadyAndMinus47WhenNot) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_set r;
    FD_ZERO(&r);
    FD_SET(sv[0], &r);
    EXPECT_EQ(NU_Select(sv[0] + 1, &r, nullptr, nullptr, 1), NU_SELECT_TIMEOUT);
    EXPECT_FALSE(FD_ISSET(sv[0], &r));
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    // select rewrites the sets it is given, and the time-out has cleared this one, so it is built
    // again before each call.
    FD_ZERO(&r);
    FD_SET(sv[0], &r);
    EXPECT_EQ(NU_Select(sv[0] + 1, &r, nullptr, nullptr, 100), 0);
    EXPECT_TRUE(FD_ISSET(sv[0], &r));
    close(sv[0]);
    close(sv[1]);
    // The descriptor is closed by now, so the wait fails at once; that result must stay distinct
    // from -47.
    FD_ZERO(&r);
    FD_SET(sv[0], &r);
    const int bad = NU_Select(sv[0] + 1, &r, nullptr, nullptr, 1);
    EXPECT_LT(bad, 0);
    EXPECT_NE(bad, NU_SELECT_TIMEOUT) << "an error is not a time-out";
}

TEST(Sockets, SocketTwoZeroZeroIsAnIpv4Stream) {
    // Family 2 is AF_INET on Linux, and type 0 is taken as a stream.
    const int s = NU_Socket(2, 0, 0);
    ASSERT_GE(s, 0);
    int v = 0;
    socklen_t l = sizeof v;
    getsockopt(s, SOL_SOCKET, SO_DOMAIN, &v, &l);
    EXPECT_EQ(v, AF_INET);
    getsockopt(s, SOL_SOCKET, SO_TYPE, &v, &l);
    EXPECT_EQ(v, SOCK_STREAM);
    EXPECT_EQ(NU_SetFlag_Nonblocking(s), 0);
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(NU_SetFlag_Blocking(s), 0);
    EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK);
    close(s);
    EXPECT_EQ(NU_Socket(99, 0, 0), -EAFNOSUPPORT);
    EXPECT_EQ(NU_Socket(2, 9, 0), -EINVAL);
    EXPECT_LT(NU_SetFlag_Nonblocking(-1), 0);
}

TEST(Sockets, ANonBlockingConnectInProgressIsReportedAsTheCallersTestIt) {
    // A listener whose accept queue is full drops new SYNs, so a connection
    // to it stays in progress.
    Listener l(0);
    std::vector<int> socks;
    int pending = -1;
    // Nobody accepts, so the first connections fill the queue. The sockets stay open in socks to
    // keep their places until one connection hangs, at the latest on the eighth try.
    for (int i = 0; i < 8 && pending < 0; ++i) {
        const int s = NU_Socket(NU_FAMILY_IP, NU_TYPE_STREAM, 0);
        ASSERT_GE(s, 0);
        socks.push_back(s);
        ASSERT_EQ(NU_SetFlag_Nonblocking(s), 0);
        errno = 0;
        const int rc = NU_Connect(s, l.sa(), sizeof l.addr);
        // A loopback connection may complete at once even on a non-blocking socket; it still takes
        // up a place in the queue.
        if (rc == 0)
            continue;
        ASSERT_EQ(rc, NU_CONNECT_IN_PROGRESS);
        EXPECT_EQ(errno, EINPROGRESS);
        fd_set w;
        FD_ZERO(&w);
        FD_SET(s, &w);
        // Not writable after 5 ticks, 50 ms, means the handshake has not finished, so this is the
        // socket the checks below need.
        if (NU_Select(s + 1, nullptr, &w, nullptr, 5) == NU_SELECT_TIMEOUT)
            pending = s;
    }
    ASSERT_GE(pending, 0) << "no connection stayed in progress";
    EXPECT_EQ(NU_Is_Connected(pending), 0);
    errno = 0;
    // A second connect on the same socket must be told apart from the first: already under way,
    // not newly in progress.
    EXPECT_EQ(NU_Connect(pending, l.sa(), sizeof l.addr), NU_CONNECT_ALREADY);
    EXPECT_EQ(errno, EALREADY);
    for (int s : socks)
        close(s);
}

TEST(Sockets, AConnectionMadeInTheBackgroundShowsInTheWriteSet) {
    Listener l;
    const int s = NU_Socket(NU_FAMILY_IP, NU_TYPE_STREAM, 0);
    ASSERT_EQ(NU_SetFlag_Nonblocking(s), 0);
    const int rc = NU_Connect(s, l.sa(), sizeof l.addr);
    ASSERT_TRUE(rc == 0 || rc == NU_CONNECT_IN_PROGRESS) << rc;
    fd_set w;
    FD_ZERO(&w);
    FD_SET(s, &w);
    ASSERT_EQ(NU_Select(s + 1, nullptr, &w, nullptr, 500), 0);
    EXPECT_TRUE(FD_ISSET(s, &w));
    // A failed connect makes a socket writable too, so SO_ERROR decides. The -1 start value shows
    // that getsockopt really wrote the 0.
    int err = -1;
    socklen_t el = sizeof err;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(NU_Is_Connected(s), 1);
    close(s);
}

TEST(Sockets, ARefusedConnectionIsAnErrorNotInProgress) {
    Listener l;
    // The address is copied while it still names a port that was just in use. The listener is then
    // closed and l.fd replaced, so that the destructor closes a descriptor of its own and not the
    // number closed here.
    sockaddr_in closed = l.addr;
    close(l.fd);
    l.fd = socket(AF_INET, SOCK_STREAM, 0);  // the port now has no listener
    const int s = NU_Socket(NU_FAMILY_IP, NU_TYPE_STREAM, 0);
    EXPECT_EQ(NU_Connect(s, reinterpret_cast<sockaddr*>(&closed), sizeof closed), -ECONNREFUSED);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(NU_Connect(s, nullptr, 0), -EINVAL);
    close(s);
}

TEST(Sockets, SendRecvPushAndConnectedStateOverTcp) {
    Listener l;
    const int c = NU_Socket(NU_FAMILY_IP, NU_TYPE_STREAM, 0);
    ASSERT_EQ(NU_Connect(c, l.sa(), sizeof l.addr), 0);
    const int a = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(a, 0);
    EXPECT_EQ(NU_Is_Connected(c), 1);

    // The frame is large so that it is unlikely to fit the socket buffers. The sender may
    // therefore block until the reader thread drains the other end, and one thread doing both
    // could hang.
    std::vector<char> frame(300000);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<char>(i * 7);
    std::vector<char> got(frame.size());
    size_t have = 0;
    // The whole frame goes in one NU_Send, however the kernel splits it.
    int sent = 0;
    std::thread reader([&] {
        while (have < got.size()) {
            // A stream may deliver any part of what is left, so each read continues where the last
            // one ended; 0 or an error ends the loop.
            const int n = NU_Recv(a, got.data() + have, static_cast<uint32_t>(got.size() - have), 0);
            if (n <= 0)
                break;
            have += static_cast<size_t>(n);
        }
    });
    sent = NU_Send(c, frame.data(), static_cast<uint32_t>(frame.size()), 0);
    // The join comes before got is compared, since the reader writes it until then.
    reader.join();
    EXPECT_EQ(sent, static_cast<int>(frame.size()));
    EXPECT_EQ(got, frame);

    EXPECT_EQ(NU_Push(c), 0);
    // Starts at 1 so that the expected 0 must come from getsockopt.
    int nd = 1;
    socklen_t nl = sizeof nd;
    getsockopt(c, IPPROTO_TCP, TCP_NODELAY, &nd, &nl);
    EXPECT_EQ(nd, 0) << "push leaves the socket's own setting";

    close(a);
    char b;
    EXPECT_EQ(NU_Recv(c, &b, 1, 0), 0) << "0 when the peer closed";
    EXPECT_EQ(NU_Is_Connected(c), 0);
    int rc = 0;
    // The first sends after the peer's close can still succeed, because the peer's reset arrives
    // only in answer to them. The loop repeats until a send fails.
    for (int i = 0; i < 100 && rc >= 0; ++i)
        rc = NU_Send(c, "xxxx", 4, 0);
    EXPECT_EQ(rc, -EPIPE) << "no SIGPIPE, an error result";
    close(c);
    EXPECT_EQ(NU_Is_Connected(-1), 0);
    const int fresh = NU_Socket(NU_FAMILY_IP, NU_TYPE_STREAM, 0);
    EXPECT_EQ(NU_Is_Connected(fresh), 0);
    close(fresh);
}

TEST(Sockets, AUnixStreamPairIsConnectedUntilItsPeerGoes) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(NU_Is_Connected(sv[0]), 1);
    // A Unix socket has no TCP options, yet a push on it must still succeed.
    EXPECT_EQ(NU_Push(sv[0]), 0);
    close(sv[1]);
    EXPECT_EQ(NU_Is_Connected(sv[0]), 0);
    close(sv[0]);
}

}  // namespace
