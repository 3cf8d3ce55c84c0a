// devroot: the device sandbox. Boots the handset (sim/init as process 1 and
// its start list) in new mount, PID, IPC, network and UTS namespaces, or
// enters a running sandbox to run a command there.
//
//   devroot boot  --state DIR [--start-list FILE] [--stage DIR] [--test-stage DIR]
//                 [--init FILE] [--net NAME [--addr CIDR]] [--usb-net NAME] [--hostname NAME]
//   devroot run   (the options of boot) -- COMMAND [ARGS...]
//   devroot enter --state DIR [--pid-file FILE] [--env NAME=VALUE]... -- COMMAND [ARGS...]
//   devroot net-up NAME [--addr CIDR]
//   devroot net-down NAME
//
// boot runs until the handset powers down (or devroot gets SIGTERM, SIGINT or
// SIGHUP, or its parent dies), booting it again after a reboot(2) restart.
// The stage (default: the build's stage/) holds the handset's programs, laid
// out like /usr (sbin/, bin/, etc/) and overlaid onto /usr and /etc; the test
// stage (default: the build's test-stage/) holds the tools only tests use and
// is bound read-only onto /usr/local/bin, apart from the handset's /bin.
// run is boot with COMMAND started after the start list; its exit powers the
// handset down and becomes devroot's status.
//
// The state folder holds what survives a restart of the handset:
//   mtd/1 .. mtd/7   the flash partitions ("/dev/mtd/N" and "/dev/mtdblock/N");
//                    5 and 4 begin with a 4,096-byte factory image when created
//   flash0/ flash1/ voice/    bound onto /flash0, /flash1, /voice
//   voice_cfg/ audio/ htdocs/ upgtmp/   bound onto the same names: the folders
//                    a firmware load installs into, kept as flash keeps them
//   vxr/             bound onto /vxr: the manufacturing records (mfginfo)
//   Wavelink/        bound onto /Wavelink: the device-management agent's files
//   usr/             the handset's writable layer of the /usr overlay (what a
//                    load installs under /usr, /sbin and /bin)
//   etc/             the handset's layer of the /etc overlay (the stage's etc/,
//                    then the host's /etc below)
//   journal          init's and devroot's journal
//   log              what programs sent to /dev/log
//   console          the daemons' standard output and error, and /dev/console
//   startlist        the start list of this sandbox (copied at each start)
//   bootcount        the number of the last boot (init counts on)
// and, while the sandbox runs, init.pid ("<host pid of init> <its start time>") for enter.
//
// The host's other folders are bound in read-only (recursively, every mount
// below them too): only the places above take the handset's writes.
//
// Test networks: NAME is a bridge "br0" in the network namespace
// "hsnet-NAME" (ip netns); --net joins the sandbox to it with a veth pair
// whose inner end is "tiwlan0". Peers run in that namespace. --usb-net joins
// a second network the same way through "usb0" (the USB cable, its peer the
// PC); the test gives "usb0" its address.
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/loop.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/sysmacros.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <dirent.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "init_core.h"

namespace {

// Partition sizes in bytes, index = partition number. 1: manufacturing
// record; 2: the factory-certificate image; 3 and 7: the configuration
// images; 4 and 5: firmware images; 6: spare.
constexpr off_t kPartitionSize[8] = {
    0, 128 * 1024, 1024 * 1024, 256 * 1024, 8 * 1024 * 1024, 8 * 1024 * 1024, 1024 * 1024, 256 * 1024,
};

// Folders of the handset that live in the sandbox's root (fresh at each start
// of devroot); /flash0, /flash1, /voice and the folders a load installs into
// come from the state folder, and so does /sim, where the board's stand-ins
// keep what survives a restart (the cookie SRAM).
const char* const kHandsetDirs[] = {"sysroot"};
const char* const kStateDirs[] = {"flash0", "flash1", "voice", "sim", "voice_cfg", "audio", "htdocs", "upgtmp",
                                  "vxr", "Wavelink"};
// Host top-level entries the sandbox replaces with its own.
const char* const kOwnTop[] = {"proc", "sys", "dev", "run", "tmp", "var", "usr", "etc", "mnt",
                               "lost+found", "flash0", "flash1", "voice", "sim", "voice_cfg", "audio",
                               "htdocs", "upgtmp", "vxr", "Wavelink", "sysroot"};

constexpr const char* kNewRoot = "/mnt";  // covered in our own mount namespace only
constexpr const char* kNetLockDir = "/run/handset-net";
constexpr int kMaxRestartsPerMinute = 30;

struct Options {
    std::string mode;
    std::string state;
    std::string startList;
    std::string stage;
    std::string testStage;
    std::string init;
    std::string net;
    std::string addr;
    std::string usbNet;   // a second link, "usb0", into this network (no address)
    std::string hostname = "handset";
    std::string pidFile;
    std::vector<std::string> env;
    std::vector<std::string> command;
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "devroot: %s: %s\n", what.c_str(), std::strerror(errno));
    std::_Exit(125);
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "devroot: %s\n", what.c_str());
    std::_Exit(125);
}

void writeAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        off += static_cast<size_t>(n);
    }
}

int g_journalFd = -1;

// devroot's own journal lines: "<time> sandbox action=... cause=...".
void journal(const std::string& fields) {
    if (g_journalFd >= 0)
        writeAll(g_journalFd, siminit::initJournal_time() + " sandbox " + fields + "\n");
}

std::string selfDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        die("readlink /proc/self/exe");
    buf[n] = '\0';
    std::string s(buf);
    return s.substr(0, s.rfind('/'));
}

std::string absPath(const std::string& p) {
    char buf[PATH_MAX];
    if (!realpath(p.c_str(), buf))
        die("cannot resolve " + p);
    return buf;
}

bool isDir(const std::string& p) {
    struct stat st{};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void mkdirs(const std::string& p, mode_t mode = 0755) {
    std::string cur;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos)
            j = p.size();
        cur = p.substr(0, j);
        if (!cur.empty() && mkdir(cur.c_str(), mode) < 0 && errno != EEXIST)
            die("mkdir " + cur);
        i = j + 1;
    }
}

void writeFileIfAbsent(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST)
            return;
        die(path);
    }
    writeAll(fd, text);
    close(fd);
}

std::string readFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die(path);
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

void copyFile(const std::string& from, const std::string& to) {
    std::string text = from.empty() ? std::string() : readFile(from);
    std::string tmp = to + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        die(tmp);
    writeAll(fd, text);
    close(fd);
    if (rename(tmp.c_str(), to.c_str()) < 0)
        die("rename " + tmp);
}

constexpr unsigned kLoopNodes = 256;

// As the target's start-up does: a partition 2 that holds a squashfs image
// is mounted read-only on /flash1, through a loop device cleared with the
// mount. Anything else leaves the writable area as it is.
void mountPackedArea(const std::string& part, const std::string& at) {
    int pfd = open(part.c_str(), O_RDONLY | O_CLOEXEC);
    char magic[4] = {};
    const bool packed = pfd >= 0 && read(pfd, magic, sizeof magic) == 4 && !memcmp(magic, "hsqs", 4);
    if (!packed) {
        if (pfd >= 0)
            close(pfd);
        return;
    }
    const int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0)
        die("open /dev/loop-control");
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0)
            die("LOOP_CTL_GET_FREE");
        const std::string loop = "/dev/loop" + std::to_string(n);
        const int lfd = open(loop.c_str(), O_RDONLY | O_CLOEXEC);
        if (lfd < 0)
            die("open " + loop);
        loop_config cfg{};
        cfg.fd = static_cast<uint32_t>(pfd);
        cfg.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
        if (ioctl(lfd, LOOP_CONFIGURE, &cfg) < 0) {
            close(lfd);
            if (errno == EBUSY)
                continue;  // another sandbox took it first
            die("LOOP_CONFIGURE " + loop);
        }
        if (mount(loop.c_str(), at.c_str(), "squashfs", MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) < 0)
            die("mount the packed /flash1");
        close(lfd);
        close(ctl);
        close(pfd);
        return;
    }
    fail("no free loop device for the packed /flash1");
}

// The factory image partitions 5 and 4 begin with: a new handset boots its
// main image, and a cut in the first update's copy still leaves one to boot.
constexpr size_t kFactoryImage = 4096;

// A partition file of fixed size, erased (all 0xFF) when first created, but
// for the factory image at its start.
void preparePartition(const std::string& path, off_t size, bool factoryImage) {
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) {
        if (st.st_size != size)
            fail(path + " has " + std::to_string(st.st_size) + " bytes, the partition has " +
                 std::to_string(size));
        return;
    }
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        die(tmp);
    std::vector<char> ff(64 * 1024, static_cast<char>(0xFF));
    if (factoryImage) {
        std::vector<uint8_t> img = siminit::initBoot_makeImage(kFactoryImage);
        std::copy(img.begin(), img.end(), ff.begin());
    }
    for (off_t done = 0; done < size;) {
        size_t chunk = static_cast<size_t>(std::min<off_t>(size - done, static_cast<off_t>(ff.size())));
        ssize_t n = write(fd, ff.data(), chunk);
        if (n <= 0)
            die(tmp);
        if (done == 0 && factoryImage)
            std::fill(ff.begin(), ff.begin() + kFactoryImage, static_cast<char>(0xFF));
        done += n;
    }
    if (fsync(fd) < 0 || close(fd) < 0)
        die(tmp);
    if (rename(tmp.c_str(), path.c_str()) < 0)
        die("rename " + tmp);
}

int openAppend(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        die(path);
    return fd;
}

// Moves a descriptor above the numbers init gets its descriptors on.
int highFd(int fd) {
    int h = fcntl(fd, F_DUPFD_CLOEXEC, 20);
    if (h < 0)
        die("fcntl");
    close(fd);
    return h;
}

void bindMount(const std::string& from, const std::string& to, bool recursive, bool readOnly = false) {
    unsigned long flags = MS_BIND | (recursive ? MS_REC : 0);
    if (mount(from.c_str(), to.c_str(), nullptr, flags, nullptr) < 0)
        die("bind " + from + " on " + to);
    if (readOnly &&
        mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) < 0)
        die("read-only " + to);
}

void touch(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        die(path);
    close(fd);
}

int runProgram(const std::vector<std::string>& argv, bool quiet = false) {
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_UNBLOCK, &all, nullptr);
        if (quiet) {
            int nul = open("/dev/null", O_WRONLY);
            dup2(nul, 2);
        }
        std::vector<char*> a;
        for (const std::string& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR)
            die("waitpid");
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

std::string ipTool() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(p, X_OK) == 0)
            return p;
    }
    fail("the ip tool (iproute2) is missing");
}

void runIp(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ipTool()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (runProgram(argv) != 0) {
        std::string s;
        for (const std::string& a : argv)
            s += " " + a;
        fail("failed:" + s);
    }
}

bool validNetName(const std::string& n) {
    if (n.empty() || n.size() > 40)
        return false;
    for (char c : n) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_'))
            return false;
    }
    return true;
}

std::string netNs(const std::string& name) {
    return "hsnet-" + name;
}

// Serialises the creation and removal of one test network.
int lockNet(const std::string& name) {
    mkdirs(kNetLockDir);
    std::string path = std::string(kNetLockDir) + "/" + name + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        die(path);
    while (flock(fd, LOCK_EX) < 0) {
        if (errno != EINTR)
            die("flock " + path);
    }
    return fd;
}

void netUp(const std::string& name, const std::string& addr) {
    if (!validNetName(name))
        fail("bad network name: " + name);
    int lock = lockNet(name);
    std::string ns = netNs(name);
    if (access(("/run/netns/" + ns).c_str(), F_OK) != 0) {
        runIp({"netns", "add", ns});
        runIp({"-n", ns, "link", "set", "lo", "up"});
        runIp({"-n", ns, "link", "add", "br0", "type", "bridge"});
        runIp({"-n", ns, "link", "set", "br0", "up"});
    }
    if (!addr.empty()) {
        std::vector<std::string> argv{ipTool(), "-n", ns, "addr", "replace", addr, "dev", "br0"};
        if (runProgram(argv) != 0)
            fail("cannot give br0 of " + name + " the address " + addr);
    }
    close(lock);
}

void netDown(const std::string& name) {
    if (!validNetName(name))
        fail("bad network name: " + name);
    int lock = lockNet(name);
    std::string ns = netNs(name);
    if (access(("/run/netns/" + ns).c_str(), F_OK) == 0)
        runIp({"netns", "del", ns});
    close(lock);
    unlink((std::string(kNetLockDir) + "/" + name + ".lock").c_str());
}

// Joins the holder's network namespace to the test network through the
// link `inner` ("tiwlan0", or "usb0" for the USB cable's network).
void netJoin(const std::string& name, pid_t holder, const char* inner = "tiwlan0") {
    netUp(name, "");
    int lock = lockNet(name);
    std::string ns = netNs(name);
    std::string outer = (std::strcmp(inner, "usb0") == 0 ? "hu" : "hs") + std::to_string(holder);
    runIp({"-n", ns, "link", "add", outer, "type", "veth", "peer", "name", inner, "netns",
           std::to_string(holder)});
    runIp({"-n", ns, "link", "set", outer, "master", "br0"});
    runIp({"-n", ns, "link", "set", outer, "up"});
    close(lock);
}

void linkUp(const char* ifname) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        die("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0)
        die(std::string("flags of ") + ifname);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0)
        die(std::string("bring up ") + ifname);
    close(s);
}

void dropClockAndModuleCaps() {
    for (int cap : {CAP_SYS_TIME, CAP_SYS_MODULE}) {
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) < 0)
            die("drop capability from the bounding set");
    }
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &hdr, data) < 0)
        die("capget");
    const uint32_t mask = ~((1u << CAP_SYS_TIME) | (1u << CAP_SYS_MODULE));
    data[0].effective &= mask;
    data[0].permitted &= mask;
    data[0].inheritable &= mask;
    if (syscall(SYS_capset, &hdr, data) < 0)
        die("capset");
}

// The mount points in /proc/self/mountinfo escape blanks, tabs, newlines and
// backslashes as three octal digits.
std::string unescapeMountPath(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct MountLine {
    std::string point;    // where it is mounted
    std::string options;  // its own options: "ro" or "rw" first
};

std::vector<MountLine> readMounts() {
    std::vector<MountLine> out;
    const std::string text = readFile("/proc/self/mountinfo");
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::vector<std::string> fields;
        size_t i = at;
        while (i < end && fields.size() < 6) {
            size_t j = text.find(' ', i);
            if (j == std::string::npos || j > end)
                j = end;
            fields.push_back(text.substr(i, j - i));
            i = j + 1;
        }
        if (fields.size() == 6)
            out.push_back({unescapeMountPath(fields[4]), fields[5]});
        at = end + 1;
    }
    return out;
}

bool atOrBelow(const std::string& path, const std::string& top) {
    return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
                           path[top.size()] == '/');
}

bool hasOption(const std::string& options, const char* name) {
    const std::string list = "," + options + ",";
    return list.find("," + std::string(name) + ",") != std::string::npos;
}

// Without mount_setattr (kernels before 5.12): each mount at or below `top`
// in turn, keeping its other flags (a remount clears what it does not name).
void remountTreeReadOnly(const std::string& top) {
    for (const MountLine& m : readMounts()) {
        if (!atOrBelow(m.point, top))
            continue;
        unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY;
        const struct {
            const char* name;
            unsigned long flag;
        } keep[] = {{"nosuid", MS_NOSUID}, {"nodev", MS_NODEV}, {"noexec", MS_NOEXEC},
                    {"noatime", MS_NOATIME}, {"nodiratime", MS_NODIRATIME}, {"relatime", MS_RELATIME}};
        for (const auto& k : keep) {
            if (hasOption(m.options, k.name))
                flags |= k.flag;
        }
        if (mount(nullptr, m.point.c_str(), nullptr, flags, nullptr) < 0)
            die("read-only " + m.point);
    }
}

// The host's folders stay visible to the handset's programs but read-only,
// every mount below them too, so that nothing run in the sandbox (nor a later
// recursive bind of "/", which copies each mount's flags) can change them.
void guardHostTree(const std::string& top, bool byRemount) {
    if (!byRemount) {
        mount_attr attr{};
        attr.attr_set = MOUNT_ATTR_RDONLY;
        if (mount_setattr(AT_FDCWD, top.c_str(), AT_RECURSIVE | AT_SYMLINK_NOFOLLOW, &attr, sizeof attr) == 0)
            return;
        if (errno != ENOSYS)
            die("read-only " + top);
    }
    remountTreeReadOnly(top);
}

// Refuses to boot while any mount below a host folder is writable.
void checkHostTreesReadOnly(const std::vector<std::string>& tops) {
    for (const MountLine& m : readMounts()) {
        for (const std::string& top : tops) {
            if (atOrBelow(m.point, top) && !hasOption(m.options, "ro"))
                fail("the host's " + m.point + " stays writable in the sandbox");
        }
    }
}

void checkLayerPath(const std::string& p) {
    if (p.find_first_of(":,") != std::string::npos)
        fail("overlay layers cannot hold ':' or ',': " + p);
}

// Builds the sandbox's root on a tmpfs and makes it the root.
void buildRoot(const Options& o) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        die("make / private");
    if (!isDir(kNewRoot))
        fail(std::string(kNewRoot) + " is missing on the host");
    if (mount("handset-root", kNewRoot, "tmpfs", MS_NOSUID, "mode=0755") < 0)
        die("mount the root tmpfs");
    const std::string root = kNewRoot;

    // The host's libraries and tools: every other top-level entry.
    std::vector<std::string> hostTrees;
    DIR* d = opendir("/");
    if (!d)
        die("opendir /");
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        bool own = false;
        for (const char* t : kOwnTop)
            own = own || n == t;
        if (own)
            continue;
        std::string host = "/" + n;
        struct stat st{};
        if (lstat(host.c_str(), &st) < 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t len = readlink(host.c_str(), target, sizeof target - 1);
            if (len > 0) {
                target[len] = '\0';
                if (symlink(target, (root + host).c_str()) < 0)
                    die("symlink " + host);
            }
        } else if (S_ISDIR(st.st_mode)) {
            mkdirs(root + host);
            bindMount(host, root + host, true);
            hostTrees.push_back(root + host);
        }
    }
    closedir(d);

    // /usr: the stage (build/stage/sbin and bin) over the host's /usr, with
    // /usr/tmp and /usr/local/bin mount points; the test stage on the latter.
    // The handset's own writable layer on top keeps what a load installs.
    checkLayerPath(o.state);
    std::string lower = o.state + "/.skel";
    if (!o.stage.empty()) {
        checkLayerPath(o.stage);
        lower += ":" + o.stage;
    }
    lower += ":/usr";
    mkdirs(root + "/usr");
    std::string usrOpts = "lowerdir=" + lower + ",upperdir=" + o.state + "/usr,workdir=" + o.state + "/.usr-work";
    if (mount("handset-usr", (root + "/usr").c_str(), "overlay", 0, usrOpts.c_str()) < 0)
        die("overlay /usr");
    if (!o.testStage.empty())
        bindMount(o.testStage, root + "/usr/local/bin", false, true);

    // /etc: the handset's layer over the files the build ships for /etc
    // (build/stage/etc, such as the product settings), over the host's.
    mkdirs(root + "/etc");
    std::string etcLower = "/etc";
    struct stat stageEtc {};
    if (!o.stage.empty() && stat((o.stage + "/etc").c_str(), &stageEtc) == 0 &&
        S_ISDIR(stageEtc.st_mode))
        etcLower = o.stage + "/etc:/etc";
    std::string etcOpts = "lowerdir=" + etcLower + ",upperdir=" + o.state + "/etc,workdir=" + o.state + "/.etc-work";
    if (mount("handset-etc", (root + "/etc").c_str(), "overlay", 0, etcOpts.c_str()) < 0)
        die("overlay /etc");
    // The handset's own layers, read-only, so a program can tell its files
    // from the host's below them (mosk_isHandsetFile).
    for (const char* l : {"etc", "usr"}) {
        mkdirs(root + "/.handset-layers/" + l);
        bindMount(o.state + "/" + l, root + "/.handset-layers/" + l, false, true);
    }

    for (const char* s : kStateDirs) {
        mkdirs(root + "/" + s);
        bindMount(o.state + "/" + s, root + "/" + s, false);
    }
    mountPackedArea(o.state + "/mtd/2", root + "/flash1");
    for (const char* h : kHandsetDirs)
        mkdirs(root + "/" + h);
    for (const char* p : {"/proc", "/run", "/tmp", "/var"})
        mkdirs(root + p);
    chmod((root + "/tmp").c_str(), 01777);

    mkdirs(root + "/sys");
    if (mount("sysfs", (root + "/sys").c_str(), "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) < 0)
        bindMount("/sys", root + "/sys", true, true);

    // A fresh /dev.
    std::string dev = root + "/dev";
    mkdirs(dev);
    if (mount("handset-dev", dev.c_str(), "tmpfs", MS_NOSUID, "mode=0755") < 0)
        die("mount /dev");
    for (const char* n : {"null", "zero", "full", "random", "urandom", "tty"}) {
        touch(dev + "/" + n);
        bindMount(std::string("/dev/") + n, dev + "/" + n, false);
    }
    mkdirs(dev + "/pts");
    if (mount("devpts", (dev + "/pts").c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620") < 0)
        die("mount /dev/pts");
    if (symlink("pts/ptmx", (dev + "/ptmx").c_str()) < 0)
        die("symlink ptmx");
    mkdirs(dev + "/shm");
    symlink("/proc/self/fd", (dev + "/fd").c_str());
    symlink("/proc/self/fd/0", (dev + "/stdin").c_str());
    symlink("/proc/self/fd/1", (dev + "/stdout").c_str());
    symlink("/proc/self/fd/2", (dev + "/stderr").c_str());
    // Loop devices are the host's: mount sets one up for a partition file
    // and the kernel clears it with the mount.
    if (mknod((dev + "/loop-control").c_str(), S_IFCHR | 0600, makedev(10, 237)) < 0)
        die("mknod loop-control");
    for (unsigned n = 0; n < kLoopNodes; ++n)
        if (mknod((dev + "/loop" + std::to_string(n)).c_str(), S_IFBLK | 0600, makedev(7, n)) < 0)
            die("mknod loop");
    mkdirs(dev + "/mtd");
    mkdirs(dev + "/mtdblock");
    for (int n = 1; n <= 7; ++n) {
        std::string part = o.state + "/mtd/" + std::to_string(n);
        for (const char* dir : {"/mtd/", "/mtdblock/"}) {
            std::string node = dev + dir + std::to_string(n);
            touch(node);
            bindMount(part, node, false);
        }
    }

    // DEVROOT_GUARD=remount takes the way of kernels without mount_setattr.
    const char* guardWay = getenv("DEVROOT_GUARD");
    const bool byRemount = guardWay && std::strcmp(guardWay, "remount") == 0;
    for (const std::string& t : hostTrees)
        guardHostTree(t, byRemount);
    checkHostTreesReadOnly(hostTrees);

    mkdirs(root + "/.oldroot");
    if (syscall(SYS_pivot_root, kNewRoot, (root + "/.oldroot").c_str()) < 0)
        die("pivot_root");
    if (chdir("/") < 0)
        die("chdir /");
    if (umount2("/.oldroot", MNT_DETACH) < 0)
        die("detach the host's root");
    rmdir("/.oldroot");
}

void prepareState(const Options& o) {
    for (const char* s : {"mtd", "etc", "etc/preserve", ".etc-work", "usr", ".usr-work", ".skel/tmp",
                          ".skel/local/bin"})
        mkdirs(o.state + "/" + s);
    for (const char* s : kStateDirs)
        mkdirs(o.state + "/" + s);
    for (int n = 1; n <= 7; ++n)
        preparePartition(o.state + "/mtd/" + std::to_string(n), kPartitionSize[n], n == 4 || n == 5);
    writeFileIfAbsent(o.state + "/etc/hosts", "127.0.0.1\tlocalhost\n127.0.1.1\t" + o.hostname +
                                                  "\n::1\tlocalhost ip6-localhost ip6-loopback\n");
    writeFileIfAbsent(o.state + "/etc/resolv.conf",
                      "# the sandbox has no name server outside its test network\n"
                      "nameserver 127.0.0.1\n");
    copyFile(o.startList, o.state + "/startlist");
}

// Copies the files and folders of a tree (links and other kinds are left out).
void copyTree(const std::string& from, const std::string& to) {
    DIR* d = opendir(from.c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        struct stat st{};
        if (lstat((from + "/" + n).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            mkdirs(to + "/" + n);
            copyTree(from + "/" + n, to + "/" + n);
        } else if (S_ISREG(st.st_mode)) {
            copyFile(from + "/" + n, to + "/" + n);
        }
    }
    closedir(d);
}

// 1 when a folder holds nothing (or cannot be read).
bool treeEmpty(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d)
        return true;
    bool empty = true;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(d);
    return empty;
}

// The handset's web folder, laid at the first boot of a state folder, as the
// factory lays flash: the stage's web/htdocs (the stage is overlaid onto /usr)
// with "log" and "preserve" linked to the folders the web server serves from
// them. From then on a firmware load owns it, so what an update installs there
// survives a restart.
void layHtdocs() {
    if (!treeEmpty("/htdocs"))
        return;
    copyTree("/usr/web/htdocs", "/htdocs");
    if (symlink("/var/log", "/htdocs/log") < 0 || symlink("/etc/preserve", "/htdocs/preserve") < 0)
        die("link the web folder's log and preserve");
}

int g_toSup[2] = {-1, -1};
int g_toHolder[2] = {-1, -1};

void sendWord(int fd, const std::string& w) {
    writeAll(fd, w + "\n");
}

std::string readWord(int fd) {
    std::string s;
    char c;
    for (;;) {
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            return s;
        s += c;
    }
}

// Field 22 of /proc/<pid>/stat: tells a live init from a reused pid.
std::string startTimeOf(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return "";
    buf[n] = '\0';
    const char* p = std::strrchr(buf, ')');
    if (!p)
        return "";
    std::vector<std::string> fields;
    std::string cur;
    for (++p; *p; ++p) {
        if (*p == ' ' || *p == '\n') {
            if (!cur.empty())
                fields.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    return fields.size() > 19 ? fields[19] : "";
}

void writeInitPid(int stateFd, pid_t pid) {
    std::string text = std::to_string(pid) + " " + startTimeOf(pid) + "\n";
    int pf = openat(stateFd, "init.pid.new", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (pf < 0)
        return;
    writeAll(pf, text);
    close(pf);
    renameat(stateFd, "init.pid.new", stateFd, "init.pid");
}

struct InitFds {
    int journal, log, console, list, count, exe;
};

// The process that owns the sandbox's namespaces. It boots the handset
// again after a reboot(2) restart.
[[noreturn]] void runHolder(const Options& o, const InitFds& f) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC) < 0)
        die("unshare (needs root)");
    sendWord(g_toSup[1], "ns");
    if (readWord(g_toHolder[0]) != "go")
        std::_Exit(125);
    if (sethostname(o.hostname.c_str(), o.hostname.size()) < 0)
        die("sethostname");
    linkUp("lo");
    if (!o.net.empty()) {
        if (!o.addr.empty())
            runIp({"addr", "add", o.addr, "dev", "tiwlan0"});
        linkUp("tiwlan0");
    }
    if (!o.usbNet.empty())
        linkUp("usb0");
    buildRoot(o);
    dropClockAndModuleCaps();

    long long windowStart = 0;
    int restarts = 0;
    for (;;) {
        layHtdocs();
        pid_t pid = static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr,
                                               nullptr, nullptr));
        if (pid < 0)
            die("clone a PID namespace");
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int want[] = {f.journal, f.log, f.console, f.list, f.count};
            for (int i = 0; i < 5; ++i) {
                if (dup2(want[i], 3 + i) < 0)
                    _exit(125);
            }
            std::vector<std::string> args{"init", "--journal-fd", "3", "--log-fd", "4", "--console-fd",
                                          "5", "--start-list-fd", "6", "--count-fd", "7"};
            if (!o.command.empty()) {
                args.push_back("--");
                args.insert(args.end(), o.command.begin(), o.command.end());
            }
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            static char env0[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
            char* envp[] = {env0, nullptr};
            syscall(SYS_execveat, f.exe, "", argv.data(), envp, AT_EMPTY_PATH);
            _exit(125);
        }
        sendWord(g_toSup[1], "init " + std::to_string(pid));
        int st = 0;
        while (waitpid(pid, &st, 0) < 0) {
            if (errno != EINTR)
                die("waitpid init");
        }
        sendWord(g_toSup[1], "gone");
        if (WIFSIGNALED(st) && WTERMSIG(st) == SIGHUP) {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            if (ts.tv_sec - windowStart > 60) {
                windowStart = ts.tv_sec;
                restarts = 0;
            }
            if (++restarts > kMaxRestartsPerMinute) {
                journal("action=stop cause=restart-loop");
                std::_Exit(125);
            }
            journal("action=reboot cause=restart");
            continue;
        }
        if (WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) {
            journal("action=stop cause=power-off-or-halt");
            std::_Exit(0);
        }
        if (WIFEXITED(st)) {
            journal("action=stop cause=init-exit code=" + std::to_string(WEXITSTATUS(st)));
            std::_Exit(WEXITSTATUS(st));
        }
        journal("action=stop cause=init-killed signal=" + std::to_string(WTERMSIG(st)));
        std::_Exit(125);
    }
}

// Kills init only while it is our own child (its holder died and left it to
// us): a pid we have not reaped cannot belong to another process by now.
void killOrphanedInit(pid_t pid) {
    if (pid <= 1)
        return;
    siginfo_t si{};
    if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0)
        kill(pid, SIGKILL);
}

// The stage named on the command line, else the build's own if there is one.
std::string stageDir(const std::string& given, const std::string& guess) {
    if (!given.empty())
        return absPath(given);
    return isDir(guess) ? absPath(guess) : "";
}

int cmdBoot(Options& o) {
    if (o.state.empty())
        fail("--state is required");
    mkdirs(o.state);
    o.state = absPath(o.state);
    if (!o.startList.empty())
        o.startList = absPath(o.startList);
    std::string here = selfDir();
    o.stage = stageDir(o.stage, here + "/../../stage");
    o.testStage = stageDir(o.testStage, here + "/../../test-stage");
    if (o.init.empty())
        o.init = here + "/../init/init";
    if (!o.net.empty() && !validNetName(o.net))
        fail("bad network name: " + o.net);
    if (!o.usbNet.empty() && (!validNetName(o.usbNet) || o.usbNet == o.net))
        fail("bad USB network name: " + o.usbNet);

    int lock = open((o.state + "/devroot.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0)
        die("lock file");
    if (flock(lock, LOCK_EX | LOCK_NB) < 0)
        fail("the state folder " + o.state + " is in use by another sandbox");
    prepareState(o);

    InitFds f{};
    f.journal = highFd(openAppend(o.state + "/journal"));
    f.log = highFd(openAppend(o.state + "/log"));
    f.console = highFd(openAppend(o.state + "/console"));
    f.list = highFd(open((o.state + "/startlist").c_str(), O_RDONLY | O_CLOEXEC));
    f.count = highFd(open((o.state + "/bootcount").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    f.exe = highFd(open(o.init.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.list < 0 || f.count < 0)
        die("state files");
    if (f.exe < 0)
        die("init program " + o.init);
    int stateFd = highFd(open(o.state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    g_journalFd = f.journal;

    // Every process of the sandbox ends before we do.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigset_t sigs;
    sigemptyset(&sigs);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&sigs, s);
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);
    if (sfd < 0)
        die("signalfd");
    if (pipe2(g_toSup, O_CLOEXEC) < 0 || pipe2(g_toHolder, O_CLOEXEC) < 0)
        die("pipe");

    journal("action=start " + std::string("state=") + o.state);
    pid_t holder = fork();
    if (holder < 0)
        die("fork");
    if (holder == 0)
        runHolder(o, f);
    close(g_toSup[1]);
    close(g_toHolder[0]);

    pid_t initPid = 0;
    bool setUp = false;
    int holderStatus = -1;
    bool terminating = false;
    for (;;) {
        pollfd p[2] = {{sfd, POLLIN, 0}, {g_toSup[0], POLLIN, 0}};
        if (poll(p, g_toSup[0] >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
            die("poll");
        if (g_toSup[0] >= 0 && (p[1].revents & (POLLIN | POLLHUP))) {
            std::string w = readWord(g_toSup[0]);
            if (w.empty()) {
                close(g_toSup[0]);
                g_toSup[0] = -1;
            } else if (w == "ns" && !setUp) {
                setUp = true;
                if (!o.net.empty())
                    netJoin(o.net, holder);
                if (!o.usbNet.empty())
                    netJoin(o.usbNet, holder, "usb0");
                sendWord(g_toHolder[1], "go");
            } else if (w.rfind("init ", 0) == 0) {
                initPid = static_cast<pid_t>(std::atoi(w.c_str() + 5));
                writeInitPid(stateFd, initPid);
            } else if (w == "gone") {
                initPid = 0;
                unlinkat(stateFd, "init.pid", 0);
            }
        }
        if (p[0].revents & POLLIN) {
            signalfd_siginfo si{};
            if (read(sfd, &si, sizeof si) != static_cast<ssize_t>(sizeof si))
                continue;
            if (si.ssi_signo != SIGCHLD && !terminating) {
                terminating = true;
                journal("action=stop cause=terminated");
                // The holder's death takes init (its parent-death signal),
                // and with it the PID namespace.
                kill(holder, SIGKILL);
                killOrphanedInit(initPid);
            }
            for (;;) {
                int st = 0;
                pid_t r = waitpid(-1, &st, WNOHANG);
                if (r <= 0)
                    break;
                if (r == holder)
                    holderStatus = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            if (holderStatus >= 0) {
                killOrphanedInit(initPid);
                break;
            }
        }
    }
    // Wait for every orphan of the sandbox (init is reparented to us).
    for (;;) {
        int st = 0;
        pid_t r = waitpid(-1, &st, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            break;
    }
    unlinkat(stateFd, "init.pid", 0);
    if (terminating)
        return 0;
    return holderStatus;
}

int cmdEnter(const Options& o) {
    if (o.state.empty())
        fail("--state is required");
    std::string pidText = readFile(o.state + "/init.pid");
    pid_t pid = static_cast<pid_t>(std::atoi(pidText.c_str()));
    if (pid <= 1)
        fail("no running sandbox in " + o.state);
    size_t blank = pidText.find(' ');
    std::string started = blank == std::string::npos ? "" : pidText.substr(blank + 1);
    while (!started.empty() && started.back() == '\n')
        started.pop_back();
    if (started.empty() || startTimeOf(pid) != started)
        fail("no running sandbox in " + o.state);
    // It must be the init of a PID namespace of its own.
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("NSpid:");
    if (at == std::string::npos)
        fail("no running sandbox in " + o.state);
    std::string line = status.substr(at, status.find('\n', at) - at);
    if (line.size() < 3 || line.compare(line.size() - 2, 2, "\t1") != 0)
        fail("no running sandbox in " + o.state);

    int pidFileFd = -1;
    if (!o.pidFile.empty()) {
        pidFileFd = open(o.pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (pidFileFd < 0)
            die(o.pidFile);
    }
    std::string base = "/proc/" + std::to_string(pid);
    int rootFd = open((base + "/root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        die("root of the sandbox");
    const struct {
        const char* name;
        int type;
    } order[] = {{"pid", CLONE_NEWPID}, {"ipc", CLONE_NEWIPC}, {"uts", CLONE_NEWUTS},
                 {"net", CLONE_NEWNET}, {"mnt", CLONE_NEWNS}};
    int nsFds[5];
    for (int i = 0; i < 5; ++i) {
        nsFds[i] = open((base + "/ns/" + order[i].name).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFds[i] < 0)
            die(std::string("namespace ") + order[i].name);
    }
    for (int i = 0; i < 5; ++i) {
        if (setns(nsFds[i], order[i].type) < 0)
            die(std::string("enter namespace ") + order[i].name);
        close(nsFds[i]);
    }
    if (fchdir(rootFd) < 0 || chroot(".") < 0 || chdir("/") < 0)
        die("enter the sandbox's root");
    close(rootFd);
    dropClockAndModuleCaps();

    sigset_t sigs;
    sigemptyset(&sigs);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&sigs, s);
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    pid_t child = fork();
    if (child < 0)
        die("fork");
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (pidFileFd >= 0) {
            writeAll(pidFileFd, std::to_string(getpid()) + "\n");
            close(pidFileFd);
        }
        sigprocmask(SIG_UNBLOCK, &sigs, nullptr);
        std::vector<std::string> env{"PATH=/sbin:/bin:/usr/sbin:/usr/bin", "HOME=/", "TERM=linux"};
        env.insert(env.end(), o.env.begin(), o.env.end());
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (const std::string& a : o.command)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        environ = envp.data();
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "devroot: %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);
    for (;;) {
        signalfd_siginfo si{};
        if (read(sfd, &si, sizeof si) != static_cast<ssize_t>(sizeof si)) {
            if (errno == EINTR)
                continue;
            die("signalfd");
        }
        if (si.ssi_signo != SIGCHLD) {
            kill(child, static_cast<int>(si.ssi_signo));
            continue;
        }
        int st = 0;
        pid_t r = waitpid(child, &st, WNOHANG);
        if (r == child)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: devroot boot --state DIR [--start-list FILE] [--stage DIR] [--test-stage DIR]\n"
                 "                    [--init FILE] [--net NAME [--addr CIDR]] [--usb-net NAME]\n"
                 "                    [--hostname NAME]\n"
                 "       devroot run (options of boot) -- COMMAND [ARGS...]\n"
                 "       devroot enter --state DIR [--pid-file FILE] [--env NAME=VALUE]... -- COMMAND "
                 "[ARGS...]\n"
                 "       devroot net-up NAME [--addr CIDR]\n"
                 "       devroot net-down NAME\n");
    std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        usage();
    Options o;
    o.mode = argv[1];
    int i = 2;
    std::string netName;
    if (o.mode == "net-up" || o.mode == "net-down") {
        if (argc < 3)
            usage();
        netName = argv[2];
        i = 3;
    }
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            for (++i; i < argc; ++i)
                o.command.push_back(argv[i]);
            break;
        }
        if (i + 1 >= argc)
            usage();
        std::string v = argv[++i];
        if (a == "--state")
            o.state = v;
        else if (a == "--start-list")
            o.startList = v;
        else if (a == "--stage")
            o.stage = v;
        else if (a == "--test-stage")
            o.testStage = v;
        else if (a == "--init")
            o.init = v;
        else if (a == "--net")
            o.net = v;
        else if (a == "--addr")
            o.addr = v;
        else if (a == "--usb-net")
            o.usbNet = v;
        else if (a == "--hostname")
            o.hostname = v;
        else if (a == "--pid-file")
            o.pidFile = v;
        else if (a == "--env" && v.find('=') != std::string::npos)
            o.env.push_back(v);
        else
            usage();
    }
    if (o.mode == "boot" && o.command.empty())
        return cmdBoot(o);
    if (o.mode == "run" && !o.command.empty()) {
        if (o.command[0][0] != '/')
            fail("the command needs an absolute path inside the sandbox");
        return cmdBoot(o);
    }
    if (o.mode == "enter" && !o.command.empty())
        return cmdEnter(o);
    if (o.mode == "net-up") {
        netUp(netName, o.addr);
        return 0;
    }
    if (o.mode == "net-down") {
        netDown(netName);
        return 0;
    }
    usage();
}
