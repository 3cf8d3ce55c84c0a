#include "nash_core.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

// A plain name: no "/", not empty, "." or "..".
bool plainName(const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

// A merged-/usr root link ("bin" -> "usr/bin") stands for its target: the
// first part becomes "usr" and its name. Every other link stays refused.
void followRootLink(int rootFd, std::vector<std::string>* parts) {
    char target[256];
    ssize_t n = readlinkat(rootFd, (*parts)[0].c_str(), target, sizeof target - 1);
    if (n <= 0)
        return;
    std::string t(target, static_cast<size_t>(n));
    if (t.rfind("/usr/", 0) == 0)
        t.erase(0, 1);
    if (t.rfind("usr/", 0) != 0 || !plainName(t.substr(4)))
        return;
    (*parts)[0] = t.substr(4);
    parts->insert(parts->begin(), "usr");
}

// The folder holding the last part, opened part by part without following a
// link; with create, missing folders are made. -1 on failure (errno set). A
// folder on a read-only mount is refused (EROFS): in the device sandbox the
// host's own folders are those, and nothing here may touch them.
int openParent(int rootFd, std::vector<std::string>& parts, size_t upTo, bool create) {
    const size_t before = parts.size();
    if (upTo > 0)
        followRootLink(rootFd, &parts);  // not when the link itself is meant
    upTo += parts.size() - before;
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
    struct statvfs vs{};
    if (fd >= 0 && fstatvfs(fd, &vs) == 0 && (vs.f_flag & ST_RDONLY)) {
        close(fd);
        errno = EROFS;
        return -1;
    }
    return fd;
}

// Copies the file or link name in fromFd beside the target, then renames it
// over: a move across file systems that never leaves half a file in place.
// Mode and owner are kept. A folder is refused (EXDEV).
int moveAcross(int fromFd, const char* from, int toFd, const char* to) {
    struct stat st{};
    if (fstatat(fromFd, from, &st, AT_SYMLINK_NOFOLLOW) < 0)
        return -1;
    const std::string tmp = std::string(".") + to + ".nash-new";
    unlinkat(toFd, tmp.c_str(), 0);  // one a cut left behind
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlinkat(fromFd, from, target, sizeof target - 1);
        if (n < 0)
            return -1;
        target[n] = '\0';
        if (symlinkat(target, toFd, tmp.c_str()) < 0)
            return -1;
    } else if (S_ISREG(st.st_mode)) {
        int in = openat(fromFd, from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0)
            return -1;
        int out = openat(toFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) {
            close(in);
            return -1;
        }
        char buf[65536];
        ssize_t n = 0;
        int rc = 0;
        while ((n = read(in, buf, sizeof buf)) > 0) {
            for (ssize_t done = 0; done < n;) {
                ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
                if (w < 0) {
                    rc = -1;
                    break;
                }
                done += w;
            }
            if (rc)
                break;
        }
        if (n < 0 || rc || fchown(out, st.st_uid, st.st_gid) < 0 || fchmod(out, st.st_mode & 07777) < 0 ||
            fsync(out) < 0)
            rc = -1;
        int e = errno;
        close(in);
        if (close(out) < 0 && rc == 0) {
            rc = -1;
            e = errno;
        }
        if (rc) {
            unlinkat(toFd, tmp.c_str(), 0);
            errno = e;
            return -1;
        }
    } else {
        errno = EXDEV;  // a folder is never copied across
        return -1;
    }
    if (renameat(toFd, tmp.c_str(), toFd, to) < 0) {
        int e = errno;
        unlinkat(toFd, tmp.c_str(), 0);
        errno = e;
        return -1;
    }
    fsync(toFd);
    return unlinkat(fromFd, from, 0);
}

// Removes name in dirFd and everything below it, never following a link
// and never entering another mount (dev: the top folder's device, 0 at the
// top). A mount point is emptied and kept, as its folder cannot go.
int removeAt(int dirFd, const char* name, dev_t dev = 0) {
    if (unlinkat(dirFd, name, 0) == 0 || errno == ENOENT)
        return 0;
    if (errno != EISDIR && errno != EPERM)
        return -1;
    int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st{};
    struct statvfs vs{};
    if (fstat(fd, &st) < 0 || fstatvfs(fd, &vs) < 0 || (dev && st.st_dev != dev) || (vs.f_flag & ST_RDONLY)) {
        close(fd);
        errno = (vs.f_flag & ST_RDONLY) ? EROFS : EXDEV;
        return -1;
    }
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return -1;
    }
    int rc = 0;
    while (dirent* e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        if (removeAt(dirfd(d), e->d_name, st.st_dev) != 0)
            rc = -1;
    }
    closedir(d);
    if (rc == 0 && unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && !(dev == 0 && errno == EBUSY))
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
        size_t all = parts.size();
        int fd = openParent(rootFd, parts, all, true);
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
        if (renameat(from.dirFd, from.leaf(), to.dirFd, to.leaf()) != 0 &&
            (errno != EXDEV || moveAcross(from.dirFd, from.leaf(), to.dirFd, to.leaf()) != 0))
            return w[2] + " -> " + w[3] + ": " + (errno == EXDEV ? "a folder is not moved across file systems"
                                                                : std::strerror(errno));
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
