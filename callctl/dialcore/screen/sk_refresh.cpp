// The refresh requests, the thread that folds redraw requests, the redraw and the status line.
#include "sk_screen.h"
#include "sk_predial.h"

#include "dialcore_hooks.h"
#include "sk_time.h"

#include "cfg_record.h"
#include "mosk_audio.h"
#include "mosk_cid.h"
#include "mosk_gui.h"
#include "mosk_phrase.h"
#include "mosk_sig3.h"

#include <fcntl.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Turns refresh reasons into screen updates. Redraw requests are counted and held until 250 ms
// pass without another, when a worker thread posts an immediate redraw; the tenth pending request
// redraws without waiting. The redraw chooses its path by registration and screen mode, then sends
// the status line, the call card and, where the mode allows, the soft keys. Text taken from the
// call model is copied under the call-table lock and sent after its release. SK_InstallScreen
// connects these entry points to the frame's hooks.
SkScreenState gScreen;

// The pending redraw count: under gRefreshLock, never taken with the call-table lock. The
// refresh thread waits on the wake pipe through sk_select, so it runs on dialcore's injectable
// monotonic clock (a step of the time of day moves no deadline); a byte in the pipe is the
// signal of a condition variable that is never lost.
struct Refresh {
    std::mutex lock;
    // Stays between 0 and 9, since the request that would make it 10 redraws instead of being
    // stored.
    uint32_t pending = 0;            // under lock
    // Read end, then write end. Both are -1 until the first start, and the pipe is then kept
    // across a stop and a new start.
    int wake[2] = {-1, -1};
    std::thread thread;              // started and joined under startLock
    std::atomic<bool> stop{false};
    std::mutex startLock;
};
Refresh gRefresh;

// Does nothing before the pipe exists. A request counted that early is not lost, because the
// thread reads pending before its first wait.
void signalWake() {
    if (gRefresh.wake[1] >= 0) {
        const char b = 1;
        if (write(gRefresh.wake[1], &b, 1) < 0) {}   // a full pipe already wakes the thread
    }
}

// True when woken within ms (the pipe drained), false when the time ran out.
bool waitWake(uint32_t ms) {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(gRefresh.wake[0], &r);
    if (sk_select(gRefresh.wake[0] + 1, &r, nullptr, nullptr, ms) != 0 || !FD_ISSET(gRefresh.wake[0], &r))
        return false;
    char drain[64];
    // Empties the pipe so that several signals make one wake. The loop ends only because the read
    // end is non-blocking; a blocking read would hang once the pipe was empty.
    while (read(gRefresh.wake[0], drain, sizeof drain) > 0) {}
    return true;
}

void* refreshThread() {
    pthread_setname_np(pthread_self(), "GuiRefreshTimer");
    SkTimeThread clockUser;
    while (!gRefresh.stop) {
        // 1: wait for a pending request.
        uint32_t pending;
        {
            // Read before waiting. If a request arrives between this read and the wait, its byte
            // is already in the pipe and the wait returns at once.
            std::lock_guard<std::mutex> g(gRefresh.lock);
            pending = gRefresh.pending;
        }
        if (pending == 0) {
            // The 60 s only bounds a single wait; the loop then checks stop and pending again.
            waitWake(60000);
            continue;
        }
        // 2, 3: a quiet 250 ms redraws; any request before that starts again.
        const uint64_t deadline = sk_nowMs() + SK_REFRESH_FOLD_MS;
        bool woken = false;
        // A wait may end early without a wake, so the remaining time is worked out again until the
        // deadline has really passed.
        for (uint64_t now = sk_nowMs(); now < deadline && !woken; now = sk_nowMs())
            woken = waitWake(static_cast<uint32_t>(deadline - now));
        // A wake means that the count changed or a stop was asked for, so the quiet period starts
        // over from the top of the loop.
        if (woken || gRefresh.stop)
            continue;
        bool post = false;
        {
            std::lock_guard<std::mutex> g(gRefresh.lock);
            // Reading and clearing under one lock puts each request either into this redraw or
            // into the next count. Zero here means that SK_CountRedraw has taken the count
            // meanwhile, and then nothing is posted.
            post = gRefresh.pending != 0;
            gRefresh.pending = 0;
        }
        if (post)
            SK_PostGuiRefresh(SK_REFRESH_REDRAW_NOW);
    }
    return nullptr;
}

bool lineViewDefault() {
    // Zeroed first, so a setting that is not filled in reads as no line view.
    GlobalModeSettings g{};
    SK_GlobalMode(&g);
    return g.lineview == 1;
}

void showPrompt(const char* text) { SendStatusPromptMsgToGui(1, 0, 0, 0, 0, text); }

}  // namespace

SkScreenState& SK_Screen() { return gScreen; }

void SK_PostAudioStatus(StationContext* st) {
    // Without a station the mode counts as 0 and the message is sent.
    uint32_t dialMode = 0;
    if (st) {
        SkCallLock g(SK_CallTableLock());
        dialMode = st->calls.dialMode;
    }
    if (dialMode == 0)
        SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_AUDIO_STATUS, nullptr);
}

// ---- the refresh thread ----

int SK_StartGuiRefreshTimer() {
    // Held over the whole start, so two callers cannot both find no thread and start two.
    std::lock_guard<std::mutex> g(gRefresh.startLock);
    if (gRefresh.thread.joinable())
        return 0;
    if (gRefresh.wake[0] < 0 && pipe2(gRefresh.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        syslog(LOG_ERR, "GuiRefreshTimer: no wake pipe: %m\n");
        return -1;
    }
    // Cleared before the thread is created; a flag left from an earlier stop would end the new
    // thread at once.
    gRefresh.stop = false;
    gRefresh.thread = std::thread(refreshThread);
    return 0;
}

void SK_StopGuiRefreshTimer() {
    std::lock_guard<std::mutex> g(gRefresh.startLock);
    if (!gRefresh.thread.joinable())
        return;
    // Set before the wake byte is written, so the thread that wakes finds the flag and does not go
    // back to a long wait.
    gRefresh.stop = true;
    signalWake();
    // Joining with startLock held cannot deadlock, because the thread does not take that lock.
    gRefresh.thread.join();
    std::lock_guard<std::mutex> p(gRefresh.lock);
    // Drops requests that were not yet drawn, so a later start does not redraw for them.
    gRefresh.pending = 0;
}

uint32_t SK_PendingRedraws() {
    std::lock_guard<std::mutex> g(gRefresh.lock);
    return gRefresh.pending;
}

// Takes the count out, adds this request, and either puts it back or redraws. The two steps are
// separate lock holds, so calls must come from one thread or counts could be lost.
void SK_CountRedraw(StationContext* st) {
    uint32_t n;
    {
        std::lock_guard<std::mutex> g(gRefresh.lock);
        n = gRefresh.pending;
        gRefresh.pending = 0;
    }
    // With the count taken out, this wake makes the thread leave its running quiet period.
    if (n)
        signalWake();
    ++n;
    // With 8 pending, n becomes 9 and is stored for the thread. With 9 pending, n becomes 10, the
    // count stays 0 and the redraw happens here.
    if (n < SK_REFRESH_FOLD_MAX) {
        {
            std::lock_guard<std::mutex> g(gRefresh.lock);
            gRefresh.pending = n;
        }
        signalWake();
        return;
    }
    SK_Redraw(st);
}

// ---- the call-server-down cards ----

void SK_ShowInitCard() {
    if (!Sccp_get_Basic_bActive())
        return;
    setBasicView(0);
    SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_CARD, "card=init");
    char text[256] = {};
    GUI_lookupPhraseByIndex(352, text);
    showPrompt(text);
}

void SK_ShowDownKeys() {
    if (Sccp_get_Basic_bActive())
        SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_CARD, "card=cmdownkeys");
}

void SK_IdleScreen() {
    SIG3GUI_setCurrCallIndex(-1);
    SIG3GUI_setCurrLineIndex(-1);
    doIdle();
    doInitCard();
}

// ---- the status line ----

uint32_t SK_MissedCalls(StationContext* st) {
    SkCallLock g(SK_CallTableLock());
    return st->calls.missedCalls;
}

void SK_ClearMissedCalls(StationContext* st) {
    bool show = false;
    char prompt[SK_PROMPT_MAX] = {};
    {
        SkCallLock g(SK_CallTableLock());
        SkCallModel& m = st->calls;
        // Leaves without any message or refresh when there is nothing to clear.
        if (m.missedCalls == 0)
            return;
        m.missedCalls = 0;
        // The station prompt replaces the missed-call text only if no call is visible and nothing
        // is being dialled; otherwise the status line belongs to the call or the dialling.
        show = SK_VisibleCalls(m) == 0 && m.dialMode == 0;
        if (show) {
            SK_CopyText(m.promptLine, sizeof m.promptLine, m.stationPrompt);
            memcpy(prompt, m.promptLine, sizeof prompt);
        }
    }
    if (show)
        showPrompt(prompt);
    SK_PostGuiRefresh(SK_REFRESH_STATUS_LINE);
}

// ---- the redraw ----

void SK_Redraw(StationContext* st) {
    if (!st)
        return;
    SkScreenState& s = gScreen;
    if (!SIG3_getRegisterOk()) {
        SK_PostAudioStatus(st);
        doIdle();
        doInitCard();
        if (s.userUnregistered)
            SK_ShowPrompt(12, 0);
        return;
    }
    if (s.screenMode == SK_SCREEN_CM_DOWN) {
        // While the initial screen is set, the server-down state draws nothing.
        if (!st->initialScreen) {
            SK_ShowInitCard();
            SK_ShowDownKeys();
        }
        return;
    }
    const bool lineView = lineViewDefault();
    const int view = getBasicView();
    char phrase[256] = {};
    GUI_lookupPhraseByIndex(119, phrase);
    char shown[SK_PROMPT_MAX] = {};
    char areaFive[SK_PROMPT_MAX] = {};
    uint32_t dialMode;
    bool promptId = false, showLine = false;
    {
        SkCallLock g(SK_CallTableLock());
        SkCallModel& m = st->calls;
        dialMode = m.dialMode;
        const uint32_t missed = m.missedCalls;
        if (dialMode != 0) {
            promptId = true;
        } else if (SK_VisibleCalls(m) > 0) {
            showLine = true;
        } else {
            if (missed == 0) {
                // The hint of phrase 5676 replaces the station prompt only in the line view and
                // only while that prompt equals phrase 119, so other station texts still show.
                if (lineView && view == 2 && strcmp(m.stationPrompt, phrase) == 0) {
                    char press[256] = {};
                    GUI_lookupPhraseByIndex(5676, press);
                    const char* at = strstr(press, "%s");
                    // Splits the phrase at its "%s" and puts " < " there, so "A%sB" becomes "A <
                    // B". The phrase is passed as an argument, not as a format, so other percent
                    // signs in it are harmless.
                    if (at)
                        snprintf(m.promptLine, sizeof m.promptLine, "%.*s < %s",
                                 static_cast<int>(at - press), press, at + 2);
                    else
                        SK_CopyText(m.promptLine, sizeof m.promptLine, press);
                } else {
                    SK_CopyText(m.promptLine, sizeof m.promptLine, m.stationPrompt);
                }
            } else {
                GUI_getMissedCallDisplay(m.promptLine, sizeof m.promptLine, missed);
                // The missed-call text takes the main line, so a station prompt that differs from
                // the last one seen here goes to a second area. A repeated prompt leaves areaFive
                // empty and is not sent again.
                if (strcmp(m.stationPrompt, s.lastMissedPrompt) != 0)
                    memcpy(areaFive, m.stationPrompt, sizeof areaFive);
                memcpy(s.lastMissedPrompt, m.stationPrompt, sizeof s.lastMissedPrompt);
            }
            showLine = true;
        }
        // A copy, so the line can be sent after the lock is released.
        memcpy(shown, m.promptLine, sizeof shown);
    }
    if (promptId) {
        if (dialMode == 1)
            SendStatusPromptIdToGui(1, 0, 0, -1, 0, 4986);
        else
            SendStatusPromptIdToGui(1, 0, 0, -1, 5, 5727);
    } else if (showLine) {
        showPrompt(shown);
        if (areaFive[0])
            SendStatusPromptMsgToGui(5, 0x50001, 1, 5, 0, areaFive);
    }
    SK_PostCallCard(st);
    const uint32_t mode = s.screenMode;
    // These states end with the call card: the soft keys and the current call's prompt are not
    // sent.
    if (mode == 10 || mode == SK_SCREEN_CM_DOWN || dialMode == 4)
        return;
    int current;
    char prompt[SK_PROMPT_MAX] = {};
    {
        SkCallLock g(SK_CallTableLock());
        SkCallModel& m = st->calls;
        // Looked up under a new lock hold, since calls may have changed while the messages were
        // sent.
        current = SK_CurrentCall(m);
        if (current >= 0) {
            const CallSlot& c = m.slot[current];
            // The current slot's own prompt is used only while it holds a call that is not hidden;
            // otherwise the station prompt stands in.
            SK_CopyText(prompt, sizeof prompt, c.callRef && !c.hidden ? c.prompt : m.stationPrompt);
        }
    }
    SK_PostSoftKeyCard(st, current);
    // Sent last, so it replaces the status line sent above when there is a current call.
    if (current >= 0)
        showPrompt(prompt);
}

void SK_RefreshGui(uint32_t word) {
    StationContext* st = SK_GetStation(0);
    if (!st)
        return;
    SkScreenState& s = gScreen;
    const uint32_t reason = word & 0xFFu;
    // Soft-key refreshes skip this status message.
    if (reason != SK_REFRESH_SOFTKEYS && st->initialScreen && !s.userUnregistered)
        SK_PostAudioStatus(st);
    switch (reason) {
    case 0:
        AUD_MT_StopTone();
        break;
    case 3: case 4: case 5: case 6:
        // Goes back through the queue as a redraw request, so these reasons are folded like the
        // others.
        SK_PostGuiRefresh(SK_REFRESH_REDRAW);
        break;
    case 8:
        doOnDial();
        s.screenMode = SK_SCREEN_DIAL;
        break;
    case SK_REFRESH_REDRAW:
        SK_CountRedraw(st);
        break;
    case SK_REFRESH_STATUS_LINE:
        SK_PostAudioStatus(st);
        break;
    case SK_REFRESH_SERVER_DOWN:
        if (!st->initialScreen) {
            SK_ShowInitCard();
            SK_ShowDownKeys();
            s.screenMode = SK_SCREEN_CM_DOWN;
        }
        break;
    case 16:
        doSoftKeySelect();
        break;
    case SK_REFRESH_SOFTKEYS:
        // A pending redraw will send the soft keys too, so this request joins the count instead of
        // building them separately.
        if (SK_PendingRedraws() > 0) {
            SK_CountRedraw(st);
        } else if (s.screenMode != SK_SCREEN_CM_DOWN) {
            int current;
            {
                SkCallLock g(SK_CallTableLock());
                current = SK_CurrentCall(st->calls);
            }
            SK_PostSoftKeyCard(st, current);
        }
        break;
    case SK_REFRESH_REGISTERED:
        // Set before the redraw: a mode left at SK_SCREEN_CM_DOWN would make SK_Redraw return
        // early, and a leftover dial mode would show a dialling prompt.
        s.screenMode = SK_SCREEN_NORMAL;
        {
            SkCallLock g(SK_CallTableLock());
            st->calls.dialMode = 0;
        }
        s.predialDisplay = 0;
        setBasicView(0);
        SK_Redraw(st);
        break;
    case SK_REFRESH_REDRAW_NOW:
        SK_Redraw(st);
        break;
    case SK_REFRESH_CID_TO_FLASH:
        SIG3GUI_updateCidListToFlash();
        break;
    default:
        break;   // the reasons of the record (tone, ring, a kept text)
    }
}

// Connects the hooks and starts nothing itself; the thread starts when its hook is called. The
// lambda drops the result of SK_StartGuiRefreshTimer, so a failed start shows only in the log.
void SK_InstallScreen() {
    gSkHooks.refreshGui = SK_RefreshGui;
    gSkHooks.startGuiRefreshTimer = [] { SK_StartGuiRefreshTimer(); };
    gSkHooks.idleScreen = SK_IdleScreen;
    gSkHooks.predialBlfStatus = SIG3GUI_PredDialUpdateBlfStatus;
}
