// syslogrc: the start scripts' part in logging, which the handset's own
// programs leave outside: once prefsd and relayd are up it tells logwarden
// that the configuration and event manager came up (SIGUSR2), and on every
// syslog-settings event (class 64, sub-id 7) that the settings changed
// (SIGHUP). logwarden's pid is in "/var/run/logkeep.pid".
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "cfg_record.h"
#include "mosk_cfg.h"
#include "mosk_event.h"

namespace {

constexpr const char* kPidFile = "/var/run/logkeep.pid";
volatile sig_atomic_t gStop = 0;

pid_t logwardenPid() {
    std::ifstream f(kPidFile);
    long pid = 0;
    if (!(f >> pid) || pid <= 1)
        return 0;
    return static_cast<pid_t>(pid);
}

bool relaydUp() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, RELAYD_SOCKET_PATH, sizeof a.sun_path - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

bool prefsdUp() {
    SyslogSettings s{};
    return getSyslogSettings(&s) != 0;
}

int onEvent(const EventRecord* r) {
    if (r->count >= 1 && r->data[0] == CONFIG_SYSLOG_EVENT) {
        if (pid_t p = logwardenPid()) {
            syslog(LOG_INFO, "syslog settings changed: SIGHUP to logwarden %d", static_cast<int>(p));
            kill(p, SIGHUP);
        }
    }
    return 0;
}

void onStop(int) { gStop = 1; }

}  // namespace

int main() {
    openlog("syslogrc", 0, LOG_DAEMON);
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    // Up to a minute for the two services, as a start script would wait.
    int tries = 0;
    while (!gStop && !(prefsdUp() && relaydUp() && logwardenPid())) {
        if (++tries > 600) {
            syslog(LOG_ERR, "prefsd, relayd or logwarden not up after 60 s");
            return 1;
        }
        usleep(100'000);
    }
    if (gStop)
        return 0;
    if (subscribeToEventManager(RELAYD_EVENT_CONFIG_MGR, onEvent) != 0) {
        syslog(LOG_ERR, "cannot subscribe to relayd");
        return 1;
    }
    pid_t p = logwardenPid();
    syslog(LOG_INFO, "prefsd and relayd are up: SIGUSR2 to logwarden %d", static_cast<int>(p));
    kill(p, SIGUSR2);
    while (!gStop)
        pause();
    unsubscribeFromEventManager(onEvent);
    return 0;
}
