// Private files: the walk that lists, removes or (factory reset) deletes
// what no archive of the installed load lists, the keep list, the wildcard
// matcher and the directory size.
//
// The walk only ever touches the handset's own folders: the top-level folders
// that the load's entries and the keep patterns name. Each is entered without
// following a link, nothing on another file system than that folder is
// visited, a file is removed by unlinking its exact name in its open folder,
// and the walk refuses any root prefix but the running load's own.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "imageflip.h"
#include "mosk_files.h"

static const char* const kIflModule = "lspriv";

namespace {

constexpr int kMaxDepth = 64;
constexpr size_t kKeepLine = 256;
// "/vxr" too: a factory reset must not take the manufacturing records.
const char* const kProtected[] = {"/dev", "/var", "/tmp", "/proc", "/flash1", "/usr/tmp", "/vxr"};

struct Walk {
    const PrivEnv* env;
    std::string prefix;
    int mode;
    std::vector<std::string> keep;           // root prefix + pattern, in list order
    std::unordered_set<std::string> members;  // full paths the load lists
    std::vector<std::string> spared;          // the deferred install's script and folder
    int removed;
};

int statAt(const Walk& w, int dirfd, const char* name, struct stat* st) {
    if (w.env->statAt)
        return w.env->statAt(dirfd, name, st);
    return fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW);
}

bool owns(const Walk& w, const std::string& path) {
    if (!w.env->owns)
        return true;
    // The handset's own files are named without the prefix.
    return w.env->owns(path.c_str() + w.prefix.size()) == 1;
}

bool isProtected(const Walk& w, const std::string& path) {
    for (const char* p : kProtected)
        if (path == w.prefix + p)
            return true;
    return false;
}

bool isSpared(const Walk& w, const std::string& path) {
    for (const std::string& s : w.spared)
        if (path == s || (path.size() > s.size() && !path.compare(0, s.size(), s) && path[s.size()] == '/'))
            return true;
    return false;
}

// "/etc/Foo*" -> "etc"; empty when the first part is not a plain name.
std::string topOf(const char* name) {
    while (*name == '/')
        ++name;
    const char* end = std::strchr(name, '/');
    std::string top = end ? std::string(name, static_cast<size_t>(end - name)) : std::string();
    if (top.empty() || top == "." || top == ".." || top.find_first_of("*?") != std::string::npos)
        return {};
    return top;
}

int buildKeep(Walk& w) {
    // Added at the front: the file's last line first, the history last.
    std::vector<std::string> list;
    list.push_back("/etc/loads.hist");
    list.push_back("/etc/loads.jrnl");
    std::string keepPath = w.prefix + "/etc/loads.keep";
    FILE* fp = std::fopen(keepPath.c_str(), "re");
    if (fp) {
        char line[kKeepLine];
        int no = 0;
        bool skipping = false;
        while (std::fgets(line, sizeof line, fp)) {
            size_t n = std::strlen(line);
            bool whole = n > 0 && line[n - 1] == '\n';
            if (skipping) {
                skipping = !whole;
                continue;
            }
            ++no;
            if (!whole && !std::feof(fp)) {
                IFL_LOG(LOG_WARNING, "%s: line %d too long, skipped\n", keepPath.c_str(), no);
                skipping = true;
                continue;
            }
            char* tok[1];
            if (jnl_tokenize(line, " \t\r\n", tok, 1) < 1)
                continue;
            list.push_back(tok[0]);
        }
        std::fclose(fp);
    }
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        w.keep.push_back(w.prefix + *it);
    return 0;
}

const std::string* keptBy(const Walk& w, const std::string& path) {
    for (const std::string& k : w.keep)
        if (priv_match(path.c_str(), k.c_str(), 1))
            return &k;
    return nullptr;
}

// The entry's path, and the same with its folder's links resolved inside the
// root (a load names "/sbin/x" where "/sbin" may lead to "/usr/sbin").
void addMember(Walk& w, const char* name, std::vector<std::string>& tops) {
    std::string full = w.prefix + (name[0] == '/' ? "" : "/") + name;
    w.members.insert(full);
    std::string top = topOf(name);
    if (!top.empty())
        tops.push_back(top);
    size_t slash = full.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return;
    char real[PATH_MAX];
    if (!realpath(full.substr(0, slash).c_str(), real))
        return;
    const std::string& base = w.prefix;
    std::string r = real;
    if (!base.empty() && (r.compare(0, base.size(), base) || (r.size() > base.size() && r[base.size()] != '/')))
        return;  // leads outside the root
    std::string canon = r + full.substr(slash);
    if (canon != full) {
        w.members.insert(canon);
        std::string ctop = topOf((r.substr(base.size()) + "/x").c_str());
        if (!ctop.empty())
            tops.push_back(ctop);
    }
}

void collect(Walk& w, LoadInfo* li, std::vector<std::string>& tops) {
    if (!li)
        return;
    for (ArchiveInfo* ai = li->first; ai; ai = ai->next) {
        for (const ArchiveInfo* a : {static_cast<const ArchiveInfo*>(ai), static_cast<const ArchiveInfo*>(ai->installed)}) {
            if (!a)
                continue;
            for (FileInfo* fi = a->files.first; fi; fi = fi->next)
                if (fi->name)
                    addMember(w, fi->name, tops);
        }
    }
}

void handle(Walk& w, int dirfd, const char* name, const std::string& path) {
    if (isSpared(w, path))
        return;
    if (w.mode == 2) {
        if (path == w.prefix + "/etc/loads.hist" || path == w.prefix + "/etc/loads.jrnl") {
            IFL_LOG(LOG_INFO, "skip deleting %s\n", path.c_str());
            return;
        }
        IFL_LOG(LOG_INFO, "deleting %s\n", path.c_str());
    } else {
        if (const std::string* k = keptBy(w, path)) {
            IFL_LOG(LOG_INFO, "keep %s(matches %s)\n", path.c_str(), k->c_str());
            return;
        }
        if (w.mode == 0) {
            IFL_LOG(LOG_INFO, "need to remove %s\n", path.c_str());
            return;
        }
        IFL_LOG(LOG_INFO, "removing %s\n", path.c_str());
    }
    // The exact name in the folder already open: nothing is re-split or followed.
    if (unlinkat(dirfd, name, 0) == 0)
        ++w.removed;
    else
        IFL_LOG(LOG_WARNING, "cannot remove %s: %s\n", path.c_str(), std::strerror(errno));
}

void walkDir(Walk& w, int dirfd, const std::string& path, dev_t dev, int depth) {
    DIR* d = fdopendir(dirfd);
    if (!d) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
        close(dirfd);
        return;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> subdirs;
    for (const std::string& n : names) {
        std::string full = path + "/" + n;
        struct stat st{};
        if (statAt(w, dirfd, n.c_str(), &st) < 0) {
            std::fprintf(stderr, "%s: %s\n", full.c_str(), std::strerror(errno));
            continue;
        }
        if (st.st_dev != dev) {
            IFL_LOG(LOG_INFO, "skip %s: another file system\n", full.c_str());
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            subdirs.push_back(n);
            continue;
        }
        if (w.members.count(full) || !owns(w, full))
            continue;
        handle(w, dirfd, n.c_str(), full);
    }
    for (const std::string& n : subdirs) {
        std::string full = path + "/" + n;
        if (isProtected(w, full) || !owns(w, full))
            continue;
        if (depth >= kMaxDepth) {
            IFL_LOG(LOG_WARNING, "skip %s: too deep\n", full.c_str());
            continue;
        }
        int fd = openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "%s: %s\n", full.c_str(), std::strerror(errno));
            continue;
        }
        struct stat st{};
        // The folder opened must be the one examined, on the same file system.
        if (fstat(fd, &st) < 0 || st.st_dev != dev || !S_ISDIR(st.st_mode)) {
            close(fd);
            continue;
        }
        walkDir(w, fd, full, dev, depth + 1);
    }
    closedir(d);
}

bool prefixOk(const std::string& prefix) {
    if (prefix.empty())
        return true;
    if (prefix[0] != '/' || prefix.size() < 2 || prefix.back() == '/')
        return false;
    for (size_t i = 0; i < prefix.size();) {
        size_t j = prefix.find('/', i + 1);
        std::string part = prefix.substr(i + 1, (j == std::string::npos ? prefix.size() : j) - i - 1);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (j == std::string::npos)
            break;
        i = j;
    }
    return true;
}

}  // namespace

int priv_match(const char* text, const char* pat, int nocase) {
    // Iterative with one back-track point: linear in practice, no recursion.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*text) {
        unsigned char t = static_cast<unsigned char>(*text), p = static_cast<unsigned char>(*pat);
        bool same = nocase ? std::tolower(t) == std::tolower(p) : t == p;
        if (p == '*') {
            star = pat++;
            resume = text;
        } else if (p == '?' || (p && same)) {
            ++text;
            ++pat;
        } else if (star) {
            pat = star + 1;
            text = ++resume;
        } else {
            return 0;
        }
    }
    while (*pat == '*')
        ++pat;
    return *pat == 0;
}

namespace {

int64_t sizeBelow(int dirfd, dev_t dev, int depth) {
    DIR* d = fdopendir(dirfd);
    if (!d) {
        close(dirfd);
        return 0;
    }
    int64_t total = 0;
    while (dirent* e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        struct stat st{};
        if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0 || st.st_dev != dev)
            continue;
        if (S_ISREG(st.st_mode)) {
            total += st.st_size;
        } else if (S_ISDIR(st.st_mode) && depth < kMaxDepth) {
            int fd = openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0)
                total += sizeBelow(fd, dev, depth + 1);
        }
    }
    closedir(d);
    return total;
}

}  // namespace

int64_t priv_dirSize(const char* path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st{};
    if (fstat(fd, &st) < 0) {
        close(fd);
        return -1;
    }
    return sizeBelow(fd, st.st_dev, 0);
}

int priv_walkIn(const PrivEnv* env, LoadInfo* li, int mode) {
    if (!env || !env->prefix || !prefixOk(env->prefix) || mode < 0 || mode > 2) {
        IFL_LOG(LOG_ERR, "Private-file walk: bad root or mode\n");
        return -1;
    }
    Walk w{env, env->prefix, mode, {}, {}, {}, 0};
    const char* rootPath = w.prefix.empty() ? "/" : w.prefix.c_str();
    int rootFd = open(rootPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rootFd < 0) {
        IFL_LOG(LOG_ERR, "Private-file walk: %s is not a directory\n", rootPath);
        return -1;
    }
    buildKeep(w);
    std::vector<std::string> tops{"etc"};
    collect(w, li, tops);
    for (const std::string& k : w.keep) {
        std::string t = topOf(k.c_str() + w.prefix.size());
        if (!t.empty())
            tops.push_back(t);
    }
    std::sort(tops.begin(), tops.end());
    tops.erase(std::unique(tops.begin(), tops.end()), tops.end());
    w.spared.push_back(w.prefix + "/etc/upgtmp.sh");
    w.spared.push_back(w.prefix + "/upgtmp");

    for (const std::string& t : tops) {
        std::string full = w.prefix + "/" + t;
        if (isProtected(w, full) || !owns(w, full))
            continue;
        int fd = openat(rootFd, t.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;  // absent, a link or not a folder: never followed
        struct stat st{};
        if (fstat(fd, &st) < 0) {
            close(fd);
            continue;
        }
        // Each folder is walked on its own file system only.
        walkDir(w, fd, full, st.st_dev, 1);
    }
    close(rootFd);
    return 0;
}

int priv_rootAllowed(const char* prefix) {
    if (!prefix)
        return 0;
#ifdef HANDSET_TARGET
    // The running image's own root: "" on the main image, "/sysroot" on the recovery image.
    return !std::strcmp(prefix, Cfg.osMode == 1 ? "/sysroot" : "");
#else
    // On the build host the sandbox's "/" is the handset's root; any other
    // prefix may lead to the host's own files.
    return prefix[0] == 0;
#endif
}

int priv_walk(LoadInfo* li, int mode) {
    if (!priv_rootAllowed(Cfg.rootPrefix)) {
        IFL_LOG(LOG_ERR, "Private-file walk refused: root prefix \"%s\" is not this load's root\n", Cfg.rootPrefix);
        return -1;
    }
    PrivEnv env{Cfg.rootPrefix, mosk_isHandsetFile, nullptr};
    return priv_walkIn(&env, li, mode);
}

int priv_gc(LoadInfo* newLoad) {
    if (!Cfg.gc && (ext_hwMajor() & 0x8000))
        return 0;
    return priv_walk(newLoad, 1);
}

int priv_run(int mode) {
    if (!priv_rootAllowed(Cfg.rootPrefix)) {
        IFL_LOG(LOG_ERR, "Private-file walk refused: root prefix \"%s\" is not this load's root\n", Cfg.rootPrefix);
        return -1;
    }
    LoadInfo* hist = parse_load_info(Cfg.histPath, nullptr, 0);
    if (!hist) {
        IFL_LOG(LOG_ERR, "History %s not found\n", Cfg.histPath);
        return -1;
    }
    bool addon = false;
    for (ArchiveInfo* ai = hist->first; ai && !addon; ai = ai->next)
        addon = jnl_findFile(ai, "/etc/addon.hist") != nullptr;
    if (addon)
        parse_load_info(Cfg.addonHistPath, hist, 1);
    int rc = priv_walk(hist, mode);
    jnl_freeLoad(hist);
    return rc;
}
