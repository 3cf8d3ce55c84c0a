// Test helpers of the security code: keys and certificates from
// tests/fixtures/pki.py, the openssl command line, and an `openssl s_server`
// on loopback. Binaries that use the server are NAMESPACED (it may have to
// be stopped with a signal). Link the interface library seckit_testpeers.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kitpeers {

using Bytes = std::vector<unsigned char>;

inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command; its standard output (standard error joins it when
// withErr), and the exit status in *status.
inline std::string run(const std::string& cmd, int* status = nullptr, bool withErr = false) {
    const std::string full = withErr ? "(" + cmd + ") 2>&1" : cmd;
    FILE* p = popen(full.c_str(), "r");
    std::string out;
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int st = pclose(p);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// pki.py with its arguments (already quoted where needed); true on success.
inline bool pki(const std::string& args) {
    int st = 0;
    const std::string out = run("/usr/bin/python3 " + quote(HANDSET_PKI_PY) + " " + args, &st, true);
    if (st != 0)
        fprintf(stderr, "pki.py %s failed:\n%s\n", args.c_str(), out.c_str());
    return st == 0;
}

inline Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bool writeFile(const std::string& path, const Bytes& b, mode_t mode = 0644) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    const bool ok = b.empty() || write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
    close(fd);
    return ok;
}

// `openssl x509 -noout ...` of a DER certificate, names in the one-line form.
inline std::string x509Fields(const std::string& derPath, const std::string& fields) {
    return run("openssl x509 -inform DER -in " + quote(derPath) + " -noout -nameopt compat " + fields);
}

// The value after "key=" on its own line of openssl's output ("" when absent).
inline std::string field(const std::string& text, const std::string& key) {
    size_t at = 0;
    while ((at = text.find(key + "=", at)) != std::string::npos) {
        if (at == 0 || text[at - 1] == '\n') {
            const size_t start = at + key.size() + 1;
            return text.substr(start, text.find('\n', start) - start);
        }
        ++at;
    }
    return "";
}

// "Jan  2 03:04:05 2024 GMT" as seconds since the epoch; not through timegm,
// whose 32-bit time_t (the target's) ends in 2038.
inline long long opensslTime(const std::string& text) {
    struct tm tmv {};
    if (!strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &tmv))
        return -1;
    namespace c = std::chrono;
    const c::year_month_day ymd{c::year{tmv.tm_year + 1900}, c::month{unsigned(tmv.tm_mon + 1)},
                                c::day{unsigned(tmv.tm_mday)}};
    return c::sys_days{ymd}.time_since_epoch().count() * 86400LL +
           ((tmv.tm_hour * 60LL) + tmv.tm_min) * 60 + tmv.tm_sec;
}

// One `openssl s_server` on 127.0.0.1 and a port of its own choosing.
class SServer {
public:
    SServer() = default;
    SServer(const SServer&) = delete;
    SServer& operator=(const SServer&) = delete;
    ~SServer() { stop(); }

    // args after "s_server -accept 127.0.0.1:0"; its output goes to logPath.
    bool start(const std::vector<std::string>& args, const std::string& logPath) {
        stop();
        log_ = logPath;
        port_ = 0;
        // An earlier server's log (and its port) is gone before this one
        // starts: the spawn's own truncation may come after posix_spawn
        // returns where vfork is a plain fork (qemu-user).
        unlink(logPath.c_str());
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<std::string> all = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        stdin_ = in[1];
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        const std::string mark = "ACCEPT 127.0.0.1:";
        for (int i = 0; i < 500 && port_ == 0; ++i) {
            const std::string out = output();
            const size_t at = out.find(mark);
            if (at != std::string::npos && out.find('\n', at) != std::string::npos)
                port_ = atoi(out.c_str() + at + mark.size());
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return port_ != 0;
    }

    int port() const { return port_; }
    // Text on its standard input (s_server's commands: "R" renegotiates).
    bool send(const std::string& text) const {
        return stdin_ >= 0 &&
               write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    std::string output() const {
        const Bytes b = readFile(log_);
        return std::string(b.begin(), b.end());
    }
    // Waits until the output holds text (up to 5 s).
    bool waitFor(const std::string& text) const {
        for (int i = 0; i < 500; ++i) {
            if (output().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The end of its standard input ends it; a server that hangs is killed.
    void stop() {
        if (stdin_ >= 0)
            close(stdin_);
        stdin_ = -1;
        if (pid_ <= 0)
            return;
        for (int i = 0; i < 300; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
    std::string log_;
};

// A TCP connection to 127.0.0.1:port; -1 on failure.
inline int connectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace kitpeers
