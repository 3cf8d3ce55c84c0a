// Station context, process control, system-event and WLAN callbacks, stop.
#include "dialcore.h"
#include "dialcore_hooks.h"

#include "airlink.h"
#include "mosk_audio.h"
#include "mosk_cfg.h"
#include "mosk_clock.h"
#include "mosk_gui.h"
#include "mosk_init.h"
#include "mosk_misc.h"
#include "mosk_sig3.h"
#include "mosk_status.h"
#include "mosk_task.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

// Holds the process-wide state and the one station, and connects them to timers, system events and
// shutdown. SK_InitStation builds the station and its queues, and SK_CreateTimers then hands that
// station to every timer callback. Several of those callbacks only post an event, which leaves the
// work to whoever reads it. Platform events become flags in gSk that other code picks up later.
// Restart and reset requests share one latch, so only the first of either kind reaches init.
// SK_SigtermCleanup winds it all down.
SkProcess gSk;

namespace {

StationContext* gStations[1];

void postKind(uint32_t kind) { SK_PostEvent(0, kind); }
void onRTimer(void*) { postKind(SK_EV_REGRETRY); }
void onFallbackTimer(void*) { postKind(SK_EV_FALLBACK); }
void onUnregisterTimer(void*) { postKind(SK_EV_UNREGISTER); }
void onBoxReset(void*) { SK_RequestRestart(); }
void onProtTcpRecv(void*) {
    syslog(LOG_INFO, "TRP Timer Expired\n");
    SK_LogRecvState();
}
void onCallbackDial(void* arg) { SK_OnCallbackDialTimer(arg); }
// The argument is the station that SK_CreateTimers registered with the timer.
void onTspecReq(void* arg) {
    auto* st = static_cast<StationContext*>(arg);
    TM_Control_Timer(&st->tspecReqTimer, 0);
    syslog(LOG_ERR, "Failed to receive TSPEC response from WLAN! Auto-reply to self.\n");
    // A silent access point counts as a grant, so a call never hangs on the WLAN.
    PostTspecResponse(1, 0);
}
// For timers whose expiry needs no action from the creation table.
void nothing(void*) {}

}  // namespace

// Gives null for an index other than 0, and also before SK_InitStation has stored the station, so
// callers have to check.
StationContext* SK_GetStation(uint32_t index) { return index < 1 ? gStations[index] : nullptr; }
// Replaces the pointer only; a station stored earlier is not freed.
void SK_SetStation(uint32_t index, StationContext* station) {
    if (index < 1)
        gStations[index] = station;
}

void SK_StopThreads(StationContext* st) {
    if (!st)
        return;
    // Set before the empty records are posted, so a thread woken by one of them finds the flag
    // already raised.
    st->threadsStop = 1;
    const uint32_t none = 0;
    // Queue creation can fail in SK_InitStation, which carries on regardless, so both queues are
    // checked.
    if (gSk.cpQueue)
        fifoSend(gSk.cpQueue, 0, 0, &none, 0);
    if (gSk.reconnQueue)
        fifoSend(gSk.reconnQueue, 0, 0, &none, 0);
}

// Takes the first interface that has both a hardware address and an IPv4 address. If none has an
// IPv4 address, gSk.ipAddr keeps its old value.
void SK_ReadMacAndIp() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return;
    // The order is the preference: the wired interface wins when both are up.
    const char* names[] = {"eth0", "tiwlan0"};
    for (const char* n : names) {
        struct ifreq req = {};
        // The structure was zeroed and one byte is held back, so the name is terminated even at
        // full length.
        strncpy(req.ifr_name, n, IFNAMSIZ - 1);
        if (ioctl(s, SIOCGIFHWADDR, &req) != 0)
            continue;
        // Must be copied before the next ioctl, which writes its answer over the same union. If
        // this interface turns out to have no IP address, the next one replaces the MAC, so the
        // two stay a pair.
        memcpy(gSk.mac, req.ifr_hwaddr.sa_data, 6);
        syslog(LOG_INFO, "MAC[%02x:%02x:%02x:%02x:%02x:%02x]\n", gSk.mac[0], gSk.mac[1],
               gSk.mac[2], gSk.mac[3], gSk.mac[4], gSk.mac[5]);
        if (ioctl(s, SIOCGIFADDR, &req) != 0)
            continue;
        auto* sin = reinterpret_cast<struct sockaddr_in*>(&req.ifr_addr);
        uint32_t addr;
        memcpy(&addr, &sin->sin_addr, 4);
        gSk.ipAddr = addr;
        const auto* b = reinterpret_cast<const uint8_t*>(&addr);
        syslog(LOG_INFO, "IP[%02x:%02x:%02x:%02x]\n", b[0], b[1], b[2], b[3]);
        break;
    }
    close(s);
}

StationContext* SK_InitStation() {
    initGSCCPVarStruct();
    // Has to run before the device name and the station id are built, as both use the MAC and IP
    // address it stores.
    SK_ReadMacAndIp();
    auto* st = new (std::nothrow) StationContext();
    if (!st)
        return nullptr;
    // -1 marks a closed channel, since 0 is a valid descriptor.
    for (int c = 0; c < kSccpChannelCount; ++c)
        st->link.sockets[c] = -1;
    SK_InitCallModel(st->calls);
    SIG3GUI_setPrimaryHVM(0, 0, 0, -1);
    SIG3GUI_setStandbyHVM(0, 0, 0);
    // Three letters and twelve hex digits: a MAC that starts with the bytes 0x0A and 0x1B gives a
    // name that starts with QDN0A1B. The copy below skips the three letters to get the bare
    // digits.
    snprintf(st->deviceName, sizeof st->deviceName, "QDN%02X%02X%02X%02X%02X%02X", gSk.mac[0],
             gSk.mac[1], gSk.mac[2], gSk.mac[3], gSk.mac[4], gSk.mac[5]);
    memcpy(st->id.macDigits, st->deviceName + 3, 12);
    st->id.macDigits[12] = '\0';
    const uint32_t addr = gSk.ipAddr.load();
    memcpy(st->id.ipAddr, &addr, 4);
    gSk.cpQueue = fifoCreate(SK_CPQUEUE, 0);
    gSk.reconnQueue = fifoCreate(SK_RECONNQUEUE, 0);
    if (!gSk.cpQueue || !gSk.reconnQueue)
        syslog(LOG_ERR, "internal queues not created: %m\n");
    // Stored last, once the fields above are filled in, because from here on SK_GetStation hands
    // the station out.
    gStations[0] = st;
    return st;
}

// Needs the station to outlive the timers, because they keep pointers into it and receive it as
// their argument.
void SK_CreateTimers(StationContext* st) {
    struct {
        TM_Timer* t;
        const char* name;
        TM_Callback cb;
        uint32_t ms;
    } table[] = {
        {&st->rTimer, "RTimer", onRTimer, 5000},
        {&st->fallbackTimer, "FallbackTimer", onFallbackTimer, 15000},
        {&st->boxReset, "BoxReset", onBoxReset, 1000},
        {&st->unRegister, "UnRegister", onUnregisterTimer, 30000},
        {&st->protTcpRecv, "ProtTcpRecv", onProtTcpRecv, 30000},
        {&st->callbackDialTmr, "CallbackDialTmr", onCallbackDial, 10000},
        {&st->tspecReqTimer, "TSPECReqTimer", onTspecReq, 5000},
        {&st->blfSendingTimer, "BLFSendingTimer", SK_OnBlfSendingTimer, 500},
        {&st->reconnectTcpTimer, "ReconnectTcpTimer", nothing, 1000},
        {&st->primaryTcpConnectTimer, "PrimaryTcpConnectTimer", nothing, 1000},
        {&st->keepAliveTimer, "KeepAliveTimer", nothing, 1000},
        {&st->secondKeepAliveTimer, "SecondKeepAliveTimer", nothing, 1000},
        {&st->ntfyTextTmr, "NtfyTextTmr", nothing, 1000},
        {&st->onHookNumTextTmr, "OnHookNumTextTmr", nothing, 1000},
        {&st->promptStatusTmr, "PromptStatusTmr", nothing, 1000},
        {&st->sortCallList, "SortCallList", nothing, 1000},
        {&st->mwiTimer, "MWITimer", nothing, 1000},
    };
    // A timer that cannot be created is logged and the rest are still tried.
    for (auto& e : table)
        if (TM_Create_Timer(e.t, e.name, e.cb, st, e.ms, e.ms, 0) != TM_OK)
            syslog(LOG_ERR, "timer %s not created\n", e.name);
}

int applySyslogSettings() {
    SyslogSettings s{};
    if (!getSyslogSettings(&s))
        return 0;
    uint32_t level = s.trace_level[TRACE_SLOT_SCCP];
    // Sets one bit for each priority up to the level: level 6 gives 0x7F, priorities 0 to 6. From
    // level 31 on all bits are set directly, because a shift by 32 or more is undefined.
    int mask = level + 1 >= 32 ? -1 : static_cast<int>((1u << (level + 1)) - 1);
    setlogmask(mask);
    return 1;
}

void SK_RequestRestart() {
    // The exchange makes test and set one step, so requests from two threads send a single event.
    // The latch is shared with SK_RequestReset, and a reset asked for after a restart is dropped.
    if (gSk.initRequestSent.exchange(1))
        return;
    // The cold start mark is made before init is told, since init may act on the event at once.
    gSkHooks.needColdStart();
    SendRestartEventToInit();
}

void SK_RequestReset() {
    if (gSk.initRequestSent.exchange(1))
        return;
    SendResetEventToInit();
}

void SK_ResetHere(StationContext* st) {
    // A station that is not registered has nothing to sign off and goes straight to the restart
    // request.
    if (st && SK_IsRegistered()) {
        syslog(LOG_DEBUG, "reset here\n");
        // The receive thread owns the sockets: it closes the standby and temporary ones.
        st->closeRequest[1] = kSkCloseAny;
        st->closeRequest[2] = kSkCloseAny;
        SIG3GUI_setStandbyHVM(0, 0, 0);
        TM_Reset_Timer(&st->boxReset, onBoxReset, 1000, 1000, 1);
        SccpSendUnregister(st->link);
    }
    SK_RequestRestart();
}

// Silences the audio first, then clears the call model, and only then updates the current call
// state, which would otherwise reflect the old calls. The station must not be null;
// SK_SigtermCleanup checks before it calls.
void SK_ResetCallState(StationContext* st) {
    AUD_MT_StopTone();
    AUD_Ring_Stop();
    AUD_MT_SetState(0);
    setCallStateStatus(0);
    SK_ClearMessageWaiting();
    SK_ResetCallModel(st);
    SK_UpdateCurrentCallState(st);
    AUD_MT_Init();
}

// Copies the receive progress into gSk, so that SK_LogRecvState can report it from a timer
// callback without access to the receive buffers.
void SK_NoteRecvState(const SccpRx& rx) {
    for (int ch = 0; ch < kSccpChannelCount; ++ch) {
        gSk.rxTrace[ch][0] = rx.ch[ch].read;
        gSk.rxTrace[ch][1] = rx.ch[ch].needed;
        gSk.rxTrace[ch][2] = rx.ch[ch].phase;
    }
    gSk.rxTraceMsgId = rx.currentMsgId;
}

void SK_LogRecvState() {
    // Sized for three channels, as is the log line, so a larger kSccpChannelCount would need both
    // to grow.
    uint32_t v[3][3];
    for (int ch = 0; ch < kSccpChannelCount; ++ch)
        for (int i = 0; i < 3; ++i)
            v[ch][i] = gSk.rxTrace[ch][i];
    // Grouped by field and not by channel: BS lists the bytes read for channels 0, 1 and 2, NS the
    // needed counts and ST the phases.
    sccp_log(LOG_INFO, "sccp(BS:%u|%u|%u NS:%u|%u|%u ST:%u|%u|%u buf:%x)\n", v[0][0], v[1][0],
           v[2][0], v[0][1], v[1][1], v[2][1], v[0][2], v[1][2], v[2][2],
           gSk.rxTraceMsgId.load());
}

void SK_CheckWlanLossReset() {
    StationContext* st = SK_GetStation(0);
    // Nothing is done while the initial screen is up, while callPreservation is 1 or while the
    // WLAN is not marked lost.
    if (!st || st->initialScreen || st->callPreservation == 1 || gSk.wlanState != -1)
        return;
    // A loss of up to 5 seconds is tolerated: one noted at second 100 leads to a reset from second
    // 106.
    if (sk_nowSec() - gSk.wlanLossSecond <= 5)
        return;
    AUD_MT_StopTone();
    setBasicView(0);
    SK_PostGuiRefresh(SK_REFRESH_SERVER_DOWN);
    SK_PostGuiRefresh(SK_REFRESH_REDRAW);
    SK_RequestReset();
}

int SK_OnSystemEvent(const EventRecord* r) {
    if (!r)
        return 0;
    const uint32_t* d = r->data;
    switch (r->eventClass) {
    case 32: {
        // The event needs two words, the headset number and its state, and states other than 0 and
        // 1 are ignored.
        if (r->count >= 2 && d[1] <= 1) {
            if (d[0] == 0)
                gSk.wiredHeadset = d[1];
            else if (d[0] == 1)
                gSk.secondHeadset = d[1];
        }
        // Either headset is enough for mode 1; mode 2 means neither is present.
        uint32_t mode = (gSk.wiredHeadset || gSk.secondHeadset) ? 1 : 2;
        // The status is sent only when the mode really changes, so repeated events cause no
        // traffic.
        if (gSk.headsetMode.exchange(mode) != mode)
            SK_SendHeadsetStatusIfRegistered(SK_GetStation(0));
        break;
    }
    case 64:
        if (r->count < 1)
            break;
        if (d[0] == 7) {
            applySyslogSettings();
        } else if (d[0] == 4) {
            StationContext* st = SK_GetStation(0);
            if (st && SK_SccpSettingsChanged(st)) {
                syslog(LOG_INFO, "call-control settings changed\n");
                if (SK_IsRegistered())
                    SccpSendUnregister(st->link);
                // The count is cleared before the flag is raised, so code that reacts to the flag
                // starts from zero.
                gSk.settingsPassCount = 0;
                gSk.settingsChanged = 1;
            }
        } else if (d[0] == 25) {
            SK_UpdateGlobalModeLed();
            SK_LoadGlobalMode();
        }
        break;
    default:
        break;
    }
    return 0;
}

void SK_OnWlanEvent(int state, int reason, const void*) {
    if (reason == 1)
        return;
    // The time is stored before the state, so SK_CheckWlanLossReset does not measure a new loss
    // against an old time.
    if (state == -1)
        gSk.wlanLossSecond = sk_nowSec();
    gSk.wlanState = state;
    SK_UpdateWlanLed();
}

// Only whether the pointer is null matters; what it points to is not read. The answer takes the
// same path as the automatic one in onTspecReq.
void admission_callback(const void* result) {
    syslog(LOG_NOTICE, "admission_callback\n");
    PostTspecResponse(result ? 1 : 0, 0);
}

// The stop flag goes up first. The unregister request is made while the station still counts as
// registered, and the shared state, the timers and the WLAN interface are taken down only after
// the steps that may use them.
void SK_SigtermCleanup() {
    gSk.stopping = 1;
    // Unmutes only if the phone was muted, so the mute does not outlast the process.
    if (GUI_getMuteStatus()) {
        GUI_setMuteStatus(0);
        AUD_MT_Mute(0);
    }
    StationContext* st = SK_GetStation(0);
    SK_UnregisterRequest(st);
    SK_SetRegistered(0);
    // A stop can come before SK_InitStation has stored a station, and then there is no call state
    // to reset.
    if (st)
        SK_ResetCallState(st);
    gSkHooks.resetAdmission();
    gSkHooks.idleScreen();
    SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_AUDIO_STATUS, nullptr);  // nothing is being dialled here
    SendStatusPromptMsgToGui(1, 0, 0, 0, 0, nullptr);
    resetGSCCPVarStruct();
    TM_Remove();
    wlanAPI_deinit();
    syslog(LOG_NOTICE, "stopped on SIGTERM\n");
}
