// The event manager's shared variable block, one System V segment per boot.
#include "mosk_relaydvar.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// Guards gMap and gMapId among the threads of this process only.
std::mutex gLock;
RelaydVarStruct* gMap = nullptr;
int gMapId = -1;

key_t varKey() { return ftok(RELAYD_VAR_KEY_PATH, RELAYD_VAR_IPC_ID); }

// Call with gLock held. Pointers that getGRelaydVarStruct returned earlier are invalid after the
// detach.
void forgetMapping() {
    if (gMap)
        shmdt(gMap);
    gMap = nullptr;
    gMapId = -1;
}

}  // namespace

extern "C" {

int initGRelaydVarStruct() {
    key_t key = varKey();
    if (key == -1)
        return -1;
    // IPC_EXCL leaves the filling to whoever creates the segment: 1 means created here, 0 that it
    // existed and was left untouched.
    int id = shmget(key, sizeof(RelaydVarStruct), IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0)
        return errno == EEXIST ? 0 : -1;
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        int err = errno;
        // If the segment stayed, the next call would answer 0 for a block that was never filled.
        shmctl(id, IPC_RMID, nullptr);
        errno = err;
        return -1;
    }
    auto* v = static_cast<RelaydVarStruct*>(p);
    std::memset(v, 0, sizeof *v);
    v->version = RELAYD_VAR_VERSION;
    v->relaydPid = static_cast<int32_t>(getpid());
    v->initialReport = 1;
    // Stored last with release order, so a reader whose acquire load sees the magic also sees the
    // fields set above.
    __atomic_store_n(&v->magic, RELAYD_VAR_MAGIC, __ATOMIC_RELEASE);
    std::lock_guard<std::mutex> l(gLock);
    forgetMapping();
    gMap = v;
    gMapId = id;
    return 1;
}

int rmGRelaydVarStruct() {
    std::lock_guard<std::mutex> l(gLock);
    forgetMapping();
    key_t key = varKey();
    if (key == -1)
        return -1;
    int id = shmget(key, 0, 0);
    if (id < 0)
        return errno == ENOENT ? 0 : -1;
    // EIDRM and EINVAL mean the segment went away after the lookup, which is the result wanted.
    return shmctl(id, IPC_RMID, nullptr) == 0 || errno == EIDRM || errno == EINVAL ? 0 : -1;
}

RelaydVarStruct* getGRelaydVarStruct() {
    std::lock_guard<std::mutex> l(gLock);
    key_t key = varKey();
    if (key == -1)
        return nullptr;
    // Looked up on each call, so a segment removed and created again under another id is not
    // answered from the old mapping.
    int id = shmget(key, 0, 0);
    if (id < 0) {
        forgetMapping();
        return nullptr;
    }
    if (gMap && gMapId == id)
        return gMap;
    forgetMapping();
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz < sizeof(RelaydVarStruct))
        return nullptr;
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1))
        return nullptr;
    auto* v = static_cast<RelaydVarStruct*>(p);
    if (__atomic_load_n(&v->magic, __ATOMIC_ACQUIRE) != RELAYD_VAR_MAGIC) {
        shmdt(p);
        return nullptr;
    }
    gMap = v;
    gMapId = id;
    return v;
}

}  // extern "C"
