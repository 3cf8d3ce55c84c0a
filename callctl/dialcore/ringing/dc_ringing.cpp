// Call control's ringing and the ring list's fetches.
#include "dc_ringing.h"

#include <syslog.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cfg_record.h"
#include "dialcore.h"
#include "dialcore_hooks.h"
#include "mosk_audio.h"
#include "mosk_led.h"
#include "mosk_line.h"
#include "mosk_sig3.h"
#include "mosk_tftp.h"
#include "sk_calls.h"

namespace {

// Carries out ringer commands for the call-processing frame and loads the chosen ring from a TFTP
// server into a memory buffer. dcInstallRinging hooks up two entry points: dcRingerCommand, which
// sounds or stops a ring, tone or light, and dcRingListUpdate, which fetches and parses the ring
// list, then fetches one ring file. Both reach the outside through the table behind E(). They meet
// in the failure marks and the busy flag, which decide whether a ringer-off may clear those marks.
constexpr uint32_t kRingRefreshReason = 2;
constexpr uint32_t kCallWaitingTone = 6;
constexpr uint16_t kTftpPort = 69;
constexpr const char* kRingListName = "Ringlist.xml";

const DcRingEnv* gEnv = &kDcRingEnvReal;  // set before the threads start
const DcRingEnv& E() { return *gEnv; }

// The ringer command (receive and call-processing threads) and the update share these.
std::atomic<uint32_t> gFetchBusy{0};
std::atomic<uint32_t> gMarks{0};  // bit 0 the primary failed, bit 1 the alternate

// The update's own (the call-processing thread): the list and the ring buffer.
RingList gList{};
uint8_t gRingBuffer[kRingBufferBytes];
size_t gRingSize = 0;

// Returns 0 when the variable can't be read, so dcTftpFetch treats a failed read just like a
// server that isn't configured.
uint32_t serverAddress(uint32_t index, const char* who) {
    uint32_t a = 0;
    if (E().netVar(3, index, &a) != 0) {
        syslog(LOG_WARNING, "%s: Could NOT getGNetutilVarVal!\n", who);
        return 0;
    }
    return a;
}

// A line past the table and an empty name both fall back to "ring.raw". The last byte of the entry
// is forced to zero first, so an unterminated name can't run on into the next one.
void lineRing(uint32_t line, char* out, size_t size) {
    GlobalModeSettings g{};
    E().globalMode(&g);
    const char* name = "";
    if (line < sizeof g.rings / sizeof g.rings[0]) {
        g.rings[line][sizeof g.rings[line] - 1] = 0;
        name = g.rings[line];
    }
    snprintf(out, size, "%s", name[0] ? name : "ring.raw");
}

}  // namespace

const DcRingEnv kDcRingEnvReal = {
    .startTone = AUD_MT_StartTone,
    .ringStop = AUD_Ring_Stop,
    .ringPlay = AUD_Ring_Play,
    .ringStart = AUD_Ring_Start,
    .mtStopRinger = AUD_MT_StopRinger,
    .led = LED_Set_Status_Color,
    .armFlashOnce = SK_ArmFlashOnce,
    .refresh = SK_PostGuiRefreshArg,
    .hasActiveCall = [](const StationContext* st) {
        if (!st)
            return 0;
        // Held until the lambda returns, so the table can't change under the scan by code that
        // takes the same lock. Index 0 is a valid call, hence the test for >= 0.
        SkCallLock g(SK_CallTableLock());
        return SK_FirstActiveCall(st->calls) >= 0 ? 1 : 0;
    },
    .globalMode = SK_GlobalMode,
    .netVar = [](uint32_t type, uint32_t index, void* place) { return getGNetutilVarVal(type, index, place); },
    .tftpSource = tftpSetSource,
    .tftpGet = tftpGet,
    .getRingType = LD_getRingType,
    .setRingType = LD_setRingType,
    .fileNotFound = ErrFileNotFound,
};

void dcRingSetEnv(const DcRingEnv* env) { gEnv = env ? env : &kDcRingEnvReal; }

uint32_t dcTftpMarks() { return gMarks.load(); }
void dcTftpClearMarks() { gMarks = 0; }
const RingList& dcRingList() { return gList; }
size_t dcRingSize() { return gRingSize; }

void dcRingerOff() {
    // dcRingFileFetch is under way and relies on the marks, so they are left alone here.
    if (gFetchBusy.load()) {
        E().ringStop();
        return;
    }
    dcTftpClearMarks();
    E().mtStopRinger();
}

void dcRingerCommand(StationContext* st, uint32_t callRef, uint32_t line, uint32_t mode, uint32_t duration) {
    switch (mode) {
        case 1:
            dcRingerOff();
            break;
        case 2: case 3: case 4: case 6:
            if (E().hasActiveCall(st)) {
                E().startTone(kCallWaitingTone, 1);
            } else {
                char file[sizeof(GlobalModeSettings::rings[0])];
                lineRing(line, file, sizeof file);
                // Stops a ring still playing before the new one starts.
                E().ringStop();
                if (duration == 2)
                    E().ringPlay(file, file);
                else
                    E().ringStart(mode, file);
            }
            break;
        case 5:
            E().led(0, 5, 0, 0);
            if (duration == 2)
                E().armFlashOnce(st, line, callRef);
            break;
        default:
            break;
    }
    E().refresh(kRingRefreshReason, mode);
}

int dcTftpFetch(const char* name, void* buffer, size_t size) {
    const uint32_t server[2] = {serverAddress(16, "Sccp_get_tftpIp"), serverAddress(20, "Sccp_get_alt_tftpIp")};
    // With no primary address the alternate is the only candidate; if that is 0 too, nothing is
    // tried.
    int current = server[0] ? 0 : 1;
    if (!server[current])
        return 0;
    const int attempts = server[0] && server[1] ? 2 : 1;
    for (int i = 0; i < attempts; ++i) {
        const uint32_t marks = gMarks.load();
        syslog(LOG_DEBUG, "tip:%x tftp<%x:%d> alttftp<%x:%d>\n", server[current], server[0], marks & 1 ? 1 : 0,
               server[1], marks & 2 ? 1 : 0);
        // Skipping a marked primary uses up one pass. With marks 1 and both servers set, pass 0
        // only switches and pass 1 asks the alternate.
        if (marks & (1u << current)) {
            if (current == 0 && server[1]) {
                current = 1;
                continue;
            }
            break;
        }
        E().tftpSource(server[current], kTftpPort);
        const int r = E().tftpGet(name, buffer, size);
        if (r > 0)
            return r;
        // Only these two results mark the server; a missing file doesn't. The atomic OR keeps the
        // other server's bit, so 1 becomes 3 when the alternate fails as well.
        if (r == TFTP_GET_REFUSED || r == TFTP_GET_NOTHING)
            gMarks.fetch_or(1u << current);
        // Any failure on the primary, even a missing file, moves on to the alternate.
        if (current == 0 && server[1])
            current = 1;
        else if (r == TFTP_GET_NOT_FOUND || r == TFTP_GET_REFUSED || r == TFTP_GET_NOTHING)
            break;
    }
    return 0;
}

int dcRingFileFetch(const char* name) {
    gFetchBusy = 1;
    const int r = dcTftpFetch(name, gRingBuffer, sizeof gRingBuffer);
    if (r > 0)
        gRingSize = static_cast<size_t>(r);
    gFetchBusy = 0;
    if (r == 0)
        E().fileNotFound(name);
    return r;
}

void dcRingListUpdate(StationContext*) {
    // One byte past the fetch, so the text always ends inside the buffer.
    std::unique_ptr<char, decltype(&free)> buf(static_cast<char*>(malloc(kRingListFetchMax + 1)), free);
    if (!buf)
        return;
    // Gives both servers a fresh chance; marks set by the list fetch then carry over to the ring
    // file fetch.
    dcTftpClearMarks();
    memset(gRingBuffer, 0xFF, sizeof gRingBuffer);
    gList = RingList{};
    const int n = dcTftpFetch(kRingListName, buf.get(), kRingListFetchMax);
    if (n > 0) {
        buf.get()[n] = 0;
        ringListParse(buf.get(), static_cast<size_t>(n), &gList);
    }
    // True for a failed fetch as well as for a list without one complete entry, since the list was
    // emptied above.
    if (gList.count == 0) {
        syslog(LOG_INFO, "7: call LD_setRingType(%d)\n", 0);
        E().setRingType(0);
        return;
    }
    const int type = E().getRingType();
    if (type < 1)
        return;
    // A ring type past the list has no file: the built-in ring, as for a failed fetch.
    if (static_cast<size_t>(type) > gList.count || dcRingFileFetch(gList.fileName[type - 1]) == 0) {
        syslog(LOG_INFO, "6: call LD_setRingType(%d)\n", 0);
        E().setRingType(0);
    }
}

void dcInstallRinging() {
    gSkHooks.ringerCommand = dcRingerCommand;
    gSkHooks.loadRingList = dcRingListUpdate;
}
