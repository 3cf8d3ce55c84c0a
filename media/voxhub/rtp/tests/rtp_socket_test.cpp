// Media sockets, ports and the RTP thread on loopback: port choice, the shared
// unicast socket, TOS, the DSCP peek, read errors and the thread's delivery.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <thread>

#include "mosk_misc.h"
#include "rtp_test_util.h"
#include "vx_frame.h"

using namespace rtptest;

namespace {

int gRecvErrno;  // non-zero: the next reads fail with it
std::vector<std::array<uint32_t, 4>> gEvents;

class RtpSockets : public RtpFixture {
protected:
    void tune(RtpEnv& e) override {
        gRecvErrno = 0;
        gEvents.clear();
        e.recvFrom = [](int s, void* b, size_t n, int f, sockaddr* from, socklen_t* l) -> ssize_t {
            if (gRecvErrno != 0) {
                errno = gRecvErrno;
                return -1;
            }
            return recvfrom(s, b, n, f, from, l);
        };
        e.asyncEvent = [](uint32_t k, uint32_t a, uint32_t b, uint32_t c) {
            gEvents.push_back({k, a, b, c});
            return 0;
        };
    }
    void SetUp() override {
        RtpFixture::SetUp();
        char tmpl[] = "/tmp/rtp-sock-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        rtpSetControlPath((dir + "/ctl").c_str());
        rtpSetErrorFile((dir + "/rtp_errors").c_str());
    }
    void TearDown() override {
        rtpThreadStop();
        RtpFixture::TearDown();
        rtpSetControlPath(nullptr);
        rtpSetErrorFile(nullptr);
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cleanup";
    }
    static uint16_t boundPort(int s) {
        sockaddr_in a{};
        socklen_t l = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
        return ntohs(a.sin_port);
    }
    static uint16_t freePort() {
        const int s = udpOpenBind(htonl(INADDR_LOOPBACK), 0);
        const uint16_t p = boundPort(s);
        close(s);
        return p;
    }
    std::string dir;
};

TEST_F(RtpSockets, AssignedPortsFollowTheRangeAndAreBounded) {
    // Defaults: even ports in 16384..32766 that are not in the table.
    for (long clk : {0L, 1L, 0x3FFFL, 0xFFFFL, 12345L}) {
        gPortClock = clk;
        const int p = RTPAssignPort();
        EXPECT_GE(p, 16384);
        EXPECT_LE(p, 32766);
        EXPECT_EQ(p % 2, 0);
    }
    gPortClock = 0x1235;
    const int p = RTPAssignPort();
    mtLock();
    portRegister(static_cast<uint16_t>(p));
    mtUnlock();
    EXPECT_NE(RTPAssignPort(), p);
    // (0, 100) and (20000, 0) change nothing; (20000, 1024) gives 20000 + (clock & 1022).
    mtSetLocalIPPorts(0, 100);
    mtSetLocalIPPorts(20000, 0);
    gPortClock = 0x4444;
    EXPECT_EQ(RTPAssignPort(), 16384 + (0x4444 & 16382));
    mtSetLocalIPPorts(20000, 1024);
    gPortClock = 0x1235;
    EXPECT_EQ(RTPAssignPort(), 20000 + (0x1235 & 1022));
    // A range of 2 whose one port is taken fails at once.
    mtSetLocalIPPorts(30000, 2);
    mtLock();
    portRegister(30000);
    mtUnlock();
    EXPECT_EQ(RTPAssignPort(), -1);
    // Four ports all taken.
    mtSetLocalIPPorts(31000, 8);
    mtLock();
    for (int q : {31000, 31002, 31004, 31006})
        portRegister(static_cast<uint16_t>(q));
    mtUnlock();
    EXPECT_EQ(RTPAssignPort(), -1);
    // A released port is free again; the hint is taken when not in use.
    mtLock();
    portRelease(31004);
    const bool inUse = portInUse(31004), known = portKnown(31004);
    mtUnlock();
    EXPECT_FALSE(inUse);
    EXPECT_TRUE(known);
    EXPECT_EQ(portOrAssign(31004), 31004);
    EXPECT_EQ(portOrAssign(31002), -1);
    EXPECT_EQ(errno, EADDRINUSE);
}

TEST_F(RtpSockets, TheReceiveSideOpenedAfterTheSendSideSharesOneSocketOnTheReceivePort) {
    // The send socket is replaced by one bound to the receive port, and keeps TOS 184.
    rtpSetLocalAddress(htonl(INADDR_LOOPBACK));
    ASSERT_EQ(RTPOpenXmitUdp(0, htonl(INADDR_LOOPBACK), 40000, 0, 0, freePort()), 0);
    const int first = rtpStream(0)->txSocket;
    int tos = 0;
    socklen_t l = sizeof tos;
    getsockopt(first, IPPROTO_IP, IP_TOS, &tos, &l);
    EXPECT_EQ(tos, 184);
    const uint16_t port = freePort();
    ASSERT_EQ(RTPOpenRecvUdp(0, htonl(INADDR_LOOPBACK), port, 0), 0);
    const StreamRecord& s = *rtpStream(0);
    EXPECT_EQ(s.rxSocket, s.txSocket);
    EXPECT_EQ(boundPort(s.rxSocket), port);
    tos = 0;
    getsockopt(s.txSocket, IPPROTO_IP, IP_TOS, &tos, &l);
    EXPECT_EQ(tos, 184);
    mtLock();
    const bool used = portInUse(port);
    mtUnlock();
    EXPECT_TRUE(used);
    // Closing the send side first keeps the shared socket for receiving.
    const int shared = s.rxSocket;
    RTPCloseXmitUdp(0, 0);
    EXPECT_NE(fcntl(shared, F_GETFD), -1);
    RTPCloseRecvUdp(0);
    EXPECT_EQ(fcntl(shared, F_GETFD), -1);
    mtLock();
    const bool after = portInUse(port);
    mtUnlock();
    EXPECT_FALSE(after);
}

TEST_F(RtpSockets, SetSocketTosSendsZeroAs184AndBindFailuresCloseTheSocket) {
    // A given TOS stays; 0 is expedited forwarding; a bind to a taken port is -1.
    const int s = udpOpenBind(htonl(INADDR_LOOPBACK), 0);
    ASSERT_GT(s, 0);
    EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    for (auto [given, want] : {std::pair{0, 184}, std::pair{0x28, 0x28}}) {
        ASSERT_EQ(setSocketTos(s, given), 0);
        int tos = 0;
        socklen_t l = sizeof tos;
        getsockopt(s, IPPROTO_IP, IP_TOS, &tos, &l);
        EXPECT_EQ(tos, want);
    }
    const int other = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const uint16_t taken = boundPort(other);
    EXPECT_EQ(udpOpenBind(htonl(INADDR_LOOPBACK), htons(taken)), -1);
    EXPECT_EQ(logCount("MTTHREAD-bind error"), 1);
    close(other);
    close(s);
    EXPECT_TRUE(isMulticastHost(0xE1000000u));
    EXPECT_TRUE(isMulticast(htonl(0xEFFFFFFFu)));
    EXPECT_FALSE(isMulticastHost(0xE0000001u));
    EXPECT_FALSE(isMulticastHost(0xF0000000u));
}

TEST_F(RtpSockets, GetDscpValuePeeksTheTosOfTheNextDatagram) {
    // The datagram stays queued; an empty socket answers negative.
    const int r = udpOpenBind(htonl(INADDR_LOOPBACK), 0);
    EXPECT_LT(getDSCPValue(r), 0);
    const int w = socket(AF_INET, SOCK_DGRAM, 0);
    setSocketTos(w, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(boundPort(r));
    ASSERT_EQ(sendto(w, "abcd", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    pollfd p{r, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(getDSCPValue(r), 184);
    char buf[8];
    EXPECT_EQ(recv(r, buf, sizeof buf, MSG_DONTWAIT), 4);
    close(w);
    close(r);
}

TEST_F(RtpSockets, TheTenthReadErrorSetsA15SecondDeadlineAndTheFirstCheckPastItRaisesTheEvent) {
    // Injected receive errors through the unicast handler; the event is kind 3 with the stream id.
    ASSERT_EQ(RTPOpenRecvUdp(1, htonl(INADDR_LOOPBACK), freePort(), 0), 0);
    rtpStream(1)->streamId = 0x77;
    const int s = rtpStream(1)->rxSocket;
    gRecvErrno = ECONNREFUSED;
    for (int i = 0; i < 9; ++i)
        rtpUnicastRead(s, 1);
    EXPECT_EQ(rtpRx(1)->readErrorDeadline.tv_sec, 0);
    rtpUnicastRead(s, 1);
    EXPECT_EQ(rtpRx(1)->readErrorDeadline.tv_sec, gNow.tv_sec + 15);
    for (int i = 0; i < 30; ++i)
        rtpUnicastRead(s, 1);
    EXPECT_TRUE(gEvents.empty());
    gNow.tv_sec += 16;
    for (int i = 0; i < 9; ++i)  // errors 41..49: the 41st checks
        rtpUnicastRead(s, 1);
    ASSERT_EQ(gEvents.size(), 1u);
    EXPECT_EQ(gEvents[0][0], 3u);
    EXPECT_EQ(gEvents[0][1], 0x77u);
    EXPECT_EQ(logCount("RTPTHREAD- Timeout/Exessive UDP errors read from channel 1"), 1);
    // EAGAIN and EBADF are counted apart and raise nothing.
    gRecvErrno = EAGAIN;
    rtpUnicastRead(s, 1);
    gRecvErrno = EBADF;
    rtpUnicastRead(s, 1);
    EXPECT_EQ(rtpRx(1)->emptyReads, 1u);
    EXPECT_EQ(rtpRx(1)->badDescriptors, 1u);
    EXPECT_EQ(gEvents.size(), 1u);
}

TEST_F(RtpSockets, TheRtpThreadDeliversDatagramsIntoTheFifo) {
    // A G.711 stream sent to the receive socket reaches RTPFifo; an oversized datagram is refused.
    ASSERT_EQ(rtpThreadStart(), 0);
    const uint16_t port = freePort();
    ASSERT_EQ(rtpInitReceive(0, 4, 20), 0);
    ASSERT_EQ(RTPOpenRecvUdp(0, htonl(INADDR_LOOPBACK), port, 0), 0);
    const int w = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    for (uint16_t seq = 1; seq <= 5; ++seq) {
        RtpPacketBuffer* p = build({seq, 160u * seq, 0, 160});
        ASSERT_EQ(sendto(w, p->packet, p->length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), p->length);
        rtpPacketFree(p);
    }
    std::vector<uint8_t> big(1600, 0x80);
    sendto(w, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // The thread runs on its own; wait (bounded) for its work to show.
    for (int i = 0; i < 2000 && rtpRead(rtpRx(0)->discardKinds[RTP_BAD_PACKET_SIZE]) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(rtpRead(rtpSeq(0)->received), 5u);
    EXPECT_EQ(rtpRead(rtpRx(0)->packets), 4u);
    EXPECT_EQ(rtpRead(rtpRx(0)->discardKinds[RTP_BAD_PACKET_SIZE]), 1);
    // The receive port is registered and the control socket exists while the thread runs.
    struct stat st;
    EXPECT_EQ(stat((dir + "/ctl").c_str(), &st), 0);
    RTPCloseRecvUdp(0);
    close(w);
    rtpThreadStop();
    EXPECT_NE(stat((dir + "/ctl").c_str(), &st), 0);
}

TEST_F(RtpSockets, TheBypassFailureLineIsAppendedWithoutFollowingALink) {
    // The dated line goes to the error file; a link in its place is refused.
    rtpAppendErrorLine("sRTP TX: sRTP memcmp bypass test failed!");
    rtpAppendErrorLine("RTP TX: RTP protect bypass test failed!");
    std::ifstream in(dir + "/rtp_errors");
    std::string a, b;
    std::getline(in, a);
    std::getline(in, b);
    EXPECT_NE(a.find(":0000 sRTP TX: sRTP memcmp bypass test failed!"), std::string::npos) << a;
    EXPECT_NE(b.find(":0000 RTP TX: RTP protect bypass test failed!"), std::string::npos) << b;
    EXPECT_EQ(a.size() - a.find(":0000"), std::string(":0000 sRTP TX: sRTP memcmp bypass test failed!").size());
    const std::string target = dir + "/elsewhere";
    unlink((dir + "/rtp_errors").c_str());
    ASSERT_EQ(symlink(target.c_str(), (dir + "/rtp_errors").c_str()), 0);
    rtpAppendErrorLine("RTP TX: RTP memcmp bypass test failed!");
    struct stat st;
    EXPECT_NE(stat(target.c_str(), &st), 0);
}

}  // namespace
