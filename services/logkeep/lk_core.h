// logkeep's core: options, message intake, line formats, the local writer
// with its rotation, the remote datagram, the shared-memory ring and the
// error log that logkeep, kmsgpump and logwarden share. The daemon's loop
// (logkeep.cpp) only feeds it; tests drive it directly.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>

// ---- options ------------------------------------------------------------------------

struct LkOptions {
    int markMinutes = 0;                    // parsed, then always 0
    std::string path = "/var/log/messages"; // -O
    long rotateKb = 200;                    // -s; 0 disables rotation
    bool shortLines = false;                // -S
    int files = 1;                          // -b, at most 99
    bool remote = false;                    // -R
    std::string remoteHost;
    int remotePort = 514;
    bool local = true;                      // off with -R unless -L
    bool ring = false;                      // -C
    int ringKb = 16;
};

// Parses argv (getopt "m:nO:s:Sb:R:LC::"). 0, or -1 with err set for an
// unknown option or a value that is not a number in range.
int lk_parseOptions(int argc, char* const* argv, LkOptions& out, std::string& err);

// ---- intake -------------------------------------------------------------------------

constexpr size_t kLkRecvMax = 1024;   // bytes of one receive
constexpr size_t kLkMsgMax = 1023;    // characters kept of one message
constexpr int kLkDefaultPri = 13;     // user.notice

// One message of a datagram: its priority and its cleaned text.
struct LkMessage {
    int pri = kLkDefaultPri;
    std::string text;
};

// Splits received bytes at their NULs and cleans each message: the leading
// "<N>" gives the priority (N of 1,024 and more, or none, give 13); a
// newline becomes a blank, another control byte c becomes "^" and c ^ 0x40;
// at most 1,023 characters are kept. Empty pieces are skipped. Calls
// fn(msg, ctx) for each; returns how many.
using LkMessageFn = void (*)(const LkMessage& msg, void* ctx);
int lk_intake(const char* buf, size_t n, LkMessageFn fn, void* ctx);

// The text without a leading syslog time stamp ("Mmm dd hh:mm:ss "), as
// logged; the text itself when it has none.
const char* lk_stripStamp(const char* text);

// ---- line formats -------------------------------------------------------------------

// "user.notice", or "<N>" when the facility or the priority has no name.
std::string lk_facPri(int pri);
// "%Y-%m-%d %H:%M:%S:%04ld": local time, then the milliseconds.
std::string lk_stamp(const timeval& tv);
// The handset's clock, or the system's while the handset's is unset.
timeval lk_now();
// The system's host name, cut at its first ".".
std::string lk_hostName();

std::string lk_localLine(const std::string& stamp, const std::string& host, int pri,
                         const char* text, bool shortLine);
// "<N> DEVICE-text" ("<N> text" without a device name), at most 1,024 characters.
std::string lk_remoteDatagram(int pri, const std::string& device, const char* text);
// "QDN" and the WLAN MAC as the platform library writes it ("" when it cannot).
std::string lk_deviceName();

// ---- the local writer ---------------------------------------------------------------

// Where lines go when the log file cannot be opened. Tests point both at
// their own files; nullptr restores "/dev/console" and standard error.
void lk_setFallbacks(const char* consolePath, int stderrFd);

struct LkFile {
    std::string path;
    long limitBytes = 200 * 1024;  // 0: no rotation
    int files = 1;
    int fd = -1;
    long written = 0;
};

enum class LkWrite {
    Ok,
    Fallback,    // the file could not be opened: the line went to the console or stderr
    WriteFailed, // fatal: "write()"
    SyncFailed,  // fatal: "fdatasync()"
    ReopenFailed // fatal: "device_open(%s)"
};

// Writes one formatted line (cut at 1,024 bytes), rotating first when the
// written size exceeds the limit.
LkWrite lk_fileWrite(LkFile& f, const std::string& line);
void lk_fileClose(LkFile& f);

// ---- the ring -----------------------------------------------------------------------

// The segment: i32 size (segment size - 16), i32 head, i32 tail, then the
// data area of `size` bytes holding NUL-terminated messages.
struct LkRingHeader {
    int32_t size;
    int32_t head;
    int32_t tail;
};
static_assert(sizeof(LkRingHeader) == 12);
constexpr uint32_t kLkRingKey = 0x414E4547u;

// Sets up a ring in memory of segBytes (>= 32); the data area follows the header.
void lk_ringInit(void* seg, size_t segBytes);
// Appends msg (cut at 1,023 characters) with its NUL, wrapping at the end of
// the data area; the head moves past every message the new one overwrites.
// 0, 1 when the head could not be repaired (the ring was reset and the
// message written from the start).
int lk_ringAppend(void* seg, const char* msg);
// The messages from head to tail, oldest first, for tests and readers.
std::string lk_ringDump(const void* seg, char sep = '\n');

// Attaches the System V ring of ringKb (created 0600 when missing, with its
// two semaphores). 0, or -1 with the failing call's name in *what.
struct LkShmRing {
    int shmId = -1;
    int semId = -1;
    void* seg = nullptr;
};
int lk_ringAttach(LkShmRing& r, int ringKb, uint32_t key, const char** what);
// The locked append: waits for both semaphores to be 0, raises 1, appends,
// lowers 1. 0, or -1 with "semop[SMwdn]" or "semop[SMwup]" in *what.
int lk_ringWrite(LkShmRing& r, const char* msg, const char** what);
// Detaches and removes the segment and the semaphores.
void lk_ringRemove(LkShmRing& r);

// ---- the error log ------------------------------------------------------------------

#define LK_ERROR_LOG "/etc/preserve/syslog_errors"
// Appends "TEXT---> <strerror(errno)>\n", starting the file afresh when it
// holds more than 2,000 bytes. errno is left as it was.
void syslogErr_write(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Tests point the error log elsewhere; nullptr restores the default.
void syslogErr_setPath(const char* path);
