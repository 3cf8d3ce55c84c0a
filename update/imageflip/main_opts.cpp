// The program's command line, usage text, target-load name and version
// string, the revoked loads, and the product's unsigned-load setting.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "imageflip.h"
#include "mosk_misc.h"

static const char* const kIflModule = "main";

namespace {

// Long-only options start at 256, above every char value, so they cannot collide with a short
// option letter. ifl_usage relies on the same limit to decide whether to print a short form.
enum {
    O_CONT = 256, O_NODEL, O_NOAUTH, O_NOAOM, O_FORCEAOM, O_AOMONLY, O_PRIV, O_REINST, O_RELOAD, O_DNONLY,
    O_NOGUI, O_GC, O_FACTORY, O_MEMCHK, O_NOREVOKE, O_CPULIMIT, O_NOBGCHK
};

struct OptDesc {
    option opt;
    const char* text;
};

// A new option needs a row here and a case in ifl_parseOptions, since a value without a case ends
// in the usage text. A new short letter must also go into the getopt_long string there.
const OptDesc kOpts[] = {
    {{"verbose", no_argument, nullptr, 'v'}, "Turn on verbose mode"},
    {{"tftpsvr", required_argument, nullptr, 't'}, "TFTP server"},
    {{"load", required_argument, nullptr, 'l'}, "Load file"},
    {{"syslog", no_argument, nullptr, 's'}, "Enable syslog"},
    {{"output", required_argument, nullptr, 'o'}, "Debug outfile"},
    {{"noupdate", no_argument, nullptr, 'n'}, "Do not update"},
    {{"cont", no_argument, nullptr, O_CONT}, "Send SIGCONT to init"},
    {{"nodel", no_argument, nullptr, O_NODEL}, "Don't delete downloaded files"},
    {{"noauth", no_argument, nullptr, O_NOAUTH}, "Skip image authentication"},
    {{"noaom", no_argument, nullptr, O_NOAOM}, "Don't install add-on modules"},
    {{"forceaom", no_argument, nullptr, O_FORCEAOM}, "Force to install add-on modules"},
    {{"aomonly", no_argument, nullptr, O_AOMONLY}, "Install add-on modules only"},
    {{"priv", no_argument, nullptr, O_PRIV}, "List private files"},
    {{"reinst", no_argument, nullptr, O_REINST}, "Reinstall all archives"},
    {{"reload", no_argument, nullptr, O_RELOAD}, "Reload current image"},
    {{"dnonly", no_argument, nullptr, O_DNONLY}, "Download only(no flash update)"},
    {{"nogui", no_argument, nullptr, O_NOGUI}, "Do not update GUI status line"},
    {{"gc", no_argument, nullptr, O_GC}, "Do garbage collection"},
    {{"factory-reset", no_argument, nullptr, O_FACTORY}, "Do factory reset"},
    {{"memchk", required_argument, nullptr, O_MEMCHK}, "Do available memory check"},
    {{"norevoke", no_argument, nullptr, O_NOREVOKE}, "Do not check image revoke"},
    {{"cpulimit", required_argument, nullptr, O_CPULIMIT}, "Limit CPU usage while checking file system integrity"},
    {{"nobgchk", no_argument, nullptr, O_NOBGCHK}, "Do not perform background image integrity check"},
};
constexpr int kOptCount = sizeof kOpts / sizeof kOpts[0];

// Full load names, suffix included. ifl_isRevoked compares the whole string, so a name without
// .LOADS would not match.
const char* const kRevoked[] = {"ZRMoskG-1.0.1.LOADS", "ZRMoskG-1.0.2.LOADS"};

// A decimal number of at most max; -1 otherwise.
long number(const char* s, long max) {
    char* end;
    // strtol reports overflow through errno alone and does not clear it on success, so an old
    // value would make a good number look bad.
    errno = 0;
    long v = std::strtol(s, &end, 10);
    // An empty string, trailing characters such as "50x", a negative value or one above max all
    // give -1. Callers can test for < 0 because no accepted value is negative.
    return (!*s || *end || errno || v < 0 || v > max) ? -1 : v;
}

}  // namespace

void ifl_usage(FILE* fp, const char* argv0) {
    const char* base = std::strrchr(argv0, '/');
    std::fprintf(fp, "Usage: %s [options]\n", base ? base + 1 : argv0);
    std::fprintf(fp, "Options:\n");
    for (const OptDesc& d : kOpts) {
        char form[64];
        // Options with a letter print as "-v, --verbose", the others as "--cont" alone.
        if (d.opt.val < 256)
            std::snprintf(form, sizeof form, "-%c, --%s", d.opt.val, d.opt.name);
        else
            std::snprintf(form, sizeof form, "--%s", d.opt.name);
        std::fprintf(fp, "       %-25s%s\n", form, d.text);
    }
}

// Returns 0, or -1 after printing the usage text. Settings are applied as they are met, so on
// failure Cfg keeps what earlier options stored and the caller should not go on with it.
int ifl_parseOptions(int argc, char* const* argv, IflOpts* o) {
    std::memset(o, 0, sizeof *o);
    option longs[kOptCount + 1];
    for (int i = 0; i < kOptCount; ++i)
        longs[i] = kOpts[i].opt;
    // getopt_long finds the end of the table by an all-zero entry, hence the extra element.
    longs[kOptCount] = option{nullptr, 0, nullptr, 0};
    // With glibc, 0 rather than 1 also resets the scanner's hidden state, such as a position
    // inside a group of short options.
    optind = 0;  // every call parses afresh
    opterr = 1;
    int c;
    while ((c = getopt_long(argc, argv, "t:l:so:nv", longs, nullptr)) != -1) {
        long v;
        switch (c) {
        case 'v':
            break;
        case 't':
            // The test is >= because strcpy also writes the terminating NUL: an array of N bytes
            // takes at most N - 1 characters.
            if (std::strlen(optarg) >= sizeof Cfg.loadServer) {
                std::fprintf(stderr, "TFTP server too long\n");
                goto usage;
            }
            std::strcpy(Cfg.loadServer, optarg);
            break;
        case 'l':
            if (std::strlen(optarg) >= sizeof o->load) {
                std::fprintf(stderr, "Load name too long\n");
                goto usage;
            }
            std::strcpy(o->load, optarg);
            o->loadGiven = 1;
            break;
        case 's':
            Cfg.useSyslog = 1;
            break;
        case 'o':
            // Keeps a pointer into argv and no copy, so argv must outlive the IflOpts.
            o->output = optarg;
            break;
        case 'n':
            o->noUpdate = 1;
            Cfg.noGui = 1;
            break;
        case O_CONT: o->cont = 1; break;
        case O_NODEL: Cfg.keepDownloads = 1; break;
        // This merely records the request; ifl_noAuthAllowed decides whether the product permits
        // it.
        case O_NOAUTH: Cfg.noAuth = 1; break;
        case O_NOAOM: o->noAom = 1; break;
        case O_FORCEAOM: o->forceAom = 1; break;
        case O_AOMONLY: o->aomOnly = 1; break;
        case O_PRIV:
            o->priv = 1;
            Cfg.noGui = 1;
            break;
        case O_REINST: o->reinst = 1; break;
        case O_RELOAD: o->reload = 1; break;
        case O_DNONLY:
            // Download-only implies keeping the files, as the download would otherwise have no
            // lasting result.
            Cfg.dnOnly = 1;
            Cfg.keepDownloads = 1;
            break;
        case O_NOGUI: Cfg.noGui = 1; break;
        case O_GC: Cfg.gc = 1; break;
        case O_FACTORY:
            o->factoryReset = 1;
            Cfg.noGui = 1;
            break;
        case O_MEMCHK:
            if ((v = number(optarg, 0x7fffffff)) < 0)
                goto usage;
            Cfg.memchkUptime = static_cast<uint32_t>(v);
            break;
        case O_NOREVOKE: o->noRevoke = 1; break;
        case O_CPULIMIT:
            // Accepts 0 to 100; "101" or "50%" leads to the usage text.
            if ((v = number(optarg, 100)) < 0)
                goto usage;
            o->cpulimit = static_cast<int>(v);
            break;
        case O_NOBGCHK: o->noBgChk = 1; break;
        default:
            goto usage;
        }
    }
    // Words left over after the options are refused, not ignored.
    if (optind < argc)
        goto usage;
    return 0;
usage:
    ifl_usage(stdout, argv[0]);
    std::fflush(stdout);
    return -1;
}

// Returns 0 with the name in out, 1 for an empty name or NONE in any case, and -1 for a name that
// is too long or that upd_plainName rejects; out is empty unless the result is 0. "zrmoskg-1.0.3"
// becomes "ZRMOSKG-1.0.3.LOADS". The buffers must differ, because out is cleared before in is
// read, and size must be at least 1.
int ifl_normaliseTarget(const char* in, char* out, size_t size) {
    out[0] = 0;
    char buf[64];
    size_t n = std::strlen(in);
    if (n >= sizeof buf)
        return -1;
    // Runs to i == n so that the terminating NUL is copied too.
    for (size_t i = 0; i <= n; ++i)
        buf[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(in[i])));
    if (!n || !std::strcmp(buf, "NONE"))
        return 1;
    const char* dot = std::strrchr(buf, '.');
    if (!dot || std::strcmp(dot, ".LOADS")) {
        // The suffix adds 6 characters and the NUL one more: 57 characters fit exactly in 64
        // bytes, 58 do not.
        if (n + 6 >= sizeof buf)
            return -1;
        std::strcat(buf, ".LOADS");
    }
    if (!upd_plainName(buf) || std::strlen(buf) >= size)
        return -1;
    std::strcpy(out, buf);
    return 0;
}

// Gives the text between the first '-' and the final .LOADS: "ZRMoskG-1.0.1.LOADS" yields "1.0.1".
// A name of another shape leaves out empty.
void ifl_versionString(const char* load, char* out, size_t size) {
    out[0] = 0;
    const char* dash = std::strchr(load, '-');
    const char* last = std::strrchr(load, '.');
    const char* loads = std::strstr(load, ".LOADS");
    // The last dot must itself begin .LOADS and lie after the dash. This also keeps the length
    // passed to snprintf from going negative.
    if (!dash || !last || last != loads || last < dash)
        return;
    std::snprintf(out, size, "%.*s", static_cast<int>(last - dash - 1), dash + 1);
}

// Ignores case because ifl_normaliseTarget returns upper case while the table is in mixed case.
int ifl_isRevoked(const char* target) {
    for (const char* r : kRevoked)
        if (!strcasecmp(r, target))
            return 1;
    return 0;
}

int ifl_allowUnsigned() {
    char v[8];
    // A failed lookup or a value other than exactly "1" counts as not allowed.
    return lib_getProductSetting("imageflip.allowUnsigned", v, sizeof v) == 0 && !std::strcmp(v, "1");
}

// Returns 1 when the run may go on, which includes the ordinary case where noauth was not
// requested. A 0 means the request was refused, not that authentication failed.
int ifl_noAuthAllowed() {
    if (!Cfg.noAuth)
        return 1;
    if (!ifl_allowUnsigned()) {
        IFL_LOG(LOG_ERR, "noauth refused: unsigned loads are not allowed on this product\n");
        return 0;
    }
    IFL_LOG(LOG_WARNING, "noauth: image authentication skipped\n");
    return 1;
}

// Returns the locked descriptor, or -1. The caller must keep it open for as long as the lock is
// wanted: closing it, or another descriptor of the same file in this process, releases the lock.
int ifl_lockPidFile(const char* path) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || lockf(fd, F_TLOCK, 0) < 0) {
        if (fd >= 0)
            close(fd);
        IFL_LOG(LOG_ERR, "Already running !!!\n");
        return -1;
    }
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%d\n", static_cast<int>(getpid()));
    // The file is emptied only once the lock is held, so a second instance cannot wipe the pid of
    // the running one.
    if (ftruncate(fd, 0) < 0 || write(fd, buf, static_cast<size_t>(n)) != n) {
        close(fd);
        return -1;
    }
    return fd;
}

namespace {

// A handler may portably write just this kind of object. A later signal overwrites an earlier one,
// so signals are not counted.
volatile sig_atomic_t gSignal;

void recordSignal(int sig) { gSignal = sig; }

}  // namespace

int ifl_installSignalHandlers() {
    struct sigaction sa{};
    sa.sa_handler = recordSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking call returns EINTR and the flow looks
    static const int kSigs[] = {SIGTERM, SIGINT, SIGHUP};
    for (int sig : kSigs)
        if (sigaction(sig, &sa, nullptr) < 0)
            return -1;
    // A fault cannot be resumed: recorded once, it recurs with the default action.
    sa.sa_flags = static_cast<int>(SA_RESETHAND);
    // Returns sigaction's own result, so 0 means that every handler is in place.
    return sigaction(SIGSEGV, &sa, nullptr);
}

int ifl_pendingSignal() { return gSignal; }

void ifl_clearPendingSignal() { gSignal = 0; }

// Returns 1 and logs the load's name if a journal was left behind, else 0 with name empty.
int ifl_takeInterrupted(char* name, size_t size) {
    name[0] = 0;
    if (access(Cfg.jrnlPath, F_OK) != 0)
        return 0;
    // The name is fetched while the journal is still at its path; the rename below moves it away.
    jnl_interruptedLoad(name, size);
    IFL_LOG(LOG_WARNING, "Previous update to %s was interrupted.\n", name);
    char bak[80];
    std::snprintf(bak, sizeof bak, "%s.bak", Cfg.jrnlPath);
    // Moving the journal aside makes the next call return 0, and rename replaces an older .bak. If
    // it fails, the result is still 1 and a later call will find the same journal again.
    if (rename(Cfg.jrnlPath, bak) != 0)
        IFL_LOG(LOG_ERR, "cannot rename %s\n", Cfg.jrnlPath);
    return 1;
}
