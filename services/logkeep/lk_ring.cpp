// The "-C" ring: NUL-terminated messages in a System V segment that a log
// reader walks from head to tail.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lk_core.h"

namespace {

char* dataOf(void* seg) { return static_cast<char*>(seg) + sizeof(LkRingHeader); }
const char* dataOf(const void* seg) {
    return static_cast<const char*>(seg) + sizeof(LkRingHeader);
}

// The offset just past the first NUL in the n bytes from `from` (with
// wrap); -1 when they hold none.
int32_t pastNulWithin(const char* data, int32_t size, int32_t from, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        int32_t at = (from + i) % size;
        if (data[at] == '\0')
            return (at + 1) % size;
    }
    return -1;
}

}  // namespace

void lk_ringInit(void* seg, size_t segBytes) {
    auto* h = static_cast<LkRingHeader*>(seg);
    // The header takes 12 of the 16 bytes, so the last 4 bytes of the segment stay unused; a 16 KB
    // segment has 16,368 bytes of data.
    h->size = static_cast<int32_t>(segBytes - 16);
    h->head = 0;
    h->tail = 0;
    std::memset(dataOf(seg), 0, static_cast<size_t>(h->size));
}

int lk_ringAppend(void* seg, const char* msg) {
    auto* h = static_cast<LkRingHeader*>(seg);
    char* data = dataOf(seg);
    const int32_t size = h->size;
    int32_t len = static_cast<int32_t>(strnlen(msg, kLkMsgMax));
    // A message with its NUL fills at most size - 1 bytes, because a tail that came round to its
    // own start would read as an empty ring. With size 16 the text is cut to 14 characters.
    if (len + 1 >= size)
        len = size - 2;
    const int32_t n = len + 1;  // with its NUL
    int rc = 0;
    // The indexes live in shared memory, so they are checked before they are used as offsets.
    if (h->head < 0 || h->head >= size || h->tail < 0 || h->tail >= size) {
        std::printf("Weird! Can't find the terminator token??? \n");
        h->head = h->tail = 0;
        rc = 1;
    }
    const int32_t start = h->tail;
    const bool wasEmpty = h->head == h->tail;
    for (int32_t i = 0; i < len; ++i)
        data[(start + i) % size] = msg[i];
    data[(start + len) % size] = '\0';
    h->tail = (start + n) % size;
    if (wasEmpty)
        return rc;
    // The head fell inside the new message, or on its end (which would read
    // as an empty ring): it moves to the first whole message after it.
    const int32_t d = (h->head - start + size) % size;
    // Example with size 16, "abc" at 0, "defg" at 4 and tail 9: appending "hijklmn" fills 9 to 15
    // and puts its NUL at 0, so the tail is 1 and d is 7, within n = 8. The scan from 1 finds the
    // NUL of "abc" at 3, and the head moves to 4, where "defg" is whole.
    if (d > 0 && d <= n) {
        // Only the size - n bytes outside the new message are searched; with no NUL there, the new
        // message is all that remains.
        int32_t next = pastNulWithin(data, size, h->tail, size - n);
        h->head = next < 0 ? start : next;
        if (h->head == h->tail)
            h->head = start;
    }
    return rc;
}

std::string lk_ringDump(const void* seg, char sep) {
    const auto* h = static_cast<const LkRingHeader*>(seg);
    const char* data = dataOf(seg);
    std::string out;
    // The walk below ends only if both indexes lie inside the data area, so a bad header gives an
    // empty dump.
    if (h->size <= 0 || h->head < 0 || h->head >= h->size || h->tail < 0 || h->tail >= h->size)
        return out;
    int32_t at = h->head;
    std::string cur;
    while (at != h->tail) {
        char c = data[at];
        if (c == '\0') {
            out += cur;
            out += sep;
            cur.clear();
        } else {
            cur += c;
        }
        at = (at + 1) % h->size;
    }
    return out;
}

int lk_ringAttach(LkShmRing& r, int ringKb, uint32_t key, const char** what) {
    const size_t bytes = static_cast<size_t>(ringKb) * 1024;
    // Only logkeep and a root log reader touch the ring.
    int id = shmget(static_cast<key_t>(key), bytes, IPC_CREAT | 0600);
    if (id < 0) {
        *what = "shmget";
        return -1;
    }
    void* seg = shmat(id, nullptr, 0);
    if (seg == reinterpret_cast<void*>(-1)) {
        *what = "shmat";
        return -1;
    }
    // The exclusive create is tried first, then the existing set is opened. On Linux new
    // semaphores start at 0, the value lk_ringWrite waits for.
    int sem = semget(static_cast<key_t>(key), 2, IPC_CREAT | IPC_EXCL | 0600);
    if (sem < 0 && errno == EEXIST)
        sem = semget(static_cast<key_t>(key), 2, 0);
    if (sem < 0) {
        shmdt(seg);
        *what = "semget";
        return -1;
    }
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_segsz < 32) {
        shmdt(seg);
        *what = "shmget";
        return -1;
    }
    // An existing segment may be larger than requested, so the kernel's size is preferred.
    // Initialising drops whatever messages it held.
    lk_ringInit(seg, ds.shm_segsz ? ds.shm_segsz : bytes);
    r.shmId = id;
    r.semId = sem;
    r.seg = seg;
    return 0;
}

int lk_ringWrite(LkShmRing& r, const char* msg, const char** what) {
    // semop applies all three steps as one, so no other process can get in between seeing 0 and
    // raising semaphore 1. SEM_UNDO has the kernel take the raise back if the process dies while
    // holding it.
    sembuf down[3] = {{0, 0, 0}, {1, 0, SEM_UNDO}, {1, +1, SEM_UNDO}};
    while (semop(r.semId, down, 3) < 0) {
        if (errno != EINTR) {
            *what = "semop[SMwdn]";
            return -1;
        }
    }
    lk_ringAppend(r.seg, msg);
    sembuf up[1] = {{1, -1, IPC_NOWAIT | SEM_UNDO}};
    if (semop(r.semId, up, 1) < 0) {
        *what = "semop[SMwup]";
        return -1;
    }
    return 0;
}

void lk_ringRemove(LkShmRing& r) {
    if (r.seg)
        shmdt(r.seg);
    // Linux destroys the segment once the last process detaches, so a reader still attached keeps
    // its view.
    if (r.shmId >= 0)
        shmctl(r.shmId, IPC_RMID, nullptr);
    if (r.semId >= 0)
        semctl(r.semId, 0, IPC_RMID);
    r = LkShmRing{};
}
