// rtpvox: the media server's RTP module in a small client for the system
// tests. It boots the DSP with the media server's device layer (for the media
// clock on its sample counter), then receives into the jitter FIFO and reads
// it every 10 ms as the egress pump does, or sends G.711 frames every 10 ms
// as the ingress pump does. One command a line on standard input, one answer
// line on standard output.
//
//   boot                           boot RC
//   rx PORT SECONDS FILE           rx FRAMES RECEIVED FOREIGN FIRST-MS GAPS LATE DISCARDS
//        (the frames read, in order, go to FILE as mu-law bytes)
//   tx HOST PORT SECONDS HZ        tx SENT ERRORS
//   mrx GROUP PORT SECONDS         mrx RC RECEIVED
//   share RXPORT HOST PORT         share SAME BOUND-PORT
//   quit
#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dspdev.h"
#include "rtp_internal.h"
#include "vxlog.h"

namespace {

void quiet(int, const char*) {}

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Sleeps until start + k * 10 ms.
void tick(const timespec& start, long k) {
    timespec t = start;
    const long ns = t.tv_nsec + (k % 100) * 10000000L;
    t.tv_sec += static_cast<time_t>(k / 100 + ns / 1000000000L);
    t.tv_nsec = ns % 1000000000L;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
}

uint8_t ulaw(int16_t pcm) {
    int s = pcm;
    const int sign = s < 0 ? 0x80 : 0;
    if (s < 0)
        s = -s;
    s = (s > 32635 ? 32635 : s) + 0x84;
    int exp = 7;
    for (int mask = 0x4000; (s & mask) == 0 && exp > 0; mask >>= 1)
        --exp;
    const int mant = (s >> (exp + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | (exp << 4) | mant));
}

std::string rx(uint16_t port, double seconds, const std::string& path) {
    FILE* out = fopen(path.c_str(), "wb");
    if (out == nullptr)
        return "rx error";
    rtpInitReceive(0, 4, 20);
    if (RTPOpenRecvUdp(0, htonl(INADDR_ANY), port, 0) != 0) {
        fclose(out);
        return "rx open-failed";
    }
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long frames = 0, gaps = 0, nullsSince = 0;
    double first = -1;
    for (long k = 1; k <= static_cast<long>(seconds * 100); ++k) {
        tick(start, k);
        uint16_t type, length, advance;
        int resync;
        const uint8_t* d = RTPFifo(0, &type, &length, &advance, &resync, 0);
        if (d != nullptr && type == 0) {
            if (frames == 0) {
                const timeval fr = rtpRx(0)->firstReceive;
                first = (now() - (static_cast<double>(fr.tv_sec) + static_cast<double>(fr.tv_usec) / 1e6)) * 1000;
            } else {
                gaps += nullsSince;
            }
            nullsSince = 0;
            fwrite(d, 1, length, out);
            ++frames;
        } else if (frames > 0) {
            ++nullsSince;
        }
    }
    fclose(out);
    RTPCloseRecvUdp(0);
    const RxChannelState& r = *rtpRx(0);
    std::ostringstream o;
    o << "rx " << frames << " " << rtpRead(rtpSeq(0)->received) << " " << rtpRead(r.foreign) << " "
      << static_cast<long>(first) << " " << gaps << " " << rtpRead(r.late) << " " << rtpRead(r.discards);
    RTPStopReceive(0);
    return o.str();
}

std::string tx(const std::string& host, uint16_t port, double seconds, double hz) {
    if (RTPOpenXmitUdp(0, inet_addr(host.c_str()), port, 0, 0, 0) != 0 || rtpConfigSend(0, 4, 20, 0) != 0 ||
        rtpInitSend(0) == nullptr)
        return "tx open-failed";
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    uint8_t frame[80];
    long n = 0;
    uint32_t ts = 0x1000;
    for (long k = 1; k <= static_cast<long>(seconds * 100); ++k) {
        tick(start, k);
        for (int i = 0; i < 80; ++i, ++n)
            frame[i] = ulaw(static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * static_cast<double>(n) / 8000)));
        rtpAddFrame(0, ts, k == 1 ? RTP_FRAME_MARKER : RTP_FRAME, frame, 80, 0);
        ts += 80;
    }
    const StreamRecord& s = *rtpStream(0);
    std::ostringstream o;
    o << "tx " << rtpRead(s.packetsSent) << " " << rtpRead(s.sendErrors);
    RTPStopSend(0);
    RTPCloseXmitUdp(0, 1);
    return o.str();
}

std::string mrx(const std::string& group, uint16_t port, double seconds) {
    rtpInitReceive(1, 4, 20);
    const int rc = RTPOpenRecvUdp(1, inet_addr(group.c_str()), port, 1);
    usleep(static_cast<useconds_t>(seconds * 1e6));
    const uint32_t got = rtpRead(rtpSeq(1)->received);
    RTPCloseRecvUdp(1);
    RTPStopReceive(1);
    return "mrx " + std::to_string(rc) + " " + std::to_string(got);
}

std::string share(uint16_t rxPort, const std::string& host, uint16_t port) {
    if (RTPOpenXmitUdp(2, inet_addr(host.c_str()), port, 0, 0, 0) != 0)
        return "share tx-failed";
    if (RTPOpenRecvUdp(2, htonl(INADDR_ANY), rxPort, 0) != 0)
        return "share rx-failed";
    const StreamRecord& s = *rtpStream(2);
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(s.rxSocket, reinterpret_cast<sockaddr*>(&a), &l);
    std::string out = "share " + std::to_string(s.rxSocket == s.txSocket ? 1 : 0) + " " +
                      std::to_string(ntohs(a.sin_port));
    RTPCloseXmitUdp(2, 0);
    RTPCloseRecvUdp(2);
    return out;
}

}  // namespace

int main() {
    vxLogSetSink(getenv("RTPVOX_LOG") != nullptr ? nullptr : quiet);
    RtpEnv e{};
    e.addRxClassifier = [](uint32_t, uint32_t, uint32_t, uint32_t, int, int, int) { return 0; };
    e.addTxClassifier = [](uint32_t, uint32_t, int, int) { return 0; };
    e.removeRxClassifier = [](int) { return 0; };
    e.removeTxClassifier = [](int) { return 0; };
    e.getFipsMode = [] { return 0; };
    rtpSetEnv(&e);
    rtpSetControlPath("/tmp/rtpvox_SOCKS");
    rtpSocketsReset();
    bool thread = false;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::vector<std::string> a;
        for (std::string w; in >> w;)
            a.push_back(w);
        auto n = [&](size_t i) { return std::strtod(a[i].c_str(), nullptr); };
        auto port = [&](size_t i) { return static_cast<uint16_t>(std::strtoul(a[i].c_str(), nullptr, 0)); };
        std::string out = "error";
        if (cmd == "quit")
            break;
        if ((cmd == "rx" || cmd == "mrx" || cmd == "share") && !thread)
            thread = rtpThreadStart() == 0;
        if (cmd == "boot")
            out = "boot " + std::to_string(dspOpenDevice() < 0 ? -1 : _dspdvrStart(0, 0));
        else if (cmd == "rx" && a.size() == 3)
            out = rx(port(0), n(1), a[2]);
        else if (cmd == "tx" && a.size() == 4)
            out = tx(a[0], port(1), n(2), n(3));
        else if (cmd == "mrx" && a.size() == 3)
            out = mrx(a[0], port(1), n(2));
        else if (cmd == "share" && a.size() == 3)
            out = share(port(0), a[1], port(2));
        std::cout << out << std::endl;
    }
    if (thread)
        rtpThreadStop();
    return 0;
}
