// TcpRecvMSG: obtains a primary connection, registers, reads the call-server sockets, supervises
// the keep-alives and cleans up after a loss. SK_ReconnectTcp: the main thread's reconnect loop.
#include "sk_recv.h"
#include "sk_station_handlers.h"

#include "dialcore_hooks.h"
#include "sk_srst_glue.h"
#include "sk_failover_glue.h"

#include "mosk_audio.h"
#include "mosk_audiopath.h"
#include "mosk_clock.h"
#include "mosk_gui.h"
#include "mosk_lasterror.h"
#include "mosk_led.h"
#include "mosk_line.h"
#include "mosk_misc.h"
#include "mosk_sig3.h"
#include "mosk_socket.h"
#include "mosk_status.h"
#include "sk_time.h"
#include "sec_err.h"
#include "sec_log.h"
#include "sec_req_api.h"

#include <arpa/inet.h>
#include <sys/select.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

SkRecvState gRecv;

bool stopped(const StationContext* st) { return st->threadsStop.load() != 0; }

void promptOpening(uint32_t address) { SK_ShowPrompt(SK_PROMPT_OPENING, htonl(address)); }
void cosInfo(int socket, uint32_t addressNet, uint16_t port) {
    SIG3GUI_setSccpCosInfo(socket, addressNet, port);
}
void primaryServer(const SkServerSlot& s) { SIG3GUI_setPrimaryHVM(htonl(s.address), s.port, 3, -1); }
int32_t wlanState() { return gSk.wlanState.load(); }

void stopTimer(TM_Timer* t) { TM_Control_Timer(t, 0); }

// Hands one reassembled message to the dispatcher.
int onMessage(void* ctx, int channel, const uint8_t* msg, uint32_t len) {
    auto* st = static_cast<StationContext*>(ctx);
    if (!SccpHandleSocketEvent(st, channel, msg, len)) sccp_log(LOG_INFO, "Wrong SktEvent\n");
    return 1;
}

void armRecvWatchdog(StationContext* st) {
    uint32_t ka = gRecv.keepAlivePeriod.load();
    uint32_t period = ka > 30 ? (2 * ka + 45) * 1000 : 130000;
    TM_Reset_Timer(&st->protTcpRecv, nullptr, period, period, 1);
}

// The connection whose byte stream each channel's framing state holds (the receive thread's).
int gRxOwner[kSccpChannelCount] = {-1, -1, -1};

// The receive thread's view of the sockets, taken by followSockets at the top of each round:
// another thread may move or place a socket meanwhile, and such a socket waits for the next round.
int highestSocket(fd_set* set, bool withPrimary) {
    FD_ZERO(set);
    int hi = -1;
    for (int ch = withPrimary ? 0 : 1; ch < kSccpChannelCount; ++ch) {
        int s = gRxOwner[ch];
        if (s < 0) continue;
        FD_SET(s, set);
        if (s > hi) hi = s;
    }
    return hi;
}

// Selected readable, and still the socket the channel's framing belongs to.
bool readable(StationContext* st, int ch, fd_set* set) {
    const int s = gRxOwner[ch];
    return s >= 0 && st->link.sockets[ch] == s && FD_ISSET(s, set);
}


// A partly read frame belongs to its connection, not to the channel: a socket that moved to
// another channel (the standby becoming the primary) takes it along, or the rest of that frame
// would be read as a new header. A socket new to its channel starts with fresh framing.
void followSockets(StationContext* st, SccpRx& rx) {
    int now[kSccpChannelCount];
    bool moved[kSccpChannelCount] = {};
    for (int ch = 0; ch < kSccpChannelCount; ++ch) now[ch] = st->link.sockets[ch];
    for (int ch = 0; ch < kSccpChannelCount; ++ch) {
        if (now[ch] < 0 || now[ch] == gRxOwner[ch]) continue;
        for (int src = 0; src < kSccpChannelCount; ++src) {
            if (src == ch || gRxOwner[src] != now[ch] || now[src] == now[ch]) continue;
            rx.ch[ch] = rx.ch[src];
            SK_ResetFraming(rx, src);
            gRxOwner[src] = -1;
            moved[ch] = true;
            break;
        }
    }
    for (int ch = 0; ch < kSccpChannelCount; ++ch) {
        if (!moved[ch] && now[ch] != gRxOwner[ch]) SK_ResetFraming(rx, ch);
        gRxOwner[ch] = now[ch];
    }
}

// A standby or temporary connection that fails: only that connection goes.
void dropSide(StationContext* st, SccpRx& rx, int ch) {
    SkConn c = SK_ConnOf(st);
    int slot = ch == 1 ? sk_standbySlot(c) : sk_tempSlot(c);
    sccp_log(LOG_INFO, ch == 1 ? "lost standby tcp<%d>\n" : "lost temp tcp<%d>\n",
             st->link.sockets[ch].load());
    SK_ResetFraming(rx, ch);
    sk_closeChannel(c, ch);
    gRxOwner[ch] = -1;
    if (slot >= 0) sk_setSlotState(c, slot, kSkSlotLost);
    if (ch == 1) SIG3GUI_setStandbyHVM(0, 0, 0);
    SK_WakeReconnect();
    gRecv.reconnectWake = 1;
}

// A better standby found by the reconnect loop: the old standby has been closed (only this
// thread closes sockets), the new connection takes its channel.
void takePendingStandby(StationContext* st, SkConn& c) {
    if (gRecv.pendingStandbySocket.load() < 0 || st->link.sockets[1] >= 0) return;
    const int sock = gRecv.pendingStandbySocket.exchange(-1);
    if (sock < 0) return;
    const int slot = gRecv.pendingStandbySlot.load();
    if (!SK_IsRegistered() || slot < 0 || slot >= kSkSlots || sk_activeSlot(c) < 0) {
        close(sock);
        return;
    }
    if (!sccpPlaceSocket(st->link, 1, sock)) {
        close(sock);   // never placed: still ours
        return;
    }
    sk_setSlotState(c, slot, kSkSlotStandby);
    SIG3GUI_setStandbyHVM(htonl(st->slots[slot].address), st->slots[slot].port,
                          static_cast<uint32_t>(slot));
}

// The temporary connection the reconnect loop asked to keep as the standby, while it is still
// the same connection and still less preferred than the active and better than the standby.
void takeTempAsStandby(StationContext* st, SkConn& c) {
    const uint32_t asked = gRecv.tempToStandby.exchange(0);
    if (!asked || asked - 1 != sccpGeneration(st->link, 2)) return;
    const int active = sk_activeSlot(c), standby = sk_standbySlot(c), temp = sk_tempSlot(c);
    if (temp < 0 || active < 0 || temp < active || (standby >= 0 && temp > standby)) return;
    if (sk_closeChannel(c, 1) && standby >= 0) sk_setSlotState(c, standby, kSkSlotCandidate);
    if (!sccpMoveSocket(st->link, 2, 1)) return;
    sccp_log(LOG_INFO, "temp ch:%d becomes the standby\n", temp);
    sk_setSlotState(c, temp, kSkSlotStandby);
    SIG3GUI_setStandbyHVM(htonl(st->slots[temp].address), st->slots[temp].port,
                          static_cast<uint32_t>(temp));
}

void dropPendingStandby() {
    const int sock = gRecv.pendingStandbySocket.exchange(-1);
    if (sock >= 0) close(sock);
}

bool keepsCallAudio(int path) {
    return path == AUD_HANDSET || path == AUD_HEADSET || path == AUD_SPEAKER ||
           path == AUD_DOCK_SPEAKER || path == AUD_BT_HEADSET;
}

// Close requests of the dispatcher and the reconnect loop; the framing of a closed channel is
// reset by followSockets.
void serviceCloseRequests(SkConn& c) {
    const uint32_t closed = sk_serviceCloseRequests(c);
    for (int ch = 1; ch < kSccpChannelCount; ++ch)
        if (closed & (1u << ch)) {
            const int slot = ch == 1 ? sk_standbySlot(c) : sk_tempSlot(c);
            if (slot >= 0) sk_setSlotState(c, slot, kSkSlotCandidate);
        }
}

// A send that failed on a standby or temporary connection (its peer stopped reading, an
// error) loses only that connection.
void dropSidesWithFailedSends(StationContext* st, SccpRx& rx) {
    for (int ch = 1; ch < kSccpChannelCount; ++ch)
        if (sccpSendFailure(st->link, ch)) dropSide(st, rx, ch);
}

// A send that failed on the primary loses it: true then.
bool primarySendFailed(StationContext* st, SccpRx& rx) {
    const int e = sccpSendFailure(st->link, 0);
    if (!e) return false;
    sccp_log(LOG_ERR, e == ETIMEDOUT ? "pri-tcp send timeout<%d>\n" : "pri-tcp send err<%d>\n",
             st->link.sockets[0].load());
    SK_ResetFraming(rx, 0);
    if (e == ETIMEDOUT)
        SK_SetLastError(SK_LE_TCP_TIMEOUT);
    else if (SK_LastError() == SK_LE_INITIALIZED)
        SK_SetLastError(SK_LE_CM_ABORTED);
    return true;
}

void readSides(StationContext* st, SccpRx& rx, fd_set* rset) {
    for (int ch = 1; ch < kSccpChannelCount; ++ch)
        if (readable(st, ch, rset) && SccpRecvTcp(st->link, rx, ch, onMessage, st) < 0)
            dropSide(st, rx, ch);
}

void standbyKeepAlive(StationContext* st, uint32_t now, uint32_t* last) {
    const uint32_t period = gRecv.standbyKeepAlivePeriod.load();
    if (st->link.sockets[1] >= 0 && period && now - *last >= period) {
        SK_PostEvent(0, SK_EV_STANDBY_KEEPALIVE);
        *last = now;
    }
}

// The primary is lost with the call in focus connected: its media goes on, so the call is kept
// until the user ends it, and only the standby and temporary connections are served meanwhile.
void preserveCall(StationContext* st, SccpRx& rx) {
    st->callPreservation = 1;
    st->initialScreen = 0;
    SK_PostGuiRefresh(SK_REFRESH_SERVER_DOWN);
    SkConn c = SK_ConnOf(st);
    uint32_t lastSbKa = sk_nowSec();
    for (;;) {
        if (st->callPreservation == 2 || stopped(st)) break;
        SK_FailoverTick(st, c);
        gSkHooks.checkCallTimers(st);
        dropSidesWithFailedSends(st, rx);
        serviceCloseRequests(c);
        followSockets(st, rx);
        SK_NoteRecvState(rx);
        fd_set rset;
        int hi = highestSocket(&rset, false);
        int rc = sk_select(hi + 1, &rset, nullptr, nullptr, 1000);
        if (rc == 0) {
            readSides(st, rx, &rset);
        } else if (rc == NU_SELECT_TIMEOUT) {
            NU_Relinquish();
        } else {
            for (int ch = 1; ch < kSccpChannelCount; ++ch) {
                int s = st->link.sockets[ch];
                if (s >= 0 && !NU_Is_Connected(s)) dropSide(st, rx, ch);
            }
        }
        standbyKeepAlive(st, sk_nowSec(), &lastSbKa);
        sk_sleepMs(1000);
        if (st->callPreservation == 2) break;
        if (SK_FocusCallState(st) != kSkCallConnected && Sccp_get_IPconnect() &&
            !keepsCallAudio(AUD_getAudioPath()))
            break;
    }
    SK_ResetCallState(st);
    sccp_log(LOG_INFO, "calling AUD_setAudioPath(AUD_NANDSET)\n");
    AUD_setAudioPath(AUD_getAudioPath());
    st->initialScreen = 1;
    st->callPreservation = 0;
}

// What a loss does to the call in focus: a connected call is kept, any other is ended.
void lossOfFocusCall(StationContext* st, SccpRx& rx) {
    const int state = SK_FocusCallState(st);
    if (state < 0) {
        sccp_log(LOG_INFO, "connection lost without a connected call\n");
        return;
    }
    if (state == kSkCallConnected) {
        preserveCall(st, rx);
        return;
    }
    SK_SetFocusCallState(st, kSkCallIdle);
    SK_ResetCallState(st);
    sccp_log(LOG_INFO, "calling Aud_setAudioPath(AUD_HANDSET)\n");
    AUD_setAudioPath(AUD_getAudioPath());
}

// Sleeps n seconds, one at a time, ending early when the threads stop.
void sleepSeconds(const StationContext* st, uint32_t n) {
    for (uint32_t i = 0; i < n && !stopped(st); ++i) sk_sleepMs(1000);
}

// Waits `seconds`, ending early when the settings changed (the flag is cleared).
void waitUnlessSettingsChange(const StationContext* st, uint32_t seconds) {
    for (uint32_t i = 0; i < seconds && !stopped(st); ++i) {
        if (gSk.settingsChanged.exchange(0)) return;
        sk_sleepMs(1000);
    }
}

void serverReset(StationContext* st) {
    SkConn c = SK_ConnOf(st);
    int sb = sk_standbySlot(c);
    if (sb >= 0) sk_setSlotState(c, sb, kSkSlotLost);
    sk_closeChannel(c, 1);
    SIG3GUI_setStandbyHVM(0, 0, 0);
    sccp_log(LOG_INFO, "###tc=%d\n", 1);
    sccp_log(LOG_INFO, "4 calling AUD_MT_StopTone()\n");
    AUD_MT_StopTone();
    SK_ShowPrompt(st->registerRejected ? SK_PROMPT_REG_REJECTED : SK_PROMPT_CONFIG_IP, 0);
    SK_PostGuiRefresh(SK_REFRESH_REDRAW_NOW);
    sk_sleepMs(1000);
    while (!(Sccp_get_Basic_bActive() && Sccp_get_IPconnect())) {
        if (stopped(st)) return;
        sk_sleepMs(100);
    }
    SK_RequestRestart();
}

}  // namespace

SkRecvState& SK_RecvState() { return gRecv; }

SkConn SK_ConnOf(StationContext* st) {
    SkConn c;
    // The station's slots have the layout of SkServerSlot.
    static_assert(sizeof(ServerSlot) == sizeof(SkServerSlot));
    static_assert(offsetof(ServerSlot, state) == offsetof(SkServerSlot, state));
    c.slots = reinterpret_cast<SkServerSlot*>(st->slots);
    c.link = &st->link;
    c.closeRequest = st->closeRequest;
    c.stop = &st->threadsStop;
    c.securityMode = st->securityMode;
    c.srstIsSecure = st->srstIsSecure;
    c.tos = static_cast<uint32_t>(SK_GetSignalTos(0));
    c.hooks.promptOpening = promptOpening;
    c.hooks.cosInfo = cosInfo;
    c.hooks.primaryServer = primaryServer;
    c.hooks.wlanState = wlanState;
    return c;
}

void SK_ApplyKeepAliveIntervals(StationContext* st, uint32_t keepAlive, uint32_t secondary) {
    uint32_t ka = keepAlive ? keepAlive : 30;
    uint32_t sb = secondary ? secondary : 60;
    SK_SetKeepAlivePeriod(st, ka);
    SK_SetStandbyKeepAlivePeriod(st, sb);
    gRecv.keepAlivePeriod = ka;
    gRecv.standbyKeepAlivePeriod = sb;
}

void SK_WakeReconnect() {
    if (!gRecv.reconnectWaiting.load()) return;
    uint32_t none = 0;
    fifoNameSend(SK_RECONNQUEUE, 0, 0, &none, 0);
}

int SK_InitSecurity(const char* name) {
    char client[64];
    snprintf(client, sizeof client, "%s_%d", name, static_cast<int>(getpid()));
    secLog_setProgName(client);
    secLog_setDebug(0);
    secLog_setVerbose(0);
    if (secReq_initClient() != 0) {
        sccp_log(LOG_ERR, "SCCP Security API initialization failed\n");
        secErr_dumpLast("secReq_initClient failed:");
        return 1;
    }
    sccp_log(LOG_INFO, "SCCP Security API initialization done\n");
    return 0;
}

namespace {

// The receive thread's cycles; returns when the threads stop or after a server reset.
void recvCycles(StationContext* st) {
    auto rx = std::make_unique<SccpRx>();
    sccpRxInit(*rx);
    uint32_t connectedOnce = 0;
    gSk.settingsPassCount = 0;
    st->initialScreen = 1;
    st->callPreservation = 0;

    for (;;) {
        // After SIGTERM the thread idles.
        while (gSk.stopping.load() && !stopped(st)) sk_sleepMs(1000);
        if (stopped(st)) return;
        SK_ClearMessageWaiting();
        setPrimaryLineNumber("", "");
        cleanAllLineNumber();
        SK_ResetCallState(st);
        gSkHooks.resetAdmission();

        if (st->resetRequested) {
            serverReset(st);
            return;
        }

        st->registerRejected = 0;
        uint32_t waitSeconds = 0;
        SK_StationDefaults(st);
        gRecv.keepAlivePeriod = 10;
        gRecv.standbyKeepAlivePeriod = st->secondKeepAliveInterval.load();
        LD_reInit(0);
        SK_LoadGlobalMode();
        uint32_t promptPhrase = 0;
        // The primary's stream is gone; a standby or temporary connection still open keeps its
        // partly read frame for when it becomes the primary.
        SK_ResetFraming(*rx, 0);
        gRxOwner[0] = -1;
        followSockets(st, *rx);
        SK_PostGuiRefresh(SK_REFRESH_REDRAW_NOW);
        SK_ShowPrompt(SK_PROMPT_CM_LIST, 0);

        while (gSk.wlanState.load() == -1 && !stopped(st)) sk_sleepMs(1000);

        if (gSk.settingsPassCount == 0) {
            connectedOnce = 0;
            while (!readSCCPSettings(st)) {
                do {
                    if (stopped(st)) return;
                    sk_sleepMs(1000);
                } while (!gSk.settingsChanged.exchange(0));
            }
            SK_SrstKeepServerList(st);
            ++gSk.settingsPassCount;
        } else if (gSk.settingsPassCount == 1 && !connectedOnce) {
            SK_ReadDefaultServers(st);
            SK_SrstKeepServerList(st);
            ++gSk.settingsPassCount;
        }

        if (getFipsMode() == 1 && getFIPSModeStatus() != 7) {
            while (!stopped(st)) {
                SK_ShowPrompt(SK_PROMPT_SECURITY_ERROR, 0);
                sleepSeconds(st, 10);
            }
            return;
        }

        SkConn c = SK_ConnOf(st);
        c.hooks.stopRegisterTimer = nullptr;
        stopTimer(&st->rTimer);
        bool lost = false;
        const bool tookOver = SK_TakeOverPrimary(st, c);
        const bool connected = tookOver || SK_FailoverToStandby(c);
        if (!tookOver) {
            // Fresh connections only: a descriptor number may be an old one's again.
            for (int ch = 0; ch < kSccpChannelCount; ++ch) {
                SK_ResetFraming(*rx, ch);
                gRxOwner[ch] = st->link.sockets[ch];
            }
        }
        followSockets(st, *rx);
        if (!connected) {
            gRecv.fallBack = 0;
            if (connectedOnce || gSk.settingsPassCount > 1) promptPhrase = SK_PHRASE_NOT_IN_SERVICE;
            waitSeconds = 5 + static_cast<uint32_t>(sk_random() % 16);
        } else {
            // Connected.
            SK_ReadMacAndIp();
            armRecvWatchdog(st);
            SK_ShowPrompt(SK_PROMPT_REGISTERING, 0);
            int active = sk_activeSlot(c);
            st->srstFlag = active == kSkSrstSlot ? 1 : 0;
            connectedOnce = 1;
            gRecv.startAfterActive = 1;
            gRecv.fallBack = 0;
            SK_WakeReconnect();
            gRecv.reconnectWake = 1;
            st->initialScreen = 0;

            st->registerAttempts = 0;
            SK_SendRegister(st);
            sccp_log(LOG_INFO, "<-|Reg (#%u)\n", st->registerAttempts.load());
            TM_Control_Timer(&st->rTimer, 0);
            TM_Reset_Timer(&st->rTimer, nullptr, 15000, 15000, 1);
            sccp_log(LOG_INFO, "CM 0:%d 1:%d 2:%d\n", st->slots[0].state.load(), st->slots[1].state.load(),
                     st->slots[2].state.load());
            sccp_log(LOG_DEBUG, "sck:%d sbsck:%d\n", st->link.sockets[0].load(), st->link.sockets[1].load());
            uint32_t now = sk_nowSec();
            uint32_t lastRecv = now, lastKa = now, lastSbKa = now;

            for (;;) {
                if (stopped(st)) return;
                SK_FailoverTick(st, c);
                gSkHooks.checkCallTimers(st);
                if (primarySendFailed(st, *rx)) {
                    lost = true;
                    break;
                }
                dropSidesWithFailedSends(st, *rx);
                serviceCloseRequests(c);
                takePendingStandby(st, c);
                takeTempAsStandby(st, c);
                followSockets(st, *rx);
                SK_NoteRecvState(*rx);
                if (st->link.sockets[0] < 0) {
                    if (SK_LastError() == SK_LE_INITIALIZED) SK_SetLastError(SK_LE_TCP_BAD_ACK);
                    lost = true;
                    break;
                }
                fd_set rset;
                int hi = highestSocket(&rset, true);
                int rc = sk_select(hi + 1, &rset, nullptr, nullptr, 2000);
                now = sk_nowSec();
                if (rc == 0) {
                    if (readable(st, 0, &rset)) {
                        armRecvWatchdog(st);
                        if (SccpRecvTcp(st->link, *rx, 0, onMessage, st) < 0) {
                            SK_ResetFraming(*rx, 0);
                            if (SK_LastError() == SK_LE_INITIALIZED)
                                SK_SetLastError(SK_LE_CM_ABORTED);
                            lost = true;
                            break;
                        }
                        lastRecv = now;
                    }
                    readSides(st, *rx, &rset);
                }
                uint32_t ka = gRecv.keepAlivePeriod.load();
                uint32_t limit = SK_IsRegistered() ? 3 * ka + 10 : 30;
                if (st->link.sockets[0] >= 0 && now - lastRecv >= limit) {
                    sccp_log(LOG_ERR, "pri-tcp timeout<%d>\n", st->link.sockets[0].load());
                    SK_ResetFraming(*rx, 0);
                    SK_SetLastError(SK_LE_TCP_TIMEOUT);
                    lost = true;
                    break;
                }
                if (ka && now - lastKa >= ka) {
                    SK_PostEvent(0, SK_EV_KEEPALIVE);
                    lastKa = now;
                }
                standbyKeepAlive(st, now, &lastSbKa);
            }
        }

        if (lost) {
            SK_SrstSaveUnlessOnSrst(st);
            stopTimer(&st->protTcpRecv);
        }

        // Clean-up.
        SK_ClearMessageWaiting();
        sccp_log(LOG_INFO, "No TCP Connection tc:%d <%d:%d:%d>\n", waitSeconds, st->link.sockets[0].load(),
                 st->link.sockets[1].load(), st->link.sockets[2].load());
        setPrimaryLineNumber("", "");
        cleanAllLineNumber();
        SkConn cc = SK_ConnOf(st);
        int active = sk_activeSlot(cc);
        if (active >= 0) sk_setSlotState(cc, active, kSkSlotLost);
        // The primary goes here, by the one thread that closes call-server sockets.
        sk_closeChannel(cc, 0);
        SIG3GUI_setPrimaryHVM(0, 0, 0, -1);
        setTryRoamingStatus(1);
        setTryRoamingStatus(0);
        dropPendingStandby();
        if (connectedOnce) {
            lossOfFocusCall(st, *rx);
            SK_ClearCalls(st);
            if (GUI_getMuteStatus()) {
                GUI_setMuteStatus(0);
                AUD_MT_Mute(0);
            }
            SK_SetRegistered(0);
            setCallStateStatus(0);
            if (st->registerRejected) {
                sccp_log(LOG_ERR, "register reject[%d:%d]\n", st->registerRejected.load(),
                         st->registerAttempts.load());
                SK_SetLastError(SK_LE_REG_REJ);
                waitSeconds = 30 + static_cast<uint32_t>(sk_random() % 64);
                promptPhrase = SK_PHRASE_REG_REJECTED;
            } else if (st->restartRequested) {
                for (int ch : {2, 1}) {
                    int slot = ch == 2 ? sk_tempSlot(cc) : sk_standbySlot(cc);
                    sk_closeChannel(cc, ch);
                    if (slot >= 0) sk_setSlotState(cc, slot, kSkSlotCandidate);
                }
                SIG3GUI_setStandbyHVM(0, 0, 0);
                SK_SetLastError(SK_LE_RESET_RESTART);
                st->restartRequested = 0;
                gSk.settingsPassCount = 0;
                sk_sleepMs(1000);
            }
        }
        SK_SetRegistered(0);
        checkNetworkStatus();
        if (promptPhrase && waitSeconds > 0)
            SendStatusPromptIdToGui(1, 0, 0, static_cast<int>(waitSeconds), 9, promptPhrase);
        waitUnlessSettingsChange(st, waitSeconds);
        if (promptPhrase) sendResetNetwork();
    }
}

}  // namespace

void* TcpRecvMSG(void* arg) {
    auto* st = static_cast<StationContext*>(arg);
    SkTimeThread onClock;
    recvCycles(st);
    if (stopped(st)) {
        // Stopped: nothing of the station's is left open.
        SkConn c = SK_ConnOf(st);
        for (int ch = 0; ch < kSccpChannelCount; ++ch) sk_closeChannel(c, ch);
        dropPendingStandby();
    }
    return nullptr;
}

namespace {

// A temporary connection that is no longer better than the active: kept as the standby when it
// is better than the standby (or there is none), else closed. Only the receive thread moves or
// closes a placed socket: it is asked, for this connection's generation.
void lesserTemporary(StationContext* st, SkConn& c, int temp, int standby, bool connected) {
    const uint32_t generation = sccpGeneration(st->link, 2);
    if (connected && (standby < 0 || temp < standby)) {
        gRecv.tempToStandby = generation + 1;
        return;
    }
    sk_setSlotState(c, temp, kSkSlotCandidate);
    if (connected) sk_requestCloseOf(c, 2, generation);
}

}  // namespace

int SK_IsPreferredPair(StationContext* st) {
    int found[2] = {-1, -1}, n = 0;
    for (int i = 0; i < kSkSlots && n < 2; ++i)
        if (st->slots[i].address != 0) found[n++] = i;
    if (n == 0) return 1;
    if (st->slots[found[0]].state != kSkSlotActive) return 0;
    return n == 1 || st->slots[found[1]].state == kSkSlotStandby ? 1 : 0;
}

void SK_ReconnectTcp(StationContext* st) {
    SkTimeThread onClock;
    while (!stopped(st)) {
        gRecv.reconnectWaiting = 1;
        FifoRecord* r = nullptr;
        if (sk_readQueue(gSk.reconnQueue, &r) != 0) continue;
        uint32_t kind = r->kind;
        evqMsgFree(r);
        if (kind != 0 || stopped(st)) continue;
        SkConn c = SK_ConnOf(st);
        while (!(SK_IsRegistered() && sk_activeSlot(c) >= 0) && !stopped(st)) sk_sleepMs(1000);
        gRecv.reconnectWaiting = 0;

        int active = sk_activeSlot(c);
        int first = 0;
        if (gRecv.startAfterActive.exchange(0)) first = active + 1 > 4 ? 0 : active + 1;
        for (int i = first; i < kSkSlots; ++i) {
            active = sk_activeSlot(c);
            if (!SK_IsRegistered() || active < 0 || stopped(st)) break;
            int standby = sk_standbySlot(c);
            if (!sk_slotHasServer(c.slots[i]) || i == active) continue;
            if (i == standby) {
                sccp_log(LOG_INFO, "%s: (ch==standby=%d), gFallBack=%d, tempsocket=%d\n",
                         "SK_ReconnectTcp", i, gRecv.fallBack.load(), st->link.sockets[2].load());
                if (i < active && !gRecv.fallBack.load()) SK_PostEvent(0, SK_EV_TOKENREQ);
                continue;
            }
            int temp = sk_tempSlot(c);
            if (i == temp) {
                sccp_log(LOG_INFO, "%s: (ch==reconnect=%d), gFallBack=%d, tempsocket=%d\n",
                         "SK_ReconnectTcp", i, gRecv.fallBack.load(), st->link.sockets[2].load());
                const bool tempConnected = st->link.sockets[2] >= 0;
                if (i < active && tempConnected && !gRecv.fallBack.load()) {
                    SK_PostEvent(0, SK_EV_TOKENREQ);
                } else if (i > active && !gRecv.fallBack.load()) {
                    lesserTemporary(st, c, i, standby, tempConnected);
                }
                continue;
            }
            if (standby >= 0 && i > active && i > standby) continue;
            if (temp >= 0 && st->link.sockets[2] >= 0 && i < active) {
                sccp_log(LOG_INFO, "skip ch:%d\n", i);
                continue;
            }
            sccp_log(LOG_INFO, "active:%d standby:%d ch:%d\n", active, standby, i);
            int sock = -1, slot = -1;
            c = SK_ConnOf(st);
            if (!SK_GetTcpConnection(c, i, 1, 12, 2, &sock, &slot, 0)) {
                sccp_log(LOG_INFO, "<not conn:%08x soc:%d rval:%ld>\n", st->slots[i].address.load(), sock,
                         st->link.lastSendResult.load());
            } else {
                sccp_log(LOG_INFO, "[%d]<Conn:%08x soc:%d> ok! \n", i, st->slots[i].address.load(), sock);
                active = sk_activeSlot(c);
                if (!SK_IsRegistered() || active < 0) {
                    close(sock);   // not placed in any slot: ours to close
                    break;
                }
                NU_Push(sock);
                // A channel is taken only while empty (the dispatcher's fall-back may have
                // placed a socket meanwhile); one taken leaves this connection ours to close.
                if (standby < 0 && i > active && sccpPlaceSocket(st->link, 1, sock)) {
                    sccp_log(LOG_INFO, "conn standby:%d\n", i);
                    sk_setSlotState(c, i, kSkSlotStandby);
                    SIG3GUI_setStandbyHVM(htonl(st->slots[i].address), st->slots[i].port,
                                          static_cast<uint32_t>(i));
                } else if (i < active && sccpPlaceSocket(st->link, 2, sock)) {
                    // A better server is back: ask it for a token before falling back to it.
                    int oldTemp = sk_tempSlot(c);
                    if (oldTemp >= 0) sk_setSlotState(c, oldTemp, kSkSlotCandidate);
                    sk_setSlotState(c, i, kSkSlotTemp);
                    sccp_log(LOG_INFO,
                             "%s: Got reconnected (ch=%d)...send EVENT_TOKENREQ to main thread\n",
                             "SK_ReconnectTcp", i);
                    SK_PostEvent(0, SK_EV_TOKENREQ);
                } else if (standby >= 0 && i > active && i < standby &&
                           gRecv.pendingStandbySocket.load() < 0) {
                    // Better than the standby: it replaces it. The receive thread closes the
                    // old standby and then puts this connection in its channel.
                    // The close is asked first: the receive thread takes the new connection
                    // only into an empty channel.
                    sccp_log(LOG_INFO, "standby cm fallback\n");
                    sk_requestCloseOf(c, 1, sccpGeneration(st->link, 1));
                    gRecv.pendingStandbySlot = i;
                    gRecv.pendingStandbySocket = sock;
                } else {
                    // Only the receive thread closes a placed socket, so a busy channel keeps
                    // what it has and this connection goes.
                    close(sock);
                }
            }
            sleepSeconds(st, 2);
        }
        if (!SK_IsPreferredPair(st)) {
            uint32_t wait = 5 + static_cast<uint32_t>(sk_random() % 16);
            for (uint32_t s = 0; s < wait && !gRecv.reconnectWake.exchange(0) && !stopped(st); ++s)
                sk_sleepMs(1000);
            gRecv.reconnectWaiting = 1;
            SK_WakeReconnect();
        }
    }
}

void SK_InstallConnections() {
    SK_InstallFailover();
    gSkHooks.connectionDefaults = [](StationContext*) {
        memcpy(SK_RegState().versionText, "0000", 5);
        SK_FailoverDefaults();
    };
    gSkHooks.recvThread = TcpRecvMSG;
    gSkHooks.reconnectLoop = SK_ReconnectTcp;
    gSkHooks.initSecurity = SK_InitSecurity;
    gSkHooks.checkCallTimers = SccpCheckEndCallTimer;
}
