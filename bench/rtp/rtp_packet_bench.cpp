// One 20 ms G.711 packet through the RTP path, both ways, beside libsrtp2's
// srtp_protect of the same 172-byte packet alone:
// - receive: a datagram from a loopback socket read by the unicast handler,
//   RTPReceive, two RTPFifo reads and the model's G.711 decode of both frames;
// - send: the model's G.711 encode of 160 samples, two rtpAddFrame calls and
//   RTPTransmit to a loopback socket (the peer's read included).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "dspfw_codec.h"
#include "rtp_internal.h"
#include "vxlog.h"

extern "C" {
#include <srtp2/srtp.h>
}

namespace {

// Times one voice packet through the RTP calls in each direction, and libsrtp2's protection of an
// equally long packet for scale. Both RTP benchmarks use stream 0 and the environment setUp
// installs, in which this counter is the sample clock: the receive loop moves it on, the send loop
// leaves it still. Each calls setUp first and rtpSocketsReset last, so either can run alone.
uint32_t gCounter;
void quiet(int, const char*) {}

void setUp() {
    vxLogSetSink(quiet);
    RtpEnv e{};
    e.sampleCounter = [] { return static_cast<long>(gCounter); };
    e.egressFrames = [](int) { return 0; };
    e.getFipsMode = [] { return 0; };
    e.addRxClassifier = [](uint32_t, uint32_t, uint32_t, uint32_t, int, int, int) { return 0; };
    e.addTxClassifier = [](uint32_t, uint32_t, int, int) { return 0; };
    e.removeRxClassifier = [](int) { return 0; };
    e.removeTxClassifier = [](int) { return 0; };
    rtpSetEnv(&e);
    rtpSocketsReset();
    rtpSetLocalAddress(htonl(INADDR_LOOPBACK));
}

// The sockets asked about were bound to port 0, so the kernel chose the port. The result is in
// host order; a sockaddr needs htons on it.
uint16_t portOf(int s) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
}

// Writes a 12-byte RTP header in network order: version 2, payload type 0 (mu-law), and one fixed
// SSRC so that all packets belong to one stream. A ts of 160160 (0x000271A0) becomes 00 02 71 A0.
void header(uint8_t* b, uint16_t seq, uint32_t ts) {
    b[0] = 0x80, b[1] = 0;
    b[2] = static_cast<uint8_t>(seq >> 8), b[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) {
        b[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
        b[8 + i] = static_cast<uint8_t>(0x11223344u >> (24 - 8 * i));
    }
}

void BM_RtpReceivePacket(benchmark::State& state) {
    setUp();
    rtpSetLocalAddress(0);  // the loopback peer is not the phone itself here
    const int rx = udpOpenBind(htonl(INADDR_LOOPBACK), 0);
    rtpStream(0)->rxSocket = rx;
    rtpInitReceive(0, 4, 20);
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(portOf(rx));
    uint8_t pkt[172];
    memset(pkt + 12, 0x55, 160);
    uint16_t seq = 1;
    uint32_t ts = 160000;
    int16_t pcm[80];
    int64_t frames = 0;
    for (auto _ : state) {
        // The first packet carries sequence 1 but timestamp 160160, as ts is raised before it is
        // passed.
        header(pkt, seq++, ts += 160);
        sendto(tx, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        rtpUnicastRead(rx, 0);
        // One packet holds two 80-byte frames of 10 ms, hence two reads. Over both, the clock
        // gains 320 ticks while the RTP timestamp gains 160, because the timestamp counts at 8
        // kHz.
        for (int k = 0; k < 2; ++k) {
            uint16_t type, length, advance;
            int resync;
            const uint8_t* d = RTPFifo(0, &type, &length, &advance, &resync, 0);
            if (d != nullptr) {
                for (int i = 0; i < 80; ++i)
                    pcm[i] = g711_ulawToLinear(d[i]);
                ++frames;
            }
            benchmark::DoNotOptimize(pcm);
            gCounter += 160;  // 10 ms at 16 kHz
        }
    }
    state.counters["frames"] = static_cast<double>(frames);
    close(tx);
    close(rx);
    rtpStream(0)->rxSocket = 0;
    rtpSocketsReset();
}
BENCHMARK(BM_RtpReceivePacket);

void BM_RtpSendPacket(benchmark::State& state) {
    setUp();
    const int peer = udpOpenBind(htonl(INADDR_LOOPBACK), 0);
    RTPOpenXmitUdp(0, htonl(INADDR_LOOPBACK), portOf(peer), 0, 0, 0);
    rtpConfigSend(0, 4, 20, 0);
    rtpInitSend(0);
    int16_t pcm[160];
    for (int i = 0; i < 160; ++i)
        pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 697 * i / 8000.0));
    uint8_t frame[2][80];
    uint8_t got[256];
    uint32_t ts = 0;
    for (auto _ : state) {
        // Sample 79 goes to frame[0][79] and sample 80 to frame[1][0], so the second frame's
        // timestamp is 80 later.
        for (int i = 0; i < 160; ++i)
            frame[i / 80][i % 80] = g711_linearToUlaw(pcm[i]);
        rtpAddFrame(0, ts, RTP_FRAME, frame[0], 80, 0);
        rtpAddFrame(0, ts + 80, RTP_FRAME, frame[1], 80, 0);
        ts += 160;
        // Reading each pass keeps the peer's receive buffer from filling; with MSG_DONTWAIT a
        // missing datagram gives -1 instead of blocking the run.
        benchmark::DoNotOptimize(recv(peer, got, sizeof got, MSG_DONTWAIT));
    }
    RTPStopSend(0);
    RTPCloseXmitUdp(0, 1);
    close(peer);
    rtpSocketsReset();
}
BENCHMARK(BM_RtpSendPacket);

void BM_SrtpProtect172(benchmark::State& state) {
    srtp_init();
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    // 16 bytes of AES key, then 14 of salt.
    uint8_t key[30];
    for (int i = 0; i < 30; ++i)
        key[i] = static_cast<uint8_t>(i * 7 + 1);
    policy.key = key;
    policy.ssrc.type = ssrc_any_outbound;
    policy.window_size = 128;
    srtp_t session = nullptr;
    if (srtp_create(&session, &policy) != srtp_err_status_ok) {
        state.SkipWithError("srtp_create");
        return;
    }
    uint8_t pkt[172 + SRTP_MAX_TRAILER_LEN];
    memset(pkt + 12, 0x55, 160);
    uint16_t seq = 1;
    for (auto _ : state) {
        header(pkt, seq, 160u * seq);
        ++seq;
        // srtp_protect works in place and raises len by the 10-byte tag to 182, so it must be set
        // back each pass.
        int len = 172;
        benchmark::DoNotOptimize(srtp_protect(session, pkt, &len));
    }
    srtp_dealloc(session);
}
BENCHMARK(BM_SrtpProtect172);

}  // namespace
