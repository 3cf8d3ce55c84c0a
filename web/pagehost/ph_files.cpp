// File port: serves files from "/htdocs" (and the two folders it links,
// "/var/log" and "/etc/preserve"), stores uploads as new files in
// "/htdocs/log", and unpacks an archive that its form marks for unpacking
// into "/etc/tmpload" as it arrives. Every blocking call runs on an I/O worker
// (operations 8 to 12); the engine thread queues and polls.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "mosk_gui.h"
#include "pagehost.h"
#include "ph_tarcheck.h"

extern char** environ;

namespace {

constexpr size_t kPathMax = 256;   // with the terminating zero
constexpr const char* kUploadFolder = "/htdocs/log/";
constexpr uint32_t kProgressPhrase = 7999;

// The file state of one connection, holding at most one stream. A queue function clears its
// operation's done flag under the lock, the worker stores the outcome and sets the flag, and the
// poll reads both. The result field serves all operations, so one must be polled to its end before
// the next is queued.
struct Slot {
    // Guards every field: the engine thread queues and polls, the one worker
    // running the slot's operation stores its result. The worker does its
    // blocking call without the lock, on the fd it took under it.
    std::mutex m;
    int fd = -1;                 // the file, or the pipe into tar
    pid_t tar = -1;
    bool tarFlag = false;
    bool failed = false;         // an unpack that was refused: closed already
    bool open = false;           // a stream was given to the engine and not closed
    PhTarCheck check;            // used only by the operation in flight
    char path[kPathMax] = {};    // "/htdocs" + the engine's path, or the upload's
    char name[kPathMax] = {};    // the client's name of an upload
    bool unpack = false;
    RpDataType type = eRpDataTypeText;
    uint32_t size = 0;
    RpErrorCode result = 0;
    char* readBuf = nullptr;
    uint32_t readLen = 0, readGot = 0;
    // 1 after a read that did not meet the end of the file, 2 after one that did.
    int readResult = 0;
    const char* writeData = nullptr;
    uint32_t writeLen = 0, written = 0;
    bool openDone = false, createDone = false, readDone = false, writeDone = false, closeDone = false;
    // The request's own: what it uploaded and the length its form recorded.
    char uploaded[kPathMax] = {};
    // 0 means that no length was recorded, which turns the progress prompts off.
    uint32_t contentLength = 0;
    // The percentage last sent as a prompt, or -1 before the first; an unchanged value is not sent
    // again.
    int lastPercent = -1;
    // A file served: bytes read so far, for the served hook.
    bool serving = false;
    uint64_t readTotal = 0;
};

Slot gSlots[kRpConnections];
// Set by SfStartUp after the slots are reset. While it is false, opens and creates are refused and
// workers ignore file operations.
std::atomic<bool> gStarted{false};
std::atomic<uint64_t> gUploadedBytes{0};   // of the upload running (the pages' progress)
// Starts from 0 with each run of the program, so numbers can meet files left by an earlier run;
// the create loop then moves on to the next number.
std::atomic<uint32_t> gUploadNumber{0};
std::mutex gConfigMutex;                   // guards gRoot and gTar
std::string gRoot;                          // "" on the handset; a test's folder
std::string gTar = "/bin/tar";
std::atomic<int (*)(int, uint32_t, int, int, int, uint32_t, int)> gPrompt{SendStatusPromptIdToGui2};
std::atomic<int (*)(stcpConnection)> gUnpackGuard{nullptr};
std::atomic<void (*)(const char*)> gServedHook{nullptr};
// A second module's served hook (the phone book's exports).
std::atomic<void (*)(const char*)> gServedHook2{nullptr};

bool validConn(stcpConnection c) {
    return c >= 0 && c < kRpConnections;
}

std::string root() {
    // Returns a copy, so the lock is not held while the path is used in blocking calls.
    std::lock_guard<std::mutex> lock(gConfigMutex);
    return gRoot;
}

std::string tarProgram() {
    std::lock_guard<std::mutex> lock(gConfigMutex);
    return gTar;
}

void copyText(char* out, size_t size, const char* in) {
    std::snprintf(out, size, "%s", in);
}

bool endsWithNoCase(const char* s, const char* tail) {
    const size_t n = strlen(s), t = strlen(tail);
    // The strict comparison asks for something before the tail: "a.tar" matches ".tar", but ".tar"
    // alone does not.
    return n > t && strcasecmp(s + n - t, tail) == 0;
}

// The types of the files the site serves; plain text for any other.
RpDataType typeForName(const char* name) {
    static const struct {
        const char* ext;
        RpDataType type;
    } kTable[] = {
        {"html", eRpDataTypeHtml}, {"htm", eRpDataTypeHtml}, {"js", eRpDataTypeJs},
        {"gif", eRpDataTypeGif},   {"png", eRpDataTypePng},  {"bmp", eRpDataTypeBmp},
        {"xml", eRpDataTypeXml},   {"txt", eRpDataTypeText}, {"csv", eRpDataTypeCsv},
        {"cer", eRpDataTypeCert},  {"cfg", eRpDataTypeBinary}, {"tar", eRpDataTypeBinary},
        {"gz", eRpDataTypeBinary},
    };
    // Only the last extension counts, in any letter case: "trace.tar.gz" is looked up as "gz".
    const char* dot = strrchr(name, '.');
    if (!dot)
        return eRpDataTypeText;
    for (const auto& t : kTable)
        if (strcasecmp(dot + 1, t.ext) == 0)
            return t.type;
    return eRpDataTypeText;
}

// A name an upload may be stored under: no folder, no "..", not hidden, no
// control character.
bool plainName(const char* name) {
    // Two dots are refused anywhere, so "a..b" fails too. An empty name would pass here;
    // SfQueueCreate turns it away first.
    if (name[0] == '.' || strstr(name, ".."))
        return false;
    for (const char* p = name; *p; p++) {
        const unsigned char ch = static_cast<unsigned char>(*p);
        if (ch == '/' || ch == '\\' || ch < 0x20 || ch == 0x7f)
            return false;
    }
    return true;
}

// True when the resolved folder is one of the folders the port serves and
// stores in ("/htdocs" and its two links), or below one.
bool insideServed(const std::string& resolved) {
    // The allowed folders are resolved as well, since either side may lead through links and only
    // real paths can be compared. One that does not exist is skipped.
    const std::string r = root();
    for (const char* top : {"/htdocs", "/var/log", "/etc/preserve"}) {
        char real[PATH_MAX];
        if (!realpath((r + top).c_str(), real))
            continue;
        const size_t n = strlen(real);
        // The character after the prefix must end the path or be a slash. With "/htdocs" as the
        // real folder, "/htdocs/log" passes, while "/htdocs2" has '2' at index 7 and fails.
        if (resolved.compare(0, n, real) == 0 && (resolved.size() == n || resolved[n] == '/'))
            return true;
    }
    return false;
}

// Opens the folder of a handset path after resolving it; -1 when it does not
// resolve inside the served folders. The last component is the caller's, to
// open without following a link.
int openServedFolder(const std::string& handsetPath, std::string* last) {
    // "/htdocs/log/x" splits into the folder "/htdocs/log" and the last part "x". A path that ends
    // in a slash has no last part and is refused.
    const size_t cut = handsetPath.rfind('/');
    if (cut == std::string::npos || cut + 1 >= handsetPath.size())
        return -1;
    *last = handsetPath.substr(cut + 1);
    char real[PATH_MAX];
    if (!realpath((root() + handsetPath.substr(0, cut)).c_str(), real))
        return -1;
    if (!insideServed(real))
        return -1;
    // The caller owns this descriptor. Opening the file relative to it keeps the lookup in the
    // folder that was checked, even if the path is changed meanwhile.
    return open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void prompt(int percent) {
    gPrompt.load()(1, 0, 0, 0, 5, kProgressPhrase, percent);
}

// Empties a folder, never following a link; 0 when everything went.
int emptyFolder(int dfd) {
    // Takes over dfd: closedir closes it at the end, and the failure branch closes it here, so
    // callers must not.
    DIR* d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return -1;
    }
    // One entry that cannot be removed makes the result -1, but the loop goes on and removes what
    // it can.
    int rc = 0;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st {};
        // The entry itself is examined, so a link to a folder counts as a link and is unlinked,
        // leaving its target alone.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            rc = -1;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if the entry was swapped for a link after the check
            // above. The folder has to be emptied first, because unlinkat removes only empty ones.
            const int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 || emptyFolder(sub) != 0 || unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR) != 0)
                rc = -1;
        } else if (unlinkat(dirfd(d), e->d_name, 0) != 0) {
            rc = -1;
        }
    }
    closedir(d);
    return rc;
}

// Passes archive bytes to tar's pipe. A write may take only part of the data, so it loops until
// everything is written; when tar falls behind, the full pipe blocks this worker and not the
// engine.
int tarSink(void* ctx, const uint8_t* data, size_t length) {
    const int fd = *static_cast<int*>(ctx);
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

// Ends tar: on success by closing its input and waiting (0 when it exited 0),
// otherwise by killing it.
int endTar(int fd, pid_t pid, bool kill) {
    // The kill comes before the close: tar would otherwise see a normal end of input and could
    // finish unpacking what it already has.
    if (kill && pid > 0)
        ::kill(pid, SIGKILL);
    // The pipe must be closed before the wait, because tar reads until end of input and both sides
    // would wait for each other.
    if (fd >= 0)
        close(fd);
    int status = 0;
    if (pid > 0) {
        // Waiting also reaps the child, so no zombie is left; a signal that interrupts the wait
        // only repeats it.
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR)
                return -1;
    }
    return !kill && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

pid_t startTar(int* input) {
    int p[2];
    // Both ends close on exec, while the copy made on descriptor 0 stays open as tar's input. If
    // tar inherited the write end, it would never see the end of its own input.
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    const std::string tar = tarProgram();
    const std::string into = root() + kPhUnpackFolder;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    char* const argv[] = {const_cast<char*>("tar"), const_cast<char*>("-x"), const_cast<char*>("-f"),
                          const_cast<char*>("-"), const_cast<char*>("-C"), const_cast<char*>(into.c_str()),
                          const_cast<char*>("--no-same-owner"), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, tar.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // Only tar may keep the read end. Were it open here too, a write after tar's death would fill
    // the pipe and block instead of failing.
    close(p[0]);
    if (rc != 0) {
        close(p[1]);
        return -1;
    }
    *input = p[1];
    return pid;
}

// A result poll: done once the worker set the slot's flag (take reads the
// result under the lock); otherwise a pending operation is queued again.
template <typename Take>
RpErrorCode pollResult(stcpConnection c, int op, bool Slot::*flag, int* done, Take take) {
    // The flag is left set, so polling again gives the same answer until the next queue call
    // clears it. An error from the operation comes back together with done = 1.
    if (!validConn(c))
        return eRpBadConnection;
    *done = 0;
    {
        Slot& s = gSlots[c];
        std::lock_guard<std::mutex> lock(s.m);
        if (s.*flag) {
            *done = 1;
            return take(s);
        }
    }
    // Reached after the slot's lock is released, so the lock is not held while the task layer is
    // called.
    RetryIfIdle(op, c);
    return 0;
}

// Queues a read or write of the slot's open stream (-1202 without one).
template <typename Set>
RpErrorCode queueOnStream(stcpConnection c, int op, Set set) {
    if (!validConn(c))
        return eRpBadConnection;
    {
        Slot& s = gSlots[c];
        std::lock_guard<std::mutex> lock(s.m);
        // A refused unpack has its fd set to -1, so later writes of the same upload end here
        // without reaching a worker.
        if (s.fd < 0)
            return -1202;
        set(s);
    }
    // Dispatched only after set has filled in the buffer and cleared the flag under the lock; the
    // worker reads those fields as soon as it starts.
    DispatchToWorker(op, c);
    return 0;
}

void failUnpack(Slot& s, int fd, pid_t pid) {
    // tar is killed and reaped before the folder is emptied, so it cannot add files behind the
    // clean-up. Both steps block, so the lock is taken only afterwards. The open mark stays set,
    // and the engine's close is still accepted.
    endTar(fd, pid, true);
    RemoveImageFiles();
    std::lock_guard<std::mutex> lock(s.m);
    s.fd = -1;
    s.tar = -1;
    s.tarFlag = false;
    s.failed = true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Workers.

void SfFileOpenSy(stcpConnection c) {
    Slot& s = gSlots[c];
    std::string path;
    {
        std::lock_guard<std::mutex> lock(s.m);
        path = s.path;
    }
    // Stays "not found" unless a regular file is opened below, so a folder, a device or a path
    // outside the served folders all give the same answer.
    RpErrorCode result = eSfNotFound;
    int fd = -1;
    uint32_t size = 0;
    std::string last;
    const int dfd = path.find("..") == std::string::npos ? openServedFolder(path, &last) : -1;
    if (dfd >= 0) {
        // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. It is removed again
        // once the file is known to be regular.
        fd = openat(dfd, last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        close(dfd);
        struct stat st {};
        // The size is handed on in 32 bits, so a file of 4 GiB or more is refused rather than
        // served with a wrapped length.
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uint64_t>(st.st_size) <= UINT32_MAX) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            size = static_cast<uint32_t>(st.st_size);
            result = 0;
        } else if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    std::lock_guard<std::mutex> lock(s.m);
    s.fd = fd;
    s.size = size;
    s.result = result;
    s.open = fd >= 0;
    s.serving = fd >= 0;
    s.readTotal = 0;
    s.openDone = true;
}

void SfFileCreateSy(stcpConnection c) {
    Slot& s = gSlots[c];
    std::string name;
    bool unpack;
    {
        std::lock_guard<std::mutex> lock(s.m);
        name = s.name;
        unpack = s.unpack;
    }
    gUploadedBytes.store(0);
    int fd = -1;
    pid_t pid = -1;
    std::string stored;
    if (unpack) {
        // tar is given the folder by name: it must be a folder, not a link.
        const std::string into = root() + kPhUnpackFolder;
        // Fails harmlessly when the folder exists already; the lstat below decides whether it can
        // be used.
        mkdir(into.c_str(), 0755);
        struct stat st {};
        const bool folder = lstat(into.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        // Runs before tar starts, so that files of an earlier archive do not mix with the new
        // ones.
        RemoveImageFiles();
        phLog(LOG_INFO, "Clean up during file creation");
        if (folder)
            pid = startTar(&fd);
        else
            phLog(LOG_ERR, "%s is not a folder: nothing is unpacked", kPhUnpackFolder);
        if (pid > 0)
            std::printf("created untarring pointer %x\n", static_cast<unsigned>(pid));
        std::fflush(stdout);
    } else {
        std::string last;
        // The "x" is only a placeholder for the last component: the call resolves and opens the
        // upload folder itself.
        const int dfd = openServedFolder(std::string(kUploadFolder) + "x", &last);
        for (int tries = 0; dfd >= 0 && fd < 0 && tries < 1000; tries++) {
            const std::string file = "upload-" + std::to_string(gUploadNumber.fetch_add(1) + 1) + "-" + name;
            // O_EXCL refuses an existing file, so an upload never overwrites another. If
            // "upload-1-a.txt" is there, the next turn tries "upload-2-a.txt"; any other error
            // ends the loop, as does the limit of 1000 tries.
            fd = openat(dfd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0)
                stored = kUploadFolder + file;
            else if (errno != EEXIST)
                break;
        }
        if (dfd >= 0)
            close(dfd);
        if (fd >= 0)
            phLog(LOG_DEBUG, "uploadedfile=%s (sent as %s)", stored.c_str(), name.c_str());
        else
            phLog(LOG_ERR, "upload %s could not be stored: %s", name.c_str(), strerror(errno));
    }
    std::lock_guard<std::mutex> lock(s.m);
    s.fd = fd;
    s.tar = pid;
    s.tarFlag = unpack && fd >= 0;
    s.failed = false;
    s.open = fd >= 0;
    s.lastPercent = -1;
    if (s.tarFlag) {
        phTarInit(&s.check);
        // With a known length the bar starts at 0 now. Recording that 0 keeps a first write that
        // still rounds down to 0 from sending it again.
        if (s.contentLength > 0) {
            s.lastPercent = 0;
            prompt(0);
        }
    }
    // A plain upload replaces the client's name, stored when it was queued, with the path of the
    // new file; an unpacked archive keeps the name.
    if (!stored.empty())
        copyText(s.uploaded, sizeof s.uploaded, stored.c_str());
    s.result = fd >= 0 ? 0 : -1207;
    s.createDone = true;
}

void SfFileReadSy(stcpConnection c) {
    Slot& s = gSlots[c];
    int fd;
    char* buf;
    uint32_t len;
    {
        std::lock_guard<std::mutex> lock(s.m);
        fd = s.fd;
        buf = s.readBuf;
        len = s.readLen;
    }
    uint32_t got = 0;
    bool error = false, end = false;
    // Reads until the buffer is full, so fewer bytes than asked for mean the end of the file or an
    // error.
    while (got < len) {
        const ssize_t n = read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = true;
        if (n <= 0) {
            end = n == 0;
            break;
        }
        got += static_cast<uint32_t>(n);
    }
    std::lock_guard<std::mutex> lock(s.m);
    s.readGot = got;
    s.readTotal += got;
    // The end shows only when read returns 0. A 1000-byte file read into a 4096-byte buffer gives
    // 1000 bytes and 2 at once; with a buffer of exactly 1000 it gives 1 first, then 0 bytes and
    // 2.
    s.readResult = end ? 2 : 1;
    s.result = error ? eSfNotFound : 0;
    s.readDone = true;
}

void SfFileWriteSy(stcpConnection c) {
    Slot& s = gSlots[c];
    int fd;
    pid_t pid;
    bool tar;
    const char* data;
    uint32_t len, contentLength;
    int last;
    {
        std::lock_guard<std::mutex> lock(s.m);
        fd = s.fd;
        pid = s.tar;
        tar = s.tarFlag;
        data = s.writeData;
        len = s.writeLen;
        contentLength = s.contentLength;
        last = s.lastPercent;
    }
    uint32_t wrote = 0;
    RpErrorCode result = 0;
    if (tar) {
        // The checker examines the bytes and passes them on through tarSink, so a refused member
        // and a failed pipe write both arrive here as nonzero. Either one ends the whole unpack,
        // and no bytes count as written.
        if (phTarFeed(&gSlots[c].check, reinterpret_cast<const uint8_t*>(data), len, tarSink, &fd) == 0) {
            wrote = len;
        } else {
            phLog(LOG_ERR, "unpacking refused: %s", gSlots[c].check.reason.c_str());
            failUnpack(s, fd, pid);
            result = eSfUnpackRefused;
        }
    } else {
        while (wrote < len) {
            const ssize_t n = write(fd, data + wrote, len - wrote);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            wrote += static_cast<uint32_t>(n);
        }
        // A write that stops early, for instance on a full disk, is reported as an error along
        // with the count that did get stored.
        if (wrote < len)
            result = -1204;
    }
    const uint64_t total = gUploadedBytes.fetch_add(wrote) + wrote;
    if (tar && result == 0 && contentLength > 0) {
        // Multiplied in 64 bits, since total * 100 would overflow 32 bits from about 43 MB. With
        // 300000 of 1200000 bytes this gives 25. The length is what the form recorded, so the
        // value is capped at 100.
        uint64_t percent = total * 100 / contentLength;
        if (percent > 100)
            percent = 100;
        // Many writes fall within the same percent; only a change sends a prompt.
        if (static_cast<int>(percent) != last) {
            last = static_cast<int>(percent);
            prompt(last);
        }
    }
    std::lock_guard<std::mutex> lock(s.m);
    s.written = wrote;
    s.lastPercent = last;
    s.result = result;
    s.writeDone = true;
}

void SfFileCloseSy(stcpConnection c) {
    Slot& s = gSlots[c];
    int fd;
    pid_t pid;
    bool tar, failed, open, servedWhole;
    uint32_t contentLength;
    int last;
    char path[kPathMax];
    {
        std::lock_guard<std::mutex> lock(s.m);
        // Every byte of the size found at the open must have been read, so a download that was
        // broken off does not reach the hooks.
        servedWhole = s.serving && s.readTotal == s.size;
        copyText(path, sizeof path, s.path);
        s.serving = false;
        fd = s.fd;
        pid = s.tar;
        tar = s.tarFlag;
        failed = s.failed;
        open = s.open;
        contentLength = s.contentLength;
        last = s.lastPercent;
    }
    RpErrorCode result = 0;
    // Tests open and not fd, because a refused unpack has no fd left but still has a stream to
    // close. That case succeeds below, as its write already reported the refusal.
    if (!open) {
        result = -1202;
    } else if (fd < 0 || failed) {
        phLog(LOG_DEBUG, "**********SfFileCloseSy******************");
    } else if (tar) {
        phLog(LOG_INFO, "finished untarring %x, closing the tar file\n", static_cast<unsigned>(pid));
        // The verdict has to come before endTar, because it chooses between letting tar finish and
        // killing it.
        const bool whole = phTarFinish(&gSlots[c].check) == 0;
        if (!whole)
            phLog(LOG_ERR, "unpacking refused: %s", gSlots[c].check.reason.c_str());
        // Killing gives -1 as well, so an archive that is not whole also lands here and its
        // unpacked files are removed.
        if (endTar(fd, pid, !whole) != 0) {
            if (whole)
                phLog(LOG_ERR, "unpacking failed: tar did not finish the archive");
            RemoveImageFiles();
            result = -1206;
        } else if (contentLength > 0 && last != 100) {
            prompt(100);   // the multipart framing keeps the file below the whole length
        }
    } else if (close(fd) != 0) {
        result = -1206;
    }
    // Only an unpack resets the progress here; a plain upload's count stays readable until the
    // next create.
    if (tar || failed)
        gUploadedBytes.store(0);
    // The hooks run on this worker without the lock, on a copy of the path. The close is marked
    // done only after they return, so a slow hook delays the engine's poll.
    if (servedWhole && result == 0)
        for (void (*served)(const char*) : {gServedHook.load(), gServedHook2.load()})
            if (served)
                served(path);
    std::lock_guard<std::mutex> lock(s.m);
    s.fd = -1;
    s.tar = -1;
    s.tarFlag = false;
    s.failed = false;
    s.open = false;
    s.result = result;
    s.closeDone = true;
}

void phFileOperation(int op, stcpConnection c) {
    // Drops operations that were still queued when SfShutDown ran.
    if (!validConn(c) || !gStarted.load())
        return;
    switch (op) {
    case kPhOpFileOpen: SfFileOpenSy(c); break;
    case kPhOpFileCreate: SfFileCreateSy(c); break;
    case kPhOpFileRead: SfFileReadSy(c); break;
    case kPhOpFileWrite: SfFileWriteSy(c); break;
    case kPhOpFileClose: SfFileCloseSy(c); break;
    default: break;
    }
}

// ---------------------------------------------------------------------------
// Engine side.

RpErrorCode SfStartUp(int count) {
    // The count is only checked against the table's size; all slots are reset whatever its value.
    if (count <= 0 || count > kRpConnections)
        return -1201;
    for (Slot& s : gSlots) {
        std::lock_guard<std::mutex> lock(s.m);
        s.fd = -1;
        s.tar = -1;
        s.tarFlag = s.failed = s.open = false;
        s.uploaded[0] = '\0';
        s.contentLength = 0;
        s.openDone = s.createDone = s.readDone = s.writeDone = s.closeDone = false;
    }
    gStarted.store(true);
    return 0;
}

RpErrorCode SfShutDown(void) {
    // The exchange lets only one call do the clean-up; a second one, or one without a start, gets
    // -1201.
    if (!gStarted.exchange(false))
        return -1201;
    RpErrorCode rc = 0;
    for (Slot& s : gSlots) {
        std::lock_guard<std::mutex> lock(s.m);
        // An unpack still running is cut off by killing tar, since its archive is incomplete.
        if (s.tarFlag) {
            endTar(s.fd, s.tar, true);
        } else if (s.fd >= 0 && close(s.fd) != 0) {
            rc = -1206;
        }
        s.fd = -1;
        s.tar = -1;
        s.tarFlag = s.open = false;
    }
    return rc;
}

RpErrorCode SfQueueOpenRead(stcpConnection c, const char* path) {
    if (!gStarted.load())
        return -1200;
    if (!validConn(c) || !path)
        return eRpBadConnection;
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    if (!*name)
        return eSfNotFound;
    // "/log/a.cfg" and "log/a.cfg" both become "/htdocs/log/a.cfg".
    const std::string full = std::string("/htdocs") + (path[0] == '/' ? "" : "/") + path;
    if (full.size() >= kPathMax)
        return eSfNameTooLong;
    Slot& s = gSlots[c];
    {
        std::lock_guard<std::mutex> lock(s.m);
        s.type = typeForName(name);
        copyText(s.path, sizeof s.path, full.c_str());
        // Cleared before the dispatch; otherwise the first poll would take the previous open's
        // result for this one.
        s.openDone = false;
    }
    DispatchToWorker(kPhOpFileOpen, c);
    return 0;
}

RpErrorCode SfPollOpenRead(stcpConnection c, int* done, uint32_t* size, RpDataType* type, int* isProtected) {
    // Each failure is reported as "not found", and the size, type and protection are written only
    // on success.
    return pollResult(c, kPhOpFileOpen, &Slot::openDone, done, [&](Slot& s) -> RpErrorCode {
        if (s.result != 0)
            return eSfNotFound;
        *size = s.size;
        *type = s.type;
        // Every file needs the administrator realm, configuration exports too.
        *isProtected = 1;
        phLog(LOG_DEBUG, "Access to file=%s is protected", s.path);
        return 0;
    });
}

RpErrorCode SfQueueCreate(stcpConnection c, const char* name, int unpack) {
    if (!gStarted.load())
        return -1200;
    if (!validConn(c) || !name)
        return eRpBadConnection;
    if (!*name)
        return -1207;
    if (!plainName(name)) {
        phLog(LOG_WARNING, "upload refused: its name of %zu bytes is not a plain file name", strlen(name));
        return eSfBadName;
    }
    // "upload-<n>-" with the widest n.
    if (strlen(kUploadFolder) + strlen("upload--") + 10 + strlen(name) >= kPathMax)
        return eSfNameTooLong;
    // The fixed parts take 12 + 8 + 10 = 30 bytes of the 256, so names of up to 225 bytes get this
    // far.
    Slot& s = gSlots[c];
    {
        std::lock_guard<std::mutex> lock(s.m);
        copyText(s.name, sizeof s.name, name);
        copyText(s.uploaded, sizeof s.uploaded, name);
        // The form's mark alone is not enough: the name must end in ".tar" too, so "a.tar.gz" is
        // stored as a file.
        s.unpack = unpack && endsWithNoCase(name, ".tar");
        s.createDone = false;
    }
    // The guard is called without the slot's lock, which is not recursive, so it may itself use
    // functions such as SfUploadedFile that take it.
    if (s.unpack)
        if (int (*allowed)(stcpConnection) = gUnpackGuard.load(); allowed && !allowed(c)) {
            phLog(LOG_WARNING, "unpacking refused by the form: %s is stored as it is", name);
            std::lock_guard<std::mutex> lock(s.m);
            s.unpack = false;
        }
    DispatchToWorker(kPhOpFileCreate, c);
    return 0;
}

RpErrorCode SfPollCreate(stcpConnection c, int* done) {
    return pollResult(c, kPhOpFileCreate, &Slot::createDone, done, [](Slot& s) { return s.result; });
}

RpErrorCode SfQueueRead(stcpConnection c, char* buffer, uint32_t length) {
    return queueOnStream(c, kPhOpFileRead, [&](Slot& s) {
        // Only the pointer is kept, so the buffer must stay valid until SfPollRead reports done.
        s.readBuf = buffer;
        s.readLen = length;
        s.readGot = 0;
        s.readDone = false;
    });
}

RpErrorCode SfPollRead(stcpConnection c, int* done, int* result, uint32_t* bytesRead) {
    return pollResult(c, kPhOpFileRead, &Slot::readDone, done, [&](Slot& s) {
        *result = s.readResult;
        *bytesRead = s.readGot;
        return s.result;
    });
}

RpErrorCode SfQueueWrite(stcpConnection c, const char* data, uint32_t length) {
    return queueOnStream(c, kPhOpFileWrite, [&](Slot& s) {
        // The data is not copied: the caller must leave it unchanged until SfPollWrite reports
        // done.
        s.writeData = data;
        s.writeLen = length;
        s.written = 0;
        s.writeDone = false;
    });
}

RpErrorCode SfPollWrite(stcpConnection c, int* done, uint32_t* bytesWritten) {
    return pollResult(c, kPhOpFileWrite, &Slot::writeDone, done, [&](Slot& s) {
        *bytesWritten = s.written;
        return s.result;
    });
}

RpErrorCode SfQueueClose(stcpConnection c) {
    if (!validConn(c))
        return eRpBadConnection;
    {
        Slot& s = gSlots[c];
        std::lock_guard<std::mutex> lock(s.m);
        // Succeeds after a refused unpack too, whose stream is still marked open; the close then
        // clears the slot for the next file.
        if (!s.open)
            return -1202;
        s.closeDone = false;
    }
    DispatchToWorker(kPhOpFileClose, c);
    return 0;
}

RpErrorCode SfPollClose(stcpConnection c, int* done) {
    return pollResult(c, kPhOpFileClose, &Slot::closeDone, done, [](Slot& s) { return s.result; });
}

RpErrorCode SfSeek(stcpConnection c, uint32_t offset) {
    if (!validConn(c))
        return eRpBadConnection;
    Slot& s = gSlots[c];
    std::lock_guard<std::mutex> lock(s.m);
    // tar's input is a pipe and has no position to move, so seeking is refused while unpacking.
    if (s.fd < 0 || s.tarFlag)
        return -1202;
    // Runs directly on the calling thread, as setting a regular file's offset does not wait for
    // the disk. That is why SfPollSeek can report done at once.
    return lseek(s.fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? -1210 : 0;
}

RpErrorCode SfPollSeek(stcpConnection, int* done) {
    *done = 1;
    return 0;
}

// ---------------------------------------------------------------------------
// What the pages read and set.

void SfBeginRequest(stcpConnection c) {
    if (!validConn(c))
        return;
    Slot& s = gSlots[c];
    std::lock_guard<std::mutex> lock(s.m);
    s.uploaded[0] = '\0';
    s.contentLength = 0;
}

size_t SfUploadedFile(stcpConnection c, char* out, size_t size) {
    if (!out || size == 0)
        return 0;
    out[0] = '\0';
    if (!validConn(c))
        return 0;
    Slot& s = gSlots[c];
    std::lock_guard<std::mutex> lock(s.m);
    copyText(out, size, s.uploaded);
    // The length of what fitted into out, not of the stored text, so a short buffer gives a cut
    // path without an error.
    return strlen(out);
}

void SfSetContentLength(stcpConnection c, uint32_t length) {
    if (!validConn(c))
        return;
    Slot& s = gSlots[c];
    std::lock_guard<std::mutex> lock(s.m);
    s.contentLength = length;
}

uint64_t SfUploadedBytes() {
    return gUploadedBytes.load();
}

int RemoveImageFiles() {
    const std::string folder = root() + kPhUnpackFolder;
    // O_NOFOLLOW refuses a link in place of the folder itself, giving -1, as does a missing
    // folder. The folder stays; only its contents go, and emptyFolder closes the descriptor.
    const int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int rc = dfd >= 0 ? emptyFolder(dfd) : -1;
    phLog(LOG_INFO, "RemoveImageFiles: done");
    return rc;
}

void phFilesSetRoot(const char* prefix, const char* tar) {
    std::lock_guard<std::mutex> lock(gConfigMutex);
    gRoot = prefix ? prefix : "";
    gTar = tar ? tar : "/bin/tar";
}

// The guard, hooks and prompt are atomics, so they can be exchanged while workers run; a call
// already started finishes with the old function.
void phFilesSetUnpackGuard(int (*allowed)(stcpConnection c)) { gUnpackGuard.store(allowed); }

void phFilesSetServedHook(void (*served)(const char* path)) { gServedHook.store(served); }
void phFilesAddServedHook(void (*served)(const char* path)) { gServedHook2.store(served); }

void phFilesSetPrompt(int (*send)(int, uint32_t, int, int, int, uint32_t, int)) {
    gPrompt.store(send ? send : SendStatusPromptIdToGui2);
}
