// Add-on modules: the decision whether to update them at this start, their
// update from the load's folder on the server, and the launcher told once
// they are verified.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "imageflip.h"

// Decides whether the add-on modules are updated at this start and carries the update out. The run
// first stores its facts with aom_setInput; aom_decision adds the history and its state, lets
// aom_decide choose, logs the choice and then skips, disables the device or calls aom_update.
// aom_update fetches, reads and installs the add-on archives one by one and stops at the first
// failure. aom_notifyLauncher stands apart and sends the launcher a hangup signal through killall.
static const char* const kIflModule = "aom";

namespace {

AomInput gIn{};  // set by the run before the decision; the run is one thread

void phrase(int id, int duration, std::initializer_list<int> values = {}) {
    if (!Cfg.noGui)
        ext_showPrompt(id, duration, values.begin(), static_cast<int>(values.size()));
}

}  // namespace

// The nine rules in order; the first that matches decides.
AomDecision aom_decide(const AomInput* in) {
    struct Rule {
        bool (*when)(const AomInput*);
        AomDecision d;
    };
    // Rule 7 takes three rows, one for each reason, and rule 9 is the return after the loop. Order
    // matters: the history is tested before its state, and FIPS comes last, so a start that skips
    // anyway does not disable the device. With forceAom set, the rows of rule 7 cannot match:
    // forceAom 1 and targetDiffers 1 go on to rule 8 or 9.
    static const Rule kRules[] = {
        {[](const AomInput* i) { return i->recoveryImage != 0; }, {1, AOM_SKIP, LOG_INFO, "Skip AOM update: OS=VELKR\n"}},
        {[](const AomInput* i) { return i->noUpdate != 0; }, {2, AOM_SKIP, LOG_INFO, "Skip AOM update: no update requested\n"}},
        {[](const AomInput* i) { return i->noAom != 0; }, {3, AOM_SKIP, LOG_INFO, "Skip AOM update: do not update aom\n"}},
        {[](const AomInput* i) { return !i->hasHist; }, {4, AOM_SKIP, LOG_INFO, "Skip AOM update: no hist_info\n"}},
        {[](const AomInput* i) { return i->addonState == 0; }, {5, AOM_SKIP, LOG_DEBUG, "addon.hist not found. No need to update AOM\n"}},
        {[](const AomInput* i) { return i->addonState == -1; }, {6, AOM_SKIP, LOG_ERR, "addon.hist corrupted. Cannot update AOM\n"}},
        {[](const AomInput* i) { return !i->forceAom && i->targetDiffers; }, {7, AOM_SKIP, LOG_INFO, "Skip AOM update: non-aom target != current\n"}},
        {[](const AomInput* i) { return !i->forceAom && i->reload; }, {7, AOM_SKIP, LOG_INFO, "Skip AOM update: non-aom will be reload\n"}},
        {[](const AomInput* i) { return !i->forceAom && i->recoveryPending; }, {7, AOM_SKIP, LOG_INFO, "Skip AOM update: non-aom recovery required\n"}},
        {[](const AomInput* i) { return i->fips != 0; }, {8, AOM_FIPS, LOG_ERR, "FIPS 140-2 Mode, disabling the device.\n"}},
    };
    for (const Rule& r : kRules)
        if (r.when(in))
            return r.d;
    return {9, AOM_UPDATE, LOG_INFO, "Starting AOM update\n"};
}

// Returns exactly 0 or 1, because aom_update adds the results up to get its total. Status 1 means
// there is nothing to do for the archive.
int aom_needsUpdate(const ArchiveInfo* ai) {
    if (!ai->addon || ai->status == 1)
        return 0;
    int t = upd_archiveType(ai->name);
    return t == UPD_ARCH_BIN || t == UPD_ARCH_SBN;
}

void aom_setInput(const AomInput* in) { gIn = *in; }

int aom_update(LoadInfo* hist) {
    ifl_setProgress(prog_addon);
    ext_setWlanActivity(1);
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%s", hist->name ? hist->name : "");
    size_t n = std::strlen(prefix);
    // The load's name without its ending is the folder on the server: "LT-2.loads" and
    // "LT-2.LOADS" both give "LT-2".
    if (n >= 6 && !strcasecmp(prefix + n - 6, ".loads"))
        prefix[n - 6] = 0;
    if (prefix[0] && !upd_plainName(prefix))
        prefix[0] = 0;  // a folder on the server must be a plain name
    // Counted in a pass of its own, because the first prompt already shows the total.
    int count = 0;
    for (ArchiveInfo* ai = hist->first; ai; ai = ai->next) {
        if (ai->addon && ai->status == 1)
            IFL_LOG(LOG_INFO, "No need to update %s\n", ai->name);
        count += aom_needsUpdate(ai);
    }
    int index = 1, rc = 0;
    bool first = true;
    // A nonzero rc ends the loop, so archives after a failed one are not requested.
    for (ArchiveInfo* ai = hist->first; ai && rc == 0; ai = ai->next) {
        ifl_progress(0, 0, 0);
        if (!aom_needsUpdate(ai))
            continue;
        IFL_LOG(LOG_INFO, "Requesting add-on image %s\n", ai->name);
        prog_setAddon(index, count);
        phrase(7989, 255, {index, count});
        // A copy to read and install: the history itself stays as it is.
        LoadInfo* one = jnl_newLoad(hist->name ? hist->name : "");
        ArchiveInfo* na = one ? jnl_addArchive(one, ai->name) : nullptr;
        if (!na) {
            jnl_freeLoad(one);
            rc = 2;
            break;
        }
        na->addon = 1;
        char path[320];
        int hdrLen = 0;
        if (upd_archivePath(na, path, sizeof path) != 0) {
            jnl_freeLoad(one);
            rc = -1;
            break;
        }
        rc = ext_fetch(prefix, ai->name, path, &hdrLen);
        // Only the first fetch may fall back to the root. Once it has succeeded in the folder, a
        // later failure there is final.
        if (rc != 0 && first && prefix[0]) {
            prefix[0] = 0;  // from the server root, for the rest too
            rc = ext_fetch(prefix, ai->name, path, &hdrLen);
        }
        first = false;
        if (rc == 0) {
            na->hdrLen = static_cast<uint32_t>(hdrLen);
            rc = upd_readArchive(na);
            if (rc == 0) {
                phrase(7988, 255, {index, count, 0});
                rc = upd_installArchive(na, nullptr, nullptr);
            }
            // A file that could not be read or installed is removed, unless downloads are to be
            // kept.
            if (rc != 0 && !Cfg.keepDownloads)
                unlink(path);
            if (rc == 0)
                ++index;
        }
        jnl_freeLoad(one);
    }
    // The loop is left only by its condition or by break, so the prompt, the WLAN activity and the
    // progress stage are set back after a failure too.
    phrase(7986, 1);
    ext_setWlanActivity(2);
    ifl_setProgress(prog_main);
    return rc;
}

int aom_decision(LoadInfo* hist, int addonState) {
    // Works on a copy, so the stored input keeps its own values for these two fields.
    AomInput in = gIn;
    in.hasHist = hist != nullptr;
    in.addonState = addonState;
    AomDecision d = aom_decide(&in);
    IFL_LOG(d.prio, "%s", d.msg);
    if (d.action == AOM_SKIP)
        return 0;
    if (d.action == AOM_FIPS) {
        fw_setFIPSModeStatus(1);
        phrase(7987, 3);
        ext_initRequest(EXT_INIT_RESET);
        ext_sleepSec(10);
        return AOM_EXIT_FAIL;
    }
    int rc = aom_update(hist);
    if (rc == 0) {
        IFL_LOG(LOG_INFO, "AOM update success\n");
        // Written files are flushed to storage before the reset is requested.
        sync();
        ext_initRequest(EXT_INIT_RESET);
        ext_sleepSec(10);
        return AOM_EXIT_OK;
    }
    IFL_LOG(LOG_ERR, "AOM update failed\n");
    // These two results get a prompt of their own, held for 3 s before the general failure prompt
    // replaces it.
    if (rc == -2 || rc == -3) {
        phrase(rc == -2 ? 7995 : 7994, 255);
        ext_sleepSec(3);
    }
    phrase(7990, 3);
    ext_sleepSec(3);
    if (!Cfg.noGui)
        IFL_LOG(LOG_INFO, "status log: %d\n", 7990);
    // The failure code goes back unchanged, and no reset is requested on this path.
    return rc;
}

int aom_notifyLauncher(const char* killall) {
    // A caller can name another program to run; null takes the system's killall.
    const char* prog = killall ? killall : "/usr/bin/killall";
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // Silences killall's error output. The copy made by dup2 does not inherit close-on-exec,
        // so descriptor 2 stays open in killall while the original closes.
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0)
            dup2(null, 2);
        execl(prog, prog, "-HUP", AOM_LAUNCHER, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // Gives killall's exit status, 127 if it could not be started, and -1 if a signal ended it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
