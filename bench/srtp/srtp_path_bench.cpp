// One 20 ms G.711 packet of an SRTP stream (algorithm 1) through the RTP path,
// both ways, and one RTCP compound built and protected, each beside libsrtp2
// alone on the same packets in the same run:
// - receive: a protected datagram read from a loopback socket by the unicast
//   handler, unprotected, RTPReceive, two RTPFifo reads, the model's G.711 decode;
//   reference: srtp_unprotect of the same datagrams;
// - send: the model's G.711 encode, two rtpAddFrame calls, protection and the
//   send to a loopback socket (the peer's read included); reference: srtp_protect
//   of the same 172-byte packets;
// - RTCP: an SR with one block and the SDES built and SRTCP-protected;
//   reference: srtp_protect_rtcp of the same compound.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "dspfw_codec.h"
#include "rtp_internal.h"
#include "vx_rtcp.h"
#include "vxlog.h"

extern "C" {
#include <srtp2/srtp.h>
}

namespace {

constexpr int kPackets = 100000;
const uint8_t kKey[16] = {0xE1, 0xF9, 0x7A, 0x0D, 0x3E, 0x01, 0x8B, 0xE0, 0xD6, 0x4F, 0xA3, 0x2C, 0x06, 0xDE, 0x41, 0x39};
const uint8_t kSalt[14] = {0x0E, 0xC6, 0x75, 0xAD, 0x49, 0x8A, 0xFE, 0xEB, 0xB6, 0x96, 0x0B, 0x3A, 0xAB, 0xE6};
uint32_t gCounter;
void quiet(int, const char*) {}

// libsrtp2 set up once; every benchmark may run alone (a filter), so each that makes a session asks.
void libsrtpUp() {
    static const bool started = srtp_init() == srtp_err_status_ok;
    (void)started;
}

void setUp() {
    libsrtpUp();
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

// A session of the far end with the stream's keys.
srtp_t farEnd(srtp_ssrc_type_t direction) {
    libsrtpUp();
    srtp_policy_t p{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&p.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&p.rtcp);
    uint8_t key[30];
    memcpy(key, kKey, 16);
    memcpy(key + 16, kSalt, 14);
    p.key = key;
    p.ssrc.type = direction;
    srtp_t s = nullptr;
    return srtp_create(&s, &p) == srtp_err_status_ok ? s : nullptr;
}

uint16_t portOf(int s) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
}

struct Datagram {
    uint8_t b[172 + SRTP_MAX_TRAILER_LEN];
    int length;
};

// kPackets G.711 packets of one SSRC; protected by the far end when `protect`.
std::vector<Datagram> packets(bool protect) {
    std::vector<Datagram> v(kPackets);
    srtp_t s = protect ? farEnd(ssrc_any_outbound) : nullptr;
    for (int i = 0; i < kPackets; ++i) {
        uint8_t* b = v[static_cast<size_t>(i)].b;
        const uint16_t seq = static_cast<uint16_t>(i + 1);
        const uint32_t ts = 160000u + 160u * static_cast<uint32_t>(i);
        b[0] = 0x80, b[1] = 0;
        b[2] = static_cast<uint8_t>(seq >> 8), b[3] = static_cast<uint8_t>(seq);
        for (int k = 0; k < 4; ++k) {
            b[4 + k] = static_cast<uint8_t>(ts >> (24 - 8 * k));
            b[8 + k] = static_cast<uint8_t>(0x11223344u >> (24 - 8 * k));
        }
        memset(b + 12, 0x55, 160);
        v[static_cast<size_t>(i)].length = 172;
        if (s != nullptr)
            srtp_protect(s, b, &v[static_cast<size_t>(i)].length);
    }
    if (s != nullptr)
        srtp_dealloc(s);
    return v;
}

void BM_SrtpReceivePacket(benchmark::State& state) {
    setUp();
    const std::vector<Datagram> in = packets(true);
    rtpSetLocalAddress(0);  // the loopback peer is not the phone itself here
    const int rx = udpOpenBind(htonl(INADDR_LOOPBACK), 0);
    rtpStream(0)->rxSocket = rx;
    srtpIfSetKeys(&rtpStream(0)->rxCrypto, 1, 16, 14, kKey, kSalt);
    rtpStream(0)->srtpAlgorithm = 1;
    rtpInitReceive(0, 4, 20);
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(portOf(rx));
    int16_t pcm[80];
    int64_t frames = 0;
    size_t i = 0;
    for (auto _ : state) {
        const Datagram& d = in[i++ % in.size()];
        sendto(tx, d.b, static_cast<size_t>(d.length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        rtpUnicastRead(rx, 0);
        for (int k = 0; k < 2; ++k) {
            uint16_t type, length, advance;
            int resync;
            const uint8_t* f = RTPFifo(0, &type, &length, &advance, &resync, 0);
            if (f != nullptr) {
                for (int n = 0; n < 80; ++n)
                    pcm[n] = g711_ulawToLinear(f[n]);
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
    srtpIfCloseRxSession(&rtpStream(0)->rxCrypto);
    rtpStream(0)->srtpAlgorithm = 0;
    rtpSocketsReset();
}
BENCHMARK(BM_SrtpReceivePacket)->Iterations(kPackets);

void BM_LibsrtpUnprotect(benchmark::State& state) {
    std::vector<Datagram> in = packets(true);
    srtp_t s = farEnd(ssrc_any_inbound);
    size_t i = 0;
    int64_t failed = 0;
    for (auto _ : state) {
        Datagram& d = in[i++];
        failed += srtp_unprotect(s, d.b, &d.length) != srtp_err_status_ok;
    }
    state.counters["failed"] = static_cast<double>(failed);
    srtp_dealloc(s);
}
BENCHMARK(BM_LibsrtpUnprotect)->Iterations(kPackets);

void BM_SrtpSendPacket(benchmark::State& state) {
    setUp();
    const int peer = udpOpenBind(htonl(INADDR_LOOPBACK), 0);
    srtpIfSetKeys(&rtpStream(0)->txCrypto, 1, 16, 14, kKey, kSalt);
    rtpStream(0)->srtpAlgorithm = 1;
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
        for (int i = 0; i < 160; ++i)
            frame[i / 80][i % 80] = g711_linearToUlaw(pcm[i]);
        rtpAddFrame(0, ts, RTP_FRAME, frame[0], 80, 0);
        rtpAddFrame(0, ts + 80, RTP_FRAME, frame[1], 80, 0);
        ts += 160;
        benchmark::DoNotOptimize(recv(peer, got, sizeof got, MSG_DONTWAIT));
    }
    state.counters["errors"] = static_cast<double>(rtpStream(0)->sendErrors);
    RTPStopSend(0);
    RTPCloseXmitUdp(0, 1);
    srtpIfCloseTxSession(&rtpStream(0)->txCrypto);
    rtpStream(0)->srtpAlgorithm = 0;
    close(peer);
    rtpSocketsReset();
}
BENCHMARK(BM_SrtpSendPacket)->Iterations(kPackets);

void BM_LibsrtpProtect(benchmark::State& state) {
    std::vector<Datagram> in = packets(false);
    srtp_t s = farEnd(ssrc_any_outbound);
    size_t i = 0;
    for (auto _ : state) {
        Datagram& d = in[i++];
        benchmark::DoNotOptimize(srtp_protect(s, d.b, &d.length));
    }
    srtp_dealloc(s);
}
BENCHMARK(BM_LibsrtpProtect)->Iterations(kPackets);

RtcpReport report(uint32_t n) {
    RtcpReport r{};
    r.ssrc = 0x11223344;
    r.sender = true;
    r.ntpSeconds = 0xEB000000u + n, r.ntpFraction = 0x40000000;
    r.rtpTimestamp = 160u * n;
    r.packets = 50 * n, r.octets = 50 * 172 * n;
    r.blocks = 1;
    r.block[0] = RtcpBlock{0xCAFE0001, 0, 0, 0x10000u + n, 20, 0x12340000, 0x8000};
    r.cname = "4100@10.0.0.2";
    r.name = r.tool = "7920";
    return r;
}

void BM_RtcpReportProtected(benchmark::State& state) {
    setUp();
    SrtpDirection tx{};
    srtpIfSetKeys(&tx, 1, 16, 14, kKey, kSalt);
    srtpIfInitTxSession(&tx, 0x11223344);
    uint8_t b[2048];
    uint32_t n = 0;
    for (auto _ : state) {
        int length = static_cast<int>(rtcpBuildReport(report(n++), b, sizeof b));
        benchmark::DoNotOptimize(srtpIfProtectRtcp(&tx, b, &length, sizeof b));
    }
    srtpIfCloseTxSession(&tx);
}
BENCHMARK(BM_RtcpReportProtected)->Iterations(kPackets);

void BM_LibsrtpProtectRtcp(benchmark::State& state) {
    setUp();
    std::vector<std::vector<uint8_t>> in(kPackets);
    for (uint32_t n = 0; n < kPackets; ++n) {
        in[n].resize(2048);
        in[n].resize(rtcpBuildReport(report(n), in[n].data(), 2048));
        in[n].reserve(in[n].size() + SRTP_MAX_TRAILER_LEN + 4);
    }
    srtp_t s = farEnd(ssrc_any_outbound);
    uint8_t b[2048];
    size_t i = 0;
    for (auto _ : state) {
        const std::vector<uint8_t>& c = in[i++];
        memcpy(b, c.data(), c.size());  // the built report's bytes, as the path has them
        int length = static_cast<int>(c.size());
        benchmark::DoNotOptimize(srtp_protect_rtcp(s, b, &length));
    }
    srtp_dealloc(s);
}
BENCHMARK(BM_LibsrtpProtectRtcp)->Iterations(kPackets);

}  // namespace
