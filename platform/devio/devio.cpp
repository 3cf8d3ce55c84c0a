/*
 * Carries device and socket calls either straight to the kernel or to a board reached over a Unix
 * stream socket, as the build selects. On the board path a call becomes one DevioRequest on the
 * calling thread's own connection, and the DevioReply gives its result or errno. The descriptor a
 * caller holds is one the board passed over, and g_files maps it to the board's file id. A file
 * therefore has to come from devio_open or devio_socket before the other calls accept it. Buffers
 * and socket addresses are sent as pointers, not as contents, and have to stay valid until the
 * reply.
 */
#include "devio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "devio_wire.h"

// The target's plain system calls; HANDSET_DEVIO_BOARD keeps the board's
// socket in the target build's unit tests that run the board in-process.
#if defined(HANDSET_TARGET) && !defined(HANDSET_DEVIO_BOARD)

int devio_klogctl(int type, char* buf, int len) { return klogctl(type, buf, len); }
// 0x9000EF is the old ABI's trap number: the call's number is 0xEF past the base.
int devio_dpm(int function, const DpmParam* param) {
    // The subtraction leaves 0xEF, which is 239. As with other uses of syscall, a failure returns
    // -1 and sets errno.
    return static_cast<int>(syscall(0x9000EF - 0x900000, function, param));
}

int devio_open(const char* path, int flags) { return open(path, flags); }
int devio_close(int fd) { return close(fd); }
ssize_t devio_read(int fd, void* buf, size_t count) { return read(fd, buf, count); }
ssize_t devio_write(int fd, const void* buf, size_t count) { return write(fd, buf, count); }
ssize_t devio_pread(int fd, void* buf, size_t count, off_t offset) { return pread(fd, buf, count, offset); }
ssize_t devio_pwrite(int fd, const void* buf, size_t count, off_t offset) {
    return pwrite(fd, buf, count, offset);
}
off_t devio_lseek(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }
int devio_fsync(int fd) { return fsync(fd); }
int devio_ioctl(int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg); }
int devio_ioctl(int fd, unsigned long request, unsigned long arg) { return ioctl(fd, request, arg); }
int devio_socket(int family, int type, int protocol) { return socket(family, type, protocol); }
int devio_bind(int fd, const sockaddr* addr, socklen_t len) { return bind(fd, addr, len); }
int devio_getsockname(int fd, sockaddr* addr, socklen_t* len) { return getsockname(fd, addr, len); }
int devio_getpeername(int fd, sockaddr* addr, socklen_t* len) { return getpeername(fd, addr, len); }
ssize_t devio_sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen) {
    return sendto(fd, buf, len, flags, to, tolen);
}
ssize_t devio_sendmsg(int fd, const msghdr* msg, int flags) { return sendmsg(fd, msg, flags); }
ssize_t devio_recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromlen) {
    return recvfrom(fd, buf, len, flags, from, fromlen);
}
ssize_t devio_recvmsg(int fd, msghdr* msg, int flags) { return recvmsg(fd, msg, flags); }
int devio_setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
    return setsockopt(fd, level, name, value, len);
}
int devio_getsockopt(int fd, int level, int name, void* value, socklen_t* len) {
    return getsockopt(fd, level, name, value, len);
}
void* devio_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
    return mmap(addr, len, prot, flags, fd, offset);
}

#else

namespace {

// Guards g_files, which all threads share. It is held just for the map access and never during a
// board call, which may block for long.
std::mutex g_filesLock;
std::map<int, uint32_t> g_files;  // our descriptor -> the board's file id

// One connection per calling thread: the board runs each thread's calls on a
// task of its own, so one thread blocking in a driver never holds another.
// A connection made before a fork is the parent's: the child makes its own.
struct Connection {
    int fd = -1;
    pid_t pid = 0;
    // Runs when the thread ends, so short-lived threads leave no connections behind.
    ~Connection() {
        if (fd >= 0)
            close(fd);
    }
};
thread_local Connection t_conn;

// The board keeps a process's files while the process has a connection, as
// the kernel keeps them until the process ends. Threads come and go, so one
// connection that no call uses lives as long as the process.
std::mutex g_anchorLock;
int g_anchorFd = -1;
pid_t g_anchorPid = 0;

// Returns a connected descriptor, or -1 with errno set. An empty DEVIO_SOCKET counts as unset.
int dial() {
    const char* path = std::getenv("DEVIO_SOCKET");
    if (!path || !*path)
        path = kDevioSocket;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sa starts out zeroed, so the byte left over ends the path.
    std::strncpy(sa.sun_path, path, sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        // close may change errno, so the reason connect failed is kept first.
        int e = errno;
        close(fd);
        // No board: the device does not exist.
        errno = (e == ECONNREFUSED || e == ENOENT) ? ENODEV : e;
        return -1;
    }
    return fd;
}

// Makes sure this process has its lasting connection. A pid other than the stored one means the
// descriptor was inherited through a fork. After a failed dial g_anchorFd is -1, so the next call
// tries again.
bool holdAnchor(pid_t me) {
    std::lock_guard<std::mutex> lk(g_anchorLock);
    if (g_anchorFd >= 0 && g_anchorPid == me)
        return true;
    if (g_anchorFd >= 0)
        close(g_anchorFd);  // our copy of the parent's
    g_anchorFd = dial();
    g_anchorPid = me;
    return g_anchorFd >= 0;
}

// Gives the calling thread its connection, dialling on first use, after a drop and after a fork. A
// child that kept the inherited socket would mix its requests into the parent's stream.
int connection() {
    pid_t me = getpid();
    if (t_conn.fd >= 0 && t_conn.pid == me)
        return t_conn.fd;
    if (t_conn.fd >= 0) {
        close(t_conn.fd);
        t_conn.fd = -1;
    }
    // Comes before the thread's own dial, so that the board does not see the process's last
    // connection go when this thread ends.
    if (!holdAnchor(me))
        return -1;
    int fd = dial();
    if (fd < 0)
        return -1;
    t_conn.fd = fd;
    t_conn.pid = me;
    return fd;
}

// Used when an exchange breaks off. The stream may still hold part of a message, which the next
// call would take for its own reply, so that call has to start on a new connection.
void dropConnection() {
    if (t_conn.fd >= 0)
        close(t_conn.fd);
    t_conn.fd = -1;
}

bool sendAll(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the process. send may also take fewer bytes than asked, hence the loop.
        ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Waits for the reply. A signal while the call blocks is passed on to the
// board, which ends the driver's sleep as the kernel would; the reply that
// follows carries the call's result (EINTR when the driver gave up).
bool recvReply(int fd, DevioReply& rep, int* passedFd) {
    bool interrupted = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Waits without a timeout, since a driver may block indefinitely. poll fails with EINTR
        // even when the signal handler was installed with SA_RESTART, so the signal is noticed
        // here; a blocking recvmsg could be restarted without notice.
        int r = poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) {
            // One interrupt is sent per call, however many signals arrive. The loop then goes back
            // to waiting for the call's one reply.
            if (!interrupted) {
                DevioRequest irq{};
                irq.op = DEVIO_INTERRUPT;
                if (!sendAll(fd, &irq, sizeof irq))
                    return false;
                interrupted = true;
            }
            continue;
        }
        if (r < 0)
            return false;
        break;
    }
    // Room for one passed descriptor, which is what an open, a socket or a mapping expects.
    char ctrl[CMSG_SPACE(sizeof(int))];
    iovec iov{&rep, sizeof rep};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctrl;
    mh.msg_controllen = sizeof ctrl;
    ssize_t n;
    do {
        // MSG_WAITALL asks for the whole reply, which a stream may deliver in pieces.
        // MSG_CMSG_CLOEXEC keeps a passed descriptor out of programs started by another thread.
        n = recvmsg(fd, &mh, MSG_WAITALL | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    // A short count means the stream ended or broke inside the reply.
    if (n != static_cast<ssize_t>(sizeof rep))
        return false;
    // -1 tells the caller that the reply carried no descriptor.
    if (passedFd) {
        *passedFd = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                std::memcpy(passedFd, CMSG_DATA(c), sizeof(int));
    }
    return true;
}

// Performs one request and its reply. A broken exchange gives EIO and drops the connection. A call
// the board refuses sets errno from the reply and keeps the connection, because the stream is
// still in step. If no connection can be made, errno stays as dial set it, for instance ENODEV.
int64_t call(DevioRequest& req, int* passedFd = nullptr) {
    int fd = connection();
    if (fd < 0)
        return -1;
    DevioReply rep{};
    if (!sendAll(fd, &req, sizeof req) || !recvReply(fd, rep, passedFd)) {
        dropConnection();
        errno = EIO;
        return -1;
    }
    if (rep.result < 0) {
        errno = rep.err;
        return -1;
    }
    // Hands the board's file id back through the request, where adopt picks it up.
    req.file = rep.file;
    return rep.result;
}

// Copies the id out so that the lock is released before the board is called. A descriptor not in
// the map gives EBADF, as the kernel does for one that is not open.
bool fileOf(int fd, uint32_t& id) {
    std::lock_guard<std::mutex> lk(g_filesLock);
    auto it = g_files.find(fd);
    if (it == g_files.end()) {
        errno = EBADF;
        return false;
    }
    id = it->second;
    return true;
}

// The meaning of a, b and c depends on op: for a read they are the buffer address and the count,
// for a pread the offset follows as c.
int64_t fileCall(int fd, DevioOp op, uint64_t a, uint64_t b, uint64_t c = 0) {
    DevioRequest req{};
    if (!fileOf(fd, req.file))
        return -1;
    req.op = op;
    req.a = a;
    req.b = b;
    req.c = c;
    return call(req);
}

// A new board file (a device opened, a socket made): its readiness descriptor is ours.
int adopt(DevioRequest& req) {
    int readyFd = -1;
    if (call(req, &readyFd) < 0) {
        // A descriptor may have arrived with a failing reply and would leak if it were not closed.
        if (readyFd >= 0)
            close(readyFd);
        return -1;
    }
    // Without a descriptor there is nothing to give the caller or to use as a key, so a successful
    // reply still counts as a failure.
    if (readyFd < 0) {
        errno = EIO;
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_filesLock);
    // Assignment rather than insert, so an old entry under a reused descriptor number is replaced.
    g_files[readyFd] = req.file;
    return readyFd;
}

// Socket calls need more arguments than a, b and c can hold, so they travel as a DevioSockCall
// packed into the request's path bytes. p1 and p2 are addresses or lengths, depending on what.
int64_t sockCall(int fd, DevioSockWhat what, uint64_t p1, uint64_t p2, int32_t flags = 0, int32_t level = 0,
                 int32_t name = 0) {
    DevioRequest req{};
    if (!fileOf(fd, req.file))
        return -1;
    req.op = DEVIO_SOCKOP;
    DevioSockCall c{what, level, name, flags, p1, p2};
    std::memcpy(req.path, &c, sizeof c);
    return call(req);
}

uint64_t ptr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

int devio_socket(int family, int type, int protocol) {
    DevioRequest req{};
    req.op = DEVIO_SOCKET;
    // The value is sign-extended, so a family of -1 reaches the board as 64 one bits and can be
    // turned back into -1.
    req.a = static_cast<uint64_t>(static_cast<int64_t>(family));
    req.b = static_cast<uint64_t>(static_cast<int64_t>(type));
    req.c = static_cast<uint64_t>(static_cast<int64_t>(protocol));
    return adopt(req);
}

int devio_bind(int fd, const sockaddr* addr, socklen_t len) {
    return static_cast<int>(sockCall(fd, DEVIO_SK_BIND, ptr(addr), len));
}

int devio_getsockname(int fd, sockaddr* addr, socklen_t* len) {
    // The last argument tells the two name queries apart: 0 asks for the socket's own name, 1 for
    // the peer's.
    return static_cast<int>(sockCall(fd, DEVIO_SK_GETNAME, ptr(addr), ptr(len), 0));
}

int devio_getpeername(int fd, sockaddr* addr, socklen_t* len) {
    return static_cast<int>(sockCall(fd, DEVIO_SK_GETNAME, ptr(addr), ptr(len), 1));
}

ssize_t devio_sendmsg(int fd, const msghdr* msg, int flags) {
    return static_cast<ssize_t>(sockCall(fd, DEVIO_SK_SENDMSG, ptr(msg), 0, flags));
}

ssize_t devio_sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen) {
    // The message header and vector live on this stack. That is enough, because the call does not
    // return before the exchange has ended. The const_cast is needed because iovec has no const
    // form.
    iovec v{const_cast<void*>(buf), len};
    msghdr m{};
    m.msg_name = const_cast<sockaddr*>(to);
    m.msg_namelen = to ? tolen : 0;
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    return devio_sendmsg(fd, &m, flags);
}

ssize_t devio_recvmsg(int fd, msghdr* msg, int flags) {
    return static_cast<ssize_t>(sockCall(fd, DEVIO_SK_RECVMSG, ptr(msg), 0, flags));
}

ssize_t devio_recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromlen) {
    iovec v{buf, len};
    msghdr m{};
    m.msg_name = from;
    // If either from or fromlen is null, the address length is 0.
    m.msg_namelen = from && fromlen ? *fromlen : 0;
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    ssize_t n = devio_recvmsg(fd, &m, flags);
    // The caller's length is updated on success alone, and stays as it was when the receive fails.
    if (n >= 0 && from && fromlen)
        *fromlen = m.msg_namelen;
    return n;
}

int devio_setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
    return static_cast<int>(sockCall(fd, DEVIO_SK_SETSOCKOPT, ptr(value), len, 0, level, name));
}

int devio_getsockopt(int fd, int level, int name, void* value, socklen_t* len) {
    return static_cast<int>(sockCall(fd, DEVIO_SK_GETSOCKOPT, ptr(value), ptr(len), 0, level, name));
}

int devio_open(const char* path, int flags) {
    DevioRequest req{};
    // A path as long as the array is already too long, since the terminator needs a byte as well.
    if (!path || std::strlen(path) >= sizeof req.path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    req.op = DEVIO_OPEN;
    req.a = static_cast<uint64_t>(flags);
    std::strncpy(req.path, path, sizeof req.path - 1);
    return adopt(req);
}

int devio_close(int fd) {
    uint32_t id;
    if (!fileOf(fd, id))
        return -1;
    // The board is told while g_files still knows the id, because fileCall looks it up there.
    int64_t rc = fileCall(fd, DEVIO_CLOSE, 0, 0);
    {
        // The entry has to go before the descriptor is closed. Once closed, its number can be
        // given to another thread's new file, and a late erase would remove that file's entry.
        std::lock_guard<std::mutex> lk(g_filesLock);
        g_files.erase(fd);
    }
    close(fd);
    return rc < 0 ? -1 : 0;
}

ssize_t devio_read(int fd, void* buf, size_t count) {
    return static_cast<ssize_t>(fileCall(fd, DEVIO_READ, reinterpret_cast<uintptr_t>(buf), count));
}

ssize_t devio_write(int fd, const void* buf, size_t count) {
    return static_cast<ssize_t>(fileCall(fd, DEVIO_WRITE, reinterpret_cast<uintptr_t>(buf), count));
}

ssize_t devio_pread(int fd, void* buf, size_t count, off_t offset) {
    // The offset travels unsigned, so -1 would arrive as a huge position; it is refused here with
    // EINVAL, as the kernel's pread does.
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<ssize_t>(
        fileCall(fd, DEVIO_PREAD, reinterpret_cast<uintptr_t>(buf), count, static_cast<uint64_t>(offset)));
}

ssize_t devio_pwrite(int fd, const void* buf, size_t count, off_t offset) {
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<ssize_t>(
        fileCall(fd, DEVIO_PWRITE, reinterpret_cast<uintptr_t>(buf), count, static_cast<uint64_t>(offset)));
}

off_t devio_lseek(int fd, off_t offset, int whence) {
    // A negative offset is valid here, for instance with SEEK_CUR, and its bits pass through the
    // unsigned cast unchanged.
    return static_cast<off_t>(
        fileCall(fd, DEVIO_LSEEK, static_cast<uint64_t>(offset), static_cast<uint64_t>(whence)));
}

int devio_fsync(int fd) { return static_cast<int>(fileCall(fd, DEVIO_FSYNC, 0, 0)); }

// The board passes the device's memory as a descriptor of shared memory: the
// mapping is the same memory the board's models see.
void* devio_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
    DevioRequest req{};
    if (offset < 0 || len == 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    if (!fileOf(fd, req.file))
        return MAP_FAILED;
    req.op = DEVIO_MMAP;
    req.a = len;
    req.b = static_cast<uint64_t>(offset);
    int memFd = -1;
    // The result is the position inside the passed memory where the mapping starts, which need not
    // equal the device offset that was asked for.
    int64_t at = call(req, &memFd);
    if (at < 0 || memFd < 0) {
        if (memFd >= 0)
            close(memFd);
        // errno is already set when the call itself failed; EIO is for a successful reply that
        // brought no descriptor.
        if (at >= 0)
            errno = EIO;
        return MAP_FAILED;
    }
    void* p = mmap(addr, len, prot, flags, memFd, static_cast<off_t>(at));
    // A mapping outlives the descriptor it was made from, so memFd can be closed at once. errno is
    // kept across that close in case mmap failed.
    int e = errno;
    close(memFd);
    errno = e;
    return p;
}

int devio_ioctl(int fd, unsigned long request, void* arg) {
    return devio_ioctl(fd, request, reinterpret_cast<unsigned long>(arg));
}

int devio_ioctl(int fd, unsigned long request, unsigned long arg) {
    return static_cast<int>(fileCall(fd, DEVIO_IOCTL, request, arg));
}

namespace {
std::mutex g_klogLock;
int g_klogFd = -1;  // guarded by g_klogLock; the board's "/dev/klog", opened once
pid_t g_klogPid = 0;
}  // namespace

int devio_klogctl(int type, char* buf, int len) {
    int fd;
    {
        std::lock_guard<std::mutex> lk(g_klogLock);
        // A descriptor opened before a fork stands for the parent's board file, so the child opens
        // its own.
        if (g_klogFd < 0 || g_klogPid != getpid()) {
            g_klogFd = devio_open("/dev/klog", O_RDONLY);
            g_klogPid = getpid();
            if (g_klogFd < 0)
                return -1;
        }
        // Taken as a copy so that the lock is free during the call; a read waiting for log text
        // would otherwise hold up every other caller.
        fd = g_klogFd;
    }
    // Type 2 reads into buf. Any other type becomes an ioctl with the type as request number and
    // len as its argument.
    if (type == 2) {
        // Checked before the cast to size_t, which would turn -1 into an enormous count. A null
        // buffer is accepted with length 0.
        if (len < 0 || (!buf && len > 0)) {
            errno = EINVAL;
            return -1;
        }
        return static_cast<int>(devio_read(fd, buf, static_cast<size_t>(len)));
    }
    return devio_ioctl(fd, static_cast<unsigned long>(type), static_cast<unsigned long>(len));
}

namespace {
std::mutex g_dpmLock;
int g_dpmFd = -1;  // guarded by g_dpmLock; the board's "/dev/dpm", opened once
pid_t g_dpmPid = 0;
}  // namespace

int devio_dpm(int function, const DpmParam* param) {
    int fd;
    {
        std::lock_guard<std::mutex> lk(g_dpmLock);
        // Follows the same rule as the log descriptor: opened on first use, again after a fork,
        // and again after a failed open.
        if (g_dpmFd < 0 || g_dpmPid != getpid()) {
            g_dpmFd = devio_open("/dev/dpm", O_RDWR);
            g_dpmPid = getpid();
            if (g_dpmFd < 0)
                return -1;
        }
        fd = g_dpmFd;
    }
    // The cast drops const because the pointer overload of devio_ioctl takes a plain void*.
    return devio_ioctl(fd, static_cast<unsigned long>(function), const_cast<DpmParam*>(param));
}

#endif

// Writes the text without its terminator in a single write and returns that write's count, which
// can be smaller than the text. Closing may change errno, so the write's value is put back
// afterwards.
ssize_t devio_writeText(const char* path, const char* text) {
    int fd = devio_open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    ssize_t n = devio_write(fd, text, std::strlen(text));
    int e = errno;
    devio_close(fd);
    errno = e;
    return n;
}
