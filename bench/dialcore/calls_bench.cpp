// dialcore's dispatch of a burst of call-state and call-information frames (ring in, caller's
// information, connect, on hook) beside the codec's decoding of the same frames in the same run.
// The handlers' sleeps are left out (sk_time's sleep does nothing here). Run as root: the
// handlers keep the caller-id lists and the call-state bridge in /var/tmp, which this program
// puts on a tmpfs of its own mount namespace, with an IPC namespace of its own.
#include "sk_recv.h"
#include "srst.h"

#include "mosk_cid.h"
#include "sk_time.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/mount.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Plays one prepared burst of frames into SccpHandleSocketEvent, and the same burst into
// sccpDecode alone, so the difference is the cost of the handlers. station() builds the receiving
// side once: it isolates the process, installs stub time, send and clock functions, then
// configures one line by sending frames through the same entry point. The clock value here never
// moves, so time plays no part in the runs.
uint64_t gNow = 1000000;
const SkTimeOps kTime = {[] { return gNow; }, [](uint32_t) {}, nullptr, nullptr, [] { return 4; },
                         nullptr, nullptr};
// Reports every send as complete, so the handlers' replies cost no socket work.
long sink(int, const void*, uint32_t length, int) { return length; }
void noHold(uint32_t) {}
uint32_t fixedClock() { return 1; }
void quiet(int, const char*, va_list) {}

// Appends the word in the host's own byte order, with no conversion.
void put32(std::vector<uint8_t>& v, uint32_t x) {
    const auto* b = reinterpret_cast<const uint8_t*>(&x);
    v.insert(v.end(), b, b + 4);
}
void putStr(std::vector<uint8_t>& v, const char* s) { v.insert(v.end(), s, s + strlen(s) + 1); }

// One message each: id, then body.
std::vector<std::vector<uint8_t>> burst() {
    std::vector<std::vector<uint8_t>> out;
    for (uint32_t r = 0; r < 64; ++r) {
        const uint32_t ref = 0x1000 + r;
        // Each call reference yields four frames: state 4, its call information, state 5 and state
        // 2. With 64 references the burst holds 256 frames.
        for (uint32_t state : {4u, 5u, 2u}) {
            std::vector<uint8_t> cs;
            for (uint32_t w : {uint32_t{SCCP_CALL_STATE}, state, 1u, ref, 0u, 0u, 0u}) put32(cs, w);
            out.push_back(cs);
            if (state != 4) continue;
            std::vector<uint8_t> ci;
            for (uint32_t w : {uint32_t{SCCP_CALL_INFO_V2}, 1u, ref, 1u, 0u, 0u, 0u, 0u, 0u}) put32(ci, w);
            // An empty string still adds its terminating zero, which keeps the later strings in
            // their places.
            for (const char* t : {"5550001", "", "1001", "", "", "", "", "", "", "Alice Doe", "Line One", "", ""})
                putStr(ci, t);
            out.push_back(ci);
        }
    }
    return out;
}

StationContext* station() {
    static StationContext* st = [] {
        setlogmask(LOG_MASK(LOG_EMERG));
        sccp_setLogger(quiet);
        // The order matters: a new namespace can still share mount events with the host, so the
        // whole tree is made private before the tmpfs covers /var/tmp.
        if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("bench-vartmp", "/var/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
            fprintf(stderr, "bench_dialcore_calls: no private mount and IPC namespaces (run as root)\n");
            exit(1);
        }
        sk_setTimeOps(&kTime);
        snprintf(SK_SrstCache().path, sizeof SK_SrstCache().path, "%s", "/var/tmp/srststate.dat");
        SIG3GUI_setCidFlashPath("/var/tmp/cidlists.dat");
        gSk.initRequestSent = 1;
        auto* s = new StationContext();
        s->link.send = sink;
        s->link.wlanHold = noHold;
        s->link.clock = fixedClock;
        // These descriptors are never opened; sends go to sink, which ignores the number.
        for (int c = 0; c < kSccpChannelCount; ++c) s->link.sockets[c] = 1000 + c;
        SK_SetStation(0, s);
        SK_InitCallModel(s->calls);
        // The same version is given to the decoder in the reference run, so both read the frames
        // by the same rules.
        SK_RegState().protocolVersion = 17;
        std::vector<uint8_t> bt;
        for (uint32_t w : {uint32_t{SCCP_BUTTON_TEMPLATE}, 0u, 1u, 1u}) put32(bt, w);
        // Four words fill bytes 0 to 15, so index 16 is the first of the 84 zeroed bytes behind
        // them.
        bt.resize(16 + 84, 0);
        bt[16] = 1;
        bt[17] = 9;
        SccpHandleSocketEvent(s, 0, bt.data(), static_cast<uint32_t>(bt.size()));
        std::vector<uint8_t> ls;
        put32(ls, SCCP_LINE_STAT);
        put32(ls, 1);
        // The zero fill also ends both strings, since the copies below leave out their
        // terminators.
        ls.resize(4 + 112, 0);
        memcpy(ls.data() + 8, "1001", 4);
        memcpy(ls.data() + 32, "Line One", 8);
        SccpHandleSocketEvent(s, 0, ls.data(), static_cast<uint32_t>(ls.size()));
        return s;
    }();
    return st;
}

void BM_dispatchCallBurst(benchmark::State& st) {
    StationContext* s = station();
    const auto frames = burst();
    for (auto _ : st) {
        for (const auto& f : frames) SccpHandleSocketEvent(s, 0, f.data(), static_cast<uint32_t>(f.size()));
        // The lists are emptied off the clock, so that each burst starts from the same state and
        // not from the entries of the one before.
        st.PauseTiming();
        for (uint32_t l = 0; l < 4; ++l) SIG3GUI_clearCidList(l);
        st.ResumeTiming();
    }
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(frames.size()));
}

void BM_decodeCallBurstReference(benchmark::State& st) {
    const auto frames = burst();
    auto m = std::make_unique<SccpRxMsg>();
    const SccpDecodeCtx ctx{17, 0};
    uint64_t ok = 0;
    for (auto _ : st)
        for (const auto& f : frames) ok += sccpDecode(ctx, f.data(), static_cast<uint32_t>(f.size()), *m) == SCCP_OK;
    // Using the count keeps the compiler from dropping the decoding as unused work.
    benchmark::DoNotOptimize(ok);
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(frames.size()));
}

}  // namespace

BENCHMARK(BM_dispatchCallBurst)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decodeCallBurstReference)->Unit(benchmark::kMicrosecond);
