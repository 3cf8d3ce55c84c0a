// Event-manager client: posting to relayd's queue and subscribing to its
// broadcast socket, one thread and one connection per subscription.
#include "mosk_event.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "mosk_fifo.h"

namespace {

// How long a subscriber waits between attempts while relayd is away.
constexpr int kReconnectMs = 100;

struct Subscription {
    uint32_t mask = 0;
    EventCallback callback = nullptr;
    bool ack = false;
    int stopPipe[2] = {-1, -1};  // written once to end the thread
    int firstFd = -1;            // connection made before the thread started
    pthread_t thread{};
};

std::atomic<uint32_t> gFailedConnects{0};  // only counted, by any subscription's thread

std::mutex gSubsLock;
std::vector<Subscription*>& subscriptions() {
    static auto* list = new std::vector<Subscription*>;  // outlives exit-time threads
    return *list;
}

enum class Io { Done, Closed, Stopped };

// Waits until fd is readable or the subscription is told to stop.
Io waitReadable(int fd, int stopFd) {
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        int n = poll(p, 2, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Io::Closed;
        }
        if (p[1].revents != 0)
            return Io::Stopped;
        if (p[0].revents != 0)
            return Io::Done;
    }
}

// Reads exactly len bytes: records may arrive split across reads.
Io readFull(int fd, int stopFd, void* buf, size_t len) {
    auto* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < len) {
        Io w = waitReadable(fd, stopFd);
        if (w != Io::Done)
            return w;
        ssize_t n = recv(fd, p + got, len - got, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return Io::Closed;
        got += static_cast<size_t>(n);
    }
    return Io::Done;
}

int connectRelayd(bool ack) {
    // Non-blocking: a relayd whose backlog is full (it stopped accepting)
    // fails the attempt at once instead of holding the subscriber or its
    // unsubscribe in connect; the reads poll first and retry EAGAIN.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        ++gFailedConnects;
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, RELAYD_SOCKET_PATH, sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        ++gFailedConnects;
        return -1;
    }
    if (ack) {
        // With its terminating zero, so that relayd may log it as a text.
        static const char kReg[] = RELAYD_REG_TEXT;
        if (send(fd, kReg, sizeof kReg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kReg)) {
            close(fd);
            ++gFailedConnects;
            return -1;
        }
    }
    return fd;
}

// Reads records from one connection until it ends; Stopped when told to.
Io serveConnection(Subscription& s, int fd) {
    bool ackPending = s.ack;
    EventRecord rec{};
    for (;;) {
        Io r = readFull(fd, s.stopPipe[0], &rec, EVENT_HEAD_BYTES);
        if (r != Io::Done)
            return r;
        if (rec.count > EVENT_MAX_DATA) {
            syslog(LOG_ERR, "event client: record of %u words from relayd, reconnecting\n", rec.count);
            return Io::Closed;
        }
        if (rec.count > 0) {
            r = readFull(fd, s.stopPipe[0], rec.data, 4 * size_t{rec.count});
            if (r != Io::Done)
                return r;
        }
        if (ackPending && eventIsRegAck(&rec)) {
            ackPending = false;
            continue;
        }
        if ((rec.eventClass & s.mask) != 0)
            s.callback(&rec);
    }
}

bool stopRequested(const Subscription& s, int waitMs) {
    pollfd p{s.stopPipe[0], POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, waitMs);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

void* runSubscription(void* arg) {
    auto* s = static_cast<Subscription*>(arg);
    int fd = s->firstFd;
    bool wasConnected = fd >= 0;
    for (;;) {
        if (fd < 0) {
            fd = connectRelayd(s->ack);
            if (fd < 0) {
                if (stopRequested(*s, kReconnectMs))
                    return nullptr;
                continue;
            }
            if (!wasConnected)
                syslog(LOG_INFO, "event client: connected to relayd (mask 0x%x)\n", s->mask);
            wasConnected = true;
        }
        Io r = serveConnection(*s, fd);
        close(fd);
        fd = -1;
        if (r == Io::Stopped)
            return nullptr;
        syslog(LOG_INFO, "event client: relayd connection lost (mask 0x%x), reconnecting\n", s->mask);
        wasConnected = false;
        if (stopRequested(*s, kReconnectMs))
            return nullptr;
    }
}

int subscribe(uint32_t mask, EventCallback callback, bool ack) {
    if (mask == 0 || callback == nullptr) {
        errno = EINVAL;
        return -1;
    }
    auto* s = new Subscription;
    s->mask = mask;
    s->callback = callback;
    s->ack = ack;
    if (pipe2(s->stopPipe, O_CLOEXEC) != 0) {
        delete s;
        return -2;
    }
    // A first attempt here, so that records posted right after a successful
    // subscription reach it; later attempts are the thread's.
    s->firstFd = connectRelayd(ack);
    std::lock_guard<std::mutex> lock(gSubsLock);
    // The thread takes no process signals: they stay with the program's own
    // threads, and the thread starts with this mask.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&s->thread, nullptr, runSubscription, s);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        if (s->firstFd >= 0)
            close(s->firstFd);
        close(s->stopPipe[0]);
        close(s->stopPipe[1]);
        delete s;
        return -2;
    }
    subscriptions().push_back(s);
    return 0;
}

}  // namespace

extern "C" {

int subscribeToEventManager(uint32_t mask, EventCallback callback) {
    return subscribe(mask, callback, false);
}

int subscribeToEventManagerWithAck(uint32_t mask, EventCallback callback) {
    return subscribe(mask, callback, true);
}

int unsubscribeFromEventManager(EventCallback callback) {
    std::vector<Subscription*> ending;
    {
        std::lock_guard<std::mutex> lock(gSubsLock);
        auto& list = subscriptions();
        for (auto it = list.begin(); it != list.end();) {
            if ((*it)->callback == callback && !pthread_equal((*it)->thread, pthread_self())) {
                ending.push_back(*it);
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Subscription* s : ending) {
        char one = 1;
        ssize_t n = write(s->stopPipe[1], &one, 1);
        (void)n;
        pthread_join(s->thread, nullptr);
        close(s->stopPipe[0]);
        close(s->stopPipe[1]);
        delete s;
    }
    return static_cast<int>(ending.size());
}

int sendEventToRelayd(uint32_t eventClass, uint32_t count, const uint32_t* data, uint32_t priority) {
    if (count > EVENT_MAX_SEND_DATA)
        return FIFO_ERR_TOO_BIG;
    if (count > 0 && data == nullptr)
        return FIFO_ERR_INVALID;
    uint32_t words[EVENT_MAX_SEND_DATA + 1];
    if (count > 0)
        std::memcpy(words, data, 4 * size_t{count});
    words[count] = priority;
    return fifoNameSend(RELAYD_QUEUE_PATH, eventClass, count + 1, words, 0);
}

uint32_t eventFailedConnects(void) { return gFailedConnects.load(); }

void eventMakeRegAck(EventRecord* record) {
    std::memset(record, 0, sizeof *record);
    record->eventClass = RELAYD_EVENT_CONFIG_MGR;
    record->count = 4;
    std::memcpy(record->data, RELAYD_REG_ACK_TEXT, sizeof RELAYD_REG_ACK_TEXT - 1);
}

bool eventIsRegAck(const EventRecord* record) {
    EventRecord ack;
    eventMakeRegAck(&ack);
    return record->eventClass == ack.eventClass && record->count == ack.count &&
           std::memcmp(record->data, ack.data, 16) == 0;
}

}  // extern "C"
