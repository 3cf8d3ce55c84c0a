// Timer queues: kernel timers with millisecond settings that the user
// collects one at a time from a wait queue. Handles are numbers this file
// hands out and looks up; a handle that names nothing is refused.
#include <cstddef>
#include <new>

#include "dspchan_int.h"

namespace {

// Keeps wait queues on one global list, each owning its timers, and lets a user sleep on a queue
// until one of them expires. An expiring kernel timer puts itself on its queue's expired list and
// wakes the waiters; waitTimer takes off the oldest and only then starts the next period. The
// lists are circular with links embedded in the records, so a timer can sit in two lists at once.
// ktmIoctl and ktmReleaseAll mask interrupts around this shared state. A queue must exist before
// its timers, and it is freed with its last reference.
struct Link {
    Link* prev;
    Link* next;
};
void linkInit(Link* h) { h->prev = h->next = h; }
bool linkEmpty(const Link* h) { return h->next == h; }
// Null pointers mark a member that is in no list, which is how value-initialised records start and
// what linkDel restores. A list head points at itself when empty, so heads need linkEmpty instead.
bool linked(const Link* l) { return l->next != nullptr; }
void linkAddTail(Link* h, Link* l) {
    l->prev = h->prev;
    l->next = h;
    h->prev->next = l;
    h->prev = l;
}
// Does nothing on an unlinked member, so deleteTimer and setTimer can call it without knowing
// whether the timer has expired.
void linkDel(Link* l) {
    if (!linked(l))
        return;
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->prev = l->next = nullptr;
}
// The record a link is a member of.
#define KTM_OWNER(link, T, member) reinterpret_cast<T*>(reinterpret_cast<char*>(link) - offsetof(T, member))

struct KtmWaitQueue;

struct KtmTimer {
    uint32_t handle;
    bool armed;
    KtmWaitQueue* owner;
    uint32_t tag;
    uint32_t periodMs;
    uint32_t callback;
    uint32_t context;
    timer_list kt;
    Link inQueue;    // the queue's timers
    Link inExpired;  // the queue's expired timers
};

struct KtmWaitQueue {
    uint32_t handle;
    wait_queue_head_t wq;
    uint32_t count;
    Link timers;
    Link expired;  // oldest first
    Link inList;   // ktm_wq_lst
    int refs;      // 1 for the creator, one per waiter while it waits
    bool deleted;  // out of ktm_wq_lst: its handle names nothing any more
};

Link ktm_wq_lst = {&ktm_wq_lst, &ktm_wq_lst};
uint32_t g_nextHandle = 1;

KtmWaitQueue* findQueue(uint32_t h) {
    for (Link* l = ktm_wq_lst.next; l != &ktm_wq_lst; l = l->next) {
        KtmWaitQueue* q = KTM_OWNER(l, KtmWaitQueue, inList);
        if (q->handle == h)
            return q;
    }
    return nullptr;
}

KtmTimer* findTimer(uint32_t h) {
    for (Link* l = ktm_wq_lst.next; l != &ktm_wq_lst; l = l->next) {
        KtmWaitQueue* q = KTM_OWNER(l, KtmWaitQueue, inList);
        for (Link* t = q->timers.next; t != &q->timers; t = t->next) {
            KtmTimer* kt = KTM_OWNER(t, KtmTimer, inQueue);
            if (kt->handle == h)
                return kt;
        }
    }
    return nullptr;
}

// Positive as an int (the queue's handle is an ioctl's result), never 0,
// never one in use.
uint32_t newHandle() {
    // Once 0x7FFFFFFF has been handed out the counter restarts at 1, so old numbers come round
    // again and the lookups skip those still taken.
    for (;;) {
        uint32_t h = g_nextHandle++;
        if (g_nextHandle > 0x7FFFFFFFu)
            g_nextHandle = 1;
        if (!findQueue(h) && !findTimer(h))
            return h;
    }
}

void ktmTimerProc(unsigned long data) {
    auto* t = reinterpret_cast<KtmTimer*>(data);
    if (!t->armed)
        return;
    // A timer may be in the expired list only once; linking it a second time would break the chain
    // for its neighbours.
    if (!linked(&t->inExpired))
        linkAddTail(&t->owner->expired, &t->inExpired);
    wake_up_interruptible(&t->owner->wq);
}

// The kernel timer is stopped first so that no pending expiry reaches the freed record, and both
// links go before the memory does.
void deleteTimer(KtmTimer* t) {
    del_timer(&t->kt);
    linkDel(&t->inQueue);
    linkDel(&t->inExpired);
    --t->owner->count;
    t->~KtmTimer();
    kfree(t);
}

// Takes the queue out of the list: its handle names nothing from now on.
void unlistQueue(KtmWaitQueue* q) {
    // The flag makes a second call do nothing, as when putQueue comes here after delQueue. The
    // wake-up lets sleepers in waitTimer see the flag and leave.
    if (!q->deleted) {
        linkDel(&q->inList);
        q->deleted = true;
        wake_up_interruptible(&q->wq);
    }
}

// Drops one reference. The last one frees the queue with its remaining timers, so a caller must
// not touch q afterwards.
void putQueue(KtmWaitQueue* q) {
    if (--q->refs > 0)
        return;
    unlistQueue(q);
    while (!linkEmpty(&q->timers))
        deleteTimer(KTM_OWNER(q->timers.next, KtmTimer, inQueue));
    kapi_waitqueue_destroy(&q->wq);
    q->~KtmWaitQueue();
    kfree(q);
}

// Rounds down to whole ticks: were HZ 100, a tick would be 10 ms and 25 ms would give 2 ticks.
unsigned long msToTicks(uint32_t ms) { return ms / (1000 / HZ); }

// Returns the new handle, or 0 when memory runs out; newHandle never yields 0, so the two can't be
// confused.
int addQueue() {
    void* mem = kmalloc(sizeof(KtmWaitQueue), GFP_ATOMIC);
    if (!mem) {
        DSP_DBG(D_KTM, 3, "dsp: failed to reserve memory 1 !!\n");
        return 0;
    }
    auto* q = new (mem) KtmWaitQueue{};
    q->handle = newHandle();
    init_waitqueue_head(&q->wq);
    linkInit(&q->timers);
    linkInit(&q->expired);
    q->refs = 1;
    linkAddTail(&ktm_wq_lst, &q->inList);
    DSP_DBG(D_KTM, 7, "add timer queue %x\n", q->handle);
    return static_cast<int>(q->handle);
}

int delQueue(unsigned long arg) {
    uint32_t h;
    if (copy_from_user(&h, reinterpret_cast<void*>(arg), sizeof h))
        return -EFAULT;
    KtmWaitQueue* q = findQueue(h);
    if (!q) {
        DSP_DBG(D_KTM, 3, "%s fail. kwq(0x%x) not found\n", __func__, h);
        return kDspTimerNotFound;
    }
    dsp_cb.eventFlags |= EV_HANGUP;
    wake_up_interruptible(&dsp_cb.pollWq);
    // A waiter still holding the queue ends its wait; the queue goes with
    // the last reference.
    unlistQueue(q);
    putQueue(q);
    return 0;
}

int addTimer(unsigned long arg) {
    DspTimerAdd a;
    if (copy_from_user(&a, reinterpret_cast<void*>(arg), sizeof a))
        return -EFAULT;
    KtmWaitQueue* q = findQueue(a.queue);
    if (!q) {
        DSP_DBG(D_KTM, 3, "%s fail. kwq(0x%x) not found\n", __func__, a.queue);
        return kDspTimerNotFound;
    }
    if (q->count > kDspTimersPerQueue) {
        DSP_DBG(D_KTM, 3, "too many timers !!\n");
        return kDspTimerTooMany;
    }
    void* mem = kmalloc(sizeof(KtmTimer), GFP_ATOMIC);
    if (!mem) {
        DSP_DBG(D_KTM, 3, "dsp: failed to reserve memory !!\n");
        return kDspTimerNoMemory;
    }
    auto* t = new (mem) KtmTimer{};
    t->handle = newHandle();
    t->owner = q;
    t->tag = a.tagOrHandle;
    t->callback = a.callback;
    t->periodMs = a.periodMs;
    t->context = a.context;
    init_timer(&t->kt);
    t->kt.function = ktmTimerProc;
    t->kt.data = reinterpret_cast<unsigned long>(t);
    linkAddTail(&q->timers, &t->inQueue);
    ++q->count;
    // The handle replaces the tag in the caller's record. Only that one word is copied back from
    // the start of `a`, so tagOrHandle has to stay the first member. If the copy fails the timer
    // is removed, since the user would have no handle for it.
    a.tagOrHandle = t->handle;
    if (copy_to_user(reinterpret_cast<void*>(arg), &a, sizeof a.tagOrHandle)) {
        deleteTimer(t);
        return -EFAULT;
    }
    return 0;
}

int delTimer(unsigned long arg) {
    KtmTimer* t = findTimer(static_cast<uint32_t>(arg));
    if (!t) {
        DSP_DBG(D_KTM, 3, "dspDelTimer: %x not found\n", static_cast<unsigned>(arg));
        return 0;
    }
    deleteTimer(t);
    return 0;
}

int setTimer(unsigned long arg) {
    DspTimerSet s;
    if (copy_from_user(&s, reinterpret_cast<void*>(arg), sizeof s))
        return -EFAULT;
    KtmTimer* t = findTimer(s.handle);
    if (!t) {
        DSP_DBG(D_KTM, 3, "Timer(0x%x) not found\n", s.handle);
        return kDspTimerNotFound;
    }
    // Discards an expiry not yet collected, so the next wait can't report one that belongs to the
    // previous setting.
    linkDel(&t->inExpired);
    t->armed = s.armed != 0;
    if (t->armed) {
        // A firstMs of 0 means the first expiry also takes a full period: 0 and 50 give 50 ms,
        // while 20 and 50 give 20 ms first and 50 ms later.
        mod_timer(&t->kt, jiffies + msToTicks(s.firstMs ? s.firstMs : s.periodMs));
        t->periodMs = s.periodMs;
    } else {
        del_timer(&t->kt);
    }
    return 0;
}

int waitTimer(unsigned long arg) {
    DspTimerWait w;
    if (copy_from_user(&w, reinterpret_cast<void*>(arg), sizeof w.queueOrCallback))
        return -EFAULT;
    KtmWaitQueue* q = findQueue(w.queueOrCallback);
    if (!q) {
        DSP_DBG(D_KTM, 3, "ktmWaitQue(0x%x) not found\n", w.queueOrCallback);
        return 0;
    }
    // Keeps the queue's memory alive during the sleep, when delQueue may drop the creator's
    // reference.
    ++q->refs;
    bool signalled = false;
    // One expiry can wake several waiters and the first takes it, so the others must look again
    // and go back to sleep.
    while (linkEmpty(&q->expired) && !q->deleted && !signalled)
        signalled = kapi_sleep_on(&q->wq, 0, true) == -ERESTARTSYS;
    // After a signal the result is 0 even if a timer has expired; that timer stays listed for the
    // next wait.
    if (signalled || linkEmpty(&q->expired)) {
        putQueue(q);
        return 0;
    }
    KtmTimer* t = KTM_OWNER(q->expired.next, KtmTimer, inExpired);
    linkDel(&t->inExpired);
    w = {t->callback, t->context, t->handle, t->tag, 1};
    // The next period counts from this collection, so a slow reader gets one expiry per wait and
    // no backlog. A period of 0 makes the timer one-shot.
    if (t->armed) {
        if (t->periodMs)
            mod_timer(&t->kt, jiffies + t->periodMs * HZ / 1000);
        else
            t->armed = false;
    }
    // Read before putQueue, which may free the queue.
    uint32_t handle = q->handle;
    putQueue(q);
    if (copy_to_user(reinterpret_cast<void*>(arg), &w, sizeof w))
        return -EFAULT;
    return static_cast<int>(handle);
}

}  // namespace

int ktmIoctl(unsigned int cmd, unsigned long arg) {
    unsigned long flags;
    local_irq_save(flags);
    int rc;
    switch (cmd) {
    case DSP_IOCTL_ADD_TIMER_QUE: rc = addQueue(); break;
    case DSP_IOCTL_DEL_TIMER_QUE: rc = delQueue(arg); break;
    case DSP_IOCTL_ADD_TIMER: rc = addTimer(arg); break;
    case DSP_IOCTL_DEL_TIMER: rc = delTimer(arg); break;
    case DSP_IOCTL_SET_TIMER: rc = setTimer(arg); break;
    case DSP_IOCTL_WAIT_TIMER: rc = waitTimer(arg); break;
    default: rc = kDspIoctlUnknownResult; break;
    }
    local_irq_restore(flags);
    return rc;
}

void ktmReleaseAll() {
    unsigned long flags;
    local_irq_save(flags);
    while (!linkEmpty(&ktm_wq_lst)) {
        KtmWaitQueue* q = KTM_OWNER(ktm_wq_lst.next, KtmWaitQueue, inList);
        unlistQueue(q);
        q->refs = 1;  // no waiter is left once the device's last file is gone
        putQueue(q);
    }
    local_irq_restore(flags);
}

size_t ktmQueueCount() {
    size_t n = 0;
    for (Link* l = ktm_wq_lst.next; l != &ktm_wq_lst; l = l->next)
        ++n;
    return n;
}
