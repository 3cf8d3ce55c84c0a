/*
 * Runs a receiver thread and a fixed set of workers around one Unix datagram socket. The receiver
 * checks each datagram, answers refusals itself and puts good requests on a bounded queue; a
 * worker takes one, runs it without the lock and sends its status. One mutex covers the queue, the
 * running list and the answered flags, which lets the stop and a worker compete for the same job
 * without two replies going out. Stopping answers jobs first, then cancels, joins the threads, and
 * only then closes the descriptors.
 */
#include "tftpd_srv.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Belongs to the receiver until it is queued, then to the queue, then to the worker that takes it.
// The worker deletes it, or the stop does if it is still queued.
struct Job {
    TftpdJobRequest rq{};
    TftpClientRequest raw{};        // echoed in the reply
    sockaddr_un from{};
    socklen_t fromLen = 0;
    bool answered = false;          // guarded by TftpdServer::lock
};

}  // namespace

struct TftpdServer {
    TftpdConfig cfg;
    TftpdEnv env;
    int sock = -1;                  // receiver reads; replies go out on it from any thread
    int cancelFd = -1;              // readable once stopping: ends every wait
    std::thread receiver;
    std::vector<std::thread> workers;

    std::mutex lock;                // guards queue, running, stopping and each Job::answered
    std::condition_variable wake;
    std::deque<Job*> queue;
    // Lets the stop answer jobs that workers hold; the entries stay theirs to delete.
    std::list<Job*> running;
    bool stopping = false;
};

namespace {

// An unbound sender has no path, and an abstract address starts with a null byte; neither gets a
// reply.
bool canReply(const sockaddr_un& a, socklen_t len) {
    return len > offsetof(sockaddr_un, sun_path) && a.sun_path[0] != '\0';
}

void sendReply(TftpdServer& s, const sockaddr_un& to, socklen_t toLen, const void* echo,
               uint32_t status) {
    // Without an echo, the bytes other than the status stay zero.
    TftpClientReply rep{};
    if (echo)
        memcpy(&rep, echo, sizeof rep);
    rep.status = status;
    // A caller that stopped reading never holds up the daemon.
    if (sendto(s.sock, &rep, sizeof rep, MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&to), toLen) != static_cast<ssize_t>(sizeof rep))
        syslog(LOG_WARNING, "reply %u to %.*s not sent: %m", status,
               static_cast<int>(sizeof to.sun_path), to.sun_path);
}

// Under s.lock: the one reply of a job, if it asked for one.
void answerLocked(TftpdServer& s, Job& j, uint32_t status) {
    if (j.answered)
        return;
    // Set even when no reply is wanted or possible, so whoever comes second, worker or stop, does
    // nothing.
    j.answered = true;
    if (j.rq.wait == 1 && canReply(j.from, j.fromLen))
        sendReply(s, j.from, j.fromLen, &j.raw, status);
}

void work(TftpdServer* s) {
    for (;;) {
        Job* j = nullptr;
        {
            std::unique_lock<std::mutex> g(s->lock);
            // Once stopping is set, a worker leaves even if jobs are queued; the stop disposes of
            // those.
            s->wake.wait(g, [s] { return s->stopping || !s->queue.empty(); });
            if (s->stopping)
                return;
            j = s->queue.front();
            s->queue.pop_front();
            s->running.push_back(j);
        }
        // The lock is not held here, so the receiver can queue and other workers can run during a
        // long download.
        const int st = tftpd_runJob(s->cfg, s->env, j->rq, s->cancelFd);
        std::lock_guard<std::mutex> g(s->lock);
        // A negative status means cancelled, and the stop answers the running jobs before it
        // cancels, so nothing is left to send.
        if (st >= 0)
            answerLocked(*s, *j, static_cast<uint32_t>(st));
        // Taken off the list and deleted under one lock, so the stop cannot meet a freed job
        // there.
        s->running.remove(j);
        delete j;
    }
}

void receive(TftpdServer* s) {
    for (;;) {
        pollfd fds[2] = {{s->sock, POLLIN, 0}, {s->cancelFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            syslog(LOG_ERR, "poll: %m");
            return;
        }
        if (fds[1].revents & POLLIN)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        uint8_t buf[sizeof(TftpClientRequest) + 64];
        auto job = std::make_unique<Job>();
        job->fromLen = sizeof job->from;
        // MSG_TRUNC returns the datagram's real length even when the buffer was too small, so an
        // oversized one fails the size check instead of passing as cut. MSG_DONTWAIT keeps the
        // thread from blocking here, where it would not see cancelFd.
        const ssize_t n = recvfrom(s->sock, buf, sizeof buf, MSG_TRUNC | MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&job->from), &job->fromLen);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR)
                syslog(LOG_ERR, "recvfrom: %m");
            continue;
        }
        const char* why = "";
        const int st = tftpdReq_check(buf, static_cast<size_t>(n), s->cfg.allowed, &job->rq, &why);
        if (st != 0) {
            syslog(LOG_ERR, "request of %zd bytes refused: %s (status %d)", n, why, st);
            // Only a datagram of full request size is echoed, since sendReply copies a whole
            // reply's worth of bytes from it.
            if (tftpdReq_wantsReply(buf, static_cast<size_t>(n)) && canReply(job->from, job->fromLen))
                sendReply(*s, job->from, job->fromLen,
                          n == static_cast<ssize_t>(sizeof(TftpClientRequest)) ? buf : nullptr,
                          static_cast<uint32_t>(st));
            continue;
        }
        memcpy(&job->raw, buf, sizeof job->raw);
        if (job->rq.wait == 1 && !canReply(job->from, job->fromLen))
            syslog(LOG_WARNING, "get %s: the caller has no address to answer", job->rq.remoteName);
        std::lock_guard<std::mutex> g(s->lock);
        // Counts waiting jobs only, not those running: with the defaults, 4 can run while 32 wait,
        // and the next is answered with 13.
        if (s->queue.size() >= static_cast<size_t>(s->cfg.queue)) {
            syslog(LOG_ERR, "get %s: %zu requests wait already", job->rq.remoteName,
                   s->queue.size());
            answerLocked(*s, *job, TFTPD_NO_WORKER);
            continue;
        }
        // From here a worker may delete the job at any moment after the lock is released, so it is
        // not touched again.
        s->queue.push_back(job.release());
        s->wake.notify_one();
    }
}

int bindSocket(const char* path) {
    sockaddr_un a{};
    // Equal length is refused too, which leaves room for the terminating null.
    if (strlen(path) >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path, strlen(path));
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    unlink(path);
    // Created for root alone: no moment with a wider mode.
    const mode_t old = umask(0177);
    // Mask 0177 leaves 0600 of 0777. The umask belongs to the whole process, so the old one
    // returns right after the bind, before the threads exist.
    const int r = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    umask(old);
    if (r < 0 || chmod(path, 0600) < 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

TftpdServer* tftpdSrv_start(const TftpdConfig& cfg, const TftpdEnv& env) {
    if (cfg.workers < 1 || cfg.queue < 1) {
        errno = EINVAL;
        return nullptr;
    }
    auto s = std::make_unique<TftpdServer>();
    s->cfg = cfg;
    s->env = env;
    s->sock = bindSocket(cfg.sockPath.c_str());
    if (s->sock < 0)
        return nullptr;
    // Later failures must undo the earlier steps, keeping errno across the cleanup for the caller.
    s->cancelFd = eventfd(0, EFD_CLOEXEC);
    if (s->cancelFd < 0) {
        const int e = errno;
        close(s->sock);
        unlink(cfg.sockPath.c_str());
        errno = e;
        return nullptr;
    }
    for (int i = 0; i < cfg.workers; ++i)
        s->workers.emplace_back(work, s.get());
    s->receiver = std::thread(receive, s.get());
    syslog(LOG_INFO, "listening on %s: %d workers, %d waiting at most, %d ms x %d retries, %d s",
           cfg.sockPath.c_str(), cfg.workers, cfg.queue, cfg.packetTimeoutMs, cfg.retries,
           cfg.limitSec);
    return s.release();
}

int tftpdSrv_stop(TftpdServer* srv) {
    if (!srv)
        return 0;
    int answered = 0;
    {
        std::lock_guard<std::mutex> g(srv->lock);
        srv->stopping = true;
        for (Job* j : srv->queue) {
            // Counted before the call, because answerLocked sets the flag.
            answered += !j->answered && j->rq.wait == 1;
            answerLocked(*srv, *j, kTftpStatusDaemonExited);
            delete j;
        }
        srv->queue.clear();
        for (Job* j : srv->running) {
            answered += !j->answered && j->rq.wait == 1;
            answerLocked(*srv, *j, kTftpStatusDaemonExited);
        }
    }
    // An eventfd takes an 8-byte value and stays readable while its count is above zero, so one
    // write ends the poll of every thread that watches it.
    const uint64_t one = 1;
    if (write(srv->cancelFd, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
        syslog(LOG_ERR, "cannot stop the workers: %m");
    srv->wake.notify_all();
    srv->receiver.join();
    for (std::thread& t : srv->workers)
        t.join();
    // Workers and receiver send on this socket, so it is closed only after the joins.
    close(srv->sock);
    close(srv->cancelFd);
    unlink(srv->cfg.sockPath.c_str());
    delete srv;
    return answered;
}
