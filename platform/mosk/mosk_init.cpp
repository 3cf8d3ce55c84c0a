// Init requests: InitMsg records on init's System V queue, SIGUSR1 to init.
#include "mosk_init.h"

#include "devio.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The machine's first PID namespace: a process there must never signal pid 1.
constexpr char kInitialPidNs[] = "pid:[4026531836]";
constexpr char kCookieNode[] = "/proc/velk_cookie";
// Counts all calls of msgsnd, the first included: failures 1 and 2 are retried and the third is
// final.
constexpr int kSendTries = 3;
constexpr useconds_t kRetryDelayUs = 15;

// Guards gQueueId, which is -1 while not attached. It is not held during msgsnd, which can block
// on a full queue.
std::mutex gQueueLock;
int gQueueId = -1;

// Clears the id only if it is still the one that failed; another thread may have attached to a new
// queue in the meantime.
void forgetQueue(int id) {
    std::lock_guard<std::mutex> lock(gQueueLock);
    if (gQueueId == id)
        gQueueId = -1;
}

int currentQueue() {
    std::lock_guard<std::mutex> lock(gQueueLock);
    return gQueueId;
}

int sendPid(long mtype, int32_t action) {
    int32_t pid = static_cast<int32_t>(getpid());
    return sendInitCmd(mtype, action, static_cast<int32_t>(sizeof pid), &pid);
}

}  // namespace

extern "C" {

// Both conditions must hold: a PID namespace other than the initial one, and the mark present as a
// regular file. lstat does not follow a symbolic link, so a link does not count. If the namespace
// cannot be read, the answer is false.
bool initInDeviceSandbox() {
    char link[64] = {};
    ssize_t n = readlink("/proc/self/ns/pid", link, sizeof link - 1);
    if (n <= 0)
        return false;
    if (std::strcmp(link, kInitialPidNs) == 0)
        return false;
    struct stat st {};
    return lstat(INIT_SANDBOX_MARK, &st) == 0 && S_ISREG(st.st_mode);
}

int sendSignalToInit(int sig) {
    if (!initInDeviceSandbox()) {
        syslog(LOG_ERR, "not signalling process 1 outside a device sandbox");
        // Set after the log call, which may itself change errno; sendInitCmd returns this value to
        // its caller.
        errno = EPERM;
        return -1;
    }
    return kill(1, sig);
}

// Attaches once and keeps the id; later calls return 0 at once. A failure returns the positive
// errno and leaves the id at -1, so the next call tries again.
int init_clnt() {
    std::lock_guard<std::mutex> lock(gQueueLock);
    if (gQueueId >= 0)
        return 0;
    key_t key = ftok(INIT_MSGQ_PATH, 0);
    if (key == -1) {
        int err = errno;
        syslog(LOG_ERR, "init_clnt: ftok(%s) failed, errno %d\n\r", INIT_MSGQ_PATH, err);
        return err;
    }
    // Without IPC_CREAT this only finds an existing queue; if there is none yet, it fails with
    // ENOENT.
    int id = msgget(key, 0);
    if (id < 0) {
        int err = errno;
        syslog(LOG_ERR, "init_clnt: msgget failed, msqkey<%s>, errno %d\n\r", INIT_MSGQ_PATH, err);
        return err;
    }
    gQueueId = id;
    syslog(LOG_DEBUG, "init_clnt: msqkey <%s> initmsqid<%d>\n\r", INIT_MSGQ_PATH, id);
    return 0;
}

// Queues one record and, for INIT_MTYPE_SIGNAL, then wakes init. Returns 0, a positive errno from
// the system calls or the sandbox check, -1 for data that is too long, or -2 for a negative length
// or missing data.
int sendInitCmd(long mtype, int32_t action, int32_t length, const void* data) {
    int ret = init_clnt();
    if (ret != 0) {
        syslog(LOG_ERR, "Initialization Init event sub system  failed( ret=%d)\n", ret);
        return ret;
    }
    if (length > INIT_MSG_DATA_MAX) {
        syslog(LOG_ERR, "(sendInitCmd Event) data too big len=%d\n", length);
        return -1;
    }
    if (length < 0 || (length > 0 && data == nullptr)) {
        syslog(LOG_ERR, "(sendInitCmd Event) invalid arg\n");
        return -2;
    }
    // Refuse before queuing, so that a request that cannot be signalled is
    // not left half-sent.
    if (mtype == INIT_MTYPE_SIGNAL && !initInDeviceSandbox()) {
        syslog(LOG_ERR, "not signalling process 1 outside a device sandbox");
        return EPERM;
    }

    // The body is sent at its full fixed size whatever the length, so zeroing it keeps stray stack
    // bytes out of the queue.
    InitMsg msg{};
    msg.mtype = mtype;
    msg.action = action;
    msg.length = length;
    if (length > 0)
        std::memcpy(msg.data, data, static_cast<size_t>(length));

    // Another thread may have forgotten the queue since init_clnt. The id is then -1, msgsnd fails
    // with EINVAL, and the next call attaches again.
    int id = currentQueue();
    for (int tries = 1;; ++tries) {
        if (msgsnd(id, &msg, INIT_MSG_BODY, 0) == 0)
            break;
        int err = errno;
        // With no IPC_NOWAIT a full queue blocks, and msgsnd is not restarted after a signal
        // handler has run, so an interrupted wait is retried here.
        if ((err == EAGAIN || err == EINTR) && tries < kSendTries) {
            usleep(kRetryDelayUs);
            continue;
        }
        syslog(LOG_ERR, "sendInitCmd:msgsnd failed,errno %d\n\r", err);
        // The queue went away (init restarted): attach afresh next time.
        if (err == EIDRM || err == EINVAL)
            forgetQueue(id);
        return err;
    }

    // The signal comes after the message so that init finds the record when it wakes. If
    // signalling fails, the error is returned but the record stays queued.
    if (mtype == INIT_MTYPE_SIGNAL) {
        syslog(LOG_DEBUG, "sendInitCmd :sending SIGUSR1 to init\n\r");
        if (sendSignalToInit(SIGUSR1) != 0)
            return errno;
    }
    return 0;
}

int initWriteBootLoaderAction(int action) {
    // The cookie node belongs to the board: reached through device access.
    char text[32];
    // For action 2 this writes "bl_action 2", and the write counts as done only if devio_writeText
    // returns that same length, 11.
    int n = std::snprintf(text, sizeof text, "bl_action %d", action);
    return devio_writeText(kCookieNode, text) == n ? 0 : -1;
}

// Queued without a signal, so it does not depend on the sandbox check as the INIT_MTYPE_SIGNAL
// requests do.
int SendPowerOnKeyEventToInit() {
    syslog(LOG_ERR, "SendPowerOnKeyEventToInit.....\n");
    int ret = sendInitCmd(INIT_MTYPE_NOSIGNAL, INIT_POWERON, 0, nullptr);
    if (ret != 0)
        syslog(LOG_ERR, "sending cmd to init failed( ret=%d)\n", ret);
    return ret;
}

int SendPowerDownKeyEventToInit() {
    syslog(LOG_ERR, "SendPowerDownKeyEventToInit.....\n");
    int ret = sendInitCmd(INIT_MTYPE_SIGNAL, INIT_POWERDOWN, 0, nullptr);
    if (ret != 0)
        syslog(LOG_ERR, "sending cmd to init failed( ret=%d)\n", ret);
    return ret;
}

int SendNetworkEventToInit(const char* ifname, int state) {
    if (ifname == nullptr || ifname[0] == '\0') {
        syslog(LOG_ERR, "Invalid interface name\n");
        return 22;
    }
    syslog(LOG_DEBUG, "SendNetworkEventToInit ifname=%s, network st=%d\n", ifname, state);
    InitNetworkData d{};
    std::strncpy(d.ifname, ifname, INIT_IFNAME_MAX);
    d.pid = static_cast<int32_t>(getpid());
    // Only state 1 means up; any other value is sent as down. Down also signals init, so it can
    // fail with EPERM where up would succeed.
    int ret = state == 1
                  ? sendInitCmd(INIT_MTYPE_NOSIGNAL, INIT_NETWORKUP, sizeof d, &d)
                  : sendInitCmd(INIT_MTYPE_SIGNAL, INIT_NETWORKDOWN, sizeof d, &d);
    if (ret != 0)
        syslog(LOG_ERR, "sending cmd to init failed( ret=%d)\n", ret);
    return ret;
}

int SendResetEventToInit() {
    syslog(LOG_ERR, "******Sending Reset  event to Init*****\n");
    int ret = sendPid(INIT_MTYPE_SIGNAL, INIT_RESET);
    if (ret != 0)
        syslog(LOG_ERR, "sending cmd to init failed( ret=%d)\n", ret);
    return ret;
}

int SendShutdownEventToInit() {
    syslog(LOG_ERR, "*****Process [pid=%d] Sending shutdown event to Init*****\n", getpid());
    // The boot loader must see action 2 at the next start; a node that cannot
    // be written does not hold the shutdown back.
    (void)initWriteBootLoaderAction(2);
    int ret = sendPid(INIT_MTYPE_SIGNAL, INIT_SHUTDOWN);
    if (ret != 0)
        syslog(LOG_ERR, "sending Shutdown cmd to init failed( ret=%d)\n", ret);
    return ret;
}

// Queues the same INIT_SHUTDOWN action as SendShutdownEventToInit; the difference is that no boot
// loader action is written first.
int SendRestartEventToInit() {
    syslog(LOG_ERR, "******Sending Restart event to Init*****\n");
    int ret = sendPid(INIT_MTYPE_SIGNAL, INIT_SHUTDOWN);
    if (ret != 0)
        syslog(LOG_ERR, "sending Restart  cmd to init failed( ret=%d)\n", ret);
    return ret;
}

// Unlike the other senders, it folds every failure into -4; the underlying code appears only in
// the log.
int SendUpgradeEventToInit() {
    syslog(LOG_DEBUG, "SendUpgradeEventToInit.....\n");
    syslog(LOG_DEBUG, "SendUpgradeEventToInit.(pid=%d)....\n", getpid());
    int ret = sendPid(INIT_MTYPE_SIGNAL, INIT_UPGRADING);
    if (ret != 0) {
        syslog(LOG_ERR, "sending cmd to init failed( ret=%d)\n", ret);
        return -4;
    }
    return 0;
}

// The flag is passed on unchanged as the record's data; 0 is also logged as a disconnect.
int SendBatteryChargingUpdateEventToInit(int flag) {
    if (flag == 0)
        syslog(LOG_ALERT, "******Sending  Charging disconnect event to Init*****\n");
    syslog(LOG_DEBUG, "SendBatteryChargingUpdateEventToInit(%d)\n", flag);
    int32_t word = flag;
    int ret = sendInitCmd(INIT_MTYPE_NOSIGNAL, INIT_CHARGING_UPDATE, sizeof word, &word);
    if (ret != 0)
        syslog(LOG_ERR, "sending cmd to init failed( ret=%d)\n", ret);
    return ret;
}

}  // extern "C"
