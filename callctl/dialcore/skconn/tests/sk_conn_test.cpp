/*
 * Exercises the opening, failover and closing of call-server connections against real loopback
 * sockets, with the trust-list lookup and the TLS connect replaced by doubles. The fixture points
 * an SkConn at its own slots, link and close-request words, and the hooks and doubles record what
 * they see in globals that SetUp resets. A test fills slots, calls the connection code, then
 * checks the result from both ends: the returned socket or link, and the listener or socket-pair
 * peer that should or should not have been reached. Tests own the descriptors they receive or
 * create, while TearDown closes what is still on a channel.
 */
#include "sk_conn.h"

#include "sec_err.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// Guards gLog, because connections are opened in parallel and log lines may come from threads
// other than the test's.
std::mutex gLogLock;
std::vector<std::string> gLog;

// Formats into a fixed buffer, so a line longer than 511 characters is cut; the level is dropped,
// and tests match on text alone.
void captureLog(int, const char* fmt, va_list ap) {
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> g(gLogLock);
    gLog.emplace_back(buf);
}

// Counts log lines that contain the text, not occurrences: a line holding it twice still counts
// once.
int countLog(const std::string& text) {
    std::lock_guard<std::mutex> g(gLogLock);
    int n = 0;
    for (auto& l : gLog) n += l.find(text) != std::string::npos;
    return n;
}

// Trust-list double: every address is trusted except those listed.
std::set<std::string> gUntrusted;
// One entry per lookup in call order, so its size tells a test how many attempts got as far as the
// trust list.
std::vector<std::string> gLookups;
int fakeLookup(const char* address, uint32_t) {
    gLookups.emplace_back(address);
    return gUntrusted.count(address) ? kSkNotTrusted : 0;
}
// TLS double: a connected socket pair, or the proxy's failure.
bool gTlsUp = false;
// Far end of the last fake TLS connection, kept open so that the near end does not read
// end-of-file; TearDown closes it.
int gTlsPeer = -1;
std::vector<std::string> gTlsTargets;
// On failure it sets the last error as the SkSecurityOps contract asks, and the secure-mode test
// looks for that text in the log. On success the caller owns the returned end of the pair.
int fakeConnect(uint32_t appType, const char* target, int, uint32_t, uint8_t) {
    EXPECT_EQ(appType, 1u);
    gTlsTargets.emplace_back(target);
    if (!gTlsUp) {
        secErr_set(SEC_ERR_SYS, ECONNREFUSED, "proxy refused");
        return -1;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
    gTlsPeer = sv[1];
    return sv[0];
}
const SkSecurityOps kFakeOps = {fakeLookup, fakeConnect};

// Binds to port 0 so that the kernel picks a free port, then reads it back with getsockname. No
// accept is needed for a client to connect: the kernel completes the handshake within the backlog
// of 8.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    explicit Listener(const char* addr) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &sa.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(listen(fd, 8), 0);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Listener() { close(fd); }
    // A finished connection waiting to be accepted makes a listening socket readable. The zero
    // timeout only samples the present state, and the connection stays in the queue.
    bool hasPending() {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
};

// A port on which nothing listens (bound, never listening, so no one else takes it meanwhile).
struct DeadPort {
    int fd;
    uint16_t port;
    // The port is the kernel's choice here too. Without a listen call a connect to it is refused
    // at once, so tests need not wait for a timeout.
    DeadPort() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~DeadPort() { close(fd); }
};

uint32_t hostAddr(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

// What the hooks saw. They are globals because the hooks are plain function pointers, so the
// lambdas set in SetUp cannot capture the fixture.
std::vector<uint32_t> gPrompts;
int gCosCalls = 0;
int gPrimaryCalls = 0;

class SkConnTest : public ::testing::Test {
protected:
    // The globals outlive a single test and must be reset here, or counts would carry over. The
    // security mode stays at its default 0, so connections are plain unless a test changes it; the
    // hooks not set here stay null, which SkConnHooks allows.
    void SetUp() override {
        sccp_setLogger(captureLog);
        sk_setSecurityOps(&kFakeOps);
        gLog.clear();
        gUntrusted.clear();
        gLookups.clear();
        gTlsUp = false;
        gTlsTargets.clear();
        gPrompts.clear();
        gCosCalls = gPrimaryCalls = 0;
        conn.link = &link;
        conn.slots = slots;
        conn.closeRequest = closeRequest;
        conn.hooks.promptOpening = [](uint32_t a) { gPrompts.push_back(a); };
        conn.hooks.cosInfo = [](int, uint32_t, uint16_t) { ++gCosCalls; };
        conn.hooks.primaryServer = [](const SkServerSlot&) { ++gPrimaryCalls; };
    }
    // Closes whatever the test left on the channels, so a test that places a socket on the link
    // need not close it; sockets returned through an out parameter are the test's own to close.
    void TearDown() override {
        sk_setSecurityOps(nullptr);
        sccp_setLogger(nullptr);
        for (int ch = 0; ch < kSccpChannelCount; ++ch) sk_closeChannel(conn, ch);
        if (gTlsPeer >= 0) close(gTlsPeer);
        gTlsPeer = -1;
    }
    // Makes slot i a configured but unconnected server, using the address text as its name too.
    void setSlot(int i, const char* addr, uint16_t port) {
        snprintf(conn.slots[i].name, sizeof conn.slots[i].name, "%s", addr);
        conn.slots[i].address = hostAddr(addr);
        conn.slots[i].port = port;
        conn.slots[i].state = kSkSlotCandidate;
    }
    // Declared before conn, which holds pointers to the link, slots and request words. The slots
    // are zeroed, and state 0 means not configured, so a slot the test does not set counts as
    // empty.
    SccpLink link;
    SkServerSlot slots[kSkSlots] = {};
    std::atomic<uint32_t> closeRequest[kSccpChannelCount] = {};
    SkConn conn;
};

// Both servers accept, so the choice rests on slot order and not on which one answers. The peer's
// port is checked as well, to show that the returned socket really belongs to slot 0.
TEST_F(SkConnTest, MostPreferredReachableSlotWins) {
    Listener a("127.0.0.1"), b("127.0.0.2");
    setSlot(0, "127.0.0.1", a.port);
    setSlot(1, "127.0.0.2", b.port);
    int sock = -1, slot = -1;
    ASSERT_EQ(SK_GetTcpConnection(conn, 0, 2, 2, 2, &sock, &slot, 1), 1);
    EXPECT_EQ(slot, 0);
    EXPECT_TRUE(a.hasPending());
    EXPECT_EQ(gCosCalls, 1);
    EXPECT_EQ(gPrompts.size(), 1u);   // "Opening" for the first plain attempt only
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ASSERT_EQ(getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(ntohs(peer.sin_port), a.port);
    close(sock);
}

// Slot 0 refuses both of its attempts, so the less preferred slot 1 must be returned. With
// showPrompt 0 the opening prompt must stay silent even though connections are tried.
TEST_F(SkConnTest, RefusedSlotIsRetriedThenTheNextOneWins) {
    DeadPort dead;
    Listener b("127.0.0.2");
    setSlot(0, "127.0.0.1", dead.port);
    setSlot(1, "127.0.0.2", b.port);
    int sock = -1, slot = -1;
    ASSERT_EQ(SK_GetTcpConnection(conn, 0, 2, 1, 2, &sock, &slot, 0), 1);
    EXPECT_EQ(slot, 1);
    EXPECT_TRUE(gPrompts.empty());
    close(sock);
}

// The server is listening, so a missing pending connection proves that the trust-list refusal came
// before any connect.
TEST_F(SkConnTest, UntrustedServerIsNeverTried) {
    Listener a("127.0.0.3");
    setSlot(0, "127.0.0.3", a.port);
    gUntrusted.insert("127.0.0.3");
    int sock = -1, slot = -1;
    EXPECT_EQ(SK_GetTcpConnection(conn, 0, 1, 1, 2, &sock, &slot, 1), 0);
    EXPECT_EQ(gLookups.size(), 1u);   // one lookup, no second attempt in the call
    EXPECT_FALSE(a.hasPending());
    EXPECT_EQ(countLog("secReq_LookupSrvr failed...or Server not authorized(127.0.0.3:HVM)"), 1);
}

// Puts the default lookup back, which is expected to fail here with no security client answering.
// A failed lookup must stop the attempt just as a refusal does, and the reachable listener shows
// that no connect was made.
TEST_F(SkConnTest, WithoutSecurityClientNothingIsTried) {
    sk_setSecurityOps(nullptr);
    Listener a("127.0.0.1");
    setSlot(0, "127.0.0.1", a.port);
    int sock = -1, slot = -1;
    EXPECT_EQ(SK_GetTcpConnection(conn, 0, 1, 1, 2, &sock, &slot, 0), 0);
    EXPECT_FALSE(a.hasPending());
}

// The two lookups both belong to slot 0, one per attempt; the slots without an address or a port
// must not reach the trust list at all.
TEST_F(SkConnTest, NothingReachableGivesZeroAfterTheAttempts) {
    DeadPort d1;
    setSlot(0, "127.0.0.1", d1.port);
    setSlot(1, "0.0.0.0", 2000);     // no address: skipped
    setSlot(2, "127.0.0.1", 0);      // no port: skipped
    int sock = -1, slot = -1;
    EXPECT_EQ(SK_GetTcpConnection(conn, 0, 3, 1, 2, &sock, &slot, 0), 0);
    EXPECT_EQ(gLookups.size(), 2u);  // the maximum of two attempts
    EXPECT_EQ(sock, -1);
}

// Guards against a fallback to plain TCP: the listener would accept one, so it must see nothing
// after both TLS attempts fail. The TLS target is the slot's port plus 443, for example 2443 for
// port 2000.
TEST_F(SkConnTest, SecureModeWithoutProxyMakesNoPlainConnection) {
    Listener a("127.0.0.1");
    setSlot(0, "127.0.0.1", a.port);
    conn.securityMode = 1;
    int sock = -1, slot = -1;
    EXPECT_EQ(SK_GetTcpConnection(conn, 0, 1, 1, 2, &sock, &slot, 1), 0);
    EXPECT_FALSE(a.hasPending());
    EXPECT_EQ(countLog("secure SCCP connect failed!!"), 2);
    EXPECT_EQ(countLog("errDesc : <proxy refused>"), 2);
    ASSERT_EQ(gTlsTargets.size(), 2u);
    EXPECT_EQ(gTlsTargets[0], "127.0.0.1:" + std::to_string(a.port + 443));
    EXPECT_EQ(gPrompts.size(), 2u);
}

// The same slot is opened twice in security mode 2. With srstIsSecure 0 it connects plainly and
// the TLS double sees no target; with 1 it goes through the double, and the cosInfo count stays at
// the one from the plain connection.
TEST_F(SkConnTest, SrstSlotStaysPlainUnlessSrstIsSecure) {
    Listener a("127.0.0.1");
    setSlot(4, "127.0.0.1", a.port);
    conn.securityMode = 2;
    int sock = -1, slot = -1;
    ASSERT_EQ(SK_GetTcpConnection(conn, 4, 1, 1, 2, &sock, &slot, 0), 1);
    EXPECT_EQ(slot, 4);
    EXPECT_TRUE(gTlsTargets.empty());
    close(sock);
    conn.srstIsSecure = 1;
    gTlsUp = true;
    ASSERT_EQ(SK_GetTcpConnection(conn, 4, 1, 1, 2, &sock, &slot, 0), 1);
    EXPECT_EQ(gTlsTargets.size(), 1u);
    EXPECT_EQ(gCosCalls, 1);   // only the plain connection names its socket to the bridge
    EXPECT_EQ(countLog("Got secure connection (4)"), 1);
    close(sock);
}

// Passing no outSocket asks only whether a server can be reached. The call still reports 1, but
// nobody would own the socket, so it must be closed inside.
TEST_F(SkConnTest, NoSocketOutParameterClosesTheWinner) {
    Listener a("127.0.0.1");
    setSlot(0, "127.0.0.1", a.port);
    int slot = -1;
    ASSERT_EQ(SK_GetTcpConnection(conn, 0, 1, 1, 1, nullptr, &slot, 0), 1);
    int peer = accept(a.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    char c;
    EXPECT_EQ(recv(peer, &c, 1, 0), 0);   // the handset's end is closed
    close(peer);
}

// The returned bit set has bit n for channel n, so channel 1 gives 1 << 1 = 2. The second pass
// returns 0 because carrying out a request also consumes it.
TEST_F(SkConnTest, CloseRequestsAreCarriedOutByTheCloser) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    sccpSetSocket(link, 1, sv[0]);
    sk_requestClose(conn, 1);
    EXPECT_EQ(link.sockets[1], sv[0]);   // a request alone closes nothing
    EXPECT_EQ(sk_serviceCloseRequests(conn), 2u);
    EXPECT_EQ(link.sockets[1], -1);
    char c;
    EXPECT_EQ(recv(sv[1], &c, 1, 0), 0);
    EXPECT_EQ(sk_serviceCloseRequests(conn), 0u);
    close(sv[1]);
}

// Slot 0 refuses and slot 1 answers, so the new primary belongs to slot 1, whose state goes from
// standby to active while channel 1 is emptied.
TEST_F(SkConnTest, FailoverWithoutStandbyConnectsAfreshAndPlacesThePrimary) {
    Listener b("127.0.0.2");
    DeadPort dead;
    setSlot(0, "127.0.0.1", dead.port);
    setSlot(1, "127.0.0.2", b.port);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    sccpSetSocket(link, 1, sv[0]);   // an unconnected standby socket is dropped
    conn.slots[1].state = kSkSlotStandby;
    ASSERT_EQ(SK_FailoverToStandby(conn), 1);
    EXPECT_GE(link.sockets[0], 0);
    EXPECT_EQ(link.sockets[1], -1);
    EXPECT_EQ(conn.slots[1].state, kSkSlotActive);
    EXPECT_EQ(sk_activeSlot(conn), 1);
    EXPECT_EQ(gPrimaryCalls, 1);
    // Only the far end is left to close: the failover has dropped sv[0], and TearDown closes the
    // new primary on channel 0.
    close(sv[1]);
}

// The untrusted address ends the attempt at the lookup. A failed failover must leave channel 0
// empty and no slot active.
TEST_F(SkConnTest, FailoverWithNothingReachableGivesZero) {
    DeadPort dead;
    setSlot(0, "127.0.0.1", dead.port);
    sk_setSecurityOps(&kFakeOps);
    gUntrusted.insert("127.0.0.1");
    EXPECT_EQ(SK_FailoverToStandby(conn), 0);
    EXPECT_EQ(link.sockets[0], -1);
    EXPECT_EQ(sk_activeSlot(conn), -1);
}

// A socket goes on a channel only while the channel is empty, and a close request about an
// earlier connection of a channel leaves the newer one alone.
TEST_F(SkConnTest, PlacementsAndCloseRequestsActOnlyOnTheConnectionTheyMean) {
    // Names two pairs so that the channel can hold first one connection and then another; the far
    // ends stay with the test until its end.
    int sv[2], other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    ASSERT_EQ(sccpPlaceSocket(link, 1, sv[0]), 1);
    EXPECT_EQ(sccpPlaceSocket(link, 1, other[0]), 0) << "a taken channel was given a second socket";
    EXPECT_EQ(link.sockets[1].load(), sv[0]);

    // Seen by an actor, then replaced (closed by the receive thread, a new one placed).
    const uint32_t seen = sccpGeneration(link, 1);
    // Closing and placing again gives the channel a new generation, so the value in seen now
    // refers to a connection that is gone.
    EXPECT_EQ(sk_closeChannel(conn, 1), 1);
    ASSERT_EQ(sccpPlaceSocket(link, 1, other[0]), 1);
    sk_requestCloseOf(conn, 1, seen);
    EXPECT_EQ(sk_serviceCloseRequests(conn), 0u);
    EXPECT_EQ(link.sockets[1].load(), other[0]) << "a stale close request closed the new connection";

    // The same request with the current generation does close the socket, which shows that the
    // earlier one was ignored for its generation alone.
    sk_requestCloseOf(conn, 1, sccpGeneration(link, 1));
    EXPECT_EQ(sk_serviceCloseRequests(conn), 1u << 1);
    EXPECT_EQ(link.sockets[1].load(), -1);

    // A move needs a socket on one side and an empty channel on the other.
    int third[2];
    // The second move fails because channel 2 is already empty and channel 1 is taken; the socket
    // moved first must stay where it is.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, third), 0);
    ASSERT_EQ(sccpPlaceSocket(link, 2, third[0]), 1);
    EXPECT_EQ(sccpMoveSocket(link, 2, 1), 1);
    EXPECT_EQ(link.sockets[1].load(), third[0]);
    EXPECT_EQ(link.sockets[2].load(), -1);
    EXPECT_EQ(sccpMoveSocket(link, 2, 1), 0);
    sk_closeChannel(conn, 1);
    for (int fd : {sv[1], other[1], third[1]})
        close(fd);
}

}  // namespace
