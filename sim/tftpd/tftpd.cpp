// tftpd: the local TFTP daemon ("/sbin/tftpd", start-list line "wait /sbin/tftpd").
// It serves the TFTP client channel on "/var/tmp/tftpClientSock" and reads
// each file from the handset's TFTP server with RFC 1350.
//
//   tftpd [-t MS] [-n RETRIES] [-l SECONDS] [-m BYTES] [-w WORKERS] [-q QUEUE]
//         [-p PORT] [-d TEMPDIR] [-s SOCKET] [-a FOLDER]...
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

#include "mosk_init.h"
#include "sec_req_api.h"
#include "tftpd_srv.h"

namespace {

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: tftpd [-t MS] [-n RETRIES] [-l SECONDS] [-m BYTES] [-w WORKERS] "
                 "[-q QUEUE] [-p PORT] [-d TEMPDIR] [-s SOCKET] [-a FOLDER]...\n");
    std::exit(2);
}

// A whole number in [lo, hi], else the usage text.
long long number(const char* text, long long lo, long long hi) {
    char* end = nullptr;
    errno = 0;
    const long long v = strtoll(text, &end, 10);
    // Refuses an empty text, trailing characters as in "12x", and overflow, which strtoll reports
    // through errno.
    if (errno || end == text || *end || v < lo || v > hi)
        usage();
    return v;
}

// Shared by the temporary folder, the socket path and the allowed folders: each must start with
// '/' and stay under 100 characters.
const char* absolute(const char* text) {
    if (text[0] != '/' || strlen(text) >= 100)
        usage();
    return text;
}

}  // namespace

// Options first, then signals, then the server. The main thread afterwards only waits for a signal
// and stops the server in order.
int main(int argc, char** argv) {
    TftpdConfig cfg;
    bool ownFolders = false;
    int opt;
    while ((opt = getopt(argc, argv, "t:n:l:m:w:q:p:d:s:a:")) != -1) {
        switch (opt) {
        case 't': cfg.packetTimeoutMs = static_cast<int>(number(optarg, 10, 60000)); break;
        case 'n': cfg.retries = static_cast<int>(number(optarg, 0, 100)); break;
        case 'l': cfg.limitSec = static_cast<int>(number(optarg, 1, 86400)); break;
        case 'm': cfg.maxBytes = static_cast<uint64_t>(number(optarg, 1, 1ll << 40)); break;
        case 'w': cfg.workers = static_cast<int>(number(optarg, 1, 64)); break;
        case 'q': cfg.queue = static_cast<int>(number(optarg, 1, 1024)); break;
        case 'p': cfg.port = static_cast<uint16_t>(number(optarg, 1, 65535)); break;
        case 'd': cfg.tempDir = absolute(optarg); break;
        case 's': cfg.sockPath = absolute(optarg); break;
        case 'a':
            // The first -a drops the default folders and later ones add to the list, so "-a /etc
            // -a /var" allows exactly those two.
            if (!ownFolders)
                cfg.allowed.clear();
            ownFolders = true;
            cfg.allowed.emplace_back(absolute(optarg));
            break;
        default: usage();
        }
    }
    if (optind != argc)
        usage();
    openlog("tftpd", LOG_PID, LOG_DAEMON);
    secLog_setProgName("tftpd");

    sigset_t sigs;
    sigemptyset(&sigs);
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&sigs, s);
    // Blocked before the server starts, because new threads inherit the mask. An unblocked SIGTERM
    // would end the process by its default action instead of reaching signalfd.
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    // A write to a caller that has closed its socket then fails with EPIPE instead of killing the
    // daemon.
    signal(SIGPIPE, SIG_IGN);
    const int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);
    if (sfd < 0) {
        syslog(LOG_ERR, "tftpd cannot start: %m");
        return 1;
    }
    TftpdServer* srv = tftpdSrv_start(cfg, tftpd_defaultEnv());
    if (!srv) {
        syslog(LOG_ERR, "tftpd cannot listen on %s: %m", cfg.sockPath.c_str());
        return 1;
    }
    // Sent only after the server has started. A failure here is logged and the daemon serves on.
    if (sendSignalToInit(SIGCONT) != 0)
        syslog(LOG_WARNING, "readiness not reported to init");
    for (;;) {
        signalfd_siginfo si{};
        if (read(sfd, &si, sizeof si) != static_cast<ssize_t>(sizeof si)) {
            if (errno == EINTR)
                continue;
            syslog(LOG_ERR, "signalfd: %m");
            break;
        }
        // Read and dropped: SIGHUP neither stops the daemon nor reloads options.
        if (si.ssi_signo == SIGHUP)
            continue;
        syslog(LOG_INFO, "got signal %u, stopping", si.ssi_signo);
        break;
    }
    // Reached after a stop signal and also after a failed read of signalfd, so both ways out shut
    // the server down.
    const int answered = tftpdSrv_stop(srv);
    syslog(LOG_INFO, "tftpd exited: %d waiting callers answered", answered);
    closelog();
    return 0;
}
