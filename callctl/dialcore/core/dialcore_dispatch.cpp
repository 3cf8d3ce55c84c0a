// The internal event dispatcher: one handler per kind, run on CallProcessMSG.
#include "dialcore.h"
#include "dialcore_hooks.h"

#include "mosk_audio.h"
#include "mosk_sig3.h"
#include "mosk_socket.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <cstring>

namespace {

using Args = const uint32_t*;

// All handlers share one signature so that kTable can hold them: station, kind word, the record's
// word count, arguments, number of arguments.
void hOffHook(StationContext* st, uint32_t, uint32_t, Args, uint32_t) { gSkHooks.offHook(st); }
void hOnHook(StationContext* st, uint32_t, uint32_t, Args, uint32_t) { gSkHooks.onHook(st); }
// Also the handler for kinds beyond the table. It logs only the low half of the kind word, which
// is the kind itself.
void hWrong(StationContext*, uint32_t kw, uint32_t, Args, uint32_t) {
    syslog(LOG_INFO, "->Wrong Msg[%u]\n", kw & 0xFFFFu);
}
// The high half of the kind word carries the event: 0x00050004 is kind 4 with event 5.
void hCall(StationContext* st, uint32_t kw, uint32_t, Args a, uint32_t n) {
    gSkHooks.callEvent(st, kw >> 16, a, n);
}
void hUnregister(StationContext* st, uint32_t, uint32_t, Args, uint32_t) {
    TM_Control_Timer(&st->unRegister, 0);
    SK_UnregisterRequest(st);
}
// Only bits 16 to 23 reach the hook; the top byte is masked off.
void hKeypad(StationContext* st, uint32_t kw, uint32_t, Args a, uint32_t n) {
    gSkHooks.keypad(st, (kw >> 16) & 0xFFu, a, n);
}

// The tick counts every run, registered or not. While registered, each 256th tick asks for the
// time, and one that falls during a call is skipped until the next multiple. While unregistered,
// every sixth tick sends an alarm.
void hKeepAlive(StationContext* st, uint32_t, uint32_t, Args, uint32_t) {
    uint32_t tick = ++st->keepAliveTicks;
    if (SccpSendKeepAlive(st->link, 0))
        syslog(LOG_INFO, "<-|ActiveKeepAlive\n");
    if (SK_IsRegistered()) {
        if ((tick & 0xFFu) == 0 && !SK_CallInProgress(st->calls))
            SccpSendTimeDateReq(st->link);
    } else if (tick % 6 == 0) {
        int active = SK_FindActive(st);
        // Without an active slot the alarm goes out with address 0.
        uint32_t addr = active >= 0 ? st->slots[active].address.load() : 0;
        // Network order puts the top byte first in memory, so 0x0A000001 gives the bytes 10, 0, 0,
        // 1 for the text.
        uint32_t net = htonl(addr);
        uint8_t bytes[4];
        memcpy(bytes, &net, 4);
        char text[80];
        sccpAlarmWaitingText(text, bytes);
        SccpSendAlarm(st->link, 7, text, 5, net);
    }
}

// With the attempt count at 3 another register is still sent; at 4 the handler gives up and asks
// for the socket to be closed.
void hRegRetry(StationContext* st, uint32_t, uint32_t, Args, uint32_t) {
    if (st->registerAttempts > 3) {
        syslog(LOG_ERR, "Reg Retry Failed\n");
        // The receive thread owns the socket: it closes it and fails over.
        st->closeRequest[0] = kSkCloseAny;
        SIG3GUI_setPrimaryHVM(0, 0, 0, -1);
        TM_Control_Timer(&st->rTimer, 0);
        return;
    }
    SK_SendRegister(st);
    syslog(LOG_INFO, "<-|Reg (#%u)\n", st->registerAttempts.load());
}

void hGui(StationContext* st, uint32_t kw, uint32_t, Args a, uint32_t n) {
    gSkHooks.guiEvent(st, kw >> 16, a, n);
}
void hFallback(StationContext* st, uint32_t, uint32_t, Args, uint32_t) { gSkHooks.fallbackCheck(st); }
void hToken(StationContext* st, uint32_t, uint32_t, Args, uint32_t) { gSkHooks.tokenRequest(st); }
void hStandbyKeepAlive(StationContext* st, uint32_t, uint32_t, Args, uint32_t) {
    if (SccpSendKeepAlive(st->link, 1))
        syslog(LOG_INFO, "<-|StandbyKeepAlive\n");
}
// Settings are not written while the SRST flag is set.
void hWriteSettings(StationContext* st, uint32_t, uint32_t, Args, uint32_t) {
    if (!st->srstFlag)
        writeSCCPSettings(st);
}
void hRegData(StationContext* st, uint32_t, uint32_t, Args, uint32_t) { gSkHooks.registrationData(st); }
void hRing(StationContext*, uint32_t, uint32_t, Args, uint32_t) {
    syslog(LOG_INFO, "SCCP_MSG_EVENT_RING: Moved to function call \n");
}
// The digit is the high half of the kind word. The sleep runs on the dispatcher's thread, so
// events queued behind a digit wait at least 60 ms.
void hDtmf(StationContext*, uint32_t kw, uint32_t, Args, uint32_t) {
    uint32_t digit = kw >> 16;
    syslog(LOG_INFO, "calling AUD_MT_DtmfBurst(%u, %d, %d)\n", digit, 1, 100);
    syslog(LOG_INFO, "calling AUD_MT_DtmfOff()\n");
    AUD_MT_DtmfBurst(digit, 1, 100);
    AUD_MT_DtmfOff();
    sk_sleepMs(60);
}
// For this kind the arguments are the raw record, so a[0] is the posted argument and not the kind
// word.
void hRefresh(StationContext*, uint32_t, uint32_t, Args a, uint32_t) { gSkHooks.refreshGui(a[0]); }
void hAud(StationContext*, uint32_t, uint32_t, Args, uint32_t) {
    syslog(LOG_INFO, "SCCP_MSG_EVENT_AUD: NOT USED ANY MORE, Moved to Audio server !!! \n");
}
// The count includes the kind word, so more than 5 means data words 1 to 5 are present. Shorter
// records are dropped without a log entry.
void hTspec(StationContext* st, uint32_t kw, uint32_t count, Args a, uint32_t n) {
    if (count > 5)
        gSkHooks.tspecAnswer(st, kw >> 16, a, n);
}
void hBandwidth(StationContext* st, uint32_t kw, uint32_t count, Args a, uint32_t n) {
    if (count > 5)
        gSkHooks.bandwidthReply(st, kw >> 16, a, n);
}
// Differs from hBlfNext only in the last argument, 1 here and 0 there.
void hBlfFresh(StationContext* st, uint32_t kw, uint32_t, Args, uint32_t) { gSkHooks.blfSend(st, kw >> 16, 1); }
void hBlfNext(StationContext* st, uint32_t kw, uint32_t, Args, uint32_t) { gSkHooks.blfSend(st, kw >> 16, 0); }

// The position is the kind, so entries must stay in this order. If SK_EV_KINDS grows without a new
// entry, the gap is a null pointer that SK_DispatchRecord would call.
const SkHandler kTable[SK_EV_KINDS] = {
    hWrong,            // 0
    hOffHook,          // 1
    hOnHook,           // 2
    hWrong,            // 3
    hCall,             // 4
    hUnregister,       // 5
    hKeypad,           // 6
    hKeepAlive,        // 7
    hRegRetry,         // 8
    hGui,              // 9
    hFallback,         // 10
    hWrong,            // 11
    hToken,            // 12
    hStandbyKeepAlive, // 13
    hWriteSettings,    // 14
    hRegData,          // 15
    hRing,             // 16
    hDtmf,             // 17
    hWrong,            // 18
    hRefresh,          // 19
    hAud,              // 20
    hTspec,            // 21
    hBandwidth,        // 22
    hBlfFresh,         // 23
    hBlfNext,          // 24
};

}  // namespace


// The range check keeps an unknown kind from indexing past the table.
SkHandler SK_HandlerOf(uint32_t kind) {
    return kind < SK_EV_KINDS ? kTable[kind] : hWrong;
}

// Unpacks one queue record, picks its station and runs the handler on the calling thread. The
// record stays the caller's to free.
void SK_DispatchRecord(StationContext* fallback, const FifoRecord* r) {
    // The own-post mark is taken off before the word is split or passed on, so handlers never see
    // it.
    const bool own = (r->kind & SK_OWN_POST) != 0;
    const uint32_t kindWord = r->kind & ~SK_OWN_POST;
    const uint32_t kind = kindWord & 0xFFFFu;
    // Element 0 is the kind word, 1..n the data words 1..n.
    uint32_t args[SK_MAX_ARGS + 1] = {};
    args[0] = kindWord;
    // The count includes word 0: a count of 3 gives two arguments, args[1] and args[2]. A count of
    // 0 gives none instead of wrapping round.
    uint32_t n = r->count > 0 ? r->count - 1 : 0;
    if (n > SK_MAX_ARGS)
        n = SK_MAX_ARGS;
    // Words that were not sent stay 0 from the initialiser, so a handler may read up to
    // args[SK_MAX_ARGS] even in a short record.
    for (uint32_t i = 1; i <= n; ++i)
        args[i] = r->data[i];
    StationContext* st = fallback;
    // dialcore's own posts name the station by index in data word 1 (a pointer does not fit a
    // word); others are the dispatcher's station's.
    if (own && kind != SK_EV_REFRESH && r->count >= 2) {
        // A post for an unknown index is dropped, not run on the fallback station.
        st = SK_GetStation(r->data[1]);
        if (!st) {
            syslog(LOG_WARNING, "event %u for unknown station %u dropped\n", kind, r->data[1]);
            return;
        }
    }
    if (!st)
        return;
    // Refresh records carry no kind word in their data, so the handler gets the record's own words
    // and the full count.
    const uint32_t* a = kind == SK_EV_REFRESH ? r->data : args;
    SK_HandlerOf(kind)(st, kindWord, r->count, a, kind == SK_EV_REFRESH ? r->count : n);
}

// Loops until threadsStop is set. A failed read only leads back to that test.
void* SK_CPDispatcher(void* arg) {
    auto* st = static_cast<StationContext*>(arg);
    SkTimeThread onClock;
    st->dispatcherRunning = 1;
    while (!st->threadsStop.load()) {
        FifoRecord* r = nullptr;
        if (sk_readQueue(gSk.cpQueue, &r) != 0)
            continue;
        // The stop flag may have been set while the read was waiting. Such a record is freed
        // without being run.
        if (!st->threadsStop.load())
            SK_DispatchRecord(st, r);
        // Freed as soon as the handler returns, so no handler may keep a pointer to its arguments.
        evqMsgFree(r);
    }
    return nullptr;
}

// Reads text packed into argument words first to nargs, counted from 1. With nargs 6 and first 3
// that is 4 words, at most 16 bytes. A bad range gives an empty string.
void SK_EventText(const uint32_t* args, uint32_t nargs, uint32_t first, char* out,
                  size_t outSize) {
    if (!out || outSize == 0)
        return;
    out[0] = '\0';
    if (!args || first < 1 || first > nargs)
        return;
    size_t bytes = static_cast<size_t>(nargs - first + 1) * 4;
    // Keeps one byte for the terminator. The text may fill its words without a zero byte, hence
    // strnlen below.
    if (bytes > outSize - 1)
        bytes = outSize - 1;
    const auto* p = reinterpret_cast<const char*>(&args[first]);
    const size_t len = strnlen(p, bytes);
    memcpy(out, p, len);
    out[len] = '\0';
}

// Word 1 holds the station index, and the own-post mark tells SK_DispatchRecord to look there.
int SK_PostEvent(uint32_t stationIndex, uint32_t kindWord) {
    uint32_t data[SK_POST_WORDS] = {};
    data[0] = kindWord;
    data[1] = stationIndex;
    return fifoNameSend(SK_CPQUEUE, kindWord | SK_OWN_POST, SK_POST_WORDS, data, 0);
}

// Sent without the own-post mark, with the argument in word 0, so it runs on the dispatcher's own
// station.
int SK_PostGuiRefresh(uint32_t argument) {
    uint32_t data[SK_REFRESH_WORDS] = {};
    data[0] = argument;
    return fifoNameSend(SK_CPQUEUE, SK_EV_REFRESH, SK_REFRESH_WORDS, data, 0);
}

int SK_PostGuiRefreshArg(uint32_t reason, uint32_t argument) {
    uint32_t data[SK_REFRESH_WORDS] = {reason, argument, 0, 0};
    return fifoNameSend(SK_CPQUEUE, SK_EV_REFRESH, SK_REFRESH_WORDS, data, 0);
}

// Packs value into the top byte and event into the next: value 2 and event 5 make the high half
// 0x0205, which hGui passes on. Bits of value above the low 8 are shifted out.
int SK_PostGuiEvent(uint32_t stationIndex, uint32_t event, uint32_t value) {
    uint32_t kw = (value << 24) | ((event & 255u) << 16) | SK_EV_GUI;
    uint32_t data[SK_POST_WORDS] = {};
    data[0] = kw;
    data[1] = stationIndex;
    return fifoNameSend(SK_CPQUEUE, kw | SK_OWN_POST, SK_POST_WORDS, data, 0);
}
