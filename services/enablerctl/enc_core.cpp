/*
 * Turns the settings block into the decisions and actions of the two programs: which server to
 * use, which version to store, what to log and which device properties to set. Fixed-width texts
 * go through fieldText before they are used as C strings. The settings accessors, the property
 * setter and the hook actions come in as function pointers, so those parts keep no state of their
 * own. The reaper is the exception: it shares file-level variables between the thread that starts
 * it and its own. enc_startReaper has to run before other threads exist and before
 * enc_restoreSignalMask, which puts back the mask it saved.
 */
#include "enc_core.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mosk_cfg.h"

namespace {

// Texts of the block are fixed-width and need not end in a NUL.
void fieldText(const char* field, size_t width, char* out, size_t size) {
    // strnlen stops at the field's end, and the precision keeps snprintf from reading past it when
    // there is no NUL.
    const size_t n = strnlen(field, width);
    snprintf(out, size, "%.*s", static_cast<int>(n), field);
}

}  // namespace

bool enc_addressUsable(const char* address, size_t width) {
    if (!address)
        return false;
    const size_t n = strnlen(address, width);
    // Only the exact seven characters are refused: "0.0.0.0.1" has nine and counts as usable.
    return n > 0 && !(n == 7 && memcmp(address, "0.0.0.0", 7) == 0);
}

int enc_port(uint32_t port) {
    // 0xFFFFFFFF becomes -1 here and so gives 1777, as do 0 and 65536; 65535 is kept.
    const int32_t p = static_cast<int32_t>(port);
    return p <= 0 || p > 65535 ? ENC_DEFAULT_PORT : p;
}

int enc_chooseTarget(const WavelinkSettings& w, char* out, size_t size) {
    if (!out || size == 0)
        return -1;
    out[0] = 0;
    const char* chosen = nullptr;
    if (w.useAltServer == 1 && enc_addressUsable(w.altServer, sizeof w.altServer))
        chosen = w.altServer;
    else if (enc_addressUsable(w.server, sizeof w.server))
        chosen = w.server;
    if (!chosen)
        return -1;
    // One byte more than the field, so that an address filling all 64 bytes still gets its NUL.
    // With ":65535" the target is then 70 characters, which fits ENC_TARGET_MAX.
    char address[sizeof w.server + 1];
    fieldText(chosen, sizeof w.server, address, sizeof address);
    // snprintf returns the length it needed, so a result of size or more means the text was cut. A
    // cut target would name another host or port, so out is emptied instead.
    if (snprintf(out, size, "%s:%d", address, enc_port(w.port)) >= static_cast<int>(size)) {
        out[0] = 0;
        return -1;
    }
    return 0;
}

int enc_storeVersion(const EncSettingsOps& ops, const char* version) {
    // The whole block is read, one field is changed and the whole is written back, which keeps the
    // other settings as they were.
    WavelinkSettings w{};
    if (!ops.get(&w)) {
        syslog(LOG_ERR, ENC_SETTINGS_FAILED);
        return -1;
    }
    char stored[sizeof w.enablerVersion + 1];
    fieldText(w.enablerVersion, sizeof w.enablerVersion, stored, sizeof stored);
    // Equal versions return before the write, so a start with an unchanged version does not write
    // the settings.
    if (strcmp(stored, version) == 0)
        return 0;
    // Clears what a longer earlier version would leave behind the new text's NUL.
    memset(w.enablerVersion, 0, sizeof w.enablerVersion);
    snprintf(w.enablerVersion, sizeof w.enablerVersion, "%.*s", ENC_VERSION_MAX, version);
    if (!ops.set(&w)) {
        syslog(LOG_ERR, "Writing the Wavelink configuration failed");
        return -2;
    }
    syslog(LOG_INFO, "Enabler version changed to %s", w.enablerVersion);
    return 1;
}

void enc_logConfig(const WavelinkSettings& w) {
    char server[65], alt[65], version[256];
    fieldText(w.server, sizeof w.server, server, sizeof server);
    fieldText(w.altServer, sizeof w.altServer, alt, sizeof alt);
    fieldText(w.enablerVersion, sizeof w.enablerVersion, version, sizeof version);
    syslog(LOG_INFO, "Wavelink configuration:\n");
    syslog(LOG_INFO, "Wavelink Enabled=%d:", static_cast<int>(w.enable));
    syslog(LOG_INFO, "Wavelink Avalanche Server=%s:", server);
    syslog(LOG_INFO, "Use Alternate Avalanche Server:%d", static_cast<int>(w.useAltServer));
    syslog(LOG_INFO, "Alternate Avalanche Server:%s", alt);
    syslog(LOG_INFO, "Wavelink Avalanche Server TCP Port:%d", static_cast<int>(w.port));
    syslog(LOG_INFO, "Enabler Version=%s:\n", version);
}

int enc_applyLogMask() {
    SyslogSettings s{};
    int level = 3;
    if (getSyslogSettings(&s))
        level = s.trace_level[ENC_TRACE_SLOT] > 7 ? 7 : s.trace_level[ENC_TRACE_SLOT];
    else
        syslog(LOG_WARNING, "trace settings unreadable: level %d", level);
    // One bit for each priority from 0 to level: level 3 gives 0x0F, and level 7 gives 0xFF, which
    // lets debug lines through. The cap at 7 is there because syslog has no higher priority.
    setlogmask((1 << (level + 1)) - 1);
    syslog(LOG_WARNING, "trace level %d", level);
    return level;
}

int enc_clearFolder(const char* folder) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a link. The removals below
    // go through this descriptor, so they stay in the folder opened here even if the path is
    // renamed meanwhile.
    const int dfd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        if (errno == ENOENT)
            return 0;
        syslog(LOG_ERR, "not clearing %s: %s", folder, strerror(errno));
        return -1;
    }
    DIR* d = fdopendir(dfd);
    if (!d) {
        // After a successful fdopendir the stream owns dfd and closedir closes it; only on this
        // failure must it be closed here.
        close(dfd);
        return -1;
    }
    // Counts successes only. An entry that cannot be removed does not stop the loop or change the
    // result to -1.
    int removed = 0;
    while (dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        // unlinkat without AT_REMOVEDIR takes a link itself and refuses a folder.
        if (unlinkat(dirfd(d), e->d_name, 0) == 0)
            ++removed;
        else if (errno != EISDIR && errno != EPERM)
            syslog(LOG_WARNING, "could not remove %s/%s: %s", folder, e->d_name, strerror(errno));
    }
    closedir(d);
    return removed;
}

void enc_modelName(const char* line, char* out, size_t size) {
    // size must be at least 1, since size - 1 would wrap at 0. Trimming shortens n only: "Model 7
    // \t\r" goes from 10 to 7, and a line of blanks reaches 0 and takes the default.
    size_t n = line ? strnlen(line, size - 1) : 0;
    while (n > 0 && isspace(static_cast<unsigned char>(line[n - 1])))
        --n;
    if (n == 0)
        snprintf(out, size, "%s", ENC_DEFAULT_MODEL);
    else
        snprintf(out, size, "%.*s", static_cast<int>(n), line);
}

void enc_setProperties(const WavelinkSettings& w, const char* version, const char* model, EncPropSet set,
                       void* ctx) {
    set(ctx, "EnablerVer", version);
    set(ctx, "e.constantmac", "1");
    set(ctx, "Series", "L");
    set(ctx, "ModelName", model);
    // Pairs lie side by side, the name at 2k and the value at 2k + 1, so k = 3 uses entries 6 and
    // 7. A named pair with an empty value is still set.
    for (int k = 0; k < 4; ++k) {
        char name[101], value[101];
        fieldText(w.custom[2 * k], sizeof w.custom[0], name, sizeof name);
        fieldText(w.custom[2 * k + 1], sizeof w.custom[0], value, sizeof value);
        if (name[0])
            set(ctx, name, value);
    }
}

char** enc_copyArgs(int argc, char** argv, int* count) {
    const int n = argc < 0 ? 0 : argc > ENC_ARGS_MAX ? ENC_ARGS_MAX : argc;
    // calloc leaves the unfilled slots null. This ends the list, and lets enc_freeArgs release a
    // partly filled copy when a strndup fails.
    char** args = static_cast<char**>(calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
    if (!args)
        return nullptr;
    for (int i = 0; i < n; ++i) {
        // A null argument becomes an empty string, because a null inside the list would end it
        // early and enc_freeArgs would leak what follows.
        args[i] = strndup(argv[i] ? argv[i] : "", ENC_ARG_MAX);
        if (!args[i]) {
            enc_freeArgs(args);
            return nullptr;
        }
    }
    if (count)
        *count = n;
    return args;
}

void enc_freeArgs(char** args) {
    if (!args)
        return;
    for (char** p = args; *p; ++p)
        free(*p);
    free(args);
}

int enc_hookLoop(const EncHookOps& ops) {
    int handled = 0;
    for (;;) {
        DmkHookMsg m{};
        const int r = ops.next(ops.ctx, &m);
        // The callbacks below take text as a C string, so the last byte is forced to NUL whatever
        // next wrote.
        m.text[sizeof m.text - 1] = 0;
        switch (r) {
        case AVA_HOOK_RESULT_NONE:
            ops.sleepMs(ops.ctx, ENC_HOOK_IDLE_MS);
            // Goes round the loop without reaching ++handled, so empty polls are not counted.
            continue;
        case AVA_HOOK_RESULT_RUN_AVA:
        case AVA_HOOK_RESULT_RUN_AVA_WITH_OVERRIDE: {
            const int override = r == AVA_HOOK_RESULT_RUN_AVA_WITH_OVERRIDE;
            syslog(LOG_DEBUG, "CAvaThread::OnRun(), %s\n",
                   override ? "AVA_HOOK_RESULT_RUN_AVA_WITH_OVERRIDE" : "AVA_HOOK_RESULT_RUN_AVA");
            ops.runUpdate(ops.ctx, override);
            break;
        }
        case AVA_HOOK_RESULT_TEXT_MSG:
        case AVA_HOOK_RESULT_TEXT_MSG_WITH_BEEP: {
            const bool beep = r == AVA_HOOK_RESULT_TEXT_MSG_WITH_BEEP;
            syslog(LOG_DEBUG, "CAvaThread::OnRun(), %s\n",
                   beep ? "AVA_HOOK_RESULT_TEXT_MSG_WITH_BEEP" : "AVA_HOOK_RESULT_TEXT_MSG");
            // The text is shown before the tone is played, and a registered handler gets it as
            // well as the display, not instead of it.
            ops.display(ENC_MSG_TITLE, m.text);
            if (ops.hasHandler(ops.ctx))
                ops.passMessage(ops.ctx, m.text);
            if (beep)
                ops.playTone(ENC_MSG_TONE, 4);
            break;
        }
        // This result and the next are only logged, yet they count as handled and the loop goes
        // on.
        case AVA_HOOK_RESULT_STAT_MSG:
            syslog(LOG_DEBUG, "CAvaThread::OnRun(), AVA_HOOK_RESULT_STAT_MSG, not implemented.\n");
            break;
        case AVA_HOOK_RESULT_CFG_MSG:
            syslog(LOG_DEBUG, "CAvaThread::OnRun(), AVA_HOOK_RESULT_CFG_MSG, not implemented.\n");
            break;
        default:
            syslog(LOG_DEBUG, "CAvaThread::OnRun(), AVA_HOOK_RESULT_FAIL.\n");
            return handled;
        }
        ++handled;
    }
}

namespace {

// Written by enc_startReaper before the reaper starts and by enc_stopReaper after it ended.
sigset_t gOldMask;
// Called on the reaper thread, so whatever it touches must be shared with that in mind.
void (*gOnReaped)(pid_t) = nullptr;
pthread_t gReaper;
bool gReaperRunning = false;
// Atomic because enc_stopReaper sets it while the reaper thread may be reading it.
std::atomic<bool> gReaperStop{false};

void* reaper(void*) {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    for (;;) {
        int sig = 0;
        if (sigwait(&chld, &sig) != 0)
            continue;
        // Checked before reaping, since the signal that enc_stopReaper sends is only a wake-up and
        // need not mean that a child ended.
        if (gReaperStop.load())
            return nullptr;
        pid_t pid;
        int status;
        // Pending SIGCHLDs merge, so one signal can stand for several ended children; the loop
        // collects until none is left. Because -1 matches each child of the process, code
        // elsewhere that waits for a particular pid can find it already gone.
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            syslog(LOG_INFO, "Received SIGCHILD after termination of process %d\n", static_cast<int>(pid));
            if (gOnReaped)
                gOnReaped(pid);
        }
    }
    return nullptr;
}

}  // namespace

int enc_startReaper(void (*onReaped)(pid_t pid)) {
    gOnReaped = onReaped;
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    // Blocked before pthread_create so that the reaper inherits the mask, which sigwait needs. The
    // caller's earlier mask goes to gOldMask.
    if (pthread_sigmask(SIG_BLOCK, &chld, &gOldMask) != 0)
        return -1;
    gReaperStop = false;
    if (pthread_create(&gReaper, nullptr, reaper, nullptr) != 0)
        return -1;
    gReaperRunning = true;
    return 0;
}

void enc_stopReaper() {
    if (!gReaperRunning)
        return;
    // Set before the signal is sent; otherwise the reaper could wake, see false and wait again,
    // and the join would hang.
    gReaperStop = true;
    pthread_kill(gReaper, SIGCHLD);
    pthread_join(gReaper, nullptr);
    gReaperRunning = false;
}

// Changes the calling thread's mask only, and needs an earlier enc_startReaper to have filled
// gOldMask.
void enc_restoreSignalMask() { pthread_sigmask(SIG_SETMASK, &gOldMask, nullptr); }
