// dialcore's received-message dispatcher with the call model live. Each input starts from a
// station with lines, buttons and calls (a button template, line status and three calls), then
// its frames {channel, length (u16, little-endian), message} go through SccpHandleSocketEvent
// one by one, each followed by the receive round's end-of-call timer check on a clock that moves
// 700 ms a frame (the prologue arms EndCall for the connected call, so its made-up messages run
// too). After each frame every text of the call model must still end inside its field, at most
// one call has focus and the media tables hold at most their six entries. The WLAN admission is
// live: after each frame an outstanding request is answered (refused when the frame's channel
// byte has bit 2 set) and the bandwidth replies run; the admission tables stay within their 50
// entries and no lock is taken out of order. At the end the call card and the soft-key card are
// built from what the frames left: each must close within its buffer and hold no raw control
// byte and no "<" or ">" outside its own tags.
#include "sk_admission.h"
#include "sk_recv.h"
#include "sk_screen.h"
#include "sk_station_handlers.h"
#include "srst.h"

#include "mosk_cid.h"
#include "mosk_sig3.h"
#include "mosk_socket.h"
#include "sk_time.h"

#include <sched.h>
#include <sys/mount.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

StationContext* gSt = nullptr;
uint64_t gNow = 0;

uint64_t nowMs() { return gNow; }
void sleepMs(uint32_t ms) { gNow += ms; }
int noSelect(int, fd_set*, fd_set*, fd_set*, uint32_t) { return NU_SELECT_TIMEOUT; }
int noRead(FifoHandle, FifoRecord**) { return -1; }
int draw() { return 4; }
const SkTimeOps kTime = {nowMs, sleepMs, noSelect, noRead, draw, nullptr, nullptr};

long sink(int, const void*, uint32_t length, int) { return length; }
void noHold(uint32_t) {}
uint32_t fixedClock() { return 1; }
void quiet(int, const char*, va_list) {}

struct Reply {
    uint32_t status, dirs, conference, stream;
};
std::vector<Reply> gReplies;
int noWlan(uint32_t, uint32_t) { return 0; }
void keepReply(uint32_t s, uint32_t d, uint32_t c, uint32_t str) { gReplies.push_back({s, d, c, str}); }
void noTimer(int) {}

// The answer of the WLAN layer, then the replies it makes (and those the replies make).
void runAdmission(StationContext* st, bool refuse) {
    bool outstanding;
    {
        SkAdmitGuard g;
        outstanding = SK_AdmitState().outstanding != 0;
    }
    if (outstanding) SK_TspecAnswer(refuse ? 0 : 1);
    for (int round = 0; round < 8 && !gReplies.empty(); ++round) {
        std::vector<Reply> now;
        now.swap(gReplies);
        for (const Reply& r : now) SccpOnBandwidthReply(st, r.status, r.dirs, r.conference, r.stream);
    }
    gReplies.clear();
    SkAdmitGuard g;
    if (SK_AdmitState().tx.count > SK_BW_ENTRIES || SK_AdmitState().rx.count > SK_BW_ENTRIES ||
        SK_AdmitOrderViolations() != 0)
        abort();
}

// The handlers reach the platform library's files in /var/tmp and its System V segments (keyed
// by files in /tmp): in namespaces of their own they never touch the host's. /tmp itself stays,
// where a corpus may lie.
void isolate() {
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("fuzz-vartmp", "/var/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        fprintf(stderr, "fuzz_dialcore_msgs: no private mount and IPC namespaces: %s\n", strerror(errno));
        abort();
    }
}

void feed(StationContext* st, int channel, const std::vector<uint8_t>& m) {
    SccpHandleSocketEvent(st, channel, m.data(), static_cast<uint32_t>(m.size()));
}

std::vector<uint8_t> msg(uint32_t id, std::initializer_list<uint32_t> words, size_t body = 0) {
    std::vector<uint8_t> m(4 + std::max(body, words.size() * 4), 0);
    memcpy(m.data(), &id, 4);
    size_t at = 4;
    for (uint32_t w : words) {
        memcpy(m.data() + at, &w, 4);
        at += 4;
    }
    return m;
}

void lineStat(StationContext* st, uint32_t line, const char* number, const char* name) {
    auto m = msg(SCCP_LINE_STAT, {line}, 112);
    memcpy(m.data() + 8, number, strlen(number));
    memcpy(m.data() + 32, name, strlen(name));
    memcpy(m.data() + 72, name, strlen(name));
    feed(st, 0, m);
}

void putCall(StationContext* st, int slot, uint32_t ref, uint32_t line, uint32_t state, uint32_t focus,
             uint32_t hidden) {
    CallSlot& s = st->calls.slot[slot];
    s.callRef = ref;
    s.line = line;
    s.state = state;
    s.focus = focus;
    s.hidden = hidden;
    s.mediaActive = 1;
    s.passThruId = ref;
}

// Lines 1 and 2, an intercom, a speed dial, a service URL and a BLF speed dial; a connected call
// with focus on line 1, one on hold on line 2 and a hidden remote-in-use call.
void prologue(StationContext* st) {
    SK_InitCallModel(st->calls);
    SkRegState& reg = SK_RegState();
    reg.protocolVersion = 17;
    reg.unicode = 1;
    reg.buttonTemplateSeen = 1;
    reg.firstTimeDateSeen = 1;
    for (int c = 0; c < kSccpChannelCount; ++c) {
        st->link.sockets[c] = 1000 + c;   // never open: closing them changes nothing outside
        st->link.failedGeneration[c] = 0;
        st->closeRequest[c] = 0;
    }
    st->resetRequested = 0;
    st->restartRequested = 0;
    st->registerRejected = 0;
    auto bt = msg(SCCP_BUTTON_TEMPLATE, {0, 6, 6}, 12 + 84);
    const uint8_t defs[] = {1, 9, 2, 9, 4, 23, 1, 2, 1, 20, 3, 21};
    memcpy(bt.data() + 16, defs, sizeof defs);
    feed(st, 0, bt);
    lineStat(st, 1, "1001", "Line One");
    lineStat(st, 2, "1002", "Line Two");
    lineStat(st, 4, "1004", "Intercom");
    SkCallLock g(SK_CallTableLock());
    putCall(st, 2, 0x22, 1, SK_CS_CONNECTED, 1, 0);
    putCall(st, 5, 0x55, 2, SK_CS_HOLD, 0, 0);
    putCall(st, 9, 0x99, 1, SK_CS_REMOTE_MULTILINE, 0, 1);
    st->calls.slot[2].userFlags = SK_UF_UNICAST;
    st->calls.slot[2].conferenceId = 7;
    st->calls.rx[0] = {16384, 7, 0x22};
    st->calls.rxCount = 1;
    st->calls.tx[0] = 0x22;
    st->calls.txCount = 1;
    SK_ArmEndCall(st, 1, 0x22);
    st->calls.button[0].area.line.callList[0] = 2;
    st->calls.button[0].area.line.callList[1] = 9;
    st->calls.button[0].area.line.currentCall = 2;
    st->calls.button[1].area.line.callList[0] = 5;
    st->calls.button[0].selected = 1;
}

template <size_t N>
void ended(const char (&field)[N]) {
    if (!memchr(field, 0, N)) abort();
}

void checkModel(const SkCallModel& m) {
    int focused = 0;
    for (const CallSlot& s : m.slot) {
        ended(s.callingName);
        ended(s.callingNumber);
        ended(s.calledName);
        ended(s.calledNumber);
        ended(s.origCalledName);
        ended(s.origCalledNumber);
        ended(s.lastRedirectName);
        ended(s.lastRedirectNumber);
        ended(s.prompt);
        focused += s.focus ? 1 : 0;
    }
    if (focused > 1 || m.rxCount > SK_MEDIA_CHANNELS || m.txCount > SK_MEDIA_CHANNELS) abort();
    ended(m.dialled);
    ended(m.callbackText);
    for (const ButtonEntry& b : m.button) {
        // The fields the template and the status messages write, in the button's own view.
        switch (b.type) {
            case SK_BTN_LINE: ended(b.area.line.number); ended(b.area.line.label); break;
            case SK_BTN_SPEEDDIAL: ended(b.area.speedDial.label); break;
            case SK_BTN_SERVICE_URL: ended(b.area.serviceUrl.url); ended(b.area.serviceUrl.displayName); break;
            case SK_BTN_PRIVACY: case SK_BTN_BLF_SPEEDDIAL: case SK_BTN_PARK: case SK_BTN_DND:
                ended(b.area.feature.text);
                break;
            default: break;
        }
    }
    ended(m.stationPrompt);
    ended(m.promptLine);
    ended(m.cfwdNumber);
}

// Escaped texts add no "<" or ">", so the tags pair up; only the line feeds between elements
// are control bytes.
void checkCard(const char* card, size_t len, size_t size, const char* closing) {
    const size_t cl = strlen(closing);
    if (len + 1 > size || len < cl || memcmp(card + len - cl, closing, cl) != 0) abort();
    int depth = 0;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(card[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7F) abort();
        if (c == '<' && ++depth != 1) abort();
        if (c == '>' && --depth != 0) abort();
    }
    if (depth != 0) abort();
}

void checkCards(StationContext* st) {
    static char card[SK_CALL_CARD_MAX], keys[SK_KEYS_CARD_MAX];
    const int n = SK_BuildCallCard(st, card, sizeof card);
    if (n > 0) checkCard(card, static_cast<size_t>(n), sizeof card, "</window>\n</card>\n");
    int slot;
    {
        SkCallLock g(SK_CallTableLock());
        slot = SK_CurrentCall(st->calls);
    }
    if (SK_BuildSoftKeyCard(st, slot, keys, sizeof keys) == SK_KEYS_DYNAMIC)
        checkCard(keys, strlen(keys), sizeof keys, "</keybindings>\n</card>\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setlogmask(LOG_MASK(LOG_EMERG));
    sccp_setLogger(quiet);
    isolate();
    sk_setTimeOps(&kTime);
    snprintf(SK_SrstCache().path, sizeof SK_SrstCache().path, "%s", "/var/tmp/srststate.dat");
    SIG3GUI_setCidFlashPath("/var/tmp/cidlists.dat");
    gSk.initRequestSent = 1;   // no restart or reset request is ever made
    static char labels[48][16];
    for (int i = 0; i < 48; ++i) gSk.softKeyLabels[i] = labels[i];
    const uint8_t one = 1;
    setGGuiVarVal(1, GVAR_GUI_BASIC_ACTIVE0, &one);   // the GUI's basic screen takes cards
    gSt = new StationContext();
    snprintf(gSt->deviceName, sizeof gSt->deviceName, "QDN0011223344AA");
    gSt->link.send = sink;
    gSt->link.wlanHold = noHold;
    gSt->link.clock = fixedClock;
    SK_SetStation(0, gSt);
    SK_InstallAdmission();
    gSkAdmitOps = {noWlan, keepReply, noTimer};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    StationContext* st = gSt;
    prologue(st);
    SK_AdmitInit();
    gReplies.clear();
    size_t i = 0;
    std::vector<uint8_t> frame;
    while (i + 3 <= size) {
        const int channel = data[i] % kSccpChannelCount;
        size_t len = static_cast<size_t>(data[i + 1]) | static_cast<size_t>(data[i + 2]) << 8;
        i += 3;
        if (len > size - i) len = size - i;
        frame.assign(data + i, data + i + len);   // a buffer of exactly the frame's bytes
        SccpHandleSocketEvent(st, channel, frame.data(), static_cast<uint32_t>(frame.size()));
        runAdmission(st, (data[i - 3] & 4) != 0);
        i += len;
        gNow += 700;
        SccpCheckEndCallTimer(st);
        SkCallLock g(SK_CallTableLock());
        checkModel(st->calls);
    }
    checkCards(st);
    return 0;
}
