// Building the fullest call card (24 ringing calls with the longest names of characters to
// escape, six lines) and a soft-key card of sixteen keys, as the dispatcher does at every
// redraw, beside a plain snprintf and memcpy of the same bytes in the same run. Run as root: the
// cards read the GUI store, the call-state bridge and the phrases from files in /var/tmp, which
// this program puts on a tmpfs of its own mount namespace, with an IPC namespace of its own.
#include "sk_screen.h"

#include "sk_recv.h"

#include "mosk_sig3.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/mount.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

char gLabels[48][16];

StationContext* station() {
    static StationContext* st = [] {
        setlogmask(LOG_MASK(LOG_EMERG));
        if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("bench-vartmp", "/var/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
            fprintf(stderr, "bench_dialcore_screen: no private mount and IPC namespaces (run as root)\n");
            exit(1);
        }
        const uint8_t one = 1;
        setGGuiVarVal(1, GVAR_GUI_BASIC_ACTIVE0, &one);
        setBasicView(1);
        SIG3_setRegisterOk(1);
        SIG3GUI_setTimeTemplate("hh:mm");
        SIG3GUI_setDateTemplate("M/D/YY");
        auto* s = new StationContext();
        SK_InitCallModel(s->calls);
        SK_SetStation(0, s);
        SK_RegState().protocolVersion = 17;
        SkCallModel& m = s->calls;
        for (int b = 0; b < SK_LINE_BUTTONS; ++b) {
            SK_SetButton(m, b, static_cast<uint32_t>(b + 1), SK_BTN_LINE);
            ButtonArea& a = m.button[b].area;
            memset(a.line.number, '<', sizeof a.line.number - 1);
            memset(a.line.name, '&', sizeof a.line.name - 1);
            memset(a.line.label, '"', sizeof a.line.label - 1);
        }
        SK_SelectLineIndex(m, 0);
        for (int i = 0; i < SK_CALL_SLOTS; ++i) {
            CallSlot& c = m.slot[i];
            c.callRef = 0x100u + static_cast<uint32_t>(i);
            c.line = 1;
            c.state = SK_CS_RINGIN;
            c.callType = 1;
            c.callInstance = static_cast<uint32_t>(i + 1);
            memset(c.callingName, '"', sizeof c.callingName - 1);
            memset(c.callingNumber, '5', sizeof c.callingNumber - 1);
        }
        for (int k = 0; k < 16; ++k) {
            memset(gLabels[k], '&', 15);
            gSk.softKeyLabels[k] = gLabels[k];
            gSk.softKeyEvents[k] = 20u + static_cast<uint32_t>(k);
            SK_RegState().softKeySets.sets[0].templateIndex[k] = static_cast<uint8_t>(k + 1);
        }
        m.idleSoftKeySet = 0;
        m.idleSoftKeyMask = 0xFFFF;
        return s;
    }();
    return st;
}

std::vector<char> gCard(SK_CALL_CARD_MAX), gKeys(SK_KEYS_CARD_MAX);

void BM_buildFullestCallCard(benchmark::State& state) {
    StationContext* s = station();
    int n = 0;
    for (auto _ : state) n = SK_BuildCallCard(s, gCard.data(), gCard.size());
    state.SetBytesProcessed(state.iterations() * n);
    state.counters["bytes"] = n;
}

void BM_buildSoftKeyCard(benchmark::State& state) {
    StationContext* s = station();
    for (auto _ : state) benchmark::DoNotOptimize(SK_BuildSoftKeyCard(s, -1, gKeys.data(), gKeys.size()));
    state.counters["bytes"] = static_cast<double>(strlen(gKeys.data()));
}

// The same bytes through snprintf and memcpy: what formatting alone costs.
void BM_snprintfMemcpyReference(benchmark::State& state) {
    StationContext* s = station();
    const int n = SK_BuildCallCard(s, gCard.data(), gCard.size());
    SK_BuildSoftKeyCard(s, -1, gKeys.data(), gKeys.size());
    const std::string card(gCard.data(), static_cast<size_t>(n)), keys(gKeys.data());
    std::vector<char> out(SK_CALL_CARD_MAX), out2(SK_KEYS_CARD_MAX);
    for (auto _ : state) {
        snprintf(out.data(), out.size(), "%s", card.c_str());
        memcpy(out2.data(), keys.c_str(), keys.size() + 1);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(out2.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(card.size() + keys.size()));
}

}  // namespace

BENCHMARK(BM_buildFullestCallCard)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_buildSoftKeyCard)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_snprintfMemcpyReference)->Unit(benchmark::kMicrosecond);
