// What the RTP tests share: a virtual media clock, the log texts, packets built by hand.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "rtp_internal.h"
#include "vxlog.h"

namespace rtptest {

// Holds time still for a test: the globals here are the clocks and the egress depth, and baseEnv
// points the RTP module's hooks at them, so these clocks move only when a test changes them.
// RtpFixture installs the hooks and the log sink around each test and resets the module's state.
// build turns a Pkt into a packet buffer, receive passes it to RTPReceive, and fifo makes one
// frame request and returns its outputs together.
inline std::mutex gLogLock;
inline std::vector<std::string> gLogs;
inline uint32_t gCounter;            // the DSP's 16 kHz sample counter
inline struct timeval gNow{1000, 0};  // the monotonic clock
inline long gPortClock;
inline int gEgressFrames;

inline void sink(int, const char* text) {
    std::lock_guard<std::mutex> g(gLogLock);
    gLogs.emplace_back(text);
}
// The media threads log while a test clears: under the same lock as the sink.
inline void clearLogs() {
    std::lock_guard<std::mutex> g(gLogLock);
    gLogs.clear();
}
inline int logCount(const std::string& part) {
    std::lock_guard<std::mutex> g(gLogLock);
    int n = 0;
    // A line counts once, however often it holds the text.
    for (const std::string& s : gLogs)
        n += s.find(part) != std::string::npos;
    return n;
}

inline RtpEnv baseEnv() {
    // Hooks left null here (protect, unprotect, getDscp, randomWord, recvFrom) keep the module's
    // built-in defaults.
    RtpEnv e{};
    // Atomic to match advance8, as media threads may read the counter while a test moves it;
    // advance8(160) adds 320 counts, which is 20 ms.
    e.sampleCounter = [] { return static_cast<long>(__atomic_load_n(&gCounter, __ATOMIC_RELAXED)); };
    e.portClock = [] { return gPortClock; };
    e.now = [](struct timeval* tv) { *tv = gNow; };
    e.egressFrames = [](int) { return gEgressFrames; };
    e.getFipsMode = [] { return 0; };
    e.fipsFailure = [](const char*) {};
    e.asyncEvent = [](uint32_t, uint32_t, uint32_t, uint32_t) { return 0; };
    e.addRxClassifier = [](uint32_t, uint32_t, uint32_t, uint32_t, int, int, int) { return 0; };
    e.addTxClassifier = [](uint32_t, uint32_t, int, int) { return 0; };
    e.removeRxClassifier = [](int) { return 0; };
    e.removeTxClassifier = [](int) { return 0; };
    return e;
}

// Moves the 8 kHz clock by `units` (the counter runs at 16 kHz).
inline void advance8(uint32_t units) { __atomic_add_fetch(&gCounter, 2 * units, __ATOMIC_RELAXED); }

class RtpFixture : public ::testing::Test {
protected:
    void SetUp() override {
        clearLogs();
        gCounter = 0x1000;
        gNow = {1000, 0};
        gPortClock = 0;
        gEgressFrames = 0;
        RtpEnv e = baseEnv();
        // Runs before the hooks are installed, so an override can replace single members of the
        // base set.
        tune(e);
        rtpSetEnv(&e);
        vxLogSetSink(sink);
        rtpFipsModeForget();
        rtpClockReset();
        rtpSocketsReset();
        rtpSetLocalAddress(0);
        rtpClock8();
        rtpClock16();
    }
    void TearDown() override {
        rtpSocketsReset();
        // Waits for the RTCP thread to end before the sink and the hooks are taken away.
        rtcpThreadStop();
        vxLogSetSink(nullptr);
        rtpSetEnv(nullptr);
    }
    virtual void tune(RtpEnv&) {}
};

struct Pkt {
    uint16_t seq;
    uint32_t ts;
    uint8_t pt = 0;
    int payload = 160;
    uint32_t ssrc = 0x11223344;
    bool marker = false;
    uint32_t source = htonl(0x0A000002);
    int channel = 0;
    int multicast = 0;
    uint8_t fill = 0;  // 0: the low byte of the sequence number
};

inline RtpPacketBuffer* build(const Pkt& k) {
    RtpPacketBuffer* p = rtpPacketAlloc();
    uint8_t* b = p->packet;
    b[0] = 0x80;
    b[1] = static_cast<uint8_t>(k.pt | (k.marker ? 0x80 : 0));
    b[2] = static_cast<uint8_t>(k.seq >> 8), b[3] = static_cast<uint8_t>(k.seq);
    // Both words go in high byte first: ssrc 0x11223344 becomes 11 22 33 44 in bytes 8 to 11.
    for (int i = 0; i < 4; ++i) {
        b[4 + i] = static_cast<uint8_t>(k.ts >> (24 - 8 * i));
        b[8 + i] = static_cast<uint8_t>(k.ssrc >> (24 - 8 * i));
    }
    // The fill shows which packet a frame came from: sequence 0x0105 gives bytes of 0x05. The
    // payload may be at most 1556 bytes, the buffer's 1568 less the header.
    memset(b + 12, k.fill != 0 ? k.fill : static_cast<uint8_t>(k.seq), static_cast<size_t>(k.payload));
    p->length = static_cast<uint16_t>(12 + k.payload);
    p->channel = static_cast<uint16_t>(k.channel);
    p->multicast = static_cast<uint16_t>(k.multicast);
    p->source = k.source;
    return p;
}

inline void receive(const Pkt& k) { RTPReceive(build(k)); }

// One DSP frame request.
struct Read {
    const uint8_t* data;
    uint16_t type, length, advance;
    int resync;
};
inline Read fifo(int channel, int late = 0) {
    Read r{};
    r.data = RTPFifo(channel, &r.type, &r.length, &r.advance, &r.resync, late);
    return r;
}

}  // namespace rtptest
