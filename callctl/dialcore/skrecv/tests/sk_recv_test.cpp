// The receive thread against a call server on loopback, on the virtual clock: it connects,
// registers (the station alarm first), and posts the keep-alives at the interval the register acknowledge set.
#include "dialcore_test_util.h"
#include "sk_vclock.h"

#include "sk_recv.h"

#include "cfg_record.h"
#include "mosk_status.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

bool DialcoreTest::gFolders = false;

namespace {

uint16_t gPort = 0;

int trusted(const char*, uint32_t) { return 0; }
int noTls(uint32_t, const char*, int, uint32_t, uint8_t) { return -1; }
const SkSecurityOps kOps = {trusted, noTls};

bool readFrame(int fd, uint32_t& id, uint32_t timeoutMs) {
    if (!SkVirtualClock::waitReadable(fd, timeoutMs)) return false;
    uint32_t head[3];
    if (recv(fd, head, sizeof head, MSG_WAITALL) != sizeof head) return false;
    id = head[2];
    // The rest is drained through a fixed buffer (a vector sized from the
    // frame trips a false -Wfree-nonheap-object of GCC 12 for ARM).
    uint8_t rest[512];
    for (size_t left = head[0] > 4 ? head[0] - 4 : 0; left > 0;) {
        const size_t n = left < sizeof rest ? left : sizeof rest;
        if (recv(fd, rest, n, MSG_WAITALL) != static_cast<ssize_t>(n))
            return false;
        left -= n;
    }
    return true;
}

void sendRegisterAck(int fd, uint32_t keepAlive) {
    uint8_t frame[8 + 4 + 20] = {};
    uint32_t len = 4 + 20, id = 0x81;
    memcpy(frame, &len, 4);
    memcpy(frame + 8, &id, 4);
    memcpy(frame + 12, &keepAlive, 4);
    memcpy(frame + 16, "M/D/Y", 5);
    memcpy(frame + 24, &keepAlive, 4);
    frame[28] = 17;
    ASSERT_EQ(send(fd, frame, sizeof frame, 0), static_cast<ssize_t>(sizeof frame));
}

class RecvThread : public DialcoreTest {
protected:
    void SetUp() override {
        DialcoreTest::SetUp();
        SkVirtualClock::install();
    }
    void TearDown() override {
        SK_StopThreads(st);
        SkVirtualClock::release();
        if (recv.joinable()) recv.join();
        if (cfd >= 0) close(cfd);
        if (lfd >= 0) close(lfd);
        SkVirtualClock::uninstall();
        sk_setSecurityOps(nullptr);
        DialcoreTest::TearDown();
    }
    std::thread recv;
    int lfd = -1, cfd = -1;
};

TEST_F(RecvThread, ConnectsRegistersAndPostsKeepAlivesAtTheAckedInterval) {
    lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    socklen_t len = sizeof sa;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
    gPort = ntohs(sa.sin_port);

    gSkSettings.getSecurity = [](SecuritySettings* o) { *o = SecuritySettings{}; return 1; };
    gSkSettings.getSccp = [](SCCPSettings* o) {
        *o = SCCPSettings{};
        o->HalvaneIP[0][0] = 127;
        o->HalvaneIP[0][3] = 1;
        o->HalvaneRemotePort[0] = gPort;
        o->SRSTReferenceOption = 1;
        return 1;
    };
    gSkSettings.getStatus = [](StatusInfo* o) { *o = StatusInfo{}; return 1; };
    gSkSettings.getNetwork = [](NetworkSettings* o) { *o = NetworkSettings{}; return 0; };
    sk_setSecurityOps(&kOps);
    // Real sends on this station.
    st->link.send = nullptr;
    st->link.clock = nullptr;
    st->link.wlanHold = noHold;
    st->link.sockets[0] = st->link.sockets[1] = -1;
    gSk.clockNotSet = 0;

    SkVirtualClock::expectThread();
    recv = std::thread(TcpRecvMSG, st);
    ASSERT_TRUE(SkVirtualClock::waitReadable(lfd, 20000));
    cfd = accept(lfd, nullptr, nullptr);
    // The station alarm, then (100 ms later) the register.
    uint32_t id = 0xFFFF;
    ASSERT_TRUE(readFrame(cfd, id, 5000));
    EXPECT_EQ(id, static_cast<uint32_t>(SCCP_ALARM));
    const double alarmAt = SkVirtualClock::seconds();
    ASSERT_TRUE(readFrame(cfd, id, 5000));
    EXPECT_EQ(id, static_cast<uint32_t>(SCCP_REGISTER));
    EXPECT_GE(SkVirtualClock::seconds() - alarmAt, 0.1);
    EXPECT_EQ(st->slots[0].state, static_cast<uint32_t>(SK_SLOT_ACTIVE));
    constexpr uint32_t kAcked = 3;
    sendRegisterAck(cfd, kAcked);
    // The server keeps talking (a keep-alive acknowledge every 250 ms, from a whole second
    // on), so the thread looks at its clock four times a second and the spacing of its
    // keep-alives is the acknowledged interval itself, not the 2 s select tick.
    SkVirtualClock::sleepMs(static_cast<uint32_t>(1000 - SkVirtualClock::nowMs() % 1000));
    std::vector<double> posts;   // virtual seconds of each keep-alive post
    const uint32_t kaAck[3] = {4, 0, SCCP_KEEPALIVE_ACK};
    for (int tick = 0; tick < 4 * 30 && posts.size() < 4; ++tick) {
        ASSERT_EQ(send(cfd, kaAck, sizeof kaAck, 0), static_cast<ssize_t>(sizeof kaAck));
        // Keep-alives are posts of kind 7 to the internal queue; each is seen at the virtual
        // time it was posted, since time stands still while this thread still looks.
        SkVirtualClock::waitFor(250, [&] {
            FifoRecord* r = nullptr;
            while (fifoRead(gSk.cpQueue, &r, 0) == 0) {
                if ((r->kind & ~SK_OWN_POST & 0xFFFFu) == SK_EV_KEEPALIVE)
                    posts.push_back(SkVirtualClock::seconds());
                evqMsgFree(r);
            }
            return false;
        });
    }
    ASSERT_EQ(posts.size(), 4u);
    for (size_t i = 1; i < posts.size(); ++i)
        EXPECT_NEAR(posts[i] - posts[i - 1], kAcked, 0.25) << "keep-alive " << i;
    EXPECT_EQ(SIG3_getRegisterOk(), 1u);
    EXPECT_EQ(st->keepAliveInterval, kAcked);
}

}  // namespace
