// dialcore: start-up of call control, then the reconnect loop for ever.
#include "dc_ringing.h"
#include "dialcore.h"
#include "dialcore_hooks.h"
#include "sk_actions.h"
#include "sk_admission.h"
#include "sk_screen.h"
#include "sk_recv.h"
#include "sk_srst_glue.h"

#include "airlink.h"
#include "mosk_audio.h"
#include "mosk_clock.h"
#include "mosk_gui.h"
#include "mosk_sig3.h"
#include "mosk_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Carries SIGTERM from the handler to sigtermTask: the handler writes to end 1, the task reads
// from end 0. Both stay -1 until main creates the pipe.
int gSigPipe[2] = {-1, -1};

// Only a write: the clean-up runs on a thread of its own.
void SK_OnSigterm(int sig) {
    if (sig != SIGTERM)
        return;
    // write may change errno, and the signal can land between a failed call and the test of its
    // errno in the interrupted code, so the value is put back before returning.
    int saved = errno;
    char b = 1;
    ssize_t r = write(gSigPipe[1], &b, 1);
    (void)r;
    errno = saved;
}

// Blocks until the handler writes a byte, then cleans up in ordinary thread context, where locks
// and allocation are allowed, unlike in a signal handler. An interrupted read is tried again;
// another read error ends the thread.
void* sigtermTask(void*) {
    for (;;) {
        char b;
        ssize_t n = read(gSigPipe[0], &b, 1);
        if (n == 1)
            SK_SigtermCleanup();
        else if (n < 0 && errno != EINTR)
            return nullptr;
    }
}

void wlanEvent(int state, int reason, const void* info) { SK_OnWlanEvent(state, reason, info); }
void wlanAdmission(const WlanAdmissionResult* r) { admission_callback(r); }

}  // namespace

int main(int argc, char** argv) {
    // Further down main calls members of gSkHooks without testing them for null, so the hooks have
    // to be in place before the rest of start-up.
    SK_InstallConnections();
    SK_InstallSrstHooks();
    SK_InstallScreen();
    SK_InstallAdmission();
    SK_InstallActions();
    dcInstallRinging();
    openlog("SCCP", LOG_CONS | LOG_NDELAY | LOG_PERROR, 0);
    applySyslogSettings();
    // The folder other modules leave device-to-user responses in (owner only).
    if (mkdir(SK_USERDATA_SPOOL, 0700) != 0 && errno != EEXIST)
        syslog(LOG_WARNING, "spool %s: %s\n", SK_USERDATA_SPOOL, strerror(errno));

    wlanAPI_init("dialcore");
    // Zero-filled first, so callbacks not set here are null. The subscription is made before the
    // event thread starts, so that early events find it.
    WlanSubscription sub{};
    sub.onEvent = wlanEvent;
    sub.onAdmission = wlanAdmission;
    wlanAPI_SubscribeEvents(&sub, 0);
    wlanAPI_StartEventThread();

    time_t now = static_cast<time_t>(lib_getCurrTimeAndDate(nullptr));
    struct tm local {};
    localtime_r(&now, &local);
    // tm_year counts from 1900. A clock that starts at the 1970 epoch gives 70, thus 1970, and is
    // flagged as not set.
    if (local.tm_year + 1900 <= 1989)
        gSk.clockNotSet = 1;

    syslog(LOG_INFO, ">> SCCP <<\n");
    GUI_InitEncodingTbl(GUI_getLanguage() & 0xFF);
    TM_Initialize();
    initGUtilVarStruct();
    AUD_setClientId(AUD_CLIENT_SCCP);

    // The dispatcher, the timers, the receive thread and the reconnect loop are all handed this
    // one station, so it must exist before they start.
    StationContext* st = SK_InitStation();
    if (!st)
        return -1;
    gSkHooks.loadSrstState();

    // The pipe and its reader come before the handler is installed: a SIGTERM handled earlier
    // would be written to descriptor -1 and lost. O_CLOEXEC keeps both ends out of programs
    // started by exec.
    if (pipe2(gSigPipe, O_CLOEXEC) != 0 || !SpawnTask("SigtermTask", sigtermTask, nullptr)) {
        syslog(LOG_ERR, "SIGTERM pipe not set up: %m\n");
        return -1;
    }
    struct sigaction sa {};
    sa.sa_handler = SK_OnSigterm;
    // System calls that SIGTERM interrupts are restarted where the system allows it, rather than
    // failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    gSk.settingsChanged = 0;
    SK_SetRegistered(0);
    SK_UpdateGlobalModeLed();

    int port = argc > 1 ? atoi(argv[1]) : 16384;
    syslog(LOG_INFO, "staticRTPPortNumber = %d %x\n", port, static_cast<unsigned>(port));

    syslog(LOG_INFO, "Initializing security system.....\n");
    // A failure ends the process here, before the dispatcher and the receive thread have been
    // started.
    if (gSkHooks.initSecurity("VarloMoskSCCP") != 0)
        return -1;
    syslog(LOG_INFO, "Initialed security system.....\n");

    memset(gSk.softKeyEvents, 0, sizeof gSk.softKeyEvents);
    // The label and card buffers are allocated ahead of the threads below, so those never run
    // while the pointers are still unset.
    for (auto& l : gSk.softKeyLabels)
        l = static_cast<char*>(NuCalloc(1, 16));
    gSk.callCard = static_cast<char*>(NuCalloc(1, 16384));
    gSk.softKeyCard = static_cast<char*>(NuCalloc(1, 3072));
    gSk.cardText = static_cast<char*>(NuCalloc(1, 1024));

    // A thread that fails to start is logged and start-up goes on, here and for the receive thread
    // below.
    if (!SpawnTaskEx("CallProcessMSG", SK_CPDispatcher, 6000, 4, 1, 1, st))
        syslog(LOG_ERR, "CallProcessMSG not started: %m\n");
    SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_APP_STARTED, nullptr);
    AUD_MT_SetLocalIPAddr(gSk.ipAddr);
    subscribeToEventManager(16 | 32 | 64, SK_OnSystemEvent);
    SK_CreateTimers(st);
    gSkHooks.initAdmission();
    gSkHooks.startGuiRefreshTimer();
    if (!SpawnTaskEx("TcpRecvMSG", gSkHooks.recvThread, 10000, 4, 1, 1, st))
        syslog(LOG_ERR, "TcpRecvMSG not started: %m\n");
    // Runs on the main thread. The audio stop and the exit below are reached only if the loop
    // returns.
    gSkHooks.reconnectLoop(st);
    syslog(LOG_INFO, "calling AUD_MT_Stop()\n");
    AUD_MT_Stop();
    return 0;
}
