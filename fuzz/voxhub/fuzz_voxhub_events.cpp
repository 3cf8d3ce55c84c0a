// The media server's audio-event dispatcher on any code and argument area,
// with an MT layer and a platform that only count: every read stays inside
// the area (it is allocated at its exact size), replies keep to their bodies.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cfg_record.h"
#include "mosk_audio.h"
#include "mosk_status.h"
#include "tps65010.h"
#include "vx_audev.h"
#include "vx_impl.h"
#include "vx_mt.h"
#include "vxlog.h"

namespace {

// Turns one input into an event code and an argument area and hands both to the audio dispatcher.
// This table answers the dispatcher's outward calls, mostly with constants, so a run depends on no
// real device or queue. Two entries also judge: ledCommand and sendReply abort on values outside
// their limits. The table is installed once, before the first dispatch, and stays in place for all
// later inputs.
const AudEnv kQuiet = {
    .mt = [](uint32_t, const uint32_t*, uint32_t, const void*, uint32_t, void*, uint32_t) { return 0; },
    .callState = [] { return 0u; },
    .audioPath = [] { return 0; },
    .value = [](int) { return 3; },
    .gpioStat = [](int) { return 1; },
    .globalMode = [](GlobalModeSettings* g) {
        *g = GlobalModeSettings{};
        return 1;
    },
    .guiPost = [](uint32_t, const char*) { return 0; },
    .ledCommand = [](const TpsLedCmd* c) { return c->led <= 1 && c->mode <= 3 ? 0 : (std::abort(), 0); },
    .setLedStatus = [](uint32_t, uint32_t, uint32_t) { return 1; },
    .statusRecord = [](StatusInfo* s) {
        *s = StatusInfo{};
        return 1;
    },
    .dspReady = [] { return 0; },
    .ringOn = [] { return 1; },
    .clearRingOn = [] { return 0; },
    .callOn = [] { return 1; },
    .fetch = [](const char*, const char*) { return -1; },
    .mfgElem = [](uint32_t, void* v) {
        memset(v, 0, 4);
        return 1;
    },
    .execFabstamp = [](int) {},
    .audioVar = [](uint32_t, uint32_t size, void* place) {
        // Fills the full size asked for with a non-zero byte, so a size larger than the caller's
        // room shows up as an overrun.
        memset(place, 0x5A, size);
        return 0;
    },
    .savedRingName = [](char* name, size_t) {
        name[0] = 0;
        return 0;
    },
    .sleepMs = [](uint32_t) {},
    .nowMs = [] { return uint64_t{1000}; },
    .restartTimer = [](const char*, uint32_t) { return 0; },
    .sendReply = [](int, long type, const void*, size_t size) {
        // The largest body allowed for each reply type: type 42 may send 256 bytes but aborts at
        // 257, and a type not listed gets 4.
        const size_t body = type == 92 ? 320 : type == 42 ? 256 : type == 111 ? 12 : 4;
        if (size > body)
            std::abort();
        return 0;
    },
    .mtqSend = [](long, const void*, size_t) { return 0; },
    .console = [](const char*) { return 0; },
    .localAddress = [](uint32_t* a) {
        *a = 0;
        return -1;
    },
};

void quietLog(int, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        vxLogSetSink(quietLog);
        // The result is ignored because the folder may be left from an earlier run.
        mkdir("/tmp/fuzz-audio", 0700);
        audSetAudioDir("/tmp/fuzz-audio/");
        audSetBatteryFile("/dev/null");
        audSetEnv(&kQuiet);
        return true;
    }();
    (void)ready;
    if (size < 4)
        return 0;
    uint32_t code;
    memcpy(&code, data, 4);
    code &= 0xFF;
    // The area is what follows the 4 code bytes, capped at the limit: a 20-byte input gives 16, if
    // the limit allows it.
    const size_t len = size - 4 > size_t{AUD_EVENT_ARG_BYTES} ? size_t{AUD_EVENT_ARG_BYTES} : size - 4;
    uint32_t sub = 0;
    // The third 32-bit word of the area; a shorter area leaves sub at 0, which the range test
    // below never matches.
    if (len >= 12)
        memcpy(&sub, data + 4 + 8, 4);
    // Dumps and pokes read and write the process's own memory by design (an instrumented build
    // keeps its shadow there).
    if (code == AUD_EV_DEBUG && sub >= 0x8614 && sub <= 0x8617)
        return 0;
    // malloc(0) may return null, so an empty area still gets one byte, while len stays 0.
    auto* area = static_cast<uint8_t*>(std::malloc(len ? len : 1));
    memcpy(area, data + 4, len);
    audReset();
    AudioEventDispatch(2, code, area, len);
    // Freed as soon as the dispatch returns, so no handler may keep a pointer into the area.
    std::free(area);
    return 0;
}
