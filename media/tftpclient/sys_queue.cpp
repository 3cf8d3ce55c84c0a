// The system's named message queues and the DHCP lease query on two of them.
#include "tftp_client.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <syslog.h>
#include <unistd.h>

// A name's position is the queue's index and also picks its key letter ('a' + index), so
// reordering the table moves queues to other keys: entry 5, TFTP_MESSAGE_QUE, has the letter 'f'.
const char* const SystemQueueName[kSysQueueCount] = {
    "DHCP_PROC_MESSAGE_QUE", "DHCP_GET_MESSAGE_QUE", "DHCP_RET_MESSAGE_QUE",
    "CLRTFTP_RET_MESSAGE_QUE", "INETD_MESSAGE_QUE", "TFTP_MESSAGE_QUE",
    "TFTP_RSP_QUE", "XNP_RSP_QUE", "XNP_MESSAGE_QUE",
    "DNS_PROC_MESSAGE_QUE", "DNS_QUERY_MESSAGE_QUE", "PING_RSP_QUE",
};

namespace {

// ftok() builds the key from the file at this path and the letter, so processes that share a queue
// must use the same path.
constexpr const char* kKeyPath = "/tmp";

// Replies are typed with the caller's pid: two threads of one process asking
// at once would each take either reply.
constinit std::mutex gLeaseLock;

bool validIndex(int index) { return index >= 0 && index < kSysQueueCount; }

const char* nameOf(const char* caller) { return caller ? caller : "?"; }

// 0 and the id, or the errno value; `create` adds IPC_CREAT with mode 0600.
int queueGet(const char* caller, int index, int* id, bool create) {
    if (!validIndex(index) || !id)
        return EINVAL;
    const char* q = SystemQueueName[index];
    const key_t key = ftok(kKeyPath, 'a' + index);
    if (key == static_cast<key_t>(-1)) {
        // errno is kept before syslog() runs, as that call may change it.
        const int e = errno;
        syslog(LOG_ERR, "%s():ftok(%s) failed : %m \n", nameOf(caller), q);
        return e;
    }
    // Without IPC_EXCL, creating a queue that already exists just opens it, and the mode 0600 then
    // has no effect. A plain open of a queue that is not there gives ENOENT. The caller's id is
    // written only on success.
    const int r = msgget(key, create ? IPC_CREAT | 0600 : 0);
    if (r < 0) {
        const int e = errno;
        if (create)
            syslog(LOG_ERR,
                   "%s():msgget(%s_key=%0x, IPC_CREAT):failed due to the following reason %m.",
                   nameOf(caller), q, static_cast<unsigned>(key));
        else
            syslog(LOG_ERR, "%s():msgget(%s_key=%0x):failed due to the following reason %m.",
                   nameOf(caller), q, static_cast<unsigned>(key));
        return e;
    }
    *id = r;
    return 0;
}

}  // namespace

key_t sysQueueKey(int index) {
    if (!validIndex(index)) {
        errno = EINVAL;
        return static_cast<key_t>(-1);
    }
    return ftok(kKeyPath, 'a' + index);
}

int sysQueueCreate(const char* caller, int index, int* id) {
    return queueGet(caller, index, id, true);
}

int sysQueueOpen(const char* caller, int index, int* id) {
    return queueGet(caller, index, id, false);
}

// Removal goes by id, so the queue is looked up first, without creating it. Messages still on it
// are lost, and a process blocked on it wakes with EIDRM.
int destroyIPCID(const char* caller, int index) {
    int id = -1;
    int e = queueGet(caller, index, &id, false);
    if (e != 0) {
        syslog(LOG_ERR, "%s():destroyIPCID(%s): Couldn't retrieve the associated msgid",
               nameOf(caller), validIndex(index) ? SystemQueueName[index] : "?");
        return e;
    }
    if (msgctl(id, IPC_RMID, nullptr) < 0) {
        e = errno;
        syslog(LOG_ERR, "%s():Removing msgid=%d failed\n", nameOf(caller), id);
        return e;
    }
    return 0;
}

int getdhcpinfo(void* buffer) {
    if (!buffer)
        return EINVAL;
    std::lock_guard<std::mutex> serial(gLeaseLock);
    int replyQ = -1;
    // The reply queue is made before the query goes out, so the peer finds it when it answers.
    int e = sysQueueCreate("getdhcpinfo", DHCP_GET_MESSAGE_QUE, &replyQ);
    if (e != 0) {
        syslog(LOG_ERR, "getdhcpinfo: DHCP_GET_MESSAGE_QUE failed");
        return e;
    }
    int inetdQ = -1;
    e = sysQueueOpen("getdhcpinfo", INETD_MESSAGE_QUE, &inetdQ);
    if (e != 0)
        return e;
    const pid_t pid = getpid();
    DhcpQueryMsg rq{};
    // A message type must be above zero, which a pid is; the reply is fetched below by the same
    // number.
    rq.mtype = pid;
    rq.cmd = kDhcpCmdGetLease;
    rq.pid = static_cast<uint32_t>(pid);
    syslog(LOG_DEBUG, "msgsnd(inetdMsgQue=%d, mtype=%ld, cmd=%d, size=%d)", inetdQ, rq.mtype,
           static_cast<int>(rq.cmd), static_cast<int>(kDhcpQueryBody));
    while (msgsnd(inetdQ, &rq, kDhcpQueryBody, 0) < 0) {
        if (errno != EINTR)
            return errno;
    }
    DhcpLeaseMsg rep{};
    for (;;) {
        // A positive type takes the first message of that type and leaves the others on the queue.
        // A message longer than the lease fails with E2BIG; a shorter one is returned with its
        // smaller length.
        const ssize_t n = msgrcv(replyQ, &rep, kDhcpLeaseLen, pid, 0);
        if (n == static_cast<ssize_t>(kDhcpLeaseLen))
            break;
        if (n >= 0)
            return EBADMSG;  // a short lease is no lease
        if (errno != EINTR)
            return errno;
    }
    // The caller's buffer must hold kDhcpLeaseLen bytes and is written only once a full lease has
    // arrived.
    memcpy(buffer, rep.lease, kDhcpLeaseLen);
    return 0;
}
