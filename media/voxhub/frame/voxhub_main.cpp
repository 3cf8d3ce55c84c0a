// /sbin/voxhub: start-up in its order, then the MT queue for ever. Signal
// handlers only write the signal's number to a pipe; the signal thread does
// the work (syslog, the shutdown, the exit), which no handler may do.
#include "vx_frame.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>


#include "airlink.h"
#include "devio.h"
#include "mosk_audio.h"
#include "dspdev.h"
#include "mosk_event.h"
#include "mosk_init.h"
#include "mosk_power.h"
#include "mosk_status.h"
#include "srtp_fips.h"
#include "vx_audev.h"
#include "vx_dsp.h"
#include "vx_impl.h"
#include "vx_mt.h"
#include "vx_dsppump.h"
#include "vx_dspx.h"
#include "vx_vq.h"
#include "vx_audio.h"
#include "vx_chan.h"
#include "vx_rtp.h"
#include "vx_rtp_pumps.h"
#include "vx_ringer.h"
#include "voxhub.h"
#include "vxlog.h"

namespace {

int gSignalPipe[2] = {-1, -1};
volatile sig_atomic_t gLastSignal = 0;
uint32_t gDspTraceMask = 0;  // the signal thread's after start-up

void onSignal(int sig, siginfo_t* info, void*) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = write(gSignalPipe[1], &b, 1);
    (void)n;
    errno = saved;
    // A fault (not one sent by kill) must not run its instruction again: this thread waits
    // for the signal thread's exit.
    if ((sig == SIGILL || sig == SIGBUS) && info && info->si_code > 0) {
        sleep(5);
        _exit(VX_EXIT_SIGNAL);
    }
}

constexpr int kSignals[] = {SIGUSR1, SIGHUP, SIGTERM, SIGILL, SIGBUS, SIGXCPU};

void debugStopHook() {}

void loadTraceValues() {
    // The trace source has "dsp" and supplies no values on this handset.
    gDspTraceMask = 0;
    vxLog(LOG_INFO, "New Trace Values - tracemask x%x, base x%x, persist x%x\n", gDspTraceMask, 0u, 0u);
}

void* signalThread(void*) {
    // The signals go to the other threads, so that a handler never waits on this one.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals)
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (;;) {
        unsigned char sig = 0;
        const ssize_t n = read(gSignalPipe[0], &sig, 1);
        if (n != 1) {
            if (n < 0 && errno == EINTR)
                continue;
            return nullptr;
        }
        int killed = 0, closed = 0;
        switch (sig) {
            case SIGUSR1:
                debugStopHook();
                gLastSignal = SIGUSR1;
                break;
            case SIGHUP:
                vxLog(LOG_NOTICE, "SIGHUP received, signal %d\n", sig);
                loadTraceValues();
                if (dspDeviceFd() >= 0)
                    dspSetTrace(gDspTraceMask);
                break;
            case SIGTERM:
                wlanAPI_deinit();
                mtShutdown(&killed, &closed);
                vxLog(LOG_NOTICE, "sigTERM reccived- ZSP killed = %d, ZSP Driver Closed = %d\n", killed, closed);
                _exit(VX_EXIT_SIGNAL);
            case SIGILL:
            case SIGBUS:
                mtShutdown(&killed, &closed);
                vxLog(LOG_ERR, "sigILL or sigBUS reccived- ZSP killed = %d, ZSP Driver Closed = %d\n", killed, closed);
                _exit(VX_EXIT_SIGNAL);
            case SIGXCPU:
                mtShutdown(&killed, &closed);
                vxLog(LOG_ERR, "sigXCPU reccived- ZSP killed = %d, ZSP Driver Closed = %d\n", killed, closed);
                _exit(VX_EXIT_SIGNAL);
            default:
                break;
        }
    }
}

int installSignals() {
    if (pipe2(gSignalPipe, O_CLOEXEC) != 0)
        return -1;
    pthread_t t;
    if (pthread_create(&t, nullptr, signalThread, nullptr) != 0)
        return -1;
    pthread_setname_np(t, "signals");
    pthread_detach(t);
    struct sigaction sa {};
    sa.sa_sigaction = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    for (int sig : kSignals)
        sigaction(sig, &sa, nullptr);
    return 0;
}

// The DSP driver's status: the first line of "/proc/dsp".
void probeDspStatus() {
    const int fd = devio_open("/proc/dsp", O_RDONLY);
    if (fd < 0) {
        vxLog(LOG_WARNING, "DSP status: /proc/dsp: %s\n", strerror(errno));
        return;
    }
    char text[256] = {};
    const ssize_t n = devio_read(fd, text, sizeof text - 1);
    devio_close(fd);
    if (n > 0) {
        text[n] = 0;
        text[strcspn(text, "\n")] = 0;
        vxLog(LOG_INFO, "DSP status: %s\n", text);
    }
}

// Internal events (type 2): checked here, then handed to the DSP-extension code.
int serveInternal(void*, const void* body, size_t size) {
    static VxInternalEvent ev;  // the main thread's
    if (mtParseInternalEvent(body, size, &ev) != 0) {
        vxLog(LOG_WARNING, "internal event of %zu bytes is malformed: dropped\n", size);
        return 0;
    }
    vxLog(LOG_DEBUG, "internal event %u: %s\n", ev.event, ev.text);
    return vxImpl.internalEvent(&ev, 8 + ev.length + 1);
}

void fipsSelfTests() {
    // The SRTP library's start with the power-up tests around it.
    const int rc = vox_fips::srtp_init();
    vxLog(LOG_INFO, "FIPS self-tests and srtp_init: %d\n", rc);
    if (rc == vox_fips::kAlgoFail) {
        vxLog(LOG_ERR, "%s: Error in FIPS algorithm testing\n", "main");
        setFIPSModeStatus(1);
    }
}

MtQueueSlot gMtSlots[VX_MTQ_SLOTS];
MtQueue gMtQueue{};

}  // namespace

int voxhubMain() {
    // Both queues exist before init hears SIGCONT, so that no early event is lost; each thread
    // gets its queue's id (a thread given -1 opens its queue itself).
    static int queues[2] = {-1, -1};
    openlog("AUD", LOG_CONS | LOG_NDELAY | LOG_PERROR, 0);
    applySyslogSettings();
    subscribeToEventManager(RELAYD_EVENT_CONFIG_MGR, onEventManagerEvent);
    wlanAPI_init("voxhub");
    loadTraceValues();
    vxLog(LOG_INFO, "entering main()\n");
    struct rlimit rl {};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = VX_OPEN_FILES;
    if (rl.rlim_max < rl.rlim_cur)
        rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
        vxLog(LOG_ERR, "setrlimit *** error %d:%s; failed to set new soft limit %d\n", errno, strerror(errno),
              VX_OPEN_FILES);
    setpgid(0, 0);
    if (nice(-5) == -1 && errno != 0)
        vxLog(LOG_WARNING, "nice: %s\n", strerror(errno));
    vxLog(LOG_INFO, "mt thread running, pid=%d, priority %d\n", static_cast<int>(getpid()),
          getpriority(PRIO_PROCESS, 0));
    vxFrameFill();
    {
        VxImpl fips{};
        fips.fipsTest = audFipsTest;
        vxImplFill(fips);
    }
    vxDspFill();
    vxRtpFill();
    vxChanFill();
    vxAudioFill();
    vxRingerFill();
    {
        DspPumpPeers peers{};
        rtpPumpPeers(&peers);
        vqPumpPeers(&peers);
        audioPumpPeers(&peers);
        ringerPumpPeers(&peers);
        dspPumpSetPeers(&peers);
    }
    vxVqFill();
    vxDspxFill();  // after the audio module: the internal events are the diagnostics'
    if (installSignals() != 0) {
        vxLog(LOG_ERR, "signal handlers not installed: %s\n", strerror(errno));
        return VX_EXIT_FATAL;
    }
    if (!vxDebug(VX_DBG_NO_DSP)) {
        probeDspStatus();
        if (dspOpenDevice() < 0) {
            const int e = errno;
            vxLog(LOG_ERR, "*** errno %d, %s\n", e, strerror(e));
            if (e != EIO)
                return e;
        }
    }
    vxImpl.paramPrepare();
    if (mtQueueOpen(-1, VX_MT_QUEUE, &gMtQueue, gMtSlots, VX_MTQ_SLOTS) < 0)
        return errno;
    vxLog(LOG_INFO, "opened message queue %s to receive sync requests, id = %d \n", VX_MT_QUEUE, gMtQueue.id);
    mtQueueAddHandler(&gMtQueue, VX_MTQ_INTERNAL, serveInternal, nullptr);
    vxOpenDspStatusFile(VX_DSPSTART_FILE);
    fipsSelfTests();
    openlog("AUD", LOG_CONS | LOG_NDELAY | LOG_PERROR, 0);
    vxLog(LOG_INFO, "mt thread starts; waiting for MediaTerminationStart.\n");
    queues[0] = audOpenQueue(AUD_EVENT_QUEUE);
    queues[1] = audOpenQueue(AUD_TONE_QUEUE);
    char text[160];
    pthread_t events, tones;
    int rc = pthread_create(&events, nullptr, AudioEventThread, &queues[0]);
    if (rc != 0) {
        snprintf(text, sizeof text, "dsp main - Failed to create AudioEventThread, errno %d:%s\n", rc, strerror(rc));
        mtFatalExit(text);
    }
    pthread_setname_np(events, "AudioQueueDSP");
    rc = pthread_create(&tones, nullptr, AudioTestEventThread, &queues[1]);
    if (rc != 0) {
        snprintf(text, sizeof text, "dsp main - Failed to create AudioTestEventThread, errno %d:%s\n", rc,
                 strerror(rc));
        mtFatalExit(text);
    }
    pthread_setname_np(tones, "AudioToneQueueD");  // names hold 15 characters
    vxImpl.loadToneFile();
    setWlanPowerMode(0);
    sendSignalToInit(SIGCONT);
    for (;;)
        mtQueueServe(&gMtQueue);
}

int main() { return voxhubMain(); }
