/*
 * Implements the Stcp and Sf port calls in memory, so the engine's AllegroConnectionTask can run
 * without sockets or a disk. A test connects a session, feeds it bytes and calls run, which steps
 * each woken connection until no wake is left. Replies collect in the session, file writes in a
 * map and an event list. A connection has to be listening through StcpOpenPassive before connect
 * can claim it. The mutex covers just the wake set; records, slots, sessions and files are used
 * without a lock.
 */
#include "fake_port.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

namespace fake {

namespace {

// State of one connection; session indexes gSessions and is -1 while no client is attached.
struct Record {
    bool waiting = false;
    int session = -1;
    uint16_t localPort = 80;
    bool recvPending = false;
    bool recvDone = false;
    char buf[512] = {};
    uint16_t len = 0;
    RpErrorCode recvErr = 0;
    RpErrorCode sendErr = 0;
    bool closed = false;
};

// The one file a connection has open; name is the key into gFiles, looked up again at each read or
// write.
struct Slot {
    bool open = false;
    bool writing = false;
    std::string name;
    size_t pos = 0;
    uint32_t lastRead = 0;
    int lastResult = 0;
    uint32_t lastWritten = 0;
};

Record gRec[kRpConnections];
Slot gSlot[kRpConnections];
// Sessions stay here until reset, even after a disconnect, so a test can still inspect them by
// index; the pointers keep references valid when the vector grows.
std::vector<std::unique_ptr<Session>> gSessions;
std::map<std::string, File> gFiles;
std::vector<std::string> gEvents;
bool gDiscard = false;

std::mutex gWakeMutex;               // guards gWoken
std::condition_variable gWakeCv;
// Being a set, it merges repeated wakes of one connection into a single step.
std::set<int> gWoken;

void wake(int c) {
    {
        std::lock_guard<std::mutex> lock(gWakeMutex);
        gWoken.insert(c);
    }
    gWakeCv.notify_all();
}

// Completes an outstanding receive if there is something to report. Both StcpReceive and the
// client side call it, so data may arrive before or after the receive is posted.
void deliver(int c) {
    Record& r = gRec[c];
    if (!r.recvPending || r.recvDone || r.session < 0)
        return;
    Session& s = *gSessions[static_cast<size_t>(r.session)];
    size_t left = s.toServer.size() - s.readPos;
    if (left > 0) {
        // Limited by unread bytes, chunk and buffer: 1000 bytes with a chunk of 600 arrive as 512,
        // then 488.
        size_t n = left < s.chunk ? left : s.chunk;
        if (n > sizeof r.buf)
            n = sizeof r.buf;
        memcpy(r.buf, s.toServer.data() + s.readPos, n);
        s.readPos += n;
        r.len = static_cast<uint16_t>(n);
        r.recvErr = 0;
        r.recvDone = true;
    } else if (s.clientClosed) {
        r.len = 0;
        r.recvErr = eStcpPeerClosed;
        r.recvDone = true;
    }
    if (r.recvDone)
        wake(c);
}

void detach(int c) {
    Record& r = gRec[c];
    // Must come before the record is wiped, which loses the session index.
    if (r.session >= 0)
        gSessions[static_cast<size_t>(r.session)]->serverClosed = true;
    r = Record();
}

} // namespace

void reset() {
    for (int i = 0; i < kRpConnections; i++) {
        gRec[i] = Record();
        gSlot[i] = Slot();
    }
    gSessions.clear();
    gFiles.clear();
    gEvents.clear();
    gDiscard = false;
    std::lock_guard<std::mutex> lock(gWakeMutex);
    gWoken.clear();
}

// Attaches a new session to the lowest-numbered listening connection and returns its index, or -1
// if none is listening.
int connect(size_t chunk, uint32_t remoteIp, uint16_t localPort) {
    (void)remoteIp;
    for (int c = 0; c < kRpConnections; c++) {
        if (!gRec[c].waiting)
            continue;
        auto s = std::make_unique<Session>();
        s->conn = c;
        // A chunk of 0 would complete receives with no bytes and never advance readPos.
        s->chunk = chunk ? chunk : 1;
        gSessions.push_back(std::move(s));
        gRec[c].waiting = false;
        gRec[c].localPort = localPort;
        gRec[c].session = static_cast<int>(gSessions.size() - 1);
        wake(c);
        return gRec[c].session;
    }
    return -1;
}

void feed(int s, const std::string& bytes) {
    Session& ss = *gSessions[static_cast<size_t>(s)];
    ss.toServer += bytes;
    // The connection may have gone to a later session, so the record must still point back to this
    // one.
    if (!ss.serverClosed && ss.conn >= 0 && gRec[ss.conn].session == s)
        deliver(ss.conn);
}

void closeClient(int s) {
    Session& ss = *gSessions[static_cast<size_t>(s)];
    // Bytes not yet read are still delivered first; the close is reported once they run out.
    ss.clientClosed = true;
    if (!ss.serverClosed && ss.conn >= 0 && gRec[ss.conn].session == s)
        deliver(ss.conn);
}

Session& session(int s) {
    return *gSessions[static_cast<size_t>(s)];
}

std::map<std::string, File>& files() {
    return gFiles;
}

void discardWrites(bool on) {
    gDiscard = on;
}

std::vector<std::string>& events() {
    return gEvents;
}

void run(RpHandle h) {
    for (;;) {
        std::set<int> now;
        {
            std::lock_guard<std::mutex> lock(gWakeMutex);
            // Taken under the lock but stepped without it, because port calls made by the task
            // lock the same mutex in wake. Wakes raised meanwhile are handled in the next pass.
            now.swap(gWoken);
        }
        if (now.empty())
            return;
        for (int c : now)
            AllegroConnectionTask(h, c);
    }
}

// Leaves the wake in the set for run to collect; returns false if none came within ms.
bool waitWake(int ms) {
    std::unique_lock<std::mutex> lock(gWakeMutex);
    return gWakeCv.wait_for(lock, std::chrono::milliseconds(ms), [] { return !gWoken.empty(); });
}

} // namespace fake

using namespace fake;

void RpPortWakeEngine(stcpConnection c) {
    if (c >= 0 && c < kRpConnections)
        wake(c);
}

RpErrorCode StcpStartUp(void) {
    return 0;
}

RpErrorCode StcpSetPorts(int count, const uint16_t*, const uint8_t*) {
    return count > kRpMaxPorts ? -1106 : 0;
}

RpErrorCode StcpOpenPassive(stcpConnection c) {
    // Ends any earlier session and resets the record before it listens again.
    detach(c);
    gRec[c].waiting = true;
    return 0;
}

RpErrorCode StcpQueryConnection(stcpConnection c, int* done, uint32_t* remoteIp, uint32_t* localIp,
                                uint16_t* localPort) {
    *done = gRec[c].session >= 0;
    *remoteIp = 0x0100000a;   // 10.0.0.1
    *localIp = 0x0200000a;    // 10.0.0.2
    *localPort = gRec[c].localPort;
    return 0;
}

RpErrorCode StcpReceive(stcpConnection c) {
    if (gRec[c].session < 0)
        return -1110;
    gRec[c].recvPending = true;
    gRec[c].recvDone = false;
    deliver(c);
    return 0;
}

RpErrorCode StcpPollReceive(stcpConnection c, int* done, const char** data, uint16_t* length) {
    Record& r = gRec[c];
    if (r.session < 0)
        return -1102;
    *done = r.recvDone;
    if (!r.recvDone)
        return 0;
    // Clearing both flags hands each result out once; the next needs a new StcpReceive. The
    // returned data points into the record's buffer, which a later delivery overwrites.
    r.recvPending = false;
    r.recvDone = false;
    *data = r.buf;
    *length = r.len;
    return r.recvErr;
}

RpErrorCode StcpQueueSend(stcpConnection c, const char* data, uint16_t length) {
    Record& r = gRec[c];
    if (r.session < 0)
        return -1110;
    Session& s = *gSessions[static_cast<size_t>(r.session)];
    s.sendThreads.push_back(std::this_thread::get_id());
    if (s.clientClosed) {
        // The failure surfaces in StcpPollSend; this call still returns 0.
        r.sendErr = -1103;
    } else {
        r.sendErr = 0;
        s.fromServer.append(data, length);
    }
    // The send is already complete, so the wake gives the engine a step in which to poll it.
    wake(c);
    return 0;
}

RpErrorCode StcpPollSend(stcpConnection c, int* done) {
    if (gRec[c].session < 0)
        return -1110;
    *done = 1;
    return gRec[c].sendErr;
}

RpErrorCode StcpCloseConnection(stcpConnection c) {
    if (gRec[c].session < 0)
        return -1113;
    detach(c);
    // Set after detach, which would otherwise clear it.
    gRec[c].closed = true;
    return 0;
}

RpErrorCode StcpPollClose(stcpConnection c, int* done) {
    *done = 1;
    (void)c;
    return 0;
}

RpErrorCode StcpAbortConnection(stcpConnection c) {
    if (gRec[c].session >= 0)
        gSessions[static_cast<size_t>(gRec[c].session)]->aborted = true;
    bool had = gRec[c].session >= 0;
    detach(c);
    return had ? 0 : -1113;
}

RpErrorCode StcpShutDown(void) {
    for (int c = 0; c < kRpConnections; c++)
        detach(c);
    return 0;
}

RpErrorCode SfStartUp(int) {
    return 0;
}

RpErrorCode SfShutDown(void) {
    for (Slot& s : gSlot)
        s = Slot();
    return 0;
}

RpErrorCode SfQueueOpenRead(stcpConnection c, const char* path) {
    Slot& s = gSlot[c];
    s = Slot();
    // The path must equal a key in gFiles exactly. On failure the slot stays closed, so
    // SfPollOpenRead reports eSfNotFound too.
    if (strstr(path, "..") || gFiles.find(path) == gFiles.end())
        return eSfNotFound;
    s.open = true;
    s.name = path;
    return 0;
}

RpErrorCode SfPollOpenRead(stcpConnection c, int* done, uint32_t* size, RpDataType* type,
                           int* isProtected) {
    Slot& s = gSlot[c];
    *done = 1;
    if (!s.open)
        return eSfNotFound;
    *size = static_cast<uint32_t>(gFiles[s.name].data.size());
    *type = RpDataTypeForName(s.name.c_str());
    *isProtected = !(strstr(s.name.c_str(), "QDN") && strstr(s.name.c_str(), ".cfg"));
    return 0;
}

RpErrorCode SfQueueCreate(stcpConnection c, const char* path, int) {
    // Only the last name of a client's path is stored here.
    const char* slash = strrchr(path, '/');
    // The later of the two separators wins: "a/b\c.bin" is stored as "c.bin". A path ending in a
    // separator leaves an empty name and fails.
    const char* back = strrchr(path, '\\');
    if (back && (!slash || back > slash))
        slash = back;
    std::string name = slash ? slash + 1 : path;
    if (name.empty())
        return -1207;
    if (name == "." || name == "..")
        return eSfBadName;
    Slot& s = gSlot[c];
    s = Slot();
    s.open = true;
    s.writing = true;
    s.name = name;
    // Replaces an existing file of that name with an empty one.
    gFiles[name] = File();
    gEvents.push_back("create:" + name);
    return 0;
}

RpErrorCode SfPollCreate(stcpConnection, int* done) {
    *done = 1;
    return 0;
}

RpErrorCode SfQueueRead(stcpConnection c, char* buffer, uint32_t length) {
    Slot& s = gSlot[c];
    if (!s.open)
        return -1202;
    const std::string& d = gFiles[s.name].data;
    size_t n = d.size() - s.pos < length ? d.size() - s.pos : length;
    memcpy(buffer, d.data() + s.pos, n);
    s.pos += n;
    s.lastRead = static_cast<uint32_t>(n);
    // 2 marks a read that reached the end: 700 bytes read by 512 give 512 with 1, then 188 with 2.
    // An empty file gives 0 bytes with 2.
    s.lastResult = s.pos >= d.size() ? 2 : 1;
    return 0;
}

RpErrorCode SfPollRead(stcpConnection c, int* done, int* result, uint32_t* bytesRead) {
    *done = 1;
    *result = gSlot[c].lastResult;
    *bytesRead = gSlot[c].lastRead;
    return 0;
}

RpErrorCode SfQueueWrite(stcpConnection c, const char* data, uint32_t length) {
    Slot& s = gSlot[c];
    if (!s.open || !s.writing)
        return -1202;
    File& f = gFiles[s.name];
    if (!gDiscard)
        f.data.append(data, length);
    // Counts discarded bytes too, so the total written is known even when data stays empty.
    f.size += length;
    s.lastWritten = length;
    gEvents.push_back("write:" + std::to_string(length));
    return 0;
}

RpErrorCode SfPollWrite(stcpConnection c, int* done, uint32_t* bytesWritten) {
    *done = 1;
    *bytesWritten = gSlot[c].lastWritten;
    return 0;
}

RpErrorCode SfQueueClose(stcpConnection c) {
    Slot& s = gSlot[c];
    if (!s.open)
        return -1202;
    // Logged before the slot is reset, while the name is still there; closing a file opened for
    // reading logs nothing.
    if (s.writing)
        gEvents.push_back("close:" + s.name);
    s = Slot();
    return 0;
}

RpErrorCode SfPollClose(stcpConnection, int* done) {
    *done = 1;
    return 0;
}
