// The program's run: start-up (options, OS mode, paths, lock, current and
// target load, work areas, interrupted journal, history), then the decision
// between continuing init, resetting for a recovery, updating and nothing,
// and the clean-up on every way out.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "airlink.h"
#include "imageflip.h"
#include "mosk_init.h"
#include "mosk_misc.h"
#include "mosk_osmode.h"
#include "mosk_status.h"

// Carries one run from the command line to the exit code. ifl_main clears Cfg, calls flow and then
// cleanUp, whichever way flow returns. flow settles the mode, paths, lock and target load, checks
// the load named by the history, and ends early or installs. Platform calls that a caller may
// replace go through the gOps table. Cfg holds the settings shared with the other modules, while
// Run holds only what must be undone at the end. The lock has to come before the work folders are
// touched and must be held until they are cleaned.
static const char* const kIflModule = "main";

namespace {

int platformFwStatus(uint32_t v) { return setFirmwareUpdateStatus(v); }
int platformSigcont() { return sendSignalToInit(SIGCONT); }
int notifyLauncher() { return aom_notifyLauncher(nullptr); }

// Filled by position, so the entries must stay in the member order of IflMainOps. With a null root
// or var prefix, flow falls back to "/sysroot" or "" by mode, and to "/var".
const IflMainOps kPlatformOps = {GetCurrentOsMode, getFipsMode,    platformFwStatus, wlanAPI_init,
                                 wlanAPI_deinit,   platformSigcont, upd_updateLoad,  aom_decision,
                                 priv_run,         ext_targetLoadSetting, ext_bgCheckSetting, nullptr,
                                 nullptr,          nullptr,         notifyLauncher};
const IflMainOps* gOps = &kPlatformOps;

// What the clean-up needs of the run; the run is one thread.
struct Run {
    bool registered = false;  // WLAN and firmware-update status (main image)
    // -1 means no lock is held; cleanUp and ifl_main both test for it.
    int pidFd = -1;
    FILE* outFile = nullptr;
};

// snprintf returns the length it wanted, so a cut result is caught: "abcd" and "efgh" into 8 bytes
// gives 8, which leaves no room for the terminator, and -1 is returned.
int pathJoin(char* out, size_t size, const char* a, const char* b) {
    int n = std::snprintf(out, size, "%s%s", a, b);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : 0;
}

// An empty path is ignored. rmdir removes only an empty folder, so anything utl_emptyDir leaves
// behind keeps the folder in place.
void removeDir(const char* dir) {
    if (!*dir)
        return;
    utl_emptyDir(dir);
    rmdir(dir);
}

// A run that did not get the lock leaves at the first test, so it cannot empty folders that the
// lock's holder is using.
void cleanUp(Run& run) {
    if (!run.registered && run.pidFd < 0)
        return;  // refused before any work area was touched
    ext_setWlanActivity(2);
    if (run.registered) {
        gOps->wlanDeinit();
        gOps->setFwStatus(0);
        run.registered = false;
    }
    removeDir(Cfg.workDir);
    // A "local:" folder is the operator's upload, never emptied wholesale.
    if (!Cfg.keepDownloads && !Cfg.localMode) {
        utl_emptyDir(Cfg.dnldDir);
        if (*Cfg.altDnldDir)
            utl_emptyDir(Cfg.altDnldDir);
    }
}

void phrase(int id, int duration) {
    if (!Cfg.noGui)
        ext_showPhrase(id, duration);
}

// A marker that already exists counts as success, since neither O_EXCL nor O_TRUNC is given. A
// symbolic link at the path makes the open fail.
int makeMarker(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

// A signal recorded by the handler ends the run with -1 after the clean-up.
bool interrupted() {
    // A recorded signal takes effect only where flow polls for it: after the verification, in the
    // two waits around the reset, and after the update.
    int sig = ifl_pendingSignal();
    if (sig)
        IFL_LOG(LOG_ERR, "Signal %d received, exiting\n", sig);
    return sig != 0;
}

// Returns rc unchanged. -2, -3 and -8 show their own phrase for five seconds before the general
// 7997; other codes go straight to 7997, except -5, which skips it and asks for a restart through
// Cfg.restartAtEnd. With noGui set the phrases are dropped but the sleeps remain.
int failedUpdatePrompt(int rc) {
    switch (rc) {
    case -5:
        Cfg.restartAtEnd = 1;
        phrase(7993, 255);
        ext_sleepSec(5);
        return rc;
    case -2: phrase(7995, 255); break;
    case -3: phrase(7994, 255); break;
    case -8: phrase(7992, 255); break;
    default: phrase(7997, 5); return rc;
    }
    ext_sleepSec(5);
    phrase(7997, 5);
    return rc;
}

// Start-up steps 2 to 16 and the decision flow; the caller cleans up.
int flow(int argc, char** argv, Run& run) {
    IflOpts o;
    if (ifl_parseOptions(argc, argv, &o) < 0)
        return -1;
    // If the file cannot be opened the run goes on with the output ifl_main set.
    if (o.output) {
        run.outFile = std::fopen(o.output, "w");
        if (run.outFile)
            Cfg.out = run.outFile;
    }
    if (Cfg.useSyslog)
        openlog("imageflip", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_USER);

    int os = gOps->osMode();
    if (os != 0 && os != 1) {
        IFL_LOG(LOG_ERR, "Unknown OS_MODE\n");
        return -1;
    }
    Cfg.osMode = static_cast<uint32_t>(os);
    const char* root = gOps->rootPrefix ? gOps->rootPrefix : (os == 1 ? "/sysroot" : "");
    if (os == 0)
        ext_setSyslogMask();
    else
        Cfg.noGui = 1;
    if (!ifl_noAuthAllowed())
        return -1;

    const char* var = gOps->varPrefix ? gOps->varPrefix : "/var";
    if (ifl_setPaths(root, "/dev", var) < 0) {
        IFL_LOG(LOG_ERR, "Paths too long\n");
        return -1;
    }
    // A server already set wins over the environment. A value too long for the field is ignored,
    // not cut.
    if (!*Cfg.loadServer) {
        const char* env = std::getenv("TFTPSVR");
        if (env && std::strlen(env) < sizeof Cfg.loadServer)
            std::strcpy(Cfg.loadServer, env);
    }
    // "local:/a/b" makes "/a/b" the download folder; a bare "local:" is refused. localMode must be
    // set before the folders are emptied further down, because it is what spares this one.
    if (!std::strncmp(Cfg.loadServer, "local:", 6)) {
        if (pathJoin(Cfg.dnldDir, sizeof Cfg.dnldDir, Cfg.loadServer + 6, "") < 0 || !Cfg.dnldDir[0]) {
            IFL_LOG(LOG_ERR, "Bad local folder %s\n", Cfg.loadServer);
            return -1;
        }
        Cfg.localMode = 1;
        Cfg.altDnldDir[0] = 0;
    }

    char path[128];
    pathJoin(path, sizeof path, var, "/run/imageflip.pid");
    run.pidFd = ifl_lockPidFile(path);
    if (run.pidFd < 0)
        return -1;

    // FIPS mode does not stop the run here: verification still takes place, and the update is
    // blocked later.
    int fips = gOps->fipsMode() == 1;
    if (fips)
        IFL_LOG(LOG_ERR, "FIPS 140-2 Mode, upgrade disabled!!!\n");

    if (os == 0) {
        gOps->wlanInit("imageflip");
        gOps->setFwStatus(1);
        // From here each early return relies on cleanUp to undo the registration.
        run.registered = true;
        ext_setWlanActivity(2);
        ifl_installSignalHandlers();
    }

    char dflt[64], cur[64];
    upd_defaultLoad(dflt, sizeof dflt);
    jnl_currentLoad(Cfg.histPath, cur, sizeof cur);

    char target[64] = "";
    // Order of choice: the option, then LOADFILE, then on the main image only the stored setting.
    // If none gives a name, Cfg.targetLoad stays empty, which later counts as "same as current".
    const char* given = o.loadGiven && o.load[0] ? o.load : std::getenv("LOADFILE");
    if ((!given || !*given) && os == 0 && gOps->targetSetting(target, sizeof target) == 0)
        given = target;
    if (given && ifl_normaliseTarget(given, Cfg.targetLoad, sizeof Cfg.targetLoad) < 0) {
        // The target names the server's folder and the local files.
        IFL_LOG(LOG_ERR, "Target load refused: %.64s\n", given);
        return -1;
    }
    ifl_versionString(*Cfg.targetLoad ? Cfg.targetLoad : cur, Cfg.version, sizeof Cfg.version);

    IFL_LOG(LOG_INFO, "OS_MODE      : %s\n", os == 0 ? "OS_VELK" : "OS_VELKR");
    IFL_LOG(LOG_INFO, "DFLTLOAD     : %s\n", dflt);
    IFL_LOG(LOG_INFO, "CUR_LOAD     : %s\n", cur);
    IFL_LOG(LOG_INFO, "TARGET_LOAD  : %s\n", *Cfg.targetLoad ? Cfg.targetLoad : "NONE");

    // Clears what an earlier run left; this is done only once the lock is held.
    removeDir(Cfg.workDir);
    if (!Cfg.keepDownloads && !Cfg.localMode)
        utl_emptyDir(Cfg.dnldDir);
    utl_mkdir("", Cfg.workDir, 1);
    utl_mkdir("", Cfg.dnldDir, 1);

    char interruptedLoad[128];
    ifl_takeInterrupted(interruptedLoad, sizeof interruptedLoad);

    LoadInfo* hist = parse_load_info(Cfg.histPath, nullptr, 0);
    if (!hist) {
        IFL_LOG(LOG_ERR, "History parsing fail\n");
        // An empty load takes the place of the history, so the steps below never get a null
        // pointer.
        hist = jnl_newLoad("");
        if (!hist)
            return -1;
    }
    // Frees the history on each return below, so none of them needs its own call.
    struct Free {
        LoadInfo*& li;
        ~Free() { jnl_freeLoad(li); }
    } freeHist{hist};

    // 1: listed, checked and parsed into hist; 0: not listed, or the recovery image; -1: listed
    // but failed its check, and therefore not parsed.
    int addonState = 0;
    if (os == 0) {
        const FileInfo* entry = nullptr;
        for (ArchiveInfo* ai = hist->first; ai && !entry; ai = ai->next)
            entry = jnl_findFile(ai, "/etc/addon.hist");
        if (!entry) {
            IFL_LOG(LOG_DEBUG, "addon.hist not found\n");
        } else if (jnl_checkFile(entry) == 1) {
            addonState = 1;
            parse_load_info(Cfg.addonHistPath, hist, 1);
        } else {
            IFL_LOG(LOG_ERR, "addon.hist damaged\n");
            addonState = -1;
        }
    }

    // With "A" running, an empty target or "A" gives 1 and "B" gives 0.
    int same = !*Cfg.targetLoad || !std::strcmp(Cfg.targetLoad, cur);
    IFL_LOG(LOG_INFO, "%s\n", same ? "Current_load == Target load" : "Current_load != Target load");
    pathJoin(path, sizeof path, var, "/tmp/imageflip.nocont");
    char nocont[128];
    // Copied because path is reused for the next marker, while this name is needed again before
    // the reset.
    std::strcpy(nocont, path);
    int recovery = access(nocont, R_OK) == 0;
    if (recovery)
        IFL_LOG(LOG_INFO, "Non-AOM recovery required\n");

    // Decision flow.
    if (o.priv || o.factoryReset)
        return gOps->privateFiles(o.factoryReset ? 2 : Cfg.gc ? 1 : 0);

    int addonOk = 0, addonRc = 0;
    if (os == 0) {
        if (addonState == 1) {
            addonOk = jnl_verify(hist, 1) == 1;
            IFL_LOG(LOG_INFO, "AOM verification %s\n", addonOk ? "success" : "fail");
        }
        if (!addonOk) {
            AomInput in{};
            in.noUpdate = o.noUpdate;
            in.noAom = o.noAom;
            in.forceAom = o.forceAom;
            in.targetDiffers = !same;
            in.reload = o.reload;
            in.recoveryPending = recovery;
            in.fips = fips;
            aom_setInput(&in);
            // The two exit codes end the run. Another value is kept and becomes the exit code if
            // no update is made.
            addonRc = gOps->addonDecision(hist, addonState);
            if (addonRc == AOM_EXIT_OK || addonRc == AOM_EXIT_FAIL)
                return addonRc == AOM_EXIT_OK ? 0 : -1;
        }
        // The marker is left only by a run whose add-on check passed; otherwise a stale one is
        // removed.
        pathJoin(path, sizeof path, var, "/tmp/imageflip.aomok");
        if (addonOk) {
            makeMarker(path);
            if (gOps->notifyLauncher)
                gOps->notifyLauncher();
        } else {
            unlink(path);
        }
    }

    int sigcontSent = 0, cpulimit = o.cpulimit;
    // init is told to go on only if neither a recovery nor a new load is waiting. Verification
    // then runs beside it, so a limit of 5 applies unless one was given.
    if (os == 0 && o.cont) {
        if (recovery) {
            IFL_LOG(LOG_INFO, "Skip Sending SIGCONT. Recovery required\n");
        } else if (!same) {
            IFL_LOG(LOG_INFO, "Skip Sending SIGCONT. New target load\n");
        } else {
            IFL_LOG(LOG_INFO, "Sending SIGCONT signal to init\n");
            gOps->sendSigcont();
            sigcontSent = 1;
            if (cpulimit == 0)
                cpulimit = 5;
        }
    }
    if (o.aomOnly)
        return 0;

    // The stored setting counts only with the noBgChk option; without it the check is on.
    int bgCheck = o.noBgChk ? gOps->bgCheckSetting() != 0 : 1;
    // reinst forces a reinstall by marking the load bad. Verification is skipped only when init
    // has already been continued on an unchanged load, without reload and with the background
    // check off.
    int good;
    if (o.reinst)
        good = 0;
    else if (same && !o.reload && sigcontSent && !bgCheck)
        good = 1;
    else
        good = jnl_verifyLimited(hist, 2, cpulimit) == 1;
    if (interrupted())
        return -1;

    const char* install = nullptr;
    // A good current load is installed again only on reload, a bad one is reinstalled, and a
    // different target is installed whatever the state of the current load.
    if (same && good) {
        IFL_LOG(LOG_INFO, "Current load(%s) is good\n", cur);
        if (o.reload) {
            IFL_LOG(LOG_INFO, "Reloading %s\n", cur);
            install = cur;
        }
    } else if (same) {
        IFL_LOG(LOG_ERR, "Current load(%s): update or recovery required\n", cur);
        if (fips) {
            IFL_LOG(LOG_ERR, "FIPS 140-2 Mode, disabling the device.\n");
            fw_setFIPSModeStatus(1);
            phrase(7987, 3);
            ext_initRequest(EXT_INIT_RESET);
            ext_sleepSec(10);
            return -1;
        }
        install = cur;
    } else {
        if (!o.noRevoke && ifl_isRevoked(Cfg.targetLoad)) {
            IFL_LOG(LOG_ERR, "Revoked Load: %s\n", Cfg.targetLoad);
            return -1;
        }
        install = Cfg.targetLoad;
    }

    if (o.noUpdate) {
        IFL_LOG(LOG_INFO, "Core verification %s\n", good ? "success" : "fail");
        return good ? 0 : -1;
    }
    if (fips)
        return -1;

    int rc = 0;
    bool updated = false;
    if (install && !upd_plainName(install)) {
        // "unknown": no history names a load to reinstall.
        IFL_LOG(LOG_ERR, "No load to install (%s)\n", install);
        install = nullptr;
    }
    if (install) {
        IFL_LOG(LOG_INFO, "Updating load %s\n", install);
        if (*Cfg.altDnldDir) {
            utl_emptyDir(Cfg.altDnldDir);
            utl_mkdir("", Cfg.altDnldDir, 1);
        }
        utl_mkdir("", Cfg.jrnlPath, 0);
        utl_mkdir("", Cfg.histPath, 0);
        char dev[80];
        if (pathJoin(dev, sizeof dev, Cfg.rootPrefix, "/dev") == 0)
            utl_mkdir("", dev, 1);

        // The first run to find a bad current load while init is waiting leaves the marker and
        // asks for a reset, once no call is active. A later run that still finds the marker passes
        // this test and installs; it also counts as a recovery, so SIGCONT is held back.
        if (os == 0 && same && o.cont && access(nocont, F_OK) != 0) {
            makeMarker(nocont);
            while (ext_callActive()) {
                IFL_LOG(LOG_INFO, "About to send RESET to init. Line is busy\n");
                ext_sleepSec(1);
                if (interrupted())
                    return -1;
            }
            ext_initRequest(EXT_INIT_RESET);
            // init ends the program with the reset.
            while (!interrupted())
                ext_sleepSec(10);
            return -1;
        }
        phrase(same ? 7998 : 8000, 255);

        char name[64];
        std::strcpy(name, install);
        rc = gOps->updateLoad(name, hist);
        updated = true;
        if (rc == 0) {
            IFL_LOG(LOG_WARNING, "Load %s was updated successfully.\n", name);
            // A download-only run has installed nothing to restart into.
            if (!Cfg.dnOnly)
                Cfg.restartAtEnd = 1;
        } else {
            IFL_LOG(LOG_ERR, "Error %d: Load %s update fail\n", rc, name);
            failedUpdatePrompt(rc);
        }
        if (interrupted())
            return -1;
    }

    std::printf("%d@%s: alloc_cnt = %d\n", __LINE__, kIflModule, ifl_allocCount());
    std::fflush(stdout);
    IFL_LOG(LOG_INFO, "Synchronizing file system ...\n");
    // Written data must reach the disk before init is asked to restart.
    sync();
    if (Cfg.restartAtEnd)
        ext_initRequest(EXT_INIT_RESTART);
    return updated ? rc : addonRc;
}

}  // namespace

// Null brings back the platform table. Only the pointer is kept, so the caller's table must
// outlive the run.
void ifl_setMainOps(const IflMainOps* ops) { gOps = ops ? ops : &kPlatformOps; }

const IflMainOps* ifl_platformMainOps() { return &kPlatformOps; }

int ifl_main(int argc, char** argv) {
    FILE* keepOut = gOps->out;
    // Zero is the starting value of each setting, so empty names and cleared flags from here on
    // mean "not given".
    std::memset(&Cfg, 0, sizeof Cfg);
    Cfg.out = keepOut;
    Run run;
    int rc = flow(argc, argv, run);
    // Must come before the lock's descriptor is closed, or another run could start while the
    // folders are being emptied.
    cleanUp(run);
    if (run.pidFd >= 0)
        close(run.pidFd);
    if (Cfg.useSyslog)
        closelog();
    // Put back before the file is closed, so that Cfg.out does not point to a closed stream.
    Cfg.out = keepOut;
    if (run.outFile)
        std::fclose(run.outFile);
    return rc;
}
