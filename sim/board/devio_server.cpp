/*
 * Carries out device and socket calls for client processes that connect over a UNIX socket.
 * acceptThread counts a connection against its pid and starts connThread, which reads requests and
 * hands them one at a time to callThread; that runs them through runCall and sends the replies.
 * Open files live in g_files under ids that clients quote back, until a close or the end of the
 * process's last connection. Each file has an eventfd, passed to the client at open, that mirrors
 * whether the file is readable; driver wakes queue ids for repollThread, which brings it up to
 * date.
 */
#include "devio_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "devio_wire.h"
#include "board_listen.h"
#include "kapi.h"
#include "kapi_net.h"

namespace {

// An open device file. The driver's release runs when the last reference
// goes, so a call in progress on another thread keeps the file alive.
struct OpenFile {
    uint32_t id = 0;
    pid_t owner = 0;
    uid_t ownerUid = 0;
    uint64_t ownerCaps = 0;
    kapi_open_file* kf = nullptr;  // a device file, or
    net_socket* sock = nullptr;    // a socket
    int readyFd = -1;
    std::mutex readyLock;
    bool readable = false;
    // The last reference can go on a thread that has no task of its own, such as repollThread or
    // connThread, so the destructor enters one with the opener's identity before it calls the
    // driver. The code below drops its references outside g_lock, so that a driver's release does
    // not run under that lock.
    ~OpenFile() {
        if (kf || sock) {
            task_struct* t = kapi_task_enter_caps(owner, ownerUid, ownerCaps);
            if (kf)
                kapi_release(kf);
            else
                kapi_sock_release(sock);
            kapi_task_leave(t);
        }
        if (readyFd >= 0)
            close(readyFd);
    }
};

// Shared with detached threads that may outlive main: never destroyed.
std::mutex& g_lock = *new std::mutex;
// Guarded by g_lock, as are g_connsOfPid and g_nextFile. The map holds one reference to a file and
// a call in progress holds another.
std::map<uint32_t, std::shared_ptr<OpenFile>>& g_files = *new std::map<uint32_t, std::shared_ptr<OpenFile>>;
// Live connections per process: acceptThread adds one, releaseFilesOf takes one off and erases the
// entry at zero.
std::map<pid_t, int>& g_connsOfPid = *new std::map<pid_t, int>;
uint32_t g_nextFile = 1;
std::atomic<int> g_listenFd{-1};  // written by start and stop; the accept thread has its own copy
std::string g_path;
std::atomic<bool> g_stopping{false};

// Readiness is re-evaluated off the waker's thread: a wake can come from a
// timer or a driver holding its own locks.
std::mutex& g_repollLock = *new std::mutex;
std::condition_variable& g_repollCv = *new std::condition_variable;
std::deque<uint32_t>& g_repoll = *new std::deque<uint32_t>;

// Ids are numbered across all processes, so the owner check keeps one process from using another's
// file. An unknown id and a foreign one both give nullptr, which runCall answers with EBADF.
std::shared_ptr<OpenFile> findFile(uint32_t id, pid_t pid) {
    std::lock_guard<std::mutex> lk(g_lock);
    auto it = g_files.find(id);
    if (it == g_files.end() || it->second->owner != pid)
        return nullptr;
    return it->second;
}

void requestRepoll(uint32_t id) {
    std::lock_guard<std::mutex> lk(g_repollLock);
    g_repoll.push_back(id);
    g_repollCv.notify_one();
}

// The argument is the file's id packed into a pointer by notifyArg, not an address. A wake that
// arrives after the file was closed therefore finds no entry in g_files instead of a dead object.
void onWake(void* arg) { requestRepoll(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg))); }

// Makes the eventfd readable exactly when the state changes. When data arrives the counter goes
// from 0 to 1; further wakes with data still waiting return early, so it stays at 1; once the data
// is drained, one read puts it back to 0 and the client's select blocks again.
void updateReadiness(OpenFile& f) {
    unsigned int mask = f.kf ? kapi_poll(f.kf) : kapi_sock_poll(f.sock);
    std::lock_guard<std::mutex> lk(f.readyLock);
    bool want = (mask & (POLLIN_K | POLLRDNORM_K)) != 0;
    if (want == f.readable)
        return;
    uint64_t v = 1;
    if (want) {
        if (write(f.readyFd, &v, sizeof v) < 0)
            return;
    } else if (read(f.readyFd, &v, sizeof v) < 0) {
        return;
    }
    // Set only after the write or read worked, so that a failed one is tried again at the next
    // repoll.
    f.readable = want;
}

void repollThread() {
    for (;;) {
        uint32_t id;
        {
            std::unique_lock<std::mutex> lk(g_repollLock);
            g_repollCv.wait(lk, [] { return !g_repoll.empty() || g_stopping; });
            if (g_stopping)
                return;
            id = g_repoll.front();
            g_repoll.pop_front();
        }
        // Declared outside the locked block: if the file is closed meanwhile, this may be the last
        // reference, and it must go after g_lock is released.
        std::shared_ptr<OpenFile> f;
        {
            std::lock_guard<std::mutex> lk(g_lock);
            auto it = g_files.find(id);
            if (it != g_files.end())
                f = it->second;
        }
        if (f)
            updateReadiness(*f);
    }
}

// Sends the reply with an optional descriptor in the same message, so the client gets both
// together. A passFd of -1 means none. The kernel duplicates the descriptor for the receiver, so
// the sender still owns its own.
bool sendReply(int fd, const DevioReply& rep, int passFd) {
    iovec iov{const_cast<DevioReply*>(&rep), sizeof rep};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    char ctrl[CMSG_SPACE(sizeof(int))]{};
    if (passFd >= 0) {
        mh.msg_control = ctrl;
        mh.msg_controllen = sizeof ctrl;
        cmsghdr* c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // The length counts the header and the int without the padding behind them, while the
        // buffer is sized with it: 20 against 24 bytes on a 64-bit system.
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a vanished client into an EPIPE error; otherwise SIGPIPE could end
        // the whole process.
        n = sendmsg(fd, &mh, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof rep);
}

// Turns a kernel-style result into the form of a C library call: 5 stays 5 with err 0, and -EBADF
// becomes -1 with err EBADF. ERESTARTSYS is internal to the kernel, so the client sees EINTR in
// its place.
DevioReply kernelResult(int64_t rc) {
    DevioReply rep{};
    if (rc >= 0) {
        rep.result = rc;
    } else {
        rep.result = -1;
        rep.err = rc == -ERESTARTSYS ? EINTR : static_cast<int32_t>(-rc);
    }
    return rep;
}

// One connection: one thread reads requests (so that an interrupt reaches a
// call that blocks), one runs the calls.
struct Conn {
    int fd = -1;
    pid_t pid = 0;
    uid_t uid = 0;  // the caller's effective uid when it connected
    uint64_t caps = 0;  // and its effective capabilities
    // Guards the fields below. Those above are filled in before the worker starts and do not
    // change while it runs, so they are read without it.
    std::mutex lock;
    std::condition_variable cv;
    bool hasCall = false;
    bool closed = false;
    // An interrupt that came while the call was queued but not yet running:
    // the kernel would see the signal pending when the driver sleeps.
    bool interruptQueued = false;
    DevioRequest req{};
    task_struct* running = nullptr;  // the task of the call in progress
};

std::shared_ptr<OpenFile> newFile(const Conn& c) {
    auto f = std::make_shared<OpenFile>();
    f->owner = c.pid;
    f->ownerUid = c.uid;
    f->ownerCaps = c.caps;
    // The counter starts at 0, which agrees with readable being false. Non-blocking, so that
    // updateReadiness cannot hang on it.
    f->readyFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::lock_guard<std::mutex> lk(g_lock);
    f->id = g_nextFile++;
    g_files[f->id] = f;
    return f;
}

void* notifyArg(const OpenFile& f) { return reinterpret_cast<void*>(static_cast<uintptr_t>(f.id)); }

// The caller's message header and vector, copied in as the kernel's sendmsg
// and recvmsg copy them; their buffers stay the caller's.
constexpr size_t kMaxIov = 1024;
// On success m.msg_iov points into iov, so iov must outlive each use of m. The entry limit is
// checked before the allocation, because the count comes from the caller.
int copyMsgIn(uint64_t umsg, msghdr& m, std::unique_ptr<iovec[]>& iov) {
    if (copy_from_user(&m, reinterpret_cast<const void*>(umsg), sizeof m))
        return -EFAULT;
    if (m.msg_iovlen > kMaxIov)
        return -EMSGSIZE;
    iov.reset(new iovec[m.msg_iovlen ? m.msg_iovlen : 1]);
    if (m.msg_iovlen && copy_from_user(iov.get(), m.msg_iov, sizeof(iovec) * m.msg_iovlen))
        return -EFAULT;
    m.msg_iov = iov.get();
    return 0;
}

int64_t sockOp(net_socket* s, const DevioSockCall& k) {
    switch (k.what) {
    case DEVIO_SK_BIND:
        return kapi_sock_bind(s, reinterpret_cast<const void*>(k.p1), static_cast<int>(k.p2));
    case DEVIO_SK_GETNAME: {
        socklen_t len = 0;
        if (copy_from_user(&len, reinterpret_cast<const void*>(k.p2), sizeof len))
            return -EFAULT;
        // The length is unsigned at the caller and an int in the kernel call. Without the clamp
        // 0xFFFFFFFF would become -1; with it the call gets 0x7FFFFFFF.
        int n = static_cast<int>(len > 0x7FFFFFFF ? 0x7FFFFFFF : len);
        int rc = kapi_sock_getname(s, reinterpret_cast<void*>(k.p1), &n, k.flags);
        if (rc < 0)
            return rc;
        len = static_cast<socklen_t>(n);
        return copy_to_user(reinterpret_cast<void*>(k.p2), &len, sizeof len) ? -EFAULT : 0;
    }
    case DEVIO_SK_SENDMSG:
    case DEVIO_SK_RECVMSG: {
        msghdr m{};
        std::unique_ptr<iovec[]> iov;
        if (int rc = copyMsgIn(k.p1, m, iov); rc < 0)
            return rc;
        if (k.what == DEVIO_SK_SENDMSG)
            return kapi_sock_sendmsg(s, &m, k.flags);
        int rc = kapi_sock_recvmsg(s, &m, k.flags);
        if (rc < 0)
            return rc;
        // m cannot be copied back whole, since its msg_iov now points at our own array. The
        // caller's header is read afresh and only the three fields that a receive reports are
        // replaced.
        msghdr back{};
        if (copy_from_user(&back, reinterpret_cast<const void*>(k.p1), sizeof back))
            return -EFAULT;
        back.msg_namelen = m.msg_namelen;
        back.msg_controllen = m.msg_controllen;
        back.msg_flags = m.msg_flags;
        return copy_to_user(reinterpret_cast<void*>(k.p1), &back, sizeof back) ? -EFAULT : rc;
    }
    case DEVIO_SK_SETSOCKOPT:
        return kapi_sock_setsockopt(s, k.level, k.name, reinterpret_cast<const void*>(k.p1), static_cast<int>(k.p2));
    case DEVIO_SK_GETSOCKOPT: {
        socklen_t len = 0;
        if (copy_from_user(&len, reinterpret_cast<const void*>(k.p2), sizeof len))
            return -EFAULT;
        int n = static_cast<int>(len > 0x7FFFFFFF ? 0x7FFFFFFF : len);
        int rc = kapi_sock_getsockopt(s, k.level, k.name, reinterpret_cast<void*>(k.p1), &n);
        if (rc < 0)
            return rc;
        len = static_cast<socklen_t>(n);
        return copy_to_user(reinterpret_cast<void*>(k.p2), &len, sizeof len) ? -EFAULT : 0;
    }
    default:
        return -EINVAL;
    }
}

// Runs one call; returns its reply and the descriptor to pass with it.
DevioReply runCall(Conn& c, const DevioRequest& req, int& passFd, int& closeFd) {
    task_struct* task = kapi_task_enter_caps(c.pid, c.uid, c.caps);
    {
        // Publishing the task and taking up a queued interrupt happen under one lock. connThread
        // thus either sees the task and signals it directly, or sees none and leaves the flag to
        // be picked up here.
        std::lock_guard<std::mutex> lk(c.lock);
        c.running = task;
        if (c.interruptQueued)
            send_sig(SIGINT, task, 0);
        c.interruptQueued = false;
    }
    DevioReply rep{};
    passFd = closeFd = -1;
    if (req.op == DEVIO_OPEN) {
        // One byte longer than the field and zeroed, so a path that fills the field completely
        // still ends in a zero.
        char path[sizeof req.path + 1]{};
        std::memcpy(path, req.path, sizeof req.path);
        kapi_open_file* kf = nullptr;
        int rc = kapi_open(path, static_cast<unsigned int>(req.a), &kf);
        rep = kernelResult(rc);
        if (rc == 0) {
            auto f = newFile(c);
            f->kf = kf;
            // Registered before the first updateReadiness: data that arrives between the two
            // queues a repoll, whereas in the other order that wake would be lost.
            kapi_poll_notify(kf, onWake, notifyArg(*f));
            rep.file = f->id;
            passFd = f->readyFd;
            updateReadiness(*f);
        }
    } else if (req.op == DEVIO_SOCKET) {
        net_socket* s = nullptr;
        int rc = kapi_sock_create(static_cast<int>(static_cast<int64_t>(req.a)), static_cast<int>(static_cast<int64_t>(req.b)),
                                  static_cast<int>(static_cast<int64_t>(req.c)), &s);
        rep = kernelResult(rc);
        if (rc == 0) {
            auto f = newFile(c);
            f->sock = s;
            kapi_sock_poll_notify(s, onWake, notifyArg(*f));
            rep.file = f->id;
            passFd = f->readyFd;
            updateReadiness(*f);
        }
    } else {
        std::shared_ptr<OpenFile> f = findFile(req.file, c.pid);
        if (!f) {
            rep = kernelResult(-EBADF);
        } else {
            int64_t rc = 0;
            // A socket takes only its own calls, ioctl and close.
            DevioOp op = static_cast<DevioOp>(req.op);
            if (f->sock && op != DEVIO_CLOSE && op != DEVIO_SOCKOP && op != DEVIO_IOCTL)
                op = static_cast<DevioOp>(0);
            switch (op) {
            case DEVIO_CLOSE: {
                // This erase does not run the driver's release, because f still holds a reference.
                // The release follows when f goes out of scope, after g_lock is free and while the
                // task is still entered.
                std::lock_guard<std::mutex> lk(g_lock);
                g_files.erase(req.file);
                break;
            }
            case DEVIO_SOCKOP: {
                DevioSockCall k;
                std::memcpy(&k, req.path, sizeof k);
                rc = f->sock ? sockOp(f->sock, k) : -ENOTSOCK;
                break;
            }
            case DEVIO_IOCTL:
                if (f->sock) {
                    rc = kapi_sock_ioctl(f->sock, static_cast<unsigned int>(req.a), static_cast<unsigned long>(req.b));
                    break;
                }
                rc = kapi_ioctl(f->kf, static_cast<unsigned int>(req.a), static_cast<unsigned long>(req.b));
                break;
            case DEVIO_READ:
                rc = kapi_read(f->kf, reinterpret_cast<char*>(req.a), static_cast<size_t>(req.b));
                break;
            case DEVIO_WRITE:
                rc = kapi_write(f->kf, reinterpret_cast<const char*>(req.a), static_cast<size_t>(req.b));
                break;
            case DEVIO_PREAD:
                rc = kapi_pread(f->kf, reinterpret_cast<char*>(req.a), static_cast<size_t>(req.b),
                                static_cast<loff_t>(req.c));
                break;
            case DEVIO_PWRITE:
                rc = kapi_pwrite(f->kf, reinterpret_cast<const char*>(req.a), static_cast<size_t>(req.b),
                                 static_cast<loff_t>(req.c));
                break;
            case DEVIO_LSEEK:
                rc = kapi_lseek(f->kf, static_cast<loff_t>(req.a), static_cast<int>(req.b));
                break;
            case DEVIO_FSYNC:
                rc = kapi_fsync(f->kf);
                break;
            case DEVIO_MMAP: {
                int memFd = -1;
                loff_t at = 0;
                // The offset travels unsigned, and a value above INT64_MAX would turn negative as
                // a loff_t.
                rc = req.b > static_cast<uint64_t>(INT64_MAX)
                         ? -EINVAL
                         : kapi_mmap(f->kf, static_cast<size_t>(req.a), static_cast<loff_t>(req.b), &memFd, &at);
                if (rc == 0) {
                    // The client needs both the memory descriptor and the position in it where the
                    // mapping starts, so the position becomes the result. Unlike readyFd, which
                    // belongs to the OpenFile, this descriptor has to be closed by callThread.
                    rc = at;
                    passFd = closeFd = memFd;  // ours: closed once the reply has carried it
                }
                break;
            }
            default:
                rc = -EINVAL;
            }
            rep = kernelResult(rc);
            // A call may change readiness without a driver wake, for instance a read that takes
            // the last data. After a close the id is no longer in the map.
            if (req.op != DEVIO_CLOSE)
                requestRepoll(f->id);
        }
    }
    {
        // Cleared before the task is left, so that connThread cannot signal a task that is gone.
        std::lock_guard<std::mutex> lk(c.lock);
        c.running = nullptr;
    }
    kapi_task_leave(task);
    return rep;
}

void callThread(std::shared_ptr<Conn> c) {
    for (;;) {
        DevioRequest req;
        {
            std::unique_lock<std::mutex> lk(c->lock);
            c->cv.wait(lk, [&] { return c->hasCall || c->closed; });
            // A call already handed over is run even if the connection has closed since; the
            // thread ends on the next pass.
            if (!c->hasCall)
                return;
            req = c->req;
        }
        int passFd = -1, closeFd = -1;
        DevioReply rep = runCall(*c, req, passFd, closeFd);
        // Free before the reply goes: the client's next call may follow at once.
        {
            std::lock_guard<std::mutex> lk(c->lock);
            c->hasCall = false;
            // An interrupt can still arrive between the end of runCall and this point. It belonged
            // to the finished call and must not strike the next one.
            c->interruptQueued = false;
        }
        sendReply(c->fd, rep, passFd);
        if (closeFd >= 0)
            close(closeFd);
    }
}

// A stream may deliver a request in pieces, so this reads on until n bytes are there. False on an
// error or when the peer closes, even in the middle of a request.
bool recvAll(int fd, void* p, size_t n) {
    char* b = static_cast<char*>(p);
    while (n) {
        ssize_t r = recv(fd, b, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The files of a process go when its last connection goes, as its
// descriptors would at its exit.
void releaseFilesOf(pid_t pid) {
    // Collects the files so that their destructors, which call into drivers, run after g_lock is
    // released: gone is declared before the lock and outlives it.
    std::map<uint32_t, std::shared_ptr<OpenFile>> gone;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        if (--g_connsOfPid[pid] > 0)
            return;
        g_connsOfPid.erase(pid);
        for (auto it = g_files.begin(); it != g_files.end();) {
            if (it->second->owner == pid) {
                gone.insert(*it);
                it = g_files.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void connThread(int fd, pid_t pid, uid_t uid, uint64_t caps) {
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->pid = pid;
    c->uid = uid;
    c->caps = caps;
    std::thread worker(callThread, c);
    DevioRequest req{};
    while (recvAll(fd, &req, sizeof req)) {
        std::unique_lock<std::mutex> lk(c->lock);
        // An interrupt gets no reply and does not count as a call. With no call running or queued
        // it is dropped.
        if (req.op == DEVIO_INTERRUPT) {
            if (c->running)
                send_sig(SIGINT, c->running, 0);
            else if (c->hasCall)
                c->interruptQueued = true;
            continue;
        }
        if (c->hasCall)
            break;  // one call at a time per connection: a confused client
        c->req = req;
        c->hasCall = true;
        c->cv.notify_all();
    }
    {
        // The worker may be asleep inside a driver, and the join below waits for it. SIGKILL is
        // sent to interrupt that sleep.
        std::lock_guard<std::mutex> lk(c->lock);
        c->closed = true;
        if (c->running)
            send_sig(SIGKILL, c->running, 0);
        c->cv.notify_all();
    }
    // The order matters: the worker may still be sending on fd, and a number closed too early
    // could already belong to another connection. The files go last, when this connection can make
    // no more calls.
    worker.join();
    close(fd);
    releaseFilesOf(c->pid);
}

// The caller's effective capabilities as it connected (none when they cannot be read).
uint64_t capsOf(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (!f)
        return 0;
    char line[256];
    unsigned long long caps = 0;
    // The value is hexadecimal, and the blank in the format also matches the tab that follows the
    // colon: "CapEff: 3000" gives 0x3000.
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "CapEff: %llx", &caps) == 1)
            break;
    std::fclose(f);
    return caps;
}

void acceptThread(int listenFd) {
    while (!g_stopping) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A signal or a client that gave up before being accepted is no reason to stop. The
            // shutdown in devioServer_stop makes accept4 fail differently, and that ends the
            // thread.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        // Counted here, in the order the connections came, so that a
        // process's long-lived connection is counted before a short one that
        // it made later can end and find the count at zero.
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel recorded these credentials when the client connected, so the client does not
        // have to state its own pid and uid.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
            close(fd);
            continue;
        }
        {
            std::lock_guard<std::mutex> lk(g_lock);
            ++g_connsOfPid[cred.pid];
        }
        std::thread(connThread, fd, cred.pid, cred.uid, capsOf(cred.pid)).detach();
    }
}

}  // namespace

int devioServer_start(const char* path) {
    int fd = boardListen(path, 64);
    if (fd < 0)
        return fd;
    g_listenFd = fd;
    g_path = path;
    std::thread(acceptThread, fd).detach();
    std::thread(repollThread).detach();
    return 0;
}

// Does not wait for the detached threads, which is why the state they share is never destroyed.
// The exchange lets only one caller get the descriptor, so a second stop does not close it again.
void devioServer_stop() {
    g_stopping = true;
    g_repollCv.notify_all();
    // shutdown wakes the accept thread, which then ends on its own copy.
    const int fd = g_listenFd.exchange(-1);
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
        unlink(g_path.c_str());
    }
}
