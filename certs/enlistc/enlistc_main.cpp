// "/bin/enlistc": one CAPF operation through vaultd, as the security settings
// schedule it. `enlistc -` reads the authentication string from standard
// input; a string given as the argument is taken and erased at once.
#include <arpa/inet.h>
#include <netdb.h>
#include <syslog.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "airlink.h"
#include "enlistc.h"
#include "mosk_cfg.h"
#include "mosk_event.h"
#include "mosk_gui.h"
#include "mosk_init.h"
#include "mosk_status.h"
#include "sec_err.h"
#include "sec_log.h"

// Runs a single CAPF operation from start to exit. The main flow takes the string, sets up logging
// and the trace level, reads the security settings and has enlistc_decide turn them into a plan;
// only a plan to run goes on to open the client and call enlistc_run. Both are handed kOps, the
// table that ties their steps to the real client API, settings, GUI queue, resolver and clock. A
// signal only sets gStop, which the sleeps here watch and enlistc_run receives by pointer. The
// exit handler is registered before the generation status is raised, so returning from main and
// std::exit both lower it again.
static const char kSecLogModule[] = "certs/enlistc";

namespace {

// Written by the signal handler only; read by the main flow.
volatile sig_atomic_t gStop = 0;

// Stores the signal number, which is never zero, so gStop serves both as the stop flag and as the
// record of which signal came.
void onSignal(int sig) { gStop = sig; }

// Sleeps in slices so that a signal delivered to another thread still ends
// the wait at once. 1 when a signal ended it.
int realSleepSec(void*, unsigned seconds) {
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    // The deadline is on the monotonic clock, so setting the wall clock neither shortens nor
    // stretches the wait.
    end.tv_sec += static_cast<time_t>(seconds);
    while (!gStop) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec))
            return 0;
        timespec slice{0, 200 * 1000 * 1000};
        // An interrupted slice needs no remainder: the loop reads the clock again and compares it
        // with the fixed deadline.
        nanosleep(&slice, nullptr);
    }
    return 1;
}

void realSleepMs(unsigned ms) {
    // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // On EINTR nanosleep writes the time left into t, so the next call resumes the wait; a set
    // gStop abandons the rest.
    while (nanosleep(&t, &t) != 0 && errno == EINTR && !gStop) {
    }
}

void logLine(void*, int level, const char* line) {
    secLogHdr(level, kSecLogModule, 0, "enlistc");
    secLogMsg("%s", line);
}

void printText(void*, const char* text) { std::fputs(text, stdout); }

// IPv4 only, first result only. The caller's buffer must hold INET_ADDRSTRLEN bytes, since its
// real size is not passed in.
int resolveName(void*, const char* name, char* out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (!name[0] || getaddrinfo(name, nullptr, &hints, &res) != 0 || !res)
        return -1;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    const bool ok = inet_ntop(AF_INET, &sin->sin_addr, out, INET_ADDRSTRLEN) != nullptr;
    // sin points into res, so the address has to be turned into text before this.
    freeaddrinfo(res);
    return ok ? 0 : -1;
}

uint32_t readDecryptStatus(void*) {
    StatusInfo si{};
    return getStatusInfo(&si) ? si.config_decryptionStatus : 0;
}

// The entries are matched to the EnlistcOps fields by position, so they must keep that order. The
// context is null because these functions work on process-wide state.
const EnlistcOps kOps = {
    nullptr,
    [](void*) { return secReq_clearCapf(); },
    [](void*, const SecCapfSrvrEntry* e) { return secReq_setCapf(e); },
    [](void*, uint32_t m, uint32_t r, const char* a) { return secReq_initiateCapf(m, r, a); },
    [](void*, SecCapfStatusRec* st) { return secReq_getCapfStatus(st); },
    [](void*) { return secReq_cancelCapf(); },
    [](void*, const char* func) { secErr_dumpLast(func); },
    [](void*, SecuritySettings* s) { return getSecuritySettings(s); },
    [](void*, const SecuritySettings* s) { return setSecuritySettings(s); },
    [](void*, uint32_t kind, const char* text) { return SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, kind, text); },
    [](void*, uint32_t id) { return GUI_AddStatusMessage(id, nullptr); },
    [](void*) { return SendResetEventToInit(); },
    resolveName,
    realSleepSec,
    logLine,
    printText,
};

void applyTraceLevel() {
    SyslogSettings ss{};
    if (!getSyslogSettings(&ss)) {
        SEC_LOG(SEC_EROR, "reading the syslog settings failed\n");
        return;
    }
    int level = ss.trace_level[TRACE_SLOT_SECURITY];
    // syslog priorities end at 7, so a stored level of 9 is applied as 7.
    if (level > 7)
        level = 7;
    setlogmask(enlistc_traceMask(level));
    SEC_LOG(SEC_WARN, "Setting security subsystem trace level to %d", level);
}

extern "C" int sec_traceEventHandler(const EventRecord* r) {
    SEC_LOG(SEC_GENR, "Event handler sec_traceEventHandler( event=%d)\n", static_cast<int>(r->eventClass));
    if (r->eventClass == RELAYD_EVENT_CONFIG_MGR && r->count >= 1 && r->data[0] == CONFIG_SYSLOG_EVENT)
        applyTraceLevel();
    SEC_LOG(SEC_GENR, "Return form Event handler sec_traceEventHandler( event=%d)\n",
            static_cast<int>(r->eventClass));
    return 0;
}

int gClientUp = 0;

void onExit() {
    setCertGenerationStatus(0);
    SEC_LOG(SEC_INFO, " Update POWERWISE module :setCertGenerationStatus(0)");
    SEC_LOG(SEC_EROR, "Capf client cleaning internals data structure and states before termination\n");
    if (gClientUp)
        secReq_closeClient();
}

// The string leaves the argument area at once, so ps and /proc show none.
void takeArgument(int argc, char** argv, char* authStr, size_t size, int* fromStdin, int* onCmdLine) {
    authStr[0] = '\0';
    *fromStdin = argc == 2 && std::strcmp(argv[1], "-") == 0;
    *onCmdLine = argc == 2 && !*fromStdin;
    // A longer argument is cut to size - 1 characters. With main's buffer that is kEnlistcAuthMax
    // + 1, still too long for enlistc_decide, so a cut string cannot pass as a valid one.
    if (*onCmdLine)
        std::snprintf(authStr, size, "%s", argv[1]);
    for (int i = 1; i < argc; ++i)
        std::memset(argv[i], 0, std::strlen(argv[i]));
}

// One line; a line of kEnlistcAuthMax characters or more stays too long.
void readStdinString(char* authStr, size_t size) {
    authStr[0] = '\0';
    if (!std::fgets(authStr, static_cast<int>(size), stdin))
        return;
    // Strips LF and CR alike: "123456\r\n" shrinks from 8 characters to 6.
    size_t n = std::strlen(authStr);
    while (n > 0 && (authStr[n - 1] == '\n' || authStr[n - 1] == '\r'))
        authStr[--n] = '\0';
}

}  // namespace

int main(int argc, char** argv) {
    char authStr[kEnlistcAuthMax + 2];
    int fromStdin = 0, onCmdLine = 0;
    takeArgument(argc, argv, authStr, sizeof authStr, &fromStdin, &onCmdLine);

    wlanAPI_init("enlistc");
    secLog_setProgName("CapfClient");
    secLog_setDebug(1);
    secLog_setVerbose(1);
    secLog_setSyslog(1);
    secReq_setSleepHook(realSleepMs);
    if (onCmdLine)
        SEC_LOG(SEC_WARN, "authentication string taken from the command line (visible to other "
                          "processes); pass \"-\" and give it on standard input\n");
    applyTraceLevel();
    if (subscribeToEventManager(RELAYD_EVENT_CONFIG_MGR, sec_traceEventHandler) != 0)
        SEC_LOG(SEC_EROR, "subscription to configuration events failed\n");
    std::atexit(onExit);

    setCertGenerationStatus(1);
    SEC_LOG(SEC_INFO, "Update POWERWISE module :setCertGenerationStatus(1)");
    SecuritySettings s{};
    if (!getSecuritySettings(&s))
        SEC_LOG(SEC_EROR, "reading the security settings failed\n");
    s.processNodeName[sizeof s.processNodeName - 1] = '\0';
    SEC_LOG(SEC_GENR, " Security attributes mode=%d,server=%s:%d\n", static_cast<int>(s.capfAuthMode),
            s.processNodeName, static_cast<int>(s.capfPort));

    // Standard input is read only in mode 1, the mode that uses the string; in other modes
    // `enlistc -` does not wait for input.
    if (s.capfAuthMode == 1 && fromStdin)
        readStdinString(authStr, sizeof authStr);
    // Null means that no string was offered. The decryption status goes in as a function so that
    // it is read only when the decision depends on it.
    const EnlistcPlan plan =
        enlistc_decide(&kOps, &s, (fromStdin || onCmdLine) ? authStr : nullptr, readDecryptStatus);
    if (plan.action != ENLISTC_RUN) {
        explicit_bzero(authStr, sizeof authStr);
        unsubscribeFromEventManager(sec_traceEventHandler);
        wlanAPI_deinit();
        return 0;
    }

    // Installed before the client opens. With sa_flags at 0, SA_RESTART is off, so a blocking call
    // can return with EINTR and let gStop be noticed.
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (secReq_initClient() != 0) {
        SEC_LOG(SEC_EROR, "client API intialization failed!\n");
        // std::exit does not unwind main's frame, so the string is erased by hand first;
        // explicit_bzero is not optimised away as a plain memset could be.
        explicit_bzero(authStr, sizeof authStr);
        std::exit(1);
    }
    gClientUp = 1;

    const int rc = enlistc_run(&kOps, &plan, &s, authStr, &gStop);
    explicit_bzero(authStr, sizeof authStr);
    std::fflush(stdout);
    unsubscribeFromEventManager(sec_traceEventHandler);
    wlanAPI_deinit();
    return rc;
}
