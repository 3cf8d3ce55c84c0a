#include "loop_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace loop {

namespace {

struct Record {
    int fd = -1;
    bool waiting = false;
    uint32_t remote = 0, local = 0;
    uint16_t localPort = 0;
    bool recvPending = false, recvDone = false;
    char buf[512] = {};
    uint16_t len = 0;
    RpErrorCode recvErr = 0;
    const char* sendData = nullptr;
    size_t sendLen = 0, sent = 0;
    bool sendPending = false, sendDone = false;
    RpErrorCode sendErr = 0;
    // file slot
    FILE* file = nullptr;
    std::string path;
    uint32_t lastRead = 0, lastWritten = 0;
    int lastResult = 0;
    RpErrorCode fileErr = 0;
};

struct Lingering {
    int fd;
    std::chrono::steady_clock::time_point until;
};

// All of this is the loop thread's but the wake pipe, which any thread writes.
Options gOptions;
Record gRec[kRpConnections];
std::vector<Lingering> gLinger;
int gListen = -1;
uint16_t gPortWanted = 0;
std::atomic<uint16_t> gPort{0};
int gWake[2] = {-1, -1};
std::thread gThread;
std::mutex gReadyMutex;              // guards gReady
std::condition_variable gReadyCv;
int gReady = 0;                      // 1 up, -1 failed

void setReady(int v) {
    {
        std::lock_guard<std::mutex> lock(gReadyMutex);
        gReady = v;
    }
    gReadyCv.notify_all();
}

void tryReceive(int c) {
    Record& r = gRec[c];
    if (!r.recvPending || r.recvDone || r.fd < 0)
        return;
    ssize_t n = recv(r.fd, r.buf, sizeof r.buf, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
        r.len = static_cast<uint16_t>(n);
        r.recvErr = 0;
        r.recvDone = true;
    } else if (n == 0) {
        r.len = 0;
        r.recvErr = eStcpPeerClosed;
        r.recvDone = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        r.len = 0;
        r.recvErr = -1110;
        r.recvDone = true;
    }
}

void trySend(int c) {
    Record& r = gRec[c];
    if (!r.sendPending || r.fd < 0)
        return;
    while (r.sent < r.sendLen) {
        ssize_t n = send(r.fd, r.sendData + r.sent, r.sendLen - r.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            r.sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        r.sendErr = -1103;
        break;
    }
    r.sendPending = false;
    r.sendDone = true;
}

void closeFd(int c, bool abort) {
    Record& r = gRec[c];
    if (r.fd < 0)
        return;
    if (abort) {
        linger l{1, 0};
        setsockopt(r.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(r.fd);
    } else {
        // The client reads the whole answer before the socket goes: what it
        // still sends is drained until it closes too.
        shutdown(r.fd, SHUT_WR);
        gLinger.push_back({r.fd, std::chrono::steady_clock::now() + std::chrono::seconds(2)});
    }
    r.fd = -1;
}

int openListener() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(gPortWanted);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 5) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    gPort = ntohs(a.sin_port);
    return fd;
}

void acceptOne(RpHandle h) {
    int c = -1;
    for (int i = 0; i < kRpConnections; i++)
        if (gRec[i].waiting) {
            c = i;
            break;
        }
    if (c < 0)
        return;   // stays in the backlog
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(gListen, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in self{};
    len = sizeof self;
    getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
    Record& r = gRec[c];
    r.fd = fd;
    r.waiting = false;
    r.remote = peer.sin_addr.s_addr;
    r.local = self.sin_addr.s_addr;
    r.localPort = ntohs(self.sin_port);
    AllegroConnectionTask(h, c);
}

void runLoop() {
    RpConfig cfg = gOptions.config;
    RpHandle h = RpInitEngine(&cfg);
    if (!h) {
        setReady(-1);
        return;
    }
    if (gOptions.setup)
        gOptions.setup(h);
    RpAddPort(h, 0, 0);
    if (RpStartEngine(h) != 0 || RpFirstPass(h) != 0 || gListen < 0) {
        RpStopEngine(h);
        setReady(-1);
        return;
    }
    setReady(1);
    auto nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    bool stopping = false;
    while (!stopping) {
        std::vector<pollfd> fds;
        std::vector<int> who;
        fds.push_back({gWake[0], POLLIN, 0});
        who.push_back(-1);
        bool anyWaiting = false;
        for (auto& r : gRec)
            anyWaiting = anyWaiting || r.waiting;
        if (anyWaiting) {
            fds.push_back({gListen, POLLIN, 0});
            who.push_back(-2);
        }
        for (int c = 0; c < kRpConnections; c++) {
            Record& r = gRec[c];
            short ev = 0;
            if (r.fd >= 0 && r.recvPending && !r.recvDone)
                ev = static_cast<short>(ev | POLLIN);
            if (r.fd >= 0 && r.sendPending)
                ev = static_cast<short>(ev | POLLOUT);
            if (ev) {
                fds.push_back({r.fd, ev, 0});
                who.push_back(c);
            }
        }
        for (size_t i = 0; i < gLinger.size(); i++) {
            fds.push_back({gLinger[i].fd, POLLIN, 0});
            who.push_back(-3 - static_cast<int>(i));
        }
        auto now = std::chrono::steady_clock::now();
        int timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now).count());
        if (timeout < 0)
            timeout = 0;
        poll(fds.data(), fds.size(), timeout);
        if (std::chrono::steady_clock::now() >= nextTick) {
            nextTick += std::chrono::milliseconds(500);
            RpHandleTimer(h);
        }
        std::vector<size_t> lingerDone;
        for (size_t i = 0; i < fds.size(); i++) {
            if (!fds[i].revents)
                continue;
            int w = who[i];
            if (w == -1) {
                int words[16];
                ssize_t n = read(gWake[0], words, sizeof words);
                for (ssize_t k = 0; k < n / static_cast<ssize_t>(sizeof(int)); k++) {
                    if (words[k] < 0)
                        stopping = true;
                    else
                        AllegroConnectionTask(h, words[k]);
                }
            } else if (w == -2) {
                acceptOne(h);
            } else if (w <= -3) {
                size_t li = static_cast<size_t>(-3 - w);
                char sink[4096];
                if (read(gLinger[li].fd, sink, sizeof sink) <= 0)
                    lingerDone.push_back(li);
            } else {
                tryReceive(w);
                trySend(w);
                if (gRec[w].recvDone || gRec[w].sendDone)
                    AllegroConnectionTask(h, w);
            }
        }
        auto t = std::chrono::steady_clock::now();
        for (size_t i = gLinger.size(); i-- > 0;) {
            bool done = t > gLinger[i].until;
            for (size_t d : lingerDone)
                done = done || d == i;
            if (done) {
                close(gLinger[i].fd);
                gLinger.erase(gLinger.begin() + static_cast<long>(i));
            }
        }
    }
    RpStopEngine(h);
    for (auto& l : gLinger)
        close(l.fd);
    gLinger.clear();
}

} // namespace

bool start(const Options& options) {
    gOptions = options;
    if (pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    gReady = 0;
    gThread = std::thread(runLoop);
    std::unique_lock<std::mutex> lock(gReadyMutex);
    gReadyCv.wait(lock, [] { return gReady != 0; });
    if (gReady < 0) {
        lock.unlock();
        gThread.join();
        close(gWake[0]);
        close(gWake[1]);
        return false;
    }
    return true;
}

uint16_t port() {
    return gPort;
}

void stop() {
    int word = -1;
    if (write(gWake[1], &word, sizeof word) != static_cast<ssize_t>(sizeof word))
        return;
    gThread.join();
    close(gWake[0]);
    close(gWake[1]);
}

} // namespace loop

using namespace loop;

void RpPortWakeEngine(stcpConnection c) {
    int word = c;
    if (write(gWake[1], &word, sizeof word) != static_cast<ssize_t>(sizeof word))
        perror("loop port wake");
}

RpErrorCode StcpStartUp(void) {
    for (auto& r : gRec)
        r = Record();
    return 0;
}

RpErrorCode StcpSetPorts(int count, const uint16_t* ports, const uint8_t*) {
    if (count < 1 || count > kRpMaxPorts)
        return -1106;
    gPortWanted = ports[0];
    return 0;
}

RpErrorCode StcpOpenPassive(stcpConnection c) {
    closeFd(c, false);
    FILE* f = gRec[c].file;
    gRec[c] = Record();
    gRec[c].file = f;
    gRec[c].waiting = true;
    if (gListen < 0) {
        gListen = openListener();
        if (gListen < 0)
            return -1108;
    }
    return 0;
}

RpErrorCode StcpQueryConnection(stcpConnection c, int* done, uint32_t* remoteIp, uint32_t* localIp,
                                uint16_t* localPort) {
    Record& r = gRec[c];
    *done = r.fd >= 0;
    *remoteIp = r.remote;
    *localIp = r.local;
    *localPort = r.localPort;
    return 0;
}

RpErrorCode StcpReceive(stcpConnection c) {
    Record& r = gRec[c];
    if (r.fd < 0)
        return -1110;
    r.recvPending = true;
    r.recvDone = false;
    tryReceive(c);
    return 0;
}

RpErrorCode StcpPollReceive(stcpConnection c, int* done, const char** data, uint16_t* length) {
    Record& r = gRec[c];
    if (r.fd < 0)
        return -1102;
    *done = r.recvDone;
    if (!r.recvDone)
        return 0;
    r.recvPending = r.recvDone = false;
    *data = r.buf;
    *length = r.len;
    return r.recvErr;
}

RpErrorCode StcpQueueSend(stcpConnection c, const char* data, uint16_t length) {
    Record& r = gRec[c];
    if (r.fd < 0)
        return -1110;
    r.sendData = data;
    r.sendLen = length;
    r.sent = 0;
    r.sendErr = 0;
    r.sendDone = false;
    r.sendPending = true;
    trySend(c);
    return 0;
}

RpErrorCode StcpPollSend(stcpConnection c, int* done) {
    Record& r = gRec[c];
    if (r.fd < 0)
        return -1110;
    if (r.sendErr)
        return -1103;
    *done = r.sendDone;
    if (r.sendDone)
        r.sendDone = false;
    return 0;
}

RpErrorCode StcpCloseConnection(stcpConnection c) {
    if (gRec[c].fd < 0)
        return -1113;
    closeFd(c, false);
    return 0;
}

RpErrorCode StcpPollClose(stcpConnection, int* done) {
    *done = 1;
    return 0;
}

RpErrorCode StcpAbortConnection(stcpConnection c) {
    bool had = gRec[c].fd >= 0;
    closeFd(c, true);
    gRec[c].recvPending = gRec[c].sendPending = false;
    return had ? 0 : -1113;
}

RpErrorCode StcpShutDown(void) {
    for (int c = 0; c < kRpConnections; c++)
        closeFd(c, true);
    if (gListen >= 0)
        close(gListen);
    gListen = -1;
    return 0;
}

RpErrorCode SfStartUp(int) {
    return 0;
}

RpErrorCode SfShutDown(void) {
    for (auto& r : gRec)
        if (r.file) {
            fclose(r.file);
            r.file = nullptr;
        }
    return 0;
}

RpErrorCode SfQueueOpenRead(stcpConnection c, const char* path) {
    Record& r = gRec[c];
    r.fileErr = 0;
    const char* name = strrchr(path, '/');
    if (!name || !name[1] || strstr(path, "..")) {
        r.fileErr = eSfNotFound;
        return 0;
    }
    r.path = gOptions.root + path;
    int fd = open(r.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        r.fileErr = eSfNotFound;
        return 0;
    }
    r.file = fdopen(fd, "rb");
    if (!r.file) {
        close(fd);
        r.fileErr = eSfNotFound;
    }
    return 0;
}

RpErrorCode SfPollOpenRead(stcpConnection c, int* done, uint32_t* size, RpDataType* type,
                           int* isProtected) {
    Record& r = gRec[c];
    *done = 1;
    if (r.fileErr || !r.file)
        return eSfNotFound;
    struct stat st {};
    fstat(fileno(r.file), &st);
    *size = static_cast<uint32_t>(st.st_size);
    *type = RpDataTypeForName(r.path.c_str());
    *isProtected = !(strstr(r.path.c_str(), "QDN") && strstr(r.path.c_str(), ".cfg"));
    return 0;
}

RpErrorCode SfQueueCreate(stcpConnection c, const char* path, int) {
    Record& r = gRec[c];
    const char* slash = strrchr(path, '/');
    std::string name = slash ? slash + 1 : path;
    if (name.empty())
        return -1207;
    if (name == "." || name == ".." || name.find('\\') != std::string::npos)
        return eSfBadName;
    r.path = gOptions.root + "/log/" + name;
    int fd = open(r.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    r.file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (fd >= 0 && !r.file)
        close(fd);
    r.fileErr = r.file ? 0 : -1207;
    return 0;
}

RpErrorCode SfPollCreate(stcpConnection c, int* done) {
    *done = 1;
    return gRec[c].fileErr;
}

RpErrorCode SfQueueRead(stcpConnection c, char* buffer, uint32_t length) {
    Record& r = gRec[c];
    if (!r.file)
        return -1202;
    r.lastRead = static_cast<uint32_t>(fread(buffer, 1, length, r.file));
    r.lastResult = feof(r.file) ? 2 : 1;
    return 0;
}

RpErrorCode SfPollRead(stcpConnection c, int* done, int* result, uint32_t* bytesRead) {
    *done = 1;
    *result = gRec[c].lastResult;
    *bytesRead = gRec[c].lastRead;
    return 0;
}

RpErrorCode SfQueueWrite(stcpConnection c, const char* data, uint32_t length) {
    Record& r = gRec[c];
    if (!r.file)
        return -1202;
    r.lastWritten = static_cast<uint32_t>(fwrite(data, 1, length, r.file));
    return 0;
}

RpErrorCode SfPollWrite(stcpConnection c, int* done, uint32_t* bytesWritten) {
    *done = 1;
    *bytesWritten = gRec[c].lastWritten;
    return gRec[c].lastWritten == 0 ? -1204 : 0;
}

RpErrorCode SfQueueClose(stcpConnection c) {
    Record& r = gRec[c];
    if (!r.file)
        return -1202;
    r.fileErr = fclose(r.file) == 0 ? 0 : -1206;
    r.file = nullptr;
    return 0;
}

RpErrorCode SfPollClose(stcpConnection c, int* done) {
    *done = 1;
    return gRec[c].fileErr;
}
