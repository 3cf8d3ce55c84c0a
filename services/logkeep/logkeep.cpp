// logkeep: the system log daemon on "/dev/log" (started by logwarden).
#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lk_core.h"

namespace {

constexpr const char* kDevLog = "/dev/log";

// volatile sig_atomic_t is what a signal handler may portably write while the main loop reads it.
volatile sig_atomic_t gStop = 0;

struct Daemon {
    LkOptions opt;
    std::string host;
    std::string device;
    LkFile file;
    LkShmRing ring;
    bool haveRing = false;
    int remoteFd = -1;
    sockaddr_in remoteAddr{};
    bool remoteResolved = false;
};

Daemon gD;  // owned by the one thread; the signal handler only sets gStop

// Call it before anything changes errno, because the log entry ends with that error's text. It
// skips stopNow, so the socket path and the ring stay behind.
[[noreturn]] void fatal(const char* what) {
    syslogErr_write("%s", what);
    std::exit(1);
}

void resolveRemote(Daemon& d) {
    addrinfo hints{};
    // Asking for IPv4 alone is what makes the cast of ai_addr to sockaddr_in valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(d.opt.remoteHost.c_str(), nullptr, &hints, &res) != 0 || !res) {
        std::fprintf(stderr, "logkeep: unknown host %s\n", d.opt.remoteHost.c_str());
        syslogErr_write("unknown host %s", d.opt.remoteHost.c_str());
        std::exit(1);
    }
    // Copied by value, since freeaddrinfo releases the result.
    d.remoteAddr = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
    d.remoteAddr.sin_port = htons(static_cast<uint16_t>(d.opt.remotePort));
    freeaddrinfo(res);
    d.remoteResolved = true;
}

// Does nothing when the socket exists. A failure is not fatal: logOne calls this again for the
// next message.
bool openRemote(Daemon& d) {
    if (d.remoteFd >= 0)
        return true;
    d.remoteFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (d.remoteFd < 0) {
        syslogErr_write("cannot create socket");
        return false;
    }
    return true;
}

void sendRemote(Daemon& d, const std::string& dgram) {
    unsigned wait = 1;
    for (;;) {
        ssize_t n = sendto(d.remoteFd, dgram.data(), dgram.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&d.remoteAddr), sizeof d.remoteAddr);
        // Only an interrupted send is repeated, and not once a stop is asked for; other errors
        // drop the datagram so that local logging goes on.
        if (n >= 0 || errno != EINTR || gStop)
            return;
        sleep(wait);
        // The pauses double from 1 second up to 64.
        if (wait < 64)
            wait *= 2;
    }
}

void writeLocal(Daemon& d, const std::string& line) {
    // With a ring attached the log file is not written at all.
    if (d.haveRing) {
        const char* what = nullptr;
        std::string msg = line;
        // In the ring the NUL ends a message, so the newline of the file format is removed.
        if (!msg.empty() && msg.back() == '\n')
            msg.pop_back();
        if (lk_ringWrite(d.ring, msg.c_str(), &what) != 0)
            fatal(what);
        return;
    }
    switch (lk_fileWrite(d.file, line)) {
    case LkWrite::Ok:
    // A fallback is not fatal, as the next line tries the file again.
    case LkWrite::Fallback:
        return;
    case LkWrite::WriteFailed:
        fatal("write()");
    case LkWrite::SyncFailed:
        fatal("fdatasync()");
    case LkWrite::ReopenFailed: {
        char what[300];
        std::snprintf(what, sizeof what, "device_open(%s)", d.file.path.c_str());
        fatal(what);
    }
    }
}

void logOne(Daemon& d, int pri, const char* raw) {
    // The sender's stamp is dropped for both targets; the local line gets the daemon's own time
    // and the datagram carries none.
    const char* text = lk_stripStamp(raw);
    std::string stamp = lk_stamp(lk_now());
    // The datagram goes out first, because writeLocal can end the process.
    if (d.opt.remote && openRemote(d))
        sendRemote(d, lk_remoteDatagram(pri, d.device, text));
    if (d.opt.local)
        writeLocal(d, lk_localLine(stamp, d.host, pri, text, d.opt.shortLines));
}

void onMessage(const LkMessage& m, void* ctx) {
    logOne(*static_cast<Daemon*>(ctx), m.pri, m.text.c_str());
}

void onStop(int) { gStop = 1; }

// Runs from the main loop, not from the signal handler, so it may use stdio and exit. Removing the
// ring discards the messages in it.
void stopNow(int sockFd) {
    if (sockFd >= 0)
        close(sockFd);
    unlink(kDevLog);
    std::printf("Exiting Logkeep!\n");
    std::fflush(stdout);
    if (gD.haveRing)
        lk_ringRemove(gD.ring);
    lk_fileClose(gD.file);
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    Daemon& d = gD;
    std::string err;
    // Parsed before any socket or file is touched; a bad command line exits with 2, while fatal
    // exits with 1.
    if (lk_parseOptions(argc, argv, d.opt, err) != 0) {
        std::fprintf(stderr, "logkeep: %s\n", err.c_str());
        std::fprintf(stderr,
                     "usage: logkeep [-n] [-m MIN] [-O FILE] [-s KB] [-S] [-b N] "
                     "[-R HOST[:PORT]] [-L] [-C[KB]]\n");
        return 2;
    }
    d.host = lk_hostName();
    // Files are created 0600 by their own open; a umask of 0 would leave the
    // error log world-writable.
    umask(022);
    d.file.path = d.opt.path;
    d.file.limitBytes = d.opt.rotateKb * 1024;
    d.file.files = d.opt.files;

    // sa_flags stays 0, without SA_RESTART, so a stop signal makes a blocking call return EINTR
    // and the loop gets back to gStop.
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
    signal(SIGHUP, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);

    // bind fails when the path exists, so a socket left by an earlier run must go first.
    unlink(kDevLog);
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        fatal("Couldn't get file descriptor for socket /dev/log");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, kDevLog, sizeof addr.sun_path - 1);
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
        fatal("Could not connect to socket /dev/log");
    // Every program logs here.
    if (chmod(kDevLog, 0666) < 0)
        fatal("Could not set permission on /dev/log");

    // The ring must be attached before the first logOne, or the opening lines would go to the file
    // instead.
    if (d.opt.ring) {
        const char* what = nullptr;
        if (lk_ringAttach(d.ring, d.opt.ringKb, kLkRingKey, &what) != 0)
            fatal(what);
        d.haveRing = true;
    }
    if (d.opt.remote) {
        resolveRemote(d);
        d.device = lk_deviceName();
        openRemote(d);
    }

    // Priority 46 is 5 * 8 + 6, "syslog.info". These lines take the same route as received
    // messages, with every target set up by now.
    logOne(d, 46, "logkeep started: BusyBox v1.00 (2005.04.27-18:24+0000)");
    char pidLine[32];
    std::snprintf(pidLine, sizeof pidLine, "logkeep-pid=%d", static_cast<int>(getpid()));
    logOne(d, 46, pidLine);

    // Started from the start list the parent is init, where SIGUSR1 is a request.
    pid_t parent = getppid();
    // By now the socket is bound and open to all senders, so programs can already log when the
    // parent gets the signal.
    if (parent > 1)
        kill(parent, SIGUSR1);

    // lk_intake steps its position one past the received bytes; the extra byte keeps that pointer
    // valid after a full 1,024-byte receive.
    char buf[kLkRecvMax + 1];
    for (;;) {
        if (gStop)
            stopNow(sock);
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(sock, &rd);
        int r = select(sock + 1, &rd, nullptr, nullptr, nullptr);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            fatal("select error");
        }
        // The kernel discards what a datagram holds beyond kLkRecvMax, so the rest does not appear
        // in the next receive.
        ssize_t n = recv(sock, buf, kLkRecvMax, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            fatal("recv(): error");
        }
        // An empty datagram gives n = 0 and no callback.
        lk_intake(buf, static_cast<size_t>(n), onMessage, &d);
    }
}
