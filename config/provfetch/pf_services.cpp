// The end steps of a provisioning run: the gratuitous-ARP switch (with the
// DHCP client script run again when it is switched on) and the Java
// services, installed, updated and removed to match the stored list.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>

#include "provfetch.h"

namespace {

// Brings the system into line with the stored settings once the downloads are over. setGarpMode
// compares the kernel's ARP switch with the SCCP settings and, when it turns the switch on, takes
// the interface through the DHCP script twice, first without and then with network data.
// installServices compares the list from before the run with the stored one, starts an installer
// child per service that needs it, then removes suites no longer listed. Both work through
// run->ops and wait for their children, so the steps happen one after another. The names here are
// indexed by the DHCP state number, so their order must stay.
const char* const kStateNames[] = {"DISABLED",  "INIT",     "INIT_REBOOT", "REQUESTING",
                                   "BOUND",     "RENEWING", "REBINDING",   "RESYNCH"};

// Without "." or any folder a file could put a program into.
constexpr const char* kScriptPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// The address is in network byte order, as s_addr expects. 16 characters hold the longest a.b.c.d,
// 15 characters, and its terminator.
void dotted(uint32_t address, char out[16]) {
    in_addr a{};
    a.s_addr = address;
    if (!inet_ntop(AF_INET, &a, out, 16))
        std::strcpy(out, "0.0.0.0");
}

// Appends " a.b.c.d" (or the first without a blank) while it fits.
void appendAddress(char* line, size_t size, uint32_t address, bool first) {
    char d[16];
    dotted(address, d);
    size_t n = std::strlen(line);
    std::snprintf(line + n, size - n, "%s%s", first ? "" : " ", d);
}

int64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, rounded down: 12 s and 345678900 ns give 12345.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A run may bring its own clock; it has to count in milliseconds and not go backwards for the
// install limit to hold.
int64_t nowMs(const PfRun* run) { return run->nowMs ? run->nowMs() : monotonicMs(); }

// Runs the script with a fresh environment and waits for it. Returns 1 when the child ended by
// itself, whatever its exit code, 0 when it was killed or could not be started or waited for, and
// -1 without memory. A null net means deconfigure.
int runScript(PfRun* run, const NetworkSettings* net, const char* iface) {
    auto env = std::unique_ptr<char[][kPfEnvWidth]>(new (std::nothrow) char[kPfEnvMax][kPfEnvWidth]);
    if (!env) {
        pfLog(run, LOG_ERR, "run_script:Calloc failed\n");
        return -1;
    }
    int count = pfDhcpEnvironment(net, iface, env.get());
    if (net)
        pfLog(run, LOG_INFO, "run_script(dhcpInfo)\n");
    else
        pfLog(run, LOG_DEBUG, "deconfigure(%s)", iface);
    // One slot more than there are rows, set to null, because execve finds the end of the list by
    // its null pointer.
    char* envp[kPfEnvMax + 1] = {};
    for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
        envp[i] = env[i];
        pfLog(run, LOG_INFO, "%s", env[i]);
        if (!net)
            std::printf("%s\n", env[i]);
    }
    // Pushes the lines out before the fork, so they come ahead of what the script prints and do
    // not sit in a buffer copied to the child.
    if (!net)
        std::fflush(stdout);
    char* argv[] = {const_cast<char*>(run->dhcpScript), nullptr};
    pid_t pid = fork();
    if (pid < 0) {
        pfLog(run, LOG_ERR, "fork: %s", std::strerror(errno));
        return 0;
    }
    if (pid == 0) {
        pfLog(run, LOG_INFO, "child:launching the script\n");
        execve(run->dhcpScript, argv, envp);
        // Reached only if execve failed. _exit leaves the parent's exit handlers and copied output
        // buffers alone, and 127 is the shell's code for a command that could not be run.
        _exit(127);
    }
    pfLog(run, LOG_INFO, "parent:waiting for script to finish");
    int status = 0;
    for (;;) {
        // wait takes whichever child ends first, so the loop goes on until the script's own pid
        // comes back.
        pid_t w = wait(&status);
        if (w == pid)
            break;
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0) {
            pfLog(run, LOG_ERR, "wait: %s", std::strerror(errno));
            return 0;
        }
        pfLog(run, LOG_INFO, "parent:still waiting..");
    }
    pfLog(run, LOG_INFO, "parent:wait done");
    return WIFEXITED(status) ? 1 : 0;
}

// An installer child, waited for up to the run's limit on the monotonic
// clock: SIGCHLD (or any signal) only ends a slice of the sleep early.
void waitInstaller(PfRun* run, pid_t pid, const char* name) {
    // A fixed end time, so signals that cut a sleep short do not stretch the limit: a start at
    // 5000 with a limit of 60000 ends at 65000.
    const int64_t deadline = nowMs(run) + run->installLimitMs;
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child still runs, which leads on to the time check and a
        // short sleep.
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid)
            break;
        if (w < 0 && errno != EINTR) {
            pfLog(run, LOG_ERR, "wait: %s", std::strerror(errno));
            return;
        }
        int64_t left = deadline - nowMs(run);
        if (left <= 0) {
            pfLog(run, LOG_ERR,
                  "Downloading MIDlet time limit exceeded, Forcibly Killing the MIDlet "
                  "Application installation...");
            kill(pid, SIGKILL);
            // The kill does not reap the child, so a blocking wait follows to leave no zombie; it
            // is repeated when a signal interrupts it.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return;
        }
        // Sleeps 100 ms at most, or what is left if that is less: with 40 ms left it sleeps 40, so
        // the limit is not overshot by a full slice.
        int64_t slice = left < 100 ? left : 100;
        timespec ts{static_cast<time_t>(slice / 1000), static_cast<long>(slice % 1000) * 1000000};
        nanosleep(&ts, nullptr);
    }
    // Failures are only logged. The number is the exit code, or the negative signal number for a
    // killed child: signal 9 shows as -9.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        pfLog(run, LOG_ERR, "Installing Java Midlet %.254s failed (status %d)\n", name,
              WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
}

// Compares only as many characters as the old text has: an old "1.2" matches a new "1.2.5", but an
// old "1.2.5" does not match a new "1.2". An empty old text matches everything.
template <size_t N>
bool prefixEqual(const char (&newText)[N], const char (&oldText)[N]) {
    size_t n = strnlen(oldText, N);
    return std::strncmp(newText, oldText, n) == 0;
}

// Exact comparison, limited to N because a field filled to its end has no terminator.
template <size_t N>
bool same(const char (&a)[N], const char (&b)[N]) {
    return std::strncmp(a, b, N) == 0;
}

// An id as a terminated text (a stored one may fill its field).
struct IdText {
    // One character more than the stored field, so an id that fills the field still gets its
    // terminator.
    char text[sizeof(ServiceEntry::id) + 1];
    explicit IdText(const char* id) {
        size_t n = strnlen(id, sizeof(ServiceEntry::id));
        std::memcpy(text, id, n);
        text[n] = '\0';
    }
};

// The stored count is limited to the size of the array, so loops over services stay inside it even
// if the count is too large.
uint32_t countOf(const ServicesSettings* list) {
    return list->numOfServices < kCfgServiceCount ? list->numOfServices : kCfgServiceCount;
}

// The id of the old suite this entry is, with the lookup's log lines; null
// when none is.
const char* installedId(PfRun* run, const ServicesSettings* old, const ServiceEntry& e) {
    if (e.version[0] != '\0') {
        for (uint32_t j = 0; j < countOf(old); ++j) {
            const ServiceEntry& o = old->services[j];
            if (prefixEqual(e.url, o.url) && prefixEqual(e.vendor, o.vendor) &&
                prefixEqual(e.version, o.version) && o.id[0] != '\0') {
                pfLog(run, LOG_ERR,
                      "**************************************************** Servcie %.254s is "
                      "already installed",
                      e.name);
                return o.id;
            }
        }
        pfLog(run, LOG_INFO,
              "Servcie %.254s was not installed/Service subscription parameters changed", e.name);
        return nullptr;
    }
    pfLog(run, LOG_INFO, "Version not specified for service %.254s. Update required", e.name);
    for (uint32_t j = 0; j < countOf(old); ++j) {
        const ServiceEntry& o = old->services[j];
        if (same(o.vendor, e.vendor) && o.id[0] != '\0' && o.version[0] == '\0' &&
            same(o.name, e.name)) {
            pfLog(run, LOG_DEBUG,
                  "returning service id of installed MIDlet - w/o version specified on HVQX, "
                  "as = %.254s",
                  o.id);
            return o.id;
        }
    }
    pfLog(run, LOG_INFO, "Service w/o version on HVQX was not installed, so return NULL id ");
    return nullptr;
}

// The id of an old suite of the same vendor and name, or "".
const char* previousId(const ServicesSettings* old, const ServiceEntry& e) {
    for (uint32_t j = 0; j < countOf(old); ++j) {
        const ServiceEntry& o = old->services[j];
        if (same(o.vendor, e.vendor) && same(o.name, e.name))
            return o.id;
    }
    return "";
}

}  // namespace

// Fills rows of "name=value" and returns how many: three for a null net, otherwise six to eight,
// depending on gateway and DNS. env must have room for eight.
int pfDhcpEnvironment(const NetworkSettings* net, const char* iface, char (*env)[kPfEnvWidth]) {
    int n = 0;
    std::snprintf(env[n++], kPfEnvWidth, "%s", kScriptPath);
    std::snprintf(env[n++], kPfEnvWidth, "interface=%s", iface);
    if (!net) {
        std::snprintf(env[n++], kPfEnvWidth, "reason=DECONFIGURE");
        return n;
    }
    // State 4 gives "BOUND"; 8 and above lie past the table and give "UNKNOWN".
    const char* state = net->state < sizeof kStateNames / sizeof kStateNames[0]
                            ? kStateNames[net->state]
                            : "UNKNOWN";
    std::snprintf(env[n++], kPfEnvWidth, "reason=%s", state);
    char d[16];
    dotted(net->my_ip_addr, d);
    std::snprintf(env[n++], kPfEnvWidth, "new_ip_address=%s", d);
    // The length is given explicitly because domain_name may fill its field without a terminator.
    std::snprintf(env[n++], kPfEnvWidth, "new_domain_name=%.*s",
                  static_cast<int>(strnlen(net->domain_name, sizeof net->domain_name)),
                  net->domain_name);
    dotted(net->subnet_mask, d);
    std::snprintf(env[n++], kPfEnvWidth, "new_subnet_mask=%s", d);
    // Without a default gateway the row is left out, even if backup gateways are set. The default
    // one goes first, followed by the backups that are not zero.
    if (net->defaultgw != 0) {
        char* line = env[n++];
        std::snprintf(line, kPfEnvWidth, "new_routers=");
        size_t at = std::strlen(line);
        appendAddress(line + at, kPfEnvWidth - at, net->defaultgw, true);
        for (uint32_t gw : net->gw_backup)
            if (gw != 0)
                appendAddress(line + at, kPfEnvWidth - at, gw, false);
    }
    // A first DNS address of zero leaves out the whole row; setGarpMode relies on this.
    if (net->dns_addr[0] != 0) {
        char* line = env[n++];
        std::snprintf(line, kPfEnvWidth, "new_domain_name_servers=");
        size_t at = std::strlen(line);
        bool first = true;
        for (uint32_t dns : net->dns_addr)
            if (dns != 0) {
                appendAddress(line + at, kPfEnvWidth - at, dns, first);
                // Cleared after the first address written, so blanks stand only between addresses:
                // A, 0, B gives "A B".
                first = false;
            }
    }
    return n;
}

int runDhcpScriptDeconfigure(PfRun* run, const char* iface) { return runScript(run, nullptr, iface); }

int runDhcpScript(PfRun* run, const NetworkSettings* net, const char* iface) {
    return runScript(run, net, iface);
}

// Writes to the switch only when its state differs from the setting. By the tests below, a nonzero
// gEnableGARP asks for GARP off and 0 asks for it on.
void setGarpMode(PfRun* run) {
    auto sccp = std::make_unique<SCCPSettings>();
    if (!run->ops->getSCCP(run->ops->user, sccp.get())) {
        pfLog(run, LOG_ERR, "Unable to get the SCCP settings\n");
        return;
    }
    // The read is given 256 characters and the extra one takes the terminator at text[n].
    char text[257] = {};
    int n = run->ops->garpRead(run->ops->user, text, 256);
    if (n < 0) {
        pfLog(run, LOG_ERR, "Varlo GARP is not compiled into kernel");
        return;
    }
    text[n] = '\0';
    size_t len = std::strlen(text);
    // Line ends must go before the comparison, or "disabled" followed by a newline would count as
    // enabled.
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
        text[--len] = '\0';
    const bool disabled = strcasecmp(text, "disabled") == 0;
    if (!disabled && sccp->gEnableGARP != 0) {
        pfLog(run, LOG_INFO, "Disabling GARP");
        if (run->ops->garpWrite(run->ops->user, "disable") != 0)
            pfLog(run, LOG_ERR, "Unable to disable garp");
        return;
    }
    // The switch already stands as wanted, so the interface is left alone.
    if (!disabled || sccp->gEnableGARP != 0)
        return;
    pfLog(run, LOG_INFO, "Enabling GARP");
    if (run->ops->garpWrite(run->ops->user, "enable") != 0)
        pfLog(run, LOG_ERR, "Unable to enable garp");
    // The deconfigure run comes first, so that the second run sets up the interface from a clean
    // state.
    runDhcpScriptDeconfigure(run, "tiwlan0");
    NetworkSettings net{};
    if (run->ops->getNetwork(run->ops->user, &net) != 0) {
        pfLog(run, LOG_ERR, "Unable to get network settings");
        return;
    }
    // With the addresses cleared, pfDhcpEnvironment leaves out the new_domain_name_servers row, so
    // the script gets no DNS servers from here.
    std::memset(net.dns_addr, 0, sizeof net.dns_addr);
    runDhcpScript(run, &net, "tiwlan0");
}

// old is the list from before the downloads; the current one is read here. Returns -1 only if that
// first read fails; an installation that fails is logged and the next entry follows.
int installServices(PfRun* run, const ServicesSettings* old) {
    auto list = std::make_unique<ServicesSettings>();
    if (!run->ops->getServices(run->ops->user, list.get())) {
        pfLog(run, LOG_ERR, "Error reading Services settings");
        return -1;
    }
    for (uint32_t i = 0; i < countOf(list.get()); ++i) {
        const ServiceEntry& e = list->services[i];
        if (e.category != 1)
            continue;
        // The position in the stored list, by which updateServiceId and installMidlet are told
        // which entry is meant.
        const int index = static_cast<int>(i);
        const char* id = installedId(run, old, e);
        // An entry without a version goes on to the installer even if its suite was found, since
        // nothing shows whether it is up to date.
        if (id && e.version[0] != '\0') {
            pfLog(run, LOG_INFO, "Java Service %.254s ( url=%.254s ) is already installed", e.name, e.url);
            // The new entry takes over the old id. Without it the removal pass below would find
            // the old id nowhere in the list and uninstall a suite still in use.
            run->ops->updateServiceId(run->ops->user, index, IdText(id).text);
            continue;
        }
        pfLog(run, LOG_INFO, "Installing/Updating Java Midlet %.254s ( url=%.254s )", e.name, e.url);
        const char* prev = previousId(old, e);
        pfLog(run, LOG_INFO, "getSuiteIDOfServiceIfInstalled service id from previous installation is %.254s",
              prev);
        // Stored before the fork, so an entry keeps its link to the earlier suite even if the
        // installation fails. An empty id is written when there was none.
        run->ops->updateServiceId(run->ops->user, index, IdText(prev).text);
        pid_t pid = fork();
        if (pid < 0) {
            pfLog(run, LOG_ERR, "fork: %s", std::strerror(errno));
            continue;
        }
        if (pid == 0) {
            run->ops->statusPrompt(run->ops->user, PF_PHRASE_DOWNLOADING_MIDLETS);
            // The installer's result becomes the exit code, which waitInstaller takes as success
            // when it is 0. The mask keeps the low eight bits that an exit code can hold: -1
            // becomes 255.
            _exit(run->ops->installMidlet(run->ops->user, index, e.url, e.vendor, e.version) & 0xFF);
        }
        waitInstaller(run, pid, e.name);
    }
    // Ids were changed in the store, not in this copy, so the list is read again before ids are
    // compared. If that fails, nothing is uninstalled.
    if (!run->ops->getServices(run->ops->user, list.get())) {
        pfLog(run, LOG_ERR, "Error reading Services settings");
    } else {
        pfLog(run, LOG_INFO, "Trying to unsinstall unsubscribed Midlet suite if any...");
        for (uint32_t j = 0; j < countOf(old); ++j) {
            const ServiceEntry& o = old->services[j];
            bool kept = false;
            // A suite stays if its id is found in any current entry, whatever its name or
            // position.
            for (uint32_t i = 0; i < countOf(list.get()) && !kept; ++i)
                kept = same(list->services[i].id, o.id);
            if (kept)
                continue;
            pfLog(run, LOG_INFO, "Uninstalling  Midle suitet %.254s, suite ID=%.254s", o.name, o.id);
            // An old entry without an id has no suite to remove.
            if (o.id[0] != '\0')
                run->ops->uninstallMidlet(run->ops->user, IdText(o.id).text);
        }
        pfLog(run, LOG_INFO, "Unsubscribed Midlet suite removal done");
    }
    // Takes away the download prompt that an installer child may have put up.
    run->ops->statusPrompt(run->ops->user, PF_PHRASE_BLANK);
    return 0;
}
