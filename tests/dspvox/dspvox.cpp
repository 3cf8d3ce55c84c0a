// dspvox: a small voice client of the DSP for the system tests. It boots the
// DSP with the media server's device layer, opens decoders and encoders as
// the media server does, and moves voice frames in real time: from a file or
// RTP into a decoder, and from an encoder into a file or RTP. One command a
// line on standard input, one answer line on standard output.
//
//   boot                                boot RC
//   cmd W0 W2 [PAYLOAD-HEX]             reply W0 W1 W2 W3 P0 P1 P2 P3 | reply none
//   open-dec CH CODEC BYTES             open-dec 0 | open-dec ERROR-WORD | open-dec none
//   open-enc CH CODEC VAD               open-enc 0 | ...
//   talk CH SECONDS EGRESS INGRESS      talk SENT RECEIVED EGRESS-LATE INGRESS-LATE WORST-GAP-US
//        EGRESS: a file of the decoder's codec bytes, cut into frames ("-": none);
//        INGRESS: a file for the encoder's frames ("-": none), records of
//        {u32 DSP time, u16 type, u16 length, the bytes}, little-endian;
//        WORST-GAP-US: the longest time between two turns of this pump. Past a
//        frame time (10 ms) the host starved this client, and a frame lost from
//        the ingress ring's two may be its fault, not the DSP's.
//   rtp-out CH HOST PORT PT SECONDS     rtp-out SENT (each encoder frame with bytes as RTP)
//   rtp-in CH PORT SECONDS              rtp-in RECEIVED PLAYED (RTP payloads into the decoder)
//   quit
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "dspdev.h"

namespace {

constexpr uint16_t kOutput = 0x80FF, kInput = 0x81FF;
constexpr uint32_t kEgressAhead = 3;  // frames kept in the driver's egress ring

struct Channel {
    uint8_t decCodec = 0;
    uint16_t decBytes = 0;
};
Channel g_ch[kDspChannels];
uint16_t g_id = 0;

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void nap() {
    timespec ts{0, 2000000};
    nanosleep(&ts, nullptr);
}

bool unhex(const std::string& s, std::vector<uint16_t>& words) {
    if (s.size() % 4)
        return false;
    for (size_t i = 0; i < s.size(); i += 4) {
        // Payload bytes in order: each u16 little-endian.
        char lo[3] = {s[i], s[i + 1], 0}, hi[3] = {s[i + 2], s[i + 3], 0};
        char *e1 = nullptr, *e2 = nullptr;
        unsigned long l = std::strtoul(lo, &e1, 16), h = std::strtoul(hi, &e2, 16);
        if (*e1 || *e2)
            return false;
        words.push_back(static_cast<uint16_t>(h << 8 | l));
    }
    return true;
}

// A transaction: the reply with our id, other messages dropped.
bool transact(uint16_t w0, uint16_t w2, const std::vector<uint16_t>& payload, size_t bytes, DspMsg& reply) {
    DspMsg m;
    if (++g_id == 0)
        ++g_id;
    dspMsgBuild(&m, w0, g_id, w2, static_cast<uint16_t>((bytes + 2) & ~size_t{2}), 0, 0, 0, 0);
    for (size_t i = 0; i < payload.size() && i < 40; ++i)
        m.payload[i] = payload[i];
    if (_msgPutMsg(&m) != 0)
        return false;
    double until = now() + 2;
    while (now() < until) {
        DspMsg r;
        while (_msgGetMsg(&r) >= 0)
            if (r.w1 == g_id) {
                reply = r;
                return true;
            }
        nap();
    }
    return false;
}

std::string replyText(bool got, const DspMsg& r) {
    if (!got)
        return "reply none";
    char line[96];
    std::snprintf(line, sizeof line, "reply %04x %04x %04x %04x %04x %04x %04x %04x", r.w0, r.w1, r.w2, r.w3,
                  r.payload[0], r.payload[1], r.payload[2], r.payload[3]);
    return line;
}

// 0, the refusal word, or -1 when the DSP did not answer.
long step(uint16_t w0, const std::vector<uint16_t>& payload, size_t bytes, DspMsg* out = nullptr) {
    DspMsg r;
    if (!transact(w0, kDspObjectDsp, payload, bytes, r))
        return -1;
    if (out)
        *out = r;
    return r.w0 == 0 ? r.payload[1] : 0;
}

std::string openDecoder(uint32_t ch, uint8_t codec, uint16_t bytes) {
    auto h = static_cast<uint16_t>(0x200 | ch);
    DspMsg r{};
    long rc = step(0x8107, {h, bytes, codec}, 6, &r);
    if (rc == 0) {
        frameBufferSet(DSP_FRAME_EGRESS, ch, static_cast<uint32_t>(r.payload[2]) << 16 | r.payload[3]);
        rc = step(0x8108, {h, 1, kOutput, 0, 0, 0, 0, 0}, 16);
        g_ch[ch] = {codec, bytes};
    }
    return rc < 0 ? "open-dec none" : "open-dec " + std::to_string(rc);
}

std::string openEncoder(uint32_t ch, uint8_t codec, uint16_t vad) {
    auto h = static_cast<uint16_t>(0x300 | ch);
    uint16_t bytes = codec == 0xB0 ? 320 : (codec & 0xF0) == 0x90 ? 10 : 80;
    DspMsg r{};
    long rc = step(0x8107, {h, bytes, codec, vad, 10}, 10, &r);
    if (rc == 0) {
        frameBufferSet(DSP_FRAME_INGRESS, ch, static_cast<uint32_t>(r.payload[2]) << 16 | r.payload[3]);
        rc = step(0x8108, {kInput, 1, h, 0, 0, 0, 0, 0}, 16);
    }
    return rc < 0 ? "open-enc none" : "open-enc " + std::to_string(rc);
}

uint16_t frameType(uint8_t codec) {
    if ((codec & 0xF0) == 0x20)
        return 0x20;
    if ((codec & 0xF0) == 0x90)
        return 0x90;
    return codec;
}

struct Pump {
    uint32_t ch;
    std::deque<std::vector<uint8_t>> egress;
    uint32_t sent = 0, received = 0;
    uint32_t time = 0;
    FILE* ingressOut = nullptr;
    // Frames are kept in memory while the pump runs and written after it: a file write that
    // waits for a busy disk would stall the pump past the 20 ms the ingress ring holds.
    std::vector<uint8_t> ingressKept;
    // RTP out.
    int sock = -1;
    sockaddr_in to{};
    uint8_t pt = 0;
    uint16_t seq = 0;
    uint32_t rtpSent = 0;
};

void putEgress(Pump& p) {
    int held = _frameGetEgressFrameBuffer(p.ch);
    while (held >= 0 && static_cast<uint32_t>(held) < kEgressAhead && !p.egress.empty()) {
        std::vector<uint8_t>& f = p.egress.front();
        DspFrameHeader h{};
        h.time = p.time;
        h.type = frameType(g_ch[p.ch].decCodec);
        h.length = static_cast<uint16_t>(f.size());
        h.duration = 10;
        alignas(4) uint8_t data[kDspFramePayloadMax] = {};
        std::memcpy(data, f.data(), f.size());
        if (_framePutEgressFrame(p.ch, &h, data) != 0)
            break;
        p.time += 80;
        ++p.sent;
        ++held;
        p.egress.pop_front();
    }
}

void sendRtp(Pump& p, const DspFrameHeader& h, const uint8_t* data) {
    if (p.sock < 0 || h.length == 0)
        return;
    uint8_t pkt[12 + kDspIngressReadData];
    // 8 kHz RTP clocks (G.722's too) run at half the DSP's 16 kHz time.
    uint32_t ts = h.type == 0xB0 ? h.time : h.time / 2;
    pkt[0] = 0x80;
    pkt[1] = static_cast<uint8_t>(p.pt | (p.rtpSent == 0 ? 0x80 : 0));
    pkt[2] = static_cast<uint8_t>(p.seq >> 8);
    pkt[3] = static_cast<uint8_t>(p.seq);
    for (int i = 0; i < 4; ++i) {
        pkt[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
        pkt[8 + i] = static_cast<uint8_t>(0x5EED0001u >> (24 - 8 * i));
    }
    std::memcpy(pkt + 12, data, h.length);
    if (sendto(p.sock, pkt, 12u + h.length, 0, reinterpret_cast<sockaddr*>(&p.to), sizeof p.to) > 0) {
        ++p.seq;
        ++p.rtpSent;
    }
}

void takeIngress(Pump& p) {
    if (!frameBufferAddress(DSP_FRAME_INGRESS, p.ch))
        return;
    for (;;) {
        DspFrameHeader h{};
        alignas(4) uint8_t data[kDspIngressReadData];
        int rc = _frameGetIngressFrame(p.ch, &h, data);
        if (rc < 0)
            return;
        h.length = std::min<uint16_t>(h.length, kDspIngressReadData);
        ++p.received;
        if (p.ingressOut) {
            uint8_t rec[8] = {static_cast<uint8_t>(h.time), static_cast<uint8_t>(h.time >> 8),
                              static_cast<uint8_t>(h.time >> 16), static_cast<uint8_t>(h.time >> 24),
                              static_cast<uint8_t>(h.type), static_cast<uint8_t>(h.type >> 8),
                              static_cast<uint8_t>(h.length), static_cast<uint8_t>(h.length >> 8)};
            p.ingressKept.insert(p.ingressKept.end(), rec, rec + sizeof rec);
            p.ingressKept.insert(p.ingressKept.end(), data, data + h.length);
        }
        sendRtp(p, h, data);
        if (rc == 0)
            return;
    }
}

std::string talk(uint32_t ch, double seconds, const std::string& egressPath, const std::string& ingressPath) {
    Pump p{.ch = ch};
    if (egressPath != "-") {
        FILE* f = std::fopen(egressPath.c_str(), "rb");
        uint16_t n = g_ch[ch].decBytes;
        if (!f || n == 0)
            return "talk error";
        std::vector<uint8_t> frame(n);
        while (std::fread(frame.data(), 1, n, f) == n)
            p.egress.push_back(frame);
        std::fclose(f);
    }
    if (ingressPath != "-" && !(p.ingressOut = std::fopen(ingressPath.c_str(), "wb")))
        return "talk error";
    // Until now nobody kept the rings: the egress one ran dry and the ingress one
    // filled, and each tick counted a late frame. Counting starts once both are kept.
    putEgress(p);
    takeIngress(p);
    double last = now(), worst = 0;
    uint16_t lateE0 = _frameGetEgressLateCount(ch), lateI0 = _frameGetIngressLateCount(ch);
    const double until = last + seconds;
    for (double t = now(); t < until; t = now()) {
        worst = std::max(worst, t - last);
        last = t;
        putEgress(p);
        takeIngress(p);
        nap();
    }
    if (p.ingressOut) {
        if (!p.ingressKept.empty())
            std::fwrite(p.ingressKept.data(), 1, p.ingressKept.size(), p.ingressOut);
        std::fclose(p.ingressOut);
    }
    uint16_t lateE = _frameGetEgressLateCount(ch), lateI = _frameGetIngressLateCount(ch);
    return "talk " + std::to_string(p.sent) + " " + std::to_string(p.received) + " " +
           std::to_string(static_cast<uint16_t>(lateE - lateE0)) + " " +
           std::to_string(static_cast<uint16_t>(lateI - lateI0)) + " " +
           std::to_string(static_cast<long>(worst * 1e6));
}

int udpSocket(uint16_t bindPort) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0 && bindPort) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(bindPort);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            close(s);
            return -1;
        }
    }
    return s;
}

std::string rtpOut(uint32_t ch, const std::string& host, uint16_t port, uint8_t pt, double seconds) {
    Pump p{.ch = ch};
    p.sock = udpSocket(0);
    p.pt = pt;
    p.to.sin_family = AF_INET;
    p.to.sin_port = htons(port);
    if (p.sock < 0 || inet_pton(AF_INET, host.c_str(), &p.to.sin_addr) != 1)
        return "rtp-out error";
    double until = now() + seconds;
    while (now() < until) {
        takeIngress(p);
        nap();
    }
    close(p.sock);
    return "rtp-out " + std::to_string(p.rtpSent);
}

std::string rtpIn(uint32_t ch, uint16_t port, double seconds) {
    Pump p{.ch = ch};
    int s = udpSocket(port);
    uint16_t n = g_ch[ch].decBytes;
    if (s < 0 || n == 0)
        return "rtp-in error";
    uint32_t packets = 0;
    double until = now() + seconds;
    bool started = false;
    std::vector<uint8_t> pending;
    while (now() < until) {
        uint8_t pkt[2048];
        ssize_t got;
        while ((got = recv(s, pkt, sizeof pkt, MSG_DONTWAIT)) > 12) {
            size_t head = 12 + 4 * static_cast<size_t>(pkt[0] & 0x0F);
            if ((pkt[0] & 0xC0) != 0x80 || static_cast<size_t>(got) <= head)
                continue;
            ++packets;
            pending.insert(pending.end(), pkt + head, pkt + got);
            while (pending.size() >= n) {
                p.egress.emplace_back(pending.begin(), pending.begin() + n);
                pending.erase(pending.begin(), pending.begin() + n);
            }
        }
        // A little ahead before playing, against the network's jitter.
        started = started || p.egress.size() >= kEgressAhead;
        if (started)
            putEgress(p);
        nap();
    }
    close(s);
    return "rtp-in " + std::to_string(packets) + " " + std::to_string(p.sent);
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The pump must drain the 20 ms ingress ring in time, as the media server's FIFO
    // threads do; the lowest real-time priority keeps a busy build machine from starving
    // it. Without the right the default policy stays.
    sched_param sp{};
    sp.sched_priority = sched_get_priority_min(SCHED_FIFO);
    sched_setscheduler(0, SCHED_FIFO, &sp);
    char buf[4096];
    while (std::fgets(buf, sizeof buf, stdin)) {
        std::istringstream in(buf);
        std::string cmd;
        in >> cmd;
        std::vector<std::string> a;
        for (std::string w; in >> w;)
            a.push_back(w);
        auto n = [&](size_t i) { return std::strtoul(a[i].c_str(), nullptr, 0); };
        std::string out;
        if (cmd == "quit")
            break;
        if (cmd == "boot") {
            int rc = dspOpenDevice() < 0 ? -1 : _dspdvrStart(0, 0);
            out = "boot " + std::to_string(rc);
        } else if (cmd == "cmd" && a.size() >= 2) {
            std::vector<uint16_t> words;
            if (a.size() == 3 && !unhex(a[2], words)) {
                out = "reply error";
            } else {
                DspMsg r{};
                bool got = transact(static_cast<uint16_t>(n(0)), static_cast<uint16_t>(n(1)), words,
                                    a.size() == 3 ? a[2].size() / 2 : 0, r);
                out = replyText(got, r);
            }
        } else if (cmd == "open-dec" && a.size() == 3 && n(0) < kDspChannels) {
            out = openDecoder(static_cast<uint32_t>(n(0)), static_cast<uint8_t>(n(1)), static_cast<uint16_t>(n(2)));
        } else if (cmd == "open-enc" && a.size() == 3 && n(0) < kDspChannels) {
            out = openEncoder(static_cast<uint32_t>(n(0)), static_cast<uint8_t>(n(1)), static_cast<uint16_t>(n(2)));
        } else if (cmd == "talk" && a.size() == 4 && n(0) < kDspChannels) {
            out = talk(static_cast<uint32_t>(n(0)), std::strtod(a[1].c_str(), nullptr), a[2], a[3]);
        } else if (cmd == "rtp-out" && a.size() == 5 && n(0) < kDspChannels) {
            out = rtpOut(static_cast<uint32_t>(n(0)), a[1], static_cast<uint16_t>(n(2)), static_cast<uint8_t>(n(3)),
                         std::strtod(a[4].c_str(), nullptr));
        } else if (cmd == "rtp-in" && a.size() == 3 && n(0) < kDspChannels) {
            out = rtpIn(static_cast<uint32_t>(n(0)), static_cast<uint16_t>(n(1)), std::strtod(a[2].c_str(), nullptr));
        } else {
            out = "error: unknown command";
        }
        std::printf("%s\n", out.c_str());
    }
    dspCloseDevice();
    return 0;
}
