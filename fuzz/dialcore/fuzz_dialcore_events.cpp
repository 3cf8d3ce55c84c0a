// dialcore's internal event dispatcher with the user's actions live: records of the kinds other
// modules post (1 off hook, 2 on hook, 4 call requests, 6 keypad characters, 9 GUI events) go
// through SK_DispatchRecord, each followed by what they posted to dialcore's own queue (the
// dial-out digits, the refreshes, the GUI events to itself) and by the WLAN layer's answer of
// an outstanding admission with its replies. Each record of the input is {kind selector, id,
// value, word count, words...}. Each input starts from a station with two lines, a speed dial,
// a soft-key template and two calls (one connected with focus, one held), and placed calls for
// the predial list. After each record the dialled digits and the waiting number end inside
// their fields, the dial mode is 0..4, at most one call has focus, the predial store holds at
// most 100 matches and its first shown row lies inside them, and no lock was taken out of order.
#include "sk_actions.h"
#include "sk_admission.h"
#include "sk_predial.h"
#include "sk_recv.h"
#include "sk_screen.h"
#include "sk_time.h"

#include "mosk_cid.h"
#include "mosk_sig3.h"
#include "mosk_socket.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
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
int noWlan(uint32_t, uint32_t) { return 0; }
void noTimer(int) {}
int noWatchdog() { return -1; }

// The platform files in /var/tmp and the System V objects keyed by them: in namespaces of
// their own, never the host's.
void isolate() {
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("fuzz-vartmp", "/var/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        fprintf(stderr, "fuzz_dialcore_events: no private mount and IPC namespaces: %s\n", strerror(errno));
        abort();
    }
}

// What the records posted to the own queue, a bounded number of rounds (a dial-out posts a
// digit each), with the WLAN layer granting (or refusing) what is outstanding between them.
void runQueue(StationContext* st, bool refuse) {
    for (int round = 0; round < 64; ++round) {
        bool outstanding;
        {
            SkAdmitGuard g;
            outstanding = SK_AdmitState().outstanding != 0;
        }
        if (outstanding) SK_TspecAnswer(refuse ? 0 : 1);
        FifoRecord* r = nullptr;
        if (fifoRead(gSk.cpQueue, &r, 0) != 0) return;
        const uint32_t kind = r->kind & 0xFFFFu & ~SK_OWN_POST;
        // Refreshes draw cards through the GUI's queue, which is not here: only the events.
        if (kind != SK_EV_REFRESH && kind != SK_EV_BLF_FRESH && kind != SK_EV_BLF_NEXT)
            SK_DispatchRecord(st, r);
        evqMsgFree(r);
    }
    FifoRecord* r = nullptr;
    while (fifoRead(gSk.cpQueue, &r, 0) == 0) evqMsgFree(r);
}

void putCall(StationContext* st, int slot, uint32_t ref, uint32_t line, uint32_t state, uint32_t focus) {
    CallSlot& s = st->calls.slot[slot];
    s = CallSlot{};
    s.callRef = ref;
    s.line = line;
    s.state = state;
    s.focus = focus;
    s.softKeyEvents = 0xFFFFFFFEu;
    s.softKeySet = 1;
    s.softKeyMask = 0x3;
}

void prologue(StationContext* st) {
    SK_InitCallModel(st->calls);
    SK_RegState().protocolVersion = 17;
    SK_Actions() = SkActionState{};
    SK_PredialReset();
    SK_Screen().predialDisplay = 0;
    SkCallLock g(SK_CallTableLock());
    SkCallModel& m = st->calls;
    SK_SetButton(m, 0, 1, SK_BTN_LINE);
    snprintf(m.button[0].area.line.name, 40, "1001");
    SK_SetButton(m, 1, 2, SK_BTN_LINE);
    snprintf(m.button[1].area.line.name, 40, "1002");
    SK_SetButton(m, 2, 1, SK_BTN_SPEEDDIAL);
    snprintf(m.button[2].area.speedDial.label, 40, "Desk");
    SK_SelectLineIndex(m, 0);
    putCall(st, 0, 0x21, 1, SK_CS_CONNECTED, 1);
    putCall(st, 3, 0x24, 2, SK_CS_HOLD, 0);
    m.idleSoftKeyEvents = 0x6;
}

template <size_t N>
void ended(const char (&field)[N]) {
    if (!memchr(field, 0, N)) abort();
}

void check(StationContext* st) {
    SkCallLock g(SK_CallTableLock());
    const SkCallModel& m = st->calls;
    ended(m.dialled);
    ended(m.callbackText);
    ended(SK_Actions().waitingNumber);
    if (m.dialMode > SK_DIAL_OUT) abort();
    int focused = 0;
    for (const CallSlot& s : m.slot) focused += s.focus ? 1 : 0;
    if (focused > 1) abort();
    {
        std::lock_guard<std::mutex> p(SK_PredialLock());
        const SkPredialStore& ps = SK_PredialState();
        if (ps.count > SK_PREDIAL_MATCHES || (ps.count && ps.first >= ps.count) || ps.rowsPerPage > 5) abort();
        ended(ps.prefix);
    }
    if (SK_AdmitOrderViolations() != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setlogmask(LOG_MASK(LOG_EMERG));
    sccp_setLogger(quiet);
    isolate();
    sk_setTimeOps(&kTime);
    SIG3GUI_setCidFlashPath("/var/tmp/cidlists.dat");
    gSk.initRequestSent = 1;   // no restart or reset request is ever made
    static char labels[48][16] = {"Redial", "NewCall", "Hold", "EndCall", "Resume", "Answer", "Park"};
    static const uint32_t events[48] = {1, 2, 3, 9, 10, 11, 14};
    for (int i = 0; i < 48; ++i) {
        gSk.softKeyLabels[i] = labels[i];
        gSk.softKeyEvents[i] = events[i];
    }
    gSk.cpQueue = fifoCreate(SK_CPQUEUE, 0);
    mkdir(SK_USERDATA_SPOOL, 0700);
    for (const char* n : {"2001", "2002", "3003", "+4412345"}) {
        CidRecord r{};
        snprintf(r.number, sizeof r.number, "%s", n);
        snprintf(r.name, sizeof r.name, "N%s", n);
        SIG3GUI_addToCidList(CID_LIST_PLACED, &r);
    }
    gSt = new StationContext();
    gSt->link.send = sink;
    gSt->link.wlanHold = noHold;
    gSt->link.clock = fixedClock;
    for (int c = 0; c < kSccpChannelCount; ++c) gSt->link.sockets[c] = 1000 + c;
    SK_SetStation(0, gSt);
    SK_InstallScreen();
    SK_InstallAdmission();
    SK_InstallActions();
    gSkAdmitOps = {noWlan, SK_DefaultAdmitOps().postReply, noTimer};
    gSkActionOps = {sleepMs, noWatchdog};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint32_t kKinds[] = {SK_EV_OFFHOOK, SK_EV_ONHOOK, SK_EV_CALL, SK_EV_KEYPAD, SK_EV_GUI,
                                      SK_EV_GUI, SK_EV_GUI, SK_EV_GUI};
    StationContext* st = gSt;
    prologue(st);
    SK_AdmitInit();
    runQueue(st, false);
    size_t i = 0;
    while (i + 4 <= size) {
        const uint32_t kind = kKinds[data[i] & 7];
        const bool refuse = (data[i] & 8) != 0;
        FifoRecord r{};
        r.kind = (static_cast<uint32_t>(data[i + 2]) << 24) | (static_cast<uint32_t>(data[i + 1]) << 16) | kind;
        size_t words = data[i + 3] % (FIFO_MAX_WORDS + 1);
        i += 4;
        if (words * 4 > size - i) words = (size - i) / 4;
        r.count = static_cast<uint32_t>(words);
        if (words) memcpy(r.data, data + i, words * 4);
        i += words * 4;
        SK_DispatchRecord(st, &r);
        runQueue(st, refuse);
        check(st);
    }
    return 0;
}
