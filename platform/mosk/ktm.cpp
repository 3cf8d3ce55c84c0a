// Named timers over the TM_ engine: the records stay in a static table, as the
// engine keys its timers by the record's address.
#include "mosk_ktm.h"

#include "tm_engine.h"

#include <syslog.h>

#include <cstring>
#include <mutex>

namespace {

// Keeps a fixed table of engine timers and hands out small integer handles for them. Adding a
// timer under a name already in the table takes over that slot, so its handle stays the same.
// Calls that touch the table hold gLock throughout, including while they pass the slot's record to
// the engine.
struct KtmSlot {
    bool used;
    char name[KTM_NAME_MAX + 1];
    uint32_t ms;
    int periodic;
    TM_Timer record;
};

std::mutex gLock;  // guards gSlots (names, times); the engine has its own lock
KtmSlot gSlots[KTM_TIMERS];

// The caller must hold gLock. A handle is the table index plus one, so handle 1 is gSlots[0] and 0
// is never valid. Once a slot is deleted its handle is refused until another timer takes the slot.
KtmSlot* slotOf(int handle) {
    if (handle < 1 || handle > KTM_TIMERS || !gSlots[handle - 1].used)
        return nullptr;
    return &gSlots[handle - 1];
}

int findLocked(const char* name) {
    for (int i = 0; i < KTM_TIMERS; ++i)
        if (gSlots[i].used && strcmp(gSlots[i].name, name) == 0)
            return i + 1;
    return -1;
}

}  // namespace

int KTM_Init(void) { return TM_Initialize() == TM_OK ? 0 : -1; }

int KTM_AddTimer(const char* name, uint32_t ms, int periodic, TM_Callback callback, void* arg, int start) {
    if (!name || !name[0] || strlen(name) > KTM_NAME_MAX || !callback)
        return -1;
    std::lock_guard<std::mutex> g(gLock);
    int h = findLocked(name);
    if (h < 0) {
        for (int i = 0; i < KTM_TIMERS && h < 0; ++i)
            if (!gSlots[i].used)
                h = i + 1;
        if (h < 0) {
            syslog(LOG_ERR, "KTM_AddTimer %s: no free timer\n", name);
            return -1;
        }
    }
    KtmSlot& s = gSlots[h - 1];
    s.used = true;
    // The length check above leaves at least one cleared byte after the name, which ends the
    // string.
    memset(s.name, 0, sizeof s.name);
    memcpy(s.name, name, strlen(name));
    s.ms = ms;
    s.periodic = periodic ? 1 : 0;
    // A periodic timer of 500 ms passes 500 and 500, a one-shot 500 and 0. A failure frees the
    // slot even if the name was there before.
    if (TM_Create_Timer(&s.record, name, callback, arg, ms, s.periodic ? ms : 0, start ? 1 : 0) != TM_OK) {
        s.used = false;
        return -1;
    }
    return h;
}

int KTM_FindTimer(const char* name) {
    if (!name)
        return -1;
    std::lock_guard<std::mutex> g(gLock);
    return findLocked(name);
}

int KTM_RestartTimer(int handle, uint32_t ms) {
    std::lock_guard<std::mutex> g(gLock);
    KtmSlot* s = slotOf(handle);
    if (!s)
        return -1;
    // A nonzero time replaces the stored one and so also serves later restarts; 0 reuses what is
    // stored.
    if (ms)
        s->ms = ms;
    return TM_Reset_Timer(&s->record, nullptr, s->ms, s->periodic ? s->ms : 0, 1) == TM_OK ? 0 : -1;
}

int KTM_StopTimer(int handle) {
    std::lock_guard<std::mutex> g(gLock);
    KtmSlot* s = slotOf(handle);
    if (!s)
        return -1;
    return TM_Control_Timer(&s->record, 0) == TM_OK ? 0 : -1;
}

int KTM_DelTimer(int handle) {
    std::lock_guard<std::mutex> g(gLock);
    KtmSlot* s = slotOf(handle);
    if (!s)
        return -1;
    TM_Delete_Timer(&s->record);
    s->used = false;
    return 0;
}

int KTM_IsRunning(int handle) {
    std::lock_guard<std::mutex> g(gLock);
    KtmSlot* s = slotOf(handle);
    if (!s)
        return -1;
    TmEngine* e = tmEngine_current();
    return e && tmEngine_isRunning(*e, &s->record) ? 1 : 0;
}
