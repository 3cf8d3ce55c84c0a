/*
 * Turns raw datagrams into clean messages, formats them as local lines or remote datagrams, and
 * appends lines to a size-limited log file. A caller parses options once, feeds received bytes to
 * lk_intake, and in its callback combines the stamp, host and priority helpers into a line for
 * lk_fileWrite. The open descriptor and running size live in the caller's LkFile, so one file must
 * be written through one LkFile. The error log is separate: it opens its file for each entry and
 * has its own lock.
 */
#include "lk_core.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "mosk_clock.h"
#include "mosk_syslog.h"

// ---- options ------------------------------------------------------------------------

namespace {

// Accepts a value only when the whole string is a number within lo..hi, so "12k" fails at *end;
// out is left untouched on failure.
bool parseLong(const char* s, long lo, long hi, long& out) {
    if (!s || !*s)
        return false;
    char* end = nullptr;
    // strtol reports overflow through errno and does not clear it, so an old error would otherwise
    // reject a good number.
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno || *end || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

}  // namespace

int lk_parseOptions(int argc, char* const* argv, LkOptions& o, std::string& err) {
    o = LkOptions{};
    bool sawL = false;
    // getopt keeps its position in globals; the reset lets a second call in the same process start
    // at the first argument. With opterr at 0 getopt prints nothing and err carries the message.
    optind = 1;
    opterr = 0;
    int c;
    long v = 0;
    while ((c = getopt(argc, argv, "m:nO:s:Sb:R:LC::")) != -1) {
        switch (c) {
        case 'm':
            if (!parseLong(optarg, 0, INT_MAX, v)) {
                err = std::string("bad mark interval ") + optarg;
                return -1;
            }
            o.markMinutes = static_cast<int>(v);
            break;
        case 'n':
            // Accepted and ignored, so command lines that pass -n still parse.
            break;
        case 'O':
            if (!*optarg) {
                err = "empty log file path";
                return -1;
            }
            o.path = optarg;
            break;
        case 's':
            // The bound keeps the later conversion to bytes, a multiplication by 1,024, inside a
            // long.
            if (!parseLong(optarg, 0, LONG_MAX / 1024, v)) {
                err = std::string("bad rotation size ") + optarg;
                return -1;
            }
            o.rotateKb = v;
            break;
        case 'S':
            o.shortLines = true;
            break;
        case 'b':
            if (!parseLong(optarg, 0, 99, v)) {
                err = std::string("bad number of rotated files ") + optarg;
                return -1;
            }
            o.files = static_cast<int>(v);
            break;
        case 'R': {
            std::string t = optarg;
            size_t colon = t.find(':');
            // Without a colon find gives npos and substr takes the whole text as the host;
            // "loghost:1514" splits into the host and port 1514.
            o.remoteHost = t.substr(0, colon);
            o.remotePort = 514;
            if (colon != std::string::npos) {
                if (!parseLong(t.c_str() + colon + 1, 1, 65535, v)) {
                    err = "bad remote port in " + t;
                    return -1;
                }
                o.remotePort = static_cast<int>(v);
            }
            if (o.remoteHost.empty()) {
                err = "empty remote host";
                return -1;
            }
            o.remote = true;
            break;
        }
        case 'L':
            sawL = true;
            break;
        case 'C':
            o.ring = true;
            // The double colon in the option string makes the size optional, and getopt then takes
            // it only when attached: "-C64" works, while "-C 64" leaves 64 as an unexpected
            // argument.
            if (optarg) {
                if (!parseLong(optarg, 0, 64 * 1024, v)) {
                    err = std::string("bad ring size ") + optarg;
                    return -1;
                }
                // Sizes 0 to 3 are accepted but leave ringKb at its default.
                if (v > 3)
                    o.ringKb = static_cast<int>(v);
            }
            break;
        default:
            err = std::string("unknown option -") + static_cast<char>(optopt ? optopt : '?');
            return -1;
        }
    }
    if (optind < argc) {
        err = std::string("unexpected argument ") + argv[optind];
        return -1;
    }
    o.markMinutes = 0;  // marks are always off
    // Settled after the loop so that -L and -R may come in either order.
    o.local = !o.remote || sawL;
    return 0;
}

// ---- intake -------------------------------------------------------------------------

namespace {

// A leading "<digits>" gives the priority; `p` moves past it.
int takePriority(const char*& p, const char* end) {
    if (p >= end || *p != '<')
        return kLkDefaultPri;
    const char* q = p + 1;
    long v = 0;
    bool digits = false;
    while (q < end && *q >= '0' && *q <= '9') {
        // The value stops growing at 100,000 or more, so a long run of digits cannot overflow and
        // still ends above the 1,024 limit.
        if (v < 100000)
            v = v * 10 + (*q - '0');
        digits = true;
        ++q;
    }
    // An unfinished prefix leaves p alone, so "<13 hello" is logged in full with the default
    // priority.
    if (!digits || q >= end || *q != '>')
        return kLkDefaultPri;
    p = q + 1;
    // The prefix is already skipped here: "<5000>x" yields the text "x" with priority 13.
    return v >= 1024 ? kLkDefaultPri : static_cast<int>(v);
}

}  // namespace

int lk_intake(const char* buf, size_t n, LkMessageFn fn, void* ctx) {
    int count = 0;
    const char* p = buf;
    const char* end = buf + n;
    while (p < end) {
        const char* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
        const char* stop = nul ? nul : end;
        // The test looks at the raw piece, so two adjacent NULs yield nothing, but a bare "<13>"
        // still yields a message with empty text.
        if (stop > p) {
            LkMessage m;
            const char* q = p;
            m.pri = takePriority(q, stop);
            for (; q < stop && m.text.size() < kLkMsgMax; ++q) {
                // Without the cast, bytes from 0x80 up would be negative where char is signed and
                // would be taken for control characters.
                unsigned char c = static_cast<unsigned char>(*q);
                if (c == '\n') {
                    m.text += ' ';
                } else if (c < 0x20 || c == 0x7F) {
                    // A caret pair is kept whole or not at all: with 1,022 characters stored, a
                    // control byte ends the message.
                    if (m.text.size() + 2 > kLkMsgMax)
                        break;
                    m.text += '^';
                    // Flipping bit 6 gives the printable partner: tab (0x09) becomes "^I" and 0x7F
                    // becomes "^?".
                    m.text += static_cast<char>(c ^ 0x40);
                } else {
                    m.text += static_cast<char>(c);
                }
            }
            fn(m, ctx);
            ++count;
        }
        p = stop + 1;
    }
    return count;
}

const char* lk_stripStamp(const char* t) {
    // The length test comes first so that the indexes exist. Just the separators are compared, not
    // the month or the digits: "Jan  5 12:34:56 hello" matches and yields "hello".
    if (std::strlen(t) > 15 && t[3] == ' ' && t[6] == ' ' && t[9] == ':' && t[12] == ':' &&
        t[15] == ' ')
        return t + 16;
    return t;
}

// ---- line formats -------------------------------------------------------------------

namespace {

const char* facilityName(int fac) {
    static const char* const kNames[] = {"kern",   "user", "mail",     "daemon", "auth",
                                         "syslog", "lpr",  "news",     "uucp",   "cron",
                                         "authpriv", "ftp"};
    if (fac >= 0 && fac < 12)
        return kNames[fac];
    if (fac >= 16 && fac <= 23) {
        static const char* const kLocal[] = {"local0", "local1", "local2", "local3",
                                             "local4", "local5", "local6", "local7"};
        return kLocal[fac - 16];
    }
    if (fac == 24)
        return "mark";
    // Codes 12 to 15 and those above 24 have no name; lk_facPri then prints the number.
    return nullptr;
}

const char* priorityName(int pri) {
    static const char* const kNames[] = {"emerg",  "alert", "crit", "err",
                                         "warning", "notice", "info", "debug"};
    return kNames[pri & 7];
}

}  // namespace

std::string lk_facPri(int pri) {
    char out[20];
    // The low three bits are the priority and the next seven the facility: 46 gives 5 and 6,
    // "syslog.info". The range test below is needed because the mask drops higher bits, and 1,037
    // would otherwise read as "user.notice".
    const char* fac = facilityName((pri & 0x3F8) >> 3);
    if (fac && pri >= 0 && pri < 1024)
        std::snprintf(out, sizeof out, "%s.%s", fac, priorityName(pri & 7));
    else
        std::snprintf(out, sizeof out, "<%d>", pri);
    return out;
}

std::string lk_stamp(const timeval& tv) {
    time_t secs = tv.tv_sec;
    struct tm tm {};
    localtime_r(&secs, &tm);
    char day[32];
    std::strftime(day, sizeof day, "%Y-%m-%d %H:%M:%S", &tm);
    char out[80];
    // Microseconds are cut, not rounded, to milliseconds and padded to four digits: 123456 prints
    // as "0123".
    std::snprintf(out, sizeof out, "%s:%04ld", day, static_cast<long>(tv.tv_usec / 1000) % 1000);
    return out;
}

timeval lk_now() {
    timeval tv{};
    // A return of 0 or a time of zero seconds both count as an unset clock.
    if (lib_getCurrTimeAndDate(&tv) == 0 || tv.tv_sec == 0)
        gettimeofday(&tv, nullptr);
    return tv;
}

std::string lk_hostName() {
    // gethostname need not terminate a name it cuts; the zero fill and the byte held back do.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    if (char* dot = std::strchr(name, '.'))
        *dot = '\0';
    return name;
}

std::string lk_localLine(const std::string& stamp, const std::string& host, int pri,
                         const char* text, bool shortLine) {
    std::string line = stamp;
    line += ' ';
    if (!shortLine) {
        line += host;
        line += ' ';
        line += lk_facPri(pri);
        line += ' ';
    }
    line += text;
    line += '\n';
    return line;
}

std::string lk_remoteDatagram(int pri, const std::string& device, const char* text) {
    char head[16];
    std::snprintf(head, sizeof head, "<%d> ", pri);
    std::string d = head;
    if (!device.empty()) {
        d += device;
        d += '-';
    }
    d += text;
    // The cut comes after the prefix is added, so a long message loses its tail and keeps its
    // priority and device name.
    if (d.size() > 1024)
        d.resize(1024);
    return d;
}

std::string lk_deviceName() {
    char mac[16] = {};
    if (getWLANMacAddress(mac) != 0)
        return "";
    return std::string("QDN") + mac;
}

// ---- the local writer ---------------------------------------------------------------

namespace {

std::mutex gFallbackLock;  // guards the two fallbacks below (tests set them)
std::string gConsolePath = "/dev/console";
int gStderrFd = STDERR_FILENO;

// Continues after short writes and signals, and gives up silently on other errors; the callers
// have nowhere further to report to.
void writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

int openLog(const std::string& path) {
    for (int i = 0; i < 5; ++i) {
        // O_APPEND puts each write at the current end of the file, which also makes the first
        // write after a truncation land at offset 0. O_NOCTTY keeps a terminal given as the path
        // from becoming the controlling one.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                      0600);
        if (fd >= 0)
            return fd;
    }
    return -1;
}

std::string numbered(const std::string& path, int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%d", n);
    return path + buf;
}

}  // namespace

void lk_setFallbacks(const char* consolePath, int stderrFd) {
    std::lock_guard<std::mutex> g(gFallbackLock);
    gConsolePath = consolePath ? consolePath : "/dev/console";
    gStderrFd = stderrFd >= 0 ? stderrFd : STDERR_FILENO;
}

LkWrite lk_fileWrite(LkFile& f, const std::string& lineIn) {
    std::string line = lineIn.size() > 1024 ? lineIn.substr(0, 1024) : lineIn;
    // The file is opened on the first write and kept open. After a fallback fd is still -1, so the
    // next line tries the file again.
    if (f.fd < 0) {
        f.fd = openLog(f.path);
        if (f.fd < 0) {
            std::lock_guard<std::mutex> g(gFallbackLock);
            int c = open(gConsolePath.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (c >= 0) {
                writeAll(c, line.data(), line.size());
                close(c);
            } else {
                static const char kBummer[] = "Bummer, can't print: ";
                writeAll(gStderrFd, kBummer, sizeof kBummer - 1);
                writeAll(gStderrFd, line.data(), line.size());
            }
            return LkWrite::Fallback;
        }
        struct stat st {};
        // Counting starts from the size on disk, so a log kept from an earlier run still reaches
        // its limit.
        f.written = fstat(f.fd, &st) == 0 ? static_cast<long>(st.st_size) : 0;
    }
    // Checked before the write, so the file may pass the limit by one line; a size equal to the
    // limit does not rotate yet.
    if (f.limitBytes > 0 && f.written > f.limitBytes) {
        // With files at 0 no old copy is kept and the log is emptied in place.
        if (f.files >= 1) {
            // Moves from the highest number down so that no file is overwritten before it has
            // moved. With files = 3, ".1" replaces ".2", ".0" becomes ".1", and the log itself
            // then becomes ".0".
            for (int i = f.files - 1; i > 0; --i) {
                std::string from = numbered(f.path, i - 1);
                if (access(from.c_str(), F_OK) == 0)
                    rename(from.c_str(), numbered(f.path, i).c_str());
            }
            close(f.fd);
            f.fd = -1;
            rename(f.path.c_str(), numbered(f.path, 0).c_str());
            // An open descriptor follows a renamed file, so opening the path again is what starts
            // the new log.
            f.fd = openLog(f.path);
            if (f.fd < 0)
                return LkWrite::ReopenFailed;
        } else if (ftruncate(f.fd, 0) != 0) {
            return LkWrite::WriteFailed;
        }
        f.written = 0;
    }
    f.written += static_cast<long>(line.size());
    const char* p = line.data();
    size_t n = line.size();
    while (n > 0) {
        ssize_t w = write(f.fd, p, n);
        // O_NONBLOCK can bring EAGAIN from a target such as a FIFO; it is retried like a signal.
        if (w < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (w < 0)
            return LkWrite::WriteFailed;
        p += w;
        n -= static_cast<size_t>(w);
    }
    // EINVAL means the target, a device or pipe for instance, does not support syncing, which is
    // no failure of the write.
    if (fdatasync(f.fd) != 0 && errno != EINVAL)
        return LkWrite::SyncFailed;
    return LkWrite::Ok;
}

void lk_fileClose(LkFile& f) {
    if (f.fd >= 0)
        close(f.fd);
    // The reset makes a second close harmless and lets a later write open the file again.
    f.fd = -1;
}

// ---- the error log ------------------------------------------------------------------

namespace {
std::mutex gErrLock;  // guards gErrPath and the file's append-or-restart choice
std::string gErrPath = LK_ERROR_LOG;
}  // namespace

void syslogErr_setPath(const char* path) {
    std::lock_guard<std::mutex> g(gErrLock);
    gErrPath = path ? path : LK_ERROR_LOG;
}

void syslogErr_write(const char* fmt, ...) {
    // Taken before anything else, since formatting and file calls can change errno, and both the
    // entry and the caller need the original value.
    const int saved = errno;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 511 characters is cut; the error string is added afterwards and so survives.
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::string entry = text;
    entry += "---> ";
    entry += std::strerror(saved);
    entry += '\n';
    std::lock_guard<std::mutex> g(gErrLock);
    struct stat st {};
    // O_NOFOLLOW makes the open fail when the path is a symbolic link, and the entry is then
    // dropped.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    if (stat(gErrPath.c_str(), &st) == 0 && st.st_size > 2000)
        flags |= O_TRUNC;
    else
        flags |= O_APPEND;
    int fd = open(gErrPath.c_str(), flags, 0600);
    if (fd >= 0) {
        writeAll(fd, entry.data(), entry.size());
        close(fd);
    }
    errno = saved;
}
