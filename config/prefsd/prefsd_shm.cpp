// The shared segment, its 16 semaphores and the whole-record lock.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cfg_image.h"
#include "prefsd.h"

namespace {

// Every program of the handset runs as root; nobody else may touch the record.
constexpr int kCfgIpcMode = 0600;

// Retries when a signal interrupts the wait. SEM_UNDO makes the kernel reverse the step if the
// process ends, so a crash while holding a semaphore does not leave it taken.
int semStep(int semid, unsigned short sem, short op) {
    sembuf b{sem, op, SEM_UNDO};
    while (semop(semid, &b, 1) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return 0;
}

}  // namespace

// On failure one buffer may still be allocated; prefsd_freeState takes either case, since freeing
// a null pointer does nothing.
int prefsd_allocState(PrefsdState& st) {
    st.copy = static_cast<PhoneConfig*>(std::calloc(1, sizeof(PhoneConfig)));
    st.image = static_cast<uint8_t*>(std::calloc(1, kCfgImageMaxSize));
    return st.copy && st.image ? PREFSD_OK : PREFSD_FAIL;
}

void prefsd_freeState(PrefsdState& st) {
    std::free(st.copy);
    std::free(st.image);
    st.copy = nullptr;
    st.image = nullptr;
}

int createShmCfg(PrefsdState& st) {
    key_t key = ftok(kCfgIpcPath, kCfgShmId);
    int id = key == -1 ? -1 : shmget(key, sizeof(PhoneConfig), IPC_CREAT | kCfgIpcMode);
    if (id < 0 && errno == EINVAL && key != -1) {
        // A left-over segment of another size: it cannot hold this record.
        int old = shmget(key, 0, 0);
        if (old >= 0 && shmctl(old, IPC_RMID, nullptr) == 0)
            id = shmget(key, sizeof(PhoneConfig), IPC_CREAT | kCfgIpcMode);
    }
    if (id < 0) {
        syslog(LOG_ERR, "CFG: shmget failed in createShmCfg. Err: %m\n");
        return PREFSD_FAIL;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        syslog(LOG_ERR, "Error while attaching the Shared memory: %m\n");
        return PREFSD_FAIL;
    }
    st.shmid = id;
    st.shared = static_cast<PhoneConfig*>(p);
    return PREFSD_OK;
}

int createSemaphores(PrefsdState& st) {
    key_t key = ftok(kCfgIpcPath, kCfgSemId);
    int id = key == -1 ? -1 : semget(key, kCfgSemCount, IPC_CREAT | kCfgIpcMode);
    if (id < 0) {
        syslog(LOG_ERR, "CFG: semget failed in createCfg. Err: %m\n");
        return PREFSD_FAIL;
    }
    // Stored before the values are set, so deleteSemaphores can remove the set even if a semctl
    // below fails.
    st.semid = id;
    for (int i = 0; i < kCfgSemCount; ++i) {
        // A new set has no defined values, so each semaphore is set to 1, meaning free. The same
        // is done to a set that already existed.
        if (semctl(id, i, SETVAL, 1) < 0) {
            syslog(LOG_ERR, "CFG: semctl failed in createCfg. Err: %m\n");
            return PREFSD_FAIL;
        }
    }
    return PREFSD_OK;
}

// Other programs may still be attached: the kernel frees the segment only after the last of them
// detaches. Resetting both fields makes a second call harmless.
void deleteShmCfg(PrefsdState& st) {
    if (st.shared)
        shmdt(st.shared);
    st.shared = nullptr;
    if (st.shmid >= 0 && shmctl(st.shmid, IPC_RMID, nullptr) < 0)
        syslog(LOG_ERR, "deleteShmCfg:shmctl failed. Err: %m\n");
    st.shmid = -1;
}

void deleteSemaphores(PrefsdState& st) {
    if (st.semid >= 0 && semctl(st.semid, 0, IPC_RMID) < 0)
        syslog(LOG_ERR, "semctl:deleteSemaphore. Err: %md\n");
    st.semid = -1;
}

// Every whole-record user must take the semaphores in this same order, or two of them could each
// wait for one the other holds.
int LockAllSems(PrefsdState& st) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int i = 0;
        for (; i < kCfgSemCount; ++i) {
            if (semStep(st.semid, static_cast<unsigned short>(i), -1) < 0)
                break;
        }
        if (i == kCfgSemCount)
            return PREFSD_OK;
        // Kept because giving semaphores back may change errno, and the retry below depends on the
        // first error.
        int e = errno;
        errno = e;
        syslog(LOG_ERR, "LockAllSems: semop failed: %m\n");
        // If taking number 5 failed, this gives back 4 down to 0.
        while (i-- > 0)
            semStep(st.semid, static_cast<unsigned short>(i), 1);
        // The set was removed under us: make it again once.
        if (!((e == EINVAL || e == EIDRM) && createSemaphores(st) == PREFSD_OK))
            break;
    }
    return PREFSD_FAIL;
}

// A failed release is logged and the rest are still released.
void UnlockAllSems(PrefsdState& st) {
    for (int i = 0; i < kCfgSemCount; ++i) {
        if (semStep(st.semid, static_cast<unsigned short>(i), 1) < 0)
            syslog(LOG_ERR, "UnlockAllSems: semop failed: %m\n");
    }
}

// On failure st.copy keeps its earlier contents, so callers must check the result before treating
// it as current.
int prefsd_copyRecord(PrefsdState& st) {
    if (LockAllSems(st) != PREFSD_OK)
        return PREFSD_FAIL;
    std::memcpy(st.copy, st.shared, sizeof(PhoneConfig));
    UnlockAllSems(st);
    return PREFSD_OK;
}
