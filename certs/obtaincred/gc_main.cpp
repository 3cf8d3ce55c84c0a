// One enrolment run, the run loop and the handlers. Process-wide state of
// one thread; the signal handler writes only the two sig_atomic_t flags.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "gc_acquire.h"
#include "gc_chain.h"
#include "gc_common.h"
#include "gc_extn.h"
#include "gc_http.h"
#include "gc_init.h"
#include "gc_key.h"
#include "gc_main.h"
#include "gc_verify.h"
#include "mosk_status.h"

// Drives enrolments from reading the configuration to mounting the new certificate image,
// repeating them for the number of certificates wanted. GC_runLoop calls GC_main and keeps the
// statistics; GC_main runs runSteps, then sets access rights, installs the image and cleans up.
// The records below carry one run's state, and GC_exitHandler uses the same ones to undo an
// interrupted run. A signal is only noted: the code polls the stop flag, and GC_main then returns
// early, leaving the clean-up to the exit handler.
#define GC_SRCFILE "gc_main.c"

namespace {

GC_config gCfg;
GC_app gApp;
GC_name gName;
GC_crtExtn gExtn;
CaChain gChain;
TrustTable gTrust;
// Set from the start of GC_main to its regular end. It stays 1 after the early return for a
// signal, which tells GC_exitHandler that there is something to undo.
int gEnrolmentRunning = 0;
// A clean start took the packed image off the area; a failed run puts it back.
bool gUnpacked = false;
volatile sig_atomic_t gSignal = 0;

// The chain and the trust table are filled with the help of gApp's library, so they are emptied
// before GC_cleanup ends it.
void releaseLibrary() {
    GC_emptyChain(&gChain);
    GC_emptyTrust(&gTrust);
    GC_cleanup(&gApp);
}

void remountOldImage() {
    if (!gUnpacked)
        return;
    const GcTools& t = GC_tools();
    const char* const mnt[] = {t.mount, "-t", "squashfs", t.mtd, t.area, nullptr};
    const int st = GC_spawn(mnt, t.mountLog);
    GC_LOGF(st == 0 ? GC_INFO : GC_EROR, st, "GC_main: old certificate image mounted again (%d)", st);
    // Cleared even when the mount failed, so it is tried once per run and not again from the exit
    // handler.
    gUnpacked = false;
}

void setClock(const GC_config* cfg) {
    GC_LOGF(GC_DBUG, 0, "GC_main: ntp server <%s>", cfg->ntpServer);
    if (!cfg->ntpServer[0])
        return;
    const char* const argv[] = {GC_tools().ntpdate, cfg->ntpServer, nullptr};
    // The result is not tested: if the time cannot be set, the run goes on with the clock as it
    // is.
    GC_spawn(argv, nullptr);
}

// Steps 1 to 16: 0 when the installation (or its verification) is complete,
// else 1 with the step's line logged.
int runSteps(const char* configFile, const char* logFile, int keyLen, const char* proxyUrl,
             int cleanStart) {
    if (GC_initLog(logFile) != 0) {
        GC_LOG(GC_EROR, 1, "GC_main: GC_initLog failed");
        return 1;
    }
    GC_LOG(GC_DBUG, 0, "GC_main: GC_initLog ok");
    if (GC_initialize(&gCfg, &gApp, &gName, &gExtn) != 0) {
        GC_LOG(GC_EROR, 1, "GC_main: GC_initialize failed");
        return 1;
    }
    GC_LOG(GC_DBUG, 0, "GC_main: GC_initialize ok");
    if (GC_readConfig(&gCfg, configFile) != 0) {
        GC_LOG(GC_EROR, 1, "GC_main: GC_readConfig failed");
        return 1;
    }
    GC_LOG(GC_DBUG, 0, "GC_main: GC_readConfig ok");
    setClock(&gCfg);
    // Comes after GC_readConfig so that the command line wins over the file, and before
    // GC_configure, which works from the final values.
    if (proxyUrl && *proxyUrl) {
        snprintf(gCfg.httpProxyUrl, sizeof gCfg.httpProxyUrl, "%s", proxyUrl);
        GC_LOG(GC_INFO, 0, "GC_main: using http proxy");
    }
    // Only these three sizes override the file. A keyLen of 0 or 4096 falls through to the
    // configured size, and to 2048 when that is zero or negative.
    if (keyLen == 512 || keyLen == 1024 || keyLen == 2048) {
        gCfg.keySize = keyLen;
        GC_LOGF(GC_WARN, 0, "GC_main: ******** forced keyLen <%d> from cmdline *********", keyLen);
    } else if (gCfg.keySize > 0) {
        GC_LOGF(GC_INFO, 0, "GC_main: no keylen in cmdline, using from config <%d>", gCfg.keySize);
    } else {
        gCfg.keySize = 2048;
        GC_LOGF(GC_INFO, 0, "GC_main: no keylen in cmdline or config, using default <%d>", gCfg.keySize);
    }
    if (GC_configure(&gCfg, &gApp, &gName, &gExtn) != 0) {
        GC_LOG(GC_EROR, 1, "GC_main: GC_configure failed");
        return 1;
    }
    GC_LOG(GC_DBUG, 0, "GC_main: GC_configure ok");
    char allWell[kGcTextLen * 3];
    snprintf(allWell, sizeof allWell, "%s/%s%s%s", gCfg.baseDir, gCfg.workDir,
             gCfg.workDir[0] ? "/" : "", gCfg.allWellFile);
    if (GC_setup(&gCfg, &gApp) != 0) {
        GC_LOG(GC_EROR, 1, "GC_main: GC_setup failed");
        return 1;
    }
    GC_LOG(GC_DBUG, 0, "GC_main: GC_setup ok");
    GC_LoadTrustCerts(&gTrust, gApp.lib);

    // This file is created as the last act of runSteps, so its presence means that an earlier run
    // got through all of these steps.
    if (access(allWell, F_OK) != 0) {
        GC_LOG(GC_INFO, 0, "GC_main: no valid installation found, so proceeding...");
    } else if (cleanStart) {
        GC_LOG(GC_INFO, 0, "GC_main: a previous installation exists");
        GC_LOG(GC_INFO, 0, "GC_main: cleanStart forced, will remove previous installation ...");
        // A packed area is read-only: enrol on the writable area beneath it.
        const GcTools& t = GC_tools();
        if (GC_areaIsPacked(t.area)) {
            const char* const um[] = {t.umount, t.area, nullptr};
            const int st = GC_spawn(um, t.mountLog);
            if (st != 0) {
                GC_LOGF(GC_EROR, 1, "GC_main: cannot unmount the packed area <%s> (%d)", t.area, st);
                return 1;
            }
            // Set only after the unmount succeeded, so a later failure puts back just what this
            // run took off.
            gUnpacked = true;
            GC_LOGF(GC_INFO, 0, "GC_main: packed area <%s> unmounted", t.area);
        }
    } else {
        GC_LOG(GC_INFO, 0, "GC_main: a previous installation exists");
        // Set before verifying because GC_main and GC_exitHandler look at it: in this mode no
        // rights are changed, no image is written, and a failed check does not delete the existing
        // installation.
        gCfg.verifyMode = 1;
        GC_LOG(GC_INFO, 0, "GC_main: verifying existing installation");
        if (GC_verifyInstall(&gCfg, &gApp) != 0) {
            GC_LOG(GC_EROR, 1, "GC_main: existing installation failed verification");
            return 1;
        }
        GC_LOG(GC_INFO, 0, "GC_main: verified existing installation");
        return 0;
    }

    GC_LOG(GC_INFO, 0, "GC_main: removing existing installation (if any)");
    if (GC_deleteInstall(&gCfg) != 0)
        GC_LOG(GC_WARN, 0, "GC_main: removal of previous install may not be complete");
    else
        GC_LOG(GC_INFO, 0, "GC_main: removed previous installation (if any)");
    if (GC_setupDirs(&gCfg) != 0) {
        GC_LOG(GC_EROR, 1, "GC_main: failed to setup directories");
        return 1;
    }
    GC_LOG(GC_DBUG, 0, "GC_main: directories setup");
    if (GC_createName(&gCfg, &gApp, &gName) != 0) {
        GC_LOG(GC_EROR, 1, "GC_main: creation of phone's BER name");
        return 1;
    }
    GC_LOG(GC_INFO, 0, "GC_main: created phone's BER name");
    if (GC_createCrtExtn(&gCfg, &gApp, &gExtn) != 0) {
        GC_LOG(GC_EROR, 1, "GC_main: creation of phone's BER cert-extns");
        return 1;
    }
    GC_LOG(GC_INFO, 0, "GC_main: created phone's BER cert-extns");
    GC_LOG(GC_INFO, 0, "GC_main: generating keys ...");
    if (GC_genKey(&gCfg, &gApp) != 0) {
        GC_LOG(GC_EROR, 1, "GC_main: phone's key-pair generation failed");
        return 1;
    }
    GC_LOG(GC_INFO, 0, "GC_main: generated phone's key-pair");
    GC_postGuiText("MIC Key generation done");

    const int retries = gCfg.fetchRetries;
    // left counts the retries remaining, so the steps run at most retries + 1 times: with 2, left
    // is 2, 1 and 0, and a failure at 0 gives up.
    for (int left = retries;; --left) {
        GC_LOG(GC_INFO, 0, "GC_main: fetching CA cert(chain)");
        // Emptied on each pass so that certificates from a failed attempt do not mix with the new
        // chain.
        GC_emptyChain(&gChain);
        if (GC_stopRequested() || GC_fetchCAcerts(&gCfg, &gApp, &gChain, &gTrust) != 0) {
            GC_LOG(GC_EROR, 1, "GC_main: GC_fetchCAcerts failed");
            return 1;
        }
        GC_LOG(GC_INFO, 0, "GC_main: fetched CA cert(chain)");
        GC_LOG(GC_INFO, 0, "GC_main: requesting phone's cert from CA");
        const int st = GC_acquireCert(&gCfg, &gApp);
        if (st == 0)
            break;
        GC_LOG(GC_EROR, st, "GC_main: acquiring CA-signed phone-cert FAILED");
        // Only kGcErrNoCert leads to another fetch, as it hints that the chain was not the
        // issuer's; any other failure ends the run at once.
        if (st != kGcErrNoCert || GC_stopRequested())
            return 1;
        GC_LOG(GC_WARN, st, "GC_main: fetched cert-chain possibly NOT issuing CA's");
        if (left <= 0) {
            GC_LOGF(GC_EROR, st, "GC_main: fetch/acquire failed %d retries, give up", retries);
            return 1;
        }
        GC_LOGF(GC_WARN, 0, "GC_main: retry fetch/acquire %d more times", left);
    }

    GC_LOG(GC_INFO, 0, "GC_main: acquired CA-signed phone-cert");
    GC_postGuiText("Acquired CA signed certificate");
    if (GC_verifyInstall(&gCfg, &gApp) != 0) {
        GC_LOG(GC_EROR, 1, "GC_main: verification of certs/keys failed");
        return 1;
    }
    GC_LOG(GC_INFO, 0, "GC_main: verified all certs and keys");
    GC_postGuiText(" MIC Install certificate verified");
    if (GC_createInfoFile(&gCfg) != 0) {
        GC_LOG(GC_EROR, 1, "GC_main: creation of info file failed");
        return 1;
    }
    GC_LOG(GC_INFO, 0, "GC_main: created info file");
    // Must stay the last step: written earlier, it would make the next run verify a half-finished
    // installation instead of enrolling.
    if (GC_createFile(allWell) != 0) {
        GC_LOGF(GC_EROR, 1, "GC_main: creation of 'all well' status file failed <%s>", allWell);
        return 1;
    }
    GC_LOGF(GC_INFO, 0, "GC_main: created 'all well' status file <%s>", allWell);
    return 0;
}

}  // namespace

// Returns 0 when an existing installation was verified, 1 when the enrolment or verification
// failed, kGcMainInstalled when the new image is in place, and another value when only the image
// step failed.
int GC_main(const char* configFile, const char* logFile, int keyLen, const char* proxyUrl,
            int cleanStart) {
    gEnrolmentRunning = 1;
    gUnpacked = false;
    // Cleared here and not just in GC_initialize, because a run that fails at opening its log
    // still has verifyMode read below; a value from the previous run would prevent the clean-up.
    gCfg = GC_config{};
    int result = runSteps(configFile, logFile, keyLen, proxyUrl, cleanStart) == 0 ? 0 : 1;
    // A noted signal: the exit handler removes what this run left.
    if (result != 0 && GC_stopRequested())
        return result;
    if (result != 0) {
        GC_LOG(GC_EROR, 1, "GC_main: install/verify *** FAILED ***");
    } else if (gCfg.verifyMode) {
        GC_LOG(GC_SYSL, 0, "GC_main: verify SUCCESS");
    } else if (GC_setAccessRights(&gCfg) != 0) {
        GC_LOG(GC_EROR, 1, "GC_main: set access rights FAILED");
        GC_LOG(GC_EROR, 1, "GC_main: install *** FAILED ***");
        result = 1;
    } else {
        GC_LOG(GC_INFO, 0, "GC_main: access rights set");
        GC_LOG(GC_SYSL, 0, "GC_main: install SUCCESS");
        const int st = InstallCertToMtdBlock(&gCfg);
        if (st == 0) {
            gUnpacked = false;  // the new image is mounted
            GC_LOG(GC_INFO, 0, "GC_main: InstallCertToMtdBlock done ");
            result = kGcMainInstalled;
        } else {
            GC_LOG(GC_EROR, st, "GC_main: InstallCertToMtdBlock failed ");
            // Never 1 or 2: those mean the enrolment's own outcomes.
            result = st == 1 || st == 2 ? -1 : st;
        }
    }
    if (result != 1)
        GC_printSummary(&gCfg);
    releaseLibrary();
    // Deletion has to come before the old image is mounted again, since the mount hides the
    // writable area beneath it. It is limited to result 1: after a failed image step the finished
    // files are kept.
    if (result == 1 && !gCfg.verifyMode && GC_deleteInstall(&gCfg) != 0)
        GC_LOG(GC_WARN, 0, "GC_main: cleanup may not be complete");
    if (result != 0 && result != kGcMainInstalled)
        remountOldImage();
    if (result != 0) {
        sync();
        GC_LOG(GC_DBUG, 0, "GC_main: sync'ed file system");
    }
    GC_LOG(GC_DBUG, 0, "GC_main: done");
    GC_closeLog();
    gEnrolmentRunning = 0;
    return result;
}

void GC_printRunSummary(const GC_args* a, const GC_runStats* s) {
    FILE* out = GC_stdout();
    // Shows the size asked for on the command line, with 2048 standing in for none; the size a run
    // really used may come from the configuration file, hence the note.
    const int keyLen = a->keySize ? a->keySize : 2048;
    const char* note = !a->keySize && a->configFile ? "-- config file could override" : "";
    fprintf(out, "\n\r  ----------- RUN STAT SUMMARY -----------\n\r\n\r");
    fprintf(out, "     cfg file   : %s\n\r", a->configFile ? a->configFile : "none");
    fprintf(out, "     log file   : %s\n\r\n\r", a->logFile ? a->logFile : "none");
    fprintf(out, "     key length : %d bits %s\n\r\n\r", keyLen, note);
    fprintf(out, "     try count  : %d\n\r", s->tries);
    fprintf(out, "     remaining  : %d\n\r", a->numCerts - s->tries);
    fprintf(out, "     numSuccess : %d\n\r", s->successes);
    fprintf(out, "     numFailure : %d\n\r\n\r", s->failures);
    fprintf(out, "     thisTime   : %lld sec\n\r", static_cast<long long>(s->thisTime));
    // minTime starts at 999999, so until the first success the smaller maxTime, 0, is printed
    // instead.
    fprintf(out, "     minTime    : %lld sec\n\r",
            static_cast<long long>(s->minTime < s->maxTime ? s->minTime : s->maxTime));
    fprintf(out, "     maxTime    : %lld sec\n\r", static_cast<long long>(s->maxTime));
    fprintf(out, "     avgTime    : %lld sec\n\r\n\r", static_cast<long long>(s->avgTime));
    fprintf(out, "  ----------------------------------------\n\r");
    fflush(out);
}

// A null fn means GC_main. The return value reflects the last run only: a failure followed by a
// success still gives 0.
int GC_runLoop(const GC_args* args, GcMainFn fn, GC_runStats* stats) {
    if (!fn)
        fn = GC_main;
    *stats = GC_runStats{0, 0, 0, 0, 999999, 0, 0, 0};
    bool installed = false;
    bool lastOk = false;
    for (bool more = true; more && !GC_stopRequested();) {
        const int64_t startMs = GC_clock().nowMs();
        // Once the wanted number is installed, cleanStart is dropped, so the next run finds the
        // installation and verifies it. With numCerts 3 and no failures that makes four calls:
        // three installations and one verification.
        const int r = fn(args->configFile, args->logFile, args->keySize, args->proxyUrl,
                         installed ? 0 : args->cleanStart);
        // An interrupted run is not counted in the statistics, whatever it returned.
        if (GC_stopRequested()) {
            lastOk = false;
            break;
        }
        if (r == kGcMainVerified) {
            GC_LOG(GC_SYSL, 0, "main: install verification SUCCESS");
            lastOk = true;
            break;
        }
        if (r == kGcMainInstalled) {
            GC_LOG(GC_SYSL, 0, "main: cert installation SUCCESS");
            GC_postGuiText("MIC  installation done");
            ++stats->tries;
            ++stats->successes;
            stats->thisTime = (GC_clock().nowMs() - startMs) / 1000;
            if (stats->thisTime < stats->minTime)
                stats->minTime = stats->thisTime;
            if (stats->thisTime > stats->maxTime)
                stats->maxTime = stats->thisTime;
            stats->totalTime += stats->thisTime;
            // successes was incremented just above, so the divisor is at least 1. The average
            // covers successful runs only, in whole seconds rounded down.
            stats->avgTime = stats->totalTime / stats->successes;
            // The verifying run follows only when the last wanted try succeeds. With numCerts 2, a
            // failure and then a success leads to it; a success and then a failure ends the loop
            // with 1.
            if (stats->tries == args->numCerts)
                installed = true;  // the next run only verifies
            lastOk = true;
        } else {
            GC_LOGF(GC_EROR, 1, "main: FAILED, giving up after %d retries...", 0);
            GC_postGuiText("MIC generation failed..");
            GC_LOG(GC_EROR, 1, "main: install/verify FAILED");
            lastOk = false;
            // A failed verification ends the loop uncounted, as all wanted tries are already in
            // the statistics.
            if (installed)
                break;
            ++stats->tries;
            ++stats->failures;
            if (stats->tries >= args->numCerts)
                more = false;
        }
        GC_printRunSummary(args, stats);
    }
    return lastOk ? 0 : 1;
}

void GC_exitHandler() {
    setCertGenerationStatus(0);
    GC_LOG(GC_SYSL, 0, "setCertGenerationStatus(0) done");
    if (!gEnrolmentRunning)
        return;
    // Cleared before the clean-up, so a second call returns above instead of releasing and
    // deleting again.
    gEnrolmentRunning = 0;
    if (gCfg.verifyMode) {
        GC_LOG(GC_EROR, 1, "GC_exitHandler: abnormal exit");
        releaseLibrary();
    } else {
        GC_LOG(GC_EROR, 1, "GC_exitHandler: abnormal exit, deleting partial installation");
        releaseLibrary();
        // Same order as in GC_main: the partial files go first, then the old image is mounted over
        // the area.
        GC_deleteInstall(&gCfg);
        remountOldImage();
    }
    GC_closeLog();
}

// Can interrupt the program at any point, so it only sets flags; logging, freeing and deleting
// wait until the main flow sees the stop request.
void GC_sigHandler(int sig) {
    gSignal = sig;
    GC_requestStop();
}

void GC_tmoHandler(int) {
    // Noted only: the program sets no alarm of its own.
}

// 0 until a signal arrives; after several, the number of the latest.
int GC_signalNoted() { return gSignal; }
int GC_enrolmentRunning() { return gEnrolmentRunning; }
