/*
 * Sends file requests to the TFTP daemon over a Unix datagram socket and, if asked, waits for the
 * status. A call builds its own socket path from the local folder and the pid, binds it, connects
 * to the daemon's path, sends one fixed-size request and removes the socket file again on the way
 * out. The two paths are shared by the whole process and can be replaced through
 * tftpClient_setPaths(). A mutex spans the whole exchange, so a call that waits for its status
 * holds back the other threads' requests.
 */
#include "tftp_client.h"

#include "mosk_pathslot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Indexed by the status in a reply, so the order is part of the protocol; a new text belongs at
// the end, and the upper limit of 23 used for logging has to grow with it.
const char* const kErrTexts[] = {
    "No Error",
    "See Enclosed text",
    "File not found",
    "Access violation",
    "Server has problem",
    "Illegal TFTP operation",
    "Unknown transfer ID",
    "File already exists",
    "No such user",
    "Incomplete list of arguements passed to tftp",
    "Kernel error",
    "Exceeded Max number of retries",
    "Exceeded max time waiting for a status return",
    "Attempt to fork tftp process failed",
    "Data block received from the TFTP server was too short",
    "Problem writing the file - see errno for more detail",
    "Data block received from the TFTP server was too long",
    "Don't have a server",
    "None of our TFTP servers were found in the CTL list",
    "Signed file was requested and TFTP'd, but file authentication failed",
    "Signed file was requested, but a secure server could not be found",
    "Tftp request was made, but the network is down",
    "DNS name for this server could not be resolved",
    "DNS Server Name is provided: Either failed to resolve the name or the Server is down",
};

// Requests may run on threads that outlive the exit of the process.
constinit MoskPathSlot gLocalDir{kTftpClientLocalDir};
constinit MoskPathSlot gDaemonPath{kTftpClientSockPath};

// Every call of a process binds the same "<dir>/<pid>": two at once would
// take each other's replies, so they run one after the other.
constinit std::mutex gCallLock;

// Refuses a path that would leave no room for the terminator. The length covers the family, the
// path and its terminator, not the whole structure: a path of 10 characters counts as 11 bytes
// after the offset of sun_path.
bool fillAddr(sockaddr_un& a, const char* path, socklen_t& len) {
    const size_t n = strlen(path);
    if (n >= sizeof a.sun_path)
        return false;
    a = {};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path, n);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    return true;
}

// Cuts a text that is too long and always terminates it. A null source leaves the field as it was,
// which is empty in a zeroed request.
void copyText(char* dst, size_t size, const char* src) {
    if (src)
        snprintf(dst, size, "%s", src);
}

}  // namespace

int tftpClient_setPaths(const char* localDir, const char* daemonPath) {
    // Both paths are checked before either is stored, so a refused call changes nothing.
    if (!moskPath_acceptable(localDir) || !moskPath_acceptable(daemonPath)) {
        errno = EINVAL;
        return -1;
    }
    moskPath_set(gLocalDir, localDir);
    moskPath_set(gDaemonPath, daemonPath);
    return 0;
}

const char* tftpErrorText(int status) {
    if (status < 0 || status >= static_cast<int>(sizeof kErrTexts / sizeof kErrTexts[0]))
        return nullptr;
    return kErrTexts[status];
}

int tftpClientBind(int sock, const char* path) {
    sockaddr_un a;
    socklen_t len = 0;
    if (!path || !fillAddr(a, path, len)) {
        errno = EINVAL;
        return -1;
    }
    // bind() fails with EADDRINUSE if the file exists, as it does when an earlier process with the
    // same pid ended without removing it.
    unlink(path);
    return bind(sock, reinterpret_cast<sockaddr*>(&a), len);
}

int tftpClientConnect(int sock, const char* path) {
    sockaddr_un a;
    socklen_t len = 0;
    if (!path || !fillAddr(a, path, len)) {
        errno = EINVAL;
        return -1;
    }
    // Connecting a datagram socket fixes the peer: send() needs no address, and datagrams from
    // other senders are not delivered. It fails at once if no socket is bound at the path.
    return connect(sock, reinterpret_cast<sockaddr*>(&a), len);
}

void tftpClientClose(int sock, const char* path) {
    if (sock > 0)
        close(sock);
    if (path)
        unlink(path);
}

// Returns 0 when the exchange worked, even if the daemon reports a failed download; that outcome
// is only in the status. Without a wait, 0 means just that the request was sent, and the status
// stays -1.
int GetFileUsingTFTPWithPriority(const char* remoteName, const char* localPath, int wait,
                                 int signedFile, int option, int priority, int* status) {
    std::lock_guard<std::mutex> serial(gCallLock);
    char dir[PATH_MAX];
    char daemon[PATH_MAX];
    moskPath_get(gLocalDir, dir);
    moskPath_get(gDaemonPath, daemon);
    char own[108];
    // The name is built once and kept here, so the file removed at the end is the one that was
    // bound, even if the paths are replaced meanwhile.
    const int ownLen = snprintf(own, sizeof own, "%s/%d", dir, static_cast<int>(getpid()));
    syslog(LOG_DEBUG, "GetFileUsingTFTPWithPriority(file=%s)", remoteName ? remoteName : "");
    // Set ahead of the first early return, so each failure leaves -1 behind.
    if (status)
        *status = -1;
    // snprintf() returns the length it needed, so 108 or more means that the path was cut.
    if (ownLen < 0 || ownLen >= static_cast<int>(sizeof own)) {
        syslog(LOG_ERR, "TFTP client socket folder %s too long", dir);
        return -1;
    }
    const int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (sock < 0)
        return -1;
    if (tftpClientBind(sock, own) < 0 || tftpClientConnect(sock, daemon) < 0) {
        tftpClientClose(sock, own);
        return -1;
    }
    // Zeroed, so no stack bytes reach the daemon in the unused ends of the names.
    TftpClientRequest rq{};
    rq.kind = kTftpKindGetFile;
    // The daemon answers only a set flag: any other non-zero wait would wait for ever.
    rq.wait = wait != 0 ? 1u : 0u;
    rq.option = static_cast<uint32_t>(option);
    rq.signedFile = static_cast<uint32_t>(signedFile);
    rq.priority = priority;
    copyText(rq.remoteName, sizeof rq.remoteName, remoteName);
    copyText(rq.localPath, sizeof rq.localPath, localPath);
    if (send(sock, &rq, sizeof rq, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof rq)) {
        syslog(LOG_ERR, "GetFileUsingTFTPWithPriority():send():failed:%m");
        tftpClientClose(sock, own);
        return -1;
    }
    if (wait) {
        TftpClientReply rep{};
        const ssize_t n = recv(sock, &rep, sizeof rep, 0);
        // The reply must reach at least to the end of its status field; what may follow it is not
        // needed.
        if (n < static_cast<ssize_t>(offsetof(TftpClientReply, status) + sizeof rep.status)) {
            // A short reply carries no status; it fails like a failed read.
            syslog(LOG_ERR, "GetFileUsingTFTPWithPriority():recv():failed:%m");
            tftpClientClose(sock, own);
            return -1;
        }
        if (rep.status == kTftpStatusDaemonExited) {
            syslog(LOG_CRIT, "GetFileUsingTFTPWithPriority(): tftpd exited, closing the channel");
            tftpClientClose(sock, own);
            return -1;
        }
        const int st = static_cast<int>(rep.status);
        if (status)
            *status = st;
        // These are the statuses that have an error text. 0 is success, and a number above 23 is
        // passed on without a log line, as tftpErrorText() has none for it.
        if (st >= 1 && st <= 23)
            syslog(LOG_ERR, "downloading %s failed: %s[%d]", remoteName ? remoteName : "",
                   tftpErrorText(st), st);
    }
    tftpClientClose(sock, own);
    return 0;
}

int GetFileUsingTFTP(const char* remoteName, const char* localPath, int wait, int signedFile,
                     int option, int* status) {
    // getpriority() can return -1 as a real priority, so only errno, cleared beforehand, tells a
    // failure. A failure gives priority 0.
    errno = 0;
    const int prio = getpriority(PRIO_PROCESS, 0);
    return GetFileUsingTFTPWithPriority(remoteName, localPath, wait, signedFile, option,
                                        errno ? 0 : prio, status);
}
