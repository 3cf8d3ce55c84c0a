// A program of its own for the devio tests that need a fresh process: one
// that forks, or whose files outlive the thread that opened them. (A test
// process with the board's threads in it must not fork and go on running.)
//   devio_child thread-open | fork | uid  exit 0 when all went as on a kernel
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "devio.h"

namespace {

constexpr const char* kNode = "/dev/misc/kapitest";

int threadOpen() {
    int fd = -1;
    std::thread([&] { fd = devio_open(kNode, O_RDWR); }).join();
    if (fd < 0)
        return 1;
    if (devio_write(fd, "kept", 4) != 4)
        return 2;
    char buf[8] = {};
    if (devio_read(fd, buf, sizeof buf) != 4 || std::strcmp(buf, "kept") != 0)
        return 3;
    return devio_close(fd) == 0 ? 0 : 4;
}

char g_text[8];

int forked() {
    // The parent has a connection before the fork.
    int fd = devio_open(kNode, O_RDWR);
    if (fd < 0)
        return 10;
    std::strcpy(g_text, "parent");
    pid_t pid = fork();
    if (pid == 0) {
        std::strcpy(g_text, "child");
        int cfd = devio_open(kNode, O_RDWR);
        if (cfd < 0)
            _exit(1);
        if (devio_write(cfd, g_text, 5) != 5)
            _exit(2);
        char back[8] = {};
        if (devio_read(cfd, back, sizeof back) != 5)
            _exit(3);
        _exit(std::strcmp(back, "child") == 0 ? 0 : 4);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return 11;
    if (WEXITSTATUS(st) != 0)
        return 20 + WEXITSTATUS(st);
    if (std::strcmp(g_text, "parent") != 0)
        return 12;
    // The parent's own connection still serves it.
    if (devio_write(fd, "p", 1) != 1)
        return 13;
    char c = 0;
    if (devio_read(fd, &c, 1) != 1 || c != 'p')
        return 14;
    return devio_close(fd) == 0 ? 0 : 15;
}

// Calls as user 4321: the driver sees that uid, and root's again after the
// process has its root uid back and connects anew (a new thread).
int asOtherUser() {
    if (setresuid(4321, 4321, 0) != 0)
        return 30;
    int fd = devio_open("/dev/misc/kapitest_pos", O_RDWR);
    if (fd < 0)
        return 31;
    if (devio_ioctl(fd, 1, 0ul) != 4321)
        return 32;
    if (setresuid(0, 0, 0) != 0)
        return 33;
    int rc = 0;
    std::thread([&] {
        int rfd = devio_open("/dev/misc/kapitest_pos", O_RDWR);
        rc = rfd < 0 ? 34 : devio_ioctl(rfd, 1, 0ul) == 0 ? 0 : 35;
    }).join();
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "thread-open") == 0)
        return threadOpen();
    if (argc == 2 && std::strcmp(argv[1], "fork") == 0)
        return forked();
    if (argc == 2 && std::strcmp(argv[1], "uid") == 0)
        return asOtherUser();
    return 2;
}
