// boardctl: sends one command to the board's control socket and prints the
// answer.   boardctl [--control PATH] COMMAND [ARGS...]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "board_control.h"

// Joins the arguments with single spaces, adds a newline, sends the line in one write and copies
// the answer to stdout until the peer closes the connection. The option counts only as the first
// argument and with a path after it: "--control P a b" sends "a b" and a newline to P. An answer
// that begins with "error:" is still printed but makes the exit status 1, as a failed connect or
// write does; a missing command gives 2.
int main(int argc, char** argv) {
    std::string path = kBoardControlSocket;
    int i = 1;
    if (argc > 2 && std::strcmp(argv[1], "--control") == 0) {
        path = argv[2];
        i = 3;
    }
    if (i >= argc) {
        std::fprintf(stderr, "usage: boardctl [--control PATH] COMMAND [ARGS...]\n");
        return 2;
    }
    std::string line;
    for (; i < argc; ++i)
        line += std::string(line.empty() ? "" : " ") + argv[i];
    line += '\n';
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        std::perror(path.c_str());
        return 1;
    }
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::perror("write");
        return 1;
    }
    char buf[4096];
    ssize_t n;
    bool error = false;
    bool first = true;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        if (first && std::strncmp(buf, "error:", 6) == 0)
            error = true;
        first = false;
        fwrite(buf, 1, static_cast<size_t>(n), stdout);
    }
    close(fd);
    return error ? 1 : 0;
}
