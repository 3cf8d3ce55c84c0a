// The jitter recorder and the select log. The RTP thread and the egress pump
// record; the main thread (DSPX requests) configures, captures and converts.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "vx_jitrec.h"
#include "vxlog.h"

namespace {

// gLock guards everything below; gState is also read without it on the record
// path's fast exit. Not the process lock: record points sit inside its sections.
std::mutex gLock;
// Written only with gLock held. A relaxed read without it is just a hint, and the record path
// tests the state again under the lock before it acts.
std::atomic<uint16_t> gState{JT_DORMANT};
std::vector<JitterRecord> gRing;  // configured records (+64 bytes of slack as the driver kept)
uint32_t gConfigured = 0;
// The slot the next record goes to, below gConfigured whenever memory is configured. Once gWraps
// is above 0 it is also the oldest record's slot.
uint32_t gWrite = 0;
uint32_t gWraps = 0;
// A start tag of 0 means no start trigger. A stop tag of 0 has no such meaning and is compared
// like any other.
uint32_t gStartTag = 0, gStartThreshold = 0, gStopTag = 0, gStopValue = 0;
std::string gPrefix = "/audio/jitter";

// The text file's title line of each tag: the tag's name in twelve columns, then
// the record's second u16 and its seven u32 words.
const char* const kTitles[JT_TAGS] = {
    "============ Coun RsizRcou TcouMode Discards Late     NullRead Skips    Resets  ",
    "RESET FIFO   Chan ReadTs   WriteTs  Depth    Target   Resets   -        -       ",
    "TOSS PACKET  Chan Kind     Seq      Ts       Discards -        -        -       ",
    "M_BIT        Chan Seq      Ts       Packets  -        -        -        -       ",
    "OPEN PORT    Chan Codec    Period   -        -        -        -        -       ",
    "CLOSE PORT   Chan Packets  Discards Late     -        -        -        -       ",
    "RESET CLOCK  Chan -        -        -        -        -        -        -       ",
    "INSERT FRAME Chan Back     ReadTs   WriteTs  Depth    -        -        -       ",
    "REMOVE FRAME Chan Depth    ReadTs   WriteTs  Over     Skips    -        -       ",
    "FLUSH  FRAME Chan From     To       WriteTs  -        -        -        -       ",
    "IN JITTER    Chan Jitter   Ts       Arrival  Target   -        -        -       ",
    "QUE UNDERRUN Chan Depth    Seq      Ts       ReadTs   WriteTs  Late     -       ",
    "OUE NORMAL   Chan Depth    Seq      Ts       ReadTs   WriteTs  Frames   -       ",
    "OUT NORMAL   Chan Depth    ReadTs   WriteTs  Type     Length   Advance  -       ",
    "OUT EMPTYSLO Chan Depth    ReadTs   WriteTs  Type     Advance  NullRead -       ",
    "OUT EMPTYFIF Chan Depth    ReadTs   WriteTs  Advance  NullRead -        -       ",
};

// The head of the .bny file, written as raw memory: 4 + 4 * 2 + 5 * 4 = 32 bytes without padding,
// in the machine's byte order. A changed field changes the file format.
struct CaptureHeader {
    uint32_t zero;
    uint16_t recordSize, records, tags, state;
    uint32_t startTag, startTag2, stopTag, stopValue, zero2;
};
static_assert(sizeof(CaptureHeader) == JT_HEADER);

// Goes on after a short write. With n = 0 it succeeds without a call, which jitterCapture relies
// on when gWrite is 0.
bool writeAll(int fd, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    while (n > 0) {
        const ssize_t w = write(fd, b, n);
        if (w <= 0)
            return false;
        b += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Whole reads of `n` bytes: n, 0 at the end, -1 on an error or a short piece.
ssize_t readAll(int fd, void* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, static_cast<uint8_t*>(p) + got, n - got);
        if (r < 0)
            return -1;
        // The end of the file is clean only on a piece's boundary. Five bytes of a record and then
        // the end give -1.
        if (r == 0)
            return got == 0 ? 0 : -1;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(n);
}

}  // namespace

// Sizes the ring and empties it, so records stopped but not yet captured are lost. Refused while
// recording; a size of 0 frees the memory.
int jitterSetMemory(uint32_t records) {
    std::lock_guard<std::mutex> g(gLock);
    if (gState.load() == JT_RECORDING) {
        vxLog(LOG_INFO, "JITTER- Can not change memory size. Recording ....\n");
        return -1;
    }
    if (records > JT_MAX_RECORDS) {
        vxLog(LOG_ERR, "JITTER- %u records is more than %u\n", records, static_cast<unsigned>(JT_MAX_RECORDS));
        return -1;
    }
    // The swap really frees the old storage, which clear() would keep, and does so before the new
    // block is allocated.
    std::vector<JitterRecord>().swap(gRing);
    gRing.resize(records ? records + 2 : 0);  // 64 bytes past the records
    gConfigured = records;
    gWrite = gWraps = 0;
    // Without memory an armed recorder could still be triggered into RECORDING with no slot to
    // write to, so it is disarmed.
    if (records == 0 && gState.load() == JT_ENABLED)
        gState = JT_DORMANT;
    vxLog(LOG_INFO, "JITTER- memory for %u records\n", records);
    return 0;
}

void jitterSetStart(uint32_t tag, uint32_t threshold) {
    std::lock_guard<std::mutex> g(gLock);
    gStartTag = tag, gStartThreshold = threshold;
}

void jitterSetStop(uint32_t tag, uint32_t value) {
    std::lock_guard<std::mutex> g(gLock);
    gStopTag = tag, gStopValue = value;
}

// Switching off gives ABORTED from whatever state and leaves the ring alone, so that jitterCapture
// can still save it. Switching on needs memory and a state of DORMANT, STOPPED or ABORTED, and
// discards what the ring held.
int jitterEnable(bool on) {
    std::lock_guard<std::mutex> g(gLock);
    if (!on) {
        gState = JT_ABORTED;
        return 0;
    }
    const uint16_t s = gState.load();
    if ((s != JT_DORMANT && s != JT_STOPPED && s != JT_ABORTED) || gConfigured == 0) {
        vxLog(LOG_INFO, "JITTER- can not enable: state %u, %u records\n", s, gConfigured);
        return -1;
    }
    gWrite = gWraps = 0;
    gState = gStartTag == 0 ? JT_RECORDING : JT_ENABLED;
    return 0;
}

JitterState jitterState() { return static_cast<JitterState>(gState.load()); }

// Tells whether the recorder is recording after this call, starting it if the event fits the
// trigger. With a threshold of 5, a value of 6 leaves it ENABLED and 5 starts it.
bool jitterStartOn(uint32_t tag, uint32_t value) {
    const uint16_t s = gState.load(std::memory_order_relaxed);
    if (s == JT_RECORDING)
        return true;
    if (s != JT_ENABLED)
        return false;
    std::lock_guard<std::mutex> g(gLock);
    // The state may have changed before the lock was taken. If another thread has started the
    // recording meanwhile, the return below is true even for a tag that does not match.
    if (gState.load() == JT_ENABLED && tag == gStartTag && value <= gStartThreshold) {
        gWrite = gWraps = 0;
        gState = JT_RECORDING;
    }
    return gState.load() == JT_RECORDING;
}

namespace {
void stopIf(uint32_t tag, uint32_t value, bool atLeast) {
    if (gState.load(std::memory_order_relaxed) != JT_RECORDING)
        return;
    std::lock_guard<std::mutex> g(gLock);
    // With a stop value of 100, an event value of 101 stops the recording only in the atLeast
    // form; the plain form needs exactly 100.
    if (gState.load() == JT_RECORDING && tag == gStopTag && (atLeast ? value >= gStopValue : value == gStopValue))
        gState = JT_STOPPED;
}
}  // namespace

void jitterStopOn(uint32_t tag, uint32_t value) { stopIf(tag, value, false); }
void jitterStopOnAtLeast(uint32_t tag, uint32_t value) { stopIf(tag, value, true); }

void jitterRecord(const JitterRecord* r) {
    if (gState.load(std::memory_order_relaxed) != JT_RECORDING || r == nullptr)
        return;
    std::lock_guard<std::mutex> g(gLock);
    // Tested again under the lock: a stop, a reset or a new memory size may have come since the
    // first test, and gRing may now be empty.
    if (gState.load() != JT_RECORDING || gConfigured == 0)
        return;
    gRing[gWrite] = *r;
    // With 4 records configured, the fifth and sixth events overwrite slots 0 and 1, leaving
    // gWrite = 2 and gWraps = 1.
    if (++gWrite == gConfigured) {
        gWrite = 0;
        ++gWraps;
    }
}

// Start, record, stop, in that order, so the event that starts a recording and the one that stops
// it are both in it. w0 is the value both triggers compare. Each step takes gLock for itself, so
// the caller must not hold it, and other threads' records may fall in between.
void jitterEvent(uint16_t tag, uint16_t channel, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4,
                 uint32_t w5, uint32_t w6) {
    const uint16_t s = gState.load(std::memory_order_relaxed);
    if (s != JT_ENABLED && s != JT_RECORDING)
        return;
    if (!jitterStartOn(tag, w0))
        return;
    const JitterRecord r{tag, channel, {w0, w1, w2, w3, w4, w5, w6}};
    jitterRecord(&r);
    jitterStopOn(tag, w0);
}

void jitterSetPath(const char* prefix) {
    std::lock_guard<std::mutex> g(gLock);
    gPrefix = prefix ? prefix : "/audio/jitter";
}

// Saves a finished recording and returns its number of records. gLock is held through the file
// writes, but record points do not wait for it: in STOPPED or ABORTED they return at their
// unlocked test. On failure the state stays as it was, so the capture can be tried again.
int jitterCapture() {
    std::lock_guard<std::mutex> g(gLock);
    const uint16_t s = gState.load();
    if (s != JT_STOPPED && s != JT_ABORTED) {
        vxLog(LOG_INFO, "JITTER- no capture: state %u\n", s);
        return -1;
    }
    const std::string path = gPrefix + ".bny";
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd < 0) {
        vxLog(LOG_ERR, "jtFILE-  create file failed /n/r");
        return -1;
    }
    vxLog(LOG_INFO, "jtFILE- Capture Begin..\n");
    const CaptureHeader h{0,         JT_RECORD,  static_cast<uint16_t>(gConfigured), JT_TAGS, s, gStartTag,
                          gStartTag, gStopTag, gStopValue, 0};
    bool ok = writeAll(fd, &h, sizeof h);
    int lines = 0;
    // A wrapped ring is written in two pieces to put the oldest record first. With 4 slots and
    // gWrite = 2, slots 2 and 3 (events 3 and 4) go before slots 0 and 1 (events 5 and 6).
    if (ok && gWraps > 0) {
        ok = writeAll(fd, gRing.data() + gWrite, (gConfigured - gWrite) * sizeof(JitterRecord));
        lines += static_cast<int>(gConfigured - gWrite);
    }
    if (ok) {
        ok = writeAll(fd, gRing.data(), gWrite * sizeof(JitterRecord));
        lines += static_cast<int>(gWrite);
    }
    close(fd);
    if (!ok) {
        vxLog(LOG_ERR, "jtFILE-  write failed %s\n", path.c_str());
        return -1;
    }
    vxLog(LOG_INFO, " jtFILE- Capture Done %d lines\n", lines);
    // DORMANT lets jitterConvert run and refuses a second capture. The ring stays allocated, so
    // the recorder can be enabled again without setting its memory.
    gState = JT_DORMANT;
    return lines;
}

// Turns the .bny file into text and returns the number of records listed, or -1. It works from the
// file, not from the ring, so gLock is needed only for the state and the two paths.
int jitterConvert() {
    std::string in, out;
    {
        std::lock_guard<std::mutex> g(gLock);
        if (gState.load() != JT_DORMANT) {
            vxLog(LOG_INFO, "JITTER- no conversion: state %u\n", gState.load());
            return -1;
        }
        in = gPrefix + ".bny";
        out = gPrefix + ".txt";
    }
    const int fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        vxLog(LOG_ERR, "jtREADER-  open file <%s> failed \n", in.c_str());
        return -1;
    }
    // Opened after the input, so a missing capture file leaves an earlier text file untouched.
    FILE* f = fopen(out.c_str(), "we");
    if (f == nullptr) {
        vxLog(LOG_ERR, "jtFILE-  create file <%s> failed \n", out.c_str());
        close(fd);
        return -1;
    }
    vxLog(LOG_INFO, "jtREADER- Convert begin..\n");
    int lines = 0;
    CaptureHeader h;
    // Read to get past the header; its fields are not used. An empty file gives 0 lines, not an
    // error.
    ssize_t got = readAll(fd, &h, sizeof h);
    // No tag equals -1, so the first record gets its title line.
    int last = -1;
    while (got > 0) {
        JitterRecord r;
        got = readAll(fd, &r, sizeof r);
        if (got <= 0)
            break;
        // Keeps the index into kTitles in range. got is still positive here, so the result is the
        // count of the lines already written, not -1.
        if (r.tag >= JT_TAGS) {
            vxLog(LOG_ERR, "jtREADER- *** Illegal Tag *** %u \n", r.tag);
            break;
        }
        if (r.tag != last)
            fprintf(f, "%s\n", kTitles[r.tag]);
        last = r.tag;
        // The twelve blanks stand under the title's name column, so the values line up with their
        // headings.
        fprintf(f, "%12s %04x %08x %08x %08x %08x %08x %08x %08x\n", "", r.channel, r.w[0], r.w[1], r.w[2], r.w[3],
                r.w[4], r.w[5], r.w[6]);
        ++lines;
    }
    if (got < 0)
        vxLog(LOG_ERR, "jtREADER- Read error %u***\n", static_cast<unsigned>(lines));
    close(fd);
    // fclose writes out what is still buffered, so a full disk may show only here; the result is
    // then -1.
    const bool ok = fclose(f) == 0;
    vxLog(LOG_INFO, "jtREADER Done %d lines\n", lines);
    return got < 0 || !ok ? -1 : lines;
}

// Back to the initial state from any other, even RECORDING, with the memory freed and the triggers
// and path at their defaults. Files already written stay.
void jitterReset() {
    std::lock_guard<std::mutex> g(gLock);
    gState = JT_DORMANT;
    std::vector<JitterRecord>().swap(gRing);
    gConfigured = gWrite = gWraps = 0;
    gStartTag = gStartThreshold = gStopTag = gStopValue = 0;
    gPrefix = "/audio/jitter";
}

// ---- select log: the RTP thread adds, the main thread prints; gSelectLock guards both.
namespace {
std::mutex gSelectLock;
uint32_t gSelect[SELECT_LOG_WORDS];
uint32_t gSelectPos = 0;
// Words added since selectLogInit; it goes on counting when the position wraps.
uint32_t gSelectCount = 0;
}  // namespace

void selectLogInit() {
    std::lock_guard<std::mutex> g(gSelectLock);
    memset(gSelect, 0, sizeof gSelect);
    gSelectPos = gSelectCount = 0;
}

void selectLogAdd(uint32_t word) {
    std::lock_guard<std::mutex> g(gSelectLock);
    gSelect[gSelectPos] = word;
    gSelectPos = (gSelectPos + 1) % SELECT_LOG_WORDS;
    // The marker takes the oldest word's place once the ring is full, so at most SELECT_LOG_WORDS
    // - 1 words are kept.
    gSelect[gSelectPos] = SELECT_LOG_MARK;  // where the next word goes
    ++gSelectCount;
}

// Prints from a copy, so that selectLogAdd does not wait while the lines are logged. The order is
// by slot, not by age: after a wrap the newest word is the one before the marker.
void selectLogPrint() {
    uint32_t w[SELECT_LOG_WORDS];
    uint32_t count;
    {
        std::lock_guard<std::mutex> g(gSelectLock);
        memcpy(w, gSelect, sizeof w);
        count = gSelectCount;
    }
    vxLog(LOG_INFO, "select log start\n");
    // The extra 8 make the line with the marker come out whole. Two words give n = 10 and one
    // line; eight words give n = 16 and a second line that begins with the marker.
    const uint32_t n = count + 8 < SELECT_LOG_WORDS ? count + 8 : SELECT_LOG_WORDS;
    for (uint32_t i = 0; i + 8 <= n; i += 8)
        vxLog(LOG_INFO, "%X- %lx %lx %lx %lx %lx %lx %lx %lx\n", i, static_cast<unsigned long>(w[i]),
              static_cast<unsigned long>(w[i + 1]), static_cast<unsigned long>(w[i + 2]),
              static_cast<unsigned long>(w[i + 3]), static_cast<unsigned long>(w[i + 4]),
              static_cast<unsigned long>(w[i + 5]), static_cast<unsigned long>(w[i + 6]),
              static_cast<unsigned long>(w[i + 7]));
    vxLog(LOG_INFO, "\n");
}
