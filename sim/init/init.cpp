// init: process 1 of a device sandbox (started by sim/devroot).
//
//   init --journal-fd N --log-fd N --console-fd N --start-list-fd N --count-fd N
//        [-- command args...]
//
// At each boot of the handset it takes a fresh IPC namespace and fresh /run,
// /tmp, /var, /usr/tmp and /dev/shm, creates init's request queue and the
// sandbox mark, serves /dev/log, and starts the start list in order. It acts
// on init requests and journals every signal, request and child exit. With a
// command, the command runs after the start list and its exit powers the
// handset down with the command's status.
//
// Before the start list a boot-loader stand-in picks the image: partition 5
// whole -> the main image; else partition 4 whole -> the recovery image (OS
// mode 1 in /run/osmode, "/" bound again onto /sysroot, only the start list's
// "[recovery]" section); neither -> a halt. A deferred-install script left in
// /etc/upgtmp.sh then runs through /bin/nash, and is removed.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "init_core.h"
#include "mosk_osmode.h"

using namespace siminit;

namespace {

constexpr const char* kMarkPath = INIT_SANDBOX_MARK;
constexpr const char* kDevLog = "/dev/log";
constexpr const char* kInitialPidNs = "pid:[4026531836]";
constexpr int kPollTickMs = 50;        // quiet (mtype 255) requests are picked up this often
constexpr int kSignalLateMs = 2000;    // a 254 request whose SIGUSR1 never comes is read then
constexpr int kStopGraceMs = 3000;     // SIGTERM, then SIGKILL
constexpr int kRespawnWindowMs = 10000;
constexpr int kRespawnMax = 5;         // per window, then the entry is left down

struct Child {
    int entry;  // index in the start list; -1 for the command
    std::string program;
};

// What the loop still has to carry out. It is set deep inside request and exit handling and acted
// on later, so no boot is torn down while the queue or the children are being read.
enum class Pending { None, Reboot, PowerDown, CommandDone };

enum class BootImage { Main, Recovery, None };

// The descriptors handed over and the command last for the whole run; newBoot sets the list, the
// start position and the waiting state afresh at each boot.
struct Init {
    int journalFd = -1;
    int logFd = -1;
    int consoleFd = -1;
    int listFd = -1;
    int countFd = -1;
    int sfd = -1;
    int logSock = -1;
    int consoleFifo = -1;  // /dev/console: what programs write there goes to the console file
    int qid = -1;
    unsigned boot = 0;
    std::vector<StartEntry> list;
    // Runs parallel to list, with the same index: the times of an entry's recent respawns, oldest
    // first.
    std::vector<std::vector<long long>> respawnTimes;
    std::map<pid_t, Child> kids;
    size_t next = 0;
    // 0 means nothing is awaited and the boot may go on. waitEntry, waitDeadline and waitExited
    // have a meaning only while this is above 0.
    pid_t waitPid = 0;
    size_t waitEntry = 0;
    long long waitDeadline = 0;
    bool up = false;
    bool stopping = false;
    Pending pending = Pending::None;
    std::string pendingReason;
    bool pendingKeepVarTmp = false;  // the pending reboot is a reset
    std::vector<std::string> command;
    int commandStatus = 0;
    long long signalledSince = 0;  // a 254 request waits for its SIGUSR1 since then
    bool waitExited = false;       // the awaited program exited 0 before it was ready
    BootImage image = BootImage::Main;
};

Init g;

long long nowMs() {
    // The monotonic clock does not jump when the system time is set, so deadlines and respawn
    // windows stay right.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void writeAll(int fd, const std::string& s) {
    const char* p = s.data();
    size_t left = s.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Errors other than EINTR drop the rest silently; the journal itself is written
            // through here, so there is nowhere to report them.
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// One journal line: "<time> <event> boot=<n> key=value ...".
void journal(const char* event, const std::string& fields = "") {
    std::string line = initJournal_time() + " " + event + " boot=" + std::to_string(g.boot);
    if (!fields.empty())
        line += " " + fields;
    line += "\n";
    writeAll(g.journalFd, line);
}

std::string kv(const char* key, const std::string& value) {
    return std::string(key) + "=" + initJournal_quote(value);
}

std::string kv(const char* key, long long value) {
    return std::string(key) + "=" + std::to_string(value);
}

std::string hex32(int32_t v) {
    char buf[16];
    // The cast shows negative values as 32 bits: -1 becomes 0xffffffff.
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
    return buf;
}

std::string cmdlineOf(pid_t pid) {
    if (pid <= 0)
        return "";
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return "";
    std::string s(buf, static_cast<size_t>(n));
    // The kernel separates the arguments with NUL bytes. The trailing ones go and the inner ones
    // become blanks, so "sh", "-c", "x" reads as "sh -c x"; at most 255 bytes are taken.
    while (!s.empty() && s.back() == '\0')
        s.pop_back();
    for (char& c : s) {
        if (c == '\0')
            c = ' ';
    }
    return s;
}

pid_t parentOf(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    // The command name may hold blanks and parentheses: the state follows the last ')'.
    const char* p = std::strrchr(buf, ')');
    int ppid = 0;
    char state = 0;
    if (!p || std::sscanf(p + 1, " %c %d", &state, &ppid) != 2)
        return 0;
    return ppid;
}

bool isSelfOrDescendant(pid_t pid, pid_t ancestor) {
    // Climbs from parent to parent and stops below process 1. A process that is gone has parent 0
    // and ends the climb, and the depth limit bounds the walk if processes change meanwhile.
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        if (pid == ancestor)
            return true;
        pid = parentOf(pid);
    }
    return false;
}

// A readiness SIGCONT comes from the awaited program or a descendant, or
// from an orphan (a daemon that went into the background, reparented to us)
// that is not another program of the start list.
bool isReadinessOf(pid_t from, pid_t awaited) {
    if (isSelfOrDescendant(from, awaited))
        return true;
    return parentOf(from) == 1 && g.kids.find(from) == g.kids.end();
}

std::string statusFields(int st) {
    if (WIFEXITED(st))
        return kv("code", WEXITSTATUS(st));
    if (WIFSIGNALED(st))
        return kv("signal", initSig_name(WTERMSIG(st)));
    return kv("status", st);
}

bool writeProc(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    close(fd);
    return ok;
}

void noteError(const char* what, int err) {
    journal("error", kv("what", what) + " " + kv("errno", strerrorname_np(err) ? strerrorname_np(err) : "?"));
}

// Replaces whatever is mounted on dir with a fresh tmpfs.
void freshTmpfs(const char* dir, const char* mode) {
    mkdir(dir, 0755);
    // Mounts can be stacked on one directory, so they are detached until none is left; otherwise
    // each reboot would add a layer.
    while (umount2(dir, MNT_DETACH) == 0) {
    }
    std::string opts = std::string("mode=") + mode;
    if (mount("handset-boot", dir, "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) < 0)
        noteError(dir, errno);
}

// Where /var/tmp waits while /var is replaced at a reset (/dev is not).
constexpr const char* kKeptVarTmp = "/dev/.var-tmp";

// keepVarTmp (a reset): /var/tmp, a tmpfs of its own, is moved aside and
// back, so what a program left there for the next boot survives it.
bool freshMounts(bool keepVarTmp) {
    bool kept = false;
    if (keepVarTmp) {
        mkdir(kKeptVarTmp, 0700);
        // This has to come before /var is replaced, because detaching /var takes the mounts below
        // it along. Moving the mount keeps its contents.
        kept = mount("/var/tmp", kKeptVarTmp, nullptr, MS_MOVE, nullptr) == 0;
        if (!kept)
            noteError("keep /var/tmp", errno);
    }
    freshTmpfs("/run", "0755");
    freshTmpfs("/tmp", "1777");
    freshTmpfs("/var", "0755");
    freshTmpfs("/usr/tmp", "1777");
    freshTmpfs("/dev/shm", "1777");
    mkdir("/run/lock", 01777);
    mkdir("/var/tmp", 01777);
    if (kept && mount(kKeptVarTmp, "/var/tmp", nullptr, MS_MOVE, nullptr) < 0) {
        // If it cannot be moved back, the copy set aside is dropped and a fresh tmpfs takes its
        // place below, so the boot goes on with an empty /var/tmp.
        noteError("restore /var/tmp", errno);
        umount2(kKeptVarTmp, MNT_DETACH);
        kept = false;
    }
    if (!kept)
        freshTmpfs("/var/tmp", "1777");
    rmdir(kKeptVarTmp);
    // The mode given to mkdir is cut by the umask, and a mount moved back keeps whatever mode it
    // had, so the mode is set here for both cases.
    chmod("/var/tmp", 01777);
    mkdir("/var/log", 0755);
    mkdir("/var/lib", 0755);
    symlink("/run", "/var/run");
    symlink("/run/lock", "/var/lock");
    return kept;
}

void closeLogSock() {
    if (g.logSock >= 0)
        close(g.logSock);
    g.logSock = -1;
}

void openLogSock() {
    closeLogSock();
    // bind fails on a name that already exists, and /dev is not replaced at a boot, so the old
    // socket file has to go first.
    unlink(kDevLog);
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        noteError("log socket", errno);
        return;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, kDevLog, sizeof a.sun_path - 1);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        noteError("bind /dev/log", errno);
        close(s);
        return;
    }
    // The umask applies to the mode of a bound socket, so write access for all users is set
    // explicitly. On a failure above, g.logSock stays -1 and the main loop passes it over.
    chmod(kDevLog, 0666);
    g.logSock = s;
}

// /dev/console is a FIFO that we keep open for reading (and writing, so it
// never reports an end): a program's write to the console lands in the
// state folder's console file, beside the daemons' output.
void openConsole() {
    // Opened once for the whole run: the FIFO lies in /dev, which outlives the reboots, and
    // stopAll does not close it.
    if (g.consoleFifo >= 0)
        return;
    unlink("/dev/console");
    if (mkfifo("/dev/console", 0666) < 0) {
        noteError("mkfifo /dev/console", errno);
        return;
    }
    chmod("/dev/console", 0666);
    g.consoleFifo = open("/dev/console", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (g.consoleFifo < 0)
        noteError("open /dev/console", errno);
}

void serveConsole() {
    static char buf[16384];
    for (;;) {
        ssize_t n = read(g.consoleFifo, buf, sizeof buf);
        // The descriptor does not block, so an empty FIFO ends the loop with an error instead of
        // stopping process 1.
        if (n <= 0)
            return;
        writeAll(g.consoleFd, std::string(buf, static_cast<size_t>(n)));
    }
}

void serveLog() {
    static char buf[16384];
    for (;;) {
        ssize_t n = recv(g.logSock, buf, sizeof buf, 0);
        // Each recv returns one datagram, and an empty one gives 0, which is not an end. Only an
        // error, normally that nothing is waiting, ends the loop.
        if (n < 0)
            return;
        std::string msg(buf, static_cast<size_t>(n));
        // Trailing ends are cut and inner newlines become blanks, so one message makes exactly one
        // line in the log.
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\0'))
            msg.pop_back();
        for (char& c : msg) {
            if (c == '\n' || c == '\0')
                c = ' ';
        }
        writeAll(g.logFd, initJournal_time() + " " + msg + "\n");
    }
}

unsigned nextBootNumber() {
    char buf[32] = {};
    ssize_t n = pread(g.countFd, buf, sizeof buf - 1, 0);
    // An empty or unreadable count file counts as 0, so the first boot is number 1; "7" is read as
    // 7 and written back as 8.
    unsigned v = n > 0 ? static_cast<unsigned>(std::strtoul(buf, nullptr, 10)) : 0;
    ++v;
    std::string s = std::to_string(v) + "\n";
    if (ftruncate(g.countFd, 0) < 0 || pwrite(g.countFd, s.data(), s.size(), 0) < 0) {
        // The journal still tells the boots apart by their order.
    }
    return v;
}

void readStartList() {
    g.list.clear();
    std::string text;
    char buf[4096];
    off_t off = 0;
    for (;;) {
        // Reading by offset leaves the descriptor's position alone, so every boot reads the list
        // from its start again and sees changes made to the open file.
        ssize_t n = pread(g.listFd, buf, sizeof buf, off);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        off += n;
    }
    std::vector<StartListError> errors;
    initStart_parse(text, g.list, errors);
    for (const StartListError& e : errors)
        journal("start-list-error", kv("line", e.line) + " " + kv("reason", e.reason));
    g.respawnTimes.assign(g.list.size(), {});
}

[[noreturn]] void execChild(const std::string& program, const std::vector<std::string>& args,
                            bool console) {
    sigset_t all;
    sigfillset(&all);
    // The mask blocked in main survives both fork and execve. Without this the started program
    // would have SIGTERM, SIGCHLD and the rest blocked from the start.
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    setsid();
    if (console) {
        int nul = open("/dev/null", O_RDONLY);
        if (nul >= 0) {
            dup2(nul, 0);
            close(nul);
        }
        // The copies made by dup2 do not carry the close-on-exec flag, so output reaches the
        // console file while the original descriptors close at execve.
        dup2(g.consoleFd, 1);
        dup2(g.consoleFd, 2);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    static char env0[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
    static char env1[] = "HOME=/";
    static char env2[] = "TERM=linux";
    char* envp[] = {env0, env1, env2, nullptr};
    execve(program.c_str(), argv.data(), envp);
    // Reached only if execve failed. runDeferredInstall relies on this status, as it takes 126 and
    // above to mean that nash did not run. _exit skips the exit handlers copied from the parent.
    _exit(127);
}

constexpr const char* kSysroot = "/sysroot";
constexpr const char* kDeferredScript = "/etc/upgtmp.sh";
constexpr const char* kNash = "/bin/nash";
constexpr int kNashLimitMs = 300000;

const char* imageName(BootImage b) {
    return b == BootImage::Main ? "main" : b == BootImage::Recovery ? "recovery" : "none";
}

// The boot loader's view of partition n: its whole content checked.
ImageCheck checkPartition(int n) {
    std::string path = "/dev/mtdblock/" + std::to_string(n);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        noteError(path.c_str(), errno);
        // A partition that cannot be opened counts as not whole, so the loader moves on to the
        // next choice instead of stopping.
        return ImageCheck::BadLength;
    }
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        data.insert(data.end(), buf, buf + r);
    }
    close(fd);
    return initBoot_checkImage(data.data(), data.size());
}

// Picks the image to boot and prepares what the recovery image expects.
// /sysroot is bound recursively, so the host's read-only folders stay
// read-only below it.
BootImage bootLoader(std::string& detail) {
    // A bind an earlier recovery boot left is undone first.
    while (umount2(kSysroot, MNT_DETACH) == 0) {
    }
    ImageCheck p5 = checkPartition(5);
    // Partition 4 is read only if partition 5 failed; the value used otherwise is a filler that is
    // not journaled.
    ImageCheck p4 = p5 == ImageCheck::Whole ? ImageCheck::Whole : checkPartition(4);
    detail = kv("p5", initBoot_checkName(p5));
    if (p5 == ImageCheck::Whole)
        return BootImage::Main;
    detail += " " + kv("p4", initBoot_checkName(p4));
    if (p4 != ImageCheck::Whole)
        return BootImage::None;
    // /run was replaced shortly before, so the file exists only in a recovery boot. This is why
    // the loader must run after freshMounts.
    int fd = open(MOSK_OSMODE_PATH, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 || write(fd, "1\n", 2) != 2)
        noteError(MOSK_OSMODE_PATH, errno);
    if (fd >= 0)
        close(fd);
    mkdir(kSysroot, 0755);
    if (mount("/", kSysroot, nullptr, MS_BIND | MS_REC, nullptr) < 0)
        noteError("bind / onto /sysroot", errno);
    return BootImage::Recovery;
}

// Runs a left deferred-install script through nash and waits for it. Under
// the main image nash gets a mount namespace of its own with "/" on
// /sysroot, as the recovery image has it. Without nash the script is kept.
void runDeferredInstall() {
    // lstat does not follow links, so a symbolic link under this name is turned away as not a
    // regular file.
    struct stat st{};
    if (lstat(kDeferredScript, &st) < 0)
        return;
    if (!S_ISREG(st.st_mode)) {
        journal("deferred-install", std::string("result=\"not a file\" ") + kv("script", kDeferredScript));
        return;
    }
    if (access(kNash, X_OK) < 0) {
        journal("deferred-install", std::string("result=\"no nash\" kept=") + kDeferredScript);
        return;
    }
    // nash gets the path as seen below /sysroot, which both cases bind to "/": bootLoader for the
    // recovery image, the child itself for the main one.
    const std::string script = std::string(kSysroot) + kDeferredScript;
    const bool ownView = g.image == BootImage::Main;
    pid_t pid = fork();
    if (pid < 0) {
        noteError("fork nash", errno);
        return;
    }
    if (pid == 0) {
        // Making the mounts private before the bind keeps it from spreading back, so /sysroot
        // stays empty for everyone else. If a step fails, 126 tells the parent that nash did not
        // run.
        if (ownView && (unshare(CLONE_NEWNS) < 0 ||
                        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
                        mount("/", kSysroot, nullptr, MS_BIND | MS_REC, nullptr) < 0))
            _exit(126);
        execChild(kNash, {"--force", script}, true);
    }
    journal("start", kv("prog", kNash) + " " + kv("pid", pid) + " " + kv("args", "--force " + script));
    long long deadline = nowMs() + kNashLimitMs;
    int status = 0;
    bool killed = false;
    // Waits for this one child directly, so its exit does not pass through onExit and the child is
    // not in g.kids. The main loop stands still meanwhile, for up to five minutes before the kill.
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            break;
        if (!killed && nowMs() >= deadline) {
            kill(pid, SIGKILL);
            killed = true;
        }
        // With no descriptors poll is a plain 20 ms sleep. After SIGKILL the loop goes on until
        // waitpid has collected the child.
        poll(nullptr, 0, 20);
    }
    journal("exit", kv("prog", kNash) + " " + kv("pid", pid) + " " + statusFields(status));
    // Killed, 126 and 127 keep the script, so the next boot tries it again. Any other end, such as
    // exit code 1, counts as having run, and the script is removed.
    if (killed || (WIFEXITED(status) && WEXITSTATUS(status) >= 126)) {
        journal("deferred-install", std::string("result=\"nash did not run\" kept=") + kDeferredScript);
        return;
    }
    if (unlink(kDeferredScript) < 0)
        noteError(kDeferredScript, errno);
    journal("deferred-install", std::string("result=done ") + statusFields(status));
}

void createQueue() {
    // Stays -1 if a step below fails, and drainQueue then reads nothing.
    g.qid = -1;
    int fd = open(INIT_MSGQ_PATH, O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        noteError(INIT_MSGQ_PATH, errno);
        return;
    }
    fchmod(fd, 0666);
    close(fd);
    // The key is made from the file's inode and device, so the file must exist first. A program
    // that calls ftok on the same path with 0 gets the same key and so finds this queue.
    key_t key = ftok(INIT_MSGQ_PATH, 0);
    if (key == -1) {
        noteError("ftok", errno);
        return;
    }
    g.qid = msgget(key, IPC_CREAT | 0666);
    if (g.qid < 0)
        noteError("msgget", errno);
}

void newBoot(const std::string& reason, bool keepVarTmp) {
    g.boot = nextBootNumber();
    // A new namespace starts without queues, shared memory or semaphores, so nothing of the former
    // boot is found. createQueue must come after it.
    if (unshare(CLONE_NEWIPC) < 0)
        noteError("unshare ipc", errno);
    // These limits belong to the IPC namespace and start from their defaults in a new one, so they
    // are set at every boot. 65536 matches the receive buffer in drainQueue.
    if (!writeProc("/proc/sys/kernel/msgmax", "65536") ||
        !writeProc("/proc/sys/kernel/msgmnb", "1048576"))
        noteError("msg limits", errno);
    bool kept = freshMounts(keepVarTmp);
    std::string loaderDetail;
    g.image = bootLoader(loaderDetail);
    int fd = open(kMarkPath, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        writeAll(fd, "device sandbox, boot " + std::to_string(g.boot) + "\n");
        close(fd);
    } else {
        noteError(kMarkPath, errno);
    }
    createQueue();
    openLogSock();
    openConsole();
    readStartList();
    std::vector<StartEntry> picked;
    for (const StartEntry& e : g.list) {
        // Both sides are yes or no: a recovery boot takes just the recovery entries, a main boot
        // just the others.
        if (e.recovery == (g.image == BootImage::Recovery))
            picked.push_back(e);
    }
    g.list = picked;
    // Sized again because the filtering changed the indexes that entries and children refer to.
    g.respawnTimes.assign(g.list.size(), {});
    g.next = 0;
    g.up = false;
    g.stopping = false;
    g.waitPid = 0;
    journal("boot", kv("reason", reason) + " " + kv("queue", g.qid) + " " +
                        kv("entries", static_cast<long long>(g.list.size())) +
                        (kept ? " kept=/var/tmp" : "") + " " + kv("image", imageName(g.image)));
    journal("boot-loader", kv("result", g.image == BootImage::None ? "no bootable image" : imageName(g.image)) +
                               " " + loaderDetail);
    if (g.image == BootImage::None) {
        journal("halt", std::string("reason=") + initJournal_quote("no bootable image"));
        // When process 1 exits, the kernel ends every other process in its PID namespace, so no
        // stopAll is needed.
        std::exit(0);
    }
    // Done before the loop first calls advanceBoot, so the script finishes before any program of
    // the list starts.
    runDeferredInstall();
}

pid_t startProgram(int entry, const std::string& program, const std::vector<std::string>& args,
                   bool console) {
    // Checked before the fork so that a missing program is journaled as such. The returned 0 makes
    // startEntry wait for nothing, and the boot goes on.
    if (access(program.c_str(), X_OK) < 0) {
        journal("missing", kv("prog", program) + " " +
                               kv("errno", strerrorname_np(errno) ? strerrorname_np(errno) : "?"));
        return 0;
    }
    pid_t pid = fork();
    if (pid < 0) {
        noteError("fork", errno);
        return 0;
    }
    if (pid == 0)
        execChild(program, args, console);
    // The child may already have ended, but exits are collected only from the loop and stopAll, so
    // its entry is in place before onExit looks for it.
    g.kids[pid] = Child{entry, program};
    std::string argText;
    for (const std::string& a : args)
        argText += (argText.empty() ? "" : " ") + a;
    journal("start", kv("prog", program) + " " + kv("pid", pid) +
                         (argText.empty() ? "" : " " + kv("args", argText)));
    return pid;
}

void startEntry(size_t i, bool respawned) {
    const StartEntry& e = g.list[i];
    pid_t pid = startProgram(static_cast<int>(i), e.program, e.args, true);
    // A respawned program is not awaited: the boot may be past it or waiting for another one,
    // whose waitPid would be overwritten.
    if (pid > 0 && e.waitReady && !respawned) {
        g.waitPid = pid;
        g.waitExited = false;
        g.waitEntry = i;
        g.waitDeadline = nowMs() + e.waitSeconds * 1000LL;
    }
}

void advanceBoot() {
    if (g.stopping || g.pending != Pending::None)
        return;
    // Starting an awaited entry sets waitPid and ends the loop. With A, B awaited and C, the first
    // call starts A and B, and C follows once B is ready, has failed or has run out of time.
    while (g.waitPid == 0 && g.next < g.list.size())
        startEntry(g.next++, false);
    if (g.waitPid == 0 && g.next >= g.list.size() && !g.up) {
        // Set once per boot, so the command starts a single time in each boot, including the one
        // after a reboot request.
        g.up = true;
        journal("up");
        if (!g.command.empty()) {
            std::vector<std::string> args(g.command.begin() + 1, g.command.end());
            startProgram(-1, g.command[0], args, false);
        }
    }
}

void onExit(pid_t pid, int st) {
    auto it = g.kids.find(pid);
    // Processes whose parent ended are handed to process 1, so children that were not started from
    // here turn up too. They are journaled and nothing more.
    if (it == g.kids.end()) {
        journal("exit", kv("pid", pid) + " " + statusFields(st));
        return;
    }
    Child c = it->second;
    g.kids.erase(it);
    journal("exit", kv("prog", c.program) + " " + kv("pid", pid) + " " + statusFields(st));
    if (pid == g.waitPid && g.waitExited) {
        // Already gone: a daemon that put itself in the background.
    } else if (pid == g.waitPid && WIFEXITED(st) && WEXITSTATUS(st) == 0) {
        // A daemon that forks into the background: its child signals readiness.
        g.waitExited = true;
    } else if (pid == g.waitPid) {
        journal("not-ready", kv("prog", c.program) + " " + kv("pid", pid) + " reason=exited");
        // An end with an error or by a signal gives up the waiting, and the next entry starts
        // without this one.
        g.waitPid = 0;
    }
    // While stopping, an exit must neither respawn a program nor set the pending action.
    if (g.stopping)
        return;
    if (c.entry < 0) {
        // Death by a signal is given as 128 plus its number, as shells do: SIGKILL, 9, becomes
        // 137.
        g.commandStatus = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        g.pending = Pending::CommandDone;
        return;
    }
    size_t i = static_cast<size_t>(c.entry);
    if (i >= g.list.size() || !g.list[i].respawn)
        return;
    std::vector<long long>& times = g.respawnTimes[i];
    long long now = nowMs();
    // Respawns older than ten seconds are forgotten. Exits at 0, 1, 2, 3 and 4 s are each answered
    // with a respawn; one at 5 s finds five times in the list and the entry stays down.
    while (!times.empty() && now - times.front() > kRespawnWindowMs)
        times.erase(times.begin());
    if (static_cast<int>(times.size()) >= kRespawnMax) {
        journal("respawn-stopped", kv("prog", c.program) + " " + kv("times", kRespawnMax));
        return;
    }
    times.push_back(now);
    journal("respawn", kv("prog", c.program));
    startEntry(i, true);
}

void reapAll() {
    // Several exits can merge into one pending SIGCHLD, so this collects children until waitpid
    // has no more to give.
    for (;;) {
        int st = 0;
        pid_t p = waitpid(-1, &st, WNOHANG);
        if (p <= 0)
            return;
        onExit(p, st);
    }
}

void act(const InitRequest& r) {
    switch (r.action) {
    case INIT_SHUTDOWN:
    case INIT_RESTART:
    case INIT_RESET:
        // The first reboot request wins; later ones change neither its reason nor the choice to
        // keep /var/tmp.
        if (g.pending == Pending::None) {
            g.pending = Pending::Reboot;
            g.pendingReason = r.name;
            // Only a reset keeps /var/tmp: a program's marker for the boot after it.
            g.pendingKeepVarTmp = r.action == INIT_RESET;
        }
        break;
    case INIT_POWERDOWN:
        // Set without looking at what is pending, so a power-down replaces a reboot that has not
        // begun yet.
        g.pending = Pending::PowerDown;
        g.pendingReason = r.name;
        break;
    case INIT_UPGRADING:
        // kill treats 0, -1 and other negative numbers as groups of processes, and 1 is this
        // process, so the answer goes only to a pid above 1.
        if (r.hasPid && r.pid > 1) {
            int rc = kill(r.pid, SIGCONT);
            const char* res = rc == 0 ? "ok" : strerrorname_np(errno);
            journal("answer", kv("to", r.pid) + " sig=SIGCONT " + kv("result", res ? res : "?"));
        } else {
            journal("answer-skipped", std::string("reason=no-pid ") + kv("length", r.length));
        }
        break;
    default:
        break;
    }
}

// all: every request (after SIGUSR1); otherwise all but the 254 ones, which
// are read when their SIGUSR1 comes (or, from a sender that never signals,
// after a while).
void drainQueue(bool all) {
    // msgrcv expects a long followed by the text. Being static keeps the 64 KiB off the stack, and
    // the nested call at the end may reuse it because the outer loop is done with it by then.
    static struct {
        long mtype;
        uint8_t text[65536];
    } buf;
    const long type = all ? 0L : static_cast<long>(INIT_MTYPE_SIGNAL);
    // MSG_EXCEPT turns the type around: take the first message that is not of this type.
    // MSG_NOERROR cuts a message that is too long, which would otherwise stay in the queue and
    // fail again each time.
    const int flags = IPC_NOWAIT | MSG_NOERROR | (all ? 0 : MSG_EXCEPT);
    while (g.qid >= 0) {
        ssize_t n = msgrcv(g.qid, &buf, sizeof buf.text, type, flags);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Some program has removed the queue. A new one is made at once, and it is read from
            // the next call on.
            if (errno == EIDRM || errno == EINVAL) {
                journal("queue-lost");
                createQueue();
                journal("queue", kv("queue", g.qid));
            }
            break;
        }
        msqid_ds ds{};
        // msgrcv does not tell the sender. This is the pid of the last send to the queue, so it
        // belongs to this message as long as no later one was queued.
        pid_t from = msgctl(g.qid, IPC_STAT, &ds) == 0 ? ds.msg_lspid : 0;
        InitRequest r;
        ReqCheck c = initReq_check(buf.mtype, buf.text, static_cast<size_t>(n), r);
        std::string common = kv("from", from) + " " + kv("mtype", buf.mtype);
        if (c != ReqCheck::Ok) {
            std::string f = std::string("reason=") + initReq_checkName(c) + " " + common + " " +
                            kv("size", static_cast<long long>(n));
            // Action and length are shown only if their eight bytes arrived.
            if (n >= 8)
                f += " action=" + hex32(r.action) + " " + kv("length", r.length);
            journal("bad-request", f);
            continue;
        }
        std::string f = common + " action=" + hex32(r.action) + " " + kv("name", r.name) + " " +
                        kv("length", r.length);
        if (r.hasPid)
            f += " " + kv("pid", r.pid);
        if (!r.ifname.empty())
            f += " " + kv("ifname", r.ifname);
        if (r.hasFlag)
            f += " " + kv("flag", r.flag);
        // A pid inside the request takes precedence over the queue's last sender.
        pid_t who = r.hasPid ? r.pid : from;
        std::string cmd = cmdlineOf(who);
        if (!cmd.empty())
            f += " " + kv("cmd", cmd) + " " + kv("ppid", parentOf(who));
        if (r.length > 0)
            f += " " + kv("data", initJournal_hex(r.data, static_cast<size_t>(r.length)));
        journal("request", f);
        act(r);
    }
    if (all) {
        g.signalledSince = 0;
        return;
    }
    msqid_ds ds{};
    // The loop above has taken everything else, so what remains are the requests waiting for their
    // SIGUSR1.
    if (g.qid >= 0 && msgctl(g.qid, IPC_STAT, &ds) == 0 && ds.msg_qnum > 0) {
        long long now = nowMs();
        // The first sight starts the clock. If they are first seen at 100 ms, they are read from
        // 2100 ms on; the nested call takes all types and so does not come back to this point.
        if (g.signalledSince == 0) {
            g.signalledSince = now;
        } else if (now - g.signalledSince >= kSignalLateMs) {
            journal("signal-missing", kv("waiting", static_cast<long long>(ds.msg_qnum)));
            drainQueue(true);
        }
    } else {
        g.signalledSince = 0;
    }
}

void onSignal(const signalfd_siginfo& si) {
    int sig = static_cast<int>(si.ssi_signo);
    // Child exits get their own journal lines in onExit, so the signal itself is not journaled.
    if (sig == SIGCHLD) {
        reapAll();
        return;
    }
    pid_t from = static_cast<pid_t>(si.ssi_pid);
    std::string f = kv("sig", initSig_name(sig)) + " " + kv("from", from);
    std::string cmd = cmdlineOf(from);
    if (!cmd.empty())
        f += " " + kv("cmd", cmd);
    journal("signal", f);
    if (sig == SIGUSR1) {
        drainQueue(true);
    } else if (sig == SIGCONT && g.waitPid > 0 && isReadinessOf(from, g.waitPid)) {
        journal("ready", kv("prog", g.list[g.waitEntry].program) + " " + kv("pid", g.waitPid));
        // This alone lets the boot go on: the next advanceBoot starts the following entries.
        g.waitPid = 0;
    }
}

void readSignals() {
    signalfd_siginfo si{};
    while (read(g.sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
        onSignal(si);
}

bool anyoneLeft() {
    // Signal 0 is not delivered but still looks for targets, and -1 covers every process here
    // except this one. Ended children that were not collected still count, which is why stopAll
    // reaps first.
    return !(kill(-1, 0) < 0 && errno == ESRCH);
}

// Stops every process of the handset: SIGTERM, a grace time, then SIGKILL.
void stopAll(const std::string& reason) {
    journal("stopping", kv("reason", reason));
    // Set before the signals go out, so the exits they cause do not bring programs back.
    g.stopping = true;
    g.waitPid = 0;
    kill(-1, SIGTERM);
    long long deadline = nowMs() + kStopGraceMs;
    bool killed = false;
    // Ten seconds after the SIGKILL deadline, 13 s after the start, the waiting ends even if a
    // process is still there.
    long long giveUp = deadline + 10000;
    for (;;) {
        reapAll();
        if (!anyoneLeft())
            break;
        long long now = nowMs();
        if (!killed && now >= deadline) {
            journal("stop-kill");
            kill(-1, SIGKILL);
            killed = true;
        }
        if (now >= giveUp) {
            journal("stop-stuck");
            break;
        }
        pollfd p{g.sfd, POLLIN, 0};
        poll(&p, 1, kPollTickMs);
        signalfd_siginfo si{};
        // Other signals are journaled but not acted on now. SIGCHLD is dropped here because
        // reapAll runs at the top of every round.
        while (read(g.sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
            if (si.ssi_signo != SIGCHLD)
                journal("signal", kv("sig", initSig_name(static_cast<int>(si.ssi_signo))) + " " +
                                      kv("from", static_cast<long long>(si.ssi_pid)));
        }
    }
    reapAll();
    g.kids.clear();
    closeLogSock();
    g.qid = -1;
}

void handlePending() {
    Pending p = g.pending;
    if (p == Pending::None)
        return;
    std::string reason = g.pendingReason;
    // Cleared before the work begins, since advanceBoot starts nothing while something is pending.
    g.pending = Pending::None;
    if (p == Pending::Reboot) {
        stopAll(reason);
        newBoot(reason, g.pendingKeepVarTmp);
        return;
    }
    if (p == Pending::PowerDown) {
        stopAll(reason);
        journal("halt", kv("reason", reason));
        std::exit(0);
    }
    // What remains is the end of the command. Its status becomes this process's own, which is how
    // the caller learns it.
    stopAll("command");
    journal("halt", std::string("reason=command ") + kv("code", g.commandStatus));
    std::exit(g.commandStatus);
}

[[noreturn]] void usage(const char* msg) {
    std::fprintf(stderr, "init: %s\n", msg);
    std::exit(2);
}

int fdArg(const char* v) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (!end || *end || n < 0 || n > 1024)
        usage("bad descriptor number");
    return static_cast<int>(n);
}

bool inDeviceSandbox() {
    char ns[64] = {};
    ssize_t n = readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
    // This is the fixed name of the PID namespace Linux starts with, so process 1 of the host
    // itself is told apart from process 1 of a sandbox.
    if (n > 0 && std::strcmp(ns, kInitialPidNs) == 0)
        return false;
    return getpid() == 1;
}

}  // namespace

int main(int argc, char** argv) {
    // /proc may still be the host's here: mount our own before looking at it.
    if (getpid() != 1)
        usage("not process 1 of a device sandbox");
    while (umount2("/proc", MNT_DETACH) == 0) {
    }
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0)
        usage("cannot mount /proc");
    if (!inDeviceSandbox())
        usage("not process 1 of a device sandbox");

    int* slots[] = {&g.journalFd, &g.logFd, &g.consoleFd, &g.listFd, &g.countFd};
    const char* names[] = {"--journal-fd", "--log-fd", "--console-fd", "--start-list-fd", "--count-fd"};
    int i = 1;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        bool known = false;
        for (size_t k = 0; k < 5; ++k) {
            // An option counts only if a value follows; as the last argument it is reported as
            // unknown.
            if (std::strcmp(argv[i], names[k]) == 0 && i + 1 < argc) {
                *slots[k] = fdArg(argv[++i]);
                known = true;
            }
        }
        if (!known)
            usage("unknown argument");
    }
    for (; i < argc; ++i)
        g.command.push_back(argv[i]);
    for (int* s : slots) {
        if (*s < 0)
            usage("every descriptor must be given");
        // Started programs must not inherit the journal, the list or the count. execChild hands
        // out the console as copies that stay open.
        fcntl(*s, F_SETFD, FD_CLOEXEC);
    }
    // There is no search through PATH, as execChild uses execve with the path as given. An empty
    // first word is refused here too.
    if (!g.command.empty() && g.command[0][0] != '/')
        usage("the command needs an absolute path");

    sigset_t all;
    sigfillset(&all);
    // A signalfd delivers only signals that are blocked. Blocking them before the first boot means
    // a signal sent early waits to be read instead of acting by default.
    sigprocmask(SIG_BLOCK, &all, nullptr);
    g.sfd = signalfd(-1, &all, SFD_CLOEXEC | SFD_NONBLOCK);
    if (g.sfd < 0)
        usage("signalfd failed");

    newBoot("power-on", false);
    for (;;) {
        // Pending work comes first, so a request read in one pass tears the boot down before
        // another entry is started.
        handlePending();
        advanceBoot();
        // A System V queue has no descriptor to poll, so the loop wakes at least every 50 ms to
        // look into it.
        int timeout = kPollTickMs;
        if (g.waitPid > 0) {
            long long left = g.waitDeadline - nowMs();
            if (left <= 0) {
                journal("not-ready", kv("prog", g.list[g.waitEntry].program) + " " +
                                         kv("pid", g.waitPid) + " reason=timeout " +
                                         kv("seconds", g.list[g.waitEntry].waitSeconds));
                g.waitPid = 0;
                // Goes straight back to advanceBoot, so the next entry starts without another
                // sleep.
                continue;
            }
            if (left < timeout)
                timeout = static_cast<int>(left);
        }
        // poll passes over negative descriptors, so a log socket or console that failed to open
        // does no harm here.
        pollfd p[3] = {{g.sfd, POLLIN, 0}, {g.logSock, POLLIN, 0}, {g.consoleFifo, POLLIN, 0}};
        poll(p, 3, timeout);
        readSignals();
        if (g.logSock >= 0)
            serveLog();
        if (g.consoleFifo >= 0)
            serveConsole();
        drainQueue(false);
    }
}
