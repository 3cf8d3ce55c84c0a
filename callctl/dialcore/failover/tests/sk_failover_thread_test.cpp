// Fail-over with the receive thread, the reconnect loop and the dispatcher running against call
// servers on loopback: the standby takes over a lost primary (unless a connected call is kept
// through the loss), and the handset falls back to the first server once it is back and grants
// the token. Every wait is on the virtual clock, so the times are the handset's own, whatever the
// machine's speed; each case stops the threads it started.
#include "dialcore_test_util.h"
#include "sk_vclock.h"

#include "dialcore_hooks.h"
#include "sk_recv.h"

#include "cfg_record.h"
#include "mosk_sig3.h"
#include "mosk_status.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

bool DialcoreTest::gFolders = false;

namespace {

using VClock = SkVirtualClock;

uint16_t gPorts[3];
bool gWithSrst = false;
bool gThreeServers = false;

int trusted(const char*, uint32_t) { return 0; }
int noTls(uint32_t, const char*, int, uint32_t, uint8_t) { return -1; }
const SkSecurityOps kOps = {trusted, noTls};

struct Server {
    int listenFd = -1;
    // A socket bound to the port while the server is down, so that no other test (or a
    // connect's local port) takes the port before the server listens on it again.
    int reserveFd = -1;
    uint16_t port = 0;
    // Listens on a port of its own (port 0) or again on the one it had.
    void open() {
        if (reserveFd >= 0) {
            listenFd = reserveFd;
            reserveFd = -1;
            ASSERT_EQ(listen(listenFd, 4), 0);
            return;
        }
        listenFd = boundSocket(0);
        ASSERT_GE(listenFd, 0);
        ASSERT_EQ(listen(listenFd, 4), 0);
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    // Stops listening: connects are refused until it opens again. The reserve is bound
    // beside the listener before the listener closes, so the port is never free.
    void down() {
        reserveFd = boundSocket(port);
        ASSERT_GE(reserveFd, 0);
        close(listenFd);
        listenFd = -1;
    }
    void closeAll() {
        if (listenFd >= 0)
            close(listenFd);
        if (reserveFd >= 0)
            close(reserveFd);
        listenFd = reserveFd = -1;
    }
    static int boundSocket(uint16_t p) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return -1;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(p);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    int accept(int timeoutMs) const {
        if (!VClock::waitReadable(listenFd, static_cast<uint32_t>(timeoutMs)))
            return -1;
        return ::accept(listenFd, nullptr, nullptr);
    }
};

// Reads frames until one with the id comes (others, such as keep-alives, are answered or
// skipped); false when the time runs out or the connection ends.
bool awaitId(int fd, uint32_t want, int timeoutMs, std::vector<uint8_t>* body = nullptr,
             bool answerKeepAlives = true) {
    const uint64_t until = VClock::nowMs() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
        const uint64_t now = VClock::nowMs();
        if (now >= until || !VClock::waitReadable(fd, static_cast<uint32_t>(until - now)))
            return false;
        uint32_t head[3];
        const ssize_t got = recv(fd, head, sizeof head, MSG_WAITALL);
        if (got != sizeof head) {
            printf("connection %d: read %zd (%s)\n", fd, got, got < 0 ? strerror(errno) : "end");
            return false;
        }
        std::vector<uint8_t> rest(head[0] > 4 ? head[0] - 4 : 0);
        if (!rest.empty() &&
            recv(fd, rest.data(), rest.size(), MSG_WAITALL) != static_cast<ssize_t>(rest.size()))
            return false;
        if (head[2] == SCCP_KEEPALIVE && answerKeepAlives) {
            const uint32_t ack[3] = {4, 0, SCCP_KEEPALIVE_ACK};
            send(fd, ack, sizeof ack, MSG_NOSIGNAL);
        }
        if (head[2] == want) {
            if (body)
                *body = rest;
            return true;
        }
    }
}

// Reads and drops what comes until the peer closes: true when it did within the time.
bool endsWithin(int fd, int timeoutMs) {
    const uint64_t until = VClock::nowMs() + static_cast<uint64_t>(timeoutMs);
    char buf[512];
    while (VClock::nowMs() < until) {
        if (!VClock::waitReadable(fd, 100))
            continue;
        if (recv(fd, buf, sizeof buf, 0) <= 0)
            return true;
    }
    return false;
}

void sendMsg(int fd, uint32_t id, const std::vector<uint8_t>& body = {}) {
    std::vector<uint8_t> frame(12 + body.size());
    const uint32_t len = static_cast<uint32_t>(4 + body.size());
    memcpy(frame.data(), &len, 4);
    memset(frame.data() + 4, 0, 4);
    memcpy(frame.data() + 8, &id, 4);
    if (!body.empty())
        memcpy(frame.data() + 12, body.data(), body.size());
    ASSERT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
}

void sendRegisterAck(int fd, uint32_t keepAlive) {
    std::vector<uint8_t> b(20, 0);
    memcpy(b.data(), &keepAlive, 4);
    memcpy(b.data() + 4, "M/D/Y", 5);
    memcpy(b.data() + 12, &keepAlive, 4);
    b[16] = 17;
    sendMsg(fd, SCCP_REGISTER_ACK, b);
}

double seconds(double from) { return VClock::seconds() - from; }

// The primary goes away in each of three ways; the register must come over the standby
// connection within the supervision limit (3 x 1 s + 10 s when silent) and a margin.
void closeFd(int& fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

void lose(int& fd, const char* how) {
    if (strcmp(how, "reset") == 0) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        closeFd(fd);
    } else if (strcmp(how, "close") == 0) {
        closeFd(fd);
    }
    if (strcmp(how, "stops reading") == 0) {
        // The server sends capabilities requests as long as its socket takes them and reads
        // nothing more: the handset's answers fill the buffers.
        const uint32_t req[3] = {4, 0, SCCP_CAPABILITIES_REQ};
        std::vector<uint32_t> burst;
        for (int i = 0; i < 4096; ++i)
            burst.insert(burst.end(), req, req + 3);
        while (send(fd, burst.data(), burst.size() * 4, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
    }
    // "silent": the server keeps the connection and answers nothing more.
}

class FailoverThreads : public DialcoreTest {
protected:
    void SetUp() override {
        DialcoreTest::SetUp();
        VClock::install();
        if (getenv("FAILOVER_TRACE"))
            sccp_setLogger([](int, const char* fmt, va_list ap) {
                fprintf(stderr, "%.3f ", VClock::seconds());
                vfprintf(stderr, fmt, ap);
            });
        for (int i = 0; i < 3; ++i) {
            servers[i].open();
            gPorts[i] = servers[i].port;
        }
        gWithSrst = withSrst();
        gThreeServers = threeServers();
        gSkSettings.getSecurity = [](SecuritySettings* o) { *o = SecuritySettings{}; return 1; };
        gSkSettings.getSccp = [](SCCPSettings* o) {
            *o = SCCPSettings{};
            for (int i = 0; i < (gThreeServers ? 3 : 2); ++i) {
                o->HalvaneIP[i][0] = 127;
                o->HalvaneIP[i][3] = 1;
                o->HalvaneRemotePort[i] = gPorts[i];
            }
            o->SRSTReferenceOption = 1;
            if (gWithSrst) {
                o->SRSTReferenceOption = 2;
                o->SRSTReferenceIP[0] = 127;
                o->SRSTReferenceIP[3] = 1;
                o->SRSTReferencePort = gPorts[2];
            }
            return 1;
        };
        gSkSettings.getStatus = [](StatusInfo* o) { *o = StatusInfo{}; return 1; };
        gSkSettings.getNetwork = [](NetworkSettings* o) { *o = NetworkSettings{}; return 0; };
        sk_setSecurityOps(&kOps);
        st->link.send = nullptr;
        st->link.clock = nullptr;
        st->link.wlanHold = noHold;
        st->link.sockets[0] = st->link.sockets[1] = st->link.sockets[2] = -1;
        gSk.clockNotSet = 0;
        const uint8_t ipUp = 1;   // the fall-back waits while the IP connection is down
        setGNetutilVarVal(1, 4, &ipUp);
        gSk.reconnQueue = fifoCreate(SK_RECONNQUEUE, 0);
        ASSERT_NE(gSk.reconnQueue, nullptr);
        SK_CreateTimers(st);
        SK_InstallConnections();
        beforeStart();
        VClock::expectThread();
        threads.emplace_back(SK_CPDispatcher, st);
        // The receive thread wakes the reconnect loop only while it waits on its queue.
        VClock::expectThread();
        threads.emplace_back(SK_ReconnectTcp, st);
        VClock::sleepMs(50);   // into its read
        VClock::expectThread();
        threads.emplace_back(TcpRecvMSG, st);
    }
    void TearDown() override {
        SK_StopThreads(st);
        VClock::release();
        for (auto& t : threads)
            t.join();
        closeFd(primary);
        closeFd(standby);
        for (auto& s : servers)
            s.closeAll();
        VClock::uninstall();
        sk_setSecurityOps(nullptr);
        sccp_setLogger(nullptr);
        DialcoreTest::TearDown();
    }
    // The server end of the handset's socket on a channel: the handset's first connect tries
    // every slot at once, so a server's backlog may also hold connections it gave up.
    // While it waits, the server on `live` answers the handset's keep-alives.
    int serverEnd(Server& server, int channel, int timeoutMs, int live = -1) {
        const uint64_t until = VClock::nowMs() + static_cast<uint64_t>(timeoutMs);
        sockaddr_in mine{};
        for (;;) {
            const int s = st->link.sockets[channel];
            socklen_t len = sizeof mine;
            if (s >= 0 && getsockname(s, reinterpret_cast<sockaddr*>(&mine), &len) == 0)
                break;
            if (VClock::nowMs() > until)
                return -1;
            pump(live, 250);
        }
        for (;;) {
            const int fd = server.accept(200);
            if (fd >= 0) {
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
                if (peer.sin_port == mine.sin_port)
                    return fd;
                close(fd);
            }
            if (VClock::nowMs() > until)
                return -1;
            pump(live, 250);
        }
    }
    static void pump(int fd, int ms) {
        if (fd >= 0)
            awaitId(fd, 0xFFFFFFFFu, ms);
        else
            VClock::sleepMs(static_cast<uint32_t>(ms));
    }
    // Registers on server 0 and waits for the standby connection to server 1.
    void registerWithStandby(uint32_t keepAlive) {
        primary = serverEnd(servers[0], 0, 20000);
        ASSERT_GE(primary, 0);
        ASSERT_TRUE(awaitId(primary, SCCP_REGISTER, 5000));
        sendRegisterAck(primary, keepAlive);
        const double until = VClock::seconds() + 30;
        while (st->slots[1].state != kSkSlotStandby && VClock::seconds() < until)
            pump(primary, 250);
        ASSERT_EQ(st->slots[1].state, kSkSlotStandby);
        standby = serverEnd(servers[1], 1, 5000, primary);
        ASSERT_GE(standby, 0) << "no standby connection";
    }
    void failoverCase(const char* how, int boundSeconds);
    void fallbackCase(bool callUpAtGrant);
    virtual bool withSrst() const { return false; }
    virtual bool threeServers() const { return false; }
    virtual void beforeStart() {}
    Server servers[3];
    int primary = -1, standby = -1;
    std::vector<std::thread> threads;
};

void FailoverThreads::failoverCase(const char* how, int boundSeconds) {
    FailoverThreads& t = *this;
    t.registerWithStandby(1);
    const double lost = VClock::seconds();
    lose(t.primary, how);
    // A silent primary is never read again: only its keep-alives would show on it.
    ASSERT_TRUE(awaitId(t.standby, SCCP_REGISTER, boundSeconds * 1000))
        << "no register on the standby after the primary's " << how;
    const double took = seconds(lost);
    printf("fail-over after %s: registered on the standby after %.2f s (bound %d s)\n", how, took,
           boundSeconds);
    EXPECT_EQ(t.st->slots[1].state, kSkSlotActive);
    EXPECT_EQ(t.st->slots[0].state, kSkSlotLost);
}

TEST_F(FailoverThreads, StandbyTakesOverAClosedPrimary) {
    failoverCase("close", 2 + 5);
}

TEST_F(FailoverThreads, StandbyTakesOverAResetPrimary) {
    failoverCase("reset", 2 + 5);
}

TEST_F(FailoverThreads, StandbyTakesOverASilentPrimary) {
    failoverCase("silent", 3 * 1 + 10 + 2 + 5);
}

// A primary that stops reading: the handset's send waits at most its deadline and the
// connection is lost then, within the supervision limit, as for a silent one.
TEST_F(FailoverThreads, StandbyTakesOverAPrimaryThatStopsReading) {
    static std::atomic<int> timedOut{0};
    timedOut = 0;
    sccp_setLogger([](int, const char* fmt, va_list) {
        if (strncmp(fmt, "SCCP send timed out", 19) == 0)
            ++timedOut;
    });
    failoverCase("stops reading", 3 * 1 + 10 + 2 + 5);
    EXPECT_GE(timedOut.load(), 1) << "the loss did not come from the send's deadline";
}

void FailoverThreads::fallbackCase(bool callUpAtGrant) {
    registerWithStandby(1);
    // Server 0 goes; the handset moves to server 1.
    closeFd(primary);
    ASSERT_TRUE(awaitId(standby, SCCP_REGISTER, 7000));
    sendRegisterAck(standby, 1);
    const double back = VClock::seconds();
    // Server 0 is back (it kept listening): the reconnect pass connects it as the temporary
    // connection within its longest wait (20 s) and the 2 s after each attempt, and asks it for a
    // token.
    int tempFd = serverEnd(servers[0], 2, (20 + 2 + 10) * 1000, standby);
    ASSERT_GE(tempFd, 0) << "server 0 not connected again";
    ASSERT_TRUE(awaitId(tempFd, SCCP_REGISTER_TOKEN_REQ, 5000));
    printf("fall-back: token request %.2f s after server 0 was back\n", seconds(back));
    if (callUpAtGrant)
        putCall(0, 0x51, 1, kSkCallConnected, 1);
    sendMsg(tempFd, SCCP_REGISTER_TOKEN_ACK);
    if (callUpAtGrant) {
        // A call is up: the fall-back waits, looked at again every 2 s, until the call is idle.
        ASSERT_FALSE(awaitId(standby, SCCP_UNREGISTER, 5000)) << "fell back during a call";
        putCall(0, 0x51, 1, kSkCallIdle, 1);
    }
    // Granted: the handset unregisters from server 1 ...
    ASSERT_TRUE(awaitId(standby, SCCP_UNREGISTER, 5000));
    sendMsg(standby, SCCP_UNREGISTER_ACK, std::vector<uint8_t>(4, 0));
    // ... and registers over the temporary connection.
    ASSERT_TRUE(awaitId(tempFd, SCCP_REGISTER, 5000));
    printf("fall-back: registered on server 0 %.2f s after it was back\n", seconds(back));
    EXPECT_EQ(st->slots[0].state, kSkSlotActive);
}

TEST_F(FailoverThreads, AFrameHalfReadOnTheStandbyIsFinishedWhenItBecomesThePrimary) {
    registerWithStandby(1);
    // The standby's keep-alive acknowledge comes in two parts; the primary is lost between them.
    const uint32_t ack[3] = {4, 0, SCCP_KEEPALIVE_ACK};
    ASSERT_EQ(send(standby, ack, 8, MSG_NOSIGNAL), 8);
    VClock::sleepMs(300);   // read by the handset
    closeFd(primary);
    // Nothing else may go out on the standby before the rest of the frame.
    ASSERT_TRUE(awaitId(standby, SCCP_REGISTER, 7000, nullptr, false));
    ASSERT_EQ(send(standby, &ack[2], 4, MSG_NOSIGNAL), 4);
    sendRegisterAck(standby, 1);
    const double until = VClock::seconds() + 5;
    while (!SK_IsRegistered() && VClock::seconds() < until)
        pump(standby, 250);
    EXPECT_TRUE(SK_IsRegistered()) << "the register acknowledge was read as part of another frame";
}

TEST_F(FailoverThreads, FallsBackToTheFirstServerOnceItGrantsTheToken) {
    fallbackCase(false);
}

TEST_F(FailoverThreads, AGrantDuringACallFallsBackOnceTheCallIsIdle) {
    fallbackCase(true);
}

TEST_F(FailoverThreads, KeepsAConnectedCallThroughTheLossUntilTheUserEndsIt) {
    registerWithStandby(1);
    putCall(0, 0x51, 1, kSkCallConnected, 1);
    closeFd(primary);
    // The call's media goes on: no fail-over while it lasts, and the standby is kept alive.
    VClock::waitFor(10000, [&] { return st->callPreservation == 1; });
    ASSERT_EQ(st->callPreservation, 1u) << "the connected call was not kept";
    EXPECT_EQ(st->initialScreen, 0u);
    ASSERT_TRUE(awaitId(standby, SCCP_KEEPALIVE, 5000)) << "the standby was not kept alive";
    ASSERT_FALSE(awaitId(standby, SCCP_REGISTER, 4000)) << "failed over during the call";
    EXPECT_EQ(SK_FocusCallState(st), kSkCallConnected) << "the connected call was changed";
    // The user ends the call: the screen returns to its first state and the standby takes over.
    const double ended = VClock::seconds();
    st->callPreservation = 2;
    ASSERT_TRUE(awaitId(standby, SCCP_REGISTER, (2 + 2 + 5) * 1000))
        << "no fail-over after the call ended";
    printf("call kept through the loss: registered on the standby %.2f s after it ended\n",
           seconds(ended));
    EXPECT_EQ(st->callPreservation, 0u);
    EXPECT_FALSE(SK_CallInProgress(st->calls)) << "the call was not cleared";
    EXPECT_EQ(st->slots[1].state, kSkSlotActive);
}

TEST_F(FailoverThreads, ACallNotConnectedIsEndedAtTheLoss) {
    registerWithStandby(1);
    putCall(0, 0x51, 1, SK_CS_RINGOUT, 1);
    closeFd(primary);
    ASSERT_TRUE(awaitId(standby, SCCP_REGISTER, 7000)) << "no fail-over";
    EXPECT_EQ(st->callPreservation, 0u);
    EXPECT_FALSE(SK_CallInProgress(st->calls)) << "the call was not ended";
}

// Three servers, the second down at first: the third becomes the standby, and once the second is
// back it replaces the third as the standby; the first stays the primary.
class FailoverThreeServers : public FailoverThreads {
protected:
    bool threeServers() const override { return true; }
    void beforeStart() override { servers[1].down(); }
};

TEST_F(FailoverThreeServers, ABetterServerBackReplacesTheStandby) {
    primary = serverEnd(servers[0], 0, 20000);
    ASSERT_GE(primary, 0);
    ASSERT_TRUE(awaitId(primary, SCCP_REGISTER, 5000));
    sendRegisterAck(primary, 1);
    double until = VClock::seconds() + 30;
    while (st->slots[2].state != kSkSlotStandby && VClock::seconds() < until)
        pump(primary, 250);
    ASSERT_EQ(st->slots[2].state, kSkSlotStandby);
    const int third = serverEnd(servers[2], 1, 5000, primary);
    ASSERT_GE(third, 0);
    EXPECT_EQ(SK_IsPreferredPair(st), 0);
    servers[1].open();
    const double back = VClock::seconds();
    // The next pass comes within its longest wait (20 s) and the 2 s after each attempt.
    until = VClock::seconds() + 20 + 2 * 3 + 10;
    while (st->slots[1].state != kSkSlotStandby && VClock::seconds() < until) {
        pump(primary, 250);
        pump(third, 50);
    }
    ASSERT_EQ(st->slots[1].state, kSkSlotStandby) << "the second server did not become the standby";
    printf("the second server back: the standby after %.2f s (bound %d s)\n", seconds(back),
           20 + 2 * 3 + 10);
    const int second = serverEnd(servers[1], 1, 5000, primary);
    ASSERT_GE(second, 0);
    EXPECT_EQ(st->slots[2].state, kSkSlotCandidate);
    EXPECT_EQ(st->slots[0].state, kSkSlotActive);
    EXPECT_EQ(SK_IsPreferredPair(st), 1);
    // The old standby's connection is closed; the new one is kept alive and not registered with.
    EXPECT_TRUE(endsWithin(third, 5000)) << "the old standby's connection was kept";
    ASSERT_TRUE(awaitId(second, SCCP_KEEPALIVE, 5000));
}

// A temporary connection that is no longer better than the active, as a reconnect pass finds
// it: kept as the standby when it is better than the standby (or there is none), else closed;
// a temporary slot without its connection goes back to a candidate.
struct TempCase {
    const char* what;
    bool serverUp[3];       // servers 1 and 2 listening at the start (server 0 always)
    int tempSlot;
    bool connected;         // the temporary slot has its connection
    int standbyAtStart;     // slot, or -1
    uint32_t tempEnd;       // the temporary slot's state at the end
    int standbyAtEnd;       // slot, or -1
};

void PrintTo(const TempCase& c, std::ostream* os) { *os << c.what; }

class TemporarySlot : public FailoverThreads, public ::testing::WithParamInterface<TempCase> {
protected:
    bool threeServers() const override { return true; }
    void beforeStart() override {
        for (int i = 1; i < 3; ++i)
            if (!GetParam().serverUp[i])
                servers[i].down();
    }
};

TEST_P(TemporarySlot, ALesserTemporaryBecomesTheStandbyOrIsClosed) {
    const TempCase& k = GetParam();
    primary = serverEnd(servers[0], 0, 20000);
    ASSERT_GE(primary, 0);
    ASSERT_TRUE(awaitId(primary, SCCP_REGISTER, 5000));
    sendRegisterAck(primary, 1);
    if (k.standbyAtStart >= 0) {
        const double until = VClock::seconds() + 30;
        while (st->slots[k.standbyAtStart].state != kSkSlotStandby && VClock::seconds() < until)
            pump(primary, 250);
        ASSERT_EQ(st->slots[k.standbyAtStart].state, kSkSlotStandby);
        standby = serverEnd(servers[k.standbyAtStart], 1, 5000, primary);
        ASSERT_GE(standby, 0);
    } else {
        pump(primary, 3000);
        ASSERT_EQ(sk_standbySlot(SK_ConnOf(st)), -1);
    }
    // The temporary slot, with the handset's end of a connection on the temporary channel.
    int sv[2] = {-1, -1};
    if (k.connected) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(sccpPlaceSocket(st->link, 2, sv[0]), 1);
    }
    st->slots[k.tempSlot].state = kSkSlotTemp;
    const double placed = VClock::seconds();
    SK_WakeReconnect();
    // The next pass comes within its longest wait (20 s) and the 2 s after each attempt.
    const int bound = 20 + 2 * 3 + 10;
    const double until = placed + bound;
    while (st->slots[k.tempSlot].state == kSkSlotTemp && VClock::seconds() < until)
        pump(primary, 250);
    if (k.tempEnd == kSkSlotStandby)
        VClock::waitFor(5000, [&] { return st->link.sockets[1] == sv[0]; });
    else if (k.connected)
        VClock::waitFor(5000, [&] { return st->link.sockets[2] < 0; });
    printf("%s: settled after %.2f s (bound %d s)\n", k.what, seconds(placed), bound);
    EXPECT_EQ(st->slots[k.tempSlot].state, k.tempEnd) << k.what;
    EXPECT_EQ(sk_standbySlot(SK_ConnOf(st)), k.standbyAtEnd) << k.what;
    EXPECT_EQ(st->slots[0].state, kSkSlotActive);
    EXPECT_EQ(st->link.sockets[2], -1) << k.what;
    if (k.tempEnd == kSkSlotStandby) {
        EXPECT_EQ(st->link.sockets[1], sv[0]) << "the temporary connection is the standby";
        if (k.standbyAtStart >= 0) {
            EXPECT_TRUE(endsWithin(standby, 5000)) << "the old standby was kept";
            EXPECT_EQ(st->slots[k.standbyAtStart].state, kSkSlotCandidate);
        }
        // It is kept alive as the standby, and not registered with.
        ASSERT_TRUE(awaitId(sv[1], SCCP_KEEPALIVE, 5000, nullptr, false)) << k.what;
    } else if (k.connected) {
        EXPECT_TRUE(endsWithin(sv[1], 5000)) << "the lesser temporary connection was kept";
    }
    if (sv[1] >= 0)
        close(sv[1]);
}

std::string tempCaseName(const ::testing::TestParamInfo<TempCase>& info) {
    static const char* const kNames[] = {"ConnectedNoStandby", "ConnectedBetterThanStandby",
                                         "ConnectedLessThanBoth", "NotConnected"};
    return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(
    Branches, TemporarySlot,
    ::testing::Values(
        TempCase{"connected, no standby", {true, false, false}, 1, true, -1, kSkSlotStandby, 1},
        TempCase{"connected, better than the standby", {true, false, true}, 1, true, 2,
                 kSkSlotStandby, 1},
        TempCase{"connected, less preferred than both", {true, true, false}, 2, true, 1,
                 kSkSlotCandidate, 1},
        TempCase{"not connected", {true, false, true}, 1, false, 2, kSkSlotCandidate, 2}),
    tempCaseName);

class FailoverToSrst : public FailoverThreads {
protected:
    bool withSrst() const override { return true; }
};

TEST_F(FailoverToSrst, RegistersWithTheSrstWhenBothServersAreGone) {
    registerWithStandby(1);
    // Both servers go for good: nothing listens any more.
    servers[0].down();
    servers[1].down();
    closeFd(standby);
    const double lost = VClock::seconds();
    closeFd(primary);
    VClock::waitFor(30000, [&] { return st->slots[kSkSrstSlot].state == kSkSlotActive; });
    const int srst = serverEnd(servers[2], 0, 5000);
    ASSERT_GE(srst, 0) << "no connection to the SRST";
    ASSERT_TRUE(awaitId(srst, SCCP_REGISTER, 5000));
    printf("fail-over to the SRST: register %.2f s after both servers were gone (bound 30 s)\n",
           seconds(lost));
    EXPECT_EQ(st->slots[kSkSrstSlot].state, kSkSlotActive);
    EXPECT_EQ(st->srstFlag, 1u);
}

}  // namespace
