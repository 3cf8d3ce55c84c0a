// Requests to the GUI process on its stream socket. The caller polls for the
// answer on a clock it can be given, so a stalled GUI costs it the wait and
// nothing more; the GUI side bounds each read so a stalled caller cannot hold it.
#include "mosk_gui.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The monotonic clock keeps a change of the wall time from moving a deadline. Both parts are cut
// to whole milliseconds: 5 s and 250,000,000 ns give 5250.
uint64_t hostNowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// poll with no descriptors is just a sleep. A signal may end it early, which does no harm because
// transfer tries the socket again and checks the deadline itself.
void hostSleepMs(uint32_t ms) {
    pollfd none{};
    poll(&none, 0, static_cast<int>(ms));
}

constexpr GuiHttpClock kHostClock = {hostNowMs, hostSleepMs};
constexpr uint32_t kPollMs = 5;
// Turned into whole seconds in GUI_httpServeOne, so keep it a multiple of 1000; 1500 would become
// 1 second.
constexpr int kServeTimeoutMs = 2000;

// Only the pointer is kept, so a clock that is set must outlive its use. Null selects kHostClock.
std::atomic<const GuiHttpClock*> gClock{nullptr};

// The structure starts zeroed and the copy leaves the last byte alone, so the path is always
// terminated.
sockaddr_un socketAddress() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, GUI_HTTP_SOCKET, sizeof a.sun_path - 1);
    return a;
}

// Moves `len` bytes one way on a non-blocking socket until done or `until`.
bool transfer(int fd, char* data, size_t len, bool sending, const GuiHttpClock* c,
              uint64_t until) {
    size_t done = 0;
    while (done < len) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
        // could end the process.
        ssize_t n = sending ? send(fd, data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                            : recv(fd, data + done, len - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return false;  // the GUI closed before the whole answer
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // The deadline is looked at only when the socket has nothing to give or take, so bytes
        // already waiting are still moved after it has passed.
        if (c->nowMs() >= until)
            return false;
        c->sleepMs(kPollMs);
    }
    return true;
}

// Blocking reads bounded by the socket's receive time-out (GUI side).
bool readAll(int fd, char* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = recv(fd, data + done, len - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
    return true;
}

// Sends everything or returns false. Once the socket's send time-out expires, send fails with
// EAGAIN, which ends the loop here rather than being retried.
bool writeAll(int fd, const char* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(fd, data + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
    return true;
}

}  // namespace

void GUI_setHttpClock(const GuiHttpClock* clock) { gClock = clock; }

// Sends one request and waits for its answer, returning the GUI's code or GUI_HTTP_FAILED. A
// failure can come after part of the body was received, so the contents of answer count only when
// the call succeeds.
int GUI_Handle_HTTP_Post(const char* command, const char* user, const char* password,
                         char* answer, size_t answerSize) {
    if (!command || !answer || answerSize == 0 || answerSize > GUI_HTTP_ANSWER_MAX)
        return GUI_HTTP_FAILED;
    if (!user)
        user = "";
    if (!password)
        password = "";
    // Scanning one byte past the limit is enough to tell "too long" from "just fits", without
    // walking the rest of a huge string.
    const size_t cl = strnlen(command, GUI_HTTP_COMMAND_MAX + 1);
    const size_t ul = strnlen(user, GUI_HTTP_CREDENTIAL_MAX + 1);
    const size_t pl = strnlen(password, GUI_HTTP_CREDENTIAL_MAX + 1);
    if (cl > GUI_HTTP_COMMAND_MAX || ul > GUI_HTTP_CREDENTIAL_MAX || pl > GUI_HTTP_CREDENTIAL_MAX) {
        syslog(LOG_WARNING, "gui request not sent: command or credentials too long");
        return GUI_HTTP_FAILED;
    }
    const GuiHttpClock* c = gClock.load();
    if (!c)
        c = &kHostClock;
    // One deadline covers the sending, the answer's head and its body together; the steps do not
    // get a fresh wait each.
    const uint64_t until = c->nowMs() + GUI_HTTP_WAIT_MS;

    // Non-blocking from the start, so connect cannot hang either: if the GUI's backlog is full it
    // fails at once and the request is given up.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return GUI_HTTP_FAILED;
    sockaddr_un a = socketAddress();
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        syslog(LOG_WARNING, "gui request not sent: %s: %m", GUI_HTTP_SOCKET);
        close(fd);
        return GUI_HTTP_FAILED;
    }
    // The lengths tell the GUI where each string ends, as the strings follow the head in this
    // order without terminators. The last field is the room for the answer, which the GUI must not
    // exceed.
    GuiHttpRequestHead head{GUI_HTTP_MAGIC, static_cast<uint32_t>(cl), static_cast<uint32_t>(ul),
                            static_cast<uint32_t>(pl), static_cast<uint32_t>(answerSize)};
    std::string out(reinterpret_cast<const char*>(&head), sizeof head);
    out.append(command, cl).append(user, ul).append(password, pl);
    int rc = GUI_HTTP_FAILED;
    GuiHttpAnswerHead ah{};
    if (!transfer(fd, out.data(), out.size(), true, c, until) ||
        !transfer(fd, reinterpret_cast<char*>(&ah), sizeof ah, false, c, until)) {
        syslog(LOG_WARNING, "gui request: no answer within %d ms", GUI_HTTP_WAIT_MS);
    } else if (ah.code > GUI_HTTP_FAILED || ah.length > answerSize) {
        // The length is checked before the body is read, because it decides how many bytes are
        // written into the caller's buffer.
        syslog(LOG_WARNING, "gui request: a bad answer (code %u, %u bytes)", ah.code, ah.length);
    } else if (!transfer(fd, answer, ah.length, false, c, until)) {
        syslog(LOG_WARNING, "gui request: the answer was not whole within %d ms", GUI_HTTP_WAIT_MS);
    } else {
        // A 10-byte answer in a 16-byte buffer gets its zero at index 10. An answer that fills the
        // buffer gets none, since the zero would fall past the end.
        if (ah.length < answerSize)
            answer[ah.length] = '\0';
        rc = static_cast<int>(ah.code);
    }
    close(fd);
    return rc;
}

// Returns a listening descriptor that the caller owns, or -1.
int GUI_httpListen(void) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // bind fails on a path that exists, so a socket left by an earlier run is removed first.
    // Anything else at that path, a symbolic link included, is left in place and makes bind fail.
    struct stat st;
    if (lstat(GUI_HTTP_SOCKET, &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(GUI_HTTP_SOCKET);
    sockaddr_un a = socketAddress();
    mode_t old = umask(077);
    // Bound under umask 077 (0700), then narrowed to read and write: no window
    // in which another user could connect.
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              chmod(GUI_HTTP_SOCKET, 0600) == 0 && listen(fd, 8) == 0;
    // The mask belongs to the whole process, so it is put back on success and on failure alike.
    umask(old);
    if (!ok) {
        syslog(LOG_ERR, "%s: cannot listen: %m", GUI_HTTP_SOCKET);
        close(fd);
        return -1;
    }
    return fd;
}

// Blocks until a client connects, serves that one request and closes the connection. Returns 0
// only when the whole answer was sent; listenFd stays open for the next call.
int GUI_httpServeOne(int listenFd, GuiHttpHandler handler, void* context) {
    if (listenFd < 0 || !handler)
        return -1;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return -1;
    timeval tv{kServeTimeoutMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    GuiHttpRequestHead head{};
    int rc = -1;
    // The lengths come from the peer and size the buffers below, so all of them are checked before
    // anything is allocated.
    if (readAll(fd, reinterpret_cast<char*>(&head), sizeof head) && head.magic == GUI_HTTP_MAGIC &&
        head.commandLength <= GUI_HTTP_COMMAND_MAX &&
        head.userLength <= GUI_HTTP_CREDENTIAL_MAX &&
        head.passwordLength <= GUI_HTTP_CREDENTIAL_MAX && head.answerRoom > 0 &&
        head.answerRoom <= GUI_HTTP_ANSWER_MAX) {
        std::string command(head.commandLength, '\0'), user(head.userLength, '\0'),
            password(head.passwordLength, '\0');
        if (readAll(fd, command.data(), command.size()) && readAll(fd, user.data(), user.size()) &&
            readAll(fd, password.data(), password.size())) {
            // make_unique zeroes the buffer, so a handler that reports more bytes than it wrote
            // sends zeros and not old heap contents.
            auto answer = std::make_unique<char[]>(head.answerRoom);
            size_t length = 0;
            uint32_t code = handler(context, command.c_str(), user.c_str(), password.c_str(),
                                    answer.get(), head.answerRoom, &length);
            // A length beyond the room cannot be right, so the handler's code goes out with an
            // empty body.
            if (length > head.answerRoom)
                length = 0;
            GuiHttpAnswerHead ah{code, static_cast<uint32_t>(length)};
            if (writeAll(fd, reinterpret_cast<const char*>(&ah), sizeof ah) &&
                writeAll(fd, answer.get(), length))
                rc = 0;
        }
    }
    if (rc != 0)
        syslog(LOG_WARNING, "%s: a request dropped", GUI_HTTP_SOCKET);
    close(fd);
    return rc;
}
