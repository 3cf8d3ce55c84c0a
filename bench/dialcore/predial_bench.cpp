// The predial search over a placed-calls list of 100 entries, 99 of them matching: a fresh search (the platform's
// list walked from its store file) and a narrowing of the 100 held matches (no walk), beside the
// presence post each search makes and a plain prefix compare of 100 in-memory records in the
// same run. Run as root: the caller-id
// store lives in /var/tmp, which this program puts on a tmpfs of its own mount namespace, with an
// IPC namespace of its own.
#include "sk_predial.h"

#include "mosk_cid.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/mount.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

StationContext* station() {
    static StationContext* st = [] {
        setlogmask(LOG_MASK(LOG_EMERG));
        if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("bench-vartmp", "/var/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
            fprintf(stderr, "bench_dialcore_predial: no private mount and IPC namespaces (run as root)\n");
            exit(1);
        }
        SIG3GUI_setCidFlashPath("/var/tmp/cidlists.dat");
        for (int i = 0; i < CID_ENTRIES; ++i) {
            CidRecord r{};
            // 99 begin with 5: a full store of 100 would always search afresh.
            snprintf(r.number, sizeof r.number, i == 0 ? "66%04d" : "55%04d", i);
            snprintf(r.name, sizeof r.name, "Caller %d", i);
            SIG3GUI_addToCidList(CID_LIST_PLACED, &r);
        }
        gSk.cpQueue = fifoCreate(SK_CPQUEUE, 0);
        auto* s = new StationContext();
        SK_InitCallModel(s->calls);
        SK_SetStation(0, s);
        return s;
    }();
    return st;
}

void drainQueue() {
    FifoRecord* r = nullptr;
    while (fifoRead(gSk.cpQueue, &r, 0) == 0) evqMsgFree(r);
}

void BM_predialFreshSearch(benchmark::State& state) {
    StationContext* s = station();
    for (auto _ : state) {
        SK_PredialSearch(s, "5", 1);
        drainQueue();
    }
    state.counters["matches"] = SK_PredialState().count;
}

void BM_predialNarrowHeldMatches(benchmark::State& state) {
    StationContext* s = station();
    SK_PredialSearch(s, "5", 1);
    for (auto _ : state) {
        SK_PredialSearch(s, "55", 0);
        drainQueue();
    }
    state.counters["matches"] = SK_PredialState().count;
}

// The presence post every search makes (kind 23 to the own queue) and its read.
void BM_presencePostReference(benchmark::State& state) {
    station();
    for (auto _ : state) {
        SK_PostEvent(0, 0x50000u | SK_EV_BLF_FRESH);
        drainQueue();
    }
}

// The prefix compare of the same 100 records in memory: what narrowing alone costs.
void BM_prefixCompareReference(benchmark::State& state) {
    std::vector<CidRecord> recs(CID_ENTRIES - 1);
    for (size_t i = 0; i < recs.size(); ++i) snprintf(recs[i].number, sizeof recs[i].number, "55%04zu", i);
    for (auto _ : state) {
        int kept = 0;
        for (const CidRecord& r : recs) kept += strncmp(r.number, "55", 2) == 0;
        benchmark::DoNotOptimize(kept);
    }
}

}  // namespace

BENCHMARK(BM_predialFreshSearch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_predialNarrowHeldMatches)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_presencePostReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_prefixCompareReference)->Unit(benchmark::kMicrosecond);
