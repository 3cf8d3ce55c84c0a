#include "nash_core.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char kSysroot[] = "/sysroot";

// The parts of a path below "/sysroot"; false for one outside it or with
// ".", ".." or empty parts.
bool below(const std::string& path, std::vector<std::string>* parts) {
    size_t n = sizeof kSysroot - 1;
    if (path.compare(0, n, kSysroot) != 0 || path.size() <= n + 1 || path[n] != '/')
        return false;
    parts->clear();
    size_t at = n + 1;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        std::string p = path.substr(at, end - at);
        if (p.empty() || p == "." || p == "..")
            return false;
        parts->push_back(p);
        at = end + 1;
    }
    return !parts->empty();
}

// The folder holding the last part, opened part by part without following a
// link; with create, missing folders are made. -1 on failure (errno set).
int openParent(int rootFd, const std::vector<std::string>& parts, size_t upTo, bool create) {
    int fd = dup(rootFd);
    for (size_t i = 0; fd >= 0 && i < upTo; ++i) {
        if (create && mkdirat(fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        close(fd);
        errno = e;
        fd = next;
    }
    return fd;
}

// Removes name in dirFd and everything below it, never following a link.
int removeAt(int dirFd, const char* name) {
    if (unlinkat(dirFd, name, 0) == 0 || errno == ENOENT)
        return 0;
    if (errno != EISDIR && errno != EPERM)
        return -1;
    int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return -1;
    }
    int rc = 0;
    while (dirent* e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        if (removeAt(dirfd(d), e->d_name) != 0)
            rc = -1;
    }
    closedir(d);
    if (rc == 0 && unlinkat(dirFd, name, AT_REMOVEDIR) != 0)
        rc = -1;
    return rc;
}

struct Target {
    std::vector<std::string> parts;
    int dirFd = -1;
    ~Target() {
        if (dirFd >= 0)
            close(dirFd);
    }
    const char* leaf() const { return parts.back().c_str(); }
};

// Resolves path's folder (made when create); an error text or "".
std::string resolve(int rootFd, const std::string& path, bool create, Target* t) {
    if (!below(path, &t->parts))
        return "path outside " + std::string(kSysroot) + ": " + path;
    t->dirFd = openParent(rootFd, t->parts, t->parts.size() - 1, create);
    if (t->dirFd < 0)
        return path + ": " + std::strerror(errno);
    return "";
}

std::string runLine(int rootFd, const std::vector<std::string>& w) {
    const std::string cmd = w[0];
    if (cmd == "mkdir" && w.size() == 3 && w[1] == "-p") {
        std::vector<std::string> parts;
        if (!below(w[2], &parts))
            return "path outside " + std::string(kSysroot) + ": " + w[2];
        int fd = openParent(rootFd, parts, parts.size(), true);
        if (fd < 0)
            return w[2] + ": " + std::strerror(errno);
        close(fd);
        return "";
    }
    if (cmd == "rm" && w.size() == 3 && (w[1] == "-rf" || w[1] == "-fr")) {
        Target t;
        if (!below(w[2], &t.parts))
            return "path outside " + std::string(kSysroot) + ": " + w[2];
        std::string e = resolve(rootFd, w[2], false, &t);
        if (!e.empty())
            return errno == ENOENT ? "" : e;  // nothing there to remove
        if (removeAt(t.dirFd, t.leaf()) != 0)
            return w[2] + ": " + std::strerror(errno);
        return "";
    }
    if (cmd == "mv" && w.size() == 4 && w[1] == "-f") {
        Target from, to;
        std::string e = resolve(rootFd, w[2], false, &from);
        if (e.empty())
            e = resolve(rootFd, w[3], false, &to);
        if (!e.empty())
            return e;
        if (renameat(from.dirFd, from.leaf(), to.dirFd, to.leaf()) != 0)
            return w[2] + " -> " + w[3] + ": " + std::strerror(errno);
        return "";
    }
    if (cmd == "ln" && w.size() == 4 && w[1] == "-s") {
        // The link's target is text for the running root; only where it lies is checked.
        Target t;
        std::string e = resolve(rootFd, w[3], false, &t);
        if (!e.empty())
            return e;
        if (symlinkat(w[2].c_str(), t.dirFd, t.leaf()) != 0)
            return w[3] + ": " + std::strerror(errno);
        return "";
    }
    return "command not allowed: " + cmd;
}

}  // namespace

bool nash_split(const std::string& line, std::vector<std::string>* words) {
    words->clear();
    std::string cur;
    bool inWord = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\'') {
            size_t end = line.find('\'', i + 1);
            if (end == std::string::npos)
                return false;
            cur += line.substr(i + 1, end - i - 1);
            i = end;
            inWord = true;
        } else if (c == '"') {
            size_t j = i + 1;
            for (; j < line.size() && line[j] != '"'; ++j) {
                if (line[j] == '\\' && j + 1 < line.size())
                    ++j;
                cur += line[j];
            }
            if (j >= line.size())
                return false;
            i = j;
            inWord = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            cur += line[++i];
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (inWord)
                words->push_back(cur);
            cur.clear();
            inWord = false;
        } else {
            cur += c;
            inWord = true;
        }
    }
    if (inWord)
        words->push_back(cur);
    return true;
}

int nash_run(FILE* script, const std::string& sysroot, FILE* err) {
    int rootFd = open(sysroot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        std::fprintf(err, "nash: %s: %s\n", sysroot.c_str(), std::strerror(errno));
        return 1;
    }
    int failed = 0, lineNo = 0;
    std::string line;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, script)) {
        line += buf;
        if (line.back() != '\n' && !std::feof(script))
            continue;  // a longer line comes in pieces
        ++lineNo;
        std::vector<std::string> w;
        std::string e;
        if (!nash_split(line, &w))
            e = "unclosed quote";
        else if (!w.empty() && w[0][0] != '#')
            e = runLine(rootFd, w);
        if (!e.empty()) {
            std::fprintf(err, "nash: line %d: %s\n", lineNo, e.c_str());
            ++failed;
        }
        line.clear();
    }
    close(rootFd);
    return failed;
}
