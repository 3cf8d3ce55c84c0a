// The SRST state cache: storing answers, answering from them, and the file.
#include "srst.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Stops at the first NUL, so bytes after it never count, and n bounds the read for a field filled
// to its end without a NUL.
bool textEq(const char* a, const char* b, size_t n) { return strncmp(a, b, n) == 0; }

// Copies a decoded text (NUL-terminated, possibly longer) into a fixed wire field.
template <size_t N>
void putText(char (&dst)[N], const char* src) {
    // Clearing first leaves no old bytes behind the text, which goes to the file and the wire as
    // it stands. A text of N or more characters fills the field and has no NUL, so readers must
    // bound it by the field size.
    memset(dst, 0, N);
    memcpy(dst, src, strnlen(src, N));
}

// Only definitions in use are compared: up to the larger of count and total, capped at the array.
// With count and total 6, a difference in the seventh definition is ignored.
bool sameTemplate(const SrstButtonTemplateMsg& a, const SrstButtonTemplateMsg& b) {
    if (a.offset != b.offset || a.count != b.count || a.total != b.total)
        return false;
    uint32_t n = a.total > a.count ? a.total : a.count;
    if (n > kSccpButtonDefs)
        n = kSccpButtonDefs;
    for (uint32_t i = 0; i < n; ++i)
        if (a.defs[i].instance != b.defs[i].instance || a.defs[i].type != b.defs[i].type)
            return false;
    return true;
}

// The line number takes part, so the first state stored for a line always differs from its zeroed
// slot, even when its texts are empty.
bool sameLine(const SrstLineStateMsg& a, const SrstLineStateMsg& b) {
    return a.line == b.line && a.displayOptions == b.displayOptions &&
           textEq(a.dirNumber, b.dirNumber, sizeof a.dirNumber) &&
           textEq(a.fqName, b.fqName, sizeof a.fqName) && textEq(a.label, b.label, sizeof a.label);
}

// What a store compares: the line word is the index itself.
bool sameForwardStored(const SrstForwardStateMsg& a, const SrstForwardStateMsg& b) {
    // Since line is left out, a first answer with no forwarding and empty numbers equals the
    // zeroed slot and counts as unchanged. srstAnswer fills in id and line itself, so the peer
    // gets the same reply either way.
    return a.active == b.active && a.allActive == b.allActive && a.busyActive == b.busyActive &&
           a.noAnswerActive == b.noAnswerActive &&
           textEq(a.allNumber, b.allNumber, sizeof a.allNumber) &&
           textEq(a.busyNumber, b.busyNumber, sizeof a.busyNumber) &&
           textEq(a.noAnswerNumber, b.noAnswerNumber, sizeof a.noAnswerNumber);
}

// What a save compares: the forward details count only while forwarding is active.
bool sameForwardSaved(const SrstForwardStateMsg& a, const SrstForwardStateMsg& b) {
    if (a.active != b.active || a.line != b.line)
        return false;
    // Two inactive states are equal even if one holds the number 100 and the other 200, so such a
    // change alone causes no write.
    if (a.active == 0)
        return true;
    return sameForwardStored(a, b);
}

bool sameSpeedDial(const SrstSpeedDialMsg& a, const SrstSpeedDialMsg& b) {
    return textEq(a.dirNumber, b.dirNumber, sizeof a.dirNumber) &&
           textEq(a.name, b.name, sizeof a.name);
}

// Decides whether a save has anything to write. The server list and the presence word are not
// compared; they reach the file when another difference causes the write.
bool sameRecord(const SrstRecord& a, const SrstRecord& b) {
    if (!sameTemplate(a.buttonTemplate, b.buttonTemplate))
        return false;
    for (uint32_t i = 0; i < kSrstEntries; ++i) {
        if (!sameLine(a.lines[i], b.lines[i]) || !sameForwardSaved(a.forwards[i], b.forwards[i]) ||
            a.speedDials[i].number != b.speedDials[i].number ||
            !sameSpeedDial(a.speedDials[i], b.speedDials[i]))
            return false;
    }
    return true;
}

// The attribute has the compiler check the arguments against the format. It sits on a separate
// declaration because GCC does not accept it in this place on a definition.
void why(char* out, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void why(char* out, size_t size, const char* fmt, ...) {
    // A caller that does not want the reason may pass no buffer.
    if (!out || size == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(out, size, fmt, ap);
    va_end(ap);
}

// write may take only part of the data, so the loop goes on from where it stopped. An interrupted
// call is repeated; a result of 0 counts as failure, which keeps the loop from running forever.
bool writeAll(int fd, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const ssize_t n = write(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The folder of a path, for the fsync that makes a rename last.
void folderOf(const char* path, char* out, size_t size) {
    // "/etc/srststate.dat" gives "/etc", "/x" gives "/", and a bare name gives ".".
    const char* slash = strrchr(path, '/');
    if (!slash)
        snprintf(out, size, ".");
    else if (slash == path)
        snprintf(out, size, "/");
    else
        snprintf(out, size, "%.*s", static_cast<int>(slash - path), path);
}

// Writes the record beside the file and renames it over, so the file is always either the old
// record or the new one, never a part.
int writeRecord(SrstCache& c, const SrstRecord& rec) {
    const char* path = srstPath(c);
    char temp[300];
    // snprintf returns the length it needed, so a result of 300 or more means the name was cut and
    // would point at another file.
    if (snprintf(temp, sizeof temp, "%s.new", path) >= static_cast<int>(sizeof temp))
        return -1;
    unlink(temp);   // a save cut short earlier
    // O_EXCL fails if the name still exists, which is why the leftover is removed first. The new
    // file lies in the same folder because rename works only within one file system.
    const int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        sccp_log(LOG_ERR, "srststate: cannot create %s: %s\n", temp, strerror(errno));
        return -1;
    }
    // The data must reach the disk before the rename. Otherwise a power cut could leave the new
    // name on a file whose contents never arrived.
    bool ok = writeAll(fd, &rec, sizeof rec) && fsync(fd) == 0;
    // close may overwrite errno before the message is logged.
    const int savedErrno = errno;
    if (close(fd) != 0)
        ok = false;
    if (!ok) {
        sccp_log(LOG_ERR, "srststate: cannot write %s: %s\n", temp, strerror(savedErrno));
        unlink(temp);
        return -1;
    }
    // The new file is left in place here, as after a crash; the unlink of the next save removes
    // it.
    if (c.beforeRename && c.beforeRename(temp) != 0)
        return -1;
    if (rename(temp, path) != 0) {
        sccp_log(LOG_ERR, "srststate: cannot replace %s: %s\n", path, strerror(errno));
        unlink(temp);
        return -1;
    }
    char folder[300];
    folderOf(path, folder, sizeof folder);
    // The record is already in place by now, so a folder that cannot be opened or synced does not
    // fail the save.
    const int dfd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

// Starts with an empty path, so it uses kSrstStatePath, and with allocated false, so a save before
// the first load writes nothing.
SrstCache gCache;

}  // namespace

const char* srstPath(const SrstCache& c) { return c.path[0] ? c.path : kSrstStatePath; }

void srstDefaultTemplate(SrstButtonTemplateMsg& t) {
    memset(&t, 0, sizeof t);
    t.id = SCCP_BUTTON_TEMPLATE;
    t.offset = 0;
    t.count = 6;
    t.total = 6;
    const SccpButtonDef first[6] = {{1, 9}, {2, 9}, {1, 2}, {2, 2}, {3, 2}, {4, 2}};
    for (uint32_t i = 0; i < kSccpButtonDefs; ++i)
        t.defs[i] = i < 6 ? first[i] : SccpButtonDef{0, 255};
}

// Checks a private copy and writes out only when everything has passed, so a refused image leaves
// the caller's record as it was. The length comes first because the copy reads a whole record.
int srstCheckImage(const uint8_t* data, size_t length, SrstRecord& out, char* whyText,
                   size_t whySize) {
    if (length != sizeof(SrstRecord)) {
        why(whyText, whySize, "holds %zu bytes, not one record of %zu", length,
            sizeof(SrstRecord));
        return -1;
    }
    SrstRecord r;
    memcpy(&r, data, sizeof r);
    if (r.unused0 != 0) {
        why(whyText, whySize, "unknown record version %u", r.unused0);
        return -1;
    }
    // The known flags are bits 0 to 11, the highest being speed dial 9 (2 + 9). A word with 0x1000
    // set is refused.
    if ((r.present & ~kSrstKnownFlags) != 0) {
        why(whyText, whySize, "unknown presence flags %#x", r.present);
        return -1;
    }
    const SrstButtonTemplateMsg& t = r.buttonTemplate;
    // An id of 0 marks a template that was never stored. That is allowed here, but not together
    // with the presence flag, which the next check covers.
    if (t.id != 0 && t.id != SCCP_BUTTON_TEMPLATE) {
        why(whyText, whySize, "button template has id %#x", t.id);
        return -1;
    }
    if ((r.present & SRST_HAS_TEMPLATE) && t.id != SCCP_BUTTON_TEMPLATE) {
        why(whyText, whySize, "button template flagged but missing");
        return -1;
    }
    if (t.count > kSccpButtonDefs) {
        why(whyText, whySize, "button template count %u above %u", t.count, kSccpButtonDefs);
        return -1;
    }
    for (uint32_t i = 0; i < kSrstEntries; ++i) {
        const uint32_t n = i + 1;
        const SrstLineStateMsg& l = r.lines[i];
        if ((l.id != 0 && l.id != SCCP_LINE_STAT) || (l.id != 0 && l.line != n)) {
            why(whyText, whySize, "line state %u has id %#x line %u", n, l.id, l.line);
            return -1;
        }
        const SrstForwardStateMsg& f = r.forwards[i];
        if ((f.id != 0 && f.id != SCCP_FORWARD_STAT) || (f.id != 0 && f.line != n)) {
            why(whyText, whySize, "forward state %u has id %#x line %u", n, f.id, f.line);
            return -1;
        }
        const SrstSpeedDialMsg& s = r.speedDials[i];
        if ((s.id != 0 && s.id != SCCP_SPEEDDIAL_STAT) || (s.id != 0 && s.number != n)) {
            why(whyText, whySize, "speed dial %u has id %#x number %u", n, s.id, s.number);
            return -1;
        }
    }
    const SrstServerListMsg& sl = r.servers;
    if (sl.id != 0 && sl.id != SCCP_SERVER_RES) {
        why(whyText, whySize, "server list has id %#x", sl.id);
        return -1;
    }
    for (uint32_t i = 0; i < kSrstServers; ++i) {
        // The names are used as C strings, so each needs a NUL within its 48 bytes, leaving at
        // most 47 characters. This holds even when the list has id 0; zeroed names pass.
        if (memchr(sl.names[i], 0, sizeof sl.names[i]) == nullptr) {
            why(whyText, whySize, "server name %u has no end", i);
            return -1;
        }
        // The port takes a 32-bit word in the record but is a 16-bit number.
        if (sl.ports[i] > 0xFFFF) {
            why(whyText, whySize, "server port %u is %u", i, sl.ports[i]);
            return -1;
        }
    }
    out = r;
    return 0;
}

// Both copies are cleared before the file is touched, so each early return leaves an empty, usable
// cache. Changes not yet saved are lost.
int srstLoad(SrstCache& c) {
    std::lock_guard<std::mutex> g(c.lock);
    memset(&c.current, 0, sizeof c.current);
    memset(&c.saved, 0, sizeof c.saved);
    c.allocated = true;
    c.modified = false;
    const char* path = srstPath(c);
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; the file type
    // check then refuses it. O_NOFOLLOW makes a symbolic link fail the open.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Having no file yet is a normal start, so it is not logged.
        if (errno == ENOENT)
            return SRST_LOAD_MISSING;
        sccp_log(LOG_ERR, "srststate: cannot open %s: %s: starting empty\n", path,
                 strerror(errno));
        return SRST_LOAD_REFUSED;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        sccp_log(LOG_ERR, "srststate: %s is not a regular file: starting empty\n", path);
        close(fd);
        return SRST_LOAD_REFUSED;
    }
    // One byte more than a record, so a longer file shows as such.
    uint8_t buf[sizeof(SrstRecord) + 1];
    size_t got = 0;
    // read may return less than asked, so it is repeated until end of file or a full buffer. A
    // read error also ends the loop, and the short count is then refused by srstCheckImage.
    while (got < sizeof buf) {
        const ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    SrstRecord r;
    char reason[120];
    if (srstCheckImage(buf, got, r, reason, sizeof reason) != 0) {
        sccp_log(LOG_ERR, "srststate: %s %s: starting empty\n", path, reason);
        return SRST_LOAD_REFUSED;
    }
    // Both copies start out equal, so the next save compares against what the file holds.
    c.saved = r;
    c.current = r;
    return SRST_LOAD_OK;
}

// The lock is held through the write and its fsync, so stores and answers wait for a running save.
int srstSave(SrstCache& c) {
    std::lock_guard<std::mutex> g(c.lock);
    if (!c.allocated || !c.modified)
        return 0;
    // A value changed and then changed back sets modified but leaves nothing to write. The flag
    // stays set, and the next save compares again.
    if (sameRecord(c.current, c.saved))
        return 0;
    if (writeRecord(c, c.current) != 0)
        return -1;   // modified stays set: the next save tries again
    c.saved = c.current;
    c.modified = false;
    return 1;
}

// Each state is built in a zeroed entry and compared with its slot before it replaces it, so a
// repeated answer does not mark the cache as modified. The switch uses v1Id, which brings both
// versions of an answer to the same case.
int srstStoreAnswer(SrstCache& c, const SccpRxMsg& m) {
    std::lock_guard<std::mutex> g(c.lock);
    switch (m.v1Id) {
    case SCCP_FORWARD_STAT: {
        const SccpForwardStatRec& r = m.u.forwardStat;
        if (r.lineNumber < 1 || r.lineNumber > kSrstEntries)
            return 2;
        SrstForwardStateMsg e{};
        e.id = SCCP_FORWARD_STAT;
        e.active = r.active;
        e.line = r.lineNumber;
        e.allActive = r.fwdAllActive;
        putText(e.allNumber, r.fwdAllNumber);
        e.busyActive = r.fwdBusyActive;
        putText(e.busyNumber, r.fwdBusyNumber);
        e.noAnswerActive = r.fwdNoAnswerActive;
        putText(e.noAnswerNumber, r.fwdNoAnswerNumber);
        SrstForwardStateMsg& slot = c.current.forwards[r.lineNumber - 1];
        if (sameForwardStored(slot, e))
            return 2;
        slot = e;
        c.current.present |= SRST_HAS_FORWARDS;
        break;
    }
    case SCCP_SPEEDDIAL_STAT: {
        const SccpSpeedDialStatRec& r = m.u.speedDialStat;
        if (r.number < 1 || r.number > kSrstEntries)
            return 2;
        SrstSpeedDialMsg e{};
        e.id = SCCP_SPEEDDIAL_STAT;
        e.number = r.number;
        putText(e.dirNumber, r.dirNumber);
        putText(e.name, r.displayName);
        SrstSpeedDialMsg& slot = c.current.speedDials[r.number - 1];
        // The number is not compared, so a first answer with empty texts equals the zeroed slot
        // and sets no presence bit.
        if (sameSpeedDial(slot, e))
            return 2;
        slot = e;
        // Each speed dial has its own bit, number 3 setting bit 5. Lines and forwards have one bit
        // for the whole array.
        c.current.present |= srstSpeedDialBit(r.number);
        break;
    }
    case SCCP_LINE_STAT: {
        const SccpLineStatRec& r = m.u.lineStat;
        if (r.lineNumber < 1 || r.lineNumber > kSrstEntries)
            return 2;
        SrstLineStateMsg e{};
        e.id = SCCP_LINE_STAT;
        e.line = r.lineNumber;
        putText(e.dirNumber, r.dirNumber);
        putText(e.fqName, r.fqName);
        putText(e.label, r.label);
        e.displayOptions = r.displayOptions;
        SrstLineStateMsg& slot = c.current.lines[r.lineNumber - 1];
        if (sameLine(slot, e))
            return 2;
        slot = e;
        c.current.present |= SRST_HAS_LINES;
        break;
    }
    case SCCP_BUTTON_TEMPLATE: {
        // A template is stored without a comparison and marks the cache modified every time;
        // sameRecord then keeps an equal one from being written again.
        const SccpButtonTemplateRec& r = m.u.buttonTemplate;
        SrstButtonTemplateMsg& t = c.current.buttonTemplate;
        t.id = SCCP_BUTTON_TEMPLATE;
        t.offset = r.offset;
        // srstCheckImage refuses a larger count, so an uncapped one would make the saved file
        // unreadable at the next start.
        t.count = r.count > kSccpButtonDefs ? kSccpButtonDefs : r.count;
        t.total = r.total;
        memcpy(t.defs, r.defs, sizeof t.defs);
        c.current.present |= SRST_HAS_TEMPLATE;
        break;
    }
    default:
        // Returning here skips the modified flag, since nothing was stored.
        return 1;
    }
    c.modified = true;
    return 0;
}

// The index counts from 0 and the number in the reply from 1. An index past the table still gets a
// reply: index 12 yields an empty state for number 13. Each reply is copied under the lock and
// sent after its release, so a slow connection does not hold up stores.
int srstAnswer(SrstCache& c, SccpLink& link, uint32_t requestId, int index) {
    if (index < 0)
        return 0;
    const uint32_t n = static_cast<uint32_t>(index) + 1;
    const bool inRange = index < static_cast<int>(kSrstEntries);
    const size_t i = static_cast<size_t>(index);
    switch (requestId) {
    case SCCP_FORWARD_STAT_REQ: {
        sccp_log(LOG_INFO, "FwdStatReq %d\n", index + 1);
        SrstForwardStateMsg a{};
        {
            std::lock_guard<std::mutex> g(c.lock);
            if (inRange && (c.current.present & SRST_HAS_FORWARDS))
                a = c.current.forwards[i];
        }
        // The copy may be all zero, when nothing is stored or the slot is empty, so id and line
        // are set afterwards.
        a.id = SCCP_FORWARD_STAT;
        a.line = n;
        const int sent = SccpSendMessage(link, &a, sizeof a, 0);
        sccp_log(LOG_INFO, "FwdStatReq Responded\n");
        return sent;
    }
    case SCCP_SPEEDDIAL_STAT_REQ: {
        sccp_log(LOG_INFO, "SpeedDialReq %d\n", index + 1);
        SrstSpeedDialMsg a{};
        {
            std::lock_guard<std::mutex> g(c.lock);
            // inRange must be tested first: it keeps large numbers out of the shift in
            // srstSpeedDialBit, which is undefined from 32 bits on.
            if (inRange && (c.current.present & srstSpeedDialBit(n)))
                a = c.current.speedDials[i];
        }
        a.id = SCCP_SPEEDDIAL_STAT;
        a.number = n;
        const int sent = SccpSendMessage(link, &a, sizeof a, 0);
        sccp_log(LOG_INFO, "SpeedDialReq %d Responded\n", index + 1);
        return sent;
    }
    case SCCP_LINE_STAT_REQ: {
        sccp_log(LOG_INFO, "LineStatReq %d\n", index + 1);
        SrstLineStateMsg a{};
        {
            std::lock_guard<std::mutex> g(c.lock);
            if (inRange && (c.current.present & SRST_HAS_LINES))
                a = c.current.lines[i];
        }
        a.id = SCCP_LINE_STAT;
        a.line = n;
        const int sent = SccpSendMessage(link, &a, sizeof a, 0);
        sccp_log(LOG_INFO, "LineStatReq %d Responded\n", index + 1);
        return sent;
    }
    case SCCP_BUTTON_TEMPLATE_REQ: {
        sccp_log(LOG_INFO, "ButtonTemplate Resquest\n");
        SrstButtonTemplateMsg a;
        bool stored;
        {
            std::lock_guard<std::mutex> g(c.lock);
            stored = (c.current.present & SRST_HAS_TEMPLATE) != 0;
            if (stored)
                a = c.current.buttonTemplate;
        }
        if (!stored)
            srstDefaultTemplate(a);
        a.id = SCCP_BUTTON_TEMPLATE;
        const int sent = SccpSendMessage(link, &a, sizeof a, 0);
        sccp_log(LOG_INFO, "ButtonTemplate Responded\n");
        return sent;
    }
    case SCCP_SERVER_REQ: {
        sccp_log(LOG_INFO, "ServerReq\n");
        SrstServerListMsg a;
        {
            std::lock_guard<std::mutex> g(c.lock);
            // Without a stored list nothing is sent, unlike the other requests, which get an empty
            // or default reply.
            if (!(c.current.present & SRST_HAS_SERVERS))
                return 0;
            a = c.current.servers;
        }
        a.id = SCCP_SERVER_RES;
        const int sent = SccpSendMessage(link, &a, sizeof a, 0);
        sccp_log(LOG_INFO, "SeverReq Responded\n");
        return sent;
    }
    default:
        return 0;
    }
}

void srstSetServerList(SrstCache& c, const char* const names[], const uint32_t addresses[],
                       const uint16_t ports[], int count) {
    std::lock_guard<std::mutex> g(c.lock);
    SrstServerListMsg& s = c.current.servers;
    // A count of -3 is taken as 0 and one of 7 as 5.
    const uint32_t given =
        count < 0 ? 0 : (static_cast<uint32_t>(count) > kSrstServers ? kSrstServers
                                                                      : static_cast<uint32_t>(count));
    for (uint32_t i = 0; i < given; ++i) {
        const uint32_t addr = addresses ? addresses[i] : 0;
        // With no address given and none stored, the slot keeps the name and port it has. An
        // address of 0 over a stored one goes on and replaces the whole entry.
        if (addr == 0 && s.addresses[i] == 0)
            continue;
        memset(s.names[i], 0, sizeof s.names[i]);
        // Cuts a long name to 47 characters and its NUL, the form srstCheckImage asks for when the
        // file is loaded.
        if (names && names[i])
            snprintf(s.names[i], sizeof s.names[i], "%s", names[i]);
        s.ports[i] = ports ? ports[i] : 0;
        s.addresses[i] = htonl(addr);
        sccp_log(LOG_INFO, "SRST:CM[%u]%s,%x:%u\n", i, s.names[i], addr, s.ports[i]);
    }
    // Clears the slots past the given ones, so a shorter list leaves no servers of an earlier one.
    for (uint32_t i = given; i < kSrstServers; ++i) {
        memset(s.names[i], 0, sizeof s.names[i]);
        s.ports[i] = 0;
        s.addresses[i] = 0;
    }
    // Id and flag are set even for a count of 0, after which a server request is answered with an
    // empty list.
    s.id = SCCP_SERVER_RES;
    c.current.present |= SRST_HAS_SERVERS;
}

// ---- The process's cache ----------------------------------------------------------------------

SrstCache& SK_SrstCache() { return gCache; }

// The load result is dropped: a missing or refused file only means an empty cache, and the start
// goes on.
int SK_LoadSrstState() {
    srstLoad(gCache);
    return 0;
}

// A failed write is not reported to the caller; modified stays set, so a later call tries again.
void SK_SrstCacheSave() { srstSave(gCache); }

int SK_StoreSrstAnswer(const SccpRxMsg& msg) { return srstStoreAnswer(gCache, msg); }

void SK_AnswerFromSrstCache(SccpLink& link, uint32_t requestId, int index) {
    srstAnswer(gCache, link, requestId, index);
}

void SK_SrstCacheSetServerList(const char* const names[], const uint32_t addresses[],
                               const uint16_t ports[], int count) {
    srstSetServerList(gCache, names, addresses, ports, count);
}
