// logwarden: starts logkeep and kmsgpump from the syslog settings, relaunches
// them when they die and restarts them when the settings change.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "airlink.h"
#include "lk_core.h"
#include "lw_core.h"
#include "mosk_cfg.h"
#include "mosk_init.h"
#include "mosk_status.h"
#include "mosk_syslog.h"

namespace {

// Holds logwarden's own pid. Its presence at start-up is also how main() tells a restart of
// logwarden from the first start.
constexpr const char* kPidFile = "/var/run/logkeep.pid";
constexpr int kTraceSlot = 16;
// The count is not reset after a good launch, so five is the total for each daemon over
// logwarden's life.
constexpr int kMaxRelaunch = 5;
constexpr int kReportLimitMs = 10'000;
constexpr int kStopLimitMs = 10'000;

// A pid of 0 means no running child is on record, either because none came up or because it is
// being stopped on purpose. A set abnormal asks the main loop for a relaunch. The fields are
// volatile because the SIGCHLD handler changes them.
struct Daemon {
    const char* name;
    volatile pid_t pid = 0;
    volatile sig_atomic_t relaunches = 0;
    volatile sig_atomic_t abnormal = 0;
};

// Set by the signal handlers, read by the main loop with the signals blocked.
Daemon gLogkeep{"logkeep"};
Daemon gKmsg{"kmsgpump"};
volatile sig_atomic_t gSettingsChanged = 0;
volatile sig_atomic_t gManagerUp = 0;
volatile sig_atomic_t gExit = 0;
volatile sig_atomic_t gSys = 0;

// An abnormal end earns a relaunch until the daemon has had its five.
void markAbnormal(Daemon* d) {
    if (d->relaunches < kMaxRelaunch) {
        d->abnormal = 1;
        d->relaunches = d->relaunches + 1;
    }
}

// The exit status is not looked at, so even a daemon that exits with 0 counts as ended abnormally.
// A pid that matches neither record is ignored, which is why launch() clears d.pid before a wanted
// stop.
void noteEnded(pid_t pid) {
    for (Daemon* d : {&gLogkeep, &gKmsg}) {
        if (d->pid == pid) {
            d->pid = 0;
            markAbnormal(d);
        }
    }
}

// Reaps every child that has ended; also run by the loop after a launch,
// whose wait may have taken another child's SIGCHLD.
void reapAll() {
    // This runs inside a signal handler, and waitpid sets errno when no child is left; the
    // interrupted code must not see that.
    int saved = errno;
    pid_t p;
    // Pending SIGCHLDs merge into one, so a single signal may stand for both daemons.
    while ((p = waitpid(-1, nullptr, WNOHANG)) > 0)
        noteEnded(p);
    errno = saved;
}

void onSignal(int sig) {
    switch (sig) {
    case SIGCHLD:
        reapAll();
        break;
    case SIGUSR2:
        gManagerUp = 1;
        break;
    case SIGHUP:
        gSettingsChanged = 1;
        break;
    case SIGTERM:
        gExit = 1;
        break;
    case SIGSYS:
        gSys = 1;
        break;
    default:
        break;
    }
}

void writePidFile() {
    // O_NOFOLLOW makes the open fail if the path is a symbolic link. A failure is printed and
    // logwarden carries on without the file.
    int fd = open(kPidFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        std::perror("Failed to open the syslog pid file\n");
        return;
    }
    std::string t = std::to_string(getpid());
    if (write(fd, t.data(), t.size()) < 0)
        std::perror("Failed to open the syslog pid file\n");
    close(fd);
}

// A status that cannot be read counts as preserve off.
bool preserveOn() {
    StatusInfo st{};
    if (!getStatusInfo(&st))
        return false;
    syslog(LOG_DEBUG, "preserve_syslog=%d", static_cast<int>(st.preserve_syslog));
    return st.preserve_syslog != 0;
}

// If the settings cannot be read, the LwConfig defaults stand: 50 KB, one file, local only.
// Preserve mode is laid over the result in either case, so it wins over the settings.
LwConfig readConfig(bool startup, bool* preserve) {
    LwConfig c;
    SyslogSettings s{};
    if (startup) {
        if (readSyslogConfig(&s) == 0)
            c = lw_fromSettings(s, true);
    } else if (getSyslogSettings(&s)) {
        applyTraceSlotLogMask(kTraceSlot);
        c = lw_fromSettings(s, false);
        syslog(LOG_DEBUG, "readSyslogConfiguration: fileSize=%d, numOfFiles=%d, destination=%d file_path=%s\n",
               c.fileSizeKb, c.numFiles, c.destination, c.path.c_str());
    }
    *preserve = preserveOn();
    if (*preserve) {
        lw_applyPreserve(c);
        syslog(LOG_CRIT, "Preserve syslog turned on");
    }
    return c;
}

// Launches (or restarts) one daemon; signals are blocked by the caller.
void launch(Daemon& d, const std::vector<std::string>& argv, bool isLogkeep, const LwConfig& c,
            bool preserve) {
    if (d.pid > 0) {
        pid_t old = d.pid;
        d.pid = 0;  // the stop reaps it; its end is no abnormal exit
        lw_stop(old, kStopLimitMs, 1000);
        // With fewer files configured, the higher numbers would stay behind for good: a count of 1
        // keeps .0 and removes .1 to .9. Preserve mode deletes nothing.
        if (isLogkeep && !preserve)
            lw_removeRotated("/var/log/messages", c.numFiles);
    }
    // Cleared before the launch, so that a failure below can ask for another try and a success
    // ends the request.
    d.abnormal = 0;
    pid_t pid = 0;
    switch (lw_launch(argv, kReportLimitMs, &pid)) {
    case LwLaunch::Up:
        d.pid = pid;
        if (isLogkeep) {
            // Our syslog socket still points at whoever had /dev/log before.
            closelog();
            openlog("logwarden", 0, LOG_DAEMON);
        }
        break;
    case LwLaunch::Died:
        syslog(LOG_ERR, "%s ended before it reported", d.name);
        syslogErr_write("%s ended before it reported", d.name);
        markAbnormal(&d);
        break;
    case LwLaunch::TimedOut:
        syslog(LOG_ERR, "%s did not report within %d s", d.name, kReportLimitMs / 1000);
        syslogErr_write("%s did not report within %d s", d.name, kReportLimitMs / 1000);
        markAbnormal(&d);
        break;
    case LwLaunch::ForkFailed:
        syslog(LOG_ERR, "fork for %s failed: %m", d.name);
        break;
    }
    // This must come after d.pid is set. A daemon that reported and then ended at once is matched
    // only if its pid is already on record.
    reapAll();
}

}  // namespace

int main() {
    openlog("logwarden", 0, LOG_DAEMON);
    setlogmask(LOG_UPTO(LOG_DEBUG));
    wlanAPI_init("logkeep");
    umask(022);

    // This has to precede writePidFile(), which creates the very file that is tested.
    if (access(kPidFile, F_OK) == 0)
        gManagerUp = 1;  // logwarden restarted after the manager came up
    writePidFile();

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGCHLD, SIGUSR2, SIGHUP, SIGTERM, SIGSYS})
        sigaction(s, &sa, nullptr);
    // SIGUSR1 is taken by the launcher's wait alone.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int s : {SIGCHLD, SIGUSR1, SIGUSR2, SIGHUP, SIGTERM, SIGSYS})
        sigaddset(&blocked, s);
    // From here on the handlers run only inside sigsuspend and the one-second sleep below, so the
    // flags and pids stay still during a pass. lw_launch and lw_stop also need SIGCHLD blocked to
    // wait for it.
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    // Starts from the mask now in force and takes the handled signals out. SIGUSR1 stays blocked
    // because it has no handler, and its default action would end logwarden.
    sigset_t waitMask;  // what sigsuspend lets in: all but SIGUSR1
    sigprocmask(SIG_BLOCK, nullptr, &waitMask);
    for (int s : {SIGCHLD, SIGUSR2, SIGHUP, SIGTERM, SIGSYS})
        sigdelset(&waitMask, s);

    LwConfig inForce;
    bool first = true;
    while (!gExit) {
        bool preserve = false;
        LwConfig read = readConfig(first, &preserve);
        bool restartLogkeep = first || lw_logkeepMustRestart(inForce, read);
        bool restartKmsg = first || lw_kmsgpumpMustRestart(inForce, read);
        syslog(LOG_DEBUG, "restart syslog ? %s\n restart klog %s", restartLogkeep ? "yes" : "no",
               restartKmsg ? "yes" : "no");
        inForce = read;
        // A SIGHUP that arrives during this pass stays pending and sets the flag again at the next
        // wait, so a change made after the reading is not lost.
        gSettingsChanged = 0;
        if (restartLogkeep || gLogkeep.abnormal) {
            if (gLogkeep.abnormal)
                syslogErr_write("logkeep exited abnormally. Relaunching it");
            launch(gLogkeep, lw_logkeepArgv(inForce), true, inForce, preserve);
        }
        if (restartKmsg || gKmsg.abnormal) {
            if (gKmsg.abnormal)
                syslogErr_write("kmsgpump exited abnormally. Relaunching it");
            launch(gKmsg, lw_kmsgpumpArgv(inForce), false, inForce, preserve);
        }
        syslog(LOG_DEBUG, "logkeep_pid=%d, kmsgpump_pid=%d", static_cast<int>(gLogkeep.pid),
               static_cast<int>(gKmsg.pid));
        if (first) {
            // After the manager is up, the settings are read again through the other source and
            // with range checks, and only what differs is restarted. A kernel level of 9 taken at
            // start-up becomes 3 here and restarts kmsgpump alone.
            first = false;
            syslog(LOG_INFO, "Both logkeep and kmsgpump are up. Sending sigcont to init");
            sendSignalToInit(SIGCONT);
            while (!gManagerUp && !gExit) {
                syslog(LOG_DEBUG, "waiting for the config and event manager");
                sigprocmask(SIG_SETMASK, &waitMask, nullptr);
                // A handled signal cuts the sleep short, so the manager's SIGUSR2 is acted on at
                // once.
                sleep(1);
                sigprocmask(SIG_BLOCK, &blocked, nullptr);
            }
            syslog(LOG_INFO, "Config and Event Manager Cameup.. Reading syslog configuration");
            continue;
        }
        // A launch that failed is tried again at once, up to its limit.
        if ((gLogkeep.abnormal && gLogkeep.pid == 0) || (gKmsg.abnormal && gKmsg.pid == 0))
            continue;
        syslog(LOG_INFO, "syslog options: size=%d, files=%d, file_path=%s destination=%s %s ",
               inForce.fileSizeKb, inForce.numFiles, inForce.path.c_str(),
               lw_destName(inForce.destination), inForce.remote.empty() ? " " : inForce.remote.c_str());
        syslog(LOG_INFO, "klog options: console=%d, loglevel=%d", inForce.consoleLevel,
               inForce.kernelLevel);
        syslog(LOG_DEBUG, "pause()");
        // sigsuspend swaps the mask and sleeps in one step, so a signal that arrives after the
        // flags were tested still wakes it. A signal that sets none of these flags just leads back
        // to waiting.
        while (!gSettingsChanged && !gExit && !gSys && !gLogkeep.abnormal && !gKmsg.abnormal)
            sigsuspend(&waitMask);
        if (gSys) {
            gSys = 0;
            syslog(LOG_ERR, "--values-- changed=%d managerUp=%d", static_cast<int>(gSettingsChanged),
                   static_cast<int>(gManagerUp));
        }
        syslog(LOG_DEBUG, "congfig changed=%s, exiting=%s", gSettingsChanged ? "yes" : "no",
               gExit ? "yes" : "no");
    }

    sleep(1);
    // SIGCHLD is still blocked, so the handler cannot reap these children first. There is no
    // SIGTERM here: the daemons get no time to finish.
    for (Daemon* d : {&gKmsg, &gLogkeep}) {
        pid_t p = d->pid;
        d->pid = 0;
        if (p > 0) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }
    wlanAPI_deinit();
    return 0;
}
