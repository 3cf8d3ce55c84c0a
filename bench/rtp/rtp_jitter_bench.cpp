// One arrival trace (jitter_trace.txt) through the RTP receive path and its
// FIFO, read every 10 ms on a simulated media clock, and through GStreamer's
// rtpjitterbuffer (latency 60 ms, the FIFO's initial delay) in a test harness
// on a test clock, in the same run. Per buffer: the mean and 95th percentile of
// the delay added to a packet (played minus arrived; for GStreamer the output
// timestamp plus its latency), the late drops and the concealed 10 ms frames.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <gst/check/gstharness.h>
#include <gst/check/gsttestclock.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rtp_internal.h"
#include "vxlog.h"

namespace {

// Times are microseconds from the start of the trace; ts counts 8 kHz samples, 160 for each 20 ms
// packet.
struct Arrival {
    uint16_t seq;
    uint32_t ts;
    int64_t sentUs, arriveUs;
};

// Builds the trace from "key number" lines; a key absent from the file reads as 0. reorder_every
// has to be above zero, as it is also the step of the reordering loop. The same file gives the
// same trace on each call, so both receivers meet identical arrivals.
std::vector<Arrival> loadTrace() {
    std::map<std::string, long> v;
    std::ifstream in(RTP_JITTER_TRACE);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream s(line);
        std::string k;
        long x;
        if (s >> k >> x)
            v[k] = x;
    }
    std::vector<Arrival> a;
    uint32_t state = static_cast<uint32_t>(v["seed"]);
    // A linear congruential generator; bits 8 to 23 of its state give a value from 0 to 65535.
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return (state >> 8) & 0xFFFF;
    };
    for (long i = 0; i < v["packets"]; ++i) {
        const int64_t sent = i * v["period_ms"] * 1000;
        // Scales the draw to a delay below jitter_ms: with a jitter of 40 ms, a draw of 0x8000
        // gives 20,000 us.
        const int64_t jitter = static_cast<int64_t>(next()) * v["jitter_ms"] * 1000 / 0x10000;
        a.push_back({static_cast<uint16_t>(1000 + i), static_cast<uint32_t>(8000 + 160 * i), sent,
                     sent + v["base_ms"] * 1000 + jitter});
    }
    // Swaps the arrival times of two neighbours and delays the second by 1 ms. If they arrived at
    // 100,000 and 120,000 us, the first now comes at 120,000 and the second at 101,000, so it
    // overtakes.
    for (size_t i = static_cast<size_t>(v["reorder_every"]); i + 1 < a.size(); i += static_cast<size_t>(v["reorder_every"]))
        std::swap(a[i].arriveUs, a[i + 1].arriveUs), a[i + 1].arriveUs += 1000;
    // Must come before the sort: positions still follow the sending order here, so the loss is one
    // run of consecutive sequence numbers. The run has to lie within the trace.
    a.erase(a.begin() + v["loss_first"], a.begin() + v["loss_first"] + v["loss_count"]);
    // Stable, so packets with equal arrival times keep their sending order.
    std::stable_sort(a.begin(), a.end(), [](const Arrival& x, const Arrival& y) { return x.arriveUs < y.arriveUs; });
    return a;
}

// Writes 172 bytes, which b must have room for: a 12-byte RTP header (version 2, payload type 0,
// fields in network byte order) and 160 bytes of payload.
void packet(uint8_t* b, const Arrival& p) {
    b[0] = 0x80, b[1] = 0;
    b[2] = static_cast<uint8_t>(p.seq >> 8), b[3] = static_cast<uint8_t>(p.seq);
    for (int i = 0; i < 4; ++i) {
        b[4 + i] = static_cast<uint8_t>(p.ts >> (24 - 8 * i));
        b[8 + i] = static_cast<uint8_t>(0x11223344u >> (24 - 8 * i));
    }
    memset(b + 12, 0x55, 160);
    // Repeats the sequence number in the payload, because runFifo gets back only payload and must
    // still tell which packet it is hearing.
    b[12] = static_cast<uint8_t>(p.seq >> 8), b[13] = static_cast<uint8_t>(p.seq);
}

struct Figures {
    double meanMs = 0, p95Ms = 0;
    long late = 0, concealed = 0, played = 0;
};

// Sorts the caller's delays in place. For 200 delays the 95th percentile is element 190; the index
// stays below the size for any list that isn't empty. An empty list leaves the zeros in place.
void summarise(std::vector<double>& delays, Figures& f) {
    if (delays.empty())
        return;
    std::sort(delays.begin(), delays.end());
    double sum = 0;
    for (double d : delays)
        sum += d;
    f.meanMs = sum / static_cast<double>(delays.size());
    f.p95Ms = delays[delays.size() * 95 / 100];
    f.played = static_cast<long>(delays.size());
}

// The simulated media clock. It is a global because the sampleCounter callback is a lambda without
// captures.
uint32_t gCounter;
void quiet(int, const char*) {}

Figures runFifo(const std::vector<Arrival>& trace) {
    vxLogSetSink(quiet);
    RtpEnv e{};
    e.sampleCounter = [] { return static_cast<long>(gCounter); };
    e.egressFrames = [](int) { return 0; };
    rtpSetEnv(&e);
    rtpSocketsReset();
    gCounter = 0;
    rtpClockReset();
    rtpInitReceive(0, 4, 20);
    std::map<uint16_t, int64_t> arrived;
    std::vector<double> delays;
    Figures f;
    size_t at = 0;
    long nullsSince = 0;
    bool playing = false;
    // Runs 500 ms past the last arrival so that packets still buffered can be played.
    const int64_t end = trace.back().arriveUs + 500000;
    for (int64_t t = 0; t <= end; t += 10000) {
        // 16 counts per millisecond, so each 10 ms step adds 160.
        gCounter = static_cast<uint32_t>(t * 16 / 1000);
        for (; at < trace.size() && trace[at].arriveUs <= t; ++at) {
            RtpPacketBuffer* p = rtpPacketAlloc();
            packet(p->packet, trace[at]);
            p->length = 172;
            p->source = htonl(0x0A000002);
            RTPReceive(p);
            arrived[trace[at].seq] = trace[at].arriveUs;
        }
        uint16_t type, length, advance;
        int resync;
        const uint8_t* d = RTPFifo(0, &type, &length, &advance, &resync, 0);
        if (d != nullptr && type == 0) {
            const uint16_t seq = static_cast<uint16_t>((d[0] << 8) | d[1]);
            // A 20 ms packet is read as two 10 ms frames. The second holds only 0x55, which reads
            // as sequence number 21845; the lookup rejects it as long as the trace, which starts
            // at 1000, doesn't reach that number. So each packet gives one delay.
            if (d[2] == 0x55 && arrived.count(seq))  // the packet's first frame
                delays.push_back(static_cast<double>(t - arrived[seq]) / 1000.0);
            // Empty reads count as concealed only once audio follows them, which leaves out the
            // silence before the first packet and after the last.
            if (playing)
                f.concealed += nullsSince;
            playing = true;
            nullsSince = 0;
        } else if (playing) {
            ++nullsSince;
        }
    }
    // Read before the reset below, while the counters still belong to this run.
    f.late = rtpRead(rtpRx(0)->late) + rtpRead(rtpRx(0)->discardKinds[RTP_JITTER_TOO_LARGE]);
    summarise(delays, f);
    rtpSocketsReset();
    return f;
}

Figures runGst(const std::vector<Arrival>& trace) {
    GstHarness* h = gst_harness_new("rtpjitterbuffer");
    // 60 ms must match the constant added in drain. do-lost makes the element send the lost-packet
    // events that drain counts.
    g_object_set(h->element, "latency", 60, "do-lost", TRUE, nullptr);
    gst_harness_set_src_caps_str(h, "application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0");
    gst_harness_use_testclock(h);
    GstTestClock* clock = gst_harness_get_testclock(h);
    std::map<uint16_t, int64_t> arrived;
    std::vector<double> delays;
    Figures f;
    size_t at = 0;
    // Takes out all output and events queued so far. Events of other kinds are dropped, but still
    // have to be unreferenced.
    auto drain = [&] {
        while (GstBuffer* b = gst_harness_try_pull(h)) {
            uint8_t hdr[4];
            gst_buffer_extract(b, 0, hdr, sizeof hdr);
            const uint16_t seq = static_cast<uint16_t>((hdr[2] << 8) | hdr[3]);
            // The timestamp leaves out the latency, so it is added here. A timestamp of 100 ms for
            // a packet that arrived at 90 ms gives 100 + 60 - 90 = 70 ms.
            if (arrived.count(seq) && GST_BUFFER_PTS_IS_VALID(b))
                delays.push_back((static_cast<double>(GST_BUFFER_PTS(b)) / 1e6 + 60.0) -
                                 static_cast<double>(arrived[seq]) / 1000.0);
            gst_buffer_unref(b);
        }
        while (GstEvent* ev = gst_harness_try_pull_event(h)) {
            const GstStructure* s = gst_event_get_structure(ev);
            if (GST_EVENT_TYPE(ev) == GST_EVENT_CUSTOM_DOWNSTREAM && s != nullptr &&
                gst_structure_has_name(s, "GstRTPPacketLost")) {
                guint64 duration = 0;
                gst_structure_get_uint64(s, "duration", &duration);
                // Rounds nanoseconds to the nearest number of 10 ms frames: a 20 ms loss gives
                // 25,000,000 / 10,000,000 = 2.
                f.concealed += static_cast<long>((duration + 5000000) / 10000000);
            }
            gst_event_unref(ev);
        }
    };
    const int64_t end = trace.back().arriveUs + 500000;
    for (int64_t t = 0; t <= end; t += 10000) {
        gst_harness_set_time(h, static_cast<GstClockTime>(t) * 1000);
        for (; at < trace.size() && trace[at].arriveUs <= t; ++at) {
            GstBuffer* b = gst_buffer_new_allocate(nullptr, 172, nullptr);
            GstMapInfo m;
            gst_buffer_map(b, &m, GST_MAP_WRITE);
            packet(m.data, trace[at]);
            gst_buffer_unmap(b, &m);
            // The jitter buffer takes the DTS as the arrival time. The push below takes over the
            // buffer, so it isn't unreferenced here.
            GST_BUFFER_DTS(b) = static_cast<GstClockTime>(trace[at].arriveUs) * 1000;
            arrived[trace[at].seq] = trace[at].arriveUs;
            gst_harness_push(h, b);
        }
        // Release every timer due by now; the element's thread then pushes.
        for (int guard = 0; guard < 64; ++guard) {
            GstClockID id = nullptr;
            if (!gst_test_clock_peek_next_pending_id(clock, &id))
                break;
            const GstClockTime when = gst_clock_id_get_time(id);
            gst_clock_id_unref(id);
            // A timer due after this step stays pending for a later one, so nothing is released
            // ahead of simulated time.
            if (when > static_cast<GstClockTime>(t) * 1000)
                break;
            GstClockID done = gst_test_clock_process_next_clock_id(clock);
            if (done != nullptr)
                gst_clock_id_unref(done);
            // Real time, not the test clock: the element's own thread needs a moment to wake and
            // push, or to set its next timer.
            g_usleep(200);
        }
        drain();
    }
    g_usleep(50000);
    drain();
    GstStructure* stats = nullptr;
    g_object_get(h->element, "stats", &stats, nullptr);
    guint64 late = 0;
    if (stats != nullptr) {
        gst_structure_get_uint64(stats, "num-late", &late);
        gst_structure_free(stats);
    }
    // Taken from the element's statistics, which must be read before the harness is torn down.
    f.late = static_cast<long>(late);
    summarise(delays, f);
    gst_object_unref(clock);
    gst_harness_teardown(h);
    return f;
}

void report(benchmark::State& state, const Figures& f) {
    state.counters["mean_ms"] = f.meanMs;
    state.counters["p95_ms"] = f.p95Ms;
    state.counters["late"] = static_cast<double>(f.late);
    state.counters["concealed"] = static_cast<double>(f.concealed);
    state.counters["played"] = static_cast<double>(f.played);
}

void BM_FifoTrace(benchmark::State& state) {
    const std::vector<Arrival> trace = loadTrace();
    Figures f;
    // Each pass replaces the figures, so the counters show the last run. The trace is built once,
    // outside the timing.
    for (auto _ : state)
        f = runFifo(trace);
    report(state, f);
}
BENCHMARK(BM_FifoTrace)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_GstJitterBufferTrace(benchmark::State& state) {
    // Has to come before any element is made; further calls do nothing, so the benchmark function
    // may be entered again.
    gst_init(nullptr, nullptr);
    const std::vector<Arrival> trace = loadTrace();
    Figures f;
    for (auto _ : state)
        f = runGst(trace);
    report(state, f);
}
BENCHMARK(BM_GstJitterBufferTrace)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
