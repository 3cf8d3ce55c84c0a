// netd: the handset's network side ("/sbin/netd"). It registers with the
// WLAN library and follows its events: while the WLAN is up the DHCP client
// (udhcpc, running "/sbin/dhcpClient-script") holds a lease on the interface;
// when it goes down the client is stopped with SIGTERM and releases it. A
// selected network profile with static addressing starts no client: its
// addresses are applied the way a lease is. `wlanState` of the status record
// follows the WLAN. It answers the lease query (getdhcpinfo) with the network
// record.
//
//   netd [-r] [-i IFACE] [-c CLIENT]
//
// -r reports readiness to init with SIGCONT; CLIENT defaults to /sbin/udhcpc.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "airlink.h"
#include "mosk_cfg.h"
#include "mosk_init.h"
#include "mosk_status.h"
#include "netd_apply.h"
#include "netd_core.h"
#include "netd_lease.h"
#include "netd_query.h"

namespace {

constexpr const char* kScript = "/sbin/dhcpClient-script";

// The WLAN library's thread only writes the state here; the main loop owns the rest.
int gEventPipe[2] = {-1, -1};

void onWlanEvent(int state, int, const void*) {
    int32_t s = state;
    if (write(gEventPipe[1], &s, sizeof s) != static_cast<ssize_t>(sizeof s))
        syslog(LOG_ERR, "WLAN event %d lost", state);
}

int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Netd {
    std::string ifname = "tiwlan0";
    std::string client = "/sbin/udhcpc";
    NetdCore core;
    pid_t clientPid = -1;
    NetLease staticLease;
};

pid_t startClient(const Netd& d, const sigset_t& blocked) {
    // Foreground, broadcast replies, release on exit, options 66 and 150 asked for.
    std::vector<std::string> args = {d.client, "-f", "-S", "-B", "-R", "-i", d.ifname, "-s", kScript,
                                     "-O", "tftp", "-O", "150", "-t", "3", "-T", "2", "-A", "5"};
    pid_t pid = fork();
    if (pid == 0) {
        sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        syslog(LOG_ERR, "%s: %m", argv[0]);
        _exit(127);
    }
    if (pid < 0)
        syslog(LOG_ERR, "fork: %m");
    else
        syslog(LOG_INFO, "DHCP client %s started on %s (pid %d)", d.client.c_str(), d.ifname.c_str(), pid);
    return pid;
}

// Runs what the core decided; a client that cannot start is an exit at once.
void act(Netd& d, NetdActions a, const sigset_t& blocked) {
    for (int guard = 0; guard < 4; ++guard) {
        if (a.publishWlan) {
            if (!setWlanStateStatus(a.wlanState))
                syslog(LOG_ERR, "wlanState not written");
            // What the WLAN manager does on a link change: the profile in use, -1 while down
            // (its sub-id 15 event tells the link's subscribers).
            int profile = a.wlanState == -1 ? -1 : getSelectedProfileIndex();
            if (!setSelectedProfileStatus(a.wlanState == -1 ? -1 : (profile < 0 ? 0 : profile)))
                syslog(LOG_ERR, "selected profile not written");
        }
        if (a.applyStatic)
            netApply_up(d.ifname.c_str(), d.staticLease, NET_DHCP_DISABLED);
        if (a.clearStatic)
            netApply_down(d.ifname.c_str());
        if (a.termClient && d.clientPid > 0)
            kill(d.clientPid, SIGTERM);
        if (a.killClient && d.clientPid > 0)
            kill(d.clientPid, SIGKILL);
        if (!a.startClient)
            return;
        d.clientPid = startClient(d, blocked);
        if (d.clientPid > 0)
            return;
        a = netdCore_clientExited(d.core, nowMs());
    }
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: netd [-r] [-i IFACE] [-c CLIENT]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Netd d;
    bool ready = false;
    int opt;
    while ((opt = getopt(argc, argv, "ri:c:")) != -1) {
        if (opt == 'r')
            ready = true;
        else if (opt == 'i' && netLease_validIfname(optarg))
            d.ifname = optarg;
        else if (opt == 'c' && optarg[0] == '/')
            d.client = optarg;
        else
            usage();
    }
    if (optind != argc)
        usage();
    openlog("netd", LOG_PID, LOG_DAEMON);

    sigset_t blocked;
    sigemptyset(&blocked);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&blocked, s);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    int sfd = signalfd(-1, &blocked, SFD_CLOEXEC);
    if (sfd < 0 || pipe2(gEventPipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        syslog(LOG_ERR, "netd cannot start: %m");
        return 1;
    }

    NetworkProfile profile{};
    bool staticMode = false;
    if (getSelectedNetworkProfile(&profile) && profile.useStaticDhcp == 1) {
        NetNotes notes;
        staticMode = netLease_fromProfile(profile, d.staticLease, notes) == 0;
        for (const std::string& n : notes)
            syslog(LOG_WARNING, "%s", n.c_str());
        if (!staticMode)
            syslog(LOG_ERR, "static addressing without an address: DHCP is used");
    }
    syslog(LOG_INFO, "netd on %s: %s", d.ifname.c_str(), staticMode ? "static profile" : "DHCP");

    if (wlanAPI_init("netd") != 0)
        syslog(LOG_WARNING, "no WLAN model yet; registering when it comes");
    WlanSubscription sub{};
    sub.onEvent = onWlanEvent;
    if (wlanAPI_SubscribeEvents(&sub, 0) != 0 || wlanAPI_StartEventThread() != 0)
        syslog(LOG_WARNING, "WLAN events not subscribed yet");
    netdCore_init(d.core, nowMs(), staticMode);
    NetdQuery* query = netdQuery_start(getNetworkSettings);
    if (!query)
        syslog(LOG_ERR, "no INETD_MESSAGE_QUE: the lease query goes unanswered");
    if (ready && sendSignalToInit(SIGCONT) != 0)
        syslog(LOG_WARNING, "readiness not reported to init");

    for (;;) {
        int64_t next = netdCore_nextDeadline(d.core);
        int64_t now = nowMs();
        int timeout = next < 0 ? -1 : static_cast<int>(next > now ? next - now : 0);
        pollfd p[2] = {{sfd, POLLIN, 0}, {gEventPipe[0], POLLIN, 0}};
        if (poll(p, 2, timeout) < 0 && errno != EINTR) {
            syslog(LOG_ERR, "poll: %m");
            break;
        }
        now = nowMs();
        NetdActions a = netdCore_tick(d.core, now);
        act(d, a, blocked);
        if (p[1].revents & POLLIN) {
            int32_t state;
            while (read(gEventPipe[0], &state, sizeof state) == static_cast<ssize_t>(sizeof state)) {
                syslog(LOG_INFO, "WLAN state %d", state);
                act(d, netdCore_event(d.core, nowMs(), state), blocked);
            }
        }
        if (p[0].revents & POLLIN) {
            signalfd_siginfo si{};
            bool done = false;
            if (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                if (si.ssi_signo != SIGCHLD) {
                    a = netdCore_stop(d.core, nowMs());
                    act(d, a, blocked);
                    done = done || a.exit;
                }
                for (;;) {
                    int st = 0;
                    pid_t r = waitpid(-1, &st, WNOHANG);
                    if (r <= 0)
                        break;
                    if (r != d.clientPid)
                        continue;
                    syslog(LOG_INFO, "DHCP client ended (%s %d)", WIFEXITED(st) ? "status" : "signal",
                           WIFEXITED(st) ? WEXITSTATUS(st) : WTERMSIG(st));
                    d.clientPid = -1;
                    a = netdCore_clientExited(d.core, nowMs());
                    act(d, a, blocked);
                    done = done || a.exit;
                }
            }
            if (done)
                break;
        }
    }
    netdQuery_stop(query);
    wlanAPI_deinit();
    syslog(LOG_INFO, "netd stopped");
    return 0;
}
