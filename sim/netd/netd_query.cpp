/*
 * A worker thread waits on netd's message queue, drops messages that are too short or carry
 * another command, and answers the rest with a network record fetched for that one query. Each
 * reply goes to a second queue under the message type the asker sent. The starter and the thread
 * share one heap object, filled in before the thread begins and freed after it is joined. Removing
 * the queue is what ends the thread, so stopping must remove, join and delete in that order.
 */
#include "netd_query.h"

#include <cerrno>
#include <cstring>
#include <sys/msg.h>
#include <syslog.h>
#include <thread>

#include "mosk_status.h"
#include "tftp_client.h"

struct NetdQuery {
    int queue = -1;
    int (*lease)(NetworkSettings*) = nullptr;
    std::thread thread;
};

namespace {

static_assert(sizeof(NetworkSettings) == kDhcpLeaseLen);

void answer(const NetdQuery& q, const DhcpQueryMsg& m) {
    DhcpLeaseMsg rep{};
    rep.mtype = m.mtype;
    NetworkSettings rec{};
    if (q.lease(&rec) != 0)
        syslog(LOG_WARNING, "lease query of %ld: no network record, answered empty", m.mtype);
    memcpy(rep.lease, &rec, sizeof rec);
    int replyQ = -1;
    if (sysQueueOpen("netd", DHCP_GET_MESSAGE_QUE, &replyQ) != 0)
        return;
    // An asker that stopped reading never holds up netd.
    if (msgsnd(replyQ, &rep, kDhcpLeaseLen, IPC_NOWAIT) < 0)
        syslog(LOG_WARNING, "lease query of %ld not answered: %m", m.mtype);
}

void serve(NetdQuery* q) {
    for (;;) {
        DhcpQueryMsg m{};
        // Type 0 takes the oldest message, whatever its type. MSG_NOERROR cuts an overlong one to
        // kDhcpQueryBody; without it msgrcv would fail with E2BIG, and the error path below would
        // end the thread.
        const ssize_t n = msgrcv(q->queue, &m, kDhcpQueryBody, 0, MSG_NOERROR);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // EIDRM means the queue was removed during the wait, EINVAL that it was gone before
            // the call: both are the normal end after netdQuery_stop.
            if (errno != EIDRM && errno != EINVAL)
                syslog(LOG_ERR, "INETD_MESSAGE_QUE: %m");
            return;
        }
        if (n != static_cast<ssize_t>(kDhcpQueryBody)) {
            syslog(LOG_WARNING, "lease query of %ld dropped: %zd bytes", m.mtype, n);
            continue;
        }
        if (m.cmd != kDhcpCmdGetLease) {
            syslog(LOG_WARNING, "lease query of %ld: unknown command %u", m.mtype, m.cmd);
            continue;
        }
        answer(*q, m);
    }
}

}  // namespace

NetdQuery* netdQuery_start(int (*lease)(NetworkSettings* out)) {
    auto* q = new NetdQuery;
    q->lease = lease;
    if (sysQueueCreate("netd", INETD_MESSAGE_QUE, &q->queue) != 0) {
        delete q;
        return nullptr;
    }
    q->thread = std::thread(serve, q);
    return q;
}

void netdQuery_stop(NetdQuery* q) {
    if (!q)
        return;
    if (msgctl(q->queue, IPC_RMID, nullptr) < 0)
        syslog(LOG_ERR, "INETD_MESSAGE_QUE not removed: %m");
    q->thread.join();
    delete q;
}
