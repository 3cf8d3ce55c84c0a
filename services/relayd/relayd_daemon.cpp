// relayd's start-up, queue reader and broker loop.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cfg_record.h"
#include "mosk_cfg.h"
#include "mosk_gpio.h"
#include "mosk_init.h"
#include "mosk_osmode.h"
#include "mosk_relaydvar.h"
#include "relayd.h"
#include "relayd_dm.h"

namespace {

// The one daemon of this process, for the signal handler and the own
// subscription's callback.
RelaydDaemon* gDaemon = nullptr;

// Also runs inside the SIGUSR2 handler, so it must stay with calls allowed there, such as write.
// The pipe is non-blocking, so a full one cannot hang the caller.
void wakeBroker(const RelaydDaemon& d) {
    char one = 1;
    ssize_t n = write(d.wake[1], &one, 1);  // a full pipe is already a wake-up
    (void)n;
}

void onSigusr2(int) {
    // The handler may interrupt code between a failed call and its look at errno, so the value is
    // put back before returning.
    int saved = errno;
    if (gDaemon) {
        // The flag is set before the wake-up byte is written. The broker empties the pipe before
        // it takes the flag, so a request that comes in between is seen now or at the next
        // wake-up.
        gDaemon->reloadMask = 1;
        wakeBroker(*gDaemon);
    }
    errno = saved;
}

// Syslog settings changed: the broker re-reads the mask on its own thread.
int onOwnEvent(const EventRecord* r) {
    // The count is tested before data[0], as a record may carry no data words.
    if (gDaemon && r->eventClass == RELAYD_EVENT_CONFIG_MGR && r->count >= 1 &&
        r->data[0] == CONFIG_SYSLOG_EVENT) {
        gDaemon->reloadMask = 1;
        wakeBroker(*gDaemon);
    }
    return 0;
}

void reloadLogMask() {
    if (applyTraceSlotLogMask(TRACE_SLOT_RELAYD) < 0)
        syslog(LOG_ERR, "cannot read the syslog settings; log mask kept\n");
}

// Waits up to ten times 100 ms, about one second, so that a lasting read error does not spin; stop
// is checked between the naps. A false result ends the reader thread, and with it the broadcasts,
// while the broker loop goes on.
bool reopenQueue(RelaydDaemon& d) {
    for (int i = 0; i < 10 && !d.stop; ++i)
        usleep(100 * 1000);
    if (d.stop)
        return false;
    fifoClose(d.queue);
    d.queue = fifoCreate(RELAYD_QUEUE_PATH, 0);
    if (!d.queue) {
        syslog(LOG_ERR, "cannot open %s again: %s; no more events\n", RELAYD_QUEUE_PATH,
               strerror(errno));
        return false;
    }
    syslog(LOG_ERR, "%s opened again\n", RELAYD_QUEUE_PATH);
    return true;
}

// Waits for one record, then adds those already queued, up to RELAYD_BATCH_MAX, without waiting
// for more. relayd_orderBatch then fixes the sending order for that batch, so ordering never
// reaches beyond one batch.
void* queueReader(void* arg) {
    auto& d = *static_cast<RelaydDaemon*>(arg);
    FifoRecord* batch[RELAYD_BATCH_MAX];
    uint8_t order[RELAYD_BATCH_MAX];
    for (;;) {
        int r = fifoRead(d.queue, &batch[0], 1);
        if (r != 0) {
            // Saved first, because the syslog calls may change errno before it is printed.
            int err = errno;
            if (d.stop)
                return nullptr;
            syslog(LOG_ERR, "err[0]: %d\n", r);
            syslog(LOG_ERR, "Queue Read Error %s\n", strerror(err));
            // A removed queue is made again rather than leaving the
            // subscribers connected to a broker that never sends.
            if (!reopenQueue(d))
                return nullptr;
            continue;
        }
        size_t n = 1;
        while (n < RELAYD_BATCH_MAX && fifoRead(d.queue, &batch[n], 0) == 0)
            ++n;
        // order holds indices into batch, and m may be smaller than n: records left out are not
        // sent but are still freed below.
        size_t m = relayd_orderBatch(batch, n, order);
        for (size_t k = 0; k < m; ++k) {
            const FifoRecord* rec = batch[order[k]];
            // Only the used part of a record goes out: the head plus four bytes per data word, so
            // a count of 3 adds 12 bytes.
            relaydClients_broadcast(d.clients, rec, EVENT_HEAD_BYTES + 4 * size_t{rec->count});
        }
        // The loop runs over n, not m, because each record read is owned here, whether it was
        // broadcast or not.
        for (size_t i = 0; i < n; ++i)
            evqMsgFree(batch[i]);
        if (d.stop)
            return nullptr;
    }
}

// Start-up steps. A step that returns non-zero ends the process with 1.
int stepOpenLog(RelaydDaemon&) {
    // LOG_PERROR copies each message to stderr, and LOG_NDELAY opens the log connection now rather
    // than at the first message.
    openlog("RELAYD", LOG_PERROR | LOG_NDELAY, 0);
    // Until the mask is read again, info and debug messages are held back.
    setlogmask(LOG_UPTO(LOG_ERR));
    return 0;
}

// Returns 0 even when the file cannot be written: relayd can run without it.
int stepPidFile(RelaydDaemon&) {
    // O_TRUNC removes a longer old number, and O_NOFOLLOW makes the open fail if the path is a
    // symbolic link.
    int fd = open(RELAYD_PID_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror("Fail to open relayd pid file\n");
        return 0;
    }
    char text[16];
    int n = std::snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    if (write(fd, text, static_cast<size_t>(n)) != n)
        perror("Fail to write relayd pid file\n");
    close(fd);
    return 0;
}

int stepSignals(RelaydDaemon&) {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    // Threads inherit the mask of their creator, so this must come before the steps that start
    // threads.
    pthread_sigmask(SIG_BLOCK, &chld, nullptr);
    struct sigaction sa{};
    sa.sa_handler = onSigusr2;
    // Restarts many interrupted calls, but not poll, which still returns EINTR; the broker loop
    // handles that.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGUSR2, &sa, nullptr) != 0)
        syslog(LOG_ERR, "cannot take SIGUSR2: %s\n", strerror(errno));
    return 0;
}

int stepQueue(RelaydDaemon& d) {
    d.queue = fifoCreate(RELAYD_QUEUE_PATH, 0);
    if (!d.queue) {
        syslog(LOG_ERR, "can't create queue %s: %s\n", RELAYD_QUEUE_PATH, strerror(errno));
        return 1;
    }
    // The reader takes no process signals; they stay with the main thread.
    sigset_t all, old;
    // A new thread starts with its creator's mask, so all signals are blocked around
    // pthread_create and the old mask is restored afterwards, even when the creation failed.
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&d.reader, nullptr, queueReader, &d);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        syslog(LOG_ERR, "can't start the queue reader: %s\n", strerror(rc));
        return 1;
    }
    // Tells relayd_stop that there is a thread to wake and join; joining without one would use an
    // unset thread id.
    d.readerStarted = true;
    return 0;
}

// Hardware services of the main image, in start order. A null start means
// the service is not part of this build.
struct RelaydService {
    const char* name;
    int (*start)(RelaydDaemon& d);
};
int startDeviceManagement(RelaydDaemon&) { return dm_startServerThread(); }
// The watcher runs on the device-management server's thread once it is set up.
int startedByTheServer(RelaydDaemon&) { return 0; }
const RelaydService kHardwareServices[] = {
    {"device-management server", startDeviceManagement},
    {"power-input watcher", startedByTheServer},
};

// Nothing in here stops start-up: another OS mode, a missing variable block or a service that
// fails is logged, and the step still returns 0.
int stepHardware(RelaydDaemon& d) {
    int mode = GetCurrentOsMode();
    if (mode != OS_VELK) {
        syslog(LOG_INFO, "OS mode %d: no device management, no input watcher\n", mode);
        nprintf("relayd: OS mode %d: no device management, no input watcher\n", mode);
        return 0;
    }
    int r = initGRelaydVarStruct();
    // On 0 the block is removed and made afresh, and the headset state is reset with it. Only a
    // final result of 1 counts as success.
    if (r == 0) {
        rmGRelaydVarStruct();
        r = initGRelaydVarStruct();
        setGPIOStat(GPIO_STAT_HEADSET, 0);
    }
    if (r != 1)
        syslog(LOG_ERR, "can't create the shared variable block: %s\n", strerror(errno));
    for (const RelaydService& s : kHardwareServices) {
        if (!s.start) {
            syslog(LOG_INFO, "%s not built; not started\n", s.name);
            nprintf("relayd: %s not built; not started\n", s.name);
            continue;
        }
        if (s.start(d) != 0)
            syslog(LOG_ERR, "%s did not start\n", s.name);
    }
    return 0;
}

int stepSocket(RelaydDaemon& d) {
    // bind fails on a path that already exists, so a socket file left by an earlier run has to go
    // first.
    unlink(RELAYD_SOCKET_PATH);
    d.listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d.listenFd < 0) {
        std::fprintf(stderr, "can't create socket: %s\n", strerror(errno));
        return 1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, RELAYD_SOCKET_PATH, sizeof addr.sun_path - 1);
    // The length leaves out the terminating zero: with a two-byte family field, a 20-character
    // path gives 22.
    auto len = static_cast<socklen_t>(std::strlen(RELAYD_SOCKET_PATH) + sizeof addr.sun_family);
    if (bind(d.listenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        std::fprintf(stderr, "can't bind %s\n", strerror(errno));
        return 1;
    }
    if (listen(d.listenFd, RELAYD_LISTEN_BACKLOG) != 0) {
        std::fprintf(stderr, "can't listen %s\n", strerror(errno));
        return 1;
    }
    // Accepts never block the loop: a client gone before accept is skipped.
    fcntl(d.listenFd, F_SETFL, fcntl(d.listenFd, F_GETFL) | O_NONBLOCK);
    return 0;
}

int stepSubscribers(RelaydDaemon& d) {
    // The queue reader is already running by now and may be broadcasting, so the table and wakeFd
    // are changed under the lock.
    std::lock_guard<std::mutex> l(d.clients.lock);
    for (size_t i = 0; i < RELAYD_MAX_CLIENTS; ++i)
        relaydClients_closeLocked(d.clients, i);
    d.clients.wakeFd = d.wake[1];
    return 0;
}

int stepOwnEvents(RelaydDaemon& d) {
    int r = subscribeToEventManager(RELAYD_EVENT_CONFIG_MGR, onOwnEvent);
    if (r != 0)
        syslog(LOG_ERR, "subscribeToEventManager failed: %d\n", r);
    // relayd_release unsubscribes only if this is set; a failed subscription does not stop
    // start-up.
    d.subscribed = r == 0;
    return 0;
}

int stepReady(RelaydDaemon&) {
    sendSignalToInit(SIGCONT);  // outside a device sandbox a logged no-op
    return 0;
}

struct RelaydStep {
    int (*run)(RelaydDaemon& d);
    bool core;  // also for relayd run inside another program
};
// Rows run from the top, and the first non-zero result ends start-up, so the order matters: the
// log opens before steps that write to it, and the ready signal goes out only once the queue,
// socket and table are set up. With coreOnly, just the queue, socket, subscriber and own-event
// steps run.
const RelaydStep kSteps[] = {
    {stepOpenLog, false}, {stepPidFile, false},     {stepSignals, false},
    {stepQueue, true},    {stepHardware, false},    {stepSocket, true},
    {stepSubscribers, true}, {stepOwnEvents, true}, {stepReady, false},
};

// Makes text printable for the log: up to the first zero, others as '?'.
void printable(const uint8_t* p, size_t n, char* out, size_t outSize) {
    size_t k = 0;
    // The test on k + 1 keeps a byte for the terminator: a 64-byte buffer takes at most 63
    // characters.
    for (size_t i = 0; i < n && p[i] != 0 && k + 1 < outSize; ++i)
        out[k++] = std::isprint(p[i]) ? static_cast<char>(p[i]) : '?';
    out[k] = '\0';
}

}  // namespace

int relayd_startUp(RelaydDaemon& d, bool coreOnly) {
    // The pipe comes before the steps because the signal handler and the subscriber table both use
    // its write end.
    if (pipe2(d.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "can't create the wake-up pipe: %s\n", strerror(errno));
        return 1;
    }
    gDaemon = &d;
    for (const RelaydStep& s : kSteps) {
        if (coreOnly && !s.core)
            continue;
        // What earlier steps opened stays open on failure. The reader may already be running, so
        // relayd_stop has to come before relayd_release when undoing it.
        if (s.run(d) != 0)
            return 1;
    }
    return 0;
}

void relayd_acceptLocked(RelaydDaemon& d) {
    int fd = accept4(d.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        // These two only mean that no connection is left to accept, which is normal with a
        // non-blocking listener.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            nprintf("accept err: %s\n", strerror(errno));
        return;
    }
    if (relaydClients_add(d.clients, fd) < 0) {
        syslog(LOG_ERR, "subscriber table full: connection %d refused\n", fd);
        // The table did not take the descriptor, so it is closed here.
        close(fd);
        return;
    }
    nprintf("ssock:%d\n", fd);
}

void relayd_readClientLocked(RelaydDaemon& d, size_t i) {
    RelaydClient& cl = d.clients.slot[i];
    uint8_t buf[RELAYD_RECV_MAX];
    ssize_t n = recv(cl.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    // Zero bytes means the peer closed its side; that and a real error both free the slot at once.
    // This runs on the broker thread, which is not polling at that moment.
    if (n <= 0) {
        if (n < 0)
            syslog(LOG_ERR, "recv err: %s\n", strerror(errno));
        relaydClients_closeLocked(d.clients, i);
        return;
    }
    static const char kReg[] = RELAYD_REG_TEXT;
    const size_t regLen = sizeof kReg - 1;
    // Only the start of the message is compared, so text after the registration words does no
    // harm. sizeof counts the closing zero, hence the - 1 above.
    if (static_cast<size_t>(n) >= regLen && std::memcmp(buf, kReg, regLen) == 0) {
        char text[64];
        printable(buf, static_cast<size_t>(n), text, sizeof text);
        syslog(LOG_DEBUG, "recv reg msg and send ack back[%s]\n", text);
        EventRecord ack;
        eventMakeRegAck(&ack);
        // Through the client's output, so it never splits a record that waits there.
        relaydClients_sendLocked(d.clients, i, &ack, RELAYD_REG_ACK_BYTES,
                                 "Reg_Ack Send err");
    }
}

// Each round builds the poll list under the lock, polls without it and takes it again to serve the
// results, so the queue reader can broadcast while the broker waits. Entry 0 is the wake-up pipe,
// entry 1 the listener, and clients follow from 2, with slotOf giving their table slots.
void relayd_brokerLoop(RelaydDaemon& d) {
    std::vector<pollfd> fds(RELAYD_MAX_CLIENTS + 2);
    std::vector<size_t> slotOf(RELAYD_MAX_CLIENTS + 2);
    while (!d.stop) {
        size_t n = 0;
        bool pending = false;
        {
            std::lock_guard<std::mutex> l(d.clients.lock);
            // Clients marked dead since the last round are closed before the list is built, so
            // none of them is polled.
            relaydClients_reapLocked(d.clients);
            fds[n++] = {d.wake[0], POLLIN, 0};
            fds[n++] = {d.listenFd, POLLIN, 0};
            for (size_t i = 0; i < RELAYD_MAX_CLIENTS; ++i) {
                const RelaydClient& cl = d.clients.slot[i];
                if (cl.fd < 0 || cl.dead)
                    continue;
                short ev = POLLIN;
                if (cl.out.size() > cl.outOff) {
                    // Room is asked for only while output waits; an idle socket is nearly always
                    // writable and would make poll return at once, over and over.
                    ev |= POLLOUT;
                    pending = true;
                }
                slotOf[n] = i;
                fds[n++] = {cl.fd, ev, 0};
            }
        }
        // While output waits, wake now and then to notice a stalled client.
        int r = poll(fds.data(), n, pending ? 100 : -1);
        if (r < 0) {
            if (errno != EINTR)
                syslog(LOG_ERR, "select: %s\n", strerror(errno));
            continue;
        }
        if (d.stop)
            break;
        if (fds[0].revents) {
            char sink[64];
            // Emptied until the read fails, as several wake-ups may have piled up; a byte left
            // behind would end the next poll at once.
            while (read(d.wake[0], sink, sizeof sink) > 0) {
            }
        }
        // exchange reads and clears in one step, so a request arriving during the reload is kept
        // for the next round.
        if (d.reloadMask.exchange(0))
            reloadLogMask();
        std::lock_guard<std::mutex> l(d.clients.lock);
        if (fds[1].revents & POLLIN)
            relayd_acceptLocked(d);
        for (size_t k = 2; k < n; ++k) {
            if (!fds[k].revents)
                continue;
            size_t i = slotOf[k];
            RelaydClient& cl = d.clients.slot[i];
            // The lock was free during poll, so the queue reader may have marked this client dead
            // in the meantime.
            if (cl.fd != fds[k].fd || cl.dead)
                continue;
            if (fds[k].revents & POLLOUT)
                relaydClients_flushLocked(d.clients, i);
            // Hang-ups and errors also go to the read, where recv reports the end or the error and
            // the slot is closed.
            if (fds[k].revents & (POLLIN | POLLHUP | POLLERR))
                relayd_readClientLocked(d, i);
        }
    }
}

void relayd_stop(RelaydDaemon& d) {
    // Set before either thread is woken, as both test it right after waking.
    d.stop = true;
    if (d.wake[1] >= 0)
        wakeBroker(d);
    if (d.readerStarted) {
        // An empty record (no priority word) wakes the reader; it is dropped.
        fifoNameSend(RELAYD_QUEUE_PATH, 0, 0, nullptr, 1);
        // After the join no more broadcasts can come from the reader, which relayd_release relies
        // on when it closes the queue and the pipe.
        pthread_join(d.reader, nullptr);
        d.readerStarted = false;
    }
}

// Call it once the broker loop has ended and relayd_stop has joined the reader. Each resource is
// tested and then marked as gone, so a second call finds nothing to release.
void relayd_release(RelaydDaemon& d) {
    if (d.subscribed) {
        unsubscribeFromEventManager(onOwnEvent);
        d.subscribed = false;
    }
    {
        std::lock_guard<std::mutex> l(d.clients.lock);
        for (size_t i = 0; i < RELAYD_MAX_CLIENTS; ++i)
            relaydClients_closeLocked(d.clients, i);
        // Cleared under the lock before the pipe is closed below, so markDead cannot write to a
        // descriptor number that something else has since taken.
        d.clients.wakeFd = -1;
    }
    if (d.listenFd >= 0) {
        close(d.listenFd);
        unlink(RELAYD_SOCKET_PATH);
        d.listenFd = -1;
    }
    if (d.queue) {
        fifoClose(d.queue);
        d.queue = nullptr;
    }
    for (int& fd : d.wake) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    // Another daemon may have been started since; its pointer is left alone.
    if (gDaemon == &d)
        gDaemon = nullptr;
}
