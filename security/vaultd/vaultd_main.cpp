// vaultd: the handset's security daemon. Start-up, options, signals, the pid
// file, the security settings, list_status and the orderly exit.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include "airlink.h"
#include "mosk_cfg.h"
#include "mosk_init.h"
#include "sec_apploop.h"
#include "capf_glue.h"
#include "sec_capf.h"
#include "sec_cert_info.h"
#include "sec_ctl.h"
#include "sec_kit.h"
#include "sec_log.h"
#include "sec_req_handlers.h"
#include "sec_res.h"
#include "sec_ssl_srv.h"
#include "ssl_clnt_cache.h"
#include "ssl_clnt_proxy.h"
#include "sec_srv.h"
#include "vfy_srvr.h"

static const char kSecLogModule[] = "vaultd/vaultd_main";

namespace {

constexpr const char* kVersion = "1.0";
constexpr const char* kProgName = "vaultd";
// Handed to applyTraceSlotLogMask by applySyslogMask, at start and again for a SIGHUP.
constexpr int kTraceSlot = 7;  // "security_subsystem"
constexpr uint32_t kNeedUid = 3;
constexpr uint32_t kNeedGid = 1;
constexpr size_t kCipherLen = 128;
// Exact size in bytes of a list_status datagram: the id byte and the passwd come first, and the
// module list fills the rest from kLoopCmdArgOffset on. listStatusCmd refuses another size.
constexpr size_t kListStatusLen = 164;

// One selectable print module: key is looked for in an option's list, bit goes into the level
// masks, and name is what the status output prints.
struct ModuleKey {
    const char* key;
    uint32_t bit;
    const char* name;
};
// Bits must be distinct powers of two, since the masks are built by OR. Keys are matched as
// substrings, so a new key must not occur inside an existing one: a key "S" would also hit "SO"
// and "SS".
const ModuleKey kModules[] = {
    {"G", 1, "general"}, {"P", 2, "packet"}, {"SO", 4, "socket"}, {"TI", 8, "timer"},
    {"CE", 16, "cert"}, {"SS", 32, "ssl"}, {"CO", 64, "conn"}, {"R", 128, "req"},
    {"CT", 256, "ctl"},
};

// Filled by parseArgs before the loop starts. The three masks add up over repeated options and are
// later printed by generalSection.
struct Options {
    int detailed = 0;
    uint32_t debugMask = 0;
    uint32_t infoMask = 0;
    uint32_t verboseMask = 0;
    char ciphers[kCipherLen] = {};
    int memKb = 1024;
    int noSyslog = 0;
    int capfDebug = 0;
    int capfVerbose = 0;
    uint32_t testOpts[10] = {};
};
Options gOpts;

// Stays empty until writePidFile runs. exitHandler relies on that: a start that fails early does
// not remove a pid file it never wrote.
char gPidPath[128] = {};

// Set by signal handlers, read by the loop thread's pass hook.
std::atomic<int> gTermSig{0};
// gTermSig keeps its value, so this flag stops passHook from logging the same termination again on
// the following passes.
std::atomic<int> gTermLogged{0};
std::atomic<int> gIgnoredSigs{0};   // bit 0 SIGUSR1, bit 1 SIGUSR2
std::atomic<int> gHupPending{0};

const char* sigName(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGTERM: return "SIGTERM";
    default: return "<unknown>";
    }
}

void usage() {
    const char* p = kProgName;
    secPrintf("%s: Version <%s>\n", p, kVersion);
    secPrintf("usage: %s [options below]\n", p);
    secPrintf("      -no_sysl : use printf instead of syslog\n");
    secPrintf("      -mem_kb <kByte) : mem buffer to pre-allocate\n");
    secPrintf("      -debug   <module,module,...>  : enable debug print\n");
    secPrintf("      -info    <module,module,...>  : enable debug print\n");
    secPrintf("      -verbose <module,module,...>  : enable debug print\n");
    secPrintf("\n");
    secPrintf("   valid modules for debug/info/verbose options: \n");
    secPrintf("       ALL : all the following modules\n");
    secPrintf("       CE  : cert (also includes CAPF etc.)\n");
    secPrintf("       CO  : conn     ('verbose' output may be too much)\n");
    secPrintf("       CT  : ctl (also includes fileauth etc.)\n");
    secPrintf("       G   : general\n");
    secPrintf("       P   : packet   (WARN: 'verbose' dumps all packets)\n");
    secPrintf("       SO  : socket\n");
    secPrintf("       SS  : ssl\n");
    secPrintf("       TI  : timer\n");
    secPrintf("       R   : request\n");
    secPrintf("\n");
    secPrintf("      -test <flag,flag,...>: set test options\n");
    secPrintf("\n");
    secPrintf("   the following flags may be set for testing:\n");
    secPrintf("       CLNT_RENEG_x  : do clnt ssl reneg every 'x' seconds\n");
    secPrintf("       CERT_ANY      : allow all unverified server certs\n");
    secPrintf("       HTTPS_ANY     : allow unverified HTTPS servers\n");
    secPrintf("       CAPF_ANY      : allow CAPFs not in CTL\n");
    secPrintf("       CAPF_KEY_x    : CAPF keygen size 'x' bits\n");
    secPrintf("       CAPF_TRY_x    : allow upto 'x' CAPF tries\n");
    secPrintf("       CAPF_GEN_x    : CAPF keygen surr delay 'x' millisec\n");
    secPrintf("       CAPF_OP_x     : CAPF keyop surr delay 'x' millisec\n");
    secPrintf("       CAPF_TMR_x    : CAPF session timer 'x' seconds\n");
    secPrintf("       LSC_SIM       : accept 'pseudo' LSC from CAPF\n");
    secPrintf("\n");
}

// The levels nest: debug (4) also turns on info, and verbose (2) turns on both others. Bits are
// only added, so "-info G -debug CE" ends with infoMask 17 (1 | 16) and debugMask 16. Bit 16, the
// cert module, also switches the CAPF client's own debug flags.
void setLevel(int level, uint32_t m) {
    switch (level) {
    case 4:
        gOpts.debugMask |= m;
        gOpts.infoMask |= m;
        if (m & 16)
            gOpts.capfDebug = 1;
        if (gOpts.debugMask)
            secSetDebug(1), secSetInfo(1);
        break;
    case 3:
        gOpts.infoMask |= m;
        if (gOpts.infoMask)
            secSetInfo(1);
        break;
    case 2:
        gOpts.verboseMask |= m;
        gOpts.debugMask |= m;
        gOpts.infoMask |= m;
        if (m & 16)
            gOpts.capfDebug = 1, gOpts.capfVerbose = 1;
        if (gOpts.verboseMask)
            secSetVerbose(1), secSetDebug(1), secSetInfo(1);
        break;
    default:
        break;
    }
}

// 0 when the list held at least one key.
int applyModules(int level, const char* list) {
    // "ALL" anywhere in the list wins. 0xFFFF covers more than the nine table bits (together 511)
    // and includes bit 16, so the CAPF flags are switched too.
    if (strstr(list, "ALL")) {
        setLevel(level, 0xFFFF);
        return 0;
    }
    int found = 0;
    // Keys are found by substring search, so separators play no part: "CE,SS" yields bits 16 and
    // 32. Unknown words go unnoticed as long as one key matches.
    for (const ModuleKey& k : kModules) {
        if (strstr(list, k.key)) {
            setLevel(level, k.bit);
            ++found;
        }
    }
    return found ? 0 : 1;
}

// Writes the names in table order, so mask 17 gives "general cert". The buffer needs at least one
// byte, because the terminator is stored before any check.
void maskNames(uint32_t mask, char* out, size_t size) {
    out[0] = '\0';
    size_t pos = 0;
    for (const ModuleKey& k : kModules) {
        // snprintf returns the length it wanted, not what fitted, so pos can run past size. The
        // test then ends the writing and keeps size - pos from wrapping around.
        if ((mask & k.bit) && pos < size)
            pos += static_cast<size_t>(snprintf(out + pos, size - pos, "%s%s", pos ? " " : "",
                                                k.name));
    }
    if (out[0] == '\0')
        snprintf(out, size, "none");
}

// Returns 1 for an unknown option, a missing value or a bad one, and main then prints the usage
// text. Module levels take effect while the options are read; syslog choice, pool size and cipher
// list are handed on only after the whole command line has been accepted.
int parseArgs(int argc, char** argv) {
    secSetProgName(kProgName);
    bool testGiven = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (strcmp(a, "-fmt") == 0) {
            gOpts.detailed = 1;
        } else if (strcmp(a, "-no_sysl") == 0) {
            gOpts.noSyslog = 1;
        } else if (strcmp(a, "-debug") == 0 || strcmp(a, "-info") == 0 ||
                   strcmp(a, "-verbose") == 0) {
            // The second character tells the three options apart: 'd' is level 4, 'i' is 3, and
            // "-verbose" is left with 2.
            const int level = a[1] == 'd' ? 4 : a[1] == 'i' ? 3 : 2;
            if (!hasValue || applyModules(level, argv[++i]) != 0)
                return 1;
        } else if (strcmp(a, "-mem_kb") == 0) {
            if (!hasValue)
                return 1;
            // end shows where the number stopped and errno whether it overflowed; errno must be
            // cleared first because strtol does not reset it on success.
            char* end = nullptr;
            errno = 0;
            const long v = strtol(argv[++i], &end, 10);
            // "4096k" is refused because end stops at the k, and an empty value because end never
            // moved. Zero and negatives fail v <= 0, which also catches an underflow to LONG_MIN.
            if (!end || *end != '\0' || end == argv[i] || v <= 0 ||
                (errno != 0 && !(errno == ERANGE && v == LONG_MAX)))
                return 1;
            // Any larger size is valid: the pool clamps it to its maximum.
            gOpts.memKb = v > INT_MAX ? INT_MAX : static_cast<int>(v);
        } else if (strcmp(a, "-ciphers") == 0) {
            if (!hasValue)
                return 1;
            const char* v = argv[++i];
            // The buffer holds the terminator too, so 127 characters is the longest list taken. A
            // longer one is refused rather than cut, as a cut could split a cipher name.
            if (strlen(v) >= kCipherLen) {
                secPrintf("cipher-list too long\n");
                return 1;
            }
            snprintf(gOpts.ciphers, sizeof gOpts.ciphers, "%s", v);
        } else if (strcmp(a, "-test") == 0) {
            if (!hasValue)
                return 1;
            if (argv[++i][0] != '\0')
                testGiven = true;
        } else {
            return 1;
        }
    }
    secSetSyslog(gOpts.noSyslog ? 0 : 1);
    secSetLogFmt(gOpts.detailed);
    if (geteuid() != kNeedUid || getegid() != kNeedGid) {
        SEC_LOG(SEC_WARN, "** process uid %d (need %d), gid %d (need %d) **",
                static_cast<int>(geteuid()), static_cast<int>(kNeedUid),
                static_cast<int>(getegid()), static_cast<int>(kNeedGid));
        SEC_LOG(SEC_EROR, "** can not run with improper uid/gid **");
    }
    // The pool size and cipher list are set here because main calls initResources only after this
    // function has returned.
    setEmemSize(gOpts.memKb);
    secRes_setCipherList(gOpts.ciphers);
    char names[128];
    secPrintf("    detailed fmt  : %s\n", gOpts.detailed ? "ON" : "OFF");
    maskNames(gOpts.debugMask, names, sizeof names);
    secPrintf("    debug   print : %s\n", names);
    maskNames(gOpts.infoMask, names, sizeof names);
    secPrintf("    info    print : %s\n", names);
    maskNames(gOpts.verboseMask, names, sizeof names);
    secPrintf("    verbose print : %s\n", names);
    memset(gOpts.testOpts, 0, sizeof gOpts.testOpts);
    if (testGiven)
        SEC_LOG(SEC_WARN, "compiled without DEVTEST defined, ignoring test options");
    return 0;
}

void applySyslogMask() {
    if (applyTraceSlotLogMask(kTraceSlot) < 0)
        SEC_LOG(SEC_WARN, "syslog settings not readable, log mask unchanged");
}

// Signal handlers only note the signal and wake the loop; the loop thread
// does the logging (syslog and the logger's locks are not signal-safe).
void hupHandler(int) {
    gHupPending = 1;
    secLoop_wake();
}

// Runs in signal context. The two user signals are just noted for passHook and the daemon goes on;
// the other signals routed here ask the loop to end. The order of the last steps matters: exit
// mode first, then the signal number, then the exit request that wakes the loop.
void termHandler(int sig) {
    if (sig == SIGUSR1 || sig == SIGUSR2) {
        gIgnoredSigs.fetch_or(sig == SIGUSR1 ? 1 : 2);
        secLoop_wake();
        return;
    }
    // With the default action restored, a second signal of the same kind ends the process at once.
    // For a fault such as SIGSEGV, returning from the handler repeats the faulting instruction,
    // which then kills the process instead of looping here.
    signal(sig, SIG_DFL);
    if (sig == SIGINT || sig == SIGQUIT)
        wlanAPI_deinit();
    // Must precede the exit request: setFds reads the mode as soon as it sees the request, and
    // without HARD it would still wait for scheduled writes.
    secLoop_setExitMode(LOOP_EXIT_HARD);
    gTermSig = sig;
    // The listen cache stays ("/var" is fresh at every boot): a vaultd that
    // init starts again reopens the listeners the web server still relies on.
    secLoop_requestExit();
}

// appLoop calls this at the top of each pass, on the loop thread and with the loop lock held, so
// slow work here holds up sockets and timers.
void passHook() {
    // The exchange takes and clears the bits in one step, so a signal arriving during the logging
    // is kept for the next pass. Repeats of one signal before a pass merge into one report.
    const int ignored = gIgnoredSigs.exchange(0);
    for (int sig : {SIGUSR1, SIGUSR2}) {
        if (ignored & (sig == SIGUSR1 ? 1 : 2)) {
            SEC_LOG(SEC_EROR, "got signal: %s.................", sigName(sig));
            SEC_LOG(SEC_WARN, "got %s, ignoring...", sigName(sig));
        }
    }
    // Cleared before the mask is read again, so a SIGHUP that arrives meanwhile causes another
    // reading.
    if (gHupPending.exchange(0)) {
        syslog(LOG_CRIT, "SIGHUP Signal Processing...");
        applySyslogMask();
    }
    const int sig = gTermSig.load();
    if (sig && !gTermLogged.exchange(1)) {
        SEC_LOG(SEC_EROR, "got signal: %s.................", sigName(sig));
        SEC_LOG(SEC_EROR, "terminating on signal %s (signo %d)", sigName(sig), sig);
    }
}

// No SA_RESTART is set, so a blocking call the signal interrupts can fail with EINTR; appLoop
// counts that as a normal wake-up.
void setHandler(int sig, void (*fn)(int)) {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// Registered with atexit, so it also runs when a start-up step in main calls exit(). The clean-up
// calls must therefore cope with parts that were never started. The proxy and request server go
// first, while the loop's tables still exist; secLoop_cleanup then closes the sockets that remain.
void exitHandler() {
    // An exit that no signal asked for still has mode NONE here; it is turned into HARD before the
    // clean-up calls run.
    if (secLoop_getExitMode() == LOOP_EXIT_NONE)
        secLoop_setExitMode(LOOP_EXIT_HARD);
    alarm(0);
    if (gPidPath[0] && access(gPidPath, F_OK) == 0)
        unlink(gPidPath);
    cleanupClntProxy();
    cleanupReqSrvr();
    // Waits two seconds with the loop lock released, so ending the process takes at least that
    // long.
    secLoop_cleanup(2000);
    freeResources();
    memReport();
    closelog();
}

// Mixes live values with fixed text. Lines built through v or a helper follow the program, while
// entries such as "75 seconds" or "32 sessions" are plain strings and must be edited by hand when
// the limit they describe changes.
void generalSection() {
    auto line = [](const char* label, const char* value) {
        secPrintf("   %-18s: %s\n", label, value);
    };
    // One scratch buffer serves the whole report; that works because line() prints its value
    // before the next snprintf overwrites it.
    char v[160];
    const char* flash = secRes_flashDir();
    const char* var = secRes_varDir();
    secPrintf(" * BEGIN general config info\n");
    line("version", kVersion);
    line("SSLC-ME version", secKit_version());
    line("large buffers", "statically allocated");
    line("memory functions", "using SSLC-ME lib e_malloc");
    // The size is kept in kB, so 1024 prints as "1024 kB (1048576 bytes)".
    snprintf(v, sizeof v, "%d kB (%d bytes)", getEmemSize(), getEmemSize() * 1024);
    line("SSLC-ME pre-alloc", v);
    secPrintf("\n");
    line("'root' dir", flash);
    snprintf(v, sizeof v, "%s/ctl/", flash);
    line("CTL dir", v);
    snprintf(v, sizeof v, "%s/misc", flash);
    line("misc dir", v);
    line("temp dir", var);
    line("ssl cache dir", var);
    line("sec mode dir", var);
    snprintf(v, sizeof v, "%s/lsc0", flash);
    line("dflt LSC dir", v);
    secPrintf("\n");
    line("MIC cert (if any)", "/flash1/dovrCert/certs/phone.crt");
    line("MIC pkey (if any)", "/flash1/dovrCert/keys/phoneKey.pvtPKCS1");
    snprintf(v, sizeof v, "%s/lsc0/phone.crt", flash);
    line("LSC cert (if any)", v);
    snprintf(v, sizeof v, "%s/lsc0/phoneKey.pvt", flash);
    line("LSC pkey (if any)", v);
    secPrintf("\n");
    line("clnt proxy sock", "/tmp/sslClntProxySock");
    line("req srvr sock", kSecSrvrSockPath);
    snprintf(v, sizeof v, "%s_xxx (eg: %s_mytest)", kSecClntSockPrefix, kSecClntSockPrefix);
    line("req clnt sockets", v);
    line("command sock", secLoop_getCmdPath());
    secPrintf("\n");
    line("max file path len", "128 chars");
    line("max host name len", "64 chars");
    snprintf(v, sizeof v, "%d", kLoopMaxFds);
    line("max open fd's", v);
    snprintf(v, sizeof v, "%d", kLoopMaxSockets);
    line("max sockets", v);
    snprintf(v, sizeof v, "%d", kLoopMaxTimers);
    line("max timers", v);
    line("min timer val", "20 millisec");
    line("max timer val", "3600 seconds");
    line("max SSL clnt", "8 connections");
    line("max SSL conn tmo", "75 seconds");
    line("max clnt cache", "32 sessions");
    line("max sec request", "8 (concurrent)");
    line("max sec req size", "1024 bytes");
    line("max sec req wait", "120 seconds");
    line("max CTL entries", "32");
    line("max SRST entries", "5");
    line("max CAPF entries", "3");
    line("timer type", "millisec resolution");
    line("sock close grace", "1000 millisec");
    line("dflt SSL conn tmo", "15 seconds");
    line("clnt SSL buf size", "2048 bytes");
    snprintf(v, sizeof v, "%s/%s", var, "clntSessCache");
    line("SSL clnt cache", v);
    snprintf(v, sizeof v, "%s/%s", var, "srstCache");
    line("SRST list cache", v);
    secPrintf("\n");
    line("MIC", secRes_micPresent() ? "yes" : "NO ");
    line("LSC", secRes_lscPresent() ? "yes" : "NO ");
    const int mode = getSecMode();
    snprintf(v, sizeof v, "%d (%s)", mode, mode == 1 ? "auth" : mode == 2 ? "encr" : "NONE");
    line("device sec mode", v);
    line("num CTL entries", "0");
    snprintf(v, sizeof v, "%d", secLoop_numTimers());
    line("timers in use", v);
    snprintf(v, sizeof v, "%d", secLoop_numSocks());
    line("sockets in use", v);
    snprintf(v, sizeof v, "%d", clp_numActive());
    line("clnt SSL in use", v);
    snprintf(v, sizeof v, "%d", secSrv_numActive());
    line("active reqs.", v);
    const size_t used = secRes_poolInUse();
    // The kB figure is rounded down: 1536 bytes in use print as "1 kB (1536 bytes)".
    snprintf(v, sizeof v, "%d kB (%d bytes)", static_cast<int>(used / 1024),
             static_cast<int>(used));
    line("SSLC-ME mem inuse", v);
    secPrintf("\n");
    snprintf(v, sizeof v, "server %d/%d listeners %d conns, client %d conns",
             secSslSrv_numListeners(), kSslSrvSlots, secSslSrv_numConnections(),
             clp_numActive());
    line("TLS proxies", v);
    line("trust-list file", "absent (not built in)");
    line("CAPF client", capfOpRunning() ? "operation running" : "idle");
    char names[128];
    maskNames(gOpts.infoMask, names, sizeof names);
    secPrintf("   info    o/p on    : %s\n", names);
    maskNames(gOpts.debugMask, names, sizeof names);
    secPrintf("   debug   o/p on    : %s\n", names);
    maskNames(gOpts.verboseMask, names, sizeof names);
    secPrintf("   verbose o/p on    : %s\n", names);
    secPrintf("   test option       : %sallow unverified srvr certs\n", "don't ");
    secPrintf("   test option       : %sallow unverified HTTPS srvr\n", "don't ");
    secPrintf("   test option       : %sallow CAPFs not in CTL\n", "don't ");
    secPrintf("   test option       : CAPF key size %d bits\n", 0);
    secPrintf("   test option       : upto %d CAPF retries\n", 0);
    secPrintf("   test option       : %d millisec CAPF keygen delay\n", 0);
    secPrintf("   test option       : %d millisec CAPF keyop delay\n", 0);
    secPrintf("   test option       : %d second CAPF session timer\n", 0);
    secPrintf("   test option       : %saccept pseudo LSC from CAPF\n", "don't ");
    secPrintf("   test option       : %s%s clnt reneg. %s %d %s\n", "", "don't do", "", 0, "");
    secPrintf(" * END   general config info\n");
}

bool hasLetter(const char* list, char c) { return strchr(list, c) != nullptr; }

// Command 4 of the loop. cmdReadCb has already checked sender and passwd and calls this with the
// loop lock held; the table dumps can lock again because that lock is recursive. Output goes
// through secPrintf, and nothing is sent back to the caller.
int listStatusCmd(const unsigned char* msg, size_t length, void*) {
    if (!msg || length != kListStatusLen) {
        SEC_LOG(SEC_EROR, "NULL cmd or wrong cmd size");
        return 1;
    }
    // One byte larger than the copied part, so a list that fills its field without a terminator
    // still ends inside the buffer.
    char list[kListStatusLen - kLoopCmdArgOffset + 1] = {};
    memcpy(list, msg + kLoopCmdArgOffset, kListStatusLen - kLoopCmdArgOffset);
    list[sizeof list - 1] = '\0';
    const bool all = strstr(list, "ALL") != nullptr;
    const bool g = all || hasLetter(list, 'G');
    const bool so = all || strstr(list, "SO");
    const bool ti = all || strstr(list, "TI");
    const bool co = all || strstr(list, "CO");
    const bool ss = all || strstr(list, "SS");
    const bool r = all || hasLetter(list, 'R');
    const bool ct = all || strstr(list, "CT");
    // "ALL" leaves the certificate and CAPF dump out; it has to be asked for with "CE", without
    // "ALL" in the same list.
    const bool ce = !all && strstr(list, "CE");
    if (!(g || so || ti || co || ss || r || ct || ce)) {
        SEC_LOG(SEC_WARN, "no valid modules in list <%s>", list);
        return 0;
    }
    char when[64];
    const time_t now = time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    // asctime_r needs 26 bytes and ends its text with a newline, which is cut off so that the time
    // can stand inside the BEGIN and END lines.
    asctime_r(&tmv, when);
    when[strcspn(when, "\n")] = '\0';
    secPrintf("\nBEGIN sec info,  modules: %s,  at: %s\n", list, when);
    if (g)
        secPrintf("\n"), generalSection();
    if (so)
        secPrintf("\n"), secLoop_dumpSockTbl();
    if (ti)
        secPrintf("\n"), secLoop_dumpTimerTbl();
    if (co)
        secPrintf("\n"), clpDumpTbl();
    if (ss)
        secPrintf("\n"), clpCacheDump();
    if (r)
        secPrintf("\n"), dumpReqTable();
    if (ct)
        secPrintf("\n"), dumpCtlInfo();
    if (ce)
        secPrintf("\n"), dumpAllCertInfo(), secPrintf("\n"), dumpCapfInfo(-1);
    secPrintf("\nEND   sec info,  modules: %s,  at: %s\n", list, when);
    return 0;
}

// A failure is logged and the daemon carries on without the file.
void writePidFile() {
    secRes_path(gPidPath, sizeof gPidPath, secRes_varDir(), "vaultd.pid");
    // O_TRUNC drops the number of an earlier run, and O_NOFOLLOW makes the open fail if the last
    // path component is a symbolic link.
    const int fd = open(gPidPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        SEC_LOG(SEC_WARN, "fopen failed, %s, errno:%d", gPidPath, errno);
        // fdopen takes over the descriptor only when it succeeds. After a failure it must be
        // closed here, while on the normal path fclose closes it.
        if (fd >= 0)
            close(fd);
        return;
    }
    if (fprintf(f, "%d ", static_cast<int>(getpid())) < 0)
        SEC_LOG(SEC_WARN, "fprintf failed, %s, errno:%d", gPidPath, errno);
    fclose(f);
}

// Both structs start zeroed, so a read that fails without writing anything looks like "nothing
// configured": the mode word is 0 and there is no SRST address.
void readSecurityConfig() {
    SecuritySettings sec{};
    SCCPSettings sccp{};
    if (!getSecuritySettings(&sec))
        syslog(LOG_ERR, "Readings ecurity settings failed");
    if (!getSCCPSettings(&sccp))
        syslog(LOG_ERR, "Reading SCCP settings failed");
    // Word 0 means no mode is configured: the mode known at start (its flag
    // file, or the trust list's) stays. Forcing NONE made a phone with a
    // trust list non-secure after every restart of the daemon.
    uint32_t mode = sec.deviceSecurityMode;
    // The configured word is one higher than the internal mode: 1, 2 and 3 become 0, 1 and 2. A
    // value out of range, such as 7, is treated as 1 and gives mode 0. Word 0 takes the same route
    // only when no valid mode is known yet.
    if (mode == 0 && getSecMode() >= SEC_MODE_NONE)
        SEC_LOG(SEC_GENR, "no sec mode configured, keeping %s", secModeName(getSecMode()));
    else
        setSecMode(static_cast<int>(mode < 1 || mode > 3 ? 1 : mode) - 1);
    uint32_t srst = 0;
    // The address is copied as raw bytes in network order, as inet_ntop expects it; zero means
    // that no SRST router is set.
    memcpy(&srst, sccp.SRSTReferenceIP, sizeof srst);
    if (srst != 0) {
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &srst, ip, sizeof ip);
        char path[128];
        snprintf(path, sizeof path, "%s/misc/SRST-%s.crt", secRes_flashDir(), ip);
        // A secure router is registered with the path of its certificate, named after its address;
        // otherwise the word "non_secure" takes the path's place.
        addSRST(ip, sec.IsSRSTSecure ? path : "non_secure", nullptr);
    }
    syslog(LOG_DEBUG, "ReadSecurityConfig done");
}

}  // namespace

// Replaces the process with a fresh vaultd (the TLS client proxy calls it
// when its state cannot be recovered).
void vaultdSelfRestart() {
    // Opened for appending, so the file gathers one line per restart. If it cannot be opened, the
    // restart goes ahead without the note.
    const int fd = open("/var/tmp/vaultd.txt", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                        0644);
    if (fd >= 0) {
        static const char kLine[] = "vaultd recovered\n";
        if (write(fd, kLine, sizeof kLine - 1) < 0)
            SEC_LOG(SEC_WARN, "restart note not written, errno %d", errno);
        close(fd);
    }
    char path[] = "/sbin/vaultd";
    char* const args[] = {path, nullptr};
    char* const env[] = {nullptr};
    // On success this does not return: the pid stays the same, atexit handlers do not run, and the
    // new image starts without options and with an empty environment. The command socket's old
    // path is left behind, which initSecCmd handles by unlinking it before bind. After a failure
    // control goes back to the caller.
    execve(path, args, env);
    SEC_LOG(SEC_EROR, "self-restart failed, errno %d", errno);
}

// Start-up runs in a fixed order: pool and options, signals and exit handler, resources, then the
// loop's tables before the parts that come after them, and last the pid file and settings. The
// same thread then stays in appLoop until an exit is requested or the loop gives up.
int main(int argc, char** argv) {
    // Every allocation of the crypto kit is counted against the pool.
    secRes_installPool();
    wlanAPI_init(kProgName);
    initResMutex();
    // This return comes before the exit handler is registered, so a wrong command line leaves
    // files and sockets untouched.
    if (parseArgs(argc, argv) != 0) {
        usage();
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    setHandler(SIGHUP, hupHandler);
    openlog(kProgName, LOG_PID, LOG_USER);
    secSetSyslog(1);
    syslog(LOG_CRIT, "Starting... Ver: %s", kVersion);
    secSetVerbose(1);
    secSetInfo(1);
    secSetDebug(1);
    applySyslogMask();
    // Registered ahead of initResources, so the exit() calls in the start-up steps below run the
    // clean-up as well.
    atexit(exitHandler);
    // Covers signals 1 to 12, which on common Linux platforms include SIGSEGV and both user
    // signals. SIGKILL cannot be caught, and SIGHUP keeps its own handler.
    for (int sig = 1; sig <= 12; ++sig)
        if (sig != SIGKILL && sig != SIGHUP)
            setHandler(sig, termHandler);
    // init stops the handset's daemons with SIGTERM: the same orderly exit.
    setHandler(SIGTERM, termHandler);
    signal(SIGPIPE, SIG_IGN);
    setHandler(SIGHUP, hupHandler);
    secLoop_setPassHook(passHook);

    const int res = initResources();
    if (res != 0)
        exit(res);
    vfySrvr_install();   // servers of the TLS client connections are checked from here on
    initCTL();
    initSRST();
    capf_set_debug(gOpts.capfDebug);
    capf_set_verbose(gOpts.capfVerbose);
    initEnlistc();
    ctlSetCapfClearHook(clearCapfTable);   // a removed trust list takes its CAPF servers along
    initTFTP();
    // Must come before anything that calls addSock or addTimer, since both refuse to work until
    // the tables are set up.
    if (secLoop_init() != 0)
        exit(1);
    if (initReqSrvr(nullptr, secReq_defaultHandlers()) != 0)
        exit(1);
    if (initClntProxy() != 0)
        exit(1);
    InitSSLServerSystem();
    // Has to follow secLoop_init, because creating the command socket resets the command slots and
    // would wipe an earlier registration.
    addSecCmd(4, "list_status", listStatusCmd, nullptr);
    char passwd[256];
    secRes_path(passwd, sizeof passwd, secRes_flashDir(), "cmdPasswd");
    // Until this succeeds, commands other than the wake-up are refused; a failure does not stop
    // the daemon.
    secLoop_loadCmdPasswd(passwd);
    memReport();
    // Written only once the steps that can end the start-up are past.
    writePidFile();
    if (nice(10) == -1 && errno != 0)
        SEC_LOG(SEC_WARN, "couldn't set main thread priority, tid %d, prio %d",
                static_cast<int>(syscall(SYS_gettid)), 10);
    // Comes after initCTL and initSRST because it adjusts the security mode and adds a router to
    // the SRST list.
    readSecurityConfig();
    // Sent last, when the sockets, pid file and settings have been dealt with and only the loop
    // remains to be entered.
    sendSignalToInit(SIGCONT);

    const int rc = appLoop();
    if (rc == 0)
        SEC_LOG(SEC_WARN, "appLoop finished, process exiting...");
    else
        SEC_LOG(SEC_EROR, "appLoop error, err %d, process exiting...", rc);
    wlanAPI_deinit();
    // exit() rather than a plain end of work: it triggers exitHandler, which closes the sockets
    // and removes the pid file.
    exit(rc);
}
